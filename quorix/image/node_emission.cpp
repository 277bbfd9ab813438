// Node code emission: the tree in evaluation order, each node's value pushed
// onto the x87 stack. Leaves load a value, operators combine the two values on
// top, functions run a template on their arguments or a body on an argument
// block. The walk keeps its own stack of frames, so a formula nested tens of
// thousands of levels deep does not exhaust the machine stack.
#include <algorithm>
#include <span>
#include <stdexcept>
#include <string_view>

#include "quorix/functions/function_catalogue.h"
#include "quorix/image/standard_code.h"
#include "quorix/image/x86_emit.h"
#include "quorix/image/x87_parking.h"

namespace quorix {

namespace {

// Constants the processor loads itself; their stored values are not used.
struct TX87ConstantRow {
  std::string_view Name;
  uint8_t Opcode;
};
constexpr TX87ConstantRow kX87Constants[] = {
    {"PI", x86::kFldpi},   {"ONE", x86::kFld1},   {"ZERO", x86::kFldz},  {"L2E", x86::kFldl2e},
    {"L2T", x86::kFldl2t}, {"LG2", x86::kFldlg2}, {"LN2", x86::kFldln2},
};

// Writes the code into the image.
class TEmitTarget final : public TWalkTarget {
 public:
  explicit TEmitTarget(TQuorix& Q) : Q_(Q) {}

  int32_t HandOutSlot() override { return x86::HandOutSlot(Q_); }

  void LoadLeaf(const TResortedList& Node) override {
    const TUPNPart& Part = *Node.UPNPart;
    switch (Part.Kind) {
      case pkNumber:
        LoadFromNewSlot(Part.Value);
        break;
      case pkKonstante: {
        const TKonstante& Item = *Q_.ConstantList.Items()[static_cast<size_t>(Part.Index)];
        for (const TX87ConstantRow& Row : kX87Constants) {
          if (Item.Name == Row.Name) {
            x86::EmitLoadX87Constant(Q_, Row.Opcode);
            return;
          }
        }
        LoadFromNewSlot(Item.Value);
        break;
      }
      case pkConstant:
        LoadFromNewSlot(Q_.Constants().GetConstant(Part.Index)->Value);
        break;
      case pkParameter:
        Q_.CodeFacts.ParameterLoads.push_back(Q_.CodeLength);
        x86::EmitLoadParam(Q_, Part.Index, Q_.ParamsInESI);
        break;
      default:
        break;
    }
  }

  void StoreSlot(int32_t Slot) override { x86::EmitStoreSlot(Q_, x86::SlotAddress(Q_, Slot)); }
  void LoadSlot(int32_t Slot) override { x86::EmitLoadSlot(Q_, x86::SlotAddress(Q_, Slot)); }
  void Operator(std::string_view Op, bool ReversedForm) override { x86::EmitOperator(Q_, Op, ReversedForm); }
  void Template(const TFunction& Function) override { Q_.CopyTemplate(&Function); }

  void CallBody(TUPNPart& Part, const TFunction& Function, int32_t SlotA) override {
    x86::EmitMovEdxImm(Q_, static_cast<uint32_t>(ArgumentCount(Part)));
    Q_.EmitCallBody(&Part, &Function, x86::SlotAddress(Q_, SlotA));
  }

  int32_t ChoiceTest() override { return x86::EmitChoiceTest(Q_); }
  int32_t ChoiceSkip(int32_t TestMark) override { return x86::EmitChoiceSkip(Q_, TestMark); }
  void ChoiceEnd(int32_t TestMark, int32_t SkipMark) override { x86::EndChoice(Q_, TestMark, SkipMark); }

 private:
  // Numbers and constants are copied at compile time, one slot per occurrence.
  void LoadFromNewSlot(const Extended& Value) {
    const int32_t Slot = x86::HandOutFixedSlot(Q_);
    x86::WriteSlot(Q_, Slot, Value);
    Q_.CodeFacts.ConstantLoads.push_back({Q_.CodeLength, Value});
    x86::EmitLoadSlot(Q_, x86::SlotAddress(Q_, Slot));
  }

