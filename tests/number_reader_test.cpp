// Number literals: the character classes, the radix prefixes, the literals in
// every notation and the decimal conversion underneath.
#include <gtest/gtest.h>

#include <fenv.h>
#include <fpu_control.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/sysutils.h"
#include "quorix/front/number_reader.h"

using namespace quorix;

namespace {

TEST(NumberReaderTest, CharPriorityRanksOperatorsAndBrackets) {
  struct Row {
    char Ch;
    int Priority;
  };
  const Row Rows[] = {
      {'(', 1}, {')', 2}, {'+', 3}, {'-', 3}, {'*', 4}, {'/', 4}, {'^', 5},
      {',', 100}, {' ', 100}, {'.', 100}, {'0', 100}, {'X', 100}, {'\t', 100}, {'\0', 100},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(1, R.Ch));
    EXPECT_EQ(CharPriority(R.Ch), R.Priority);
  }
}

TEST(NumberReaderTest, RadixOfReadsTheTwoCharacterPrefix) {
  struct Row {
    const char* Text;
    int Radix;
  };
  const Row Rows[] = {
      {"0XFF", 4}, {"0X", 4}, {"0O17", 3}, {"0B101", 1}, {"0", 0},  {"", 0},
      {"X", 0},    {"0x1F", 0}, {"00X1", 0}, {"1X", 0},   {"0E1", 0}, {"0C", 0},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Text);
    EXPECT_EQ(RadixOf(R.Text), R.Radix);
  }
}

struct LiteralRow {
  const char* Text;  // the number starts at position 1 unless Position says otherwise
  long double Value;
  int32_t Length;
  int32_t Position = 1;
};

TEST(NumberReaderTest, ReadsLiteralsInEveryNotation) {
  const LiteralRow Rows[] = {
      // prefixed
      {"0XFF", 255.0L, 4},
      {"0X1F", 31.0L, 4},
      {"0O17", 15.0L, 4},
      {"0B101", 5.0L, 5},
      {"0X1F+1", 31.0L, 4},
      {"0X", 0.0L, 2},
      {"0X+1", 0.0L, 2},
      {"0X)", 0.0L, 2},
      {"0X,1", 0.0L, 2},
      {"0X(", 0.0L, 2},
      {"0B1 1", 1.0L, 3},
      {"0XFFFFFFFFFFFFFFFF", 18446744073709551615.0L, 18},
      {"0O777777777777777777777", 9223372036854775807.0L, 23},  // 2^63 - 1
      // decimal
      {"0", 0.0L, 1},
      {"00X1", 0.0L, 2},
      {"12ABC", 12.0L, 2},
      {"1E3", 1000.0L, 3},
      {"1.5E-3", 0.0015L, 6},
      {"1E+3", 1000.0L, 4},
      {"1.E2", 100.0L, 4},
      {".5", 0.5L, 2},
      {"5.", 5.0L, 2},
      {".", 0.0L, 1},
      {"..", 0.0L, 1},
      {"2.5.3", 2.5L, 3},
      {"1.5.3", 0.3L, 2, 4},  // the second number of 1.5.3
      {"2.5*3", 2.5L, 3},
      {"X+25", 25.0L, 2, 3},
      // an exponent that does not end drops out of the number
      {"2E", 2.0L, 1},
      {"2E*3", 2.0L, 1},
      {"2E+X", 2.0L, 1},
      {"1.5E-", 1.5L, 3},
      {"1.5E-)", 1.5L, 3},
      {"2EE3", 2.0L, 1},
      {"1E3E4", 1000.0L, 3},
  };
  for (const LiteralRow& R : Rows) {
    SCOPED_TRACE(R.Text);
    const TNumberRead Read = ReadNumber(R.Text, R.Position);
    EXPECT_FALSE(Read.Failed);
    EXPECT_EQ(static_cast<long double>(Read.Value), R.Value);
    EXPECT_EQ(Read.Length, R.Length);
  }
}

TEST(NumberReaderTest, APrefixedNumberWithAForeignDigitFails) {
  const char* Rows[] = {"0XG", "0X1G", "0X12G", "0B102", "0B2", "0O8", "0O18", "0X1.5", "0XFFX", "0X1_0"};
  for (const char* Text : Rows) {
    SCOPED_TRACE(Text);
    const TNumberRead Read = ReadNumber(Text, 1);
    EXPECT_TRUE(Read.Failed);
    EXPECT_EQ(static_cast<long double>(Read.Value), 0.0L);
  }
}

