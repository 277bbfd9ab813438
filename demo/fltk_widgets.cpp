// Drawing of the group box, the bitmap and the message box, and the X
// display connection.
#include "demo/fltk_widgets.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <utility>
#include <vector>

#include "demo/fltk_window.h"

using namespace quorix;

// ------------------------------------------------------------------ widgets

TGroupBoxWidget::TGroupBoxWidget(int X, int Y, int W, int H) : Fl_Group(X, Y, W, H) {
  align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT);  // the parent must not draw the caption
}

void TGroupBoxWidget::draw() {
  // With just the child bit set, draw_children() updates the damaged children alone. Other damage
  // repaints the background first, which wipes the children, so the call at the end then draws
  // them all.
  if ((damage() & ~FL_DAMAGE_CHILD) == 0) {
    draw_children();  // only a child changed: leave the frame alone
    return;
  }
  fl_color(color());
  fl_rectf(x(), y(), w(), h());
  fl_font(labelfont(), labelsize());
  const int TextHeight = fl_height();
  // The frame starts half a text height down, so that its top line runs through the middle of the
  // caption, and is shortened by the same amount to keep the bottom edge in place. With y 8, h 129
  // and a text height of 14 it starts at 15 and is 122 high, ending at 137 = 8 + 129.
  const int FrameTop = y() + TextHeight / 2;
  fl_draw_box(FL_ENGRAVED_FRAME, x(), FrameTop, w(), h() - (FrameTop - y()), color());
  if (label() != nullptr) {
    // The caption's trailing blanks keep the frame line away from its text.
    const int TextWidth = static_cast<int>(fl_width(label()));
    // Painted over the frame in the background colour, this cuts the gap for the caption, so it
    // has to come after the frame and before the text.
    fl_color(color());
    fl_rectf(x() + 8, y(), TextWidth, TextHeight);
    fl_color(labelcolor());
    fl_draw(label(), x() + 8, y() + TextHeight - fl_descent());
  }
  draw_children();
}

TBitmapWidget::TBitmapWidget(int X, int Y, int W, int H, std::function<const uint8_t*()> Pixels)
    : Fl_Widget(X, Y, W, H), Pixels_(std::move(Pixels)) {}

void TBitmapWidget::draw() {
  // The source is asked again on each draw, so a buffer that appears or moves later is picked up.
  // It must hold w * h * 3 bytes with no padding between rows: 203211 bytes for a 337 x 201 image.
  const uint8_t* Pixels = Pixels_ ? Pixels_() : nullptr;
  if (Pixels != nullptr) fl_draw_image(Pixels, x(), y(), w(), h(), 3);
}

namespace {

// The buffer sits in a base that comes first, so that it is destroyed after
// the display, which lets go of it in its own destructor.
struct TOwnedTextBuffer {
  Fl_Text_Buffer Buffer;
};

class TTextDisplay : private TOwnedTextBuffer, public Fl_Text_Display {
 public:
  TTextDisplay(int X, int Y, int W, int H) : Fl_Text_Display(X, Y, W, H) { buffer(&Buffer); }
  Fl_Text_Buffer& Text() { return Buffer; }
};

}  // namespace

Fl_Widget* NewTextDisplay(int X, int Y, int W, int H, bool ScrollBars) {
  auto* Memo = new TTextDisplay(X, Y, W, H);
  Memo->textfont(kFormFont);
  Memo->textsize(kFormFontSize);
  Memo->color(FL_WHITE);
  if (!ScrollBars) Memo->scrollbar_width(0);
  return Memo;
}

void SetDisplayText(Fl_Widget* Memo, const std::string& Text) {
  // The cast is unchecked: Memo must come from NewTextDisplay. It has to be a static_cast, because
  // the widget is not the first base and the pointer needs adjusting. The new text replaces the
  // old, up to the first NUL.
  static_cast<TTextDisplay*>(Memo)->Text().text(Text.c_str());
}

// ------------------------------------------------------------------ display

