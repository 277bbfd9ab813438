// Accuracy of every built-in function that has a domain, through the compiled
// formula, against MPFR (mpfr_oracle.h): random arguments across the whole
// domain and the known hard cases (the values nearest multiples of pi/2,
// 1e+-300, denormals, the edges of each domain). Calc's 80-bit result is
// measured in units in the last place of the 80-bit format; CalcDouble's
// result, rounded to double, in units of double. The worst error per
// function must stay within its bound; the rows below repeat each function's
// hardest inputs. QUORIX_ACCURACY_TABLE=1 prints the table the README shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mpfr_oracle.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

#ifdef QUORIX_SANITIZED
constexpr int kSamples = 300;  // per function and entry, under the sanitizers' slowdown
constexpr int kHardCaseStride = 9;
#else
constexpr int kSamples = 3000;
constexpr int kHardCaseStride = 1;
#endif

constexpr long double kMaxExtended = std::numeric_limits<long double>::max();
constexpr long double kMinExtended = std::numeric_limits<long double>::min();
constexpr long double kDenormalExtended = std::numeric_limits<long double>::denorm_min();
constexpr double kMaxDouble = std::numeric_limits<double>::max();

struct TArgs {
  long double X = 0;
  long double Y = 0;
};

std::string Show(long double X) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.21Lg", X);
  return Text;
}

// Draws in a format: Bits significand bits (64 or 53), so that a value drawn
// for the double entry is a double.
struct TDraw {
  std::mt19937_64& Random;
  int Bits;

  bool Coin() { return (Random() & 1) != 0; }
  long double Significand() {
    const uint64_t M = (Random() | (1ull << 63)) >> (64 - Bits);
    return std::ldexp(static_cast<long double>(M), -Bits);  // in [0.5, 1)
  }
  // m * 2^e with e uniform in [Low, High]: every binade as likely.
  long double Magnitude(int Low, int High) {
    std::uniform_int_distribution<int> E(Low, High);
    return std::ldexp(Significand(), E(Random));
  }
  long double Signed(long double V) { return Coin() ? -V : V; }
  // Rounded to the format (the double entry takes doubles).
  long double Fit(long double V) const { return Bits == kDoubleBits ? static_cast<double>(V) : V; }
  int MaxExponent() const { return Bits == kDoubleBits ? 1024 : 16384; }
  int MinExponent() const { return Bits == kDoubleBits ? -1073 : -16444; }  // down to the smallest denormal
};

using TDrawer = std::function<TArgs(TDraw&)>;
using THardCases = std::function<std::vector<TArgs>(int Bits)>;

// Where a function's method is known to break down (the README names each
// region): measured and shown apart, outside the bound.
using TFault = std::function<bool(const TArgs&)>;

struct TAccuracyCase {
  TOracleFunction Function;
  const char* Formula;
  TDrawer Draw;
  THardCases Hard;
  double ExtendedBound;  // worst units in the last place allowed for Calc
  double DoubleBound;    // and for CalcDouble rounded to double
  TFault Fault = nullptr;
  const char* FaultNote = "";
};

// ---- Domains -------------------------------------------------------------------------------------

// Any finite x: every binade, and the everyday range more densely.
TArgs AnyX(TDraw& D) {
  if (D.Coin()) return {D.Signed(D.Magnitude(D.MinExponent(), D.MaxExponent()))};
  return {D.Signed(D.Magnitude(-8, 12))};
}

// Arguments whose result stays finite in the format: |x| up to a limit.
TDrawer UpTo(long double ExtendedLimit, long double DoubleLimit) {
  return [=](TDraw& D) {
    const long double Limit = D.Bits == kDoubleBits ? DoubleLimit : ExtendedLimit;
    int Top = 0;
    std::frexp(Limit, &Top);
    long double X = D.Coin() ? D.Magnitude(D.MinExponent(), Top) : D.Magnitude(-8, std::min(Top, 8));
    if (X > Limit) X = D.Fit(Limit * D.Significand());
    return TArgs{D.Signed(X)};
  };
}

TArgs UnitInterval(TDraw& D) {
  // Uniform, near 0, and near the ends 1 - 2^-k.
  switch (D.Random() % 3) {
    case 0: return {D.Signed(D.Significand() * 2 - (D.Coin() ? 1 : 0))};
    case 1: return {D.Signed(D.Magnitude(D.MinExponent(), 0))};
    default: return {D.Signed(D.Fit(1 - D.Magnitude(-D.Bits, -1)))};
  }
}

TArgs OpenUnitInterval(TDraw& D) {
  TArgs A = UnitInterval(D);
  if (std::fabs(A.X) >= 1) A.X = 0.5L;
  return A;
}

TArgs Positive(TDraw& D) {
  if (D.Coin()) return {D.Magnitude(D.MinExponent(), D.MaxExponent())};
  return {D.Fit(1 + D.Signed(D.Magnitude(-D.Bits, 0)) / 2)};  // near 1 too
}

TArgs AtLeastOne(TDraw& D) {
  if (D.Coin()) return {D.Fit(1 + D.Magnitude(-D.Bits, 8))};
  return {D.Magnitude(1, D.MaxExponent())};
}

TArgs TwoAny(TDraw& D) { return {AnyX(D).X, AnyX(D).X}; }

TArgs TwoPositive(TDraw& D) {
  TArgs A{Positive(D).X, Positive(D).X};
  if (A.Y == 1) A.Y = 2;
  return A;
}

