// Test helpers for the 32-bit code image: running the compile stages up to code
// generation, building expected byte strings, an x87 stack-depth simulator over
// the instruction forms the emitter writes, and a plain recursive reference
// emitter that follows the order and spill rules with no parking at all.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/image/function_templates.h"
#include "quorix/quorix.h"

namespace oracle {

using TBytes = std::vector<uint8_t>;

// ---- Expected bytes ------------------------------------------------------------

// "DB 2D" -> {0xDB, 0x2D}
inline TBytes Hex(std::string_view Text) {
  // Characters that are not hex digits are skipped, so spaces and line breaks may stand anywhere.
  // "DB" gives 13, then 13 * 16 + 11 = 219 = 0xDB. A single digit left at the end adds no byte.
  TBytes Bytes;
  unsigned Value = 0;
  int Digits = 0;
  for (char Ch : Text) {
    int Nibble = -1;
    if (Ch >= '0' && Ch <= '9') Nibble = Ch - '0';
    if (Ch >= 'A' && Ch <= 'F') Nibble = Ch - 'A' + 10;
    if (Ch >= 'a' && Ch <= 'f') Nibble = Ch - 'a' + 10;
    if (Nibble < 0) continue;
    Value = Value * 16 + static_cast<unsigned>(Nibble);
    if (++Digits == 2) {
      Bytes.push_back(static_cast<uint8_t>(Value));
      Value = 0;
      Digits = 0;
    }
  }
  return Bytes;
}

// Least significant byte first, as x86 stores immediates and addresses: 0x12345678 becomes 78 56
// 34 12.
inline TBytes Le32(uint32_t Value) {
  return {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
          static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
}

// A slot is 10 bytes, the size of an x87 extended value, so slot 4 starts 40 bytes into DataArea.
// The result is cut to 32 bits, the width of an a32 field.
inline uint32_t SlotAddr(const quorix::TQuorix& Q, int32_t Slot) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Q.DataArea) + 10u * static_cast<uint32_t>(Slot));
}

inline TBytes A32(const quorix::TQuorix& Q, int32_t Slot) { return Le32(SlotAddr(Q, Slot)); }

// Joins pieces: Cat({Hex("DB 2D"), A32(Q, 4), ...})
inline TBytes Cat(std::initializer_list<TBytes> Pieces) {
  TBytes All;
  for (const TBytes& Piece : Pieces) All.insert(All.end(), Piece.begin(), Piece.end());
  return All;
}

inline TBytes Template(std::string_view Name) {
  auto Span = quorix::FunctionTemplate(Name);
  return TBytes(Span.begin(), Span.end());
}

// Breaks the line before every 16th byte, so the texts of two images can be compared row by row.
// The buffer needs three chars: two digits and the terminating zero.
inline std::string HexText(const TBytes& Bytes) {
  std::string Text;
  char Buffer[4];
  for (size_t I = 0; I < Bytes.size(); ++I) {
    std::snprintf(Buffer, sizeof Buffer, "%02X", Bytes[I]);
    if (I != 0) Text += (I % 16 == 0) ? "\n" : " ";
    Text += Buffer;
  }
  return Text;
}

// A copy, so it stays as it is when Q compiles another formula.
inline TBytes Image(const quorix::TQuorix& Q) { return TBytes(Q.CodeBuffer, Q.CodeBuffer + Q.CodeLength); }

// ---- The compile stages up to code generation --------------------------------

struct TStageResult {
  // Stays false when a stage fails; Error then tells why and the estimates keep their zeros.
  bool Ok = false;
  quorix::TQuorixError Error;
  int32_t SizeEstimate = 0;     // CodeEstimate after EstimateSize
  int32_t ParkedEstimate = 0;   // ... and after EstimateParking
  int32_t SlotSizeEstimate = 0;
  int32_t SlotParkedEstimate = 0;
};

