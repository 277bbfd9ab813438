// quorix diff: the derivative's text, its value, and the errors, through the
// tool as a user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "quorix/quorix.h"

namespace quorix {
namespace {

// Each test passes a shell-quoted argument string to the tool and checks the merged output and
// exit status it gets back. Status stays -1 when the pipe cannot be opened or the tool does not
// exit normally, so neither case can match an expected status. The first test also compiles the
// printed derivative in-process and compares it numerically with a known formula, so it does not
// depend on how the text is arranged.
struct TRun {
  int Status = -1;
  std::string Output;  // stdout and stderr
};

TRun RunTool(const std::string& Arguments) {
  TRun Run;
  const std::string Command = std::string(QUORIX_TOOL_PATH) + " " + Arguments + " 2>&1";
  std::FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Run;
  char Buffer[4096];
  // Reads to end of file before pclose, so a long output cannot fill the pipe and block the tool.
  for (size_t Got; (Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;) Run.Output.append(Buffer, Got);
  const int Status = pclose(Pipe);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

TEST(ToolDiffTest, TheDerivativeOfSinTimesSquareEqualsTheTextbookFormula) {
  const TRun Run = RunTool("diff 'sin(x)*x^2' x");
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  ASSERT_FALSE(Run.Output.empty());
  const std::string Printed = Run.Output.substr(0, Run.Output.find('\n'));
  TQuorix Derivative(nullptr);
  TQuorix Textbook(nullptr);
  for (auto [Q, Text] : {std::pair{&Derivative, Printed}, std::pair{&Textbook, std::string("cos(x)*x^2+2*x*sin(x)")}}) {
    Q->Parameters().Add("X");
    Q->SetFormula(Text);
    TQuorixError Error;
    Q->Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Text;
  }
  // Rounding that builds up in X does no harm, as both formulas get the same Value.
  for (long double X = -20; X <= 20; X += 0.173L) {
    const Extended Value = X;
    const long double Got = Derivative.Calc(&Value, 0);
    const long double Want = Textbook.Calc(&Value, 0);
    // The bound is relative above 1 and absolute below: 4e-13 where Want is 400, 1e-15 near a
    // zero.
    EXPECT_NEAR(static_cast<double>(Got), static_cast<double>(Want), 1e-15 * std::max(1.0, std::fabs(static_cast<double>(Want))))
        << static_cast<double>(X);
  }
}

TEST(ToolDiffTest, EvalPrintsTheValueAfterTheText) {
  const TRun Run = RunTool("diff 'x*y^3' y --eval x=2 y=3");
  EXPECT_EQ(Run.Status, 0);
  // At x=2, y=3 this is 2*(3*9) = 54.
  EXPECT_EQ(Run.Output, "X*(3*Y^2)\n54\n");
}

TEST(ToolDiffTest, ErrorsEndWithStatusOneOrTwo) {
  struct TRow {
    const char* Arguments;
    int Status;
    const char* Output;
  };
  // Status 1 is for errors in the formula or its derivative, 2 for a wrong command line; position
  // 0 prints no caret line.
  const TRow Rows[] = {
      {"diff 'fact(x)+x' x", 1, "error 12 at 1: No derivative for FACT\nfact(x)+x\n^\n"},
      {"diff 'x+1' y", 1, "error 13 at 0: Not a parameter of the formula Y\nx+1\n"},
      {"diff 'x+1' x x=2", 2, "quorix diff: NAME=VALUE needs --eval (see 'quorix diff --help')\n"},
      {"diff --double x x", 2, "quorix diff: unknown option --double (see 'quorix diff --help')\n"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Arguments);
    const TRun Run = RunTool(Row.Arguments);
    EXPECT_EQ(Run.Status, Row.Status);
    EXPECT_EQ(Run.Output, Row.Output);
  }
}

}  // namespace
}  // namespace quorix
