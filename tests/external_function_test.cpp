// External routines called from compiled formulas under the System V ABI, with
// and without the x87 registers saved around the call, at several depths of
// the x87 stack; user templates that go through the same translation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "native_call.h"
#include "native/x87/x86_instructions.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

struct TCallLog {
  int Calls = 0;
  int32_t High = -2;
  std::vector<long double> Args;
  uintptr_t FrameAlignment = 1;
};
TCallLog Log;

__attribute__((noinline)) long double SumRoutine(const Extended* Args, int32_t High) {
  ++Log.Calls;
  Log.High = High;
  Log.Args.assign(Args, Args + High + 1);
  Log.FrameAlignment = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) % 16;
  long double Sum = 0;
  for (int32_t K = 0; K <= High; ++K) Sum += Args[K];
  return Sum;
}

// A sum that needs few x87 registers, for calls without SaveFPU.
long double LeanSumRoutine(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t K = 0; K <= High; ++K) Sum += Args[K];
  return Sum;
}

// x - y with a fixed count of two.
long double DifferenceRoutine(const Extended* Args, int32_t High) {
  Log.High = High;
  return static_cast<long double>(Args[0]) - static_cast<long double>(Args[1]);
}

// Uses every x87 register and the long double library: a routine like this
// needs the formula's registers saved around the call.
__attribute__((noinline)) long double HeavyRoutine(const Extended* Args, int32_t High) {
  const long double X = Args[0];
  const long double Y = High >= 1 ? static_cast<long double>(Args[1]) : 1.0L;
  volatile long double Sink = 0;  // keeps the terms from folding
  long double A = X, B = X * 2, C = X * 3, D = X * 4, E = X * 5, F = X * 6, G = X * 7, H = X * 8;
  for (int K = 0; K < 4; ++K) {
    A = A * 0.5L + B;
    B = B * 0.25L + C;
    C = C * 0.125L + D;
    D = D * 0.5L + E;
    E = E * 0.25L + F;
    F = F * 0.125L + G;
    G = G * 0.5L + H;
    H = H * 0.25L + A;
  }
  Sink = A + B + C + D + E + F + G + H;
  return Sink + expl(X / 8) + sinl(Y) + logl(2 + fabsl(Y)) + powl(1.5L, X / 4);
}

long double HeavyOf(long double X, long double Y) {
  const Extended Args[2] = {X, Y};
  return HeavyRoutine(Args, 1);
}

class ExternalFunctionTest : public ::testing::Test {
 protected:
  ExternalFunctionTest() {
    Q.SetParameters(TStringList{"x", "y"});
    Q.AddFunction("vsum", -1, "Sum of the arguments", &SumRoutine);
    Q.AddFunction("diff", 2, "x - y", &DifferenceRoutine);
    Q.AddFunction("heavy", -1, "Uses every x87 register", &HeavyRoutine);
    // Without SaveFPU: the routine runs on the registers that are left.
    Q.AddFunction("rawsum", -1, 0, 0, "Sum, x87 registers not saved", 0, 0,
                  reinterpret_cast<const void*>(&LeanSumRoutine), 0, /*SaveFPU=*/0, /*External=*/1,
                  /*ArgsByEBX=*/0, /*Flags=*/1);
    Log = TCallLog{};
  }

  long double Run(const std::string& Formula, long double X, long double Y) {
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
    if (Error.Code != 0) return std::nanl("");
    const Extended Values[2] = {X, Y};
    return Q.Calc(Values, 1);
  }

  TQuorix Q{nullptr};
};

TEST_F(ExternalFunctionTest, VariadicRoutineGetsItsArguments) {
  EXPECT_EQ(Run("vsum(x,y,3)", 1.5L, 2.0L), 6.5L);
  EXPECT_EQ(Log.Calls, 1);
  EXPECT_EQ(Log.High, 2);
  EXPECT_EQ(Log.Args, (std::vector<long double>{1.5L, 2.0L, 3.0L}));
  EXPECT_EQ(Log.FrameAlignment, 0u) << "the routine was entered with a misaligned stack";
  EXPECT_EQ(Run("vsum(x)", 4.0L, 0.0L), 4.0L);
  EXPECT_EQ(Log.High, 0);
  std::string Twenty = "vsum(x";
  long double Expected = 0.25L;
  for (int K = 2; K <= 20; ++K) {
    Twenty += "," + std::to_string(K);
    Expected += K;
  }
  EXPECT_EQ(Run(Twenty + ")", 0.25L, 0.0L), Expected);
  EXPECT_EQ(Log.High, 19);
}

// A routine of no parameters: 42; it notes its calls and the High it was given.
int AnswerCalls = 0;
int32_t AnswerHigh = -2;
long double AnswerRoutine(const Extended* /*Args*/, int32_t High) {
  ++AnswerCalls;
  AnswerHigh = High;
  return 42;
}

