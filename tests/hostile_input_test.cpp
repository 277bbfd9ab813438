// Hostile formulas: every byte value, non-ASCII names, texts of a megabyte,
// nesting and chains a hundred thousand deep, ten thousand parameters, names
// and numbers of ten thousand characters, a thousand constants whose names
// contain each other, every built-in function registered again, and a
// thousand recompiles of huge and tiny formulas. Each either compiles and
// gives the value worked out here independently, or is refused with the right
// error; the evaluation returns and leaves the x87 unit as it found it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "evaluation_watchdog.h"
#include "message_recorder.h"
#include "mpfr_oracle.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr long double kInfinity = std::numeric_limits<long double>::infinity();
// Generous: nothing here loops; a formula that takes this long hangs.
constexpr long kBudgetMicroseconds = 20000000;

#ifdef QUORIX_SANITIZED
constexpr int kRecompiles = 200;  // the sanitizers slow each huge compile about ninefold
#else
constexpr int kRecompiles = 1000;
#endif

std::string Repeat(std::string_view Piece, int Times) {
  std::string Out;
  Out.reserve(Piece.size() * static_cast<size_t>(Times));
  for (int I = 0; I < Times; ++I) Out += Piece;
  return Out;
}

std::string Shown(const std::string& Formula) {
  return Formula.size() <= 60 ? Formula : Formula.substr(0, 60) + "... (" + std::to_string(Formula.size()) + " bytes)";
}

// What a formula must give: a value (exact unless a relative tolerance is
// given; NaN matches any NaN) or a compile error.
struct TExpected {
  long double Value = 0;
  long double Tolerance = 0;
  uint8_t Code = 0;
  int32_t Position = 0;
  std::string Message;
};

TExpected Value(long double V, long double Tolerance = 0) { return TExpected{V, Tolerance, 0, 0, {}}; }
TExpected Refused(uint8_t Code, int32_t Position, std::string Message) {
  return TExpected{0, 0, Code, Position, std::move(Message)};
}

class HostileInputTest : public testing::Test {
 protected:
  // Compiles Formula on Q and, when it compiles, evaluates it with Values (one
  // per parameter, 0 for the rest); checks the outcome against Expected.
  void Check(TQuorix& Q, const std::string& Formula, const std::vector<long double>& Values,
             const TExpected& Expected) {
    SCOPED_TRACE(Shown(Formula));
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    if (Expected.Code != 0) {
      EXPECT_EQ(Error.Code, Expected.Code) << Error.Message;
      EXPECT_EQ(Error.Position, Expected.Position);
      EXPECT_EQ(Error.Message, Expected.Message);
      EXPECT_FALSE(Q.IsCompiled());
      return;
    }
    ASSERT_EQ(Error.Code, 0) << Error.Message << " at " << Error.Position;
    EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
    EXPECT_LE(Q.SlotCount, Q.SlotEstimate);
    const long double Result = Evaluate(Q, Values);
    if (std::isnan(Expected.Value)) {
      EXPECT_TRUE(std::isnan(Result)) << static_cast<double>(Result);
    } else if (Expected.Tolerance == 0) {
      EXPECT_TRUE(SameBits(Result, Expected.Value))
          << static_cast<double>(Result) << " instead of " << static_cast<double>(Expected.Value);
    } else {
      EXPECT_LE(fabsl(Result - Expected.Value), Expected.Tolerance * fabsl(Expected.Value))
          << static_cast<double>(Result) << " instead of " << static_cast<double>(Expected.Value);
    }
  }

  long double Evaluate(const TQuorix& Q, const std::vector<long double>& Values) {
    std::vector<Extended> Arguments(static_cast<size_t>(std::max(Q.Parameters().Count(), 1)), Extended(0.0L));
    for (size_t I = 0; I < Values.size() && I < Arguments.size(); ++I) Arguments[I] = Values[I];
    const TGuardedRun Run = RunGuarded(
        Q, [&] { return Q.Calc(Arguments.data(), static_cast<int32_t>(Arguments.size()) - 1); }, kX87DefaultControl,
        kBudgetMicroseconds);
    EXPECT_TRUE(Run.Returned) << "the evaluation did not return";
    EXPECT_EQ(Run.Tags, 0xFFFF) << "x87 registers left in use";
    EXPECT_EQ(Run.Status & (kX87Top | kX87StackFault), 0) << "the x87 register stack moved or overflowed";
    EXPECT_EQ(Run.ControlAfter, Run.ControlBefore);
    return Run.Value;
  }

  MessageRecorder Messages;  // the not-compiled routines stay quiet
  TEvaluationWatchdog Watchdog;
};

// ---- Every byte value ----------------------------------------------------------------------

