// The pictures and the content layout of toolbar buttons: how many pictures a glyph holds,
// the image of each button state (disabled ones generated from the normal picture), and
// where glyph, caption and drop-down arrow go inside a button.
#pragma once
#include <array>
#include <optional>
#include <vector>

#include "platform/forms/graphics.h"

namespace ui {

using platform::forms::TBitmap;
using platform::forms::TCanvas;
using platform::forms::TColor;
using platform::forms::TPoint;
using platform::forms::TRect;
using platform::forms::TSize;

// Visual states of a toolbar button; also the glyph's cell of each state.
enum class TButtonState97 { bsUp = 0, bsDisabled = 1, bsDown = 2, bsExclusive = 3, bsHot = 4 };
enum class TButtonDisplayMode { dmBoth, dmGlyphOnly, dmTextOnly };
enum class TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

// The number of pictures a new glyph picture of `width` x `height` holds: the multiple when
// the width is a whole multiple of the height (1 above 5); `current` otherwise (also for a
// picture of height 0).
int NumGlyphsOfPicture(int width, int height, int current);

// One image: pixels and the pixels left out when drawn.
struct TGlyphImage {
  TBitmap bitmap;
  std::vector<bool> transparent;
  bool IsTransparent(int x, int y) const { return transparent[static_cast<size_t>(y) * bitmap.Width() + x]; }
  void Draw(TCanvas& canvas, int x, int y) const;
};

// The pictures of a button: the picture strip, its optional mask, the number of pictures and
// the images made per state (kept until Drop).
class TButtonGlyph {
 public:
  const TBitmap& Picture() const { return picture_; }
  void SetPicture(const TBitmap& b);
  const TBitmap& Mask() const { return mask_; }
  void SetMask(const TBitmap& b) { mask_ = b; Drop(); }
  int NumGlyphs() const { return numGlyphs_; }
  void SetNumGlyphs(int n);
  bool OldDisabledStyle() const { return oldStyle_; }
  void SetOldDisabledStyle(bool v) { oldStyle_ = v; Drop(); }
  // The colour of the picture's bottom-left pixel.
  TColor TransparentColor() const { return transparentColor_; }

  // The size of one picture (0 x 0 for an empty picture).
  TSize CellSize() const;
  // The image of `state`, made on first use.  Empty for an empty picture.
  const TGlyphImage* Image(TButtonState97 state);
  void Drop();

 private:
  TGlyphImage Make(TButtonState97 state) const;
  TBitmap picture_, mask_;
  int numGlyphs_ = 1;
  bool oldStyle_ = false;
  TColor transparentColor_ = platform::forms::clNone;
  std::array<std::optional<TGlyphImage>, 5> images_;
};

// Where the parts of a button's content go, relative to the content rectangle's origin.
struct TButtonContent {
  TPoint glyph;
  TRect text;
  TPoint arrow;
};

struct TButtonContentInput {
  TSize client;     // the content rectangle's size
  TSize glyph;      // 0 x 0 without a glyph
  TSize text;       // 0 x 0 without a caption
  TSize arrow;      // 9 x 3 with the small arrow, else 0 x 0
  TButtonLayout layout = TButtonLayout::blGlyphLeft;
  int margin = -1, spacing = 4;
};
TButtonContent LayoutButtonContent(const TButtonContentInput& in);

// The filled drop-down arrow at (x, y).
void DrawDropdownArrow(TCanvas& canvas, int x, int y, bool enabled, TColor color);

}  // namespace ui
