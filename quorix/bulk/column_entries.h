// The native entries that run a block of rows over columns: translated from
// the image at the first CalcColumns after a compile, so that a formula that
// is only ever evaluated row by row pays neither their translation nor
// their memory; freed with the image (Reset).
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

// The entries of Component's current image (compiled), installed by the
// first caller; threads that race here each install them, and all but the
// first give theirs back.
const TColumnEntries& ColumnEntriesOf(const TQuorix& Component);

void FreeColumnEntries(TColumnEntries* Entries);

}  // namespace quorix
