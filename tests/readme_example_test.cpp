// The example the README shows, compiled and run as it stands there; every
// C++ block of the README is built into this test (readme_snippets.py), and
// its complete programs run here.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <vector>

#include <quorix/quorix.h>

#include "readme_snippets.h"

namespace {

TEST(ReadmeExampleTest, EveryProgramOfTheReadmeRuns) {
  ASSERT_FALSE(ReadmePrograms().empty());
  for (const TReadmeProgram& Program : ReadmePrograms()) {
    SCOPED_TRACE("README.md line " + std::to_string(Program.Line));
    EXPECT_EQ(Program.Main(), 0);
  }
}

TEST(ReadmeExampleTest, EvaluatesTheFormula) {
  quorix::TQuorix q(nullptr);
  q.SetFormula("sqrt(abs(x/2.5))*cos(x)");
  quorix::TQuorixError error;
  q.Compile(error);                    // error.Code, error.Position, error.Message
  long double y = q.Evaluate({1.5L});  // or q.Calc(values, high) with Extended values

  ASSERT_EQ(error.Code, 0) << error.Message;
  EXPECT_NEAR(static_cast<double>(y), std::sqrt(0.6) * std::cos(1.5), 1e-15);
  const quorix::Extended x = 1.5L;
  EXPECT_EQ(q.Calc(&x, 0), y);

  q.SetFormula("y - x");
  q.Parameters().Clear();
  q.Compile(error);
  ASSERT_EQ(error.Code, 0) << error.Message;
  long double d = q.Evaluate({{"x", 2.0L}, {"y", 10.0L}});  // 8
  EXPECT_EQ(d, 8.0L);
  EXPECT_EQ(q.Parameters().Text(), "Y\r\nX\r\n");  // in the order of the new formula
}

long double Hypot(const quorix::Extended* Args, int32_t High) {  // must not throw
  (void)High;
  return sqrtl((long double)Args[0] * Args[0] + (long double)Args[1] * Args[1]);
}

TEST(ReadmeExampleTest, AUserRoutineJoinsTheFormulas) {
  quorix::TQuorix q(nullptr);
  q.AddFunction("hypot", 2, "Length of the vector (x, y)", Hypot);
  q.SetFormula("hypot(x, 4) * 2");
  quorix::TQuorixError error;
  q.Compile(error);
  ASSERT_EQ(error.Code, 0) << error.Message;
  EXPECT_EQ(q.Evaluate({3.0L}), 10.0L);
}

TEST(ReadmeExampleTest, ColumnsInResultsOut) {
  quorix::TQuorix q(nullptr);
  q.SetFormula("x*y+1");
  quorix::TQuorixError error;
  q.Compile(error);
  ASSERT_EQ(error.Code, 0) << error.Message;
  const size_t count = 3;
  std::vector<double> xs = {1, 2, 3}, ys = {4, 5, 6}, results(count);
  const std::array<const double*, 2> columns = {xs.data(), ys.data()};  // x and y of every row
  q.CalcColumns(columns, count, results.data());                        // results[i]: row i
  q.CalcColumns(columns, count, results.data(), {.Threads = 1, .Checked = true});
  EXPECT_EQ(results, (std::vector<double>{5, 11, 19}));
  std::vector<double> doubles(count);
  q.CalcColumns(columns, count, doubles.data(), {.Precision = quorix::TBulkPrecision::Double});
  EXPECT_EQ(doubles, (std::vector<double>{5, 11, 19}));  // exact in double too
}

}  // namespace
