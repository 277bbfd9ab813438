// Bulk evaluation against its peers, in one run: rows per second over 10^6
// and 10^7 rows of the same columns, for a C++ loop calling CalcDouble row by
// row, CalcColumns on one thread and on every hardware thread, muparser's
// bulk mode (Eval(results, n) over variables bound to the arrays), the
// formula compiled by g++ -O2 inside a loop over the arrays, and numexpr
// (Debian's python3-numexpr, bench/numexpr_bench.py) on every hardware
// thread.
//
//   bulk_bench [benchmark flags] [--rows=1000000,10000000] [--numexpr=SCRIPT]
//              [--table=FILE] [--update=RESULTS.md]
//       runs the benchmarks, prints the table (medians of the repetitions,
//       wall-clock time) and writes it to FILE and/or between the markers
//       of RESULTS.md.
#include <benchmark/benchmark.h>
#include <muParser.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bulk_loops.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Times a fixed set of formulas over the same arrays with several ways of evaluating them, and
// turns the medians into a Markdown table. main registers one benchmark per row count, formula and
// in-process peer, and the reporter files each median under the name built by BenchName. The
// numexpr script runs afterwards as a separate process and adds its times to the same map under
// names of the same form. Table then looks up its cells by name, so a time missing from the map
// shows as n/a. Input arrays are built once per row count and shared by the peers, which overwrite
// one common result array.
struct TBulkFormula {
  const char* Id;
  const char* Text;  // Quorix and muparser alike
  int Columns;       // a, then b
  bool Short;        // a few operations: where the call per row weighs most
  bool Arithmetic;   // numbers, parameters and + - * / only
};

// numexpr_bench.py has the same ids and texts.
constexpr TBulkFormula kFormulas[] = {
    {"a_plus_1", "a+1", 1, true, true},
    {"2a_plus_1", "2*a+1", 1, true, true},
    {"quotient", "(a*2+1)*(b-3)/(a+4)", 2, true, true},
    {"horner", "(((((((7*a+6)*a+5)*a+4)*a+3)*a+2)*a+1)*a+0.1)", 1, false, true},
    {"mixed", "a*b+a/b-a*a+b*b-(a-b)*(a+b)", 2, false, true},
    {"sqrt_abs_cos", "sqrt(abs(a/2.5))*cos(a)", 1, false, false},
    {"sin_cos", "sin(a)*cos(a)", 1, false, false},
};

// Numexpr is listed only to get a table column: main registers no benchmark for it, and RunPeer
// does nothing in its case.
enum class TPeer { CalcDoubleLoop, Columns1, ColumnsAll, Muparser, GccLoop, Numexpr };
struct TPeerName {
  TPeer Peer;
  // Last part of the benchmark name. Table also looks up calc_double_loop, columns_1, columns_all
  // and muparser_bulk as literals, so renaming one only here turns its ratios into n/a.
  const char* Name;
  const char* Title;
};
// The order here is the order of the peer columns in the table, since header and cells both walk
// this array.
constexpr TPeerName kPeers[] = {
    {TPeer::CalcDoubleLoop, "calc_double_loop", "loop over CalcDouble"},
    {TPeer::Columns1, "columns_1", "CalcColumns, 1 thread"},
    {TPeer::ColumnsAll, "columns_all", "CalcColumns, all threads"},
    {TPeer::Muparser, "muparser_bulk", "muparser bulk"},
    {TPeer::GccLoop, "gcc_loop", "g++ -O2 loop"},
    {TPeer::Numexpr, "numexpr", "numexpr, all threads"},
};

// Row i of column j: a multiple of 1/256 in [0.5, 2.5), exact in every
// format, away from the poles of quotient and mixed; numexpr_bench.py makes
// the same.
double Value(uint64_t Row, uint64_t Column) {
  // The product may wrap at 2^64 without harm, because only the low 9 bits survive % 512. The
  // multiplier is odd, so 512 consecutive rows take each of the 512 values once. Row 0 of column 0
  // gives 0.5, row 1 gives 0.5 + 433/256 = 2.19140625, and row 0 of column 1 gives 0.5 + 55/256 =
  // 0.71484375.
  return 0.5 + static_cast<double>((Row * 2654435761u + Column * 40503u) % 512u) / 256;
}

