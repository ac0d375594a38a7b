/*
 * Paints the toolbar glyphs, the wizard bar's pictures and captions, and the splash picture. Some
 * glyphs are converted from XPM data and the rest are painted on a fuchsia canvas, while the
 * wizard pictures start from one common hard disk and add a mark to it. The drawing helpers set
 * the colour of the brush or pen and leave it set, so code that draws on the canvas directly sets
 * its own colours first. Later shapes cover earlier ones, so the order of the calls is part of
 * each picture.
 */
#include "ui/main/dlg_main_art.h"

#include <algorithm>
#include <vector>

#include "ui/controls/partpanel.h"
#include "ui/controls/tb97_xpm.h"
#include "ui/controls/wizardbuttons.h"

namespace ui::art {

namespace xpm {
#include "ui/controls/art/glyph_apply.xpm"
#include "ui/controls/art/glyph_delete.xpm"
#include "ui/controls/art/glyph_info.xpm"
#include "ui/controls/art/glyph_new.xpm"
#include "ui/controls/art/glyph_props.xpm"
#include "ui/controls/art/glyph_undo.xpm"
}  // namespace xpm

using namespace platform::forms;
namespace {

// Red goes into the lowest byte and blue into the third: Rgb(0, 0, 128) is 0x800000. The parts are
// not masked, so each must stay within 0 to 255 or it spills into its neighbour.
constexpr TColor Rgb(int r, int g, int b) { return static_cast<TColor>(r | (g << 8) | (b << 16)); }

constexpr TColor kTransparentGlyph = Rgb(255, 0, 255);
constexpr TColor kNavy = Rgb(0, 0, 128);
// The wizard pictures keep to dark tones: their subdued copy turns every light pixel white,
// which is also their transparent colour.
constexpr TColor kDiskBody = Rgb(64, 64, 84), kDiskEdge = Rgb(110, 110, 130), kDiskShade = Rgb(16, 16, 16);
// The wizard pictures' marks.
constexpr TColor kGreen = Rgb(0, 150, 0), kAmber = Rgb(200, 140, 0), kRed = Rgb(170, 0, 0), kBlue = Rgb(0, 60, 170);
constexpr int kGlyphSize = 16, kWizardWidth = 40, kWizardHeight = 32;

// The right and bottom edges are not painted: a box from y to y + 1 is one row high, which the
// splash gradient relies on.
void Box(TCanvas& c, int l, int t, int r, int b, TColor color) {
  c.Brush.Color = color;
  c.FillRect(Rect(l, t, r, b));
}

void Line(TCanvas& c, int x1, int y1, int x2, int y2, TColor color, int width = 1) {
  c.Pen.Color = color;
  c.Pen.Width = width;
  c.MoveTo(x1, y1);
  c.LineTo(x2, y2);
  // The width goes back to 1 so that a later outline on the same canvas is not drawn thick by
  // accident; the colour stays as set.
  c.Pen.Width = 1;
}

void Fill(TCanvas& c, const std::vector<TPoint>& points, TColor color) {
  c.Brush.Color = color;
  // The outline takes the fill's colour, otherwise the polygon would get a border in whatever
  // colour the pen had last.
  c.Pen.Color = color;
  c.Polygon(points);
}

// A hard disk seen from the front: a box with a bevel, a slot and a lamp.
void HardDisk(TCanvas& c, int w, int h) {
  // On the 40 x 32 canvas the body covers x 2 to 37 and y 6 to 27, which leaves the top six rows
  // for the marks. The shade is drawn after the light edges and so takes the corners they share.
  Box(c, 2, 6, w - 2, h - 4, kDiskBody);
  Box(c, 2, 6, w - 2, 7, kDiskEdge);
  Box(c, 2, 6, 3, h - 4, kDiskEdge);
  Box(c, 2, h - 5, w - 2, h - 4, kDiskShade);
  Box(c, w - 3, 6, w - 2, h - 4, kDiskShade);
  Box(c, 6, h - 9, w - 12, h - 8, kDiskShade);
  Box(c, w - 9, h - 9, w - 6, h - 7, Rgb(0, 200, 0));
}

// A left and a right arrow head on a shaft from x1 to x2 at height y.
void DoubleArrow(TCanvas& c, int x1, int x2, int y, int head, TColor color) {
  // The shaft stops half a head short of each tip, so its square ends stay hidden in the arrow
  // heads. With x1 = 0, x2 = 15 and head = 3 it runs from 1 to 14.
  Box(c, x1 + head / 2, y - 1, x2 - head / 2, y + 1, color);
  Fill(c, {{x1, y}, {x1 + head, y - head}, {x1 + head, y + head}}, color);
  Fill(c, {{x2, y}, {x2 - head, y - head}, {x2 - head, y + head}}, color);
}

// (x, y) is the left end of the short stroke. From (22, 8) with scale 3 the tick goes down to (25,
// 11) and then up to (31, 5).
void Tick(TCanvas& c, int x, int y, int scale, TColor color) {
  Line(c, x, y, x + scale, y + scale, color, 3);
  Line(c, x + scale, y + scale, x + 3 * scale, y - scale, color, 3);
}

TBitmap GlyphCanvas() { return TBitmap(kGlyphSize, kGlyphSize, kTransparentGlyph); }

TBitmap WizardCanvas() {
  TBitmap b(kWizardWidth, kWizardHeight, clWhite);
  HardDisk(b.Canvas(), kWizardWidth, kWizardHeight);
  return b;
}

}  // namespace

TBitmap GlyphMoveResize() {
  TBitmap b = GlyphCanvas();
  TCanvas& c = b.Canvas();
  Box(c, 4, 4, 12, 12, Rgb(0, 160, 0));
  c.Brush.Color = kDiskShade;
  c.FrameRect(Rect(4, 4, 12, 12));
  DoubleArrow(c, 0, 15, 8, 3, clBlack);
  return b;
}

// The XPM arrays are included inside the xpm namespace, which keeps their names out of ui::art.
TBitmap GlyphCreate() { return BitmapFromXpm(xpm::glyph_new); }
TBitmap GlyphDelete() { return BitmapFromXpm(xpm::glyph_delete); }
TBitmap GlyphLabel() { return BitmapFromXpm(xpm::glyph_props); }

TBitmap GlyphFormat() {
  TBitmap b = GlyphCanvas();
  TCanvas& c = b.Canvas();
  Box(c, 2, 2, 14, 14, Rgb(0, 0, 160));
  Box(c, 4, 2, 12, 7, clWhite);
  Box(c, 5, 10, 11, 14, Rgb(192, 192, 192));
  for (int y = 3; y < 7; y += 2) Line(c, 5, y, 11, y, Rgb(128, 128, 128));
  return b;
}

TBitmap GlyphCopy() {
  TBitmap b = GlyphCanvas();
  TCanvas& c = b.Canvas();
  Box(c, 1, 1, 10, 10, Rgb(0, 128, 128));
  Box(c, 6, 6, 15, 15, Rgb(0, 200, 200));
  c.Brush.Color = clBlack;
  // Both frames come after both fills, so the outline of the back square stays visible where the
  // front one overlaps it.
  c.FrameRect(Rect(1, 1, 10, 10));
  c.FrameRect(Rect(6, 6, 15, 15));
  return b;
}

TBitmap GlyphCheck() {
  TBitmap b = GlyphCanvas();
  TCanvas& c = b.Canvas();
  c.Brush.Color = Rgb(255, 255, 200);
  c.Pen.Color = clBlack;
  c.Ellipse(1, 1, 11, 11);
  Line(c, 9, 9, 14, 14, clBlack, 3);
  Tick(c, 3, 6, 1, Rgb(0, 128, 0));
  return b;
}

TBitmap GlyphInfo() { return BitmapFromXpm(xpm::glyph_info); }
TBitmap GlyphApply() { return BitmapFromXpm(xpm::glyph_apply); }
TBitmap GlyphDiscard() { return BitmapFromXpm(xpm::glyph_undo); }

TBitmap WizardCreatePicture() {
  TBitmap b = WizardCanvas();
  Box(b.Canvas(), 26, 1, 30, 13, kGreen);
  Box(b.Canvas(), 22, 5, 34, 9, kGreen);
  return b;
}

TBitmap WizardAnalyzePicture() {
  TBitmap b = WizardCanvas();
  TCanvas& c = b.Canvas();
  c.Pen.Color = kBlue;
  c.Pen.Width = 2;
  // The clear brush leaves the inside of the lens unpainted, so the disk shows through it. The
  // brush is set back to solid right after the ellipse.
  c.Brush.Style = TBrushStyle::bsClear;
  c.Ellipse(20, 1, 32, 13);
  c.Brush.Style = TBrushStyle::bsSolid;
  Line(c, 30, 11, 37, 18, kBlue, 3);
  return b;
}

TBitmap WizardRebalancePicture() {
  TBitmap b = WizardCanvas();
  DoubleArrow(b.Canvas(), 14, 38, 5, 4, kAmber);
  return b;
}

TBitmap WizardReclaimPicture() {
  TBitmap b = WizardCanvas();
  // The points run from the tip at (28, 14) around the head and the shaft: a green arrow pointing
  // down into the disk.
  Fill(b.Canvas(), {{28, 14}, {21, 6}, {25, 6}, {25, 0}, {31, 0}, {31, 6}, {35, 6}}, kGreen);
  return b;
}

TBitmap WizardPreparePicture() {
  TBitmap b = WizardCanvas();
  TCanvas& c = b.Canvas();
  Box(c, 24, 1, 29, 6, kRed);
  Box(c, 30, 1, 35, 6, kGreen);
  Box(c, 24, 7, 29, 12, kBlue);
  Box(c, 30, 7, 35, 12, kAmber);
  return b;
}

TBitmap WizardApplyPicture() {
  TBitmap b = WizardCanvas();
  Tick(b.Canvas(), 22, 8, 3, kAmber);
  return b;
}

TBitmap WizardExitPicture() {
  TBitmap b = WizardCanvas();
  Line(b.Canvas(), 23, 1, 35, 13, kRed, 3);
  Line(b.Canvas(), 35, 1, 23, 13, kRed, 3);
  return b;
}

TBitmap WizardCaption(const std::string& caption) {
  const std::string text = StripAccelChars(caption);
  // The text must be measured before the bitmap's size is known, so a one-pixel bitmap lends its
  // canvas. Its font has to be bold like the final one, or the measured width would not fit.
  TBitmap probe(1, 1);
  probe.Canvas().Font.SetStyle(fsBold);
  // The extra pixels are the margins around the text, which is drawn at (2, 1). Measuring a fixed
  // "Ag" gives captions the same height whatever their letters.
  const int width = probe.Canvas().TextWidth(text) + 4, height = probe.Canvas().TextHeight("Ag") + 2;
  TBitmap b(width, height, clWhite);
  TCanvas& c = b.Canvas();
  c.Font.SetStyle(fsBold);
  c.Font.SetColor(kNavy);
  c.Brush.Style = TBrushStyle::bsClear;
  c.TextOut(2, 1, text);
  // The accelerator is the character after a single '&'.
  for (size_t i = 0, shown = 0; i + 1 < caption.size(); ++i, ++shown) {
    if (caption[i] != '&') continue;
    // A doubled '&' stands for one shown character, so both are passed in one turn and `shown`
    // grows by one.
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    // `shown` is the accelerator's index in the stripped text. For "Appl&y Changes" the '&' is
    // found at i = 4 with shown = 4, so the line starts after the width of "Appl" and is as wide
    // as "y".
    const int left = 2 + c.TextWidth(text.substr(0, shown));
    const int right = left + c.TextWidth(text.substr(shown, 1));
    Line(c, left, height - 2, right, height - 2, kNavy);
    break;
  }
  return b;
}

TBitmap SplashPicture(int width, int height) {
  TBitmap b(width, height, clWhite);
  TCanvas& c = b.Canvas();
  // A sky from deep blue at the top to teal at the bottom.
  for (int y = 0; y < height; ++y) {
    // t runs from 0 in the top row to 255 in the bottom one, so the colour goes from (10, 30, 90)
    // to (10, 115, 175). The lower bound of 1 avoids a division by zero for a picture one row
    // high.
    const int t = y * 255 / std::max(1, height - 1);
    Box(c, 0, y, width, y + 1, Rgb(10, 30 + t / 3, 90 + t / 3));
  }
  // The product name and what it is.
  c.Brush.Style = TBrushStyle::bsClear;
  c.Font.SetName("Arial");
  c.Font.SetStyle(fsBold);
  c.Font.SetHeight(-54);
  c.Font.SetColor(Rgb(0, 0, 40));
  // The dark copy goes first, two pixels to the right and down, and serves as the shadow of the
  // white text.
  c.TextOut(34, 34, "Kelvane");
  c.Font.SetColor(clWhite);
  c.TextOut(32, 32, "Kelvane");
  c.Font.SetHeight(-20);
  c.Font.SetStyle(0);
  c.Font.SetColor(Rgb(200, 225, 255));
  c.TextOut(36, 100, "Partitions for Windows 95 and 98");
  c.Font.SetHeight(-14);
  c.TextOut(36, 128, "Version 4.0");
  c.Brush.Style = TBrushStyle::bsSolid;
  // A disk map: blocks in the colours of the map, the second one lowered as if selected.
  const int top = height - 120, bottom = height - 60, left = 32, right = width - 32;
  Box(c, left - 6, top - 6, right + 6, bottom + 6, Rgb(40, 60, 90));
  const struct {
    int share;
    TFSType kind;
  } blocks[] = {{30, fsFAT}, {22, fsFAT32}, {14, fsNTFS}, {12, fsLinux}, {8, fsHPFS}, {14, fsFree}};
  int x = left;
  for (const auto& block : blocks) {
    // The shares add up to 100, and the 6 pixels taken off are the gap added again when x moves
    // on. If the map is 400 wide, a share of 30 gives a block of 114 and a step of 120. Rounding
    // down keeps the last block inside the frame.
    const int w = (right - left) * block.share / 100 - 6;
    Box(c, x, top, x + w, bottom, PartPanelColor(block.kind));
    Box(c, x, top, x + w, top + 2, clWhite);
    Box(c, x, bottom - 2, x + w, bottom, kDiskShade);
    x += w + 6;
  }
  // A drive at the right of the name.
  const int dx = width - 170, dy = 30;
  Box(c, dx, dy, dx + 130, dy + 80, Rgb(150, 150, 165));
  Box(c, dx, dy, dx + 130, dy + 4, Rgb(215, 215, 225));
  Box(c, dx, dy + 76, dx + 130, dy + 80, Rgb(60, 60, 70));
  Box(c, dx + 16, dy + 52, dx + 96, dy + 56, Rgb(60, 60, 70));
  Box(c, dx + 106, dy + 50, dx + 116, dy + 58, Rgb(0, 220, 0));
  return b;
}

}  // namespace ui::art
