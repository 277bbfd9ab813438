// CalcColumns over doubles with TBulkPrecision::Double: which engine runs
// which formula and why, the results of the vector engine through the bulk
// entry (the engine itself is measured in tests/vector_engine_test), the
// fallback to the x87 loop bit for bit, checked runs, bad arguments, and
// the vector code going with the formula it was made for.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "expect_throw_msg.h"
#include "native/memory/code_heap.h"
#include "native/vector/vector_engine.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_tree.h"

using namespace quorix;

namespace {

constexpr TBulkOptions kDouble{.Threads = 1, .Checked = false, .Precision = TBulkPrecision::Double};

// The set the component chooses: the processor's best, or less when
// QUORIX_VECTOR_ISA says so.
TVectorIsa ChosenIsa() {
  TVectorIsa Isa = ProcessorVectorIsa();
  const char* Asked = std::getenv("QUORIX_VECTOR_ISA");
  if (Asked != nullptr && std::string(Asked) == "none") Isa = TVectorIsa::None;
  if (Asked != nullptr && std::string(Asked) == "avx2" && Isa > TVectorIsa::Avx2) Isa = TVectorIsa::Avx2;
  return Isa;
}

TBulkEngine BestEngine() {
  switch (ChosenIsa()) {
    case TVectorIsa::Avx512: return TBulkEngine::Avx512;
    case TVectorIsa::Avx2: return TBulkEngine::Avx2;
    default: return TBulkEngine::X87;
  }
}

long double Twice(const Extended* Args, int32_t) { return 2 * static_cast<long double>(Args[0]); }
long double LessTwice(const Extended* Args, int32_t) {
  return static_cast<long double>(Args[0]) - 2 * static_cast<long double>(Args[1]);
}
long double Root(const Extended* Args, int32_t) { return sqrtl(static_cast<long double>(Args[0])); }
// Every argument, however many: their sum.
long double Total(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t i = 0; i <= High; ++i) Sum += static_cast<long double>(Args[i]);
  return Sum;
}

// A template of the user's (raw x87 code: fchs) has no vector form.
void AddFlip(TQuorix& Q) {
  static const uint8_t kChangeSign[] = {0xD9, 0xE0};  // 0 fchs
  Q.AddFunction("flip", 1, 0, 1, "minus x", sizeof kChangeSign, 1, kChangeSign, 0, 0, 0, 0, 0);
}

void CompileOver(TQuorix& Q, const std::string& Formula) {
  Q.Parameters().Clear();
  Q.Parameters().Add("X");
  Q.Parameters().Add("Y");
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
}

bool SameBits(double A, double B) { return std::bit_cast<uint64_t>(A) == std::bit_cast<uint64_t>(B); }

struct TColumns {
  std::vector<double> X, Y;
  const double* Pointers[2];
  explicit TColumns(size_t Rows, uint64_t Seed = 1) : X(Rows), Y(Rows) {
    std::mt19937_64 Random(Seed);
    std::uniform_real_distribution<double> Draw(-3, 3);
    for (size_t i = 0; i < Rows; ++i) {
      X[i] = Draw(Random);
      Y[i] = Draw(Random);
    }
    Pointers[0] = X.data();
    Pointers[1] = Y.data();
  }
};

