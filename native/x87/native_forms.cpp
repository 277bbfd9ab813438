// Rewriting into native forms. Most forms keep their bytes: x87 forms, 32-bit
// integer forms, memory operands through the registers (which hold the same
// pointers, now 64 bits wide). What changes meaning in 64-bit mode is
// rewritten: absolute data addresses become RIP-relative, inc and dec leave
// the REX range, pointer copies and stack adjustments widen, jumps take the
// layout's targets, external calls follow the System V ABI, fsin, fcos,
// fptan and fsincos become a call of the exact trigonometry of
// native/trig_reduction, the runs of native/x87_rewrites their exacter
// replacements, and fact and bico run kernels in place of their loops.
#include "native/x87/native_forms.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "native/x87/counted_loop_kernels.h"
#include "native/native.h"
#include "native/x87/power_forms.h"
#include "native/math/kernel_call.h"
#include "native/x87/statistics_forms.h"
#include "native/x87/template_cache.h"
#include "native/math/trig_reduction.h"
#include "native/x87/x87_rewrites.h"
#include "native/x87/x64_emit.h"

namespace quorix {

namespace {

// fsin, fcos, fptan and fsincos reduce their argument with a 66-bit pi: near
// multiples of pi/2 and for large arguments they lose digits, and from 2^63
// on they give up. In their place the native code hands x to
// TrigForNativeCode (native/trig_reduction), which reduces exactly and
// computes the function in integer arithmetic, never touching the x87 stack
// that still holds the formula's values (up to eight with x). x goes to
// memory first, so the result takes its register again. For the values the
// routine declines (zero, denormals, infinities, NaNs, unsupported
// encodings) the instruction itself runs on x, so those keep the processor's
// results and exceptions; none of them is out of its range, so no guard
// follows. The call saves what the native code keeps in caller-saved
// registers (RAX to RDI, as around an external call) and aligns RSP.
// After x64::kCallHead with the room kTrigRoom: x, and a second result at +16.
constexpr size_t kTrigRoom = 32;
constexpr uint8_t kTrigCall[] = {
    0xDB, 0x3C, 0x24,                                //  0 fstp tbyte [rsp]
    0x48, 0x89, 0xE7,                                //  3 mov rdi, rsp
    0xBE, 0x00, 0x00, 0x00, 0x00,                    //  6 mov esi, function (kTrigFunctionAt)
    0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,              // 11 mov rax, routine (kTrigRoutineAt)
    0xFF, 0xD0,                                      // 21 call rax
    0xDB, 0x2C, 0x24,                                // 23 fld tbyte [rsp]: the result, or x again
    0x85, 0xC0,                                      // 26 test eax, eax
    0x75, 0x00,                                      // 28 jnz to the instruction (kTrigDeclinedAt)
};
constexpr size_t kTrigFunctionAt = 7;
constexpr size_t kTrigRoutineAt = 13;
constexpr size_t kTrigDeclinedAt = 29;
// After the result: fptan's 1.0 above tan x, fsincos's cosine above the sine.
constexpr uint8_t kTrigPushOne[] = {
    0xD9, 0xE8,  // 0 fld1
};
constexpr uint8_t kTrigPushCosine[] = {
    0xDB, 0x6C, 0x24, 0x10,  // 0 fld tbyte [rsp+16]
};
// The ModRM bytes (after D9) of the range-limited forms, and the divide that
// makes fptan's pair a cotangent.
constexpr uint8_t kFsinModRM = 0xFE;
constexpr uint8_t kFcosModRM = 0xFF;
constexpr uint8_t kFptanModRM = 0xF2;
constexpr uint8_t kFsincosModRM = 0xFB;
constexpr uint8_t kFdivrpOpcode = 0xDE;  // DE F1: fdivrp st(1), st(0), 1.0 / tan x after fptan
constexpr uint8_t kFdivrpModRM = 0xF1;


// An external call. The image has pushed n-1, then A (8 bytes each here: A is
// a full address in the call's frame), and
// calls through slot R; the routine is a System V function (A in RDI, n-1 in
// ESI) and the image expects its two arguments gone afterwards.
constexpr uint8_t kCallHead[] = {
    0x50,                    //  0 push rax (parameter pointer)
    0x51,                    //  1 push rcx
    0x52,                    //  2 push rdx
    0x56,                    //  3 push rsi (parameter pointer)
    0x57,                    //  4 push rdi (data area)
    0x55,                    //  5 push rbp
    0x48, 0x89, 0xE5,        //  6 mov rbp, rsp
    0x48, 0x8B, 0x7D, 0x30,  //  9 mov rdi, qword [rbp+48] (A, in the call's frame: 6 saved registers above)
    0x8B, 0x75, 0x38,        // 13 mov esi, dword [rbp+56] (n-1)
    0x48, 0x83, 0xE4, 0xF0,  // 16 and rsp, -16
};
// Then call qword [R], RIP-relative (FF 15 rel32) or absolute (FF 14 25 a32).
constexpr uint8_t kCallTail[] = {
    0x48, 0x89, 0xEC,        //  0 mov rsp, rbp
    0x5D,                    //  3 pop rbp
    0x5F,                    //  4 pop rdi
    0x5E,                    //  5 pop rsi
    0x5A,                    //  6 pop rdx
    0x59,                    //  7 pop rcx
    0x58,                    //  8 pop rax
    0x48, 0x83, 0xC4, 0x10,  //  9 add rsp, 16: the routine's arguments, as if it had popped them
};

// The operation with a memory operand: DC /digit for a double, DA /digit for
// a 32-bit integer (fadd .. fdivr m64fp, fiadd .. fidivr m32int).
constexpr uint8_t kDoubleArithmetic = 0xDC;
constexpr uint8_t kInt32Arithmetic = 0xDA;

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

// An upper bound of the native length per image byte (the call that stands
// for fsin and its kin, 2 bytes in the image, is the largest growth), to
// decide RIP-relative reach before the layout is known.
constexpr int64_t kGrowthBound = 32;
// fsincos, 2 image bytes: the call, the cosine's load, the jump past the
// instruction, the instruction, the return from the call.
static_assert(sizeof x64::kCallHead + sizeof kTrigCall + sizeof kTrigPushCosine + 2 + 2 + sizeof x64::kCallTail <=
                  2 * kGrowthBound,
              "the growth bound must cover the trigonometric call");

// A large frame is entered page by page, from the top, so that the stack's
// guard page is met rather than jumped over. R11 walks down from the old RSP.
constexpr int32_t kPageSize = 4096;
constexpr uint8_t kStackProbe[] = {
    0x49, 0x81, 0xEB, 0x00, 0x10, 0x00, 0x00,  //  0 sub r11, 4096 (kPageSize)
    0x49, 0x39, 0xE3,                          //  7 cmp r11, rsp
    0x72, 0x05,                                // 10 jb 17 (the whole frame is touched)
    0x45, 0x85, 0x1B,                          // 12 test dword [r11], r11d (a read is enough)
    0xEB, 0xEF,                                // 15 jmp 0
};

// ---- The entry for columns ---------------------------------------------------------
// One call runs a block of rows: R12 holds the block (the results pointer,
// then a pointer per column), R13 the offset of the row, 8 per row, R14 its
// end. All three are callee-saved, so external routines and the
// trigonometric routine keep them, and the image never names them. A double
// of row i lies at [column + R13], a long double at [column + R13*2]. The
// frame and the registers the image needs saved are set up once per block,
// behind this head; the formula's code then runs once per row.
constexpr uint8_t kColumnsHead[] = {
    0x41, 0x54,              //  0 push r12
    0x41, 0x55,              //  2 push r13
    0x41, 0x56,              //  4 push r14
    0x49, 0x89, 0xFC,        //  6 mov r12, rdi (the block)
    0x49, 0x89, 0xF6,        //  9 mov r14, rsi (rows)
    0x49, 0xC1, 0xE6, 0x03,  // 12 shl r14, 3 (the end of the row offset)
    0x45, 0x31, 0xED,        // 16 xor r13d, r13d
};
constexpr uint8_t kColumnsTail[] = {
    0x41, 0x5E,  // 0 pop r14
    0x41, 0x5D,  // 2 pop r13
    0x41, 0x5C,  // 4 pop r12
    0xC3,        // 6 ret
};
// The block's slots: the results pointer first, then parameter K's column
// at slot K + 1.
constexpr int32_t kResultsSlot = 0;
constexpr int32_t kFirstColumnSlot = 1;
// mov r11, qword [r12+disp8] / [r12+disp32]: the pointer at a slot of the
// block. R12 as a base takes a SIB byte.
constexpr uint8_t kColumnPointerRex = 0x4D;   // REX.W, REX.R (r11), REX.B (r12)
constexpr uint8_t kMovLoad = 0x8B;            // mov r64, r/m64
constexpr uint8_t kColumnPointerDisp8 = 0x5C;   // mod 01, reg 011 (r11), rm 100 (SIB)
constexpr uint8_t kColumnPointerDisp32 = 0x9C;  // mod 10, reg 011, rm 100
constexpr uint8_t kR12Sib = 0x24;             // no index, base r12
// The row's element of the column in R11, as the operand of an x87 form:
// REX.X (index r13) and REX.B (base r11), the opcode, ModRM reg digit and
// rm 100 (SIB), then [r11+r13*1] for 8-byte elements or [r11+r13*2] for 16.
constexpr uint8_t kRowRex = 0x43;
constexpr uint8_t kRowModRM = 0x04;
constexpr uint8_t kDoubleRowSib = 0x2B;    // scale 1, index r13, base r11
constexpr uint8_t kExtendedRowSib = 0x6B;  // scale 2, index r13, base r11
constexpr uint8_t kFldTbyteOpcode = 0xDB, kFldTbyteDigit = 5;
constexpr uint8_t kFstpQwordOpcode = 0xDD, kFstpQwordDigit = 3;
constexpr uint8_t kFstpTbyteOpcode = 0xDB, kFstpTbyteDigit = 7;
// After the result is stored: the next row, while rows remain (jb rel32 to the
// first step of the formula).
constexpr uint8_t kNextRow[] = {
    0x49, 0x83, 0xC5, 0x08,  // 0 add r13, 8
    0x4D, 0x39, 0xF5,        // 4 cmp r13, r14
};
constexpr uint8_t kBelowCondition = 0x2;  // jb

template <class TOut>
void EmitColumnPointer(TOut& Out, int32_t Slot) {
  const int32_t Displacement = Slot * 8;
  Out.Byte(kColumnPointerRex);
  Out.Byte(kMovLoad);
  if (Displacement <= 127) {
    Out.Byte(kColumnPointerDisp8);
    Out.Byte(kR12Sib);
    Out.Byte(static_cast<uint8_t>(Displacement));
  } else {
    Out.Byte(kColumnPointerDisp32);
    Out.Byte(kR12Sib);
    Out.Int32(Displacement);
  }
}

template <class TOut>
void EmitRowForm(const TTranslation& T, TOut& Out, uint8_t Opcode, uint8_t Digit) {
  Out.Byte(kRowRex);
  Out.Byte(Opcode);
  Out.Byte(static_cast<uint8_t>(kRowModRM | Digit << 3));
  Out.Byte(T.DoubleValues() ? kDoubleRowSib : kExtendedRowSib);
}

// A parameter load: the parameter's column, and its element of the row; for
// doubles the operator after it may be done with the memory operand.
template <class TOut>
void EmitColumnLoad(const TTranslation& T, const TInstruction& I, const TPlacement& Placed, TOut& Out) {
  EmitColumnPointer(Out, kFirstColumnSlot + I.Disp / 10);
  if (!T.DoubleValues()) {
    EmitRowForm(T, Out, kFldTbyteOpcode, kFldTbyteDigit);
  } else if (Placed.FusedDigit < 0) {
    EmitRowForm(T, Out, kFldQwordOpcode, 0);
  } else {
    EmitRowForm(T, Out, kDoubleArithmetic, static_cast<uint8_t>(Placed.FusedDigit));
  }
}

// Values of another width can only be followed where the code reads them
// through the recorded loads; anything else addressing through EAX or ESI
// would read 10-byte values where there are none.
void RefuseOtherValueReads(const TDecodedImage& Decoded) {
  for (const TStep& Step : Decoded.Steps()) {
    if (Step.ParameterLoad || Step.Cached != nullptr) continue;  // cached ones read none
    if (AddressesThroughValues(Step.Instruction)) {
      Decoded.Refuse(Step.Instruction, "reads the values through EAX or ESI outside a parameter load");
    }
  }
}

void MarkConstantLoads(TTranslation& T) {
  const TCodeFacts& Facts = T.Decoded.Facts();
  const TConstantPool& Pool = *T.Options.Pool;
  if (Pool.Loads.size() != Facts.ConstantLoads.size()) {
    throw ETranslationError("Cannot translate the code: the constant pool does not match its loads");
  }
  for (size_t K = 0; K < Facts.ConstantLoads.size(); ++K) {
    if (Pool.Loads[K].PoolOffset < 0) continue;
    const size_t At = T.Decoded.RecordedStep(Facts.ConstantLoads[K].Offset, "recorded as a constant load");
    const TInstruction& I = T.Decoded.Steps()[At].Instruction;
    if (I.Opcode != 0xDB || I.ModRMAt != 1 || I.Reg() != 5 || !I.Absolute) {
      T.Decoded.Refuse(I, "recorded as a constant load, but no fld tbyte [a32]");
    }
    T.Placed[At].Constant = static_cast<int32_t>(K);
  }
}

// A narrowed load right before a popping operator does the operation with
// its memory operand instead: one instruction less, the very same result
// (the operand converts exactly either way). Not where a jump lands between.
void FuseOperators(TTranslation& T) {
  const std::vector<TStep>& Steps = T.Decoded.Steps();
  for (size_t K = 0; K + 1 < Steps.size(); ++K) {
    const bool Narrow = T.Placed[K].Constant >= 0 || (Steps[K].ParameterLoad && T.DoubleValues());
    if (!Narrow) continue;
    const TStep& Next = Steps[K + 1];
    const TInstruction& Op = Next.Instruction;
    if (Next.Cached != nullptr || Next.TemplateEnd >= 0 || Next.CountedLoop != nullptr) continue;  // a template stays whole
    if (Op.Opcode != 0xDE || Op.ModRMAt != 1 || Next.JumpTarget) continue;
    for (const TFusableOperator& Fusable : kFusableOperators) {
      if (Fusable.ModRM != Op.ModRM) continue;
      T.Placed[K].FusedDigit = static_cast<int8_t>(Fusable.Digit);
      T.Placed[K + 1].Absorbed = true;
      break;
    }
  }
}

// fptan; fdivrp st(1), st(0) (the cotan template) is 1 / tan x: the routine
// gives the cotangent itself, rounded once, where the division of a rounded
// tangent would add its own error. Not where a jump lands on the divide.
void PairCotangents(TTranslation& T) {
  const std::vector<TStep>& Steps = T.Decoded.Steps();
  for (size_t K = 0; K + 1 < Steps.size(); ++K) {
    const TInstruction& I = Steps[K].Instruction;
    const TStep& Next = Steps[K + 1];
    const TInstruction& Divide = Next.Instruction;
    if (Steps[K].Cached != nullptr || I.Form->Kind != TFormKind::RangeLimited || I.ModRM != kFptanModRM) continue;
    if (Next.Cached != nullptr || Next.TemplateEnd >= 0 || Next.JumpTarget) continue;
    if (Divide.Opcode != kFdivrpOpcode || Divide.ModRMAt != 1 || Divide.ModRM != kFdivrpModRM) continue;
    T.Placed[K].Cotangent = true;
    T.Placed[K + 1].Folded = true;
  }
}

// The runs of native/x87_rewrites: their first step writes the replacement,
// the others nothing. Only where no jump lands inside, no template starts
// inside, and no step is cached or already done by another.
void Rewrite(TTranslation& T) {
  const std::vector<TStep>& Steps = T.Decoded.Steps();
  for (size_t K = 0; K < Steps.size(); ++K) {
    if (Steps[K].Cached != nullptr || T.Placed[K].Absorbed || T.Placed[K].Folded) continue;
    const int32_t Start = Steps[K].Instruction.Offset;
    const TRewrite* R = RewriteAt(T.Decoded.Image(), Start, T.Decoded.Length());
    if (R == nullptr) continue;
    const auto End = static_cast<int32_t>(Start + static_cast<int32_t>(R->PatternSize));
    // A pattern that is one whole template may hold that template's own jump
    // targets: its jumps stay inside it.
    const TCodeFacts::TSpan* Span = T.Decoded.SpanHolding(Start);
    const bool WholeTemplate = Span != nullptr && Span->Start == Start && Span->End == End;
    size_t Last = K;
    bool Free = true;
    while (Free && Steps[Last].Instruction.Offset + Steps[Last].Instruction.Length < End) {
      const TStep& Step = Steps[++Last];
      Free = Step.Cached == nullptr && Step.TemplateEnd < 0 && Step.CountedLoop == nullptr &&
             (!Step.JumpTarget || WholeTemplate) &&
             !T.Placed[Last].Absorbed && !T.Placed[Last].Folded && !T.Placed[Last].Cotangent;
    }
    if (!Free || Steps[Last].Instruction.Offset + Steps[Last].Instruction.Length != End) continue;
    T.Placed[K].Rewrite = R;
    for (size_t J = K + 1; J <= Last; ++J) T.Placed[J].Folded = true;
    K = Last;
  }
}

// Absolute data addresses become RIP-relative where the code, wherever in its
// bound it lands, reaches them; otherwise [disp32], which sign-extends.
void PlanAddresses(TTranslation& T) {
  const TDecodedImage& Decoded = T.Decoded;
  const int64_t Bound = kGrowthBound * Decoded.Length() + 256;
  const auto Low = static_cast<int64_t>(T.Options.Base);
  const auto Reaches = [&](int64_t Address) {
    return T.Options.BaseKnown && Address - (Low + Bound) >= std::numeric_limits<int32_t>::min() &&
           Address - Low <= std::numeric_limits<int32_t>::max();
  };
  const std::vector<TStep>& Steps = Decoded.Steps();
  for (size_t K = 0; K < Steps.size(); ++K) {
    const TInstruction& I = Steps[K].Instruction;
    if (Steps[K].Cached != nullptr) {
      for (const TTemplateTranslation::TFixup& Fixup : Steps[K].Cached->Fixups) {
        if (Fixup.Kind == TTemplateTranslation::TFixupKind::Relative &&
            !Reaches(Decoded.ImageAddress(I.Offset + Fixup.ImageAt))) {
          throw ETemplateCacheUnusable();
        }
      }
      continue;
    }
    if (!I.Absolute || T.Placed[K].Constant >= 0) continue;  // the pool is always in reach
    if (Steps[K].FrameOffset >= 0) continue;                 // in the call's frame
    const auto Address = static_cast<int64_t>(static_cast<uint32_t>(I.Disp));
    if (Reaches(Address)) {
      ++T.RipOperands;
      continue;
    }
    if (Address > std::numeric_limits<int32_t>::max()) {
      char Text[32];
      std::snprintf(Text, sizeof Text, "0x%X", static_cast<uint32_t>(Address));
      Decoded.Refuse(I, std::string("address ") + Text + " is out of reach of the native code");
    }
    T.Placed[K].SibAbsolute = true;
  }
}

// The instruction's bytes, its absolute operand re-encoded: RIP-relative
// (same length) or [disp32] through a SIB byte (one byte more).
template <class TOut>
void EmitWithAddress(const TTranslation& T, const TStep& Step, const TPlacement& Placed, TOut& Out,
                     std::vector<TRipPatch>* Patches) {
  const TInstruction& I = Step.Instruction;
  const uint8_t* Bytes = T.Decoded.Image() + I.Offset;
  if (!I.Absolute) {
    Out.Bytes(Bytes, static_cast<size_t>(I.Length));
    return;
  }
  Out.Bytes(Bytes, static_cast<size_t>(I.ModRMAt));
  size_t DisplacementAt = 0;
  if (Placed.SibAbsolute) {
    Out.Byte(static_cast<uint8_t>((I.ModRM & 0xF8) | rESP));  // rm 100: a SIB byte follows
    Out.Byte(0x25);                                         // no index, no base: [disp32]
    Out.Int32(I.Disp);
  } else {
    Out.Byte(I.ModRM);  // mod 00, rm 101: [rip+disp32] in 64-bit mode
    DisplacementAt = Out.Size();
    Out.Int32(0);
  }
  Out.Bytes(Bytes + I.DispAt + 4, static_cast<size_t>(I.Length - I.DispAt - 4));
  if (!Placed.SibAbsolute) {
    const auto Address = static_cast<int64_t>(static_cast<uint32_t>(I.Disp));
    // The displacement counts from the end of the instruction.
    Out.PatchInt32(DisplacementAt, Address - static_cast<int64_t>(T.Options.Base + Out.Size()));
    if (!TOut::kCounting && Patches != nullptr) {
      Patches->push_back({DisplacementAt, Out.Size(), I.Offset + I.DispAt, false});
    }
  }
}

// A temporary in the call's frame. A memory operand becomes [r15+disp32]
// (REX.B in front, with REX.W when the step widens): one byte more than the
// RIP-relative form. An argument block's address becomes lea r64, [r15+disp32]
// into the same register, or for push A, lea r11 and push r11. The
// displacement is recorded like a RIP-relative one, for a template's fixups.
template <class TOut>
void EmitFrameForm(const TTranslation& T, const TStep& Step, TOut& Out, std::vector<TRipPatch>* Patches) {
  const TInstruction& I = Step.Instruction;
  const uint8_t* Bytes = T.Decoded.Image() + I.Offset;
  size_t DisplacementAt = 0;
  if (I.Absolute) {
    Out.Byte(static_cast<uint8_t>(x64::kRexB | (Step.Widen ? x64::kRexW : 0)));
    Out.Bytes(Bytes, static_cast<size_t>(I.ModRMAt));
    Out.Byte(static_cast<uint8_t>(x64::kFrameModRM | (I.ModRM & 0x38)));
    DisplacementAt = Out.Size();
    Out.Int32(Step.FrameOffset);
    Out.Bytes(Bytes + I.DispAt + 4, static_cast<size_t>(I.Length - I.DispAt - 4));
  } else if (I.Form->Operands == TOperands::RegInOpcodeImm32) {
    DisplacementAt = Out.Size() + 3;
    x64::EmitLeaFromFrame(Out, static_cast<uint8_t>(I.Opcode & 7), false, Step.FrameOffset);
  } else {
    DisplacementAt = Out.Size() + 3;
    x64::EmitLeaFromFrame(Out, x64::kR11Low, true, Step.FrameOffset);
    x64::EmitPushHigh(Out, x64::kR11Low);
  }
  if (!TOut::kCounting && Patches != nullptr) {
    const int32_t ImageAt = I.Offset + (I.Absolute ? I.DispAt : I.ImmAt);
    Patches->push_back({DisplacementAt, DisplacementAt + 4, ImageAt, true});
  }
}

// fild dword / fld qword [rip+d] of the constant's pool entry, or the fused
// operation on it.
template <class TOut>
void EmitNarrowLoad(const TTranslation& T, const TPlacement& Placed, TOut& Out) {
  const TNarrowLoad& Load = T.Options.Pool->Loads[static_cast<size_t>(Placed.Constant)];
  const int64_t Address = static_cast<int64_t>(T.Options.PoolBase) + Load.PoolOffset;
  if (Placed.FusedDigit < 0) {
    x64::EmitRipForm(Out, Load.Opcode, Load.Digit, Address, T.Options.Base);
  } else {
    const uint8_t Opcode = Load.Opcode == kFldQwordOpcode ? kDoubleArithmetic : kInt32Arithmetic;
    x64::EmitRipForm(Out, Opcode, static_cast<uint8_t>(Placed.FusedDigit), Address, T.Options.Base);
  }
}

// fld qword [eax+d*8/10] / [esi+...]: the same parameter among doubles, or the
// fused operation on it.
template <class TOut>
void EmitDoubleParameterLoad(const TInstruction& I, const TPlacement& Placed, TOut& Out) {
  if (Placed.FusedDigit < 0) {
    Out.Byte(kFldQwordOpcode);
    Out.Byte(static_cast<uint8_t>(I.ModRM & 0xC7));  // same mod and base, reg 000
  } else {
    Out.Byte(kDoubleArithmetic);
    Out.Byte(static_cast<uint8_t>((I.ModRM & 0xC7) | Placed.FusedDigit << 3));
  }
  const int32_t Displacement = I.Disp / 10 * 8;
  if (I.Mod() == 1) Out.Byte(static_cast<uint8_t>(Displacement));
  if (I.Mod() == 2) Out.Int32(Displacement);
}

template <class TOut>
void EmitShortJump(const TInstruction& I, bool Long, int32_t Target, TOut& Out) {
  const bool Unconditional = I.Opcode == 0xEB;
  const auto Condition = static_cast<uint8_t>(I.Opcode & 0x0F);
  if (!Long) {
    if (Unconditional) {
      x64::EmitJmpShort(Out, Target);
    } else {
      x64::EmitJccShort(Out, Condition, Target);
    }
  } else if (Unconditional) {
    x64::EmitJmp(Out, Target);
  } else {
    x64::EmitJcc(Out, Condition, Target);
  }
}

template <class TOut>
void EmitNearJump(const TInstruction& I, int32_t Target, TOut& Out) {
  if (I.Opcode == 0xE9) {
    x64::EmitJmp(Out, Target);
  } else {
    x64::EmitJcc(Out, static_cast<uint8_t>(I.Opcode & 0x0F), Target);  // 0F 80+cc
  }
}

template <class TOut>
void EmitLoop(bool Long, int32_t Target, TOut& Out) {
  if (!Long) {
    x64::EmitLoop32(Out, Target);
    return;
  }
  // A loop that cannot reach: loop to a near jump right behind, and when ECX
  // reaches 0, jump past it. The two short displacements are filled in once
  // the near jump is written.
  x64::EmitLoop32(Out, 0);
  const size_t LoopEnd = Out.Size();
  x64::EmitJmpShort(Out, 0);
  const size_t SkipEnd = Out.Size();
  x64::EmitJmp(Out, Target);
  Out.PatchByte(LoopEnd - 1, static_cast<uint8_t>(SkipEnd - LoopEnd));
  Out.PatchByte(SkipEnd - 1, static_cast<uint8_t>(Out.Size() - SkipEnd));
}

TTrigFunction TrigFunctionOf(const TInstruction& I, bool Cotangent) {
  switch (I.ModRM) {
    case kFsinModRM: return TTrigFunction::Sin;
    case kFcosModRM: return TTrigFunction::Cos;
    case kFptanModRM: return Cotangent ? TTrigFunction::Cot : TTrigFunction::Tan;
    default: return TTrigFunction::SinCos;
  }
}

template <class TOut>
void EmitRangeLimited(const TInstruction& I, const uint8_t* Bytes, bool Cotangent, TOut& Out) {
  x64::EmitCallHead(Out, kTrigRoom);
  const size_t Head = Out.Size();
  Out.Bytes(kTrigCall);
  Out.PatchInt32(Head + kTrigFunctionAt, static_cast<int32_t>(TrigFunctionOf(I, Cotangent)));
  const auto Routine = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&TrigForNativeCode));
  Out.PatchInt32(Head + kTrigRoutineAt, Routine);
  Out.PatchInt32(Head + kTrigRoutineAt + 4, Routine >> 32);
  if (I.ModRM == kFptanModRM && !Cotangent) Out.Bytes(kTrigPushOne);
  if (I.ModRM == kFsincosModRM) Out.Bytes(kTrigPushCosine);
  const size_t Skip = Out.Size();
  x64::EmitJmpShort(Out, 0);  // past the instruction; filled in below
  const size_t Declined = Out.Size();
  Out.Bytes(Bytes, 2);
  if (Cotangent) {
    Out.Byte(kFdivrpOpcode);
    Out.Byte(kFdivrpModRM);
  }
  // Both short displacements count from the end of their jump.
  Out.PatchByte(Head + kTrigDeclinedAt, static_cast<uint8_t>(Declined - (Head + kTrigDeclinedAt + 1)));
  Out.PatchByte(Skip + 1, static_cast<uint8_t>(Out.Size() - (Skip + 2)));
  Out.Bytes(x64::kCallTail);
}

