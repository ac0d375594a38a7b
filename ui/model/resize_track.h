// The resize bar's arithmetic: a track of T pixels stands for `span` sectors; the bar that
// stands for the partition has a handle of h pixels at each end.  Pixels and sectors map
// both ways, the bar is placed from the command's figures, and the three drags (left edge,
// right edge, body) and the clicks into the free space give the bar's new left and width.
// The widget only feeds mouse positions (in track coordinates) into these functions.
//
// A span of 0 or a track no wider than the handles cannot be mapped: the bar then fills the
// track and nothing can be dragged.
//
// Also here: the megabyte texts of the dialog, grouped and read back with the separators the
// caller passes (the form layer's number settings; the C library's locale is never used).
#pragma once
#include <cstdint>
#include <string>

namespace model {

struct ResizeTrack {
  int T = 0;          // track width in pixels
  int h = 0;          // handle width in pixels
  uint32_t span = 0;  // sectors the track stands for

  // Whether pixels and sectors can be mapped (span above 0, track wider than the handles).
  bool Usable() const { return span > 0 && T - h - 2 > 0; }
  // h + trunc((T - h - 2) x sectors / span); h when not usable.
  int ToPixels(uint32_t sectors) const;
  // trunc(span x (pixels - h) / (T - h - 2)), 0 below h or when not usable.
  uint32_t ToSectors(int pixels) const;
};

// Pixel limits of one partition's bar.
struct ResizeLimits {
  int minPixels = 0, maxPixels = 0;
  bool extended = false;
  bool growable = false;  // the maximum size is below the span
  // Extended partitions only.
  int largestLeft = 0;    // the left edge stops at the first logical partition
  int anchor = 0;         // where the inner block (the logical partitions) begins
  int smallestRight = 0;  // the right edge stops at the last logical partition's end
};
ResizeLimits MakeResizeLimits(const ResizeTrack& track, uint32_t minimum, uint32_t maximum, bool extended,
                              uint32_t largestMove, uint32_t endRange);

struct BarPlace {
  int left = 0, width = 0;
  int Right() const { return left + width; }
  bool operator==(const BarPlace&) const = default;
};

// The bar from the command's figures (sizes in sectors, free spaces as zero or not in MB).
BarPlace PlaceBar(const ResizeTrack& track, const ResizeLimits& limits, uint32_t size, uint32_t minimum,
                  uint32_t maximum, uint32_t freeBefore, bool noFreeBefore, bool noFreeAfter);

// Left edge dragged by dx from the bar at `start`.
BarPlace DragLeftEdge(const ResizeTrack& track, const ResizeLimits& limits, BarPlace start, int dx);
// Right edge dragged by dx from the bar at `start`; the left edge stays.
BarPlace DragRightEdge(const ResizeTrack& track, const ResizeLimits& limits, BarPlace start, int dx);
// Body dragged by dx: the width stays, the left edge within 0..T - 2 - width.  Extended
// partitions do not move.
BarPlace DragBody(const ResizeTrack& track, const ResizeLimits& limits, BarPlace start, int dx);
// A click at x into the free space before the bar (left edge jumps there) or after it (right
// edge jumps there), within the same limits as the drags.
BarPlace ClickBefore(const ResizeTrack& track, const ResizeLimits& limits, BarPlace bar, int x);
BarPlace ClickAfter(const ResizeTrack& track, const ResizeLimits& limits, BarPlace bar, int x);

// What the pointer shows over the bar.
enum class BarPart { kLeftArea, kRightArea, kBody };
enum class BarCursor { kArrow, kSizeWE, kDrag };
// `x` in track coordinates, `y` in the bar's; outside the allowed zone (the bar with room to
// grow up to the largest width on each side while it may grow, else the whole track) or
// above or below the bar the arrow, unless a drag is running.
BarCursor CursorOverBar(const ResizeTrack& track, const ResizeLimits& limits, BarPlace bar, BarPart part, int x,
                        int y, int barHeight, bool dragging);

// The inner block's shade of a partition colour; -1 for a colour that has none (the block
// keeps the colour it had).
int64_t DarkerShade(uint32_t color);

// One decimal, grouped by `thousands`, with `decimal` before the fraction.
std::string FormatMbText(double mb, char thousands, char decimal);
// The number in `text` with the separators removed; false when it is no number.
bool ParseMbText(const std::string& text, char thousands, char decimal, double* mb);

}  // namespace model
