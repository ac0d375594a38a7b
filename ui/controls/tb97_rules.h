// The rules behind docks and toolbars, as plain functions over small records: arranging the
// bars of a dock in rows, finding the row under a drop, the docking zones and the drag outline,
// keeping a floating window on the screen, the floating frame's hit test, laying out a
// toolbar's controls in lines and the snapping of a floating toolbar's size.  The windows
// (TDock97, TCustomToolWindow97, TCustomToolbar97) feed these and apply what they return.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/forms/types.h"

namespace ui::tb97 {

using platform::forms::TPoint;
using platform::forms::TRect;
using platform::forms::TSize;

// Dock types: 0 floating, 1 a top or bottom dock, 2 a left or right dock.
inline constexpr int kFloating = 0, kHorzDock = 1, kVertDock = 2;

// The hit codes the floating frame answers.
inline constexpr int HTNOWHERE = 0, HTCLIENT = 1, HTLEFT = 10, HTRIGHT = 11, HTTOP = 12, HTTOPLEFT = 13,
                     HTTOPRIGHT = 14, HTBOTTOM = 15, HTBOTTOMLEFT = 16, HTBOTTOMRIGHT = 17, HTCLOSE = 20;

// a * b / c rounded to the nearest, as the platform's MulDiv; a divisor of 0 gives 0 (a window
// 1 pixel wide or high has its grab point at its edge).
int MulDiv(int a, int b, int c);

// ---- The dock's arrangement -------------------------------------------------------------

struct DockBar {
  int row = 0;          // DockRow
  int pos = -1;         // DockPos
  int length = 0;       // the bar's width (height on a vertical dock)
  int thickness = 0;    // ComputeBarThickness for the dock's type
  bool fullSize = false;
  TRect bounds;         // out: the bar's bounds in the dock's client area
};

struct DockArrangement {
  std::vector<int> rowThickness;  // one per row
  int clientThickness = 0;        // the dock's client height (width on a vertical dock)
  std::vector<int> order;         // indexes into the bars, sorted by row and position
};

// Arranges `bars` in place (row, pos, bounds) on a dock whose client length along the rows
// is `clientLength`.
DockArrangement ArrangeBars(std::vector<DockBar>& bars, int clientLength, bool vertical, bool limitToOneRow,
                            bool fixAlign, bool designTime);

struct RowHit {
  int row = 0;
  bool newRow = false;
  bool operator==(const RowHit&) const = default;
};
// The row under `offset` across the rows: a band of 5 pixels on both sides of every row
// boundary (before the first row and after the last too) means a new row there.
RowHit RowAtPosition(const std::vector<int>& rowThickness, int offset);

// ---- Dragging ---------------------------------------------------------------------------

// The grab point G of a window with extent O = (width - 1, height - 1), pressed at G.
struct Grab {
  TPoint g;
  TPoint o;
};

// The outline of size `size` placed at cursor `p` so that the grab point keeps its place.
TRect PlaceOutline(TPoint p, TSize size, const Grab& grab);

// Whether a dock whose client rectangle on the screen is `dockRect` takes a drag at `p`
// with an outline of `dockedSize` on it.
bool InDockZone(TRect dockRect, bool vertical, TPoint p, TSize dockedSize, const Grab& grab);

// A floating outline kept near the work area: at least a frame + 4 of it stays inside, and
// its caption not above the work area's top.
TRect KeepOutlineNearWorkArea(TRect outline, TRect workArea, TSize frame, int captionHeight);

// A floating window moved into the work area (left and top win).  With `onlyIfFullyOff`
// a window that still touches the work area stays.
TRect KeepOnScreen(TRect bounds, TRect workArea, bool onlyIfFullyOff);

// ---- Non-client metrics and hit test ----------------------------------------------------

inline constexpr int kDockedBorder = 2, kGripSize = 9;

// The client rectangle of a docked window of `size`, in window coordinates.
TRect DockedClientRect(TSize size, bool vertical, bool showGrip);
// The client rectangle of a floating window, frame `frame`, caption height `caption`.
TRect FloatingClientRect(TSize size, TSize frame, int caption);
// The caption rectangle (close button included) and the close-button square.
TRect CaptionRect(TSize size, TSize frame, int caption, bool closeButton);
TRect CloseButtonRect(TSize size, TSize frame, int caption);

// The floating frame's answer at `p` (window coordinates) given the library's answer.
int FloatingHitTest(TSize size, TSize frame, int caption, TPoint p, int libraryAnswer, bool closeButton,
                    bool sizableFrame, bool eightWaySizing);

// ---- The toolbar's layout ---------------------------------------------------------------

struct LayoutItem {
  bool separator = false;
  bool blank = false;          // separators: no line
  int sizeHorz = 6, sizeVert = 6;
  int width = 0, height = 0;   // in: the control's size; out: placed size
  TRect bounds;                // out when moving
};

struct LineSeparator {
  int offset = 0;
  bool blank = false;
  bool operator==(const LineSeparator&) const = default;
  // The packed form: low 16 bits the offset, bits 16..23 the Blank flag.
  uint32_t Packed() const { return uint32_t(uint16_t(int16_t(offset))) | (uint32_t(blank ? 1 : 0) << 16); }
};

struct ToolbarLayoutInput {
  int newDockType = kFloating;     // the dock it is (being) laid out for
  bool docked = false;             // a new dock is given
  int floatingWrapWidth = 0;       // 0: no wrapping
  int thickness = 8;               // ComputeBarThickness for the new dock type
  int centreThickness = 8;         // T2
  int emptyThickness = 8;          // the line thickness of a toolbar without visible controls
};

struct ToolbarLayoutResult {
  TSize clientSize;
  std::vector<LineSeparator> lineSeparators;
};

// Lays out the visible controls `items` (in layout order).  With `move` the items' bounds
// are set and separators that end a line become 0 wide.
ToolbarLayoutResult LayoutToolbar(std::vector<LayoutItem>& items, const ToolbarLayoutInput& in, bool move);

// ComputeBarThickness of a toolbar: the largest height (width for dock type 2) of the
// controls that are not separators, at least 8.
int ToolbarThickness(const std::vector<LayoutItem>& items, int dockType);

// The order of a toolbar's controls by the places they were given (SortControlOrder):
// indexes into `bounds`, line by line and along each line.  Controls whose extents across
// the lines overlap lie on one line; along means left to right, top to bottom with
// `vertical` (a left or right dock).  So a docked bar is read along its one line and a
// wrapped floating bar line after line.
std::vector<int> ControlOrderByPlace(const std::vector<TRect>& bounds, bool vertical);

// ---- Sizing a floating toolbar ----------------------------------------------------------

struct SizingRecord {
  int hitCode = 0;
  std::vector<TSize> sizes;    // candidate window sizes
  int wrapWidth = 0;           // the chosen wrap width
  bool skipSnap = false;
  bool shrinkingSide = false;
  int snapDistance = 12;
};

// `measure(wrapWidth)` gives the floating client size at that wrap width; `nonClient` is the
// floating frame (2 frame widths, caption + 2 frame heights).  `minThickness` is M.
SizingRecord BeginUserResize(int hitCode, int currentWrapWidth, TSize currentWindowSize, TSize nonClient,
                             int minThickness, const std::function<TSize(int)>& measure);

// Adjusts `newRect` for the cursor `cursor` (relative to the window's top-left) given the
// window's current size and left frame width.
void TrackUserResize(SizingRecord& rec, TRect& newRect, const TRect& startRect, TPoint cursor,
                     TSize currentSize, int leftFrame);

}  // namespace ui::tb97
