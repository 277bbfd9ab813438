// The x87 code templates of the 27 built-in functions whose arguments stay on
// the x87 stack. Constant data shared by all components.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorix {

struct TFunctionTemplate {
  std::string_view Name;  // lower case, as registered
  std::span<const uint8_t> Bytes;
};

// The template of a built-in function by its lower-case name; an empty span
// when it has none.
std::span<const uint8_t> FunctionTemplate(std::string_view Name);

}  // namespace quorix
