// Many live formulas at once: resident memory per live formula and the time
// to create and compile one, Quorix against muparser, each count measured in
// its own process so that one run's heap cannot lend pages to the next.
//
//   live_formulas_bench                       all rows, side by side, as a table
//   live_formulas_bench --update=RESULTS.md   the same, written between the markers
//   live_formulas_bench --engine=quorix --count=100000   one row (what the table runs)
//   live_formulas_bench --engine=quorix-double ...       each formula also run once in Double precision
//
// Every formula is "x*i+sin(y)/(x+k)" with its own numbers i and k, kept alive
// until all are created; a sample is then evaluated and checked against
// long double arithmetic, and the first 10^4 are compiled again with other
// numbers (the warm recompile). Times are CPU time per formula.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <muParser.h>

#include "quorix/quorix.h"

// Measures what it costs to keep many compiled formulas alive, in one of two roles chosen by the
// flags. Without an engine flag, Table calls RunChild for each count and engine, which starts this
// same program again and reads its output through a pipe. With the flag, MeasureQuorix or
// MeasureMuparser fills a TRow and main prints it as one line. The order of the fields in that
// line is an agreement between main and Table, so both must change together. The environment
// declared here is passed on to the child.
extern char** environ;

namespace {

// CPU time of the process (user and system, page faults included): other
// programs on the machine do not lengthen it, as they would wall time.
struct TClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<TClock, duration>;
  // The clock adds up the time of all threads in the process. 2 s and 5 ns become 2000000005.
  static time_point now() {
    timespec Now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
    return time_point(duration(static_cast<int64_t>(Now.tv_sec) * 1000000000 + Now.tv_nsec));
  }
};

constexpr size_t kCounts[] = {10000, 100000, 1000000};
constexpr size_t kRecompiles = 10000;
constexpr size_t kLargestDoubleCount = 100000;
// Step between checked formulas: of 10000, those numbered 0, 997 and so on to 9970 are evaluated,
// 11 in all.
constexpr size_t kCheckEvery = 997;
constexpr const char* kBeginMarker = "<!-- live-table:begin -->";
constexpr const char* kEndMarker = "<!-- live-table:end -->";

// The numbers of formula N: every formula differs from the others.
double FirstNumber(size_t N, int Round) { return static_cast<double>(N % 100000) + 1.0 + Round; }
// Formula 1234 gets 1235.0 and 234.5 in round 0. Round 1 adds one to both, so a recompile sees a
// different text. The pair of numbers repeats after 100000 formulas.
double SecondNumber(size_t N, int Round) { return static_cast<double>(N % 1000) + 0.5 + Round; }

// One decimal place loses nothing, because the numbers end in .0 or .5; the text therefore holds
// exactly the values that Expected uses.
std::string FormulaText(size_t N, int Round) {
  char Text[96];
  std::snprintf(Text, sizeof Text, "x*%.1f+sin(y)/(x+%.1f)", FirstNumber(N, Round), SecondNumber(N, Round));
  return Text;
}

