// The 32-bit code image, byte for byte: frame, node code, bodies, external
// calls, block growth, and parking where the x87 stack would overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "code_image_oracle.h"
#include "native/memory/low_memory.h"
#include "quorix/image/function_templates.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

using namespace oracle;

// Runs the stages up to code generation and asserts success.
void Generate(TQuorix& Q, const std::string& Formula) {
  const TStageResult R = GenerateImage(Q, Formula);
  ASSERT_TRUE(R.Ok) << Formula << ": error " << int(R.Error.Code) << " " << R.Error.Message;
}

Extended SlotValue(const TQuorix& Q, int32_t Slot) {
  Extended E;
  std::memcpy(E.Bytes, Q.DataArea + 10 * Slot, 10);
  return E;
}

TStringList Names(int Count) {
  TStringList L;
  for (int I = 0; I < Count; ++I) L.Add("P" + std::to_string(I));
  return L;
}

struct TImageRow {
  const char* Formula;
  TStringList Parameters;
  std::function<TBytes(const TQuorix&)> Expected;
  int32_t SlotCount;
};

TEST(CodeImageTest, WholeImagesFollowTheOrderRules) {
  const std::vector<TImageRow> Rows = {
      {"sqrt(abs(x/2.5))*cos(x)", {"X"},
       [](const TQuorix& Q) {
         return Cat({Hex("DB 28 D9 FF DB 28 DB 2D"), A32(Q, 4), Hex("DE F9 D9 E1 D9 FA DE C9 C3")});
       },
       5},
      {"x*2+1", {"X"},
       [](const TQuorix& Q) {
         return Cat({Hex("DB 28 DB 2D"), A32(Q, 4), Hex("DE C9 DB 2D"), A32(Q, 5), Hex("DE C1 C3")});
       },
       6},
      {"PI*ONE+ZERO", {}, [](const TQuorix&) { return Hex("D9 EB D9 E8 DE C9 D9 EE DE C1 C3"); }, 4},
      {"L2E+L2T+LG2+LN2", {},
       [](const TQuorix&) { return Hex("D9 EA D9 E9 DE C1 D9 EC DE C1 D9 ED DE C1 C3"); }, 4},
      {"p12+p13", Names(14), [](const TQuorix&) { return Hex("DB 68 78 DB A8 82 00 00 00 DE C1 C3"); }, 4},
      {"p0+p1", Names(2), [](const TQuorix&) { return Hex("DB 28 DB 68 0A DE C1 C3"); }, 4},
      // sign changes EAX: parameters through ESI.
      {"sign(p12)*sign(p13)", Names(14),
       [](const TQuorix&) {
         return Cat({Hex("56 89 C6 DB AE 82 00 00 00"), Template("sign"), Hex("DB 6E 78"),
                     Template("sign"), Hex("DE C9 5E C3")});
       },
       4},
      // A chain nested to the right keeps two registers busy.
      {"x-(y-(z-w))", {"X", "Y", "Z", "W"},
       [](const TQuorix&) { return Hex("DB 68 14 DB 68 1E DE E9 DB 68 0A DE E1 DB 28 DE E1 C3"); }, 4},
      {"x/sin(y)", {"X", "Y"}, [](const TQuorix&) { return Hex("DB 68 0A D9 FE DB 28 DE F1 C3"); }, 4},
      {"(a+b)/sin(y)", {"A", "B", "Y"},
       [](const TQuorix&) { return Hex("DB 28 DB 68 0A DE C1 DB 68 14 D9 FE DE F9 C3"); }, 4},
      {"x-2.5-2.5", {"X"},
       [](const TQuorix& Q) {
         return Cat({Hex("DB 28 DB 2D"), A32(Q, 4), Hex("DE E9 DB 2D"), A32(Q, 5), Hex("DE E9 C3")});
       },
       6},
      {"log(x,y)", {"X", "Y"},
       [](const TQuorix&) { return Cat({Hex("DB 68 0A DB 28"), Template("log"), Hex("C3")}); }, 4},
      // Block A..A+2 first, then each number in a slot of its own.
      {"max(1,2,3)", {},
       [](const TQuorix& Q) {
         return Cat({Hex("53 51 52 DB 2D"), A32(Q, 7), Hex("DB 3D"), A32(Q, 4), Hex("DB 2D"), A32(Q, 8),
                     Hex("DB 3D"), A32(Q, 5), Hex("DB 2D"), A32(Q, 9), Hex("DB 3D"), A32(Q, 6),
                     Hex("BA 03 00 00 00"), Body("MAX", SlotAddr(Q, 4)), Hex("5A 59 5B C3")});
       },
       10},
      {"min(x)", {"X"},
       [](const TQuorix& Q) {
         return Cat({Hex("56 89 C6 53 51 52 DB 2E DB 3D"), A32(Q, 4), Hex("BA 01 00 00 00"),
                     Body("MIN", SlotAddr(Q, 4)), Hex("5A 59 5B 5E C3")});
       },
       5},
      // power: B = slot 4, E = slot 5, S = slot 8 (after the two numbers).
      {"2^3", {},
       [](const TQuorix& Q) {
         return Cat({Hex("53 52 DB 2D"), A32(Q, 6), Hex("DB 3D"), A32(Q, 4), Hex("DB 2D"), A32(Q, 7),
                     Hex("DB 3D"), A32(Q, 5), Hex("BA 02 00 00 00"),
                     PowerBody(SlotAddr(Q, 4), SlotAddr(Q, 5), SlotAddr(Q, 3), SlotAddr(Q, 8)),
                     Hex("5A 5B C3")});
       },
       9},
      // Flags 143: every piece of the frame.
      {"mean(x)+sinh(x)", {"X"},
       [](const TQuorix& Q) {
         return Cat({Hex("56 89 C6 57 BF"), A32(Q, 0), Hex("53 51 52 DB 2E"), Template("sinh"),
                     Hex("DB 2E DB 3D"), A32(Q, 4), Hex("BA 01 00 00 00"), Body("MEAN", SlotAddr(Q, 4)),
                     Hex("DE C1 5A 59 5B 5F 5E C3")});
       },
       5},
  };
  for (const TImageRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.SetParameters(Row.Parameters);
    Generate(Q, Row.Formula);
    const TBytes Expected = Row.Expected(Q);
    EXPECT_EQ(HexText(Image(Q)), HexText(Expected));
    EXPECT_EQ(Q.SlotCount, Row.SlotCount);
    EXPECT_EQ(Q.LiveDepth, 1);
    EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
    EXPECT_LE(Q.SlotCount, Q.SlotEstimate);
  }
}

