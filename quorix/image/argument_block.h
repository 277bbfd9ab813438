// Argument-block function code: the bodies code generation writes itself,
// chosen by the catalogue's row of the function's name. Internal to code
// generation; quorix.h does not include this header.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The component's header, not a declaration of TQuorix: in a shared build
// the class takes its visibility from its first declaration.
#include "quorix/quorix.h"

namespace quorix {

// A body code generation writes for a function of an argument block that
// carries no code of its own (min, max, power, mean, the variance family):
// the function catalogue's rows point at them.
struct TBlockBody {
  std::span<const uint8_t> Bytes;
  int32_t SlotAddressOffset;  // a statistics body's patch point of the block's address A
  int32_t Kernel;             // the statistic the translation computes in its place, or -1
  bool Statistics;            // keeps the argument count in EDX (all but power)
  void (*Emit)(TQuorix& Q, const TBlockBody& Body, uint32_t SlotA);
};
struct TBlockBodies {
  TBlockBody Min, Max, Power, Mean, TVar, Variance, StdDev, PopnVariance, PopnStdDev;
};
extern const TBlockBodies kBlockBodies;

// The length of the body written for a function of this (upper-case) name,
// 0 when there is none: the size pass adds it up before emission.
int32_t GeneratedBodySize(std::string_view Name);

}  // namespace quorix
