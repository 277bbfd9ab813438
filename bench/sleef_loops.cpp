// The loops of sleef_loops.h. Count is a multiple of eight.
#include "bench/sleef_loops.h"

#include <immintrin.h>

#include "native/vector/sleef_functions.h"

// SLEEF's 3.5-ULP functions and its sincos, which the engine does not call
// (sleef_functions.h declares the engine's).
extern "C" {
// The target attribute enables AVX-512 for one function at a time, so callers must check the
// processor before entering a loop, as SleefLoop does.
__attribute__((target("avx512f"))) quorix::TSleefVector8 Sleef_sind8_u35avx512f(quorix::TSleefVector8);
__attribute__((target("avx512f"))) quorix::TSleefVector8 Sleef_cosd8_u35avx512f(quorix::TSleefVector8);
// Mirrors the pair SLEEF returns by value, sine first and cosine second; swapping the fields would
// mislabel the results.
struct TSleefPair8 {
  quorix::TSleefVector8 Sin;
  quorix::TSleefVector8 Cos;
};
__attribute__((target("avx512f"))) TSleefPair8 Sleef_sincosd8_u10avx512f(quorix::TSleefVector8);
}

namespace vector_bench {

namespace {

constexpr size_t kLanes = 8;

// The unaligned load lets From point at any double, such as the data of a std::vector; the cast
// keeps the bits and changes only the vector type.
__attribute__((target("avx512f"))) quorix::TSleefVector8 Load(const double* From) {
  return reinterpret_cast<quorix::TSleefVector8>(_mm512_loadu_pd(From));
}
__attribute__((target("avx512f"))) void Store(double* To, quorix::TSleefVector8 Value) {
  _mm512_storeu_pd(To, reinterpret_cast<__m512d>(Value));
}

__attribute__((target("avx512f"))) void SinCosU10(const double* X, const double* Y, double* Out, size_t Count) {
  // A step always handles eight whole lanes with no tail: Count = 10 would make the second step
  // touch elements 8 to 15.
  for (size_t i = 0; i < Count; i += kLanes) {
    Store(Out + i, Sleef_sind8_u10avx512f(Load(X + i)) * Sleef_cosd8_u10avx512f(Load(Y + i)));
  }
}

__attribute__((target("avx512f"))) void SinCosU35(const double* X, const double* Y, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; i += kLanes) {
    Store(Out + i, Sleef_sind8_u35avx512f(Load(X + i)) * Sleef_cosd8_u35avx512f(Load(Y + i)));
  }
}

// Y is unused but keeps the signature of TSleefLoop. Sine and cosine are separate calls on the
// same X, the counterpart of SinCosOfX's single call.
__attribute__((target("avx512f"))) void SinAndCosOfX(const double* X, const double* /*Y*/, double* Out,
                                                     size_t Count) {
  for (size_t i = 0; i < Count; i += kLanes) {
    Store(Out + i, Sleef_sind8_u10avx512f(Load(X + i)) * Sleef_cosd8_u10avx512f(Load(X + i)));
  }
}

__attribute__((target("avx512f"))) void SinCosOfX(const double* X, const double* /*Y*/, double* Out, size_t Count) {
  for (size_t i = 0; i < Count; i += kLanes) {
    const TSleefPair8 Pair = Sleef_sincosd8_u10avx512f(Load(X + i));
    Store(Out + i, Pair.Sin * Pair.Cos);
  }
}

}  // namespace

const TSleefLoopRow kSleefLoops[] = {
    {"sleef_u10_loop/sin(x)*cos(y)", SinCosU10},
    {"sleef_u35_loop/sin(x)*cos(y)", SinCosU35},
    {"sleef_u10_loop/sin(x)*cos(x)", SinAndCosOfX},
    {"sleef_u10_sincos_loop/sin(x)*cos(x)", SinCosOfX},
};
// Computed here because the header declares the array without a size, so sizeof cannot work there.
const size_t kSleefLoopCount = sizeof kSleefLoops / sizeof kSleefLoops[0];

}  // namespace vector_bench
