// Many live formulas: components by the hundred thousand, each with its own
// compiled formula; memory given back when they go, in any order; components
// made, compiled and destroyed on several threads at once; the shared
// built-in functions and constants never carrying one component's changes
// into another; and the code and data heaps they live in.
#include "memory_maps.h"
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorix/quorix.h"

using namespace quorix;

namespace {

#ifdef QUORIX_SANITIZED
constexpr size_t kLive = 2500;  // the sanitizers slow each compile about tenfold
constexpr int kThreadRounds = 100;
#else
constexpr size_t kLive = 100000;
constexpr int kThreadRounds = 1500;
#endif

// Formula N: x*a+sin(y)/(x+b), its numbers its own.
long double FirstNumber(size_t N) { return static_cast<long double>(N % 100003) + 0.25L; }
long double SecondNumber(size_t N) { return static_cast<long double>(N % 997) + 1.5L; }

std::string FormulaText(size_t N) {
  char Text[96];
  std::snprintf(Text, sizeof Text, "x*%.2Lf+sin(y)/(x+%.1Lf)", FirstNumber(N), SecondNumber(N));
  return Text;
}

// The same arithmetic in long double: the product, the quotient and the sum
// are each rounded once, as the x87 rounds them; sinl and the native sine may
// differ in the last place, which the quotient shrinks.
long double Expected(size_t N, long double X, long double Y) {
  return X * FirstNumber(N) + sinl(Y) / (X + SecondNumber(N));
}

bool Agrees(long double Got, long double Want) { return std::fabs(Got - Want) <= 1e-17L * std::fabs(Want); }

std::unique_ptr<TQuorix> Compiled(size_t N) {
  auto Q = std::make_unique<TQuorix>(nullptr);
  Q->SetParameters(TStringList{"x", "y"});
  Q->SetFormula(FormulaText(N));
  TQuorixError Error;
  Q->Compile(Error);
  if (Error.Code != 0) ADD_FAILURE() << FormulaText(N) << ": " << Error.Message;
  return Q;
}

size_t ResidentBytes() {
  std::ifstream Statm("/proc/self/statm");
  size_t Pages = 0, Resident = 0;
  Statm >> Pages >> Resident;
  return Resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}


// ---- Many at once, and all memory back --------------------------------------------------

TEST(LiveFormulasTest, ManyLiveComponentsEachEvaluateTheirOwnFormulaAndGiveAllMemoryBack) {
  { const auto Warm = Compiled(0); }  // the library's one-time state
  malloc_trim(0);
  const size_t ResidentAtStart = ResidentBytes();
  const size_t DataAtStart = HeapMappedBytes(THeapBlock::TKind::Data);

  std::vector<std::unique_ptr<TQuorix>> Live;
  Live.reserve(kLive);
  for (size_t N = 0; N < kLive; ++N) Live.push_back(Compiled(N));
  ASSERT_FALSE(testing::Test::HasFailure());
  const size_t ResidentAtPeak = ResidentBytes();
  // Every one after all were made: nothing of one reaches into another.
  const Extended Values[2] = {1.25L, 0.75L};
  for (size_t N = 0; N < kLive; ++N) {
    const long double Got = Live[N]->Calc(Values, 1);
    if (!Agrees(Got, Expected(N, 1.25L, 0.75L))) {
      ADD_FAILURE() << FormulaText(N) << " gives " << static_cast<double>(Got);
      break;
    }
  }
  // Their native code and data areas are blocks of the heaps, which map at
  // least what the blocks hold.
  size_t CodeBytes = 0, DataBytes = 0;
  for (const auto& Q : Live) {
    CodeBytes += Q->NativeBlock.Capacity();
    DataBytes += Q->DataBlock.Capacity();
  }
  EXPECT_GE(HeapMappedBytes(THeapBlock::TKind::Code), CodeBytes);
  EXPECT_GE(HeapMappedBytes(THeapBlock::TKind::Data), DataBytes);
  EXPECT_GE(CodeBytes, kLive * 16);

  std::mt19937 Random(20261216);
  std::shuffle(Live.begin(), Live.end(), Random);
  for (auto& Q : Live) Q.reset();
  Live.clear();
  Live.shrink_to_fit();
  // Each heap keeps at most the one chunk it cuts blocks from.
  EXPECT_LE(HeapMappedBytes(THeapBlock::TKind::Code), size_t{1} << 20);
  EXPECT_LE(HeapMappedBytes(THeapBlock::TKind::Data), std::max(DataAtStart, size_t{1} << 20));
#ifndef QUORIX_SANITIZED  // the sanitizers hold freed memory in quarantine
  malloc_trim(0);
  const size_t ResidentAtEnd = ResidentBytes();
  // Near the start: within a tenth of what the live formulas took.
  EXPECT_LT(ResidentAtEnd, ResidentAtStart + (ResidentAtPeak - ResidentAtStart) / 10)
      << "start " << ResidentAtStart << ", peak " << ResidentAtPeak << ", end " << ResidentAtEnd;
#else
  (void)ResidentAtStart;
  (void)ResidentAtPeak;
#endif
}

// What one live formula that has run Calc holds: its heap blocks (the
// component, its postfix items and its tree in one block each, the image, the
// facts, the text and parameters) and its blocks of the code and data heaps.
// About 2,010 bytes here (3,080 when every part had a block of its own); the
// bound leaves room for a longer text, so that only a real growth fails it.
TEST(LiveFormulasTest, ALiveFormulaHoldsAboutTwoKilobytes) {
#ifdef QUORIX_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator keeps other books";
#else
  constexpr size_t kFormulas = 20000;
  constexpr size_t kMostBytesPerFormula = 2150;
  { const auto Warm = Compiled(0); }
  std::vector<std::unique_ptr<TQuorix>> Live;
  Live.reserve(kFormulas);
  const Extended Values[2] = {1.25L, 0.75L};
  const size_t HeapBefore = mallinfo2().uordblks;
  for (size_t N = 0; N < kFormulas; ++N) {
    Live.push_back(Compiled(N));
    Live.back()->Calc(Values, 1);
  }
  const size_t HeapBytes = mallinfo2().uordblks - HeapBefore;  // Live reserved its room before
  size_t BlockBytes = 0;
  for (const auto& Q : Live) BlockBytes += Q->NativeBlock.Capacity() + Q->DataBlock.Capacity();
  EXPECT_LE((HeapBytes + BlockBytes) / kFormulas, kMostBytesPerFormula)
      << "heap " << HeapBytes / kFormulas << ", code and data blocks " << BlockBytes / kFormulas;
#endif
}

// ---- Several threads ----------------------------------------------------------------------

// Each thread makes, compiles, evaluates and destroys components of its own,
// keeping a few alive so that destruction interleaves with the other threads'
// compiles; some are recompiled with another formula before they go.

TEST(LiveFormulasTest, ComponentsAreMadeCompiledAndDestroyedOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr size_t kKept = 16;
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([T, &Wrong] {
      std::mt19937 Random(static_cast<unsigned>(T) + 1);
      std::vector<std::pair<size_t, std::unique_ptr<TQuorix>>> Kept;
      const Extended Values[2] = {2.5L, -1.25L};
      for (int Round = 0; Round < kThreadRounds; ++Round) {
        const size_t N = static_cast<size_t>(T) * 1000003u + static_cast<size_t>(Round);
        auto Q = Compiled(N);
        if (!Agrees(Q->Calc(Values, 1), Expected(N, 2.5L, -1.25L))) ++Wrong;
        Kept.emplace_back(N, std::move(Q));
        if (Kept.size() > kKept) {
          const size_t Gone = Random() % Kept.size();
          if (Random() % 2 == 0) {  // recompiled with the formula of another number first
            auto& [Number, Component] = Kept[Gone];
            Number += 7;
            Component->SetFormula(FormulaText(Number));
            TQuorixError Error;
            Component->Compile(Error);
            if (Error.Code != 0 || !Agrees(Component->Calc(Values, 1), Expected(Number, 2.5L, -1.25L))) ++Wrong;
          }
          Kept.erase(Kept.begin() + static_cast<ptrdiff_t>(Gone));
        }
      }
      for (const auto& [Number, Component] : Kept) {
        if (!Agrees(Component->Calc(Values, 1), Expected(Number, 2.5L, -1.25L))) ++Wrong;
      }
    });
  }
  for (std::thread& Thread : Threads) Thread.join();
  EXPECT_EQ(Wrong.load(), 0);
}

