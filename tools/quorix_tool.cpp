// quorix: the command line face of TQuorix, for trying a formula before writing
// any C++ and for scripts. Output is plain text, one fact per line, no colours.
//
// Exit codes: 0 done, 1 the formula (or a value) has an error or a strict
// evaluation faulted, 2 the command line itself is wrong.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "native/extended.h"
#include "native/x86_instructions.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// ---- Usage texts ---------------------------------------------------------------

constexpr const char* kToolUsage =
    "usage: quorix COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  eval FORMULA [NAME=VALUE ...]                     the formula's value\n"
    "  table FORMULA NAME=FROM:TO:STEP [NAME=VALUE ...]  the formula over a range of NAME\n"
    "  code FORMULA [NAME ...]                           the generated x87 code image\n"
    "  functions                                         the registered functions\n"
    "  constants                                         the built-in constants\n"
    "\n"
    "'quorix COMMAND --help' describes one command.\n"
    "Exit status: 0 done, 1 error in the formula or a strict fault, 2 bad command line.\n";

constexpr const char* kEvalUsage =
    "usage: quorix eval [--hex] [--strict] FORMULA [NAME=VALUE ...]\n"
    "\n"
    "Compiles FORMULA with the parameters NAME in the order given and prints its\n"
    "value with 21 significant digits (enough to read back the same 80-bit value),\n"
    "or inf, -inf, nan. Each VALUE is a formula without parameters (x=pi/4, n=0XFF).\n"
    "\n"
    "  --hex     print the 80-bit result as its sign and exponent (4 hex digits),\n"
    "            a blank and its significand (16 hex digits): 1 is 3FFF 8000000000000000\n"
    "  --strict  an invalid operation, division by zero or overflow is an error\n"
    "            (exit 1) instead of a warning\n"
    "  --        ends the options (for a FORMULA such as -h or --x)\n";

constexpr const char* kTableUsage =
    "usage: quorix table [--strict] FORMULA NAME=FROM:TO:STEP [NAME=VALUE ...]\n"
    "\n"
    "Compiles FORMULA once and prints one line per value of NAME: the value, a tab\n"
    "and the result. The values are FROM + i*STEP for i = 0, 1, ... up to TO\n"
    "(down to TO for a negative STEP). FROM, TO, STEP and each VALUE are formulas\n"
    "without parameters. STEP must not be 0 and must lead from FROM towards TO.\n"
    "\n"
    "  --strict  an invalid operation, division by zero or overflow is an error\n"
    "            (exit 1) instead of a warning\n";

constexpr const char* kCodeUsage =
    "usage: quorix code FORMULA [NAME ...]\n"
    "\n"
    "Compiles FORMULA with the parameters NAME in the order given and prints its\n"
    "32-bit x87 code image, one instruction per line (offset, bytes, mnemonic),\n"
    "then CodeLength, SlotCount, CodeEstimate, SlotEstimate, RegisterFlags and\n"
    "SpillMode.\n";

constexpr const char* kFunctionsUsage =
    "usage: quorix functions\n"
    "\n"
    "Prints every registered function: its name, number of parameters (-1: any)\n"
    "and description, four lines each.\n";

constexpr const char* kConstantsUsage =
    "usage: quorix constants\n"
    "\n"
    "Prints the built-in constants, one a line: the name, a tab and the value with\n"
    "21 significant digits.\n";

// ---- How a command ends early -----------------------------------------------------

// The command line is wrong: the problem, then the command's usage, on stderr.
struct TUsageError {
  std::string Problem;
  const char* Usage;
};

// Everything needed has been said already; leave with this status.
struct TExit {
  int Status;
};

// ---- Numbers out -------------------------------------------------------------------

// 21 significant digits identify every 80-bit value (64-bit significand), and
// the text reads back as a formula ("1.5e-05" included). NaN has one spelling
// whatever its sign and payload.
std::string FormatValue(long double Value) {
  if (std::isnan(Value)) return "nan";
  if (std::isinf(Value)) return Value < 0 ? "-inf" : "inf";
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.21Lg", Value);
  return Text;
}

