// The vector engine (native/vector/vector_engine.h) against two oracles:
// - a double tree walker written here: the tree's order, one IEEE rounding
//   per operation, no fused multiply-add; the transcendental functions taken
//   lane by lane from the same SLEEF functions (cotan and log(x, base) from
//   the engine's own kernels), so whole formulas (register windows, spills,
//   values kept across calls) must agree bit for bit;
// - MPFR (mpfr_oracle.h) for each function alone: SLEEF's results in units
//   in the last place of double against the correctly rounded value.
// Both instruction sets run in turn where the processor has them; counts
// that are not a multiple of the width exercise the tail.
// QUORIX_VECTOR_TABLE=1 prints the worst errors the README shows.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cfenv>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mpfr_oracle.h"
#include "native/math/fact_table.h"
#include "native/vector/sleef_functions.h"
#include "native/vector/vector_engine.h"
#include "native/vector/vector_kernels.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_tree.h"

using namespace quorix;

namespace {

#ifdef QUORIX_SANITIZED
// Leaves a partial last group at both widths: 1003 = 4 * 250 + 3 = 8 * 125 + 3. A count divisible
// by 8 would leave the tail untested in the whole-formula test.
constexpr size_t kRows = 1003;  // per formula, under the sanitizers' slowdown
constexpr int kRandomTrees = 40;
// Draws per function and instruction set, not arguments checked: draws beyond a row's Limit are
// dropped, and the edge values come on top.
constexpr int kUlpSamples = 2000;
#else
// 10007 = 4 * 2501 + 3 = 8 * 1250 + 7, so here too the last group is partial at either width.
constexpr size_t kRows = 10007;
constexpr int kRandomTrees = 300;
constexpr int kUlpSamples = 40000;
#endif

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMin = std::numeric_limits<double>::min();
constexpr double kDenormal = std::numeric_limits<double>::denorm_min();

// The instruction sets the parameterized suites run for, narrowest first. The test with <= relies
// on the enumerators of TVectorIsa standing in order of capability. On a processor with neither
// set the list is empty and the suites get no instances.
std::vector<TVectorIsa> AvailableIsas() {
  std::vector<TVectorIsa> Isas;
  for (const TVectorIsa Isa : {TVectorIsa::Avx2, TVectorIsa::Avx512}) {
    if (Isa <= ProcessorVectorIsa()) Isas.push_back(Isa);
  }
  return Isas;
}

// ---- The double oracle --------------------------------------------------------

// A row's result is its own, whatever the rows beside it (SLEEF's sin, cos
// and tan choose a reduction for the whole vector: the engine gives each
// lane the one it would take alone), so the oracle calls SLEEF's functions
// on a vector of copies of each row. Compiled for each set (the calling
// convention passes vectors in its registers); called only where the
// processor has it.
using TFunction4 = TSleefVector4 (*)(TSleefVector4);
using TFunction8 = TSleefVector8 (*)(TSleefVector8);

// One SLEEF function at both widths. The two pointers must name the same function at the same
// accuracy, because Grouped picks one by width and the tests expect the engine to agree with it to
// the last bit.
struct TOracleRow {
  TVectorOp Op;
  TFunction4 Four;
  TFunction8 Eight;
};

// Functions of one argument. Cotan and Log have no row because Oracle composes them from Tan and
// Ln. An operation that reaches Grouped must stand in this table or in kBinaryOracleRows, since
// the lookup has no other answer.
const TOracleRow kOracleRows[] = {
    {TVectorOp::Sin, Sleef_sind4_u10avx2, Sleef_sind8_u10avx512f},
    {TVectorOp::Cos, Sleef_cosd4_u10avx2, Sleef_cosd8_u10avx512f},
    {TVectorOp::Tan, Sleef_tand4_u10avx2, Sleef_tand8_u10avx512f},
    {TVectorOp::Arcsin, Sleef_asind4_u10avx2, Sleef_asind8_u10avx512f},
    {TVectorOp::Arccos, Sleef_acosd4_u10avx2, Sleef_acosd8_u10avx512f},
    {TVectorOp::Arctan, Sleef_atand4_u10avx2, Sleef_atand8_u10avx512f},
    {TVectorOp::Sinh, Sleef_sinhd4_u10avx2, Sleef_sinhd8_u10avx512f},
    {TVectorOp::Cosh, Sleef_coshd4_u10avx2, Sleef_coshd8_u10avx512f},
    {TVectorOp::Tanh, Sleef_tanhd4_u10avx2, Sleef_tanhd8_u10avx512f},
    {TVectorOp::Arcsinh, Sleef_asinhd4_u10avx2, Sleef_asinhd8_u10avx512f},
    {TVectorOp::Arccosh, Sleef_acoshd4_u10avx2, Sleef_acoshd8_u10avx512f},
    {TVectorOp::Arctanh, Sleef_atanhd4_u10avx2, Sleef_atanhd8_u10avx512f},
    {TVectorOp::Exp, Sleef_expd4_u10avx2, Sleef_expd8_u10avx512f},
    {TVectorOp::Ln, Sleef_logd4_u10avx2, Sleef_logd8_u10avx512f},
    {TVectorOp::Log10, Sleef_log10d4_u10avx2, Sleef_log10d8_u10avx512f},
    {TVectorOp::Log2, Sleef_log2d4_u10avx2, Sleef_log2d8_u10avx512f},
    {TVectorOp::Cbrt, Sleef_cbrtd4_u10avx2, Sleef_cbrtd8_u10avx512f},
};

using TBinary4 = TSleefVector4 (*)(TSleefVector4, TSleefVector4);
using TBinary8 = TSleefVector8 (*)(TSleefVector8, TSleefVector8);

// The two-argument counterpart of TOracleRow. The order of the arguments is the order of the tree
// node's Args: Args[0] goes in first, Args[1] second.
struct TBinaryOracleRow {
  TVectorOp Op;
  TBinary4 Four;
  TBinary8 Eight;
};

// Hypot takes SLEEF's 0.5 ULP variant (u05) where the other functions take the 1.0 ULP one (u10).
// The engine has to call the same variant, or the last bits would differ.
const TBinaryOracleRow kBinaryOracleRows[] = {
    {TVectorOp::Power, Sleef_powd4_u10avx2, Sleef_powd8_u10avx512f},
    {TVectorOp::Atan2, Sleef_atan2d4_u10avx2, Sleef_atan2d8_u10avx512f},
    {TVectorOp::Hypot, Sleef_hypotd4_u05avx2, Sleef_hypotd8_u05avx512f},
};

// Four doubles in, four out. The memcpy calls let In and Out be plain double arrays without the
// 32-byte alignment a direct load through a vector pointer would demand. The vector lives in a
// local, so Out may be the same array as In.
__attribute__((target("avx2,fma"))) void Apply4(TFunction4 F, const double* In, double* Out) {
  TSleefVector4 V;
  std::memcpy(&V, In, sizeof V);
  V = F(V);
  std::memcpy(Out, &V, sizeof V);
}
// The eight-lane form: In and Out must each hold 8 doubles, since sizeof V is 64 bytes whatever
// number of rows the caller cares about.
__attribute__((target("avx512f"))) void Apply8(TFunction8 F, const double* In, double* Out) {
  TSleefVector8 V;
  std::memcpy(&V, In, sizeof V);
  V = F(V);
  std::memcpy(Out, &V, sizeof V);
}
// Overload for two arguments. The type of F selects it, so Grouped can use one name for both
// tables.
__attribute__((target("avx2,fma"))) void Apply4(TBinary4 F, const double* X, const double* Y, double* Out) {
  TSleefVector4 A;
  TSleefVector4 B;
  std::memcpy(&A, X, sizeof A);
  std::memcpy(&B, Y, sizeof B);
  A = F(A, B);
  std::memcpy(Out, &A, sizeof A);
}
__attribute__((target("avx512f"))) void Apply8(TBinary8 F, const double* X, const double* Y, double* Out) {
  TSleefVector8 A;
  TSleefVector8 B;
  std::memcpy(&A, X, sizeof A);
  std::memcpy(&B, Y, sizeof B);
  A = F(A, B);
  std::memcpy(Out, &A, sizeof A);
}

using TColumn = std::vector<double>;

// The engine's own kernels, through memory.
using TKernel = void (*)(const double* X, const double* Y, double* Out);
struct TKernelRow {
  TVectorOp Op;
  TKernel Four;
  TKernel Eight;
};
const TKernelRow kKernelRows[] = {
    {TVectorOp::Cotan, CotangentLanes4, CotangentLanes8},
    {TVectorOp::Log, LogarithmLanes4, LogarithmLanes8},
};

// Op's function over the column, each row alone in a vector, with the
// lanes the engine computes itself (CorrectedLane, measured against MPFR
// below) in their place.
TColumn EachRowAlone(TVectorOp Op, TVectorIsa Isa, const TColumn& X, const TColumn* Y = nullptr) {
  const size_t Width = Isa == TVectorIsa::Avx512 ? 8 : 4;
  const TOracleRow* Row = nullptr;
  for (const TOracleRow& R : kOracleRows) {
    if (R.Op == Op) Row = &R;
  }
  const TKernelRow* Kernel = nullptr;
  for (const TKernelRow& R : kKernelRows) {
    if (R.Op == Op) Kernel = &R;
  }
  const TBinaryOracleRow* Binary = nullptr;
  for (const TBinaryOracleRow& R : kBinaryOracleRows) {
    if (R.Op == Op) Binary = &R;
  }
  TColumn Out(X.size());
  for (size_t At = 0; At < X.size(); ++At) {
    double A[8];
    double B[8];
    double R[8];
    for (size_t i = 0; i < Width; ++i) {
      A[i] = X[At];
      B[i] = Y != nullptr ? (*Y)[At] : 0;
    }
    if (Kernel != nullptr) {
      (Width == 8 ? Kernel->Eight : Kernel->Four)(A, B, R);
    } else if (Binary != nullptr && Width == 8) {
      Apply8(Binary->Eight, A, B, R);
    } else if (Binary != nullptr) {
      Apply4(Binary->Four, A, B, R);
    } else if (Width == 8) {
      Apply8(Row->Eight, A, R);
    } else {
      Apply4(Row->Four, A, R);
    }
    double Lane = 0;
    if (CorrectedLane(Op, A[0], B[0], R[0], Lane)) R[0] = Lane;
    Out[At] = R[0];
  }
  return Out;
}

bool HasParameter(const TVectorTree& Tree, int32_t Index) {
  const TVectorNode& Node = Tree.Nodes[static_cast<size_t>(Index)];
  if (Node.Op == TVectorOp::Parameter) return true;
  return std::any_of(Node.Args.begin(), Node.Args.end(), [&](int32_t Arg) { return HasParameter(Tree, Arg); });
}

// The constant powers as the engine writes them out (the comments of
// kMaxWholePower and kMaxHalfPowerTwice): products of the squares of x for
// the set bits of n, lowest first, in double or in double-double (a
// split into the upper 26 bits and the rest, Dekker's product: no fused
// multiply-add), rounded once.
double PlainPower(double X, unsigned N) {
  double Square = X;
  double Product = 1;
  bool Started = false;
  for (unsigned m = N; m != 0; m >>= 1) {
    if ((m & 1) != 0) {
      Product = Started ? Product * Square : Square;
      Started = true;
    }
    if (m > 1) Square = Square * Square;
  }
  return Product;
}

struct TTwoDoubles {
  double High = 0, Low = 0;
  bool LowIsZero = true;  // its terms left out
};

void Halves(double A, double& High, double& Low) {
  High = std::bit_cast<double>(std::bit_cast<uint64_t>(A) & 0xFFFFFFFFF8000000ull);
  Low = A - High;
}
// The rounding error of P = A*B (of A*A: the middle term doubled), to 2^-104 of P.
double DekkerError(double A, double B, double P) {
  double AH, AL, BH, BL;
  Halves(A, AH, AL);
  Halves(B, BH, BL);
  return ((AH * BH - P) + AH * BL + AL * BH) + AL * BL;
}
double DekkerSquareError(double A, double P) {
  double AH, AL;
  Halves(A, AH, AL);
  return ((AH * AH - P) + (AH * AL + AH * AL)) + AL * AL;
}
TTwoDoubles TimesTwoDoubles(const TTwoDoubles& A, const TTwoDoubles& B, bool Squared) {
  const double P = A.High * B.High;
  double Low = Squared ? DekkerSquareError(A.High, P) : DekkerError(A.High, B.High, P);
  if (Squared && !A.LowIsZero) {
    Low = Low + (A.High * A.Low + A.High * A.Low);
  } else if (!Squared && !A.LowIsZero && !B.LowIsZero) {
    Low = Low + (A.High * B.Low + A.Low * B.High);
  } else if (!Squared && !B.LowIsZero) {
    Low = Low + A.High * B.Low;
  } else if (!Squared && !A.LowIsZero) {
    Low = Low + A.Low * B.High;
  }
  return {P, Low, false};
}
TTwoDoubles TwoDoublePower(double X, unsigned N) {
  TTwoDoubles Square{X, 0, true};
  TTwoDoubles Product;
  bool Started = false;
  for (unsigned m = N; m != 0; m >>= 1) {
    if ((m & 1) != 0) {
      Product = Started ? TimesTwoDoubles(Product, Square, false) : Square;
      Started = true;
    }
    if (m > 1) Square = TimesTwoDoubles(Square, Square, true);
  }
  return Product;
}

// Where the double-double forms hold (|x|, or x for a half power, within
// 2^-k..2^k), and the lanes outside that pow computes.
bool InPowerReach(double X, double Exponent) {
  const bool Half = std::trunc(Exponent) != Exponent;
  const double Reach = std::ldexp(1.0, std::min(kPowerReach, static_cast<int>(kPowerReach / std::fabs(Exponent))));
  const double Value = Half ? X : std::fabs(X);
  return Value >= 1 / Reach && Value <= Reach;
}
bool FiniteNonzero(double X) { return std::fabs(X) > 0 && std::fabs(X) < kInf; }

// 1 / (High + Low) from q = 1/High and QLow, q times Low.
double ReciprocalOf(double High, double QLow) {
  const double Q = 1 / High;
  const double P = Q * High;
  return Q + Q * (((1 - P) - DekkerError(Q, High, P)) - QLow);
}

double WholePowerOf(double X, int N) {
  if (N == 0 || N == 1 || N == 2 || N == -1) return N == -1 ? 1 / X : PlainPower(X, static_cast<unsigned>(N));
  if (!FiniteNonzero(X)) {
    const double Product = PlainPower(X, static_cast<unsigned>(std::abs(N)));
    return N < 0 ? 1 / Product : Product;
  }
  const TTwoDoubles V = TwoDoublePower(X, static_cast<unsigned>(std::abs(N)));
  return N > 0 ? V.High + V.Low : ReciprocalOf(V.High, (1 / V.High) * V.Low);
}

double HalfPowerOf(double X, int Twice) {
  const auto M = static_cast<unsigned>(std::abs(Twice) / 2);
  if (!FiniteNonzero(X) || Twice == 1) {
    const double Base = X == -kInf ? kInf : X;
    const double Power = PlainPower(Base, M) * std::sqrt(Base) + 0.0;
    return Twice < 0 ? 1 / Power : Power;
  }
  const double S = std::sqrt(X);
  double SH, SL;
  Halves(S, SH, SL);
  const double R = ((X - SH * SH) - (SH * SL + SH * SL)) - SL * SL;
  if (M == 0) return ReciprocalOf(S, ((1 / S) * (1 / S) * R) * 0.5);
  const TTwoDoubles H = TwoDoublePower(X, M);
  const double P = H.High * S;
  const double E = DekkerError(H.High, S, P);
  const double Correction = M == 1 ? (S * R) * 0.5 : ((PlainPower(X, M - 1) * S) * R) * 0.5;
  const double Low = E + (H.LowIsZero ? Correction : Correction + H.Low * S);
  return Twice > 0 ? P + Low : ReciprocalOf(P, (1 / P) * Low);
}

// x^Exponent for a constant exponent the engine writes out: whole, |n| <=
// 16, or an odd number of halves up to 33; pow (each row alone) in the
// lanes outside the reach.
TColumn ConstantPower(const TColumn& X, double Exponent, TVectorIsa Isa) {
  const bool Half = std::trunc(Exponent) != Exponent;
  const bool DoubleDouble = Half ? Exponent != 0.5 : Exponent == -2 || std::fabs(Exponent) > 2;
  TColumn Out(X.size());
  TColumn Exponents(X.size(), Exponent);
  const TColumn Pow = EachRowAlone(TVectorOp::Power, Isa, X, &Exponents);
  for (size_t i = 0; i < X.size(); ++i) {
    if (DoubleDouble && FiniteNonzero(X[i]) && !InPowerReach(X[i], Exponent)) {
      Out[i] = Pow[i];
    } else {
      Out[i] = Half ? HalfPowerOf(X[i], static_cast<int>(2 * Exponent)) : WholePowerOf(X[i], static_cast<int>(Exponent));
    }
  }
  return Out;
}

// Neumaier's compensated sum from the first value.
struct TNeumaier {
  double S = 0;
  double C = 0;
  bool Started = false;
  void Add(double X) {
    if (!Started) {
      S = X;
      Started = true;
      return;
    }
    const double T = S + X;
    C += std::fabs(S) >= std::fabs(X) ? (S - T) + X : (X - T) + S;
    S = T;
  }
  double Value() const { return C == 0 ? S : S + C; }
};

// sum, mean and the variance family of one row: the one-pass sums where a
// value is not finite; else scaled by a power of two (the variance family:
// the largest |x| into [1, 2), kept within 2^-1022..2^1022; the sums: 2^-64
// from 2^983 on), compensated sums, the variance family from the
// deviations from the first value and their mean, the scale undone last.
double Statistic(TVectorOp Op, const std::vector<double>& X) {
  const auto N = static_cast<double>(X.size());
  const auto FromTvar = [&](double Tvar) {
    switch (Op) {
      case TVectorOp::Variance: return Tvar / (N - 1);
      case TVectorOp::StdDev: return std::sqrt(Tvar / (N - 1));
      case TVectorOp::PopnVariance: return Tvar / N;
      case TVectorOp::PopnStdDev: return std::sqrt(Tvar / N);
      default: return Tvar;
    }
  };
  double Largest = 0;
  bool Finite = true;
  for (const double V : X) {
    Finite = Finite && std::isfinite(V);
    Largest = std::max(Largest, std::fabs(V));
  }
  if (!Finite) {
    if (Op == TVectorOp::Sum) {
      double Sum = X[0];
      for (size_t a = 1; a < X.size(); ++a) Sum += X[a];
      return Sum;
    }
    double Sum = 0;
    double Squares = 0;
    for (const double V : X) {
      Sum += V;
      Squares += V * V;
    }
    if (Op == TVectorOp::Mean) return Sum / N;
    return FromTvar(Squares - Sum * Sum / N);
  }
  if (Op == TVectorOp::Sum || Op == TVectorOp::Mean) {
    const double Scale = Largest >= 0x1p983 ? 0x1p-64 : 1;
    TNeumaier Sum;
    for (const double V : X) Sum.Add(V * Scale);
    const double Value = Op == TVectorOp::Mean ? Sum.Value() / N : Sum.Value();
    return Value / Scale;
  }
  const double Unscale = std::ldexp(1.0, std::ilogb(std::clamp(Largest, 0x1p-1022, 0x1p1022)));
  const double Scale = 1 / Unscale;
  std::vector<double> D;
  TNeumaier Shifted;
  for (const double V : X) {
    D.push_back(V * Scale - X[0] * Scale);
    Shifted.Add(D.back());
  }
  const double Mean = Shifted.Value() / N;
  TNeumaier Deviations;
  TNeumaier Squares;
  for (const double V : D) {
    Deviations.Add(V - Mean);
    Squares.Add((V - Mean) * (V - Mean));
  }
  const double Drift = Deviations.Value();
  const double Tvar = std::max(Squares.Value() - Drift * Drift / N, 0.0);
  const bool Root = Op == TVectorOp::StdDev || Op == TVectorOp::PopnStdDev;
  return Root ? FromTvar(Tvar) * Unscale : FromTvar(Tvar) * Unscale * Unscale;
}

// The oracle: every node's column of values, computed node by node.
TColumn Oracle(const TVectorTree& Tree, int32_t Index, const std::vector<TColumn>& Columns,
               size_t Rows, TVectorIsa Isa) {
  const TVectorNode& Node = Tree.Nodes[static_cast<size_t>(Index)];
  std::vector<TColumn> Args;
  for (const int32_t Arg : Node.Args) Args.push_back(Oracle(Tree, Arg, Columns, Rows, Isa));
  TColumn Out(Rows);
  auto Each = [&](auto Function) {
    for (size_t i = 0; i < Rows; ++i) Out[i] = Function(i);
    return Out;
  };
  const size_t n = Args.size();
  switch (Node.Op) {
    case TVectorOp::Parameter: return Columns[static_cast<size_t>(Node.Index)];
    case TVectorOp::Constant: return Each([&](size_t) { return Node.Value; });
    case TVectorOp::Add: return Each([&](size_t i) { return Args[0][i] + Args[1][i]; });
    case TVectorOp::Subtract: return Each([&](size_t i) { return Args[0][i] - Args[1][i]; });
    case TVectorOp::Multiply: return Each([&](size_t i) { return Args[0][i] * Args[1][i]; });
    case TVectorOp::Divide: return Each([&](size_t i) { return Args[0][i] / Args[1][i]; });
    case TVectorOp::Negate: return Each([&](size_t i) { return -Args[0][i]; });
    case TVectorOp::Sqr: return Each([&](size_t i) { return Args[0][i] * Args[0][i]; });
    case TVectorOp::Sqrt: return Each([&](size_t i) { return std::sqrt(Args[0][i]); });
    case TVectorOp::Abs: return Each([&](size_t i) { return std::fabs(Args[0][i]); });
    case TVectorOp::Sign:
      return Each([&](size_t i) { return Args[0][i] < 0 ? -1.0 : Args[0][i] > 0 ? 1.0 : 0.0; });
    case TVectorOp::Step: return Each([&](size_t i) { return Args[0][i] >= 0 ? 1.0 : 0.0; });
    case TVectorOp::Rect: return Each([&](size_t i) { return std::fabs(Args[0][i]) <= 0.5 ? 1.0 : 0.0; });
    case TVectorOp::Min:
    case TVectorOp::Max:
      return Each([&](size_t i) {
        double Running = Args[0][i];
        for (size_t a = 1; a < n; ++a) {
          const bool Greater = Args[a][i] > Running;
          if (Node.Op == TVectorOp::Max ? Greater : !Greater) Running = Args[a][i];
        }
        return Running;
      });
    case TVectorOp::Mean:
    case TVectorOp::TVar:
    case TVectorOp::Variance:
    case TVectorOp::StdDev:
    case TVectorOp::PopnVariance:
    case TVectorOp::PopnStdDev:
    case TVectorOp::Sum:
      return Each([&](size_t i) {
        std::vector<double> Values;
        for (size_t a = 0; a < n; ++a) Values.push_back(Args[a][i]);
        return Statistic(Node.Op, Values);
      });
    case TVectorOp::Cotan: return EachRowAlone(TVectorOp::Cotan, Isa, Args[0]);
    case TVectorOp::Log: return EachRowAlone(TVectorOp::Log, Isa, Args[0], &Args[1]);
    case TVectorOp::Power: {
      // A constant exponent the engine multiplies out or takes the root of.
      const double N = Args[1].empty() ? 0 : Args[1][0];
      const bool Whole = std::fabs(N) <= kMaxWholePower && std::trunc(N) == N;
      const bool OddHalves = std::fabs(N) <= kMaxHalfPowerTwice / 2.0 && std::fabs(std::fmod(2 * N, 2)) == 1;
      if (!HasParameter(Tree, Node.Args[1]) && (Whole || OddHalves)) return ConstantPower(Args[0], N, Isa);
      return EachRowAlone(TVectorOp::Power, Isa, Args[0], &Args[1]);
    }
    // The standard set: C's functions where they have the same meaning.
    case TVectorOp::Floor: return Each([&](size_t i) { return std::floor(Args[0][i]); });
    case TVectorOp::Ceil: return Each([&](size_t i) { return std::ceil(Args[0][i]); });
    case TVectorOp::Trunc: return Each([&](size_t i) { return std::trunc(Args[0][i]); });
    case TVectorOp::Round: return Each([&](size_t i) { return std::round(Args[0][i]); });
    case TVectorOp::Frac: return Each([&](size_t i) { return Args[0][i] - std::trunc(Args[0][i]); });
    case TVectorOp::Mod: return Each([&](size_t i) { return std::fmod(Args[0][i], Args[1][i]); });
    case TVectorOp::Atan2: return EachRowAlone(TVectorOp::Atan2, Isa, Args[0], &Args[1]);
    case TVectorOp::Hypot: {
      const TColumn Hypot = EachRowAlone(TVectorOp::Hypot, Isa, Args[0], &Args[1]);
      return Each([&](size_t i) {
        return std::isnan(Args[0][i]) || std::isnan(Args[1][i]) ? kNaN : Hypot[i];
      });
    }
    case TVectorOp::Clamp:
      return Each([&](size_t i) {
        const double X = Args[0][i];
        const double Low = Args[1][i];
        const double High = Args[2][i];
        const double Raised = Low > X ? Low : X;
        return Raised > High ? High : Raised;
      });
    case TVectorOp::And:
    case TVectorOp::Or:
      return Each([&](size_t i) {
        size_t True = 0;
        for (size_t a = 0; a < n; ++a) True += Args[a][i] != 0 ? 1 : 0;  // NaN != 0
        return (Node.Op == TVectorOp::And ? True == n : True > 0) ? 1.0 : 0.0;
      });
    case TVectorOp::Not: return Each([&](size_t i) { return Args[0][i] == 0 ? 1.0 : 0.0; });
    case TVectorOp::Fact:
      return Each([&](size_t i) {
        const double N = std::nearbyint(std::fabs(Args[0][i]));
        if (std::isnan(N)) return Args[0][i];
        return N <= kLastFactorialDouble ? kFactorialDouble[static_cast<size_t>(N)] : kInf;
      });
    case TVectorOp::Bico:
      return Each([&](size_t i) { return BinomialOfDoubles(std::nearbyint(Args[0][i]), std::nearbyint(Args[1][i])); });
    case TVectorOp::If:
      return Each([&](size_t i) {
        const double C = Args[0][i];
        if (std::isnan(C)) return C;
        return C != 0 ? Args[1][i] : Args[2][i];
      });
    case TVectorOp::Less: return Each([&](size_t i) { return Args[0][i] < Args[1][i] ? 1.0 : 0.0; });
    case TVectorOp::LessEqual: return Each([&](size_t i) { return Args[0][i] <= Args[1][i] ? 1.0 : 0.0; });
    case TVectorOp::Greater: return Each([&](size_t i) { return Args[0][i] > Args[1][i] ? 1.0 : 0.0; });
    case TVectorOp::GreaterEqual: return Each([&](size_t i) { return Args[0][i] >= Args[1][i] ? 1.0 : 0.0; });
    case TVectorOp::Equal: return Each([&](size_t i) { return Args[0][i] == Args[1][i] ? 1.0 : 0.0; });
    case TVectorOp::NotEqual: return Each([&](size_t i) { return Args[0][i] != Args[1][i] ? 1.0 : 0.0; });
    default: return EachRowAlone(Node.Op, Isa, Args[0]);
  }
}

// Equality of bits, so 0.0 and -0.0 differ, with one relaxation: any NaN equals any other. Sign
// and payload of a NaN are left out because they depend on which operand an instruction happens to
// pass on.
bool SameDouble(double A, double B) {
  if (std::isnan(A) || std::isnan(B)) return std::isnan(A) && std::isnan(B);
  return std::bit_cast<uint64_t>(A) == std::bit_cast<uint64_t>(B);
}

std::string Show(double X) {
  char Text[40];
  // 17 significant digits identify a double uniquely, so a value from a failure message can be
  // pasted back to reproduce the case. The longest output, such as -2.2250738585072014e-308, has
  // 24 characters and fits the buffer.
  std::snprintf(Text, sizeof Text, "%.17g", X);
  return Text;
}

// ---- Inputs -------------------------------------------------------------------

// The values where faults live: zeros of both signs, denormals, the ends of
// the range, infinities, NaN, huge trigonometric arguments, domain edges.
const std::vector<double> kSpecialValues = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, 0.25, 3.0, 10.0, -10.0,
    kDenormal, -kDenormal, 3 * kDenormal, kMin, -kMin, kMin / 2,
    kMax, -kMax, kInf, -kInf, kNaN, -kNaN,
    1e22, -1e22, 1e300, 1e-300, 6381956970095103.0 * 0x1p797, 710.0, -745.5, 709.782712893384,
    1.5707963267948966, 3.141592653589793, 1e-8, -1e-8, 0.9999999999999999, 1.0000000000000002,
};

