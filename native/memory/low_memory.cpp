// Read-write mappings below 2 GiB (MAP_32BIT), for the data area.
#include "native/memory/low_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <new>
#include <vector>

namespace quorix {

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
  if (Data_ == nullptr) return;
  // A cached block is handed out as read-write; one that cannot be made so
  // goes back to the system.
  if (ReadOnly_ && mprotect(Data_, static_cast<size_t>(Size_), PROT_READ | PROT_WRITE) != 0) {
    munmap(Data_, static_cast<size_t>(Size_));
    return;
  }
  GiveBack(Data_, Size_);
}

void TLowMemoryBlock::SetReadOnly(bool ReadOnly) {
  if (ReadOnly == ReadOnly_) return;
  const int Protection = ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  if (mprotect(Data_, static_cast<size_t>(Size_), Protection) != 0) {
    throw std::system_error(errno, std::generic_category(), "mprotect of the data area");
  }
  ReadOnly_ = ReadOnly;
}

void TLowMemoryBlock::Grow(int32_t NewSize) {
  if (NewSize <= Size_) return;
  SetReadOnly(false);
  uint8_t* Moved = MapLow(NewSize);
  std::memcpy(Moved, Data_, static_cast<size_t>(Size_));
  GiveBack(Data_, Size_);
  Data_ = Moved;
  Size_ = NewSize;
}

}  // namespace quorix