// x^y with a finite result: log2|x| * y within the format's exponent range;
// whole exponents for negative bases.
TArgs PowerArgs(TDraw& D) {
  const int Range = D.MaxExponent() - 2;
  if (D.Random() % 4 == 0) {
    const long double X = D.Signed(D.Magnitude(-8, 8));
    return {X, static_cast<long double>(static_cast<int>(D.Random() % 129) - 64)};
  }
  const long double X = D.Magnitude(D.MinExponent() / 2, D.MaxExponent() / 2);
  const long double Log2X = std::log2(X);
  // Half the exponents keep |y log2 x| within 64, half reach the whole range.
  const long double Span = D.Coin() ? 64 : Range;
  const long double Limit = std::fabs(Log2X) < 1e-3L ? 1e6L : Span / std::fabs(Log2X);
  const long double Y = D.Fit(D.Signed(Limit * D.Significand()));
  return {X, Y};
}

// ---- Hard cases ----------------------------------------------------------------------------------

std::vector<TArgs> Xs(std::initializer_list<long double> Values, int Bits) {
  std::vector<TArgs> Out;
  for (long double V : Values) {
    const long double F = Bits == kDoubleBits ? static_cast<long double>(static_cast<double>(V)) : V;
    Out.push_back({F});
  }
  return Out;
}

std::vector<TArgs> WithNegatives(std::vector<TArgs> Args) {
  const size_t N = Args.size();
  for (size_t I = 0; I < N; ++I) Args.push_back({-Args[I].X, Args[I].Y});
  return Args;
}

long double Tiny(int Bits) { return Bits == kDoubleBits ? std::numeric_limits<double>::denorm_min() : kDenormalExtended; }
long double Largest(int Bits) { return Bits == kDoubleBits ? kMaxDouble : kMaxExtended; }
long double SmallestNormal(int Bits) { return Bits == kDoubleBits ? std::numeric_limits<double>::min() : kMinExtended; }
long double BelowOne(int Bits) { return 1 - std::ldexp(1.0L, -Bits); }
long double AboveOne(int Bits) { return 1 + std::ldexp(1.0L, 1 - Bits); }

std::vector<TArgs> TrigHardCases(int Bits) {
  std::vector<TArgs> Out;
  const int Top = Bits == kDoubleBits ? 1023 : 16383;
  for (int E = 0; E <= Top; E += (E < 160 ? 1 : 29 * kHardCaseStride)) {
    for (long double X : NearestToQuarterTurns(E, Bits)) Out.push_back({X});
  }
  for (int K = 1; K <= 64; ++K) Out.push_back({Bits == kDoubleBits ? static_cast<double>(K * 1.5707963267948966192313216916397514L)
                                                                    : K * 1.5707963267948966192313216916397514L});
  for (const TArgs& A : Xs({1e-300L, 1e300L, 1e22L, 1e18L, 1e19L, 4.71238898038468985769L, 0x1p63L, 0x1p64L}, Bits)) Out.push_back(A);
  for (long double V : {Tiny(Bits), SmallestNormal(Bits), Largest(Bits), 0x1p-33L, 0.7853981633974483096L}) Out.push_back({V});
  return WithNegatives(Out);
}

// Just below ln(2 * largest extended) = 11357.2166: sinh and cosh are finite
// up to there, though e^x overflows from 11356.5234.
constexpr long double kHyperbolicOverflow = 11357.216L;

std::vector<TArgs> CommonHard(int Bits, std::initializer_list<long double> More) {
  std::vector<TArgs> Out = Xs(More, Bits);
  for (long double V : {Tiny(Bits), 1e-300L, SmallestNormal(Bits), 1e-10L, 1e-5L}) Out.push_back({V});
  return Out;
}

// ---- The table -----------------------------------------------------------------------------------

