/*
 * Does the arithmetic of toolbars: arranging bars in a dock, placing a dragged outline, hit
 * testing a floating window, laying out controls and stepping through window sizes. The functions
 * keep no state between calls; results come back as return values or in the caller's bars, items
 * and records. A user resize needs BeginUserResize first, since TrackUserResize picks from the
 * sizes it recorded and updates the snap state in the same record. PlaceOutline and InDockZone
 * share one scaling of the grab point, so the zone test judges the outline where it would be
 * placed.
 */
#include "ui/controls/tb97_rules.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace ui::tb97 {

// Multiplies in 64 bits and rounds halves away from zero: 5 * 1 / 2 gives 3 and -5 * 1 / 2 gives
// -3. A zero divisor yields 0, which PlaceOutline relies on when the grab has no extent.
int MulDiv(int a, int b, int c) {
  if (c == 0) return 0;
  const long long n = static_cast<long long>(a) * b;
  const long long q = (std::llabs(n) + std::llabs(c) / 2) / std::llabs(c);
  return static_cast<int>((n < 0) != (c < 0) ? -q : q);
}

// ---- The dock's arrangement -------------------------------------------------------------

namespace {

// Returns -1 without bars, so loops up to the highest row do not run.
int HighestRow(const std::vector<DockBar>& bars) {
  int h = -1;
  for (const auto& b : bars) h = std::max(h, b.row);
  return h;
}

bool RowUsed(const std::vector<DockBar>& bars, int row) {
  return std::any_of(bars.begin(), bars.end(), [row](const DockBar& b) { return b.row == row; });
}

}  // namespace

// Rewrites row, pos and bounds of the bars in place, while the vector itself keeps its sequence;
// out.order holds the indices sorted by row and position. Rows must not be negative on entry,
// because they index rowThickness.
DockArrangement ArrangeBars(std::vector<DockBar>& bars, int clientLength, bool vertical, bool limitToOneRow,
                            bool fixAlign, bool designTime) {
  DockArrangement out;
  if (bars.empty()) {
    out.clientThickness = designTime ? 9 : (fixAlign ? 1 : 0);
    return out;
  }
  auto& order = out.order;
  for (size_t i = 0; i < bars.size(); ++i) order.push_back(static_cast<int>(i));
  auto byRowPos = [&bars](int a, int b) {
    return bars[a].row != bars[b].row ? bars[a].row < bars[b].row : bars[a].pos < bars[b].pos;
  };
  std::stable_sort(order.begin(), order.end(), byRowPos);
  // Done after the sort on purpose: bars from several rows then line up by their former row first
  // and by position second.
  if (limitToOneRow)
    for (auto& b : bars) b.row = 0;

  // No empty rows.
  for (int i = 0; i <= HighestRow(bars);) {
    // `i` stays put after a row is closed, because the next row has just moved into its place.
    // Rows 0 and 3 become 0 and 2, then 0 and 1.
    if (RowUsed(bars, i)) {
      ++i;
      continue;
    }
    for (auto& b : bars)
      if (b.row > i) --b.row;
  }

  // First pass: bars end to end; a full-size bar gets a row of its own.
  for (int r = 0; r <= HighestRow(bars); ++r) {
    int p = 0;
    for (int i : order) {
      DockBar& bar = bars[i];
      if (bar.row != r) continue;
      if (bar.fullSize) {
        bool shared = false;
        for (int j : order)
          if (j != i && bars[j].row == r) shared = true;
        // The full-size bar keeps row r; its neighbours and the bars of later rows move down one.
        // Neighbours already placed are visited again in row r + 1, since the outer loop asks for
        // the highest row each time.
        if (shared)
          for (int j : order)
            if (j != i && bars[j].row >= r) ++bars[j].row;
      }
      // Overlaps are pushed along but gaps survive: after a bar of length 50 at 0, a bar at 40
      // moves to 50, whereas one at 70 stays.
      if (bar.pos <= p)
        bar.pos = p;
      else
        p = bar.pos;
      p += bar.length;
    }
  }
  const int rows = HighestRow(bars) + 1;
  out.rowThickness.assign(rows, 8);
  for (const auto& b : bars) out.rowThickness[b.row] = std::max(out.rowThickness[b.row], b.thickness);

  // Second pass: a row longer than the dock is pushed back from the far edge.
  for (size_t k = 0; k < order.size(); ++k) {
    DockBar& bar = bars[order[k]];
    if (bar.fullSize) {
      bar.pos = 0;
      continue;
    }
    // Looks from the end of the row for a bar that sticks out and shifts the current bar by that
    // amount. Later bars have not been shifted yet, so they share the same overshoot. With length
    // 100 and bars of 30 at 0, 60 and 90, the overshoot is 20 and the positions become -20, 40 and
    // 70.
    for (size_t m = order.size(); m-- > k;) {
      const DockBar& other = bars[order[m]];
      if (other.row != bar.row) continue;
      int overshoot = other.pos + other.length - clientLength;
      if (overshoot > 0) {
        bar.pos -= overshoot;
        break;
      }
    }
  }

  // Third pass: the bounds, row after row.
  int r = 0;
  for (int row = 0; row < rows; ++row) {
    int p = 0, extent = 8;
    for (int i : order) {
      DockBar& bar = bars[i];
      if (bar.row != row) continue;
      int t = out.rowThickness[row] + 4;
      extent = std::max(extent, t);
      // Undoes shifts that went too far: -20, 40 and 70 from the example above become 0, 40 and
      // 70, so the gap between the first two bars absorbs the overshoot. If the gaps are too
      // small, the row still runs past the far edge.
      bar.pos = std::max(bar.pos, p);
      int len = bar.fullSize ? clientLength : bar.length;
      bar.bounds = vertical ? platform::forms::Bounds(r, bar.pos, t, len) : platform::forms::Bounds(bar.pos, r, len, t);
      p = bar.pos + len;
    }
    r += extent;
  }
  out.clientThickness = r;
  // Rows and positions have changed since the first sort, so the order is brought up to date for
  // the caller.
  std::stable_sort(order.begin(), order.end(), byRowPos);
  return out;
}

