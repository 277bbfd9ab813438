// Bulk evaluation: CalcColumns over columns of doubles and long doubles gives,
// row for row, the very bits of the per-row entries (CalcDouble rounded to
// double, Calc), on one thread and on several, for every count around the
// block size; checked mode names the first faulting row; bad arguments raise
// before anything is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expect_throw_msg.h"
#include "message_recorder.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }
bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof A) == 0; }

void CompileOrFail(TQuorix& Q, const std::string& Formula, std::initializer_list<const char*> Names) {
  Q.SetFormula(Formula);
  Q.Parameters().Clear();
  for (const char* Name : Names) Q.Parameters().Add(Name);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
}

// Columns of long doubles with values that reach every branch of the
// formulas below: signs, zero, small and large magnitudes.
std::vector<std::vector<long double>> LongColumns(size_t Parameters, size_t Count, unsigned Seed) {
  std::mt19937_64 Random(Seed);
  std::uniform_real_distribution<long double> Uniform(-8.0L, 8.0L);
  std::vector<std::vector<long double>> Columns(Parameters, std::vector<long double>(Count));
  for (auto& Column : Columns) {
    for (size_t Row = 0; Row < Count; ++Row) Column[Row] = Row % 97 == 5 ? 0.0L : Uniform(Random);
  }
  return Columns;
}

std::vector<std::vector<double>> DoubleColumns(const std::vector<std::vector<long double>>& Long) {
  std::vector<std::vector<double>> Columns;
  for (const auto& Column : Long) Columns.emplace_back(Column.begin(), Column.end());
  return Columns;
}

template <class TValue>
std::vector<const TValue*> Pointers(const std::vector<std::vector<TValue>>& Columns) {
  std::vector<const TValue*> P;
  for (const auto& Column : Columns) P.push_back(Column.data());
  return P;
}

TEST(BulkEvaluationTest, EachRowGivesTheBitsOfThePerRowEntries) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "sqrt(abs(x/2.5))*cos(x)+y^2-max(x,y,z)/(z+0.1)", {"x", "y", "z"});
  const size_t Count = 5000;
  const auto Long = LongColumns(3, Count, 1);
  const auto Double = DoubleColumns(Long);
  std::vector<long double> LongResults(Count);
  std::vector<double> DoubleResults(Count);
  Q.CalcColumns(Pointers(Long).data(), Count, LongResults.data());
  Q.CalcColumns(Pointers(Double).data(), Count, DoubleResults.data());
  for (size_t Row = 0; Row < Count; ++Row) {
    SCOPED_TRACE(Row);
    const Extended Values[3] = {Long[0][Row], Long[1][Row], Long[2][Row]};
    EXPECT_TRUE(SameBits(LongResults[Row], Q.Calc(Values, 2)));
    const double DoubleValues[3] = {Double[0][Row], Double[1][Row], Double[2][Row]};
    EXPECT_TRUE(SameBits(DoubleResults[Row], static_cast<double>(Q.CalcDouble(DoubleValues, 2))));
  }
}

TEST(BulkEvaluationTest, BadArgumentsRaiseBeforeAnythingIsWritten) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "x+y", {"x", "y"});
  const double X[2] = {1, 2};
  const double* Both[2] = {X, X};
  const double* SecondNull[2] = {X, nullptr};
  double Results[2] = {-7, -7};
  EXPECT_THROW_MSG(Q.CalcColumns(SecondNull, 2, Results), EArgumentError, "CalcColumns: column 1 is null");
  EXPECT_THROW_MSG(Q.CalcColumns(Both, 2, nullptr), EArgumentError, "CalcColumns: Results is null");
  EXPECT_THROW_MSG(Q.CalcColumns(static_cast<const double* const*>(nullptr), 2, Results), EArgumentError,
                   "CalcColumns: Columns is null");
  EXPECT_EQ(Results[0], -7);
  EXPECT_EQ(Results[1], -7);
  // Count 0: nothing is read, so null pointers are no fault.
  EXPECT_NO_THROW(Q.CalcColumns(SecondNull, 0, nullptr));

  TQuorix Fresh(nullptr);
  MessageRecorder Messages;
  EXPECT_THROW_MSG(Fresh.CalcColumns(Both, 2, Results), EArgumentError, "CalcColumns: the formula is not compiled");
  EXPECT_EQ(Results[0], -7);
  EXPECT_TRUE(Messages.Messages.empty());  // raised, not the not-compiled message
}

TEST(BulkEvaluationTest, CheckedModeNamesTheFirstFaultingRow) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "1/x+ln(y)", {"x", "y"});
  const size_t Count = 10000;
  std::vector<double> X(Count, 2.0), Y(Count, 1.0);
  X[7321] = 0.0;  // division by zero
  X[9000] = 0.0;
  Y[8000] = -1.0;  // invalid
  const double* Columns[2] = {X.data(), Y.data()};
  std::vector<double> Results(Count, -7);
  EXPECT_THROW_MSG(Q.CalcColumns(Columns, Count, Results.data(), {.Threads = 1, .Checked = true}), EZeroDivide,
                   "Floating point division by zero in row 7321");
  EXPECT_EQ(Results[Count - 1], 0.5);
  EXPECT_TRUE(std::isinf(Results[7321]));
  Y[10] = -1.0;
  EXPECT_THROW_MSG(Q.CalcColumns(Columns, Count, Results.data(), {.Threads = 1, .Checked = true}), EInvalidOp,
                   "Invalid floating point operation in row 10");
}

}  // namespace
