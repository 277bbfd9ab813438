// SLEEF's vector functions (libsleef) that the vector engine calls: the
// 1-ULP ones, hypot's 0.5-ULP one and the exact fmod.
// <sleef.h> declares its AVX2 and AVX-512 functions only to code compiled
// for those sets, and the library is built for every x86-64 processor, so
// they are declared here with the same types (__m256d and __m512d are these
// vector types). The engine only takes their addresses; code that calls one
// directly must be compiled for its set. Each declaration carries its set as
// well: clang refuses a direct call that passes a vector argument to a
// function it believes lacks that set (the argument's ABI would differ).
#pragma once

namespace quorix {

using TSleefVector4 = double __attribute__((vector_size(32)));
using TSleefVector8 = double __attribute__((vector_size(64)));

}  // namespace quorix

#define QUORIX_SLEEF_AVX2 __attribute__((target("avx2,fma")))
#define QUORIX_SLEEF_AVX512 __attribute__((target("avx512f")))

extern "C" {
#define QUORIX_SLEEF_UNARY(name)                                                      \
  QUORIX_SLEEF_AVX2 quorix::TSleefVector4 Sleef_##name##d4_u10avx2(quorix::TSleefVector4); \
  QUORIX_SLEEF_AVX512 quorix::TSleefVector8 Sleef_##name##d8_u10avx512f(quorix::TSleefVector8);
QUORIX_SLEEF_UNARY(sin)
QUORIX_SLEEF_UNARY(cos)
QUORIX_SLEEF_UNARY(tan)
QUORIX_SLEEF_UNARY(asin)
QUORIX_SLEEF_UNARY(acos)
QUORIX_SLEEF_UNARY(atan)
QUORIX_SLEEF_UNARY(sinh)
QUORIX_SLEEF_UNARY(cosh)
QUORIX_SLEEF_UNARY(tanh)
QUORIX_SLEEF_UNARY(asinh)
QUORIX_SLEEF_UNARY(acosh)
QUORIX_SLEEF_UNARY(atanh)
QUORIX_SLEEF_UNARY(exp)
QUORIX_SLEEF_UNARY(log)
QUORIX_SLEEF_UNARY(log10)
QUORIX_SLEEF_UNARY(log2)
QUORIX_SLEEF_UNARY(cbrt)
#undef QUORIX_SLEEF_UNARY
QUORIX_SLEEF_AVX2 quorix::TSleefVector4 Sleef_powd4_u10avx2(quorix::TSleefVector4, quorix::TSleefVector4);
QUORIX_SLEEF_AVX512 quorix::TSleefVector8 Sleef_powd8_u10avx512f(quorix::TSleefVector8, quorix::TSleefVector8);
QUORIX_SLEEF_AVX2 quorix::TSleefVector4 Sleef_atan2d4_u10avx2(quorix::TSleefVector4, quorix::TSleefVector4);
QUORIX_SLEEF_AVX512 quorix::TSleefVector8 Sleef_atan2d8_u10avx512f(quorix::TSleefVector8, quorix::TSleefVector8);
// hypot: SLEEF's 0.5-ULP variant (it has no 1-ULP one).
QUORIX_SLEEF_AVX2 quorix::TSleefVector4 Sleef_hypotd4_u05avx2(quorix::TSleefVector4, quorix::TSleefVector4);
QUORIX_SLEEF_AVX512 quorix::TSleefVector8 Sleef_hypotd8_u05avx512f(quorix::TSleefVector8, quorix::TSleefVector8);
// fmod is exact: no accuracy in its name.
QUORIX_SLEEF_AVX2 quorix::TSleefVector4 Sleef_fmodd4_avx2(quorix::TSleefVector4, quorix::TSleefVector4);
QUORIX_SLEEF_AVX512 quorix::TSleefVector8 Sleef_fmodd8_avx512f(quorix::TSleefVector8, quorix::TSleefVector8);
}

#undef QUORIX_SLEEF_AVX512
#undef QUORIX_SLEEF_AVX2
