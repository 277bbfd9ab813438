// Evaluation with the x87 exceptions masked, the faults read from the status
// word afterwards and raised as exceptions of the platform; the count of the
// values Evaluate is given.
#include <cstdint>
#include <string>
#include <vector>

#include "quorix/floating_point_faults.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

constexpr uint16_t kAllExceptionMasks = 0x003F;

}  // namespace

void RaiseFloatingPointFaults(uint16_t Status) {
  if ((Status & (kFaultInvalidOperation | kFaultStack)) != 0) {
    throw EInvalidOp("Invalid floating point operation");
  }
  if ((Status & kFaultZeroDivide) != 0) throw EZeroDivide("Floating point division by zero");
  if ((Status & kFaultOverflow) != 0) throw EOverflow("Floating point overflow");
}

// Evaluate packs exactly the values it is given; the code would read the
// missing ones from whatever lies beyond them.
void TQuorix::CheckValueCount(size_t Given) const {
  const auto Needed = static_cast<size_t>(Parameters().Count());
  if (Given >= Needed) return;
  throw EParametersError("Not enough values: " + std::to_string(Needed) + " parameters, " +
                         std::to_string(Given) + " given");
}

int32_t TQuorix::PackByName(const TValuesByName& Values, Extended* Packed) const {
  const TStringList& Names = Parameters();
  std::vector<bool> Given(static_cast<size_t>(Names.Count()), false);
  for (const TNamedValue& Value : Values) {
    const std::string Upper = UpperCase(Value.Name);
    const int32_t Index = Names.IndexOf(Upper);
    if (Index < 0) throw EParametersError("The formula has no parameter " + Upper);
    if (Given[static_cast<size_t>(Index)]) throw EParametersError("Parameter " + Upper + " given twice");
    Given[static_cast<size_t>(Index)] = true;
    Packed[Index] = Value.Value;
  }
  for (int32_t I = 0; I < Names.Count(); ++I) {
    if (!Given[static_cast<size_t>(I)]) throw EParametersError("No value for parameter " + Names[I]);
  }
  return Names.Count() - 1;
}

long double TQuorix::CalcChecked(const Extended* Values, int32_t High) const {
  uint16_t CallerControl = 0;
  asm volatile("fnstcw %0" : "=m"(CallerControl));
  const uint16_t Masked = CallerControl | kAllExceptionMasks;
  asm volatile("fldcw %0\n\tfnclex" : : "m"(Masked) : "memory");
  const long double Result = Calc(Values, High);
  uint16_t Status = 0;
  asm volatile("fnstsw %0\n\tfnclex" : "=m"(Status) : : "memory");
  asm volatile("fldcw %0" : : "m"(CallerControl) : "memory");
  RaiseFloatingPointFaults(Status);
  return Result;
}

}  // namespace quorix
