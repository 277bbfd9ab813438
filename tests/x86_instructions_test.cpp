// The instruction table: decoding and the disassembly printer of the 32-bit
// forms a code image holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/x87/x86_instructions.h"
#include "quorix/image/function_templates.h"

using namespace quorix;

namespace {

// Each int is cut to its low eight bits, so a list reads back unchanged only when its values lie
// in 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> List) {
  std::vector<uint8_t> Result;
  for (int B : List) Result.push_back(static_cast<uint8_t>(B));
  return Result;
}

// Overwrites four bytes in place and never grows Code, so the caller must have reserved At + 4
// bytes, as the zeros in the list do. The bytes go in host order, which on x86 is lowest first:
// 0x10000028 is stored as 28 00 00 10.
void PutAddress(std::vector<uint8_t>& Code, size_t At, uint32_t Address) {
  std::memcpy(Code.data() + At, &Address, 4);
}

TEST(X86InstructionsTest, ListingOfTheWorkedExample) {
  // sqrt(abs(x/2.5))*cos(x), with 2.5 in slot 4 of a data area at 0x10000000.
  std::vector<uint8_t> Code = Bytes({0xDB, 0x28, 0xD9, 0xFF, 0xDB, 0x28, 0xDB, 0x2D, 0, 0, 0, 0,
                                     0xDE, 0xF9, 0xD9, 0xE1, 0xD9, 0xFA, 0xDE, 0xC9, 0xC3});
  // The fld at offset 6 has two opcode bytes, so its address field starts at 8. A tbyte slot takes
  // 10 bytes, which puts slot 4 at 0x10000000 + 40 = 0x10000028.
  PutAddress(Code, 8, 0x10000028);
  // The whole text is compared, so the column widths, the decimal offsets and the final newline
  // are part of what is fixed here.
  EXPECT_EQ(DisassembleImage(Code.data(), static_cast<int32_t>(Code.size())),
            "   0  DB 28              fld tbyte [eax]\n"
            "   2  D9 FF              fcos\n"
            "   4  DB 28              fld tbyte [eax]\n"
            "   6  DB 2D 28 00 00 10  fld tbyte [0x10000028]\n"
            "  12  DE F9              fdivp st(1), st(0)\n"
            "  14  D9 E1              fabs\n"
            "  16  D9 FA              fsqrt\n"
            "  18  DE C9              fmulp st(1), st(0)\n"
            "  20  C3                 ret\n");
}

TEST(X86InstructionsTest, ListingOfTheFactTemplate) {
  const std::span<const uint8_t> Fact = FunctionTemplate("fact");
  // Jump operands print as offsets from the start of the image, counted from the end of the
  // two-byte jump: 76 0E at 24 gives 24 + 2 + 14 = 40, and 7F F2 at 38 gives 38 + 2 - 14 = 26. The
  // listing ends without a ret.
  EXPECT_EQ(DisassembleImage(Fact.data(), static_cast<int32_t>(Fact.size())),
            "   0  D9 E1              fabs\n"
            "   2  D9 FC              frndint\n"
            "   4  83 EC 08           sub esp, 8\n"
            "   7  DB 14 24           fist dword [esp]\n"
            "  10  8B 1C 24           mov ebx, dword [esp]\n"
            "  13  83 C4 08           add esp, 8\n"
            "  16  99                 cdq\n"
            "  17  D9 E8              fld1\n"
            "  19  D9 E8              fld1\n"
            "  21  83 FB 01           cmp ebx, 1\n"
            "  24  76 0E              jbe 40\n"
            "  26  D8 CA              fmul st(0), st(2)\n"
            "  28  D9 CA              fxch st(2)\n"
            "  30  D8 E1              fsub st(0), st(1)\n"
            "  32  D9 CA              fxch st(2)\n"
            "  34  4B                 dec ebx\n"
            "  35  83 FB 01           cmp ebx, 1\n"
            "  38  7F F2              jg 26\n"
            "  40  DD D9              fstp st(1)\n"
            "  42  DD D9              fstp st(1)\n");
}

