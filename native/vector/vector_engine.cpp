// The vector engine's code generator. Xbyak writes the instructions and
// SLEEF (native/vector/sleef_functions.h) computes the transcendental functions;
// this is the one file of the library that uses either.
//
// Register model. Values live in vector registers indexed by their depth on
// an evaluation stack: the value at depth d is in V(d). A node at depth d
// uses V(d) up to V(d+2) and scratch registers; when an operand with inner
// operations would start at a depth beyond the window, the whole window is
// stored in a spill area and the operand is computed from depth 0 (any tree
// depth fits). Around a SLEEF call, the live registers below the call's
// arguments are stored in the call area and loaded again (the calling
// convention preserves no vector register).
//
// Operand order: every operation computes left op right in the formula's
// order; which operand is computed first only changes registers, never a
// result. No fused multiply-add is ever emitted.
#include "native/vector/vector_engine.h"

#include "native/memory/code_heap.h"
#include "native/math/fact_table.h"
#include "native/vector/sleef_functions.h"
#include "native/vector/vector_kernels.h"

#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <system_error>
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

namespace quorix {

namespace {

// vcmppd predicates (ordered, quiet: a NaN operand gives false and raises nothing).
// NEQ_UQ is the one unordered predicate: true with a NaN, still quiet.
constexpr uint8_t kCmpEqOq = 0x00;
constexpr uint8_t kCmpUnordQ = 0x03;
constexpr uint8_t kCmpNeqUq = 0x04;
constexpr uint8_t kCmpOrdQ = 0x07;
constexpr uint8_t kCmpNeqOq = 0x0C;
constexpr uint8_t kCmpNltUq = 0x15;
constexpr uint8_t kCmpLtOq = 0x11;
constexpr uint8_t kCmpLeOq = 0x12;
constexpr uint8_t kCmpGeOq = 0x1D;
constexpr uint8_t kCmpGtOq = 0x1E;

// vroundpd / vrndscalepd: the rounding direction, with the precision
// exception suppressed (bit 3) and the scale 0 (bits 7..4).
constexpr uint8_t kRoundDown = 0x09;
constexpr uint8_t kRoundUp = 0x0A;
constexpr uint8_t kRoundTowardZero = 0x0B;

// MXCSR while the code runs: every exception masked, round to nearest,
// denormals neither flushed nor treated as zero, flags clear.
constexpr uint32_t kRunMxcsr = 0x1F80;
constexpr uint32_t kMxcsrFlags = 0x3F;

constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr uint64_t kMagnitudeBits = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t kAllBits = 0xFFFFFFFFFFFFFFFFull;
// The largest double below one half: x + it, with the sign of x, truncated,
// rounds halves away from zero; x + 0.5 would round it up to 1.
constexpr double kBelowHalf = 0.49999999999999994;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();

// SLEEF's fmod is exact while x / y stays finite, and wrong beyond (|x|
// 2^1024 times |y| and more). The lanes where x / y may overflow, rare, take
// C's fmod, exact everywhere; so do NaN, infinite x and zero y, whose NaN
// both give. The generated code passes the vectors through memory: a
// function compiled for a set the file is not compiled for receives vector
// arguments in registers under g++ and in memory under clang, but pointers
// the same way under both.
constexpr double kModScale = 0x1p1000;

template <size_t Width, typename TVector>
void FixModLanes(const double* X, const double* Y, const TVector& Sleef, double* Out) {
  double Lanes[Width];
  std::memcpy(Lanes, &Sleef, sizeof Lanes);
  for (size_t i = 0; i < Width; ++i) {
    if (!(std::fabs(X[i]) < std::fabs(Y[i]) * kModScale)) Lanes[i] = std::fmod(X[i], Y[i]);
  }
  std::memcpy(Out, Lanes, sizeof Lanes);
}

__attribute__((target("avx2,fma"))) void Mod4(const double* X, const double* Y, double* Out) {
  TSleefVector4 A;
  TSleefVector4 B;
  std::memcpy(&A, X, sizeof A);
  std::memcpy(&B, Y, sizeof B);
  FixModLanes<4>(X, Y, Sleef_fmodd4_avx2(A, B), Out);
}

__attribute__((target("avx512f"))) void Mod8(const double* X, const double* Y, double* Out) {
  TSleefVector8 A;
  TSleefVector8 B;
  std::memcpy(&A, X, sizeof A);
  std::memcpy(&B, Y, sizeof B);
  FixModLanes<8>(X, Y, Sleef_fmodd8_avx512f(A, B), Out);
}

// SLEEF's sin, cos and tan choose one argument reduction for the whole
// vector: Cody-Waite with pi in two parts while every lane is below 15,
// in four parts while every lane is below 1e14, else Payne-Hanek for all
// (an infinity and a NaN count as large), and the three differ in the last
// bit. A row's result must not depend on the rows beside it: each lane
// takes the reduction it would take alone. The lanes of each range present
// go through one call, the call's other lanes holding a stand-in of that
// range; a vector all of one range (nearly always) costs one call. The
// limits are SLEEF's own (TRIGRANGEMAX2, TRIGRANGEMAX), the stand-ins any
// value of each range that raises nothing.
constexpr double kTrigRangeLimits[] = {15, 1e14};
// A lane mask (vmovmskpd, kmovb) with every lane set.
constexpr uint32_t kAllLanes4 = 0xF;
constexpr uint32_t kAllLanes8 = 0xFF;
constexpr double kTrigStandIns[] = {1, 1e3, 1e15};
constexpr int kTrigRanges = 3;

template <size_t Width>
class TTrigRanges {
 public:
  explicit TTrigRanges(const double* X) {
    for (size_t i = 0; i < Width; ++i) {
      const double Magnitude = std::fabs(X[i]);
      // NaN compares false: the last range.
      Range[i] = Magnitude < kTrigRangeLimits[0] ? 0 : Magnitude < kTrigRangeLimits[1] ? 1 : 2;
      Present |= 1u << Range[i];
    }
  }
  bool Has(int Which) const { return (Present & (1u << Which)) != 0; }
  // The call's lanes for range Which: the lanes of that range, stand-ins elsewhere.
  void Fill(const double* X, int Which, double* Lanes) const {
    for (size_t i = 0; i < Width; ++i) Lanes[i] = Range[i] == Which ? X[i] : kTrigStandIns[Which];
  }
  void Take(int Which, const double* Lanes, double* Out) const {
    for (size_t i = 0; i < Width; ++i) {
      if (Range[i] == Which) Out[i] = Lanes[i];
    }
  }

 private:
  int Range[Width];
  unsigned Present = 0;
};

// The first range alone is the common case: one compare, then the call.
template <TSleefVector4 (*Function)(TSleefVector4)>
__attribute__((target("avx2,fma"))) void TrigByRange4(const double* X, const double* /*unused*/, double* Out) {
  const __m256d Argument = _mm256_loadu_pd(X);
  const __m256d Magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), Argument);
  const int InFirstRange =
      _mm256_movemask_pd(_mm256_cmp_pd(Magnitude, _mm256_set1_pd(kTrigRangeLimits[0]), _CMP_LT_OQ));
  if (InFirstRange == static_cast<int>(kAllLanes4)) {
    _mm256_storeu_pd(Out, Function(Argument));
    return;
  }
  const TTrigRanges<4> Ranges(X);
  for (int Which = 0; Which < kTrigRanges; ++Which) {
    if (!Ranges.Has(Which)) continue;
    TSleefVector4 Lanes;
    Ranges.Fill(X, Which, reinterpret_cast<double*>(&Lanes));
    const TSleefVector4 Result = Function(Lanes);
    Ranges.Take(Which, reinterpret_cast<const double*>(&Result), Out);
  }
}

template <TSleefVector8 (*Function)(TSleefVector8)>
__attribute__((target("avx512f"))) void TrigByRange8(const double* X, const double* /*unused*/, double* Out) {
  const __m512d Argument = _mm512_loadu_pd(X);
  if (_mm512_cmp_pd_mask(_mm512_abs_pd(Argument), _mm512_set1_pd(kTrigRangeLimits[0]), _CMP_LT_OQ) == kAllLanes8) {
    _mm512_storeu_pd(Out, Function(Argument));
    return;
  }
  const TTrigRanges<8> Ranges(X);
  for (int Which = 0; Which < kTrigRanges; ++Which) {
    if (!Ranges.Has(Which)) continue;
    TSleefVector8 Lanes;
    Ranges.Fill(X, Which, reinterpret_cast<double*>(&Lanes));
    const TSleefVector8 Result = Function(Lanes);
    Ranges.Take(Which, reinterpret_cast<const double*>(&Result), Out);
  }
}

// The functions whose lanes CorrectedLane may mend: SLEEF's result first,
// then a test of the whole vector (|x|, or for pow |result|, below Small or
// from Large on), and only when a lane passes it the lanes one by one. Cotan
// is the engine's own kernel (vector_kernels.h). Through memory, as mod.
struct TLaneTest {
  double Small;
  double Large;
  bool OnResult;
};

constexpr TLaneTest LaneTest(TVectorOp Op) {
  switch (Op) {
    case TVectorOp::Tan:
    case TVectorOp::Cotan:
      return {kVectorTanIsItsArgument, kVectorTrigExactFrom, false};
    case TVectorOp::Exp:
    case TVectorOp::Sinh:
    case TVectorOp::Cosh:
      return {0, kVectorExpRangeEnd, false};
    case TVectorOp::Arcsinh:
    case TVectorOp::Arccosh:
      return {0, kVectorAreaLarge, false};
    case TVectorOp::Power:
      return {std::numeric_limits<double>::min(), kInfinity, true};
    default:
      return {0, kVectorTrigExactFrom, false};
  }
}

template <size_t Width>
void CorrectLanes(TVectorOp Op, const double* X, const double* Y, double* Out) {
  for (size_t i = 0; i < Width; ++i) {
    double Lane = 0;
    if (CorrectedLane(Op, X[i], Y != nullptr ? Y[i] : 0, Out[i], Lane)) Out[i] = Lane;
  }
}

template <TVectorOp Op, auto Function>
__attribute__((target("avx2,fma"))) void Corrected4(const double* X, const double* Y, double* Out) {
  TSleefVector4 R;
  if constexpr (std::is_invocable_v<decltype(Function), const double*, const double*, double*>) {
    Function(X, Y, Out);  // the trigonometric functions by range and cotan, through memory
    std::memcpy(&R, Out, sizeof R);
  } else if constexpr (Op == TVectorOp::Power) {
    // By name, not through the pointer: clang passed the second vector
    // argument of the pointer's call otherwise than pow takes it.
    TSleefVector4 A;
    TSleefVector4 B;
    std::memcpy(&A, X, sizeof A);
    std::memcpy(&B, Y, sizeof B);
    R = Sleef_powd4_u10avx2(A, B);
  } else {
    TSleefVector4 A;
    std::memcpy(&A, X, sizeof A);
    R = Function(A);
  }
  std::memcpy(Out, &R, sizeof R);
  constexpr TLaneTest Test = LaneTest(Op);
  const __m256d Magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_loadu_pd(Test.OnResult ? Out : X));
  const __m256d Passes = _mm256_or_pd(_mm256_cmp_pd(Magnitude, _mm256_set1_pd(Test.Small), _CMP_LT_OQ),
                                      _mm256_cmp_pd(Magnitude, _mm256_set1_pd(Test.Large), _CMP_GE_OQ));
  if (_mm256_movemask_pd(Passes) != 0) CorrectLanes<4>(Op, X, Op == TVectorOp::Power ? Y : nullptr, Out);
}

template <TVectorOp Op, auto Function>
__attribute__((target("avx512f"))) void Corrected8(const double* X, const double* Y, double* Out) {
  TSleefVector8 R;
  if constexpr (std::is_invocable_v<decltype(Function), const double*, const double*, double*>) {
    Function(X, Y, Out);  // the trigonometric functions by range and cotan, through memory
    std::memcpy(&R, Out, sizeof R);
  } else if constexpr (Op == TVectorOp::Power) {
    TSleefVector8 A;
    TSleefVector8 B;
    std::memcpy(&A, X, sizeof A);
    std::memcpy(&B, Y, sizeof B);
    R = Sleef_powd8_u10avx512f(A, B);
  } else {
    TSleefVector8 A;
    std::memcpy(&A, X, sizeof A);
    R = Function(A);
  }
  std::memcpy(Out, &R, sizeof R);
  constexpr TLaneTest Test = LaneTest(Op);
  const __m512d Magnitude = _mm512_abs_pd(_mm512_loadu_pd(Test.OnResult ? Out : X));
  const __mmask8 Passes = _mm512_cmp_pd_mask(Magnitude, _mm512_set1_pd(Test.Small), _CMP_LT_OQ) |
                          _mm512_cmp_pd_mask(Magnitude, _mm512_set1_pd(Test.Large), _CMP_GE_OQ);
  if (Passes != 0) CorrectLanes<8>(Op, X, Op == TVectorOp::Power ? Y : nullptr, Out);
}

// fact: n = |x| rounded to nearest, n! gathered from the table of correctly
// rounded values where n <= 170, +inf beyond, x itself for a NaN.
__attribute__((target("avx2,fma"))) void Fact4(const double* X, const double* /*unused*/, double* Out) {
  const __m256d Argument = _mm256_loadu_pd(X);
  const __m256d N = _mm256_round_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), Argument),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d InTable = _mm256_cmp_pd(N, _mm256_set1_pd(kLastFactorialDouble), _CMP_LE_OQ);
  const __m128i Index = _mm256_cvtpd_epi32(_mm256_and_pd(N, InTable));
  const __m256d Gathered = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kFactorialDouble, Index, InTable, 8);
  const __m256d Result = _mm256_blendv_pd(_mm256_set1_pd(kInfinity), Gathered, InTable);
  _mm256_storeu_pd(Out, _mm256_blendv_pd(Result, Argument, _mm256_cmp_pd(Argument, Argument, _CMP_UNORD_Q)));
}