// Sign and biased exponent, a blank, the significand with its explicit integer bit.
std::string FormatHex(long double Value) {
  const Extended Bits(Value);
  char Text[32];
  std::snprintf(Text, sizeof Text, "%04X %016llX", static_cast<unsigned>(Bits.SignExponent()),
                static_cast<unsigned long long>(Bits.Significand()));
  return Text;
}

void PrintLine(const std::string& Line) {
  std::fwrite(Line.data(), 1, Line.size(), stdout);
  std::fputc('\n', stdout);
}

void PrintErrorLine(const std::string& Line) {
  std::fwrite(Line.data(), 1, Line.size(), stderr);
  std::fputc('\n', stderr);
}

// ---- Command line -------------------------------------------------------------------

struct TOptions {
  bool Hex = false;
  bool Strict = false;
  bool Help = false;
};

// Splits the arguments of a command into options and operands. Only the
// options this command knows are taken as options, so a formula such as "-x"
// stays an operand; "--" ends the options.
std::vector<std::string> ParseArguments(const std::vector<std::string>& Arguments, bool AllowHex,
                                        bool AllowStrict, const char* Usage, TOptions& Options) {
  std::vector<std::string> Operands;
  bool OptionsEnded = false;
  for (const std::string& Argument : Arguments) {
    if (OptionsEnded) {
      Operands.push_back(Argument);
    } else if (Argument == "--") {
      OptionsEnded = true;
    } else if (Argument == "--help" || Argument == "-h") {
      Options.Help = true;
    } else if (Argument == "--hex" && AllowHex) {
      Options.Hex = true;
    } else if (Argument == "--strict" && AllowStrict) {
      Options.Strict = true;
    } else if (Argument.size() > 2 && Argument.compare(0, 2, "--") == 0) {
      throw TUsageError{"unknown option " + Argument, Usage};
    } else {
      Operands.push_back(Argument);
    }
  }
  return Operands;
}

struct TAssignment {
  std::string Name;
  std::string Value;  // the text right of the first "="
};

TAssignment SplitAssignment(const std::string& Argument, const char* Usage) {
  const size_t Equals = Argument.find('=');
  if (Equals == std::string::npos) throw TUsageError{"expected NAME=VALUE, got \"" + Argument + "\"", Usage};
  if (Equals == 0) throw TUsageError{"missing NAME in \"" + Argument + "\"", Usage};
  return {Argument.substr(0, Equals), Argument.substr(Equals + 1)};
}

// Names are compared as the component compares them: a to z without case.
std::string UpperCased(std::string Text) {
  for (char& C : Text)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return Text;
}

void RejectRepeatedNames(const std::vector<std::string>& Names, const char* Usage) {
  for (size_t I = 0; I < Names.size(); ++I)
    for (size_t J = 0; J < I; ++J)
      if (UpperCased(Names[I]) == UpperCased(Names[J]))
        throw TUsageError{"parameter " + Names[I] + " given twice", Usage};
}

// ---- Compile and evaluate ------------------------------------------------------------

// The error line, the normalised text and a caret under the position. Prefix
// stands before the text (for a value: "NAME="), and the caret moves with it.
void ReportCompileError(const TQuorixError& Error, const std::string& Prefix, const std::string& Text) {
  PrintErrorLine("error " + std::to_string(Error.Code) + " at " + std::to_string(Error.Position) + ": " +
                 Error.Message);
  PrintErrorLine(Prefix + Text);
  if (Error.Position > 0) PrintErrorLine(std::string(Prefix.size() + Error.Position - 1, ' ') + "^");
}

