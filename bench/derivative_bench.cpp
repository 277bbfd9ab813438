// The gradient of a formula per row: the compiled derivatives (Gradient)
// against central differences (two evaluations per parameter) on the same
// engine, CalcColumns with Precision Double, one thread, 10^6 rows.
// Counters: rows per second, and the median and worst relative error of
// each against the gradient in 80 bits (the same derivatives through the
// x87 loop over long doubles).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Measures speed and accuracy of two ways to get a gradient over the same random rows. A case is
// built once per formula and holds the compiled formula, its derivatives, the plain and shifted
// columns and a long double reference gradient. Both benchmarks fetch that case by formula index
// before their timed loops and write into its shared output buffers, so they must not run at the
// same time. Each compares its first rows with the reference and reports the errors as counters.
constexpr size_t kRows = 1'000'000;

struct TFormula {
  const char* Name;
  const char* Text;
  // Position matters: parameter P reads column P, and entry P of the gradient is taken as the
  // derivative by it.
  std::vector<std::string> Parameters;
  // The ranges also keep divisors away from zero: s is at least 0.5 in gaussian3, and r at least
  // 0.9 in lennard_jones.
  double Low, High;  // every column uniform in [Low, High)
};

const TFormula kFormulas[] = {
    {"gaussian3", "exp(-((x-a)^2+(y-b)^2+(z-c)^2)/(2*s^2))", {"X", "Y", "Z", "A", "B", "C", "S"}, 0.5, 2.0},
    {"lennard_jones", "4*e*((s/r)^12-(s/r)^6)", {"E", "S", "R"}, 0.9, 1.6},
    {"horner10", "1+x*(2+x*(3+x*(4+x*(5+x*(6+x*(7+x*(8+x*(9+x*10))))))))", {"X"}, -1.0, 1.0},
    {"powers10", "1+2*x+3*x^2+4*x^3+5*x^4+6*x^5+7*x^6+8*x^7+9*x^8+10*x^9", {"X"}, -1.0, 1.0},
};

// Aborts on a compile error, since the formulas are fixed and a failure leaves nothing to measure.
std::unique_ptr<TQuorix> Compiled(const TFormula& F) {
  auto Q = std::make_unique<TQuorix>(nullptr);
  Q->AddStandardFunctions();
  for (const std::string& Name : F.Parameters) Q->Parameters().Add(Name);
  Q->SetFormula(F.Text);
  TQuorixError Error;
  Q->Compile(Error);
  if (Error.Code != 0) std::abort();
  return Q;
}

// Built in full by its constructor, outside the timed loops. The derivatives come from the same
// compiled formula that the differences evaluate.
struct TCase {
  std::unique_ptr<TQuorix> Formula;
  std::vector<std::unique_ptr<TQuorix>> Gradient;
  std::vector<std::vector<double>> Columns;
  // Columns with one parameter moved by +h and by -h, two per parameter.
  std::vector<std::vector<double>> Plus, Minus;
  std::vector<double> Steps;  // h of each parameter: the cube root of the double epsilon, scaled
  // Scratch results of kRows each. Low receives the values at minus h and has nothing to do with
  // the lower bound in TFormula.
  std::vector<double> Out, Low;
  std::vector<long double> Reference;  // the gradient in 80 bits, parameter by parameter

  explicit TCase(const TFormula& F) : Formula(Compiled(F)) {
    TQuorixError Error;
    Gradient = Formula->Gradient(Error);
    if (Error.Code != 0) std::abort();
    const size_t N = F.Parameters.size();
    // The fixed seed gives the same rows on every run, so error counters can be compared between
    // runs.
    std::mt19937_64 Random(5);
    std::uniform_real_distribution<double> Draw(F.Low, F.High);
    Columns.assign(N, std::vector<double>(kRows));
    for (auto& Column : Columns)
      for (double& V : Column) V = Draw(Random);
    // One step serves a whole column, scaled by the largest magnitude in its range. The cube root
    // of 2^-52 is about 6.06e-6, so a range up to 2.0 gives h of about 1.21e-5. This size balances
    // the truncation error, which grows with h squared, against rounding, which grows as h
    // shrinks.
    Steps.assign(N, std::cbrt(0x1p-52) * std::max(std::fabs(F.Low), std::fabs(F.High)));
    Plus = Minus = Columns;
    for (size_t P = 0; P < N; ++P) {
      for (size_t Row = 0; Row < kRows; ++Row) {
        Plus[P][Row] += Steps[P];
        Minus[P][Row] -= Steps[P];
      }
    }
    Out.resize(kRows);
    Low.resize(kRows);
    std::vector<std::vector<long double>> Long(N, std::vector<long double>(kRows));
    std::vector<const long double*> LongPointers;
    for (size_t P = 0; P < N; ++P) {
      // Widening double to long double is exact, so the reference is taken at the very same
      // points.
      std::copy(Columns[P].begin(), Columns[P].end(), Long[P].begin());
      LongPointers.push_back(Long[P].data());
    }
    Reference.resize(N * kRows);
    // Stores the derivatives one after another: the value for parameter P and row Row sits at P *
    // kRows + Row, so P = 2, Row = 5 is element 2000005.
    for (size_t P = 0; P < N; ++P) Gradient[P]->CalcColumns(LongPointers, kRows, &Reference[P * kRows]);
  }