// One input value. A quarter of the draws are special values, a quarter lie within 4 of zero, a
// quarter within 1000, and the rest spread evenly over the exponents. Uniform draws alone would
// hardly ever produce a tiny magnitude or an exact edge.
double Draw(std::mt19937_64& Random) {
  switch (Random() % 4) {
    case 0: return kSpecialValues[Random() % kSpecialValues.size()];
    case 1: return std::uniform_real_distribution<double>(-4, 4)(Random);
    case 2: return std::uniform_real_distribution<double>(-1000, 1000)(Random);
    default: {
      // A fraction from 0.5 up to 1 times 2^E gives an even spread over the binades. With E at
      // most 1023 the magnitude stays finite, and exponents near -1074 reach into the denormals.
      const double M = std::uniform_real_distribution<double>(0.5, 1)(Random);
      const int E = std::uniform_int_distribution<int>(-1074, 1023)(Random);
      return (Random() & 1) ? -std::ldexp(M, E) : std::ldexp(M, E);
    }
  }
}

// Input columns together with the array of pointers that Run expects. Values owns the numbers and
// Pointers refers into them, so the columns must not be resized after construction, and a copy of
// the struct would still point at the original's data.
struct TColumns {
  std::vector<std::vector<double>> Values;
  std::vector<const double*> Pointers;

  TColumns(size_t Columns, size_t Rows, uint64_t Seed) : Values(Columns) {
    std::mt19937_64 Random(Seed);
    for (auto& Column : Values) {
      // The column gets its final size before its address is taken below; resizing it later could
      // move the data and leave the pointer dangling.
      Column.resize(Rows);
      for (double& V : Column) V = Draw(Random);
      Pointers.push_back(Column.data());
    }
    // One extra entry keeps the pointer array non-empty even for a tree with no columns, so data()
    // still yields a usable address.
    Pointers.push_back(nullptr);
  }
  // Collects the inputs of row i for a failure message, in column order.
  std::vector<double> Row(size_t i) const {
    std::vector<double> R;
    for (const auto& Column : Values) R.push_back(Column[i]);
    return R;
  }
};

// Runs the program over the columns and compares every row with the oracle,
// compiled both ways (with exact flags the calls carry more code).
void ExpectMatchesOracle(const TVectorTree& Tree, TVectorIsa Isa, size_t Rows, uint64_t Seed) {
  const TColumns Columns(static_cast<size_t>(Tree.ColumnCount), Rows, Seed);
  // The expected column is computed once and serves both compilations: exact flags may change how
  // the program calls functions, but not its results.
  const TColumn Oracled = Oracle(Tree, Tree.Root, Columns.Values, Rows, Isa);
  for (const bool Exact : {false, true}) {
    SCOPED_TRACE(Exact ? "exact flags" : "plain");
    const TVectorProgram Program(Tree, Isa, Exact);
    // One element more than the program may write. The marker in it must survive the run; a store
    // of a full vector in the tail would overwrite it.
    std::vector<double> Results(Rows + 1, 12345.0);
    Program.Run(Columns.Pointers.data(), Rows, Results.data());
    EXPECT_EQ(Results[Rows], 12345.0) << "wrote past the last row";
    int Failures = 0;
    // Stops after five mismatches per compilation, since one wrong operation would otherwise
    // report thousands of rows.
    for (size_t i = 0; i < Rows && Failures < 5; ++i) {
      const double Expected = Oracled[i];
      if (!SameDouble(Results[i], Expected)) {
        ++Failures;
        std::string Args;
        for (const double V : Columns.Row(i)) Args += Show(V) + " ";
        ADD_FAILURE() << VectorIsaName(Isa) << " row " << i << " (" << Args << "): " << Show(Results[i])
                      << ", oracle " << Show(Expected);
      }
    }
  }
}

// The component's tree of a formula over X, Y, Z, with the standard set.
TVectorTree TreeOf(const std::string& Formula, std::string* Reason = nullptr) {
  // The order of the three Add calls fixes the columns: X is 0, Y is 1, Z is 2. Tests that run a
  // tree from here therefore pass three pointers even when the formula reads only x.
  TQuorix Q(nullptr);
  Q.AddStandardFunctions();
  Q.Parameters().Add("X");
  Q.Parameters().Add("Y");
  Q.Parameters().Add("Z");
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  // EXPECT rather than ASSERT, because ASSERT returns from a void function only and this one
  // returns a tree. After a failure the caller continues with whatever tree came out.
  EXPECT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
  TVectorTree Tree;
  std::string Why;
  const bool Described = DescribeVectorTree(Q, Tree, Why);
  // A caller that passes Reason judges the outcome itself; without it, a formula that has no
  // vector form is recorded as a failure.
  if (Reason != nullptr) {
    *Reason = Why;
  } else {
    EXPECT_TRUE(Described) << Formula << ": " << Why;
  }
  return Tree;
}

