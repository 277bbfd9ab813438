// The x87 code templates of the built-in functions whose arguments stay on
// the x87 stack. Rules every template keeps: arguments in ST(0) (and ST(1)) on
// entry, only the result on exit; memory only through ESP or, for the seeds
// (2.0 at [edi], 10.0 at [edi+10], 0.5 at [edi+20]), through EDI; every jump
// relative and inside the template, so it can be copied anywhere. A rel8
// displacement counts from the end of its two-byte jump.
#include "quorix/image/function_templates.h"

#include <array>

#include "quorix/functions/function_catalogue.h"
#include "quorix/image/byte_tables.h"

namespace quorix {

namespace {

// ---- Single instructions -----------------------------------------------------

constexpr uint8_t kSinTemplate[] = {
    0xD9, 0xFE,  //  0 fsin
};

constexpr uint8_t kCosTemplate[] = {
    0xD9, 0xFF,  //  0 fcos
};

constexpr uint8_t kSqrTemplate[] = {
    0xD8, 0xC8,  //  0 fmul st(0), st(0)
};

constexpr uint8_t kSqrtTemplate[] = {
    0xD9, 0xFA,  //  0 fsqrt
};

constexpr uint8_t kAbsTemplate[] = {
    0xD9, 0xE1,  //  0 fabs
};

constexpr uint8_t kNegateTemplate[] = {
    0xD9, 0xE0,  //  0 fchs
};

// ---- Tangent and arc functions -------------------------------------------------

// fptan pushes 1.0 above tan x; it is dropped.
constexpr uint8_t kTanTemplate[] = {
    0xD9, 0xF2,  //  0 fptan
    0xDD, 0xD8,  //  2 fstp st(0)
};

// 1.0 / tan x, from the 1.0 that fptan pushes.
constexpr uint8_t kCotanTemplate[] = {
    0xD9, 0xF2,  //  0 fptan
    0xDE, 0xF1,  //  2 fdivrp st(1), st(0)
};

// The angle of the point (1, x).
constexpr uint8_t kArctanTemplate[] = {
    0xD9, 0xE8,  //  0 fld1
    0xD9, 0xF3,  //  2 fpatan
};

// arctan(x / sqrt(1 - x*x))
constexpr uint8_t kArcsinTemplate[] = {
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xE1,  //  6 fsubrp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xD9, 0xF3,  // 10 fpatan
};

// As arcsin with the operands of fpatan exchanged: the angle of (x, sqrt(1 - x*x)).
constexpr uint8_t kArccosTemplate[] = {
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0)
    0xD9, 0xE8,  //  4 fld1
    0xDE, 0xE1,  //  6 fsubrp st(1), st(0)
    0xD9, 0xFA,  //  8 fsqrt
    0xD9, 0xC9,  // 10 fxch st(1)
    0xD9, 0xF3,  // 12 fpatan
};

// ---- Exponential family ---------------------------------------------------------

// e^x = 2^(x*log2 e): fscale takes the integer part, f2xm1 the fraction. The
// core of exp, and the head of sinh, cosh and tanh.
constexpr auto kExpCore = std::to_array<uint8_t>({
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

constexpr auto kExpTemplate = kExpCore;

// (e^x - e^-x) / 2.0, with 2.0 from seed slot 0.
constexpr auto kSinhTemplate = Join(kExpCore, std::to_array<uint8_t>({
    0xD9, 0xC0,  // 26 fld st(0)
    0xD9, 0xE8,  // 28 fld1
    0xDE, 0xF1,  // 30 fdivrp st(1), st(0)
    0xDE, 0xE9,  // 32 fsubp st(1), st(0)
    0xDB, 0x2F,  // 34 fld tbyte [edi]
    0xDE, 0xF9,  // 36 fdivp st(1), st(0)
}));
static_assert(kSinhTemplate.size() == 38);

// (e^x + e^-x) / 2.0: sinh with faddp in place of fsubp.
constexpr auto kCoshTemplate = Join(kExpCore, std::to_array<uint8_t>({
    0xD9, 0xC0,  // 26 fld st(0)
    0xD9, 0xE8,  // 28 fld1
    0xDE, 0xF1,  // 30 fdivrp st(1), st(0)
    0xDE, 0xC1,  // 32 faddp st(1), st(0)
    0xDB, 0x2F,  // 34 fld tbyte [edi]
    0xDE, 0xF9,  // 36 fdivp st(1), st(0)
}));
static_assert(kCoshTemplate.size() == 38);

// (e^2x - 1) / (e^2x + 1)
constexpr auto kTanhTemplate = Join(kExpCore, std::to_array<uint8_t>({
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

constexpr uint8_t kLog2Template[] = {
    0xD9, 0xE8,  //  0 fld1
    0xD9, 0xC9,  //  2 fxch st(1)
    0xD9, 0xF1,  //  4 fyl2x
};

// (1 / log2 e) * log2 x
constexpr uint8_t kLnTemplate[] = {
    0xD9, 0xEA,  //  0 fldl2e
    0xD9, 0xE8,  //  2 fld1
    0xDE, 0xF1,  //  4 fdivrp st(1), st(0)
    0xD9, 0xC9,  //  6 fxch st(1)
    0xD9, 0xF1,  //  8 fyl2x
};

// (1 / log2 10) * log2 x, with 10.0 from seed slot 1.
constexpr uint8_t kLog10Template[] = {
    0xD9, 0xE8,        //  0 fld1
    0xDB, 0x6F, 0x0A,  //  2 fld tbyte [edi+10]
    0xD9, 0xF1,        //  5 fyl2x
    0xD9, 0xE8,        //  7 fld1
    0xDE, 0xF1,        //  9 fdivrp st(1), st(0)
    0xD9, 0xC9,        // 11 fxch st(1)
    0xD9, 0xF1,        // 13 fyl2x
};

// log2 x / log2 y: x in ST(0), the base y in ST(1).
constexpr uint8_t kLogTemplate[] = {
    0xD9, 0xC9,  //  0 fxch st(1)
    0xD9, 0xE8,  //  2 fld1
    0xD9, 0xC9,  //  4 fxch st(1)
    0xD9, 0xF1,  //  6 fyl2x
    0xD9, 0xE8,  //  8 fld1
    0xDE, 0xF1,  // 10 fdivrp st(1), st(0)
    0xD9, 0xC9,  // 12 fxch st(1)
    0xD9, 0xF1,  // 14 fyl2x
};

// ln(x + sqrt(x*x + 1))
constexpr uint8_t kArcsinhTemplate[] = {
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
};

// ln(x + sqrt(x*x - 1))
constexpr uint8_t kArccoshTemplate[] = {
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
};

// ln((1 + |x|) / (1 - |x|)) / 2.0, negated unless x > 0; the sign of x waits
// in AH from ftst to sahf.
constexpr uint8_t kArctanhTemplate[] = {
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
};

// ---- Comparisons: fnstsw ax; sahf copies the condition codes into the flags ----

// 1, 0 or -1; unordered (NaN) compares equal and gives 0.
constexpr uint8_t kSignTemplate[] = {
    0xD9, 0xE4,  //  0 ftst
    0x9B,        //  2 fwait
    0xDF, 0xE0,  //  3 fnstsw ax
    0x9E,        //  5 sahf
    0xDD, 0xD8,  //  6 fstp st(0)
    0x74, 0x06,  //  8 je 16
    0x72, 0x08,  // 10 jb 20
    0xD9, 0xE8,  // 12 fld1
    0xEB, 0x08,  // 14 jmp 24
    0xD9, 0xEE,  // 16 fldz
    0xEB, 0x04,  // 18 jmp 24
    0xD9, 0xE8,  // 20 fld1
    0xD9, 0xE0,  // 22 fchs
};

// 0 when x < 0 (or unordered), else 1.
constexpr uint8_t kStepTemplate[] = {
    0xD9, 0xE4,  //  0 ftst
    0x9B,        //  2 fwait
    0xDF, 0xE0,  //  3 fnstsw ax
    0x9E,        //  5 sahf
    0xDD, 0xD8,  //  6 fstp st(0)
    0x72, 0x04,  //  8 jb 14
    0xD9, 0xE8,  // 10 fld1
    0xEB, 0x02,  // 12 jmp 16
    0xD9, 0xEE,  // 14 fldz
};

// 1 when |x| <= 0.5 (seed slot 2), else 0 (also for NaN).
constexpr uint8_t kRectTemplate[] = {
    0xD9, 0xE1,        //  0 fabs
    0xDB, 0x6F, 0x14,  //  2 fld tbyte [edi+20]
    0xDE, 0xD9,        //  5 fcompp
    0x9B,              //  7 fwait
    0xDF, 0xE0,        //  8 fnstsw ax
    0x9E,              // 10 sahf
    0x72, 0x04,        // 11 jb 17
    0xD9, 0xE8,        // 13 fld1
    0xEB, 0x02,        // 15 jmp 19
    0xD9, 0xEE,        // 17 fldz
};

// ---- Integer loops: p = 1 and d = 1 above v; each pass p *= v, v -= d ----------

// n = |x| rounded by the current mode, counted down in EBX; the unsigned test
// makes n = 0 and n = 1 give 1. cdq changes EDX, which Calc may change anyway.
constexpr uint8_t kFactTemplate[] = {
    0xD9, 0xE1,              //  0 fabs
    0xD9, 0xFC,              //  2 frndint
    0x83, 0xEC, 0x08,        //  4 sub esp, 8
    0xDB, 0x14, 0x24,        //  7 fist dword [esp]
    0x8B, 0x1C, 0x24,        // 10 mov ebx, dword [esp]
    0x83, 0xC4, 0x08,        // 13 add esp, 8
    0x99,                    // 16 cdq
    0xD9, 0xE8,              // 17 fld1
    0xD9, 0xE8,              // 19 fld1
    0x83, 0xFB, 0x01,        // 21 cmp ebx, 1
    0x76, 0x0E,              // 24 jbe 40
    0xD8, 0xCA,              // 26 fmul st(0), st(2)
    0xD9, 0xCA,              // 28 fxch st(2)
    0xD8, 0xE1,              // 30 fsub st(0), st(1)
    0xD9, 0xCA,              // 32 fxch st(2)
    0x4B,                    // 34 dec ebx
    0x83, 0xFB, 0x01,        // 35 cmp ebx, 1
    0x7F, 0xF2,              // 38 jg 26
    0xDD, 0xD9,              // 40 fstp st(1)
    0xDD, 0xD9,              // 42 fstp st(1)
};

// N! / (K! (N-K)!) as K! parked at [esp+24], then N (N-1) ... (N-K+1) divided by
// it. [esp] = N, [esp+8] = N - K, [esp+16] = K; 34 bytes cover all of them.
constexpr uint8_t kBicoTemplate[] = {
    0x83, 0xEC, 0x22,        //  0 sub esp, 34
    0xDB, 0x14, 0x24,        //  3 fist dword [esp]
    0xD8, 0xE1,              //  6 fsub st(0), st(1)
    0xDB, 0x5C, 0x24, 0x08,  //  8 fistp dword [esp+8]
    0xDB, 0x54, 0x24, 0x10,  // 12 fist dword [esp+16]
    0x9B,                    // 16 fwait
    0x8B, 0x5C, 0x24, 0x10,  // 17 mov ebx, dword [esp+16]
    0x99,                    // 21 cdq
    0xD9, 0xE8,              // 22 fld1
    0xD9, 0xE8,              // 24 fld1
    0x83, 0xFB, 0x01,        // 26 cmp ebx, 1
    0x76, 0x0E,              // 29 jbe 45
    0xD8, 0xCA,              // 31 fmul st(0), st(2)
    0xD9, 0xCA,              // 33 fxch st(2)
    0xD8, 0xE1,              // 35 fsub st(0), st(1)
    0xD9, 0xCA,              // 37 fxch st(2)
    0x4B,                    // 39 dec ebx
    0x83, 0xFB, 0x01,        // 40 cmp ebx, 1
    0x7F, 0xF2,              // 43 jg 31
    0xDD, 0xD9,              // 45 fstp st(1)
    0xDD, 0xD9,              // 47 fstp st(1)
    0xDB, 0x7C, 0x24, 0x18,  // 49 fstp tbyte [esp+24]
    0xDB, 0x04, 0x24,        // 53 fild dword [esp]
    0x8B, 0x1C, 0x24,        // 56 mov ebx, dword [esp]
    0x99,                    // 59 cdq
    0xD9, 0xE8,              // 60 fld1
    0xD9, 0xE8,              // 62 fld1
    0x3B, 0x5C, 0x24, 0x08,  // 64 cmp ebx, dword [esp+8]
    0x76, 0x0F,              // 68 jbe 85
    0xD8, 0xCA,              // 70 fmul st(0), st(2)
    0xD9, 0xCA,              // 72 fxch st(2)
    0xD8, 0xE1,              // 74 fsub st(0), st(1)
    0xD9, 0xCA,              // 76 fxch st(2)
    0x4B,                    // 78 dec ebx
    0x3B, 0x5C, 0x24, 0x08,  // 79 cmp ebx, dword [esp+8]
    0x7F, 0xF1,              // 83 jg 70
    0xDD, 0xD9,              // 85 fstp st(1)
    0xDD, 0xD9,              // 87 fstp st(1)
    0xDB, 0x6C, 0x24, 0x18,  // 89 fld tbyte [esp+24]
    0xDE, 0xF9,              // 93 fdivp st(1), st(0)
    0x83, 0xC4, 0x22,        // 95 add esp, 34
    0x8B, 0xC0,              // 98 mov eax, eax (filler)
};

}  // namespace

constinit const TBuiltinTemplates kBuiltinTemplates = {
    .Sin = kSinTemplate,
    .Cos = kCosTemplate,
    .Tan = kTanTemplate,
    .Cotan = kCotanTemplate,
    .Arcsin = kArcsinTemplate,
    .Arccos = kArccosTemplate,
    .Arctan = kArctanTemplate,
    .Sinh = kSinhTemplate,
    .Cosh = kCoshTemplate,
    .Tanh = kTanhTemplate,
    .Arcsinh = kArcsinhTemplate,
    .Arccosh = kArccoshTemplate,
    .Arctanh = kArctanhTemplate,
    .Log10 = kLog10Template,
    .Log2 = kLog2Template,
    .Log = kLogTemplate,
    .Ln = kLnTemplate,
    .Exp = kExpTemplate,
    .Sqr = kSqrTemplate,
    .Sqrt = kSqrtTemplate,
    .Abs = kAbsTemplate,
    .Sign = kSignTemplate,
    .Negate = kNegateTemplate,
    .Step = kStepTemplate,
    .Rect = kRectTemplate,
    .Fact = kFactTemplate,
    .Bico = kBicoTemplate,
};

std::span<const uint8_t> FunctionTemplate(std::string_view Name) {
  const TFunctionRow* Row = CatalogueRow(Name);
  return Row != nullptr && Row->Set == TFunctionSet::Builtin ? RowCode(*Row) : std::span<const uint8_t>{};
}

}  // namespace quorix
