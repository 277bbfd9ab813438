// One compiled formula on many threads: every kind of temporary the code
// writes (spilled and parked values, argument blocks, power's scratch, the
// values saved around an external routine) lives in the call's own frame, so
// each thread gets bit for bit what one thread gets. The data area is
// read-only after a compile: a write into it faults. Separate components
// compile and evaluate on separate threads.
#include "memory_maps.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr int kThreads = 4;
constexpr int kInputs = 2000;
constexpr int kPasses = 4;  // over the inputs, per thread: races get their chances

bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

// A sum of the arguments, called with the formula's x87 registers saved.
long double SumRoutine(const Extended* Args, int32_t High) {
  long double Sum = 0;
  for (int32_t K = 0; K <= High; ++K) Sum += Args[K];
  return Sum;
}
// x*y - 1 over two arguments: a routine that reads its block at two places.
long double ProductRoutine(const Extended* Args, int32_t /*High*/) {
  return static_cast<long double>(Args[0]) * static_cast<long double>(Args[1]) - 1;
}

// User templates: one on the x87 stack, one reading its block through EBX.
constexpr uint8_t kTwiceTemplate[] = {
    0xD8, 0xC0,  // 0 fadd st(0), st(0)
};
constexpr uint8_t kEbxSumOfTwo[] = {
    0xDB, 0x2B,        // 0 fld tbyte [ebx]
    0xDB, 0x6B, 0x0A,  // 2 fld tbyte [ebx+10]
    0xDE, 0xC1,        // 5 faddp st(1), st(0)
};
// Writes its argument over seed slot 0 through EDI: a write into the data area
// from the native code.
constexpr uint8_t kStampTemplate[] = {
    0xD9, 0xC0,  // 0 fld st(0)
    0xDB, 0x3F,  // 2 fstp tbyte [edi]
};
constexpr uint8_t kReadsSeedsThroughEDI = 128;

void RegisterUserFunctions(TQuorix& Q) {
  Q.AddFunction("vsum", -1, "Sum of the arguments", &SumRoutine);
  // Without SaveFPU: the routine runs on the registers the formula leaves.
  Q.AddFunction("rawprod", 2, 0, 0, "x*y-1, x87 registers not saved", 0, 0,
                reinterpret_cast<const void*>(&ProductRoutine), 0, /*SaveFPU=*/0, /*External=*/1,
                /*ArgsByEBX=*/0, /*Flags=*/13);
  Q.AddFunction("twice", 1, 0, 1, "2x", sizeof kTwiceTemplate, 0, kTwiceTemplate, 0, 0, 0, 0, 0);
  Q.AddFunction("ebxsum", 2, 1, 0, "x+y through EBX", sizeof kEbxSumOfTwo, 3, kEbxSumOfTwo, 0, 0, 0, 1, 2);
}

// (x+1)*sin((x+1)*sin(... x*y ...)*y): each level keeps x+1 in a register,
// so the deep levels park registers in slots.
std::string ParkedChain(int Levels) {
  std::string Formula = "x";
  for (int K = 0; K < Levels; ++K) Formula = "(x+1)*sin(" + Formula + "*y)";
  return Formula;
}

// A balanced tree of sums and products: deep enough for the spill rule.
std::string Balanced(int Depth, int& Leaf) {
  if (Depth == 0) return "(x+" + std::to_string(Leaf++) + ")";
  const std::string Left = Balanced(Depth - 1, Leaf);
  const std::string Right = Balanced(Depth - 1, Leaf);
  return "(" + Left + (Depth % 2 == 0 ? "*" : "-") + Right + ")";
}
std::string SpilledTree() {
  int Leaf = 0;
  return Balanced(9, Leaf) + "*1e-30";
}

// max(x+0*y, x+1*y, ...): an argument block of Count slots, ten bytes each,
// so the frame spans pages and is entered page by page.
std::string ManyArguments(int Count) {
  std::string Formula = "max(";
  for (int K = 0; K < Count; ++K) Formula += (K > 0 ? ",x+" : "x+") + std::to_string(K) + "*y";
  return Formula + ")";
}

