// The printers of tokens, postfix items and trees.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "quorix/printers.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// The array index is the enumerator's numeric value, so adding or reordering a part kind means
// changing this list and the loop's upper bound together.
TEST(PrintersTest, PartKindNamesFollowTheEnumerators) {
  const char* Names[] = {"pkNumber",      "pkComma",        "pkKonstante", "pkConstant", "pkOpenBracket",
                         "pkCloseBracket", "pkOperator",     "pkParameter", "pkFunction"};
  for (int Kind = 0; Kind <= 8; ++Kind) {
    EXPECT_STREQ(PartKindName(static_cast<TPartKind>(Kind)), Names[Kind]);
  }
}

TEST(PrintersTest, TokensAndPostfixItemsOnePerLine) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X"});
  Q.SetFormula("MAX(X,0.1)");
  TQuorixError Error;
  Q.ConvertToUPN(Error);
  ASSERT_EQ(Error.Code, 0);
  // The number after @ is the token's 1-based position in the formula: in MAX(X,0.1) the bracket
  // is character 4 and 0.1 starts at 7.
  EXPECT_EQ(PrintTokens(Q),
            "@1 pkFunction MAX\n"
            "@4 pkOpenBracket\n"
            "@5 pkParameter X\n"
            "@6 pkComma\n"
            "@7 pkNumber 0.1\n"
            "@10 pkCloseBracket\n");
  // Looked up instead of written out, so the expected text holds wherever MAX stands in the
  // function list.
  const std::string Max = std::to_string(Q.Functions.IndexOf("MAX"));
  // The extra number 2 is the argument count pushed ahead of MAX; it carries MAX's own position,
  // @1.
  EXPECT_EQ(PrintPostfix(Q),
            "@5 pkParameter X #0\n"
            "@7 pkNumber 0.1\n"
            "@1 pkNumber 2\n"
            "@1 pkFunction MAX #" + Max + "\n");
}

// Operands in formula order: a function keeps its last argument first.
TEST(PrintersTest, TreeShowsOperandsInFormulaOrder) {
  auto Part = [](TPartKind Kind, const char* Text, long double Value) {
    auto P = std::make_unique<TUPNPart>();
    P->Kind = Kind;
    P->Text = Text;
    P->Value = Value;
    return P;
  };
  // LOG(X,2)-1: "-" [LOG [2, X], 1]
  auto X = Part(pkParameter, "X", 0), Two = Part(pkNumber, "", 2), One = Part(pkNumber, "", 1);
  auto Log = Part(pkFunction, "LOG", 2), Minus = Part(pkOperator, "-", 0);
  TNodeList Nodes;
  // Room for the five nodes and the two child lists, of two entries each, that LOG and the minus
  // need.
  Nodes.reserve(5, 2 * TChildList::BytesFor(2));
  // Nodes keep only raw pointers to the parts, so the unique_ptrs above must outlive the tree.
  auto Node = [&](const std::unique_ptr<TUPNPart>& Item, std::initializer_list<TResortedList*> Children = {}) {
    TResortedList* N = Nodes.Add();
    N->UPNPart = Item.get();
    if (Children.size() == 0) return N;
    N->Children = Nodes.AddChildren(static_cast<uint32_t>(Children.size()));
    size_t I = 0;
    for (TResortedList* Child : Children) (*N->Children)[I++] = Child;
    return N;
  };
  TResortedList* NX = Node(X);
  // The 2 goes in before X, yet X must print first; the minus below takes its operands left to
  // right and prints them unchanged.
  TResortedList* NLog = Node(Log, {Node(Two), NX});
  TResortedList* NMinus = Node(Minus, {NLog, Node(One)});
  EXPECT_EQ(PrintTree(NMinus),
            "pkOperator -\n"
            "  pkFunction LOG\n"
            "    pkParameter X\n"
            "    pkNumber 2\n"
            "  pkNumber 1\n");
  EXPECT_EQ(PrintTree(nullptr), "");
}

}  // namespace
