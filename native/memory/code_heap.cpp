// The heaps behind THeapBlock: chunks of dual-mapped pages, cut into blocks
// of size classes (16-byte steps up to 1 KB, then powers of two), each class
// with a free list per chunk threaded through its free blocks.
#include "native/memory/code_heap.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace quorix {

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kGranularClasses = 64;            // 16, 32, .. 1024 bytes
constexpr size_t kSmallestPowerClass = 2048;       // then 2048, 4096, ..
constexpr size_t kChunkSize = size_t{1} << 20;     // what a heap maps at a time
constexpr size_t kLargestShared = kChunkSize / 8;  // larger blocks get a chunk of their own
constexpr size_t kPowerClasses = 7;                // 2048 .. 131072
constexpr size_t kClasses = kGranularClasses + kPowerClasses;
static_assert(kSmallestPowerClass << (kPowerClasses - 1) == kLargestShared);
constexpr uint32_t kNone = UINT32_MAX;
// Code below 2 GiB reaches every data area RIP-relative, and translates its
// templates from the cache; beyond this much the rest of the low range
// (about 1 GiB in all) is left to the data areas, and code goes anywhere.
constexpr size_t kLowCodeBudget = size_t{256} << 20;

size_t ClassOf(size_t Size) {
  if (Size <= kGranule * kGranularClasses) return Size == 0 ? 0 : (Size - 1) / kGranule;
  size_t Class = kGranularClasses;
  for (size_t Bytes = kSmallestPowerClass; Bytes < Size; Bytes *= 2) ++Class;
  return Class;
}

size_t SizeOfClass(size_t Class) {
  if (Class < kGranularClasses) return (Class + 1) * kGranule;
  return kSmallestPowerClass << (Class - kGranularClasses);
}

size_t PageSize() {
  static const auto Size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return Size;
}

struct TChunk {
  uint8_t* Address = nullptr;   // the view the code uses
  uint8_t* Writable = nullptr;  // the read-write view; none once a fork made the chunk private
  size_t Size = 0;
  size_t Bump = 0;  // blocks are cut from here on
  size_t Live = 0;  // blocks handed out and not given back
  bool InUse = false;
  bool Dedicated = false;  // one large block
  bool Low = false;        // code below 2 GiB, counted against kLowCodeBudget
  std::array<uint32_t, kClasses> FreeHead{};  // offset of a free block of each class, or kNone
};

class THeap {
 public:
  explicit THeap(THeapBlock::TKind Kind) : Kind_(Kind) {}

  struct TGrant {
    uint8_t* Address;
    uint8_t* Writable;
    size_t Capacity;
    uint32_t Chunk;
  };

  TGrant Allocate(size_t Size) {
    const std::lock_guard<std::mutex> Guard(Lock_);
    if (Size > kLargestShared) {
      const size_t Bytes = (Size + PageSize() - 1) / PageSize() * PageSize();
      const uint32_t K = NewChunk(Bytes);
      TChunk& C = Chunks_[K];
      C.Dedicated = true;
      C.Live = 1;
      C.Bump = Bytes;
      return {C.Address, C.Writable, Bytes, K};
    }
    const size_t Class = ClassOf(Size);
    const size_t Bytes = SizeOfClass(Class);
    auto& Candidates = Available_[Class];
    while (!Candidates.empty()) {
      const uint32_t K = Candidates.back();
      TChunk& C = Chunks_[K];
      if (!C.InUse || C.Writable == nullptr || C.FreeHead[Class] == kNone) {
        Candidates.pop_back();
        continue;
      }
      const uint32_t At = C.FreeHead[Class];
      std::memcpy(&C.FreeHead[Class], C.Address + At, sizeof(uint32_t));
      ++C.Live;
      return {C.Address + At, C.Writable + At, Bytes, K};
    }
    if (Current_ == kNone || Chunks_[Current_].Bump + Bytes > Chunks_[Current_].Size) {
      // The rest of the old chunk stays unused; it goes back with the chunk.
      const uint32_t Old = Current_;
      Current_ = NewChunk(kChunkSize);
      if (Old != kNone && Chunks_[Old].Live == 0) ReleaseChunk(Old);
    }
    TChunk& C = Chunks_[Current_];
    const size_t At = C.Bump;
    C.Bump += Bytes;
    ++C.Live;
    return {C.Address + At, C.Writable + At, Bytes, Current_};
  }

