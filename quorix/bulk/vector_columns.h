// The vector engine's program of a component, for CalcColumns over doubles
// in TBulkPrecision::Double.
#pragma once

#include "native/vector/vector_engine.h"
// The component's header, not a declaration of TQuorix: in a shared build
// the class takes its visibility from its first declaration.
#include "quorix/quorix.h"

namespace quorix {

struct TVectorState;

// The vector program CalcColumns over doubles runs for Component in Double
// precision (the one for checked runs when Checked), compiled at the first
// ask; null when the x87 code runs it instead (Engine() says why).
const TVectorProgram* VectorProgramOf(const TQuorix& Component, bool Checked);

// The component's vector state goes with its tree (Reset).
void FreeVectorState(TVectorState* State);

}  // namespace quorix
