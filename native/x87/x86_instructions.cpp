// The instruction table of the 32-bit forms in a code image, its decoder and
// the disassembly printer. The translation to x86-64 decodes through the same
// table, so the printer shows exactly what the translation sees.
#include "native/x87/x86_instructions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace quorix {

namespace {

using enum TFormKind;
using enum TOperands;

// The zero digit and ModRM range are fillers: ModRMFits accepts every ModRM byte for the ModRM
// kind without looking at them. The helper leaves Escape false, so the 0F 80-8F jumps are spelled
// out in braces in the table.
constexpr TInstructionForm Row(uint8_t Opcode, TOperands Operands, const char* Pattern,
                               TFormKind Kind = Plain, TWrites Writes = TWrites::Nothing) {
  return {false, Opcode, Opcode, Operands, 0, 0, 0, Kind, Writes, Pattern};
}

// Forms that keep a register in the low three bits of the opcode, or a
// condition in its low four bits.
constexpr TInstructionForm Range(uint8_t First, uint8_t Last, TOperands Operands,
                                 const char* Pattern, TFormKind Kind = Plain,
                                 TWrites Writes = TWrites::Nothing) {
  return {false, First, Last, Operands, 0, 0, 0, Kind, Writes, Pattern};
}

// Opcode groups: the ModRM reg field selects the operation.
constexpr TInstructionForm GroupForm(uint8_t Opcode, uint8_t Digit, TOperands Operands,
                                 const char* Pattern, TWrites Writes = TWrites::RMField,
                                 TFormKind Kind = Plain) {
  // Writing the r/m operand is the default here, unlike in the other helpers, so rows that only
  // compare or call must pass TWrites::Nothing themselves.
  return {false, Opcode, Opcode, Operands, Digit, 0, 0, Kind, Writes, Pattern};
}

// MemoryGroup refuses mod 3, which keeps these rows apart from the register forms under the same
// opcode: D8 C1 has reg 0 but mod 3, so it is not "fadd dword" and falls to "fadd st(0), st(1)".
constexpr TInstructionForm X87Memory(uint8_t Opcode, uint8_t Digit, const char* Pattern) {
  return {false, Opcode, Opcode, MemoryGroup, Digit, 0, 0, Plain, TWrites::Nothing, Pattern};
}

// x87 register forms: ModRM bytes First..Last; {st} is st(ModRM & 7).
constexpr TInstructionForm X87Register(uint8_t Opcode, uint8_t First, uint8_t Last,
                                       const char* Pattern, TFormKind Kind = Plain,
                                       TWrites Writes = TWrites::Nothing) {
  return {false, Opcode, Opcode, RegisterByte, 0, First, Last, Kind, Writes, Pattern};
}

// Searched front to back; the first row that matches the opcode (and the
// ModRM byte where the row looks at it) is the form.
constexpr TInstructionForm kForms[] = {
    // ---- Integer forms ---------------------------------------------------------
    Range(0x40, 0x47, RegInOpcode, "inc {z}", IncDec, TWrites::OpcodeRegister),
    Range(0x48, 0x4F, RegInOpcode, "dec {z}", IncDec, TWrites::OpcodeRegister),
    // push and pop move 8 bytes in 64-bit mode; every push has its pop, so the
    // image stays balanced.
    Range(0x50, 0x57, RegInOpcode, "push {z}"),
    Range(0x58, 0x5F, RegInOpcode, "pop {z}", Plain, TWrites::OpcodeRegister),
    Row(0x68, Imm32, "push {i}"),
    Range(0xB8, 0xBF, RegInOpcodeImm32, "mov {z}, {i}", Plain, TWrites::OpcodeRegister),
    Row(0x90, None, "nop"),
    Row(0x99, None, "cdq", Plain, TWrites::EDX),
    Row(0x9B, None, "fwait"),
    Row(0x9E, None, "sahf"),
    Row(0x9F, None, "lahf", Plain, TWrites::EAX),
    Row(0xC3, None, "ret", Return),
    Range(0x70, 0x7F, Rel8, "j{cc} {j}", ShortJump),
    Row(0xEB, Rel8, "jmp {j}", ShortJump),
    Row(0xE2, Rel8, "loop {j}", Loop, TWrites::ECX),
    Row(0xE9, Rel32, "jmp {j}", NearJump),
    {true, 0x80, 0x8F, Rel32, 0, 0, 0, NearJump, TWrites::Nothing, "j{cc} {j}"},
    Row(0x01, ModRM, "add {e}, {g}", Plain, TWrites::RMField),
    Row(0x03, ModRM, "add {g}, {e}", Plain, TWrites::RegField),
    Row(0x09, ModRM, "or {e}, {g}", Plain, TWrites::RMField),
    Row(0x0B, ModRM, "or {g}, {e}", Plain, TWrites::RegField),
    Row(0x21, ModRM, "and {e}, {g}", Plain, TWrites::RMField),
    Row(0x23, ModRM, "and {g}, {e}", Plain, TWrites::RegField),
    Row(0x29, ModRM, "sub {e}, {g}", Plain, TWrites::RMField),
    Row(0x2B, ModRM, "sub {g}, {e}", Plain, TWrites::RegField),
    Row(0x31, ModRM, "xor {e}, {g}", Plain, TWrites::RMField),
    Row(0x33, ModRM, "xor {g}, {e}", Plain, TWrites::RegField),
    Row(0x39, ModRM, "cmp {e}, {g}"),
    Row(0x3B, ModRM, "cmp {g}, {e}"),
    Row(0x85, ModRM, "test {e}, {g}"),
    Row(0x89, ModRM, "mov {e}, {g}", Move, TWrites::RMField),
    Row(0x8B, ModRM, "mov {g}, {e}", Move, TWrites::RegField),
    GroupForm(0x83, 0, GroupImm8, "add {e}, {i}"),
    GroupForm(0x83, 1, GroupImm8, "or {e}, {i}"),
    GroupForm(0x83, 4, GroupImm8, "and {e}, {i}"),
    GroupForm(0x83, 5, GroupImm8, "sub {e}, {i}"),
    GroupForm(0x83, 6, GroupImm8, "xor {e}, {i}"),
    GroupForm(0x83, 7, GroupImm8, "cmp {e}, {i}", TWrites::Nothing),
    GroupForm(0x81, 0, GroupImm32, "add {e}, {i}"),
    GroupForm(0x81, 1, GroupImm32, "or {e}, {i}"),
    GroupForm(0x81, 4, GroupImm32, "and {e}, {i}"),
    GroupForm(0x81, 5, GroupImm32, "sub {e}, {i}"),
    GroupForm(0x81, 6, GroupImm32, "xor {e}, {i}"),
    GroupForm(0x81, 7, GroupImm32, "cmp {e}, {i}", TWrites::Nothing),
    GroupForm(0xD1, 4, Group, "shl {e}, 1"),
    GroupForm(0xD1, 5, Group, "shr {e}, 1"),
    GroupForm(0xD1, 7, Group, "sar {e}, 1"),
    GroupForm(0xC1, 4, GroupImm8, "shl {e}, {i}"),
    GroupForm(0xC1, 5, GroupImm8, "shr {e}, {i}"),
    GroupForm(0xC1, 7, GroupImm8, "sar {e}, {i}"),
    GroupForm(0xFF, 2, MemoryGroup, "call dword {m}", TWrites::Nothing, ExternalCall),

    // ---- x87 memory forms --------------------------------------------------------
    X87Memory(0xD8, 0, "fadd dword {m}"),
    X87Memory(0xD8, 1, "fmul dword {m}"),
    X87Memory(0xD8, 2, "fcom dword {m}"),
    X87Memory(0xD8, 3, "fcomp dword {m}"),
    X87Memory(0xD8, 4, "fsub dword {m}"),
    X87Memory(0xD8, 5, "fsubr dword {m}"),
    X87Memory(0xD8, 6, "fdiv dword {m}"),
    X87Memory(0xD8, 7, "fdivr dword {m}"),
    X87Memory(0xD9, 0, "fld dword {m}"),
    X87Memory(0xD9, 2, "fst dword {m}"),
    X87Memory(0xD9, 3, "fstp dword {m}"),
    X87Memory(0xD9, 5, "fldcw word {m}"),
    X87Memory(0xD9, 7, "fnstcw word {m}"),
    X87Memory(0xDA, 0, "fiadd dword {m}"),
    X87Memory(0xDA, 1, "fimul dword {m}"),
    X87Memory(0xDA, 2, "ficom dword {m}"),
    X87Memory(0xDA, 3, "ficomp dword {m}"),
    X87Memory(0xDA, 4, "fisub dword {m}"),
    X87Memory(0xDA, 5, "fisubr dword {m}"),
    X87Memory(0xDA, 6, "fidiv dword {m}"),
    X87Memory(0xDA, 7, "fidivr dword {m}"),
    X87Memory(0xDB, 0, "fild dword {m}"),
    X87Memory(0xDB, 2, "fist dword {m}"),
    X87Memory(0xDB, 3, "fistp dword {m}"),
    X87Memory(0xDB, 5, "fld tbyte {m}"),
    X87Memory(0xDB, 7, "fstp tbyte {m}"),
    X87Memory(0xDC, 0, "fadd qword {m}"),
    X87Memory(0xDC, 1, "fmul qword {m}"),
    X87Memory(0xDC, 2, "fcom qword {m}"),
    X87Memory(0xDC, 3, "fcomp qword {m}"),
    X87Memory(0xDC, 4, "fsub qword {m}"),
    X87Memory(0xDC, 5, "fsubr qword {m}"),
    X87Memory(0xDC, 6, "fdiv qword {m}"),
    X87Memory(0xDC, 7, "fdivr qword {m}"),
    X87Memory(0xDD, 0, "fld qword {m}"),
    X87Memory(0xDD, 2, "fst qword {m}"),
    X87Memory(0xDD, 3, "fstp qword {m}"),
    X87Memory(0xDD, 7, "fnstsw word {m}"),
    X87Memory(0xDE, 0, "fiadd word {m}"),
    X87Memory(0xDE, 1, "fimul word {m}"),
    X87Memory(0xDE, 4, "fisub word {m}"),
    X87Memory(0xDE, 6, "fidiv word {m}"),
    X87Memory(0xDF, 0, "fild word {m}"),
    X87Memory(0xDF, 2, "fist word {m}"),
    X87Memory(0xDF, 3, "fistp word {m}"),
    X87Memory(0xDF, 5, "fild qword {m}"),
    X87Memory(0xDF, 7, "fistp qword {m}"),

    // ---- x87 register forms (operand order of the processor maker's manual) ------
    X87Register(0xD8, 0xC0, 0xC7, "fadd st(0), {st}"),
    X87Register(0xD8, 0xC8, 0xCF, "fmul st(0), {st}"),
    X87Register(0xD8, 0xD0, 0xD7, "fcom {st}"),
    X87Register(0xD8, 0xD8, 0xDF, "fcomp {st}"),
    X87Register(0xD8, 0xE0, 0xE7, "fsub st(0), {st}"),
    X87Register(0xD8, 0xE8, 0xEF, "fsubr st(0), {st}"),
    X87Register(0xD8, 0xF0, 0xF7, "fdiv st(0), {st}"),
    X87Register(0xD8, 0xF8, 0xFF, "fdivr st(0), {st}"),
    X87Register(0xD9, 0xC0, 0xC7, "fld {st}"),
    X87Register(0xD9, 0xC8, 0xCF, "fxch {st}"),
    X87Register(0xD9, 0xD0, 0xD0, "fnop"),
    X87Register(0xD9, 0xE0, 0xE0, "fchs"),
    X87Register(0xD9, 0xE1, 0xE1, "fabs"),
    X87Register(0xD9, 0xE4, 0xE4, "ftst"),
    X87Register(0xD9, 0xE5, 0xE5, "fxam"),
    X87Register(0xD9, 0xE8, 0xE8, "fld1"),
    X87Register(0xD9, 0xE9, 0xE9, "fldl2t"),
    X87Register(0xD9, 0xEA, 0xEA, "fldl2e"),
    X87Register(0xD9, 0xEB, 0xEB, "fldpi"),
    X87Register(0xD9, 0xEC, 0xEC, "fldlg2"),
    X87Register(0xD9, 0xED, 0xED, "fldln2"),
    X87Register(0xD9, 0xEE, 0xEE, "fldz"),
    X87Register(0xD9, 0xF0, 0xF0, "f2xm1"),
    X87Register(0xD9, 0xF1, 0xF1, "fyl2x"),
    X87Register(0xD9, 0xF2, 0xF2, "fptan", RangeLimited),
    X87Register(0xD9, 0xF3, 0xF3, "fpatan"),
    X87Register(0xD9, 0xF4, 0xF4, "fxtract"),
    X87Register(0xD9, 0xF5, 0xF5, "fprem1"),
    X87Register(0xD9, 0xF6, 0xF6, "fdecstp"),
    X87Register(0xD9, 0xF7, 0xF7, "fincstp"),
    X87Register(0xD9, 0xF8, 0xF8, "fprem"),
    X87Register(0xD9, 0xF9, 0xF9, "fyl2xp1"),
    X87Register(0xD9, 0xFA, 0xFA, "fsqrt"),
    X87Register(0xD9, 0xFB, 0xFB, "fsincos", RangeLimited),
    X87Register(0xD9, 0xFC, 0xFC, "frndint"),
    X87Register(0xD9, 0xFD, 0xFD, "fscale"),
    X87Register(0xD9, 0xFE, 0xFE, "fsin", RangeLimited),
    X87Register(0xD9, 0xFF, 0xFF, "fcos", RangeLimited),
    X87Register(0xDA, 0xC0, 0xC7, "fcmovb st(0), {st}"),
    X87Register(0xDA, 0xC8, 0xCF, "fcmove st(0), {st}"),
    X87Register(0xDA, 0xD0, 0xD7, "fcmovbe st(0), {st}"),
    X87Register(0xDA, 0xD8, 0xDF, "fcmovu st(0), {st}"),
    X87Register(0xDA, 0xE9, 0xE9, "fucompp"),
    X87Register(0xDB, 0xC0, 0xC7, "fcmovnb st(0), {st}"),
    X87Register(0xDB, 0xC8, 0xCF, "fcmovne st(0), {st}"),
    X87Register(0xDB, 0xD0, 0xD7, "fcmovnbe st(0), {st}"),
    X87Register(0xDB, 0xD8, 0xDF, "fcmovnu st(0), {st}"),
    X87Register(0xDB, 0xE2, 0xE2, "fnclex"),
    X87Register(0xDB, 0xE8, 0xEF, "fucomi st(0), {st}"),
    X87Register(0xDB, 0xF0, 0xF7, "fcomi st(0), {st}"),
    X87Register(0xDC, 0xC0, 0xC7, "fadd {st}, st(0)"),
    X87Register(0xDC, 0xC8, 0xCF, "fmul {st}, st(0)"),
    X87Register(0xDC, 0xE0, 0xE7, "fsubr {st}, st(0)"),
    X87Register(0xDC, 0xE8, 0xEF, "fsub {st}, st(0)"),
    X87Register(0xDC, 0xF0, 0xF7, "fdivr {st}, st(0)"),
    X87Register(0xDC, 0xF8, 0xFF, "fdiv {st}, st(0)"),
    X87Register(0xDD, 0xC0, 0xC7, "ffree {st}"),
    X87Register(0xDD, 0xD0, 0xD7, "fst {st}"),
    X87Register(0xDD, 0xD8, 0xDF, "fstp {st}"),
    X87Register(0xDD, 0xE0, 0xE7, "fucom {st}"),
    X87Register(0xDD, 0xE8, 0xEF, "fucomp {st}"),
    X87Register(0xDE, 0xC0, 0xC7, "faddp {st}, st(0)"),
    X87Register(0xDE, 0xC8, 0xCF, "fmulp {st}, st(0)"),
    X87Register(0xDE, 0xD9, 0xD9, "fcompp"),
    X87Register(0xDE, 0xE0, 0xE7, "fsubrp {st}, st(0)"),
    X87Register(0xDE, 0xE8, 0xEF, "fsubp {st}, st(0)"),
    X87Register(0xDE, 0xF0, 0xF7, "fdivrp {st}, st(0)"),
    X87Register(0xDE, 0xF8, 0xFF, "fdivp {st}, st(0)"),
    X87Register(0xDF, 0xE0, 0xE0, "fnstsw ax", Plain, TWrites::EAX),
    X87Register(0xDF, 0xE8, 0xEF, "fucomip st(0), {st}"),
    X87Register(0xDF, 0xF0, 0xF7, "fcomip st(0), {st}"),
};

// Indexed by the register number in the encoding, so the order is fixed: 4 is esp and 5 is ebp.
constexpr const char* kRegisterNames[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
// Indexed by the low four bits of the opcode, in the short and the 0F form alike: 74 and 0F 84
// both give entry 4, "e".
constexpr const char* kConditionNames[] = {"o", "no", "b",  "ae", "e", "ne", "be", "a",
                                           "s", "ns", "p",  "np", "l", "ge", "le", "g"};

// RegisterByte counts as well: in the x87 register forms the second byte sits where ModRM does and
// completes the choice of operation.
bool HasModRM(TOperands Operands) {
  switch (Operands) {
    case ModRM:
    case Group:
    case GroupImm8:
    case GroupImm32:
    case MemoryGroup:
    case RegisterByte:
      return true;
    default:
      return false;
  }
}

// Tells whether a row accepts this ModRM byte, once its opcode has matched. Kinds without a ModRM
// byte give false, so callers ask HasModRM first and don't take that false as a mismatch.
bool ModRMFits(const TInstructionForm& Form, uint8_t ModRMByte) {
  const int Mod = ModRMByte >> 6;
  const int Reg = (ModRMByte >> 3) & 7;
  switch (Form.Operands) {
    case ModRM:
      return true;
    case Group:
    case GroupImm8:
    case GroupImm32:
      // The groups take registers and memory alike, so mod is not looked at: 83 C0 and 83 00 are
      // both digit 0, add.
      return Reg == Form.Digit;
    case MemoryGroup:
      return Reg == Form.Digit && Mod != 3;
    case RegisterByte:
      return ModRMByte >= Form.ModRMFirst && ModRMByte <= Form.ModRMLast;
    default:
      return false;
  }
}

// Size is 1 or 4; anything but 1 reads four bytes, so the caller must have checked that they lie
// within the code. A single byte is sign-extended: FE becomes -2. The copy works at any alignment
// and takes the host to be little-endian.
int32_t ReadLittleEndian(const uint8_t* At, int32_t Size) {
  if (Size == 1) return static_cast<int8_t>(At[0]);
  uint32_t Value = 0;
  std::memcpy(&Value, At, 4);
  return static_cast<int32_t>(Value);
}

// Jump distances count as immediates here, since they too are the last field of their instruction.
// A displacement of a memory operand is not included; the decoder sizes it from ModRM and SIB.
int32_t ImmediateSize(TOperands Operands) {
  switch (Operands) {
    case Rel8:
    case GroupImm8:
      return 1;
    case Rel32:
    case Imm32:
    case RegInOpcodeImm32:
    case GroupImm32:
      return 4;
    default:
      return 0;
  }
}

std::string Hex32(uint32_t Value) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof Buffer, "0x%X", Value);
  return Buffer;
}

