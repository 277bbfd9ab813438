// The stack-depth pass and the size pass: their results for known formulas,
// their agreement with a recursive walk written from the rules, deep trees,
// and the estimate as an upper bound of what code generation writes.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/printers.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// What Compile keeps from the passes, with its fixed additions for the entry
// and exit sequence (20 bytes) and the four seeded slots.
struct TPassResult {
  int32_t CodeEstimate;
  int32_t SlotEstimate;
  int RegisterFlags;
  bool SpillMode;
  bool NeedsEDX;
};

// The passes add to these members rather than assign them, so leftovers from an earlier run would
// be counted twice. SpillMode has to go back to false too, because the size pass reads it.
void ClearPassMembers(TQuorix& Q) {
  Q.StackDepth = 0;
  Q.SpillMode = false;
  Q.LiveDepth = 0;
  Q.RegisterFlags = 0;
  Q.CodeEstimate = 0;
  Q.SlotEstimate = 0;
  Q.NeedsEDX = false;
}

// Needs a tree already built by BuildFormula. The depth pass goes first because it decides
// SpillMode, and the size pass charges extra bytes and slots according to that decision.
TPassResult RunPasses(TQuorix& Q) {
  ClearPassMembers(Q);
  Q.CheckStackDepth(Q.TreeRoot);
  Q.EstimateSize(Q.TreeRoot);
  return {Q.CodeEstimate + 20, Q.SlotEstimate + 4, Q.RegisterFlags, Q.SpillMode, Q.NeedsEDX};
}

::testing::AssertionResult BuildFormula(TQuorix& Q, const std::string& Formula) {
  // Each step feeds the next: the text gives the postfix form, and that gives the tree. The first
  // error ends the chain, and callers wrap the result in ASSERT_TRUE so that the passes do not run
  // on a missing tree.
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.ConvertToUPN(Error);
  if (Error.Code != 0) return ::testing::AssertionFailure() << "postfix: " << Error.Message;
  if (!Q.BuildTree(Error)) return ::testing::AssertionFailure() << "tree: " << Error.Message;
  return ::testing::AssertionSuccess();
}

// The order matters to the expected sizes: X gets index 0 and costs 2 bytes to load, Y gets index
// 1 and costs 3.
void UseParametersXY(TQuorix& Q) { Q.SetParameters(TStringList{"X", "Y"}); }

TEST(TreePassesTest, ResultsForKnownFormulas) {
  struct Row {
    const char* Formula;
    int32_t CodeEstimate;
    int32_t SlotEstimate;
    int RegisterFlags;
    bool SpillMode;
    bool NeedsEDX;
  };
  // Every row includes the fixed 20 bytes and 4 slots. For "2*3" that is 6 + 6 for the constants,
  // 2 for the operator and 20, making 34, with 2 + 4 slots. For "max(1,2,3)" it is 18 for loads,
  // 18 for stores, 100 for the body and 20, making 156.
  const Row Rows[] = {
      {"x", 22, 4, 0, false, false},
      {"y", 23, 4, 0, false, false},
      {"2*3", 34, 6, 0, false, false},
      {"pi", 26, 5, 0, false, false},  // a slot and a slot load even for PI
      {"sqrt(abs(x/2.5))*cos(x)", 40, 5, 0, false, false},
      {"fact(5)", 70, 6, 2, false, false},
      {"2^3", 252, 11, 11, false, false},
      {"max(1,2,3)", 156, 13, 15, false, true},
      {"sin(x)", 24, 4, 0, false, false},
      {"sign(x)", 46, 4, 1, false, false},
      {"sinh(x)+fact(y)", 109, 5, 130, false, false},
      {"sign(x)*sinh(y)", 89, 4, 129, false, false},
      // Seven registers at the deepest check: no spilling.
      {"((tvar(x,y)-sin(x))-sin(x))", 149, 8, 15, false, true},
      // Eight: spilling, and only the innermost "-" (reversed, a call on the
      // left) parks its right operand: one store, one load, one slot.
      {"(((tvar(x,y)-sin(x))-sin(x))-sin(x))", 167, 9, 15, true, true},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    // A new object for each row keeps one formula's tree and settings out of the next.
    TQuorix Q(nullptr);
    UseParametersXY(Q);
    ASSERT_TRUE(BuildFormula(Q, R.Formula));
    const TPassResult Result = RunPasses(Q);
    EXPECT_EQ(Result.CodeEstimate, R.CodeEstimate);
    EXPECT_EQ(Result.SlotEstimate, R.SlotEstimate);
    EXPECT_EQ(Result.RegisterFlags, R.RegisterFlags);
    EXPECT_EQ(Result.SpillMode, R.SpillMode);
    EXPECT_EQ(Result.NeedsEDX, R.NeedsEDX);
    EXPECT_EQ(Q.StackDepth, 1) << "every tree leaves exactly its value";
  }
}

