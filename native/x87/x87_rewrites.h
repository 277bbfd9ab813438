// Runs of x87 forms in a code image that another run computes more exactly
// (the built-in templates of exp and its family, the inverse hyperbolic
// functions, arcsin and arccos): the translation writes the replacement, or
// a kernel call, in their place; the image keeps its bytes. A replacement has the same effect
// on the x87 stack as its pattern, never holds more registers than the
// pattern at its deepest, changes no CPU register the pattern does not (it
// saves what it borrows), and reads memory only where the pattern does or in
// its own bytes (constants behind a jump, RIP-relative).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix {

struct TRewrite {
  const char* Name;
  const uint8_t* Pattern;  // whole instructions
  size_t PatternSize;
  const uint8_t* Replacement;
  size_t ReplacementSize;
  // In place of Replacement: a call of this kernel routine with the
  // pattern's Arguments from the top of the x87 stack (native/math/kernel_call.h).
  int32_t (*Routine)(uint8_t* Area);
  size_t Arguments;
};

// The rewrite whose pattern starts at Image[Offset], if any (longest first:
// exp's pattern is the head of sinh, cosh and tanh).
const TRewrite* RewriteAt(const uint8_t* Image, int32_t Offset, int32_t Length);

// Every rewrite, for tests.
const TRewrite* RewritesBegin();
const TRewrite* RewritesEnd();

}  // namespace quorix