TEST(VectorColumns, EngineOfEachFormula) {
  struct TRow {
    const char* Formula;
    bool Vector;
    const char* Fallback;
  };
  const TRow Rows[] = {
      {"x*y+1", true, ""},
      {"sin(x)*cos(y)+max(x,y,1)-tvar(x,y)", true, ""},
      {"x^y+log(x,2)+sign(x)+rect(y)", true, ""},
      {"fact(x)", true, ""},
      {"bico(x,y)+1", true, ""},
      {"twice(x)", true, ""},
      {"flip(x)+1", false, "FLIP has no vector form"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.AddFunction("twice", 1, "Twice x.", &Twice);
    AddFlip(Q);
    CompileOver(Q, Row.Formula);
    EXPECT_EQ(Q.Engine(TBulkPrecision::Extended), TBulkEngine::X87);
    if (BestEngine() == TBulkEngine::X87) {
      EXPECT_EQ(Q.Engine(), TBulkEngine::X87);
      EXPECT_EQ(Q.VectorFallback(), ProcessorVectorIsa() == TVectorIsa::None
                                        ? "no AVX2 on this processor"
                                        : "the vector engine is switched off (QUORIX_VECTOR_ISA=none)");
      continue;
    }
    EXPECT_EQ(Q.Engine(), Row.Vector ? BestEngine() : TBulkEngine::X87);
    EXPECT_EQ(Q.VectorFallback(), Row.Fallback);
  }
  TQuorix NotCompiled(nullptr);
  EXPECT_EQ(NotCompiled.Engine(), TBulkEngine::X87);
  EXPECT_EQ(NotCompiled.VectorFallback(), "not compiled");
}

// The bulk entry gives what the engine gives over the whole array at once
// (its blocks are a multiple of eight rows), on one thread and on several.
TEST(VectorColumns, ResultsAreTheEnginesOnAnyThreads) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine here";
  const char* Formulas[] = {"x*y-x/y", "sin(x)+exp(y)*ln(abs(x))", "mean(x,y,x*y)^2", "arctan(x)-cotan(y)"};
  for (const char* Formula : Formulas) {
    TQuorix Q(nullptr);
    CompileOver(Q, Formula);
    TVectorTree Tree;
    std::string Reason;
    ASSERT_TRUE(DescribeVectorTree(Q, Tree, Reason));
    const TVectorProgram Program(Tree, ChosenIsa());
    for (const size_t Rows : {1u, 7u, 8191u, 8192u, 8193u, 40001u}) {
      for (const unsigned Threads : {1u, 2u, 0u}) {
        SCOPED_TRACE(std::string(Formula) + ", " + std::to_string(Rows) + " rows, threads " + std::to_string(Threads));
        const TColumns Columns(Rows, Rows);
        std::vector<double> Expected(Rows);
        Program.Run(Columns.Pointers, Rows, Expected.data());
        std::vector<double> Results(Rows + 1, -7.0);
        TBulkOptions Options = kDouble;
        Options.Threads = Threads;
        Q.CalcColumns(std::span(Columns.Pointers), Rows, Results.data(), Options);
        EXPECT_EQ(Results[Rows], -7.0);
        size_t Differ = 0;
        for (size_t i = 0; i < Rows; ++i) Differ += SameBits(Results[i], Expected[i]) ? 0 : 1;
        EXPECT_EQ(Differ, 0u);
      }
    }
  }
}

// Double precision changes what vector code computes, nothing else: the
// formulas without a vector form, and the long double overload, give the x87
// results bit for bit.
TEST(VectorColumns, FallbackAndLongDoubleKeepTheX87Results) {
  TQuorix Q(nullptr);
  AddFlip(Q);
  for (const char* Formula : {"flip(abs(x)*3)+y", "flip(x)*sin(y)"}) {
    SCOPED_TRACE(Formula);
    CompileOver(Q, Formula);
    const TColumns Columns(5000);
    std::vector<double> Extended(5000), Double(5000);
    Q.CalcColumns(std::span(Columns.Pointers), 5000, Extended.data());
    Q.CalcColumns(std::span(Columns.Pointers), 5000, Double.data(), kDouble);
    for (size_t i = 0; i < 5000; ++i) ASSERT_TRUE(SameBits(Extended[i], Double[i])) << i;
  }
  CompileOver(Q, "sin(x)/3+y");
  std::vector<long double> X = {0.1L, 1e300L, -2.5L}, Y = {1, 2, 3};
  const long double* Columns[] = {X.data(), Y.data()};
  std::vector<long double> A(3), B(3);
  Q.CalcColumns(std::span(Columns), 3, A.data());
  Q.CalcColumns(std::span(Columns), 3, B.data(), kDouble);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(A[i], B[i]);
}

