// The command-line tool, run as a subprocess: what it prints on stdout and
// stderr, and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "native/extended.h"
#include "quorix/quorix.h"
#include "tools/decimal_text.h"

using namespace quorix;

extern char** environ;

namespace {

struct TRun {
  std::string Out;
  std::string Err;
  int Status = -1;  // the exit status; -1 when the tool did not exit normally
  long PeakKilobytes = 0;  // the tool's peak resident set
};

// A file that holds Text while it lives; the tool reads it as standard input.
class TInputFile {
 public:
  explicit TInputFile(const std::string& Text) {
    char Template[] = "/tmp/quorix_tool_test_XXXXXX";
    const int Fd = mkstemp(Template);
    if (Fd < 0) return;
    Path_ = Template;
    size_t Written = 0;
    while (Written < Text.size()) {
      const ssize_t Got = write(Fd, Text.data() + Written, Text.size() - Written);
      if (Got <= 0) break;
      Written += static_cast<size_t>(Got);
    }
    close(Fd);
  }
  ~TInputFile() {
    if (!Path_.empty()) unlink(Path_.c_str());
  }
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;
  const std::string& Path() const { return Path_; }

 private:
  std::string Path_;
};

// Starts the tool with Arguments and the file actions given; posix_spawn's result.
int SpawnTool(pid_t& Pid, const posix_spawn_file_actions_t& Actions, const std::vector<std::string>& Arguments) {
  std::vector<std::string> Argv = {QUORIX_TOOL_PATH};
  Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> Pointers;
  for (std::string& A : Argv) Pointers.push_back(A.data());
  Pointers.push_back(nullptr);
  return posix_spawn(&Pid, QUORIX_TOOL_PATH, &Actions, nullptr, Pointers.data(), environ);
}

// Runs the tool with Arguments, standard input from InputPath, and collects
// both streams to their end.
TRun RunTool(const std::vector<std::string>& Arguments, const std::string& InputPath = "/dev/null") {
  int OutPipe[2];
  int ErrPipe[2];
  if (pipe(OutPipe) != 0 || pipe(ErrPipe) != 0) return {};
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
  posix_spawn_file_actions_addclose(&Actions, OutPipe[0]);
  posix_spawn_file_actions_addclose(&Actions, ErrPipe[0]);
  posix_spawn_file_actions_addopen(&Actions, 0, InputPath.c_str(), O_RDONLY, 0);


  pid_t Pid = 0;
  const int Spawned = SpawnTool(Pid, Actions, Arguments);
  posix_spawn_file_actions_destroy(&Actions);
  close(OutPipe[1]);
  close(ErrPipe[1]);
  TRun Run;
  if (Spawned != 0) {
    close(OutPipe[0]);
    close(ErrPipe[0]);
    return Run;
  }
  // Both pipes are drained together so that neither can fill up and stall the tool.
  pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
  std::string* Sinks[2] = {&Run.Out, &Run.Err};
  int Open = 2;
  while (Open > 0) {
    if (poll(Fds, 2, -1) < 0) break;
    for (int I = 0; I < 2; ++I) {
      if (Fds[I].fd < 0 || Fds[I].revents == 0) continue;
      char Buffer[4096];
      const ssize_t Got = read(Fds[I].fd, Buffer, sizeof Buffer);
      if (Got > 0) {
        Sinks[I]->append(Buffer, static_cast<size_t>(Got));
      } else {
        close(Fds[I].fd);
        Fds[I].fd = -1;
        --Open;
      }
    }
  }
  int WaitStatus = 0;
  rusage Usage{};
  wait4(Pid, &WaitStatus, 0, &Usage);
  if (WIFEXITED(WaitStatus)) Run.Status = WEXITSTATUS(WaitStatus);
  Run.PeakKilobytes = Usage.ru_maxrss;
  return Run;
}

// Runs the tool with Input as its standard input (a file, as a shell's "<" gives).
TRun RunToolOn(const std::vector<std::string>& Arguments, const std::string& Input) {
  const TInputFile File(Input);
  return RunTool(Arguments, File.Path());
}

std::string Joined(const std::vector<std::string>& Arguments) {
  std::string Text = "quorix";
  for (const std::string& A : Arguments) Text += " '" + A + "'";
  return Text;
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  size_t Start = 0;
  while (Start < Text.size()) {
    const size_t End = Text.find('\n', Start);
    if (End == std::string::npos) {
      Result.push_back(Text.substr(Start));
      break;
    }
    Result.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return Result;
}

// What the tool prints for an 80-bit value computed here: the shortest
// decimal that reads back to it (tool_text_test holds that text to an oracle).
std::string Shortest(long double Value) { return quorix_tool::ShortestDecimal(Value); }

// The value the x87 loads for pi.
long double X87Pi() { return Extended::FromBits(0xC90FDAA22168C235ULL, 0x4000); }

struct TValueRow {
  std::vector<std::string> Arguments;
  std::string Out;  // stdout without the final newline
};

void ExpectValues(const std::vector<TValueRow>& Rows) {
  for (const TValueRow& Row : Rows) {
    SCOPED_TRACE(Joined(Row.Arguments));
    const TRun Run = RunTool(Row.Arguments);
    EXPECT_EQ(Run.Out, Row.Out + "\n");
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Status, 0);
  }
}

TEST(ToolEvalTest, PrintsNumbersOfEveryNotation) {
  ExpectValues({
      {{"eval", "0XFF"}, "255"},
      {{"eval", "0x1f"}, "31"},
      {{"eval", "0O17"}, "15"},
      {{"eval", "0B101"}, "5"},
      {{"eval", "0XFFFFFFFFFFFFFFFF"}, "18446744073709551615"},
      {{"eval", "1.5E-3"}, "0.0015"},
      {{"eval", "1E3"}, "1000"},
      {{"eval", ".5"}, "0.5"},
      {{"eval", "5."}, "5"},
      {{"eval", "-2.5"}, "-2.5"},
      {{"eval", "1/3"}, "0.33333333333333333334"},
      {{"eval", "pi"}, "3.1415926535897932385"},
      {{"eval", "1E-300/7"}, Shortest(1E-300L / 7)},
      {{"eval", "0.1+0.2"}, "0.3"},
      {{"eval", "0.1"}, "0.1"},
      {{"eval", "1E300"}, "1e+300"},
      {{"eval", "1.5E-5"}, "1.5e-05"},
      {{"eval", "2*3+4"}, "10"},
  });
}

TEST(ToolEvalTest, TakesParametersByNameInTheOrderGiven) {
  ExpectValues({
      {{"eval", "x-y", "x=5", "y=3"}, "2"},
      {{"eval", "x-y", "y=3", "x=5"}, "2"},
      {{"eval", "x-y", "y=5", "x=3"}, "-2"},
      {{"eval", "a+2*b+4*c", "c=1", "a=100", "b=10"}, "124"},
      {{"eval", "X*y", "x=2", "Y=3"}, "6"},          // names without case
      {{"eval", "1", "x=5"}, "1"},                   // a parameter the formula does not use
      {{"eval", "-x", "x=2"}, "-2"},                 // a formula that looks like an option
      {{"eval", "--", "-h", "h=2"}, "-2"},           // one that is an option, behind "--"
      {{"eval", "x", "x=pi/4"}, Shortest(X87Pi() / 4)},  // values are formulas
      {{"eval", "n", "n=0XFF"}, "255"},
      {{"eval", "y", "y=-2.5"}, "-2.5"},
      {{"eval", "x", "x=1/3"}, "0.33333333333333333334"},
      // dotted names, in the formula and on the command line
      {{"eval", "x.y*2", "x.y=4"}, "8"},
      {{"eval", "1", "x.y=1"}, "1"},
      {{"eval", "a.b-a_b", "A_B=1", "a.b=5"}, "4"},
  });
}

// The tool's formulas have the standard set and the comparisons.
TEST(ToolEvalTest, FormulasHaveTheStandardSet) {
  ExpectValues({
      {{"eval", "round(-2.5)"}, "-3"},
      {{"eval", "mod(-7,3)"}, "-1"},
      {{"eval", "floor(x)+ceil(x)", "x=-0.5"}, "-1"},
      {{"eval", "if(x>0,sqrt(x),0)", "x=-1"}, "0"},
      {{"eval", "x+1>y*2", "x=4", "y=2"}, "1"},
      {{"eval", "x<>y", "x=1=1", "y=1"}, "0"},  // a value with a comparison
      {{"eval", "sum(1,2,3)*and(1,x)", "x=2"}, "6"},
  });
}

// A minus before a bracket binds below "^", as it does before a number.
TEST(ToolEvalTest, MinusBeforeABracketBindsBelowPower) {
  ExpectValues({
      {{"eval", "-(3)^2"}, "-9"},
      {{"eval", "2*-(x)^2", "x=3"}, "-18"},
      {{"eval", "-(x+y)^2+(x+y)^2", "x=2", "y=3"}, "0"},
      {{"eval", "--", "--(x)", "x=3"}, "3"},
      {{"eval", "negate(x)^2", "x=3"}, "9"},
  });
  // The Gaussian falls off: exp(-(3-1)^2) is exp(-4), not exp(4).
  const TRun Gauss = RunTool({"eval", "exp(-(x-1)^2)", "x=3"});
  ASSERT_EQ(Gauss.Status, 0) << Gauss.Err;
  EXPECT_EQ(Gauss.Out, RunTool({"eval", "exp(-4)"}).Out);
  const long double Printed = std::strtold(Gauss.Out.c_str(), nullptr);
  EXPECT_LT(std::fabs(Printed - expl(-4.0L)), 1e-19L) << Gauss.Out;
}

// What eval prints reads back to the very same 80-bit value.
TEST(ToolEvalTest, PrintedValueReadsBackToTheSameBits) {
  for (const char* Formula : {"1/3", "2/3", "pi", "1E-300/7", "sqrt(2)", "-1E300*7"}) {
    SCOPED_TRACE(Formula);
    const TRun Printed = RunTool({"eval", Formula});
    ASSERT_EQ(Printed.Status, 0);
    ASSERT_FALSE(Printed.Out.empty());
    const std::string Text = Printed.Out.substr(0, Printed.Out.size() - 1);
    EXPECT_EQ(RunTool({"eval", "--hex", Text}).Out, RunTool({"eval", "--hex", Formula}).Out);
  }
}

TEST(ToolEvalTest, HexShowsSignExponentThenSignificand) {
  ExpectValues({
      {{"eval", "--hex", "1"}, "3FFF 8000000000000000"},
      {{"eval", "-2.5", "--hex"}, "C000 A000000000000000"},
      {{"eval", "--hex", "0"}, "0000 0000000000000000"},
      {{"eval", "--hex", "pi"}, "4000 C90FDAA22168C235"},
      {{"eval", "--hex", "x", "x=0.5"}, "3FFE 8000000000000000"},
  });
}

struct TFaultRow {
  std::vector<std::string> Arguments;
  std::string Out;
  std::string Fault;  // the fault's name, as in "warning: " + Fault
};

const std::vector<TFaultRow> kFaultRows = {
    {{"eval", "1/0"}, "inf", "division by zero"},
    {{"eval", "-1/0"}, "-inf", "division by zero"},
    {{"eval", "sqrt(-1)"}, "nan", "invalid operation"},
    {{"eval", "0/0"}, "nan", "invalid operation"},
    {{"eval", "1E4000*1E4000"}, "inf", "overflow"},
    // settled before the loop, which would pass 2^31 times
    {{"eval", "fact(3e9)"}, "inf", "overflow"},
    {{"eval", "bico(3e9,1.5e9)"}, "inf", "overflow"},
    {{"eval", "bico(1e300,5)"}, "nan", "invalid operation"},
    {{"eval", "x", "x=1/0"}, "inf", "division by zero in x=1/0"},
};

TEST(ToolEvalTest, FaultPrintsMaskedValueAndWarning) {
  for (const TFaultRow& Row : kFaultRows) {
    SCOPED_TRACE(Joined(Row.Arguments));
    const TRun Run = RunTool(Row.Arguments);
    EXPECT_EQ(Run.Out, Row.Out + "\n");
    EXPECT_EQ(Run.Err, "warning: " + Row.Fault + "\n");
    EXPECT_EQ(Run.Status, 0);
  }
}

TEST(ToolEvalTest, StrictMakesFaultAnError) {
  for (TFaultRow Row : kFaultRows) {
    Row.Arguments.insert(Row.Arguments.begin() + 1, "--strict");
    SCOPED_TRACE(Joined(Row.Arguments));
    const TRun Run = RunTool(Row.Arguments);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, "error: " + Row.Fault + "\n");
    EXPECT_EQ(Run.Status, 1);
  }
  // Strict evaluation without a fault is an ordinary evaluation.
  const TRun Run = RunTool({"eval", "--strict", "1/4"});
  EXPECT_EQ(Run.Out, "0.25\n");
  EXPECT_EQ(Run.Status, 0);
}