// Compile's stages without the translation to x86-64, which is not what the
// image tests look at.
inline TStageResult GenerateImage(quorix::TQuorix& Q, std::string_view Formula) {
  // Each stage works on what the one before left in Q, so the order is fixed. The first failure
  // returns before any code is generated.
  TStageResult R;
  Q.SetFormula(Formula);
  Q.Reset();
  Q.ConvertToUPN(R.Error);
  if (R.Error.Code != 0) return R;
  if (!Q.BuildTree(R.Error)) return R;
  // Clears what an earlier formula on the same Q may have left, before the passes over the tree
  // run.
  Q.StackDepth = 0;
  Q.SpillMode = false;
  Q.LiveDepth = 0;
  Q.RegisterFlags = 0;
  Q.CodeEstimate = 0;
  Q.SlotEstimate = 0;
  Q.NeedsEDX = false;
  Q.CheckStackDepth(Q.TreeRoot);
  Q.EstimateSize(Q.TreeRoot);
  // Read here, between the two passes, because the values after EstimateParking are taken from the
  // same two fields.
  R.SizeEstimate = Q.CodeEstimate;
  R.SlotSizeEstimate = Q.SlotEstimate;
  Q.EstimateParking(Q.TreeRoot);
  R.ParkedEstimate = Q.CodeEstimate;
  R.SlotParkedEstimate = Q.SlotEstimate;
  Q.GenerateCode();
  R.Ok = true;
  return R;
}

// ---- x87 stack-depth simulator -------------------------------------------------

struct TSpan {
  // Half open: Start is the first byte, End the one after the last, so End - Start is the length
  // in bytes.
  int32_t Start;
  int32_t End;
};

struct TSimulation {
  bool Ok = true;
  std::string Fault;
  // The peak counts the registers that templates and bodies declare for their inner work, not just
  // the values left between instructions.
  int32_t MaxDepth = 0;
  int32_t FinalDepth = 0;
  int32_t SlotStores = 0;  // DB 3D
  int32_t SlotLoads = 0;   // DB 2D outside bodies
};

// Block bodies the component writes itself: the bytes (a32 fields masked) and
// the x87 registers they use beyond their result.
struct TKnownBody {
  const char* Name;
  // The four address bytes after the opening BB are zeros here; matching skips them and Body fills
  // them in.
  TBytes Bytes;
  int32_t StackNeed;
};

inline const std::vector<TKnownBody>& KnownBodies() {
  static const std::vector<TKnownBody> Bodies = [] {
    // The 48 bytes shared by the five spread functions: one loop sums the values and their
    // squares, then leaves the sum of squares minus the squared sum over the count. For 1, 2, 3
    // that is 14 - 36 / 3 = 2. The count stays pushed on the CPU stack for the tails below, and
    // their 59 pops it.
    const TBytes Tvar48 = Hex(
        "BB 00 00 00 00 52 52 59 31 D2 D9 EE D9 EE DB 2C 13 DE C1 D9 C9 DB 2C 13 D9 C0 DE C9 DE C1"
        " D9 C9 83 C2 0A E2 E9 D9 C0 DE C9 DB 04 24 DE F9 DE E9");
    const TBytes Min = Hex(
        "BB 00 00 00 00 31 C9 DB 2B 83 FA 01 74 20 83 C1 0A DB 2C 0B D8 D1 9B DF E0 9E 77 0A DD D9"
        " 4A 83 FA 01 75 EA EB 08 DD D8 4A 83 FA 01 75 E0");
    TBytes Max = Min;
    // MAX is MIN with its two pops exchanged. When the new value is greater than the one kept so
    // far, MIN drops the new one at offset 39 and MAX drops the old one; the pop at offset 29
    // serves the other outcome.
    Max[29] = 0xD8;
    Max[39] = 0xD9;
    return std::vector<TKnownBody>{
        {"MIN", Min, 2},
        {"MAX", Max, 2},
        {"MEAN", Hex("BB 00 00 00 00 52 DB 04 24 59 31 D2 D9 EE DB 2C 13 DE C1 83 C2 0A E2 F6 DE F1"), 2},
        {"TVAR", Cat({Tvar48, Hex("59")}), 4},
        {"VARIANCE", Cat({Tvar48, Hex("DB 04 24 D9 E8 DE E9 DE F9 59")}), 4},
        {"STDDEV", Cat({Tvar48, Hex("DB 04 24 D9 E8 DE E9 DE F9 D9 FA 59")}), 4},
        {"POPNVARIANCE", Cat({Tvar48, Hex("DB 04 24 DE F9 59")}), 4},
        {"POPNSTDDEV", Cat({Tvar48, Hex("DB 04 24 DE F9 59 D9 FA")}), 4},
    };
  }();
  return Bodies;
}

