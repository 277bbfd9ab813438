// e^x and the hyperbolic functions in 64- and 128-bit integers (see the
// header for the method and the bound).
#include "native/math/exp_kernels.h"

#include <cmath>

#include "native/math/kernel_call.h"
#include "native/math/wide_float.h"

namespace quorix {

namespace {

#include "native/math/exp2_table.inc"

constexpr int32_t kTableBits = 9;  // 2^(j/512)
constexpr int32_t kWScale = 128 + kTableBits;  // w's scale in 128 bits

uint64_t High(TUint128 V) { return static_cast<uint64_t>(V >> 64); }
uint64_t Low(TUint128 V) { return static_cast<uint64_t>(V); }
constexpr TUint128 Join(const uint64_t (&Words)[2]) { return static_cast<TUint128>(Words[0]) << 64 | Words[1]; }

constexpr TUint128 kLn2 = Join(kLn2Words);      // ln 2 * 2^128
constexpr TUint128 kLog2E = Join(kLog2EWords);  // log2 e * 2^127
constexpr TUint128 kOne = static_cast<TUint128>(1);

// The upper 128 bits of the 256-bit product, the low product's low half left
// out: at most 3 below the true value.
TUint128 MulHigh(TUint128 A, TUint128 B) {
  return static_cast<TUint128>(High(A)) * High(B) + ((static_cast<TUint128>(High(A)) * Low(B)) >> 64) +
         ((static_cast<TUint128>(Low(A)) * High(B)) >> 64);
}

uint64_t ProductShifted(uint64_t A, uint64_t B, int32_t Shift) {
  return static_cast<uint64_t>((static_cast<TUint128>(A) * B) >> Shift);
}

// V or -V (two's complement) by a mask of all ones or zeros.
uint64_t Signed(uint64_t V, uint64_t Mask) { return (V ^ Mask) - Mask; }
TUint128 Signed(TUint128 V, uint64_t Mask) {
  const TUint128 Wide = static_cast<TUint128>(Mask) << 64 | Mask;
  return (V ^ Wide) - Wide;
}

// The polynomial's coefficients, each at the scale its comment gives.
constexpr uint64_t kSixth = static_cast<uint64_t>((kOne << 64) / 6);       // 1/6 at 2^64
constexpr uint64_t kTwentyFourth = static_cast<uint64_t>((kOne << 66) / 24);  // 1/24 at 2^66
constexpr uint64_t kOneTwentieth = static_cast<uint64_t>((kOne << 64) / 120);  // 1/120 at 2^64
constexpr uint64_t kSevenTwentieth = static_cast<uint64_t>((kOne << 70) / 720);  // 1/720 at 2^70

// A positive value M * 2^(N - 124).
struct TScaled {
  TUint128 M;
  int32_t N;
};

// e^x for x = -+ Significand * 2^(Exponent - 63), Exponent in [-70, 14]:
// M in about [2^123.99, 2^125.01].
TScaled ExpCore(uint64_t Significand, int32_t Exponent, bool Negative) {
  // x log2 e = P * 2^(Exponent - 190), P = Significand * log2 e * 2^127 in 192 bits.
  const TUint128 Low128 = static_cast<TUint128>(Significand) * Low(kLog2E);
  const TUint128 Upper = static_cast<TUint128>(Significand) * High(kLog2E) + High(Low128);  // P >> 64
  const uint64_t P0 = Low(Low128), P1 = Low(Upper), P2 = High(Upper);
  // The fraction F (f * 2^128) is P >> Shift, the whole part above it.
  const int32_t Shift = 62 - Exponent;  // 48 .. 132
  int64_t Whole = 0;
  TUint128 F;
  if (Shift < 64) {
    Whole = static_cast<int64_t>(P2 >> Shift);
    F = static_cast<TUint128>((P2 << (64 - Shift)) | (P1 >> Shift)) << 64 | ((P1 << (64 - Shift)) | (P0 >> Shift));
  } else if (Shift < 128) {
    F = Upper >> (Shift - 64);
  } else {
    F = P2 >> (Shift - 128);
  }
  if (Negative) {  // -(n + f) = (-n - 1) + (1 - f)
    Whole = F != 0 ? -Whole - 1 : -Whole;
    F = 0 - F;
  }
  // f = j/512 + g, |g| <= 2^-10; w = g ln 2, |w| < 2^-10.5.
  const auto J = static_cast<size_t>(((F >> (127 - kTableBits)) + 1) >> 1);
  const TUint128 G = F - (static_cast<TUint128>(J) << (128 - kTableBits));
  const uint64_t WMask = 0 - (High(G) >> 63);
  const TUint128 GMagnitude = Signed(G, WMask);                // |g| * 2^128, at most 2^(127 - kTableBits)
  const TUint128 W = MulHigh(GMagnitude << kTableBits, kLn2);  // |w| * 2^kWScale
  const uint64_t WHigh = High(W);                              // |w| * 2^(kWScale - 64)
  constexpr int32_t kW = kWScale - 64;
  const uint64_t W2 = ProductShifted(WHigh, WHigh, 64);        // w^2 * 2^(2 kW - 64)
  constexpr int32_t kW2 = 2 * kW - 64;
  // Q = 1/2 + w/6 + w^2 (1/24 + w/120 + w^2/720): the inner bracket at 2^66,
  // Q at 2^64 (it lies within 0.5 +- 0.0006), and w^2 Q from the 128-bit w^2,
  // so that the tail's error stays near 2^-85 (sinh and tanh subtract two
  // such values near x = 2^-10); the next term, w^7/7!, is below 2^-86.
  const uint64_t Inner = kTwentyFourth + Signed(ProductShifted(WHigh, kOneTwentieth, kW + 64 - 66), WMask) +
                         ProductShifted(W2, kSevenTwentieth, kW2 + 70 - 66);
  const uint64_t Q = (1ull << 63) + Signed(ProductShifted(WHigh, kSixth, kW + 64 - 64), WMask) +
                     ProductShifted(W2, Inner, kW2 + 66 - 64);
  const TUint128 Square = static_cast<TUint128>(WHigh) * WHigh;  // w^2 * 2^(2 kW)
  const TUint128 Tail =
      (static_cast<TUint128>(High(Square)) * Q + ((static_cast<TUint128>(Low(Square)) * Q) >> 64)) >>
      (2 * kW + 64 - 64 - 126);  // w^2 Q * 2^126
  const TUint128 ExpW = (kOne << 126) + Signed(W >> (kWScale - 126), WMask) + Tail;  // e^w * 2^126
  const TUint128 Table = Join(kExp2Table[J]);                                        // 2^(j/512) * 2^126
  return {MulHigh(Table, ExpW), static_cast<int32_t>(Whole)};
}

constexpr int32_t kExtendedBiasValue = kExtendedBias;

// M * 2^(N - 124) with the sign, rounded to nearest even: the 64-bit
// significand with its own binade's exponent as Value, 2^N's part as Scale,
// so that the native code's fscale makes any overflow or underflow.
TKernelOutcome Rounded(TScaled S, bool Negative) {
  const int32_t Lead = S.M >> 64 != 0 ? 127 - __builtin_clzll(High(S.M)) : 63 - __builtin_clzll(Low(S.M));
  const TUint128 Normal = S.M << (127 - Lead);
  uint64_t Significand = High(Normal);
  const uint64_t Rest = Low(Normal);
  int32_t Binade = Lead - 124;
  const uint64_t Up = static_cast<uint64_t>(Rest > kExtendedIntegerBit) |
                      (static_cast<uint64_t>(Rest == kExtendedIntegerBit) & Significand);
  Significand += Up & 1;
  if (Significand == 0) {  // all ones rounded up: the next binade
    Significand = kExtendedIntegerBit;
    ++Binade;
  }
  const auto SignExponent =
      static_cast<uint16_t>((Negative ? kExtendedSign : 0) | static_cast<uint16_t>(kExtendedBiasValue + Binade));
  return {static_cast<int32_t>(TKernelFinish::Scale), {Significand, SignExponent}, WholeExtended(S.N)};
}

TKernelOutcome Exactly(TExtendedBits Value, int64_t Scale) {
  return {static_cast<int32_t>(TKernelFinish::Scale), Value, WholeExtended(Scale)};
}

// 2^(1 - Lead) q * 2^126 for 0 < D < S at one scale: one Newton step on a
// 64-bit reciprocal estimate, about 2^-120 of relative error.
TScaled Quotient(TUint128 D, TUint128 S) {
  const int32_t Shift = __builtin_clzll(High(S));
  const TUint128 Divisor = S << Shift;
  const TUint128 Dividend = D << Shift;
  // y0 below 2^64 / beta (beta = Divisor * 2^-127).
  const TUint128 Y = static_cast<TUint128>(wide::ReciprocalEstimate(High(Divisor))) << 63;  // 2^127 / beta, roughly
  const TUint128 Error = (kOne << 126) - MulHigh(Divisor, Y);            // (1 - beta y) * 2^126
  const TUint128 Reciprocal = Y + MulHigh(Y, Error << 2);                // 2^127 / beta
  return {MulHigh(Dividend, Reciprocal), -2};                             // q * 2^126
}

// x (1 + C x^2) for |x| < 2^-20, C = 1/6 or -1/3: the correction, below
// 2^-41, in double precision is plenty.
TKernelOutcome SmallOdd(TExtendedBits X, double C) {
  const int32_t Exponent = (X.SignExponent & kExtendedExponentMask) - kExtendedBias;
  const double Magnitude = std::ldexp(static_cast<double>(X.Significand), Exponent - 63);
  const auto Correction = static_cast<uint64_t>(std::ldexp(std::fabs(C) * Magnitude * Magnitude, 104));
  TUint128 M = static_cast<TUint128>(X.Significand) << 60;  // |x| = M * 2^(Exponent + 1 - 124)
  const TUint128 Change = ((static_cast<TUint128>(High(M)) * Correction + ((static_cast<TUint128>(Low(M)) * Correction) >> 64)) >> 40);
  M = C > 0 ? M + Change : M - Change;
  return Rounded({M, Exponent + 1}, (X.SignExponent & kExtendedSign) != 0);
}

constexpr int32_t kTinyExponent = -70;   // below, e^x rounds to 1
constexpr int32_t kSmallExponent = -20;  // below, the odd functions take their series
constexpr int32_t kHugeExponent = 15;    // from 2^15 on, every result is 0, 1 or beyond the range
constexpr int64_t kBeyondScale = 65536;
constexpr int32_t kTanhOneExponent = 6;  // |x| >= 64: tanh rounds to +-1  // 1 * 2^+-65536: the overflow or underflow itself

}  // namespace

TKernelOutcome EvaluateExpFunction(TExpFunction Function, TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  const bool Negative = (X.SignExponent & kExtendedSign) != 0;
  const bool Odd = Function == TExpFunction::Sinh || Function == TExpFunction::Tanh;
  const TExtendedBits One{kExtendedIntegerBit, kExtendedBias};
  const TExtendedBits SignedOne{kExtendedIntegerBit, static_cast<uint16_t>(kExtendedBias | (X.SignExponent & kExtendedSign))};
  if (Biased == kExtendedExponentMask) {
    if (X.Significand != kExtendedIntegerBit) return Exactly(X, 0);  // NaN or an unsupported encoding
    switch (Function) {
      case TExpFunction::Exp: return Exactly(Negative ? kExtendedZero : X, 0);
      case TExpFunction::Sinh: return Exactly(X, 0);
      case TExpFunction::Cosh: return Exactly(kExtendedInfinity, 0);
      case TExpFunction::Tanh: return Exactly(SignedOne, 0);
    }
  }
  if ((X.Significand & kExtendedIntegerBit) == 0) {
    // Zeros and denormals; an unnormal (nonzero exponent) goes to fscale as it is.
    if (Biased != 0) return Exactly(X, 0);
    return Exactly(Odd ? X : One, 0);
  }
  const int32_t Exponent = Biased - kExtendedBias;
  if (Odd && Exponent < kSmallExponent) return SmallOdd(X, Function == TExpFunction::Sinh ? 1.0 / 6 : -1.0 / 3);
  if (Exponent < kTinyExponent) return Exactly(One, 0);
  if (Exponent >= kHugeExponent) {
    switch (Function) {
      case TExpFunction::Exp: return Exactly(One, Negative ? -kBeyondScale : kBeyondScale);
      case TExpFunction::Sinh: return Exactly(SignedOne, kBeyondScale);
      case TExpFunction::Cosh: return Exactly(One, kBeyondScale);
      case TExpFunction::Tanh: return Exactly(SignedOne, 0);
    }
  }
  if (Function == TExpFunction::Exp) return Rounded(ExpCore(X.Significand, Exponent, Negative), false);
  if (Function == TExpFunction::Tanh) {
    // (e^2|x| - 1) / (e^2|x| + 1): one exponential; from |x| = 64 on the
    // quotient is 1 - 2^-184 or nearer, which rounds to 1.
    if (Exponent >= kTanhOneExponent) return Exactly(SignedOne, 0);
    const TScaled Twice = ExpCore(X.Significand, Exponent + 1, false);
    const TUint128 Unit = Twice.N >= 124 ? 0 : kOne << (124 - Twice.N);  // 1 at Twice's scale
    return Rounded(Quotient(Twice.M - Unit, Twice.M + Unit), Negative);
  }
  const TScaled Up = ExpCore(X.Significand, Exponent, false);    // e^|x|
  const TScaled Down = ExpCore(X.Significand, Exponent, true);   // e^-|x|
  const int32_t Apart = Up.N - Down.N;
  const TUint128 Aligned = Apart >= 128 ? 0 : Down.M >> Apart;
  switch (Function) {
    case TExpFunction::Sinh: return Rounded({Up.M - Aligned, Up.N - 1}, Negative);
    default: return Rounded({Up.M + Aligned, Up.N - 1}, false);
  }
}

namespace {

int32_t ForNativeCode(TExpFunction Function, uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateExpFunction(Function, ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

}  // namespace

int32_t ExpForNativeCode(uint8_t* Area) { return ForNativeCode(TExpFunction::Exp, Area); }
int32_t SinhForNativeCode(uint8_t* Area) { return ForNativeCode(TExpFunction::Sinh, Area); }
int32_t CoshForNativeCode(uint8_t* Area) { return ForNativeCode(TExpFunction::Cosh, Area); }
int32_t TanhForNativeCode(uint8_t* Area) { return ForNativeCode(TExpFunction::Tanh, Area); }

}  // namespace quorix
