// Evaluation under every x87 control word a caller may set: exceptions masked
// or unmasked, the four rounding modes, 64-, 53- and 24-bit precision. The
// component leaves the control word as it found it (creating, compiling and
// evaluating alike, and no unmasked exception of its own traps), its results
// follow the caller's rounding and precision as x87 code does, and
// CalcChecked raises the right exception and leaves the control word alone.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "evaluation_watchdog.h"
#include "expect_throw_msg.h"
#include "message_recorder.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Exception masks (bits 0-5): all masked; invalid, zero divide and overflow
// unmasked (the faults CalcChecked reports); none masked, precision included.
constexpr uint16_t kAllMasked = 0x3F, kFaultsUnmasked = 0x32, kNoneMasked = 0x00;
constexpr uint16_t kRoundNearest = 0x000, kRoundDown = 0x400, kRoundUp = 0x800, kRoundTowardZero = 0xC00;
constexpr uint16_t kPrecision24 = 0x000, kPrecision53 = 0x200, kPrecision64 = 0x300;
constexpr uint16_t kReservedBit6 = 0x40;  // always set by fninit

struct TControl {
  uint16_t Word;
  std::string Name;
};

std::vector<TControl> EveryControlWord(std::initializer_list<uint16_t> Precisions) {
  std::vector<TControl> Words;
  const std::pair<uint16_t, const char*> Masks[] = {
      {kAllMasked, "masked"}, {kFaultsUnmasked, "faults unmasked"}, {kNoneMasked, "none masked"}};
  const std::pair<uint16_t, const char*> Roundings[] = {
      {kRoundNearest, "nearest"}, {kRoundDown, "down"}, {kRoundUp, "up"}, {kRoundTowardZero, "toward zero"}};
  for (const auto& [Mask, MaskName] : Masks) {
    for (const auto& [Rounding, RoundingName] : Roundings) {
      for (uint16_t Precision : Precisions) {
        const int Bits = Precision == kPrecision64 ? 64 : Precision == kPrecision53 ? 53 : 24;
        Words.push_back({static_cast<uint16_t>(Mask | Rounding | Precision | kReservedBit6),
                         std::string(MaskName) + ", " + RoundingName + ", " + std::to_string(Bits) + " bits"});
      }
    }
  }
  return Words;
}

uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}

// ---- Catching a trap -------------------------------------------------------------------------

sigjmp_buf TrapJump;

void OnTrap(int) { siglongjmp(TrapJump, 1); }

// Runs Action under the control word Control with the status flags cleared.
// Returns false when Action trapped (SIGFPE); ControlAfter then is not set.
// The caller's control word returns either way.
class TTrapCatcher {
 public:
  TTrapCatcher() {
    struct sigaction Action {};
    Action.sa_handler = OnTrap;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGFPE, &Action, &Previous_);
  }
  ~TTrapCatcher() { sigaction(SIGFPE, &Previous_, nullptr); }
  TTrapCatcher(const TTrapCatcher&) = delete;
  TTrapCatcher& operator=(const TTrapCatcher&) = delete;

  __attribute__((noinline)) bool Run(uint16_t Control, const std::function<void()>& Action, uint16_t& ControlAfter) {
    volatile uint16_t Caller = ControlWord();
    volatile uint16_t Wanted = Control;
    if (sigsetjmp(TrapJump, 1) != 0) {
      asm volatile("fninit\n\tfldcw %0" : : "m"(Caller) : "memory");
      return false;
    }
    asm volatile("fnclex\n\tfldcw %0" : : "m"(Wanted) : "memory");
    Action();
    asm volatile("fwait" ::: "memory");  // a pending unmasked exception traps here at the latest
    ControlAfter = ControlWord();
    asm volatile("fnclex\n\tfldcw %0" : : "m"(Caller) : "memory");
    return true;
  }

 private:
  struct sigaction Previous_ {};
};

// ---- What x87 code gives under a control word, worked out here -----------------------------