// ---- The shared registries ----------------------------------------------------------------

std::vector<std::string> FunctionLines(TQuorix& Q) {
  TStringList List;
  Q.ListFunctions(List);
  std::vector<std::string> Lines;
  for (int32_t I = 0; I < List.Count(); ++I) Lines.push_back(List[I]);
  return Lines;
}

std::vector<std::string> ConstantNames(const TQuorix& Q) {
  std::vector<std::string> Names;
  for (const auto& Item : Q.ConstantList.Items()) Names.push_back(Item->Name + "=" + Item->Description);
  return Names;
}

// fld1; faddp: adds one.
constexpr uint8_t kPlusOne[] = {
    0xD9, 0xE8,  // 0 fld1
    0xDE, 0xC1,  // 2 faddp st(1), st(0)
};
// Adds its two arguments.
constexpr uint8_t kSum[] = {
    0xDE, 0xC1,  // 0 faddp st(1), st(0)
};

TEST(LiveFormulasTest, AddFunctionOnOneComponentNeverShowsInAnother) {
  TQuorix Before(nullptr);
  const std::vector<std::string> Builtin = FunctionLines(Before);
  auto Changed = std::make_unique<TQuorix>(nullptr);
  TQuorix Other(nullptr);
  Changed->AddFunction("plusone", 1, 0, 1, "adds one", sizeof kPlusOne, 2, kPlusOne, 0, 0, 0, 0, 0);
  Changed->AddFunction("sin", 2, 0, 1, "not the sine", sizeof kSum, 1, kSum, 0, 0, 0, 0, 0);
  TQuorix After(nullptr);

  EXPECT_EQ(Changed->Functions.Count(), 37);
  EXPECT_EQ(Changed->Functions.GetParamCount(Changed->Functions.IndexOf("SIN")), 2);
  EXPECT_EQ(Changed->Functions.GetFunction(0)->Description, "not the sine");
  for (TQuorix* Q : {&Before, &Other, &After}) {
    EXPECT_EQ(FunctionLines(*Q), Builtin);
    EXPECT_EQ(Q->Functions.Count(), 36);
    EXPECT_EQ(Q->Functions.IndexOf("PLUSONE"), -1);
    EXPECT_EQ(Q->Functions.GetParamCount(0), 1);
    EXPECT_EQ(Q->Functions.GetFunction(0)->Description, "Returns the sine of the angle x (x in radians).");
  }
  // Each compiles with its own registry; the others' records outlive the changed one.
  Changed->SetFormula("plusone(x)+sin(x,x)");
  TQuorixError Error;
  Changed->Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Changed->Evaluate({2.0L}), 7.0L);
  Changed.reset();
  Other.SetFormula("sin(x)");
  Other.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Other.Evaluate({0.5L}), sinl(0.5L));
  Other.SetFormula("plusone(x)");
  Other.Compile(Error);
  EXPECT_NE(Error.Code, 0);  // PLUSONE is a parameter there, and "(" cannot follow it
}

