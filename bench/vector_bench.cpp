// Rows per second over 10^7 rows: the x87 bulk loop (CalcColumns,
// Extended), the vector engine (CalcColumns, Double) with AVX2 and with
// AVX-512, one thread and all, and the same formulas as C++ loops compiled
// by g++ -O3 -march=native -ffast-math with libmvec (bench/vector_loops.cpp).
// numexpr runs the same formulas from bench/numexpr_bench.py. The
// formulas of the standard set run on the x87 loop and the engine alone.
// SLEEF's functions in plain loops (bench/sleef_loops.cpp): the floor of the
// engine's functions. Small calls: the time of one CalcColumns call in Double precision over 10,
// 1,000 and 8,193 rows, Threads = 1 and Threads = 0, for a few of the
// formulas (small/...): what a call costs besides its rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/sleef_loops.h"
#include "bench/vector_loops.h"
#ifdef QUORIX_MORE_PEERS
#include "bench/peer_exprtk.h"
#endif
#include "native/vector/vector_engine.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_tree.h"

using namespace quorix;

namespace {

constexpr size_t kRows = 10'000'000;

// x, y, z: uniform in [0.5, 2.5), the same seed as bench/numexpr_bench.py's
// range (the values themselves differ: the speed does not depend on them).
struct TData {
  std::vector<double> X, Y, Z, Out;
  TData() : X(kRows), Y(kRows), Z(kRows), Out(kRows) {
    std::mt19937_64 Random(42);
    std::uniform_real_distribution<double> Draw(0.5, 2.5);
    for (size_t i = 0; i < kRows; ++i) {
      X[i] = Draw(Random);
      Y[i] = Draw(Random);
      Z[i] = Draw(Random);
    }
  }
};

TData& Data() {
  static TData Shared;
  return Shared;
}

std::unique_ptr<TQuorix> Compiled(const char* Formula) {
  auto Q = std::make_unique<TQuorix>(nullptr);
  Q->AddStandardFunctions();
  Q->Parameters().Add("X");
  Q->Parameters().Add("Y");
  Q->Parameters().Add("Z");
  Q->SetFormula(Formula);
  TQuorixError Error;
  Q->Compile(Error);
  if (Error.Code != 0) std::abort();
  return Q;
}

void Finish(benchmark::State& State) {
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kRows));
}

void BulkX87(benchmark::State& State, const char* Formula, unsigned Threads) {
  const auto Q = Compiled(Formula);
  TData& D = Data();
  const double* Columns[] = {D.X.data(), D.Y.data(), D.Z.data()};
  TBulkOptions Options;
  Options.Threads = Threads;
  for (auto _ : State) Q->CalcColumns(std::span(Columns), kRows, D.Out.data(), Options);
  Finish(State);
}

void BulkVector(benchmark::State& State, const char* Formula, unsigned Threads) {
  const auto Q = Compiled(Formula);
  if (Q->Engine(TBulkPrecision::Double) == TBulkEngine::X87) {
    State.SkipWithError("no vector engine");
    return;
  }
  TData& D = Data();
  const double* Columns[] = {D.X.data(), D.Y.data(), D.Z.data()};
  TBulkOptions Options;
  Options.Threads = Threads;
  Options.Precision = TBulkPrecision::Double;
  for (auto _ : State) Q->CalcColumns(std::span(Columns), kRows, D.Out.data(), Options);
  Finish(State);
}

// One instruction set forced: the engine itself on the caller's thread.
void Engine(benchmark::State& State, const char* Formula, TVectorIsa Isa) {
  if (ProcessorVectorIsa() < Isa) {
    State.SkipWithError("not on this processor");
    return;
  }
  const auto Q = Compiled(Formula);
  TVectorTree Tree;
  std::string Reason;
  if (!DescribeVectorTree(*Q, Tree, Reason)) std::abort();
  const TVectorProgram Program(Tree, Isa);
  TData& D = Data();
  const double* Columns[] = {D.X.data(), D.Y.data(), D.Z.data()};
  for (auto _ : State) Program.Run(Columns, kRows, D.Out.data());
  Finish(State);
}

// One call over the first Rows rows: the per-call cost (the time per iteration).
void SmallCall(benchmark::State& State, const char* Formula, size_t Rows, unsigned Threads) {
  const auto Q = Compiled(Formula);
  if (Q->Engine(TBulkPrecision::Double) == TBulkEngine::X87) {
    State.SkipWithError("no vector engine");
    return;
  }
  TData& D = Data();
  const double* Columns[] = {D.X.data(), D.Y.data(), D.Z.data()};
  TBulkOptions Options;
  Options.Threads = Threads;
  Options.Precision = TBulkPrecision::Double;
  for (auto _ : State) {
    Q->CalcColumns(std::span(Columns), Rows, D.Out.data(), Options);
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Rows));
}

// The engine's own cotan and log(x, base) beside the quotients of SLEEF
// results they replace (1/tan(x), ln(x)/ln(y): two roundings), and
// sin(x)*cos(x) beside SLEEF's loops (sleef_loops.h).
const char* const kKernelFormulas[] = {"cotan(x)", "1/tan(x)", "log(x,y)", "ln(x)/ln(y)", "sin(x)*cos(x)"};

void SleefLoop(benchmark::State& State, vector_bench::TSleefLoop Run) {
  if (ProcessorVectorIsa() < TVectorIsa::Avx512) {
    State.SkipWithError("not on this processor");
    return;
  }
  TData& D = Data();
  for (auto _ : State) {
    Run(D.X.data(), D.Y.data(), D.Out.data(), kRows);
    benchmark::ClobberMemory();
  }
  Finish(State);
}

