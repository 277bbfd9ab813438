// Tokens, postfix items and tree nodes: the intermediate forms of a compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/extended.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

enum TPartKind : uint8_t {
  pkNumber = 0,
  pkComma = 1,
  pkKonstante = 2,
  pkConstant = 3,
  pkOpenBracket = 4,
  pkCloseBracket = 5,
  pkOperator = 6,
  pkParameter = 7,
  pkFunction = 8,
};

const char* PartKindName(TPartKind Kind);  // "pkNumber" ...

// One token; also an entry of the operator stack.
struct TPreProcPart {
  TPartKind Kind = pkNumber;
  std::string Text;  // names and operator characters, upper case
  Extended Value;    // pkNumber only
  int32_t Position = 0;  // 1-based, in the stored formula
  // The blocks come from the thread's own kept blocks (part_blocks.cpp): a
  // compile makes and drops dozens of parts.
  static void* operator new(std::size_t Size);
  static void operator delete(void* Block, std::size_t Size) noexcept;
};

// One postfix item. Position is the position of the token it came from (an
// argument-count item takes its function's), so the tree builder can report
// where a formula fails.
struct TUPNPart {
  std::string Text;
  Extended Value;
  TPartKind Kind = pkNumber;  // after the 10-byte value, in its padding: 56 bytes an item, not 64
  int32_t Index = 0;
  int32_t Position = 0;
  // As TPreProcPart's.
  static void* operator new(std::size_t Size);
  static void operator delete(void* Block, std::size_t Size) noexcept;
};

// X11's <X11/X.h> defines Above and Below as macros; the node's fields keep
// their names in a program that included it first.
#pragma push_macro("Above")
#pragma push_macro("Below")
#undef Above
#undef Below

// One tree node. Children: operator [left, right]; function [last .. first
// argument]. The node owns its child list, not the children.
struct TResortedList {
  TUPNPart* UPNPart = nullptr;
  std::unique_ptr<std::vector<TResortedList*>> Children;
  TResortedList* Above = nullptr;
  TResortedList* Below = nullptr;
  // As TPreProcPart's.
  static void* operator new(std::size_t Size);
  static void operator delete(void* Block, std::size_t Size) noexcept;
};

#pragma pop_macro("Below")
#pragma pop_macro("Above")

}  // namespace quorix

#pragma GCC visibility pop
