// Evaluation speed: a compiled formula called through Calc against a small
// tree-walking interpreter of the same formula, both in long double.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr const char* kSmallFormula = "sqrt(abs(x/2.5))*cos(x)";
constexpr const char* kLargeFormula =
    "sin(x)*cos(y)+sqrt(abs(x*y-2.5))/(1+exp(-x))-ln(1+x*x)*0.5+x^3-max(x,y,1)*arctan(y/3)";

// ---- The reference: a tree-walking interpreter ------------------------------------

struct TNode {
  char Op = 0;  // '#' number, 'x', 'y', '+', '-', '*', '/', '^', 'n' negate, 'f' function
  long double Value = 0;
  std::string Function;
  std::vector<std::unique_ptr<TNode>> Args;
};

// expr = term {("+"|"-") term}; term = unary {("*"|"/") unary};
// unary = "-" unary | power; power = atom {"^" atom}; atom = number | name | name "(" args ")" | "(" expr ")"
class TParser {
 public:
  // Blanks are not skipped and leftover text is not reported, so the formula must contain no
  // spaces: x + y would parse as x alone.
  explicit TParser(std::string Text) : Text_(std::move(Text)) {}
  std::unique_ptr<TNode> Parse() { return Expression(); }

 private:
  // The zero returned at the end matches no operator, which ends every loop that peeks without a
  // bounds check of its own.
  char Peek() const { return Pos_ < Text_.size() ? Text_[Pos_] : '\0'; }
  std::unique_ptr<TNode> Binary(char Op, std::unique_ptr<TNode> L, std::unique_ptr<TNode> R) {
    auto N = std::make_unique<TNode>();
    N->Op = Op;
    N->Args.push_back(std::move(L));
    N->Args.push_back(std::move(R));
    return N;
  }
  // Hanging the tree so far under each new operator makes it group to the left: x-y-1 is (x-y)-1.
  std::unique_ptr<TNode> Expression() {
    auto L = Term();
    while (Peek() == '+' || Peek() == '-') {
      const char Op = Text_[Pos_++];
      L = Binary(Op, std::move(L), Term());
    }
    return L;
  }
  std::unique_ptr<TNode> Term() {
    auto L = Unary();
    while (Peek() == '*' || Peek() == '/') {
      const char Op = Text_[Pos_++];
      L = Binary(Op, std::move(L), Unary());
    }
    return L;
  }
  // Takes the sign before the power, so -x^2 is -(x^2).
  std::unique_ptr<TNode> Unary() {
    if (Peek() != '-') return Power();
    ++Pos_;
    auto N = std::make_unique<TNode>();
    N->Op = 'n';
    N->Args.push_back(Unary());
    return N;
  }
  // Groups to the left as well: 2^3^2 is (2^3)^2 = 64, not 512. The exponent is an atom, so a
  // negative one needs parentheses.
  std::unique_ptr<TNode> Power() {
    auto L = Atom();
    while (Peek() == '^') {
      ++Pos_;
      L = Binary('^', std::move(L), Atom());
    }
    return L;
  }
  std::unique_ptr<TNode> Atom() {
    auto N = std::make_unique<TNode>();
    if (Peek() == '(') {
      ++Pos_;
      N = Expression();
      ++Pos_;  // ')'
      return N;
    }
    if (std::isdigit(static_cast<unsigned char>(Peek())) != 0 || Peek() == '.') {
      size_t Used = 0;
      N->Op = '#';
      // stold reads the longest number at this position and reports its length; for 2.5))*cos(x)
      // that is 3 characters.
      N->Value = std::stold(Text_.substr(Pos_), &Used);
      Pos_ += Used;
      return N;
    }
    std::string Name;
    while (std::isalnum(static_cast<unsigned char>(Peek())) != 0) Name += Text_[Pos_++];
    if (Peek() != '(') {
      // A variable is known by its first letter alone; Interpret has cases for x and y.
      N->Op = Name[0];
      return N;
    }
    ++Pos_;
    N->Op = 'f';
    N->Function = Name;
    for (;;) {
      N->Args.push_back(Expression());
      // Consumes the comma or the closing parenthesis after each argument, so max(x,y,1) gets
      // three arguments. A call has at least one.
      if (Text_[Pos_++] == ')') break;
    }
    return N;
  }

  std::string Text_;
  size_t Pos_ = 0;
};

// Evaluates children on demand through Arg. Function names are compared as strings one after the
// other at every call, which is part of the interpreter's measured cost.
long double Interpret(const TNode& N, long double X, long double Y) {
  auto Arg = [&](size_t K) { return Interpret(*N.Args[K], X, Y); };
  switch (N.Op) {
    case '#': return N.Value;
    case 'x': return X;
    case 'y': return Y;
    case '+': return Arg(0) + Arg(1);
    case '-': return Arg(0) - Arg(1);
    case '*': return Arg(0) * Arg(1);
    case '/': return Arg(0) / Arg(1);
    case '^': return powl(Arg(0), Arg(1));
    case 'n': return -Arg(0);
    default: break;
  }
  const std::string& F = N.Function;
  if (F == "sin") return sinl(Arg(0));
  if (F == "cos") return cosl(Arg(0));
  if (F == "sqrt") return sqrtl(Arg(0));
  if (F == "abs") return fabsl(Arg(0));
  if (F == "exp") return expl(Arg(0));
  if (F == "ln") return logl(Arg(0));
  if (F == "arctan") return atanl(Arg(0));
  if (F == "max") {
    long double M = Arg(0);
    for (size_t K = 1; K < N.Args.size(); ++K) M = std::max(M, Arg(K));
    return M;
  }
  throw std::runtime_error("unknown function " + F);
}

// ---- Benchmarks --------------------------------------------------------------------

void Compiled(benchmark::State& State, const char* Formula) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"x", "y"});
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  if (Error.Code != 0) {
    State.SkipWithError(Error.Message.c_str());
    return;
  }
  Extended Values[2] = {0.5L, 1.5L};
  long double X = 0.5L;
  for (auto _ : State) {
    Values[0] = X;
    // The 1 is the index of the last argument, not the number of arguments.
    benchmark::DoNotOptimize(Q.Calc(Values, 1));
    X += 0.001L;
  }
}

void Interpreted(benchmark::State& State, const char* Formula) {
  // Parsed outside the loop, so only the walk is timed.
  const std::unique_ptr<TNode> Tree = TParser(Formula).Parse();
  long double X = 0.5L;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Interpret(*Tree, X, 1.5L));
    X += 0.001L;
  }
}

// Reuses one TQuorix, so the time covers setting the formula and compiling it, but not creating
// the object.
void CompileOnce(benchmark::State& State, const char* Formula) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"x", "y"});
  for (auto _ : State) {
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    benchmark::DoNotOptimize(Q.Calc);
  }
}

BENCHMARK_CAPTURE(Compiled, Small, kSmallFormula);
BENCHMARK_CAPTURE(Interpreted, Small, kSmallFormula);
BENCHMARK_CAPTURE(Compiled, Large, kLargeFormula);
BENCHMARK_CAPTURE(Interpreted, Large, kLargeFormula);
BENCHMARK_CAPTURE(CompileOnce, Small, kSmallFormula);
BENCHMARK_CAPTURE(CompileOnce, Large, kLargeFormula);

}  // namespace
