// The x87 code templates of the built-in functions whose arguments stay on
// the x87 stack. Constant data shared by all components; the function
// catalogue's rows point at them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorix {

// Each template, as the catalogue's rows (quorix/functions/function_catalogue.cpp)
// point at it.
struct TBuiltinTemplates {
  std::span<const uint8_t> Sin, Cos, Tan, Cotan, Arcsin, Arccos, Arctan, Sinh, Cosh, Tanh, Arcsinh, Arccosh,
      Arctanh, Log10, Log2, Log, Ln, Exp, Sqr, Sqrt, Abs, Sign, Negate, Step, Rect, Fact, Bico;
};
extern const TBuiltinTemplates kBuiltinTemplates;

// The template of a built-in function by its lower-case name; an empty span
// when it has none.
std::span<const uint8_t> FunctionTemplate(std::string_view Name);

}  // namespace quorix