// Walks each template from its first byte by decoded lengths, so one wrong length puts every later
// step out of place.
TEST(X86InstructionsTest, EveryBuiltInTemplateDecodesCompletely) {
  for (const char* Name : {"sin", "cos", "tan", "cotan", "arcsin", "arccos", "arctan", "sinh",
                           "cosh", "tanh", "arcsinh", "arccosh", "arctanh", "log10", "log2", "log",
                           "ln", "exp", "sqr", "sqrt", "abs", "sign", "negate", "step", "rect",
                           "fact", "bico"}) {
    // A failed ASSERT leaves the whole test and the names after it go unchecked; the trace tells
    // which template stopped it.
    SCOPED_TRACE(Name);
    const std::span<const uint8_t> T = FunctionTemplate(Name);
    const auto Length = static_cast<int32_t>(T.size());
    // Without this an empty template would skip the loop and still meet the final check with 0 ==
    // 0.
    ASSERT_GT(Length, 0);
    int32_t Offset = 0;
    while (Offset < Length) {
      TInstruction I;
      // Must be an ASSERT: the lines below follow I.Form and advance by I.Length, which count only
      // after a successful decode.
      ASSERT_EQ(DecodeInstruction(T.data(), Length, Offset, I), TDecodeResult::Ok)
          << "at " << Offset << "\n" << DisassembleImage(T.data(), Length);
      if (I.Form->Kind == TFormKind::ShortJump) {
        EXPECT_GE(I.Target, 0);
        // A target equal to Length is allowed: the jump then lands just behind the last byte. Only
        // the range is checked, not that the target is the start of an instruction.
        EXPECT_LE(I.Target, Length);
      }
      Offset += I.Length;
    }
    // The loop also ends when the last instruction reaches beyond the template; only equality
    // shows that it stopped exactly at the end.
    EXPECT_EQ(Offset, Length);
  }
}