TEST(CodeImageTest, SeedsAndNumbersLieInTheirSlots) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X"});
  Generate(Q, "x-x-x-x-x-x-x-x-x-x");
  std::memset(Q.DataBlock.Writable(), 0xCC, 100);  // whatever an earlier compile left
  Generate(Q, "x-2.5-0.125");
  EXPECT_EQ(SlotValue(Q, 0), Extended::FromBits(0x8000000000000000ULL, 0x4000));
  EXPECT_EQ(SlotValue(Q, 1), Extended::FromBits(0xA000000000000000ULL, 0x4002));
  EXPECT_EQ(SlotValue(Q, 2), Extended::FromBits(0x8000000000000000ULL, 0x3FFE));
  EXPECT_EQ(SlotValue(Q, 3), Extended::FromBits(0xFFFFFFFE00000000ULL, 0x401D));
  EXPECT_EQ(static_cast<long double>(SlotValue(Q, 3)), 2147483647.0L);
  EXPECT_EQ(static_cast<long double>(SlotValue(Q, 4)), 2.5L);
  EXPECT_EQ(static_cast<long double>(SlotValue(Q, 5)), 0.125L);
}

TEST(CodeImageTest, UserConstantsAreCopiedIntoSlotsAtCompileTime) {
  TQuorix Q(nullptr);
  Q.AddConstant("KAY", "a user constant", 7.25L);
  Q.Constants().Add("VEE", "1.5", 1.5L);
  Generate(Q, "KAY*VEE+PI");
  EXPECT_EQ(HexText(Image(Q)), HexText(Cat({Hex("DB 2D"), A32(Q, 4), Hex("DB 2D"), A32(Q, 5), Hex("DE C9 D9 EB DE C1 C3")})));
  EXPECT_EQ(static_cast<long double>(SlotValue(Q, 4)), 7.25L);
  EXPECT_EQ(static_cast<long double>(SlotValue(Q, 5)), 1.5L);
}