// How the tokenizer sees a byte standing alone.
enum class TByteClass { Name, Digit, Point, Blank, OpenBracket, CloseBracket, Comma, Minus, Operator };

TByteClass ClassOf(unsigned char B) {
  if (B >= '0' && B <= '9') return TByteClass::Digit;
  switch (B) {
    case '.': return TByteClass::Point;
    case ' ': return TByteClass::Blank;
    case '(': return TByteClass::OpenBracket;
    case ')': return TByteClass::CloseBracket;
    case ',': return TByteClass::Comma;
    case '-': return TByteClass::Minus;
    case '+':
    case '*':
    case '/':
    case '^': return TByteClass::Operator;
    default: return TByteClass::Name;  // NUL, controls, letters, symbols, every byte from 0x80
  }
}

TEST_F(HostileInputTest, EveryByteAlone) {
  constexpr long double V = 7.25L;
  for (int B = 0; B < 256; ++B) {
    SCOPED_TRACE("byte " + std::to_string(B));
    const std::string Formula(1, static_cast<char>(B));
    TQuorix Q(nullptr);
    switch (ClassOf(static_cast<unsigned char>(B))) {
      case TByteClass::Name: {
        Check(Q, Formula, {V}, Value(V));
        const char Upper = B >= 'a' && B <= 'z' ? static_cast<char>(B - 'a' + 'A') : static_cast<char>(B);
        ASSERT_EQ(Q.Parameters().Count(), 1);
        EXPECT_EQ(Q.Parameters()[0], std::string(1, Upper));
        break;
      }
      case TByteClass::Digit: Check(Q, Formula, {}, Value(B - '0')); break;
      case TByteClass::Point: Check(Q, Formula, {}, Value(0.0L)); break;
      // Nothing is left to compute once the blank is removed; a lone "(" is
      // never closed, and a lone "," belongs to no call.
      case TByteClass::Blank: Check(Q, Formula, {}, Refused(10, 0, "Formula not defined")); break;
      case TByteClass::OpenBracket: Check(Q, Formula, {}, Refused(2, 2, "Closing bracket expected !")); break;
      case TByteClass::Comma: Check(Q, Formula, {}, Refused(3, 1, "Operator or function expected !")); break;
      case TByteClass::CloseBracket: Check(Q, Formula, {}, Refused(1, 1, "No matching open bracket !")); break;
      case TByteClass::Minus: Check(Q, Formula, {}, Refused(5, 1, "Not enough parameters for NEGATE")); break;
      case TByteClass::Operator: Check(Q, Formula, {}, Refused(6, 1, "Operator expected !")); break;
    }
  }
}

// The byte inside a formula: 2*(b)+1.
TEST_F(HostileInputTest, EveryByteInsideAFormula) {
  constexpr long double V = 7.25L;
  for (int B = 0; B < 256; ++B) {
    SCOPED_TRACE("byte " + std::to_string(B));
    const std::string Formula = "2*(" + std::string(1, static_cast<char>(B)) + ")+1";
    TQuorix Q(nullptr);
    switch (ClassOf(static_cast<unsigned char>(B))) {
      case TByteClass::Name: Check(Q, Formula, {V}, Value(2 * V + 1)); break;
      case TByteClass::Digit: Check(Q, Formula, {}, Value(2 * (B - '0') + 1)); break;
      case TByteClass::Point: Check(Q, Formula, {}, Value(1.0L)); break;
      // "2*()+1" once the blank is gone: ")" leaves an operand expected, so the "+" at 5 is refused.
      case TByteClass::Blank: Check(Q, Formula, {}, Refused(6, 5, "Operator expected !")); break;
      // The "+" after the brackets, at 6, still finds an operand expected.
      case TByteClass::OpenBracket:
      case TByteClass::Minus: Check(Q, Formula, {}, Refused(6, 6, "Operator expected !")); break;
      // A comma inside plain brackets belongs to no call.
      case TByteClass::Comma: Check(Q, Formula, {}, Refused(3, 4, "Operator or function expected !")); break;
      case TByteClass::CloseBracket: Check(Q, Formula, {}, Refused(1, 5, "No matching open bracket !")); break;
      case TByteClass::Operator: Check(Q, Formula, {}, Refused(6, 4, "Operator expected !")); break;
    }
  }
}

