// Bulk evaluation: one compiled formula over columns of values.
#include <cstdint>
#include <string>

#include "quorix/quorix.h"

namespace quorix {

namespace {

constexpr uint16_t kInvalidOperation = 0x0001;
constexpr uint16_t kZeroDivide = 0x0004;
constexpr uint16_t kOverflow = 0x0008;
constexpr uint16_t kStackFault = 0x0040;
constexpr uint16_t kAllExceptionMasks = 0x003F;
constexpr uint16_t kFaults = kInvalidOperation | kZeroDivide | kOverflow | kStackFault;

// Everything is checked before the first row runs, so that a bad call writes nothing.
template <class TValue>
void CheckArguments(const TQuorix& Component, const TValue* const* Columns, size_t Count,
                    const TValue* Results) {
  if (!Component.IsCompiled()) throw EArgumentError("CalcColumns: the formula is not compiled");
  if (Count == 0) return;
  if (Results == nullptr) throw EArgumentError("CalcColumns: Results is null");
  const auto Parameters = static_cast<size_t>(Component.Parameters().Count());
  if (Parameters > 0 && Columns == nullptr) throw EArgumentError("CalcColumns: Columns is null");
  for (size_t J = 0; J < Parameters; ++J) {
    if (Columns[J] == nullptr) throw EArgumentError("CalcColumns: column " + std::to_string(J) + " is null");
  }
}

uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
void SetControlWord(uint16_t Word) { asm volatile("fldcw %0" : : "m"(Word) : "memory"); }
void ClearStatus() { asm volatile("fnclex" : : : "memory"); }
uint16_t StatusWord() {
  uint16_t Status = 0;
  asm volatile("fnstsw %0" : "=m"(Status) : : "memory");
  return Status;
}

[[noreturn]] void RaiseFault(uint16_t Status, size_t Row) {
  const std::string Where = " in row " + std::to_string(Row);
  if ((Status & (kInvalidOperation | kStackFault)) != 0) {
    throw EInvalidOp("Invalid floating point operation" + Where);
  }
  if ((Status & kZeroDivide) != 0) throw EZeroDivide("Floating point division by zero" + Where);
  throw EOverflow("Floating point overflow" + Where);
}

// One row: its values gathered into the form the entry reads, the result stored.
void EvaluateRow(const TQuorix& Component, const double* const* Columns, size_t Parameters, size_t Row,
                 double* Results, Extended* Packed) {
  for (size_t J = 0; J < Parameters; ++J) Packed[J] = static_cast<long double>(Columns[J][Row]);
  Results[Row] = static_cast<double>(Component.Calc(Packed, static_cast<int32_t>(Parameters) - 1));
}
void EvaluateRow(const TQuorix& Component, const long double* const* Columns, size_t Parameters, size_t Row,
                 long double* Results, Extended* Packed) {
  for (size_t J = 0; J < Parameters; ++J) Packed[J] = Columns[J][Row];
  Results[Row] = Component.Calc(Packed, static_cast<int32_t>(Parameters) - 1);
}

template <class TValue>
void RunColumns(const TQuorix& Component, const TValue* const* Columns, size_t Count, TValue* Results,
                const TBulkOptions& Options) {
  CheckArguments(Component, Columns, Count, Results);
  if (Count == 0) return;
  const auto Parameters = static_cast<size_t>(Component.Parameters().Count());
  std::vector<Extended> Packed(Parameters + 1);
  if (!Options.Checked) {
    for (size_t Row = 0; Row < Count; ++Row) EvaluateRow(Component, Columns, Parameters, Row, Results, Packed.data());
    return;
  }
  const uint16_t CallerControl = ControlWord();
  SetControlWord(CallerControl | kAllExceptionMasks);
  bool Faulted = false;
  size_t FirstRow = 0;
  uint16_t FirstStatus = 0;
  for (size_t Row = 0; Row < Count; ++Row) {
    ClearStatus();
    EvaluateRow(Component, Columns, Parameters, Row, Results, Packed.data());
    const uint16_t Status = StatusWord() & kFaults;
    if (Status != 0 && !Faulted) {
      Faulted = true;
      FirstRow = Row;
      FirstStatus = Status;
    }
  }
  ClearStatus();
  SetControlWord(CallerControl);
  if (Faulted) RaiseFault(FirstStatus, FirstRow);
}

}  // namespace

void TQuorix::CalcColumns(const double* const* Columns, size_t Count, double* Results,
                          const TBulkOptions& Options) const {
  RunColumns(*this, Columns, Count, Results, Options);
}

void TQuorix::CalcColumns(const long double* const* Columns, size_t Count, long double* Results,
                          const TBulkOptions& Options) const {
  RunColumns(*this, Columns, Count, Results, Options);
}

}  // namespace quorix
