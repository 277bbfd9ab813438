// Quorix against what a C++ developer would otherwise use, in one run so that
// the noise of the machine falls on every peer alike: muparser, libmatheval,
// ExprTk and TinyExpr (built from QUORIX_PEERS_DIR when it is set), and each
// formula written in C++ (long double and double) and called through a
// function pointer. Beside the single formulas, the mix: sixteen formulas
// evaluated per row of values, as a user keeps them side by side. Three measures per formula and peer: nanoseconds per
// evaluation, nanoseconds per compile (text to callable entry), bytes of code.
//
//   peers_bench [benchmark flags] [--table=FILE] [--update=RESULTS.md]
//       runs the benchmarks, prints the table (medians of the repetitions)
//       and writes it to FILE and/or between the markers of RESULTS.md.
//   peers_bench --list
//       prints ID PEER for every evaluation loop, for instruction counting.
//   peers_bench --count=ID:PEER [--count-passes=K]
//       runs one evaluation loop K times over its table of values with
//       callgrind's instrumentation on (under valgrind --tool=callgrind
//       --instr-atstart=no), and prints the number of evaluations.
//   peers_bench --count-compile=ID [--count-passes=K] [--count-first-double]
//       compiles one formula K times on a reused component with callgrind's
//       instrumentation on (callgrind_annotate then shows where it goes);
//       with --count-first-double each compile is followed by the first
//       CalcDouble, which translates that entry.
//   peers_bench --dump=ID
//       writes Quorix's native code of one formula to stdout, for
//       objdump -D -b binary -m i386:x86-64.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/utsname.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/native_formulas.h"
#include "bench/peer_evaluators.h"
#include "bench/peer_formulas.h"
#if QUORIX_MORE_PEERS
#include "bench/peer_exprtk.h"
#include "bench/peer_tinyexpr.h"
#endif

using namespace quorix;

namespace {

// ---- The peers of one formula -------------------------------------------------------

enum class TPeer { Calc, CalcDouble, CalcIeee, Muparser, Matheval, Exprtk, Tinyexpr, GccLongDouble, GccDouble };

// Ties a peer to its benchmark name and its title. Name becomes the last part of names such as
// eval/horner/calc, and WriteTable looks results up by the same strings, so a changed Name must
// change there too or its cells read n/a.
struct TPeerName {
  TPeer Peer;
  const char* Name;   // benchmark name part
  const char* Title;  // column title
};

// This order is the order of registration, of --list and of the call cost line. The table's
// columns are written out separately in WriteTable and do not follow it.
constexpr TPeerName kPeers[] = {
    {TPeer::Calc, "calc", "Quorix Calc"},
    {TPeer::CalcDouble, "calc_double", "Quorix CalcDouble"},
    {TPeer::CalcIeee, "calc_ieee", "Quorix CalcIEEE"},
    {TPeer::Muparser, "muparser", "muparser"},
    {TPeer::Matheval, "matheval", "libmatheval"},
    {TPeer::Exprtk, "exprtk", "ExprTk"},
    {TPeer::Tinyexpr, "tinyexpr", "tinyexpr"},
    {TPeer::GccLongDouble, "gcc_ld", "g++ long double"},
    {TPeer::GccDouble, "gcc_double", "g++ double"},
};

// One formula with its values in three formats and one evaluator per peer, built once and shared
// by the timed loops. Member order matters: Extendeds and LongDoubles are converted from Table, so
// Table must be declared before them. Formula is a reference, so the formula list has to outlive
// the case.
struct TCase {
  explicit TCase(const TPeerFormula& F)
      : Formula(F),
        Table(PeerValues(F)),
        Extendeds(ConvertValues<Extended>(Table)),
        LongDoubles(ConvertValues<long double>(Table)),
        Quorix(std::make_unique<TQuorixPeer>(F)),
        Native(NativeFormula(F.Id)) {
    // An empty text leaves the pointer null; Has then reports the peer as missing and no loop is
    // registered for it.
    if (!F.MuparserText.empty()) Muparser = std::make_unique<TMuparserPeer>(F);
    if (!F.MathevalText.empty()) Matheval = std::make_unique<TMathevalPeer>(F);
#if QUORIX_MORE_PEERS
    if (!F.ExprtkText.empty()) Exprtk = std::make_unique<TExprtkPeer>(F);
    if (!F.TinyexprText.empty()) Tinyexpr = std::make_unique<TTinyexprPeer>(F);
#endif
    if (Native.LongDouble == nullptr) throw std::runtime_error(F.Id + ": no C++ version");
    // Runs last because it evaluates with the peers created above. An exception from here leaves
    // main as well, which ends the run before any timing.
    CheckAgreement();
  }

  // tests/peer_agreement_test checks muparser, libmatheval and the C++
  // versions; ExprTk and TinyExpr are checked here, on every row, before
  // anything is timed: a peer that computes something else has no row.
  void CheckAgreement() {
#if QUORIX_MORE_PEERS
    for (int R = 0; R < Table.Rows; ++R) {
      const long double Q = Quorix->Q.Calc(Extendeds.data() + static_cast<size_t>(R) * Table.Columns, High());
      // The negated comparison is also true for NaN, so a row where Quorix gives NaN, infinity or
      // a value beyond 1e300 is left out of the check.
      if (!(std::fabs(Q) <= 1e300L)) continue;  // beyond double, as fact
      // Relative above 1 and absolute below it: a result of 20 allows a difference of 2e-12, a
      // result of 0.01 allows 1e-13.
      const long double Tolerance = 1e-13L * std::max(std::fabs(Q), 1.0L);
      // Written as a negation so that a NaN from the peer counts as disagreement; a plain
      // greater-than would let it pass.
      if (Exprtk && !(std::fabs(Exprtk->Evaluate(Table.Row(R)) - Q) <= Tolerance)) {
        throw std::runtime_error(Formula.Id + ": ExprTk disagrees at row " + std::to_string(R));
      }
      if (Tinyexpr && !(std::fabs(Tinyexpr->Evaluate(Table.Row(R)) - Q) <= Tolerance)) {
        throw std::runtime_error(Formula.Id + ": TinyExpr disagrees at row " + std::to_string(R));
      }
    }
#endif
  }

  int32_t High() const { return Quorix->High(); }

  // Must be asked before Evaluate or EvaluateMix, which dereference the peer's pointer without a
  // check. The default branch answers true for Calc, CalcIeee and the two g++ peers.
  bool Has(TPeer Peer) const {
    switch (Peer) {
      case TPeer::CalcDouble: return Quorix->HasDoubleEntry();
      case TPeer::Muparser: return Muparser != nullptr;
      case TPeer::Matheval: return Matheval != nullptr;
#if QUORIX_MORE_PEERS
      case TPeer::Exprtk: return Exprtk != nullptr;
      case TPeer::Tinyexpr: return Tinyexpr != nullptr;
#else
      case TPeer::Exprtk:
      case TPeer::Tinyexpr: return false;
#endif
      default: return true;
    }
  }

