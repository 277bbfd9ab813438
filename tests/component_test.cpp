// The component frame: normalisation, the not-compiled entries, error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "expect_throw_msg.h"
#include "message_recorder.h"
#include "platform/dialogs.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Only the space character is removed: a tab and a CR LF pair survive. Upper-casing covers just a
// to z.
TEST(ComponentTest, FormulaIsStoredWithoutBlanksInUpperCase) {
  struct Row {
    const char* Given;
    const char* Stored;
  };
  const Row Rows[] = {
      {"sin( x ) * 2", "SIN(X)*2"},
      {"a\tb", "A\tB"},
      {"x\r\ny", "X\r\nY"},
      {"   ", ""},
      {"\xe4x", "\xe4X"},  // bytes outside a..z stay as they are
  };
  TQuorix Q(nullptr);
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Given);
    Q.SetFormula(R.Given);
    EXPECT_EQ(Q.Formula(), R.Stored);
  }
}

TEST(ComponentTest, SetParametersUpperCasesEachLineOfTheSameListObject) {
  TQuorix Q(nullptr);
  // The address is taken before the assignment and compared after it: SetParameters fills the list
  // the component already has, so a reference obtained earlier still sees the new names.
  TStringList* Own = &Q.Parameters();
  Q.SetParameters(TStringList{"x", "Rate"});
  EXPECT_EQ(&Q.Parameters(), Own);
  ASSERT_EQ(Q.Parameters().Count(), 2);
  EXPECT_EQ(Q.Parameters()[0], "X");
  EXPECT_EQ(Q.Parameters()[1], "RATE");
}

TEST(ComponentTest, EntriesOfANewComponentShowTheNotCompiledMessage) {
  MessageRecorder Recorder;
  TQuorix Q(nullptr);
  Extended X = 1.0L;
  // Both entries can be called before any compile. They return 0 and report one message per call,
  // so the two calls here account for the two recorded messages.
  EXPECT_EQ(Q.Calc(&X, 0), 0.0L);
  EXPECT_EQ(Q.CalcNoParams(), 0.0L);
  ASSERT_EQ(Recorder.Messages.size(), 2u);
  for (const RecordedMessage& M : Recorder.Messages) {
    EXPECT_EQ(M.Text, "The formula has not been compiled yet,\r\nor an error has occured.");
    EXPECT_EQ(M.Type, TMsgDlgType::mtError);
    EXPECT_EQ(M.Buttons, mbOK);
  }
  EXPECT_FALSE(Q.IsCompiled());
}

TEST(ComponentTest, GetErrorTextGivesTheElevenMessages) {
  const char* Expected[] = {"",
                            "No matching open bracket !",
                            "Closing bracket expected !",
                            "Operator or function expected !",
                            "Too many parameters for",
                            "Not enough parameters for",
                            "Operator expected !",
                            "Unknown parameter",
                            "No value defined for parameter",
                            "Value conversion error",
                            "Formula not defined",
                            "Error in number constant",
                            ""};
  TQuorix Q(nullptr);
  // The loop runs one code past the last text. Codes 0 and 12 give an empty string, as do -1 and
  // 255 below, so a caller needs no range check of its own.
  for (int Code = 0; Code <= 12; ++Code) {
    SCOPED_TRACE(Code);
    EXPECT_EQ(Q.GetErrorText(Code), Expected[Code]);
  }
  EXPECT_EQ(Q.GetErrorText(-1), "");
  EXPECT_EQ(Q.GetErrorText(255), "");
}

