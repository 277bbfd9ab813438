// The command-line tool, run as a subprocess: what it prints on stdout and
// stderr, and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/extended.h"
#include "quorix/quorix.h"

using namespace quorix;

extern char** environ;

namespace {

struct TRun {
  std::string Out;
  std::string Err;
  int Status = -1;  // the exit status; -1 when the tool did not exit normally
};

// Runs the tool with Arguments and collects both streams to their end.
TRun RunTool(const std::vector<std::string>& Arguments) {
  int OutPipe[2];
  int ErrPipe[2];
  if (pipe(OutPipe) != 0 || pipe(ErrPipe) != 0) return {};
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
  posix_spawn_file_actions_addclose(&Actions, OutPipe[0]);
  posix_spawn_file_actions_addclose(&Actions, ErrPipe[0]);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> Argv = {QUORIX_TOOL_PATH};
  Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> Pointers;
  for (std::string& A : Argv) Pointers.push_back(A.data());
  Pointers.push_back(nullptr);

  pid_t Pid = 0;
  const int Spawned = posix_spawn(&Pid, QUORIX_TOOL_PATH, &Actions, nullptr, Pointers.data(), environ);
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
  waitpid(Pid, &WaitStatus, 0);
  if (WIFEXITED(WaitStatus)) Run.Status = WEXITSTATUS(WaitStatus);
  return Run;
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

// The oracle for printed values: libc's exact conversion of the expected
// 80-bit value to 21 significant digits.
std::string Digits21(long double Value) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.21Lg", Value);
  return Text;
}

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
      {{"eval", "1.5E-3"}, Digits21(1.5E-3L)},
      {{"eval", "1E3"}, "1000"},
      {{"eval", ".5"}, "0.5"},
      {{"eval", "5."}, "5"},
      {{"eval", "-2.5"}, "-2.5"},
      {{"eval", "1/3"}, "0.333333333333333333342"},
      {{"eval", "pi"}, "3.14159265358979323851"},
      {{"eval", "1E-300/7"}, Digits21(1E-300L / 7)},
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
      {{"eval", "x", "x=pi/4"}, Digits21(X87Pi() / 4)},  // values are formulas
      {{"eval", "n", "n=0XFF"}, "255"},
      {{"eval", "y", "y=-2.5"}, "-2.5"},
      {{"eval", "x", "x=1/3"}, "0.333333333333333333342"},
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
    {{"eval", "bico(2^31,2^31)"}, "nan", "invalid operation"},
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

struct TErrorRow {
  std::vector<std::string> Arguments;
  std::string Err;
};

TEST(ToolEvalTest, CompileErrorShowsCodePositionAndCaret) {
  const TErrorRow Rows[] = {
      {{"eval", "z"}, "error 7 at 1: Unknown parameter Z\nZ\n^\n"},
      {{"eval", "x + z", "x=1"}, "error 7 at 3: Unknown parameter Z\nX+Z\n  ^\n"},
      {{"eval", "x-y", "x=1"}, "error 7 at 3: Unknown parameter Y\nX-Y\n  ^\n"},
      {{"eval", "2)"}, "error 1 at 2: No matching open bracket !\n2)\n ^\n"},
      {{"eval", "0X1G"}, "error 11 at 1: Error in number constant\n0X1G\n^\n"},
      {{"eval", "1+0b102"}, "error 11 at 3: Error in number constant\n1+0B102\n  ^\n"},
      {{"eval", ""}, "error 10 at 0: Formula not defined\n\n"},
      {{"eval", "1+*2"}, "error 6 at 3: Operator expected !\n1+*2\n  ^\n"},
      {{"eval", " sin ( 1 , 2 )"}, "error 4 at 8: Too many parameters for SIN\nSIN(1,2)\n       ^\n"},
      // a comma outside a call: a decimal comma does not drop the fraction
      {{"eval", "1,5"}, "error 3 at 2: Operator or function expected !\n1,5\n ^\n"},
      {{"eval", "(7,8)"}, "error 3 at 3: Operator or function expected !\n(7,8)\n  ^\n"},
      {{"eval", "x", "x=1,5"}, "error 3 at 2: Operator or function expected !\nx=1,5\n   ^\n"},
      // a call right after an operand
      {{"eval", "2sin(1)"}, "error 3 at 2: Operator or function expected !\n2SIN(1)\n ^\n"},
      // a bracket never closed: the caret stands where the ")" is missing
      {{"eval", "2*(3+4"}, "error 2 at 7: Closing bracket expected !\n2*(3+4\n      ^\n"},
      {{"eval", "sin(1"}, "error 2 at 6: Closing bracket expected !\nSIN(1\n     ^\n"},
      // an empty call names its function
      {{"eval", "max()"}, "error 5 at 5: Not enough parameters for MAX\nMAX()\n    ^\n"},
      {{"eval", "sin()"}, "error 5 at 5: Not enough parameters for SIN\nSIN()\n    ^\n"},
      // a literal beyond the range of the 80-bit format
      {{"eval", "1e5000"}, "error 11 at 1: Error in number constant\n1E5000\n^\n"},
      {{"eval", "2+1e5000"}, "error 11 at 3: Error in number constant\n2+1E5000\n  ^\n"},
      // An error in a value points into the argument as given.
      {{"eval", "x", "x=0X1G"}, "error 11 at 1: Error in number constant\nx=0X1G\n  ^\n"},
      {{"eval", "x", "x=2*y"}, "error 7 at 3: Unknown parameter Y\nx=2*Y\n    ^\n"},
      {{"eval", "x", "x="}, "error 10 at 0: Formula not defined\nx=\n"},
      // A bad name is the component's exception, not a compile error.
      {{"eval", "x", "1x=2"}, "error: Invalid character in Parameter 0 !\n"},
      {{"eval", "1", ".x=2"}, "error: Invalid character in Parameter 0 !\n"},
      {{"eval", "x", "x=1", "a+b=2"}, "error: Invalid character in Parameter 1 !\n"},
      {{"eval", "x", "x=1", "a(b=2"}, "error: Invalid character in Parameter 1 !\n"},
      {{"code", "z", "x"}, "error 7 at 1: Unknown parameter Z\nZ\n^\n"},
      {{"table", "x/k", "x=0:1:1"}, "error 7 at 3: Unknown parameter K\nX/K\n  ^\n"},
  };
  for (const TErrorRow& Row : Rows) {
    SCOPED_TRACE(Joined(Row.Arguments));
    const TRun Run = RunTool(Row.Arguments);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, Row.Err);
    EXPECT_EQ(Run.Status, 1);
  }
}

