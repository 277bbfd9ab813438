// Translation of the 32-bit code image into x86-64 code (internal to the
// component; the tests and tools use it directly).
#pragma once

#include <cstdint>
#include <vector>

#include "quorix/code_facts.h"

// A narrowed load of a constant slot: the value sits in the constant pool at
// PoolOffset and is loaded with Opcode /Digit (fild dword, fld qword). A
// PoolOffset of -1 keeps the 10-byte load from the data area.
struct TNarrowLoad {
  uint8_t Opcode = 0;
  uint8_t Digit = 0;
  int32_t PoolOffset = -1;
};

// The constant pool of a formula: each compile-time value that an 8-byte or a
// 4-byte integer load gives exactly, once; the loads are parallel to
// TCodeFacts::ConstantLoads.
struct TConstantPool {
  std::vector<uint8_t> Bytes;
  std::vector<TNarrowLoad> Loads;
};
TConstantPool BuildConstantPool(const TCodeFacts& Facts);

struct TNativeOptions {
  // 10: the values are Extended; 8: doubles, loaded with fld qword.
  int32_t ParameterWidth = 10;
  // Narrowed constant loads and the address the pool will have; none: every
  // constant keeps its 10-byte load.
  const TConstantPool* Pool = nullptr;
  uintptr_t PoolBase = 0;
};

// Translates Image[0..Length) into x86-64 code that will run at NativeBase:
// the entry moves the values' address from RDI to RAX, absolute data addresses
// become RIP-relative, jumps are re-targeted, forms whose meaning changes in
// 64-bit mode are rewritten, external calls follow the System V ABI, and fsin,
// fcos, fptan and fsincos give a NaN for arguments beyond their range. Raises
// ETranslationError, naming the offset and the bytes, for a form it does not know.
// With ParameterWidth 8 it raises ETranslationError also when the image reads
// the values other than through the recorded parameter loads.
std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                    uintptr_t NativeBase, const TNativeOptions& Options = {});

// The same for code whose address is not known yet: absolute addresses take the
// [disp32] form, valid wherever the code lands. Never shorter than the
// translation for a known address, so its size is enough room for that one.
std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts);

// LAHF and SAHF in 64-bit mode (CPUID 0x80000001, ECX bit 0); asked once.
bool CpuHasLahfSahf();
