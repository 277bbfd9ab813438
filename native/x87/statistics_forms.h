// What the native code runs in place of the one-pass statistics bodies (sum,
// mean, the variance family): a call of native/statistics_kernel with the
// block (in RBX) and its length (in EDX). The kernel computes in 80-bit
// arithmetic on the x87 unit itself, so the formula's values below the body
// (as many as code generation recorded) wait on the processor stack; the
// result then goes on top of them, and the native code jumps past the body.
#pragma once

#include <cstdint>

#include "native/math/kernel_call.h"
#include "native/math/statistics_kernel.h"
#include "native/x87/x64_emit.h"

namespace quorix {

namespace x64 {

constexpr int32_t kStatisticsSlot = 16;  // bytes per value moved aside, and for the result
constexpr uint8_t kStatisticsCall[] = {
    0x48, 0x89, 0xDF,                    //  0 mov rdi, rbx: the block
    0x89, 0xD6,                          //  3 mov esi, edx: its length
    0xBA, 0x00, 0x00, 0x00, 0x00,        //  5 mov edx, imm32: the statistic (kStatisticAt)
    0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // 10 mov rax, routine (kStatisticsRoutineAt)
    0xFF, 0xD0,                          // 20 call rax: the result in ST(0)
};
constexpr size_t kStatisticAt = 6;
constexpr size_t kStatisticsRoutineAt = 12;
// Live: the values below the body; the result is slot Live.
template <class TOut>
void EmitStatisticsKernel(TOut& Out, int32_t Statistic, int32_t Live) {
  const auto Slot = [](int32_t I) { return static_cast<size_t>(I * kStatisticsSlot); };
  EmitCallHead(Out, Slot(Live + 1));
  for (int32_t I = 0; I < Live; ++I) EmitRoomAccess(Out, kStoreToRoom, Slot(I));
  const size_t Call = Out.Size();
  Out.Bytes(kStatisticsCall);
  Out.PatchInt32(Call + kStatisticAt, Statistic);
  const auto Routine = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&StatisticsForNativeCode));
  Out.PatchInt32(Call + kStatisticsRoutineAt, Routine);
  Out.PatchInt32(Call + kStatisticsRoutineAt + 4, Routine >> 32);
  EmitRoomAccess(Out, kStoreToRoom, Slot(Live));
  for (int32_t I = Live - 1; I >= 0; --I) EmitRoomAccess(Out, kLoadFromRoom, Slot(I));
  EmitRoomAccess(Out, kLoadFromRoom, Slot(Live));
  Out.Bytes(kCallTail);
}

}  // namespace x64

}  // namespace quorix