TEST_F(HostileInputTest, NulAndControlBytesInsideNames) {
  TQuorix Q(nullptr);
  // A name runs over NUL, tab and line breaks alike: one parameter of 5 bytes.
  const std::string Name("A\0\t\r\n", 5);
  Check(Q, Name + "*2", {1.5L}, Value(3.0L));
  ASSERT_EQ(Q.Parameters().Count(), 1);
  EXPECT_EQ(Q.Parameters()[0], Name);
  // A NUL right after a number ends nothing: "2\0" reads 2, then the name "\0" is an operand too many.
  Check(Q, std::string("2\0", 2), {}, Refused(3, 2, "Operator or function expected !"));
  TQuorix Sine(nullptr);
  Check(Sine, std::string("SIN(\0)", 6), {0.5L}, Value(sinl(0.5L), 1e-18L));
}

// ---- Names beyond ASCII ---------------------------------------------------------------------

TEST_F(HostileInputTest, NonAsciiNamesAreDistinctByteStrings) {
  TQuorix Q(nullptr);
  // UTF-8 a- and A-umlaut, then Latin-1 a- and A-umlaut: four names, none upper-cased.
  Check(Q, "\xC3\xA4+2*\xC3\x84+4*\xE4+8*\xC4", {1, 10, 100, 1000}, Value(1 + 20 + 400 + 8000));
  ASSERT_EQ(Q.Parameters().Count(), 4);
  EXPECT_EQ(Q.Parameters()[0], "\xC3\xA4");
  EXPECT_EQ(Q.Parameters()[3], "\xC4");

  // Only a to z fold: S, dotted capital I (UTF-8), N before "(" is no function,
  // so the bracket follows an operand and X at byte 6 is refused.
  TQuorix Turkish(nullptr);
  Check(Turkish, "S\xC4\xB0N(X)", {}, Refused(3, 6, "Operator or function expected !"));

  TQuorix Pi(nullptr);
  Pi.AddConstant("\xCF\x80", "pi in UTF-8", 3.0L);
  Pi.AddFunction("wurzel\xC3\xA4", 1, "sqrt under a UTF-8 name",
                 [](const Extended* Args, int32_t) { return sqrtl(static_cast<long double>(Args[0])); });
  Check(Pi, "WURZEL\xC3\xA4(\xCF\x80*3)", {}, Value(3.0L));
  Check(Pi, "wurzel\xC3\x84(4)", {}, Refused(3, 10, "Operator or function expected !"));
}

// ---- Huge texts ------------------------------------------------------------------------------

// 2+3+4+...: a formula of at least a megabyte whose code and data each need
// more than a megabyte; every partial sum is an integer below 2^64, so exact.
std::string MegabyteSum(long double& Sum) {
  std::string Formula = "2";
  Sum = 2;
  for (int N = 3; Formula.size() < (1u << 20); ++N) {
    Formula += "+" + std::to_string(N);
    Sum += N;
  }
  return Formula;
}

TEST_F(HostileInputTest, MegabyteFormulaGrowsCodeAndDataPastAMegabyte) {
  long double Sum = 0;
  const std::string Formula = MegabyteSum(Sum);
  TQuorix Q(nullptr);
  Check(Q, Formula, {}, Value(Sum));
  EXPECT_GT(Q.CodeLength, 1 << 20);
  EXPECT_GT(Q.SlotCount * 10, 1 << 20);
  EXPECT_GE(Q.CodeBufferSize, Q.CodeLength);
  EXPECT_GE(Q.DataAreaSize, Q.SlotCount * 10);
  // The same text with a stray ")" at its end: refused at the last byte.
  Check(Q, Formula + ")", {}, Refused(1, static_cast<int32_t>(Formula.size()) + 1, "No matching open bracket !"));
  // And an error in its middle.
  std::string Broken = Formula;
  Broken[Formula.size() / 2] = '*';
  Broken.insert(Formula.size() / 2 + 1, "*");
  const TQuorixError Error = [&] {
    Q.SetFormula(Broken);
    TQuorixError E;
    Q.Compile(E);
    return E;
  }();
  EXPECT_EQ(Error.Code, 6);
  EXPECT_GT(Error.Position, 1 << 19);
}

struct THugeRow {
  const char* Name;
  std::function<std::string()> Formula;
  std::vector<long double> Values;
  TExpected Expected;
};

