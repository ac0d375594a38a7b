// The canvas's own raster operations (no toolkit): pixels, lines, rectangles, edges, patterns
// and blits.  Text and curved shapes are in graphics_qt.cpp.
#include "platform/forms/graphics.h"

#include <algorithm>
#include <cstdlib>

namespace platform::forms {

// Rectangles that don't overlap would give crossed edges (0..4 with 6..9 gives left 6, right 4),
// so they come back as the default rectangle instead.
TRect TRect::Intersect(const TRect& o) const {
  TRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  if (r.IsEmpty()) return {};
  return r;
}

// ---- TFont ----------------------------------------------------------------------------------

int TFont::Size() const { return height_ < 0 ? (-height_ * 72 + 48) / 96 : height_ * 72 / 96; }
// Adds half of 72 before dividing, to round to the nearest pixel: 8 points give (768 + 36) / 72 =
// 11, stored as -11. Size() turns that back into (792 + 48) / 96 = 8.
void TFont::SetSize(int points) { SetHeight(-(points * 96 + 36) / 72); }
// Sets the fields directly rather than through the setters, so OnChange fires once for the whole
// font, and not at all when nothing differs. The handler itself is not copied: it belongs to the
// font's owner.
void TFont::Assign(const TFont& o) {
  if (*this == o) return;
  name_ = o.name_;
  height_ = o.height_;
  color_ = o.color_;
  style_ = o.style_;
  Changed();
}

// ---- TBitmap --------------------------------------------------------------------------------

TBitmap::TBitmap() = default;
TBitmap::TBitmap(int width, int height, TColor fill) {
  SetSize(width, height);
  std::fill(pixels_.begin(), pixels_.end(), ColorToPixel(fill));
}
// Leaves out canvas_ and OnChange. A canvas holds a plain pointer to its bitmap, so the copy must
// build its own on the first call of Canvas().
TBitmap::TBitmap(const TBitmap& o)
    : Transparent(o.Transparent), TransparentColorValue(o.TransparentColorValue),
      width_(o.width_), height_(o.height_), pixels_(o.pixels_) {}
// An existing canvas stays valid, because it points at this object and not at the pixel buffer
// replaced here. This bitmap also keeps its own OnChange, which is told once everything is copied.
TBitmap& TBitmap::operator=(const TBitmap& o) {
  if (this != &o) {
    width_ = o.width_;
    height_ = o.height_;
    pixels_ = o.pixels_;
    Transparent = o.Transparent;
    TransparentColorValue = o.TransparentColorValue;
    Changed();
  }
  return *this;
}
// Defined here because the header only forward-declares TCanvas before TBitmap, and unique_ptr
// needs the complete type to delete it.
TBitmap::~TBitmap() = default;

// Negative sizes count as 0. An unchanged size returns early, without touching the pixels or
// firing OnChange.
void TBitmap::SetSize(int width, int height) {
  width = std::max(0, width);
  height = std::max(0, height);
  if (width == width_ && height == height_) return;
  // The row length changes with the width, so the old buffer can't simply be resized. The overlap
  // is copied into a new white buffer, reading with the old width and writing with the new one.
  std::vector<uint32_t> p(static_cast<size_t>(width) * height, 0xFFFFFFFFu);
  for (int y = 0; y < std::min(height, height_); ++y)
    for (int x = 0; x < std::min(width, width_); ++x) p[static_cast<size_t>(y) * width + x] = pixels_[static_cast<size_t>(y) * width_ + x];
  pixels_.swap(p);
  width_ = width;
  height_ = height;
  Changed();
}

TColor TBitmap::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return clNone;
  return PixelToColor(pixels_[static_cast<size_t>(y) * width_ + x]);
}

void TBitmap::SetPixel(int x, int y, TColor c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<size_t>(y) * width_ + x] = ColorToPixel(c);
}

TColor TBitmap::TransparentColor() const {
  if (TransparentColorValue != clDefault) return ColorToRGB(TransparentColorValue);
  // There is no bottom-left pixel to read here; GetPixel would answer clNone, which is no pixel
  // colour.
  if (Empty()) return clBlack;
  return GetPixel(0, height_ - 1);
}

// Made on first use and then kept, so pen, brush, origin and clip settings last from one call to
// the next. The reference is valid only as long as the bitmap lives.
TCanvas& TBitmap::Canvas() {
  if (!canvas_) canvas_ = std::make_unique<TCanvas>(this);
  return *canvas_;
}

