// The component's side of the vector engine: the formula's tree described
// and compiled at the first call that asks for double precision (a component
// that never does pays nothing), kept until the next Reset. Bulk evaluation
// runs the blocks of rows.
#include "quorix/bulk/vector_columns.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "native/vector/vector_engine.h"
#include "quorix/installed_once.h"
#include "quorix/quorix.h"
#include "quorix/bulk/vector_tree.h"

namespace quorix {

struct TVectorState {
  TBulkEngine Engine = TBulkEngine::X87;
  std::string Fallback;  // why the x87 loop runs; empty when the vector engine does
  std::unique_ptr<TVectorProgram> Plain;
  // For checked runs, built at the first: most formulas never run checked,
  // and a program is most of what a live formula holds.
  std::atomic<TVectorProgram*> Exact{nullptr};
  TVectorState() = default;
  TVectorState(const TVectorState&) = delete;
  TVectorState& operator=(const TVectorState&) = delete;
  ~TVectorState() { delete Exact.load(std::memory_order_acquire); }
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

// The tree's constants round to double on the x87 and in SSE code. Under
// the caller's control word an unmasked exception would trap there, or
// leave a constant unwritten (an x87 store that faults stores nothing), and
// its rounding mode would round them otherwise: the program is built under
// a floating-point environment of its own, every exception masked, round
// to nearest, and the caller's (its flags too) comes back afterwards.
class TBuildEnvironment {
 public:
  TBuildEnvironment() : CallerMxcsr(_mm_getcsr()) {
    asm volatile("fnstenv %0" : "=m"(CallerX87));  // also masks every x87 exception
    asm volatile("fldcw %0" : : "m"(kBuildControlWord) : "memory");
    _mm_setcsr(kBuildMxcsr);
  }
  ~TBuildEnvironment() {
    _mm_setcsr(CallerMxcsr);
    asm volatile("fldenv %0" : : "m"(CallerX87) : "memory");
  }
  TBuildEnvironment(const TBuildEnvironment&) = delete;
  TBuildEnvironment& operator=(const TBuildEnvironment&) = delete;

 private:
  // Every exception masked, 64-bit significand, round to nearest.
  static constexpr uint16_t kBuildControlWord = 0x037F;
  // Every exception masked, round to nearest, denormals kept.
  static constexpr uint32_t kBuildMxcsr = 0x1F80;
  // fnstenv's 28 bytes in 32- and 64-bit mode: control, status and tag
  // word, then the last instruction's and operand's addresses.
  struct {
    uint32_t Words[7];
  } CallerX87;
  uint32_t CallerMxcsr;
};

std::unique_ptr<TVectorState> BuildState(const TQuorix& Component) {
  const TBuildEnvironment Environment;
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
  State->Engine = Isa == TVectorIsa::Avx512 ? TBulkEngine::Avx512 : TBulkEngine::Avx2;
  return State;
}

// Built once per tree.
TVectorState& VectorStateOf(const TQuorix& Component) {
  return *InstalledOnce(Component.VectorState, [&] { return BuildState(Component); });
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

const TVectorProgram* VectorProgramOf(const TQuorix& Component, bool Checked) {
  TVectorState& State = VectorStateOf(Component);
  if (State.Engine == TBulkEngine::X87) return nullptr;
  if (!Checked) return State.Plain.get();
  return InstalledOnce(State.Exact, [&]() -> std::unique_ptr<TVectorProgram> {
    const TBuildEnvironment Environment;
    TVectorTree Tree;
    std::string Reason;
    if (!DescribeVectorTree(Component, Tree, Reason)) return nullptr;  // described once already: never
    return std::make_unique<TVectorProgram>(Tree, ChosenIsa(), /*ExactFlags=*/true);
  });
}

}  // namespace quorix
