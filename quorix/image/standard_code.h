// The x87 code of the standard set: the templates of its functions, the
// sequences of the comparison operators and the test that lets if(c,a,b)
// run one arm only. Constant data shared by all components. Internal to code
// generation; quorix.h does not include this header.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorix/function_registry.h"

namespace quorix {

// Each template of the set, as the function catalogue's rows point at it.
// Sum, And, Or are copied after mov ebx, A (ArgsByEBX); the others find
// their arguments on the x87 stack.
struct TStandardTemplates {
  std::span<const uint8_t> Floor, Ceil, Round, Trunc, Frac, Mod, Atan2, Hypot, Cbrt, Clamp, Sum, And, Or, Not;
};
extern const TStandardTemplates kStandardTemplates;

// The template of a standard function by its lower-case name; an empty span
// when it has none (if: its code is the choice's, below).
std::span<const uint8_t> StandardTemplate(std::string_view Name);

// ---- Comparison operators -------------------------------------------------------

// "<", "<=", ">", ">=", "=", "<>".
bool IsComparisonOperator(std::string_view Operator);

// The code of a comparison on the two values on top of the x87 stack: in the
// normal form the left operand is in ST(1) and the right one in ST(0), in the
// reversed form the other way round. Leaves 1 or 0 in their place; false
// for a NaN operand, except "<>". Empty for any other operator.
struct TComparisonCode {
  std::array<uint8_t, 16> Bytes{};
  size_t Length = 0;
  std::span<const uint8_t> View() const { return {Bytes.data(), Length}; }
};
TComparisonCode ComparisonCode(std::string_view Operator, bool ReversedForm);
// The longest of the forms, for the size pass.
int32_t ComparisonCodeSize(std::string_view Operator);

// ---- if(c, a, b) ------------------------------------------------------------------

// The record of if: its Code is ChoiceTest().data(), so a function
// registered again under the name is no longer a choice.
bool IsChoiceFunction(const TFunction& Function);

// With c in ST(0): a NaN c stays as the result (jp to the end), otherwise c
// is dropped and c = 0 jumps to the second arm (je); the first arm follows.
// The jumps are near ones, whatever the arms' length.
std::span<const uint8_t> ChoiceTest();
constexpr int32_t kChoiceNaNJumpField = 6;   // rel32 of jp, to the end
constexpr int32_t kChoiceZeroJumpField = 14;  // rel32 of je, to the second arm
// After the first arm: jmp rel32 to the end.
constexpr std::array<uint8_t, 5> kChoiceSkip = {
    0xE9, 0x00, 0x00, 0x00, 0x00,  // 0 jmp rel32
};
constexpr int32_t kChoiceSkipField = 1;
// The bytes the choice writes besides its arms: the size pass counts them.
int32_t ChoiceCodeSize();

}  // namespace quorix
