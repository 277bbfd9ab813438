// x^y for the native code that stands in for power's body (native/math/kernel_call.h
// has the calling convention): C99's powl for the special values, and for the
// rest 2^(y log2 x) in 128-bit fixed point, rounded once.
#pragma once

#include <cstdint>

#include "native/math/binomial_kernel.h"

namespace quorix {

// The area holds x (at 0) and y (at 16). Returns the TKernelFinish.
int32_t PowerForNativeCode(uint8_t* Area);

// The same from bits (for tests).
TKernelOutcome EvaluatePower(TExtendedBits X, TExtendedBits Y);

// The special values, as C99's powl gives them (Annex F.9.4.4), with the
// x87 flags raised: the kernel's rules, and rows for the tests.
constexpr uint16_t kPowerInvalid = 0x1;
constexpr uint16_t kPowerZeroDivide = 0x4;
struct TPowerSpecial {
  long double X, Y, Result;  // a NaN Result: any NaN
  uint16_t Flags;
};
inline constexpr long double kPowerInf = __builtin_infl();
inline constexpr long double kPowerNaN = __builtin_nanl("");
inline constexpr TPowerSpecial kPowerSpecials[] = {
    // pow(x, +-0) = 1 for any x, a NaN too
    {3, 0, 1, 0}, {kPowerNaN, 0, 1, 0}, {-kPowerInf, -0.0L, 1, 0}, {0, 0, 1, 0},
    // pow(+1, y) = 1 for any y, a NaN too
    {1, kPowerNaN, 1, 0}, {1, kPowerInf, 1, 0}, {1, -kPowerInf, 1, 0}, {1, 1e4000L, 1, 0},
    // a NaN otherwise
    {kPowerNaN, 2, kPowerNaN, 0}, {2, kPowerNaN, kPowerNaN, 0},
    // pow(+-0, y), y < 0: +-inf for odd whole y, else +inf; divide by zero
    {0, -1, kPowerInf, kPowerZeroDivide}, {-0.0L, -1, -kPowerInf, kPowerZeroDivide},
    {-0.0L, -3, -kPowerInf, kPowerZeroDivide}, {-0.0L, -2, kPowerInf, kPowerZeroDivide},
    {-0.0L, -0.5L, kPowerInf, kPowerZeroDivide}, {0, -kPowerInf, kPowerInf, kPowerZeroDivide},
    {-0.0L, -1e4000L, kPowerInf, kPowerZeroDivide},
    // pow(+-0, y), y > 0: +-0 for odd whole y, else +0
    {0, 0.5L, 0, 0}, {-0.0L, 0.5L, 0, 0}, {-0.0L, 3, -0.0L, 0}, {-0.0L, 2, 0, 0}, {-0.0L, kPowerInf, 0, 0},
    // pow(-1, +-inf) = 1
    {-1, kPowerInf, 1, 0}, {-1, -kPowerInf, 1, 0},
    // pow(x, -inf): +inf for |x| < 1, +0 for |x| > 1; pow(x, +inf) the other way
    {0.5L, -kPowerInf, kPowerInf, 0}, {-0.5L, -kPowerInf, kPowerInf, 0}, {2, -kPowerInf, 0, 0},
    {-kPowerInf, -kPowerInf, 0, 0}, {0.5L, kPowerInf, 0, 0}, {-2, kPowerInf, kPowerInf, 0},
    {kPowerInf, kPowerInf, kPowerInf, 0}, {-kPowerInf, kPowerInf, kPowerInf, 0},
    // pow(-inf, y): -0 / +0 for y < 0 (odd whole / other), -inf / +inf for y > 0
    {-kPowerInf, -3, -0.0L, 0}, {-kPowerInf, -2, 0, 0}, {-kPowerInf, -0.5L, 0, 0},
    {-kPowerInf, 3, -kPowerInf, 0}, {-kPowerInf, 2, kPowerInf, 0}, {-kPowerInf, 0.5L, kPowerInf, 0},
    // pow(+inf, y): +0 for y < 0, +inf for y > 0
    {kPowerInf, -2, 0, 0}, {kPowerInf, -0.5L, 0, 0}, {kPowerInf, 0.5L, kPowerInf, 0}, {kPowerInf, 3, kPowerInf, 0},
    // a finite x < 0 and a finite y not whole: NaN, invalid
    {-8, 0.5L, kPowerNaN, kPowerInvalid}, {-2, 1.5L, kPowerNaN, kPowerInvalid},
    {-1e-4000L, 1e-30L, kPowerNaN, kPowerInvalid},
    // a finite x < 0 and whole y: the sign of odd y
    {-2, 3, -8, 0}, {-2, -2, 0.25L, 0}, {-2, 1e30L, kPowerInf, 0x8}, {-1, 1e30L, 1, 0},
    {-1, 0x1p64L + 2048, 1, 0}, {-1, 1 + 0x1p63L, -1, 0},
};

}  // namespace quorix