__attribute__((target("avx512f"))) void Fact8(const double* X, const double* /*unused*/, double* Out) {
  const __m512d Argument = _mm512_loadu_pd(X);
  // The masked forms with every lane set: the plain ones start from an
  // undefined vector, which g++ 12 takes for an uninitialised read.
  const __m512d Magnitude = _mm512_abs_pd(Argument);
  const __m512d N =
      _mm512_mask_roundscale_pd(Magnitude, kAllLanes8, Magnitude, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __mmask8 InTable = _mm512_cmp_pd_mask(N, _mm512_set1_pd(kLastFactorialDouble), _CMP_LE_OQ);
  const __m256i Index = _mm512_mask_cvtpd_epi32(_mm256_setzero_si256(), kAllLanes8, _mm512_maskz_mov_pd(InTable, N));
  const __m512d Gathered = _mm512_mask_i32gather_pd(_mm512_set1_pd(kInfinity), InTable, Index, kFactorialDouble, 8);
  const __mmask8 NaN = _mm512_cmp_pd_mask(Argument, Argument, _CMP_UNORD_Q);
  _mm512_storeu_pd(Out, _mm512_mask_mov_pd(Gathered, NaN, Argument));
}

// bico lane by lane: the 80-bit kernel of whole N and K, finished as the
// x87 code finishes it (Value * 2^Scale, or Value / Scale), rounded to double.
template <size_t Width>
void BicoLanes(const double* N, const double* K, double* Out) {
  for (size_t i = 0; i < Width; ++i) Out[i] = BinomialOfDoubles(std::nearbyint(N[i]), std::nearbyint(K[i]));
}
__attribute__((target("avx2,fma"))) void Bico4(const double* N, const double* K, double* Out) { BicoLanes<4>(N, K, Out); }
__attribute__((target("avx512f"))) void Bico8(const double* N, const double* K, double* Out) { BicoLanes<8>(N, K, Out); }

// The function of each operation that calls one, for four and for eight rows.
// A function that raises exactly the flags IEEE arithmetic gives its
// operation has a form of its own for checked runs, which keeps them.
struct TSleefRow {
  TVectorOp Op;
  const void* Avx2;
  const void* Avx512;
  bool ThroughMemory = false;  // (const double* x, const double* y, double* result)
  const void* ExactFlagsAvx2 = nullptr;
  const void* ExactFlagsAvx512 = nullptr;
  // A wrapper of SLEEF's function that does no more than call it while every
  // lane lies in DirectRange(Op): the code calls that function itself, the
  // argument in its register, for such a vector, the wrapper otherwise.
  const void* DirectAvx2 = nullptr;
  const void* DirectAvx512 = nullptr;
};

template <class TWrapper4, class TWrapper8, class TDirect4, class TDirect8>
TSleefRow WrappedRow(TVectorOp Op, TWrapper4* Avx2, TWrapper8* Avx512, TDirect4* DirectAvx2, TDirect8* DirectAvx512) {
  return {Op,
          reinterpret_cast<const void*>(Avx2),
          reinterpret_cast<const void*>(Avx512),
          true,
          nullptr,
          nullptr,
          reinterpret_cast<const void*>(DirectAvx2),
          reinterpret_cast<const void*>(DirectAvx512)};
}

// The magnitudes where Corrected4 and Corrected8 leave SLEEF's result alone
// (below the lane test's Large, from its Small on), and for sin, cos and tan
// where TrigByRange makes one call: [From, Below).
struct TDirectRange {
  double From;
  double Below;
};
constexpr TDirectRange DirectRange(TVectorOp Op) {
  const TLaneTest Test = LaneTest(Op);
  const bool Trig = Op == TVectorOp::Sin || Op == TVectorOp::Cos || Op == TVectorOp::Tan;
  return {Test.Small, Trig ? std::min(kTrigRangeLimits[0], Test.Large) : Test.Large};
}

const TSleefRow kSleefRows[] = {
    WrappedRow(TVectorOp::Sin, &Corrected4<TVectorOp::Sin, &TrigByRange4<&Sleef_sind4_u10avx2>>,
               &Corrected8<TVectorOp::Sin, &TrigByRange8<&Sleef_sind8_u10avx512f>>,
               &Sleef_sind4_u10avx2, &Sleef_sind8_u10avx512f),
    WrappedRow(TVectorOp::Cos, &Corrected4<TVectorOp::Cos, &TrigByRange4<&Sleef_cosd4_u10avx2>>,
               &Corrected8<TVectorOp::Cos, &TrigByRange8<&Sleef_cosd8_u10avx512f>>,
               &Sleef_cosd4_u10avx2, &Sleef_cosd8_u10avx512f),
    WrappedRow(TVectorOp::Tan, &Corrected4<TVectorOp::Tan, &TrigByRange4<&Sleef_tand4_u10avx2>>,
               &Corrected8<TVectorOp::Tan, &TrigByRange8<&Sleef_tand8_u10avx512f>>,
               &Sleef_tand4_u10avx2, &Sleef_tand8_u10avx512f),
    {TVectorOp::Cotan, reinterpret_cast<const void*>(&Corrected4<TVectorOp::Cotan, &CotangentLanes4>),
     reinterpret_cast<const void*>(&Corrected8<TVectorOp::Cotan, &CotangentLanes8>), true},
    {TVectorOp::Arcsin, reinterpret_cast<const void*>(&Sleef_asind4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_asind8_u10avx512f)},
    {TVectorOp::Arccos, reinterpret_cast<const void*>(&Sleef_acosd4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_acosd8_u10avx512f)},
    {TVectorOp::Arctan, reinterpret_cast<const void*>(&Sleef_atand4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_atand8_u10avx512f)},
    WrappedRow(TVectorOp::Sinh, &Corrected4<TVectorOp::Sinh, Sleef_sinhd4_u10avx2>,
               &Corrected8<TVectorOp::Sinh, Sleef_sinhd8_u10avx512f>,
               &Sleef_sinhd4_u10avx2, &Sleef_sinhd8_u10avx512f),
    WrappedRow(TVectorOp::Cosh, &Corrected4<TVectorOp::Cosh, Sleef_coshd4_u10avx2>,
               &Corrected8<TVectorOp::Cosh, Sleef_coshd8_u10avx512f>,
               &Sleef_coshd4_u10avx2, &Sleef_coshd8_u10avx512f),
    {TVectorOp::Tanh, reinterpret_cast<const void*>(&Sleef_tanhd4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_tanhd8_u10avx512f)},
    WrappedRow(TVectorOp::Arcsinh, &Corrected4<TVectorOp::Arcsinh, Sleef_asinhd4_u10avx2>,
               &Corrected8<TVectorOp::Arcsinh, Sleef_asinhd8_u10avx512f>,
               &Sleef_asinhd4_u10avx2, &Sleef_asinhd8_u10avx512f),
    WrappedRow(TVectorOp::Arccosh, &Corrected4<TVectorOp::Arccosh, Sleef_acoshd4_u10avx2>,
               &Corrected8<TVectorOp::Arccosh, Sleef_acoshd8_u10avx512f>,
               &Sleef_acoshd4_u10avx2, &Sleef_acoshd8_u10avx512f),
    {TVectorOp::Arctanh, reinterpret_cast<const void*>(&Sleef_atanhd4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_atanhd8_u10avx512f)},
    WrappedRow(TVectorOp::Exp, &Corrected4<TVectorOp::Exp, Sleef_expd4_u10avx2>,
               &Corrected8<TVectorOp::Exp, Sleef_expd8_u10avx512f>,
               &Sleef_expd4_u10avx2, &Sleef_expd8_u10avx512f),
    {TVectorOp::Ln, reinterpret_cast<const void*>(&Sleef_logd4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_logd8_u10avx512f)},
    {TVectorOp::Log10, reinterpret_cast<const void*>(&Sleef_log10d4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_log10d8_u10avx512f)},
    {TVectorOp::Log2, reinterpret_cast<const void*>(&Sleef_log2d4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_log2d8_u10avx512f)},
    {TVectorOp::Log, reinterpret_cast<const void*>(&LogarithmLanes4), reinterpret_cast<const void*>(&LogarithmLanes8),
     true, reinterpret_cast<const void*>(&LogarithmLanesWithFlags4),
     reinterpret_cast<const void*>(&LogarithmLanesWithFlags8)},
    {TVectorOp::Power, reinterpret_cast<const void*>(&Corrected4<TVectorOp::Power, Sleef_powd4_u10avx2>),
     reinterpret_cast<const void*>(&Corrected8<TVectorOp::Power, Sleef_powd8_u10avx512f>), true},
    {TVectorOp::Mod, reinterpret_cast<const void*>(&Mod4), reinterpret_cast<const void*>(&Mod8), true},
    {TVectorOp::Fact, reinterpret_cast<const void*>(&Fact4), reinterpret_cast<const void*>(&Fact8), true},
    {TVectorOp::Bico, reinterpret_cast<const void*>(&Bico4), reinterpret_cast<const void*>(&Bico8), true},
    {TVectorOp::Atan2, reinterpret_cast<const void*>(&Sleef_atan2d4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_atan2d8_u10avx512f)},
    {TVectorOp::Hypot, reinterpret_cast<const void*>(&Sleef_hypotd4_u05avx2),
     reinterpret_cast<const void*>(&Sleef_hypotd8_u05avx512f)},
    {TVectorOp::Cbrt, reinterpret_cast<const void*>(&Sleef_cbrtd4_u10avx2),
     reinterpret_cast<const void*>(&Sleef_cbrtd8_u10avx512f)},
};

const TSleefRow* SleefRow(TVectorOp Op) {
  for (const TSleefRow& Row : kSleefRows) {
    if (Row.Op == Op) return &Row;
  }
  return nullptr;
}

// The comparison's vcmppd predicate, or -1 for an operation that is none.
int ComparisonPredicate(TVectorOp Op) {
  switch (Op) {
    case TVectorOp::Less:
      return kCmpLtOq;
    case TVectorOp::LessEqual:
      return kCmpLeOq;
    case TVectorOp::Greater:
      return kCmpGtOq;
    case TVectorOp::GreaterEqual:
      return kCmpGeOq;
    case TVectorOp::Equal:
      return kCmpEqOq;
    case TVectorOp::NotEqual:
      return kCmpNeqUq;
    default:
      return -1;
  }
}

void CheckTree(const TVectorTree& Tree) {
  const auto Count = static_cast<int32_t>(Tree.Nodes.size());
  if (Tree.Root < 0 || Tree.Root >= Count) throw std::invalid_argument("vector tree: no root");
  for (const TVectorNode& Node : Tree.Nodes) {
    const int Expected = ArgCount(Node.Op);
    const auto Given = static_cast<int>(Node.Args.size());
    const bool AnyCount = Node.Op == TVectorOp::Routine;
    if (!AnyCount && ((Expected >= 0 && Given != Expected) || (Expected < 0 && Given == 0))) {
      throw std::invalid_argument("vector tree: wrong argument count");
    }
    for (const int32_t Arg : Node.Args) {
      if (Arg < 0 || Arg >= Count) throw std::invalid_argument("vector tree: argument out of range");
    }
    if (Node.Op == TVectorOp::Parameter && (Node.Index < 0 || Node.Index >= Tree.ColumnCount)) {
      throw std::invalid_argument("vector tree: parameter out of range");
    }
    if (Node.Op == TVectorOp::Routine && (Node.Index < 0 || static_cast<size_t>(Node.Index) >= Tree.Routines.size() ||
                                          Tree.Routines[static_cast<size_t>(Node.Index)] == nullptr)) {
      throw std::invalid_argument("vector tree: no such routine");
    }
    if (Node.Op == TVectorOp::WholePower && std::abs(Node.Index) > kMaxWholePower) {
      throw std::invalid_argument("vector tree: whole power out of range");
    }
    if (Node.Op == TVectorOp::HalfPower && (std::abs(Node.Index) > kMaxHalfPowerTwice || Node.Index % 2 == 0)) {
      throw std::invalid_argument("vector tree: half power out of range");
    }
  }
}

// Vector constants, each stored Width times so that any instruction can take
// it as a full-width memory operand; the pool's address sits in RBX.
class TConstantPool {
 public:
  explicit TConstantPool(size_t Lanes) : Width(Lanes) {}

  // Byte offset of the vector holding Value (by bit pattern: -0 is not 0).
  int32_t Offset(uint64_t Bits) {
    const auto Found = Offsets.find(Bits);
    if (Found != Offsets.end()) return Found->second;
    const auto At = static_cast<int32_t>(Values.size() * sizeof(double));
    Values.insert(Values.end(), Width, std::bit_cast<double>(Bits));
    Offsets.emplace(Bits, At);
    return At;
  }
  int32_t Offset(double Value) { return Offset(std::bit_cast<uint64_t>(Value)); }

  const std::vector<double>& Data() const { return Values; }

 private:
  size_t Width;
  std::vector<double> Values;
  std::map<uint64_t, int32_t> Offsets;
};

// ---- Rewrites -------------------------------------------------------------------

// MXCSR flags that forbid folding an operation at compile: a fault, or a
// denormal, that the run would report (precision is never reported).
constexpr uint32_t kFoldForbidden = 0x1F;

// The exponent of Power as a whole number the engine multiplies out.
bool IsWholePowerExponent(double Exponent) {
  // Quiet comparisons: a NaN exponent raises nothing.
  return std::islessequal(std::fabs(Exponent), kMaxWholePower) && std::trunc(Exponent) == Exponent;
}

// The exponent of Power as an odd number of halves the engine takes the
// root of and multiplies out.
bool IsHalfPowerExponent(double Exponent) {
  // Quiet comparisons first (a NaN exponent raises nothing); the double is exact then.
  const double Magnitude = std::fabs(Exponent);
  if (!std::isgreaterequal(Magnitude, 0.5) || !std::islessequal(Magnitude, kMaxHalfPowerTwice / 2.0)) return false;
  const double Twice = 2 * Exponent;
  return std::trunc(Twice) == Twice && std::fabs(std::fmod(Twice, 2)) == 1;
}

// x^|n| in plain products by squaring, in the order of kMaxWholePower's comment.
double SquaredPower(double X, uint32_t Magnitude) {
  double Power = X;
  double Result = 1.0;
  bool HaveResult = false;
  for (uint32_t m = Magnitude; m != 0; m >>= 1) {
    if ((m & 1) != 0) {
      Result = HaveResult ? Result * Power : Power;
      HaveResult = true;
    }
    if (m > 1) Power = Power * Power;
  }
  return HaveResult ? Result : 1.0;
}

// The powers in double-double of kMaxWholePower's and kMaxHalfPowerTwice's
// comments, in scalar code: the folding of constants, and the rule the
// emitted code follows step for step.
// A double's upper 26 significant bits: the high half of a split.
constexpr uint64_t kSplitHighBits = 0xFFFFFFFFF8000000ull;
// The window registers the emitted double-double forms use (x kept, the
// product's, the square's, two splits and the quotient's), scratch besides.
constexpr int32_t kDoubleDoubleReach = 9;

struct TSplit {
  double High, Low;
};
TSplit Split(double A) {
  const double High = std::bit_cast<double>(std::bit_cast<uint64_t>(A) & kSplitHighBits);
  return {High, A - High};
}
// The rounding error of P = A*B (split as SA and SB): exact but for the
// roundings of terms 2^-52 of the error's size.
double ProductError(TSplit SA, TSplit SB, double P) {
  return ((SA.High * SB.High - P) + SA.High * SB.Low + SA.Low * SB.High) + SA.Low * SB.Low;
}
double SquareError(TSplit S, double P) {
  const double Middle = S.High * S.Low;
  return ((S.High * S.High - P) + (Middle + Middle)) + S.Low * S.Low;
}

struct TDoubleDouble {
  double High, Low;
  bool Exact;  // Low is 0 by construction: its terms are left out
};
TDoubleDouble Product(TDoubleDouble A, TDoubleDouble B) {
  const double P = A.High * B.High;
  double Low = ProductError(Split(A.High), Split(B.High), P);
  if (!A.Exact && !B.Exact) {
    Low = Low + (A.High * B.Low + A.Low * B.High);
  } else if (!B.Exact) {
    Low = Low + A.High * B.Low;
  } else if (!A.Exact) {
    Low = Low + A.Low * B.High;
  }
  return {P, Low, false};
}
TDoubleDouble Square(TDoubleDouble A) {
  const double P = A.High * A.High;
  double Low = SquareError(Split(A.High), P);
  if (!A.Exact) {
    const double Middle = A.High * A.Low;
    Low = Low + (Middle + Middle);
  }
  return {P, Low, false};
}
TDoubleDouble DoubleDoublePower(double X, uint32_t Magnitude) {
  TDoubleDouble Power{X, 0, true};
  TDoubleDouble Result{1, 0, true};
  bool HaveResult = false;
  for (uint32_t m = Magnitude; m != 0; m >>= 1) {
    if ((m & 1) != 0) {
      Result = HaveResult ? Product(Result, Power) : Power;
      HaveResult = true;
    }
    if (m > 1) Power = Square(Power);
  }
  return Result;
}
double Reciprocal(TDoubleDouble V) {
  const double Q = 1.0 / V.High;
  const double P = Q * V.High;
  const double R = ((1.0 - P) - ProductError(Split(Q), Split(V.High), P)) - Q * V.Low;
  return Q + Q * R;
}
double RoundedWholePower(double X, int32_t Exponent) {
  const TDoubleDouble V = DoubleDoublePower(X, static_cast<uint32_t>(std::abs(Exponent)));
  return Exponent < 0 ? Reciprocal(V) : V.High + V.Low;
}
double RoundedHalfPower(double X, int32_t Twice) {
  const auto Whole = static_cast<uint32_t>(std::abs(Twice) / 2);
  const double S = std::sqrt(X);
  const TSplit SplitS = Split(S);
  // x - s*s: each step exact but the last two, roundings 2^-52 of r.
  const double Middle = SplitS.High * SplitS.Low;
  const double R = ((X - SplitS.High * SplitS.High) - (Middle + Middle)) - SplitS.Low * SplitS.Low;
  if (Whole == 0) {
    // 1 / (s + r/(2s)): q times the low part is (q*q*r)/2.
    const double Q = 1.0 / S;
    const double P = Q * S;
    return Q + Q * (((1.0 - P) - ProductError(Split(Q), SplitS, P)) - ((Q * Q) * R) * 0.5);
  }
  const TDoubleDouble H = DoubleDoublePower(X, Whole);
  const double G = SquaredPower(X, Whole - 1);
  const double P = H.High * S;
  const double E = ProductError(Split(H.High), SplitS, P);
  const double Correction = Whole == 1 ? (S * R) * 0.5 : ((G * S) * R) * 0.5;
  const double Low = E + (H.Exact ? Correction : Correction + H.Low * S);
  return Twice > 0 ? P + Low : Reciprocal({P, Low, false});
}

// Where the double-double forms hold: |x| (x for a half power) in
// [2^-k, 2^k].
double PowerReach(int32_t Exponent, bool Half) {
  return std::ldexp(1.0, std::min(kPowerReach, (Half ? 2 * kPowerReach : kPowerReach) / std::abs(Exponent)));
}
bool UsesDoubleDouble(int32_t Exponent, bool Half) {
  return Half ? Exponent != 1 : Exponent == -2 || std::abs(Exponent) > 2;
}
bool WithinReach(double X, int32_t Exponent, bool Half) {
  const double Reach = PowerReach(Exponent, Half);
  const double Value = Half ? X : std::fabs(X);
  return Value >= 1 / Reach && Value <= Reach;
}
// +-0, +-inf and NaN: the plain forms give pow's values.
bool IsZeroInfiniteOrNaN(double X) { return !(std::fabs(X) > 0 && std::fabs(X) < kInfinity); }

// A constant power's value as the code computes it; false where the code
// calls pow (which the folding leaves to the run).
bool FoldedPower(const TVectorNode& Node, double X, double& Result) {
  const bool Half = Node.Op == TVectorOp::HalfPower;
  if (!UsesDoubleDouble(Node.Index, Half) || IsZeroInfiniteOrNaN(X)) {
    if (Half) {
      const double Base = X == -kInfinity ? kInfinity : X;
      const double Power = SquaredPower(Base, static_cast<uint32_t>(std::abs(Node.Index) / 2)) * std::sqrt(Base) + 0.0;
      Result = Node.Index < 0 ? 1.0 / Power : Power;
    } else {
      const double Magnitude = SquaredPower(X, static_cast<uint32_t>(std::abs(Node.Index)));
      Result = Node.Index < 0 ? 1.0 / Magnitude : Magnitude;
    }
    return true;
  }
  if (!WithinReach(X, Node.Index, Half)) return false;
  Result = Half ? RoundedHalfPower(X, Node.Index) : RoundedWholePower(X, Node.Index);
  return true;
}
// The value of a node whose arguments are all constants, computed as the
// code computes it; false when the node is not folded (an operation the
// code does not fold, or one whose flags a run would report).
bool FoldedValue(const TVectorNode& Node, const std::vector<double>& Args, double& Value) {
  volatile double Result = 0;  // computed before the flags are read
  const uint32_t Caller = _mm_getcsr();
  _mm_setcsr(kRunMxcsr);
  bool Folds = true;
  switch (Node.Op) {
    case TVectorOp::Add: Result = Args[0] + Args[1]; break;
    case TVectorOp::Subtract: Result = Args[0] - Args[1]; break;
    case TVectorOp::Multiply: Result = Args[0] * Args[1]; break;
    case TVectorOp::Divide: Result = Args[0] / Args[1]; break;
    case TVectorOp::Negate: Result = -Args[0]; break;
    case TVectorOp::Abs: Result = std::fabs(Args[0]); break;
    case TVectorOp::Sqr: Result = Args[0] * Args[0]; break;
    case TVectorOp::Sqrt: Result = std::sqrt(Args[0]); break;
    case TVectorOp::HalfPower:
    case TVectorOp::WholePower: {
      double Power = 0;
      Folds = FoldedPower(Node, Args[0], Power);
      Result = Power;
      break;
    }
    default: Folds = false; break;
  }
  const double Computed = Result;
  Folds = Folds && (_mm_getcsr() & kFoldForbidden) == 0;
  _mm_setcsr(Caller);
  Value = Computed;
  return Folds;
}

// The tree the code is emitted from: Power with a constant exponent that is
// whole (and small) or one half becomes WholePower or HalfPower, then every
// operation of constants that raises nothing is folded into a constant.
// Children are rewritten before their parents, without recursion.
TVectorTree Rewritten(const TVectorTree& Source) {
  // The caller's MXCSR, flags and all, comes back whatever the folding raised.
  struct TKeptMxcsr {
    uint32_t Caller = _mm_getcsr();
    TKeptMxcsr() { _mm_setcsr(kRunMxcsr); }
    ~TKeptMxcsr() { _mm_setcsr(Caller); }
    TKeptMxcsr(const TKeptMxcsr&) = delete;
    TKeptMxcsr& operator=(const TKeptMxcsr&) = delete;
  } Kept;
  TVectorTree Tree = Source;
  std::vector<int32_t> Order;  // post-order from the root
  std::vector<uint8_t> State(Tree.Nodes.size(), 0);  // 0 new, 1 open, 2 done
  std::vector<int32_t> Stack{Tree.Root};
  while (!Stack.empty()) {
    const int32_t Index = Stack.back();
    if (State[Index] == 0) {
      State[Index] = 1;
      for (const int32_t Arg : Tree.Nodes[Index].Args) {
        if (State[Arg] == 0) Stack.push_back(Arg);
      }
    } else {
      Stack.pop_back();
      if (State[Index] == 1) Order.push_back(Index);
      State[Index] = 2;
    }
  }
  for (const int32_t Index : Order) {
    TVectorNode& Node = Tree.Nodes[Index];
    if (Node.Op == TVectorOp::Power) {
      const TVectorNode& Exponent = Tree.Nodes[Node.Args[1]];
      if (Exponent.Op == TVectorOp::Constant && IsWholePowerExponent(Exponent.Value)) {
        Node.Op = TVectorOp::WholePower;
        Node.Index = static_cast<int32_t>(Exponent.Value);
        Node.Args.pop_back();
      } else if (Exponent.Op == TVectorOp::Constant && IsHalfPowerExponent(Exponent.Value)) {
        Node.Op = TVectorOp::HalfPower;
        Node.Index = static_cast<int32_t>(2 * Exponent.Value);
        Node.Args.pop_back();
      }
    }
    if (Node.Args.empty()) continue;
    std::vector<double> Args;
    for (const int32_t Arg : Node.Args) {
      if (Tree.Nodes[Arg].Op != TVectorOp::Constant) break;
      Args.push_back(Tree.Nodes[Arg].Value);
    }
    double Value = 0;
    if (Args.size() == Node.Args.size() && FoldedValue(Node, Args, Value)) {
      Node.Op = TVectorOp::Constant;
      Node.Value = Value;
      Node.Args.clear();
    }
  }
  return Tree;
}

}  // namespace