TEST(X86InstructionsTest, FormsPrintInIntelSyntax) {
  struct Row {
    int32_t Offset;  // where the instruction stands, for jump targets
    std::vector<uint8_t> Code;
    const char* Text;
  };
  // Byte-sized displacements and immediates are signed, which is why +120 fits one byte (78), +130
  // needs the four-byte form, and F0 prints as -16. Relative jumps add the instruction's own
  // length as well: the je at 12 is six bytes long, so 12 + 6 + 173 = 191, and the loop at 22
  // gives 22 + 2 - 10 = 14.
  const Row Rows[] = {
      {0, Bytes({0xDB, 0x68, 0x78}), "fld tbyte [eax+120]"},
      {0, Bytes({0xDB, 0xA8, 0x82, 0x00, 0x00, 0x00}), "fld tbyte [eax+130]"},
      {0, Bytes({0xDB, 0x2E}), "fld tbyte [esi]"},
      {0, Bytes({0xDB, 0xAE, 0x82, 0x00, 0x00, 0x00}), "fld tbyte [esi+130]"},
      {0, Bytes({0xDB, 0x3D, 0x50, 0x00, 0x00, 0x10}), "fstp tbyte [0x10000050]"},
      {0, Bytes({0xDB, 0x6F, 0x14}), "fld tbyte [edi+20]"},
      {0, Bytes({0xDB, 0x2C, 0x0B}), "fld tbyte [ebx+ecx]"},
      {0, Bytes({0xDB, 0x2B}), "fld tbyte [ebx]"},
      {0, Bytes({0xDB, 0x04, 0x24}), "fild dword [esp]"},
      {0, Bytes({0xDB, 0x5C, 0x24, 0x08}), "fistp dword [esp+8]"},
      {0, Bytes({0xDB, 0x7C, 0x24, 0x18}), "fstp tbyte [esp+24]"},
      {0, Bytes({0xDB, 0x15, 0x64, 0x00, 0x00, 0x10}), "fist dword [0x10000064]"},
      {0, Bytes({0x3B, 0x5C, 0x24, 0x08}), "cmp ebx, dword [esp+8]"},
      {0, Bytes({0x8B, 0x05, 0x64, 0x00, 0x00, 0x10}), "mov eax, dword [0x10000064]"},
      {0, Bytes({0xFF, 0x15, 0x64, 0x00, 0x00, 0x10}), "call dword [0x10000064]"},
      {0, Bytes({0x68, 0x05, 0x00, 0x00, 0x00}), "push 5"},
      {0, Bytes({0x68, 0x28, 0x00, 0x00, 0x10}), "push 0x10000028"},
      {0, Bytes({0xBA, 0x03, 0x00, 0x00, 0x00}), "mov edx, 3"},
      {0, Bytes({0xBF, 0x00, 0x00, 0x00, 0x10}), "mov edi, 0x10000000"},
      {0, Bytes({0x89, 0xC6}), "mov esi, eax"},
      {0, Bytes({0x8B, 0xC0}), "mov eax, eax"},
      {0, Bytes({0x83, 0xEC, 0x22}), "sub esp, 34"},
      {0, Bytes({0x83, 0xE4, 0xF0}), "and esp, -16"},
      {0, Bytes({0x31, 0xC9}), "xor ecx, ecx"},
      {0, Bytes({0xD1, 0xE8}), "shr eax, 1"},
      {0, Bytes({0x4A}), "dec edx"},
      {0, Bytes({0x56}), "push esi"},
      {0, Bytes({0x5B}), "pop ebx"},
      {0, Bytes({0x99}), "cdq"},
      {0, Bytes({0x9E}), "sahf"},
      {0, Bytes({0xDF, 0xE0}), "fnstsw ax"},
      {0, Bytes({0xDE, 0xD9}), "fcompp"},
      {0, Bytes({0xDC, 0xE9}), "fsub st(1), st(0)"},
      {0, Bytes({0xDE, 0xE1}), "fsubrp st(1), st(0)"},
      {0, Bytes({0xDE, 0xF1}), "fdivrp st(1), st(0)"},
      {0, Bytes({0xD8, 0xD1}), "fcom st(1)"},
      {0, Bytes({0xDD, 0xD8}), "fstp st(0)"},
      {0, Bytes({0xD9, 0xF2}), "fptan"},
      {12, Bytes({0x0F, 0x84, 0xAD, 0x00, 0x00, 0x00}), "je 191"},
      {22, Bytes({0xE2, 0xF6}), "loop 14"},
      {118, Bytes({0x77, 0xAA}), "ja 34"},
      {36, Bytes({0xEB, 0x08}), "jmp 46"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Text);
    // The filler only moves the instruction to its offset; decoding starts behind it, so just the
    // number of bytes matters.
    std::vector<uint8_t> Code(static_cast<size_t>(R.Offset), 0x90);
    Code.insert(Code.end(), R.Code.begin(), R.Code.end());
    TInstruction I;
    ASSERT_EQ(DecodeInstruction(Code.data(), static_cast<int32_t>(Code.size()), R.Offset, I),
              TDecodeResult::Ok);
    // The row holds exactly one instruction, so a displacement or immediate read too short or too
    // long shows up here even if the text matches.
    EXPECT_EQ(I.Length, static_cast<int32_t>(R.Code.size()));
    EXPECT_EQ(FormatInstruction(I), R.Text);
  }
}