// The flag is true within a band around the start of a row, including the place after the last
// one. For two rows of 20, which take 24 each with the 4 pixels ArrangeBars adds, offsets up to 5
// give row 0 with true, 6 to 19 row 0 with false, and 20 to 29 row 1 with true.
RowHit RowAtPosition(const std::vector<int>& rowThickness, int offset) {
  long long s = 0;
  const int n = static_cast<int>(rowThickness.size());
  for (int i = 0; i <= n; ++i) {
    long long next = i < n ? s + rowThickness[i] + 4 : LLONG_MAX / 2;
    if (offset <= s + 5) return {i, true};
    if (offset <= next - 5) return {i, false};
    s = next;
  }
  return {n, false};
}

// ---- Dragging ---------------------------------------------------------------------------

TRect PlaceOutline(TPoint p, TSize size, const Grab& grab) {
  // Keeps the cursor at the same proportion of the outline when its size changes: grabbed at 30 of
  // 99, an outline 200 wide starts 60 pixels left of the cursor.
  return platform::forms::Bounds(p.x - MulDiv(size.cx - 1, grab.g.x, grab.o.x),
                                 p.y - MulDiv(size.cy - 1, grab.g.y, grab.o.y), size.cx, size.cy);
}

bool InDockZone(TRect r, bool vertical, TPoint p, TSize dockedSize, const Grab& grab) {
  // A dock without thickness could never intersect the outline in the last test, so it is widened
  // first.
  if (r.Width() <= 0 || r.Height() <= 0) r = vertical ? r.Inflated(1, 0) : r.Inflated(0, 1);
  // The tolerance slides with the grab point. Grabbed at the left edge, the cursor may be 32
  // pixels left of the dock and none beyond its right; grabbed at the right edge it is the
  // reverse. Vertically the same holds with 20.
  const int a = MulDiv(32, grab.g.x, grab.o.x), b = MulDiv(20, grab.g.y, grab.o.y);
  if (p.x < r.left - 32 + a || p.x > r.right - 1 + a) return false;
  if (vertical && (p.y < r.top || p.y > r.bottom - 1)) return false;
  if (p.y < r.top - 20 + b || p.y > r.bottom - 1 + b) return false;
  return !PlaceOutline(p, dockedSize, grab).Intersect(r).IsEmpty();
}

