/*
 * Cuts a picture strip into cells, turns the cell of a button state into an image with its own
 * transparency, and computes where image, caption and arrow go in a button. The setters change the
 * source and empty the image cache through Drop; Image refills a slot through Make when a state is
 * next asked for. The layout and arrow functions stand apart from that cache and work only from
 * their arguments.
 */
#include "ui/controls/tb97_glyph.h"

#include <algorithm>

#include "platform/forms/colors.h"

namespace ui {

using namespace platform::forms;

// 80 x 16 gives 5; 96 x 16 divides evenly into 6, which is out of range and gives 1; 40 x 16
// returns `current`. A width of 0 also divides evenly and gives 1.
int NumGlyphsOfPicture(int width, int height, int current) {
  if (height <= 0 || width % height != 0) return current;
  const int n = width / height;
  return n >= 1 && n <= 5 ? n : 1;
}

void TGlyphImage::Draw(TCanvas& canvas, int x, int y) const {
  for (int j = 0; j < bitmap.Height(); ++j)
    for (int i = 0; i < bitmap.Width(); ++i)
      if (!IsTransparent(i, j)) canvas.SetPixel(x + i, y + j, bitmap.GetPixel(i, j));
}

void TButtonGlyph::SetPicture(const TBitmap& b) {
  picture_ = b;
  // An empty picture has no bottom row to read, hence the clNone case. numGlyphs_ stays as it was,
  // so a strip with another number of cells needs SetNumGlyphs too.
  transparentColor_ = b.Empty() ? clNone : b.GetPixel(0, b.Height() - 1);
  Drop();
}

void TButtonGlyph::SetNumGlyphs(int n) {
  n = std::clamp(n, 1, 5);
  if (n == numGlyphs_) return;
  numGlyphs_ = n;
  Drop();
}

void TButtonGlyph::Drop() {
  for (auto& i : images_) i.reset();
}

TSize TButtonGlyph::CellSize() const {
  if (picture_.Empty()) return {0, 0};
  // Integer division: 50 columns with 3 pictures give cells 16 wide and leave 2 columns unused.
  // Fewer columns than pictures give width 0, which Image answers with nullptr.
  return {picture_.Width() / numGlyphs_, picture_.Height()};
}

// The pointer leads into the cache slot, so it must not be kept across a Drop, which the setters
// trigger.
const TGlyphImage* TButtonGlyph::Image(TButtonState97 state) {
  const TSize cell = CellSize();
  if (cell.cx <= 0 || cell.cy <= 0) return nullptr;
  auto& slot = images_[static_cast<int>(state)];
  if (!slot) slot = Make(state);
  return &*slot;
}

namespace {

bool Near(TColor a, TColor b) {
  return std::abs(int(GetRValue(a)) - GetRValue(b)) <= 8 && std::abs(int(GetGValue(a)) - GetGValue(b)) <= 8 &&
         std::abs(int(GetBValue(a)) - GetBValue(b)) <= 8;
}

}  // namespace

TGlyphImage TButtonGlyph::Make(TButtonState97 state) const {
  const TSize cell = CellSize();
  const int index = static_cast<int>(state);
  const bool disabled = state == TButtonState97::bsDisabled;
  // A state without a cell of its own falls back on the first one: with 2 pictures, bsDown (2)
  // uses cell 0 while bsDisabled (1) uses cell 1.
  const int cellIndex = index < numGlyphs_ ? index : 0;
  const int x0 = cellIndex * cell.cx;
  const bool hasMask = !mask_.Empty();
  // Whether the picture's pixel (x, y) of the chosen cell is left out.
  auto hidden = [&](int x, int y, bool byColour) {
    // A mask replaces the colour key: once there is one, only its white pixels are left out and
    // transparentColor_ no longer counts.
    if (hasMask && mask_.GetPixel(x0 + x, y) == clWhite) return true;
    return byColour && !hasMask && picture_.GetPixel(x0 + x, y) == transparentColor_;
  };
  const TColor face = ColorToRGB(clBtnFace), highlight = ColorToRGB(clBtnHighlight),
               shadow = ColorToRGB(clBtnShadow);
  TGlyphImage img;
  if (!disabled || numGlyphs_ >= 2) {
    // Keeps a supplied disabled picture the same size as a generated one; the extra column and row
    // stay transparent.
    const int grow = disabled ? 1 : 0;
    img.bitmap = TBitmap(cell.cx + grow, cell.cy + grow, face);
    img.transparent.assign(static_cast<size_t>(img.bitmap.Width()) * img.bitmap.Height(), true);
    for (int y = 0; y < cell.cy; ++y)
      for (int x = 0; x < cell.cx; ++x) {
        if (hidden(x, y, true)) continue;
        TColor c = picture_.GetPixel(x0 + x, y);
        if (disabled) {
          if (Near(c, clWhite)) c = highlight;
          else if (Near(c, RGB(128, 128, 128))) c = shadow;
        }
        img.bitmap.SetPixel(x, y, c);
        img.transparent[static_cast<size_t>(y) * img.bitmap.Width() + x] = false;
      }
    return img;
  }
  // Generated: an embossed shape, highlight one pixel right and down under the shadow.
  std::vector<bool> shape(static_cast<size_t>(cell.cx) * cell.cy, false);
  for (int y = 0; y < cell.cy; ++y)
    for (int x = 0; x < cell.cx; ++x) {
      const TColor c = picture_.GetPixel(x0 + x, y);
      bool in;
      // The old style keeps dark pixels only: pure red averages 85 and is in, mid grey averages
      // 128 and is out. The other style keeps what is neither white nor silver, whatever its
      // brightness.
      if (oldStyle_) {
        in = !hidden(x, y, true) && (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3 < 128;
      } else {
        in = !hidden(x, y, !hasMask) && c != clWhite && c != clSilver;
        if (!hasMask && c == transparentColor_) in = false;
      }
      shape[static_cast<size_t>(y) * cell.cx + x] = in;
    }
  img.bitmap = TBitmap(cell.cx + 1, cell.cy + 1, face);
  img.transparent.assign(static_cast<size_t>(img.bitmap.Width()) * img.bitmap.Height(), true);
  auto paint = [&](int dx, int dy, TColor c) {
    for (int y = 0; y < cell.cy; ++y)
      for (int x = 0; x < cell.cx; ++x)
        if (shape[static_cast<size_t>(y) * cell.cx + x]) {
          img.bitmap.SetPixel(x + dx, y + dy, c);
          img.transparent[static_cast<size_t>(y + dy) * img.bitmap.Width() + x + dx] = false;
        }
  };
  // The highlight has to come first, so that the shadow wins where the two shapes overlap.
  paint(1, 1, highlight);
  paint(0, 0, shadow);
  return img;
}

TButtonContent LayoutButtonContent(const TButtonContentInput& in) {
  TButtonContent out;
  TButtonLayout layout = in.layout;
  const bool noGlyph = in.glyph.cx <= 0 || in.glyph.cy <= 0;
  // With no glyph to stack, the caption and arrow are placed side by side as for blGlyphLeft.
  if (noGlyph && (layout == TButtonLayout::blGlyphTop || layout == TButtonLayout::blGlyphBottom))
    layout = TButtonLayout::blGlyphLeft;
  const bool horz = layout == TButtonLayout::blGlyphLeft || layout == TButtonLayout::blGlyphRight;
  const TSize s = in.client, g = in.glyph, t = in.text, a = in.arrow;
  auto along = [horz](TSize z) { return horz ? z.cx : z.cy; };

  // Across the layout direction everything is centred.
  if (horz) {
    out.glyph.y = (s.cy - g.cy + 1) / 2;
    out.text.top = (s.cy - t.cy + 1) / 2;
  } else {
    out.glyph.x = (s.cx - g.cx - a.cx + 1) / 2;
    out.text.left = (s.cx - t.cx + 1) / 2;
  }
  int margin = in.margin, spacing = in.spacing;
  if (t.cx <= 0 || t.cy <= 0 || noGlyph) spacing = 0;
  const int free = along(s) - along(g) - along(t) - along(a);
  if (margin == -1) {
    if (spacing == -1) {
      // With client 100, glyph 16, caption 40 and no arrow, 44 pixels are free: margin and spacing
      // become 14, so the caption starts at 44 and 16 remain after it.
      margin = spacing = free / 3;
    } else {
      margin = (along(s) - (spacing + along(g) + along(t) + along(a)) + 1) / 2;
    }
  } else if (spacing == -1) {
    // Centres the caption in what the glyph leaves: in the same example a margin of 4 gives
    // spacing 20, caption 40 to 80, and 20 pixels after it.
    spacing = (free - margin) / 2;
  }
  switch (layout) {
    case TButtonLayout::blGlyphLeft:
      out.glyph.x = margin;
      out.text.left = margin + g.cx + spacing;
      out.arrow.x = out.text.left + t.cx;
      break;
    case TButtonLayout::blGlyphRight:
      // Built from the far edge inwards, so the margin lies right of the arrow.
      out.arrow.x = s.cx - margin - a.cx;
      out.glyph.x = out.arrow.x - g.cx;
      out.text.left = out.glyph.x - spacing - t.cx;
      break;
    case TButtonLayout::blGlyphTop:
      out.glyph.y = margin;
      out.text.top = margin + g.cy + spacing;
      break;
    case TButtonLayout::blGlyphBottom:
      out.glyph.y = s.cy - margin - g.cy;
      out.text.top = out.glyph.y - spacing - t.cy;
      break;
  }
  if (!horz) out.arrow.x = out.glyph.x + g.cx;
  out.arrow.y = noGlyph ? out.text.top + (t.cy - a.cy) / 2 : out.glyph.y + (g.cy - a.cy) / 2;
  out.text.right = out.text.left + t.cx;
  out.text.bottom = out.text.top + t.cy;
  return out;
}

void DrawDropdownArrow(TCanvas& canvas, int x, int y, bool enabled, TColor color) {
  auto tri = [&canvas](int ox, int oy, TColor c) {
    // Rows of 5, 3 and 1 pixels, starting 4 columns in, which leaves a gap before the arrow.
    for (int row = 0; row < 3; ++row)
      for (int i = 4 + row; i <= 8 - row; ++i) canvas.SetPixel(ox + i, oy + row, ColorToRGB(c));
  };
  if (!enabled) {
    tri(x + 1, y + 1, clBtnHighlight);
    tri(x, y, clBtnShadow);
  } else {
    tri(x, y, color);
  }
}

}  // namespace ui
