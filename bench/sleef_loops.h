// SLEEF's own functions in a plain loop over the arrays, no engine around
// them (eight lanes, AVX-512): the floor of the vector engine's
// sin(x)*cos(y), SLEEF's 3.5-ULP functions beside its 1-ULP ones, and its
// sincos beside sin and cos of one argument.
#pragma once

#include <cstddef>

namespace vector_bench {

using TSleefLoop = void (*)(const double* X, const double* Y, double* Out, size_t Count);

struct TSleefLoopRow {
  const char* Name;
  TSleefLoop Loop;
};

extern const TSleefLoopRow kSleefLoops[];
extern const size_t kSleefLoopCount;

}  // namespace vector_bench
