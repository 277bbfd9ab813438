// sum, mean and the variance family over an argument block, for the native
// code that stands in for their one-pass bodies (which summed squares: 0
// where 0.25 is right, NaN for clustered data, 0 for mean(max, 1e300, -max)).
// The rule, the same in every precision (the vector engine follows it in
// double):
//   1. Any value not finite: the one-pass result, as the bodies gave it (a
//      NaN stays, inf - inf is the invalid operation).
//   2. Scale: every value times 2^-e, e the exponent of the largest |x|
//      (exact; a value beside one 2^16000 times larger may lose its digits
//      to underflow, which changes the result by less than its last unit),
//      only where it matters: sums when n times the largest could overflow,
//      the variance family when the largest is beyond 2^+-8000.
//   3. sum, mean: a compensated sum s + c (each addition's error exactly, by
//      Knuth's two-sum, as Neumaier's), from the first value (so that -0
//      stays -0), then s + c (s alone when c is 0), mean by n.
//   4. The variance family: shift by the first value, d_i = x_i - x_0 (equal
//      values give exact zeros), m = their plain mean, e_i = d_i - m, then
//      tvar = sum(e_i^2) - (sum e_i)^2 / n (the drift corrects m's error),
//      the sum of squares compensated, and never below 0; variance = tvar / (n - 1) (one value: 0 / 0, the invalid
//      operation, as before), popnvariance = tvar / n, the deviations their
//      roots, scaled back by 2^(2e) or 2^e last, where a true overflow or
//      underflow raises its flag.
// Measured against MPFR (tests/function_accuracy_test): see the README.
#pragma once

#include <cstdint>

namespace quorix {

enum class TStatistic : int32_t { Sum, Mean, Tvar, Variance, Stddev, PopnVariance, PopnStddev };

// Block: Count 10-byte values (Count >= 1). Runs in 80-bit arithmetic on the
// x87 unit under the caller's control word: the native code empties the x87
// stack around the call.
long double StatisticsForNativeCode(const uint8_t* Block, int32_t Count, int32_t Statistic);

}  // namespace quorix
