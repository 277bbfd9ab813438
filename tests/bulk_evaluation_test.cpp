// Bulk evaluation: CalcColumns over columns of doubles and long doubles gives,
// row for row, the very bits of the per-row entries (CalcDouble rounded to
// double, Calc), on one thread and on several, for counts around the block of
// 4096 rows; checked mode names the first faulting row; bad arguments raise
// before anything is written; every thread runs under the caller's control
// word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "expect_throw_msg.h"
#include "message_recorder.h"
#include "quorix/bulk/column_entries.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Nothing here reads the component's own block size, so this number has to be kept in step with it
// by hand. If the two differ, the counts and fault rows below no longer fall on block edges.
constexpr size_t kBlock = 4096;  // rows per call into the native code
// No rows, a single row, one row short of a block, exactly one block, one row over, and three full
// blocks with a tail of 17 (12305 rows).
constexpr size_t kCounts[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 17};
constexpr unsigned kThreadCounts[] = {1, 3};

// Compares the 10 bytes that carry an x87 value; the other 6 of the 16 are padding with no defined
// content. Unlike ==, comparing bytes tells -0.0 from 0.0 and accepts two NaNs with the same bits.
bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }
bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// fnstcw stores the word without first waiting for pending x87 exceptions, so reading it cannot
// itself trap. The volatile keeps the compiler from reusing an earlier reading after the word has
// changed.
uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
// fldcw may unmask an exception whose flag is already set, which would trap at the next waiting
// x87 instruction. fnclex does not wait, so it drops such flags before that can happen.
void SetControlWord(uint16_t Word) { asm volatile("fldcw %0\n\tfnclex" : : "m"(Word) : "memory"); }

// The control word restored at the end of a test, whatever it set.
class TControlWordGuard {
 public:
  // The tests declare the guard before the TQuorix, so it is destroyed last, and the word comes
  // back even when an ASSERT leaves the test early.
  TControlWordGuard() : Saved_(ControlWord()) {}
  ~TControlWordGuard() { SetControlWord(Saved_); }
  uint16_t Saved() const { return Saved_; }

 private:
  uint16_t Saved_;
};

// High is the index of the last argument, not the count, hence the inclusive loop: three arguments
// arrive with High = 2, and a High of -1 would give 0.
long double SumRoutine(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t K = 0; K <= High; ++K) Sum += Args[K];
  return Sum;
}
// The control word of the thread that runs the row.
long double ControlWordRoutine(const Extended* /*Args*/, int32_t /*High*/) { return ControlWord(); }
// fstp st(0); fld tbyte [eax]: the first value, read by the template itself.
constexpr uint8_t kFirstValue[] = {0xDD, 0xD8, 0xDB, 0x28};

// vsum is registered with -1 because the formulas call it with one argument and with three. FIRST
// ignores its own argument: its code pops that value and loads the first parameter through EAX, so
// first(7)+x*y computes x+x*y. That direct read is what leaves such a formula without an entry for
// columns.
void AddTestFunctions(TQuorix& Q) {
  Q.AddFunction("vsum", -1, "Sum of the arguments", &SumRoutine);
  Q.AddFunction("cw", 1, "The control word of the thread", &ControlWordRoutine);
  Q.AddFunction("FIRST", 1, 0, 1, "", sizeof kFirstValue, 0, kFirstValue, 0, 0, 0, 0, 0);
}

void CompileOrFail(TQuorix& Q, const std::string& Formula, const std::vector<std::string>& Names) {
  TStringList Lines;
  for (const std::string& Name : Names) Lines.Add(Name);
  // The names go in before the formula is compiled, so their order fixes the column order: the
  // J-th name is read from column J.
  Q.SetParameters(Lines);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  // ASSERT in a helper leaves the helper, not the test that called it. After a failed compile the
  // test goes on, and its later failures follow from this one.
  ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
}

// Values that reach every branch of the formulas below: signs, zero, small
// and large magnitudes.
std::vector<std::vector<long double>> LongColumns(size_t Parameters, size_t Count, unsigned Seed) {
  // A fixed seed gives the same columns on each run, so a reported row can be reproduced.
  std::mt19937_64 Random(Seed);
  std::uniform_real_distribution<long double> Uniform(-8.0L, 8.0L);
  std::vector<std::vector<long double>> Columns(Parameters, std::vector<long double>(Count));
  for (auto& Column : Columns) {
    // Rows 5, 102, 199 and so on are zero in all the columns at once, so z/x meets 0/0 there and
    // gives a NaN. The rest lie between -8/3 and 8/3; dividing by 3 fills the low bits of the long
    // double, which a double cannot hold, so the two precisions really get different inputs.
    for (size_t Row = 0; Row < Count; ++Row) Column[Row] = Row % 97 == 5 ? 0.0L : Uniform(Random) / 3;
  }
  return Columns;
}

std::vector<std::vector<double>> DoubleColumns(const std::vector<std::vector<long double>>& Long) {
  std::vector<std::vector<double>> Columns;
  // The range constructor narrows each value to double, rounding under the control word in force.
  // Both the column run and the per-row calls then use these same doubles.
  for (const auto& Column : Long) Columns.emplace_back(Column.begin(), Column.end());
  return Columns;
}

template <class TValue>
std::vector<const TValue*> Pointers(const std::vector<std::vector<TValue>>& Columns) {
  // The pointers lead into the caller's vectors, which must stay alive and unresized until the run
  // is over.
  std::vector<const TValue*> P;
  for (const auto& Column : Columns) P.push_back(Column.data());
  return P;
}

