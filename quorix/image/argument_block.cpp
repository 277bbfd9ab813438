// Argument-block function code: the function's n arguments are in slots
// A..A+n-1 (first argument in A) and EDX holds n. The body is the call of an
// external routine, a user template that finds the block through EBX, or one of
// the nine bodies below, the one the catalogue's row of the function's name
// points at.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "quorix/image/argument_block.h"
#include "native/math/statistics_kernel.h"
#include "native/x87/byte_tables.h"
#include "quorix/functions/function_catalogue.h"
#include "quorix/image/standard_code.h"
#include "quorix/image/x86_emit.h"
#include "quorix/image/x87_parking.h"

namespace quorix {

namespace {

// min: the running value starts as the first argument; a further argument that
// is not greater (less, equal or unordered) replaces it.
constexpr auto kMinBody = std::to_array<uint8_t>({
    0xBB, 0x00, 0x00, 0x00, 0x00,  //  0 mov ebx, A
    0x31, 0xC9,                    //  5 xor ecx, ecx
    0xDB, 0x2B,                    //  7 fld tbyte [ebx]
    0x83, 0xFA, 0x01,              //  9 cmp edx, 1
    0x74, 0x20,                    // 12 je 46
    0x83, 0xC1, 0x0A,              // 14 add ecx, 10
    0xDB, 0x2C, 0x0B,              // 17 fld tbyte [ebx+ecx]
    0xD8, 0xD1,                    // 20 fcom st(1)
    0x9B,                          // 22 fwait
    0xDF, 0xE0,                    // 23 fnstsw ax
    0x9E,                          // 25 sahf
    0x77, 0x0A,                    // 26 ja 38
    0xDD, 0xD9,                    // 28 fstp st(1)
    0x4A,                          // 30 dec edx
    0x83, 0xFA, 0x01,              // 31 cmp edx, 1
    0x75, 0xEA,                    // 34 jne 14
    0xEB, 0x08,                    // 36 jmp 46
    0xDD, 0xD8,                    // 38 fstp st(0)
    0x4A,                          // 40 dec edx
    0x83, 0xFA, 0x01,              // 41 cmp edx, 1
    0x75, 0xE0,                    // 44 jne 14
});
static_assert(kMinBody.size() == 46);
constexpr int32_t kMinSlotAddressOffset = 1;
// The two pops that decide which value survives a comparison.
constexpr size_t kMinNotGreaterPopOffset = 28;
constexpr size_t kMinGreaterPopOffset = 38;

// max: min with the two pops exchanged, so a greater argument replaces the
// running value and anything else is dropped.
constexpr auto kMaxBody = [] {
  auto Bytes = kMinBody;
  Bytes[kMinNotGreaterPopOffset + 1] = 0xD8;  // fstp st(0)
  Bytes[kMinGreaterPopOffset + 1] = 0xD9;     // fstp st(1)
  return Bytes;
}();
constexpr int32_t kMaxSlotAddressOffset = kMinSlotAddressOffset;

// mean: the sum divided by n.
constexpr auto kMeanBody = std::to_array<uint8_t>({
    0xBB, 0x00, 0x00, 0x00, 0x00,  //  0 mov ebx, A
    0x52,                          //  5 push edx
    0xDB, 0x04, 0x24,              //  6 fild dword [esp]
    0x59,                          //  9 pop ecx
    0x31, 0xD2,                    // 10 xor edx, edx
    0xD9, 0xEE,                    // 12 fldz
    0xDB, 0x2C, 0x13,              // 14 fld tbyte [ebx+edx]
    0xDE, 0xC1,                    // 17 faddp st(1), st(0)
    0x83, 0xC2, 0x0A,              // 19 add edx, 10
    0xE2, 0xF6,                    // 22 loop 14
    0xDE, 0xF1,                    // 24 fdivrp st(1), st(0)
});
static_assert(kMeanBody.size() == 26);
constexpr int32_t kMeanSlotAddressOffset = 1;

// tvar: sum of squares minus the squared sum over n, in one pass; n stays on
// the processor stack while ECX counts the loop.
constexpr auto kTvarBody = std::to_array<uint8_t>({
    0xBB, 0x00, 0x00, 0x00, 0x00,  //  0 mov ebx, A
    0x52,                          //  5 push edx
    0x52,                          //  6 push edx
    0x59,                          //  7 pop ecx
    0x31, 0xD2,                    //  8 xor edx, edx
    0xD9, 0xEE,                    // 10 fldz
    0xD9, 0xEE,                    // 12 fldz
    0xDB, 0x2C, 0x13,              // 14 fld tbyte [ebx+edx]
    0xDE, 0xC1,                    // 17 faddp st(1), st(0)
    0xD9, 0xC9,                    // 19 fxch st(1)
    0xDB, 0x2C, 0x13,              // 21 fld tbyte [ebx+edx]
    0xD9, 0xC0,                    // 24 fld st(0)
    0xDE, 0xC9,                    // 26 fmulp st(1), st(0)
    0xDE, 0xC1,                    // 28 faddp st(1), st(0)
    0xD9, 0xC9,                    // 30 fxch st(1)
    0x83, 0xC2, 0x0A,              // 32 add edx, 10
    0xE2, 0xE9,                    // 35 loop 14
    0xD9, 0xC0,                    // 37 fld st(0)
    0xDE, 0xC9,                    // 39 fmulp st(1), st(0)
    0xDB, 0x04, 0x24,              // 41 fild dword [esp]
    0xDE, 0xF9,                    // 44 fdivp st(1), st(0)
    0xDE, 0xE9,                    // 46 fsubp st(1), st(0)
    0x59,                          // 48 pop ecx
});
static_assert(kTvarBody.size() == 49);
constexpr int32_t kTvarSlotAddressOffset = 1;

// The variance family: tvar without its final pop ecx, then the division by
// n - 1 or n (n still on the processor stack), the root, and the pop.
constexpr auto kTvarHead = Take<48>(kTvarBody);

constexpr auto kVarianceBody = Join(kTvarHead, std::to_array<uint8_t>({
    0xDB, 0x04, 0x24,              // 48 fild dword [esp]
    0xD9, 0xE8,                    // 51 fld1
    0xDE, 0xE9,                    // 53 fsubp st(1), st(0)
    0xDE, 0xF9,                    // 55 fdivp st(1), st(0)
    0x59,                          // 57 pop ecx
}));
static_assert(kVarianceBody.size() == 58);

constexpr auto kStddevBody = Join(kTvarHead, std::to_array<uint8_t>({
    0xDB, 0x04, 0x24,              // 48 fild dword [esp]
    0xD9, 0xE8,                    // 51 fld1
    0xDE, 0xE9,                    // 53 fsubp st(1), st(0)
    0xDE, 0xF9,                    // 55 fdivp st(1), st(0)
    0xD9, 0xFA,                    // 57 fsqrt
    0x59,                          // 59 pop ecx
}));
static_assert(kStddevBody.size() == 60);

constexpr auto kPopnVarianceBody = Join(kTvarHead, std::to_array<uint8_t>({
    0xDB, 0x04, 0x24,              // 48 fild dword [esp]
    0xDE, 0xF9,                    // 51 fdivp st(1), st(0)
    0x59,                          // 53 pop ecx
}));
static_assert(kPopnVarianceBody.size() == 54);

constexpr auto kPopnStddevBody = Join(kTvarHead, std::to_array<uint8_t>({
    0xDB, 0x04, 0x24,              // 48 fild dword [esp]
    0xDE, 0xF9,                    // 51 fdivp st(1), st(0)
    0x59,                          // 53 pop ecx
    0xD9, 0xFA,                    // 54 fsqrt
}));
static_assert(kPopnStddevBody.size() == 56);

// power: B = slot A (base), E = slot A+1 (exponent), S = a scratch slot for
// the integer conversions, slot 3 = 2147483647.0. A NaN E is the result, E = 0
// gives 1; a fractional E, or a whole E beyond 2147483647 either way, takes
// 2^(E*log2 B); any other whole E powers by squaring on |E| and inverts for
// E < 0. E is whole when frndint leaves it equal: a comparison is exact under
// every precision control, where the fraction E - frndint(E) of a tiny
// denormal rounds to 0 at 24 or 53 bits and would send it to the squaring
// loop, which converts it to 0 or 1 and never stops on 0.
constexpr auto kPowerBody = std::to_array<uint8_t>({
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  //   0 fld tbyte [E]
    0xD9, 0xE4,                          //   6 ftst
    0x9B,                                //   8 fwait
    0xDF, 0xE0,                          //   9 fnstsw ax
    0x9E,                                //  11 sahf
    0x0F, 0x8A, 0xB9, 0x00, 0x00, 0x00,  //  12 jp 203 (unordered: E is NaN)
    0x0F, 0x84, 0xAF, 0x00, 0x00, 0x00,  //  18 je 199
    0xD9, 0xC0,                          //  24 fld st(0)
    0xD9, 0xFC,                          //  26 frndint
    0xD8, 0xD1,                          //  28 fcom st(1)
    0x9B,                                //  30 fwait
    0xDF, 0xE0,                          //  31 fnstsw ax
    0x9E,                                //  33 sahf
    0xDD, 0xD8,                          //  34 fstp st(0)
    0xDD, 0xD8,                          //  36 fstp st(0)
    0x74, 0x3E,                          //  38 je 102
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  //  40 fld tbyte [B]
    0xD9, 0xE4,                          //  46 ftst
    0x9B,                                //  48 fwait
    0xDF, 0xE0,                          //  49 fnstsw ax
    0x9E,                                //  51 sahf
    0xDD, 0xD8,                          //  52 fstp st(0)
    0x72, 0x26,                          //  54 jb 94
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  //  56 fld tbyte [E]
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  //  62 fld tbyte [B]
    0xD9, 0xF1,                          //  68 fyl2x
    0xD9, 0xC0,                          //  70 fld st(0)
    0xD9, 0xFC,                          //  72 frndint
    0xDC, 0xE9,                          //  74 fsub st(1), st(0)
    0xD9, 0xE8,                          //  76 fld1
    0xD9, 0xFD,                          //  78 fscale
    0xDD, 0xD9,                          //  80 fstp st(1)
    0xD9, 0xC9,                          //  82 fxch st(1)
    0xD9, 0xF0,                          //  84 f2xm1
    0xD9, 0xE8,                          //  86 fld1
    0xDE, 0xC1,                          //  88 faddp st(1), st(0)
    0xDE, 0xC9,                          //  90 fmulp st(1), st(0)
    0xEB, 0x6D,                          //  92 jmp 203
    0xD9, 0xEE,                          //  94 fldz
    0xD9, 0xEE,                          //  96 fldz
    0xDE, 0xF9,                          //  98 fdivp st(1), st(0)
    0xEB, 0x65,                          // 100 jmp 203
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  // 102 fld tbyte [slot 3]
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  // 108 fld tbyte [E]
    0xD9, 0xE1,                          // 114 fabs
    0xD8, 0xD1,                          // 116 fcom st(1)
    0x9B,                                // 118 fwait
    0xDF, 0xE0,                          // 119 fnstsw ax
    0x9E,                                // 121 sahf
    0xDD, 0xD8,                          // 122 fstp st(0)
    0xDD, 0xD8,                          // 124 fstp st(0)
    0x77, 0xA8,                          // 126 ja 40
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  // 128 fld tbyte [E]
    0xDB, 0x15, 0x00, 0x00, 0x00, 0x00,  // 134 fist dword [S]
    0x9B,                                // 140 fwait
    0x8B, 0x1D, 0x00, 0x00, 0x00, 0x00,  // 141 mov ebx, dword [S]
    0xD9, 0xE1,                          // 147 fabs
    0xDB, 0x15, 0x00, 0x00, 0x00, 0x00,  // 149 fist dword [S]
    0x9B,                                // 155 fwait
    0xDD, 0xD8,                          // 156 fstp st(0)
    0x8B, 0x05, 0x00, 0x00, 0x00, 0x00,  // 158 mov eax, dword [S]
    0x99,                                // 164 cdq
    0xD9, 0xE8,                          // 165 fld1
    0xDB, 0x2D, 0x00, 0x00, 0x00, 0x00,  // 167 fld tbyte [B]
    0xEB, 0x02,                          // 173 jmp 177
    0xD8, 0xC8,                          // 175 fmul st(0), st(0)
    0xD1, 0xE8,                          // 177 shr eax, 1
    0x73, 0xFA,                          // 179 jae 175
    0xDC, 0xC9,                          // 181 fmul st(1), st(0)
    0x75, 0xF6,                          // 183 jne 175
    0xDD, 0xD8,                          // 185 fstp st(0)
    0x83, 0xFB, 0x00,                    // 187 cmp ebx, 0
    0x7D, 0x04,                          // 190 jge 196
    0xD9, 0xE8,                          // 192 fld1
    0xDE, 0xF1,                          // 194 fdivrp st(1), st(0)
    0x9B,                                // 196 fwait
    0xEB, 0x04,                          // 197 jmp 203
    0xDD, 0xD8,                          // 199 fstp st(0)
    0xD9, 0xE8,                          // 201 fld1
});
static_assert(kPowerBody.size() == 203);
// Patch points: the a32 operand of each instruction that reads E, B, slot 3, S.
constexpr int32_t kPowerExponentAddressOffsets[] = {2, 58, 110, 130};
constexpr int32_t kPowerBaseAddressOffsets[] = {42, 64, 169};
constexpr int32_t kPowerLimitAddressOffset = 104;
constexpr int32_t kPowerScratchAddressOffsets[] = {136, 143, 151, 160};

// The seed slot that holds 2147483647.0, the largest exponent powered by squaring.
constexpr int32_t kLimitSeedSlot = 3;

// Kernel: the statistic the translation computes in a statistics body's
// place (native/math/statistics_kernel.h), or none (min and max stay as they
// are).
constexpr int32_t kNoKernel = -1;
// Every statistics body starts with mov ebx, A: the kernel takes over behind it.
constexpr int32_t kMovEbxSize = 5;

// The body of a function by its (upper-case) name, from the catalogue's row;
// null when the name's row has none, or there is no row.
const TBlockBody* BlockBody(std::string_view Name) {
  const TFunctionRow* Row = CatalogueRow(Name);
  return Row != nullptr ? Row->Body : nullptr;
}

// Copies a body, records it with the translation's templates, and returns its
// image offset, for its patch points.
int32_t EmitBody(TQuorix& Q, std::span<const uint8_t> Bytes) {
  const int32_t Start = Q.CodeLength;
  std::memcpy(x86::Reserve(Q, static_cast<int32_t>(Bytes.size())), Bytes.data(), Bytes.size());
  Q.CodeFacts.Templates.push_back({Start, Q.CodeLength});
  return Start;
}

// Writes a data address into a body and records where it lies.
void PatchAddress(TQuorix& Q, int32_t At, uint32_t Address) {
  x86::Put32(Q.CodeBuffer + At, Address);
  Q.CodeFacts.AddressFields.push_back(At);
}

void EmitStatisticsBody(TQuorix& Q, const TBlockBody& Body, uint32_t SlotA) {
  const int32_t At = EmitBody(Q, Body.Bytes);
  PatchAddress(Q, At + Body.SlotAddressOffset, SlotA);
  if (Body.Kernel != kNoKernel) {
    Q.CodeFacts.StatisticsBodies.push_back({At + kMovEbxSize, Q.CodeLength, Body.Kernel, Q.LiveDepth});
  }
}

// The code right before a power body whose exponent is a number: its load
// (recorded as a constant load), fchs when the number has a minus before it
// (x^-2), the store into E, and mov edx, 2.
constexpr int32_t kLoadSize = 6, kStoreSize = 6, kCountSize = 5;
constexpr uint8_t kFchs[] = {0xD9, 0xE0};
constexpr uint8_t kFstpTbyte[] = {0xDB, 0x3D};

// The exponent's value when the code just emitted stores a recorded constant
// (or its negation) into E.
bool ConstantExponent(const TQuorix& Q, uint32_t Exponent, Extended& Value) {
  const auto& Loads = Q.CodeFacts.ConstantLoads;
  if (Loads.empty()) return false;
  const int32_t StoreAt = Q.CodeLength - kCountSize - kStoreSize;
  if (StoreAt < kLoadSize) return false;
  const uint8_t* Store = Q.CodeBuffer + StoreAt;
  uint32_t Stored = 0;
  std::memcpy(&Stored, Store + sizeof kFstpTbyte, sizeof Stored);
  if (std::memcmp(Store, kFstpTbyte, sizeof kFstpTbyte) != 0 || Stored != Exponent) return false;
  if (Loads.back().Offset == StoreAt - kLoadSize) {
    Value = Loads.back().Value;
    return true;
  }
  const int32_t NegateAt = StoreAt - static_cast<int32_t>(sizeof kFchs);
  if (Loads.back().Offset == NegateAt - kLoadSize && std::memcmp(Q.CodeBuffer + NegateAt, kFchs, sizeof kFchs) == 0) {
    Value = -static_cast<long double>(Loads.back().Value);
    return true;
  }
  return false;
}

void EmitPowerBody(TQuorix& Q, const TBlockBody& /*Body*/, uint32_t SlotA) {
  const uint32_t Base = SlotA;
  const uint32_t Exponent = SlotA + 10;
  const uint32_t Scratch = x86::SlotAddress(Q, x86::HandOutSlot(Q));
  Extended Value;
  const bool Known = ConstantExponent(Q, Exponent, Value);
  const int32_t At = EmitBody(Q, kPowerBody);
  Q.CodeFacts.PowerBodies.push_back(
      {At, At + kPowerBaseAddressOffsets[0], At + kPowerExponentAddressOffsets[0], Known, Value});
  const size_t FieldsBefore = Q.CodeFacts.AddressFields.size();
  for (int32_t Offset : kPowerExponentAddressOffsets) PatchAddress(Q, At + Offset, Exponent);
  for (int32_t Offset : kPowerBaseAddressOffsets) PatchAddress(Q, At + Offset, Base);
  PatchAddress(Q, At + kPowerLimitAddressOffset, x86::SlotAddress(Q, kLimitSeedSlot));
  for (int32_t Offset : kPowerScratchAddressOffsets) PatchAddress(Q, At + Offset, Scratch);
  auto& Fields = Q.CodeFacts.AddressFields;
  std::sort(Fields.begin() + static_cast<ptrdiff_t>(FieldsBefore), Fields.end());
}

// The routine finds (above its return address) the block's address and the
// index of its last argument, pops both itself, and returns in ST(0).
void EmitExternalCall(TQuorix& Q, const TUPNPart& Part, const TFunction& Function,
                      uint32_t SlotA) {
  const int32_t Live = Q.LiveDepth;
  const bool SaveFPU = Function.SaveFPU != 0;
  int32_t SaveSlot = 0;  // T: the live values, then the result
  if (SaveFPU) {
    for (int32_t I = 0; I <= Live; ++I) {
      const int32_t Slot = x86::HandOutSlot(Q);
      if (I == 0) SaveSlot = Slot;
    }
    // ST(0) into T, the value below it into T+1, ...: the routine gets all
    // eight registers.
    for (int32_t I = 0; I < Live; ++I) x86::EmitStoreSlot(Q, x86::SlotAddress(Q, SaveSlot + I));
  }
  const int32_t LastIndex = Function.ParamCount > 0 ? Function.ParamCount - 1 : ArgumentCount(Part) - 1;
  x86::EmitPushImm32(Q, static_cast<uint32_t>(LastIndex));
  x86::EmitPushBlockAddress(Q, SlotA);
  // The slot holds the routine's whole address: the image reads its low half,
  // the native translation calls through all eight bytes.
  const int32_t RoutineSlot = x86::HandOutFixedSlot(Q);
  const uint64_t Routine = reinterpret_cast<uintptr_t>(Function.Code);
  std::memcpy(x86::SlotPointer(Q, RoutineSlot), &Routine, sizeof Routine);
  x86::EmitCallIndirect(Q, x86::SlotAddress(Q, RoutineSlot));
  if (SaveFPU) {
    x86::EmitStoreSlot(Q, x86::SlotAddress(Q, SaveSlot + Live));
    for (int32_t I = Live - 1; I >= 0; --I) x86::EmitLoadSlot(Q, x86::SlotAddress(Q, SaveSlot + I));
    x86::EmitLoadSlot(Q, x86::SlotAddress(Q, SaveSlot + Live));
  }
}

}  // namespace

// Each body with the patch point of the block's address A (power patches
// its own, EmitPowerBody).
constinit const TBlockBodies kBlockBodies = {
    .Min = {kMinBody, kMinSlotAddressOffset, kNoKernel, true, &EmitStatisticsBody},
    .Max = {kMaxBody, kMaxSlotAddressOffset, kNoKernel, true, &EmitStatisticsBody},
    .Power = {kPowerBody, 0, kNoKernel, false, &EmitPowerBody},
    .Mean = {kMeanBody, kMeanSlotAddressOffset, static_cast<int32_t>(TStatistic::Mean), true, &EmitStatisticsBody},
    .TVar = {kTvarBody, kTvarSlotAddressOffset, static_cast<int32_t>(TStatistic::Tvar), true, &EmitStatisticsBody},
    .Variance = {kVarianceBody, kTvarSlotAddressOffset, static_cast<int32_t>(TStatistic::Variance), true,
                 &EmitStatisticsBody},
    .StdDev = {kStddevBody, kTvarSlotAddressOffset, static_cast<int32_t>(TStatistic::Stddev), true,
               &EmitStatisticsBody},
    .PopnVariance = {kPopnVarianceBody, kTvarSlotAddressOffset, static_cast<int32_t>(TStatistic::PopnVariance),
                     true, &EmitStatisticsBody},
    .PopnStdDev = {kPopnStddevBody, kTvarSlotAddressOffset, static_cast<int32_t>(TStatistic::PopnStddev), true,
                   &EmitStatisticsBody},
};

void TQuorix::EmitCallBody(TUPNPart* Part, const TFunction* Function, uint32_t SlotAAddress) {
  if (Function->External != 0 && Function->ArgsByEBX == 0) {
    EmitExternalCall(*this, *Part, *Function, SlotAAddress);
    return;
  }
  if (Function->ArgsByEBX != 0) {
    x86::EmitMovEbxBlockAddress(*this, SlotAAddress);
    const int32_t Start = CodeLength;
    CopyTemplate(Function);
    // sum's template, whatever name carries it, is summed by the statistics kernel.
    const std::span Bytes(static_cast<const uint8_t*>(Function->Code), static_cast<size_t>(std::max(Function->CodeSize, 0)));
    if (Function->Code != nullptr && std::ranges::equal(Bytes, RowCode(CatalogueRow(TFunctionId::Sum)))) {
      CodeFacts.StatisticsBodies.push_back({Start, CodeLength, static_cast<int32_t>(TStatistic::Sum), LiveDepth});
    }
    return;
  }
  if (const TBlockBody* Body = BlockBody(Part->Text)) Body->Emit(*this, *Body, SlotAAddress);
  // Any other name has no body: nothing is emitted.
}

int32_t GeneratedBodySize(std::string_view Name) {
  const TBlockBody* Body = BlockBody(Name);
  return Body != nullptr ? static_cast<int32_t>(Body->Bytes.size()) : 0;
}

}  // namespace quorix
