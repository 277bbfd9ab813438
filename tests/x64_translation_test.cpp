// The translation of hand-assembled 32-bit images into x86-64 code: each
// rewritten form, jump re-targeting across grown instructions, refusals, and
// native runs that check results, stack balance and the caller's registers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "memory_maps.h"
#include "native_call.h"
#include "x87_state.h"
#include "native/memory/executable_memory.h"
#include "native/memory/low_memory.h"
#include "native/native.h"
#include "native/math/trig_reduction.h"
#include "native/x87/x86_instructions.h"
#include "quorix/image/function_templates.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

using TBytes = std::vector<uint8_t>;

TBytes Bytes(std::initializer_list<int> List) {
  TBytes Result;
  for (int B : List) Result.push_back(static_cast<uint8_t>(B));
  return Result;
}

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes Result;
  for (const TBytes& Part : Parts) Result.insert(Result.end(), Part.begin(), Part.end());
  return Result;
}

TBytes Repeat(const TBytes& Part, int Count) {
  TBytes Result;
  for (int K = 0; K < Count; ++K) Result.insert(Result.end(), Part.begin(), Part.end());
  return Result;
}

TBytes Address(uint64_t Value) {
  TBytes Result(4);
  const auto Narrow = static_cast<uint32_t>(Value);
  std::memcpy(Result.data(), &Narrow, 4);
  return Result;
}

TBytes Span(std::span<const uint8_t> Bytes) { return TBytes(Bytes.begin(), Bytes.end()); }

std::string Hex(const TBytes& Code) {
  return HexBytes(Code.data(), static_cast<int32_t>(Code.size()));
}

TBytes Translate(const TBytes& Image, const TCodeFacts& Facts = {}) {
  return TranslateToX64(Image.data(), static_cast<int32_t>(Image.size()), Facts);
}

TBytes TranslateAt(const TBytes& Image, uintptr_t Base, const TCodeFacts& Facts = {}) {
  return TranslateToX64(Image.data(), static_cast<int32_t>(Image.size()), Facts, Base);
}

const TBytes kEntry = Bytes({0x48, 0x89, 0xF8});  // mov rax, rdi
const TBytes kRet = Bytes({0xC3});

// Translates for the block's own address and installs the result.
class TNativeCode {
 public:
  void* Load(const TBytes& Image, const TCodeFacts& Facts = {}) {  // not const: clang casts no const pointer to a function pointer
    const TBytes Sized = Translate(Image, Facts);
    const auto Base = reinterpret_cast<uintptr_t>(Memory_.Reserve(Sized.size()));
    Native = TranslateAt(Image, Base, Facts);
    return Memory_.Install(Native.data(), Native.size());
  }
  long double Run(const TBytes& Image, const Extended* Values = nullptr,
                  const TCodeFacts& Facts = {}) {
    return reinterpret_cast<TCalc>(Load(Image, Facts))(Values, 0);
  }
  TBytes Native;

 private:
  TExecutableMemory Memory_;
};

// ---- Rewritten forms ------------------------------------------------------------

TBytes Address64(uint64_t Value) {
  TBytes Result(8);
  std::memcpy(Result.data(), &Value, 8);
  return Result;
}

// What stands for fsin, fcos, fptan and fsincos: x to memory, a System V call
// of TrigForNativeCode (Function in ESI), its result back on the x87 stack,
// Pushed after it; the instruction itself only when the routine declines.
TBytes TrigCall(uint32_t Function, const TBytes& Pushed, const TBytes& Instruction) {
  const auto Routine = reinterpret_cast<uintptr_t>(&TrigForNativeCode);
  return Concat({Bytes({0x50, 0x51, 0x52, 0x56, 0x57, 0x55,  // push rax, rcx, rdx, rsi, rdi, rbp
                        0x48, 0x89, 0xE5,                    // mov rbp, rsp
                        0x48, 0x83, 0xE4, 0xF0,              // and rsp, -16
                        0x48, 0x83, 0xEC, 0x20,              // sub rsp, 32
                        0xDB, 0x3C, 0x24,                    // fstp tbyte [rsp]
                        0x48, 0x89, 0xE7,                    // mov rdi, rsp
                        0xBE}),                              // mov esi, Function
                 Address(Function), Bytes({0x48, 0xB8}), Address64(Routine),  // mov rax, Routine
                 Bytes({0xFF, 0xD0,                                          // call rax
                        0xDB, 0x2C, 0x24,                                    // fld tbyte [rsp]
                        0x85, 0xC0,                                          // test eax, eax
                        0x75, static_cast<int>(Pushed.size() + 2)}),         // jnz to the instruction
                 Pushed, Bytes({0xEB, static_cast<int>(Instruction.size())}), Instruction,
                 Bytes({0x48, 0x89, 0xEC, 0x5D, 0x5F, 0x5E, 0x5A, 0x59, 0x58})});  // mov rsp, rbp; pops
}

