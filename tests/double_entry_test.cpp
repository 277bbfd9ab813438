// The cheaper loads of the native code: constants from the pool as fild dword
// or fld qword where that gives the very value, and the entry for doubles,
// which must give the bits of Calc for the same values.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "message_recorder.h"
#include "native/memory/executable_memory.h"
#include "native/x87/x86_instructions.h"
#include "quorix/quorix.h"

// Allocations that fail on demand, for the translation at the first call from
// doubles: it must leave nothing half made when memory runs out. (The
// sanitizer build keeps its own allocator: replacing it there would take every
// form of new and delete.)
#if !QUORIX_SANITIZED
namespace {
std::atomic<long> AllocationsBeforeFailure{-1};  // -1: none fails

void* Allocate(std::size_t Size) {
  if (AllocationsBeforeFailure.load(std::memory_order_relaxed) >= 0 &&
      AllocationsBeforeFailure.fetch_sub(1, std::memory_order_relaxed) == 0) {
    throw std::bad_alloc();
  }
  if (void* Block = std::malloc(Size == 0 ? 1 : Size)) return Block;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t Size) { return Allocate(Size); }
void* operator new[](std::size_t Size) { return Allocate(Size); }
void operator delete(void* Block) noexcept { std::free(Block); }
void operator delete[](void* Block) noexcept { std::free(Block); }
void operator delete(void* Block, std::size_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::size_t) noexcept { std::free(Block); }
#endif

using namespace quorix;

namespace {

std::string Bits(long double V) {
  const Extended E = V;
  return HexBytes(E.Bytes, 10);
}

long double Quiet(uint64_t Payload) {
  return static_cast<long double>(Extended::FromBits(0xC000000000000000u | Payload, 0x7FFF));
}

// A formula of one user constant C, alone and in an operation, compiled with
// parameter X.
struct TConstantCase {
  const char* Label;
  long double Value;
  const char* Load;  // the native bytes that load it: opcode and ModRM
};

TEST(DoubleEntryTest, ConstantsLoadNarrowOnlyWhereTheValueStaysExact) {
  const long double Tiny = std::numeric_limits<double>::denorm_min();
  const TConstantCase Cases[] = {
      {"zero", 0.0L, "DB 05"},
      {"negative zero (fild would drop the sign)", -0.0L, "DD 05"},
      {"one", 1.0L, "DB 05"},
      {"largest int32", 2147483647.0L, "DB 05"},
      {"smallest int32", -2147483648.0L, "DB 05"},
      {"2^31 (beyond int32)", 2147483648.0L, "DD 05"},
      {"a half", 0.5L, "DD 05"},
      {"1e300 as a double", static_cast<long double>(1e300), "DD 05"},
      {"one below the smallest int32", -2147483649.0L, "DD 05"},
      {"smallest normal double", std::ldexp(1.0L, -1022), "DD 05"},
      {"three double denormals", 3 * Tiny, "DD 05"},
      {"half the smallest double denormal", std::ldexp(1.0L, -1075), "DB 2D"},
      {"1+2^-52", 1.0L + std::ldexp(1.0L, -52), "DD 05"},
      {"1+2^-53", 1.0L + std::ldexp(1.0L, -53), "DB 2D"},
      {"-1.5*2^1023", -1.5L * std::ldexp(1.0L, 1023), "DD 05"},
      {"2^1024", std::ldexp(1.0L, 1024), "DB 2D"},
      {"smallest double denormal", Tiny, "DD 05"},
      {"infinity", std::numeric_limits<long double>::infinity(), "DD 05"},
      {"0.1 in extended", 0.1L, "DB 2D"},
      {"a third in extended", 1.0L / 3.0L, "DB 2D"},
      {"1e4000", 1e4000L, "DB 2D"},
      {"largest extended", std::numeric_limits<long double>::max(), "DB 2D"},
      {"NaN with a payload beyond a double's", Quiet(0x123), "DB 2D"},
      {"extended denormal", std::numeric_limits<long double>::denorm_min(), "DB 2D"},
  };
  for (const TConstantCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    TQuorix Q(nullptr);
    Q.AddConstant("C", "", Case.Value);
    Q.SetParameters(TStringList{"X"});
    Q.SetFormula("C");
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    ASSERT_EQ(Q.CodeFacts.ConstantLoads.size(), 1u);
    // mov rax, rdi; then the image's instructions keep their lengths up to the load.
    const auto* Native = reinterpret_cast<const uint8_t*>(Q.Calc);
    EXPECT_EQ(HexBytes(Native + 3 + Q.CodeFacts.ConstantLoads[0].Offset, 2), Case.Load);
    EXPECT_EQ(Bits(Q.CalcNoParams()), Bits(Case.Value));

    // In an operation as well, through both entries.
    Q.SetFormula("X*C-C");
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    const long double X = 3.0L;
    const volatile long double Product = X * Case.Value;
    const long double Expected = Product - Case.Value;
    const Extended Value = X;
    const double Double = 3.0;
    EXPECT_EQ(Bits(Q.Calc(&Value, 0)), Bits(Expected));
    EXPECT_EQ(Bits(Q.CalcDouble(&Double, 0)), Bits(Expected));
  }
}

// A narrowed load before an operator becomes the operator with a memory
// operand; the order of the operands must survive.
TEST(DoubleEntryTest, FusedOperatorsKeepTheirOperandOrder) {
  struct TRow {
    const char* Formula;
    long double (*Expected)(long double);
    const char* Fused;  // the native bytes after mov rax, rdi and fld tbyte [eax]
  };
  const TRow Rows[] = {
      {"X+7", [](long double X) { return X + 7; }, "DA 05"},         // fiadd
      {"X*7", [](long double X) { return X * 7; }, "DA 0D"},         // fimul
      {"X-7", [](long double X) { return X - 7; }, "DA 25"},         // fisub
      {"X/7", [](long double X) { return X / 7; }, "DA 35"},         // fidiv
      {"X-2.5", [](long double X) { return X - 2.5L; }, "DC 25"},    // fsub m64
      {"X/2.5", [](long double X) { return X / 2.5L; }, "DC 35"},    // fdiv m64
      {"X-0.1", [](long double X) { return X - 0.1L; }, "DB 2D"},    // no narrow load
      {"X*X-7", [](long double X) { return X * X - 7; }, "DB 28"},   // fld tbyte x again
  };
  // Reversed forms: the constant is the left operand.
  const TRow Reversed[] = {
      {"7-X", [](long double X) { return 7 - X; }, ""},
      {"2.5/X", [](long double X) { return 2.5L / X; }, ""},
      {"7/(X*X)", [](long double X) { return 7 / (X * X); }, ""},
  };
  for (std::span<const TRow> Table : {std::span<const TRow>(Rows), std::span<const TRow>(Reversed)}) {
    for (const TRow& R : Table) {
      SCOPED_TRACE(R.Formula);
      TQuorix Q(nullptr);
      Q.SetParameters(TStringList{"X"});
      Q.SetFormula(R.Formula);
      TQuorixError Error;
      Q.Compile(Error);
      ASSERT_EQ(Error.Code, 0) << Error.Message;
      if (*R.Fused != 0) {
        EXPECT_EQ(HexBytes(reinterpret_cast<const uint8_t*>(Q.Calc) + 5, 2), R.Fused);
      }
      for (long double X : {3.0L, -0.75L, 1e-300L}) {
        const Extended Value = X;
        const double Double = static_cast<double>(X);
        const Extended Widened = static_cast<long double>(Double);
        EXPECT_EQ(Bits(Q.Calc(&Value, 0)), Bits(R.Expected(X)));
        EXPECT_EQ(Bits(Q.CalcDouble(&Double, 0)), Bits(Q.Calc(&Widened, 0)));
      }
    }
  }
}

TEST(DoubleEntryTest, EqualConstantsShareOnePoolEntry) {
  TQuorix Q(nullptr);
  Q.SetFormula("2.5+2.5*7+7-2.5/7+0.1");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  // 2.5 once (8 bytes), 7 once (4 bytes); 0.1 stays in the data area.
  const auto Pool = static_cast<const uint8_t*>(Q.NativeBlock.Entry());
  double Half = 0;
  int32_t Seven = 0;
  std::memcpy(&Half, Pool, 8);
  std::memcpy(&Seven, Pool + 8, 4);
  EXPECT_EQ(Half, 2.5);
  EXPECT_EQ(Seven, 7);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(Q.Calc), Pool + 16);  // the pool, aligned
  const volatile long double Expected = 2.5L + 2.5L * 7 + 7 - 2.5L / 7 + 0.1L;
  EXPECT_EQ(Bits(Q.CalcNoParams()), Bits(Expected));
}

// Past a few dozen distinct values the pool looks them up another way: a
// value seen before, among the first ones or the later ones, still gets its
// one entry.
TEST(DoubleEntryTest, ManyConstantsShareTheirEntriesToo) {
  constexpr int kDistinct = 40;  // of each kind
  std::string Formula = "0";
  long double Expected = 0;
  for (int Pass = 0; Pass < 2; ++Pass) {
    for (int K = 0; K < kDistinct; ++K) {
      Formula += "+" + std::to_string(K) + ".5+" + std::to_string(100 + K);
      Expected += (K + 0.5L) + (100 + K);
    }
  }
  TQuorix Q(nullptr);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  // The halves once each as doubles, then the integers (0 too) once each.
  const auto Pool = static_cast<const uint8_t*>(Q.NativeBlock.Entry());
  for (int K = 0; K < kDistinct; ++K) {
    double Half = 0;
    std::memcpy(&Half, Pool + 8 * K, 8);
    EXPECT_EQ(Half, K + 0.5) << K;
  }
  const size_t PoolBytes = 8 * kDistinct + 4 * (kDistinct + 1);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(Q.Calc), Pool + (PoolBytes + 15) / 16 * 16);
  EXPECT_EQ(Bits(Q.CalcNoParams()), Bits(Expected));
}

