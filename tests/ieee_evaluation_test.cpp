// CalcIEEE and CalcIEEEChecked against CalcColumns in Double precision: the
// same bits per row over formulas of every operation and random ones, over
// edge values, on one thread and on several; the same faults as a checked
// run of the row; the formulas the vector engine does not run.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "expect_throw_msg.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Uses column evaluation as the reference for one-row evaluation: a formula is compiled,
// CalcColumns fills the expected values under these options, and the row entries must then
// reproduce them. TRows holds the same inputs in both shapes, as column pointers for CalcColumns
// and as rows for CalcIEEE. CompileOver fixes the order x, y, z that both shapes rely on, so the
// two must change together. Functions a formula needs are registered before it is compiled.
constexpr TBulkOptions kDouble{.Threads = 1, .Checked = false, .Precision = TBulkPrecision::Double};
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormal = std::numeric_limits<double>::denorm_min();

bool Same(double A, double B) {
  if (std::isnan(A) || std::isnan(B)) return std::isnan(A) && std::isnan(B);
  return std::bit_cast<uint64_t>(A) == std::bit_cast<uint64_t>(B);
}

long double Twice(const Extended* Args, int32_t) { return 2 * static_cast<long double>(Args[0]); }

// Returns void because ASSERT_EQ leaves the function with a plain return.
void CompileOver(TQuorix& Q, const std::string& Formula) {
  // Naming all three up front pins x, y and z to positions 0, 1 and 2, even for a formula such as
  // "x^0.5" that uses only one of them.
  Q.SetParameters(TStringList{"x", "y", "z"});
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
}

// Edge values and everyday ones, in three columns.
struct TRows {
  std::vector<double> Columns[3];
  // These point into this object's own Columns, so a copied TRows would still refer to the buffers
  // of the original.
  const double* Pointers[3];
  size_t Count = 0;
  explicit TRows(size_t Random, uint64_t Seed = 7) {
    const double Edges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -3.0, kDenormal, -kDenormal, 2.2250738585072014e-308,
                            kInf, -kInf, kNaN, 1e300, -1e300, 1e22, 1e15, 16.0, 3.141592653589793,
                            1.5707963267948966, 710.0, -745.5, 6381956970095103.0 * 0x1p797};
    // A fixed seed gives the same rows on each run, so a reported row number can be found again.
    std::mt19937_64 Draw(Seed);
    for (size_t i = 0; i < std::size(Edges) * 3 + Random; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        double V = 0;
        if (i < std::size(Edges) * 3) {
          // Walks the 23 edges three times, shifting column c by c, then 2c, then 3c places, so
          // that edges meet in different combinations. Row 24 is in the second walk: its indexes
          // 1, 3 and 5 give (-0.0, -1.0, 2.0).
          V = Edges[(i + c * (i / std::size(Edges) + 1)) % std::size(Edges)];
        } else {
          V = std::uniform_real_distribution<double>(-8, 8)(Draw);
        }
        Columns[c].push_back(V);
      }
    }
    Count = Columns[0].size();
    // Taken only once the columns are full, since push_back may move their storage.
    for (size_t c = 0; c < 3; ++c) Pointers[c] = Columns[c].data();
  }
  std::vector<double> Row(size_t i) const { return {Columns[0][i], Columns[1][i], Columns[2][i]}; }
};

// Every row's CalcIEEE against the same row in one CalcColumns over all rows.
void ExpectEqualsColumns(const TQuorix& Q, const TRows& Rows, const std::string& Formula) {
  std::vector<double> Expected(Rows.Count);
  Q.CalcColumns(std::span(Rows.Pointers), Rows.Count, Expected.data(), kDouble);
  size_t Differ = 0;
  for (size_t i = 0; i < Rows.Count; ++i) {
    const std::vector<double> Row = Rows.Row(i);
    // The second argument is the index of the last value, not the count: 2 for three values.
    const double Got = Q.CalcIEEE(Row.data(), 2);
    // The counter advances on each mismatch, but only the first three are printed; the total is
    // reported after the loop.
    if (!Same(Got, Expected[i]) && Differ++ < 3) {
      ADD_FAILURE() << Formula << " row " << i << " (" << Row[0] << ", " << Row[1] << ", " << Row[2]
                    << "): " << Got << ", columns " << Expected[i];
    }
  }
  EXPECT_EQ(Differ, 0u) << Formula;
}