TRect KeepOutlineNearWorkArea(TRect o, TRect work, TSize frame, int captionHeight) {
  // Only an outline wholly outside this reduced area is moved, and just far enough to touch it, so
  // a strip of frame plus 4 pixels stays within the work area.
  const TRect a = work.Inflated(-(frame.cx + 4), -(frame.cy + 4));
  if (o.bottom < a.top) o = o.Offset(0, a.top - o.bottom);
  if (o.top > a.bottom) o = o.Offset(0, a.bottom - o.top);
  if (o.right < a.left) o = o.Offset(a.left - o.right, 0);
  if (o.left > a.right) o = o.Offset(a.right - o.left, 0);
  // Comes last so that the caption wins over the earlier shifts. With work.top 0, frame 3 and
  // caption 15 the limit is -14, which leaves the lowest 4 caption pixels visible.
  const int minTop = work.top + 4 - frame.cy - captionHeight;
  if (o.top < minTop) o = o.Offset(0, minTop - o.top);
  return o;
}

TRect KeepOnScreen(TRect r, TRect w, bool onlyIfFullyOff) {
  if (onlyIfFullyOff && !r.Intersect(w).IsEmpty()) return r;
  // Right and bottom go first so that left and top win when the rectangle is too large: 20 to 170
  // in a width of 100 becomes -50 to 100, then 0 to 150.
  if (r.right > w.right) r = r.Offset(w.right - r.right, 0);
  if (r.bottom > w.bottom) r = r.Offset(0, w.bottom - r.bottom);
  if (r.left < w.left) r = r.Offset(w.left - r.left, 0);
  if (r.top < w.top) r = r.Offset(0, w.top - r.top);
  return r;
}

// ---- Non-client metrics and hit test ----------------------------------------------------

namespace {
// A rectangle whose right and bottom never come before its left and top.
TRect Normalised(TRect r) {
  r.right = std::max(r.right, r.left);
  r.bottom = std::max(r.bottom, r.top);
  return r;
}
}  // namespace

TRect DockedClientRect(TSize size, bool vertical, bool showGrip) {
  TRect r{kDockedBorder, kDockedBorder, size.cx - kDockedBorder, size.cy - kDockedBorder};
  // The grip takes its space at the start of the bar's long direction: the top when vertical,
  // otherwise the left.
  if (showGrip) (vertical ? r.top : r.left) += kGripSize;
  return Normalised(r);
}

TRect FloatingClientRect(TSize size, TSize frame, int caption) {
  return Normalised({frame.cx, frame.cy + caption, size.cx - frame.cx, size.cy - frame.cy});
}

TRect CaptionRect(TSize size, TSize frame, int caption, bool closeButton) {
  TRect r = Normalised(platform::forms::Rect(0, 0, size.cx - 2 * frame.cx, caption - 1).Offset(frame.cx, frame.cy));
  // `closeButton` true means that the button's square is included. With width 100, frame 3 and
  // caption 16, the caption spans 3 to 97 in full and 3 to 82 without the square.
  if (!closeButton) r.right = std::max(r.left, r.right - (caption - 1));
  return r;
}

TRect CloseButtonRect(TSize size, TSize frame, int caption) {
  TRect r = CaptionRect(size, frame, caption, true);
  r.left = std::max(r.left, r.right - (caption - 1));
  return r;
}

// `answer` is the hit code found so far; HTCLIENT passes through unchanged. The caption is
// reported as HTCLIENT too, so the system does not start its own caption drag there.
int FloatingHitTest(TSize size, TSize frame, int caption, TPoint p, int answer, bool closeButton, bool sizableFrame,
                    bool eightWay) {
  if (answer == HTCLIENT) return HTCLIENT;
  if (CaptionRect(size, frame, caption, true).Contains(p))
    return closeButton && CloseButtonRect(size, frame, caption).Contains(p) ? HTCLOSE : HTCLIENT;
  // Border codes are discarded and worked out again below, so a frame that cannot be sized reports
  // none.
  if (answer >= HTLEFT && answer <= HTBOTTOMRIGHT) answer = HTNOWHERE;
  if (!sizableFrame) return answer;
  const bool left = p.x >= 0 && p.x < frame.cx, right = p.x >= size.cx - frame.cx - 1 && p.x < size.cx;
  const bool top = p.y >= 0 && p.y < frame.cy, bottom = p.y >= size.cy - frame.cy - 1 && p.y < size.cy;
  // Length of the corner zones along each edge: caption 16 and frame 3 give 18, so on the left
  // edge y below 18 is HTTOPLEFT.
  const int k = caption - 1 + frame.cx;
  if (!eightWay) {
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    return answer;
  }
  auto side = [](int pos, int len, int k2, int low, int mid, int high) {
    return pos < k2 ? low : (pos >= len - k2 ? high : mid);
  };
  if (left) return side(p.y, size.cy, k, HTTOPLEFT, HTLEFT, HTBOTTOMLEFT);
  if (right) return side(p.y, size.cy, k, HTTOPRIGHT, HTRIGHT, HTBOTTOMRIGHT);
  if (top) return side(p.x, size.cx, k, HTTOPLEFT, HTTOP, HTTOPRIGHT);
  if (bottom) return side(p.x, size.cx, k, HTBOTTOMLEFT, HTBOTTOM, HTBOTTOMRIGHT);
  return answer;
}