// Small values in decimal, addresses and other large values in hex.
std::string Immediate(int64_t Value) {
  // Both bounds are exclusive: 65535 prints in decimal and 65536 as 0x10000. A large negative
  // value shows its 32-bit pattern, so -65536 prints as 0xFFFF0000.
  if (Value > -65536 && Value < 65536) return std::to_string(Value);
  return Hex32(static_cast<uint32_t>(Value));
}

// Rebuilds the operand from the decoded ModRM, SIB and displacement. For example ModRM 44, SIB 8B,
// displacement 10 hex: the SIB byte splits into scale 2, index 1 and base 3, which gives
// [ebx+ecx*4+16].
std::string MemoryOperand(const TInstruction& I) {
  // This must come first: an absolute operand has rm 5, which the register path below would print
  // as ebp.
  if (I.Absolute) return "[" + Hex32(static_cast<uint32_t>(I.Disp)) + "]";
  std::string Inner;
  bool AbsoluteBase = false;
  if (!I.HasSIB) {
    Inner = kRegisterNames[I.RM()];
  } else {
    const int Scale = I.SIB >> 6;
    const int Index = (I.SIB >> 3) & 7;
    const int Base = I.SIB & 7;
    // Base 5 names ebp only with mod 1 or 2; with mod 0 there is no base register, and a 32-bit
    // displacement stands in its place.
    AbsoluteBase = Base == rEBP && I.Mod() == 0;
    if (!AbsoluteBase) Inner = kRegisterNames[Base];
    // Index 4 means no index register; esp cannot be one.
    if (Index != rESP) {
      if (!Inner.empty()) Inner += "+";
      Inner += kRegisterNames[Index];
      if (Scale != 0) Inner += "*" + std::to_string(1 << Scale);
    }
  }
  // Without a base the displacement is an address, so it is printed unsigned in hex. With no index
  // either, Inner is still empty and takes no plus sign.
  if (AbsoluteBase) {
    if (!Inner.empty()) Inner += "+";
    Inner += Hex32(static_cast<uint32_t>(I.Disp));
  } else if (I.DispSize > 0) {
    Inner += I.Disp < 0 ? "-" : "+";
    // The sign is already written, so only the magnitude follows. Widening to 64 bits before
    // negating keeps the lowest 32-bit value from overflowing.
    Inner += std::to_string(I.Disp < 0 ? -static_cast<int64_t>(I.Disp) : I.Disp);
  }
  return "[" + Inner + "]";
}