struct TData {
  // Results is filled with zeros here, so its memory has already been written once before a peer
  // is timed.
  explicit TData(size_t Rows) : A(Rows), B(Rows), Results(Rows) {
    for (size_t I = 0; I < Rows; ++I) {
      A[I] = Value(I, 0);
      B[I] = Value(I, 1);
    }
  }
  std::vector<double> A, B, Results;
  // Must stay declared after A and B: members are initialised in declaration order, and these
  // pointers are taken from the vectors once they have their size. Resizing A or B later would
  // leave them dangling.
  const double* Columns[2] = {A.data(), B.data()};
};

// Builds the arrays on the first request for a row count and keeps them until the program ends.
// Holding them by pointer gives the returned reference a fixed address. Not guarded by a lock
// beyond the creation of the map itself.
TData& DataOf(size_t Rows) {
  static std::map<size_t, std::unique_ptr<TData>> All;
  auto& Data = All[Rows];
  if (!Data) Data = std::make_unique<TData>(Rows);
  return *Data;
}

// Gives for example "bulk/horner/1000000/columns_1". The string is both the registered benchmark
// name and the key into the map of seconds, so writers and readers must all build it here.
std::string BenchName(const TBulkFormula& F, size_t Rows, const char* Peer) {
  return std::string("bulk/") + F.Id + "/" + std::to_string(Rows) + "/" + Peer;
}

// Parameters are added in column order, a as index 0 and b as index 1, which is how RunPeer passes
// rows and columns. A formula that does not compile throws, so nothing is timed for it.
void Compile(TQuorix& Q, const TBulkFormula& F) {
  Q.SetFormula(F.Text);
  Q.Parameters().Clear();
  Q.Parameters().Add("a");
  if (F.Columns > 1) Q.Parameters().Add("b");
  TQuorixError Error;
  Q.Compile(Error);
  if (Error.Code != 0) throw std::runtime_error(std::string(F.Text) + ": " + Error.Message);
}

// Everything before the loop over State is setup and stays out of the measured time, including the
// building of the arrays on first use.
void RunPeer(benchmark::State& State, const TBulkFormula& F, size_t Rows, TPeer Peer) {
  TData& Data = DataOf(Rows);
  TQuorix Q(nullptr);
  Compile(Q, F);
  mu::Parser Parser;
  if (Peer == TPeer::Muparser) {
    Parser.DefineVar("a", Data.A.data());  // bulk mode: variable i of row i
    Parser.DefineVar("b", Data.B.data());
    Parser.SetExpr(F.Text);
  }
  // Null if the id is missing from the list in bulk_loops.cpp. The pointer is called only for
  // GccLoop, so a new formula needs its loop there too.
  const TBulkLoop Loop = BulkLoop(F.Id);
  // CalcDouble takes the highest parameter index rather than a count: 0 for a formula of a alone,
  // 1 for a and b.
  const auto High = static_cast<int32_t>(F.Columns - 1);
  // Narrows the two stored pointers to the number of parameters the formula was compiled with.
  const auto Columns = std::span<const double* const>(Data.Columns).first(static_cast<size_t>(F.Columns));
  for (auto _ : State) {
    switch (Peer) {
      case TPeer::CalcDoubleLoop: {
        double Row[2];
        for (size_t I = 0; I < Rows; ++I) {
          Row[0] = Data.A[I];
          Row[1] = Data.B[I];
          Data.Results[I] = static_cast<double>(Q.CalcDouble(Row, High));
        }
        break;
      }
      case TPeer::Columns1: Q.CalcColumns(Columns, Rows, Data.Results.data(), {.Threads = 1}); break;
      case TPeer::ColumnsAll: Q.CalcColumns(Columns, Rows, Data.Results.data(), {.Threads = 0}); break;
      // The row count passes through int here, so it must not exceed the int range; 10^7 is well
      // within it.
      case TPeer::Muparser: Parser.Eval(Data.Results.data(), static_cast<int>(Rows)); break;
      case TPeer::GccLoop: Loop(Data.Columns, Rows, Data.Results.data()); break;
      case TPeer::Numexpr: break;
    }
    // Makes the results count as used and the pending writes as visible, so the compiler cannot
    // drop a loop whose output nobody reads.
    benchmark::DoNotOptimize(Data.Results.data());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Rows));
}

// The median wall-clock seconds of every benchmark.
class TCollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& R : Runs) {
      // With repetitions the library also reports other aggregates such as mean and standard
      // deviation; only the median feeds the table.
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median") {
        // function_name is the name as registered, without the suffixes the library adds for
        // iterations, repetitions and real time, so it equals the BenchName key. Dividing by the
        // iterations turns the accumulated time into seconds per pass.
        Seconds[R.run_name.function_name] = R.real_accumulated_time / static_cast<double>(R.iterations);
      }
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Seconds;
};

