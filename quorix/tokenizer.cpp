// PLACEHOLDER until the tokenizer lands.
#include "quorix/quorix.h"
void TQuorix::Tokenize(TQuorixError& Error) { Error = TQuorixError{}; }