// ---- Whole formulas against the oracle ------------------------------------------

const char* const kFormulas[] = {
    "x", "-x", "x+y", "x-y", "x*y", "x/y", "2*x+1", "1/x", "x/0", "0/0*x",
    "(x+y)*(x-y)/(x*y+1)", "x-y-z", "x-(y-z)", "x/y/z", "x/(y/z)",
    "sqr(x)", "sqrt(x)", "abs(x)", "sign(x)", "step(x)", "rect(x)", "negate(x)",
    "min(x)", "max(x,y)", "min(x,y,z)", "max(z,y,x,1)", "min(x,x)", "max(-0,0,x)",
    "mean(x)", "mean(x,y,z)", "tvar(x,y)", "tvar(x,y,z,1,2)", "variance(x,y,z)", "variance(x)",
    "stddev(x,y,z)", "popnvariance(x,y)", "popnstddev(x,y,z)",
    "sin(x)", "cos(x)", "tan(x)", "cotan(x)", "arcsin(x)", "arccos(x)", "arctan(x)",
    "sinh(x)", "cosh(x)", "tanh(x)", "arcsinh(x)", "arccosh(x)", "arctanh(x)",
    "exp(x)", "ln(x)", "log10(x)", "log2(x)", "log(x,y)", "power(x,y)", "x^y", "x^2", "2^x", "x^0.5",
    // Powers the engine multiplies out or takes the root of, and folded constants.
    "x^3", "x^-1", "x^-2", "x^-3", "x^16", "x^-16", "x^15", "x^-13", "x^0", "x^1", "x^-0", "x^(1+1)",
    "(x-y)^2", "x^3-2*x^2+x-1", "sqrt(x^2+y^2)", "exp(-(x-y)^2/2)", "(sin(x)+y)^-5*cos(z)",
    "x^2.5", "x^1.5", "x^-0.5", "x^17", "x^(0/0)", "x^(1/0)", "(0.05+0.2*0.2/2)*x", "2^3*x", "(-2)^-3+x",
    "x^-1.5*y^16.5-z^-16+(x+y)^7", "2^2.5*x+(-3)^-5+0^-3*y+4^-0.5",
    // The double-double forms deep in the register window (each max keeps its running value below
    // its next argument): they spill the window themselves (AVX2 from depth 6, AVX-512 from 22), or
    // run inside a window spilled around them.
    "max(x,max(y,max(z,max(x,max(y,max(z,x^2.5+y^-3))))))",
    "max(x,max(y,max(z,max(x,max(y,max(z,max(x,max(y,max(z,max(x,max(y,max(z,max(x,max(y,max(z,max(x,max(y,max(z,max(x,max(y,max(z,max(x,x^-2.5*y^5))))))))))))))))))))))",
    "max(x,max(y,max(z,max(x,max(y,max(z,max(x,max(y,max(z,max(x,max(y,max(z,x^2.5+y^-3-z^7))))))))))))",
    "1e300*1e300*x", "(1/0)*x", "(0/0)+x", "1e-310*x*2", "x^y^2", "3^-2^x",
    // fact and bico inside vector formulas.
    "fact(x)", "fact(x*50)*y+sin(x)", "bico(x,y)", "bico(x*20,y*7)/fact(z)", "if(x>y,bico(x,3),fact(y))",
    "sqrt(abs(x/2.5))*cos(x)", "sin(x)*cos(y)+tan(z)", "x+sin(y+cos(z+exp(x*0.001)))",
    "pi*x+e", "x*pi", "mean(sin(x),cos(y),exp(z))", "max(sin(x),x,cos(x),y)",
    "(x+1)*(y+2)*(z+3)*(x+4)*(y+5)*(z+6)", "log(sin(x)+2,cos(y)+3)*power(abs(x),y)",
    "((x+y)*(y+z))/((z+x)*(x-y))-((x*z)-(y*y))/((x/y)+(z/x))",
    // The standard set.
    "floor(x)", "ceil(x)", "trunc(x)", "round(x)", "frac(x)", "mod(x,y)", "mod(y,x)", "atan2(y,x)",
    "hypot(x,y)", "cbrt(x)", "clamp(x,y,z)", "clamp(x,-1,1)", "sum(x)", "sum(x,y,z)", "sum(z,y,x,1,-1)",
    "and(x)", "and(x,y)", "or(x,y,z)", "or(x)", "not(x)", "if(x,y,z)", "if(x,1,0)",
    "x<y", "x<=y", "x>y", "x>=y", "x=y", "x<>y", "3>2>x", "x+1>y*2",
    "round(x*100)/100", "floor(x/y)*y+mod(x,y)", "frac(x)+trunc(x)", "ceil(-x)+floor(x)",
    "if(x>y,sin(x),cos(y))", "if(x<0,sqrt(-x),ln(x))", "if(x,if(y,z,1/x),hypot(y,z))",
    "sum(x,y,z,x*y,sin(z))", "and(x>0,y<1,not(z))", "or(x=y,x<>z,y>=z)",
    "clamp(x,-1,1)+atan2(y,z)+cbrt(x*y)", "if(mod(x,2),exp(y),ln(z))*if(y<=z,2,atan2(x,y))",
    "max(if(x,y,z),clamp(z,x,y),sum(x,y))", "hypot(sin(x),if(y>0,y,cos(z)))+mod(cbrt(x),atan2(z,x))",
};

// The parameter is the instruction set, so each test below runs once per entry of AvailableIsas
// and reads it with GetParam().
class VectorFormulas : public ::testing::TestWithParam<TVectorIsa> {};

TEST_P(VectorFormulas, EqualTheDoubleOracleBitForBit) {
  // Each formula gets its own seed, counted from 1 in table order. A failure repeats exactly from
  // run to run, but inserting a formula in the middle changes the inputs of those after it.
  uint64_t Seed = 1;
  for (const char* Formula : kFormulas) {
    SCOPED_TRACE(Formula);
    ExpectMatchesOracle(TreeOf(Formula), GetParam(), kRows, Seed++);
  }
}

// Counts around the width: nothing written beyond Count, every row right.
TEST_P(VectorFormulas, TailsOfBlocks) {
  const TVectorTree Tree = TreeOf("x*y-sin(z)+max(x,z)");
  // Counts below, at and just above one and two vectors of either width. 1001 = 8 * 125 + 1 = 4 *
  // 250 + 1 ends a longer run with a single row. The count also serves as the seed.
  for (const size_t Rows : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 1001u}) {
    SCOPED_TRACE(Rows);
    ExpectMatchesOracle(Tree, GetParam(), Rows, Rows);
  }
}

TEST_P(VectorFormulas, CountZeroWritesNothing) {
  const TVectorProgram Program(TreeOf("x+1"), GetParam());
  double Result = 7;
  // Null columns are allowed here because with a count of 0 no row may be read. A program that
  // loaded its first vector before testing the count would crash.
  const double* Columns[] = {nullptr, nullptr, nullptr};
  EXPECT_EQ(Program.Run(Columns, 0, &Result), 0u);
  EXPECT_EQ(Result, 7);
}

// A formula without parameters fills every row with its one value.
TEST_P(VectorFormulas, NoParameters) {
  TQuorix Q(nullptr);
  Q.SetFormula("sin(1)+2*3");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  TVectorTree Tree;
  std::string Reason;
  ASSERT_TRUE(DescribeVectorTree(Q, Tree, Reason)) << Reason;
  const TVectorProgram Program(Tree, GetParam());
  // 11 rows make full vectors and a tail of three at both widths: 2 * 4 + 3 and 8 + 3.
  std::vector<double> Results(11);
  // No columns are passed at all. The tree has only constants at its leaves, so the oracle can do
  // with an empty list of columns as well.
  Program.Run(nullptr, Results.size(), Results.data());
  const TColumn Expected = Oracle(Tree, Tree.Root, {}, Results.size(), GetParam());
  for (size_t i = 0; i < Results.size(); ++i) EXPECT_TRUE(SameDouble(Results[i], Expected[i])) << i;
}

// Trees deeper than the register window: the spill areas and the values kept
// across calls at every depth.
std::string Nested(int Depth, const std::string& Open, const std::string& Leaf, const std::string& Close = ")") {
  // Repeats Open and Close Depth times around Leaf. Nested(2, "x-(", "y") gives "x-(x-(y))".
  // Because the nesting is in the last argument, the values computed before it stay alive through
  // all inner levels.
  std::string Text;
  for (int i = 0; i < Depth; ++i) Text += Open;
  Text += Leaf;
  for (int i = 0; i < Depth; ++i) Text += Close;
  return Text;
}

// A full binary tree with 2^Depth leaves, which run through x, y, z, 2 by way of the shared
// counter. The level chooses the operator: with Leaf at 0, Balanced(2, Leaf) gives
// "((x-y)*(z-2))". Evaluated without spilling, a tree of depth d needs d + 1 registers, since the
// first half's result waits while the second is computed.
std::string Balanced(int Depth, int& Leaf) {
  if (Depth == 0) {
    const char* Names[] = {"x", "y", "z", "2"};
    return Names[Leaf++ % 4];
  }
  const char* Ops[] = {"+", "-", "*", "/"};
  // Two statements rather than one expression: they fix that the left half takes its leaves from
  // the counter before the right half.
  const std::string Left = Balanced(Depth - 1, Leaf);
  const std::string Right = Balanced(Depth - 1, Leaf);
  return "(" + Left + Ops[Depth % 4] + Right + ")";
}

TEST_P(VectorFormulas, DeepTrees) {
  int Leaf = 0;
  // Each Balanced(5, Leaf) moves the counter on by 32, a multiple of four. Both halves of the sine
  // row are therefore the same text, in whatever order the compiler evaluates the operands of +.
  const std::string Rows[] = {
      Nested(40, "x-(", "y"),
      Nested(30, "if(y,sin(x),", "z"),
      Nested(30, "if(x>y,z-(", "1", "),sin(x))"),
      Nested(25, "clamp(x,y-1,1+", "z"),
      Nested(25, "sum(x,y,z,hypot(x,", "y", "))"),
      Nested(25, "mod(x,2+", "y"),
      Nested(40, "sin(x)-(", "y"),
      Nested(25, "cos(y)*(1+", "x"),
      Nested(30, "max(x,y,", "z"),
      Nested(20, "log(x+3,3+", "y"),
      Balanced(5, Leaf) + "+sin(" + Balanced(5, Leaf) + ")",
      Balanced(11, Leaf),  // needs twelve registers at once
  };
  uint64_t Seed = 100;
  for (const std::string& Formula : Rows) {
    // The deepest formulas run to thousands of characters, so the trace shows only the beginning.
    SCOPED_TRACE(Formula.substr(0, 80));
    ExpectMatchesOracle(TreeOf(Formula), GetParam(), 203, Seed++);
  }
}

// A balanced tree of depth 17 needs more registers than either set has.
TEST_P(VectorFormulas, BeyondTheWindow) {
  TVectorTree Tree;
  Tree.ColumnCount = 2;
  // Builds the nodes directly, without going through a formula's text. Children are appended
  // before their parent, so a node's arguments have smaller indices than the node itself and the
  // root comes last. At depth 17 that makes 2^18 - 1 = 262143 nodes.
  std::function<int32_t(int)> Build = [&](int Depth) -> int32_t {
    TVectorNode Node;
    if (Depth == 0) {
      Node.Op = TVectorOp::Parameter;
      // Two sibling leaves are appended one right after the other, so the parity of the node count
      // differs and they read different columns.
      Node.Index = static_cast<int32_t>(Tree.Nodes.size() % 2);
    } else {
      const int32_t Left = Build(Depth - 1);
      const int32_t Right = Build(Depth - 1);
      // The operator follows from the level: depth 1 adds, depth 2 divides, depth 3 subtracts, and
      // so on up to the root, where 17 % 3 = 2 gives a division. Subtract and divide expose
      // swapped operands, which addition alone would hide.
      Node.Op = Depth % 3 == 0 ? TVectorOp::Subtract : Depth % 3 == 1 ? TVectorOp::Add : TVectorOp::Divide;
      Node.Args = {Left, Right};
    }
    Tree.Nodes.push_back(Node);
    return static_cast<int32_t>(Tree.Nodes.size() - 1);
  };
  Tree.Root = Build(17);
  // 37 rows are 4 * 9 + 1 and 8 * 4 + 5, so the spill areas are used in full vectors and in the
  // tail.
  ExpectMatchesOracle(Tree, GetParam(), 37, 7);
}

// Random trees over every operation.
int32_t RandomNode(TVectorTree& Tree, std::mt19937_64& Random, int Depth) {
  // If stands twice and is drawn twice as often as the others. An operation added here that takes
  // more than one argument must also be added to the switch below, or it would get a single
  // argument.
  static const TVectorOp kInner[] = {
      TVectorOp::Add, TVectorOp::Subtract, TVectorOp::Multiply, TVectorOp::Divide, TVectorOp::Negate,
      TVectorOp::Sqr, TVectorOp::Sqrt, TVectorOp::Abs, TVectorOp::Sign, TVectorOp::Step, TVectorOp::Rect,
      TVectorOp::Min, TVectorOp::Max, TVectorOp::Mean, TVectorOp::TVar, TVectorOp::Variance,
      TVectorOp::StdDev, TVectorOp::PopnVariance, TVectorOp::PopnStdDev, TVectorOp::Sin, TVectorOp::Cos,
      TVectorOp::Tan, TVectorOp::Cotan, TVectorOp::Arcsin, TVectorOp::Arccos, TVectorOp::Arctan,
      TVectorOp::Sinh, TVectorOp::Cosh, TVectorOp::Tanh, TVectorOp::Arcsinh, TVectorOp::Arccosh,
      TVectorOp::Arctanh, TVectorOp::Exp, TVectorOp::Ln, TVectorOp::Log10, TVectorOp::Log2, TVectorOp::Log,
      TVectorOp::Power, TVectorOp::Floor, TVectorOp::Ceil, TVectorOp::Trunc, TVectorOp::Round, TVectorOp::Frac,
      TVectorOp::Mod, TVectorOp::Atan2, TVectorOp::Hypot, TVectorOp::Cbrt, TVectorOp::Clamp, TVectorOp::Sum,
      TVectorOp::And, TVectorOp::Or, TVectorOp::Not, TVectorOp::If, TVectorOp::If, TVectorOp::Less,
      TVectorOp::LessEqual, TVectorOp::Greater, TVectorOp::GreaterEqual, TVectorOp::Equal, TVectorOp::NotEqual};
  TVectorNode Node;
  // Depth 0 ends the recursion. Above it one node in five becomes a leaf early, so the branches of
  // a tree differ in depth.
  if (Depth == 0 || Random() % 5 == 0) {
    // A third of the leaves are constants. Op is not assigned in this branch, so such a leaf
    // relies on TVectorNode's default operation; the others read one of three columns, which is
    // why the caller must set ColumnCount to 3.
    if (Random() % 3 == 0) {
      Node.Value = Draw(Random);
    } else {
      Node.Op = TVectorOp::Parameter;
      Node.Index = static_cast<int32_t>(Random() % 3);
    }
  } else {
    Node.Op = kInner[Random() % std::size(kInner)];
    size_t Args = 1;
    switch (Node.Op) {
      case TVectorOp::Add: case TVectorOp::Subtract: case TVectorOp::Multiply: case TVectorOp::Divide:
      case TVectorOp::Log: case TVectorOp::Power: case TVectorOp::Mod: case TVectorOp::Atan2:
      case TVectorOp::Hypot: case TVectorOp::Less: case TVectorOp::LessEqual: case TVectorOp::Greater:
      case TVectorOp::GreaterEqual: case TVectorOp::Equal: case TVectorOp::NotEqual:
        Args = 2;
        break;
      case TVectorOp::Clamp: case TVectorOp::If:
        Args = 3;
        break;
      case TVectorOp::Min: case TVectorOp::Max: case TVectorOp::Mean: case TVectorOp::TVar:
      case TVectorOp::Variance: case TVectorOp::StdDev: case TVectorOp::PopnVariance:
      case TVectorOp::PopnStdDev: case TVectorOp::Sum: case TVectorOp::And: case TVectorOp::Or:
        // One to five arguments, so statistics of a single value, with their division by N - 1 =
        // 0, occur as well.
        Args = 1 + Random() % 5;
        break;
      default:
        break;
    }
    // Node is a local and enters Tree.Nodes only after its arguments. A reference into the vector
    // would become invalid when the recursive calls append and it reallocates.
    for (size_t i = 0; i < Args; ++i) Node.Args.push_back(RandomNode(Tree, Random, Depth - 1));
  }
  Tree.Nodes.push_back(Node);
  return static_cast<int32_t>(Tree.Nodes.size() - 1);
}

