// A block mapped below 2 GiB, so that the 32-bit absolute addresses the code
// image holds are the block's real addresses. Read-write, or read-only while
// code that must never write it runs.
#pragma once

#include <cstdint>

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

class TLowMemoryBlock {
 public:
  explicit TLowMemoryBlock(int32_t Size);
  ~TLowMemoryBlock();
  TLowMemoryBlock(const TLowMemoryBlock&) = delete;
  TLowMemoryBlock& operator=(const TLowMemoryBlock&) = delete;

  uint8_t* Data() const { return Data_; }
  int32_t Size() const { return Size_; }
  // Moves to a larger mapping, keeping the contents. Raises std::bad_alloc.
  // The block must be writable.
  void Grow(int32_t NewSize);
  // Read-only: a write into the block faults (SIGSEGV) instead of changing it.
  // Writable again for the next writer. Raises std::system_error when the
  // system refuses.
  void SetReadOnly(bool ReadOnly);
  bool ReadOnly() const { return ReadOnly_; }

 private:
  uint8_t* Data_ = nullptr;
  int32_t Size_ = 0;
  bool ReadOnly_ = false;
};

}  // namespace quorix

#pragma GCC visibility pop
