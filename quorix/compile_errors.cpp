// The eleven compile error messages and their hook, OnGetErrorText.
#include <array>

#include "quorix/quorix.h"

namespace quorix {

namespace {
// Indexed by code - 1. The blank before each "!" belongs to the text.
constexpr std::array<const char*, 11> kErrorMessages = {
    "No matching open bracket !",       // 1
    "Closing bracket expected !",       // 2 (never reported)
    "Operator or function expected !",  // 3
    "Too many parameters for",          // 4
    "Not enough parameters for",        // 5
    "Operator expected !",              // 6
    "Unknown parameter",                // 7
    "No value defined for parameter",   // 8 (never reported)
    "Value conversion error",           // 9 (never reported)
    "Formula not defined",              // 10
    "Error in number constant",         // 11
};
}  // namespace

std::string TQuorix::GetErrorText(int32_t Code) {
  if (Code < 1 || Code > static_cast<int32_t>(kErrorMessages.size())) return {};
  std::string Text = kErrorMessages[static_cast<size_t>(Code - 1)];
  if (OnGetErrorText) OnGetErrorText(this, Code, Text);
  return Text;
}

}  // namespace quorix
