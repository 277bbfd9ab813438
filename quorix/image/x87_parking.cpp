// Parking: the x87 stack has eight registers, and the order and spill rules do
// not keep every formula within them (normal order, function arguments,
// templates and bodies that need more registers than are free). Where a node
// would overflow the stack, the values in registers are parked in data slots
// first and reloaded where they are consumed. Formulas that fit are untouched.
#include "quorix/image/x87_parking.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "quorix/image/standard_code.h"
#include "quorix/image/x86_emit.h"

namespace quorix {

namespace {

using x86::kSlotAccessSize;

uint8_t Capped(int32_t Need) { return static_cast<uint8_t>(std::clamp(Need, 0, kX87Registers)); }

// ChildNeed(I): the need of the node's child I.
template <class TChildNeed>
int32_t NeedOf(const TQuorix& Q, const TResortedList& Node, const TChildNeed& ChildNeed) {
  const TUPNPart& Part = *Node.UPNPart;
  if (IsLeafKind(Part.Kind)) return 1;
  if (Part.Kind == pkOperator) {
    const int32_t Left = ChildNeed(0);
    const int32_t Right = ChildNeed(1);
    if (!IsReversedOrder(Node)) return std::max(Left, 1 + Right);
    // A spilled right operand waits in its slot while the left one is computed.
    if (SpillApplies(Q.SpillMode, Node)) return std::max({Right, Left, 2});
    return std::max(Right, 1 + Left);
  }
  if (Part.Kind != pkFunction) return 0;
  const TFunction* Function = Q.Functions.GetFunction(Part.Index);
  const int32_t Count = std::min(ArgumentCount(Part), ChildCount(Node));
  int32_t Peak = 0;
  if (IsChoiceFunction(*Function) && Count == 3) {
    // c, then c and the 0 it is tested against; each arm from the same start.
    return std::max({ChildNeed(2), 1 + Function->StackNeed, ChildNeed(1), ChildNeed(0)});
  }
  if (Function->ArgsOnStack != 0) {
    // Argument i is computed above the i arguments before it.
    Peak = std::max(1, Count + Function->StackNeed);
    for (int32_t I = 0; I < Count; ++I) Peak = std::max(Peak, I + ChildNeed(I));
    return Peak;
  }
  // Each argument goes into its block slot as soon as it is computed. An
  // external routine that saves the x87 registers runs on an empty stack, so
  // only its result counts.
  const bool SavesRegisters =
      Function->External != 0 && Function->ArgsByEBX == 0 && Function->SaveFPU != 0;
  Peak = SavesRegisters ? 1 : 1 + Function->StackNeed;
  for (int32_t I = 0; I < Count; ++I) Peak = std::max(Peak, ChildNeed(I));
  return Peak;
}

// EstimateParking's target: hands out slot numbers, writes nothing.
class TCountingTarget final : public TWalkTarget {
 public:
  int32_t HandOutSlot() override { return Slots_++; }
  void LoadLeaf(const TResortedList&) override {}
  void StoreSlot(int32_t) override {}
  void LoadSlot(int32_t) override {}
  void Operator(std::string_view, bool) override {}
  void Template(const TFunction&) override {}
  void CallBody(TUPNPart&, const TFunction&, int32_t) override {}
  int32_t ChoiceTest() override { return 0; }
  int32_t ChoiceSkip(int32_t) override { return 0; }
  void ChoiceEnd(int32_t, int32_t) override {}

