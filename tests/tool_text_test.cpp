// The texts the command-line tool reads and writes: the shortest decimal of an
// 80-bit value, and CSV records and their numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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

}  // namespace
