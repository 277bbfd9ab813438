// Executable memory for the native code. Never writable and executable
// through the same mapping: the pages are one memory object seen twice, a
// read-write view that installs write to and a read+execute view that runs,
// so installing costs no system call. Where the system refuses such a pair, a
// single mapping is switched between read-write and read+execute instead.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

class TExecutableMemory {
 public:
  enum class TMapping : uint8_t { Dual, Single };
  // Dual falls back to Single where the system refuses the pair.
  explicit TExecutableMemory(TMapping Mapping = TMapping::Dual);
  ~TExecutableMemory();
  TExecutableMemory(const TExecutableMemory&) = delete;
  TExecutableMemory& operator=(const TExecutableMemory&) = delete;

  // Copies Size bytes of code in and returns the executable address. Reuses the
  // mapping when it is large enough, otherwise grows it in 32768-byte steps.
  void* Install(const uint8_t* Code, size_t Size);
  // Makes room for Size bytes and returns the address Install will then use, so
  // that code can be laid out for its final address before it is installed.
  void* Reserve(size_t Size);
  void* Entry() const { return Executable_; }
  size_t Capacity() const { return Capacity_; }
  // True while the block has its separate writable view.
  bool DualMapped() const { return Writable_ != nullptr; }

  // A fork would leave parent and child sharing the pages, so that a compile
  // in either changed the other's code: before fork the block becomes a
  // private mapping at the same address (called for every block by the fork
  // handler); the next compile maps it twice again.
  void BecomePrivate();

 private:
  void Release();

  uint8_t* Executable_ = nullptr;  // read+execute (or, single-mapped, switched)
  uint8_t* Writable_ = nullptr;    // read-write view of the same pages, or null
  size_t Capacity_ = 0;
  bool PrivateSinceFork_ = false;
  TMapping Mapping_;
};

}  // namespace quorix

#pragma GCC visibility pop
