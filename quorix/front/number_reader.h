// Number literals and the character classes the scanner shares with them.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/extended.h"

namespace quorix {

// "(" 1, ")" 2, "+" "-" 3, "*" "/" 4, "^" 5, every other character 100.
uint8_t CharPriority(char Ch);

// The comparison operators of the standard set: "<", "<=", ">", ">=", "=",
// "<>". They bind more loosely than "+" and "-", and more tightly than the
// brackets and commas below them on the operator stack (priority 1).
constexpr uint8_t kComparisonPriority = 2;
// "<", ">" and "=": operator characters where the standard set is on, name
// characters elsewhere.
bool IsComparisonChar(char Ch);
// The priority of an operator of one or two characters: CharPriority of a
// one-character arithmetic operator, kComparisonPriority of a comparison,
// 100 for anything else.
uint8_t OperatorPriority(std::string_view Operator);

// 0 decimal, 1 "0B", 3 "0O", 4 "0X" (exact, upper case; texts shorter than 2 give 0).
int RadixOf(std::string_view Text);

struct TNumberRead {
  Extended Value;
  int32_t Length = 0;  // characters, prefix included
  bool Failed = false;
};

// Reads the number that starts at the 1-based Position of Text. With
// Comparisons a prefixed number also ends at "<", ">" and "=".
TNumberRead ReadNumber(std::string_view Text, int32_t Position, bool Comparisons = false);

}  // namespace quorix