  void Free(uint32_t K, uint8_t* Address, size_t Capacity) {
    const std::lock_guard<std::mutex> Guard(Lock_);
    TChunk& C = Chunks_[K];
    --C.Live;
    if (!C.Dedicated && C.Writable != nullptr) {
      const size_t Class = ClassOf(Capacity);
      const auto At = static_cast<uint32_t>(Address - C.Address);
      std::memcpy(C.Writable + At, &C.FreeHead[Class], sizeof(uint32_t));
      if (C.FreeHead[Class] == kNone) Available_[Class].push_back(K);
      C.FreeHead[Class] = At;
    }
    if (C.Live != 0) return;
    if (K == Current_) {
      // Kept for the next block, but its pages go back to the system.
      C.Bump = 0;
      C.FreeHead.fill(kNone);
      madvise(C.Writable, C.Size, MADV_REMOVE);
      return;
    }
    ReleaseChunk(K);
  }

  bool Writable(uint32_t K) {
    const std::lock_guard<std::mutex> Guard(Lock_);
    return Chunks_[K].Writable != nullptr;
  }

  size_t Mapped() {
    const std::lock_guard<std::mutex> Guard(Lock_);
    return Mapped_;
  }

  // Before fork: parent and child would share the pages, so that a compile in
  // either changed the other's code and data. Every chunk becomes a private
  // copy at the same address without a writable view; both processes take
  // new chunks for the blocks they hand out from then on.
  void PrepareFork() {
    Lock_.lock();
    for (uint32_t K = 0; K < Chunks_.size(); ++K) {
      TChunk& C = Chunks_[K];
      if (!C.InUse || C.Writable == nullptr) continue;
      void* Copy = mmap(nullptr, C.Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (Copy == MAP_FAILED) continue;  // stays shared: a compile in parent or child would show in the other
      std::memcpy(Copy, C.Writable, C.Size);
      // Made complete elsewhere and moved over the old pages in one step, so
      // another thread running the code never sees a page missing.
      const bool Moved = mprotect(Copy, C.Size, ViewProtection()) == 0 &&
                         mremap(Copy, C.Size, C.Size, MREMAP_MAYMOVE | MREMAP_FIXED, C.Address) == C.Address;
      if (!Moved) {
        munmap(Copy, C.Size);
        continue;
      }
      munmap(C.Writable, C.Size);
      C.Writable = nullptr;
      if (K == Current_) Current_ = kNone;
    }
  }
  void AfterFork() { Lock_.unlock(); }

 private:
  int ViewProtection() const {
    return Kind_ == THeapBlock::TKind::Code ? PROT_READ | PROT_EXEC : PROT_READ;
  }

  // A memory object mapped twice: read-write anywhere, and the code's view:
  // below 2 GiB for data; for code, below 2 GiB too while the code heap holds
  // less than kLowCodeBudget there (its data then lies within reach of
  // RIP-relative operands), anywhere beyond (data through [disp32]).
  uint32_t NewChunk(size_t Size) {
    const bool IsCode = Kind_ == THeapBlock::TKind::Code;
    const int Fd = memfd_create(IsCode ? "quorix-code" : "quorix-data", MFD_CLOEXEC);
    if (Fd < 0) throw std::bad_alloc();
    void* W = MAP_FAILED;
    void* V = MAP_FAILED;
    bool Low = !IsCode || LowCode_ + Size <= kLowCodeBudget;
    if (ftruncate(Fd, static_cast<off_t>(Size)) == 0) {
      W = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
      if (W != MAP_FAILED) V = mmap(nullptr, Size, ViewProtection(), MAP_SHARED | (Low ? MAP_32BIT : 0), Fd, 0);
      if (W != MAP_FAILED && V == MAP_FAILED && IsCode && Low) {
        Low = false;
        V = mmap(nullptr, Size, ViewProtection(), MAP_SHARED, Fd, 0);
      }
    }
    close(Fd);  // the mappings keep the object
    if (V == MAP_FAILED) {
      if (W != MAP_FAILED) munmap(W, Size);
      throw std::bad_alloc();
    }
    uint32_t K;
    if (!FreeSlots_.empty()) {
      K = FreeSlots_.back();
      FreeSlots_.pop_back();
    } else {
      K = static_cast<uint32_t>(Chunks_.size());
      Chunks_.emplace_back();
    }
    TChunk& C = Chunks_[K];
    C = TChunk{};
    C.Address = static_cast<uint8_t*>(V);
    C.Writable = static_cast<uint8_t*>(W);
    C.Size = Size;
    C.InUse = true;
    C.Low = IsCode && Low;
    C.FreeHead.fill(kNone);
    Mapped_ += Size;
    if (C.Low) LowCode_ += Size;
    return K;
  }

  void ReleaseChunk(uint32_t K) {
    TChunk& C = Chunks_[K];
    munmap(C.Address, C.Size);
    if (C.Writable != nullptr) munmap(C.Writable, C.Size);
    Mapped_ -= C.Size;
    if (C.Low) LowCode_ -= C.Size;
    C = TChunk{};
    FreeSlots_.push_back(K);
  }

  THeapBlock::TKind Kind_;
  std::mutex Lock_;
  std::vector<TChunk> Chunks_;
  std::vector<uint32_t> FreeSlots_;
  std::array<std::vector<uint32_t>, kClasses> Available_;  // chunks that may have a free block of the class
  uint32_t Current_ = kNone;  // the chunk blocks are cut from
  size_t Mapped_ = 0;
  size_t LowCode_ = 0;
};

// Never destroyed: components in static storage outlive every other static.
THeap& HeapOf(THeapBlock::TKind Kind) {
  static THeap* const Heaps[2] = {new THeap(THeapBlock::TKind::Code), new THeap(THeapBlock::TKind::Data)};
  static const bool Registered = [] {
    pthread_atfork(
        [] {
          Heaps[0]->PrepareFork();
          Heaps[1]->PrepareFork();
        },
        [] {
          Heaps[1]->AfterFork();
          Heaps[0]->AfterFork();
        },
        [] {
          Heaps[1]->AfterFork();
          Heaps[0]->AfterFork();
        });
    return true;
  }();
  (void)Registered;
  return *Heaps[Kind == THeapBlock::TKind::Code ? 0 : 1];
}

// A block more than this many times too large goes back, so that memory
// follows the formula when it becomes smaller.
constexpr size_t kShrinkFactor = 4;
constexpr size_t kKeptAnyway = 1024;

}  // namespace

