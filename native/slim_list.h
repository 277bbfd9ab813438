// Two holders in 8 bytes for what a live formula holds by the million. An
// ordered list, std::vector's face for what its users need.
// The count and the room stand in front of the items, in their block, so a
// list without a block is empty and costs its owner only the pointer: for
// the lists that a live formula holds by the dozen and that mostly stay empty
// (the code facts, the working lists of a compile). Like std::vector's, clear
// keeps the block for the next fill; shrink_to_fit gives it back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

template <class TItem>
class TSlimList {
  static_assert(alignof(TItem) <= alignof(std::max_align_t));

 public:
  using value_type = TItem;
  using iterator = TItem*;
  using const_iterator = const TItem*;

  TSlimList() = default;
  TSlimList(std::initializer_list<TItem> Items) { Append(Items.begin(), Items.size()); }
  TSlimList(const TSlimList& Other) { Append(Other.data(), Other.size()); }
  TSlimList(TSlimList&& Other) noexcept : Head_(std::exchange(Other.Head_, nullptr)) {}
  TSlimList& operator=(const TSlimList& Other) {
    if (this != &Other) {
      clear();
      Append(Other.data(), Other.size());
    }
    return *this;
  }
  TSlimList& operator=(TSlimList&& Other) noexcept {
    std::swap(Head_, Other.Head_);
    return *this;
  }
  TSlimList& operator=(std::initializer_list<TItem> Items) {
    clear();
    Append(Items.begin(), Items.size());
    return *this;
  }
  ~TSlimList() {
    clear();
    ::operator delete(Head_);
  }

  size_t size() const { return Head_ != nullptr ? Head_->Size : 0; }
  size_t capacity() const { return Head_ != nullptr ? Head_->Capacity : 0; }
  bool empty() const { return size() == 0; }
  TItem* data() { return Head_ != nullptr ? ItemsOf(Head_) : nullptr; }
  const TItem* data() const { return Head_ != nullptr ? ItemsOf(Head_) : nullptr; }
  TItem* begin() { return data(); }
  TItem* end() { return data() + size(); }
  const TItem* begin() const { return data(); }
  const TItem* end() const { return data() + size(); }
  TItem& operator[](size_t Index) { return data()[Index]; }
  const TItem& operator[](size_t Index) const { return data()[Index]; }
  TItem& front() { return data()[0]; }
  const TItem& front() const { return data()[0]; }
  TItem& back() { return data()[size() - 1]; }
  const TItem& back() const { return data()[size() - 1]; }

  void push_back(const TItem& Item) { emplace_back(Item); }
  void push_back(TItem&& Item) { emplace_back(std::move(Item)); }
  template <class... TArgs>
  TItem& emplace_back(TArgs&&... Args) {
    if (size() == capacity()) {
      // The item is made before the list grows: an argument may be one of
      // its own items (push_back(back())), which growing moves.
      TItem Item(std::forward<TArgs>(Args)...);
      TItem* Made = new (Room()) TItem(std::move(Item));
      ++Head_->Size;
      return *Made;
    }
    TItem* Made = new (Room()) TItem(std::forward<TArgs>(Args)...);
    ++Head_->Size;
    return *Made;
  }
  void pop_back() {
    back().~TItem();
    --Head_->Size;
  }
  void reserve(size_t Count) {
    if (Count <= capacity()) return;
    auto* Grown = static_cast<THead*>(::operator new(kItemsAt + Count * sizeof(TItem)));
    Grown->Size = static_cast<uint32_t>(size());
    Grown->Capacity = static_cast<uint32_t>(Count);
    if (Head_ != nullptr) {
      MoveItems(ItemsOf(Head_), ItemsOf(Grown), Head_->Size);
      ::operator delete(Head_);
    }
    Head_ = Grown;
  }
  void clear() {
    if (Head_ == nullptr) return;
    std::destroy_n(ItemsOf(Head_), Head_->Size);
    Head_->Size = 0;
  }
  // The block fitted to the items, none when there are none.
  void shrink_to_fit() {
    if (size() == capacity()) return;
    TSlimList Fitted;
    if (!empty()) {
      Fitted.reserve(size());
      MoveItems(ItemsOf(Head_), ItemsOf(Fitted.Head_), Head_->Size);
      Fitted.Head_->Size = Head_->Size;
      Head_->Size = 0;
    }
    *this = std::move(Fitted);
  }

