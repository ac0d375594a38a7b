#include "ui/wizards/wizard_art.h"

#include <vector>

namespace ui::art {

using namespace platform::forms;

namespace {

constexpr TColor Rgb(int r, int g, int b) { return static_cast<TColor>(r | (g << 8) | (b << 16)); }

constexpr int kTextureSize = 64;
constexpr TColor kPaper = Rgb(237, 237, 247), kPaperFleck = Rgb(229, 229, 241), kPaperLight = Rgb(244, 244, 251);
constexpr TColor kSkyTop = Rgb(20, 40, 110), kSkyBottom = Rgb(90, 130, 200);
constexpr TColor kDiskBody = Rgb(200, 200, 210), kDiskShade = Rgb(120, 120, 140), kDiskEdge = Rgb(60, 60, 80);
constexpr TColor kOldPart = Rgb(0, 170, 0), kFreePart = Rgb(128, 128, 128), kNewPart = Rgb(255, 200, 0);

void Box(TCanvas& c, int l, int t, int r, int b, TColor color) {
  c.Brush.Color = color;
  c.FillRect(Rect(l, t, r, b));
}

int Mix(int a, int b, int step, int steps) { return a + (b - a) * step / steps; }

// A vertical blend from `top` to `bottom` over the whole bitmap.
void Blend(TBitmap& b, TColor top, TColor bottom) {
  const int h = b.Height();
  for (int y = 0; y < h; ++y) {
    const TColor row = Rgb(Mix(top & 0xFF, bottom & 0xFF, y, h), Mix(top >> 8 & 0xFF, bottom >> 8 & 0xFF, y, h),
                           Mix(top >> 16 & 0xFF, bottom >> 16 & 0xFF, y, h));
    Box(b.Canvas(), 0, y, b.Width(), y + 1, row);
  }
}

}  // namespace

TBitmap WizardTexture() {
  TBitmap b(kTextureSize, kTextureSize, kPaper);
  // Flecks on a fixed pseudo-random pattern: the same tile on every machine.
  unsigned seed = 12345;
  for (int i = 0; i < 180; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int x = static_cast<int>(seed >> 8) % kTextureSize;
    const int y = static_cast<int>(seed >> 20) % kTextureSize;
    b.SetPixel(x, y, i % 3 == 0 ? kPaperLight : kPaperFleck);
  }
  return b;
}

TBitmap CreateWizardPicture() {
  TBitmap b(kWizardPictureWidth, kWizardPictureHeight, kSkyBottom);
  Blend(b, kSkyTop, kSkyBottom);
  TCanvas& c = b.Canvas();
  // A disk drive seen from above, its platter a map of partitions.
  constexpr int left = 18, top = 70, right = 118, bottom = 210;
  Box(c, left + 4, top + 4, right + 4, bottom + 4, Rgb(10, 20, 60));
  Box(c, left, top, right, bottom, kDiskBody);
  c.Brush.Color = kDiskEdge;
  c.FrameRect(Rect(left, top, right, bottom));
  c.Pen.Color = kDiskShade;
  c.Brush.Color = Rgb(170, 170, 185);
  c.Ellipse(left + 8, top + 10, right - 8, top + 94);
  c.Brush.Color = kDiskEdge;
  c.Ellipse(left + 44, top + 46, left + 56, top + 58);
  // The partition strip: two old partitions, free space, and the new one arriving.
  constexpr int strip = bottom - 34;
  Box(c, left + 8, strip, left + 36, strip + 16, kOldPart);
  Box(c, left + 38, strip, left + 58, strip + 16, Rgb(0, 120, 0));
  Box(c, left + 60, strip, right - 8, strip + 16, kFreePart);
  Box(c, left + 62, strip + 2, right - 10, strip + 14, kNewPart);
  c.Brush.Color = kDiskEdge;
  c.FrameRect(Rect(left + 8, strip, right - 8, strip + 16));
  // A plus sign above the new partition.
  const int cx = (left + 62 + right - 10) / 2;
  Box(c, cx - 2, strip - 26, cx + 3, strip - 6, kNewPart);
  Box(c, cx - 10, strip - 18, cx + 11, strip - 13, kNewPart);
  return b;
}

}  // namespace ui::art
