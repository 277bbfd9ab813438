// The expression tree built from the postfix list: shapes, count nodes, and the
// postfix lists that form no tree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "quorix/printers.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// A compact picture of a tree: leaves by value or name, operators and functions
// as TEXT(children...) in Children order; functions also show n as TEXT/n.
std::string Describe(const TResortedList* Node) {
  const TUPNPart& Part = *Node->UPNPart;
  std::string Text;
  if (Part.Kind == pkNumber) {
    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "%Lg", static_cast<long double>(Part.Value));
    Text = Buffer;
  } else {
    Text = Part.Text;
  }
  if (Part.Kind == pkFunction) {
    Text += "/" + std::to_string(std::llroundl(static_cast<long double>(Part.Value)));
  }
  if (Node->Children != nullptr) {
    Text += "(";
    for (size_t I = 0; I < Node->Children->size(); ++I) {
      if (I > 0) Text += ",";
      Text += Describe((*Node->Children)[I]);
    }
    Text += ")";
  }
  return Text;
}

// Runs the front end on a formula with the parameters X and Y (and A and B).
void Convert(TQuorix& Q, const std::string& Formula, TQuorixError& Error) {
  Q.SetParameters(TStringList{"X", "Y", "A", "B"});
  Q.SetFormula(Formula);
  Q.ConvertToUPN(Error);
}

