/*
 * Does the geometry of a resize bar, converting between sectors and pixels and working out where
 * the bar lies when it is first placed, dragged or clicked beside. MakeResizeLimits turns sector
 * limits into pixels once, and the placing and dragging functions then keep the bar within them.
 * They hold no state: each takes a bar and returns a new one, and on an unusable track the drags
 * return the bar unchanged. Cursor choice, shading and megabyte text complete the set.
 */
#include "ui/model/resize_track.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace model {

int ResizeTrack::ToPixels(uint32_t sectors) const {
  if (!Usable()) return h;
  // The product is taken in 64 bits because sectors times pixels can exceed 32. Results run from h
  // for 0 sectors to T - 2 for the full span: with h 10, T 212 and span 1000, 500 sectors give 10
  // + 200 * 500 / 1000 = 110.
  return h + static_cast<int>(int64_t{T - h - 2} * sectors / span);
}

uint32_t ResizeTrack::ToSectors(int pixels) const {
  if (!Usable() || pixels <= h) return 0;
  // The inverse of ToPixels, but both round down, so a round trip can lose sectors. With h 10, T
  // 212 and span 1000 a pixel is worth 5 sectors: 503 maps to 110, which maps back to 500.
  return static_cast<uint32_t>(uint64_t{span} * static_cast<uint64_t>(pixels - h) / static_cast<uint64_t>(T - h - 2));
}

ResizeLimits MakeResizeLimits(const ResizeTrack& track, uint32_t minimum, uint32_t maximum, bool extended,
                              uint32_t largestMove, uint32_t endRange) {
  ResizeLimits l;
  l.minPixels = track.ToPixels(minimum);
  l.maxPixels = track.ToPixels(maximum);
  l.extended = extended;
  l.growable = maximum < track.span;
  if (extended) {
    const int move = track.ToPixels(largestMove);
    // ToPixels includes the offset h, which is taken off again here to get a position counted from
    // the left end of the track. With h 10 and a move at pixel 60, largestLeft is 51 and anchor is
    // 55.
    l.largestLeft = move - track.h + 1;
    l.anchor = move - track.h + track.h / 2;
    l.smallestRight = track.T + track.h - track.ToPixels(endRange) - 3;
  }
  return l;
}

BarPlace PlaceBar(const ResizeTrack& track, const ResizeLimits& limits, uint32_t size, uint32_t minimum,
                  uint32_t maximum, uint32_t freeBefore, bool noFreeBefore, bool noFreeAfter) {
  const int full = std::max(0, track.T - 2);
  if (!track.Usable()) return {0, full};
  BarPlace bar;
  if (size < maximum || size < track.span)
    bar.width = size > minimum ? track.ToPixels(size) : limits.minPixels;
  else
    bar.width = full;
  // Capping the width also keeps the upper bound of the clamp below from going negative, since
  // std::clamp needs its low bound not to exceed its high one.
  bar.width = std::min(bar.width, full);
  // Without free space before, the bar sits at the left end; with space on both sides it is offset
  // in proportion to the space before; with space only before, it is pushed against the right end.
  if (noFreeBefore)
    bar.left = 0;
  else if (!noFreeAfter)
    bar.left = track.ToPixels(freeBefore) - track.h;
  else
    bar.left = full - bar.width;
  bar.left = std::clamp(bar.left, 0, full - bar.width);
  return bar;
}

BarPlace DragLeftEdge(const ResizeTrack& track, const ResizeLimits& limits, BarPlace start, int dx) {
  if (!track.Usable()) return start;
  const int right = start.Right();
  // The right edge stays fixed, so whatever the left edge moves is taken from the width: left 50
  // and width 110 dragged by 20 give 70 and 90. An extended bar is not stopped at minPixels but by
  // largestLeft.
  BarPlace bar{start.left + dx, start.width - dx};
  if (bar.width < limits.minPixels && !limits.extended)
    bar = {right - limits.minPixels, limits.minPixels};
  else if (bar.left < 0)
    bar = {0, right};
  else if (bar.width > limits.maxPixels)
    bar = {right - limits.maxPixels, limits.maxPixels};
  else if (limits.extended && bar.left > limits.largestLeft)
    bar = {limits.largestLeft, right - limits.largestLeft};
  // A bar at its smallest width near the left end still starts inside the track.
  if (bar.left < 0) bar = {0, right};
  return bar;
}