TEST_F(HostileInputTest, DeepNestingLongChainsAndLongTexts) {
  constexpr int K = 100000;
  const THugeRow Rows[] = {
      {"100000 nested brackets", [] { return Repeat("(", K) + "X" + Repeat(")", K); }, {2.5L}, Value(2.5L)},
      {"100000 brackets never closed", [] { return Repeat("(", K) + "X"; }, {2.5L},
       Refused(2, K + 2, "Closing bracket expected !")},
      {"100000 calls never closed", [] { return Repeat("abs(", K) + "X"; }, {2.5L},
       Refused(2, 4 * K + 2, "Closing bracket expected !")},
      {"100000 closing brackets too many", [] { return "X" + Repeat(")", K); }, {}, Refused(1, 2, "No matching open bracket !")},
      {"100000 nested negations", [] { return Repeat("-(", K) + "X" + Repeat(")", K); }, {2.5L}, Value(2.5L)},
      {"100000 nested calls", [] { return Repeat("abs(", K) + "X" + Repeat(")", K); }, {-2.5L}, Value(2.5L)},
      {"100000 subtractions", [] { return "2" + Repeat("-1", K); }, {}, Value(2.0L - K)},
      // Each power is 226 bytes of code: twenty thousand make 4.5 MB.
      {"20000 powers", [] { return "X" + Repeat("^1", 20000); }, {1.5L}, Value(1.5L)},
      {"20000 maxima", [] { return "X" + Repeat("+max(X,1)", 20000); }, {1.5L}, Value(1.5L + 20000 * 1.5L)},
      {"100000 unary minus", [] { return Repeat("-", K) + "X"; }, {2.5L}, Value(2.5L)},
      {"50000 times minus one", [] { return "X" + Repeat("*-1", K / 2); }, {2.5L}, Value(2.5L)},
      {"right-deep 100000 differences", [] { return Repeat("1-(", K) + "1" + Repeat(")", K); }, {}, Value(1.0L)},
      {"name of 10000 characters", [] { return Repeat("A", 10000) + "*2"; }, {1.5L}, Value(3.0L)},
      {"name of 10000 characters starting with PI", [] { return "PI" + Repeat("X", 9998) + "+PI"; }, {1.0L},
       Value(1.0L + 3.14159265358979323851L)},
      {"10000 digits, all but one leading zeros", [] { return Repeat("0", 9999) + "1"; }, {}, Value(1.0L)},
      {"10000 digits beyond the range", [] { return "1" + Repeat("0", 9999); }, {},
       Refused(11, 1, "Error in number constant")},
      {"10000 significant digits", [] { return "1." + Repeat("3", 9998); }, {},
       Value(strtold(("1." + Repeat("3", 9998)).c_str(), nullptr))},
      {"10000 fraction digits", [] { return "0." + Repeat("0", 4000) + "1" + Repeat("2", 5999); }, {},
       Value(strtold(("0." + Repeat("0", 4000) + "1" + Repeat("2", 5999)).c_str(), nullptr))},
      {"10000 fraction digits below the range", [] { return "0." + Repeat("0", 9999) + "1"; }, {}, Value(0.0L)},
      {"0X and 5000 digits", [] { return "0X" + Repeat("F", 5000); }, {}, Value(kInfinity)},
      {"0X1 and 4000 zeros", [] { return "0X1" + Repeat("0", 4000); }, {}, Value(ldexpl(1.0L, 16000))},
      {"0X, 5000 zeros and 1", [] { return "0X" + Repeat("0", 5000) + "1"; }, {}, Value(1.0L)},
      {"0X and 5000 digits then G", [] { return "0X" + Repeat("9", 5000) + "G"; }, {}, Refused(11, 1, "Error in number constant")},
      {"0B1 and 16383 zeros", [] { return "0B1" + Repeat("0", 16383); }, {}, Value(ldexpl(1.0L, 16383))},
      {"0B1 and 16384 zeros", [] { return "0B1" + Repeat("0", 16384); }, {}, Value(kInfinity)},
      {"0O and 6000 sevens", [] { return "0O" + Repeat("7", 6000); }, {}, Value(kInfinity)},
      {"1E999999", [] { return std::string("1E999999"); }, {}, Refused(11, 1, "Error in number constant")},
      {"1E-999999", [] { return std::string("1E-999999"); }, {}, Value(0.0L)},
      {"0E999999", [] { return std::string("0E999999"); }, {}, Value(0.0L)},
      {"exponent of 30 digits", [] { return "1E+" + Repeat("9", 30); }, {}, Refused(11, 1, "Error in number constant")},
      {"exponent of 30 digits, negative", [] { return "1E-" + Repeat("9", 30); }, {}, Value(0.0L)},
      {"1-1E999999", [] { return std::string("1-1E999999"); }, {}, Refused(11, 3, "Error in number constant")},
      {"exponent sign without digits", [] { return std::string("1E+"); }, {}, Refused(3, 2, "Operator or function expected !")},
  };
  for (const THugeRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TQuorix Q(nullptr);
    Check(Q, Row.Formula(), Row.Values, Row.Expected);
  }
}

