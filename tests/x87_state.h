// Reads the x87 state a test needs to see that generated code left the
// register stack as it found it.
#pragma once

#include <cstdint>

// The x87 tag word: 0xFFFF when every register is empty. fnstenv masks the
// exceptions, so the environment is loaded back at once.
inline uint16_t X87TagWord() {
  struct {
    uint32_t Control, Status, Tag, Rest[4];
  } Environment;
  asm volatile("fnstenv %0\n\tfldenv %0" : "=m"(Environment));
  return static_cast<uint16_t>(Environment.Tag);
}
