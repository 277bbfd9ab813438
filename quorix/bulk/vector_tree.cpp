// Tree nodes to vector-engine nodes: parameters by index, numbers and
// constants as their value rounded to double, operators (the comparisons
// too), and the built-in and standard functions whose catalogue row names a
// vector op, arguments put back in formula order.
#include "quorix/bulk/vector_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/functions/function_catalogue.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

struct TVectorOperatorRow {
  std::string_view Operator;
  TVectorOp Op;
};

constexpr TVectorOperatorRow kComparisons[] = {
    {"<", TVectorOp::Less},     {"<=", TVectorOp::LessEqual}, {">", TVectorOp::Greater},
    {">=", TVectorOp::GreaterEqual}, {"=", TVectorOp::Equal}, {"<>", TVectorOp::NotEqual},
};

// The vector form of a call, or false. A name alone is not enough: only the
// catalogue's own record (its own code, or for a body written by name no
// code and no routine of the user's) has the row's form.
bool VectorFunction(const TFunction& Function, TVectorOp& Op) {
  const TFunctionRow* Row = OwnRow(Function);
  if (Row == nullptr || !Row->VectorOp) return false;
  Op = *Row->VectorOp;
  return true;
}

// A routine of the user's (AddFunction with a C++ routine): called with the
// argument block, not code copied into the image.
bool IsRoutine(const TFunction& Function) {
  return Function.External != 0 && Function.ArgsByEBX == 0 && Function.Code != nullptr;
}

const TVectorOp* ComparisonOp(std::string_view Operator) {
  for (const TVectorOperatorRow& Row : kComparisons) {
    if (Row.Operator == Operator) return &Row.Op;
  }
  return nullptr;
}

// The levels of the component's tree, found without recursion: the
// describer recurses once per level, as the engine's emitter does, so a
// tree deeper than the engine takes is not described at all.
int32_t TreeDepth(const TResortedList* Root) {
  std::vector<std::pair<const TResortedList*, int32_t>> Pending{{Root, 1}};
  int32_t Deepest = 0;
  while (!Pending.empty()) {
    const auto [Node, Depth] = Pending.back();
    Pending.pop_back();
    Deepest = std::max(Deepest, Depth);
    if (Node->Children) {
      for (const TResortedList* Child : *Node->Children) Pending.emplace_back(Child, Depth + 1);
    }
  }
  return Deepest;
}

std::string TooDeep(int32_t Depth) {
  return "the formula is nested " + std::to_string(Depth) + " levels deep; the vector engine takes at most " +
         std::to_string(kVectorMaxDepth);
}

class TDescriber {
 public:
  TDescriber(const TQuorix& Component, TVectorTree& Tree) : Q(Component), Out(Tree) {}