TEST(X86InstructionsTest, UnknownAndCutOffBytesPrintAsData) {
  // syscall, int3, a lone fld tbyte [a32] cut off after two address bytes.
  const std::vector<uint8_t> Code = Bytes({0x0F, 0x05, 0xD9, 0xE8, 0xCC, 0xDB, 0x2D, 0x00, 0x10});
  // After a byte that starts no complete form the listing moves on by one byte, not by a guessed
  // length. That is how it finds fld1 again at 2, and why the cut-off fld comes out as four
  // separate db lines.
  EXPECT_EQ(DisassembleImage(Code.data(), static_cast<int32_t>(Code.size())),
            "   0  0F                 db 0F\n"
            "   1  05                 db 05\n"
            "   2  D9 E8              fld1\n"
            "   4  CC                 db CC\n"
            "   5  DB                 db DB\n"
            "   6  2D                 db 2D\n"
            "   7  00                 db 00\n"
            "   8  10                 db 10\n");
  TInstruction I;
  EXPECT_EQ(DecodeInstruction(Code.data(), 9, 0, I), TDecodeResult::Unknown);
  // The listing prints both failures alike, but the decoder tells them apart: here the opening
  // bytes match a form that needs six bytes and only four remain.
  EXPECT_EQ(DecodeInstruction(Code.data(), 9, 5, I), TDecodeResult::Truncated);
  // An offset equal to the length leaves no byte to judge, and that counts as Truncated, not
  // Unknown.
  EXPECT_EQ(DecodeInstruction(Code.data(), 9, 9, I), TDecodeResult::Truncated);
}

TEST(X86InstructionsTest, ReservedX87EncodingsAreNotForms) {
  // D9 /1 memory, DB /4 memory and D9 D8 do not exist; fninit is left out.
  for (const std::vector<uint8_t>& Code :
       {Bytes({0xD9, 0x08}), Bytes({0xDB, 0x20}), Bytes({0xD9, 0xD8}), Bytes({0xDB, 0xE3})}) {
    TInstruction I;
    // Two bytes must be enough to reject these; Truncated would mean that the decoder had taken
    // them for the start of a longer form.
    EXPECT_EQ(DecodeInstruction(Code.data(), 2, 0, I), TDecodeResult::Unknown)
        << DisassembleImage(Code.data(), 2);
  }
}

TEST(X86InstructionsTest, WrittenRegisters) {
  struct Row {
    std::vector<uint8_t> Code;
    // The register number, or -1 when the instruction reports none.
    int Written;
  };
  // The opcode alone does not decide the answer: 83 EC and 83 FB share it, yet sub writes its
  // register and cmp does not. For 89 the destination is the r/m field, for 8B the reg field.
  // Implicit changes of esp are not reported, so push edx gives -1 and pop ecx gives only ecx.
  const Row Rows[] = {
      {Bytes({0x4B}), rEBX},                    // dec ebx
      {Bytes({0xBB, 0, 0, 0, 0}), rEBX},        // mov ebx, imm32
      {Bytes({0x8B, 0x1C, 0x24}), rEBX},        // mov ebx, dword [esp]
      {Bytes({0x89, 0xC6}), rESI},              // mov esi, eax
      {Bytes({0x83, 0xEC, 0x08}), rESP},        // sub esp, 8
      {Bytes({0x83, 0xFB, 0x01}), -1},          // cmp ebx, 1
      {Bytes({0x3B, 0x5C, 0x24, 0x08}), -1},    // cmp ebx, dword [esp+8]
      {Bytes({0xDF, 0xE0}), rEAX},              // fnstsw ax
      {Bytes({0x99}), rEDX},                    // cdq
      {Bytes({0x59}), rECX},                    // pop ecx
      {Bytes({0x52}), -1},                      // push edx
      {Bytes({0xDB, 0x28}), -1},                // fld tbyte [eax]
  };
  for (const Row& R : Rows) {
    TInstruction I;
    ASSERT_EQ(DecodeInstruction(R.Code.data(), static_cast<int32_t>(R.Code.size()), 0, I),
              TDecodeResult::Ok);
    // Set after the decode because the text is made from I, so a failed decode above is reported
    // without it.
    SCOPED_TRACE(FormatInstruction(I));
    EXPECT_EQ(I.WrittenRegister(), R.Written);
  }
}

}  // namespace