const std::vector<TAccuracyCase>& Cases() {
  static const std::vector<TAccuracyCase> Table = {
      {TOracleFunction::Sin, "sin(x)", AnyX, TrigHardCases, 1, 0.51},
      {TOracleFunction::Cos, "cos(x)", AnyX, TrigHardCases, 1, 0.51},
      {TOracleFunction::Tan, "tan(x)", AnyX, TrigHardCases, 1, 0.51},
      {TOracleFunction::Cotan, "cotan(x)", AnyX, TrigHardCases, 1, 0.51},
      {TOracleFunction::Arcsin, "arcsin(x)", UnitInterval,
       [](int Bits) { return WithNegatives(CommonHard(Bits, {1, BelowOne(Bits), 0.5L, 0.9999L, 0x1p-33L})); }, 0.51,
       0.51},
      {TOracleFunction::Arccos, "arccos(x)", UnitInterval,
       [](int Bits) { return WithNegatives(CommonHard(Bits, {1, BelowOne(Bits), 0.5L, 0.9999L, 0x1p-33L})); }, 0.51,
       0.51},
      {TOracleFunction::Arctan, "arctan(x)", AnyX,
       [](int Bits) { return WithNegatives(CommonHard(Bits, {1, 1e300L, Largest(Bits), 0x1p64L, 0x1p-33L, 12.5L})); },
       1, 0.51},
      {TOracleFunction::Sinh, "sinh(x)", UpTo(kHyperbolicOverflow, 710.4L),
       [](int Bits) {
         return WithNegatives(CommonHard(Bits, {Bits == kDoubleBits ? 710.4L : kHyperbolicOverflow, 11356.6L, 1, 0.001L}));
       },
       0.51, 0.51},
      {TOracleFunction::Cosh, "cosh(x)", UpTo(kHyperbolicOverflow, 710.4L),
       [](int Bits) {
         return WithNegatives(CommonHard(Bits, {Bits == kDoubleBits ? 710.4L : kHyperbolicOverflow, 11356.6L, 1, 0.001L}));
       },
       0.51, 0.51},
      {TOracleFunction::Tanh, "tanh(x)", AnyX,
       [](int Bits) { return WithNegatives(CommonHard(Bits, {1, 20, 50, 64, 0.001L, 0x1p-13L, Largest(Bits)})); }, 0.51,
       0.51},
      {TOracleFunction::Arcsinh, "arcsinh(x)", AnyX,
       [](int Bits) {
         return WithNegatives(CommonHard(Bits, {1, 1e10L, 1e300L, 1e2000L, Largest(Bits), 0.0024276321302784899754L}));
       },
       0.51, 0.51},
      {TOracleFunction::Arccosh, "arccosh(x)", AtLeastOne,
       [](int Bits) {
         return Xs({1, AboveOne(Bits), 1.0000000001L, 1.0000013451645820376L, 2, 1e300L, 1e2000L, Largest(Bits)}, Bits);
       },
       0.51, 0.51},
      {TOracleFunction::Arctanh, "arctanh(x)", OpenUnitInterval,
       [](int Bits) {
         return WithNegatives(CommonHard(Bits, {BelowOne(Bits), 0.5L, 0.9999L, 0.0028895764743120737577L}));
       },
       0.51, 0.51},
      {TOracleFunction::Exp, "exp(x)", UpTo(11356.5L, 709.7L),
       [](int Bits) {
         return WithNegatives(CommonHard(Bits, {Bits == kDoubleBits ? 709.78L : 11356.5L, 1, 0.5L, 100, 1000}));
       },
       0.51, 0.51},
      {TOracleFunction::Ln, "ln(x)", Positive,
       [](int Bits) {
         return CommonHard(Bits, {1, BelowOne(Bits), AboveOne(Bits), 2, 10, 2.718281828459045235360287L, Largest(Bits),
                                  1 + 0x1p-9L, 1 - 0x1p-10L, 1.0009585554427195138L, 0.99999998323627319497L});
       },
       0.51, 0.51},
      {TOracleFunction::Log10, "log10(x)", Positive,
       [](int Bits) {
         return CommonHard(Bits, {1, BelowOne(Bits), AboveOne(Bits), 10, 1000, 1e300L, Largest(Bits), 1.0022249454282354796L});
       },
       0.51, 0.51},
      {TOracleFunction::Log2, "log2(x)", Positive,
       [](int Bits) {
         return CommonHard(Bits, {1, BelowOne(Bits), AboveOne(Bits), 2, 3, 1e300L, Largest(Bits), 0.99896743943830743496L});
       },
       0.51, 0.51},
      {TOracleFunction::Log, "log(x,y)", TwoPositive,
       [](int Bits) {
         std::vector<TArgs> Out;
         for (long double Base : {2.0L, 10.0L, 0.5L, AboveOne(Bits), 1.0000001L}) {
           for (long double X : {8.0L, 1000.0L, 1e300L, AboveOne(Bits), Tiny(Bits), Largest(Bits)}) Out.push_back({X, Base});
         }
         return Out;
       },
       0.51, 0.51},
      {TOracleFunction::Atan2, "atan2(x,y)", TwoAny,
       [](int Bits) {
         std::vector<TArgs> Out;
         for (long double Y : {1.0L, -1.0L, 1e-300L, 1e300L, Largest(Bits), Tiny(Bits)}) {
           for (long double X : {1.0L, -1.0L, 3.0L, -1e-300L, Largest(Bits)}) Out.push_back({X, Y});
         }
         return Out;
       },
       1, 0.51},
      {TOracleFunction::Hypot, "hypot(x,y)", TwoAny,
       [](int Bits) {
         std::vector<TArgs> Out;
         for (long double X : {3.0L, 1e-4000L, 1e4000L, Largest(Bits), Tiny(Bits), SmallestNormal(Bits)}) {
           for (long double Y : {4.0L, -1e-4000L, 1e4000L, Largest(Bits), Tiny(Bits)}) Out.push_back({X, Y});
         }
         return Out;
       },
       0.51, 0.51},
      {TOracleFunction::Cbrt, "cbrt(x)", AnyX,
       [](int Bits) { return WithNegatives(CommonHard(Bits, {27, 2, 1e4900L, Largest(Bits), 0.001L})); }, 0.51, 0.51},
      {TOracleFunction::Sqrt, "sqrt(x)", Positive,
       [](int Bits) { return CommonHard(Bits, {1, 2, BelowOne(Bits), AboveOne(Bits), Largest(Bits)}); }, 0.5, 0.51},
      {TOracleFunction::Power, "x^y", PowerArgs,
       [](int Bits) {
         std::vector<TArgs> Out = {{2, 0.5L}, {10, 300}, {10, -300}, {2, 1023.5L}, {-2, 63}, {3, 40}, {0.5L, -1000}};
         if (Bits == kExtendedBits) {
           Out.push_back({AboveOne(Bits), 0x1p62L});
           Out.push_back({2, 16383.5L});
           Out.push_back({10, 4931});
           // Whole y up to 2^64 near x = 1 (1.0000001^1000000 was 1.6e5 units off), and
           // |y log2 x| up to 16000 either way.
           Out.push_back({1.0000001L, 1000000});
           for (long double Y : {0x1p63L, 0x1p64L - 2048, 0x1p64L, 12345678901234567890.0L}) {
             Out.push_back({1 + 0x1p-63L, Y});
             Out.push_back({1 - 0x1p-64L, Y});
             Out.push_back({1 + 0x1p-62L, -Y});
           }
           for (long double X : {3.0L, 0.7L, 1e-300L, 1.5e4000L}) {
             const long double Y = 16000 / std::log2(X);
             Out.push_back({X, Y});
             Out.push_back({X, -Y});
             Out.push_back({X, nearbyintl(Y)});
           }
         }
         return Out;
       },
       1, 0.51},
  };
  return Table;
}