// ---- The toolbar's layout ---------------------------------------------------------------

std::vector<int> ControlOrderByPlace(const std::vector<TRect>& bounds, bool vertical) {
  const int n = static_cast<int>(bounds.size());
  auto across = [&](int i) { return vertical ? std::pair{bounds[i].left, bounds[i].right} : std::pair{bounds[i].top, bounds[i].bottom}; };
  auto along = [&](int i) { return vertical ? bounds[i].top : bounds[i].left; };
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return across(a).first < across(b).first; });
  // A control that starts at or after the far edge of the line so far opens the next line.
  std::vector<int> line(n);
  int current = 0, lineEnd = INT_MIN;
  for (int k = 0; k < n; ++k) {
    const auto [from, to] = across(order[k]);
    // Overlap is chained through the growing lineEnd: extents 0-20, 15-40 and 30-50 form one line,
    // although the first and third do not meet.
    if (k > 0 && from >= lineEnd) ++current, lineEnd = INT_MIN;
    line[order[k]] = current;
    // A control without extent still occupies one pixel, so another starting at the same place
    // joins its line.
    lineEnd = std::max(lineEnd, std::max(to, from + 1));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return line[a] != line[b] ? line[a] < line[b] : along(a) < along(b); });
  return order;
}

int ToolbarThickness(const std::vector<LayoutItem>& items, int dockType) {
  int t = 8;
  for (const auto& it : items)
    if (!it.separator) t = std::max(t, dockType == kVertDock ? it.width : it.height);
  return t;
}