int32_t VectorTreeDepth(const TVectorTree& Tree) {
  CheckTree(Tree);
  // Depth-first without recursion: a node is entered (its arguments pushed
  // above it), then left once they are all done, its depth one more than
  // their deepest. A node met again while entered closes a cycle.
  enum class TMark : uint8_t { New, Entered, Done };
  std::vector<TMark> Marks(Tree.Nodes.size(), TMark::New);
  std::vector<int32_t> Depths(Tree.Nodes.size(), 0);
  std::vector<int32_t> Pending{Tree.Root};
  while (!Pending.empty()) {
    const int32_t Index = Pending.back();
    const TVectorNode& Node = Tree.Nodes[static_cast<size_t>(Index)];
    TMark& Mark = Marks[static_cast<size_t>(Index)];
    if (Mark == TMark::Done) {
      Pending.pop_back();
    } else if (Mark == TMark::New) {
      Mark = TMark::Entered;
      for (const int32_t Arg : Node.Args) {
        const TMark Seen = Marks[static_cast<size_t>(Arg)];
        if (Seen == TMark::Entered) throw std::invalid_argument("vector tree: a node is its own argument");
        if (Seen == TMark::New) Pending.push_back(Arg);
      }
    } else {
      int32_t Deepest = 0;
      for (const int32_t Arg : Node.Args) Deepest = std::max(Deepest, Depths[static_cast<size_t>(Arg)]);
      Depths[static_cast<size_t>(Index)] = Deepest + 1;
      Mark = TMark::Done;
      Pending.pop_back();
    }
  }
  return Depths[static_cast<size_t>(Tree.Root)];
}

namespace {

struct TAlignedFree {
  void operator()(double* Pointer) const { std::free(Pointer); }
};

// What the code of one node needs: the emitter takes the operand with calls
// first (so nothing waits in a register across them), otherwise the one that
// needs more registers.
struct TNodeFacts {
  int32_t Need = 1;
  bool HasCall = false;
  int32_t StatisticsSlots = 0;  // vectors of the statistics area this node and those below it hold at once
};

// The statistics computed by the rule of EmitCompensated's comment, and
// its scales: sums by kSumScale from kSumScaledFrom on, the variance family
// to the exponent of the largest |x| kept within kSmallestScaled and its
// inverse (both powers of two normal, so is the scale).
constexpr double kSumScaledFrom = 0x1p983;
constexpr double kSumScale = 0x1p-64;
constexpr double kSmallestScaled = 0x1p-1022;
constexpr uint64_t kExponentBits = 0x7FF0000000000000ull;
constexpr uint64_t kTwiceTheBias = uint64_t{2046} << 52;  // minus 2^(E - 1023)'s bits: 2^(1023 - E)
bool IsCompensated(TVectorOp Op) {
  return Op == TVectorOp::Sum || (IsStatistics(Op) && Op != TVectorOp::Min && Op != TVectorOp::Max);
}
// The vectors a compensated statistic keeps beside its arguments' values.
constexpr int32_t kStatisticsExtra = 5;


// One entry per column: where row i's value lies is Values[i & RowMask]:
// RowMask all ones for a contiguous column, 0 for one value broadcast to
// every row (Values then holds a vector's width of copies of it).
struct TColumnRecord {
  const double* Values;
  uint64_t RowMask;
};
constexpr uint64_t kContiguousRows = ~uint64_t{0};
constexpr uint64_t kBroadcastRows = 0;
constexpr int32_t kRecordValuesOffset = offsetof(TColumnRecord, Values);
constexpr int32_t kRecordMaskOffset = offsetof(TColumnRecord, RowMask);

using TEntry = void (*)(const TColumnRecord* Columns, double* Results, size_t Count,
                        const double* Pool);
using TRowEntry = double (*)(const double* Values, const double* Pool);

class TVectorEmitter : public Xbyak::CodeGenerator {
 public:
  TVectorEmitter(const TVectorTree& Source, TVectorIsa Set, bool Exact)
      : Xbyak::CodeGenerator(4096, Xbyak::AutoGrow),
        Tree(Source),
        Wide(Set == TVectorIsa::Avx512),
        ExactFlags(Exact),
        VectorBytes(Wide ? 64 : 32),
        // AVX-512 has 32 registers, AVX2 16; two stay scratch in both.
        WindowSize(Wide ? 30 : 14),
        Pool(Wide ? 8 : 4),
        Facts(Tree.Nodes.size()) {
    for (size_t i = 0; i < Tree.Nodes.size(); ++i) Visited.push_back(false);
    Measure(Tree.Root);
  }

  // Emits the entry: RDI the column records, RSI results, RDX count (a multiple of the
  // width), RCX the constant pool. The frame's size (the deepest spill) is
  // known only after the loop: the prologue's sub is patched at the end.
  void Emit() {
    push(rbp);
    mov(rbp, rsp);
    push(rbx);
    push(r12);
    push(r13);
    push(r14);
    push(r15);
    FramePatch = getSize();
    sub(rsp, 0x7FFFFFFF);  // patched: the frame's size
    and_(rsp, -64);        // 64: aligned stores of a full zmm
    mov(rColumns, rdi);
    mov(rResults, rsi);
    mov(rCount, rdx);
    mov(rPool, rcx);
    xor_(rRow, rRow);
    Xbyak::Label Loop;
    Xbyak::Label Done;
    L(Loop);
    cmp(rRow, rCount);
    jae(Done, T_NEAR);
    EmitNode(Tree.Root, 0);
    vmovupd(ptr[rResults + rRow * 8], V(0));
    add(rRow, static_cast<uint32_t>(Width()));
    jmp(Loop, T_NEAR);
    L(Done);
    lea(rsp, ptr[rbp - 40]);  // 40: the five registers pushed after RBP
    pop(r15);
    pop(r14);
    pop(r13);
    pop(r12);
    pop(rbx);
    pop(rbp);
    vzeroupper();  // no penalty for the caller's SSE code
    ret();
    // The frame: the call area (one vector per window register, then the
    // call's two arguments, the saved MXCSR, a result passed through memory
    // and a mask) and the spill areas (a window each).
    const auto Frame = static_cast<uint64_t>(
        (CallArea() + Facts[Tree.Root].StatisticsSlots + WindowSize * MaxSpillLevel) * VectorBytes);
    rewrite(FramePatch + kSubImmOffset, Frame, 4);
    EmitRowEntry();
    // Labels resolved; the bytes are copied into the code heap (the
    // jumps are relative, the calls through absolute addresses), so this
    // buffer is never executable.
    ready(Xbyak::CodeArray::PROTECT_RW);
  }

  // Where the row entry starts in the code.
  size_t RowEntryOffset() const { return RowOffset; }

  size_t Width() const { return Wide ? 8 : 4; }
  const TConstantPool& Constants() const { return Pool; }

