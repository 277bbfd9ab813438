// Installation: the constant pool and the entries laid out for the address
// of the executable block and copied in; and the translation alone for tools
// and tests.
#include <cpuid.h>

#include <algorithm>
#include <array>

#include "native/x87/constant_pool.h"
#include "native/x87/decoded_image.h"
#include "native/native.h"
#include "native/x87/template_cache.h"
#include "native/x87/translation.h"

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

// The entries after the constant pool, in their order in the block: the
// values' width and whether the entry runs over columns. A compile installs
// the entry for 10-byte values; the entry for doubles and the entries for
// columns each go into a block of their own at their first use, so that a
// formula that is never evaluated so pays neither their translation nor
// their memory.
struct TEntryShape {
  int32_t Width;
  bool Columns;
};
constexpr TEntryShape kExtendedEntryShapes[] = {
    {10, false},  // ForExtended: required
};
constexpr TEntryShape kDoubleEntryShapes[] = {
    {8, false},  // ForDouble
};
constexpr TEntryShape kColumnsEntryShapes[] = {
    {8, true},   // ForDoubleColumns
    {10, true},  // ForExtendedColumns
};
constexpr size_t kMostEntries = 2;

// The block holds the constant pool and the entries, in that order. Each is
// laid out for the block's real address; when the block must grow it moves,
// and the layout is redone. The entry for 10-byte values must translate;
// any other that does not (an image that reads its values other than through
// its parameter loads) is left out and comes back null. SizeHint: about as
// many bytes as the entries will take, when the caller knows (0: not known).
template <class TBlock, size_t kCount>
std::array<void (*)(), kCount> InstallTranslation(const TDecodedImage& Decoded, const TConstantPool& Pool,
                                                  const TEntryShape (&Shapes)[kCount], bool FirstRequired,
                                                  size_t SizeHint, TBlock& Block, size_t& FirstLength,
                                                  size_t& Used) {
  static_assert(kCount <= kMostEntries);
  const auto OptionsFor = [&](size_t E, uintptr_t Base, size_t At) {
    TNativeOptions Options;
    Options.BaseKnown = true;
    Options.Base = Base + At;
    Options.Pool = &Pool;
    Options.PoolBase = Base;
    Options.ParameterWidth = Shapes[E].Width;
    Options.Columns = Shapes[E].Columns;
    return Options;
  };
  // Runs Make (a translation or a layout) for entry E; an entry other than
  // the required one that cannot be translated comes back as Empty.
  const auto Attempt = [&](size_t E, const auto& Make, auto Empty) {
    if (E == 0 && FirstRequired) return Make();
    try {
      return Make();
    } catch (const ETranslationError&) {
      return Empty;  // this entry does not exist
    }
  };
  size_t Needed = AlignUp(Pool.Bytes.size()) + std::max(SizeHint, static_cast<size_t>(Decoded.Length()));
  // A block taken now, for entries of unknown size: they are laid out (not
  // written) for its address first, so that a block too small is exchanged
  // before the code is written rather than after.
  bool LaidOut = SizeHint != 0;
  for (;;) {
    const bool NewBlock = Needed > Block.Capacity();  // Reserve takes another block
    const auto Base = reinterpret_cast<uintptr_t>(Block.Reserve(Needed));
    if (NewBlock && !LaidOut) {
      LaidOut = true;
      size_t Total = Pool.Bytes.size();
      for (size_t E = 0; E < kCount; ++E) {
        const size_t At = AlignUp(Total);
        const TNativeOptions Options = OptionsFor(E, Base, At);
        const size_t Size = Attempt(E, [&] { return LaidOutSize(Decoded, Options); }, size_t{0});
        if (Size != 0) Total = At + Size;
      }
      if (Total > Block.Capacity()) {
        Needed = Total;
        continue;
      }
    }
    std::vector<uint8_t> Native[kCount];
    size_t At[kCount] = {};
    size_t Total = Pool.Bytes.size();
    for (size_t E = 0; E < kCount; ++E) {
      At[E] = AlignUp(Total);
      const TNativeOptions Options = OptionsFor(E, Base, At[E]);
      Native[E] = Attempt(E, [&] { return Translate(Decoded, Options); }, std::vector<uint8_t>{});
      if (!Native[E].empty()) Total = At[E] + Native[E].size();
    }
    if (Total > Block.Capacity() || TooLarge(Block, Total)) {
      GiveBackTooLarge(Block, Total);
      Needed = Total;
      continue;
    }
    std::vector<uint8_t> Bytes(Total, kInt3);
    std::copy(Pool.Bytes.begin(), Pool.Bytes.end(), Bytes.begin());
    for (size_t E = 0; E < kCount; ++E) {
      std::copy(Native[E].begin(), Native[E].end(), Bytes.begin() + static_cast<ptrdiff_t>(At[E]));
    }
    auto* Installed = static_cast<uint8_t*>(Block.Install(Bytes.data(), Bytes.size()));
    std::array<void (*)(), kCount> Entries{};
    for (size_t E = 0; E < kCount; ++E) {
      if (!Native[E].empty()) Entries[E] = reinterpret_cast<void (*)()>(Installed + At[E]);
    }
    FirstLength = Native[0].size();
    Used = Total;
    return Entries;
  }
}

