// ln, log2 and log10 for the native code that stands in for their templates
// (native/math/kernel_call.h has the calling convention), in 64- and 128-bit
// integers: the formula's other values stay on the x87 stack.
//
// Method: x = m 2^e, m in [1, 2); j = round(256 (m - 1)); r = m inv_j - 1,
// exact in 128 bits, |r| < 2^-8.9 (inv_j from a table, native/math/log_table.py,
// with -ln inv_j to 128 bits); ln x = e ln 2 - ln inv_j + r - r^2 P(r), P of
// degree 6 in 64 bits (the next term is below 2^-75 of r). In 128-bit fixed
// point at 2^-113, except near x = 1 (e = 0 and j = 0, or 1/2 in the
// exponent at j = 256), where ln x = r (1 - r P(r)) keeps r's own exponent.
// log2 and log10 multiply by a 128-bit 1/ln 2 or 1/ln 10; one rounding. The
// native code finishes with fscale by 0, or for 0 and negative x with a
// division: -1 / 0 (-inf, zero divide) and 0 / 0 (NaN, invalid operation).
#pragma once

#include <cstdint>

#include "native/math/binomial_kernel.h"

namespace quorix {

enum class TLogFunction : int32_t { Ln = 0, Log2 = 1, Log10 = 2 };

TKernelOutcome EvaluateLogFunction(TLogFunction Function, TExtendedBits X);

// arcsinh, arccosh and arctanh as ln of an argument formed in 128 bits:
// |x| + sqrt(x^2 + 1), x + sqrt((x - 1)(x + 1)) and (1 + |x|) / (1 - |x|)
// (halved), each step within a few units of 2^-120; below 2^-20 arcsinh and
// arctanh as x (1 + c x^2). Outside the domain the division 0 / 0 gives the
// NaN and its invalid operation, arctanh(+-1) is +-1 / 0.
// log(x, y) = ln x / ln y, both logarithms and their quotient in 128 bits,
// one rounding. Zeros, infinities, y = 1 and x = 1 finish with the division
// of the special values (+-1 / 0 where fyl2x divided by zero), negative
// arguments with 0 / 0. (y = 0 gives +-0 without the zero divide fyl2x of 0
// raised in the template.)
TKernelOutcome EvaluateLogBase(TExtendedBits X, TExtendedBits Y);
int32_t LogBaseForNativeCode(uint8_t* Area);

enum class TInverseHyperbolic : int32_t { Arcsinh = 0, Arccosh = 1, Arctanh = 2 };
TKernelOutcome EvaluateInverseHyperbolic(TInverseHyperbolic Function, TExtendedBits X);

// The routines the native code calls: x at 0 of the area.
int32_t ArcsinhForNativeCode(uint8_t* Area);
int32_t ArccoshForNativeCode(uint8_t* Area);
int32_t ArctanhForNativeCode(uint8_t* Area);
int32_t LnForNativeCode(uint8_t* Area);
int32_t Log2ForNativeCode(uint8_t* Area);
int32_t Log10ForNativeCode(uint8_t* Area);

}  // namespace quorix