// The power body, a32 fields as zeros (patch points at 2, 42, 58, 64, 104, 110,
// 130, 136, 143, 151, 160, 169).
inline TBytes PowerBodyMasked() {
  // The jumps inside are relative, so the body works at any place. A whole exponent within the
  // limit goes by repeated squaring: for 2 to the -3 the bits of 3 give 2 * 4 = 8, and the
  // negative sign then turns this into 1 / 8. Other exponents go through the base 2 logarithm,
  // where a negative base gives 0 / 0, a NaN. A zero exponent gives 1.
  return Hex(
      "DB 2D 00 00 00 00 D9 E4 9B DF E0 9E 0F 8A B9 00 00 00 0F 84 AF 00 00 00 D9 C0 D9 FC D8 D1"
      " 9B DF E0 9E DD D8 DD D8 74 3E DB 2D 00 00 00 00 D9 E4 9B DF E0 9E DD D8 72 26 DB 2D 00 00"
      " 00 00 DB 2D 00 00 00 00 D9 F1 D9 C0 D9 FC DC E9 D9 E8 D9 FD DD D9 D9 C9 D9 F0 D9 E8 DE C1"
      " DE C9 EB 6D D9 EE D9 EE DE F9 EB 65 DB 2D 00 00 00 00 DB 2D 00 00 00 00 D9 E1 D8 D1 9B DF"
      " E0 9E DD D8 DD D8 77 A8 DB 2D 00 00 00 00 DB 15 00 00 00 00 9B 8B 1D 00 00 00 00 D9 E1 DB"
      " 15 00 00 00 00 9B DD D8 8B 05 00 00 00 00 99 D9 E8 DB 2D 00 00 00 00 EB 02 D8 C8 D1 E8 73"
      " FA DC C9 75 F6 DD D8 83 FB 00 7D 04 D9 E8 DE F1 9B EB 04 DD D8 D9 E8");
}

inline bool MatchesMasked(const uint8_t* At, int32_t Room, const TBytes& Masked,
                          std::initializer_list<int32_t> A32Offsets) {
  // Checked first, so that a body longer than the rest of the image is not compared past the
  // image's end.
  if (Room < static_cast<int32_t>(Masked.size())) return false;
  for (int32_t I = 0; I < static_cast<int32_t>(Masked.size()); ++I) {
    // Bytes inside an address field match whatever they hold, as slots differ from call to call.
    const bool InField = std::any_of(A32Offsets.begin(), A32Offsets.end(),
                                     [I](int32_t Offset) { return I >= Offset && I < Offset + 4; });
    if (!InField && At[I] != Masked[static_cast<size_t>(I)]) return false;
  }
  return true;
}

// A body with its a32 fields filled in.
inline TBytes Body(std::string_view Name, uint32_t SlotA) {
  for (const TKnownBody& B : KnownBodies()) {
    if (Name == B.Name) {
      TBytes Bytes = B.Bytes;
      const TBytes A = Le32(SlotA);
      // The address goes in at offset 1, right after the opcode BB (mov ebx).
      std::copy(A.begin(), A.end(), Bytes.begin() + 1);
      return Bytes;
    }
  }
  // An unknown name gives no bytes. Names are compared with case, in capitals.
  return {};
}

inline TBytes PowerBody(uint32_t Base, uint32_t Exponent, uint32_t Limit, uint32_t Scratch) {
  TBytes Bytes = PowerBodyMasked();
  auto Patch = [&](std::initializer_list<int> Offsets, uint32_t Address) {
    const TBytes A = Le32(Address);
    for (int Offset : Offsets) std::copy(A.begin(), A.end(), Bytes.begin() + Offset);
  };
  // Base, exponent and scratch are each read or written at several places in the body, so one
  // address goes to several offsets. The four lists together cover the 12 fields.
  Patch({2, 58, 110, 130}, Exponent);
  Patch({42, 64, 169}, Base);
  Patch({104}, Limit);
  Patch({136, 143, 151, 160}, Scratch);
  return Bytes;
}

// The function whose template is exactly Bytes[Start, End).
inline const quorix::TFunction* TemplateOwner(const quorix::TQuorix& Q, const uint8_t* Bytes, TSpan Span) {
  for (int32_t I = 0; I < Q.Functions.Count(); ++I) {
    const quorix::TFunction* F = Q.Functions.GetFunction(I);
    // Functions without template bytes and external ones cannot own a span. The size must agree
    // before memcmp, so neither side is read beyond its end. Of two functions with equal
    // templates, the first registered is returned.
    if (F->Code == nullptr || F->External != 0 || F->CodeSize != Span.End - Span.Start) continue;
    if (std::memcmp(F->Code, Bytes + Span.Start, static_cast<size_t>(F->CodeSize)) == 0) return F;
  }
  return nullptr;
}

