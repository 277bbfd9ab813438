// The demonstration program's main form, driven headless through its controls.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "demo/example.h"
#include "demo/example_form_data.h"
#include "message_recorder.h"
#include "platform/dialogs.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"

using namespace quorix;

namespace {

// Returns the first component the owner holds under that name, or null. Ownership is not
// parentage: Image1 sits in GroupBox2 but is found through the form, because the form owns it.
TComponent* FindComponent(TComponent& Owner, const std::string& ComponentName) {
  for (int32_t I = 0; I < Owner.ComponentCount(); ++I) {
    if (Owner.Components(I)->Name == ComponentName) return Owner.Components(I);
  }
  return nullptr;
}

// The plot geometry of a 337 x 201 image, worked out independently of the form.
constexpr int kW = 337;
constexpr int kH = 201;
constexpr int kCx = kW / 2;  // 168, the vertical axis
constexpr int kCy = kH / 2;  // 100, the horizontal axis
// Pixels for y = 1. Rows count downwards, so a maximum of the sine lies in row 100 - 65 = 35 and a
// minimum in row 165.
constexpr int kAmplitude = 65;  // (201 - 6) / 3 pixels per unit of y
// Four pi span 331 pixels, about 26.3 per unit of x.
const double kScaleX = (kW - 6) / (4 * M_PI);

// Adds the axis column after scaling. For pi/2 this is 41.4 + 168, so column 209; for -3pi/2 it is
// 43.9, so column 44.
int ColumnOf(double X) { return static_cast<int>(std::lround(kScaleX * X + kCx)); }

// Columns inside the image's frame in which Color appears in Row.
std::vector<int> ColumnsWith(TCanvas& Canvas, int Row, TColor Color) {
  // The outermost columns are skipped because the frame takes the pen of an earlier drawing. The
  // vertical axis is not skipped: a search for white finds column kCx in every row where the axis
  // shows.
  std::vector<int> Columns;
  for (int X = 1; X < Canvas.Width() - 1; ++X) {
    if (Canvas.Pixels(X, Row) == Color) Columns.push_back(X);
  }
  return Columns;
}

// Every column of the list lies within Slack of one of the expected columns,
// and every expected column has a listed column within Slack.
void ExpectColumnsNear(const std::vector<int>& Columns, const std::vector<int>& Expected, int Slack) {
  // A fatal failure here leaves only this helper, not the calling test. The first loop rejects
  // stray pixels, the second missing ones; either alone would accept a partly wrong curve.
  ASSERT_FALSE(Columns.empty());
  for (int C : Columns) {
    bool Near = false;
    for (int E : Expected) Near = Near || std::abs(C - E) <= Slack;
    EXPECT_TRUE(Near) << "unexpected curve pixel in column " << C;
  }
  for (int E : Expected) {
    bool Found = false;
    for (int C : Columns) Found = Found || std::abs(C - E) <= Slack;
    EXPECT_TRUE(Found) << "no curve pixel near column " << E;
  }
}

// Colours other than black and white inside the frame of the image.
std::set<TColor> CurveColours(TCanvas& Canvas) {
  // White is left out because the axes are white. A curve drawn in white therefore gives an empty
  // set, which the sine test relies on.
  std::set<TColor> Colours;
  for (int Y = 1; Y < Canvas.Height() - 1; ++Y) {
    for (int X = 1; X < Canvas.Width() - 1; ++X) {
      const TColor C = Canvas.Pixels(X, Y);
      if (C != clBlack && C != clWhite) Colours.insert(C);
    }
  }
  return Colours;
}

// GoogleTest builds a new fixture for each test, so every test starts with an untouched form, and
// clicks in one test cannot affect another.
class DemoFormTest : public ::testing::Test {
 protected:
  TForm1 Form{nullptr};
  TCanvas& Canvas() { return Form.Image1->Canvas(); }
};

// ------------------------------------------------------------------- layout

TEST_F(DemoFormTest, ControlsStandAtTheirPlacesWithTheirCaptions) {
  struct Row {
    const char* Name;
    const char* Class;
    const char* Parent;
    int32_t Left, Top, Width, Height;
    const char* Caption;
  };
  // Panel1 is the row to watch. Its area, 22..353 by 97..125, lies inside GroupBox1's, 8..369 by
  // 8..137, yet its parent is the form. Moving it into the group box would break this row.
  const Row Rows[] = {
      {"GroupBox1", "TGroupBox", "Form1", 8, 8, 361, 129, "Faculty :  "},
      {"Button1", "TButton", "GroupBox1", 13, 21, 148, 28, "Lottery 6 out of 49"},
      {"Button2", "TButton", "GroupBox1", 13, 53, 148, 28, "Faculty 1 to 1754"},
      {"Panel1", "TPanel", "Form1", 22, 97, 331, 28, "Panel1"},
      {"GroupBox2", "TGroupBox", "Form1", 8, 152, 361, 289, "Trigonometric functions :  "},
      {"Image1", "TImage", "GroupBox2", 16, 56, 337, 201, ""},
      {"RB1", "TRadioButton", "GroupBox2", 16, 24, 57, 25, "sin(x)"},
      {"RB2", "TRadioButton", "GroupBox2", 64, 24, 57, 25, "cos(x)"},
      {"RB3", "TRadioButton", "GroupBox2", 120, 24, 81, 25, "sin(x)*cos(x)"},
      {"RB4", "TRadioButton", "GroupBox2", 208, 24, 129, 25, "sqrt(abs(x/2.5))*cos(x)"},
      {"CheckBox1", "TCheckBox", "GroupBox2", 16, 264, 97, 17, "Clear on Draw"},
      {"GroupBox3", "TGroupBox", "Form1", 384, 8, 369, 433, "List of functions :  "},
      {"Memo1", "TMemo", "GroupBox3", 8, 24, 353, 401, ""},
  };
  EXPECT_EQ(Form.Name, "Form1");
  EXPECT_EQ(Form.Caption(), "Example for TQuorix");
  EXPECT_EQ(Form.Left, 248);
  EXPECT_EQ(Form.Top, 175);
  EXPECT_EQ(Form.Width, 770);
  EXPECT_EQ(Form.Height, 470);
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    // The cast of a null pointer is null as well, so the check below stops both for a missing
    // component and for one that is not a control.
    auto* Control = dynamic_cast<TControl*>(FindComponent(Form, R.Name));
    ASSERT_NE(Control, nullptr);
    EXPECT_EQ(Control->ClassName(), R.Class);
    ASSERT_NE(Control->Parent, nullptr);
    EXPECT_EQ(Control->Parent->Name, R.Parent);
    EXPECT_EQ(Control->Left, R.Left);
    EXPECT_EQ(Control->Top, R.Top);
    EXPECT_EQ(Control->Width, R.Width);
    EXPECT_EQ(Control->Height, R.Height);
    EXPECT_EQ(Control->Caption(), R.Caption);
  }
  EXPECT_EQ(Form.Memo1->ScrollBars, TScrollStyle::ssBoth);
}