TEST_P(VectorFormulas, RandomTrees) {
  // One generator runs through all the trees, so tree t depends on those before it. To repeat a
  // single failing tree, the loop still has to generate its predecessors.
  std::mt19937_64 Random(2026);
  for (int t = 0; t < kRandomTrees; ++t) {
    SCOPED_TRACE(t);
    TVectorTree Tree;
    Tree.ColumnCount = 3;
    // The depth cycles from 1 to 7, so small trees, whose failures are easiest to read, come
    // between the large ones.
    Tree.Root = RandomNode(Tree, Random, 1 + t % 7);
    ExpectMatchesOracle(Tree, GetParam(), 97, static_cast<uint64_t>(t));
  }
}

// ---- The standard set at its edges --------------------------------------------------

// Each row's expected value worked out by hand from the function's meaning.
struct TEdgeRow {
  const char* Formula;
  double X, Y, Z;
  double Expected;
};

constexpr double kPi = 3.141592653589793;
// From 2^52 on, neighbouring doubles are at least 1 apart and have no fraction. Just below it they
// are 0.5 apart, so kTwo52 - 0.5 is the largest double that rounding can still change.
constexpr double kTwo52 = 0x1p52;

const TEdgeRow kEdgeRows[] = {
    {"floor(x)", -0.0, 0, 0, -0.0},
    {"floor(x)", 0.0, 0, 0, 0.0},
    {"floor(x)", -kDenormal, 0, 0, -1},
    {"floor(x)", kDenormal, 0, 0, 0},
    {"floor(x)", -2.5, 0, 0, -3},
    {"floor(x)", 2.5, 0, 0, 2},
    {"floor(x)", kTwo52 - 0.5, 0, 0, kTwo52 - 1},
    {"floor(x)", -(kTwo52 - 0.5), 0, 0, -kTwo52},
    {"floor(x)", kTwo52 + 1, 0, 0, kTwo52 + 1},
    {"floor(x)", kInf, 0, 0, kInf},
    {"floor(x)", -kInf, 0, 0, -kInf},
    {"floor(x)", kNaN, 0, 0, kNaN},
    {"ceil(x)", -0.5, 0, 0, -0.0},
    {"ceil(x)", -2.5, 0, 0, -2},
    {"ceil(x)", kDenormal, 0, 0, 1},
    {"ceil(x)", -kDenormal, 0, 0, -0.0},
    {"ceil(x)", kTwo52 - 0.5, 0, 0, kTwo52},
    {"ceil(x)", 1e300, 0, 0, 1e300},
    {"ceil(x)", kNaN, 0, 0, kNaN},
    {"trunc(x)", -0.7, 0, 0, -0.0},
    {"trunc(x)", -2.5, 0, 0, -2},
    {"trunc(x)", 2.9999999999999996, 0, 0, 2},
    {"trunc(x)", -(kTwo52 - 0.5), 0, 0, -(kTwo52 - 1)},
    {"trunc(x)", -kInf, 0, 0, -kInf},
    {"round(x)", 0.49999999999999994, 0, 0, 0},
    {"round(x)", -0.49999999999999994, 0, 0, -0.0},
    {"round(x)", 0.5, 0, 0, 1},
    {"round(x)", -0.5, 0, 0, -1},
    {"round(x)", 0.5000000000000001, 0, 0, 1},
    {"round(x)", 1.5, 0, 0, 2},
    {"round(x)", 2.5, 0, 0, 3},
    {"round(x)", -2.5, 0, 0, -3},
    {"round(x)", 2.4999999999999996, 0, 0, 2},
    {"round(x)", 0.3, 0, 0, 0},
    {"round(x)", -0.3, 0, 0, -0.0},
    {"round(x)", -0.0, 0, 0, -0.0},
    {"round(x)", kDenormal, 0, 0, 0},
    {"round(x)", 0x1p51 + 0.5, 0, 0, 0x1p51 + 1},
    {"round(x)", kTwo52 - 0.5, 0, 0, kTwo52},
    {"round(x)", -(kTwo52 - 0.5), 0, 0, -kTwo52},
    {"round(x)", kTwo52 - 1.5, 0, 0, kTwo52 - 1},
    {"round(x)", kTwo52 + 1, 0, 0, kTwo52 + 1},
    {"round(x)", 0x1p53 - 1, 0, 0, 0x1p53 - 1},
    {"round(x)", 1e300, 0, 0, 1e300},
    {"round(x)", kMax, 0, 0, kMax},
    {"round(x)", -kInf, 0, 0, -kInf},
    {"round(x)", kNaN, 0, 0, kNaN},
    {"frac(x)", 2.75, 0, 0, 0.75},
    {"frac(x)", -2.5, 0, 0, -0.5},
    {"frac(x)", -3, 0, 0, 0.0},
    {"frac(x)", -0.0, 0, 0, 0.0},
    {"frac(x)", kDenormal, 0, 0, kDenormal},
    {"frac(x)", -(kTwo52 - 0.5), 0, 0, -0.5},
    {"frac(x)", 1e300, 0, 0, 0.0},
    {"frac(x)", kInf, 0, 0, kNaN},
    {"frac(x)", -kInf, 0, 0, kNaN},
    {"frac(x)", kNaN, 0, 0, kNaN},
    {"mod(x,y)", -7, 3, 0, -1},
    {"mod(x,y)", 7, -3, 0, 1},
    {"mod(x,y)", -7, -3, 0, -1},
    {"mod(x,y)", 5.5, 2, 0, 1.5},
    {"mod(x,y)", -0.0, 3, 0, -0.0},
    {"mod(x,y)", -6, 3, 0, -0.0},
    {"mod(x,y)", 5, kInf, 0, 5},
    {"mod(x,y)", -5, -kInf, 0, -5},
    {"mod(x,y)", 1, 0, 0, kNaN},
    {"mod(x,y)", 0, 0, 0, kNaN},
    {"mod(x,y)", kInf, 2, 0, kNaN},
    {"mod(x,y)", kNaN, 1, 0, kNaN},
    {"mod(x,y)", 1, kNaN, 0, kNaN},
    {"mod(x,y)", 0x1p60, 3, 0, 1},                     // 2^60 = 4^30, and 4 leaves 1
    {"mod(x,y)", 3 * kDenormal, 2 * kDenormal, 0, kDenormal},
    {"mod(x,y)", 0x1p1023, kDenormal, 0, 0.0},         // x / y overflows
    {"mod(x,y)", -0x1p1023, 3 * kDenormal, 0, -2 * kDenormal},  // 2^2097 = 4^1048 * 2, and 3 leaves 2
    {"mod(x,y)", kMax, 0x1p-1000, 0, 0.0},
    {"atan2(x,y)", 0.0, -0.0, 0, kPi},
    {"atan2(x,y)", -0.0, -0.0, 0, -kPi},
    {"atan2(x,y)", -0.0, 0.0, 0, -0.0},
    {"atan2(x,y)", 0.0, 0.0, 0, 0.0},
    {"atan2(x,y)", 1, 0, 0, kPi / 2},
    {"atan2(x,y)", -1, 0, 0, -kPi / 2},
    {"atan2(x,y)", kInf, kInf, 0, kPi / 4},
    {"atan2(x,y)", 1, -kInf, 0, kPi},
    {"atan2(x,y)", -1, -kInf, 0, -kPi},
    {"atan2(x,y)", 5, kInf, 0, 0.0},
    {"atan2(x,y)", kNaN, 1, 0, kNaN},
    {"atan2(x,y)", 1, kNaN, 0, kNaN},
    {"hypot(x,y)", 3, 4, 0, 5},
    {"hypot(x,y)", -3, -4, 0, 5},
    {"hypot(x,y)", -0.0, -0.0, 0, 0.0},
    {"hypot(x,y)", 0x1.8p1022, 0x1p1023, 0, 0x1.4p1023},  // 3, 4, 5 times 2^1021: the squares overflow
    {"hypot(x,y)", 3 * kDenormal, 4 * kDenormal, 0, 5 * kDenormal},
    {"hypot(x,y)", kMax, kMax, 0, kInf},
    {"hypot(x,y)", -kInf, 1, 0, kInf},
    {"hypot(x,y)", kInf, kNaN, 0, kNaN},
    {"hypot(x,y)", kNaN, -kInf, 0, kNaN},
    {"cbrt(x)", -8, 0, 0, -2},
    {"cbrt(x)", 27, 0, 0, 3},
    {"cbrt(x)", 0.125, 0, 0, 0.5},
    {"cbrt(x)", -0.0, 0, 0, -0.0},
    {"cbrt(x)", 8 * kDenormal, 0, 0, 0x1p-357},
    {"cbrt(x)", -kInf, 0, 0, -kInf},
    {"cbrt(x)", kNaN, 0, 0, kNaN},
    {"clamp(x,y,z)", 5, 0, 1, 1},
    {"clamp(x,y,z)", -5, 0, 1, 0},
    {"clamp(x,y,z)", 0.5, 0, 1, 0.5},
    {"clamp(x,y,z)", kNaN, 0, 1, kNaN},
    {"clamp(x,y,z)", 5, kNaN, 1, 1},
    {"clamp(x,y,z)", -5, 0, kNaN, 0},
    {"clamp(x,y,z)", 5, 0, kNaN, 5},
    {"clamp(x,y,z)", -0.0, 0.0, 1, -0.0},
    {"clamp(x,y,z)", 0.0, -0.0, 1, 0.0},
    {"clamp(x,y,z)", 5, 2, 1, 1},  // lo above hi: lo, then hi
    {"clamp(x,y,z)", -kInf, 0, 1, 0},
    {"clamp(x,y,z)", kInf, 0, 1, 1},
    // Compensated: the exact sum rounded once, no overflow where it is finite.
    {"sum(x,y,z)", 1, 1e-16, 1e-16, 1.0000000000000002},  // left to right, plainly: 1
    {"sum(x,y,z)", -0.0, -0.0, -0.0, -0.0},
    {"sum(x,y,z)", 1e308, 1e308, -1e308, 1e308},  // plainly: inf
    {"sum(x,y,z)", kMax, 1e300, -kMax, 1e300},    // plainly: 0
    {"sum(x,y,z)", 1e308, 1e308, 1e308, kInf},
    {"sum(x,y,z)", kInf, -kInf, 1, kNaN},
    {"sum(x)", -0.0, 0, 0, -0.0},
    {"and(x,y,z)", 1, 2, 3, 1},
    {"and(x,y,z)", 1, 0, 3, 0},
    {"and(x,y,z)", kNaN, 1, 1, 1},
    {"and(x,y,z)", -0.0, 1, 1, 0},
    {"and(x,y,z)", kDenormal, -kInf, 1, 1},
    {"or(x,y,z)", 0, 0, 0, 0},
    {"or(x,y,z)", 0, -0.0, kNaN, 1},
    {"or(x,y,z)", 0, 0, kDenormal, 1},
    {"or(x,y,z)", -0.0, -0.0, -0.0, 0},
    {"not(x)", 0, 0, 0, 1},
    {"not(x)", -0.0, 0, 0, 1},
    {"not(x)", kNaN, 0, 0, 0},
    {"not(x)", kDenormal, 0, 0, 0},
    {"not(x)", -kInf, 0, 0, 0},
    {"if(x,y,z)", 1, 2, 3, 2},
    {"if(x,y,z)", 0, 2, 3, 3},
    {"if(x,y,z)", -0.0, 2, 3, 3},
    {"if(x,y,z)", kNaN, 2, 3, kNaN},
    {"if(x,y,z)", kDenormal, 2, 3, 2},
    {"if(x,y,z)", -kInf, 2, 3, 2},
    {"if(x,sqrt(y),ln(z))", 0, -1, 1, 0},
    {"if(x,sqrt(y),ln(z))", 1, 4, -1, 2},
    {"x<y", 1, 2, 0, 1},
    {"x<y", 2, 1, 0, 0},
    {"x<y", 1, 1, 0, 0},
    {"x<y", kNaN, 1, 0, 0},
    {"x<y", -0.0, 0, 0, 0},
    {"x<y", -kInf, kInf, 0, 1},
    {"x<=y", 1, 1, 0, 1},
    {"x<=y", -0.0, 0, 0, 1},
    {"x<=y", kNaN, kNaN, 0, 0},
    {"x>y", 2, 1, 0, 1},
    {"x>y", 1, kNaN, 0, 0},
    {"x>y", kDenormal, 0, 0, 1},
    {"x>=y", 0, -0.0, 0, 1},
    {"x>=y", kNaN, 1, 0, 0},
    {"x>=y", 1, 2, 0, 0},
    {"x=y", -0.0, 0, 0, 1},
    {"x=y", kNaN, kNaN, 0, 0},
    {"x=y", kInf, kInf, 0, 1},
    {"x=y", 1, 2, 0, 0},
    {"x<>y", kNaN, kNaN, 0, 1},
    {"x<>y", 1, kNaN, 0, 1},
    {"x<>y", 0, -0.0, 0, 0},
    {"x<>y", 1, 2, 0, 1},
    {"3>2>x", 0.5, 0, 0, 1},  // (3>2)>x: 1 > 0.5
    {"3>2>x", 1, 0, 0, 0},
};

// Every row alone (all lanes the same row), and each formula's rows side by
// side, so that the lanes of one vector differ.
TEST_P(VectorFormulas, StandardSetAtItsEdges) {
  // Grouping by formula means a program is compiled once per formula and flag mode rather than
  // once per row. The pointers stay valid because they refer to the constant table.
  std::map<std::string, std::vector<const TEdgeRow*>> ByFormula;
  for (const TEdgeRow& Row : kEdgeRows) ByFormula[Row.Formula].push_back(&Row);
  for (const auto& [Formula, Rows] : ByFormula) {
    SCOPED_TRACE(Formula);
    for (const bool Exact : {false, true}) {
      const TVectorProgram Program(TreeOf(Formula), GetParam(), Exact);
      std::vector<double> X, Y, Z;
      for (const TEdgeRow* Row : Rows) {
        X.push_back(Row->X);
        Y.push_back(Row->Y);
        Z.push_back(Row->Z);
      }
      // First run: rows with different special values share vectors, so a slow path taken for one
      // lane must not disturb the others.
      std::vector<double> Together(Rows.size());
      const double* Columns[] = {X.data(), Y.data(), Z.data()};
      Program.Run(Columns, Rows.size(), Together.data());
      for (size_t i = 0; i < Rows.size(); ++i) {
        const TEdgeRow& Row = *Rows[i];
        SCOPED_TRACE("x=" + Show(Row.X) + " y=" + Show(Row.Y) + " z=" + Show(Row.Z) + (Exact ? " exact" : ""));
        // Second run: a count of 1, with three columns of one element each. Comparing both results
        // with the hand-made value tells a wrong operation apart from a lane that is influenced by
        // its neighbours.
        const double One[][1] = {{Row.X}, {Row.Y}, {Row.Z}};
        const double* OneColumns[] = {One[0], One[1], One[2]};
        double Alone = 0;
        Program.Run(OneColumns, 1, &Alone);
        EXPECT_TRUE(SameDouble(Alone, Row.Expected)) << Show(Alone) << ", expected " << Show(Row.Expected);
        EXPECT_TRUE(SameDouble(Together[i], Row.Expected)) << Show(Together[i]) << " beside other rows";
      }
    }
  }
}

// Round, floor, ceil, trunc and frac against C's functions over every
// double near the places where rounding goes wrong: the halves, the ends of
// the whole numbers at 2^52 and 2^53, and the steps of a binade.
TEST_P(VectorFormulas, RoundingAroundTheHalves) {
  std::vector<double> X;
  // Ten centres with 40 steps each way and both signs make 1600 values. A fixed distance would not
  // do: a step must be one representable double, and its size varies from 2^-1049 near 1e-300 to 2
  // above 2^53.
  for (const double Centre : {0.5, 1.5, 2.5, 0x1p51 + 0.5, 0x1p52 - 0.5, 0x1p52, 0x1p53, 1.0, 0.25, 1e-300}) {
    double Up = Centre;
    double Down = Centre;
    for (int i = 0; i < 40; ++i) {
      X.push_back(Up);
      X.push_back(-Up);
      X.push_back(Down);
      X.push_back(-Down);
      // Up moves away from zero and Down towards it. The mirrored values pushed above cover the
      // negative side, so two directions are enough.
      Up = std::nextafter(Up, kInf);
      Down = std::nextafter(Down, 0.0);
    }
  }
  const double* Columns[] = {X.data(), X.data(), X.data()};
  struct TRow {
    const char* Formula;
    // A lambda without captures converts to this pointer type. It also avoids naming std::round
    // directly, which is overloaded and would need a cast.
    double (*Expected)(double);
  };
  const TRow Rows[] = {
      {"round(x)", [](double V) { return std::round(V); }},
      {"floor(x)", [](double V) { return std::floor(V); }},
      {"ceil(x)", [](double V) { return std::ceil(V); }},
      {"trunc(x)", [](double V) { return std::trunc(V); }},
      {"frac(x)", [](double V) { return V - std::trunc(V); }},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam());
    std::vector<double> Results(X.size());
    Program.Run(Columns, X.size(), Results.data());
    for (size_t i = 0; i < X.size(); ++i) {
      // ASSERT ends the test at the first mismatch, since neighbouring doubles would fail in the
      // same way.
      ASSERT_TRUE(SameDouble(Results[i], Row.Expected(X[i]))) << "x=" << Show(X[i]) << ": " << Show(Results[i]);
    }
  }
}