TEST(VectorColumns, CheckedNamesTheFirstFaultingRow) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine here";
  struct TRow {
    const char* Formula;
    size_t Row;      // x there is 0
    const char* Message;
  };
  const TRow Rows[] = {
      {"1/x+y", 20000, "Floating point division by zero in row 20000"},
      {"ln(x)*y", 9, "Floating point division by zero in row 9"},
      {"sqrt(x-1)", 31000, "Invalid floating point operation in row 31000"},
      {"power(x,-2)", 8192, "Floating point division by zero in row 8192"},
      {"exp(1000+x)", 0, "Floating point overflow in row 0"},
  };
  for (const TRow& Row : Rows) {
    for (const unsigned Threads : {1u, 2u}) {
      SCOPED_TRACE(std::string(Row.Formula) + ", threads " + std::to_string(Threads));
      TQuorix Q(nullptr);
      CompileOver(Q, Row.Formula);
      TColumns Columns(40000);
      for (double& V : Columns.X) V = 1.5 + std::fabs(V);  // faults nowhere but below
      Columns.X[Row.Row] = Row.Formula[0] == 's' ? 0.5 : 0.0;
      if (Row.Formula[0] == 's') Columns.X[39999] = 0.25;
      if (Row.Formula[0] == 'e') Columns.X[Row.Row] = 0;
      if (Row.Formula[0] != 'e') Columns.X[39000] = 0;  // a later fault
      std::vector<double> Results(40000, -7.0);
      TBulkOptions Options = kDouble;
      Options.Threads = Threads;
      Options.Checked = true;
      const std::string Formula = Row.Formula;
      if (Formula == "1/x+y" || Formula == "ln(x)*y" || Formula == "power(x,-2)") {
        EXPECT_THROW_MSG(Q.CalcColumns(std::span(Columns.Pointers), 40000, Results.data(), Options), EZeroDivide, Row.Message);
      } else if (Formula == "sqrt(x-1)") {
        EXPECT_THROW_MSG(Q.CalcColumns(std::span(Columns.Pointers), 40000, Results.data(), Options), EInvalidOp, Row.Message);
      } else {
        EXPECT_THROW_MSG(Q.CalcColumns(std::span(Columns.Pointers), 40000, Results.data(), Options), EOverflow, Row.Message);
      }
      // Every result written, the faulting ones with their IEEE values.
      EXPECT_NE(Results[39998], -7.0);
      if (Formula == "1/x+y") {
        EXPECT_EQ(Results[Row.Row], std::numeric_limits<double>::infinity());
      }
      if (Formula == "sqrt(x-1)") {
        EXPECT_TRUE(std::isnan(Results[Row.Row]));
      }
      // Unchecked: no exception, the same values.
      std::vector<double> Unchecked(40000);
      Options.Checked = false;
      Q.CalcColumns(std::span(Columns.Pointers), 40000, Unchecked.data(), Options);
      EXPECT_TRUE(SameBits(Unchecked[Row.Row], Results[Row.Row]) ||
                  (std::isnan(Unchecked[Row.Row]) && std::isnan(Results[Row.Row])));
    }
  }
}

// ---- The standard set ---------------------------------------------------------------

void CompileWithTheSet(TQuorix& Q, const std::string& Formula) {
  Q.AddStandardFunctions();
  CompileOver(Q, Formula);
}

TEST(VectorColumns, TheStandardSetRunsOnTheVectorEngine) {
  struct TRow {
    const char* Formula;
    bool Vector;
    const char* Fallback;
  };
  const TRow Rows[] = {
      {"floor(x)+if(x>y,sqrt(x),2)", true, ""},
      {"round(x)*mod(y,3)-frac(x)+ceil(y)+trunc(x)", true, ""},
      {"sum(x,y,x*y)+and(x,y)-or(x,not(y))", true, ""},
      {"atan2(y,x)+hypot(x,y)+cbrt(x)+clamp(x,-1,y)", true, ""},
      {"(x<y)+(x<=y)+(x>y)+(x>=y)+(x=y)+(x<>y)", true, ""},
      {"hypot(x,y)", true, ""},  // the user's own routine (twice x), lane by lane
      {"if(x,fact(y),1)", true, ""},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.AddStandardFunctions();
    const bool Own = std::string(Row.Formula) == "hypot(x,y)";
    if (Own) Q.AddFunction("hypot", 2, "Twice x.", &Twice);
    CompileOver(Q, Row.Formula);
    if (BestEngine() == TBulkEngine::X87) {
      EXPECT_EQ(Q.Engine(), TBulkEngine::X87);
      continue;
    }
    EXPECT_EQ(Q.Engine(), Row.Vector ? BestEngine() : TBulkEngine::X87);
    EXPECT_EQ(Q.VectorFallback(), Row.Fallback);
    if (Own) {
      const double X[] = {3}, Y[] = {4};
      const double* Columns[] = {X, Y};
      double Result = 0;
      Q.CalcColumns(std::span(Columns), 1, &Result, kDouble);
      EXPECT_EQ(Result, 6) << "the set's hypot ran, not the user's";
    }
  }
}

