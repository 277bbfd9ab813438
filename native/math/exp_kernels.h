// e^x, sinh, cosh and tanh for the native code that stands in for their
// templates (native/math/kernel_call.h has the calling convention), in 64- and
// 128-bit integers: the formula's other values stay on the x87 stack.
//
// Method: x log2 e = n + f from a 192-bit product with a 128-bit log2 e;
// 2^f = 2^(j/512) (a table, native/math/exp2_table.py) times e^w, w = (f - j/512)
// ln 2, |w| < 2^-10.5, as 1 + w + w^2 Q(w) (Q of degree 4 in 64 bits, the
// linear term in 128); e^x = 2^n times that, near 2^-120 of relative error
// before the one rounding to 64 bits. sinh and cosh from e^|x| and e^-|x|
// (sinh below 2^-20 as x (1 + x^2/6)), tanh as (e^2|x| - 1) / (e^2|x| + 1)
// through one Newton step (below 2^-20 as x (1 - x^2/3)). The native code's
// fscale by n makes the overflow and underflow with their flags (a denormal
// result is rounded twice). A longer MPFR run (6*10^5 random arguments,
// outside the suite) measures at most 0.5004 units (tanh 0.5018 near 2^-13,
// where e^2x - 1 cancels).
#pragma once

#include <cstdint>

#include "native/math/binomial_kernel.h"

namespace quorix {

enum class TExpFunction : int32_t { Exp = 0, Sinh = 1, Cosh = 2, Tanh = 3 };

// Value and Scale (Finish: TKernelFinish::Scale) for x as bits: NaNs come
// back as they are (fscale raises the invalid operation of a signaling one),
// zeros and denormals give 1 (exp, cosh) or x itself (sinh, tanh), the
// infinities their limits.
TKernelOutcome EvaluateExpFunction(TExpFunction Function, TExtendedBits X);

// The routines the native code calls: x at 0 of the area.
int32_t ExpForNativeCode(uint8_t* Area);
int32_t SinhForNativeCode(uint8_t* Area);
int32_t CoshForNativeCode(uint8_t* Area);
int32_t TanhForNativeCode(uint8_t* Area);

}  // namespace quorix
