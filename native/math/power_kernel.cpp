// x^y = 2^(y log2 x) in 128-bit fixed point. log2 x = e + log2 m with
// m in [sqrt(1/2), sqrt(2)): m c1 c2 = 1 + r with two exact table
// multipliers (m near 1 + j1/128, then 1 + r1 near 1 + j2/2^15), so |r| <
// 2^-15, and ln(1 + r) by eight terms (those beyond r^2 in 64 bits); near
// x = 1 (both multipliers 1) as
// r (1 - r/2 + ...) with r = m - 1 exact, so that log2 x keeps its relative
// precision however small it is. t = y log2 x carries some 94 bits, enough
// for |t| up to 2^15 (beyond, every result overflows or underflows), then
// 2^t = 2^k 2^(i1/64) 2^(i2/8192) e^z with |z| < 2^-14 by six terms (those
// beyond z in 64 bits), all in Q126 and better than 2^-90 relative, rounded
// once to 64 bits: within
// 0.5001 units (and 1 unit where fscale rounds again into the denormals).
#include "native/math/power_kernel.h"

#include "native/math/kernel_call.h"
#include "native/math/power_tables.h"

namespace quorix {

namespace {

__extension__ typedef __int128 TInt128;

constexpr TUint128 kOne128 = 1;

TInt128 Word(TPowerWord W) { return static_cast<TInt128>(static_cast<TUint128>(W.High) << 64 | W.Low); }
// A coefficient of the series' tails in Q62, from its Q127 word.
int64_t Coefficient62(TPowerWord W) { return static_cast<int64_t>(Word(W) >> 65); }

int BitLength(TUint128 V) {
  const auto High = static_cast<uint64_t>(V >> 64);
  if (High != 0) return 128 - __builtin_clzll(High);
  const auto Low = static_cast<uint64_t>(V);
  return Low == 0 ? 0 : 64 - __builtin_clzll(Low);
}

// The high 128 bits of A B (unsigned), and the low ones.
void Multiply(TUint128 A, TUint128 B, TUint128& High, TUint128& Low) {
  const TUint128 Mask = ~static_cast<uint64_t>(0);
  const TUint128 A1 = A >> 64, A0 = A & Mask, B1 = B >> 64, B0 = B & Mask;
  const TUint128 P11 = A1 * B1, P10 = A1 * B0, P01 = A0 * B1, P00 = A0 * B0;
  const TUint128 Mid = (P00 >> 64) + (P10 & Mask) + (P01 & Mask);
  High = P11 + (P10 >> 64) + (P01 >> 64) + (Mid >> 64);
  Low = Mid << 64 | (P00 & Mask);
}

// (A B) >> Shift for magnitudes, 0 < Shift < 128.
TUint128 MultiplyShift(TUint128 A, TUint128 B, int Shift) {
  TUint128 High, Low;
  Multiply(A, B, High, Low);
  return High << (128 - Shift) | Low >> Shift;
}

// (A B) >> Shift, signed (toward zero).
TInt128 MultiplyShiftSigned(TInt128 A, TInt128 B, int Shift) {
  const bool Negative = (A < 0) != (B < 0);
  const TUint128 Magnitude = MultiplyShift(A < 0 ? -static_cast<TUint128>(A) : static_cast<TUint128>(A),
                                           B < 0 ? -static_cast<TUint128>(B) : static_cast<TUint128>(B), Shift);
  return Negative ? -static_cast<TInt128>(Magnitude) : static_cast<TInt128>(Magnitude);
}

// Round Value >> Shift to nearest, ties to even (Shift > 0).
TInt128 RoundShift(TInt128 Value, int Shift) {
  const TInt128 Half = static_cast<TInt128>(kOne128 << (Shift - 1));
  TInt128 Q = (Value + Half) >> Shift;  // floor(v/2^s + 1/2)
  if (((Value + Half) & ((Half << 1) - 1)) == 0 && (Q & 1) != 0) --Q;  // a tie to the even one
  return Q;
}

// A finite nonzero value: |v| = M 2^(E - 63), M's top bit set.
struct TFinite {
  bool Negative;
  uint64_t M;
  int32_t E;
};

enum class TKind { Zero, Finite, Infinite, NaN };

TKind Classify(TExtendedBits X, TFinite& F) {
  const int Exponent = X.SignExponent & kExtendedExponentMask;
  F.Negative = (X.SignExponent & kExtendedSign) != 0;
  if (Exponent == kExtendedExponentMask) return X.Significand == kExtendedIntegerBit ? TKind::Infinite : TKind::NaN;
  if (Exponent == 0) {
    if (X.Significand == 0) return TKind::Zero;
    const int Shift = __builtin_clzll(X.Significand);  // a denormal (or pseudo-denormal): normalized
    F.M = X.Significand << Shift;
    F.E = 1 - kExtendedBias - Shift;
    return TKind::Finite;
  }
  if ((X.Significand & kExtendedIntegerBit) == 0) return TKind::NaN;  // an unnormal: refused as an operand
  F.M = X.Significand;
  F.E = Exponent - kExtendedBias;
  return TKind::Finite;
}

// Whether a finite y is whole, and odd.
bool Whole(const TFinite& Y) { return Y.E >= 63 || (Y.E >= 0 && (Y.M << (Y.E + 1)) == 0); }
bool Odd(const TFinite& Y) { return Y.E >= 0 && Y.E <= 63 && Whole(Y) && ((Y.M >> (63 - Y.E)) & 1) != 0; }

// log2 x as a magnitude L 2^(EL - 127) (top bit set) and a sign; zero when x = 1.
struct TLog {
  bool Negative;
  TUint128 L;
  int32_t EL;
  bool Zero;
};

TLog Log2(const TFinite& X) {
  // m in Q64 within [sqrt(1/2), sqrt(2)), x = m 2^e.
  constexpr uint64_t kSqrtTwoQ63 = 0xB504F333F9DE6484ULL;  // sqrt(2) 2^63, rounded down
  int32_t E = X.E;
  TUint128 M = static_cast<TUint128>(X.M) << 1;  // Q64
  if (X.M > kSqrtTwoQ63) {
    M = X.M;  // m / 2
    ++E;
  }
  const TInt128 Offset = static_cast<TInt128>(M) - static_cast<TInt128>(kOne128 << 64);  // m - 1 in Q64
  const auto J1 = static_cast<int32_t>(RoundShift(Offset, 57));
  const TPowerLogStep& First = kPowerFirst[J1 - kPowerFirstLowest];
  const TInt128 R1 = static_cast<TInt128>(M * First.Multiplier) - static_cast<TInt128>(kOne128 << 88);  // Q88
  const auto J2 = static_cast<int32_t>(RoundShift(R1, 73));
  const TPowerLogStep& Second = kPowerSecond[J2 - kPowerSecondLowest];
  const TInt128 R2 = static_cast<TInt128>(static_cast<TUint128>(R1 + static_cast<TInt128>(kOne128 << 88)) *
                                          Second.Multiplier) -
                     static_cast<TInt128>(kOne128 << 120);  // Q120
  const TInt128 R = R2 << 7;                                // Q127, |r| < 2^-15
  // ln(1 + r) = r P, P = 1 - r/2 + r^2 T and T = 1/3 - r (1/4 - r (1/5 - ...
  // - r/8)) in Q126. r P needs P to 2^-87 only (|r| < 2^-15), so T is formed
  // in 64 bits (Q62) from r in Q78.
  const auto Rs = static_cast<int64_t>(R >> 49);  // Q78
  constexpr int kTerms = sizeof kPowerLogCoefficients / sizeof kPowerLogCoefficients[0];
  int64_t T = Coefficient62(kPowerLogCoefficients[kTerms - 1]);
  for (int K = kTerms - 2; K >= 1; --K) {
    T = Coefficient62(kPowerLogCoefficients[K]) - static_cast<int64_t>((static_cast<TInt128>(Rs) * T) >> 78);
  }
  const TInt128 Square = (static_cast<TInt128>(Rs) * Rs) >> 62;  // r^2 in Q94
  const TInt128 P = static_cast<TInt128>(kOne128 << 126) - (R >> 2) + ((Square * T) >> 30);  // r/2 in Q126: R >> 2
  const TInt128 Log2E = Word(kPowerLog2E);
  TLog Out{};
  if (E == 0 && J1 == 0 && J2 == 0) {
    // x near 1: log2 x = r P log2 e with r exact, in floating point.
    if (R == 0) {
      Out.Zero = true;
      return Out;
    }
    Out.Negative = R < 0;
    const TUint128 Magnitude = R < 0 ? -static_cast<TUint128>(R) : static_cast<TUint128>(R);
    const int Shift = 128 - BitLength(Magnitude);
    const TUint128 Rn = Magnitude << Shift;  // r = Rn 2^(-127 - Shift)
    const TUint128 Scaled = MultiplyShift(MultiplyShift(Rn, static_cast<TUint128>(P), 127),
                                          static_cast<TUint128>(Log2E), 126);  // r P log2e 2^(127 + Shift - 1)
    const int Lead = 128 - BitLength(Scaled);
    Out.L = Scaled << Lead;
    Out.EL = -Shift + 1 - Lead;
    return Out;
  }
  // Elsewhere |log2 x| >= 2^-17: fixed point with 111 fraction bits.
  const TInt128 Series = MultiplyShiftSigned(MultiplyShiftSigned(R, P, 126), Log2E, 126);  // Q127
  const TInt128 Fraction = Word(First.MinusLog2) + Word(Second.MinusLog2) + Series;      // Q127
  const TInt128 Fixed = (static_cast<TInt128>(E) << 111) + (Fraction >> 16);             // Q111
  if (Fixed == 0) {
    Out.Zero = true;
    return Out;
  }
  Out.Negative = Fixed < 0;
  const TUint128 Magnitude = Fixed < 0 ? -static_cast<TUint128>(Fixed) : static_cast<TUint128>(Fixed);
  const int Lead = 128 - BitLength(Magnitude);
  Out.L = Magnitude << Lead;
  Out.EL = 127 - 111 - Lead;
  return Out;
}

TKernelOutcome Scaled(TExtendedBits Value, int64_t Scale) {
  return {static_cast<int32_t>(TKernelFinish::Scale), Value, WholeExtended(Scale)};
}
TKernelOutcome Exactly(TExtendedBits Value) { return Scaled(Value, 0); }
TExtendedBits Signed(TExtendedBits V, bool Negative) {
  if (Negative) V.SignExponent |= kExtendedSign;
  return V;
}
// Value / Scale: the division raises what the result needs (1 / 0, 0 / 0).
TKernelOutcome Divided(TExtendedBits Value, TExtendedBits By) {
  return {static_cast<int32_t>(TKernelFinish::Divide), Value, By};
}

// Beyond any finite result either way (2^-32768 rounds to 0, 2^32768 overflows).
constexpr int64_t kBeyondRange = 40000;

// 2^(y log2 x) for finite nonzero x and y, with the sign asked.
TKernelOutcome Core(const TFinite& X, const TFinite& Y, bool Negative) {
  const TLog L = Log2(X);
  const TExtendedBits One = Signed(kExtendedOne, Negative);
  if (L.Zero) return Exactly(One);
  // |t| = My L 2^(Ey - 63 + EL - 127) = T 2^-St, T the product's top 128 bits.
  TUint128 T, Low;
  Multiply(static_cast<TUint128>(Y.M), L.L, T, Low);
  T = T << 64 | Low >> 64;
  const int64_t St = 126 - static_cast<int64_t>(Y.E) - L.EL;
  const bool TNegative = Y.Negative != L.Negative;
  if (BitLength(T) - St > 15) return Scaled(One, TNegative ? -kBeyondRange : kBeyondRange);
  constexpr int kQ = 110;
  TInt128 Tq = 0;  // t in Q110
  if (St - kQ >= 128) {
    Tq = 0;
  } else if (St >= kQ) {
    Tq = static_cast<TInt128>(T >> (St - kQ));
  } else {
    Tq = static_cast<TInt128>(T << (kQ - St));
  }
  if (TNegative) Tq = -Tq;
  const TInt128 K = RoundShift(Tq, kQ);
  const TInt128 F = Tq - (K << kQ);                   // |f| <= 1/2
  const auto I1 = static_cast<int32_t>(RoundShift(F, kQ - 6));
  const TInt128 G = F - (static_cast<TInt128>(I1) << (kQ - 6));   // |g| <= 1/128
  const auto I2 = static_cast<int32_t>(RoundShift(G, kQ - 13));
  const TInt128 H = G - (static_cast<TInt128>(I2) << (kQ - 13));  // |h| <= 2^-14
  const TInt128 Z = MultiplyShiftSigned(H << 17, Word(kPowerLn2), 127);  // h ln 2 in Q127
  // e^z = 1 + z + z^2 U, U = 1/2 + z (1/6 + z (1/24 + z (1/120 + z/720))),
  // in Q126; z^2 U needs 2^-44 of relative precision: U in 64 bits (Q62)
  // from z in Q77.
  const auto Zs = static_cast<int64_t>(Z >> 50);  // Q77
  constexpr int kTerms = sizeof kPowerExpCoefficients / sizeof kPowerExpCoefficients[0];
  int64_t U = Coefficient62(kPowerExpCoefficients[kTerms - 1]);
  for (int I = kTerms - 2; I >= 0; --I) {
    U = Coefficient62(kPowerExpCoefficients[I]) + static_cast<int64_t>((static_cast<TInt128>(Zs) * U) >> 77);
  }
  const TInt128 Z2 = (static_cast<TInt128>(Zs) * Zs) >> 62;  // z^2 in Q92
  const TInt128 Q = static_cast<TInt128>(kOne128 << 126) + (Z >> 1) + ((Z2 * U) >> 28);
  const TUint128 R = MultiplyShift(MultiplyShift(static_cast<TUint128>(Word(kPowerExpFirst[I1 - kPowerExpFirstLowest])),
                                                 static_cast<TUint128>(Word(kPowerExpSecond[I2 - kPowerExpSecondLowest])),
                                                 126),
                                   static_cast<TUint128>(Q), 126);  // 2^f in Q126
  // Round to 64 bits: R = S 2^Shift, S with its top bit at 63.
  const int Shift = BitLength(R) - 64;
  auto S = static_cast<uint64_t>(R >> Shift);
  const TUint128 Rest = R & ((kOne128 << Shift) - 1), Half = kOne128 << (Shift - 1);
  int64_t Scale = static_cast<int64_t>(K) + Shift - 126 + 63;
  if (Rest > Half || (Rest == Half && (S & 1) != 0)) {
    if (++S == 0) {
      S = kExtendedIntegerBit;
      ++Scale;
    }
  }
  return Scaled(Signed({S, kExtendedBias}, Negative), Scale);
}

}  // namespace

TKernelOutcome EvaluatePower(TExtendedBits XBits, TExtendedBits YBits) {
  TFinite X{}, Y{};
  const TKind XKind = Classify(XBits, X), YKind = Classify(YBits, Y);
  if (YKind == TKind::Zero) return Exactly(kExtendedOne);
  const bool XIsOne = XKind == TKind::Finite && !X.Negative && X.M == kExtendedIntegerBit && X.E == 0;
  if (XIsOne) return Exactly(kExtendedOne);
  if (XKind == TKind::NaN) return Exactly(XBits);  // fscale quiets it (and a signaling one is invalid)
  if (YKind == TKind::NaN) return Exactly(YBits);
  const bool YOdd = YKind == TKind::Finite && Odd(Y);
  const bool YNegative = Y.Negative;
  if (XKind == TKind::Zero) {
    const bool Sign = X.Negative && YOdd;
    if (YNegative) return Divided(kExtendedOne, Signed(kExtendedZero, Sign));  // 1 / +-0
    return Exactly(Signed(kExtendedZero, Sign));
  }
  if (YKind == TKind::Infinite) {
    const bool MinusOne = XKind == TKind::Finite && X.M == kExtendedIntegerBit && X.E == 0;
    if (MinusOne) return Exactly(kExtendedOne);
    const bool Below = XKind == TKind::Finite && X.E < 0;  // |x| < 1
    return Exactly(Below == YNegative ? kExtendedInfinity : kExtendedZero);
  }
  if (XKind == TKind::Infinite) {
    const bool Sign = X.Negative && YOdd;
    return Exactly(Signed(YNegative ? kExtendedZero : kExtendedInfinity, Sign));
  }
  if (X.Negative && !Whole(Y)) return Divided(kExtendedZero, kExtendedZero);  // 0 / 0: invalid
  return Core(X, Y, X.Negative && YOdd);
}

int32_t PowerForNativeCode(uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluatePower(ReadKernelArgument(Area, 0), ReadKernelArgument(Area, 1));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

}  // namespace quorix