 private:
  int32_t Slots_ = 0;
};

}  // namespace

namespace {
bool ByNode(const std::pair<const TResortedList*, uint8_t>& A, const std::pair<const TResortedList*, uint8_t>& B) {
  return std::less<const TResortedList*>()(A.first, B.first);
}
}  // namespace

namespace {
// The needs in the nodes' address order. The nodes of a tree lie side by
// side in NodeList's block, so past a few needs each goes to its node's
// index there instead of being sorted (a list holding any other node, or a
// short one, is sorted).
void SortByNode(const TQuorix& Q, TNodeNeeds& Needs) {
  constexpr size_t kFewNeeds = 16;  // sorted in place faster than placed
  const size_t Count = Q.NodeList.size();
  if (Needs.size() <= kFewNeeds) {
    std::sort(Needs.begin(), Needs.end(), ByNode);
    return;
  }
  const TResortedList* First = Count == 0 ? nullptr : Q.NodeList.front();
  const auto Within = [&](const TResortedList* Node) {
    return Count != 0 && !std::less<const TResortedList*>()(Node, First) &&
           std::less<const TResortedList*>()(Node, First + Count);
  };
  if (!std::all_of(Needs.begin(), Needs.end(), [&](const auto& Entry) { return Within(Entry.first); })) {
    std::sort(Needs.begin(), Needs.end(), ByNode);
    return;
  }
  constexpr uint8_t kNone = 0xFF;  // needs are capped at eight
  std::vector<uint8_t> ByIndex(Count, kNone);
  for (const auto& [Node, Need] : Needs) ByIndex[static_cast<size_t>(Node - First)] = Need;
  Needs.clear();
  for (size_t I = 0; I < Count; ++I) {
    if (ByIndex[I] != kNone) Needs.emplace_back(First + I, ByIndex[I]);
  }
}
}  // namespace

// Post-order without recursion: a node is finished after all its children,
// whose needs then lie on top of Finished, the first child's topmost (the
// children are taken up last to first).
TNodeNeeds ComputeNeeds(const TQuorix& Q, const TResortedList* Root) {
  TNodeNeeds Needs;
  if (Root == nullptr) return Needs;
  // Sized once: a walk never holds more entries than the tree has nodes.
  const size_t Nodes = std::max<size_t>(Q.NodeList.size(), 1);
  Needs.reserve(Nodes);
  std::vector<std::pair<const TResortedList*, bool>> Pending;
  Pending.reserve(Nodes);
  Pending.emplace_back(Root, false);
  std::vector<uint8_t> Finished;
  Finished.reserve(Nodes);
  while (!Pending.empty()) {
    auto [Node, ChildrenDone] = Pending.back();
    if (ChildrenDone) {
      Pending.pop_back();
      const size_t Children = static_cast<size_t>(ChildCount(*Node));
      const size_t Top = Finished.size() - 1;
      const uint8_t Need = Capped(NeedOf(Q, *Node, [&](int32_t I) -> int32_t {
        return Finished[Top - static_cast<size_t>(I)];
      }));
      Finished.resize(Finished.size() - Children);
      Finished.push_back(Need);
      Needs.emplace_back(Node, Need);
      continue;
    }
    Pending.back().second = true;
    for (int32_t I = 0; I < ChildCount(*Node); ++I) Pending.emplace_back(Child(*Node, I), false);
  }
  SortByNode(Q, Needs);
  return Needs;
}

uint8_t NeedIn(const TNodeNeeds& Needs, const TResortedList* Node) {
  const auto Found = std::lower_bound(Needs.begin(), Needs.end(), std::make_pair(Node, uint8_t{0}), ByNode);
  return Found == Needs.end() || Found->first != Node ? 0 : Found->second;
}

TX87Stack::TX87Stack(const TQuorix& Q, const TResortedList* Root, TWalkTarget& Target,
                     uint8_t& LiveDepth)
    : TX87Stack(ComputeNeeds(Q, Root), Target, LiveDepth) {}

TX87Stack::TX87Stack(TNodeNeeds Needs, TWalkTarget& Target, uint8_t& LiveDepth)
    : Target_(Target), LiveDepth_(LiveDepth), Depth_(LiveDepth), Entries_(LiveDepth), Needs_(std::move(Needs)) {
  // Room for a full register stack above what is live, so that a formula's
  // pushes do not grow the list one step at a time.
  Entries_.reserve(static_cast<size_t>(LiveDepth) + kX87Registers);
}

void TX87Stack::SetDepth(int32_t Depth) {
  Depth_ = Depth;
  LiveDepth_ = static_cast<uint8_t>(std::clamp(Depth, 0, 255));
}

void TX87Stack::BeforeNode(const TResortedList& Node) {
  const int32_t Need = NeedIn(Needs_, &Node);
  if (Depth_ > 0 && Depth_ + Need > kX87Registers) ParkAll();
}

// Stores ST(0), ST(1), ... in turn, each into a fresh slot.
void TX87Stack::ParkAll() {
  for (auto It = Entries_.rbegin(); It != Entries_.rend(); ++It) {
    if (!It->InRegister) continue;
    const int32_t Slot = Target_.HandOutSlot();
    Target_.StoreSlot(Slot);
    *It = TEntry{false, true, Slot};
    SetDepth(Depth_ - 1);
    Cost_.Code += 2 * kSlotAccessSize;  // its store now, its reload where it is consumed
    Cost_.Slots += 1;
  }
}

void TX87Stack::Pushed() {
  Entries_.push_back(TEntry{});
  SetDepth(Depth_ + 1);
}

void TX87Stack::SpillTop() {
  const int32_t Slot = Target_.HandOutSlot();
  Target_.StoreSlot(Slot);
  if (!Entries_.empty()) Entries_.back() = TEntry{false, false, Slot};
  SetDepth(Depth_ - 1);
}

void TX87Stack::Combine(std::string_view Op, bool ReversedOrder) {
  // The second-evaluated operand was just computed and is in ST(0).
  bool ReversedForm = ReversedOrder;
  if (Entries_.size() >= 2) {
    const TEntry First = Entries_[Entries_.size() - 2];
    if (!First.InRegister) {
      // Reloaded on top, the first-evaluated operand swaps places with the
      // second: the other form of the operator.
      Target_.LoadSlot(First.Slot);
      SetDepth(Depth_ + 1);
      ReversedForm = !ReversedOrder;
    }
    Entries_.pop_back();
    Entries_.back() = TEntry{};
  }
  Target_.Operator(Op, ReversedForm);
  SetDepth(Depth_ - 1);
}

void TX87Stack::ApplyTemplate(const TFunction& Function, int32_t Count) {
  const size_t Size = Entries_.size();
  const size_t First = Size >= static_cast<size_t>(Count) ? Size - static_cast<size_t>(Count) : 0;
  const bool AnyParked = std::any_of(Entries_.begin() + static_cast<std::ptrdiff_t>(First),
                                     Entries_.end(), [](const TEntry& E) { return !E.InRegister; });
  if (AnyParked) {
    // The parked arguments lie below those still in registers; store these as
    // well and reload all of them, the last argument first.
    for (size_t I = Size; I-- > First;) {
      if (!Entries_[I].InRegister) continue;
      const int32_t Slot = Target_.HandOutSlot();
      Target_.StoreSlot(Slot);
      Entries_[I] = TEntry{false, true, Slot};
      SetDepth(Depth_ - 1);
      Cost_.Code += 2 * kSlotAccessSize;  // store and reload, as for any parked value
      Cost_.Slots += 1;
    }
    for (size_t I = First; I < Size; ++I) {
      Target_.LoadSlot(Entries_[I].Slot);
      Entries_[I] = TEntry{};
      SetDepth(Depth_ + 1);
    }
  }
  Target_.Template(Function);
  Entries_.resize(First);
  Entries_.push_back(TEntry{});
  SetDepth(Depth_ - static_cast<int32_t>(Size - First) + 1);
}

void TX87Stack::StoreArgument(int32_t Slot) {
  Target_.StoreSlot(Slot);
  if (!Entries_.empty()) Entries_.pop_back();
  SetDepth(Depth_ - 1);
}

void TX87Stack::CallBody(TUPNPart& Part, const TFunction& Function, int32_t SlotA) {
  Target_.CallBody(Part, Function, SlotA);
  Pushed();
}

int32_t TX87Stack::BeginChoice() {
  const int32_t Mark = Target_.ChoiceTest();
  if (!Entries_.empty()) Entries_.pop_back();  // c
  SetDepth(Depth_ - 1);
  Choices_.push_back({Entries_, {}});
  return Mark;
}

int32_t TX87Stack::BetweenArms(int32_t TestMark) {
  const int32_t Mark = Target_.ChoiceSkip(TestMark);
  TChoice& Choice = Choices_.back();
  Choice.AfterFirst = Entries_;
  Entries_ = Choice.AtArms;
  SetDepth(Depth_ - 1);
  return Mark;
}

void TX87Stack::EndChoice(int32_t TestMark, int32_t SkipMark) {
  Target_.ChoiceEnd(TestMark, SkipMark);
  if (Entries_ != Choices_.back().AfterFirst) {
    throw std::logic_error("the arms of if(c,a,b) leave the x87 stack in different states");
  }
  Choices_.pop_back();
}

void TQuorix::EstimateParking(TResortedList* Node) {
  ParkingNeeds.clear();
  if (Node == nullptr) return;
  TNodeNeeds Needs = ComputeNeeds(*this, Node);
  // A tree that needs fewer than eight registers from an empty stack never
  // parks: every node then starts at a depth that leaves it room (needs are
  // capped at eight, so only a need below eight says so).
  if (NeedIn(Needs, Node) < kX87Registers) {
    if (Node == TreeRoot) ParkingNeeds = std::move(Needs);
    return;
  }
  TCountingTarget Target;
  uint8_t Depth = 0;
  TX87Stack Stack(Needs, Target, Depth);
  WalkTree(*this, Node, Target, Stack);
  CodeEstimate += Stack.Cost().Code;
  SlotEstimate += Stack.Cost().Slots;
  if (Node == TreeRoot) ParkingNeeds = std::move(Needs);
}

}  // namespace quorix