// ---- Measuring -----------------------------------------------------------------------------------

struct TWorst {
  double Ulps = 0;
  TArgs At;
  int Count = 0;
};

class TCompiled {
 public:
  explicit TCompiled(const char* Formula) : Q_(std::make_unique<TQuorix>(nullptr)) {
    Q_->AddStandardFunctions();  // atan2, hypot, cbrt
    Q_->SetFormula(Formula);
    TQuorixError Error;
    Q_->Compile(Error);
    if (Error.Code != 0) throw std::runtime_error(std::string(Formula) + ": " + Error.Message);
  }
  long double Extended(std::initializer_list<long double> Values) const {
    TArgs A;
    auto It = Values.begin();
    if (It != Values.end()) A.X = *It++;
    if (It != Values.end()) A.Y = *It;
    return Extended(A);
  }
  long double Double(std::initializer_list<long double> Values) const {
    TArgs A;
    auto It = Values.begin();
    if (It != Values.end()) A.X = *It++;
    if (It != Values.end()) A.Y = *It;
    return Double(A);
  }
  long double Extended(const TArgs& A) const {
    const ::Extended Values[2] = {A.X, A.Y};
    return Q_->Calc(Values, 1);
  }
  long double Double(const TArgs& A) const {
    const double Values[2] = {static_cast<double>(A.X), static_cast<double>(A.Y)};
    return static_cast<double>(Q_->CalcDouble(Values, 1));
  }

 private:
  std::unique_ptr<TQuorix> Q_;
};

struct TMeasured {
  TWorst Inside;  // where the bound holds
  TWorst Faulty;  // in the case's fault region
};

void Record(double Error, const TArgs& A, TWorst& Worst) {
  ++Worst.Count;
  if (Error > Worst.Ulps || (std::isnan(Error) && !std::isnan(Worst.Ulps))) {
    Worst.Ulps = Error;
    Worst.At = A;
  }
}

void Measure(const TAccuracyCase& Case, const TCompiled& Code, TArgs A, int Bits, TMeasured& Worst) {
  if (Bits == kDoubleBits) {  // what the double entry is given (below 2^-1022 fewer bits fit)
    A.X = static_cast<double>(A.X);
    A.Y = static_cast<double>(A.Y);
  }
  const long double Result = Bits == kExtendedBits ? Code.Extended(A) : Code.Double(A);
  const double Error = UlpError(Case.Function, A.X, A.Y, Result, Bits);
  Record(Error, A, Case.Fault != nullptr && Case.Fault(A) ? Worst.Faulty : Worst.Inside);
}

TMeasured MeasureCase(const TAccuracyCase& Case, int Bits, uint64_t Seed) {
  const TCompiled Code(Case.Formula);
  TMeasured Worst;
  std::mt19937_64 Random(Seed);
  TDraw Draw{Random, Bits};
  for (int K = 0; K < kSamples; ++K) Measure(Case, Code, Case.Draw(Draw), Bits, Worst);
  for (const TArgs& A : Case.Hard(Bits)) Measure(Case, Code, A, Bits, Worst);
  return Worst;
}

std::string FormatUlps(double Ulps) {
  if (std::isinf(Ulps)) return "inf";
  char Text[32];
  if (Ulps < 10) {
    std::snprintf(Text, sizeof Text, "%.2f", Ulps);
  } else {
    std::snprintf(Text, sizeof Text, "%.3g", Ulps);
  }
  return Text;
}

std::string FormatArgs(const TAccuracyCase& Case, const TArgs& A) {
  std::string Text = Show(A.X);
  if (std::string(Case.Formula).find('y') != std::string::npos) Text += ", " + Show(A.Y);
  return Text;
}

TEST(FunctionAccuracyTest, EveryFunctionStaysWithinItsBoundAcrossItsDomain) {
  const bool PrintTable = std::getenv("QUORIX_ACCURACY_TABLE") != nullptr;
  if (PrintTable) {
    std::printf("| function | Calc | CalcDouble | worst at (Calc) | known weakness: worst there (Calc / CalcDouble) |\n"
                "|---|---|---|---|---|\n");
  }
  uint64_t Seed = 1;
  for (const TAccuracyCase& Case : Cases()) {
    SCOPED_TRACE(Case.Formula);
    const TMeasured Extended = MeasureCase(Case, kExtendedBits, Seed++);
    const TMeasured Double = MeasureCase(Case, kDoubleBits, Seed++);
    EXPECT_LE(Extended.Inside.Ulps, Case.ExtendedBound) << "Calc at " << FormatArgs(Case, Extended.Inside.At);
    EXPECT_LE(Double.Inside.Ulps, Case.DoubleBound) << "CalcDouble at " << FormatArgs(Case, Double.Inside.At);
    // Both measurements reach far into the domain, the fault region aside.
    EXPECT_GT(Extended.Inside.Count, kSamples / 3);
    EXPECT_GT(Double.Inside.Count, kSamples / 3);
    if (PrintTable) {
      std::string Weakness;
      if (Case.Fault != nullptr) {
        Weakness = std::string(Case.FaultNote) + ": " + FormatUlps(Extended.Faulty.Ulps) + " / " +
                   FormatUlps(Double.Faulty.Ulps);
      }
      std::printf("| %s | %s | %s | %s | %s |\n", OracleFunctionName(Case.Function).c_str(),
                  FormatUlps(Extended.Inside.Ulps).c_str(), FormatUlps(Double.Inside.Ulps).c_str(),
                  FormatArgs(Case, Extended.Inside.At).c_str(), Weakness.c_str());
    }
  }
}