  const TPeerFormula& Formula;
  TValueTable Table;
  std::vector<Extended> Extendeds;
  std::vector<long double> LongDoubles;
  std::unique_ptr<TQuorixPeer> Quorix;
  std::unique_ptr<TMuparserPeer> Muparser;
  std::unique_ptr<TMathevalPeer> Matheval;
#if QUORIX_MORE_PEERS
  std::unique_ptr<TExprtkPeer> Exprtk;
  std::unique_ptr<TTinyexprPeer> Tinyexpr;
#endif
  TNativeFormula Native;
};

// The single formulas, filled once by main. The benchmark lambdas keep raw TCase pointers; each
// case sits behind a unique_ptr, so its address holds while the vector grows.
std::vector<std::unique_ptr<TCase>>& Cases() {
  static std::vector<std::unique_ptr<TCase>> All;
  return All;
}

// The formulas of the mix; all read the same rows (x, y, z).
std::vector<std::unique_ptr<TCase>>& MixCases() {
  static std::vector<std::unique_ptr<TCase>> All;
  return All;
}

// A peer enters the mix only when it has every formula of it, since a row with one formula less
// would be less work and not comparable. An empty mix gives false, which also keeps EvaluateMix
// from calling front() on an empty vector.
bool MixHas(TPeer Peer) {
  for (const auto& C : MixCases()) {
    if (!C->Has(Peer)) return false;
  }
  return !MixCases().empty();
}

// ---- Evaluation loops ---------------------------------------------------------------
// One row of values per evaluation, wrapping at the end of the table: the
// same sequence for every peer.

// The result is used where it arrives, in st(0) or xmm0: storing it (as
// benchmark::DoNotOptimize does) would add an 80-bit store to the long double
// peers only.
inline void Sink(long double Value) { asm volatile("" : : "t"(Value)); }
// The empty asm claims to read the value from an SSE register, so the compiler has to compute it,
// yet no instruction is added.
inline void Sink(double Value) { asm volatile("" : : "x"(Value)); }

// Timed by the benchmark library, which decides the number of iterations. For three rows R runs 0,
// 1, 2, 0, 1 and so on; compare and reset avoids a division in the timed loop. Rows must be at
// least 1, since R is incremented before the comparison and would otherwise run past the table.
template <typename Body>
void Walk(benchmark::State& State, int Rows, Body&& Evaluate) {
  int R = 0;
  for (auto _ : State) {
    Sink(Evaluate(R));
    if (++R == Rows) R = 0;
  }
}

// The same loop for a fixed number of iterations, used for instruction counting. Overload
// resolution picks it when the driver is an int64_t instead of a benchmark::State, so Evaluate and
// EmptyLoop serve both modes with one body.
template <typename Body>
void Walk(int64_t Iterations, int Rows, Body&& Evaluate) {
  int R = 0;
  for (int64_t I = 0; I < Iterations; ++I) {
    Sink(Evaluate(R));
    if (++R == Rows) R = 0;
  }
}

// Runs one peer over the case's rows; D is a benchmark::State or an iteration count. The switch
// and the pointer lookups happen before Walk, so they stay out of the loop. Row R starts at value
// R * N: with 3 columns, row 2 starts at value 6.
template <typename Driver>
void Evaluate(Driver&& D, TCase& C, TPeer Peer) {
  const int N = C.Table.Columns;
  const int Rows = C.Table.Rows;
  switch (Peer) {
    case TPeer::Calc: {
      // Copying the entry pointer, the values and High into the closure by value spares the loop a
      // reload through C on each call.
      const TCalc Calc = C.Quorix->Q.Calc;
      const Extended* V = C.Extendeds.data();
      const int32_t High = C.Quorix->High();
      Walk(D, Rows, [=](int R) { return Calc(V + R * N, High); });
      break;
    }
    case TPeer::CalcDouble: {
      const TCalcDouble Calc = C.Quorix->Q.CalcDouble;
      const double* V = C.Table.Values.data();
      const int32_t High = C.Quorix->High();
      Walk(D, Rows, [=](int R) { return Calc(V + R * N, High); });
      break;
    }
    case TPeer::CalcIeee: {
      const TQuorix& Q = C.Quorix->Q;
      const double* V = C.Table.Values.data();
      const int32_t High = C.Quorix->High();
      Walk(D, Rows, [&Q, V, N, High](int R) { return Q.CalcIEEE(V + R * N, High); });
      break;
    }
    case TPeer::Muparser: {
      TMuparserPeer& Mu = *C.Muparser;
      const double* V = C.Table.Values.data();
      Walk(D, Rows, [&Mu, V, N](int R) { return Mu.Evaluate(V + R * N); });
      break;
    }
    case TPeer::Matheval: {
      TMathevalPeer& Me = *C.Matheval;
      const double* V = C.Table.Values.data();
      Walk(D, Rows, [&Me, V, N](int R) { return Me.Evaluate(V + R * N); });
      break;
    }
#if QUORIX_MORE_PEERS
    case TPeer::Exprtk: {
      TExprtkPeer& Ex = *C.Exprtk;
      const double* V = C.Table.Values.data();
      Walk(D, Rows, [&Ex, V, N](int R) { return Ex.Evaluate(V + R * N); });
      break;
    }
    case TPeer::Tinyexpr: {
      // Evaluate copies the row into the bound variables and then calls te_eval, so the copy is
      // part of the measured time.
      TTinyexprPeer& Te = *C.Tinyexpr;
      const double* V = C.Table.Values.data();
      Walk(D, Rows, [&Te, V, N](int R) { return Te.Evaluate(V + R * N); });
      break;
    }
#else
    // Has is false for these two in such a build, so the cases are not reached; they keep the
    // switch complete over the enum.
    case TPeer::Exprtk:
    case TPeer::Tinyexpr: break;
#endif
    case TPeer::GccLongDouble: {
      const TNativeLongDouble F = C.Native.LongDouble;
      // Reads rows converted in advance, so no conversion from double falls into the loop.
      const long double* V = C.LongDoubles.data();
      Walk(D, Rows, [=](int R) { return F(V + R * N); });
      break;
    }
    case TPeer::GccDouble: {
      const TNativeDouble F = C.Native.Double;
      const double* V = C.Table.Values.data();
      Walk(D, Rows, [=](int R) { return F(V + R * N); });
      break;
    }
  }
}

// The loop alone, reading the first value of each row: the floor under "a".
template <typename Driver>
void EmptyLoop(Driver&& D, const TCase& C) {
  // The lambda returns a double, so the value goes to the SSE Sink and no x87 load is timed.
  // WriteTable subtracts this time from each peer's time on the first formula.
  const double* V = C.Table.Values.data();
  const int N = C.Table.Columns;
  Walk(D, C.Table.Rows, [=](int R) { return V[R * N]; });
}

// The mix: every formula of it once per row, in order, each result used.
// One iteration is one row (sixteen evaluations).
template <typename Driver>
void EvaluateMix(Driver&& D, TPeer Peer) {
  // The first formula's tables serve the whole mix, which works only while its formulas have the
  // same rows and columns. The mix must not be empty here; MixHas ensures that at registration.
  auto& Mix = MixCases();
  const TCase& First = *Mix.front();
  const int N = First.Table.Columns;
  const int Rows = First.Table.Rows;
  const double* V = First.Table.Values.data();
  // Turns a call of one formula into a call of the whole mix for one row. The results before the
  // last go to Sink here and the last is returned for Walk to sink: with sixteen formulas K runs
  // from 0 to 14 and the sixteenth result is returned.
  auto Each = [&Mix](auto&& One) {
    return [&Mix, One](int R) {
      for (size_t K = 0; K + 1 < Mix.size(); ++K) Sink(One(*Mix[K], R));
      return One(*Mix.back(), R);
    };
  };
  switch (Peer) {
    case TPeer::Calc: {
      // Calc reads Extended values and the g++ long double functions read long double ones; the
      // other peers of the mix share the double rows in V.
      const Extended* X = First.Extendeds.data();
      Walk(D, Rows, Each([X, N](const TCase& C, int R) { return C.Quorix->Q.Calc(X + R * N, C.High()); }));
      break;
    }
    case TPeer::CalcDouble:
      Walk(D, Rows, Each([V, N](const TCase& C, int R) { return C.Quorix->Q.CalcDouble(V + R * N, C.High()); }));
      break;
    case TPeer::CalcIeee:
      Walk(D, Rows, Each([V, N](const TCase& C, int R) { return C.Quorix->Q.CalcIEEE(V + R * N, C.High()); }));
      break;
    case TPeer::Muparser:
      Walk(D, Rows, Each([V, N](const TCase& C, int R) { return C.Muparser->Evaluate(V + R * N); }));
      break;
    case TPeer::Matheval:
      Walk(D, Rows, Each([V, N](const TCase& C, int R) { return C.Matheval->Evaluate(V + R * N); }));
      break;
#if QUORIX_MORE_PEERS
    case TPeer::Exprtk:
      Walk(D, Rows, Each([V, N](const TCase& C, int R) { return C.Exprtk->Evaluate(V + R * N); }));
      break;
    case TPeer::Tinyexpr:
      Walk(D, Rows, Each([V, N](const TCase& C, int R) { return C.Tinyexpr->Evaluate(V + R * N); }));
      break;
#else
    case TPeer::Exprtk:
    case TPeer::Tinyexpr: break;
#endif
    case TPeer::GccLongDouble: {
      const long double* L = First.LongDoubles.data();
      Walk(D, Rows, Each([L, N](const TCase& C, int R) { return C.Native.LongDouble(L + R * N); }));
      break;
    }
    case TPeer::GccDouble:
      Walk(D, Rows, Each([V, N](const TCase& C, int R) { return C.Native.Double(V + R * N); }));
      break;
  }
}

// ---- Compile loops: text to callable entry -------------------------------------------

TStringList ParameterList(const TPeerFormula& F) {
  // The names keep the formula's order, because a row supplies its values by position.
  TStringList List;
  for (const std::string& Name : F.Parameters) List.Add(Name);
  return List;
}

void CompileQuorix(benchmark::State& State, const TPeerFormula& F) {
  // One component and one parameter list serve the whole loop, so the timed part is SetFormula,
  // SetParameters and Compile. Construction is left to CompileQuorixFresh.
  TQuorix Q(nullptr);
  const TStringList Parameters = ParameterList(F);
  for (auto _ : State) {
    Q.SetFormula(F.Text);
    Q.SetParameters(Parameters);
    TQuorixError Error;
    Q.Compile(Error);
    benchmark::DoNotOptimize(Q.Calc);
  }
}

// The same, and the first call from doubles, which translates that entry:
// what a caller of CalcDouble pays per compile.
void CompileQuorixForDoubles(benchmark::State& State, const TPeerFormula& F, const TValueTable& Table) {
  TQuorix Q(nullptr);
  const TStringList Parameters = ParameterList(F);
  for (auto _ : State) {
    Q.SetFormula(F.Text);
    Q.SetParameters(Parameters);
    TQuorixError Error;
    Q.Compile(Error);
    // Count() - 1 is the index of the last parameter, 2 for three parameters.
    benchmark::DoNotOptimize(Q.CalcDouble(Table.Row(0), Q.Parameters().Count() - 1));
  }
}

// Construction and destruction of the component included.
void CompileQuorixFresh(benchmark::State& State, const TPeerFormula& F) {
  const TStringList Parameters = ParameterList(F);
  for (auto _ : State) {
    TQuorix Q(nullptr);
    Q.SetFormula(F.Text);
    Q.SetParameters(Parameters);
    TQuorixError Error;
    Q.Compile(Error);
    benchmark::DoNotOptimize(Q.Calc);
  }
}

// A reused parser with its variables and functions defined; SetExpr and the
// first Eval, which parses.
void CompileMuparser(benchmark::State& State, TCase& C) {
  TMuparserPeer& Mu = *C.Muparser;
  // Eval computes with whatever the variables hold, so they get row 0 before the loop.
  std::copy(C.Table.Row(0), C.Table.Row(0) + C.Table.Columns, Mu.Variables.get());
  for (auto _ : State) {
    // Setting the expression discards the parsed form, so the next Eval parses again; without it
    // only the first iteration would measure a parse.
    Mu.Parser.SetExpr(C.Formula.MuparserText);
    benchmark::DoNotOptimize(Mu.Parser.Eval());
  }
}

// A new parser each time: created, its variables defined (and the functions
// of the set it lacks, where the formula calls them), SetExpr and the first
// Eval, and destroyed.
void CompileMuparserFresh(benchmark::State& State, TCase& C) {
  const TPeerFormula& F = C.Formula;
  // The parsers keep addresses into this vector, so it must not be resized after the first
  // DefineVar.
  std::vector<double> Variables(C.Table.Row(0), C.Table.Row(0) + C.Table.Columns);
  bool NeedsFunctions = false;
  // A trial without the user functions decides whether the timed parser needs them. SetExpr alone
  // does not parse, so it is Eval that raises the error for an unknown function: a+1 passes, while
  // fact(x) throws and sets the flag. Doing this before the loop keeps the trial out of the
  // timing.
  try {
    mu::Parser Probe;
    for (size_t I = 0; I < F.Parameters.size(); ++I) Probe.DefineVar(F.Parameters[I], &Variables[I]);
    Probe.SetExpr(F.MuparserText);
    Probe.Eval();
  } catch (const mu::Parser::exception_type&) {
    NeedsFunctions = true;
  }
  for (auto _ : State) {
    mu::Parser Parser;
    if (NeedsFunctions) DefineQuorixFunctions(Parser);
    for (size_t I = 0; I < F.Parameters.size(); ++I) Parser.DefineVar(F.Parameters[I], &Variables[I]);
    Parser.SetExpr(F.MuparserText);
    benchmark::DoNotOptimize(Parser.Eval());
  }
}

// evaluator_create, and evaluator_destroy to keep memory flat.
void CompileMatheval(benchmark::State& State, const TPeerFormula& F) {
  // evaluator_create takes a non-const char pointer, so it gets a local copy of the text.
  std::string Text = F.MathevalText;
  for (auto _ : State) {
    void* E = evaluator_create(Text.data());
    benchmark::DoNotOptimize(E);
    evaluator_destroy(E);
  }
}

#if QUORIX_MORE_PEERS
// A parse of the text into the reused expression (ExprTk) or a new one
// (TinyExpr frees the old one).
void CompileExprtk(benchmark::State& State, TCase& C) {
  // Compile parses at once, so unlike with muparser no evaluation has to follow to make the work
  // happen.
  for (auto _ : State) C.Exprtk->Compile();
}

void CompileTinyexpr(benchmark::State& State, TCase& C) {
  // Compile also rebuilds the list of bindings on each call, so that cost is part of the time.
  for (auto _ : State) C.Tinyexpr->Compile();
}
#endif

// ---- x87 instructions against libm -----------------------------------------------------

void X87Sin(benchmark::State& State, const TCase& C) {
  // The "+t" constraint puts X in st(0) as both input and output, where fsin replaces it by its
  // sine. Widening the double to X is part of the measured time. V[R] ignores the column count,
  // which matches the rows when the table has one column.
  const double* V = C.Table.Values.data();
  Walk(State, C.Table.Rows, [=](int R) {
    long double X = V[R];
    asm("fsin" : "+t"(X));
    return X;
  });
}

void X87Cos(benchmark::State& State, const TCase& C) {
  const double* V = C.Table.Values.data();
  Walk(State, C.Table.Rows, [=](int R) {
    long double X = V[R];
    asm("fcos" : "+t"(X));
    return X;
  });
}

// What the x87 memory forms cost on this processor: sixteen independent loads
// of one operand size (each popped at once), and eight store-and-reload round
// trips through memory, the way a spilled value travels.
#define QUORIX_TIMES_8(Text) Text Text Text Text Text Text Text Text
// The repetition joins string literals into one asm block, so the loop overhead is paid once per
// sixteen copies. The times reported are therefore per group and have to be divided to get one
// load.
#define QUORIX_TIMES_16(Text) QUORIX_TIMES_8(Text) QUORIX_TIMES_8(Text)

// 1.5 is exact in all three formats, so the loads yield the same number and differ only in operand
// size. The "m" constraint makes the asm read these variables from memory.
long double MemoryLongDouble = 1.5L;
double MemoryDouble = 1.5;
float MemoryFloat = 1.5F;

void X87Loads80(benchmark::State& State) {
  // Each fldt pushes a value and the fstp to st(0) pops it again, so the sixteen loads need one
  // free x87 register at a time instead of overflowing the stack of eight.
  for (auto _ : State) asm volatile(QUORIX_TIMES_16("fldt %0\n\tfstp %%st(0)\n\t") : : "m"(MemoryLongDouble));
}

void X87Loads64(benchmark::State& State) {
  for (auto _ : State) asm volatile(QUORIX_TIMES_16("fldl %0\n\tfstp %%st(0)\n\t") : : "m"(MemoryDouble));
}

void X87Loads32(benchmark::State& State) {
  for (auto _ : State) asm volatile(QUORIX_TIMES_16("flds %0\n\tfstp %%st(0)\n\t") : : "m"(MemoryFloat));
}

void X87RoundTrips80(benchmark::State& State) {
  // X stays in st(0) across iterations. Each trip pops it into Slot and loads it back, so a store
  // depends on the load before it and the eight trips run one after the other.
  long double X = 1.5L, Slot = 0;
  for (auto _ : State) asm volatile(QUORIX_TIMES_8("fstpt %1\n\tfldt %1\n\t") : "+t"(X), "=m"(Slot));
}

void X87RoundTrips64(benchmark::State& State) {
  // The same chain through a 64-bit slot, where the store rounds to double; 1.5 survives that
  // unchanged.
  long double X = 1.5L;
  double Slot = 0;
  for (auto _ : State) asm volatile(QUORIX_TIMES_8("fstpl %1\n\tfldl %1\n\t") : "+t"(X), "=m"(Slot));
}

// Latency of a multiplication whose factor is the previous product, as in the
// loops of fact and bico: x87 against SSE.
void X87DependentMultiplies(benchmark::State& State) {
  // Both operands are 1, so the product stays 1 and no overflow or denormal disturbs the timing.
  // Each fmul needs the product before it, which makes the group take eight latencies instead of
  // overlapping.
  long double X = 1.0L, Factor = 1.0L;
  for (auto _ : State) asm volatile(QUORIX_TIMES_8("fmul %%st(1), %%st\n\t") : "+t"(X) : "u"(Factor));
}

void SseDependentMultiplies(benchmark::State& State) {
  // The same chain in SSE registers: %0 is both source and destination of each mulsd.
  double X = 1.0, Factor = 1.0;
  for (auto _ : State) asm volatile(QUORIX_TIMES_8("mulsd %1, %0\n\t") : "+x"(X) : "x"(Factor));
}

#undef QUORIX_TIMES_16
#undef QUORIX_TIMES_8

// The operating system's part of making code executable: one page switched to
// writable, written, and switched back to executable.
void ProtectPage(benchmark::State& State) {
  const long Page = sysconf(_SC_PAGESIZE);
  void* Block = mmap(nullptr, static_cast<size_t>(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // SkipWithError marks the run as failed, and TCollectingReporter drops failed runs, so the table
  // shows n/a.
  if (Block == MAP_FAILED) {
    State.SkipWithError("mmap failed");
    return;
  }
  // volatile makes sure that the store happens in each pass; nothing calls the byte written.
  auto* Code = static_cast<volatile uint8_t*>(Block);
  // The page starts out writable, so the very first mprotect asks for the protection it already
  // has. From then on each pass switches the page both ways, and the page is not writable and
  // executable at the same time.
  for (auto _ : State) {
    mprotect(Block, static_cast<size_t>(Page), PROT_READ | PROT_WRITE);
    Code[0] = 0xC3;  // ret
    mprotect(Block, static_cast<size_t>(Page), PROT_READ | PROT_EXEC);
  }
  munmap(Block, static_cast<size_t>(Page));
}

// libm through volatile function pointers, as an out-of-line call would be.
long double (*volatile SinL)(long double) = sinl;
// The volatile pointer hides its target from the compiler, which therefore cannot inline the
// function or compute it in advance. It is read once per run, when the registered lambda passes it
// to Libm.
long double (*volatile CosL)(long double) = cosl;
double (*volatile SinD)(double) = sin;
double (*volatile CosD)(double) = cos;

// T follows from the function pointer: long double for sinl and cosl, double for sin and cos. The
// same type picks the Sink overload, so each result is used in the register where it is returned.
template <typename T>
void Libm(benchmark::State& State, const TCase& C, T (*Function)(T)) {
  const double* V = C.Table.Values.data();
  Walk(State, C.Table.Rows, [=](int R) { return Function(static_cast<T>(V[R])); });
}

// ---- Results ---------------------------------------------------------------------------

// Keeps every repetition's CPU time per iteration; the table takes the median.
// With --benchmark_display_aggregates_only only the aggregates arrive here:
// then the median aggregate stands for the repetitions.
class TCollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Files each run under its registered name, then hands the runs on so that the console output
  // still appears. Failed runs are skipped, and of the aggregates only the median is kept.
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& R : Runs) {
      if (R.error_occurred) continue;
      if (R.run_type == Run::RT_Iteration) {
        // This time is already divided by the iterations, so runs of different length can be
        // compared.
        Times[R.run_name.function_name].push_back(R.GetAdjustedCPUTime());
      } else if (R.aggregate_name == "median") {
        Medians[R.run_name.function_name] = R.GetAdjustedCPUTime();
        Counts[R.run_name.function_name] = R.repetitions;
      }
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  // Single repetitions win over aggregates. Where only a median arrived, it is repeated once per
  // repetition: 5 repetitions with a median of 12.3 become five values of 12.3, so Median gives
  // 12.3 and the repetition count stays 5. Min then equals the median.
  std::map<std::string, std::vector<double>> Collected() const {
    std::map<std::string, std::vector<double>> All = Times;
    for (const auto& [Name, Median] : Medians) {
      if (All.count(Name) == 0) All[Name].assign(static_cast<size_t>(Counts.at(Name)), Median);
    }
    return All;
  }

 private:
  std::map<std::string, std::vector<double>> Times;
  std::map<std::string, double> Medians;
  std::map<std::string, int64_t> Counts;
};

// Read-only lookup by benchmark name. A name without times gives nullopt, which the tables print
// as n/a; this covers peers that lack a formula as well as benchmarks filtered out on the command
// line.
class TResults {
 public:
  explicit TResults(std::map<std::string, std::vector<double>> Times) : Times_(std::move(Times)) {}
  std::optional<double> Median(const std::string& Name) const {
    auto It = Times_.find(Name);
    if (It == Times_.end() || It->second.empty()) return std::nullopt;
    // A copy is sorted, so the stored list keeps its order. An odd count takes the middle value,
    // an even count the mean of the two middle ones: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 +
    // 3) / 2 = 2.5.
    std::vector<double> V = It->second;
    std::sort(V.begin(), V.end());
    const size_t M = V.size() / 2;
    return V.size() % 2 == 1 ? V[M] : (V[M - 1] + V[M]) / 2;
  }
  std::optional<double> Min(const std::string& Name) const {
    auto It = Times_.find(Name);
    if (It == Times_.end() || It->second.empty()) return std::nullopt;
    return *std::min_element(It->second.begin(), It->second.end());
  }
  size_t Repetitions() const {
    // Lists can differ in length when runs failed, so the longest stands for the run; no times at
    // all give 0.
    size_t Most = 0;
    for (const auto& [Name, V] : Times_) Most = std::max(Most, V.size());
    return Most;
  }

 private:
  std::map<std::string, std::vector<double>> Times_;
};

// Builds the names for registration and for lookup, which keeps them equal. Some lambdas in
// WriteTable assemble the same shape from an Id alone, so that the mix can use them too.
std::string EvalName(const TPeerFormula& F, const char* Peer) { return "eval/" + F.Id + "/" + Peer; }
std::string CompileName(const TPeerFormula& F, const char* Peer) { return "compile/" + F.Id + "/" + Peer; }

// Pattern must hold exactly one conversion for a double. snprintf cuts the output at 63 characters
// instead of overrunning the buffer.
std::string Format(const char* Pattern, double Value) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, Pattern, Value);
  return Buffer;
}