TEST(ComponentTest, OnGetErrorTextReplacesTextsButIsNotAskedOutsideTheTable) {
  TQuorix Q(nullptr);
  std::vector<int32_t> Asked;
  // The handler receives the standard text in Text and may rewrite it in place. For code 4 it
  // finds "Too many parameters for" and leaves "E4:Too many parameters for".
  Q.OnGetErrorText = [&](TQuorix* Sender, int32_t Code, std::string& Text) {
    EXPECT_EQ(Sender, &Q);
    Asked.push_back(Code);
    Text = "E" + std::to_string(Code) + ":" + Text;
  };
  EXPECT_EQ(Q.GetErrorText(4), "E4:Too many parameters for");
  EXPECT_EQ(Q.GetErrorText(0), "");
  EXPECT_EQ(Q.GetErrorText(12), "");
  // Three texts were requested but only code 4 reached the handler. Codes 0 and 12 have no text to
  // replace and return empty without a call.
  EXPECT_EQ(Asked, std::vector<int32_t>{4});
}

TEST(ComponentTest, EmptyFormulaIsErrorTenAndStaysNotCompiled) {
  MessageRecorder Recorder;
  // The second text holds blanks only, which SetFormula strips, so both rows reach Compile as an
  // empty formula.
  for (const char* Text : {"", "   "}) {
    SCOPED_TRACE(Text);
    TQuorix Q(nullptr);
    Q.SetFormula(Text);
    // The record starts with wrong values in its fields, so the checks below pass only if Compile
    // overwrites code, position and message.
    TQuorixError Error{99, 7, "stale"};
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, 10);
    EXPECT_EQ(Error.Position, 0);
    EXPECT_EQ(Error.Message, "Formula not defined");
    EXPECT_EQ(Q.Calc(nullptr, -1), 0.0L);
  }
  // Compile reports through the error record and shows nothing. The two messages come from the one
  // Calc call made in each of the two rounds.
  EXPECT_EQ(Recorder.Messages.size(), 2u);
}

TEST(ComponentTest, NewNamesJoinParametersAndAreReadFromTheValues) {
  TQuorix Q(nullptr);
  // The list is emptied so that X can only come from the formula. With no validate handler set, an
  // unknown name is accepted and appended.
  Q.Parameters().Clear();
  Q.SetFormula("sin(x)");
  TQuorixError Error{5, 3, "stale"};
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  EXPECT_EQ(Error.Position, 0);
  EXPECT_EQ(Error.Message, "");
  ASSERT_EQ(Q.Parameters().Count(), 1);
  EXPECT_EQ(Q.Parameters()[0], "X");
  Extended X = 0.5L;
  EXPECT_EQ(Q.Calc(&X, 0), sinl(0.5L));
  // One piece of code serves both entries. Their function types differ, so the addresses can only
  // be compared after a cast to a plain pointer.
  EXPECT_EQ(reinterpret_cast<const void*>(Q.Calc), reinterpret_cast<const void*>(Q.CalcNoParams));
}

TEST(ComponentTest, ValidateHandlerDecidesAboutNewNames) {
  struct Row {
    bool Valid;
    uint8_t Code;
    int32_t Parameters;
  };
  // The list starts with X alone. A refused Z gives error 7 and leaves one parameter, while an
  // accepted Z gives no error and makes two.
  for (const Row R : {Row{false, 7, 1}, Row{true, 0, 2}}) {
    SCOPED_TRACE(R.Valid);
    TQuorix Q(nullptr);
    Q.SetParameters(TStringList{"x"});
    std::vector<std::string> Asked;
    Q.OnValidateParameter = [&](TQuorix* Sender, std::string Parameter, bool& Valid) {
      EXPECT_EQ(Sender, &Q);
      Asked.push_back(Parameter);
      Valid = R.Valid;
    };
    Q.SetFormula("x+z");
    TQuorixError Error;
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, R.Code);
    EXPECT_EQ(Q.Parameters().Count(), R.Parameters);
    EXPECT_EQ(Asked, std::vector<std::string>{"Z"});  // X is known: not asked
    if (!R.Valid) {
      // Positions count from 1: in the stored text "X+Z" the Z is the third character.
      EXPECT_EQ(Error.Position, 3);
      EXPECT_EQ(Error.Message, "Unknown parameter Z");
    }
  }
}