// ---- Rows ------------------------------------------------------------------------------------------

// The hardest inputs the table met (its "worst at" column), reported hard
// examples and the former failures of the mended functions, each with its
// function's bound.
TEST(FunctionAccuracyTest, HardestInputsStayWithinTheirBounds) {
  const struct {
    TOracleFunction Function;
    const char* Formula;
    long double X, Y;
    double Bound;
  } Rows[] = {
      {TOracleFunction::Sin, "sin(x)", 2.70328990426312689249e+2017L, 0, 1},
      {TOracleFunction::Sin, "sin(x)", 1e18L, 0, 1},  // 3 digits from the instruction
      {TOracleFunction::Sin, "sin(x)", 1e10L, 0, 1},  // 11 digits
      {TOracleFunction::Sin, "sin(x)", 1e19L, 0, 1},  // NaN: beyond its range
      {TOracleFunction::Cos, "cos(x)", 1.13973832994109437007e+1128L, 0, 1},
      {TOracleFunction::Cos, "cos(x)", 4.71238898038468985769L, 0, 1},  // 3 % off: nearest 3 pi / 2
      {TOracleFunction::Tan, "tan(x)", 1.99424171463334626254L, 0, 1},
      {TOracleFunction::Tan, "tan(x)", 1e19L, 0, 1},
      {TOracleFunction::Tan, "tan(x)", -1.57079632679489661926L, 0, 1},  // nearest -pi / 2
      {TOracleFunction::Cotan, "cotan(x)", 1.13973832994109437007e+1128L, 0, 1},
      {TOracleFunction::Cotan, "cotan(x)", 0.46908811547349184602L, 0, 1},  // 1 / fptan: 1.5 units
      {TOracleFunction::Cotan, "cotan(x)", 3.14159265358979323851L, 0, 1},  // nearest pi
      {TOracleFunction::Arcsin, "arcsin(x)", -0.188759643921736841219L, 0, 0.51},
      {TOracleFunction::Arcsin, "arcsin(x)", -0.999999999840315661277L, 0, 0.51},  // 6580 units with 1 - x*x
      {TOracleFunction::Arccos, "arccos(x)", 0.999964040525141704832L, 0, 0.51},
      {TOracleFunction::Arccos, "arccos(x)", 0.999999999886518097306L, 0, 0.51},  // 5e8 units with 1 - x*x
      {TOracleFunction::Arctan, "arctan(x)", 1.32692696294211256959L, 0, 1},
      {TOracleFunction::Sinh, "sinh(x)", 0.419302254474269344938L, 0, 0.51},
      {TOracleFunction::Sinh, "sinh(x)", 1e-10L, 0, 0.51},         // e^x - e^-x: no correct digit
      {TOracleFunction::Sinh, "sinh(x)", -11356.5L, 0, 0.51},      // e^x denormal
      {TOracleFunction::Cosh, "cosh(x)", -5.12815436520870059816L, 0, 0.51},
      {TOracleFunction::Cosh, "cosh(x)", 11356.5L, 0, 0.51},       // 2^16384 overflowed first
      {TOracleFunction::Cosh, "cosh(x)", 11357.2L, 0, 0.51},       // e^x overflowed, cosh is finite
      {TOracleFunction::Cosh, "cosh(x)", -11356.9L, 0, 0.51},
      {TOracleFunction::Sinh, "sinh(x)", 11357.2L, 0, 0.51},
      {TOracleFunction::Sinh, "sinh(x)", -11356.9L, 0, 0.51},
      {TOracleFunction::Tanh, "tanh(x)", -0.00374836812558730391552L, 0, 0.51},
      {TOracleFunction::Tanh, "tanh(x)", 1e-10L, 0, 0.51},         // e^2x - 1 cancelled
      {TOracleFunction::Tanh, "tanh(x)", 6000, 0, 0.51},           // inf / inf
      {TOracleFunction::Arcsinh, "arcsinh(x)", 0.0310746446340519209612L, 0, 0.51},
      {TOracleFunction::Arcsinh, "arcsinh(x)", -1e10L, 0, 0.51},     // x + sqrt(x^2 + 1) cancelled
      {TOracleFunction::Arcsinh, "arcsinh(x)", 1e3000L, 0, 0.51},    // x^2 overflowed
      {TOracleFunction::Arccosh, "arccosh(x)", 1.00000000000000010181L, 0, 0.51},
      {TOracleFunction::Arccosh, "arccosh(x)", 1 + 0x1p-63L, 0, 0.51},
      {TOracleFunction::Arccosh, "arccosh(x)", 1e3000L, 0, 0.51},
      {TOracleFunction::Arccosh, "arccosh(x)", -1e10L, 0, 0.51},     // NaN; x^2 - 1 rounded to x^2 gave ln 0
      {TOracleFunction::Arccosh, "arccosh(x)", -0x1p33L, 0, 0.51},
      {TOracleFunction::Arccosh, "arccosh(x)", -1e3000L, 0, 0.51},
      {TOracleFunction::Arctanh, "arctanh(x)", -0.458811264369163787874L, 0, 0.51},
      {TOracleFunction::Arctanh, "arctanh(x)", 1e-300L, 0, 0.51},    // (1 + x) / (1 - x) rounded to 1
      {TOracleFunction::Arctanh, "arctanh(x)", -0.117238676507443722349L, 0, 0.51},
      {TOracleFunction::Exp, "exp(x)", -145.871187816311041405L, 0, 0.51},
      {TOracleFunction::Exp, "exp(x)", 11356.5L, 0, 0.51},         // 2^16384 overflowed first
      {TOracleFunction::Exp, "exp(x)", 11000.1L, 0, 0.51},         // the rounding of x log2 e: 8000 units
      {TOracleFunction::Exp, "exp(x)", -11380.7L, 0, 0.51},        // a denormal result
      {TOracleFunction::Exp, "exp(x)", -11420.3L, 0, 0.51},
      {TOracleFunction::Ln, "ln(x)", 1.00001425711980955491L, 0, 0.51},
      {TOracleFunction::Log10, "log10(x)", 1.000000002134250964L, 0, 0.51},
      {TOracleFunction::Log2, "log2(x)", 0.999999967173991217669L, 0, 0.51},
      {TOracleFunction::Log, "log(x,y)", 1.28179042880814291124e-2908L, 1.00010005951617591744L, 0.51},
      {TOracleFunction::Sqrt, "sqrt(x)", 0.999999999999999998645L, 0, 0.5},
      {TOracleFunction::Power, "x^y", -1.71196925799414691194L, -53, 0.5001},
      {TOracleFunction::Power, "x^y", 8.80895842867209119026e+1843L, -0.00865513013284727899313L, 0.5001},
      {TOracleFunction::Power, "x^y", 1.0000001L, 1000000, 0.5001},  // 1.6e5 units with whole y squared
      {TOracleFunction::Power, "x^y", 10, -4940, 1},                 // denormal: 0 when x^4940 overflowed
      {TOracleFunction::Power, "x^y", 2, -16440, 0.5},
      {TOracleFunction::Power, "x^y", 1 + 0x1p-63L, 0x1p64L, 0.5001},
      {TOracleFunction::Power, "x^y", 3, 16000 / 1.5849625007211561815L, 0.5001},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(std::string(Row.Formula) + " at " + Show(Row.X) + ", " + Show(Row.Y));
    const TCompiled Code(Row.Formula);
    EXPECT_LE(UlpError(Row.Function, Row.X, Row.Y, Code.Extended({Row.X, Row.Y}), kExtendedBits), Row.Bound);
  }
}

