// Inside the back end: the constant pool and the options of one translation.
#pragma once

#include <cstdint>
#include <vector>

#include "native/code_facts.h"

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

// LAHF and SAHF in 64-bit mode (CPUID 0x80000001, ECX bit 0); asked once.
bool CpuHasLahfSahf();
