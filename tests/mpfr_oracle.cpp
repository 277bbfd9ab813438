// MPFR behind the oracle's narrow face (mpfr_oracle.h).
#include "mpfr_oracle.h"

#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

__extension__ typedef unsigned __int128 TWide128;

// Working precision of every exact value: far beyond the 64 bits of a result,
// so rounding it once more is the correct rounding (ties aside, which no
// transcendental value of a finite argument hits).
constexpr mpfr_prec_t kPrecision = 256;

// An mpfr_t that clears itself.
class TMpfr {
 public:
  explicit TMpfr(mpfr_prec_t Precision = kPrecision) { mpfr_init2(Value_, Precision); }
  ~TMpfr() { mpfr_clear(Value_); }
  TMpfr(const TMpfr&) = delete;
  TMpfr& operator=(const TMpfr&) = delete;
  mpfr_ptr operator*() { return Value_; }

 private:
  mpfr_t Value_;
};

// 2/pi with enough bits for x * 2/pi of every finite 80-bit x (2^16384 needs
// 16384 bits before the point, plus the fraction's).
constexpr mpfr_prec_t kTwoOverPiPrecision = 16384 + 1024;
mpfr_srcptr TwoOverPi() {
  static TMpfr* Value = [] {
    auto* V = new TMpfr(kTwoOverPiPrecision);
    mpfr_const_pi(**V, MPFR_RNDN);
    mpfr_ui_div(**V, 2, **V, MPFR_RNDN);
    return V;
  }();
  return **Value;
}

using TUnaryFunction = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
using TBinaryFunction = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);

// MPFR's elementary functions by their names without "mpfr_", as a
// catalogue row's Exact names one: a new function whose exact value MPFR
// computes needs nothing here.
struct TMpfrFunction {
  std::string_view Name;
  TUnaryFunction Unary = nullptr;
  TBinaryFunction Binary = nullptr;
};
const TMpfrFunction kMpfrFunctions[] = {
    {"sqrt", mpfr_sqrt},   {"cbrt", mpfr_cbrt},       {"exp", mpfr_exp},         {"exp2", mpfr_exp2},
    {"exp10", mpfr_exp10}, {"expm1", mpfr_expm1},     {"log", mpfr_log},         {"log2", mpfr_log2},
    {"log10", mpfr_log10}, {"log1p", mpfr_log1p},     {"sin", mpfr_sin},         {"cos", mpfr_cos},
    {"tan", mpfr_tan},     {"sec", mpfr_sec},         {"csc", mpfr_csc},         {"cot", mpfr_cot},
    {"asin", mpfr_asin},   {"acos", mpfr_acos},       {"atan", mpfr_atan},       {"sinh", mpfr_sinh},
    {"cosh", mpfr_cosh},   {"tanh", mpfr_tanh},       {"sech", mpfr_sech},       {"csch", mpfr_csch},
    {"coth", mpfr_coth},   {"asinh", mpfr_asinh},     {"acosh", mpfr_acosh},     {"atanh", mpfr_atanh},
    {"erf", mpfr_erf},     {"erfc", mpfr_erfc},       {"gamma", mpfr_gamma},     {"lngamma", mpfr_lngamma},
    {"pow", nullptr, mpfr_pow}, {"atan2", nullptr, mpfr_atan2}, {"hypot", nullptr, mpfr_hypot},
    {"fmod", nullptr, mpfr_fmod},
};

// The exact integer of fac (x!) and bin (C(x, y)), rounded once to Out's precision.
void WholeNumber(mpfr_ptr Out, bool Factorial, mpfr_ptr A, mpfr_ptr B, long double X, long double Y) {
  mpz_t N, R;
  mpz_inits(N, R, nullptr);
  mpfr_get_z(N, A, MPFR_RNDN);
  if (Factorial) {
    mpz_fac_ui(R, mpz_get_ui(N));
  } else if (Y < 0 || (X >= 0 && Y > X)) {
    mpz_set_ui(R, 0);
  } else {
    mpz_t K;
    mpz_init(K);
    mpfr_get_z(K, B, MPFR_RNDN);
    mpz_t Rest;  // C(n, k) = C(n, n - k): the fewer factors
    mpz_init(Rest);
    mpz_sub(Rest, N, K);
    if (X >= 0 && mpz_cmp(Rest, K) < 0) mpz_swap(Rest, K);
    mpz_bin_ui(R, N, mpz_get_ui(K));
    mpz_clears(K, Rest, nullptr);
  }
  mpfr_set_z(Out, R, MPFR_RNDN);
  mpz_clears(N, R, nullptr);
}

