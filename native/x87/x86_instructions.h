// The closed set of 32-bit instruction forms that code generation and the
// function templates emit: one table, read by the decoder that the disassembly
// printer and the x86-64 translation share.
#pragma once

#include <cstdint>
#include <string>

namespace quorix {

// What the x86-64 translation has to do with a form.
enum class TFormKind : uint8_t {
  Plain,         // the same bytes; only an absolute [a32] operand is re-encoded
  IncDec,        // 40-4F are REX prefixes in 64-bit mode: becomes FF /0 or FF /1
  Move,          // mov between registers: pointer copies widen, mov r, r becomes a nop
  ShortJump,     // jcc rel8, jmp rel8
  NearJump,      // jcc rel32, jmp rel32
  Loop,          // loop rel8 (counts in ECX)
  ExternalCall,  // call dword [a32]: an external routine
  Return,        // ret
  RangeLimited,  // fsin, fcos, fptan, fsincos: |x| >= 2^63 sets C2 and leaves x
};

// What follows the opcode.
enum class TOperands : uint8_t {
  None,
  RegInOpcode,       // the register in the opcode's low three bits (push r32)
  RegInOpcodeImm32,  // mov r32, imm32
  Imm32,             // push imm32
  Rel8,
  Rel32,
  ModRM,         // /r, register or memory operand
  Group,         // /digit, register or memory operand
  GroupImm8,     // /digit and an 8-bit immediate
  GroupImm32,    // /digit and a 32-bit immediate
  MemoryGroup,   // /digit, memory operand only (x87 memory forms, call)
  RegisterByte,  // a ModRM byte with mod 11 within [ModRMFirst, ModRMLast]
};

// The general register a form writes, if any.
enum class TWrites : uint8_t { Nothing, RegField, RMField, OpcodeRegister, EAX, ECX, EDX };

struct TInstructionForm {
  bool Escape;  // two-byte opcode 0F xx; OpcodeFirst..OpcodeLast is the second byte
  uint8_t OpcodeFirst;
  uint8_t OpcodeLast;
  TOperands Operands;
  uint8_t Digit;  // reg field of Group and MemoryGroup forms
  uint8_t ModRMFirst;
  uint8_t ModRMLast;
  TFormKind Kind;
  TWrites Writes;
  // Intel syntax with placeholders: {e} register or dword memory operand, {m}
  // memory operand, {g} reg-field register, {z} opcode register, {i} immediate,
  // {j} jump target (image offset), {cc} condition, {st} st(i) from the ModRM byte.
  const char* Pattern;
};

enum TRegister : uint8_t { rEAX, rECX, rEDX, rEBX, rESP, rEBP, rESI, rEDI };

// One decoded instruction of a code image.
struct TInstruction {
  int32_t Offset = 0;  // in the image
  int32_t Length = 0;
  const TInstructionForm* Form = nullptr;
  int32_t ModRMAt = -1;  // position of the ModRM byte within the instruction; -1: none
  uint8_t ModRM = 0;
  bool HasSIB = false;
  uint8_t SIB = 0;
  int32_t DispAt = -1;  // position of the displacement; -1: none
  int32_t DispSize = 0;
  int32_t Disp = 0;
  bool Absolute = false;  // mod 00, rm 101: [a32], RIP-relative in 64-bit mode
  int32_t ImmAt = -1;
  int32_t ImmSize = 0;
  int64_t Imm = 0;      // sign-extended from its size (rel8 and rel32 included)
  int32_t Target = 0;   // jumps and loop: the image offset they lead to
  uint8_t Opcode = 0;   // the (last) opcode byte

  int Mod() const { return ModRM >> 6; }
  int Reg() const { return (ModRM >> 3) & 7; }
  int RM() const { return ModRM & 7; }
  bool IsRegisterOperand() const { return ModRMAt >= 0 && Mod() == 3; }
  // The register the form writes, or -1.
  int WrittenRegister() const;
};

enum class TDecodeResult : uint8_t { Ok, Unknown, Truncated };

// Decodes the instruction at Offset of Code[0..Length).
TDecodeResult DecodeInstruction(const uint8_t* Code, int32_t Length, int32_t Offset,
                                TInstruction& Instruction);

// Mnemonic and operands in Intel syntax, e.g. "fld tbyte [eax+10]".
std::string FormatInstruction(const TInstruction& Instruction);

// "0F 0B 90" for Count bytes at Code.
std::string HexBytes(const uint8_t* Code, int32_t Count);

// One line per instruction: offset, bytes in hex, mnemonic; a byte that starts
// no known form prints as "db XX".
//   "   0  DB 28              fld tbyte [eax]"
// Exported from a shared build for the command-line tool's `code` command.
#pragma GCC visibility push(default)
std::string DisassembleImage(const uint8_t* Code, int32_t Length);
#pragma GCC visibility pop

const char* RegisterName(int Register);

}  // namespace quorix
