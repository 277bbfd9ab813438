/*
 * Builds a component's column entries on first demand and hands later callers the same stored
 * object.
 */
#include "quorix/bulk/column_entries.h"

#include <memory>

#include "quorix/installed_once.h"
#include "quorix/quorix.h"

namespace quorix {

const TColumnEntries& ColumnEntriesOf(const TQuorix& Component) {
  return *InstalledOnce(Component.ColumnEntries, [&] {
    auto Built = std::make_unique<TColumnEntries>();
    // The code goes into Built's own block, so entry pointers must not outlive Built.
    const TNativeEntries Native =
        InstallNativeColumns(Component.CodeBuffer, Component.CodeLength, Component.CodeFacts, Built->Block);
    Built->ForDouble = Native.ForDoubleColumns;
    Built->ForExtended = Native.ForExtendedColumns;
    return Built;
  });
}

// Null is fine here: delete ignores it.
void FreeColumnEntries(TColumnEntries* Entries) { delete Entries; }

}  // namespace quorix
