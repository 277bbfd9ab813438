// The tokenizer: kinds, texts, values and positions of tokens, name resolution
// and the three errors it reports itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quorix/printers.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// What one token must look like. ExpectTokens compares all four fields, so a row that leaves out
// Value still demands zero: names, operators, brackets and commas are expected to carry 0, and
// numbers carry their value with an empty Text.
struct ExpectedToken {
  TPartKind Kind;
  std::string Text;
  // Counted from 1 in the formula. In "X+SIN(Y)" the tokens X, +, SIN and ( stand at 1, 2, 3 and
  // 6, because SIN takes up 3 to 5.
  int32_t Position;
  long double Value = 0.0L;
};

struct TokenRow {
  const char* Formula;
  std::vector<ExpectedToken> Tokens;
};

// Compares the whole token list in order. The size check is an ASSERT because the loop indexes
// both lists; when it fails, only this helper returns, so a caller's loop still goes on to its
// next row.
void ExpectTokens(const TQuorix& Q, const std::vector<ExpectedToken>& Expected) {
  SCOPED_TRACE("tokens:\n" + PrintTokens(Q));
  ASSERT_EQ(Q.TokenList.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I) {
    SCOPED_TRACE("token " + std::to_string(I));
    const TPreProcPart& Token = *Q.TokenList[I];
    EXPECT_EQ(Token.Kind, Expected[I].Kind);
    EXPECT_EQ(Token.Text, Expected[I].Text);
    EXPECT_EQ(Token.Position, Expected[I].Position);
    // An exact comparison with no tolerance: the ".3" left over from "1.5.3" must give the same
    // long double as the literal 0.3L.
    EXPECT_EQ(static_cast<long double>(Token.Value), Expected[I].Value);
  }
}