// "1000,2000" gives {1000, 2000}. std::stoul throws on an item that does not start with a number.
std::vector<size_t> ParseRows(const std::string& Text) {
  std::vector<size_t> Rows;
  std::stringstream In(Text);
  std::string Item;
  while (std::getline(In, Item, ',')) Rows.push_back(std::stoul(Item));
  return Rows;
}

// numexpr's medians, by benchmark name.
void RunNumexpr(const std::string& Script, const std::vector<size_t>& Rows, unsigned Threads,
                std::map<std::string, double>& Seconds) {
  std::string RowList;
  // Puts a comma before every count but the first: 1000000 and 10000000 become "1000000,10000000".
  for (size_t R : Rows) RowList += (RowList.empty() ? "" : ",") + std::to_string(R);
  const std::string Command = "/usr/bin/python3 " + Script + " --rows=" + RowList + " --threads=" +
                              std::to_string(Threads) + " --repetitions=3";
  // Progress goes to stderr, which keeps it out of the table printed on stdout.
  std::fprintf(stderr, "running %s\n", Command.c_str());
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return;
  char Id[64];
  unsigned long Count = 0;
  double Time = 0;
  // Expects lines of formula id, row count and seconds, and stops at the end of the output or at
  // the first line of another shape. The width 63 leaves room in Id for the terminating zero.
  while (std::fscanf(Pipe, "%63s %lu %lf", Id, &Count, &Time) == 3) {
    for (const TBulkFormula& F : kFormulas) {
      // Compares the text, not the pointers. An id that is not in kFormulas matches nothing and is
      // dropped.
      if (F.Id == std::string(Id)) Seconds[BenchName(F, Count, "numexpr")] = Time;
    }
  }
  if (pclose(Pipe) != 0) std::fprintf(stderr, "numexpr_bench.py failed: its column reads n/a\n");
}

std::string Fixed(double V, int Digits) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "%.*f", Digits, V);
  return Buffer;
}

std::string Table(const std::map<std::string, double>& Seconds, const std::vector<size_t>& Rows, unsigned Threads) {
  std::ostringstream Out;
  const auto RowsPerSecond = [&](const TBulkFormula& F, size_t Count, const char* Peer) -> double {
    auto It = Seconds.find(BenchName(F, Count, Peer));
    // Zero stands for "not measured" throughout Table. For example, 1000000 rows in 0.004 s give
    // 250000000, printed as 250.0 million.
    return It == Seconds.end() || It->second <= 0 ? 0 : static_cast<double>(Count) / It->second;
  };
  Out << "Millions of rows per second (higher is better), wall-clock medians; \"all threads\" is " << Threads
      << " here. The ratios: CalcColumns on 1 thread against the CalcDouble loop and against muparser's bulk "
         "mode, and all threads against 1 thread.\n\n";
  double WorstShort = 1e300, WorstMuparser = 1e300, WorstThreads = 1e300;
  for (size_t Count : Rows) {
    Out << "\n**" << Count << " rows**\n\n| formula |";
    for (const TPeerName& P : kPeers) Out << " " << P.Title << " |";
    Out << " 1 thread / loop | 1 thread / muparser | all / 1 thread |\n|---|";
    // One right-aligned column per peer plus the three ratios; the formula column has its rule
    // from the line before.
    for (size_t K = 0; K < std::size(kPeers) + 3; ++K) Out << "---:|";
    Out << "\n";
    for (const TBulkFormula& F : kFormulas) {
      Out << "| `" << F.Text << "` |";
      for (const TPeerName& P : kPeers) {
        const double R = RowsPerSecond(F, Count, P.Name);
        Out << " " << (R > 0 ? Fixed(R / 1e6, 1) : "n/a") << " |";
      }
      const double One = RowsPerSecond(F, Count, "columns_1");
      const double Loop = RowsPerSecond(F, Count, "calc_double_loop");
      const double Mu = RowsPerSecond(F, Count, "muparser_bulk");
      const double All = RowsPerSecond(F, Count, "columns_all");
      const auto Ratio = [](double A, double B) { return A > 0 && B > 0 ? Fixed(A / B, 2) + "x" : "n/a"; };
      Out << " " << Ratio(One, Loop) << " | " << Ratio(One, Mu) << " | " << Ratio(All, One) << " |\n";
      if (F.Short && Loop > 0) WorstShort = std::min(WorstShort, One / Loop);
      if (F.Arithmetic && Mu > 0) WorstMuparser = std::min(WorstMuparser, One / Mu);
      // Only the last count of the list enters the thread goal, in the order given by --rows, not
      // the largest one.
      if (Count == Rows.back() && One > 0) WorstThreads = std::min(WorstThreads, All / One);
    }
  }
  Out << "\nLeast of each goal in this run: 1 thread against the CalcDouble loop on the short formulas "
      << Fixed(WorstShort, 2) << "x (goal 1.3x); 1 thread against muparser's bulk mode on the arithmetic formulas "
      << Fixed(WorstMuparser, 2) << "x (goal 5x); all threads against 1 thread at " << Rows.back() << " rows "
      << Fixed(WorstThreads, 2) << "x (goal 1.8x with two threads).\n";
  return Out.str();
}

