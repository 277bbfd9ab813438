// PLACEHOLDER until the number reader lands.
#include "quorix/number_reader.h"
uint8_t CharPriority(char) { return 100; }
int RadixOf(std::string_view) { return 0; }
TNumberRead ReadNumber(std::string_view, int32_t) { return {}; }