TEST_F(HostileInputTest, TenThousandParameters) {
  constexpr int N = 10000;
  std::string Formula = "P0";
  std::vector<long double> Values = {0};
  for (int I = 1; I < N; ++I) {
    Formula += "+P" + std::to_string(I);
    Values.push_back(I);
  }
  TQuorix Q(nullptr);
  Check(Q, Formula, Values, Value(N * (N - 1.0L) / 2));
  ASSERT_EQ(Q.Parameters().Count(), N);
  EXPECT_EQ(Q.Parameters()[N - 1], "P9999");

  // Declared beforehand; the last one is read at displacement 99990.
  TStringList Names;
  for (int I = 0; I < N; ++I) Names.Add("Q" + std::to_string(I));
  TQuorix Declared(nullptr);
  Declared.SetParameters(Names);
  Check(Declared, "Q9999*2+Q13-Q12+Q0", Values, Value(2 * 9999.0L + 13 - 12 + 0));
  EXPECT_EQ(Declared.Parameters().Count(), N);
}

long double SumPlusHundredPerArgument(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t I = 0; I <= High; ++I) Sum += static_cast<long double>(Args[I]) + 100;
  return Sum;
}

TEST_F(HostileInputTest, ConstantsAndFunctionsWithNamesOf10000Characters) {
  TQuorix Q(nullptr);
  const std::string Long = Repeat("C", 10000);
  Q.AddConstant(Long, "long", 1.5L);
  Q.Constants().Add(Repeat("D", 10000), "", 0.25L);
  Q.AddFunction(Repeat("F", 10000), -1, "long", SumPlusHundredPerArgument);
  Check(Q, Long + "*2+" + Repeat("d", 10000) + "+" + Repeat("f", 10000) + "(1,2)", {}, Value(3.0L + 0.25L + 203));
}

// ---- A thousand constants whose names contain each other ------------------------------------

TEST_F(HostileInputTest, ThousandConstantsWhoseNamesContainEachOther) {
  constexpr int N = 1000;
  TQuorix Q(nullptr);
  // C1 lies in C10..C19, C100..C199 and C1000; C10 in C100..C109; and so on.
  for (int I = 1; I <= N; ++I) Q.AddConstant("C" + std::to_string(I), "", static_cast<long double>(I));
  // Each name before any name it lies in.
  for (size_t I = 0; I < Q.ConstantList.size(); ++I) {
    for (size_t J = I + 1; J < Q.ConstantList.size(); ++J) {
      ASSERT_EQ(Q.ConstantList[J]->Name.find(Q.ConstantList[I]->Name), std::string::npos)
          << Q.ConstantList[I]->Name << " before " << Q.ConstantList[J]->Name;
    }
  }
  // Sum of Ci*i: i^2 summed only when every name finds its own value.
  std::string Formula = "C1*1";
  for (int I = 2; I <= N; ++I) Formula += "+C" + std::to_string(I) + "*" + std::to_string(I);
  Check(Q, Formula, {}, Value(N * (N + 1.0L) * (2 * N + 1) / 6));
  EXPECT_EQ(Q.Parameters().Count(), 0);

  // A chain K, KK, KKK, ... of a thousand names, added shortest first.
  TQuorix Chain(nullptr);
  for (int I = 1; I <= N; ++I) Chain.AddConstant(Repeat("K", I), "", static_cast<long double>(I));
  Check(Chain, Repeat("K", 1000) + "+" + Repeat("K", 500) + "*2+K", {}, Value(1000 + 1000 + 1));
}

// ---- Every built-in function registered again ------------------------------------------------

TEST_F(HostileInputTest, EveryBuiltInFunctionRegisteredAgainAsARoutine) {
  TQuorix Q(nullptr);
  TStringList Listing;
  Q.ListFunctions(Listing);
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Q.Functions.Count(); ++I) Names.push_back(Q.Functions.GetFunction(I)->Name);
  for (const std::string& Name : Names) Q.AddFunction(Name, -1, "again", SumPlusHundredPerArgument);
  EXPECT_EQ(Q.Functions.Count(), static_cast<int32_t>(Names.size()));
  for (const std::string& Name : Names) {
    // Each now takes any number of arguments and sums them, 100 more per argument.
    Check(Q, Name + "(1,2,3)", {}, Value(306.0L));
  }
  // "^" and the unary minus go through POWER and NEGATE.
  Check(Q, "2^3", {}, Value(205.0L));
  Check(Q, "-X", {2.5L}, Value(102.5L));
}

