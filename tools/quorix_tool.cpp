// quorix: the command line face of TQuorix, for trying a formula before writing
// any C++ and for scripts. Output is plain text, one fact per line, no colours.
//
// Exit codes: 0 done, 1 the formula (or a value, or the input) has an error or
// a strict evaluation faulted, 2 the command line itself is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "native/extended.h"
#include "native/x87/x86_instructions.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "quorix/quorix.h"
#include "tools/csv_reader.h"
#include "tools/decimal_text.h"

using namespace quorix;
using namespace quorix_tool;

namespace {

// ---- Usage texts ---------------------------------------------------------------

constexpr const char* kToolUsage =
    "usage: quorix COMMAND [ARGUMENTS]\n"
    "       quorix --version\n"
    "\n"
    "Commands:\n"
    "  eval FORMULA [NAME=VALUE ...]                     the formula's value\n"
    "  eval - [NAME=VALUE ...]                           formulas from stdin, one a line\n"
    "  table FORMULA NAME=FROM:TO:STEP [NAME=VALUE ...]  the formula over a range of NAME\n"
    "  map FORMULA < in.csv > out.csv                    the formula over the rows of a CSV\n"
    "  code FORMULA [NAME ...]                           the generated x87 code image\n"
    "  diff FORMULA NAME [--eval NAME=VALUE ...]         the derivative by NAME\n"
    "  functions                                         the registered functions\n"
    "  constants                                         the built-in constants\n"
    "\n"
    "'quorix COMMAND --help' describes one command.\n"
    "Formulas have numbers, names, calls (max(x, 1)), brackets and + - * / ^;\n"
    "^ binds tightest and groups to the left: 2^3^2 is (2^3)^2 = 64 (write\n"
    "2^(3^2) for 512). 'quorix functions' lists the functions.\n"
    "Values are printed with the fewest digits that read back to the same 80-bit\n"
    "value (for table and map --double, the same double); --digits N prints N\n"
    "significant digits instead.\n"
    "Exit status: 0 done, 1 error in the formula or the input or a strict fault,\n"
    "2 bad command line.\n";

constexpr const char* kEvalUsage =
    "usage: quorix eval [--double] [--hex] [--strict] [--digits N] FORMULA [NAME=VALUE ...]\n"
    "       quorix eval [--double] [--hex] [--strict] [--digits N] - [NAME=VALUE ...]\n"
    "\n"
    "Compiles FORMULA with the parameters NAME in the order given and prints its\n"
    "value with the fewest digits that read back to the same 80-bit value, or\n"
    "inf, -inf, nan. Each VALUE is a formula without parameters (x=pi/4, n=0XFF).\n"
    "\n"
    "With - as FORMULA the formulas come from standard input, one a line, and\n"
    "each value is printed on its own line; empty lines are skipped. An error\n"
    "names its line and the next line goes on; the exit status is then 1.\n"
    "A line NAME=FORMULA prints nothing: it gives NAME the formula's value for\n"
    "the lines after it, as a NAME=VALUE argument does (a=2, then b=a^2, then\n"
    "a+b prints 6). Write a comparison of a name as (x=1) or 1=x.\n"
    "\n"
    "  --double    evaluate in IEEE double (CalcIEEE: the arithmetic of table and\n"
    "              map --double for one row) and print the fewest digits that read\n"
    "              back to the same double; a VALUE written as a decimal number is\n"
    "              read straight to the nearest double, one written as a formula is\n"
    "              evaluated in 80 bits and rounded once to double\n"
    "  --hex       print the 80-bit result as its sign and exponent (4 hex digits),\n"
    "              a blank and its significand (16 hex digits): 1 is 3FFF 8000000000000000\n"
    "  --digits N  print N significant digits (1 to 64), rounded\n"
    "  --strict    an invalid operation, division by zero or overflow is an error\n"
    "              (exit 1) instead of a warning\n"
    "  --          ends the options (for a FORMULA such as -h or --x)\n";

constexpr const char* kTableUsage =
    "usage: quorix table [--double] [--strict] [--digits N] [--threads N] FORMULA\n"
    "                    NAME=FROM:TO:STEP [NAME=VALUE ...]\n"
    "\n"
    "Compiles FORMULA once and prints one line per value of NAME: the value, a tab\n"
    "and the result. The values are FROM + i*STEP for i = 0, 1, ... up to TO\n"
    "(down to TO for a negative STEP). FROM, TO, STEP and each VALUE are formulas\n"
    "without parameters. STEP must not be 0 and must lead from FROM towards TO.\n"
    "Rows are computed and printed a block at a time, however many there are.\n"
    "\n"
    "  --double     evaluate in double precision on the vector engine (four or\n"
    "               eight rows per instruction; a formula without a vector form,\n"
    "               such as one with fact, runs the x87 code and rounds each result\n"
    "               to double). FROM, TO, STEP or a VALUE written as a decimal\n"
    "               number is read straight to the nearest double; one written as\n"
    "               a formula is evaluated in 80 bits and rounded once to double.\n"
    "               The values are FROM + i*STEP in double arithmetic, and each is\n"
    "               printed with the fewest digits that read back to the same double\n"
    "  --digits N   print N significant digits (1 to 64), rounded\n"
    "  --threads N  evaluate on N threads (0, the default: every hardware thread)\n"
    "  --strict     an invalid operation, division by zero or overflow is an error\n"
    "               (exit 1) instead of a warning\n";

constexpr const char* kMapUsage =
    "usage: quorix map [--double] [--strict] [--quiet] [--digits N] [--threads N]\n"
    "                  [--name NAME] [--delimiter C] [--decimal-comma] [--empty nan]\n"
    "                  [--rename OLD=NEW ...] FORMULA < in.csv > out.csv\n"
    "\n"
    "Reads a CSV file from standard input whose first line names its columns,\n"
    "evaluates FORMULA for every row and writes the row as it came with the result\n"
    "added as the last column. A name in FORMULA is the column of that name (a to z\n"
    "without case); other columns pass through unchanged. A parameter without a\n"
    "column is error 7. Fields are separated by commas; a field in double quotes\n"
    "may hold commas, line ends and \"\" for a quote. A parameter's field is a\n"
    "decimal number (blanks around it are ignored) or inf, -inf, nan. Empty lines\n"
    "are skipped. Rows stream through a block at a time, so memory stays the same\n"
    "for a file of any size. A malformed field or a row with another number of\n"
    "fields than the first line ends the command with its line and column\n"
    "(exit 1); the rows before it are written whole. With a file as input and a\n"
    "terminal on stderr, a progress bar shows on stderr. A UTF-8 byte-order mark\n"
    "before the first line is left out. A column named like a constant (pi) is\n"
    "an error, as is a result column named like a column of the input. Faults\n"
    "are warned for the first 10 rows of each kind; one line at the end counts\n"
    "the rest.\n"
    "\n"
    "  --name NAME  the result column's name (default value)\n"
    "  --rename OLD=NEW  read the column OLD as NEW in the formula (the output\n"
    "               keeps the header as it came); may be given more than once\n"
    "  --delimiter C  fields separated by C instead of a comma: ; | or tab\n"
    "  --decimal-comma  numbers written with a decimal comma (1,5), read and\n"
    "               written so; needs --delimiter ; | or tab\n"
    "  --empty nan  an empty field of a parameter is NaN instead of an error\n"
    "  --quiet      no warning per row: only the lines that count them\n"
    "  --double     evaluate in double precision on the vector engine (four or\n"
    "               eight rows per instruction; a formula without a vector form,\n"
    "               such as one with fact, runs the x87 code and rounds each result\n"
    "               to double). Each number is read straight to the nearest double\n"
    "               (one beyond the double's range is out of range) and each result\n"
    "               printed with the fewest digits that read back to the same double\n"
    "  --digits N   print N significant digits (1 to 64), rounded\n"
    "  --threads N  evaluate on N threads (0, the default: every hardware thread)\n"
    "  --strict     an invalid operation, division by zero or overflow is an error\n"
    "               (exit 1) instead of a warning\n";

constexpr const char* kCodeUsage =
    "usage: quorix code FORMULA [NAME ...]\n"
    "\n"
    "Compiles FORMULA with the parameters NAME in the order given and prints its\n"
    "32-bit x87 code image, one instruction per line (offset, bytes, mnemonic),\n"
    "then CodeLength, SlotCount, CodeEstimate, SlotEstimate, RegisterFlags and\n"
    "SpillMode.\n";

constexpr const char* kDiffUsage =
    "usage: quorix diff [--strict] [--digits N] FORMULA NAME [--eval NAME=VALUE ...]\n"
    "\n"
    "Prints the derivative of FORMULA by the parameter NAME as a formula. With\n"
    "--eval, the formula's parameters are the NAMEs given, in their order, and\n"
    "a second line gives the derivative's value at those values. Where a\n"
    "derivative is not defined (abs and sqrt at 0, ln at 0) the value is what\n"
    "its formula gives there. fact and bico have no derivative (exit 1).\n"
    "  --strict    a fault in the evaluation is an error (exit 1) instead of\n"
    "              a warning\n";

constexpr const char* kFunctionsUsage =
    "usage: quorix functions\n"
    "\n"
    "Prints every registered function: its name, number of parameters (-1: any)\n"
    "and description, four lines each. The tool's formulas have the standard set\n"
    "(floor, round, mod, if, ...) and the comparisons < <= > >= = <> besides the\n"
    "36 built-in functions.\n";

constexpr const char* kConstantsUsage =
    "usage: quorix constants [--digits N]\n"
    "\n"
    "Prints the built-in constants, one a line: the name, a tab and the value with\n"
    "the fewest digits that read back to it (or N significant digits).\n";

// ---- How a command ends early -----------------------------------------------------

// The command line is wrong: one line on stderr, pointing to the help of
// Command ("" for the tool itself).
struct TUsageError {
  std::string Problem;
  std::string Command;
};

// Everything needed has been said already; leave with this status.
struct TExit {
  int Status;
};

// ---- Output -------------------------------------------------------------------------

// Sign and biased exponent, a blank, the significand with its explicit integer bit.
std::string FormatHex(long double Value) {
  const Extended Bits(Value);
  char Text[32];
  std::snprintf(Text, sizeof Text, "%04X %016llX", static_cast<unsigned>(Bits.SignExponent()),
                static_cast<unsigned long long>(Bits.Significand()));
  return Text;
}

// The standard output failed (a full disk, a closed pipe): the run ends
// with status 1, whatever it has computed. Error: errno of the failure.
struct TOutputLost {
  int Error;
};

// Every write to the standard output goes through here: a failed one ends the run.
void WriteOut(std::string_view Text) {
  if (std::fwrite(Text.data(), 1, Text.size(), stdout) != Text.size()) throw TOutputLost{errno};
}

void FlushOut() {
  if (std::fflush(stdout) != 0) throw TOutputLost{errno};
}

void PrintLine(const std::string& Line) {
  WriteOut(Line);
  WriteOut("\n");
}

// A field as an error message shows it: a long one cut to its beginning and its length.
std::string Excerpt(std::string_view Field) {
  constexpr size_t kShownWhole = 40;
  constexpr size_t kShownCut = 32;
  if (Field.size() <= kShownWhole) return std::string(Field);
  return std::string(Field.substr(0, kShownCut)) + "... (" + std::to_string(Field.size()) + " characters)";
}

void PrintErrorLine(const std::string& Line) {
  std::fwrite(Line.data(), 1, Line.size(), stderr);
  std::fputc('\n', stderr);
}

// ---- Command line -------------------------------------------------------------------

// The options a command takes.
enum TOptionKind : unsigned {
  kHexOption = 1,
  kStrictOption = 2,
  kDigitsOption = 4,
  kThreadsOption = 8,
  kNameOption = 16,
  kEvalOption = 32,
  kDoubleOption = 64,
  kQuietOption = 128,
  kDelimiterOption = 256,
  kDecimalCommaOption = 512,
  kEmptyOption = 1024,
  kRenameOption = 2048,
};

struct TOptions {
  bool Hex = false;
  bool Strict = false;
  bool Double = false;  // rows in double precision on the vector engine
  bool Help = false;
  int Digits = 0;  // 0: the shortest text that reads back
  unsigned Threads = 0;  // 0: every hardware thread
  std::string Name = "value";
  bool Eval = false;  // diff: the derivative's value besides its text
  bool Quiet = false;  // map: the count of faults alone, no warning per row
  char Delimiter = ',';
  bool DecimalComma = false;
  bool EmptyIsNaN = false;
  std::vector<std::pair<std::string, std::string>> Renames;  // map: OLD, NEW
};

constexpr int kMaxDigits = 64;
constexpr uint8_t kLastCompileError = 11;  // beyond it, the codes of Derivative
constexpr unsigned long kMaxThreads = 4096;

// A whole decimal number within Max, else a usage error.
unsigned long ReadCount(const std::string& Option, const std::string& Text, unsigned long Min,
                        unsigned long Max, const std::string& Command) {
  unsigned long Value = 0;
  bool Valid = !Text.empty() && Text.size() <= 9;
  for (char C : Text) {
    if (C < '0' || C > '9') Valid = false;
    if (Valid) Value = Value * 10 + static_cast<unsigned long>(C - '0');
  }
  if (!Valid || Value < Min || Value > Max)
    throw TUsageError{Option + " takes a whole number from " + std::to_string(Min) + " to " +
                          std::to_string(Max) + ", got \"" + Text + "\"",
                      Command};
  return Value;
}

// Splits the arguments of a command into options and operands. Only the
// options this command knows are taken as options, so a formula such as "-x"
// stays an operand; "--" ends the options. An option's value follows it as
// the next argument or after "=".
std::vector<std::string> ParseArguments(const std::vector<std::string>& Arguments, unsigned Allowed,
                                        const std::string& Command, TOptions& Options) {
  std::vector<std::string> Operands;
  bool OptionsEnded = false;
  for (size_t I = 0; I < Arguments.size(); ++I) {
    const std::string& Argument = Arguments[I];
    if (OptionsEnded || Argument.size() < 2 || Argument[0] != '-') {
      Operands.push_back(Argument);
      continue;
    }
    if (Argument == "--") {
      OptionsEnded = true;
      continue;
    }
    if (Argument == "--help" || Argument == "-h") {
      Options.Help = true;
      continue;
    }
    const size_t Equals = Argument.find('=');
    const std::string Option = Argument.substr(0, Equals);
    auto Value = [&]() -> std::string {
      if (Equals != std::string::npos) return Argument.substr(Equals + 1);
      if (I + 1 == Arguments.size()) throw TUsageError{Option + " needs a value", Command};
      return Arguments[++I];
    };
    auto NoValue = [&] {
      if (Equals != std::string::npos) throw TUsageError{Option + " takes no value", Command};
    };
    if (Option == "--hex" && (Allowed & kHexOption)) {
      NoValue();
      Options.Hex = true;
    } else if (Option == "--strict" && (Allowed & kStrictOption)) {
      NoValue();
      Options.Strict = true;
    } else if (Option == "--double" && (Allowed & kDoubleOption)) {
      NoValue();
      Options.Double = true;
    } else if (Option == "--digits" && (Allowed & kDigitsOption)) {
      Options.Digits = static_cast<int>(ReadCount(Option, Value(), 1, kMaxDigits, Command));
    } else if (Option == "--threads" && (Allowed & kThreadsOption)) {
      Options.Threads = static_cast<unsigned>(ReadCount(Option, Value(), 0, kMaxThreads, Command));
    } else if (Option == "--eval" && (Allowed & kEvalOption)) {
      NoValue();
      Options.Eval = true;
    } else if (Option == "--quiet" && (Allowed & kQuietOption)) {
      NoValue();
      Options.Quiet = true;
    } else if (Option == "--decimal-comma" && (Allowed & kDecimalCommaOption)) {
      NoValue();
      Options.DecimalComma = true;
    } else if (Option == "--delimiter" && (Allowed & kDelimiterOption)) {
      const std::string Text = Value();
      if (Text == ";" || Text == "|" || Text == ",") {
        Options.Delimiter = Text[0];
      } else if (Text == "tab" || Text == "\t" || Text == "\\t") {
        Options.Delimiter = '\t';
      } else {
        throw TUsageError{"--delimiter takes , ; | or tab, got \"" + Text + "\"", Command};
      }
    } else if (Option == "--empty" && (Allowed & kEmptyOption)) {
      const std::string Text = Value();
      if (Text != "nan") throw TUsageError{"--empty takes nan, got \"" + Text + "\"", Command};
      Options.EmptyIsNaN = true;
    } else if (Option == "--rename" && (Allowed & kRenameOption)) {
      const std::string Text = Value();
      const size_t Split = Text.find('=');
      if (Split == std::string::npos || Split == 0 || Split + 1 == Text.size())
        throw TUsageError{"--rename takes OLD=NEW, got \"" + Text + "\"", Command};
      Options.Renames.emplace_back(Text.substr(0, Split), Text.substr(Split + 1));
    } else if (Option == "--name" && (Allowed & kNameOption)) {
      Options.Name = Value();
      if (Options.Name.empty()) throw TUsageError{"--name needs a value", Command};
    } else if (Argument.compare(0, 2, "--") == 0) {
      throw TUsageError{"unknown option " + Option, Command};
    } else {
      Operands.push_back(Argument);  // "-x": a formula
    }
  }
  return Operands;
}

struct TAssignment {
  std::string Name;
  std::string Value;  // the text right of the first "="
};

TAssignment SplitAssignment(const std::string& Argument, const std::string& Command) {
  const size_t Equals = Argument.find('=');
  if (Equals == std::string::npos) throw TUsageError{"expected NAME=VALUE, got \"" + Argument + "\"", Command};
  if (Equals == 0) throw TUsageError{"missing NAME in \"" + Argument + "\"", Command};
  return {Argument.substr(0, Equals), Argument.substr(Equals + 1)};
}

// Names are compared as the component compares them: a to z without case.
std::string UpperCased(std::string Text) {
  for (char& C : Text)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return Text;
}

void RejectRepeatedNames(const std::vector<std::string>& Names, const std::string& Command) {
  for (size_t I = 0; I < Names.size(); ++I)
    for (size_t J = 0; J < I; ++J)
      if (UpperCased(Names[I]) == UpperCased(Names[J]))
        throw TUsageError{"parameter " + Names[I] + " given twice", Command};
}

// ---- Compile and evaluate ------------------------------------------------------------

// The error line, the text as the user typed it and a caret under the
// position in it. Prefix stands before the text (for a value: "NAME="), and
// the caret moves with it; Where, if any, leads the error line ("line 3: ").
// Component is the one whose formula the error concerns: an error of its
// derivative counts in its stored formula too.
void ReportCompileError(const TQuorix& Component, const TQuorixError& Error, const std::string& Prefix,
                        const std::string& Typed, const std::string& Where = "") {
  const int32_t Column =
      Error.SourcePosition != 0 ? Error.SourcePosition : Component.SourcePositionOf(Error.Position);
  PrintErrorLine(Where + "error " + std::to_string(Error.Code) + " at " + std::to_string(Column) + ": " +
                 Error.Message);
  PrintErrorLine(Prefix + Typed);
  if (Column > 0) PrintErrorLine(std::string(Prefix.size() + static_cast<size_t>(Column) - 1, ' ') + "^");
  if (Error.Code > kLastCompileError) return;  // a derivative's: no mistake of the writing
  const std::string Hint = Component.Hint(Error, "quorix functions");
  if (!Hint.empty()) PrintErrorLine("hint: " + Hint);
}

// A name right before "(" in the formula being compiled: a call of a
// function that does not exist.
bool StandsBeforeABracket(const TQuorix& Component, const std::string& Name) {
  const auto& Tokens = Component.TokenList;
  for (size_t I = 0; I + 1 < Tokens.size(); ++I)
    if (Tokens[I]->Kind == pkParameter && Tokens[I]->Text == Name && Tokens[I + 1]->Kind == pkOpenBracket)
      return true;
  return false;
}

// Compiles the component's formula, a new name becoming a parameter where
// Known says so. A name used as a function is let through, so that the
// component reports foo(x) as it does to any caller (error 3); should the
// formula then compile (foo() reads as a name and empty brackets), the
// name is unknown after all (error 7).
void CompileKnowing(TQuorix& Component, const std::function<bool(const std::string&)>& Known,
                    TQuorixError& Error) {
  TStringList Given;
  Given.Assign(Component.Parameters());
  bool LetThrough = false;
  Component.OnValidateParameter = [&](TQuorix* Sender, std::string Name, bool& Valid) {
    Valid = Known(Name);
    if (!Valid && StandsBeforeABracket(*Sender, Name)) Valid = LetThrough = true;
  };
  Component.Compile(Error);
  Component.OnValidateParameter = [Known](TQuorix*, std::string Name, bool& Valid) { Valid = Known(Name); };
  if (Error.Code != 0 || !LetThrough) return;
  Component.Parameters().Assign(Given);
  Component.Compile(Error);
}

// Compiles Formula with exactly the parameters Names, in their order: a name
// the formula uses beyond them is compile error 7. The tool's formulas have
// the standard set. Reports a compile error and returns false.
bool TryCompile(TQuorix& Component, const std::string& Formula, const std::vector<std::string>& Names,
                const std::string& Prefix = "", const std::string& Where = "") {
  Component.AddStandardFunctions();
  Component.SetFormula(Formula);
  Component.Parameters().Clear();
  for (const std::string& ParameterName : Names) Component.Parameters().Add(ParameterName);
  TQuorixError Error;
  CompileKnowing(Component, [](const std::string&) { return false; }, Error);
  if (Error.Code == 0) return true;
  ReportCompileError(Component, Error, Prefix, Formula, Where);
  return false;
}

// The same, ending the command with status 1 on a compile error.
void CompileFormula(TQuorix& Component, const std::string& Formula, const std::vector<std::string>& Names,
                    const std::string& Prefix = "") {
  if (!TryCompile(Component, Formula, Names, Prefix)) throw TExit{1};
}

// The name of the fault an evaluation raised, or nullptr for none.
template <typename TEvaluation>
const char* FaultOf(TEvaluation&& Evaluation) {
  try {
    Evaluation();
    return nullptr;
  } catch (const EInvalidOp&) {
    return "invalid operation";
  } catch (const EZeroDivide&) {
    return "division by zero";
  } catch (const EOverflow&) {
    return "overflow";
  } catch (const EMathError&) {
    return "floating-point fault";
  }
}

// Runs Checked; a fault is reported as a warning (or, strict, as an error
// that ends the command) and Unchecked's value, an infinity or a NaN, is the
// value: the exceptions stay masked (see main), so it is what the checked run
// saw. Where names the evaluation in the message.
template <typename TChecked, typename TUnchecked>
auto ReportingFaults(TChecked Checked, TUnchecked Unchecked, bool Strict, const std::string& Where) {
  decltype(Checked()) Result = 0;
  const char* Fault = FaultOf([&] { Result = Checked(); });
  if (!Fault) return Result;
  std::string Message = Fault;
  if (!Where.empty()) Message += " " + Where;
  if (Strict) {
    PrintErrorLine("error: " + Message);
    throw TExit{1};
  }
  PrintErrorLine("warning: " + Message);
  return Unchecked();
}

// Calc with the x87 exceptions masked, its faults reported.
long double EvaluateReportingFaults(const TQuorix& Component, const std::vector<Extended>& Values,
                                    bool Strict, const std::string& Where) {
  // Calc reads nothing for a formula without parameters, but it is given a
  // valid address all the same.
  const Extended None;
  const Extended* First = Values.empty() ? &None : Values.data();
  const int32_t High = static_cast<int32_t>(Values.size()) - 1;
  return ReportingFaults([&] { return Component.CalcChecked(First, High); },
                         [&] { return Component.Calc(First, High); }, Strict, Where);
}

// The same in IEEE double (CalcIEEE), for eval --double.
double EvaluateIeeeReportingFaults(const TQuorix& Component, const std::vector<double>& Values, bool Strict,
                                   const std::string& Where) {
  const double None = 0;
  const double* First = Values.empty() ? &None : Values.data();
  const int32_t High = static_cast<int32_t>(Values.size()) - 1;
  return ReportingFaults([&] { return Component.CalcIEEEChecked(First, High); },
                         [&] { return Component.CalcIEEE(First, High); }, Strict, Where);
}

// A VALUE of the command line: a formula without parameters. Prefix is what
// stands before it in its argument ("x=", "x=0:"), shown with its errors.
long double EvaluateValue(const std::string& Prefix, const std::string& Text, bool Strict) {
  TQuorix Component(nullptr);
  CompileFormula(Component, Text, {}, Prefix);
  return EvaluateReportingFaults(Component, {}, Strict, "in " + Prefix + Component.Formula());
}

// A value of table or eval --double: a plain decimal is read straight to the nearest
// double (its 80-bit value rounded again could miss it by one unit); a
// formula's 80-bit value, Extended, is rounded once.
double ValueAsDouble(const std::string& Text, long double Extended) {
  std::string_view Trimmed = Text;
  while (!Trimmed.empty() && Trimmed.front() == ' ') Trimmed.remove_prefix(1);
  while (!Trimmed.empty() && Trimmed.back() == ' ') Trimmed.remove_suffix(1);
  double Value = 0;
  if (ReadDouble(Trimmed, Value) == nullptr) return Value;
  return static_cast<double>(Extended);
}

// ---- Rows in blocks -------------------------------------------------------------------

// Rows go through the evaluation and out a block at a time: enough rows for
// the threads to share, few enough that memory stays small.
constexpr size_t kBlockRows = 65536;

struct TRowFault {
  size_t Row;
  const char* Fault;
};

// Evaluates Count rows into Results; Columns holds one array of Count values
// per parameter. Every result is written, faulting rows with their masked
// value; the rows that faulted come back in order.
std::vector<TRowFault> EvaluateRows(const TQuorix& Component, const std::vector<const long double*>& Columns,
                                    size_t Count, long double* Results, unsigned Threads) {
  TBulkOptions Options;
  Options.Threads = Threads;
  Options.Checked = true;
  try {
    Component.CalcColumns(Columns, Count, Results, Options);
    return {};
  } catch (const EMathError&) {
    // The bulk run names only the first faulting row; a block with a fault
    // goes again row by row to name each one, with the same results.
  }
  std::vector<TRowFault> Faults;
  std::vector<Extended> Values(Columns.empty() ? 1 : Columns.size());
  const int32_t High = static_cast<int32_t>(Columns.size()) - 1;
  for (size_t Row = 0; Row < Count; ++Row) {
    for (size_t Column = 0; Column < Columns.size(); ++Column) Values[Column] = Columns[Column][Row];
    const char* Fault = FaultOf([&] { Results[Row] = Component.CalcChecked(Values.data(), High); });
    if (Fault) {
      Faults.push_back({Row, Fault});
      Results[Row] = Component.Calc(Values.data(), High);
    }
  }
  return Faults;
}

// Runs the Count rows from First on the double engine, checked, and adds
// the faulting ones among them to Faults in order. The engine names only the
// first faulting row of a run, so a raising run goes again in halves, and a
// few rows one by one, until single rows name themselves; nothing assumes a
// half holds a fault. A row's value depends on its own values only, so every
// run writes the same results. With FirstOnly it stops at the first fault.
void FindDoubleFaults(const TQuorix& Component, const std::vector<const double*>& Columns, size_t First,
                      size_t Count, double* Results, const TBulkOptions& Options, bool FirstOnly,
                      std::vector<TRowFault>& Faults) {
  std::vector<const double*> Starts;
  for (const double* Column : Columns) Starts.push_back(Column + First);
  const char* Fault =
      FaultOf([&] { Component.CalcColumns(Starts, Count, Results + First, Options); });
  if (!Fault) return;
  if (Count == 1) {
    Faults.push_back({First, Fault});
    return;
  }
  // Among a few rows each one alone costs fewer runs (and raises) than
  // halving on down, when many of them fault.
  constexpr size_t kRowByRow = 16;
  if (Count <= kRowByRow) {
    for (size_t Row = First; Row < First + Count; ++Row) {
      FindDoubleFaults(Component, Columns, Row, 1, Results, Options, FirstOnly, Faults);
      if (FirstOnly && !Faults.empty()) return;
    }
    return;
  }
  const size_t Half = Count / 2;
  FindDoubleFaults(Component, Columns, First, Half, Results, Options, FirstOnly, Faults);
  if (FirstOnly && !Faults.empty()) return;
  FindDoubleFaults(Component, Columns, First + Half, Count - Half, Results, Options, FirstOnly, Faults);
}

// The same for double columns, on the double engine (the vector engine, or
// the x87 code for a formula without a vector form): every result is the
// engine's, a faulting row's the masked IEEE value. FirstOnly: only the first
// faulting row is named, and the rows after it may be left unevaluated.
std::vector<TRowFault> EvaluateRows(const TQuorix& Component, const std::vector<const double*>& Columns,
                                    size_t Count, double* Results, unsigned Threads, bool FirstOnly) {
  TBulkOptions Options;
  Options.Threads = Threads;
  Options.Checked = true;
  Options.Precision = TBulkPrecision::Double;
  std::vector<TRowFault> Faults;
  FindDoubleFaults(Component, Columns, 0, Count, Results, Options, FirstOnly, Faults);
  return Faults;
}

// The long double rows name every fault whatever FirstOnly says.
std::vector<TRowFault> EvaluateRows(const TQuorix& Component, const std::vector<const long double*>& Columns,
                                    size_t Count, long double* Results, unsigned Threads, bool /*FirstOnly*/) {
  return EvaluateRows(Component, Columns, Count, Results, Threads);
}

// Reports the faults of a block: warnings, or with Strict an error for the
// first, after which only the rows before it may be written. Returns the
// number of rows that may be written.
template <typename TWhere>
size_t ReportRowFaults(const std::vector<TRowFault>& Faults, size_t Count, bool Strict, TWhere&& Where) {
  for (const TRowFault& Fault : Faults) {
    if (Strict) {
      PrintErrorLine(std::string("error: ") + Fault.Fault + " " + Where(Fault.Row));
      return Fault.Row;
    }
    PrintErrorLine(std::string("warning: ") + Fault.Fault + " " + Where(Fault.Row));
  }
  return Count;
}

// ---- Commands -------------------------------------------------------------------------

// Reads one line of Input without its line end; false at the end.
bool ReadLine(std::FILE* Input, std::string& Line) {
  Line.clear();
  int C = 0;
  while ((C = std::getc(Input)) != EOF && C != '\n') Line += static_cast<char>(C);
  if (C == EOF && Line.empty()) return false;
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return true;
}

bool IsBlankLine(const std::string& Line) {
  return Line.find_first_not_of(" \t") == std::string::npos;
}

std::string Trimmed(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return {};
  return Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
}

// Where the "=" of a line NAME=FORMULA stands, or 0 when the line is a
// formula: only a name (no operator, bracket, comma or blank inside, not
// beginning with a digit or ".") may stand before it, and "==" is none.
size_t DefinitionSplit(const std::string& Line) {
  const size_t Equals = Line.find('=');
  if (Equals == std::string::npos || (Equals + 1 < Line.size() && Line[Equals + 1] == '=')) return 0;
  const std::string Name = Trimmed(Line.substr(0, Equals));
  if (Name.empty() || Name.find_first_of("+-*/^(),<>!= \t") != std::string::npos) return 0;
  if ((Name[0] >= '0' && Name[0] <= '9') || Name[0] == '.') return 0;
  return Equals;
}

bool IsConstantName(const TQuorix& Component, const std::string& Name) {
  const std::string Upper = UpperCased(Name);
  for (const auto& Constant : Component.ConstantList.Items())
    if (Constant->Name == Upper) return true;
  for (int32_t I = 0; I < Component.Constants().Count(); ++I)
    if (UpperCased(Component.Constants().GetConstant(I)->Name) == Upper) return true;
  return false;
}

int RunEval(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands =
      ParseArguments(Arguments, kDoubleOption | kHexOption | kStrictOption | kDigitsOption, "eval", Options);
  if (Options.Help) {
    WriteOut(kEvalUsage);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", "eval"};
  if (Options.Hex && Options.Digits != 0) throw TUsageError{"--hex and --digits exclude each other", "eval"};
  if (Options.Hex && Options.Double) throw TUsageError{"--hex and --double exclude each other", "eval"};

  std::vector<TAssignment> Assignments;
  std::vector<std::string> Names;
  for (size_t I = 1; I < Operands.size(); ++I) {
    Assignments.push_back(SplitAssignment(Operands[I], "eval"));
    Names.push_back(Assignments.back().Name);
  }
  RejectRepeatedNames(Names, "eval");

  auto Format = [&](long double Value) {
    return Options.Hex ? FormatHex(Value) : FormatDecimal(Value, Options.Digits);
  };
  std::vector<Extended> Values;
  std::vector<double> Doubles;
  // The component's value of the current formula, as text.
  auto Evaluated = [&](const TQuorix& Component, const std::string& Where) {
    if (Options.Double) {
      return FormatDecimal(EvaluateIeeeReportingFaults(Component, Doubles, Options.Strict, Where), Options.Digits);
    }
    return Format(EvaluateReportingFaults(Component, Values, Options.Strict, Where));
  };
  TQuorix Component(nullptr);
  // The names are checked before the values: a bad one is the component's
  // exception, whatever the lines hold.
  CompileFormula(Component, Operands[0] != "-" ? Operands[0] : "0", Names);
  for (const TAssignment& A : Assignments) {
    Values.emplace_back(EvaluateValue(A.Name + "=", A.Value, Options.Strict));
    Doubles.push_back(ValueAsDouble(A.Value, Values.back()));
  }
  if (Operands[0] != "-") {
    PrintLine(Evaluated(Component, ""));
    return 0;
  }

  int Status = 0;
  std::string Line;
  for (long LineNumber = 1; ReadLine(stdin, Line); ++LineNumber) {
    if (IsBlankLine(Line)) continue;
    const std::string Where = "line " + std::to_string(LineNumber);
    const size_t Defined = DefinitionSplit(Line);
    const std::string DefinedName = Defined == 0 ? "" : Trimmed(Line.substr(0, Defined));
    if (!DefinedName.empty() && IsConstantName(Component, DefinedName)) {
      PrintErrorLine(Where + ": error: " + UpperCased(DefinedName) + " is a constant");
      Status = 1;
      continue;
    }
    const std::string Prefix = Defined == 0 ? "" : Line.substr(0, Defined + 1);
    if (!TryCompile(Component, Line.substr(Prefix.size()), Names, Prefix, Where + ": ")) {
      Status = 1;
      continue;
    }
    try {
      if (DefinedName.empty()) {
        PrintLine(Evaluated(Component, "in " + Where));
      } else {
        // The value in the arithmetic the lines are evaluated in; a strict
        // fault leaves the name as it was.
        const long double Value =
            Options.Double ? EvaluateIeeeReportingFaults(Component, Doubles, Options.Strict, "in " + Where)
                           : EvaluateReportingFaults(Component, Values, Options.Strict, "in " + Where);
        size_t Index = 0;
        while (Index < Names.size() && UpperCased(Names[Index]) != UpperCased(DefinedName)) ++Index;
        if (Index == Names.size()) {
          Names.push_back(DefinedName);
          Values.emplace_back();
          Doubles.push_back(0);
        }
        Values[Index] = Value;
        Doubles[Index] = static_cast<double>(Value);
      }
    } catch (const TExit& Exit) {  // a strict fault ends this line only
      Status = Exit.Status;
    }
    FlushOut();  // a person typing sees each value at once
  }
  return Status;
}

// The rows of a table in TValue (long double: the x87 code; double: the
// double engine): FROM + i*STEP in TValue arithmetic, a block at a time.
// Bounds holds FROM, TO and STEP; Fixed the values of the other parameters.
template <typename TValue>
int WriteTable(const TQuorix& Component, const TValue (&Bounds)[3], const std::vector<TValue>& Fixed,
               size_t RangeColumn, const std::string& RangeName, const TOptions& Options) {
  const TValue From = Bounds[0];
  const TValue To = Bounds[1];
  const TValue Step = Bounds[2];
  if (!std::isfinite(From) || !std::isfinite(To) || !std::isfinite(Step))
    throw TUsageError{"FROM, TO and STEP must be finite", "table"};
  if (Step == 0) throw TUsageError{"STEP must not be 0", "table"};
  if ((static_cast<long double>(To) - From) * Step < 0) throw TUsageError{"STEP leads away from TO", "table"};

  // Each value is FROM + i*STEP, so no error piles up from row to row; the
  // tolerance keeps TO itself when (TO-FROM)/STEP comes out a hair below a
  // whole number.
  const long double Steps = std::floor((static_cast<long double>(To) - From) / Step + 1e-9L);
  // i must stay exact in the arithmetic (64 bits of significand, or 53) and
  // countable.
  constexpr bool kExtended = std::numeric_limits<TValue>::digits > 53;
  constexpr long double kMaxSteps = kExtended ? 0x1p63L : 0x1p53L;
  if (!(Steps < kMaxSteps)) throw TUsageError{kExtended ? "more than 2^63 rows" : "more than 2^53 rows", "table"};
  const uint64_t Rows = static_cast<uint64_t>(Steps) + 1;

  // One column per parameter; only the range's changes from block to block.
  std::vector<std::vector<TValue>> Columns(Fixed.size());
  std::vector<const TValue*> ColumnStarts;
  const size_t BlockRows = static_cast<size_t>(std::min<uint64_t>(Rows, kBlockRows));
  for (size_t I = 0; I < Columns.size(); ++I) {
    Columns[I].assign(BlockRows, Fixed[I]);
    ColumnStarts.push_back(Columns[I].data());
  }
  std::vector<TValue> Results(BlockRows);
  TValue* X = Columns[RangeColumn].data();
  std::string Out;
  for (uint64_t First = 0; First < Rows; First += BlockRows) {
    const size_t Count = static_cast<size_t>(std::min<uint64_t>(Rows - First, BlockRows));
    for (size_t I = 0; I < Count; ++I) X[I] = From + static_cast<TValue>(First + I) * Step;
    const auto Faults = EvaluateRows(Component, ColumnStarts, Count, Results.data(), Options.Threads, Options.Strict);
    const size_t Good = ReportRowFaults(Faults, Count, Options.Strict, [&](size_t Row) {
      return "at " + RangeName + "=" + FormatDecimal(X[Row], Options.Digits);
    });
    Out.clear();
    for (size_t I = 0; I < Good; ++I) {
      Out += FormatDecimal(X[I], Options.Digits);
      Out += '\t';
      Out += FormatDecimal(Results[I], Options.Digits);
      Out += '\n';
    }
    WriteOut(Out);
    if (Good < Count) throw TExit{1};
  }
  return 0;
}

int RunTable(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands =
      ParseArguments(Arguments, kDoubleOption | kStrictOption | kDigitsOption | kThreadsOption, "table", Options);
  if (Options.Help) {
    WriteOut(kTableUsage);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", "table"};

  std::vector<TAssignment> Assignments;
  std::vector<std::string> Names;
  int RangeIndex = -1;
  for (size_t I = 1; I < Operands.size(); ++I) {
    Assignments.push_back(SplitAssignment(Operands[I], "table"));
    Names.push_back(Assignments.back().Name);
    // ":" is no character of the formula language, so it marks the range.
    if (Assignments.back().Value.find(':') != std::string::npos) {
      if (RangeIndex >= 0) throw TUsageError{"more than one NAME=FROM:TO:STEP", "table"};
      RangeIndex = static_cast<int>(Assignments.size()) - 1;
    }
  }
  if (RangeIndex < 0) throw TUsageError{"missing NAME=FROM:TO:STEP", "table"};
  RejectRepeatedNames(Names, "table");

  const TAssignment& Range = Assignments[RangeIndex];
  std::vector<std::string> Bounds;
  for (size_t Start = 0;;) {
    const size_t Colon = Range.Value.find(':', Start);
    Bounds.push_back(Range.Value.substr(Start, Colon - Start));
    if (Colon == std::string::npos) break;
    Start = Colon + 1;
  }
  if (Bounds.size() != 3)
    throw TUsageError{"expected NAME=FROM:TO:STEP, got \"" + Operands[RangeIndex + 1] + "\"", "table"};

  TQuorix Component(nullptr);
  CompileFormula(Component, Operands[0], Names);

  const std::string Prefix = Range.Name + "=";
  const std::string BoundPrefixes[3] = {Prefix, Prefix + Bounds[0] + ":", Prefix + Bounds[0] + ":" + Bounds[1] + ":"};
  long double ExtendedBounds[3];
  for (size_t I = 0; I < 3; ++I) ExtendedBounds[I] = EvaluateValue(BoundPrefixes[I], Bounds[I], Options.Strict);
  std::vector<long double> Fixed(Assignments.size());
  for (size_t I = 0; I < Assignments.size(); ++I)
    if (static_cast<int>(I) != RangeIndex)
      Fixed[I] = EvaluateValue(Assignments[I].Name + "=", Assignments[I].Value, Options.Strict);

  const size_t RangeColumn = static_cast<size_t>(RangeIndex);
  if (!Options.Double)
    return WriteTable<long double>(Component, ExtendedBounds, Fixed, RangeColumn, Range.Name, Options);
  double DoubleBounds[3];
  for (size_t I = 0; I < 3; ++I) DoubleBounds[I] = ValueAsDouble(Bounds[I], ExtendedBounds[I]);
  std::vector<double> DoubleFixed(Assignments.size());
  for (size_t I = 0; I < Assignments.size(); ++I)
    if (I != RangeColumn) DoubleFixed[I] = ValueAsDouble(Assignments[I].Value, Fixed[I]);
  return WriteTable<double>(Component, DoubleBounds, DoubleFixed, RangeColumn, Range.Name, Options);
}

// ---- map --------------------------------------------------------------------------------

// A bar on stderr for a long map: only when a person watches (stderr is a
// terminal) and the end is known (the input is a file).
class TProgressBar {
 public:
  TProgressBar() {
    struct stat Input {};
    if (isatty(STDERR_FILENO) && fstat(STDIN_FILENO, &Input) == 0 && S_ISREG(Input.st_mode) && Input.st_size > 0)
      Total_ = static_cast<uint64_t>(Input.st_size);
  }
  ~TProgressBar() {
    if (Shown_) std::fprintf(stderr, "\r%*s\r", kWidth + 8, "");  // leave the line clean
  }
  void Show(uint64_t Done) {
    if (Total_ == 0) return;
    const auto Now = std::chrono::steady_clock::now();
    if (Shown_ && Now - Last_ < std::chrono::milliseconds(100)) return;  // redraw ten times a second at most
    Shown_ = true;
    Last_ = Now;
    const uint64_t Part = std::min(Done, Total_);
    const int Filled = static_cast<int>(Part * kWidth / Total_);
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(Filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - Filled), ' ').c_str(),
                 static_cast<int>(Part * 100 / Total_));
  }

 private:
  static constexpr int kWidth = 40;
  uint64_t Total_ = 0;
  bool Shown_ = false;
  std::chrono::steady_clock::time_point Last_;
};

// The input's problem that ends the command once the rows before it are out.
struct TInputError {
  bool Found = false;
  std::string Message;
};

// A field written with a decimal comma as the number readers take it: the
// comma a point, and a point (no part of such a number) a comma, which no
// number has.
std::string WithDecimalPoint(std::string_view Raw) {
  std::string Text(Raw);
  for (char& C : Text) {
    if (C == ',')
      C = '.';
    else if (C == '.')
      C = ',';
  }
  return Text;
}

// The warnings of map: each fault kind is warned for its first rows, and the
// rest are counted in one line at the end, so a file where most rows fault
// does not bury the terminal.
class TFaultWarnings {
 public:
  explicit TFaultWarnings(bool Quiet) : Quiet_(Quiet) {}
  void Add(const char* Fault, long Line) {
    auto Kind = std::find_if(Kinds_.begin(), Kinds_.end(), [&](const TKind& K) { return K.Fault == Fault; });
    if (Kind == Kinds_.end()) Kind = Kinds_.insert(Kinds_.end(), TKind{Fault});
    if (!Quiet_ && Kind->Warned < kWarningsPerKind) {
      ++Kind->Warned;
      PrintErrorLine(std::string("warning: ") + Fault + " at line " + std::to_string(Line));
      return;
    }
    if (Kind->Counted++ == 0) Kind->FirstCountedLine = Line;
  }
  void PrintSummary() const {
    for (const TKind& Kind : Kinds_) {
      if (Kind.Counted == 0) continue;
      const std::string Rows = GroupedThousands(Kind.Counted) + (Kind.Warned > 0 ? " more" : "") +
                               (Kind.Counted == 1 ? " row" : " rows");
      PrintErrorLine("warning: " + Rows + " raised " + WithArticle(Kind.Fault) +
                     (Kind.Counted == 1 ? ", at line " : "; first at line ") + std::to_string(Kind.FirstCountedLine));
    }
  }

