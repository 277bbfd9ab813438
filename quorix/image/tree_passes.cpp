// The two passes over the tree before emission: the x87 stack-depth pass (spill
// decision, register-use flags) and the size pass (code and slot estimates).
//
// Both walk with an explicit stack of frames instead of recursing: a chain of
// tens of thousands of operators is a tree that deep, and the machine stack
// must not grow with it. Each frame stands for one pending call of the
// recursive walk: the hook run on entering a node, the hook run after each
// child has been walked, and the hook run on leaving the node happen at exactly
// the moments the recursive walk would run them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quorix/functions/function_catalogue.h"
#include "quorix/image/argument_block.h"
#include "quorix/quorix.h"
#include "quorix/image/standard_code.h"
#include "quorix/image/x86_emit.h"
#include "quorix/image/x87_parking.h"

namespace quorix {

namespace {

// More x87 registers than this at a check and the formula needs spilling.
constexpr int32_t kMaxStackDepth = 7;

// Code sizes of the pieces the emitter writes, from the helpers that write them.
constexpr int32_t kSlotAccessSize = x86::kSlotAccessSize;
constexpr int32_t kMovEdxSize = x86::kMovImm32Size;  // mov edx, n
constexpr int32_t kMovEbxSize = x86::kMovImm32Size;  // mov ebx, A
// push n-1, push A, call [R]
constexpr int32_t kExternalCallSize = 2 * x86::kPushImm32Size + x86::kCallIndirectSize;
// Around an external routine with SaveFPU: the store and reload of the result
// and one store and one reload per live register.
constexpr int32_t kSaveFpuFixedSize = 2 * kSlotAccessSize;
constexpr int32_t kSaveFpuPerRegisterSize = 2 * kSlotAccessSize;

bool IsOperandNode(TPartKind Kind) { return Kind == pkOperator || Kind == pkFunction; }

enum class TNodeShape { Leaf, Operator, Function };

TNodeShape ShapeOf(const TResortedList* Node) {
  const TPartKind Kind = Node->UPNPart->Kind;
  if (Kind == pkOperator && Node->Children != nullptr && Node->Children->size() >= 2) {
    return TNodeShape::Operator;
  }
  if (Kind == pkFunction) return TNodeShape::Function;
  return TNodeShape::Leaf;
}

TPartKind ChildKind(const TResortedList* Node, size_t I) {
  return (*Node->Children)[I]->UPNPart->Kind;
}

// The number of arguments; BuildTree made one child per argument and wrote the
// same number into the item's Value.
int32_t ArgumentCount(const TResortedList* Node) {
  return Node->Children != nullptr ? static_cast<int32_t>(Node->Children->size()) : 0;
}

// The record of a function node. BuildTree refuses items without a record;
// an empty record keeps a hand-made tree from crashing the pass.
const TFunction& FunctionOf(const TFunctionsList& Functions, const TResortedList* Node) {
  static const TFunction kNoFunction{};
  const int32_t Index = Node->UPNPart->Index;
  const TFunction* Function = Index >= 0 ? Functions.GetFunction(Index) : nullptr;
  return Function != nullptr ? *Function : kNoFunction;
}

// One pending call of the recursive walk.
struct TPassFrame {
  TResortedList* Node;
  const TFunction* Function;  // null for an operator
  int32_t Count;              // children to walk
  int32_t Done;               // children walked so far
  bool RightFirst;            // operator: Children[1] before Children[0]
  bool Spill;                 // size pass: the right operand is parked
  int32_t LiveAtEntry;        // size pass: x87 values in use when the node starts
};

// Child index of the Step-th child walked.
size_t ChildToWalk(const TPassFrame& Frame, int32_t Step) {
  if (Frame.Function == nullptr) return static_cast<size_t>(Frame.RightFirst ? 1 - Step : Step);
  if (Frame.Function->ArgsOnStack != 0) return static_cast<size_t>(Step);  // last argument first
  return static_cast<size_t>(Frame.Count - 1 - Step);                      // first argument first
}

// Runs the walk: Enter(Node, Stack) either finishes a leaf and returns true, or
// pushes a frame and returns false; AfterChild(Frame) runs once a child is done
// (before Frame.Done moves on); Leave(Frame) runs when all children are done.
template <typename TEnter, typename TAfterChild, typename TLeave>
void Walk(TResortedList* Root, size_t Nodes, TEnter Enter, TAfterChild AfterChild, TLeave Leave) {
  std::vector<TPassFrame> Stack;
  Stack.reserve(std::max<size_t>(Nodes, 1));  // never more frames than nodes
  auto ChildDone = [&] {
    TPassFrame& Parent = Stack.back();
    AfterChild(Parent);
    ++Parent.Done;
  };
  if (Enter(Root, Stack)) return;
  while (!Stack.empty()) {
    const TPassFrame& Top = Stack.back();
    if (Top.Done < Top.Count) {
      TResortedList* Child = (*Top.Node->Children)[ChildToWalk(Top, Top.Done)];
      if (Enter(Child, Stack)) ChildDone();  // a leaf is done at once
    } else {
      Leave(Top);
      Stack.pop_back();
      if (!Stack.empty()) ChildDone();
    }
  }
}

}  // namespace

// Plays through the x87 register use of the code: every node leaves one value
// more on the stack than it found. "Check": more than kMaxStackDepth in use
// sets SpillMode.
void TQuorix::CheckStackDepth(TResortedList* Node) {
  if (Node == nullptr) return;
  auto Check = [this] {
    if (StackDepth > kMaxStackDepth) SpillMode = true;
  };

  auto Enter = [&](TResortedList* N, std::vector<TPassFrame>& Stack) {
    switch (ShapeOf(N)) {
      case TNodeShape::Leaf:
        ++StackDepth;
        Check();
        return true;
      case TNodeShape::Operator:
        // Not the emitter's order: an operator or a call on the right is taken
        // first whatever stands on the left.
        Stack.push_back({N, nullptr, 2, 0, IsOperandNode(ChildKind(N, 1)), false, 0});
        return false;
      case TNodeShape::Function: {
        const TFunction& F = FunctionOf(Functions, N);
        RegisterFlags = static_cast<uint8_t>(RegisterFlags | F.Flags);
        Stack.push_back({N, &F, ArgumentCount(N), 0, false, false, 0});
        return false;
      }
    }
    return true;
  };
  // if(c, a, b) computes c and then one arm, each from the same depth: like
  // the arguments of a block function, each is gone before the next.
  auto OneAtATime = [](const TFunction& F) { return F.ArgsOnStack == 0 || IsChoiceFunction(F); };
  auto AfterChild = [&](const TPassFrame& Frame) {
    Check();
    // An argument of a block function is stored into its slot.
    if (Frame.Function != nullptr && OneAtATime(*Frame.Function)) --StackDepth;
  };
  auto Leave = [&](const TPassFrame& Frame) {
    if (Frame.Function == nullptr) {
      --StackDepth;  // two values become one
      return;
    }
    const TFunction& F = *Frame.Function;
    if (!OneAtATime(F)) {
      StackDepth += F.StackNeed;
      Check();
      StackDepth -= F.StackNeed;
      StackDepth -= Frame.Count - 1;  // n arguments become one result
    } else {
      StackDepth += 1;  // the result
      StackDepth += F.StackNeed;
      Check();
      StackDepth -= F.StackNeed;
    }
  };
  Walk(Node, NodeList.size(), Enter, AfterChild, Leave);
}

// Adds up the code bytes and data slots in the order the emitter writes them.
// It must never under-count: the buffers are grown from it before emission.
void TQuorix::EstimateSize(TResortedList* Node) {
  if (Node == nullptr) return;
  // x87 values in use at the current point of emission, as the emitter counts
  // LiveDepth without parking; it bounds the registers saved around an
  // external routine.
  int32_t Live = 0;

  auto CallCodeSize = [](const TFunction& F, const std::string& Text, int32_t LiveAtCall) {
    const int32_t CodeSize = std::max(F.CodeSize, 0);
    if (F.ArgsOnStack != 0) return CodeSize;  // the template as copied
    if (F.External != 0 && F.ArgsByEBX == 0) {
      int32_t Size = kMovEdxSize + kExternalCallSize + CodeSize;
      if (F.SaveFPU != 0) {
        Size += kSaveFpuFixedSize +
                kSaveFpuPerRegisterSize * std::max(kX87Registers, LiveAtCall);
      }
      return Size;
    }
    if (F.ArgsByEBX != 0) return kMovEdxSize + kMovEbxSize + CodeSize;
    // The built-in rows register CodeSize 100 or 208, which covers mov edx and
    // the body; the body's own length keeps the estimate an upper bound when
    // such a name is registered again with a smaller CodeSize.
    return std::max(CodeSize, kMovEdxSize + GeneratedBodySize(Text));
  };

  auto Enter = [&](TResortedList* N, std::vector<TPassFrame>& Stack) {
    const TUPNPart& Part = *N->UPNPart;
    switch (ShapeOf(N)) {
      case TNodeShape::Leaf:
        if (Part.Kind == pkParameter) {
          CodeEstimate += x86::LoadParamSize(Part.Index);
        } else if (Part.Kind == pkNumber || Part.Kind == pkKonstante || Part.Kind == pkConstant) {
          // A slot and a slot load, also for the built-in constants that the
          // emitter loads with a two-byte instruction.
          SlotEstimate += 1;
          CodeEstimate += kSlotAccessSize;
        }
        ++Live;
        return true;
      case TNodeShape::Operator: {
        // The emitter's order and spill rule (x87_parking.h).
        Stack.push_back({N, nullptr, 2, 0, IsReversedOrder(*N), SpillApplies(SpillMode, *N), Live});
        return false;
      }
      case TNodeShape::Function: {
        const TFunction& F = FunctionOf(Functions, N);
        const int32_t Count = ArgumentCount(N);
        // Slots the code hands out besides the arguments, counted before them.
        if (F.SaveFPU != 0) SlotEstimate += 9;
        if (F.External != 0) SlotEstimate += 1;
        // By name, as the body is chosen: the argument block of a body that
        // code generation writes, and the row's further slots.
        // The row is looked up once, for the statistics' EDX too.
        if (const TFunctionRow* Row = CatalogueRow(Part.Text)) {
          if (Row->Body != nullptr) SlotEstimate += Count;
          SlotEstimate += Row->ExtraSlots;
          if (Row->Body != nullptr && Row->Body->Statistics) NeedsEDX = true;
        }
        Stack.push_back({N, &F, Count, 0, false, false, Live});
        return false;
      }
    }
    return true;
  };
  auto AfterChild = [&](const TPassFrame& Frame) {
    if (Frame.Function == nullptr) {
      if (!Frame.Spill) return;
      if (Frame.Done == 0) {
        SlotEstimate += 1;  // the right operand parked in a fresh slot
        CodeEstimate += kSlotAccessSize;
        --Live;
      } else {
        CodeEstimate += kSlotAccessSize;  // and loaded again after the left one
        ++Live;
      }
      return;
    }
    if (Frame.Function->ArgsOnStack == 0) {
      SlotEstimate += 1;  // the argument's slot in the block
      CodeEstimate += kSlotAccessSize;
      --Live;
    }
  };
  auto Leave = [&](const TPassFrame& Frame) {
    if (Frame.Function == nullptr) {
      CodeEstimate += x86::OperatorSize(Frame.Node->UPNPart->Text);
      --Live;
      return;
    }
    CodeEstimate += CallCodeSize(*Frame.Function, Frame.Node->UPNPart->Text, Frame.LiveAtEntry);
    Live = Frame.LiveAtEntry + 1;
  };
  Walk(Node, NodeList.size(), Enter, AfterChild, Leave);
}

}  // namespace quorix
