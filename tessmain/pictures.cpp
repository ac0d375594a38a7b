/*
 * Paints the list pictures and the wizard's side picture with canvas calls, each on a new bitmap
 * returned by value. Box, Line and Drive set the colours they need and leave them set, so code
 * that draws directly on the canvas sets its own first. Later shapes cover earlier ones, which
 * makes the order of the calls part of the picture.
 */
#include "tessmain/pictures.h"

namespace tessmain::art {

using namespace platform::forms;

namespace {

// Red goes in the low byte: Rgb(0, 96, 192) gives 0xC06000. Parts must be 0 to 255, since nothing
// is masked.
constexpr TColor Rgb(int r, int g, int b) { return static_cast<TColor>(r | (g << 8) | (b << 16)); }

constexpr int kSize = kSmallPictureSize;
constexpr int kSideWidth = 136, kSideHeight = 265;

// Right and bottom are exclusive: a box from y to y + 1 is one row.
void Box(TCanvas& c, int l, int t, int r, int b, TColor color) {
  c.Brush.Color = color;
  c.FillRect(Rect(l, t, r, b));
}

// The end point is not drawn, so callers pass one pixel beyond the last they want.
void Line(TCanvas& c, int x0, int y0, int x1, int y1, TColor color) {
  c.Pen.Color = color;
  c.MoveTo(x0, y0);
  c.LineTo(x1, y1);
}

// A drive seen from the front, its letter on its label, at (left, top).
void Drive(TCanvas& c, int left, int top, const char* letter, TColor label) {
  constexpr int w = 84, h = 40;
  // The shadow comes first; the body then covers all but a strip three pixels wide at the right
  // and foot.
  Box(c, left + 3, top + 3, left + w + 3, top + h + 3, Rgb(20, 30, 70));
  Box(c, left, top, left + w, top + h, Rgb(205, 205, 215));
  c.Brush.Color = Rgb(70, 70, 90);
  c.FrameRect(Rect(left, top, left + w, top + h));
  Box(c, left + 8, top + 10, left + 40, top + 30, label);
  Box(c, left + 60, top + 28, left + 66, top + 32, Rgb(0, 190, 0));
  // A clear brush keeps the label's colour behind the letter.
  c.Brush.Style = TBrushStyle::bsClear;
  c.Font.SetName("Arial");
  c.Font.SetHeight(-14);
  c.Font.SetStyle(fsBold);
  c.Font.SetColor(clBlack);
  c.TextOut(left + 12, top + 12, letter);
  // Box sets only the brush's colour, not its style, so the solid style is put back here.
  c.Brush.Style = TBrushStyle::bsSolid;
}

}  // namespace

TBitmap CheckPicture(bool checked) {
  TBitmap b(kSize, kSize, clWhite);
  TCanvas& c = b.Canvas();
  // A sunken box of 13 x 13, its inside white.
  Line(c, 1, 13, 1, 1, Rgb(128, 128, 128));
  Line(c, 1, 1, 14, 1, Rgb(128, 128, 128));
  Line(c, 2, 12, 2, 2, Rgb(0, 0, 0));
  Line(c, 2, 2, 13, 2, Rgb(0, 0, 0));
  Line(c, 1, 14, 14, 14, Rgb(223, 223, 223));
  Line(c, 14, 14, 14, 0, Rgb(223, 223, 223));
  Line(c, 2, 13, 13, 13, Rgb(192, 192, 192));
  Line(c, 13, 13, 13, 1, Rgb(192, 192, 192));
  if (checked) {
    // Three strokes, each one pixel lower, make a thick tick: the first runs from (4, 7) through
    // (6, 9) towards (11, 4).
    for (int i = 0; i < 3; ++i) {
      Line(c, 4, 7 + i, 6, 9 + i, clBlack);
      Line(c, 6, 9 + i, 11, 4 + i, clBlack);
    }
  }
  return b;
}

TBitmap FilePicture() {
  TBitmap b(kSize, kSize, clWhite);
  TCanvas& c = b.Canvas();
  // A page with its corner folded, and lines of text.
  const TColor edge = Rgb(64, 64, 64);
  Line(c, 3, 1, 10, 1, edge);
  Line(c, 10, 1, 13, 4, edge);
  Line(c, 13, 4, 13, 15, edge);
  Line(c, 13, 14, 2, 14, edge);
  Line(c, 3, 14, 3, 0, edge);
  Line(c, 10, 1, 10, 4, edge);
  Line(c, 10, 4, 14, 4, edge);
  for (int y = 6; y <= 12; y += 2) Line(c, 5, y, 12, y, Rgb(0, 0, 160));
  return b;
}

TBitmap RegistryPicture() {
  TBitmap b(kSize, kSize, clWhite);
  TCanvas& c = b.Canvas();
  // Three small blocks of a key's tree, joined.
  const TColor blue = Rgb(0, 96, 192), cyan = Rgb(0, 160, 200), edge = Rgb(0, 40, 90);
  const TPoint blocks[] = {{1, 1}, {8, 5}, {1, 9}};
  for (int i = 0; i < 3; ++i) {
    const TPoint p = blocks[i];
    Box(c, p.x, p.y, p.x + 7, p.y + 6, i == 1 ? cyan : blue);
    c.Brush.Color = edge;
    c.FrameRect(Rect(p.x, p.y, p.x + 7, p.y + 6));
  }
  // Fills rows 7 and 8, the gap between the left blocks: the upper ends at row 6, the lower begins
  // at row 9.
  Line(c, 4, 7, 4, 9, edge);
  Line(c, 8, 8, 7, 8, edge);
  return b;
}

TBitmap WizardPicture() {
  TBitmap b(kSideWidth, kSideHeight, clWhite);
  TCanvas& c = b.Canvas();
  // A dark blue sky, lighter at the foot.
  for (int y = 0; y < kSideHeight; ++y) {
    // Percent of the way down, 0 to 99, so the last row is Rgb(89, 129, 199).
    const int k = y * 100 / kSideHeight;
    Box(c, 0, y, kSideWidth, y + 1, Rgb(20 + k * 70 / 100, 40 + k * 90 / 100, 110 + k * 90 / 100));
  }
  Drive(c, 24, 44, "D:", Rgb(255, 230, 120));
  // The arrow from the old letter to the new one.
  c.Brush.Color = Rgb(255, 200, 0);
  c.Pen.Color = Rgb(120, 80, 0);
  // The arrow fits between the drives: the upper one's shadow ends above 87, the lower one starts
  // at 168.
  c.Polygon({{58, 100}, {78, 100}, {78, 130}, {90, 130}, {68, 156}, {46, 130}, {58, 130}});
  Drive(c, 24, 168, "E:", Rgb(150, 230, 150));
  return b;
}

}  // namespace tessmain::art
