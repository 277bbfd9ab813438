// No text may crash the compiler or the code it generates. Thousands of random
// strings over an alphabet close to the formula language, and mutations of
// valid formulas (fixed seeds), go through one component: Compile returns
// either success or one of the errors the component reports, with a position
// inside the formula; a compiled formula is evaluated with every parameter
// supplied and must return, leave the x87 stack empty and give the same bits
// twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "evaluation_watchdog.h"
#include "native/x87/x86_instructions.h"
#include "quorix/printers.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// QUORIX_FUZZ_SCALE=n runs n times as many texts (same seeds) for a longer search.
int FuzzScale() {
  const char* Text = std::getenv("QUORIX_FUZZ_SCALE");
  const int Scale = Text != nullptr ? std::atoi(Text) : 1;
  return Scale > 0 ? Scale : 1;
}

// Every evaluation returns in microseconds, fact and bico over any argument
// included (they settle the ones that would keep their loop running); one
// that runs this long hangs.
constexpr long kEvaluationBudgetMicroseconds = 20000;

TGuardedRun RunCode(const TQuorix& Q, const std::vector<Extended>& Values) {
  return RunGuarded(Q, [&] { return Q.Calc(Values.data(), static_cast<int32_t>(Values.size()) - 1); },
                    kX87DefaultControl, kEvaluationBudgetMicroseconds);
}

// ---- The texts ---------------------------------------------------------------------------

const char kAlphabet[] = "0123456789.,+-*/^()XYZEeABCPIONE";

const char* const kPieces[] = {
    "sin(",  "cos(",    "tan(",   "cotan(", "arcsin(", "arccosh(", "arctanh(", "sinh(",     "log(",
    "ln(",   "log10(",  "exp(",   "sqrt(",  "sqr(",    "abs(",     "sign(",    "step(",     "rect(",
    "fact(", "bico(",   "max(",   "min(",   "mean(",   "tvar(",    "variance(", "stddev(",  "popnvariance(",
    "popnstddev(", "power(", "negate(", "0X", "0B", "0O", "0x", "PI", "ONE", "ZERO", "L2E", "LN2", "E+",
    "E-", " ", "\t", "()", ",,"};

const char* const kValidFormulas[] = {
    "sqrt(abs(x/2.5))*cos(x)",
    "fact(x)",
    "BiCo(49,6)",
    "max(x,2)*-y^2",
    "2^3^2-(-2^2)+2^-2",
    "log(x,2)+ln(y)-log10(x)*log2(y)",
    "mean(1,2,3,4)-tvar(x,y)+variance(x,y,3)",
    "stddev(1,x)+popnstddev(x,1,2)+popnvariance(3,x)",
    "min(x)+max(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15)",
    "0X1F+0B101-0O17*0xff",
    "1.5E-3*PI+L2E-L2T*LG2/LN2+ONE-ZERO",
    "(x+y)*sin((x+y)*sin((x+y)*sin((x+y)*sin((x+y)*sin((x+y)*sin((x+y)*sin((x+y)*sin(x))))))))",
    "x-(y-(z-(x-(y-(z-(x-y))))))",
    "((((((((x*y)-(z*x))-(y*z))-(x*x))-(y*y))-(z*z))-(x*z))-(y*x))",
    "sinh(x)+cosh(y)-tanh(z)",
    "arcsin(0.5)+arccos(x/9)+arctan(y)",
    "arcsinh(x)+arccosh(y+2)+arctanh(z/9)",
    "exp(x)-sqr(y)+negate(z)",
    "sign(x)+step(y)+rect(z)",
    "tan(x)*cotan(y)",
    "power(x,y)+x^0.5+y^-3",
    "a1+a2+a3+a4+a5+a6+a7+a8+a9+a10+a11+a12+a13+a14+a15",
    "-(x)^2+--y",
    "bico(x,3)*fact(4)/fact(y)",
    "log(log(log(x,3),y),bico(7,log(x*x+2,2)))",
    "mean(x,sin(x),cos(x),tan(x),exp(x),ln(x),max(x,y,z),min(y,z))",
    "(1+2)*3/(4-5)^(6)",
    "x.y+a_b*c1",
    "1.5.3+12ABC",
    ".5+5.+.",
};

class TTextSource {
 public:
  explicit TTextSource(uint32_t Seed) : Rng_(Seed) {}