TEST(CodeImageTest, TemplateSpansAreRecorded) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X"});
  Generate(Q, "sqrt(abs(x/2.5))*cos(x)");
  ASSERT_EQ(Q.CodeFacts.Templates.size(), 3u);
  const int32_t Want[3][2] = {{2, 4}, {14, 16}, {16, 18}};
  for (int I = 0; I < 3; ++I) {
    EXPECT_EQ(Q.CodeFacts.Templates[I].Start, Want[I][0]);
    EXPECT_EQ(Q.CodeFacts.Templates[I].End, Want[I][1]);
  }
  EXPECT_TRUE(Q.CodeFacts.ExternalCalls.empty());
}

// The templates of fact and bico, by their bytes under whatever name, are
// recorded as counted loops; the image holds their bytes unchanged.
TEST(CodeImageTest, CountedLoopsAreRecordedWithoutChangingTheImage) {
  using TLoop = TCodeFacts::TLoopCount;
  TQuorix Q(nullptr);
  // A copy of fact's record under another name, and abs's bytes under the name FACT2.
  const TFunction Fact = *Q.Functions.GetFunction(Q.Functions.IndexOf("FACT"));
  const TFunction Abs = *Q.Functions.GetFunction(Q.Functions.IndexOf("ABS"));
  Q.AddFunction("MYFACT", Fact.ParamCount, Fact.StackNeed, Fact.ArgsOnStack, "", Fact.CodeSize, Fact.Steps, Fact.Code,
                Fact.Reserved, Fact.SaveFPU, Fact.External, Fact.ArgsByEBX, Fact.Flags);
  Q.AddFunction("FACT2", Abs.ParamCount, Abs.StackNeed, Abs.ArgsOnStack, "", Abs.CodeSize, Abs.Steps, Abs.Code,
                Abs.Reserved, Abs.SaveFPU, Abs.External, Abs.ArgsByEBX, Abs.Flags);
  Q.SetParameters(TStringList{"X", "Y"});
  Generate(Q, "fact(x)+bico(x,y)*myfact(y)-fact2(x)+sin(x)");
  std::vector<std::pair<int32_t, TLoop>> Loops;
  for (const TCodeFacts::TCountedLoop& Loop : Q.CodeFacts.CountedLoops) Loops.emplace_back(Loop.Start, Loop.Count);
  // Each starts a template whose bytes are fact's or bico's.
  ASSERT_EQ(Loops.size(), 3u);
  const std::span<const uint8_t> Image(Q.CodeBuffer, static_cast<size_t>(Q.CodeLength));
  for (const auto& Loop : Loops) {
    const int32_t Start = Loop.first;
    SCOPED_TRACE(Start);
    const auto Template = FunctionTemplate(Loop.second == TLoop::Factorial ? "fact" : "bico");
    ASSERT_LE(Start + Template.size(), Image.size());
    EXPECT_TRUE(std::ranges::equal(Image.subspan(static_cast<size_t>(Start), Template.size()), Template));
    EXPECT_TRUE(std::ranges::any_of(Q.CodeFacts.Templates, [&](const auto& Span) {
      return Span.Start == Start && Span.End == Start + static_cast<int32_t>(Template.size());
    }));
  }
  EXPECT_EQ(std::ranges::count(Loops, TLoop::Factorial, &std::pair<int32_t, TLoop>::second), 2);
  EXPECT_EQ(std::ranges::count(Loops, TLoop::Binomial, &std::pair<int32_t, TLoop>::second), 1);
  EXPECT_TRUE(std::ranges::is_sorted(Loops));
  // A formula without them records none.
  Generate(Q, "abs(x)*fact2(y)");
  EXPECT_TRUE(Q.CodeFacts.CountedLoops.empty());
}

// With SpillMode set (the deep tvar part), a reversed operator whose left
// operand is not a leaf parks its right operand: store, left, reload, DE E9.
TEST(CodeImageTest, SpillModeStoresAndReloadsTheRightOperand) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X0", "X1", "X2", "X3"});
  Generate(Q, "(x0*x1)-(x2*x3)+(((tvar(x0,x1)-sin(x0))-sin(x0))-sin(x0))");
  ASSERT_TRUE(Q.SpillMode);
  // Slots: 4 spilled sin, 5..6 tvar's block, 7 the deep part, 8 x2*x3.
  const TBytes Expected = Cat({
      Hex("56 89 C6 53 51 52"),
      Hex("DB 2E D9 FE DB 3D"), A32(Q, 4),                       // sin(x0), spilled
      Hex("DB 2E DB 3D"), A32(Q, 5), Hex("DB 6E 0A DB 3D"), A32(Q, 6),
      Hex("BA 02 00 00 00"), Body("TVAR", SlotAddr(Q, 5)),
      Hex("DB 2D"), A32(Q, 4), Hex("DE E9"),                     // tvar - sin
      Hex("DB 2E D9 FE DE E9 DB 2E D9 FE DE E9"),                // normal order
      Hex("DB 3D"), A32(Q, 7),                                   // the deep part spilled
      Hex("DB 6E 14 DB 6E 1E DE C9 DB 3D"), A32(Q, 8),           // x2*x3 spilled
      Hex("DB 2E DB 6E 0A DE C9 DB 2D"), A32(Q, 8), Hex("DE E9"),  // x0*x1 - x2*x3
      Hex("DB 2D"), A32(Q, 7), Hex("DE C1"),
      Hex("5A 59 5B 5E C3"),
  });
  EXPECT_EQ(HexText(Image(Q)), HexText(Expected));
  EXPECT_EQ(Q.SlotCount, 9);
  EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
  EXPECT_LE(Q.SlotCount, Q.SlotEstimate);
}

