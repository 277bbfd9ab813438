// Stand-in for the desktop class library's graphics unit: colours, pen and
// brush, and a canvas that draws into a 24-bit pixel buffer of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorix {

// A colour as the library keeps it: 0x00BBGGRR.
using TColor = uint32_t;

constexpr TColor RGB(uint8_t R, uint8_t G, uint8_t B) {
  return TColor{R} | (TColor{G} << 8) | (TColor{B} << 16);
}
constexpr uint8_t GetRValue(TColor Color) { return static_cast<uint8_t>(Color); }
constexpr uint8_t GetGValue(TColor Color) { return static_cast<uint8_t>(Color >> 8); }
constexpr uint8_t GetBValue(TColor Color) { return static_cast<uint8_t>(Color >> 16); }

constexpr TColor clBlack = RGB(0, 0, 0);
constexpr TColor clWhite = RGB(255, 255, 255);
constexpr TColor clYellow = RGB(255, 255, 0);
constexpr TColor clRed = RGB(255, 0, 0);
constexpr TColor clBlue = RGB(0, 0, 255);
constexpr TColor clGreen = RGB(0, 128, 0);

struct TPoint {
  int32_t X = 0;
  int32_t Y = 0;
};

struct TPen {
  TColor Color = clBlack;  // the library's default pen
};

struct TBrush {
  TColor Color = clWhite;  // the library's default brush
};

// A bitmap with its drawing operations. Pixels outside the bitmap are clipped.
// Width 1 pen only: that is all the program draws with.
class TCanvas {
 public:
  TCanvas(int32_t Width, int32_t Height);

  TPen Pen;
  TBrush Brush;

  int32_t Width() const { return Width_; }
  int32_t Height() const { return Height_; }
  TPoint PenPos() const { return PenPos_; }

  void MoveTo(int32_t X, int32_t Y);
  // Draws from the pen position to (X, Y) without the end pixel, as the
  // library does, so that joined segments do not draw their joints twice;
  // the pen position becomes (X, Y).
  void LineTo(int32_t X, int32_t Y);
  // Outline in the pen colour, inside in the brush colour; covers X1..X2-1
  // and Y1..Y2-1.
  void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  // clBlack for a pixel outside the bitmap.
  TColor Pixels(int32_t X, int32_t Y) const;
  void SetPixel(int32_t X, int32_t Y, TColor Color);

  // Rows top to bottom, three bytes R, G, B per pixel, no padding.
  const uint8_t* Data() const { return Pixels_.data(); }
  // Raises EWriteError when the file cannot be written.
  void SaveToPng(const std::string& Path) const;

  // Called after every drawing operation (a window repaints the image).
  std::function<void()> OnChange;

 private:
  int32_t Width_;
  int32_t Height_;
  TPoint PenPos_;
  std::vector<uint8_t> Pixels_;
  void Put(int32_t X, int32_t Y, TColor Color);
  void Changed() const;
};

}  // namespace quorix
