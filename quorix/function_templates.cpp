// PLACEHOLDER until the templates land.
#include "quorix/function_templates.h"
std::span<const uint8_t> FunctionTemplate(std::string_view) { return {}; }