// About three significant digits: 3.456 prints as 3.46, 34.56 as 34.6 and 345.6 as 346. The branch
// is chosen before rounding, so 9.996 prints as 10.00.
std::string Ns(double Value) {
  if (Value < 10) return Format("%.2f", Value);
  if (Value < 100) return Format("%.1f", Value);
  return Format("%.0f", Value);
}

// Divides the first time by the second: 30 and 12 give 2.50. A missing time or a divisor of zero
// gives n/a instead of a division.
std::string Ratio(std::optional<double> Peer, std::optional<double> Quorix) {
  if (!Peer || !Quorix || *Quorix <= 0) return "n/a";
  return Format("%.2f", *Peer / *Quorix);
}

// Size of a function from the dynamic symbol table (the executable exports its
// symbols); 0 when the address is not the start of a symbol.
size_t SymbolSize(const void* Address) {
  // dladdr1 finds the symbol nearest to the address and, with RTLD_DL_SYMENT, its ELF entry, which
  // holds the size. Comparing with dli_saddr rejects an address that is not a symbol's start,
  // where st_size would describe something else.
  Dl_info Info;
  void* Entry = nullptr;
  if (dladdr1(Address, &Info, &Entry, RTLD_DL_SYMENT) == 0) return 0;
  if (Entry == nullptr || Info.dli_saddr != Address) return 0;
  return static_cast<const ElfW(Sym)*>(Entry)->st_size;
}

