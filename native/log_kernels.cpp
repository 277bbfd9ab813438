// The logarithms in 64- and 128-bit integers (see the header for the method
// and the bound).
#include "native/log_kernels.h"

#include "native/kernel_call.h"

namespace quorix {

namespace {

struct TLogEntry {
  uint64_t Inverse;  // inv_j * 2^63
  uint64_t High;     // -ln(inv_j) * 2^127, two words
  uint64_t Low;
};

#include "native/log_table.inc"

__extension__ typedef __int128 TInt128;

constexpr int32_t kTableBits = 8;
constexpr int32_t kSumScale = 113;  // the fixed point of the sum: |ln x| < 2^14
constexpr TUint128 kOne = 1;

uint64_t High(TUint128 V) { return static_cast<uint64_t>(V >> 64); }
uint64_t Low(TUint128 V) { return static_cast<uint64_t>(V); }
constexpr TUint128 Join(uint64_t H, uint64_t L) { return static_cast<TUint128>(H) << 64 | L; }

constexpr TUint128 kLn2 = Join(kLn2At113[0], kLn2At113[1]);
constexpr TUint128 kInverseLn2 = Join(kInverseLn2At127[0], kInverseLn2At127[1]);
constexpr TUint128 kInverseLn10 = Join(kInverseLn10At128[0], kInverseLn10At128[1]);

// P's coefficients at 2^63: 1/2 - r/3 + r^2 (1/4 - r/5) + r^4 (1/6 - r/7 + r^2/8).
constexpr int64_t Reciprocal63(int64_t K) { return static_cast<int64_t>((kOne << 63) / static_cast<TUint128>(K)); }
constexpr int64_t kHalf = Reciprocal63(2), kThird = Reciprocal63(3), kQuarter = Reciprocal63(4),
                  kFifth = Reciprocal63(5), kSixth = Reciprocal63(6), kSeventh = Reciprocal63(7),
                  kEighth = Reciprocal63(8);

int64_t Product63(int64_t A, int64_t B) { return static_cast<int64_t>((static_cast<TInt128>(A) * B) >> 63); }

// P(r) * 2^63 from S = r * 2^71 (|S| < 2^62): within 0.4987 .. 0.5014.
int64_t TailPolynomial(int64_t S) {
  const int64_t R = S >> 8;  // r * 2^63
  const int64_t R2 = Product63(R, R);
  const int64_t R4 = Product63(R2, R2);
  const int64_t A = kHalf - Product63(R, kThird);
  const int64_t B = kQuarter - Product63(R, kFifth);
  const int64_t C = kSixth - Product63(R, kSeventh) + Product63(R2, kEighth);
  return A + Product63(R2, B) + Product63(R4, C);
}

// A positive M * 2^(N - 127), M's top bit set; or zero.
struct TWide {
  TUint128 M = 0;
  int32_t N = 0;
  bool Negative = false;
};

TWide Normalized(TUint128 M, int32_t N, bool Negative) {
  if (M == 0) return {};
  const int32_t Lead = High(M) != 0 ? 127 - __builtin_clzll(High(M)) : 63 - __builtin_clzll(Low(M));
  return {M << (127 - Lead), N - (127 - Lead), Negative};
}

TUint128 MulHigh(TUint128 A, TUint128 B) {
  return static_cast<TUint128>(High(A)) * High(B) + ((static_cast<TUint128>(High(A)) * Low(B)) >> 64) +
         ((static_cast<TUint128>(Low(A)) * High(B)) >> 64);
}

TUint128 MulHigh64(TUint128 A, uint64_t B) {
  return static_cast<TUint128>(High(A)) * B + ((static_cast<TUint128>(Low(A)) * B) >> 64);
}

// ln x for a finite x > 0 given as significand (top bit set) and exponent.
TWide LnCore(uint64_t Significand, int32_t Exponent) {
  const auto J = static_cast<size_t>(((Significand - kExtendedIntegerBit) + (1ull << (62 - kTableBits))) >>
                                     (63 - kTableBits));
  const TLogEntry& Entry = kLogTable[J];
  const int32_t E = Exponent + (J == (1u << kTableBits) ? 1 : 0);
  // r * 2^126, exact: m inv_j - 1.
  const auto R = static_cast<TInt128>(static_cast<TUint128>(Significand) * Entry.Inverse - (kOne << 126));
  const bool Negative = R < 0;
  const TUint128 Magnitude = static_cast<TUint128>(Negative ? -R : R);
  const auto S = static_cast<int64_t>(R >> (126 - 71));  // r * 2^71
  const int64_t P = TailPolynomial(S);                    // at 2^63
  const auto SMagnitude = static_cast<uint64_t>(Negative ? -S : S);
  if (E == 0 && Entry.High == 0) {
    // Near 1: ln x = r (1 - r P), with r's own exponent.
    if (Magnitude == 0) return {};
    const TWide Rw = Normalized(Magnitude, 127 - 126, Negative);
    // r^2 P with r's precision (a fixed scale would keep only a few of its
    // bits for tiny r): M (M 2^(N - 127)) P = MulHigh(M, M P / 2) 2^(N + 2).
    const TUint128 HalfMP = MulHigh64(Rw.M, static_cast<uint64_t>(P));
    const int32_t Down = -(Rw.N + 2);  // at least 7: |r| < 2^-8.9
    const TUint128 Change = Down >= 128 ? 0 : (MulHigh(Rw.M, HalfMP) >> Down) >> 1;
    const TUint128 Half = Rw.M >> 1;
    return Normalized(Negative ? Half + Change : Half - Change, Rw.N + 1, Negative);
  }
  const TUint128 Square = static_cast<TUint128>(SMagnitude) * SMagnitude;                  // r^2 * 2^142
  const auto Tail = static_cast<TInt128>(MulHigh64(Square, static_cast<uint64_t>(P)) >> (142 + 63 - 64 - kSumScale));
  const TInt128 Sum = static_cast<TInt128>(E) * static_cast<TInt128>(kLn2) +
                      static_cast<TInt128>(Join(Entry.High, Entry.Low) >> (127 - kSumScale)) + (R >> (126 - kSumScale)) -
                      Tail;
  const bool SumNegative = Sum < 0;
  return Normalized(static_cast<TUint128>(SumNegative ? -Sum : Sum), 127 - kSumScale, SumNegative);
}

TKernelOutcome Rounded(const TWide& W) {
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

TKernelOutcome Finished(TKernelFinish Finish, TExtendedBits Value, TExtendedBits Scale) {
  return {static_cast<int32_t>(Finish), Value, Scale};
}

}  // namespace

TKernelOutcome EvaluateLogFunction(TLogFunction Function, TExtendedBits X) {
  const int32_t Biased = X.SignExponent & kExtendedExponentMask;
  const bool Negative = (X.SignExponent & kExtendedSign) != 0;
  const TExtendedBits MinusOne{kExtendedIntegerBit, static_cast<uint16_t>(kExtendedBias | kExtendedSign)};
  if (Biased == kExtendedExponentMask) {
    // +inf stays; NaNs and unsupported encodings go to fscale as they are;
    // -inf is a negative argument.
    if (X.Significand != kExtendedIntegerBit || !Negative) return Finished(TKernelFinish::Scale, X, kExtendedZero);
    return Finished(TKernelFinish::Divide, kExtendedZero, kExtendedZero);
  }
  if (Biased != 0 && (X.Significand & kExtendedIntegerBit) == 0) {
    return Finished(TKernelFinish::Scale, X, kExtendedZero);  // an unnormal: fscale's invalid operation
  }
  if (X.Significand == 0) return Finished(TKernelFinish::Divide, MinusOne, kExtendedZero);  // +-0: -inf
  if (Negative) return Finished(TKernelFinish::Divide, kExtendedZero, kExtendedZero);  // NaN, invalid
  // Denormals normalized.
  const int32_t Lead = 63 - __builtin_clzll(X.Significand);
  const uint64_t Significand = X.Significand << (63 - Lead);
  const int32_t Exponent = (Biased == 0 ? 1 : Biased) - kExtendedBias - (63 - Lead);
  TWide W = LnCore(Significand, Exponent);
  if (W.M != 0 && Function != TLogFunction::Ln) {
    const bool Two = Function == TLogFunction::Log2;
    W = Normalized(MulHigh(W.M, Two ? kInverseLn2 : kInverseLn10), W.N + 1 + (Two ? 0 : -1), W.Negative);
  }
  return Rounded(W);
}

namespace {

int32_t ForNativeCode(TLogFunction Function, uint8_t* Area) {
  const TKernelOutcome Outcome = EvaluateLogFunction(Function, ReadKernelArgument(Area, 0));
  WriteKernelValue(Area, kKernelValueAt, Outcome.Value);
  WriteKernelValue(Area, kKernelScaleAt, Outcome.Scale);
  return Outcome.Finish;
}

}  // namespace

int32_t LnForNativeCode(uint8_t* Area) { return ForNativeCode(TLogFunction::Ln, Area); }
int32_t Log2ForNativeCode(uint8_t* Area) { return ForNativeCode(TLogFunction::Log2, Area); }
int32_t Log10ForNativeCode(uint8_t* Area) { return ForNativeCode(TLogFunction::Log10, Area); }

}  // namespace quorix