// x over [-3, 3]; y alternately a whole number (power's integer loop, through
// its scratch slot) and a fraction (the logarithmic path).
struct TInput {
  double X, Y;
};
std::vector<TInput> Inputs() {
  std::vector<TInput> Rows;
  for (int K = 0; K < kInputs; ++K) {
    const double X = -3.0 + 6.0 * K / kInputs;
    const double Y = K % 2 == 0 ? static_cast<double>(K % 7) : 0.25 + 0.001 * K;
    Rows.push_back({X, Y});
  }
  return Rows;
}

// One evaluation's outcome: the result's bits, or the fault CalcChecked raised.
struct TOutcome {
  long double Value = 0;
  std::string Fault;
  bool operator==(const TOutcome& Other) const {
    return Fault == Other.Fault && (!Fault.empty() || SameBits(Value, Other.Value));
  }
};

// The entries a caller may use, by number: each thread takes them in turn.
constexpr int kEntries = 5;
TOutcome Evaluate(const TQuorix& Q, int Entry, const TInput& In) {
  const Extended Values[2] = {In.X, In.Y};
  const double Doubles[2] = {In.X, In.Y};
  TOutcome Out;
  switch (Entry) {
    case 0:
      Out.Value = Q.Calc(Values, 1);
      break;
    case 1:
      Out.Value = Q.CalcDouble(Doubles, 1);
      break;
    case 2:
      Out.Value = Q.Evaluate({In.X, In.Y});
      break;
    default:
      try {
        Out.Value = Entry == 3 ? Q.CalcChecked(Values, 1) : Q.EvaluateChecked({In.X, In.Y});
      } catch (const Exception& E) {
        Out.Fault = E.Message();
      }
      break;
  }
  return Out;
}

