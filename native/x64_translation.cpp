// The code image is 32-bit code and stays the truth; this stage derives the
// x86-64 code that Calc runs from it. Most forms keep their bytes: x87 forms,
// 32-bit integer forms, memory operands through the registers (which hold the
// same pointers, now 64 bits wide). What changes meaning in 64-bit mode is
// rewritten, and relative jumps are re-targeted once lengths have changed.
#include "native/x64_translation.h"

#include <cpuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <memory>
#include <mutex>
#include <unordered_map>


#include "native/executable_memory.h"
#include "native/native.h"
#include "native/x86_instructions.h"

namespace {

constexpr uint8_t kRexW = 0x48;

// The image expects the address of the values in EAX; System V passes it in RDI.
constexpr uint8_t kEntry[] = {
    0x48, 0x89, 0xF8,  // mov rax, rdi
};

// After fsin, fcos, fptan and fsincos. For |x| >= 2^63 the processor leaves x
// as it was and sets C2 (bit 2 of AH after fnstsw); the templates never look,
// so the guard turns x into a NaN with the invalid-operation flag raised.
constexpr uint8_t kRangeGuard[] = {
    0x50,              // push rax (fnstsw overwrites AX)
    0xDF, 0xE0,        // fnstsw ax
    0xF6, 0xC4, 0x04,  // test ah, 4
    0x58,              // pop rax
    0x74, 0x00,        // jz past the repair (displacement: kRepairLengthAt)
};
constexpr int32_t kRepairLengthAt = 8;
constexpr uint8_t kRangeRepair[] = {
    0xDD, 0xD8,  // fstp st(0)
    0xD9, 0xEE,  // fldz
    0xD8, 0xF0,  // fdiv st(0), st(0): 0/0, a NaN and the invalid-operation flag
};
// fptan pushes 1.0 above its result and fsincos the cosine above the sine; the
// repair pushes the same number of values so the stack keeps its shape.
constexpr uint8_t kRepairPushOne[] = {
    0xD9, 0xE8,  // fld1
};
constexpr uint8_t kRepairPushCopy[] = {
    0xD9, 0xC0,  // fld st(0)
};

// An external call. The image has pushed n-1, then A (8 bytes each here), and
// calls through slot R; the routine is a System V function (A in RDI, n-1 in
// ESI) and the image expects its two arguments gone afterwards.
constexpr uint8_t kCallHead[] = {
    0x50,                    // push rax (parameter pointer)
    0x51,                    // push rcx
    0x52,                    // push rdx
    0x56,                    // push rsi (parameter pointer)
    0x57,                    // push rdi (data area)
    0x55,                    // push rbp
    0x48, 0x89, 0xE5,        // mov rbp, rsp
    0x8B, 0x7D, 0x30,        // mov edi, dword [rbp+48] (A: 6 saved registers above)
    0x8B, 0x75, 0x38,        // mov esi, dword [rbp+56] (n-1)
    0x48, 0x83, 0xE4, 0xF0,  // and rsp, -16
};
// Then call qword [R], RIP-relative (FF 15 rel32) or absolute (FF 14 25 a32).
constexpr uint8_t kCallTail[] = {
    0x48, 0x89, 0xEC,        // mov rsp, rbp
    0x5D,                    // pop rbp
    0x5F,                    // pop rdi
    0x5E,                    // pop rsi
    0x5A,                    // pop rdx
    0x59,                    // pop rcx
    0x58,                    // pop rax
    0x48, 0x83, 0xC4, 0x10,  // add rsp, 16: the routine's arguments, as if it had popped them
};

constexpr uint8_t kTwoByteNop[] = {0x66, 0x90};
// 67: ECX counts, as in the image, not RCX.
constexpr uint8_t kAddressSize32 = 0x67;

constexpr uint8_t kFldQwordOpcode = 0xDD;    // DD /0 fld m64fp
constexpr uint8_t kDoubleArithmetic = 0xDC;  // DC /digit fadd .. fdivr m64fp
constexpr uint8_t kInt32Arithmetic = 0xDA;   // DA /digit fiadd .. fidivr m32int

// Sizes of the rewritten forms.
constexpr int32_t kRipLoadSize = 6;  // opcode, ModRM, disp32
constexpr int32_t kShortJumpSize = 2;
constexpr int32_t kNearJccSize = 6;
constexpr int32_t kNearJmpSize = 5;
constexpr int32_t kShortLoopSize = 3;  // 67 E2 rel8
// loop that cannot reach: 67 E2 02 (to the near jump); EB 05 (past it); E9 rel32.
constexpr int32_t kLongLoopSize = 3 + 2 + 5;

// An upper bound of the native length per image byte (the external call, 6
// bytes in the image, is the largest growth), to decide RIP-relative reach
// before the layout is known.
constexpr int64_t kGrowthBound = 16;

// The native code of a copied template, kept across compiles: templates are
// most of the image of formulas with functions (power's body is 200 bytes),
// and their translation depends on nothing outside them but the position, so
// a template seen before is copied and its RIP-relative operands re-aimed.
struct TTemplateTranslation {
  std::vector<uint8_t> Native;
  // A data address of the image: a memory operand, RIP-relative in the native
  // code, or an immediate, copied as it stands. Both are read from the image
  // being translated, so bodies with other addresses share the entry.
  struct TFixup {
    int32_t ImageAt;         // of the 4 bytes within the image's template
    int32_t NativeAt;        // of the 4 bytes within Native
    int32_t InstructionEnd;  // a displacement counts from here
    bool Relative;
  };
  std::vector<TFixup> Fixups;
  bool WritesEBX = false;
  bool WritesEBP = false;
};

class TTemplateCache {
 public:
  std::shared_ptr<const TTemplateTranslation> Find(const std::string& Bytes) {
    const std::lock_guard<std::mutex> Guard(Lock_);
    auto Found = Entries_.find(Bytes);
    return Found == Entries_.end() ? nullptr : Found->second;
  }
  void Add(std::string Bytes, std::shared_ptr<const TTemplateTranslation> Entry) {
    const std::lock_guard<std::mutex> Guard(Lock_);
    if (Entries_.size() >= kMaxEntries) Entries_.clear();  // user templates without end
    Entries_.emplace(std::move(Bytes), std::move(Entry));
  }
  static TTemplateCache& Instance() {
    static auto* Cache = new TTemplateCache;  // never destroyed: static components outlive it
    return *Cache;
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::mutex Lock_;
  std::unordered_map<std::string, std::shared_ptr<const TTemplateTranslation>> Entries_;
};

// A cached template whose operands the native code cannot reach from where it
// lands: the image is translated again without the cache.
struct ETemplateCacheUnusable {};

// The form that stands for a whole cached template among the steps.
constexpr TInstructionForm kCachedTemplateForm{false, 0, 0, TOperands::None, 0, 0, 0,
                                               TFormKind::Plain, TWrites::Nothing, "(template)"};

// A RIP-relative operand as emitted, for recording a template's fixups.
struct TRipPatch {
  size_t DispAt;
  size_t InstructionEnd;
  int32_t ImageDispAt;
};

struct TStep {
  TInstruction Instruction;
  int32_t NativeOffset = 0;
  int32_t NativeSize = 0;
  bool Long = false;         // a short jump or loop that had to grow
  bool SibAbsolute = false;  // [disp32] instead of RIP-relative
  bool Widen = false;        // REX.W in front
  bool Nop = false;          // mov r, r: nothing to do
  bool ParameterLoad = false;  // fld tbyte [eax+d] / [esi+d] of a parameter
  int32_t Constant = -1;     // index into the constant loads when it is one
  int8_t FusedDigit = -1;    // the operator that follows, done with the memory operand
  bool Absorbed = false;     // an operator done by the load before it
  const TTemplateTranslation* Cached = nullptr;  // a whole template, translated before
  int32_t TemplateEnd = -1;  // first step of a template not cached yet: the image end of it
};

// The popping operators of the image (DE xx, left operand in ST(1)) and the
// digit of the same operation with a memory operand (D8/DC/DA /digit, the
// left operand in ST(0)): fld m; faddp becomes fadd m, and so on.
struct TFusableOperator {
  uint8_t ModRM;
  uint8_t Digit;
};
constexpr TFusableOperator kFusableOperators[] = {
    {0xC1, 0},  // faddp st(1), st(0)  -> fadd m
    {0xC9, 1},  // fmulp st(1), st(0)  -> fmul m
    {0xE9, 4},  // fsubp st(1), st(0)  -> fsub m:  ST(0) - m
    {0xE1, 5},  // fsubrp st(1), st(0) -> fsubr m: m - ST(0)
    {0xF9, 6},  // fdivp st(1), st(0)  -> fdiv m:  ST(0) / m
    {0xF1, 7},  // fdivrp st(1), st(0) -> fdivr m: m / ST(0)
};

struct TFrame {
  bool SaveRBX = false;  // the image writes EBX without saving it
  bool SaveRBP = false;
};

[[noreturn]] void Refuse(const uint8_t* Image, int32_t Length, int32_t Offset, int32_t Size,
                         const std::string& Reason) {
  Size = std::min(Size, Length - Offset);
  throw ETranslationError("Cannot translate the instruction at offset " + std::to_string(Offset) +
                          " (" + HexBytes(Image + Offset, Size) + "): " + Reason);
}

[[noreturn]] void Refuse(const uint8_t* Image, int32_t Length, const TInstruction& I,
                         const std::string& Reason) {
  Refuse(Image, Length, I.Offset, I.Length, Reason);
}

bool IsPointerRegister(int Register) {
  return Register == rEAX || Register == rESI || Register == rESP;
}

bool IsPop(const TInstruction& I) {
  return I.Form->Operands == TOperands::RegInOpcode && (I.Opcode & 0xF8) == 0x58;
}

// Checks one decoded instruction and decides how it is written in 64-bit mode.
void PlanInstruction(const uint8_t* Image, int32_t Length, TStep& Step) {
  const TInstruction& I = Step.Instruction;
  const int Written = I.WrittenRegister();
  const char* const kStackReason = "changes ESP in a way the translation cannot follow";
  const char* const kPointerReason = "would cut the parameter pointer in ESI to 32 bits";
  switch (I.Form->Kind) {
    case TFormKind::Move:
      if (Written == rESP) Refuse(Image, Length, I, kStackReason);
      if (I.IsRegisterOperand()) {
        const int Source = I.Opcode == 0x89 ? I.Reg() : I.RM();
        // As 32-bit code mov r, r changes nothing; in 64-bit mode it would clear
        // the upper half, which may hold the parameter pointer.
        Step.Nop = Source == Written;
        // A copy of the parameter pointer (mov esi, eax) must take all 64 bits.
        Step.Widen = !Step.Nop && IsPointerRegister(Source);
        return;
      }
      if (Written == rESI) Refuse(Image, Length, I, kPointerReason);
      return;
    case TFormKind::Plain:
      if (Written == rESP) {
        const bool StackAdjust = (I.Opcode == 0x83 || I.Opcode == 0x81) &&
                                 (I.Reg() == 0 || I.Reg() == 4 || I.Reg() == 5);
        if (!StackAdjust) Refuse(Image, Length, I, kStackReason);
        Step.Widen = true;  // add, sub, and esp: all of RSP must move
        return;
      }
      if (Written == rESI && !IsPop(I)) Refuse(Image, Length, I, kPointerReason);
      return;
    case TFormKind::IncDec:
      if (Written == rESP) Refuse(Image, Length, I, kStackReason);
      if (Written == rESI) Refuse(Image, Length, I, kPointerReason);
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

void AppendBytes(std::vector<uint8_t>& Out, const uint8_t* Bytes, size_t Count) {
  // The output is reserved for the whole layout; resize and copy is much
  // cheaper than a range insert for these few bytes.
  const size_t At = Out.size();
  Out.resize(At + Count);
  if (Count != 0) std::memcpy(Out.data() + At, Bytes, Count);
}

template <size_t N>
void AppendBytes(std::vector<uint8_t>& Out, const uint8_t (&Bytes)[N]) {
  AppendBytes(Out, Bytes, N);
}

void AppendInt32(std::vector<uint8_t>& Out, int64_t Value) {
  const auto Narrow = static_cast<uint32_t>(static_cast<int32_t>(Value));
  uint8_t Bytes[4];
  std::memcpy(Bytes, &Narrow, 4);
  AppendBytes(Out, Bytes);
}

void PatchInt32(std::vector<uint8_t>& Out, size_t At, int64_t Value) {
  const auto Narrow = static_cast<uint32_t>(static_cast<int32_t>(Value));
  std::memcpy(Out.data() + At, &Narrow, 4);
}

class TTranslator {
 public:
  // Decodes and checks the image once; Translate then lays it out for each
  // entry asked for.
  TTranslator(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts, bool UseTemplateCache = false)
      : Image_(Image), Length_(Length), Facts_(Facts), UseTemplateCache_(UseTemplateCache), Spans_(Facts.Templates) {
    std::sort(Spans_.begin(), Spans_.end(),
              [](const TCodeFacts::TSpan& A, const TCodeFacts::TSpan& B) { return A.Start < B.Start; });
    Decode();
    Validate();
    MarkParameterLoads();
    PlanFrame();
  }

  std::vector<uint8_t> Translate(bool BaseKnown, uintptr_t Base, const TNativeOptions& Options) {
    if (Options.ParameterWidth != 10 && Options.ParameterWidth != 8) {
      throw ETranslationError("Cannot translate the code: values are 10 or 8 bytes wide");
    }
    BaseKnown_ = BaseKnown;
    Base_ = Base;
    Options_ = &Options;
    for (TStep& Step : Steps_) ForgetLayout(Step);
    if (Options.ParameterWidth != 10) RefuseOtherValueReads();
    if (Options.Pool != nullptr) MarkConstantLoads();
    FuseOperators();
    PlanAddresses();
    Relax();
    std::vector<uint8_t> Out = Emit();
    if (UseTemplateCache_) RecordTemplates(Out);
    return Out;
  }

 private:
  void Decode() {
    if (Image_ == nullptr || Length_ <= 0) {
      throw ETranslationError("Cannot translate the code: it is empty");
    }
    StepAt_.assign(static_cast<size_t>(Length_) + 1, -1);
    Steps_.reserve(static_cast<size_t>(Length_) / 2 + 8);  // instructions average above 2 bytes
    size_t NextTemplate = 0;
    for (int32_t Offset = 0; Offset < Length_;) {
      TStep Step;
      while (NextTemplate < Spans_.size() && Spans_[NextTemplate].Start < Offset) ++NextTemplate;
      if (UseTemplateCache_ && NextTemplate < Spans_.size() && Spans_[NextTemplate].Start == Offset &&
          Cacheable(Spans_[NextTemplate])) {
        const TCodeFacts::TSpan& Span = Spans_[NextTemplate];
        Held_.push_back(TTemplateCache::Instance().Find(SpanBytes(Span)));
        if (Held_.back() != nullptr) {
          Step.Cached = Held_.back().get();
          Step.Instruction.Offset = Offset;
          Step.Instruction.Length = Span.End - Offset;
          Step.Instruction.Form = &kCachedTemplateForm;
          StepAt_[Offset] = static_cast<int32_t>(Steps_.size());
          Offset = Span.End;
          Steps_.push_back(Step);
          continue;
        }
        Held_.pop_back();
        Step.TemplateEnd = Span.End;  // translated below, then kept
      }
      const TDecodeResult Result = DecodeInstruction(Image_, Length_, Offset, Step.Instruction);
      if (Result == TDecodeResult::Unknown) {
        Refuse(Image_, Length_, Offset, 4, "unknown instruction form");
      }
      if (Result == TDecodeResult::Truncated) {
        Refuse(Image_, Length_, Offset, 4, "cut off by the end of the code");
      }
      PlanInstruction(Image_, Length_, Step);
      StepAt_[Offset] = static_cast<int32_t>(Steps_.size());
      Offset += Step.Instruction.Length;
      Steps_.push_back(Step);
    }
    if (Steps_.back().Instruction.Form->Kind != TFormKind::Return) {
      throw ETranslationError("Cannot translate the code: it does not end with ret");
    }
  }

  static bool AnyWithin(const std::vector<int32_t>& Offsets, int32_t Start, int32_t End) {
    auto It = std::lower_bound(Offsets.begin(), Offsets.end(), Start);
    return It != Offsets.end() && *It < End;
  }

  // A template can be kept when nothing in it is recorded for this image alone.
  bool Cacheable(const TCodeFacts::TSpan& Span) const {
    if (Span.Start < 0 || Span.End <= Span.Start || Span.End >= Length_) return false;
    if (AnyWithin(Facts_.ExternalCalls, Span.Start, Span.End)) return false;
    if (AnyWithin(Facts_.ParameterLoads, Span.Start, Span.End)) return false;
    auto Load = std::lower_bound(Facts_.ConstantLoads.begin(), Facts_.ConstantLoads.end(), Span.Start,
                                 [](const TCodeFacts::TConstantLoad& L, int32_t At) { return L.Offset < At; });
    return Load == Facts_.ConstantLoads.end() || Load->Offset >= Span.End;
  }

  // The cache key: the template's bytes, its patched data addresses zeroed.
  std::string SpanBytes(const TCodeFacts::TSpan& Span) const {
    std::string Bytes(reinterpret_cast<const char*>(Image_ + Span.Start), static_cast<size_t>(Span.End - Span.Start));
    for (auto It = std::lower_bound(Facts_.AddressFields.begin(), Facts_.AddressFields.end(), Span.Start);
         It != Facts_.AddressFields.end() && *It + 4 <= Span.End; ++It) {
      std::memset(Bytes.data() + (*It - Span.Start), 0, 4);
    }
    return Bytes;
  }

  int64_t ImageAddress(int32_t At) const {
    uint32_t Value;
    std::memcpy(&Value, Image_ + At, 4);
    return static_cast<int64_t>(Value);
  }

  // The template an offset lies in, if any (templates never overlap).
  const TCodeFacts::TSpan* SpanHolding(int32_t Offset) const {
    auto After = std::upper_bound(Spans_.begin(), Spans_.end(), Offset,
                                  [](int32_t At, const TCodeFacts::TSpan& Span) { return At < Span.Start; });
    if (After == Spans_.begin()) return nullptr;
    const TCodeFacts::TSpan& Span = *std::prev(After);
    return Offset < Span.End ? &Span : nullptr;
  }

  bool IsRecordedCall(int32_t Offset) const {
    // Emission records the calls in ascending order of their offsets.
    return std::binary_search(Facts_.ExternalCalls.begin(), Facts_.ExternalCalls.end(), Offset);
  }

  void Validate() const {
    for (const TStep& Step : Steps_) {
      const TInstruction& I = Step.Instruction;
      const TFormKind Kind = I.Form->Kind;
      if (Kind == TFormKind::ShortJump || Kind == TFormKind::NearJump || Kind == TFormKind::Loop) {
        if (I.Target < 0 || I.Target >= Length_ || StepAt_[I.Target] < 0) {
          Refuse(Image_, Length_, I,
                 "jump target " + std::to_string(I.Target) + " is not the start of an instruction");
        }
        // Template jumps are relative and stay inside the template (its end included).
        const TCodeFacts::TSpan* Span = SpanHolding(I.Offset);
        if (Span != nullptr && (I.Target < Span->Start || I.Target > Span->End)) {
          Refuse(Image_, Length_, I, "jump target " + std::to_string(I.Target) + " lies outside its template");
        }
      }
      if (Kind == TFormKind::ExternalCall && (!I.Absolute || !IsRecordedCall(I.Offset))) {
        Refuse(Image_, Length_, I, "calls something other than a recorded external routine");
      }
    }
    for (int32_t Offset : Facts_.ExternalCalls) {
      const bool Found = Offset >= 0 && Offset < Length_ && StepAt_[Offset] >= 0 &&
                         Steps_[StepAt_[Offset]].Instruction.Form->Kind == TFormKind::ExternalCall;
      if (!Found) {
        const int32_t Shown = std::clamp(Offset, 0, Length_ - 1);
        Refuse(Image_, Length_, Shown, 6, "recorded as an external call, but no call dword [a32]");
      }
    }
  }

  // What one translation decides; the next starts from the decoded steps.
  static void ForgetLayout(TStep& Step) {
    Step.NativeOffset = 0;
    Step.NativeSize = 0;
    Step.Long = false;
    Step.SibAbsolute = false;
    Step.Constant = -1;
    Step.FusedDigit = -1;
    Step.Absorbed = false;
  }

  // Finds the recorded parameter loads among the steps and checks that each is
  // the form emission records.
  void MarkParameterLoads() {
    for (int32_t Offset : Facts_.ParameterLoads) {
      TStep& Step = RecordedStep(Offset, "recorded as a parameter load");
      const TInstruction& I = Step.Instruction;
      const bool Form = I.Opcode == 0xDB && I.ModRMAt == 1 && I.Reg() == 5 && I.Mod() != 3 &&
                        !I.HasSIB && (I.RM() == rEAX || I.RM() == rESI) && I.Disp % 10 == 0;
      if (!Form) Refuse(Image_, Length_, I, "recorded as a parameter load, but no fld tbyte [eax/esi+d]");
      Step.ParameterLoad = true;
    }
  }

  void MarkConstantLoads() {
    if (Options_->Pool->Loads.size() != Facts_.ConstantLoads.size()) {
      throw ETranslationError("Cannot translate the code: the constant pool does not match its loads");
    }
    for (size_t K = 0; K < Facts_.ConstantLoads.size(); ++K) {
      if (Options_->Pool->Loads[K].PoolOffset < 0) continue;
      TStep& Step = RecordedStep(Facts_.ConstantLoads[K].Offset, "recorded as a constant load");
      const TInstruction& I = Step.Instruction;
      if (I.Opcode != 0xDB || I.ModRMAt != 1 || I.Reg() != 5 || !I.Absolute) {
        Refuse(Image_, Length_, I, "recorded as a constant load, but no fld tbyte [a32]");
      }
      Step.Constant = static_cast<int32_t>(K);
    }
  }

  // A narrowed load right before a popping operator does the operation with
  // its memory operand instead: one instruction less, the very same result
  // (the operand converts exactly either way). Not where a jump lands between.
  void FuseOperators() {
    std::vector<bool> Target(static_cast<size_t>(Length_) + 1, false);
    for (const TStep& Step : Steps_) {
      const TFormKind Kind = Step.Instruction.Form->Kind;
      if (Kind == TFormKind::ShortJump || Kind == TFormKind::NearJump || Kind == TFormKind::Loop) {
        Target[static_cast<size_t>(Step.Instruction.Target)] = true;
      }
    }
    for (size_t K = 0; K + 1 < Steps_.size(); ++K) {
      TStep& Load = Steps_[K];
      const bool Narrow = Load.Constant >= 0 || (Load.ParameterLoad && Options_->ParameterWidth == 8);
      if (!Narrow) continue;
      TStep& Next = Steps_[K + 1];
      const TInstruction& Op = Next.Instruction;
      if (Next.Cached != nullptr || Next.TemplateEnd >= 0) continue;  // a template stays whole
      if (Op.Opcode != 0xDE || Op.ModRMAt != 1 || Target[static_cast<size_t>(Op.Offset)]) continue;
      for (const TFusableOperator& Fusable : kFusableOperators) {
        if (Fusable.ModRM != Op.ModRM) continue;
        Load.FusedDigit = static_cast<int8_t>(Fusable.Digit);
        Next.Absorbed = true;
        break;
      }
    }
  }

  TStep& RecordedStep(int32_t Offset, const char* What) {
    if (Offset < 0 || Offset >= Length_ || StepAt_[Offset] < 0) {
      Refuse(Image_, Length_, std::clamp(Offset, 0, Length_ - 1), 6,
             std::string(What) + ", but no instruction starts there");
    }
    return Steps_[StepAt_[Offset]];
  }

  // Values of another width can only be followed where the code reads them
  // through the recorded loads; anything else addressing through EAX or ESI
  // would read 10-byte values where there are none.
  static bool AddressesThroughValues(const TInstruction& I) {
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

  void RefuseOtherValueReads() const {
    for (const TStep& Step : Steps_) {
      if (Step.ParameterLoad || Step.Cached != nullptr) continue;  // cached ones read none
      if (AddressesThroughValues(Step.Instruction)) {
        Refuse(Image_, Length_, Step.Instruction, "reads the values through EAX or ESI outside a parameter load");
      }
    }
  }

  // RBX and RBP belong to the caller; the image saves EBX itself when its
  // functions declare it, and anything it writes without saving is saved here.
  void PlanFrame() {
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

  void PlanAddresses() {
    const int64_t Bound = kGrowthBound * Length_ + 256;
    for (TStep& Step : Steps_) {
      const TInstruction& I = Step.Instruction;
      if (Step.Cached != nullptr) {
        for (const TTemplateTranslation::TFixup& Fixup : Step.Cached->Fixups) {
          if (!Fixup.Relative) continue;
          const int64_t Address = ImageAddress(I.Offset + Fixup.ImageAt);
          const int64_t Low = static_cast<int64_t>(Base_);
          const bool Reaches = BaseKnown_ && Address - (Low + Bound) >= std::numeric_limits<int32_t>::min() &&
                               Address - Low <= std::numeric_limits<int32_t>::max();
          if (!Reaches) throw ETemplateCacheUnusable();
        }
        continue;
      }
      if (!I.Absolute || Step.Constant >= 0) continue;  // the pool is always in reach
      const auto Address = static_cast<int64_t>(static_cast<uint32_t>(I.Disp));
      if (BaseKnown_) {
        const int64_t Low = static_cast<int64_t>(Base_);
        const bool Reaches = Address - (Low + Bound) >= std::numeric_limits<int32_t>::min() &&
                             Address - Low <= std::numeric_limits<int32_t>::max();
        if (Reaches) continue;
      }
      // [disp32] sign-extends its displacement in 64-bit mode.
      if (Address > std::numeric_limits<int32_t>::max()) {
        char Text[32];
        std::snprintf(Text, sizeof Text, "0x%X", static_cast<uint32_t>(Address));
        Refuse(Image_, Length_, I, std::string("address ") + Text + " is out of reach of the native code");
      }
      Step.SibAbsolute = true;
    }
  }

  int32_t PrologueSize() const {
    return static_cast<int32_t>(sizeof kEntry) + (Frame_.SaveRBX ? 1 : 0) + (Frame_.SaveRBP ? 1 : 0);
  }

  int32_t SizeOf(const TStep& Step) const {
    const TInstruction& I = Step.Instruction;
    if (Step.Absorbed) return 0;
    if (Step.Cached != nullptr) return static_cast<int32_t>(Step.Cached->Native.size());
    if (Step.Constant >= 0) return kRipLoadSize;
    switch (I.Form->Kind) {
      case TFormKind::Plain:
        return I.Length + (Step.Widen ? 1 : 0) + (Step.SibAbsolute ? 1 : 0);
      case TFormKind::Move:
        if (Step.Nop) return static_cast<int32_t>(sizeof kTwoByteNop);
        return I.Length + (Step.Widen ? 1 : 0) + (Step.SibAbsolute ? 1 : 0);
      case TFormKind::IncDec:
        return 2;
      case TFormKind::ShortJump:
        if (!Step.Long) return kShortJumpSize;
        return I.Opcode == 0xEB ? kNearJmpSize : kNearJccSize;
      case TFormKind::NearJump:
        return I.Opcode == 0xE9 ? kNearJmpSize : kNearJccSize;
      case TFormKind::Loop:
        return Step.Long ? kLongLoopSize : kShortLoopSize;
      case TFormKind::ExternalCall:
        return static_cast<int32_t>(sizeof kCallHead + sizeof kCallTail) + (Step.SibAbsolute ? 7 : 6);
      case TFormKind::Return:
        return 1 + (Frame_.SaveRBX ? 1 : 0) + (Frame_.SaveRBP ? 1 : 0);
      case TFormKind::RangeLimited:
        return 2 + static_cast<int32_t>(sizeof kRangeGuard + sizeof kRangeRepair) +
               (RepairPushes(I) ? 2 : 0);
    }
    return I.Length;
  }

  static bool RepairPushes(const TInstruction& I) {
    return I.ModRM == 0xF2 || I.ModRM == 0xFB;  // fptan, fsincos
  }

  int32_t NativeTarget(const TStep& Step) const {
    return Steps_[StepAt_[Step.Instruction.Target]].NativeOffset;
  }

  // Lays the code out with every jump short where it reaches, growing the
  // ones that do not until nothing changes; growth only lengthens distances,
  // so the loop ends.
  void Relax() {
    for (;;) {
      int32_t Offset = PrologueSize();
      for (TStep& Step : Steps_) {
        Step.NativeOffset = Offset;
        Step.NativeSize = SizeOf(Step);
        Offset += Step.NativeSize;
      }
      bool Grew = false;
      for (TStep& Step : Steps_) {
        const TFormKind Kind = Step.Instruction.Form->Kind;
        if ((Kind != TFormKind::ShortJump && Kind != TFormKind::Loop) || Step.Long) continue;
        const int32_t ShortSize = Kind == TFormKind::Loop ? kShortLoopSize : kShortJumpSize;
        const int32_t Distance = NativeTarget(Step) - (Step.NativeOffset + ShortSize);
        if (Distance < -128 || Distance > 127) {
          Step.Long = true;
          Grew = true;
        }
      }
      if (!Grew) return;
    }
  }

  // The instruction's bytes, its absolute operand re-encoded: RIP-relative
  // (same length) or [disp32] through a SIB byte (one byte more).
  void EmitWithAddress(const TStep& Step, std::vector<uint8_t>& Out) const {
    const TInstruction& I = Step.Instruction;
    const uint8_t* Bytes = Image_ + I.Offset;
    if (!I.Absolute) {
      AppendBytes(Out, Bytes, static_cast<size_t>(I.Length));
      return;
    }
    AppendBytes(Out, Bytes, static_cast<size_t>(I.ModRMAt));
    size_t DisplacementAt = 0;
    if (Step.SibAbsolute) {
      Out.push_back(static_cast<uint8_t>((I.ModRM & 0xF8) | rESP));  // rm 100: a SIB byte follows
      Out.push_back(0x25);  // no index, no base: [disp32]
      AppendInt32(Out, I.Disp);
    } else {
      Out.push_back(I.ModRM);  // mod 00, rm 101: [rip+disp32] in 64-bit mode
      DisplacementAt = Out.size();
      AppendInt32(Out, 0);
    }
    AppendBytes(Out, Bytes + I.DispAt + 4, static_cast<size_t>(I.Length - I.DispAt - 4));
    if (!Step.SibAbsolute) {
      const auto Address = static_cast<int64_t>(static_cast<uint32_t>(I.Disp));
      // The displacement counts from the end of the instruction.
      PatchInt32(Out, DisplacementAt, Address - static_cast<int64_t>(Base_ + Out.size()));
      RipPatches_.push_back({DisplacementAt, Out.size(), I.Offset + I.DispAt});
    }
  }

  // fild dword / fld qword [rip+d] of the constant's pool entry.
  void EmitNarrowLoad(const TStep& Step, std::vector<uint8_t>& Out) const {
    const TNarrowLoad& Load = Options_->Pool->Loads[static_cast<size_t>(Step.Constant)];
    if (Step.FusedDigit < 0) {
      Out.push_back(Load.Opcode);
      Out.push_back(static_cast<uint8_t>(Load.Digit << 3 | 0x05));  // mod 00, rm 101: [rip+disp32]
    } else {
      // The arithmetic forms: DC for a double operand, DA for a 32-bit integer.
      Out.push_back(Load.Opcode == kFldQwordOpcode ? kDoubleArithmetic : kInt32Arithmetic);
      Out.push_back(static_cast<uint8_t>(Step.FusedDigit << 3 | 0x05));
    }
    const auto Address = static_cast<int64_t>(Options_->PoolBase) + Load.PoolOffset;
    AppendInt32(Out, Address - static_cast<int64_t>(Base_ + Out.size() + 4));
  }

  // fld qword [eax+d*8/10] / [esi+...]: the same parameter among doubles.
  static void EmitDoubleParameterLoad(const TStep& Step, std::vector<uint8_t>& Out) {
    const TInstruction& I = Step.Instruction;
    if (Step.FusedDigit < 0) {
      Out.push_back(kFldQwordOpcode);                      // fld m64fp is DD /0
      Out.push_back(static_cast<uint8_t>(I.ModRM & 0xC7));  // same mod and base, reg 000
    } else {
      Out.push_back(kDoubleArithmetic);  // DC /digit: the operation with a double operand
      Out.push_back(static_cast<uint8_t>((I.ModRM & 0xC7) | Step.FusedDigit << 3));
    }
    const int32_t Displacement = I.Disp / 10 * 8;
    if (I.Mod() == 1) Out.push_back(static_cast<uint8_t>(Displacement));
    if (I.Mod() == 2) AppendInt32(Out, Displacement);
  }

  void EmitStep(const TStep& Step, std::vector<uint8_t>& Out) const {
    const TInstruction& I = Step.Instruction;
    const uint8_t* Bytes = Image_ + I.Offset;
    if (Step.Cached != nullptr) {
      const size_t At = Out.size();
      AppendBytes(Out, Step.Cached->Native.data(), Step.Cached->Native.size());
      for (const TTemplateTranslation::TFixup& Fixup : Step.Cached->Fixups) {
        const int64_t Value = ImageAddress(I.Offset + Fixup.ImageAt);
        const int64_t Written =
            Fixup.Relative ? Value - static_cast<int64_t>(Base_ + At + static_cast<size_t>(Fixup.InstructionEnd))
                           : Value;
        PatchInt32(Out, At + static_cast<size_t>(Fixup.NativeAt), Written);
      }
      return;
    }
    if (Step.Constant >= 0) {
      EmitNarrowLoad(Step, Out);
      return;
    }
    if (Step.ParameterLoad && Options_->ParameterWidth == 8) {
      EmitDoubleParameterLoad(Step, Out);
      return;
    }
    if (Step.Absorbed) return;
    switch (I.Form->Kind) {
      case TFormKind::Plain:
      case TFormKind::Move:
        if (Step.Nop) {
          AppendBytes(Out, kTwoByteNop);
          return;
        }
        if (Step.Widen) Out.push_back(kRexW);
        EmitWithAddress(Step, Out);
        return;
      case TFormKind::IncDec:
        Out.push_back(0xFF);  // FF /0 inc r32, FF /1 dec r32
        Out.push_back(static_cast<uint8_t>((I.Opcode < 0x48 ? 0xC0 : 0xC8) | (I.Opcode & 7)));
        return;
      case TFormKind::ShortJump:
        if (!Step.Long) {
          Out.push_back(I.Opcode);
          Out.push_back(static_cast<uint8_t>(NativeTarget(Step) - (Step.NativeOffset + kShortJumpSize)));
        } else if (I.Opcode == 0xEB) {
          Out.push_back(0xE9);
          AppendInt32(Out, NativeTarget(Step) - (Step.NativeOffset + kNearJmpSize));
        } else {
          Out.push_back(0x0F);
          Out.push_back(static_cast<uint8_t>(0x80 | (I.Opcode & 0x0F)));
          AppendInt32(Out, NativeTarget(Step) - (Step.NativeOffset + kNearJccSize));
        }
        return;
      case TFormKind::NearJump:
        AppendBytes(Out, Bytes, static_cast<size_t>(I.ImmAt));
        AppendInt32(Out, NativeTarget(Step) - (Step.NativeOffset + Step.NativeSize));
        return;
      case TFormKind::Loop:
        Out.push_back(kAddressSize32);
        Out.push_back(0xE2);
        if (!Step.Long) {
          Out.push_back(static_cast<uint8_t>(NativeTarget(Step) - (Step.NativeOffset + kShortLoopSize)));
        } else {
          // loop to the near jump right behind; when ECX reaches 0, jump past it.
          Out.push_back(0x02);
          Out.push_back(0xEB);
          Out.push_back(0x05);
          Out.push_back(0xE9);
          AppendInt32(Out, NativeTarget(Step) - (Step.NativeOffset + kLongLoopSize));
        }
        return;
      case TFormKind::ExternalCall:
        AppendBytes(Out, kCallHead);
        EmitWithAddress(Step, Out);  // FF 15: call qword [R] in 64-bit mode
        AppendBytes(Out, kCallTail);
        return;
      case TFormKind::Return:
        if (Frame_.SaveRBP) Out.push_back(0x5D);  // pop rbp
        if (Frame_.SaveRBX) Out.push_back(0x5B);  // pop rbx
        Out.push_back(0xC3);
        return;
      case TFormKind::RangeLimited: {
        AppendBytes(Out, Bytes, 2);
        const size_t GuardAt = Out.size();
        AppendBytes(Out, kRangeGuard);
        const size_t RepairAt = Out.size();
        AppendBytes(Out, kRangeRepair);
        if (RepairPushes(I)) {
          if (I.ModRM == 0xF2) {
            AppendBytes(Out, kRepairPushOne);
          } else {
            AppendBytes(Out, kRepairPushCopy);
          }
        }
        Out[GuardAt + kRepairLengthAt] = static_cast<uint8_t>(Out.size() - RepairAt);
        return;
      }
    }
  }

  std::vector<uint8_t> Emit() const {
    RipPatches_.clear();
    std::vector<uint8_t> Out;
    Out.reserve(static_cast<size_t>(Steps_.back().NativeOffset + Steps_.back().NativeSize));
    AppendBytes(Out, kEntry);
    if (Frame_.SaveRBX) Out.push_back(0x53);  // push rbx
    if (Frame_.SaveRBP) Out.push_back(0x55);  // push rbp
    for (const TStep& Step : Steps_) {
      EmitStep(Step, Out);
      if (Out.size() != static_cast<size_t>(Step.NativeOffset + Step.NativeSize)) {
        Refuse(Image_, Length_, Step.Instruction, "internal error: native length differs from the layout");
      }
    }
    return Out;
  }

  // Keeps the native code of each template translated for the first time.
  void RecordTemplates(const std::vector<uint8_t>& Out) const {
    for (size_t K = 0; K < Steps_.size(); ++K) {
      const int32_t End = Steps_[K].TemplateEnd;
      if (End < 0 || End > Length_ || StepAt_[End] <= static_cast<int32_t>(K)) continue;
      const auto Last = static_cast<size_t>(StepAt_[End] - 1);
      auto Entry = std::make_shared<TTemplateTranslation>();
      bool Whole = true;
      for (size_t J = K; J <= Last && Whole; ++J) {
        const TStep& Step = Steps_[J];
        const TFormKind Kind = Step.Instruction.Form->Kind;
        Whole = !Step.SibAbsolute && !Step.ParameterLoad && Step.Constant < 0 && Step.FusedDigit < 0 &&
                !Step.Absorbed && Step.Cached == nullptr && Kind != TFormKind::ExternalCall &&
                Kind != TFormKind::Return && !AddressesThroughValues(Step.Instruction);
        if (Step.Nop) continue;
        const int Written = Step.Instruction.WrittenRegister();
        Entry->WritesEBX = Entry->WritesEBX || Written == rEBX;
        Entry->WritesEBP = Entry->WritesEBP || Written == rEBP;
      }
      if (!Whole) continue;
      const int32_t SpanStart = Steps_[K].Instruction.Offset;
      const auto Start = static_cast<size_t>(Steps_[K].NativeOffset);
      const auto Finish = static_cast<size_t>(Steps_[Last].NativeOffset + Steps_[Last].NativeSize);
      Entry->Native.assign(Out.begin() + static_cast<ptrdiff_t>(Start), Out.begin() + static_cast<ptrdiff_t>(Finish));
      // The patches lie in the order they were emitted.
      auto First = std::lower_bound(RipPatches_.begin(), RipPatches_.end(), Start,
                                    [](const TRipPatch& P, size_t At) { return P.DispAt < At; });
      for (auto Patch = First; Patch != RipPatches_.end() && Patch->DispAt < Finish; ++Patch) {
        Entry->Fixups.push_back({Patch->ImageDispAt - SpanStart, static_cast<int32_t>(Patch->DispAt - Start),
                                 static_cast<int32_t>(Patch->InstructionEnd - Start), true});
      }
      // 32-bit immediates (mov ebx, a32) end the instruction in both encodings.
      for (size_t J = K; J <= Last; ++J) {
        const TInstruction& I = Steps_[J].Instruction;
        const TFormKind Kind = I.Form->Kind;
        if (I.ImmSize != 4 || (Kind != TFormKind::Plain && Kind != TFormKind::Move) || Steps_[J].Nop) continue;
        const auto NativeAt = static_cast<size_t>(Steps_[J].NativeOffset + Steps_[J].NativeSize - 4);
        if (std::memcmp(Out.data() + NativeAt, Image_ + I.Offset + I.ImmAt, 4) != 0) continue;
        Entry->Fixups.push_back({I.Offset + I.ImmAt - SpanStart, static_cast<int32_t>(NativeAt - Start), 0, false});
      }
      // Every masked address must be one the entry re-aims, or the key would
      // join templates that differ in what they mean.
      bool Covered = true;
      for (auto It = std::lower_bound(Facts_.AddressFields.begin(), Facts_.AddressFields.end(), SpanStart);
           It != Facts_.AddressFields.end() && *It < End; ++It) {
        Covered = Covered && std::any_of(Entry->Fixups.begin(), Entry->Fixups.end(),
                                         [&](const auto& Fixup) { return Fixup.ImageAt == *It - SpanStart; });
      }
      if (!Covered) continue;
      TTemplateCache::Instance().Add(SpanBytes({SpanStart, End}), std::move(Entry));
    }
  }

  const uint8_t* Image_;
  int32_t Length_;
  const TCodeFacts& Facts_;
  bool BaseKnown_ = false;
  uintptr_t Base_ = 0;
  const TNativeOptions* Options_ = nullptr;
  bool UseTemplateCache_ = false;
  std::vector<TCodeFacts::TSpan> Spans_;  // the templates, by start
  std::vector<std::shared_ptr<const TTemplateTranslation>> Held_;  // the cached templates in use
  mutable std::vector<TRipPatch> RipPatches_;  // of the last Emit
  std::vector<TStep> Steps_;
  std::vector<int32_t> StepAt_;  // image offset -> step index, -1 inside an instruction
  TFrame Frame_;
};

}  // namespace

std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                    uintptr_t NativeBase) {
  return TTranslator(Image, Length, Facts).Translate(true, NativeBase, TNativeOptions{});
}

std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts) {
  return TTranslator(Image, Length, Facts).Translate(false, 0, TNativeOptions{});
}

namespace {

// The loads that give a value exactly: fild dword for integers of 32 bits
// (not -0.0, which fild would make +0.0), fld qword for doubles. Both cost
// about a third of fld tbyte on current processors.
constexpr TNarrowLoad kFildDword{0xDB, 0, 0};  // fild m32int is DB /0
constexpr TNarrowLoad kFldQword{0xDD, 0, 0};   // fld m64fp is DD /0

enum class TExactLoad : uint8_t { Int32, Double, Extended };

// Decided on the bits alone: no x87 instruction, so no flag, trap or
// precision of the caller's environment comes into it.
struct TExactForms {
  TExactLoad Load = TExactLoad::Extended;
  uint32_t Int32 = 0;
  uint64_t Double = 0;
};

TExactForms ExactFormsOf(const Extended& Value) {
  TExactForms Forms;
  const uint64_t Significand = Value.Significand();
  const bool Negative = (Value.SignExponent() & 0x8000) != 0;
  const int Exponent = Value.SignExponent() & 0x7FFF;
  const uint64_t Sign = Negative ? 1ull << 63 : 0;
  if (Exponent == 0) {
    // Zeros; extended denormals lie far below every double.
    if (Significand != 0) return Forms;
    Forms.Double = Sign;
    Forms.Load = Negative ? TExactLoad::Double : TExactLoad::Int32;  // fild gives +0 only
    return Forms;
  }
  if ((Significand >> 63) == 0) return Forms;  // unnormals and pseudo forms stay as they are
  if (Exponent == 0x7FFF) {
    // Infinities convert exactly; NaNs keep their 10 bytes (payloads, signalling).
    if (Significand != 1ull << 63) return Forms;
    Forms.Double = Sign | 0x7FF0000000000000ull;
    Forms.Load = TExactLoad::Double;
    return Forms;
  }
  const int Power = Exponent - 16383;  // value = Significand * 2^(Power - 63)
  if (Power >= 0 && Power <= 31) {
    const int Fraction = 63 - Power;
    const bool Integer = (Significand & ((1ull << Fraction) - 1)) == 0;  // Fraction >= 32
    const uint64_t Magnitude = Significand >> Fraction;
    if (Integer && (Magnitude < (1ull << 31) || (Negative && Magnitude == (1ull << 31)))) {
      Forms.Int32 = static_cast<uint32_t>(Negative ? 0 - Magnitude : Magnitude);
      Forms.Load = TExactLoad::Int32;
      return Forms;
    }
  }
  if (Power >= -1022 && Power <= 1023) {
    if ((Significand & 0x7FF) != 0) return Forms;  // more than 53 significant bits
    Forms.Double = Sign | static_cast<uint64_t>(Power + 1023) << 52 | ((Significand << 1) >> 12);
    Forms.Load = TExactLoad::Double;
    return Forms;
  }
  if (Power >= -1074 && Power < -1022) {
    // A double denormal: Significand * 2^(Power-63) = Fraction * 2^-1074.
    const int Shift = -1011 - Power;  // 12 .. 63
    if ((Significand & ((1ull << Shift) - 1)) != 0) return Forms;
    Forms.Double = Sign | (Significand >> Shift);
    Forms.Load = TExactLoad::Double;
  }
  return Forms;
}

}  // namespace

TConstantPool BuildConstantPool(const TCodeFacts& Facts) {
  TConstantPool Pool;
  Pool.Loads.resize(Facts.ConstantLoads.size());
  // Doubles first (8-byte aligned), then the integers; each value once.
  std::vector<uint64_t> Doubles;
  std::vector<uint32_t> Integers;
  std::unordered_map<uint64_t, int32_t> DoubleIndex;
  std::unordered_map<uint32_t, int32_t> IntegerIndex;
  for (size_t K = 0; K < Facts.ConstantLoads.size(); ++K) {
    const TExactForms Forms = ExactFormsOf(Facts.ConstantLoads[K].Value);
    switch (Forms.Load) {
      case TExactLoad::Int32: {
        auto [At, Added] = IntegerIndex.try_emplace(Forms.Int32, static_cast<int32_t>(Integers.size()));
        if (Added) Integers.push_back(Forms.Int32);
        Pool.Loads[K] = kFildDword;
        Pool.Loads[K].PoolOffset = At->second;  // index for now
        break;
      }
      case TExactLoad::Double: {
        auto [At, Added] = DoubleIndex.try_emplace(Forms.Double, static_cast<int32_t>(Doubles.size()));
        if (Added) Doubles.push_back(Forms.Double);
        Pool.Loads[K] = kFldQword;
        Pool.Loads[K].PoolOffset = At->second;
        break;
      }
      case TExactLoad::Extended:
        break;
    }
  }
  const auto IntegersAt = static_cast<int32_t>(8 * Doubles.size());
  for (TNarrowLoad& Load : Pool.Loads) {
    if (Load.PoolOffset < 0) continue;
    Load.PoolOffset = Load.Opcode == kFldQword.Opcode ? 8 * Load.PoolOffset : IntegersAt + 4 * Load.PoolOffset;
  }
  Pool.Bytes.resize(8 * Doubles.size() + 4 * Integers.size());
  if (!Doubles.empty()) std::memcpy(Pool.Bytes.data(), Doubles.data(), 8 * Doubles.size());
  if (!Integers.empty()) std::memcpy(Pool.Bytes.data() + IntegersAt, Integers.data(), 4 * Integers.size());
  return Pool;
}

bool CpuHasLahfSahf() {
  static const bool Supported = [] {
    unsigned A = 0, B = 0, C = 0, D = 0;
    if (__get_cpuid(0x80000001u, &A, &B, &C, &D) == 0) return false;
    return (C & 1u) != 0;
  }();
  return Supported;
}

namespace {

constexpr size_t kEntryAlignment = 16;
constexpr uint8_t kInt3 = 0xCC;  // fills the gaps between the pool and the entries

size_t AlignUp(size_t Size) { return (Size + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment; }

// Lays out the constant pool and both entries for the block's address and
// installs them; when the block must grow it moves, and the layout is redone.
TNativeEntries InstallTranslation(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                  const TConstantPool& Pool, TExecutableMemory& Block, bool UseTemplateCache) {
  const size_t CodeAt = AlignUp(Pool.Bytes.size());
  size_t Needed = CodeAt + static_cast<size_t>(Length);
  TTranslator Translator(Image, Length, Facts, UseTemplateCache);
  for (;;) {
    const auto Base = reinterpret_cast<uintptr_t>(Block.Reserve(Needed));
    TNativeOptions Options;
    Options.Pool = &Pool;
    Options.PoolBase = Base;
    const std::vector<uint8_t> Native = Translator.Translate(true, Base + CodeAt, Options);
    const size_t DoubleAt = AlignUp(CodeAt + Native.size());
    std::vector<uint8_t> NativeDouble;
    Options.ParameterWidth = 8;
    try {
      NativeDouble = Translator.Translate(true, Base + DoubleAt, Options);
    } catch (const ETranslationError&) {
      NativeDouble.clear();  // the 10-byte entry stands; the double one is missing
    }
    const size_t Total = NativeDouble.empty() ? CodeAt + Native.size() : DoubleAt + NativeDouble.size();
    if (Total > Block.Capacity()) {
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

}  // namespace

TNativeEntries InstallNative(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                             TExecutableMemory& Block) {
  if (!CpuHasLahfSahf()) {
    throw ETranslationError(
        "This processor lacks LAHF and SAHF in 64-bit mode, which compiled formulas need");
  }
  // The block holds the constant pool, the entry for 10-byte values and the
  // entry for doubles, in that order.
  const TConstantPool Pool = BuildConstantPool(Facts);
  try {
    return InstallTranslation(Image, Length, Facts, Pool, Block, true);
  } catch (const ETemplateCacheUnusable&) {
    return InstallTranslation(Image, Length, Facts, Pool, Block, false);
  }
}