 private:
  static constexpr unsigned kWarningsPerKind = 10;
  struct TKind {
    std::string Fault;
    unsigned Warned = 0;
    uint64_t Counted = 0;
    long FirstCountedLine = 0;
  };
  static std::string WithArticle(const std::string& Fault) {
    return (Fault.front() == 'i' || Fault.front() == 'o' ? "an " : "a ") + Fault;
  }
  static std::string GroupedThousands(uint64_t Count) {
    std::string Digits = std::to_string(Count);
    for (size_t At = Digits.size(); At > 3; At -= 3) Digits.insert(At - 3, ",");
    return Digits;
  }
  bool Quiet_;
  std::vector<TKind> Kinds_;
};

// The rows of the CSV input after its header, in TValue (long double: the
// x87 code; double: the double engine), a block at a time: each written as it
// came with its result added. ParameterColumns holds the column of each
// parameter.
template <typename TValue>
int MapRows(const TQuorix& Component, TCsvReader& Reader, const std::vector<size_t>& ParameterColumns,
            const std::vector<std::string>& ColumnNames, const TOptions& Options) {
  const size_t ParameterCount = ParameterColumns.size();
  TProgressBar Progress;
  std::vector<std::vector<TValue>> Columns(ParameterCount, std::vector<TValue>(kBlockRows));
  std::vector<const TValue*> ColumnStarts;
  for (const auto& Column : Columns) ColumnStarts.push_back(Column.data());
  std::vector<TValue> Results(kBlockRows);
  std::string Text;  // the block's records, raw, one after the other
  std::vector<size_t> RecordEnds;
  std::vector<long> RecordLines;
  std::vector<TCsvField> Fields;
  std::string Out;
  TInputError InputError;
  TFaultWarnings Warnings(Options.Quiet);
  bool More = true;
  while (More && !InputError.Found) {
    Text.clear();
    RecordEnds.clear();
    RecordLines.clear();
    size_t Count = 0;
    while (Count < kBlockRows) {
      try {
        if (!Reader.ReadRecord(Text, Fields)) {
          More = false;
          break;
        }
      } catch (const TCsvError& CsvError) {
        InputError = {true, "line " + std::to_string(CsvError.Line) + ", column " + std::to_string(CsvError.Column) +
                                ": " + CsvError.Problem};
        break;
      }
      const long Line = Reader.RecordLine();
      if (Fields.size() != ColumnNames.size()) {
        InputError = {true, "line " + std::to_string(Line) + ": " + std::to_string(Fields.size()) +
                                (Fields.size() == 1 ? " field" : " fields") + " where the first line has " +
                                std::to_string(ColumnNames.size())};
        break;
      }
      for (size_t P = 0; P < ParameterCount && !InputError.Found; ++P) {
        const size_t Column = ParameterColumns[P];
        const std::string_view Raw = std::string_view(Text).substr(Fields[Column].Start, Fields[Column].Length);
        const char* Problem = nullptr;
        if (IsEmptyField(Raw)) {
          if (Options.EmptyIsNaN)
            Columns[P][Count] = std::numeric_limits<TValue>::quiet_NaN();
          else
            Problem = "empty field";
        } else if (Options.DecimalComma) {
          Problem = ReadCsvNumber(WithDecimalPoint(Raw), Columns[P][Count]);
        } else {
          Problem = ReadCsvNumber(Raw, Columns[P][Count]);
        }
        if (Problem)
          InputError = {true, "line " + std::to_string(Line) + ", column " + std::to_string(Column + 1) + " (" +
                                  ColumnNames[Column] + "): " + Problem +
                                  (IsEmptyField(Raw) ? "" : ": " + Excerpt(Raw))};
      }
      if (InputError.Found) break;
      RecordEnds.push_back(Text.size());
      RecordLines.push_back(Line);
      ++Count;
    }
    if (Count == 0) break;

    const auto Faults = EvaluateRows(Component, ColumnStarts, Count, Results.data(), Options.Threads, Options.Strict);
    size_t Good = Count;
    if (Options.Strict) {
      Good = ReportRowFaults(Faults, Count, Options.Strict,
                             [&](size_t Row) { return "at line " + std::to_string(RecordLines[Row]); });
    } else {
      for (const TRowFault& Fault : Faults) Warnings.Add(Fault.Fault, RecordLines[Fault.Row]);
    }
    Out.clear();
    size_t Start = 0;
    for (size_t I = 0; I < Good; ++I) {
      Out.append(Text, Start, RecordEnds[I] - Start);
      Out += Options.Delimiter;
      const size_t ValueStart = Out.size();
      Out += FormatDecimal(Results[I], Options.Digits);
      if (Options.DecimalComma) std::replace(Out.begin() + static_cast<std::ptrdiff_t>(ValueStart), Out.end(), '.', ',');
      Out += '\n';
      Start = RecordEnds[I];
    }
    WriteOut(Out);
    if (Good < Count) return 1;
    Progress.Show(Reader.BytesRead());
  }
  Warnings.PrintSummary();
  if (InputError.Found) {
    PrintErrorLine("error: " + InputError.Message);
    return 1;
  }
  return 0;
}

int RunMap(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands =
      ParseArguments(Arguments,
                     kDoubleOption | kStrictOption | kDigitsOption | kThreadsOption | kNameOption | kQuietOption |
                         kDelimiterOption | kDecimalCommaOption | kEmptyOption | kRenameOption,
                     "map", Options);
  if (Options.Help) {
    WriteOut(kMapUsage);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", "map"};
  if (Operands.size() > 1) throw TUsageError{"unexpected argument \"" + Operands[1] + "\"", "map"};
  if (Options.DecimalComma && Options.Delimiter == ',')
    throw TUsageError{"--decimal-comma needs --delimiter ; | or tab", "map"};

  TCsvReader Reader(stdin, Options.Delimiter);
  std::string HeaderText;
  std::vector<TCsvField> HeaderFields;
  try {
    if (!Reader.ReadRecord(HeaderText, HeaderFields)) {
      PrintErrorLine("error: the input has no header line");
      return 1;
    }
  } catch (const TCsvError& Error) {
    PrintErrorLine("error: line " + std::to_string(Error.Line) + ", column " + std::to_string(Error.Column) +
                   ": " + Error.Problem);
    return 1;
  }
  // A byte-order mark is no part of the first column's name.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(HeaderText).starts_with(kByteOrderMark)) {
    HeaderText.erase(0, kByteOrderMark.size());
    HeaderFields[0].Length -= kByteOrderMark.size();
    for (size_t I = 1; I < HeaderFields.size(); ++I) HeaderFields[I].Start -= kByteOrderMark.size();
  }
  std::vector<std::string> ColumnNames;
  for (const TCsvField& Field : HeaderFields)
    ColumnNames.push_back(Unquoted(std::string_view(HeaderText).substr(Field.Start, Field.Length)));
  for (size_t I = 0; I < ColumnNames.size(); ++I) {
    if (UpperCased(ColumnNames[I]) != UpperCased(Options.Name)) continue;
    PrintErrorLine("error: column " + std::to_string(I + 1) + " is named '" + ColumnNames[I] +
                   "' already: give the result another name with --name");
    return 1;
  }
  for (const auto& [Old, New] : Options.Renames) {
    bool Found = false;
    for (std::string& Name : ColumnNames) {
      if (UpperCased(Name) != UpperCased(Old)) continue;
      Name = New;
      Found = true;
    }
    if (!Found) {
      PrintErrorLine("error: --rename " + Old + "=" + New + ": the input has no column " + Old);
      return 1;
    }
  }
  auto ColumnsNamed = [&](const std::string& UpperName) {
    std::vector<size_t> Found;
    for (size_t I = 0; I < ColumnNames.size(); ++I)
      if (UpperCased(ColumnNames[I]) == UpperName) Found.push_back(I);
    return Found;
  };

  // The formula's names become parameters as far as a column carries them.
  TQuorix Component(nullptr);
  Component.AddStandardFunctions();
  // The formula would read such a name as the constant and never the column.
  for (size_t I = 0; I < ColumnNames.size(); ++I) {
    if (!IsConstantName(Component, ColumnNames[I])) continue;
    PrintErrorLine("error: column " + std::to_string(I + 1) + " '" + ColumnNames[I] +
                   "' has the name of the constant " + UpperCased(ColumnNames[I]) + ": rename the column");
    return 1;
  }
  Component.SetFormula(Operands[0]);
  Component.Parameters().Clear();
  TQuorixError Error;
  CompileKnowing(Component, [&](const std::string& Name) { return !ColumnsNamed(UpperCased(Name)).empty(); }, Error);
  if (Error.Code != 0) {
    ReportCompileError(Component, Error, "", Operands[0]);
    return 1;
  }
  const size_t ParameterCount = static_cast<size_t>(Component.Parameters().Count());
  std::vector<size_t> ParameterColumns;
  for (size_t I = 0; I < ParameterCount; ++I) {
    const std::string Name = Component.Parameters()[static_cast<int32_t>(I)];
    const auto Found = ColumnsNamed(Name);
    if (Found.size() > 1) {
      PrintErrorLine("error: columns " + std::to_string(Found[0] + 1) + " and " + std::to_string(Found[1] + 1) +
                     " both name parameter " + Name);
      return 1;
    }
    ParameterColumns.push_back(Found[0]);
  }

  WriteOut(HeaderText + Options.Delimiter + CsvField(Options.Name, Options.Delimiter) + "\n");

  if (Options.Double) return MapRows<double>(Component, Reader, ParameterColumns, ColumnNames, Options);
  return MapRows<long double>(Component, Reader, ParameterColumns, ColumnNames, Options);
}

int RunCode(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands = ParseArguments(Arguments, 0, "code", Options);
  if (Options.Help) {
    WriteOut(kCodeUsage);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", "code"};
  const std::vector<std::string> Names(Operands.begin() + 1, Operands.end());
  for (const std::string& ParameterName : Names)
    if (ParameterName.find('=') != std::string::npos)
      throw TUsageError{"code takes parameter names without values, got \"" + ParameterName + "\"", "code"};
  RejectRepeatedNames(Names, "code");

  TQuorix Component(nullptr);
  CompileFormula(Component, Operands[0], Names);
  WriteOut(DisassembleImage(Component.CodeBuffer, Component.CodeLength));
  PrintLine("CodeLength " + std::to_string(Component.CodeLength));
  PrintLine("SlotCount " + std::to_string(Component.SlotCount));
  PrintLine("CodeEstimate " + std::to_string(Component.CodeEstimate));
  PrintLine("SlotEstimate " + std::to_string(Component.SlotEstimate));
  PrintLine("RegisterFlags " + std::to_string(Component.RegisterFlags));
  PrintLine(std::string("SpillMode ") + (Component.SpillMode ? "true" : "false"));
  return 0;
}

int RunDiff(const std::vector<std::string>& Arguments) {
  TOptions Options;
  const auto Operands = ParseArguments(Arguments, kStrictOption | kDigitsOption | kEvalOption, "diff", Options);
  if (Options.Help) {
    WriteOut(kDiffUsage);
    return 0;
  }
  if (Operands.empty()) throw TUsageError{"missing FORMULA", "diff"};
  if (Operands.size() < 2) throw TUsageError{"missing NAME", "diff"};
  std::vector<TAssignment> Assignments;
  std::vector<std::string> Names;
  for (size_t I = 2; I < Operands.size(); ++I) {
    Assignments.push_back(SplitAssignment(Operands[I], "diff"));
    Names.push_back(Assignments.back().Name);
  }
  if (!Assignments.empty() && !Options.Eval) throw TUsageError{"NAME=VALUE needs --eval", "diff"};
  RejectRepeatedNames(Names, "diff");

  TQuorix Component(nullptr);
  if (Options.Eval) {
    CompileFormula(Component, Operands[0], Names);
  } else {
    // Without values the formula's names are its parameters.
    Component.AddStandardFunctions();
    Component.SetFormula(Operands[0]);
    TQuorixError Error;
    Component.Compile(Error);
    if (Error.Code != 0) {
      ReportCompileError(Component, Error, "", Operands[0]);
      return 1;
    }
  }
  TQuorix Derivative(nullptr);
  TQuorixError Error;
  Component.CompileDerivative(Operands[1], Derivative, Error);
  if (Error.Code != 0) {
    ReportCompileError(Component, Error, "", Operands[0]);
    return 1;
  }
  PrintLine(Derivative.Formula());
  if (!Options.Eval) return 0;
  std::vector<Extended> Values;
  for (const TAssignment& A : Assignments)
    Values.emplace_back(EvaluateValue(A.Name + "=", A.Value, Options.Strict));
  PrintLine(FormatDecimal(EvaluateReportingFaults(Derivative, Values, Options.Strict, ""), Options.Digits));
  return 0;
}

// Commands without operands: functions, constants.
void RequireNoOperands(const std::vector<std::string>& Arguments, unsigned Allowed, const std::string& Command,
                       TOptions& Options) {
  const auto Operands = ParseArguments(Arguments, Allowed, Command, Options);
  if (!Options.Help && !Operands.empty()) throw TUsageError{"unexpected argument \"" + Operands[0] + "\"", Command};
}

int RunFunctions(const std::vector<std::string>& Arguments) {
  TOptions Options;
  RequireNoOperands(Arguments, 0, "functions", Options);
  if (Options.Help) {
    WriteOut(kFunctionsUsage);
    return 0;
  }
  TQuorix Component(nullptr);
  Component.AddStandardFunctions();
  TStringList Listing;
  Component.ListFunctions(Listing);
  for (int32_t I = 0; I < Listing.Count(); ++I) PrintLine(Listing[I]);
  return 0;
}

int RunConstants(const std::vector<std::string>& Arguments) {
  TOptions Options;
  RequireNoOperands(Arguments, kDigitsOption, "constants", Options);
  if (Options.Help) {
    WriteOut(kConstantsUsage);
    return 0;
  }
  TQuorix Component(nullptr);
  for (const auto& Constant : Component.ConstantList.Items())
    PrintLine(Constant->Name + "\t" + FormatDecimal(Constant->Value, Options.Digits));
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
    {"map", RunMap, kMapUsage},
    {"code", RunCode, kCodeUsage},
    {"diff", RunDiff, kDiffUsage},
    {"functions", RunFunctions, kFunctionsUsage},
    {"constants", RunConstants, kConstantsUsage},
};

const TCommand* FindCommand(std::string_view CommandName) {
  for (const TCommand& Command : kCommands)
    if (CommandName == Command.Name) return &Command;
  return nullptr;
}

int Run(const std::vector<std::string>& Arguments) {
  if (Arguments.empty()) throw TUsageError{"missing COMMAND", ""};
  const std::string& First = Arguments[0];
  if (First == "--help" || First == "-h") {
    WriteOut(kToolUsage);
    return 0;
  }
  if (First == "--version") {
    if (Arguments.size() > 1) throw TUsageError{"unexpected argument \"" + Arguments[1] + "\"", ""};
    PrintLine("quorix " QUORIX_VERSION);
    return 0;
  }
  if (First == "help") {  // quorix help [COMMAND]
    if (Arguments.size() == 1) {
      WriteOut(kToolUsage);
      return 0;
    }
    const TCommand* Command = FindCommand(Arguments[1]);
    if (!Command || Arguments.size() > 2) throw TUsageError{"unknown command " + Arguments[1], ""};
    WriteOut(Command->Usage);
    return 0;
  }
  const TCommand* Command = FindCommand(First);
  if (!Command) throw TUsageError{"unknown command " + First, ""};
  return Command->Run(std::vector<std::string>(Arguments.begin() + 1, Arguments.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Faults of an evaluation must come back as infinities and NaNs with their
  // status flags set, never as a trap.
  fedisableexcept(FE_ALL_EXCEPT);
  int Status = 0;
  int OutputError = 0;
  try {
    Status = Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const TUsageError& Error) {
    const std::string Command = Error.Command.empty() ? "quorix" : "quorix " + Error.Command;
    PrintErrorLine(Command + ": " + Error.Problem + " (see '" + Command + " --help')");
    Status = 2;
  } catch (const TExit& Exit) {
    Status = Exit.Status;
  } catch (const Exception& Error) {  // EParametersError, ETranslationError, ...
    PrintErrorLine("error: " + Error.Message());
    Status = 1;
  } catch (const std::bad_alloc&) {
    PrintErrorLine("error: out of memory");
    Status = 1;
  } catch (const TOutputLost& Lost) {
    OutputError = Lost.Error;
  }
  // What is still buffered goes now; a write that failed before sets the
  // stream's error flag, whoever made it.
  if (OutputError == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
    OutputError = errno != 0 ? errno : EIO;
  }
  if (OutputError != 0) {
    PrintErrorLine(std::string("error: cannot write the output: ") + std::strerror(OutputError));
    Status = 1;
  }
  return Status;
}
