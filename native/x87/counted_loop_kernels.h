// What the native code runs in place of the product loops of fact and bico,
// which passed as many times as an argument said (up to 2^31) and rounded at
// every pass: fact is one load from the table of correctly rounded n!
// (native/math/fact_table.h, 0.5 units), bico a call of native/binomial_kernel
// (within 0.5000001 units, bounded time for every argument). The template's
// bytes stay in the image; the native code jumps past them.
#pragma once

#include <cstdint>

#include "native/math/binomial_kernel.h"
#include "native/math/fact_table.h"
#include "native/math/kernel_call.h"
#include "native/x87/x64_emit.h"

namespace quorix {

namespace x64 {

// fact: n = |x| rounded by the caller's rounding mode, as the template's
// frndint; n >= 1755 (also from 1754.5 up, which rounds there) overflows to
// +inf with the overflow flag, as the product did; a NaN stays, with the
// invalid operation of an ordered comparison (the template's fist raised it).
constexpr int32_t kFirstBeyondFactorial = kLastFactorialExtended + 1;
constexpr int32_t kBeyondRangeExponent = 16384;  // 1 * 2^16384 overflows
constexpr uint8_t kFactorialHead[] = {
    0xD9, 0xE1,                    //  0 fabs
    0xD9, 0xFC,                    //  2 frndint: n
    0x68, 0x00, 0x00, 0x00, 0x00,  //  4 push imm32: 1755 (kFactorialBoundAt)
    0xDB, 0x04, 0x24,              //  9 fild dword [rsp]
    0x48, 0x8D, 0x64, 0x24, 0x08,  // 12 lea rsp, [rsp+8]
    0xDF, 0xF1,                    // 17 fcomip st(0), st(1): 1755 against n
    0x7A, 0x00,                    // 19 jp: a NaN is the result, to the end
    0x76, 0x00,                    // 21 jbe: 1755 <= n, to kFactorialOverflow
    0x48, 0x8D, 0x64, 0x24, 0xF8,  // 23 lea rsp, [rsp-8]
    0xDB, 0x1C, 0x24,              // 28 fistp dword [rsp]
    0x8B, 0x1C, 0x24,              // 31 mov ebx, dword [rsp]
    0x48, 0x8D, 0x64, 0x24, 0x08,  // 34 lea rsp, [rsp+8]
    0xC1, 0xE3, 0x04,              // 39 shl ebx, 4: 16 bytes an entry
    0x49, 0xBB,                    // 42 mov r11, imm64: the table (kFactorialTableAt)
    0, 0, 0, 0, 0, 0, 0, 0,        // 44
    0x41, 0xDB, 0x2C, 0x1B,        // 52 fld tbyte [r11+rbx]
    0xEB, 0x00,                    // 56 jmp: to the end
};
constexpr size_t kFactorialBoundAt = 5;
constexpr size_t kFactorialTableAt = 44;
constexpr size_t kFactorialNaNJumpEnd = 21;
constexpr size_t kFactorialOverflowJumpEnd = 23;
static_assert(sizeof kFactorialHead == 58);
constexpr uint8_t kFactorialOverflow[] = {
    0xDD, 0xD8,                    //  0 fstp st(0)
    0x68, 0x00, 0x40, 0x00, 0x00,  //  2 push imm32: 16384 (kBeyondRangeExponent)
    0xDB, 0x04, 0x24,              //  7 fild dword [rsp]
    0x48, 0x8D, 0x64, 0x24, 0x08,  // 10 lea rsp, [rsp+8]
    0xD9, 0xE8,                    // 15 fld1
    0xD9, 0xFD,                    // 17 fscale: +inf, overflow
    0xDD, 0xD9,                    // 19 fstp st(1)
};
static_assert(kBeyondRangeExponent == 0x4000);

template <class TOut>
void EmitFactorialKernel(TOut& Out) {
  const size_t At = Out.Size();
  Out.Bytes(kFactorialHead);
  const size_t Overflow = Out.Size();
  Out.Bytes(kFactorialOverflow);
  const size_t End = Out.Size();
  Out.PatchInt32(At + kFactorialBoundAt, kFirstBeyondFactorial);
  const auto Table = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&kFactorialExtended[0]));
  Out.PatchInt32(At + kFactorialTableAt, Table);
  Out.PatchInt32(At + kFactorialTableAt + 4, Table >> 32);
  // Short displacements count from the end of their jump.
  Out.PatchByte(At + kFactorialNaNJumpEnd - 1, static_cast<uint8_t>(End - (At + kFactorialNaNJumpEnd)));
  Out.PatchByte(At + kFactorialOverflowJumpEnd - 1,
                static_cast<uint8_t>(Overflow - (At + kFactorialOverflowJumpEnd)));
  Out.PatchByte(Overflow - 1, static_cast<uint8_t>(End - Overflow));
}

// bico: N and K rounded by the caller's rounding mode (the template's
// conversions rounded them so), then the routine.
constexpr uint8_t kRoundBoth[] = {
    0xD9, 0xFC,  // 0 frndint: N
    0xD9, 0xC9,  // 2 fxch st(1)
    0xD9, 0xFC,  // 4 frndint: K
    0xD9, 0xC9,  // 6 fxch st(1)
};

template <class TOut>
void EmitBinomialKernel(TOut& Out) {
  Out.Bytes(kRoundBoth);
  EmitKernelCall(Out, &BinomialForNativeCode, 2);
}

}  // namespace x64

}  // namespace quorix
