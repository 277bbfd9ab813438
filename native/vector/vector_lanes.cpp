// The lanes where SLEEF's vector functions leave their 1-ULP bound, and
// what the vector engine gives there instead (native/vector/vector_engine.h,
// CorrectedLane). Measured against MPFR:
// - sin, cos and tan lose up to 1.5e4 units near multiples of pi/2 from
//   2^32 (SLEEF's middle reduction) to 2^54; from 2^30 on, the exact
//   Payne-Hanek reduction of native/trig_reduction computes them (rounded
//   to 64 bits, within 2^-12 units of a midpoint, then to double).
// - tan of a denormal is off (its smallest ones give +0); below 2^-27,
//   tan x rounds to x itself (x^3/3 is under half a unit), cot x to 1/x.
// - exp overflows from 709.7827111 (exact: 709.7827129), sinh and cosh from
//   709.7827129 (exact: 710.4758601), arcsinh and arccosh above 1.34e154
//   (exact: never), pow to +-inf or 0 where the exact result is finite (pow(max,
//   1)): there the 80-bit functions, whose result rounded to double is within
//   a hair of half a unit, under a control word of their own.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <immintrin.h>

#include "native/math/binomial_kernel.h"
#include "native/math/kernel_call.h"
#include "native/math/trig_reduction.h"
#include "native/vector/vector_engine.h"

namespace quorix {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSmallestNormal = std::numeric_limits<double>::min();

// Double bits.
constexpr int kDoubleFractionBits = 52;
constexpr uint64_t kDoubleFraction = (uint64_t{1} << kDoubleFractionBits) - 1;
constexpr int kDoubleBias = 1023;
constexpr int kDoubleMaxBiased = 2046;
constexpr uint64_t kDoubleSign = uint64_t{1} << 63;
// 80-bit bits.
constexpr int kExtendedBias = 16383;
constexpr uint16_t kExtendedSign = 0x8000;
constexpr uint16_t kExtendedExponent = 0x7FFF;
constexpr uint64_t kIntegerBit = uint64_t{1} << 63;
// The significand bits a double drops: 64 - 53.
constexpr int kDroppedBits = 11;
constexpr uint64_t kDropped = (uint64_t{1} << kDroppedBits) - 1;
constexpr uint64_t kDroppedHalf = uint64_t{1} << (kDroppedBits - 1);

// x87 control word for the 80-bit functions: 64-bit precision, round to
// nearest, every exception masked.
constexpr uint16_t kExtendedControlWord = 0x037F;

// A finite normal double as an 80-bit value (exact).
TExtendedBits ToExtended(double X) {
  const auto Bits = std::bit_cast<uint64_t>(X);
  const auto Biased = static_cast<int>((Bits >> kDoubleFractionBits) & 0x7FF);
  TExtendedBits Out;
  Out.Significand = kIntegerBit | ((Bits & kDoubleFraction) << kDroppedBits);
  Out.SignExponent = static_cast<uint16_t>(Biased - kDoubleBias + kExtendedBias);
  if ((Bits & kDoubleSign) != 0) Out.SignExponent |= kExtendedSign;
  return Out;
}

// A normal 80-bit value in double's normal range, rounded to nearest even.
double ToDouble(TExtendedBits X) {
  uint64_t Kept = X.Significand >> kDroppedBits;  // 53 bits, the integer bit on top
  const uint64_t Rest = X.Significand & kDropped;
  int Biased = (X.SignExponent & kExtendedExponent) - kExtendedBias + kDoubleBias;
  if (Rest > kDroppedHalf || (Rest == kDroppedHalf && (Kept & 1) != 0)) ++Kept;
  if (Kept >> (kDoubleFractionBits + 1) != 0) {
    Kept >>= 1;
    ++Biased;
  }
  uint64_t Bits = Biased > kDoubleMaxBiased ? uint64_t{0x7FF} << kDoubleFractionBits
                                           : (static_cast<uint64_t>(Biased) << kDoubleFractionBits) |
                                                 (Kept & kDoubleFraction);
  if ((X.SignExponent & kExtendedSign) != 0) Bits |= kDoubleSign;
  return std::bit_cast<double>(Bits);
}

double ExactTrig(TVectorOp Op, double X) {
  TTrigFunction Function = TTrigFunction::Sin;
  if (Op == TVectorOp::Cos) Function = TTrigFunction::Cos;
  if (Op == TVectorOp::Tan) Function = TTrigFunction::Tan;
  if (Op == TVectorOp::Cotan) Function = TTrigFunction::Cot;
  TExtendedBits Result;
  TExtendedBits Second;
  EvaluateTrig(Function, ToExtended(X), Result, Second);
  return ToDouble(Result);
}

// An 80-bit computation (Function, without arguments: it converts what it
// captured itself) rounded to double under the control word above; the
// caller's x87 environment (control and status word) comes back as it was,
// so none of its exceptions is left pending. Nothing touches the x87 unit
// before the control word is in place: a double loaded under the caller's
// word could fault on a denormal.
template <typename TFunction>
double InExtendedPrecision(TFunction Function) {
  uint8_t Environment[28];
  asm volatile("fnstenv %0" : "=m"(Environment) : : "memory");
  asm volatile("fldcw %0" : : "m"(kExtendedControlWord) : "memory");
  // What it captured is read from here on: the barrier may have changed it.
  TFunction* Captured = &Function;
  asm volatile("" : "+r"(Captured) : : "memory");
  volatile double Result = static_cast<double>((*Captured)());
  asm volatile("fldenv %0" : : "m"(Environment) : "memory");
  return Result;
}

bool Finite(double X) { return std::fabs(X) < kInfinity; }

// Any double as an 80-bit value (exact): zeros, infinities and NaNs too
// (denormals, which a whole number never is, become zeros).
TExtendedBits AnyToExtended(double X) {
  if (std::fabs(X) >= kSmallestNormal && Finite(X)) return ToExtended(X);
  TExtendedBits Out;
  if (std::isnan(X)) {
    Out.Significand = kIntegerBit | (kIntegerBit >> 1);  // the quiet NaN
    Out.SignExponent = kExtendedExponent;
  } else if (!Finite(X)) {
    Out.Significand = kIntegerBit;
    Out.SignExponent = kExtendedExponent;
  }
  if (std::signbit(X)) Out.SignExponent |= kExtendedSign;
  return Out;
}

long double ToLongDouble(TExtendedBits X) {
  long double Value = 0;
  std::memcpy(&Value, &X.Significand, sizeof X.Significand);
  std::memcpy(reinterpret_cast<uint8_t*>(&Value) + sizeof X.Significand, &X.SignExponent, sizeof X.SignExponent);
  return Value;
}

// fscale's range: beyond it every finite value overflows or underflows.
constexpr long double kLargestScale = 40000;

}  // namespace

