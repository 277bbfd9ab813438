// Bulk evaluation: one compiled formula over columns of values. The rows go
// in blocks to an engine that runs a whole block in one call; the blocks
// spread over threads (bulk_threads), each block under the caller's x87
// control word.
#include <algorithm>
#include <cstdint>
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
  bool Checked;
  const TVectorProgram* Vector;  // the vector engine's program, when it runs the job
};

// An engine runs the rows [First, First + Rows) of a job, Rows at least 1,
// and leaves the x87 stack empty; for a checked job it returns the faults
// the rows raised (the x87 status bits: the vector engine's MXCSR flags are
// the same bits). FirstFault finds the first row of a block that faults
// alone, or returns First + Rows when none does (a flagged block may have
// none: where the rows of a vector take different arms of an if, both arms
// run). ChooseEngine is the one place that picks an engine, from the
// component and the options.
template <class TValue>
struct TBlockEngine {
  uint16_t (*Run)(const TColumnsJob<TValue>& Job, size_t First, size_t Rows);
  size_t (*FirstFault)(const TColumnsJob<TValue>& Job, size_t First, size_t Rows, uint16_t& Faults);
  size_t BlockRows;
};

static_assert(kVectorInvalid == kInvalidOperation && kVectorZeroDivide == kZeroDivide &&
              kVectorOverflow == kOverflow);

uint16_t X87Faults(bool Checked) { return Checked ? static_cast<uint16_t>(StatusWord() & kFaults) : 0; }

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
uint16_t RunNativeBlock(const TColumnsJob<TValue>& Job, size_t First, size_t Rows) {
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
  return X87Faults(Job.Checked);
}

// A formula whose code reads its values itself has no entry for columns:
// its rows go one by one through Calc, the values packed as Extended (a
// double converts exactly, so this is CalcDouble's value too).
template <class TValue>
uint16_t RunRowByRow(const TColumnsJob<TValue>& Job, size_t First, size_t Rows) {
  std::vector<Extended> Packed(Job.Parameters + 1);
  const auto High = static_cast<int32_t>(Job.Parameters) - 1;
  for (size_t Row = First; Row < First + Rows; ++Row) {
    for (size_t J = 0; J < Job.Parameters; ++J) Packed[J] = static_cast<long double>(Job.Columns[J][Row]);
    Job.Results[Row] = static_cast<TValue>(Job.Component->Calc(Packed.data(), High));
  }
  return X87Faults(Job.Checked);
}

// The x87 code's first faulting row: the rows again, one by one, through the
// same engine (a row's result and flags depend on its values alone). The
// exceptions are masked.
template <class TValue, uint16_t (*Run)(const TColumnsJob<TValue>&, size_t, size_t)>
size_t FirstX87Fault(const TColumnsJob<TValue>& Job, size_t First, size_t Rows, uint16_t& Faults) {
  for (size_t Row = First; Row < First + Rows; ++Row) {
    ClearStatus();
    Run(Job, Row, 1);
    Faults = static_cast<uint16_t>(StatusWord() & kFaults);
    ClearStatus();
    if (Faults != 0) return Row;
  }
  return First + Rows;
}

// The vector engine: four or eight rows of doubles per instruction, under
// its own MXCSR. A block's columns stay in the level-2 cache.
constexpr size_t kVectorBlockRows = 8192;

// The block's column pointers at First, for the vector program.
template <class TFunction>
auto WithVectorBlock(const TColumnsJob<double>& Job, size_t First, TFunction&& Use) {
  constexpr size_t kSmall = 16;
  const double* Small[kSmall];
  std::vector<const double*> Large;
  const double** Block = Small;
  if (Job.Parameters > kSmall) {
    Large.resize(Job.Parameters);
    Block = Large.data();
  }
  for (size_t J = 0; J < Job.Parameters; ++J) Block[J] = Job.Columns[J] + First;
  return Use(Block);
}

uint16_t RunVectorBlock(const TColumnsJob<double>& Job, size_t First, size_t Rows) {
  const uint32_t Flags =
      WithVectorBlock(Job, First, [&](const double** Block) { return Job.Vector->Run(Block, Rows, Job.Results + First); });
  return Job.Checked ? static_cast<uint16_t>(Flags & (kVectorInvalid | kVectorZeroDivide | kVectorOverflow)) : 0;
}

// Rows one at a time, each filling a whole vector, so that an if's arms
// are those of the row alone.
size_t FirstVectorFault(const TColumnsJob<double>& Job, size_t First, size_t Rows, uint16_t& Faults) {
  uint32_t Flags = 0;
  const size_t Row = WithVectorBlock(Job, First, [&](const double** Block) {
    return Job.Vector->FirstFaultingRow(Block, Rows, kVectorInvalid | kVectorZeroDivide | kVectorOverflow, Flags);
  });
  Faults = static_cast<uint16_t>(Flags);
  return First + Row;
}