TEST(ComponentTest, GetParameterValueIsNeverCalled) {
  TQuorix Q(nullptr);
  bool Called = false;
  // The handler is set before the compile, so a call during either compiling or evaluating would
  // be noticed. X and Y get their values from the list passed to Evaluate: 2*3+1 is 7.
  Q.OnGetParameterValue = [&](TQuorix*, std::string, Extended&) { Called = true; };
  Q.SetFormula("x*y+1");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_EQ(Q.Evaluate({2.0L, 3.0L}), 7.0L);
  EXPECT_FALSE(Called);
}

// Evaluate packs only the values it is given; fewer than the parameters would
// let the code read beyond them.
TEST(ComponentTest, EvaluateRefusesFewerValuesThanParameters) {
  MessageRecorder Recorder;
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"x", "y"});
  // The weights make the order of the values visible: 3 and 4 give 34, whereas swapped values
  // would give 43.
  Q.SetFormula("x*10+y");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_THROW_MSG(Q.Evaluate({3.0L}), EParametersError, "Not enough values: 2 parameters, 1 given");
  // A bare {} selects the overload that takes values by position, as the message with its count of
  // given values shows.
  EXPECT_THROW_MSG(Q.Evaluate({}), EParametersError, "Not enough values: 2 parameters, 0 given");
  EXPECT_THROW_MSG(Q.EvaluateChecked({3.0L}), EParametersError,
                   "Not enough values: 2 parameters, 1 given");
  EXPECT_EQ(Q.Evaluate({3.0L, 4.0L}), 34.0L);
  EXPECT_EQ(Q.EvaluateChecked({3.0L, 4.0L}), 34.0L);
  // Values beyond the parameters are not read.
  EXPECT_EQ(Q.Evaluate({3.0L, 4.0L, 99.0L}), 34.0L);
  EXPECT_EQ(Q.EvaluateChecked({3.0L, 4.0L, 99.0L}), 34.0L);
  // Names the formula adds count as well: "z" joins the list when compiled.
  Q.SetFormula("x+y+z");
  // The list still holds X and Y from the first formula, and Z is appended as the third. Two
  // values were enough before this compile and are too few after it.
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_THROW_MSG(Q.Evaluate({1.0L, 2.0L}), EParametersError,
                   "Not enough values: 3 parameters, 2 given");
  EXPECT_EQ(Q.Evaluate({1.0L, 2.0L, 4.0L}), 7.0L);
  // A formula without parameters needs none; the not-compiled entry is reached
  // as before when nothing is compiled.
  TQuorix Plain(nullptr);
  Plain.SetFormula("2*3");
  Plain.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_EQ(Plain.Evaluate({}), 6.0L);
  // Values that are too few raise an exception and show no message, so the recorder must still be
  // empty at the end.
  EXPECT_TRUE(Recorder.Messages.empty());
}