// --double: IEEE double arithmetic (CalcIEEE), the shortest text of the
// double; the faults as without it.
TEST(ToolEvalTest, DoubleEvaluatesInIeeeDouble) {
  ExpectValues({
      {{"eval", "--double", "0.1+0.2"}, "0.30000000000000004"},
      {{"eval", "--double", "x*3", "x=0.1"}, "0.30000000000000004"},
      {{"eval", "--double", "x", "x=0.1"}, "0.1"},
      {{"eval", "--double", "--digits", "3", "1/3"}, "0.333"},
      {{"eval", "--double", "fact(x)", "x=5"}, "120"},  // the x87 code, rounded to double
      {{"eval", "--double", "sin(x)", "x=1e22"}, "-0.8522008497671888"},
  });
  const TFaultRow Faults[] = {
      {{"eval", "--double", "1/x", "x=0"}, "inf", "division by zero"},
      {{"eval", "--double", "sqrt(x)", "x=-1"}, "nan", "invalid operation"},
      {{"eval", "--double", "x*1e300", "x=1e300"}, "inf", "overflow"},
  };
  for (const TFaultRow& Row : Faults) {
    SCOPED_TRACE(Joined(Row.Arguments));
    const TRun Run = RunTool(Row.Arguments);
    EXPECT_EQ(Run.Out, Row.Out + "\n");
    EXPECT_EQ(Run.Err, "warning: " + Row.Fault + "\n");
    EXPECT_EQ(Run.Status, 0);
  }
  const TRun Lines = RunToolOn({"eval", "--double", "-", "x=0.1"}, "x+0.2\nx*x\n");
  EXPECT_EQ(Lines.Out, "0.30000000000000004\n0.010000000000000002\n");
  EXPECT_EQ(Lines.Status, 0);
  const TRun Hex = RunTool({"eval", "--double", "--hex", "1"});
  EXPECT_EQ(Hex.Err, "quorix eval: --hex and --double exclude each other (see 'quorix eval --help')\n");
  EXPECT_EQ(Hex.Status, 2);
}

struct TErrorRow {
  std::vector<std::string> Arguments;
  std::string Err;
};

TEST(ToolEvalTest, CompileErrorShowsCodePositionAndCaret) {
  const TErrorRow Rows[] = {
      {{"eval", "z"}, "error 7 at 1: Unknown parameter Z\nz\n^\n"},
      {{"eval", "x + z", "x=1"}, "error 7 at 5: Unknown parameter Z\nx + z\n    ^\n"},
      {{"eval", "x-y", "x=1"}, "error 7 at 3: Unknown parameter Y\nx-y\n  ^\n"},
      {{"eval", "2)"}, "error 1 at 2: No matching open bracket !\n2)\n ^\n"},
      // the usual mistakes: the component's code and message, and a hint
      {{"eval", "x**2", "x=1"}, "error 6 at 3: Operator expected !\nx**2\n  ^\nhint: '^' is the power operator\n"},
      {{"eval", "pow(x,2)", "x=1"},
       "error 3 at 5: Operator or function expected !\npow(x,2)\n    ^\nhint: the power function is POWER(x, y), or x^y\n"},
      {{"eval", "foo(x)", "x=1"},
       "error 3 at 5: Operator or function expected !\nfoo(x)\n    ^\nhint: FOO is not a function (quorix functions lists them)\n"},
      {{"eval", "foo()"},
       "error 7 at 1: Unknown parameter FOO\nfoo()\n^\nhint: FOO is not a function (quorix functions lists them)\n"},
      {{"eval", "x%2", "x=1"}, "error 7 at 1: Unknown parameter X%2\nx%2\n^\nhint: the remainder is MOD(x, y)\n"},
      {{"eval", "x>0?1:2", "x=1"},
       "error 7 at 4: Unknown parameter ?1:2\nx>0?1:2\n   ^\nhint: a choice is IF(c, a, b)\n"},
      {{"eval", "x&&y", "x=1", "y=1"}, "error 7 at 1: Unknown parameter X&&Y\nx&&y\n^\nhint: 'and' is AND(a, b)\n"},
      {{"eval", "x\xE2\x88\x92" "1", "x=1"},
       "error 7 at 1: Unknown parameter X\xE2\x88\x92" "1\nx\xE2\x88\x92" "1\n^\nhint: '\xE2\x88\x92' (U+2212) is no operator here: use '-'\n"},
      {{"eval", "2\xC3\x97" "3"},
       "error 7 at 2: Unknown parameter \xC3\x97" "3\n2\xC3\x97" "3\n ^\nhint: '\xC3\x97' (U+00D7) is no operator here: use '*'\n"},
      // a blank may not join two numbers: the caret stands under it
      {{"eval", "2 3"}, "error 3 at 2: Operator or function expected !\n2 3\n ^\n"},
      {{"eval", "sin x", "x=1"}, "error 3 at 4: Operator or function expected !\nsin x\n   ^\n"},
      {{"eval", "0X1G"}, "error 11 at 1: Error in number constant\n0X1G\n^\n"},
      {{"eval", "1+0b102"}, "error 11 at 3: Error in number constant\n1+0b102\n  ^\n"},
      {{"eval", ""}, "error 10 at 0: Formula not defined\n\n"},
      {{"eval", "1+*2"}, "error 6 at 3: Operator expected !\n1+*2\n  ^\n"},
      {{"eval", " sin ( 1 , 2 )"}, "error 4 at 14: Too many parameters for SIN\n sin ( 1 , 2 )\n             ^\n"},
      // a comma outside a call: a decimal comma does not drop the fraction
      {{"eval", "1,5"}, "error 3 at 2: Operator or function expected !\n1,5\n ^\n"},
      {{"eval", "(7,8)"}, "error 3 at 3: Operator or function expected !\n(7,8)\n  ^\n"},
      {{"eval", "x", "x=1,5"}, "error 3 at 2: Operator or function expected !\nx=1,5\n   ^\n"},
      // a call right after an operand
      {{"eval", "2sin(1)"}, "error 3 at 2: Operator or function expected !\n2sin(1)\n ^\n"},
      // a bracket never closed: the caret stands where the ")" is missing
      {{"eval", "2*(3+4"}, "error 2 at 7: Closing bracket expected !\n2*(3+4\n      ^\n"},
      {{"eval", "sin(1"}, "error 2 at 6: Closing bracket expected !\nsin(1\n     ^\n"},
      // an empty call names its function
      {{"eval", "max()"}, "error 5 at 5: Not enough parameters for MAX\nmax()\n    ^\n"},
      {{"eval", "sin()"}, "error 5 at 5: Not enough parameters for SIN\nsin()\n    ^\n"},
      // a literal beyond the range of the 80-bit format
      {{"eval", "1e5000"}, "error 11 at 1: Error in number constant\n1e5000\n^\n"},
      {{"eval", "2+1e5000"}, "error 11 at 3: Error in number constant\n2+1e5000\n  ^\n"},
      // An error in a value points into the argument as given.
      {{"eval", "x", "x=0X1G"}, "error 11 at 1: Error in number constant\nx=0X1G\n  ^\n"},
      {{"eval", "x", "x=2*y"}, "error 7 at 3: Unknown parameter Y\nx=2*y\n    ^\n"},
      {{"eval", "x", "x="}, "error 10 at 0: Formula not defined\nx=\n"},
      // A bad name is the component's exception, not a compile error.
      {{"eval", "x", "1x=2"}, "error: Invalid character in Parameter 0 !\n"},
      {{"eval", "1", ".x=2"}, "error: Invalid character in Parameter 0 !\n"},
      {{"eval", "x", "x=1", "a+b=2"}, "error: Invalid character in Parameter 1 !\n"},
      {{"eval", "x", "x=1", "a(b=2"}, "error: Invalid character in Parameter 1 !\n"},
      {{"code", "z", "x"}, "error 7 at 1: Unknown parameter Z\nz\n^\n"},
      {{"table", "x/k", "x=0:1:1"}, "error 7 at 3: Unknown parameter K\nx/k\n  ^\n"},
  };
  for (const TErrorRow& Row : Rows) {
    SCOPED_TRACE(Joined(Row.Arguments));
    const TRun Run = RunTool(Row.Arguments);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, Row.Err);
    EXPECT_EQ(Run.Status, 1);
  }
}

