// Number literals and the character classes the scanner shares with them.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/extended.h"

namespace quorix {

// "(" 1, ")" 2, "+" "-" 3, "*" "/" 4, "^" 5, every other character 100.
uint8_t CharPriority(char Ch);

// 0 decimal, 1 "0B", 3 "0O", 4 "0X" (exact, upper case; texts shorter than 2 give 0).
int RadixOf(std::string_view Text);

struct TNumberRead {
  Extended Value;
  int32_t Length = 0;  // characters, prefix included
  bool Failed = false;
};

// Reads the number that starts at the 1-based Position of Text.
TNumberRead ReadNumber(std::string_view Text, int32_t Position);

}  // namespace quorix
