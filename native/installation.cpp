// Installation: the constant pool and the entries laid out for the address
// of the executable block and copied in; and the translation alone for tools
// and tests.
#include <cpuid.h>

#include <algorithm>
#include <iterator>

#include "native/constant_pool.h"
#include "native/decoded_image.h"
#include "native/native.h"
#include "native/template_cache.h"
#include "native/translation.h"

namespace quorix {

namespace {

constexpr size_t kEntryAlignment = 16;
constexpr uint8_t kInt3 = 0xCC;  // fills the gaps between the pool and the entries

size_t AlignUp(size_t Size) { return (Size + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment; }

// LAHF and SAHF in 64-bit mode (CPUID 0x80000001, ECX bit 0); asked once.
bool CpuHasLahfSahf() {
  static const bool Supported = [] {
    unsigned A = 0, B = 0, C = 0, D = 0;
    if (__get_cpuid(0x80000001u, &A, &B, &C, &D) == 0) return false;
    return (C & 1u) != 0;
  }();
  return Supported;
}

// A block of the code heap far too large for the code goes back (a formula
// that became smaller); a block of its own only ever grows.
bool TooLarge(const THeapBlock& Block, size_t Size) { return Block.TooLargeFor(Size); }
bool TooLarge(const TExecutableMemory& /*Block*/, size_t /*Size*/) { return false; }
void GiveBackTooLarge(THeapBlock& Block, size_t Size) {
  if (Block.TooLargeFor(Size)) Block.Release();
}
void GiveBackTooLarge(TExecutableMemory& /*Block*/, size_t /*Size*/) {}

// The entries after the constant pool, in this order: the values' width and
// whether the entry runs over columns. Only the first is required; an image
// that reads its values other than through its parameter loads has no other.
struct TEntryShape {
  int32_t Width;
  bool Columns;
};
constexpr TEntryShape kEntryShapes[] = {
    {10, false},  // ForExtended
    {8, false},   // ForDouble
    {8, true},    // ForDoubleColumns
    {10, true},   // ForExtendedColumns
};
constexpr size_t kEntryCount = std::size(kEntryShapes);

// The block holds the constant pool and the entries, in that order. Each is
// laid out for the block's real address; when the block must grow it moves,
// and the layout is redone.
template <class TBlock>
TNativeEntries InstallTranslation(const TDecodedImage& Decoded, const TConstantPool& Pool, TBlock& Block) {
  size_t Needed = AlignUp(Pool.Bytes.size()) + static_cast<size_t>(Decoded.Length());
  for (;;) {
    const auto Base = reinterpret_cast<uintptr_t>(Block.Reserve(Needed));
    std::vector<uint8_t> Native[kEntryCount];
    size_t At[kEntryCount] = {};
    size_t Total = Pool.Bytes.size();
    for (size_t E = 0; E < kEntryCount; ++E) {
      At[E] = AlignUp(Total);
      TNativeOptions Options;
      Options.BaseKnown = true;
      Options.Base = Base + At[E];
      Options.Pool = &Pool;
      Options.PoolBase = Base;
      Options.ParameterWidth = kEntryShapes[E].Width;
      Options.Columns = kEntryShapes[E].Columns;
      if (E == 0) {
        Native[E] = Translate(Decoded, Options);
      } else {
        try {
          Native[E] = Translate(Decoded, Options);
        } catch (const ETranslationError&) {
          Native[E].clear();  // the 10-byte entry stands; this one does not exist
        }
      }
      if (!Native[E].empty()) Total = At[E] + Native[E].size();
    }
    if (Total > Block.Capacity() || TooLarge(Block, Total)) {
      GiveBackTooLarge(Block, Total);
      Needed = Total;
      continue;
    }
    std::vector<uint8_t> Bytes(Total, kInt3);
    std::copy(Pool.Bytes.begin(), Pool.Bytes.end(), Bytes.begin());
    for (size_t E = 0; E < kEntryCount; ++E) {
      std::copy(Native[E].begin(), Native[E].end(), Bytes.begin() + static_cast<ptrdiff_t>(At[E]));
    }
    auto* Installed = static_cast<uint8_t*>(Block.Install(Bytes.data(), Bytes.size()));
    const auto EntryAt = [&](size_t E) -> void (*)() {
      return Native[E].empty() ? nullptr : reinterpret_cast<void (*)()>(Installed + At[E]);
    };
    TNativeEntries Entries;
    Entries.ForExtended = reinterpret_cast<TExtendedEntry>(EntryAt(0));
    Entries.ForDouble = reinterpret_cast<TDoubleEntry>(EntryAt(1));
    Entries.ForDoubleColumns = reinterpret_cast<TColumnsEntry>(EntryAt(2));
    Entries.ForExtendedColumns = reinterpret_cast<TColumnsEntry>(EntryAt(3));
    Entries.ExtendedLength = Native[0].size();
    Entries.BlockUsed = Total;
    Entries.FrameSize = Decoded.Frame().Size;
    return Entries;
  }
}

template <class TBlock>
TNativeEntries InstallTranslation(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                  const TConstantPool& Pool, TBlock& Block, bool UseTemplateCache) {
  const TDecodedImage Decoded(Image, Length, Facts, UseTemplateCache);
  return InstallTranslation(Decoded, Pool, Block);
}

template <class TBlock>
TNativeEntries Install(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts, TBlock& Block) {
  if (!CpuHasLahfSahf()) {
    throw ETranslationError("This processor lacks LAHF and SAHF in 64-bit mode, which compiled formulas need");
  }
  const TConstantPool Pool = BuildConstantPool(Facts);
  try {
    return InstallTranslation(Image, Length, Facts, Pool, Block, true);
  } catch (const ETemplateCacheUnusable&) {
    return InstallTranslation(Image, Length, Facts, Pool, Block, false);
  }
}

}  // namespace

TNativeEntries InstallNative(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                             TExecutableMemory& Block) {
  return Install(Image, Length, Facts, Block);
}

TNativeEntries InstallNative(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts, THeapBlock& Block) {
  return Install(Image, Length, Facts, Block);
}

std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                    uintptr_t NativeBase) {
  TNativeOptions Options;
  Options.BaseKnown = true;
  Options.Base = NativeBase;
  return Translate(TDecodedImage(Image, Length, Facts, false), Options);
}

std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts) {
  return Translate(TDecodedImage(Image, Length, Facts, false), TNativeOptions{});
}

}  // namespace quorix