// Expected texts are in upper case even where the formula is not. No parameter is registered, so
// an unknown name such as XY is no error at this stage; it just becomes a pkParameter. A hex
// prefix counts only after a single leading zero: "0X1F" is 1*16+15 = 31, while "00X1" splits into
// the number 0 and the name X1 at 3.
TEST(TokenizerTest, TokensCarryKindTextValueAndPosition) {
  const TokenRow Rows[] = {
      {"sin(x)", {{pkFunction, "SIN", 1}, {pkOpenBracket, "", 4}, {pkParameter, "X", 5}, {pkCloseBracket, "", 6}}},
      // a registered name directly before "(" opens a call, whatever follows
      {"SIN(X", {{pkFunction, "SIN", 1}, {pkOpenBracket, "", 4}, {pkParameter, "X", 5}}},
      {"SIN()", {{pkFunction, "SIN", 1}, {pkOpenBracket, "", 4}, {pkCloseBracket, "", 5}}},
      {"SIN(", {{pkFunction, "SIN", 1}, {pkOpenBracket, "", 4}}},
      {"MAX()", {{pkFunction, "MAX", 1}, {pkOpenBracket, "", 4}, {pkCloseBracket, "", 5}}},
      {"SIN", {{pkParameter, "SIN", 1}}},
      {"SIN(XY", {{pkFunction, "SIN", 1}, {pkOpenBracket, "", 4}, {pkParameter, "XY", 5}}},
      {"SINX(1)", {{pkParameter, "SINX", 1}, {pkOpenBracket, "", 5}, {pkNumber, "", 6, 1.0L}, {pkCloseBracket, "", 7}}},
      {"X+SIN(Y)",
       {{pkParameter, "X", 1}, {pkOperator, "+", 2}, {pkFunction, "SIN", 3}, {pkOpenBracket, "", 6},
        {pkParameter, "Y", 7}, {pkCloseBracket, "", 8}}},
      {"PI*2", {{pkKonstante, "PI", 1}, {pkOperator, "*", 3}, {pkNumber, "", 4, 2.0L}}},
      {"PIX*2", {{pkParameter, "PIX", 1}, {pkOperator, "*", 4}, {pkNumber, "", 5, 2.0L}}},
      {"MAX(PI,2)",
       {{pkFunction, "MAX", 1}, {pkOpenBracket, "", 4}, {pkKonstante, "PI", 5}, {pkComma, "", 7},
        {pkNumber, "", 8, 2.0L}, {pkCloseBracket, "", 9}}},
      // LN is a function, LN2 a constant: "LN2" before "(" is no registered name
      {"LN2(X)", {{pkKonstante, "LN2", 1}, {pkOpenBracket, "", 4}, {pkParameter, "X", 5}, {pkCloseBracket, "", 6}}},
      {"LN(2)", {{pkFunction, "LN", 1}, {pkOpenBracket, "", 3}, {pkNumber, "", 4, 2.0L}, {pkCloseBracket, "", 5}}},
      {"X.Y+1", {{pkParameter, "X.Y", 1}, {pkOperator, "+", 4}, {pkNumber, "", 5, 1.0L}}},
      {"A_B^X1", {{pkParameter, "A_B", 1}, {pkOperator, "^", 4}, {pkParameter, "X1", 5}}},
      {"2X", {{pkNumber, "", 1, 2.0L}, {pkParameter, "X", 2}}},
      {"1.5.3", {{pkNumber, "", 1, 1.5L}, {pkNumber, "", 4, 0.3L}}},
      {"0X1F", {{pkNumber, "", 1, 31.0L}}},
      {"0x1f+1", {{pkNumber, "", 1, 31.0L}, {pkOperator, "+", 5}, {pkNumber, "", 6, 1.0L}}},
      {"00X1", {{pkNumber, "", 1, 0.0L}, {pkParameter, "X1", 3}}},
      {"(1+2", {{pkOpenBracket, "", 1}, {pkNumber, "", 2, 1.0L}, {pkOperator, "+", 3}, {pkNumber, "", 4, 2.0L}}},
      {"1,2", {{pkNumber, "", 1, 1.0L}, {pkComma, "", 2}, {pkNumber, "", 3, 2.0L}}},
      // an exponent that does not end leaves the name "E" and the operator
      {"2E", {{pkNumber, "", 1, 2.0L}, {pkParameter, "E", 2}}},
      {"2E*3", {{pkNumber, "", 1, 2.0L}, {pkParameter, "E", 2}, {pkOperator, "*", 3}, {pkNumber, "", 4, 3.0L}}},
      {"1.5E-", {{pkNumber, "", 1, 1.5L}, {pkParameter, "E", 4}, {pkOperator, "-", 5}}},
      {"2E+X", {{pkNumber, "", 1, 2.0L}, {pkParameter, "E", 2}, {pkOperator, "+", 3}, {pkParameter, "X", 4}}},
      {"1E3*.5", {{pkNumber, "", 1, 1000.0L}, {pkOperator, "*", 4}, {pkNumber, "", 5, 0.5L}}},
      {"-.", {{pkOperator, "-", 1}, {pkNumber, "", 2, 0.0L}}},
      {"\t", {{pkParameter, "\t", 1}}},
  };
  // One component serves all the rows, so tokens left over from one formula would break the size
  // check of the next.
  TQuorix Q(nullptr);
  for (const TokenRow& R : Rows) {
    SCOPED_TRACE(R.Formula);
    Q.SetFormula(R.Formula);
    TQuorixError Error;
    Q.Tokenize(Error);
    EXPECT_EQ(Error.Code, 0);
    ExpectTokens(Q, R.Tokens);
  }
}

// The kind tells where a constant came from: pkKonstante for ConstantList, pkConstant for the
// Constants property. Token values are 0 for both, so only the kind shows which PI was taken.
// "Rate" is found as "rate" and reported as RATE, while the longer name RATES must not match it.
TEST(TokenizerTest, NamesOfTheConstantsPropertyComeAfterConstantList) {
  TQuorix Q(nullptr);
  Q.Constants().Add("Rate", "0.5", 0.5L);
  Q.Constants().Add("PI", "3", 3.0L);  // shadowed by the built-in PI
  const TokenRow Rows[] = {
      {"rate*PI", {{pkConstant, "RATE", 1}, {pkOperator, "*", 5}, {pkKonstante, "PI", 6}}},
      {"RATES", {{pkParameter, "RATES", 1}}},
      {"MAX(RATE,1)",
       {{pkFunction, "MAX", 1}, {pkOpenBracket, "", 4}, {pkConstant, "RATE", 5}, {pkComma, "", 9},
        {pkNumber, "", 10, 1.0L}, {pkCloseBracket, "", 11}}},
  };
  for (const TokenRow& R : Rows) {
    SCOPED_TRACE(R.Formula);
    Q.SetFormula(R.Formula);
    TQuorixError Error;
    Q.Tokenize(Error);
    EXPECT_EQ(Error.Code, 0);
    ExpectTokens(Q, R.Tokens);
  }
}

