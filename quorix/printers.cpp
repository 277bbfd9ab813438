// PLACEHOLDER until the printers land.
#include "quorix/printers.h"
#include "quorix/quorix.h"
std::string PrintTokens(const TQuorix&) { return {}; }
std::string PrintPostfix(const TQuorix&) { return {}; }
std::string PrintTree(const TResortedList*) { return {}; }
const char* PartKindName(TPartKind) { return ""; }
