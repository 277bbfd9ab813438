// Emit helpers for the 32-bit x87 code image. Each helper is the one place
// that knows the encoding of the instruction it is named after. Internal to
// code generation; quorix.h does not include this header.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include "quorix/quorix.h"
#include "quorix/image/standard_code.h"

namespace quorix {

namespace x86 {

// ---- The image and the data area ---------------------------------------------

// Room for Size more bytes at CodeLength. The size pass sized the buffer before
// emission started; running past it would corrupt the heap, so it is refused.
inline uint8_t* Reserve(TQuorix& Q, int32_t Size) {
  if (Size < 0 || Q.CodeLength > Q.CodeBufferSize - Size) {
    throw std::length_error("code image larger than its estimate");
  }
  uint8_t* At = Q.CodeBuffer + Q.CodeLength;
  Q.CodeLength += Size;
  return At;
}

inline void Put32(uint8_t* At, uint32_t Value) {
  At[0] = static_cast<uint8_t>(Value);
  At[1] = static_cast<uint8_t>(Value >> 8);
  At[2] = static_cast<uint8_t>(Value >> 16);
  At[3] = static_cast<uint8_t>(Value >> 24);
}

inline void EmitBytes(TQuorix& Q, std::span<const uint8_t> Bytes) {
  uint8_t* At = Reserve(Q, static_cast<int32_t>(Bytes.size()));
  if (!Bytes.empty()) std::memcpy(At, Bytes.data(), Bytes.size());
}

// The data area lies below 2 GiB, so a slot's real address fits the image's
// 32-bit absolute operands.
inline uint32_t SlotAddress(const TQuorix& Q, int32_t Slot) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Q.DataArea) + 10u * static_cast<uint32_t>(Slot));
}

// Where Compile writes a slot: the data area's writable view. The address the
// code reads (DataArea) is read-only.
inline uint8_t* SlotPointer(TQuorix& Q, int32_t Slot) { return Q.DataBlock.Writable() + 10 * Slot; }

// Takes slot SlotCount for a value Compile writes (a number, a constant, a
// routine's address); refused when the data area has no room for it.
inline int32_t HandOutFixedSlot(TQuorix& Q) {
  if (10 * (static_cast<int64_t>(Q.SlotCount) + 1) > Q.DataAreaSize) {
    throw std::length_error("data area smaller than the slots handed out");
  }
  return Q.SlotCount++;
}

// Takes slot SlotCount for a value the code writes while it runs (a spill, a
// parked register, an argument, a scratch value): recorded, so that the native
// code keeps it in the call's own frame and never writes the data area.
inline int32_t HandOutSlot(TQuorix& Q) {
  const int32_t Slot = HandOutFixedSlot(Q);
  Q.CodeFacts.AddTemporary(SlotAddress(Q, Slot), 10);
  return Slot;
}

inline void WriteSlot(TQuorix& Q, int32_t Slot, const Extended& Value) {
  std::memcpy(SlotPointer(Q, Slot), Value.Bytes, sizeof Value.Bytes);
}

// ---- Sizes ---------------------------------------------------------------------
// The lengths the helpers below write, for the size pass and the parking count,
// which add up the code before it is emitted.

constexpr int32_t kSlotAccessSize = 6;    // fld tbyte [a32], fstp tbyte [a32]
constexpr int32_t kOperatorSize = 2;      // faddp, fsubp, fsubrp, fmulp, fdivp, fdivrp
constexpr int32_t kMovImm32Size = 5;      // mov r32, imm32
constexpr int32_t kPushImm32Size = 5;     // push imm32
constexpr int32_t kCallIndirectSize = 6;  // call dword [a32]
constexpr int32_t kRegisterPushSize = 1;  // push r32, pop r32
constexpr int32_t kMovEsiEaxSize = 2;     // mov esi, eax
constexpr int32_t kRetSize = 1;           // ret

// The longest form of an operator's code.
inline int32_t OperatorSize(std::string_view Operator) {
  return IsComparisonOperator(Operator) ? ComparisonCodeSize(Operator) : kOperatorSize;
}