// CalcDouble; for a formula that has no double entry (its code reads the
// values itself), Calc of the doubles widened, which CalcDouble stands for.
long double CalcDoubleOrWidened(const TQuorix& Q, const std::vector<double>& Doubles) {
  // Two parameters come as three doubles, giving High = 1. With no parameters the spare value
  // still leaves a real address to pass, and High becomes -1.
  const auto High = static_cast<int32_t>(Doubles.size()) - 2;  // one spare value at the end
  try {
    return Q.CalcDouble(Doubles.data(), High);
  } catch (const ETranslationError&) {
    const std::vector<Extended> Widened(Doubles.begin(), Doubles.end());
    return Q.Calc(Widened.data(), High);
  }
}

// Runs both precisions over Count rows and compares each row with the
// per-row entries; the result beyond the last row stays untouched.
void ExpectRowsMatch(const TQuorix& Q, size_t Parameters, size_t Count, unsigned Threads, unsigned Seed) {
  SCOPED_TRACE("count " + std::to_string(Count) + ", threads " + std::to_string(Threads));
  const auto Long = LongColumns(Parameters, Count, Seed);
  const auto Double = DoubleColumns(Long);
  constexpr long double kUntouched = -12345.0L;
  // One slot more than the rows, filled with a marker: a run that writes past its last row changes
  // it. It also keeps data() a real address when Count is 0.
  std::vector<long double> LongResults(Count + 1, kUntouched);
  std::vector<double> DoubleResults(Count + 1, static_cast<double>(kUntouched));
  Q.CalcColumns(Pointers(Long), Count, LongResults.data(), {.Threads = Threads});
  Q.CalcColumns(Pointers(Double), Count, DoubleResults.data(), {.Threads = Threads});
  EXPECT_EQ(LongResults[Count], kUntouched);
  EXPECT_EQ(DoubleResults[Count], static_cast<double>(kUntouched));
  std::vector<Extended> Values(Parameters + 1);
  std::vector<double> Doubles(Parameters + 1);
  int Mismatches = 0;
  // Stops after five mismatches, so that one broken formula does not print thousands of rows.
  for (size_t Row = 0; Row < Count && Mismatches < 5; ++Row) {
    for (size_t J = 0; J < Parameters; ++J) {
      Values[J] = Long[J][Row];
      Doubles[J] = Double[J][Row];
    }
    const auto High = static_cast<int32_t>(Parameters) - 1;
    const long double Expected = Q.Calc(Values.data(), High);
    // CalcDouble returns a long double; it is rounded to double once, here, to match the single
    // rounding that a double column's result gets.
    const auto ExpectedDouble = static_cast<double>(CalcDoubleOrWidened(Q, Doubles));
    if (!SameBits(LongResults[Row], Expected) || !SameBits(DoubleResults[Row], ExpectedDouble)) {
      ++Mismatches;
      ADD_FAILURE() << "row " << Row << ": " << static_cast<double>(LongResults[Row]) << " / "
                    << DoubleResults[Row] << ", per row " << static_cast<double>(Expected) << " / "
                    << ExpectedDouble;
    }
  }
}

struct TFormulaCase {
  const char* Label;
  const char* Formula;
  std::vector<std::string> Names;
};

std::vector<std::string> ManyNames(int Count) {
  std::vector<std::string> Names;
  // Gives P0 to P(Count-1), the names the long formulas are written with, so column K belongs to
  // PK.
  for (int K = 0; K < Count; ++K) Names.push_back("P" + std::to_string(K));
  return Names;
}

const std::vector<TFormulaCase>& FormulaCases() {
  // The operands are chosen for the range of LongColumns: abs(x)*3 stays within 0 to 8 for fact,
  // abs(y)*4+9 at 9 or more for bico, and y/9 well inside arctanh's domain. The "spilled" formula
  // has nine operands waiting when y*x is computed, more than the eight x87 registers can hold.
  static const std::vector<TFormulaCase> Cases = {
      {"arithmetic", "x*2+1", {"x"}},
      {"operators done with the column operand", "x*y-z/x+y", {"x", "y", "z"}},
      {"the example", "sqrt(abs(x/2.5))*cos(x)", {"x"}},
      {"power's scratch in the frame", "x^y+abs(x)^2.5", {"x", "y"}},
      {"seeds through EDI", "sinh(x)+cosh(y)+log10(abs(y)+1)", {"x", "y"}},
      {"parameters through ESI", "step(x)+sign(y)*rect(x)+arctanh(y/9)", {"x", "y"}},
      {"statistics: argument blocks, EDX", "max(x,y,z)+mean(x,y,z,1)+stddev(x,y,z)", {"x", "y", "z"}},
      {"counted loops", "fact(abs(x)*3)+bico(abs(y)*4+9,3)", {"x", "y"}},
      {"trigonometric calls", "sin(x)+tan(y)+cotan(z)+cos(x*y)", {"x", "y", "z"}},
      {"spilled", "x+(y+(x+(y+(x+(y+(x+(y+(x+(y*x)))))))))", {"x", "y"}},
      {"external routine", "vsum(x,y,1)*2+vsum(y)", {"x", "y"}},
      {"a column at slot 16 and beyond",
       "P0+P1*P2-P3+P4*P5-P6+P7*P8-P9+P10*P11-P12+P13*P14-P15+P16*P17-P18+P19",
       ManyNames(20)},
      {"values read by a template (no entry for columns)", "first(7)+x*y", {"x", "y"}},
  };
  return Cases;
}

TEST(BulkEvaluationTest, EveryRowGivesTheBitsOfThePerRowEntries) {
  // One component serves all the formulas in turn, so anything left over from the previous formula
  // would show up as wrong rows in the next.
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  unsigned Seed = 1;
  for (const TFormulaCase& Case : FormulaCases()) {
    SCOPED_TRACE(Case.Label);
    CompileOrFail(Q, Case.Formula, Case.Names);
    for (size_t Count : kCounts) {
      // A new seed for each combination, so no two of them run on the same values.
      for (unsigned Threads : kThreadCounts) ExpectRowsMatch(Q, Case.Names.size(), Count, Threads, Seed++);
    }
  }
}

