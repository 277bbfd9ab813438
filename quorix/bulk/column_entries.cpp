#include "quorix/bulk/column_entries.h"

#include <atomic>
#include <memory>

#include "quorix/quorix.h"

namespace quorix {

namespace {

// What Slot points at, built by Build() when it points at nothing yet. Of
// the threads that race here, the first to finish publishes its own; the
// others give theirs back and take that one.
template <class TEntries, class TBuild>
const TEntries& InstalledOnce(std::atomic<TEntries*>& Slot, const TBuild& Build) {
  TEntries* Installed = Slot.load(std::memory_order_acquire);
  if (Installed != nullptr) return *Installed;
  std::unique_ptr<TEntries> Built = Build();
  TEntries* Expected = nullptr;
  if (Slot.compare_exchange_strong(Expected, Built.get(), std::memory_order_acq_rel)) return *Built.release();
  return *Expected;
}

}  // namespace

const TColumnEntries& ColumnEntriesOf(const TQuorix& Component) {
  return InstalledOnce(Component.ColumnEntries, [&] {
    auto Built = std::make_unique<TColumnEntries>();
    const TNativeEntries Native =
        InstallNativeColumns(Component.CodeBuffer, Component.CodeLength, Component.CodeFacts, Built->Block);
    Built->ForDouble = Native.ForDoubleColumns;
    Built->ForExtended = Native.ForExtendedColumns;
    return Built;
  });
}

const TDoubleRowEntry& DoubleRowEntryOf(const TQuorix& Component) {
  return InstalledOnce(Component.DoubleRowEntry, [&] {
    auto Built = std::make_unique<TDoubleRowEntry>();
    Built->Entry =
        InstallNativeDouble(Component.CodeBuffer, Component.CodeLength, Component.CodeFacts, Built->Block).ForDouble;
    if (Built->Entry == nullptr) Built->Block.Release();  // the pool alone serves nothing
    return Built;
  });
}

void FreeColumnEntries(TColumnEntries* Entries) { delete Entries; }
void FreeDoubleRowEntry(TDoubleRowEntry* Entry) { delete Entry; }

}  // namespace quorix