void Evaluate(mpfr_ptr Out, TOracleFunction Function, long double X, long double Y) {
  TMpfr A(kExtendedBits), B(kExtendedBits);
  mpfr_set_ld(*A, X, MPFR_RNDN);  // exact: 64-bit significands
  mpfr_set_ld(*B, Y, MPFR_RNDN);
  const quorix::TFunctionRow& Row = quorix::CatalogueRow(Function);
  if (Row.Exact == "log_base") {
    // Each logarithm with 64 bits more than the quotient needs.
    TMpfr Num(kPrecision + 64), Den(kPrecision + 64);
    mpfr_log(*Num, *A, MPFR_RNDN);
    mpfr_log(*Den, *B, MPFR_RNDN);
    mpfr_div(Out, *Num, *Den, MPFR_RNDN);
    return;
  }
  if (Row.Exact == "fac" || Row.Exact == "bin") {
    WholeNumber(Out, Row.Exact == "fac", *A, *B, X, Y);
    return;
  }
  for (const TMpfrFunction& F : kMpfrFunctions) {
    if (F.Name != Row.Exact) continue;
    if (F.Unary != nullptr) {
      F.Unary(Out, *A, MPFR_RNDN);
    } else {
      F.Binary(Out, *A, *B, MPFR_RNDN);
    }
    return;
  }
  throw std::logic_error("no exact form for " + std::string(Row.Name));
}

}  // namespace

long double CorrectlyRounded(TOracleFunction Function, long double X, long double Y) {
  TMpfr Exact;
  Evaluate(*Exact, Function, X, Y);
  return mpfr_get_ld(*Exact, MPFR_RNDN);
}

double CorrectlyRoundedDouble(TOracleFunction Function, long double X, long double Y) {
  TMpfr Exact;
  Evaluate(*Exact, Function, X, Y);
  return mpfr_get_d(*Exact, MPFR_RNDN);
}

namespace {

double Distance(mpfr_ptr Exact, long double Result, int Bits);

}  // namespace

double UlpError(TOracleFunction Function, long double X, long double Y, long double Result, int Bits) {
  TMpfr Exact;
  Evaluate(*Exact, Function, X, Y);
  return Distance(*Exact, Result, Bits);
}

namespace {

double Distance(mpfr_ptr Exact, long double Result, int Bits) {
  constexpr double kInfinite = std::numeric_limits<double>::infinity();
  if (mpfr_nan_p(Exact)) return std::isnan(Result) ? 0 : kInfinite;
  if (mpfr_inf_p(Exact)) {
    const bool Same = std::isinf(Result) && (Result < 0) == (mpfr_sgn(Exact) < 0);
    return Same ? 0 : kInfinite;
  }
  // Beyond the format's largest value the correctly rounded result is infinite.
  const long double Rounded =
      Bits == kExtendedBits ? mpfr_get_ld(Exact, MPFR_RNDN) : static_cast<long double>(mpfr_get_d(Exact, MPFR_RNDN));
  if (std::isinf(Rounded)) return Result == Rounded ? 0 : kInfinite;
  if (!std::isfinite(Result)) return kInfinite;
  if (mpfr_zero_p(Exact)) return Result == 0 ? 0 : kInfinite;
  // Exact lies in [2^(E-1), 2^E): one unit there is 2^(E - Bits), never finer
  // than the format's subnormal spacing.
  const long MinimumUnit = Bits == kExtendedBits ? -16445 : -1074;
  const long Unit = std::max<long>(mpfr_get_exp(Exact) - Bits, MinimumUnit);
  TMpfr Difference(kPrecision + 64);
  mpfr_set_ld(*Difference, Result, MPFR_RNDN);
  mpfr_sub(*Difference, *Difference, Exact, MPFR_RNDN);
  mpfr_mul_2si(*Difference, *Difference, -Unit, MPFR_RNDN);
  return std::fabs(mpfr_get_d(*Difference, MPFR_RNDN));
}

}  // namespace

