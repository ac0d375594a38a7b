// The resize bar's arithmetic as tables: pixels and sectors both ways, the bar placed from
// the command's figures, the three drags and the free-space clicks with their clamps (plain
// and extended partitions), a track that cannot be mapped, the pointer over the bar, the
// inner block's shade and the megabyte texts in two number formats.
#include "ui/model/resize_track.h"

#include <gtest/gtest.h>

#include <string>

namespace model {
// Sits in namespace model, beside BarPlace, because GoogleTest finds a printer by
// argument-dependent lookup. Without it a failed EXPECT_EQ on two bars would show raw bytes
// instead of left and width.
std::ostream& operator<<(std::ostream& os, const BarPlace& b) { return os << "{" << b.left << ", " << b.width << "}"; }
}  // namespace model

// This file's names stay its own when test files are compiled together.
namespace resize_track_test {

namespace {

using model::BarCursor;
using model::BarPart;
using model::BarPlace;
using model::ResizeLimits;
using model::ResizeTrack;

// The design handle (h = 24) on a 400-pixel track: 374 pixels of 1000 sectors each.
constexpr ResizeTrack kTrack{400, 24, 374000};
// Smallest 100000 sectors (124 pixels), largest 300000 (324 pixels).
const ResizeLimits kPlain = model::MakeResizeLimits(kTrack, 100000, 300000, false, 0, 0);
// An extended partition whose first logical may move down by 50000 sectors and whose end by
// 100000: left edge at most 51, inner block at 62, right edge at least 297.
const ResizeLimits kExtended = model::MakeResizeLimits(kTrack, 100000, 374000, true, 50000, 100000);


// A size maps to the handle's 24 pixels plus one pixel for each whole 1000 sectors, and the way
// back subtracts the handle first. So 187500 gives 24 + 187 = 211, and 211 gives 187000: the
// remainder of 500 is dropped, not rounded.
TEST(ResizeTrack, PixelsAndSectorsMapBothWaysAndTruncate) {
  struct Case {
    uint32_t sectors;
    int pixels;
    // What ToSectors makes of the pixels column, not of the original sectors. It equals the first
    // column only where that is a whole number of pixels.
    uint32_t back;
  } cases[] = {{0, 24, 0}, {999, 24, 0}, {1000, 25, 1000}, {187500, 211, 187000}, {374000, 398, 374000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    EXPECT_EQ(kTrack.ToPixels(c.sectors), c.pixels);
    EXPECT_EQ(kTrack.ToSectors(c.pixels), c.back);
  }
  // A position inside the handle clamps to zero; an unsigned result could not hold a negative
  // size.
  EXPECT_EQ(kTrack.ToSectors(10), 0u) << "inside the left handle";
  EXPECT_EQ(kPlain.minPixels, 124);
  EXPECT_EQ(kPlain.maxPixels, 324);
  EXPECT_TRUE(kPlain.growable);
  // For an extended partition the limits are positions on the track, not widths: how far right the
  // left edge may go and how far left the right edge may go.
  EXPECT_EQ(kExtended.largestLeft, 51);
  EXPECT_EQ(kExtended.anchor, 62);
  EXPECT_EQ(kExtended.smallestRight, 297);
}

// Mapping needs a span above zero and at least one pixel beyond the handle and the two the track
// keeps back. At a width of 26 nothing is left, since 26 - 24 - 2 = 0.
TEST(ResizeTrack, ATrackThatCannotBeMappedGivesAFixedFullBar) {
  struct Case {
    const char* name;
    ResizeTrack track;
  } cases[] = {{"span 0", {400, 24, 0}}, {"track as wide as the handles", {26, 24, 5000}},
               {"track narrower than the handles", {10, 24, 5000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.track.Usable());
    // The conversions still answer on such a track, with the handle's width and with zero, so
    // callers need no check of their own before using them.
    EXPECT_EQ(c.track.ToPixels(4000), 24);
    EXPECT_EQ(c.track.ToSectors(300), 0u);
    const ResizeLimits l = model::MakeResizeLimits(c.track, 1000, 4000, false, 0, 0);
    // The figures passed are ordinary ones, with room to grow and free space before, so the full
    // bar can only come from the unusable track.
    const BarPlace bar = model::PlaceBar(c.track, l, 2000, 1000, 4000, 500, false, false);
    // The widths are 398, 24 and 8 for the three tracks. The drags below must hand this same bar
    // back.
    EXPECT_EQ(bar, (BarPlace{0, std::max(0, c.track.T - 2)}));
    EXPECT_EQ(model::DragLeftEdge(c.track, l, bar, -5), bar);
    EXPECT_EQ(model::DragRightEdge(c.track, l, bar, 5), bar);
    EXPECT_EQ(model::DragBody(c.track, l, bar, 5), bar);
    // The point (1, 1) lies on the bar's body, where a usable track with plain limits would show
    // the drag pointer.
    EXPECT_EQ(model::CursorOverBar(c.track, l, bar, BarPart::kBody, 1, 1, 20, false), BarCursor::kArrow);
  }
}

// The width includes the handle while the left edge is bare pixels: 150000 sectors give 24 + 150 =
// 174, and 40000 free sectors before give 40. A bar flush right ends at 398, as in 224 + 174.
TEST(ResizeTrack, TheBarIsPlacedFromTheCommandsFigures) {
  struct Case {
    const char* name;
    uint32_t size, minimum, maximum, freeBefore;
    bool noBefore, noAfter;
    BarPlace bar;
  } cases[] = {
      {"in the middle", 150000, 100000, 300000, 40000, false, false, {40, 174}},
      {"at its smallest", 100000, 100000, 300000, 40000, false, false, {40, 124}},
      {"no free space before: left end", 150000, 100000, 300000, 0, true, false, {0, 174}},
      {"no free space after: flush right", 150000, 100000, 300000, 224000, false, true, {224, 174}},
      {"may not grow, both ends free", 150000, 100000, 150000, 40000, false, false, {40, 174}},
      {"fills all its space", 374000, 100000, 374000, 0, true, true, {0, 398}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are made anew for each row because they must agree with the minimum and maximum
    // PlaceBar is given.
    const ResizeLimits l = model::MakeResizeLimits(kTrack, c.minimum, c.maximum, false, 0, 0);
    EXPECT_EQ(model::PlaceBar(kTrack, l, c.size, c.minimum, c.maximum, c.freeBefore, c.noBefore, c.noAfter), c.bar);
  }
}

// An edge drag holds the opposite edge still, even when clamped. From {50, 150} the right edge is
// 200; moving the left edge by 60 would leave 90 pixels, below the smallest 124, so it stops at
// 200 - 124 = 76. When two limits apply, the nearer one wins: a right edge dragged far out stops
// at width 324 from left 50, but at 398 from left 200.
TEST(ResizeTrack, DragsAndClicksKeepTheBarWithinItsLimits) {
  enum Kind { kLeft, kRight, kBody, kClickBefore, kClickAfter };
  struct Case {
    const char* name;
    // In the extended rows the right edge stops at 297, so from left 20 the width is 277. That
    // limit is reached long before the smallest width of 124, which is why drags of -100 and -300
    // end alike.
    const ResizeLimits* limits;
    Kind kind;
    BarPlace start;
    int move;  // dx, or the click's x
    BarPlace bar;
  } cases[] = {
      {"left edge within", &kPlain, kLeft, {50, 150}, 10, {60, 140}},
      {"left edge below the smallest width keeps the right edge", &kPlain, kLeft, {50, 150}, 60, {76, 124}},
      {"left edge past 0 stops at 0", &kPlain, kLeft, {50, 150}, -60, {0, 200}},
      {"left edge growing within the largest width", &kPlain, kLeft, {150, 150}, -140, {10, 290}},
      {"left edge above the largest width", &kPlain, kLeft, {200, 150}, -180, {26, 324}},
      {"right edge within", &kPlain, kRight, {50, 150}, 20, {50, 170}},
      {"right edge below the smallest width", &kPlain, kRight, {50, 150}, -40, {50, 124}},
      {"right edge above the largest width", &kPlain, kRight, {50, 150}, 180, {50, 324}},
      {"right edge beyond the track, largest width nearer", &kPlain, kRight, {50, 150}, 400, {50, 324}},
      {"right edge beyond the track", &kPlain, kRight, {200, 150}, 100, {200, 198}},
      {"body right to the end", &kPlain, kBody, {50, 150}, 500, {248, 150}},
      {"body left to 0", &kPlain, kBody, {50, 150}, -500, {0, 150}},
      {"body within", &kPlain, kBody, {50, 150}, 30, {80, 150}},
      {"click before: left edge jumps there", &kPlain, kClickBefore, {150, 150}, 100, {100, 200}},
      {"click after: right edge jumps there", &kPlain, kClickAfter, {50, 150}, 260, {50, 210}},
      {"click after beyond the largest width", &kPlain, kClickAfter, {0, 150}, 390, {0, 324}},
      {"extended: left edge within", &kExtended, kLeft, {20, 350}, 30, {50, 320}},
      {"extended: left edge stops at the first logical", &kExtended, kLeft, {20, 350}, 40, {51, 319}},
      {"extended: right edge stops at the last logical's end", &kExtended, kRight, {20, 350}, -100, {20, 277}},
      {"extended: right edge below the smallest width", &kExtended, kRight, {20, 350}, -300, {20, 277}},
      {"extended: body does not move", &kExtended, kBody, {20, 350}, 20, {20, 350}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarPlace bar;
    switch (c.kind) {
      case kLeft: bar = model::DragLeftEdge(kTrack, *c.limits, c.start, c.move); break;
      case kRight: bar = model::DragRightEdge(kTrack, *c.limits, c.start, c.move); break;
      case kBody: bar = model::DragBody(kTrack, *c.limits, c.start, c.move); break;
      // A click passes an absolute track position where the drags pass a distance: 100 puts the
      // left edge at 100 and leaves the right edge at 300.
      case kClickBefore: bar = model::ClickBefore(kTrack, *c.limits, c.start, c.move); break;
      case kClickAfter: bar = model::ClickAfter(kTrack, *c.limits, c.start, c.move); break;
    }
    EXPECT_EQ(bar, c.bar);
  }
}

TEST(ResizeTrack, ThePointerShowsWhatADragThereWouldDo) {
  // Smallest and largest are equal, so the bar can neither grow nor shrink; its 174 pixels are the
  // width of the bar used below.
  const ResizeLimits fixedSize = model::MakeResizeLimits(kTrack, 150000, 150000, false, 0, 0);
  struct Case {
    const char* name;
    const ResizeLimits* limits;
    BarPart part;
    int x, y;
    // A drag under way keeps its pointer even when the mouse leaves the bar, so the same position
    // can give different answers with and without it.
    bool dragging;
    BarCursor cursor;
  } cases[] = {
      {"left area", &kPlain, BarPart::kLeftArea, 55, 5, false, BarCursor::kSizeWE},
      {"right area", &kPlain, BarPart::kRightArea, 195, 5, false, BarCursor::kSizeWE},
      {"body", &kPlain, BarPart::kBody, 120, 5, false, BarCursor::kDrag},
      {"above the bar", &kPlain, BarPart::kBody, 120, -1, false, BarCursor::kArrow},
      {"below the bar", &kPlain, BarPart::kBody, 120, 19, false, BarCursor::kArrow},
      {"below the bar while dragging", &kPlain, BarPart::kBody, 120, 19, true, BarCursor::kDrag},
      {"outside the room to grow", &fixedSize, BarPart::kLeftArea, 10, 5, false, BarCursor::kArrow},
      {"outside the room to grow while dragging", &fixedSize, BarPart::kLeftArea, 10, 5, true,
       BarCursor::kSizeWE},
      {"extended body", &kExtended, BarPart::kBody, 120, 5, false, BarCursor::kArrow},
  };
  const BarPlace bar{50, 174};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 20 passed here, row 19 already counts as below the bar.
    EXPECT_EQ(model::CursorOverBar(kTrack, *c.limits, bar, c.part, c.x, c.y, 20, c.dragging), c.cursor);
  }
}

TEST(ResizeTrack, TheInnerBlockIsADarkerShadeOfThePartitionColour) {
  struct Case {
    uint32_t color;
    // Signed and wider than the colour, so that -1 can mean no darker shade without matching a
    // colour. White and grey give it; in the other rows a component of FF becomes C0 and one of 80
    // becomes 40.
    int64_t shade;
  } cases[] = {{0x00FF00, 0x00C000}, {0x800080, 0x400040}, {0x808000, 0x404000}, {0xFF0000, 0xC00000},
               {0xFF00FF, 0xC000C0}, {0xFFFF00, 0xC0C000}, {0xFFFFFF, -1},       {0x808080, -1}};
  // The colour is printed in hexadecimal to match the table's literals.
  for (const Case& c : cases) EXPECT_EQ(model::DarkerShade(c.color), c.shade) << std::hex << c.color;
}

TEST(ResizeTrack, MegabyteTextsRoundTripInTheGivenNumberFormat) {
  struct Case {
    double mb;
    char thousands, decimal;
    const char* text;
  } cases[] = {{1234.5, ',', '.', "1,234.5"}, {1234.5, '.', ',', "1.234,5"},   {0, ',', '.', "0.0"},
               {999.9, ',', '.', "999.9"},    {1234567, ' ', ',', "1 234 567,0"}, {-1234.5, ',', '.', "-1,234.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(model::FormatMbText(c.mb, c.thousands, c.decimal), c.text);
    // A value no row holds, so a parse that reports success without storing a number fails the
    // comparison.
    double back = -7;
    ASSERT_TRUE(model::ParseMbText(c.text, c.thousands, c.decimal, &back));
    // Compared exactly: the parsed text must give the very double the literal does, which works
    // because each value has at most one decimal digit.
    EXPECT_EQ(back, c.mb);
  }
  // Typed text is read more freely than it is written: grouping may be left out, and blanks around
  // the number and a leading plus are accepted. A second decimal sign or trailing letters make it
  // no number.
  struct Typed {
    const char* text;
    char thousands, decimal;
    bool number;
    double mb;
  } typed[] = {{"1234.5", ',', '.', true, 1234.5}, {" 12 ", ',', '.', true, 12},    {"1,2,3", '.', ',', false, 0},
               {"", ',', '.', false, 0},           {"12x", ',', '.', false, 0},    {"abc", ',', '.', false, 0},
               {"1.234,5", '.', ',', true, 1234.5}, {"+7,5", '.', ',', true, 7.5}};
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.text);
    double mb = -7;
    EXPECT_EQ(model::ParseMbText(t.text, t.thousands, t.decimal, &mb), t.number);
    // After a refusal only the return value is checked; what the output then holds is left open.
    if (t.number) {
      EXPECT_EQ(mb, t.mb);
    }
  }
}

}  // namespace

}  // namespace resize_track_test