TEST(TreePassesTest, SpillingAddsExactlyOneStoreAndOneLoad) {
  TQuorix Q(nullptr);
  UseParametersXY(Q);
  ASSERT_TRUE(BuildFormula(Q, "(((tvar(x,y)-sin(x))-sin(x))-sin(x))"));
  const TPassResult Spilled = RunPasses(Q);
  ASSERT_TRUE(Spilled.SpillMode);

  ClearPassMembers(Q);  // the same tree, estimated without the spill decision
  Q.EstimateSize(Q.TreeRoot);
  // Spilled went through RunPasses and carries the fixed additions, while the members of Q do not,
  // so they are taken off first: 167 - 20 leaves 147 against 135 without spilling. The 12 bytes
  // are a 6-byte store and a 6-byte load.
  EXPECT_EQ(Spilled.CodeEstimate - 20 - Q.CodeEstimate, 12);
  EXPECT_EQ(Spilled.SlotEstimate - 4 - Q.SlotEstimate, 1);
}

TEST(TreePassesTest, ParameterAccessSizeFollowsTheDisplacement) {
  struct Row {
    const char* Formula;
    int32_t CodeEstimate;
  };
  // Index 0 needs no displacement. The other steps fit parameters lying 10 bytes apart: index 12
  // is at offset 120, which still fits a signed byte, while index 13 is at 130 and needs a
  // four-byte displacement, 3 bytes more.
  const Row Rows[] = {{"p0", 22}, {"p1", 23}, {"p12", 23}, {"p13", 26}};
  TStringList Names;
  for (int I = 0; I < 14; ++I) Names.Add("P" + std::to_string(I));
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    Q.SetParameters(Names);
    ASSERT_TRUE(BuildFormula(Q, R.Formula));
    EXPECT_EQ(RunPasses(Q).CodeEstimate, R.CodeEstimate);
  }
}

TEST(TreePassesTest, NeedsEdxIsSetAfreshByEveryCompile) {
  // One object serves both compiles on purpose: the first leaves NeedsEDX true, so the second
  // check fails if the flag is merely kept.
  TQuorix Q(nullptr);
  TQuorixError Error;
  Q.SetFormula("mean(1,2)");
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_TRUE(Q.NeedsEDX);
  Q.SetFormula("sin(x)");
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_FALSE(Q.NeedsEDX);
}

// High is the index of the last argument, not the count, hence the inclusive loop bound. With High
// at -1 the sum is 0.
long double SumOfArguments(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t I = 0; I <= High; ++I) Sum += Args[I];
  return Sum;
}

// fld tbyte [ebx]: an EBX template that gives its first argument.
constexpr uint8_t kFirstArgumentTemplate[] = {0xDB, 0x2B};

// Registers functions whose fixed instructions lie outside their CodeSize.
void AddUserFunctions(TQuorix& Q) {
  Q.AddFunction("ext", -1, "sum, registers saved", &SumOfArguments);
  // CodeSize is 0 here, so the bytes for the call itself have to come from the size pass. With
  // SaveFPU at 0, the 108 saving bytes and 9 slots that "ext" costs drop out.
  Q.AddFunction("ext2", -1, 0, 0, "sum, registers not saved", 0, 0,
                reinterpret_cast<const void*>(&SumOfArguments), 0, /*SaveFPU=*/0, /*External=*/1,
                /*ArgsByEBX=*/0, /*Flags=*/1);
  // CodeSize is the template's own 2 bytes. The two 5-byte register loads ahead of it are not part
  // of that number.
  Q.AddFunction("first", 1, 0, 0, "first argument through EBX", sizeof kFirstArgumentTemplate, 1,
                kFirstArgumentTemplate, 0, 0, 0, /*ArgsByEBX=*/1, /*Flags=*/2);
}

