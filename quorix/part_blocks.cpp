// The blocks of the parts of a compile. Tokens and operator-stack entries: a
// compile makes and drops them by the dozen, and the heap's own per-thread
// cache holds only a few blocks of a size; so each thread keeps the blocks it
// freed, by size, for its next compile. Under AddressSanitizer every token
// comes from the heap itself, so that a use after free is still caught. The
// nodes of a tree and their child lists share one block (TNodeList).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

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

// A block is sized to fill one of the heap's chunks (glibc's: a 16-byte step,
// 8 bytes of them its own header), so that a kept block serves any part that
// the heap would have put in a chunk of that size.
constexpr size_t kGranule = 16;
constexpr size_t kChunkHeader = 8;
constexpr size_t kSmallestChunk = 32;
constexpr size_t kSizeClasses = 6;  // chunks of 32 to 112 bytes
// Enough for the parts of a formula of a few hundred tokens; a larger one
// gives the rest back to the heap, so a thread never sits on much.
constexpr uint32_t kMostKeptPerClass = 512;

constexpr size_t kLargestBlock = kSmallestChunk + kGranule * (kSizeClasses - 1) - kChunkHeader;
static_assert(sizeof(TPreProcPart) <= kLargestBlock);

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

constexpr size_t ChunkOf(size_t Size) {
  return std::max(kSmallestChunk, (Size + kChunkHeader + kGranule - 1) / kGranule * kGranule);
}
constexpr size_t SizeClass(size_t Size) { return (ChunkOf(Size) - kSmallestChunk) / kGranule; }

inline void* TakeBlock(size_t Size) {
  const size_t C = SizeClass(Size);
  if (TFreeBlock* Block = Kept.Head[C]) {
    Kept.Head[C] = Block->Next;
    --Kept.Count[C];
    return Block;
  }
  return ::operator new(ChunkOf(Size) - kChunkHeader);
}

inline void GiveBlock(void* Block, size_t Size) noexcept {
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

inline void* TakeBlock(size_t Size) { return ::operator new(Size); }
inline void GiveBlock(void* Block, size_t /*Size*/) noexcept { ::operator delete(Block); }

#endif

// The size is the part's own (unless a type derives from it): said so, the
// size class is worked out at compile time.
template <class TPart>
void* TakePartBlock(size_t Size) {
  return Size == sizeof(TPart) ? TakeBlock(sizeof(TPart)) : TakeBlock(Size);
}
template <class TPart>
void GivePartBlock(void* Block, size_t Size) noexcept {
  if (Size == sizeof(TPart)) return GiveBlock(Block, sizeof(TPart));
  GiveBlock(Block, Size);
}

}  // namespace

void* TPreProcPart::operator new(size_t Size) { return TakePartBlock<TPreProcPart>(Size); }
void TPreProcPart::operator delete(void* Block, size_t Size) noexcept { GivePartBlock<TPreProcPart>(Block, Size); }

// Nodes first, then the child lists: a node is a multiple of a pointer's size,
// so the lists behind them stay aligned.
static_assert(sizeof(TResortedList) % alignof(TChildList) == 0);

void TNodeList::reserve(size_t Nodes, size_t ChildBytes) {
  clear();
  const size_t Bytes = Nodes * sizeof(TResortedList) + ChildBytes;
  if (Bytes == 0) return;
  Nodes_ = static_cast<TResortedList*>(::operator new(Bytes));
  Capacity_ = static_cast<uint32_t>(Nodes);
  ChildBytes_ = static_cast<uint32_t>(ChildBytes);
}

TResortedList* TNodeList::Add() {
  if (Size_ == Capacity_) throw std::length_error("TNodeList: more nodes than reserved");
  return new (Nodes_ + Size_++) TResortedList();
}

TChildList* TNodeList::AddChildren(uint32_t Count) {
  const size_t Bytes = TChildList::BytesFor(Count);
  if (Bytes > ChildBytes_ - ChildBytesUsed_) throw std::length_error("TNodeList: more operands than reserved");
  std::byte* At = reinterpret_cast<std::byte*>(Nodes_ + Capacity_) + ChildBytesUsed_;
  ChildBytesUsed_ += static_cast<uint32_t>(Bytes);
  auto* List = new (At) TChildList(Count);
  for (uint32_t I = 0; I < Count; ++I) new (&(*List)[I]) TResortedList*(nullptr);
  return List;
}

// Nodes and child lists are trivially destructible: the block goes as it is.
void TNodeList::clear() {
  ::operator delete(Nodes_);
  Nodes_ = nullptr;
  Size_ = Capacity_ = ChildBytesUsed_ = ChildBytes_ = 0;
}

}  // namespace quorix
