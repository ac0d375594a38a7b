/*
 * Paints button faces, arrows and scroll bars, and tells which part of a scroll bar a point hits.
 * Painting and hit testing both take their rectangles from LayOutBar, so what is drawn and what
 * responds agree as long as callers pass the same values to both. Nothing is kept between calls.
 */
#include "platform/forms/paint_util.h"

#include <algorithm>

namespace platform::forms {

void DrawButtonFace(TCanvas& canvas, const TRect& r, bool pushed) {
  if (pushed) {
    canvas.Brush.Color = clBtnShadow;
    canvas.FrameRect(r);
    canvas.Brush.Color = clBtnFace;
    canvas.FillRect(r.Inflated(-1, -1));
  } else {
    canvas.DrawEdge(r, EDGE_RAISED, BF_RECT | BF_SOFT | BF_MIDDLE);
  }
}

void DrawArrow(TCanvas& canvas, const TRect& r, TArrowDir dir, bool enabled) {
  // A triangle of 4 rows (7, 5, 3, 1 pixels) pointing in `dir`.
  auto draw = [&](int dx, int dy, TColor color) {
    // In a 16-pixel square the centre is 7 pixels from the left and top. A Down arrow then fills
    // rows 6 to 9, narrowing from 7 pixels to 1.
    int cx = r.left + (r.Width() - 1) / 2 + dx, cy = r.top + (r.Height() - 1) / 2 + dy;
    for (int i = 0; i < 4; ++i) {
      int half = 3 - i;
      for (int k = -half; k <= half; ++k) {
        switch (dir) {
          case TArrowDir::Down: canvas.SetPixel(cx + k, cy - 1 + i, color); break;
          case TArrowDir::Up: canvas.SetPixel(cx + k, cy + 2 - i, color); break;
          case TArrowDir::Right: canvas.SetPixel(cx - 1 + i, cy + k, color); break;
          case TArrowDir::Left: canvas.SetPixel(cx + 2 - i, cy + k, color); break;
        }
      }
    }
  };
  if (enabled) {
    draw(0, 0, clBtnText);
  } else {
    // The highlight, one pixel down and right, must go first so that the shadow-coloured arrow
    // covers it where they overlap.
    draw(1, 1, clBtnHighlight);
    draw(0, 0, clBtnShadow);
  }
}

namespace {
struct ScrollBarPieces {
  TRect back, fore, track, thumb;
};

// A vertical bar 200 high has 16-pixel buttons and a 168-pixel track. With range 100 and page 25
// the thumb is 168 * 25 / 100 = 42 long; at position 25 of at most 75 it starts (168 - 42) * 25 /
// 75 = 42 below the track's top. Positions outside the range are clamped.
ScrollBarPieces LayOutBar(const TRect& r, bool vertical, int position, int range, int page) {
  ScrollBarPieces p;
  int len = vertical ? r.Height() : r.Width();
  int btn = std::min(kScrollBarSize, len / 2);
  if (vertical) {
    p.back = Rect(r.left, r.top, r.right, r.top + btn);
    p.fore = Rect(r.left, r.bottom - btn, r.right, r.bottom);
    p.track = Rect(r.left, r.top + btn, r.right, r.bottom - btn);
  } else {
    p.back = Rect(r.left, r.top, r.left + btn, r.bottom);
    p.fore = Rect(r.right - btn, r.top, r.right, r.bottom);
    p.track = Rect(r.left + btn, r.top, r.right - btn, r.bottom);
  }
  int tlen = vertical ? p.track.Height() : p.track.Width();
  int span = std::max(1, range);
  // The upper bound is at least 8 because std::clamp needs ordered bounds. A track too short for
  // the thumb, or a page covering the range, leaves the thumb empty.
  int thumb = std::clamp(tlen * std::max(1, page) / span, 8, std::max(8, tlen));
  int maxPos = std::max(1, range - page);
  int at = (tlen - thumb) * std::clamp(position, 0, maxPos) / maxPos;
  if (thumb >= tlen) p.thumb = {};
  else if (vertical) p.thumb = Rect(r.left, p.track.top + at, r.right, p.track.top + at + thumb);
  else p.thumb = Rect(p.track.left + at, r.top, p.track.left + at + thumb, r.bottom);
  return p;
}
}  // namespace

void DrawScrollBar(TCanvas& canvas, const TRect& r, bool vertical, int position, int range, int page) {
  ScrollBarPieces p = LayOutBar(r, vertical, position, range, page);
  // The track: the platform's 50% pattern of highlight and face.
  TBitmap pattern(2, 2, clBtnFace);
  pattern.SetPixel(0, 0, clBtnHighlight);
  pattern.SetPixel(1, 1, clBtnHighlight);
  TBrush saved = canvas.Brush;
  canvas.Brush.Bitmap = &pattern;
  canvas.FillRect(p.track);
  // The brush points at the local bitmap, so it must be restored before the function ends.
  canvas.Brush = saved;
  DrawButtonFace(canvas, p.back, false);
  DrawButtonFace(canvas, p.fore, false);
  bool enabled = range > page;
  DrawArrow(canvas, p.back, vertical ? TArrowDir::Up : TArrowDir::Left, enabled);
  DrawArrow(canvas, p.fore, vertical ? TArrowDir::Down : TArrowDir::Right, enabled);
  if (enabled && !p.thumb.IsEmpty()) DrawButtonFace(canvas, p.thumb, false);
}

int ScrollBarHit(const TRect& r, bool vertical, int position, int range, int page, TPoint pt) {
  ScrollBarPieces p = LayOutBar(r, vertical, position, range, page);
  if (p.back.Contains(pt)) return -1;
  if (p.fore.Contains(pt)) return 1;
  // Without a thumb there is nothing to page, though the arrow buttons still answer.
  if (p.thumb.IsEmpty()) return 0;
  int at = vertical ? pt.y : pt.x;
  if (at < (vertical ? p.thumb.top : p.thumb.left)) return -2;
  if (at >= (vertical ? p.thumb.bottom : p.thumb.right)) return 2;
  return 0;
}

}  // namespace platform::forms