  // Takes column Moved from Shifted and the rest from the unshifted columns. An index past the
  // last parameter moves none. The pointers borrow from this case and from Shifted.
  std::vector<const double*> Pointers(size_t Moved, const std::vector<std::vector<double>>& Shifted) const {
    std::vector<const double*> Result;
    for (size_t P = 0; P < Columns.size(); ++P)
      Result.push_back(P == Moved ? Shifted[P].data() : Columns[P].data());
    return Result;
  }
};

// Builds a case on first use and keeps it, so the second benchmark of a formula reuses the columns
// and reference of the first.
TCase& CaseOf(size_t Index) {
  static std::vector<std::unique_ptr<TCase>> Cases(std::size(kFormulas));
  if (!Cases[Index]) Cases[Index] = std::make_unique<TCase>(kFormulas[Index]);
  return *Cases[Index];
}

constexpr TBulkOptions kDouble{1, false, TBulkPrecision::Double};

struct TErrors {
  std::vector<double> Relative;
  void Add(double Got, long double Want) {
    // The floor avoids a division by zero when the reference is 0. Otherwise the error is
    // relative: 2.002 against 2 gives 0.001.
    const long double Scale = std::max(std::fabs(Want), 1e-300L);
    Relative.push_back(static_cast<double>(std::fabs(static_cast<long double>(Got) - Want) / Scale));
  }
  // Needs at least one recorded error. Sorting puts the worst last; with an even count the median
  // is the upper of the two middle values.
  void Report(benchmark::State& State) {
    std::sort(Relative.begin(), Relative.end());
    State.counters["median_error"] = Relative[Relative.size() / 2];
    State.counters["worst_error"] = Relative.back();
  }
};

void Compiled(benchmark::State& State) {
  TCase& C = CaseOf(static_cast<size_t>(State.range(0)));
  // The index equals the number of columns, so no column is replaced.
  const auto Columns = C.Pointers(C.Columns.size(), C.Columns);
  TErrors Errors;
  for (auto _ : State) {
    for (size_t P = 0; P < C.Gradient.size(); ++P) {
      C.Gradient[P]->CalcColumns(Columns, kRows, C.Out.data(), kDouble);
      // Samples the first 100000 rows of each derivative in the first pass only. With 7 parameters
      // the list holds 600000 entries before the last one and 700000 after it, which stops later
      // passes from adding.
      if (Errors.Relative.size() < 100000 * C.Gradient.size()) {
        for (size_t Row = 0; Row < 100000; ++Row) Errors.Add(C.Out[Row], C.Reference[P * kRows + Row]);
      }
    }
    benchmark::DoNotOptimize(C.Out.data());
  }
  Errors.Report(State);
  State.SetLabel(kFormulas[State.range(0)].Name);
  // An item is one row with its whole gradient, not one partial derivative, so the rates of both
  // benchmarks are comparable.
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kRows));
}

void CentralDifferences(benchmark::State& State) {
  TCase& C = CaseOf(static_cast<size_t>(State.range(0)));
  TErrors Errors;
  for (auto _ : State) {
    for (size_t P = 0; P < C.Columns.size(); ++P) {
      const auto Up = C.Pointers(P, C.Plus);
      const auto Down = C.Pointers(P, C.Minus);
      C.Formula->CalcColumns(Up, kRows, C.Out.data(), kDouble);
      C.Formula->CalcColumns(Down, kRows, C.Low.data(), kDouble);
      const double Twice = 2 * C.Steps[P];
      // (f(x+h) - f(x-h)) / 2h, written over the upper values in Out, so both evaluations must be
      // complete before this loop.
      for (size_t Row = 0; Row < kRows; ++Row) C.Out[Row] = (C.Out[Row] - C.Low[Row]) / Twice;
      if (Errors.Relative.size() < 100000 * C.Columns.size()) {
        for (size_t Row = 0; Row < 100000; ++Row) Errors.Add(C.Out[Row], C.Reference[P * kRows + Row]);
      }
    }
    benchmark::DoNotOptimize(C.Out.data());
  }
  Errors.Report(State);
  State.SetLabel(kFormulas[State.range(0)].Name);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kRows));
}

// DenseRange includes both ends, hence the - 1: four formulas give the indices 0 to 3, read back
// through State.range(0).
BENCHMARK(Compiled)->DenseRange(0, std::size(kFormulas) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(CentralDifferences)->DenseRange(0, std::size(kFormulas) - 1)->Unit(benchmark::kMillisecond);

}  // namespace
