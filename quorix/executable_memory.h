// Executable memory for the native code: written while read-write, then
// switched to read+execute; never writable and executable at once.
#pragma once

#include <cstddef>
#include <cstdint>

class TExecutableMemory {
 public:
  TExecutableMemory() = default;
  ~TExecutableMemory();
  TExecutableMemory(const TExecutableMemory&) = delete;
  TExecutableMemory& operator=(const TExecutableMemory&) = delete;

  // Copies Size bytes of code in and returns the executable address. Reuses the
  // mapping when it is large enough, otherwise grows it in 32768-byte steps.
  void* Install(const uint8_t* Code, size_t Size);
  // Makes room for Size bytes and returns the address Install will then use, so
  // that code can be laid out for its final address before it is installed.
  void* Reserve(size_t Size);
  void* Entry() const { return Block_; }
  size_t Capacity() const { return Capacity_; }

 private:
  void* Block_ = nullptr;
  size_t Capacity_ = 0;
};