// Taking the shorter name first would give PI at 1 and a leftover HALF at 3. PIHALF fills
// positions 1 to 6, which puts the minus at 7 and the separate PI at 8.
TEST(TokenizerTest, ALongerConstantNameWinsOverTheNameItContains) {
  TQuorix Q(nullptr);
  Q.AddConstant("PIHALF", "half of pi", 1.5707963267948966192L);
  Q.SetFormula("PIHALF-PI");
  TQuorixError Error;
  Q.Tokenize(Error);
  EXPECT_EQ(Error.Code, 0);
  ExpectTokens(Q, {{pkKonstante, "PIHALF", 1}, {pkOperator, "-", 7}, {pkKonstante, "PI", 8}});
}

struct ErrorRow {
  const char* Formula;
  int Code;
  // 0 for an empty or blank formula. Otherwise it counts from 1 and points at the unmatched
  // bracket, or at the first character of the bad number rather than the digit that spoils it:
  // "1+0X1.5" gives 3.
  int32_t Position;
  const char* Message;
  std::vector<ExpectedToken> TokensBefore;  // the tokens made before the failure stay
};

// In "(1))" the bracket at 3 closes the only open one, so the one at 4 fails and gets no token.
// 1.2E4932 lies just above the largest 80-bit value, about 1.19E4932.
TEST(TokenizerTest, ReportsEmptyFormulaUnmatchedBracketAndBadNumber) {
  const ErrorRow Rows[] = {
      {"", 10, 0, "Formula not defined", {}},
      {"   ", 10, 0, "Formula not defined", {}},
      {"2)", 1, 2, "No matching open bracket !", {{pkNumber, "", 1, 2.0L}}},
      {")", 1, 1, "No matching open bracket !", {}},
      {"(1))",
       1,
       4,
       "No matching open bracket !",
       {{pkOpenBracket, "", 1}, {pkNumber, "", 2, 1.0L}, {pkCloseBracket, "", 3}}},
      {"0X1G", 11, 1, "Error in number constant", {}},
      {"0XG", 11, 1, "Error in number constant", {}},
      {"0B102", 11, 1, "Error in number constant", {}},
      {"0O8", 11, 1, "Error in number constant", {}},
      {"1+0X1.5", 11, 3, "Error in number constant", {{pkNumber, "", 1, 1.0L}, {pkOperator, "+", 2}}},
      // a decimal literal beyond the Extended range, at its first character
      {"1E5000", 11, 1, "Error in number constant", {}},
      {"2*1.2E4932", 11, 3, "Error in number constant", {{pkNumber, "", 1, 2.0L}, {pkOperator, "*", 2}}},
  };
  for (const ErrorRow& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TQuorix Q(nullptr);
    int HandlerCalls = 0;
    // The handler leaves the text alone, so the built-in message must come through, and the
    // counter shows that each failure asks for its text exactly once.
    Q.OnGetErrorText = [&](TQuorix*, int32_t, std::string&) { ++HandlerCalls; };
    Q.SetFormula(R.Formula);
    TQuorixError Error;
    Q.Tokenize(Error);
    EXPECT_EQ(Error.Code, R.Code);
    EXPECT_EQ(Error.Position, R.Position);
    EXPECT_EQ(Error.Message, R.Message);
    EXPECT_EQ(HandlerCalls, 1);
    ExpectTokens(Q, R.TokensBefore);
  }
}

TEST(TokenizerTest, ClearsTheErrorRecordAndTheTokensOfTheLastCall) {
  TQuorix Q(nullptr);
  Q.SetFormula("1+2+3");
  // All three fields start out with non-default values, so a field that Tokenize never resets
  // shows up in the checks below.
  TQuorixError Error{11, 42, "stale"};
  Q.Tokenize(Error);
  EXPECT_EQ(Q.TokenList.size(), 5u);
  Q.SetFormula("X");
  Q.Tokenize(Error);
  EXPECT_EQ(Error.Code, 0);
  EXPECT_EQ(Error.Position, 0);
  EXPECT_EQ(Error.Message, "");
  ExpectTokens(Q, {{pkParameter, "X", 1}});
}

TEST(TokenizerTest, TheErrorTextPassesThroughTheHandler) {
  TQuorix Q(nullptr);
  // Text is passed by reference and what the handler stores there becomes Error.Message;
  // Error.Code remains 11.
  Q.OnGetErrorText = [](TQuorix* Sender, int32_t Code, std::string& Text) {
    EXPECT_NE(Sender, nullptr);
    Text = "Fehler " + std::to_string(Code);
  };
  Q.SetFormula("0X1G");
  TQuorixError Error;
  Q.Tokenize(Error);
  EXPECT_EQ(Error.Code, 11);
  EXPECT_EQ(Error.Message, "Fehler 11");
}

