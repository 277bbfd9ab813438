// Decoding the image into steps. The code image is 32-bit code and stays the
// truth: every instruction is decoded through the instruction table the
// disassembler prints from, checked against what the native code can follow
// (the stack, the parameter pointer, jumps, the recorded facts), and marked
// with what 64-bit mode asks of it.
#include "native/x87/decoded_image.h"

#include <algorithm>
#include <cstring>

#include "native/native.h"
#include "native/x87/spare_lists.h"
#include "native/x87/template_cache.h"

namespace quorix {

namespace {

bool IsPointerRegister(int Register) {
  return Register == rEAX || Register == rESI || Register == rESP;
}

bool IsPop(const TInstruction& I) {
  return I.Form->Operands == TOperands::RegInOpcode && (I.Opcode & 0xF8) == 0x58;
}

bool IsJump(TFormKind Kind) {
  return Kind == TFormKind::ShortJump || Kind == TFormKind::NearJump || Kind == TFormKind::Loop;
}

// Checks one decoded instruction and decides how it is written in 64-bit mode.
void PlanInstruction(const TDecodedImage& Image, TStep& Step) {
  const TInstruction& I = Step.Instruction;
  const int Written = I.WrittenRegister();
  const char* const kStackReason = "changes ESP in a way the translation cannot follow";
  const char* const kPointerReason = "would cut the parameter pointer in ESI to 32 bits";
  switch (I.Form->Kind) {
    case TFormKind::Move:
      if (Written == rESP) Image.Refuse(I, kStackReason);
      if (I.IsRegisterOperand()) {
        const int Source = I.Opcode == 0x89 ? I.Reg() : I.RM();
        // As 32-bit code mov r, r changes nothing; in 64-bit mode it would clear
        // the upper half, which may hold the parameter pointer.
        Step.Nop = Source == Written;
        // A copy of the parameter pointer (mov esi, eax) must take all 64 bits.
        Step.Widen = !Step.Nop && IsPointerRegister(Source);
        return;
      }
      if (Written == rESI) Image.Refuse(I, kPointerReason);
      return;
    case TFormKind::Plain:
      if (Written == rESP) {
        const bool StackAdjust = (I.Opcode == 0x83 || I.Opcode == 0x81) &&
                                 (I.Reg() == 0 || I.Reg() == 4 || I.Reg() == 5);
        if (!StackAdjust) Image.Refuse(I, kStackReason);
        Step.Widen = true;  // add, sub, and esp: all of RSP must move
        return;
      }
      if (Written == rESI && !IsPop(I)) Image.Refuse(I, kPointerReason);
      return;
    case TFormKind::IncDec:
      if (Written == rESP) Image.Refuse(I, kStackReason);
      if (Written == rESI) Image.Refuse(I, kPointerReason);
      return;
    default:
      return;
  }
}

// The entry sequence (push esi; mov esi, eax; push edi; mov edi, a32; push ebx;
// push ecx; push edx) saves EBX when the functions of the formula declare it.
bool EntrySavesEBX(const std::vector<TStep>& Steps) {
  for (const TStep& Step : Steps) {
    const TInstruction& I = Step.Instruction;
    if (I.Form->Operands == TOperands::RegInOpcode && (I.Opcode & 0xF8) == 0x50) {
      if ((I.Opcode & 7) == rEBX) return true;
      continue;
    }
    const bool MovEsiEax = I.Opcode == 0x89 && I.ModRMAt >= 0 && I.ModRM == 0xC6;
    const bool MovEdiImm = I.Form->Operands == TOperands::RegInOpcodeImm32 && (I.Opcode & 7) == rEDI;
    if (!MovEsiEax && !MovEdiImm) break;
  }
  return false;
}

// The lists of the last image a thread decoded, kept for its next
// (spare_lists.h; a step is 136 bytes). A decoding made while another lives
// on the thread makes its own.
struct TSpareLists {
  std::vector<TStep> Steps;
  std::vector<int32_t> StepAt;
  std::vector<TCodeFacts::TSpan> Spans;
  std::vector<std::shared_ptr<const TTemplateTranslation>> Held;
  std::vector<int32_t> RangeOffsets;
};
thread_local TSpareLists Spare;

}  // namespace

bool AddressesThroughValues(const TInstruction& I) {
  if (I.ModRMAt < 0 || I.Mod() == 3 || I.Absolute) return false;
  int Base = I.RM();
  int Index = -1;
  if (I.HasSIB) {
    Base = (I.Mod() == 0 && (I.SIB & 7) == 5) ? -1 : I.SIB & 7;
    Index = ((I.SIB >> 3) & 7) == rESP ? -1 : (I.SIB >> 3) & 7;
  }
  const auto Values = [](int R) { return R == rEAX || R == rESI; };
  return Values(Base) || Values(Index);
}

TDecodedImage::TDecodedImage(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                             bool UseTemplateCache)
    : Image_(Image), Length_(Length), Facts_(Facts), UseTemplateCache_(UseTemplateCache) {
  TakeSpare(Steps_, Spare.Steps);
  TakeSpare(StepAt_, Spare.StepAt);
  // The other lists only for images that have what they hold.
  if (!Facts.Templates.empty()) {
    TakeSpare(Spans_, Spare.Spans);
    if (UseTemplateCache_) TakeSpare(Held_, Spare.Held);
    Spans_.assign(Facts.Templates.begin(), Facts.Templates.end());
    std::sort(Spans_.begin(), Spans_.end(),
              [](const TCodeFacts::TSpan& A, const TCodeFacts::TSpan& B) { return A.Start < B.Start; });
  }
  if (!Facts.Temporaries.empty()) TakeSpare(Frame_.RangeOffsets, Spare.RangeOffsets);
  Decode();
  Validate();
  MarkParameterLoads();
  MarkCountedLoops();
  MarkPowerBodies();
  MarkStatisticsBodies();
  PlanFrame();
  MarkFrameOperands();
}

TDecodedImage::~TDecodedImage() {
  KeepSpare(Steps_, Spare.Steps);
  KeepSpare(StepAt_, Spare.StepAt);
  KeepSpare(Spans_, Spare.Spans);
  KeepSpare(Held_, Spare.Held);
  KeepSpare(Frame_.RangeOffsets, Spare.RangeOffsets);
}

void TDecodedImage::Refuse(int32_t Offset, int32_t Size, const std::string& Reason) const {
  Size = std::min(Size, Length_ - Offset);
  throw ETranslationError("Cannot translate the instruction at offset " + std::to_string(Offset) + " (" +
                          HexBytes(Image_ + Offset, Size) + "): " + Reason);
}

void TDecodedImage::Refuse(const TInstruction& I, const std::string& Reason) const {
  Refuse(I.Offset, I.Length, Reason);
}

int64_t TDecodedImage::ImageAddress(int32_t At) const {
  uint32_t Value;
  std::memcpy(&Value, Image_ + At, 4);
  return static_cast<int64_t>(Value);
}

void TDecodedImage::Decode() {
  if (Image_ == nullptr || Length_ <= 0) {
    throw ETranslationError("Cannot translate the code: it is empty");
  }
  StepAt_.assign(static_cast<size_t>(Length_) + 1, -1);
  // Instructions average above 2 bytes, and a template translated before is
  // one step: the list is sized for that (a template seen for the first
  // time grows it, once).
  int32_t Outside = Length_;
  if (UseTemplateCache_) {
    for (const TCodeFacts::TSpan& Span : Spans_) Outside -= std::clamp(Span.End - Span.Start, 0, Outside);
    Held_.reserve(Spans_.size());
  }
  Steps_.reserve(static_cast<size_t>(Outside) / 2 + Spans_.size() + 1);
  size_t NextTemplate = 0;
  for (int32_t Offset = 0; Offset < Length_;) {
    // Made in its place at the end of the list (a step is 136 bytes).
    TStep& Step = Steps_.emplace_back();
    const auto Index = static_cast<int32_t>(Steps_.size() - 1);
    while (NextTemplate < Spans_.size() && Spans_[NextTemplate].Start < Offset) ++NextTemplate;
    if (UseTemplateCache_ && NextTemplate < Spans_.size() && Spans_[NextTemplate].Start == Offset &&
        Cacheable(Length_, Facts_, Spans_[NextTemplate])) {
      const TCodeFacts::TSpan& Span = Spans_[NextTemplate];
      const TTemplateKey Key(Image_, Facts_, Span);
      Held_.push_back(TTemplateCache::Instance().Find(Key.View()));
      if (Held_.back() != nullptr) {
        Step.Cached = Held_.back().get();
        Step.Instruction.Offset = Offset;
        Step.Instruction.Length = Span.End - Offset;
        Step.Instruction.Form = &kCachedTemplateForm;
        StepAt_[static_cast<size_t>(Offset)] = Index;
        Offset = Span.End;
        continue;
      }
      Held_.pop_back();
      Step.TemplateEnd = Span.End;  // translated below, then kept
    }
    const TDecodeResult Result = DecodeInstruction(Image_, Length_, Offset, Step.Instruction);
    if (Result == TDecodeResult::Unknown) Refuse(Offset, 4, "unknown instruction form");
    if (Result == TDecodeResult::Truncated) Refuse(Offset, 4, "cut off by the end of the code");
    PlanInstruction(*this, Step);
    StepAt_[static_cast<size_t>(Offset)] = Index;
    Offset += Step.Instruction.Length;
  }
  if (Steps_.back().Instruction.Form->Kind != TFormKind::Return) {
    throw ETranslationError("Cannot translate the code: it does not end with ret");
  }
}

// The template an offset lies in, if any (templates never overlap).
const TCodeFacts::TSpan* TDecodedImage::SpanHolding(int32_t Offset) const {
  auto After = std::upper_bound(Spans_.begin(), Spans_.end(), Offset,
                                [](int32_t At, const TCodeFacts::TSpan& Span) { return At < Span.Start; });
  if (After == Spans_.begin()) return nullptr;
  const TCodeFacts::TSpan& Span = *std::prev(After);
  return Offset < Span.End ? &Span : nullptr;
}

void TDecodedImage::Validate() {
  // Emission records the calls in ascending order of their offsets.
  const auto IsRecordedCall = [this](int32_t Offset) {
    return std::binary_search(Facts_.ExternalCalls.begin(), Facts_.ExternalCalls.end(), Offset);
  };
  for (size_t K = 0; K < Steps_.size(); ++K) {
    const TInstruction& I = Steps_[K].Instruction;
    const TFormKind Kind = I.Form->Kind;
    if (IsJump(Kind)) {
      if (I.Target < 0 || I.Target >= Length_ || StepAt(I.Target) < 0) {
        Refuse(I, "jump target " + std::to_string(I.Target) + " is not the start of an instruction");
      }
      Steps_[static_cast<size_t>(StepAt(I.Target))].JumpTarget = true;
      // Template jumps are relative and stay inside the template (its end included).
      const TCodeFacts::TSpan* Span = SpanHolding(I.Offset);
      if (Span != nullptr && (I.Target < Span->Start || I.Target > Span->End)) {
        Refuse(I, "jump target " + std::to_string(I.Target) + " lies outside its template");
      }
    }
    if (Kind == TFormKind::ExternalCall && (!I.Absolute || !IsRecordedCall(I.Offset))) {
      Refuse(I, "calls something other than a recorded external routine");
    }
  }
  for (int32_t Offset : Facts_.ExternalCalls) {
    const bool Found = Offset >= 0 && Offset < Length_ && StepAt(Offset) >= 0 &&
                       Steps_[static_cast<size_t>(StepAt(Offset))].Instruction.Form->Kind == TFormKind::ExternalCall;
    if (!Found) Refuse(std::clamp(Offset, 0, Length_ - 1), 6, "recorded as an external call, but no call dword [a32]");
  }
}

void TDecodedImage::RefuseRecorded(int32_t Offset, const char* What) const {
  Refuse(std::clamp(Offset, 0, Length_ - 1), 6, std::string(What) + ", but no instruction starts there");
}

// Finds the recorded parameter loads among the steps and checks that each is
// the form emission records.
void TDecodedImage::MarkParameterLoads() {
  for (int32_t Offset : Facts_.ParameterLoads) {
    TStep& Step = Steps_[RecordedStep(Offset, "recorded as a parameter load")];
    const TInstruction& I = Step.Instruction;
    const bool Form = I.Opcode == 0xDB && I.ModRMAt == 1 && I.Reg() == 5 && I.Mod() != 3 && !I.HasSIB &&
                      (I.RM() == rEAX || I.RM() == rESI) && I.Disp % 10 == 0;
    if (!Form) Refuse(I, "recorded as a parameter load, but no fld tbyte [eax/esi+d]");
    Step.ParameterLoad = true;
  }
}

// A counted loop must be a recorded template. A cached template holds its
// bound already; the first step of any other one gets it.
void TDecodedImage::MarkCountedLoops() {
  for (const TCodeFacts::TCountedLoop& Loop : Facts_.CountedLoops) {
    auto Span = std::lower_bound(Spans_.begin(), Spans_.end(), Loop.Start,
                                 [](const TCodeFacts::TSpan& S, int32_t At) { return S.Start < At; });
    if (Span == Spans_.end() || Span->Start != Loop.Start) {
      Refuse(std::clamp(Loop.Start, 0, Length_ - 1), 4, "recorded as a counted loop, but no template starts there");
    }
    TStep& Step = Steps_[RecordedStep(Loop.Start, "recorded as a counted loop")];
    if (Step.Cached != nullptr) continue;
    Step.CountedLoop = &Loop;
    Step.CountedLoopEnd = Span->End;
  }
}

void TDecodedImage::MarkPowerBodies() {
  for (const TCodeFacts::TPowerBody& Power : Facts_.PowerBodies) {
    auto Span = std::lower_bound(Spans_.begin(), Spans_.end(), Power.Start,
                                 [](const TCodeFacts::TSpan& S, int32_t At) { return S.Start < At; });
    const auto Inside = [&](int32_t At) { return At >= Span->Start && At + 4 <= Span->End; };
    if (Span == Spans_.end() || Span->Start != Power.Start || !Inside(Power.BaseAt) || !Inside(Power.ExponentAt)) {
      Refuse(std::clamp(Power.Start, 0, Length_ - 1), 4, "recorded as a power body, but no template holds it");
    }
    TStep& Step = Steps_[RecordedStep(Power.Start, "recorded as a power body")];
    if (Step.Cached != nullptr) continue;
    Step.PowerBody = &Power;
    Step.PowerBodyEnd = Span->End;
  }
}

void TDecodedImage::MarkStatisticsBodies() {
  for (const TCodeFacts::TStatisticsBody& Body : Facts_.StatisticsBodies) {
    const TCodeFacts::TSpan* Span = SpanHolding(Body.Start);
    if (Span == nullptr || Body.End != Span->End || Body.LiveDepth < 0 || Body.LiveDepth > kMostLiveBelowStatistics) {
      Refuse(std::clamp(Body.Start, 0, Length_ - 1), 4, "recorded as a statistics body, but no template holds it");
    }
    if (Steps_[RecordedStep(Span->Start, "recorded as a statistics body")].Cached != nullptr) continue;
    Steps_[RecordedStep(Body.Start, "recorded as a statistics body")].Statistics = &Body;
  }
}

// The image saves EBX itself when its functions declare it; anything it writes
// without saving is saved by the native code.
void TDecodedImage::PlanFrame() {
  bool WritesEBX = false;
  for (const TStep& Step : Steps_) {
    if (Step.Cached != nullptr) {
      WritesEBX = WritesEBX || Step.Cached->WritesEBX;
      Frame_.SaveRBP = Frame_.SaveRBP || Step.Cached->WritesEBP;
      continue;
    }
    const int Written = Step.Instruction.WrittenRegister();
    if (Step.Nop) continue;
    if (Written == rEBX) WritesEBX = true;
    if (Written == rEBP) Frame_.SaveRBP = true;
  }
  Frame_.SaveRBX = WritesEBX && !EntrySavesEBX(Steps_);
}

// Every absolute operand naming a temporary, and every immediate recorded as
// an argument block's address, moves to the call's frame. The temporaries lie
// in the frame in their image order, each range right behind the one before.
void TDecodedImage::MarkFrameOperands() {
  int32_t Size = 0;
  for (const TCodeFacts::TAddressRange& Range : Facts_.Temporaries) {
    if (Range.End <= Range.Start || Range.End - Range.Start > static_cast<uint32_t>(kMaxFrameSize - Size)) {
      throw ETranslationError("Cannot translate the code: its temporaries do not fit a call's frame");
    }
    Frame_.RangeOffsets.push_back(Size);
    Size += static_cast<int32_t>(Range.End - Range.Start);
  }
  Frame_.Size = (Size + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
  if (Frame_.Size == 0) return;
  for (TStep& Step : Steps_) {
    if (Step.Cached != nullptr) continue;
    const TInstruction& I = Step.Instruction;
    if (I.Absolute) {
      Step.FrameOffset = Frame_.OffsetOf(Facts_, static_cast<int64_t>(static_cast<uint32_t>(I.Disp)));
      const TFormKind Kind = I.Form->Kind;
      if (Step.FrameOffset >= 0 && Kind != TFormKind::Plain && Kind != TFormKind::Move) {
        Refuse(I, "addresses a temporary in a form the call's frame cannot take");
      }
      continue;
    }
    const bool AddressImmediate = I.ImmSize == 4 && (I.Form->Operands == TOperands::Imm32 ||
                                                     I.Form->Operands == TOperands::RegInOpcodeImm32);
    if (!AddressImmediate || !std::binary_search(Facts_.AddressFields.begin(), Facts_.AddressFields.end(),
                                                 I.Offset + I.ImmAt)) {
      continue;
    }
    Step.FrameOffset = Frame_.OffsetOf(Facts_, static_cast<int64_t>(static_cast<uint32_t>(I.Imm)));
  }
}

}  // namespace quorix
