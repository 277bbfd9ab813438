// Bulk evaluation: one compiled formula over columns of values. The rows go
// in blocks to an engine that runs a whole block in one call; the blocks
// spread over threads (bulk_threads), each block under the caller's x87
// control word.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quorix/bulk/bulk_threads.h"
#include "quorix/bulk/column_entries.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_columns.h"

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

// Row Row of a column read with Stride (values, not bytes).
template <class TValue>
const TValue* AtRow(const TValue* Column, std::ptrdiff_t Stride, size_t Row) {
  return Column + static_cast<std::ptrdiff_t>(Row) * Stride;
}

std::string Counted(size_t Count, const char* One, const char* Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// Everything is checked before the first row runs, so that a bad call writes
// nothing. Strides null: every column contiguous. Given: the columns the
// caller counted, or the parameters' count for a bare pointer.
template <class TValue>
void CheckArguments(const TQuorix& Component, const TValue* const* Columns, size_t Given,
                    const std::ptrdiff_t* Strides, size_t Count, const TValue* Results) {
  if (!Component.IsCompiled()) throw EArgumentError("CalcColumns: the formula is not compiled");
  const TStringList& Names = Component.Parameters();
  const auto Parameters = static_cast<size_t>(Names.Count());
  if (Given != Parameters) {
    std::string Listed;
    for (size_t J = 0; J < Parameters; ++J) Listed += (J == 0 ? "" : ", ") + Names[static_cast<int32_t>(J)];
    throw EArgumentError("CalcColumns: " + Counted(Given, "column", "columns") + " given, the formula has " +
                         Counted(Parameters, "parameter", "parameters") +
                         (Parameters == 0 ? std::string() : " (" + Listed + ")"));
  }
  if (Count == 0) return;
  // The byte offsets of the rows must fit a ptrdiff_t: beyond, the block
  // count and the row offsets wrap.
  constexpr auto kMostValues = static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(TValue);
  if (Count > kMostValues) {
    throw EArgumentError("CalcColumns: Count " + std::to_string(Count) + " is more rows than an array can hold");
  }
  if (Results == nullptr) throw EArgumentError("CalcColumns: Results is null");
  if (Parameters > 0 && Columns == nullptr) throw EArgumentError("CalcColumns: Columns is null");
  const auto ResultsBegin = reinterpret_cast<uintptr_t>(Results);
  const auto ResultsEnd = ResultsBegin + Count * sizeof(TValue);
  for (size_t J = 0; J < Parameters; ++J) {
    // Named only for a message: a call that passes pays no string.
    const auto Column = [J] { return "column " + std::to_string(J); };
    if (Columns[J] == nullptr) throw EArgumentError("CalcColumns: " + Column() + " is null");
    const std::ptrdiff_t Stride = Strides == nullptr ? 1 : Strides[J];
    const size_t Step = Stride < 0 ? 0 - static_cast<size_t>(Stride) : static_cast<size_t>(Stride);
    if (Step != 0 && Count - 1 > kMostValues / Step) {
      throw EArgumentError("CalcColumns: " + Column() + " with stride " + std::to_string(Stride) + " over " +
                           std::to_string(Count) + " rows reaches beyond what an array can hold");
    }
    // The values the column's rows read lie between its lowest and its highest row.
    const auto First = reinterpret_cast<uintptr_t>(Columns[J]);
    const auto Span = (Count - 1) * Step * sizeof(TValue);
    const uintptr_t Begin = Stride < 0 ? First - Span : First;
    const uintptr_t End = (Stride < 0 ? First : First + Span) + sizeof(TValue);
    const bool ExactAlias = Stride == 1 && First == ResultsBegin;
    if (!ExactAlias && Begin < ResultsEnd && ResultsBegin < End) {
      throw EArgumentError("CalcColumns: Results overlaps " + Column() + " (" + Names[static_cast<int32_t>(J)] +
                           ") in part; it may be that very column, or apart from it");
    }
  }
}

[[noreturn]] void RaiseFault(uint16_t Status, size_t Row) {
  const std::string Where = " in row " + std::to_string(Row);
  if ((Status & (kInvalidOperation | kStackFault)) != 0) {
    throw EInvalidOp("Invalid floating point operation" + Where, Row);
  }
  if ((Status & kZeroDivide) != 0) throw EZeroDivide("Floating point division by zero" + Where, Row);
  throw EOverflow("Floating point overflow" + Where, Row);
}

// One call of CalcColumns: what every block reads and writes.
template <class TValue>
struct TColumnsJob {
  const TQuorix* Component;
  const TValue* const* Columns;
  const std::ptrdiff_t* Strides;  // in values, one per column; null: every column contiguous
  TValue* Results;
  size_t Parameters;
  bool Checked;
  const TVectorProgram* Vector;  // the vector engine's program, when it runs the job

  std::ptrdiff_t StrideOf(size_t J) const { return Strides == nullptr ? 1 : Strides[J]; }
};

// A block's rows of each column, contiguous as the engines read them: the
// column itself from the block's first row, or, for a column with another
// stride, a copy of the block's values. Broadcast (the vector engine reads a
// column of stride 0 where it lies): such a column stays as it is and is
// marked in Broadcast().
template <class TValue>
class TBlockColumns {
 public:
  TBlockColumns(const TColumnsJob<TValue>& Job, size_t First, size_t Rows, bool Broadcast) {
    if (Job.Parameters > kSmall) {
      LargePointers_.resize(Job.Parameters);
      LargeBroadcast_ = std::make_unique<bool[]>(Job.Parameters);
      Pointers_ = LargePointers_.data();
      Broadcast_ = LargeBroadcast_.get();
    }
    size_t Copied = 0;
    for (size_t J = 0; J < Job.Parameters; ++J) {
      const std::ptrdiff_t Stride = Job.StrideOf(J);
      Broadcast_[J] = Broadcast && Stride == 0;
      if (Stride != 1 && !Broadcast_[J]) ++Copied;
    }
    Copies_.resize(Copied * Rows);
    TValue* Copy = Copies_.data();
    for (size_t J = 0; J < Job.Parameters; ++J) {
      const std::ptrdiff_t Stride = Job.StrideOf(J);
      const TValue* Start = AtRow(Job.Columns[J], Stride, First);
      if (Stride == 1 || Broadcast_[J]) {
        Pointers_[J] = Broadcast_[J] ? Job.Columns[J] : Start;
        continue;
      }
      for (size_t Row = 0; Row < Rows; ++Row) Copy[Row] = *AtRow(Start, Stride, Row);
      Pointers_[J] = Copy;
      Copy += Rows;
    }
  }
  TBlockColumns(const TBlockColumns&) = delete;
  TBlockColumns& operator=(const TBlockColumns&) = delete;

  const TValue* const* Pointers() const { return Pointers_; }
  const bool* Broadcast() const { return Broadcast_; }

 private:
  static constexpr size_t kSmall = 16;
  const TValue* SmallPointers_[kSmall];
  bool SmallBroadcast_[kSmall];
  std::vector<const TValue*> LargePointers_;
  std::unique_ptr<bool[]> LargeBroadcast_;
  std::vector<TValue> Copies_;
  const TValue** Pointers_ = SmallPointers_;
  bool* Broadcast_ = SmallBroadcast_;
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
  const TBlockColumns<TValue> Columns(Job, First, Rows, false);
  constexpr size_t kSmallBlock = 16;
  const void* Small[kSmallBlock];
  std::vector<const void*> Large;
  const void** Block = Small;
  if (Job.Parameters + 1 > kSmallBlock) {
    Large.resize(Job.Parameters + 1);
    Block = Large.data();
  }
  Block[0] = Job.Results + First;
  for (size_t J = 0; J < Job.Parameters; ++J) Block[J + 1] = Columns.Pointers()[J];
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
    for (size_t J = 0; J < Job.Parameters; ++J) {
      Packed[J] = static_cast<long double>(*AtRow(Job.Columns[J], Job.StrideOf(J), Row));
    }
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

uint16_t RunVectorBlock(const TColumnsJob<double>& Job, size_t First, size_t Rows) {
  const TBlockColumns<double> Columns(Job, First, Rows, true);
  const uint32_t Flags = Job.Vector->Run(Columns.Pointers(), Rows, Job.Results + First, Columns.Broadcast());
  return Job.Checked ? static_cast<uint16_t>(Flags & (kVectorInvalid | kVectorZeroDivide | kVectorOverflow)) : 0;
}

// Rows one at a time, each filling a whole vector, so that an if's arms
// are those of the row alone.
size_t FirstVectorFault(const TColumnsJob<double>& Job, size_t First, size_t Rows, uint16_t& Faults) {
  const TBlockColumns<double> Columns(Job, First, Rows, true);
  uint32_t Flags = 0;
  const size_t Row = Job.Vector->FirstFaultingRow(Columns.Pointers(), Rows,
                                                  kVectorInvalid | kVectorZeroDivide | kVectorOverflow, Flags,
                                                  Columns.Broadcast());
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

// The rows whose time decides how many threads the rest takes: few enough
// to cost nothing on one thread, enough that their time is not the clock's.
constexpr size_t kProbeRows = 256;
// A thread is worth waking for this much work: below it, handing the rows
// over costs more than running them.
constexpr std::chrono::nanoseconds kWorkPerThread{100'000};

// Blocks per thread when the rows are few for the threads: enough that one
// slow block does not keep the others waiting.
constexpr size_t kBlocksPerThread = 4;
// The smallest block: a multiple of every vector width, and long enough
// that the call per block is lost among the rows.
constexpr size_t kSmallestBlock = 64;

struct TThreadPlan {
  unsigned Threads;
  size_t BlockRows;
};

// How the rest of a call runs, at most Asked threads (0: CurrentThreadCount(),
// read only when more than one would pay): one thread per kWorkPerThread of
// the rest, at the probe's time per row, and blocks short enough that each
// thread gets a few (slow rows spread even when they are few), never longer
// than the engine's.
TThreadPlan PlanThreads(std::chrono::nanoseconds ProbeTime, size_t ProbeRows, size_t RestRows, unsigned Asked,
                        size_t EngineBlockRows) {
  const double Work = static_cast<double>(ProbeTime.count()) / static_cast<double>(ProbeRows) *
                      static_cast<double>(RestRows);
  const double Wanted = Work / static_cast<double>(kWorkPerThread.count());
  if (Wanted < 2) return {1, EngineBlockRows};
  const unsigned Most = Asked == 0 ? CurrentThreadCount() : Asked;
  const unsigned Threads =
      Wanted >= static_cast<double>(Most) ? Most : std::max(1U, static_cast<unsigned>(Wanted));
  if (Threads == 1) return {1, EngineBlockRows};
  const size_t PerBlock = RestRows / (Threads * kBlocksPerThread);
  const size_t Rounded = (PerBlock + kSmallestBlock - 1) / kSmallestBlock * kSmallestBlock;
  return {Threads, std::clamp(Rounded, kSmallestBlock, EngineBlockRows)};
}

// The pieces of a call: the probe [0, ProbeRows), then the blocks after it.
struct TPieces {
  size_t Count;
  size_t ProbeRows;
  size_t BlockRows;

  size_t Number() const { return 1 + (Count - ProbeRows + BlockRows - 1) / BlockRows; }
  size_t IndexOf(size_t First) const { return First < ProbeRows ? 0 : 1 + (First - ProbeRows) / BlockRows; }
  size_t FirstOf(size_t Index) const { return Index == 0 ? 0 : ProbeRows + (Index - 1) * BlockRows; }
  size_t RowsOf(size_t Index) const {
    return Index == 0 ? ProbeRows : std::min(BlockRows, Count - FirstOf(Index));
  }
};

template <class TValue>
void RunColumns(const TQuorix& Component, const TValue* const* Columns, size_t Given, const std::ptrdiff_t* Strides,
                size_t Count, TValue* Results, const TBulkOptions& Options) {
  CheckArguments(Component, Columns, Given, Strides, Count, Results);
  if (Count == 0) return;
  TColumnsJob<TValue> Job{&Component, Columns, Strides, Results, static_cast<size_t>(Component.Parameters().Count()),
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

  const size_t ProbeRows = std::min(Count, kProbeRows);
  const size_t Rest = Count - ProbeRows;
  // The threads the rest may take (0: as many as there are); a call the
  // probe covers whole has no choice to make.
  unsigned Threads = Options.Threads;
  if (Rest == 0 || (Job.Vector == nullptr && Component.NativeFrameSize > kLargestFrameOnPool)) Threads = 1;
  // One mark per piece, each written by the thread that ran it; the pieces
  // after the probe are known once it has run.
  TPieces Pieces{Count, ProbeRows, Engine.BlockRows};
  uint8_t ProbeFlagged = 0;
  std::vector<uint8_t> Flagged;
  const std::thread::id CallerThread = std::this_thread::get_id();
  const auto RunPiece = [&](size_t First, size_t Rows) {
    // Each thread keeps its own control word; the block runs under the
    // caller's. A pool thread's flags go first: a flag left pending from an
    // earlier masked run would trap the moment a word unmasks it. The
    // caller's own flags stay, as the per-row entries leave them.
    const bool PoolThread = std::this_thread::get_id() != CallerThread;
    const uint16_t ThreadControl = ControlWord();
    if (PoolThread || Options.Checked) ClearStatus();
    SetControlWord(RunControl);
    const uint16_t Faults = Engine.Run(Job, First, Rows);
    if (Faults != 0) (First == 0 ? ProbeFlagged : Flagged[Pieces.IndexOf(First)]) = 1;
    if (PoolThread || Options.Checked) ClearStatus();
    SetControlWord(ThreadControl);
  };
  // The probe on the caller's thread: its time per row, times the rows
  // left, says how many threads they are worth (timed only when there is
  // a choice).
  if (Threads != 1) {
    const auto ProbeStart = std::chrono::steady_clock::now();
    RunPiece(0, ProbeRows);
    const auto ProbeTime = std::chrono::steady_clock::now() - ProbeStart;
    const TThreadPlan Plan = PlanThreads(std::chrono::duration_cast<std::chrono::nanoseconds>(ProbeTime),
                                         ProbeRows, Rest, Threads, Engine.BlockRows);
    Threads = Plan.Threads;
    Pieces.BlockRows = Plan.BlockRows;
  } else {
    RunPiece(0, ProbeRows);
  }
  if (Options.Checked) {
    Flagged.assign(Pieces.Number(), 0);
    Flagged[0] = ProbeFlagged;
  }
  if (Rest > 0) ForEachBlock(ProbeRows, Count, Pieces.BlockRows, Threads, RunPiece);
  // The flagged pieces in row order, each row alone, until one has a row that faults.
  SetControlWord(RunControl);
  for (size_t Index = 0; Index < Flagged.size(); ++Index) {
    if (Flagged[Index] == 0) continue;
    const size_t First = Pieces.FirstOf(Index);
    uint16_t Faults = 0;
    const size_t Row = Engine.FirstFault(Job, First, Pieces.RowsOf(Index), Faults);
    if (Row < First + Pieces.RowsOf(Index)) {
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

unsigned CurrentThreads() { return CurrentThreadCount(); }

void TQuorix::CalcColumns(std::span<const double* const> Columns, size_t Count, double* Results,
                          const TBulkOptions& Options) const {
  RunColumns(*this, Columns.data(), Columns.size(), nullptr, Count, Results, Options);
}

void TQuorix::CalcColumns(std::span<const long double* const> Columns, size_t Count, long double* Results,
                          const TBulkOptions& Options) const {
  RunColumns(*this, Columns.data(), Columns.size(), nullptr, Count, Results, Options);
}

namespace {

template <class TValue>
void RunStridedColumns(const TQuorix& Component, std::span<const TValue* const> Columns,
                       std::span<const std::ptrdiff_t> Strides, size_t Count, TValue* Results,
                       const TBulkOptions& Options) {
  if (Strides.size() != Columns.size()) {
    throw EArgumentError("CalcColumns: " + Counted(Strides.size(), "stride", "strides") + " given for " +
                         Counted(Columns.size(), "column", "columns"));
  }
  RunColumns(Component, Columns.data(), Columns.size(), Strides.data(), Count, Results, Options);
}

}  // namespace

void TQuorix::CalcColumns(std::span<const double* const> Columns, std::span<const std::ptrdiff_t> Strides,
                          size_t Count, double* Results, const TBulkOptions& Options) const {
  RunStridedColumns(*this, Columns, Strides, Count, Results, Options);
}

void TQuorix::CalcColumns(std::span<const long double* const> Columns, std::span<const std::ptrdiff_t> Strides,
                          size_t Count, long double* Results, const TBulkOptions& Options) const {
  RunStridedColumns(*this, Columns, Strides, Count, Results, Options);
}

void TQuorix::CalcColumns(const double* const* Columns, size_t Count, double* Results,
                          const TBulkOptions& Options) const {
  RunColumns(*this, Columns, static_cast<size_t>(Parameters().Count()), nullptr, Count, Results, Options);
}

void TQuorix::CalcColumns(const long double* const* Columns, size_t Count, long double* Results,
                          const TBulkOptions& Options) const {
  RunColumns(*this, Columns, static_cast<size_t>(Parameters().Count()), nullptr, Count, Results, Options);
}

}  // namespace quorix
