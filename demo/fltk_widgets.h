// The FLTK widgets that draw for themselves, and the display connection.
// Kept apart from the platform headers: FLTK's drawing header brings in the X
// headers, whose Screen, Time and Button1 clash with the library's names.
#pragma once

#include <FL/Enumerations.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>

#include <cstdint>
#include <functional>
#include <string>

// The form's font: a sans serif with a character height of about 10 pixels.
constexpr Fl_Font kFormFont = FL_HELVETICA;
constexpr Fl_Fontsize kFormFontSize = 11;

// A frame with its caption set into the top line.
class TGroupBoxWidget : public Fl_Group {
 public:
  TGroupBoxWidget(int X, int Y, int W, int H);

 protected:
  void draw() override;
};

// Shows a 24-bit RGB pixel buffer of the widget's size; nothing while the
// buffer is null.
class TBitmapWidget : public Fl_Widget {
 public:
  TBitmapWidget(int X, int Y, int W, int H, std::function<const uint8_t*()> Pixels);

 protected:
  void draw() override;

 private:
  std::function<const uint8_t*()> Pixels_;
};

// A read-only multi-line text with its own buffer.
Fl_Widget* NewTextDisplay(int X, int Y, int W, int H, bool ScrollBars);
void SetDisplayText(Fl_Widget* Memo, const std::string& Text);