TEST(BulkEvaluationTest, TheEntriesForColumnsComeWithTheFirstCallUnlessTheCodeReadsItsValuesItself) {
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  const double X[] = {2, 3};
  const double Y[] = {5, 7};
  const double* Columns[] = {X, Y};
  double Results[2] = {};
  CompileOrFail(Q, "x*y+1", {"x", "y"});
  EXPECT_EQ(Q.ColumnEntries.load(), nullptr);  // a compile alone installs none
  Q.CalcColumns(std::span(Columns), 2, Results);
  ASSERT_NE(Q.ColumnEntries.load(), nullptr);
  EXPECT_NE(Q.ColumnEntries.load()->ForDouble, nullptr);
  EXPECT_NE(Q.ColumnEntries.load()->ForExtended, nullptr);
  // Row 1 is 3*7+1 = 22.
  EXPECT_EQ(Results[1], 22.0);
  // The entries are those of the image they were made from.
  CompileOrFail(Q, "x-y", {"x", "y"});
  // Compiling another formula must drop the old entries; kept, they would go on computing x*y+1
  // for x-y.
  EXPECT_EQ(Q.ColumnEntries.load(), nullptr);
  Q.CalcColumns(std::span(Columns), 2, Results);
  EXPECT_EQ(Results[0], -3.0);
  EXPECT_EQ(Results[1], -4.0);
  CompileOrFail(Q, "first(7)+x", {"x"});
  // This formula has one parameter, so one column is passed; a second would be refused.
  Q.CalcColumns(std::span(Columns).first(1), 2, Results);
  // The record exists but holds two null entries. That is how a formula whose code reads its own
  // values looks after a first call, and its rows still come out right.
  ASSERT_NE(Q.ColumnEntries.load(), nullptr);
  EXPECT_EQ(Q.ColumnEntries.load()->ForDouble, nullptr);
  EXPECT_EQ(Q.ColumnEntries.load()->ForExtended, nullptr);
  // With x = 3, first(7)+x adds the first parameter to x and gives 6.
  EXPECT_EQ(Results[1], Q.Evaluate({3.0L}));
  Q.SetFormula("x");
  EXPECT_EQ(Q.ColumnEntries.load(), nullptr);  // not compiled
}

TEST(BulkEvaluationTest, ThreadsRacingToTheFirstCallAllRunOnRightEntries) {
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  constexpr size_t kRows = 3 * kBlock + 5;
  std::vector<double> X(kRows);
  // Multiples of 0.25 are exact in double, so the inputs themselves carry no rounding.
  for (size_t I = 0; I < kRows; ++I) X[I] = static_cast<double>(I) * 0.25;
  const double* Columns[] = {X.data()};
  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE(Round);
    // The compile clears the entries, so the four threads below all meet a component without them.
    // Alternating the formula makes entries kept from the round before give wrong results instead
    // of passing unnoticed.
    CompileOrFail(Q, Round % 2 == 0 ? "x*x-sin(x)" : "x/3+cos(x)", {"x"});
    std::vector<std::vector<double>> Results(4, std::vector<double>(kRows));
    std::vector<std::thread> Threads;
    for (auto& Out : Results) {
      // The lambda holds a reference to its own result vector, so Results must not be resized
      // before the join. Threads = 1 makes the race one between callers, not between the workers
      // of one call.
      Threads.emplace_back([&Q, &Columns, &Out] { Q.CalcColumns(std::span(Columns), kRows, Out.data(), {.Threads = 1}); });
    }
    for (std::thread& T : Threads) T.join();
    for (const auto& Out : Results) {
      // Every 97th row is enough to tell the two formulas apart, and it keeps twenty rounds quick.
      for (size_t I = 0; I < kRows; I += 97) {
        ASSERT_EQ(Out[I], static_cast<double>(Q.CalcDouble(&X[I], 0))) << "row " << I;
      }
    }
  }
}

TEST(BulkEvaluationTest, EveryRowUnderTheCallersRoundingAndPrecision) {
  TControlWordGuard Guard;
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  constexpr uint16_t kMasked = 0x037F;  // 64-bit precision, round to nearest, all masked
  // The words are 0x077F, which rounds down, 0x0B7F, which rounds up, and 0x0E7F, which cuts
  // precision to 53 bits and rounds toward zero. Each gives results that differ from the default
  // in the last bits, so a thread left on the default word would be caught.
  const uint16_t Words[] = {kMasked | 0x0400, kMasked | 0x0800, (kMasked & ~0x0300) | 0x0200 | 0x0C00};
  for (const uint16_t Word : Words) {
    SCOPED_TRACE("control word " + std::to_string(Word));
    // Set before the compile, so that compiling, the column runs and the per-row calls they are
    // compared with all work under the same word.
    SetControlWord(Word);
    CompileOrFail(Q, "x/3+y*0.1-sin(y)", {"x", "y"});
    ExpectRowsMatch(Q, 2, 3 * kBlock + 17, 3, 7);
    // The run must hand the caller's word back unchanged.
    EXPECT_EQ(ControlWord(), Word);
  }
}