// ---- Statistics ---------------------------------------------------------------------

// The variance family against the exact value (binary128: the differences
// of doubles this close are exact there) over rows a, a(1 + s u1), a(1 + s
// u2), where the one-pass formula lost every digit (NaN for 29% of the rows
// at s = 1e-8); equal values give exact zeros and their own mean.
TEST_P(VectorFormulas, StatisticsOfClusteredAndEqualData) {
  struct TRow {
    const char* Formula;
    bool Sample;  // over n - 1
    bool Root;
  };
  const TRow Rows[] = {{"variance(x,y,z)", true, false}, {"stddev(x,y,z)", true, true},
                       {"popnvariance(x,y,z)", false, false}, {"popnstddev(x,y,z)", false, true},
                       {"tvar(x,y,z)", false, false}};
  std::mt19937_64 Random(23);
  std::vector<double> X, Y, Z;
  for (const double Spread : {1e-4, 1e-8, 1e-12}) {
    for (int i = 0; i < 3000; ++i) {
      const double A = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(Random),
                                  std::uniform_int_distribution<int>(-1000, 1000)(Random));
      X.push_back(A);
      Y.push_back(A * (1 + Spread * std::uniform_real_distribution<double>(-1, 1)(Random)));
      Z.push_back(A * (1 + Spread * std::uniform_real_distribution<double>(-1, 1)(Random)));
    }
  }
  const double* Columns[] = {X.data(), Y.data(), Z.data()};
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam());
    std::vector<double> Results(X.size());
    Program.Run(Columns, X.size(), Results.data());
    double Worst = 0;
    size_t WorstAt = 0;
    for (size_t i = 0; i < X.size(); ++i) {
      const __float128 Mean = ((__float128)X[i] + Y[i] + Z[i]) / 3;
      const __float128 Tvar = ((__float128)X[i] - Mean) * ((__float128)X[i] - Mean) +
                              ((__float128)Y[i] - Mean) * ((__float128)Y[i] - Mean) +
                              ((__float128)Z[i] - Mean) * ((__float128)Z[i] - Mean);
      const std::string_view Name = Row.Formula;
      __float128 Exact = Name.starts_with("tvar") ? Tvar : Row.Sample ? Tvar / 2 : Tvar / 3;
      long double Reference = static_cast<long double>(Exact);
      if (Row.Root) Reference = std::sqrt(Reference);
      const double Unit = std::ldexp(1.0, std::max(std::ilogb(static_cast<double>(Reference)), -1022) - 52);
      const double Ulps = static_cast<double>(std::fabs(Results[i] - Reference) / Unit);
      if (!(Ulps <= Worst)) {
        Worst = Ulps;
        WorstAt = i;
      }
    }
    EXPECT_LE(Worst, 4.0) << "at " << Show(X[WorstAt]) << ", " << Show(Y[WorstAt]) << ", " << Show(Z[WorstAt])
                          << ": " << Show(Results[WorstAt]);
  }
  // Equal values: 0 for the variance family, the value within a unit as
  // mean, and (scaled) no overflow near the largest double.
  std::vector<double> Equal;
  for (const double V : kSpecialValues) {
    if (std::isfinite(V)) Equal.push_back(V);
  }
  const double* Same[] = {Equal.data(), Equal.data(), Equal.data()};
  for (const char* Formula : {"variance(x,y,z)", "stddev(x,y,z)", "popnvariance(x,y,z)", "popnstddev(x,y,z)",
                              "tvar(x,y,z)", "mean(x,y,z)"}) {
    SCOPED_TRACE(Formula);
    const TVectorProgram Program(TreeOf(Formula), GetParam(), /*ExactFlags=*/true);
    std::vector<double> Results(Equal.size());
    EXPECT_EQ(Program.Run(Same, Equal.size(), Results.data()) & (kVectorInvalid | kVectorOverflow), 0u);
    const bool IsMean = std::string_view(Formula) == "mean(x,y,z)";
    for (size_t i = 0; i < Equal.size(); ++i) {
      // The mean: the sum rounded once, then the quotient: within a unit.
      const bool Good = IsMean ? Results[i] == Equal[i] || std::nextafter(Results[i], Equal[i]) == Equal[i]
                               : SameDouble(Results[i], 0.0);
      EXPECT_TRUE(Good) << "x=" << Show(Equal[i]) << ": " << Show(Results[i]);
    }
  }
  // Sums that cancel: the exact sum rounded once.
  const double Cancelling[][3] = {{kMax, 1e300, -kMax}, {1e308, 1e308, -1e308}, {1, 1e-16, 1e-16}};
  for (const auto& Values : Cancelling) {
    const double* One[] = {&Values[0], &Values[1], &Values[2]};
    const TVectorProgram Mean(TreeOf("mean(x,y,z)"), GetParam());
    double Result = 0;
    Mean.Run(One, 1, &Result);
    const __float128 Exact = ((__float128)Values[0] + Values[1] + Values[2]) / 3;
    EXPECT_EQ(Result, static_cast<double>(Exact)) << Show(Values[0]) << " " << Show(Values[1]) << " " << Show(Values[2]);
  }
}

// ---- fact and bico ----------------------------------------------------------------------

// fact against the table of correctly rounded n! (halves round to even,
// negative x is |x|, +inf from 171 on), bico against exact integers; NaN
// faults as on the x87 code, and so does fact's overflow, an infinite x too.
TEST_P(VectorFormulas, FactAndBicoAgainstTheTable) {
  std::vector<double> X;
  std::vector<double> Expected;
  for (int n = 0; n <= 175; ++n) {
    X.push_back(n);
    Expected.push_back(n <= kLastFactorialDouble ? kFactorialDouble[n] : kInf);
    X.push_back(-n - 0.25);
    Expected.push_back(Expected.back());
  }
  const double Edges[][2] = {{2.5, 2}, {3.5, 24}, {0.5, 1}, {-0.0, 1}, {170.4, kFactorialDouble[170]},
                             {170.5, kFactorialDouble[170]}, {1e300, kInf}, {-kInf, kInf}, {kDenormal, 1}};
  for (const auto& Edge : Edges) {
    X.push_back(Edge[0]);
    Expected.push_back(Edge[1]);
  }
  {
    const TVectorProgram Fact(TreeOf("fact(x)"), GetParam());
    std::vector<double> Results(X.size());
    const double* Columns[] = {X.data(), X.data(), X.data()};
    Fact.Run(Columns, X.size(), Results.data());
    for (size_t i = 0; i < X.size(); ++i) EXPECT_EQ(Results[i], Expected[i]) << "fact(" << Show(X[i]) << ")";
  }
  // Pascal's triangle in 128-bit integers: exact, then rounded once.
  __extension__ using TWide = unsigned __int128;
  std::vector<double> N, K, Choose;
  std::vector<TWide> Row{1};
  for (int n = 0; n <= 120; ++n) {
    for (int k = -2; k <= n + 2; ++k) {
      N.push_back(n);
      K.push_back(k);
      Choose.push_back(k < 0 || k > n ? 0.0 : static_cast<double>(Row[static_cast<size_t>(k)]));
    }
    std::vector<TWide> Next(Row.size() + 1, 1);
    for (size_t k = 1; k < Row.size(); ++k) Next[k] = Row[k - 1] + Row[k];
    Row = Next;
  }
  N.push_back(-5);  // the falling factorial: -5 * -6 * -7 / 3!
  K.push_back(3);
  Choose.push_back(-35);
  N.push_back(49.4);  // whole numbers rounded to nearest
  K.push_back(5.6);
  Choose.push_back(13983816);
  {
    const TVectorProgram Bico(TreeOf("bico(x,y)"), GetParam());
    std::vector<double> Results(N.size());
    const double* Columns[] = {N.data(), K.data(), N.data()};
    Bico.Run(Columns, N.size(), Results.data());
    for (size_t i = 0; i < N.size(); ++i) {
      EXPECT_EQ(Results[i], Choose[i]) << "bico(" << Show(N[i]) << "," << Show(K[i]) << ")";
    }
  }
  struct TFault {
    const char* Formula;
    double X;
    uint32_t Flag;
  };
  const TFault Faults[] = {{"fact(x)", kNaN, kVectorInvalid},   {"fact(x)", 171, kVectorOverflow},
                           {"fact(x)", kInf, kVectorOverflow},  {"bico(x,2)", kNaN, kVectorInvalid},
                           {"bico(3,x)", kNaN, kVectorInvalid}, {"bico(x,3000)", 1e6, kVectorOverflow}};
  for (const TFault& Fault : Faults) {
    SCOPED_TRACE(Fault.Formula);
    const TVectorProgram Program(TreeOf(Fault.Formula), GetParam(), /*ExactFlags=*/true);
    const double Good[] = {3, 3, 3, 3};
    const double Bad[] = {3, Fault.X, 3, 3};
    const double* GoodColumns[] = {Good, Good, Good};
    const double* BadColumns[] = {Bad, Bad, Bad};
    double Results[4];
    const uint32_t Mask = kVectorInvalid | kVectorZeroDivide | kVectorOverflow;
    EXPECT_EQ(Program.Run(GoodColumns, 4, Results) & Mask, 0u);
    EXPECT_EQ(Program.Run(BadColumns, 4, Results) & Mask, Fault.Flag);
  }
}

// ---- Flags of a run ------------------------------------------------------------------

TEST_P(VectorFormulas, FlagsNameTheFirstFaultingRow) {
  struct TRow {
    const char* Formula;
    double FaultingX;
    uint32_t Flag;
    double Good = 0.5;  // rows Good + i/100 raise nothing
  };
  const TRow Rows[] = {
      {"1/x", 0.0, kVectorZeroDivide},
      {"sqrt(x)", -1.0, kVectorInvalid},
      {"x*x*x", 1e200, kVectorOverflow},
      {"ln(x)", -2.0, kVectorInvalid},
      {"ln(x)", 0.0, kVectorZeroDivide},
      {"exp(x)", 1000.0, kVectorOverflow},
      {"arcsin(x)", 2.0, kVectorInvalid},
      {"arccosh(x)", 0.5, kVectorInvalid, 1.5},
      {"log2(x)", 0.0, kVectorZeroDivide},
      {"log10(x)", -0.0, kVectorZeroDivide},
      {"log(x,2)", 0.0, kVectorZeroDivide},
      {"log(3,x)", 0.0, kVectorZeroDivide},
      {"log(3,x)", 1.0, kVectorZeroDivide},
      {"arctanh(x)", 1.0, kVectorZeroDivide},
      {"arctanh(x)", -1.0, kVectorZeroDivide},
      {"cotan(x)", 0.0, kVectorZeroDivide},
      {"sinh(x)", 1000.0, kVectorOverflow},
      {"cosh(x)", -1000.0, kVectorOverflow},
      {"power(x,-1)", 0.0, kVectorZeroDivide},
      {"x^-0.5", 0.0, kVectorZeroDivide},
      {"power(x,2000)", 10.0, kVectorOverflow},
      {"power(x,0.5)", -8.0, kVectorInvalid},
      {"power(2,x)", 1e6, kVectorOverflow},
      {"x/3+power(x,y-2)", 0.0, kVectorZeroDivide},
      {"mod(1,x)", 0.0, kVectorInvalid},
      {"mod(x,3)", kInf, kVectorInvalid},
      {"mod(x,0.25)", -kInf, kVectorInvalid},
      {"frac(x)", kInf, kVectorInvalid},
      {"hypot(x,1.5e308)", 1.5e308, kVectorOverflow},
      {"sum(x,x,x)", 1e308, kVectorOverflow},
      {"round(x)+1/floor(x)", 0.0, kVectorZeroDivide, 1.5},
      {"if(x<1,1/x,0)", 0.0, kVectorZeroDivide},
      {"if(x<0.1,ln(x),x)", 0.0, kVectorZeroDivide},
      {"if(x>=0.1,x,sqrt(x-0.5))", 0.0, kVectorInvalid},
      {"if(x=0,1/x,1)", 0.0, kVectorZeroDivide},
      {"if(not(x),hypot(x+1.5e308,1.5e308),1)", 0.0, kVectorOverflow},
      {"clamp(1/x,0,1)", 0.0, kVectorZeroDivide},
      {"cbrt(x+1)/(x>0.2)", 0.0, kVectorZeroDivide},
      // The powers the engine multiplies out: pow's faults, not the products'.
      {"x^2", 1e200, kVectorOverflow},
      {"x^3", -1e150, kVectorOverflow},
      {"x^-1", 0.0, kVectorZeroDivide},
      {"x^-2", -0.0, kVectorZeroDivide},
      {"x^-2", 1e-200, kVectorOverflow},
      {"x^-7", 1e-50, kVectorOverflow},
      {"x^0.5", -1.0, kVectorInvalid},
      {"x^-3", 0.0, kVectorZeroDivide},
      {"x^-16", -0.0, kVectorZeroDivide},
      {"x^16", 1e20, kVectorOverflow},
      {"x^-4", 1e-80, kVectorOverflow},
      {"x^1.5", -1.0, kVectorInvalid},
      {"x^2.5", -1e-300, kVectorInvalid},
      {"x^1.5", 1e300, kVectorOverflow},
      {"x^16.5", 1e19, kVectorOverflow},
  };
  const uint32_t Mask = kVectorInvalid | kVectorZeroDivide | kVectorOverflow;
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam(), /*ExactFlags=*/true);
    for (const size_t At : {0u, 5u, 37u}) {
      std::vector<double> X(40);
      for (size_t i = 0; i < X.size(); ++i) X[i] = Row.Good + 0.01 * static_cast<double>(i);
      std::vector<double> Results(X.size());
      const double* Columns[] = {X.data(), X.data(), X.data()};
      EXPECT_EQ(Program.Run(Columns, X.size(), Results.data()) & Mask, 0u) << "no row faults";
      X[At] = Row.FaultingX;
      X[At + 1] = Row.FaultingX;
      EXPECT_NE(Program.Run(Columns, X.size(), Results.data()) & Row.Flag, 0u);
      uint32_t Flags = 0;
      EXPECT_EQ(Program.FirstFaultingRow(Columns, X.size(), Mask, Flags), At);
      EXPECT_EQ(Flags & Row.Flag, Row.Flag);
    }
  }
}

// A checked log(x, base) raises what ln x, ln base and their quotient raise
// in IEEE double (glibc's log, read through the C floating-point
// environment), for every pair of the edge values beside ordinary rows;
// where a logarithm is 0 or not finite, its value is that quotient too.
TEST_P(VectorFormulas, LogarithmToABaseRaisesWhatItsLogarithmsAndTheirQuotientRaise) {
  const double Edges[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, kInf, -kInf, kNaN, kDenormal, kMax};
  const TVectorProgram Program(TreeOf("log(x,y)"), GetParam(), /*ExactFlags=*/true);
  for (const double X : Edges) {
    for (const double Base : Edges) {
      SCOPED_TRACE("log(" + Show(X) + ", " + Show(Base) + ")");
      std::feclearexcept(FE_ALL_EXCEPT);
      volatile double XIn = X;
      volatile double BaseIn = Base;
      const volatile double LnX = std::log(XIn);
      const volatile double LnBase = std::log(BaseIn);
      const volatile double Quotient = LnX / LnBase;
      uint32_t Expected = 0;
      if (std::fetestexcept(FE_INVALID) != 0) Expected |= kVectorInvalid;
      if (std::fetestexcept(FE_DIVBYZERO) != 0) Expected |= kVectorZeroDivide;
      if (std::fetestexcept(FE_OVERFLOW) != 0) Expected |= kVectorOverflow;
      std::feclearexcept(FE_ALL_EXCEPT);
      const double Xs[] = {X, 1.5, 2.5, 3.5, 0.25, 7, 9, 11, 13};
      const double Bases[] = {Base, 2, 3, 4, 5, 6, 7, 8, 10};
      const double* Columns[] = {Xs, Bases, Xs};
      double Results[9] = {};
      const uint32_t Flags = Program.Run(Columns, 9, Results) & (kVectorInvalid | kVectorZeroDivide | kVectorOverflow);
      EXPECT_EQ(Flags, Expected);
      const bool Special = LnX == 0 || LnBase == 0 || !std::isfinite(LnX) || !std::isfinite(LnBase);
      if (Special) {
        EXPECT_TRUE(SameDouble(Results[0], Quotient)) << Show(Results[0]) << " against " << Show(Quotient);
      }
    }
  }
}