std::string FirstLineOf(const char* Path, const std::string& Key) {
  std::ifstream In(Path);
  std::string Line;
  while (std::getline(In, Line)) {
    // An empty key asks for the first line as it stands. Otherwise the line has to begin with the
    // key, and the part after the colon is returned without leading blanks: "model name : X" gives
    // X.
    if (Key.empty()) return Line;
    if (Line.rfind(Key, 0) == 0) {
      const size_t Colon = Line.find(':');
      return Colon == std::string::npos ? Line : Line.substr(Line.find_first_not_of(" \t", Colon + 1));
    }
  }
  // An unreadable file ends here too, as the loop then reads nothing.
  return "unknown";
}

std::string Escape(const std::string& Text) {
  std::string Out;
  for (char Ch : Text) {
    // An unescaped bar would end a table cell, and a star or underscore could turn into emphasis:
    // a*b becomes a\*b.
    if (Ch == '|' || Ch == '*' || Ch == '_') Out += '\\';
    Out += Ch;
  }
  return Out;
}

// What WriteTable cannot find out by itself when it runs: the full command line, and the load
// average on both sides of the benchmarks.
struct TRunFacts {
  std::string Command;
  std::string LoadBefore;
  std::string LoadAfter;
};

// Writes the header, the table, the notes and the verdicts on the goals, with times taken as
// medians from Results. Missing results become n/a, so a filtered run still gives a complete
// table. Cases() must not be empty, since the call cost part uses its first entry.
void WriteTable(std::ostream& Out, const TResults& Results, const TRunFacts& Facts) {
  utsname System{};
  uname(&System);
  char Date[32];
  const std::time_t Now = std::time(nullptr);
  std::strftime(Date, sizeof Date, "%Y-%m-%d %H:%M UTC", std::gmtime(&Now));

  Out << "Run of " << Date << ": " << FirstLineOf("/proc/cpuinfo", "model name") << ", "
      << System.sysname << " " << System.release << ", g++ " << __VERSION__ << ", muparser "
      << mu::ParserVersion << ", load average " << Facts.LoadBefore << " before, " << Facts.LoadAfter
      << " after.\n"
      << "Command: `" << Facts.Command << "`. Medians of " << Results.Repetitions()
      << " repetitions, CPU time per evaluation or compile.\n\n";

  Out << "Nanoseconds per evaluation; in brackets the peer's time divided by Quorix Calc's and by "
         "CalcDouble's (above 1: Quorix is faster). Compile: nanoseconds from text to callable entry "
         "(Quorix on a reused component, in brackets on a fresh one); in brackets the peer's time "
         "divided by Quorix's reused compile. Bytes: Quorix's native x86-64 code of the Calc entry / "
         "the whole native block (constant pool, that entry, padding) (32-bit image), the g++ functions "
         "long double / double (without the libm routines they call), muparser's bytecode.\n\n";

  Out << "| Formula | ops | Quorix Calc | Quorix CalcDouble | Quorix CalcIEEE | muparser | libmatheval | ExprTk | tinyexpr | "
         "g++ long double | g++ double | compile Quorix | compile muparser | compile libmatheval | "
         "compile ExprTk | compile tinyexpr | bytes Quorix | bytes g++ | bytes muparser |\n";
  Out << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
  // Writes the cells from the label to g++ double and leaves the line open; the caller adds the
  // compile and byte cells and the line end. It takes an Id instead of a formula so that "mix"
  // works as well. With Calc at 12, CalcDouble at 10 and a peer at 30, the peer's cell reads 30.0
  // (2.50 / 3.00).
  auto EvaluationCells = [&](const std::string& Label, int Operators, const std::string& Id) {
    const auto Calc = Results.Median("eval/" + Id + "/calc");
    const auto Double = Results.Median("eval/" + Id + "/calc_double");
    Out << "| " << Label << " | " << Operators << " | " << (Calc ? Ns(*Calc) : "n/a") << " | "
        << (Double ? Ns(*Double) : "n/a") << " |";
    const auto Ieee = Results.Median("eval/" + Id + "/calc_ieee");
    Out << " " << (Ieee ? Ns(*Ieee) : "n/a") << " |";
    for (const char* Peer : {"muparser", "matheval", "exprtk", "tinyexpr", "gcc_ld", "gcc_double"}) {
      const auto T = Results.Median("eval/" + Id + "/" + Peer);
      if (!T) {
        Out << " n/a |";
        continue;
      }
      Out << " " << Ns(*T) << " (" << Ratio(T, Calc) << " / " << Ratio(T, Double) << ") |";
    }
  };
  for (const auto& C : Cases()) {
    const TPeerFormula& F = C->Formula;
    EvaluationCells(Escape(F.Label), F.Operators, F.Id);
    const auto Compile = Results.Median(CompileName(F, "quorix"));
    const auto Fresh = Results.Median(CompileName(F, "quorix_fresh"));
    Out << " " << (Compile ? Ns(*Compile) : "n/a") << " (" << (Fresh ? Ns(*Fresh) : "n/a") << ") |";
    for (const char* Peer : {"muparser", "matheval", "exprtk", "tinyexpr"}) {
      const auto T = Results.Median(CompileName(F, Peer));
      Out << " " << (T ? Ns(*T) + " (" + Ratio(T, Compile) + ")" : "n/a") << " |";
    }
    // Same order as in the note above the table: Calc entry, whole native block, 32-bit image in
    // brackets. A g++ size prints as 0 when the function's address is not the start of an exported
    // symbol.
    Out << " " << C->Quorix->Q.NativeLength << " / " << C->Quorix->Q.NativeBlockUsed << " ("
        << C->Quorix->Q.CodeLength << ") | "
        << SymbolSize(reinterpret_cast<const void*>(C->Native.LongDouble)) << " / "
        << SymbolSize(reinterpret_cast<const void*>(C->Native.Double)) << " | "
        << (C->Muparser ? std::to_string(C->Muparser->BytecodeBytes()) : "n/a") << " |\n";
  }
  if (!MixCases().empty()) {
    int Operators = 0;
    for (const auto& C : MixCases()) Operators += C->Formula.Operators;
    EvaluationCells("the mix of " + std::to_string(MixCases().size()) + " formulas, per row of values",
                    Operators, "mix");
    // Eight empty cells, five for compile and three for bytes, keep the row as wide as the header.
    Out << " | | | | | | | |\n";
  }

  Out << "\nPeers' equivalents: muparser takes `avg` for mean and gets fact, bico and stddev as user "
         "functions (DefineFun, the same algorithms in double); its optimizer folds bico(49,6) into a "
         "constant at parse time, as it does with any user function of constant arguments. "
         "libmatheval has no fact, bico, stddev or max and no user functions (n/a); mean is written out "
         "as (a0+...+a9)/10. ExprTk takes `avg` for mean, `log` for ln, `clamp(lo,x,hi)`; it has no fact, "
         "bico or stddev of this kind (n/a). tinyexpr's user functions take at most 7 arguments (no "
         "mean or max of ten, n/a), and its fac is not this fact. g++: fact, bico, mean, stddev and max as "
         "loops with the algorithms of Quorix, x^2 and x^3 as products, x^7 and x^2.5 as std::pow, bico's 49 "
         "and 6 read through volatile so that the compiler cannot fold the formula. The double peers' "
         "fact(x) overflows to inf beyond x = 170 (the loop still runs). ops counts operator and function "
         "nodes.\n\nThe mix: sin(x)\\*cos(y), x^2+y^2, exp(-(x-y)^2/2), atan2(y,x), max(x,y,z), "
         "mean(x,y,z), if(x>y,x-y,y-x), floor(x\\*4)/4, hypot(x,y), log10(x\\*y), x^3-2\\*x^2+x-1, "
         "clamp(x\\*y,1,2), tan(x), ln(x)\\*exp(y), tanh(x-y), (x+y)\\*(x-y)/z, each evaluated once per "
         "row (one iteration is all sixteen). muparser gets floor, hypot and clamp as user functions and "
         "the choice as `x>y?x-y:y-x`; tinyexpr gets max, mean, hypot, clamp, a comparison gt and a choice "
         "if (both arms computed) as user functions; libmatheval has no atan2, max, floor or choice (n/a). "
         "Each peer copies the row into its variables once per formula.\n\n";

  // The cost around a formula's own instructions.
  const TPeerFormula& A = Cases().front()->Formula;
  // The lines below speak of "a", so the first entry of PeerFormulas has to stay the bare
  // parameter. RegisterAll measures the empty loop on the same case.
  const auto Empty = Results.Median("eval/empty_loop");
  const auto Identity = Results.Median(EvalName(A, "gcc_ld"));
  Out << "Call cost on \"a\": the empty loop (reads the value, no call) takes "
      << (Empty ? Ns(*Empty) : std::string("n/a")) << " ns; each peer's \"a\" takes, above it and above the "
      << "g++ long double function that returns its argument (" << (Identity ? Ns(*Identity) : std::string("n/a"))
      << " ns):";
  // Two differences per peer: to the empty loop and to the g++ function that returns its argument.
  // With 3.10 ns for the peer, 0.60 for the loop and 1.40 for the function it prints +2.50 /
  // +1.70.
  for (const TPeerName& P : kPeers) {
    const auto T = Results.Median(EvalName(A, P.Name));
    Out << " " << P.Title << " " << (T && Empty ? "+" + Ns(*T - *Empty) : "n/a") << " / "
        << (T && Identity ? Format("%+.2f", *T - *Identity) : "n/a") << ";";
  }
  Out << "\n\n";

  Out << "x87 instructions against libm (ns per call, argument in [0.5, 2.5)):";
  for (const char* Name : {"x87/fsin", "x87/fcos", "libm/sinl", "libm/cosl", "libm/sin", "libm/cos"}) {
    const auto T = Results.Median(Name);
    // Prints the part after the slash, fsin for x87/fsin, so each name in these lists must contain
    // one.
    Out << " " << (std::strchr(Name, '/') + 1) << " " << (T ? Ns(*T) : "n/a") << ";";
  }
  Out << "\n\nx87 memory forms and multiplication latency (ns per group):";
  for (const char* Name : {"x87/16_loads_m80", "x87/16_loads_m64", "x87/16_loads_m32", "x87/8_round_trips_m80",
                           "x87/8_round_trips_m64", "x87/8_dependent_fmul", "sse/8_dependent_mulsd"}) {
    // The names must match those in RegisterAll letter for letter; a mismatch shows as n/a and not
    // as an error.
    const auto T = Results.Median(Name);
    Out << " " << (std::strchr(Name, '/') + 1) << " " << (T ? Ns(*T) : "n/a") << ";";
  }
  const auto Protect = Results.Median("os/mprotect_pair");
  Out << "\n\nMaking code executable: mprotect to writable, one store, mprotect to executable: "
      << (Protect ? Ns(*Protect) : std::string("n/a")) << " ns.\n\n";

  // The goals, checked on this run's medians.
  auto Verdict = [&](const char* Goal, const std::vector<std::string>& Misses, bool Measured) {
    Out << "- " << Goal << ": ";
    // Tested before Misses: with nothing compared the list is empty too, and the line would
    // otherwise claim that the goal is met.
    if (!Measured) {
      Out << "not measurable in this run";
    } else if (Misses.empty()) {
      Out << "met";
    } else {
      Out << "not met:";
      for (size_t I = 0; I < Misses.size(); ++I) Out << (I == 0 ? " " : "; ") << Misses[I];
    }
    Out << ".\n";
  };
  Out << "Goals on this run:\n";
  std::vector<std::string> Misses;
  bool Measured = false;
  for (const auto& C : Cases()) {
    const TPeerFormula& F = C->Formula;
    // Formulas of one or two operators have a goal of their own further down.
    if (F.Operators < 3) continue;
    const auto Double = Results.Median(EvalName(F, "calc_double"));
    if (!Double) continue;
    Measured = true;
    std::optional<double> Best;
    for (const char* Peer : {"muparser", "matheval"}) {
      const auto T = Results.Median(EvalName(F, Peer));
      if (T && (!Best || *T < *Best)) Best = T;
    }
    const auto Ld = Results.Median(EvalName(F, "gcc_ld"));
    // Twice as fast means half the time: 10 against 20 meets the goal, 10 against 18 misses it.
    // The comparison with g++ is separate, so one formula can be listed twice.
    if (Best && *Double * 2 > *Best) {
      Misses.push_back(Escape(F.Label) + " " + Ns(*Double) + " against " + Ns(*Best) + " ns");
    }
    if (Ld && *Double > *Ld) {
      Misses.push_back(Escape(F.Label) + " " + Ns(*Double) + " against g++ long double " + Ns(*Ld) + " ns");
    }
  }
  Verdict("CalcDouble at least 2x faster than the faster of muparser and libmatheval, and not slower than "
          "g++ long double, on every formula of 3 or more operators",
          Misses, Measured);
  // Against every interpreter: not slower than the fastest on any formula
  // (the mix included), twice as fast on the arithmetic ones.
  Misses.clear();
  Measured = false;
  // Compares CalcDouble with the fastest of four peers and names that peer in the miss. It returns
  // before setting Measured when either side has no time, so such a formula counts neither for nor
  // against the goal.
  auto AgainstFastest = [&](const std::string& Label, const std::string& Id, bool Arithmetic) {
    const auto Double = Results.Median("eval/" + Id + "/calc_double");
    if (!Double) return;
    std::optional<double> Best;
    std::string BestName;
    for (const char* Peer : {"muparser", "matheval", "exprtk", "tinyexpr"}) {
      const auto T = Results.Median("eval/" + Id + "/" + Peer);
      if (T && (!Best || *T < *Best)) {
        Best = T;
        BestName = Peer;
      }
    }
    if (!Best) return;
    Measured = true;
    // For an arithmetic formula CalcDouble's time is doubled before the comparison, so 10 needs a
    // best peer of at least 20; for the rest 10 against 10 is enough.
    const double Factor = Arithmetic ? 2 : 1;
    if (*Double * Factor > *Best) {
      Misses.push_back(Label + " " + Ns(*Double) + " against " + BestName + " " + Ns(*Best) + " ns");
    }
  };
  for (const auto& C : Cases()) AgainstFastest(Escape(C->Formula.Label), C->Formula.Id, C->Formula.Arithmetic);
  if (!MixCases().empty()) AgainstFastest("the mix", "mix", false);
  Verdict("CalcDouble not slower than the fastest of muparser, libmatheval, ExprTk and tinyexpr on every "
          "formula and on the mix, and at least 2x faster on the arithmetic formulas",
          Misses, Measured);
  for (const char* Entry : {"calc", "calc_double"}) {
    Misses.clear();
    Measured = false;
    for (const auto& C : Cases()) {
      const TPeerFormula& F = C->Formula;
      // Leaves out the larger formulas and "a", which has no operator and is judged by its call
      // cost below.
      if (F.Operators < 1 || F.Operators > 2) continue;
      const auto Q = Results.Median(EvalName(F, Entry));
      const auto Mu = Results.Median(EvalName(F, "muparser"));
      if (!Q || !Mu) continue;
      Measured = true;
      // With muparser at 10 ns, 12 ns meets the goal and 14 ns misses it.
      if (*Q > *Mu * 1.3) Misses.push_back(Escape(F.Label) + " " + Ns(*Q) + " against " + Ns(*Mu) + " ns");
    }
    Verdict(std::strcmp(Entry, "calc") == 0 ? "Calc within 1.3x of muparser on 1- and 2-operator formulas"
                                            : "CalcDouble within 1.3x of muparser on 1- and 2-operator formulas",
            Misses, Measured);
  }
  Misses.clear();
  Measured = false;
  for (const auto& C : Cases()) {
    const TPeerFormula& F = C->Formula;
    if (!F.Arithmetic) continue;
    const auto Q = Results.Median(EvalName(F, "calc"));
    const auto Me = Results.Median(EvalName(F, "matheval"));
    if (!Q || !Me) continue;
    Measured = true;
    // The goal says faster, so an equal time is a miss here, unlike in the comparisons above.
    if (*Q >= *Me) Misses.push_back(Escape(F.Label) + " " + Ns(*Q) + " against " + Ns(*Me) + " ns");
  }
  Verdict("Calc faster than libmatheval on every arithmetic formula", Misses, Measured);
  for (const char* Entry : {"calc", "calc_double"}) {
    Misses.clear();
    const auto T = Results.Median(EvalName(A, Entry));
    // The call cost is the time on "a" less the empty loop: 2.0 less 0.6 leaves 1.4 and passes,
    // while 1.5 itself is a miss.
    if (T && Empty && *T - *Empty >= 1.5) Misses.push_back(Ns(*T - *Empty) + " ns");
    Verdict(std::strcmp(Entry, "calc") == 0 ? "Calc's cost around \"a\" under 1.5 ns"
                                            : "CalcDouble's cost around \"a\" under 1.5 ns",
            Misses, T && Empty);
  }
  Misses.clear();
  Measured = false;
  for (const auto& C : Cases()) {
    const TPeerFormula& F = C->Formula;
    const auto Q = Results.Median(CompileName(F, "quorix"));
    const auto Mu = Results.Median(CompileName(F, "muparser"));
    if (!Q || !Mu) continue;
    Measured = true;
    if (*Q >= *Mu) Misses.push_back(Escape(F.Label) + " " + Ns(*Q) + " against " + Ns(*Mu) + " ns");
  }
  Verdict("compile faster than muparser's parse on every formula (reused component and parser)", Misses,
          Measured);
}