// Plays the image through, counting the x87 registers in use. Templates and
// bodies count with the registers they declare (StackNeed).
inline TSimulation SimulateX87(const quorix::TQuorix& Q, const uint8_t* Code, int32_t Length,
                               const std::vector<TSpan>& Templates) {
  // The walk goes straight through the image and follows no jumps. Loops and branches occur inside
  // templates and bodies, which are stepped over whole with their declared register need.
  TSimulation S;
  int32_t Depth = 0;
  auto Fail = [&](int32_t At, const std::string& Why) {
    S.Ok = false;
    S.Fault = "offset " + std::to_string(At) + ": " + Why;
  };
  auto Reach = [&](int32_t Peak) { S.MaxDepth = std::max(S.MaxDepth, Peak); };
  auto SpanAt = [&](int32_t At) -> const TSpan* {
    for (const TSpan& T : Templates) {
      if (T.Start == At) return &T;
    }
    return nullptr;
  };
  int32_t At = 0;
  // Set by mov edx, which comes before a body or an external call, and cleared on the next step.
  // It keeps the bytes of a body from being read as single instructions.
  bool BodyNext = false;
  while (At < Length && S.Ok) {
    const uint8_t* P = Code + At;
    const int32_t Room = Length - At;
    // After mov edx the span, if any, is a body: matched below.
    if (const TSpan* T = BodyNext ? nullptr : SpanAt(At)) {
      const quorix::TFunction* F = TemplateOwner(Q, Code, *T);
      if (F == nullptr) {
        Fail(At, "template of no registered function");
        break;
      }
      // A template that reads its arguments through EBX takes nothing from the x87 stack and adds
      // one result.
      if (F->ArgsByEBX != 0) {
        Reach(Depth + 1 + F->StackNeed);
        Depth += 1;
      } else {
        // Arguments on the stack are replaced by the one result. With two arguments, Depth 3 and
        // StackNeed 2, the peak is 5 and Depth becomes 2. A ParamCount of zero or less counts as
        // one argument.
        const int32_t Args = F->ParamCount > 0 ? F->ParamCount : 1;
        if (Depth < Args) Fail(At, "template without its arguments");
        Reach(Depth + F->StackNeed);
        Depth += 1 - Args;
      }
      At = T->End;
      BodyNext = false;
      continue;
    }
    if (BodyNext) {
      BodyNext = false;
      // The component's own bodies begin with BB too, so a span must start right after these five
      // bytes. The next turn then handles that span as a template.
      if (P[0] == 0xBB && SpanAt(At + 5) != nullptr) {  // mov ebx, A before a user template
        At += 5;
        continue;
      }
      // popnvariance is a prefix of popnstddev: the longest body that matches.
      const TKnownBody* Match = nullptr;
      for (const TKnownBody& Body : KnownBodies()) {
        if (MatchesMasked(P, Room, Body.Bytes, {1}) && (Match == nullptr || Body.Bytes.size() > Match->Bytes.size())) {
          Match = &Body;
        }
      }
      bool Known = Match != nullptr;
      if (Known) {
        Reach(Depth + 1 + Match->StackNeed);
        Depth += 1;
        At += static_cast<int32_t>(Match->Bytes.size());
      }
      if (!Known && MatchesMasked(P, Room, PowerBodyMasked(), {2, 42, 58, 64, 104, 110, 130, 136, 143, 151, 160, 169})) {
        Reach(Depth + 1 + 3);
        Depth += 1;
        // The length of PowerBodyMasked in bytes; it must change along with that body.
        At += 203;
        Known = true;
      }
      if (Known) continue;
      // Otherwise an external call follows: simulated instruction by instruction.
    }
    const uint8_t B0 = P[0];
    const uint8_t B1 = Room > 1 ? P[1] : 0;
    // Loads of a parameter through EAX (28) or ESI (2E). The forms below carry a displacement of
    // one byte (68, 6E) or four (A8, AE), which makes them 3 and 6 bytes long.
    if (B0 == 0xDB && (B1 == 0x28 || B1 == 0x2E)) {
      Depth += 1, At += 2;
    } else if (B0 == 0xDB && (B1 == 0x68 || B1 == 0x6E)) {
      Depth += 1, At += 3;
    } else if (B0 == 0xDB && (B1 == 0xA8 || B1 == 0xAE)) {
      Depth += 1, At += 6;
    } else if (B0 == 0xDB && B1 == 0x2D) {
      Depth += 1, At += 6, S.SlotLoads += 1;
    } else if (B0 == 0xDB && B1 == 0x3D) {
      Depth -= 1, At += 6, S.SlotStores += 1;
    } else if (B0 == 0xD9 && B1 >= 0xE8 && B1 <= 0xEE) {
      // D9 E8 to D9 EE push a constant built into the x87, such as 1, pi or 0.
      Depth += 1, At += 2;
    } else if (B0 == 0xDE && (B1 == 0xC1 || B1 == 0xE9 || B1 == 0xE1 || B1 == 0xC9 || B1 == 0xF9 || B1 == 0xF1)) {
      // Arithmetic that pops: two operands go, one result stays.
      Depth -= 1, At += 2;
    } else if (B0 == 0xBA) {
      At += 5, BodyNext = true;
    } else if (B0 == 0x68 || B0 == 0xBF) {
      // push imm32 and mov edi, imm32: no effect on the x87 stack, but the four immediate bytes
      // must be skipped along with the opcode.
      At += 5;
    } else if (B0 == 0xFF && B1 == 0x15) {
      Depth += 1, At += 6;  // the routine returns its result in ST(0)
    } else if (B0 == 0x89 && B1 == 0xC6) {
      At += 2;
    } else if (B0 == 0x56 || B0 == 0x57 || B0 == 0x53 || B0 == 0x51 || B0 == 0x52 || B0 == 0x5A ||
               B0 == 0x59 || B0 == 0x5B || B0 == 0x5F || B0 == 0x5E) {
      At += 1;
    } else if (B0 == 0xC3) {
      At += 1;
      if (At != Length) Fail(At, "ret before the end");
    } else {
      char Buffer[64];
      std::snprintf(Buffer, sizeof Buffer, "unknown form %02X %02X", B0, B1);
      Fail(At, Buffer);
    }
    // Checked after each plain instruction, so the fault's offset is that of the byte after the
    // one that popped too much.
    if (Depth < 0) Fail(At, "x87 stack underflow");
    Reach(Depth);
  }
  S.FinalDepth = Depth;
  return S;
}