TEST(NumberReaderTest, ValuesAreCorrectlyRoundedToTheExtendedFormat) {
  const char* Rows[] = {"0.1", "1.2345678901234567891", "3.14159265358979323846264338327950288",
                        "1E-4940", "1.18973149535723176502E+4932", "123456789012345678901234567890",
                        "0.000000000000000000000000000001"};
  for (const char* Text : Rows) {
    SCOPED_TRACE(Text);
    const TNumberRead Read = ReadNumber(Text, 1);
    ASSERT_FALSE(Read.Failed);
    EXPECT_EQ(static_cast<int32_t>(std::string(Text).size()), Read.Length);
    EXPECT_EQ(static_cast<long double>(Read.Value), std::strtold(Text, nullptr));
  }
  EXPECT_EQ(static_cast<long double>(ReadNumber("0.1", 1).Value), 0.1L);
  EXPECT_NE(static_cast<long double>(ReadNumber("0.1", 1).Value), static_cast<long double>(0.1));
}

// Whole numbers take a shorter road than the conversion: where a literal
// ends and what it is worth must not differ between the two.
TEST(NumberReaderTest, WholeNumbersEndAndRoundAsTheConversionSays) {
  struct TRow {
    const char* Text;
    const char* Literal;  // the part that is the number
  };
  const TRow Rows[] = {
      {"0", "0"},
      {"007+X", "007"},
      {"12A", "12"},
      {"12)", "12"},
      {"9999999999999999999*2", "9999999999999999999"},     // 19 digits, exact
      {"18446744073709551617", "18446744073709551617"},     // 2^64 + 1: rounds
      {"99999999999999999999999", "99999999999999999999999"},
      {"12E3", "12E3"},
      {"12E", "12"},
      {"12e-2+1", "12e-2"},
      {"12.5", "12.5"},
      {"12.", "12."},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Text);
    const TNumberRead Read = ReadNumber(Row.Text, 1);
    ASSERT_FALSE(Read.Failed);
    EXPECT_EQ(Read.Length, static_cast<int32_t>(std::string(Row.Literal).size()));
    EXPECT_EQ(static_cast<long double>(Read.Value), std::strtold(Row.Literal, nullptr));
  }
}

TEST(NumberReaderTest, PrefixedNumbersAccumulateInExtendedPrecision) {
  // 2^64 + 1 needs 65 bits: the sum rounds to 2^64 and the last step keeps it there.
  EXPECT_EQ(static_cast<long double>(ReadNumber("0X10000000000000001", 1).Value), 18446744073709551616.0L);
  // 2^63 + 1 fits the 64-bit significand exactly, which a double would not.
  EXPECT_EQ(static_cast<long double>(ReadNumber("0X8000000000000001", 1).Value), 9223372036854775809.0L);
}

// A decimal literal beyond the Extended range is refused rather than read as an
// infinity nobody wrote; one below it keeps the denormal or zero it rounds to.
TEST(NumberReaderTest, DecimalLiteralsBeyondTheRangeFail) {
  const char* Rows[] = {"1E5000", "1.2E4932", "1.19E4932", "99999E4928"};
  for (const char* Text : Rows) {
    SCOPED_TRACE(Text);
    EXPECT_TRUE(ReadNumber(Text, 1).Failed);
  }
  // The largest finite value, written out, still reads.
  const TNumberRead Largest = ReadNumber("1.18973149535723176502E4932", 1);
  ASSERT_FALSE(Largest.Failed);
  EXPECT_EQ(static_cast<long double>(Largest.Value), std::numeric_limits<long double>::max());
  // The literal ends where the grammar ends, so an overflow followed by a name
  // fails too instead of being shortened to something finite.
  EXPECT_TRUE(ReadNumber("1E5000X", 1).Failed);
}

TEST(NumberReaderTest, DecimalLiteralsBelowTheRangeKeepTheirValue) {
  const LiteralRow Rows[] = {
      {"1E-5000", 0.0L, 7},
      {"1E-4940", 1E-4940L, 7},  // a denormal
      {"3.6E-4951", std::numeric_limits<long double>::denorm_min(), 9},
  };
  for (const LiteralRow& R : Rows) {
    SCOPED_TRACE(R.Text);
    const TNumberRead Read = ReadNumber(R.Text, 1);
    ASSERT_FALSE(Read.Failed);
    EXPECT_EQ(static_cast<long double>(Read.Value), R.Value);
    EXPECT_EQ(Read.Length, R.Length);
  }
}

TEST(NumberReaderTest, PrefixedLiteralsBeyondTheRangeBecomeInfinity) {
  const std::string Hex = "0X1" + std::string(4100, '0');  // 16^4100 = 2^16400
  const TNumberRead Read = ReadNumber(Hex, 1);
  ASSERT_FALSE(Read.Failed);
  EXPECT_EQ(static_cast<long double>(Read.Value), std::numeric_limits<long double>::infinity());
}

