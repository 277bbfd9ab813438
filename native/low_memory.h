// A read-write block mapped below 2 GiB, so that the 32-bit absolute addresses
// the code image holds are the block's real addresses.
#pragma once

#include <cstdint>

class TLowMemoryBlock {
 public:
  explicit TLowMemoryBlock(int32_t Size);
  ~TLowMemoryBlock();
  TLowMemoryBlock(const TLowMemoryBlock&) = delete;
  TLowMemoryBlock& operator=(const TLowMemoryBlock&) = delete;

  uint8_t* Data() const { return Data_; }
  int32_t Size() const { return Size_; }
  // Moves to a larger mapping, keeping the contents. Raises std::bad_alloc.
  void Grow(int32_t NewSize);

 private:
  uint8_t* Data_ = nullptr;
  int32_t Size_ = 0;
};