void UpdateResults(const std::string& Path, const std::string& Text) {
  const std::string Begin = "<!-- bulk-table:begin -->", End = "<!-- bulk-table:end -->";
  std::ifstream In(Path);
  std::stringstream Whole;
  Whole << In.rdbuf();
  std::string Content = Whole.str();
  const size_t From = Content.find(Begin), To = Content.find(End);
  // Checked before the file is opened for writing, so a file without the markers is left as it
  // was.
  if (From == std::string::npos || To == std::string::npos || To < From) {
    throw std::runtime_error(Path + " lacks the bulk-table markers");
  }
  // Replaces only what lies between the markers and keeps both, so the next run can find them
  // again.
  Content.replace(From + Begin.size(), To - From - Begin.size(), "\n" + Text + "\n");
  std::ofstream(Path) << Content;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> Rows = {1000000, 10000000};
  std::string TablePath, UpdatePath, NumexprScript;
  std::vector<char*> Rest;
  // Starts at 0 because the benchmark library expects the program name as the first argument.
  // Flags not recognised here are handed on to it.
  for (int K = 0; K < argc; ++K) {
    const std::string Arg = argv[K];
    if (Arg.rfind("--rows=", 0) == 0) {
      Rows = ParseRows(Arg.substr(7));
    } else if (Arg.rfind("--table=", 0) == 0) {
      TablePath = Arg.substr(8);
    } else if (Arg.rfind("--update=", 0) == 0) {
      UpdatePath = Arg.substr(9);
    } else if (Arg.rfind("--numexpr=", 0) == 0) {
      NumexprScript = Arg.substr(10);
    } else {
      Rest.push_back(argv[K]);
    }
  }
  int RestCount = static_cast<int>(Rest.size());
  benchmark::Initialize(&RestCount, Rest.data());
  for (size_t Count : Rows) {
    const int Repetitions = Count >= 10000000 ? 3 : 5;
    for (const TBulkFormula& F : kFormulas) {
      for (const TPeerName& P : kPeers) {
        if (P.Peer == TPeer::Numexpr) continue;
        // The benchmarks run after these loops have ended, so the closure keeps a pointer into the
        // static kFormulas and copies of the other values.
        const TBulkFormula* Formula = &F;
        const TPeer Peer = P.Peer;
        // Each repetition makes a single pass over the rows. Real time matters for the threaded
        // peer, since the CPU time of the calling thread would miss work done on others.
        benchmark::RegisterBenchmark(BenchName(F, Count, P.Name).c_str(),
                                     [Formula, Count, Peer](benchmark::State& State) {
                                       RunPeer(State, *Formula, Count, Peer);
                                     })
            ->Iterations(1)
            ->Repetitions(Repetitions)
            ->UseRealTime()
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  TCollectingReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  // hardware_concurrency may return 0 when the number is unknown.
  const unsigned Threads = std::max(1u, std::thread::hardware_concurrency());
  // Runs after the in-process benchmarks have finished, so the two do not compete for the
  // processor.
  if (!NumexprScript.empty()) RunNumexpr(NumexprScript, Rows, Threads, Reporter.Seconds);
  const std::string Text = Table(Reporter.Seconds, Rows, Threads);
  std::printf("\n%s", Text.c_str());
  if (!TablePath.empty()) std::ofstream(TablePath) << Text;
  if (!UpdatePath.empty()) UpdateResults(UpdatePath, Text);
  return 0;
}
