// The main form: factorial timing, the lottery question, the plot of four
// trigonometric formulas and the function listing.
#include "demo/example.h"

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "demo/example_form_data.h"
#include "platform/dialogs.h"
#include "platform/sysutils.h"

using namespace quorix;

TForm1* Form1 = nullptr;

namespace {

// 2 pi as the nearest Extended value.
constexpr long double kTwoPi = 6.283185307179586476925286766559005768L;
constexpr long double kXMin = -kTwoPi;
constexpr long double kXMax = kTwoPi;
constexpr long double kYMin = -1.5L;
constexpr long double kYMax = 1.5L;
// 1754! is the largest factorial an Extended holds.
constexpr int kLastFactorial = 1754;

template <class TKind>
TKind* MakeControl(TForm1* Form, const char* ControlName, TControl* Parent, int32_t Left, int32_t Top,
                   int32_t Width, int32_t Height, const char* Caption) {
  auto* Control = new TKind(Form);
  Control->Name = ControlName;
  Control->Parent = Parent;
  Control->SetBounds(Left, Top, Width, Height);
  Control->SetCaption(Caption);
  return Control;
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
  Name = "Form1";
  SetBounds(248, 175, 770, 470);
  SetCaption("Example for TQuorix");

  // In tab order within each parent; Panel1 belongs to the form but lies
  // inside the frame of GroupBox1.
  GroupBox1 = MakeControl<TGroupBox>(this, "GroupBox1", this, 8, 8, 361, 129, "Faculty :  ");
  Button1 = MakeControl<TButton>(this, "Button1", GroupBox1, 13, 21, 148, 28, "Lottery 6 out of 49");
  Button2 = MakeControl<TButton>(this, "Button2", GroupBox1, 13, 53, 148, 28, "Faculty 1 to 1754");
  Panel1 = MakeControl<TPanel>(this, "Panel1", this, 22, 97, 331, 28, "Panel1");
  GroupBox2 = MakeControl<TGroupBox>(this, "GroupBox2", this, 8, 152, 361, 289, "Trigonometric functions :  ");
  Image1 = MakeControl<TImage>(this, "Image1", GroupBox2, 16, 56, 337, 201, "");
  RB1 = MakeControl<TRadioButton>(this, "RB1", GroupBox2, 16, 24, 57, 25, "sin(x)");
  RB2 = MakeControl<TRadioButton>(this, "RB2", GroupBox2, 64, 24, 57, 25, "cos(x)");
  RB3 = MakeControl<TRadioButton>(this, "RB3", GroupBox2, 120, 24, 81, 25, "sin(x)*cos(x)");
  RB4 = MakeControl<TRadioButton>(this, "RB4", GroupBox2, 208, 24, 129, 25, "sqrt(abs(x/2.5))*cos(x)");
  CheckBox1 = MakeControl<TCheckBox>(this, "CheckBox1", GroupBox2, 16, 264, 97, 17, "Clear on Draw");
  CheckBox1->SetChecked(true);
  GroupBox3 = MakeControl<TGroupBox>(this, "GroupBox3", this, 384, 8, 369, 433, "List of functions :  ");
  Memo1 = MakeControl<TMemo>(this, "Memo1", GroupBox3, 8, 24, 353, 401, "");
  Memo1->ScrollBars = TScrollStyle::ssBoth;
  Memo1->SetLines(TStringList{"Memo1"});

  Quorix1 = new TQuorix(this);
  ReadComponentData(*Quorix1, Quorix1FormData());

  Button1->OnClick = [this](TComponent* Sender) { Button1Click(Sender); };
  Button2->OnClick = [this](TComponent* Sender) { Button5Click(Sender); };
  RB1->OnClick = [this](TComponent* Sender) { RB1Click(Sender); };
  RB2->OnClick = [this](TComponent* Sender) { RB2Click(Sender); };
  RB3->OnClick = [this](TComponent* Sender) { RB3Click(Sender); };
  RB4->OnClick = [this](TComponent* Sender) { RB4Click(Sender); };
  OnCreate = [this](TComponent* Sender) { FormCreate(Sender); };

  OnCreate(this);
}

TForm1::~TForm1() { delete FunctionText; }

void TForm1::FormCreate(TComponent* /*Sender*/) {
  DrawAxes();
  FunctionText = new TStringList;
  Quorix1->ListFunctions(FunctionText);
  Memo1->SetLines(*FunctionText);
}

void TForm1::DrawAxes() {
  const int32_t W = Image1->Width;
  const int32_t H = Image1->Height;
  TCanvas& Canvas = Image1->Canvas();
  // The outline takes the current pen; the brush fills the rest.
  Canvas.Brush.Color = clBlack;
  Canvas.Rectangle(0, 0, W, H);
  Canvas.Pen.Color = clWhite;
  Canvas.MoveTo(W / 2, 0);
  Canvas.LineTo(W / 2, H);
  Canvas.MoveTo(0, H / 2);
  Canvas.LineTo(W, H / 2);
}

void TForm1::RB1Click(TComponent* /*Sender*/) {
  RB2->SetChecked(false);
  RB3->SetChecked(false);
  RB4->SetChecked(false);
  PlotFormula();
}

void TForm1::RB2Click(TComponent* /*Sender*/) {
  RB1->SetChecked(false);
  RB3->SetChecked(false);
  RB4->SetChecked(false);
  PlotFormula();
}

void TForm1::RB3Click(TComponent* /*Sender*/) {
  RB1->SetChecked(false);
  RB2->SetChecked(false);
  RB4->SetChecked(false);
  PlotFormula();
}

void TForm1::RB4Click(TComponent* /*Sender*/) {
  RB1->SetChecked(false);
  RB2->SetChecked(false);
  RB3->SetChecked(false);
  PlotFormula();
}

void TForm1::PlotFormula() {
  if (CheckBox1->Checked()) DrawAxes();

  const int32_t W = Image1->Width;
  const int32_t H = Image1->Height;
  const long double ScaleX = static_cast<long double>(W - 6) / (kXMax - kXMin);
  const long double ScaleY = static_cast<long double>(6 - H) / (kYMax - kYMin);
  const long double Step = 1.0L / ScaleX;
  // The nearest pixel, ties to even as the x87 rounds.
  auto PixelX = [&](long double X) { return static_cast<int32_t>(std::lrint(ScaleX * X + W / 2)); };
  auto PixelY = [&](long double Y) { return static_cast<int32_t>(std::lrint(ScaleY * Y + H / 2)); };

  TCanvas& Canvas = Image1->Canvas();
  Canvas.Pen.Color = clWhite;
  const bool Coloured = !CheckBox1->Checked();
  if (RB1->Checked()) {
    Quorix1->SetFormula(RB1->Caption());
    if (Coloured) Canvas.Pen.Color = clYellow;
  } else if (RB2->Checked()) {
    Quorix1->SetFormula(RB2->Caption());
    if (Coloured) Canvas.Pen.Color = clRed;
  } else if (RB3->Checked()) {
    Quorix1->SetFormula(RB3->Caption());
    if (Coloured) Canvas.Pen.Color = clBlue;
  } else {
    Quorix1->SetFormula(RB4->Caption());
    if (Coloured) Canvas.Pen.Color = clGreen;
  }

  Quorix1->Parameters().Clear();
  TQuorixError Error;
  Quorix1->Compile(Error);  // the formulas are fixed and compile; x becomes parameter 0

  // The x of every pixel column, stepped as the plot walks: the first point
  // twice (the pen moves there, then draws from there), on while x < xmax.
  std::vector<long double> Xs{kXMin};
  for (long double X = kXMin; X < kXMax; X += Step) Xs.push_back(X);
  std::vector<long double> Ys(Xs.size());
  std::vector<bool> Good(Xs.size(), true);
  // All columns in one bulk evaluation. Only a plot with a faulting point
  // goes again point by point, to learn which points keep the last height.
  bool Faulted = false;
  try {
    const long double* Columns[] = {Xs.data()};
    TBulkOptions Options;
    Options.Checked = true;
    Quorix1->CalcColumns(std::span(Columns), Xs.size(), Ys.data(), Options);
  } catch (const EMathError&) {
    Faulted = true;
  }
  for (size_t I = 0; Faulted && I < Xs.size(); ++I) {
    if (I == 0) {
      // The first point is not guarded: a fault here ends the plot.
      Ys[I] = Quorix1->EvaluateChecked({Xs[I]});
      continue;
    }
    try {
      Ys[I] = Quorix1->EvaluateChecked({Xs[I]});
    } catch (const EMathError&) {
      Good[I] = false;
    }
  }

  long double Y = Ys[0];
  if (!std::isfinite(Y)) throw EInvalidOp("Invalid floating point operation");
  Canvas.MoveTo(PixelX(Xs[0]), PixelY(Y));
  for (size_t I = 1; I < Xs.size(); ++I) {
    // A faulting point keeps the last good height; a NaN must never reach the
    // pixel arithmetic.
    if (Good[I] && std::isfinite(Ys[I])) Y = Ys[I];
    Canvas.LineTo(PixelX(Xs[I]), PixelY(Y));
  }
}

void TForm1::Button5Click(TComponent* /*Sender*/) {
  if (MessageDlg("We now calculate the faculties of 1 through 1754, displaying\r\n"
                 "the results in the PANEL below.\r\n\r\nHit OK to start.",
                 TMsgDlgType::mtInformation, mbOKCancel, 0) != mrOk) {
    return;
  }
  Quorix1->SetFormula("fact(x)");
  Quorix1->Parameters().Clear();
  Quorix1->Parameters().Add("x");
  TQuorixError Error;
  Quorix1->Compile(Error);

  Screen().SetCursor(TCursor::crHourGlass);
  const TDateTime CalcStart = Time();
  for (int I = 1; I <= kLastFactorial; ++I) Quorix1->Evaluate({static_cast<long double>(I)});
  const TDateTime CalcTime = Time() - CalcStart;

  const TDateTime DisplayStart = Time();
  for (int I = 1; I <= kLastFactorial; ++I) {
    const long double Value = Quorix1->Evaluate({static_cast<long double>(I)});
    Panel1->SetCaption("Fact(" + IntToStr(I) + ") = " + FloatToStrF(Value, TFloatFormat::ffGeneral, 20, 20));
    Panel1->Repaint();
  }
  // The display loop computes the same values again; only the rest counts.
  const TDateTime DisplayTime = Time() - DisplayStart - CalcTime;
  Screen().SetCursor(TCursor::crArrow);

  uint16_t Hour = 0, Min = 0, Sec = 0, CalcMSec = 0, DisplayMSec = 0;
  DecodeTime(CalcTime, Hour, Min, Sec, CalcMSec);
  DecodeTime(DisplayTime, Hour, Min, Sec, DisplayMSec);
  ShowMessage("Time needed for calculation : " + FormatLongTime(CalcTime) + ":" + IntToStr(CalcMSec) +
              "\r\n\r\n" + "Time needed for display : " + FormatLongTime(DisplayTime) + ":" +
              IntToStr(DisplayMSec) + "\r\n\r\n\r\n" + " (times in Hour:Min:Sec:MSec)");
}

void TForm1::Button1Click(TComponent* /*Sender*/) {
  Quorix1->SetFormula("BiCo(49,6)");
  Quorix1->Parameters().Clear();
  TQuorixError Error;
  Quorix1->Compile(Error);
  if (Error.Code != 0) {
    MessageDlg(Quorix1->Formula() + "\r\n" + IntToStr(Error.Position) + "\r\n" + Error.Message,
               TMsgDlgType::mtError, mbOK, 0);
    return;
  }
  const std::string Variations = FloatToStrF(Quorix1->CalcNoParams(), TFloatFormat::ffFixed, 20, 0);
  // The compiled formula reads no parameter; the two values are passed all the same.
  const std::string Probability =
      FloatToStrF(1.0L / Quorix1->Evaluate({49.0L, 6.0L}), TFloatFormat::ffFixed, 20, 15);
  MessageDlg("If you play a lottery where you take six balls\r\n"
             "out of a bowl with 49 numbered balls, how many\r\n"
             "different variations do exist ?\r\n"
             "(order not important)\r\n\r\n"
             "answer : the binominal coefficient (n over k)\r\n\r\n"
             "BiCo(49,6) = " +
                 Variations + "\r\n\r\n\r\n" + "What is the probability that you can tell the right" + "\r\n" +
                 "six balls in one guess ?" + "\r\n\r\n" + "answer : 1/BiCo(49,6) = " + Probability + "\r\n",
             TMsgDlgType::mtInformation, mbOK, 0);
}

void TForm1::formula1ValidateParameter(TQuorix* /*Sender*/, std::string /*Parameter*/, bool& Valid) {
  Valid = true;
}

void TForm1::formula1GetParameterValue(TQuorix* /*Sender*/, std::string Parameter, Extended& Value) {
  if (Parameter.empty()) return;
  if (Parameter[0] == 'K') Value = 6.0L;
  if (Parameter[0] == 'N') Value = 49.0L;
}