// ---- TCanvas: pixels ------------------------------------------------------------------------

TCanvas::TCanvas(TBitmap* target) : target_(target) {}
void TCanvas::SetTarget(TBitmap* t) { target_ = t; }

TRect TCanvas::ClipRect() const {
  // The bitmap's area in logical units: with origin (10, 5) and a 100 x 50 bitmap it is (-10, -5,
  // 90, 45). Without a target the area has no size.
  TRect whole{-origin_.x, -origin_.y, (target_ ? target_->Width() : 0) - origin_.x,
              (target_ ? target_->Height() : 0) - origin_.y};
  return clipSet_ ? whole.Intersect(clip_) : whole;
}

// Guards the unchecked ScanLine accesses of Plot and CopyRect. The clip rectangle is tested in
// logical units, the bitmap's bounds only after the origin is added.
bool TCanvas::Visible(int x, int y) const {
  if (!target_) return false;
  if (clipSet_ && !clip_.Contains({x, y})) return false;
  int px = x + origin_.x, py = y + origin_.y;
  return px >= 0 && py >= 0 && px < target_->Width() && py < target_->Height();
}

namespace {
// Works on the three colour bytes and sets the top byte to 0xFF again: XOR of two opaque pixels,
// or inverting one, would otherwise clear it and break the 0xFFRRGGBB format.
uint32_t Combine(uint32_t dst, uint32_t src, TPenMode mode) {
  switch (mode) {
    case TPenMode::pmCopy: return src;
    case TPenMode::pmXor: return 0xFF000000u | ((dst ^ src) & 0xFFFFFF);
    case TPenMode::pmNot: return 0xFF000000u | (~dst & 0xFFFFFF);
    case TPenMode::pmMerge: return 0xFF000000u | ((dst | src) & 0xFFFFFF);
    case TPenMode::pmMask: return 0xFF000000u | (dst & src & 0xFFFFFF);
    case TPenMode::pmBlack: return 0xFF000000u;
    case TPenMode::pmWhite: return 0xFFFFFFFFu;
  }
  return src;
}
}  // namespace

// Clips each pixel on its own, so callers may pass coordinates outside the bitmap. It does not
// call the bitmap's Changed; code that relies on OnChange has to do that after drawing.
void TCanvas::Plot(int x, int y, uint32_t pixel, TPenMode mode) {
  if (!Visible(x, y)) return;
  uint32_t& d = target_->ScanLine(y + origin_.y)[x + origin_.x];
  d = Combine(d, pixel, mode);
}

TColor TCanvas::GetPixel(int x, int y) const {
  if (!Visible(x, y)) return clNone;
  return target_->GetPixel(x + origin_.x, y + origin_.y);
}

void TCanvas::SetPixel(int x, int y, TColor c) { Plot(x, y, ColorToPixel(c), TPenMode::pmCopy); }

void TCanvas::PlotPen(int x, int y) {
  int w = std::max(1, Pen.Width);
  uint32_t p = ColorToPixel(Pen.Color);
  // Centres the w x w square on the point; an even width has its extra pixel to the right and
  // below. Width 3 covers -1..1, width 4 covers -1..2.
  int lo = -(w - 1) / 2;
  for (int dy = lo; dy < lo + w; ++dy)
    for (int dx = lo; dx < lo + w; ++dx) Plot(x + dx, y + dy, p, Pen.Mode);
}

uint32_t TCanvas::BrushPixel(int x, int y) const {
  if (Brush.Bitmap && !Brush.Bitmap->Empty()) {
    const TBitmap& b = *Brush.Bitmap;
    // Patterns are aligned to the bitmap's origin, so neighbouring fills join seamlessly.
    int px = ((x + origin_.x) % b.Width() + b.Width()) % b.Width();
    // The second modulo keeps the index in range left of or above the bitmap, where % gives a
    // negative result: row -3 of an 8-high pattern becomes (-3 + 8) % 8 = 5.
    int py = ((y + origin_.y) % b.Height() + b.Height()) % b.Height();
    return b.ScanLine(py)[px];
  }
  return ColorToPixel(Brush.Color);
}

void TCanvas::HLineBrush(int x0, int x1, int y) {
  for (int x = x0; x < x1; ++x) Plot(x, y, BrushPixel(x, y), TPenMode::pmCopy);
}

// ---- TCanvas: lines and rectangles ------------------------------------------------------------

