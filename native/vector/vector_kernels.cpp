// The vector engine's double-double kernels (vector_kernels.h). One template
// per kernel over a width, in GCC's vector types: the four- and eight-lane
// forms are the same IEEE operations in the same order. This file is compiled
// with -ffp-contract=off (native/CMakeLists.txt): a multiply-add fused by the
// compiler would break the error-free transformations and the rule that the
// engine never fuses. Helpers take their vectors by reference: a by-value
// vector argument to a function not compiled for AVX changes its ABI. A cast
// between vector types of one size, (Bits)x, reinterprets the bits.
#include "native/vector/vector_kernels.h"

#include "native/vector/sleef_functions.h"
#include "native/vector/vector_engine.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

namespace quorix {

namespace {

#include "native/vector/vector_kernel_constants.inc"

template <size_t Width>
struct TLanes;
template <>
struct TLanes<4> {
  using Real = TSleefVector4;
  using Bits = int64_t __attribute__((vector_size(32)));  // also a comparison's lane mask
  using Unsigned = uint64_t __attribute__((vector_size(32)));
};
template <>
struct TLanes<8> {
  using Real = TSleefVector8;
  using Bits = int64_t __attribute__((vector_size(64)));
  using Unsigned = uint64_t __attribute__((vector_size(64)));
};

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Tests on the bits: GCC 12 writes a comparison of doubles whose result is
// a vector of lane masks lane by lane for AVX-512 (and one of whole numbers
// against 0 where its mask is combined with another), one of whole numbers
// against other constants whole. A double's bits as a signed number order
// the doubles of one sign, every negative one below +0; as an unsigned one,
// the positive ones below the negative ones.
constexpr int64_t kMagnitudeBits = std::numeric_limits<int64_t>::max();
constexpr int64_t kInfinityBits = std::bit_cast<int64_t>(kInfinity);
constexpr uint64_t kNegativeZeroBits = std::bit_cast<uint64_t>(-0.0);
constexpr uint64_t kNegativeInfinityBits = std::bit_cast<uint64_t>(-kInfinity);
constexpr int64_t kSmallestNormalBits = std::bit_cast<int64_t>(std::numeric_limits<double>::min());
constexpr int64_t kSqrtTwoBits = std::bit_cast<int64_t>(std::numbers::sqrt2);

// ---- Error-free transformations ------------------------------------------

// S + E = A + B exactly (Knuth's two-sum).
template <class V>
[[gnu::always_inline]] inline void TwoSum(const V& A, const V& B, V& S, V& E) {
  const V Sum = A + B;
  const V BPart = Sum - A;
  const V Error = (A - (Sum - BPart)) + (B - BPart);
  S = Sum;
  E = Error;
}

// The same when |A| >= |B| or A is 0 (Dekker's fast two-sum).
template <class V>
[[gnu::always_inline]] inline void FastTwoSum(const V& A, const V& B, V& S, V& E) {
  const V Sum = A + B;
  const V Error = B - (Sum - A);
  S = Sum;
  E = Error;
}

// Veltkamp's split: High keeps 26 significant bits, High + Low = A exactly
// (|A| below 2^996, where A * kSplitter stays finite).
constexpr double kSplitter = 0x1p27 + 1;
template <class V>
[[gnu::always_inline]] inline void Split(const V& A, V& High, V& Low) {
  const V Scaled = A * kSplitter;
  const V Upper = Scaled - (Scaled - A);
  Low = A - Upper;
  High = Upper;
}

// P + E = A * B exactly (Dekker's product), unless a part underflows.
template <class V>
[[gnu::always_inline]] inline void TwoProduct(const V& A, const V& B, V& P, V& E) {
  V AHigh;
  V ALow;
  V BHigh;
  V BLow;
  Split(A, AHigh, ALow);
  Split(B, BHigh, BLow);
  const V Product = A * B;
  E = ((AHigh * BHigh - Product) + AHigh * BLow + ALow * BHigh) + ALow * BLow;
  P = Product;
}

// (NHigh + NLow) / (DHigh + DLow), rounded once: q = NHigh (1 / DHigh), within
// two units, then the remainder N - q D (its first product exact) times
// 1 / DHigh corrects it. NHigh - q DHigh is exact: q DHigh is NHigh within a
// few units. One division.
template <class V>
[[gnu::always_inline]] inline void Quotient(const V& NHigh, const V& NLow, const V& DHigh, const V& DLow, V& Out) {
  const V Reciprocal = 1.0 / DHigh;
  const V Q = NHigh * Reciprocal;
  V P;
  V PError;
  TwoProduct(Q, DHigh, P, PError);
  const V Remainder = (((NHigh - P) - PError) + NLow) - Q * DLow;
  Out = Q + Remainder * Reciprocal;
}

// The polynomial sum of Coefficients[i] z^i by Estrin's scheme: pairs
// c[2i] + c[2i+1] z, then pairs of those with z^2, z^4, ...: a chain of
// log2(Count) multiply-adds instead of Count, the terms of each level
// independent. One level per instantiation, so that every level unrolls.
template <size_t Count, class V>
[[gnu::always_inline]] inline void EstrinLevel(const V (&Terms)[Count], const V& Power, V& Out) {
  if constexpr (Count == 1) {
    Out = Terms[0];
  } else {
    constexpr size_t kNext = (Count + 1) / 2;
    V Pairs[kNext];
#pragma GCC unroll 16
    for (size_t i = 0; i < Count / 2; ++i) Pairs[i] = Terms[2 * i] + Terms[2 * i + 1] * Power;
    if constexpr (Count % 2 != 0) Pairs[kNext - 1] = Terms[Count - 1];
    const V Square = Power * Power;
    EstrinLevel<kNext>(Pairs, Square, Out);
  }
}

template <class V, size_t Count>
[[gnu::always_inline]] inline void Estrin(const double (&Coefficients)[Count], const V& Z, V& Out) {
  V Terms[Count];
#pragma GCC unroll 16
  for (size_t i = 0; i < Count; ++i) Terms[i] = V{} + Coefficients[i];
  EstrinLevel<Count>(Terms, Z, Out);
}

template <class V>
[[gnu::always_inline]] inline void Load(const double* From, V& Into) {
  std::memcpy(&Into, From, sizeof Into);
}
template <class V>
[[gnu::always_inline]] inline void Store(const V& From, double* Into) {
  std::memcpy(Into, &From, sizeof From);
}

// ---- cot -------------------------------------------------------------------------

// x + kRoundingShift - kRoundingShift is x rounded to a whole number (ties
// to even) for |x| < 2^51, and the low bits of the sum are that number's.
constexpr double kRoundingShift = 0x1.8p52;
constexpr int kQuarterPiParts = sizeof kQuarterPi / sizeof kQuarterPi[0];

template <size_t Width>
[[gnu::always_inline]] inline void Cotangent(const double* In, double* Out) {
  using Real = typename TLanes<Width>::Real;
  using Bits = typename TLanes<Width>::Bits;
  Real X;
  Load(In, X);
  // x = k pi/4 + r: x - k part1 is exact (k part1 has at most 53 bits, and
  // is within a factor of two of x), each further part's product exact and
  // its difference kept whole by the two-sum; the last part only rounds.
  const Real Shifted = X * kFourOverPi + kRoundingShift;
  const Real K = Shifted - kRoundingShift;
  const Bits Octant = (Bits)Shifted & 3;
  Real High = X - K * kQuarterPi[0];
  Real Low = {};
#pragma GCC unroll 8
  for (int Part = 1; Part < kQuarterPiParts - 1; ++Part) {
    Real Error;
    TwoSum(High, -(K * kQuarterPi[Part]), High, Error);
    Low = Low + Error;
  }
  Low = Low - K * kQuarterPi[kQuarterPiParts - 1];
  Real R;
  Real RLow;
  FastTwoSum(High, Low, R, RLow);
  // tan r = r + r^3 Q(r^2), |r| <= pi/8; the low part of r enters through
  // the derivative, 1 + tan^2 r ~ 1 + r^2.
  const Real Z = R * R;
  Real Series;
  Estrin(kTangentTaylor, Z, Series);
  const Real Tail = (R * Z) * Series + RLow * (1.0 + Z);
  Real T;
  Real TLow;
  FastTwoSum(R, Tail, T, TLow);
  // 1 - t and 1 + t, whole.
  Real OneMinus;
  Real OneMinusLow;
  TwoSum(Real{} + 1.0, -T, OneMinus, OneMinusLow);
  OneMinusLow = OneMinusLow - TLow;
  Real OnePlus;
  Real OnePlusLow;
  TwoSum(Real{} + 1.0, T, OnePlus, OnePlusLow);
  OnePlusLow = OnePlusLow + TLow;
  // cot(k pi/4 + r) for k mod 4 = 0, 1, 2, 3: 1/t, (1 - t)/(1 + t), -t, -(1 + t)/(1 - t).
  const Bits Zero = Octant == 0;
  const Bits One = Octant == 1;
  const Bits Two = Octant == 2;
  const Real Unit = Real{} + 1.0;
  const Real Nothing = {};
  const Real NHigh = Zero ? Unit : One ? OneMinus : Two ? -T : -OnePlus;
  const Real NLow = Zero ? Nothing : One ? OneMinusLow : Two ? -TLow : -OnePlusLow;
  const Real DHigh = Zero ? T : One ? OnePlus : Two ? Unit : OneMinus;
  const Real DLow = Zero ? TLow : One ? OnePlusLow : Two ? Nothing : OneMinusLow;
  Real Result;
  Quotient(NHigh, NLow, DHigh, DLow, Result);
  Store(Result, Out);
}

// ---- ln and log(x, base) -----------------------------------------------------------

constexpr uint64_t kFractionBits = (uint64_t{1} << 52) - 1;
constexpr uint64_t kOneBits = uint64_t{1023} << 52;  // the exponent field of [1, 2)
constexpr int kFractionWidth = 52;
constexpr int64_t kExponentMask = 0x7FF;
constexpr int64_t kExponentBias = 1023;
// Denormals are scaled into the normal range first.
constexpr double kDenormalScale = 0x1p54;
constexpr int64_t kDenormalScaleExponent = 54;
// A whole number n, |n| < 2^51, added to these bits is the double
// kRoundingShift + n: n converted without a conversion instruction.
constexpr int64_t kRoundingShiftBits = std::bit_cast<int64_t>(kRoundingShift);
// atanh f = f + f^3/3 + f^5/5 + ...: 2 atanh f = 2f + 2f z A(z), z = f^2,
// A(z) = 1/3 + z/5 + ... + z^10/23 (|f| <= 0.1716, z <= 0.0295: the first
// term left out is below 2^-54 of A).
constexpr int kAtanhTerms = 11;
// 1 / (2i + 3), each rounded once at compile time.
constexpr double kAtanhSeries[kAtanhTerms] = {1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13,
                                              1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23};

// ln x as High + Low (relative error below 2^-60) for positive finite x;
// -inf for a zero, NaN for a negative x or -inf, +inf for +inf, x for a NaN
// (Low 0 for these).
template <size_t Width>
[[gnu::always_inline]] inline void NaturalLogarithm(const typename TLanes<Width>::Real& X,
                                                   typename TLanes<Width>::Real& High,
                                                   typename TLanes<Width>::Real& Low) {
  using Real = typename TLanes<Width>::Real;
  using Bits = typename TLanes<Width>::Bits;
  const Bits XBits = (Bits)X;
  const Bits Denormal = XBits < kSmallestNormalBits;  // and every x not positive: those are not used
  const Real Scaled = Denormal ? X * kDenormalScale : X;
  const Bits ScaledBits = (Bits)Scaled;
  Real M = (Real)((ScaledBits & static_cast<int64_t>(kFractionBits)) | static_cast<int64_t>(kOneBits));
  const Bits Halved = (Bits)M > kSqrtTwoBits;
  M = Halved ? M * 0.5 : M;
  // A true lane of a mask is -1: minus Halved adds the halving's 1.
  const Bits Exponent =
      ((ScaledBits >> kFractionWidth) & kExponentMask) - kExponentBias - Halved - (Denormal & kDenormalScaleExponent);
  const Real E = (Real)(Exponent + kRoundingShiftBits) - kRoundingShift;
  // f = (m - 1) / (m + 1) in double-double: m - 1 is exact for m in [1/2, 2].
  const Real Numerator = M - 1.0;
  Real Denominator;
  Real DenominatorLow;
  TwoSum(M, Real{} + 1.0, Denominator, DenominatorLow);
  // As in Quotient: one division.
  const Real Reciprocal = 1.0 / Denominator;
  const Real F = Numerator * Reciprocal;
  Real P;
  Real PError;
  TwoProduct(F, Denominator, P, PError);
  const Real FLow = (((Numerator - P) - PError) - F * DenominatorLow) * Reciprocal;
  const Real Z = F * F;
  Real Series;
  Estrin(kAtanhSeries, Z, Series);
  const Real Tail = 2.0 * ((F * Z) * Series);
  // e ln 2 + 2f + (2f's low part + the series): e kLn2High is exact.
  Real Sum;
  Real SumError;
  TwoSum(E * kLn2High, 2.0 * F, Sum, SumError);
  const Real Rest = SumError + ((E * kLn2Low + 2.0 * FLow) + Tail);
  Real H;
  Real L;
  FastTwoSum(Sum, Rest, H, L);
  using Unsigned = typename TLanes<Width>::Unsigned;
  const auto XUnsigned = (Unsigned)XBits;
  // Positive and finite: 0 < bits < inf's (unsigned, so the negative ones fail).
  const Bits Ordinary = XUnsigned - 1 < static_cast<uint64_t>(kInfinityBits - 1);
  const Bits Magnitude = XBits & kMagnitudeBits;
  // Below -0 down to -inf: not -0, not a NaN. One range test, as above (GCC
  // writes two comparisons joined by & lane by lane here).
  const Bits Negative = XUnsigned - (kNegativeZeroBits + 1) < kNegativeInfinityBits - kNegativeZeroBits;
  const Real Special = Magnitude == 0 ? Real{} - kInfinity : Negative ? Real{} + kNaN : X;
  High = Ordinary ? H : Special;
  Low = Ordinary ? L : Real{};
}

template <size_t Width>
[[gnu::always_inline]] inline void Logarithm(const double* XIn, const double* BaseIn, double* Out) {
  using Real = typename TLanes<Width>::Real;
  using Bits = typename TLanes<Width>::Bits;
  Real X;
  Real Base;
  Load(XIn, X);
  Load(BaseIn, Base);
  Real XHigh;
  Real XLow;
  Real BaseHigh;
  Real BaseLow;
  NaturalLogarithm<Width>(X, XHigh, XLow);
  NaturalLogarithm<Width>(Base, BaseHigh, BaseLow);
  Real Refined;
  Quotient(XHigh, XLow, BaseHigh, BaseLow, Refined);
  // Both logarithms finite and nonzero: 0 < |bits| < inf's, one range test each.
  using Unsigned = typename TLanes<Width>::Unsigned;
  const auto XMagnitude = (Unsigned)((Bits)XHigh & kMagnitudeBits);
  const auto BaseMagnitude = (Unsigned)((Bits)BaseHigh & kMagnitudeBits);
  constexpr auto kFiniteNonzero = static_cast<uint64_t>(kInfinityBits - 1);
  // The larger of the two magnitudes less one (unsigned: 0 wraps around to the
  // top) in range: one comparison (GCC writes two joined by & lane by lane).
  const Unsigned XTest = XMagnitude - 1;
  const Unsigned BaseTest = BaseMagnitude - 1;
  const Unsigned Larger = XTest > BaseTest ? XTest : BaseTest;
  const Real Result = Larger < kFiniteNonzero ? Refined : XHigh / BaseHigh;
  Store(Result, Out);
}

// The flags of log(x, base) as ln x, ln base and their quotient raise them
// in IEEE arithmetic: invalid for a negative argument (ln) and for 0/0,
// inf/inf (either argument 1 or 0, infinite); zero-divide for a zero
// argument (ln's pole) and for a finite nonzero ln x over ln 1. The
// quotient never overflows: |ln x| <= 745, |ln base| >= 2^-53.
template <size_t Width>
[[gnu::always_inline]] inline uint32_t LogarithmFlags(const double* XIn, const double* BaseIn, const double* Result) {
  uint32_t Flags = 0;
  for (size_t i = 0; i < Width; ++i) {
    const double X = XIn[i];
    const double Base = BaseIn[i];
    const bool Ordered = !std::isunordered(X, Base);
    if (std::isless(X, 0.0) || std::isless(Base, 0.0) || (std::isnan(Result[i]) && Ordered)) {
      Flags |= kVectorInvalid;
    }
    const bool FiniteLogarithm = std::isgreater(X, 0.0) && std::isless(X, kInfinity) && X != 1.0;
    if (X == 0.0 || Base == 0.0 || (Base == 1.0 && FiniteLogarithm)) Flags |= kVectorZeroDivide;
  }
  return Flags;
}

template <size_t Width>
[[gnu::always_inline]] inline void LogarithmWithFlags(const double* X, const double* Base, double* Out) {
  const uint32_t Before = _mm_getcsr();
  Logarithm<Width>(X, Base, Out);
  _mm_setcsr(Before | LogarithmFlags<Width>(X, Base, Out));
}

}  // namespace

__attribute__((target("avx2,fma"))) void CotangentLanes4(const double* X, const double* /*Unused*/, double* Out) {
  Cotangent<4>(X, Out);
}
__attribute__((target("avx512f,avx512dq"))) void CotangentLanes8(const double* X, const double* /*Unused*/, double* Out) {
  Cotangent<8>(X, Out);
}
__attribute__((target("avx2,fma"))) void LogarithmLanes4(const double* X, const double* Base, double* Out) {
  Logarithm<4>(X, Base, Out);
}
__attribute__((target("avx512f,avx512dq"))) void LogarithmLanes8(const double* X, const double* Base, double* Out) {
  Logarithm<8>(X, Base, Out);
}
__attribute__((target("avx2,fma"))) void LogarithmLanesWithFlags4(const double* X, const double* Base, double* Out) {
  LogarithmWithFlags<4>(X, Base, Out);
}
__attribute__((target("avx512f,avx512dq"))) void LogarithmLanesWithFlags8(const double* X, const double* Base, double* Out) {
  LogarithmWithFlags<8>(X, Base, Out);
}

}  // namespace quorix