// A formula of constants, evaluated once.
long double Constant(const char* Formula) {
  TQuorix Q(nullptr);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  EXPECT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
  return Error.Code == 0 ? Q.CalcNoParams() : 0;
}

TEST(FunctionAccuracyTest, SineAndCosineOfTenToTheTwentySecondAreExact) {
  // 1e22 is exact in both formats; its sine is a classic hard case.
  const struct {
    const char* Formula;
    TOracleFunction Function;
    long double Known;  // the true value to 22 digits or more
  } Rows[] = {
      {"sin(1e22)", TOracleFunction::Sin, -0.8522008497671888017727L},
      {"cos(1e22)", TOracleFunction::Cos, 0.5232147853951389454975944733847094921409L},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    EXPECT_EQ(Row.Known, CorrectlyRounded(Row.Function, 1e22L));  // the literal is the correctly rounded value
    EXPECT_EQ(Constant(Row.Formula), Row.Known);
    const TCompiled Code(Row.Function == TOracleFunction::Sin ? "sin(x)" : "cos(x)");
    EXPECT_EQ(Code.Extended({1e22L}), Row.Known);
    EXPECT_EQ(Code.Double({1e22L}), static_cast<double>(Row.Known));
  }
}

// sin^2 + cos^2 = 1 within 2 units (of 1.0, 2^-63) over huge arguments: the
// reduction keeps sine and cosine of the same angle.
TEST(FunctionAccuracyTest, SineSquaredPlusCosineSquaredIsOneForHugeArguments) {
  const TCompiled Code("sqr(sin(x))+sqr(cos(x))");
  std::mt19937_64 Random(1922);
  TDraw Draw{Random, kExtendedBits};
  long double Worst = 0;
  long double WorstX = 0;
  for (int K = 0; K < kSamples; ++K) {
    const long double X = Draw.Signed(Draw.Magnitude(63, 16384));
    const long double Deviation = std::fabs(Code.Extended({X}) - 1) / 0x1p-63L;
    if (!(Deviation <= Worst)) {
      Worst = Deviation;
      WorstX = X;
    }
  }
  for (int E = 64; E <= 16383; E += 97) {
    for (long double X : NearestToQuarterTurns(E, kExtendedBits)) {
      const long double Deviation = std::fabs(Code.Extended({X}) - 1) / 0x1p-63L;
      if (!(Deviation <= Worst)) {
        Worst = Deviation;
        WorstX = X;
      }
    }
  }
  EXPECT_LE(Worst, 2) << "at " << Show(WorstX);
}

// ---- Exponents written as numbers -------------------------------------------------------------------

