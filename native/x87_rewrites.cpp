// The rewrites and their reasons. Each error bound quoted is what the
// accuracy test measures (tests/function_accuracy_test.cpp, README).
#include "native/x87_rewrites.h"

#include "native/exp_kernels.h"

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

// arctanh: (1 + a) / (1 - a) rounds near 1 for small a = |x|, and its
// logarithm keeps only that rounding. Below a = 0.29 ln(1 + a) - ln(1 - a),
// both with fyl2xp1 (no cancellation: the two have opposite signs); above
// ln(1 + y) with y = 2a / (1 - a) >= 0.8 (for |x| > 1, 1 + y < 0 gives the
// invalid operation as before). The sign is x's (fxam's C1, before ftst,
// which stays for its invalid operation on a NaN): arctanh(+-0) = +-0.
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
constexpr auto kArctanh = std::to_array<uint8_t>({
    0xD9, 0xE5,                              //   0 fxam: C1 is the sign of x
    0xDF, 0xE0,                              //   2 fnstsw ax: it waits in AH
    0xD9, 0xE4,                              //   4 ftst
    0x9B,                                    //   6 fwait
    0xD9, 0xE1,                              //   7 fabs: a
    0xDD, 0x05, 0x1A, 0x00, 0x00, 0x00,      //   9 fld qword [rip+d]: 0.29 (at 41)
    0xDF, 0xE9,                              //  15 fucomip st, st(1): CF when 0.29 < a
    0x76, 0x1E,                              //  17 jbe: a >= 0.29 (or NaN) to 49
    0xD9, 0xC0,                              //  19 fld st(0)
    0xD9, 0xE0,                              //  21 fchs: -a
    0xD9, 0xED,                              //  23 fldln2
    0xD9, 0xC9,                              //  25 fxch st(1)
    0xD9, 0xF9,                              //  27 fyl2xp1: ln(1 - a)
    0xD9, 0xC9,                              //  29 fxch st(1)
    0xD9, 0xED,                              //  31 fldln2
    0xD9, 0xC9,                              //  33 fxch st(1)
    0xD9, 0xF9,                              //  35 fyl2xp1: ln(1 + a)
    0xDE, 0xE1,                              //  37 fsubrp st(1), st(0): ln(1 + a) - ln(1 - a)
    0xEB, 0x1C,                              //  39 jmp 69
    0x8F, 0xC2, 0xF5, 0x28, 0x5C, 0x8F, 0xD2, 0x3F, //  41 0.29
    0xD9, 0xE8,                              //  49 fld1
    0xD8, 0xE1,                              //  51 fsub st(0), st(1): 1 - a
    0xD8, 0xF9,                              //  53 fdivr st(0), st(1): a / (1 - a)
    0xD8, 0xC0,                              //  55 fadd st(0), st(0): y = 2a / (1 - a)
    0xDD, 0xD9,                              //  57 fstp st(1)
    0xD9, 0xE8,                              //  59 fld1
    0xDE, 0xC1,                              //  61 faddp st(1), st(0): 1 + y
    0xD9, 0xED,                              //  63 fldln2
    0xD9, 0xC9,                              //  65 fxch st(1)
    0xD9, 0xF1,                              //  67 fyl2x: ln(1 + y)
    0xDB, 0x2F,                              //  69 fld tbyte [edi]: 2.0
    0xDE, 0xF9,                              //  71 fdivp st(1), st(0)
    0xF6, 0xC4, 0x02,                        //  73 test ah, 2: C1
    0x74, 0x02,                              //  76 jz: x positive to 80
    0xD9, 0xE0,                              //  78 fchs
});