// fld tbyte [eax+d] or [esi+d] of parameter Index: d = 10 * Index in the
// shortest form (none, disp8, disp32).
inline int32_t LoadParamSize(int32_t Index) {
  const uint32_t Displacement = 10u * static_cast<uint32_t>(Index);
  if (Displacement == 0) return 2;
  return Displacement < 128 ? 3 : 6;
}

// ---- x87 loads and stores ----------------------------------------------------

inline void EmitLoadParam(TQuorix& Q, int32_t Index, bool ThroughESI) {
  const uint32_t Displacement = 10u * static_cast<uint32_t>(Index);
  const uint8_t Base = ThroughESI ? 0x06 : 0x00;  // r/m: 000 eax, 110 esi
  const int32_t Size = LoadParamSize(Index);
  uint8_t* At = Reserve(Q, Size);
  At[0] = 0xDB;
  if (Size == 2) {
    At[1] = static_cast<uint8_t>(0x28 | Base);  // mod 00, reg 101 (fld m80)
  } else if (Size == 3) {
    At[1] = static_cast<uint8_t>(0x68 | Base);  // mod 01: disp8
    At[2] = static_cast<uint8_t>(Displacement);
  } else {
    At[1] = static_cast<uint8_t>(0xA8 | Base);  // mod 10: disp32
    Put32(At + 2, Displacement);
  }
}

// fld tbyte [a32]
inline void EmitLoadSlot(TQuorix& Q, uint32_t Address) {
  uint8_t* At = Reserve(Q, kSlotAccessSize);
  At[0] = 0xDB;
  At[1] = 0x2D;
  Put32(At + 2, Address);
}

// fstp tbyte [a32]
inline void EmitStoreSlot(TQuorix& Q, uint32_t Address) {
  uint8_t* At = Reserve(Q, kSlotAccessSize);
  At[0] = 0xDB;
  At[1] = 0x3D;
  Put32(At + 2, Address);
}

// The processor's own constants: D9 followed by one of these.
constexpr uint8_t kFldpi = 0xEB;
constexpr uint8_t kFld1 = 0xE8;
constexpr uint8_t kFldz = 0xEE;
constexpr uint8_t kFldl2e = 0xEA;
constexpr uint8_t kFldl2t = 0xE9;
constexpr uint8_t kFldlg2 = 0xEC;
constexpr uint8_t kFldln2 = 0xED;

inline void EmitLoadX87Constant(TQuorix& Q, uint8_t Opcode) {
  uint8_t* At = Reserve(Q, 2);
  At[0] = 0xD9;
  At[1] = Opcode;
}

// ---- Arithmetic --------------------------------------------------------------

// The popping forms: normal (left in ST(1), right in ST(0)) and reversed
// (right in ST(1), left in ST(0)). Both leave the result in the new ST(0).
// A comparison of the standard set writes its own sequence (standard_code.h).
inline void EmitOperator(TQuorix& Q, std::string_view Operator, bool ReversedForm) {
  if (IsComparisonOperator(Operator)) {
    EmitBytes(Q, ComparisonCode(Operator, ReversedForm).View());
    return;
  }
  if (Operator.size() != 1) return;
  uint8_t ModRM = 0;
  switch (Operator[0]) {
    case '+': ModRM = 0xC1; break;                         // faddp st(1), st(0)
    case '-': ModRM = ReversedForm ? 0xE1 : 0xE9; break;   // fsubrp / fsubp
    case '*': ModRM = 0xC9; break;                         // fmulp st(1), st(0)
    case '/': ModRM = ReversedForm ? 0xF1 : 0xF9; break;   // fdivrp / fdivp
    default: return;
  }
  uint8_t* At = Reserve(Q, kOperatorSize);
  At[0] = 0xDE;
  At[1] = ModRM;
}

// ---- Integer registers and calls ---------------------------------------------

inline void EmitMovEdxImm(TQuorix& Q, uint32_t Value) {  // mov edx, imm32
  uint8_t* At = Reserve(Q, kMovImm32Size);
  At[0] = 0xBA;
  Put32(At + 1, Value);
}

inline void EmitMovEbxImm(TQuorix& Q, uint32_t Value) {  // mov ebx, imm32
  uint8_t* At = Reserve(Q, kMovImm32Size);
  At[0] = 0xBB;
  Put32(At + 1, Value);
}

