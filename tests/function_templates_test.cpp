// The 27 built-in code templates: their lengths, the jumps that must stay
// inside them, the bytes where a slip would go unnoticed, and what each x87-only
// template computes when run.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "native/extended.h"
#include "quorix/image/function_templates.h"

using namespace quorix;

namespace {

std::string Hex(std::span<const uint8_t> Bytes) {
  std::string Text;
  char Buffer[4];
  for (uint8_t B : Bytes) {
    std::snprintf(Buffer, sizeof Buffer, "%02X ", B);
    Text += Buffer;
  }
  return Text;
}

TEST(FunctionTemplatesTest, LengthIsTheRegisteredCodeSize) {
  struct Row {
    const char* Name;
    size_t CodeSize;
  };
  const Row Rows[] = {
      {"sin", 2},      {"cos", 2},      {"tan", 4},     {"cotan", 4},   {"arcsin", 12},
      {"arccos", 14},  {"arctan", 4},   {"sinh", 38},   {"cosh", 38},   {"tanh", 42},
      {"arcsinh", 22}, {"arccosh", 22}, {"arctanh", 40}, {"log10", 15}, {"log2", 6},
      {"log", 16},     {"ln", 10},      {"exp", 26},    {"sqr", 2},     {"sqrt", 2},
      {"abs", 2},      {"sign", 24},    {"negate", 2},  {"step", 16},   {"rect", 19},
      {"fact", 44},    {"bico", 100},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(FunctionTemplate(R.Name).size(), R.CodeSize);
  }
}

TEST(FunctionTemplatesTest, FunctionsWithoutTemplateGetNone) {
  for (const char* Name : {"min", "max", "mean", "tvar", "variance", "stddev", "popnvariance",
                           "popnstddev", "power", "", "sinx", "si"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(FunctionTemplate(Name).empty());
  }
}

// Each rel8 jump: its opcode, and the offset it lands on (counted from the end
// of the two-byte instruction).
TEST(FunctionTemplatesTest, JumpsLandInsideTheTemplate) {
  struct Row {
    const char* Name;
    size_t Site;
    uint8_t Opcode;
    size_t Target;
  };
  const Row Rows[] = {
      {"sign", 8, 0x74, 16},    // je
      {"sign", 10, 0x72, 20},   // jb
      {"sign", 14, 0xEB, 24},   // jmp to the end
      {"sign", 18, 0xEB, 24},   // jmp to the end
      {"step", 8, 0x72, 14},    // jb
      {"step", 12, 0xEB, 16},   // jmp to the end
      {"rect", 11, 0x72, 17},   // jb
      {"rect", 15, 0xEB, 19},   // jmp to the end
      {"arctanh", 36, 0x77, 40},  // ja over the fchs
      {"fact", 24, 0x76, 40},   // jbe past the loop
      {"fact", 38, 0x7F, 26},   // jg back to the loop head
      {"bico", 29, 0x76, 45},   // jbe past the K! loop
      {"bico", 43, 0x7F, 31},   // jg back to the K! loop head
      {"bico", 68, 0x76, 85},   // jbe past the N..N-K+1 loop
      {"bico", 83, 0x7F, 70},   // jg back to its head
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.Name) + " at " + std::to_string(R.Site));
    const auto Bytes = FunctionTemplate(R.Name);
    ASSERT_LT(R.Site + 1, Bytes.size());
    EXPECT_EQ(Bytes[R.Site], R.Opcode);
    const auto Displacement = static_cast<int8_t>(Bytes[R.Site + 1]);
    const auto Target = static_cast<ptrdiff_t>(R.Site) + 2 + Displacement;
    EXPECT_EQ(Target, static_cast<ptrdiff_t>(R.Target));
    EXPECT_GE(Target, 0);
    EXPECT_LE(Target, static_cast<ptrdiff_t>(Bytes.size()));
  }
}

TEST(FunctionTemplatesTest, HyperbolicFunctionsStartWithExp) {
  const auto Exp = FunctionTemplate("exp");
  ASSERT_EQ(Exp.size(), 26u);
  for (const char* Name : {"sinh", "cosh", "tanh"}) {
    SCOPED_TRACE(Name);
    const auto Bytes = FunctionTemplate(Name);
    ASSERT_GE(Bytes.size(), Exp.size());
    EXPECT_EQ(Hex(Bytes.first(Exp.size())), Hex(Exp));
  }
}

