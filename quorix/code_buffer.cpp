// PLACEHOLDER until code generation lands.
#include "quorix/quorix.h"
void TQuorix::GenerateCode() {}
void TQuorix::GrowCodeBuffer() {}
void TQuorix::GrowDataArea() {}
void TQuorix::EstimateParking(TResortedList*) {}
