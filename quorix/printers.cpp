// Printers of the intermediate forms: tokens, postfix list and tree.
#include "quorix/printers.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "quorix/quorix.h"

namespace quorix {

namespace {

// The shortest text that reads back as the same 80-bit value; locale-independent.
std::string NumberText(long double Value) {
  char Buffer[64];
  const auto Result = std::to_chars(Buffer, Buffer + sizeof Buffer, Value);
  return std::string(Buffer, Result.ptr);
}

// Numbers show their value, every other kind its text.
std::string Describe(TPartKind Kind, const std::string& Text, long double Value) {
  std::string Line = PartKindName(Kind);
  if (Kind == pkNumber) return Line + " " + NumberText(Value);
  if (!Text.empty()) Line += " " + Text;
  return Line;
}

}  // namespace

const char* PartKindName(TPartKind Kind) {
  switch (Kind) {
    case pkNumber: return "pkNumber";
    case pkComma: return "pkComma";
    case pkKonstante: return "pkKonstante";
    case pkConstant: return "pkConstant";
    case pkOpenBracket: return "pkOpenBracket";
    case pkCloseBracket: return "pkCloseBracket";
    case pkOperator: return "pkOperator";
    case pkParameter: return "pkParameter";
    case pkFunction: return "pkFunction";
  }
  return "pk?";
}

// "@5 pkParameter X"
std::string PrintTokens(const TQuorix& Component) {
  std::string Out;
  for (const auto& Token : Component.TokenList) {
    Out += "@" + std::to_string(Token->Position) + " " + Describe(Token->Kind, Token->Text, Token->Value) + "\n";
  }
  return Out;
}

// "@1 pkFunction MAX #28"; the index is shown where it means something.
std::string PrintPostfix(const TQuorix& Component) {
  std::string Out;
  for (const auto& Item : Component.UPNList) {
    Out += "@" + std::to_string(Item->Position) + " " + Describe(Item->Kind, Item->Text, Item->Value);
    if (Item->Kind == pkKonstante || Item->Kind == pkConstant || Item->Kind == pkParameter ||
        Item->Kind == pkFunction) {
      Out += " #" + std::to_string(Item->Index);
    }
    Out += "\n";
  }
  return Out;
}

// Children in the order they stand in the formula (a function keeps its last
// argument first, so its children are shown back to front). An explicit stack
// keeps a tree of any depth off the call stack.
std::string PrintTree(const TResortedList* Root) {
  std::string Out;
  std::vector<std::pair<const TResortedList*, size_t>> Pending;  // node, depth
  if (Root != nullptr) Pending.emplace_back(Root, 0);
  while (!Pending.empty()) {
    const auto [Node, Depth] = Pending.back();
    Pending.pop_back();
    Out.append(2 * Depth, ' ');
    if (Node->UPNPart == nullptr) {
      Out += "(no item)\n";
    } else {
      Out += Describe(Node->UPNPart->Kind, Node->UPNPart->Text, Node->UPNPart->Value) + "\n";
    }
    if (!Node->Children) continue;
    const TChildList& Children = *Node->Children;
    const bool IsFunction = Node->UPNPart != nullptr && Node->UPNPart->Kind == pkFunction;
    // Pushed so that the child to print first is popped first.
    for (size_t I = 0; I < Children.size(); ++I) {
      const size_t Next = IsFunction ? I : Children.size() - 1 - I;
      if (Children[Next] != nullptr) Pending.emplace_back(Children[Next], Depth + 1);
    }
  }
  return Out;
}

}  // namespace quorix