// One line on stderr: the problem and where the help is, not the whole help.
TEST(ToolUsageTest, WrongCommandLineExitsTwoWithOneLinePointingToHelp) {
  struct Row {
    std::vector<std::string> Arguments;
    std::string Command;  // whose help the line points to
    std::string Problem;
  };
  const Row Rows[] = {
      {{}, "quorix", "missing COMMAND"},
      {{"frobnicate"}, "quorix", "unknown command frobnicate"},
      {{"help", "frobnicate"}, "quorix", "unknown command frobnicate"},
      {{"--version", "x"}, "quorix", "unexpected argument \"x\""},
      {{"eval"}, "quorix eval", "missing FORMULA"},
      {{"eval", "x", "x"}, "quorix eval", "expected NAME=VALUE, got \"x\""},
      {{"eval", "x", "=5"}, "quorix eval", "missing NAME in \"=5\""},
      {{"eval", "--bogus", "1"}, "quorix eval", "unknown option --bogus"},
      {{"eval", "x", "x=1", "X=2"}, "quorix eval", "parameter X given twice"},
      {{"eval", "--digits", "0", "1"}, "quorix eval", "--digits takes a whole number from 1 to 64, got \"0\""},
      {{"eval", "--digits=65", "1"}, "quorix eval", "--digits takes a whole number from 1 to 64, got \"65\""},
      {{"eval", "--digits", "x", "1"}, "quorix eval", "--digits takes a whole number from 1 to 64, got \"x\""},
      {{"eval", "--digits=", "1"}, "quorix eval", "--digits takes a whole number from 1 to 64, got \"\""},
      {{"eval", "1", "--digits"}, "quorix eval", "--digits needs a value"},
      {{"eval", "--hex", "--digits", "3", "1"}, "quorix eval", "--hex and --digits exclude each other"},
      {{"eval", "--strict=1", "1"}, "quorix eval", "--strict takes no value"},
      {{"eval", "--threads", "2", "1"}, "quorix eval", "unknown option --threads"},
      {{"table", "x", "x=1"}, "quorix table", "missing NAME=FROM:TO:STEP"},
      {{"table", "x", "x=0:1"}, "quorix table", "expected NAME=FROM:TO:STEP, got \"x=0:1\""},
      {{"table", "x", "x=0:1:0"}, "quorix table", "STEP must not be 0"},
      {{"table", "x", "x=0:1:-1"}, "quorix table", "STEP leads away from TO"},
      {{"table", "x", "x=1:0:0.5"}, "quorix table", "STEP leads away from TO"},
      {{"table", "x", "x=0:1E30:1"}, "quorix table", "more than 2^63 rows"},
      {{"table", "x+y", "x=0:1:1", "y=0:1:1"}, "quorix table", "more than one NAME=FROM:TO:STEP"},
      {{"table", "--hex", "x", "x=0:1:1"}, "quorix table", "unknown option --hex"},
      {{"table", "--threads", "-1", "x", "x=0:1:1"}, "quorix table",
       "--threads takes a whole number from 0 to 4096, got \"-1\""},
      {{"map"}, "quorix map", "missing FORMULA"},
      {{"map", "x", "y"}, "quorix map", "unexpected argument \"y\""},
      {{"map", "--name", "", "x"}, "quorix map", "--name needs a value"},
      {{"map", "--threads=5000", "x"}, "quorix map", "--threads takes a whole number from 0 to 4096, got \"5000\""},
      {{"code"}, "quorix code", "missing FORMULA"},
      {{"code", "x", "x=1"}, "quorix code", "code takes parameter names without values, got \"x=1\""},
      {{"functions", "sin"}, "quorix functions", "unexpected argument \"sin\""},
      {{"constants", "--strict"}, "quorix constants", "unknown option --strict"},
      {{"functions", "--double"}, "quorix functions", "unknown option --double"},
      {{"code", "--double", "x", "x"}, "quorix code", "unknown option --double"},
      {{"constants", "--double"}, "quorix constants", "unknown option --double"},
      {{"table", "--double=1", "x", "x=0:1:1"}, "quorix table", "--double takes no value"},
      {{"map", "--double=yes", "x"}, "quorix map", "--double takes no value"},
      {{"map", "--hex", "x"}, "quorix map", "unknown option --hex"},
      {{"map", "--double", "--hex", "x"}, "quorix map", "unknown option --hex"},
      {{"table", "--double", "--hex", "x", "x=0:1:1"}, "quorix table", "unknown option --hex"},
      {{"table", "--double", "x"}, "quorix table", "missing NAME=FROM:TO:STEP"},
      {{"table", "--double", "x", "x=0:1:-1"}, "quorix table", "STEP leads away from TO"},
      // i stays exact in double arithmetic
      {{"table", "--double", "x", "x=0:1E30:1"}, "quorix table", "more than 2^53 rows"},
      // finite in 80 bits, not as a double
      {{"table", "--double", "x", "x=0:1e400:1"}, "quorix table", "FROM, TO and STEP must be finite"},
      {{"table", "--double", "x", "x=0:2^1100:1"}, "quorix table", "FROM, TO and STEP must be finite"},
      {{"table", "--double", "x", "x=0:1:1e-400"}, "quorix table", "STEP must not be 0"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(Joined(R.Arguments));
    const TRun Run = RunTool(R.Arguments);
    EXPECT_EQ(Run.Err, R.Command + ": " + R.Problem + " (see '" + R.Command + " --help')\n");
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Status, 2);
  }
}

TEST(ToolUsageTest, VersionPrintsTheProjectVersion) {
  const TRun Run = RunTool({"--version"});
  EXPECT_EQ(Run.Out, std::string("quorix ") + QUORIX_VERSION + "\n");
  EXPECT_EQ(Run.Err, "");
  EXPECT_EQ(Run.Status, 0);
}

// ^ groups otherwise than in muparser or Python: the help says so.
TEST(ToolUsageTest, HelpSaysHowPowerGroups) {
  EXPECT_NE(RunTool({"--help"}).Out.find("^ binds tightest and groups to the left: 2^3^2 is (2^3)^2 = 64"),
            std::string::npos);
  EXPECT_EQ(RunTool({"eval", "2^3^2"}).Out, "64\n");
}

TEST(ToolUsageTest, HelpGoesToStdoutAndExitsZero) {
  struct Row {
    std::vector<std::string> Arguments;
    std::string Usage;
  };
  const Row Rows[] = {
      {{"--help"}, "usage: quorix COMMAND"},
      {{"-h"}, "usage: quorix COMMAND"},
      {{"help"}, "usage: quorix COMMAND"},
      {{"help", "table"}, "usage: quorix table"},
      {{"eval", "--help"}, "usage: quorix eval"},
      {{"eval", "x", "-h"}, "usage: quorix eval"},
      {{"table", "-h"}, "usage: quorix table"},
      {{"code", "--help"}, "usage: quorix code"},
      {{"functions", "--help"}, "usage: quorix functions"},
      {{"constants", "-h"}, "usage: quorix constants"},
      {{"map", "--help"}, "usage: quorix map"},
      {{"help", "map"}, "usage: quorix map"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(Joined(R.Arguments));
    const TRun Run = RunTool(R.Arguments);
    EXPECT_EQ(Run.Out.rfind(R.Usage, 0), 0u) << Run.Out;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Status, 0);
  }
}

TEST(ToolTableTest, PrintsOneRowPerValue) {
  struct Row {
    std::vector<std::string> Arguments;
    std::string Out;
  };
  const Row Rows[] = {
      {{"table", "x*2", "x=0:1:0.25"}, "0\t0\n0.25\t0.5\n0.5\t1\n0.75\t1.5\n1\t2\n"},
      {{"table", "x*2", "x=1:0:-0.5"}, "1\t2\n0.5\t1\n0\t0\n"},
      {{"table", "x*k", "k=3", "x=0:2:1"}, "0\t0\n1\t3\n2\t6\n"},  // the range need not come first
      {{"table", "x", "x=pi-pi:1/2:2^-1"}, "0\t0\n0.5\t0.5\n"},   // bounds are formulas
      {{"table", "x", "x=7:7:-1"}, "7\t7\n"},
      {{"table", "x", "x=0:0.9:0.5"}, "0\t0\n0.5\t0.5\n"},       // stops before passing TO
      {{"table", "a.b*2", "a.b=0:1:1"}, "0\t0\n1\t2\n"},        // a dotted name
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(Joined(R.Arguments));
    const TRun Run = RunTool(R.Arguments);
    EXPECT_EQ(Run.Out, R.Out);
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Status, 0);
  }
}

// FROM + i*STEP: the tenth step of 0.1 is TO itself, where summing would drift.
TEST(ToolTableTest, ComputesEachValueFromTheStartSoTheLastRowIsTo) {
  const TRun Run = RunTool({"table", "x", "x=0:1:0.1"});
  const auto Rows = Lines(Run.Out);
  ASSERT_EQ(Rows.size(), 11u);
  EXPECT_EQ(Rows[3], Shortest(3 * 0.1L) + "\t" + Shortest(3 * 0.1L));
  EXPECT_EQ(Rows[1], "0.1\t0.1");  // the step itself, as it was typed
  EXPECT_EQ(Rows[10], "1\t1");
  EXPECT_EQ(Run.Status, 0);
}

TEST(ToolTableTest, FaultWarnsForItsRowOrEndsStrictTable) {
  TRun Run = RunTool({"table", "1/x", "x=-1:1:1"});
  EXPECT_EQ(Run.Out, "-1\t-1\n0\tinf\n1\t1\n");
  EXPECT_EQ(Run.Err, "warning: division by zero at x=0\n");
  EXPECT_EQ(Run.Status, 0);

  Run = RunTool({"table", "--strict", "1/x", "x=-1:1:1"});
  EXPECT_EQ(Run.Out, "-1\t-1\n");
  EXPECT_EQ(Run.Err, "error: division by zero at x=0\n");
  EXPECT_EQ(Run.Status, 1);
}

TEST(ToolTableTest, BoundsAreValuesWithTheirErrorsAndFaults) {
  TRun Run = RunTool({"table", "x", "x=0:1/0:1"});
  EXPECT_EQ(Lines(Run.Err).at(0), "warning: division by zero in x=0:1/0");
  EXPECT_EQ(Lines(Run.Err).at(1),
            "quorix table: FROM, TO and STEP must be finite (see 'quorix table --help')");
  EXPECT_EQ(Run.Out, "");
  EXPECT_EQ(Run.Status, 2);

  Run = RunTool({"table", "x", "x=0:1:2*+1"});
  EXPECT_EQ(Run.Err, "error 6 at 3: Operator expected !\nx=0:1:2*+1\n        ^\n");
  EXPECT_EQ(Run.Status, 1);
}

TEST(ToolCodeTest, ListsTheImageAndTheCompileFacts) {
  const TRun Run = RunTool({"code", "sqrt(abs(x/2.5))*cos(x)", "x"});
  ASSERT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Err, "");
  const auto Out = Lines(Run.Out);
  // Nine instructions, then the six facts.
  ASSERT_EQ(Out.size(), 15u) << Run.Out;
  const char* Expected[] = {"DB 28", "D9 FF", "DB 28", "DB 2D", "DE F9", "D9 E1", "D9 FA", "DE C9", "C3"};
  for (int I = 0; I < 9; ++I) {
    SCOPED_TRACE(Expected[I]);
    EXPECT_NE(Out[I].find(Expected[I]), std::string::npos) << Out[I];
  }
  EXPECT_EQ(Out[9], "CodeLength 21");
  EXPECT_EQ(Out[10], "SlotCount 5");
  EXPECT_EQ(Out[11], "CodeEstimate 21");  // 20 for the body, the ret its whole frame
  EXPECT_EQ(Out[12], "SlotEstimate 5");   // 2.5 and the four seeds
  EXPECT_EQ(Out[13], "RegisterFlags 0");
  EXPECT_EQ(Out[14], "SpillMode false");
}

TEST(ToolCodeTest, RegisterFlagsShowTheSavedRegisters) {
  // sinh reads the seeds through EDI: push edi; mov edi, a32 begins the image.
  const TRun Run = RunTool({"code", "sinh(x)", "x"});
  ASSERT_EQ(Run.Status, 0) << Run.Err;
  const auto Out = Lines(Run.Out);
  ASSERT_GE(Out.size(), 8u);
  EXPECT_NE(Out[0].find("57"), std::string::npos) << Out[0];
  EXPECT_NE(Out[1].find("BF"), std::string::npos) << Out[1];
  const std::string Flags = Out[Out.size() - 2];
  ASSERT_EQ(Flags.rfind("RegisterFlags ", 0), 0u);
  EXPECT_NE(std::stoi(Flags.substr(14)) & 128, 0);
}

TEST(ToolListTest, FunctionsPrintsTheListingAsItIs) {
  const TRun Run = RunTool({"functions"});
  EXPECT_EQ(Run.Status, 0);
  const auto Out = Lines(Run.Out);
  // The 36 built-in functions, then the standard set the tool switches on.
  ASSERT_EQ(Out.size(), (36u + 15u) * 4u);
  EXPECT_EQ(Out[36 * 4], "Function : FLOOR");
  EXPECT_EQ(Out[50 * 4], "Function : IF");
  EXPECT_EQ(Out[50 * 4 + 1], "Number of Parameters : 3");
  EXPECT_EQ(Out[0], "Function : SIN");
  EXPECT_EQ(Out[1], "Number of Parameters : 1");
  EXPECT_EQ(Out[2], "Description : Returns the sine of the angle x (x in radians).");
  EXPECT_EQ(Out[3], "");
  bool FoundMin = false;
  for (size_t I = 0; I + 2 < Out.size(); ++I) {
    if (Out[I] != "Function : MIN") continue;
    FoundMin = true;
    EXPECT_EQ(Out[I + 1], "Number of Parameters : -1");
    EXPECT_EQ(Out[I + 2], "Description : Returns the smallest signed value in the array");
  }
  EXPECT_TRUE(FoundMin);
}