void TCanvas::LineTo(int x1, int y1) {
  int x0 = PenPos.x, y0 = PenPos.y;
  // Moved before the test for a clear pen, so an invisible line still advances the position for
  // the next LineTo.
  PenPos = {x1, y1};
  if (Pen.Style == TPenStyle::psClear) return;
  int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  // Bresenham's error term, with dy kept negative. From (0,0) to (4,2) dx = 4, dy = -2 and err
  // starts at 2; the pixels set are (0,0), (1,1), (2,1) and (3,2).
  int err = dx + dy;
  int step = 0;
  while (!(x0 == x1 && y0 == y1)) {  // the end pixel is left out
    // Dots alternate; dashes are six steps on, two off. The count starts again with each LineTo,
    // so every segment of a Polyline begins its own pattern.
    bool on = Pen.Style == TPenStyle::psSolid || (Pen.Style == TPenStyle::psDot ? step % 2 == 0 : step % 8 < 6);
    if (on) PlotPen(x0, y0);
    ++step;
    // Taken once before both tests: err changes in the first, and the second must still judge the
    // old value.
    int e2 = 2 * err;
    if (e2 >= dy) { err += dy; x0 += sx; }
    if (e2 <= dx) { err += dx; y0 += sy; }
  }
}

// Each joint is drawn as the start of the next segment, while the last point stays unset, as with
// LineTo. A single point draws nothing. The caller's pen position is restored.
void TCanvas::Polyline(const std::vector<TPoint>& points) {
  if (points.empty()) return;
  TPoint saved = PenPos;
  MoveTo(points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i) LineTo(points[i].x, points[i].y);
  PenPos = saved;
}

void TCanvas::FillRect(const TRect& r) {
  // A pattern bitmap counts even when the style is bsClear; only a clear brush without one fills
  // nothing.
  if (Brush.Style == TBrushStyle::bsClear && !Brush.Bitmap) return;
  for (int y = r.top; y < r.bottom; ++y) HLineBrush(r.left, r.right, y);
}

void TCanvas::Rectangle(int l, int t, int r, int b) {
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  int w = Pen.Style == TPenStyle::psClear ? 0 : std::max(1, Pen.Width);
  // The fill stays inside the outline, so a pen with a raster mode combines with what was there
  // before and not with the new brush colour.
  if (Brush.Style != TBrushStyle::bsClear || Brush.Bitmap) FillRect({l + w, t + w, r - w, b - w});
  if (w == 0) return;
  uint32_t p = ColorToPixel(Pen.Color);
  for (int i = 0; i < w; ++i) {
    for (int x = l + i; x < r - i; ++x) {
      Plot(x, t + i, p, Pen.Mode);
      // Within a ring each pixel must be plotted once, or an XOR or NOT pen would undo itself. So
      // a one-pixel-high ring skips its bottom row, the columns below leave out the corners, and a
      // one-pixel-wide ring skips its right column.
      if (b - 1 - i != t + i) Plot(x, b - 1 - i, p, Pen.Mode);
    }
    for (int y = t + i + 1; y < b - 1 - i; ++y) {
      Plot(l + i, y, p, Pen.Mode);
      if (r - 1 - i != l + i) Plot(r - 1 - i, y, p, Pen.Mode);
    }
  }
}

// Uses the brush's plain colour even when a pattern is set. The corners are plotted twice, which
// does no harm with pmCopy.
void TCanvas::FrameRect(const TRect& r) {
  if (r.IsEmpty()) return;
  uint32_t p = ColorToPixel(Brush.Color);
  for (int x = r.left; x < r.right; ++x) {
    Plot(x, r.top, p, TPenMode::pmCopy);
    Plot(x, r.bottom - 1, p, TPenMode::pmCopy);
  }
  for (int y = r.top; y < r.bottom; ++y) {
    Plot(r.left, y, p, TPenMode::pmCopy);
    Plot(r.right - 1, y, p, TPenMode::pmCopy);
  }
}

void TCanvas::InvertRect(const TRect& r) {
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) Plot(x, y, 0, TPenMode::pmNot);
}

