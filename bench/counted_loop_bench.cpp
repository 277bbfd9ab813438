// fact and bico over hostile arguments: their product loops pass as often as
// an argument says, and the native code settles every argument that would
// pass more than 1755 times. The worst cases left are the longest loops the
// templates still run (fact(1754), bico(N, 1754)); the hostile ones must cost
// no more than those. mod's remainder loop over the extreme operands too.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>

#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr long double kInf = std::numeric_limits<long double>::infinity();
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kTwo31 = 2147483648.0L;
constexpr long double kTwo63 = 9223372036854775808.0L;

void Evaluate(benchmark::State& State, const char* Formula, long double X, long double Y, bool WithTheSet = false) {
  TQuorix Q(nullptr);
  if (WithTheSet) Q.AddStandardFunctions();
  Q.SetParameters(TStringList{"x", "y"});
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  if (Error.Code != 0) {
    State.SkipWithError(Error.Message.c_str());
    return;
  }
  const Extended Values[2] = {X, Y};
  for (auto _ : State) benchmark::DoNotOptimize(Q.Calc(Values, 1));
}

// The longest loops the template still runs.
BENCHMARK_CAPTURE(Evaluate, fact_1754, "fact(x)", 1754.0L, 0.0L);
BENCHMARK_CAPTURE(Evaluate, bico_3000_1754, "bico(x,y)", 3000.0L, 1754.0L);
// Hostile arguments of fact.
BENCHMARK_CAPTURE(Evaluate, fact_inf, "fact(x)", kInf, 0.0L);
BENCHMARK_CAPTURE(Evaluate, fact_nan, "fact(x)", kNaN, 0.0L);
BENCHMARK_CAPTURE(Evaluate, fact_1e300, "fact(x)", 1e300L, 0.0L);
BENCHMARK_CAPTURE(Evaluate, fact_2p31, "fact(x)", kTwo31, 0.0L);
BENCHMARK_CAPTURE(Evaluate, fact_2p63, "fact(x)", kTwo63, 0.0L);
BENCHMARK_CAPTURE(Evaluate, fact_minus_3e9, "fact(x)", -3e9L, 0.0L);
// Hostile arguments of bico: N and K each from the same set.
BENCHMARK_CAPTURE(Evaluate, bico_3e9_1p5e9, "bico(x,y)", 3e9L, 1.5e9L);
BENCHMARK_CAPTURE(Evaluate, bico_inf_inf, "bico(x,y)", kInf, kInf);
BENCHMARK_CAPTURE(Evaluate, bico_inf_2p31, "bico(x,y)", kInf, kTwo31);
BENCHMARK_CAPTURE(Evaluate, bico_nan_2p31, "bico(x,y)", kNaN, kTwo31);
BENCHMARK_CAPTURE(Evaluate, bico_2p31_nan, "bico(x,y)", kTwo31, kNaN);
BENCHMARK_CAPTURE(Evaluate, bico_1e300_1e300, "bico(x,y)", 1e300L, 1e300L);
BENCHMARK_CAPTURE(Evaluate, bico_2p31_2p31, "bico(x,y)", kTwo31, kTwo31);
BENCHMARK_CAPTURE(Evaluate, bico_2p63_2p31, "bico(x,y)", kTwo63, kTwo31);
BENCHMARK_CAPTURE(Evaluate, bico_2p63_2p63, "bico(x,y)", kTwo63, kTwo63);
BENCHMARK_CAPTURE(Evaluate, bico_5_2p31, "bico(x,y)", 5.0L, kTwo31);
BENCHMARK_CAPTURE(Evaluate, bico_1e300_minus_2p31, "bico(x,y)", 1e300L, -kTwo31);
BENCHMARK_CAPTURE(Evaluate, bico_nan_3, "bico(x,y)", kNaN, 3.0L);

// mod's fprem loop removes at most 63 bits of the exponent difference a
// pass: the worst case is the largest value by the smallest denormal.
constexpr long double kSmallestDenormal = 0x1p-16445L;
BENCHMARK_CAPTURE(Evaluate, mod_1e4932_by_1e_4940, "mod(x,y)", 1e4932L, 1e-4940L, true);
BENCHMARK_CAPTURE(Evaluate, mod_1e4932_by_7_denormals, "mod(x,y)", 1e4932L, 7 * kSmallestDenormal, true);
BENCHMARK_CAPTURE(Evaluate, mod_1e4932_by_0p7, "mod(x,y)", 1e4932L, 0.7L, true);
BENCHMARK_CAPTURE(Evaluate, mod_1e308_by_double_denormal, "mod(x,y)", 1e308L, 4.9406564584124654e-324L, true);
BENCHMARK_CAPTURE(Evaluate, mod_7_by_3, "mod(x,y)", 7.0L, 3.0L, true);

}  // namespace
