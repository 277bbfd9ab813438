// The texts the command-line tool reads and writes: the shortest decimal of an
// 80-bit value or a double, decimals read straight to double, and CSV records
// and their numbers.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "native/extended.h"
#include "tools/csv_reader.h"
#include "tools/decimal_text.h"

using namespace quorix;
using namespace quorix_tool;

namespace {

// The same 80 bits: NaN aside, == would take -0 for 0.
bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

std::string Hex(long double Value) {
  const Extended Bits(Value);
  char Text[32];
  std::snprintf(Text, sizeof Text, "%04X %016llX", static_cast<unsigned>(Bits.SignExponent()),
                static_cast<unsigned long long>(Bits.Significand()));
  return Text;
}

long double FromBits(uint64_t Significand, uint16_t SignExponent) {
  return Extended::FromBits(Significand, SignExponent);
}

struct TDecimalRow {
  long double Value;
  std::string Text;
};

TEST(ShortestDecimalTest, PrintsTheFewestDigitsInPrintfsNotation) {
  const TDecimalRow Rows[] = {
      {0.1L, "0.1"},
      {0.1L + 0.2L, "0.3"},
      {1.0L / 3, "0.33333333333333333334"},
      {-2.5L, "-2.5"},
      {0.0L, "0"},
      {-0.0L, "-0"},
      {1.0L, "1"},
      {10.0L, "10"},
      {255.0L, "255"},
      {1.5e-3L, "0.0015"},
      {1e-4L, "0.0001"},      // the last fixed exponent below 0, as %g
      {1.5e-5L, "1.5e-05"},   // the first below that: exponent with two digits
      {1e300L, "1e+300"},
      {-1e-300L, "-1e-300"},
      {1e20L, "100000000000000000000"},  // exponent 20: still fixed
      {1e21L, "1e+21"},
      {18446744073709551615.0L, "18446744073709551615"},
      {123.456L, "123.456"},
      {0.5L, "0.5"},
      {1e4932L, "1e+4932"},
      {std::numeric_limits<long double>::infinity(), "inf"},
      {-std::numeric_limits<long double>::infinity(), "-inf"},
      {std::numeric_limits<long double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<long double>::quiet_NaN(), "nan"},
      // pi as the x87 loads it; 20 digits are needed, 21 were printed before
      {FromBits(0xC90FDAA22168C235ULL, 0x4000), "3.1415926535897932385"},
      // the smallest subnormal, 2^-16445 = 3.6451995...e-4951
      {FromBits(1, 0), "4e-4951"},
      // the largest finite value, 1.18973149535723176502e+4932
      {std::numeric_limits<long double>::max(), "1.189731495357231765e+4932"},
  };
  for (const TDecimalRow& Row : Rows) {
    SCOPED_TRACE(Row.Text);
    EXPECT_EQ(ShortestDecimal(Row.Value), Row.Text);
  }
}

// The exact decimal value of V (finite, not 0): its significant digits without
// trailing zeros and the exponent E of the first, V = 0.D1D2... * 10^(E+1).
struct TExactDecimal {
  std::string Digits;
  int Exponent = 0;
};

TExactDecimal ExactDecimal(long double V) {
  // m*2^-k (m of 64 bits) has k digits after the point, about 0.7k + 20 of
  // them significant; m*2^k about 0.31k + 20: printf then gives it exactly.
  int Exponent2 = 0;
  std::frexp(V, &Exponent2);
  const int Precision = 40 + (Exponent2 < 0 ? -Exponent2 * 7 / 10 : Exponent2 * 31 / 100);
  static char Text[17000];
  std::snprintf(Text, sizeof Text, "%.*Le", Precision, std::fabs(V));
  TExactDecimal Exact;
  const char* E = std::strchr(Text, 'e');
  for (const char* P = Text; P < E; ++P)
    if (*P >= '0' && *P <= '9') Exact.Digits += *P;
  while (Exact.Digits.size() > 1 && Exact.Digits.back() == '0') Exact.Digits.pop_back();
  Exact.Exponent = std::atoi(E + 1);
  return Exact;
}

long double ReadBack(const std::string& Digits, int Exponent, bool Negative) {
  std::string Text = std::string(Negative ? "-" : "") + Digits.substr(0, 1) + "." + Digits.substr(1) + "e" +
                     std::to_string(Exponent);
  return std::strtold(Text.c_str(), nullptr);
}

// The count of significant digits in a printed text ("0.0015" has 2).
size_t SignificantDigits(const std::string& Text) {
  std::string Digits;
  for (char C : Text) {
    if (C == 'e') break;
    if (C >= '0' && C <= '9') Digits += C;
  }
  const size_t First = Digits.find_first_not_of('0');
  if (First == std::string::npos) return 0;
  Digits = Digits.substr(First);
  // Zeros at the end of an integer are places, not digits ("100" has 1).
  if (Text.find('.') == std::string::npos)
    while (Digits.size() > 1 && Digits.back() == '0') Digits.pop_back();
  return Digits.size();
}

// The oracle: the text reads back to the value, and neither decimal of one
// digit fewer next to the value (rounded down and rounded up, from the exact
// expansion) does.
void ExpectShortest(long double V) {
  const std::string Text = ShortestDecimal(V);
  SCOPED_TRACE(Hex(V) + " printed " + Text);
  ASSERT_TRUE(SameBits(std::strtold(Text.c_str(), nullptr), V));
  const size_t Count = SignificantDigits(Text);
  ASSERT_GE(Count, 1u);
  ASSERT_LE(Count, 21u);
  if (Count == 1) return;
  const TExactDecimal Exact = ExactDecimal(V);
  const bool Negative = V < 0;
  // Fewer digits than the exact value has: cut it to Count-1 digits.
  if (Exact.Digits.size() <= Count - 1) {
    ADD_FAILURE() << "the value itself has only " << Exact.Digits.size() << " digits";
    return;
  }
  std::string Down = Exact.Digits.substr(0, Count - 1);
  EXPECT_FALSE(SameBits(ReadBack(Down, Exact.Exponent, Negative), V)) << "rounded down: " << Down;
  std::string Up = Down;
  int UpExponent = Exact.Exponent;
  size_t I = Up.size();
  while (I > 0 && Up[I - 1] == '9') Up[--I] = '0';
  if (I == 0) {
    Up.insert(Up.begin(), '1');
    Up.pop_back();
    ++UpExponent;
  } else {
    ++Up[I - 1];
  }
  EXPECT_FALSE(SameBits(ReadBack(Up, UpExponent, Negative), V)) << "rounded up: " << Up;
}

TEST(ShortestDecimalTest, ReadsBackAndNoShorterDecimalDoes) {
  std::vector<long double> Values = {
      0.1L, 0.2L, 0.3L, 0.1L + 0.2L, 1.0L / 3, 2.0L / 3, 1e-300L / 7, std::sqrt(2.0L), -1e300L * 7,
      5e-324L, 1.7976931348623157e308L, 9007199254740993.0L, 0.1L * 3,
      std::numeric_limits<long double>::max(), std::numeric_limits<long double>::min(),
      std::numeric_limits<long double>::denorm_min(), std::numeric_limits<long double>::epsilon()};
  // Powers of two, where the gap below is half the gap above, and their neighbours.
  for (int E = -16445; E <= 16383; E += 97) {
    const long double P = std::ldexp(1.0L, E);
    Values.push_back(P);
    Values.push_back(std::nextafter(P, 0.0L));
    Values.push_back(std::nextafter(P, 1e4932L));
  }
  // Random significands over the whole exponent range and, more densely,
  // around 1 where most values live.
  std::mt19937_64 Random(16);
#ifdef QUORIX_SANITIZED
  constexpr int kRandomValues = 300;
#else
  constexpr int kRandomValues = 3000;
#endif
  for (int I = 0; I < kRandomValues; ++I) {
    const uint64_t Significand = Random() | (uint64_t{1} << 63);
    const int Exponent = I % 3 == 0 ? static_cast<int>(Random() % 32766) + 1 : 16383 + static_cast<int>(Random() % 200) - 100;
    Values.push_back(FromBits(Significand, static_cast<uint16_t>(Exponent | (I % 2 ? 0x8000 : 0))));
  }
  // Subnormals: the integer bit clear (with it set, exponent 0 would be the
  // pseudo-denormal spelling, which no conversion writes).
  for (int I = 0; I < 200; ++I) Values.push_back(FromBits(Random() >> (1 + Random() % 63), 0));
  for (long double V : Values) {
    if (V == 0) continue;
    ExpectShortest(V);
  }
}

TEST(DecimalWithDigitsTest, RoundsToTheDigitsAsPrintfDoes) {
  const long double Pi = FromBits(0xC90FDAA22168C235ULL, 0x4000);
  const TDecimalRow Rows5[] = {
      {Pi, "3.1416"}, {0.1L + 0.2L, "0.3"}, {1e300L, "1e+300"}, {123456.0L, "1.2346e+05"},
      {std::numeric_limits<long double>::infinity(), "inf"}, {-std::numeric_limits<long double>::quiet_NaN(), "nan"},
  };
  for (const TDecimalRow& Row : Rows5) {
    SCOPED_TRACE(Row.Text);
    EXPECT_EQ(DecimalWithDigits(Row.Value, 5), Row.Text);
    EXPECT_EQ(FormatDecimal(Row.Value, 5), Row.Text);
  }
  EXPECT_EQ(DecimalWithDigits(Pi, 21), "3.14159265358979323851");
  EXPECT_EQ(DecimalWithDigits(0.1L + 0.2L, 21), "0.300000000000000000011");
  EXPECT_EQ(FormatDecimal(0.1L + 0.2L, 0), "0.3");
}

// ---- doubles ----------------------------------------------------------------------

uint64_t DoubleBits(double Value) {
  uint64_t Bits = 0;
  std::memcpy(&Bits, &Value, sizeof Bits);
  return Bits;
}

double DoubleFromBits(uint64_t Bits) {
  double Value = 0;
  std::memcpy(&Value, &Bits, sizeof Value);
  return Value;
}

std::string DoubleHex(double Value) {
  char Text[48];
  std::snprintf(Text, sizeof Text, "%016llX (%a)", static_cast<unsigned long long>(DoubleBits(Value)), Value);
  return Text;
}

struct TDoubleDecimalRow {
  double Value;
  std::string Text;
};

TEST(ShortestDoubleDecimalTest, PrintsTheFewestDigitsOfTheDoubleInTheSameNotation) {
  const double Inf = std::numeric_limits<double>::infinity();
  const TDoubleDecimalRow Rows[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},  // 0.3000000000000000444..., the double above 0.3
      {0.3, "0.3"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {255.0, "255"},
      {1.5e-3, "0.0015"},
      {1e-4, "0.0001"},     // the last fixed exponent below 0, as %g
      {1.5e-5, "1.5e-05"},  // the first below that
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e23, "1e+23"},  // the double nearest 10^23 is below it, yet "1e+23" reads back to it
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is no double
      {5e-324, "5e-324"},                          // the smallest subnormal, 4.94...e-324
      {2.2250738585072014e-308, "2.2250738585072014e-308"},  // the smallest normal
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {0x1p-1022 - 0x1p-1074, "2.225073858507201e-308"},  // the largest subnormal
      {Inf, "inf"},
      {-Inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const TDoubleDecimalRow& Row : Rows) {
    SCOPED_TRACE(Row.Text);
    EXPECT_EQ(ShortestDecimal(Row.Value), Row.Text);
    EXPECT_EQ(FormatDecimal(Row.Value, 0), Row.Text);
  }
}

// The digits and the exponent of the first digit in a printed text: "0.0015"
// gives "15" and -3, "1.5e-05" gives "15" and -5.
struct TDigitsAndExponent {
  std::string Digits;
  int Exponent = 0;
};

TDigitsAndExponent DigitsOf(const std::string& Text) {
  TDigitsAndExponent Result;
  int PointAt = -1;
  int Count = 0;
  size_t I = 0;
  for (; I < Text.size() && Text[I] != 'e'; ++I) {
    if (Text[I] == '.') PointAt = Count;
    if (Text[I] >= '0' && Text[I] <= '9') {
      Result.Digits += Text[I];
      ++Count;
    }
  }
  if (PointAt < 0) PointAt = Count;
  int Exponent = I < Text.size() ? std::atoi(Text.c_str() + I + 1) : 0;
  const size_t First = Result.Digits.find_first_not_of('0');
  if (First == std::string::npos) return {"0", 0};
  Result.Digits.erase(0, First);
  Exponent += PointAt - 1 - static_cast<int>(First);
  while (Result.Digits.size() > 1 && Result.Digits.back() == '0') Result.Digits.pop_back();
  Result.Exponent = Exponent;
  return Result;
}

// The oracle: the text reads back (strtod) to the same bits, and its digits
// are those of the standard library's shortest form (std::to_chars, the
// fewest digits that read back and among them the nearest).
void ExpectShortestDouble(double V) {
  const std::string Text = ShortestDecimal(V);
  SCOPED_TRACE(DoubleHex(V) + " printed " + Text);
  ASSERT_EQ(DoubleBits(std::strtod(Text.c_str(), nullptr)), DoubleBits(V));
  char Standard[64];
  const auto Result = std::to_chars(Standard, Standard + sizeof Standard, std::fabs(V), std::chars_format::scientific);
  ASSERT_EQ(Result.ec, std::errc());
  *Result.ptr = '\0';
  const TDigitsAndExponent Ours = DigitsOf(Text);
  const TDigitsAndExponent Theirs = DigitsOf(Standard);
  EXPECT_EQ(Ours.Digits, Theirs.Digits) << Standard;
  EXPECT_EQ(Ours.Exponent, Theirs.Exponent) << Standard;
  EXPECT_EQ(Text[0] == '-', std::signbit(V));
  // %g's choice: fixed notation for first-digit exponents -4 to 20.
  const bool Fixed = Theirs.Exponent >= -4 && Theirs.Exponent <= 20;
  EXPECT_EQ(Text.find('e') == std::string::npos, Fixed);
}

TEST(ShortestDoubleDecimalTest, ReadsBackWithTheStandardLibrarysShortestDigits) {
  std::vector<double> Values = {0.1, 0.2, 0.1 + 0.2, 1.0 / 3, 1e23, 5e-324, 1e-323, 2.2250738585072014e-308,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(),
                                9007199254740991.0, 123456789012345678.0, 4.35, 0.000123, 1e-5, 99999999999999999999.0,
                                1e21, 5e22};
  // Powers of two, where the gap below is half the gap above, and their neighbours.
  for (int E = -1074; E <= 1023; ++E) {
    const double P = std::ldexp(1.0, E);
    Values.push_back(P);
    Values.push_back(std::nextafter(P, 0.0));
    Values.push_back(std::nextafter(P, 2.0 * P));
  }
  // Random bit patterns over every exponent, subnormals included, and values
  // near 1 where most live.
  std::mt19937_64 Random(17);
#ifdef QUORIX_SANITIZED
  constexpr int kRandomValues = 3000;
#else
  constexpr int kRandomValues = 100000;
#endif
  for (int I = 0; I < kRandomValues; ++I) {
    const uint64_t Bits = Random();
    switch (I % 4) {
      case 0:  // anything
        Values.push_back(DoubleFromBits(Bits));
        break;
      case 1:  // a subnormal
        Values.push_back(DoubleFromBits((Bits & 0x800FFFFFFFFFFFFFULL)));
        break;
      case 2:  // 2^-20 to 2^20
        Values.push_back(DoubleFromBits((Bits & 0x800FFFFFFFFFFFFFULL) |
                                        (static_cast<uint64_t>(1023 - 20 + Random() % 41) << 52)));
        break;
      default:  // a short decimal, as users type them
        Values.push_back(static_cast<double>(static_cast<int64_t>(Bits % 2000001) - 1000000) /
                         std::pow(10.0, static_cast<double>(Random() % 12)));
        break;
    }
  }
  for (double V : Values) {
    if (!std::isfinite(V) || V == 0) continue;
    ExpectShortestDouble(V);
    if (HasFailure()) break;  // one value's trace says enough
  }
}

TEST(DoubleDecimalWithDigitsTest, RoundsTheDoublesOwnDigits) {
  // 0.1 + 0.2 is 0.3000000000000000444089209850062616169452667236328125 exactly.
  const double Sum = 0.1 + 0.2;
  const struct {
    double Value;
    int Digits;
    std::string Text;
  } Rows[] = {
      {Sum, 1, "0.3"},
      {Sum, 16, "0.3"},
      {Sum, 17, "0.30000000000000004"},
      {Sum, 21, "0.300000000000000044409"},
      {3.141592653589793, 5, "3.1416"},
      {123456.0, 5, "1.2346e+05"},
      {5e-324, 3, "4.94e-324"},
      {-0.0, 5, "-0"},
      {std::numeric_limits<double>::infinity(), 5, "inf"},
      {-std::numeric_limits<double>::infinity(), 5, "-inf"},
      {-std::numeric_limits<double>::quiet_NaN(), 5, "nan"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Text);
    EXPECT_EQ(DecimalWithDigits(Row.Value, Row.Digits), Row.Text);
    EXPECT_EQ(FormatDecimal(Row.Value, Row.Digits), Row.Text);
  }
  // 64 digits: the exact expansion, which the 80-bit text of the same value shares.
  EXPECT_EQ(DecimalWithDigits(Sum, 64), DecimalWithDigits(static_cast<long double>(Sum), 64));
}

// A decimal just above the midpoint between 1 and the double after it, closer
// to the midpoint than half an 80-bit unit: read as 80 bits it becomes the
// midpoint, which then rounds to even, down to 1.
const char* const kAboveMidpoint = "1.000000000000000111022302462515654042363166809082031250000000000000000001";

TEST(ReadDoubleTest, ReadsStraightToTheNearestDouble) {
  // The row below is worth having only while the two roundings differ.
  ASSERT_NE(static_cast<double>(std::strtold(kAboveMidpoint, nullptr)), std::strtod(kAboveMidpoint, nullptr));
  // The oracle is the C library's strtod, which rounds correctly.
  const std::vector<std::string> Texts = {
      "1", "-2.5", "0.1", "0.3", ".5", "5.", "1e3", "1.5E-3", "-0", "0.0", "123456789012345678901234567890",
      "9007199254740993",  // a tie between 2^53 and 2^53+2: to even
      "2.4703282292062328e-324", "4e-324", "1e-320", "2.2250738585072011e-308",
      "1.7976931348623157e308", "1.7976931348623158e308",  // still rounds down to the largest double
      kAboveMidpoint, "0.30000000000000004", "3.141592653589793238462643383279",
  };
  for (const std::string& Text : Texts) {
    SCOPED_TRACE(Text);
    double Value = 42;
    EXPECT_EQ(ReadDouble(Text, Value), nullptr);
    EXPECT_EQ(DoubleBits(Value), DoubleBits(std::strtod(Text.c_str(), nullptr))) << DoubleHex(Value);
  }
  // The reader's own forms that strtod reads otherwise or not at all.
  const struct {
    std::string Text;
    double Value;
  } Own[] = {
      {"+3", 3.0}, {".", 0.0}, {"-.", -0.0}, {"1e-400", 0.0}, {"-1e-400", -0.0}, {"-2e-324", -0.0},
  };
  for (const auto& Row : Own) {
    SCOPED_TRACE(Row.Text);
    double Value = 42;
    EXPECT_EQ(ReadDouble(Row.Text, Value), nullptr);
    EXPECT_EQ(DoubleBits(Value), DoubleBits(Row.Value)) << DoubleHex(Value);
  }
  const struct {
    std::string Text;
    std::string Problem;
  } Bad[] = {
      {"", "not a number"},       {" 1", "not a number"},  {"1 ", "not a number"},  {"abc", "not a number"},
      {"1e", "not a number"},     {"0x10", "not a number"}, {"inf", "not a number"}, {"nan", "not a number"},
      {"--1", "not a number"},    {"+-1", "not a number"},  {"1.2.3", "not a number"},
      {"1e400", "number out of range"}, {"-1e400", "number out of range"},
      {"1.7976931348623159e308", "number out of range"},  // past the midpoint above the largest double
      {"1e5000", "number out of range"},
  };
  for (const auto& Row : Bad) {
    SCOPED_TRACE(Row.Text);
    double Value = 0;
    const char* Problem = ReadDouble(Row.Text, Value);
    ASSERT_NE(Problem, nullptr);
    EXPECT_EQ(std::string(Problem), Row.Problem);
  }
}

// ---- CSV ------------------------------------------------------------------------------

struct TRecord {
  long Line;
  std::vector<std::string> Fields;  // raw
};

// Reads every record of Input; an error ends the list with its message.
std::vector<TRecord> ReadAll(const std::string& Input, std::string& Error) {
  std::FILE* File = fmemopen(const_cast<char*>(Input.data()), Input.size(), "r");
  std::vector<TRecord> Records;
  if (!File) return Records;
  TCsvReader Reader(File);
  std::string Text;
  std::vector<TCsvField> Fields;
  try {
    for (;;) {
      Text.clear();
      if (!Reader.ReadRecord(Text, Fields)) break;
      TRecord Record{Reader.RecordLine(), {}};
      for (const TCsvField& Field : Fields) Record.Fields.push_back(Text.substr(Field.Start, Field.Length));
      Records.push_back(Record);
    }
  } catch (const TCsvError& E) {
    Error = "line " + std::to_string(E.Line) + ", column " + std::to_string(E.Column) + ": " + E.Problem;
  }
  std::fclose(File);
  return Records;
}

TEST(CsvReaderTest, SplitsRecordsAndKeepsFieldsRaw) {
  struct Row {
    std::string Input;
    std::vector<TRecord> Records;
    std::string Error;
  };
  const Row Rows[] = {
      {"", {}, ""},
      {"a", {{1, {"a"}}}, ""},
      {"a,b\n1,2\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},
      {"a,b\r\n1,2\r\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},  // CRLF
      {"a,b\n1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},          // no line end at the end
      {"a,,b\n", {{1, {"a", "", "b"}}}, ""},
      {"a,\n", {{1, {"a", ""}}}, ""},
      {"a\n\n\nb\n", {{1, {"a"}}, {4, {"b"}}}, ""},                  // empty lines skipped, counted
      {"a\r\n\r\nb", {{1, {"a"}}, {3, {"b"}}}, ""},
      {"\"a,b\",c\n", {{1, {"\"a,b\"", "c"}}}, ""},                  // a comma in quotes
      {"\"say \"\"hi\"\"\",2\n", {{1, {"\"say \"\"hi\"\"\"", "2"}}}, ""},
      {"\"two\nlines\",x\ny,z\n", {{1, {"\"two\nlines\"", "x"}}, {3, {"y", "z"}}}, ""},
      {"\"\"\n", {{1, {"\"\""}}}, ""},                                // a quoted empty field is a record
      {"\"q\"\r\n", {{1, {"\"q\""}}}, ""},
      {"a\rb,c\n", {{1, {"a\rb", "c"}}}, ""},                         // a lone CR is data
      {"a,\"open\n1,2\n", {}, "line 1, column 2: quoted field not closed"},
      {"x\n\"a\"b,c\n", {{1, {"x"}}}, "line 2, column 1: text after a closing quote"},
      {"x,y\n1,\"2\" \n", {{1, {"x", "y"}}}, "line 2, column 2: text after a closing quote"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Input);
    std::string Error;
    const auto Records = ReadAll(R.Input, Error);
    EXPECT_EQ(Error, R.Error);
    ASSERT_EQ(Records.size(), R.Records.size());
    for (size_t I = 0; I < Records.size(); ++I) {
      EXPECT_EQ(Records[I].Line, R.Records[I].Line);
      EXPECT_EQ(Records[I].Fields, R.Records[I].Fields);
    }
  }
}

// A record longer than the reader's buffer comes through whole.
TEST(CsvReaderTest, RecordsCrossTheBufferBoundary) {
  std::string Input;
  std::vector<std::string> Expected;
  for (int I = 0; I < 20000; ++I) {
    Expected.push_back(std::to_string(I * 7919));
    Input += Expected.back() + (I % 2 ? "\r\n" : "\n");
  }
  const std::string Long(200000, 'x');
  Input += "\"" + Long + "\"\n";
  std::string Error;
  const auto Records = ReadAll(Input, Error);
  EXPECT_EQ(Error, "");
  ASSERT_EQ(Records.size(), Expected.size() + 1);
  for (size_t I = 0; I < Expected.size(); ++I) {
    ASSERT_EQ(Records[I].Fields, std::vector<std::string>{Expected[I]});
    ASSERT_EQ(Records[I].Line, static_cast<long>(I) + 1);
  }
  EXPECT_EQ(Records.back().Fields.at(0), "\"" + Long + "\"");
}

TEST(CsvReaderTest, UnquotesFieldsAndQuotesNames) {
  EXPECT_EQ(Unquoted("plain"), "plain");
  EXPECT_EQ(Unquoted("\"a,b\""), "a,b");
  EXPECT_EQ(Unquoted("\"say \"\"hi\"\"\""), "say \"hi\"");
  EXPECT_EQ(Unquoted("\"\""), "");
  EXPECT_EQ(CsvField("value"), "value");
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
  for (const char* Name : {"a,b", "say \"hi\"", "x", "two\nlines"}) EXPECT_EQ(Unquoted(CsvField(Name)), Name);
}

TEST(CsvNumberTest, ReadsDecimalsAndTheWordsTheToolPrints) {
  struct Row {
    std::string Field;
    long double Value;
  };
  const long double Inf = std::numeric_limits<long double>::infinity();
  const Row Good[] = {
      {"1", 1.0L},       {"-2.5", -2.5L},   {"+3", 3.0L},        {"0.1", 0.1L},      {".5", 0.5L},
      {"5.", 5.0L},      {"1e3", 1000.0L},  {"1.5E-3", 1.5e-3L}, {" 7 ", 7.0L},      {"\t8\t", 8.0L},
      {"\"9\"", 9.0L},   {"\" 10 \"", 10.0L}, {"inf", Inf},      {"-inf", -Inf},     {"+Inf", Inf},
      {"INFINITY", Inf}, {"1e-4950", 1e-4950L},
      {"0.300000000000000000011", 0.3000000000000000000108L},
  };
  for (const Row& R : Good) {
    SCOPED_TRACE(R.Field);
    long double Value = 0;
    EXPECT_EQ(ReadCsvNumber(R.Field, Value), nullptr);
    EXPECT_TRUE(SameBits(Value, R.Value)) << Hex(Value) << " " << Hex(R.Value);
  }
  long double NaN = 0;
  EXPECT_EQ(ReadCsvNumber("NaN", NaN), nullptr);
  EXPECT_TRUE(std::isnan(NaN));

  struct BadRow {
    std::string Field;
    std::string Problem;
  };
  const BadRow Bad[] = {
      {"", "not a number"},     {" ", "not a number"},    {"abc", "not a number"},   {"1.2.3", "not a number"},
      {"1e", "not a number"},   {"0x10", "not a number"}, {"1,5", "not a number"},   {"--1", "not a number"},
      {"1 2", "not a number"},  {"\"\"", "not a number"}, {"infinite", "not a number"}, {"nan1", "not a number"},
      {"1e5000", "number out of range"}, {"-1e5000", "number out of range"},
  };
  for (const BadRow& R : Bad) {
    SCOPED_TRACE(R.Field);
    long double Value = 0;
    const char* Problem = ReadCsvNumber(R.Field, Value);
    ASSERT_NE(Problem, nullptr);
    EXPECT_EQ(std::string(Problem), R.Problem);
  }
}

TEST(CsvNumberTest, ReadsDoublesStraightAndTheWordsTheToolPrints) {
  const double Inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string Field;
    double Value;
  } Good[] = {
      {"1", 1.0},   {"-2.5", -2.5},   {"+3", 3.0},   {" 7 ", 7.0},     {"\t8\t", 8.0},   {"\"9\"", 9.0},
      {"\" 0.1 \"", 0.1}, {"inf", Inf}, {"-INF", -Inf}, {"+Infinity", Inf}, {"1e-400", 0.0},
      {"0.30000000000000004", 0.1 + 0.2},
      {kAboveMidpoint, std::strtod(kAboveMidpoint, nullptr)},
  };
  for (const auto& R : Good) {
    SCOPED_TRACE(R.Field);
    double Value = 0;
    EXPECT_EQ(ReadCsvNumber(R.Field, Value), nullptr);
    EXPECT_EQ(DoubleBits(Value), DoubleBits(R.Value)) << DoubleHex(Value);
  }
  double NaN = 0;
  EXPECT_EQ(ReadCsvNumber("nan", NaN), nullptr);
  EXPECT_TRUE(std::isnan(NaN));

  const struct {
    std::string Field;
    std::string Problem;
  } Bad[] = {
      {"", "not a number"},    {" ", "not a number"},    {"abc", "not a number"}, {"1.2.3", "not a number"},
      {"1,5", "not a number"}, {"\"\"", "not a number"}, {"nan1", "not a number"}, {"1 2", "not a number"},
      // in the 80-bit range, beyond the double's
      {"1e400", "number out of range"}, {"-1e400", "number out of range"}, {"1e5000", "number out of range"},
  };
  for (const auto& R : Bad) {
    SCOPED_TRACE(R.Field);
    double Value = 0;
    const char* Problem = ReadCsvNumber(R.Field, Value);
    ASSERT_NE(Problem, nullptr);
    EXPECT_EQ(std::string(Problem), R.Problem);
  }
}

}  // namespace