// The forms that may start with each opcode byte (256 plain, 256 after 0F), in
// the order of kForms; decoding looks at a handful instead of the whole table.
// Where every candidate has a ModRM byte (the x87 escapes have dozens), the
// choice for each ModRM value is made once, here.
const std::vector<const TInstructionForm*>& EmptyForms() {
  // A static list lets the decoder's loop choose between two existing vectors by reference,
  // without copying the candidates for each instruction.
  static const std::vector<const TInstructionForm*> kNone;
  return kNone;
}

// What the decoder needs for one opcode. The pointers lead into kForms, which is constant and
// lasts as long as the program, so nothing here owns a form.
struct TOpcodeForms {
  std::vector<const TInstructionForm*> Candidates;
  // Null when the candidates are to be tried one by one. When present, a null element means that
  // no form takes that ModRM byte.
  std::unique_ptr<std::array<const TInstructionForm*, 256>> ByModRM;
};

// Finds the candidates of an opcode in a table of 512 entries: the plain opcodes at 0-255, those
// after 0F at 256-511, so 0F 84 is entry 388.
const TOpcodeForms& FormsFor(bool Escape, uint8_t Opcode) {
  // Built on the first call; the initialization of a local static runs once even when threads
  // arrive together. Afterwards the table is only read, so lookups need no lock.
  static const auto* kByOpcode = [] {
    auto* Table = new std::array<TOpcodeForms, 512>;  // lives as long as the program
    for (const TInstructionForm& Form : kForms) {
      // A range is entered under each of its opcodes: the "inc" row lands in the eight entries
      // 40-47. Code is an int because a byte counter would wrap at FF and never pass a last opcode
      // of FF.
      for (int Code = Form.OpcodeFirst; Code <= Form.OpcodeLast; ++Code) {
        (*Table)[(Form.Escape ? 256 : 0) + static_cast<size_t>(Code)].Candidates.push_back(&Form);
      }
    }
    for (TOpcodeForms& Entry : *Table) {
      // One or two candidates are as quickly tried in turn, so the 256 pointers are spent only on
      // three or more, such as the shifts of C1 or the x87 escapes. A single row without a ModRM
      // byte rules the table out, as its choice could not depend on that byte.
      const bool AllModRM =
          Entry.Candidates.size() > 2 &&
          std::all_of(Entry.Candidates.begin(), Entry.Candidates.end(),
                      [](const TInstructionForm* Form) { return HasModRM(Form->Operands); });
      if (!AllModRM) continue;
      Entry.ByModRM = std::make_unique<std::array<const TInstructionForm*, 256>>();
      for (int ModRMByte = 0; ModRMByte < 256; ++ModRMByte) {
        const TInstructionForm* Chosen = nullptr;
        // Stops at the first fit, just as the walk over Candidates does, so both ways of decoding
        // agree on the order of kForms.
        for (const TInstructionForm* Form : Entry.Candidates) {
          if (ModRMFits(*Form, static_cast<uint8_t>(ModRMByte))) {
            Chosen = Form;
            break;
          }
        }
        (*Entry.ByModRM)[static_cast<size_t>(ModRMByte)] = Chosen;
      }
    }
    return Table;
  }();
  return (*kByOpcode)[(Escape ? 256 : 0) + static_cast<size_t>(Opcode)];
}

}  // namespace

