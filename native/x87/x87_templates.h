// The x87 templates of the functions whose runs the translation recognises by
// their bytes and replaces by an exacter run or a kernel call
// (native/x87/x87_rewrites.cpp): the component writes them into its images
// (quorix/image/function_templates.cpp, quorix/image/standard_code.cpp), the
// translation finds them there, so they are written once, here. They keep the
// templates' rules: arguments in ST(0) (and ST(1)) on entry, only the result
// on exit; memory only through ESP or, for the seeds (2.0 at [edi], 10.0 at
// [edi+10], 0.5 at [edi+20]), through EDI; every jump relative and inside the
// template. A rel8 displacement counts from the end of its two-byte jump.
#pragma once

#include <array>
#include <cstdint>

#include "native/x87/byte_tables.h"

namespace quorix {

// ---- Arc functions ------------------------------------------------------------------

// arctan(x / sqrt(1 - x*x))
inline constexpr auto kArcsinTemplate = std::to_array<uint8_t>({
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xE1,  //  6 fsubrp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xD9, 0xF3,  // 10 fpatan
});

// As arcsin with the operands of fpatan exchanged: the angle of (x, sqrt(1 - x*x)).
inline constexpr auto kArccosTemplate = std::to_array<uint8_t>({
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xE1,  //  6 fsubrp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xD9, 0xC9,  // 10 fxch st(1)
    0xD9, 0xF3,  // 12 fpatan
});

// ---- Exponential family ---------------------------------------------------------

// e^x = 2^(x*log2 e): fscale takes the integer part, f2xm1 the fraction. The
// core of exp, and the head of sinh, cosh and tanh.
inline constexpr auto kExpCore = std::to_array<uint8_t>({
    0xD9, 0xEA,  //  0 fldl2e
    0xDE, 0xC9,  //  2 fmulp st(1), st(0)
    0xD9, 0xC0,  //  4 fld st(0)
    0xD9, 0xFC,  //  6 frndint
    0xDC, 0xE9,  //  8 fsub st(1), st(0)
    0xD9, 0xE8,  // 10 fld1
    0xD9, 0xFD,  // 12 fscale
    0xDD, 0xD9,  // 14 fstp st(1)
    0xD9, 0xC9,  // 16 fxch st(1)
    0xD9, 0xF0,  // 18 f2xm1
    0xD9, 0xE8,  // 20 fld1
    0xDE, 0xC1,  // 22 faddp st(1), st(0)
    0xDE, 0xC9,  // 24 fmulp st(1), st(0)
});

// (e^x - e^-x) / 2.0, with 2.0 from seed slot 0.
inline constexpr auto kSinhTemplate = Join(kExpCore, std::to_array<uint8_t>({
    0xD9, 0xC0,  // 26 fld st(0)
    0xD9, 0xE8,  // 28 fld1
    0xDE, 0xF1,  // 30 fdivrp st(1), st(0)
    0xDE, 0xE9,  // 32 fsubp st(1), st(0)
    0xDB, 0x2F,  // 34 fld tbyte [edi]
    0xDE, 0xF9,  // 36 fdivp st(1), st(0)
}));
static_assert(kSinhTemplate.size() == 38);

// (e^x + e^-x) / 2.0: sinh with faddp in place of fsubp.
inline constexpr auto kCoshTemplate = Join(kExpCore, std::to_array<uint8_t>({
    0xD9, 0xC0,  // 26 fld st(0)
    0xD9, 0xE8,  // 28 fld1
    0xDE, 0xF1,  // 30 fdivrp st(1), st(0)
    0xDE, 0xC1,  // 32 faddp st(1), st(0)
    0xDB, 0x2F,  // 34 fld tbyte [edi]
    0xDE, 0xF9,  // 36 fdivp st(1), st(0)
}));
static_assert(kCoshTemplate.size() == 38);

// (e^2x - 1) / (e^2x + 1)
inline constexpr auto kTanhTemplate = Join(kExpCore, std::to_array<uint8_t>({
    0xD8, 0xC8,  // 26 fmul st(0), st(0)
    0xD9, 0xC0,  // 28 fld st(0)
    0xD9, 0xE8,  // 30 fld1
    0xDE, 0xE9,  // 32 fsubp st(1), st(0)
    0xD9, 0xC9,  // 34 fxch st(1)
    0xD9, 0xE8,  // 36 fld1
    0xDE, 0xC1,  // 38 faddp st(1), st(0)
    0xDE, 0xF9,  // 40 fdivp st(1), st(0)
}));
static_assert(kTanhTemplate.size() == 42);

// ---- Logarithm family: fyl2x computes ST(1) * log2 ST(0) ----------------------

inline constexpr auto kLog2Template = std::to_array<uint8_t>({
    0xD9, 0xE8,  //  0 fld1
    0xD9, 0xC9,  //  2 fxch st(1)
    0xD9, 0xF1,  //  4 fyl2x
});

// (1 / log2 e) * log2 x
inline constexpr auto kLnTemplate = std::to_array<uint8_t>({
    0xD9, 0xEA,  //  0 fldl2e
    0xD9, 0xE8,  //  2 fld1
    0xDE, 0xF1,  //  4 fdivrp st(1), st(0)
    0xD9, 0xC9,  //  6 fxch st(1)
    0xD9, 0xF1,  //  8 fyl2x
});

// (1 / log2 10) * log2 x, with 10.0 from seed slot 1.
inline constexpr auto kLog10Template = std::to_array<uint8_t>({
    0xD9, 0xE8,        //  0 fld1
    0xDB, 0x6F, 0x0A,  //  2 fld tbyte [edi+10]
    0xD9, 0xF1,        //  5 fyl2x
    0xD9, 0xE8,        //  7 fld1
    0xDE, 0xF1,        //  9 fdivrp st(1), st(0)
    0xD9, 0xC9,        // 11 fxch st(1)
    0xD9, 0xF1,        // 13 fyl2x
});

// log2 x / log2 y: x in ST(0), the base y in ST(1).
inline constexpr auto kLogTemplate = std::to_array<uint8_t>({
    0xD9, 0xC9,  //  0 fxch st(1)
    0xD9, 0xE8,  //  2 fld1
    0xD9, 0xC9,  //  4 fxch st(1)
    0xD9, 0xF1,  //  6 fyl2x
    0xD9, 0xE8,  //  8 fld1
    0xDE, 0xF1,  // 10 fdivrp st(1), st(0)
    0xD9, 0xC9,  // 12 fxch st(1)
    0xD9, 0xF1,  // 14 fyl2x
});

// ln(x + sqrt(x*x + 1))
inline constexpr auto kArcsinhTemplate = std::to_array<uint8_t>({
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xC1,  //  6 faddp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xDE, 0xC1,  // 10 faddp st(1), st(0)
    0xD9, 0xEA,  // 12 fldl2e
    0xD9, 0xE8,  // 14 fld1
    0xDE, 0xF1,  // 16 fdivrp st(1), st(0)
    0xD9, 0xC9,  // 18 fxch st(1)
    0xD9, 0xF1,  // 20 fyl2x
});

// ln(x + sqrt(x*x - 1))
inline constexpr auto kArccoshTemplate = std::to_array<uint8_t>({
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xE9,  //  6 fsubp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xDE, 0xC1,  // 10 faddp st(1), st(0)
    0xD9, 0xEA,  // 12 fldl2e
    0xD9, 0xE8,  // 14 fld1
    0xDE, 0xF1,  // 16 fdivrp st(1), st(0)
    0xD9, 0xC9,  // 18 fxch st(1)
    0xD9, 0xF1,  // 20 fyl2x
});

// ln((1 + |x|) / (1 - |x|)) / 2.0, negated unless x > 0; the sign of x waits
// in AH from ftst to sahf.
inline constexpr auto kArctanhTemplate = std::to_array<uint8_t>({
    0xD9, 0xE4,  //  0 ftst
    0x9B,        //  2 fwait
    0xDF, 0xE0,  //  3 fnstsw ax
    0xD9, 0xE1,  //  5 fabs
    0xD9, 0xC0,  //  7 fld st(0)
    0xD9, 0xE8,  //  9 fld1
    0xDE, 0xC1,  // 11 faddp st(1), st(0)
    0xD9, 0xC9,  // 13 fxch st(1)
    0xD9, 0xE8,  // 15 fld1
    0xDE, 0xE1,  // 17 fsubrp st(1), st(0)
    0xDE, 0xF9,  // 19 fdivp st(1), st(0)
    0xD9, 0xEA,  // 21 fldl2e
    0xD9, 0xE8,  // 23 fld1
    0xDE, 0xF1,  // 25 fdivrp st(1), st(0)
    0xD9, 0xC9,  // 27 fxch st(1)
    0xD9, 0xF1,  // 29 fyl2x
    0xDB, 0x2F,  // 31 fld tbyte [edi]
    0xDE, 0xF9,  // 33 fdivp st(1), st(0)
    0x9E,        // 35 sahf
    0x77, 0x02,  // 36 ja 40
    0xD9, 0xE0,  // 38 fchs
});

// ---- hypot and cbrt (the standard set) ----------------------------------------------

// a sqrt(1 + (b/a)^2) with a = max(|x|, |y|), b = the other: no square of a
// large value, so nothing overflows that the result does not. a infinite, a
// NaN or a zero: a + b (infinity, NaN, 0). fxam leaves its class in C0, C2,
// C3: CF, PF, ZF after sahf (infinity and NaN C0; zero C3 alone; denormal C3
// and C2, computed like any other number).
inline constexpr auto kHypotTemplate = std::to_array<uint8_t>({
    0xD9, 0xE1,  //  0 fabs
    0xD9, 0xC9,  //  2 fxch st(1)
    0xD9, 0xE1,  //  4 fabs: |y|, |x|
    0xDB, 0xE9,  //  6 fucomi st(0), st(1)
    0x77, 0x02,  //  8 ja 12 (|y| > |x|: a is in ST(0))
    0xD9, 0xC9,  // 10 fxch st(1): a, b
    0xD9, 0xE5,  // 12 fxam
    0xDF, 0xE0,  // 14 fnstsw ax
    0x9E,        // 16 sahf
    0x72, 0x16,  // 17 jc 41 (infinity or NaN)
    0x75, 0x02,  // 19 jnz 23 (neither zero nor denormal)
    0x7B, 0x12,  // 21 jnp 41 (zero)
    0xD9, 0xC1,  // 23 fld st(1)
    0xD8, 0xF1,  // 25 fdiv st(0), st(1): b/a
    0xD8, 0xC8,  // 27 fmul st(0), st(0)
    0xD9, 0xE8,  // 29 fld1
    0xDE, 0xC1,  // 31 faddp st(1), st(0)
    0xD9, 0xFA,  // 33 fsqrt
    0xDE, 0xC9,  // 35 fmulp st(1), st(0): a sqrt(1 + (b/a)^2), b
    0xDD, 0xD9,  // 37 fstp st(1)
    0xEB, 0x02,  // 39 jmp 43
    0xDE, 0xC1,  // 41 faddp st(1), st(0): a + b
});
static_assert(kHypotTemplate.size() == 43);

// y0 = 2^(log2|x| / 3), then one Newton step y = (2 y0 + |x| / y0^2) / 3,
// which takes the error of the logarithm's path (some 10^-16 for large
// exponents) down to the roundings of the step; the sign of x last. Zero,
// infinities and NaNs are their own cube roots (fxam as in hypot).
inline constexpr auto kCbrtTemplate = std::to_array<uint8_t>({
    0xD9, 0xE5,  //  0 fxam
    0xDF, 0xE0,  //  2 fnstsw ax
    0x9E,        //  4 sahf
    0x72, 0x4C,  //  5 jc 83 (infinity or NaN)
    0x75, 0x02,  //  7 jnz 11
    0x7B, 0x48,  //  9 jnp 83 (zero)
    0xD9, 0xC0,  // 11 fld st(0)
    0xD9, 0xE1,  // 13 fabs: a, x
    0xD9, 0xE8,  // 15 fld1
    0xD9, 0xC9,  // 17 fxch st(1)
    0xD9, 0xF1,  // 19 fyl2x: log2 a, x
    0xD9, 0xE8,  // 21 fld1
    0xD8, 0xC0,  // 23 fadd st(0), st(0)
    0xD9, 0xE8,  // 25 fld1
    0xDE, 0xC1,  // 27 faddp st(1), st(0): 3
    0xDE, 0xF9,  // 29 fdivp st(1), st(0): t = log2 a / 3
    0xD9, 0xC0,  // 31 fld st(0)
    0xD9, 0xFC,  // 33 frndint: i, t (any rounding mode leaves |t - i| < 1)
    0xDC, 0xE9,  // 35 fsub st(1), st(0): i, t - i
    0xD9, 0xC9,  // 37 fxch st(1)
    0xD9, 0xF0,  // 39 f2xm1
    0xD9, 0xE8,  // 41 fld1
    0xDE, 0xC1,  // 43 faddp st(1), st(0): 2^(t - i), i
    0xD9, 0xFD,  // 45 fscale
    0xDD, 0xD9,  // 47 fstp st(1): y0, x
    0xD9, 0xC0,  // 49 fld st(0)
    0xD8, 0xC8,  // 51 fmul st(0), st(0): y0^2, y0, x
    0xD9, 0xC2,  // 53 fld st(2)
    0xD9, 0xE1,  // 55 fabs
    0xDE, 0xF1,  // 57 fdivrp st(1), st(0): a / y0^2, y0, x
    0xD8, 0xC1,  // 59 fadd st(0), st(1)
    0xDE, 0xC1,  // 61 faddp st(1), st(0): a / y0^2 + 2 y0, x
    0xD9, 0xE8,  // 63 fld1
    0xD8, 0xC0,  // 65 fadd st(0), st(0)
    0xD9, 0xE8,  // 67 fld1
    0xDE, 0xC1,  // 69 faddp st(1), st(0): 3
    0xDE, 0xF9,  // 71 fdivp st(1), st(0): y, x
    0xD9, 0xEE,  // 73 fldz
    0xDF, 0xEA,  // 75 fucomip st(0), st(2): 0 against x
    0x72, 0x02,  // 77 jb 81 (x > 0)
    0xD9, 0xE0,  // 79 fchs
    0xDD, 0xD9,  // 81 fstp st(1)
});
static_assert(kCbrtTemplate.size() == 83);

}  // namespace quorix
