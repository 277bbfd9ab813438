// The postfix conversion: operator priorities, function calls and their
// argument counts, the syntax errors 3 to 7, the parameter-name check, and the
// positions and indexes the items carry.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "quorix/printers.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// "X 2 2 MAX Y 2 POWER NEGATE *": numbers by value, "," and "(" for the items
// a final flush leaves, every other item by its text.
std::string Compact(const TQuorix& Q) {
  std::string Out;
  for (const auto& Item : Q.UPNList) {
    if (!Out.empty()) Out += ' ';
    // The argument count that follows a call's arguments is a pkNumber item as well, so it shows
    // up here like a number from the formula.
    if (Item->Kind == pkNumber) {
      char Buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same value,
      // so 2.5 gives "2.5" and a count of 3 gives "3". It writes no terminating zero; Result.ptr
      // marks the end.
      const auto Result = std::to_chars(Buffer, Buffer + sizeof Buffer, static_cast<long double>(Item->Value));
      Out.append(Buffer, Result.ptr);
    } else if (Item->Kind == pkComma) {
      Out += ',';
    } else if (Item->Kind == pkOpenBracket) {
      Out += '(';
    } else {
      Out += Item->Text;
    }
  }
  return Out;
}

// Runs the conversion alone, without a full compile, and leaves UPNList, OperatorStack and
// Parameters in Q for the caller to inspect. Syntax errors come back in the record; an
// EParametersError passes through as an exception.
TQuorixError Convert(TQuorix& Q, const std::string& Formula) {
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.ConvertToUPN(Error);
  return Error;
}

// In the priority test below, the second field holds a bracketed formula instead of postfix text.
struct PostfixRow {
  const char* Formula;
  const char* Postfix;
};

// The rows fix the grammar. Operators of equal priority group from the left, "^" included: 2^3^2
// is (2^3)^2 = 64, not 2^9 = 512. A unary minus binds less than "^" but more than "*", so -2^2 is
// -4. Functions with a free number of arguments, such as MAX, get their count as an extra number
// before the name: MAX(5) becomes "5 1 MAX". LOG, BICO and POWER take a fixed number and get none.
TEST(PostfixConversionTest, ConvertsToPostfixOrder) {
  const PostfixRow Rows[] = {
      {"1+2*3", "1 2 3 * +"},
      {"(1+2)*3", "1 2 + 3 *"},
      {"1-2-3", "1 2 - 3 -"},
      {"8/2/2", "8 2 / 2 /"},
      {"2^3^2", "2 3 POWER 2 POWER"},
      {"-2^2", "2 2 POWER NEGATE"},
      {"2^-2", "2 2 NEGATE POWER"},
      {"--2", "2 NEGATE NEGATE"},
      {"-2*3", "2 NEGATE 3 *"},
      {"2*-3+1", "2 3 NEGATE * 1 +"},
      {"X(-1)", "X 1 -"},
      {"PI*2", "PI 2 *"},
      {"MAX(1,2,3)", "1 2 3 3 MAX"},
      {"MAX(5)", "5 1 MAX"},
      {"MAX(MIN(1,2),3)", "1 2 2 MIN 3 2 MAX"},
      {"POWER(2,3)", "2 3 POWER"},
      {"NEGATE(2)", "2 NEGATE"},
      {"LOG(X,2)", "X 2 LOG"},
      {"BICO(49,6)", "49 6 BICO"},
      {"MAX(X,2)*-Y^2", "X 2 2 MAX Y 2 POWER NEGATE *"},
      {"sqrt(abs(x/2.5))*cos(x)", "X 2.5 / ABS SQRT X COS *"},
      // a unary minus before a plain bracket leaves by priority, not as a call
      {"-(X)^2", "X 2 POWER NEGATE"},
      {"-(3)^2", "3 2 POWER NEGATE"},
      {"2*-(X)^2", "2 X 2 POWER NEGATE *"},
      {"-(X)", "X NEGATE"},
      {"--(X)", "X NEGATE NEGATE"},
      {"-(X)*2", "X NEGATE 2 *"},
      {"-(X-1)^2", "X 1 - 2 POWER NEGATE"},
      {"-SIN(X)^2", "X SIN 2 POWER NEGATE"},
      {"NEGATE(X)^2", "X NEGATE 2 POWER"},  // by name it is a call
      {"MAX(-(1),2)", "1 NEGATE 2 2 MAX"},
      {"MAX(1,-(2)^2)", "1 2 2 POWER NEGATE 2 MAX"},
      // commas of a call, with plain brackets around an argument
      {"MAX(1,(2),3)", "1 2 3 3 MAX"},
      {"MAX((1),(2))", "1 2 2 MAX"},
      // passed on to the tree builder as they are
      {"1+", "1 +"},
      {"()", ""},
  };
  for (const PostfixRow& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    Q.SetParameters(TStringList{"X", "Y"});
    const TQuorixError Error = Convert(Q, R.Formula);
    EXPECT_EQ(Error.Code, 0) << Error.Message;
    EXPECT_EQ(Compact(Q), R.Postfix) << PrintPostfix(Q);
    // After a success no operator or bracket may be left waiting; each one has gone to the output
    // or been dropped.
    EXPECT_TRUE(Q.OperatorStack.empty());
  }
}

