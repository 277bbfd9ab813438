// Positive (or signed) values M * 2^(N - 127) with a 128-bit significand,
// for the kernels that form an intermediate argument to about 2^-120 before
// the one rounding to 64 bits: products, sums, square roots and quotients in
// 64- and 128-bit integers only (the x87 stack belongs to the formula).
#pragma once

#include <cmath>
#include <cstdint>

#include "native/math/binomial_kernel.h"
#include "native/math/kernel_call.h"

namespace quorix::wide {

constexpr TUint128 kOne = 1;

inline uint64_t High(TUint128 V) { return static_cast<uint64_t>(V >> 64); }
inline uint64_t Low(TUint128 V) { return static_cast<uint64_t>(V); }

// A positive M * 2^(N - 127), M's top bit set; or zero.
struct TWide {
  TUint128 M = 0;
  int32_t N = 0;
  bool Negative = false;
};

inline TWide Normalized(TUint128 M, int32_t N, bool Negative) {
  if (M == 0) return {};
  const int32_t Lead = High(M) != 0 ? 127 - __builtin_clzll(High(M)) : 63 - __builtin_clzll(Low(M));
  return {M << (127 - Lead), N - (127 - Lead), Negative};
}

inline TUint128 MulHigh(TUint128 A, TUint128 B) {
  return static_cast<TUint128>(High(A)) * High(B) + ((static_cast<TUint128>(High(A)) * Low(B)) >> 64) +
         ((static_cast<TUint128>(Low(A)) * High(B)) >> 64);
}

inline TUint128 MulHigh64(TUint128 A, uint64_t B) {
  return static_cast<TUint128>(High(A)) * B + ((static_cast<TUint128>(Low(A)) * B) >> 64);
}

// Rounded to nearest even: the 64-bit significand with the value's own
// exponent, Scale 0 (fscale by 0 is exact).
inline TKernelOutcome Rounded(const TWide& W) {
  if (W.M == 0) return {static_cast<int32_t>(TKernelFinish::Scale), kExtendedZero, kExtendedZero};
  uint64_t Significand = High(W.M);
  const uint64_t Rest = Low(W.M);
  int32_t N = W.N;
  const uint64_t Up = static_cast<uint64_t>(Rest > kExtendedIntegerBit) |
                      (static_cast<uint64_t>(Rest == kExtendedIntegerBit) & Significand);
  Significand += Up & 1;
  if (Significand == 0) {
    Significand = kExtendedIntegerBit;
    ++N;
  }
  const auto SignExponent =
      static_cast<uint16_t>((W.Negative ? kExtendedSign : 0) | static_cast<uint16_t>(kExtendedBias + N));
  return {static_cast<int32_t>(TKernelFinish::Scale), {Significand, SignExponent}, kExtendedZero};
}

inline TWide WideOf(TExtendedBits X) {
  const int32_t Exponent = (X.SignExponent & kExtendedExponentMask) - kExtendedBias;
  return {static_cast<TUint128>(X.Significand) << 64, Exponent, false};
}

inline TWide Times(const TWide& A, const TWide& B) { return Normalized(MulHigh(A.M, B.M), A.N + B.N + 1, false); }

// A + B for positive A, B.
inline TWide Plus(const TWide& A, const TWide& B) {
  const TWide& Big = A.N >= B.N ? A : B;
  const TWide& Small = A.N >= B.N ? B : A;
  const int32_t Apart = Big.N - Small.N + 1;
  const TUint128 Aligned = Apart >= 128 ? 0 : Small.M >> Apart;
  return Normalized((Big.M >> 1) + Aligned, Big.N + 1, false);
}

// sqrt A: 1/sqrt from double precision, one Newton step in 128 bits, then
// one correction of the square root itself.
inline TWide SquareRoot(const TWide& A) {
  const bool Odd = (A.N & 1) != 0;
  const TUint128 V = Odd ? A.M : A.M >> 1;  // m' * 2^126, m' = m or 2m in [1, 4)
  const int32_t Half = (Odd ? A.N - 1 : A.N) / 2;
  const double Estimate = 1 / std::sqrt(std::ldexp(static_cast<double>(High(V)), -62));
  TUint128 Z = static_cast<TUint128>(static_cast<uint64_t>(std::ldexp(Estimate, 63))) << 64;  // 1/sqrt(m') * 2^127
  // z += z (1 - m' z^2) / 2
  const TUint128 VZ2 = MulHigh(V, MulHigh(Z, Z));  // m' z^2 * 2^124
  const TUint128 One124 = kOne << 124;
  const TUint128 ZError = MulHigh(Z, VZ2 > One124 ? VZ2 - One124 : One124 - VZ2) << 3;
  Z = VZ2 > One124 ? Z - ZError : Z + ZError;
  // s = m' z, then s += z (m' - s^2) / 2
  TUint128 Root = MulHigh(V, Z);                          // s * 2^125
  const TUint128 Square = MulHigh(Root, Root);            // s^2 * 2^122
  const TUint128 Target = V >> 4;                         // m' * 2^122
  const TUint128 RError = MulHigh(Z, Square > Target ? Square - Target : Target - Square) << 3;
  Root = Square > Target ? Root - RError : Root + RError;
  return Normalized(Root, Half + 2, false);
}

// 2^127 / (DivisorHigh + 1) for DivisorHigh >= 2^63, as one 64-bit division
// (rdx:rax / r64 needs rdx below the divisor; all ones would wrap to 0):
// below 2^64 / beta by at most 2^-62 relative.
inline uint64_t ReciprocalEstimate(uint64_t DivisorHigh) {
  if (DivisorHigh == ~0ull) return kExtendedIntegerBit;
  uint64_t Quotient;
  uint64_t Remainder;
  asm("divq %[d]" : "=a"(Quotient), "=d"(Remainder) : "a"(0ull), "d"(kExtendedIntegerBit), [d] "r"(DivisorHigh + 1));
  return Quotient;
}

// A / B for positive A, B.
inline TWide Over(const TWide& A, const TWide& B) {
  // 2^127 / beta (beta = B.M * 2^-127) by one Newton step on a 64-bit estimate.
  const TUint128 Y = static_cast<TUint128>(ReciprocalEstimate(High(B.M))) << 63;
  const TUint128 Error = (kOne << 126) - MulHigh(B.M, Y);  // (1 - beta y) * 2^126
  const TUint128 Reciprocal = Y + MulHigh(Y, Error << 2);
  // (A.M / 2) / B.M * 2^126, below 2^126
  return Normalized(MulHigh(A.M >> 1, Reciprocal), A.N - B.N + 2, false);
}

}  // namespace quorix::wide
