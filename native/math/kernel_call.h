// The call of a kernel routine from native code, in place of a body or a
// template: the arguments leave the x87 stack for the call's own stack, the
// routine (System V, integer arithmetic only: the formula's other values stay
// on the x87 stack) writes two 80-bit values, and one x87 instruction makes
// the result of them, so that its exceptions are that instruction's own:
// fscale overflows to infinity or underflows into the denormals with the
// flags an exact value rounded there raises, and a division gives the
// infinity of a zero divisor or the NaN of 0/0 with their flags. Nothing
// survives the call: the routine keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native/math/trig_reduction.h"

namespace quorix {

// How the native code finishes: Value * 2^Scale (fscale), or Value / Scale
// (fdiv). Scale is a whole number for fscale.
enum class TKernelFinish : int32_t { Scale = 0, Divide = 1 };

// The area the routine receives in RDI: the arguments (ST(0) first), 16 bytes
// apart, are overwritten by Value (at 0) and Scale (at 16).
constexpr size_t kKernelArgumentStride = 16;
constexpr size_t kKernelArguments = 3;
constexpr size_t kKernelValueAt = 0;
constexpr size_t kKernelScaleAt = 16;

using TKernelRoutine = int32_t (*)(uint8_t* Area);

inline TExtendedBits ReadKernelArgument(const uint8_t* Area, size_t Index) {
  TExtendedBits X;
  std::memcpy(&X.Significand, Area + Index * kKernelArgumentStride, 8);
  std::memcpy(&X.SignExponent, Area + Index * kKernelArgumentStride + 8, 2);
  return X;
}

// One 16-byte store (the area has the room): the native code's fld tbyte
// reads the value right after the call, and a load that two smaller stores
// would have to serve waits until they reach the cache.
inline void WriteKernelValue(uint8_t* Area, size_t At, TExtendedBits X) {
  const uint64_t Words[2] = {X.Significand, X.SignExponent};
  std::memcpy(Area + At, Words, sizeof Words);
}

// The 80-bit encodings the routines finish with.
constexpr uint16_t kExtendedBias = 16383;
constexpr uint16_t kExtendedSign = 0x8000;
constexpr uint16_t kExtendedExponentMask = 0x7FFF;
constexpr uint64_t kExtendedIntegerBit = 1ull << 63;

// A whole number |N| < 2^63 as an exact 80-bit value.
inline TExtendedBits WholeExtended(int64_t N) {
  if (N == 0) return {};
  const bool Negative = N < 0;
  const uint64_t Magnitude = Negative ? 0 - static_cast<uint64_t>(N) : static_cast<uint64_t>(N);
  const int Lead = 63 - __builtin_clzll(Magnitude);
  return {Magnitude << (63 - Lead),
          static_cast<uint16_t>((Negative ? kExtendedSign : 0) | (kExtendedBias + Lead))};
}

constexpr TExtendedBits kExtendedZero{0, 0};
constexpr TExtendedBits kExtendedOne{kExtendedIntegerBit, kExtendedBias};
constexpr TExtendedBits kExtendedInfinity{kExtendedIntegerBit, kExtendedExponentMask};

namespace x64 {

// Around every call of a routine from native code: RAX to RDI saved (the
// native code keeps the parameter pointer and the data area there), RSP
// aligned, and room below it (the byte at kCallRoomAt) for the values the
// call passes or sets aside.
constexpr uint8_t kCallHead[] = {
    0x50,                    //  0 push rax
    0x51,                    //  1 push rcx
    0x52,                    //  2 push rdx
    0x56,                    //  3 push rsi (parameter pointer)
    0x57,                    //  4 push rdi (data area)
    0x55,                    //  5 push rbp
    0x48, 0x89, 0xE5,        //  6 mov rbp, rsp
    0x48, 0x83, 0xE4, 0xF0,  //  9 and rsp, -16
    0x48, 0x83, 0xEC, 0x00,  // 13 sub rsp, imm8: the room (kCallRoomAt)
};
constexpr size_t kCallRoomAt = 16;
constexpr uint8_t kCallTail[] = {
    0x48, 0x89, 0xEC,  // 0 mov rsp, rbp
    0x5D,              // 3 pop rbp
    0x5F,              // 4 pop rdi
    0x5E,              // 5 pop rsi
    0x5A,              // 6 pop rdx
    0x59,              // 7 pop rcx
    0x58,              // 8 pop rax
};
// A value of the room: stored from ST(0), or loaded onto the stack.
constexpr uint8_t kStoreToRoom[] = {
    0xDB, 0x7C, 0x24, 0x00,  // 0 fstp tbyte [rsp+disp8]
};
constexpr uint8_t kLoadFromRoom[] = {
    0xDB, 0x6C, 0x24, 0x00,  // 0 fld tbyte [rsp+disp8]
};
constexpr size_t kRoomDispAt = 3;

template <class TOut>
void EmitCallHead(TOut& Out, size_t Room) {
  const size_t At = Out.Size();
  Out.Bytes(kCallHead);
  Out.PatchByte(At + kCallRoomAt, static_cast<uint8_t>(Room));
}

template <class TOut>
void EmitRoomAccess(TOut& Out, const uint8_t (&Form)[4], size_t Offset) {
  const size_t At = Out.Size();
  Out.Bytes(Form);
  Out.PatchByte(At + kRoomDispAt, static_cast<uint8_t>(Offset));
}

constexpr uint8_t kKernelCallRoutine[] = {
    0x48, 0x89, 0xE7,                    //  0 mov rdi, rsp: the area
    0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  //  3 mov rax, routine (kKernelRoutineAt)
    0xFF, 0xD0,                          // 13 call rax
    0xDB, 0x6C, 0x24, 0x10,              // 15 fld tbyte [rsp+16]: Scale
    0xDB, 0x2C, 0x24,                    // 19 fld tbyte [rsp]: Value
    0x85, 0xC0,                          // 22 test eax, eax
    0x75, 0x04,                          // 24 jnz 30 (TKernelFinish::Divide)
    0xD9, 0xFD,                          // 26 fscale
    0xEB, 0x02,                          // 28 jmp 32
    0xD8, 0xF1,                          // 30 fdiv st(0), st(1)
    0xDD, 0xD9,                          // 32 fstp st(1)
};
constexpr size_t kKernelRoutineAt = 5;
static_assert(kKernelScaleAt == 0x10 && kKernelValueAt == 0);

// Count arguments from the top of the x87 stack go to the routine; its result
// takes their place (one register).
template <class TOut>
void EmitKernelCall(TOut& Out, TKernelRoutine Routine, size_t Count) {
  EmitCallHead(Out, kKernelArguments * kKernelArgumentStride);
  for (size_t I = 0; I < Count; ++I) EmitRoomAccess(Out, kStoreToRoom, I * kKernelArgumentStride);
  const size_t At = Out.Size();
  Out.Bytes(kKernelCallRoutine);
  const auto Address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(Routine));
  Out.PatchInt32(At + kKernelRoutineAt, Address);
  Out.PatchInt32(At + kKernelRoutineAt + 4, Address >> 32);
  Out.Bytes(kCallTail);
}

}  // namespace x64

}  // namespace quorix
