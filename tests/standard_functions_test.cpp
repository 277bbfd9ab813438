// The standard set: floor, ceil, round, trunc, frac, mod, atan2, hypot, cbrt,
// clamp, sum, and, or, not, if, and the comparison operators that come with
// it. Values against their definitions (libm in long double where the
// function is one), precedence by equivalence rows, if running one arm only,
// the caller's control word under every rounding mode, and a component that
// never switched the set on reading formulas as without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "native/x87/x86_instructions.h"
#include "quorix/printers.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_tree.h"
#include "x87_state.h"

using namespace quorix;

namespace {

constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kInfinity = std::numeric_limits<long double>::infinity();
constexpr long double kPi = 3.141592653589793238462643383279502884L;

bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

std::string Bits(long double V) {
  char Buffer[96];
  std::snprintf(Buffer, sizeof Buffer, "%.21Lg (%La)", V, V);
  return Buffer;
}

// A component with the set and the parameters X and Y.
struct TStandard {
  TQuorix Q{nullptr};
  explicit TStandard(bool WithSet = true) {
    if (WithSet) Q.AddStandardFunctions();
  }
  TQuorixError Compile(const std::string& Formula) {
    TStringList Names;
    Names.Add("X");
    Names.Add("Y");
    Q.SetParameters(Names);
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    return Error;
  }
  long double Value(const std::string& Formula, long double X = 0, long double Y = 0) {
    const TQuorixError Error = Compile(Formula);
    EXPECT_EQ(Error.Code, 0) << Formula << ": " << Error.Message << " at " << Error.Position;
    if (Error.Code != 0) return kNaN;
    return Q.Evaluate({X, Y});
  }
  std::string Code() const { return DisassembleImage(Q.CodeBuffer, Q.CodeLength); }
};

// ---- Values ---------------------------------------------------------------------------

struct TValueRow {
  const char* Formula;
  long double X;
  long double Y;
  long double Expected;
  long double Tolerance;  // relative; 0: the very bits (a NaN: any NaN)
};

const long double kBelowHalf = nextafterl(0.5L, 0.0L);
const long double kAboveHalf = nextafterl(0.5L, 1.0L);
// Whole numbers from 2^63 on have no fraction; the largest finite value too.
const long double kHuge = std::numeric_limits<long double>::max();

const TValueRow kValueRows[] = {
    // floor, ceil, trunc: toward -inf, +inf, 0
    {"floor(x)", 2.5L, 0, 2, 0},
    {"floor(x)", -2.5L, 0, -3, 0},
    {"floor(x)", -0.0L, 0, -0.0L, 0},
    {"floor(x)", -1e-30L, 0, -1, 0},
    {"floor(x)", 7, 0, 7, 0},
    {"floor(x)", kHuge, 0, kHuge, 0},
    {"floor(x)", -kInfinity, 0, -kInfinity, 0},
    {"ceil(x)", 2.1L, 0, 3, 0},
    {"ceil(x)", -2.5L, 0, -2, 0},
    {"ceil(x)", -0.4L, 0, -0.0L, 0},
    {"ceil(x)", 1e-30L, 0, 1, 0},
    {"trunc(x)", 2.7L, 0, 2, 0},
    {"trunc(x)", -2.7L, 0, -2, 0},
    {"trunc(x)", 0x1p62L + 0.5L, 0, 0x1p62L, 0},
    // round: halves away from zero
    {"round(x)", 2.5L, 0, 3, 0},
    {"round(x)", -2.5L, 0, -3, 0},
    {"round(x)", 0.5L, 0, 1, 0},
    {"round(x)", -0.5L, 0, -1, 0},
    {"round(x)", 1.5L, 0, 2, 0},
    {"round(x)", 2.4999L, 0, 2, 0},
    {"round(x)", kBelowHalf, 0, 0, 0},
    {"round(x)", -kBelowHalf, 0, -0.0L, 0},
    {"round(x)", kAboveHalf, 0, 1, 0},
    {"round(x)", -0.4L, 0, -0.0L, 0},
    {"round(x)", -0.0L, 0, -0.0L, 0},
    {"round(x)", 0x1p63L - 0.5L, 0, 0x1p63L, 0},
    {"round(x)", 0x1p62L + 0.5L, 0, 0x1p62L + 1, 0},
    {"round(x)", 1e30L, 0, 1e30L, 0},
    {"round(x)", kInfinity, 0, kInfinity, 0},
    {"round(x)", kNaN, 0, kNaN, 0},
    // frac: x - trunc(x)
    {"frac(x)", 2.75L, 0, 0.75L, 0},
    {"frac(x)", -2.75L, 0, -0.75L, 0},
    {"frac(x)", 3, 0, 0, 0},
    {"frac(x)", 0x1p61L + 0.25L, 0, 0.25L, 0},
    // mod: the remainder with the sign of x, exact
    {"mod(x,y)", 7, 3, 1, 0},
    {"mod(x,y)", -7, 3, -1, 0},
    {"mod(x,y)", 7, -3, 1, 0},
    {"mod(x,y)", -7, -3, -1, 0},
    {"mod(x,y)", 5.5L, 2, 1.5L, 0},
    {"mod(x,y)", 1e30L, 3, fmodl(1e30L, 3), 0},
    {"mod(x,y)", 1e4000L, 0.1L, fmodl(1e4000L, 0.1L), 0},
    {"mod(x,y)", 0.25L, kInfinity, 0.25L, 0},
    {"mod(x,y)", 4, 0, kNaN, 0},
    {"mod(x,y)", kInfinity, 3, kNaN, 0},
    // atan2: the angle of (x, y), y first
    {"atan2(y,x)", 1, 1, kPi / 4, 1e-18L},
    {"atan2(y,x)", -1, 1, 3 * kPi / 4, 1e-18L},
    {"atan2(y,x)", 1, -1, -kPi / 4, 1e-18L},
    {"atan2(y,x)", 0.0L, 0.0L, 0.0L, 0},
    {"atan2(y,x)", -0.0L, 0.0L, kPi, 1e-18L},
    {"atan2(y,x)", 0.0L, -0.0L, -0.0L, 0},
    {"atan2(y,x)", -0.0L, -0.0L, -kPi, 1e-18L},
    {"atan2(y,x)", 2, 3, atan2l(3, 2), 1e-18L},
    // hypot: no overflow where the result is finite
    {"hypot(x,y)", 3, 4, 5, 0},
    {"hypot(x,y)", -3, 0, 3, 0},
    {"hypot(x,y)", 0, 0, 0, 0},
    {"hypot(x,y)", 1e4000L, 1e4000L, 1e4000L * sqrtl(2), 1e-18L},
    {"hypot(x,y)", 1e-4000L, -1e-4000L, 1e-4000L * sqrtl(2), 1e-18L},
    {"hypot(x,y)", 1, 1e-30L, 1, 0},
    {"hypot(x,y)", 2, 7, hypotl(2, 7), 1e-18L},
    {"hypot(x,y)", -kInfinity, 1, kInfinity, 0},
    {"hypot(x,y)", kNaN, 1, kNaN, 0},
    // cbrt: also of negative x
    {"cbrt(x)", 27, 0, 3, 0},
    {"cbrt(x)", -8, 0, -2, 0},
    {"cbrt(x)", 0.0L, 0, 0.0L, 0},
    {"cbrt(x)", -0.0L, 0, -0.0L, 0},
    {"cbrt(x)", 2, 0, cbrtl(2), 1e-18L},
    {"cbrt(x)", -1e-300L, 0, cbrtl(-1e-300L), 1e-18L},
    {"cbrt(x)", 1e4900L, 0, cbrtl(1e4900L), 1e-18L},
    {"cbrt(x)", kInfinity, 0, kInfinity, 0},
    // clamp(x, lo, hi)
    {"clamp(x,0,10)", 5, 0, 5, 0},
    {"clamp(x,0,10)", -1, 0, 0, 0},
    {"clamp(x,0,10)", 11, 0, 10, 0},
    {"clamp(x,0,10)", 10, 0, 10, 0},
    {"clamp(x,0,10)", kNaN, 0, kNaN, 0},
    {"clamp(x,y,10)", 3, kNaN, 3, 0},
    // sum: compensated, from the first value (-0 stays -0)
    {"sum(x)", 5, 0, 5, 0},
    {"sum(x,y,3)", 1, 2, 6, 0},
    {"sum(x)", -0.0L, 0, -0.0L, 0},
    {"sum(1E30,x,-1E30)", 1, 0, 1, 0},  // compensated: the 1 the plain sum lost
    // and, or, not: nonzero (a NaN too) is true, results 1 or 0
    {"and(x,y)", 1, 2, 1, 0},
    {"and(x,y)", 1, 0, 0, 0},
    {"and(x)", -0.0L, 0, 0, 0},
    {"and(x,y,3)", kNaN, 1, 1, 0},
    {"or(x,y)", 0, 0, 0, 0},
    {"or(x,y)", 0, 3, 1, 0},
    {"or(x,0,0,0)", kNaN, 0, 1, 0},
    {"not(x)", 0, 0, 1, 0},
    {"not(x)", -0.0L, 0, 1, 0},
    {"not(x)", 5, 0, 0, 0},
    {"not(x)", kNaN, 0, 0, 0},
    // if(c, a, b)
    {"if(x,2,3)", 1, 0, 2, 0},
    {"if(x,2,3)", 0, 0, 3, 0},
    {"if(x,2,3)", -0.0L, 0, 3, 0},
    {"if(x,2,3)", kNaN, 0, kNaN, 0},
    {"if(x>y,x,y)", 3, 4, 4, 0},
    {"if(x>y,x,y)", 5, 4, 5, 0},
    // comparisons: 1 or 0; with a NaN false, "<>" true
    {"x<y", 1, 2, 1, 0},
    {"x<y", 2, 2, 0, 0},
    {"x<=y", 2, 2, 1, 0},
    {"x<=y", 3, 2, 0, 0},
    {"x>y", 3, 2, 1, 0},
    {"x>y", 2, 2, 0, 0},
    {"x>=y", 2, 2, 1, 0},
    {"x>=y", 1, 2, 0, 0},
    {"x=y", 2, 2, 1, 0},
    {"x=y", 0.0L, -0.0L, 1, 0},
    {"x=y", 2, 3, 0, 0},
    {"x<>y", 2, 3, 1, 0},
    {"x<>y", 2, 2, 0, 0},
    {"x<y", kNaN, 1, 0, 0},
    {"x>y", kNaN, 1, 0, 0},
    {"x<=y", 1, kNaN, 0, 0},
    {"x>=y", 1, kNaN, 0, 0},
    {"x=y", kNaN, kNaN, 0, 0},
    {"x<>y", kNaN, kNaN, 1, 0},
    {"x<>y", 1, kNaN, 1, 0},
    // left to right: (3>2)>1 is 1>1
    {"3>2>1", 0, 0, 0, 0},
    {"1<2<3", 0, 0, 1, 0},
    {"x+1>y*2", 4, 2, 1, 0},
    {"x+1>y*2", 3, 2, 0, 0},
    // prefixed numbers end at a comparison
    {"0X1F<0B100000", 0, 0, 1, 0},
    {"0X1F=31", 0, 0, 1, 0},
};

TEST(StandardFunctionsTest, ValuesFollowTheirDefinitions) {
  TStandard S;
  for (const TValueRow& Row : kValueRows) {
    SCOPED_TRACE(std::string(Row.Formula) + " at x = " + Bits(Row.X) + ", y = " + Bits(Row.Y));
    const long double Got = S.Value(Row.Formula, Row.X, Row.Y);
    if (std::isnan(Row.Expected)) {
      EXPECT_TRUE(std::isnan(Got)) << Bits(Got);
    } else if (Row.Tolerance == 0) {
      EXPECT_TRUE(SameBits(Got, Row.Expected)) << Bits(Got) << " instead of " << Bits(Row.Expected) << "\n"
                                               << S.Code();
    } else {
      EXPECT_NEAR(static_cast<double>((Got - Row.Expected) / Row.Expected), 0.0,
                  static_cast<double>(Row.Tolerance))
          << Bits(Got) << " instead of " << Bits(Row.Expected);
    }
    EXPECT_EQ(X87TagWord(), 0xFFFF) << "x87 registers left in use";
  }
}

// Whole-number results against libm over a spread of values, each also
// negated and moved by a quarter, a half and the units next to them.
TEST(StandardFunctionsTest, RoundingAgreesWithLibmOverASpread) {
  TStandard S;
  struct TRounding {
    const char* Formula;
    long double (*Oracle)(long double);
  };
  const TRounding Functions[] = {
      {"floor(x)", floorl}, {"ceil(x)", ceill}, {"trunc(x)", truncl}, {"round(x)", roundl},
      {"frac(x)", [](long double X) { return X - truncl(X); }},
  };
  std::vector<long double> Values;
  for (long double Base : {0.0L, 1.0L, 2.0L, 3.0L, 10.0L, 1e6L, 0x1p52L, 0x1p62L, 0x1p63L, 1e25L}) {
    for (long double Offset : {0.0L, 0.25L, 0.5L, 0.75L}) {
      const long double V = Base + Offset;
      for (long double W : {V, nextafterl(V, 0.0L), nextafterl(V, kInfinity)}) {
        Values.push_back(W);
        Values.push_back(-W);
      }
    }
  }
  for (const TRounding& F : Functions) {
    ASSERT_EQ(S.Compile(F.Formula).Code, 0);
    for (long double V : Values) {
      const long double Got = S.Q.Evaluate({V, 0});
      const long double Want = F.Oracle(V);
      EXPECT_TRUE(SameBits(Got, Want)) << F.Formula << " at " << Bits(V) << ": " << Bits(Got) << " instead of " << Bits(Want);
    }
  }
}

TEST(StandardFunctionsTest, ModIsCsFmodExactly) {
  TStandard S;
  ASSERT_EQ(S.Compile("mod(x,y)").Code, 0);
  const long double Values[] = {7, -7, 0.1L, -0.3L, 1e-4000L, 5e30L, -123456789.125L, 1e4900L, 3, 0.0L};
  for (long double X : Values) {
    for (long double Y : Values) {
      if (Y == 0) continue;
      const long double Got = S.Q.Evaluate({X, Y});
      EXPECT_TRUE(SameBits(Got, fmodl(X, Y))) << "mod(" << Bits(X) << ", " << Bits(Y) << ") = " << Bits(Got);
    }
  }
}

// ---- Precedence ---------------------------------------------------------------------

struct TEquivalenceRow {
  const char* Formula;
  const char* Bracketed;
};

const TEquivalenceRow kEquivalenceRows[] = {
    {"x+1>y*2", "(x+1)>(y*2)"},
    {"x-1<=y^2", "(x-1)<=(y^2)"},
    {"x*y>=x/y", "(x*y)>=(x/y)"},
    {"x<y=y>x", "((x<y)=y)>x"},
    {"x<>y<y", "(x<>y)<y"},
    {"1<x<3", "(1<x)<3"},
    {"-x<y", "(-x)<y"},
    {"x<-y", "x<(-y)"},
    {"x>y+1-2", "x>((y+1)-2)"},
    {"x=y+0", "x=(y+0)"},
    {"if(x<y,x-y,y-x)*2", "(if((x<y),(x-y),(y-x)))*2"},
    {"sum(x<y,x>y,x=y)", "sum((x<y),(x>y),(x=y))"},
    {"not(x)+1<2", "(not(x)+1)<2"},
};

TEST(StandardFunctionsTest, ComparisonsBindLooserThanSumsAndGroupToTheLeft) {
  TStandard Plain;
  TStandard Bracketed;
  const long double Values[] = {-2, -1, 0, 0.5L, 1, 2, 3};
  for (const TEquivalenceRow& Row : kEquivalenceRows) {
    SCOPED_TRACE(std::string(Row.Formula) + " against " + Row.Bracketed);
    ASSERT_EQ(Plain.Compile(Row.Formula).Code, 0);
    ASSERT_EQ(Bracketed.Compile(Row.Bracketed).Code, 0);
    EXPECT_EQ(PrintTree(Plain.Q.TreeRoot), PrintTree(Bracketed.Q.TreeRoot));
    for (long double X : Values) {
      for (long double Y : Values) {
        EXPECT_TRUE(SameBits(Plain.Q.Evaluate({X, Y}), Bracketed.Q.Evaluate({X, Y}))) << X << ", " << Y;
      }
    }
  }
}

// Both forms of every comparison: an operator or call on the right is taken
// first, so the left operand is in ST(0) when the comparison runs.
TEST(StandardFunctionsTest, ComparisonsHoldInBothOrdersOfEvaluation) {
  TStandard S;
  const char* const Operators[] = {"<", "<=", ">", ">=", "=", "<>"};
  const long double Values[] = {-1, 0, 1, kNaN};
  for (const char* Op : Operators) {
    for (const std::string& Formula : {std::string("x") + Op + "y", std::string("x") + Op + "abs(y)",
                                       std::string("(x+0)") + Op + "(y+0)", std::string("x") + Op + "(y*1)"}) {
      SCOPED_TRACE(Formula);
      ASSERT_EQ(S.Compile(Formula).Code, 0);
      for (long double X : Values) {
        for (long double Y : Values) {
          const long double B = Formula.find("abs") != std::string::npos ? fabsl(Y) : Y;
          const std::string O = Op;
          bool Want = false;
          if (O == "<") Want = X < B;
          if (O == "<=") Want = X <= B;
          if (O == ">") Want = X > B;
          if (O == ">=") Want = X >= B;
          if (O == "=") Want = X == B;
          if (O == "<>") Want = X != B;
          EXPECT_TRUE(SameBits(S.Q.Evaluate({X, Y}), Want ? 1.0L : 0.0L)) << X << ", " << Y << "\n" << S.Code();
        }
      }
    }
  }
}

// ---- if(c, a, b) --------------------------------------------------------------------

TEST(StandardFunctionsTest, IfRunsOnlyTheChosenArm) {
  TStandard S;
  struct TRow {
    const char* Formula;
    long double X;
    long double Expected;
  };
  const TRow Rows[] = {
      {"if(x>0,sqrt(x),0)", -1, 0},
      {"if(x>0,sqrt(x),0)", 4, 2},
      {"if(x,1/x,0)", 0, 0},
      {"if(x=0,1,1/x)", 0, 1},
      {"if(x<0,ln(x),1)", 2, 1},
      {"if(x<0,1,ln(x-5))", -2, 1},
      {"if(x>1E4000,x*x*x,x)", 3, 3},
      {"1+if(x>0,0,fact(1E10))*2", 1, 1},
      {"if(x<>x,0,if(x>0,sqrt(x),sqrt(-x)))", -9, 3},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    ASSERT_EQ(S.Compile(Row.Formula).Code, 0);
    long double Got = kNaN;
    EXPECT_NO_THROW(Got = S.Q.EvaluateChecked({Row.X, 0}));
    EXPECT_TRUE(SameBits(Got, Row.Expected)) << Bits(Got) << "\n" << S.Code();
  }
  // The arm that runs still raises what it raises.
  ASSERT_EQ(S.Compile("if(x>0,0,sqrt(x))").Code, 0);
  EXPECT_THROW(S.Q.EvaluateChecked({-1, 0}), EInvalidOp);
}

// Arms deep enough to park values, arms of every kind of code, nested
// choices, and choices among the values an expression still needs: each arm
// against the same formula with the condition decided by hand.
TEST(StandardFunctionsTest, ArmsOfEveryShapeMeetTheSameStack) {
  TStandard S;
  TStandard Chosen;
  // Each level holds its left operand while the call on its right runs: more
  // values than the x87 stack has registers.
  std::string Deep = "x+y";
  for (int Level = 0; Level < 9; ++Level) Deep = std::string(Level % 2 ? "(x-y)" : "(x+y)") + "*sin(" + Deep + ")";
  const std::string Arms[] = {
      "x",
      "sin(x)*cos(y)",
      Deep,
      "max(x,y,3)+power(y,3)",
      "mean(x," + Deep + ",y)",
      "if(y>x,x-y," + Deep + ")",
      "round(x)+mod(y,3)+hypot(x,y)+cbrt(y)+clamp(x,y,4)",
      "sum(x,y,1,2)+and(x,y)+or(x,0)+not(y)",
  };
  const long double Values[] = {-2.5L, 0, 1.5L, 7};
  int Parked = 0;  // formulas whose code parks values
  for (const std::string& A : Arms) {
    for (const std::string& B : Arms) {
      for (const char* Around : {"@", "1+(2*(x-@))", "(x+1)*sin((y+1)*sin((x-y)*cos(@)))", "max(1,2,@,y)",
                                 "ln(abs(@)+1)-x"}) {
        auto Wrapped = [&](const std::string& Inner) {
          std::string Text = Around;
          Text.replace(Text.find('@'), 1, Inner);
          return Text;
        };
        const std::string Formula = Wrapped("if(x<y," + A + "," + B + ")");
        SCOPED_TRACE(Formula);
        ASSERT_EQ(S.Compile(Formula).Code, 0);
        ASSERT_LE(S.Q.CodeLength, S.Q.CodeEstimate);
        ASSERT_LE(S.Q.SlotCount, S.Q.SlotEstimate);
        const int32_t Estimate = S.Q.CodeEstimate;
        S.Q.EstimateParking(S.Q.TreeRoot);
        if (S.Q.CodeEstimate != Estimate) ++Parked;
        for (long double X : Values) {
          for (long double Y : Values) {
            ASSERT_EQ(Chosen.Compile(Wrapped("(" + (X < Y ? A : B) + ")")).Code, 0);
            const long double Want = Chosen.Q.Evaluate({X, Y});
            const long double Got = S.Q.Evaluate({X, Y});
            EXPECT_TRUE(SameBits(Got, Want) || (std::isnan(Got) && std::isnan(Want)))
                << X << ", " << Y << ": " << Bits(Got) << " instead of " << Bits(Want);
            EXPECT_EQ(X87TagWord(), 0xFFFF);
          }
        }
      }
    }
  }
  EXPECT_GT(Parked, 0);
}

// An arm longer than a short jump reaches: the jumps are near ones.
TEST(StandardFunctionsTest, ArmsBeyondTheShortJumpBoundary) {
  TStandard S;
  for (int Terms : {1, 20, 21, 22, 40}) {
    std::string Long = "x";
    for (int I = 0; I < Terms; ++I) Long += "+x";
    const std::string Formula = "if(y," + Long + ",(" + Long + ")*2)";
    SCOPED_TRACE(Formula);
    ASSERT_EQ(S.Compile(Formula).Code, 0);
    EXPECT_TRUE(SameBits(S.Q.Evaluate({1, 1}), Terms + 1.0L));
    EXPECT_TRUE(SameBits(S.Q.Evaluate({1, 0}), 2 * (Terms + 1.0L)));
  }
}

// ---- The caller's control word ----------------------------------------------------------

uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
void SetControlWord(uint16_t Word) { asm volatile("fldcw %0" : : "m"(Word) : "memory"); }

TEST(StandardFunctionsTest, RoundingFunctionsLeaveTheCallersControlWordUnderEveryMode) {
  TStandard S;
  struct TRow {
    const char* Formula;
    long double X;
    long double Expected;
  };
  // The results do not depend on the caller's rounding or precision.
  const TRow Rows[] = {
      {"floor(x)", -2.5L, -3}, {"ceil(x)", -2.5L, -2},  {"trunc(x)", -2.5L, -2},
      {"round(x)", -2.5L, -3}, {"round(x)", 2.5L, 3},   {"frac(x)", 0x1p61L + 0.25L, 0.25L},
      {"round(x)+floor(x)*ceil(x)-trunc(x)", 1.5L, 2 + 1 * 2 - 1},
      {"if(x>0,floor(x),ceil(x))", 7.5L, 7},
  };
  const uint16_t Original = ControlWord();
  for (int Rounding : {0x000, 0x400, 0x800, 0xC00}) {
    for (int Precision : {0x000, 0x200, 0x300}) {
      for (int Masks : {0x3F, 0x32}) {
        const auto Word = static_cast<uint16_t>(0x40 | Masks | Rounding | Precision);
        for (const TRow& Row : Rows) {
          SCOPED_TRACE(std::string(Row.Formula) + " under control word " + std::to_string(Word));
          ASSERT_EQ(S.Compile(Row.Formula).Code, 0);
          SetControlWord(Word);
          const long double Got = S.Q.Evaluate({Row.X, 0});
          const uint16_t After = ControlWord();
          SetControlWord(Original);
          EXPECT_EQ(After, Word);
          EXPECT_TRUE(SameBits(Got, Row.Expected)) << Bits(Got);
        }
      }
    }
  }
}

// Each call keeps its control words in its own frame: threads that run
// different rounding modes at the same time each get their own back.
TEST(StandardFunctionsTest, RoundingOnManyThreadsUnderDifferentModes) {
  TStandard S;
  ASSERT_EQ(S.Compile("floor(x)+ceil(y)+round(x-y)").Code, 0);
#ifdef QUORIX_SANITIZED
  constexpr int kRounds = 2000;
#else
  constexpr int kRounds = 50000;
#endif
  std::vector<int> Wrong(4, 0);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T) {
    Threads.emplace_back([&, T] {
      const auto Word = static_cast<uint16_t>(0x037F | (T << 10));
      SetControlWord(Word);
      for (int I = 0; I < kRounds; ++I) {
        const long double X = 0.5L + I % 7, Y = -0.25L - I % 5;
        const long double Want = floorl(X) + ceill(Y) + roundl(X - Y);
        if (!SameBits(S.Q.Evaluate({X, Y}), Want) || ControlWord() != Word) ++Wrong[static_cast<size_t>(T)];
      }
      SetControlWord(0x037F);
    });
  }
  for (std::thread& Thread : Threads) Thread.join();
  for (int T = 0; T < 4; ++T) EXPECT_EQ(Wrong[static_cast<size_t>(T)], 0) << "thread " << T;
}