// Columns with the values where the set's functions have their edges.
struct TEdgeColumns {
  std::vector<double> X, Y, Z;
  const double* Pointers[3];
  explicit TEdgeColumns(size_t Rows, uint64_t Seed) : X(Rows), Y(Rows), Z(Rows) {
    const double Specials[] = {0.0, -0.0, 0.5, -0.5, 1.5, -2.5, 0.49999999999999994, 0x1p52 - 0.5, 0x1p52 + 1,
                               4.9406564584124654e-324, -2.2250738585072014e-308, 1e300, -1e300,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 3.0, -7.0};
    std::mt19937_64 Random(Seed);
    for (std::vector<double>* Column : {&X, &Y, &Z}) {
      for (double& V : *Column) {
        switch (Random() % 3) {
          case 0: V = Specials[Random() % std::size(Specials)]; break;
          case 1: V = std::uniform_real_distribution<double>(-10, 10)(Random); break;
          default: V = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(Random), static_cast<int>(Random() % 200) - 100);
        }
      }
    }
    Pointers[0] = X.data();
    Pointers[1] = Y.data();
    Pointers[2] = Z.data();
  }
};

void CompileOverXyz(TQuorix& Q, const std::string& Formula) {
  Q.AddStandardFunctions();
  Q.Parameters().Clear();
  Q.Parameters().Add("X");
  Q.Parameters().Add("Y");
  Q.Parameters().Add("Z");
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
}

// Where the set's functions of double arguments are exact (whole numbers,
// exact remainders, choices and comparisons), the x87 loop rounded to double
// and the vector engine give the same bits.
TEST(VectorColumns, ExactFunctionsEqualTheX87Loop) {
  const char* Formulas[] = {
      "floor(x)", "ceil(x)", "trunc(x)", "round(x)", "frac(x)", "mod(x,y)", "clamp(x,y,z)",
      "x<y", "x<=y", "x>y", "x>=y", "x=y", "x<>y", "not(x)", "and(x,y,z)", "or(x,y,z)",
      "if(x,y,z)", "if(x>y,x,z)", "sum(x)", "mod(round(x),floor(y))", "if(frac(x),mod(y,x),clamp(z,x,y))",
  };
  for (const char* Formula : Formulas) {
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    CompileOverXyz(Q, Formula);
    const TEdgeColumns Columns(20011, 3);
    std::vector<double> Extended(20011), Double(20011);
    Q.CalcColumns(std::span(Columns.Pointers), 20011, Extended.data());
    Q.CalcColumns(std::span(Columns.Pointers), 20011, Double.data(), kDouble);
    size_t Differ = 0;
    for (size_t i = 0; i < 20011; ++i) {
      const bool Same = SameBits(Extended[i], Double[i]) || (std::isnan(Extended[i]) && std::isnan(Double[i]));
      if (!Same && Differ++ < 3) {
        ADD_FAILURE() << "row " << i << " x=" << Columns.X[i] << " y=" << Columns.Y[i] << " z=" << Columns.Z[i]
                      << ": x87 " << Extended[i] << ", vector " << Double[i];
      }
    }
  }
}

// What a checked run raised: the exception's message, or "" for none.
std::string CheckedOutcome(const TQuorix& Q, std::span<const double* const> Columns, size_t Rows, TBulkPrecision Precision) {
  std::vector<double> Results(Rows);
  TBulkOptions Options = kDouble;
  Options.Checked = true;
  Options.Precision = Precision;
  try {
    Q.CalcColumns(Columns, Rows, Results.data(), Options);
  } catch (const EInvalidOp& Fault) {
    return std::string("invalid: ") + Fault.what();
  } catch (const EZeroDivide& Fault) {
    return std::string("zero divide: ") + Fault.what();
  } catch (const EOverflow& Fault) {
    return std::string("overflow: ") + Fault.what();
  }
  return "";
}

