// The blocks of tokens, postfix items and tree nodes. A compile makes and
// drops them by the dozen, and the heap's own per-thread cache holds only a
// few blocks of a size; so each thread keeps the blocks it freed, by size,
// for its next compile. Under AddressSanitizer every part comes from the heap
// itself, so that a use after free is still caught.
#include <cstddef>
#include <cstdint>
#include <new>

#include "quorix/parts.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_PART_BLOCKS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_PART_BLOCKS_FROM_HEAP 1
#endif
#endif

namespace quorix {

namespace {

#ifndef QUORIX_PART_BLOCKS_FROM_HEAP

constexpr size_t kGranule = 16;  // the heap's own alignment and step
constexpr size_t kSizeClasses = 6;  // blocks up to 96 bytes
// Enough for the parts of a formula of a few hundred tokens; a larger one
// gives the rest back to the heap, so a thread never sits on much.
constexpr uint32_t kMostKeptPerClass = 512;

static_assert(sizeof(TPreProcPart) <= kGranule * kSizeClasses);
static_assert(sizeof(TUPNPart) <= kGranule * kSizeClasses);
static_assert(sizeof(TResortedList) <= kGranule * kSizeClasses);

struct TFreeBlock {
  TFreeBlock* Next;
};

// Trivially destructible, so that it can be read after the thread's
// destructors have run (a static component destroyed after them).
struct TKeptBlocks {
  TFreeBlock* Head[kSizeClasses];
  uint32_t Count[kSizeClasses];
  bool Registered;  // the drain below is set to run at the thread's end
  bool Closed;      // it has run: blocks go straight back to the heap
};
constinit thread_local TKeptBlocks Kept{};

// Gives the kept blocks back to the heap when the thread ends.
struct TDrain {
  TDrain() = default;
  TDrain(const TDrain&) = delete;
  TDrain& operator=(const TDrain&) = delete;
  ~TDrain() {
    Kept.Closed = true;
    for (size_t C = 0; C < kSizeClasses; ++C) {
      while (TFreeBlock* Block = Kept.Head[C]) {
        Kept.Head[C] = Block->Next;
        ::operator delete(Block);
      }
      Kept.Count[C] = 0;
    }
  }
};

size_t SizeClass(size_t Size) { return (Size + kGranule - 1) / kGranule - 1; }

void* TakeBlock(size_t Size) {
  const size_t C = SizeClass(Size);
  if (TFreeBlock* Block = Kept.Head[C]) {
    Kept.Head[C] = Block->Next;
    --Kept.Count[C];
    return Block;
  }
  return ::operator new((C + 1) * kGranule);
}

void GiveBlock(void* Block, size_t Size) noexcept {
  const size_t C = SizeClass(Size);
  if (Kept.Closed || Kept.Count[C] >= kMostKeptPerClass) return ::operator delete(Block);
  if (!Kept.Registered) {
    Kept.Registered = true;
    thread_local TDrain Drain;
    (void)Drain;
  }
  auto* Free = static_cast<TFreeBlock*>(Block);
  Free->Next = Kept.Head[C];
  Kept.Head[C] = Free;
  ++Kept.Count[C];
}

#else

void* TakeBlock(size_t Size) { return ::operator new(Size); }
void GiveBlock(void* Block, size_t /*Size*/) noexcept { ::operator delete(Block); }

#endif

}  // namespace

void* TPreProcPart::operator new(size_t Size) { return TakeBlock(Size); }
void TPreProcPart::operator delete(void* Block, size_t Size) noexcept { GiveBlock(Block, Size); }
void* TUPNPart::operator new(size_t Size) { return TakeBlock(Size); }
void TUPNPart::operator delete(void* Block, size_t Size) noexcept { GiveBlock(Block, Size); }
void* TResortedList::operator new(size_t Size) { return TakeBlock(Size); }
void TResortedList::operator delete(void* Block, size_t Size) noexcept { GiveBlock(Block, Size); }

}  // namespace quorix
