// Number and time formatting of the platform library.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/sysutils.h"

using namespace quorix;

namespace {

using Limits = std::numeric_limits<long double>;

// Pairs a value with its expected text. The text also labels the trace, so a failure names its
// row.
struct FormatRow {
  long double Value;
  const char* Text;
};

// Pins three rules at once: at most 18 significant digits, no trailing zeros, and a notation
// picked from the rounded value instead of the input. So 999999999999999999.5, which lies below
// 10^18, needs 19 digits, rounds up to 10^18 and prints as 1E18. Negative zero prints without its
// sign.
TEST(PlatformFormatTest, FloatToStrIsGeneralWithPrecision18) {
  const FormatRow Rows[] = {
      {0.0L, "0"},
      {-0.0L, "0"},
      {1.0L, "1"},
      {-1.0L, "-1"},
      {0.5L, "0.5"},
      {120.0L, "120"},
      {-2.5L, "-2.5"},
      {0.1L, "0.1"},  // the binary value differs from 0.1 only after digit 20
      {1.0L / 3.0L, "0.333333333333333333"},
      {2.0L / 3.0L, "0.666666666666666667"},
      // Fixed from 0.0001 on, scientific below.
      {0.0001L, "0.0001"},
      {0.00009999L, "9.999E-5"},
      {5E-5L, "5E-5"},
      {-1.5E-7L, "-1.5E-7"},
      // Rounding to 18 digits can reach 0.0001 and switch to fixed notation.
      {0.0000999999999999999999999L, "0.0001"},
      // Fixed below 10^18, scientific from 10^18 on.
      {1E17L, "100000000000000000"},
      {123456789012345678.0L, "123456789012345678"},
      {1E18L, "1E18"},
      {999999999999999999.5L, "1E18"},  // rounds up into the scientific range
      {1E20L, "1E20"},
      {1234567890123456789.0L, "1.23456789012345679E18"},
      {-1234567890123456789.0L, "-1.23456789012345679E18"},
      // Extremes of the extended range.
      {Limits::max(), "1.18973149535723177E4932"},
      {Limits::min(), "3.36210314311209351E-4932"},
      {Limits::denorm_min(), "3.6451995318824746E-4951"},
      {Limits::quiet_NaN(), "NAN"},
      {Limits::infinity(), "INF"},
      {-Limits::infinity(), "-INF"},
  };
  for (const FormatRow& R : Rows) {
    SCOPED_TRACE(R.Text);
    EXPECT_EQ(FloatToStr(R.Value), R.Text);
  }
}

// Digits changes its meaning with Format: in the ffFixed and ffNumber rows it is the number of
// decimals, in the ffExponent rows the least number of exponent digits. Precision counts
// significant digits throughout.
struct FormatFRow {
  long double Value;
  TFloatFormat Format;
  int Precision;
  int Digits;
  const char* Text;
};

// These names let the table rows give a format without its enum's scope.
constexpr TFloatFormat ffGeneral = TFloatFormat::ffGeneral;
constexpr TFloatFormat ffFixed = TFloatFormat::ffFixed;
constexpr TFloatFormat ffNumber = TFloatFormat::ffNumber;
constexpr TFloatFormat ffExponent = TFloatFormat::ffExponent;

// Precision sets both the rounding and the point where scientific notation starts. At precision 4,
// 1234 has four integer digits and stays fixed, while 12345 has five and becomes 1.235E4, its tie
// going away from zero. In the same way 2^64 has exactly 20 digits and stays fixed at precision
// 20, but 1E20 has 21.
TEST(PlatformFormatTest, GeneralFormatAtOtherPrecisions) {
  const FormatFRow Rows[] = {
      // 20 digits come exactly from the 64-bit significand.
      {18446744073709551616.0L, ffGeneral, 20, 20, "18446744073709551616"},
      {51090942171709440000.0L, ffGeneral, 20, 20, "51090942171709440000"},  // 21!
      {1E20L, ffGeneral, 20, 20, "1E20"},
      {1.0L / 3.0L, ffGeneral, 20, 20, "0.33333333333333333334"},
      {1.0L / 3.0L, ffGeneral, 5, 0, "0.33333"},
      // Exact ties round away from zero.
      {0.125L, ffGeneral, 2, 0, "0.13"},
      {-0.125L, ffGeneral, 2, 0, "-0.13"},
      {2.5L, ffGeneral, 1, 0, "3"},
      {0.375L, ffGeneral, 2, 0, "0.38"},
      {9.5367431640625E-7L, ffGeneral, 13, 0, "9.536743164063E-7"},  // 2^-20, a tie at digit 14
      {9.5367431640625E-7L, ffGeneral, 14, 0, "9.5367431640625E-7"},
      {12345.0L, ffGeneral, 4, 0, "1.235E4"},
      {1234.0L, ffGeneral, 4, 0, "1234"},
      {99999.0L, ffGeneral, 4, 0, "1E5"},
  };
  for (const FormatFRow& R : Rows) {
    SCOPED_TRACE(R.Text);
    EXPECT_EQ(FloatToStrF(R.Value, R.Format, R.Precision, R.Digits), R.Text);
  }
}

TEST(PlatformFormatTest, LotteryNumbersInFixedFormat) {
  const long double Combinations = 13983816.0L;
  EXPECT_EQ(FloatToStrF(Combinations, ffFixed, 20, 0), "13983816");
  // Here Digits makes the cut and not Precision: the quotient is about 7.1511238E-8, so 15
  // decimals hold seven zeros and eight significant digits, far fewer than 20.
  EXPECT_EQ(FloatToStrF(1.0L / Combinations, ffFixed, 20, 15), "0.000000071511238");
}

// Fixed output is limited by Precision first and filled with zeros afterwards: 123.456 at four
// digits is 123.5, and two decimals make it 123.50. The sign depends on the rounded digits, which
// is why -0.006 keeps it and -0.004 loses it. With ffExponent, 9.99951 at four digits rounds to
// 10.00, so the exponent must move up to 1.
TEST(PlatformFormatTest, FixedNumberAndExponentFormats) {
  const FormatFRow Rows[] = {
      {1.5L, ffFixed, 20, 2, "1.50"},
      {0.0L, ffFixed, 20, 0, "0"},
      {0.0L, ffFixed, 20, 3, "0.000"},
      {999.996L, ffFixed, 20, 2, "1000.00"},
      {0.004L, ffFixed, 20, 2, "0.00"},
      {-0.004L, ffFixed, 20, 2, "0.00"},  // no sign on a value that rounds to zero
      {0.006L, ffFixed, 20, 2, "0.01"},
      {-0.006L, ffFixed, 20, 2, "-0.01"},
      {0.5L, ffFixed, 20, 0, "1"},
      {0.4L, ffFixed, 20, 0, "0"},
      // Precision limits the significant digits; further decimals are zeros.
      {123.456L, ffFixed, 4, 2, "123.50"},
      {1.0L / 3.0L, ffFixed, 5, 8, "0.33333000"},
      // More integer digits than Precision: the general scientific form.
      {12345.0L, ffFixed, 4, 2, "1.235E4"},
      {1E25L, ffFixed, 20, 2, "1E25"},
      {Limits::infinity(), ffFixed, 20, 2, "INF"},
      {1234567.891L, ffNumber, 15, 2, "1,234,567.89"},
      {-1000.0L, ffNumber, 15, 0, "-1,000"},
      {999.0L, ffNumber, 15, 0, "999"},
      {100000.0L, ffNumber, 15, 1, "100,000.0"},
      {1000.0L, ffExponent, 18, 4, "1.00000000000000000E+0003"},
      {-0.00015L, ffExponent, 3, 2, "-1.50E-04"},
      {0.0L, ffExponent, 3, 0, "0.00E+0"},
      {9.99951L, ffExponent, 4, 1, "1.000E+1"},
  };
  for (const FormatFRow& R : Rows) {
    SCOPED_TRACE(R.Text);
    EXPECT_EQ(FloatToStrF(R.Value, R.Format, R.Precision, R.Digits), R.Text);
  }
}

TEST(PlatformFormatTest, IntToStr) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-42), "-42");
  // INT64_MIN has no positive counterpart in 64 bits, so a conversion that simply negated its
  // argument first would overflow on this value.
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
}