// One x87 instruction on X and Y (X in ST(1), Y in ST(0)) under Control. The
// instructions are given as bytes (Intel's encodings), so that no assembler
// syntax can swap the operands of a subtraction or division.
long double UnderControl(uint16_t Control, long double X, long double Y, char Op) {
  uint16_t Caller = ControlWord();
  long double Result = 0;
  asm volatile("fldcw %0" : : "m"(Control));
  switch (Op) {
    case '+': asm volatile(".byte 0xDE, 0xC1" : "=t"(Result) : "0"(Y), "u"(X) : "st(1)"); break;  // faddp st(1), st(0)
    case '-': asm volatile(".byte 0xDE, 0xE9" : "=t"(Result) : "0"(Y), "u"(X) : "st(1)"); break;  // fsubp st(1), st(0)
    case '*': asm volatile(".byte 0xDE, 0xC9" : "=t"(Result) : "0"(Y), "u"(X) : "st(1)"); break;  // fmulp st(1), st(0)
    case '/': asm volatile(".byte 0xDE, 0xF9" : "=t"(Result) : "0"(Y), "u"(X) : "st(1)"); break;  // fdivp st(1), st(0)
    case 'q': asm volatile(".byte 0xD9, 0xFA" : "=t"(Result) : "0"(X)); break;                   // fsqrt
  }
  asm volatile("fnclex\n\tfldcw %0" : : "m"(Caller));
  return Result;
}

class ControlWordTest : public testing::Test {
 protected:
  MessageRecorder Messages;
  TTrapCatcher Traps;
};

// ---- The control word stays as the caller set it ----------------------------------------------

// Formulas whose every operation is exact for the values given: nothing is
// raised, not even precision, so they run with every exception unmasked.
struct TExactRow {
  const char* Formula;
  std::vector<long double> Values;
  long double Expected;
};

const TExactRow kExactRows[] = {
    {"x*2+1", {2}, 5},
    {"x-y/4", {3, 2}, 2.5L},
    {"max(x,y,3)-min(x,y,3)", {2, 7}, 5},
    {"mean(x,y)+tvar(x,y)", {2, 4}, 5},
    {"fact(5)+bico(7,3)", {}, 155},
    {"x^10+power(y,-2)", {2, 4}, 1024.0625L},
    {"sqrt(x)*abs(-y)", {16, 3}, 12},
    {"sign(x)+step(y)", {-3, 2}, 0},
    {"-(x)+ONE+ZERO", {5}, -4},
};

TEST_F(ControlWordTest, CreatingCompilingAndExactEvaluationLeaveTheControlWord) {
  for (const TControl& Control : EveryControlWord({kPrecision64, kPrecision53, kPrecision24})) {
    SCOPED_TRACE(Control.Name);
    for (const TExactRow& Row : kExactRows) {
      SCOPED_TRACE(Row.Formula);
      long double Result = 0;
      uint16_t After = 0;
      const bool Returned = Traps.Run(
          Control.Word,
          [&] {
            TQuorix Q(nullptr);
            Q.SetFormula(Row.Formula);
            TQuorixError Error;
            Q.Compile(Error);
            ASSERT_EQ(Error.Code, 0) << Error.Message;
            std::vector<Extended> Values(Row.Values.begin(), Row.Values.end());
            Values.emplace_back(0.0L);
            Result = Q.Calc(Values.data(), static_cast<int32_t>(Values.size()) - 1);
          },
          After);
      ASSERT_TRUE(Returned) << "trapped";
      EXPECT_EQ(After, Control.Word);
      EXPECT_EQ(Result, Row.Expected);
    }
  }
}