namespace {

// t = x * 2/pi with 384 bits after the point; Quadrant = round(t) mod 4 and
// r = (t - round(t)) * pi/2.
mpfr_prec_t ProductPrecision(long double X) {
  int Exponent = 0;
  std::frexp(X, &Exponent);
  return std::max<mpfr_prec_t>(kPrecision, Exponent + kPrecision + 128);
}

void ExactReduction(long double X, int& Quadrant, mpfr_ptr R) {
  const mpfr_prec_t Precision = ProductPrecision(X);
  TMpfr Turns(Precision), Whole(Precision), Arg(kExtendedBits);
  mpfr_set_ld(*Arg, X, MPFR_RNDN);
  // 2/pi carries 16384 + 1024 bits: beyond them its error stays below
  // 2^-1024 of a turn even for the largest x.
  mpfr_mul(*Turns, *Arg, TwoOverPi(), MPFR_RNDN);
  mpfr_rint(*Whole, *Turns, MPFR_RNDN);
  mpz_t K;
  mpz_init(K);
  mpfr_get_z(K, *Whole, MPFR_RNDN);
  Quadrant = static_cast<int>(mpz_fdiv_ui(K, 4));
  mpz_clear(K);
  mpfr_sub(*Turns, *Turns, *Whole, MPFR_RNDN);  // exact: both have the same exponent range
  TMpfr HalfPi(kPrecision + 64);
  mpfr_const_pi(*HalfPi, MPFR_RNDN);
  mpfr_div_2ui(*HalfPi, *HalfPi, 1, MPFR_RNDN);
  mpfr_mul(R, *Turns, *HalfPi, MPFR_RNDN);
}

}  // namespace

TExactReduction ReduceExactly(long double X) {
  TExactReduction Out;
  TMpfr R(kPrecision);
  ExactReduction(X, Out.Quadrant, *R);
  Out.High = mpfr_get_ld(*R, MPFR_RNDN);
  TMpfr Rest(kPrecision);
  mpfr_set_ld(*Rest, Out.High, MPFR_RNDN);
  mpfr_sub(*Rest, *R, *Rest, MPFR_RNDN);
  Out.Low = mpfr_get_ld(*Rest, MPFR_RNDN);
  return Out;
}

double ReductionErrorLog2(long double X, int Quadrant, bool Negative, uint64_t MantissaHigh, uint64_t MantissaLow,
                          int32_t Exponent) {
  int ExactQuadrant = 0;
  TMpfr R(kPrecision);
  ExactReduction(X, ExactQuadrant, *R);
  if (ExactQuadrant != Quadrant) return 1000;
  TMpfr Given(kPrecision), Low(kPrecision);
  mpfr_set_ui(*Given, 0, MPFR_RNDN);
  mpfr_set_uj(*Given, MantissaHigh, MPFR_RNDN);
  mpfr_mul_2ui(*Given, *Given, 64, MPFR_RNDN);
  mpfr_set_uj(*Low, MantissaLow, MPFR_RNDN);
  mpfr_add(*Given, *Given, *Low, MPFR_RNDN);
  mpfr_mul_2si(*Given, *Given, Exponent - 127, MPFR_RNDN);
  if (Negative) mpfr_neg(*Given, *Given, MPFR_RNDN);
  if (mpfr_zero_p(*R)) return mpfr_zero_p(*Given) ? -1000 : 1000;
  mpfr_sub(*Given, *Given, *R, MPFR_RNDN);
  if (mpfr_zero_p(*Given)) return -1000;
  mpfr_div(*Given, *Given, *R, MPFR_RNDN);
  mpfr_abs(*Given, *Given, MPFR_RNDN);
  long Exp2 = 0;
  const double Mantissa = mpfr_get_d_2exp(&Exp2, *Given, MPFR_RNDN);
  return std::log2(Mantissa) + static_cast<double>(Exp2);
}