TEST(LiveFormulasTest, AddConstantOnOneComponentNeverShowsInAnother) {
  TQuorix Before(nullptr);
  const std::vector<std::string> Builtin = ConstantNames(Before);
  ASSERT_EQ(Builtin.size(), 7u);
  TQuorix Changed(nullptr);
  TQuorix Other(nullptr);
  Changed.AddConstant("rate", "mine", 0.25L);
  Changed.AddConstant("pi", "also mine", 3.0L);
  Changed.AddConstant("PIX", "", 42.0L);
  auto Pushed = std::make_unique<TKonstante>();
  Pushed->Name = "PUSHED";
  Changed.ConstantList.push_back(std::move(Pushed));
  TQuorix After(nullptr);

  EXPECT_EQ(Changed.ConstantList.size(), 10u);
  EXPECT_EQ(Changed.ConstantList.Items()[0]->Name, "PIX");
  for (TQuorix* Q : {&Before, &Other, &After}) {
    EXPECT_EQ(ConstantNames(*Q), Builtin);
    EXPECT_EQ(Q->ConstantList.Items()[0]->Value, Extended::FromBits(0xC90FDAA22168C235ULL, 0x4000));
  }
  Changed.SetFormula("rate*4");
  TQuorixError Error;
  Changed.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Changed.CalcNoParams(), 1.0L);
  EXPECT_EQ(Changed.Parameters().Count(), 0);
  // In another component RATE is no constant but a new parameter.
  Other.SetFormula("rate*4");
  Other.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Other.Parameters().Count(), 1);
  EXPECT_EQ(Other.Evaluate({0.5L}), 2.0L);
}