  int Pick(int Count) { return static_cast<int>(Rng_() % static_cast<uint32_t>(Count)); }
  template <typename T, size_t N>
  const T& PickFrom(const T (&Items)[N]) {
    return Items[Pick(static_cast<int>(N))];
  }

  // A character of the alphabet, a name or prefix, a blank, or any byte.
  std::string Piece() {
    const int Kind = Pick(20);
    if (Kind < 14) return std::string(1, kAlphabet[Pick(static_cast<int>(sizeof kAlphabet) - 1)]);
    if (Kind < 18) return PickFrom(kPieces);
    return std::string(1, static_cast<char>(Pick(256)));
  }

  std::string RandomText() {
    const auto Length = static_cast<size_t>(Pick(201));
    std::string Text;
    while (Text.size() < Length) Text += Piece();
    Text.resize(Length);
    return Text;
  }

  std::string Mutated() {
    std::string Text = PickFrom(kValidFormulas);
    // Now and then several formulas joined into a larger one.
    for (int More = Pick(3) == 0 ? Pick(8) : 0; More > 0; --More) {
      static const char* const kJoins[] = {"+", "-", "*", "/", "^", ",", ")*(", "*sin(", "*-"};
      Text += std::string(PickFrom(kJoins)) + PickFrom(kValidFormulas);
    }
    for (int Edits = 1 + Pick(4); Edits > 0; --Edits) {
      const auto Size = static_cast<int>(Text.size());
      const auto At = static_cast<size_t>(Pick(Size + 1));
      switch (Pick(7)) {
        case 0: Text.insert(At, Piece()); break;
        case 1:
          if (At < Text.size()) Text.erase(At, 1);
          break;
        case 2:
          if (At < Text.size()) Text.erase(At, static_cast<size_t>(1 + Pick(5)));
          break;
        case 3:
          if (At + 1 < Text.size()) std::swap(Text[At], Text[At + 1]);
          break;
        case 4:
          if (At < Text.size()) Text[At] = Piece()[0];
          break;
        case 5: {
          const auto From = static_cast<size_t>(Pick(Size + 1));
          Text.insert(At, Text.substr(From, static_cast<size_t>(Pick(12))));
          break;
        }
        default: Text.resize(At);
      }
    }
    return Text;
  }

  std::mt19937 Rng_;
};

// ---- One text through compile and evaluation -------------------------------------------------

struct TTally {
  int Texts = 0, Compiled = 0;
  std::map<int, int> Codes;
};

std::string Printable(const std::string& Text) {
  std::string Out;
  for (unsigned char C : Text) {
    if (C >= 32 && C < 127 && C != '\\') {
      Out += static_cast<char>(C);
    } else {
      char Buffer[8];
      std::snprintf(Buffer, sizeof Buffer, "\\x%02X", C);
      Out += Buffer;
    }
  }
  return Out;
}

const long double kValues[] = {0.0L, 1.0L, -1.0L, 0.5L, 2.5L, -3.75L, 7.0L, 1e-300L, 1e300L, 1e19L, -1e19L,
                               std::numeric_limits<long double>::infinity(),
                               -std::numeric_limits<long double>::infinity(),
                               std::numeric_limits<long double>::quiet_NaN()};