TEST(TreePassesTest, FixedInstructionsAroundUserFunctionsAreCounted) {
  struct Row {
    const char* Formula;
    int32_t CodeEstimate;
    int32_t SlotEstimate;
  };
  // Arguments x, y: 2 + 6 and 3 + 6 bytes, one slot each.
  const Row Rows[] = {
      // mov edx 5, push/push/call 16, 12 + 12 * 8 saving; 9 + 1 slots.
      {"ext(x,y)", 17 + 5 + 16 + 108 + 20, 9 + 1 + 2 + 4},
      {"ext2(x,y)", 17 + 5 + 16 + 20, 1 + 2 + 4},
      // mov edx 5, mov ebx 5, the template.
      {"first(x)", 8 + 5 + 5 + 2 + 20, 1 + 4},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    UseParametersXY(Q);
    // Registration comes before parsing, so that the names in the formula can be resolved as
    // functions.
    AddUserFunctions(Q);
    ASSERT_TRUE(BuildFormula(Q, R.Formula));
    const TPassResult Result = RunPasses(Q);
    EXPECT_EQ(Result.CodeEstimate, R.CodeEstimate);
    EXPECT_EQ(Result.SlotEstimate, R.SlotEstimate);
  }
}

TEST(TreePassesTest, GeneratedBodyIsCoveredWhenItsCodeSizeIsRegisteredTooSmall) {
  TQuorix Q(nullptr);
  // The registered size of 10 is far below the 5 + 46 bytes the body takes, so the expected sum
  // must follow the real body. The leading 24 is a 6-byte load and a 6-byte store for each of the
  // two constants.
  Q.AddFunction("max", -1, 2, 0, "too small", 10, 0, nullptr, 0, 0, 0, 0, 15);
  ASSERT_TRUE(BuildFormula(Q, "max(1,2)"));
  // Four slot accesses, then mov edx (5) and the 46-byte max body.
  EXPECT_EQ(RunPasses(Q).CodeEstimate, 24 + 5 + 46 + 20);
}

// ---- The rules as a plain recursive walk, to compare the passes with. -------

class TRecursiveReference {
 public:
  // Keeps a reference, so Q and its tree must outlive this object. The totals only accumulate: use
  // one instance per tree, and call StackDepth before Size, which reads Spill.
  explicit TRecursiveReference(const TQuorix& Q) : Q_(Q) {}

  int32_t Depth = 0;
  bool Spill = false;
  int Flags = 0;
  int32_t Code = 0;
  int32_t Slots = 0;
  bool NeedsEDX = false;

  // Every subtree leaves Depth exactly one higher than it found it, whatever it reached in
  // between. The subtractions below exist to keep that rule, and the final depth of 1 follows from
  // it.
  void StackDepth(const TResortedList* N) {
    if (N->Children == nullptr) {
      ++Depth;
      Check();
      return;
    }
    const auto& C = *N->Children;
    if (N->UPNPart->Kind == pkOperator) {
      const TPartKind B = C[1]->UPNPart->Kind;
      // A compound right operand is evaluated before the left one, whatever the left one is. Size
      // uses a narrower test for its order, so the two conditions are not interchangeable.
      const bool RightFirst = B == pkOperator || B == pkFunction;
      StackDepth(C[RightFirst ? 1 : 0]);
      Check();
      StackDepth(C[RightFirst ? 0 : 1]);
      Check();
      --Depth;
      return;
    }
    const TFunction& F = Function(N);
    const int32_t Count = ArgumentCount(N);
    // Flags of all functions in the tree are merged by OR: sinh with 128 and fact with 2 give the
    // 130 expected for "sinh(x)+fact(y)".
    Flags |= F.Flags;
    if (F.ArgsOnStack != 0) {
      for (int32_t I = 0; I < Count; ++I) {
        StackDepth(C[static_cast<size_t>(I)]);
        Check();
      }
      // The function's working registers sit on top of its arguments, so they are added for the
      // check and then removed. Count values then shrink to one result; with no arguments,
      // subtracting -1 adds that result.
      Depth += F.StackNeed;
      Check();
      Depth -= F.StackNeed;
      Depth -= Count - 1;
    } else {
      // Arguments go last to first, and each leaves the register stack for its slot before the
      // next begins. They therefore do not pile up, however many there are.
      for (int32_t I = Count - 1; I >= 0; --I) {
        StackDepth(C[static_cast<size_t>(I)]);
        Check();
        --Depth;
      }
      Depth += 1 + F.StackNeed;
      Check();
      Depth -= F.StackNeed;
    }
  }

