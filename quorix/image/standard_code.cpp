// The x87 code of the standard set. The templates keep the rules of the
// built-in ones (arguments in ST(0), ST(1), ... on entry, only the result on
// exit, memory only through ESP, jumps relative and inside the template);
// sum, and, or find their argument block through EBX and its length in EDX.
//
// The rounding functions switch the rounding control for frndint through a
// control word of their own, built on the processor stack of the call from
// the caller's word and put back before they return: the caller's word is
// left as it was, and every call keeps its words in its own stack frame, so
// evaluations on many threads do not meet. The word they load also sets the
// precision control to 64 bits, so that round and frac compute x - trunc(x)
// exactly whatever precision the caller runs at; the exception masks stay.
//
// Comparisons use fucomi and fcmov: quiet (a NaN raises nothing), and no
// general register changes. A rel8 displacement counts from the end of its
// two-byte jump, a rel32 one from the end of its field. hypot's and cbrt's
// templates stand in native/x87/x87_templates.h: the translation knows them
// by their bytes and calls its kernels in their place.
#include "quorix/image/standard_code.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "native/x87/byte_tables.h"
#include "native/x87/x87_templates.h"
#include "quorix/functions/function_catalogue.h"

namespace quorix {

namespace {

// ---- Rounding through a control word of the call's own ---------------------------

// Bits of the x87 control word: rounding control (00 nearest, 01 down, 10 up,
// 11 toward zero) and precision control (11: 64-bit significand).
constexpr uint32_t kRoundingControlMask = 0x0C00;
constexpr uint32_t kRoundDown = 0x0400;
constexpr uint32_t kRoundUp = 0x0800;
constexpr uint32_t kRoundTowardZero = 0x0C00;
constexpr uint32_t kPrecision64 = 0x0300;

// [esp] keeps the caller's word, [esp+4] takes the one in force while the
// function rounds: the caller's with the rounding control replaced.
constexpr std::array<uint8_t, 30> RoundingHead(uint32_t Mode) {
  const uint32_t Keep = ~kRoundingControlMask;
  const uint32_t Set = Mode | kPrecision64;
  return {
      0x83, 0xEC, 0x08,                      //  0 sub esp, 8
      0xD9, 0x3C, 0x24,                      //  3 fnstcw word [esp]
      0xD9, 0x7C, 0x24, 0x04,                //  6 fnstcw word [esp+4]
      0x81, 0x64, 0x24, 0x04,                // 10 and dword [esp+4], ~0x0C00
      static_cast<uint8_t>(Keep), static_cast<uint8_t>(Keep >> 8),
      static_cast<uint8_t>(Keep >> 16), static_cast<uint8_t>(Keep >> 24),
      0x81, 0x4C, 0x24, 0x04,                // 18 or dword [esp+4], mode | 0x0300
      static_cast<uint8_t>(Set), static_cast<uint8_t>(Set >> 8),
      static_cast<uint8_t>(Set >> 16), static_cast<uint8_t>(Set >> 24),
      0xD9, 0x6C, 0x24, 0x04,                // 26 fldcw word [esp+4]
  };
}

// The caller's word again, and its stack room given back.
constexpr auto kRoundingTail = std::to_array<uint8_t>({
    0xD9, 0x2C, 0x24,  // 0 fldcw word [esp]
    0x83, 0xC4, 0x08,  // 3 add esp, 8
});

constexpr auto kFrndint = std::to_array<uint8_t>({
    0xD9, 0xFC,  // 30 frndint
});

constexpr auto kFloorTemplate = Join(Join(RoundingHead(kRoundDown), kFrndint), kRoundingTail);
constexpr auto kCeilTemplate = Join(Join(RoundingHead(kRoundUp), kFrndint), kRoundingTail);
constexpr auto kTruncTemplate = Join(Join(RoundingHead(kRoundTowardZero), kFrndint), kRoundingTail);
static_assert(kFloorTemplate.size() == 38);

// x - trunc(x): exact at 64 bits; +0 for a whole x, NaN for an infinite one.
constexpr auto kFracTemplate = Join(Join(RoundingHead(kRoundTowardZero), std::to_array<uint8_t>({
    0xD9, 0xC0,  // 30 fld st(0)
    0xD9, 0xFC,  // 32 frndint: t, x
    0xDE, 0xE9,  // 34 fsubp st(1), st(0): x - t
})), kRoundingTail);
static_assert(kFracTemplate.size() == 42);

// Half away from zero: t = trunc(x); when x is whole (infinities, and every
// x from 2^63 on, included) or a NaN, t is the result; otherwise f = x - t is
// exact and nonzero, and |2f| >= 1 moves t one away from zero, by f / |f|.
// No x + 0.5: it rounds up the largest value below one half.
constexpr auto kRoundTemplate = Join(Join(RoundingHead(kRoundTowardZero), std::to_array<uint8_t>({
    0xD9, 0xC0,  // 30 fld st(0)
    0xD9, 0xFC,  // 32 frndint: t, x
    0xDB, 0xE9,  // 34 fucomi st(0), st(1)
    0x74, 0x1A,  // 36 je 64 (equal, or unordered: t is the result)
    0xDC, 0xE9,  // 38 fsub st(1), st(0): t, f
    0xD9, 0xC1,  // 40 fld st(1)
    0xD8, 0xC0,  // 42 fadd st(0), st(0): 2f
    0xD9, 0xE1,  // 44 fabs
    0xD9, 0xE8,  // 46 fld1
    0xDF, 0xE9,  // 48 fucomip st(0), st(1): 1 against |2f|
    0xDD, 0xD8,  // 50 fstp st(0): t, f
    0x77, 0x0A,  // 52 ja 64 (|2f| < 1: t)
    0xD9, 0xC1,  // 54 fld st(1)
    0xD9, 0xC0,  // 56 fld st(0)
    0xD9, 0xE1,  // 58 fabs
    0xDE, 0xF9,  // 60 fdivp st(1), st(0): f / |f| = 1 or -1
    0xDE, 0xC1,  // 62 faddp st(1), st(0): t + 1 or t - 1
    0xDD, 0xD9,  // 64 fstp st(1)
})), kRoundingTail);
static_assert(kRoundTemplate.size() == 72);

// ---- Remainder, angle, length, cube root, clamp ------------------------------------

// x - n y with n = x / y truncated, as C's fmod: fprem is exact and reduces
// the exponent difference by up to 63 per pass, C2 set while it is not done.
// x in ST(0), y in ST(1). y = 0 or an infinite x: invalid operation, NaN.
constexpr auto kModTemplate = std::to_array<uint8_t>({
    0xD9, 0xF8,  // 0 fprem
    0xDF, 0xE0,  // 2 fnstsw ax
    0x9E,        // 4 sahf: C2 in PF
    0x7A, 0xF9,  // 5 jp 0
    0xDD, 0xD9,  // 7 fstp st(1)
});

// The angle of the point (x, y): y first in the call, fpatan wants it in ST(1).
constexpr auto kAtan2Template = std::to_array<uint8_t>({
    0xD9, 0xC9,  // 0 fxch st(1): x, y
    0xD9, 0xF3,  // 2 fpatan
});


// lo when lo > x, then hi when that is above hi; a NaN x stays (an unordered
// comparison moves nothing), and so does x against a NaN bound. x, lo, hi in
// ST(0), ST(1), ST(2).
constexpr auto kClampTemplate = std::to_array<uint8_t>({
    0xD9, 0xC9,  //  0 fxch st(1): lo, x, hi
    0xDB, 0xE9,  //  2 fucomi st(0), st(1)
    0xDA, 0xD1,  //  4 fcmovbe st(0), st(1): x unless lo > x
    0xDD, 0xD9,  //  6 fstp st(1): m, hi
    0xDB, 0xE9,  //  8 fucomi st(0), st(1)
    0xDB, 0xD1,  // 10 fcmovnbe st(0), st(1): hi when m > hi
    0xDD, 0xD9,  // 12 fstp st(1)
});

// ---- Logic: nonzero is true (a NaN too), results 1 or 0 ------------------------------

constexpr auto kNotTemplate = std::to_array<uint8_t>({
    0xD9, 0xEE,  //  0 fldz
    0xDF, 0xE9,  //  2 fucomip st(0), st(1)
    0xDD, 0xD8,  //  4 fstp st(0)
    0xD9, 0xEE,  //  6 fldz
    0xD9, 0xE8,  //  8 fld1: 1, 0
    0xDB, 0xC9,  // 10 fcmovne st(0), st(1): 0 when x is not zero
    0xDA, 0xD9,  // 12 fcmovu st(0), st(1): 0 when x is a NaN
    0xDD, 0xD9,  // 14 fstp st(1)
});

// The block at EBX, n in EDX (at least 1): the first value, then the others
// added in the order written.
constexpr auto kSumTemplate = std::to_array<uint8_t>({
    0xDB, 0x2B,        //  0 fld tbyte [ebx]
    0x31, 0xC9,        //  2 xor ecx, ecx
    0x4A,              //  4 dec edx
    0x74, 0x0A,        //  5 jz 17
    0x83, 0xC1, 0x0A,  //  7 add ecx, 10
    0xDB, 0x2C, 0x0B,  // 10 fld tbyte [ebx+ecx]
    0xDE, 0xC1,        // 13 faddp st(1), st(0)
    0xEB, 0xF3,        // 15 jmp 4
});

// 0 at the first zero, else 1. The 0 compared with stays and is the result.
constexpr auto kAndTemplate = std::to_array<uint8_t>({
    0x31, 0xC9,        //  0 xor ecx, ecx
    0xD9, 0xEE,        //  2 fldz
    0xDB, 0x2C, 0x0B,  //  4 fld tbyte [ebx+ecx]
    0xDF, 0xE9,        //  7 fucomip st(0), st(1)
    0x7A, 0x02,        //  9 jp 13 (a NaN is true)
    0x74, 0x0A,        // 11 je 23 (a zero: 0)
    0x83, 0xC1, 0x0A,  // 13 add ecx, 10
    0x4A,              // 16 dec edx
    0x75, 0xF1,        // 17 jnz 4
    0xD9, 0xE8,        // 19 fld1
    0xDD, 0xD9,        // 21 fstp st(1)
});

// 1 at the first value that is not zero, else the 0 compared with.
constexpr auto kOrTemplate = std::to_array<uint8_t>({
    0x31, 0xC9,        //  0 xor ecx, ecx
    0xD9, 0xEE,        //  2 fldz
    0xDB, 0x2C, 0x0B,  //  4 fld tbyte [ebx+ecx]
    0xDF, 0xE9,        //  7 fucomip st(0), st(1)
    0x7A, 0x0A,        //  9 jp 21 (a NaN is true)
    0x75, 0x08,        // 11 jne 21
    0x83, 0xC1, 0x0A,  // 13 add ecx, 10
    0x4A,              // 16 dec edx
    0x75, 0xF1,        // 17 jnz 4
    0xEB, 0x04,        // 19 jmp 25
    0xD9, 0xE8,        // 21 fld1
    0xDD, 0xD9,        // 23 fstp st(1)
});

// ---- Comparison operators -------------------------------------------------------

// fucomip st(0), st(1) compares X in ST(0) with Y in ST(1): X > Y leaves CF
// and ZF clear, X >= Y CF clear; unordered sets CF, ZF and PF, so both are
// false for a NaN. "<" and "<=" are ">" and ">=" with the operands' places
// exchanged; an fxch first brings X to ST(0) where the form has it in ST(1).
constexpr auto kExchange = std::to_array<uint8_t>({
    0xD9, 0xC9,  // fxch st(1)
});
constexpr auto kCompareAndDrop = std::to_array<uint8_t>({
    0xDF, 0xE9,  // fucomip st(0), st(1)
    0xDD, 0xD8,  // fstp st(0)
});
// 1 above 0, or 0 above 1 for "<>".
constexpr auto kOneOverZero = std::to_array<uint8_t>({
    0xD9, 0xEE,  // fldz
    0xD9, 0xE8,  // fld1
});
constexpr auto kZeroOverOne = std::to_array<uint8_t>({
    0xD9, 0xE8,  // fld1
    0xD9, 0xEE,  // fldz
});
constexpr auto kUnlessAbove = std::to_array<uint8_t>({
    0xDA, 0xD1,  // fcmovbe st(0), st(1)
});
constexpr auto kUnlessAboveOrEqual = std::to_array<uint8_t>({
    0xDA, 0xC1,  // fcmovb st(0), st(1)
});
constexpr auto kUnlessEqual = std::to_array<uint8_t>({
    0xDB, 0xC9,  // fcmovne st(0), st(1)
    0xDA, 0xD9,  // fcmovu st(0), st(1)
});
constexpr auto kKeepTop = std::to_array<uint8_t>({
    0xDD, 0xD9,  // fstp st(1)
});

// Where X of the test must be the left operand (">" ">=") or the right one
// ("<" "<="); "=" and "<>" do not care.
enum class TTestedOperand { Left, Right, Either };

struct TComparisonRow {
  std::string_view Operator;
  TTestedOperand X;
  std::span<const uint8_t> Constants;
  std::span<const uint8_t> Select;
};
constexpr TComparisonRow kComparisons[] = {
    {">", TTestedOperand::Left, kOneOverZero, kUnlessAbove},
    {">=", TTestedOperand::Left, kOneOverZero, kUnlessAboveOrEqual},
    {"<", TTestedOperand::Right, kOneOverZero, kUnlessAbove},
    {"<=", TTestedOperand::Right, kOneOverZero, kUnlessAboveOrEqual},
    {"=", TTestedOperand::Either, kOneOverZero, kUnlessEqual},
    {"<>", TTestedOperand::Either, kZeroOverOne, kUnlessEqual},
};

// Asked for every operator of every formula, in each pass over the tree: the
// first character turns away +, -, * and / before any row is read (every
// comparison begins with one of < = >, which lie side by side in ASCII).
static_assert(std::ranges::all_of(kComparisons, [](const TComparisonRow& Row) {
  return !Row.Operator.empty() && Row.Operator.front() >= '<' && Row.Operator.front() <= '>';
}));
const TComparisonRow* ComparisonRow(std::string_view Operator) {
  if (Operator.empty() || Operator.front() < '<' || Operator.front() > '>') return nullptr;
  for (const TComparisonRow& Row : kComparisons) {
    if (Row.Operator.front() == Operator.front() && Row.Operator == Operator) return &Row;
  }
  return nullptr;
}

// ---- if(c, a, b) ------------------------------------------------------------------

constexpr auto kChoiceTest = std::to_array<uint8_t>({
    0xD9, 0xEE,                          //  0 fldz
    0xDF, 0xE9,                          //  2 fucomip st(0), st(1): 0 against c
    0x0F, 0x8A, 0x00, 0x00, 0x00, 0x00,  //  4 jp end (c is a NaN: it is the result)
    0xDD, 0xD8,                          // 10 fstp st(0)
    0x0F, 0x84, 0x00, 0x00, 0x00, 0x00,  // 12 je second arm
});
static_assert(kChoiceNaNJumpField == 6 && kChoiceZeroJumpField == 14);

}  // namespace

constinit const TStandardTemplates kStandardTemplates = {
    .Floor = kFloorTemplate,
    .Ceil = kCeilTemplate,
    .Round = kRoundTemplate,
    .Trunc = kTruncTemplate,
    .Frac = kFracTemplate,
    .Mod = kModTemplate,
    .Atan2 = kAtan2Template,
    .Hypot = kHypotTemplate,
    .Cbrt = kCbrtTemplate,
    .Clamp = kClampTemplate,
    .Sum = kSumTemplate,
    .And = kAndTemplate,
    .Or = kOrTemplate,
    .Not = kNotTemplate,
};

std::span<const uint8_t> StandardTemplate(std::string_view Name) {
  const TFunctionRow* Row = CatalogueRow(Name);
  return Row != nullptr && Row->Set == TFunctionSet::Standard ? RowCode(*Row) : std::span<const uint8_t>{};
}

bool IsComparisonOperator(std::string_view Operator) { return ComparisonRow(Operator) != nullptr; }

TComparisonCode ComparisonCode(std::string_view Operator, bool ReversedForm) {
  TComparisonCode Code;
  const TComparisonRow* Row = ComparisonRow(Operator);
  if (Row == nullptr) return Code;
  auto Append = [&Code](std::span<const uint8_t> Piece) {
    std::copy(Piece.begin(), Piece.end(), Code.Bytes.begin() + static_cast<std::ptrdiff_t>(Code.Length));
    Code.Length += Piece.size();
  };
  // The normal form has the right operand in ST(0), the reversed the left.
  const TTestedOperand InTop = ReversedForm ? TTestedOperand::Left : TTestedOperand::Right;
  if (Row->X != TTestedOperand::Either && Row->X != InTop) Append(kExchange);
  Append(kCompareAndDrop);
  Append(Row->Constants);
  Append(Row->Select);
  Append(kKeepTop);
  return Code;
}

int32_t ComparisonCodeSize(std::string_view Operator) {
  return static_cast<int32_t>(
      std::max(ComparisonCode(Operator, false).Length, ComparisonCode(Operator, true).Length));
}

std::span<const uint8_t> ChoiceTest() { return kChoiceTest; }

bool IsChoiceFunction(const TFunction& Function) {
  return Function.Code == kChoiceTest.data() && Function.ArgsOnStack != 0 && Function.External == 0 &&
         Function.ArgsByEBX == 0 && Function.ParamCount == 3;
}

int32_t ChoiceCodeSize() { return static_cast<int32_t>(kChoiceTest.size() + kChoiceSkip.size()); }

}  // namespace quorix