// Values by name: a new formula on a reused component may order its
// parameters otherwise than the caller thinks (after y*x, y-x keeps Y first).
TEST(ComponentTest, EvaluateByNameDoesNotDependOnTheOrderOfParameters) {
  MessageRecorder Recorder;
  TQuorix Q(nullptr);
  Q.SetFormula("y*x");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  Q.SetFormula("y-x");
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  // Subtraction exposes a mix-up: y-x is 10-2, which is 8, while values assigned the wrong way
  // round would give -8.
  EXPECT_EQ(Q.Evaluate({{"x", 2.0L}, {"y", 10.0L}}), 8.0L);
  EXPECT_EQ(Q.Evaluate({{"Y", 10.0L}, {"X", 2.0L}}), 8.0L);  // any case, any order
  EXPECT_EQ(Q.EvaluateChecked({{"x", 2.0L}, {"y", 10.0L}}), 8.0L);
  struct Row {
    std::vector<TNamedValue> Values;
    const char* Message;
  };
  // One row for each way a set of names can fail to match: a parameter left out, a name the
  // formula lacks, and a name given twice. "x" and "X" count as the same name. With nothing given,
  // Y is reported because it comes first in the parameter list.
  const Row Rows[] = {
      {{{"x", 2.0L}}, "No value for parameter Y"},
      {{}, "No value for parameter Y"},
      {{{"x", 2.0L}, {"y", 1.0L}, {"z", 3.0L}}, "The formula has no parameter Z"},
      {{{"x", 2.0L}, {"X", 3.0L}, {"y", 1.0L}}, "Parameter X given twice"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Message);
    const TValuesByName Values(std::span<const TNamedValue>(R.Values));
    EXPECT_THROW_MSG(Q.Evaluate(Values), EParametersError, R.Message);
    EXPECT_THROW_MSG(Q.EvaluateChecked(Values), EParametersError, R.Message);
  }
  // Infinity minus infinity is an invalid operation. EvaluateChecked turns it into an exception,
  // where an unchecked x87 calculation with masked exceptions would yield a NaN.
  EXPECT_THROW_MSG(Q.EvaluateChecked({{"x", HUGE_VALL}, {"y", HUGE_VALL}}), EInvalidOp,
                   "Invalid floating point operation");
  TQuorix Plain(nullptr);
  Plain.SetFormula("2*3");
  Plain.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  // The type is written out because a bare {} would select the overload by position. An empty set
  // of names is valid for a formula without parameters.
  EXPECT_EQ(Plain.Evaluate(TValuesByName{}), 6.0L);
  EXPECT_THROW_MSG(Plain.Evaluate({{"x", 1.0L}}), EParametersError, "The formula has no parameter X");
  EXPECT_TRUE(Recorder.Messages.empty());
}

// The usual mistakes keep their code and message and get a hint.
TEST(ComponentTest, HintsForTheUsualMistakes) {
  struct Row {
    const char* Typed;
    int Code;
    const char* Hint;
  };
  const Row Rows[] = {
      {"x**2", 6, "'^' is the power operator"},
      {"pow(x,2)", 3, "the power function is POWER(x, y), or x^y"},
      {"foo(x)", 3, "FOO is not a function (ListFunctions lists them)"},
      {"1+sinus(x)", 3, "SINUS is not a function (ListFunctions lists them)"},
      {"x>0?1:2", 3, "a choice is IF(c, a, b)"},
      {"2\xC3\x97x", 3, "'\xC3\x97' (U+00D7) is no operator here: use '*'"},
      {"2 \xE2\x88\x97 x", 3, "'\xE2\x88\x97' (U+2217) is no operator here: use '*'"},
      {"x**2", 6, "'^' is the power operator"},
      {"sin(x", 2, ""},  // no usual mistake behind it
      {"1+*2", 6, ""},
  };
  // The hint depends on the typed text as well as on the code: "x**2" and "1+*2" both fail with
  // code 6, yet only the first gets a hint.
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Typed);
    TQuorix Q(nullptr);
    Q.AddStandardFunctions();
    Q.SetFormula(R.Typed);
    TQuorixError Error;
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, R.Code);
    EXPECT_EQ(Q.Hint(Error), R.Hint);
  }
  // Names that become parameters compile; rejected, they get the hint too.
  const Row Rejected[] = {
      {"x%2", 7, "the remainder is MOD(x, y)"},
      {"x&&y", 7, "'and' is AND(a, b)"},
      {"x||y", 7, "'or' is OR(a, b)"},
      {"x\xE2\x88\x92" "1", 7, "'\xE2\x88\x92' (U+2212) is no operator here: use '-'"},
      {"x!=1", 7, "'not equal' is a<>b"},
      {"x==1", 7, "'equal' is a=b"},
  };
  // The minus sign row above is written as two adjacent literals because a 1 directly after \x92
  // would be read as a further hex digit.
  for (const Row& R : Rejected) {
    SCOPED_TRACE(R.Typed);
    TQuorix Q(nullptr);
    Q.AddStandardFunctions();
    // Every new name is refused, so a compile that would otherwise accept the mistyped text as a
    // parameter ends with code 7.
    Q.OnValidateParameter = [](TQuorix*, std::string, bool& Valid) { Valid = false; };
    Q.SetFormula(R.Typed);
    TQuorixError Error;
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, R.Code);
    EXPECT_EQ(Q.Hint(Error), R.Hint);
    // The second argument only replaces the word ListFunctions in the hint about an unknown
    // function. These hints do not mention it and stay the same.
    EXPECT_EQ(Q.Hint(Error, "quorix functions"), R.Hint);
  }
  TQuorix Q(nullptr);
  Q.SetFormula("foo(x)");
  TQuorixError Error;
  Q.Compile(Error);
  EXPECT_EQ(Q.Hint(Error, "quorix functions"), "FOO is not a function (quorix functions lists them)");
  Q.SetFormula("x**2");  // no error, no hint
  // The stored formula would earn a hint, but the error passed in is a default one, and that alone
  // makes the result empty.
  EXPECT_EQ(Q.Hint(TQuorixError{}), "");
}