// A blank the setter leaves out may not join two operands into one: each
// row is a number or a name of every token kind with a blank inside it. The
// stored text reads back joined; the error stands where the second part
// begins, and SourcePosition under the blank as typed.
TEST(TokenizerTest, ABlankInsideANumberOrNameIsError3) {
  struct JointRow {
    const char* Typed;
    const char* Stored;
    int32_t Position;
    int32_t SourcePosition;
  };
  const JointRow Rows[] = {
      {"2 3", "23", 2, 2},                 // number
      {"1 000+1", "1000+1", 2, 2},         // number with a thousands blank
      {"1.5 e3", "1.5E3", 4, 4},           // number and its exponent
      {"0x 1f", "0X1F", 3, 3},             // hexadecimal number after its prefix
      {"x+1  2", "X+12", 4, 4},            // a run of blanks: the caret under its first
      {"s q r t(4)", "SQRT(4)", 2, 2},     // function
      {"sq rt(4)", "SQRT(4)", 3, 3},
      {"p i*2", "PI*2", 2, 2},             // built-in constant
      {"2*ra te", "2*RATE", 5, 5},         // constant of the Constants property
      {"x y", "XY", 2, 2},                 // parameter
      {"sin x", "SINX", 4, 4},
      {"  a b", "AB", 2, 4},               // leading blanks count in SourcePosition only
      {"1+pi x", "1+PIX", 5, 5},           // a constant name that runs on into a parameter
  };
  for (const JointRow& R : Rows) {
    SCOPED_TRACE(R.Typed);
    TQuorix Q(nullptr);
    Q.Constants().Add("Rate", "0.5", 0.5L);
    Q.SetFormula(R.Typed);
    EXPECT_EQ(Q.Formula(), R.Stored);
    TQuorixError Error;
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, 3);
    EXPECT_EQ(Error.Message, "Operator or function expected !");
    EXPECT_EQ(Error.Position, R.Position);
    EXPECT_EQ(Error.SourcePosition, R.SourcePosition);
    EXPECT_FALSE(Q.IsCompiled());
  }
}

// Blanks between tokens stay what they always were.
TEST(TokenizerTest, BlanksBetweenTokensAreHarmless) {
  struct HarmlessRow {
    const char* Typed;
    long double Value;  // at x = 2
  };
  const HarmlessRow Rows[] = {
      {"sin (x)", std::sin(2.0L)},  {"2 * x", 4.0L},     {"max( 1 , 2 )", 2.0L}, {"- x", -2.0L},
      {"  x  ", 2.0L},              {"x ^ 2", 4.0L},     {"( x ) + 1", 3.0L},    {"1 - -x", 3.0L},
      {"pi * x", 3.14159265358979323846L * 2.0L},
  };
  for (const HarmlessRow& R : Rows) {
    SCOPED_TRACE(R.Typed);
    TQuorix Q(nullptr);
    Q.SetFormula(R.Typed);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    EXPECT_EQ(Q.Evaluate({2.0L}), R.Value);
  }
}

// A function name stays a function however long the text before the next
// "(" is, and names far from any "(" are still parameters.
TEST(TokenizerTest, ALongChainOfNamesBeforeACall) {
  std::string Formula;
  const int Terms = 100000;
  for (int I = 0; I < Terms; ++I) Formula += "X+";
  Formula += "SIN(X)";
  TQuorix Q(nullptr);
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Tokenize(Error);
  ASSERT_EQ(Error.Code, 0);
  // Each "X+" gives two tokens and "SIN(X)" gives four: 2*100000+4 = 200004. The ASSERT guards the
  // fixed indexes used below.
  ASSERT_EQ(Q.TokenList.size(), static_cast<size_t>(2 * Terms + 4));
  EXPECT_EQ(Q.TokenList[0]->Kind, pkParameter);
  EXPECT_EQ(Q.TokenList[2 * Terms - 2]->Kind, pkParameter);
  const TPreProcPart& Sin = *Q.TokenList[2 * Terms];
  EXPECT_EQ(Sin.Kind, pkFunction);
  EXPECT_EQ(Sin.Text, "SIN");
  // Every token before SIN is one character long, so its position is its index plus one: index
  // 200000, position 200001.
  EXPECT_EQ(Sin.Position, 2 * Terms + 1);
}

}  // namespace
