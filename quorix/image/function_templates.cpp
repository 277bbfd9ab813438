// The x87 code templates of the built-in functions whose arguments stay on
// the x87 stack. Rules every template keeps: arguments in ST(0) (and ST(1)) on
// entry, only the result on exit; memory only through ESP or, for the seeds
// (2.0 at [edi], 10.0 at [edi+10], 0.5 at [edi+20]), through EDI; every jump
// relative and inside the template, so it can be copied anywhere. A rel8
// displacement counts from the end of its two-byte jump. The templates the
// translation replaces by a kernel (arcsin, arccos, the exponential and
// logarithm families) stand in native/x87/x87_templates.h, which knows them
// by their bytes; the table below points at them there.
#include "quorix/image/function_templates.h"

#include <array>

#include "native/x87/x87_templates.h"
#include "quorix/functions/function_catalogue.h"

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
    .Exp = kExpCore,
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