// Checked runs of the set raise what the x87 loop raises, for the same first
// row: invalid for mod by zero, mod and frac of an infinity and inf - inf in
// a sum, overflow for a sum or hypot beyond the range, nothing for the
// comparisons, choices and rounding of NaN and infinities.
TEST(VectorColumns, CheckedSetFaultsAreTheX87Loops) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine here";
  const char* Formulas[] = {
      "floor(x)+ceil(y)+trunc(z)", "round(x)*0+1", "frac(x)", "mod(x,y)", "mod(x,3)", "clamp(x,y,z)",
      "(x<y)+(x<=y)+(x>y)+(x>=y)+(x=y)+(x<>y)", "not(x)+and(x,y)+or(y,z)", "if(x,y,z)", "if(x<y,1/x,frac(y))",
      "sum(x,y,z)", "sum(x,x,x,x)*1e290", "atan2(x,y)", "hypot(x,y)", "hypot(x*1e10,y)", "cbrt(x)",
  };
  for (const char* Formula : Formulas) {
    for (const uint64_t Seed : {5u, 6u, 7u}) {
      SCOPED_TRACE(std::string(Formula) + ", seed " + std::to_string(Seed));
      TQuorix Q(nullptr);
      CompileOverXyz(Q, Formula);
      const TEdgeColumns Columns(9001, Seed);
      EXPECT_EQ(CheckedOutcome(Q, Columns.Pointers, 9001, TBulkPrecision::Double),
                CheckedOutcome(Q, Columns.Pointers, 9001, TBulkPrecision::Extended));
    }
  }
}

// A checked run of an if whose rows mix the arms inside a vector: the blocks
// where only an arm a row did not choose faulted do not count, the first row
// whose own arm faults does, as in the x87 loop (which runs the chosen arm
// only).
TEST(VectorColumns, CheckedIfCountsOnlyTheChosenArm) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine here";
  const size_t Rows = 40000;
  struct TRow {
    const char* Formula;
    size_t Faulting;  // Rows: none
    const char* Message;
  };
  const TRow Cases[] = {
      {"if(x>0,sqrt(x),1/y)", Rows, ""},
      {"if(x>0,sqrt(x),1/y)", 30001, "Floating point division by zero in row 30001"},
      {"if(x>0,sqrt(x),1/y)", 8, "Floating point division by zero in row 8"},
      {"if(x<=0,ln(y),sqrt(x-1))", 17000, "Floating point division by zero in row 17000"},
  };
  for (const TRow& Case : Cases) {
    for (const unsigned Threads : {1u, 2u}) {
      SCOPED_TRACE(std::string(Case.Formula) + ", row " + std::to_string(Case.Faulting) + ", threads " +
                   std::to_string(Threads));
      TQuorix Q(nullptr);
      CompileWithTheSet(Q, Case.Formula);
      TColumns Columns(Rows);
      for (size_t i = 0; i < Rows; ++i) {
        // x alternates sign, so that every vector takes both arms.
        Columns.X[i] = (i % 2 == 0 ? -1 : 1) * (1.5 + std::fabs(Columns.X[i]));
        Columns.Y[i] = 1.5 + std::fabs(Columns.Y[i]);
      }
      if (Case.Faulting < Rows) {
        Columns.X[Case.Faulting] = -2;
        Columns.Y[Case.Faulting] = 0;
        Columns.Y[Case.Faulting + 1] = 0;  // x is positive there: never divided by
      }
      std::vector<double> Results(Rows), X87(Rows);
      TBulkOptions Options = kDouble;
      Options.Threads = Threads;
      Options.Checked = true;
      TBulkOptions Extended = Options;
      Extended.Precision = TBulkPrecision::Extended;
      if (Case.Faulting == Rows) {
        EXPECT_NO_THROW(Q.CalcColumns(std::span(Columns.Pointers), Rows, Results.data(), Options));
        EXPECT_NO_THROW(Q.CalcColumns(std::span(Columns.Pointers), Rows, X87.data(), Extended));
      } else {
        EXPECT_THROW_MSG(Q.CalcColumns(std::span(Columns.Pointers), Rows, Results.data(), Options), EZeroDivide, Case.Message);
        EXPECT_THROW_MSG(Q.CalcColumns(std::span(Columns.Pointers), Rows, X87.data(), Extended), EZeroDivide, Case.Message);
      }
      // Every result written, the same as unchecked.
      std::vector<double> Unchecked(Rows);
      Options.Checked = false;
      Q.CalcColumns(std::span(Columns.Pointers), Rows, Unchecked.data(), Options);
      for (size_t i = 0; i < Rows; ++i) ASSERT_TRUE(SameBits(Unchecked[i], Results[i])) << i;
    }
  }
}