// Values of every kind, as doubles, and the formulas that read them through
// every path: EAX and ESI (functions that need EAX), 8-bit and 32-bit
// displacements, external calls, spilled and statistics arguments.
TEST(DoubleEntryTest, DoubleValuesGiveTheBitsOfTheExtendedEntry) {
  const char* const Formulas[] = {
      "a",
      "a+1",
      "(a*2+1)*(b-3)/(a+4)",
      "(((((((7*a+6)*a+5)*a+4)*a+3)*a+2)*a+1)*a+0.1)",
      "sin(a)*cos(b)+tan(c)",
      "power(a,b)+sign(c)+rect(a)",
      "fact(abs(a)-abs(a)+5)+bico(7,3)",
      "max(a,b,c,p12,p13,p99)+min(p13,a)",
      "tvar(a,b,c,p13)+mean(a,p99)+stddev(b,c,a)+sinh(a)+log10(abs(b)+1)",
      "sqrt(abs(a/2.5))*cos(a)+p99",
      "ext(a,p13,p99)*ext(b)",
      "a-(b-(c-(a-(b-(c-(a-(b-(c-(a-(b-(c-p13)))))))))))",
  };
  TQuorix Q(nullptr);
  Q.AddFunction("EXT", -1, "sum of the arguments", [](const Extended* Args, int32_t High) {
    long double Sum = 0;
    for (int32_t I = 0; I <= High; ++I) Sum += Args[I];
    return Sum;
  });
  TStringList Names;
  Names.Add("A");
  Names.Add("B");
  Names.Add("C");
  for (int I = 3; I < 100; ++I) Names.Add("P" + std::to_string(I));
  std::mt19937_64 Rng(20261215);
  std::vector<double> Doubles(100);
  const double Specials[] = {0.0, -0.0, 1.0, -2.5, 1e-310, 1e300, -7.0};
  for (const char* Formula : Formulas) {
    SCOPED_TRACE(Formula);
    Q.SetParameters(Names);
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    for (int Round = 0; Round < 50; ++Round) {
      for (size_t I = 0; I < Doubles.size(); ++I) {
        Doubles[I] = Round < 7 ? Specials[(static_cast<size_t>(Round) + I) % 7]
                               : std::ldexp(static_cast<double>(Rng() >> 11), -50) - 4.0;
      }
      std::vector<Extended> Widened(Doubles.begin(), Doubles.end());
      const long double FromDoubles = Q.CalcDouble(Doubles.data(), 99);
      const long double FromExtended = Q.Calc(Widened.data(), 99);
      ASSERT_EQ(Bits(FromDoubles), Bits(FromExtended)) << "round " << Round;
    }
  }
}

