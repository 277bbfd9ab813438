// Runs generated code under a chosen x87 control word and cuts it short after
// a budget of processor time, then reports what it left in the x87 unit.
//
// No formula's code runs long (fact and bico settle an argument that would
// keep their loop counting before it starts), so an evaluation that does not
// return in time hangs; the watchdog turns that into a failure the caller
// reports instead of a test that never ends.
#pragma once

#include <setjmp.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>

#include "native/memory/executable_memory.h"
#include "quorix/quorix.h"
#include "x87_state.h"

// x87 status word: the exception flags, the register stack over- or
// underflowed, the top of the stack.
constexpr uint16_t kX87Invalid = 0x01, kX87ZeroDivide = 0x04, kX87Overflow = 0x08;
constexpr uint16_t kX87StackFault = 0x40, kX87Top = 0x3800;
// The default control word: 64-bit precision, round to nearest, all masked.
constexpr uint16_t kX87DefaultControl = 0x037F;

inline sigjmp_buf WatchdogJump;
inline volatile sig_atomic_t WatchdogArmed = 0;
// The generated code being watched: only there may the evaluation be cut off.
inline const uint8_t* volatile GuardedBegin = nullptr;
inline const uint8_t* volatile GuardedEnd = nullptr;

inline void ArmWatchdog(long Microseconds) {
  itimerval Timer{};
  Timer.it_value.tv_sec = Microseconds / 1000000;
  Timer.it_value.tv_usec = Microseconds % 1000000;
  setitimer(ITIMER_VIRTUAL, &Timer, nullptr);
}

// Jumps out only when the signal interrupted the generated code, which keeps
// nothing that needs cleaning up. Anywhere else (an external routine, the
// C++ code around the call, another signal's handler such as libFuzzer's) it
// looks again a little later.
inline void OnWatchdog(int, siginfo_t*, void* Context) {
  if (WatchdogArmed == 0) return;
  const auto* Pc = reinterpret_cast<const uint8_t*>(static_cast<ucontext_t*>(Context)->uc_mcontext.gregs[REG_RIP]);
  if (Pc >= GuardedBegin && Pc < GuardedEnd) {
    WatchdogArmed = 0;
    siglongjmp(WatchdogJump, 1);
  }
  ArmWatchdog(1000);
}

// Installs the handler for its lifetime.
class TEvaluationWatchdog {
 public:
  TEvaluationWatchdog() {
    struct sigaction Action {};
    Action.sa_sigaction = OnWatchdog;
    Action.sa_flags = SA_SIGINFO | SA_RESTART;  // system calls it interrupts go on
    sigemptyset(&Action.sa_mask);
    sigaction(SIGVTALRM, &Action, &Previous_);
  }
  ~TEvaluationWatchdog() {
    ArmWatchdog(0);
    sigaction(SIGVTALRM, &Previous_, nullptr);
  }
  TEvaluationWatchdog(const TEvaluationWatchdog&) = delete;
  TEvaluationWatchdog& operator=(const TEvaluationWatchdog&) = delete;

 private:
  struct sigaction Previous_ {};
};

struct TGuardedRun {
  bool Returned = false;
  long double Value = 0;
  uint16_t Status = 0;  // status word right after the call
  uint16_t Tags = 0;    // tag word after the result was stored: 0xFFFF when empty
  uint16_t ControlBefore = 0, ControlAfter = 0;
};

inline bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

// Calls Evaluate (a function that runs Q's code and returns the formula's
// value in ST(0)) with the status flags cleared and the control word Control
// loaded; the caller's control word returns afterwards. A TEvaluationWatchdog
// must be alive.
template <typename TEvaluate>
__attribute__((noinline)) TGuardedRun RunGuarded(const quorix::TQuorix& Q, const TEvaluate& Evaluate, uint16_t Control,
                                                 long BudgetMicroseconds) {
  TGuardedRun R;
  uint16_t Caller = 0;
  R.ControlBefore = Control;
  GuardedBegin = static_cast<const uint8_t*>(Q.NativeBlock.Entry());
  GuardedEnd = GuardedBegin + Q.NativeBlock.Capacity();
  asm volatile("fnstcw %0\n\tfldcw %1\n\tfnclex" : "=m"(Caller) : "m"(R.ControlBefore) : "memory");
  if (sigsetjmp(WatchdogJump, 1) != 0) {
    // Cut off in the middle of the code: its registers are still in use.
    asm volatile("fninit\n\tfldcw %0" : : "m"(Caller) : "memory");
    return R;
  }
  ArmWatchdog(BudgetMicroseconds);
  WatchdogArmed = 1;
  volatile long double Result = Evaluate();
  WatchdogArmed = 0;
  ArmWatchdog(0);
  asm volatile("fnstsw %0\n\tfnstcw %1" : "=m"(R.Status), "=m"(R.ControlAfter) : : "memory");
  R.Value = Result;
  R.Returned = true;
  R.Tags = X87TagWord();
  asm volatile("fnclex\n\tfldcw %0" : : "m"(Caller) : "memory");
  return R;
}
