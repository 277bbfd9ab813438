// Read-write mappings below 2 GiB (MAP_32BIT), for the data area.
#include "quorix/low_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {
// A Size of zero makes mmap fail, so it ends in std::bad_alloc too.
uint8_t* MapLow(int32_t Size) {
  void* P = mmap(nullptr, static_cast<size_t>(Size), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (P == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(P);
}
}  // namespace

TLowMemoryBlock::TLowMemoryBlock(int32_t Size) : Data_(MapLow(Size)), Size_(Size) {}

TLowMemoryBlock::~TLowMemoryBlock() {
  if (Data_ != nullptr) munmap(Data_, static_cast<size_t>(Size_));
}

// A successful growth moves the block, so pointers into the old mapping are invalid afterwards.
void TLowMemoryBlock::Grow(int32_t NewSize) {
  if (NewSize <= Size_) return;
  // Mapped before the old block is released, so a throw here leaves Data_ and Size_ unchanged;
  // bytes past the old size start as zero.
  uint8_t* Moved = MapLow(NewSize);
  std::memcpy(Moved, Data_, static_cast<size_t>(Size_));
  munmap(Data_, static_cast<size_t>(Size_));
  Data_ = Moved;
  Size_ = NewSize;
}
