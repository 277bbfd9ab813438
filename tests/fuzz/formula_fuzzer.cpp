// Fuzz target: arbitrary bytes as a formula with its parameter names and user
// constants (the sections of formula_input.h). Every input is compiled on a
// fresh component; Compile must either refuse it with a proper error or
// produce code that runs through every entry under the caller's control word
// (all exceptions masked, fuzzed rounding and precision) and keeps the x87
// unit, the estimates and the bits of its result as required.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "formula_input.h"
#include "fuzz_checks.h"
#include "platform/dialogs.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

using namespace fuzz_input;

char Upper(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }

// SourcePosition points into the text as typed at what Position points at
// in the stored one: the same character, or for a blank that joined two
// operands (error 3) the blank before the stored character; past the end,
// right after the last character typed that is no blank.
void CheckSourcePosition(const TQuorix& Q, const TQuorixError& Error, const std::string& Typed) {
  const auto Length = static_cast<int32_t>(Q.Formula().size());
  if (Error.Position == 0) {
    FUZZ_REQUIRE(Error.SourcePosition == 0, Q, "a SourcePosition without a Position");
    return;
  }
  const int32_t At = Error.SourcePosition - 1;
  FUZZ_REQUIRE(At >= 0 && At <= static_cast<int32_t>(Typed.size()), Q,
               "SourcePosition " + std::to_string(Error.SourcePosition) + " in a typed text of " +
                   std::to_string(Typed.size()));
  if (Error.Position > Length) {
    const size_t LastTyped = Typed.find_last_not_of(' ');
    FUZZ_REQUIRE(LastTyped != std::string::npos && static_cast<size_t>(At) == LastTyped + 1, Q,
                 "SourcePosition past the end");
    return;
  }
  const char Stored = Q.Formula()[static_cast<size_t>(Error.Position - 1)];
  if (Typed[static_cast<size_t>(At)] == ' ') {
    const size_t Next = Typed.find_first_not_of(' ', static_cast<size_t>(At));
    FUZZ_REQUIRE(Error.Code == 3 && At > 0 && Typed[static_cast<size_t>(At - 1)] != ' ' &&
                     Next != std::string::npos && Upper(Typed[Next]) == Stored,
                 Q, "SourcePosition at a blank");
  } else {
    FUZZ_REQUIRE(Upper(Typed[static_cast<size_t>(At)]) == Stored, Q, "SourcePosition at another character");
  }
}
using fuzz_checks::Broken;

// External routines for the EXT functions: they must not throw.
long double SumOfArguments(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t I = 0; I <= High; ++I) Sum += static_cast<long double>(Args[I]);
  return Sum;
}

long double DifferenceOfTwo(const Extended* Args, int32_t High) {
  return High >= 1 ? static_cast<long double>(Args[1]) - static_cast<long double>(Args[0]) : 0.0L;
}

// fact and bico loop once per unit of their argument (up to 1755 times; larger
// ones are settled before the loop); unless the input asks for its values as
// they come, they get small whole ones, which the loops count through.
Extended Tamed(const Extended& Value) {
  const long double V = Value;
  if (!(V > -1e6L && V < 1e6L)) return 3.0L;
  return static_cast<long double>(static_cast<int32_t>(V) % 13);
}

void Split(const std::string& Line, std::string& Name, std::string& Text) {
  const size_t Equals = Line.find('=');
  Name = Line.substr(0, Equals);
  Text = Equals == std::string::npos ? std::string() : Line.substr(Equals + 1);
}

