// Emit helpers for native x86-64 code. Each helper is the one place that knows
// the encoding of the instruction it is named after, and writes into a
// TNativeWriter, which keeps the bytes, or a TNativeCounter, which only counts
// them: the size of a form is what writing it takes, never a second table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorix {

// Both buffers take the same calls; the emitters are templates over them.
// Counting: keeps no bytes, only their number.
class TNativeCounter {
 public:
  static constexpr bool kCounting = true;
  size_t Size() const { return Size_; }
  void Byte(uint8_t /*Value*/) { ++Size_; }
  void Bytes(const uint8_t* /*From*/, size_t Count) { Size_ += Count; }
  template <size_t N>
  void Bytes(const uint8_t (&/*From*/)[N]) {
    Size_ += N;
  }
  void Int32(int64_t /*Value*/) { Size_ += 4; }
  void PatchByte(size_t /*At*/, uint8_t /*Value*/) {}
  void PatchInt32(size_t /*At*/, int64_t /*Value*/) {}

 private:
  size_t Size_ = 0;
};

// Writing: keeps the bytes. The buffer is sized for the whole layout at once
// and the bytes go in by a count of their own: growing a vector per
// instruction zero-fills every byte before it is written.
class TNativeWriter {
 public:
  static constexpr bool kCounting = false;
  explicit TNativeWriter(size_t Capacity) : Bytes_(Capacity) {}

  // Bytes written so far: the native offset of the next byte.
  size_t Size() const { return Used_; }
  void Byte(uint8_t Value) { *Room(1) = Value; }
  void Bytes(const uint8_t* From, size_t Count) {
    if (Count == 0) return;
    std::memcpy(Room(Count), From, Count);
  }
  template <size_t N>
  void Bytes(const uint8_t (&From)[N]) {
    Bytes(From, N);
  }
  // The low 32 bits, little-endian (displacements are checked to fit before).
  void Int32(int64_t Value) {
    uint8_t Little[4];
    Encode32(Little, Value);
    Bytes(Little);
  }
  // Fill in a byte or a 32-bit field written before.
  void PatchByte(size_t At, uint8_t Value) { Bytes_[At] = Value; }
  void PatchInt32(size_t At, int64_t Value) { Encode32(Bytes_.data() + At, Value); }

  const std::vector<uint8_t>& Code() {
    Bytes_.resize(Used_);
    return Bytes_;
  }
  std::vector<uint8_t> Take() {
    Bytes_.resize(Used_);
    return std::move(Bytes_);
  }

 private:
  static void Encode32(uint8_t* At, int64_t Value) {
    const auto Narrow = static_cast<uint32_t>(static_cast<int32_t>(Value));
    std::memcpy(At, &Narrow, 4);
  }
  // Where the next Count bytes go; the layout sized the buffer, but writing
  // past it must still be safe.
  uint8_t* Room(size_t Count) {
    if (Bytes_.size() - Used_ < Count) Bytes_.resize(std::max(2 * Bytes_.size(), Used_ + Count));
    uint8_t* At = Bytes_.data() + Used_;
    Used_ += Count;
    return At;
  }

  std::vector<uint8_t> Bytes_;
  size_t Used_ = 0;
};

