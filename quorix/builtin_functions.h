// The 36 built-in functions, registered by every new component.
#pragma once

// Not a forward declaration: the first declaration a file sees fixes a
// class's visibility, and TQuorix is exported from a shared build.
#include "quorix/quorix.h"

namespace quorix {

// Calls AddFunction once per built-in row, in the table's order.
void RegisterBuiltinFunctions(TQuorix& Component);

}  // namespace quorix