// arcsinh: x + sqrt(x^2 + 1) cancels for negative x and rounds to 1 for
// small |x|; x^2 overflows from |x| = 1e2466. From a = |x|: ln(1 + u) with
// u = a + a^2 / (1 + sqrt(1 + a^2)) = a + sqrt(1 + a^2) - 1, which cancels
// nothing; below u = 0.67 as 2 ln(1 + w), w = u / (1 + sqrt(1 + u)) < 0.2929
// with fyl2xp1 (fyl2x on a rounded 1 + u would lose up to four units there);
// ln a + ln 2 above 2^32. The sign of x from fxam, through AH (RAX saved
// around it).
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
constexpr auto kArcsinh = std::to_array<uint8_t>({
    0x50,                                    //   0 push rax
    0xD9, 0xE5,                              //   1 fxam: C1 is the sign of x
    0xDF, 0xE0,                              //   3 fnstsw ax
    0xD9, 0xE1,                              //   5 fabs: a
    0xDD, 0x05, 0x42, 0x00, 0x00, 0x00,      //   7 fld qword [rip+d]: 2^32 (at 79)
    0xDF, 0xE9,                              //  13 fucomip st, st(1): CF when 2^32 < a
    0x72, 0x5C,                              //  15 jb: a > 2^32 (or NaN) to 109
    0xD9, 0xC0,                              //  17 fld st(0)
    0xD8, 0xC8,                              //  19 fmul st(0), st(0): a^2
    0xD9, 0xE8,                              //  21 fld1
    0xD8, 0xC1,                              //  23 fadd st(0), st(1): 1 + a^2
    0xD9, 0xFA,                              //  25 fsqrt: s
    0xDC, 0x05, 0x26, 0x00, 0x00, 0x00,      //  27 fadd qword [rip+d]: 1 + s (at 71)
    0xDE, 0xF9,                              //  33 fdivp st(1), st(0): a^2 / (1 + s)
    0xDE, 0xC1,                              //  35 faddp st(1), st(0): u = a + s - 1
    0xDD, 0x05, 0x2C, 0x00, 0x00, 0x00,      //  37 fld qword [rip+d]: 0.67 (at 87)
    0xDF, 0xE9,                              //  43 fucomip st, st(1): CF when 0.67 < u
    0x76, 0x30,                              //  45 jbe: u >= 0.67 (or NaN) to 95
    0xD9, 0xE8,                              //  47 fld1
    0xD8, 0xC1,                              //  49 fadd st(0), st(1): 1 + u
    0xD9, 0xFA,                              //  51 fsqrt
    0xDC, 0x05, 0x0C, 0x00, 0x00, 0x00,      //  53 fadd qword [rip+d]: 1 + sqrt(1 + u) (at 71)
    0xDE, 0xF9,                              //  59 fdivp st(1), st(0): w = sqrt(1 + u) - 1, below 0.2929
    0xD9, 0xED,                              //  61 fldln2
    0xD9, 0xC9,                              //  63 fxch st(1)
    0xD9, 0xF9,                              //  65 fyl2xp1: ln(1 + w)
    0xD8, 0xC0,                              //  67 fadd st(0), st(0): ln(1 + u)
    0xEB, 0x30,                              //  69 jmp 119
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, //  71 1.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x41, //  79 2^32
    0x71, 0x3D, 0x0A, 0xD7, 0xA3, 0x70, 0xE5, 0x3F, //  87 0.67
    0xDC, 0x05, 0xE2, 0xFF, 0xFF, 0xFF,      //  95 fadd qword [rip+d]: 1 + u (at 71)
    0xD9, 0xED,                              // 101 fldln2
    0xD9, 0xC9,                              // 103 fxch st(1)
    0xD9, 0xF1,                              // 105 fyl2x
    0xEB, 0x0A,                              // 107 jmp 119
    0xD9, 0xED,                              // 109 fldln2
    0xD9, 0xC9,                              // 111 fxch st(1)
    0xD9, 0xF1,                              // 113 fyl2x: ln a
    0xD9, 0xED,                              // 115 fldln2
    0xDE, 0xC1,                              // 117 faddp st(1), st(0): ln 2a
    0xF6, 0xC4, 0x02,                        // 119 test ah, 2: C1
    0x58,                                    // 122 pop rax
    0x74, 0x02,                              // 123 jz: x positive to 127
    0xD9, 0xE0,                              // 125 fchs
});