void RunOne(const TFormulaInput& Input) {
  const uint8_t Options = Input.Tail.empty() ? 0 : static_cast<uint8_t>(Input.Tail[0]);
  const uint8_t Rounding = Input.Tail.size() < 2 ? 0 : static_cast<uint8_t>(Input.Tail[1]);
  // Rounding control in bits 10-11; bits 2-3 of the byte choose the precision
  // control: 0 and 3 64 bits (the default), 1 24 bits, 2 53 bits.
  constexpr uint16_t kPrecisionControl[] = {3, 0, 2, 3};
  const auto Control =
      static_cast<uint16_t>(0x007F | ((Rounding & 3) << 10) | (kPrecisionControl[(Rounding >> 2) & 3] << 8));
  TValueSource Values(Input.Tail.size() > 2 ? std::string_view(Input.Tail).substr(2) : std::string_view());

  TQuorix Q(nullptr);
  if ((Options & kRejectSomeNames) != 0) {
    Q.OnValidateParameter = [](TQuorix*, std::string Name, bool& Valid) {
      Valid = !Name.empty() && Name[0] != 'Z' && static_cast<unsigned char>(Name[0]) < 0x80;
    };
  }
  if ((Options & kTranslateMessages) != 0) {
    Q.OnGetErrorText = [](TQuorix*, int32_t Code, std::string& Text) {
      Text = Code == 3 ? std::string() : "Fehler " + std::to_string(Code);
    };
  }
  if ((Options & kStandardSet) != 0) Q.AddStandardFunctions();
  if ((Options & kExternalFunctions) != 0) {
    Q.AddFunction("ext", -1, "Sum of the arguments", SumOfArguments);
    Q.AddFunction("ext2", 2, "Second minus first", DifferenceOfTwo);
  }
  for (const std::string& Name : Input.Konstanten) Q.AddConstant(Name, "fuzzed", Values.Next());
  for (const std::string& Line : Input.Constants) {
    std::string Name, Text;
    Split(Line, Name, Text);
    const int32_t Before = Q.Constants().Count();
    try {
      Q.Constants().Add(Name, Text, Values.Next());
      FUZZ_REQUIRE(!fuzz_checks::IsBadConstantName(Name), Q, "constant name \"" + Name + "\" accepted");
    } catch (const EConstantsError& Fault) {
      FUZZ_REQUIRE(fuzz_checks::IsBadConstantName(Name), Q, "EConstantsError for \"" + Name + "\"");
      FUZZ_REQUIRE(Fault.Message() == "Illegal character in constants name or first character invalid !", Q,
                   "message " + Fault.Message());
      FUZZ_REQUIRE(Q.Constants().Count() == Before, Q, "a refused constant changed the list");
    }
  }
  if ((Options & kSetParameters) != 0) {
    TStringList Lines;
    for (const std::string& Name : Input.Parameters) Lines.Add(Name);
    Q.SetParameters(Lines);
  } else {
    for (const std::string& Name : Input.Parameters) Q.Parameters().Add(Name);
  }
  Q.SetFormula(Input.Formula);

  TQuorixError Error;
  Error.Code = 99;  // EParametersError leaves the record as it was
  try {
    Q.Compile(Error);
  } catch (const EParametersError& Fault) {
    fuzz_checks::CheckParametersError(Q, Fault);
    FUZZ_REQUIRE(Error.Code == 99, Q, "EParametersError changed the error record");
    return;
  }
  if (Error.Code != 0) {
    fuzz_checks::CheckRefused(Q, Error);
    CheckSourcePosition(Q, Error, Input.Formula);
    return;
  }
  fuzz_checks::CheckCompiled(Q, Error);

  if ((Options & kRecompile) != 0) {
    const std::vector<uint8_t> Code(Q.CodeBuffer, Q.CodeBuffer + Q.CodeLength);
    const int32_t Slots = Q.SlotCount;
    TQuorixError Again;
    try {
      Q.Compile(Again);
    } catch (const EParametersError& Fault) {
      // A name such as X.Y compiles once and is then an entry Compile refuses.
      fuzz_checks::CheckParametersError(Q, Fault);
      return;
    }
    FUZZ_REQUIRE(Again.Code == 0, Q, "a compiled formula failed to compile again: " + Again.Message);
    fuzz_checks::CheckCompiled(Q, Again);
    FUZZ_REQUIRE(Q.SlotCount == Slots && std::vector<uint8_t>(Q.CodeBuffer, Q.CodeBuffer + Q.CodeLength) == Code, Q,
                 "compiling again gave other code");
  }

  const bool CountedLoop = fuzz_checks::HasCountedLoop(Q);
  std::vector<Extended> Arguments;
  for (int32_t I = 0; I < Q.Parameters().Count(); ++I) {
    const Extended V = Values.Next();
    Arguments.push_back(CountedLoop && (Options & kLongLoops) == 0 ? Tamed(V) : V);
  }
  fuzz_checks::CheckEvaluation(Q, Arguments, Control);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Quiet = [] {
    // The not-compiled routines would print their message box to stderr.
    SetMessageHandler([](const std::string&, TMsgDlgType, TMsgDlgButtons) { return mrOk; });
    return true;
  }();
  (void)Quiet;
  static TEvaluationWatchdog Watchdog;
  try {
    RunOne(Parse(Data, Size));
  } catch (const std::exception& Fault) {
    std::fprintf(stderr, "\n*** unexpected exception: %s\n", Fault.what());
    std::abort();
  }
  return 0;
}