TEST_F(DemoFormTest, StartsWithClearOnDrawCheckedAndNoRadioButtonChecked) {
  EXPECT_TRUE(Form.CheckBox1->Checked());
  // With no button checked at the start, the first click on any of them is a change and so plots.
  for (TRadioButton* RB : {Form.RB1, Form.RB2, Form.RB3, Form.RB4}) {
    SCOPED_TRACE(RB->Name);
    EXPECT_FALSE(RB->Checked());
  }
}

TEST_F(DemoFormTest, Quorix1IsOwnedByTheFormAndReadFromItsStoredData) {
  // Compares pointers, not just names: the member and the component found through the owner must
  // be one object.
  ASSERT_EQ(FindComponent(Form, "Quorix1"), Form.Quorix1);
  EXPECT_EQ(Form.Quorix1->Owner(), &Form);
  EXPECT_EQ(Form.Quorix1->Constants().Count(), 0);
  // The form has handler methods for parameters, but they are not attached to the component. A
  // later test calls them directly.
  EXPECT_FALSE(Form.Quorix1->OnValidateParameter);
  EXPECT_FALSE(Form.Quorix1->OnGetParameterValue);
  EXPECT_FALSE(Form.Quorix1->OnGetErrorText);
}

TEST(DemoFormDataTest, StoredDataIsWhatTheWriterWritesForAFreshComponent) {
  TQuorix Fresh(nullptr);
  Fresh.Name = "Quorix1";
  // A byte-for-byte comparison, so a change to the writer's format also needs new stored form
  // data.
  EXPECT_EQ(WriteComponentData(Fresh), Quorix1FormData());
  // The constants are stored even when empty: the list begin and end bytes
  // just before the two end markers.
  const std::vector<uint8_t>& Data = Quorix1FormData();
  // Without this check, shorter data would put end() - 4 before the beginning of the vector.
  ASSERT_GE(Data.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(Data.end() - 4, Data.end()), (std::vector<uint8_t>{1, 0, 0, 0}));
}