// Returns false after a failure, so the caller can stop early.
bool CheckOne(TQuorix& Q, TTextSource& Source, const std::string& Text, TTally& Tally) {
  SCOPED_TRACE("\"" + Printable(Text) + "\"");
  ++Tally.Texts;
  Q.SetParameters(Source.Pick(2) == 0 ? TStringList{} : TStringList{"X", "Y"});
  Q.OnValidateParameter = nullptr;
  if (Source.Pick(4) == 0) {
    // Rejects some names, so that code 7 occurs too.
    Q.OnValidateParameter = [](TQuorix*, std::string Name, bool& Valid) {
      Valid = !Name.empty() && Name[0] != 'Z' && static_cast<unsigned char>(Name[0]) < 0x80;
    };
  }
  Q.SetFormula(Text);
  const auto Length = static_cast<int32_t>(Q.Formula().size());
  TQuorixError Error;
  try {
    Q.Compile(Error);
  } catch (const std::exception& Fault) {
    ADD_FAILURE() << "Compile threw: " << Fault.what();
    return false;
  } catch (...) {
    ADD_FAILURE() << "Compile threw";
    return false;
  }
  ++Tally.Codes[Error.Code];
  EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
  EXPECT_LE(Q.SlotCount, Q.SlotEstimate);
  if (Error.Code != 0) {
    static const std::vector<int> kReported = {1, 2, 3, 4, 5, 6, 7, 10, 11};
    EXPECT_NE(std::find(kReported.begin(), kReported.end(), Error.Code), kReported.end()) << int(Error.Code);
    EXPECT_GE(Error.Position, 0);
    // A bracket left open is reported just past the end, where its ")" belongs.
    if (Error.Code == 2) {
      EXPECT_EQ(Error.Position, Length + 1);
    } else {
      EXPECT_LE(Error.Position, Length);
    }
    const std::string Expected = Q.GetErrorText(Error.Code);
    if (Error.Code == 4 || Error.Code == 5 || Error.Code == 7) {
      EXPECT_EQ(Error.Message.rfind(Expected + " ", 0), 0u) << Error.Message;
    } else {
      EXPECT_EQ(Error.Message, Expected);
    }
    EXPECT_FALSE(Q.IsCompiled());
    return !testing::Test::HasFailure();
  }
  ++Tally.Compiled;
  EXPECT_TRUE(Q.IsCompiled());
  EXPECT_EQ(Error.Position, 0);
  EXPECT_EQ(Error.Message, "");

  // Every parameter gets a value, hostile ones for fact and bico too.
  std::vector<Extended> Values;
  for (int32_t I = 0; I < Q.Parameters().Count(); ++I) Values.emplace_back(Source.PickFrom(kValues));
  if (Values.empty()) Values.emplace_back(0.0L);  // an address for Calc all the same

  const TGuardedRun First = RunCode(Q, Values);
  if (!First.Returned) {
    ADD_FAILURE() << "the evaluation did not return\n" << DisassembleImage(Q.CodeBuffer, Q.CodeLength);
    return false;
  }
  const TGuardedRun Second = RunCode(Q, Values);
  EXPECT_TRUE(Second.Returned);
  EXPECT_TRUE(SameBits(First.Value, Second.Value)) << static_cast<double>(First.Value) << " then "
                                                   << static_cast<double>(Second.Value);
  for (const TGuardedRun* R : {&First, &Second}) {
    EXPECT_EQ(R->Tags, 0xFFFF) << "x87 registers left in use";
    EXPECT_EQ(R->Status & kX87Top, 0) << "the top of the x87 stack moved";
    EXPECT_EQ(R->Status & kX87StackFault, 0) << "the x87 register stack overflowed";
    EXPECT_EQ(R->ControlBefore, R->ControlAfter);
  }
  if (Q.Parameters().Count() == 0) {
    EXPECT_TRUE(SameBits(Q.CalcNoParams(), First.Value));
  }
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "postfix:\n"
                  << PrintPostfix(Q) << "tree:\n"
                  << PrintTree(Q.TreeRoot) << "code:\n"
                  << DisassembleImage(Q.CodeBuffer, Q.CodeLength);
    return false;
  }
  return true;
}

void Report(const char* What, const TTally& Tally) {
  std::string Codes;
  for (const auto& [Code, Count] : Tally.Codes) Codes += " " + std::to_string(Code) + ":" + std::to_string(Count);
  std::printf("[ %s ] %d texts, %d compiled; codes%s\n", What, Tally.Texts, Tally.Compiled, Codes.c_str());
}

TEST(RobustnessTest, RandomTextsNeverCrashTheCompilerOrTheCode) {
  TEvaluationWatchdog Watchdog;
  TQuorix Q(nullptr);
  TTextSource Source(20240917u);
  TTally Tally;
  for (int Round = 0; Round < 150000 * FuzzScale(); ++Round) {
    if (!CheckOne(Q, Source, Source.RandomText(), Tally)) break;
  }
  Report("random texts", Tally);
  // The texts must reach the compiled code and the errors of every stage.
  EXPECT_GT(Tally.Compiled, 300);
  for (int Code : {1, 2, 3, 4, 5, 6, 7, 10, 11}) EXPECT_GT(Tally.Codes[Code], 0) << Code;
}

TEST(RobustnessTest, MutatedFormulasNeverCrashTheCompilerOrTheCode) {
  TEvaluationWatchdog Watchdog;
  TQuorix Q(nullptr);
  TTextSource Source(20240918u);
  TTally Tally;
  for (int Round = 0; Round < 60000 * FuzzScale(); ++Round) {
    if (!CheckOne(Q, Source, Source.Mutated(), Tally)) break;
  }
  Report("mutated formulas", Tally);
  EXPECT_GT(Tally.Compiled, 3000);
}

}  // namespace
