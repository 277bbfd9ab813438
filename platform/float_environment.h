// Holds the floating-point environment at the library's defaults for the
// lifetime of the object: 64-bit precision, round to nearest, every exception
// masked; the caller's environment (flags included) returns afterwards.
// Conversions use it so that an overflow to infinity never traps in a caller
// that unmasked the x87 exceptions, and so that their values never depend on
// the caller's precision or rounding control.
#pragma once

#include <fenv.h>
#include <fpu_control.h>

namespace quorix {

class TDefaultFloatingPoint {
 public:
  TDefaultFloatingPoint() {
    feholdexcept(&Saved_);
    fesetround(FE_TONEAREST);
    fpu_control_t Word = _FPU_DEFAULT;
    _FPU_SETCW(Word);
  }
  ~TDefaultFloatingPoint() { fesetenv(&Saved_); }
  TDefaultFloatingPoint(const TDefaultFloatingPoint&) = delete;
  TDefaultFloatingPoint& operator=(const TDefaultFloatingPoint&) = delete;

 private:
  fenv_t Saved_;
};

}  // namespace quorix