TEST(ComponentTest, AssigningTheSameFormulaEndsTheCompiledState) {
  MessageRecorder Recorder;
  TQuorix Q(nullptr);
  Q.SetFormula("1+2");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_EQ(Q.CalcNoParams(), 3.0L);
  EXPECT_TRUE(Recorder.Messages.empty());
  // The setter does not compare the new text with the old one. Even an identical formula discards
  // the token list, node list and tree and puts the entries back on the not-compiled routines, so
  // Compile must be called again.
  Q.SetFormula("1+2");
  EXPECT_FALSE(Q.IsCompiled());
  EXPECT_EQ(Q.CalcNoParams(), 0.0L);
  EXPECT_EQ(Recorder.Messages.size(), 1u);
  EXPECT_TRUE(Q.TokenList.empty());
  EXPECT_TRUE(Q.NodeList.empty());
  EXPECT_EQ(Q.TreeRoot, nullptr);
}

TEST(ComponentTest, CompilingTwiceGivesTheSameCodeFromAFreshStart) {
  TQuorix Q(nullptr);
  Q.SetFormula("max(x,2)*-y^2+sinh(x)");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  // The bytes are copied because the second compile writes its code into the component's buffer
  // again. Comparing against the buffer itself would prove nothing.
  const std::vector<uint8_t> First(Q.CodeBuffer, Q.CodeBuffer + Q.CodeLength);
  // A compiled formula keeps its postfix list and tree, not its tokens.
  EXPECT_TRUE(Q.TokenList.empty());
  // The sizes are noted so that a second compile which appended to the old lists, instead of
  // starting them afresh, would show up as a larger count.
  const size_t Items = Q.UPNList.size(), Nodes = Q.NodeList.size();
  EXPECT_GT(Items, 0u);
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0);
  EXPECT_EQ(std::vector<uint8_t>(Q.CodeBuffer, Q.CodeBuffer + Q.CodeLength), First);
  EXPECT_TRUE(Q.TokenList.empty());
  EXPECT_EQ(Q.UPNList.size(), Items);
  EXPECT_EQ(Q.NodeList.size(), Nodes);
  // The power binds tighter than the sign: with x=3 and y=2 the first term is max(3,2) * -(2^2) =
  // 3 * -4 = -12. Squaring -y instead would give +12.
  EXPECT_EQ(Q.Evaluate({3.0L, 2.0L}), -12.0L + sinhl(3.0L));
}

TEST(ComponentTest, ABadParameterNameRaisesAndLeavesTheRecordAlone) {
  TQuorix Q(nullptr);
  // "2y" starts with a digit and is therefore no valid name. The formula never uses it, but
  // Compile checks the list anyway, and the message counts entries from 0.
  Q.SetParameters(TStringList{"x", "2y"});
  Q.SetFormula("x");
  // A bad name in the list is raised as an exception and not written to the record, so these
  // values must survive the call unchanged.
  TQuorixError Error{42, 17, "kept"};
  try {
    Q.Compile(Error);
    FAIL() << "no exception";
  } catch (const EParametersError& E) {
    EXPECT_EQ(E.Message(), "Invalid character in Parameter 1 !");
  }
  EXPECT_EQ(Error.Code, 42);
  EXPECT_EQ(Error.Position, 17);
  EXPECT_EQ(Error.Message, "kept");
  EXPECT_FALSE(Q.IsCompiled());
}