inline TSimulation SimulateX87(const quorix::TQuorix& Q) {
  std::vector<TSpan> Spans;
  // The template places come from the compile that wrote the image, so CodeFacts and CodeBuffer
  // must belong to the same formula.
  for (const auto& T : Q.CodeFacts.Templates) Spans.push_back({T.Start, T.End});
  return SimulateX87(Q, Q.CodeBuffer, Q.CodeLength, Spans);
}

// ---- Reference emitter ---------------------------------------------------------

// The image by the order and spill rules alone (recursive, for the small trees
// of tests), with the slot numbering of the component.
class TReferenceEmitter {
 public:
  // Keeps a reference, so Q must outlive the emitter. The tree, register flags and SpillMode are
  // read from Q, which must have been through GenerateImage first.
  TReferenceEmitter(const quorix::TQuorix& Q) : Q_(Q) {}

  TBytes Code;
  std::vector<TSpan> Templates;
  // The next free slot. Numbering starts at 4; slot 0 is the address loaded into EDI and slot 3
  // holds the limit for POWER.
  int32_t Slots = 4;
  // Values on the x87 stack at this point of the image; an external call that saves the FPU has
  // this many to store.
  int32_t Live = 0;

  void EmitFrame() {
    const uint8_t F = Q_.RegisterFlags;
    // With ESI in use the parameter pointer is copied there from EAX, and every parameter load
    // then goes through ESI.
    const bool Esi = (F & 1) != 0 && Q_.Parameters().Count() > 0;
    const bool Edx = Q_.NeedsEDX || (F & 8) != 0;
    if (Esi) Put(Hex("56 89 C6"));
    if (F & 128) Put(Cat({Hex("57 BF"), A32(Q_, 0)}));
    if (F & 2) Put(Hex("53"));
    if (F & 4) Put(Hex("51"));
    if (Edx) Put(Hex("52"));
    Emit(Q_.TreeRoot, Esi);
    // Registers come back in the reverse order of their pushes; any other order would hand the
    // caller exchanged values.
    if (Edx) Put(Hex("5A"));
    if (F & 4) Put(Hex("59"));
    if (F & 2) Put(Hex("5B"));
    if (F & 128) Put(Hex("5F"));
    if (Esi) Put(Hex("5E"));
    Put(Hex("C3"));
  }

