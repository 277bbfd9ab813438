// Executable memory for the translated code. The executable view lies below
// 2 GiB (MAP_32BIT), like the data area, so that every data address the code
// holds is within reach of a RIP-relative displacement.
#include "native/memory/executable_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <vector>

namespace quorix {

namespace {

constexpr size_t kStep = 32768;

void Protect(void* Block, size_t Size, int Protection) {
  if (mprotect(Block, Size, Protection) != 0) {
    throw std::system_error(errno, std::generic_category(), "mprotect of the native code block");
  }
}

// Every live block, for the fork handler. The prepare handler holds the lock
// across fork so that no block is half registered in the child. Neither is
// ever destroyed: components in static storage outlive any other static.
std::mutex& BlocksLock() {
  static auto* Lock = new std::mutex;
  return *Lock;
}
std::set<TExecutableMemory*>& Blocks() {
  static auto* Live = new std::set<TExecutableMemory*>;
  return *Live;
}

// Dual-mapped blocks of the first size given back by components, for the
// next one (mapping them costs a memory object, two mappings, page tables and
// faults). Guarded by BlocksLock.
struct TCachedBlock {
  uint8_t* Executable;
  uint8_t* Writable;
};
constexpr size_t kCachedBlocks = 16;
std::vector<TCachedBlock>& Cached() {
  static auto* Blocks = new std::vector<TCachedBlock>;
  return *Blocks;
}

bool TakeCached(uint8_t*& Writable, uint8_t*& Executable) {
  const std::lock_guard<std::mutex> Guard(BlocksLock());
  if (Cached().empty()) return false;
  Executable = Cached().back().Executable;
  Writable = Cached().back().Writable;
  Cached().pop_back();
  return true;
}

// Before fork, every block gives up its shared pages (see BecomePrivate), and
// the cached ones go: parent and child would take the same pages.
void RegisterForkHandler() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    pthread_atfork(
        [] {  // prepare, in the parent
          BlocksLock().lock();
          for (TExecutableMemory* Block : Blocks()) Block->BecomePrivate();
          for (const TCachedBlock& Block : Cached()) {
            munmap(Block.Executable, kStep);
            munmap(Block.Writable, kStep);
          }
          Cached().clear();
        },
        [] { BlocksLock().unlock(); },   // parent
        [] { BlocksLock().unlock(); });  // child
  });
}

// A memory object mapped twice: read-write anywhere, read+execute below 2 GiB.
bool MapTwice(size_t Size, uint8_t*& Writable, uint8_t*& Executable) {
  const int Fd = memfd_create("quorix-native-code", MFD_CLOEXEC);
  if (Fd < 0) return false;
  bool Mapped = false;
  if (ftruncate(Fd, static_cast<off_t>(Size)) == 0) {
    void* W = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    if (W != MAP_FAILED) {
      void* X = mmap(nullptr, Size, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_32BIT, Fd, 0);
      if (X != MAP_FAILED) {
        Writable = static_cast<uint8_t*>(W);
        Executable = static_cast<uint8_t*>(X);
        Mapped = true;
      } else {
        munmap(W, Size);
      }
    }
  }
  close(Fd);  // the mappings keep the object
  return Mapped;
}

}  // namespace

TExecutableMemory::TExecutableMemory(TMapping Mapping) : Mapping_(Mapping) {
  RegisterForkHandler();
  const std::lock_guard<std::mutex> Guard(BlocksLock());
  Blocks().insert(this);
}

TExecutableMemory::~TExecutableMemory() {
  {
    const std::lock_guard<std::mutex> Guard(BlocksLock());
    Blocks().erase(this);
    if (Writable_ != nullptr && Capacity_ == kStep && Cached().size() < kCachedBlocks) {
      Cached().push_back({Executable_, Writable_});
      return;
    }
  }
  Release();
}

void TExecutableMemory::Release() {
  if (Executable_ != nullptr) munmap(Executable_, Capacity_);
  if (Writable_ != nullptr) munmap(Writable_, Capacity_);
  Executable_ = nullptr;
  Writable_ = nullptr;
  Capacity_ = 0;
}

void* TExecutableMemory::Reserve(size_t Size) {
  // A block made private for a fork is mapped anew, twice, at the next compile.
  if (Executable_ != nullptr && Size <= Capacity_ && !PrivateSinceFork_) return Executable_;
  // The old code goes: the caller has pointed its entries elsewhere already.
  const size_t NewCapacity = Size == 0 ? kStep : (Size + kStep - 1) / kStep * kStep;
  uint8_t* Writable = nullptr;
  uint8_t* Executable = nullptr;
  const bool FromCache = Mapping_ == TMapping::Dual && NewCapacity == kStep && TakeCached(Writable, Executable);
  if (!FromCache && (Mapping_ == TMapping::Single || !MapTwice(NewCapacity, Writable, Executable))) {
    void* Mapped = mmap(nullptr, NewCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                        -1, 0);
    if (Mapped == MAP_FAILED) throw std::bad_alloc();
    Executable = static_cast<uint8_t*>(Mapped);
  }
  Release();
  PrivateSinceFork_ = false;
  Executable_ = Executable;
  Writable_ = Writable;
  Capacity_ = NewCapacity;
  return Executable_;
}

void* TExecutableMemory::Install(const uint8_t* Code, size_t Size) {
  Reserve(Size);
  if (Writable_ != nullptr) {
    std::memcpy(Writable_, Code, Size);
    return Executable_;
  }
  // A reused block may still be executable from the previous install.
  Protect(Executable_, Capacity_, PROT_READ | PROT_WRITE);
  std::memcpy(Executable_, Code, Size);
  Protect(Executable_, Capacity_, PROT_READ | PROT_EXEC);
  return Executable_;
}

void TExecutableMemory::BecomePrivate() {
  if (Writable_ == nullptr) return;  // private already
  // The copy is made complete elsewhere and then moved over the old pages in
  // one step, so another thread running the code never sees a page missing.
  void* Copy = mmap(nullptr, Capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (Copy == MAP_FAILED) return;  // stays shared: a compile in parent or child would show in the other
  std::memcpy(Copy, Writable_, Capacity_);
  const bool Moved = mprotect(Copy, Capacity_, PROT_READ | PROT_EXEC) == 0 &&
                     mremap(Copy, Capacity_, Capacity_, MREMAP_MAYMOVE | MREMAP_FIXED, Executable_) == Executable_;
  if (!Moved) {
    munmap(Copy, Capacity_);
    return;
  }
  munmap(Writable_, Capacity_);
  Writable_ = nullptr;
  PrivateSinceFork_ = true;
}

}  // namespace quorix
