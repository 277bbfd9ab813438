/*
 * Prepares Quorix, muparser and libmatheval to evaluate one formula each, doing the parsing in the
 * constructors so that a rejected text ends in an exception there. muparser first receives the
 * double functions defined here, then its variables, then the text. libmatheval gets only the
 * text, and its parameter names are kept for the later evaluations.
 */
#include "bench/peer_evaluators.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

using namespace quorix;

namespace {

// |x| rounded, then x (x-1) ... 2, as Quorix's fact does.
double Fact(double Value) {
  double X = std::nearbyint(std::fabs(Value));
  double Result = 1;
  for (int32_t N = static_cast<int32_t>(X); N > 1; --N) {
    Result *= X;
    X -= 1;
  }
  return Result;
}

// N (N-1) ... (N-K+1) / K!, as Quorix's bico does.
double Bico(double N, double K) {
  double KFactorial = 1, X = K;
  for (int32_t I = static_cast<int32_t>(K); I > 1; --I) {
    KFactorial *= X;
    X -= 1;
  }
  double Product = 1;
  X = N;
  for (int32_t I = static_cast<int32_t>(N), Stop = static_cast<int32_t>(N - K); I > Stop; --I) {
    Product *= X;
    X -= 1;
  }
  return Product / KFactorial;
}

// Sample standard deviation from the sum and the sum of squares of one pass.
double StdDev(const double* Values, int Count) {
  double Sum = 0, Squares = 0;
  for (int I = 0; I < Count; ++I) {
    Sum += Values[I];
    Squares += Values[I] * Values[I];
  }
  // Count must be at least 2, since the divisor is Count - 1. muparser passes the number of
  // arguments in the call as Count.
  return std::sqrt((Squares - Sum * Sum / Count) / (Count - 1));
}

// What Quorix's standard set has and muparser lacks, from libm.
double Floor(double X) { return std::floor(X); }
double Hypot(double X, double Y) { return std::hypot(X, Y); }
double Clamp(double X, double Low, double High) { return X < Low ? Low : X > High ? High : X; }

}  // namespace

TQuorixPeer::TQuorixPeer(const TPeerFormula& Formula) {
  TStringList Parameters;
  for (const std::string& Name : Formula.Parameters) Parameters.Add(Name);
  Q.AddStandardFunctions();
  Q.SetParameters(Parameters);
  Q.SetFormula(Formula.Text);
  TQuorixError Error;
  Q.Compile(Error);
  // Compile reports a refusal through Error, not by throwing, so the code is checked here and
  // turned into an exception that names the formula.
  if (Error.Code != 0) {
    throw std::runtime_error(Formula.Id + ": error " + std::to_string(Error.Code) + " at " +
                             std::to_string(Error.Position) + ": " + Error.Message);
  }
}

void DefineQuorixFunctions(mu::Parser& Parser) {
  Parser.DefineFun("fact", Fact);
  Parser.DefineFun("bico", Bico);
  Parser.DefineFun("stddev", StdDev);
  Parser.DefineFun("floor", Floor);
  Parser.DefineFun("hypot", Hypot);
  Parser.DefineFun("clamp", Clamp);
}

// The spare element keeps the array non-empty for a formula without parameters, such as bico.
TMuparserPeer::TMuparserPeer(const TPeerFormula& Formula)
    : Count(Formula.Parameters.size()), Variables(new double[Formula.Parameters.size() + 1]()) {
  DefineQuorixFunctions(Parser);
  for (size_t I = 0; I < Count; ++I) {
    // The trial Eval below runs on these values; 1 keeps quotients such as a/b away from a zero
    // divisor.
    Variables[I] = 1;
    Parser.DefineVar(Formula.Parameters[I], &Variables[I]);
  }
  Parser.SetExpr(Formula.MuparserText);
  Parser.Eval();
}

size_t TMuparserPeer::BytecodeBytes() const { return Parser.GetByteCode().GetSize() * sizeof(mu::SToken); }

TMathevalPeer::TMathevalPeer(const TPeerFormula& Formula)
    : Count(static_cast<int>(Formula.Parameters.size())), NameTexts(Formula.Parameters) {
  // The pointers lead into the strings of NameTexts, so that vector must not change once they are
  // taken.
  for (std::string& Name : NameTexts) Names.push_back(Name.data());
  // evaluator_create takes a non-const char pointer, hence the local copy.
  std::string Text = Formula.MathevalText;
  Evaluator = evaluator_create(Text.data());
  if (Evaluator == nullptr) throw std::runtime_error(Formula.Id + ": libmatheval refuses " + Text);
}

TMathevalPeer::~TMathevalPeer() {
  if (Evaluator != nullptr) evaluator_destroy(Evaluator);
}
