// Tree nodes to vector-engine nodes: parameters by index, numbers and
// constants as their value rounded to double, operators (the comparisons
// too), and the built-in and standard functions that have a vector form,
// arguments put back in formula order.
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

#include "quorix/image/function_templates.h"
#include "quorix/quorix.h"
#include "quorix/image/standard_code.h"

namespace quorix {

namespace {

struct TVectorFunctionRow {
  std::string_view Name;  // upper case, as the function item's Text
  TVectorOp Op;
};

constexpr TVectorFunctionRow kVectorFunctions[] = {
    {"SIN", TVectorOp::Sin},
    {"COS", TVectorOp::Cos},
    {"TAN", TVectorOp::Tan},
    {"COTAN", TVectorOp::Cotan},
    {"ARCSIN", TVectorOp::Arcsin},
    {"ARCCOS", TVectorOp::Arccos},
    {"ARCTAN", TVectorOp::Arctan},
    {"SINH", TVectorOp::Sinh},
    {"COSH", TVectorOp::Cosh},
    {"TANH", TVectorOp::Tanh},
    {"ARCSINH", TVectorOp::Arcsinh},
    {"ARCCOSH", TVectorOp::Arccosh},
    {"ARCTANH", TVectorOp::Arctanh},
    {"LOG10", TVectorOp::Log10},
    {"LOG2", TVectorOp::Log2},
    {"LOG", TVectorOp::Log},
    {"LN", TVectorOp::Ln},
    {"EXP", TVectorOp::Exp},
    {"SQR", TVectorOp::Sqr},
    {"SQRT", TVectorOp::Sqrt},
    {"ABS", TVectorOp::Abs},
    {"SIGN", TVectorOp::Sign},
    {"NEGATE", TVectorOp::Negate},
    {"STEP", TVectorOp::Step},
    {"RECT", TVectorOp::Rect},
    {"MIN", TVectorOp::Min},
    {"MAX", TVectorOp::Max},
    {"POWER", TVectorOp::Power},
    {"MEAN", TVectorOp::Mean},
    {"TVAR", TVectorOp::TVar},
    {"VARIANCE", TVectorOp::Variance},
    {"STDDEV", TVectorOp::StdDev},
    {"POPNVARIANCE", TVectorOp::PopnVariance},
    {"POPNSTDDEV", TVectorOp::PopnStdDev},
    {"FACT", TVectorOp::Fact},
    {"BICO", TVectorOp::Bico},
};

// The vector form of a call, or false. A name alone is not enough: the
// record must be the built-in one (its own template, or for the functions
// whose arguments go into a block, no code and no routine of the user's).
bool VectorFunction(const TFunction& Function, TVectorOp& Op) {
  for (const TVectorFunctionRow& Row : kVectorFunctions) {
    if (Row.Name != Function.Name) continue;
    if (Function.External != 0 || Function.SaveFPU != 0 || Function.ArgsByEBX != 0) return false;
    if (Function.ArgsOnStack != 0) {
      // Templates go by lower-case name.
      if (Function.Code != FunctionTemplate(LowerCase(Row.Name)).data()) return false;
    } else if (Function.Code != nullptr) {
      return false;
    }
    Op = Row.Op;
    return true;
  }
  return false;
}

// The standard set's functions and operators. Their records carry the
// set's own code (standard_code.h): a user's function registered under one
// of these names has other code, or a routine, and no vector form.
constexpr TVectorFunctionRow kStandardFunctions[] = {
    {"FLOOR", TVectorOp::Floor}, {"CEIL", TVectorOp::Ceil},   {"ROUND", TVectorOp::Round},
    {"TRUNC", TVectorOp::Trunc}, {"FRAC", TVectorOp::Frac},   {"MOD", TVectorOp::Mod},
    {"ATAN2", TVectorOp::Atan2}, {"HYPOT", TVectorOp::Hypot}, {"CBRT", TVectorOp::Cbrt},
    {"CLAMP", TVectorOp::Clamp}, {"SUM", TVectorOp::Sum},     {"AND", TVectorOp::And},
    {"OR", TVectorOp::Or},       {"NOT", TVectorOp::Not},     {"IF", TVectorOp::If},
};

constexpr TVectorFunctionRow kComparisons[] = {
    {"<", TVectorOp::Less},     {"<=", TVectorOp::LessEqual}, {">", TVectorOp::Greater},
    {">=", TVectorOp::GreaterEqual}, {"=", TVectorOp::Equal}, {"<>", TVectorOp::NotEqual},
};

bool StandardFunction(const TFunction& Function, TVectorOp& Op) {
  for (const TVectorFunctionRow& Row : kStandardFunctions) {
    if (Row.Name != Function.Name) continue;
    if (Function.External != 0 || Function.SaveFPU != 0) return false;
    if (Row.Op == TVectorOp::If) {
      if (!IsChoiceFunction(Function)) return false;
    } else {
      const std::span<const uint8_t> Code = StandardTemplate(LowerCase(Row.Name));
      if (Code.empty() || Function.Code != Code.data()) return false;
    }
    Op = Row.Op;
    return true;
  }
  return false;
}

// A routine of the user's (AddFunction with a C++ routine): called with the
// argument block, not code copied into the image.
bool IsRoutine(const TFunction& Function) {
  return Function.External != 0 && Function.ArgsByEBX == 0 && Function.Code != nullptr;
}

const TVectorOp* ComparisonOp(std::string_view Operator) {
  for (const TVectorFunctionRow& Row : kComparisons) {
    if (Row.Name == Operator) return &Row.Op;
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
        if (Function == nullptr || !(VectorFunction(*Function, Own.Op) || StandardFunction(*Function, Own.Op))) {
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