TEST(BulkEvaluationTest, EveryThreadRunsUnderTheCallersControlWord) {
  TControlWordGuard Guard;
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  CompileOrFail(Q, "cw(x)", {"x"});
  // Forty blocks, 163840 rows, leave plenty of work to share among four threads.
  const size_t Count = 40 * kBlock;
  std::vector<double> X(Count, 1.0);
  const double* Columns[1] = {X.data()};
  std::vector<double> Results(Count);
  constexpr uint16_t kRoundDown53 = 0x067F;  // 53-bit precision, round down, all masked
  constexpr uint16_t kFaultsUnmasked = 0x0372;  // invalid, zero divide, overflow unmasked
  const struct {
    uint16_t Word;
    bool Checked;
    // The word the routine should find while it runs. In checked mode the six mask bits are set on
    // top: 0x0372 | 0x3F is 0x037F, with rounding and precision kept.
    uint16_t Seen;
  } Rows[] = {
      {kRoundDown53, false, kRoundDown53},
      {kFaultsUnmasked, false, kFaultsUnmasked},
      {kFaultsUnmasked, true, kFaultsUnmasked | 0x3F},  // checked: masked as CalcChecked masks
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE("control word " + std::to_string(Row.Word) + (Row.Checked ? ", checked" : ""));
    SetControlWord(Row.Word);
    Q.CalcColumns(std::span(Columns), Count, Results.data(), {.Threads = 4, .Checked = Row.Checked});
    // Checked mode masks the exceptions while it runs, so this also proves that the caller's
    // unmasked word is put back.
    EXPECT_EQ(ControlWord(), Row.Word);
    size_t Wrong = 0;
    // A double holds each 16-bit word exactly, so a plain comparison is enough. Counting the
    // misses gives one failure instead of one per row.
    for (double Seen : Results) Wrong += Seen != Row.Seen ? 1 : 0;
    EXPECT_EQ(Wrong, 0u);
  }
}

TEST(BulkEvaluationTest, FlagsLeftOnPoolThreadsNeverTrapALaterUnmaskedRun) {
  TControlWordGuard Guard;
  TQuorix Q(nullptr);
  CompileOrFail(Q, "1/x", {"x"});
  const size_t Count = 40 * kBlock;
  std::vector<double> X(Count, 0.0), Results(Count);
  const double* Columns[1] = {X.data()};
  // Masked: every row divides by zero, and every thread's flags say so.
  Q.CalcColumns(std::span(Columns), Count, Results.data(), {.Threads = 4});
  EXPECT_TRUE(std::isinf(Results[Count - 1]));
  // Unmasked, rows without a fault: nothing traps.
  std::fill(X.begin(), X.end(), 4.0);
  // Clears the flags of this thread alone. The other threads must clear their own before they load
  // an unmasked word, or the flag left by the first run would trap at their next x87 instruction
  // and end the process.
  SetControlWord(0x0372);  // invalid, zero divide and overflow unmasked
  Q.CalcColumns(std::span(Columns), Count, Results.data(), {.Threads = 4});
  // Masked again before the checks, so that the test's own arithmetic cannot trap.
  SetControlWord(Guard.Saved());
  // 1/4 is exact in binary, so equality holds whatever the rounding.
  EXPECT_EQ(std::count(Results.begin(), Results.end(), 0.25), static_cast<long>(Count));
}

TEST(BulkEvaluationTest, AFormulaWithoutParametersFillsEveryRow) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "2+3*pi+sin(1)", {});
  const size_t Count = 2 * kBlock + 5;
  std::vector<double> Results(Count, 0);
  std::vector<long double> LongResults(Count, 0);
  // An empty span has a null data pointer; with no parameters to read, that must pass as a valid
  // argument.
  Q.CalcColumns(std::span<const double* const>(), Count, Results.data(), {.Threads = 3});
  Q.CalcColumns(std::span<const long double* const>(), Count, LongResults.data(), {.Threads = 3});
  // One value stands for all rows: the long doubles must match its bits, the doubles its bits
  // after one rounding.
  const long double Expected = Q.CalcNoParams();
  for (size_t Row = 0; Row < Count; ++Row) {
    ASSERT_TRUE(SameBits(LongResults[Row], Expected)) << Row;
    ASSERT_TRUE(SameBits(Results[Row], static_cast<double>(Expected))) << Row;
  }
}

TEST(BulkEvaluationTest, LongDoublesAreReadTenBytesOfSixteen) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "x*y+1", {"x", "y"});
  constexpr size_t kCount = 100;
  std::vector<long double> X(kCount), Y(kCount);
  // Padding bytes full of ones: read, they would make the values NaN or wrong.
  std::memset(X.data(), 0xFF, kCount * sizeof(long double));
  std::memset(Y.data(), 0xFF, kCount * sizeof(long double));
  for (size_t Row = 0; Row < kCount; ++Row) {
    const long double XValue = static_cast<long double>(Row) / 7, YValue = 3.0L - static_cast<long double>(Row);
    // Copies the 10 value bytes alone. A plain assignment might also write the 6 padding bytes and
    // wipe out the 0xFF pattern the test depends on.
    std::memcpy(&X[Row], &XValue, 10);
    std::memcpy(&Y[Row], &YValue, 10);
  }
  const long double* Columns[2] = {X.data(), Y.data()};
  std::vector<long double> Results(kCount);
  Q.CalcColumns(std::span(Columns), kCount, Results.data(), {.Threads = 1});
  for (size_t Row = 0; Row < kCount; ++Row) {
    SCOPED_TRACE(Row);
    // The per-row call takes its values side by side, so the two columns are gathered into one
    // array for each row.
    const Extended Values[2] = {X[Row], Y[Row]};
    EXPECT_TRUE(SameBits(Results[Row], Q.Calc(Values, 1)));
  }
}