// Takes the items in groups, each ending with its separator, and tries to keep a group on one
// line. With `move` false it only measures and leaves the items untouched; with `move` true it
// also writes bounds, separator sizes and lineSeparators.
ToolbarLayoutResult LayoutToolbar(std::vector<LayoutItem>& items, const ToolbarLayoutInput& in, bool move) {
  ToolbarLayoutResult out;
  const bool vert = in.newDockType == kVertDock;
  const int leftM = in.docked ? 0 : 4, rightM = in.docked ? 0 : 4, topM = in.docked ? 0 : 2,
            bottomM = in.docked ? 0 : 1;
  long long wrap = LLONG_MAX / 4;
  if (!in.docked && in.floatingWrapWidth != 0) {
    wrap = in.floatingWrapWidth;
    // Makes room for the widest control plus both side margins, so that a single control always
    // fits on a line.
    for (const auto& it : items)
      if (!it.separator) wrap = std::max<long long>(wrap, it.width + 8);
  }
  const int t = in.thickness, t2 = in.centreThickness;
  auto alongOf = [vert](const LayoutItem& it) { return vert ? it.height : it.width; };

  // `l` is where the current line starts across the bar, `p` the place of the next item along it,
  // and `e` the furthest extent reached.
  int l = topM, e = 0, p = 0;
  bool first = true, fits = true;
  LayoutItem* pendingSep = nullptr;
  int extentBeforeSep = 0;
  size_t i = 0;
  if (items.empty()) {
    e = leftM + 8;
    TSize s{e + rightM, l + in.emptyThickness + bottomM};
    out.clientSize = vert ? TSize{s.cy, s.cx} : s;
    return out;
  }
  while (i < items.size()) {
    size_t end = i;
    int o = 0;
    while (end < items.size()) {
      const LayoutItem& it = items[end++];
      if (it.separator) break;
      o += alongOf(it);
    }
    bool onLine = false;
    // When floating, a group that had to be broken inside itself shares its last line with no
    // other group, so the next one starts a new line.
    if (in.docked || fits) {
      if (first) p += leftM;
      if (p + o + rightM <= wrap) {
        e = std::max(e, p);
        onLine = true;
      }
    }
    if (!onLine) {
      p = leftM;
      e = std::max(e, leftM);
      if (!first) {
        l += t + 6;
        if (pendingSep) {
          // The separator ended the previous line and is turned into a line between the two, so
          // its length no longer counts. With wrap 100, three controls of 23 from 4 reach 73 and a
          // separator of 6 reaches 79; two more controls do not fit, and the extent returns to 73.
          e = extentBeforeSep;
          if (move) {
            (vert ? pendingSep->height : pendingSep->width) = 0;
            (vert ? pendingSep->bounds.bottom : pendingSep->bounds.right) =
                vert ? pendingSep->bounds.top : pendingSep->bounds.left;
            out.lineSeparators.push_back({l, pendingSep->blank});
          }
        }
      }
    }
    first = false;
    fits = true;
    for (; i < end; ++i) {
      LayoutItem& it = items[i];
      // A separator's length comes from its stored sizes, not from width or height, because an
      // earlier layout may have set those to 0 at a line end.
      const int ext = it.separator ? (vert ? it.sizeVert : it.sizeHorz) : alongOf(it);
      // A break inside a group adds only the line's thickness, without the 6 pixels for a
      // separating line. Separators themselves never cause a break.
      if (!it.separator && p + ext + rightM > wrap) {
        p = leftM;
        e = std::max(e, leftM);
        l += t;
        fits = false;
      }
      if (move) {
        if (it.separator) {
          if (vert) {
            it.width = t2, it.height = ext;
          } else {
            it.width = ext, it.height = t2;
          }
          it.bounds = vert ? platform::forms::Bounds(l, p, t2, ext) : platform::forms::Bounds(p, l, ext, t2);
        } else {
          const int across = l + (t2 - (vert ? it.width : it.height)) / 2;
          it.bounds = vert ? platform::forms::Bounds(across, p, it.width, it.height)
                           : platform::forms::Bounds(p, across, it.width, it.height);
        }
      }
      if (it.separator) extentBeforeSep = e;
      p += ext;
      pendingSep = it.separator ? &it : nullptr;
      e = std::max(e, p);
    }
  }
  TSize s{e + rightM, l + t + bottomM};
  out.clientSize = vert ? TSize{s.cy, s.cx} : s;
  return out;
}

// ---- Sizing a floating toolbar ----------------------------------------------------------

namespace {
bool ByHeight(int hitCode) { return hitCode == HTTOP || hitCode == HTBOTTOM; }
bool Horizontal(int hitCode) { return hitCode == HTLEFT || hitCode == HTRIGHT; }
}  // namespace