bool OpenFltkDisplay() {
  // Opened here first: FLTK's own attempt ends the program when it fails.
  Display* Connection = XOpenDisplay(nullptr);
  if (Connection == nullptr) return false;
  // Hands the open connection to FLTK, which then does not try to open its own. This has to happen
  // before anything else makes FLTK need the display.
  fl_open_display(Connection);
  return true;
}

// -------------------------------------------------------------- message box

namespace {

// The standard icons of the message boxes.
class TDialogIcon : public Fl_Widget {
 public:
  TDialogIcon(int X, int Y, int W, int H, TMsgDlgType Type) : Fl_Widget(X, Y, W, H), Type_(Type) {}

 protected:
  void draw() override {
    const int Cx = x() + w() / 2;
    const int Cy = y() + h() / 2;
    switch (Type_) {
      case TMsgDlgType::mtError:
        fl_color(fl_rgb_color(210, 0, 0));
        fl_pie(x(), y(), w(), h(), 0, 360);
        fl_color(FL_WHITE);
        fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
        fl_line(Cx - 7, Cy - 7, Cx + 7, Cy + 7);
        fl_line(Cx - 7, Cy + 7, Cx + 7, Cy - 7);
        // The line style is global drawing state; without the reset, later widgets would draw with
        // the thick pen.
        fl_line_style(0);
        break;
      case TMsgDlgType::mtWarning:
        fl_color(fl_rgb_color(250, 210, 0));
        fl_polygon(Cx, y(), x() + w() - 1, y() + h() - 1, x(), y() + h() - 1);
        // The triangle is widest at the bottom, so the mark is moved 5 pixels below the centre of
        // the box.
        Symbol("!", FL_BLACK, 5);
        break;
      case TMsgDlgType::mtInformation:
      case TMsgDlgType::mtConfirmation:
        fl_color(fl_rgb_color(0, 70, 200));
        fl_pie(x(), y(), w(), h(), 0, 360);
        Symbol(Type_ == TMsgDlgType::mtInformation ? "i" : "?", FL_WHITE, 0);
        break;
      case TMsgDlgType::mtCustom:
        break;
    }
  }

