// The component's side of the vector engine: the formula's tree described
// and compiled at the first call that asks for double precision (a component
// that never does pays nothing), kept until the next Reset; the blocks of
// rows spread over the bulk threads.
#include "quorix/vector_columns.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native/vector_engine.h"
#include "quorix/bulk_threads.h"
#include "quorix/quorix.h"
#include "quorix/vector_tree.h"

namespace quorix {

// Rows per block: a block's columns stay in the level-2 cache, and a million
// rows still balance over the threads.
constexpr size_t kVectorBlockRows = 8192;

struct TVectorState {
  TBulkEngine Engine = TBulkEngine::X87;
  std::string Fallback;  // why the x87 loop runs; empty when the vector engine does
  std::unique_ptr<TVectorProgram> Plain;
  std::unique_ptr<TVectorProgram> Exact;  // for checked runs
};

namespace {

// The widest set this processor offers, or less when QUORIX_VECTOR_ISA says
// so ("avx2", "none"): read once.
TVectorIsa ChosenIsa() {
  static const TVectorIsa Chosen = [] {
    TVectorIsa Isa = ProcessorVectorIsa();
    if (const char* Asked = std::getenv("QUORIX_VECTOR_ISA")) {
      const std::string_view Name(Asked);
      if (Name == "none") Isa = TVectorIsa::None;
      if (Name == "avx2" && Isa > TVectorIsa::Avx2) Isa = TVectorIsa::Avx2;
    }
    return Isa;
  }();
  return Chosen;
}

std::unique_ptr<TVectorState> BuildState(const TQuorix& Component) {
  auto State = std::make_unique<TVectorState>();
  const TVectorIsa Isa = ChosenIsa();
  if (Isa == TVectorIsa::None) {
    State->Fallback = ProcessorVectorIsa() == TVectorIsa::None
                          ? "no AVX2 on this processor"
                          : "the vector engine is switched off (QUORIX_VECTOR_ISA=none)";
    return State;
  }
  TVectorTree Tree;
  if (!DescribeVectorTree(Component, Tree, State->Fallback)) return State;
  State->Plain = std::make_unique<TVectorProgram>(Tree, Isa);
  State->Exact = std::make_unique<TVectorProgram>(Tree, Isa, /*ExactFlags=*/true);
  State->Engine = Isa == TVectorIsa::Avx512 ? TBulkEngine::Avx512 : TBulkEngine::Avx2;
  return State;
}

[[noreturn]] void RaiseFault(uint32_t Flags, size_t Row) {
  const std::string Where = " in row " + std::to_string(Row);
  if ((Flags & kVectorInvalid) != 0) throw EInvalidOp("Invalid floating point operation" + Where);
  if ((Flags & kVectorZeroDivide) != 0) throw EZeroDivide("Floating point division by zero" + Where);
  throw EOverflow("Floating point overflow" + Where);
}

}  // namespace

namespace {

// Built once per tree; threads that race here each build one, and all but the
// first throw theirs away.
const TVectorState& VectorStateOf(const TQuorix& Component) {
  TVectorState* State = Component.VectorState.load(std::memory_order_acquire);
  if (State != nullptr) return *State;
  std::unique_ptr<TVectorState> Built = BuildState(Component);
  TVectorState* Expected = nullptr;
  if (Component.VectorState.compare_exchange_strong(Expected, Built.get(), std::memory_order_acq_rel)) {
    return *Built.release();
  }
  return *Expected;
}

}  // namespace

void FreeVectorState(TVectorState* State) { delete State; }

TBulkEngine TQuorix::Engine(TBulkPrecision Precision) const {
  if (Precision == TBulkPrecision::Extended || !IsCompiled()) return TBulkEngine::X87;
  return VectorStateOf(*this).Engine;
}

std::string TQuorix::VectorFallback() const {
  if (!IsCompiled()) return "not compiled";
  return VectorStateOf(*this).Fallback;
}

bool RunVectorColumns(const TQuorix& Component, const double* const* Columns, size_t Count, double* Results,
                      const TBulkOptions& Options) {
  const TVectorState& State = VectorStateOf(Component);
  if (State.Engine == TBulkEngine::X87) return false;
  const TVectorProgram& Program = Options.Checked ? *State.Exact : *State.Plain;
  const auto Parameters = static_cast<size_t>(Component.Parameters().Count());
  constexpr uint32_t kFaults = kVectorInvalid | kVectorZeroDivide | kVectorOverflow;
  // One mark per block, each written by the thread that ran it.
  std::vector<uint8_t> Flagged(Options.Checked ? (Count + kVectorBlockRows - 1) / kVectorBlockRows : 0);
  ForEachBlock(Count, kVectorBlockRows, Options.Threads == 0 ? HardwareThreads() : Options.Threads,
               [&](size_t First, size_t Rows) {
                 constexpr size_t kSmall = 16;
                 const double* Small[kSmall];
                 std::unique_ptr<const double*[]> Large;
                 const double** Block = Small;
                 if (Parameters > kSmall) {
                   Large = std::make_unique<const double*[]>(Parameters);
                   Block = Large.get();
                 }
                 for (size_t J = 0; J < Parameters; ++J) Block[J] = Columns[J] + First;
                 const uint32_t Flags = Program.Run(Block, Rows, Results + First);
                 if (Options.Checked && (Flags & kFaults) != 0) Flagged[First / kVectorBlockRows] = 1;
               });
  // The flagged blocks in row order, each row alone. A flagged block may have
  // no faulting row: where the rows of a vector choose different arms of an
  // if, both arms run, and the one a row did not choose may fault for it.
  std::vector<const double*> Block(Parameters + 1);
  for (size_t Index = 0; Index < Flagged.size(); ++Index) {
    if (Flagged[Index] == 0) continue;
    const size_t First = Index * kVectorBlockRows;
    for (size_t J = 0; J < Parameters; ++J) Block[J] = Columns[J] + First;
    uint32_t Flags = 0;
    const size_t Rows = std::min(kVectorBlockRows, Count - First);
    const size_t Row = Program.FirstFaultingRow(Block.data(), Rows, kFaults, Flags);
    if (Row < Rows) RaiseFault(Flags, First + Row);
  }
  return true;
}

}  // namespace quorix
