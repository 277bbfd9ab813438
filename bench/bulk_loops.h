// The formulas of the bulk benchmark written as C++ loops over the columns,
// the way a developer would write them without a formula compiler; compiled
// by g++ -O2 in their own translation unit (bulk_loops.cpp).
#pragma once

#include <cstddef>
#include <string_view>

using TBulkLoop = void (*)(const double* const* Columns, size_t Count, double* Results);

// The loop of a formula of the bulk benchmark by its id; null for an unknown id.
TBulkLoop BulkLoop(std::string_view Id);
