// The vector benchmark's formulas written in C++ over the arrays, compiled by
// g++ -O3 -march=native -ffast-math (bench/CMakeLists.txt): the compiler's
// own vectorised loop, with libmvec's vector sin, cos and exp.
#pragma once

#include <cstddef>

namespace vector_bench {

struct TLoopFormula {
  const char* Formula;  // the same formula in Quorix's language
  void (*Loop)(const double* X, const double* Y, const double* Z, double* Out, size_t Count);
};

extern const TLoopFormula kLoopFormulas[];
extern const size_t kLoopFormulaCount;

}  // namespace vector_bench
