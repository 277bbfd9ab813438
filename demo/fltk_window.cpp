// The main form on screen: one FLTK widget per platform control. The controls
// stay the one source of truth: a click goes to the control (its Click), and
// the control's change hook brings the widget up to date.
#include "demo/fltk_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Round_Button.H>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "demo/example.h"
#include "demo/fltk_widgets.h"
#include "platform/controls.h"

using namespace quorix;

namespace {

// "@" would start a symbol in an FLTK label.
std::string LabelText(const std::string& Text) {
  std::string Shown;
  for (char C : Text) {
    if (C == '@') Shown += '@';
    Shown += C;
  }
  return Shown;
}

// Runs a handler; an exception that leaves it is shown as the platform's
// default handler does, instead of unwinding through FLTK.
void Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& E) {
    MessageDlg(E.what(), TMsgDlgType::mtError, mbOK, 0);
  }
}

template <class TClickable>
void ClickCallback(Fl_Widget*, void* Control) {
  Guarded([Control] { static_cast<TClickable*>(Control)->Click(); });
}

class TFormWindow {
 public:
  explicit TFormWindow(TForm& Form);
  ~TFormWindow();
  void Show() { Window_->show(); }

 private:
  std::unique_ptr<Fl_Double_Window> Window_;
  std::map<TControl*, Fl_Widget*> Widgets_;
  std::vector<TControl*> Controls_;

  static Fl_Widget* MakeWidget(TControl& Control, int X, int Y);
  void Mirror(TControl& Control);
};

TFormWindow::TFormWindow(TForm& Form) {
  Fl_Group::current(nullptr);
  Window_ = std::make_unique<Fl_Double_Window>(Form.Left, Form.Top, Form.Width, Form.Height);
  Window_->copy_label(Form.Caption().c_str());
  Window_->end();
  Window_->callback([](Fl_Widget* Window, void*) {
    // Escape does not close a form; the window's close button does.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    Window->hide();
  });

  // Components in creation order: a parent always comes before its children.
  for (int32_t I = 0; I < Form.ComponentCount(); ++I) {
    auto* Control = dynamic_cast<TControl*>(Form.Components(I));
    if (Control == nullptr) continue;
    int X = Control->Left;
    int Y = Control->Top;
    for (TControl* P = Control->Parent; P != nullptr && P != &Form; P = P->Parent) {
      X += P->Left;
      Y += P->Top;
    }
    Fl_Group* ParentGroup = Window_.get();
    if (Control->Parent != nullptr && Control->Parent != &Form) {
      ParentGroup = Widgets_.at(Control->Parent)->as_group();
    }
    Fl_Widget* Widget = MakeWidget(*Control, X, Y);
    Widget->labelfont(kFormFont);
    Widget->labelsize(kFormFontSize);
    ParentGroup->add(Widget);
    Widgets_[Control] = Widget;
    Controls_.push_back(Control);
    Mirror(*Control);
    Control->OnChange = [this](TControl& Changed) { Mirror(Changed); };
    Control->OnRepaint = [this](TControl& Painted) {
      // Paint now, without handling input: the handler is still running.
      Widgets_.at(&Painted)->redraw();
      Fl::flush();
    };
  }

  Screen().OnCursorChange = [this](TCursor Cursor) {
    Window_->cursor(Cursor == TCursor::crHourGlass ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    Fl::flush();
  };
}

TFormWindow::~TFormWindow() {
  // The controls outlive the widgets.
  for (TControl* Control : Controls_) {
    Control->OnChange = nullptr;
    Control->OnRepaint = nullptr;
  }
  Screen().OnCursorChange = nullptr;
}

Fl_Widget* TFormWindow::MakeWidget(TControl& Control, int X, int Y) {
  const int W = Control.Width;
  const int H = Control.Height;
  if (dynamic_cast<TGroupBox*>(&Control) != nullptr) {
    auto* Group = new TGroupBoxWidget(X, Y, W, H);
    Group->end();
    return Group;
  }
  if (auto* Button = dynamic_cast<TButton*>(&Control)) {
    auto* Widget = new Fl_Button(X, Y, W, H);
    Widget->callback(ClickCallback<TButton>, Button);
    return Widget;
  }
  if (dynamic_cast<TPanel*>(&Control) != nullptr) {
    auto* Box = new Fl_Box(FL_THIN_UP_BOX, X, Y, W, H, nullptr);
    Box->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    return Box;
  }
  // Radio buttons and check boxes as plain buttons: the control decides what
  // a click checks, and the widget shows it.
  if (auto* Radio = dynamic_cast<TRadioButton*>(&Control)) {
    auto* Widget = new Fl_Round_Button(X, Y, W, H);
    Widget->type(FL_NORMAL_BUTTON);
    Widget->callback(ClickCallback<TRadioButton>, Radio);
    return Widget;
  }
  if (auto* Check = dynamic_cast<TCheckBox*>(&Control)) {
    auto* Widget = new Fl_Check_Button(X, Y, W, H);
    Widget->type(FL_NORMAL_BUTTON);
    Widget->callback(ClickCallback<TCheckBox>, Check);
    return Widget;
  }
  if (auto* Memo = dynamic_cast<TMemo*>(&Control)) {
    return NewTextDisplay(X, Y, W, H, Memo->ScrollBars != TScrollStyle::ssNone);
  }
  if (auto* Image = dynamic_cast<TImage*>(&Control)) {
    return new TBitmapWidget(X, Y, W, H,
                             [Image]() { return Image->HasPicture() ? Image->Canvas().Data() : nullptr; });
  }
  return new Fl_Box(X, Y, W, H);
}

void TFormWindow::Mirror(TControl& Control) {
  Fl_Widget* Widget = Widgets_.at(&Control);
  if (auto* Memo = dynamic_cast<TMemo*>(&Control)) {
    std::string Text;
    for (int32_t I = 0; I < Memo->Lines().Count(); ++I) {
      if (I > 0) Text += '\n';
      Text += Memo->Lines()[I];
    }
    SetDisplayText(Widget, Text);
  } else if (dynamic_cast<TImage*>(&Control) == nullptr) {
    Widget->copy_label(LabelText(Control.Caption()).c_str());
  }
  if (auto* Radio = dynamic_cast<TRadioButton*>(&Control)) {
    static_cast<Fl_Button*>(Widget)->value(Radio->Checked() ? 1 : 0);
  } else if (auto* Check = dynamic_cast<TCheckBox*>(&Control)) {
    static_cast<Fl_Button*>(Widget)->value(Check->Checked() ? 1 : 0);
  }
  Widget->redraw();
}

}  // namespace

int RunFltkWindow(TForm1& Form) {
  FL_NORMAL_SIZE = kFormFontSize;
  TMessageHandler Previous = SetMessageHandler(FltkMessageDlg);
  int ExitCode = 0;
  {
    TFormWindow FormWindow(Form);
    FormWindow.Show();
    ExitCode = Fl::run();
  }
  SetMessageHandler(Previous);
  return ExitCode;
}