// The mask keeps the index within the eight names whatever number is passed.
const char* RegisterName(int Register) { return kRegisterNames[Register & 7]; }

// Gives the number of the general register the form writes, or -1 when it writes none or writes
// memory. It follows the table's Writes column, so the implicit change of esp by push, pop and ret
// is not reported, nor what an external call may change.
int TInstruction::WrittenRegister() const {
  switch (Form->Writes) {
    case TWrites::RegField:
      return Reg();
    case TWrites::RMField:
      // 89 D8 (mov eax, ebx) has mod 3 and gives 0, eax; 89 18 stores to [eax] and gives -1.
      return IsRegisterOperand() ? RM() : -1;
    case TWrites::OpcodeRegister:
      // Holds for all rows marked so, because their ranges start at a multiple of eight: 5B is pop
      // ebx, and 5B & 7 is 3.
      return Opcode & 7;
    case TWrites::EAX:
      return rEAX;
    case TWrites::ECX:
      return rECX;
    case TWrites::EDX:
      return rEDX;
    case TWrites::Nothing:
      break;
  }
  return -1;
}

TDecodeResult DecodeInstruction(const uint8_t* Code, int32_t Length, int32_t Offset,
                                TInstruction& I) {
  I = TInstruction{};
  I.Offset = Offset;
  if (Offset >= Length) return TDecodeResult::Truncated;
  const bool Escape = Code[Offset] == 0x0F;
  const int32_t OpcodeLength = Escape ? 2 : 1;
  if (Offset + OpcodeLength > Length) return TDecodeResult::Truncated;
  const uint8_t Opcode = Code[Offset + OpcodeLength - 1];
  // Says only that a byte follows the opcode; whether it is a ModRM byte depends on the form.
  const bool ModRMPresent = Offset + OpcodeLength < Length;

  bool CutOff = false;
  const TOpcodeForms& Forms = FormsFor(Escape, Opcode);
  if (Forms.ByModRM != nullptr && ModRMPresent) {
    I.Form = (*Forms.ByModRM)[Code[Offset + OpcodeLength]];
  }
  // With a ModRM table the choice is already made, or there is none, so the loop gets the empty
  // list and leaves I.Form alone.
  for (const TInstructionForm* Candidate : Forms.ByModRM != nullptr ? EmptyForms() : Forms.Candidates) {
    const TInstructionForm& Form = *Candidate;
    if (HasModRM(Form.Operands)) {
      if (!ModRMPresent) {
        // Not yet a failure: a later candidate may need no ModRM byte. The cut-off counts only if
        // no form is found.
        CutOff = true;
        continue;
      }
      if (!ModRMFits(Form, Code[Offset + OpcodeLength])) continue;
    }
    I.Form = &Form;
    break;
  }
  // The loop above had nothing to walk for these opcodes, so the missing byte is noted here. A
  // lone D9 at the end is thus Truncated, not Unknown.
  if (Forms.ByModRM != nullptr && !ModRMPresent) CutOff = true;
  if (I.Form == nullptr) return CutOff ? TDecodeResult::Truncated : TDecodeResult::Unknown;

  I.Opcode = Opcode;
  int32_t Next = OpcodeLength;  // position within the instruction
  if (HasModRM(I.Form->Operands)) {
    I.ModRMAt = Next;
    I.ModRM = Code[Offset + Next];
    ++Next;
    if (I.Mod() != 3) {
      // With mod other than 3, rm 4 does not name esp but announces a SIB byte. With mod 3 it is
      // esp itself, and no byte follows.
      if (I.RM() == rESP) {
        if (Offset + Next >= Length) return TDecodeResult::Truncated;
        I.HasSIB = true;
        I.SIB = Code[Offset + Next];
        ++Next;
      }
      if (I.Mod() == 1) {
        I.DispSize = 1;
      } else if (I.Mod() == 2) {
        I.DispSize = 4;
      } else if (I.RM() == rEBP) {
        // Mod 0 with rm 5 is a bare 32-bit address in 32-bit code. The same bytes mean
        // RIP-relative in 64-bit mode, so the operand is marked rather than left looking like ebp.
        I.DispSize = 4;
        I.Absolute = true;
      } else if (I.HasSIB && (I.SIB & 7) == rEBP) {
        // Mod 0 with SIB base 5 also carries four bytes in place of a base register. Absolute
        // stays false, since an index register may still be added.
        I.DispSize = 4;
      }
      if (I.DispSize > 0) {
        I.DispAt = Next;
        // The whole field is checked before it is read, as ReadLittleEndian has no bounds of its
        // own.
        if (Offset + Next + I.DispSize > Length) return TDecodeResult::Truncated;
        I.Disp = ReadLittleEndian(Code + Offset + Next, I.DispSize);
        Next += I.DispSize;
      }
    }
  }
  I.ImmSize = ImmediateSize(I.Form->Operands);
  if (I.ImmSize > 0) {
    // The immediate follows the displacement, so its place is known only now.
    I.ImmAt = Next;
    if (Offset + Next + I.ImmSize > Length) return TDecodeResult::Truncated;
    I.Imm = ReadLittleEndian(Code + Offset + Next, I.ImmSize);
    // Only push and mov lose the sign: FFFFFFFF is 4294967295 for them, while the 81 group keeps
    // it as -1 and jump distances must stay signed to lead backwards.
    if (I.Form->Operands == Imm32 || I.Form->Operands == RegInOpcodeImm32) {
      I.Imm = static_cast<uint32_t>(I.Imm);  // an address or a count, never negative
    }
    Next += I.ImmSize;
  }
  I.Length = Next;
  if (I.Form->Operands == Rel8 || I.Form->Operands == Rel32) {
    // The distance counts from the end of the instruction: EB FE at offset 10 has length 2 and
    // distance -2, so its target is 10, itself. The target is not checked against the code's
    // bounds here.
    I.Target = static_cast<int32_t>(Offset + I.Length + I.Imm);
  }
  return TDecodeResult::Ok;
}

