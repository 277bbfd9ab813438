// The integer trigonometry behind fsin, fcos, fptan and fsincos in the native
// code (native/trig_reduction): the reduction against an exact one from MPFR
// at every exponent an 80-bit value can have, the results against MPFR's
// correctly rounded ones, and the routine the native code calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mpfr_oracle.h"
#include "native/math/trig_reduction.h"

using namespace quorix;

namespace {

#ifdef QUORIX_SANITIZED
// Every exponent from 0.5 up to the largest finite value makes 16385 binades. With a stride of 7
// and two draws each, the sweep drops from 98310 reductions to 2341 * 2 = 4682.
constexpr int kExponentStride = 7;  // every seventh exponent under the sanitizers' slowdown
// Keep this at 2 or more: the sweep takes the sign from the parity of the draw's index, so a
// single draw would test positive values only.
constexpr int kRandomPerBinade = 2;
#else
constexpr int kExponentStride = 1;
constexpr int kRandomPerBinade = 6;
#endif

// A biased exponent of 16383 stands for 2^0, so kBias - 1 is the binade [0.5, 1).
constexpr int32_t kBias = 16383;

// An x87 long double has ten meaningful bytes: the 64-bit significand, then 16 bits of sign and
// exponent. Only those are copied, so the padding behind them never reaches a comparison.
TExtendedBits Bits(long double Value) {
  TExtendedBits B;
  std::memcpy(&B.Significand, &Value, 8);
  std::memcpy(&B.SignExponent, reinterpret_cast<const uint8_t*>(&Value) + 8, 2);
  return B;
}

long double Value(TExtendedBits B) {
  long double V = 0;
  std::memcpy(&V, &B.Significand, 8);
  std::memcpy(reinterpret_cast<uint8_t*>(&V) + 8, &B.SignExponent, 2);
  return V;
}

// 21 significant digits are enough to tell any two 64-bit significands apart, so a failure message
// identifies the exact argument.
std::string Show(long double X) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.21Lg", X);
  return Text;
}

// Bit 63 of the significand is the explicit integer bit and is not added here: callers must set it
// to get a normal number. Biased has to fit in 15 bits, because bit 15 is the sign. For example, 1
// << 63 with 16383 gives 1.0.
long double FromParts(uint64_t Significand, int32_t Biased, bool Negative = false) {
  return Value({Significand, static_cast<uint16_t>(Biased | (Negative ? 0x8000 : 0))});
}

// The 128-bit mantissa goes to the oracle as two 64-bit words, high word first. The result is a
// base-2 logarithm, so more negative is better and -100 stands for an error of 2^-100.
double ReductionError(long double X) {
  const TReducedArgument R = ReduceByQuarterTurns(Bits(X));
  return ReductionErrorLog2(X, R.Quadrant, R.Negative, static_cast<uint64_t>(R.Mantissa >> 64),
                            static_cast<uint64_t>(R.Mantissa), R.Exponent);
}

const TTrigFunction kFunctions[] = {TTrigFunction::Sin, TTrigFunction::Cos, TTrigFunction::Tan,
                                    TTrigFunction::Cot};
// The default branch serves Cot, but SinCos would land there too and be measured against the
// cotangent. That is why kFunctions holds only the functions with one result.
TOracleFunction OracleOf(TTrigFunction F) {
  switch (F) {
    case TTrigFunction::Sin: return TOracleFunction::Sin;
    case TTrigFunction::Cos: return TOracleFunction::Cos;
    case TTrigFunction::Tan: return TOracleFunction::Tan;
    default: return TOracleFunction::Cotan;
  }
}

// The second output is dropped, so SinCos passed here would yield its sine alone.
long double Evaluate(TTrigFunction F, long double X) {
  TExtendedBits Result, Second;
  EvaluateTrig(F, Bits(X), Result, Second);
  return Value(Result);
}

// A correctly rounded result is within 0.5; the kernels carry about 76 bits,
// so only an exact value within 2^-12 units of a midpoint may round the other way.
constexpr double kRoundingBound = 0.5 + 1.0 / 4096;

// ---- The reduction ------------------------------------------------------------------------------