// -------------------------------------------------------------------- start

TEST_F(DemoFormTest, MemoListsEveryFunctionInFourLines) {
  // Each function takes four lines: name, number of parameters, description and a blank one. 144
  // lines are thus 36 functions, and adding a function raises the count by 4.
  const TStringList& Lines = Form.Memo1->Lines();
  ASSERT_EQ(Lines.Count(), 144);
  EXPECT_EQ(Lines[0], "Function : SIN");
  EXPECT_EQ(Lines[1], "Number of Parameters : 1");
  EXPECT_EQ(Lines[2], "Description : Returns the sine of the angle x (x in radians).");
  EXPECT_EQ(Lines[3], "");
  // IndexOf gives -1 for text that is not found: the memo's own name must not remain among the
  // listing.
  EXPECT_EQ(Lines.IndexOf("Memo1"), -1);
}

TEST_F(DemoFormTest, ImageStartsBlackWithAWhiteCrossThroughItsCentre) {
  ASSERT_EQ(Canvas().Width(), kW);
  ASSERT_EQ(Canvas().Height(), kH);
  for (int Y = 0; Y < kH; ++Y) {
    for (int X = 0; X < kW; ++X) {
      const TColor Expected = (X == kCx || Y == kCy) ? clWhite : clBlack;
      // ASSERT rather than EXPECT, because a wrong background could otherwise report up to 337 *
      // 201 = 67737 failures.
      ASSERT_EQ(Canvas().Pixels(X, Y), Expected) << "pixel " << X << "," << Y;
    }
  }
}

// --------------------------------------------------------------------- plot

TEST_F(DemoFormTest, SineWithClearOnDrawIsWhiteWithOnePeriodOnEachSide) {
  // The click alone sets the formula and plots; there is no separate draw step. The caption is
  // "sin(x)", and the component returns it in upper case.
  Form.RB1->Click();
  EXPECT_TRUE(Form.RB1->Checked());
  EXPECT_EQ(Form.Quorix1->Formula(), "SIN(X)");
  EXPECT_TRUE(CurveColours(Canvas()).empty());

  // The extremes lie 65 pixels above and below the horizontal axis, and nothing beyond.
  for (int Y = 1; Y < kCy - kAmplitude; ++Y) EXPECT_EQ(ColumnsWith(Canvas(), Y, clWhite), std::vector<int>{kCx});
  // Rows 166 to 199, as rows 1 to 34 before: the only white pixel allowed is the one of the
  // vertical axis.
  for (int Y = kCy + kAmplitude + 1; Y < kH - 1; ++Y) {
    EXPECT_EQ(ColumnsWith(Canvas(), Y, clWhite), std::vector<int>{kCx});
  }
  // Maxima at -3pi/2 and pi/2, minima at -pi/2 and 3pi/2: one period on each side.
  std::vector<int> Top = ColumnsWith(Canvas(), kCy - kAmplitude, clWhite);
  std::vector<int> Bottom = ColumnsWith(Canvas(), kCy + kAmplitude, clWhite);
  // The axis is white in these rows too, and column 168 is near none of the expected extremes, so
  // it has to go before the comparison.
  std::erase(Top, kCx);
  std::erase(Bottom, kCx);
  // The curve is flat at its extremes. 65 * sin(x) rounds to 65 wherever the sine exceeds 64.5 /
  // 65, which is about 3.3 columns to each side of the peak; hence a slack of 4.
  ExpectColumnsNear(Top, {ColumnOf(-1.5 * M_PI), ColumnOf(0.5 * M_PI)}, 4);
  ExpectColumnsNear(Bottom, {ColumnOf(-0.5 * M_PI), ColumnOf(1.5 * M_PI)}, 4);

  // Column by column, the curve passes the height the sine gives there.
  for (int X = ColumnOf(-2 * M_PI) + 1; X < ColumnOf(2 * M_PI) - 1; ++X) {
    // The axis fills this column with white, so the curve cannot be told from it here.
    if (X == kCx) continue;
    SCOPED_TRACE(X);
    const int Expected = static_cast<int>(std::lround(kCy - kAmplitude * std::sin((X - kCx) / kScaleX)));
    // Start values outside the image: if the column holds no curve pixel, Highest stays at 201 and
    // the check against Expected + 1 fails.
    int Highest = kH, Lowest = -1;
    for (int Y = 1; Y < kH - 1; ++Y) {
      if (Y != kCy && Canvas().Pixels(X, Y) == clWhite) {
        Highest = std::min(Highest, Y);
        Lowest = std::max(Lowest, Y);
      }
    }
    if (std::abs(Expected - kCy) <= 1) continue;  // hidden in the axis
    // A steep part of the curve covers several rows in one column, so the test asks that the span
    // from Highest to Lowest reaches the expected row, give or take one pixel, rather than that
    // one pixel matches.
    EXPECT_LE(Highest, Expected + 1);
    EXPECT_GE(Lowest, Expected - 1);
  }
}

