// PLACEHOLDER until argument-block code lands.
#include "quorix/quorix.h"
void TQuorix::EmitCallBody(TUPNPart*, const TFunction*, uint32_t) {}