// Brackets that repeat the priorities change nothing.
TEST(PostfixConversionTest, PrioritiesMatchTheBracketedForm) {
  const PostfixRow Rows[] = {
      {"2^3^2", "(2^3)^2"},   {"-2^2", "-(2^2)"},       {"2^-2", "2^(-2)"},
      {"8/2/2", "(8/2)/2"},   {"1-2-3", "(1-2)-3"},     {"1+2*3", "1+(2*3)"},
      {"-2*3", "(-2)*3"},     {"2*-3", "2*(-3)"},       {"1-2^3*4", "1-((2^3)*4)"},
      {"-X+1", "(-X)+1"},     {"X/Y*2", "(X/Y)*2"},     {"MAX(1,2)^2", "(MAX(1,2))^2"},
      {"-(x)^2", "-(x^2)"},   {"-(x+1)^2", "-((x+1)^2)"}, {"-(X)^2", "-X^2"},
      {"-(X)*2", "(-X)*2"},   {"2*-(X)^2", "2*(-(X^2))"}, {"-(X+Y)^2", "-((X+Y)^2)"},
  };
  for (const PostfixRow& R : Rows) {
    SCOPED_TRACE(std::string(R.Formula) + " vs " + R.Postfix);
    TQuorix Plain(nullptr);
    TQuorix Bracketed(nullptr);
    Plain.SetParameters(TStringList{"X", "Y"});
    Bracketed.SetParameters(TStringList{"X", "Y"});
    // Both conversions must succeed first, since two failed ones could leave equal lists and prove
    // nothing.
    ASSERT_EQ(Convert(Plain, R.Formula).Code, 0);
    ASSERT_EQ(Convert(Bracketed, R.Postfix).Code, 0);
    // Compared through Compact because it leaves out positions. Brackets produce no items but
    // shift what follows them: the first 2 stands at 2 in "-2^2" and at 3 in "-(2^2)".
    EXPECT_EQ(Compact(Plain), Compact(Bracketed));
  }
}

// Position counts characters from 1.
struct ErrorRow {
  const char* Formula;
  int Code;
  int32_t Position;
  const char* Message;
};