TEST(ToolListTest, ConstantsPrintsTheSevenWithFullValues) {
  const TRun Run = RunTool({"constants"});
  EXPECT_EQ(Run.Status, 0);
  const auto Out = Lines(Run.Out);
  ASSERT_EQ(Out.size(), 7u);
  EXPECT_EQ(Out[0], "PI\t3.1415926535897932385");
  EXPECT_EQ(Out[1], "ONE\t1");
  const char* Names[] = {"PI\t", "ONE\t", "L2E\t", "L2T\t", "LG2\t", "LN2\t", "ZERO\t"};
  for (int I = 0; I < 7; ++I) EXPECT_EQ(Out[I].rfind(Names[I], 0), 0u) << Out[I];
  EXPECT_EQ(Out[6], "ZERO\t0");
  // Every printed value reads back to the stored 80-bit value.
  TQuorix Component(nullptr);
  ASSERT_EQ(Component.ConstantList.size(), 7u);
  for (int I = 0; I < 7; ++I) {
    SCOPED_TRACE(Out[I]);
    const Extended Stored = Component.ConstantList[I]->Value;
    char Hex[32];
    std::snprintf(Hex, sizeof Hex, "%04X %016llX\n", static_cast<unsigned>(Stored.SignExponent()),
                  static_cast<unsigned long long>(Stored.Significand()));
    EXPECT_EQ(RunTool({"eval", "--hex", Out[I].substr(Out[I].find('\t') + 1)}).Out, Hex);
  }
}

// ---- Digits ---------------------------------------------------------------------------

TEST(ToolDigitsTest, DigitsRoundsToThatManySignificantDigits) {
  ExpectValues({
      {{"eval", "--digits", "5", "pi"}, "3.1416"},
      {{"eval", "--digits=3", "1/3"}, "0.333"},
      {{"eval", "--digits", "21", "0.1+0.2"}, "0.300000000000000000011"},
      {{"eval", "--digits", "21", "pi"}, "3.14159265358979323851"},
      {{"eval", "--digits", "1", "0.96"}, "1"},
      {{"eval", "--digits", "2", "x*1000", "x=1.25"}, "1.2e+03"},
      {{"constants", "--digits", "4"}, "PI\t3.142\nONE\t1\nL2E\t1.443\nL2T\t3.322\nLG2\t0.301\nLN2\t0.6931\nZERO\t0"},
      {{"table", "--digits", "2", "x/3", "x=1:2:1"}, "1\t0.33\n2\t0.67"},
  });
}

// The default text is the shortest that reads back: one digit fewer, rounded
// as --digits rounds, reads back to another value.
TEST(ToolDigitsTest, DefaultIsTheShortestTextThatReadsBack) {
  for (const char* Formula : {"1/3", "2/3", "pi", "1E-300/7", "sqrt(2)", "-1E300/7", "ln(10)", "exp(1)", "1/7"}) {
    SCOPED_TRACE(Formula);
    const TRun Printed = RunTool({"eval", Formula});
    ASSERT_EQ(Printed.Status, 0);
    const std::string Text = Printed.Out.substr(0, Printed.Out.size() - 1);
    const std::string Bits = RunTool({"eval", "--hex", Formula}).Out;
    EXPECT_EQ(RunTool({"eval", "--hex", Text}).Out, Bits);
    std::string Digits;
    for (char C : Text.substr(0, Text.find('e')))
      if (C >= '0' && C <= '9') Digits += C;
    const size_t Count = Digits.size() - std::min(Digits.find_first_not_of('0'), Digits.size());
    ASSERT_GT(Count, 1u) << Text;
    const std::string Shorter = Lines(RunTool({"eval", "--digits", std::to_string(Count - 1), Formula}).Out).at(0);
    EXPECT_NE(RunTool({"eval", "--hex", Shorter}).Out, Bits) << Shorter;
  }
}

// ---- eval - --------------------------------------------------------------------------

TEST(ToolEvalLinesTest, EvaluatesEachLineOfStandardInput) {
  struct Row {
    std::vector<std::string> Arguments;
    std::string Input;
    std::string Out;
    std::string Err;
    int Status;
  };
  const Row Rows[] = {
      {{"eval", "-"}, "1+1\n2*3\n", "2\n6\n", "", 0},
      {{"eval", "-"}, "1+1\n2*3", "2\n6\n", "", 0},  // no line end at the end
      {{"eval", "-"}, "0.1+0.2\r\n1/4\r\n", "0.3\n0.25\n", "", 0},
      {{"eval", "-"}, "1\n\n  \n2\n", "1\n2\n", "", 0},  // empty lines skipped
      {{"eval", "-"}, "", "", "", 0},
      {{"eval", "-", "x=2", "y=3"}, "x*y\nx-y\ny\n7\n", "6\n-1\n3\n7\n", "", 0},
      {{"eval", "--digits", "3", "-"}, "pi\n1/3\n", "3.14\n0.333\n", "", 0},
      {{"eval", "--hex", "-"}, "1\n-2.5\n", "3FFF 8000000000000000\nC000 A000000000000000\n", "", 0},
      // an error names its line, and the next line goes on
      {{"eval", "-", "x=1"}, "x+1\nx+z\n2*x\n", "2\n2\n", "line 2: error 7 at 3: Unknown parameter Z\nx+z\n  ^\n", 1},
      {{"eval", "-"}, "1+\n(2\n3\n", "3\n",
       "line 1: error 6 at 2: Operator expected !\n1+\n ^\nline 2: error 2 at 3: Closing bracket expected !\n(2\n  ^\n",
       1},
      {{"eval", "-"}, "1/0\n5\n", "inf\n5\n", "warning: division by zero in line 1\n", 0},
      {{"eval", "--strict", "-"}, "1\n1/0\nsqrt(-1)\n4\n", "1\n4\n",
       "error: division by zero in line 2\nerror: invalid operation in line 3\n", 1},
      // the values are checked once, before the first line
      {{"eval", "-", "x=1/"}, "x\n", "", "error 6 at 2: Operator expected !\nx=1/\n   ^\n", 1},
      {{"eval", "-", "1x=2"}, "1\n", "", "error: Invalid character in Parameter 0 !\n", 1},
      // NAME=FORMULA gives NAME a value for the lines after it
      {{"eval", "-"}, "a=2\nb = a^2\na+b\n", "6\n", "", 0},
      // a definition's value is in the arithmetic of the lines: IEEE double with --double
      {{"eval", "-"}, "a=0.1\nb=a*3\nb\n", "0.3\n", "", 0},
      {{"eval", "--double", "-"}, "a=0.1\nb=a*3\nb\n", "0.30000000000000004\n", "", 0},
      {{"eval", "-", "x=1"}, "x*10\nx=x+1\nx*10\n(x=2)\n1=x\nx==2\n", "10\n20\n1\n0\n",
       "line 6: error 6 at 3: Operator expected !\nx==2\n  ^\nhint: 'equal' is a=b\n", 1},
      {{"eval", "-"}, "b\nb=1\nb\n", "1\n", "line 1: error 7 at 1: Unknown parameter B\nb\n^\n", 1},
      {{"eval", "-"}, "c=1+\nc\n", "",
       "line 1: error 6 at 2: Operator expected !\nc=1+\n   ^\nline 2: error 7 at 1: Unknown parameter C\nc\n^\n", 1},
      {{"eval", "-"}, "Pi=3\npi\n", "3.1415926535897932385\n", "line 1: error: PI is a constant\n", 1},
      {{"eval", "-"}, "z=1/0\nz\n", "inf\n", "warning: division by zero in line 1\n", 0},
      {{"eval", "--strict", "-"}, "z=1/0\nz\n", "",
       "error: division by zero in line 1\nline 2: error 7 at 1: Unknown parameter Z\nz\n^\n", 1},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(Joined(R.Arguments) + " < " + R.Input);
    const TRun Run = RunToolOn(R.Arguments, R.Input);
    EXPECT_EQ(Run.Out, R.Out);
    EXPECT_EQ(Run.Err, R.Err);
    EXPECT_EQ(Run.Status, R.Status);
  }
}

// ---- table without a row limit ----------------------------------------------------------

// More rows than the old limit, across several evaluation blocks: every row is
// there, FROM + i*STEP, with its own result.
TEST(ToolTableTest, StreamsAnyNumberOfRows) {
#ifdef QUORIX_SANITIZED
  const long Rows = 140000;  // still three blocks
#else
  const long Rows = 1100000;
#endif
  const TRun Run = RunTool({"table", "2*x+1", "x=1:" + std::to_string(Rows) + ":1"});
  ASSERT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Err, "");
  size_t Start = 0;
  long Row = 1;
  for (; Start < Run.Out.size(); ++Row) {
    const size_t End = Run.Out.find('\n', Start);
    ASSERT_NE(End, std::string::npos);
    ASSERT_EQ(Run.Out.compare(Start, End - Start, std::to_string(Row) + "\t" + std::to_string(2 * Row + 1)), 0)
        << Run.Out.substr(Start, End - Start);
    Start = End + 1;
  }
  EXPECT_EQ(Row - 1, Rows);
}

TEST(ToolTableTest, StrictFaultInALaterBlockWritesTheRowsBeforeIt) {
  const TRun Run = RunTool({"table", "--strict", "1/(x-70000)", "x=1:70005:1"});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Err, "error: division by zero at x=70000\n");
  const auto Out = Lines(Run.Out);
  ASSERT_EQ(Out.size(), 69999u);
  EXPECT_EQ(Out.back(), "69999\t-1");
}

// ---- map ------------------------------------------------------------------------------

struct TMapRow {
  std::vector<std::string> Arguments;
  std::string Input;
  std::string Out;
  std::string Err;
  int Status;
};

void ExpectMapRows(const std::vector<TMapRow>& Rows) {
  for (const TMapRow& R : Rows) {
    SCOPED_TRACE(Joined(R.Arguments) + " < " + R.Input);
    const TRun Run = RunToolOn(R.Arguments, R.Input);
    EXPECT_EQ(Run.Out, R.Out);
    EXPECT_EQ(Run.Err, R.Err);
    EXPECT_EQ(Run.Status, R.Status);
  }
}

TEST(ToolMapTest, GoodFilesGainAResultColumn) {
  ExpectMapRows({
      {{"map", "x+y"}, "x,y\n1,2\n3,4\n", "x,y,value\n1,2,3\n3,4,7\n", "", 0},
      // parameters by name, whatever the order of the columns; others pass through as they came
      {{"map", "x-y"}, "y,id,x\n1,a,10\n2,\"b, c\",20\n", "y,id,x,value\n1,a,10,9\n2,\"b, c\",20,18\n", "", 0},
      {{"map", "2*x"}, "id,X,note\n7,0.1,\"say \"\"hi\"\"\"\n", "id,X,note,value\n7,0.1,\"say \"\"hi\"\"\",0.2\n", "", 0},
      {{"map", "x"}, "\"x\"\n\" 1.5 \"\n", "\"x\",value\n\" 1.5 \",1.5\n", "", 0},  // quoted name and number
      {{"map", "--name", "sum", "a+b"}, "a,b\n1,1\n", "a,b,sum\n1,1,2\n", "", 0},
      {{"map", "--name=a,b", "a"}, "a\n1\n", "a,\"a,b\"\n1,1\n", "", 0},
      {{"map", "--digits", "3", "x/3"}, "x\n1\n2\n", "x,value\n1,0.333\n2,0.667\n", "", 0},
      {{"map", "x+0.2"}, "x\n0.1\n", "x,value\n0.1,0.3\n", "", 0},  // shortest decimal
      {{"map", "pi"}, "a\n1\n2\n", "a,value\n1,3.1415926535897932385\n2,3.1415926535897932385\n", "", 0},
      {{"map", "x"}, "x\r\n1\r\n2\r\n", "x,value\n1,1\n2,2\n", "", 0},  // CRLF in, LF out
      {{"map", "x"}, "x\n1\n\n2", "x,value\n1,1\n2,2\n", "", 0},         // empty line, no line end at the end
      {{"map", "x*2"}, "x\ninf\n-INF\nnan\n", "x,value\ninf,inf\n-INF,-inf\nnan,nan\n", "", 0},
      {{"map", "x"}, "x\n", "x,value\n", "", 0},                          // a header alone
      {{"map", "x"}, "x,n\n1,\"two\nlines\"\n", "x,n,value\n1,\"two\nlines\",1\n", "", 0},
      {{"map", "1/x"}, "x\n2\n0\n4\n", "x,value\n2,0.5\n0,inf\n4,0.25\n", "warning: division by zero at line 3\n", 0},
      {{"map", "--threads", "1", "x+1"}, "x\n1\n", "x,value\n1,2\n", "", 0},
  });
}

