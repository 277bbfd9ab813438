// Number and time formatting of the class library stand-in.
//
// Float formatting works on the decimal digits of the full 80-bit value. glibc
// prints long double exactly (it rounds only at the requested digit), so the
// digits come from "%.*Le"; the rounding to the wanted digit count is ours,
// half away from zero as the library rounds.
#include "platform/sysutils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/float_environment.h"

namespace quorix {

namespace {

// A positive value as significant digits and a decimal exponent:
// value = D[0].D[1]D[2]... x 10^X. Empty digits mean zero.
struct TDecimal {
  std::string Digits;
  int Exponent = 0;
};

// The first Count significant digits of A (> 0, finite), as glibc rounds them.
TDecimal PrintedDigits(long double A, int Count) {
  std::string Buffer(static_cast<size_t>(Count) + 32, '\0');
  const int Length = std::snprintf(Buffer.data(), Buffer.size(), "%.*Le", Count - 1, A);
  Buffer.resize(static_cast<size_t>(Length));
  TDecimal Result;
  const size_t E = Buffer.find('e');
  for (size_t I = 0; I < E; ++I) {
    if (Buffer[I] != '.') Result.Digits.push_back(Buffer[I]);
  }
  Result.Exponent = std::atoi(Buffer.c_str() + E + 1);
  return Result;
}

// Enough significant digits to print A exactly: A = M * 2^E with M < 2^64 has
// at most log10(2^(E+64)) + 1 digits for E >= 0, and for E < 0 as many as
// M * 5^-E, that is at most 64 * log10(2) + -E * log10(5) + 1.
int ExactDigitCount(long double A) {
  int BinaryExponent = 0;
  std::frexp(A, &BinaryExponent);
  const int E = BinaryExponent - 64;
  const double Bound = E >= 0 ? 0.30103 * (E + 64) : 19.27 + 0.69898 * -E;
  return static_cast<int>(Bound) + 3;
}

// Adds one unit in the last place of Digits; a carry out of the first digit
// gives "1" and one more in the exponent.
void RoundUp(TDecimal& D) {
  for (size_t I = D.Digits.size(); I-- > 0;) {
    if (D.Digits[I] != '9') {
      ++D.Digits[I];
      return;
    }
    D.Digits[I] = '0';
  }
  D.Digits.insert(D.Digits.begin(), '1');
  D.Digits.pop_back();
  ++D.Exponent;
}

// A (> 0, finite) rounded half away from zero to at most Precision significant
// digits and, when Decimals >= 0, to at most Decimals digits after the point.
// The digits kept may end in zeros; none are left when everything rounds away.
TDecimal RoundedDigits(long double A, int Precision, int Decimals) {
  // The guard digits decide the rounding unless they read exactly like a tie
  // ("5000..." or "4999..."); only then the exact expansion is printed.
  constexpr int kGuardDigits = 25;
  TDecimal Printed = PrintedDigits(A, Precision + kGuardDigits);
  auto KeptDigits = [&] {
    return Decimals >= 0 ? std::min(Precision, Printed.Exponent + 1 + Decimals) : Precision;
  };
  int Keep = KeptDigits();
  if (Keep < 0) return {};  // below half a unit of the last decimal

  auto Tail = [&] { return std::string_view(Printed.Digits).substr(static_cast<size_t>(Keep)); };
  std::string_view Rest = Tail();
  const bool TieLike = Rest[0] == '5' && Rest.find_first_not_of('0', 1) == std::string_view::npos;
  const bool JustBelowTie = Rest[0] == '4' && Rest.find_first_not_of('9', 1) == std::string_view::npos;
  if (TieLike || JustBelowTie) {
    Printed = PrintedDigits(A, ExactDigitCount(A));
    Keep = KeptDigits();
    if (Keep < 0) return {};
    Rest = Tail();
  }
  const bool Up = Rest[0] >= '5';
  TDecimal Result{Printed.Digits.substr(0, static_cast<size_t>(Keep)), Printed.Exponent};
  if (Up) {
    if (Result.Digits.empty()) {
      Result.Digits = "1";
      ++Result.Exponent;
    } else {
      RoundUp(Result);
    }
  }
  return Result;
}

void StripTrailingZeros(TDecimal& D) {
  while (!D.Digits.empty() && D.Digits.back() == '0') D.Digits.pop_back();
  if (D.Digits.empty()) D.Exponent = 0;
}

// Digit I of D counting from the first significant one, "0" beyond the end.
char DigitAt(const TDecimal& D, int I) {
  return I >= 0 && I < static_cast<int>(D.Digits.size()) ? D.Digits[static_cast<size_t>(I)] : '0';
}

// The digits before the point (at least "0").
std::string IntegerPart(const TDecimal& D) {
  if (D.Digits.empty() || D.Exponent < 0) return "0";
  std::string Text;
  for (int I = 0; I <= D.Exponent; ++I) Text.push_back(DigitAt(D, I));
  return Text;
}

// Count digits after the point.
std::string Fraction(const TDecimal& D, int Count) {
  std::string Text;
  for (int I = 1; I <= Count; ++I) Text.push_back(D.Digits.empty() ? '0' : DigitAt(D, D.Exponent + I));
  return Text;
}

std::string GeneralText(long double A, int Precision) {
  TDecimal D = RoundedDigits(A, Precision, -1);
  StripTrailingZeros(D);
  if (D.Digits.empty()) return "0";
  if (D.Exponent >= Precision || D.Exponent < -4) {
    std::string Text(1, D.Digits[0]);
    if (D.Digits.size() > 1) Text += "." + D.Digits.substr(1);
    return Text + "E" + std::to_string(D.Exponent);
  }
  const int FractionDigits = static_cast<int>(D.Digits.size()) - 1 - D.Exponent;
  std::string Text = IntegerPart(D);
  if (FractionDigits > 0) Text += "." + Fraction(D, FractionDigits);
  return Text;
}

std::string ExponentText(long double A, int Precision, int Digits) {
  TDecimal D = A == 0 ? TDecimal{} : RoundedDigits(A, Precision, -1);
  if (D.Digits.empty()) D = TDecimal{};
  std::string Text(1, DigitAt(D, 0));
  if (Precision > 1) {
    Text.push_back('.');
    for (int I = 1; I < Precision; ++I) Text.push_back(DigitAt(D, I));
  }
  std::string Exponent = std::to_string(std::abs(D.Exponent));
  if (static_cast<int>(Exponent.size()) < Digits) Exponent.insert(0, static_cast<size_t>(Digits) - Exponent.size(), '0');
  return Text + "E" + (D.Exponent < 0 ? "-" : "+") + Exponent;
}

std::string GroupThousands(const std::string& Integer) {
  std::string Text;
  for (size_t I = 0; I < Integer.size(); ++I) {
    if (I > 0 && (Integer.size() - I) % 3 == 0) Text.push_back(',');
    Text.push_back(Integer[I]);
  }
  return Text;
}

// Fixed notation with Digits decimals; "" when the integer part needs more
// than Precision digits (the caller then falls back to the general format).
std::string FixedText(long double A, int Precision, int Digits, bool Thousands, bool& Zero) {
  TDecimal D = A == 0 ? TDecimal{} : RoundedDigits(A, Precision, Digits);
  Zero = D.Digits.empty() || D.Digits.find_first_not_of('0') == std::string::npos;
  if (Zero) D = TDecimal{};
  if (D.Exponent + 1 > Precision) return {};
  std::string Text = IntegerPart(D);
  if (Thousands) Text = GroupThousands(Text);
  if (Digits > 0) Text += "." + Fraction(D, Digits);
  return Text;
}

}  // namespace

std::string FloatToStrF(long double Value, TFloatFormat Format, int Precision, int Digits) {
  // The caller's control word may unmask exceptions (an unnormal traps as an
  // invalid operand at the first comparison) or round the digit arithmetic
  // its own way; neither may reach the text.
  TDefaultFloatingPoint Guard;
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
  // 20 digits are what the 64-bit significand can tell apart, and more.
  Precision = std::clamp(Precision, 1, 20);
  Digits = std::max(Digits, 0);
  const bool Negative = std::signbit(Value);
  const long double A = std::fabs(Value);
  std::string Text;
  bool Zero = A == 0;
  switch (Format) {
    case TFloatFormat::ffGeneral:
      Text = GeneralText(A, Precision);
      Zero = Text == "0";
      break;
    case TFloatFormat::ffExponent:
      Text = ExponentText(A, Precision, std::min(Digits, 4));
      break;
    case TFloatFormat::ffFixed:
    case TFloatFormat::ffNumber:
      Text = FixedText(A, Precision, Digits, Format == TFloatFormat::ffNumber, Zero);
      if (Text.empty()) Text = GeneralText(A, Precision);
      break;
  }
  return Negative && !Zero ? "-" + Text : Text;
}

std::string FloatToStr(long double Value) { return FloatToStrF(Value, TFloatFormat::ffGeneral, 18, 0); }

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// Days from 1899-12-30, the library's day 0, to 1970-01-01.
constexpr int64_t kUnixEpochDay = 25569;

// Local wall-clock milliseconds since 1970-01-01 00:00 local time.
int64_t LocalMilliseconds() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  tm Local{};
  localtime_r(&Now.tv_sec, &Local);
  return (static_cast<int64_t>(Now.tv_sec) + Local.tm_gmtoff) * 1000 + Now.tv_nsec / 1000000;
}

}  // namespace

