// PLACEHOLDER until executable memory lands.
#include "quorix/executable_memory.h"
TExecutableMemory::~TExecutableMemory() = default;
void* TExecutableMemory::Install(const uint8_t*, size_t) { return nullptr; }