  void Size(const TResortedList* N) {
    const TUPNPart& P = *N->UPNPart;
    if (N->Children == nullptr) {
      if (P.Kind == pkParameter) {
        Code += P.Index == 0 ? 2 : P.Index <= 12 ? 3 : 6;
      } else {
        Slots += 1;
        Code += 6;
      }
      return;
    }
    const auto& C = *N->Children;
    if (P.Kind == pkOperator) {
      const TPartKind A = C[0]->UPNPart->Kind;
      const TPartKind B = C[1]->UPNPart->Kind;
      // With a function on the right and an operator on the left, the left side goes first. That
      // is why, in the formula with three "-sin(x)", the two outer minus signs do not park
      // anything and only the innermost does.
      if (B == pkOperator || (B == pkFunction && A != pkOperator)) {
        // A leaf on the left takes a single register, so the right operand's value can stay on the
        // stack while it loads. Only an operator or a function on the left makes parking
        // worthwhile.
        const bool Spills = Spill && (A == pkOperator || A == pkFunction);
        Size(C[1]);
        if (Spills) {
          Slots += 1;
          Code += 6;
        }
        Size(C[0]);
        if (Spills) Code += 6;
      } else {
        Size(C[0]);
        Size(C[1]);
      }
      Code += 2;
      return;
    }
    const TFunction& F = Function(N);
    const int32_t Count = ArgumentCount(N);
    const std::string_view T = P.Text;
    if (F.SaveFPU != 0) Slots += 9;
    if (F.External != 0) Slots += 1;
    // For "2^3" this gives 3 slots. Two constants, two stored arguments and the fixed four bring
    // the total to 11.
    if (T == "POWER") Slots += Count + 1;
    for (std::string_view S : {"MIN", "MAX", "MEAN", "TVAR", "VARIANCE", "STDDEV",
                               "POPNVARIANCE", "POPNSTDDEV"}) {
      if (T == S) {
        NeedsEDX = true;
        // These slots come on top of the one each argument is stored in. In "max(1,2,3)" the
        // constants, the stores and this line add 3 each, and with the fixed four that makes 13.
        Slots += Count;
      }
    }
    if (T == "FACT") Slots += 1;
    if (F.ArgsOnStack != 0) {
      for (int32_t I = 0; I < Count; ++I) Size(C[static_cast<size_t>(I)]);
    } else {
      for (int32_t I = Count - 1; I >= 0; --I) {
        Size(C[static_cast<size_t>(I)]);
        Slots += 1;
        Code += 6;
      }
    }
    // Only CodeSize is charged, not the fixed instructions around user functions, so this walk may
    // be compared only on formulas built from the built-in functions.
    Code += F.CodeSize;
  }

 private:
  void Check() {
    // A depth of 7 is still accepted and 8 is not. Nothing sets Spill back, so one deep spot
    // decides for the whole tree.
    if (Depth > 7) Spill = true;
  }
  const TFunction& Function(const TResortedList* N) const {
    return *Q_.Functions.GetFunction(N->UPNPart->Index);
  }
  static int32_t ArgumentCount(const TResortedList* N) {
    // The node keeps its argument count in the floating-point Value, so it is rounded to an
    // integer rather than truncated.
    return static_cast<int32_t>(std::llroundl(static_cast<long double>(N->UPNPart->Value)));
  }
  const TQuorix& Q_;
};