TEST(ToolUsageTest, WrongCommandLineExitsTwoWithProblemAndUsage) {
  struct Row {
    std::vector<std::string> Arguments;
    std::string Problem;  // the first line on stderr
    std::string Usage;    // how the usage that follows begins
  };
  const Row Rows[] = {
      {{}, "quorix: missing COMMAND", "usage: quorix COMMAND"},
      {{"frobnicate"}, "quorix: unknown command frobnicate", "usage: quorix COMMAND"},
      {{"eval"}, "quorix: missing FORMULA", "usage: quorix eval"},
      {{"eval", "x", "x"}, "quorix: expected NAME=VALUE, got \"x\"", "usage: quorix eval"},
      {{"eval", "x", "=5"}, "quorix: missing NAME in \"=5\"", "usage: quorix eval"},
      {{"eval", "--bogus", "1"}, "quorix: unknown option --bogus", "usage: quorix eval"},
      {{"eval", "x", "x=1", "X=2"}, "quorix: parameter X given twice", "usage: quorix eval"},
      {{"table", "x", "x=1"}, "quorix: missing NAME=FROM:TO:STEP", "usage: quorix table"},
      {{"table", "x", "x=0:1"}, "quorix: expected NAME=FROM:TO:STEP, got \"x=0:1\"", "usage: quorix table"},
      {{"table", "x", "x=0:1:0"}, "quorix: STEP must not be 0", "usage: quorix table"},
      {{"table", "x", "x=0:1:-1"}, "quorix: STEP leads away from TO", "usage: quorix table"},
      {{"table", "x", "x=1:0:0.5"}, "quorix: STEP leads away from TO", "usage: quorix table"},
      {{"table", "x", "x=0:1E9:1"}, "quorix: more than 1000000 rows", "usage: quorix table"},
      {{"table", "x+y", "x=0:1:1", "y=0:1:1"}, "quorix: more than one NAME=FROM:TO:STEP", "usage: quorix table"},
      {{"table", "--hex", "x", "x=0:1:1"}, "quorix: unknown option --hex", "usage: quorix table"},
      {{"code"}, "quorix: missing FORMULA", "usage: quorix code"},
      {{"code", "x", "x=1"}, "quorix: code takes parameter names without values, got \"x=1\"", "usage: quorix code"},
      {{"functions", "sin"}, "quorix: unexpected argument \"sin\"", "usage: quorix functions"},
      {{"constants", "--strict"}, "quorix: unknown option --strict", "usage: quorix constants"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(Joined(R.Arguments));
    const TRun Run = RunTool(R.Arguments);
    const auto ErrLines = Lines(Run.Err);
    ASSERT_GE(ErrLines.size(), 2u);
    EXPECT_EQ(ErrLines[0], R.Problem);
    EXPECT_EQ(ErrLines[1].rfind(R.Usage, 0), 0u) << ErrLines[1];
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Status, 2);
  }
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
  EXPECT_EQ(Rows[3], Digits21(3 * 0.1L) + "\t" + Digits21(3 * 0.1L));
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
  EXPECT_EQ(Lines(Run.Err).at(1), "quorix: FROM, TO and STEP must be finite");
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
  EXPECT_EQ(Out[11], "CodeEstimate 40");  // 20 for the body, 20 for entry and exit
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
  EXPECT_EQ(Out[0], "PI\t3.14159265358979323851");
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

}  // namespace
