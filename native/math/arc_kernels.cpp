// arcsin and arccos in 64- and 128-bit integers (see the header for
// the method and the bound).
#include "native/math/arc_kernels.h"

#include <cmath>

#include "native/math/kernel_call.h"
#include "native/math/wide_float.h"

namespace quorix {

namespace {

using namespace wide;

#include "native/math/atan_table.inc"

constexpr int32_t kTableBits = 8;
constexpr int32_t kFixed = 125;  // the fixed point angles are summed at
constexpr TUint128 Join(const uint64_t (&W)[2]) { return static_cast<TUint128>(W[0]) << 64 | W[1]; }
constexpr TUint128 kHalfPi = Join(kHalfPiAt125);
constexpr TUint128 kPi = Join(kPiAt125);

// The polynomial's coefficients 1/k at 2^64.
constexpr uint64_t Reciprocal64(uint64_t K) { return static_cast<uint64_t>((kOne << 64) / K); }
constexpr uint64_t kThird = Reciprocal64(3), kFifth = Reciprocal64(5), kSeventh = Reciprocal64(7),
                   kNinth = Reciprocal64(9);

uint64_t ProductShifted(uint64_t A, uint64_t B, int32_t Shift) {
  return static_cast<uint64_t>((static_cast<TUint128>(A) * B) >> Shift);
}

// A - B for positive A, B: the magnitude, and the sign in Negative.
TWide Minus(const TWide& A, const TWide& B) {
  if (B.M == 0) return A;
  if (A.M == 0) return {B.M, B.N, true};
  const bool Swap = B.N > A.N || (B.N == A.N && B.M > A.M);
  const TWide& Big = Swap ? B : A;
  const TWide& Small = Swap ? A : B;
  const int32_t Apart = Big.N - Small.N;
  const TUint128 Aligned = Apart >= 128 ? 0 : Small.M >> Apart;
  return Normalized(Big.M - Aligned, Big.N, Swap);
}

// A value (with its sign) in fixed point at 2^kFixed; |value| < 4.
TUint128 FixedMagnitude(const TWide& W) {
  const int32_t Down = 127 - kFixed - W.N;  // M 2^(N - 127) * 2^kFixed = M >> (127 - kFixed - N)
  if (W.M == 0 || Down >= 128) return 0;
  return W.M >> Down;
}

// atan(Y / X) for 0 <= Y <= X (X > 0), in [0, pi/4].
TWide AtanRatio(const TWide& Y, const TWide& X) {
  if (Y.M == 0) return {};
  const double Ratio = std::ldexp(static_cast<double>(High(Y.M)) / static_cast<double>(High(X.M)), Y.N - X.N);
  const auto J = static_cast<uint64_t>(std::lround(std::fmin(Ratio, 1.0) * (1 << kTableBits)));
  const TWide C = Normalized(J, 127 - kTableBits, false);  // j / 256, exact
  // d = (y - c x) / (x + c y)
  TWide D = Minus(Y, C.M == 0 ? TWide{} : Times(X, C));
  const bool DNegative = D.Negative;
  D.Negative = false;
  D = Over(D, C.M == 0 ? X : Plus(X, Times(Y, C)));
  // atan d = d (1 - e), e = u/3 - u^2/5 + u^3/7 - u^4/9 with u = d^2, at 2^80.
  if (D.M != 0) {
    const int32_t Down = 46 - 2 * D.N;  // u * 2^80 = MulHigh(M, M) >> (46 - 2N); N <= -9
    const TUint128 Square = MulHigh(D.M, D.M);
    const uint64_t U = Down >= 128 ? 0 : static_cast<uint64_t>(Square >> Down);
    const uint64_t U2 = ProductShifted(U, U, 80), U3 = ProductShifted(U2, U, 80), U4 = ProductShifted(U2, U2, 80);
    const uint64_t E = ProductShifted(U, kThird, 64) - ProductShifted(U2, kFifth, 64) +
                       ProductShifted(U3, kSeventh, 64) - ProductShifted(U4, kNinth, 64);
    D = Normalized(D.M - (MulHigh64(D.M, E) >> 16), D.N, false);
  }
  if (J == 0) return D;  // atan d itself, with d's own exponent
  const TUint128 Table = Join(kAtanTable[J]) >> (126 - kFixed);
  const TUint128 Angle = DNegative ? Table - FixedMagnitude(D) : Table + FixedMagnitude(D);
  return Normalized(Angle, 127 - kFixed, false);
}

// pi/2 - A or pi - A for 0 <= A <= pi/2.
TWide Turned(TUint128 Offset, const TWide& A) { return Normalized(Offset - FixedMagnitude(A), 127 - kFixed, false); }

// The angle of the point (X, Y), both >= 0, in [0, pi/2].
TWide Angle(const TWide& Y, const TWide& X) {
  const bool Steep = Y.N > X.N || (Y.N == X.N && Y.M > X.M);
  return Steep ? Turned(kHalfPi, AtanRatio(X, Y)) : AtanRatio(Y, X);
}

TKernelOutcome Finished(TKernelFinish Finish, TExtendedBits Value) { return {static_cast<int32_t>(Finish), Value, kExtendedZero}; }

TKernelOutcome Signed(TWide W, bool Negative) {
  W.Negative = Negative;
  return Rounded(W);
}

// x (1 + x^2 / C) for |x| < 2^-32 (arcsin: C = 6); the term is below
// 2^-64 of x, so double precision serves.
TKernelOutcome SmallOdd(TExtendedBits X, double C) {
  const int32_t Exponent = (X.SignExponent & kExtendedExponentMask) - kExtendedBias;
  const double Magnitude = std::ldexp(static_cast<double>(X.Significand), Exponent - 63);
  const auto Correction = static_cast<uint64_t>(std::ldexp(Magnitude * Magnitude / std::fabs(C), 128));
  const TUint128 M = static_cast<TUint128>(X.Significand) << 62;
  const TUint128 Change = MulHigh64(M, Correction) >> 64;  // M x^2 / |C|
  return Rounded(Normalized(C > 0 ? M + Change : M - Change, Exponent + 2, (X.SignExponent & kExtendedSign) != 0));
}

constexpr int32_t kSmallExponent = -32;

}  // namespace

TKernelOutcome EvaluateArcFunction(TArcFunction Function, TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  const bool Negative = (X.SignExponent & kExtendedSign) != 0;
  const bool Infinite = Biased == kExtendedExponentMask && X.Significand == kExtendedIntegerBit;
  if ((Biased == kExtendedExponentMask && !Infinite) || (Biased != 0 && (X.Significand & kExtendedIntegerBit) == 0)) {
    return Finished(TKernelFinish::Scale, X);  // NaNs and unsupported encodings: fscale's
  }
  const TWide HalfPi = Normalized(kHalfPi, 127 - kFixed, false);
  const int32_t Exponent = Biased - kExtendedBias;
  const bool Tiny = Biased == 0 || Exponent < kSmallExponent;
  // arcsin, arccos: |x| <= 1.
  if (Infinite || Exponent > 0 || (Exponent == 0 && X.Significand != kExtendedIntegerBit)) {
    return {static_cast<int32_t>(TKernelFinish::Divide), kExtendedZero, kExtendedZero};  // 0 / 0: NaN, invalid
  }
  if (Function == TArcFunction::Arcsin && Biased == 0) return Finished(TKernelFinish::Scale, X);
  if (Function == TArcFunction::Arcsin && Tiny) return SmallOdd(X, 6);
  if (Biased == 0 || (X.Significand == 0)) return Rounded(HalfPi);  // arccos of a zero or denormal
  const TWide A = Normalized(static_cast<TUint128>(X.Significand) << 64, Exponent, false);  // |x|
  // sqrt((1 - a)(1 + a)), both factors exact (a's last bit is above 2^-127 here).
  const TUint128 Unit = kOne << 127;
  const int32_t Down = -Exponent;  // a * 2^127 = A.M >> Down
  const TUint128 Scaled = Down >= 128 ? 0 : A.M >> Down;
  const TWide Below = Normalized(Unit - Scaled, 0, false);  // 0 for |x| = 1
  const TWide Root =
      Below.M == 0 ? TWide{} : SquareRoot(Times(Below, Normalized((Unit >> 1) + (Scaled >> 1), 1, false)));
  if (Function == TArcFunction::Arcsin) return Signed(Angle(A, Root), Negative);
  const TWide Theta = Angle(Root, A);  // arccos |x|
  return Negative ? Rounded(Turned(kPi, Theta)) : Rounded(Theta);
}

namespace {

int32_t ForNativeCode(TArcFunction Function, uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateArcFunction(Function, ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

}  // namespace

int32_t ArcsinForNativeCode(uint8_t* Area) { return ForNativeCode(TArcFunction::Arcsin, Area); }
int32_t ArccosForNativeCode(uint8_t* Area) { return ForNativeCode(TArcFunction::Arccos, Area); }

}  // namespace quorix
