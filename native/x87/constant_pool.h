// The constant pool of a formula: each compile-time value that an 8-byte or a
// 4-byte integer load gives exactly, once. Such loads cost about a third of
// fld tbyte on current processors.
#pragma once

#include <cstdint>
#include <vector>

#include "native/code_facts.h"

namespace quorix {

// A narrowed load of a constant slot: the value sits in the constant pool at
// PoolOffset and is loaded with Opcode /Digit (fild dword, fld qword). A
// PoolOffset of -1 keeps the 10-byte load from the data area.
struct TNarrowLoad {
  uint8_t Opcode = 0;
  uint8_t Digit = 0;
  int32_t PoolOffset = -1;
};

// The pool's bytes (doubles first, 8-byte aligned, then the integers) and one
// load per TCodeFacts::ConstantLoads entry, parallel to it.
struct TConstantPool {
  std::vector<uint8_t> Bytes;
  std::vector<TNarrowLoad> Loads;
};
TConstantPool BuildConstantPool(const TCodeFacts& Facts);

// fld m64fp is DD /0 (the pool's doubles); fild m32int is DB /0 (its integers).
constexpr uint8_t kFldQwordOpcode = 0xDD;
constexpr uint8_t kFildDwordOpcode = 0xDB;

}  // namespace quorix