TEST(ToolMapTest, RaggedAndMalformedFilesEndAfterTheWholeRowsBeforeThem) {
  ExpectMapRows({
      {{"map", "x+y"}, "x,y\n1,2\n3\n5,6\n", "x,y,value\n1,2,3\n",
       "error: line 3: 1 field where the first line has 2\n", 1},
      {{"map", "x"}, "x\n1\n2,3\n", "x,value\n1,1\n", "error: line 3: 2 fields where the first line has 1\n", 1},
      {{"map", "x"}, "x\n1\n2.5.1\n3\n", "x,value\n1,1\n", "error: line 3, column 1 (x): not a number: 2.5.1\n", 1},
      {{"map", "x*y"}, "x,y\n1,2\n\n3,abc\n", "x,y,value\n1,2,2\n", "error: line 4, column 2 (y): not a number: abc\n", 1},
      {{"map", "x"}, "x\n,\n", "x,value\n", "error: line 2: 2 fields where the first line has 1\n", 1},
      {{"map", "x"}, "n,x\n1,\n", "n,x,value\n", "error: line 2, column 2 (x): empty field\n", 1},
      {{"map", "x+y"}, "x,y\n1,2\n3,  \n5,6\n", "x,y,value\n1,2,3\n", "error: line 3, column 2 (y): empty field\n", 1},
      {{"map", "x+y"}, "x,y\n1,\"\"\n", "x,y,value\n", "error: line 2, column 2 (y): empty field\n", 1},
      {{"map", "x"}, "x\n1e5000\n", "x,value\n", "error: line 2, column 1 (x): number out of range: 1e5000\n", 1},
      {{"map", "x"}, "x\n1\n\"2\n", "x,value\n1,1\n", "error: line 3, column 1: quoted field not closed\n", 1},
      {{"map", "x"}, "x,y\n1,\"a\"b\n", "x,y,value\n", "error: line 2, column 2: text after a closing quote\n", 1},
      // a column the formula does not use is not read as a number
      {{"map", "x"}, "x,note\n1,abc\n", "x,note,value\n1,abc,1\n", "", 0},
      {{"map", "--strict", "1/x"}, "x\n1\n0\n2\n", "x,value\n1,1\n", "error: division by zero at line 3\n", 1},
  });
}

// Columns named like constants, renamed columns, the byte-order mark, and a
// result column named like one of the input.
TEST(ToolMapTest, ColumnNamesTheFormulaCouldMisread) {
  ExpectMapRows({
      {{"map", "pi*x"}, "pi,x\n1,2\n", "", "error: column 1 'pi' has the name of the constant PI: rename the column\n",
       1},
      {{"map", "x"}, "x,Ln2\n1,2\n", "",
       "error: column 2 'Ln2' has the name of the constant LN2: rename the column\n", 1},
      {{"map", "--rename", "pi=p", "p*x"}, "pi,x\n1,2\n", "pi,x,value\n1,2,2\n", "", 0},
      {{"map", "--rename=PI=p", "--rename", "x=y", "p*y+1"}, "pi,x\n1,2\n", "pi,x,value\n1,2,3\n", "", 0},
      {{"map", "--rename", "x=pi", "x"}, "x\n1\n", "",
       "error: column 1 'pi' has the name of the constant PI: rename the column\n", 1},
      {{"map", "--rename", "z=p", "x"}, "x\n1\n", "", "error: --rename z=p: the input has no column z\n", 1},
      {{"map", "x+y"}, "\xEF\xBB\xBFx,y\n1,2\n", "x,y,value\n1,2,3\n", "", 0},
      {{"map", "x"}, "\xEF\xBB\xBF\"x\"\n1\n", "\"x\",value\n1,1\n", "", 0},
      {{"map", "x"}, "x,value\n1,2\n", "", "error: column 2 is named 'value' already: give the result another name with --name\n",
       1},
      {{"map", "--name", "X", "x"}, "x\n1\n", "", "error: column 1 is named 'x' already: give the result another name with --name\n",
       1},
      {{"map", "--name", "y", "x"}, "x,value\n1,2\n", "x,value,y\n1,2,1\n", "", 0},
  });
}

TEST(ToolMapTest, DelimitersDecimalCommasAndEmptyFields) {
  ExpectMapRows({
      {{"map", "--delimiter", ";", "x*y"}, "x;y\n1.5;2\n\"a;b\";3\n", "x;y;value\n1.5;2;3\n",
       "error: line 3, column 1 (x): not a number: \"a;b\"\n", 1},
      {{"map", "--delimiter", "tab", "x+y"}, "x\ty\n1\t2\n", "x\ty\tvalue\n1\t2\t3\n", "", 0},
      {{"map", "--delimiter=|", "--name", "a|b", "x"}, "x\n1\n", "x|\"a|b\"\n1|1\n", "", 0},
      {{"map", "--delimiter", ";", "--decimal-comma", "x*y"}, "x;y\n1,5;2,25\n-0,5;1\n",
       "x;y;value\n1,5;2,25;3,375\n-0,5;1;-0,5\n", "", 0},
      // a point is no decimal sign then: the row is not written, the ones before it are
      {{"map", "--delimiter", ";", "--decimal-comma", "x"}, "x\n1,5\n1.5\n", "x;value\n1,5;1,5\n",
       "error: line 3, column 1 (x): not a number: 1.5\n", 1},
      {{"map", "--empty", "nan", "x+y"}, "x,y\n1,\n2,3\n", "x,y,value\n1,,nan\n2,3,5\n", "", 0},
      {{"map", "--empty", "nan", "x"}, "x,note\n1,\n", "x,note,value\n1,,1\n", "", 0},
  });
  struct UsageRow {
    std::vector<std::string> Arguments;
    std::string Err;
  };
  const UsageRow Usage[] = {
      {{"map", "--decimal-comma", "x"}, "quorix map: --decimal-comma needs --delimiter ; | or tab (see 'quorix map --help')\n"},
      {{"map", "--delimiter", "::", "x"}, "quorix map: --delimiter takes , ; | or tab, got \"::\" (see 'quorix map --help')\n"},
      {{"map", "--empty", "zero", "x"}, "quorix map: --empty takes nan, got \"zero\" (see 'quorix map --help')\n"},
      {{"map", "--rename", "x", "x"}, "quorix map: --rename takes OLD=NEW, got \"x\" (see 'quorix map --help')\n"},
  };
  for (const UsageRow& R : Usage) {
    SCOPED_TRACE(Joined(R.Arguments));
    const TRun Run = RunToolOn(R.Arguments, "x\n1\n");
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, R.Err);
    EXPECT_EQ(Run.Status, 2);
  }
}

// Ten warnings per kind of fault, then one line counting the rest; --quiet
// only the counts. Every row is written either way.
TEST(ToolMapTest, WarningsPerFaultKindAreCappedAndSummed) {
  std::string Input = "x\n";
  std::string Out = "x,value\n";
  for (int I = 0; I < 25; ++I) {
    Input += "-1\n0\n";
    Out += "-1,nan\n0,inf\n";  // sqrt(-1): invalid; 1/0: division by zero
  }
  Input += "4\n";
  Out += "4,2.25\n";
  std::string Warned;
  for (int I = 0; I < 10; ++I) {
    Warned += "warning: invalid operation at line " + std::to_string(2 + 2 * I) + "\n";
    Warned += "warning: division by zero at line " + std::to_string(3 + 2 * I) + "\n";
  }
  Warned +=
      "warning: 15 more rows raised an invalid operation; first at line 22\n"
      "warning: 15 more rows raised a division by zero; first at line 23\n";
  for (const char* Precision : {"--digits=20", "--double"}) {
    SCOPED_TRACE(Precision);
    const std::string Formula = "sqrt(x)+1/x";
    ExpectMapRows({
        {{"map", Precision, Formula}, Input, Out, Warned, 0},
        {{"map", "--quiet", Precision, Formula}, Input, Out,
         "warning: 25 rows raised an invalid operation; first at line 2\n"
         "warning: 25 rows raised a division by zero; first at line 3\n",
         0},
        {{"map", "--quiet", Precision, "1/x"}, "x\n1\n0\n", "x,value\n1,1\n0,inf\n",
         "warning: 1 row raised a division by zero, at line 3\n", 0},
    });
  }
  std::string Many = "x\n";
  for (int I = 0; I < 1234; ++I) Many += "-1\n";
  const TRun Run = RunToolOn({"map", "--quiet", "sqrt(x)"}, Many);
  EXPECT_EQ(Run.Err, "warning: 1,234 rows raised an invalid operation; first at line 2\n");
  EXPECT_EQ(Run.Status, 0);
}

TEST(ToolMapTest, FormulaAndHeaderErrors) {
  ExpectMapRows({
      {{"map", "x+z"}, "x,y\n1,2\n", "", "error 7 at 3: Unknown parameter Z\nx+z\n  ^\n", 1},
      {{"map", "x+"}, "x\n1\n", "", "error 6 at 2: Operator expected !\nx+\n ^\n", 1},
      {{"map", "x"}, "", "", "error: the input has no header line\n", 1},
      {{"map", "x"}, "\n\n", "", "error: the input has no header line\n", 1},
      {{"map", "x"}, "x,X\n1,2\n", "", "error: columns 1 and 2 both name parameter X\n", 1},
      {{"map", "y"}, "x,X,y\n1,2,3\n", "x,X,y,value\n1,2,3,3\n", "", 0},  // repeated, but not a parameter
      {{"map", "x"}, "\"x\n", "", "error: line 1, column 1: quoted field not closed\n", 1},
  });
}

// A million rows: every one comes out in order with its result, and the
// tool's memory stays what it is for a much smaller file.
TEST(ToolMapTest, StreamsAMillionRowsInFlatMemory) {
#ifdef QUORIX_SANITIZED
  const long Rows = 140000;  // three blocks; the sanitizers' memory says nothing of the tool's
#else
  const long Rows = 1000000;
#endif
  auto Input = [](long Count) {
    std::string Text = "i,x,half\n";
    for (long I = 0; I < Count; ++I) Text += "r" + std::to_string(I) + "," + std::to_string(I) + "," + std::to_string(I) + ".5\n";
    return Text;
  };
  const TRun Run = RunToolOn({"map", "--name", "y", "2*x+half"}, Input(Rows));
  ASSERT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Err, "");
  // 2*i + i.5 = 3i + 0.5, exact in any precision
  size_t Start = 0;
  long Row = -1;
  for (; Start < Run.Out.size(); ++Row) {
    const size_t End = Run.Out.find('\n', Start);
    ASSERT_NE(End, std::string::npos);
    const std::string Expected =
        Row < 0 ? "i,x,half,y"
                : "r" + std::to_string(Row) + "," + std::to_string(Row) + "," + std::to_string(Row) + ".5," +
                      std::to_string(3 * Row) + ".5";
    ASSERT_EQ(Run.Out.compare(Start, End - Start, Expected), 0) << Run.Out.substr(Start, End - Start);
    Start = End + 1;
  }
  EXPECT_EQ(Row, Rows);