TEST_F(HostileInputTest, PowerRegisteredAgainWithAnotherCount) {
  TQuorix Q(nullptr);
  const TFunction Abs = *Q.Functions.GetFunction(Q.Functions.IndexOf("ABS"));
  Q.AddFunction("POWER", 1, Abs.StackNeed, Abs.ArgsOnStack, "", Abs.CodeSize, Abs.Steps, Abs.Code, Abs.Reserved,
                Abs.SaveFPU, Abs.External, Abs.ArgsByEBX, Abs.Flags);
  // The two operands of "^" cannot be the arguments of a one-argument function.
  Check(Q, "2^3", {}, Refused(4, 3, "Too many parameters for POWER"));
  Check(Q, "2^3+1", {}, Refused(4, 4, "Too many parameters for POWER"));
  Check(Q, "power(-3)", {}, Value(3.0L));
}

TEST_F(HostileInputTest, RoutineOfFixedCountInACallNeverClosed) {
  TQuorix Q(nullptr);
  Q.AddFunction("ext2", 2, "sum plus 100 per argument", SumPlusHundredPerArgument);
  Check(Q, "ext2(1,2)", {}, Value(203.0L));
  // A call never closed is refused before the routine could be told a count
  // other than the arguments stored.
  Check(Q, "ext2(1+0", {}, Refused(2, 9, "Closing bracket expected !"));
  Check(Q, "ext2(1,2,3", {}, Refused(2, 11, "Closing bracket expected !"));
  Check(Q, "ext2(1,2", {}, Refused(2, 9, "Closing bracket expected !"));
  Check(Q, "ext2(1)", {}, Refused(5, 7, "Not enough parameters for EXT2"));
  Check(Q, "ext2()", {}, Refused(5, 6, "Not enough parameters for EXT2"));
}

TEST_F(HostileInputTest, GeneratedBodiesRegisteredAgainWithoutCodeSize) {
  // The size of their code is known to the compiler, whatever the record says.
  const char* const kBodies[] = {"MIN", "MAX", "MEAN", "TVAR", "VARIANCE", "STDDEV", "POPNVARIANCE", "POPNSTDDEV", "POWER"};
  TQuorix Q(nullptr);
  for (const char* Name : kBodies) {
    const TFunction Old = *Q.Functions.GetFunction(Q.Functions.IndexOf(Name));
    Q.AddFunction(Name, Old.ParamCount, Old.StackNeed, Old.ArgsOnStack, Old.Description, /*CodeSize=*/0, Old.Steps,
                  Old.Code, Old.Reserved, Old.SaveFPU, Old.External, Old.ArgsByEBX, Old.Flags);
  }
  Check(Q, "min(4,2,8)+max(4,2,8)*10+mean(1,2,3,6)*100+power(2,10)*1000", {}, Value(2 + 80 + 300 + 1024000));
  // 2, 4, 6: mean 4, squared deviations 4+0+4.
  Check(Q, "tvar(2,4,6)+variance(2,4,6)*10+popnvariance(2,4,6)*100", {}, Value(8 + 40 + 800.0L / 3, 1e-18L));
  Check(Q, "stddev(2,4,6)*popnstddev(2,4,6)", {}, Value(2 * sqrtl(8.0L / 3), 1e-18L));
}

TEST_F(HostileInputTest, BuiltInRegisteredAgainWithAnotherTemplate) {
  TQuorix Q(nullptr);
  const TFunction Cos = *Q.Functions.GetFunction(Q.Functions.IndexOf("COS"));
  Q.AddFunction("SIN", Cos.ParamCount, Cos.StackNeed, Cos.ArgsOnStack, Cos.Description, Cos.CodeSize, Cos.Steps,
                Cos.Code, Cos.Reserved, Cos.SaveFPU, Cos.External, Cos.ArgsByEBX, Cos.Flags);
  Check(Q, "sin(0.5)", {}, Value(cosl(0.5L), 1e-18L));
  EXPECT_EQ(Q.Functions.IndexOf("SIN"), 0);
}

// ---- A thousand recompiles ---------------------------------------------------------------------