TEST(ExpressionTreeTest, ShapesOfTrees) {
  struct Row {
    const char* Formula;
    const char* Tree;
    size_t Nodes;  // NodeList, count nodes and stray nodes included
  };
  const Row Rows[] = {
      {"x", "X", 1},
      {"a-b", "-(A,B)", 3},
      {"2^3", "POWER/2(3,2)", 3},             // exponent first, base second
      {"log(x,2)", "LOG/2(2,X)", 3},          // last argument first
      {"max(1,2,3)", "MAX/3(3,2,1)", 5},      // the count node stays out
      {"-x", "NEGATE/1(X)", 2},
      {"-(x)^2", "NEGATE/1(POWER/2(2,X))", 4},  // the minus binds below "^"
      {"-(x-1)*y", "*(NEGATE/1(-(X,1)),Y)", 6},
      {"x-(y-(a-b))", "-(X,-(Y,-(A,B)))", 7},
      {"8/2/2", "/(/(8,2),2)", 5},
      {"sin(x)*cos(y)", "*(SIN/1(X),COS/1(Y))", 5},
      {"mean(x)", "MEAN/1(X)", 3},
      {"max(1,min(2,3),4)", "MAX/3(4,MIN/2(3,2),1)", 8},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    TQuorixError Error;
    Convert(Q, R.Formula, Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    ASSERT_TRUE(Q.BuildTree(Error)) << Error.Message << "\n" << PrintPostfix(Q);
    ASSERT_NE(Q.TreeRoot, nullptr);
    EXPECT_EQ(Describe(Q.TreeRoot), R.Tree) << PrintTree(Q.TreeRoot);
    EXPECT_EQ(Q.NodeList.size(), R.Nodes);
  }
}

TEST(ExpressionTreeTest, CountNodeIsKeptInNodeListButNotInTheTree) {
  TQuorix Q(nullptr);
  TQuorixError Error;
  Convert(Q, "max(1,2,3)", Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  ASSERT_TRUE(Q.BuildTree(Error));
  ASSERT_EQ(Q.NodeList.size(), 5u);
  const TResortedList* CountNode = Q.NodeList[3];
  EXPECT_EQ(CountNode->UPNPart->Kind, pkNumber);
  EXPECT_EQ(static_cast<long double>(CountNode->UPNPart->Value), 3.0L);
  EXPECT_EQ(Q.TreeRoot, Q.NodeList[4]);
  for (const TResortedList* Child : *Q.TreeRoot->Children) EXPECT_NE(Child, CountNode);
  EXPECT_EQ(static_cast<long double>(Q.TreeRoot->UPNPart->Value), 3.0L);
}

// Postfix lists that the front end lets through but that form no tree.
TEST(ExpressionTreeTest, FormulasThatFormNoTree) {
  struct Row {
    const char* Formula;
    uint8_t Code;
    int32_t Position;
    const char* Message;
  };
  const Row Rows[] = {
      {"2+", 6, 2, "Operator expected !"},
      {"(2*)", 6, 3, "Operator expected !"},
      // X, Y, "*", "-": the "*" takes X and Y, so the "-" is the one left short.
      {"x-(y*)", 6, 2, "Operator expected !"},
      // An empty argument after a comma: the count says two, one is there.
      {"max(1,)", 5, 1, "Not enough parameters for MAX"},
      {"(2+max(,))", 5, 4, "Not enough parameters for MAX"},
      {"()", 10, 0, "Formula not defined"},
      {"(())", 10, 0, "Formula not defined"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    TQuorixError Error;
    Convert(Q, R.Formula, Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    EXPECT_FALSE(Q.BuildTree(Error));
    EXPECT_EQ(Error.Code, R.Code);
    EXPECT_EQ(Error.Position, R.Position);
    EXPECT_EQ(Error.Message, R.Message);
    EXPECT_EQ(Q.TreeRoot, nullptr);
    EXPECT_TRUE(Q.NodeList.empty());

    // Compile reports the same and stays not compiled.
    TQuorixError CompileError;
    Q.Compile(CompileError);
    EXPECT_EQ(CompileError.Code, R.Code);
    EXPECT_EQ(CompileError.Position, R.Position);
    EXPECT_EQ(CompileError.Message, R.Message);
    EXPECT_FALSE(Q.IsCompiled());
    EXPECT_EQ(Q.TreeRoot, nullptr);
  }
}

TEST(ExpressionTreeTest, ErrorTextPassesThroughTheHandlerOnceAndGetsTheName) {
  TQuorix Q(nullptr);
  int Calls = 0;
  Q.OnGetErrorText = [&Calls](TQuorix*, int32_t Code, std::string& Text) {
    ++Calls;
    if (Code == 5) Text = "Zu wenig Parameter:";
  };
  TQuorixError Error;
  Convert(Q, "max(1,)", Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_FALSE(Q.BuildTree(Error));
  EXPECT_EQ(Error.Message, "Zu wenig Parameter: MAX");
  EXPECT_EQ(Calls, 1);
}

// Postfix lists written by hand: what a broken list must not do to the builder.
class HandMadePostfixTest : public ::testing::Test {
 protected:
  void Number(long double Value, int32_t Position = 0) { Add(pkNumber, "", Value, 0, Position); }
  void Parameter(const std::string& Text, int32_t Index) { Add(pkParameter, Text, 0, Index, 0); }
  void Operator(const std::string& Text, int32_t Position) { Add(pkOperator, Text, 0, 0, Position); }
  void Function(const std::string& Text, int32_t Position) {
    Add(pkFunction, Text, 0, Q.Functions.IndexOf(Text), Position);
  }
  void Add(TPartKind Kind, const std::string& Text, long double Value, int32_t Index,
           int32_t Position) {
    auto Part = std::make_unique<TUPNPart>();
    Part->Kind = Kind;
    Part->Text = Text;
    Part->Value = Value;
    Part->Index = Index;
    Part->Position = Position;
    Q.UPNList.push_back(std::move(Part));
  }
  void ExpectFailure(uint8_t Code, int32_t Position, const std::string& Message) {
    TQuorixError Error;
    EXPECT_FALSE(Q.BuildTree(Error));
    EXPECT_EQ(Error.Code, Code);
    EXPECT_EQ(Error.Position, Position);
    EXPECT_EQ(Error.Message, Message);
    EXPECT_EQ(Q.TreeRoot, nullptr);
    EXPECT_TRUE(Q.NodeList.empty());
  }

  TQuorix Q{nullptr};
};

TEST_F(HandMadePostfixTest, VariadicFunctionWithoutCountNode) {
  Parameter("X", 0);
  Function("MAX", 3);
  ExpectFailure(5, 3, "Not enough parameters for MAX");
}

TEST_F(HandMadePostfixTest, CountLargerThanTheStack) {
  Number(1);
  Number(2);
  Number(3);  // count: three arguments, but only two on the stack
  Function("MEAN", 7);
  ExpectFailure(5, 7, "Not enough parameters for MEAN");
}

TEST_F(HandMadePostfixTest, CountsThatAreNoCount) {
  for (long double Count : {0.0L, -2.0L, std::numeric_limits<long double>::quiet_NaN(),
                            std::numeric_limits<long double>::infinity(), 1.0e30L}) {
    SCOPED_TRACE(static_cast<double>(Count));
    Q.UPNList.clear();
    Number(5);
    Number(Count);
    Function("MIN", 4);
    ExpectFailure(5, 4, "Not enough parameters for MIN");
  }
}

TEST_F(HandMadePostfixTest, FunctionItemWithoutRecord) {
  Number(1);
  Add(pkFunction, "NOSUCH", 0, -1, 2);
  ExpectFailure(5, 2, "Not enough parameters for NOSUCH");
  Q.UPNList.clear();
  Number(1);
  Add(pkFunction, "NOSUCH", 0, Q.Functions.Count(), 2);
  ExpectFailure(5, 2, "Not enough parameters for NOSUCH");
}

TEST_F(HandMadePostfixTest, OperatorWithNoOperandAtAll) {
  Operator("*", 1);
  ExpectFailure(6, 1, "Operator expected !");
}

TEST_F(HandMadePostfixTest, ExternalFunctionTakesItsCountFromTheCountNode) {
  // A fixed ParamCount does not count for an External function.
  Q.AddFunction("EXTF", 2, 0, 0, "", 0, 0, nullptr, 0, 0, 1, 0, 1);
  Number(1);
  Number(2);
  Number(3);
  Number(3);  // count
  Function("EXTF", 9);
  TQuorixError Error;
  ASSERT_TRUE(Q.BuildTree(Error)) << Error.Message;
  EXPECT_EQ(Describe(Q.TreeRoot), "EXTF/3(3,2,1)");
  EXPECT_EQ(Q.NodeList.size(), 5u);
}

// The conversion leaves no comma or bracket items, but a list that holds them
// still builds: they make no node.
TEST_F(HandMadePostfixTest, CommaAndBracketItemsMakeNoNode) {
  Number(1);
  Add(pkOpenBracket, "", 0, 0, 1);
  Number(2);
  Add(pkComma, "", 0, 0, 2);
  Operator("+", 3);
  TQuorixError Error;
  ASSERT_TRUE(Q.BuildTree(Error)) << Error.Message;
  EXPECT_EQ(Describe(Q.TreeRoot), "+(1,2)");
  EXPECT_EQ(Q.NodeList.size(), 3u);
}

TEST_F(HandMadePostfixTest, StackLinksAfterBuilding) {
  // 1, 2, "+", 3: two nodes remain on the stack, the "+" at the bottom.
  Number(1);
  Number(2);
  Operator("+", 2);
  Number(3);
  TQuorixError Error;
  ASSERT_TRUE(Q.BuildTree(Error));
  ASSERT_EQ(Q.NodeList.size(), 4u);
  TResortedList* Plus = Q.NodeList[2];
  TResortedList* Three = Q.NodeList[3];
  EXPECT_EQ(Q.TreeRoot, Plus);
  EXPECT_EQ(Q.TreeTop, Three);
  EXPECT_EQ(Plus->Below, nullptr);
  EXPECT_EQ(Plus->Above, Three);
  EXPECT_EQ(Three->Below, Plus);
  EXPECT_EQ(Three->Above, nullptr);
}

TEST(ExpressionTreeTest, ResetDestroysTheTree) {
  TQuorix Q(nullptr);
  TQuorixError Error;
  Convert(Q, "sin(x)+2", Error);
  ASSERT_EQ(Error.Code, 0);
  ASSERT_TRUE(Q.BuildTree(Error));
  EXPECT_EQ(Q.NodeList.size(), 4u);
  Q.SetFormula("sin(x)+2");
  EXPECT_EQ(Q.TreeRoot, nullptr);
  EXPECT_TRUE(Q.NodeList.empty());
}

}  // namespace