TEST(ThreadsTest, EveryKindOfTemporaryGivesEachThreadTheSingleThreadBits) {
  struct TRow {
    const char* Kind;
    std::string Formula;
  };
  const std::vector<TRow> Rows = {
      {"spilled values", SpilledTree()},
      {"parked registers", ParkedChain(12)},
      {"variadic blocks", "max(x,y,3)+mean(x,y)*min(y,x*2,-x)"},
      {"statistics blocks", "stddev(x,y,x*y,x-y)+tvar(x,y,1)*variance(y,x,2)"},
      {"a spilled statistics chain", "tvar(x,tvar(y,tvar(x,y,1),2),popnstddev(x,y,3))"},
      {"external routines", "vsum(x,y,x*y)+min(vsum(x,2),y)*rawprod(x,y)"},
      {"external routine, registers saved deep", "x*(y+(x*(y+vsum(x,y,1))))"},
      {"power", "power(x,y)+abs(x)^abs(y)+abs(y)^2.5"},
      {"user templates", "twice(x)*ebxsum(y,x)+ebxsum(twice(y),max(x,y))"},
      {"a frame of several pages", ManyArguments(1000) + "-" + ManyArguments(3)},
  };
  const std::vector<TInput> In = Inputs();
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(std::string(Row.Kind) + ": " + Row.Formula);
    TQuorix Q(nullptr);
    RegisterUserFunctions(Q);
    Q.SetParameters(TStringList{"x", "y"});
    Q.SetFormula(Row.Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;

    // The single-thread outcomes, per entry.
    std::vector<std::vector<TOutcome>> Expected(kEntries);
    for (int Entry = 0; Entry < kEntries; ++Entry) {
      for (const TInput& Input : In) Expected[static_cast<size_t>(Entry)].push_back(Evaluate(Q, Entry, Input));
    }
    // The entries agree among themselves where nothing faults.
    for (size_t K = 0; K < In.size(); ++K) {
      if (!Expected[3][K].Fault.empty()) continue;
      ASSERT_TRUE(SameBits(Expected[1][K].Value, Expected[0][K].Value)) << "input " << K;
      ASSERT_TRUE(SameBits(Expected[3][K].Value, Expected[0][K].Value)) << "input " << K;
    }

    std::atomic<int> Waiting{kThreads};
    std::atomic<int> Differ{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T) {
      Threads.emplace_back([&, T] {
        Waiting.fetch_sub(1);
        while (Waiting.load() > 0) {
        }  // all threads start together
        for (int Pass = 0; Pass < kPasses; ++Pass) {
          for (size_t K = 0; K < In.size(); ++K) {
            const int Entry = static_cast<int>((K + static_cast<size_t>(T + Pass)) % kEntries);
            if (!(Evaluate(Q, Entry, In[K]) == Expected[static_cast<size_t>(Entry)][K])) Differ.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& Thread : Threads) Thread.join();
    EXPECT_EQ(Differ.load(), 0);
  }
}

// The entry for doubles is translated at its first call: threads that all
// make that call at once, through the member or through the entry read as a
// function pointer, run one and the same entry, and get Calc's bits.
TEST(ThreadsTest, ThreadsRacingToTheFirstCallFromDoublesShareOneEntry) {
  TQuorix Q(nullptr);
  RegisterUserFunctions(Q);
  Q.SetParameters(TStringList{"x", "y"});
  const std::vector<TInput> In = Inputs();
  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE(Round);
    const std::string Number = std::to_string(Round);
    Q.SetFormula(Round % 2 == 0 ? "vsum(x,y," + Number + ")*sin(y)" : "(x-y)^3/(" + Number + "+x*x)");
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    ASSERT_EQ(Q.DoubleRowEntry.load(), nullptr) << "the threads must race to the first translation";
    std::vector<long double> Expected;
    for (const TInput& Input : In) {
      const Extended Values[2] = {Input.X, Input.Y};
      Expected.push_back(Q.Calc(Values, 1));
    }
    std::atomic<int> Waiting{kThreads};
    std::atomic<int> Differ{0};
    std::vector<TCalcDouble> Ran(kThreads, nullptr);
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T) {
      Threads.emplace_back([&, T] {
        Waiting.fetch_sub(1);
        while (Waiting.load() > 0) {
        }  // all threads make the first call together
        const bool ThroughPointer = T % 2 == 1;
        if (ThroughPointer) Ran[static_cast<size_t>(T)] = Q.CalcDouble;
        for (size_t K = 0; K < In.size(); ++K) {
          const double Doubles[2] = {In[K].X, In[K].Y};
          const long double Got = ThroughPointer ? Ran[static_cast<size_t>(T)](Doubles, 1) : Q.CalcDouble(Doubles, 1);
          if (!SameBits(Got, Expected[K])) Differ.fetch_add(1);
        }
        if (!ThroughPointer) Ran[static_cast<size_t>(T)] = Q.CalcDouble;
      });
    }
    for (std::thread& Thread : Threads) Thread.join();
    EXPECT_EQ(Differ.load(), 0);
    ASSERT_NE(Q.DoubleRowEntry.load(), nullptr);
    for (const TCalcDouble Entry : Ran) EXPECT_EQ(Entry, Q.DoubleRowEntry.load()->Entry);
  }
}

// Without parameters: CalcNoParams from several threads, on a formula whose
// blocks and scratch slots all are temporaries.
TEST(ThreadsTest, CalcNoParamsOnSeveralThreads) {
  TQuorix Q(nullptr);
  RegisterUserFunctions(Q);
  Q.SetFormula("max(1,2,3)+power(2,10)+tvar(1,2,3,4)+vsum(1,2,power(3,0.5))+ebxsum(2,3)");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  const long double Expected = Q.CalcNoParams();
  EXPECT_NEAR(static_cast<double>(Expected), 3.0 + 1024.0 + 5.0 + (3.0 + std::sqrt(3.0)) + 5.0, 1e-12);
  std::atomic<int> Differ{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&] {
      for (int K = 0; K < kInputs; ++K) {
        if (!SameBits(Q.CalcNoParams(), Expected)) Differ.fetch_add(1);
      }
    });
  }
  for (std::thread& Thread : Threads) Thread.join();
  EXPECT_EQ(Differ.load(), 0);
}

// The fault a write into the data area must give: SIGSEGV at the written
// address. The handler ends the process with its own code when the address is
// the one expected, so that nothing else passes for it.
constexpr int kFaultedAtTheDataArea = 42;
std::atomic<uintptr_t> ExpectedFaultAddress{0};