TEST(VectorColumns, BadArgumentsRaiseBeforeAnythingRuns) {
  TQuorix Q(nullptr);
  CompileOver(Q, "x+y");
  double X[2] = {1, 2};
  double Results[2] = {-7, -7};
  const double* SecondNull[] = {X, nullptr};
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(SecondNull), 2, Results, kDouble), EArgumentError, "CalcColumns: column 1 is null");
  EXPECT_EQ(Results[0], -7);
  TQuorix NotCompiled(nullptr);
  const double* Both[] = {X, X};
  EXPECT_THROW_MSG(NotCompiled.CalcColumns(std::span(Both), 2, Results, kDouble), EArgumentError,
                   "CalcColumns: the formula is not compiled");
  Q.CalcColumns(std::span(Both), 0, nullptr, kDouble);  // Count 0: nothing read, nothing written
}

// A formula without parameters has one value for every row: the engine's,
// computed once; checked, its fault is row 0's.
TEST(VectorColumns, AFormulaWithoutParametersFillsEveryRow) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine here";
  struct TRow {
    const char* Formula;
    double Value;  // the same in C++ double
  };
  const volatile double Zero = 0;
  const TRow Rows[] = {{"0.1*3", 0.1 * 3}, {"1/0", 1 / Zero}, {"sqrt(2)/3", std::sqrt(2.0) / 3}};
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.SetFormula(Row.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0);
    ASSERT_NE(Q.Engine(), TBulkEngine::X87) << Q.VectorFallback();
    std::vector<double> Results(3 * 8192 + 5, -7.0);
    TBulkOptions Options = kDouble;
    Options.Threads = 2;
    Q.CalcColumns(std::span<const double* const>(), Results.size(), Results.data(), Options);
    for (const double R : Results) ASSERT_TRUE(SameBits(R, Row.Value)) << R;
    Options.Checked = true;
    std::fill(Results.begin(), Results.end(), -7.0);
    if (std::isinf(Row.Value)) {
      EXPECT_THROW_MSG(Q.CalcColumns(std::span<const double* const>(), Results.size(), Results.data(), Options), EZeroDivide,
                       "Floating point division by zero in row 0");
    } else {
      Q.CalcColumns(std::span<const double* const>(), Results.size(), Results.data(), Options);
    }
    for (const double R : Results) ASSERT_TRUE(SameBits(R, Row.Value)) << R;
  }
}

// The vector code belongs to the formula it was compiled from: a new
// formula, or a reset, takes it away.
TEST(VectorColumns, NewFormulaNewCode) {
  TQuorix Q(nullptr);
  CompileOver(Q, "x+y");
  double X[3] = {1, 2, 3}, Y[3] = {10, 20, 30}, Results[3];
  const double* Columns[] = {X, Y};
  Q.CalcColumns(std::span(Columns), 3, Results, kDouble);
  EXPECT_EQ(Results[2], 33);
  CompileOver(Q, "x*y");
  Q.CalcColumns(std::span(Columns), 3, Results, kDouble);
  EXPECT_EQ(Results[2], 90);
  AddFlip(Q);
  CompileOver(Q, "flip(x)");
  EXPECT_EQ(Q.Engine(), TBulkEngine::X87);
  Q.CalcColumns(std::span(Columns), 3, Results, kDouble);
  EXPECT_EQ(Results[2], -3);
  Q.Reset();
  EXPECT_EQ(Q.Engine(), TBulkEngine::X87);
}

