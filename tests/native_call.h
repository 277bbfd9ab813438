// Calls translated code with marks in the registers the System V ABI asks a
// callee to keep, and reports what they held afterwards.
#pragma once

#include <cstdint>

#include "native/extended.h"

// Runs code through inline assembly with a distinct pattern in five registers, then stores what
// they hold, plus the x87 result, in this struct. Comparing each field with its mark shows whether
// the code restored that register. The assembly writes by fixed byte offsets, so the field order
// must not change.
struct TCalleeSavedCheck {
  uint64_t Rbx = 0;
  uint64_t Rbp = 0;
  uint64_t R12 = 0;
  uint64_t R14 = 0;
  uint64_t R15 = 0;
  long double Result = 0;
};

// The assembly repeats these five values as literals, so both places must change together.
constexpr uint64_t kRbxMark = 0x1122334455667788u;
constexpr uint64_t kRbpMark = 0x8877665544332211u;
constexpr uint64_t kR12Mark = 0x0123456789ABCDEFu;
constexpr uint64_t kR14Mark = 0xFEDCBA9876543210u;
constexpr uint64_t kR15Mark = 0x0F1E2D3C4B5A6978u;

inline TCalleeSavedCheck CallWithMarks(const void* Code, const quorix::Extended* Values) {
  TCalleeSavedCheck Check;
  // r13 carries the call target and is reloaded with Out afterwards, so it cannot be checked
  // itself.
  register const void* CodeRegister asm("r13") = Code;
  register const quorix::Extended* ValuesRegister asm("rdi") = Values;
  TCalleeSavedCheck* Out = &Check;
  // Skipping 128 bytes and pushing 48 moves rsp by 176, a multiple of 16, so its alignment is
  // unchanged at the call. Out, pushed first, ends up at 40(%rsp).
  asm volatile(
      "sub $128, %%rsp\n\t"  // keep clear of the red zone
      "push %[out]\n\t"
      "push %%rbx\n\t"
      "push %%rbp\n\t"
      "push %%r12\n\t"
      "push %%r14\n\t"
      "push %%r15\n\t"
      "movabs $0x1122334455667788, %%rbx\n\t"
      "movabs $0x8877665544332211, %%rbp\n\t"
      "movabs $0x0123456789ABCDEF, %%r12\n\t"
      "movabs $0xFEDCBA9876543210, %%r14\n\t"
      "movabs $0x0F1E2D3C4B5A6978, %%r15\n\t"
      "call *%%r13\n\t"
      "mov 40(%%rsp), %%r13\n\t"  // Out
      "mov %%rbx, 0(%%r13)\n\t"
      "mov %%rbp, 8(%%r13)\n\t"
      "mov %%r12, 16(%%r13)\n\t"
      "mov %%r14, 24(%%r13)\n\t"
      "mov %%r15, 32(%%r13)\n\t"
      "fstpt 48(%%r13)\n\t"
      "pop %%r15\n\t"
      "pop %%r14\n\t"
      "pop %%r12\n\t"
      "pop %%rbp\n\t"
      "pop %%rbx\n\t"
      "add $8, %%rsp\n\t"
      "add $128, %%rsp\n\t"
      : "+r"(CodeRegister), "+r"(ValuesRegister)
      : [out] "r"(Out)
      : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
  static_assert(offsetof(TCalleeSavedCheck, Result) == 48);
  return Check;
}