// Records the window sizes the drag can choose from, by measuring at ever smaller wrap widths.
// `measure` takes a wrap width, 0 meaning unwrapped, and returns a client size.
SizingRecord BeginUserResize(int hitCode, int currentWrapWidth, TSize currentWindowSize, TSize nonClient,
                             int minThickness, const std::function<TSize(int)>& measure) {
  SizingRecord rec;
  rec.hitCode = hitCode;
  rec.wrapWidth = currentWrapWidth;
  auto window = [nonClient](TSize c) { return TSize{c.cx + nonClient.cx, c.cy + nonClient.cy}; };
  const TSize unwrapped = measure(0);
  rec.sizes.push_back(window(unwrapped));
  int lastHeight = unwrapped.cy;
  int skip = INT_MAX;
  for (int x = unwrapped.cx - 1; x >= minThickness + 8; --x) {
    if (x > skip) continue;
    const TSize s = measure(x);
    if (s.cx != x) {
      // The layout did not fill this width, so the search jumps straight to the width it did use.
      skip = s.cx;
      continue;
    }
    // Of sizes with equal height only the narrowest is kept; the wider one would just add empty
    // space.
    if (!rec.sizes.empty() && s.cy == lastHeight) rec.sizes.pop_back();
    const TSize w = window(s);
    if (std::find(rec.sizes.begin(), rec.sizes.end(), w) == rec.sizes.end()) rec.sizes.push_back(w);
    lastHeight = s.cy;
  }
  if (ByHeight(hitCode))
    std::stable_sort(rec.sizes.begin(), rec.sizes.end(), [](TSize a, TSize b) { return a.cy > b.cy; });
  else
    std::stable_sort(rec.sizes.begin(), rec.sizes.end(), [](TSize a, TSize b) { return a.cx > b.cx; });

  auto dim = [hitCode](TSize s) { return Horizontal(hitCode) ? s.cx : s.cy; };
  const auto at = std::find(rec.sizes.begin(), rec.sizes.end(), currentWindowSize);
  if (at != rec.sizes.end()) {
    // One less than the distance to the nearer neighbour, so snapping cannot hide it: with widths
    // 150, 120 and 104 and the window at 120, the limit is 15.
    if (at != rec.sizes.begin()) rec.snapDistance = std::min(rec.snapDistance, std::abs(dim(*(at - 1)) - dim(*at)) - 1);
    if (at + 1 != rec.sizes.end())
      rec.snapDistance = std::min(rec.snapDistance, std::abs(dim(*at) - dim(*(at + 1))) - 1);
    rec.snapDistance = std::max(rec.snapDistance, 0);
  }
  return rec;
}

void TrackUserResize(SizingRecord& rec, TRect& newRect, const TRect& startRect, TPoint cursor, TSize currentSize,
                     int leftFrame) {
  TPoint p = cursor;
  // Turns the cursor into the size it asks for: on the left edge of a window 120 wide, x = -10
  // means 130.
  if (rec.hitCode == HTLEFT) p.x = currentSize.cx - p.x;
  if (rec.hitCode == HTTOP) p.y = currentSize.cy - p.y;
  const bool horz = Horizontal(rec.hitCode), byHeight = ByHeight(rec.hitCode);
  const int size = horz ? currentSize.cx : currentSize.cy;
  int pv = horz ? p.x : p.y;
  const bool shrinking = size > pv;
  // Once the size has changed, snapping stays off while the cursor remains on the same side of the
  // current size; crossing over turns it on again.
  if (!(rec.skipSnap && shrinking == rec.shrinkingSide)) {
    rec.skipSnap = false;
    rec.shrinkingSide = shrinking;
    if (pv >= size - rec.snapDistance && pv < size + rec.snapDistance) pv = size;
  }
  newRect = startRect;
  const int n = static_cast<int>(rec.sizes.size());
  if (n == 0) return;
  auto dim = [byHeight](TSize s) { return byHeight ? s.cy : s.cx; };
  int taken = -1;
  // The sizes are sorted from large to small. Growing takes the smallest size above the cursor,
  // shrinking the largest not above it: from 120 among 150, 120 and 104, a cursor at 135 gives 150
  // and one at 104 gives 104. Past either end the outermost size is used.
  if (size < pv) {
    for (int i = 0; i < n; ++i)
      if (i == 0 || dim(rec.sizes[i]) > pv) taken = i;
  } else {
    for (int i = n - 1; i >= 0; --i)
      if (i == n - 1 || dim(rec.sizes[i]) <= pv) taken = i;
  }
  const TSize w = rec.sizes[taken];
  // The unwrapped size is the widest but also the lowest, so it stands last when sorting by height
  // and first otherwise.
  const bool unwrapped = byHeight ? taken == n - 1 : taken == 0;
  rec.wrapWidth = unwrapped ? 0 : w.cx - 2 * leftFrame;
  // The edge opposite the dragged one stays where startRect has it.
  if (!byHeight) {
    if (rec.hitCode == HTRIGHT) newRect.right = newRect.left + w.cx;
    if (rec.hitCode == HTLEFT) newRect.left = newRect.right - w.cx;
    newRect.bottom = newRect.top + w.cy;
  } else {
    if (rec.hitCode == HTBOTTOM) newRect.bottom = newRect.top + w.cy;
    if (rec.hitCode == HTTOP) newRect.top = newRect.bottom - w.cy;
    newRect.right = newRect.left + w.cx;
  }
  if (newRect != startRect) rec.skipSnap = true;
}

}  // namespace ui::tb97