// 24 * 60 * 60 * 1000. A TDateTime counts days, so dividing milliseconds by this gives its time
// fraction.
constexpr double kMSecsPerDay = 86400000.0;

struct TimeRow {
  TDateTime Value;
  uint16_t Hour, Min, Sec, MSec;
  const char* Long;
};

TEST(PlatformFormatTest, DecodeAndFormatTime) {
  const TimeRow Rows[] = {
      {0.0, 0, 0, 0, 0, "00:00:00"},
      {0.5, 12, 0, 0, 0, "12:00:00"},
      {0.75 + 1500 / kMSecsPerDay, 18, 0, 1, 500, "18:00:01"},
      {1 / kMSecsPerDay, 0, 0, 0, 1, "00:00:00"},
      {(12 * 3600000 + 34 * 60000 + 56 * 1000 + 789) / kMSecsPerDay, 12, 34, 56, 789, "12:34:56"},
      {86399999 / kMSecsPerDay, 23, 59, 59, 999, "23:59:59"},
      {86399999.6 / kMSecsPerDay, 0, 0, 0, 0, "00:00:00"},  // rounds into the next day
      {45000.25, 6, 0, 0, 0, "06:00:00"},                   // the date part is ignored
      {-0.25, 6, 0, 0, 0, "06:00:00"},
  };
  for (const TimeRow& R : Rows) {
    SCOPED_TRACE(R.Long);
    // The start values match no row, so a field that DecodeTime left unwritten would fail its
    // check.
    uint16_t Hour = 99, Min = 99, Sec = 99, MSec = 9999;
    DecodeTime(R.Value, Hour, Min, Sec, MSec);
    EXPECT_EQ(Hour, R.Hour);
    EXPECT_EQ(Min, R.Min);
    EXPECT_EQ(Sec, R.Sec);
    EXPECT_EQ(MSec, R.MSec);
    EXPECT_EQ(FormatLongTime(R.Value), R.Long);
  }
}