 private:
  // The row entry, after the loop's: RDI one row's values (a value per
  // column), RSI the constant pool; the result in XMM0. Each parameter is
  // broadcast to a whole vector: the code after each load is the loop's,
  // instruction for instruction, and every lane computes the row. Only the
  // two registers the body pins are saved.
  void EmitRowEntry() {
    RowOffset = getSize();
    RowEntry = true;
    push(rbp);
    mov(rbp, rsp);
    push(rPool);
    push(rColumns);
    const size_t Patch = getSize();
    sub(rsp, 0x7FFFFFFF);  // patched: the frame's size
    and_(rsp, -64);        // 64: aligned stores of a full zmm
    mov(rColumns, rdi);
    mov(rPool, rsi);
    EmitNode(Tree.Root, 0);
    lea(rsp, ptr[rbp - 16]);  // 16: the two registers pushed after RBP
    pop(rColumns);
    pop(rPool);
    pop(rbp);
    vzeroupper();  // keeps XMM0, the result
    ret();
    const auto Frame = static_cast<uint64_t>(
        (CallArea() + Facts[Tree.Root].StatisticsSlots + WindowSize * MaxSpillLevel) * VectorBytes);
    rewrite(Patch + kSubImmOffset, Frame, 4);
  }

  static constexpr size_t kSubImmOffset = 3;  // sub rsp, imm32: 48 81 EC id

  // Pinned across SLEEF calls (callee-saved in the System V ABI).
  const Xbyak::Reg64 rPool = rbx;
  const Xbyak::Reg64 rColumns = r12;
  const Xbyak::Reg64 rResults = r13;
  const Xbyak::Reg64 rCount = r14;
  const Xbyak::Reg64 rRow = r15;

  const TVectorTree& Tree;
  bool Wide;
  bool ExactFlags;
  int32_t VectorBytes;
  int32_t WindowSize;
  TConstantPool Pool;
  std::vector<TNodeFacts> Facts;
  std::vector<bool> Visited;
  size_t FramePatch = 0;
  size_t RowOffset = 0;
  bool RowEntry = false;  // emitting the row entry: parameters are the row's values
  int32_t SpillLevel = 0;
  int32_t MaxSpillLevel = 0;
  int32_t StatisticsTop = 0;  // the statistics area's vectors in use

  Xbyak::Xmm V(int32_t Depth) const {
    if (Wide) return Xbyak::Zmm(Depth);
    return Xbyak::Ymm(Depth);
  }
  // The two scratch registers above the window.
  Xbyak::Xmm ScratchA() const { return V(WindowSize); }
  Xbyak::Xmm ScratchB() const { return V(WindowSize + 1); }

  Xbyak::Address Constant(double Value) { return ptr[rPool + Pool.Offset(Value)]; }
  Xbyak::Address ConstantBits(uint64_t Bits) { return ptr[rPool + Pool.Offset(Bits)]; }
  int32_t CallArea() const { return WindowSize + 5; }
  Xbyak::Address CallSlot(int32_t Register) { return ptr[rsp + Register * VectorBytes]; }
  Xbyak::Address ArgumentSlot(int32_t Arg) { return ptr[rsp + (WindowSize + Arg) * VectorBytes]; }
  Xbyak::Address MxcsrSlot() { return dword[rsp + (WindowSize + 2) * VectorBytes]; }
  Xbyak::Address ResultSlot() { return ptr[rsp + (WindowSize + 3) * VectorBytes]; }
  // A lane mask kept across one call.
  Xbyak::Address MaskSlot() { return ptr[rsp + (WindowSize + 4) * VectorBytes]; }
  Xbyak::Address SpillSlot(int32_t Level, int32_t Register) {
    return ptr[rsp + (CallArea() + Facts[Tree.Root].StatisticsSlots + WindowSize * Level + Register) * VectorBytes];
  }
  // Vector Slot of the statistics area, above the call area.
  Xbyak::Address StatisticsSlot(int32_t Slot) {
    return ptr[rsp + (CallArea() + Slot) * VectorBytes];
  }

  // Need and calls of each node, children first; a node shared by two
  // parents is measured once.
  void Measure(int32_t Index) {
    if (Visited[Index]) return;
    Visited[Index] = true;
    const TVectorNode& Node = Tree.Nodes[Index];
    TNodeFacts& Own = Facts[Index];
    for (const int32_t Arg : Node.Args) Measure(Arg);
    if (Node.Op == TVectorOp::Routine) {
      // Each argument at the node's own depth, then stored for the call.
      Own.HasCall = true;
      for (const int32_t Arg : Node.Args) {
        Own.StatisticsSlots = std::max(Own.StatisticsSlots, Facts[Arg].StatisticsSlots);
        Own.Need = std::max(Own.Need, Facts[Arg].Need);
      }
      Own.StatisticsSlots += static_cast<int32_t>(Node.Args.size());
      return;
    }
    if (Node.Args.empty()) return;
    Own.HasCall = SleefRow(Node.Op) != nullptr;
    for (const int32_t Arg : Node.Args) Own.StatisticsSlots = std::max(Own.StatisticsSlots, Facts[Arg].StatisticsSlots);
    if (IsCompensated(Node.Op)) {
      // Each argument in turn at the node's own depth, then stored; the
      // passes over them use three registers.
      Own.StatisticsSlots += static_cast<int32_t>(Node.Args.size()) + kStatisticsExtra;
      int32_t Need = 3;
      for (const int32_t Arg : Node.Args) Need = std::max(Need, Facts[Arg].Need);
      Own.Need = Need;
    } else if (IsList(Node.Op)) {
      // The running values below each argument: up to two for the
      // statistics, one for sum, and, or.
      const int32_t Below = IsStatistics(Node.Op) ? 2 : 1;
      int32_t Need = 0;
      for (const int32_t Arg : Node.Args) Need = std::max(Need, Facts[Arg].Need + Below);
      Own.Need = Need;
    } else if (Node.Args.size() == 3) {
      // Clamp and If: the arguments at three depths in turn.
      int32_t Need = 0;
      for (size_t i = 0; i < 3; ++i) Need = std::max(Need, Facts[Node.Args[i]].Need + static_cast<int32_t>(i));
      Own.Need = Need;
    } else if (Node.Args.size() == 2) {
      const TNodeFacts& A = Facts[Node.Args[0]];
      const TNodeFacts& B = Facts[Node.Args[1]];
      Own.Need = A.Need == B.Need ? A.Need + 1 : std::max(A.Need, B.Need);
    } else if (Node.Op == TVectorOp::WholePower || Node.Op == TVectorOp::HalfPower) {
      Own.Need = std::max(Facts[Node.Args[0]].Need, PowerRegisters(Node));
      Own.HasCall = UsesDoubleDouble(Node.Index, Node.Op == TVectorOp::HalfPower);  // pow, in some lanes
    } else {
      Own.Need = Facts[Node.Args[0]].Need;
    }
    for (const int32_t Arg : Node.Args) Own.HasCall = Own.HasCall || Facts[Arg].HasCall;
  }

  bool IsLeaf(int32_t Index) const { return Tree.Nodes[Index].Args.empty(); }

  // The window registers a power node uses from its own depth on: x and the
  // running product, or the double-double forms' kDoubleDoubleReach.
  static int32_t PowerRegisters(const TVectorNode& Node) {
    const bool Half = Node.Op == TVectorOp::HalfPower;
    if (UsesDoubleDouble(Node.Index, Half)) return kDoubleDoubleReach;
    return Half ? 1 : 2;
  }
  // The registers a node's own code uses from its depth on: three but for
  // the powers.
  int32_t OwnRegisters(int32_t Index) const {
    const TVectorNode& Node = Tree.Nodes[Index];
    if (Node.Op == TVectorOp::WholePower || Node.Op == TVectorOp::HalfPower) {
      return std::max(3, PowerRegisters(Node));
    }
    return 3;
  }

  // The node's value into V(Depth). Beyond the window's end, an inner
  // operation starts from depth 0 again with the window stored away.
  void EmitNode(int32_t Index, int32_t Depth) {
    if (Depth + OwnRegisters(Index) > WindowSize && !IsLeaf(Index)) {
      const int32_t Level = SpillLevel++;
      MaxSpillLevel = std::max(MaxSpillLevel, SpillLevel);
      for (int32_t r = 0; r < Depth; ++r) vmovapd(SpillSlot(Level, r), V(r));
      EmitOwn(Index, 0);
      vmovapd(ScratchA(), V(0));
      for (int32_t r = 0; r < Depth; ++r) vmovapd(V(r), SpillSlot(Level, r));
      vmovapd(V(Depth), ScratchA());
      --SpillLevel;
      return;
    }
    EmitOwn(Index, Depth);
  }

  void EmitOwn(int32_t Index, int32_t Depth) {
    const TVectorNode& Node = Tree.Nodes[Index];
    const Xbyak::Xmm Out = V(Depth);
    switch (Node.Op) {
      case TVectorOp::Parameter:
        if (RowEntry) {
          if (Wide) {
            vbroadcastsd(Xbyak::Zmm(Depth), ptr[rColumns + Node.Index * 8]);
          } else {
            vbroadcastsd(Xbyak::Ymm(Depth), ptr[rColumns + Node.Index * 8]);
          }
          return;
        }
        // The row masked: a broadcast column reads its first vector for every row.
        mov(rax, ptr[rColumns + Node.Index * static_cast<int32_t>(sizeof(TColumnRecord)) + kRecordValuesOffset]);
        mov(rdx, ptr[rColumns + Node.Index * static_cast<int32_t>(sizeof(TColumnRecord)) + kRecordMaskOffset]);
        and_(rdx, rRow);
        vmovupd(Out, ptr[rax + rdx * 8]);
        return;
      case TVectorOp::Constant:
        vmovapd(Out, Constant(Node.Value));
        return;
      case TVectorOp::Add:
      case TVectorOp::Subtract:
      case TVectorOp::Multiply:
      case TVectorOp::Divide:
        EmitArithmetic(Node, Depth);
        return;
      case TVectorOp::Negate:
        EmitNode(Node.Args[0], Depth);
        vxorpd(Out, Out, ConstantBits(kSignBit));
        return;
      case TVectorOp::Abs:
        EmitNode(Node.Args[0], Depth);
        vandpd(Out, Out, ConstantBits(kMagnitudeBits));
        return;
      case TVectorOp::Sqr:
        EmitNode(Node.Args[0], Depth);
        vmulpd(Out, Out, Out);
        return;
      case TVectorOp::Sqrt:
        EmitNode(Node.Args[0], Depth);
        vsqrtpd(Out, Out);
        return;
      case TVectorOp::HalfPower:
      case TVectorOp::WholePower:
        EmitNode(Node.Args[0], Depth);
        EmitPower(Node, Depth);
        return;
      case TVectorOp::Routine:
        EmitRoutine(Node, Depth);
        return;
      case TVectorOp::Sign:
        EmitNode(Node.Args[0], Depth);
        EmitSign(Out);
        return;
      case TVectorOp::Step:
        EmitNode(Node.Args[0], Depth);
        // 1 where x >= 0 (ordered), else 0.
        EmitOneWhere(Out, Out, Constant(0.0), kCmpGeOq);
        return;
      case TVectorOp::Rect:
        EmitNode(Node.Args[0], Depth);
        vandpd(Out, Out, ConstantBits(kMagnitudeBits));
        EmitOneWhere(Out, Out, Constant(0.5), kCmpLeOq);
        return;
      case TVectorOp::Log:
      case TVectorOp::Power:
      case TVectorOp::Mod:
      case TVectorOp::Atan2:
      case TVectorOp::Bico: {
        const TPair Pair = EmitPair(Node.Args[0], Node.Args[1], Depth);
        EmitCall(Node.Op, {Pair.Left, Pair.Right}, Depth, Depth);
        return;
      }
      case TVectorOp::Hypot:
        EmitHypot(Node, Depth);
        return;
      case TVectorOp::Floor:
        EmitNode(Node.Args[0], Depth);
        EmitRound(Out, Out, kRoundDown);
        return;
      case TVectorOp::Ceil:
        EmitNode(Node.Args[0], Depth);
        EmitRound(Out, Out, kRoundUp);
        return;
      case TVectorOp::Trunc:
        EmitNode(Node.Args[0], Depth);
        EmitRound(Out, Out, kRoundTowardZero);
        return;
      case TVectorOp::Round:
        // trunc(x + copysign(kBelowHalf, x)): the sum is x moved past the
        // next whole number exactly when x is at least half way there.
        EmitNode(Node.Args[0], Depth);
        vandpd(ScratchA(), Out, ConstantBits(kSignBit));
        vorpd(ScratchA(), ScratchA(), Constant(kBelowHalf));
        vaddpd(Out, Out, ScratchA());
        EmitRound(Out, Out, kRoundTowardZero);
        return;
      case TVectorOp::Frac:
        // x - trunc(x) is exact; inf - inf is the invalid NaN of an infinite x.
        EmitNode(Node.Args[0], Depth);
        EmitRound(ScratchA(), Out, kRoundTowardZero);
        vsubpd(Out, Out, ScratchA());
        return;
      case TVectorOp::Not:
        EmitNode(Node.Args[0], Depth);
        EmitOneWhere(Out, Out, Constant(0.0), kCmpEqOq);
        return;
      case TVectorOp::Clamp:
        EmitClamp(Node, Depth);
        return;
      case TVectorOp::If:
        EmitIf(Node, Depth);
        return;
      case TVectorOp::Sum:
        EmitCompensated(Node, Depth);
        return;
      case TVectorOp::And:
      case TVectorOp::Or:
        EmitLogic(Node, Depth);
        return;
      default:
        break;
    }
    if (const int Predicate = ComparisonPredicate(Node.Op); Predicate >= 0) {
      const TPair Pair = EmitPair(Node.Args[0], Node.Args[1], Depth);
      EmitOneWhere(Out, V(Pair.Left), V(Pair.Right), static_cast<uint8_t>(Predicate));
      return;
    }
    if (IsCompensated(Node.Op)) {
      EmitCompensated(Node, Depth);
      return;
    }
    if (IsStatistics(Node.Op)) {
      EmitMinMax(Node, Depth);
      return;
    }
    // The remaining one-argument functions are SLEEF's.
    EmitNode(Node.Args[0], Depth);
    EmitCall(Node.Op, {Depth}, Depth, Depth);
  }

  // Where the two operands of a node ended up: V(Left) and V(Right).
  struct TPair {
    int32_t Left;
    int32_t Right;
  };

  // Both operands into V(Depth) and V(Depth+1): the first computed into
  // V(Depth), so that the second's code may use everything above it. First
  // comes the one with calls, else the one that needs more registers.
  TPair EmitPair(int32_t Left, int32_t Right, int32_t Depth) {
    const TNodeFacts& L = Facts[Left];
    const TNodeFacts& R = Facts[Right];
    const bool RightFirst = R.HasCall != L.HasCall ? R.HasCall : R.Need > L.Need;
    if (RightFirst) {
      EmitNode(Right, Depth);
      EmitNode(Left, Depth + 1);
      return {Depth + 1, Depth};
    }
    EmitNode(Left, Depth);
    EmitNode(Right, Depth + 1);
    return {Depth, Depth + 1};
  }

  void EmitArithmetic(const TVectorNode& Node, int32_t Depth) {
    const Xbyak::Xmm Out = V(Depth);
    const TVectorNode& Right = Tree.Nodes[Node.Args[1]];
    if (Right.Op == TVectorOp::Constant) {
      // A constant right operand is read from the pool in place.
      EmitNode(Node.Args[0], Depth);
      EmitOperator(Node.Op, Out, Out, Constant(Right.Value));
      return;
    }
    const TPair Pair = EmitPair(Node.Args[0], Node.Args[1], Depth);
    EmitOperator(Node.Op, Out, V(Pair.Left), V(Pair.Right));
  }