// mov ebx, A and push A where A is an argument block: the immediate recorded as
// an address, which the native code finds in the call's frame.
constexpr int32_t kImm32FieldOffset = 1;
inline void EmitMovEbxBlockAddress(TQuorix& Q, uint32_t Block) {
  Q.CodeFacts.AddressFields.push_back(Q.CodeLength + kImm32FieldOffset);
  EmitMovEbxImm(Q, Block);
}

inline void EmitMovEdiImm(TQuorix& Q, uint32_t Value) {  // mov edi, imm32
  uint8_t* At = Reserve(Q, kMovImm32Size);
  At[0] = 0xBF;
  Put32(At + 1, Value);
}

inline void EmitPushImm32(TQuorix& Q, uint32_t Value) {  // push imm32
  uint8_t* At = Reserve(Q, kPushImm32Size);
  At[0] = 0x68;
  Put32(At + 1, Value);
}
inline void EmitPushBlockAddress(TQuorix& Q, uint32_t Block) {
  Q.CodeFacts.AddressFields.push_back(Q.CodeLength + kImm32FieldOffset);
  EmitPushImm32(Q, Block);
}

// call dword [a32]; the translation to x86-64 needs to know where each one is.
inline void EmitCallIndirect(TQuorix& Q, uint32_t Address) {
  Q.CodeFacts.ExternalCalls.push_back(Q.CodeLength);
  uint8_t* At = Reserve(Q, kCallIndirectSize);
  At[0] = 0xFF;
  At[1] = 0x15;
  Put32(At + 2, Address);
}

inline void EmitMovEsiEax(TQuorix& Q) {  // mov esi, eax
  uint8_t* At = Reserve(Q, kMovEsiEaxSize);
  At[0] = 0x89;
  At[1] = 0xC6;
}

// push/pop of one register: 50+r / 58+r.
constexpr uint8_t kEdx = 2;
constexpr uint8_t kEcx = 1;
constexpr uint8_t kEbx = 3;
constexpr uint8_t kEsi = 6;
constexpr uint8_t kEdi = 7;

inline void EmitPush(TQuorix& Q, uint8_t Register) {
  *Reserve(Q, kRegisterPushSize) = static_cast<uint8_t>(0x50 + Register);
}
inline void EmitPop(TQuorix& Q, uint8_t Register) {
  *Reserve(Q, kRegisterPushSize) = static_cast<uint8_t>(0x58 + Register);
}
inline void EmitRet(TQuorix& Q) { *Reserve(Q, kRetSize) = 0xC3; }

// ---- if(c, a, b) ----------------------------------------------------------------

// A rel32 field at At made to lead to Target: it counts from the field's end.
inline void PatchRel32(TQuorix& Q, int32_t At, int32_t Target) {
  Put32(Q.CodeBuffer + At, static_cast<uint32_t>(Target - (At + 4)));
}

// The test of c, its two jumps still open; gives where it starts.
inline int32_t EmitChoiceTest(TQuorix& Q) {
  const int32_t At = Q.CodeLength;
  EmitBytes(Q, ChoiceTest());
  return At;
}

// After the first arm: the jump over the second, which starts right behind;
// the test's je leads there. Gives where the jump starts.
inline int32_t EmitChoiceSkip(TQuorix& Q, int32_t TestAt) {
  const int32_t At = Q.CodeLength;
  EmitBytes(Q, kChoiceSkip);
  PatchRel32(Q, TestAt + kChoiceZeroJumpField, Q.CodeLength);
  return At;
}

// After the second arm: the NaN's jump and the first arm's jump end here.
inline void EndChoice(TQuorix& Q, int32_t TestAt, int32_t SkipAt) {
  PatchRel32(Q, TestAt + kChoiceNaNJumpField, Q.CodeLength);
  PatchRel32(Q, SkipAt + kChoiceSkipField, Q.CodeLength);
}

// ---- Copied code -------------------------------------------------------------

// Copies a template unchanged and records where it lies, so the translation
// decodes it instead of guessing.
inline void EmitTemplate(TQuorix& Q, std::span<const uint8_t> Bytes) {
  const int32_t Start = Q.CodeLength;
  EmitBytes(Q, Bytes);
  Q.CodeFacts.Templates.push_back({Start, Q.CodeLength});
}

}  // namespace x86

}  // namespace quorix