TEST(PlatformFormatTest, NowAndTimeFollowTheLocalClock) {
  // Day 0 is 1899-12-30.
  using namespace std::chrono;
  // Read before Now and Time, so on a steadily running clock both stamps are at or after it; the
  // tolerance below covers that gap and the fraction of a second time_t drops.
  const time_t Before = std::time(nullptr);
  const TDateTime Stamp = Now();
  const TDateTime Day = Time();
  tm Local{};
  localtime_r(&Before, &Local);
  // tm counts years from 1900 and months from 0, hence the two corrections.
  const sys_days Date = year_month_day{year{Local.tm_year + 1900}, month{static_cast<unsigned>(Local.tm_mon + 1)},
                                       day{static_cast<unsigned>(Local.tm_mday)}};
  const sys_days DayZero = year_month_day{year{1899}, December, day{30}};
  const double Seconds = Local.tm_hour * 3600.0 + Local.tm_min * 60.0 + Local.tm_sec;
  // Within two seconds, away from midnight.
  if (Seconds < 86398) {
    // The whole part of the stamp is the day number and the rest the time of day. Close to
    // midnight the stamps could already belong to the next day, so the comparison is left out
    // there.
    EXPECT_EQ(std::floor(Stamp), static_cast<double>((Date - DayZero).count()));
    EXPECT_NEAR((Stamp - std::floor(Stamp)) * 86400.0, Seconds, 2.0);
    EXPECT_NEAR(Day * 86400.0, Seconds, 2.0);
  }
  // Time carries no day number, so this range must hold at midnight too.
  EXPECT_GE(Day, 0.0);
  EXPECT_LT(Day, 1.0);
}

}  // namespace
