// Executable memory for the translated code. The mapping lies below 2 GiB
// (MAP_32BIT), like the data area, so that every data address the code holds
// is within reach of a RIP-relative displacement. Pages are read-write while
// code is copied in and read+execute afterwards, never both at once.
#include "quorix/executable_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace {

constexpr size_t kStep = 32768;

void Protect(void* Block, size_t Size, int Protection) {
  if (mprotect(Block, Size, Protection) != 0) {
    throw std::system_error(errno, std::generic_category(), "mprotect of the native code block");
  }
}

}  // namespace

TExecutableMemory::~TExecutableMemory() {
  if (Block_ != nullptr) munmap(Block_, Capacity_);
}

void* TExecutableMemory::Reserve(size_t Size) {
  if (Block_ != nullptr && Size <= Capacity_) return Block_;
  // The old code goes: the caller has pointed its entries elsewhere already.
  const size_t NewCapacity = (Size / kStep + (Size % kStep != 0 ? 1 : 0)) * kStep;
  void* Mapped = mmap(nullptr, NewCapacity == 0 ? kStep : NewCapacity, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (Mapped == MAP_FAILED) throw std::bad_alloc();
  if (Block_ != nullptr) munmap(Block_, Capacity_);
  Block_ = Mapped;
  Capacity_ = NewCapacity == 0 ? kStep : NewCapacity;
  return Block_;
}

void* TExecutableMemory::Install(const uint8_t* Code, size_t Size) {
  Reserve(Size);
  // A reused block may still be executable from the previous install.
  Protect(Block_, Capacity_, PROT_READ | PROT_WRITE);
  std::memcpy(Block_, Code, Size);
  Protect(Block_, Capacity_, PROT_READ | PROT_EXEC);
  return Block_;
}
