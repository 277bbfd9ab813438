// Tokens, postfix items and tree nodes: the intermediate forms of a compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "native/extended.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

enum TPartKind : uint8_t {
  pkNumber = 0,
  pkComma = 1,
  pkKonstante = 2,
  pkConstant = 3,
  pkOpenBracket = 4,
  pkCloseBracket = 5,
  pkOperator = 6,
  pkParameter = 7,
  pkFunction = 8,
};

const char* PartKindName(TPartKind Kind);  // "pkNumber" ...

// One token; also an entry of the operator stack.
struct TPreProcPart {
  TPartKind Kind = pkNumber;
  std::string Text;  // names and operator characters, upper case
  Extended Value;    // pkNumber only
  int32_t Position = 0;  // 1-based, in the stored formula
  // The blocks come from the thread's own kept blocks (part_blocks.cpp): a
  // compile makes and drops dozens of parts.
  static void* operator new(std::size_t Size);
  static void operator delete(void* Block, std::size_t Size) noexcept;
};

// One postfix item. Position is the position of the token it came from (an
// argument-count item takes its function's), so the tree builder can report
// where a formula fails.
struct TUPNPart {
  std::string Text;
  Extended Value;
  TPartKind Kind = pkNumber;  // after the 10-byte value, in its padding: 56 bytes an item, not 64
  int32_t Index = 0;
  int32_t Position = 0;
};

// An ordered list that owns its parts and keeps them side by side in one
// block: a live formula holds its postfix items and its nodes this way, one
// heap block for each list instead of one per part and a second array of
// pointers. Element access gives the part's address, as a list of object
// references does: List[I]->Text. A part keeps its address until the list
// grows past what it reserved (then the parts move, as a std::vector's do)
// or is cleared.
template <class TPart>
class TPartList {
 public:
  TPartList() = default;
  TPartList(const TPartList&) = delete;
  TPartList& operator=(const TPartList&) = delete;
  ~TPartList() { clear(); }

  class iterator {
   public:
    explicit iterator(TPart* At) : At_(At) {}
    // A reference, so that "for (auto& Part : List)" reads as it did over a
    // list of owning pointers; it stands for the part until the next step.
    TPart* const& operator*() const { return At_; }
    iterator& operator++() {
      ++At_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    TPart* At_;
  };

  size_t size() const { return Size_; }
  bool empty() const { return Size_ == 0; }
  size_t capacity() const { return Capacity_; }
  TPart* operator[](size_t Index) const { return Parts_ + Index; }
  TPart* front() const { return Parts_; }
  TPart* back() const { return Parts_ + Size_ - 1; }
  iterator begin() const { return iterator(Parts_); }
  iterator end() const { return iterator(Parts_ + Size_); }

  // A new part at the end, as TPart{} makes it.
  TPart* Add() {
    if (Size_ == Capacity_) reserve(Capacity_ == 0 ? 4 : 2 * static_cast<size_t>(Capacity_));
    return new (Parts_ + Size_++) TPart();
  }
  // Moves Part's fields into a new part at the end.
  void push_back(std::unique_ptr<TPart> Part) { *Add() = std::move(*Part); }
  void reserve(size_t Count) {
    if (Count > Capacity_) MoveTo(Count);
  }
  // The block fitted to the parts it holds (they move).
  void shrink_to_fit() {
    if (Capacity_ > Size_) MoveTo(Size_);
  }
  // Destroys the parts and gives the block back.
  void clear() {
    for (size_t I = Size_; I > 0; --I) Parts_[I - 1].~TPart();
    ::operator delete(Parts_);
    Parts_ = nullptr;
    Size_ = Capacity_ = 0;
  }

 private:
  void MoveTo(size_t Count) {
    TPart* Moved = Count == 0 ? nullptr : static_cast<TPart*>(::operator new(Count * sizeof(TPart)));
    for (size_t I = 0; I < Size_; ++I) {
      new (Moved + I) TPart(std::move(Parts_[I]));
      Parts_[I].~TPart();
    }
    ::operator delete(Parts_);
    Parts_ = Moved;
    Capacity_ = static_cast<uint32_t>(Count);
  }

  TPart* Parts_ = nullptr;
  uint32_t Size_ = 0;
  uint32_t Capacity_ = 0;
};

// X11's <X11/X.h> defines Above and Below as macros; the node's fields keep
// their names in a program that included it first.
#pragma push_macro("Above")
#pragma push_macro("Below")
#undef Above
#undef Below

struct TResortedList;

// The operands of one node: their count, then the nodes themselves right
// behind it, in the block of the node list (TNodeList::AddChildren).
class alignas(alignof(TResortedList*)) TChildList {
 public:
  explicit TChildList(uint32_t Count) : Count_(Count) {}
  TChildList(const TChildList&) = delete;
  TChildList& operator=(const TChildList&) = delete;

  size_t size() const { return Count_; }
  bool empty() const { return Count_ == 0; }
  TResortedList* operator[](size_t Index) const { return Items()[Index]; }
  TResortedList*& operator[](size_t Index) { return Items()[Index]; }
  TResortedList* const* begin() const { return Items(); }
  TResortedList* const* end() const { return Items() + Count_; }

  // The bytes a list of Count operands takes.
  static constexpr size_t BytesFor(size_t Count) { return sizeof(TChildList) + Count * sizeof(TResortedList*); }

 private:
  TResortedList** Items() const {
    return reinterpret_cast<TResortedList**>(const_cast<std::byte*>(reinterpret_cast<const std::byte*>(this + 1)));
  }
  uint32_t Count_;
};
static_assert(sizeof(TChildList) == sizeof(void*));

// One tree node. Children: operator [left, right]; function [last .. first
// argument]; none for a leaf. The node's list stands in the node list's block
// and goes with it; the children are nodes of the same list.
struct TResortedList {
  TUPNPart* UPNPart = nullptr;
  TChildList* Children = nullptr;
  TResortedList* Above = nullptr;
  TResortedList* Below = nullptr;
};

// Every node of one tree, and their child lists, in one block that reserve
// sizes for the whole tree (nodes and child lists never move, as they point
// at each other). Element access as TPartList's: NodeList[I]->UPNPart.
class TNodeList {
 public:
  TNodeList() = default;
  TNodeList(const TNodeList&) = delete;
  TNodeList& operator=(const TNodeList&) = delete;
  ~TNodeList() { clear(); }

  using iterator = TPartList<TResortedList>::iterator;
  size_t size() const { return Size_; }
  bool empty() const { return Size_ == 0; }
  TResortedList* operator[](size_t Index) const { return Nodes_ + Index; }
  TResortedList* front() const { return Nodes_; }
  TResortedList* back() const { return Nodes_ + Size_ - 1; }
  iterator begin() const { return iterator(Nodes_); }
  iterator end() const { return iterator(Nodes_ + Size_); }

  // One block for Nodes nodes and ChildBytes of child lists (the sum of
  // TChildList::BytesFor over them); drops what the list held.
  void reserve(size_t Nodes, size_t ChildBytes);
  // A new node, and a new child list of Count operands (all null). Beyond
  // what reserve made room for they raise std::length_error.
  TResortedList* Add();
  TChildList* AddChildren(uint32_t Count);
  void clear();

 private:
  TResortedList* Nodes_ = nullptr;
  uint32_t Size_ = 0;
  uint32_t Capacity_ = 0;
  uint32_t ChildBytesUsed_ = 0;
  uint32_t ChildBytes_ = 0;
};

#pragma pop_macro("Below")
#pragma pop_macro("Above")

}  // namespace quorix

#pragma GCC visibility pop