TEST(CodeImageTest, SpillModeDividesLeftByRight) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X0", "X1", "X2", "X3"});
  Generate(Q, "(x0*x1)/(x2*x3)+(((tvar(x0,x1)-sin(x0))-sin(x0))-sin(x0))");
  ASSERT_TRUE(Q.SpillMode);
  const TBytes Piece = Cat({Hex("DB 2E DB 6E 0A DE C9 DB 2D"), A32(Q, 8), Hex("DE F9")});
  const TBytes Code = Image(Q);
  EXPECT_NE(std::search(Code.begin(), Code.end(), Piece.begin(), Piece.end()), Code.end()) << HexText(Code);
}

long double ExternalTwice(const Extended* Args, int32_t /*High*/) { return 2 * static_cast<long double>(Args[0]); }

// An external routine called at LiveDepth 3: three (x+y) wait in registers.
TEST(CodeImageTest, ExternalCallWithAndWithoutSavingTheRegisters) {
  for (uint8_t SaveFPU : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(SaveFPU);
    TQuorix Q(nullptr);
    Q.AddFunction("ext", -1, 0, 0, "twice x", 0, 0, reinterpret_cast<const void*>(&ExternalTwice), 0,
                  SaveFPU, 1, 0, 1);
    Q.SetParameters(TStringList{"X", "Y", "Z"});
    Generate(Q, "(x+y)-sin((x+y)-sin((x+y)-ext(z)))");
    const int32_t R = SaveFPU ? 9 : 5;  // the saves take slots 5..8 first
    TBytes Call = Cat({Hex("68 00 00 00 00 68"), A32(Q, 4), Hex("FF 15"), A32(Q, R)});
    if (SaveFPU) {
      Call = Cat({Hex("DB 3D"), A32(Q, 5), Hex("DB 3D"), A32(Q, 6), Hex("DB 3D"), A32(Q, 7), Call,
                  Hex("DB 3D"), A32(Q, 8), Hex("DB 2D"), A32(Q, 7), Hex("DB 2D"), A32(Q, 6), Hex("DB 2D"),
                  A32(Q, 5), Hex("DB 2D"), A32(Q, 8)});
    }
    const TBytes Prefix = Hex("56 89 C6 DB 2E DB 6E 0A DE C1 DB 2E DB 6E 0A DE C1 DB 2E DB 6E 0A DE C1");
    const TBytes Expected = Cat({Prefix, Hex("DB 6E 14 DB 3D"), A32(Q, 4), Hex("BA 01 00 00 00"), Call,
                                 Hex("DE E9 D9 FE DE E9 D9 FE DE E9 5E C3")});
    EXPECT_EQ(HexText(Image(Q)), HexText(Expected));
    // The slot holds the routine's whole address.
    uint64_t Stored = 0;
    std::memcpy(&Stored, Q.DataArea + 10 * R, 8);
    EXPECT_EQ(Stored, reinterpret_cast<uintptr_t>(&ExternalTwice));
    const int32_t CallAt = static_cast<int32_t>(Prefix.size()) + 3 + 6 + 5 + (SaveFPU ? 18 : 0) + 10;
    EXPECT_EQ(Q.CodeFacts.ExternalCalls, std::vector<int32_t>{CallAt});
    EXPECT_EQ(Q.CodeBuffer[CallAt], 0xFF);
    EXPECT_EQ(Q.SlotCount, R + 1);
    EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
    EXPECT_LE(Q.SlotCount, Q.SlotEstimate);
  }
}

