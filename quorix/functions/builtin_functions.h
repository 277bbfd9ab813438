// The built-in functions, registered by every new component.
#pragma once

// Not a forward declaration: the first declaration a file sees fixes a
// class's visibility, and TQuorix is exported from a shared build.
#include "quorix/quorix.h"

namespace quorix {

// Gives the component the built-in rows, in the table's order: the records
// of every component until it changes its own (AddFunction).
void RegisterBuiltinFunctions(TQuorix& Component);

// The built-in records every new component shares.
const TFunctionsList& BuiltinFunctions();

}  // namespace quorix
