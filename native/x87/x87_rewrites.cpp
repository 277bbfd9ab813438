// The rewrites and their reasons. Each error bound quoted is what the
// accuracy test measures (tests/function_accuracy_test.cpp, README).
#include "native/x87/x87_rewrites.h"

#include "native/math/arc_kernels.h"
#include "native/math/exp_kernels.h"
#include "native/math/log_kernels.h"
#include "native/math/root_kernels.h"
#include "native/x87/x87_templates.h"

#include <array>
#include <cstring>
#include <iterator>

namespace quorix {

namespace {

// ---- 1 - x^2 (arcsin, arccos) -----------------------------------------------------

// x*x rounds, and near |x| = 1 the difference is little more than that
// rounding error (arccos near 1 lost half its digits).
constexpr auto kOneMinusSquare = std::to_array<uint8_t>({
    0xD9, 0xC0,  // 0 fld st(0)
    0xD8, 0xC8,  // 2 fmul st(0), st(0)
    0xD9, 0xE8,  // 4 fld1
    0xDE, 0xE1,  // 6 fsubrp st(1), st(0): 1 - x*x
});
// (1 - x)(1 + x): near |x| = 1 one factor is exact, the other and the product
// round once each.
constexpr auto kOneMinusTimesOnePlus = std::to_array<uint8_t>({
    0xD9, 0xE8,  // 0 fld1
    0xD8, 0xE1,  // 2 fsub st(0), st(1): 1 - x
    0xD9, 0xE8,  // 4 fld1
    0xD8, 0xC2,  // 6 fadd st(0), st(2): 1 + x
    0xDE, 0xC9,  // 8 fmulp st(1), st(0)
});

// ---- Templates replaced by a kernel call ---------------------------------------------

// The patterns are the component's own templates (native/x87/x87_templates.h).
//
// exp (its core is the head of sinh, cosh and tanh): 2^(x log2 e) from the
// rounded product: for x near 11356 its rounding, 2^-51 of the exponent, is
// some 8000 units of the result; and 2^n comes first, so just below the
// overflow threshold (n = 16384) it overflows though the result is finite.
// sinh, cosh and tanh also cancel in e^x - e^-x for small |x| and overflow in
// e^x before sinh, cosh or e^2x / (e^2x + 1) do. They become a call of
// native/exp_kernels (integer arithmetic, within 0.5004 units), whose Scale
// the native code's fscale applies, with that instruction's overflow and
// underflow.
//
// arcsinh, arccosh and arctanh: x + sqrt(x^2 + 1) cancels for negative x and
// rounds to 1 for small |x|, x^2 - 1 cancels near 1, x^2 overflows from
// 1e2466, (1 + a) / (1 - a) rounds near 1; the x87 forms measured 2.71, 2.78
// and 1.80 units even after mending. They become calls of native/log_kernels,
// which forms the argument of ln in 128 bits (within 0.502 units), keeps the
// sign of a zero and gives the NaN with its invalid operation outside the
// domain (arccosh of every x < 1, -2^32 and below too).
//
// ln, log2, log10 and log(x, y): fyl2x rounds, and ln and log10 multiply by
// a rounded constant after it, log(x, y) divides two rounded logarithms
// (log10 measured 1.28 units, log 1.64); they become a call of
// native/log_kernels (integer arithmetic, within 0.5032 units). Zero and
// negative x finish with the division that gives -inf and its zero divide,
// or the NaN and its invalid operation, as fyl2x did.
//
// arcsin and arccos: fpatan itself is near 0.5 units (arctan keeps it: 0.54,
// and faster than the kernel), but arcsin and arccos reach it through a
// rounded sqrt(1 - x^2) (arccos measured 1.13 units even with (1 - x)(1 + x));
// they become calls of native/arc_kernels (within 0.50 units).
//
// hypot and cbrt (the standard set): hypot's a sqrt(1 + (b/a)^2) rounds four
// times (1.93 units), cbrt's Newton step on 2^(log2|x| / 3) several (1.72):
// calls of native/root_kernels (within 0.50 units).

#define QUORIX_REWRITE(Name, Pattern, Replacement) \
  { Name, Pattern.data(), Pattern.size(), Replacement.data(), Replacement.size(), nullptr, 0 }
#define QUORIX_KERNEL(Name, Pattern, Routine, Arguments) \
  { Name, Pattern.data(), Pattern.size(), nullptr, 0, Routine, Arguments }
// Longest patterns first.
constexpr TRewrite kRewrites[] = {
    QUORIX_KERNEL("cbrt", kCbrtTemplate, &CbrtForNativeCode, 1),
    QUORIX_KERNEL("hypot", kHypotTemplate, &HypotForNativeCode, 2),
    QUORIX_KERNEL("tanh", kTanhTemplate, &TanhForNativeCode, 1),
    QUORIX_KERNEL("arctanh", kArctanhTemplate, &ArctanhForNativeCode, 1),
    QUORIX_KERNEL("sinh", kSinhTemplate, &SinhForNativeCode, 1),
    QUORIX_KERNEL("cosh", kCoshTemplate, &CoshForNativeCode, 1),
    QUORIX_KERNEL("exp", kExpCore, &ExpForNativeCode, 1),
    QUORIX_KERNEL("arcsinh", kArcsinhTemplate, &ArcsinhForNativeCode, 1),
    QUORIX_KERNEL("arccosh", kArccoshTemplate, &ArccoshForNativeCode, 1),
    QUORIX_KERNEL("log", kLogTemplate, &LogBaseForNativeCode, 2),
    QUORIX_KERNEL("log10", kLog10Template, &Log10ForNativeCode, 1),
    QUORIX_KERNEL("ln", kLnTemplate, &LnForNativeCode, 1),
    QUORIX_KERNEL("arccos", kArccosTemplate, &ArccosForNativeCode, 1),
    QUORIX_KERNEL("arcsin", kArcsinTemplate, &ArcsinForNativeCode, 1),
    QUORIX_REWRITE("1 - x^2", kOneMinusSquare, kOneMinusTimesOnePlus),
    QUORIX_KERNEL("log2", kLog2Template, &Log2ForNativeCode, 1),
};
#undef QUORIX_KERNEL
#undef QUORIX_REWRITE

}  // namespace

const TRewrite* RewriteAt(const uint8_t* Image, int32_t Offset, int32_t Length) {
  // Most steps start no run: the bytes that can start one spare the others
  // every comparison.
  static const std::array<bool, 256> Starts = [] {
    std::array<bool, 256> First{};
    for (const TRewrite& R : kRewrites) {
      if (R.PatternSize > 0) First[R.Pattern[0]] = true;
    }
    return First;
  }();
  if (Offset >= Length || !Starts[Image[Offset]]) return nullptr;
  for (const TRewrite& R : kRewrites) {
    if (static_cast<size_t>(Length - Offset) < R.PatternSize) continue;
    if (std::memcmp(Image + Offset, R.Pattern, R.PatternSize) == 0) return &R;
  }
  return nullptr;
}

const TRewrite* RewritesBegin() { return std::begin(kRewrites); }
const TRewrite* RewritesEnd() { return std::end(kRewrites); }

}  // namespace quorix