// ---- Without the set ----------------------------------------------------------------------

TEST(StandardFunctionsTest, AComponentWithoutTheSetReadsFormulasAsBefore) {
  TStandard S(/*WithSet=*/false);
  // FLOOR is an unknown name: a parameter, and the bracket after it an operand too many.
  TQuorixError Error = S.Compile("floor(x)");
  EXPECT_EQ(Error.Code, 3);
  EXPECT_EQ(Error.Position, 7);
  EXPECT_EQ(Error.Message, S.Q.GetErrorText(3));
  EXPECT_GE(S.Q.Parameters().IndexOf("FLOOR"), 0);
  // "<", ">" and "=" are name characters: one parameter each.
  for (const char* Formula : {"x<y", "a>=b", "c=1", "d<>e"}) {
    SCOPED_TRACE(Formula);
    Error = S.Compile(Formula);
    EXPECT_EQ(Error.Code, 0);
    EXPECT_GE(S.Q.Parameters().IndexOf(UpperCase(Formula)), 0);
  }
  // A prefixed number runs up to an operator, so "<" in it is a bad digit.
  Error = S.Compile("0X1F<2");
  EXPECT_EQ(Error.Code, 11);
  EXPECT_EQ(Error.Position, 1);
  TStringList Listing;
  S.Q.ListFunctions(Listing);
  EXPECT_EQ(Listing.Count(), 36 * 4);
  EXPECT_EQ(Listing[35 * 4], "Function : POPNSTDDEV");
}