std::string FormatInstruction(const TInstruction& I) {
  std::string Text;
  for (const char* P = I.Form->Pattern; *P != '\0';) {
    if (*P != '{') {
      Text += *P++;
      continue;
    }
    const char* Close = std::strchr(P, '}');
    const std::string Field(P + 1, Close);
    P = Close + 1;
    if (Field == "e") {
      // The {e} operands are all 32 bits wide, so the size is added here; patterns with {m} spell
      // out their own, from word to tbyte.
      Text += I.IsRegisterOperand() ? kRegisterNames[I.RM()] : "dword " + MemoryOperand(I);
    } else if (Field == "m") {
      Text += MemoryOperand(I);
    } else if (Field == "g") {
      Text += kRegisterNames[I.Reg()];
    } else if (Field == "z") {
      Text += kRegisterNames[I.Opcode & 7];
    } else if (Field == "i") {
      Text += Immediate(I.Imm);
    } else if (Field == "j") {
      // A target prints as a decimal offset, matching the first column of DisassembleImage, so a
      // jump can be looked up in the listing.
      Text += std::to_string(I.Target);
    } else if (Field == "cc") {
      Text += kConditionNames[I.Opcode & 15];
    } else if (Field == "st") {
      // The stack index is the low three bits of the second byte, the same bits as rm: D9 C9
      // prints "fxch st(1)".
      Text += "st(" + std::to_string(I.RM()) + ")";
    }
  }
  return Text;
}

