// Dense homes for many small native codes and data areas, like a JIT's code
// space: pages shared by many components, handed out in 16-byte granules.
// Every page is one memory object seen twice: a read-write view that only
// the compiler writes through, and the view the code uses, read+execute for
// native code, read-only and below 2 GiB for data areas (the 32-bit image
// holds their real addresses). So no page is ever writable and executable at
// once, a running formula can never write its own data, and installing costs
// no system call. A component's memory goes back to the heap when it is
// destroyed or recompiled, and a chunk whose last block goes back returns its
// pages to the system.
//
//   THeapBlock Code(THeapBlock::TKind::Code);
//   uint8_t* At = Code.Reserve(Size);          // where the code will run
//   std::memcpy(Code.Writable(), Bytes, Size);  // written through the other view
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

class THeapBlock {
 public:
  enum class TKind : uint8_t {
    Code,  // read+execute where it runs; anywhere in the address space
    Data,  // read-only where the code reads it; below 2 GiB
  };
  explicit THeapBlock(TKind Kind) : IsData_(Kind == TKind::Data ? 1 : 0) {}
  ~THeapBlock() { Release(); }
  THeapBlock(const THeapBlock&) = delete;
  THeapBlock& operator=(const THeapBlock&) = delete;

  // Room for Size bytes; returns the address the code uses. Keeps the block
  // (and its contents) when it holds Size, otherwise takes a new one and
  // gives the old back: what was in it is gone. Raises std::bad_alloc.
  uint8_t* Reserve(size_t Size);
  // Copies Size bytes in (Reserve first) and returns where they run.
  void* Install(const uint8_t* Bytes, size_t Size);
  // Far larger than Size needs: its owner gives it back and takes one that
  // fits, so that memory follows a formula that became smaller.
  bool TooLargeFor(size_t Size) const;
  void Release();

  uint8_t* Data() const { return Address_; }   // the address the code uses
  void* Entry() const { return Address_; }
  uint8_t* Writable() const { return Writable_; }  // the same bytes, for the compiler
  size_t Capacity() const { return Capacity_; }
  TKind Kind() const { return IsData_ != 0 ? TKind::Data : TKind::Code; }

 private:
  uint8_t* Address_ = nullptr;
  uint8_t* Writable_ = nullptr;
  uint32_t Capacity_ = 0;
  // The chunk it came from (a heap has far fewer than 2^31: each takes at
  // least 128 KiB of the address space) and the kind, in four bytes: a live
  // formula holds two blocks.
  static constexpr uint32_t kChunkBits = 31;
  uint32_t Chunk_ : kChunkBits = 0;
  uint32_t IsData_ : 1;
};

// For tests and benchmarks: the bytes of chunks a heap holds from the system.
size_t HeapMappedBytes(THeapBlock::TKind Kind);

}  // namespace quorix

#pragma GCC visibility pop