// Dividing by 9 brings the random draws from -8 to 8 inside the domain of arcsin, arccos and
// arctanh. In "x*1e308*y" with x = 2 and y = 0.5, a double overflows at the first product, while a
// wider intermediate would give 1e308, so extra precision kept midway would show.
const char* const kFormulas[] = {
    "x*y-x/y+z", "sin(x)+cos(y)*tan(z)", "cotan(x)-arctan(y)", "arcsin(x/9)+arccos(y/9)",
    "sinh(x)+cosh(y)-tanh(z)", "arcsinh(x)+arccosh(y)+arctanh(z/9)", "exp(x)+ln(y)+log10(z)+log2(x)",
    "log(x,y)", "x^y", "x^2+y^3-z^-2", "x^0.5", "power(x,y)", "sqr(x)+sqrt(y)+abs(z)",
    "sign(x)+step(y)+rect(z)", "min(x,y,z)+max(x,y)", "mean(x,y,z)+tvar(x,y)+variance(x,y,z)",
    "stddev(x,y)+popnvariance(x,y,z)+popnstddev(x,y)", "-x+y*-z", "x*1e308*y", "1/x+1/y",
    "sin(x*1e15)+cos(y*1e300)",
};

TEST(CalcIeee, EqualsColumnsDoubleRowByRow) {
  const TRows Rows(200);
  for (const char* Formula : kFormulas) {
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    CompileOver(Q, Formula);
    ExpectEqualsColumns(Q, Rows, Formula);
  }
}

TEST(CalcIeee, TheStandardSetEqualsColumnsDouble) {
  const TRows Rows(200);
  for (const char* Formula : {"floor(x)+ceil(y)+round(z)+trunc(x*3)+frac(y)", "mod(x,y)+atan2(y,x)",
                              "hypot(x,y)+cbrt(z)", "clamp(x,y,z)+sum(x,y,z)", "and(x,y)+or(y,z)+not(x)",
                              "if(x>y,sin(x),cos(y))+(x<=z)+(y<>z)+(x=y)+(x>=z)+(x<y)"}) {
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    // Must come before the compile: a name that is not registered is taken for a parameter, and
    // the parenthesis after it is then an error.
    Q.AddStandardFunctions();
    CompileOver(Q, Formula);
    ExpectEqualsColumns(Q, Rows, Formula);
  }
}

// Random formulas of every operator and function, nested a few levels.
std::string RandomFormula(std::mt19937_64& Random, int Depth) {
  static const char* const kLeaves[] = {"x", "y", "z", "0.5", "3", "1e300", "-2", "pi"};
  static const char* const kUnary[] = {"sin", "cos", "tan", "cotan", "exp", "ln", "sqrt", "abs", "arctan",
                                       "sinh", "tanh", "sqr", "sign", "-"};
  static const char* const kBinary[] = {"+", "-", "*", "/", "^"};
  // Depth 0 ends the recursion; above it, one draw in four stops early, so a whole formula may be
  // a single leaf.
  if (Depth == 0 || Random() % 4 == 0) return kLeaves[Random() % std::size(kLeaves)];
  switch (Random() % 3) {
    case 0: {
      const char* F = kUnary[Random() % std::size(kUnary)];
      return std::string(F) + "(" + RandomFormula(Random, Depth - 1) + ")";
    }
    case 1:
      // The parentheses keep the drawn nesting whatever the operators' precedence. C++ leaves the
      // order of these operands' evaluation open, so the same seed may yield other formulas under
      // another compiler; the traced text identifies a failing one.
      return "(" + RandomFormula(Random, Depth - 1) + kBinary[Random() % std::size(kBinary)] +
             RandomFormula(Random, Depth - 1) + ")";
    default:
      return "max(" + RandomFormula(Random, Depth - 1) + "," + RandomFormula(Random, Depth - 1) + ")";
  }
}

