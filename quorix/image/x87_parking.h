// The x87 register stack as the generated code uses it, played through while
// the tree is walked in emission order. The walk is shared by the emitter
// (which writes the code) and by EstimateParking (which only counts), so both
// take exactly the same decisions. Internal to code generation.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/quorix.h"

namespace quorix {

constexpr int32_t kX87Registers = 8;

// ---- The order of evaluation, shared with the tree passes --------------------

inline TPartKind KindOf(const TResortedList* Node) { return Node->UPNPart->Kind; }

inline bool IsLeafKind(TPartKind Kind) {
  return Kind == pkNumber || Kind == pkKonstante || Kind == pkConstant || Kind == pkParameter;
}

inline int32_t ChildCount(const TResortedList& Node) {
  return Node.Children ? static_cast<int32_t>(Node.Children->size()) : 0;
}

inline TResortedList* Child(const TResortedList& Node, int32_t Index) {
  return (*Node.Children)[static_cast<size_t>(Index)];
}

// Right operand first when it is an operator, or a function while the left
// operand is not an operator.
inline bool IsReversedOrder(const TResortedList& Node) {
  const TPartKind Left = KindOf(Child(Node, 0));
  const TPartKind Right = KindOf(Child(Node, 1));
  return Right == pkOperator || (Right == pkFunction && Left != pkOperator);
}

// Under SpillMode a reversed operator whose left operand is not a leaf keeps
// its right operand in a data slot while the left one is computed.
inline bool SpillApplies(bool SpillMode, const TResortedList& Node) {
  if (!SpillMode || !IsReversedOrder(Node)) return false;
  const TPartKind Left = KindOf(Child(Node, 0));
  return Left == pkOperator || Left == pkFunction;
}

// The number of arguments of a function node, as the tree builder wrote it.
inline int32_t ArgumentCount(const TUPNPart& Part) {
  return static_cast<int32_t>(std::llround(static_cast<long double>(Part.Value)));
}

// ---- What the walk asks of the code image ------------------------------------

class TWalkTarget {
 public:
  virtual ~TWalkTarget() = default;
  virtual int32_t HandOutSlot() = 0;
  virtual void LoadLeaf(const TResortedList& Node) = 0;  // pushes the leaf's value
  virtual void StoreSlot(int32_t Slot) = 0;              // fstp tbyte [slot]
  virtual void LoadSlot(int32_t Slot) = 0;               // fld tbyte [slot]
  virtual void Operator(std::string_view Op, bool ReversedForm) = 0;
  virtual void Template(const TFunction& Function) = 0;
  // mov edx, n and the body that computes the function from its argument block.
  virtual void CallBody(TUPNPart& Part, const TFunction& Function, int32_t SlotA) = 0;
  // if(c, a, b): the test of c in ST(0) (gives a mark for the two below), the
  // jump over the second arm after the first, the end after the second.
  virtual int32_t ChoiceTest() = 0;
  virtual int32_t ChoiceSkip(int32_t TestMark) = 0;
  virtual void ChoiceEnd(int32_t TestMark, int32_t SkipMark) = 0;
};

// Peak number of x87 registers each node's code uses above the values below
// it, in emission order and under the spill rule, capped at eight: one entry
// per node, ascending by the node's address.
using TNodeNeeds = decltype(TQuorix::ParkingNeeds);
TNodeNeeds ComputeNeeds(const TQuorix& Q, const TResortedList* Root);

// The need of Node in Needs (0 for a node that is not there).
uint8_t NeedIn(const TNodeNeeds& Needs, const TResortedList* Node);

// Bytes and slots spent on parking, beyond what the size pass counts.
struct TParkingCost {
  int32_t Code = 0;
  int32_t Slots = 0;
};

// The values the code has computed and not yet consumed, bottom first. A value
// is in an x87 register or waits in a data slot: parked (to free registers) or
// spilled (the spill rule). The values in registers are ST(LiveDepth-1)..ST(0)
// in this order. Before a node's code, every value in a register is parked when
// the node would need more registers than are free, so that no more than eight
// are ever in use; formulas that fit keep exactly the code of the order and
// spill rules.
class TX87Stack {
 public:
  // LiveDepth: the member the bodies read; it counts the values in registers.
  TX87Stack(const TQuorix& Q, const TResortedList* Root, TWalkTarget& Target, uint8_t& LiveDepth);
  // The same with the needs ComputeNeeds gave for Root.
  TX87Stack(TNodeNeeds Needs, TWalkTarget& Target, uint8_t& LiveDepth);

  void BeforeNode(const TResortedList& Node);
  void Pushed();  // a value has been pushed into ST(0)
  // The spill rule: ST(0) goes into a fresh slot.
  void SpillTop();
  // Operator combining the two top values; the first-evaluated one is reloaded
  // when it waits in a slot, and the form follows where each operand lies.
  void Combine(std::string_view Op, bool ReversedOrder);
  // A template finds its first argument in ST(0), the second in ST(1), ...
  void ApplyTemplate(const TFunction& Function, int32_t Count);
  // The argument just computed goes into its slot of the argument block.
  void StoreArgument(int32_t Slot);
  void CallBody(TUPNPart& Part, const TFunction& Function, int32_t SlotA);
  // if(c, a, b), c just computed: the test takes c off the stack; each arm
  // starts from the values as they are now and leaves its value on top. Both
  // arms meet the values below them alike, so the code after the choice finds
  // the same stack whichever arm ran (BeforeNode of the choice made room for
  // the larger arm, so neither parks a value below it).
  int32_t BeginChoice();
  int32_t BetweenArms(int32_t TestMark);
  void EndChoice(int32_t TestMark, int32_t SkipMark);

  const TParkingCost& Cost() const { return Cost_; }

 private:
  struct TEntry {
    bool InRegister = true;
    bool Parked = false;  // in a slot to free registers (not by the spill rule)
    int32_t Slot = 0;
    bool operator==(const TEntry&) const = default;
  };
  // The stack where a choice's arms start, and where its first arm ended.
  struct TChoice {
    std::vector<TEntry> AtArms;
    std::vector<TEntry> AfterFirst;
  };
  void ParkAll();
  void SetDepth(int32_t Depth);

  TWalkTarget& Target_;
  uint8_t& LiveDepth_;
  int32_t Depth_ = 0;  // values in registers
  std::vector<TEntry> Entries_;
  TNodeNeeds Needs_;
  TParkingCost Cost_;
  std::vector<TChoice> Choices_;  // innermost last
};

// Walks the tree below Root in emission order, without recursion.
void WalkTree(const TQuorix& Q, TResortedList* Root, TWalkTarget& Target, TX87Stack& Stack);

}  // namespace quorix