// ---- The heaps ----------------------------------------------------------------------------

// Small blocks share pages: a thousand of 100 bytes take a few pages, each
// 16-byte aligned, none overlapping another; code runs from its view, which
// is never writable, and is written through the other view.
TEST(LiveFormulasTest, CodeBlocksArePackedAndNeverWritableAndExecutableAtOnce) {
  constexpr size_t kBlocks = 1000;
  std::vector<std::unique_ptr<THeapBlock>> Blocks;
  std::set<uintptr_t> Pages;
  std::vector<std::pair<uintptr_t, uintptr_t>> Ranges;
  const uint8_t FldOneRet[] = {0xD9, 0xE8, 0xC3};  // fld1; ret
  for (size_t I = 0; I < kBlocks; ++I) {
    auto Block = std::make_unique<THeapBlock>(THeapBlock::TKind::Code);
    const uint8_t* Reserved = Block->Reserve(100);
    auto* At = static_cast<uint8_t*>(Block->Install(FldOneRet, sizeof FldOneRet));
    ASSERT_EQ(At, Reserved);  // a block that holds the size stays
    ASSERT_EQ(Block->Capacity(), 112u);
    const auto Start = reinterpret_cast<uintptr_t>(At);
    EXPECT_EQ(Start % 16, 0u);
    Ranges.emplace_back(Start, Start + Block->Capacity());
    Pages.insert(Start / 4096);
    Blocks.push_back(std::move(Block));
  }
  std::sort(Ranges.begin(), Ranges.end());
  for (size_t I = 1; I < Ranges.size(); ++I) ASSERT_LE(Ranges[I - 1].second, Ranges[I].first);
  EXPECT_LT(Pages.size(), kBlocks / 10);
  const THeapBlock& Some = *Blocks[kBlocks / 2];
  EXPECT_EQ(Permissions(Some.Data()), "r-xs");
  EXPECT_EQ(Permissions(Some.Writable()), "rw-s");
  EXPECT_EQ(reinterpret_cast<TCalcNoParams>(Some.Entry())(), 1.0L);
  // Written through the other view, run from this one.
  Some.Writable()[0] = 0xD9;
  Some.Writable()[1] = 0xEE;  // fldz
  EXPECT_EQ(reinterpret_cast<TCalcNoParams>(Some.Entry())(), 0.0L);
}

TEST(LiveFormulasTest, DataBlocksLieBelowTwoGigabytesAndAreReadOnlyWhereTheCodeReadsThem) {
  std::vector<std::unique_ptr<THeapBlock>> Blocks;
  for (size_t Size : {40u, 64u, 1000u, 5000u, 300000u}) {
    SCOPED_TRACE(Size);
    auto Block = std::make_unique<THeapBlock>(THeapBlock::TKind::Data);
    uint8_t* At = Block->Reserve(Size);
    EXPECT_GE(Block->Capacity(), Size);
    EXPECT_LT(reinterpret_cast<uintptr_t>(At) + Block->Capacity(), uintptr_t{1} << 31);
    EXPECT_EQ(Permissions(At), "r--s");
    Block->Writable()[Size - 1] = 0x5A;
    EXPECT_EQ(At[Size - 1], 0x5A);
    Blocks.push_back(std::move(Block));
  }
}

// A block far too large for what follows goes back; one that holds it stays.
TEST(LiveFormulasTest, ABlockFollowsWhatItHolds) {
  THeapBlock Block(THeapBlock::TKind::Code);
  Block.Reserve(40000);
  EXPECT_EQ(Block.Capacity(), 65536u);
  EXPECT_FALSE(Block.TooLargeFor(16384));
  EXPECT_TRUE(Block.TooLargeFor(16383));
  Block.Reserve(200);
  EXPECT_EQ(Block.Capacity(), 65536u);  // Reserve alone never gives back
  Block.Release();
  EXPECT_EQ(Block.Data(), nullptr);
  Block.Reserve(200);
  EXPECT_EQ(Block.Capacity(), 208u);
  EXPECT_FALSE(Block.TooLargeFor(1));  // small blocks stay
}

}  // namespace