// The formulas and sizes of the small calls: 8,193 is one more than the
// engine's block.
const char* const kSmallCallFormulas[] = {
    "(x*2+1)*(y-3)/(x+4)",
    "sin(x)*cos(y)",
    "exp(-(x-y)^2/2)",
};
constexpr size_t kSmallCallRows[] = {10, 1000, 8193};

void Loop(benchmark::State& State, size_t Index) {
  TData& D = Data();
  for (auto _ : State) {
    vector_bench::kLoopFormulas[Index].Loop(D.X.data(), D.Y.data(), D.Z.data(), D.Out.data(), kRows);
    benchmark::ClobberMemory();
  }
  Finish(State);
}

#ifdef QUORIX_MORE_PEERS
// ExprTk's loop over the rows, as its user writes it: the row's values into
// the variables, then value().
void ExprtkLoop(benchmark::State& State, const char* Formula) {
  TPeerFormula Peer;
  Peer.Id = Formula;
  Peer.ExprtkText = Formula;
  Peer.Parameters = {"x", "y", "z"};
  TExprtkPeer Exprtk(Peer);
  TData& D = Data();
  for (auto _ : State) {
    for (size_t i = 0; i < kRows; ++i) {
      const double Row[] = {D.X[i], D.Y[i], D.Z[i]};
      D.Out[i] = Exprtk.Evaluate(Row);
    }
    benchmark::ClobberMemory();
  }
  Finish(State);
}

// The formulas of the table against numexpr, numpy and g++ (bench/RESULTS.md).
const char* const kExprtkFormulas[] = {
    "(x*2+1)*(y-3)/(x+4)", "sin(x)*cos(y)", "exp(-(x-y)^2/2)", "sqrt(x^2+y^2)", "x^2.5", "x^3-2*x^2+x-1",
    "tanh(x-y)",
};
#endif

// if: x > 1.5 splits the rows of nearly every vector between the arms, x > 0
// sends them all to the first.
const char* const kStandardFormulas[] = {
    "floor(x*10)/10+round(y*3)-frac(z)",
    "clamp(x,1,2)*mod(y,0.3)+hypot(x,z)",
    "atan2(y,x)+cbrt(z)",
    "if(x>y,x*y,z)",
    "if(x>1.5,sin(x),cos(y))",
    "if(x>0,sin(x),cos(y))",
};

const bool kRegistered = [] {
  for (const char* F : kStandardFormulas) {
    const std::string Name = std::string("/") + F;
    benchmark::RegisterBenchmark(("x87_1thread" + Name).c_str(), BulkX87, F, 1u);
    benchmark::RegisterBenchmark(("avx2_1thread" + Name).c_str(), Engine, F, TVectorIsa::Avx2);
    benchmark::RegisterBenchmark(("avx512_1thread" + Name).c_str(), Engine, F, TVectorIsa::Avx512);
  }
  for (size_t i = 0; i < vector_bench::kLoopFormulaCount; ++i) {
    const char* F = vector_bench::kLoopFormulas[i].Formula;
    const std::string Name = std::string("/") + F;
    benchmark::RegisterBenchmark(("x87_1thread" + Name).c_str(), BulkX87, F, 1u);
    benchmark::RegisterBenchmark(("x87_all" + Name).c_str(), BulkX87, F, 0u);
    benchmark::RegisterBenchmark(("avx2_1thread" + Name).c_str(), Engine, F, TVectorIsa::Avx2);
    benchmark::RegisterBenchmark(("avx512_1thread" + Name).c_str(), Engine, F, TVectorIsa::Avx512);
    benchmark::RegisterBenchmark(("double_1thread" + Name).c_str(), BulkVector, F, 1u);
    benchmark::RegisterBenchmark(("double_all" + Name).c_str(), BulkVector, F, 0u);
    benchmark::RegisterBenchmark(("gcc_O3_native" + Name).c_str(), Loop, i);
  }
  for (const char* F : kKernelFormulas) {
    const std::string Name = std::string("/") + F;
    benchmark::RegisterBenchmark(("avx2_1thread" + Name).c_str(), Engine, F, TVectorIsa::Avx2);
    benchmark::RegisterBenchmark(("avx512_1thread" + Name).c_str(), Engine, F, TVectorIsa::Avx512);
  }
#ifdef QUORIX_MORE_PEERS
  for (const char* F : kExprtkFormulas) {
    benchmark::RegisterBenchmark((std::string("exprtk_loop/") + F).c_str(), ExprtkLoop, F);
  }
#endif
  for (size_t i = 0; i < vector_bench::kSleefLoopCount; ++i) {
    benchmark::RegisterBenchmark(vector_bench::kSleefLoops[i].Name, SleefLoop, vector_bench::kSleefLoops[i].Loop);
  }
  for (const char* F : kSmallCallFormulas) {
    for (const size_t Rows : kSmallCallRows) {
      for (const unsigned Threads : {1u, 0u}) {
        const std::string Name = "small/threads" + std::to_string(Threads) + "/" + std::to_string(Rows) + "/" + F;
        benchmark::RegisterBenchmark(Name.c_str(), SmallCall, F, Rows, Threads)
            ->ComputeStatistics("min", [](const std::vector<double>& Times) {
              return *std::min_element(Times.begin(), Times.end());
            });
      }
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