TEST(CodeImageTest, ExternalWithAFixedParameterCountPushesItsLastIndex) {
  TQuorix Q(nullptr);
  Q.AddFunction("ext2", 2, 0, 0, "two arguments", 0, 0, reinterpret_cast<const void*>(&ExternalTwice),
                0, 0, 1, 0, 1);
  Q.SetParameters(TStringList{"X", "Y"});
  Generate(Q, "ext2(x,y)");
  const TBytes Expected = Cat({Hex("56 89 C6 DB 2E DB 3D"), A32(Q, 4), Hex("DB 6E 0A DB 3D"), A32(Q, 5),
                               Hex("BA 02 00 00 00 68 01 00 00 00 68"), A32(Q, 4), Hex("FF 15"), A32(Q, 6),
                               Hex("5E C3")});
  EXPECT_EQ(HexText(Image(Q)), HexText(Expected));
}

constexpr uint8_t kEbxTemplate[] = {
    0xDB, 0x2B,  // 0 fld tbyte [ebx]
    0xD9, 0xE1,  // 2 fabs
};

TEST(CodeImageTest, EbxTemplateFollowsTheLoadOfEbx) {
  TQuorix Q(nullptr);
  Q.AddFunction("ebxf", 1, 0, 0, "first argument, absolute", sizeof kEbxTemplate, 2, kEbxTemplate, 0, 0,
                0, 1, 2);
  Q.SetParameters(TStringList{"X"});
  Generate(Q, "ebxf(x)");
  const TBytes Expected = Cat({Hex("53 DB 28 DB 3D"), A32(Q, 4), Hex("BA 01 00 00 00 BB"), A32(Q, 4),
                               Hex("DB 2B D9 E1 5B C3")});
  EXPECT_EQ(HexText(Image(Q)), HexText(Expected));
  ASSERT_EQ(Q.CodeFacts.Templates.size(), 1u);
  EXPECT_EQ(Q.CodeFacts.Templates[0].Start, 19);
  EXPECT_EQ(Q.CodeFacts.Templates[0].End, 23);
}

// ---- Block growth -------------------------------------------------------------

// The blocks come with the first compile and fit the formula: the image in
// 16-byte steps from the estimate up, the data area in the data heap's size
// classes. Neither exists before.
TEST(CodeImageTest, ANewComponentHasNoBlocksYet) {
  TQuorix Q(nullptr);
  EXPECT_EQ(Q.CodeBuffer, nullptr);
  EXPECT_EQ(Q.CodeBufferSize, 0);
  EXPECT_EQ(Q.DataArea, nullptr);
  EXPECT_EQ(Q.DataAreaSize, 0);
  EXPECT_EQ(Q.NativeBlock.Entry(), nullptr);
}

TEST(CodeImageTest, CodeBufferGrowsInStepsKeepingItsContents) {
  TQuorix Q(nullptr);
  Q.CodeEstimate = 63;
  Q.GrowCodeBuffer();
  ASSERT_EQ(Q.CodeBufferSize, 64);
  Q.CodeBuffer[0] = 0x5A;
  Q.CodeBuffer[63] = 0xA5;
  Q.Calc = [](const Extended*, int32_t) { return 1.0L; };
  Q.CodeEstimate = 64;
  Q.GrowCodeBuffer();
  EXPECT_EQ(Q.CodeBufferSize, 64);  // fits: the block stays
  EXPECT_EQ(Q.Calc(nullptr, 0), 1.0L);
  Q.CodeEstimate = 65;
  Q.GrowCodeBuffer();
  EXPECT_EQ(Q.CodeBufferSize, 80);
  EXPECT_EQ(Q.CodeBuffer, Q.CodeBlock.get());
  EXPECT_EQ(Q.CodeBuffer[0], 0x5A);
  EXPECT_EQ(Q.CodeBuffer[63], 0xA5);
  // The old code is gone: the entries go back to the not-compiled routines.
  EXPECT_EQ(Q.Calc, &NotCompiled);
  EXPECT_EQ(Q.CalcNoParams, &NotCompiledNoParams);
  // Smaller estimates keep the block, down to a quarter of it above 1 KB.
  Q.CodeEstimate = 10;
  Q.GrowCodeBuffer();
  EXPECT_EQ(Q.CodeBufferSize, 80);
  Q.CodeEstimate = 32768;
  Q.GrowCodeBuffer();
  EXPECT_EQ(Q.CodeBufferSize, 32768);
  Q.CodeEstimate = 8200;
  Q.GrowCodeBuffer();
  EXPECT_EQ(Q.CodeBufferSize, 32768);
  Q.CodeEstimate = 8100;  // 8112 * 4 < 32768: the memory goes back
  Q.GrowCodeBuffer();
  EXPECT_EQ(Q.CodeBufferSize, 8112);
}

