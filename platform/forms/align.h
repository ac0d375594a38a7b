// The Align rules as a plain function, so they can be tested as tables.
//
// Within the area, the aligned children are placed in this order: alTop (sorted by Top),
// alBottom (sorted by bottom edge, lowest first), alLeft (by Left), alRight (by right edge,
// rightmost first), then alClient.  Each takes its edge of what is left and keeps its own
// size across (Height for top and bottom, Width for left and right); alClient fills the rest.
// Among equal positions the earlier child comes first.  Invisible children and alNone keep
// their bounds.  Sizes never go below 0.
#pragma once
#include <vector>

#include "platform/forms/types.h"

namespace platform::forms {

struct TAlignItem {
  TAlign align = TAlign::alNone;
  TRect bounds;
  bool visible = true;
};

// Returns the bounds of every item after alignment inside `area`.
std::vector<TRect> AlignControls(const TRect& area, const std::vector<TAlignItem>& items);

}  // namespace platform::forms