void TCanvas::DrawFocusRect(const TRect& r) {
  if (r.IsEmpty()) return;
  // Every other pixel along the frame, starting at the top-left corner, inverted.
  auto dot = [&](int x, int y) {
    // The parity counts from the rectangle's own corner, so a second call with the same rectangle
    // hits the same pixels and restores them.
    if (((x - r.left) + (y - r.top)) % 2 == 0) Plot(x, y, 0xFFFFFFFFu, TPenMode::pmXor);
  };
  for (int x = r.left; x < r.right; ++x) {
    dot(x, r.top);
    // For a rectangle one pixel high both rows are the same, and a second XOR would erase the dots
    // just drawn. The test on the right column does the same for the width.
    if (r.bottom - 1 > r.top) dot(x, r.bottom - 1);
  }
  for (int y = r.top + 1; y < r.bottom - 1; ++y) {
    dot(r.left, y);
    if (r.right - 1 > r.left) dot(r.right - 1, y);
  }
}

void TCanvas::PatBlt(const TRect& r, TCopyMode mode) {
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      switch (mode) {
        case TCopyMode::cmPatInvert: Plot(x, y, BrushPixel(x, y), TPenMode::pmXor); break;
        case TCopyMode::cmDstInvert: Plot(x, y, 0, TPenMode::pmNot); break;
        case TCopyMode::cmBlackness: Plot(x, y, 0, TPenMode::pmBlack); break;
        case TCopyMode::cmWhiteness: Plot(x, y, 0, TPenMode::pmWhite); break;
        // cmPatCopy lands here, and so do the modes that need a source bitmap: they fill with the
        // plain brush.
        default: Plot(x, y, BrushPixel(x, y), TPenMode::pmCopy); break;
      }
    }
}

namespace {
// One ring: the top-left colour on the left column and top row except their far ends, the
// bottom-right colour on the right column and the bottom row in full.
void Ring(TCanvas& c, const TRect& r, TColor tl, TColor br, unsigned sides) {
  // In a one-pixel rectangle the left and top loops are empty, so only the bottom-right colour
  // appears.
  if (r.IsEmpty()) return;
  if (sides & BF_LEFT)
    for (int y = r.top; y < r.bottom - 1; ++y) c.SetPixel(r.left, y, tl);
  if (sides & BF_TOP)
    for (int x = r.left; x < r.right - 1; ++x) c.SetPixel(x, r.top, tl);
  if (sides & BF_RIGHT)
    for (int y = r.top; y < r.bottom; ++y) c.SetPixel(r.right - 1, y, br);
  if (sides & BF_BOTTOM)
    for (int x = r.left; x < r.right; ++x) c.SetPixel(x, r.bottom - 1, br);
}
}  // namespace

TRect TCanvas::DrawEdge(const TRect& rect, unsigned edge, unsigned flags) {
  TRect r = rect;
  // The low two bits choose the outer ring, the next two the inner one, and either may be missing.
  // EDGE_ETCHED (0x6) is a sunken outer ring (0x2) around a raised inner one (0x4).
  unsigned outer = edge & 0x3, inner = edge & 0xC;
  auto colors = [&](bool isOuter, unsigned kind, TColor& tl, TColor& br) {
    // BF_MONO wins over BF_FLAT, and both ignore whether the edge is raised or sunken. BF_SOFT
    // matters only for raised edges, where it swaps the two light colours between the rings.
    if (flags & BF_MONO) { tl = br = isOuter ? clWindowFrame : clWindow; return; }
    if (flags & BF_FLAT) { tl = br = isOuter ? clBtnShadow : clBtnFace; return; }
    bool raised = kind == BDR_RAISEDOUTER || kind == BDR_RAISEDINNER;
    bool soft = flags & BF_SOFT;
    if (raised) {
      if (isOuter) { tl = soft ? clBtnHighlight : cl3DLight; br = cl3DDkShadow; }
      else { tl = soft ? cl3DLight : clBtnHighlight; br = clBtnShadow; }
    } else {
      if (isOuter) { tl = clBtnShadow; br = clBtnHighlight; }
      else { tl = cl3DDkShadow; br = cl3DLight; }
    }
  };
  // Moves in only the sides that were asked for, so the others keep their place. With BF_RECT and
  // both rings, (0, 0, 10, 10) ends as (2, 2, 8, 8).
  auto shrink = [&](TRect& x) {
    if (flags & BF_LEFT) ++x.left;
    if (flags & BF_TOP) ++x.top;
    if (flags & BF_RIGHT) --x.right;
    if (flags & BF_BOTTOM) --x.bottom;
  };
  TColor tl, br;
  if (outer) {
    colors(true, outer, tl, br);
    Ring(*this, r, tl, br, flags & BF_RECT);
    shrink(r);
  }
  if (inner) {
    colors(false, inner, tl, br);
    Ring(*this, r, tl, br, flags & BF_RECT);
    shrink(r);
  }
  if (flags & BF_MIDDLE) {
    TBrush saved = Brush;
    // The null pattern matters: a bitmap left in the brush would replace the colour. The caller's
    // brush, pattern included, is put back afterwards.
    Brush = TBrush{(flags & BF_MONO) ? clWindow : clBtnFace, TBrushStyle::bsSolid, nullptr};
    FillRect(r);
    Brush = saved;
  }
  return r;
}

