// The vector engine under what a caller may bring: any x87 control word at
// the first Double run (which builds the program), rows beside rows that
// send SLEEF's functions down other paths, formulas nested deeper than any
// emitter stack.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/vector/vector_engine.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr TBulkOptions kDouble{.Threads = 1, .Checked = false, .Precision = TBulkPrecision::Double};
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The set the component chooses: the processor's best, or less when
// QUORIX_VECTOR_ISA says so.
TVectorIsa ChosenIsa() {
  TVectorIsa Isa = ProcessorVectorIsa();
  const char* Asked = std::getenv("QUORIX_VECTOR_ISA");
  if (Asked != nullptr && std::string(Asked) == "none") Isa = TVectorIsa::None;
  if (Asked != nullptr && std::string(Asked) == "avx2" && Isa > TVectorIsa::Avx2) Isa = TVectorIsa::Avx2;
  return Isa;
}

bool SameBits(double A, double B) { return std::bit_cast<uint64_t>(A) == std::bit_cast<uint64_t>(B); }

void CompileOverX(TQuorix& Q, const std::string& Formula) {
  Q.Parameters().Clear();
  Q.Parameters().Add("X");
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Formula.substr(0, 80) << ": " << Error.Message;
}

uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
void SetControlWord(uint16_t Word) { asm volatile("fnclex\n\tfldcw %0" : : "m"(Word) : "memory"); }

constexpr uint16_t kDefaultControlWord = 0x037F;
constexpr uint16_t kExceptionMasks = 0x003F;

// What one CalcColumns call gives: the results' bits and the message of
// what it raised ("" for nothing).
struct TOutcome {
  std::vector<double> Results;
  std::string Raised;
};

TOutcome FirstDoubleRun(const std::string& Formula, const std::vector<double>& X, bool Checked,
                        uint16_t Control) {
  TQuorix Q(nullptr);
  CompileOverX(Q, Formula);  // under the default word: the formula's numbers are read in 80 bits
  TOutcome Out;
  Out.Results.assign(X.size(), -7.0);
  const double* Columns[] = {X.data()};
  TBulkOptions Options = kDouble;
  Options.Checked = Checked;
  const uint32_t Mxcsr = _mm_getcsr();
  SetControlWord(Control);
  try {
    Q.CalcColumns(std::span(Columns), X.size(), Out.Results.data(), Options);
  } catch (const EMathError& Raised) {
    Out.Raised = Raised.Message();
  }
  const uint16_t After = ControlWord();
  SetControlWord(kDefaultControlWord);
  EXPECT_EQ(After, Control);
  EXPECT_EQ(_mm_getcsr(), Mxcsr);
  return Out;
}

// The first Double run compiles the vector program: under every control
// word a caller may have (each combination of unmasked exceptions), checked
// and not, it gives what it gives under the default word, bit for bit, and
// leaves the caller's word as it was. The constants below overflow,
// underflow and round when they become doubles.
TEST(VectorRobustness, TheFirstRunBuildsUnderItsOwnControlWord) {
  if (ChosenIsa() == TVectorIsa::None) GTEST_SKIP() << "no vector engine here";
  const char* Formulas[] = {"1e400*x", "0.1*x", "1e-4940*x", "x/3+1e-320", "-1e4000+x"};
  const std::vector<double> X = {1, 3, -0.5, 1e-300, 0, 7, 2.5, 1e300, -4};
  for (const char* Formula : Formulas) {
    for (const bool Checked : {false, true}) {
      const TOutcome Expected = FirstDoubleRun(Formula, X, Checked, kDefaultControlWord);
      for (uint16_t Masks = 0; Masks < kExceptionMasks; ++Masks) {
        const auto Control = static_cast<uint16_t>((kDefaultControlWord & ~kExceptionMasks) | Masks);
        SCOPED_TRACE(std::string(Formula) + (Checked ? " checked" : "") + ", control word " +
                     std::to_string(Control));
        const TOutcome Got = FirstDoubleRun(Formula, X, Checked, Control);
        EXPECT_EQ(Got.Raised, Expected.Raised);
        for (size_t i = 0; i < X.size(); ++i) {
          EXPECT_TRUE(SameBits(Got.Results[i], Expected.Results[i])) << i << ": " << Got.Results[i];
        }
      }
    }
  }
}