TEST(DoubleEntryTest, EntriesOfAnUncompiledComponentShowTheMessage) {
  MessageRecorder Recorder;
  TQuorix Q(nullptr);
  const double Value = 1.0;
  EXPECT_EQ(Q.CalcDouble(&Value, 0), 0.0L);
  Q.SetFormula("1+");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_NE(Error.Code, 0);
  EXPECT_EQ(Q.CalcDouble(&Value, 0), 0.0L);
  ASSERT_EQ(Recorder.Messages.size(), 2u);
  EXPECT_EQ(Recorder.Messages[1].Text, "The formula has not been compiled yet,\r\nor an error has occured.");
}

// A compile translates the entry for 10-byte values alone; the first call
// from doubles translates its own, which stays until the image goes.
TEST(DoubleEntryTest, TheEntryForDoublesComesWithItsFirstUseAndGoesWithTheImage) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X"});
  Q.SetFormula("x*2.5-1");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Q.DoubleRowEntry.load(), nullptr);
  const double Double = 3.0;
  const Extended Value = 3.0L;
  EXPECT_EQ(Bits(Q.CalcDouble(&Double, 0)), Bits(Q.Calc(&Value, 0)));
  const TDoubleRowEntry* Installed = Q.DoubleRowEntry.load();
  ASSERT_NE(Installed, nullptr);
  ASSERT_NE(Installed->Entry, nullptr);
  // Later calls, and the entry read as a function pointer, run that one.
  EXPECT_EQ(Bits(Q.CalcDouble(&Double, 0)), Bits(6.5L));
  const TCalcDouble Kept = Q.CalcDouble;
  EXPECT_EQ(Kept, Installed->Entry);
  EXPECT_EQ(Q.DoubleRowEntry.load(), Installed);

  // Read as a function pointer before any call, it is translated then.
  Q.SetFormula("x/4");
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Q.DoubleRowEntry.load(), nullptr);
  const TCalcDouble Quarter = Q.CalcDouble;
  ASSERT_NE(Q.DoubleRowEntry.load(), nullptr);
  EXPECT_EQ(Quarter, Q.DoubleRowEntry.load()->Entry);
  EXPECT_EQ(Bits(Quarter(&Double, 0)), Bits(0.75L));

  // A formula set, not compiled: the not-compiled routine, nothing kept.
  Q.SetFormula("x");
  EXPECT_EQ(Q.DoubleRowEntry.load(), nullptr);
  EXPECT_EQ(static_cast<TCalcDouble>(Q.CalcDouble), &NotCompiledDouble);
}

