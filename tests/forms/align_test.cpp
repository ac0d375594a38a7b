// The Align rules as tables.
#include <gtest/gtest.h>

#include "platform/forms/all.h"

// This file's names stay its own when test files are compiled together.
namespace align_test {

namespace {

using namespace platform::forms;
using A = TAlign;

// items and expected run in parallel: entry i of expected is the result for item i in list order,
// whatever order the items are placed in.
struct AlignCase {
  const char* name;
  TRect area;
  std::vector<TAlignItem> items;
  std::vector<TRect> expected;
};

TEST(Align, PlacesTopBottomLeftRightThenClient) {
  // Bounds takes left, top, width and height, Rect takes four edges. In the mixed-order case top
  // takes rows 0-5 and bottom 65-80, then left and right take columns 0-20 and 90-100 between
  // them, and client gets the rest, (20, 5, 90, 65). In the last case the right item keeps its
  // width of 25 and overlaps the left one, while client shrinks to zero width at 25.
  const AlignCase cases[] = {
      {"client fills the area", Rect(0, 0, 100, 80), {{A::alClient, Bounds(5, 5, 10, 10)}}, {Rect(0, 0, 100, 80)}},
      {"top keeps its height, takes the width", Rect(0, 0, 100, 80), {{A::alTop, Bounds(7, 9, 10, 20)}},
       {Rect(0, 0, 100, 20)}},
      {"bottom sits on the bottom edge", Rect(0, 0, 100, 80), {{A::alBottom, Bounds(0, 0, 10, 19)}},
       {Rect(0, 61, 100, 80)}},
      {"order: top, bottom, left, right, client whatever the list order",
       Rect(0, 0, 100, 80),
       {{A::alClient, Bounds(0, 0, 1, 1)}, {A::alRight, Bounds(0, 0, 10, 1)}, {A::alLeft, Bounds(0, 0, 20, 1)},
        {A::alBottom, Bounds(0, 0, 1, 15)}, {A::alTop, Bounds(0, 0, 1, 5)}},
       {Rect(20, 5, 90, 65), Rect(90, 5, 100, 65), Rect(0, 5, 20, 65), Rect(0, 65, 100, 80), Rect(0, 0, 100, 5)}},
      {"two tops stack by their Top", Rect(0, 0, 50, 50),
       {{A::alTop, Bounds(0, 30, 1, 4)}, {A::alTop, Bounds(0, 10, 1, 6)}},
       {Rect(0, 6, 50, 10), Rect(0, 0, 50, 6)}},
      {"equal Tops keep the list order", Rect(0, 0, 50, 50),
       {{A::alTop, Bounds(0, 0, 1, 4)}, {A::alTop, Bounds(0, 0, 1, 6)}},
       {Rect(0, 0, 50, 4), Rect(0, 4, 50, 10)}},
      {"two bottoms: the lower one on the edge", Rect(0, 0, 50, 50),
       {{A::alBottom, Bounds(0, 10, 1, 5)}, {A::alBottom, Bounds(0, 40, 1, 7)}},
       {Rect(0, 38, 50, 43), Rect(0, 43, 50, 50)}},
      {"two rights: the rightmost on the edge", Rect(0, 0, 50, 50),
       {{A::alRight, Bounds(0, 0, 5, 1)}, {A::alRight, Bounds(40, 0, 7, 1)}},
       {Rect(38, 0, 43, 50), Rect(43, 0, 50, 50)}},
      {"invisible and unaligned keep their bounds", Rect(0, 0, 50, 50),
       {{A::alTop, Bounds(1, 2, 3, 4), false}, {A::alNone, Bounds(5, 6, 7, 8)}, {A::alTop, Bounds(0, 0, 9, 10)}},
       {Bounds(1, 2, 3, 4), Bounds(5, 6, 7, 8), Rect(0, 0, 50, 10)}},
      {"area inset (border width)", Rect(6, 6, 94, 74), {{A::alClient, Bounds(0, 0, 1, 1)}}, {Rect(6, 6, 94, 74)}},
      {"sizes never go below 0", Rect(0, 0, 30, 20),
       {{A::alLeft, Bounds(0, 0, 25, 1)}, {A::alRight, Bounds(0, 0, 25, 1)}, {A::alClient, Bounds(0, 0, 1, 1)}},
       {Rect(0, 0, 25, 20), Rect(5, 0, 30, 20), Rect(25, 0, 25, 20)}},
  };
  for (const AlignCase& c : cases) EXPECT_EQ(AlignControls(c.area, c.items), c.expected) << c.name;
}

TEST(Align, AParentRealignsItsChildrenOnResize) {
  TPanel parent(nullptr);
  parent.SetBounds(0, 0, 200, 100);
  // A bevel would inset the children; without it the first expected rectangles start at 0.
  parent.SetBevelOuter(TBevelCut::bvNone);
  auto* top = new TPanel(&parent);
  // The constructor argument only names the owner, which frees the panel. It is SetParent that
  // puts the panel into the parent's alignment.
  top->SetParent(&parent);
  // Set before the alignment because alTop keeps the height and replaces the position and width.
  top->SetHeight(20);
  top->SetAlign(TAlign::alTop);
  auto* client = new TPanel(&parent);
  client->SetParent(&parent);
  client->SetAlign(TAlign::alClient);
  EXPECT_EQ(top->BoundsRect(), Rect(0, 0, 200, 20));
  EXPECT_EQ(client->BoundsRect(), Rect(0, 20, 200, 100));
  parent.SetBounds(0, 0, 300, 150);
  EXPECT_EQ(top->BoundsRect(), Rect(0, 0, 300, 20));
  EXPECT_EQ(client->BoundsRect(), Rect(0, 20, 300, 150));
  // The border is taken off all four sides: 300 - 6 = 294 and 150 - 6 = 144. The top strip keeps
  // its 20 pixels and ends at 26.
  parent.SetBorderWidth(6);
  EXPECT_EQ(top->BoundsRect(), Rect(6, 6, 294, 26));
  // A hidden control gives up its space, so the client's top moves from 26 back to 6 without an
  // explicit realign.
  top->SetVisible(false);
  EXPECT_EQ(client->BoundsRect(), Rect(6, 6, 294, 144));
}

}  // namespace

namespace {

TEST(Align, AGroupBoxAlignsItsChildrenBelowItsCaption) {
  TGroupBox box(nullptr);
  box.SetBounds(0, 0, 120, 80);
  auto* child = new TPanel(&box);
  child->SetParent(&box);
  child->SetAlign(TAlign::alClient);
  TBitmap scratch;
  // The caption's height depends on the font, so it is measured, not written as a number. The
  // other three sides are inset by 2: 120 - 2 = 118 and 80 - 2 = 78.
  int captionHeight = scratch.Canvas().TextHeight("0");
  EXPECT_EQ(child->BoundsRect(), Rect(2, captionHeight, 118, 78));
}

}  // namespace

}  // namespace align_test
