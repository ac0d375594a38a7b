// Drawing pieces that several painted controls share: button faces, arrows, scroll bars.
#pragma once
#include "platform/forms/graphics.h"

namespace platform::forms {

enum class TArrowDir { Up, Down, Left, Right };

// A push-button face: raised (or pushed) edge with the face colour inside.
void DrawButtonFace(TCanvas& canvas, const TRect& r, bool pushed);
// A small filled arrow centred in `r`, grey and embossed when disabled.
void DrawArrow(TCanvas& canvas, const TRect& r, TArrowDir dir, bool enabled);

// A scroll bar in `r`: two arrow buttons, the dotted track and the thumb for `position`
// within 0..`range` - `page`.
void DrawScrollBar(TCanvas& canvas, const TRect& r, bool vertical, int position, int range, int page);
// What a press at `p` inside the bar of DrawScrollBar means: -1 line back, +1 line on,
// -2 page back, +2 page on.
int ScrollBarHit(const TRect& r, bool vertical, int position, int range, int page, TPoint p);

inline constexpr int kScrollBarSize = 16;

}  // namespace platform::forms