TDateTime Now() {
  const int64_t Ms = LocalMilliseconds();
  const int64_t Day = Ms / kMSecsPerDay;
  return static_cast<double>(kUnixEpochDay + Day) +
         static_cast<double>(Ms - Day * kMSecsPerDay) / static_cast<double>(kMSecsPerDay);
}

TDateTime Time() {
  return static_cast<double>(LocalMilliseconds() % kMSecsPerDay) / static_cast<double>(kMSecsPerDay);
}

void DecodeTime(TDateTime Value, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
  // Round the whole value to milliseconds first, then take the time of day,
  // so that 0.5 is 12:00:00.000 and not 11:59:59.999.
  int64_t Ms = 0;
  const double Scaled = std::fabs(Value) * static_cast<double>(kMSecsPerDay);
  if (std::isfinite(Scaled) && Scaled < 9.0e18) Ms = std::llround(Scaled) % kMSecsPerDay;
  Hour = static_cast<uint16_t>(Ms / 3600000);
  Min = static_cast<uint16_t>(Ms / 60000 % 60);
  Sec = static_cast<uint16_t>(Ms / 1000 % 60);
  MSec = static_cast<uint16_t>(Ms % 1000);
}

std::string FormatLongTime(TDateTime Value) {
  uint16_t Hour = 0, Min = 0, Sec = 0, MSec = 0;
  DecodeTime(Value, Hour, Min, Sec, MSec);
  char Text[18];  // room for any three uint16_t, though each is two digits here
  std::snprintf(Text, sizeof Text, "%02u:%02u:%02u", unsigned{Hour}, unsigned{Min}, unsigned{Sec});
  return Text;
}

}  // namespace quorix