// The compile of the formulas the compile goals name, min and median of the
// repetitions: microseconds, and the ratios the goals set (of medians).
void WriteCompileTable(std::ostream& Out, const TResults& Results) {
  // Selects rows by formula Id; an id without a formula gives no row. The rows follow the order of
  // Cases(), not of this list.
  constexpr const char* kIds[] = {"a_plus_1", "quotient", "horner", "sin_a_cos_b", "gauss"};
  // The last parts of the compile names, in the order of the seven time columns of the header
  // below.
  constexpr const char* kColumns[] = {"quorix", "quorix_double", "quorix_fresh", "muparser", "muparser_fresh",
                                      "exprtk", "tinyexpr"};
  // Converts nanoseconds to microseconds and chooses the decimals by size: 850 prints as 0.85,
  // 12345 as 12.3.
  const auto Us = [](std::optional<double> Ns) {
    return Ns ? Format(*Ns < 1000 ? "%.2f" : "%.1f", *Ns / 1000) : std::string("n/a");
  };
  Out << "\nCompile, microseconds, min / median of the repetitions. Quorix: reused component (SetFormula, "
         "SetParameters, Compile), the same and the first CalcDouble (which translates that entry), a "
         "fresh component (created, compiled, destroyed); muparser: SetExpr and the first Eval on a "
         "reused parser, and a fresh parser (created, DefineVar, SetExpr, Eval); ExprTk: a parse into a "
         "reused expression; tinyexpr: te_compile. Ratios of the medians.\n\n";
  Out << "| formula | Quorix reused | Quorix reused + first CalcDouble | Quorix fresh | muparser reused | "
         "muparser fresh | ExprTk reused | tinyexpr | fresh / muparser fresh | reused / muparser reused | "
         "reused / ExprTk | fresh / ExprTk | reused / tinyexpr |\n";
  Out << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
  for (const auto& C : Cases()) {
    const TPeerFormula& F = C->Formula;
    const auto Named = [&](const char* Id) { return F.Id == Id; };
    if (std::find_if(std::begin(kIds), std::end(kIds), Named) == std::end(kIds)) continue;
    Out << "| " << Escape(F.Label) << " |";
    for (const char* Peer : kColumns) {
      Out << " " << Us(Results.Min(CompileName(F, Peer))) << " / " << Us(Results.Median(CompileName(F, Peer)))
          << " |";
    }
    const auto Median = [&](const char* Peer) { return Results.Median(CompileName(F, Peer)); };
    // Quorix is the dividend here, so a value below 1 means that Quorix compiles faster, the
    // reverse of the ratios in WriteTable: 6 against 12 gives 0.50.
    Out << " " << Ratio(Median("quorix_fresh"), Median("muparser_fresh")) << " | "
        << Ratio(Median("quorix"), Median("muparser")) << " | " << Ratio(Median("quorix"), Median("exprtk"))
        << " | " << Ratio(Median("quorix_fresh"), Median("exprtk")) << " | "
        << Ratio(Median("quorix"), Median("tinyexpr")) << " |\n";
  }
}

