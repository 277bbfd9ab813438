// PLACEHOLDER until the tree passes land.
#include "quorix/quorix.h"
void TQuorix::CheckStackDepth(TResortedList*) {}
void TQuorix::EstimateSize(TResortedList*) {}