TEST(X64TranslationTest, FormsAreCopiedOrRewritten) {
  struct Row {
    const char* Name;
    TBytes Image;   // without the final ret
    TBytes Native;  // without the entry move and the ret
  };
  const Row Rows[] = {
      {"dec edx: 4A is a REX prefix in 64-bit mode", Bytes({0x4A}), Bytes({0xFF, 0xCA})},
      {"dec ecx", Bytes({0x49}), Bytes({0xFF, 0xC9})},
      {"inc ecx", Bytes({0x41}), Bytes({0xFF, 0xC1})},
      {"sub esp, 8 moves all of RSP", Bytes({0x83, 0xEC, 0x08}), Bytes({0x48, 0x83, 0xEC, 0x08})},
      {"add esp, 34", Bytes({0x83, 0xC4, 0x22}), Bytes({0x48, 0x83, 0xC4, 0x22})},
      {"sub esp, imm32", Bytes({0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}),
       Bytes({0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00})},
      {"mov esi, eax copies the whole pointer", Bytes({0x89, 0xC6}), Bytes({0x48, 0x89, 0xC6})},
      {"mov eax, eax would clear the upper half", Bytes({0x8B, 0xC0}), Bytes({0x66, 0x90})},
      {"push and pop keep their bytes", Bytes({0x56, 0x52, 0x5A, 0x5E}),
       Bytes({0x56, 0x52, 0x5A, 0x5E})},
      {"push imm32", Bytes({0x68, 0x05, 0x00, 0x00, 0x00}), Bytes({0x68, 0x05, 0x00, 0x00, 0x00})},
      {"memory through registers keeps its bytes",
       Bytes({0xDB, 0x28, 0xDB, 0x6E, 0x78, 0xDB, 0xAE, 0x82, 0x00, 0x00, 0x00, 0xDB, 0x2C, 0x0B,
              0xDB, 0x04, 0x24, 0xDB, 0x5C, 0x24, 0x08, 0xDB, 0x6F, 0x14}),
       Bytes({0xDB, 0x28, 0xDB, 0x6E, 0x78, 0xDB, 0xAE, 0x82, 0x00, 0x00, 0x00, 0xDB, 0x2C, 0x0B,
              0xDB, 0x04, 0x24, 0xDB, 0x5C, 0x24, 0x08, 0xDB, 0x6F, 0x14})},
      {"integer forms keep their bytes",
       Bytes({0x31, 0xC9, 0x83, 0xC1, 0x0A, 0x83, 0xFA, 0x01, 0x99, 0xD1, 0xE8, 0x9B, 0x9E, 0xDF,
              0xE0}),
       Bytes({0x31, 0xC9, 0x83, 0xC1, 0x0A, 0x83, 0xFA, 0x01, 0x99, 0xD1, 0xE8, 0x9B, 0x9E, 0xDF,
              0xE0})},
      {"x87 register forms keep their bytes",
       Bytes({0xD9, 0xC0, 0xD8, 0xC8, 0xDE, 0xF9, 0xDC, 0xE9, 0xDD, 0xD9, 0xD9, 0xF1, 0xDE, 0xD9}),
       Bytes({0xD9, 0xC0, 0xD8, 0xC8, 0xDE, 0xF9, 0xDC, 0xE9, 0xDD, 0xD9, 0xD9, 0xF1, 0xDE, 0xD9})},
      {"[a32] without a known address takes the SIB form",
       Concat({Bytes({0xDB, 0x2D}), Address(0x10000028)}),
       Concat({Bytes({0xDB, 0x2C, 0x25}), Address(0x10000028)})},
      {"mov eax, dword [a32]", Concat({Bytes({0x8B, 0x05}), Address(0x10000064)}),
       Concat({Bytes({0x8B, 0x04, 0x25}), Address(0x10000064)})},
      {"loop counts in ECX, as in the image", Bytes({0xE2, 0xFE}), Bytes({0x67, 0xE2, 0xFD})},
      {"fsin calls the exact trigonometry", Bytes({0xD9, 0xFE}), TrigCall(0, {}, Bytes({0xD9, 0xFE}))},
      {"fcos", Bytes({0xD9, 0xFF}), TrigCall(1, {}, Bytes({0xD9, 0xFF}))},
      {"fptan pushes the 1.0 above the tangent", Bytes({0xD9, 0xF2}),
       TrigCall(2, Bytes({0xD9, 0xE8}), Bytes({0xD9, 0xF2}))},
      {"fsincos pushes the cosine above the sine", Bytes({0xD9, 0xFB}),
       TrigCall(4, Bytes({0xDB, 0x6C, 0x24, 0x10}), Bytes({0xD9, 0xFB}))},
      {"tan: fptan, then the 1.0 dropped", Bytes({0xD9, 0xF2, 0xDD, 0xD8}),
       Concat({TrigCall(2, Bytes({0xD9, 0xE8}), Bytes({0xD9, 0xF2})), Bytes({0xDD, 0xD8})})},
      {"cotan: fptan and the divide are one call", Bytes({0xD9, 0xF2, 0xDE, 0xF1}),
       TrigCall(3, {}, Bytes({0xD9, 0xF2, 0xDE, 0xF1}))},
      {"fptan and another divide stay apart", Bytes({0xD9, 0xF2, 0xDE, 0xF9}),
       Concat({TrigCall(2, Bytes({0xD9, 0xE8}), Bytes({0xD9, 0xF2})), Bytes({0xDE, 0xF9})})},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(Hex(Translate(Concat({R.Image, kRet}))), Hex(Concat({kEntry, R.Native, kRet})));
  }
}

TEST(X64TranslationTest, AbsoluteOperandsBecomeRipRelative) {
  constexpr uintptr_t Base = 0x10000000;
  // 3 bytes of entry, then the 6-byte load: the displacement counts from its end.
  EXPECT_EQ(Hex(TranslateAt(Concat({Bytes({0xDB, 0x2D}), Address(0x20001000), kRet}), Base)),
            Hex(Concat({kEntry, Bytes({0xDB, 0x2D}), Address(0x20001000 - (Base + 9)), kRet})));
  // Behind an immediate the end of the instruction lies 4 bytes further.
  EXPECT_EQ(Hex(TranslateAt(
                Concat({Bytes({0x81, 0x05}), Address(0x10000800), Address(5), kRet}), Base)),
            Hex(Concat({kEntry, Bytes({0x81, 0x05}), Address(0x800 - 13), Address(5), kRet})));
  // A backward distance is negative.
  EXPECT_EQ(Hex(TranslateAt(Concat({Bytes({0xDB, 0x3D}), Address(0x0FFFF000), kRet}), Base)),
            Hex(Concat({kEntry, Bytes({0xDB, 0x3D}), Address(-0x1000 - 9), kRet})));
}

TEST(X64TranslationTest, FarCodeUsesTheAbsoluteSibForm) {
  // Code mapped above 4 GiB cannot reach low data RIP-relative.
  EXPECT_EQ(Hex(TranslateAt(Concat({Bytes({0xDB, 0x2D}), Address(0x10000028), kRet}),
                            0x100000000u)),
            Hex(Concat({kEntry, Bytes({0xDB, 0x2C, 0x25}), Address(0x10000028), kRet})));
}

// ---- Jumps ---------------------------------------------------------------------------

TEST(X64TranslationTest, JumpsAreRetargetedAcrossGrownInstructions) {
  struct Row {
    const char* Name;
    TBytes Image;
    TBytes Native;  // after the entry move
  };
  const Row Rows[] = {
      {"forward over two grown decs", Bytes({0x72, 0x02, 0x4A, 0x4A, 0xC3}),
       Bytes({0x72, 0x04, 0xFF, 0xCA, 0xFF, 0xCA, 0xC3})},
      {"backward", Bytes({0x4A, 0x4A, 0x75, 0xFC, 0xC3}),
       Bytes({0xFF, 0xCA, 0xFF, 0xCA, 0x75, 0xFA, 0xC3})},
      {"near jcc stays near", Bytes({0x0F, 0x84, 0x02, 0x00, 0x00, 0x00, 0x4A, 0x4A, 0xC3}),
       Bytes({0x0F, 0x84, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xCA, 0xFF, 0xCA, 0xC3})},
      {"near jmp", Bytes({0xE9, 0x01, 0x00, 0x00, 0x00, 0x4A, 0xC3}),
       Bytes({0xE9, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xCA, 0xC3})},
      {"a jump to the next instruction", Bytes({0xEB, 0x00, 0xC3}), Bytes({0xEB, 0x00, 0xC3})},
      {"loop over a grown instruction", Bytes({0x4A, 0xE2, 0xFD, 0xC3}),
       Bytes({0xFF, 0xCA, 0x67, 0xE2, 0xFB, 0xC3})},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(Hex(Translate(R.Image)), Hex(Concat({kEntry, R.Native})));
  }
}

