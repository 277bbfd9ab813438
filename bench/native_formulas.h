// The formulas of the peer comparison written as C++, the way a developer
// would write them without a formula compiler. They live in their own
// translation unit (native_formulas.cpp, always -O2) and are reached only
// through these pointers, so no caller can inline them into its loop.
#pragma once

#include <string_view>

using TNativeLongDouble = long double (*)(const long double* Values);
using TNativeDouble = double (*)(const double* Values);

struct TNativeFormula {
  TNativeLongDouble LongDouble = nullptr;
  TNativeDouble Double = nullptr;
};

// The pair for a formula of the comparison by its id; both null for an
// unknown id.
TNativeFormula NativeFormula(std::string_view Id);

// The depth of the balanced formula that needs the spill rule (Quorix spills
// from depth 6 on), and the number of quotient terms of the 200-operator
// formula; the texts in peer_formulas.cpp are built from the same numbers.
constexpr int kSpillDepth = 6;
constexpr int kChainTerms = 40;
