// CalcIEEE: one row in IEEE double, the vector engine's program run on the
// row alone (every lane holds it), which is what CalcColumns in Double
// precision gives the row in any run; the x87 code's value rounded to
// double where the vector engine does not run the formula.
#include <cstdint>

#include "native/vector/vector_engine.h"
#include "quorix/floating_point_faults.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_columns.h"

namespace quorix {

namespace {

constexpr uint16_t kAllExceptionMasks = 0x003F;
constexpr uint16_t kFaults = kFaultInvalidOperation | kFaultZeroDivide | kFaultOverflow | kFaultStack;

// The x87 code, as CalcColumns runs it for doubles: CalcDouble's 80-bit
// value rounded once to double, under the caller's control word (checked:
// with every exception masked, the status read afterwards, the double's
// own overflow included).
double X87Row(const TQuorix& Component, const double* Values, int32_t High, bool Checked) {
  if (!Checked) return static_cast<double>(Component.CalcDouble(Values, High));
  uint16_t CallerControl = 0;
  asm volatile("fnstcw %0" : "=m"(CallerControl));
  const auto Masked = static_cast<uint16_t>(CallerControl | kAllExceptionMasks);
  asm volatile("fldcw %0\n\tfnclex" : : "m"(Masked) : "memory");
  volatile double Result = static_cast<double>(Component.CalcDouble(Values, High));
  uint16_t Status = 0;
  asm volatile("fnstsw %0\n\tfnclex" : "=m"(Status) : : "memory");
  asm volatile("fldcw %0" : : "m"(CallerControl) : "memory");
  RaiseFloatingPointFaults(static_cast<uint16_t>(Status & kFaults));
  return Result;
}

double IeeeRow(const TQuorix& Component, const double* Values, int32_t High, bool Checked) {
  if (!Component.IsCompiled()) throw EArgumentError("CalcIEEE: the formula is not compiled");
  const TVectorProgram* Program = VectorProgramOf(Component, Checked);
  if (Program == nullptr) return X87Row(Component, Values, High, Checked);
  if (!Checked) return Program->RunRow(Values);
  double Result = 0;
  RaiseFloatingPointFaults(static_cast<uint16_t>(Program->RunRowChecked(Values, Result)));
  return Result;
}

}  // namespace

double TQuorix::CalcIEEE(const double* Values, int32_t High) const { return IeeeRow(*this, Values, High, false); }

double TQuorix::CalcIEEEChecked(const double* Values, int32_t High) const {
  return IeeeRow(*this, Values, High, true);
}

}  // namespace quorix