  friend bool operator==(const TSlimList& A, const TSlimList& B) {
    return std::equal(A.begin(), A.end(), B.begin(), B.end());
  }
  bool operator==(const std::vector<TItem>& Other) const {
    return std::equal(begin(), end(), Other.begin(), Other.end());
  }

 private:
  struct THead {
    uint32_t Size;
    uint32_t Capacity;
  };
  // The items follow the head, aligned as they need.
  static constexpr size_t kItemsAt = (sizeof(THead) + alignof(TItem) - 1) / alignof(TItem) * alignof(TItem);
  static TItem* ItemsOf(THead* Head) {
    return std::launder(reinterpret_cast<TItem*>(reinterpret_cast<std::byte*>(Head) + kItemsAt));
  }
  static const TItem* ItemsOf(const THead* Head) { return ItemsOf(const_cast<THead*>(Head)); }
  // Moves Count items from From into the raw room at To, leaving none at From.
  static void MoveItems(TItem* From, TItem* To, size_t Count) {
    if constexpr (std::is_trivially_copyable_v<TItem>) {
      if (Count > 0) std::memcpy(static_cast<void*>(To), From, Count * sizeof(TItem));
    } else {
      for (size_t I = 0; I < Count; ++I) {
        new (To + I) TItem(std::move(From[I]));
        From[I].~TItem();
      }
    }
  }
  // The room for one more item at the end.
  TItem* Room() {
    if (size() == capacity()) reserve(std::max<size_t>(1, 2 * capacity()));
    return ItemsOf(Head_) + Head_->Size;
  }
  void Append(const TItem* Items, size_t Count) {
    if (Count == 0) return;
    reserve(size() + Count);
    std::uninitialized_copy_n(Items, Count, ItemsOf(Head_) + Head_->Size);
    Head_->Size += static_cast<uint32_t>(Count);
  }

  THead* Head_ = nullptr;
};

// Items shared until changed, std::shared_ptr's face for what its users need,
// in 8 bytes instead of 16: the count of holders stands in front of the
// items, in their block. Copies on any number of threads at once are safe,
// as std::shared_ptr's are.
template <class TItems>
class TSlimShared {
 public:
  TSlimShared() = default;
  TSlimShared(const TSlimShared& Other) noexcept : Block_(Other.Block_) {
    if (Block_ != nullptr) Block_->Holders.fetch_add(1, std::memory_order_relaxed);
  }
  TSlimShared(TSlimShared&& Other) noexcept : Block_(std::exchange(Other.Block_, nullptr)) {}
  TSlimShared& operator=(const TSlimShared& Other) noexcept {
    TSlimShared(Other).Swap(*this);
    return *this;
  }
  TSlimShared& operator=(TSlimShared&& Other) noexcept {
    TSlimShared(std::move(Other)).Swap(*this);
    return *this;
  }
  ~TSlimShared() { reset(); }

  // New, empty items with this holder their only one.
  static TSlimShared Make() {
    TSlimShared Made;
    Made.Block_ = new TBlock();
    return Made;
  }
  void reset() noexcept {
    if (Block_ != nullptr && Block_->Holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete Block_;
    Block_ = nullptr;
  }
  size_t use_count() const { return Block_ != nullptr ? Block_->Holders.load(std::memory_order_relaxed) : 0; }
  TItems& operator*() const { return Block_->Items; }
  TItems* operator->() const { return &Block_->Items; }
  bool operator==(std::nullptr_t) const { return Block_ == nullptr; }
  bool operator==(const TSlimShared&) const = default;

 private:
  struct TBlock {
    std::atomic<size_t> Holders{1};
    TItems Items;
  };
  void Swap(TSlimShared& Other) noexcept { std::swap(Block_, Other.Block_); }

  TBlock* Block_ = nullptr;
};

}  // namespace quorix

#pragma GCC visibility pop
