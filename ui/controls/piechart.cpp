/*
 * Turns values into whole percents and degrees and paints them as a pie with a thick rim; a second
 * panel paints the framed background of a legend. SetValue leads to CalcValues, which rebuilds the
 * slices; Paint then adds their edge points and draws from back to front. Rounding losses go to
 * the largest slice, so a chart with any value above 0 closes at exactly 100 percent and 360
 * degrees.
 */
#include "ui/controls/piechart.h"

#include <cmath>
#include <numbers>

namespace ui {

using namespace platform::forms;

namespace {
// Both tables are indexed by TPieColor, so an entry in one needs its partner at the same place in
// the other.
constexpr TColor kFace[8] = {0xC0C0C0, 0x0000FF, 0xFF00FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFFFF00, 0xFFFFFF};
constexpr TColor kSide[8] = {0x808080, 0x000080, 0x800080, 0x008000, 0x008080, 0x800000, 0x808000, 0xC0C0C0};
}  // namespace

TColor PieFaceColor(TPieColor c) { return kFace[c]; }
TColor PieSideColor(TPieColor c) { return kSide[c]; }

TPieChart::TPieChart(TComponent* owner) : TPanel(owner) {
  FillColorArray();
  CalcValues();
}

// Slices are numbered from 1 and n is not checked: it must lie within 1..kSlices.
void TPieChart::SetPieColor(int n, TPieColor c) {
  if (colors_[n - 1] == c) return;
  colors_[n - 1] = c;
  FillColorArray();
  Invalidate();
}

void TPieChart::SetValue(int n, uint32_t v) {
  if (values_[n - 1] == v) return;
  values_[n - 1] = v;
  CalcValues();
}

void TPieChart::FillColorArray() {
  for (int i = 0; i < kSlices; ++i) {
    face_[i] = PieFaceColor(colors_[i]);
    side_[i] = PieSideColor(colors_[i]);
  }
}

void TPieChart::CalcValues() {
  slices_ = {};
  uint64_t total = 0;
  int largest = 0;
  for (int i = 0; i < kSlices; ++i) {
    slices_[i].value = values_[i];
    slices_[i].colorIndex = i;
    total += values_[i];
    // The strict comparison makes the first of several equal values the largest.
    if (values_[i] > values_[largest]) largest = i;
  }
  if (total > 0) {
    int percents = 0, degrees = 0;
    for (PIE_SLICE& s : slices_) {
      // Multiplied in 64 bits, since a large 32-bit value times 100 would overflow.
      s.percent = static_cast<int32_t>(uint64_t{s.value} * 100 / total);
      percents += s.percent;
    }
    // Three values of 1 give 33 percent each; the first becomes 34. Their degrees are 122, 118 and
    // 118, and the missing 2 make the first 124.
    slices_[largest].percent += 100 - percents;
    for (PIE_SLICE& s : slices_) {
      // A value below one percent rounds down to 0 degrees and is not drawn, unless it is the
      // largest.
      if (s.percent > 0) s.degrees = s.percent * 36 / 10;
      degrees += s.degrees;
    }
    slices_[largest].degrees += 360 - degrees;
  }
  Invalidate();
}

void TPieChart::Paint(TCanvas& canvas) {
  TRect r = ClientRect();
  // The pie takes half the width and height: a client width of 200 gives cx 100 and rx 50, so it
  // spans 50 to 150.
  int hw = (r.right - r.left + 1) / 2, hh = (r.bottom - r.top + 1) / 2;
  int cx = r.left + hw, cy = r.top + hh;
  int rx = hw / 2, ry = hh / 2;
  int x1 = cx - rx, x2 = cx + rx;
  int depth = r.right - r.left < 300 ? 11 : 22;
  FillColorArray();
  auto pointAt = [&](int a, int& x, int& y) {
    // Start and full turn share one fixed point, so the first and last edges meet without a
    // rounding gap.
    if (a == 0 || a == 360) {
      x = x2 - 1;
      y = cy;
      return;
    }
    double rad = a * std::numbers::pi / 180.0;
    x = static_cast<int>(std::trunc(cx + rx * std::cos(rad)));
    // Angles run counter-clockwise from the right while y grows downwards, hence the minus.
    y = static_cast<int>(std::trunc(cy - ry * std::sin(rad)));
  };
  int a = 0;
  for (PIE_SLICE& s : slices_) {
    if (s.degrees <= 0) continue;
    pointAt(a, s.startX, s.startY);
    a += s.degrees;
    pointAt(a, s.endX, s.endY);
  }
  canvas.Brush.Style = TBrushStyle::bsSolid;
  canvas.Brush.Color = clBtnFace;
  canvas.FillRect(r);
  auto useColor = [&](TColor c) {
    canvas.Brush.Color = c;
    canvas.Pen.Color = c;
  };
  // Bottom, walls, wall edges, top.
  for (const PIE_SLICE& s : slices_) {
    if (s.degrees <= 0) continue;
    useColor(side_[s.colorIndex]);
    // Start and end points coincide for a full circle, so it is drawn as an ellipse rather than a
    // pie.
    if (s.degrees >= 360) canvas.Ellipse(x1, cy + depth - ry, x2, cy + depth + ry);
    else canvas.Pie(x1, cy + depth - ry, x2, cy + depth + ry, s.startX, s.startY + depth, s.endX, s.endY + depth);
  }
  for (const PIE_SLICE& s : slices_) {
    // Only a slice ending on or below the centre line shows a wall at the front.
    if (s.degrees <= 0 || s.endY < cy) continue;
    useColor(side_[s.colorIndex]);
    // A slice that begins at or above the centre line and ends at or below it passes the leftmost
    // point, so its wall starts there.
    bool crosses = s.startY <= cy && cy <= s.endY;
    int sx = crosses ? x1 : s.startX;
    int sy = crosses ? cy + depth : s.startY + depth;
    canvas.Polygon({{sx, cy}, {sx, sy}, {s.endX, s.endY + depth}, {s.endX, cy}, {sx, cy}});
  }
  canvas.Pen.Color = clBlack;
  for (const PIE_SLICE& s : slices_) {
    if (s.degrees <= 0 || s.endY < cy) continue;
    canvas.MoveTo(s.endX, s.endY);
    canvas.LineTo(s.endX, s.endY + depth);
  }
  // Faces come last because the walls reach up to the centre line and would otherwise cover them.
  for (const PIE_SLICE& s : slices_) {
    if (s.degrees <= 0) continue;
    useColor(face_[s.colorIndex]);
    if (s.degrees >= 360) canvas.Ellipse(x1, cy - ry, x2, cy + ry);
    else canvas.Pie(x1, cy - ry, x2, cy + ry, s.startX, s.startY, s.endX, s.endY);
  }
  if (a == 0) return;  // every value 0: the background alone
  canvas.Pen.Color = clBlack;
  canvas.MoveTo(x2 - 1, cy);
  canvas.LineTo(x2 - 1, cy + depth);
  canvas.MoveTo(x1, cy);
  canvas.LineTo(x1, cy + depth);
  canvas.Arc(x1, cy + depth - ry, x2, cy + depth + ry, x1, cy + depth, x2, cy + depth);
}

void TLegendPanel::Paint(TCanvas& canvas) {
  TRect r = ClientRect();
  r.right -= 1;
  r.bottom -= 1;
  auto frame = [&](TRect f, TColor topLeft, TColor bottomRight) {
    canvas.Pen.Color = bottomRight;
    canvas.MoveTo(f.left, f.bottom);
    canvas.LineTo(f.right, f.bottom);
    // Goes one pixel past the top because a line leaves out its end point.
    canvas.LineTo(f.right, f.top - 1);
    canvas.Pen.Color = topLeft;
    canvas.MoveTo(f.left, f.bottom - 1);
    canvas.LineTo(f.left, f.top);
    canvas.LineTo(f.right, f.top);
  };
  frame(r, clBtnShadow, clBtnHighlight);
  r = r.Inflated(-1, -1);
  frame(r, clWindowFrame, clBtnFace);
  canvas.Brush.Style = TBrushStyle::bsSolid;
  canvas.Brush.Color = Color();
  // Stays inside the inner frame: for a client width of 100 the frame lies at 1 and 98, and the
  // fill covers 2 to 97.
  canvas.FillRect(Rect(r.left + 1, r.top + 1, r.right, r.bottom));
}

}  // namespace ui