  void EmitOperator(TVectorOp Op, const Xbyak::Xmm& Out, const Xbyak::Xmm& Left,
                    const Xbyak::Operand& Right) {
    switch (Op) {
      case TVectorOp::Add:
        vaddpd(Out, Left, Right);
        break;
      case TVectorOp::Subtract:
        vsubpd(Out, Left, Right);
        break;
      case TVectorOp::Multiply:
        vmulpd(Out, Left, Right);
        break;
      default:
        vdivpd(Out, Left, Right);
        break;
    }
  }

  // The user's routine: its arguments computed at Depth in turn and stored
  // in the statistics area, then RoutineLanes over them with the live
  // registers in the call area.
  void EmitRoutine(const TVectorNode& Node, int32_t Depth) {
    const auto Count = static_cast<int32_t>(Node.Args.size());
    const int32_t Base = StatisticsTop;
    StatisticsTop += Count;
    for (int32_t i = 0; i < Count; ++i) {
      EmitNode(Node.Args[static_cast<size_t>(i)], Depth);
      vmovapd(StatisticsSlot(Base + i), V(Depth));
    }
    for (int32_t r = 0; r < Depth; ++r) vmovapd(CallSlot(r), V(r));
    mov(rdi, reinterpret_cast<uintptr_t>(Tree.Routines[static_cast<size_t>(Node.Index)]));
    lea(rsi, StatisticsSlot(Base));
    mov(edx, static_cast<uint32_t>(Count));
    mov(ecx, static_cast<uint32_t>(Width()));
    lea(r8, ResultSlot());
    mov(rax, reinterpret_cast<uintptr_t>(&RoutineLanes));
    call(rax);
    for (int32_t r = 0; r < Depth; ++r) vmovapd(V(r), CallSlot(r));
    vmovapd(V(Depth), ResultSlot());
    StatisticsTop = Base;
  }

  // pow(x, 0.5) as sqrt(x): pow's +inf for -inf (taken before the root, so
  // that nothing raises invalid) and +0 for -0 (-0 + 0 is +0, and adding +0
  // changes no other value).
  void EmitSquareRoot(const Xbyak::Xmm& Out) {
    if (Wide) {
      vcmppd(k1, Out, Constant(-kInfinity), kCmpEqOq);
      vmovapd(Out | k1, Constant(kInfinity));
    } else {
      vcmppd(ScratchA(), Out, Constant(-kInfinity), kCmpEqOq);
      vblendvpd(Out, Out, Constant(kInfinity), ScratchA());
    }
    vsqrtpd(Out, Out);
    vaddpd(Out, Out, Constant(0.0));
  }

  // The power nodes, x in V(Depth): the forms of kMaxWholePower's and
  // kMaxHalfPowerTwice's comments. The double-double forms run on x where x
  // is within their reach, and elsewhere on x too, or with exact flags on 1
  // (so that they raise nothing there); only a vector with a lane outside
  // the reach goes on to the other forms, which replace those lanes. They use V(Depth) to V(Depth + kDoubleDoubleReach - 1)
  // and both scratch registers.
  void EmitPower(const TVectorNode& Node, int32_t Depth) {
    const bool Half = Node.Op == TVectorOp::HalfPower;
    const Xbyak::Xmm X = V(Depth);
    if (!UsesDoubleDouble(Node.Index, Half)) {
      if (Half) {
        EmitSquareRoot(X);
      } else {
        EmitSquaredPower(X, static_cast<uint32_t>(std::abs(Node.Index)), V(Depth + 1));
        if (Node.Index < 0) {
          vmovapd(ScratchA(), Constant(1.0));
          vdivpd(X, ScratchA(), X);
        }
      }
      return;
    }
    const double Reach = PowerReach(Node.Index, Half);
    const Xbyak::Xmm Base = V(Depth + 1);  // x or 1, then the result
    // Lanes within reach: their bits in EAX (no vector instruction changes it).
    const Xbyak::Xmm Value = Half ? X : ScratchA();
    if (!Half) vandpd(ScratchA(), X, ConstantBits(kMagnitudeBits));
    // With exact flags the forms run on 1 outside the reach; otherwise on x
    // (the lanes are replaced all the same).
    if (ExactFlags) {
      vmovapd(Base, Constant(1.0));
    } else {
      vmovapd(Base, X);
    }
    if (Wide) {
      vcmppd(k1, Value, Constant(1 / Reach), kCmpGeOq);
      vcmppd(k1 | k1, Value, Constant(Reach), kCmpLeOq);
      kmovw(eax, k1);
      if (ExactFlags) vmovapd(Base | k1, X);
    } else {
      vcmppd(ScratchB(), Value, Constant(1 / Reach), kCmpGeOq);
      vcmppd(ScratchA(), Value, Constant(Reach), kCmpLeOq);
      vandpd(ScratchA(), ScratchA(), ScratchB());
      vmovmskpd(eax, ScratchA());
      if (ExactFlags) vblendvpd(Base, Base, X, ScratchA());
    }
    if (Half) {
      EmitDoubleDoubleHalfPower(Node.Index, Depth);
    } else {
      EmitDoubleDoubleWholePower(Node.Index, Depth);
    }
    Xbyak::Label Done;
    cmp(eax, static_cast<uint32_t>((1u << Width()) - 1));
    je(Done, T_NEAR);
    EmitPowerEdges(Node.Index, Half, Depth);
    L(Done);
    vmovapd(X, Base);
  }

  // Out = Out^Magnitude in plain products by squaring (SquaredPower's
  // order), Aux holding the product while it has two factors.
  void EmitSquaredPower(const Xbyak::Xmm& Out, uint32_t Magnitude, const Xbyak::Xmm& Aux) {
    if (Magnitude == 0) {
      vmovapd(Out, Constant(1.0));
      return;
    }
    bool Started = false;
    bool InAux = false;
    for (uint32_t m = Magnitude; m != 0; m >>= 1) {
      if ((m & 1) != 0) {
        if (!Started) {
          Started = true;
          if ((m >> 1) != 0) {
            vmovapd(Aux, Out);
            InAux = true;
          }
        } else {
          vmulpd(Aux, Aux, Out);
        }
      }
      if (m > 1) vmulpd(Out, Out, Out);
    }
    if (InAux) vmovapd(Out, Aux);
  }

  // Split's steps: High + Low = A, each half of A's bits.
  void EmitSplit(const Xbyak::Xmm& High, const Xbyak::Xmm& Low, const Xbyak::Xmm& A) {
    vandpd(High, A, ConstantBits(kSplitHighBits));
    vsubpd(Low, A, High);
  }

  // Out = ProductError of the split factors (AH, AL) and (BH, BL) and their
  // product P; AH is used up.
  void EmitProductError(const Xbyak::Xmm& Out, const Xbyak::Xmm& AH, const Xbyak::Xmm& AL, const Xbyak::Xmm& BH,
                        const Xbyak::Xmm& BL, const Xbyak::Xmm& P) {
    vmulpd(Out, AH, BH);
    vsubpd(Out, Out, P);
    vmulpd(AH, AH, BL);
    vaddpd(Out, Out, AH);
    vmulpd(AH, AL, BH);
    vaddpd(Out, Out, AH);
    vmulpd(AH, AL, BL);
    vaddpd(Out, Out, AH);
  }

  // Out = SquareError of the split value (H, L) and its square P; Temp is used.
  void EmitSquareError(const Xbyak::Xmm& Out, const Xbyak::Xmm& H, const Xbyak::Xmm& L, const Xbyak::Xmm& P,
                       const Xbyak::Xmm& Temp) {
    vmulpd(Out, H, H);
    vsubpd(Out, Out, P);
    vmulpd(Temp, H, L);
    vaddpd(Temp, Temp, Temp);
    vaddpd(Out, Out, Temp);
    vmulpd(Temp, L, L);
    vaddpd(Out, Out, Temp);
  }

  // The registers of DoubleDoublePower: the square (SH, SL), the product
  // (PH, PL), two splits and a temporary.
  struct TPowerRegisters {
    Xbyak::Xmm SH, SL, PH, PL, AH, AL, BH, BL, T;
  };
  struct TPowerResult {
    Xbyak::Xmm High, Low;
    bool Exact;
  };

  // DoubleDoublePower of the x in R.SH, step for step.
  TPowerResult EmitDoubleDoublePower(uint32_t Magnitude, const TPowerRegisters& R) {
    bool SquareExact = true;
    bool ProductExact = true;
    bool HaveProduct = false;
    for (uint32_t m = Magnitude; m != 0; m >>= 1) {
      const bool Last = (m >> 1) == 0;
      bool SquareSplit = false;
      if ((m & 1) != 0) {
        if (!HaveProduct) {
          // The first factor: the square itself, copied if more follow.
          if (Last) return {R.SH, R.SL, SquareExact};
          vmovapd(R.PH, R.SH);
          if (!SquareExact) vmovapd(R.PL, R.SL);
          ProductExact = SquareExact;
          HaveProduct = true;
        } else {
          // (PH, PL) * (SH, SL): the cross terms into PL first.
          const bool Cross = !ProductExact || !SquareExact;
          if (!ProductExact && !SquareExact) {
            vmulpd(R.T, R.PH, R.SL);
            vmulpd(R.PL, R.PL, R.SH);
            vaddpd(R.PL, R.T, R.PL);
          } else if (!SquareExact) {
            vmulpd(R.PL, R.PH, R.SL);
          } else if (!ProductExact) {
            vmulpd(R.PL, R.PL, R.SH);
          }
          EmitSplit(R.AH, R.AL, R.PH);
          EmitSplit(R.BH, R.BL, R.SH);
          SquareSplit = true;
          vmulpd(R.PH, R.PH, R.SH);
          EmitProductError(R.T, R.AH, R.AL, R.BH, R.BL, R.PH);
          if (Cross) {
            vaddpd(R.PL, R.T, R.PL);
          } else {
            vmovapd(R.PL, R.T);
          }
          ProductExact = false;
        }
      }
      if (m > 1) {
        if (!SquareSplit) EmitSplit(R.BH, R.BL, R.SH);
        if (!SquareExact) {
          vmulpd(R.AH, R.SH, R.SL);
          vaddpd(R.AH, R.AH, R.AH);
        }
        vmulpd(R.SH, R.SH, R.SH);
        if (!SquareExact) {
          EmitSquareError(R.T, R.BH, R.BL, R.SH, R.AL);
          vaddpd(R.SL, R.T, R.AH);
        } else {
          EmitSquareError(R.SL, R.BH, R.BL, R.SH, R.AL);
        }
        SquareExact = false;
      }
    }
    return {R.PH, R.PL, ProductExact};
  }

  // Reciprocal's steps for the value High + low in Out: QTimesLow(Q, Into)
  // puts q times the low part into Into (it may use Into only); Free holds
  // eight registers other than High's and those QTimesLow reads.
  void EmitReciprocal(const Xbyak::Xmm& High, const std::function<void(const Xbyak::Xmm&, const Xbyak::Xmm&)>& QTimesLow,
                      const Xbyak::Xmm& Out, const std::vector<Xbyak::Xmm>& Free) {
    const Xbyak::Xmm Q = Free[0], P = Free[1], QH = Free[2], QL = Free[3], HH = Free[4], HL = Free[5], E = Free[6],
                     Rest = Free[7];
    vmovapd(Q, Constant(1.0));
    vdivpd(Q, Q, High);
    vmulpd(P, Q, High);
    EmitSplit(QH, QL, Q);
    EmitSplit(HH, HL, High);
    EmitProductError(E, QH, QL, HH, HL, P);
    vmovapd(Rest, Constant(1.0));
    vsubpd(Rest, Rest, P);
    vsubpd(Rest, Rest, E);
    QTimesLow(Q, E);
    vsubpd(Rest, Rest, E);
    vmulpd(Rest, Q, Rest);
    vaddpd(Out, Q, Rest);
  }

  // The registers of Pool other than those of Taken.
  static std::vector<Xbyak::Xmm> Others(std::initializer_list<Xbyak::Xmm> Pool, std::initializer_list<Xbyak::Xmm> Taken) {
    std::vector<Xbyak::Xmm> Free;
    for (const Xbyak::Xmm& Register : Pool) {
      bool Used = false;
      for (const Xbyak::Xmm& T : Taken) Used = Used || T.getIdx() == Register.getIdx();
      if (!Used) Free.push_back(Register);
    }
    return Free;
  }

  // RoundedWholePower of the x (or 1) in V(Depth + 1), into V(Depth + 1).
  void EmitDoubleDoubleWholePower(int32_t Exponent, int32_t Depth) {
    const TPowerRegisters R{V(Depth + 1), V(Depth + 2), V(Depth + 3), V(Depth + 4), V(Depth + 5),
                            V(Depth + 6), V(Depth + 7), V(Depth + 8), ScratchA()};
    const TPowerResult Power = EmitDoubleDoublePower(static_cast<uint32_t>(std::abs(Exponent)), R);
    const Xbyak::Xmm Out = V(Depth + 1);
    if (Exponent > 0) {
      vaddpd(Out, Power.High, Power.Low);
      return;
    }
    const Xbyak::Xmm Low = Power.Low;
    EmitReciprocal(
        Power.High, [&](const Xbyak::Xmm& Q, const Xbyak::Xmm& Into) { vmulpd(Into, Q, Low); }, Out,
        Others({R.SH, R.SL, R.PH, R.PL, R.AH, R.AL, R.BH, R.BL, R.T, ScratchB()}, {Power.High, Power.Low}));
  }

  // RoundedHalfPower of the x (or 1) in V(Depth + 1), into V(Depth + 1).
  void EmitDoubleDoubleHalfPower(int32_t Twice, int32_t Depth) {
    const auto Whole = static_cast<uint32_t>(std::abs(Twice) / 2);
    const Xbyak::Xmm Base = V(Depth + 1);
    // x^m: x itself for m = 1 (Base is not needed after H*s).
    const Xbyak::Xmm H = Whole == 1 ? Base : V(Depth + 2);
    const Xbyak::Xmm L = V(Depth + 3);
    const Xbyak::Xmm G = Whole == 2 ? Base : V(Depth + 4);  // x^(m-1)
    const Xbyak::Xmm S = V(Depth + 5);
    const Xbyak::Xmm SH = V(Depth + 6);
    const Xbyak::Xmm SL = V(Depth + 7);
    const Xbyak::Xmm Rest = V(Depth + 8);
    const Xbyak::Xmm Correction = ScratchA();
    const std::initializer_list<Xbyak::Xmm> All = {Base,     V(Depth + 2), L,  V(Depth + 4), S, SH, SL, Rest,
                                                   ScratchA(), ScratchB()};
    bool Exact = true;
    if (Whole > 1) {
      vmovapd(H, Base);
      const TPowerRegisters R{H, L, V(Depth + 4), V(Depth + 5), V(Depth + 6), V(Depth + 7), V(Depth + 8), ScratchA(),
                              ScratchB()};
      const TPowerResult Power = EmitDoubleDoublePower(Whole, R);
      if (Power.High.getIdx() != H.getIdx()) {
        vmovapd(H, Power.High);
        vmovapd(L, Power.Low);
      }
      Exact = Power.Exact;
      if (Whole > 2) {
        vmovapd(G, Base);
        EmitSquaredPower(G, Whole - 1, S);
      }
    }
    vsqrtpd(S, Base);
    EmitSplit(SH, SL, S);
    vmulpd(Rest, SH, SH);
    vsubpd(Rest, Base, Rest);
    vmulpd(Correction, SH, SL);
    vaddpd(Correction, Correction, Correction);
    vsubpd(Rest, Rest, Correction);
    vmulpd(Correction, SL, SL);
    vsubpd(Rest, Rest, Correction);
    if (Whole == 0) {
      // x^-0.5: the reciprocal of s + r/(2s), whose low part times q is (q*q*r)/2.
      EmitReciprocal(
          S,
          [&](const Xbyak::Xmm& Q, const Xbyak::Xmm& Into) {
            vmulpd(Into, Q, Q);
            vmulpd(Into, Into, Rest);
            vmulpd(Into, Into, Constant(0.5));
          },
          Base, Others(All, {S, Rest}));
      return;
    }
    if (Whole > 1) {
      vmulpd(Correction, G, S);
      vmulpd(Correction, Correction, Rest);
    } else {
      vmulpd(Correction, S, Rest);
    }
    vmulpd(Correction, Correction, Constant(0.5));
    if (!Exact) {
      vmulpd(ScratchB(), L, S);
      vaddpd(Correction, Correction, ScratchB());
    }
    const Xbyak::Xmm HH = V(Depth + 4);
    const Xbyak::Xmm HL = Rest;
    EmitSplit(HH, HL, H);
    vmulpd(H, H, S);
    EmitProductError(L, HH, HL, SH, SL, H);
    vaddpd(L, L, Correction);
    if (Twice > 0) {
      vaddpd(Base, H, L);
      return;
    }
    EmitReciprocal(
        H, [&](const Xbyak::Xmm& Q, const Xbyak::Xmm& Into) { vmulpd(Into, Q, L); }, Base, Others(All, {H, L}));
  }

