// arcsin and arccos for the native code that stands in for their
// templates (native/math/kernel_call.h has the calling convention), in 64- and
// 128-bit integers (native/math/wide_float.h): the formula's other values stay on
// the x87 stack.
//
// Method: every one is the angle of a point (x, y) with 0 <= y <= x reduced
// to [0, pi/4] (|x| and sqrt((1 - x)(1 + x)), the product exact and its
// root in 128 bits), then
// atan(y / x) = atan(c) + atan(d) with c = j/256 nearest to y / x, atan(c)
// from a table (native/math/atan_table.py) and d = (y - c x) / (x + c y), |d| <=
// 2^-9, as d (1 - d^2/3 + ... - d^8/9) (the next term below 2^-90 of d);
// pi/2 - and pi - the angle in 128-bit fixed point where the point was
// turned; one rounding. Below 2^-32 arcsin is x (1 + x^2/6). (arctan keeps
// fpatan: 0.54 units, and faster.)
// A longer MPFR run (3*10^5 random arguments, outside the suite) measures
// at most 0.50 units.
#pragma once

#include <cstdint>

#include "native/math/binomial_kernel.h"

namespace quorix {

enum class TArcFunction : int32_t { Arcsin = 0, Arccos = 1 };

TKernelOutcome EvaluateArcFunction(TArcFunction Function, TExtendedBits X);

// The routines the native code calls: x at 0 of the area.
int32_t ArcsinForNativeCode(uint8_t* Area);
int32_t ArccosForNativeCode(uint8_t* Area);

}  // namespace quorix