#ifndef QUORIX_SANITIZED
  const TRun Small = RunToolOn({"map", "2*x+half"}, Input(Rows / 10));
  ASSERT_EQ(Small.Status, 0);
  // A file ten times the size may not cost more than a few blocks' worth.
  EXPECT_LT(Run.PeakKilobytes, Small.PeakKilobytes + 16 * 1024)
      << "peak " << Run.PeakKilobytes << " kB against " << Small.PeakKilobytes << " kB";
#endif
}


// Runs the tool with stderr on a terminal and standard input from Input, a
// file or a pipe (written whole before the output is read: a small Input
// only); returns the tool's stdout and what the terminal showed.
TRun RunToolWithTerminal(const std::vector<std::string>& Arguments, const std::string& Input, bool InputIsFile) {
  TRun Run;
  const int Master = posix_openpt(O_RDWR | O_NOCTTY);
  if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return Run;
  const std::string TerminalPath = ptsname(Master);
  const TInputFile File(Input);
  int InPipe[2];
  int OutPipe[2];
  if (pipe(InPipe) != 0 || pipe(OutPipe) != 0) return Run;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (InputIsFile) {
    posix_spawn_file_actions_addopen(&Actions, 0, File.Path().c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&Actions, InPipe[0], 0);
  }
  posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
  posix_spawn_file_actions_addopen(&Actions, 2, TerminalPath.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addclose(&Actions, InPipe[1]);
  posix_spawn_file_actions_addclose(&Actions, OutPipe[0]);
  posix_spawn_file_actions_addclose(&Actions, Master);
  pid_t Pid = 0;
  const int Spawned = SpawnTool(Pid, Actions, Arguments);
  posix_spawn_file_actions_destroy(&Actions);
  close(InPipe[0]);
  close(OutPipe[1]);
  if (Spawned != 0) return Run;
  if (!InputIsFile) {
    size_t Written = 0;
    while (Written < Input.size()) {
      const ssize_t Got = write(InPipe[1], Input.data() + Written, Input.size() - Written);
      if (Got <= 0) break;
      Written += static_cast<size_t>(Got);
    }
  }
  close(InPipe[1]);
  // The terminal is drained with the output, so neither can stall the tool.
  pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {Master, POLLIN, 0}};
  std::string* Sinks[2] = {&Run.Out, &Run.Err};
  bool Exited = false;
  while (Fds[0].fd >= 0) {
    if (poll(Fds, 2, 100) < 0) break;
    for (int I = 0; I < 2; ++I) {
      if (Fds[I].fd < 0 || Fds[I].revents == 0) continue;
      char Buffer[4096];
      const ssize_t Got = read(Fds[I].fd, Buffer, sizeof Buffer);
      if (Got > 0) {
        Sinks[I]->append(Buffer, static_cast<size_t>(Got));
      } else if (I == 0) {
        close(Fds[0].fd);
        Fds[0].fd = -1;
      }
    }
  }
  int WaitStatus = 0;
  waitpid(Pid, &WaitStatus, 0);
  Exited = WIFEXITED(WaitStatus);
  // What the terminal still holds, now that nobody writes to it.
  for (;;) {
    pollfd Last = {Master, POLLIN, 0};
    if (poll(&Last, 1, 50) <= 0) break;
    char Buffer[4096];
    const ssize_t Got = read(Master, Buffer, sizeof Buffer);
    if (Got <= 0) break;
    Run.Err.append(Buffer, static_cast<size_t>(Got));
  }
  close(Master);
  if (Exited) Run.Status = WEXITSTATUS(WaitStatus);
  return Run;
}

TEST(ToolMapTest, ProgressBarOnlyOnATerminalWithAFileAsInput) {
  std::string Input = "x\n";
  std::string Expected = "x,value\n";
  for (int I = 0; I < 100000; ++I) {
    Input += std::to_string(I) + "\n";
    Expected += std::to_string(I) + "," + std::to_string(2 * I) + "\n";
  }
  const TRun FromFile = RunToolWithTerminal({"map", "2*x"}, Input, true);
  EXPECT_EQ(FromFile.Status, 0);
  EXPECT_EQ(FromFile.Out, Expected);  // the bar never reaches stdout
  EXPECT_EQ(FromFile.Err.rfind("\r[", 0), 0u) << FromFile.Err;
  EXPECT_NE(FromFile.Err.find("#"), std::string::npos) << FromFile.Err;
  EXPECT_NE(FromFile.Err.find("%"), std::string::npos) << FromFile.Err;
  // The bar leaves the line blank behind it.
  const size_t LastReturn = FromFile.Err.find_last_of('\r', FromFile.Err.size() - 2);
  ASSERT_NE(LastReturn, std::string::npos);
  EXPECT_EQ(FromFile.Err.back(), '\r');
  EXPECT_EQ(FromFile.Err.find_first_not_of(' ', LastReturn + 1), FromFile.Err.size() - 1) << FromFile.Err;

  // Small enough for the pipes' buffers: the input goes in before the output is read.
  const TRun FromPipe = RunToolWithTerminal({"map", "2*x"}, "x\n1\n2\n", false);
  EXPECT_EQ(FromPipe.Status, 0);
  EXPECT_EQ(FromPipe.Out, "x,value\n1,2\n2,4\n");
  EXPECT_EQ(FromPipe.Err, "");

  // A file as input but stderr not a terminal: no bar either.
  const TRun Plain = RunToolOn({"map", "2*x"}, Input);
  EXPECT_EQ(Plain.Out, Expected);
  EXPECT_EQ(Plain.Err, "");
}

// ---- --double -------------------------------------------------------------------------

// What the tool prints for a double computed here (tool_text_test holds that
// text to strtod and the standard library's shortest digits).
std::string ShortestDouble(double Value) { return quorix_tool::ShortestDecimal(Value); }

uint64_t BitsOf(double Value) {
  uint64_t Bits = 0;
  std::memcpy(&Bits, &Value, sizeof Bits);
  return Bits;
}

double ParsedDouble(const std::string& Text) { return std::strtod(Text.c_str(), nullptr); }

// Units in the last place between two finite doubles of one sign.
uint64_t UlpsApart(double A, double B) {
  const uint64_t X = BitsOf(A);
  const uint64_t Y = BitsOf(B);
  return X > Y ? X - Y : Y - X;
}

// The fault an IEEE double computation raises, named as the tool names it;
// nullptr for none. The operands come in volatile, and the result goes out
// to a volatile, so nothing is folded or moved past the reading of the flags.
template <typename TCompute>
const char* IeeeFault(TCompute&& Compute) {
  std::feclearexcept(FE_ALL_EXCEPT);
  Compute();
  const int Flags = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  if (Flags & FE_INVALID) return "invalid operation";
  if (Flags & FE_DIVBYZERO) return "division by zero";
  if (Flags & FE_OVERFLOW) return "overflow";
  return nullptr;
}

// The table's values as the test computes them: FROM + i*STEP in double.
std::vector<double> TableValues(double From, double To, double Step) {
  const long double Steps = std::floor((static_cast<long double>(To) - From) / Step + 1e-9L);
  std::vector<double> Values;
  for (long I = 0; I <= static_cast<long>(Steps); ++I) {
    volatile double Index = static_cast<double>(I);
    const double Product = Index * Step;
    Values.push_back(From + Product);
  }
  return Values;
}

struct TDoubleTableRow {
  std::string Formula;
  std::string Range;  // FROM:TO:STEP of x, plain decimals
  std::string Fixed;  // k=VALUE or ""
  double K;           // k's value, read here
  double (*Oracle)(double X, double K);
};

// Every printed number reads back to the double computed here, and is its
// shortest text.
TEST(ToolDoubleTest, TableRowsAreIeeeDoubleArithmetic) {
  const TDoubleTableRow Rows[] = {
      {"x*0.1+0.2", "0:2:0.1", "", 0, [](double X, double) { return X * 0.1 + 0.2; }},
      {"(x-1)*(x+1)/3", "-2:2:0.25", "", 0, [](double X, double) { return (X - 1) * (X + 1) / 3; }},
      {"x/7+x*x-1/x", "0.001:1:0.037", "", 0, [](double X, double) { return X / 7 + X * X - 1 / X; }},
      {"sqrt(x)*2-x", "0:10:0.3", "", 0, [](double X, double) { return std::sqrt(X) * 2 - X; }},
      {"x*k-k", "0:1:0.125", "k=0.1", 0.1, [](double X, double K) { return X * K - K; }},
      {"abs(x-k)+min(x,k)", "-1:1:0.0625", "k=0.7", 0.7, [](double X, double K) { return std::fabs(X - K) + std::fmin(X, K); }},
  };
  for (const TDoubleTableRow& Row : Rows) {
    std::vector<std::string> Arguments = {"table", "--double", Row.Formula, "x=" + Row.Range};
    if (!Row.Fixed.empty()) Arguments.push_back(Row.Fixed);
    SCOPED_TRACE(Joined(Arguments));
    const size_t FirstColon = Row.Range.find(':');
    const size_t SecondColon = Row.Range.find(':', FirstColon + 1);
    const std::vector<double> Xs = TableValues(ParsedDouble(Row.Range.substr(0, FirstColon)),
                                               ParsedDouble(Row.Range.substr(FirstColon + 1, SecondColon - FirstColon - 1)),
                                               ParsedDouble(Row.Range.substr(SecondColon + 1)));
    const TRun Run = RunTool(Arguments);
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Status, 0);
    const auto Out = Lines(Run.Out);
    ASSERT_EQ(Out.size(), Xs.size());
    for (size_t I = 0; I < Xs.size(); ++I) {
      volatile double X = Xs[I];
      const double Y = Row.Oracle(X, Row.K);
      EXPECT_EQ(Out[I], ShortestDouble(Xs[I]) + "\t" + ShortestDouble(Y)) << "row " << I;
      const size_t Tab = Out[I].find('\t');
      ASSERT_NE(Tab, std::string::npos);
      EXPECT_EQ(BitsOf(ParsedDouble(Out[I].substr(0, Tab))), BitsOf(Xs[I])) << Out[I];
      EXPECT_EQ(BitsOf(ParsedDouble(Out[I].substr(Tab + 1))), BitsOf(Y)) << Out[I];
    }
  }
}

// 3*0.1 in double is the tie above 0.3 that rounds up; in 80 bits the same
// table prints 0.3. Without --double nothing changes: the 80-bit values.
TEST(ToolDoubleTest, ShortestDoubleTextAndTheUnchangedExtendedTable) {
  const TRun Double = RunTool({"table", "--double", "x", "x=0:1:0.1"});
  ASSERT_EQ(Double.Status, 0) << Double.Err;
  EXPECT_EQ(Lines(Double.Out).at(3), "0.30000000000000004\t0.30000000000000004");
  EXPECT_EQ(Lines(Double.Out).at(10), "1\t1");

  const TRun Extended = RunTool({"table", "x*0.1+0.2", "x=0:1:0.1"});
  ASSERT_EQ(Extended.Status, 0) << Extended.Err;
  const auto Out = Lines(Extended.Out);
  ASSERT_EQ(Out.size(), 11u);
  for (size_t I = 0; I < Out.size(); ++I) {
    const long double X = 0.0L + static_cast<long double>(I) * 0.1L;
    EXPECT_EQ(Out[I], Shortest(X) + "\t" + Shortest(X * 0.1L + 0.2L)) << "row " << I;
  }
  EXPECT_EQ(Out[3], "0.3\t0.23");

  const TRun Map = RunToolOn({"map", "--double", "x+0.2"}, "x\n0.1\n");
  EXPECT_EQ(Map.Out, "x,value\n0.1,0.30000000000000004\n");
  const TRun ExtendedMap = RunToolOn({"map", "x+0.2"}, "x\n0.1\n");
  EXPECT_EQ(ExtendedMap.Out, "x,value\n0.1,0.3\n");
}

