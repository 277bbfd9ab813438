// Compiled with -O3 -march=native -ffast-math: -ffast-math is what lets
// glibc's <math.h> declare libmvec's vector functions, and it also lets the
// compiler contract and reorder the arithmetic (Quorix's vector engine does
// neither).
#include "bench/vector_loops.h"

#include <cmath>

namespace vector_bench {

namespace {

// Shares one signature with the other loops so the table can hold its address; a loop that ignores
// an input leaves that parameter unnamed. Out needs room for Count values, and a Count of zero
// writes nothing.
void Fma(const double* X, const double* Y, const double* Z, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = X[i] * Y[i] + Z[i];
}
void Rational(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  // The divisor is zero where x*y is -1. For x=3, y=2 the result is 5*1/7.
  for (size_t i = 0; i < Count; ++i) Out[i] = (X[i] + Y[i]) * (X[i] - Y[i]) / (X[i] * Y[i] + 1);
}
void Polynomial(const double* X, const double* Y, const double* Z, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    // For x=2, y=1, z=7 the terms are 8 - 4 + 21 - 1 = 24.
    Out[i] = X[i] * X[i] * X[i] - 2 * X[i] * Y[i] + 3 * Y[i] * Z[i] - Z[i] / 7;
  }
}
void SinCos(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = std::sin(X[i]) * std::cos(Y[i]);
}
void Gauss(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  // The minus binds to the first X[i], which gives the same value as negating the square: x=2
  // yields exp(-2).
  for (size_t i = 0; i < Count; ++i) Out[i] = std::exp(-X[i] * X[i] / 2) * std::cos(Y[i]);
}
void Plot(const double* X, const double*, const double*, double* Out, size_t Count) {
  // fabs keeps the root real for negative x: -10 gives sqrt(4) = 2 before the cosine factor.
  for (size_t i = 0; i < Count; ++i) Out[i] = std::sqrt(std::fabs(X[i] / 2.5)) * std::cos(X[i]);
}

// The formulas with powers and tanh, written as a C++ programmer would
// (x^2 as x*x, x^2.5 as pow).
void Linear(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = (X[i] * 2 + 1) * (Y[i] - 3) / (X[i] + 4);
}
void Gaussian(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  // The minus applies to the first difference only, so the product stays negative or zero: x=3,
  // y=1 gives -2*2/2 = -2.
  for (size_t i = 0; i < Count; ++i) Out[i] = std::exp(-(X[i] - Y[i]) * (X[i] - Y[i]) / 2);
}
void Length(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = std::sqrt(X[i] * X[i] + Y[i] * Y[i]);
}
void PowerTwoAndAHalf(const double* X, const double*, const double*, double* Out, size_t Count) {
  // Needs x >= 0 for a real result; x=4 gives 32.
  for (size_t i = 0; i < Count; ++i) Out[i] = std::pow(X[i], 2.5);
}
void Cubic(const double* X, const double*, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = X[i] * X[i] * X[i] - 2 * X[i] * X[i] + X[i] - 1;
}
void Tanh(const double* X, const double* Y, const double*, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Out[i] = std::tanh(X[i] - Y[i]);
}

}  // namespace

// Each text must describe the same arithmetic as the loop beside it, since nothing here checks the
// pairing.
const TLoopFormula kLoopFormulas[] = {
    {"x*y+z", Fma},
    {"(x+y)*(x-y)/(x*y+1)", Rational},
    {"x*x*x-2*x*y+3*y*z-z/7", Polynomial},
    {"sin(x)*cos(y)", SinCos},
    {"exp(-x*x/2)*cos(y)", Gauss},
    {"sqrt(abs(x/2.5))*cos(x)", Plot},
    {"(x*2+1)*(y-3)/(x+4)", Linear},
    {"exp(-(x-y)^2/2)", Gaussian},
    {"sqrt(x^2+y^2)", Length},
    {"x^2.5", PowerTwoAndAHalf},
    {"x^3-2*x^2+x-1", Cubic},
    {"tanh(x-y)", Tanh},
};
// Computed here because the header declares the array without a size, so sizeof cannot work there.
const size_t kLoopFormulaCount = sizeof kLoopFormulas / sizeof kLoopFormulas[0];

}  // namespace vector_bench