// The powers the engine rewrites are their definitions bit for bit over the
// edge values (x^2 is x*x, x^-1 is 1/x, x^0.5 is sqrt with pow's +0 at -0 and
// +inf at -inf; the others the double-double forms, pow where they do not
// reach), and the others are pow's value within their bounds.
TEST_P(VectorFormulas, RewrittenPowersAreTheirDefinitions) {
  struct TRow {
    const char* Formula;
    std::function<double(double)> Definition;
    double Exponent = 0;  // without a definition: ConstantPower's
  };
  const TRow Rows[] = {
      {"x^2", [](double X) { return X * X; }},
      {"x^1", [](double X) { return X; }},
      {"x^0", [](double) { return 1.0; }},
      {"x^-1", [](double X) { return 1 / X; }},
      {"(x-1)^2", [](double X) { return (X - 1) * (X - 1); }},
      {"x^0.5", [](double X) { return X == -kInf ? kInf : X == 0 ? 0.0 : std::sqrt(X); }},
      {"(0.05+0.2*0.2/2)*x", [](double X) { return 0.07 * X; }},
      {"x^3", nullptr, 3},       {"x^4", nullptr, 4},       {"x^6", nullptr, 6},     {"x^15", nullptr, 15},
      {"x^16", nullptr, 16},     {"x^-2", nullptr, -2},     {"x^-3", nullptr, -3},   {"x^-16", nullptr, -16},
      {"x^1.5", nullptr, 1.5},   {"x^2.5", nullptr, 2.5},   {"x^3.5", nullptr, 3.5}, {"x^7.5", nullptr, 7.5},
      {"x^16.5", nullptr, 16.5}, {"x^-0.5", nullptr, -0.5},  {"x^-1.5", nullptr, -1.5}, {"x^-2.5", nullptr, -2.5},
      {"x^-16.5", nullptr, -16.5},
  };
  std::vector<double> X = kSpecialValues;
  for (int e = -1074; e <= 1023; e += 7) X.push_back(std::ldexp(1.3, e));
  // Each side of the reach of every exponent above.
  for (int e = -600; e <= 600; ++e) {
    X.push_back(std::ldexp(1.0, e));
    X.push_back(-std::ldexp(1.0 + 0x1p-52, e));
    X.push_back(std::nextafter(std::ldexp(1.0, e), 0.0));
  }
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TColumn Expected(X.size());
    if (Row.Definition) {
      for (size_t i = 0; i < X.size(); ++i) Expected[i] = Row.Definition(X[i]);
    } else {
      Expected = ConstantPower(X, Row.Exponent, GetParam());
    }
    for (const bool Exact : {false, true}) {
      const TVectorProgram Program(TreeOf(Row.Formula), GetParam(), Exact);
      std::vector<double> Results(X.size());
      const double* Columns[] = {X.data(), X.data(), X.data()};
      Program.Run(Columns, X.size(), Results.data());
      for (size_t i = 0; i < X.size(); ++i) {
        EXPECT_TRUE(SameDouble(Results[i], Expected[i])) << "x=" << Show(X[i]) << ": " << Show(Results[i]);
      }
    }
  }
  // pow raises nothing at -inf; x^2 and x^-1 at the edges raise what their
  // product and quotient raise.
  const TVectorProgram Root(TreeOf("x^0.5"), GetParam(), /*ExactFlags=*/true);
  const double MinusInfinity[] = {-kInf};
  const double* Columns[] = {MinusInfinity, MinusInfinity, MinusInfinity};
  double Result = 0;
  EXPECT_EQ(Root.Run(Columns, 1, &Result), 0u);
  EXPECT_EQ(Result, kInf);
  // A vector of every kind of lane (within the reach, the plain forms' edge
  // values, pow's): each raises its own flags and nothing more.
  struct TMixed {
    const char* Formula;
    double X[4];
    double Expected[4];
    uint32_t Flags;
  };
  const TMixed Mixed[] = {
      {"x^-3", {2, 0, 1e-200, -kInf}, {0.125, kInf, kInf, -0.0}, kVectorZeroDivide | kVectorOverflow},
      {"x^2.5", {-0.0, -kInf, 4, 1e300}, {0, kInf, 32, kInf}, kVectorOverflow},
      {"x^1.5", {-0.0, kNaN, 4, -4}, {0, kNaN, 8, kNaN}, kVectorInvalid},
      {"x^3", {-0.0, kInf, 2, 1e-320}, {-0.0, kInf, 8, 0}, 0},
      {"x^-0.5", {-0.0, -kInf, 4, -4}, {kInf, 0, 0.5, kNaN}, kVectorZeroDivide | kVectorInvalid},
      {"x^-1.5", {kInf, 1e-300, 0.25, kNaN}, {0, kInf, 8, kNaN}, kVectorOverflow},
  };
  for (const TMixed& Row : Mixed) {
    SCOPED_TRACE(Row.Formula);
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam(), /*ExactFlags=*/true);
    const double* MixedColumns[] = {Row.X, Row.X, Row.X};
    double Results[4];
    EXPECT_EQ(Program.Run(MixedColumns, 4, Results) & (kVectorInvalid | kVectorZeroDivide | kVectorOverflow),
              Row.Flags);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(SameDouble(Results[i], Row.Expected[i])) << i << ": " << Show(Results[i]);
  }
}

// The rewritten powers give the same bits on AVX2 and AVX-512 (the double
// arithmetic is the same; pow's lanes are SLEEF's, whose two forms agree).
TEST(VectorEngine, PowersAgreeAcrossInstructionSets) {
  if (ProcessorVectorIsa() < TVectorIsa::Avx512) GTEST_SKIP() << "no AVX-512 on this processor";
  std::mt19937_64 Random(17);
  std::vector<double> X = kSpecialValues;
  for (int i = 0; i < 20000; ++i) {
    const double M = std::uniform_real_distribution<double>(0.5, 1)(Random);
    const double V = std::ldexp(M, std::uniform_int_distribution<int>(-1074, 1024)(Random));
    X.push_back((Random() & 1) != 0 ? -V : V);
  }
  for (const char* Formula : {"x^3", "x^-2", "x^7", "x^16", "x^-16", "x^1.5", "x^2.5", "x^9.5", "x^16.5", "x^-0.5",
                              "x^-3.5",
                              "(x-1)^5*x^-3+x^2.5"}) {
    SCOPED_TRACE(Formula);
    const TVectorProgram Narrow(TreeOf(Formula), TVectorIsa::Avx2);
    const TVectorProgram Wide(TreeOf(Formula), TVectorIsa::Avx512);
    std::vector<double> A(X.size()), B(X.size());
    const double* Columns[] = {X.data(), X.data(), X.data()};
    Narrow.Run(Columns, X.size(), A.data());
    Wide.Run(Columns, X.size(), B.data());
    for (size_t i = 0; i < X.size(); ++i) EXPECT_TRUE(SameDouble(A[i], B[i])) << "x=" << Show(X[i]);
  }
}

// The constant powers against MPFR: the double-double forms where they
// reach round once from a value good to about 2^-100 (so they are within a
// hair of 0.5 units), pow beyond within its 1-unit bound; x^2 and x^-1 round
// once anyway.
TEST_P(VectorFormulas, ConstantPowersWithinTheirBounds) {
  constexpr double kWithinReach = 0.501;
  constexpr double kOverall = 1;
  const double Exponents[] = {2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15, 16, -1, -2, -3, -4, -5, -7, -8, -13, -16,
                              1.5, 2.5, 3.5, 4.5, 7.5, 16.5, -0.5, -1.5, -2.5, -5.5, -16.5};
  std::mt19937_64 Random(11);
  for (const double N : Exponents) {
    char Formula[32];
    std::snprintf(Formula, sizeof Formula, "x^%g", N);
    SCOPED_TRACE(Formula);
    const TVectorProgram Program(TreeOf(Formula), GetParam());
    // Over the whole range: the results that overflow or underflow too.
    std::vector<double> X = kSpecialValues;
    const int Reach = static_cast<int>(1100 / std::fabs(N));
    for (int i = 0; i < kUlpSamples / 8; ++i) {
      const double M = std::uniform_real_distribution<double>(0.5, 1)(Random);
      const double V = std::ldexp(M, std::uniform_int_distribution<int>(-Reach, Reach)(Random));
      X.push_back((Random() & 1) != 0 && std::trunc(N) == N ? -V : V);
    }
    for (int e = -1074; e <= -1000; ++e) X.push_back(std::ldexp(1.7, e));
    // The last doubles below the overflow and above the underflow.
    for (int k = 0; k < 64; ++k) {
      X.push_back(std::nextafter(std::pow(kMax, 1 / std::fabs(N)), 0.0) * (1 - k * 0x1p-50));
      X.push_back(std::pow(kDenormal, 1 / std::fabs(N)) * (1 + k * 0x1p-50));
    }
    std::vector<double> Results(X.size());
    const double* Columns[] = {X.data(), X.data(), X.data()};
    Program.Run(Columns, X.size(), Results.data());
    double Worst[2] = {0, 0};  // within the reach, beyond
    size_t WorstAt[2] = {0, 0};
    for (size_t i = 0; i < X.size(); ++i) {
      const double Ulps = UlpError(TOracleFunction::Power, X[i], N, Results[i], kDoubleBits);
      const int Side = InPowerReach(X[i], N) ? 0 : 1;
      if (!(Ulps <= Worst[Side])) {
        Worst[Side] = Ulps;
        WorstAt[Side] = i;
      }
    }
    EXPECT_LE(Worst[0], N == 2 || N == -1 ? 0.5 : kWithinReach)
        << "at x=" << Show(X[WorstAt[0]]) << ": " << Show(Results[WorstAt[0]]);
    EXPECT_LE(Worst[1], kOverall) << "at x=" << Show(X[WorstAt[1]]) << ": " << Show(Results[WorstAt[1]]);
    if (std::getenv("QUORIX_VECTOR_TABLE") != nullptr) {
      std::printf("| %s | x^%g | %.4f | %.4f |\n", VectorIsaName(GetParam()), N, Worst[0], Worst[1]);
    }
  }
}

// With exact flags, no function raises anything over arguments inside its
// domain whose result is finite.
TEST_P(VectorFormulas, NoFlagsInsideTheDomains) {
  struct TRow {
    const char* Formula;
    double Low, High;
  };
  const TRow Rows[] = {
      {"sin(x)+cos(x)+tan(x)+arctan(x)", -1e300, 1e300}, {"sin(x)*cos(x)", -10, 10},
      {"arcsin(x)+arccos(x)+arctanh(x)", -0.999, 0.999}, {"sinh(x)+cosh(x)+tanh(x)", -700, 700},
      {"arcsinh(x)", -1e150, 1e150}, {"arccosh(x)", 1, 1e150}, {"exp(x)", -1000, 709},
      {"ln(x)+log10(x)+log2(x)+log(x,3)", 1e-300, 1e300}, {"power(x,x/100)", 1e-3, 1e3},
      {"power(-x,3)+x^-2", 1e-3, 1e3}, {"cotan(x)", 1e-300, 1e300},
      // x^-2 underflows past 1e154 where x^2 overflows; x^16 is finite up to 1e19.
      {"x^-2+x^-16", 1e-19, 1e300}, {"x^16+(-x)^15", 1e-300, 1e19}, {"x^0.5", 0, 1e300},
      {"x^1.5+x^2.5+x^16.5", 1e-300, 1e18}, {"x^-3+(-x)^-5", 1e-60, 1e300},
      {"atan2(x,x-1)+atan2(1,x)+hypot(x,x)+cbrt(x)", -1e300, 1e300},
      {"mod(x,x/3+1)+mod(x,7)+floor(x)+ceil(x)+round(x)+trunc(x)+frac(x)", -1e300, 1e300},
      {"clamp(x,-1,1)+sum(x,1,2)+and(x,1)+or(x,0)+not(x)+(x<1)+(x<=1)+(x>1)+(x>=1)+(x=1)+(x<>1)", -1e300, 1e300},
      // Rows whose vectors mix the arms: the arm a row did not choose never
      // counts for it.
      {"if(x>0,sqrt(x),sqrt(-x))", -1e300, 1e300},
      {"if(x<0,0,ln(x))+if(x>0,exp(-x),1/x)", -100, 100},
      {"if(x>0,1/(x-x),x)", -1, 0},
      {"if(x<=0,power(x,0.5),x)", 1e-3, 1e3},
  };
  std::mt19937_64 Random(5);
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam(), /*ExactFlags=*/true);
    std::vector<double> X(4003);
    const bool Logarithmic = Row.Low > 0 && Row.High / Row.Low > 1e6;
    for (double& V : X) {
      V = Logarithmic ? std::exp(std::uniform_real_distribution<double>(std::log(Row.Low), std::log(Row.High))(Random))
                      : std::uniform_real_distribution<double>(Row.Low, Row.High)(Random);
    }
    std::vector<double> Results(X.size());
    const double* Columns[] = {X.data(), X.data(), X.data()};
    uint32_t Flags = 0;
    const size_t Faulting = Program.FirstFaultingRow(Columns, X.size(),
                                                     kVectorInvalid | kVectorZeroDivide | kVectorOverflow, Flags);
    EXPECT_EQ(Faulting, X.size()) << "x=" << (Faulting < X.size() ? Show(X[Faulting]) : "") << " flags " << Flags;
  }
}

// An if computes, with exact flags, only the arm its rows choose when they
// agree, so a run reports nothing for an arm no row needs; where the rows of
// a vector differ, the row-by-row search finds only the rows whose own arm
// faults.
TEST_P(VectorFormulas, IfRaisesOnlyWhatItsRowsChoose) {
  const uint32_t Mask = kVectorInvalid | kVectorZeroDivide | kVectorOverflow;
  struct TRow {
    const char* Formula;
    std::vector<double> X, Y;  // repeated to fill the columns
    double Expected;           // of the rows whose x is X[0]
  };
  // In each row the arm not chosen would raise something. The third goes further: its condition is
  // NaN, so neither arm is chosen, and 1/0 and sqrt(-1) must both stay silent while the result is
  // NaN. In the last two both arms overflow, so a program that skipped too much would be noticed.
  const TRow Uniform[] = {
      {"if(x>0,sqrt(x),0)", {-1}, {0}, 0},
      {"if(x>0,sqrt(x),1/y)", {-1}, {2}, 0.5},
      {"if(x,1/y,sqrt(y-1))", {kNaN}, {0}, kNaN},
      {"if(x>0,ln(x),if(x<0,ln(-x),1))", {0}, {0}, 1},
      {"if(x<0,exp(-x*1000),hypot(y,y))", {1}, {1.5e308}, kInf},  // the chosen arm overflows
      {"if(x<0,exp(-x*1000),hypot(y,y))", {-1}, {1.5e308}, kInf},
  };
  for (const TRow& Row : Uniform) {
    SCOPED_TRACE(std::string(Row.Formula) + " at x=" + Show(Row.X[0]));
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam(), /*ExactFlags=*/true);
    // One row, a full vector and a longer run with a tail: padding lanes must agree with the
    // others about the arm.
    for (const size_t Count : {1u, 8u, 37u}) {
      const std::vector<double> X(Count, Row.X[0]);
      const std::vector<double> Y(Count, Row.Y[0]);
      const double* Columns[] = {X.data(), Y.data(), X.data()};
      std::vector<double> Results(Count);
      const uint32_t Flags = Program.Run(Columns, Count, Results.data()) & Mask;
      EXPECT_TRUE(SameDouble(Results[Count - 1], Row.Expected)) << Show(Results[Count - 1]);
      // An infinite expectation marks the rows whose chosen arm overflows. There the flags must
      // equal overflow exactly, so nothing from the other arm may be mixed in.
      if (std::isinf(Row.Expected)) {
        EXPECT_EQ(Flags, kVectorOverflow);
      } else {
        EXPECT_EQ(Flags, 0u);
      }
    }
  }
  // Mixed vectors: x alternates between the arms.
  const TVectorProgram Mixed(TreeOf("if(x>0,sqrt(x),1/y)"), GetParam(), /*ExactFlags=*/true);
  std::vector<double> X(45), Y(45, 1.0);
  // Even rows choose 1/y and give 1, odd rows choose sqrt(4) and give 2. Every full vector holds
  // both kinds, so the program has to compute both arms and blend them.
  for (size_t i = 0; i < X.size(); ++i) X[i] = i % 2 == 0 ? -1.0 : 4.0;
  const double* Columns[] = {X.data(), Y.data(), X.data()};
  std::vector<double> Results(X.size());
  // The flags of this run are not looked at: both arms are computed over lanes such as sqrt(-1),
  // so Run may report a fault that belongs to no row. Only the search below decides that.
  Mixed.Run(Columns, X.size(), Results.data());
  for (size_t i = 0; i < X.size(); ++i) EXPECT_EQ(Results[i], i % 2 == 0 ? 1.0 : 2.0) << i;
  uint32_t Flags = 0;
  EXPECT_EQ(Mixed.FirstFaultingRow(Columns, X.size(), Mask, Flags), X.size()) << "flags " << Flags;
  EXPECT_EQ(Flags, 0u);
  Y[13] = 0.0;   // x is 4 there: the zero is never divided by
  Y[20] = 0.0;   // x is -1 there: its own arm divides by zero
  Y[27] = 0.0;
  X[30] = -4.0;  // sqrt(-4) in the arm row 30 does not choose
  // Row 13 has the zero but chooses the square root, so row 20 is the first whose own arm faults.
  // The flags must be exactly a division by zero, without the invalid operation of a square root
  // that was not chosen.
  EXPECT_EQ(Mixed.FirstFaultingRow(Columns, X.size(), Mask, Flags), 20u);
  EXPECT_EQ(Flags, kVectorZeroDivide);
  // Continues the search behind the row just found, with all columns moved on by 21. The zero in
  // row 27 and the -4 in row 30 belong to arms not chosen, so the remaining 24 rows are clean and
  // the answer is 24.
  const double* From21[] = {X.data() + 21, Y.data() + 21, X.data() + 21};
  EXPECT_EQ(Mixed.FirstFaultingRow(From21, X.size() - 21, Mask, Flags), X.size() - 21);
}

