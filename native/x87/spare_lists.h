// A thread's spare working lists: decoding and translation run at every
// compile, and taking their lists anew each time went through the
// allocator's slow paths, so a thread keeps the room of its last ones for its
// next. A list too large to be worth holding (one huge formula) goes back to
// the allocator instead of staying with the thread until it ends.
#pragma once

#include <cstddef>

namespace quorix {

constexpr size_t kLargestSpareListBytes = 256 * 1024;

// Takes the spare list when it is there (empty, with its room), or an empty one.
template <class TList>
void TakeSpare(TList& List, TList& SpareList) {
  List.swap(SpareList);
  List.clear();
}

// Keeps the list's room for the next user, emptied (nothing it held outlives
// its user).
template <class TList>
void KeepSpare(TList& List, TList& SpareList) {
  List.clear();
  const bool WorthHolding = List.capacity() * sizeof(typename TList::value_type) <= kLargestSpareListBytes;
  if (WorthHolding && List.capacity() > SpareList.capacity()) SpareList.swap(List);
}

}  // namespace quorix