TEST(TrigReductionTest, SmallArgumentsAreTheirOwnReduction) {
  // All magnitudes are below a half, hence below pi/4, where the nearest multiple of pi/2 is zero.
  // 0x1p-16382L is the smallest normal value: its biased exponent is 1, so the expected exponent
  // is 1 - 16383 = -16382.
  const long double Rows[] = {0.4999999999999999999L, -0.25L, 1e-300L, 0x1p-16382L, -0.1L};
  for (long double X : Rows) {
    SCOPED_TRACE(Show(X));
    const TReducedArgument R = ReduceByQuarterTurns(Bits(X));
    EXPECT_EQ(R.Quadrant, 0);
    EXPECT_EQ(R.Negative, X < 0);
    EXPECT_EQ(static_cast<uint64_t>(R.Mantissa >> 64), Bits(X).Significand);
    EXPECT_EQ(static_cast<uint64_t>(R.Mantissa), 0u);
    EXPECT_EQ(R.Exponent, (Bits(X).SignExponent & 0x7FFF) - kBias);
  }
}

// Random significands in every binade from 0.5 to the largest finite value:
// every word of the table of 2/pi takes part in some window.
TEST(TrigReductionTest, EveryExponentReducesToAHundredCorrectBits) {
  std::mt19937_64 Random(19);
  double Worst = -1000;
  long double WorstX = 0;
  // 0x7FFE is the last finite exponent; 0x7FFF belongs to the infinities and NaNs, which have no
  // reduction.
  for (int32_t Biased = kBias - 1; Biased <= 0x7FFE; Biased += kExponentStride) {
    for (int K = 0; K < kRandomPerBinade; ++K) {
      const long double X = FromParts(Random() | (1ull << 63), Biased, (K & 1) != 0);
      const double Error = ReductionError(X);
      if (Error > Worst) {
        Worst = Error;
        WorstX = X;
      }
    }
  }
  EXPECT_LE(Worst, -100) << "at " << Show(WorstX);
}

// The values closest to multiples of pi/2: r loses up to 80 leading bits to
// cancellation and must still be right to 100.
TEST(TrigReductionTest, NearestToMultiplesOfHalfPiReduceToAHundredCorrectBits) {
  double Worst = -1000;
  long double WorstX = 0;
  long double Smallest = 1;  // the smallest |r| / |x| met: the rows do reach deep cancellation
  for (int Exponent = 0; Exponent <= 16383; Exponent += (Exponent < 256 ? 1 : 13 * kExponentStride)) {
    for (long double X : NearestToQuarterTurns(Exponent, kExtendedBits)) {
      // Values below a half come back unreduced, which SmallArgumentsAreTheirOwnReduction checks.
      if (X < 0.5L) continue;
      const double Error = ReductionError(X);
      if (Error > Worst) {
        Worst = Error;
        WorstX = X;
      }
      const TExactReduction Exact = ReduceExactly(X);
      int E = 0;
      // frexp gives X = m * 2^E with m in [0.5, 1), so scaling by 2^-E yields |r| / |x| to within
      // a factor of two, without dividing.
      std::frexp(X, &E);
      Smallest = std::min(Smallest, std::ldexp(std::fabs(Exact.High), -E));
    }
  }
  EXPECT_LE(Worst, -100) << "at " << Show(WorstX);
  // This guards the test itself: if the generated arguments were not really close to multiples of
  // pi/2, the bound above would hold without cancellation ever being exercised.
  EXPECT_LT(Smallest, 0x1p-60L);
}

TEST(TrigReductionTest, QuadrantsOfSmallMultiples) {
  // k pi/2 rounded to 80 bits lies within half a unit of k pi/2: quadrant k mod 4.
  for (int K = 1; K <= 64; ++K) {
    SCOPED_TRACE(K);
    const long double X = K * 1.57079632679489661923132169163975144L;
    const TReducedArgument R = ReduceByQuarterTurns(Bits(X));
    EXPECT_EQ(R.Quadrant, K % 4);
    EXPECT_LE(ReductionError(X), -100);
    const TReducedArgument Minus = ReduceByQuarterTurns(Bits(-X));
    // The outer modulo matters when K is a multiple of 4. For K = 5 the quadrant is 1 and its
    // mirror 3; for K = 4 the inner term is 4 - 0 = 4, which must wrap to 0.
    EXPECT_EQ(Minus.Quadrant, (4 - K % 4) % 4);
  }
}

// ---- The functions --------------------------------------------------------------------------------

struct TExactRow {
  TTrigFunction Function;
  long double X;
  long double Expected;
  const char* Name;
};