TEST(CalcIeee, RandomFormulasEqualColumnsDouble) {
  const TRows Rows(50);
  std::mt19937_64 Random(35);
  for (int t = 0; t < 150; ++t) {
    const std::string Formula = RandomFormula(Random, 5);
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    CompileOver(Q, Formula);
    ExpectEqualsColumns(Q, Rows, Formula);
  }
}

// Many threads at once, the first call among them: each row's bits as on
// one thread.
TEST(CalcIeee, ManyThreadsGetTheSameBits) {
  const TRows Rows(2000);
  // The expected bits from a twin: the threads' first calls build Q's program.
  TQuorix Q(nullptr), Twin(nullptr);
  CompileOver(Q, "sin(x)*cos(y)+exp(z/4)-x^3");
  CompileOver(Twin, "sin(x)*cos(y)+exp(z/4)-x^3");
  std::vector<double> Expected(Rows.Count);
  Twin.CalcColumns(std::span(Rows.Pointers), Rows.Count, Expected.data(), kDouble);
  std::vector<std::thread> Threads;
  // Sized before the threads start and not resized after, so each thread can count in its own
  // element without a lock.
  std::vector<size_t> Differ(6, 0);
  for (size_t t = 0; t < Differ.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    Threads.emplace_back([&, t] {
      for (int Pass = 0; Pass < 3; ++Pass) {
        // Each thread starts at a different row; the first few rows that a later thread skips are
        // covered by thread 0.
        for (size_t i = t; i < Rows.Count; ++i) {
          const std::vector<double> Row = Rows.Row(i);
          if (!Same(Q.CalcIEEE(Row.data(), 2), Expected[i])) ++Differ[t];
        }
      }
    });
  }
  for (std::thread& T : Threads) T.join();
  for (const size_t D : Differ) EXPECT_EQ(D, 0u);
}

// Checked: the fault a checked CalcColumns raises for the row alone, or
// none, and the same value.
TEST(CalcIeee, CheckedRaisesWhatCheckedColumnsRaise) {
  const TRows Rows(20);
  TBulkOptions Checked = kDouble;
  Checked.Checked = true;
  // Turns the outcome of a call into a word that can be compared, empty when nothing was thrown.
  // An exception of another type passes through and fails the test.
  const auto Fault = [](auto&& Call) -> std::string {
    try {
      Call();
    } catch (const EInvalidOp&) {
      return "invalid";
    } catch (const EZeroDivide&) {
      return "zero-divide";
    } catch (const EOverflow&) {
      return "overflow";
    }
    return "";
  };
  // Guards against an empty success: if neither side ever raised anything, the comparisons below
  // would still pass.
  size_t Faulted = 0;
  for (const char* Formula : {"1/x+y", "ln(x)*y", "sqrt(x-1)", "x^y", "exp(x*1000)", "x*1e300*y",
                              "arctanh(x)", "tan(x)/y", "fact(abs(x)*1e3)", "twice(x)/y"}) {
    TQuorix Q(nullptr);
    Q.AddFunction("twice", 1, "Twice x.", &Twice);
    CompileOver(Q, Formula);
    for (size_t i = 0; i < Rows.Count; ++i) {
      SCOPED_TRACE(std::string(Formula) + " row " + std::to_string(i));
      const std::vector<double> Row = Rows.Row(i);
      // Three columns of length one, so that a fault can come from this row only.
      const double* Columns[] = {&Row[0], &Row[1], &Row[2]};
      double FromColumns = 0;
      const std::string Expected = Fault([&] { Q.CalcColumns(std::span(Columns), 1, &FromColumns, Checked); });
      double Got = 0;
      const std::string Raised = Fault([&] { Got = Q.CalcIEEEChecked(Row.data(), 2); });
      EXPECT_EQ(Raised, Expected);
      // Values are compared only where the reference finished; after a fault there is no result to
      // compare.
      if (Expected.empty()) {
        EXPECT_TRUE(Same(Got, FromColumns)) << Got << ", columns " << FromColumns;
      }
      Faulted += Expected.empty() ? 0 : 1;
    }
  }
  EXPECT_GT(Faulted, 20u);  // the rows do fault
}