// The result of one row alone: a vector of copies of it.
double Alone(const TQuorix& Q, double X) {
  const double* Columns[] = {&X};
  double Result = 0;
  Q.CalcColumns(std::span(Columns), 1, &Result, kDouble);
  return Result;
}

// A row's result is its own: the same bits whatever its neighbours hold
// (values that take SLEEF's functions down another reduction), whichever
// lane of the vector it sits in, and wherever the blocks of a run begin,
// on one thread and on all.
TEST(VectorRobustness, ARowsResultDoesNotDependOnItsNeighbours) {
  if (ChosenIsa() == TVectorIsa::None) GTEST_SKIP() << "no vector engine here";
  const char* Formulas[] = {"tan(x)", "cotan(x)", "cos(x)", "sin(x)", "sin(x)*cos(x)-tan(x/2)"};
  const double Values[] = {-6.8375841935589889, 0.1, 0.5, 1e-300, -3, 14.999999999999998, 15, 20.5, -1234.5,
                           2.4388822924911945e10, 99999999999999.98, 1e14, 3e17, -1e300};
  const double Neighbours[] = {kInfinity, -kInfinity, kNaN, 1e300, 1e15, 1e14, 16, 0.25};
  constexpr size_t kRows = 24;
  for (const char* Formula : Formulas) {
    TQuorix Q(nullptr);
    CompileOverX(Q, Formula);
    for (const double Value : Values) {
      const double Expected = Alone(Q, Value);
      for (const double Neighbour : Neighbours) {
        for (size_t Offset = 0; Offset < 8; ++Offset) {
          SCOPED_TRACE(std::string(Formula) + " of " + std::to_string(Value) + " beside " +
                       std::to_string(Neighbour) + " at " + std::to_string(Offset));
          std::vector<double> X(kRows, Neighbour);
          X[Offset] = Value;
          X[Offset + 8] = Value;  // the next vector, the rows after it one row short of a vector
          const double* Columns[] = {X.data()};
          std::vector<double> Results(kRows);
          Q.CalcColumns(std::span(Columns), kRows - 1, Results.data(), kDouble);
          EXPECT_TRUE(SameBits(Results[Offset], Expected)) << Results[Offset] << " alone " << Expected;
          EXPECT_TRUE(SameBits(Results[Offset + 8], Expected)) << Results[Offset + 8] << " alone " << Expected;
          // From one row further on: the row in the next lane.
          Columns[0] = X.data() + 1;
          Q.CalcColumns(std::span(Columns), kRows - 1, Results.data(), kDouble);
          if (Offset > 0) {
            EXPECT_TRUE(SameBits(Results[Offset - 1], Expected)) << Results[Offset - 1];
          }
          EXPECT_TRUE(SameBits(Results[Offset + 7], Expected)) << Results[Offset + 7];
        }
      }
    }
  }
}

// The same over many rows: every row of a long run equals the row alone,
// on one thread and on all, the values mixed from every range.
TEST(VectorRobustness, LongRunsGiveEachRowItsOwnResult) {
  if (ChosenIsa() == TVectorIsa::None) GTEST_SKIP() << "no vector engine here";
  const double Mixed[] = {-6.8375841935589889, 0.1, kInfinity, 3.25, kNaN, 1e300, -11.5, 1e15, 17.75, 0.7};
  constexpr size_t kRows = 20011;  // blocks of 8192 rows and a tail
  std::vector<double> X(kRows);
  for (size_t i = 0; i < kRows; ++i) X[i] = Mixed[(i * 7 + i / 10) % std::size(Mixed)] * (1 + 1e-3 * static_cast<double>(i % 97));
  const double* Columns[] = {X.data()};
  for (const char* Formula : {"tan(x)", "cos(x)+sin(x)", "cotan(x)"}) {
    TQuorix Q(nullptr);
    CompileOverX(Q, Formula);
    for (const unsigned Threads : {1u, 0u}) {
      SCOPED_TRACE(std::string(Formula) + ", threads " + std::to_string(Threads));
      std::vector<double> Results(kRows);
      TBulkOptions Options = kDouble;
      Options.Threads = Threads;
      Q.CalcColumns(std::span(Columns), kRows, Results.data(), Options);
      size_t Differ = 0;
      for (size_t i = 0; i < kRows; ++i) {
        const double Own = Alone(Q, X[i]);
        if (!SameBits(Results[i], Own) && !(std::isnan(Results[i]) && std::isnan(Own))) ++Differ;
      }
      EXPECT_EQ(Differ, 0u);
    }
  }
}