TEST_F(ExternalFunctionTest, ARoutineOfNoParametersIsCalledWithNone) {
  Q.AddFunction("f0", 0, "The answer", &AnswerRoutine);
  const struct {
    const char* Formula;
    long double Value;  // at x = 2, y = 3
    int Calls;
  } Cases[] = {
      {"f0()", 42, 1},
      {"f0()*x+f0()", 126, 2},
      {"sin(f0())", sinl(42), 1},
      {"vsum(f0(),x,y)-f0()/y", 47 - 14, 2},
      {"-f0()^2", -1764, 1},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Formula);
    AnswerCalls = 0;
    AnswerHigh = -2;
    const long double Value = Run(Case.Formula, 2, 3);
    EXPECT_TRUE(SameBits(Value, Case.Value)) << Value;
    EXPECT_EQ(AnswerCalls, Case.Calls);
    EXPECT_EQ(AnswerHigh, -1);
  }
  // A template of no parameters leaves its value on the x87 stack.
  constexpr uint8_t kLoadOne[] = {0xD9, 0xE8};  // fld1
  Q.AddFunction("one", 0, 1, 1, "One", sizeof kLoadOne, 1, kLoadOne, 0, 0, 0, 0, 0);
  EXPECT_EQ(Run("one()+x*one()-f0()", 5, 0), 1 + 5 - 42);
  // The same through the entries for columns.
  EXPECT_EQ(Run("f0()+x", 1, 0), 43);
  const std::vector<double> X = {1, 2, 3};
  const std::vector<const double*> Columns = {X.data(), X.data()};
  std::vector<double> Results(3);
  Q.CalcColumns(Columns, 3, Results.data());
  EXPECT_EQ(Results, (std::vector<double>{43, 44, 45}));

  const struct {
    const char* Formula;
    uint8_t Code;
    int32_t Position;
    const char* Message;
  } Errors[] = {
      {"f0(1)", 4, 5, "Too many parameters for F0"},
      {"f0(x,y)*2", 4, 7, "Too many parameters for F0"},
      {"sin()", 5, 5, "Not enough parameters for SIN"},
      {"diff()", 5, 6, "Not enough parameters for DIFF"},
      {"vsum()", 5, 6, "Not enough parameters for VSUM"},
  };
  for (const auto& Case : Errors) {
    SCOPED_TRACE(Case.Formula);
    Q.SetFormula(Case.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, Case.Code);
    EXPECT_EQ(Error.Position, Case.Position);
    EXPECT_EQ(Error.Message, Case.Message);
  }
}

TEST_F(ExternalFunctionTest, FixedCountRoutine) {
  EXPECT_EQ(Run("diff(x,y)", 10.0L, 2.5L), 7.5L);
  EXPECT_EQ(Log.High, 1);
  EXPECT_EQ(Run("diff(y,x)*diff(x,1)", 10.0L, 2.5L), -7.5L * 9.0L);
}

TEST_F(ExternalFunctionTest, ParametersAreReadAfterTheCall) {
  // The routine may change EAX; the parameters are then read through ESI.
  EXPECT_EQ(Run("vsum(x,y)*x+y", 3.0L, 4.0L), 25.0L);
  EXPECT_EQ(Run("x-vsum(y,1)/y", 3.0L, 4.0L), 3.0L - 5.0L / 4.0L);
  EXPECT_EQ(Run("vsum(x)+vsum(y,2)*vsum(1,2,3)+x*y", 1.0L, 2.0L), 1.0L + 4.0L * 6.0L + 2.0L);
  EXPECT_EQ(Run("rawsum(x,y)*x+y", 3.0L, 4.0L), 25.0L);
  EXPECT_EQ(Run("max(vsum(x,y),y,diff(x,y))+x", 3.0L, 4.0L), 10.0L);
  EXPECT_EQ(Run("power(vsum(x,1),y)", 1.0L, 10.0L), 1024.0L);
}