// The comparisons, not, and, or and clamp are quiet: NaN operands raise nothing.
TEST_P(VectorFormulas, ComparisonsAreQuiet) {
  const TVectorProgram Program(
      TreeOf("(x<y)+(x<=y)+(x>y)+(x>=y)+(x=y)+(x<>y)+not(x)+and(x,y)+or(x,y)+clamp(x,y,z)+clamp(z,x,y)"),
      GetParam(), /*ExactFlags=*/true);
  // NaN of both signs stands left, right and on both sides, beside finite and infinite partners.
  // Nine rows also carry one into the tail at either width.
  const std::vector<double> X = {kNaN, 1, kNaN, -kNaN, 0, kInf, kNaN, 2, 3};
  const std::vector<double> Y = {1, kNaN, kNaN, 0, -kNaN, kNaN, -kInf, 2, kNaN};
  const double* Columns[] = {X.data(), Y.data(), Y.data()};
  std::vector<double> Results(X.size());
  // The whole return value is compared, without a mask. A signaling comparison would raise invalid
  // for these quiet NaNs, while sums of ones and zeros are exact and add nothing.
  EXPECT_EQ(Program.Run(Columns, X.size(), Results.data()), 0u);
}

// The caller's MXCSR (here: exceptions unmasked, round toward zero) is
// neither used nor changed.
TEST_P(VectorFormulas, CallersMxcsrStays) {
  const TVectorProgram Program(TreeOf("1/x+x/3"), GetParam());
  const uint32_t Saved = _mm_getcsr();
  // 0x7F80 covers the six exception masks and the two rounding bits, 0x3F the six sticky flags.
  // With the masks cleared, the division by zero in row 0 would trap the process if the program
  // ran under the caller's setting.
  const uint32_t Callers = (Saved & ~0x7F80u & ~0x3Fu) | 0x6000u;  // unmasked, toward zero
  std::vector<double> X = {0.0, 1.0, 2.0, 3.0, 4.0};
  std::vector<double> Results(X.size());
  const double* Columns[] = {X.data(), X.data(), X.data()};
  _mm_setcsr(Callers);
  // Between the two _mm_setcsr calls only the run and the read of the register may stand. Any
  // floating-point work of the test itself would run with exceptions unmasked and could trap.
  const uint32_t Flags = Program.Run(Columns, X.size(), Results.data());
  const uint32_t After = _mm_getcsr();
  // Restored before the first check, so that the comparisons and the messages of the test
  // framework run in the usual mode.
  _mm_setcsr(Saved);
  EXPECT_EQ(After, Callers);
  EXPECT_NE(Flags & kVectorZeroDivide, 0u);
  EXPECT_EQ(Results[0], kInf);
  EXPECT_EQ(Results[3], 1.0 / 3.0 + 3.0 / 3.0);  // rounded to nearest, not toward zero
}

// The suffix tells the instances apart by instruction set; googletest accepts only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Isa, VectorFormulas, ::testing::ValuesIn(AvailableIsas()),
                         [](const auto& Info) { return std::string(Info.param == TVectorIsa::Avx2 ? "Avx2" : "Avx512"); });
// Without AVX2 the list of sets is empty, and googletest would otherwise report a suite with no
// instances as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorFormulas);

// ---- Which formulas have a vector form ---------------------------------------------

long double Twice(const Extended* Args, int32_t) { return 2 * static_cast<long double>(Args[0]); }

TEST(VectorTree, FormulasWithoutAVectorFormSayWhy) {
  struct TRow {
    const char* Formula;
    const char* Reason;  // empty: has a vector form
  };
  const TRow Rows[] = {
      {"fact(x)", ""},
      {"bico(x,3)", ""},
      {"sin(x)+fact(3)", ""},
      {"twice(x)", ""},
      {"sin(x)+cos(x)*max(x,y)", ""},
      {"x^y+log(x,2)", ""},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.AddFunction("twice", 1, "Twice x.", &Twice);
    Q.SetFormula(Row.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    TVectorTree Tree;
    std::string Reason;
    EXPECT_EQ(DescribeVectorTree(Q, Tree, Reason), Row.Reason[0] == 0);
    EXPECT_EQ(Reason, Row.Reason);
  }
}

// A user's function registered under a built-in name replaces the built-in
// one: its own template, or a routine, has no vector form.
TEST(VectorTree, UserFunctionsUnderBuiltinNamesAreNotTheBuiltins) {
  static const uint8_t kFabs[] = {0xD9, 0xE1};  // 0 fabs
  struct TRow {
    const char* Formula;
    const char* Reason;
  };
  // A template of the user's has no vector form; a routine is called as the
  // user's routine, never as the built-in of its name.
  const TRow Rows[] = {{"sin(x)", "SIN has no vector form"}, {"max(x,2)", ""}};
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.AddFunction("sin", 1, 0, 1, "abs, in fact", sizeof kFabs, 1, kFabs, 0, 0, 0, 0, 0);
    Q.AddFunction("max", -1, "Twice the first.", &Twice);
    Q.SetFormula(Row.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    TVectorTree Tree;
    std::string Reason;
    EXPECT_EQ(DescribeVectorTree(Q, Tree, Reason), Row.Reason[0] == 0);
    EXPECT_EQ(Reason, Row.Reason);
    if (Row.Reason[0] == 0) {
      EXPECT_EQ(Tree.Nodes[static_cast<size_t>(Tree.Root)].Op, TVectorOp::Routine);
      ASSERT_EQ(Tree.Routines.size(), 1u);
      EXPECT_EQ(Tree.Routines[0], &Twice);
    }
  }
}

TEST(VectorTree, TheStandardSetHasVectorForms) {
  struct TRow {
    const char* Formula;
    TVectorOp Root;
  };
  const TRow Rows[] = {
      {"floor(x)", TVectorOp::Floor}, {"ceil(x)", TVectorOp::Ceil},     {"round(x)", TVectorOp::Round},
      {"trunc(x)", TVectorOp::Trunc}, {"frac(x)", TVectorOp::Frac},     {"mod(x,y)", TVectorOp::Mod},
      {"atan2(y,x)", TVectorOp::Atan2}, {"hypot(x,y)", TVectorOp::Hypot}, {"cbrt(x)", TVectorOp::Cbrt},
      {"clamp(x,y,z)", TVectorOp::Clamp}, {"sum(x,y)", TVectorOp::Sum},  {"and(x,y,z)", TVectorOp::And},
      {"or(x)", TVectorOp::Or},       {"not(x)", TVectorOp::Not},       {"if(x,y,z)", TVectorOp::If},
      {"x<y", TVectorOp::Less},       {"x<=y", TVectorOp::LessEqual},   {"x>y", TVectorOp::Greater},
      {"x>=y", TVectorOp::GreaterEqual}, {"x=y", TVectorOp::Equal},     {"x<>y", TVectorOp::NotEqual},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TVectorTree Tree = TreeOf(Row.Formula);
    // A root below 0 would mean that no tree came out; the check stops before it is used as an
    // index.
    ASSERT_GE(Tree.Root, 0);
    EXPECT_EQ(Tree.Nodes[static_cast<size_t>(Tree.Root)].Op, Row.Root);
  }
  // Arguments in formula order: if(c, a, b), clamp(x, lo, hi), atan2(y, x).
  const TVectorTree If = TreeOf("if(x,y,z)");
  const TVectorNode& Root = If.Nodes[static_cast<size_t>(If.Root)];
  ASSERT_EQ(Root.Args.size(), 3u);
  // Argument i must read column i, as TreeOf numbers x, y, z as 0, 1, 2. The engine depends on
  // condition, first arm, second arm in this order.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(If.Nodes[static_cast<size_t>(Root.Args[static_cast<size_t>(i)])].Index, i);
  const TVectorTree Less = TreeOf("y<x");
  const TVectorNode& Compare = Less.Nodes[static_cast<size_t>(Less.Root)];
  // y<x must keep y, column 1, on the left. Turning it into x>y would give the same value but a
  // different operation, and with the operands swapped under Less the result would be wrong.
  EXPECT_EQ(Less.Nodes[static_cast<size_t>(Compare.Args[0])].Index, 1);
  EXPECT_EQ(Less.Nodes[static_cast<size_t>(Compare.Args[1])].Index, 0);
}

// Returns the third argument whatever the condition is, so it differs from the set's if whenever
// the condition is true.
long double Third(const Extended* Args, int32_t) { return static_cast<long double>(Args[2]); }

// A user's function registered under a name of the standard set replaces
// the set's: its routine or template has no vector form.
TEST(VectorTree, UserFunctionsUnderStandardNamesAreNotTheSet) {
  static const uint8_t kFabs[] = {0xD9, 0xE1};  // 0 fabs
  struct TRow {
    const char* Formula;
    const char* Reason;
  };
  // The routines are the user's (empty reason, a Routine at the root); the
  // template has no vector form.
  const TRow Rows[] = {
      {"floor(x)", ""}, {"hypot(x,2)", ""}, {"sum(x,2)", ""}, {"if(x,1,2)", ""},
      {"round(x)", "ROUND has no vector form"}, {"ceil(x)+mod(x,2)", ""},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.AddStandardFunctions();
    Q.AddFunction("floor", 1, "Twice x.", &Twice);
    Q.AddFunction("hypot", 2, "Twice x.", &Twice);
    Q.AddFunction("sum", -1, "Twice the first.", &Twice);
    Q.AddFunction("if", 3, "The third.", &Third);
    Q.AddFunction("round", 1, 0, 1, "abs, in fact", sizeof kFabs, 1, kFabs, 0, 0, 0, 0, 0);
    Q.SetFormula(Row.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    TVectorTree Tree;
    std::string Reason;
    EXPECT_EQ(DescribeVectorTree(Q, Tree, Reason), Row.Reason[0] == 0);
    EXPECT_EQ(Reason, Row.Reason);
    const bool Routine = Row.Reason[0] == 0 && std::string_view(Row.Formula) != "ceil(x)+mod(x,2)";
    if (Routine) {
      EXPECT_EQ(Tree.Nodes[static_cast<size_t>(Tree.Root)].Op, TVectorOp::Routine);
    }
  }
}

TEST(VectorTree, ArgumentsInFormulaOrder) {
  const TVectorTree Tree = TreeOf("power(x,2)-log(y,3)");
  const TVectorNode& Root = Tree.Nodes[static_cast<size_t>(Tree.Root)];
  // The operation is asserted before the arguments are followed, so a wrong tree ends the test
  // instead of leading to an index out of range.
  ASSERT_EQ(Root.Op, TVectorOp::Subtract);
  const TVectorNode& Power = Tree.Nodes[static_cast<size_t>(Root.Args[0])];
  ASSERT_EQ(Power.Op, TVectorOp::Power);
  EXPECT_EQ(Tree.Nodes[static_cast<size_t>(Power.Args[0])].Op, TVectorOp::Parameter);
  // A literal in the formula is a node of its own and carries its number in Value, whereas a
  // parameter carries its column in Index.
  EXPECT_EQ(Tree.Nodes[static_cast<size_t>(Power.Args[1])].Value, 2.0);
  const TVectorNode& Log = Tree.Nodes[static_cast<size_t>(Root.Args[1])];
  ASSERT_EQ(Log.Op, TVectorOp::Log);
  EXPECT_EQ(Tree.Nodes[static_cast<size_t>(Log.Args[0])].Index, 1);
  EXPECT_EQ(Tree.Nodes[static_cast<size_t>(Log.Args[1])].Value, 3.0);
}

TEST(VectorProgram, RefusesAMissingInstructionSetAndMalformedTrees) {
  const TVectorTree Good = TreeOf("x+1");
  EXPECT_THROW(TVectorProgram(Good, TVectorIsa::None), std::invalid_argument);
  TVectorTree Bad = Good;
  // Leaves the addition with one argument. The constructor must notice this, since generated code
  // would otherwise read an operand that does not exist.
  Bad.Nodes[static_cast<size_t>(Bad.Root)].Args.pop_back();
  // On a processor without the set the constructor would have another reason to throw, so the
  // malformed trees are tried only where their shape is what can be at fault.
  if (ProcessorVectorIsa() != TVectorIsa::None) {
    EXPECT_THROW(TVectorProgram(Bad, TVectorIsa::Avx2), std::invalid_argument);
    TVectorTree OutOfRange = Good;
    // The tree still reads column 0 while it claims to have none, so the index is out of range.
    OutOfRange.ColumnCount = 0;
    EXPECT_THROW(TVectorProgram(OutOfRange, TVectorIsa::Avx2), std::invalid_argument);
  }
}

// ---- Accuracy of each function against MPFR -------------------------------------------

struct TFunctionRow {
  const char* Formula;
  TOracleFunction Function;
  double Bound;  // ULP of double
  bool TwoArgs;
  double Low, High;  // the magnitudes random arguments are drawn from (2^Low .. 2^High)
  std::vector<double> Edges;
};

// Where SLEEF alone left its bound (the engine mends these lanes): the
// ends of the range of exp, sinh, cosh, arcsinh and arccosh, large
// trigonometric arguments near multiples of pi/2, tan of denormals.
constexpr double kExpInfinite = 709.7827111495576;  // SLEEF's exp is inf from here; exact from 709.782712893384
constexpr double kHyperbolicInfinite = 709.78271289338409;  // sinh, cosh; exact from 710.4758600739439
constexpr double kAreaInfinite = 1.3407807929942597e+154;   // arcsinh, arccosh (above sqrt of the largest double); exact never
constexpr double kNearQuarterTurn = 1126833495400.44921875;  // sin is 3.0022447283791636e-17; SLEEF lost 8.56e3 units

const std::vector<TFunctionRow>& FunctionRows() {
  const double P = 1.5707963267948966;
  static const std::vector<TFunctionRow> Rows = {
      {"sin(x)", TOracleFunction::Sin, 1.0, false, -1074, 1023, {0, -0.0, P, 2 * P, 1e22, kMax, 6381956970095103.0 * 0x1p797, kNearQuarterTurn, kInf, kNaN}},
      {"cos(x)", TOracleFunction::Cos, 1.0, false, -1074, 1023, {0, P, 2 * P, 1e22, kMax, 6381956970095103.0 * 0x1p797, kNearQuarterTurn, kInf, kNaN}},
      {"tan(x)", TOracleFunction::Tan, 1.0, false, -1074, 1023, {0, -0.0, P, 2 * P, 1e22, kMax, kNearQuarterTurn, kDenormal, -kDenormal, kInf, kNaN}},
      {"cotan(x)", TOracleFunction::Cotan, 1.0, false, -1074, 1023, {P, 2 * P, 1e22, kMax, kMin, -kMin, kNearQuarterTurn, kDenormal, -kDenormal, 3 * kDenormal, 0x1p-1024, -0x1p-1022}},
      // The engine's own kernel from 2^-27 to 2^30, and its edges: either end,
      // the octants' (odd multiples of pi/8), pi/4.
      {"cotan(x)", TOracleFunction::Cotan, 1.0, false, -27, 30, {0x1p-27, -0x1p-27, 0x1.fffffffffffffp-28, 0x1p30, 0x1.fffffffffffffp29, -0x1.fffffffffffffp29, P / 2, P / 4, 3 * P / 4, 5 * P / 4, -P / 4, 1e9, -1e9, 0.1, 1, 3}},
      {"arcsin(x)", TOracleFunction::Arcsin, 1.0, false, -1074, 0, {1, -1, 0.5, -0.5, 1.0000000000000002, 2, kDenormal, -0.0}},
      {"arccos(x)", TOracleFunction::Arccos, 1.0, false, -1074, 0, {1, -1, 0.5, -0.5, 0.9999999999999999, 2, 0}},
      {"arctan(x)", TOracleFunction::Arctan, 1.0, false, -1074, 1023, {0, -0.0, 1, kMax, kInf, -kInf, kDenormal}},
      {"sinh(x)", TOracleFunction::Sinh, 1.0, false, -1074, 10, {0, -0.0, 709.78, -709.78, kHyperbolicInfinite, 710.4758600739439, -710.4758600739439, 710.475860073944, 711, -711, kDenormal}},
      {"cosh(x)", TOracleFunction::Cosh, 1.0, false, -1074, 10, {0, 709.78, -709.78, kHyperbolicInfinite, -710.4758600739439, 710.475860073944, 711, -711}},
      {"tanh(x)", TOracleFunction::Tanh, 1.0, false, -1074, 6, {0, -0.0, 19.06, 20, kInf, -kInf, kDenormal}},
      {"arcsinh(x)", TOracleFunction::Arcsinh, 1.0, false, -1074, 1023, {0, -0.0, 1.34e154, -1.34e154, kAreaInfinite, -kMax, kMax, kDenormal, kInf, -kInf}},
      {"arccosh(x)", TOracleFunction::Arccosh, 1.0, false, 0, 1023, {1, 1.0000000000000002, 0.9999999999999999, 1.34e154, kAreaInfinite, kMax, kInf}},
      {"arctanh(x)", TOracleFunction::Arctanh, 1.0, false, -1074, 0, {0, 1, -1, 0.9999999999999999, 1.0000000000000002, kDenormal}},
      {"exp(x)", TOracleFunction::Exp, 1.0, false, -1074, 10, {0, 709.7827111495575, kExpInfinite, 709.7827128933839, 709.782712893384, -708.3964185322641, -745.1332191019411, -745.14, kInf, -kInf}},
      {"ln(x)", TOracleFunction::Ln, 1.0, false, -1074, 1023, {0, -0.0, 1, -1, kDenormal, kMin, kMax, kInf, 0.9999999999999999, 1.0000000000000002}},
      {"log10(x)", TOracleFunction::Log10, 1.0, false, -1074, 1023, {0, 1, 10, 1000, -1, kDenormal, kMax}},
      {"log2(x)", TOracleFunction::Log2, 1.0, false, -1074, 1023, {0, 1, 2, 8, -1, kDenormal, kMax}},
      // Every pair of the edges: logarithms near 0 (x, y near 1) and at the
      // ends of the range, the halving of m at sqrt(2).
      {"log(x,y)", TOracleFunction::Log, 1.0, true, -1074, 1023, {0.5, 2, 8, 10, 3, 1, 1.0000000000000002, 0.9999999999999999, 1 + 0x1p-30, 1 - 0x1p-30, 1.4142135623730951, 1.4142135623730949, 0.7071067811865476, 0.7071067811865475, kDenormal, kMin, kMax, 1e-300, 1e300, 0x1p-1030}},
      {"power(x,y)", TOracleFunction::Power, 1.0, true, -30, 30, {0, -0.0, 1, -1, 2, -2, 0.5, 3, kMax, -kMax, 1e-300, kDenormal, kInf, -kInf}},
      {"sqrt(x)", TOracleFunction::Sqrt, 0.5, false, -1074, 1023, {0, -0.0, kDenormal, kMax, -1, kInf}},
      {"atan2(x,y)", TOracleFunction::Atan2, 1.0, true, -1074, 1023, {0, -0.0, 1, -1, kDenormal, -kMin, kMax, kInf, -kInf}},
      {"hypot(x,y)", TOracleFunction::Hypot, 1.0, true, -1074, 1023, {0, -0.0, 3, -4, kDenormal, kMin, kMax, -kMax, kInf, -kInf}},
      {"cbrt(x)", TOracleFunction::Cbrt, 1.0, false, -1074, 1023, {0, -0.0, 8, -27, 0.125, kDenormal, -kMin, kMax, kInf, -kInf}},
  };
  return Rows;
}

class VectorAccuracy : public ::testing::TestWithParam<TVectorIsa> {};

TEST_P(VectorAccuracy, EachFunctionWithinItsBound) {
  const bool Table = std::getenv("QUORIX_VECTOR_TABLE") != nullptr;
  std::mt19937_64 Random(17);
  for (const TFunctionRow& Row : FunctionRows()) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.AddStandardFunctions();  // atan2, hypot, cbrt
    Q.Parameters().Add("X");
    Q.Parameters().Add("Y");
    Q.SetFormula(Row.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0);
    TVectorTree Tree;
    std::string Reason;
    ASSERT_TRUE(DescribeVectorTree(Q, Tree, Reason)) << Reason;
    const TVectorProgram Program(Tree, GetParam());
    std::vector<double> X;
    std::vector<double> Y;
    auto Magnitude = [&] {
      const double M = std::uniform_real_distribution<double>(0.5, 1)(Random);
      return std::ldexp(M, std::uniform_int_distribution<int>(static_cast<int>(Row.Low), static_cast<int>(Row.High))(Random));
    };
    for (const double E : Row.Edges) {
      for (const double F : Row.TwoArgs ? Row.Edges : std::vector<double>{0.0}) {
        X.push_back(E);
        Y.push_back(F);
      }
    }
    for (int i = 0; i < kUlpSamples; ++i) {
      double A = Magnitude();
      if (Random() & 1) A = -A;
      double B = 0;
      if (Row.TwoArgs) {
        B = std::uniform_real_distribution<double>(-40, 40)(Random);
        if (Row.Function == TOracleFunction::Log) {
          A = std::fabs(A);
          B = std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(Random), std::uniform_int_distribution<int>(-60, 60)(Random));
        }
        if (Row.Function == TOracleFunction::Power && (Random() & 3) == 0) B = std::round(B);
        if (Row.Function == TOracleFunction::Atan2 || Row.Function == TOracleFunction::Hypot) {
          // Both over the whole range, and often close in size, where the
          // angle and the length are least trivial.
          B = (Random() & 1) ? -Magnitude() : Magnitude();
          if ((Random() & 1) != 0) B = std::ldexp(B, std::ilogb(A) - std::ilogb(B) + static_cast<int>(Random() % 5) - 2);
        }
      }
      X.push_back(A);
      Y.push_back(B);
    }
    std::vector<double> Results(X.size());
    const double* Columns[] = {X.data(), Y.data()};
    Program.Run(Columns, X.size(), Results.data());
    double Worst = 0;
    size_t WorstAt = 0;
    for (size_t i = 0; i < X.size(); ++i) {
      const double Ulps = UlpError(Row.Function, X[i], Y[i], Results[i], kDoubleBits);
      if (!(Ulps <= Worst)) {
        Worst = Ulps;
        WorstAt = i;
      }
    }
    EXPECT_LE(Worst, Row.Bound) << "at x=" << Show(X[WorstAt]) << " y=" << Show(Y[WorstAt]) << ": "
                                << Show(Results[WorstAt]) << ", correctly rounded "
                                << Show(CorrectlyRoundedDouble(Row.Function, X[WorstAt], Y[WorstAt]));
    if (Table) std::printf("| %s | %s | %.3f |\n", VectorIsaName(GetParam()), Row.Formula, Worst);
  }
}