// ---- Depth -------------------------------------------------------------------------

std::string Nested(const std::string& Open, const std::string& Close, size_t Levels) {
  std::string Formula;
  Formula.reserve(Levels * (Open.size() + Close.size()) + 1);
  for (size_t i = 0; i < Levels; ++i) Formula += Open;
  Formula += "x";
  for (size_t i = 0; i < Levels; ++i) Formula += Close;
  return Formula;
}

struct TNesting {
  const char* Open;
  const char* Close;
};
const TNesting kNestings[] = {{"-(", ")"},    {"abs(", ")"}, {"(1+", ")"},   {"sin(", ")"},
                              {"max(", ",1)"}, {"x*(", ")"},  {"sqrt(", ")"}};

#ifdef QUORIX_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A formula nested past the engine's depth runs on the x87 loop, which
// takes any depth, and says why; the Double run gives the x87 loop's
// results, as Extended does.
TEST(VectorRobustness, FormulasDeeperThanTheEngineRunOnTheX87Loop) {
  const std::vector<double> X = {0.5, -0.25, 1, 0, 3, -2, 0.75, 0.125, 2};
  const double* Columns[] = {X.data()};
  for (const size_t Levels : {20000u, 100000u}) {
    for (const TNesting& Nesting : kNestings) {
      // The sanitizers slow each huge compile about ninefold: the deepest
      // level with one pattern there.
      if (kSanitized && Levels > 20000 && &Nesting != kNestings) continue;
      SCOPED_TRACE(std::string(Nesting.Open) + " " + std::to_string(Levels) + " levels");
      TQuorix Q(nullptr);
      CompileOverX(Q, Nested(Nesting.Open, Nesting.Close, Levels));
      EXPECT_EQ(Q.Engine(), TBulkEngine::X87);
      if (ChosenIsa() != TVectorIsa::None) {
        // The described tree has a level more than the nesting: x itself.
        EXPECT_EQ(Q.VectorFallback(), "the formula is nested " + std::to_string(Levels + 1) +
                                          " levels deep; the vector engine takes at most 2000");
      }
      std::vector<double> Double(X.size()), Extended(X.size());
      Q.CalcColumns(std::span(Columns), X.size(), Double.data(), kDouble);
      Q.CalcColumns(std::span(Columns), X.size(), Extended.data());
      for (size_t i = 0; i < X.size(); ++i) {
        EXPECT_TRUE(SameBits(Double[i], Extended[i]) || (std::isnan(Double[i]) && std::isnan(Extended[i]))) << i;
      }
      // Checked: the same fault in the same row.
      std::string Raised[2];
      for (const bool InDouble : {false, true}) {
        TBulkOptions Checked = InDouble ? kDouble : TBulkOptions{};
        Checked.Checked = true;
        Checked.Threads = 0;
        try {
          Q.CalcColumns(std::span(Columns), X.size(), Double.data(), Checked);
        } catch (const EMathError& Fault) {
          Raised[InDouble] = Fault.Message();
        }
      }
      EXPECT_EQ(Raised[1], Raised[0]);
    }
  }
}

// Up to the limit the engine itself runs the formula: the nesting's value
// is known for each pattern (x for an even number of negations, and so on).
TEST(VectorRobustness, FormulasAtTheLimitRunOnTheEngine) {
  if (ChosenIsa() == TVectorIsa::None) GTEST_SKIP() << "no vector engine here";
  const std::vector<double> X = {0.5, -0.25, 1, 0, 3, -2, 0.75, 0.125, 2};
  const double* Columns[] = {X.data()};
  TQuorix Q(nullptr);
  CompileOverX(Q, Nested("-(", ")", kVectorMaxDepth - 1));  // the last level is x
  EXPECT_NE(Q.Engine(), TBulkEngine::X87) << Q.VectorFallback();
  std::vector<double> Results(X.size());
  Q.CalcColumns(std::span(Columns), X.size(), Results.data(), kDouble);
  for (size_t i = 0; i < X.size(); ++i) EXPECT_TRUE(SameBits(Results[i], -X[i])) << i;
  CompileOverX(Q, Nested("-(", ")", kVectorMaxDepth));
  EXPECT_EQ(Q.Engine(), TBulkEngine::X87);
}