// Everything that turns text or values into numbers, with every exception unmasked.
TEST_F(ControlWordTest, ConversionsAndConstantsNeverTrap) {
  const std::string Hostile = "0.1+1E-999999+0X" + std::string(5000, 'F') + "+0B1" + std::string(20000, '0') +
                              "+1.5E-4950";
  // Decimal literals beyond the range are refused, without a trap either.
  const std::string TooLarge[] = {"1E999999", "2*" + std::string(6000, '9')};
  for (const TControl& Control : EveryControlWord({kPrecision64, kPrecision53, kPrecision24})) {
    SCOPED_TRACE(Control.Name);
    uint16_t After = 0;
    const bool Returned = Traps.Run(
        Control.Word,
        [&] {
          TQuorix Q(nullptr);
          Q.Name = "Quorix1";
          Q.AddConstant("THIRD", "", 1.0L / 3.0L);
          Q.Constants().Add("TINY", "", Extended::FromBits(1, 0));                        // a denormal
          Q.Constants().Add("ODD", "", Extended::FromBits(0x4000000000000000ULL, 0x3FFF));  // an unnormal
          Q.Constants().Add("HUGE", "", std::numeric_limits<long double>::max());
          Q.SetFormula(Hostile);
          TQuorixError Error;
          Q.Compile(Error);
          ASSERT_EQ(Error.Code, 0) << Error.Message;
          for (const std::string& Text : TooLarge) {
            TQuorix Refusing(nullptr);
            Refusing.SetFormula(Text);
            TQuorixError Refused;
            Refusing.Compile(Refused);
            EXPECT_EQ(Refused.Code, 11) << Text.substr(0, 12);
            EXPECT_EQ(Refused.Position, Text[0] == '2' ? 3 : 1);
          }
          TQuorix Copy(nullptr);
          ReadComponentData(Copy, WriteComponentData(Q));
          TStringList Listing;
          Q.ListFunctions(Listing);
        },
        After);
    ASSERT_TRUE(Returned) << "trapped";
    EXPECT_EQ(After, Control.Word);
  }
}

// ---- Results follow the caller's rounding and precision ----------------------------------------

TEST_F(ControlWordTest, ResultsRoundAsTheCallersControlWordSays) {
  struct TRow {
    const char* Formula;
    long double X, Y;
    char Op;
  };
  // Values whose results need rounding, so that every mode gives other bits.
  const long double Third = 1.0L / 3.0L;
  const long double Near1 = 1.0L + 0x1p-40L;
  const TRow Rows[] = {
      {"x/y", 1, 3, '/'},   {"x/y", -2, 3, '/'},        {"x*y", Near1, Near1, '*'}, {"x*y", -Near1, Near1, '*'},
      {"x+y", 1, 0x1p-60L, '+'}, {"x-y", -1, 0x1p-60L, '-'}, {"sqrt(x)", 2, 0, 'q'},  {"x+y", Third, Third, '+'},
  };
  for (const TControl& Control : EveryControlWord({kPrecision64, kPrecision53, kPrecision24})) {
    if ((Control.Word & 0x3F) != kAllMasked) continue;  // every row is inexact
    SCOPED_TRACE(Control.Name);
    for (const TRow& Row : Rows) {
      SCOPED_TRACE(Row.Formula);
      TQuorix Q(nullptr);
      Q.SetFormula(Row.Formula);
      TQuorixError Error;
      Q.Compile(Error);
      ASSERT_EQ(Error.Code, 0);
      const Extended Values[2] = {Row.X, Row.Y};
      const TGuardedRun Run = RunGuarded(Q, [&] { return Q.Calc(Values, 1); }, Control.Word, 1000000);
      ASSERT_TRUE(Run.Returned);
      EXPECT_EQ(Run.ControlAfter, Control.Word);
      const long double Expected = UnderControl(Control.Word, Row.X, Row.Y, Row.Op);
      EXPECT_TRUE(SameBits(Run.Value, Expected))
          << static_cast<double>(Run.Value) << " instead of " << static_cast<double>(Expected);
    }
  }
  // The rows do tell the modes apart.
  EXPECT_FALSE(SameBits(UnderControl(kAllMasked | kRoundUp | kPrecision64, 1, 3, '/'),
                        UnderControl(kAllMasked | kRoundDown | kPrecision64, 1, 3, '/')));
  EXPECT_FALSE(SameBits(UnderControl(kAllMasked | kPrecision53, 1, 3, '/'),
                        UnderControl(kAllMasked | kPrecision64, 1, 3, '/')));
}

