// What the fuzz targets require of a component after Compile and of its
// evaluation. A broken requirement prints what broke, with the formula, its
// postfix list, tree and code, and aborts: libFuzzer keeps the input as a crash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "evaluation_watchdog.h"
#include "native/x87/x86_instructions.h"
#include "quorix/printers.h"
#include "quorix/quorix.h"

namespace fuzz_checks {

// Every formula returns in microseconds (fact and bico settle an argument
// that would keep their loop running before it starts); one that runs this
// long hangs, and the watchdog turns that into a report.
constexpr long kEvaluationBudgetMicroseconds = 20000;

inline std::string Printable(const std::string& Text, size_t Limit = 400) {
  std::string Out;
  for (size_t I = 0; I < Text.size() && I < Limit; ++I) {
    const auto C = static_cast<unsigned char>(Text[I]);
    if (C >= 32 && C < 127 && C != '\\') {
      Out += static_cast<char>(C);
    } else {
      char Buffer[8];
      std::snprintf(Buffer, sizeof Buffer, "\\x%02X", C);
      Out += Buffer;
    }
  }
  if (Text.size() > Limit) Out += "... (" + std::to_string(Text.size()) + " bytes)";
  return Out;
}

[[noreturn]] inline void Broken(const std::string& What, const quorix::TQuorix& Q) {
  std::fprintf(stderr, "\n*** broken: %s\nformula: \"%s\"\n", What.c_str(), Printable(Q.Formula()).c_str());
  for (int32_t I = 0; I < Q.Parameters().Count() && I < 20; ++I) {
    std::fprintf(stderr, "parameter %d: \"%s\"\n", I, Printable(Q.Parameters()[I]).c_str());
  }
  if (Q.IsCompiled() && Q.CodeLength < 4096) {
    std::fprintf(stderr, "postfix:\n%s\ntree:\n%s\ncode:\n%s\n", quorix::PrintPostfix(Q).c_str(),
                 quorix::PrintTree(Q.TreeRoot).c_str(),
                 quorix::DisassembleImage(Q.CodeBuffer, Q.CodeLength).c_str());
  }
  std::abort();
}

#define FUZZ_REQUIRE(Condition, Q, What)                                           \
  do {                                                                             \
    if (!(Condition)) ::fuzz_checks::Broken(std::string(What) + " [" #Condition "]", Q); \
  } while (false)

// A constant's name: not empty, no digit first, none of ",.()".
inline bool IsBadConstantName(const std::string& Entry) {
  return Entry.empty() || Entry.find_first_of(",.()") != std::string::npos || (Entry[0] >= '0' && Entry[0] <= '9');
}

// A parameter's name is any run of characters up to an operator, bracket,
// comma or blank that does not begin with a digit or "." (README); with the
// standard set "<", ">" and "=" are operators too.
inline bool IsBadParameterName(const std::string& Entry, bool Comparisons) {
  return Entry.empty() || Entry.find_first_of(",()+-*/^ ") != std::string::npos ||
         (Comparisons && Entry.find_first_of("<>=") != std::string::npos) || (Entry[0] >= '0' && Entry[0] <= '9') ||
         Entry[0] == '.';
}

// EParametersError names the first entry that is no name; the entries before
// it were upper-cased and are fine.
inline void CheckParametersError(const quorix::TQuorix& Q, const quorix::EParametersError& Fault) {
  int32_t First = -1;
  for (int32_t I = 0; I < Q.Parameters().Count() && First < 0; ++I) {
    if (IsBadParameterName(Q.Parameters()[I], Q.HasStandardFunctions())) First = I;
  }
  FUZZ_REQUIRE(First >= 0, Q, "EParametersError for good names: " + Fault.Message());
  FUZZ_REQUIRE(Fault.Message() == "Invalid character in Parameter " + std::to_string(First) + " !", Q,
               "message " + Fault.Message());
  FUZZ_REQUIRE(!Q.IsCompiled(), Q, "compiled after EParametersError");
}

inline bool HasName(const std::string& Message, const std::string& Text) {
  return Message.size() > Text.size() && Message.compare(0, Text.size() + 1, Text + " ") == 0;
}

// A refused formula: one of the codes the stages report, a position inside
// the text, the message of its code, and the not-compiled entries.
inline void CheckRefused(quorix::TQuorix& Q, const quorix::TQuorixError& Error) {
  static const uint8_t kReported[] = {1, 2, 3, 4, 5, 6, 7, 10, 11};
  const auto Length = static_cast<int32_t>(Q.Formula().size());
  FUZZ_REQUIRE(std::find(std::begin(kReported), std::end(kReported), Error.Code) != std::end(kReported), Q,
               "error code " + std::to_string(Error.Code));
  if (Error.Code == 10) {
    FUZZ_REQUIRE(Error.Position == 0, Q, "position of code 10");
  } else if (Error.Code == 2) {
    // A bracket left open: just past the end, where its ")" belongs.
    FUZZ_REQUIRE(Error.Position == Length + 1, Q, "position of code 2");
  } else {
    FUZZ_REQUIRE(Error.Position >= 1 && Error.Position <= Length, Q,
                 "position " + std::to_string(Error.Position) + " in a text of " + std::to_string(Length));
  }
  const std::string Text = Q.GetErrorText(Error.Code);
  if (Error.Code == 4 || Error.Code == 5 || Error.Code == 7) {
    FUZZ_REQUIRE(HasName(Error.Message, Text), Q, "message \"" + Printable(Error.Message) + "\"");
  } else {
    FUZZ_REQUIRE(Error.Message == Text, Q, "message \"" + Printable(Error.Message) + "\"");
  }
  FUZZ_REQUIRE(!Q.IsCompiled(), Q, "compiled after an error");
  FUZZ_REQUIRE(Q.CalcNoParams == &quorix::NotCompiledNoParams && Q.CalcDouble == &quorix::NotCompiledDouble, Q,
               "an entry left on code after an error");
}

// A compiled formula: a clean error record, the estimates above what was
// emitted, the blocks large enough, and every parameter item inside Parameters.
inline void CheckCompiled(const quorix::TQuorix& Q, const quorix::TQuorixError& Error) {
  FUZZ_REQUIRE(Error.Position == 0 && Error.Message.empty(), Q, "error record after success");
  FUZZ_REQUIRE(Q.IsCompiled(), Q, "not compiled after success");
  FUZZ_REQUIRE(reinterpret_cast<const void*>(Q.Calc) == reinterpret_cast<const void*>(Q.CalcNoParams), Q,
               "Calc and CalcNoParams differ");
  FUZZ_REQUIRE(Q.CodeLength <= Q.CodeEstimate, Q,
               "code " + std::to_string(Q.CodeLength) + " over its estimate " + std::to_string(Q.CodeEstimate));
  FUZZ_REQUIRE(Q.SlotCount <= Q.SlotEstimate, Q,
               "slots " + std::to_string(Q.SlotCount) + " over their estimate " + std::to_string(Q.SlotEstimate));
  FUZZ_REQUIRE(Q.CodeEstimate <= Q.CodeBufferSize, Q, "code buffer smaller than the estimate");
  FUZZ_REQUIRE(static_cast<int64_t>(Q.SlotEstimate) * 10 <= Q.DataAreaSize, Q, "data area smaller than the estimate");
  FUZZ_REQUIRE(Q.CodeLength > 0 && Q.CodeBuffer[Q.CodeLength - 1] == 0xC3, Q, "code does not end with ret");
  for (const auto& Part : Q.UPNList) {
    if (Part->Kind == quorix::pkParameter) {
      FUZZ_REQUIRE(Part->Index >= 0 && Part->Index < Q.Parameters().Count(), Q, "parameter item " + Part->Text);
    }
  }
}

inline bool HasCountedLoop(const quorix::TQuorix& Q) {
  for (const auto& Part : Q.UPNList) {
    if (Part->Kind == quorix::pkFunction && (Part->Text == "FACT" || Part->Text == "BICO")) return true;
  }
  return false;
}

inline void CheckRun(const quorix::TQuorix& Q, const TGuardedRun& R, const char* Entry) {
  FUZZ_REQUIRE(R.Tags == 0xFFFF, Q, std::string(Entry) + ": x87 registers left in use");
  FUZZ_REQUIRE((R.Status & kX87Top) == 0, Q, std::string(Entry) + ": the top of the x87 stack moved");
  FUZZ_REQUIRE((R.Status & kX87StackFault) == 0, Q, std::string(Entry) + ": the x87 register stack over- or underflowed");
  FUZZ_REQUIRE(R.ControlAfter == R.ControlBefore, Q, std::string(Entry) + ": control word changed");
}

enum class TFault { None, InvalidOp, ZeroDivide, Overflow };

// What CalcChecked raises for the flags an evaluation left.
inline TFault FaultOf(uint16_t Status) {
  if ((Status & (kX87Invalid | kX87StackFault)) != 0) return TFault::InvalidOp;
  if ((Status & kX87ZeroDivide) != 0) return TFault::ZeroDivide;
  if ((Status & kX87Overflow) != 0) return TFault::Overflow;
  return TFault::None;
}

// Evaluates a compiled formula through every entry under the control word
// Control (all exceptions masked): each entry returns, leaves the x87 unit as it
// found it and gives the bits of the first call. Values holds one value per
// parameter.
inline void CheckEvaluation(const quorix::TQuorix& Q, std::vector<quorix::Extended> Values, uint16_t Control) {
  const bool NoParameters = Q.Parameters().Count() == 0;
  if (Values.empty()) Values.emplace_back(0.0L);  // an address for Calc all the same
  const auto High = static_cast<int32_t>(Values.size()) - 1;
  // Runs one entry, which must return.
  auto Run = [&](const char* Entry, const auto& Evaluate) {
    const TGuardedRun R = RunGuarded(Q, Evaluate, Control, kEvaluationBudgetMicroseconds);
    FUZZ_REQUIRE(R.Returned, Q, std::string(Entry) + " did not return");
    CheckRun(Q, R, Entry);
    return R;
  };

  const TGuardedRun First = Run("Calc", [&] { return Q.Calc(Values.data(), High); });
  const TGuardedRun Second = Run("Calc again", [&] { return Q.Calc(Values.data(), High); });
  FUZZ_REQUIRE(SameBits(First.Value, Second.Value) && First.Status == Second.Status, Q, "two evaluations differ");

  if (NoParameters) {
    const TGuardedRun NoParams = Run("CalcNoParams", [&] { return Q.CalcNoParams(); });
    FUZZ_REQUIRE(SameBits(NoParams.Value, First.Value), Q, "CalcNoParams differs from Calc");
  }

  TFault Raised = TFault::None;
  const TGuardedRun Checked = Run("CalcChecked", [&] {
    try {
      return Q.CalcChecked(Values.data(), High);
    } catch (const quorix::EInvalidOp&) {
      Raised = TFault::InvalidOp;
    } catch (const quorix::EZeroDivide&) {
      Raised = TFault::ZeroDivide;
    } catch (const quorix::EOverflow&) {
      Raised = TFault::Overflow;
    }
    return 0.0L;
  });
  FUZZ_REQUIRE(Raised == FaultOf(First.Status), Q, "CalcChecked raised the wrong fault");
  if (Raised == TFault::None) {
    FUZZ_REQUIRE(SameBits(Checked.Value, First.Value), Q, "CalcChecked differs from Calc");
  }

  // CalcDouble reads doubles exactly: it gives the bits of Calc on the same
  // values as Extended.
  if (Q.CalcDouble != &quorix::NotCompiledDouble) {
    std::vector<double> Doubles;
    std::vector<quorix::Extended> Widened;
    for (const quorix::Extended& V : Values) {
      Doubles.push_back(static_cast<double>(static_cast<long double>(V)));
      Widened.emplace_back(static_cast<long double>(Doubles.back()));
    }
    const TGuardedRun Wide = Run("Calc on doubles", [&] { return Q.Calc(Widened.data(), High); });
    const TGuardedRun Narrow = Run("CalcDouble", [&] { return Q.CalcDouble(Doubles.data(), High); });
    FUZZ_REQUIRE(SameBits(Wide.Value, Narrow.Value), Q, "CalcDouble differs from Calc on the same values");
  }
}

}  // namespace fuzz_checks
