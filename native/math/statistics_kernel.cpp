// The statistics kernel: the rule of statistics_kernel.h in 80-bit arithmetic.
#include "native/math/statistics_kernel.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace quorix {

namespace {

constexpr int32_t kValueSize = 10;

// fld tbyte straight from the block: a copy through memcpy stores 8 and 2
// bytes and loads 10, which no store forwarding serves (some 15 cycles a value).
struct TTenBytes {
  uint8_t Bytes[kValueSize];
};
long double ValueAt(const uint8_t* Block, int32_t I) {
  long double X;
  asm("fldt %1" : "=t"(X) : "m"(*reinterpret_cast<const TTenBytes*>(Block + static_cast<std::ptrdiff_t>(I) * kValueSize)));
  return X;
}

constexpr int kExponentMask = 0x7FFF;
constexpr int kExponentBias = 16383;
// Sums of up to 2^31 values stay finite below 2^(16384 - 40); beyond, they are
// summed times 2^-64.
constexpr int kSumsScaledFrom = 16383 - 40;
constexpr int kSumScale = 64;
// Squares of deviations below 2^8000 stay in the range (down to their last
// unit, 2^-64 of the largest value, squared).
constexpr int kSquaresSafe = 8000;
constexpr int kLowestScale = -16382;

// 2^E for -16445 <= E <= 16383, from its bits.
long double PowerOfTwo(int E) {
  constexpr int kBias = 16383, kLowestNormal = -16382, kSignificandBits = 63;
  uint64_t Significand = 1ull << kSignificandBits;
  uint16_t Biased = static_cast<uint16_t>(E + kBias);
  if (E < kLowestNormal) {
    Significand >>= kLowestNormal - E;
    Biased = 0;
  }
  uint8_t Bytes[10];
  std::memcpy(Bytes, &Significand, 8);
  std::memcpy(Bytes + 8, &Biased, 2);
  long double V = 0;
  std::memcpy(&V, Bytes, 10);
  return V;
}

// A compensated sum (Neumaier's): S + C is the sum to about twice the precision.
struct TCompensated {
  long double S = 0;
  long double C = 0;
  bool Started = false;

  // The error of S + X exactly, without Neumaier's branch on |S| >= |X|
  // (Knuth's two-sum gives the same term): random data mispredicts it.
  void Add(long double X) {
    if (!Started) {
      S = X;
      Started = true;
      return;
    }
    const long double T = S + X;
    const long double Back = T - S;
    C += (S - (T - Back)) + (X - Back);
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

// Steps 3 and 4; Scaling says whether the values are multiplied by 2^-Exponent
// (apart, so that the loops keep their few x87 registers when they are not).
template <bool Scaling>
long double Compute(const uint8_t* Block, int32_t Count, TStatistic Statistic, int Exponent) {
  const long double N = Count;
  const bool Summing = Statistic == TStatistic::Sum || Statistic == TStatistic::Mean;
  const long double Factor = PowerOfTwo(-Exponent);  // exact: 2^-16384 .. 2^16445 are all values
  const auto Scaled = [&](int32_t I) { return Scaling ? ValueAt(Block, I) * Factor : ValueAt(Block, I); };

  if (Summing) {
    TCompensated Sum;
    for (int32_t I = 0; I < Count; ++I) Sum.Add(Scaled(I));
    const long double Value = Statistic == TStatistic::Sum ? Sum.Value() : Sum.Value() / N;
    return Exponent == 0 ? Value : std::ldexp(Value, Exponent);  // the one rounding where it overflows
  }

  // The mean of the shifted values need not be exact: the drift of the
  // deviations' sum corrects it.
  const long double First = Scaled(0);
  long double Shifted = 0;
  for (int32_t I = 1; I < Count; ++I) Shifted += Scaled(I) - First;
  const long double Mean = Shifted / N;
  long double Drift = 0;
  TCompensated Squares;
  Squares.Started = true;  // from +0
  for (int32_t I = 0; I < Count; ++I) {
    const long double E = (Scaled(I) - First) - Mean;
    Drift += E;
    Squares.Add(E * E);
  }
  long double Tvar = Squares.Value() - Drift * Drift / N;
  if (!(Tvar > 0)) Tvar = 0;
  // Scaled back last: where the result is beyond the range, the one rounding.
  const auto Back = [](long double V, int By) { return Scaling ? std::ldexp(V, By) : V; };
  switch (Statistic) {
    case TStatistic::Tvar: return Back(Tvar, 2 * Exponent);
    case TStatistic::Variance: return Back(Tvar / (N - 1), 2 * Exponent);
    case TStatistic::Stddev: return Back(std::sqrt(Tvar / (N - 1)), Exponent);
    case TStatistic::PopnVariance: return Back(Tvar / N, 2 * Exponent);
    case TStatistic::PopnStddev: return Back(std::sqrt(Tvar / N), Exponent);
    default: return Tvar;
  }
}

}  // namespace

long double StatisticsForNativeCode(const uint8_t* Block, int32_t Count, int32_t Which) {
  const auto Statistic = static_cast<TStatistic>(Which);
  // The largest exponent from the bits (x87 comparisons chain slowly).
  int Biased = 0;
  bool Nonzero = false;
  for (int32_t I = 0; I < Count; ++I) {
    const uint8_t* At = Block + static_cast<std::ptrdiff_t>(I) * kValueSize;
    uint16_t SignExponent = 0;
    uint64_t Significand = 0;
    std::memcpy(&Significand, At, 8);
    std::memcpy(&SignExponent, At + 8, 2);
    const int E = SignExponent & kExponentMask;
    if (E == kExponentMask) return OnePass(Block, Count, Statistic);  // an infinity or a NaN
    if (E > Biased) Biased = E;
    Nonzero = Nonzero || Significand != 0;
  }
  const bool Summing = Statistic == TStatistic::Sum || Statistic == TStatistic::Mean;
  // 2^-e with the largest below 1 afterwards (e = frexp's exponent of the
  // largest), only where it matters: for sums where n of them could pass the
  // range (their scaling back is then the one rounding), for the variance
  // family where squares could leave it.
  int Exponent = 0;
  if (Nonzero) {
    Exponent = Biased == 0 ? kLowestScale : Biased - kExponentBias + 1;
    if (Summing) {
      Exponent = Exponent > kSumsScaledFrom ? kSumScale : 0;
    } else if (Exponent > -kSquaresSafe && Exponent < kSquaresSafe) {
      Exponent = 0;
    } else if (Exponent < kLowestScale) {
      Exponent = kLowestScale;  // denormal data: 2^16382 brings it below 1 all the same
    }
  }
  return Exponent == 0 ? Compute<false>(Block, Count, Statistic, 0) : Compute<true>(Block, Count, Statistic, Exponent);
}

}  // namespace quorix