TEST(CodeImageTest, DataAreaFitsTheSlotsBelowTwoGigabytes) {
  struct TRow {
    int32_t Slots;
    int32_t Size;
  };
  TQuorix Q(nullptr);
  for (const TRow& Row : {TRow{4, 48}, TRow{5, 64}, TRow{102, 1024}, TRow{103, 2048}, TRow{2000, 32768},
                          TRow{1000, 32768}, TRow{500, 8192}, TRow{300, 8192}, TRow{5, 64}}) {
    SCOPED_TRACE(Row.Slots);
    Q.SlotEstimate = Row.Slots;
    Q.GrowDataArea();
    EXPECT_EQ(Q.DataAreaSize, Row.Size);
    EXPECT_EQ(Q.DataArea, Q.DataBlock.Data());
    EXPECT_LT(reinterpret_cast<uintptr_t>(Q.DataArea) + static_cast<uint32_t>(Row.Size), uintptr_t{1} << 31);
    Q.DataBlock.Writable()[Row.Size - 1] = 0x77;
    EXPECT_EQ(Q.DataArea[Row.Size - 1], 0x77);
  }
}

// A user template of K fabs: the estimate is exactly 2 or 3 (the parameter)
// + K + 1 (the ret, the whole frame of code that saves no register), and the
// image fills it.
TEST(CodeImageTest, CompileGrowsTheCodeBufferOnlyBeyondItsSize) {
  static std::vector<uint8_t> Big;
  Big.clear();
  for (int I = 0; I < 32746 / 2; ++I) Big.insert(Big.end(), {0xD9, 0xE1});
  struct Row {
    const char* Formula;
    int32_t Estimate;
    int32_t Size;
  };
  for (const Row& R : {Row{"big(x)", 32749, 32752}, Row{"big(y)", 32750, 32752}}) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    Q.AddFunction("big", 1, 0, 1, "many fabs", static_cast<int32_t>(Big.size()), 0, Big.data(), 0, 0, 0, 0, 0);
    Q.SetParameters(TStringList{"X", "Y"});
    Generate(Q, R.Formula);
    EXPECT_EQ(Q.CodeEstimate, R.Estimate);
    EXPECT_EQ(Q.CodeBufferSize, R.Size);
    EXPECT_EQ(Q.CodeLength, R.Estimate);
    // Nothing points into the code before the translation installs it.
    EXPECT_EQ(Q.Calc, &NotCompiled);
  }
}

TEST(CodeImageTest, TwoThousandSlotsGrowTheDataArea) {
  std::string Formula = "1";
  for (int I = 1; I < 1996; ++I) Formula += "+1";
  TQuorix Q(nullptr);
  Generate(Q, Formula);
  EXPECT_EQ(Q.SlotEstimate, 2000);
  EXPECT_EQ(Q.DataAreaSize, 32768);
  EXPECT_EQ(Q.SlotCount, 2000);
  EXPECT_EQ(static_cast<long double>(SlotValue(Q, 1999)), 1.0L);
  EXPECT_EQ(Q.CodeBuffer[2], SlotAddr(Q, 4) & 0xFF);
}

// ---- Depth without recursion ---------------------------------------------------

TEST(CodeImageTest, AChainOfAHundredThousandAdditionsCompiles) {
  std::string Formula = "x";
  for (int I = 0; I < 100000; ++I) Formula += "+x";
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X"});
  Generate(Q, Formula);
  ASSERT_EQ(Q.CodeLength, 2 + 100000 * 4 + 1);
  const TBytes Step = Hex("DB 28 DE C1");
  for (int I = 0; I < 100000; ++I) {
    ASSERT_TRUE(std::equal(Step.begin(), Step.end(), Q.CodeBuffer + 2 + 4 * I)) << I;
  }
  EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
}

TEST(CodeImageTest, TenThousandNestedSinesCompile) {
  std::string Formula;
  for (int I = 0; I < 10000; ++I) Formula += "sin(";
  Formula += "x";
  Formula += std::string(10000, ')');
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X"});
  Generate(Q, Formula);
  ASSERT_EQ(Q.CodeLength, 2 + 10000 * 2 + 1);
  EXPECT_EQ(Q.CodeFacts.Templates.size(), 10000u);
}

