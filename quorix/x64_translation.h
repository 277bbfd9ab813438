// Translation of the 32-bit code image into x86-64 code (internal to the
// component; the tests and tools use it directly).
#pragma once

#include <cstdint>
#include <vector>

#include "quorix/code_facts.h"

// Translates Image[0..Length) into x86-64 code that will run at NativeBase:
// the entry moves the values' address from RDI to RAX, absolute data addresses
// become RIP-relative, jumps are re-targeted, forms whose meaning changes in
// 64-bit mode are rewritten, external calls follow the System V ABI, and fsin,
// fcos, fptan and fsincos give a NaN for arguments beyond their range. Raises
// ETranslationError, naming the offset and the bytes, for a form it does not know.
std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts,
                                    uintptr_t NativeBase);

// The same for code whose address is not known yet: absolute addresses take the
// [disp32] form, valid wherever the code lands. Never shorter than the
// translation for a known address, so its size is enough room for that one.
std::vector<uint8_t> TranslateToX64(const uint8_t* Image, int32_t Length, const TCodeFacts& Facts);

// LAHF and SAHF in 64-bit mode (CPUID 0x80000001, ECX bit 0); asked once.
bool CpuHasLahfSahf();
