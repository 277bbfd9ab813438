// The logarithms in 64- and 128-bit integers (see the header for the method
// and the bound).
#include "native/math/log_kernels.h"

#include <cmath>

#include "native/math/kernel_call.h"
#include "native/math/wide_float.h"

namespace quorix {

namespace {

using namespace wide;

struct TLogEntry {
  uint64_t Inverse;  // inv_j * 2^63
  uint64_t High;     // -ln(inv_j) * 2^127, two words
  uint64_t Low;
};

#include "native/math/log_table.inc"

__extension__ typedef __int128 TInt128;

constexpr int32_t kTableBits = 8;
constexpr int32_t kSumScale = 113;  // the fixed point of the sum: |ln x| < 2^14

constexpr TUint128 Join(uint64_t H, uint64_t L) { return static_cast<TUint128>(H) << 64 | L; }

constexpr TUint128 kLn2 = Join(kLn2At113[0], kLn2At113[1]);
constexpr TUint128 kInverseLn2 = Join(kInverseLn2At127[0], kInverseLn2At127[1]);
constexpr TUint128 kInverseLn10 = Join(kInverseLn10At128[0], kInverseLn10At128[1]);

// P's coefficients at 2^63: 1/2 - r/3 + r^2 (1/4 - r/5) + r^4 (1/6 - r/7 + r^2/8).
constexpr int64_t Reciprocal63(int64_t K) { return static_cast<int64_t>((kOne << 63) / static_cast<TUint128>(K)); }
constexpr int64_t kHalf = Reciprocal63(2), kThird = Reciprocal63(3), kQuarter = Reciprocal63(4),
                  kFifth = Reciprocal63(5), kSixth = Reciprocal63(6), kSeventh = Reciprocal63(7),
                  kEighth = Reciprocal63(8);

int64_t Product63(int64_t A, int64_t B) { return static_cast<int64_t>((static_cast<TInt128>(A) * B) >> 63); }

// P(r) * 2^63 from S = r * 2^71 (|S| < 2^62): within 0.4987 .. 0.5014.
int64_t TailPolynomial(int64_t S) {
  const int64_t R = S >> 8;  // r * 2^63
  const int64_t R2 = Product63(R, R);
  const int64_t R4 = Product63(R2, R2);
  const int64_t A = kHalf - Product63(R, kThird);
  const int64_t B = kQuarter - Product63(R, kFifth);
  const int64_t C = kSixth - Product63(R, kSeventh) + Product63(R2, kEighth);
  return A + Product63(R2, B) + Product63(R4, C);
}

// ln x for a finite x = M 2^(Exponent - 127) > 0, M's top bit set.
TWide LnCore(TUint128 M, int32_t Exponent) {
  const uint64_t Top = High(M);
  const auto J = static_cast<size_t>(((Top - kExtendedIntegerBit) + (1ull << (62 - kTableBits))) >> (63 - kTableBits));
  const TLogEntry& Entry = kLogTable[J];
  const int32_t E = Exponent + (J == (1u << kTableBits) ? 1 : 0);
  // r * 2^126 = (m inv_j - 1) * 2^126, exact for a 64-bit m.
  const TUint128 Lower = static_cast<TUint128>(Low(M)) * Entry.Inverse;
  const auto R = static_cast<TInt128>(static_cast<TUint128>(Top) * Entry.Inverse + High(Lower) - (kOne << 126));
  const bool Negative = R < 0;
  const auto S = static_cast<int64_t>(R >> (126 - 71));  // r * 2^71
  const int64_t P = TailPolynomial(S);                    // at 2^63
  const auto SMagnitude = static_cast<uint64_t>(Negative ? -S : S);
  if (E == 0 && Entry.High == 0) {
    // Near 1: ln x = r (1 - r P), with r's own exponent: r = m - 1 (at
    // 2^127), or -r = 1 - m/2 (at 2^128), exact for every M.
    const TUint128 Magnitude = J == 0 ? M - (kOne << 127) : 0 - M;
    if (Magnitude == 0) return {};
    const TWide Rw = Normalized(Magnitude, J == 0 ? 0 : -1, Negative);
    // r^2 P with r's precision (a fixed scale would keep only a few of its
    // bits for tiny r): M (M 2^(N - 127)) P = MulHigh(M, M P / 2) 2^(N + 2).
    const TUint128 HalfMP = MulHigh64(Rw.M, static_cast<uint64_t>(P));
    const int32_t Down = -(Rw.N + 2);  // at least 7: |r| < 2^-8.9
    const TUint128 Change = Down >= 128 ? 0 : (MulHigh(Rw.M, HalfMP) >> Down) >> 1;
    const TUint128 Half = Rw.M >> 1;
    return Normalized(Negative ? Half + Change : Half - Change, Rw.N + 1, Negative);
  }
  const TUint128 Square = static_cast<TUint128>(SMagnitude) * SMagnitude;                  // r^2 * 2^142
  const auto Tail = static_cast<TInt128>(MulHigh64(Square, static_cast<uint64_t>(P)) >> (142 + 63 - 64 - kSumScale));
  const TInt128 Sum = static_cast<TInt128>(E) * static_cast<TInt128>(kLn2) +
                      static_cast<TInt128>(Join(Entry.High, Entry.Low) >> (127 - kSumScale)) + (R >> (126 - kSumScale)) -
                      Tail;
  const bool SumNegative = Sum < 0;
  return Normalized(static_cast<TUint128>(SumNegative ? -Sum : Sum), 127 - kSumScale, SumNegative);
}

TKernelOutcome Finished(TKernelFinish Finish, TExtendedBits Value, TExtendedBits Scale) {
  return {static_cast<int32_t>(Finish), Value, Scale};
}

// ---- The inverse hyperbolic functions: their argument to ln in 128 bits ----------------
// Each step below errs by a few units of 2^-127 relative (the square root by
// 2^-121), so ln sees its argument q to about 2^-120; near q = 1 (arcsinh
// and arctanh of small x, arccosh near 1) q - 1 is itself at least 2^-32,
// so r keeps 88 bits or more.

// x (1 + C x^2) for |x| < 2^-20: the correction, below 2^-40, in double
// precision is plenty.
TKernelOutcome SmallOdd(TExtendedBits X, double C) {
  const int32_t Exponent = (X.SignExponent & kExtendedExponentMask) - kExtendedBias;
  const double Magnitude = std::ldexp(static_cast<double>(X.Significand), Exponent - 63);
  const auto Correction = static_cast<uint64_t>(std::ldexp(std::fabs(C) * Magnitude * Magnitude, 104));
  const TUint128 M = static_cast<TUint128>(X.Significand) << 62;  // |x| = M * 2^(Exponent + 2 - 127)
  const TUint128 Change = MulHigh64(M, Correction) >> 40;
  return Rounded(Normalized(C > 0 ? M + Change : M - Change, Exponent + 2, (X.SignExponent & kExtendedSign) != 0));
}

constexpr int32_t kSmallExponent = -20;  // below, arcsinh and arctanh take their series

TKernelOutcome Invalid() { return Finished(TKernelFinish::Divide, kExtendedZero, kExtendedZero); }  // 0 / 0

}  // namespace

TKernelOutcome EvaluateLogFunction(TLogFunction Function, TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  const bool Negative = (X.SignExponent & kExtendedSign) != 0;
  const TExtendedBits MinusOne{kExtendedIntegerBit, static_cast<uint16_t>(kExtendedBias | kExtendedSign)};
  if (Biased == kExtendedExponentMask) {
    // +inf stays; NaNs and unsupported encodings go to fscale as they are;
    // -inf is a negative argument.
    if (X.Significand != kExtendedIntegerBit || !Negative) return Finished(TKernelFinish::Scale, X, kExtendedZero);
    return Finished(TKernelFinish::Divide, kExtendedZero, kExtendedZero);
  }
  if (Biased != 0 && (X.Significand & kExtendedIntegerBit) == 0) {
    return Finished(TKernelFinish::Scale, X, kExtendedZero);  // an unnormal: fscale's invalid operation
  }
  if (X.Significand == 0) return Finished(TKernelFinish::Divide, MinusOne, kExtendedZero);  // +-0: -inf
  if (Negative) return Finished(TKernelFinish::Divide, kExtendedZero, kExtendedZero);  // NaN, invalid
  // Denormals normalized.
  const int32_t Lead = 63 - __builtin_clzll(X.Significand);
  const uint64_t Significand = X.Significand << (63 - Lead);
  const int32_t Exponent = (Biased == 0 ? 1 : Biased) - kExtendedBias - (63 - Lead);
  TWide W = LnCore(static_cast<TUint128>(Significand) << 64, Exponent);
  if (W.M != 0 && Function != TLogFunction::Ln) {
    const bool Two = Function == TLogFunction::Log2;
    W = Normalized(MulHigh(W.M, Two ? kInverseLn2 : kInverseLn10), W.N + 1 + (Two ? 0 : -1), W.Negative);
  }
  return Rounded(W);
}

namespace {

// ln of a finite positive x (denormals normalized).
TWide LnOfPositive(TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  const int32_t Lead = 63 - __builtin_clzll(X.Significand);
  const int32_t Exponent = (Biased == 0 ? 1 : Biased) - kExtendedBias - (63 - Lead);
  return LnCore(static_cast<TUint128>(X.Significand << (63 - Lead)) << 64, Exponent);
}

TExtendedBits Signed(TExtendedBits X, bool Negative) {
  return {X.Significand, static_cast<uint16_t>((X.SignExponent & kExtendedExponentMask) | (Negative ? kExtendedSign : 0))};
}

}  // namespace

TKernelOutcome EvaluateLogBase(TExtendedBits X, TExtendedBits Y) {
  const auto Kind = [](TExtendedBits V) {
    const int32_t Biased = V.SignExponent & kExtendedExponentMask;
    if (Biased == kExtendedExponentMask) return V.Significand == kExtendedIntegerBit ? 3 : 4;  // inf, NaN
    if (Biased != 0 && (V.Significand & kExtendedIntegerBit) == 0) return 4;                   // unsupported
    return V.Significand == 0 ? 0 : 1;                                                          // zero, finite
  };
  const int KindX = Kind(X), KindY = Kind(Y);
  if (KindX == 4) return Finished(TKernelFinish::Scale, X, kExtendedZero);
  if (KindY == 4) return Finished(TKernelFinish::Scale, Y, kExtendedZero);
  const bool NegativeX = (X.SignExponent & kExtendedSign) != 0 && KindX != 0;
  const bool NegativeY = (Y.SignExponent & kExtendedSign) != 0 && KindY != 0;
  if (NegativeX || NegativeY) return Finished(TKernelFinish::Divide, kExtendedZero, kExtendedZero);  // NaN, invalid
  // ln y as the divisor the native code may need: rounded, or infinite.
  const TWide Ly = KindY == 1 ? LnOfPositive(Y) : TWide{};
  const TExtendedBits LnY = KindY == 3 ? kExtendedInfinity
                          : KindY == 0 ? Signed(kExtendedInfinity, true)
                                       : Rounded(Ly).Value;
  const TExtendedBits One{kExtendedIntegerBit, kExtendedBias};
  if (KindX == 0) {
    // ln x = -inf with fyl2x's zero divide: -+1 / 0 with the sign of -inf / ln y
    // (ln y = +-0 or +-inf: the template's 1 / log2 y decides it the same way).
    const bool Positive = KindY == 0 || (KindY == 1 && Ly.M != 0 && Ly.Negative);
    return Finished(TKernelFinish::Divide, Signed(One, !Positive), kExtendedZero);
  }
  if (KindX == 3) {
    if (KindY == 1 && Ly.M == 0) return Finished(TKernelFinish::Divide, One, kExtendedZero);  // inf * 1/0
    return Finished(TKernelFinish::Divide, kExtendedInfinity, LnY);
  }
  const TWide Lx = LnOfPositive(X);
  if (KindY != 1 || Lx.M == 0 || Ly.M == 0) {
    // An infinite or zero ln y, ln x = 0, ln y = 0: the quotient of the
    // rounded values is exact or +-0, +-inf, NaN with the division's flags.
    return Finished(TKernelFinish::Divide, Rounded(Lx).Value, KindY == 1 && Ly.M == 0 ? kExtendedZero : LnY);
  }
  TWide Q = Over(Lx, Ly);
  Q.Negative = Lx.Negative != Ly.Negative;
  return Rounded(Q);
}

int32_t LogBaseForNativeCode(uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateLogBase(ReadKernelArgument(Area, 0), ReadKernelArgument(Area, 1));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

TKernelOutcome EvaluateInverseHyperbolic(TInverseHyperbolic Function, TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  const bool Negative = (X.SignExponent & kExtendedSign) != 0;
  const bool Infinite = Biased == kExtendedExponentMask && X.Significand == kExtendedIntegerBit;
  const bool Zero = Biased == 0 && X.Significand == 0;
  // NaNs and unsupported encodings go to fscale as they are.
  if ((Biased == kExtendedExponentMask && !Infinite) || (Biased != 0 && (X.Significand & kExtendedIntegerBit) == 0)) {
    return Finished(TKernelFinish::Scale, X, kExtendedZero);
  }
  const int32_t Exponent = Biased - kExtendedBias;
  switch (Function) {
    case TInverseHyperbolic::Arcsinh: {
      if (Infinite || Biased == 0) return Finished(TKernelFinish::Scale, X, kExtendedZero);
      if (Exponent < kSmallExponent) return SmallOdd(X, -1.0 / 6);
      const TWide A = WideOf(X);  // |x|
      const TWide One{kOne << 127, 0, false};
      const TWide Q = Plus(A, SquareRoot(Plus(Times(A, A), One)));
      TWide L = LnCore(Q.M, Q.N);
      L.Negative = Negative;
      return Rounded(L);
    }
    case TInverseHyperbolic::Arccosh: {
      if (Infinite && !Negative) return Finished(TKernelFinish::Scale, X, kExtendedZero);
      if (Negative || Biased == 0 || Infinite || Exponent < 0) return Invalid();
      const TWide A = WideOf(X);
      // x - 1 exactly, and x + 1 with a bit of headroom; beyond 2^127 the 1 is below every bit kept.
      const TUint128 Unit = Exponent >= 127 ? 0 : kOne << (127 - Exponent);
      const TWide Below = Normalized(A.M - Unit, Exponent, false);
      if (Below.M == 0) return Rounded({});  // arccosh 1 = +0
      const TWide Above = Normalized((A.M >> 1) + (Unit >> 1), Exponent + 1, false);
      const TWide Q = Plus(A, SquareRoot(Times(Below, Above)));
      return Rounded(LnCore(Q.M, Q.N));
    }
    case TInverseHyperbolic::Arctanh: {
      if (Infinite || Exponent > 0) return Invalid();
      if (Zero || Biased == 0) return Finished(TKernelFinish::Scale, X, kExtendedZero);
      if (Exponent == 0) {
        if (X.Significand != kExtendedIntegerBit) return Invalid();  // |x| > 1
        const TExtendedBits One{kExtendedIntegerBit, static_cast<uint16_t>(kExtendedBias | (X.SignExponent & kExtendedSign))};
        return Finished(TKernelFinish::Divide, One, kExtendedZero);  // +-1 / 0: +-inf, zero divide
      }
      if (Exponent < kSmallExponent) return SmallOdd(X, 1.0 / 3);
      // (1 + a) / (1 - a), both exact at 2^-127 (a has at most 84 bits below 1).
      const TUint128 A = (static_cast<TUint128>(X.Significand) << 64) >> -Exponent;  // a * 2^127
      const TWide Q = Over(Normalized((A >> 1) + (kOne << 126), 1, false), Normalized((kOne << 127) - A, 0, false));
      TWide L = LnCore(Q.M, Q.N);
      L.N -= 1;  // halved
      L.Negative = Negative;
      return Rounded(L);
    }
  }
  return Invalid();
}

namespace {

int32_t ForNativeCode(TLogFunction Function, uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateLogFunction(Function, ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

}  // namespace

int32_t ArcsinhForNativeCode(uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateInverseHyperbolic(TInverseHyperbolic::Arcsinh, ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}
int32_t ArccoshForNativeCode(uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateInverseHyperbolic(TInverseHyperbolic::Arccosh, ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}
int32_t ArctanhForNativeCode(uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateInverseHyperbolic(TInverseHyperbolic::Arctanh, ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

int32_t LnForNativeCode(uint8_t* Area) { return ForNativeCode(TLogFunction::Ln, Area); }
int32_t Log2ForNativeCode(uint8_t* Area) { return ForNativeCode(TLogFunction::Log2, Area); }
int32_t Log10ForNativeCode(uint8_t* Area) { return ForNativeCode(TLogFunction::Log10, Area); }

}  // namespace quorix
