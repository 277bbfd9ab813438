// Each peer of the comparison set up for one formula of the set, with its
// parameters bound the way its users bind them: Quorix reads the row of
// values in place, muparser reads the double variables given to DefineVar
// (copied from the row before each Eval), libmatheval takes names and values
// with every evaluation.
#pragma once

#include <matheval.h>
#include <muParser.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_formulas.h"
#include "quorix/quorix.h"

// The parameter values in the form a peer reads them.
template <typename T>
std::vector<T> ConvertValues(const TValueTable& Table) {
  return std::vector<T>(Table.Values.begin(), Table.Values.end());
}

class TQuorixPeer {
 public:
  // Throws std::runtime_error with the compile error.
  explicit TQuorixPeer(const TPeerFormula& Formula);
  TQuorixPeer(const TQuorixPeer&) = delete;
  TQuorixPeer& operator=(const TQuorixPeer&) = delete;

  bool HasDoubleEntry() const { return Q.CalcDouble != &quorix::NotCompiledDouble; }
  int32_t High() const { return Q.Parameters().Count() - 1; }

  quorix::TQuorix Q{nullptr};
};

// The functions of the set that muparser lacks: fact, bico and stddev, with
// the same algorithms as Quorix's, in double; floor, hypot and clamp of the
// mix from libm.
void DefineQuorixFunctions(mu::Parser& Parser);

class TMuparserPeer {
 public:
  // Formula.MuparserText must not be empty. Parses at once (muparser parses
  // lazily, on the first Eval); throws mu::Parser::exception_type.
  explicit TMuparserPeer(const TPeerFormula& Formula);
  TMuparserPeer(const TMuparserPeer&) = delete;
  TMuparserPeer& operator=(const TMuparserPeer&) = delete;

  double Evaluate(const double* Row) {
    std::copy(Row, Row + Count, Variables.get());
    return Parser.Eval();
  }
  // The bytecode the parser built: tokens times their size.
  size_t BytecodeBytes() const;

  size_t Count;
  std::unique_ptr<double[]> Variables;  // DefineVar keeps their addresses
  mu::Parser Parser;
};

class TMathevalPeer {
 public:
  // Formula.MathevalText must not be empty; throws std::runtime_error when
  // libmatheval refuses the text.
  explicit TMathevalPeer(const TPeerFormula& Formula);
  ~TMathevalPeer();
  TMathevalPeer(const TMathevalPeer&) = delete;
  TMathevalPeer& operator=(const TMathevalPeer&) = delete;

  double Evaluate(const double* Row) {
    // libmatheval takes the values as non-const but only reads them.
    return evaluator_evaluate(Evaluator, Count, Names.data(), const_cast<double*>(Row));
  }

  int Count;
  std::vector<std::string> NameTexts;
  std::vector<char*> Names;
  void* Evaluator = nullptr;
};