TEST_F(ExternalFunctionTest, CalledAtSeveralDepthsOfTheX87Stack) {
  // (x+1)*sqrt((x+2)*sqrt(...(x+d)*f(x,y))): each level keeps x+k in a
  // register while the call runs.
  const long double X = 0.75L, Y = 2.0L;
  struct Routine {
    const char* Name;
    int MaxDepth;  // without saved registers the compiled routine needs 3 free ones
    long double (*Oracle)(long double, long double);
  };
  const Routine Routines[] = {
      {"vsum", 7, [](long double A, long double B) { return A + B; }},
      {"rawsum", 5, [](long double A, long double B) { return A + B; }},
      {"heavy", 7, &HeavyOf},
  };
  for (const Routine& R : Routines) {
    for (int Depth = 0; Depth <= R.MaxDepth; ++Depth) {
      std::string Formula = std::string(R.Name) + "(x,y)";
      long double Expected = R.Oracle(X, Y);
      for (int K = Depth; K >= 1; --K) {
        Formula = "(x+" + std::to_string(K) + ")*sqrt(" + Formula + ")";
        Expected = (X + K) * sqrtl(Expected);
      }
      SCOPED_TRACE(Formula);
      const long double Result = Run(Formula, X, Y);
      EXPECT_TRUE(SameBits(Result, Expected))
          << static_cast<double>(Result) << " vs " << static_cast<double>(Expected) << "\n"
          << DisassembleImage(Q.CodeBuffer, Q.CodeLength);
    }
  }
}

TEST_F(ExternalFunctionTest, HeavyRoutineInsideAFormula) {
  const long double X = 1.25L, Y = -0.5L;
  EXPECT_TRUE(SameBits(Run("heavy(x,y)", X, Y), HeavyOf(X, Y)));
  EXPECT_TRUE(SameBits(Run("x*heavy(x,y)+y/heavy(y,x)", X, Y),
                       X * HeavyOf(X, Y) + Y / HeavyOf(Y, X)));
  EXPECT_TRUE(SameBits(Run("sin(x)+fact(5)*heavy(x,y)", X, Y),
                       Run("sin(x)", X, Y) + 120.0L * HeavyOf(X, Y)));
}

TEST_F(ExternalFunctionTest, CallerRegistersSurviveTheCall) {
  Q.SetFormula("(x+1)*sqrt(vsum(x,y)*rawsum(y))+heavy(x)");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  const Extended Values[2] = {3.0L, 6.0L};
  const TCalleeSavedCheck Check = CallWithMarks(reinterpret_cast<const void*>(Q.Calc), Values);
  EXPECT_TRUE(SameBits(Check.Result, Q.Calc(Values, 1)));
  EXPECT_EQ(Check.Rbx, kRbxMark);
  EXPECT_EQ(Check.Rbp, kRbpMark);
  EXPECT_EQ(Check.R12, kR12Mark);
  EXPECT_EQ(Check.R14, kR14Mark);
  EXPECT_EQ(Check.R15, kR15Mark);
}

// fadd st(0), st(0): 2x, arguments on the x87 stack.
constexpr uint8_t kTwiceTemplate[] = {
    0xD8, 0xC0,  //  0 fadd st(0), st(0)
};
// The first argument plus the second, found through EBX.
constexpr uint8_t kAddByEbxTemplate[] = {
    0xDB, 0x2B,        //  0 fld tbyte [ebx]
    0xDB, 0x6B, 0x0A,  //  2 fld tbyte [ebx+10]
    0xDE, 0xC1,        //  5 faddp st(1), st(0)
};
// The sum of the EDX arguments found through EBX, counted down in a loop.
constexpr uint8_t kSumByEbxTemplate[] = {
    0x31, 0xC9,        //  0 xor ecx, ecx
    0xD9, 0xEE,        //  2 fldz
    0xDB, 0x2C, 0x0B,  //  4 fld tbyte [ebx+ecx]
    0xDE, 0xC1,        //  7 faddp st(1), st(0)
    0x83, 0xC1, 0x0A,  //  9 add ecx, 10
    0x4A,              // 12 dec edx
    0x75, 0xF5,        // 13 jne 4
};

TEST_F(ExternalFunctionTest, UserTemplatesGoThroughTheSameTranslation) {
  Q.AddFunction("twice", 1, 0, 1, "2x", sizeof kTwiceTemplate, 0, kTwiceTemplate, 0, 0, 0, 0, 0);
  Q.AddFunction("addebx", 2, 0, 0, "x + y", sizeof kAddByEbxTemplate, 0, kAddByEbxTemplate, 0, 0,
                0, /*ArgsByEBX=*/1, /*Flags=*/2);
  Q.AddFunction("sumebx", -1, 0, 0, "sum", sizeof kSumByEbxTemplate, 0, kSumByEbxTemplate, 0, 0, 0,
                /*ArgsByEBX=*/1, /*Flags=*/2 | 4 | 8);
  EXPECT_EQ(Run("twice(x)+1", 1.5L, 0.0L), 4.0L);
  EXPECT_EQ(Run("addebx(x,y)*x", 3.0L, 4.0L), 21.0L);
  EXPECT_EQ(Run("sumebx(x,y,1,2)-x", 3.0L, 4.0L), 7.0L);
  EXPECT_EQ(Run("x*sumebx(y)+addebx(y,twice(x))", 3.0L, 4.0L), 12.0L + 10.0L);
}

}  // namespace
