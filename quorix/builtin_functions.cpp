// PLACEHOLDER until the built-in table lands.
#include "quorix/builtin_functions.h"
void RegisterBuiltinFunctions(TQuorix&) {}