// A decimal just above the midpoint between 1 and the next double: read as
// 80 bits first it would become the midpoint and round down to 1.
const char* const kAboveMidpoint = "1.000000000000000111022302462515654042363166809082031250000000000000000001";

TEST(ToolDoubleTest, NumbersAreReadStraightToDoubleAndFormulasRoundedOnce) {
  const double Above = ParsedDouble(kAboveMidpoint);
  ASSERT_NE(BitsOf(Above), BitsOf(static_cast<double>(std::strtold(kAboveMidpoint, nullptr))));
  const std::string Straight = ShortestDouble(Above);
  const std::string A = kAboveMidpoint;
  ExpectValues({
      {{"table", "--double", "x", "x=" + A + ":" + A + ":1"}, Straight + "\t" + Straight},
      {{"table", "--double", "k", "x=0:0:1", "k=" + A}, "0\t" + Straight},
      {{"table", "--double", "k", "x=0:0:1", "k= " + A + " "}, "0\t" + Straight},
      // a formula is evaluated in 80 bits, then rounded once
      {{"table", "--double", "k", "x=0:0:1", "k=1/3"}, "0\t" + ShortestDouble(static_cast<double>(1.0L / 3))},
      {{"table", "--double", "k", "x=0:0:1", "k=2^-1075*3"},
       "0\t" + ShortestDouble(static_cast<double>(std::ldexp(3.0L, -1075)))},
      {{"table", "--double", "x", "x=pi/4:pi/4:1"},
       ShortestDouble(static_cast<double>(X87Pi() / 4)) + "\t" + ShortestDouble(static_cast<double>(X87Pi() / 4))},
  });
  const TRun Map = RunToolOn({"map", "--double", "x"}, "x\n" + A + "\n4.9e-324\n1e-400\n-1e-400\n");
  EXPECT_EQ(Map.Out, "x,value\n" + A + "," + Straight + "\n4.9e-324,5e-324\n1e-400,0\n-1e-400,-0\n");
  EXPECT_EQ(Map.Err, "");
  // in the 80-bit range, not in the double's: a malformed number, and no partial row
  const TRun Far = RunToolOn({"map", "--double", "x*y"}, "x,y\n1,2\n3,1e400\n5,6\n");
  EXPECT_EQ(Far.Out, "x,y,value\n1,2,2\n");
  EXPECT_EQ(Far.Err, "error: line 3, column 2 (y): number out of range: 1e400\n");
  EXPECT_EQ(Far.Status, 1);
  const TRun Bad = RunToolOn({"map", "--double", "x*y"}, "x,y\n1,2\n\n3,abc\n");
  EXPECT_EQ(Bad.Out, "x,y,value\n1,2,2\n");
  EXPECT_EQ(Bad.Err, "error: line 4, column 2 (y): not a number: abc\n");
  EXPECT_EQ(Bad.Status, 1);
}

// Random doubles as their 17-digit texts, and short decimals: each result is
// the double arithmetic of the values strtod reads from the fields.
TEST(ToolDoubleTest, MapRowsAreIeeeDoubleArithmetic) {
  std::mt19937_64 Random(23);
  std::string Input = "x,id,y\n";
  std::vector<std::pair<std::string, std::string>> Fields;
  for (int I = 0; I < 3000; ++I) {
    char X[40];
    char Y[40];
    if (I % 2 == 0) {
      std::snprintf(X, sizeof X, "%.17g", std::ldexp(static_cast<double>(Random() >> 11), -53 + static_cast<int>(Random() % 40) - 20));
      std::snprintf(Y, sizeof Y, "%.17g", -std::ldexp(static_cast<double>(Random() >> 11), -53 + static_cast<int>(Random() % 40) - 20));
    } else {
      std::snprintf(X, sizeof X, "%d.%03d", static_cast<int>(Random() % 100), static_cast<int>(Random() % 1000));
      std::snprintf(Y, sizeof Y, "%de-%d", static_cast<int>(Random() % 1000) + 1, static_cast<int>(Random() % 5));
    }
    Fields.emplace_back(X, Y);
    Input += std::string(X) + ",r" + std::to_string(I) + "," + Y + "\n";
  }
  const TRun Run = RunToolOn({"map", "--double", "x*y-x/y+(x-y)*0.5"}, Input);
  ASSERT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Err, "");
  const auto Out = Lines(Run.Out);
  ASSERT_EQ(Out.size(), Fields.size() + 1);
  EXPECT_EQ(Out[0], "x,id,y,value");
  for (size_t I = 0; I < Fields.size(); ++I) {
    volatile double X = ParsedDouble(Fields[I].first);
    volatile double Y = ParsedDouble(Fields[I].second);
    const double Z = X * Y - X / Y + (X - Y) * 0.5;
    const std::string Prefix = Fields[I].first + ",r" + std::to_string(I) + "," + Fields[I].second + ",";
    ASSERT_EQ(Out[I + 1], Prefix + ShortestDouble(Z)) << "row " << I;
    EXPECT_EQ(BitsOf(ParsedDouble(Out[I + 1].substr(Prefix.size()))), BitsOf(Z));
  }
}

// The vector engine's sin and exp stay within a unit of the C library's.
TEST(ToolDoubleTest, FunctionsOfTheVectorEngineAreWithinAUnit) {
  struct Row {
    std::string Formula;
    std::string Range;
    double (*Oracle)(double);
  };
  const Row Rows[] = {
      {"sin(x)", "-20:20:0.0137", [](double X) { return std::sin(X); }},
      {"exp(x)", "-30:30:0.0213", [](double X) { return std::exp(X); }},
      {"ln(x)", "0.001:100:0.0931", [](double X) { return std::log(X); }},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    const TRun Run = RunTool({"table", "--double", R.Formula, "x=" + R.Range});
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    const auto Out = Lines(Run.Out);
    ASSERT_GT(Out.size(), 1000u);
    for (const std::string& Line : Out) {
      const size_t Tab = Line.find('\t');
      const double X = ParsedDouble(Line.substr(0, Tab));
      const double Y = ParsedDouble(Line.substr(Tab + 1));
      const double Expected = R.Oracle(X);
      if (Expected == 0 || std::signbit(Expected) != std::signbit(Y)) {
        EXPECT_NEAR(Y, Expected, 1e-300) << Line;
        continue;
      }
      // SLEEF's 1-ULP functions and the C library's each stay within a unit of the true value.
      EXPECT_LE(UlpsApart(Y, Expected), 2u) << Line;
    }
  }
}

// A formula nested deeper than the vector engine takes has no vector form:
// the x87 code runs, each 80-bit result rounded once to double; its faults
// are named as well. An even number of negations around the formula.
std::string Negated(const std::string& Formula) {
  constexpr int kLevels = 2002;  // past the vector engine's 2000
  std::string Text;
  for (int i = 0; i < kLevels; ++i) Text += "-(";
  Text += Formula;
  return Text + std::string(kLevels, ')');
}

TEST(ToolDoubleTest, FormulaWithoutAVectorFormRunsTheX87CodeRoundedToDouble) {
  TQuorix Deep(nullptr);
  Deep.AddStandardFunctions();
  Deep.SetFormula(Negated("x/3"));
  Deep.Parameters().Add("x");
  TQuorixError Error;
  Deep.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Deep.Engine(TBulkPrecision::Double), TBulkEngine::X87);
  EXPECT_NE(Deep.VectorFallback(), "");

  const TRun Run = RunTool({"table", "--double", Negated("x/3"), "x=0:20:1"});
  ASSERT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Err, "");
  const auto Out = Lines(Run.Out);
  ASSERT_EQ(Out.size(), 21u);
  for (int N = 0; N <= 20; ++N) {
    EXPECT_EQ(Out[static_cast<size_t>(N)],
              std::to_string(N) + "\t" + ShortestDouble(static_cast<double>(static_cast<long double>(N) / 3)));
  }

  const TRun Faulting = RunTool({"table", "--double", Negated("24/(x-3)"), "x=1:5:1"});
  EXPECT_EQ(Faulting.Err, "warning: division by zero at x=3\n");
  EXPECT_EQ(Lines(Faulting.Out).at(2), "3\tinf");
  EXPECT_EQ(Lines(Faulting.Out).at(3), "4\t24");
  EXPECT_EQ(Faulting.Status, 0);
}

// Every faulting row is warned, with the engine's masked value; the oracle
// is the IEEE flags of the same double arithmetic here.
TEST(ToolDoubleTest, EveryFaultingRowIsWarnedWithItsMaskedValue) {
  TQuorix Plain(nullptr);
  Plain.SetFormula("x*y");
  Plain.Parameters().Add("x");
  Plain.Parameters().Add("y");
  TQuorixError Error;
  Plain.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  // The rows below test the vector engine where this processor has one.
  if (Plain.VectorFallback().empty()) {
    EXPECT_NE(Plain.Engine(TBulkPrecision::Double), TBulkEngine::X87);
  }

  const double Inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> Values = {
      {1, 2}, {1e200, 1e200}, {0, Inf}, {3, 4}, {-1e300, 1e10}, {Inf, -Inf}, {5, 0}, {1e-300, 1e-300}, {6, 7}};
  std::string Input = "x,y\n";
  std::string Expected = "x,y,value\n";
  std::string Warnings;
  long Line = 2;
  for (const auto& [XValue, YValue] : Values) {
    const std::string XText = ShortestDouble(XValue);
    const std::string YText = ShortestDouble(YValue);
    Input += XText + "," + YText + "\n";
    volatile double X = XValue;
    volatile double Y = YValue;
    volatile double Z = 0;  // stored before the flags are read
    const char* Fault = IeeeFault([&] { Z = X * Y; });
    Expected += XText + "," + YText + "," + ShortestDouble(Z) + "\n";
    if (Fault) Warnings += std::string("warning: ") + Fault + " at line " + std::to_string(Line) + "\n";
    ++Line;
  }
  ASSERT_NE(Warnings, "");
  for (const char* Threads : {"1", "4"}) {
    SCOPED_TRACE(Threads);
    const TRun Run = RunToolOn({"map", "--double", "--threads", Threads, "x*y"}, Input);
    EXPECT_EQ(Run.Out, Expected);
    EXPECT_EQ(Run.Err, Warnings);
    EXPECT_EQ(Run.Status, 0);
  }

  // sqrt of a negative number, then a division by zero, in one table.
  std::string TableOut;
  std::string TableErr;
  for (const double XValue : TableValues(-2, 3, 1)) {
    volatile double X = XValue;
    volatile double Z = 0;  // stored before the flags are read
    const char* Fault = IeeeFault([&] { Z = std::sqrt(X) / (X - 2); });
    TableOut += ShortestDouble(XValue) + "\t" + ShortestDouble(Z) + "\n";
    if (Fault) TableErr += std::string("warning: ") + Fault + " at x=" + ShortestDouble(XValue) + "\n";
  }
  const TRun Table = RunTool({"table", "--double", "sqrt(x)/(x-2)", "x=-2:3:1"});
  EXPECT_EQ(Table.Out, TableOut);
  EXPECT_EQ(Table.Err, TableErr);
  EXPECT_EQ(Table.Status, 0);
}

