/*
 * Binds one formula's text to TinyExpr and evaluates it. The constructor fills the variable array
 * with ones and calls Compile, which ties each parameter name to its slot by address and adds the
 * helper functions. Evaluate then copies a row into those slots before te_eval reads them, so the
 * array must not move while the expression lives.
 */
#include "bench/peer_tinyexpr.h"

#include <tinyexpr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

double Max3(double A, double B, double C) { return std::max(std::max(A, B), C); }
double Mean3(double A, double B, double C) { return (A + B + C) / 3; }
double Hypot(double X, double Y) { return std::hypot(X, Y); }
double Clamp(double X, double Low, double High) { return X < Low ? Low : X > High ? High : X; }
double Greater(double A, double B) { return A > B ? 1 : 0; }
double Choice(double Condition, double Then, double Else) { return Condition != 0 ? Then : Else; }

}  // namespace

TTinyexprPeer::TTinyexprPeer(const TPeerFormula& F)
    : Formula(F), Count(F.Parameters.size()), Variables(new double[F.Parameters.size() + 1]()) {
  for (size_t I = 0; I < Count; ++I) Variables[I] = 1;
  Compile();
}

TTinyexprPeer::~TTinyexprPeer() { te_free(Expression); }

void TTinyexprPeer::Compile() {
  std::vector<te_variable> Bindings;
  for (size_t I = 0; I < Count; ++I) {
    Bindings.push_back({Formula.Parameters[I].c_str(), &Variables[I], TE_VARIABLE, nullptr});
  }
  // TE_FLAG_PURE lets TinyExpr fold a call whose arguments are constants at compile time.
  Bindings.push_back({"max", reinterpret_cast<const void*>(&Max3), TE_FUNCTION3 | TE_FLAG_PURE, nullptr});
  Bindings.push_back({"mean", reinterpret_cast<const void*>(&Mean3), TE_FUNCTION3 | TE_FLAG_PURE, nullptr});
  Bindings.push_back({"hypot", reinterpret_cast<const void*>(&Hypot), TE_FUNCTION2 | TE_FLAG_PURE, nullptr});
  Bindings.push_back({"clamp", reinterpret_cast<const void*>(&Clamp), TE_FUNCTION3 | TE_FLAG_PURE, nullptr});
  Bindings.push_back({"gt", reinterpret_cast<const void*>(&Greater), TE_FUNCTION2 | TE_FLAG_PURE, nullptr});
  Bindings.push_back({"if", reinterpret_cast<const void*>(&Choice), TE_FUNCTION3 | TE_FLAG_PURE, nullptr});
  // The first call passes null, which te_free ignores. A refused text leaves Expression null, so a
  // throw from the constructor leaks no expression.
  te_free(Expression);
  int Error = 0;
  Expression = te_compile(Formula.TinyexprText.c_str(), Bindings.data(), static_cast<int>(Bindings.size()), &Error);
  if (Expression == nullptr) {
    throw std::runtime_error(Formula.Id + ": TinyExpr refuses " + Formula.TinyexprText + " at " +
                             std::to_string(Error));
  }
}

double TTinyexprPeer::Value() const { return te_eval(Expression); }