TEST(BulkEvaluationTest, BadArgumentsRaiseBeforeAnythingIsWritten) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "x+y", {"x", "y"});
  const double X[2] = {1, 2};
  const double* Both[2] = {X, X};
  const double* FirstNull[2] = {nullptr, X};
  const double* SecondNull[2] = {X, nullptr};
  // The marker -7 is no possible result here, since x+y over X gives 2 and 4; finding it
  // afterwards proves that nothing was written.
  double Results[2] = {-7, -7};
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(FirstNull), 2, Results), EArgumentError, "CalcColumns: column 0 is null");
  // With four threads asked for, the exception must still reach the caller, and it names the
  // column by its index from 0.
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(SecondNull), 2, Results, {.Threads = 4}), EArgumentError,
                   "CalcColumns: column 1 is null");
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(Both), 2, nullptr), EArgumentError, "CalcColumns: Results is null");
  // The bare pointer, kept for old callers, still refuses a null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_THROW_MSG(Q.CalcColumns(static_cast<const double* const*>(nullptr), 2, Results), EArgumentError,
                   "CalcColumns: Columns is null");
#pragma GCC diagnostic pop
  const long double* LongNull[2] = {nullptr, nullptr};
  long double LongResults[2] = {-7, -7};
  // Both columns are null, and the message names the first of them.
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(LongNull), 2, LongResults, {.Checked = true}), EArgumentError,
                   "CalcColumns: column 0 is null");
  EXPECT_EQ(Results[0], -7);
  EXPECT_EQ(Results[1], -7);
  EXPECT_EQ(LongResults[0], -7);
  // Count 0 reads nothing and writes nothing: null pointers are no fault.
  EXPECT_NO_THROW(Q.CalcColumns(std::span(SecondNull), 0, nullptr));

  TQuorix Fresh(nullptr);
  MessageRecorder Messages;
  EXPECT_THROW_MSG(Fresh.CalcColumns(std::span(Both), 2, Results), EArgumentError, "CalcColumns: the formula is not compiled");
  Q.SetFormula("x-y");  // a reset: no longer compiled
  // The check for a compiled formula comes before the shortcut for no rows: even with Count 0 and
  // null columns this raises.
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(LongNull), 0, LongResults), EArgumentError,
                   "CalcColumns: the formula is not compiled");
  EXPECT_EQ(Results[0], -7);
  EXPECT_TRUE(Messages.Messages.empty());  // raised, not the not-compiled message
}

// Checked mode: the exception of the first faulting row, named in the
// message, whatever the threads; every result written as unchecked.
struct TFaultCase {
  const char* Label;
  std::vector<std::pair<size_t, long double>> Faults;  // row and x (2 elsewhere)
  const char* Formula;
  // Selects the CalcColumns overload, and with it whether a result must also fit a double.
  bool Double;  // else long double
  std::string Kind;  // empty: no fault
  std::string Message;
};

TEST(BulkEvaluationTest, CheckedModeNamesTheFirstFaultingRow) {
  TControlWordGuard Guard;
  // Twenty full blocks and a tail of three, so that faults can be put in distant blocks and in the
  // very last row.
  const size_t Count = 20 * kBlock + 3;
  // Rows 30000 and 70000 lie in blocks 7 and 17, so with several threads the later fault may be
  // found first and must still lose. Rows 69999 and 70000 share a block and are listed in reverse.
  // The square of 1e300 is 1e600: it fits a long double and overflows when stored as a double,
  // hence a fault in one precision and none in the other.
  const TFaultCase Cases[] = {
      {"zero divide", {{30000, 0.0}, {70000, -1.0}}, "1/x+ln(x+1)", true, "EZeroDivide",
       "Floating point division by zero in row 30000"},
      {"invalid first", {{70000, 0.0}, {69999, -1.5}}, "1/x+ln(x+1)", false, "EInvalidOp",
       "Invalid floating point operation in row 69999"},
      {"row 0", {{0, 0.0}}, "1/x", true, "EZeroDivide", "Floating point division by zero in row 0"},
      {"the last row", {{Count - 1, -2.0}}, "sqrt(x)", false, "EInvalidOp",
       "Invalid floating point operation in row " + std::to_string(Count - 1)},
      {"overflow", {{4097, 1e3000L}}, "x*x*x", false, "EOverflow", "Floating point overflow in row 4097"},
      {"a double that overflows the result only", {{5, 1e300}}, "x*x", true, "EOverflow",
       "Floating point overflow in row 5"},
      {"the same in long double: no fault", {{5, 1e300}}, "x*x", false, "", ""},
  };
  for (const TFaultCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    TQuorix Q(nullptr);
    CompileOrFail(Q, Case.Formula, {"x"});
    // At x = 2 none of the formulas faults, so the rows listed in Faults are the sole source of
    // exceptions.
    std::vector<long double> X(Count, 2.0L);
    for (const auto& [Row, Value] : Case.Faults) X[Row] = Value;
    for (unsigned Threads : {1u, 4u}) {
      SCOPED_TRACE("threads " + std::to_string(Threads));
      std::string Kind, Message;
      std::vector<long double> Results(Count, -7);
      std::vector<long double> Unchecked(Count, -7);
      // Runs the case once, leaves the results in Into, and records the kind and message of a
      // fault. Kind stays as it was when nothing is raised, so the caller clears it between runs.
      const auto Run = [&](bool Checked, std::vector<long double>& Into) {
        try {
          if (Case.Double) {
            const std::vector<double> XDouble(X.begin(), X.end());
            const double* Columns[1] = {XDouble.data()};
            std::vector<double> DoubleResults(Count, -7);
            try {
              Q.CalcColumns(std::span(Columns), Count, DoubleResults.data(), {.Threads = Threads, .Checked = Checked});
            } catch (...) {
              // The results are complete by the time the exception is raised. They are copied out
              // here because DoubleResults is gone once the rethrow leaves this block.
              std::copy(DoubleResults.begin(), DoubleResults.end(), Into.begin());
              throw;
            }
            std::copy(DoubleResults.begin(), DoubleResults.end(), Into.begin());
          } else {
            const long double* Columns[1] = {X.data()};
            Q.CalcColumns(std::span(Columns), Count, Into.data(), {.Threads = Threads, .Checked = Checked});
          }
        } catch (const EZeroDivide& E) {
          Kind = "EZeroDivide", Message = E.Message();
        } catch (const EInvalidOp& E) {
          Kind = "EInvalidOp", Message = E.Message();
        } catch (const EOverflow& E) {
          Kind = "EOverflow", Message = E.Message();
        }
      };
      Run(true, Results);
      EXPECT_EQ(Kind, Case.Kind);
      EXPECT_EQ(Message, Case.Message);
      // The exception path, too, must give back the control word.
      EXPECT_EQ(ControlWord(), Guard.Saved());
      Kind.clear();
      Run(false, Unchecked);
      EXPECT_EQ(Kind, "");  // masked by default: no trap, no exception
      size_t Different = 0;
      // Compared by bits because faulting rows hold NaNs, such as sqrt(-2), which == would report
      // as different.
      for (size_t Row = 0; Row < Count; ++Row) Different += SameBits(Results[Row], Unchecked[Row]) ? 0 : 1;
      EXPECT_EQ(Different, 0u) << "checked mode leaves every result written";
    }
  }
}

}  // namespace

