// Installation: the constant pool and both entries laid out for the address
// of the executable block and copied in; and the translation alone for tools
// and tests.
#include <cpuid.h>

#include <algorithm>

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

// The block holds the constant pool, the entry for 10-byte values and the
// entry for doubles, in that order. Each is laid out for the block's real
// address; when the block must grow it moves, and the layout is redone.
template <class TBlock>
TNativeEntries InstallTranslation(const TDecodedImage& Decoded, const TConstantPool& Pool, TBlock& Block) {
  const size_t CodeAt = AlignUp(Pool.Bytes.size());
  size_t Needed = CodeAt + static_cast<size_t>(Decoded.Length());
  for (;;) {
    const auto Base = reinterpret_cast<uintptr_t>(Block.Reserve(Needed));
    TNativeOptions Options;
    Options.BaseKnown = true;
    Options.Base = Base + CodeAt;
    Options.Pool = &Pool;
    Options.PoolBase = Base;
    const std::vector<uint8_t> Native = Translate(Decoded, Options);
    const size_t DoubleAt = AlignUp(CodeAt + Native.size());
    std::vector<uint8_t> NativeDouble;
    Options.Base = Base + DoubleAt;
    Options.ParameterWidth = 8;
    try {
      NativeDouble = Translate(Decoded, Options);
    } catch (const ETranslationError&) {
      NativeDouble.clear();  // the 10-byte entry stands; there is no double one
    }
    const size_t Total = NativeDouble.empty() ? CodeAt + Native.size() : DoubleAt + NativeDouble.size();
    if (Total > Block.Capacity() || TooLarge(Block, Total)) {
      GiveBackTooLarge(Block, Total);
      Needed = Total;
      continue;
    }
    std::vector<uint8_t> Bytes(Total, kInt3);
    std::copy(Pool.Bytes.begin(), Pool.Bytes.end(), Bytes.begin());
    std::copy(Native.begin(), Native.end(), Bytes.begin() + static_cast<ptrdiff_t>(CodeAt));
    std::copy(NativeDouble.begin(), NativeDouble.end(), Bytes.begin() + static_cast<ptrdiff_t>(DoubleAt));
    auto* Installed = static_cast<uint8_t*>(Block.Install(Bytes.data(), Bytes.size()));
    TNativeEntries Entries;
    Entries.ForExtended = reinterpret_cast<TExtendedEntry>(Installed + CodeAt);
    if (!NativeDouble.empty()) Entries.ForDouble = reinterpret_cast<TDoubleEntry>(Installed + DoubleAt);
    Entries.ExtendedLength = Native.size();
    Entries.BlockUsed = Total;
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