// The engine's own tree: depth counted without recursion, the limit held
// by the constructor, a cycle refused (it would send the emitter round for
// ever).
TEST(VectorRobustness, TheEngineRefusesTreesDeeperThanItsLimit) {
  if (ChosenIsa() == TVectorIsa::None) GTEST_SKIP() << "no vector engine here";
  const auto Chain = [](int32_t Levels) {
    TVectorTree Tree;
    Tree.ColumnCount = 1;
    Tree.Nodes.push_back({.Op = TVectorOp::Parameter, .Args = {}});
    for (int32_t i = 1; i < Levels; ++i) Tree.Nodes.push_back({.Op = TVectorOp::Negate, .Args = {i - 1}});
    Tree.Root = Levels - 1;
    return Tree;
  };
  EXPECT_EQ(VectorTreeDepth(Chain(1)), 1);
  EXPECT_EQ(VectorTreeDepth(Chain(100000)), 100000);
  const TVectorProgram AtTheLimit(Chain(kVectorMaxDepth), ChosenIsa());
  double X = 2.5;
  const double* Columns[] = {&X};
  double Result = 0;
  AtTheLimit.Run(Columns, 1, &Result);
  EXPECT_EQ(Result, kVectorMaxDepth % 2 == 1 ? X : -X);
  for (const int32_t Levels : {kVectorMaxDepth + 1, 50000}) {
    try {
      const TVectorProgram Deep(Chain(Levels), ChosenIsa());
      ADD_FAILURE() << Levels << " levels compiled";
    } catch (const std::invalid_argument& Refused) {
      EXPECT_STREQ(Refused.what(), "vector tree: deeper than 2000 levels");
    }
  }
  // Shared nodes count once: a ladder of additions of the node below to itself.
  TVectorTree Ladder = Chain(1);
  for (int32_t i = 1; i < 100; ++i) Ladder.Nodes.push_back({.Op = TVectorOp::Add, .Args = {i - 1, i - 1}});
  Ladder.Root = 99;
  EXPECT_EQ(VectorTreeDepth(Ladder), 100);
  // A value past the last operation.
  TVectorTree Unknown = Chain(2);
  Unknown.Nodes[1].Op = static_cast<TVectorOp>(250);
  try {
    const TVectorProgram Refused(Unknown, ChosenIsa());
    ADD_FAILURE() << "an unknown operation compiled";
  } catch (const std::invalid_argument& Refused) {
    EXPECT_STREQ(Refused.what(), "vector tree: unknown operation");
  }
  TVectorTree Cycle = Chain(5);
  Cycle.Nodes[1].Args = {3};
  try {
    VectorTreeDepth(Cycle);
    ADD_FAILURE() << "a cycle measured";
  } catch (const std::invalid_argument& Refused) {
    EXPECT_STREQ(Refused.what(), "vector tree: a node is its own argument");
  }
}

}  // namespace

// A constant that is finite in 80 bits and beyond the double range becomes
// an infinity in double arithmetic; a checked run says so, as the x87 code
// does for a result that overflows the double.
TEST(VectorRobustness, AConstantBeyondTheDoubleRangeOverflowsInACheckedRun) {
  if (ChosenIsa() == TVectorIsa::None) GTEST_SKIP() << "no vector engine here";
  for (const char* Formula : {"1e400*x", "x-1e400", "x+1e400"}) {
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    CompileOverX(Q, Formula);
    ASSERT_NE(Q.Engine(TBulkPrecision::Double), TBulkEngine::X87);
    const double X[] = {2, 3, 4, 5, 6};
    const double* Columns[] = {X};
    double Results[5] = {};
    TBulkOptions Checked = kDouble;
    Checked.Checked = true;
    try {
      Q.CalcColumns(std::span(Columns), 5, Results, Checked);
      ADD_FAILURE() << "no overflow raised";
    } catch (const EOverflow& Fault) {
      EXPECT_EQ(Fault.Row, 0u);
    }
    const double Expected = std::string_view(Formula) == "x-1e400" ? -kInfinity : kInfinity;
    for (double Result : Results) EXPECT_EQ(Result, Expected);
    // Unchecked, the same values and nothing raised.
    EXPECT_NO_THROW(Q.CalcColumns(std::span(Columns), 5, Results, kDouble));
    EXPECT_EQ(Results[4], Expected);
  }
}