void TCanvas::Frame3D(TRect& r, TColor topColor, TColor bottomColor, int width) {
  for (int i = 0; i < width; ++i) {
    Ring(*this, r, topColor, bottomColor, BF_RECT);
    r = r.Inflated(-1, -1);
  }
}

// ---- TCanvas: blits ---------------------------------------------------------------------------

namespace {
// The counterpart of Combine for blits, with the top byte kept at 0xFF in the same way. The
// pattern modes have no brush here and act as a plain copy.
uint32_t Rop(uint32_t dst, uint32_t src, TCopyMode mode) {
  switch (mode) {
    case TCopyMode::cmSrcCopy: return src;
    case TCopyMode::cmSrcInvert: return 0xFF000000u | ((dst ^ src) & 0xFFFFFF);
    case TCopyMode::cmSrcAnd: return 0xFF000000u | (dst & src & 0xFFFFFF);
    case TCopyMode::cmSrcPaint: return 0xFF000000u | ((dst | src) & 0xFFFFFF);
    case TCopyMode::cmNotSrcCopy: return 0xFF000000u | (~src & 0xFFFFFF);
    case TCopyMode::cmDstInvert: return 0xFF000000u | (~dst & 0xFFFFFF);
    case TCopyMode::cmBlackness: return 0xFF000000u;
    case TCopyMode::cmWhiteness: return 0xFFFFFFFFu;
    default: return src;
  }
}
}  // namespace

void TCanvas::CopyRect(const TRect& dest, const TBitmap& src, const TRect& source) {
  if (dest.Width() == source.Width() && dest.Height() == source.Height()) {
    for (int y = 0; y < dest.Height(); ++y)
      for (int x = 0; x < dest.Width(); ++x) {
        int sx = source.left + x, sy = source.top + y;
        // Source pixels outside the bitmap are skipped, so the destination keeps what it had
        // there.
        if (sx < 0 || sy < 0 || sx >= src.Width() || sy >= src.Height()) continue;
        int dx = dest.left + x, dy = dest.top + y;
        if (!Visible(dx, dy)) continue;
        uint32_t& d = target_->ScanLine(dy + origin_.y)[dx + origin_.x];
        d = Rop(d, src.ScanLine(sy)[sx], CopyMode);
      }
    return;
  }
  // Stretched: nearest source pixel.
  if (dest.IsEmpty() || source.IsEmpty()) return;
  for (int y = 0; y < dest.Height(); ++y)
    for (int x = 0; x < dest.Width(); ++x) {
      // Multiplies before dividing, since the ratio alone would be cut to a whole number. Two
      // columns stretched to four read 0, 0, 1, 1; four shrunk to two read 0 and 2. The test for
      // empty rectangles above keeps the divisors from being zero.
      int sx = source.left + x * source.Width() / dest.Width();
      int sy = source.top + y * source.Height() / dest.Height();
      if (sx < 0 || sy < 0 || sx >= src.Width() || sy >= src.Height()) continue;
      int dx = dest.left + x, dy = dest.top + y;
      if (!Visible(dx, dy)) continue;
      uint32_t& d = target_->ScanLine(dy + origin_.y)[dx + origin_.x];
      d = Rop(d, src.ScanLine(sy)[sx], CopyMode);
    }
}

void TCanvas::BrushCopy(const TRect& dest, const TBitmap& src, const TRect& source, TColor transparent) {
  // Compared without the top byte, so only the colour decides whether a pixel is left out.
  uint32_t key = ColorToPixel(transparent) & 0xFFFFFF;
  // Never stretches: with different sizes only the common part, from the top-left corner, is
  // copied. CopyMode plays no part, as the pixels go through Plot with pmCopy.
  for (int y = 0; y < std::min(dest.Height(), source.Height()); ++y)
    for (int x = 0; x < std::min(dest.Width(), source.Width()); ++x) {
      int sx = source.left + x, sy = source.top + y;
      if (sx < 0 || sy < 0 || sx >= src.Width() || sy >= src.Height()) continue;
      uint32_t p = src.ScanLine(sy)[sx];
      if ((p & 0xFFFFFF) == key) continue;
      Plot(dest.left + x, dest.top + y, p, TPenMode::pmCopy);
    }
}