  // The lanes of a vector with a lane outside the reach: +-0, +-inf and NaN
  // take the plain forms (computed on 1 in the other lanes), the other
  // lanes outside pow itself (called when there is such a lane). x in
  // V(Depth), the double-double result in V(Depth + 1).
  void EmitPowerEdges(int32_t Exponent, bool Half, int32_t Depth) {
    const Xbyak::Xmm X = V(Depth);
    const Xbyak::Xmm Result = V(Depth + 1);
    const Xbyak::Xmm Plain = V(Depth + 2);
    vandpd(ScratchA(), X, ConstantBits(kMagnitudeBits));
    if (Wide) {
      // k2: finite nonzero.
      vcmppd(k2, ScratchA(), Constant(0.0), kCmpGtOq);
      vcmppd(k2 | k2, ScratchA(), Constant(kInfinity), kCmpLtOq);
      vmovapd(Plain, X);
      vmovapd(Plain | k2, Constant(1.0));
    } else {
      vcmppd(ScratchB(), ScratchA(), Constant(0.0), kCmpGtOq);
      vcmppd(ScratchA(), ScratchA(), Constant(kInfinity), kCmpLtOq);
      vandpd(ScratchA(), ScratchA(), ScratchB());
      vblendvpd(Plain, X, Constant(1.0), ScratchA());
    }
    if (Half) {
      if (Wide) {
        vcmppd(k3, Plain, Constant(-kInfinity), kCmpEqOq);
        vmovapd(Plain | k3, Constant(kInfinity));
      } else {
        vcmppd(ScratchB(), Plain, Constant(-kInfinity), kCmpEqOq);
        vblendvpd(Plain, Plain, Constant(kInfinity), ScratchB());
      }
      vsqrtpd(V(Depth + 3), Plain);
      EmitSquaredPower(Plain, static_cast<uint32_t>(std::abs(Exponent) / 2), V(Depth + 4));
      vmulpd(Plain, Plain, V(Depth + 3));
      vaddpd(Plain, Plain, Constant(0.0));
    } else {
      EmitSquaredPower(Plain, static_cast<uint32_t>(std::abs(Exponent)), V(Depth + 3));
    }
    if (Exponent < 0) {
      vmovapd(ScratchB(), Constant(1.0));
      vdivpd(Plain, ScratchB(), Plain);
    }
    if (Wide) {
      knotw(k3, k2);
      vmovapd(Result | k3, Plain);
    } else {
      vblendvpd(Result, Plain, Result, ScratchA());
    }
    Xbyak::Label Done;
    EmitPowLanes(Exponent, Half, X, Plain);
    if (Wide) {
      kortestw(k1, k1);
    } else {
      vptest(ScratchA(), ScratchA());
    }
    jz(Done, T_NEAR);
    const double Value = Half ? Exponent / 2.0 : Exponent;
    vmovapd(V(Depth + 2), Constant(Value));
    EmitCall(TVectorOp::Power, {Depth, Depth + 2}, Depth + 2, Depth + 2);
    EmitPowLanes(Exponent, Half, X, V(Depth + 3));
    if (Wide) {
      vmovapd(Result | k1, V(Depth + 2));
    } else {
      vblendvpd(Result, Result, V(Depth + 2), ScratchA());
    }
    L(Done);
  }

  // The lanes pow computes: x finite, nonzero and outside the reach. Into
  // k1 (AVX-512, k2 used) or ScratchA (AVX2, ScratchB and Temp used).
  void EmitPowLanes(int32_t Exponent, bool Half, const Xbyak::Xmm& X, const Xbyak::Xmm& Temp) {
    const double Reach = PowerReach(Exponent, Half);
    vandpd(ScratchA(), X, ConstantBits(kMagnitudeBits));
    const Xbyak::Xmm Value = Half ? X : ScratchA();
    if (Wide) {
      vcmppd(k1, ScratchA(), Constant(0.0), kCmpGtOq);
      vcmppd(k1 | k1, ScratchA(), Constant(kInfinity), kCmpLtOq);
      vcmppd(k2, Value, Constant(1 / Reach), kCmpGeOq);
      vcmppd(k2 | k2, Value, Constant(Reach), kCmpLeOq);
      kandnw(k1, k2, k1);
      return;
    }
    vcmppd(ScratchB(), ScratchA(), Constant(0.0), kCmpGtOq);
    vcmppd(Temp, ScratchA(), Constant(kInfinity), kCmpLtOq);
    vandpd(ScratchB(), ScratchB(), Temp);
    vcmppd(Temp, Value, Constant(1 / Reach), kCmpGeOq);
    vcmppd(ScratchA(), Value, Constant(Reach), kCmpLeOq);
    vandpd(ScratchA(), ScratchA(), Temp);
    vandnpd(ScratchA(), ScratchA(), ScratchB());
  }

  // The SLEEF function of Op on V(Args...), its result into V(Result). The
  // registers below Keep, and V(KeepAlso) when given, survive the call in
  // the call area: the calling convention preserves no vector register.
  void EmitCall(TVectorOp Op, std::initializer_list<int32_t> Args, int32_t Result, int32_t Keep,
                int32_t KeepAlso = -1) {
    const TSleefRow* Row = SleefRow(Op);
    // Every operation without code of its own ends here: a value past the
    // last operation is a malformed tree.
    if (Row == nullptr) throw std::invalid_argument("vector tree: unknown operation");
    for (int32_t r = 0; r < Keep; ++r) vmovapd(CallSlot(r), V(r));
    if (KeepAlso >= 0) vmovapd(CallSlot(KeepAlso), V(KeepAlso));
    // The arguments into V(0) and V(1), through a scratch register: the
    // second may sit in V(0).
    const int32_t* Arg = Args.begin();
    if (Args.size() == 2) {
      vmovapd(ScratchA(), V(Arg[1]));
      if (Arg[0] != 0) vmovapd(V(0), V(Arg[0]));
      vmovapd(V(1), ScratchA());
    } else if (Arg[0] != 0) {
      vmovapd(V(0), V(Arg[0]));
    }
    // Unchecked: SLEEF's own function straight from the register when every
    // lane is in the direct range (the usual vector), past the wrapper and
    // the memory it passes through; the same bits.
    const bool Direct = !ExactFlags && Row->DirectAvx2 != nullptr;
    Xbyak::Label Wrapped;
    Xbyak::Label Called;
    if (Direct) {
      const TDirectRange Range = DirectRange(Op);
      vandpd(ScratchA(), V(0), ConstantBits(kMagnitudeBits));
      if (Wide) {
        vcmppd(k1, ScratchA(), Constant(Range.Below), kCmpLtOq);
        if (Range.From > 0) vcmppd(k1 | k1, ScratchA(), Constant(Range.From), kCmpGeOq);
        kmovb(eax, k1);
        cmp(eax, kAllLanes8);
      } else {
        if (Range.From > 0) vcmppd(ScratchB(), ScratchA(), Constant(Range.From), kCmpGeOq);
        vcmppd(ScratchA(), ScratchA(), Constant(Range.Below), kCmpLtOq);
        if (Range.From > 0) vandpd(ScratchA(), ScratchA(), ScratchB());
        vmovmskpd(eax, ScratchA());
        cmp(eax, kAllLanes4);
      }
      jne(Wrapped, T_NEAR);
      mov(rax, reinterpret_cast<uintptr_t>(Wide ? Row->DirectAvx512 : Row->DirectAvx2));
      call(rax);
      jmp(Called, T_NEAR);
      L(Wrapped);
    }
    if (ExactFlags || Row->ThroughMemory) {
      vmovapd(ArgumentSlot(0), V(0));
      if (Args.size() == 2) vmovapd(ArgumentSlot(1), V(1));
    }
    // Checked: a function with a form that raises its own exact flags runs
    // that form; any other has its flags dropped and computed afterwards.
    const bool OwnFlags = ExactFlags && Row->ExactFlagsAvx2 != nullptr;
    const bool ComputedFlags = ExactFlags && !OwnFlags;
    if (ComputedFlags) vstmxcsr(MxcsrSlot());
    const void* Function = OwnFlags ? (Wide ? Row->ExactFlagsAvx512 : Row->ExactFlagsAvx2)
                                    : (Wide ? Row->Avx512 : Row->Avx2);
    mov(rax, reinterpret_cast<uintptr_t>(Function));
    if (Row->ThroughMemory) {
      lea(rdi, ArgumentSlot(0));
      lea(rsi, ArgumentSlot(1));
      lea(rdx, ResultSlot());
    }
    call(rax);
    if (Row->ThroughMemory) vmovapd(V(0), ResultSlot());
    if (Direct) L(Called);
    if (ComputedFlags) {
      vldmxcsr(MxcsrSlot());
      EmitFunctionFlags(Op, static_cast<int32_t>(Args.size()));
    }
    const bool Restores0 = Keep > 0 || KeepAlso == 0;
    if (Result != 0 && !Restores0) {
      vmovapd(V(Result), V(0));
    } else if (Restores0) {
      vmovapd(ScratchA(), V(0));
    }
    for (int32_t r = 0; r < Keep; ++r) vmovapd(V(r), CallSlot(r));
    if (KeepAlso >= 0) vmovapd(V(KeepAlso), CallSlot(KeepAlso));
    if (Restores0) vmovapd(V(Result), ScratchA());
  }

  // SLEEF's functions raise flags of their own making (and none for
  // pow's faults or at the poles of the logarithms); a checked run wants
  // the flags of the function itself. So the flags raised during the call
  // are dropped and these raised from its arguments and result, as IEEE
  // arithmetic and the x87 engine raise them: invalid for a NaN from
  // arguments that are not NaN; for an infinite result of finite
  // arguments, zero-divide at a pole (a first argument of 0: the
  // logarithms, power of 0; |x| = 1 for arctanh), overflow elsewhere. The
  // result is in V(0), the arguments in their slots; V(1) to V(3) are free
  // until the live registers come back.
  void EmitFunctionFlags(TVectorOp Op, int32_t Args) {
    const Xbyak::Xmm Result = V(0);
    const Xbyak::Xmm First = V(1);   // |first argument|
    const Xbyak::Xmm Second = V(2);  // |second argument|
    const Xbyak::Xmm Temp = V(3);
    const double Pole = Op == TVectorOp::Arctanh ? 1.0 : 0.0;
    // fact and bico raise what the x87 code raises: invalid for a NaN
    // argument too, and fact overflow for an infinite one.
    const bool NaNIsInvalid = Op == TVectorOp::Fact || Op == TVectorOp::Bico;
    const bool InfinityOverflows = Op == TVectorOp::Fact;
    vmovapd(First, ArgumentSlot(0));
    vandpd(First, First, ConstantBits(kMagnitudeBits));
    if (Args == 2) {
      vmovapd(Second, ArgumentSlot(1));
      vandpd(Second, Second, ConstantBits(kMagnitudeBits));
    }
    if (Wide) {
      // k1: every argument finite; k3: no argument NaN.
      vcmppd(k1, First, Constant(kInfinity), kCmpLtOq);
      vcmppd(k3, First, First, kCmpOrdQ);
      if (Args == 2) {
        vcmppd(k2, Second, Constant(kInfinity), kCmpLtOq);
        kandw(k1, k1, k2);
        vcmppd(k2, Second, Second, kCmpOrdQ);
        kandw(k3, k3, k2);
      }
      if (NaNIsInvalid) kxnorw(k3, k3, k3);
      if (InfinityOverflows) kxnorw(k1, k1, k1);
      vcmppd(k2, Result, Result, kCmpUnordQ);
      kandw(k2, k2, k3);
      EmitInvalidWhere(k2);
      vandpd(Temp, Result, ConstantBits(kMagnitudeBits));
      vcmppd(k2, Temp, Constant(kInfinity), kCmpEqOq);
      kandw(k2, k2, k1);
      vcmppd(k3, First, Constant(Pole), kCmpEqOq);
      kandw(k4, k2, k3);
      kandnw(k5, k3, k2);
      EmitZeroDivideWhere(k4);
      EmitOverflowWhere(k5);
      return;
    }
    const Xbyak::Xmm Finite = Temp;
    const Xbyak::Xmm Mask = ScratchB();
    // Invalid: NaN result, no NaN argument.
    vcmppd(Mask, Result, Result, kCmpUnordQ);
    if (!NaNIsInvalid) {
      vcmppd(Finite, First, First, kCmpOrdQ);
      vandpd(Mask, Mask, Finite);
      if (Args == 2) {
        vcmppd(Finite, Second, Second, kCmpOrdQ);
        vandpd(Mask, Mask, Finite);
      }
    }
    EmitInvalidWhere(Mask);
    // Infinite result of finite arguments.
    vcmppd(Finite, First, Constant(kInfinity), kCmpLtOq);
    if (InfinityOverflows) vpcmpeqq(Finite, Finite, Finite);
    if (Args == 2) {
      vcmppd(Second, Second, Constant(kInfinity), kCmpLtOq);
      vandpd(Finite, Finite, Second);
    }
    vandpd(Mask, Result, ConstantBits(kMagnitudeBits));
    vcmppd(Mask, Mask, Constant(kInfinity), kCmpEqOq);
    vandpd(Mask, Mask, Finite);
    // Split at the pole: First becomes the pole mask.
    vcmppd(First, First, Constant(Pole), kCmpEqOq);
    vandpd(Second, Mask, First);
    EmitZeroDivideWhere(Second);
    vandnpd(Second, First, Mask);
    EmitOverflowWhere(Second);
  }