// Every error the component reports, typed with blanks and in lower case:
// Position counts in the stored text, SourcePosition in the text as typed.
TEST(ComponentTest, SourcePositionCountsInTheTextAsTyped) {
  struct Row {
    const char* Typed;
    int Code;
    const char* Message;
    int32_t Position;
    int32_t SourcePosition;
  };
  const Row Rows[] = {
      {" (x) )", 1, "No matching open bracket !", 4, 6},
      {"sin( x", 2, "Closing bracket expected !", 6, 7},    // just past the last character typed
      {"sin( x   ", 2, "Closing bracket expected !", 6, 7},  // trailing blanks do not move it
      {"2 + 3 x", 3, "Operator or function expected !", 4, 7},
      {"2 3", 3, "Operator or function expected !", 2, 2},  // under the blank that joined them
      {"sin( 1 , 2 )", 4, "Too many parameters for SIN", 8, 12},
      {"max(  )", 5, "Not enough parameters for MAX", 5, 7},
      {"1 + * 2", 6, "Operator expected !", 3, 5},
      {"1 +  y", 7, "Unknown parameter Y", 3, 6},
      {"   ", 10, "Formula not defined", 0, 0},
      {"1 + 0x1g", 11, "Error in number constant", 3, 5},
  };
  // For "2 + 3 x" the stored text is "2+3X": the X is character 4 there and character 7 as typed.
  // An error at the end of the text lies one past the last character: "SIN(X" has five characters,
  // so Position is 6.
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Typed);
    TQuorix Q(nullptr);
    Q.SetParameters(TStringList{"x"});
    // Refusing new names lets the row with y end in error 7. X is in the list already and is
    // accepted without asking.
    Q.OnValidateParameter = [](TQuorix*, std::string, bool& Valid) { Valid = false; };
    Q.SetFormula(R.Typed);
    TQuorixError Error;
    Q.Compile(Error);
    EXPECT_EQ(Error.Code, R.Code);
    EXPECT_EQ(Error.Message, R.Message);
    EXPECT_EQ(Error.Position, R.Position);
    EXPECT_EQ(Error.SourcePosition, R.SourcePosition);
  }
  TQuorix Q(nullptr);
  Q.SetFormula("sin( x )");
  TQuorixError Error;
  Q.Compile(Error);
  EXPECT_EQ(Error.Code, 0);
  EXPECT_EQ(Error.SourcePosition, 0);
}

TEST(ComponentTest, AFailedCompileKeepsTheEntriesOnTheNotCompiledRoutines) {
  MessageRecorder Recorder;
  TQuorix Q(nullptr);
  Q.SetFormula("2*3");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_TRUE(Q.IsCompiled());
  Q.SetFormula("2*");
  // The failed compile must not leave the code of 2*3 callable. CalcNoParams then returns 0 with a
  // message, not the former result 6.
  Q.Compile(Error);
  EXPECT_NE(Error.Code, 0);
  EXPECT_FALSE(Q.IsCompiled());
  EXPECT_EQ(Q.CalcNoParams(), 0.0L);
  EXPECT_EQ(Recorder.Messages.size(), 1u);
}

