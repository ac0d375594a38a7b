// Helpers of the tests of ui/controls: rendering one control and reading its pixels.
#pragma once
#include <memory>

#include "platform/forms/all.h"

namespace formstest {

using namespace platform::forms;

inline TBitmap Shot(TControl* c) {
  TBitmap b;
  RenderControl(c, b);
  return b;
}

inline TColor Rgb(TColor c) { return ColorToRGB(c); }

// The x range [first, last] of the pixels of `color` in the rows top..bottom-1 and columns
// from..to-1; {-1, -1} when there are none.
inline std::pair<int, int> ColumnsOf(const TBitmap& b, TColor color, int top, int bottom, int from, int to) {
  std::pair<int, int> r{-1, -1};
  for (int x = from; x < to; ++x)
    for (int y = top; y < bottom; ++y)
      if (b.GetPixel(x, y) == Rgb(color)) {
        if (r.first < 0) r.first = x;
        r.second = x;
        break;
      }
  return r;
}

// Installs a scripted message-box service for one test.
class ScriptedBoxes {
 public:
  ScriptedBoxes() : boxes(std::make_shared<TScriptedMessageBoxes>()) { Application->SetMessageBoxService(boxes); }
  ~ScriptedBoxes() { Application->SetMessageBoxService(nullptr); }
  std::shared_ptr<TScriptedMessageBoxes> boxes;
};

}  // namespace formstest
