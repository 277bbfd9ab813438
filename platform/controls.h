// Stand-in for the desktop class library's controls: the state of each control
// (place, caption, checked, lines, picture) without any window system. A
// window layer mirrors them through the OnChange and OnRepaint hooks; without
// one, programs and tests drive the same objects headless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/classes.h"
#include "platform/graphics.h"

namespace quorix {

using TNotifyEvent = std::function<void(TComponent* Sender)>;

// Place and size are in pixels relative to Parent (the form for top-level controls).
class TControl : public TComponent {
 public:
  explicit TControl(TComponent* Owner) : TComponent(Owner) {}
  std::string ClassName() const override { return "TControl"; }

  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  TControl* Parent = nullptr;
  void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);

  const std::string& Caption() const { return Caption_; }
  void SetCaption(std::string Text);

  // Paints the control at once, before the handler that asks for it goes on.
  void Repaint();

  // Set by a window layer: the control's state changed / paint it now.
  std::function<void(TControl& Sender)> OnChange;
  std::function<void(TControl& Sender)> OnRepaint;

 protected:
  void Changed();

 private:
  std::string Caption_;
};

class TForm : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TForm"; }
  TNotifyEvent OnCreate;
};

class TButton : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TButton"; }
  TNotifyEvent OnClick;
  void Click();
};

class TGroupBox : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TGroupBox"; }
};

class TPanel : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TPanel"; }
};

// Checking a radio button unchecks the other radio buttons of its parent.
class TRadioButton : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TRadioButton"; }
  bool Checked() const { return Checked_; }
  void SetChecked(bool Value);
  TNotifyEvent OnClick;
  // What a click of the user does: check it, then OnClick; nothing when it
  // is checked already.
  void Click();

 private:
  bool Checked_ = false;
};

class TCheckBox : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TCheckBox"; }
  bool Checked() const { return Checked_; }
  void SetChecked(bool Value);
  TNotifyEvent OnClick;
  // What a click of the user does: toggle it, then OnClick.
  void Click();

 private:
  bool Checked_ = false;
};

enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TMemo"; }
  TScrollStyle ScrollBars = TScrollStyle::ssNone;
  const TStringList& Lines() const { return Lines_; }
  void SetLines(const TStringList& Source);  // replaces every line

 private:
  TStringList Lines_;
};

// An image with a bitmap canvas of its own size, created on first use.
class TImage : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TImage"; }
  TCanvas& Canvas();
  bool HasPicture() const { return Canvas_ != nullptr; }

 private:
  std::unique_ptr<TCanvas> Canvas_;
};

// Mouse cursors of the screen.
enum class TCursor { crDefault, crArrow, crHourGlass };

// The screen: the cursor shown over every window of the program.
class TScreen {
 public:
  TCursor Cursor() const { return Cursor_; }
  void SetCursor(TCursor Value);
  std::function<void(TCursor Value)> OnCursorChange;  // set by a window layer

 private:
  TCursor Cursor_ = TCursor::crDefault;
};

TScreen& Screen();

}  // namespace quorix