 private:
  TMsgDlgType Type_;
  void Symbol(const char* Text, Fl_Color Color, int DownShift) {
    fl_color(Color);
    fl_font(FL_TIMES_BOLD, 24);
    fl_draw(Text, x(), y() + DownShift, w(), h(), FL_ALIGN_CENTER, nullptr, 0);
  }
};

const char* DialogTitle(TMsgDlgType Type) {
  switch (Type) {
    case TMsgDlgType::mtWarning: return "Warning";
    case TMsgDlgType::mtError: return "Error";
    case TMsgDlgType::mtInformation: return "Information";
    case TMsgDlgType::mtConfirmation: return "Confirmation";
    case TMsgDlgType::mtCustom: break;
  }
  return "example";  // the application's title
}

struct TDialogButton {
  TMsgDlgButtons Bit;
  const char* Caption;
  int Result;
};
// The order matters: it is the left-to-right order in the box, the first button present becomes
// the default, and the fallback to OK relies on index 2.
constexpr TDialogButton kDialogButtons[] = {
    {mbYes, "&Yes", mrYes},
    {mbNo, "&No", mrNo},
    {mbOK, "OK", mrOk},
    {mbCancel, "Cancel", mrCancel},
};

// An FLTK callback gets a single pointer, so this bundles what a click needs. It points at locals
// of FltkMessageDlg, which stay alive because that function waits until the box is closed.
struct TDialogClick {
  int* Result;
  int Value;
  Fl_Window* Dialog;
};

// Line breaks as FLTK draws them; "@" would otherwise start a symbol.
std::string DialogText(const std::string& Text) {
  std::string Shown;
  for (size_t I = 0; I < Text.size(); ++I) {
    // Only a CR directly before an LF is dropped; a lone one stays. "a\r\nb@c" becomes "a\nb@@c".
    if (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') continue;
    if (Text[I] == '@') Shown += '@';
    Shown += Text[I];
  }
  return Shown;
}

}  // namespace

// Sizes the box from the measured text, shows it and runs the event loop until it closes, so the
// caller blocks and gets an mr... value.
int FltkMessageDlg(const std::string& Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons) {
  constexpr int kMargin = 12;
  constexpr int kIconSize = 32;
  constexpr int kButtonWidth = 75;
  constexpr int kButtonHeight = 25;
  constexpr int kButtonGap = 8;
  constexpr Fl_Fontsize kTextSize = kFormFontSize + 1;

  const std::string Shown = DialogText(Text);
  // fl_measure uses the current font, so this must match the label font set below. A width of 0
  // going in means no wrapping: lines break just where the text does.
  fl_font(kFormFont, kTextSize);
  int TextWidth = 0;
  int TextHeight = 0;
  fl_measure(Shown.c_str(), TextWidth, TextHeight, 0);

  std::vector<const TDialogButton*> Row;
  for (const TDialogButton& B : kDialogButtons) {
    if (Buttons & B.Bit) Row.push_back(&B);
  }
  // Also keeps Row.front() valid below.
  if (Row.empty()) Row.push_back(&kDialogButtons[2]);  // OK

  const bool HasIcon = DlgType != TMsgDlgType::mtCustom;
  const int TextLeft = kMargin + (HasIcon ? kIconSize + kMargin : 0);
  const int TextBottom = kMargin + std::max(TextHeight, HasIcon ? kIconSize : 0);
  const int RowWidth = static_cast<int>(Row.size()) * (kButtonWidth + kButtonGap) - kButtonGap;
  // The widest of text, button row and 150 wins. An information box with OK and Cancel has
  // TextLeft 56 and RowWidth 2 * 83 - 8 = 158; a text 100 wide needs 168, the row 182, so the box
  // is 182 wide.
  const int Width = std::max({TextLeft + TextWidth + kMargin, RowWidth + 2 * kMargin, 150});
  const int Height = TextBottom + kMargin + kButtonHeight + kMargin;

  // Closing the box answers Cancel when there is one, else the first button.
  int Result = (Buttons & mbCancel) ? mrCancel : Row.front()->Result;
  // A group still open would adopt the dialog as its child. The dialog then becomes the current
  // group itself, so the widgets created up to end() are added to it and deleted with it.
  Fl_Group::current(nullptr);
  Fl_Window Dialog((Fl::w() - Width) / 2, (Fl::h() - Height) / 2, Width, Height, DialogTitle(DlgType));
  if (HasIcon) new TDialogIcon(kMargin, kMargin, kIconSize, kIconSize, DlgType);
  auto* Message = new Fl_Box(TextLeft, kMargin, TextWidth, TextBottom - kMargin);
  // label() keeps the pointer without copying; Shown is declared before Dialog and so outlives it.
  Message->label(Shown.c_str());
  Message->labelfont(kFormFont);
  Message->labelsize(kTextSize);
  Message->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);

  std::vector<TDialogClick> Clicks;
  Clicks.reserve(Row.size());  // the callbacks keep pointers into it
  int ButtonLeft = (Width - RowWidth) / 2;
  for (const TDialogButton* B : Row) {
    // The first button is the one that Enter presses.
    Fl_Button* Button = B == Row.front()
                            ? new Fl_Return_Button(ButtonLeft, TextBottom + kMargin, kButtonWidth, kButtonHeight)
                            : new Fl_Button(ButtonLeft, TextBottom + kMargin, kButtonWidth, kButtonHeight);
    Button->label(B->Caption);
    Button->labelfont(kFormFont);
    Button->labelsize(kTextSize);
    Clicks.push_back({&Result, B->Result, &Dialog});
    Button->callback(
        [](Fl_Widget*, void* Data) {
          auto* Click = static_cast<TDialogClick*>(Data);
          *Click->Result = Click->Value;
          // Hiding the box ends the wait loop below. Closing it by the window manager or Escape
          // hides it too, but leaves Result at its preset answer.
          Click->Dialog->hide();
        },
        &Clicks.back());
    ButtonLeft += kButtonWidth + kButtonGap;
  }
  Dialog.end();
  // Must be set before show(). Other windows get no input meanwhile, though Fl::wait() still
  // repaints them.
  Dialog.set_modal();
  Dialog.show();
  while (Dialog.shown()) Fl::wait();
  return Result;
}