TEST(StandardFunctionsTest, TheListingShowsTheSetAfterTheBuiltInFunctions) {
  TStandard S;
  TStringList Listing;
  S.Q.ListFunctions(Listing);
  const char* const Names[] = {"FLOOR", "CEIL", "ROUND", "TRUNC", "FRAC", "MOD", "ATAN2", "HYPOT",
                               "CBRT",  "CLAMP", "SUM",  "AND",   "OR",   "NOT", "IF"};
  const int ParamCounts[] = {1, 1, 1, 1, 1, 2, 2, 2, 1, 3, -1, -1, -1, 1, 3};
  ASSERT_EQ(Listing.Count(), (36 + 15) * 4);
  for (int I = 0; I < 15; ++I) {
    const int Line = (36 + I) * 4;
    EXPECT_EQ(Listing[Line], std::string("Function : ") + Names[I]);
    EXPECT_EQ(Listing[Line + 1], "Number of Parameters : " + std::to_string(ParamCounts[I]));
    EXPECT_GT(Listing[Line + 2].size(), std::string("Description : ").size() + 10) << Names[I];
    EXPECT_EQ(Listing[Line + 3], "");
  }
}

// With the set a parameter name cannot hold "<", ">" or "=": the tokenizer
// would read it as a comparison. Without the set such a name is fine.
TEST(StandardFunctionsTest, ParameterNamesWithComparisonCharactersAreRefused) {
  for (const char* Name : {"A<B", "C=1", "D>"}) {
    SCOPED_TRACE(Name);
    for (bool WithSet : {false, true}) {
      TQuorix Q(nullptr);
      if (WithSet) Q.AddStandardFunctions();
      TStringList Names;
      Names.Add(Name);
      Q.SetParameters(Names);
      Q.SetFormula("1");
      TQuorixError Error;
      if (WithSet) {
        EXPECT_THROW(Q.Compile(Error), EParametersError);
      } else {
        EXPECT_NO_THROW(Q.Compile(Error));
        EXPECT_EQ(Error.Code, 0);
      }
    }
  }
}

