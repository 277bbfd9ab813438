// The component's tree described for the vector engine (native/vector/vector_engine.h),
// which never sees the component's own nodes.
#pragma once

#include <string>

#include "native/vector/vector_engine.h"
// The component's header, not a declaration of TQuorix: in a shared build
// the class takes its visibility from its first declaration.
#include "quorix/quorix.h"

namespace quorix {

// Fills Tree from Component's current tree (after a successful Compile).
// False when the tree calls a function without a vector form (a user's
// template, or a function whose catalogue row names no vector op); Reason
// then names it, for example "F has no vector form", or when the tree is
// deeper than the engine takes (kVectorMaxDepth).
bool DescribeVectorTree(const TQuorix& Component, TVectorTree& Tree, std::string& Reason);

}  // namespace quorix
