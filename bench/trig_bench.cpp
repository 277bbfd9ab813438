// sin, cos, tan and cotan through Calc, against the native code the
// translation gave them before it reduced arguments itself: the bare x87
// instruction and its range guard. The goal: for |x| up to a few thousand the
// whole function costs at most 1.3 times the bare instruction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/memory/executable_memory.h"
#include "native/math/trig_reduction.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// The native code of "sin(x)" as the translation emitted it with the range
// guard only: the instruction at kInstructionAt, the repair behind the guard.
constexpr uint8_t kGuardedInstruction[] = {
    0x48, 0x89, 0xF8,  //  0 mov rax, rdi
    0xDB, 0x28,        //  3 fld tbyte [rax]
    0xD9, 0xFE,        //  5 fsin (patched: kInstructionAt)
    0x50,              //  7 push rax
    0xDF, 0xE0,        //  8 fnstsw ax
    0xF6, 0xC4, 0x04,  // 10 test ah, 4
    0x58,              // 13 pop rax
    0x74, 0x06,        // 14 jz 22
    0xDD, 0xD8,        // 16 fstp st(0)
    0xD9, 0xEE,        // 18 fldz
    0xD8, 0xF0,        // 20 fdiv st(0), st(0)
    0x90, 0x90,        // 22 nop; nop (tan: the repair's fld1 goes here, then fstp st(0))
    0x90, 0x90,        // 24 nop; nop (tan: fstp st(0); cotan: fdivrp st(1), st(0))
    0xC3,              // 26 ret
};
constexpr size_t kInstructionAt = 6;  // the second byte of D9 xx
constexpr size_t kRepairEndAt = 15;   // the jz displacement
constexpr size_t kAfterAt = 22;

struct TBaseline {
  uint8_t Instruction;  // D9 FE fsin, D9 FF fcos, D9 F2 fptan
  bool Tangent;         // fptan: the repair pushes 1.0, the template drops or divides by it
  uint8_t Epilogue[2];  // what the template does after fptan
};

using TEntry = long double (*)(const Extended* Values, int32_t High);

class TGuardedCode {
 public:
  explicit TGuardedCode(const TBaseline& B) {
    uint8_t Code[sizeof kGuardedInstruction];
    std::copy(std::begin(kGuardedInstruction), std::end(kGuardedInstruction), Code);
    Code[kInstructionAt] = B.Instruction;
    if (B.Tangent) {
      Code[kAfterAt] = 0xD9;  // fld1, the repair's stand-in for the 1.0 of fptan
      Code[kAfterAt + 1] = 0xE8;
      Code[kRepairEndAt] = 8;
      Code[kAfterAt + 2] = B.Epilogue[0];
      Code[kAfterAt + 3] = B.Epilogue[1];
    }
    Entry_ = reinterpret_cast<TEntry>(Memory_.Install(Code, sizeof Code));
  }
  TEntry Entry() const { return Entry_; }

 private:
  TExecutableMemory Memory_;
  TEntry Entry_;
};

std::vector<Extended> Arguments(long double Limit) {
  std::mt19937_64 Random(7);
  std::uniform_real_distribution<long double> Uniform(-Limit, Limit);
  std::vector<Extended> Values(1024);
  for (Extended& V : Values) V = Uniform(Random);
  return Values;
}

void Run(benchmark::State& State, TEntry Entry, long double Limit) {
  const std::vector<Extended> Values = Arguments(Limit);
  size_t I = 0;
  for (auto _ : State) {
    long double R = Entry(&Values[I++ & 1023], 0);
    benchmark::DoNotOptimize(R);
  }
}

const TBaseline kSin{0xFE, false, {0x90, 0x90}};
const TBaseline kCos{0xFF, false, {0x90, 0x90}};
const TBaseline kTan{0xF2, true, {0xDD, 0xD8}};
const TBaseline kCotan{0xF2, true, {0xDE, 0xF1}};

void Instruction(benchmark::State& State, const TBaseline* B, long double Limit) {
  const TGuardedCode Code(*B);
  Run(State, Code.Entry(), Limit);
}

void Quorix(benchmark::State& State, const char* Formula, long double Limit) {
  TQuorix Q(nullptr);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  if (Error.Code != 0) throw std::runtime_error(Error.Message);
  Run(State, Q.Calc, Limit);
}

constexpr long double kQuarterPi = 0.785398163397448309616L;

}  // namespace

// |x| <= pi/4 (nothing to reduce), up to 10, up to 3000; and 1e300, which the
// instruction cannot do at all.
BENCHMARK_CAPTURE(Instruction, sin_quarter_pi, &kSin, kQuarterPi);
BENCHMARK_CAPTURE(Quorix, sin_quarter_pi, "sin(x)", kQuarterPi);
BENCHMARK_CAPTURE(Instruction, sin_10, &kSin, 10.0L);
BENCHMARK_CAPTURE(Quorix, sin_10, "sin(x)", 10.0L);
BENCHMARK_CAPTURE(Instruction, sin_3000, &kSin, 3000.0L);
BENCHMARK_CAPTURE(Quorix, sin_3000, "sin(x)", 3000.0L);
BENCHMARK_CAPTURE(Quorix, sin_1e300, "sin(x)", 1e300L);
BENCHMARK_CAPTURE(Instruction, cos_3000, &kCos, 3000.0L);
BENCHMARK_CAPTURE(Quorix, cos_3000, "cos(x)", 3000.0L);
BENCHMARK_CAPTURE(Instruction, tan_3000, &kTan, 3000.0L);
BENCHMARK_CAPTURE(Quorix, tan_3000, "tan(x)", 3000.0L);
BENCHMARK_CAPTURE(Instruction, cotan_3000, &kCotan, 3000.0L);
BENCHMARK_CAPTURE(Quorix, cotan_3000, "cotan(x)", 3000.0L);

namespace {
// The routine alone, as the native code calls it, without the call around it.
void Routine(benchmark::State& State, int32_t Function, long double Limit) {
  const std::vector<Extended> Values = Arguments(Limit);
  alignas(16) uint8_t Slot[32];
  size_t I = 0;
  for (auto _ : State) {
    std::memcpy(Slot, Values[I++ & 1023].Bytes, 10);
    benchmark::DoNotOptimize(TrigForNativeCode(Slot, Function));
    benchmark::ClobberMemory();
  }
}
}  // namespace
BENCHMARK_CAPTURE(Routine, sin_3000, 0, 3000.0L);
BENCHMARK_CAPTURE(Routine, tan_3000, 2, 3000.0L);
