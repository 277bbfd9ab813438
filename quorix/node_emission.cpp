// PLACEHOLDER until node emission lands.
#include "quorix/quorix.h"
void TQuorix::EmitNode(TResortedList*) {}
void TQuorix::CopyTemplate(const TFunction*) {}