std::vector<long double> NearestToQuarterTurns(int Exponent, int Bits) {
  // x = m * 2^Scale; x is near k pi/2 when m * Alpha is near an integer, with
  // Alpha = 2^Scale * 2/pi taken mod 1 (whole multiples of m change nothing).
  const int Scale = Exponent - Bits + 1;
  const mpfr_prec_t Precision = std::max<mpfr_prec_t>(kPrecision, Exponent + 2 * kPrecision);
  TMpfr Alpha(Precision);
  mpfr_mul_2si(*Alpha, TwoOverPi(), Scale, MPFR_RNDN);
  mpfr_frac(*Alpha, *Alpha, MPFR_RNDN);
  // Continued fraction: the convergents' denominators q are the best
  // approximations, |q Alpha - p| smaller than for any smaller m.
  TMpfr Rest(4 * kPrecision), Whole(4 * kPrecision);
  mpfr_set(*Rest, *Alpha, MPFR_RNDN);
  const TWide128 Limit = static_cast<TWide128>(1) << Bits;
  TWide128 Previous = 0, Current = 1;  // q(-1) = 0, q(0) = 1 (a0 = 0)
  std::vector<long double> Found;
  for (int Step = 0; Step < 200; ++Step) {
    if (mpfr_zero_p(*Rest)) break;
    mpfr_ui_div(*Rest, 1, *Rest, MPFR_RNDN);
    mpfr_floor(*Whole, *Rest);
    mpfr_sub(*Rest, *Rest, *Whole, MPFR_RNDN);
    if (mpfr_cmp_d(*Whole, 1e30) > 0) break;  // Alpha is (nearly) a fraction with denominator Current
    const auto A = static_cast<TWide128>(mpfr_get_d(*Whole, MPFR_RNDZ));
    const TWide128 Next = A * Current + Previous;
    if (Next >= Limit) break;
    Previous = Current;
    Current = Next;
    Found.push_back(std::ldexp(static_cast<long double>(static_cast<uint64_t>(Current)), Scale));
  }
  // The last few convergents: the closest approaches.
  if (Found.size() > 3) Found.erase(Found.begin(), Found.end() - 3);
  return Found;
}

std::string OracleFunctionName(TOracleFunction Function) { return std::string(quorix::CatalogueRow(Function).Name); }

double StatisticUlpError(TOracleStatistic Statistic, const std::vector<long double>& Values, long double Result,
                         int Bits) {
  // Sums of 80-bit values are exact with 2^14 + 2^14 + 64 bits, sums of their
  // squares with twice that; the quotients and the root keep far more bits
  // than a result has.
  constexpr mpfr_prec_t kExactSum = 33000, kExactSquares = 66000, kWide = 140000;
  TMpfr Sum(kExactSum), Squares(kExactSquares), Value(kExtendedBits), Square(2 * kExtendedBits);
  mpfr_set_zero(*Sum, Values.empty() || !std::signbit(Values[0]) ? 1 : -1);
  mpfr_set_zero(*Squares, 1);
  bool AllNegativeZero = !Values.empty();
  for (long double V : Values) {
    mpfr_set_ld(*Value, V, MPFR_RNDN);
    mpfr_add(*Sum, *Sum, *Value, MPFR_RNDN);
    mpfr_sqr(*Square, *Value, MPFR_RNDN);
    mpfr_add(*Squares, *Squares, *Square, MPFR_RNDN);
    AllNegativeZero = AllNegativeZero && V == 0 && std::signbit(V);
  }
  const auto N = static_cast<unsigned long>(Values.size());
  TMpfr Exact(kWide), Tvar(kWide);
  if (Statistic == TOracleStatistic::Sum || Statistic == TOracleStatistic::Mean) {
    if (Statistic == TOracleStatistic::Sum) {
      mpfr_set(*Exact, *Sum, MPFR_RNDN);
    } else {
      mpfr_div_ui(*Exact, *Sum, N, MPFR_RNDN);
    }
    if (AllNegativeZero) return Result == 0 && std::signbit(Result) ? 0 : std::numeric_limits<double>::infinity();
    return Distance(*Exact, Result, Bits);
  }
  mpfr_sqr(*Tvar, *Sum, MPFR_RNDN);
  mpfr_div_ui(*Tvar, *Tvar, N, MPFR_RNDN);
  mpfr_sub(*Tvar, *Squares, *Tvar, MPFR_RNDN);
  switch (Statistic) {
    case TOracleStatistic::Tvar: mpfr_set(*Exact, *Tvar, MPFR_RNDN); break;
    case TOracleStatistic::Variance:
    case TOracleStatistic::Stddev: mpfr_div_ui(*Exact, *Tvar, N - 1, MPFR_RNDN); break;
    default: mpfr_div_ui(*Exact, *Tvar, N, MPFR_RNDN); break;
  }
  if (Statistic == TOracleStatistic::Stddev || Statistic == TOracleStatistic::PopnStddev) {
    mpfr_sqrt(*Exact, *Exact, MPFR_RNDN);
  }
  return Distance(*Exact, Result, Bits);
}