// Components with the set share one list of records, as those without share
// the built-in one; a registration of one component's own shows nowhere else.
TEST(StandardFunctionsTest, ComponentsWithTheSetShareTheirRecords) {
  TStandard First;
  TStandard Second;
  First.Q.AddStandardFunctions();  // twice changes nothing
  ASSERT_EQ(First.Q.Functions.Count(), 51);
  EXPECT_EQ(First.Q.Functions.GetFunction(40), Second.Q.Functions.GetFunction(40));
  First.Q.AddFunction("if", 3, 0, 1, "mine", 2, 0, nullptr, 0, 0, 0, 0, 0);
  EXPECT_EQ(First.Q.Functions.GetFunction(50)->Description, "mine");
  EXPECT_NE(Second.Q.Functions.GetFunction(50)->Description, "mine");
  EXPECT_EQ(Second.Value("if(x,1,2)", 0), 2);
  // A component that registered its own function first gets the set after it.
  TQuorix Own(nullptr);
  Own.AddFunction("twice", 1, 0, 1, "x+x", 2, 0, nullptr, 0, 0, 0, 0, 0);
  Own.AddStandardFunctions();
  ASSERT_EQ(Own.Functions.Count(), 52);
  EXPECT_EQ(Own.Functions.GetFunction(37)->Name, "FLOOR");
  EXPECT_EQ(Own.Functions.GetFunction(51)->Name, "IF");
}