TEST(CalcIeee, TheMessagesAreCalcCheckedsOwn) {
  TQuorix Q(nullptr);
  CompileOver(Q, "1/x+sqrt(y)+exp(z)");
  // Each row breaks one term and leaves the other two valid: 1/0, sqrt(-1), and exp(1000), which
  // is beyond the largest double.
  const double ZeroX[] = {0, 1, 1}, NegativeY[] = {1, -1, 1}, LargeZ[] = {1, 1, 1000};
  EXPECT_THROW_MSG(Q.CalcIEEEChecked(ZeroX, 2), EZeroDivide, "Floating point division by zero");
  EXPECT_THROW_MSG(Q.CalcIEEEChecked(NegativeY, 2), EInvalidOp, "Invalid floating point operation");
  EXPECT_THROW_MSG(Q.CalcIEEEChecked(LargeZ, 2), EOverflow, "Floating point overflow");
  EXPECT_EQ(Q.CalcIEEE(ZeroX, 2), kInf);
  TQuorix NotCompiled(nullptr);
  EXPECT_THROW_MSG(NotCompiled.CalcIEEE(ZeroX, 2), EArgumentError, "CalcIEEE: the formula is not compiled");
}

// Where the vector engine does not run the formula, the x87 code's value
// rounded to double, as CalcColumns gives it.
TEST(CalcIeee, FallbackFormulasGiveTheX87Value) {
  const TRows Rows(100);
  // A template of the user's (raw x87 code: fchs) has no vector form.
  static const uint8_t kChangeSign[] = {0xD9, 0xE0};  // 0 fchs
  for (const char* Formula : {"flip(abs(x)*3)+y", "flip(x)*sin(y)", "flip(abs(x)*4)-z"}) {
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    Q.AddFunction("flip", 1, 0, 1, "minus x", sizeof kChangeSign, 1, kChangeSign, 0, 0, 0, 0, 0);
    CompileOver(Q, Formula);
    // Proves that the fallback is really taken; without it the test could pass on the vector
    // engine.
    EXPECT_EQ(Q.Engine(), TBulkEngine::X87);
    ExpectEqualsColumns(Q, Rows, Formula);
    for (size_t i = 0; i < Rows.Count; ++i) {
      const std::vector<double> Row = Rows.Row(i);
      // Ties the row entry to the x87 result directly, since agreement with CalcColumns alone
      // would not show which value both return.
      EXPECT_TRUE(Same(Q.CalcIEEE(Row.data(), 2), static_cast<double>(Q.CalcDouble(Row.data(), 2)))) << i;
    }
  }
}

// Forty parameters: the row entry reads values past a one-byte displacement.
TEST(CalcIeee, ManyParameters) {
  TQuorix Q(nullptr);
  TStringList Names;
  std::string Formula = "0";
  for (int i = 0; i < 40; ++i) {
    Names.Add("p" + std::to_string(i));
    // The weight differs for each parameter, so reading the wrong one changes the sum. At eight
    // bytes a value, p16 lies at offset 128, the first beyond a signed byte's 127.
    Formula += "+sin(p" + std::to_string(i) + ")*" + std::to_string(i);
  }
  Q.SetParameters(Names);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  std::vector<std::vector<double>> Columns(40, std::vector<double>(3));
  std::vector<const double*> Pointers;
  for (size_t c = 0; c < 40; ++c) {
    for (size_t r = 0; r < 3; ++r) Columns[c][r] = 0.1 * static_cast<double>(c) + static_cast<double>(r);
    // Columns already has its final size, so these pointers stay valid.
    Pointers.push_back(Columns[c].data());
  }
  double Expected[3];
  Q.CalcColumns(std::span(Pointers), 3, Expected, kDouble);
  for (size_t r = 0; r < 3; ++r) {
    std::vector<double> Row;
    for (size_t c = 0; c < 40; ++c) Row.push_back(Columns[c][r]);
    EXPECT_TRUE(Same(Q.CalcIEEE(Row.data(), 39), Expected[r])) << r;
  }
}

}  // namespace