TEST(ComponentStreamTest, FormulaParametersAndConstantsTravelWithTheForm) {
  TQuorix Source(nullptr);
  Source.Name = "Quorix1";
  Source.SetFormula("sin(x)*rate+k");
  Source.SetParameters(TStringList{"x", "rate"});
  // This constant is added without a text, and after the round trip its text reads "2.5", formed
  // from the value. The next one keeps its own text "2*pi" next to its value.
  Source.Constants().Add("k", "", 2.5L);
  Source.Constants().Add("tau", "2*pi", 6.283185307179586476925L);
  const std::vector<uint8_t> Form = WriteComponentData(Source);

  TQuorix Target(nullptr);
  ReadComponentData(Target, Form);
  EXPECT_EQ(Target.Name, "Quorix1");
  EXPECT_EQ(Target.Formula(), "SIN(X)*RATE+K");
  ASSERT_EQ(Target.Parameters().Count(), 2);
  EXPECT_EQ(Target.Parameters()[0], "X");
  EXPECT_EQ(Target.Parameters()[1], "RATE");
  ASSERT_EQ(Target.Constants().Count(), 2);
  EXPECT_EQ(Target.Constants().GetConstant(0)->Name, "K");
  EXPECT_EQ(Target.Constants().GetConstant(0)->Text, "2.5");
  EXPECT_EQ(Target.Constants().GetConstant(1)->Text, "2*pi");
  EXPECT_EQ(Target.Constants().GetConstant(1)->Value,
            Extended(6.283185307179586476925L));

  TQuorixError Error;
  Target.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  // The values follow the parameter list, X then RATE, while K is taken from the constants that
  // were read: sin(0.5)*4+2.5.
  EXPECT_EQ(Target.Evaluate({0.5L, 4.0L}), sinl(0.5L) * 4.0L + 2.5L);
}

TEST(ComponentStreamTest, AnEmptyConstantListIsStoredAsAnEmptyList) {
  TQuorix Q(nullptr);
  const std::vector<uint8_t> Form = WriteComponentData(Q);
  const std::string Items = "Constants.Items";
  // A property name is stored as one length byte, here 15, followed by its characters. The search
  // pattern is built the same way, with the bytes of the empty list after it.
  std::vector<uint8_t> Expected{static_cast<uint8_t>(Items.size())};
  Expected.insert(Expected.end(), Items.begin(), Items.end());
  Expected.insert(Expected.end(), {1, 0});
  const auto Found = std::search(Form.begin(), Form.end(), Expected.begin(), Expected.end());
  // The search must have succeeded before going on, because the next check advances the iterator
  // past the pattern, which is undefined from the end of the data.
  ASSERT_NE(Found, Form.end());
  // The properties end right after it, and so do the (absent) children.
  EXPECT_EQ(std::vector<uint8_t>(Found + static_cast<long>(Expected.size()), Form.end()),
            (std::vector<uint8_t>{0, 0}));
}

TEST(ComponentStreamTest, ATruncatedFormChangesNothing) {
  TQuorix Source(nullptr);
  Source.SetFormula("x+1");
  Source.SetParameters(TStringList{"x", "y"});
  const std::vector<uint8_t> Form = WriteComponentData(Source);
  // Cut runs from 0 to one less than the full size, so every incomplete prefix is tried, including
  // the one that lacks only the last byte.
  for (size_t Cut = 0; Cut < Form.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    TQuorix Target(nullptr);
    Target.SetFormula("kept");
    Target.SetParameters(TStringList{"a"});
    const std::vector<uint8_t> Part(Form.begin(), Form.begin() + static_cast<long>(Cut));
    EXPECT_THROW(ReadComponentData(Target, Part), EReadError);
    // In the longest prefixes the formula is complete and only later data is cut off. The old text
    // must still be there, so nothing may be assigned until the whole form has been read.
    EXPECT_EQ(Target.Formula(), "KEPT");
    ASSERT_EQ(Target.Parameters().Count(), 1);
    EXPECT_EQ(Target.Parameters()[0], "A");
  }
}

TEST(ComponentTest, OwnerDestroysTheComponent) {
  auto Owner = std::make_unique<TComponent>(nullptr);
  // There is no delete for this object: passing the owner to the constructor hands over ownership.
  // Q must not be used after Owner.reset().
  auto* Q = new TQuorix(Owner.get());
  EXPECT_EQ(Owner->ComponentCount(), 1);
  EXPECT_EQ(Owner->Components(0), Q);
  Owner.reset();  // must free Q; AddressSanitizer runs report a leak otherwise
}

}  // namespace