// The blocks follow the formula: the huge one takes the same sizes each time,
// and the tiny one after it gives that memory back.
TEST_F(HostileInputTest, ThousandRecompilesOfHugeAndTinyFormulas) {
  // x*1+x*2+...: past the first 32768 bytes of code and 16384 of data.
  constexpr int Terms = 3000;
  std::string Huge = "X*1";
  for (int K = 2; K <= Terms; ++K) Huge += "+X*" + std::to_string(K);
  TQuorix Q(nullptr);
  int32_t CodeSize[2] = {0, 0}, DataSize[2] = {0, 0};
  size_t NativeSize[2] = {0, 0};
  for (int Round = 0; Round < kRecompiles; ++Round) {
    SCOPED_TRACE(Round);
    const bool IsHuge = Round % 2 == 0;
    Check(Q, IsHuge ? Huge : "X+1", {0.5L}, Value(IsHuge ? 0.5L * Terms * (Terms + 1) / 2 : 1.5L));
    if (Round < 2) {
      CodeSize[Round] = Q.CodeBufferSize;
      DataSize[Round] = Q.DataAreaSize;
      NativeSize[Round] = Q.NativeBlock.Capacity();
    }
    if (Round == 1) {
      EXPECT_GT(CodeSize[0], 32768);
      EXPECT_GT(DataSize[0], 16384);
      EXPECT_LE(CodeSize[1], 1024);
      EXPECT_LE(DataSize[1], 1024);
      EXPECT_LE(NativeSize[1], 1024u);
    }
    ASSERT_EQ(Q.CodeBufferSize, CodeSize[Round % 2]);
    ASSERT_EQ(Q.DataAreaSize, DataSize[Round % 2]);
    ASSERT_EQ(Q.NativeBlock.Capacity(), NativeSize[Round % 2]);
    if (testing::Test::HasFailure()) break;
  }
}

// ---- fact and bico over hostile arguments -------------------------------------------------

// The templates' loops passed as often as |x| and K say: 2^31 times (seconds)
// for 3e9, infinity or a NaN. The kernels that run in their place take
// bounded time for every argument. The oracle: MPFR's exact factorials and
// binomial coefficients rounded once, the rules for the arguments the
// kernels settle, and an independent check that every +inf of bico is a
// true overflow.

// Far below the seconds of an unbounded loop, far above the longest product
// a kernel still forms (8199 terms).
constexpr long kCountedBudgetMicroseconds = 200000;

struct TCountedOutcome {
  long double Value;
  uint16_t Flags;  // invalid, zero divide, overflow
};

constexpr uint16_t kCountedFlags = kX87Invalid | kX87ZeroDivide | kX87Overflow;
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kBeyondWhole = 0x1p63L;  // from here on a kernel settles the argument by rule
constexpr long double kAlwaysBeyondRange = 8200;  // min(K, N - K) from which C(N, K) overflows

TCountedOutcome FactOutcome(long double X) {
  if (std::isnan(X)) return {kNaN, kX87Invalid};
  const long double N = nearbyintl(fabsl(X));
  if (N >= 1755) return {kInfinity, kX87Overflow};  // 1754! is the last finite one
  return {CorrectlyRounded(TOracleFunction::Fact, N), 0};
}

TCountedOutcome Rounded(long double N, long double K) {
  const long double Value = CorrectlyRounded(TOracleFunction::Bico, N, K);
  return {Value, static_cast<uint16_t>(std::isinf(Value) ? kX87Overflow : 0)};
}

TCountedOutcome BicoOutcome(long double X, long double Y) {
  const TCountedOutcome NaN{kNaN, kX87Invalid};
  if (std::isnan(X) || std::isnan(Y)) return NaN;
  const long double N = nearbyintl(X), K = nearbyintl(Y);
  if (K < 0 || (N >= 0 && K > N)) return {0, 0};
  if (std::isinf(N) && N > 0) return std::isinf(K) ? NaN : TCountedOutcome{K == 0 ? 1 : kInfinity, 0};
  if (K == 0 || K == N) return {1, 0};
  if (N >= 0) {
    if (N < kBeyondWhole) {
      if (fminl(K, N - K) >= kAlwaysBeyondRange) return {kInfinity, kX87Overflow};
      return Rounded(N, K);
    }
    if ((K < kBeyondWhole && K >= kAlwaysBeyondRange) || (K >= kBeyondWhole && N >= 2 * K)) {
      return {kInfinity, kX87Overflow};
    }
    return NaN;
  }
  if (-N >= kBeyondWhole || K >= kBeyondWhole) return NaN;
  const long double Sign = fmodl(K, 2) != 0 ? -1 : 1;
  if (fminl(K, -N - 1) >= kAlwaysBeyondRange) return {Sign * kInfinity, kX87Overflow};
  return Rounded(N, K);
}

// log2 |C(N, K)| beyond the exponent range, from lgamma where it is exact
// enough, else from C(N, m) >= (N/m)^m with m = min(K, N-K).
bool BinomialOverflows(long double N, long double K) {
  if (std::isinf(N)) return true;
  if (N < 0) {  // (-1)^K C(K - N - 1, K)
    N = K - N - 1;
  }
  const long double M = fminl(K, N - K);
  if (N < 1e15L) {
    const long double Log = lgammal(N + 1) - lgammal(K + 1) - lgammal(N - K + 1);
    return Log / logl(2.0L) > 16384;
  }
  return M * log2l(N / M) > 16384;
}

struct TCountedRun {
  bool Returned;
  long double Value;
  uint16_t Flags;
};

