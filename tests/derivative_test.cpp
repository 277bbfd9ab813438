// Derivatives: every rule against a Richardson-extrapolated central
// difference in 80-bit arithmetic, the simplified texts, the errors, the
// settings a compiled derivative takes over, and bulk evaluation of a
// gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quorix/quorix.h"

namespace quorix {
namespace {

#ifdef QUORIX_SANITIZED
// The gradient test fills five columns of this many rows and takes a tenth of it for its long
// double part, so 2000 rows here.
constexpr size_t kBulkRows = 20000;
#else
// Five input columns of doubles come to 40 MB at this count, and the two result arrays to another
// 16 MB.
constexpr size_t kBulkRows = 1000000;
#endif

// A component with the standard set, the formula compiled with Names as
// its parameters in that order.
void CompileWith(TQuorix& Q, const std::string& Formula, const std::vector<std::string>& Names) {
  Q.AddStandardFunctions();
  // Clearing first lets a test call this twice on one component, as the user routine test does,
  // without the old names staying in front of the new ones.
  Q.Parameters().Clear();
  for (const std::string& Name : Names) Q.Parameters().Add(Name);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  // A failed ASSERT returns from this helper only; the calling test runs on with an uncompiled
  // component, so later failures may just follow from this one.
  ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
}

// For formulas of one parameter. Calc's second argument is the highest index into the values, not
// their number, hence 0 for a single value.
long double At(const TQuorix& Q, long double X) {
  const Extended Value = X;
  return Q.Calc(&Value, 0);
}

// The derivative by central differences at steps h, h/2, h/4, extrapolated
// twice (error of order h^6).
long double Richardson(const TQuorix& Q, long double X) {
  // The step grows with X beyond 1, so that X + Step stays distinct from X by enough digits: 0.001
  // at x = 0.5, 0.01 at x = 10.
  const long double H = 1.0e-3L * std::max(1.0L, std::fabs(X));
  long double D[3];
  for (int I = 0; I < 3; ++I) {
    const long double Step = H / static_cast<long double>(1 << I);
    // Taking the difference symmetrically cancels the odd powers of the step in the error, which
    // leaves terms in h^2, h^4 and so on for the extrapolation to remove.
    D[I] = (At(Q, X + Step) - At(Q, X - Step)) / (2 * Step);
  }
  // Halving the step quarters the h^2 error, so this combination cancels it. For x^3 at 2 with h =
  // 0.002, D[0] is 12.000004 and D[1] 12.000001, and (48.000004 - 12.000004) / 3 gives 12.
  const long double R1 = (4 * D[1] - D[0]) / 3;
  const long double R2 = (4 * D[2] - D[1]) / 3;
  // What is left in R1 and R2 starts at h^4, which shrinks by 16 when the step is halved; the
  // weights 16 and -1 over 15 cancel it.
  return (16 * R2 - R1) / 15;
}

// The range must stay clear of kinks and jumps by more than the widest step, since Richardson also
// evaluates on both sides of the point. That is why ABS has one row for each side of 0.5, and why
// mod(7,x) keeps to 2.4..2.9, where the whole quotient stays 2.
struct TRuleRow {
  const char* Formula;  // in X
  long double Low, High;  // a range on which the formula is smooth
};

// Every rule, through an inner function of X where the chain rule shows.
const TRuleRow kRuleRows[] = {
    {"sin(2*x)", -3, 3},          {"cos(x*x)", -2, 2},          {"tan(x)", -1.2L, 1.2L},
    {"cotan(x)", 0.2L, 2.9L},     {"arcsin(x/2)", -1.8L, 1.8L}, {"arccos(x/2)", -1.8L, 1.8L},
    {"arctan(3*x)", -5, 5},       {"sinh(x)", -5, 5},           {"cosh(x/2)", -5, 5},
    {"tanh(x)", -3, 3},           {"arcsinh(x)", -10, 10},      {"arccosh(x)", 1.1L, 10},
    {"arctanh(x)", -0.9L, 0.9L},  {"log10(x)", 0.1L, 100},      {"log2(x*x)", 0.1L, 100},
    {"log(x,3)", 0.1L, 10},       {"log(3,x)", 1.5L, 10},       {"log(x,x+1)", 0.5L, 5},
    {"ln(x*x+1)", -3, 3},         {"exp(x/3)", -5, 5},          {"sqr(sin(x))", -3, 3},
    {"sqrt(x)", 0.1L, 10},        {"abs(x-0.5)", 0.6L, 3},      {"abs(x-0.5)", -3, 0.4L},
    {"sign(x)*x", 0.5L, 3},       {"negate(x*x)", -2, 2},       {"-x*x", -2, 2},
    {"step(x)+x", 0.1L, 2},       {"rect(x)+x*x", 0.6L, 2},     {"min(x,2*x,1)", 0.1L, 0.9L},
    {"max(x*x,1-x)", 0.7L, 3},    {"max(x*x,1-x)", -3, 0.5L},   {"power(x,2.5)", 0.1L, 5},
    {"x^3", -2, 2},               {"x^-2", 0.5L, 3},            {"2^x", -3, 3},
    {"x^x", 0.2L, 3},             {"(x+1)^(x/2)", 0.2L, 3},     {"mean(x,x*x,3)", -3, 3},
    {"tvar(x,2*x,5)", -3, 3},     {"variance(x,1,x*x)", -3, 3}, {"stddev(x,1,x*x)", 1.5L, 3},
    {"popnvariance(x,2,3)", -3, 3}, {"popnstddev(x,2,3)", 3.5L, 5}, {"hypot(x,2)", -3, 3},
    {"atan2(x,2)", -3, 3},        {"atan2(2,x)", -3, 3},        {"mod(x,3)", 0.1L, 2.9L},
    {"mod(7,x)", 2.4L, 2.9L},     {"clamp(x,0,1)", 0.1L, 0.9L}, {"clamp(2,x,3)", 2.1L, 2.9L},
    {"clamp(x*x,0,1)", 1.1L, 2},  {"if(x>1,x*x,-x)", 1.1L, 3},  {"if(x>1,x*x,-x)", -2, 0.9L},
    {"floor(x)+x", 0.1L, 0.9L},   {"ceil(x)*x", 0.1L, 0.9L},    {"round(x)-x", 0.1L, 0.4L},
    {"trunc(x)+x", 1.1L, 1.9L},   {"frac(x)*x", 0.1L, 0.9L},    {"cbrt(x)", 0.5L, 8},
    {"cbrt(x)", -8, -0.5L},       {"sum(x,x*x,1)", -3, 3},      {"and(x,1)+x", 0.5L, 2},
    {"or(x,0)*x", 0.5L, 2},       {"not(x)+x", 0.5L, 2},        {"(x>1)+x", 1.1L, 2},
    {"x/(1+x*x)", -3, 3},         {"pi*x-x/pi", -3, 3},         {"sin(x)^2+cos(x)^2", -3, 3},
};

TEST(DerivativeTest, EveryRuleMatchesTheExtrapolatedDifference) {
  // The fixed seed draws the same points on each run, so a failure can be repeated.
  std::mt19937_64 Random(20270102);
  for (const TRuleRow& Row : kRuleRows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix F(nullptr);
    CompileWith(F, Row.Formula, {"X"});
    TQuorix D(nullptr);
    TQuorixError Error;
    // The parameter was added as X and is asked for as x: names are matched without regard to
    // case.
    F.CompileDerivative("x", D, Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    // Adds the derivative's own text to a failure message, next to the formula it came from.
    SCOPED_TRACE(D.Formula());
    std::uniform_real_distribution<double> Point(static_cast<double>(Row.Low), static_cast<double>(Row.High));
    for (int I = 0; I < 20; ++I) {
      const long double X = Point(Random);
      const long double Exact = At(D, X);
      const long double Estimate = Richardson(F, X);
      // The tolerance is absolute for estimates up to 1 in size and relative above: an estimate of
      // 2000 allows 2e-6.
      EXPECT_NEAR(static_cast<double>(Exact), static_cast<double>(Estimate),
                  1.0e-9 * std::max(1.0, std::fabs(static_cast<double>(Estimate))))
          << "at x = " << static_cast<double>(X);
    }
  }
}

// Formula and Name are as a user types them; Derivative is the exact text expected back, with
// names in upper case. X and Y are both parameters in each row, so the one not named by Name
// counts as a constant: pi*2+y by x gives 0.
struct TTextRow {
  const char* Formula;
  const char* Name;
  const char* Derivative;
};

// The simplified texts: numbers folded, 0 and 1 identities gone, signs out.
const TTextRow kTextRows[] = {
    {"x*y", "x", "Y"},
    {"x^2", "x", "2*X"},
    {"x^1", "x", "1"},
    {"x*1+0", "x", "1"},
    {"pi*2+y", "x", "0"},
    {"2*(3*x)", "x", "6"},
    {"x/2", "x", "0.5"},
    {"x/3", "x", "1/3"},
    {"-x", "x", "-1"},
    {"x-y", "y", "-1"},
    {"exp(x)", "X", "EXP(X)"},
    {"sin(x)*x^2", "x", "COS(X)*X^2+SIN(X)*(2*X)"},
    {"x^3", "x", "3*X^2"},
    {"x^y", "y", "X^Y*LN(X)"},
    {"x/y", "y", "-(X/SQR(Y))"},
    {"ln(x)", "x", "1/X"},
    {"exp(-(x-y)^2/2)", "x", "EXP(-((X-Y)^2/2))*(Y-X)"},
    {"max(x,y)", "x", "IF(X=MAX(X,Y),1,0)"},
    {"fact(3)*x", "x", "FACT(3)"},
    {"if(y>0,x,2*x)", "x", "IF(Y>0,1,2)"},
};

// The comparison is by characters, so a change in the order of terms or in the brackets fails here
// even if the value stays the same.
TEST(DerivativeTest, TextsAreSimplified) {
  for (const TTextRow& Row : kTextRows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix F(nullptr);
    CompileWith(F, Row.Formula, {"X", "Y"});
    TQuorixError Error;
    EXPECT_EQ(F.Derivative(Row.Name, Error), Row.Derivative);
    EXPECT_EQ(Error.Code, 0) << Error.Message;
  }
}

TEST(DerivativeTest, TheIdentityOfSinesIsZeroInValue) {
  TQuorix F(nullptr);
  CompileWith(F, "sin(x)^2+cos(x)^2", {"X"});
  TQuorix D(nullptr);
  TQuorixError Error;
  F.CompileDerivative("x", D, Error);
  ASSERT_EQ(Error.Code, 0);
  // The two products that must cancel are at most 1 in size, and the spacing of 80-bit numbers at
  // 1 is about 1.1e-19, so the bound leaves room for a few roundings.
  for (long double X = -10; X <= 10; X += 0.37L) EXPECT_LE(std::fabs(At(D, X)), 1.0e-18L) << X;
}

// Position counts characters from 1 and points at the function's name: BICO starts at the third
// character of x+bico(x,2). It is 0 when the fault lies in the requested name, which has no place
// in the formula.
struct TErrorRow {
  const char* Formula;
  const char* Name;
  uint8_t Code;
  int32_t Position;
  const char* Message;
};

// FACT fails here because X is in its argument; with a constant argument it is no obstacle, as
// fact(3)*x in kTextRows shows.
const TErrorRow kErrorRows[] = {
    {"fact(x)", "x", kNoDerivativeError, 1, "No derivative for FACT"},
    {"x+bico(x,2)", "x", kNoDerivativeError, 3, "No derivative for BICO"},
    {"x*y", "z", kNotAParameterError, 0, "Not a parameter of the formula Z"},
};

TEST(DerivativeTest, ErrorsFillTheRecordAndGiveNoText) {
  for (const TErrorRow& Row : kErrorRows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix F(nullptr);
    CompileWith(F, Row.Formula, {"X", "Y"});
    TQuorixError Error;
    EXPECT_EQ(F.Derivative(Row.Name, Error), "");
    EXPECT_EQ(Error.Code, Row.Code);
    EXPECT_EQ(Error.Position, Row.Position);
    EXPECT_EQ(Error.Message, Row.Message);
    // The same through CompileDerivative, whose target stays uncompiled.
    TQuorix D(nullptr);
    // A fresh record, so the message checked below can't be one left over from the call to
    // Derivative.
    TQuorixError Compiled;
    F.CompileDerivative(Row.Name, D, Compiled);
    EXPECT_EQ(Compiled.Message, Row.Message);
    EXPECT_FALSE(D.IsCompiled());
  }
}

TEST(DerivativeTest, AnErrorPointsAtTheTextAsTyped) {
  TQuorix F(nullptr);
  // Position ignores the blanks, as if the text were x+bico(x,2), and gives 3; SourcePosition
  // counts them, and the b is the sixth character typed.
  CompileWith(F, "x +  bico(x, 2)", {"X"});
  TQuorixError Error;
  F.Derivative("x", Error);
  EXPECT_EQ(Error.Position, 3);
  EXPECT_EQ(Error.SourcePosition, 6);
}

// Setting a formula does not compile it. Both calls report this through the record and an empty
// result rather than by an exception.
TEST(DerivativeTest, AnUncompiledFormulaHasNoDerivative) {
  TQuorix F(nullptr);
  F.SetFormula("x*x");
  TQuorixError Error;
  EXPECT_EQ(F.Derivative("x", Error), "");
  EXPECT_EQ(Error.Code, kNotCompiledError);
  EXPECT_EQ(Error.Message, "The formula has not been compiled");
  EXPECT_TRUE(F.Gradient(Error).empty());
  EXPECT_EQ(Error.Code, kNotCompiledError);
}

// The signature a user routine must have: the arguments, then their highest index. The index goes
// unused because AddFunction fixes the number of arguments at one.
long double Cube(const Extended* Args, int32_t /*High*/) {
  const long double X = Args[0];
  return X * X * X;
}

long double Product(const Extended* Args, int32_t /*High*/) {
  return static_cast<long double>(Args[0]) * static_cast<long double>(Args[1]);
}

TEST(DerivativeTest, AUserRoutineDifferentiatesOnlyByTheRulesItWasGiven) {
  TQuorix F(nullptr);
  F.AddFunction("cube", 1, "x^3", &Cube);
  F.AddFunction("times", 2, "x*y", &Product);
  CompileWith(F, "cube(x)+times(x,y)", {"X", "Y"});
  TQuorixError Error;
  // With neither routine having rules, the error names the first one in the formula, CUBE at
  // position 1.
  EXPECT_EQ(F.Derivative("x", Error), "");
  EXPECT_EQ(Error.Message, "No derivative for CUBE");
  EXPECT_EQ(Error.Position, 1);

  // In a rule x1, x2 and so on stand for the arguments, whatever expressions the call passes.
  // Rules may be given after compiling: the next Derivative uses them without a new Compile.
  F.SetFunctionDerivatives("Cube", {"3*x1^2"});
  // One rule for each argument, in order: the derivative of x*y by its first argument is the
  // second, and the other way round.
  F.SetFunctionDerivatives("times", {"x2", "x1"});
  EXPECT_EQ(F.Derivative("x", Error), "3*X^2+Y");
  EXPECT_EQ(F.Derivative("y", Error), "X");
  // The rules go with the compiled derivative, so it differentiates again.
  TQuorix D(nullptr);
  TQuorix Second(nullptr);
  CompileWith(F, "cube(x*y)", {"X", "Y"});
  F.CompileDerivative("x", D, Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  D.CompileDerivative("y", Second, Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  // These values and the products made from them are exact in binary, which allows an exact
  // comparison.
  const Extended Values[] = {1.5L, 2.0L};
  // d/dy (3 (xy)^2 y) = 18 x^2 y^2... at x=1.5, y=2: 9 * 1.5^2 * 2^2 = 81
  EXPECT_EQ(Second.Calc(Values, 1), 81.0L) << Second.Formula();
}

TEST(DerivativeTest, RulesThatDoNotMatchTheFunctionAreRefused) {
  TQuorix F(nullptr);
  F.AddFunction("times", 2, "x*y", &Product);
  // The number of rules must equal the number of arguments: one rule for the two of TIMES is
  // refused at once.
  EXPECT_THROW(F.SetFunctionDerivatives("times", {"x2"}), EArgumentError);
  EXPECT_THROW(F.SetFunctionDerivatives("nothing", {"1"}), EArgumentError);
  EXPECT_THROW(F.SetFunctionDerivatives("max", {"1"}), EArgumentError);
  // A rule in names other than the arguments' fails when it is used.
  F.SetFunctionDerivatives("times", {"z", "x1"});
  CompileWith(F, "times(x,2)", {"X"});
  TQuorixError Error;
  EXPECT_EQ(F.Derivative("x", Error), "");
  EXPECT_EQ(Error.Code, kNoDerivativeError);
  // The rule is quoted as it was typed, and the range X1..X2 follows from the function's two
  // arguments.
  EXPECT_EQ(Error.Message, "No derivative for TIMES: its derivative z does not compile (a name other than X1..X2)");
}

TEST(DerivativeTest, TheTargetTakesTheParametersConstantsAndTheStandardSet) {
  TQuorix F(nullptr);  // no standard set of its own
  F.AddConstant("G", "gravity", 9.8L);
  F.Parameters().Add("A");
  F.Parameters().Add("B");
  F.Parameters().Add("C");
  // Neither A nor B occurs in the formula, yet the target must keep them so that C stays at index
  // 2 for Calc.
  F.SetFormula("g*max(c,c*c)");
  TQuorixError Error;
  F.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  TQuorix D(nullptr);
  F.CompileDerivative("c", D, Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  ASSERT_EQ(D.Parameters().Count(), 3);
  EXPECT_EQ(D.Parameters()[0], "A");
  EXPECT_EQ(D.Parameters()[2], "C");
  // A derivative can need functions its formula never called, as MAX turns into an IF, so the
  // target gets the standard set even though F has none.
  EXPECT_TRUE(D.HasStandardFunctions());
  const Extended Values[] = {100.0L, 200.0L, 3.0L};
  // At c = 3, max(3, 9) picks c*c, whose derivative 2*c is 6, times the constant G carried over
  // from F.
  EXPECT_EQ(D.Calc(Values, 2), 9.8L * 6);
}

TEST(DerivativeTest, TheGradientHasOneCompiledDerivativePerParameter) {
  TQuorix F(nullptr);
  CompileWith(F, "x*y*y+z", {"X", "Y", "Z"});
  TQuorixError Error;
  const auto Gradient = F.Gradient(Error);
  ASSERT_EQ(Error.Code, 0);
  ASSERT_EQ(Gradient.size(), 3u);
  // Each partial takes all three parameters, even those that dropped out of its text, so one array
  // serves them all: y^2 = 9, 2*x*y = 12 and 1.
  const Extended Values[] = {2.0L, 3.0L, 5.0L};
  EXPECT_EQ(Gradient[0]->Calc(Values, 2), 9.0L);
  EXPECT_EQ(Gradient[1]->Calc(Values, 2), 12.0L);
  EXPECT_EQ(Gradient[2]->Calc(Values, 2), 1.0L);
}

// A product nested Depth levels deep: x*(x+1)*((x+1)*(x+2)...).
std::string NestedProduct(int Depth) {
  std::string Text = "x";
  // Each pass wraps the text so far as the right-hand factor: depth 2 gives (x+2)*((x+1)*(x)).
  for (int I = 1; I <= Depth; ++I) Text = "(x+" + std::to_string(I) + ")*(" + Text + ")";
  return Text;
}

// Measures the text of the second derivative in characters; a derivation that fails yields an
// empty text and so 0.
size_t SecondDerivativeLength(int Depth) {
  TQuorix F(nullptr);
  CompileWith(F, NestedProduct(Depth), {"X"});
  TQuorix D(nullptr);
  TQuorixError Error;
  F.CompileDerivative("x", D, Error);
  return D.Derivative("x", Error).size();
}

TEST(DerivativeTest, SecondDerivativesGrowPolynomially) {
  // Twice the depth: a cubic growth gives 8 times the text, an exponential
  // one 1024 times.
  const size_t Ten = SecondDerivativeLength(10);
  const size_t Twenty = SecondDerivativeLength(20);
  ASSERT_GT(Ten, 0u);
  // The limit of 16 is what growth by the fourth power would give, twice the cubic factor, and far
  // below exponential growth.
  EXPECT_LT(Twenty, 16 * Ten) << Ten << " -> " << Twenty;
}

TEST(DerivativeTest, AGradientOverColumnsIsTheDerivativeRowByRow) {
  TQuorix F(nullptr);
  CompileWith(F, "exp(-((a-b)^2+(c-d)^2)/e)*sin(a*c)+hypot(b,d)", {"A", "B", "C", "D", "E"});
  TQuorixError Error;
  const auto Gradient = F.Gradient(Error);
  ASSERT_EQ(Gradient.size(), 5u);
  std::mt19937_64 Random(7);
  // Staying at 0.5 or above keeps the divisor E, and the HYPOT that its own derivative divides by,
  // away from zero.
  std::uniform_real_distribution<double> Value(0.5, 3.0);
  std::vector<std::vector<double>> Columns(5, std::vector<double>(kBulkRows));
  for (auto& Column : Columns)
    for (double& V : Column) V = Value(Random);
  const double* Pointers[5];
  // The columns are passed as pointers in the order of the parameters, A first.
  for (size_t I = 0; I < 5; ++I) Pointers[I] = Columns[I].data();
  std::vector<double> Extended80(kBulkRows);
  std::vector<double> Double(kBulkRows);
  for (const auto& Partial : Gradient) {
    SCOPED_TRACE(Partial->Formula());
    // Default options: the results, stored as doubles, must equal CalcDouble's rounded to double.
    // The Double precision run below is held against CalcIEEE instead.
    Partial->CalcColumns(std::span(Pointers), kBulkRows, Extended80.data(), {});
    TBulkOptions InDouble;
    InDouble.Precision = TBulkPrecision::Double;
    Partial->CalcColumns(std::span(Pointers), kBulkRows, Double.data(), InDouble);
    // Mismatches are counted and checked once after the loop, so a systematic difference does not
    // print a message for each row.
    size_t Wrong = 0;
    size_t WrongInDouble = 0;
    for (size_t Row = 0; Row < kBulkRows; Row += 1) {
      double Values[5];
      for (size_t I = 0; I < 5; ++I) Values[I] = Columns[I][Row];
      const double PerRow = static_cast<double>(Partial->CalcDouble(Values, 4));
      // Comparing bytes is stricter than ==: it tells 0 from -0, and it accepts a NaN that is the
      // same on both sides.
      Wrong += std::memcmp(&PerRow, &Extended80[Row], sizeof PerRow) != 0;
      const double PerRowInDouble = Partial->CalcIEEE(Values, 4);
      WrongInDouble += std::memcmp(&PerRowInDouble, &Double[Row], sizeof PerRowInDouble) != 0;
    }
    EXPECT_EQ(Wrong, 0u);
    EXPECT_EQ(WrongInDouble, 0u);
  }
  // Over long doubles, every result is Calc's own.
  constexpr size_t kLongRows = kBulkRows / 10;
  std::vector<std::vector<long double>> Long(5, std::vector<long double>(kLongRows));
  const long double* LongPointers[5];
  for (size_t I = 0; I < 5; ++I) {
    // The same doubles widened to long double, which changes no value.
    std::copy_n(Columns[I].begin(), kLongRows, Long[I].begin());
    LongPointers[I] = Long[I].data();
  }
  std::vector<long double> LongResults(kLongRows);
  for (const auto& Partial : Gradient) {
    SCOPED_TRACE(Partial->Formula());
    Partial->CalcColumns(std::span(LongPointers), kLongRows, LongResults.data(), {});
    size_t Wrong = 0;
    for (size_t Row = 0; Row < kLongRows; ++Row) {
      Extended Values[5];
      for (size_t I = 0; I < 5; ++I) Values[I] = Long[I][Row];
      const long double PerRow = Partial->Calc(Values, 4);
      // An 80-bit number fills 10 bytes; the rest of a long double's storage is padding with no
      // defined content, and comparing it could report differences that aren't there.
      Wrong += std::memcmp(&PerRow, &LongResults[Row], 10) != 0;
    }
    EXPECT_EQ(Wrong, 0u);
  }
}

}  // namespace
}  // namespace quorix