// Faults in two blocks: each warned in order; --strict ends at the first and
// writes only the rows before it.
TEST(ToolDoubleTest, StrictStopsAtTheFirstFaultingRow) {
  const std::vector<std::string> Range = {"1/((x-3)*(x-10)*(x-70000))", "x=1:70005:1"};
  const TRun Warned = RunTool({"table", "--double", Range[0], Range[1]});
  EXPECT_EQ(Warned.Status, 0);
  EXPECT_EQ(Warned.Err,
            "warning: division by zero at x=3\nwarning: division by zero at x=10\n"
            "warning: division by zero at x=70000\n");
  const auto Out = Lines(Warned.Out);
  ASSERT_EQ(Out.size(), 70005u);
  for (size_t I = 0; I < Out.size(); ++I) {
    volatile double X = static_cast<double>(I + 1);
    const double Y = 1 / ((X - 3) * (X - 10) * (X - 70000));
    ASSERT_EQ(Out[I], ShortestDouble(X) + "\t" + ShortestDouble(Y)) << "row " << I;
  }

  const TRun Strict = RunTool({"table", "--double", "--strict", Range[0], Range[1]});
  EXPECT_EQ(Strict.Status, 1);
  EXPECT_EQ(Strict.Err, "error: division by zero at x=3\n");
  EXPECT_EQ(Strict.Out, Out[0] + "\n" + Out[1] + "\n");

  const TRun Later = RunTool({"table", "--double", "--strict", "1/(x-70000)", "x=1:70005:1"});
  EXPECT_EQ(Later.Status, 1);
  EXPECT_EQ(Later.Err, "error: division by zero at x=70000\n");
  const auto LaterOut = Lines(Later.Out);
  ASSERT_EQ(LaterOut.size(), 69999u);
  EXPECT_EQ(LaterOut.back(), "69999\t-1");

  const TRun Map = RunToolOn({"map", "--double", "--strict", "1/x"}, "x\n1\n4\n0\n2\n");
  EXPECT_EQ(Map.Out, "x,value\n1,1\n4,0.25\n");
  EXPECT_EQ(Map.Err, "error: division by zero at line 4\n");
  EXPECT_EQ(Map.Status, 1);
}

// Every row faults, across the engine's blocks and the tool's: each is named
// in order with its own masked value.
TEST(ToolDoubleTest, BlockWhereEveryRowFaultsNamesEachRow) {
#ifdef QUORIX_SANITIZED
  const long Rows = 9000;  // two of the vector engine's blocks
#else
  const long Rows = 70005;  // two of the tool's blocks
#endif
  const TRun Run = RunTool({"table", "--double", "(x-x)/(x-x)+x/0", "x=1:" + std::to_string(Rows) + ":1"});
  EXPECT_EQ(Run.Status, 0);
  std::string Out;
  std::string Err;
  for (long X = 1; X <= Rows; ++X) {
    Out += std::to_string(X) + "\tnan\n";
    Err += "warning: invalid operation at x=" + std::to_string(X) + "\n";
  }
  EXPECT_TRUE(Run.Out == Out) << Run.Out.substr(0, 200);
  EXPECT_TRUE(Run.Err == Err) << Run.Err.substr(0, 200);
}

// A branch that is not taken faults nowhere: only the rows whose own value
// faults are warned, whatever engine runs if (the x87 code rounds only the
// result to double, so the values are held to a tolerance).
TEST(ToolDoubleTest, UntakenBranchesDoNotFault) {
  const std::vector<double> Xs = TableValues(-3, 3, 0.5);
  std::vector<double> Expected;
  std::string Err;
  for (const double XValue : Xs) {
    volatile double X = XValue;
    volatile double Z = 0;
    const char* Fault = IeeeFault([&] { Z = (X > 0 ? std::sqrt(X) : 0.0) + (X != 0 ? 1 / X : 0.0) + 1 / (X - 2); });
    Expected.push_back(static_cast<double>(Z));
    if (Fault) Err += std::string("warning: ") + Fault + " at x=" + ShortestDouble(XValue) + "\n";
  }
  ASSERT_EQ(Err, "warning: division by zero at x=2\n");
  const TRun Run = RunTool({"table", "--double", "if(x>0,sqrt(x),0)+if(x<>0,1/x,0)+1/(x-2)", "x=-3:3:0.5"});
  EXPECT_EQ(Run.Err, Err);
  EXPECT_EQ(Run.Status, 0);
  const auto Out = Lines(Run.Out);
  ASSERT_EQ(Out.size(), Xs.size());
  for (size_t I = 0; I < Xs.size(); ++I) {
    SCOPED_TRACE(Out[I]);
    const size_t Tab = Out[I].find('\t');
    EXPECT_EQ(Out[I].substr(0, Tab), ShortestDouble(Xs[I]));
    const double Y = ParsedDouble(Out[I].substr(Tab + 1));
    if (std::isinf(Expected[I])) {
      EXPECT_EQ(Y, Expected[I]);
    } else {
      // The terms stay below 5, and their sum may cancel: a bound on the
      // error of the sum, not of its last digit.
      EXPECT_NEAR(Y, Expected[I], 1e-14) << ShortestDouble(Expected[I]);
    }
  }
}

TEST(ToolDoubleTest, DigitsPrintsTheDoublesDigits) {
  // 0.1 + 0.2 in double is 0.3000000000000000444089209850062616169452667236328125.
  ExpectValues({
      {{"table", "--double", "--digits", "20", "x*0.1+0.2", "x=1:1:1"}, "1\t0.30000000000000004441"},
      {{"table", "--double", "--digits=3", "x/3", "x=1:2:1"}, "1\t0.333\n2\t0.667"},
      {{"table", "--digits", "20", "x*0.1+0.2", "x=1:1:1"}, "1\t0.30000000000000000001"},
  });
  const TRun Map = RunToolOn({"map", "--double", "--digits", "17", "x+0.2"}, "x\n0.1\n1e300\n");
  EXPECT_EQ(Map.Out, "x,value\n0.1,0.30000000000000004\n1e300,1.0000000000000001e+300\n");
  EXPECT_EQ(Map.Status, 0);
}

// One thread or several: the same bytes out, block boundaries included, in
// 80 bits and in double.
TEST(ToolMapTest, ThreadCountDoesNotChangeTheOutput) {
#ifdef QUORIX_SANITIZED
  const int Rows = 70000;  // two blocks
#else
  const int Rows = 140000;
#endif
  std::string Input = "x,k\n";
  for (int I = 0; I < Rows; ++I) Input += std::to_string(I * 0.37) + "," + std::to_string(I % 7) + "\n";
  Input += "0,0\n";  // 0/0 in the last block: a warning with its line
  for (const bool Double : {false, true}) {
    SCOPED_TRACE(Double ? "--double" : "80 bits");
    const auto Map = [&](std::vector<std::string> Options) {
      if (Double) Options.insert(Options.begin(), "--double");
      Options.insert(Options.begin(), "map");
      Options.push_back("sin(x)*k/x");
      return RunToolOn(Options, Input);
    };
    const TRun One = Map({"--threads", "1"});
    const TRun Three = Map({"--threads", "3"});
    const TRun All = Map({});
    ASSERT_EQ(One.Status, 0) << One.Err;
    EXPECT_EQ(Lines(One.Out).size(), static_cast<size_t>(Rows) + 2);
    EXPECT_EQ(One.Err, "warning: invalid operation at line 2\nwarning: invalid operation at line " +
                           std::to_string(Rows + 2) + "\n");
    EXPECT_EQ(Three.Out, One.Out);
    EXPECT_EQ(Three.Err, One.Err);
    EXPECT_EQ(All.Out, One.Out);
    EXPECT_EQ(All.Err, One.Err);
    EXPECT_EQ(All.Status, 0);
  }
}

TEST(ToolDoubleTest, HelpOfTableMapAndEvalNamesTheOption) {
  for (const char* Command : {"table", "map", "eval"}) {
    SCOPED_TRACE(Command);
    const TRun Run = RunTool({"help", Command});
    EXPECT_NE(Run.Out.find("[--double]"), std::string::npos) << Run.Out;
    EXPECT_NE(Run.Out.find("\n  --double    "), std::string::npos) << Run.Out;
  }
  EXPECT_EQ(RunTool({"help", "diff"}).Out.find("--double"), std::string::npos);
}

// Where the standard output goes when it is lost.
enum class TLostOutput { FullDevice, ClosedPipe };

// Runs the tool with its standard output lost: /dev/full, or a pipe whose
// reading end is closed before the tool starts, with SIGPIPE ignored (as a
// shell or a Python parent may leave it). Err and Status as RunTool's.
TRun RunToolLosingOutput(const std::vector<std::string>& Arguments, const std::string& Input, TLostOutput Lost) {
  const TInputFile File(Input);
  int ErrPipe[2];
  int OutPipe[2] = {-1, -1};
  if (pipe(ErrPipe) != 0) return {};
  if (Lost == TLostOutput::ClosedPipe && pipe(OutPipe) != 0) return {};
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (Lost == TLostOutput::FullDevice) {
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
    posix_spawn_file_actions_addclose(&Actions, OutPipe[0]);
    close(OutPipe[0]);  // nobody reads: every write fails with EPIPE
  }
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
  posix_spawn_file_actions_addclose(&Actions, ErrPipe[0]);
  posix_spawn_file_actions_addopen(&Actions, 0, File.Path().c_str(), O_RDONLY, 0);
  // An ignored signal stays ignored across exec.
  struct sigaction Ignore = {}, Saved = {};
  Ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &Ignore, &Saved);
  pid_t Pid = 0;
  const int Spawned = SpawnTool(Pid, Actions, Arguments);
  sigaction(SIGPIPE, &Saved, nullptr);
  posix_spawn_file_actions_destroy(&Actions);
  close(ErrPipe[1]);
  if (OutPipe[1] >= 0) close(OutPipe[1]);
  TRun Run;
  if (Spawned != 0) {
    close(ErrPipe[0]);
    return Run;
  }
  char Buffer[4096];
  for (ssize_t Got; (Got = read(ErrPipe[0], Buffer, sizeof Buffer)) > 0;) Run.Err.append(Buffer, static_cast<size_t>(Got));
  close(ErrPipe[0]);
  int WaitStatus = 0;
  waitpid(Pid, &WaitStatus, 0);
  if (WIFEXITED(WaitStatus)) Run.Status = WEXITSTATUS(WaitStatus);
  return Run;
}

TEST(ToolOutputTest, LostOutputEndsTheRunWithStatusOne) {
  std::string ManyRows = "x\n";
  for (int Row = 0; Row < 100000; ++Row) ManyRows += std::to_string(Row) + "\n";
  const struct {
    std::vector<std::string> Arguments;
    std::string Input;
  } Cases[] = {
      {{"eval", "1+2"}, ""},
      {{"eval", "-"}, "1+2\n3*4\n"},
      {{"table", "x^2", "x=0:1:0.25"}, ""},
      {{"table", "--double", "x^2", "x=0:100000:1"}, ""},
      {{"map", "x*2"}, "x\n1\n2\n"},
      {{"map", "--double", "x*2"}, ManyRows},
      {{"functions"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Joined(Case.Arguments));
    const TRun Full = RunToolLosingOutput(Case.Arguments, Case.Input, TLostOutput::FullDevice);
    EXPECT_EQ(Full.Status, 1);
    EXPECT_EQ(Full.Err, "error: cannot write the output: No space left on device\n");
    const TRun Closed = RunToolLosingOutput(Case.Arguments, Case.Input, TLostOutput::ClosedPipe);
    EXPECT_EQ(Closed.Status, 1);
    EXPECT_EQ(Closed.Err, "error: cannot write the output: Broken pipe\n");
  }
}

TEST(ToolMapTest, AMalformedHugeFieldIsShownByItsBeginningAndLength) {
  const std::string Huge = std::string(2'000'000, '7') + "x";
  const TRun Run = RunToolOn({"map", "x"}, "x\n1\n" + Huge + "\n");
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Out, "x,value\n1,1\n");
  EXPECT_EQ(Run.Err, "error: line 3, column 1 (x): not a number: " + std::string(32, '7') +
                         "... (2000001 characters)\n");
  // Up to 40 characters the field is shown whole.
  const std::string Forty = std::string(39, '1') + "y";
  EXPECT_EQ(RunToolOn({"map", "x"}, "x\n" + Forty + "\n").Err,
            "error: line 2, column 1 (x): not a number: " + Forty + "\n");
}

}  // namespace
