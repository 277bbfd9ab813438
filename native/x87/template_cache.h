// The native code of copied templates, kept across compiles and components:
// templates are most of the image of formulas with functions (power's body is
// 200 bytes), and their translation depends on nothing outside them but the
// position, so a template seen before is copied and its data addresses
// re-aimed instead of decoded and translated again.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native/code_facts.h"
#include "native/x87/decoded_image.h"
#include "native/x87/x86_instructions.h"

namespace quorix {

struct TTranslation;
struct TRipPatch;

struct TTemplateTranslation {
  std::vector<uint8_t> Native;
  // A data address of the image: a memory operand, RIP-relative in the native
  // code, an immediate, copied as it stands, or a temporary, at its offset in
  // the call's frame. All are read from the image being translated, so bodies
  // with other addresses share the entry.
  enum class TFixupKind : uint8_t { Immediate, Relative, Frame };
  struct TFixup {
    int32_t ImageAt;         // of the 4 bytes within the image's template
    int32_t NativeAt;        // of the 4 bytes within Native
    int32_t InstructionEnd;  // a displacement counts from here
    TFixupKind Kind;
  };
  std::vector<TFixup> Fixups;
  bool WritesEBX = false;
  bool WritesEBP = false;
};

// A key's hash, eight bytes at a time: keys are a template's bytes (the exp
// kernel's are 200), looked up at every compile that uses it.
struct TTemplateKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view Key) const;
};

class TTemplateCache {
 public:
  std::shared_ptr<const TTemplateTranslation> Find(std::string_view Key);
  void Add(std::string_view Key, std::shared_ptr<const TTemplateTranslation> Entry);
  static TTemplateCache& Instance();

 private:
  static constexpr size_t kMaxEntries = 1024;  // user templates without end
  std::mutex Lock_;
  std::unordered_map<std::string, std::shared_ptr<const TTemplateTranslation>, TTemplateKeyHash, std::equal_to<>>
      Entries_;
};

// A cached template whose operands the native code cannot reach from where it
// lands: the image is translated again without the cache.
struct ETemplateCacheUnusable {};

// The form that stands for a whole cached template among the steps.
constexpr TInstructionForm kCachedTemplateForm{false, 0, 0, TOperands::None, 0, 0, 0,
                                               TFormKind::Plain, TWrites::Nothing, "(template)"};

// A template can be kept when nothing in it is recorded for this image alone.
bool Cacheable(int32_t Length, const TCodeFacts& Facts, const TCodeFacts::TSpan& Span);

// The cache key: the template's bytes, its patched data addresses blanked
// (to 00 bytes, or FF bytes for a temporary's: its native form differs).
// Made where it is used, on the stack for any template of the usual size:
// a compile builds one for every template of its image.
class TTemplateKey {
 public:
  TTemplateKey(const uint8_t* Image, const TCodeFacts& Facts, const TCodeFacts::TSpan& Span);
  TTemplateKey(const TTemplateKey&) = delete;
  TTemplateKey& operator=(const TTemplateKey&) = delete;
  std::string_view View() const { return {Data_, Size_}; }

 private:
  static constexpr size_t kOnStack = 480;  // the longest built-in template is 208 bytes
  char OnStack_[kOnStack];
  std::string Long_;  // a user template longer than that
  char* Data_;
  size_t Size_ = 0;
};

// Writes a cached template for the image at ImageOffset: its native code with
// each data address re-aimed, from code that will run at Base (TOut: a
// TNativeWriter or a TNativeCounter).
template <class TOut>
void EmitCachedTemplate(const TTemplateTranslation& Entry, const TDecodedImage& Decoded, int32_t ImageOffset,
                        uintptr_t Base, TOut& Out) {
  const size_t At = Out.Size();
  Out.Bytes(Entry.Native.data(), Entry.Native.size());
  if constexpr (!TOut::kCounting) {
    using TKind = TTemplateTranslation::TFixupKind;
    for (const TTemplateTranslation::TFixup& Fixup : Entry.Fixups) {
      const int64_t Value = Decoded.ImageAddress(ImageOffset + Fixup.ImageAt);
      int64_t Written = Value;
      if (Fixup.Kind == TKind::Relative) {
        Written = Value - static_cast<int64_t>(Base + At + static_cast<size_t>(Fixup.InstructionEnd));
      } else if (Fixup.Kind == TKind::Frame) {
        Written = Decoded.Frame().OffsetOf(Decoded.Facts(), Value);
      }
      Out.PatchInt32(At + static_cast<size_t>(Fixup.NativeAt), Written);
    }
  }
}

// Keeps the native code of each template the translation wrote for the first
// time; Patches are the RIP-relative operands it wrote, in order.
void RecordTemplates(const TTranslation& Translation, const std::vector<uint8_t>& Native,
                     const std::vector<TRipPatch>& Patches);

}  // namespace quorix
