// The standard set: the functions a component registers when asked
// (AddStandardFunctions), after the 36 built-in ones and in this order. Their
// code is in standard_code.cpp; the comparison operators that come with the
// set are read by the tokenizer and the postfix conversion.
#include <cstdint>
#include <span>

#include "quorix/functions/builtin_functions.h"
#include "quorix/quorix.h"
#include "quorix/image/standard_code.h"

namespace quorix {

namespace {

enum class TPassing : uint8_t {
  OnStack,  // a template on the arguments in ST(0), ST(1), ...
  ByEBX,    // mov edx, n; mov ebx, A; the template on the argument block
  Choice,   // if: the arms are emitted around the test, one of them runs
};

struct TStandardRow {
  const char* Name;
  int32_t ParamCount;
  uint8_t StackNeed;
  TPassing Passing;
  uint8_t Flags;
  const char* Description;
};

constexpr uint8_t kBlockRegisters = kUsesEBX | kUsesECX | kUsesEDX;

// StackNeed: the x87 registers the code takes beyond its arguments (beyond
// its result for the block functions). Flags: fnstsw ax changes EAX (mod,
// hypot, cbrt); the block functions count in ECX and EDX and address the
// block through EBX.
constexpr TStandardRow kStandardRows[] = {
    {"floor", 1, 0, TPassing::OnStack, 0, "Returns the largest whole number not above x (floor(-2.5) = -3)."},
    {"ceil", 1, 0, TPassing::OnStack, 0, "Returns the smallest whole number not below x (ceil(-2.5) = -2)."},
    {"round", 1, 3, TPassing::OnStack, 0,
     "Rounds x to the nearest whole number, halves away from zero (round(-2.5) = -3)."},
    {"trunc", 1, 0, TPassing::OnStack, 0, "Returns the whole part of x, rounded toward zero (trunc(-2.5) = -2)."},
    {"frac", 1, 1, TPassing::OnStack, 0, "Returns the fractional part of x: x - trunc(x)."},
    {"mod", 2, 0, TPassing::OnStack, kChangesEAX,
     "Returns the remainder of x/y with the sign of x (mod(-7,3) = -1), exact."},
    {"atan2", 2, 0, TPassing::OnStack, 0,
     "Returns the angle of the point (x, y) in radians, -PI..PI (y is first parameter)."},
    {"hypot", 2, 2, TPassing::OnStack, kChangesEAX, "Returns sqrt(x^2 + y^2), without overflow for large x and y."},
    {"cbrt", 1, 3, TPassing::OnStack, kChangesEAX, "Returns the cube root of x (cbrt(-8) = -2)."},
    {"clamp", 3, 0, TPassing::OnStack, 0, "Returns x limited to lo..hi: lo if x < lo, hi if x > hi (clamp(x,lo,hi))."},
    {"sum", -1, 1, TPassing::ByEBX, kBlockRegisters, "Returns the sum of all values in the array"},
    {"and", -1, 1, TPassing::ByEBX, kBlockRegisters, "Returns 1 if no value in the array is 0, else 0"},
    {"or", -1, 1, TPassing::ByEBX, kBlockRegisters, "Returns 1 if a value in the array is not 0, else 0"},
    {"not", 1, 1, TPassing::OnStack, 0, "Returns 1 if x = 0, else 0"},
    {"if", 3, 1, TPassing::Choice, 0, "Returns a if c is not 0, else b; only that one is computed (if(c,a,b))"},
};

// The rows registered into Functions, as AddFunction does it.
void RegisterStandardRows(TFunctionsList& Functions) {
  for (const TStandardRow& Row : kStandardRows) {
    // No built-in shares a name with the set, so a record of that name is the
    // user's own: it stays, whether it came before the set or after it.
    if (Functions.Exists(Row.Name)) continue;
    std::span<const uint8_t> Code = StandardTemplate(Row.Name);
    int32_t CodeSize = static_cast<int32_t>(Code.size());
    if (Row.Passing == TPassing::Choice) {
      // The record stands for the test; the size pass counts the test and
      // the jump after the first arm.
      Code = ChoiceTest();
      CodeSize = ChoiceCodeSize();
    }
    const uint8_t ByEBX = Row.Passing == TPassing::ByEBX ? 1 : 0;
    Functions.Add(Row.Name, Row.ParamCount, Row.StackNeed, /*ArgsOnStack=*/ByEBX != 0 ? 0 : 1, Row.Description,
                  CodeSize, /*Steps=*/0, Code.data(), /*Reserved=*/0, /*SaveFPU=*/0, /*External=*/0, ByEBX,
                  Row.Flags);
  }
}

// The built-in records and the set's, made once and shared like the built-in
// ones alone: a million components with the set hold one list of records.
const TFunctionsList& BuiltinAndStandardFunctions() {
  static const TFunctionsList* const Registry = [] {
    auto* Built = new TFunctionsList;  // never destroyed: static components outlive it
    Built->ShareRecords(BuiltinFunctions());
    RegisterStandardRows(*Built);
    return Built;
  }();
  return *Registry;
}

}  // namespace

void TQuorix::AddStandardFunctions() {
  // A registry still as created shares the list with the set; one changed by
  // the user's own registrations gets the rows added to it.
  if (Functions.SharesRecordsWith(BuiltinFunctions())) {
    Functions.ShareRecords(BuiltinAndStandardFunctions());
  } else if (!Functions.SharesRecordsWith(BuiltinAndStandardFunctions())) {
    RegisterStandardRows(Functions);
  }
  StandardFunctions_ = true;
}

}  // namespace quorix
