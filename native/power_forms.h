// What the native code runs in front of a power body whose exponent is a
// number known at compile time, instead of the body's tests and loop:
//   E = 0: 1, as the body gives it for every base;
//   E whole, |E| <= 2147483647: the body's own repeated squaring, unrolled:
//     the same products in the same order (x^2 one fmul, x^-1 one division),
//     so the same bits and flags, without the tests, conversions and jumps;
//   E = 0.5: the square root, correctly rounded where 2^(E log2 x) was not:
//     as C's pow, (-0)^0.5 = +0 and (-inf)^0.5 = +inf, a negative x the
//     invalid operation;
// then a jump past the body. Other exponents run the body.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "native/extended.h"
#include "native/x64_emit.h"

namespace quorix {

namespace x64 {

enum class TPowerPlan { Body, One, Squaring, SquareRoot };

// The largest |E| the body powers by squaring (its 32-bit conversion).
constexpr long double kLargestSquaringExponent = 2147483647.0L;

inline TPowerPlan PlanConstantPower(long double E) {
  if (E == 0) return TPowerPlan::One;
  if (E == 0.5L) return TPowerPlan::SquareRoot;
  if (E == std::nearbyint(E) && std::fabs(E) <= kLargestSquaringExponent) return TPowerPlan::Squaring;
  return TPowerPlan::Body;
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

}  // namespace x64

}  // namespace quorix