template <class TValue>
TBlockEngine<TValue> X87Engine(const TQuorix& Component) {
  if (ColumnsEntryOf<TValue>(Component) != nullptr) {
    return {&RunNativeBlock<TValue>, &FirstX87Fault<TValue, &RunNativeBlock<TValue>>, kBlockRows};
  }
  return {&RunRowByRow<TValue>, &FirstX87Fault<TValue, &RunRowByRow<TValue>>, kBlockRows};
}

// The engine of a job; sets its vector program when that engine runs it.
// Doubles in Double precision go to the vector engine unless the formula
// has no vector form or the processor no AVX2 (Engine() says which); long
// doubles ignore the precision.
TBlockEngine<double> ChooseEngine(TColumnsJob<double>& Job, const TBulkOptions& Options) {
  if (Options.Precision == TBulkPrecision::Double) {
    Job.Vector = VectorProgramOf(*Job.Component, Options.Checked);
    if (Job.Vector != nullptr) return {&RunVectorBlock, &FirstVectorFault, kVectorBlockRows};
  }
  return X87Engine<double>(*Job.Component);
}
TBlockEngine<long double> ChooseEngine(TColumnsJob<long double>& Job, const TBulkOptions& /*Options*/) {
  return X87Engine<long double>(*Job.Component);
}

template <class TValue>
void RunColumns(const TQuorix& Component, const TValue* const* Columns, size_t Count, TValue* Results,
                const TBulkOptions& Options) {
  CheckArguments(Component, Columns, Count, Results);
  if (Count == 0) return;
  TColumnsJob<TValue> Job{&Component, Columns, Results, static_cast<size_t>(Component.Parameters().Count()),
                          Options.Checked, nullptr};
  const TBlockEngine<TValue> Engine = ChooseEngine(Job, Options);
  const uint16_t CallerControl = ControlWord();
  // Checked: the rows run masked, as CalcChecked runs, and the flags tell afterwards.
  const uint16_t RunControl = Options.Checked ? static_cast<uint16_t>(CallerControl | kAllExceptionMasks) : CallerControl;

  if (Job.Parameters == 0) {
    // One value for every row.
    SetControlWord(RunControl);
    if (Options.Checked) ClearStatus();
    const uint16_t Faults = Engine.Run(Job, 0, 1);
    if (Options.Checked) ClearStatus();
    SetControlWord(CallerControl);
    std::fill(Results + 1, Results + Count, Results[0]);
    if (Faults != 0) RaiseFault(Faults, 0);
    return;
  }

  unsigned Threads = Options.Threads == 0 ? HardwareThreads() : Options.Threads;
  if (Job.Vector == nullptr && Component.NativeFrameSize > kLargestFrameOnPool) Threads = 1;
  // One mark per block, each written by the thread that ran it.
  std::vector<uint8_t> Flagged(Options.Checked ? (Count + Engine.BlockRows - 1) / Engine.BlockRows : 0);
  const std::thread::id CallerThread = std::this_thread::get_id();
  ForEachBlock(Count, Engine.BlockRows, Threads, [&](size_t First, size_t Rows) {
    // Each thread keeps its own control word; the block runs under the
    // caller's. A pool thread's flags go first: a flag left pending from an
    // earlier masked run would trap the moment a word unmasks it. The
    // caller's own flags stay, as the per-row entries leave them.
    const bool PoolThread = std::this_thread::get_id() != CallerThread;
    const uint16_t ThreadControl = ControlWord();
    if (PoolThread || Options.Checked) ClearStatus();
    SetControlWord(RunControl);
    const uint16_t Faults = Engine.Run(Job, First, Rows);
    if (Faults != 0) Flagged[First / Engine.BlockRows] = 1;
    if (PoolThread || Options.Checked) ClearStatus();
    SetControlWord(ThreadControl);
  });
  // The flagged blocks in row order, each row alone, until one has a row that faults.
  SetControlWord(RunControl);
  for (size_t Index = 0; Index < Flagged.size(); ++Index) {
    if (Flagged[Index] == 0) continue;
    const size_t First = Index * Engine.BlockRows;
    const size_t Rows = std::min(Engine.BlockRows, Count - First);
    uint16_t Faults = 0;
    const size_t Row = Engine.FirstFault(Job, First, Rows, Faults);
    if (Row < First + Rows) {
      ClearStatus();
      SetControlWord(CallerControl);
      RaiseFault(Faults, Row);
    }
  }
  ClearStatus();
  SetControlWord(CallerControl);
  // The x87 code runs one row at a time: a fault its rows showed once must
  // show again.
  if (Job.Vector == nullptr && std::find(Flagged.begin(), Flagged.end(), 1) != Flagged.end()) {
    throw EInvalidOp("CalcColumns: a faulting row did not fault again");
  }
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
