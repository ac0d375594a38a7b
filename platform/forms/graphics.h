// Fonts, pens, brushes, bitmaps, image lists and the canvas.
//
// The canvas draws with the platform's conventions, pixel for pixel:
// - rectangles exclude their right and bottom edges (FillRect(0,0,4,4) fills 16 pixels);
// - a line leaves out its end pixel (MoveTo(0,0); LineTo(4,0) sets x = 0..3);
// - Rectangle outlines inside its bounds with the pen and fills the inside with the brush;
// - raised and sunken edges (DrawEdge, Frame3D) give the top-left colour to the left column
//   and top row except their far ends, and the bottom-right colour to the right column and
//   bottom row in full;
// - brushes may be solid, clear or an 8 x 8 pattern bitmap laid from the canvas origin;
// - pens and blits have raster modes (copy, XOR, invert, AND, OR), and a bitmap can be drawn
//   with one colour transparent;
// - text is drawn with the platform's DrawText alignment flags, without anti-aliasing.
// Everything draws into a TBitmap (32-bit pixels); the form layer paints controls through a
// canvas over a bitmap of the control's size, so screenshots and tests see the same pixels.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/colors.h"
#include "platform/forms/types.h"

namespace platform::forms {

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

// A font by the programs' names ("MS Sans Serif", "Arial", "System"); fonts.h maps the names
// onto installed fonts.  Height < 0 is the character height in pixels (the usual form font is
// "MS Sans Serif" with height -11, 8 points); Height > 0 the cell height.
class TFont {
 public:
  std::string Name() const { return name_; }
  void SetName(const std::string& n) { if (n != name_) { name_ = n; Changed(); } }
  int Height() const { return height_; }
  void SetHeight(int h) { if (h != height_) { height_ = h; Changed(); } }
  int Size() const;  // points at 96 pixels per inch
  void SetSize(int points);
  TColor Color() const { return color_; }
  void SetColor(TColor c) { if (c != color_) { color_ = c; Changed(); } }
  unsigned Style() const { return style_; }
  void SetStyle(unsigned s) { if (s != style_) { style_ = s; Changed(); } }
  void Assign(const TFont& other);
  bool operator==(const TFont& o) const {
    return name_ == o.name_ && height_ == o.height_ && color_ == o.color_ && style_ == o.style_;
  }
  std::function<void()> OnChange;

 private:
  void Changed() { if (OnChange) OnChange(); }
  std::string name_ = "MS Sans Serif";
  int height_ = -11;
  TColor color_ = clWindowText;
  unsigned style_ = 0;
};

enum class TPenStyle { psSolid, psDash, psDot, psClear };
// How a pen or a pattern combines with the pixels already there.
enum class TPenMode { pmCopy, pmXor, pmNot, pmMerge, pmMask, pmBlack, pmWhite };

struct TPen {
  TColor Color = clBlack;
  int Width = 1;
  TPenStyle Style = TPenStyle::psSolid;
  TPenMode Mode = TPenMode::pmCopy;
};

class TBitmap;
enum class TBrushStyle { bsSolid, bsClear };

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = TBrushStyle::bsSolid;
  // An 8 x 8 pattern (or any size) tiled from the canvas origin; not owned.  When set it
  // replaces the solid colour.
  const TBitmap* Bitmap = nullptr;
};

// Raster operations of blits.
enum class TCopyMode { cmSrcCopy, cmSrcInvert, cmSrcAnd, cmSrcPaint, cmNotSrcCopy, cmDstInvert,
                       cmBlackness, cmWhiteness, cmPatCopy, cmPatInvert };

// Edge kinds and flags of DrawEdge (values as the platform's).
inline constexpr unsigned BDR_RAISEDOUTER = 0x1, BDR_SUNKENOUTER = 0x2, BDR_RAISEDINNER = 0x4,
                          BDR_SUNKENINNER = 0x8, EDGE_RAISED = 0x5, EDGE_SUNKEN = 0xA,
                          EDGE_ETCHED = 0x6, EDGE_BUMP = 0x9;
