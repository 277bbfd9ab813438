// The expression tree: built from the postfix list with a stack threaded
// through the nodes' Above and Below links, TreeRoot doubling as its bottom.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "quorix/quorix.h"

namespace quorix {

namespace {

bool IsLeafKind(TPartKind Kind) {
  return Kind == pkNumber || Kind == pkKonstante || Kind == pkConstant || Kind == pkParameter;
}

// The count node's value as an argument count; -1 when it is no usable count
// (not finite, or far beyond anything a formula can hold).
int64_t RoundedCount(const Extended& Value) {
  const long double V = Value;
  if (!(V > -1.0e15L && V < 1.0e15L)) return -1;
  return static_cast<int64_t>(std::llroundl(V));
}

}  // namespace

bool TQuorix::BuildTree(TQuorixError& Error) {
  TreeRoot = nullptr;
  TreeTop = nullptr;
  // One block for the whole tree: a node per item that makes one, a child
  // list per operator and function, and at most one place in them per node
  // (a node is taken off the stack once).
  size_t Nodes = 0, Parents = 0;
  for (const TUPNPart* Part : UPNList) {
    Nodes += IsLeafKind(Part->Kind) || Part->Kind == pkOperator || Part->Kind == pkFunction ? 1 : 0;
    Parents += Part->Kind == pkOperator || Part->Kind == pkFunction ? 1 : 0;
  }
  NodeList.reserve(Nodes, Parents * TChildList::BytesFor(0) + Nodes * sizeof(TResortedList*));

  auto Push = [this](TResortedList* Node) {
    Node->Above = nullptr;
    Node->Below = TreeTop;
    if (TreeTop == nullptr) {
      TreeRoot = Node;
    } else {
      TreeTop->Above = Node;
    }
    TreeTop = Node;
  };
  auto NewNode = [this](TUPNPart* Part) {
    TResortedList* Node = NodeList.Add();
    Node->UPNPart = Part;
    return Node;
  };
  // The postfix conversion lets a few malformed formulas through ("2+", "sin()",
  // "()"); the builder must refuse them rather than take from an empty stack.
  auto Fail = [this, &Error](uint8_t Code, int32_t Position, std::string Message) {
    Error.Code = Code;
    Error.Position = Position;
    Error.Message = std::move(Message);
    FreeNodes();
    TreeRoot = nullptr;
    TreeTop = nullptr;
    return false;
  };

  for (TUPNPart* Part : UPNList) {
    if (IsLeafKind(Part->Kind)) {
      Push(NewNode(Part));
    } else if (Part->Kind == pkOperator) {
      TResortedList* Node = NewNode(Part);
      TResortedList* Right = TreeTop;
      TResortedList* Left = Right != nullptr ? Right->Below : nullptr;
      if (Left == nullptr) return Fail(6, Part->Position, GetErrorText(6));
      Node->Children = NodeList.AddChildren(2);
      (*Node->Children)[0] = Left;
      (*Node->Children)[1] = Right;
      TreeTop = Left->Below;
      Push(Node);
    } else if (Part->Kind == pkFunction) {
      TResortedList* Node = NewNode(Part);
      auto NotEnough = [&] { return Fail(5, Part->Position, GetErrorText(5) + " " + Part->Text); };
      // Every later stage reads the record; an item without one cannot be compiled.
      const TFunction* Function =
          Part->Index >= 0 ? Functions.GetFunction(Part->Index) : nullptr;
      if (Function == nullptr) return NotEnough();

      int64_t Count = 0;
      const int32_t ParamCount = Functions.GetParamCount(Part->Index);
      if (ParamCount >= 0 && Function->External == 0) {
        Count = ParamCount;
      } else {
        // The argument count was written into a number item just before this one.
        if (TreeTop == nullptr || TreeTop->UPNPart->Kind != pkNumber) return NotEnough();
        Count = RoundedCount(TreeTop->UPNPart->Value);
        TreeTop = TreeTop->Below;
        if (TreeTop != nullptr) TreeTop->Above = nullptr;
      }
      // An empty argument list would leave the function without the operand
      // that its code reads, unless it is a function of no parameters.
      if (Count < 1 && !(Count == 0 && ParamCount == 0)) return NotEnough();
      Part->Value = static_cast<long double>(Count);

      // The stack must hold the arguments before their list is made: a count
      // beyond it is an error, not a list larger than the block holds.
      if (Count > 0) {
        const TResortedList* Deepest = TreeTop;
        for (int64_t I = 1; I < Count && Deepest != nullptr; ++I) Deepest = Deepest->Below;
        if (Deepest == nullptr) return NotEnough();
      }
      Node->Children = NodeList.AddChildren(static_cast<uint32_t>(Count));
      for (int64_t I = 0; I < Count; ++I) {
        (*Node->Children)[static_cast<size_t>(I)] = TreeTop;
        TreeTop = TreeTop->Below;
      }
      Node->Below = TreeTop;
      Push(Node);
    }
    // Other kinds make no node; the conversion leaves none behind.
  }

  if (TreeRoot == nullptr) return Fail(10, 0, GetErrorText(10));
  return true;
}

}  // namespace quorix
