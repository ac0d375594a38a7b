/*
 * Places child rectangles by cutting strips off a shrinking area. AlignControls makes one pass per
 * alignment, sorts that pass's items with InsertBefore and moves `rest` inwards after each edge
 * item, so a position depends on the items placed earlier. Results are written to a copy, while
 * the sort reads the original bounds.
 */
#include "platform/forms/align.h"

#include <algorithm>

namespace platform::forms {

namespace {

bool InsertBefore(const TRect& c1, const TRect& c2, TAlign a) {
  switch (a) {
    case TAlign::alTop: return c1.top < c2.top;
    case TAlign::alBottom: return c1.bottom > c2.bottom;
    case TAlign::alLeft: return c1.left < c2.left;
    case TAlign::alRight: return c1.right > c2.right;
    default: return false;
  }
}

}  // namespace

std::vector<TRect> AlignControls(const TRect& area, const std::vector<TAlignItem>& items) {
  std::vector<TRect> out;
  out.reserve(items.size());
  for (const TAlignItem& it : items) out.push_back(it.bounds);
  TRect rest = area;
  for (TAlign a : {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
    std::vector<size_t> order;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].align != a || !items[i].visible) continue;
      // Going in before the first item that must strictly follow keeps equal items in child order.
      auto pos = std::find_if(order.begin(), order.end(),
                              [&](size_t j) { return InsertBefore(items[i].bounds, items[j].bounds, a); });
      order.insert(pos, i);
    }
    for (size_t i : order) {
      TRect& b = out[i];
      int w = std::max(0, b.Width()), h = std::max(0, b.Height());
      int restW = std::max(0, rest.Width()), restH = std::max(0, rest.Height());
      switch (a) {
        case TAlign::alTop:
          b = Bounds(rest.left, rest.top, restW, h);
          rest.top += h;
          break;
        case TAlign::alBottom:
          // Moving the edge first gives the strip's top: a `rest` from 0 to 100 and a height of 30
          // put it at 70.
          rest.bottom -= h;
          b = Bounds(rest.left, rest.bottom, restW, h);
          break;
        case TAlign::alLeft:
          b = Bounds(rest.left, rest.top, w, restH);
          rest.left += w;
          break;
        case TAlign::alRight:
          rest.right -= w;
          b = Bounds(rest.right, rest.top, w, restH);
          break;
        // `rest` is left whole, so several alClient items get the same rectangle.
        default:
          b = Bounds(rest.left, rest.top, restW, restH);
          break;
      }
    }
  }
  return out;
}

}  // namespace platform::forms
