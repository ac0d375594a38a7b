// An outline drawn over every window: a frame of a given thickness in a checkered pattern,
// as drag and sizing loops show where a window would go.  It takes no input and leaves the
// windows below it alone.
#pragma once
#include <memory>

#include "platform/forms/types.h"

namespace platform::forms {

class TOverlayOutline {
 public:
  TOverlayOutline();
  ~TOverlayOutline();
  // Shows the frame of `screenRect`, `thickness` pixels wide (moving it if shown).
  void Show(const TRect& screenRect, int thickness);
  void Hide();
  bool Visible() const { return visible_; }
  const TRect& Rect() const { return rect_; }
  int Thickness() const { return thickness_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool visible_ = false;
  TRect rect_;
  int thickness_ = 0;
};

}  // namespace platform::forms