void OnFault(int, siginfo_t* Info, void*) {
  const auto Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  _exit(Address == ExpectedFaultAddress.load() ? kFaultedAtTheDataArea : 1);
}

void ExpectFaultAt(const void* Address) {
  ExpectedFaultAddress = reinterpret_cast<uintptr_t>(Address);
  struct sigaction Action {};
  Action.sa_sigaction = &OnFault;
  Action.sa_flags = SA_SIGINFO;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGSEGV, &Action, nullptr);
}

TEST(ThreadsTest, AWriteIntoTheDataAreaFaultsAfterACompile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct TRow {
    const char* Writer;
    const char* Formula;
  };
  for (const TRow& Row : {TRow{"the caller", "x*2.5"}, TRow{"the native code", "stamp(x)+sinh(x)"}}) {
    SCOPED_TRACE(Row.Writer);
    EXPECT_EXIT(
        {
          TQuorix Q(nullptr);
          Q.AddFunction("stamp", 1, 1, 1, "writes the data area", sizeof kStampTemplate, 0, kStampTemplate, 0, 0,
                        0, 0, kReadsSeedsThroughEDI);
          Q.SetParameters(TStringList{"x"});
          Q.SetFormula(Row.Formula);
          TQuorixError Error;
          Q.Compile(Error);
          if (Error.Code != 0) _exit(2);
          ExpectFaultAt(Q.DataArea);
          if (std::string(Row.Writer) == "the caller") {
            *static_cast<volatile uint8_t*>(Q.DataArea) = 0x55;
          } else {
            Q.Evaluate({1.5L});
          }
          _exit(3);
        },
        ::testing::ExitedWithCode(kFaultedAtTheDataArea), "");
  }
}

// The permissions of the mapping that holds Address, as /proc/self/maps shows them.

// Compiles write the data area through its other view only: the address the
// code reads stays read-only through resets, failed compiles and recompiles,
// and each compile's slots are there to read.
TEST(ThreadsTest, TheDataAreaIsWrittenOnlyThroughItsOtherView) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"x"});
  for (const char* Formula : {"x*2.5+power(x,3)", "max(x,7.25)-x^0.5", "x*2.5+power(x,3)"}) {
    SCOPED_TRACE(Formula);
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    EXPECT_EQ(Permissions(Q.DataArea), "r--s");
    ASSERT_NE(Q.DataBlock.Writable(), Q.DataArea);
    EXPECT_EQ(Permissions(Q.DataBlock.Writable()), "rw-s");
    EXPECT_EQ(std::memcmp(Q.DataBlock.Writable(), Q.DataArea, static_cast<size_t>(Q.SlotCount) * 10), 0);
    const long double X = 2.0L;
    const long double Expected = std::string(Formula) == "max(x,7.25)-x^0.5" ? 7.25L - powl(X, 0.5L) : X * 2.5L + 8.0L;
    EXPECT_NEAR(static_cast<double>(Q.Evaluate({X})), static_cast<double>(Expected), 1e-15);
    Q.Reset();
    EXPECT_EQ(Permissions(Q.DataArea), "r--s");
  }
  // A failed compile leaves it as it was.
  Q.SetFormula("x+");
  TQuorixError Error;
  Q.Compile(Error);
  EXPECT_NE(Error.Code, 0);
  EXPECT_EQ(Permissions(Q.DataArea), "r--s");
}