TEST(X64TranslationTest, ShortJumpsGrowAtTheRel8Boundary) {
  const TBytes Dec = Bytes({0x4A});  // 1 byte here, 2 bytes native
  // 63 decs: 126 native bytes, still short.
  const TBytes Reach = Translate(Concat({Bytes({0x74, 63}), Repeat(Dec, 63), kRet}));
  EXPECT_EQ(Hex(TBytes(Reach.begin() + 3, Reach.begin() + 5)), "74 7E");
  // 64 decs: 128 bytes, beyond rel8.
  const TBytes Jcc = Translate(Concat({Bytes({0x74, 64}), Repeat(Dec, 64), kRet}));
  EXPECT_EQ(Hex(TBytes(Jcc.begin() + 3, Jcc.begin() + 9)), "0F 84 80 00 00 00");
  EXPECT_EQ(Jcc.size(), 3u + 6 + 128 + 1);
  const TBytes Jmp = Translate(Concat({Bytes({0xEB, 64}), Repeat(Dec, 64), kRet}));
  EXPECT_EQ(Hex(TBytes(Jmp.begin() + 3, Jmp.begin() + 8)), "E9 80 00 00 00");
  // Backward: jne to offset 0 over 64 decs.
  const TBytes Back = Translate(Concat({Repeat(Dec, 64), Bytes({0x75, 0xBE}), kRet}));
  EXPECT_EQ(Hex(TBytes(Back.begin() + 131, Back.begin() + 137)),
            Hex(Concat({Bytes({0x0F, 0x85}), Address(static_cast<uint32_t>(-(128 + 6)))})));
}

TEST(X64TranslationTest, AGrownJumpCanPushAnotherOutOfReach) {
  const TBytes Dec = Bytes({0x4A});
  // J1 jumps past J2; 62 decs alone (124 bytes) and a short J2 would still
  // reach, but J2 must grow (64 decs behind it), and then J1 must grow too.
  const TBytes Image = Concat({Bytes({0x74, 62 + 2}), Repeat(Dec, 62), Bytes({0x74, 64}),
                               Repeat(Dec, 64), kRet});
  const TBytes Native = Translate(Image);
  ASSERT_EQ(Native.size(), 3u + 6 + 124 + 6 + 128 + 1);
  EXPECT_EQ(Hex(TBytes(Native.begin() + 3, Native.begin() + 9)),
            Hex(Concat({Bytes({0x0F, 0x84}), Address(124 + 6)})));
  EXPECT_EQ(Hex(TBytes(Native.begin() + 133, Native.begin() + 139)),
            Hex(Concat({Bytes({0x0F, 0x84}), Address(128)})));
}

TEST(X64TranslationTest, LoopThatCannotReachGoesThroughANearJump) {
  // loop back over 70 decs: -72 in the image, -150 natively.
  const TBytes Native = Translate(Concat({Repeat(Bytes({0x4A}), 70), Bytes({0xE2, 0xB8}), kRet}));
  ASSERT_EQ(Native.size(), 3u + 140 + 10 + 1);
  EXPECT_EQ(Hex(TBytes(Native.begin() + 143, Native.end())),
            Hex(Concat({Bytes({0x67, 0xE2, 0x02, 0xEB, 0x05, 0xE9}),
                        Address(static_cast<uint32_t>(3 - 153)), kRet})));
}

// ---- Refusals ------------------------------------------------------------------------