// Both markers stay in the file after an update, so the next run finds them again.
constexpr const char* kBegin = "<!-- peers-table:begin -->";
constexpr const char* kEnd = "<!-- peers-table:end -->";

// Replaces what lies between the two markers of File.
bool UpdateResults(const std::string& File, const std::string& Table) {
  std::ifstream In(File);
  std::stringstream Buffer;
  Buffer << In.rdbuf();
  std::string Text = Buffer.str();
  const size_t Begin = Text.find(kBegin);
  const size_t End = Text.find(kEnd);
  // A file that cannot be read gives empty text and ends here as well, before anything is written.
  if (Begin == std::string::npos || End == std::string::npos || End < Begin) {
    std::fprintf(stderr, "%s: no %s ... %s markers\n", File.c_str(), kBegin, kEnd);
    return false;
  }
  // The replaced span starts behind the begin marker and stops in front of the end marker. The
  // begin marker has 26 characters, so with Begin at 100 and End at 300 the span is 174 characters
  // from position 126 on.
  Text.replace(Begin + std::strlen(kBegin), End - Begin - std::strlen(kBegin), "\n" + Table);
  std::ofstream(File) << Text;
  return true;
}

// ---- Registration ------------------------------------------------------------------------

void RegisterAll() {
  // The lambdas run later, inside RunSpecifiedBenchmarks, so they copy the pointer C and do not
  // touch the loop variable Owned. F refers to an element of the formula list, so capturing it by
  // reference stays valid after the loop.
  for (auto& Owned : Cases()) {
    TCase* C = Owned.get();
    const TPeerFormula& F = C->Formula;
    for (const TPeerName& P : kPeers) {
      if (!C->Has(P.Peer)) continue;
      const TPeer Peer = P.Peer;
      benchmark::RegisterBenchmark(EvalName(F, P.Name).c_str(),
                                   [C, Peer](benchmark::State& State) { Evaluate(State, *C, Peer); });
    }
  }
  for (const TPeerName& P : kPeers) {
    if (!MixHas(P.Peer)) continue;
    const TPeer Peer = P.Peer;
    benchmark::RegisterBenchmark(("eval/mix/" + std::string(P.Name)).c_str(),
                                 [Peer](benchmark::State& State) { EvaluateMix(State, Peer); });
  }
  // The empty loop, fsin, fcos and the libm benchmarks read their arguments from the first case's
  // table.
  TCase* A = Cases().front().get();
  benchmark::RegisterBenchmark("eval/empty_loop", [A](benchmark::State& State) { EmptyLoop(State, *A); });
  for (auto& Owned : Cases()) {
    TCase* C = Owned.get();
    const TPeerFormula& F = C->Formula;
    benchmark::RegisterBenchmark(CompileName(F, "quorix").c_str(),
                                 [&F](benchmark::State& State) { CompileQuorix(State, F); });
    benchmark::RegisterBenchmark(CompileName(F, "quorix_fresh").c_str(),
                                 [&F](benchmark::State& State) { CompileQuorixFresh(State, F); });
    // The timed loop calls CalcDouble, so it is registered only where the formula has that entry.
    if (C->Quorix->HasDoubleEntry()) {
      benchmark::RegisterBenchmark(CompileName(F, "quorix_double").c_str(), [C](benchmark::State& State) {
        CompileQuorixForDoubles(State, C->Formula, C->Table);
      });
    }
    if (C->Muparser) {
      benchmark::RegisterBenchmark(CompileName(F, "muparser").c_str(),
                                   [C](benchmark::State& State) { CompileMuparser(State, *C); });
      benchmark::RegisterBenchmark(CompileName(F, "muparser_fresh").c_str(),
                                   [C](benchmark::State& State) { CompileMuparserFresh(State, *C); });
    }
    if (C->Matheval) {
      benchmark::RegisterBenchmark(CompileName(F, "matheval").c_str(),
                                   [&F](benchmark::State& State) { CompileMatheval(State, F); });
    }
#if QUORIX_MORE_PEERS
    if (C->Exprtk) {
      benchmark::RegisterBenchmark(CompileName(F, "exprtk").c_str(),
                                   [C](benchmark::State& State) { CompileExprtk(State, *C); });
    }
    if (C->Tinyexpr) {
      benchmark::RegisterBenchmark(CompileName(F, "tinyexpr").c_str(),
                                   [C](benchmark::State& State) { CompileTinyexpr(State, *C); });
    }
#endif
  }
  benchmark::RegisterBenchmark("x87/fsin", [A](benchmark::State& State) { X87Sin(State, *A); });
  benchmark::RegisterBenchmark("x87/fcos", [A](benchmark::State& State) { X87Cos(State, *A); });
  benchmark::RegisterBenchmark("x87/16_loads_m80", X87Loads80);
  benchmark::RegisterBenchmark("x87/16_loads_m64", X87Loads64);
  benchmark::RegisterBenchmark("x87/16_loads_m32", X87Loads32);
  benchmark::RegisterBenchmark("x87/8_round_trips_m80", X87RoundTrips80);
  benchmark::RegisterBenchmark("x87/8_round_trips_m64", X87RoundTrips64);
  benchmark::RegisterBenchmark("x87/8_dependent_fmul", X87DependentMultiplies);
  benchmark::RegisterBenchmark("sse/8_dependent_mulsd", SseDependentMultiplies);
  benchmark::RegisterBenchmark("os/mprotect_pair", ProtectPage);
  benchmark::RegisterBenchmark("libm/sinl", [A](benchmark::State& State) { Libm(State, *A, SinL); });
  benchmark::RegisterBenchmark("libm/cosl", [A](benchmark::State& State) { Libm(State, *A, CosL); });
  benchmark::RegisterBenchmark("libm/sin", [A](benchmark::State& State) { Libm(State, *A, SinD); });
  benchmark::RegisterBenchmark("libm/cos", [A](benchmark::State& State) { Libm(State, *A, CosD); });
}