TEST_F(DemoFormTest, WithoutClearOnDrawTheCosineIsDrawnInRedOverTheSine) {
  Form.RB1->Click();
  // A row-by-row copy of the picture, pixel (X, Y) at Y * kW + X, to compare with after the second
  // plot.
  std::vector<TColor> Before(kW * kH);
  for (int Y = 0; Y < kH; ++Y) {
    for (int X = 0; X < kW; ++X) Before[static_cast<size_t>(Y * kW + X)] = Canvas().Pixels(X, Y);
  }

  // Must come before the click on RB2, which plots at once with the state the box has then.
  Form.CheckBox1->Click();
  ASSERT_FALSE(Form.CheckBox1->Checked());
  Form.RB2->Click();
  EXPECT_FALSE(Form.RB1->Checked());
  EXPECT_TRUE(Form.RB2->Checked());
  EXPECT_EQ(Form.Quorix1->Formula(), "COS(X)");

  EXPECT_EQ(CurveColours(Canvas()), std::set<TColor>{clRed});
  // Nothing was cleared: every pixel is what it was, or red now.
  for (int Y = 0; Y < kH; ++Y) {
    for (int X = 0; X < kW; ++X) {
      const TColor Now = Canvas().Pixels(X, Y);
      if (Now != clRed) {
        ASSERT_EQ(Now, Before[static_cast<size_t>(Y * kW + X)]) << "pixel " << X << "," << Y;
      }
    }
  }
  // The cosine peaks at -2pi, 0 and 2pi. Column kCx needs no removal this time, because the search
  // is for red and the axis is white.
  ExpectColumnsNear(ColumnsWith(Canvas(), kCy - kAmplitude, clRed), {ColumnOf(-2 * M_PI), kCx, ColumnOf(2 * M_PI)},
                    4);
  // The minima at -pi and pi fall in columns 85 and 251.
  ExpectColumnsNear(ColumnsWith(Canvas(), kCy + kAmplitude, clRed), {ColumnOf(-M_PI), ColumnOf(M_PI)}, 4);
  // The sine's maximum at pi/2 is still there.
  EXPECT_FALSE(ColumnsWith(Canvas(), kCy - kAmplitude, clWhite).empty());
}