uint8_t* THeapBlock::Reserve(size_t Size) {
  if (Address_ != nullptr && Size <= Capacity_ && HeapOf(Kind()).Writable(Chunk_)) return Address_;
  Release();
  if (Size > UINT32_MAX) throw std::bad_alloc();
  const THeap::TGrant Grant = HeapOf(Kind()).Allocate(Size == 0 ? 1 : Size);
  Address_ = Grant.Address;
  Writable_ = Grant.Writable;
  Capacity_ = static_cast<uint32_t>(Grant.Capacity);
  Chunk_ = Grant.Chunk & ((uint32_t{1} << kChunkBits) - 1);
  return Address_;
}

bool THeapBlock::TooLargeFor(size_t Size) const {
  return Capacity_ > kKeptAnyway && Size * kShrinkFactor < Capacity_;
}

void* THeapBlock::Install(const uint8_t* Bytes, size_t Size) {
  Reserve(Size);
  if (Size != 0) std::memcpy(Writable_, Bytes, Size);
  return Address_;
}

void THeapBlock::Release() {
  if (Address_ == nullptr) return;
  HeapOf(Kind()).Free(Chunk_, Address_, Capacity_);
  Address_ = nullptr;
  Writable_ = nullptr;
  Capacity_ = 0;
}

size_t HeapMappedBytes(THeapBlock::TKind Kind) { return HeapOf(Kind).Mapped(); }

}  // namespace quorix