// ---- Columns with strides --------------------------------------------------

// Columns laid out with a stride: row i of column J at Start[i * Stride],
// the other slots full of NaN (read, they would change the results).
template <class TValue>
struct TStridedColumns {
  // Owns the values. Starts points into the inner vectors' buffers, which keep their addresses
  // when the outer vector grows and moves them. A copy of the struct would still point into the
  // original's storage.
  std::vector<std::vector<TValue>> Storage;
  std::vector<const TValue*> Starts;
  std::vector<std::ptrdiff_t> Strides;

  TStridedColumns(const std::vector<std::vector<TValue>>& Contiguous, const std::vector<std::ptrdiff_t>& Steps)
      : Strides(Steps) {
    for (size_t J = 0; J < Contiguous.size(); ++J) {
      const std::vector<TValue>& Column = Contiguous[J];
      const std::ptrdiff_t Stride = Steps[J];
      const size_t Step = static_cast<size_t>(Stride < 0 ? -Stride : Stride);
      // A broadcast column needs one slot; otherwise there is a whole step for each row, so 4 rows
      // at stride -3 take 12 slots.
      std::vector<TValue> Laid(Stride == 0 ? 1 : Column.size() * Step, std::numeric_limits<TValue>::quiet_NaN());
      for (size_t Row = 0; Row < (Stride == 0 ? 1 : Column.size()); ++Row) {
        // A negative stride fills from the end: with 4 rows at stride -3, rows 0 to 3 go to slots
        // 11, 8, 5 and 2. With stride 2 they go to 0, 2, 4 and 6.
        Laid[Stride < 0 ? Laid.size() - 1 - Row * Step : Row * Step] = Column[Row];
      }
      Storage.push_back(std::move(Laid));
      // A backward column starts at its last slot, since row 0 is there and later rows are reached
      // by going down. back() needs a slot to exist, so the layout must have at least one row.
      Starts.push_back(Stride < 0 ? &Storage.back().back() : Storage.back().data());
    }
  }
};

// The contiguous columns a strided layout reads: a broadcast column repeats its first value.
template <class TValue>
std::vector<std::vector<TValue>> AsRead(std::vector<std::vector<TValue>> Columns,
                                        const std::vector<std::ptrdiff_t>& Strides) {
  for (size_t J = 0; J < Columns.size(); ++J) {
    // Only stride 0 changes what is read. Other strides, backward ones included, still give row i
    // its own value, because the layout was built to match.
    if (Strides[J] == 0) std::fill(Columns[J].begin(), Columns[J].end(), Columns[J][0]);
  }
  return Columns;
}

// The message of the fault a run raised, "" for none.
template <class TRun>
std::string FaultOf(TRun&& Run) {
  // Catches arithmetic faults alone; an EArgumentError goes through and fails the test. The
  // message contains the row, so comparing two messages compares the faulting rows as well.
  try {
    Run();
  } catch (const EMathError& Fault) {
    return Fault.Message();
  }
  return "";
}