// The bytes a wrong table entry would most likely hit: the processor stack
// must be balanced, seeds must come from the right slot, the loops must match.
TEST(FunctionTemplatesTest, SpotChecks) {
  struct Row {
    const char* Name;
    size_t Offset;
    std::vector<uint8_t> Bytes;
  };
  const Row Rows[] = {
      {"fact", 4, {0x83, 0xEC, 0x08}},         // sub esp, 8
      {"fact", 13, {0x83, 0xC4, 0x08}},        // add esp, 8
      {"bico", 0, {0x83, 0xEC, 0x22}},         // sub esp, 34
      {"bico", 95, {0x83, 0xC4, 0x22}},        // add esp, 34
      {"bico", 98, {0x8B, 0xC0}},              // the filler at the end
      {"bico", 49, {0xDB, 0x7C, 0x24, 0x18}},  // K! parked at [esp+24]
      {"bico", 89, {0xDB, 0x6C, 0x24, 0x18}},  // and fetched back
      {"log10", 2, {0xDB, 0x6F, 0x0A}},        // 10.0 at [edi+10]
      {"rect", 2, {0xDB, 0x6F, 0x14}},         // 0.5 at [edi+20]
      {"sinh", 34, {0xDB, 0x2F}},              // 2.0 at [edi]
      {"cosh", 34, {0xDB, 0x2F}},
      {"arctanh", 31, {0xDB, 0x2F}},
      {"sinh", 32, {0xDE, 0xE9}},              // fsubp
      {"cosh", 32, {0xDE, 0xC1}},              // faddp
      {"arcsinh", 6, {0xDE, 0xC1}},            // x*x + 1
      {"arccosh", 6, {0xDE, 0xE9}},            // x*x - 1
      {"arccos", 10, {0xD9, 0xC9, 0xD9, 0xF3}},  // fxch before fpatan
      {"tan", 2, {0xDD, 0xD8}},                // drop the 1.0 of fptan
      {"cotan", 2, {0xDE, 0xF1}},              // divide it by tan x
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.Name) + " at " + std::to_string(R.Offset));
    const auto Bytes = FunctionTemplate(R.Name);
    ASSERT_LE(R.Offset + R.Bytes.size(), Bytes.size());
    EXPECT_EQ(Hex(Bytes.subspan(R.Offset, R.Bytes.size())), Hex(R.Bytes));
  }
}

TEST(FunctionTemplatesTest, FactAndBicoShareTheProductLoop) {
  const auto Fact = FunctionTemplate("fact");
  const auto Bico = FunctionTemplate("bico");
  ASSERT_EQ(Fact.size(), 44u);
  ASSERT_EQ(Bico.size(), 100u);
  // fmul, fxch, fsub, fxch, dec ebx, cmp ebx 1, jg: offsets 26..39 and 31..44.
  EXPECT_EQ(Hex(Fact.subspan(26, 14)), Hex(Bico.subspan(31, 14)));
  // The second loop compares with N - K in memory instead of 1; its body is the same.
  EXPECT_EQ(Hex(Bico.subspan(31, 9)), Hex(Bico.subspan(70, 9)));
}

// ---- Running the x87-only templates --------------------------------------------
//
// The templates without ESP or EBX use read the same in 64-bit mode (their
// [edi] forms become [rdi]), so they can run directly: rsi points at the
// arguments, rdi at the three seeds, and the result comes back in ST(0) as the
// SysV ABI returns a long double.
class TemplateRunner {
 public:
  using TEntry = long double (*)(const Extended* Seeds, const Extended* Args);

  TemplateRunner(std::span<const uint8_t> Template, int Arguments) {
    std::vector<uint8_t> Code;
    if (Arguments == 2) Code.insert(Code.end(), {0xDB, 0x6E, 0x0A});  // fld tbyte [rsi+10]: y
    Code.insert(Code.end(), {0xDB, 0x2E});                            // fld tbyte [rsi]: x
    Code.insert(Code.end(), Template.begin(), Template.end());
    Code.push_back(0xC3);                                             // ret
    Size_ = Code.size();
    Memory_ = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory_ == MAP_FAILED) {
      Memory_ = nullptr;
      return;
    }
    std::memcpy(Memory_, Code.data(), Size_);
    if (mprotect(Memory_, Size_, PROT_READ | PROT_EXEC) != 0) {
      munmap(Memory_, Size_);
      Memory_ = nullptr;
    }
  }
  ~TemplateRunner() {
    if (Memory_ != nullptr) munmap(Memory_, Size_);
  }
  TemplateRunner(const TemplateRunner&) = delete;
  TemplateRunner& operator=(const TemplateRunner&) = delete;

  bool Ready() const { return Memory_ != nullptr; }
  long double operator()(long double X, long double Y = 0) const {
    const Extended Seeds[3] = {2.0L, 10.0L, 0.5L};
    const Extended Args[2] = {X, Y};
    TEntry Entry;
    std::memcpy(&Entry, &Memory_, sizeof Entry);
    return Entry(Seeds, Args);
  }

 private:
  void* Memory_ = nullptr;
  size_t Size_ = 0;
};

