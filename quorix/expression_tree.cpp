// PLACEHOLDER until the tree builder lands.
#include "quorix/quorix.h"
bool TQuorix::BuildTree(TQuorixError& Error) { Error.Code = 10; return false; }