TCountedRun RunCounted(const TQuorix& Q, long double X, long double Y) {
  const Extended Values[2] = {X, Y};
  const TGuardedRun Run =
      RunGuarded(Q, [&] { return Q.Calc(Values, 1); }, kX87DefaultControl, kCountedBudgetMicroseconds);
  EXPECT_EQ(Run.Tags, 0xFFFF) << "x87 registers left in use";
  EXPECT_EQ(Run.Status & (kX87Top | kX87StackFault), 0) << "the x87 register stack moved or overflowed";
  return {Run.Returned, Run.Value, static_cast<uint16_t>(Run.Status & kCountedFlags)};
}

void ExpectOutcome(const TCountedRun& Run, const TCountedOutcome& Expected) {
  ASSERT_TRUE(Run.Returned) << "the evaluation ran for more than 0.2 s";
  if (std::isnan(Expected.Value)) {
    EXPECT_TRUE(std::isnan(Run.Value)) << static_cast<double>(Run.Value);
  } else {
    EXPECT_TRUE(SameBits(Run.Value, Expected.Value))
        << static_cast<double>(Run.Value) << " instead of " << static_cast<double>(Expected.Value);
  }
  EXPECT_EQ(Run.Flags, Expected.Flags);
}

const long double kCountedArguments[] = {
    0, 1, 5, 49, 1754, 1754.5L, 1754.6L, 1755, 3000, 8199, 8200, 16399, 16400, 20000, 1e9L,
    2147483647.0L, 0x1p31L, 3e9L, 0x1p63L, 1e300L, kInfinity, -kInfinity, kNaN, -5, -1754, -1755,
    -2147483646.0L, -2147483647.0L, -0x1p31L, -3e9L, -1e300L,
};

TEST_F(HostileInputTest, FactSettlesHostileArgumentsAtOnce) {
  // The second component takes the native template the first one kept.
  for (const char* Formula : {"fact(x)", "fact(x)", "2*fact(x)/2"}) {
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    Q.SetParameters(TStringList{"X", "Y"});
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    for (long double X : kCountedArguments) {
      SCOPED_TRACE(static_cast<double>(X));
      TCountedOutcome Expected = FactOutcome(X);
      if (Formula[0] == '2') Expected.Value = 2 * Expected.Value / 2;
      ExpectOutcome(RunCounted(Q, X, 0), Expected);
    }
  }
}

TEST_F(HostileInputTest, BicoSettlesHostileArgumentsAtOnce) {
  TQuorix First(nullptr), Q(nullptr);  // Q takes the native template First kept
  for (TQuorix* Component : {&First, &Q}) {
    Component->SetParameters(TStringList{"X", "Y"});
    Component->SetFormula("bico(x,y)");
    TQuorixError Error;
    Component->Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
  }
  int Infinite = 0;
  for (long double N : kCountedArguments) {
    for (long double K : kCountedArguments) {
      SCOPED_TRACE(std::to_string(static_cast<double>(N)) + ", " + std::to_string(static_cast<double>(K)));
      const TCountedOutcome Expected = BicoOutcome(N, K);
      ExpectOutcome(RunCounted(First, N, K), Expected);
      ExpectOutcome(RunCounted(Q, N, K), Expected);
      if (std::isinf(Expected.Value) && Expected.Flags == kX87Overflow) {
        ++Infinite;
        EXPECT_TRUE(BinomialOverflows(nearbyintl(N), nearbyintl(K)));  // never an infinity for a value in range
      }
      if (testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(Infinite, 20);
}

// Unmasked, a settled argument traps as the loop would have, only sooner.
TEST_F(HostileInputTest, SettledArgumentsRaiseTheTemplatesFaults) {
  struct Row {
    const char* Formula;
    long double X, Y;
    const char* Fault;
  };
  const Row Rows[] = {
      {"fact(x)", 3e9L, 0, "Floating point overflow"},
      {"fact(x)", kNaN, 0, "Invalid floating point operation"},
      {"bico(x,y)", 3e9L, 1.5e9L, "Floating point overflow"},
      {"bico(x,y)", 16399, 8200, "Floating point overflow"},
      {"bico(x,y)", 1e300L, 5, "Invalid floating point operation"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula + std::string(" at ") + std::to_string(static_cast<double>(R.X)));
    TQuorix Q(nullptr);
    Q.SetParameters(TStringList{"X", "Y"});
    Q.SetFormula(R.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    try {
      Q.EvaluateChecked({R.X, R.Y});
      ADD_FAILURE() << "no fault";
    } catch (const EMathError& Fault) {
      EXPECT_EQ(Fault.Message(), R.Fault);
    }
  }
}

}  // namespace