// Memory running out in the middle of that translation: the call that asked
// raises std::bad_alloc, nothing is installed, and the next call translates
// and gives the right bits, wherever the translation was cut off.
TEST(DoubleEntryTest, ATranslationCutOffByLackOfMemoryIsTriedAgainAtTheNextCall) {
#if QUORIX_SANITIZED
  GTEST_SKIP() << "the sanitizer build keeps its own allocator";
#else
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X", "Y"});
  const double Doubles[2] = {1.5, -0.25};
  const Extended Values[2] = {1.5L, -0.25L};
  int Failures = 0;
  // A translation that failed at every allocation would never end the loop.
  constexpr long kMostAllocations = 100000;
  bool Translated = false;
  for (long FailAt = 0; FailAt < kMostAllocations; ++FailAt) {
    SCOPED_TRACE("allocation " + std::to_string(FailAt));
    Q.SetFormula("sin(x)*y^3+exp(-(x-y)^2/2)+max(x,y,2.5)");
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    const long double Expected = Q.Calc(Values, 1);
    bool Threw = false;
    long double First = 0;
    AllocationsBeforeFailure.store(FailAt);
    try {
      First = Q.CalcDouble(Doubles, 1);
    } catch (const std::bad_alloc&) {
      Threw = true;
    }
    const bool ReachedTheFailure = AllocationsBeforeFailure.exchange(-1) < 0;
    if (!Threw) {
      // The translation needed fewer allocations than FailAt: each one failed once.
      EXPECT_FALSE(ReachedTheFailure);
      EXPECT_EQ(Bits(First), Bits(Expected));
      Translated = true;
      break;
    }
    ++Failures;
    EXPECT_EQ(Q.DoubleRowEntry.load(), nullptr);
    EXPECT_EQ(Bits(Q.CalcDouble(Doubles, 1)), Bits(Expected));
    EXPECT_NE(Q.DoubleRowEntry.load(), nullptr);
  }
  EXPECT_TRUE(Translated) << "the translation failed at each of " << kMostAllocations << " allocations";
  EXPECT_GT(Failures, 3);
#endif
}

TEST(DoubleEntryTest, AFunctionThatReadsTheValuesItselfLeavesNoDoubleEntry) {
  // fstp st(0); fld tbyte [eax]: the first value, read by the template itself.
  static const uint8_t kFirstValue[] = {0xDD, 0xD8, 0xDB, 0x28};
  TQuorix Q(nullptr);
  Q.AddFunction("FIRST", 1, 0, 1, "", sizeof kFirstValue, 0, kFirstValue, 0, 0, 0, 0, 0);
  Q.SetParameters(TStringList{"X"});
  Q.SetFormula("first(7)+x");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  const Extended X = 4.0L;
  EXPECT_EQ(Q.Calc(&X, 0), 8.0L);
  const double Double = 4.0;
  // Every call says so, the first (which tried the translation) and the
  // later ones, also through the entry read as a function pointer.
  const auto Call = [&](int Round) -> long double {
    if (Round < 2) return Q.CalcDouble(&Double, 0);
    const TCalcDouble Kept = Q.CalcDouble;
    return Kept(&Double, 0);
  };
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    try {
      Call(Round);
      ADD_FAILURE() << "the double entry read 10-byte values from doubles";
    } catch (const ETranslationError& E) {
      EXPECT_EQ(E.Message(),
                "This formula has no entry for double values: a function of it reads the values itself; use Calc");
    }
  }
  EXPECT_EQ(Q.Calc(&X, 0), 8.0L);
}

}  // namespace
