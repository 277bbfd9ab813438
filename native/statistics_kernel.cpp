// The statistics kernel: the rule of statistics_kernel.h in 80-bit arithmetic.
#include "native/statistics_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace quorix {

namespace {

// Values lie packed at 10 bytes each, so they are copied out one by one; a long double pointer
// would step by sizeof(long double), which may include padding.
constexpr int32_t kValueSize = 10;

long double ValueAt(const uint8_t* Block, int32_t I) {
  long double X = 0;
  std::memcpy(&X, Block + static_cast<std::ptrdiff_t>(I) * kValueSize, kValueSize);
  return X;
}

// Neumaier's compensated sum: S + C is the sum to about twice the precision.
struct TCompensated {
  long double S = 0;
  long double C = 0;
  bool Started = false;

  // The first value is stored, not added to 0, so a lone -0 keeps its sign; Value() skips a zero C
  // for the same reason.
  void Add(long double X) {
    if (!Started) {
      S = X;
      Started = true;
      return;
    }
    // The smaller operand loses its low bits in T, and C collects them: with S = 2^70 and X = 1, T
    // stays 2^70 and C gains 1.
    const long double T = S + X;
    if (std::fabs(S) >= std::fabs(X)) {
      C += (S - T) + X;
    } else {
      C += (X - T) + S;
    }
    S = T;
  }
  long double Value() const { return C == 0 ? S : S + C; }
};

// The bodies' one pass, for blocks with an infinity or a NaN: their values and flags.
long double OnePass(const uint8_t* Block, int32_t Count, TStatistic Statistic) {
  const bool Summing = Statistic == TStatistic::Sum || Statistic == TStatistic::Mean;
  long double Sum = Statistic == TStatistic::Sum ? ValueAt(Block, 0) : 0, Squares = 0;
  for (int32_t I = Statistic == TStatistic::Sum ? 1 : 0; I < Count; ++I) {
    const long double X = ValueAt(Block, I);
    Sum += X;
    if (!Summing) Squares += X * X;
  }
  const long double N = Count;
  if (Statistic == TStatistic::Sum) return Sum;
  if (Statistic == TStatistic::Mean) return Sum / N;
  const long double Tvar = Squares - Sum * Sum / N;
  switch (Statistic) {
    case TStatistic::Variance: return Tvar / (N - 1);
    case TStatistic::Stddev: return std::sqrt(Tvar / (N - 1));
    case TStatistic::PopnVariance: return Tvar / N;
    case TStatistic::PopnStddev: return std::sqrt(Tvar / N);
    default: return Tvar;
  }
}

}  // namespace

// Takes one pass to find the largest magnitude, then compensated passes over scaled values. The
// variance family needs Count >= 1, since it reads value 0 unconditionally.
long double StatisticsForNativeCode(const uint8_t* Block, int32_t Count, int32_t Which) {
  const auto Statistic = static_cast<TStatistic>(Which);
  long double Largest = 0;
  for (int32_t I = 0; I < Count; ++I) {
    const long double X = ValueAt(Block, I);
    if (!std::isfinite(X)) return OnePass(Block, Count, Statistic);
    Largest = std::fmax(Largest, std::fabs(X));
  }
  const long double N = Count;
  const bool Summing = Statistic == TStatistic::Sum || Statistic == TStatistic::Mean;
  // 2^-e with the largest below 2 afterwards; for sums only where n of them
  // could pass the range (their scaling back is then the one rounding).
  int Exponent = 0;
  // Count is below 2^31, so sums with Exponent up to 16343 stay under 2^16374 and need no scaling.
  if (Largest != 0) {
    std::frexp(Largest, &Exponent);
    if (Summing) Exponent = Exponent > 16383 - 40 ? 64 : 0;
  }
  const auto Scaled = [&](int32_t I) { return std::ldexp(ValueAt(Block, I), -Exponent); };

  if (Summing) {
    TCompensated Sum;
    for (int32_t I = 0; I < Count; ++I) Sum.Add(Scaled(I));
    // The mean is divided while still scaled, so it stays finite even where the sum would
    // overflow.
    const long double Value = Statistic == TStatistic::Sum ? Sum.Value() : Sum.Value() / N;
    return Exponent == 0 ? Value : std::ldexp(Value, Exponent);
  }

  // Subtracting the first value removes a common offset: 1000001, 1000002, 1000003 become 0, 1, 2,
  // with mean 1 and squared deviations totalling 2.
  const long double First = Scaled(0);
  TCompensated Shifted;
  for (int32_t I = 0; I < Count; ++I) Shifted.Add(Scaled(I) - First);
  const long double Mean = Shifted.Value() / N;
  TCompensated Deviations, Squares;
  for (int32_t I = 0; I < Count; ++I) {
    const long double E = (Scaled(I) - First) - Mean;
    Deviations.Add(E);
    Squares.Add(E * E);
  }
  // Mean is rounded, so the deviations may not total zero; Drift * Drift / N takes that error out
  // of the squares.
  const long double Drift = Deviations.Value();
  long double Tvar = Squares.Value() - Drift * Drift / N;
  // The negated test catches NaN as well as negative rounding residue before the square root.
  if (!(Tvar > 0)) Tvar = 0;
  switch (Statistic) {
    // Squared results scale back by twice the exponent, deviations by once: for Exponent 3, by 64
    // and 8.
    case TStatistic::Tvar: return std::ldexp(Tvar, 2 * Exponent);
    case TStatistic::Variance: return std::ldexp(Tvar / (N - 1), 2 * Exponent);
    case TStatistic::Stddev: return std::ldexp(std::sqrt(Tvar / (N - 1)), Exponent);
    case TStatistic::PopnVariance: return std::ldexp(Tvar / N, 2 * Exponent);
    case TStatistic::PopnStddev: return std::ldexp(std::sqrt(Tvar / N), Exponent);
    default: return Tvar;
  }
}

}  // namespace quorix