// Under 24- or 53-bit precision the fraction of a tiny denormal exponent
// rounds to 0; power must still return, with 2^E just about 1.
TEST_F(ControlWordTest, PowerOfADenormalExponentReturnsUnderEveryPrecision) {
  TEvaluationWatchdog Watchdog;
  TQuorix Q(nullptr);
  Q.SetFormula("2^x");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  const Extended Exponents[] = {Extended::FromBits(0x0000000800000000ULL, 0),  // 2^-16410: lost at 24 bits
                                Extended::FromBits(0x0000000000000100ULL, 0),  // 2^-16437: lost at 53 bits
                                Extended::FromBits(1, 0x8000)};                // -2^-16445
  for (const TControl& Control : EveryControlWord({kPrecision64, kPrecision53, kPrecision24})) {
    if ((Control.Word & 0x3F) != kAllMasked) continue;  // inexact by nature
    SCOPED_TRACE(Control.Name);
    for (const Extended& E : Exponents) {
      const TGuardedRun Run = RunGuarded(Q, [&] { return Q.Calc(&E, 0); }, Control.Word, 1000000);
      ASSERT_TRUE(Run.Returned) << "2^E did not return";
      EXPECT_GE(Run.Value, 1.0L - 0x1p-22L);
      EXPECT_LE(Run.Value, 1.0L + 0x1p-22L);
      EXPECT_EQ(Run.ControlAfter, Control.Word);
      EXPECT_EQ(Run.Tags, 0xFFFF);
    }
  }
}

// ---- CalcChecked --------------------------------------------------------------------------------

TEST_F(ControlWordTest, CalcCheckedRaisesTheFaultAndKeepsTheControlWord) {
  const long double Huge = std::numeric_limits<long double>::max();
  struct TRow {
    const char* Formula;
    long double X, Y;
    std::function<void(TQuorix&, const Extended*)> Expect;
  };
  const TRow Rows[] = {
      {"x/y", 1, 0,
       [](TQuorix& Q, const Extended* V) {
         EXPECT_THROW_MSG(Q.CalcChecked(V, 1), EZeroDivide, "Floating point division by zero");
       }},
      {"sqrt(x)+y", -1, 0,
       [](TQuorix& Q, const Extended* V) {
         EXPECT_THROW_MSG(Q.CalcChecked(V, 1), EInvalidOp, "Invalid floating point operation");
       }},
      {"x*y", Huge, Huge,
       [](TQuorix& Q, const Extended* V) {
         EXPECT_THROW_MSG(Q.CalcChecked(V, 1), EOverflow, "Floating point overflow");
       }},
      {"x-y", 7, 2, [](TQuorix& Q, const Extended* V) { EXPECT_EQ(Q.CalcChecked(V, 1), 5.0L); }},
  };
  for (const TControl& Control : EveryControlWord({kPrecision64, kPrecision53})) {
    SCOPED_TRACE(Control.Name);
    for (const TRow& Row : Rows) {
      SCOPED_TRACE(Row.Formula);
      TQuorix Q(nullptr);
      Q.SetFormula(Row.Formula);
      TQuorixError Error;
      Q.Compile(Error);
      ASSERT_EQ(Error.Code, 0);
      const Extended Values[2] = {Row.X, Row.Y};
      uint16_t After = 0;
      // With the faults unmasked, a flag left pending would trap at the next wait.
      ASSERT_TRUE(Traps.Run(Control.Word, [&] { Row.Expect(Q, Values); }, After)) << "trapped";
      EXPECT_EQ(After, Control.Word);
    }
  }
}

}  // namespace
