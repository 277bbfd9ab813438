// PLACEHOLDER until the postfix conversion lands.
#include "quorix/quorix.h"
void TQuorix::ConvertToUPN(TQuorixError& Error) { Reset(); Tokenize(Error); Error.Code = 10; }