long double Fortytwo(const Extended*, int32_t) { return 42.0L; }

// A function of the user's keeps its name against the set, whichever of the
// two came first.
TEST(StandardFunctionsTest, TheUsersFunctionBeatsTheSetsWhateverTheOrder) {
  for (const bool SetFirst : {true, false}) {
    SCOPED_TRACE(SetFirst ? "set first" : "user's first");
    TQuorix Q(nullptr);
    if (SetFirst) Q.AddStandardFunctions();
    Q.AddFunction("hypot", 2, "mine", Fortytwo);
    Q.AddFunction("Sum", -1, "mine too", Fortytwo);
    if (!SetFirst) Q.AddStandardFunctions();
    for (const char* Formula : {"hypot(3,4)", "sum(1,2)"}) {
      SCOPED_TRACE(Formula);
      Q.SetFormula(Formula);
      TQuorixError Error;
      Q.Compile(Error);
      ASSERT_EQ(Error.Code, 0) << Error.Message;
      EXPECT_EQ(Q.CalcNoParams(), 42.0L);
    }
    Q.SetFormula("cbrt(-8)");  // the rest of the set is there
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0);
    EXPECT_EQ(Q.CalcNoParams(), -2.0L);
    EXPECT_EQ(Q.Functions.Count(), 51);
    EXPECT_EQ(Q.Functions.GetFunction(Q.Functions.IndexOf("HYPOT"))->Description, "mine");
  }
}