BarPlace DragRightEdge(const ResizeTrack& track, const ResizeLimits& limits, BarPlace start, int dx) {
  if (!track.Usable()) return start;
  const int left = start.left;
  const int proposed = start.width + dx;
  // The right edge may reach T - 2 at most, the same end PlaceBar uses.
  const bool inTrack = left + proposed < track.T - 1;
  int width;
  if (proposed < limits.minPixels)
    width = limits.extended ? limits.smallestRight - left : limits.minPixels;
  else if (inTrack && proposed > limits.maxPixels)
    width = limits.maxPixels;
  else if (!inTrack)
    // Beyond the track: up to its end, but never past the largest size.
    width = std::min(track.T - left - 2, limits.maxPixels);
  else
    width = proposed;
  // An extended bar can be wider than minPixels and still end too far left, so its right edge is
  // checked once more here.
  if (limits.extended && left + width < limits.smallestRight) width = limits.smallestRight - left;
  return {left, std::max(0, width)};
}

BarPlace DragBody(const ResizeTrack& track, const ResizeLimits& limits, BarPlace start, int dx) {
  if (!track.Usable() || limits.extended) return start;
  // Only the position changes, never the width. The inner max keeps the clamp's bounds in order
  // when the bar is wider than the track.
  return {std::clamp(start.left + dx, 0, std::max(0, track.T - 2 - start.width)), start.width};
}

BarPlace ClickBefore(const ResizeTrack& track, const ResizeLimits& limits, BarPlace bar, int x) {
  // Treats the click as a drag that brings the left edge to x: a bar at 50 clicked at 30 moves by
  // -20. All the limits of a drag therefore apply; ClickAfter does the same with the right edge.
  return DragLeftEdge(track, limits, bar, x - bar.left);
}

BarPlace ClickAfter(const ResizeTrack& track, const ResizeLimits& limits, BarPlace bar, int x) {
  return DragRightEdge(track, limits, bar, x - bar.Right());
}

BarCursor CursorOverBar(const ResizeTrack& track, const ResizeLimits& limits, BarPlace bar, BarPart part, int x,
                        int y, int barHeight, bool dragging) {
  // During a drag the position is not tested, so the cursor keeps its shape when the pointer
  // leaves the bar.
  if (!dragging) {
    if (!track.Usable() || y < 0 || y > barHeight - 2) return BarCursor::kArrow;
    // The pointer counts as near the bar as far as it can still grow: with maxPixels 150 and width
    // 110, up to 40 pixels to either side.
    const int room = limits.growable ? std::max(0, limits.maxPixels - bar.width) : track.T;
    if (x < bar.left - room || x > bar.Right() + room) return BarCursor::kArrow;
  }
  if (part != BarPart::kBody) return BarCursor::kSizeWE;
  return limits.extended ? BarCursor::kArrow : BarCursor::kDrag;
}

int64_t DarkerShade(uint32_t color) {
  static constexpr struct {
    uint32_t color, shade;
  } kShades[] = {{0x00FF00, 0x00C000}, {0x800080, 0x400040}, {0x808000, 0x404000},
                 {0xFF0000, 0xC00000}, {0xFF00FF, 0xC000C0}, {0xFFFF00, 0xC0C000}};
  for (const auto& s : kShades)
    if (s.color == color) return s.shade;
  // The return type is 64-bit signed so that -1, for a colour without a listed shade, cannot be
  // mistaken for a colour.
  return -1;
}

std::string FormatMbText(double mb, char thousands, char decimal) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, mb, std::chars_format::fixed, 1);
  if (ec != std::errc()) return "";
  std::string text(buffer, end);
  const size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  const size_t sign = !whole.empty() && whole[0] == '-' ? 1 : 0;
  // Groups from the right and leaves the sign out of the count: -1234.56 is rounded to "-1234.6"
  // and becomes "-1,234.6".
  for (size_t at = whole.size(); at > sign + 3; at -= 3) whole.insert(at - 3, 1, thousands);
  return fraction.empty() ? whole : whole + decimal + fraction;
}

bool ParseMbText(const std::string& text, char thousands, char decimal, double* mb) {
  std::string plain;
  for (char c : text) {
    // Thousands separators are dropped wherever they stand, not only at groups of three. If both
    // separators are the same character, it is read as the decimal one. With '.' and ',' as the
    // separators, "1.234,5" is read as 1234.5.
    if (c == thousands && thousands != decimal) continue;
    plain += c == decimal ? '.' : c;
  }
  const size_t first = plain.find_first_not_of(' ');
  const size_t last = plain.find_last_not_of(' ');
  if (first == std::string::npos) return false;
  plain = plain.substr(first, last - first + 1);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!plain.empty() && plain[0] == '+') plain.erase(0, 1);
  double value = 0;
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // The whole text must be used up, so "12 MB" fails. The finite test is needed because from_chars
  // also reads "inf" and "nan". On failure *mb is left untouched.
  if (ec != std::errc() || end != plain.data() + plain.size() || !std::isfinite(value)) return false;
  *mb = value;
  return true;
}

}  // namespace model
