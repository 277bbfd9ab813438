// Read-write mappings below 2 GiB (MAP_32BIT), for the data area.
#include "native/low_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Blocks given back by components, for the next one: a fresh mapping below
// 2 GiB costs tens of microseconds in page tables and faults, and unmapping
// as much again. A few are kept; the rest go back to the system.
constexpr size_t kCachedBlocks = 16;

struct TCachedBlock {
  uint8_t* Data;
  int32_t Size;
};

std::mutex& CacheLock() {
  static auto* Lock = new std::mutex;  // never destroyed: static components outlive it
  return *Lock;
}
std::vector<TCachedBlock>& Cache() {
  static auto* Blocks = new std::vector<TCachedBlock>;
  return *Blocks;
}

uint8_t* TakeCached(int32_t Size) {
  const std::lock_guard<std::mutex> Guard(CacheLock());
  auto& Blocks = Cache();
  for (size_t I = 0; I < Blocks.size(); ++I) {
    if (Blocks[I].Size != Size) continue;
    uint8_t* Data = Blocks[I].Data;
    Blocks[I] = Blocks.back();
    Blocks.pop_back();
    return Data;
  }
  return nullptr;
}

void GiveBack(uint8_t* Data, int32_t Size) {
  {
    const std::lock_guard<std::mutex> Guard(CacheLock());
    if (Cache().size() < kCachedBlocks) {
      Cache().push_back({Data, Size});
      return;
    }
  }
  munmap(Data, static_cast<size_t>(Size));
}

uint8_t* MapLow(int32_t Size) {
  if (uint8_t* Cached = TakeCached(Size)) return Cached;
  void* P = mmap(nullptr, static_cast<size_t>(Size), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (P == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(P);
}
}  // namespace

TLowMemoryBlock::TLowMemoryBlock(int32_t Size) : Data_(MapLow(Size)), Size_(Size) {}

TLowMemoryBlock::~TLowMemoryBlock() {
  if (Data_ != nullptr) GiveBack(Data_, Size_);
}

void TLowMemoryBlock::Grow(int32_t NewSize) {
  if (NewSize <= Size_) return;
  uint8_t* Moved = MapLow(NewSize);
  std::memcpy(Moved, Data_, static_cast<size_t>(Size_));
  GiveBack(Data_, Size_);
  Data_ = Moved;
  Size_ = NewSize;
}
