// The size estimates bound what code generation writes, for every formula:
// CodeEstimate >= the code emitted and 10 * SlotEstimate >= the data used,
// before and after the frame's fixed additions, including user functions
// with External or ArgsByEBX and formulas that need parking. Checked over many
// random formulas (fixed seed), together with the x87 depth of the image and,
// where no parking is needed, byte equality with the plain order rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "code_image_oracle.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

using namespace oracle;

long double FirstArgument(const Extended* Args, int32_t /*High*/) { return Args[0]; }

constexpr uint8_t kEbxFirstAbs[] = {
    0xDB, 0x2B,  // 0 fld tbyte [ebx]
    0xD9, 0xE1,  // 2 fabs
};

constexpr uint8_t kEbxSumOfTwo[] = {
    0xDB, 0x2B,        // 0 fld tbyte [ebx]
    0xDB, 0x6B, 0x0A,  // 2 fld tbyte [ebx+10]
    0xDE, 0xC1,        // 5 faddp st(1), st(0)
};

void RegisterTestFunctions(TQuorix& Q) {
  const void* Routine = reinterpret_cast<const void*>(&FirstArgument);
  // External: any number of arguments, with and without saving the x87 registers.
  Q.AddFunction("ext", -1, 0, 0, "external", 0, 0, Routine, 0, 0, 1, 0, 13);
  Q.AddFunction("extsave", -1, 0, 0, "external, saves", 0, 0, Routine, 0, 1, 1, 0, 13);
  Q.AddFunction("extpair", 2, 1, 0, "external, two", 0, 0, Routine, 0, 0, 1, 0, 13);
  Q.AddFunction("ebxabs", 1, 0, 0, "block through EBX", sizeof kEbxFirstAbs, 2, kEbxFirstAbs, 0, 0, 0, 1, 2);
  Q.AddFunction("ebxsum", 2, 1, 0, "block through EBX", sizeof kEbxSumOfTwo, 3, kEbxSumOfTwo, 0, 0, 0, 1, 2);
  Q.AddConstant("KAY", "user constant", 3.5L);
  Q.Constants().Add("VEE", "1.25", 1.25L);
}

struct TCallee {
  const char* Name;
  int MinArgs;
  int MaxArgs;
};

const TCallee kCallees[] = {
    {"sin", 1, 1},     {"cos", 1, 1},      {"tan", 1, 1},      {"cotan", 1, 1},   {"arcsin", 1, 1},
    {"arccos", 1, 1},  {"arctan", 1, 1},   {"sinh", 1, 1},     {"cosh", 1, 1},    {"tanh", 1, 1},
    {"arcsinh", 1, 1}, {"arccosh", 1, 1},  {"arctanh", 1, 1},  {"log10", 1, 1},   {"log2", 1, 1},
    {"log", 2, 2},     {"ln", 1, 1},       {"exp", 1, 1},      {"sqr", 1, 1},     {"sqrt", 1, 1},
    {"abs", 1, 1},     {"sign", 1, 1},     {"negate", 1, 1},   {"step", 1, 1},    {"rect", 1, 1},
    {"fact", 1, 1},    {"bico", 2, 2},     {"min", 1, 12},     {"max", 1, 12},    {"power", 2, 2},
    {"mean", 1, 12},   {"tvar", 1, 12},    {"variance", 1, 12}, {"stddev", 1, 12}, {"popnvariance", 1, 12},
    {"popnstddev", 1, 12}, {"ext", 1, 4},  {"extsave", 1, 4},  {"extpair", 2, 2}, {"ebxabs", 1, 1},
    {"ebxsum", 2, 2},
};

const char* const kLeaves[] = {"x",   "y",   "z",   "w",   "p12", "p13", "2.5", "3",   "0.125", "1E3",
                               "PI",  "ONE", "ZERO", "L2E", "L2T", "LG2", "LN2", "KAY", "VEE"};

class TFormulaGenerator {
 public:
  explicit TFormulaGenerator(uint32_t Seed) : Rng_(Seed) {}

  std::string Formula(int Depth) { return Expression(Depth); }

 private:
  int Pick(int Count) { return static_cast<int>(Rng_() % static_cast<uint32_t>(Count)); }

  std::string Expression(int Depth) {
    if (Depth <= 0 || Pick(6) == 0) return kLeaves[Pick(std::size(kLeaves))];
    switch (Pick(6)) {
      case 0:
      case 1: {
        static const char kOps[] = "+-*/^";
        return "(" + Expression(Depth - 1) + kOps[Pick(5)] + Expression(Depth - 1) + ")";
      }
      case 2:
        return "(-" + Expression(Depth - 1) + ")";
      case 3:
        // Normal order: the left operator's value waits while the call runs.
        return "((" + Expression(Depth - 1) + "+x)*" + Call(Depth - 1) + ")";
      case 4:
        return "((" + std::string(kLeaves[Pick(std::size(kLeaves))]) + "-y)/" + Call(Depth - 1) + ")";
      default:
        return Call(Depth - 1);
    }
  }