// Compiles Formula with exactly the parameters Names, in their order: a name
// the formula uses beyond them is compile error 7. Ends the command with
// status 1 on a compile error.
void CompileFormula(TQuorix& Component, const std::string& Formula, const std::vector<std::string>& Names,
                    const std::string& Prefix = "") {
  Component.SetFormula(Formula);
  Component.Parameters().Clear();
  for (const std::string& ParameterName : Names) Component.Parameters().Add(ParameterName);
  Component.OnValidateParameter = [](TQuorix*, std::string, bool& Valid) { Valid = false; };
  TQuorixError Error;
  Component.Compile(Error);
  if (Error.Code != 0) {
    ReportCompileError(Error, Prefix, Component.Formula());
    throw TExit{1};
  }
}

// Evaluates with the x87 exceptions masked. A fault is reported as a warning
// (or, strict, as an error that ends the command) and the masked result, an
// infinity or a NaN, is the value. Where names the evaluation in the message.
long double EvaluateReportingFaults(const TQuorix& Component, const std::vector<Extended>& Values,
                                    bool Strict, const std::string& Where) {
  // Calc reads nothing for a formula without parameters, but it is given a
  // valid address all the same.
  const Extended None;
  const Extended* First = Values.empty() ? &None : Values.data();
  const int32_t High = static_cast<int32_t>(Values.size()) - 1;
  std::string Fault;
  try {
    return Component.CalcChecked(First, High);
  } catch (const EInvalidOp&) {
    Fault = "invalid operation";
  } catch (const EZeroDivide&) {
    Fault = "division by zero";
  } catch (const EOverflow&) {
    Fault = "overflow";
  } catch (const EMathError& Error) {
    Fault = Error.Message();
  }
  if (!Where.empty()) Fault += " " + Where;
  if (Strict) {
    PrintErrorLine("error: " + Fault);
    throw TExit{1};
  }
  PrintErrorLine("warning: " + Fault);
  // The exceptions stay masked (see main), so this gives the value the
  // checked run saw.
  return Component.Calc(First, High);
}

// A VALUE of the command line: a formula without parameters. Prefix is what
// stands before it in its argument ("x=", "x=0:"), shown with its errors.
long double EvaluateValue(const std::string& Prefix, const std::string& Text, bool Strict) {
  TQuorix Component(nullptr);
  CompileFormula(Component, Text, {}, Prefix);
  return EvaluateReportingFaults(Component, {}, Strict, "in " + Prefix + Component.Formula());
}

// ---- Commands -------------------------------------------------------------------------