// fact and bico run their kernels (native/x87/counted_loop_kernels.h) and jump
// past the template.
template <class TOut>
void EmitCountedLoopKernel(const TTranslation& T, const TStep& Step, TOut& Out) {
  const int64_t End = T.Placed[static_cast<size_t>(T.Decoded.StepAt(Step.CountedLoopEnd))].NativeOffset;
  switch (Step.CountedLoop->Count) {
    case TCodeFacts::TLoopCount::Factorial: x64::EmitFactorialKernel(Out); break;
    case TCodeFacts::TLoopCount::Binomial: x64::EmitBinomialKernel(Out); break;
  }
  x64::EmitJmp(Out, End);
}

// A power body: its exponent's steps or the kernel (native/x87/power_forms.h) on
// the values in the call's frame, then past the body.
template <class TOut>
void EmitPowerBody(const TTranslation& T, const TStep& Step, TOut& Out, std::vector<TRipPatch>* Patches) {
  const TCodeFacts::TPowerBody& Power = *Step.PowerBody;
  const long double E = Power.Exponent;
  const x64::TPowerPlan Plan = x64::PlanPower(Power.Known, E);
  const auto FrameOffset = [&](int32_t At) {
    return T.Decoded.Frame().OffsetOf(T.Decoded.Facts(), T.Decoded.ImageAddress(At));
  };
  const int32_t BaseOffset = FrameOffset(Power.BaseAt), ExponentOffset = FrameOffset(Power.ExponentAt);
  if (BaseOffset < 0 || ExponentOffset < 0) return;  // not in the frame: the body runs
  const auto Load = [&](int32_t Offset, int32_t ImageAt) {
    const size_t DisplacementAt = x64::EmitLoadFromFrame(Out, Offset);
    if (!TOut::kCounting && Patches != nullptr) Patches->push_back({DisplacementAt, DisplacementAt + 4, ImageAt, true});
  };
  switch (Plan) {
    case x64::TPowerPlan::One: Out.Bytes(x64::kFld1); break;
    case x64::TPowerPlan::Kernel:
      Load(ExponentOffset, Power.ExponentAt);
      Load(BaseOffset, Power.BaseAt);
      x64::EmitKernelCall(Out, &PowerForNativeCode, 2);
      break;
    default:
      Load(BaseOffset, Power.BaseAt);
      if (Plan == x64::TPowerPlan::Squaring && (E == 3 || E == 4)) {
        x64::EmitCompensatedPower(Out, E, [&] { Load(BaseOffset, Power.BaseAt); });
      } else {
        x64::EmitPowerOfBase(Out, Plan, E);
      }
  }
  x64::EmitJmp(Out, T.Placed[static_cast<size_t>(T.Decoded.StepAt(Step.PowerBodyEnd))].NativeOffset);
}

