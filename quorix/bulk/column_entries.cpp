#include "quorix/bulk/column_entries.h"

#include <memory>

#include "quorix/quorix.h"

namespace quorix {

const TColumnEntries& ColumnEntriesOf(const TQuorix& Component) {
  TColumnEntries* Installed = Component.ColumnEntries.load(std::memory_order_acquire);
  if (Installed != nullptr) return *Installed;
  auto Built = std::make_unique<TColumnEntries>();
  const TNativeEntries Native =
      InstallNativeColumns(Component.CodeBuffer, Component.CodeLength, Component.CodeFacts, Built->Block);
  Built->ForDouble = Native.ForDoubleColumns;
  Built->ForExtended = Native.ForExtendedColumns;
  TColumnEntries* Expected = nullptr;
  if (Component.ColumnEntries.compare_exchange_strong(Expected, Built.get(), std::memory_order_acq_rel)) {
    return *Built.release();
  }
  return *Expected;
}

void FreeColumnEntries(TColumnEntries* Entries) { delete Entries; }

}  // namespace quorix