inline constexpr unsigned BF_LEFT = 0x1, BF_TOP = 0x2, BF_RIGHT = 0x4, BF_BOTTOM = 0x8,
                          BF_TOPLEFT = 0x3, BF_BOTTOMRIGHT = 0xC, BF_RECT = 0xF,
                          BF_MIDDLE = 0x800, BF_SOFT = 0x1000, BF_ADJUST = 0x2000,
                          BF_FLAT = 0x4000, BF_MONO = 0x8000;

// DrawText flags (values as the platform's).
inline constexpr unsigned DT_LEFT = 0x0, DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4,
                          DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20,
                          DT_EXPANDTABS = 0x40, DT_NOCLIP = 0x100, DT_CALCRECT = 0x400,
                          DT_NOPREFIX = 0x800, DT_END_ELLIPSIS = 0x8000;

class TCanvas;

// A 32-bit bitmap.  Pixels are 0xFFRRGGBB; a bitmap of width or height 0 is empty.
class TBitmap {
 public:
  TBitmap();
  TBitmap(int width, int height, TColor fill = clWhite);
  TBitmap(const TBitmap& other);
  TBitmap& operator=(const TBitmap& other);
  ~TBitmap();

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ <= 0 || height_ <= 0; }
  // Resizes; the pixels that stay keep their values, new ones are white.
  void SetSize(int width, int height);
  void SetWidth(int w) { SetSize(w, height_); }
  void SetHeight(int h) { SetSize(width_, h); }

  TColor GetPixel(int x, int y) const;  // clNone outside
  void SetPixel(int x, int y, TColor c);
  uint32_t* ScanLine(int y) { return pixels_.data() + static_cast<size_t>(y) * width_; }
  const uint32_t* ScanLine(int y) const { return pixels_.data() + static_cast<size_t>(y) * width_; }

  // Drawn with TransparentColor left out when Transparent is set.  The transparent colour is
  // the bottom-left pixel unless set explicitly (clDefault).
  bool Transparent = false;
  TColor TransparentColorValue = clDefault;
  TColor TransparentColor() const;

  TCanvas& Canvas();

  // Image files: BMP and PNG (by the name's extension when saving).  False on failure.
  bool LoadFromFile(const std::string& path);
  bool SaveToFile(const std::string& path) const;

  std::function<void()> OnChange;
  void Changed() { if (OnChange) OnChange(); }

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint32_t> pixels_;
  std::unique_ptr<TCanvas> canvas_;
};

// Drawing on a bitmap.  Coordinates are relative to the origin (SetOrigin) and drawing is
// clipped to the clip rectangle and the bitmap.
class TCanvas {
 public:
  explicit TCanvas(TBitmap* target);
  TBitmap* Target() const { return target_; }
  void SetTarget(TBitmap* t);

  TPen Pen;
  TBrush Brush;
  TFont Font;
  TCopyMode CopyMode = TCopyMode::cmSrcCopy;
  TPoint PenPos;

  // Logical (0,0) lies at `origin` of the bitmap; the clip rectangle is in logical units.
  void SetOrigin(TPoint origin) { origin_ = origin; }
  TPoint Origin() const { return origin_; }
  void SetClipRect(const TRect& r) { clip_ = r; clipSet_ = true; }
  void ResetClip() { clipSet_ = false; }
  TRect ClipRect() const;

  TColor GetPixel(int x, int y) const;
  void SetPixel(int x, int y, TColor c);