// arccosh: x^2 - 1 cancels near x = 1, x + sqrt(x^2 - 1) then rounds near 1,
// and x^2 overflows from 1e2466. ln(1 + u) with u = (x - 1) + sqrt((x - 1)(x +
// 1)) as for arcsinh: 2 ln(1 + w) below u = 0.67, fyl2x beyond (x < 1: a
// NaN as before), ln x + ln 2 for |x| above 2^32 (below -2^32 the logarithm
// of a negative x gives the NaN, where x^2 - 1 rounded to x^2 gave ln 0).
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
constexpr auto kArccosh = std::to_array<uint8_t>({
    0xD9, 0xC0,                              //   0 fld st(0)
    0xD9, 0xE1,                              //   2 fabs
    0xDD, 0x05, 0x4A, 0x00, 0x00, 0x00,      //   4 fld qword [rip+d]: 2^32 (at 84)
    0xDF, 0xE9,                              //  10 fucomip st, st(1): CF when 2^32 < |x|
    0xDD, 0xD8,                              //  12 fstp st(0): |x| (the flags stay)
    0x72, 0x62,                              //  14 jb: |x| > 2^32 (or NaN) to 114
    0xD9, 0xC0,                              //  16 fld st(0)
    0xD9, 0xE8,                              //  18 fld1
    0xDE, 0xE9,                              //  20 fsubp st(1), st(0): d = x - 1
    0xD9, 0xC9,                              //  22 fxch st(1)
    0xDC, 0x05, 0x2E, 0x00, 0x00, 0x00,      //  24 fadd qword [rip+d]: x + 1 (at 76)
    0xD8, 0xC9,                              //  30 fmul st(0), st(1): d (x + 1) = x^2 - 1
    0xD9, 0xFA,                              //  32 fsqrt
    0xDE, 0xC1,                              //  34 faddp st(1), st(0): u = x - 1 + sqrt(x^2 - 1)
    0xDD, 0x05, 0x32, 0x00, 0x00, 0x00,      //  36 fld qword [rip+d]: 0.67 (at 92)
    0xDF, 0xE9,                              //  42 fucomip st, st(1): CF when 0.67 < u
    0x76, 0x36,                              //  44 jbe: u >= 0.67 (or NaN) to 100
    0xD9, 0xEE,                              //  46 fldz
    0xDF, 0xE9,                              //  48 fucomip st, st(1)
    0x77, 0x30,                              //  50 ja: u < 0 (x < 1) to 100
    0xD9, 0xE8,                              //  52 fld1
    0xD8, 0xC1,                              //  54 fadd st(0), st(1): 1 + u
    0xD9, 0xFA,                              //  56 fsqrt
    0xDC, 0x05, 0x0C, 0x00, 0x00, 0x00,      //  58 fadd qword [rip+d]: 1 + sqrt(1 + u) (at 76)
    0xDE, 0xF9,                              //  64 fdivp st(1), st(0): w = sqrt(1 + u) - 1, below 0.2929
    0xD9, 0xED,                              //  66 fldln2
    0xD9, 0xC9,                              //  68 fxch st(1)
    0xD9, 0xF9,                              //  70 fyl2xp1: ln(1 + w)
    0xD8, 0xC0,                              //  72 fadd st(0), st(0): ln(1 + u)
    0xEB, 0x30,                              //  74 jmp 124
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, //  76 1.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x41, //  84 2^32
    0x71, 0x3D, 0x0A, 0xD7, 0xA3, 0x70, 0xE5, 0x3F, //  92 0.67
    0xDC, 0x05, 0xE2, 0xFF, 0xFF, 0xFF,      // 100 fadd qword [rip+d]: 1 + u (at 76)
    0xD9, 0xED,                              // 106 fldln2
    0xD9, 0xC9,                              // 108 fxch st(1)
    0xD9, 0xF1,                              // 110 fyl2x
    0xEB, 0x0A,                              // 112 jmp 124
    0xD9, 0xED,                              // 114 fldln2
    0xD9, 0xC9,                              // 116 fxch st(1)
    0xD9, 0xF1,                              // 118 fyl2x: ln x
    0xD9, 0xED,                              // 120 fldln2
    0xDE, 0xC1,                              // 122 faddp st(1), st(0): ln 2x
});

#define QUORIX_REWRITE(Name, Pattern, Replacement) \
  { Name, Pattern.data(), Pattern.size(), Replacement.data(), Replacement.size(), nullptr }
#define QUORIX_KERNEL(Name, Pattern, Routine) \
  { Name, Pattern.data(), Pattern.size(), nullptr, 0, Routine }
// Longest patterns first.
constexpr TRewrite kRewrites[] = {
    QUORIX_KERNEL("tanh", kTanhTemplate, &TanhForNativeCode),
    QUORIX_REWRITE("arctanh", kArctanhTemplate, kArctanh),
    QUORIX_KERNEL("sinh", kSinhTemplate, &SinhForNativeCode),
    QUORIX_KERNEL("cosh", kCoshTemplate, &CoshForNativeCode),
    QUORIX_KERNEL("exp", kExpScaleFirst, &ExpForNativeCode),
    QUORIX_REWRITE("arcsinh", kArcsinhTemplate, kArcsinh),
    QUORIX_REWRITE("arccosh", kArccoshTemplate, kArccosh),
    QUORIX_REWRITE("1 - x^2", kOneMinusSquare, kOneMinusTimesOnePlus),
};
#undef QUORIX_KERNEL
#undef QUORIX_REWRITE

}  // namespace

const TRewrite* RewriteAt(const uint8_t* Image, int32_t Offset, int32_t Length) {
  for (const TRewrite& R : kRewrites) {
    if (static_cast<size_t>(Length - Offset) < R.PatternSize) continue;
    if (std::memcmp(Image + Offset, R.Pattern, R.PatternSize) == 0) return &R;
  }
  return nullptr;
}

const TRewrite* RewritesBegin() { return std::begin(kRewrites); }
const TRewrite* RewritesEnd() { return std::end(kRewrites); }

}  // namespace quorix
