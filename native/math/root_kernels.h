// hypot and cbrt of the standard set for the native code that stands in for
// their templates (native/math/kernel_call.h has the calling convention), in 64-
// and 128-bit integers (native/math/wide_float.h): the formula's other values stay
// on the x87 stack.
//
// hypot: x^2 + y^2 and its square root in 128 bits (no overflow or underflow
// in between: the exponent is a 32-bit integer), rounded once; 2^n by the
// native code's fscale, which overflows or underflows with its flags. A NaN
// gives NaN (even beside an infinity, as the vector engine), an infinity
// +inf. cbrt: y0 from double precision, one Newton step y = (2 y0 + m / y0^2)
// / 3 in 128 bits (about 2^-104 relative), the sign of x; zeros, infinities
// and NaNs are their own cube roots. A longer MPFR run (5*10^5 random
// arguments, outside the suite) measures at most 0.50 units for both.
#pragma once

#include <cstdint>

#include "native/math/binomial_kernel.h"

namespace quorix {

TKernelOutcome EvaluateHypot(TExtendedBits X, TExtendedBits Y);
TKernelOutcome EvaluateCbrt(TExtendedBits X);

// The routines the native code calls: x at 0 of the area (and y at 16).
int32_t HypotForNativeCode(uint8_t* Area);
int32_t CbrtForNativeCode(uint8_t* Area);

}  // namespace quorix