// Random formulas over the built-in functions, deep enough to spill now and then.
class TFormulaMaker {
 public:
  // WithUserFunctions: also calls the functions of AddUserFunctions.
  explicit TFormulaMaker(uint32_t Seed, bool WithUserFunctions = false)
      : Random_(Seed), WithUserFunctions_(WithUserFunctions) {}

  std::string Make(int Depth) {
    // Depth falls by one per level, which bounds the nesting. The two-in-ten chance of an early
    // leaf gives lopsided trees as well as full ones.
    if (Depth == 0 || Pick(10) < 2) {
      static const char* const kLeaves[] = {"x", "y", "2.5", "pi", "3", "one"};
      return kLeaves[Pick(6)];
    }
    // The flag is tested before the draw, so without user functions no random number is used up
    // here.
    if (WithUserFunctions_ && Pick(8) == 0) {
      static const char* const kUser[] = {"ext", "ext2", "first"};
      const int Which = Pick(3);
      std::string Text = std::string(kUser[Which]) + "(" + Make(Depth - 1);
      // Only "ext" and "ext2" may get a second argument, since "first" is registered with exactly
      // one.
      if (Which < 2 && Pick(2) == 0) Text += "," + Make(Depth - 1);
      return Text + ")";
    }
    switch (Pick(6)) {
      case 0:
      case 1: {
        static const char* const kOperators[] = {"+", "-", "*", "/", "^"};
        return "(" + Make(Depth - 1) + kOperators[Pick(5)] + Make(Depth - 1) + ")";
      }
      case 2:
        return "-(" + Make(Depth - 1) + ")";
      case 3: {
        static const char* const kUnary[] = {"sin",  "cos", "tan",  "sqrt",    "sinh",
                                             "fact", "sign", "exp", "arctanh", "ln"};
        return std::string(kUnary[Pick(10)]) + "(" + Make(Depth - 1) + ")";
      }
      case 4: {
        static const char* const kBinary[] = {"log", "bico", "power"};
        return std::string(kBinary[Pick(3)]) + "(" + Make(Depth - 1) + "," + Make(Depth - 1) + ")";
      }
      default: {
        static const char* const kAny[] = {"max",      "min",    "mean",         "tvar",
                                           "variance", "stddev", "popnvariance", "popnstddev"};
        std::string Text = std::string(kAny[Pick(8)]) + "(" + Make(Depth - 1);
        const int Extra = Pick(4);
        for (int I = 0; I < Extra; ++I) Text += "," + Make(Depth - 1);
        return Text + ")";
      }
    }
  }

 private:
  // The standard fixes the output of mt19937 but not how the distribution maps it, so the same
  // seed can give other formulas with another library. The tests trace the formula text for that
  // reason.
  int Pick(int Count) { return std::uniform_int_distribution<int>(0, Count - 1)(Random_); }
  std::mt19937 Random_;
  bool WithUserFunctions_;
};

TEST(TreePassesTest, AgreesWithTheRecursiveWalkOnRandomFormulas) {
  TFormulaMaker Maker(20240611u);
  int Spilled = 0;
  for (int I = 0; I < 400; ++I) {
    // Depths run from 2 to 7, mixing small trees with ones that can pass seven registers.
    const std::string Formula = Maker.Make(2 + I % 6);
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    UseParametersXY(Q);
    ASSERT_TRUE(BuildFormula(Q, Formula));
    const TPassResult Result = RunPasses(Q);

    TRecursiveReference Reference(Q);
    Reference.StackDepth(Q.TreeRoot);
    Reference.Size(Q.TreeRoot);
    EXPECT_EQ(Q.StackDepth, Reference.Depth);
    EXPECT_EQ(Result.SpillMode, Reference.Spill);
    EXPECT_EQ(Result.RegisterFlags, Reference.Flags);
    EXPECT_EQ(Result.CodeEstimate, Reference.Code + 20);
    EXPECT_EQ(Result.SlotEstimate, Reference.Slots + 4);
    EXPECT_EQ(Result.NeedsEDX, Reference.NeedsEDX);
    if (Result.SpillMode) ++Spilled;
  }
  // Without at least one spilling formula, the comparison would say nothing about the spill rules.
  EXPECT_GT(Spilled, 0) << "no formula reached the spill decision";
}