// x^n for n written as a number runs products (n = 2, 3, 4, and -1) or the
// square root, the rest the power kernel; x^3 and x^4 keep the square's
// rounding error, so they round twice in all: a unit and a trifle at worst.
TEST(FunctionAccuracyTest, WrittenExponentsStayWithinTheirBounds) {
  const bool PrintTable = std::getenv("QUORIX_ACCURACY_TABLE") != nullptr;
  const struct {
    const char* Formula;
    long double Exponent;
    double Bound;  // units, Calc
  } Rows[] = {
      {"x^2", 2, 0.5},      {"x^-1", -1, 0.5},    {"x^0.5", 0.5L, 0.5}, {"x^3", 3, 1.01},     {"x^4", 4, 1.01},
      {"x^-2", -2, 0.5001}, {"x^-3", -3, 0.5001}, {"x^-4", -4, 0.5001}, {"x^5", 5, 0.5001}, {"x^2.5", 2.5L, 0.5001},
  };
  std::mt19937_64 Random(2025);
  TDraw Draw{Random, kExtendedBits};
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TCompiled Code(Row.Formula);
    TWorst Worst;
    for (int K = 0; K < kSamples; ++K) {
      const long double X = Row.Exponent == 0.5L || Row.Exponent == 2.5L ? Draw.Magnitude(-4000, 4000)
                                                                         : Draw.Signed(Draw.Magnitude(-3000, 3000));
      Record(UlpError(TOracleFunction::Power, X, Row.Exponent, Code.Extended({X}), kExtendedBits), {X, 0}, Worst);
    }
    EXPECT_LE(Worst.Ulps, Row.Bound) << "at " << Show(Worst.At.X);
    if (PrintTable) std::printf("| %s | %s | at %s |\n", Row.Formula, FormatUlps(Worst.Ulps).c_str(), Show(Worst.At.X).c_str());
  }
}

// ---- fact and bico ---------------------------------------------------------------------------------

// fact loads the correctly rounded n! from a table: every n of the domain,
// both signs, both entries (CalcDouble rounds the 80-bit value once more:
// 0.5 and 2^-11 units of double at worst).
// bico from the table's 128-bit factorials, or a product of min(K, N - K)
// terms beyond N = 1754, rounds once at the end. QUORIX_ACCURACY_TABLE=1
// prints their rows of the README's table.
TEST(FunctionAccuracyTest, FactAndBicoRoundOnceOverTheirWholeDomain) {
  const bool PrintTable = std::getenv("QUORIX_ACCURACY_TABLE") != nullptr;
  const TCompiled Fact("fact(x)");
  TWorst FactExtended, FactDouble;
  for (int N = 0; N <= 1754; N += kHardCaseStride) {
    for (const long double X : {static_cast<long double>(N), -static_cast<long double>(N)}) {
      const long double Whole = N;
      Record(UlpError(TOracleFunction::Fact, Whole, 0, Fact.Extended({X}), kExtendedBits), {X, 0}, FactExtended);
      Record(UlpError(TOracleFunction::Fact, Whole, 0, Fact.Double({X}), kDoubleBits), {X, 0}, FactDouble);
    }
  }
  EXPECT_LE(FactExtended.Ulps, 0.5) << "Calc at " << Show(FactExtended.At.X);
  EXPECT_LE(FactDouble.Ulps, 0.501) << "CalcDouble at " << Show(FactDouble.At.X);

  const TCompiled Bico("bico(x,y)");
  std::mt19937_64 Random(1754);
  TWorst BicoExtended, BicoDouble;
  const auto MeasureBico = [&](long double N, long double K) {
    Record(UlpError(TOracleFunction::Bico, N, K, Bico.Extended({N, K}), kExtendedBits), {N, K}, BicoExtended);
    Record(UlpError(TOracleFunction::Bico, N, K, Bico.Double({N, K}), kDoubleBits), {N, K}, BicoDouble);
  };
  for (int I = 0; I < kSamples; ++I) {
    const auto Draw = [&](uint64_t Below) { return static_cast<long double>(Random() % Below); };
    switch (I % 4) {
      case 0: {  // from the table
        const long double N = Draw(1755);
        MeasureBico(N, Draw(static_cast<uint64_t>(N) + 1));
        break;
      }
      case 1: {  // beyond it, a short product
        const long double N = 1755 + Draw(1u << 30);
        MeasureBico(N, Random() % 2 == 0 ? Draw(400) : N - Draw(400));
        break;
      }
      case 2:  // beyond it, a long product
        MeasureBico(1755 + Draw(20000), 1000 + Draw(3000));
        break;
      default:  // N < 0: (-1)^K C(K - N - 1, K)
        MeasureBico(-1 - Draw(2000), Draw(500));
    }
  }
  // Cases that once went wrong: C(1904, 1670) = C(1904, 234), 1.0000001^1000000-style products.
  for (const auto& [N, K] : std::vector<std::pair<long double, long double>>{
           {1904, 1670}, {1904, 234}, {1754, 877}, {3000, 1500}, {16000, 7999}, {2147483647, 2}, {49, 6}}) {
    MeasureBico(N, K);
  }
  EXPECT_LE(BicoExtended.Ulps, 0.501) << "Calc at " << Show(BicoExtended.At.X) << ", " << Show(BicoExtended.At.Y);
  EXPECT_LE(BicoDouble.Ulps, 0.501) << "CalcDouble at " << Show(BicoDouble.At.X) << ", " << Show(BicoDouble.At.Y);
  if (PrintTable) {
    std::printf("| fact | %s | %s | %s | |\n", FormatUlps(FactExtended.Ulps).c_str(),
                FormatUlps(FactDouble.Ulps).c_str(), Show(FactExtended.At.X).c_str());
    std::printf("| bico | %s | %s | %s, %s | |\n", FormatUlps(BicoExtended.Ulps).c_str(),
                FormatUlps(BicoDouble.Ulps).c_str(), Show(BicoExtended.At.X).c_str(), Show(BicoExtended.At.Y).c_str());
  }
}

// ---- Statistics ----------------------------------------------------------------------------------