int RunEval(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands = ParseArguments(Arguments, true, true, kEvalUsage, Options);
  if (Options.Help) {
    std::fputs(kEvalUsage, stdout);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", kEvalUsage};

  std::vector<TAssignment> Assignments;
  std::vector<std::string> Names;
  for (size_t I = 1; I < Operands.size(); ++I) {
    Assignments.push_back(SplitAssignment(Operands[I], kEvalUsage));
    Names.push_back(Assignments.back().Name);
  }
  RejectRepeatedNames(Names, kEvalUsage);

  TQuorix Component(nullptr);
  CompileFormula(Component, Operands[0], Names);
  std::vector<Extended> Values;
  for (const TAssignment& A : Assignments) Values.emplace_back(EvaluateValue(A.Name + "=", A.Value, Options.Strict));

  const long double Result = EvaluateReportingFaults(Component, Values, Options.Strict, "");
  PrintLine(Options.Hex ? FormatHex(Result) : FormatValue(Result));
  return 0;
}

// More rows than this is taken for a mistake in the range, not a wish.
constexpr long double kMaxTableRows = 1000000;

int RunTable(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands = ParseArguments(Arguments, false, true, kTableUsage, Options);
  if (Options.Help) {
    std::fputs(kTableUsage, stdout);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", kTableUsage};

  std::vector<TAssignment> Assignments;
  std::vector<std::string> Names;
  int RangeIndex = -1;
  for (size_t I = 1; I < Operands.size(); ++I) {
    Assignments.push_back(SplitAssignment(Operands[I], kTableUsage));
    Names.push_back(Assignments.back().Name);
    // ":" is no character of the formula language, so it marks the range.
    if (Assignments.back().Value.find(':') != std::string::npos) {
      if (RangeIndex >= 0) throw TUsageError{"more than one NAME=FROM:TO:STEP", kTableUsage};
      RangeIndex = static_cast<int>(Assignments.size()) - 1;
    }
  }
  if (RangeIndex < 0) throw TUsageError{"missing NAME=FROM:TO:STEP", kTableUsage};
  RejectRepeatedNames(Names, kTableUsage);

  const TAssignment& Range = Assignments[RangeIndex];
  std::vector<std::string> Bounds;
  for (size_t Start = 0;;) {
    const size_t Colon = Range.Value.find(':', Start);
    Bounds.push_back(Range.Value.substr(Start, Colon - Start));
    if (Colon == std::string::npos) break;
    Start = Colon + 1;
  }
  if (Bounds.size() != 3) throw TUsageError{"expected NAME=FROM:TO:STEP, got \"" + Operands[RangeIndex + 1] + "\"", kTableUsage};

  TQuorix Component(nullptr);
  CompileFormula(Component, Operands[0], Names);

  const std::string Prefix = Range.Name + "=";
  const long double From = EvaluateValue(Prefix, Bounds[0], Options.Strict);
  const long double To = EvaluateValue(Prefix + Bounds[0] + ":", Bounds[1], Options.Strict);
  const long double Step = EvaluateValue(Prefix + Bounds[0] + ":" + Bounds[1] + ":", Bounds[2], Options.Strict);
  std::vector<Extended> Values;
  for (int I = 0; I < static_cast<int>(Assignments.size()); ++I)
    Values.emplace_back(I == RangeIndex ? 0.0L : EvaluateValue(Assignments[I].Name + "=", Assignments[I].Value, Options.Strict));

  if (!std::isfinite(From) || !std::isfinite(To) || !std::isfinite(Step))
    throw TUsageError{"FROM, TO and STEP must be finite", kTableUsage};
  if (Step == 0) throw TUsageError{"STEP must not be 0", kTableUsage};
  if ((To - From) * Step < 0) throw TUsageError{"STEP leads away from TO", kTableUsage};

  // Each value is FROM + i*STEP, so no error piles up from row to row; the
  // tolerance keeps TO itself when (TO-FROM)/STEP comes out a hair below a
  // whole number.
  const long double Steps = std::floor((To - From) / Step + 1e-9L);
  if (!(Steps < kMaxTableRows)) throw TUsageError{"more than 1000000 rows", kTableUsage};
  const long Rows = static_cast<long>(Steps) + 1;

  for (long I = 0; I < Rows; ++I) {
    const long double X = From + static_cast<long double>(I) * Step;
    Values[RangeIndex] = X;
    const long double Result =
        EvaluateReportingFaults(Component, Values, Options.Strict, "at " + Range.Name + "=" + FormatValue(X));
    PrintLine(FormatValue(X) + "\t" + FormatValue(Result));
  }
  return 0;
}

int RunCode(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands = ParseArguments(Arguments, false, false, kCodeUsage, Options);
  if (Options.Help) {
    std::fputs(kCodeUsage, stdout);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", kCodeUsage};
  const std::vector<std::string> Names(Operands.begin() + 1, Operands.end());
  for (const std::string& ParameterName : Names)
    if (ParameterName.find('=') != std::string::npos)
      throw TUsageError{"code takes parameter names without values, got \"" + ParameterName + "\"", kCodeUsage};
  RejectRepeatedNames(Names, kCodeUsage);

  TQuorix Component(nullptr);
  CompileFormula(Component, Operands[0], Names);
  std::fputs(DisassembleImage(Component.CodeBuffer, Component.CodeLength).c_str(), stdout);
  PrintLine("CodeLength " + std::to_string(Component.CodeLength));
  PrintLine("SlotCount " + std::to_string(Component.SlotCount));
  PrintLine("CodeEstimate " + std::to_string(Component.CodeEstimate));
  PrintLine("SlotEstimate " + std::to_string(Component.SlotEstimate));
  PrintLine("RegisterFlags " + std::to_string(Component.RegisterFlags));
  PrintLine(std::string("SpillMode ") + (Component.SpillMode ? "true" : "false"));
  return 0;
}

// Commands without operands: functions, constants.
void RequireNoOperands(const std::vector<std::string>& Arguments, const char* Usage, TOptions& Options) {
  const auto Operands = ParseArguments(Arguments, false, false, Usage, Options);
  if (!Options.Help && !Operands.empty()) throw TUsageError{"unexpected argument \"" + Operands[0] + "\"", Usage};
}

int RunFunctions(const std::vector<std::string>& Arguments) {
  TOptions Options;
  RequireNoOperands(Arguments, kFunctionsUsage, Options);
  if (Options.Help) {
    std::fputs(kFunctionsUsage, stdout);
    return 0;
  }
  TQuorix Component(nullptr);
  TStringList Listing;
  Component.ListFunctions(Listing);
  for (int32_t I = 0; I < Listing.Count(); ++I) PrintLine(Listing[I]);
  return 0;
}

int RunConstants(const std::vector<std::string>& Arguments) {
  TOptions Options;
  RequireNoOperands(Arguments, kConstantsUsage, Options);
  if (Options.Help) {
    std::fputs(kConstantsUsage, stdout);
    return 0;
  }
  TQuorix Component(nullptr);
  for (const auto& Constant : Component.ConstantList.Items())
    PrintLine(Constant->Name + "\t" + FormatValue(Constant->Value));
  return 0;
}

struct TCommand {
  const char* Name;
  int (*Run)(const std::vector<std::string>& Arguments);
  const char* Usage;
};

constexpr TCommand kCommands[] = {
    {"eval", RunEval, kEvalUsage},
    {"table", RunTable, kTableUsage},
    {"code", RunCode, kCodeUsage},
    {"functions", RunFunctions, kFunctionsUsage},
    {"constants", RunConstants, kConstantsUsage},
};

const TCommand* FindCommand(std::string_view CommandName) {
  for (const TCommand& Command : kCommands)
    if (CommandName == Command.Name) return &Command;
  return nullptr;
}

int Run(const std::vector<std::string>& Arguments) {
  if (Arguments.empty()) throw TUsageError{"missing COMMAND", kToolUsage};
  const std::string& First = Arguments[0];
  if (First == "--help" || First == "-h") {
    std::fputs(kToolUsage, stdout);
    return 0;
  }
  if (First == "help") {  // quorix help [COMMAND]
    if (Arguments.size() == 1) {
      std::fputs(kToolUsage, stdout);
      return 0;
    }
    const TCommand* Command = FindCommand(Arguments[1]);
    if (!Command || Arguments.size() > 2) throw TUsageError{"unknown command " + Arguments[1], kToolUsage};
    std::fputs(Command->Usage, stdout);
    return 0;
  }
  const TCommand* Command = FindCommand(First);
  if (!Command) throw TUsageError{"unknown command " + First, kToolUsage};
  return Command->Run(std::vector<std::string>(Arguments.begin() + 1, Arguments.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Faults of an evaluation must come back as infinities and NaNs with their
  // status flags set, never as a trap.
  fedisableexcept(FE_ALL_EXCEPT);
  int Status = 0;
  try {
    Status = Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const TUsageError& Error) {
    PrintErrorLine("quorix: " + Error.Problem);
    std::fputs(Error.Usage, stderr);
    Status = 2;
  } catch (const TExit& Exit) {
    Status = Exit.Status;
  } catch (const Exception& Error) {  // EParametersError, ETranslationError, ...
    PrintErrorLine("error: " + Error.Message());
    Status = 1;
  } catch (const std::bad_alloc&) {
    PrintErrorLine("error: out of memory");
    Status = 1;
  }
  std::fflush(stdout);
  return Status;
}