 private:
  void Put(const TBytes& Bytes) { Code.insert(Code.end(), Bytes.begin(), Bytes.end()); }
  void Load(int32_t Slot) { Put(Cat({Hex("DB 2D"), A32(Q_, Slot)})); }
  void Store(int32_t Slot) { Put(Cat({Hex("DB 3D"), A32(Q_, Slot)})); }
  static bool IsLeaf(quorix::TPartKind K) {
    return K == quorix::pkNumber || K == quorix::pkKonstante || K == quorix::pkConstant || K == quorix::pkParameter;
  }

  void Emit(const quorix::TResortedList* N, bool Esi) {
    const quorix::TUPNPart& P = *N->UPNPart;
    auto Kid = [&](int I) { return (*N->Children)[static_cast<size_t>(I)]; };
    switch (P.Kind) {
      case quorix::pkNumber:
      case quorix::pkConstant:
        // Each occurrence takes a slot of its own, even when the same number stands twice in the
        // formula.
        Load(Slots++);
        Live += 1;
        return;
      case quorix::pkKonstante: {
        // These constants have an x87 instruction of their own and take no slot; the others are
        // loaded from one.
        static const std::pair<const char*, uint8_t> Own[] = {
            {"PI", 0xEB}, {"ONE", 0xE8}, {"ZERO", 0xEE}, {"L2E", 0xEA},
            {"L2T", 0xE9}, {"LG2", 0xEC}, {"LN2", 0xED}};
        const std::string& Name = Q_.ConstantList[static_cast<size_t>(P.Index)]->Name;
        Live += 1;
        for (const auto& [Text, Op] : Own) {
          if (Name == Text) {
            Put({0xD9, Op});
            return;
          }
        }
        Load(Slots++);
        return;
      }
      case quorix::pkParameter: {
        // Parameters lie 10 bytes apart. The one-byte displacement is signed and reaches 127, so
        // index 12 (offset 120) still takes the short form and index 13 (offset 130) the long one.
        const uint32_t D = 10u * static_cast<uint32_t>(P.Index);
        const uint8_t Base = Esi ? 0x06 : 0x00;
        if (D == 0) Put({0xDB, static_cast<uint8_t>(0x28 | Base)});
        else if (D < 128) Put({0xDB, static_cast<uint8_t>(0x68 | Base), static_cast<uint8_t>(D)});
        else Put(Cat({{0xDB, static_cast<uint8_t>(0xA8 | Base)}, Le32(D)}));
        Live += 1;
        return;
      }
      case quorix::pkOperator: {
        const quorix::TPartKind KL = Kid(0)->UPNPart->Kind;
        const quorix::TPartKind KR = Kid(1)->UPNPart->Kind;
        // The right side goes first when it is an operator, or a function whose left neighbour is
        // not an operator. So a - (b + c) starts with b + c, while (a + b) - sin(c) starts with a
        // + b.
        const bool Reversed = KR == quorix::pkOperator || (KR == quorix::pkFunction && KL != quorix::pkOperator);
        bool ReversedForm = false;
        if (!Reversed) {
          Emit(Kid(0), Esi);
          Emit(Kid(1), Esi);
        } else {
          Emit(Kid(1), Esi);
          // In spill mode the finished right side waits in a slot, not in a register, while the
          // left is worked out. A leaf on the left needs just one register, so nothing is stored
          // for it.
          const bool Spill = Q_.SpillMode && !IsLeaf(KL);
          int32_t S = 0;
          if (Spill) {
            S = Slots++;
            Store(S);
            Live -= 1;
          }
          Emit(Kid(0), Esi);
          if (Spill) {
            // The reload puts the right side on top again, as if the left had gone first, so the
            // plain form of the instruction fits.
            Load(S);
            Live += 1;
          } else {
            ReversedForm = true;
          }
        }
        const char Op = P.Text[0];
        uint8_t M = 0;
        if (Op == '+') M = 0xC1;
        // Without a spill the left side lies on top of the right, so minus and divide need their
        // reversed forms. In 8 - (2 + 1) the stack holds 3 below 8, and DE E1 gives 8 - 3 = 5.
        // Plus and times need no second form.
        if (Op == '-') M = ReversedForm ? 0xE1 : 0xE9;
        if (Op == '*') M = 0xC9;
        if (Op == '/') M = ReversedForm ? 0xF1 : 0xF9;
        Put({0xDE, M});
        Live -= 1;
        return;
      }
      case quorix::pkFunction: {
        const quorix::TFunction& F = *Q_.Functions.GetFunction(P.Index);
        // The function's part carries the number of its arguments in Value, stored as a
        // floating-point number.
        const int32_t Count = static_cast<int32_t>(std::llround(static_cast<long double>(P.Value)));
        if (F.ArgsOnStack != 0) {
          for (int32_t I = 0; I < Count; ++I) Emit(Kid(I), Esi);
          const int32_t Start = static_cast<int32_t>(Code.size());
          const auto* T = static_cast<const uint8_t*>(F.Code);
          Put(TBytes(T, T + F.CodeSize));
          Templates.push_back({Start, static_cast<int32_t>(Code.size())});
          Live += 1 - Count;
          return;
        }
        const int32_t A = Slots;
        // The block is taken before the arguments are emitted, so slots used inside them get
        // higher numbers and the block stays in one piece.
        Slots += Count;
        for (int32_t I = Count - 1; I >= 0; --I) {
          Emit(Kid(I), Esi);
          // The last child is emitted first and goes to slot A, the first child to A + Count - 1.
          // With three, child 2 lands in A, child 1 in A + 1 and child 0 in A + 2.
          Store(A + (Count - 1 - I));
          Live -= 1;
        }
        // EDX carries the argument count; the bodies that loop over the block take their counter
        // from it.
        Put(Cat({Hex("BA"), Le32(static_cast<uint32_t>(Count))}));
        EmitBody(P, F, A, Count);
        Live += 1;
        return;
      }
      default:
        return;
    }
  }