// The translation with the template cache, and again without it where the
// cache cannot serve this block.
template <class TBlock, size_t kCount>
std::array<void (*)(), kCount> TranslateAndInstall(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                                   const TEntryShape (&Shapes)[kCount], bool FirstRequired,
                                                   size_t SizeHint, TBlock& Block, size_t& FirstLength,
                                                   size_t& Used, int32_t& FrameSize) {
  if (!CpuHasLahfSahf()) {
    throw ETranslationError("This processor lacks LAHF and SAHF in 64-bit mode, which compiled formulas need");
  }
  const TConstantPool Pool = BuildConstantPool(Facts);
  const auto Run = [&](bool UseTemplateCache) {
    const TDecodedImage Decoded(Image, Length, Facts, UseTemplateCache);
    FrameSize = Decoded.Frame().Size;
    return InstallTranslation(Decoded, Pool, Shapes, FirstRequired, SizeHint, Block, FirstLength, Used);
  };
  try {
    return Run(true);
  } catch (const ETemplateCacheUnusable&) {
    return Run(false);
  }
}

template <class TBlock>
TNativeEntries Install(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts, TBlock& Block) {
  TNativeEntries Entries;
  const auto Installed = TranslateAndInstall(Image, Length, Facts, kExtendedEntryShapes, true, 0, Block,
                                             Entries.ExtendedLength, Entries.BlockUsed, Entries.FrameSize);
  Entries.ForExtended = reinterpret_cast<TExtendedEntry>(Installed[0]);
  return Entries;
}

}  // namespace

TNativeEntries InstallNative(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                             TExecutableMemory& Block) {
  return Install(Image, Length, Facts, Block);
}

TNativeEntries InstallNative(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts, THeapBlock& Block) {
  return Install(Image, Length, Facts, Block);
}

TNativeEntries InstallNativeDouble(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                   size_t ExtendedLength, THeapBlock& Block) {
  TNativeEntries Entries;
  size_t FirstLength = 0;
  // Its loads of doubles are never longer than those of 10-byte values.
  const auto Installed = TranslateAndInstall(Image, Length, Facts, kDoubleEntryShapes, false, ExtendedLength, Block,
                                             FirstLength, Entries.BlockUsed, Entries.FrameSize);
  Entries.ForDouble = reinterpret_cast<TDoubleEntry>(Installed[0]);
  return Entries;
}

TNativeEntries InstallNativeColumns(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                    THeapBlock& Block) {
  TNativeEntries Entries;
  size_t FirstLength = 0;
  const auto Installed = TranslateAndInstall(Image, Length, Facts, kColumnsEntryShapes, false, 0, Block,
                                             FirstLength, Entries.BlockUsed, Entries.FrameSize);
  Entries.ForDoubleColumns = reinterpret_cast<TColumnsEntry>(Installed[0]);
  Entries.ForExtendedColumns = reinterpret_cast<TColumnsEntry>(Installed[1]);
  return Entries;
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
