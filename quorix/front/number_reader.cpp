// Number literals: decimal through the library's conversion, binary, octal and
// hexadecimal behind the prefixes "0B", "0O" and "0X".
#include "quorix/front/number_reader.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/float_environment.h"
#include "platform/sysutils.h"

namespace quorix {

namespace {

// The radix code is the number of bits per digit.
constexpr int kDecimal = 0;
constexpr int kBinary = 1;
constexpr int kOctal = 3;
constexpr int kHexadecimal = 4;
constexpr int32_t kPrefixLength = 2;

// Indexed by radix code; the decimal digits are decided by the conversion.
constexpr std::array<std::string_view, 5> kDigitSets = {
    "",                  // 0 decimal
    "01",                // 1 "0B"
    "",                  // 2 unused
    "01234567",          // 3 "0O"
    "0123456789ABCDEF",  // 4 "0X"
};

// Indexed by radix code, like kDigitSets.
constexpr std::array<long double, 5> kBases = {10.0L, 2.0L, 0.0L, 8.0L, 16.0L};

bool EndsPrefixedNumber(char Ch, bool Comparisons) {
  return CharPriority(Ch) < 100 || Ch == ',' || Ch == ' ' || (Comparisons && IsComparisonChar(Ch));
}

int DigitValue(char Ch) { return Ch <= '9' ? Ch - '0' : Ch - 'A' + 10; }

// The largest exponent field is an infinity here (the conversion gives no
// NaN). Read from the bits: an x87 comparison would fault on a denormal
// under the caller's unmasked exceptions.
bool Overflowed(const Extended& Value) {
  constexpr uint16_t kExponentMask = 0x7FFF;
  return (Value.SignExponent() & kExponentMask) == kExponentMask;
}

TNumberRead Failure() { return TNumberRead{Extended(0.0L), 0, true}; }

// A prefixed number runs to an operator, a bracket, a comma, a blank or the
// end; every character before that must be a digit of its radix.
TNumberRead ReadPrefixed(std::string_view Rest, int Radix, bool Comparisons) {
  const std::string_view Digits = Rest.substr(kPrefixLength);
  const std::string_view DigitSet = kDigitSets[static_cast<size_t>(Radix)];
  const long double Base = kBases[static_cast<size_t>(Radix)];
  TDefaultFloatingPoint Guard;
  long double Accumulator = 0.0L;
  size_t Count = 0;
  for (; Count < Digits.size() && !EndsPrefixedNumber(Digits[Count], Comparisons); ++Count) {
    const char Ch = Digits[Count];
    if (DigitSet.find(Ch) == std::string_view::npos) return Failure();
    Accumulator = Accumulator * Base;
    Accumulator = Accumulator + DigitValue(Ch);
  }
  return TNumberRead{Extended(Accumulator), kPrefixLength + static_cast<int32_t>(Count), false};
}

// Nineteen digits stay below 2^64, so their value is exact in Extended.
constexpr size_t kMaxExactDigits = 19;

// The common literal, a few digits that neither a point nor an exponent nor
// more digits follow, is all the conversion would accept and its value is
// exact: it is read without the conversion. False for any other text.
bool ReadWholeNumber(std::string_view Rest, TNumberRead& Read) {
  size_t Count = 0;
  uint64_t Value = 0;
  while (Count < Rest.size() && Rest[Count] >= '0' && Rest[Count] <= '9') {
    if (Count == kMaxExactDigits) return false;
    Value = Value * 10 + static_cast<uint64_t>(Rest[Count] - '0');
    ++Count;
  }
  if (Count == 0) return false;
  if (Count < Rest.size()) {
    const char Next = Rest[Count];
    if (Next == '.' || Next == 'E' || Next == 'e') return false;
  }
  Read = TNumberRead{Extended(static_cast<long double>(Value)), static_cast<int32_t>(Count), false};
  return true;
}

// The longest start of Rest that the conversion accepts. Where the text ends
// inside an exponent ("2E", "1.5E-") the conversion fails just past the
// candidate, so each step drops at least one character: "2E" reads as 2.
// A literal beyond the Extended range is an error rather than an infinity the
// user never wrote; one that underflows keeps its denormal or zero.
TNumberRead ReadDecimal(std::string_view Rest) {
  if (TNumberRead Whole; ReadWholeNumber(Rest, Whole)) return Whole;
  std::string_view Candidate = Rest;
  for (;;) {
    long double Value = 0.0L;
    int ErrorPos = 0;
    if (TextToFloat(Candidate, Value, ErrorPos)) {
      const Extended Read(Value);
      if (Overflowed(Read)) return Failure();
      return TNumberRead{Read, static_cast<int32_t>(Candidate.size()), false};
    }
    if (ErrorPos <= 1 || Candidate.empty()) return Failure();
    const size_t Keep = std::min(static_cast<size_t>(ErrorPos - 1), Candidate.size() - 1);
    Candidate = Candidate.substr(0, Keep);
  }
}

}  // namespace

uint8_t CharPriority(char Ch) {
  switch (Ch) {
    case '(': return 1;
    case ')': return 2;
    case '+':
    case '-': return 3;
    case '*':
    case '/': return 4;
    case '^': return 5;
    default: return 100;
  }
}

bool IsComparisonChar(char Ch) { return Ch == '<' || Ch == '>' || Ch == '='; }

uint8_t OperatorPriority(std::string_view Operator) {
  if (Operator.size() == 1 && !IsComparisonChar(Operator[0])) return CharPriority(Operator[0]);
  if (Operator == "<" || Operator == "<=" || Operator == ">" || Operator == ">=" || Operator == "=" ||
      Operator == "<>") {
    return kComparisonPriority;
  }
  return 100;
}

int RadixOf(std::string_view Text) {
  if (Text.size() < 2) return kDecimal;
  if (Text.starts_with("0X")) return kHexadecimal;
  if (Text.starts_with("0O")) return kOctal;
  if (Text.starts_with("0B")) return kBinary;
  return kDecimal;
}

TNumberRead ReadNumber(std::string_view Text, int32_t Position, bool Comparisons) {
  if (Position < 1 || static_cast<size_t>(Position) > Text.size()) return Failure();
  const std::string_view Rest = Text.substr(static_cast<size_t>(Position - 1));
  const int Radix = RadixOf(Rest);
  if (Radix == kDecimal) return ReadDecimal(Rest);
  return ReadPrefixed(Rest, Radix, Comparisons);
}

}  // namespace quorix