template <class TOut>
void EmitLeaveFrame(const TFrame& Frame, TOut& Out) {
  if (Frame.Size > 0) {
    x64::EmitAddRsp(Out, Frame.Size);
    x64::EmitPopHigh(Out, x64::kR15Low);
  }
  if (Frame.SaveRBP) x64::EmitPop(Out, x64::rbp);
  if (Frame.SaveRBX) x64::EmitPop(Out, x64::rbx);
}

// The image's return. In the entry for columns: the result stored into the
// row's place, the next row while rows remain, and only then the return.
template <class TOut>
void EmitReturn(const TTranslation& T, TOut& Out) {
  if (T.ColumnValues()) {
    EmitColumnPointer(Out, kResultsSlot);
    if (T.DoubleValues()) {
      EmitRowForm(T, Out, kFstpQwordOpcode, kFstpQwordDigit);
    } else {
      EmitRowForm(T, Out, kFstpTbyteOpcode, kFstpTbyteDigit);
    }
    Out.Bytes(kNextRow);
    x64::EmitJcc(Out, kBelowCondition, T.Placed.front().NativeOffset);
  }
  EmitLeaveFrame(T.Decoded.Frame(), Out);
  if (T.ColumnValues()) {
    Out.Bytes(kColumnsTail);
  } else {
    x64::EmitRet(Out);
  }
}

