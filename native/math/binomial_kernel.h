// The binomial coefficient C(N, K) for the native code that stands in for
// bico's template (native/math/kernel_call.h has the calling convention), and the
// factorial's table load.
#pragma once

#include <cstdint>

#include "native/math/trig_reduction.h"

namespace quorix {

// The area holds N (at 0) and K (at 16), whole numbers as frndint left them
// (or infinities and NaNs). Results, as the native code finishes them:
//   NaN in either: NaN, invalid operation;
//   K < 0, and K > N >= 0: +0;
//   0 <= K <= N < 2^63: C(N, K) = C(N, N - K) within 1 unit (from the factorial
//     table's 128-bit significands for N <= 1754, else a product of min(K, N - K)
//     terms in 128-bit fixed point), infinity with overflow when it is beyond
//     the range (at once for min(K, N - K) >= 8200, where it always is);
//   N < 0 <= K, |N| < 2^63: (-1)^K C(K - N - 1, K), the falling factorial
//     N (N - 1) ... (N - K + 1) / K! that the template's loop computed;
//   N = +inf: 1 for K = 0, +inf for finite K > 0;
//   other arguments of 2^63 or more: 1 for K = 0 or K = N, infinity with
//     overflow for K >= 8200 and N >= 2K; else NaN, invalid (the 32-bit
//     conversion refused them before).
// Returns the TKernelFinish.
int32_t BinomialForNativeCode(uint8_t* Area);

// The same from long doubles given as bits (for tests): Value and Scale.
struct TKernelOutcome {
  int32_t Finish;
  TExtendedBits Value;
  TExtendedBits Scale;
};
TKernelOutcome EvaluateBinomial(TExtendedBits N, TExtendedBits K);

}  // namespace quorix
