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
#include <string>
#include <thread>
#include <vector>

#include "expect_throw_msg.h"
#include "message_recorder.h"
#include "quorix/column_entries.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr size_t kBlock = 4096;  // rows per call into the native code
// The last count, 3 * 4096 + 17 = 12305, makes three full blocks and a short fourth of 17 rows, so
// a run on three threads has more than one block to share out and an uneven end.
constexpr size_t kCounts[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 17};
constexpr unsigned kThreadCounts[] = {1, 3};

// An x87 extended value fills 10 bytes of a 16-byte long double; the other 6 are padding without a
// set content and must stay out of the comparison. Comparing bits instead of using == also tells
// -0 from +0 and lets a NaN match the same NaN.
bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }
bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof A) == 0; }

uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
// fnclex does not wait for pending exceptions, so it drops the flags already raised before an
// exception that the new word unmasks can trap on them. The memory clobber keeps the compiler from
// moving memory accesses across the change.
void SetControlWord(uint16_t Word) { asm volatile("fldcw %0\n\tfnclex" : : "m"(Word) : "memory"); }

// The control word restored at the end of a test, whatever it set.
class TControlWordGuard {
 public:
  // The word is read before the test changes it and written back on every way out of the scope, a
  // failing ASSERT included, so no later test inherits an odd rounding or an unmasked exception.
  TControlWordGuard() : Saved_(ControlWord()) {}
  ~TControlWordGuard() { SetControlWord(Saved_); }
  uint16_t Saved() const { return Saved_; }

 private:
  uint16_t Saved_;
};

// High is the index of the last argument, not the number of them: vsum(x,y,1) arrives with High 2
// and adds three values. A High of -1 would skip the loop and give 0.
long double SumRoutine(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t K = 0; K <= High; ++K) Sum += Args[K];
  return Sum;
}
// The control word of the thread that runs the row.
long double ControlWordRoutine(const Extended* /*Args*/, int32_t /*High*/) { return ControlWord(); }
// fstp st(0); fld tbyte [eax]: the first value, read by the template itself.
constexpr uint8_t kFirstValue[] = {0xDD, 0xD8, 0xDB, 0x28};

// Must run before a formula that calls vsum, cw or first is compiled. FIRST is registered by its
// code bytes instead of a routine; it drops its argument and loads the first parameter, so
// first(7)+x at x = 3 gives 6.
void AddTestFunctions(TQuorix& Q) {
  Q.AddFunction("vsum", -1, "Sum of the arguments", &SumRoutine);
  Q.AddFunction("cw", 1, "The control word of the thread", &ControlWordRoutine);
  Q.AddFunction("FIRST", 1, 0, 1, "", sizeof kFirstValue, 0, kFirstValue, 0, 0, 0, 0, 0);
}

void CompileOrFail(TQuorix& Q, const std::string& Formula, const std::vector<std::string>& Names) {
  TStringList Lines;
  for (const std::string& Name : Names) Lines.Add(Name);
  // The place of a name in this list is the index of its column in CalcColumns and of its value in
  // Calc: with {"x", "y"}, column 1 holds the values of y.
  Q.SetParameters(Lines);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
}

// Values that reach every branch of the formulas below: signs, zero, small
// and large magnitudes.
std::vector<std::vector<long double>> LongColumns(size_t Parameters, size_t Count, unsigned Seed) {
  // The same seed gives the same columns again, so a mismatch can be reproduced from the formula,
  // the count and the seed alone.
  std::mt19937_64 Random(Seed);
  std::uniform_real_distribution<long double> Uniform(-8.0L, 8.0L);
  std::vector<std::vector<long double>> Columns(Parameters, std::vector<long double>(Count));
  for (auto& Column : Columns) {
    // Rows 5, 102, 199 and so on are zero in all columns at once, which takes z/x to 0/0 and x^y
    // to 0^0. The other values lie between about -2.67 and 2.67, since the range of 8 is divided
    // by 3.
    for (size_t Row = 0; Row < Count; ++Row) Column[Row] = Row % 97 == 5 ? 0.0L : Uniform(Random) / 3;
  }
  return Columns;
}