// Argument counts are checked at the ")" of the call, which explains the positions: SIN(1,2) is
// reported at 8, not at the comma. It also explains why "SIN(1,2" gives code 2 instead of 4, as
// the bracket that would trigger the count never comes. A misplaced comma is reported as soon as
// it is read, so "(1,2" gives code 3 although its bracket is open too.
TEST(PostfixConversionTest, ReportsSyntaxErrors) {
  const ErrorRow Rows[] = {
      {"+2", 6, 1, "Operator expected !"},
      {"*2", 6, 1, "Operator expected !"},
      {"2*/3", 6, 3, "Operator expected !"},
      {"^2", 6, 1, "Operator expected !"},
      {"2(3)", 3, 3, "Operator or function expected !"},
      {"(1)2", 3, 4, "Operator or function expected !"},
      {"(X)Y", 3, 4, "Operator or function expected !"},
      {"2PI", 3, 2, "Operator or function expected !"},
      {"SIN(1,2)", 4, 8, "Too many parameters for SIN"},
      {"BICO(1)", 5, 7, "Not enough parameters for BICO"},
      {"LOG(1)", 5, 6, "Not enough parameters for LOG"},
      // a "(" never closed: just past the last character, where the ")" belongs
      {"SIN(1,2", 2, 8, "Closing bracket expected !"},
      {"2*(3+4", 2, 7, "Closing bracket expected !"},
      {"SIN(1", 2, 6, "Closing bracket expected !"},
      {"(", 2, 2, "Closing bracket expected !"},
      {"MAX(", 2, 5, "Closing bracket expected !"},
      {"((1)", 2, 5, "Closing bracket expected !"},
      {"SIN(XY", 2, 7, "Closing bracket expected !"},
      {"-(X", 2, 4, "Closing bracket expected !"},
      // an earlier error is found first
      {"2**(3", 6, 3, "Operator expected !"},
      // a comma outside a call's own brackets, at the comma
      {"1,5", 3, 2, "Operator or function expected !"},
      {"(7,8)", 3, 3, "Operator or function expected !"},
      {",1", 3, 1, "Operator or function expected !"},
      {"MAX((1,2))", 3, 7, "Operator or function expected !"},
      {"MAX(1,(2,3))", 3, 9, "Operator or function expected !"},
      {"(1,2)*-3", 3, 3, "Operator or function expected !"},
      {"(1,2)*(-3)", 3, 3, "Operator or function expected !"},
      {"(1,2)+(-3,4)", 3, 3, "Operator or function expected !"},
      {"(1,2)+MAX(3)", 3, 3, "Operator or function expected !"},
      {"(1,2", 3, 3, "Operator or function expected !"},
      // a call right after an operand, at the name
      {"2SIN(1)", 3, 2, "Operator or function expected !"},
      {"(1)SIN(2)", 3, 4, "Operator or function expected !"},
      {"2.5E1COS(0)", 3, 6, "Operator or function expected !"},
      {"PI*2MAX(1)", 3, 5, "Operator or function expected !"},
      // a call without any argument, at the ")"
      {"SIN()", 5, 5, "Not enough parameters for SIN"},
      {"MAX()", 5, 5, "Not enough parameters for MAX"},
      {"BICO()", 5, 6, "Not enough parameters for BICO"},
      {"NEGATE()", 5, 8, "Not enough parameters for NEGATE"},
      {"1+MAX(SIN())", 5, 11, "Not enough parameters for SIN"},
  };
  for (const ErrorRow& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    Q.SetParameters(TStringList{"X", "Y"});
    int HandlerCalls = 0;
    // The handler leaves the text alone, so the built-in message must survive, and it must be
    // asked exactly once per failed conversion.
    Q.OnGetErrorText = [&](TQuorix*, int32_t, std::string&) { ++HandlerCalls; };
    const TQuorixError Error = Convert(Q, R.Formula);
    EXPECT_EQ(Error.Code, R.Code) << PrintPostfix(Q);
    EXPECT_EQ(Error.Position, R.Position);
    EXPECT_EQ(Error.Message, R.Message);
    EXPECT_EQ(HandlerCalls, 1);
  }
}

TEST(PostfixConversionTest, AMisplacedNewNameIsAddedBeforeCodeThree) {
  TQuorix Q(nullptr);
  // Starting from an empty list makes the count of 1 below mean just the name from the formula.
  Q.Parameters().Clear();
  const TQuorixError Error = Convert(Q, "2X");
  EXPECT_EQ(Error.Code, 3);
  EXPECT_EQ(Error.Position, 2);
  ASSERT_EQ(Q.Parameters().Count(), 1);
  EXPECT_EQ(Q.Parameters()[0], "X");
}

// Names are compared and stored in upper case. The preset "c" turns into "C" and keeps index 0, so
// the c in the formula finds it and is not added again.
TEST(PostfixConversionTest, NewNamesAreAppendedInOrderOfFirstAppearance) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"c"});
  ASSERT_EQ(Convert(Q, "b+a*b+c").Code, 0);
  ASSERT_EQ(Q.Parameters().Count(), 3);
  EXPECT_EQ(Q.Parameters()[0], "C");
  EXPECT_EQ(Q.Parameters()[1], "B");
  EXPECT_EQ(Q.Parameters()[2], "A");
  std::vector<int32_t> Indexes;
  for (const auto& Item : Q.UPNList) {
    if (Item->Kind == pkParameter) Indexes.push_back(Item->Index);
  }
  // The postfix form is B A B * + C + and the list is C, B, A, so the parameters in postfix order
  // have the indexes 1, 2, 1, 0.
  EXPECT_EQ(Indexes, (std::vector<int32_t>{1, 2, 1, 0}));
}