  std::string Call(int Depth) {
    const TCallee& C = kCallees[Pick(std::size(kCallees))];
    // Wide argument lists only near the leaves, to keep the formulas small.
    const int MaxArgs = Depth > 3 ? std::min(C.MaxArgs, 3) : C.MaxArgs;
    const int Count = C.MinArgs + Pick(MaxArgs - C.MinArgs + 1);
    std::string Text = std::string(C.Name) + "(";
    for (int I = 0; I < Count; ++I) Text += (I ? "," : "") + Expression(Depth - 1);
    return Text + ")";
  }

  std::mt19937 Rng_;
};

int32_t FrameLength(const TQuorix& Q) {
  const uint8_t F = Q.RegisterFlags;
  int32_t Length = 1;  // ret
  if (Q.ParamsInESI) Length += 3 + 1;
  if (F & 128) Length += 6 + 1;
  if (F & 2) Length += 2;
  if (F & 4) Length += 2;
  if (Q.NeedsEDX || (F & 8)) Length += 2;
  return Length;
}

TEST(EstimateInvariantTest, EstimatesBoundTheImageOfRandomFormulas) {
  TFormulaGenerator Generator(20240611u);
  int Parked = 0;
  int Spilled = 0;
  for (int Round = 0; Round < 3000; ++Round) {
    const std::string Formula = Generator.Formula(2 + Round % 10);
    SCOPED_TRACE(Formula);
    TQuorix Q(nullptr);
    RegisterTestFunctions(Q);
    Q.SetParameters(TStringList{"X", "Y", "Z", "W", "P4", "P5", "P6", "P7", "P8", "P9", "P10", "P11", "P12", "P13"});
    const TStageResult R = GenerateImage(Q, Formula);
    ASSERT_TRUE(R.Ok) << int(R.Error.Code) << " " << R.Error.Message;

    // After the frame's additions, and for the tree's code alone before them.
    ASSERT_LE(Q.CodeLength, Q.CodeEstimate);
    ASSERT_LE(Q.SlotCount, Q.SlotEstimate);
    ASSERT_LE(Q.CodeLength - FrameLength(Q), R.ParkedEstimate);
    ASSERT_LE(Q.SlotCount - 4, R.SlotParkedEstimate);
    ASSERT_LE(int64_t{10} * Q.SlotCount, Q.DataAreaSize);

    const TSimulation S = SimulateX87(Q);
    ASSERT_TRUE(S.Ok) << S.Fault << "\n" << HexText(Image(Q));
    ASSERT_LE(S.MaxDepth, 8);
    ASSERT_EQ(S.FinalDepth, 1);

    TReferenceEmitter Reference(Q);
    Reference.EmitFrame();
    const TSimulation Plain = SimulateX87(Q, Reference.Code.data(), static_cast<int32_t>(Reference.Code.size()),
                                          Reference.Templates);
    ASSERT_TRUE(Plain.Ok) << Plain.Fault;
    if (Plain.MaxDepth <= 8) {
      ASSERT_EQ(HexText(Image(Q)), HexText(Reference.Code));
      ASSERT_EQ(R.ParkedEstimate, R.SizeEstimate);
      ASSERT_EQ(R.SlotParkedEstimate, R.SlotSizeEstimate);
    } else {
      ++Parked;
      // Exactly the parking emitted is what EstimateParking counted; a routine
      // that saves the registers saves fewer of them after parking.
      const int32_t ExtraCode = Q.CodeLength - static_cast<int32_t>(Reference.Code.size());
      const int32_t ExtraSlots = Q.SlotCount - Reference.Slots;
      if (Formula.find("extsave") == std::string::npos) {
        ASSERT_EQ(ExtraCode, R.ParkedEstimate - R.SizeEstimate);
        ASSERT_EQ(ExtraSlots, R.SlotParkedEstimate - R.SlotSizeEstimate);
      } else {
        ASSERT_LE(ExtraCode, R.ParkedEstimate - R.SizeEstimate);
        ASSERT_LE(ExtraSlots, R.SlotParkedEstimate - R.SlotSizeEstimate);
      }
    }
    if (Q.SpillMode) ++Spilled;
  }
  // The generator must reach the cases this test is about.
  EXPECT_GT(Parked, 50) << Parked;
  EXPECT_GT(Spilled, 50) << Spilled;
}

}  // namespace