// sum, mean and the variance family over three or four values, against the
// exact statistics: ordinary values of every sign and size, clustered values
// a, a(1 + s u1), a(1 + s u2) (which the one-pass sum of squares turned into
// 0 or NaN), equal values (exactly 0), values whose squares overflow or
// underflow, and the one-pass failures as rows.
TEST(FunctionAccuracyTest, StatisticsStayWithinTheirBoundsForAnyData) {
  const bool PrintTable = std::getenv("QUORIX_ACCURACY_TABLE") != nullptr;
  struct TStatisticCase {
    TOracleStatistic Statistic;
    const char* Name;
    double ExtendedBound, DoubleBound;
  };
  const TStatisticCase Cases[] = {
      {TOracleStatistic::Sum, "sum", 1, 0.51},
      {TOracleStatistic::Mean, "mean", 1, 0.51},
      {TOracleStatistic::Tvar, "tvar", 4, 0.51},
      {TOracleStatistic::Variance, "variance", 4, 0.51},
      {TOracleStatistic::Stddev, "stddev", 4, 0.51},
      {TOracleStatistic::PopnVariance, "popnvariance", 4, 0.51},
      {TOracleStatistic::PopnStddev, "popnstddev", 4, 0.51},
  };
  constexpr long double kMax = std::numeric_limits<long double>::max();
  const std::vector<std::vector<long double>> Rows = {
      {1e9L + 0.25L, 1e9L + 0.5L, 1e9L + 0.75L},        // the sum of squares gave 0
      {-8.2e2905L, 3.07e3776L, 9.3e-4456L},              // squares beyond the range: NaN
      {kMax, 1e300L, -kMax},                            // the plain sum gave 0
      {-0.0L, -0.0L, -0.0L},                            // the sum from +0 gave +0
      {3, 3, 3},                                        // tvar(a, a, a) was not 0
      {1e-4000L, 2e-4000L, 3e-4000L},                   // squares below the range
      {kMax, kMax, kMax},                               // the sum overflows, the mean does not
      {1, 2, 3, 4},
  };
  std::mt19937_64 Random(4096);
  TDraw Draw{Random, kExtendedBits};
  std::vector<std::vector<long double>> Data = Rows;
  for (int I = 0; I < kSamples; ++I) {
    const long double A = Draw.Signed(Draw.Coin() ? Draw.Magnitude(-30, 30) : Draw.Magnitude(-16000, 16000));
    std::uniform_real_distribution<double> Unit(0, 1);
    switch (I % 4) {
      case 0: {  // clustered
        const long double S = I % 8 == 0 ? 1e-10L : std::ldexp(1.0L, -static_cast<int>(Random() % 60));
        Data.push_back({A, A * (1 + S * Unit(Random)), A * (1 + S * Unit(Random))});
        break;
      }
      case 1:  // equal
        Data.push_back({A, A, A});
        break;
      case 2:  // clustered
        Data.push_back({A, A * (1 + 1e-10L), A * (1 + 2e-10L)});
        break;
      default:  // ordinary, four values of independent size and sign
        Data.push_back({A, Draw.Signed(Draw.Magnitude(-30, 30)), Draw.Signed(Draw.Magnitude(-30, 30)),
                        Draw.Signed(Draw.Magnitude(-30, 30))});
    }
  }
  for (const TStatisticCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TQuorix Three(nullptr), Four(nullptr);
    for (TQuorix* Q : {&Three, &Four}) {
      Q->AddStandardFunctions();  // sum
      Q->SetParameters(Q == &Three ? TStringList{"a", "b", "c"} : TStringList{"a", "b", "c", "d"});
      Q->SetFormula(std::string(Case.Name) + (Q == &Three ? "(a,b,c)" : "(a,b,c,d)"));
      TQuorixError Error;
      Q->Compile(Error);
      ASSERT_EQ(Error.Code, 0) << Error.Message;
    }
    TWorst Extended, Double;
    std::vector<long double> WorstExtended, WorstDouble;
    for (const std::vector<long double>& Values : Data) {
      const TQuorix& Q = Values.size() == 3 ? Three : Four;
      std::vector<::Extended> Wide(Values.begin(), Values.end());
      const long double Result = Q.Calc(Wide.data(), static_cast<int32_t>(Wide.size()) - 1);
      const double E = StatisticUlpError(Case.Statistic, Values, Result, kExtendedBits);
      if (!(E <= Extended.Ulps)) WorstExtended = Values;
      Record(E, {Values[0], Values[1]}, Extended);
      EXPECT_FALSE(std::isnan(Result)) << "NaN for finite data";
      std::vector<double> Narrow(Values.begin(), Values.end());
      std::vector<long double> AsDoubles(Narrow.begin(), Narrow.end());
      const bool InDouble = std::all_of(Narrow.begin(), Narrow.end(), [](double V) { return std::isfinite(V); });
      if (!InDouble) continue;
      const double Rounded = static_cast<double>(Q.CalcDouble(Narrow.data(), static_cast<int32_t>(Narrow.size()) - 1));
      const double D = StatisticUlpError(Case.Statistic, AsDoubles, Rounded, kDoubleBits);
      if (!(D <= Double.Ulps)) WorstDouble = AsDoubles;
      Record(D, {AsDoubles[0], AsDoubles[1]}, Double);
    }
    const auto Show3 = [](const std::vector<long double>& V) {
      std::string Text;
      for (long double X : V) Text += (Text.empty() ? "" : ", ") + Show(X);
      return Text;
    };
    EXPECT_LE(Extended.Ulps, Case.ExtendedBound) << "Calc at " << Show3(WorstExtended);
    EXPECT_LE(Double.Ulps, Case.DoubleBound) << "CalcDouble at " << Show3(WorstDouble);
    if (PrintTable) {
      std::printf("| %s | %s | %s | %s | |\n", Case.Name, FormatUlps(Extended.Ulps).c_str(),
                  FormatUlps(Double.Ulps).c_str(), Show3(WorstExtended).c_str());
    }
  }
}

}  // namespace
