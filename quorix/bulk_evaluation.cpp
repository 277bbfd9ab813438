// Bulk evaluation: one compiled formula over columns of values. The rows go
// in blocks to an engine that runs a whole block in one call; the blocks
// spread over threads (bulk_threads), each block under the caller's x87
// control word.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quorix/bulk_threads.h"
#include "quorix/column_entries.h"
#include "quorix/quorix.h"
#include "quorix/vector_columns.h"

namespace quorix {

namespace {

// Rows per block: enough that the call and the frame set-up vanish beside
// the rows, few enough that the blocks of a million rows balance over the
// threads and a block's columns stay in the cache.
constexpr size_t kBlockRows = 4096;
// A formula whose temporaries take more stack than this runs on the caller's
// thread only: a pool thread's stack is smaller than a program's main stack.
constexpr int32_t kLargestFrameOnPool = 1 << 20;

constexpr uint16_t kInvalidOperation = 0x0001;
constexpr uint16_t kZeroDivide = 0x0004;
constexpr uint16_t kOverflow = 0x0008;
constexpr uint16_t kStackFault = 0x0040;  // an x87 stack over- or underflow
constexpr uint16_t kAllExceptionMasks = 0x003F;
constexpr uint16_t kFaults = kInvalidOperation | kZeroDivide | kOverflow | kStackFault;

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

// Everything is checked before the first row runs, so that a bad call writes nothing.
template <class TValue>
void CheckArguments(const TQuorix& Component, const TValue* const* Columns, size_t Count, const TValue* Results) {
  if (!Component.IsCompiled()) throw EArgumentError("CalcColumns: the formula is not compiled");
  if (Count == 0) return;
  if (Results == nullptr) throw EArgumentError("CalcColumns: Results is null");
  const auto Parameters = static_cast<size_t>(Component.Parameters().Count());
  if (Parameters > 0 && Columns == nullptr) throw EArgumentError("CalcColumns: Columns is null");
  for (size_t J = 0; J < Parameters; ++J) {
    if (Columns[J] == nullptr) throw EArgumentError("CalcColumns: column " + std::to_string(J) + " is null");
  }
}

[[noreturn]] void RaiseFault(uint16_t Status, size_t Row) {
  const std::string Where = " in row " + std::to_string(Row);
  if ((Status & (kInvalidOperation | kStackFault)) != 0) {
    throw EInvalidOp("Invalid floating point operation" + Where);
  }
  if ((Status & kZeroDivide) != 0) throw EZeroDivide("Floating point division by zero" + Where);
  throw EOverflow("Floating point overflow" + Where);
}

// One call of CalcColumns: what every block reads and writes.
template <class TValue>
struct TColumnsJob {
  const TQuorix* Component;
  const TValue* const* Columns;
  TValue* Results;
  size_t Parameters;
};

// An engine runs the rows [First, First + Rows) of a job, Rows at least 1,
// and leaves the x87 stack empty; its results are those of the per-row
// entries. ChooseEngine is the one place that picks one, from the component
// and the options; a further engine (another precision, another instruction
// set) joins there.
template <class TValue>
using TBlockEngine = void (*)(const TColumnsJob<TValue>& Job, size_t First, size_t Rows);

// The native entry for columns: the whole block in one call.
template <class TValue>
TColumnsEntry ColumnsEntryOf(const TQuorix& Component);
template <>
TColumnsEntry ColumnsEntryOf<double>(const TQuorix& Component) {
  return ColumnEntriesOf(Component).ForDouble;
}
template <>
TColumnsEntry ColumnsEntryOf<long double>(const TQuorix& Component) {
  return ColumnEntriesOf(Component).ForExtended;
}

template <class TValue>
void RunNativeBlock(const TColumnsJob<TValue>& Job, size_t First, size_t Rows) {
  constexpr size_t kSmallBlock = 16;
  const void* Small[kSmallBlock];
  std::vector<const void*> Large;
  const void** Block = Small;
  if (Job.Parameters + 1 > kSmallBlock) {
    Large.resize(Job.Parameters + 1);
    Block = Large.data();
  }
  Block[0] = Job.Results + First;
  for (size_t J = 0; J < Job.Parameters; ++J) Block[J + 1] = Job.Columns[J] + First;
  ColumnsEntryOf<TValue>(*Job.Component)(Block, Rows);
}

// A formula whose code reads its values itself has no entry for columns:
// its rows go one by one through Calc, the values packed as Extended (a
// double converts exactly, so this is CalcDouble's value too).
template <class TValue>
void RunRowByRow(const TColumnsJob<TValue>& Job, size_t First, size_t Rows) {
  std::vector<Extended> Packed(Job.Parameters + 1);
  const auto High = static_cast<int32_t>(Job.Parameters) - 1;
  for (size_t Row = First; Row < First + Rows; ++Row) {
    for (size_t J = 0; J < Job.Parameters; ++J) Packed[J] = static_cast<long double>(Job.Columns[J][Row]);
    Job.Results[Row] = static_cast<TValue>(Job.Component->Calc(Packed.data(), High));
  }
}

template <class TValue>
TBlockEngine<TValue> ChooseEngine(const TQuorix& Component, const TBulkOptions& /*Options*/) {
  if (ColumnsEntryOf<TValue>(Component) != nullptr) return &RunNativeBlock<TValue>;
  return &RunRowByRow<TValue>;
}

// The first row of the block at First whose evaluation faults, and its
// status: the rows again, one by one, through the same engine (a row's
// result and flags depend on its values alone). The caller has masked the
// exceptions.
template <class TValue>
void RaiseFirstFault(const TColumnsJob<TValue>& Job, TBlockEngine<TValue> Engine, size_t First, size_t Rows,
                     uint16_t CallerControl) {
  for (size_t Row = First; Row < First + Rows; ++Row) {
    ClearStatus();
    Engine(Job, Row, 1);
    const uint16_t Status = StatusWord() & kFaults;
    if (Status != 0) {
      ClearStatus();
      SetControlWord(CallerControl);
      RaiseFault(Status, Row);
    }
  }
}

template <class TValue>
void RunColumns(const TQuorix& Component, const TValue* const* Columns, size_t Count, TValue* Results,
                const TBulkOptions& Options) {
  CheckArguments(Component, Columns, Count, Results);
  if (Count == 0) return;
  const TColumnsJob<TValue> Job{&Component, Columns, Results, static_cast<size_t>(Component.Parameters().Count())};
  const TBlockEngine<TValue> Engine = ChooseEngine<TValue>(Component, Options);
  const uint16_t CallerControl = ControlWord();
  // Checked: the rows run masked, as CalcChecked runs, and the flags tell afterwards.
  const uint16_t RunControl = Options.Checked ? static_cast<uint16_t>(CallerControl | kAllExceptionMasks) : CallerControl;

  if (Job.Parameters == 0) {
    // One value for every row.
    SetControlWord(RunControl);
    if (Options.Checked) ClearStatus();
    Engine(Job, 0, 1);
    const uint16_t Status = Options.Checked ? StatusWord() & kFaults : 0;
    if (Options.Checked) ClearStatus();
    SetControlWord(CallerControl);
    std::fill(Results + 1, Results + Count, Results[0]);
    if (Status != 0) RaiseFault(Status, 0);
    return;
  }

  unsigned Threads = Options.Threads == 0 ? HardwareThreads() : Options.Threads;
  if (Component.NativeFrameSize > kLargestFrameOnPool) Threads = 1;
  constexpr size_t kNoFault = std::numeric_limits<size_t>::max();
  std::atomic<size_t> FirstFaultingBlock{kNoFault};
  const std::thread::id CallerThread = std::this_thread::get_id();
  ForEachBlock(Count, kBlockRows, Threads, [&](size_t First, size_t Rows) {
    // Each thread keeps its own control word; the block runs under the
    // caller's. A pool thread's flags go first: a flag left pending from an
    // earlier masked run would trap the moment a word unmasks it. The
    // caller's own flags stay, as the per-row entries leave them.
    const bool PoolThread = std::this_thread::get_id() != CallerThread;
    const uint16_t ThreadControl = ControlWord();
    if (PoolThread || Options.Checked) ClearStatus();
    SetControlWord(RunControl);
    Engine(Job, First, Rows);
    if (Options.Checked) {
      const bool Faulted = (StatusWord() & kFaults) != 0;
      size_t Known = FirstFaultingBlock.load(std::memory_order_relaxed);
      while (Faulted && First < Known && !FirstFaultingBlock.compare_exchange_weak(Known, First)) {
      }
    }
    if (PoolThread || Options.Checked) ClearStatus();
    SetControlWord(ThreadControl);
  });
  const size_t Faulting = FirstFaultingBlock.load();
  if (Faulting == kNoFault) return;
  SetControlWord(RunControl);
  RaiseFirstFault(Job, Engine, Faulting, std::min(kBlockRows, Count - Faulting), CallerControl);
  // A fault the rows showed once must show again.
  ClearStatus();
  SetControlWord(CallerControl);
  throw EInvalidOp("CalcColumns: a faulting row did not fault again");
}

}  // namespace

void TQuorix::CalcColumns(const double* const* Columns, size_t Count, double* Results,
                          const TBulkOptions& Options) const {
  if (Options.Precision == TBulkPrecision::Double) {
    CheckArguments(*this, Columns, Count, Results);
    if (Count == 0) return;
    if (RunVectorColumns(*this, Columns, Count, Results, Options)) return;
  }
  RunColumns(*this, Columns, Count, Results, Options);
}

void TQuorix::CalcColumns(const long double* const* Columns, size_t Count, long double* Results,
                          const TBulkOptions& Options) const {
  RunColumns(*this, Columns, Count, Results, Options);
}

}  // namespace quorix
