// What the native code runs in front of a power body, instead of the body's
// tests, loop and logarithms, then a jump past the body. For an exponent E
// written as a number:
//   E = 0: 1, as the body gives it for every base;
//   E = 1, 2 and -1: the body's own repeated squaring, unrolled: the same
//     products in the same order (x^2 one fmul, x^-1 one division), so the
//     same bits and flags, without the tests, conversions and jumps;
//   E = 3 and 4: the same products with the square's rounding error kept
//     (EmitCompensatedPower): within 0.99 units, where they gave 1.2 and 1.9;
//   E = 0.5: the square root, correctly rounded where 2^(E log2 x) was not:
//     as C's pow, (-0)^0.5 = +0 and (-inf)^0.5 = +inf, a negative x the
//     invalid operation;
// and for every other exponent, known or not, native/power_kernel (within
// 0.5001 units for every x and y).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "native/extended.h"
#include "native/math/kernel_call.h"
#include "native/math/power_kernel.h"
#include "native/x87/x64_emit.h"

namespace quorix {

namespace x64 {

enum class TPowerPlan { Kernel, One, Squaring, SquareRoot };

// The largest E whose squaring stays near the kernel's accuracy (x^5 would
// round three times); of the negative ones only -1, a single division (the
// reciprocal of a rounded product rounds twice).
constexpr long double kLargestSquaringExponent = 4;

inline TPowerPlan PlanPower(bool Known, long double E) {
  if (!Known) return TPowerPlan::Kernel;
  if (E == 0) return TPowerPlan::One;
  if (E == 0.5L) return TPowerPlan::SquareRoot;
  if (E == std::nearbyint(E) && E >= -1 && E <= kLargestSquaringExponent) return TPowerPlan::Squaring;
  return TPowerPlan::Kernel;
}

constexpr uint8_t kFld1[] = {0xD9, 0xE8};              // fld1
constexpr uint8_t kFldTbyteOpcode = 0xDB;              // DB /5: fld tbyte m80
constexpr uint8_t kFldTbyteDigit = 5;
constexpr uint8_t kCopyTop[] = {0xD9, 0xC0};           // fld st(0)
constexpr uint8_t kExchangeOne[] = {0xD9, 0xC9};       // fxch st(1)
constexpr uint8_t kSquareTop[] = {0xD8, 0xC8};         // fmul st(0), st(0)
constexpr uint8_t kMultiplyBelow[] = {0xDC, 0xC9};     // fmul st(1), st(0): r *= p
constexpr uint8_t kDropTop[] = {0xDD, 0xD8};           // fstp st(0)
constexpr uint8_t kReciprocal[] = {0xD9, 0xE8,         // fld1
                                   0xDE, 0xF1};        // fdivrp st(1), st(0): 1 / r
// x on top: -0 and -inf lose their sign (C's pow gives +0 and +inf for
// them), everything else takes the root. fxam's C3 C2 C1 C0 in AH (EAX is
// the body's to change): -inf is C2 C1 C0, -0 is C3 C1.
constexpr uint8_t kPowerSquareRoot[] = {
    0xD9, 0xE5,        //  0 fxam
    0xDF, 0xE0,        //  2 fnstsw ax
    0x80, 0xE4, 0x47,  //  4 and ah, 0x47: C3 C2 C1 C0
    0x80, 0xFC, 0x07,  //  7 cmp ah, 0x07: -inf
    0x74, 0x09,        // 10 je 21
    0x80, 0xFC, 0x42,  // 12 cmp ah, 0x42: -0
    0x74, 0x04,        // 15 je 21
    0xD9, 0xFA,        // 17 fsqrt
    0xEB, 0x02,        // 19 jmp 23
    0xD9, 0xE1,        // 21 fabs
};

// fld tbyte [r15+disp32] of the base in the call's frame; gives the
// displacement's position.
template <class TOut>
size_t EmitLoadFromFrame(TOut& Out, int32_t FrameOffset) {
  Out.Byte(kRexB);
  Out.Byte(kFldTbyteOpcode);
  Out.Byte(static_cast<uint8_t>(kFrameModRM | kFldTbyteDigit << 3));
  const size_t DisplacementAt = Out.Size();
  Out.Int32(FrameOffset);
  return DisplacementAt;
}

// The exponent's steps after the base is loaded (the plan is not Body).
template <class TOut>
void EmitPowerOfBase(TOut& Out, TPowerPlan Plan, long double E) {
  if (Plan == TPowerPlan::SquareRoot) {
    Out.Bytes(kPowerSquareRoot);
    return;
  }
  // r = 1 and p = x; each bit from the lowest: a 1 multiplies r by p, and
  // while bits remain p is squared. r = 1 * p is p itself: r starts as a copy.
  auto M = static_cast<uint32_t>(std::fabs(E));
  bool HaveR = false;
  while (M != 0) {
    const bool Last = (M >> 1) == 0;
    if ((M & 1) != 0) {
      if (HaveR) {
        Out.Bytes(kMultiplyBelow);
      } else if (!Last) {
        Out.Bytes(kCopyTop);      // r, p: the copy becomes r below p
        Out.Bytes(kExchangeOne);
        HaveR = true;
      }
    }
    M >>= 1;
    if (M != 0) Out.Bytes(kSquareTop);
  }
  if (HaveR) Out.Bytes(kDropTop);
  if (E < 0) Out.Bytes(kReciprocal);
}

// x^3 and x^4 within a unit: x^2 = h + e exactly (Dekker: x split into two
// 32-bit halves by Veltkamp's 2^32 + 1, whose products are exact), then
// h x + e x and h^2 + 2 h e, rounding twice. Only for 2^-4000 < |x| < 2^4000,
// where neither the split nor a square leaves the range; the others (and
// infinities, NaNs) take the plain products. x is on top; LoadBase pushes
// it once more (x^3 needs it after the split).
constexpr uint8_t kSplitAndSquare[] = {
    0xD9, 0xC0,  //  0 fld st(0)
    0xDC, 0x0D, 0x00, 0x00, 0x00, 0x00,  //  2 fmul qword [rip+d]: c = (2^32 + 1) x (kSplitFactorAt)
    0xD9, 0xC0,  //  8 fld st(0)
    0xD8, 0xE2,  // 10 fsub st(0), st(2): c - x
    0xDE, 0xE9,  // 12 fsubp st(1), st(0): x1 = c - (c - x)
    0xDC, 0xE9,  // 14 fsub st(1), st(0): x2 = x - x1
    0xD9, 0xC0,  // 16 fld st(0)
    0xD8, 0xC8,  // 18 fmul st(0), st(0): x1^2
    0xD9, 0xC1,  // 20 fld st(1)
    0xD8, 0xC3,  // 22 fadd st(0), st(3): x1 + x2 = x
    0xD8, 0xC8,  // 24 fmul st(0), st(0): h = x^2 rounded
    0xDC, 0xE9,  // 26 fsub st(1), st(0): x1^2 - h
    0xD9, 0xCA,  // 28 fxch st(2)
    0xD8, 0xCB,  // 30 fmul st(0), st(3): x1 x2
    0xD8, 0xC0,  // 32 fadd st(0), st(0)
    0xDE, 0xC1,  // 34 faddp st(1), st(0): x1^2 - h + 2 x1 x2
    0xD9, 0xCA,  // 36 fxch st(2)
    0xD8, 0xC8,  // 38 fmul st(0), st(0): x2^2
    0xDE, 0xC2,  // 40 faddp st(2), st(0): h, e
};
constexpr size_t kSplitFactorAt = 4;
constexpr uint8_t kCubeFromSquare[] = {  // x, h, e
    0xDC, 0xCA,  // 0 fmul st(2), st(0): e x
    0xDE, 0xC9,  // 2 fmulp st(1), st(0): h x
    0xDE, 0xC1,  // 4 faddp st(1), st(0)
};
constexpr uint8_t kFourthFromSquare[] = {  // h, e
    0xD9, 0xC0,  //  0 fld st(0)
    0xD8, 0xC8,  //  2 fmul st(0), st(0): h^2
    0xD9, 0xCA,  //  4 fxch st(2)
    0xDE, 0xC9,  //  6 fmulp st(1), st(0): e h
    0xD8, 0xC0,  //  8 fadd st(0), st(0)
    0xDE, 0xC1,  // 10 faddp st(1), st(0)
};
// x on top: |x| against the range, x stays; CF/ZF of the two comparisons.
constexpr uint8_t kAbsoluteCopy[] = {
    0xD9, 0xC0,  // 0 fld st(0)
    0xD9, 0xE1,  // 2 fabs
};
constexpr uint8_t kFldTbyteRip[] = {0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00};  // fld tbyte [rip+d]
constexpr uint8_t kCompareAndPop[] = {0xDF, 0xE9};                         // fucomip st(0), st(1): quiet, a NaN x raises nothing
constexpr size_t kRipDispAt = 2;
constexpr size_t kRipFormSize = 6;
constexpr double kSplitFactor = 4294967297.0;  // 2^32 + 1
constexpr long double kCompensatedBelow = 0x1p4000L, kCompensatedAbove = 0x1p-4000L;
constexpr uint8_t kBelowOrEqualCondition = 0x6;  // jbe
constexpr uint8_t kAboveOrEqualCondition = 0x3;  // jae

// The RIP-relative displacement of the instruction at At to Target.
template <class TOut>
void PatchRip(TOut& Out, size_t At, size_t Target) {
  Out.PatchInt32(At + kRipDispAt, static_cast<int64_t>(Target) - static_cast<int64_t>(At + kRipFormSize));
}

template <class TOut>
void EmitConstant(TOut& Out, const void* Value, size_t Size) {
  Out.Bytes(static_cast<const uint8_t*>(Value), Size);
}

// x^3 or x^4 of x on top (E is 3 or 4); LoadBase pushes x again.
template <class TOut, class TLoad>
void EmitCompensatedPower(TOut& Out, long double E, TLoad LoadBase) {
  const size_t Skip = Out.Size();
  EmitJmpShort(Out, 0);  // past the constants
  const size_t Factor = Out.Size();
  EmitConstant(Out, &kSplitFactor, sizeof kSplitFactor);
  const size_t Below = Out.Size();
  EmitConstant(Out, &kCompensatedBelow, 10);
  const size_t Above = Out.Size();
  EmitConstant(Out, &kCompensatedAbove, 10);
  Out.PatchByte(Skip + 1, static_cast<uint8_t>(Out.Size() - (Skip + 2)));
  // 2^-4000 < |x| < 2^4000, or the plain products (a NaN too: unordered).
  Out.Bytes(kAbsoluteCopy);
  size_t At = Out.Size();
  Out.Bytes(kFldTbyteRip);
  PatchRip(Out, At, Below);
  Out.Bytes(kCompareAndPop);  // 2^4000 against |x|
  const size_t TooLarge = Out.Size();
  EmitJccShort(Out, kBelowOrEqualCondition, 0);
  At = Out.Size();
  Out.Bytes(kFldTbyteRip);
  PatchRip(Out, At, Above);
  Out.Bytes(kCompareAndPop);  // 2^-4000 against |x|
  const size_t TooSmall = Out.Size();
  EmitJccShort(Out, kAboveOrEqualCondition, 0);
  Out.Bytes(kDropTop);
  At = Out.Size();
  Out.Bytes(kSplitAndSquare);
  PatchRip(Out, At + kSplitFactorAt - kRipDispAt, Factor);
  if (E == 3) {
    LoadBase();
    Out.Bytes(kCubeFromSquare);
  } else {
    Out.Bytes(kFourthFromSquare);
  }
  const size_t Done = Out.Size();
  EmitJmp(Out, 0);
  const size_t Plain = Out.Size();
  Out.PatchByte(TooLarge + 1, static_cast<uint8_t>(Plain - (TooLarge + 2)));
  Out.PatchByte(TooSmall + 1, static_cast<uint8_t>(Plain - (TooSmall + 2)));
  Out.Bytes(kDropTop);
  EmitPowerOfBase(Out, TPowerPlan::Squaring, E);
  Out.PatchInt32(Done + 1, static_cast<int64_t>(Out.Size()) - static_cast<int64_t>(Done + 5));
}

}  // namespace x64

}  // namespace quorix