// Errors the comparison operators bring: an operator where an operand belongs.
TEST(StandardFunctionsTest, MisplacedComparisonsAreOperatorsWithoutOperand) {
  TStandard S;
  struct TRow {
    const char* Formula;
    uint8_t Code;
    int32_t Position;
  };
  const TRow Rows[] = {{"<1", 6, 1}, {"x<=>y", 6, 4}, {"x==y", 6, 3}, {"x<(>y)", 6, 4}, {"sin(<x)", 6, 5}};
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    const TQuorixError Error = S.Compile(Row.Formula);
    EXPECT_EQ(Error.Code, Row.Code);
    EXPECT_EQ(Error.Position, Row.Position);
  }
}

// ---- Bulk evaluation --------------------------------------------------------------------

// CalcColumns runs the image's own code in its loop: the set gives there the
// very bits of the per-row entries, under the caller's rounding mode, on one
// thread and on several, and if keeps the faults of its other arm away from a
// checked run.
TEST(StandardFunctionsTest, BulkEvaluationGivesThePerRowBits) {
  TStandard S;
  const char* const Formulas[] = {
      "floor(x)+ceil(y)*round(x-y)-trunc(x*y)+frac(x)",
      "mod(x,y)+atan2(y,x)-hypot(x,y)*cbrt(x)",
      "if(x>y,sqrt(x-y),ln(y-x+1))+clamp(x,-1,1)+sum(x,y,1)",
      "(x<y)+(x<=y)*2+(x>y)*4+(x>=y)*8+(x=y)*16+(x<>y)*32+and(x,y)+or(x,0)+not(y)",
  };
  constexpr size_t kRows = 5000;  // beyond one block of the bulk loop
  std::mt19937_64 Random(2112);
  std::uniform_real_distribution<double> Spread(-6, 6);
  std::vector<double> X(kRows), Y(kRows);
  std::vector<long double> LongX(kRows), LongY(kRows);
  for (size_t I = 0; I < kRows; ++I) {
    // Halves and whole numbers among the rest, where rounding decides.
    X[I] = I % 4 == 0 ? std::round(Spread(Random)) + 0.5 : Spread(Random);
    Y[I] = I % 5 == 0 ? X[I] : std::round(Spread(Random));
    LongX[I] = X[I];
    LongY[I] = Y[I];
  }
  const double* Columns[] = {X.data(), Y.data()};
  const long double* LongColumns[] = {LongX.data(), LongY.data()};
  const uint16_t Original = ControlWord();
  for (const char* Formula : Formulas) {
    ASSERT_EQ(S.Compile(Formula).Code, 0) << Formula;
    for (int Rounding : {0x000, 0xC00}) {
      for (unsigned Threads : {1u, 3u}) {
        SCOPED_TRACE(std::string(Formula) + ", rounding " + std::to_string(Rounding) + ", " +
                     std::to_string(Threads) + " threads");
        const auto Word = static_cast<uint16_t>((Original & ~0xC00) | Rounding);
        SetControlWord(Word);
        std::vector<double> Results(kRows);
        std::vector<long double> LongResults(kRows);
        S.Q.CalcColumns(std::span(Columns), kRows, Results.data(), {Threads, false});
        // Checked where no row faults: mod(x,0) is an invalid operation.
        const bool Checked = std::string(Formula).find("mod") == std::string::npos;
        S.Q.CalcColumns(std::span(LongColumns), kRows, LongResults.data(), {Threads, Checked});
        int Wrong = 0;
        for (size_t I = 0; I < kRows && Wrong < 5; ++I) {
          const double Row[] = {X[I], Y[I]};
          const Extended LongRow[] = {LongX[I], LongY[I]};
          const auto Want = static_cast<double>(S.Q.CalcDouble(Row, 1));
          const long double LongWant = S.Q.Calc(LongRow, 1);
          if (std::memcmp(&Results[I], &Want, sizeof Want) != 0 || !SameBits(LongResults[I], LongWant)) {
            ++Wrong;
            ADD_FAILURE() << "row " << I << ": x = " << X[I] << ", y = " << Y[I];
          }
        }
        EXPECT_EQ(ControlWord(), Word);
        SetControlWord(Original);
      }
    }
  }
}

