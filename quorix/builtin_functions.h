// The 36 built-in functions, registered by every new component.
#pragma once

class TQuorix;

// Calls AddFunction once per built-in row, in the table's order.
void RegisterBuiltinFunctions(TQuorix& Component);