// ---- Parking ----------------------------------------------------------------------

// (a+b)*sin((a+b)*sin(...)) Levels deep: every level keeps a+b in a register.
std::string NormalNest(int Levels, const std::string& Inner, const std::string& Level = "(a+b)*sin(") {
  std::string F;
  for (int I = 0; I < Levels; ++I) F += Level;
  return F + Inner + std::string(static_cast<size_t>(Levels), ')');
}

// log(log(...log(a,b)...,b),b): every level keeps its last argument.
std::string ArgumentNest(int Levels) {
  std::string F;
  for (int I = 0; I < Levels; ++I) F += "log(";
  F += "a";
  for (int I = 0; I < Levels; ++I) F += ",b)";
  return F;
}

struct TParkRow {
  std::string Formula;
  bool NeedsParking;
};

TEST(CodeImageTest, ParkingKeepsTheX87StackWithinEightRegisters) {
  const std::vector<TParkRow> Rows = {
      {NormalNest(6, "a"), false},
      {NormalNest(7, "a"), false},   // eight registers exactly
      {NormalNest(8, "a"), true},
      {NormalNest(10, "a"), true},
      {NormalNest(30, "a"), true},
      {ArgumentNest(6), false},
      {ArgumentNest(9), true},       // the log template finds a parked argument
      {ArgumentNest(20), true},
      {NormalNest(5, "max(a,b)"), false},
      {NormalNest(7, "max(a,b)"), true},   // a block body at depth 7
      {NormalNest(7, "tvar(a,b,a,b)"), true},
      {NormalNest(4, "tvar(a,b)"), true},  // tvar: 1 + 4 registers above 4
      {NormalNest(3, "tvar(a,b)"), false},
      {NormalNest(7, "a^b"), true},
      {"sin(" + NormalNest(9, "a") + ")-cos(a)", true},  // reversed, right operand parked
      {"cos(a)-(" + NormalNest(9, "a") + ")", true},
      {NormalNest(9, "a") + "-(a-(b-a))", true},
      {NormalNest(7, "log(a,b)"), true},
      {NormalNest(7, NormalNest(6, "a") + "/sin(b)"), true},
  };
  for (const TParkRow& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TQuorix Q(nullptr);
    Q.SetParameters(TStringList{"A", "B"});
    const TStageResult R = GenerateImage(Q, Row.Formula);
    ASSERT_TRUE(R.Ok) << R.Error.Message;
    const TSimulation S = SimulateX87(Q);
    ASSERT_TRUE(S.Ok) << S.Fault << "\n" << HexText(Image(Q));
    EXPECT_LE(S.MaxDepth, 8);
    EXPECT_EQ(S.FinalDepth, 1);

    TReferenceEmitter Reference(Q);
    Reference.EmitFrame();
    const TSimulation Plain = SimulateX87(Q, Reference.Code.data(), static_cast<int32_t>(Reference.Code.size()),
                                          Reference.Templates);
    ASSERT_TRUE(Plain.Ok) << Plain.Fault;
    EXPECT_EQ(Plain.MaxDepth > 8, Row.NeedsParking);
    if (Row.NeedsParking) {
      EXPECT_GT(R.ParkedEstimate, R.SizeEstimate);
      EXPECT_GT(R.SlotParkedEstimate, R.SlotSizeEstimate);
    } else {
      EXPECT_EQ(HexText(Image(Q)), HexText(Reference.Code));
      EXPECT_EQ(R.ParkedEstimate, R.SizeEstimate);
      EXPECT_EQ(R.SlotParkedEstimate, R.SlotSizeEstimate);
    }
    // The parking counted is exactly the parking emitted.
    EXPECT_EQ(Q.CodeLength - static_cast<int32_t>(Reference.Code.size()), R.ParkedEstimate - R.SizeEstimate);
    EXPECT_EQ(Q.SlotCount - Reference.Slots, R.SlotParkedEstimate - R.SlotSizeEstimate);
    EXPECT_LE(Q.CodeLength, Q.CodeEstimate);
    EXPECT_LE(Q.SlotCount, Q.SlotEstimate);
  }
}