  // 0/0 in the lanes of Mask (invalid), 1/1 elsewhere.
  void EmitInvalidWhere(const Xbyak::Opmask& Mask) {
    vmovapd(ScratchA(), Constant(1.0));
    vmovapd(ScratchA() | Mask, Constant(0.0));
    vdivpd(ScratchA(), ScratchA(), ScratchA());
  }
  void EmitInvalidWhere(const Xbyak::Xmm& Mask) {
    vandnpd(ScratchA(), Mask, Constant(1.0));
    vdivpd(ScratchA(), ScratchA(), ScratchA());
  }
  // 1/0 in the lanes of Mask (zero-divide), 1/1 elsewhere.
  void EmitZeroDivideWhere(const Xbyak::Opmask& Mask) {
    vmovapd(ScratchA(), Constant(1.0));
    vmovapd(ScratchA() | Mask, Constant(0.0));
    vmovapd(ScratchB(), Constant(1.0));
    vdivpd(ScratchA(), ScratchB(), ScratchA());
  }
  void EmitZeroDivideWhere(const Xbyak::Xmm& Mask) {
    vandnpd(ScratchA(), Mask, Constant(1.0));
    vmovapd(V(4), Constant(1.0));
    vdivpd(ScratchA(), V(4), ScratchA());
  }
  // The largest double doubled in the lanes of Mask (overflow), 0 + 0 elsewhere.
  void EmitOverflowWhere(const Xbyak::Opmask& Mask) {
    vmovapd(ScratchA() | Mask | T_z, Constant(kLargest));
    vaddpd(ScratchA(), ScratchA(), ScratchA());
  }
  void EmitOverflowWhere(const Xbyak::Xmm& Mask) {
    vandpd(ScratchA(), Mask, Constant(kLargest));
    vaddpd(ScratchA(), ScratchA(), ScratchA());
  }

  // Out := 1.0 where (X pred Y) holds, else +0.
  void EmitOneWhere(const Xbyak::Xmm& Out, const Xbyak::Xmm& X, const Xbyak::Operand& Y,
                    uint8_t Predicate) {
    if (Wide) {
      vcmppd(k1, X, Y, Predicate);
      vmovapd(Out | k1 | T_z, Constant(1.0));
    } else {
      vcmppd(Out, X, Y, Predicate);
      vandpd(Out, Out, Constant(1.0));
    }
  }

  // Out := X rounded to a whole number in the direction Mode (kRound...).
  void EmitRound(const Xbyak::Xmm& Out, const Xbyak::Xmm& X, uint8_t Mode) {
    if (Wide) {
      vrndscalepd(Out, X, Mode);
    } else {
      vroundpd(Out, X, Mode);
    }
  }

  // The arguments of Node into V(Depth), V(Depth+1), ... in formula order.
  void EmitInTurn(const TVectorNode& Node, int32_t Depth) {
    for (size_t i = 0; i < Node.Args.size(); ++i) EmitNode(Node.Args[i], Depth + static_cast<int32_t>(i));
  }

  // clamp(x, lo, hi): lo where lo > x, then hi where the value is above hi;
  // the comparisons are false with a NaN, so a NaN x stays, and a NaN bound
  // changes nothing.
  void EmitClamp(const TVectorNode& Node, int32_t Depth) {
    EmitInTurn(Node, Depth);
    const Xbyak::Xmm Value = V(Depth);
    const Xbyak::Xmm Low = V(Depth + 1);
    const Xbyak::Xmm High = V(Depth + 2);
    if (Wide) {
      vcmppd(k1, Low, Value, kCmpGtOq);
      vmovapd(Value | k1, Low);
      vcmppd(k1, Value, High, kCmpGtOq);
      vmovapd(Value | k1, High);
    } else {
      vcmppd(ScratchA(), Low, Value, kCmpGtOq);
      vblendvpd(Value, Value, Low, ScratchA());
      vcmppd(ScratchA(), Value, High, kCmpGtOq);
      vblendvpd(Value, Value, High, ScratchA());
    }
  }

  // and: 1, made 0 by any argument that equals 0; or: 0, made 1 by any
  // argument that does not (a NaN is true). Every argument is computed.
  void EmitLogic(const TVectorNode& Node, int32_t Depth) {
    const bool IsAnd = Node.Op == TVectorOp::And;
    const Xbyak::Xmm Running = V(Depth);
    const Xbyak::Xmm Arg = V(Depth + 1);
    vmovapd(Running, Constant(IsAnd ? 1.0 : 0.0));
    for (const int32_t Index : Node.Args) {
      EmitNode(Index, Depth + 1);
      if (Wide) {
        vcmppd(k1, Arg, Constant(0.0), IsAnd ? kCmpEqOq : kCmpNeqUq);
        vmovapd(Running | k1, Constant(IsAnd ? 0.0 : 1.0));
      } else if (IsAnd) {
        vcmppd(Arg, Arg, Constant(0.0), kCmpEqOq);
        vandnpd(Running, Arg, Running);
      } else {
        vcmppd(Arg, Arg, Constant(0.0), kCmpNeqUq);
        vandpd(Arg, Arg, Constant(1.0));
        vorpd(Running, Running, Arg);
      }
    }
  }

  // hypot(x, y) by SLEEF, whose result for an infinity beside a NaN is the
  // infinity; here a NaN argument gives NaN whatever the other, as
  // sqrt(x^2 + y^2) does. The lanes with a NaN argument, as a mask of all
  // ones in V(Depth+2), survive the call and turn the result into a NaN.
  void EmitHypot(const TVectorNode& Node, int32_t Depth) {
    const TPair Pair = EmitPair(Node.Args[0], Node.Args[1], Depth);
    const Xbyak::Xmm Unordered = V(Depth + 2);
    if (Wide) {
      vcmppd(k1, V(Pair.Left), V(Pair.Right), kCmpUnordQ);
      vmovapd(Unordered | k1 | T_z, ConstantBits(kAllBits));
    } else {
      vcmppd(Unordered, V(Pair.Left), V(Pair.Right), kCmpUnordQ);
    }
    EmitCall(TVectorOp::Hypot, {Pair.Left, Pair.Right}, Depth, Depth, Depth + 2);
    vorpd(V(Depth), V(Depth), Unordered);
  }

  // Jumps to Skip unless some lane of Condition holds (Condition pred 0).
  void EmitSkipUnlessAny(const Xbyak::Xmm& Condition, uint8_t Predicate, Xbyak::Label& Skip) {
    if (Wide) {
      vcmppd(k1, Condition, Constant(0.0), Predicate);
      kortestw(k1, k1);
    } else {
      vcmppd(ScratchA(), Condition, Constant(0.0), Predicate);
      vmovmskpd(eax, ScratchA());
      test(eax, eax);
    }
    jz(Skip, T_NEAR);
  }

  // if(c, a, b): c into V(Depth), a into V(Depth+1), b into V(Depth+2),
  // then a where c is nonzero, b where it is zero, c itself where it is a
  // NaN. An arm no lane chooses is jumped over: with exact flags every arm
  // that computes anything, so that the rows of a vector that agree raise
  // only the flags of their own arm; otherwise only the arms that call a
  // function, where the jump saves more than it costs. A skipped arm's
  // register holds an old value that no lane selects.
  void EmitIf(const TVectorNode& Node, int32_t Depth) {
    const Xbyak::Xmm Condition = V(Depth);
    const Xbyak::Xmm WhenTrue = V(Depth + 1);
    const Xbyak::Xmm WhenFalse = V(Depth + 2);
    EmitNode(Node.Args[0], Depth);
    const uint8_t Takes[] = {kCmpNeqOq, kCmpEqOq};  // the lanes each arm serves
    for (int32_t Arm = 0; Arm < 2; ++Arm) {
      const int32_t Index = Node.Args[static_cast<size_t>(Arm + 1)];
      const bool Skippable = !IsLeaf(Index) && (ExactFlags || Facts[Index].HasCall);
      Xbyak::Label Skip;
      if (Skippable) EmitSkipUnlessAny(Condition, Takes[Arm], Skip);
      EmitNode(Index, Depth + 1 + Arm);
      if (Skippable) L(Skip);
    }
    if (Wide) {
      vcmppd(k1, Condition, Constant(0.0), kCmpNeqUq);
      vmovapd(WhenFalse | k1, WhenTrue);
      vcmppd(k1, Condition, Condition, kCmpOrdQ);
      vmovapd(Condition | k1, WhenFalse);
    } else {
      vcmppd(ScratchA(), Condition, Constant(0.0), kCmpNeqUq);
      vblendvpd(WhenFalse, WhenFalse, WhenTrue, ScratchA());
      vcmppd(ScratchA(), Condition, Condition, kCmpUnordQ);
      vblendvpd(Condition, WhenFalse, Condition, ScratchA());
    }
  }

  // -1 where x < 0, 1 where x > 0, +0 for zeros and NaN.
  void EmitSign(const Xbyak::Xmm& Out) {
    if (Wide) {
      vcmppd(k1, Out, Constant(0.0), kCmpLtOq);
      vcmppd(k2, Out, Constant(0.0), kCmpGtOq);
      vxorpd(Out, Out, Out);
      vmovapd(Out | k1, Constant(-1.0));
      vmovapd(Out | k2, Constant(1.0));
    } else {
      vcmppd(ScratchA(), Out, Constant(0.0), kCmpLtOq);
      vandpd(ScratchA(), ScratchA(), Constant(-1.0));
      vcmppd(ScratchB(), Out, Constant(0.0), kCmpGtOq);
      vandpd(ScratchB(), ScratchB(), Constant(1.0));
      vorpd(Out, ScratchA(), ScratchB());
    }
  }

  // Out := all bits set where (X pred Y) holds, else 0.
  void EmitAllBitsWhere(const Xbyak::Xmm& Out, const Xbyak::Xmm& X, const Xbyak::Operand& Y, uint8_t Predicate) {
    if (Wide) {
      vcmppd(k1, X, Y, Predicate);
      vmovapd(Out | k1 | T_z, ConstantBits(kAllBits));
    } else {
      vcmppd(Out, X, Y, Predicate);
    }
  }

  // Sum into S (from the first value, C from 0) of Count values that Load
  // puts into X, compensated: each addition's exact error (Knuth's two-sum,
  // the error Neumaier's branch finds) goes into C; V(S) ends as S + C, or
  // S alone where C is 0 (so that -0 stays). Uses the scratch registers.
  template <typename TLoad>
  void EmitCompensatedSum(int32_t Count, const TLoad& Load, const Xbyak::Xmm& S, const Xbyak::Xmm& C,
                          const Xbyak::Xmm& X) {
    const Xbyak::Xmm Total = ScratchA();
    const Xbyak::Xmm Part = ScratchB();
    Load(0, S);
    vxorpd(C, C, C);
    for (int32_t i = 1; i < Count; ++i) {
      Load(i, X);
      vaddpd(Total, S, X);
      vsubpd(Part, Total, S);   // the part of x the sum took
      vsubpd(X, X, Part);       // what it left of x
      vsubpd(Part, Total, Part);
      vsubpd(Part, S, Part);    // what it left of s
      vaddpd(Part, Part, X);
      vaddpd(C, C, Part);
      vmovapd(S, Total);
    }
    vaddpd(Total, S, C);
    EmitAllBitsWhere(Part, C, Constant(0.0), kCmpEqOq);
    vandpd(S, S, Part);
    vandnpd(Part, Part, Total);
    vorpd(S, S, Part);
  }

  // sum, mean and the variance family by the rule the 80-bit kernels
  // follow, in double:
  // 1. A row with a value that is not finite gets the one-pass result (the
  //    sum from the first value for sum, from +0 for the others; the sum of
  //    squares beside it), as before.
  // 2. The values are scaled by a power of two: for the variance family the
  //    one that brings the largest |x| (kept within 2^-1022..2^1022) to
  //    [1, 2); for sum and mean 2^-64, and only where the largest is from
  //    2^983 on (n of them could overflow).
  // 3. sum, mean: the compensated sum (EmitCompensatedSum), mean by n.
  // 4. The variance family: d_i = x_i - x_0 (equal values give exact
  //    zeros), m = the compensated sum of d over n, e_i = d_i - m, tvar =
  //    sum(e_i^2) - (sum e_i)^2 / n with both sums compensated, never below
  //    0; then / (n - 1) or / n, the root for the deviations, and the scale
  //    undone last (a true overflow raises its flag).
  // Each argument is computed at Depth in turn and stored in the statistics
  // area; the rows with a value not finite see 0 in the compensated passes
  // and the others see 0 in the one-pass sums, so neither raises a flag the
  // other's rows own.
  void EmitCompensated(const TVectorNode& Node, int32_t Depth) {
    const auto Count = static_cast<int32_t>(Node.Args.size());
    const int32_t Base = StatisticsTop;
    StatisticsTop += Count + kStatisticsExtra;
    const auto Value = [&](int32_t i) { return StatisticsSlot(Base + i); };
    const Xbyak::Address NotFinite = StatisticsSlot(Base + Count);
    const Xbyak::Address Scale = StatisticsSlot(Base + Count + 1);
    const Xbyak::Address Unscale = StatisticsSlot(Base + Count + 2);
    const Xbyak::Address OnePass = StatisticsSlot(Base + Count + 3);
    const Xbyak::Address Kept = StatisticsSlot(Base + Count + 4);
    const Xbyak::Xmm X = V(Depth);
    const Xbyak::Xmm Y = V(Depth + 1);
    const Xbyak::Xmm Z = V(Depth + 2);
    const Xbyak::Xmm A = ScratchA();
    const Xbyak::Xmm B = ScratchB();
    const bool Summing = Node.Op == TVectorOp::Sum || Node.Op == TVectorOp::Mean;
    const auto N = static_cast<double>(Count);
    for (int32_t i = 0; i < Count; ++i) {
      EmitNode(Node.Args[static_cast<size_t>(i)], Depth);
      vmovapd(Value(i), X);
    }
    // The rows with a value not finite (|x| not below inf: inf and NaN),
    // and the largest |x| of the others.
    vxorpd(Y, Y, Y);
    for (int32_t i = 0; i < Count; ++i) {
      vmovapd(A, Value(i));
      vandpd(A, A, ConstantBits(kMagnitudeBits));
      EmitAllBitsWhere(B, A, Constant(kInfinity), kCmpNltUq);
      vorpd(Y, Y, B);
    }
    vmovapd(NotFinite, Y);
    vxorpd(Z, Z, Z);
    for (int32_t i = 0; i < Count; ++i) {
      vmovapd(A, Value(i));
      vandpd(A, A, ConstantBits(kMagnitudeBits));
      vandnpd(A, Y, A);
      vmaxpd(Z, Z, A);
    }
    // The scale and its inverse.
    if (Summing) {
      EmitAllBitsWhere(A, Z, Constant(kSumScaledFrom), kCmpGeOq);
      vandpd(B, A, Constant(kSumScale));
      vandnpd(X, A, Constant(1.0));
      vorpd(B, B, X);
      vmovapd(Scale, B);
      vandpd(B, A, Constant(1 / kSumScale));
      vorpd(B, B, X);
      vmovapd(Unscale, B);
    } else {
      vmaxpd(Z, Z, Constant(kSmallestScaled));
      vminpd(Z, Z, Constant(1 / kSmallestScaled));
      vandpd(Z, Z, ConstantBits(kExponentBits));  // 2^(E - 1023): the inverse
      vmovapd(Unscale, Z);
      vmovapd(A, ConstantBits(kTwiceTheBias));
      vpsubq(A, A, Z);  // 2^(1023 - E)
      vmovapd(Scale, A);
    }
    // The one-pass result, over the rows with a value not finite.
    vmovapd(B, NotFinite);
    const auto OnePassValue = [&](int32_t i, const Xbyak::Xmm& Into) { vandpd(Into, B, Value(i)); };
    if (Node.Op == TVectorOp::Sum) {
      OnePassValue(0, Y);
      for (int32_t i = 1; i < Count; ++i) {
        OnePassValue(i, X);
        vaddpd(Y, Y, X);
      }
    } else {
      vxorpd(Y, Y, Y);
      vxorpd(Z, Z, Z);
      for (int32_t i = 0; i < Count; ++i) {
        OnePassValue(i, X);
        vaddpd(Y, Y, X);
        if (!Summing) {
          vmulpd(X, X, X);
          vaddpd(Z, Z, X);
        }
      }
      if (Node.Op == TVectorOp::Mean) {
        vdivpd(Y, Y, Constant(N));
      } else {
        vmulpd(Y, Y, Y);
        vdivpd(Y, Y, Constant(N));
        vsubpd(Y, Z, Y);
        EmitVarianceFromTvar(Node.Op, Y, N);
      }
    }
    vmovapd(OnePass, Y);
    // The other rows' values, scaled; for the variance family less the first.
    for (int32_t i = 0; i < Count; ++i) {
      vandnpd(X, B, Value(i));
      vmulpd(X, X, Scale);
      vmovapd(Value(i), X);
    }
    if (!Summing) {
      vmovapd(Y, Value(0));
      for (int32_t i = 0; i < Count; ++i) {
        vmovapd(X, Value(i));
        vsubpd(X, X, Y);
        vmovapd(Value(i), X);
      }
    }
    const auto Plain = [&](int32_t i, const Xbyak::Xmm& Into) { vmovapd(Into, Value(i)); };
    EmitCompensatedSum(Count, Plain, Y, Z, X);
    if (Summing) {
      if (Node.Op == TVectorOp::Mean) vdivpd(Y, Y, Constant(N));
      vmulpd(Y, Y, Unscale);
    } else {
      vdivpd(Y, Y, Constant(N));
      vmovapd(Kept, Y);  // the mean of the differences
      const auto Deviation = [&](int32_t i, const Xbyak::Xmm& Into) {
        vmovapd(Into, Value(i));
        vsubpd(Into, Into, Kept);
      };
      const auto Square = [&](int32_t i, const Xbyak::Xmm& Into) {
        Deviation(i, Into);
        vmulpd(Into, Into, Into);
      };
      EmitCompensatedSum(Count, Square, Y, Z, X);
      vmovapd(Scale, Y);  // the sum of squares; the scale is no longer needed
      EmitCompensatedSum(Count, Deviation, Y, Z, X);
      vmulpd(Y, Y, Y);
      vdivpd(Y, Y, Constant(N));
      vmovapd(Z, Scale);
      vsubpd(Y, Z, Y);
      vmaxpd(Y, Y, Constant(0.0));
      EmitVarianceFromTvar(Node.Op, Y, N);
      const bool Root = Node.Op == TVectorOp::StdDev || Node.Op == TVectorOp::PopnStdDev;
      vmulpd(Y, Y, Unscale);
      if (!Root) vmulpd(Y, Y, Unscale);
    }
    // The rows with a value not finite take the one-pass result.
    vmovapd(B, NotFinite);
    vandnpd(Y, B, Y);
    vandpd(B, B, OnePass);
    vorpd(X, Y, B);
    StatisticsTop = Base;
  }