TEST(X64TranslationTest, FormsOutsideTheSetAreRefusedWithOffsetAndBytes) {
  struct Row {
    TBytes Image;
    TCodeFacts Facts;
    const char* Message;
  };
  const Row Rows[] = {
      {Bytes({0xD9, 0xE8, 0x0F, 0x0B, 0xC3}), {},
       "Cannot translate the instruction at offset 2 (0F 0B C3): unknown instruction form"},
      {Bytes({0xD9, 0xE8, 0xCD, 0x80, 0xDE, 0xC1, 0xC3}), {},
       "Cannot translate the instruction at offset 2 (CD 80 DE C1): unknown instruction form"},
      {Bytes({0xD9, 0xE8, 0xDB, 0x2D, 0x00, 0x10}), {},
       "Cannot translate the instruction at offset 2 (DB 2D 00 10): cut off by the end of the code"},
      {Bytes({0xD9, 0xE8}), {}, "Cannot translate the code: it does not end with ret"},
      {Bytes({0x74, 0x01, 0xD9, 0xE8, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (74 01): jump target 3 is not the start of "
       "an instruction"},
      {Bytes({0xEB, 0x10, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (EB 10): jump target 18 is not the start of "
       "an instruction"},
      {Bytes({0xD9, 0xE8, 0x74, 0x04, 0xD9, 0xE8, 0xD9, 0xE8, 0xC3}), {{}, {{2, 6}}, {}, {}, {}, {}, {}, {}, {}},
       "Cannot translate the instruction at offset 2 (74 04): jump target 8 lies outside its "
       "template"},
      {Concat({Bytes({0xFF, 0x15}), Address(0x10000000), kRet}), {},
       "Cannot translate the instruction at offset 0 (FF 15 00 00 00 10): calls something other "
       "than a recorded external routine"},
      {Bytes({0xFF, 0x10, 0xC3}), {{0}, {}, {}, {}, {}, {}, {}, {}, {}},
       "Cannot translate the instruction at offset 0 (FF 10): calls something other than a "
       "recorded external routine"},
      {Bytes({0xD9, 0xE8, 0xC3}), {{0}, {}, {}, {}, {}, {}, {}, {}, {}},
       "Cannot translate the instruction at offset 0 (D9 E8 C3): recorded as an external call, "
       "but no call dword [a32]"},
      {Bytes({0xDB, 0x28, 0xC3}), {{}, {}, {}, {}, {}, {{0, TCodeFacts::TLoopCount::Factorial}}, {}, {}, {}},
       "Cannot translate the instruction at offset 0 (DB 28 C3): recorded as a counted loop, but "
       "no template starts there"},
      {Bytes({0xD9, 0xE8, 0xC3}), {{}, {}, {}, {}, {}, {}, {}, {{0, 0, 0, true, 2.0L}}, {}},
       "Cannot translate the instruction at offset 0 (D9 E8 C3): recorded as a power body, but no "
       "template holds it"},
      {Bytes({0x89, 0xC4, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (89 C4): changes ESP in a way the "
       "translation cannot follow"},
      {Bytes({0x5C, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (5C): changes ESP in a way the translation "
       "cannot follow"},
      {Bytes({0x4C, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (4C): changes ESP in a way the translation "
       "cannot follow"},
      {Bytes({0x83, 0xC6, 0x0A, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (83 C6 0A): would cut the parameter pointer "
       "in ESI to 32 bits"},
      {Bytes({0x46, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (46): would cut the parameter pointer in ESI "
       "to 32 bits"},
      {Bytes({0x8B, 0x30, 0xC3}), {},
       "Cannot translate the instruction at offset 0 (8B 30): would cut the parameter pointer in "
       "ESI to 32 bits"},
      {Concat({Bytes({0xDB, 0x2D}), Address(0x80000000), kRet}), {},
       "Cannot translate the instruction at offset 0 (DB 2D 00 00 00 80): address 0x80000000 is "
       "out of reach of the native code"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Message);
    try {
      Translate(R.Image, R.Facts);
      ADD_FAILURE() << "translated:\n" << DisassembleImage(R.Image.data(), static_cast<int32_t>(R.Image.size()));
    } catch (const ETranslationError& E) {
      EXPECT_EQ(E.Message(), R.Message);
    }
  }
}

// ---- Native runs -----------------------------------------------------------------------

TEST(X64TranslationTest, LoopThroughTheNearJumpRuns) {
  // fldz; mov ecx, 5; L: fld1; faddp; 70 x dec edx; loop L; ret
  const TBytes Image = Concat({Bytes({0xD9, 0xEE, 0xB9, 0x05, 0x00, 0x00, 0x00, 0xD9, 0xE8, 0xDE,
                                      0xC1}),
                               Repeat(Bytes({0x4A}), 70), Bytes({0xE2, 0xB4}), kRet});
  TNativeCode Code;
  EXPECT_EQ(Code.Run(Image), 5.0L);
  EXPECT_NE(Hex(Code.Native).find("67 E2 02 EB 05 E9"), std::string::npos);
}

TEST(X64TranslationTest, RelaxedConditionalJumpRunsBothWays) {
  // <set ZF>; jz 72; 64 x dec edx; fldz; jmp 74; (72) fld1; (74) ret
  const TBytes Tail = Concat({Bytes({0x74, 0x44}), Repeat(Bytes({0x4A}), 64),
                              Bytes({0xD9, 0xEE, 0xEB, 0x02, 0xD9, 0xE8}), kRet});
  TNativeCode Code;
  EXPECT_EQ(Code.Run(Concat({Bytes({0x31, 0xC9}), Tail})), 1.0L);  // xor ecx, ecx: taken
  EXPECT_EQ(Code.Run(Concat({Bytes({0x83, 0xC9, 0x01}), Tail})), 0.0L);  // or ecx, 1: not taken
}

TEST(X64TranslationTest, CallerRegistersSurviveCodeThatWritesThem) {
  struct Row {
    const char* Name;
    TBytes Image;
    TBytes Native;
  };
  const Row Rows[] = {
      {"ebx written, not saved by the image: saved natively",
       Bytes({0xBB, 0x07, 0x00, 0x00, 0x00, 0x4B, 0xD9, 0xE8, 0xC3}),
       Bytes({0x48, 0x89, 0xF8, 0x53, 0xBB, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xCB, 0xD9, 0xE8, 0x5B,
              0xC3})},
      {"ebx saved by the entry sequence",
       Bytes({0x53, 0xBB, 0x07, 0x00, 0x00, 0x00, 0x4B, 0x5B, 0xD9, 0xE8, 0xC3}),
       Bytes({0x48, 0x89, 0xF8, 0x53, 0xBB, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xCB, 0x5B, 0xD9, 0xE8,
              0xC3})},
      {"ebx saved behind push esi; mov esi, eax",
       Bytes({0x56, 0x89, 0xC6, 0x53, 0xBB, 0x07, 0x00, 0x00, 0x00, 0x5B, 0x5E, 0xD9, 0xE8, 0xC3}),
       Bytes({0x48, 0x89, 0xF8, 0x56, 0x48, 0x89, 0xC6, 0x53, 0xBB, 0x07, 0x00, 0x00, 0x00, 0x5B,
              0x5E, 0xD9, 0xE8, 0xC3})},
      {"ebp written", Bytes({0xBD, 0x01, 0x00, 0x00, 0x00, 0xD9, 0xE8, 0xC3}),
       Bytes({0x48, 0x89, 0xF8, 0x55, 0xBD, 0x01, 0x00, 0x00, 0x00, 0xD9, 0xE8, 0x5D, 0xC3})},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TNativeCode Code;
    const void* Entry = Code.Load(R.Image);
    EXPECT_EQ(Hex(Code.Native), Hex(R.Native));
    const TCalleeSavedCheck Check = CallWithMarks(Entry, nullptr);
    EXPECT_EQ(Check.Result, 1.0L);
    EXPECT_EQ(Check.Rbx, kRbxMark);
    EXPECT_EQ(Check.Rbp, kRbpMark);
    EXPECT_EQ(Check.R12, kR12Mark);
    EXPECT_EQ(Check.R14, kR14Mark);
    EXPECT_EQ(Check.R15, kR15Mark);
  }
}

TEST(X64TranslationTest, FactAndBicoTemplatesRunNatively) {
  const TBytes PushEbx = Bytes({0x53}), PopEbx = Bytes({0x5B});
  const Extended Five[] = {5.0L};
  const Extended FortyNineSix[] = {49.0L, 6.0L};
  TNativeCode Code;
  // push ebx; fld tbyte [eax]; fact; pop ebx; ret
  const void* Fact = Code.Load(
      Concat({PushEbx, Bytes({0xDB, 0x28}), Span(FunctionTemplate("fact")), PopEbx, kRet}));
  TCalleeSavedCheck Check = CallWithMarks(Fact, Five);
  EXPECT_EQ(Check.Result, 120.0L);
  EXPECT_EQ(Check.Rbx, kRbxMark);
  // bico ends with mov eax, eax; the parameter pointer in RAX must survive it:
  // push ebx; fld [eax+10]; fld [eax]; bico; fld [eax]; faddp; pop ebx; ret
  const void* Bico = Code.Load(Concat({PushEbx, Bytes({0xDB, 0x68, 0x0A, 0xDB, 0x28}),
                                       Span(FunctionTemplate("bico")),
                                       Bytes({0xDB, 0x28, 0xDE, 0xC1}), PopEbx, kRet}));
  Check = CallWithMarks(Bico, FortyNineSix);
  EXPECT_EQ(Check.Result, 13983816.0L + 49.0L);
  EXPECT_EQ(Check.Rbx, kRbxMark);
}

// The image of one template between push ebx / pop ebx, with its argument
// loads in front, and the facts of its span; Bounded records it as a counted loop.
struct TCountedImage {
  TBytes Image;
  TCodeFacts Facts;
};

TCountedImage CountedImage(const TBytes& Loads, const char* Name, TCodeFacts::TLoopCount Count, bool Bounded) {
  const TBytes Template = Span(FunctionTemplate(Name));
  TCountedImage Result;
  Result.Image = Concat({Bytes({0x53}), Loads, Template, Bytes({0x5B}), kRet});
  const auto Start = static_cast<int32_t>(1 + Loads.size());
  Result.Facts.Templates.push_back({Start, Start + static_cast<int32_t>(Template.size())});
  if (Bounded) Result.Facts.CountedLoops.push_back({Start, Count});
  return Result;
}

struct TCountedRow {
  long double N, K;  // K unused by fact
  long double Expected;  // NaN: any NaN
};

void ExpectCountedRows(const TCountedImage& Counted, const std::vector<TCountedRow>& Rows) {
  TNativeCode Code;
  const void* Entry = Code.Load(Counted.Image, Counted.Facts);
  for (const TCountedRow& Row : Rows) {
    SCOPED_TRACE(std::to_string(static_cast<double>(Row.N)) + ", " + std::to_string(static_cast<double>(Row.K)));
    const Extended Values[] = {Row.N, Row.K};
    const TCalleeSavedCheck Check = CallWithMarks(Entry, Values);
    if (std::isnan(Row.Expected)) {
      EXPECT_TRUE(std::isnan(Check.Result)) << static_cast<double>(Check.Result);
    } else {
      EXPECT_EQ(Check.Result, Row.Expected) << static_cast<double>(Check.Result);
    }
    EXPECT_EQ(Check.Rbx, kRbxMark);
    EXPECT_EQ(Check.Rbp, kRbpMark);
  }
}

// Where the facts record a counted loop, a kernel runs in place of the
// template's loop: fact loads the correctly rounded n!, bico computes C(N, K)
// in bounded time for every argument, 0 for K < 0 and K > N >= 0, the same
// for K and N - K, infinity only where the value is beyond the range.
TEST(X64TranslationTest, CountedLoopsRunKernelsInPlaceOfTheTemplate) {
  constexpr long double kInf = INFINITY, kNaN = NAN;
  const TBytes FactLoad = Bytes({0xDB, 0x28});                          // fld tbyte [eax]
  const TBytes BicoLoads = Bytes({0xDB, 0x68, 0x0A, 0xDB, 0x28});       // fld [eax+10]; fld [eax]
  const auto Fact = [&](bool Bounded) {
    return CountedImage(FactLoad, "fact", TCodeFacts::TLoopCount::Factorial, Bounded);
  };
  const auto Bico = [&](bool Bounded) {
    return CountedImage(BicoLoads, "bico", TCodeFacts::TLoopCount::Binomial, Bounded);
  };
  // Without the fact, the translation is that of the plain image.
  EXPECT_EQ(Hex(Translate(Fact(false).Image, Fact(false).Facts)), Hex(Translate(Fact(false).Image)));
  EXPECT_GT(Translate(Fact(true).Image, Fact(true).Facts).size(), Translate(Fact(false).Image).size());

  // 25! = 15511210043330985984000000 has 84 significant bits: rounded to 64.
  const long double Fact25 = 15511210043330985984000000.0L;
  ExpectCountedRows(Fact(true), {
      {0, 0, 1},         {-0.0L, 0, 1},    {1, 0, 1},          {5, 0, 120},       {-5, 0, 120},
      {2.5L, 0, 2},      {3.5L, 0, 24},    {0.4L, 0, 1},       {20, 0, 2432902008176640000.0L},
      {25, 0, Fact25},
  });
  // 1754.5 rounds to 1754 (even), 1754.6 to 1755, the first beyond the range.
  TNativeCode Code;
  const auto Bounded = reinterpret_cast<TCalc>(Code.Load(Fact(true).Image, Fact(true).Facts));
  const Extended Last = 1754.0L, Half = 1754.5L;
  EXPECT_TRUE(std::isfinite(Bounded(&Last, 0)));
  EXPECT_EQ(Bounded(&Half, 0), Bounded(&Last, 0));
  EXPECT_GT(Bounded(&Last, 0), 1e4930L);
  std::vector<TCountedRow> FactRows;
  for (long double X : {1754.6L, 1755.0L, -1755.0L, 3e9L, 0x1p31L, 0x1p63L, 1e300L, kInf, -kInf}) FactRows.push_back({X, 0, kInf});
  FactRows.push_back({kNaN, 0, kNaN});
  ExpectCountedRows(Fact(true), FactRows);

  ExpectCountedRows(Bico(true), {
      {49, 6, 13983816},        {5, 0, 1},                  {5, 5, 1},                 {0, 0, 1},
      {3, 5, 0},                {5, -1, 0},                 {10, -3e9L, 0},            {10, -kInf, 0},
      {5, 2000, 0},             {0, 1755, 0},               {0x1p31L, kInf, 0},        {4.6L, 2.4L, 10},
      {1e9L, 1e9L - 1, 1e9L},   {0x1p31L, 0x1p31L, 1},      {0x1p31L, 1, 0x1p31L},     {1e300L, 1e300L, 1},
      {-3, 2, 6},               {-1, 7, -1},                {-5, 3, -35},              {2000000, 3, 1333331333334000000.0L},
      {3e9L, 1.5e9L, kInf},     {0x1p63L, 0x1p62L, kInf},   {20000, 10000, kInf},      {16400, 8200, kInf},
      {16399, 8200, kInf},      {kInf, 3, kInf},            {kInf, 0, 1},              {kInf, kInf, kNaN},
      {3, kNaN, kNaN},          {kNaN, 3, kNaN},            {kNaN, 0x1p31L, kNaN},     {1e300L, 5, kNaN},
  });
  // C(N, K) = C(N, N - K), also beyond the table (N > 1754).
  TNativeCode Pair;
  const auto Binomial = reinterpret_cast<TCalc>(Pair.Load(Bico(true).Image, Bico(true).Facts));
  for (const auto& [N, K] : std::vector<std::pair<long double, long double>>{
           {1904, 234}, {100, 30}, {1754, 600}, {3000, 1246}, {10000, 4000}, {123456789, 700}}) {
    SCOPED_TRACE(std::to_string(static_cast<double>(N)) + ", " + std::to_string(static_cast<double>(K)));
    const Extended Low[] = {N, K}, High[] = {N, N - K};
    EXPECT_EQ(Binomial(Low, 1), Binomial(High, 1));
    EXPECT_TRUE(std::isfinite(Binomial(Low, 1)));
  }
}

TExtendedBits BitsOf(long double X) {
  TExtendedBits B;
  std::memcpy(&B.Significand, &X, 8);
  std::memcpy(&B.SignExponent, reinterpret_cast<const uint8_t*>(&X) + 8, 2);
  return B;
}

long double Routine(TTrigFunction Function, long double X) {
  TExtendedBits Result, Second;
  EvaluateTrig(Function, BitsOf(X), Result, Second);
  long double V = 0;
  std::memcpy(&V, &Result.Significand, 8);
  std::memcpy(reinterpret_cast<uint8_t*>(&V) + 8, &Result.SignExponent, 2);
  return V;
}

bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

long double RawFsin(long double X) {
  asm("fsin" : "+t"(X));
  return X;
}

TEST(X64TranslationTest, TrigonometricFormsGiveTheRoutinesValueForEveryFiniteArgument) {
  // fld tbyte [eax]; fsin (fcos, fptan; fstp st(0), fptan; fdivrp); ret
  const struct {
    TTrigFunction Function;
    TBytes Form;
  } Rows[] = {
      {TTrigFunction::Sin, Bytes({0xD9, 0xFE})},
      {TTrigFunction::Cos, Bytes({0xD9, 0xFF})},
      {TTrigFunction::Tan, Bytes({0xD9, 0xF2, 0xDD, 0xD8})},
      {TTrigFunction::Cot, Bytes({0xD9, 0xF2, 0xDE, 0xF1})},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(static_cast<int>(Row.Function));
    TNativeCode Code;
    const auto Run = reinterpret_cast<TCalc>(Code.Load(Concat({Bytes({0xDB, 0x28}), Row.Form, kRet})));
    for (long double X : {0.5L, -3.0L, 1e18L, 0x1p63L - 1024.0L, 0x1p63L, 1e19L, -1e30L, 1e4000L,
                          std::numeric_limits<long double>::max(), std::numeric_limits<long double>::min()}) {
      SCOPED_TRACE(static_cast<double>(X));
      const Extended Value = X;
      EXPECT_TRUE(SameBits(Run(&Value, 0), Routine(Row.Function, X)));
      EXPECT_EQ(X87TagWord(), 0xFFFF);
    }
  }
}

TEST(X64TranslationTest, TrigonometricFormsLeaveZerosDenormalsAndNonFiniteValuesToTheInstruction) {
  TNativeCode Code;
  const auto Sin = reinterpret_cast<TCalc>(Code.Load(Bytes({0xDB, 0x28, 0xD9, 0xFE, 0xC3})));
  for (long double X : {0.0L, -0.0L, std::numeric_limits<long double>::denorm_min(), -0x1p-16400L,
                        std::numeric_limits<long double>::infinity(), std::numeric_limits<long double>::quiet_NaN()}) {
    SCOPED_TRACE(static_cast<double>(X));
    const Extended Value = X;
    const long double Result = Sin(&Value, 0);
    const long double Expected = RawFsin(X);
    EXPECT_TRUE(SameBits(Result, Expected) || (std::isnan(Result) && std::isnan(Expected)));
  }
}

TEST(X64TranslationTest, TrigonometricFormsKeepTheShapeOfTheStack) {
  // fld1; fld tbyte [eax]; fptan; fstp st(0); fstp st(0); ret: the 1.0 below
  // must come back whatever x is. The bare fptan pushes nothing for x = 1E19,
  // and both pops would take values away.
  const TBytes Image = Bytes({0xD9, 0xE8, 0xDB, 0x28, 0xD9, 0xF2, 0xDD, 0xD8, 0xDD, 0xD8, 0xC3});
  TNativeCode Code;
  const auto Run = reinterpret_cast<TCalc>(Code.Load(Image));
  for (long double X : {0.5L, 1e19L, -1e25L}) {
    SCOPED_TRACE(static_cast<double>(X));
    const Extended Value = X;
    EXPECT_EQ(Run(&Value, 0), 1.0L);
  }
  // fsincos: the sine below the cosine; fsubp st(1), st(0) gives sin - cos.
  const auto SinMinusCos = reinterpret_cast<TCalc>(Code.Load(Bytes({0xDB, 0x28, 0xD9, 0xFB, 0xDE, 0xE9, 0xC3})));
  for (long double X : {0.5L, 1e19L, -1e25L, 3.0L}) {
    SCOPED_TRACE(static_cast<double>(X));
    const Extended Value = X;
    EXPECT_EQ(SinMinusCos(&Value, 0), Routine(TTrigFunction::Sin, X) - Routine(TTrigFunction::Cos, X));
  }
}

// Eight x87 registers in use around the call: seven values below x (fptan,
// fsincos: six, and the value they push). Nothing may spill or fault, and the
// values below come back.
TEST(X64TranslationTest, TrigonometricFormsWorkWithTheX87StackFull) {
  const struct {
    const char* Name;
    int Below;
    TBytes Form;  // leaves one value above those below
    TTrigFunction Function;
  } Rows[] = {
      {"fsin", 7, Bytes({0xD9, 0xFE}), TTrigFunction::Sin},
      {"fcos", 7, Bytes({0xD9, 0xFF}), TTrigFunction::Cos},
      {"fptan; fstp st(0)", 6, Bytes({0xD9, 0xF2, 0xDD, 0xD8}), TTrigFunction::Tan},
      {"fptan; fdivrp", 6, Bytes({0xD9, 0xF2, 0xDE, 0xF1}), TTrigFunction::Cot},
      {"fsincos; fstp st(0)", 6, Bytes({0xD9, 0xFB, 0xDD, 0xD8}), TTrigFunction::Sin},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    // fld1 x Below; fld tbyte [eax]; the form; faddp x Below; ret
    const TBytes Image = Concat({Repeat(Bytes({0xD9, 0xE8}), Row.Below), Bytes({0xDB, 0x28}), Row.Form,
                                 Repeat(Bytes({0xDE, 0xC1}), Row.Below), kRet});
    TNativeCode Code;
    const auto Run = reinterpret_cast<TCalc>(Code.Load(Image));
    for (long double X : {0.75L, 1e19L, -1e300L}) {
      SCOPED_TRACE(static_cast<double>(X));
      const Extended Value = X;
      asm volatile("fnclex");
      long double Expected = Routine(Row.Function, X);
      for (int K = 0; K < Row.Below; ++K) Expected += 1;
      EXPECT_EQ(Run(&Value, 0), Expected);
      uint16_t Status = 0;
      asm volatile("fnstsw %0" : "=m"(Status));
      EXPECT_EQ(Status & 0x41, 0) << "stack fault or invalid operation";
      EXPECT_EQ(X87TagWord(), 0xFFFF);
    }
  }
}

// The image's registers survive the call (RAX, RCX, RDX, RSI, RDI are the
// callee's to change under System V), and so do the caller's.
TEST(X64TranslationTest, TrigonometricCallsKeepTheRegisters) {
  const TBytes Image = Concat({
      Bytes({0xB9}), Address(11),              // mov ecx, 11
      Bytes({0xBA}), Address(22),              // mov edx, 22
      Bytes({0xBB}), Address(33),              // mov ebx, 33
      Bytes({0xDB, 0x28, 0xD9, 0xFE}),         // fld tbyte [eax]; fsin
      Bytes({0x51, 0xDB, 0x04, 0x24, 0x59}),   // push ecx; fild dword [esp]; pop ecx
      Bytes({0xDE, 0xC1}),                     // faddp
      Bytes({0x52, 0xDB, 0x04, 0x24, 0x5A}),   // push edx; fild dword [esp]; pop edx
      Bytes({0xDE, 0xC1}),                     // faddp
      Bytes({0x53, 0xDB, 0x04, 0x24, 0x5B}),   // push ebx; fild dword [esp]; pop ebx
      Bytes({0xDE, 0xC1}),                     // faddp
      Bytes({0xDB, 0x28, 0xDE, 0xC1}),         // fld tbyte [eax]; faddp: EAX still points at x
      kRet});
  TNativeCode Code;
  const void* Entry = Code.Load(Image);
  const Extended Value = 1e19L;
  const TCalleeSavedCheck Check = CallWithMarks(Entry, &Value);
  long double Expected = Routine(TTrigFunction::Sin, 1e19L);
  Expected += 11;
  Expected += 22;
  Expected += 33;
  Expected += 1e19L;
  EXPECT_EQ(Check.Result, Expected);
  EXPECT_EQ(Check.Rbx, kRbxMark);
  EXPECT_EQ(Check.Rbp, kRbpMark);
  EXPECT_EQ(Check.R12, kR12Mark);
  EXPECT_EQ(Check.R14, kR14Mark);
  EXPECT_EQ(Check.R15, kR15Mark);
}

// ---- External calls ---------------------------------------------------------------------

struct TRoutineLog {
  const Extended* Args = nullptr;
  int32_t High = -1;
  uintptr_t FrameAlignment = 1;
};
TRoutineLog RoutineLog;

__attribute__((noinline)) long double SumRoutine(const Extended* Args, int32_t High) {
  RoutineLog.Args = Args;
  RoutineLog.High = High;
  RoutineLog.FrameAlignment = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) % 16;
  long double Sum = 0;
  for (int32_t K = 0; K <= High; ++K) Sum += Args[K];
  return Sum;
}

TEST(X64TranslationTest, ExternalCallFollowsTheSystemVAbi) {
  TLowMemoryBlock Data(4096);
  uint8_t* const A = Data.Data();         // the argument block: 3.0, 4.0
  uint8_t* const R = Data.Data() + 100;   // the routine's 8-byte address
  const Extended Three = 3.0L, Four = 4.0L;
  std::memcpy(A, &Three, 10);
  std::memcpy(A + 10, &Four, 10);
  const TExternalRoutine Routine = &SumRoutine;
  std::memcpy(R, &Routine, 8);
  const auto AAddress = reinterpret_cast<uintptr_t>(A);
  const auto RAddress = reinterpret_cast<uintptr_t>(R);
  // push 7 (must still be there after the call); push 1 (n-1); push A;
  // call [R]; pop ecx; push ecx; fild dword [esp]; pop ecx; faddp;
  // fld tbyte [eax] (RAX must still hold the values' address); faddp; ret
  const TBytes Image = Concat({Bytes({0x68, 0x07, 0x00, 0x00, 0x00, 0x68, 0x01, 0x00, 0x00, 0x00,
                                      0x68}),
                               Address(AAddress), Bytes({0xFF, 0x15}), Address(RAddress),
                               Bytes({0x59, 0x51, 0xDB, 0x04, 0x24, 0x59, 0xDE, 0xC1, 0xDB, 0x28,
                                      0xDE, 0xC1}),
                               kRet});
  TCodeFacts Facts;
  Facts.ExternalCalls = {15};
  TNativeCode Code;
  const void* Entry = Code.Load(Image, Facts);
  const Extended X[] = {100.0L};
  const TCalleeSavedCheck Check = CallWithMarks(Entry, X);
  EXPECT_EQ(Check.Result, 3.0L + 4.0L + 7.0L + 100.0L);
  EXPECT_EQ(RoutineLog.Args, reinterpret_cast<const Extended*>(A));
  EXPECT_EQ(RoutineLog.High, 1);
  EXPECT_EQ(RoutineLog.FrameAlignment, 0u);
  EXPECT_EQ(Check.Rbx, kRbxMark);
  EXPECT_EQ(Check.Rbp, kRbpMark);
  EXPECT_EQ(Check.R12, kR12Mark);
  // Translated for an unknown address, the call goes through [disp32].
  const TBytes Anywhere = Translate(Image, Facts);
  EXPECT_NE(Hex(Anywhere).find(Hex(Concat({Bytes({0xFF, 0x14, 0x25}), Address(RAddress)}))),
            std::string::npos);
}

// ---- Executable memory ----------------------------------------------------------------

TEST(ExecutableMemoryTest, CodeIsNeverWritableAndExecutableAtOnce) {
  TExecutableMemory Memory;
  const TBytes Code = Bytes({0xD9, 0xE8, 0xC3});  // fld1; ret
  void* First = Memory.Install(Code.data(), Code.size());
  EXPECT_LT(reinterpret_cast<uintptr_t>(First), 0x80000000u);
  EXPECT_EQ(Memory.Capacity(), 32768u);
  // Shared: the same pages have a read-write view elsewhere (this system allows it).
  ASSERT_TRUE(Memory.DualMapped());
  EXPECT_EQ(Permissions(First), "r-xs");
  EXPECT_EQ(reinterpret_cast<TCalcNoParams>(First)(), 1.0L);
  // Installing again reuses the mapping, and the new code runs.
  const TBytes Other = Bytes({0xD9, 0xEE, 0xC3});  // fldz; ret
  void* Second = Memory.Install(Other.data(), Other.size());
  EXPECT_EQ(Second, First);
  EXPECT_EQ(Permissions(Second), "r-xs");
  EXPECT_EQ(reinterpret_cast<TCalcNoParams>(Second)(), 0.0L);
  // No mapping of the process is writable and executable at once.
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    char Perms[8] = {};
    unsigned long long Start = 0, End = 0;
    ASSERT_EQ(std::sscanf(Line.c_str(), "%llx-%llx %7s", &Start, &End, Perms), 3);
    EXPECT_FALSE(Perms[1] == 'w' && Perms[2] == 'x') << Line;
  }
}

TEST(ExecutableMemoryTest, ASingleMappingIsSwitchedBetweenWritingAndRunning) {
  TExecutableMemory Memory(TExecutableMemory::TMapping::Single);
  const TBytes Code = Bytes({0xD9, 0xE8, 0xC3});  // fld1; ret
  void* First = Memory.Install(Code.data(), Code.size());
  EXPECT_FALSE(Memory.DualMapped());
  EXPECT_LT(reinterpret_cast<uintptr_t>(First), 0x80000000u);
  EXPECT_EQ(Permissions(First), "r-xp");
  EXPECT_EQ(reinterpret_cast<TCalcNoParams>(First)(), 1.0L);
  const TBytes Other = Bytes({0xD9, 0xEE, 0xC3});  // fldz; ret
  EXPECT_EQ(Memory.Install(Other.data(), Other.size()), First);
  EXPECT_EQ(Permissions(First), "r-xp");
  EXPECT_EQ(reinterpret_cast<TCalcNoParams>(First)(), 0.0L);
}

TEST(ExecutableMemoryTest, TheExecutableViewCannotBeWritten) {
  TExecutableMemory Memory;
  const TBytes Code = Bytes({0xD9, 0xE8, 0xC3});  // fld1; ret
  auto* Entry = static_cast<volatile uint8_t*>(Memory.Install(Code.data(), Code.size()));
  EXPECT_DEATH(Entry[0] = 0xC3, "");
}

// Forks: the child runs ChildFirst, waits until the parent has run Parent,
// and exits with what ChildThen gives. Returns the child's exit status.
int RunForked(const std::function<void()>& ChildFirst, const std::function<void()>& Parent,
              const std::function<int()>& ChildThen) {
  int ParentDone[2];
  if (pipe(ParentDone) != 0) return -1;
  const pid_t Child = fork();
  if (Child == 0) {
    close(ParentDone[1]);  // so that a parent gone early ends the wait
    ChildFirst();
    char Byte = 0;
    if (read(ParentDone[0], &Byte, 1) != 1) _exit(100);
    _exit(ChildThen());
  }
  if (Child > 0) Parent();
  const bool Signalled = write(ParentDone[1], "go", 1) == 1;
  close(ParentDone[0]);
  close(ParentDone[1]);
  int Status = 0;
  if (Child < 0 || !Signalled || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status)) return -1;
  return WEXITSTATUS(Status);
}

std::unique_ptr<TQuorix> CompileInNew(const char* Formula) {
  auto Q = std::make_unique<TQuorix>(nullptr);
  Q->SetParameters(TStringList{"X"});
  Q->SetFormula(Formula);
  TQuorixError Error;
  Q->Compile(Error);
  return Q;
}

// After fork, parent and child each compile on their own: neither sees the
// other's new code in the block they shared.
TEST(ExecutableMemoryTest, ParentAndChildKeepTheirOwnCodeAfterFork) {
  const auto Q = CompileInNew("X+1");
  const TCalc Before = Q->Calc;
  const Extended One = 1.0L;
  const int Status = RunForked(
      [] {},
      [&] {
        Q->SetFormula("X*100");
        TQuorixError Error;
        Q->Compile(Error);
      },
      [&] {
        // The parent has compiled X*100 by now; this process still has X+1.
        const auto Kept = static_cast<int>(Before(&One, 0));
        Q->SetFormula("X+5");  // and compiles on its own
        TQuorixError Error;
        Q->Compile(Error);
        return Error.Code == 0 && Q->Calc(&One, 0) == 6.0L ? Kept : 101;
      });
  EXPECT_EQ(Status, 2);
  EXPECT_EQ(Q->Calc(&One, 0), 100.0L);
}

// Blocks given back are kept for the next component; across fork, parent and
// child must not both take the same kept block.
TEST(ExecutableMemoryTest, KeptBlocksAreNotSharedAcrossFork) {
  { const auto Given = CompileInNew("X"); }  // its block is kept now
  std::unique_ptr<TQuorix> Own;
  const Extended One = 1.0L;
  const int Status = RunForked([&] { Own = CompileInNew("X+5"); }, [&] { Own = CompileInNew("X*100"); },
                               [&] { return static_cast<int>(Own->Calc(&One, 0)); });
  EXPECT_EQ(Status, 6);
  EXPECT_EQ(Own->Calc(&One, 0), 100.0L);
}

TEST(ExecutableMemoryTest, GrowsInSteps) {
  TExecutableMemory Memory;
  TBytes Code(32768, 0x90);
  Code.back() = 0xC3;
  Memory.Install(Code.data(), Code.size());
  EXPECT_EQ(Memory.Capacity(), 32768u);
  Code.insert(Code.begin(), 0x90);
  void* Grown = Memory.Install(Code.data(), Code.size());
  EXPECT_EQ(Memory.Capacity(), 65536u);
  EXPECT_EQ(std::memcmp(Grown, Code.data(), Code.size()), 0);
  EXPECT_EQ(Memory.Reserve(100), Grown);  // never shrinks
  EXPECT_EQ(Memory.Capacity(), 65536u);
}

}  // namespace

namespace {

// A component in static storage is destroyed after every static of the
// library's own: its native block must still unregister cleanly at exit.
TQuorix StaticComponent(nullptr);

TEST(ExecutableMemoryTest, AStaticComponentCompiles) {
  StaticComponent.SetFormula("1+2");
  TQuorixError Error;
  StaticComponent.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_EQ(StaticComponent.CalcNoParams(), 3.0L);
}

}  // namespace

namespace {

// Templates and bodies translated once serve later compiles, in other
// components too, whose data areas lie elsewhere: every address they hold
// must be the new component's.
TEST(X64TranslationTest, KeptTemplatesServeComponentsWithOtherDataAreas) {
  const char* const Formula = "power(x,3)+power(y,2.5)+max(x,y,2)+fact(4)+sinh(x)+mean(x,y)";
  auto Expected = [](long double X, long double Y) {
    return X * X * X + powl(Y, 2.5L) + std::max({X, Y, 2.0L}) + 24 + sinhl(X) + (X + Y) / 2;
  };
  std::vector<std::unique_ptr<TQuorix>> Components;
  for (int K = 0; K < 4; ++K) {
    SCOPED_TRACE(K);
    Components.push_back(std::make_unique<TQuorix>(nullptr));
    TQuorix& Q = *Components.back();
    Q.SetParameters(TStringList{"X", "Y"});
    Q.SetFormula(K % 2 == 0 ? Formula : std::string("1+") + Formula);  // other slots as well
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    const long double X = 1.25L + K;
    const long double Y = 3.5L - K;
    const Extended Values[] = {X, Y};
    EXPECT_NEAR(static_cast<double>(Q.Calc(Values, 1)), static_cast<double>(Expected(X, Y) + (K % 2)), 1e-9);
  }
  // The first components still run their own code with their own data.
  const Extended Values[] = {2.0L, 4.0L};
  EXPECT_NEAR(static_cast<double>(Components[0]->Calc(Values, 1)), static_cast<double>(Expected(2.0L, 4.0L)), 1e-9);
}

// A template longer than the room its cache key usually takes: two that
// differ only in their last instruction keep their own native code.
TEST(X64TranslationTest, LongTemplatesDifferingAtTheirEndAreKeptApart) {
  constexpr uint8_t kFldSt0[] = {0xD9, 0xC0};   // fld st(0)
  constexpr uint8_t kFstpSt0[] = {0xDD, 0xD8};  // fstp st(0)
  constexpr int kPairs = 200;                     // 800 bytes that change nothing
  const auto Body = [&](uint8_t LastSecondByte) {
    std::vector<uint8_t> Code;
    for (int K = 0; K < kPairs; ++K) {
      Code.insert(Code.end(), std::begin(kFldSt0), std::end(kFldSt0));
      Code.insert(Code.end(), std::begin(kFstpSt0), std::end(kFstpSt0));
    }
    Code.insert(Code.end(), {0xD9, LastSecondByte});  // fchs (E0) or fabs (E1)
    return Code;
  };
  const std::vector<uint8_t> Negate = Body(0xE0), Absolute = Body(0xE1);
  for (int Round = 0; Round < 2; ++Round) {  // the second round takes both from the cache
    SCOPED_TRACE(Round);
    for (const auto& [Name, Code, Expected] : {std::tuple{"LONGNEG", &Negate, -3.0L}, std::tuple{"LONGABS", &Absolute, 3.0L}}) {
      TQuorix Q(nullptr);
      Q.AddFunction(Name, 1, 1, 1, "", static_cast<int32_t>(Code->size()), 1, Code->data(), 0, 0, 0, 0, 0);
      Q.SetParameters(TStringList{"X"});
      Q.SetFormula(std::string(Name) + "(x)");
      TQuorixError Error;
      Q.Compile(Error);
      ASSERT_EQ(Error.Code, 0) << Error.Message;
      const Extended Values[] = {3.0L};
      EXPECT_EQ(static_cast<long double>(Q.Calc(Values, 0)), Expected) << Name;
    }
  }
}

}  // namespace
