// A code image decoded into steps, once, for every translation of it: each
// instruction checked, with what its meaning in 64-bit mode asks for, and the
// frame the native code needs. Nothing here changes after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/code_facts.h"
#include "native/x87/x86_instructions.h"

namespace quorix {

struct TTemplateTranslation;

struct TStep {
  TInstruction Instruction;
  bool Widen = false;          // REX.W in front
  bool Nop = false;            // mov r, r: nothing to do
  bool ParameterLoad = false;  // fld tbyte [eax+d] / [esi+d] of a parameter
  bool JumpTarget = false;     // a jump or loop of the image leads here
  const TTemplateTranslation* Cached = nullptr;  // a whole template, translated before
  int32_t TemplateEnd = -1;  // first step of a template not cached yet: the image end of it
  // First step of a template whose loop an argument counts (not cached yet):
  // the bound written in front of it, and the image end of the template,
  // where the bound goes when it has the result itself.
  const TCodeFacts::TCountedLoop* CountedLoop = nullptr;
  int32_t CountedLoopEnd = -1;
  // First step of a power body (not cached yet): what replaces it goes in
  // front, and jumps to the body's end.
  const TCodeFacts::TPowerBody* PowerBody = nullptr;
  int32_t PowerBodyEnd = -1;
  // Where a statistics body's kernel takes over (not cached yet).
  const TCodeFacts::TStatisticsBody* Statistics = nullptr;
  // The temporary its absolute operand (or recorded address immediate) names:
  // its offset in the call's frame; -1: none.
  int32_t FrameOffset = -1;
};

// RBX and RBP belong to the caller: saved by the native code when the image
// writes them without saving them itself. The temporaries live in the call's
// own frame, addressed through R15 (callee-saved, so external routines keep
// it; the image never names it): each range of the facts' temporaries lies
// at its own offset there, in order and without gaps.
constexpr int32_t kFrameAlignment = 16;
// The statistics bodies leave 3 of the 8 x87 registers at least: at most 5
// values lie below them.
constexpr int32_t kMostLiveBelowStatistics = 5;
// A frame beyond this is refused: the call's stack could not hold it.
constexpr int32_t kMaxFrameSize = 64 << 20;

struct TFrame {
  bool SaveRBX = false;
  bool SaveRBP = false;
  int32_t Size = 0;                    // bytes, a multiple of 16; 0: no frame
  std::vector<int32_t> RangeOffsets;  // parallel to the facts' Temporaries

  // The frame offset of a temporary's image address, or -1.
  int32_t OffsetOf(const TCodeFacts& Facts, int64_t Address) const {
    const TCodeFacts::TAddressRange* Range = Facts.TemporaryAt(Address);
    if (Range == nullptr) return -1;
    const auto Index = static_cast<size_t>(Range - Facts.Temporaries.data());
    return RangeOffsets[Index] + static_cast<int32_t>(Address - static_cast<int64_t>(Range->Start));
  }
};

class TDecodedImage {
 public:
  // Decodes and checks Image[0..Length). With UseTemplateCache a template
  // translated before becomes one step that holds its native code.
  TDecodedImage(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts, bool UseTemplateCache);
  ~TDecodedImage();
  TDecodedImage(const TDecodedImage&) = delete;
  TDecodedImage& operator=(const TDecodedImage&) = delete;

  const uint8_t* Image() const { return Image_; }
  int32_t Length() const { return Length_; }
  const TCodeFacts& Facts() const { return Facts_; }
  bool UsesTemplateCache() const { return UseTemplateCache_; }
  const std::vector<TStep>& Steps() const { return Steps_; }
  const TFrame& Frame() const { return Frame_; }

  // The step that starts at an image offset, or -1 (inside an instruction).
  int32_t StepAt(int32_t Offset) const { return StepAt_[static_cast<size_t>(Offset)]; }
  // The step a jump or loop of step K leads to (checked when decoding).
  int32_t TargetStep(size_t K) const { return StepAt(Steps_[K].Instruction.Target); }
  // The step recorded at Offset by code generation; refused when none starts there.
  size_t RecordedStep(int32_t Offset, const char* What) const {
    if (Offset < 0 || Offset >= Length_ || StepAt(Offset) < 0) RefuseRecorded(Offset, What);
    return static_cast<size_t>(StepAt(Offset));
  }
  // The template an offset lies in, if any (templates never overlap).
  const TCodeFacts::TSpan* SpanHolding(int32_t Offset) const;
  // The 4 bytes at an image offset, as an unsigned address.
  int64_t ImageAddress(int32_t At) const;

  // Raise ETranslationError naming the offset and the bytes.
  [[noreturn]] void Refuse(int32_t Offset, int32_t Size, const std::string& Reason) const;
  [[noreturn]] void Refuse(const TInstruction& I, const std::string& Reason) const;
  [[noreturn]] void RefuseRecorded(int32_t Offset, const char* What) const;

 private:
  void Decode();
  void Validate();
  void MarkParameterLoads();
  void MarkCountedLoops();
  void MarkPowerBodies();
  void MarkStatisticsBodies();
  void PlanFrame();
  void MarkFrameOperands();

  const uint8_t* Image_;
  int32_t Length_;
  const TCodeFacts& Facts_;
  bool UseTemplateCache_;
  std::vector<TCodeFacts::TSpan> Spans_;  // the templates, by start
  std::vector<std::shared_ptr<const TTemplateTranslation>> Held_;  // the cached templates in use
  std::vector<TStep> Steps_;
  std::vector<int32_t> StepAt_;  // image offset -> step index, -1 inside an instruction
  TFrame Frame_;
};

// Whether the instruction addresses memory through EAX or ESI, where the
// values lie (a parameter load, or a user template reading them itself).
bool AddressesThroughValues(const TInstruction& I);

}  // namespace quorix