size_t ResidentBytes() {
  std::ifstream Statm("/proc/self/statm");
  size_t Pages = 0, Resident = 0;
  Statm >> Pages >> Resident;
  return Resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A formula's vector code lives in the code heap beside the x87 code, in a
// block sized to it (not a page of its own), the program for checked runs
// too, and goes back with the formula.
TEST(VectorColumns, VectorCodeSharesTheCodeHeap) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine here";
  constexpr size_t kFormulas = 3000;  // the heap maps a megabyte at a time
  constexpr size_t kPage = 4096;
  const size_t Start = HeapMappedBytes(THeapBlock::TKind::Code);
  [[maybe_unused]] const size_t ResidentAtStart = ResidentBytes();
  std::vector<std::unique_ptr<TQuorix>> Live;
  double X[3] = {1, 2, 3}, Y[3] = {10, 20, 30}, Results[3];
  const double* Columns[] = {X, Y};
  for (size_t i = 0; i < kFormulas; ++i) {
    Live.push_back(std::make_unique<TQuorix>(nullptr));
    CompileOver(*Live.back(), "x*" + std::to_string(i + 2) + "+sin(y)");
    Live.back()->CalcColumns(std::span(Columns), 3, Results, kDouble);
    EXPECT_EQ(Results[2], 3.0 * static_cast<double>(i + 2) + std::sin(30.0));
  }
  const size_t Plain = HeapMappedBytes(THeapBlock::TKind::Code) - Start;
#ifndef QUORIX_SANITIZED  // the sanitizers' shadow memory and quarantine
  // All a live formula holds after a Double run: at most 6 KB.
  EXPECT_LT(ResidentBytes() - ResidentAtStart, kFormulas * 6 * 1024);
#endif
  EXPECT_LT(Plain, kFormulas * kPage / 2) << "a page or more per formula";
  TBulkOptions Checked = kDouble;
  Checked.Checked = true;
  for (auto& Q : Live) Q->CalcColumns(std::span(Columns), 3, Results, Checked);
  EXPECT_LT(HeapMappedBytes(THeapBlock::TKind::Code) - Start, kFormulas * kPage / 2) << "with the checked programs";
  Live.clear();
  EXPECT_LE(HeapMappedBytes(THeapBlock::TKind::Code), std::max(Start, size_t{1} << 20));
}

// The user's routines inside vectorised formulas: called lane by lane with
// their arguments in formula order as 80-bit values, each result rounded
// once to double, the rest IEEE double in the tree's order; a NaN of finite
// arguments is an invalid operation for checked runs, named by its row.
TEST(VectorColumns, UserRoutinesRunLaneByLane) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine here";
  TQuorix Q(nullptr);
  Q.AddFunction("twice", 1, "Twice x.", &Twice);
  Q.AddFunction("lesstwice", 2, "x - 2y.", &LessTwice);
  Q.AddFunction("root", 1, "The square root.", &Root);
  Q.AddFunction("total", -1, "The sum.", &Total);
  CompileOver(Q, "twice(x)*y+lesstwice(x,y)-total(x,y,1,x*y)/root(abs(y)+1)");
  EXPECT_EQ(Q.Engine(TBulkPrecision::Double), BestEngine());
  const TColumns Columns(5003);
  std::vector<double> Results(5003);
  Q.CalcColumns(std::span(Columns.Pointers), 5003, Results.data(), kDouble);
  const auto Long = [](double V) { return static_cast<long double>(V); };
  for (size_t i = 0; i < 5003; ++i) {
    const double X = Columns.X[i], Y = Columns.Y[i];
    const double Doubled = static_cast<double>(2 * Long(X));
    const double Less = static_cast<double>(Long(X) - 2 * Long(Y));
    const double XY = X * Y;
    const double Sum = static_cast<double>(Long(X) + Long(Y) + 1 + Long(XY));
    const double Square = static_cast<double>(sqrtl(Long(std::fabs(Y) + 1)));
    const double Expected = Doubled * Y + Less - Sum / Square;
    ASSERT_TRUE(SameBits(Results[i], Expected)) << "row " << i << ": " << Results[i] << ", expected " << Expected;
  }
  CompileOver(Q, "root(x)+y");
  TColumns Positive(3000);
  for (double& V : Positive.X) V = 1 + std::fabs(V);
  Positive.X[1234] = -1;
  TBulkOptions Checked = kDouble;
  Checked.Checked = true;
  std::vector<double> Out(3000);
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(Positive.Pointers), 3000, Out.data(), Checked), EInvalidOp,
                   "Invalid floating point operation in row 1234");
}