// A caller that unmasked the x87 exceptions or lowered the precision gets the
// same values, no trap, and its environment back unchanged.
TEST(NumberReaderTest, TheCallersFloatingPointControlChangesNothing) {
  fpu_control_t Saved;
  _FPU_GETCW(Saved);
  const std::string Huge = "0X1" + std::string(4100, '0');
  fpu_control_t Strict = static_cast<fpu_control_t>((Saved & ~_FPU_EXTENDED & ~_FPU_MASK_OM & ~_FPU_MASK_PM) |
                                                    _FPU_DOUBLE);
  feclearexcept(FE_ALL_EXCEPT);  // a flag still set would trap at once once unmasked
  _FPU_SETCW(Strict);
  const long double Hex = ReadNumber("0X8000000000000001", 1).Value;
  const long double Tenth = ReadNumber("0.1", 1).Value;
  const bool HugeDecimalFailed = ReadNumber("1E5000", 1).Failed;
  const long double TinyDecimal = ReadNumber("1E-4940", 1).Value;
  const long double HugeHex = ReadNumber(Huge, 1).Value;
  fpu_control_t After;
  _FPU_GETCW(After);
  _FPU_SETCW(Saved);
  EXPECT_EQ(After, Strict);
  EXPECT_EQ(Hex, 9223372036854775809.0L);
  EXPECT_EQ(Tenth, 0.1L);
  EXPECT_TRUE(HugeDecimalFailed);
  EXPECT_EQ(TinyDecimal, 1E-4940L);
  EXPECT_EQ(HugeHex, std::numeric_limits<long double>::infinity());
}

TEST(TextToFloatTest, AcceptsExactlyTheDecimalGrammar) {
  struct Row {
    const char* Text;
    bool Accepted;
    int ErrorPos;  // when not accepted
    long double Value;
  };
  const Row Rows[] = {
      {"12", true, 0, 12.0L},
      {"  -1.5", true, 0, -1.5L},
      {"+.5", true, 0, 0.5L},
      {"5.", true, 0, 5.0L},
      {".", true, 0, 0.0L},
      {"1e3", true, 0, 1000.0L},
      {"1E-3", true, 0, 0.001L},
      {"-2.5E+2", true, 0, -250.0L},
      {"", false, 1, 0.0L},
      {"+", false, 2, 0.0L},
      {"-", false, 2, 0.0L},
      {"E5", false, 1, 0.0L},
      {"2E", false, 3, 0.0L},
      {"1.5E-", false, 6, 0.0L},
      {"2E*3", false, 3, 0.0L},
      {"2E+X", false, 4, 0.0L},
      {"12A", false, 3, 0.0L},
      {"1.5.3", false, 4, 0.0L},
      {"1,5", false, 2, 0.0L},
      {"0X10", false, 2, 0.0L},
      {"INF", false, 1, 0.0L},
      {"NAN", false, 1, 0.0L},
      {"1 ", false, 2, 0.0L},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Text);
    long double Value = -7.0L;
    int ErrorPos = -7;
    EXPECT_EQ(TextToFloat(R.Text, Value, ErrorPos), R.Accepted);
    if (R.Accepted) {
      EXPECT_EQ(Value, R.Value);
    } else {
      EXPECT_EQ(ErrorPos, R.ErrorPos);
    }
  }
}

// The decimal separator stays "." under a locale that writes ",".
TEST(TextToFloatTest, IgnoresTheUsersLocale) {
  const std::string Previous = std::setlocale(LC_ALL, nullptr);
  const char* Names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
  const char* Chosen = nullptr;
  std::string Generated;  // a locale directory of our own, removed at the end
  for (const char* Name : Names) {
    if (std::setlocale(LC_ALL, Name) != nullptr) {
      Chosen = Name;
      break;
    }
  }
  if (Chosen == nullptr) {
    // No such locale is generated on this machine: compile one from the
    // installed locale sources into a directory of our own.
    char Directory[] = "/tmp/quorix-locale-XXXXXX";
    if (mkdtemp(Directory) != nullptr) {
      Generated = Directory;
      const std::string Command = std::string("localedef -i de_DE -f UTF-8 ") + Directory +
                                  "/de_DE.UTF-8 >/dev/null 2>&1";
      if (std::system(Command.c_str()) == 0) {
        setenv("LOCPATH", Directory, 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) Chosen = "de_DE.UTF-8";
      }
    }
  }
  if (Chosen == nullptr) {
    if (!Generated.empty()) std::filesystem::remove_all(Generated);
    GTEST_SKIP() << "no locale with a decimal comma can be had";
  }
  ASSERT_EQ(std::string(localeconv()->decimal_point), ",");
  long double Value = 0.0L;
  int ErrorPos = 0;
  const bool Accepted = TextToFloat("1.25", Value, ErrorPos);
  long double CommaValue = 0.0L;
  const bool CommaAccepted = TextToFloat("1,25", CommaValue, ErrorPos);
  std::setlocale(LC_ALL, Previous.c_str());
  if (!Generated.empty()) std::filesystem::remove_all(Generated);
  EXPECT_TRUE(Accepted);
  EXPECT_EQ(Value, 1.25L);
  EXPECT_FALSE(CommaAccepted);
  EXPECT_EQ(ErrorPos, 2);
}

}  // namespace