// (a+b)-sin((a+b)-sin(...)) eight levels deep needs nine registers. The one
// value that waits when the second level starts is parked there (its code
// would need eight registers above it), and comes back where it is consumed:
// fld, then the reversed form, since the left operand now lies on top.
TEST(CodeImageTest, ParkedLeftOperandIsReloadedBeforeTheReversedForm) {
  std::string Formula;
  for (int I = 0; I < 8; ++I) Formula += "(a+b)-sin(";
  Formula += "a" + std::string(8, ')');
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"A", "B"});
  Generate(Q, Formula);
  const TBytes Sum = Hex("DB 28 DB 68 0A DE C1");
  TBytes Expected = Cat({Sum, Hex("DB 3D"), A32(Q, 4)});
  for (int I = 0; I < 7; ++I) Expected = Cat({Expected, Sum});
  Expected = Cat({Expected, Hex("DB 28 D9 FE")});
  for (int I = 0; I < 7; ++I) Expected = Cat({Expected, Hex("DE E9 D9 FE")});
  Expected = Cat({Expected, Hex("DB 2D"), A32(Q, 4), Hex("DE E1 C3")});
  EXPECT_EQ(HexText(Image(Q)), HexText(Expected));
  EXPECT_EQ(Q.SlotCount, 5);
}

}  // namespace

namespace {

long double Twice(const Extended* Args, int32_t /*High*/) { return 2 * static_cast<long double>(Args[0]); }

std::string ReplaceAll(std::string Text, const std::string& From, const std::string& To) {
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size())) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

long double Evaluate(const std::string& Formula, long double A, long double B, bool* Parked) {
  TQuorix Q(nullptr);
  Q.AddFunction("twice", 1, "2x", &Twice);
  Q.SetParameters(TStringList{"A", "B", "C"});
  // The stages alone first, to see whether the formula parks.
  const TStageResult R = GenerateImage(Q, Formula);
  EXPECT_TRUE(R.Ok) << R.Error.Message;
  *Parked = R.ParkedEstimate > R.SizeEstimate;
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  EXPECT_EQ(Error.Code, 0) << Error.Message;
  return Q.Evaluate({A, B, A + B});
}

// The same formula with a+b read from the parameter C evaluates in the same
// order with at most a few registers: it parks nothing.
TEST(CodeImageTest, ParkedFormulasEvaluateLikeTheirShallowEquivalents) {
  const std::vector<std::string> Deep = {
      NormalNest(10, "a"),
      NormalNest(10, "a", "(a+b)-sin("),
      NormalNest(10, "b", "(a+b)/cos("),
      NormalNest(7, "max(a,b)"),
      NormalNest(7, "tvar(a,b,a)"),
      NormalNest(7, "a^b"),
      NormalNest(9, "twice(a)"),
      "sin(" + NormalNest(9, "a") + ")-cos(a)",
      "sin(" + NormalNest(9, "a") + ")/cos(a)",
      "cos(a)/(" + NormalNest(9, "b") + ")",
      NormalNest(9, "a") + "-(a-(b-a))",
      NormalNest(7, "log(a,b)"),
      "(a+b)-(" + NormalNest(9, "b") + ")",
  };
  for (const std::string& Formula : Deep) {
    SCOPED_TRACE(Formula);
    const std::string Shallow = ReplaceAll(Formula, "(a+b)", "c");
    bool DeepParks = false;
    bool ShallowParks = true;
    const long double Want = Evaluate(Shallow, 0.3L, 0.4L, &ShallowParks);
    const long double Got = Evaluate(Formula, 0.3L, 0.4L, &DeepParks);
    EXPECT_TRUE(DeepParks);
    EXPECT_FALSE(ShallowParks);
    EXPECT_FALSE(std::isnan(Got));
    EXPECT_EQ(Got, Want);
  }
}

// log(abs(...)+2, b) nested: every level keeps b waiting, so the log template
// finds parked arguments; compared with the same steps in long double.
TEST(CodeImageTest, ParkedTemplateArgumentsKeepTheirOrder) {
  const int Levels = 12;
  std::string Formula;
  for (int I = 0; I < Levels; ++I) Formula += "log(abs(";
  Formula += "a";
  for (int I = 0; I < Levels; ++I) Formula += ")+2,b)";
  bool Parks = false;
  const long double Got = Evaluate(Formula, 5.0L, 1.5L, &Parks);
  EXPECT_TRUE(Parks);
  long double Want = 5.0L;
  for (int I = 0; I < Levels; ++I) Want = std::log2(std::fabs(Want) + 2) / std::log2(1.5L);
  EXPECT_LE(std::fabs(Got - Want), 1e-15L * std::fabs(Want));
}

}  // namespace
