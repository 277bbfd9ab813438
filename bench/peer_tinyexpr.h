// TinyExpr as a peer of the comparison: its parameters are doubles bound by
// address at te_compile (copied from the row before each te_eval). What
// Quorix's formulas use and TinyExpr lacks (max, mean, hypot, clamp, a
// comparison and a choice, which computes both arms) are user functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "bench/peer_formulas.h"

struct te_expr;

class TTinyexprPeer {
 public:
  // Formula.TinyexprText must not be empty; throws std::runtime_error with
  // the position TinyExpr names when it refuses the text.
  explicit TTinyexprPeer(const TPeerFormula& Formula);
  ~TTinyexprPeer();
  TTinyexprPeer(const TTinyexprPeer&) = delete;
  TTinyexprPeer& operator=(const TTinyexprPeer&) = delete;

  double Evaluate(const double* Row) {
    std::copy(Row, Row + Count, Variables.get());
    return Value();
  }
  // te_compile of the text into a new expression (the old one freed).
  void Compile();

 private:
  double Value() const;

  const TPeerFormula& Formula;
  size_t Count;
  std::unique_ptr<double[]> Variables;
  te_expr* Expression = nullptr;
};
