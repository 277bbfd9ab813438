// The accuracy oracle: the catalogue's functions evaluated by MPFR with far more
// bits than any result has, then rounded once. The one place that includes
// mpfr.h; tests see long double and double only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorix/functions/function_catalogue.h"

// The functions the oracle knows: the catalogue's rows whose Exact names
// how to compute them (quorix/functions/function_catalogue.h). Atan2 is the
// angle of the point (y, x), y first as in C; Log is log(x, y), the logarithm
// of x to the base y; Power is x^y; Fact and Bico are x! and C(x, y) of whole
// x, y, with C(x, y) = (-1)^y C(y - x - 1, y) for x < 0.
using TOracleFunction = quorix::TFunctionId;

// Significand bits of the two formats results are measured in.
constexpr int kExtendedBits = 64;
constexpr int kDoubleBits = 53;

// The exact value rounded to nearest once: to the 80-bit format and to double.
long double CorrectlyRounded(TOracleFunction Function, long double X, long double Y = 0);
double CorrectlyRoundedDouble(TOracleFunction Function, long double X, long double Y = 0);

// |Result - exact| in units in the last place of a format with Bits significand
// bits at the exact value (subnormal spacing below the normal range: 2^-16445
// for 64 bits, 2^-1074 for 53). A correctly rounded result is within 0.5.
// Infinite when Result is NaN or infinite and the exact value is not, or the
// other way round; 0 when both are the same infinity.
double UlpError(TOracleFunction Function, long double X, long double Y, long double Result, int Bits);

// x = (4n + Quadrant) pi/2 + r exactly enough: Quadrant in 0..3 and the
// reduced argument r to 128 bits, as a long double pair (High + Low).
struct TExactReduction {
  int Quadrant = 0;
  long double High = 0;
  long double Low = 0;
};
TExactReduction ReduceExactly(long double X);
// log2 of |r - reference r| / |reference r| for a reduction given as
// Quadrant and r = Sign * Mantissa * 2^(Exponent - 127) (Mantissa as two words);
// -1000 when they agree exactly, +1000 when the quadrants differ.
double ReductionErrorLog2(long double X, int Quadrant, bool Negative, uint64_t MantissaHigh, uint64_t MantissaLow,
                          int32_t Exponent);

// The values with a significand of Bits bits (64: 80-bit values, 53:
// doubles) that come closest to a multiple of pi/2 among those whose largest
// unit is 2^Exponent: the best approximations m of the multiples of pi/2 by
// m * 2^(Exponent - Bits + 1) with m < 2^Bits, found from the continued
// fraction of 2^(Exponent - Bits + 1) * 2/pi. Positive, ascending.
std::vector<long double> NearestToQuarterTurns(int Exponent, int Bits);

std::string OracleFunctionName(TOracleFunction Function);

// The statistics of a list of 80-bit values (exactly: sums of any width),
// measured as UlpError measures. Variance and Stddev of one value are NaN
// (0 / 0); the mean and sum of negative zeros are -0.
enum class TOracleStatistic { Sum, Mean, Tvar, Variance, Stddev, PopnVariance, PopnStddev };
double StatisticUlpError(TOracleStatistic Statistic, const std::vector<long double>& Values, long double Result,
                         int Bits);