  void EmitBody(const quorix::TUPNPart& P, const quorix::TFunction& F, int32_t A, int32_t Count) {
    if (F.External != 0 && F.ArgsByEBX == 0) {
      int32_t T = 0;
      if (F.SaveFPU != 0) {
        T = Slots;
        // Room for the live registers and one more for the routine's result. The arguments are
        // already in their own slots and not part of Live.
        Slots += Live + 1;
        for (int32_t I = 0; I < Live; ++I) Store(T + I);
      }
      // Pushes the index of the last argument, not the count, and then the address of the block. A
      // fixed ParamCount goes before the count in the formula.
      const int32_t Last = F.ParamCount > 0 ? F.ParamCount - 1 : Count - 1;
      Put(Cat({Hex("68"), Le32(static_cast<uint32_t>(Last)), Hex("68"), A32(Q_, A)}));
      // The call goes through memory: this slot is where the routine's address is read from.
      const int32_t R = Slots++;
      Put(Cat({Hex("FF 15"), A32(Q_, R)}));
      if (F.SaveFPU != 0) {
        Store(T + Live);
        // Loading in reverse order rebuilds the stack, and the result goes on top last. With Live
        // = 2 the stores fill T and T + 1, the result goes to T + 2, and the loads run T + 1, T, T
        // + 2.
        for (int32_t I = Live - 1; I >= 0; --I) Load(T + I);
        Load(T + Live);
      }
      return;
    }
    if (F.ArgsByEBX != 0) {
      Put(Cat({Hex("BB"), A32(Q_, A)}));
      // Noted after the mov ebx, so the span covers the template alone; TemplateOwner compares
      // sizes and would not find it otherwise.
      const int32_t Start = static_cast<int32_t>(Code.size());
      const auto* T = static_cast<const uint8_t*>(F.Code);
      Put(TBytes(T, T + F.CodeSize));
      Templates.push_back({Start, static_cast<int32_t>(Code.size())});
      return;
    }
    if (P.Text == "POWER") {
      // The scratch slot is taken after the argument block; the body keeps the exponent there as
      // an integer.
      const int32_t S = Slots++;
      Put(PowerBody(SlotAddr(Q_, A), SlotAddr(Q_, A + 1), SlotAddr(Q_, 3), SlotAddr(Q_, S)));
      return;
    }
    Put(Body(P.Text, SlotAddr(Q_, A)));
  }

  const quorix::TQuorix& Q_;
};

}  // namespace oracle