// ---- The vector engine ------------------------------------------------------------------

// The vector engine has a form for every function and operator of the set:
// each tree is described, with the set's operation in it (the engine's own
// tests measure what the forms compute).
TEST(StandardFunctionsTest, TheVectorEngineTakesTheSet) {
  TStandard S;
  struct TRow {
    const char* Formula;
    TVectorOp Op;
  };
  const TRow Rows[] = {
      {"x+floor(y)", TVectorOp::Floor},   {"ceil(x)", TVectorOp::Ceil},    {"round(x)", TVectorOp::Round},
      {"trunc(x)", TVectorOp::Trunc},     {"frac(x)", TVectorOp::Frac},    {"mod(x,y)", TVectorOp::Mod},
      {"atan2(x,y)", TVectorOp::Atan2},   {"hypot(x,y)", TVectorOp::Hypot}, {"cbrt(x)", TVectorOp::Cbrt},
      {"clamp(x,y,1)", TVectorOp::Clamp}, {"sum(x,y)", TVectorOp::Sum},    {"and(x,y)", TVectorOp::And},
      {"or(x,y)", TVectorOp::Or},         {"not(x)", TVectorOp::Not},      {"if(x,y,1)", TVectorOp::If},
      {"x<y", TVectorOp::Less},           {"x<=y", TVectorOp::LessEqual},  {"x>y", TVectorOp::Greater},
      {"x>=y", TVectorOp::GreaterEqual},  {"x=y", TVectorOp::Equal},       {"x<>y", TVectorOp::NotEqual},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    ASSERT_EQ(S.Compile(Row.Formula).Code, 0);
    TVectorTree Tree;
    std::string Reason;
    EXPECT_TRUE(DescribeVectorTree(S.Q, Tree, Reason)) << Reason;
    EXPECT_EQ(Reason, "");
    size_t Found = 0;
    for (const TVectorNode& Node : Tree.Nodes) Found += Node.Op == Row.Op ? 1 : 0;
    EXPECT_EQ(Found, 1u);
  }
}

// ---- Estimates --------------------------------------------------------------------------

TEST(StandardFunctionsTest, EstimatesCoverTheCodeAndSlots) {
  TStandard S;
  const char* const Formulas[] = {
      "floor(x)+ceil(x)+round(x)+trunc(x)+frac(x)",
      "mod(x,y)*atan2(y,x)-hypot(x,y)/cbrt(x)",
      "clamp(x,y,3)+sum(x,y,x,y)+and(x,y)+or(x,y)+not(x)",
      "if(x<y,if(x<=0,1,2),if(x>=y,x=y,x<>y))",
      "x<y",
      "(x<y)*(x<=y)*(x>y)*(x>=y)*(x=y)*(x<>y)",
      "sum(1,2,3,4,5,6,7,8,9,if(x,y,1))",
  };
  for (const char* Formula : Formulas) {
    SCOPED_TRACE(Formula);
    ASSERT_EQ(S.Compile(Formula).Code, 0);
    EXPECT_LE(S.Q.CodeLength, S.Q.CodeEstimate);
    EXPECT_LE(S.Q.SlotCount, S.Q.SlotEstimate);
  }
}

}  // namespace
