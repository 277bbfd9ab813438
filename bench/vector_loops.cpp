// Compiled with -O3 -march=native -ffast-math: -ffast-math is what lets
// glibc's <math.h> declare libmvec's vector functions, and it also lets the
// compiler contract and reorder the arithmetic (Quorix's vector engine does
// neither).
#include "bench/vector_loops.h"

#include <cmath>

namespace vector_bench {

namespace {

void Fma(const double* X, const double* Y, const double* Z, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = X[i] * Y[i] + Z[i];
}
void Rational(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = (X[i] + Y[i]) * (X[i] - Y[i]) / (X[i] * Y[i] + 1);
}
void Polynomial(const double* X, const double* Y, const double* Z, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    Out[i] = X[i] * X[i] * X[i] - 2 * X[i] * Y[i] + 3 * Y[i] * Z[i] - Z[i] / 7;
  }
}
void SinCos(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = std::sin(X[i]) * std::cos(Y[i]);
}
void Gauss(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = std::exp(-X[i] * X[i] / 2) * std::cos(Y[i]);
}
void Plot(const double* X, const double*, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = std::sqrt(std::fabs(X[i] / 2.5)) * std::cos(X[i]);
}

}  // namespace

const TLoopFormula kLoopFormulas[] = {
    {"x*y+z", Fma},
    {"(x+y)*(x-y)/(x*y+1)", Rational},
    {"x*x*x-2*x*y+3*y*z-z/7", Polynomial},
    {"sin(x)*cos(y)", SinCos},
    {"exp(-x*x/2)*cos(y)", Gauss},
    {"sqrt(abs(x/2.5))*cos(x)", Plot},
};
const size_t kLoopFormulaCount = sizeof kLoopFormulas / sizeof kLoopFormulas[0];

}  // namespace vector_bench
