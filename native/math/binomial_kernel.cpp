// The binomial coefficient exactly from Pascal's triangle up to N = 66, else
// in 128-bit fixed point: from the factorial table (n! to 128 bits) while
// N <= 1754, beyond it the product of min(K, N - K) terms;
// either way about 2^-125 of relative error before the one rounding to 64
// bits, so the result is within 0.5 units and a little (0.5000001).
#include "native/math/binomial_kernel.h"

#include "native/math/fact_table.h"
#include "native/math/kernel_call.h"

namespace quorix {

namespace {

// M 2^(E - 127), M's top bit set.
struct TWide {
  TUint128 M;
  int64_t E;
};

constexpr TUint128 kTopBit = static_cast<TUint128>(1) << 127;
constexpr uint64_t kLow64 = ~0ull;

TWide Factorial(uint64_t N) {
  const TWideFactorial& F = kFactorialWide[N];
  return {static_cast<TUint128>(F.High) << 64 | F.Low, F.Exponent};
}

// The product's top 128 bits (truncated: below 2^-127 relative).
TWide Multiply(TWide A, TWide B) {
  const TUint128 A1 = A.M >> 64, A0 = A.M & kLow64, B1 = B.M >> 64, B0 = B.M & kLow64;
  const TUint128 P11 = A1 * B1, P10 = A1 * B0, P01 = A0 * B1, P00 = A0 * B0;
  const TUint128 Mid = (P00 >> 64) + (P10 & kLow64) + (P01 & kLow64);
  const TUint128 Top = P11 + (P10 >> 64) + (P01 >> 64) + (Mid >> 64);
  const TUint128 Low = Mid << 64 | (P00 & kLow64);
  if ((Top & kTopBit) != 0) return {Top, A.E + B.E + 1};
  return {Top << 1 | Low >> 127, A.E + B.E};
}

// A times a whole number m >= 1, truncated to 128 bits.
TWide MultiplySmall(TWide A, uint64_t Factor) {
  if (Factor == 1) return A;
  const TUint128 P1 = (A.M >> 64) * Factor, P0 = (A.M & kLow64) * Factor;
  const TUint128 Mid = (P0 >> 64) + (P1 & kLow64);
  const auto T2 = static_cast<uint64_t>((P1 >> 64) + (Mid >> 64));  // nonzero: the product is >= 2^128
  const auto T1 = static_cast<uint64_t>(Mid);
  const auto T0 = static_cast<uint64_t>(P0);
  const int Shift = __builtin_clzll(T2);
  TUint128 M = (static_cast<TUint128>(T2) << 64 | T1) << Shift;
  if (Shift > 0) M |= T0 >> (64 - Shift);
  return {M, A.E + 64 - Shift};
}

// A / B rounded to nearest 64 bits: Value in [1, 2) with the sign, Scale the
// power of two.
TKernelOutcome Quotient(TWide A, TWide B, bool Negative) {
  constexpr int kBits = 66;  // 64 and two rounding bits; the rest is sticky
  TUint128 R = A.M;
  const TUint128 D = B.M;
  int64_t Exponent = A.E - B.E;
  bool Carry = false;  // the bit above R's 128
  if (R < D) {
    Carry = (R & kTopBit) != 0;
    R <<= 1;
    --Exponent;
  }
  TUint128 Q = 0;
  for (int I = 0; I < kBits; ++I) {
    Q <<= 1;
    if (Carry || R >= D) {
      R -= D;  // modulo 2^128: with the carry the true remainder is below D
      Q |= 1;
    }
    Carry = (R & kTopBit) != 0;
    R <<= 1;
  }
  const bool Sticky = R != 0 || Carry;
  auto Significand = static_cast<uint64_t>(Q >> 2);
  const auto Rounding = static_cast<unsigned>(Q & 3);
  if (Rounding > 2 || (Rounding == 2 && (Sticky || (Significand & 1) != 0))) {
    if (++Significand == 0) {
      Significand = kExtendedIntegerBit;
      ++Exponent;
    }
  }
  const auto Sign = static_cast<uint16_t>(Negative ? kExtendedSign : 0);
  return {static_cast<int32_t>(TKernelFinish::Scale), {Significand, static_cast<uint16_t>(Sign | kExtendedBias)},
          WholeExtended(Exponent)};
}

// An argument as frndint leaves it.
struct TWhole {
  bool NaN = false;
  bool Infinite = false;
  bool Negative = false;
  bool Huge = false;       // |x| >= 2^63, infinities too
  uint64_t Magnitude = 0;  // when not Huge
  // (biased exponent, significand): the order of magnitudes.
  uint16_t Exponent = 0;
  uint64_t Significand = 0;
};

TWhole Decode(TExtendedBits X) {
  TWhole W;
  W.Negative = (X.SignExponent & kExtendedSign) != 0;
  W.Exponent = X.SignExponent & kExtendedExponentMask;
  W.Significand = X.Significand;
  if (W.Exponent == kExtendedExponentMask) {
    W.Infinite = X.Significand == kExtendedIntegerBit;
    W.NaN = !W.Infinite;
    W.Huge = true;
    return W;
  }
  if (W.Exponent == 0) {
    W.NaN = X.Significand != 0;  // a denormal is never whole: not what frndint leaves
    W.Negative = false;          // -0 is 0
    return W;
  }
  if ((X.Significand & kExtendedIntegerBit) == 0) {
    W.NaN = true;  // an unnormal: the x87 unit refuses it as an operand
    return W;
  }
  const int Power = W.Exponent - kExtendedBias;
  if (Power >= 63) {
    W.Huge = true;
  } else if (Power >= 0) {
    W.Magnitude = X.Significand >> (63 - Power);
  }
  if (W.Magnitude == 0 && !W.Huge) W.Negative = false;
  return W;
}

bool Greater(const TWhole& A, const TWhole& B) {
  return A.Exponent != B.Exponent ? A.Exponent > B.Exponent : A.Significand > B.Significand;
}
bool Equal(const TWhole& A, const TWhole& B) { return A.Exponent == B.Exponent && A.Significand == B.Significand; }

// Both min(K, N - K) >= 8200: C(N, K) >= C(2m, m) >= 4^m / (2 sqrt(m)), beyond
// 2^16384 for every m >= 8199.
constexpr uint64_t kAlwaysBeyondRange = 8200;
constexpr int32_t kBeyondRangeScale = 16384;

TKernelOutcome Settled(TExtendedBits Value) {
  return {static_cast<int32_t>(TKernelFinish::Scale), Value, kExtendedZero};
}
TKernelOutcome Invalid() { return {static_cast<int32_t>(TKernelFinish::Divide), kExtendedZero, kExtendedZero}; }
TKernelOutcome Overflow(bool Negative) {
  TExtendedBits One = kExtendedOne;
  if (Negative) One.SignExponent |= kExtendedSign;
  return {static_cast<int32_t>(TKernelFinish::Scale), One, WholeExtended(kBeyondRangeScale)};
}

// Pascal's triangle up to the last row whose every entry is below 2^63
// (C(66, 33) = 7.2e18), computed at compile time: the small coefficients
// (bico(49, 6), the lottery's) exactly, in one load.
constexpr int kPascalRows = 67;
struct TPascal {
  int64_t Row[kPascalRows][kPascalRows / 2 + 1];
};
constexpr TPascal MakePascal() {
  TPascal P{};
  for (int N = 0; N < kPascalRows; ++N) {
    for (int K = 0; K <= N / 2; ++K) {
      if (K == 0) {
        P.Row[N][K] = 1;
      } else {
        const int Left = K - 1, Right = K <= (N - 1) / 2 ? K : N - 1 - K;
        P.Row[N][K] = P.Row[N - 1][Left] + P.Row[N - 1][Right];
      }
    }
  }
  return P;
}
constexpr TPascal kPascal = MakePascal();
static_assert(kPascal.Row[49][6] == 13983816 && kPascal.Row[66][33] == 7219428434016265740LL);

// C(M, J) for J <= M - J, M < 2^64.
TKernelOutcome Choose(uint64_t M, uint64_t J, bool Negative) {
  if (J == 0) {
    TExtendedBits One = kExtendedOne;
    if (Negative) One.SignExponent |= kExtendedSign;
    return Settled(One);
  }
  if (J >= kAlwaysBeyondRange) return Overflow(Negative);
  if (M < static_cast<uint64_t>(kPascalRows)) {
    const int64_t Exact = kPascal.Row[M][J];
    return Settled(WholeExtended(Negative ? -Exact : Exact));
  }
  if (M <= static_cast<uint64_t>(kLastFactorialExtended)) {
    return Quotient(Factorial(M), Multiply(Factorial(J), Factorial(M - J)), Negative);
  }
  TWide Numerator{kTopBit, 0}, Denominator{kTopBit, 0};  // 1
  for (uint64_t I = 0; I < J; ++I) {
    Numerator = MultiplySmall(Numerator, M - I);
    Denominator = MultiplySmall(Denominator, I + 1);
  }
  return Quotient(Numerator, Denominator, Negative);
}

}  // namespace

TKernelOutcome EvaluateBinomial(TExtendedBits NBits, TExtendedBits KBits) {
  const TWhole N = Decode(NBits), K = Decode(KBits);
  if (N.NaN || K.NaN) return Invalid();
  if (K.Negative) return Settled(kExtendedZero);
  const bool KZero = !K.Huge && K.Magnitude == 0;
  if (!N.Negative) {
    if (Greater(K, N)) return Settled(kExtendedZero);
    if (N.Infinite) return K.Infinite ? Invalid() : Settled(KZero ? kExtendedOne : kExtendedInfinity);
    if (!N.Huge) {
      const uint64_t Rest = N.Magnitude - K.Magnitude;
      return Choose(N.Magnitude, K.Magnitude < Rest ? K.Magnitude : Rest, false);
    }
    if (KZero || Equal(K, N)) return Settled(kExtendedOne);
    // N >= 2K: the exponent of N above K's, or the same and no smaller significand.
    const bool TwiceK = N.Exponent > K.Exponent + 1 ||
                        (N.Exponent == K.Exponent + 1 && N.Significand >= K.Significand);
    if (!K.Huge && K.Magnitude >= kAlwaysBeyondRange) return Overflow(false);
    if (K.Huge && TwiceK) return Overflow(false);
    return Invalid();
  }
  // N < 0 <= K: (-1)^K C(K - N - 1, K), and min(K, -N - 1) terms.
  if (KZero) return Settled(kExtendedOne);
  if (N.Huge || K.Huge) return Invalid();
  const bool Negative = (K.Magnitude & 1) != 0;
  const uint64_t M = K.Magnitude + N.Magnitude - 1;
  const uint64_t Rest = N.Magnitude - 1;
  return Choose(M, K.Magnitude < Rest ? K.Magnitude : Rest, Negative);
}

int32_t BinomialForNativeCode(uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateBinomial(ReadKernelArgument(Area, 0), ReadKernelArgument(Area, 1));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

}  // namespace quorix