TEST(BulkEvaluationTest, StridedColumnsGiveTheBitsOfContiguousOnesOnEveryEngine) {
  const struct {
    const char* Label;
    const char* Formula;
    std::vector<std::ptrdiff_t> Strides;
  } Cases[] = {
      {"native entries, vector engine", "x*y-z/x+sin(y)", {2, 0, 1}},
      {"backwards and broadcast", "x*y-z/x+sin(y)", {-1, 2, 0}},
      {"every column broadcast", "x*y-z/x+sin(y)", {0, 0, 0}},
      {"values read by a template (row by row)", "first(7)+x*y-z", {0, 2, -3}},
      {"a column at slot 16 and beyond", "P0+P1*P2-P3+P4*P5-P6+P7*P8-P9+P10*P11-P12+P13*P14-P15+P16*P17",
       {1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    TQuorix Q(nullptr);
    AddTestFunctions(Q);
    std::vector<std::string> Names = {"x", "y", "z"};
    // The cases with three strides use x, y and z; the long one takes a P name for each of its 18
    // strides.
    if (Case.Strides.size() > 3) Names = ManyNames(static_cast<int>(Case.Strides.size()));
    CompileOrFail(Q, Case.Formula, Names);
    const size_t Parameters = Names.size();
    // Covers a single row, both sides of 256, and runs of 8492 and 32773 rows that end in part of
    // a block.
    for (const size_t Count : {size_t{1}, size_t{255}, size_t{257}, 2 * kBlock + 300, size_t{4 * 8192 + 5}}) {
      SCOPED_TRACE("count " + std::to_string(Count));
      const auto Long = LongColumns(Parameters, Count, 11);
      const auto Double = DoubleColumns(Long);
      const TStridedColumns<long double> StridedLong(Long, Case.Strides);
      const TStridedColumns<double> StridedDouble(Double, Case.Strides);
      const auto ReadLong = AsRead(Long, Case.Strides);
      const auto ReadDouble = AsRead(Double, Case.Strides);
      for (const TBulkPrecision Precision : {TBulkPrecision::Extended, TBulkPrecision::Double}) {
        for (const bool Checked : {false, true}) {
          const TBulkOptions Options{.Threads = 3, .Checked = Checked, .Precision = Precision};
          std::vector<double> Expected(Count), Results(Count);
          // A fault is expected in some checked runs: with x and z read row by row, row 5 is 0/0.
          // The strided run must then raise the same message, or none if the contiguous run raised
          // none.
          const std::string ExpectedFault =
              FaultOf([&] { Q.CalcColumns(Pointers(ReadDouble), Count, Expected.data(), Options); });
          EXPECT_EQ(FaultOf([&] {
                      Q.CalcColumns(StridedDouble.Starts, StridedDouble.Strides, Count, Results.data(), Options);
                    }),
                    ExpectedFault);
          size_t Different = 0;
          // Runs after a fault too, since checked mode writes its results before it raises. Rows
          // with 0/0 hold NaNs, hence the comparison by bits.
          for (size_t Row = 0; Row < Count; ++Row) Different += SameBits(Results[Row], Expected[Row]) ? 0 : 1;
          EXPECT_EQ(Different, 0u) << (Precision == TBulkPrecision::Double ? "double" : "extended")
                                   << (Checked ? ", checked" : "");
        }
      }
      std::vector<long double> Expected(Count), Results(Count);
      Q.CalcColumns(Pointers(ReadLong), Count, Expected.data(), {.Threads = 3});
      Q.CalcColumns(StridedLong.Starts, StridedLong.Strides, Count, Results.data(), {.Threads = 3});
      size_t Different = 0;
      for (size_t Row = 0; Row < Count; ++Row) Different += SameBits(Results[Row], Expected[Row]) ? 0 : 1;
      EXPECT_EQ(Different, 0u) << "long double";
    }
  }
}

TEST(BulkEvaluationTest, CheckedStridedColumnsNameTheRowAndCarryIt) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "y/x", {"x", "y"});
  constexpr size_t kCount = 3 * 8192 + 11;
  constexpr size_t kFaultRow = 2 * 8192 + 7;
  // Row i sits at slot 2*i, so the zero for row 16391 goes to slot 32782.
  std::vector<double> X(2 * kCount, 1.0);
  X[2 * kFaultRow] = 0.0;  // row kFaultRow of a column of stride 2
  const double Y = 3.0;    // one value for every row
  // A single double serves as the whole second column; stride 0 below keeps the run from reading
  // past it.
  const double* Columns[] = {X.data(), &Y};
  const std::ptrdiff_t Strides[] = {2, 0};
  for (const TBulkPrecision Precision : {TBulkPrecision::Extended, TBulkPrecision::Double}) {
    std::vector<double> Results(kCount);
    try {
      Q.CalcColumns(Columns, Strides, kCount, Results.data(),
                    {.Threads = 4, .Checked = true, .Precision = Precision});
      ADD_FAILURE() << "no fault raised";
    } catch (const EZeroDivide& Fault) {
      EXPECT_EQ(Fault.Message(), "Floating point division by zero in row " + std::to_string(kFaultRow));
      // The row comes as a number too, so a caller need not take it out of the message.
      EXPECT_EQ(Fault.Row, kFaultRow);
    }
    // The row before the fault is 3/1 and the faulting row 3/0, infinity: both were written
    // although the call raised.
    EXPECT_EQ(Results[kFaultRow - 1], 3.0);
    EXPECT_TRUE(std::isinf(Results[kFaultRow]));
  }
  // A row of one evaluation has no row of columns.
  CompileOrFail(Q, "1/x", {"x"});
  try {
    Q.EvaluateChecked({0.0L});
    ADD_FAILURE() << "no fault raised";
  } catch (const EZeroDivide& Fault) {
    EXPECT_EQ(Fault.Row, EMathError::kNoRow);
  }
}