namespace x64 {

// General registers by their encoding (the low three bits in ModRM and opcode).
enum TReg64 : uint8_t { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi };

constexpr uint8_t kRexW = 0x48;          // 64-bit operand size
constexpr uint8_t kRexB = 0x41;          // ModRM rm (or opcode register) names r8-r15
constexpr uint8_t kRexR = 0x44;          // ModRM reg names r8-r15

// The registers beyond the image's eight, by the low three bits of their
// number: R15 holds the call's frame, R11 is scratch (the image never names
// either; R15 is callee-saved, so external routines keep it).
constexpr uint8_t kR11Low = 3;
constexpr uint8_t kR15Low = 7;
// ModRM mod 10, rm 111 (with REX.B): [r15+disp32].
constexpr uint8_t kFrameModRM = 0x87;
constexpr uint8_t kAddressSize32 = 0x67;  // 32-bit address size: loop counts in ECX

template <class TOut>
inline void EmitRexW(TOut& Out) { Out.Byte(kRexW); }

template <class TOut>
inline void EmitPush(TOut& Out, TReg64 Register) { Out.Byte(static_cast<uint8_t>(0x50 + Register)); }
template <class TOut>
inline void EmitPop(TOut& Out, TReg64 Register) { Out.Byte(static_cast<uint8_t>(0x58 + Register)); }
template <class TOut>
inline void EmitRet(TOut& Out) { Out.Byte(0xC3); }

// mov r64, r64 (89 /r: the source in the reg field).
template <class TOut>
inline void EmitMovR64(TOut& Out, TReg64 Destination, TReg64 Source) {
  Out.Byte(kRexW);
  Out.Byte(0x89);
  Out.Byte(static_cast<uint8_t>(0xC0 | Source << 3 | Destination));
}

// push r15 / pop r15, and push r11.
template <class TOut>
inline void EmitPushHigh(TOut& Out, uint8_t Low) {
  Out.Byte(kRexB);
  Out.Byte(static_cast<uint8_t>(0x50 + Low));
}
template <class TOut>
inline void EmitPopHigh(TOut& Out, uint8_t Low) {
  Out.Byte(kRexB);
  Out.Byte(static_cast<uint8_t>(0x58 + Low));
}

// sub rsp, imm32 (81 /5) and add rsp, imm32 (81 /0), 64-bit.
template <class TOut>
inline void EmitSubRsp(TOut& Out, int32_t Bytes) {
  Out.Byte(kRexW);
  Out.Byte(0x81);
  Out.Byte(0xEC);
  Out.Int32(Bytes);
}
template <class TOut>
inline void EmitAddRsp(TOut& Out, int32_t Bytes) {
  Out.Byte(kRexW);
  Out.Byte(0x81);
  Out.Byte(0xC4);
  Out.Int32(Bytes);
}

// mov r15, rsp / mov r11, rsp (89 /r: rsp in the reg field).
template <class TOut>
inline void EmitMovHighFromRsp(TOut& Out, uint8_t Low) {
  Out.Byte(kRexW | kRexB);
  Out.Byte(0x89);
  Out.Byte(static_cast<uint8_t>(0xC0 | rsp << 3 | Low));
}

// lea r64, [r15+disp32] (8D /r); Low is the target's low three bits, High
// whether it is one of r8-r15. The displacement is the last field.
template <class TOut>
inline void EmitLeaFromFrame(TOut& Out, uint8_t Low, bool High, int32_t Offset) {
  Out.Byte(static_cast<uint8_t>(kRexW | kRexB | (High ? kRexR : 0)));
  Out.Byte(0x8D);
  Out.Byte(static_cast<uint8_t>(kFrameModRM | Low << 3));
  Out.Int32(Offset);
}

// The two-byte nop (66 90).
template <class TOut>
inline void EmitNop2(TOut& Out) {
  Out.Byte(0x66);
  Out.Byte(0x90);
}

// FF /0 inc r32, FF /1 dec r32 (40-4F are REX prefixes in 64-bit mode).
template <class TOut>
inline void EmitInc32(TOut& Out, uint8_t Register) {
  Out.Byte(0xFF);
  Out.Byte(static_cast<uint8_t>(0xC0 | Register));
}
template <class TOut>
inline void EmitDec32(TOut& Out, uint8_t Register) {
  Out.Byte(0xFF);
  Out.Byte(static_cast<uint8_t>(0xC8 | Register));
}

// Jumps to a native offset of the same buffer; the displacement counts from
// the end of the jump instruction. Condition is the low four bits of the
// short opcode (70+cc), the same in the near form (0F 80+cc).
template <class TOut>
inline void EmitJccShort(TOut& Out, uint8_t Condition, int64_t Target) {
  Out.Byte(static_cast<uint8_t>(0x70 | (Condition & 0x0F)));
  Out.Byte(static_cast<uint8_t>(Target - static_cast<int64_t>(Out.Size() + 1)));
}
template <class TOut>
inline void EmitJmpShort(TOut& Out, int64_t Target) {
  Out.Byte(0xEB);
  Out.Byte(static_cast<uint8_t>(Target - static_cast<int64_t>(Out.Size() + 1)));
}
template <class TOut>
inline void EmitJcc(TOut& Out, uint8_t Condition, int64_t Target) {
  Out.Byte(0x0F);
  Out.Byte(static_cast<uint8_t>(0x80 | (Condition & 0x0F)));
  Out.Int32(Target - static_cast<int64_t>(Out.Size() + 4));
}
template <class TOut>
inline void EmitJmp(TOut& Out, int64_t Target) {
  Out.Byte(0xE9);
  Out.Int32(Target - static_cast<int64_t>(Out.Size() + 4));
}
// loop rel8 with the 67 prefix, so that ECX counts as in the image, not RCX.
template <class TOut>
inline void EmitLoop32(TOut& Out, int64_t Target) {
  Out.Byte(kAddressSize32);
  Out.Byte(0xE2);
  Out.Byte(static_cast<uint8_t>(Target - static_cast<int64_t>(Out.Size() + 1)));
}

// An x87 (or any one-byte-opcode) memory form on [rip+disp32]: Opcode, ModRM
// mod 00 reg Digit rm 101, then the displacement to Address from the end of
// the instruction. Base is the address the buffer's offset 0 will have.
template <class TOut>
inline void EmitRipForm(TOut& Out, uint8_t Opcode, uint8_t Digit, int64_t Address, uintptr_t Base) {
  Out.Byte(Opcode);
  Out.Byte(static_cast<uint8_t>(Digit << 3 | 0x05));
  Out.Int32(Address - static_cast<int64_t>(Base + Out.Size() + 4));
}

}  // namespace x64

}  // namespace quorix