// Large trigonometric arguments: the doubles nearest a multiple of pi/2 in
// every binade (and their neighbours a few units away), where a reduction
// with too few bits of pi loses the most; SLEEF's own lost up to 1.5e4 units
// from 2^32 to 2^54. In one vector with small arguments, which stay fast.
TEST_P(VectorAccuracy, NearQuarterTurnsInEveryBinade) {
  struct TRow {
    const char* Formula;
    TOracleFunction Function;
    double Bound;
  };
  const TRow Rows[] = {{"sin(x)", TOracleFunction::Sin, 1.0},
                       {"cos(x)", TOracleFunction::Cos, 1.0},
                       {"tan(x)", TOracleFunction::Tan, 1.0},
                       {"cotan(x)", TOracleFunction::Cotan, 1.0}};
  std::vector<double> X;
  for (int e = 0; e <= 1023; ++e) {
    for (const long double Near : NearestToQuarterTurns(e, kDoubleBits)) {
      double V = static_cast<double>(Near);
      for (int Step = 0; Step < 3; ++Step) V = std::nextafter(V, 0.0);
      for (int Step = 0; Step < 7; ++Step) {
        X.push_back(V);
        X.push_back(-0.5 * static_cast<double>(Step));  // a small argument beside it
        V = std::nextafter(V, kInf);
      }
    }
  }
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam());
    std::vector<double> Results(X.size());
    const double* Columns[] = {X.data(), X.data(), X.data()};
    Program.Run(Columns, X.size(), Results.data());
    double Worst = 0;
    size_t WorstAt = 0;
    for (size_t i = 0; i < X.size(); ++i) {
      const double Ulps = UlpError(Row.Function, X[i], 0, Results[i], kDoubleBits);
      if (!(Ulps <= Worst)) {
        Worst = Ulps;
        WorstAt = i;
      }
    }
    EXPECT_LE(Worst, Row.Bound) << "at x=" << Show(X[WorstAt]) << ": " << Show(Results[WorstAt]) << ", correctly rounded "
                                << Show(CorrectlyRoundedDouble(Row.Function, X[WorstAt]));
    if (std::getenv("QUORIX_VECTOR_TABLE") != nullptr) {
      std::printf("| %s | %s near quarter turns | %.3f |\n", VectorIsaName(GetParam()), Row.Formula, Worst);
    }
  }
}

// A row's result, NaN bits and all, is the same beside rows whose lanes the
// engine computes apart (the largest arguments, the range ends) as alone.
TEST_P(VectorAccuracy, MendedLanesLeaveTheirNeighboursAlone) {
  struct TRow {
    const char* Formula;
    double Mended;  // a lane computed apart
  };
  const TRow Rows[] = {{"sin(x)", 1e22},       {"tan(x)", kDenormal},   {"cotan(x)", 1e300},
                       {"exp(x)", 709.5},      {"sinh(x)", -709.9},     {"cosh(x)", 710},
                       {"arcsinh(x)", 1e300},  {"arccosh(x)", kMax},    {"power(x,x)", kMax}};
  const double Neighbours[] = {kNaN, -kNaN, kInf, -kInf, 0, -0.0, 1.5, kDenormal, 1e300, -1e300};
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TVectorProgram Program(TreeOf(Row.Formula), GetParam());
    for (const double Neighbour : Neighbours) {
      const double Alone[] = {Neighbour};
      const double* AloneColumns[] = {Alone, Alone, Alone};
      double Expected = 0;
      Program.Run(AloneColumns, 1, &Expected);
      std::vector<double> X(8, Row.Mended);
      X[3] = Neighbour;
      const double* Columns[] = {X.data(), X.data(), X.data()};
      std::vector<double> Results(8);
      Program.Run(Columns, 8, Results.data());
      EXPECT_EQ(std::bit_cast<uint64_t>(Results[3]), std::bit_cast<uint64_t>(Expected)) << "beside x=" << Show(Neighbour);
    }
  }
}

// The values SLEEF alone got wrong, each now the correctly rounded one (the
// exact reduction and the 80-bit functions round twice, within a hair of
// half a unit), pow with a column of exponents too.
TEST_P(VectorAccuracy, SleefsDeparturesAreMended) {
  struct TRow {
    const char* Formula;
    double X;
    double Y;
    TOracleFunction Function;
  };
  const TRow Rows[] = {
      {"sin(x)", kNearQuarterTurn, 0, TOracleFunction::Sin},
      {"exp(x)", kExpInfinite, 0, TOracleFunction::Exp},
      {"exp(x)", 709.7827128933839, 0, TOracleFunction::Exp},
      {"sinh(x)", kHyperbolicInfinite, 0, TOracleFunction::Sinh},
      {"sinh(x)", -710.4758600739439, 0, TOracleFunction::Sinh},
      {"cosh(x)", -710.4758600739439, 0, TOracleFunction::Cosh},
      {"arcsinh(x)", kAreaInfinite, 0, TOracleFunction::Arcsinh},
      {"arcsinh(x)", -kMax, 0, TOracleFunction::Arcsinh},
      {"arccosh(x)", kMax, 0, TOracleFunction::Arccosh},
      {"tan(x)", -kDenormal, 0, TOracleFunction::Tan},
      {"cotan(x)", -kDenormal, 0, TOracleFunction::Cotan},
      {"cotan(x)", 0x1p-1023, 0, TOracleFunction::Cotan},
      {"power(x,y)", kMax, 1, TOracleFunction::Power},
      {"power(x,y)", -kMax, 1, TOracleFunction::Power},
      {"power(x,y)", 1e-300, 1.07, TOracleFunction::Power},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(std::string(Row.Formula) + " at " + Show(Row.X));
    const double Exact = CorrectlyRoundedDouble(Row.Function, Row.X, Row.Y);
    for (const bool Checked : {false, true}) {
      const TVectorProgram Program(TreeOf(Row.Formula), GetParam(), Checked);
      const double X[] = {Row.X, 1.5, 2.5, 3.5};  // inside every domain
      const double Y[] = {Row.Y, 1, 1, 1};
      const double* Columns[] = {X, Y, X};
      double Results[4] = {};
      const uint32_t Flags = Program.Run(Columns, 4, Results);
      EXPECT_TRUE(SameDouble(Results[0], Exact)) << Show(Results[0]) << ", correctly rounded " << Show(Exact);
      if (Checked) {
        EXPECT_EQ(Flags & (kVectorInvalid | kVectorZeroDivide), 0u);
        if (std::isfinite(Exact)) {
          EXPECT_EQ(Flags & kVectorOverflow, 0u);
        }
      }
    }
  }
}

// The engine's own kernels give the same bits in four lanes and in eight,
// over the edges and random arguments of every binade, so the two sets'
// programs agree as they do with SLEEF's functions.
TEST(VectorKernels, FourAndEightLanesGiveTheSameBits) {
  if (ProcessorVectorIsa() < TVectorIsa::Avx512) GTEST_SKIP() << "no AVX-512 on this processor";
  std::vector<double> Values = {0, -0.0, 1, -1, 0.5, 2, kInf, -kInf, kNaN, kDenormal, -kDenormal, kMin, kMax,
                                0x1p-27, 0x1p30, 0.7853981633974483, kNearQuarterTurn};
  // The kernel's hardest cotangents: the doubles nearest multiples of pi/2 below 2^30.
  for (int e = 0; e < 30; ++e) {
    for (const long double Near : NearestToQuarterTurns(e, kDoubleBits)) Values.push_back(static_cast<double>(Near));
  }
  std::mt19937_64 Random(29);
  for (int i = 0; i < kUlpSamples; ++i) {
    const double M = std::uniform_real_distribution<double>(0.5, 1)(Random);
    const double V = std::ldexp(M, std::uniform_int_distribution<int>(-1074, 1023)(Random));
    Values.push_back((Random() & 1) != 0 ? -V : V);
  }
  const TKernel Pairs[][2] = {{CotangentLanes4, CotangentLanes8}, {LogarithmLanes4, LogarithmLanes8},
                              {LogarithmLanesWithFlags4, LogarithmLanesWithFlags8}};
  for (const auto& Pair : Pairs) {
    for (size_t At = 0; At + 8 <= Values.size(); At += 5) {
      const double* X = Values.data() + At;
      const double* Y = Values.data() + (Values.size() - 8 - At);
      double Four[8];
      double Eight[8];
      Pair[0](X, Y, Four);
      Pair[0](X + 4, Y + 4, Four + 4);
      Pair[1](X, Y, Eight);
      for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(std::bit_cast<uint64_t>(Four[i]), std::bit_cast<uint64_t>(Eight[i]))
            << "at x=" << Show(X[i]) << " y=" << Show(Y[i]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, VectorAccuracy, ::testing::ValuesIn(AvailableIsas()),
                         [](const auto& Info) { return std::string(Info.param == TVectorIsa::Avx2 ? "Avx2" : "Avx512"); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorAccuracy);

}  // namespace