// ---- Trees far deeper than the machine stack would allow to recurse. -------

std::string Repeat(std::string_view Piece, int Count) {
  std::string Text;
  Text.reserve(Piece.size() * static_cast<size_t>(Count));
  for (int I = 0; I < Count; ++I) Text += Piece;
  return Text;
}

TEST(TreePassesTest, DeepTreesAreWalkedWithoutRecursion) {
  struct Row {
    const char* Name;
    std::string Formula;
    int32_t CodeEstimate;
    int32_t SlotEstimate;
  };
  // The expected values are closed formulas, because the recursive reference would itself run out
  // of stack on such trees. Each max call adds 6 bytes of store, a 100-byte body and two slots.
  const Row Rows[] = {
      // ((1+1)+1)+...: a tree 100000 operators deep on the left.
      {"100000 additions", "1" + Repeat("+1", 100000), 100001 * 6 + 100000 * 2 + 20, 100001 + 4},
      // 1+(1+(1+...)): 20000 brackets, as deep on the right.
      {"20000 brackets", Repeat("1+(", 20000) + "1" + Repeat(")", 20000),
       20001 * 6 + 20000 * 2 + 20, 20001 + 4},
      {"10000 calls", Repeat("sin(", 10000) + "x" + Repeat(")", 10000), 2 + 10000 * 2 + 20, 4},
      // One argument each, stored into its slot.
      {"10000 max calls", Repeat("max(", 10000) + "x" + Repeat(")", 10000),
       2 + 10000 * (6 + 100) + 20, 10000 * 2 + 4},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TQuorix Q(nullptr);
    UseParametersXY(Q);
    ASSERT_TRUE(BuildFormula(Q, R.Formula));
    const TPassResult Result = RunPasses(Q);
    EXPECT_EQ(Result.CodeEstimate, R.CodeEstimate);
    EXPECT_EQ(Result.SlotEstimate, R.SlotEstimate);
    // Depth of nesting is not depth of registers. In 1+(1+(1+...)) the compound right side goes
    // first, so the innermost sum is finished before the outer constants load, and two registers
    // are enough.
    EXPECT_FALSE(Result.SpillMode);
    EXPECT_EQ(Q.StackDepth, 1);
  }
}

// ---- The estimate against what code generation writes. -----------------------

TEST(TreePassesTest, EstimatesBoundTheGeneratedCode) {
  const char* const Formulas[] = {
      "x",
      "sqrt(abs(x/2.5))*cos(x)",
      "2^3+x^0.5",
      "max(1,2,3)-min(x,y)",
      "popnstddev(x,y,1,2)*stddev(1,2)/variance(x,y)",
      "(((tvar(x,y)-sin(x))-sin(x))-sin(x))",
      "(x*y)-(x*y)",
      "ext(x,y)+ext2(x)",
      "log(log(ext(x),y),log(x,y))",
      "log(log(ext2(x),y),log(x,y))",
      "(x+y)*first(x)",
      "bico(fact(x),sign(y))+rect(x)+sinh(y)",
  };
  std::vector<std::string> Cases(std::begin(Formulas), std::end(Formulas));
  TFormulaMaker Maker(7u, /*WithUserFunctions=*/true);
  for (int I = 0; I < 200; ++I) Cases.push_back(Maker.Make(2 + I % 5));
  for (const std::string& Formula : Cases) {
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    UseParametersXY(Q);
    AddUserFunctions(Q);
    Q.SetFormula(Formula);
    TQuorixError Error;
    // Compile runs the whole chain including both passes, so the estimates read below already
    // contain the fixed 20 bytes and 4 slots. The generated code is measured here, not executed.
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    ASSERT_TRUE(Q.IsCompiled());
    // An upper bound is all that is required: the estimate may be larger than the code written,
    // but not smaller.
    EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
    EXPECT_LE(Q.SlotCount, Q.SlotEstimate);
  }
}

}  // namespace
