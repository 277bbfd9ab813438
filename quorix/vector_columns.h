// CalcColumns over doubles on the vector engine (TBulkPrecision::Double).
#pragma once

#include <cstddef>
// The component's header, not a declaration of TQuorix: in a shared build
// the class takes its visibility from its first declaration.
#include "quorix/quorix.h"

namespace quorix {

struct TVectorState;

// Runs the rows on the vector engine and returns true; false, without
// writing anything, when the formula has no vector form or the processor
// has neither AVX2 nor AVX-512 (the caller then runs the x87 loop). The
// arguments are checked already. Checked: raises EInvalidOp, EZeroDivide
// or EOverflow naming the first faulting row after every result is written.
bool RunVectorColumns(const TQuorix& Component, const double* const* Columns, size_t Count, double* Results,
                      const TBulkOptions& Options);

// The component's vector state goes with its tree (Reset).
void FreeVectorState(TVectorState* State);

}  // namespace quorix