TEST(PostfixConversionTest, ARejectingValidateHandlerGivesCodeSeven) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X"});
  std::vector<std::string> Asked;
  // Called only for names not yet in Parameters, with the name already in upper case. A rejection
  // stops the conversion at that name and leaves the list as it was.
  Q.OnValidateParameter = [&](TQuorix* Sender, std::string Parameter, bool& Valid) {
    EXPECT_EQ(Sender, &Q);
    Asked.push_back(Parameter);
    Valid = false;
  };
  const TQuorixError Error = Convert(Q, "x+z");
  EXPECT_EQ(Error.Code, 7);
  EXPECT_EQ(Error.Position, 3);
  EXPECT_EQ(Error.Message, "Unknown parameter Z");
  EXPECT_EQ(Asked, std::vector<std::string>{"Z"});  // X is known: not asked
  EXPECT_EQ(Q.Parameters().Count(), 1);
}

TEST(PostfixConversionTest, AnAcceptingValidateHandlerActsLikeNoHandler) {
  TQuorix Q(nullptr);
  Q.Parameters().Clear();
  int Calls = 0;
  Q.OnValidateParameter = [&](TQuorix*, std::string, bool& Valid) {
    ++Calls;
    Valid = true;
  };
  ASSERT_EQ(Convert(Q, "Z*Z+W").Code, 0);
  // Three names but two calls: the first Z is accepted and appended, so the second one is found in
  // the list and not asked about again.
  EXPECT_EQ(Calls, 2);
  ASSERT_EQ(Q.Parameters().Count(), 2);
  EXPECT_EQ(Q.Parameters()[0], "Z");
  EXPECT_EQ(Q.Parameters()[1], "W");
  EXPECT_EQ(Compact(Q), "Z Z * W +");
}

// The handler's text stands first; for codes 4, 5 and 7 the name follows it.
TEST(PostfixConversionTest, ARewritingErrorTextHandlerKeepsTheName) {
  struct Row {
    const char* Formula;
    const char* Message;
  };
  // The blank before the name is added even when the handler empties the text, hence " BICO" with
  // its leading space. Code 6 carries no name, so an emptied text stays empty.
  const Row Rows[] = {
      {"SIN(1,2)", "Zu viele Parameter fuer SIN"},
      {"BICO(1)", " BICO"},
      {"Z", "Unbekannter Parameter Z"},
      {"+1", ""},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    // Rejects every new name, so that the formula "Z" ends in code 7.
    Q.OnValidateParameter = [](TQuorix*, std::string, bool& Valid) { Valid = false; };
    Q.OnGetErrorText = [](TQuorix*, int32_t Code, std::string& Text) {
      if (Code == 4) Text = "Zu viele Parameter fuer";
      if (Code == 7) Text = "Unbekannter Parameter";
      if (Code == 5 || Code == 6) Text.clear();
    };
    EXPECT_EQ(Convert(Q, R.Formula).Message, R.Message);
  }
}

TEST(PostfixConversionTest, ItemsCarryThePositionOfTheirToken) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"X", "Y"});
  // M1 A2 X3 (4 X5 ,6 2:7 )8 *9 -10 Y11 ^12 2:13
  ASSERT_EQ(Convert(Q, "MAX(X,2)*-Y^2").Code, 0);
  std::vector<int32_t> Positions;
  for (const auto& Item : Q.UPNList) Positions.push_back(Item->Position);
  // X 2 count MAX Y 2 POWER NEGATE *
  EXPECT_EQ(Positions, (std::vector<int32_t>{5, 7, 1, 1, 11, 13, 12, 10, 9})) << PrintPostfix(Q);

  // -1 (2 X3 )4 ^5 2:6: the NEGATE keeps the position of its "-"
  ASSERT_EQ(Convert(Q, "-(X)^2").Code, 0);
  // The second conversion has rebuilt UPNList, so the positions are collected afresh.
  Positions.clear();
  for (const auto& Item : Q.UPNList) Positions.push_back(Item->Position);
  EXPECT_EQ(Compact(Q), "X 2 POWER NEGATE");
  EXPECT_EQ(Positions, (std::vector<int32_t>{3, 6, 5, 1}));
}