// Threads that ask at once for the first time all get the one program.
TEST(VectorColumns, FirstUseOnManyThreads) {
  for (int Round = 0; Round < 5; ++Round) {
    TQuorix Q(nullptr);
    CompileOver(Q, "sin(x)*y+sqrt(abs(x))");
    const TColumns Columns(999);
    std::vector<std::vector<double>> Results(4, std::vector<double>(999));
    std::vector<std::thread> Threads;
    for (size_t t = 0; t < 4; ++t) {
      Threads.emplace_back([&, t] { Q.CalcColumns(std::span(Columns.Pointers), 999, Results[t].data(), kDouble); });
    }
    for (std::thread& T : Threads) T.join();
    for (size_t t = 1; t < 4; ++t) {
      for (size_t i = 0; i < 999; ++i) ASSERT_TRUE(SameBits(Results[t][i], Results[0][i]));
    }
  }
}

// A column of stride 0 (one value, broadcast in the engine's loads) and one
// of stride 2 give the bits of contiguous columns holding the same values,
// at every count around the vector's width and the engine's block, in the
// engine's own program and through CalcColumns.
TEST(VectorColumns, BroadcastAndStridedColumnsGiveTheContiguousBits) {
  if (BestEngine() == TBulkEngine::X87) GTEST_SKIP() << "no vector engine";
  TQuorix Q(nullptr);
  CompileOver(Q, "sin(x)*y+x/(y-0.5)");
  ASSERT_EQ(Q.Engine(), BestEngine());
  TVectorTree Tree;
  std::string Reason;
  ASSERT_TRUE(DescribeVectorTree(Q, Tree, Reason)) << Reason;
  const TVectorProgram Program(Tree, ChosenIsa());
  for (const size_t Rows : {size_t{1}, size_t{7}, size_t{9}, size_t{8192 + 13}}) {
    SCOPED_TRACE("rows " + std::to_string(Rows));
    const TColumns Columns(Rows, 5);
    const double Scale = Columns.Y[0];
    std::vector<double> EveryOther(2 * Rows, std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < Rows; ++i) EveryOther[2 * i] = Columns.X[i];
    const std::vector<double> Broadcast(Rows, Scale);
    const double* Contiguous[] = {Columns.X.data(), Broadcast.data()};
    std::vector<double> Expected(Rows), Results(Rows);
    Program.Run(Contiguous, Rows, Expected.data());
    // The engine itself: the second column read where it lies, for every row.
    const double* Engine[] = {Columns.X.data(), &Scale};
    const bool BroadcastColumns[] = {false, true};
    Program.Run(Engine, Rows, Results.data(), BroadcastColumns);
    size_t Different = 0;
    for (size_t i = 0; i < Rows; ++i) Different += SameBits(Results[i], Expected[i]) ? 0 : 1;
    EXPECT_EQ(Different, 0u) << "engine";
    // Through CalcColumns, with strides 2 and 0.
    const double* Strided[] = {EveryOther.data(), &Scale};
    const std::ptrdiff_t Strides[] = {2, 0};
    std::fill(Results.begin(), Results.end(), 0.0);
    Q.CalcColumns(Strided, Strides, Rows, Results.data(), kDouble);
    Different = 0;
    for (size_t i = 0; i < Rows; ++i) Different += SameBits(Results[i], Expected[i]) ? 0 : 1;
    EXPECT_EQ(Different, 0u) << "CalcColumns";
  }
}

}  // namespace