  // Appends the node and everything below it; its index, or -1.
  int32_t Describe(const TResortedList* Node) {
    const TUPNPart& Part = *Node->UPNPart;
    TVectorNode Own;
    switch (Part.Kind) {
      case pkParameter:
        Own.Op = TVectorOp::Parameter;
        Own.Index = Part.Index;
        break;
      case pkNumber:
        Own.Value = static_cast<double>(static_cast<long double>(Part.Value));
        break;
      case pkKonstante:
        Own.Value = static_cast<double>(
            static_cast<long double>(Q.ConstantList[static_cast<size_t>(Part.Index)]->Value));
        break;
      case pkConstant:
        Own.Value = static_cast<double>(
            static_cast<long double>(Q.Constants().GetConstant(Part.Index)->Value));
        break;
      case pkOperator:
        if (const TVectorOp* Comparison = ComparisonOp(Part.Text)) {
          Own.Op = *Comparison;
        } else if (Part.Text == "+") {
          Own.Op = TVectorOp::Add;
        } else if (Part.Text == "-") {
          Own.Op = TVectorOp::Subtract;
        } else if (Part.Text == "*") {
          Own.Op = TVectorOp::Multiply;
        } else if (Part.Text == "/") {
          Own.Op = TVectorOp::Divide;
        } else {
          Reason = Part.Text + " has no vector form";
          return -1;
        }
        break;
      case pkFunction: {
        const TFunction* Function = Q.Functions.GetFunction(Part.Index);
        if (Function != nullptr && IsRoutine(*Function)) {
          // The user's C++ routine, called lane by lane.
          Own.Op = TVectorOp::Routine;
          Own.Index = static_cast<int32_t>(Out.Routines.size());
          Out.Routines.push_back(reinterpret_cast<TVectorRoutine>(reinterpret_cast<uintptr_t>(Function->Code)));
          break;
        }
        if (Function == nullptr || !VectorFunction(*Function, Own.Op)) {
          Reason = Part.Text + " has no vector form";
          return -1;
        }
        break;
      }
      default:
        Reason = Part.Text + " has no vector form";
        return -1;
    }
    if (Own.Op == TVectorOp::Constant && std::isinf(Own.Value) && std::isfinite(LeafValue(Part))) {
      return OverflowingConstant(std::signbit(Own.Value));
    }
    if (Node->Children) {
      const TChildList& Children = *Node->Children;
      // Operators keep [left, right]; a function's children run from its last
      // argument to its first.
      const bool Reversed = Part.Kind == pkFunction;
      for (size_t i = 0; i < Children.size(); ++i) {
        const TResortedList* Child = Children[Reversed ? Children.size() - 1 - i : i];
        const int32_t Index = Describe(Child);
        if (Index < 0) return -1;
        Own.Args.push_back(Index);
      }
    }
    Out.Nodes.push_back(std::move(Own));
    return static_cast<int32_t>(Out.Nodes.size() - 1);
  }

  std::string Reason;

 private:
  // The 80-bit value of a number or constant leaf.
  long double LeafValue(const TUPNPart& Part) const {
    switch (Part.Kind) {
      case pkNumber: return Part.Value;
      case pkKonstante: return Q.ConstantList[static_cast<size_t>(Part.Index)]->Value;
      case pkConstant: return Q.Constants().GetConstant(Part.Index)->Value;
      default: return 0;
    }
  }

  // A finite value beyond the double range: the largest double times two,
  // so that every row's own arithmetic overflows and a checked run reports
  // it, as the x87 code reports the overflow of its result.
  int32_t OverflowingConstant(bool Negative) {
    TVectorNode Largest;
    Largest.Value = Negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    Out.Nodes.push_back(Largest);
    TVectorNode Two;
    Two.Value = 2;
    Out.Nodes.push_back(Two);
    TVectorNode Product;
    Product.Op = TVectorOp::Multiply;
    Product.Args = {static_cast<int32_t>(Out.Nodes.size() - 2), static_cast<int32_t>(Out.Nodes.size() - 1)};
    Out.Nodes.push_back(std::move(Product));
    return static_cast<int32_t>(Out.Nodes.size() - 1);
  }

  const TQuorix& Q;
  TVectorTree& Out;
};

}  // namespace

bool DescribeVectorTree(const TQuorix& Component, TVectorTree& Tree, std::string& Reason) {
  Tree = TVectorTree{};
  Tree.ColumnCount = Component.Parameters().Count();
  if (Component.TreeRoot == nullptr) {
    Reason = "no tree";
    return false;
  }
  const int32_t Depth = TreeDepth(Component.TreeRoot);
  if (Depth > kVectorMaxDepth) {
    Reason = TooDeep(Depth);
    return false;
  }
  TDescriber Describer(Component, Tree);
  WithStackForDepth(Depth, [&] { Tree.Root = Describer.Describe(Component.TreeRoot); });
  if (Tree.Root < 0) {
    Reason = Describer.Reason;
    Tree = TVectorTree{};
    return false;
  }
  // The engine's tree may be deeper than the component's (a function
  // written as several operations).
  if (const int32_t Described = VectorTreeDepth(Tree); Described > kVectorMaxDepth) {
    Reason = TooDeep(Described);
    Tree = TVectorTree{};
    return false;
  }
  return true;
}

}  // namespace quorix