// Takes --NAME=VALUE out of the arguments; benchmark::Initialize sees the rest.
std::optional<std::string> TakeFlag(int& Argc, char** Argv, const std::string& Flag) {
  // Three outcomes: no value when the flag is absent, an empty string for the bare flag, and
  // otherwise the text after the equals sign. If a flag is repeated, the last one counts.
  std::optional<std::string> Value;
  const std::string Prefix = "--" + Flag;
  // Argv is compacted in place, from index 1 so that the program name stays. With a program name,
  // --table=t.md and one other flag, Argc goes from 3 to 2.
  int Kept = 1;
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    // The whole word, or the prefix with its equals sign, has to match; otherwise the flag count
    // would also take --count-passes=8.
    if (Arg == Prefix) {
      Value = "";
    } else if (Arg.rfind(Prefix + "=", 0) == 0) {
      Value = Arg.substr(Prefix.size() + 1);
    } else {
      Argv[Kept++] = Argv[I];
    }
  }
  Argc = Kept;
  return Value;
}

int CountInstructions(const std::string& What, int64_t Passes) {
  // horner:calc splits into the formula and the peer. Without a colon the peer name is empty,
  // matches nothing and leads to the error below.
  const size_t Colon = What.find(':');
  const std::string Id = What.substr(0, Colon);
  const std::string PeerName = Colon == std::string::npos ? "" : What.substr(Colon + 1);
  for (auto& C : Cases()) {
    if (C->Formula.Id != Id) continue;
    // Whole passes over the table, so that each row is counted equally often: 4 passes over 1000
    // rows would make 4000 evaluations.
    const int64_t Iterations = Passes * C->Table.Rows;
    // Printed before instrumentation starts, so that the output itself is not counted.
    std::printf("evaluations %lld\n", static_cast<long long>(Iterations));
    if (PeerName == "empty") {
      CALLGRIND_START_INSTRUMENTATION;
      EmptyLoop(Iterations, *C);
      CALLGRIND_STOP_INSTRUMENTATION;
      return 0;
    }
    for (const TPeerName& P : kPeers) {
      // A peer that lacks this formula is skipped, so the request ends in the error message
      // instead of a null dereference.
      if (PeerName != P.Name || !C->Has(P.Peer)) continue;
      CALLGRIND_START_INSTRUMENTATION;
      Evaluate(Iterations, *C, P.Peer);
      CALLGRIND_STOP_INSTRUMENTATION;
      return 0;
    }
  }
  std::fprintf(stderr, "no evaluation loop %s\n", What.c_str());
  return 2;
}

}  // namespace

