// Printers of the intermediate forms, for test failures and the tools.
#pragma once

#include <string>

class TQuorix;
struct TResortedList;

std::string PrintTokens(const TQuorix& Component);   // one token per line
std::string PrintPostfix(const TQuorix& Component);  // one item per line
std::string PrintTree(const TResortedList* Root);    // indented, one node per line