  void MoveTo(int x, int y) { PenPos = {x, y}; }
  void LineTo(int x, int y);  // the end pixel stays unset
  void Polyline(const std::vector<TPoint>& points);
  void Rectangle(int l, int t, int r, int b);
  void Rectangle(const TRect& r) { Rectangle(r.left, r.top, r.right, r.bottom); }
  void FillRect(const TRect& r);   // with the brush
  void FrameRect(const TRect& r);  // one-pixel frame in the brush colour
  void InvertRect(const TRect& r);
  void DrawFocusRect(const TRect& r);  // dotted, XOR: drawing it twice removes it
  // Fills with the brush combined by `mode` (cmPatCopy, cmPatInvert, cmDstInvert, cmBlackness,
  // cmWhiteness).
  void PatBlt(const TRect& r, TCopyMode mode);
  // Returns the rectangle left inside the edge (what BF_ADJUST gives back).
  TRect DrawEdge(const TRect& r, unsigned edge, unsigned flags);
  // The form library's 3-D frame: `width` rings, each top-left in `topColor`, bottom-right in
  // `bottomColor`; `r` is moved inside the frame.
  void Frame3D(TRect& r, TColor topColor, TColor bottomColor, int width);

  // Shapes of the platform (bounding boxes exclude right and bottom).
  void Ellipse(int l, int t, int r, int b);
  void Pie(int l, int t, int r, int b, int x3, int y3, int x4, int y4);
  void Arc(int l, int t, int r, int b, int x3, int y3, int x4, int y4);
  void Polygon(const std::vector<TPoint>& points);

  // Text in Font; the background is filled in the brush colour unless the brush is clear.
  void TextOut(int x, int y, const std::string& text);
  void TextRect(const TRect& r, int x, int y, const std::string& text);  // clipped to r
  TSize TextExtent(const std::string& text);
  int TextWidth(const std::string& text) { return TextExtent(text).cx; }
  int TextHeight(const std::string& text) { return TextExtent(text).cy; }
  // The platform's DrawText: '&' marks the accelerator (underlined; "&&" is one '&') unless
  // DT_NOPREFIX.  With DT_CALCRECT the rectangle is set to the size the text needs and nothing
  // is drawn.  Returns the height of the text.
  int DrawText(const std::string& text, TRect& r, unsigned flags);

  // Blits from a bitmap; `mode` combines source and destination.
  void Draw(int x, int y, const TBitmap& bmp);  // honours bmp.Transparent
  void CopyRect(const TRect& dest, const TBitmap& src, const TRect& source);
  void StretchDraw(const TRect& dest, const TBitmap& src);
  // Copies `source` of `src` to `dest` with the pixels of `transparent` left out.
  void BrushCopy(const TRect& dest, const TBitmap& src, const TRect& source, TColor transparent);

 private:
  friend struct CanvasQt;
  bool Visible(int x, int y) const;  // logical point inside clip and bitmap
  void Plot(int x, int y, uint32_t pixel, TPenMode mode);
  void PlotPen(int x, int y);
  uint32_t BrushPixel(int x, int y) const;  // logical coordinates
  void HLineBrush(int x0, int x1, int y);

  TBitmap* target_;
  TPoint origin_;
  TRect clip_;
  bool clipSet_ = false;
};

// A list of equally sized images, each with an optional mask (transparent pixels).
class TImageList {
 public:
  TImageList(int width = 16, int height = 16) : width_(width), height_(height) {}
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Count() const { return static_cast<int>(images_.size()); }
  // Adds the images of a strip (Width-wide cells); `mask` pixels set to white are transparent.
  int Add(const TBitmap& image, const TBitmap* mask = nullptr);
  // Adds with one colour transparent.
  int AddMasked(const TBitmap& image, TColor transparent);
  void Delete(int index);
  void Clear() { images_.clear(); }
  // Draws image `index`; a disabled image is drawn embossed in the highlight and shadow colours.
  void Draw(TCanvas& canvas, int x, int y, int index, bool enabled = true) const;

 private:
  struct Image {
    TBitmap bitmap;
    std::vector<bool> transparent;
  };
  int width_, height_;
  std::vector<Image> images_;
};

}  // namespace platform::forms
