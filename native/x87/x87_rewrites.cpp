// The rewrites and their reasons. Each error bound quoted is what the
// accuracy test measures (tests/function_accuracy_test.cpp, README).
#include "native/x87/x87_rewrites.h"

#include "native/math/arc_kernels.h"
#include "native/math/exp_kernels.h"
#include "native/math/log_kernels.h"
#include "native/math/root_kernels.h"

#include <array>
#include <cstring>
#include <iterator>

namespace quorix {

namespace {

template <size_t N, size_t M>
constexpr std::array<uint8_t, N + M> Join(const std::array<uint8_t, N>& A, const std::array<uint8_t, M>& B) {
  std::array<uint8_t, N + M> Out{};
  for (size_t I = 0; I < N; ++I) Out[I] = A[I];
  for (size_t I = 0; I < M; ++I) Out[N + I] = B[I];
  return Out;
}

// ---- 1 - x^2 (arcsin, arccos) -----------------------------------------------------

// x*x rounds, and near |x| = 1 the difference is little more than that
// rounding error (arccos near 1 lost half its digits).
constexpr auto kOneMinusSquare = std::to_array<uint8_t>({
    0xD9, 0xC0,  // 0 fld st(0)
    0xD8, 0xC8,  // 2 fmul st(0), st(0)
    0xD9, 0xE8,  // 4 fld1
    0xDE, 0xE1,  // 6 fsubrp st(1), st(0): 1 - x*x
});
// (1 - x)(1 + x): near |x| = 1 one factor is exact, the other and the product
// round once each.
constexpr auto kOneMinusTimesOnePlus = std::to_array<uint8_t>({
    0xD9, 0xE8,  // 0 fld1
    0xD8, 0xE1,  // 2 fsub st(0), st(1): 1 - x
    0xD9, 0xE8,  // 4 fld1
    0xD8, 0xC2,  // 6 fadd st(0), st(2): 1 + x
    0xDE, 0xC9,  // 8 fmulp st(1), st(0)
});

// ---- e^x (exp; the head of sinh, cosh and tanh) ------------------------------------

// 2^(x log2 e) from the rounded product: for x near 11356 its rounding,
// 2^-51 of the exponent, is some 8000 units of the result; and 2^n comes
// first, so just below the overflow threshold (n = 16384) it overflows though
// the result is finite.
constexpr auto kExpScaleFirst = std::to_array<uint8_t>({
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
// ---- Templates replaced whole --------------------------------------------------------

constexpr auto kSinhTail = std::to_array<uint8_t>({
    0xD9, 0xC0,  // 26 fld st(0)
    0xD9, 0xE8,  // 28 fld1
    0xDE, 0xF1,  // 30 fdivrp st(1), st(0)
    0xDE, 0xE9,  // 32 fsubp st(1), st(0)
    0xDB, 0x2F,  // 34 fld tbyte [edi]
    0xDE, 0xF9,  // 36 fdivp st(1), st(0)
});
constexpr auto kCoshTail = std::to_array<uint8_t>({
    0xD9, 0xC0,  // 26 fld st(0)
    0xD9, 0xE8,  // 28 fld1
    0xDE, 0xF1,  // 30 fdivrp st(1), st(0)
    0xDE, 0xC1,  // 32 faddp st(1), st(0)
    0xDB, 0x2F,  // 34 fld tbyte [edi]
    0xDE, 0xF9,  // 36 fdivp st(1), st(0)
});
constexpr auto kTanhTail = std::to_array<uint8_t>({
    0xD8, 0xC8,  // 26 fmul st(0), st(0)
    0xD9, 0xC0,  // 28 fld st(0)
    0xD9, 0xE8,  // 30 fld1
    0xDE, 0xE9,  // 32 fsubp st(1), st(0)
    0xD9, 0xC9,  // 34 fxch st(1)
    0xD9, 0xE8,  // 36 fld1
    0xDE, 0xC1,  // 38 faddp st(1), st(0)
    0xDE, 0xF9,  // 40 fdivp st(1), st(0)
});
constexpr auto kSinhTemplate = Join(kExpScaleFirst, kSinhTail);
constexpr auto kCoshTemplate = Join(kExpScaleFirst, kCoshTail);
constexpr auto kTanhTemplate = Join(kExpScaleFirst, kTanhTail);

// exp, sinh, cosh and tanh: the x87 forms round x log2 e before 2^x
// (some 8000 units near x = 11000), cancel in e^x - e^-x for small |x|,
// overflow in e^x before sinh, cosh or e^2x / (e^2x + 1) do; they become a
// call of native/exp_kernels (integer arithmetic, within 0.5004 units), whose
// Scale the native code's fscale applies, with that instruction's overflow
// and underflow.

// arcsinh, arccosh and arctanh: x + sqrt(x^2 + 1) cancels for negative x and
// rounds to 1 for small |x|, x^2 - 1 cancels near 1, x^2 overflows from
// 1e2466, (1 + a) / (1 - a) rounds near 1; the x87 forms measured 2.71, 2.78
// and 1.80 units even after mending. They become calls of native/log_kernels,
// which forms the argument of ln in 128 bits (within 0.502 units), keeps the
// sign of a zero and gives the NaN with its invalid operation outside the
// domain (arccosh of every x < 1, -2^32 and below too).
constexpr auto kArctanhTemplate = std::to_array<uint8_t>({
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

constexpr auto kArcsinhTemplate = std::to_array<uint8_t>({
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

constexpr auto kArccoshTemplate = std::to_array<uint8_t>({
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

// ---- Logarithms ----------------------------------------------------------------------

// ln, log2, log10 and log(x, y): fyl2x rounds, and ln and log10 multiply by
// a rounded constant after it, log(x, y) divides two rounded logarithms
// (log10 measured 1.28 units, log 1.64); they become a call of
// native/log_kernels (integer arithmetic, within 0.5032 units). Zero and
// negative x finish with the division that gives -inf and its zero divide,
// or the NaN and its invalid operation, as fyl2x did.
constexpr auto kLnTemplate = std::to_array<uint8_t>({
    0xD9, 0xEA,  // 0 fldl2e
    0xD9, 0xE8,  // 2 fld1
    0xDE, 0xF1,  // 4 fdivrp st(1), st(0)
    0xD9, 0xC9,  // 6 fxch st(1)
    0xD9, 0xF1,  // 8 fyl2x
});
constexpr auto kLogTemplate = std::to_array<uint8_t>({
    0xD9, 0xC9,  //  0 fxch st(1)
    0xD9, 0xE8,  //  2 fld1
    0xD9, 0xC9,  //  4 fxch st(1)
    0xD9, 0xF1,  //  6 fyl2x: log2 y
    0xD9, 0xE8,  //  8 fld1
    0xDE, 0xF1,  // 10 fdivrp st(1), st(0)
    0xD9, 0xC9,  // 12 fxch st(1)
    0xD9, 0xF1,  // 14 fyl2x: log2 x / log2 y
});
constexpr auto kLog2Template = std::to_array<uint8_t>({
    0xD9, 0xE8,  // 0 fld1
    0xD9, 0xC9,  // 2 fxch st(1)
    0xD9, 0xF1,  // 4 fyl2x
});
constexpr auto kLog10Template = std::to_array<uint8_t>({
    0xD9, 0xE8,        //  0 fld1
    0xDB, 0x6F, 0x0A,  //  2 fld tbyte [edi+10]: 10.0
    0xD9, 0xF1,        //  5 fyl2x
    0xD9, 0xE8,        //  7 fld1
    0xDE, 0xF1,        //  9 fdivrp st(1), st(0)
    0xD9, 0xC9,        // 11 fxch st(1)
    0xD9, 0xF1,        // 13 fyl2x
});

// ---- arctan, arcsin, arccos ------------------------------------------------------------

// fpatan itself is near 0.5 units (arctan keeps it: 0.54, and faster than the
// kernel), but arcsin and arccos reach it through a rounded sqrt(1 - x^2)
// (arccos measured 1.13 units even with (1 - x)(1 + x)); they become calls
// of native/arc_kernels (within 0.50 units).
constexpr auto kArcsinTemplate = std::to_array<uint8_t>({
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xE1,  //  6 fsubrp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xD9, 0xF3,  // 10 fpatan
});
constexpr auto kArccosTemplate = std::to_array<uint8_t>({
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xE1,  //  6 fsubrp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xD9, 0xC9,  // 10 fxch st(1)
    0xD9, 0xF3,  // 12 fpatan
});

// ---- hypot and cbrt (the standard set) ------------------------------------------------

// hypot's a sqrt(1 + (b/a)^2) rounds four times (1.93 units), cbrt's Newton
// step on 2^(log2|x| / 3) several (1.72): calls of native/root_kernels
// (within 0.50 units). The patterns are the standard set's templates.
constexpr auto kHypotTemplate = std::to_array<uint8_t>({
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
constexpr auto kCbrtTemplate = std::to_array<uint8_t>({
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

#define QUORIX_REWRITE(Name, Pattern, Replacement) \
  { Name, Pattern.data(), Pattern.size(), Replacement.data(), Replacement.size(), nullptr, 0 }
#define QUORIX_KERNEL(Name, Pattern, Routine, Arguments) \
  { Name, Pattern.data(), Pattern.size(), nullptr, 0, Routine, Arguments }
// Longest patterns first.
constexpr TRewrite kRewrites[] = {
    QUORIX_KERNEL("cbrt", kCbrtTemplate, &CbrtForNativeCode, 1),
    QUORIX_KERNEL("hypot", kHypotTemplate, &HypotForNativeCode, 2),
    QUORIX_KERNEL("tanh", kTanhTemplate, &TanhForNativeCode, 1),
    QUORIX_KERNEL("arctanh", kArctanhTemplate, &ArctanhForNativeCode, 1),
    QUORIX_KERNEL("sinh", kSinhTemplate, &SinhForNativeCode, 1),
    QUORIX_KERNEL("cosh", kCoshTemplate, &CoshForNativeCode, 1),
    QUORIX_KERNEL("exp", kExpScaleFirst, &ExpForNativeCode, 1),
    QUORIX_KERNEL("arcsinh", kArcsinhTemplate, &ArcsinhForNativeCode, 1),
    QUORIX_KERNEL("arccosh", kArccoshTemplate, &ArccoshForNativeCode, 1),
    QUORIX_KERNEL("log", kLogTemplate, &LogBaseForNativeCode, 2),
    QUORIX_KERNEL("log10", kLog10Template, &Log10ForNativeCode, 1),
    QUORIX_KERNEL("ln", kLnTemplate, &LnForNativeCode, 1),
    QUORIX_KERNEL("arccos", kArccosTemplate, &ArccosForNativeCode, 1),
    QUORIX_KERNEL("arcsin", kArcsinTemplate, &ArcsinForNativeCode, 1),
    QUORIX_REWRITE("1 - x^2", kOneMinusSquare, kOneMinusTimesOnePlus),
    QUORIX_KERNEL("log2", kLog2Template, &Log2ForNativeCode, 1),
};
#undef QUORIX_KERNEL
#undef QUORIX_REWRITE

}  // namespace

const TRewrite* RewriteAt(const uint8_t* Image, int32_t Offset, int32_t Length) {
  // Most steps start no run: the bytes that can start one spare the others
  // every comparison.
  static const std::array<bool, 256> Starts = [] {
    std::array<bool, 256> First{};
    for (const TRewrite& R : kRewrites) {
      if (R.PatternSize > 0) First[R.Pattern[0]] = true;
    }
    return First;
  }();
  if (Offset >= Length || !Starts[Image[Offset]]) return nullptr;
  for (const TRewrite& R : kRewrites) {
    if (static_cast<size_t>(Length - Offset) < R.PatternSize) continue;
    if (std::memcmp(Image + Offset, R.Pattern, R.PatternSize) == 0) return &R;
  }
  return nullptr;
}

const TRewrite* RewritesBegin() { return std::begin(kRewrites); }
const TRewrite* RewritesEnd() { return std::end(kRewrites); }

}  // namespace quorix