template <class TOut>
void WritePrologue(const TTranslation& T, TOut& Out) {
  if (T.ColumnValues()) {
    Out.Bytes(kColumnsHead);
  } else {
    // The image expects the address of the values in EAX; System V passes it in RDI.
    x64::EmitMovR64(Out, x64::rax, x64::rdi);
  }
  if (T.Decoded.Frame().SaveRBX) x64::EmitPush(Out, x64::rbx);
  if (T.Decoded.Frame().SaveRBP) x64::EmitPush(Out, x64::rbp);
  // The temporaries: below the saved registers, R15 at their start.
  const TFrame& Frame = T.Decoded.Frame();
  if (Frame.Size == 0) return;
  x64::EmitPushHigh(Out, x64::kR15Low);
  if (Frame.Size > kPageSize) x64::EmitMovHighFromRsp(Out, x64::kR11Low);
  x64::EmitSubRsp(Out, Frame.Size);
  if (Frame.Size > kPageSize) Out.Bytes(kStackProbe);
  x64::EmitMovHighFromRsp(Out, x64::kR15Low);
}

// Inlined into each caller, so that the counting run folds into additions.
template <class TOut>
[[gnu::always_inline]] inline void WriteStep(const TTranslation& T, size_t K, TOut& Out,
                                             std::vector<TRipPatch>* Patches) {
  const TStep& Step = T.Decoded.Steps()[K];
  const TPlacement& Placed = T.Placed[K];
  const TInstruction& I = Step.Instruction;
  const uint8_t* Bytes = T.Decoded.Image() + I.Offset;
  if (Step.Cached != nullptr) {
    EmitCachedTemplate(*Step.Cached, T.Decoded, I.Offset, T.Options.Base, Out);
    return;
  }
  if (Step.CountedLoop != nullptr) EmitCountedLoopKernel(T, Step, Out);
  if (Step.PowerBody != nullptr) EmitPowerBody(T, Step, Out, Patches);
  if (Step.Statistics != nullptr) {
    x64::EmitStatisticsKernel(Out, Step.Statistics->Statistic, Step.Statistics->LiveDepth);
    x64::EmitJmp(Out, T.Placed[static_cast<size_t>(T.Decoded.StepAt(Step.Statistics->End))].NativeOffset);
  }
  if (Placed.Constant >= 0) {
    EmitNarrowLoad(T, Placed, Out);
    return;
  }
  if (Step.ParameterLoad && T.ColumnValues()) {
    EmitColumnLoad(T, I, Placed, Out);
    return;
  }
  if (Step.ParameterLoad && T.DoubleValues()) {
    EmitDoubleParameterLoad(I, Placed, Out);
    return;
  }
  if (Placed.Absorbed || Placed.Folded) return;
  if (Placed.Rewrite != nullptr) {
    if (Placed.Rewrite->Routine != nullptr) {
      x64::EmitKernelCall(Out, Placed.Rewrite->Routine, Placed.Rewrite->Arguments);
    } else {
      Out.Bytes(Placed.Rewrite->Replacement, Placed.Rewrite->ReplacementSize);
    }
    return;
  }
  if (Step.FrameOffset >= 0) {
    EmitFrameForm(T, Step, Out, Patches);
    return;
  }
  switch (I.Form->Kind) {
    case TFormKind::Plain:
    case TFormKind::Move:
      if (Step.Nop) {
        x64::EmitNop2(Out);
        return;
      }
      if (Step.Widen) x64::EmitRexW(Out);
      EmitWithAddress(T, Step, Placed, Out, Patches);
      return;
    case TFormKind::IncDec:
      if (I.Opcode < 0x48) {
        x64::EmitInc32(Out, static_cast<uint8_t>(I.Opcode & 7));
      } else {
        x64::EmitDec32(Out, static_cast<uint8_t>(I.Opcode & 7));
      }
      return;
    case TFormKind::ShortJump:
      EmitShortJump(I, Placed.Long, T.NativeTarget(K), Out);
      return;
    case TFormKind::NearJump:
      EmitNearJump(I, T.NativeTarget(K), Out);
      return;
    case TFormKind::Loop:
      EmitLoop(Placed.Long, T.NativeTarget(K), Out);
      return;
    case TFormKind::ExternalCall:
      Out.Bytes(kCallHead);
      EmitWithAddress(T, Step, Placed, Out, Patches);  // FF 15: call qword [R] in 64-bit mode
      Out.Bytes(kCallTail);
      return;
    case TFormKind::Return:
      EmitReturn(T, Out);
      return;
    case TFormKind::RangeLimited:
      EmitRangeLimited(I, Bytes, Placed.Cotangent, Out);
      return;
  }
}

}  // namespace

