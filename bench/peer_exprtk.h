// ExprTk as a peer of the comparison: its parameters are doubles registered
// in a symbol table (copied from the row before each value()). The header
// of ExprTk stays inside peer_exprtk.cpp, the one translation unit that
// instantiates it (it takes minutes and a gigabyte to compile).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "bench/peer_formulas.h"

class TExprtkPeer {
 public:
  // Formula.ExprtkText must not be empty; throws std::runtime_error with
  // ExprTk's message when it refuses the text.
  explicit TExprtkPeer(const TPeerFormula& Formula);
  ~TExprtkPeer();
  TExprtkPeer(const TExprtkPeer&) = delete;
  TExprtkPeer& operator=(const TExprtkPeer&) = delete;

  double Evaluate(const double* Row) {
    std::copy(Row, Row + Count, Variables.get());
    return Value();
  }
  // Parses the text again into a new expression, as a compile.
  void Compile();

 private:
  double Value() const;

  struct TState;
  size_t Count;
  std::unique_ptr<double[]> Variables;  // the symbol table keeps their addresses
  std::unique_ptr<TState> State;
};