void RoutineLanes(TVectorRoutine Routine, const double* Values, int32_t Count, int32_t Width, double* Out) {
  const uint32_t Caller = _mm_getcsr();
  uint32_t Raised = 0;
  std::vector<Extended> Args(static_cast<size_t>(Count));
  for (int32_t i = 0; i < Width; ++i) {
    bool NaN = false;
    bool AllFinite = true;
    for (int32_t a = 0; a < Count; ++a) {
      const double Value = Values[a * Width + i];
      NaN = NaN || std::isnan(Value);
      AllFinite = AllFinite && Finite(Value);
    }
    const double* Lane = Values + i;
    const double Result = InExtendedPrecision([&Args, Lane, Count, Width, Routine] {
      for (int32_t a = 0; a < Count; ++a) Args[static_cast<size_t>(a)] = Extended(static_cast<long double>(Lane[a * Width]));
      return Routine(Args.data(), Count - 1);
    });
    if (std::isnan(Result) && !NaN) Raised |= kVectorInvalid;
    if (std::fabs(Result) == kInfinity && AllFinite) Raised |= kVectorOverflow;
    Out[i] = Result;
  }
  _mm_setcsr(Caller | Raised);
}

double BinomialOfDoubles(double N, double K) {
  const TKernelOutcome Outcome = EvaluateBinomial(AnyToExtended(N), AnyToExtended(K));
  const bool Divide = Outcome.Finish == static_cast<int32_t>(TKernelFinish::Divide);
  return InExtendedPrecision([Outcome, Divide] {
    const long double Value = ToLongDouble(Outcome.Value);
    const long double Scale = ToLongDouble(Outcome.Scale);
    if (Divide) return Value / Scale;
    return std::scalbn(Value, static_cast<int>(std::fmax(-kLargestScale, std::fmin(kLargestScale, Scale))));
  });
}

bool CorrectedLane(TVectorOp Op, double X, double Y, double Sleef, double& Result) {
  const double Magnitude = std::fabs(X);
  switch (Op) {
    case TVectorOp::Sin:
    case TVectorOp::Cos:
    case TVectorOp::Tan:
    case TVectorOp::Cotan:
      if (Magnitude >= kVectorTrigExactFrom && Magnitude < kInfinity) {
        Result = ExactTrig(Op, X);
        return true;
      }
      if (Magnitude < kVectorTanIsItsArgument && (Op == TVectorOp::Tan || Op == TVectorOp::Cotan)) {
        Result = Op == TVectorOp::Tan ? X : 1 / X;
        return true;
      }
      return false;
    case TVectorOp::Exp:
      // Positive tests only: a NaN is never a lane of these (its bits stay SLEEF's).
      if (!(X >= kVectorExpRangeEnd && X < kVectorExpRangeEnd + 1)) return false;
      Result = InExtendedPrecision([X] { return expl(X); });
      return true;
    case TVectorOp::Sinh:
    case TVectorOp::Cosh:
      if (!(Magnitude >= kVectorExpRangeEnd && Magnitude < kVectorExpRangeEnd + 2)) return false;
      Result = Op == TVectorOp::Sinh ? InExtendedPrecision([X] { return sinhl(X); })
                                     : InExtendedPrecision([X] { return coshl(X); });
      return true;
    case TVectorOp::Arcsinh:
      if (!(Magnitude >= kVectorAreaLarge && Magnitude < kInfinity)) return false;
      Result = InExtendedPrecision([X] { return asinhl(X); });
      return true;
    case TVectorOp::Arccosh:
      if (!(X >= kVectorAreaLarge && X < kInfinity)) return false;
      Result = InExtendedPrecision([X] { return acoshl(X); });
      return true;
    case TVectorOp::Power: {
      const bool Lost = std::fabs(Sleef) < kSmallestNormal || std::fabs(Sleef) == kInfinity;
      if (!Lost || !Finite(X) || !Finite(Y) || X == 0) return false;
      Result = InExtendedPrecision([X, Y] { return powl(X, Y); });
      return true;
    }
    default:
      return false;
  }
}

}  // namespace quorix