std::vector<std::vector<double>> DoubleColumns(const std::vector<std::vector<long double>>& Long) {
  std::vector<std::vector<double>> Columns;
  // The range constructor rounds each long double to double, so the two precisions see slightly
  // different inputs. Expected values for doubles must therefore be computed from these columns,
  // not from the long ones.
  for (const auto& Column : Long) Columns.emplace_back(Column.begin(), Column.end());
  return Columns;
}

template <class TValue>
std::vector<const TValue*> Pointers(const std::vector<std::vector<TValue>>& Columns) {
  // The pointers borrow the storage of Columns, which has to outlive them and must not be resized
  // while they are in use.
  std::vector<const TValue*> P;
  for (const auto& Column : Columns) P.push_back(Column.data());
  return P;
}

// CalcDouble; for a formula that has no double entry (its code reads the
// values itself), Calc of the doubles widened, which CalcDouble stands for.
long double CalcDoubleOrWidened(const TQuorix& Q, const std::vector<double>& Doubles) {
  // Three values for two parameters give High 1. With no parameters the spare value alone gives
  // High -1, and data() still points at a real element.
  const auto High = static_cast<int32_t>(Doubles.size()) - 2;  // one spare value at the end
  try {
    // Whether a double entry exists is found out by calling it: ETranslationError is taken as its
    // absence, and other exceptions pass through. Widening a double loses nothing, so the fallback
    // works on the same inputs, and the caller rounds the result to double either way.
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
  // One element more than there are rows holds a sentinel that double represents exactly, so a
  // write past the end shows up as a changed value in either precision.
  std::vector<long double> LongResults(Count + 1, kUntouched);
  std::vector<double> DoubleResults(Count + 1, static_cast<double>(kUntouched));
  // The temporary vector of pointers lives until the end of the full expression, hence through the
  // whole call.
  Q.CalcColumns(Pointers(Long).data(), Count, LongResults.data(), {.Threads = Threads});
  Q.CalcColumns(Pointers(Double).data(), Count, DoubleResults.data(), {.Threads = Threads});
  EXPECT_EQ(LongResults[Count], kUntouched);
  EXPECT_EQ(DoubleResults[Count], static_cast<double>(kUntouched));
  // The extra element is the spare value that CalcDoubleOrWidened subtracts again when it works
  // out High from the size.
  std::vector<Extended> Values(Parameters + 1);
  std::vector<double> Doubles(Parameters + 1);
  int Mismatches = 0;
  // Stops after five mismatching rows, so that one broken formula does not flood the log with
  // thousands of failures.
  for (size_t Row = 0; Row < Count && Mismatches < 5; ++Row) {
    for (size_t J = 0; J < Parameters; ++J) {
      Values[J] = Long[J][Row];
      Doubles[J] = Double[J][Row];
    }
    const auto High = static_cast<int32_t>(Parameters) - 1;
    const long double Expected = Q.Calc(Values.data(), High);
    // The per-row entry returns a long double; rounding it to double here is what makes it
    // comparable bit for bit with the result that CalcColumns stored as a double.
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

// ManyNames(20) gives P0 to P19, the names the long formula below uses, so that columns 16 to 19
// are reached as well.
std::vector<std::string> ManyNames(int Count) {
  std::vector<std::string> Names;
  for (int K = 0; K < Count; ++K) Names.push_back("P" + std::to_string(K));
  return Names;
}

const std::vector<TFormulaCase>& FormulaCases() {
  // Each label names the part of code generation its formula is meant to reach. A new case needs
  // its names in Names, and functions beyond the built-in ones registered by AddTestFunctions.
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
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  unsigned Seed = 1;
  for (const TFormulaCase& Case : FormulaCases()) {
    SCOPED_TRACE(Case.Label);
    CompileOrFail(Q, Case.Formula, Case.Names);
    for (size_t Count : kCounts) {
      // Six counts times two thread counts make twelve runs for each compiled formula, each with a
      // seed of its own. The first of them also covers a first call with Count 0.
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
  Q.CalcColumns(Columns, 2, Results);
  ASSERT_NE(Q.ColumnEntries.load(), nullptr);
  EXPECT_NE(Q.ColumnEntries.load()->ForDouble, nullptr);
  EXPECT_NE(Q.ColumnEntries.load()->ForExtended, nullptr);
  // Row 1 is 3 * 7 + 1 = 22. It shows that the entries just installed compute the formula, not
  // merely that their pointers are set.
  EXPECT_EQ(Results[1], 22.0);
  // The entries are those of the image they were made from.
  CompileOrFail(Q, "x-y", {"x", "y"});
  // Compiling again has to drop the entries of x*y+1; if they survived, the next call would give
  // 11 and 22 instead of 2 - 5 = -3 and 3 - 7 = -4.
  EXPECT_EQ(Q.ColumnEntries.load(), nullptr);
  Q.CalcColumns(Columns, 2, Results);
  EXPECT_EQ(Results[0], -3.0);
  EXPECT_EQ(Results[1], -4.0);
  CompileOrFail(Q, "first(7)+x", {"x"});
  Q.CalcColumns(Columns, 2, Results);
  // The record is present but both its pointers are null: the call has found that this formula can
  // have no entry for columns. The results still have to be right, here 3 + 3 = 6 for row 1.
  ASSERT_NE(Q.ColumnEntries.load(), nullptr);
  EXPECT_EQ(Q.ColumnEntries.load()->ForDouble, nullptr);
  EXPECT_EQ(Q.ColumnEntries.load()->ForExtended, nullptr);
  EXPECT_EQ(Results[1], Q.Evaluate({3.0L}));
  Q.SetFormula("x");
  EXPECT_EQ(Q.ColumnEntries.load(), nullptr);  // not compiled
}

TEST(BulkEvaluationTest, ThreadsRacingToTheFirstCallAllRunOnRightEntries) {
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  constexpr size_t kRows = 3 * kBlock + 5;
  std::vector<double> X(kRows);
  for (size_t I = 0; I < kRows; ++I) X[I] = static_cast<double>(I) * 0.25;
  const double* Columns[] = {X.data()};
  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE(Round);
    // Each round compiles anew, which drops the entries, so the race to install them is run twenty
    // times. Alternating two formulas makes entries left from the round before give visibly wrong
    // results.
    CompileOrFail(Q, Round % 2 == 0 ? "x*x-sin(x)" : "x/3+cos(x)", {"x"});
    std::vector<std::vector<double>> Results(4, std::vector<double>(kRows));
    std::vector<std::thread> Threads;
    for (auto& Out : Results) {
      // With Threads = 1 in each call, the concurrency comes from the four callers alone. They
      // share Q and the input column and write to separate vectors, none of which may go away
      // before the joins.
      Threads.emplace_back([&Q, &Columns, &Out] { Q.CalcColumns(Columns, kRows, Out.data(), {.Threads = 1}); });
    }
    // All threads are joined before the first ASSERT, which may leave the test early; destroying a
    // std::thread that is still joinable would end the program.
    for (std::thread& T : Threads) T.join();
    for (const auto& Out : Results) {
      // A step of 97 does not divide the block of 4096, so the sampled rows fall at different
      // places in each block.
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
  // The words come out as 0x077F (round down), 0x0B7F (round up) and 0x0E7F (53-bit precision,
  // truncate). In the third the precision field is cleared first, since 64-bit precision has both
  // of its bits set.
  const uint16_t Words[] = {kMasked | 0x0400, kMasked | 0x0800, (kMasked & ~0x0300) | 0x0200 | 0x0C00};
  for (const uint16_t Word : Words) {
    SCOPED_TRACE("control word " + std::to_string(Word));
    // Set before the compile and the comparison, so the columns, the bulk run and the per-row
    // values it is held against are all computed under the same word.
    SetControlWord(Word);
    CompileOrFail(Q, "x/3+y*0.1-sin(y)", {"x", "y"});
    ExpectRowsMatch(Q, 2, 3 * kBlock + 17, 3, 7);
    EXPECT_EQ(ControlWord(), Word);
  }
}

TEST(BulkEvaluationTest, EveryThreadRunsUnderTheCallersControlWord) {
  TControlWordGuard Guard;
  TQuorix Q(nullptr);
  AddTestFunctions(Q);
  CompileOrFail(Q, "cw(x)", {"x"});
  // Forty blocks, ten for each of four threads if they were shared evenly, so that the other
  // threads are likely to run rows too. The values of x do not matter, as cw ignores its argument.
  const size_t Count = 40 * kBlock;
  std::vector<double> X(Count, 1.0);
  const double* Columns[1] = {X.data()};
  std::vector<double> Results(Count);
  constexpr uint16_t kRoundDown53 = 0x067F;  // 53-bit precision, round down, all masked
  constexpr uint16_t kFaultsUnmasked = 0x0372;  // invalid, zero divide, overflow unmasked
  const struct {
    uint16_t Word;
    bool Checked;
    // The word the routine must see while a row runs. In checked mode 0x0372 | 0x3F = 0x037F: the
    // six exception masks are set, while rounding and precision stay those of the caller.
    uint16_t Seen;
  } Rows[] = {
      {kRoundDown53, false, kRoundDown53},
      {kFaultsUnmasked, false, kFaultsUnmasked},
      {kFaultsUnmasked, true, kFaultsUnmasked | 0x3F},  // checked: masked as CalcChecked masks
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE("control word " + std::to_string(Row.Word) + (Row.Checked ? ", checked" : ""));
    SetControlWord(Row.Word);
    Q.CalcColumns(Columns, Count, Results.data(), {.Threads = 4, .Checked = Row.Checked});
    // The caller's own word must be back after the call, also when checked mode ran the rows under
    // a masked one.
    EXPECT_EQ(ControlWord(), Row.Word);
    size_t Wrong = 0;
    // A 16-bit word is exact in a double, so != is a reliable test. Counting gives one failure for
    // a bad run instead of up to 163840.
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
  Q.CalcColumns(Columns, Count, Results.data(), {.Threads = 4});
  EXPECT_TRUE(std::isinf(Results[Count - 1]));
  // Unmasked, rows without a fault: nothing traps.
  std::fill(X.begin(), X.end(), 4.0);
  // This clears the flags of the calling thread only. For the other threads it is up to the run
  // itself that flags raised by the divisions by zero do not trap under the unmasked word.
  SetControlWord(0x0372);  // invalid, zero divide and overflow unmasked
  Q.CalcColumns(Columns, Count, Results.data(), {.Threads = 4});
  // The normal word is back before the checks, so the test's own code does not run with exceptions
  // unmasked.
  SetControlWord(Guard.Saved());
  EXPECT_EQ(std::count(Results.begin(), Results.end(), 0.25), static_cast<long>(Count));
}

TEST(BulkEvaluationTest, AFormulaWithoutParametersFillsEveryRow) {
  TQuorix Q(nullptr);
  CompileOrFail(Q, "2+3*pi+sin(1)", {});
  const size_t Count = 2 * kBlock + 5;
  std::vector<double> Results(Count, 0);
  std::vector<long double> LongResults(Count, 0);
  // With no parameters there is no column to read, so a null Columns is accepted although Count is
  // 8197; with parameters the same null raises.
  Q.CalcColumns(static_cast<const double* const*>(nullptr), Count, Results.data(), {.Threads = 3});
  Q.CalcColumns(static_cast<const long double* const*>(nullptr), Count, LongResults.data(), {.Threads = 3});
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
    // Only the 10 value bytes are copied, so bytes 10 to 15 of each element keep their 0xFF. A
    // plain assignment would not promise what becomes of the padding.
    std::memcpy(&X[Row], &XValue, 10);
    std::memcpy(&Y[Row], &YValue, 10);
  }
  const long double* Columns[2] = {X.data(), Y.data()};
  std::vector<long double> Results(kCount);
  Q.CalcColumns(Columns, kCount, Results.data(), {.Threads = 1});
  for (size_t Row = 0; Row < kCount; ++Row) {
    SCOPED_TRACE(Row);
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
  // The -7 in each element is a sentinel: it must still stand after all the calls that raise.
  double Results[2] = {-7, -7};
  EXPECT_THROW_MSG(Q.CalcColumns(FirstNull, 2, Results), EArgumentError, "CalcColumns: column 0 is null");
  EXPECT_THROW_MSG(Q.CalcColumns(SecondNull, 2, Results, {.Threads = 4}), EArgumentError,
                   "CalcColumns: column 1 is null");
  EXPECT_THROW_MSG(Q.CalcColumns(Both, 2, nullptr), EArgumentError, "CalcColumns: Results is null");
  EXPECT_THROW_MSG(Q.CalcColumns(static_cast<const double* const*>(nullptr), 2, Results), EArgumentError,
                   "CalcColumns: Columns is null");
  // Both columns are null and the message must name column 0, the lowest index. Checked mode does
  // not change how arguments are tested.
  const long double* LongNull[2] = {nullptr, nullptr};
  long double LongResults[2] = {-7, -7};
  EXPECT_THROW_MSG(Q.CalcColumns(LongNull, 2, LongResults, {.Checked = true}), EArgumentError,
                   "CalcColumns: column 0 is null");
  EXPECT_EQ(Results[0], -7);
  EXPECT_EQ(Results[1], -7);
  EXPECT_EQ(LongResults[0], -7);
  // Count 0 reads nothing and writes nothing: null pointers are no fault.
  EXPECT_NO_THROW(Q.CalcColumns(SecondNull, 0, nullptr));

  TQuorix Fresh(nullptr);
  MessageRecorder Messages;
  EXPECT_THROW_MSG(Fresh.CalcColumns(Both, 2, Results), EArgumentError, "CalcColumns: the formula is not compiled");
  Q.SetFormula("x-y");  // a reset: no longer compiled
  // With Count 0 the null columns are no fault, yet the call raises: the test for a compiled
  // formula applies even when there are no rows to compute.
  EXPECT_THROW_MSG(Q.CalcColumns(LongNull, 0, LongResults), EArgumentError,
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
  bool Double;  // else long double
  std::string Kind;  // empty: no fault
  std::string Message;
};

TEST(BulkEvaluationTest, CheckedModeNamesTheFirstFaultingRow) {
  TControlWordGuard Guard;
  const size_t Count = 20 * kBlock + 3;
  // The faults are not always listed in row order: 70000 stands before 69999, and the lower row
  // must win. Row 4097 is the second row of the second block. 1e300 squared is 1e600, which fits a
  // long double but not a double, so only the double run overflows.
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
    std::vector<long double> X(Count, 2.0L);
    for (const auto& [Row, Value] : Case.Faults) X[Row] = Value;
    for (unsigned Threads : {1u, 4u}) {
      SCOPED_TRACE("threads " + std::to_string(Threads));
      std::string Kind, Message;
      std::vector<long double> Results(Count, -7);
      std::vector<long double> Unchecked(Count, -7);
      // Runs one mode and turns the exception into Kind and Message. Nothing is reset on success,
      // so a caller that runs it twice has to clear Kind in between. An exception of another type
      // escapes and fails the test.
      const auto Run = [&](bool Checked, std::vector<long double>& Into) {
        try {
          if (Case.Double) {
            const std::vector<double> XDouble(X.begin(), X.end());
            const double* Columns[1] = {XDouble.data()};
            std::vector<double> DoubleResults(Count, -7);
            try {
              Q.CalcColumns(Columns, Count, DoubleResults.data(), {.Threads = Threads, .Checked = Checked});
            } catch (...) {
              // The doubles are copied out on the way of the exception too, because the test
              // compares the results of a faulting run; rethrowing then hands the exception to the
              // handlers that record its kind.
              std::copy(DoubleResults.begin(), DoubleResults.end(), Into.begin());
              throw;
            }
            std::copy(DoubleResults.begin(), DoubleResults.end(), Into.begin());
          } else {
            const long double* Columns[1] = {X.data()};
            Q.CalcColumns(Columns, Count, Into.data(), {.Threads = Threads, .Checked = Checked});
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
      EXPECT_EQ(ControlWord(), Guard.Saved());
      Kind.clear();
      Run(false, Unchecked);
      EXPECT_EQ(Kind, "");  // masked by default: no trap, no exception
      size_t Different = 0;
      // Compares bits, so a NaN or infinity left by a faulting row has to be the same in both
      // modes. Doubles were widened to long double on the way here, which is exact and hides no
      // difference.
      for (size_t Row = 0; Row < Count; ++Row) Different += SameBits(Results[Row], Unchecked[Row]) ? 0 : 1;
      EXPECT_EQ(Different, 0u) << "checked mode leaves every result written";
    }
  }
}

}  // namespace
