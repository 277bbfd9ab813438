// What the native code runs in place of the one-pass statistics bodies (sum,
// mean, the variance family): a call of native/statistics_kernel with the
// block (in RBX) and its length (in EDX). The kernel computes in 80-bit
// arithmetic on the x87 unit itself, so the formula's values below the body
// (as many as code generation recorded) wait on the processor stack; the
// result then goes on top of them, and the native code jumps past the body.
#pragma once

#include <cstdint>

#include "native/statistics_kernel.h"
#include "native/x64_emit.h"

namespace quorix {

namespace x64 {

constexpr int32_t kStatisticsSlot = 16;  // bytes per value moved aside, and for the result
constexpr uint8_t kStatisticsHead[] = {
    0x50,              //  0 push rax
    0x51,              //  1 push rcx
    0x52,              //  2 push rdx
    0x56,              //  3 push rsi (parameter pointer)
    0x57,              //  4 push rdi (data area)
    0x55,              //  5 push rbp
    0x48, 0x89, 0xE5,  //  6 mov rbp, rsp
    0x48, 0x83, 0xE4, 0xF0,  //  9 and rsp, -16
    0x48, 0x83, 0xEC, 0x00,  // 13 sub rsp, imm8: the live values and the result (kStatisticsRoomAt)
};
constexpr size_t kStatisticsRoomAt = 16;
constexpr uint8_t kStoreAside[] = {0xDB, 0x7C, 0x24, 0x00};  // fstp tbyte [rsp+disp8]
constexpr uint8_t kLoadAside[] = {0xDB, 0x6C, 0x24, 0x00};   // fld tbyte [rsp+disp8]
constexpr size_t kAsideDispAt = 3;
constexpr uint8_t kStatisticsCall[] = {
    0x48, 0x89, 0xDF,                    //  0 mov rdi, rbx: the block
    0x89, 0xD6,                          //  3 mov esi, edx: its length
    0xBA, 0x00, 0x00, 0x00, 0x00,        //  5 mov edx, imm32: the statistic (kStatisticAt)
    0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // 10 mov rax, routine (kStatisticsRoutineAt)
    0xFF, 0xD0,                          // 20 call rax: the result in ST(0)
};
constexpr size_t kStatisticAt = 6;
constexpr size_t kStatisticsRoutineAt = 12;
constexpr uint8_t kStatisticsTail[] = {
    0x48, 0x89, 0xEC,  // 0 mov rsp, rbp
    0x5D,              // 3 pop rbp
    0x5F,              // 4 pop rdi
    0x5E,              // 5 pop rsi
    0x5A,              // 6 pop rdx
    0x59,              // 7 pop rcx
    0x58,              // 8 pop rax
};
template <class TOut>
void EmitAside(TOut& Out, const uint8_t (&Form)[4], int32_t Slot) {
  const size_t At = Out.Size();
  Out.Bytes(Form);
  Out.PatchByte(At + kAsideDispAt, static_cast<uint8_t>(Slot * kStatisticsSlot));
}

// Live: the values below the body; the result is slot Live.
template <class TOut>
void EmitStatisticsKernel(TOut& Out, int32_t Statistic, int32_t Live) {
  const size_t Head = Out.Size();
  Out.Bytes(kStatisticsHead);
  Out.PatchByte(Head + kStatisticsRoomAt, static_cast<uint8_t>((Live + 1) * kStatisticsSlot));
  for (int32_t I = 0; I < Live; ++I) EmitAside(Out, kStoreAside, I);
  const size_t Call = Out.Size();
  Out.Bytes(kStatisticsCall);
  Out.PatchInt32(Call + kStatisticAt, Statistic);
  const auto Routine = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&StatisticsForNativeCode));
  Out.PatchInt32(Call + kStatisticsRoutineAt, Routine);
  Out.PatchInt32(Call + kStatisticsRoutineAt + 4, Routine >> 32);
  EmitAside(Out, kStoreAside, Live);
  for (int32_t I = Live - 1; I >= 0; --I) EmitAside(Out, kLoadAside, I);
  EmitAside(Out, kLoadAside, Live);
  Out.Bytes(kStatisticsTail);
}

}  // namespace x64

}  // namespace quorix