// Must mirror the formula in FormulaText; a change to one without the other makes the value checks
// fail.
long double Expected(size_t N, int Round, long double X, long double Y) {
  return X * FirstNumber(N, Round) + sinl(Y) / (X + SecondNumber(N, Round));
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size.
size_t ResidentBytes() {
  std::ifstream Statm("/proc/self/statm");
  size_t Pages = 0, Resident = 0;
  Statm >> Pages >> Resident;
  return Resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double Microseconds(TClock::duration D) { return std::chrono::duration<double, std::micro>(D).count(); }

struct TRow {
  size_t Created = 0;   // below the count when creation failed
  double BytesPerFormula = 0;
  double CreateMicros = 0;     // create + compile, per formula
  double RecompileMicros = 0;  // compile again with other numbers, per formula
  std::string Failure;
};

// Relative tolerance with a small absolute part for values near zero. A NaN result compares false
// and so counts as wrong.
bool Close(long double Got, long double Want) { return std::fabs(Got - Want) <= 1e-12L * std::fabs(Want) + 1e-15L; }

// Double: each formula also runs once in TBulkPrecision::Double (8 rows),
// so that it holds its vector program beside its x87 code.
TRow MeasureQuorix(size_t Count, bool Double) {
  using quorix::TQuorix;
  TRow Row;
  {  // the library's one-time state (shared tables, caches) is not a formula's cost
    TQuorix Warm(nullptr);
    Warm.SetFormula(FormulaText(0, 7));
    quorix::TQuorixError Error;
    Warm.Compile(Error);
  }
  std::vector<std::unique_ptr<TQuorix>> Live;
  Live.reserve(Count);
  std::vector<std::string> Texts;
  Texts.reserve(Count);
  for (size_t N = 0; N < Count; ++N) Texts.push_back(FormulaText(N, 0));
  quorix::TStringList Parameters;
  Parameters.Add("x");
  Parameters.Add("y");
  const size_t Before = ResidentBytes();
  const auto Start = TClock::now();
  try {
    for (size_t N = 0; N < Count; ++N) {
      auto Q = std::make_unique<TQuorix>(nullptr);
      Q->SetParameters(Parameters);
      Q->SetFormula(Texts[N]);
      quorix::TQuorixError Error;
      Q->Compile(Error);
      if (Error.Code != 0) {
        Row.Failure = "compile error " + Error.Message;
        break;
      }
      if (Double) {
        constexpr size_t kRows = 8;
        const double X[kRows] = {1.25, 1.25, 1.25, 1.25, 1.25, 1.25, 1.25, 1.25};
        const double Y[kRows] = {0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75};
        const double* Columns[] = {X, Y};
        double Out[kRows];
        Q->CalcColumns(std::span(Columns), kRows, Out, {.Threads = 1, .Precision = quorix::TBulkPrecision::Double});
        if (!Close(Out[0], Expected(N, 0, 1.25L, 0.75L))) Row.Failure = "wrong double value of formula " + std::to_string(N);
      }
      Live.push_back(std::move(Q));
    }
  } catch (const std::exception& E) {
    Row.Failure = std::string("after ") + std::to_string(Live.size()) + ": " + E.what();
  }
  const auto End = TClock::now();
  Row.Created = Live.size();
  if (Row.Created == 0) return Row;
  Row.CreateMicros = Microseconds(End - Start) / static_cast<double>(Row.Created);
  Row.BytesPerFormula = static_cast<double>(ResidentBytes() - Before) / static_cast<double>(Row.Created);
  for (size_t N = 0; N < Row.Created; N += kCheckEvery) {
    if (!Close(Live[N]->Evaluate({1.25L, 0.75L}), Expected(N, 0, 1.25L, 0.75L))) {
      Row.Failure = "wrong value of formula " + std::to_string(N);
    }
  }
  const size_t Again = std::min(Row.Created, kRecompiles);
  for (size_t N = 0; N < Again; ++N) Texts[N] = FormulaText(N, 1);
  const auto RecompileStart = TClock::now();
  for (size_t N = 0; N < Again; ++N) {
    Live[N]->SetFormula(Texts[N]);
    quorix::TQuorixError Error;
    Live[N]->Compile(Error);
  }
  Row.RecompileMicros = Microseconds(TClock::now() - RecompileStart) / static_cast<double>(Again);
  for (size_t N = 0; N < Again; N += kCheckEvery) {
    if (!Close(Live[N]->Evaluate({1.25L, 0.75L}), Expected(N, 1, 1.25L, 0.75L))) {
      Row.Failure = "wrong value of recompiled formula " + std::to_string(N);
    }
  }
  return Row;
}

// muparser parses on the first Eval; that Eval is part of its create + parse.
struct TMuparserFormula {
  // The parser keeps the addresses of X and Y, so the object must not move once they are bound.
  // Live holds it by unique_ptr, and only the pointer is moved.
  double X = 0, Y = 0;
  mu::Parser Parser;
};

// Follows the steps of MeasureQuorix one by one so that the rows can be compared; keep the two in
// step when changing either.
TRow MeasureMuparser(size_t Count) {
  TRow Row;
  {
    TMuparserFormula Warm;
    Warm.Parser.DefineVar("x", &Warm.X);
    Warm.Parser.DefineVar("y", &Warm.Y);
    Warm.Parser.SetExpr(FormulaText(0, 7));
    Warm.Parser.Eval();
  }
  std::vector<std::unique_ptr<TMuparserFormula>> Live;
  Live.reserve(Count);
  std::vector<std::string> Texts;
  Texts.reserve(Count);
  for (size_t N = 0; N < Count; ++N) Texts.push_back(FormulaText(N, 0));
  const size_t Before = ResidentBytes();
  const auto Start = TClock::now();
  try {
    for (size_t N = 0; N < Count; ++N) {
      auto F = std::make_unique<TMuparserFormula>();
      F->Parser.DefineVar("x", &F->X);
      F->Parser.DefineVar("y", &F->Y);
      F->Parser.SetExpr(Texts[N]);
      // X and Y are still zero here, but the divisor is x plus at least 0.5, so this first
      // evaluation does not divide by zero.
      F->Parser.Eval();
      Live.push_back(std::move(F));
    }
  } catch (const std::exception& E) {
    Row.Failure = std::string("after ") + std::to_string(Live.size()) + ": " + E.what();
  } catch (const mu::Parser::exception_type& E) {
    Row.Failure = E.GetMsg();
  }
  const auto End = TClock::now();
  Row.Created = Live.size();
  if (Row.Created == 0) return Row;
  Row.CreateMicros = Microseconds(End - Start) / static_cast<double>(Row.Created);
  Row.BytesPerFormula = static_cast<double>(ResidentBytes() - Before) / static_cast<double>(Row.Created);
  for (size_t N = 0; N < Row.Created; N += kCheckEvery) {
    Live[N]->X = 1.25;
    Live[N]->Y = 0.75;
    // muparser computes in double.
    const double Want = 1.25 * FirstNumber(N, 0) + std::sin(0.75) / (1.25 + SecondNumber(N, 0));
    // A purely relative tolerance is enough, since Want is above 1.25 for each formula.
    if (std::fabs(Live[N]->Parser.Eval() - Want) > 1e-12 * std::fabs(Want)) {
      Row.Failure = "wrong value of formula " + std::to_string(N);
    }
  }
  const size_t Again = std::min(Row.Created, kRecompiles);
  for (size_t N = 0; N < Again; ++N) Texts[N] = FormulaText(N, 1);
  const auto RecompileStart = TClock::now();
  for (size_t N = 0; N < Again; ++N) {
    Live[N]->Parser.SetExpr(Texts[N]);
    // SetExpr alone would leave the parsing undone and the recompile time too short.
    Live[N]->Parser.Eval();
  }
  Row.RecompileMicros = Microseconds(TClock::now() - RecompileStart) / static_cast<double>(Again);
  return Row;
}

// Returns the value of the first matching flag and removes it from the arguments by moving the
// later ones down. An absent flag and one with an empty value both give an empty string.
std::string TakeFlag(int& Argc, char** Argv, std::string_view Name) {
  const std::string Prefix = "--" + std::string(Name) + "=";
  for (int I = 1; I < Argc; ++I) {
    if (std::strncmp(Argv[I], Prefix.c_str(), Prefix.size()) != 0) continue;
    std::string Value = Argv[I] + Prefix.size();
    for (int J = I; J + 1 < Argc; ++J) Argv[J] = Argv[J + 1];
    --Argc;
    return Value;
  }
  return "";
}

// One row in a process of its own: its output line, or a failure text.
std::string RunChild(const std::string& Engine, size_t Count) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return "pipe failed";
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The child's standard output becomes the write end of the pipe, so its printf arrives here.
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  std::string EngineFlag = "--engine=" + Engine;
  std::string CountFlag = "--count=" + std::to_string(Count);
  // Names the running executable itself, whatever path or directory it was started from.
  char Self[] = "/proc/self/exe";
  char* Args[] = {Self, EngineFlag.data(), CountFlag.data(), nullptr};
  pid_t Child = 0;
  const int Spawned = posix_spawn(&Child, Self, &Actions, nullptr, Args, environ);
  posix_spawn_file_actions_destroy(&Actions);
  // The parent must give up its write end before reading; while it is open, read never reports the
  // end of the data.
  close(Pipe[1]);
  std::string Output;
  char Buffer[256];
  // Reads to the end before waiting for the child. In the other order, a child that filled the
  // pipe would block on writing while the parent waited for it to exit.
  for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Output.append(Buffer, static_cast<size_t>(Got));
  close(Pipe[0]);
  // Tested only now, so that both ends of the pipe are closed on this path too.
  if (Spawned != 0) return "spawn failed";
  int Status = 0;
  waitpid(Child, &Status, 0);
  // A child ended by a signal fails the first test. The text returned starts with a word, so Table
  // cannot read it as numbers and prints it as the note.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return "the measuring process failed: " + Output;
  return Output;
}

// Format must take exactly one double, and may add a unit, as in %.1f us.
std::string Cell(double Value, const char* Format) {
  char Text[32];
  std::snprintf(Text, sizeof Text, Format, Value);
  return Text;
}

std::string Table() {
  std::ostringstream Out;
  double Load[3] = {0, 0, 0};
  getloadavg(Load, 3);
  const std::time_t Now = std::time(nullptr);
  char When[32];
  std::strftime(When, sizeof When, "%Y-%m-%d %H:%M UTC", std::gmtime(&Now));
  Out << "Run of " << When << ", load average " << Cell(Load[0], "%.2f") << " " << Cell(Load[1], "%.2f") << " "
      << Cell(Load[2], "%.2f") << " before. CPU time per formula; each row from its own process; muparser "
      << mu::ParserVersion << ", a `mu::Parser` per formula (create, `DefineVar` x2, `SetExpr`, first `Eval`).\n\n";
  Out << "| live formulas | engine | resident per formula | create + compile | warm recompile | note |\n";
  Out << "|--:|---|--:|--:|--:|---|\n";
  for (size_t Count : kCounts) {
    for (const char* Engine : {"quorix", "quorix-double", "muparser"}) {
      // A million vector programs would take gigabytes of a shared machine.
      if (std::string_view(Engine) == "quorix-double" && Count > kLargestDoubleCount) continue;
      const std::string Line = RunChild(Engine, Count);
      std::istringstream In(Line);
      size_t Created = 0;
      double Bytes = 0, Create = 0, Recompile = 0;
      std::string Note;
      if (!(In >> Created >> Bytes >> Create >> Recompile)) {
        Out << "| " << Count << " | " << Engine << " | | | | " << Line << " |\n";
        continue;
      }
      std::getline(In, Note);
      if (!Note.empty() && Note.front() == ' ') Note.erase(0, 1);
      if (Created < Count) Note = "only " + std::to_string(Created) + " created: " + Note;
      Out << "| " << Count << " | " << Engine << " | " << Cell(Bytes / 1024, "%.2f KB") << " | "
          << Cell(Create, "%.1f us") << " | " << Cell(Recompile, "%.1f us") << " | " << Note << " |\n";
    }
  }
  return Out.str();
}

// The return value becomes the exit code of the program: 1 when a marker is missing or the two are
// out of order, and the file is then left as it was.
int UpdateResults(const std::string& Path, const std::string& Text) {
  std::ifstream In(Path);
  std::stringstream Whole;
  Whole << In.rdbuf();
  std::string Content = Whole.str();
  const size_t Begin = Content.find(kBeginMarker);
  const size_t End = Content.find(kEndMarker);
  if (Begin == std::string::npos || End == std::string::npos || End < Begin) {
    std::fprintf(stderr, "%s has no %s ... %s markers\n", Path.c_str(), kBeginMarker, kEndMarker);
    return 1;
  }
  const size_t From = Begin + std::strlen(kBeginMarker);
  // Text already ends with a newline, so the end marker keeps a line of its own.
  Content.replace(From, End - From, "\n" + Text);
  std::ofstream(Path) << Content;
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  const std::string Engine = TakeFlag(Argc, Argv, "engine");
  const std::string CountText = TakeFlag(Argc, Argv, "count");
  const std::string ResultsFile = TakeFlag(Argc, Argv, "update");
  if (!Engine.empty()) {
    const size_t Count = CountText.empty() ? 100000 : std::stoul(CountText);
    const TRow Row = Engine == "quorix"          ? MeasureQuorix(Count, false)
                     : Engine == "quorix-double" ? MeasureQuorix(Count, true)
                                                 : MeasureMuparser(Count);
    std::printf("%zu %.1f %.3f %.3f %s\n", Row.Created, Row.BytesPerFormula, Row.CreateMicros, Row.RecompileMicros,
                Row.Failure.c_str());
    return 0;
  }
  const std::string Text = Table();
  std::fputs(Text.c_str(), stdout);
  return ResultsFile.empty() ? 0 : UpdateResults(ResultsFile, Text);
}