TEST_F(DemoFormTest, EachFormulaHasItsColourWithoutClearOnDraw) {
  struct Row {
    const char* Name;
    TColor Colour;
    const char* Formula;
  };
  const Row Rows[] = {
      {"RB1", clYellow, "SIN(X)"},
      {"RB2", clRed, "COS(X)"},
      {"RB3", clBlue, "SIN(X)*COS(X)"},
      {"RB4", clGreen, "SQRT(ABS(X/2.5))*COS(X)"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    // A new form for each row: with clearing switched off, curves on a shared form would pile up
    // and the set would hold more than one colour.
    TForm1 Fresh(nullptr);
    Fresh.CheckBox1->Click();
    dynamic_cast<TRadioButton*>(FindComponent(Fresh, R.Name))->Click();
    EXPECT_EQ(Fresh.Quorix1->Formula(), R.Formula);
    EXPECT_EQ(CurveColours(Fresh.Image1->Canvas()), std::set<TColor>{R.Colour});
    // X occurs twice in the formulas of RB3 and RB4 but counts as one parameter.
    EXPECT_EQ(Fresh.Quorix1->Parameters().Count(), 1);
  }
}

// The plot evaluates all its pixel columns at once; its curve is, pixel for
// pixel, the one of evaluating point by point as the plot walks.
TEST_F(DemoFormTest, EachCurveIsThePointByPointCurve) {
  const long double TwoPi = 2 * static_cast<long double>(Extended::FromBits(0xC90FDAA22168C235ULL, 0x4000));
  const long double ScaleX = (kW - 6) / (2 * TwoPi);
  // Negative, -195 / 3 = -65, because y grows upwards and rows grow downwards.
  const long double ScaleY = (6 - kH) / 3.0L;
  // In the default rounding mode lrint takes ties to the even number, while lround in ColumnOf
  // takes them away from zero. The left end lies at about 168 - 165.5 = 2.5, right at such a tie,
  // so the rounding function and the low bits of X matter for an exact comparison.
  auto PixelX = [&](long double X) { return static_cast<int32_t>(std::lrint(ScaleX * X + kCx)); };
  auto PixelY = [&](long double Y) { return static_cast<int32_t>(std::lrint(ScaleY * Y + kCy)); };
  for (const char* Name : {"RB1", "RB2", "RB3", "RB4"}) {
    SCOPED_TRACE(Name);
    TForm1 Fresh(nullptr);
    auto* Button = dynamic_cast<TRadioButton*>(FindComponent(Fresh, Name));
    ASSERT_NE(Button, nullptr);
    Button->Click();

    TQuorix Reference(nullptr);
    // Taking the formula from the button's caption keeps the reference on the same expression as
    // the plot.
    Reference.SetFormula(Button->Caption());
    TQuorixError Error;
    Reference.Compile(Error);
    ASSERT_EQ(Error.Code, 0);
    // This canvas gets a background but no axes, so each white pixel inside its frame belongs to
    // the curve.
    TCanvas Expected(kW, kH);
    Expected.Brush.Color = clBlack;
    Expected.Pen.Color = clBlack;
    Expected.Rectangle(0, 0, kW, kH);
    Expected.Pen.Color = clWhite;
    long double X = -TwoPi;
    long double Y = Reference.EvaluateChecked({X});
    // The first pass of the loop evaluates the same point again; its LineTo goes from the point to
    // itself and draws nothing.
    Expected.MoveTo(PixelX(X), PixelY(Y));
    do {
      const long double Value = Reference.EvaluateChecked({X});
      // A value that is not finite has no row, so the line carries on at the last finite height.
      if (std::isfinite(Value)) Y = Value;
      Expected.LineTo(PixelX(X), PixelY(Y));
      // One pixel column per step. X is summed up, not computed as a multiple of the step, because
      // the rounding errors that gather in the sum can move a point to another pixel.
      X += 1 / ScaleX;
    } while (X < TwoPi);

    TCanvas& Plotted = Fresh.Image1->Canvas();
    int CurvePixels = 0;
    // Inside the frame, which takes the pen of whatever drew before.
    for (int Row = 1; Row < kH - 1; ++Row) {
      for (int Column = 1; Column < kW - 1; ++Column) {
        const bool Curve = Expected.Pixels(Column, Row) == clWhite;
        CurvePixels += Curve;
        if (Curve) {
          ASSERT_EQ(Plotted.Pixels(Column, Row), clWhite) << Column << "," << Row;
        } else if (Column != kCx && Row != kCy) {  // the axes are white too
          ASSERT_EQ(Plotted.Pixels(Column, Row), clBlack) << Column << "," << Row;
        }
      }
    }
    // Also keeps the comparison from passing on an empty reference curve.
    EXPECT_GT(CurvePixels, kW - 6);  // a line across the whole width
  }
}

TEST_F(DemoFormTest, ClickingTheCheckedRadioButtonAgainDoesNotPlot) {
  Form.RB1->Click();
  // Pixel (5, 5) lies on neither axis, and both curves are far from row 5 there, so only a
  // clearing plot can change it.
  Canvas().SetPixel(5, 5, clBlue);  // a plot with "Clear on Draw" would wipe it
  Form.RB1->Click();
  EXPECT_EQ(Canvas().Pixels(5, 5), clBlue);
  // The counter-check: a click that does plot wipes the mark, so its survival above means
  // something.
  Form.RB2->Click();
  EXPECT_EQ(Canvas().Pixels(5, 5), clBlack);
  EXPECT_FALSE(Form.RB1->Checked());
}

// ------------------------------------------------------------------ lottery

TEST_F(DemoFormTest, LotteryShowsTheBinomialCoefficientAndItsInverse) {
  MessageRecorder Recorder;
  Form.Button1->Click();
  // Fatal, because the next lines index the first message.
  ASSERT_EQ(Recorder.Messages.size(), 1u);
  EXPECT_EQ(Recorder.Messages[0].Text,
            "If you play a lottery where you take six balls\r\n"
            "out of a bowl with 49 numbered balls, how many\r\n"
            "different variations do exist ?\r\n"
            "(order not important)\r\n\r\n"
            "answer : the binominal coefficient (n over k)\r\n\r\n"
            "BiCo(49,6) = 13983816\r\n\r\n\r\n"
            "What is the probability that you can tell the right\r\n"
            "six balls in one guess ?\r\n\r\n"
            "answer : 1/BiCo(49,6) = 0.000000071511238\r\n");
  EXPECT_EQ(Recorder.Messages[0].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(Recorder.Messages[0].Buttons, mbOK);
  // The button works on the same component as the plots and leaves its formula there. Both
  // arguments are literals, so no parameters remain.
  EXPECT_EQ(Form.Quorix1->Formula(), "BICO(49,6)");
  EXPECT_EQ(Form.Quorix1->Parameters().Count(), 0);
}

// ---------------------------------------------------------------- factorial

// The product 1 * 2 * ... * N in 80 bits.
long double Factorial(int N) {
  // N = 1 skips the loop and gives 1. 1754 is the last N that fits: 1754! is above 1E4930, and
  // times 1755 it would pass the 80-bit maximum of about 1.19E4932.
  long double Product = 1;
  for (int I = 2; I <= N; ++I) Product *= I;
  return Product;
}

TEST_F(DemoFormTest, FacultyShowsEveryValueInThePanelAndTheTimes) {
  MessageRecorder Recorder;
  std::vector<std::string> Captions;
  std::vector<TCursor> CursorAtRepaint;
  // Caption and cursor are recorded during the run, since afterwards only the last caption and the
  // restored cursor can be seen.
  Form.Panel1->OnRepaint = [&](TControl& Panel) {
    Captions.push_back(Panel.Caption());
    CursorAtRepaint.push_back(Screen().Cursor());
  };
  Form.Button2->Click();
  // The handler refers to local variables, while the form is a fixture member and outlives them,
  // so it is detached before they go.
  Form.Panel1->OnRepaint = nullptr;

  ASSERT_EQ(Recorder.Messages.size(), 2u);
  EXPECT_EQ(Recorder.Messages[0].Text,
            "We now calculate the faculties of 1 through 1754, displaying\r\n"
            "the results in the PANEL below.\r\n\r\n"
            "Hit OK to start.");
  EXPECT_EQ(Recorder.Messages[0].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(Recorder.Messages[0].Buttons, mbOKCancel);

  // The times differ from run to run, so only their form is checked. The milliseconds are not
  // padded and may have one to three digits.
  const std::regex Timing(
      "Time needed for calculation : \\d\\d:\\d\\d:\\d\\d:\\d{1,3}\r\n\r\n"
      "Time needed for display : \\d\\d:\\d\\d:\\d\\d:\\d{1,3}\r\n\r\n\r\n"
      " \\(times in Hour:Min:Sec:MSec\\)");
  EXPECT_TRUE(std::regex_match(Recorder.Messages[1].Text, Timing)) << Recorder.Messages[1].Text;
  EXPECT_EQ(Recorder.Messages[1].Type, TMsgDlgType::mtCustom);
  EXPECT_EQ(Recorder.Messages[1].Buttons, mbOK);

  // One repaint per value, in order, under the hourglass.
  ASSERT_EQ(Captions.size(), 1754u);
  const struct {
    int N;
    const char* Text;
  } Exact[] = {
      {1, "Fact(1) = 1"},
      {10, "Fact(10) = 3628800"},
      {20, "Fact(20) = 2432902008176640000"},
      {25, "Fact(25) = 1.5511210043330985984E25"},  // 25! = 2^22 * an odd 62-bit number: exact
  };
  for (const auto& Row : Exact) {
    SCOPED_TRACE(Row.N);
    // Values start at N = 1, so the caption of N is at index N - 1. 20! has 19 digits and is shown
    // in full; 25! has 26 and appears with an exponent.
    EXPECT_EQ(Captions[static_cast<size_t>(Row.N - 1)], Row.Text);
  }
  for (TCursor Cursor : CursorAtRepaint) ASSERT_EQ(Cursor, TCursor::crHourGlass);
  EXPECT_EQ(Screen().Cursor(), TCursor::crArrow);

  const std::string Prefix = "Fact(1754) = ";
  const std::string& Last = Form.Panel1->Caption();
  EXPECT_EQ(Last, Captions.back());
  ASSERT_EQ(Last.substr(0, Prefix.size()), Prefix);
  const std::string Number = Last.substr(Prefix.size());
  EXPECT_TRUE(std::regex_match(Number, std::regex("1\\.\\d{19}E4930"))) << Number;
  const long double Shown = std::strtold(Number.c_str(), nullptr);
  const long double Expected = Factorial(1754);
  // Each of the 1753 multiplications rounds by at most 2^-64 of the value, together about 1E-16,
  // so the limit leaves room for the reference's own error.
  EXPECT_LT(std::fabs(Shown / Expected - 1), 1e-15L);
}

TEST_F(DemoFormTest, CancelBeforeTheFacultyRunDoesNothing) {
  // The recorder answers the opening question with Cancel.
  MessageRecorder Recorder(mrCancel);
  // Gives the component a formula that a started run would replace; SIN(X) still being there shows
  // that the run never began.
  Form.RB1->Click();
  const TCursor Cursor = Screen().Cursor();
  bool Repainted = false;
  Form.Panel1->OnRepaint = [&](TControl&) { Repainted = true; };
  Form.Button2->Click();
  Form.Panel1->OnRepaint = nullptr;
  ASSERT_EQ(Recorder.Messages.size(), 1u);
  EXPECT_EQ(Recorder.Messages[0].Buttons, mbOKCancel);
  EXPECT_EQ(Form.Quorix1->Formula(), "SIN(X)");
  EXPECT_EQ(Form.Panel1->Caption(), "Panel1");
  EXPECT_FALSE(Repainted);
  EXPECT_EQ(Screen().Cursor(), Cursor);
}

// ------------------------------------------------------------ unconnected

TEST_F(DemoFormTest, UnconnectedParameterHandlersDoWhatTheySayWhenCalled) {
  // Starts as false, so the true below can only come from the handler.
  bool Valid = false;
  Form.formula1ValidateParameter(Form.Quorix1, "ANYTHING", Valid);
  EXPECT_TRUE(Valid);
  const struct {
    const char* Name;
    long double Start;
    long double Result;
  } Rows[] = {{"K", 1, 6}, {"KX", 1, 6}, {"N", 1, 49}, {"X", 1, 1}, {"", 2, 2}};
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    Extended Value = Row.Start;
    // X and the empty name keep their start value. The empty name starts at 2, so a handler that
    // wrote 1 for unknown names would be noticed.
    Form.formula1GetParameterValue(Form.Quorix1, Row.Name, Value);
    EXPECT_EQ(static_cast<long double>(Value), Row.Result);
  }
}

// ------------------------------------------------------------------- canvas

TEST(CanvasTest, LineToLeavesOutTheEndPixelAndMovesThePen) {
  struct Row {
    TPoint From, To;
    std::vector<TPoint> Drawn;
  };
  // In the row to (4, 2) the exact line passes halfway between two pixels at X = 1 and X = 3,
  // heights 0.5 and 1.5; the pixels expected there are the ones with the smaller Y, 0 and 1. A
  // line of no length draws nothing.
  const Row Rows[] = {
      {{1, 1}, {4, 1}, {{1, 1}, {2, 1}, {3, 1}}},
      {{2, 4}, {2, 1}, {{2, 4}, {2, 3}, {2, 2}}},
      {{0, 0}, {3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
      {{0, 0}, {4, 2}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {{3, 3}, {3, 3}, {}},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::to_string(R.To.X) + "," + std::to_string(R.To.Y));
    TCanvas Canvas(6, 6);
    Canvas.Pen.Color = clWhite;
    Canvas.MoveTo(R.From.X, R.From.Y);
    Canvas.LineTo(R.To.X, R.To.Y);
    EXPECT_EQ(Canvas.PenPos().X, R.To.X);
    EXPECT_EQ(Canvas.PenPos().Y, R.To.Y);
    int WhiteCount = 0;
    for (int Y = 0; Y < 6; ++Y) {
      for (int X = 0; X < 6; ++X) WhiteCount += Canvas.Pixels(X, Y) == clWhite;
    }
    // The count and the list together fix the picture: as many white pixels as listed, and each
    // listed one white, leaves no room for extra ones.
    EXPECT_EQ(WhiteCount, static_cast<int>(R.Drawn.size()));
    for (const TPoint& P : R.Drawn) EXPECT_EQ(Canvas.Pixels(P.X, P.Y), clWhite) << P.X << "," << P.Y;
  }
}

TEST(CanvasTest, RectangleOutlinesWithThePenAndFillsWithTheBrush) {
  TCanvas Canvas(6, 5);
  Canvas.Pen.Color = clRed;
  Canvas.Brush.Color = clBlue;
  Canvas.Rectangle(1, 1, 5, 4);  // covers 1..4 x 1..3
  for (int Y = 0; Y < 5; ++Y) {
    for (int X = 0; X < 6; ++X) {
      SCOPED_TRACE(std::to_string(X) + "," + std::to_string(Y));
      const bool Inside = X >= 1 && X <= 4 && Y >= 1 && Y <= 3;
      const bool Edge = Inside && (X == 1 || X == 4 || Y == 1 || Y == 3);
      // Ten pixels form the red edge, and only (2, 2) and (3, 2) are left for the blue filling.
      // Everything outside keeps the black of a new canvas.
      EXPECT_EQ(Canvas.Pixels(X, Y), Edge ? clRed : Inside ? clBlue : clBlack);
    }
  }
}

TEST(CanvasTest, SaveToPngKeepsSizeAndColours) {
  TCanvas Canvas(7, 3);
  Canvas.SetPixel(0, 0, clYellow);
  Canvas.SetPixel(6, 2, clGreen);
  // The process id keeps test programs running at the same time from writing to the same file.
  const std::string Path =
      (std::filesystem::temp_directory_path() / ("canvas_test_" + std::to_string(::getpid()) + ".png")).string();
  Canvas.SaveToPng(Path);

  png_image Image;
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call.
  std::memset(&Image, 0, sizeof Image);
  Image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&Image, Path.c_str()), 0) << Image.message;
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it: 7 * 3 pixels of 3 bytes are 63 bytes.
  Image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> Pixels(PNG_IMAGE_SIZE(Image));
  ASSERT_NE(png_image_finish_read(&Image, nullptr, Pixels.data(), 0, nullptr), 0) << Image.message;
  std::filesystem::remove(Path);
  EXPECT_EQ(Image.width, 7u);
  EXPECT_EQ(Image.height, 3u);
  // The first and the last pixel check the order of rows as well as of colour bytes: with red and
  // blue swapped, yellow would read 0, 255, 255.
  EXPECT_EQ(std::vector<uint8_t>(Pixels.begin(), Pixels.begin() + 3), (std::vector<uint8_t>{255, 255, 0}));
  EXPECT_EQ(std::vector<uint8_t>(Pixels.end() - 3, Pixels.end()), (std::vector<uint8_t>{0, 128, 0}));
  // The red byte of pixel (1, 0), which was never set and must still be black.
  EXPECT_EQ(Pixels[3], 0);
}

TEST(CanvasTest, SaveToPngIntoAMissingDirectoryRaisesEWriteError) {
  TCanvas Canvas(2, 2);
  // Holds only as long as no such directory exists on the machine that runs the test.
  EXPECT_THROW(Canvas.SaveToPng("/nonexistent-directory/x.png"), EWriteError);
}

}  // namespace
