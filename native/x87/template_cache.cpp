// The template cache: lookup by key, re-aiming a cached template, and keeping
// the templates a translation wrote for the first time.
#include "native/x87/template_cache.h"

#include <algorithm>
#include <cstring>

#include "native/x87/translation.h"

namespace quorix {

namespace {

bool AnyWithin(const TSlimList<int32_t>& Offsets, int32_t Start, int32_t End) {
  auto It = std::lower_bound(Offsets.begin(), Offsets.end(), Start);
  return It != Offsets.end() && *It < End;
}

}  // namespace

size_t TTemplateKeyHash::operator()(std::string_view Key) const {
  // Multiply and fold, a word at a time: lookups are confirmed by comparing
  // the keys, so the hash needs only to spread them.
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  constexpr int kFold = 29;
  uint64_t Hash = Key.size() * kMultiplier;
  size_t At = 0;
  for (; At + sizeof(uint64_t) <= Key.size(); At += sizeof(uint64_t)) {
    uint64_t Word;
    std::memcpy(&Word, Key.data() + At, sizeof Word);
    Hash = (Hash ^ Word) * kMultiplier;
    Hash ^= Hash >> kFold;
  }
  uint64_t Rest = 0;
  std::memcpy(&Rest, Key.data() + At, Key.size() - At);
  Hash = (Hash ^ Rest) * kMultiplier;
  return static_cast<size_t>(Hash ^ (Hash >> kFold));
}

std::shared_ptr<const TTemplateTranslation> TTemplateCache::Find(std::string_view Key) {
  const std::lock_guard<std::mutex> Guard(Lock_);
  auto Found = Entries_.find(Key);
  return Found == Entries_.end() ? nullptr : Found->second;
}

void TTemplateCache::Add(std::string_view Key, std::shared_ptr<const TTemplateTranslation> Entry) {
  const std::lock_guard<std::mutex> Guard(Lock_);
  if (Entries_.size() >= kMaxEntries) Entries_.clear();
  Entries_.emplace(std::string(Key), std::move(Entry));
}

TTemplateCache& TTemplateCache::Instance() {
  static auto* Cache = new TTemplateCache;  // never destroyed: static components outlive it
  return *Cache;
}

bool Cacheable(int32_t Length, const TCodeFacts& Facts, const TCodeFacts::TSpan& Span) {
  if (Span.Start < 0 || Span.End <= Span.Start || Span.End >= Length) return false;
  if (AnyWithin(Facts.ExternalCalls, Span.Start, Span.End)) return false;
  if (AnyWithin(Facts.ParameterLoads, Span.Start, Span.End)) return false;
  auto Load = std::lower_bound(Facts.ConstantLoads.begin(), Facts.ConstantLoads.end(), Span.Start,
                               [](const TCodeFacts::TConstantLoad& L, int32_t At) { return L.Offset < At; });
  return Load == Facts.ConstantLoads.end() || Load->Offset >= Span.End;
}

TTemplateKey::TTemplateKey(const uint8_t* Image, const TCodeFacts& Facts, const TCodeFacts::TSpan& Span) {
  const auto Length = static_cast<size_t>(Span.End - Span.Start);
  // The bound, the bytes, and room for the power's exponent.
  constexpr size_t kFront = 1, kMostBehind = 2 + sizeof(Extended::Bytes);
  Data_ = OnStack_;
  if (kFront + Length + kMostBehind > kOnStack) {
    Long_.resize(kFront + Length + kMostBehind);
    Data_ = Long_.data();
  }
  // The same bytes with a bound in front translate to other native code; the
  // first byte tells them apart (0: no bound).
  const TCodeFacts::TCountedLoop* Loop = Facts.CountedLoopAt(Span.Start);
  Data_[Size_++] = Loop == nullptr ? '\0' : static_cast<char>(1 + static_cast<int>(Loop->Count));
  std::memcpy(Data_ + Size_, Image + Span.Start, Length);
  Size_ += Length;
  for (auto It = std::lower_bound(Facts.AddressFields.begin(), Facts.AddressFields.end(), Span.Start);
       It != Facts.AddressFields.end() && *It + 4 <= Span.End; ++It) {
    char* Field = Data_ + kFront + static_cast<size_t>(*It - Span.Start);
    uint32_t Address;
    std::memcpy(&Address, Field, 4);
    const int Blank = Facts.TemporaryAt(Address) != nullptr ? 0xFF : 0;
    std::memset(Field, Blank, 4);
  }
  // A power body with a known exponent runs that exponent's steps: the
  // exponent is part of the key.
  if (const TCodeFacts::TPowerBody* Power = Facts.PowerBodyAt(Span.Start)) {
    Data_[Size_++] = Power->Known ? 'k' : 'u';
    if (Power->Known) {
      std::memcpy(Data_ + Size_, Power->Exponent.Bytes, sizeof Power->Exponent.Bytes);
      Size_ += sizeof Power->Exponent.Bytes;
    }
  }
  // A statistics kernel moves the values below it aside: their number too.
  if (const TCodeFacts::TStatisticsBody* Body = Facts.StatisticsBodyWithin(Span.Start, Span.End)) {
    Data_[Size_++] = static_cast<char>('0' + Body->LiveDepth);
  }
}

void RecordTemplates(const TTranslation& T, const std::vector<uint8_t>& Native,
                     const std::vector<TRipPatch>& Patches) {
  const TDecodedImage& Decoded = T.Decoded;
  const std::vector<TStep>& Steps = Decoded.Steps();
  const TCodeFacts& Facts = Decoded.Facts();
  for (size_t K = 0; K < Steps.size(); ++K) {
    const int32_t End = Steps[K].TemplateEnd;
    if (End < 0 || End > Decoded.Length() || Decoded.StepAt(End) <= static_cast<int32_t>(K)) continue;
    const auto Last = static_cast<size_t>(Decoded.StepAt(End) - 1);
    auto Entry = std::make_shared<TTemplateTranslation>();
    bool Whole = true;
    for (size_t J = K; J <= Last && Whole; ++J) {
      const TStep& Step = Steps[J];
      const TPlacement& Placed = T.Placed[J];
      const TFormKind Kind = Step.Instruction.Form->Kind;
      Whole = !Placed.SibAbsolute && !Step.ParameterLoad && Placed.Constant < 0 && Placed.FusedDigit < 0 &&
              !Placed.Absorbed && Step.Cached == nullptr && Kind != TFormKind::ExternalCall &&
              Kind != TFormKind::Return && !AddressesThroughValues(Step.Instruction);
      if (Step.Nop) continue;
      const int Written = Step.Instruction.WrittenRegister();
      Entry->WritesEBX = Entry->WritesEBX || Written == rEBX;
      Entry->WritesEBP = Entry->WritesEBP || Written == rEBP;
    }
    if (!Whole) continue;
    const int32_t SpanStart = Steps[K].Instruction.Offset;
    const auto Start = static_cast<size_t>(T.Placed[K].NativeOffset);
    const auto Finish = static_cast<size_t>(T.Placed[Last].NativeOffset + T.Placed[Last].NativeSize);
    Entry->Native.assign(Native.begin() + static_cast<ptrdiff_t>(Start), Native.begin() + static_cast<ptrdiff_t>(Finish));
    // The patches lie in the order they were written.
    auto First = std::lower_bound(Patches.begin(), Patches.end(), Start,
                                  [](const TRipPatch& P, size_t At) { return P.DispAt < At; });
    for (auto Patch = First; Patch != Patches.end() && Patch->DispAt < Finish; ++Patch) {
      Entry->Fixups.push_back({Patch->ImageDispAt - SpanStart, static_cast<int32_t>(Patch->DispAt - Start),
                               static_cast<int32_t>(Patch->InstructionEnd - Start),
                               Patch->Frame ? TTemplateTranslation::TFixupKind::Frame
                                            : TTemplateTranslation::TFixupKind::Relative});
    }
    // 32-bit immediates (mov ebx, a32) end the instruction in both encodings.
    for (size_t J = K; J <= Last; ++J) {
      const TInstruction& I = Steps[J].Instruction;
      const TFormKind Kind = I.Form->Kind;
      if (I.ImmSize != 4 || (Kind != TFormKind::Plain && Kind != TFormKind::Move) || Steps[J].Nop) continue;
      if (Steps[J].FrameOffset >= 0) continue;  // among the patches above
      const auto NativeAt = static_cast<size_t>(T.Placed[J].NativeOffset + T.Placed[J].NativeSize - 4);
      if (std::memcmp(Native.data() + NativeAt, Decoded.Image() + I.Offset + I.ImmAt, 4) != 0) continue;
      Entry->Fixups.push_back({I.Offset + I.ImmAt - SpanStart, static_cast<int32_t>(NativeAt - Start), 0,
                               TTemplateTranslation::TFixupKind::Immediate});
    }
    // Every masked address must be one the entry re-aims, or the key would
    // join templates that differ in what they mean.
    bool Covered = true;
    for (auto It = std::lower_bound(Facts.AddressFields.begin(), Facts.AddressFields.end(), SpanStart);
         It != Facts.AddressFields.end() && *It < End; ++It) {
      Covered = Covered && std::any_of(Entry->Fixups.begin(), Entry->Fixups.end(),
                                       [&](const auto& Fixup) { return Fixup.ImageAt == *It - SpanStart; });
    }
    if (!Covered) continue;
    const TTemplateKey Key(Decoded.Image(), Facts, {SpanStart, End});
    TTemplateCache::Instance().Add(Key.View(), std::move(Entry));
  }
}

}  // namespace quorix