void ChooseForms(TTranslation& T) {
  if (T.DoubleValues() || T.ColumnValues()) RefuseOtherValueReads(T.Decoded);
  if (T.Options.Pool != nullptr) MarkConstantLoads(T);
  FuseOperators(T);
  PairCotangents(T);
  Rewrite(T);
  PlanAddresses(T);
}

void EmitPrologue(const TTranslation& T, TNativeWriter& Out) { WritePrologue(T, Out); }

void EmitStep(const TTranslation& T, size_t K, TNativeWriter& Out, std::vector<TRipPatch>* Patches) {
  WriteStep(T, K, Out, Patches);
}

int32_t StepSize(const TTranslation& T, size_t K) {
  TNativeCounter Counter;
  WriteStep(T, K, Counter, nullptr);
  return static_cast<int32_t>(Counter.Size());
}

void CountSteps(TTranslation& T) {
  TNativeCounter Counter;
  WritePrologue(T, Counter);
  for (size_t K = 0; K < T.Placed.size(); ++K) {
    const size_t Start = Counter.Size();
    WriteStep(T, K, Counter, nullptr);
    T.Placed[K].NativeOffset = static_cast<int32_t>(Start);
    T.Placed[K].NativeSize = static_cast<int32_t>(Counter.Size() - Start);
  }
}

}  // namespace quorix