TEST(TrigReductionTest, KnownValuesAreCorrectlyRounded) {
  const TExactRow Rows[] = {
      {TTrigFunction::Sin, 1e22L, -0.8522008497671888017727L, "sin(1e22)"},
      {TTrigFunction::Cos, 1e22L, 0.5232147853951389454975944733847094921409L, "cos(1e22)"},
      {TTrigFunction::Sin, 0.5L, 0.4794255386042030002732879352155713880818L, "sin(0.5)"},
      {TTrigFunction::Cos, 1.0L, 0.5403023058681397174009366074429766037323L, "cos(1)"},
      {TTrigFunction::Tan, 1.0L, 1.557407724654902230506974807458360173087L, "tan(1)"},
      {TTrigFunction::Cot, 1.0L, 0.6420926159343307030064199865942656202302L, "cot(1)"},
  };
  for (const TExactRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    EXPECT_EQ(Evaluate(Row.Function, Row.X), Row.Expected);
    // Checks the literal itself against MPFR, so a mistyped expected value can be told from a
    // wrong result of the code under test.
    EXPECT_EQ(Row.Expected, CorrectlyRounded(OracleOf(Row.Function), Row.X));
  }
}

// Makes one assertion per function, on the worst argument only, so a systematic error gives one
// message per function and not thousands.
void ExpectCorrectlyRounded(const std::vector<long double>& Arguments) {
  for (TTrigFunction F : kFunctions) {
    double Worst = 0;
    long double WorstX = 0;
    for (long double X : Arguments) {
      const double Error = UlpError(OracleOf(F), X, 0, Evaluate(F, X), kExtendedBits);
      if (Error > Worst) {
        Worst = Error;
        WorstX = X;
      }
    }
    EXPECT_LE(Worst, kRoundingBound) << OracleFunctionName(OracleOf(F)) << " at " << Show(WorstX);
  }
}

TEST(TrigReductionTest, RandomArgumentsOfEveryMagnitudeAreCorrectlyRounded) {
  std::mt19937_64 Random(22);
  std::vector<long double> Arguments;
  // Tiny to pi/4 (no reduction), the common range, and huge.
  for (int32_t Biased = 1; Biased <= 0x7FFE; Biased += (Biased < kBias + 80 && Biased > kBias - 80 ? 1 : 97)) {
    Arguments.push_back(FromParts(Random() | (1ull << 63), Biased, (Random() & 1) != 0));
  }
  std::uniform_real_distribution<double> Common(-3000, 3000);
  // The draws are doubles, so the low 11 bits of their 80-bit significands are zero. The range
  // spans about 1900 quarter turns on either side of zero.
  for (int K = 0; K < 300; ++K) Arguments.push_back(Common(Random));
  Arguments.push_back(std::numeric_limits<long double>::max());
  Arguments.push_back(std::numeric_limits<long double>::min());  // cot of it is 2^16382
  Arguments.push_back(0.78539816339744830963L);                   // pi/4 rounded: either side of the split
  Arguments.push_back(-0.78539816339744830961L);
  ExpectCorrectlyRounded(Arguments);
}

TEST(TrigReductionTest, NearestToMultiplesOfHalfPiAreCorrectlyRounded) {
  std::vector<long double> Arguments;
  // Steps are coarser than in the reduction test because each value, with both signs and four
  // functions, costs eight comparisons with the oracle.
  for (int Exponent = 0; Exponent <= 16383; Exponent += (Exponent < 128 ? 1 : 211 * kExponentStride)) {
    for (long double X : NearestToQuarterTurns(Exponent, kExtendedBits)) {
      Arguments.push_back(X);
      Arguments.push_back(-X);
    }
  }
  ExpectCorrectlyRounded(Arguments);
}

TEST(TrigReductionTest, SinCosGivesBothAndOddFunctionsChangeSignWithX) {
  // The nearest quarter turns differ: 0.75 is below pi/4 and stays in quadrant 0, 2.5 falls in
  // quadrant 2, and the last row is 3 pi/2 rounded, where the cosine almost vanishes.
  const long double Rows[] = {0.75L, 2.5L, 1e10L, 1e300L, 7.0e4000L, 4.71238898038468985769L};
  for (long double X : Rows) {
    SCOPED_TRACE(Show(X));
    TExtendedBits Sin, Cos;
    EvaluateTrig(TTrigFunction::SinCos, Bits(X), Sin, Cos);
    EXPECT_EQ(Value(Sin), Evaluate(TTrigFunction::Sin, X));
    EXPECT_EQ(Value(Cos), Evaluate(TTrigFunction::Cos, X));
    // Exact equality is intended here and below: rounding to nearest is symmetric about zero, so
    // changing the sign of x may change the sign of a result but none of its other bits.
    EXPECT_EQ(Evaluate(TTrigFunction::Sin, -X), -Evaluate(TTrigFunction::Sin, X));
    EXPECT_EQ(Evaluate(TTrigFunction::Cos, -X), Evaluate(TTrigFunction::Cos, X));
    EXPECT_EQ(Evaluate(TTrigFunction::Tan, -X), -Evaluate(TTrigFunction::Tan, X));
    EXPECT_EQ(Evaluate(TTrigFunction::Cot, -X), -Evaluate(TTrigFunction::Cot, X));
  }
}

