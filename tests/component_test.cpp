// The component frame: normalisation, the not-compiled entries, error texts.
#include <gtest/gtest.h>

#include "platform/dialogs.h"
#include "quorix/quorix.h"

namespace {

struct RecordedMessage {
  std::string Text;
  TMsgDlgType Type;
  TMsgDlgButtons Buttons;
};

// Records every message box instead of showing it.
class MessageRecorder {
 public:
  MessageRecorder() {
    Previous_ = SetMessageHandler([this](const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) {
      Messages.push_back({Text, Type, Buttons});
      return mrOk;
    });
  }
  ~MessageRecorder() { SetMessageHandler(Previous_); }
  std::vector<RecordedMessage> Messages;

 private:
  TMessageHandler Previous_;
};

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
  Q.OnGetErrorText = [&](TQuorix* Sender, int32_t Code, std::string& Text) {
    EXPECT_EQ(Sender, &Q);
    Asked.push_back(Code);
    Text = "E" + std::to_string(Code) + ":" + Text;
  };
  EXPECT_EQ(Q.GetErrorText(4), "E4:Too many parameters for");
  EXPECT_EQ(Q.GetErrorText(0), "");
  EXPECT_EQ(Q.GetErrorText(12), "");
  EXPECT_EQ(Asked, std::vector<int32_t>{4});
}

TEST(ComponentTest, OwnerDestroysTheComponent) {
  auto Owner = std::make_unique<TComponent>(nullptr);
  auto* Q = new TQuorix(Owner.get());
  EXPECT_EQ(Owner->ComponentCount(), 1);
  EXPECT_EQ(Owner->Components(0), Q);
  Owner.reset();  // must free Q; AddressSanitizer runs report a leak otherwise
}

}  // namespace
