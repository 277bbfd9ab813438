// The native entries translated from the image at their first use after a
// compile, so that a formula evaluated only through Calc pays neither their
// translation nor their memory: the entry for doubles (CalcDouble) at its
// first call, the entries that run a block of rows over columns at the first
// CalcColumns. Each is freed with the image (Reset).
#pragma once

#include "native/native.h"
// The component's header, not a declaration of TQuorix here: in a shared
// build the class takes its visibility from its first declaration, and one
// made here would hide its members from the library's users.
#include "quorix/quorix.h"

namespace quorix {

struct TColumnEntries {
  THeapBlock Block{THeapBlock::TKind::Code};
  // Null for an image that reads its values other than through its
  // parameter loads: its rows then go one by one through Calc.
  TColumnsEntry ForDouble = nullptr;
  TColumnsEntry ForExtended = nullptr;
};

struct TDoubleRowEntry {
  THeapBlock Block{THeapBlock::TKind::Code};
  // Null for an image that reads its values other than through its
  // parameter loads.
  TDoubleEntry Entry = nullptr;
};

// The entries of Component's current image (compiled), installed by the
// first caller; threads that race here each install them, and all but the
// first give theirs back.
const TColumnEntries& ColumnEntriesOf(const TQuorix& Component);
const TDoubleRowEntry& DoubleRowEntryOf(const TQuorix& Component);

void FreeColumnEntries(TColumnEntries* Entries);
void FreeDoubleRowEntry(TDoubleRowEntry* Entry);

}  // namespace quorix
