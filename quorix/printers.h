// Printers of the intermediate forms, for test failures and the tools.
#pragma once

#include <string>

// Not a forward declaration: the first declaration a file sees fixes a
// class's visibility, and TQuorix and TResortedList are exported from a shared build.
#include "quorix/quorix.h"

namespace quorix {

std::string PrintTokens(const TQuorix& Component);   // one token per line
std::string PrintPostfix(const TQuorix& Component);  // one item per line
std::string PrintTree(const TResortedList* Root);    // indented, one node per line

}  // namespace quorix