// Several components, each on its own thread, compiling and evaluating over
// and over: the shared block cache, template cache and executable memory stay
// consistent, and every result equals the one compiled alone beforehand.
TEST(ThreadsTest, SeveralComponentsCompileAndEvaluateConcurrently) {
  const std::vector<std::string> Formulas = {
      "power(x,y)+max(x,y,1)", "stddev(x,y,x*y)+ebxsum(x,y)", ParkedChain(9), "vsum(x,y)*twice(y)-x^3",
      SpilledTree(),           "mean(x,y,2)^2+tvar(x,y)",      "sin(x)*cos(y)+power(abs(x),2.5)",
  };
  const std::vector<TInput> In = Inputs();
  constexpr size_t kSampled = 64;  // inputs per compile
  std::vector<std::vector<long double>> Expected;
  for (const std::string& Formula : Formulas) {
    TQuorix Q(nullptr);
    RegisterUserFunctions(Q);
    Q.SetParameters(TStringList{"x", "y"});
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Formula << ": " << Error.Message;
    std::vector<long double> Results;
    for (size_t K = 0; K < kSampled; ++K) Results.push_back(Q.Evaluate({In[K * 31].X, In[K * 31].Y}));
    Expected.push_back(std::move(Results));
  }
  constexpr int kRounds = 12;
  std::atomic<int> Failed{0};
  std::atomic<int> Differ{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&, T] {
      for (int Round = 0; Round < kRounds; ++Round) {
        // A fresh component every round: blocks go back and come again.
        TQuorix Q(nullptr);
        RegisterUserFunctions(Q);
        Q.SetParameters(TStringList{"x", "y"});
        for (size_t F = 0; F < Formulas.size(); ++F) {
          const size_t Which = (F + static_cast<size_t>(T + Round)) % Formulas.size();
          Q.SetFormula(Formulas[Which]);
          TQuorixError Error;
          Q.Compile(Error);
          if (Error.Code != 0) {
            Failed.fetch_add(1);
            continue;
          }
          for (size_t K = 0; K < kSampled; ++K) {
            if (!SameBits(Q.Evaluate({In[K * 31].X, In[K * 31].Y}), Expected[Which][K])) Differ.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& Thread : Threads) Thread.join();
  EXPECT_EQ(Failed.load(), 0);
  EXPECT_EQ(Differ.load(), 0);
}

// Parts made on one thread and freed on another, some after the thread that
// made them has ended: every compile still gives the single-thread value.
TEST(ThreadsTest, ComponentsCompiledOnEndedThreadsRecompileAndGoElsewhere) {
  const std::vector<std::string> Formulas = {"(x*2+1)*(y-3)/(x+4)", SpilledTree(), "sin(x)*cos(y)+x^3"};
  const auto Compiled = [](TQuorix& Q, const std::string& Formula) {
    Q.SetParameters(TStringList{"x", "y"});
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    return Error.Code == 0;
  };
  std::vector<long double> Expected;
  for (const std::string& Formula : Formulas) {
    TQuorix Q(nullptr);
    ASSERT_TRUE(Compiled(Q, Formula)) << Formula;
    Expected.push_back(Q.Evaluate({1.25L, -0.5L}));
  }
  constexpr int kComponents = 24;
  std::vector<std::unique_ptr<TQuorix>> Made(kComponents);
  std::atomic<int> Failed{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&, T] {
      for (int K = T; K < kComponents; K += kThreads) {
        Made[static_cast<size_t>(K)] = std::make_unique<TQuorix>(nullptr);
        if (!Compiled(*Made[static_cast<size_t>(K)], Formulas[static_cast<size_t>(K) % Formulas.size()])) {
          Failed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& Thread : Threads) Thread.join();
  ASSERT_EQ(Failed.load(), 0);
  // Here the old parts go back on a thread that never made them.
  for (int K = 0; K < kComponents; ++K) {
    const size_t Next = static_cast<size_t>(K + 1) % Formulas.size();
    ASSERT_TRUE(Compiled(*Made[static_cast<size_t>(K)], Formulas[Next]));
    EXPECT_TRUE(SameBits(Made[static_cast<size_t>(K)]->Evaluate({1.25L, -0.5L}), Expected[Next])) << K;
  }
  // And these on a thread that ends right after.
  std::thread Freeing([&] {
    for (int K = 0; K < kComponents; K += 2) Made[static_cast<size_t>(K)].reset();
  });
  Freeing.join();
  for (int K = 1; K < kComponents; K += 2) {
    const size_t Which = static_cast<size_t>(K) % Formulas.size();
    ASSERT_TRUE(Compiled(*Made[static_cast<size_t>(K)], Formulas[Which]));
    EXPECT_TRUE(SameBits(Made[static_cast<size_t>(K)]->Evaluate({1.25L, -0.5L}), Expected[Which])) << K;
  }
}

}  // namespace