// ---- The routine the native code calls ----------------------------------------------------------

struct TSlot {
  // The argument occupies bytes 0 to 9 and the first result replaces it there; the cosine of
  // SinCos goes to bytes 16 to 25.
  alignas(16) uint8_t Bytes[32];
};

// The 0xA5 fill makes a stray write outside the ten argument bytes visible.
TSlot SlotOf(TExtendedBits X) {
  TSlot S;
  std::memset(S.Bytes, 0xA5, sizeof S.Bytes);
  std::memcpy(S.Bytes, &X.Significand, 8);
  std::memcpy(S.Bytes + 8, &X.SignExponent, 2);
  return S;
}

TEST(TrigReductionTest, NativeRoutineLeavesAllButFiniteNormalValuesToTheInstruction) {
  // Each row has a biased exponent of 0 or 0x7FFF, or, like the unnormal, an ordinary exponent
  // with the integer bit clear.
  const struct {
    TExtendedBits X;
    const char* Name;
  } Rows[] = {
      {{0, 0}, "+0"},
      {{0, 0x8000}, "-0"},
      {{1, 0}, "smallest denormal"},
      {{0x7FFFFFFFFFFFFFFFull, 0}, "largest denormal"},
      {{0x8000000000000000ull, 0}, "pseudo-denormal"},
      {{0x8000000000000000ull, 0x7FFF}, "+infinity"},
      {{0x8000000000000000ull, 0xFFFF}, "-infinity"},
      {{0xC000000000000000ull, 0x7FFF}, "quiet NaN"},
      {{0xA000000000000000ull, 0x7FFF}, "signalling NaN"},
      {{0x4000000000000000ull, 0x3FFF}, "unnormal"},
      {{0, 0x7FFF}, "pseudo-infinity"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    for (int32_t F = 0; F <= static_cast<int32_t>(TTrigFunction::SinCos); ++F) {
      TSlot S = SlotOf(Row.X);
      const TSlot Before = S;
      EXPECT_EQ(TrigForNativeCode(S.Bytes, F), 1);
      // The whole slot is compared, filler included: after a return of 1 the argument must still
      // be there for the instruction to use.
      EXPECT_EQ(std::memcmp(S.Bytes, Before.Bytes, sizeof S.Bytes), 0);
    }
  }
}

TEST(TrigReductionTest, NativeRoutineWritesTheResultAndTheCosineOfSinCos) {
  const long double X = 1e22L;
  for (int32_t F = 0; F <= static_cast<int32_t>(TTrigFunction::SinCos); ++F) {
    SCOPED_TRACE(F);
    TSlot S = SlotOf(Bits(X));
    // This is fatal on failure because after a refusal the slot still holds the argument, and the
    // comparisons below would mean nothing.
    ASSERT_EQ(TrigForNativeCode(S.Bytes, F), 0);
    TExtendedBits Result, Second;
    // The expected bytes come from EvaluateTrig itself, so this test settles the layout and the
    // return code; accuracy is left to the tests against MPFR.
    EvaluateTrig(static_cast<TTrigFunction>(F), Bits(X), Result, Second);
    EXPECT_EQ(std::memcmp(S.Bytes, &Result.Significand, 8), 0);
    EXPECT_EQ(std::memcmp(S.Bytes + 8, &Result.SignExponent, 2), 0);
    if (F == static_cast<int32_t>(TTrigFunction::SinCos)) {
      EXPECT_EQ(std::memcmp(S.Bytes + 16, &Second.Significand, 8), 0);
      EXPECT_EQ(std::memcmp(S.Bytes + 24, &Second.SignExponent, 2), 0);
    } else {
      EXPECT_EQ(S.Bytes[16], 0xA5);  // nothing beyond the one result
    }
  }
  TSlot S = SlotOf(Bits(X));
  EXPECT_EQ(TrigForNativeCode(S.Bytes, 5), 1);  // no such function: the instruction decides
}

}  // namespace