long double Sign(long double X) { return X > 0 ? 1.0L : (X < 0 ? -1.0L : 0.0L); }

TEST(FunctionTemplatesTest, X87TemplatesComputeTheirFunction) {
  struct Row {
    const char* Name;
    int Arguments;
    long double X;
    long double Y;
    long double Expected;
  };
  const long double Pi = acosl(-1.0L);
  const Row Rows[] = {
      {"sin", 1, 0.5L, 0, sinl(0.5L)},
      {"cos", 1, 0.5L, 0, cosl(0.5L)},
      {"sqr", 1, -3.5L, 0, 12.25L},
      {"sqrt", 1, 2.0L, 0, sqrtl(2.0L)},
      {"abs", 1, -2.5L, 0, 2.5L},
      {"negate", 1, 2.5L, 0, -2.5L},
      {"tan", 1, 0.7L, 0, tanl(0.7L)},
      {"cotan", 1, 0.7L, 0, 1.0L / tanl(0.7L)},
      {"arctan", 1, 1.0L, 0, Pi / 4},
      {"arcsin", 1, 0.5L, 0, asinl(0.5L)},
      {"arcsin", 1, -0.3L, 0, asinl(-0.3L)},
      {"arccos", 1, 0.5L, 0, acosl(0.5L)},
      {"arccos", 1, -1.0L, 0, Pi},
      {"exp", 1, 1.5L, 0, expl(1.5L)},
      {"exp", 1, -2.25L, 0, expl(-2.25L)},
      {"sinh", 1, 1.5L, 0, sinhl(1.5L)},
      {"cosh", 1, 1.5L, 0, coshl(1.5L)},
      {"tanh", 1, 0.75L, 0, tanhl(0.75L)},
      {"tanh", 1, -0.75L, 0, tanhl(-0.75L)},
      {"log2", 1, 8.0L, 0, 3.0L},
      {"ln", 1, expl(1.0L), 0, 1.0L},
      {"ln", 1, 10.0L, 0, logl(10.0L)},
      {"log10", 1, 1000.0L, 0, 3.0L},
      {"log", 2, 8.0L, 2.0L, 3.0L},  // base second
      {"log", 2, 100.0L, 10.0L, 2.0L},
      {"arcsinh", 1, 2.0L, 0, asinhl(2.0L)},
      {"arccosh", 1, 2.0L, 0, acoshl(2.0L)},
      {"arctanh", 1, 0.5L, 0, atanhl(0.5L)},
      {"arctanh", 1, -0.5L, 0, atanhl(-0.5L)},
      {"sign", 1, -3.0L, 0, Sign(-3.0L)},
      {"sign", 1, 0.0L, 0, Sign(0.0L)},
      {"sign", 1, 5.0L, 0, Sign(5.0L)},
      {"step", 1, 0.0L, 0, 1.0L},
      {"step", 1, -0.1L, 0, 0.0L},
      {"step", 1, 7.0L, 0, 1.0L},
      {"rect", 1, 0.5L, 0, 1.0L},
      {"rect", 1, -0.5L, 0, 1.0L},
      {"rect", 1, 0.6L, 0, 0.0L},
      {"rect", 1, -0.6L, 0, 0.0L},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.Name) + "(" + std::to_string(static_cast<double>(R.X)) + ")");
    TemplateRunner Run(FunctionTemplate(R.Name), R.Arguments);
    ASSERT_TRUE(Run.Ready());
    const long double Result = Run(R.X, R.Y);
    // The templates round a few times on the way; 16 units in the last place.
    const long double Tolerance = 16 * std::fabs(R.Expected) * LDBL_EPSILON;
    EXPECT_NEAR(static_cast<double>(Result - R.Expected), 0.0, static_cast<double>(Tolerance))
        << "got " << static_cast<double>(Result);
  }
}

TEST(FunctionTemplatesTest, ArctanhOfZeroIsNegativeZero) {
  TemplateRunner Run(FunctionTemplate("arctanh"), 1);
  ASSERT_TRUE(Run.Ready());
  const long double Result = Run(0.0L);
  EXPECT_EQ(Result, 0.0L);
  EXPECT_TRUE(std::signbit(Result));
}

TEST(FunctionTemplatesTest, ComparisonsOfNaNGiveZero) {
  const long double NaN = std::nanl("");
  for (const char* Name : {"sign", "step", "rect"}) {
    SCOPED_TRACE(Name);
    TemplateRunner Run(FunctionTemplate(Name), 1);
    ASSERT_TRUE(Run.Ready());
    EXPECT_EQ(Run(NaN), 0.0L);
  }
}

}  // namespace
