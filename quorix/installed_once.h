// What a compiled component builds at its first use after a compile (the
// entry for doubles, the entries for columns, the vector programs) and keeps
// until Reset: many threads may ask at once, and all must get one and the
// same.
#pragma once

#include <atomic>
#include <memory>

namespace quorix {

// What Slot points at, built by Build() (a std::unique_ptr<T>) when it points
// at nothing yet. Of the threads that race here, the first to finish
// publishes its own; the others give theirs back and take that one. A null
// built publishes nothing. Whatever Build raises reaches the caller, and the
// next call builds again.
template <class T, class TBuild>
T* InstalledOnce(std::atomic<T*>& Slot, const TBuild& Build) {
  if (T* Installed = Slot.load(std::memory_order_acquire)) return Installed;
  std::unique_ptr<T> Built = Build();
  if (Built == nullptr) return nullptr;
  T* Expected = nullptr;
  if (Slot.compare_exchange_strong(Expected, Built.get(), std::memory_order_acq_rel)) return Built.release();
  return Expected;
}

}  // namespace quorix
