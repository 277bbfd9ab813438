// hypot and cbrt in 64- and 128-bit integers (see the header for the method
// and the bound).
#include "native/math/root_kernels.h"

#include <cmath>

#include "native/math/kernel_call.h"
#include "native/math/wide_float.h"

namespace quorix {

namespace {

using namespace wide;

// With the top exponent, only the bare integer bit is an infinity, so every other significand
// counts as NaN. Below it, a nonzero exponent needs the integer bit; zeros and denormals (biased
// 0) pass.
bool IsNaNOrUnsupported(TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  if (Biased == kExtendedExponentMask) return X.Significand != kExtendedIntegerBit;
  return Biased != 0 && (X.Significand & kExtendedIntegerBit) == 0;
}

bool IsInfinite(TExtendedBits X) {
  return (X.SignExponent & kExtendedExponentMask) == kExtendedExponentMask && X.Significand == kExtendedIntegerBit;
}

// |x| for a finite x, denormals normalized; zero: M = 0.
TWide Magnitude(TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  // Biased 0 means the same power as biased 1. The smallest denormal, significand 1, thus starts
  // at -16382 and normalizes to N = -16445.
  return Normalized(static_cast<TUint128>(X.Significand) << 64, (Biased == 0 ? 1 : Biased) - kExtendedBias, false);
}

// Rounded to 64 bits, the exponent left to the native code's fscale: Value
// in [1, 2), Scale the power of two.
TKernelOutcome RoundedScaled(const TWide& W, bool Negative) {
  // Negative is ignored here: a zero comes out as +0.
  if (W.M == 0) return {static_cast<int32_t>(TKernelFinish::Scale), kExtendedZero, kExtendedZero};
  TWide Unit = W;
  Unit.N = 0;
  Unit.Negative = Negative;
  TKernelOutcome Outcome = Rounded(Unit);
  // A significand of all ones can round up to 2.0, biased 16384: Carry is then 1, the value goes
  // back to 1.0 and the scale grows by one. The subtraction never reaches the sign bit.
  const int32_t Carry = (Outcome.Value.SignExponent & kExtendedExponentMask) - kExtendedBias;  // 0, or 1 rounded up
  Outcome.Value.SignExponent = static_cast<uint16_t>(Outcome.Value.SignExponent - Carry);
  Outcome.Scale = WholeExtended(static_cast<int64_t>(W.N) + Carry);
  return Outcome;
}

TKernelOutcome AsItIs(TExtendedBits X) { return {static_cast<int32_t>(TKernelFinish::Scale), X, kExtendedZero}; }

// 1/3 = (4/3) 2^-2.
const TWide kThird{(kOne << 127) / 3 * 4 + 1, -2, false};

}  // namespace

TKernelOutcome EvaluateHypot(TExtendedBits X, TExtendedBits Y) {
  if (IsNaNOrUnsupported(X)) return AsItIs(X);
  if (IsNaNOrUnsupported(Y)) return AsItIs(Y);
  if (IsInfinite(X) || IsInfinite(Y)) return AsItIs(kExtendedInfinity);
  const TWide A = Magnitude(X);
  const TWide B = Magnitude(Y);
  // If both are zero, B is zero too and the result is +0.
  if (A.M == 0) return RoundedScaled(B, false);
  if (B.M == 0) return RoundedScaled(A, false);
  return RoundedScaled(SquareRoot(Plus(Times(A, A), Times(B, B))), false);
}

TKernelOutcome EvaluateCbrt(TExtendedBits X) {
  if (IsNaNOrUnsupported(X) || IsInfinite(X)) return AsItIs(X);
  const TWide A = Magnitude(X);
  // Returned here because RoundedScaled would lose the sign of -0.
  if (A.M == 0) return AsItIs(X);  // +-0
  // |x| = m 2^(3q + k), k in 0..2: cbrt = cbrt(m 2^k) 2^q.
  const int32_t Q = (A.N >= 0 ? A.N : A.N - 2) / 3;
  // Q is a floor, hence the 2 taken off a negative N before the truncating division: N = -4 gives
  // Q = -2 and k = 2.
  const TWide Reduced{A.M, A.N - 3 * Q, false};  // in [1, 8)
  const double Estimate = std::cbrt(std::ldexp(static_cast<double>(High(Reduced.M)), Reduced.N - 63));
  int Exponent = 0;
  const double Fraction = std::frexp(Estimate, &Exponent);  // in [0.5, 1)
  // Fraction times 2^64 lies in [2^63, 2^64), so it fits the word with its top bit set. An
  // estimate of 1.5 is 0.75 * 2^1, hence N = 0.
  const TWide Y0{static_cast<TUint128>(static_cast<uint64_t>(std::ldexp(Fraction, 64))) << 64, Exponent - 1, false};
  // For m = 8 and y0 = 2 this is 4 + 8 / 4 = 6, and a third of it is 2.
  const TWide Step = Plus(Plus(Y0, Y0), Over(Reduced, Times(Y0, Y0)));
  TWide Root = Times(Step, kThird);
  Root.N += Q;
  return RoundedScaled(Root, (X.SignExponent & kExtendedSign) != 0);
}

int32_t HypotForNativeCode(uint8_t* Area) {
  // Both arguments are read before anything is written to the area.
  const TKernelOutcome Outcome = EvaluateHypot(ReadKernelArgument(Area, 0), ReadKernelArgument(Area, 1));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

int32_t CbrtForNativeCode(uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateCbrt(ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

}  // namespace quorix