TEST(PostfixConversionTest, ItemsCarryTheIndexOfTheirName) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"A", "B"});
  Q.Constants().Add("RATE", "0.5", 0.5L);
  ASSERT_EQ(Convert(Q, "B*PI+RATE^MIN(A,1)").Code, 0);
  // The place of PI is looked up, so the test does not depend on the order of ConstantList. The -1
  // makes the assertion below fail if the name is missing.
  int32_t PiIndex = -1;
  for (size_t I = 0; I < Q.ConstantList.size(); ++I) {
    if (Q.ConstantList[I]->Name == "PI") PiIndex = static_cast<int32_t>(I);
  }
  ASSERT_GE(PiIndex, 0);
  for (const auto& Item : Q.UPNList) {
    SCOPED_TRACE(Item->Text);
    // Kind decides which list an Index refers to: Parameters, ConstantList for built-in names such
    // as PI, the added Constants, or Functions. The remaining kinds carry 0.
    switch (Item->Kind) {
      case pkParameter: EXPECT_EQ(Item->Index, Item->Text == "A" ? 0 : 1); break;
      case pkKonstante: EXPECT_EQ(Item->Index, PiIndex); break;
      case pkConstant: EXPECT_EQ(Item->Index, 0); break;
      case pkFunction: EXPECT_EQ(Item->Index, Q.Functions.IndexOf(Item->Text)); break;
      default: EXPECT_EQ(Item->Index, 0); break;
    }
  }
  EXPECT_EQ(Compact(Q), "B PI * RATE A 1 2 MIN POWER +");
}

TEST(PostfixConversionTest, AFailedConversionLeavesNothingForTheNextOne) {
  TQuorix Q(nullptr);
  ASSERT_EQ(Convert(Q, "(1,2)*-3").Code, 3);
  // Shows that the failure really left something behind. The next conversion has to start with an
  // empty stack and an empty list, or the leftovers would end up in "1 2 +".
  EXPECT_FALSE(Q.OperatorStack.empty());
  ASSERT_EQ(Convert(Q, "1+2").Code, 0);
  EXPECT_EQ(Compact(Q), "1 2 +");
  EXPECT_TRUE(Q.OperatorStack.empty());
}

// Bad names in the list raise an exception instead of filling the error record. The check goes
// through the list in order, turning each name to upper case before testing it, and stops at the
// first bad one. With "a", "b,c", "d" the first two end up in upper case while "d" is never
// reached. The number in the message counts from 0.
TEST(PostfixConversionTest, ABadParameterNameRaisesAndLeavesTheErrorRecord) {
  struct Row {
    std::vector<std::string> Names;
    const char* Message;
    std::vector<std::string> After;  // the list after the raise
  };
  const Row Rows[] = {
      {{"X", "2Y"}, "Invalid character in Parameter 1 !", {"X", "2Y"}},
      {{"a", "b,c", "d"}, "Invalid character in Parameter 1 !", {"A", "B,C", "d"}},
      {{"x", ".b"}, "Invalid character in Parameter 1 !", {"X", ".B"}},
      {{"a b"}, "Invalid character in Parameter 0 !", {"A B"}},
      {{"x", "a+b"}, "Invalid character in Parameter 1 !", {"X", "A+B"}},
      {{"x-1"}, "Invalid character in Parameter 0 !", {"X-1"}},
      {{"x", "y*z"}, "Invalid character in Parameter 1 !", {"X", "Y*Z"}},
      {{"x", "y/z"}, "Invalid character in Parameter 1 !", {"X", "Y/Z"}},
      {{"x^2"}, "Invalid character in Parameter 0 !", {"X^2"}},
      {{"x", "f(x"}, "Invalid character in Parameter 1 !", {"X", "F(X"}},
      {{"x", "y", "g)"}, "Invalid character in Parameter 2 !", {"X", "Y", "G)"}},
      {{"x", ""}, "Invalid character in Parameter 1 !", {"X", ""}},
      {{"0"}, "Invalid character in Parameter 0 !", {"0"}},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Message);
    TQuorix Q(nullptr);
    // A valid formula, so only the names can cause the raise.
    Q.SetFormula("1+2");
    Q.Parameters().Clear();
    for (const std::string& Name : R.Names) Q.Parameters().Add(Name);
    // Recognizable values that the conversion must not touch when it raises.
    TQuorixError Error{11, 42, "kept"};
    try {
      Q.ConvertToUPN(Error);
      ADD_FAILURE() << "no EParametersError";
    } catch (const EParametersError& E) {
      EXPECT_EQ(E.Message(), R.Message);
    }
    EXPECT_EQ(Error.Code, 11);
    EXPECT_EQ(Error.Position, 42);
    EXPECT_EQ(Error.Message, "kept");
    ASSERT_EQ(Q.Parameters().Count(), static_cast<int32_t>(R.After.size()));
    for (size_t I = 0; I < R.After.size(); ++I) EXPECT_EQ(Q.Parameters()[static_cast<int32_t>(I)], R.After[I]);
  }
}

