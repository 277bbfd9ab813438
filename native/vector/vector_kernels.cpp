// The vector engine's double-double kernels (vector_kernels.h). One template
// per kernel over a width, in GCC's vector types: the four- and eight-lane
// forms are the same IEEE operations in the same order. This file is compiled
// with -ffp-contract=off (native/CMakeLists.txt): a multiply-add fused by the
// compiler would break the error-free transformations and the rule that the
// engine never fuses. Helpers take their vectors by reference: a by-value
// vector argument to a function not compiled for AVX changes its ABI. A cast
// between vector types of one size, (Bits)x, reinterprets the bits.
#include "native/vector/vector_kernels.h"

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
  using Real = double __attribute__((vector_size(32)));
  using Bits = int64_t __attribute__((vector_size(32)));  // also a comparison's lane mask
};
template <>
struct TLanes<8> {
  using Real = double __attribute__((vector_size(64)));
  using Bits = int64_t __attribute__((vector_size(64)));
};

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSmallestNormal = std::numeric_limits<double>::min();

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

// (NHigh + NLow) / (DHigh + DLow), rounded once: the quotient of the high
// parts, then the remainder N - q D (its first product exact) over DHigh.
// NHigh - q DHigh is exact: q DHigh is NHigh within a unit or two.
template <class V>
[[gnu::always_inline]] inline void Quotient(const V& NHigh, const V& NLow, const V& DHigh, const V& DLow, V& Out) {
  const V Q = NHigh / DHigh;
  V P;
  V PError;
  TwoProduct(Q, DHigh, P, PError);
  const V Remainder = (((NHigh - P) - PError) + NLow) - Q * DLow;
  Out = Q + Remainder / DHigh;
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
constexpr int kTangentTerms = sizeof kTangentTaylor / sizeof kTangentTaylor[0];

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
  Real Series = Real{} + kTangentTaylor[kTangentTerms - 1];
  for (int Term = kTangentTerms - 2; Term >= 0; --Term) Series = Series * Z + kTangentTaylor[Term];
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

// ln x as High + Low (relative error below 2^-60) for positive finite x;
// -inf for a zero, NaN for a negative x or -inf, +inf for +inf, x for a NaN
// (Low 0 for these).
template <size_t Width>
[[gnu::always_inline]] inline void NaturalLogarithm(const typename TLanes<Width>::Real& X,
                                                   typename TLanes<Width>::Real& High,
                                                   typename TLanes<Width>::Real& Low) {
  using Real = typename TLanes<Width>::Real;
  using Bits = typename TLanes<Width>::Bits;
  const Bits Denormal = X < kSmallestNormal;
  const Real Scaled = Denormal ? X * kDenormalScale : X;
  const Bits ScaledBits = (Bits)Scaled;
  Real M = (Real)((ScaledBits & static_cast<int64_t>(kFractionBits)) | static_cast<int64_t>(kOneBits));
  const Bits Halved = M > std::numbers::sqrt2;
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
  const Real F = Numerator / Denominator;
  Real P;
  Real PError;
  TwoProduct(F, Denominator, P, PError);
  const Real FLow = (((Numerator - P) - PError) - F * DenominatorLow) / Denominator;
  const Real Z = F * F;
  Real Series = Real{} + 1.0 / (2 * kAtanhTerms + 1);
  for (int Term = kAtanhTerms - 2; Term >= 0; --Term) Series = Series * Z + 1.0 / (2 * Term + 3);
  const Real Tail = 2.0 * ((F * Z) * Series);
  // e ln 2 + 2f + (2f's low part + the series): e kLn2High is exact.
  Real Sum;
  Real SumError;
  TwoSum(E * kLn2High, 2.0 * F, Sum, SumError);
  const Real Rest = SumError + ((E * kLn2Low + 2.0 * FLow) + Tail);
  Real H;
  Real L;
  FastTwoSum(Sum, Rest, H, L);
  const Bits Ordinary = (X > 0.0) & (X < kInfinity);
  const Real Special = X == 0.0 ? Real{} - kInfinity : X < 0.0 ? Real{} + kNaN : X;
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
  // Quiet comparisons would do as well: the caller drops what this raises.
  const Bits Ordinary = (XHigh != 0.0) & (XHigh - XHigh == 0.0) & (BaseHigh != 0.0) & (BaseHigh - BaseHigh == 0.0);
  const Real Result = Ordinary ? Refined : XHigh / BaseHigh;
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
__attribute__((target("avx512f"))) void CotangentLanes8(const double* X, const double* /*Unused*/, double* Out) {
  Cotangent<8>(X, Out);
}
__attribute__((target("avx2,fma"))) void LogarithmLanes4(const double* X, const double* Base, double* Out) {
  Logarithm<4>(X, Base, Out);
}
__attribute__((target("avx512f"))) void LogarithmLanes8(const double* X, const double* Base, double* Out) {
  Logarithm<8>(X, Base, Out);
}
__attribute__((target("avx2,fma"))) void LogarithmLanesWithFlags4(const double* X, const double* Base, double* Out) {
  LogarithmWithFlags<4>(X, Base, Out);
}
__attribute__((target("avx512f"))) void LogarithmLanesWithFlags8(const double* X, const double* Base, double* Out) {
  LogarithmWithFlags<8>(X, Base, Out);
}

}  // namespace quorix