  // Tvar in V into the statistic Op of n values (tvar itself, the
  // variances, the deviations).
  void EmitVarianceFromTvar(TVectorOp Op, const Xbyak::Xmm& Value, double N) {
    switch (Op) {
      case TVectorOp::Variance:
        vdivpd(Value, Value, Constant(N - 1));
        break;
      case TVectorOp::StdDev:
        vdivpd(Value, Value, Constant(N - 1));
        vsqrtpd(Value, Value);
        break;
      case TVectorOp::PopnVariance:
        vdivpd(Value, Value, Constant(N));
        break;
      case TVectorOp::PopnStdDev:
        vdivpd(Value, Value, Constant(N));
        vsqrtpd(Value, Value);
        break;
      default:
        break;
    }
  }

  // min and max over their arguments in formula order: a running value.
  void EmitMinMax(const TVectorNode& Node, int32_t Depth) {
    const Xbyak::Xmm Running = V(Depth);
    EmitNode(Node.Args[0], Depth);
    const Xbyak::Xmm Next = V(Depth + 1);
    for (size_t i = 1; i < Node.Args.size(); ++i) {
      EmitNode(Node.Args[i], Depth + 1);
      // Max takes Next where Next > Running; min takes it everywhere else.
      if (Wide) {
        vcmppd(k1, Next, Running, kCmpGtOq);
        if (Node.Op == TVectorOp::Max) {
          vblendmpd(Running | k1, Running, Next);
        } else {
          vblendmpd(Running | k1, Next, Running);
        }
      } else {
        vcmppd(ScratchA(), Next, Running, kCmpGtOq);
        if (Node.Op == TVectorOp::Max) {
          vblendvpd(Running, Running, Next, ScratchA());
        } else {
          vblendvpd(Running, Next, Running, ScratchA());
        }
      }
    }
  }
};

bool IsaAvailable(TVectorIsa Isa) { return Isa != TVectorIsa::None && Isa <= ProcessorVectorIsa(); }

}  // namespace

// A tree of a few hundred levels runs on the caller's stack; deeper, on a
// thread's stack sized for the depth: the caller's stack may be small, and
// a sanitizer build's frames are several times the size of a normal one's
// (over 4 KB a level of the emitter measured). The thread inherits the caller's
// floating-point environment.
constexpr int32_t kDepthOnCallersStack = 256;
constexpr size_t kStackPerLevel = 16 << 10;
constexpr size_t kStackBase = 1 << 20;

void WithStackForDepth(int32_t Depth, const std::function<void()>& Work) {
  if (Depth <= kDepthOnCallersStack) {
    Work();
    return;
  }
  struct TContext {
    const std::function<void()>* Work;
    std::exception_ptr Failure;
  } Context{&Work, nullptr};
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setstacksize(&Attributes, kStackBase + kStackPerLevel * static_cast<size_t>(Depth));
  pthread_t Thread;
  const int Error = pthread_create(
      &Thread, &Attributes,
      [](void* Argument) -> void* {
        auto* Own = static_cast<TContext*>(Argument);
        try {
          (*Own->Work)();
        } catch (...) {
          Own->Failure = std::current_exception();
        }
        return nullptr;
      },
      &Context);
  pthread_attr_destroy(&Attributes);
  if (Error != 0) throw std::system_error(Error, std::generic_category(), "vector engine: no thread for a deep tree");
  pthread_join(Thread, nullptr);
  if (Context.Failure) std::rethrow_exception(Context.Failure);
}

// A program keeps only its code, in a block of the code heap sized to it
// (16-byte granules shared with other programs and formulas), and its
// constant pool; the emitter and its buffer go once the code is copied.
struct TVectorProgram::TCode {
  TVectorIsa Isa = TVectorIsa::None;
  size_t Width = 0;
  THeapBlock Machine{THeapBlock::TKind::Code};
  size_t Size = 0;
  std::unique_ptr<double, TAlignedFree> Pool;
  size_t ColumnCount = 0;
  TEntry Entry = nullptr;
  TRowEntry RowEntry = nullptr;
};

TVectorIsa ProcessorVectorIsa() {
  static const TVectorIsa Best = [] {
    using Xbyak::util::Cpu;
    const Cpu Processor;  // also asks the system whether it saves the wide registers
    if (Processor.has(Cpu::tAVX512F) && Processor.has(Cpu::tAVX512DQ)) return TVectorIsa::Avx512;
    if (Processor.has(Cpu::tAVX2) && Processor.has(Cpu::tFMA)) return TVectorIsa::Avx2;
    return TVectorIsa::None;
  }();
  return Best;
}

const char* VectorIsaName(TVectorIsa Isa) {
  switch (Isa) {
    case TVectorIsa::Avx2:
      return "AVX2";
    case TVectorIsa::Avx512:
      return "AVX-512";
    default:
      return "none";
  }
}

TVectorProgram::TVectorProgram(const TVectorTree& Tree, TVectorIsa Isa, bool ExactFlags)
    : Code(new TCode) {
  if (!IsaAvailable(Isa)) {
    throw std::invalid_argument(std::string("vector engine: ") + VectorIsaName(Isa) +
                                " is not available on this processor");
  }
  const int32_t Depth = VectorTreeDepth(Tree);
  if (Depth > kVectorMaxDepth) {
    throw std::invalid_argument("vector tree: deeper than " + std::to_string(kVectorMaxDepth) + " levels");
  }
  Code->Isa = Isa;
  std::unique_ptr<TVectorEmitter> Emitter;
  WithStackForDepth(Depth, [&] {
    const TVectorTree Own = Rewritten(Tree);  // the emitter reads it only while it emits
    Emitter = std::make_unique<TVectorEmitter>(Own, Isa, ExactFlags);
    Emitter->Emit();
  });
  Code->Width = Emitter->Width();
  Code->ColumnCount = static_cast<size_t>(Tree.ColumnCount);
  const std::vector<double>& Constants = Emitter->Constants().Data();
  // 64: aligned loads of a full zmm; at least one vector so the pool is never null.
  const size_t Bytes = std::max<size_t>((Constants.size() * sizeof(double) + 63) / 64 * 64, 64);
  Code->Pool.reset(static_cast<double*>(std::aligned_alloc(64, Bytes)));
  if (!Code->Pool) throw std::bad_alloc();
  std::memset(Code->Pool.get(), 0, Bytes);
  std::copy(Constants.begin(), Constants.end(), Code->Pool.get());
  Code->Size = Emitter->getSize();
  auto* const Start = static_cast<uint8_t*>(Code->Machine.Install(Emitter->getCode(), Code->Size));
  Code->Entry = reinterpret_cast<TEntry>(Start);
  Code->RowEntry = reinterpret_cast<TRowEntry>(Start + Emitter->RowEntryOffset());
}

TVectorProgram::~TVectorProgram() = default;

TVectorIsa TVectorProgram::Isa() const { return Code->Isa; }
size_t TVectorProgram::Width() const { return Code->Width; }
size_t TVectorProgram::CodeSize() const { return Code->Size; }

uint32_t TVectorProgram::Run(const double* const* Columns, size_t Count, double* Results,
                             const bool* Broadcast) const {
  if (Count == 0) return 0;
  constexpr size_t kMaxWidth = 8;
  const size_t Width = Code->Width;
  const size_t ColumnCount = Code->ColumnCount;
  const auto IsBroadcast = [&](size_t c) { return Broadcast != nullptr && Broadcast[c]; };
  // The records, and a vector of copies of each broadcast value: on the
  // stack for the usual few columns.
  constexpr size_t kSmall = 16;
  TColumnRecord SmallRecords[kSmall];
  double SmallCopies[kSmall * kMaxWidth];
  std::vector<TColumnRecord> LargeRecords;
  std::vector<double> LargeCopies;
  TColumnRecord* Records = SmallRecords;
  double* Copies = SmallCopies;
  if (ColumnCount > kSmall) {
    LargeRecords.resize(ColumnCount);
    LargeCopies.resize(ColumnCount * kMaxWidth);
    Records = LargeRecords.data();
    Copies = LargeCopies.data();
  }
  // The tail's padded vectors and their records, in the same way.
  double SmallPadded[kSmall * kMaxWidth];
  TColumnRecord SmallPaddedRecords[kSmall];
  std::vector<double> LargePadded;
  std::vector<TColumnRecord> LargePaddedRecords;
  for (size_t c = 0; c < ColumnCount; ++c) {
    if (IsBroadcast(c)) {
      std::fill(Copies + c * kMaxWidth, Copies + (c + 1) * kMaxWidth, Columns[c][0]);
      Records[c] = {Copies + c * kMaxWidth, kBroadcastRows};
    } else {
      Records[c] = {Columns[c], kContiguousRows};
    }
  }
  const uint32_t Caller = _mm_getcsr();
  _mm_setcsr(kRunMxcsr);
  const size_t Whole = Count - Count % Width;
  if (Whole != 0) Code->Entry(Records, Results, Whole, Code->Pool.get());
  const size_t Tail = Count - Whole;
  if (Tail != 0) {
    // The last rows, padded to a full vector with copies of the last row, so
    // that the padding raises no flag the real rows would not.
    double* Padded = SmallPadded;
    TColumnRecord* PaddedRecords = SmallPaddedRecords;
    if (ColumnCount > kSmall) {
      LargePadded.resize(ColumnCount * kMaxWidth);
      LargePaddedRecords.resize(ColumnCount);
      Padded = LargePadded.data();
      PaddedRecords = LargePaddedRecords.data();
    }
    for (size_t c = 0; c < ColumnCount; ++c) {
      double* Rows = Padded + c * kMaxWidth;
      for (size_t i = 0; i < Width; ++i) Rows[i] = Columns[c][IsBroadcast(c) ? 0 : Whole + std::min(i, Tail - 1)];
      PaddedRecords[c] = {Rows, kContiguousRows};
    }
    double Out[kMaxWidth];
    Code->Entry(PaddedRecords, Out, Width, Code->Pool.get());
    std::copy(Out, Out + Tail, Results + Whole);
  }
  const uint32_t Flags = _mm_getcsr() & kMxcsrFlags;
  _mm_setcsr(Caller);
  return Flags;
}

// Reading and loading the MXCSR cost more than a short row: a caller
// already in the run's mode runs as it is. Unchecked, the register is read
// once; checked, read again for the faults and loaded only when there are.
double TVectorProgram::RunRow(const double* Values) const {
  const uint32_t Caller = _mm_getcsr();
  if ((Caller & ~kMxcsrFlags) == kRunMxcsr) return Code->RowEntry(Values, Code->Pool.get());
  _mm_setcsr(kRunMxcsr);
  const double Result = Code->RowEntry(Values, Code->Pool.get());
  _mm_setcsr(Caller);
  return Result;
}

uint32_t TVectorProgram::RunRowChecked(const double* Values, double& Result) const {
  constexpr uint32_t kFaultFlags = kVectorInvalid | kVectorZeroDivide | kVectorOverflow;
  const uint32_t Caller = _mm_getcsr();
  const bool Ready = (Caller & ~kMxcsrFlags) == kRunMxcsr && (Caller & kFaultFlags) == 0;
  if (!Ready) _mm_setcsr(kRunMxcsr);
  Result = Code->RowEntry(Values, Code->Pool.get());
  const uint32_t Faults = _mm_getcsr() & kFaultFlags;
  if (!Ready || Faults != 0) _mm_setcsr(Caller);
  return Faults;
}

size_t TVectorProgram::FirstFaultingRow(const double* const* Columns, size_t Count, uint32_t Mask,
                                        uint32_t& Flags, const bool* Broadcast) const {
  std::vector<const double*> Row(Code->ColumnCount + 1);
  double Result = 0;
  for (size_t i = 0; i < Count; ++i) {
    for (size_t c = 0; c < Code->ColumnCount; ++c) {
      Row[c] = Columns[c] + (Broadcast != nullptr && Broadcast[c] ? 0 : i);
    }
    const uint32_t Raised = Run(Row.data(), 1, &Result) & Mask;
    if (Raised != 0) {
      Flags = Raised;
      return i;
    }
  }
  Flags = 0;
  return Count;
}

}  // namespace quorix