// Every name the tokenizer reads as one parameter passes the check.
TEST(PostfixConversionTest, EveryNameTheTokenizerReadsIsAllowed) {
  TQuorix Q(nullptr);
  Q.Parameters().Clear();
  // The last name is a single byte outside ASCII, which counts as a name character too.
  for (const char* Name : {"x.y", "A_B", "X9", "A.", "X..1", "$", "\xC4"}) Q.Parameters().Add(Name);
  TQuorixError Error;
  // The hex escape has to end the literal, since it would take in any hex digits that followed it.
  Q.SetFormula("x.y+A_B+X9+A.+X..1+$+\xC4");
  Q.ConvertToUPN(Error);
  EXPECT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Q.Parameters()[0], "X.Y");
  EXPECT_EQ(Q.Parameters().Count(), 7);  // all found, none appended
  EXPECT_EQ(Compact(Q), "X.Y A_B + X9 + A. + X..1 + $ + \xC4 +");
}

// A dotted name the formula introduced is appended to Parameters, and the
// next compile accepts it.
TEST(PostfixConversionTest, ADottedNameSurvivesTheNextCompile) {
  // The first conversion puts X.Y into Parameters, so the second one runs it through the name
  // check. If that check refused dots, a formula could compile once and then raise.
  TQuorix Q(nullptr);
  Q.Parameters().Clear();
  ASSERT_EQ(Convert(Q, "x.y*2").Code, 0);
  ASSERT_EQ(Q.Parameters().Count(), 1);
  EXPECT_EQ(Q.Parameters()[0], "X.Y");
  const TQuorixError Again = Convert(Q, "x.y*3");
  EXPECT_EQ(Again.Code, 0) << Again.Message;
  EXPECT_EQ(Compact(Q), "X.Y 3 *");
}

// Every "+" here sends the one before it to the output, giving X X + X + and so on. That makes
// 100000 operands and 99999 operators, 199999 items, with the last "+" at character 199998.
TEST(PostfixConversionTest, LongChainsAndDeepNestingConvertWithoutRecursion) {
  const int Terms = 100000;
  std::string Chain = "X";
  for (int I = 1; I < Terms; ++I) Chain += "+X";
  TQuorix Q(nullptr);
  ASSERT_EQ(Convert(Q, Chain).Code, 0);
  ASSERT_EQ(Q.UPNList.size(), static_cast<size_t>(2 * Terms - 1));
  EXPECT_EQ(Q.UPNList[1]->Text, "X");
  EXPECT_EQ(Q.UPNList[2]->Text, "+");
  EXPECT_EQ(Q.UPNList.back()->Text, "+");
  EXPECT_EQ(Q.UPNList.back()->Position, 2 * Terms - 2);

  // All 20000 brackets are open at the same time before the first one closes, and none of them may
  // reach the output.
  const int Depth = 20000;
  ASSERT_EQ(Convert(Q, std::string(Depth, '(') + "1" + std::string(Depth, ')')).Code, 0);
  EXPECT_EQ(Compact(Q), "1");

  // The nested calls close from the inside out, so the outermost SIN, at position 1, comes last.
  // SIN takes a fixed number of arguments and adds no count, which leaves one operand and 20000
  // functions.
  std::string Calls;
  for (int I = 0; I < Depth; ++I) Calls += "SIN(";
  Calls += "X" + std::string(Depth, ')');
  ASSERT_EQ(Convert(Q, Calls).Code, 0);
  ASSERT_EQ(Q.UPNList.size(), static_cast<size_t>(Depth + 1));
  EXPECT_EQ(Q.UPNList.front()->Text, "X");
  EXPECT_EQ(Q.UPNList.back()->Text, "SIN");
  EXPECT_EQ(Q.UPNList.back()->Position, 1);
}

}  // namespace