void TCanvas::Draw(int x, int y, const TBitmap& bmp) {
  TRect dest = Bounds(x, y, bmp.Width(), bmp.Height());
  TRect src = Bounds(0, 0, bmp.Width(), bmp.Height());
  // Only the opaque branch follows CopyMode; a transparent bitmap simply overwrites.
  if (bmp.Transparent) BrushCopy(dest, bmp, src, bmp.TransparentColor());
  else CopyRect(dest, bmp, src);
}

void TCanvas::StretchDraw(const TRect& dest, const TBitmap& src) {
  CopyRect(dest, src, Bounds(0, 0, src.Width(), src.Height()));
}

// ---- TImageList -------------------------------------------------------------------------------

int TImageList::Add(const TBitmap& image, const TBitmap* mask) {
  int first = Count();
  // Columns that don't fill a cell are dropped: a 50-pixel strip of 16-pixel cells gives 3 images.
  // An image narrower than a cell still gives one, and the part it doesn't cover stays white.
  int cells = std::max(1, image.Width() / std::max(1, width_));
  for (int c = 0; c < cells; ++c) {
    Image im{TBitmap(width_, height_), std::vector<bool>(static_cast<size_t>(width_) * height_, false)};
    im.bitmap.Canvas().CopyRect(Bounds(0, 0, width_, height_), image, Bounds(c * width_, 0, width_, height_));
    // The mask is laid out like the strip, so the same cell offset applies. Where the mask is too
    // small GetPixel gives clNone, and the pixel stays opaque.
    if (mask)
      for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
          im.transparent[static_cast<size_t>(y) * width_ + x] = mask->GetPixel(c * width_ + x, y) == clWhite;
    images_.push_back(std::move(im));
  }
  return first;
}

int TImageList::AddMasked(const TBitmap& image, TColor transparent) {
  TBitmap mask(image.Width(), image.Height(), clBlack);
  // Resolved once, so that it can be compared with the plain colours GetPixel returns.
  TColor key = ColorToRGB(transparent);
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (image.GetPixel(x, y) == key) mask.SetPixel(x, y, clWhite);
  return Add(image, &mask);
}

// The images after it move down by one, so indices held elsewhere change their meaning. An index
// out of range is ignored.
void TImageList::Delete(int index) {
  if (index >= 0 && index < Count()) images_.erase(images_.begin() + index);
}

void TImageList::Draw(TCanvas& canvas, int x, int y, int index, bool enabled) const {
  if (index < 0 || index >= Count()) return;
  const Image& im = images_[index];
  for (int py = 0; py < height_; ++py)
    for (int px = 0; px < width_; ++px) {
      if (im.transparent[static_cast<size_t>(py) * width_ + px]) continue;
      TColor c = im.bitmap.GetPixel(px, py);
      if (enabled) {
        canvas.SetPixel(x + px, y + py, c);
        continue;
      }
      // Disabled: dark pixels become an embossed shape (highlight one pixel right and down,
      // then shadow).
      if (GetRValue(c) + GetGValue(c) + GetBValue(c) >= 3 * 192) continue;
      // The offset can reach one pixel beyond the cell: in a 16 x 16 image pixel (15, 15) puts its
      // highlight at (16, 16).
      canvas.SetPixel(x + px + 1, y + py + 1, clBtnHighlight);
    }
  // The shadow goes over the finished highlights, which stay visible only where no dark pixel
  // covers them. Dark means a channel sum below 576: grey 128 (384) is drawn, grey 192 (576) is
  // left out. Both passes must use the same limit.
  if (!enabled)
    for (int py = 0; py < height_; ++py)
      for (int px = 0; px < width_; ++px) {
        if (im.transparent[static_cast<size_t>(py) * width_ + px]) continue;
        TColor c = im.bitmap.GetPixel(px, py);
        if (GetRValue(c) + GetGValue(c) + GetBValue(c) < 3 * 192) canvas.SetPixel(x + px, y + py, clBtnShadow);
      }
}

}  // namespace platform::forms
