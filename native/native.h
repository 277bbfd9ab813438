// The back end: everything that turns a finished 32-bit x87 code image into
// code this machine runs. It takes the image and the facts recorded while
// emitting it, and gives back entries; it knows nothing of the component that
// made the image.
//
//   TExecutableMemory Block;
//   const TNativeEntries Entries = InstallNative(Image, Length, Facts, Block);
//   long double y = Entries.ForExtended(Values, High);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Relative to this file: the same in the source tree and installed.
#include "code_facts.h"
#include "extended.h"
#include "memory/code_heap.h"
#include "memory/executable_memory.h"
#include "memory/low_memory.h"
#include "../platform/sysutils.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

// The code image holds an instruction form the x86-64 translation does not know
// (for example in a user template); the image is not translated.
class ETranslationError : public Exception {
 public:
  using Exception::Exception;
};

// The native entries: the address of the first value and the index of the last.
using TExtendedEntry = long double (*)(const Extended* Values, int32_t High);
using TDoubleEntry = long double (*)(const double* Values, int32_t High);

// The entries for columns: one call runs Rows rows (at least one). Block
// holds the pointer to the block's first result, then one pointer per
// parameter, at that column's first row of the block. A column of doubles has its
// values 8 bytes apart, one of long doubles 16 bytes apart (10 read of each);
// the results have the columns' type.
using TColumnsEntry = void (*)(const void* const* Block, size_t Rows);

struct TNativeEntries {
  TExtendedEntry ForExtended = nullptr;  // consecutive 10-byte values
  // Consecutive doubles, loaded exactly: bit for bit the result of ForExtended
  // for the same values (InstallNativeDouble only). Null when the image reads
  // its values other than through the recorded parameter loads.
  TDoubleEntry ForDouble = nullptr;
  // Columns of doubles, each result rounded once to double; and columns of
  // long doubles (InstallNativeColumns only). Null, like ForDouble, when the
  // image reads its values other than through the recorded parameter loads.
  TColumnsEntry ForDoubleColumns = nullptr;
  TColumnsEntry ForExtendedColumns = nullptr;
  size_t ExtendedLength = 0;  // bytes of native code behind ForExtended
  int32_t FrameSize = 0;      // bytes of stack each call takes for its temporaries
  size_t BlockUsed = 0;       // bytes of the block in use: constant pool, the entries, padding
};

// Translates Image[0..Length) for the block's address and installs the
// constant pool and the entry for 10-byte values there (ForExtended,
// ExtendedLength, FrameSize and BlockUsed are set). The old code of the block
// is gone from the moment this is called. Raises ETranslationError, naming
// the offset and the bytes, for a form it does not know, and when this
// processor lacks LAHF and SAHF in 64-bit mode.
TNativeEntries InstallNative(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                             TExecutableMemory& Block);
// The same into a block of the code heap (shared pages, sub-page blocks).
TNativeEntries InstallNative(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts, THeapBlock& Block);
// The entry for doubles of the same image, in a block of its own with its own
// constant pool (only ForDouble, FrameSize and BlockUsed are set; ForDouble
// null for an image that reads its values itself): installed when the first
// evaluation from doubles asks for it. ExtendedLength: the ExtendedLength
// InstallNative gave for the image, which sizes the block.
TNativeEntries InstallNativeDouble(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                   size_t ExtendedLength, THeapBlock& Block);
// The entries for columns of the same image, in a block of their own with
// their own constant pool (only ForDoubleColumns, ForExtendedColumns,
// FrameSize and BlockUsed are set): installed when the first evaluation over
// columns asks for them.
TNativeEntries InstallNativeColumns(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                    THeapBlock& Block);

// The translation alone, for tools and tests: the entry for 10-byte values,
// laid out to run at NativeBase. The entry moves the values' address from RDI
// to RAX, absolute data addresses become RIP-relative, jumps are re-targeted,
// forms whose meaning changes in 64-bit mode are rewritten, external calls
// follow the System V ABI, fsin, fcos, fptan and fsincos (with the divide
// of the cotan template) call the exact reduction and kernels of
// native/math/trig_reduction.h for every finite argument, and the templates
// recorded as counted loops settle an argument that would keep their loop
// running (fact beyond 1754, bico with K beyond 1754) without running it.
std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                    uintptr_t NativeBase);

// The same for code whose address is not known yet: absolute addresses take the
// [disp32] form, valid wherever the code lands. Never shorter than the
// translation for a known address, so its size is enough room for that one.
std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts);

}  // namespace quorix

#pragma GCC visibility pop