int main(int Argc, char** Argv) {
  // Joined before TakeFlag removes the program's own flags, so the report shows the full command.
  std::string Command;
  for (int I = 0; I < Argc; ++I) Command += (I == 0 ? "" : " ") + std::string(Argv[I]);
  // These flags must be gone before ReportUnrecognizedArguments, which would report them as
  // unknown and end the run.
  const auto TableFile = TakeFlag(Argc, Argv, "table");
  const auto ResultsFile = TakeFlag(Argc, Argv, "update");
  const auto List = TakeFlag(Argc, Argv, "list");
  const auto Count = TakeFlag(Argc, Argv, "count");
  const auto CountPasses = TakeFlag(Argc, Argv, "count-passes");
  const auto Dump = TakeFlag(Argc, Argv, "dump");
  const auto CountCompile = TakeFlag(Argc, Argv, "count-compile");
  const bool CountFirstDouble = TakeFlag(Argc, Argv, "count-first-double").has_value();

  // Every mode builds the cases, --list included, so the agreement check of TCase runs first. The
  // loop binds by reference because TCase keeps a reference to the formula.
  for (const TPeerFormula& F : PeerFormulas()) Cases().push_back(std::make_unique<TCase>(F));
  for (const TPeerFormula& F : MixFormulas()) MixCases().push_back(std::make_unique<TCase>(F));

  // The special modes are tested in the order list, dump, count-compile, count; the first one
  // given wins and no benchmark runs.
  if (List) {
    for (auto& C : Cases()) {
      for (const TPeerName& P : kPeers) {
        if (C->Has(P.Peer)) std::printf("%s %s\n", C->Formula.Id.c_str(), P.Name);
      }
    }
    // The empty loop is not in kPeers, so its entry is added by hand in the form CountInstructions
    // accepts.
    std::printf("a empty\n");
    return 0;
  }
  if (Dump) {
    for (auto& C : Cases()) {
      if (C->Formula.Id != *Dump) continue;
      // Treats the entry's address as data and writes NativeLength raw bytes, the length the table
      // shows for the Calc entry. Anything else printed to stdout here would be disassembled as
      // code.
      std::fwrite(reinterpret_cast<const void*>(C->Quorix->Q.Calc), 1, C->Quorix->Q.NativeLength, stdout);
      return 0;
    }
    std::fprintf(stderr, "no formula %s\n", Dump->c_str());
    return 2;
  }
  if (CountCompile) {
    for (const TPeerFormula& F : PeerFormulas()) {
      if (F.Id != *CountCompile) continue;
      // Component, parameters and values are set up before instrumentation starts, so the count
      // covers the loop alone.
      TQuorix Q(nullptr);
      const TStringList Parameters = ParameterList(F);
      // Without the flag there are 4 passes; atoll turns text that is not a number into 0, which
      // compiles nothing.
      const int64_t Passes = CountPasses ? std::atoll(CountPasses->c_str()) : 4;
      const TValueTable Table = PeerValues(F);
      CALLGRIND_START_INSTRUMENTATION;
      for (int64_t I = 0; I < Passes; ++I) {
        Q.SetFormula(F.Text);
        Q.SetParameters(Parameters);
        TQuorixError Error;
        Q.Compile(Error);
        if (CountFirstDouble) benchmark::DoNotOptimize(Q.CalcDouble(Table.Row(0), Q.Parameters().Count() - 1));
      }
      CALLGRIND_STOP_INSTRUMENTATION;
      std::printf("compiles %lld\n", static_cast<long long>(Passes));
      return 0;
    }
    std::fprintf(stderr, "no formula %s\n", CountCompile->c_str());
    return 2;
  }
  // The result becomes the exit code: 0 after a count, 2 when the id or the peer is not found.
  if (Count) return CountInstructions(*Count, CountPasses ? std::atoll(CountPasses->c_str()) : 4);

  TRunFacts Facts;
  Facts.Command = Command;
  // Three averages such as 0.52 0.58 0.59 take exactly 14 characters, so the process figures after
  // them are cut off.
  Facts.LoadBefore = FirstLineOf("/proc/loadavg", "").substr(0, 14);
  benchmark::Initialize(&Argc, Argv);
  // Initialize has removed the flags it knows by now; anything left is reported and ends the run
  // with exit code 2.
  if (benchmark::ReportUnrecognizedArguments(Argc, Argv)) return 2;
  RegisterAll();
  TCollectingReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  // Read right after the benchmarks and before the tables are built, so that the two readings
  // bracket the measured time.
  Facts.LoadAfter = FirstLineOf("/proc/loadavg", "").substr(0, 14);

  std::ostringstream Table;
  const TResults Results(Reporter.Collected());
  WriteTable(Table, Results, Facts);
  WriteCompileTable(Table, Results);
  std::printf("\n%s", Table.str().c_str());
  if (TableFile) std::ofstream(*TableFile) << Table.str();
  // By now the table has been printed and handed to the --table file, so missing markers cost only
  // the update and give exit code 1.
  if (ResultsFile && !UpdateResults(*ResultsFile, Table.str())) return 1;
  return 0;
}