TEST(BulkEvaluationTest, TheColumnsAreCountedAndTheirExtentChecked) {
  TQuorix Q(nullptr);
  Q.AddStandardFunctions();
  CompileOrFail(Q, "a+b", {});
  // C is not in the list given, yet it becomes a parameter after A and B. A column is owed for
  // each parameter, even those this formula does not use.
  CompileOrFail(Q, "c*2", {"A", "B"});  // parameters A, B, C: the second formula uses only C
  std::vector<double> X(16, 1.0), Results(16, -7.0);
  const double* One[] = {X.data()};
  const double* Three[] = {X.data(), X.data(), X.data()};
  const std::ptrdiff_t Strides[] = {1, 1, 1};
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(One), 16, Results.data()), EArgumentError,
                   "CalcColumns: 1 column given, the formula has 3 parameters (A, B, C)");
  // With Count 0 the number of columns is still checked, although null pointers are let through.
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(One), 0, Results.data()), EArgumentError,
                   "CalcColumns: 1 column given, the formula has 3 parameters (A, B, C)");
  EXPECT_THROW_MSG(Q.CalcColumns(Three, std::span(Strides).first(2), 16, Results.data()), EArgumentError,
                   "CalcColumns: 2 strides given for 3 columns");
  std::vector<long double> LongResults(16);
  const long double* NoLong[1] = {nullptr};
  // The single column is null as well, but its number is checked first, so the message is about
  // the count.
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(NoLong), 16, LongResults.data()), EArgumentError,
                   "CalcColumns: 1 column given, the formula has 3 parameters (A, B, C)");
  CompileOrFail(Q, "x", {"x"});
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(Three), 16, Results.data()), EArgumentError,
                   "CalcColumns: 3 columns given, the formula has 1 parameter (X)");
  CompileOrFail(Q, "2", {});
  EXPECT_THROW_MSG(Q.CalcColumns(std::span(One), 16, Results.data()), EArgumentError,
                   "CalcColumns: 1 column given, the formula has 0 parameters");

  // Counts whose bytes wrap the address space, and strides that do.
  CompileOrFail(Q, "x+1", {"x"});
  // Stride 2 over 2^59+1 rows puts the last double 2^63 bytes from the start, one more than
  // ptrdiff_t can express. The count alone would pass, which is why the message names the column.
  // For the plain counts, 2^62 rows of 8 bytes make 2^65, which wraps to 0 in 64 bits.
  const std::ptrdiff_t Two[] = {2};
  const struct {
    size_t Count;
    const std::ptrdiff_t* Stride;
    std::string Message;
  } Counts[] = {
      {static_cast<size_t>(-1), nullptr, "CalcColumns: Count 18446744073709551615 is more rows than an array can hold"},
      {size_t{1} << 62, nullptr, "CalcColumns: Count 4611686018427387904 is more rows than an array can hold"},
      {(size_t{1} << 59) + 1, Two, "CalcColumns: column 0 with stride 2 over 576460752303423489 rows reaches beyond what "
                             "an array can hold"},
  };
  for (const auto& Row : Counts) {
    SCOPED_TRACE(Row.Message);
    if (Row.Stride == nullptr) {
      EXPECT_THROW_MSG(Q.CalcColumns(std::span(One), Row.Count, Results.data()), EArgumentError, Row.Message);
      EXPECT_THROW_MSG(Q.CalcColumns(std::span(One), Row.Count, Results.data(),
                                     {.Precision = TBulkPrecision::Double}),
                       EArgumentError, Row.Message);
    } else {
      EXPECT_THROW_MSG(Q.CalcColumns(One, std::span(Row.Stride, 1), Row.Count, Results.data()), EArgumentError,
                       Row.Message);
    }
  }
  // A broadcast column spans one value, however many rows.
  const std::ptrdiff_t Zero[] = {0};
  // The column is fine here, but the results still need a slot for each row, so the count is
  // refused.
  EXPECT_THROW_MSG(Q.CalcColumns(One, Zero, size_t{1} << 62, Results.data()), EArgumentError,
                   "CalcColumns: Count 4611686018427387904 is more rows than an array can hold");
  EXPECT_EQ(Results[0], -7.0);
}

TEST(BulkEvaluationTest, ResultsOverlappingAColumnInPartAreRefused) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "x*2+y", {"x", "y"});
  constexpr size_t kCount = 1000;
  const std::vector<double> X(kCount, 1.0);
  const std::string Message =
      "CalcColumns: Results overlaps column 1 (Y) in part; it may be that very column, or apart from it";
  // Y's column and the results in one array of 3 * kCount values.
  const struct {
    const char* Label;
    // Indexes into the shared array: Y's row i is read at YAt + i * YStride, and result i is
    // written at ResultsAt + i. With YAt 0 and ResultsAt 1, writing row 0 would destroy the Y of
    // row 1 before it is read.
    size_t YAt;
    std::ptrdiff_t YStride;
    size_t ResultsAt;
    bool Refused;
  } Cases[] = {
      {"one row's shift", 0, 1, 1, true},
      {"one row before", 1, 1, 0, true},
      {"the very column", 0, 1, 0, false},
      {"the same array read with stride 2", 0, 2, 0, true},
      {"a broadcast value among the results", 5, 0, 0, true},
      {"backwards over the results", kCount - 1, -1, 0, true},
      {"just after the column", 0, 1, kCount, false},
      {"just before the column", kCount, 1, 0, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    // Three times kCount leaves room for the widest layout: stride 2 reaches slot 1998.
    std::vector<double> Storage(3 * kCount);
    // Each slot holds its own index, so a wrong result shows which slot was read.
    for (size_t I = 0; I < Storage.size(); ++I) Storage[I] = static_cast<double>(I);
    // Needed because the accepted in-place case overwrites Y with the results.
    const std::vector<double> Before = Storage;
    const double* Columns[] = {X.data(), Storage.data() + Case.YAt};
    const std::ptrdiff_t Strides[] = {1, Case.YStride};
    double* Results = Storage.data() + Case.ResultsAt;
    if (Case.Refused) {
      EXPECT_THROW_MSG(Q.CalcColumns(Columns, Strides, kCount, Results), EArgumentError, Message);
      // Refused before a single row is computed: the whole array is as it was.
      EXPECT_EQ(Storage, Before);
      continue;
    }
    Q.CalcColumns(Columns, Strides, kCount, Results);
    for (size_t Row = 0; Row < kCount; ++Row) {
      // X is 1, so x*2+y is 2 plus Y's old value. Leaving the stride out of the index holds
      // because the accepted cases have stride 1; a new accepted case with another stride would
      // need it here.
      ASSERT_EQ(Results[Row], 2.0 + Before[Case.YAt + Row]) << "row " << Row;
    }
  }
}
