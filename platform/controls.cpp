// The controls' state and the hooks through which a window layer follows it.
#include "platform/controls.h"

#include <utility>

namespace quorix {

// Stores the four numbers only; Changed() is not called, so OnChange does not fire.
void TControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
  Left = ALeft;
  Top = ATop;
  Width = AWidth;
  Height = AHeight;
}

void TControl::Changed() {
  if (OnChange) OnChange(*this);
}

void TControl::SetCaption(std::string Text) {
  // An equal text returns early, so OnChange fires only for a real change.
  if (Text == Caption_) return;
  Caption_ = std::move(Text);
  Changed();
}

void TControl::Repaint() {
  if (OnRepaint) OnRepaint(*this);
}

void TButton::Click() {
  if (OnClick) OnClick(this);
}

void TRadioButton::SetChecked(bool Value) {
  if (Value == Checked_) return;
  // Set before the siblings are cleared, so their OnChange hooks already see this button checked.
  Checked_ = Value;
  if (Value && Owner() != nullptr) {
    for (int32_t I = 0; I < Owner()->ComponentCount(); ++I) {
      auto* Sibling = dynamic_cast<TRadioButton*>(Owner()->Components(I));
      // Passing false skips the sibling loop in the nested call, so the recursion stops after one
      // level.
      if (Sibling != nullptr && Sibling != this && Sibling->Parent == Parent) Sibling->SetChecked(false);
    }
  }
  Changed();
}

void TRadioButton::Click() {
  // Clicking the checked button changes nothing, so it does not count as a click.
  if (Checked_) return;
  SetChecked(true);
  if (OnClick) OnClick(this);
}

void TCheckBox::SetChecked(bool Value) {
  if (Value == Checked_) return;
  Checked_ = Value;
  Changed();
}

void TCheckBox::Click() {
  // SetChecked runs first, so OnClick sees the new state.
  SetChecked(!Checked_);
  if (OnClick) OnClick(this);
}

void TMemo::SetLines(const TStringList& Source) {
  Lines_.Assign(Source);
  Changed();
}

TCanvas& TImage::Canvas() {
  if (!Canvas_) {
    // Takes the size at the first call; later calls return the same canvas, whatever Width and
    // Height have become.
    Canvas_ = std::make_unique<TCanvas>(Width, Height);
    Canvas_->OnChange = [this] { Changed(); };
  }
  return *Canvas_;
}

void TScreen::SetCursor(TCursor Value) {
  if (Value == Cursor_) return;
  Cursor_ = Value;
  if (OnCursorChange) OnCursorChange(Value);
}

TScreen& Screen() {
  // Created on the first call and shared by all callers.
  static TScreen TheScreen;
  return TheScreen;
}

}  // namespace quorix
