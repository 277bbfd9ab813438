// The faults of an evaluation as the platform's exceptions: one rule for
// every checked entry of one row.
#pragma once

#include <cstdint>

namespace quorix {

// The bits of the x87 status word (the MXCSR's flags have the same low
// three: invalid, zero-divide, overflow).
constexpr uint16_t kFaultInvalidOperation = 0x0001;
constexpr uint16_t kFaultZeroDivide = 0x0004;
constexpr uint16_t kFaultOverflow = 0x0008;
constexpr uint16_t kFaultStack = 0x0040;  // an x87 stack over- or underflow

// Raises EInvalidOp (for an invalid operation or a stack fault), else
// EZeroDivide, else EOverflow, when Status holds one of them; returns
// otherwise.
void RaiseFloatingPointFaults(uint16_t Status);

}  // namespace quorix