  TQuorix& Q_;
};

}  // namespace

void WalkTree(const TQuorix& Q, TResortedList* Root, TWalkTarget& Target, TX87Stack& Stack) {
  // Step counts what a node has done so far: operands evaluated, arguments
  // evaluated (and stored); Slot is the spill slot or the argument block, or
  // for a choice the mark of its test, Skip the mark of its jump.
  struct TFrame {
    TResortedList* Node;
    int32_t Step;
    int32_t Slot;
    int32_t Skip;
  };
  std::vector<TFrame> Frames;
  Frames.reserve(std::max<size_t>(Q.NodeList.size(), 1));  // never more frames than nodes
  if (Root != nullptr) Frames.push_back({Root, 0, 0, 0});
  auto Visit = [&Frames](TResortedList* Node) { Frames.push_back({Node, 0, 0, 0}); };

  while (!Frames.empty()) {
    const size_t Top = Frames.size() - 1;
    TResortedList& Node = *Frames[Top].Node;
    TUPNPart& Part = *Node.UPNPart;
    const int32_t Step = Frames[Top].Step;
    if (Step == 0) Stack.BeforeNode(Node);

    if (IsLeafKind(Part.Kind)) {
      Target.LoadLeaf(Node);
      Stack.Pushed();
      Frames.pop_back();
      continue;
    }

    if (Part.Kind == pkOperator) {
      const bool Reversed = IsReversedOrder(Node);
      TResortedList* First = Child(Node, Reversed ? 1 : 0);
      TResortedList* Second = Child(Node, Reversed ? 0 : 1);
      if (Step == 0) {
        Frames[Top].Step = 1;
        Visit(First);
      } else if (Step == 1) {
        if (SpillApplies(Q.SpillMode, Node)) Stack.SpillTop();
        Frames[Top].Step = 2;
        Visit(Second);
      } else {
        Stack.Combine(Part.Text, Reversed);
        Frames.pop_back();
      }
      continue;
    }

    if (Part.Kind != pkFunction) {  // nothing else occurs in a tree; it emits nothing
      Frames.pop_back();
      continue;
    }

    const TFunction& Function = *Q.Functions.GetFunction(Part.Index);
    const int32_t Count = std::min(ArgumentCount(Part), ChildCount(Node));
    if (IsChoiceFunction(Function) && Count == 3) {
      // if(c, a, b): c (Children[2]), the test, a, the jump, b, the end.
      TFrame& Frame = Frames[Top];
      Frame.Step = Step + 1;
      switch (Step) {
        case 0: Visit(Child(Node, 2)); break;
        case 1:
          Frame.Slot = Stack.BeginChoice();
          Visit(Child(Node, 1));
          break;
        case 2:
          Frame.Skip = Stack.BetweenArms(Frame.Slot);
          Visit(Child(Node, 0));
          break;
        default:
          Stack.EndChoice(Frame.Slot, Frame.Skip);
          Frames.pop_back();
      }
      continue;
    }
    if (Function.ArgsOnStack != 0) {
      // The last argument (Children[0]) first, so the first ends up in ST(0).
      if (Step < Count) {
        Frames[Top].Step = Step + 1;
        Visit(Child(Node, Step));
      } else {
        Stack.ApplyTemplate(Function, Count);
        Frames.pop_back();
      }
      continue;
    }

    // Argument block A..A+n-1, the first argument (Children[n-1]) in slot A.
    if (Step == 0) {
      for (int32_t I = 0; I < Count; ++I) {
        const int32_t Slot = Target.HandOutSlot();
        if (I == 0) Frames[Top].Slot = Slot;
      }
    } else {
      Stack.StoreArgument(Frames[Top].Slot + Step - 1);
    }
    if (Step < Count) {
      Frames[Top].Step = Step + 1;
      Visit(Child(Node, Count - 1 - Step));
    } else {
      Stack.CallBody(Part, Function, Frames[Top].Slot);
      Frames.pop_back();
    }
  }
}

void TQuorix::EmitNode(TResortedList* Node) {
  if (Node == nullptr) return;
  TEmitTarget Target(*this);
  // The needs EstimateParking found for this very tree, taken over once.
  const bool Found = Node == TreeRoot && LiveDepth == 0 && !ParkingNeeds.empty();
  TX87Stack Stack = Found ? TX87Stack(std::move(ParkingNeeds), Target, LiveDepth)
                          : TX87Stack(*this, Node, Target, LiveDepth);
  ParkingNeeds = {};
  WalkTree(*this, Node, Target, Stack);
}

void TQuorix::CopyTemplate(const TFunction* Function) {
  if (Function->CodeSize <= 0) return;
  if (Function->Code == nullptr) {
    throw std::invalid_argument("function " + Function->Name + " has no code template");
  }
  const std::span Bytes(static_cast<const uint8_t*>(Function->Code), static_cast<size_t>(Function->CodeSize));
  const int32_t Start = CodeLength;
  x86::EmitTemplate(*this, Bytes);
  // The loops of fact and bico pass as often as an argument says; the
  // translation bounds it. Known by the bytes, whatever name carries them.
  const auto Same = [&](TFunctionId Id) { return std::ranges::equal(Bytes, RowCode(CatalogueRow(Id))); };
  if (Same(TFunctionId::Fact)) CodeFacts.CountedLoops.push_back({Start, TCodeFacts::TLoopCount::Factorial});
  if (Same(TFunctionId::Bico)) CodeFacts.CountedLoops.push_back({Start, TCodeFacts::TLoopCount::Binomial});
}

}  // namespace quorix
