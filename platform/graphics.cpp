// The bitmap canvas: Bresenham lines, rectangles, and PNG output via libpng.
#include "platform/graphics.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/sysutils.h"

namespace quorix {

// A negative size becomes 0, which leaves an empty buffer where every coordinate is out of range.
// The zero fill makes a new bitmap black.
TCanvas::TCanvas(int32_t Width, int32_t Height)
    : Width_(Width < 0 ? 0 : Width),
      Height_(Height < 0 ? 0 : Height),
      Pixels_(static_cast<size_t>(Width_) * static_cast<size_t>(Height_) * 3, 0) {}

// Clips each pixel by itself and does not notify, so LineTo and Rectangle can write many pixels
// and report one change at the end.
void TCanvas::Put(int32_t X, int32_t Y, TColor Color) {
  if (X < 0 || Y < 0 || X >= Width_ || Y >= Height_) return;
  // In a bitmap 10 wide, pixel (3, 2) starts at byte (2 * 10 + 3) * 3 = 69.
  uint8_t* P = &Pixels_[(static_cast<size_t>(Y) * static_cast<size_t>(Width_) + static_cast<size_t>(X)) * 3];
  P[0] = GetRValue(Color);
  P[1] = GetGValue(Color);
  P[2] = GetBValue(Color);
}

void TCanvas::Changed() const {
  // Calling an empty std::function would throw, so a canvas without a listener skips it.
  if (OnChange) OnChange();
}

TColor TCanvas::Pixels(int32_t X, int32_t Y) const {
  if (X < 0 || Y < 0 || X >= Width_ || Y >= Height_) return clBlack;
  const uint8_t* P = &Pixels_[(static_cast<size_t>(Y) * static_cast<size_t>(Width_) + static_cast<size_t>(X)) * 3];
  return RGB(P[0], P[1], P[2]);
}

void TCanvas::SetPixel(int32_t X, int32_t Y, TColor Color) {
  Put(X, Y, Color);
  Changed();
}

void TCanvas::MoveTo(int32_t X, int32_t Y) { PenPos_ = {X, Y}; }

void TCanvas::LineTo(int32_t X, int32_t Y) {
  // Bresenham over the major axis: one pixel per major step, the end pixel left out.
  const int32_t Dx = std::abs(X - PenPos_.X);
  const int32_t Dy = std::abs(Y - PenPos_.Y);
  const int32_t Sx = X >= PenPos_.X ? 1 : -1;
  const int32_t Sy = Y >= PenPos_.Y ? 1 : -1;
  int32_t Px = PenPos_.X;
  int32_t Py = PenPos_.Y;
  if (Dx >= Dy) {
    // Err's sign tells when to step the minor axis. From (0, 0) to (4, 2) it starts at 0 and the
    // pixels are (0, 0), (1, 0), (2, 1), (3, 1).
    int32_t Err = 2 * Dy - Dx;
    for (int32_t I = 0; I < Dx; ++I) {
      Put(Px, Py, Pen.Color);
      if (Err > 0) {
        Py += Sy;
        Err -= 2 * Dx;
      }
      Err += 2 * Dy;
      Px += Sx;
    }
  } else {
    int32_t Err = 2 * Dx - Dy;
    for (int32_t I = 0; I < Dy; ++I) {
      Put(Px, Py, Pen.Color);
      if (Err > 0) {
        Px += Sx;
        Err -= 2 * Dy;
      }
      Err += 2 * Dx;
      Py += Sy;
    }
  }
  // The pen moves even when the line is clipped or has no length.
  PenPos_ = {X, Y};
  Changed();
}

void TCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  if (X2 < X1) std::swap(X1, X2);
  if (Y2 < Y1) std::swap(Y1, Y2);
  if (X2 == X1 || Y2 == Y1) return;
  for (int32_t Y = Y1; Y < Y2; ++Y) {
    for (int32_t X = X1; X < X2; ++X) {
      // Rectangle(0, 0, 3, 3) has one brush pixel, (1, 1); a side of 1 or 2 leaves only outline.
      const bool Edge = X == X1 || X == X2 - 1 || Y == Y1 || Y == Y2 - 1;
      Put(X, Y, Edge ? Pen.Color : Brush.Color);
    }
  }
  Changed();
}

void TCanvas::SaveToPng(const std::string& Path) const {
  png_image Image;
  // libpng needs the structure zeroed, its opaque pointer null, before the fields are set.
  std::memset(&Image, 0, sizeof Image);
  Image.version = PNG_IMAGE_VERSION;
  Image.width = static_cast<png_uint_32>(Width_);
  Image.height = static_cast<png_uint_32>(Height_);
  Image.format = PNG_FORMAT_RGB;
  // The positive stride of Width_ * 3 means unpadded rows, top row first, as Pixels_ holds them.
  if (png_image_write_to_file(&Image, Path.c_str(), 0, Pixels_.data(), Width_ * 3, nullptr) == 0) {
    const std::string Reason = Image.message;
    png_image_free(&Image);
    throw EWriteError("Cannot write " + Path + ": " + Reason);
  }
}

}  // namespace quorix
