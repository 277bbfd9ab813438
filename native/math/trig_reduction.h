// Sine, cosine, tangent and cotangent of any finite 80-bit argument, for the
// native code that stands in for fsin, fcos, fptan and fsincos. The x87
// instructions reduce their argument with a 66-bit pi, so near multiples of
// pi/2 and for large arguments they lose digits, and beyond 2^63 they give up.
//
// Everything here is integer arithmetic: the native code calls in with the
// formula's values still on the x87 stack (up to eight of them), so this code
// must not touch the x87 unit, and it must not depend on the caller's control
// word either.
//
// The reduction is Payne-Hanek at every magnitude: x * 2/pi is formed from the
// 64-bit significand and a 256-bit window of a table of the bits of 2/pi, which
// costs four 64-bit multiplications whatever the exponent, so a separate
// Cody-Waite path for moderate arguments would save nothing. The result of the
// window product has 254 fraction bits; the closest an 80-bit value comes to a
// multiple of pi/2 is about 2^-80 (relative to pi/2), so the reduced argument
// keeps more than 100 correct bits. The kernels take sin and cos of the
// nearest j pi/1024 from a table and series of three terms for the rest, the
// leading products in 128 bits and the tails in 64 (tiny r: a longer series
// alone, with r's own exponent), one Newton step for the quotient of
// tan and cot, all in 128-bit fixed point, and round once to the 64-bit
// significand: correctly rounded but within 2^-12 units of a midpoint.
#pragma once

#include <cstdint>

namespace quorix {

__extension__ typedef unsigned __int128 TUint128;

// An 80-bit x87 value as bits: significand with explicit integer bit, then the
// sign (bit 15) and the exponent biased by 16383.
struct TExtendedBits {
  uint64_t Significand = 0;
  uint16_t SignExponent = 0;
};

// x = (4n + Quadrant) * pi/2 + r with |r| <= pi/4, for finite normal x.
// |r| = Mantissa * 2^(Exponent - 127) with bit 127 of Mantissa set, or 0.
struct TReducedArgument {
  TUint128 Mantissa = 0;
  int32_t Exponent = 0;
  bool Negative = false;
  int32_t Quadrant = 0;
};

// Finite normal values only: biased exponent 1 to 32766, integer bit set.
bool IsFiniteNormal(TExtendedBits X);
TReducedArgument ReduceByQuarterTurns(TExtendedBits X);

// What the native code stands in for. The values are passed as they are.
enum class TTrigFunction : int32_t {
  Sin = 0,     // fsin
  Cos = 1,     // fcos
  Tan = 2,     // fptan: tan x below the 1.0 it pushes
  Cot = 3,     // fptan; fdivrp st(1), st(0): 1 / tan x
  SinCos = 4,  // fsincos: cos x above sin x
};

// The function of a finite normal X, rounded to nearest; SinCos gives the sine
// in Result and the cosine in Second.
void EvaluateTrig(TTrigFunction Function, TExtendedBits X, TExtendedBits& Result, TExtendedBits& Second);

// The routine the native code calls (System V): Slot holds x (10 bytes) and
// receives the result, and for SinCos the cosine at Slot + 16. Returns 0 when
// it wrote the result, 1 when x is not a finite normal value (zero, denormal,
// infinity, NaN, unsupported encodings): the instruction itself then handles x,
// exceptions and all, and Slot is unchanged.
int32_t TrigForNativeCode(uint8_t* Slot, int32_t Function);

}  // namespace quorix