std::string HexBytes(const uint8_t* Code, int32_t Count) {
  std::string Text;
  // Room for a space, two digits and the terminating zero.
  char Buffer[4];
  for (int32_t K = 0; K < Count; ++K) {
    std::snprintf(Buffer, sizeof Buffer, K == 0 ? "%02X" : " %02X", Code[K]);
    Text += Buffer;
  }
  return Text;
}

// Lists the code from front to back without following jumps, so data lying between instructions is
// decoded as if it were code.
std::string DisassembleImage(const uint8_t* Code, int32_t Length) {
  std::string Listing;
  char Line[160];
  for (int32_t Offset = 0; Offset < Length;) {
    TInstruction I;
    std::string Mnemonic;
    // Stands for a byte that does not decode, whether unknown or cut off: it is shown as "db" and
    // the listing resumes at the next byte. The loop therefore moves on by at least one byte each
    // time.
    int32_t Size = 1;
    if (DecodeInstruction(Code, Length, Offset, I) == TDecodeResult::Ok) {
      Mnemonic = FormatInstruction(I);
      Size = I.Length;
    } else {
      Mnemonic = "db " + HexBytes(Code + Offset, 1);
    }
    // The byte column holds six bytes (17 characters). A longer instruction, such as an 81 form
    // with SIB, displacement and immediate at 11 bytes, pushes its text to the right and is not
    // cut.
    std::snprintf(Line, sizeof Line, "%4d  %-17s  %s\n", Offset,
                  HexBytes(Code + Offset, Size).c_str(), Mnemonic.c_str());
    Listing += Line;
    Offset += Size;
  }
  return Listing;
}

}  // namespace quorix
