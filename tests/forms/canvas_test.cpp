// The canvas's pixel conventions against expected images, and colours.
#include <gtest/gtest.h>

#include "platform/forms/all.h"

// This file's names stay its own when test files are compiled together.
namespace canvas_test {

namespace {

using namespace platform::forms;

// One letter per pixel: . untouched (the teal background), k black, w white, f button face /
// 3-D light (silver), s shadow (grey), r red, b blue, n navy, y yellow.
TColor ColorOf(char ch) {
  // The '.' of the pictures is not listed and falls to the default, teal, which is the colour each
  // test bitmap starts with.
  switch (ch) {
    case 'k': return clBlack;
    case 'f': return clSilver;
    case 's': return clGray;
    case 'r': return clRed;
    case 'b': return clBlue;
    case 'n': return clNavy;
    case 'y': return clYellow;
    case 'w': return clWhite;
    default: return clTeal;
  }
}

// Works backwards through ColorOf, so the two cannot disagree. A colour outside the alphabet gives
// '?', which no expected picture contains and which therefore shows up as a mismatch.
char LetterOf(TColor c) {
  for (char ch : std::string("kfsrbnyw."))
    if (ColorToRGB(ColorOf(ch)) == c) return ch;
  return '?';
}

std::vector<std::string> Picture(const TBitmap& b) {
  std::vector<std::string> rows;
  for (int y = 0; y < b.Height(); ++y) {
    std::string row;
    for (int x = 0; x < b.Width(); ++x) row += LetterOf(b.GetPixel(x, y));
    rows.push_back(row);
  }
  return rows;
}

// Gives the XOR and inverting cases a known ground: combined with black, XOR leaves the other
// colour as it is. The brush stays black afterwards.
void Black(TCanvas& c) {
  c.Brush.Color = clBlack;
  c.FillRect(Rect(0, 0, c.Target()->Width(), c.Target()->Height()));
}

struct PixelCase {
  const char* name;
  int width, height;
  std::function<void(TCanvas&)> draw;
  std::vector<std::string> expected;
};

TEST(Canvas, DrawsWithThePlatformsPixelConventions) {
  // In the edge pictures the bottom and right lines own the corners where they meet the top and
  // left ones. This is why the first row of the raised edge reads fffk: light along the top, but
  // dark in the last column.
  const PixelCase cases[] = {
      {"a line leaves out its end pixel", 6, 1,
       [](TCanvas& c) { c.Pen.Color = clBlack; c.MoveTo(0, 0); c.LineTo(4, 0); },
       {"kkkk.."}},
      {"a diagonal line", 4, 4,
       [](TCanvas& c) { c.Pen.Color = clRed; c.MoveTo(0, 0); c.LineTo(3, 3); },
       {"r...", ".r..", "..r.", "...."}},
      {"FillRect excludes right and bottom", 5, 3,
       [](TCanvas& c) { c.Brush.Color = clBlue; c.FillRect(Rect(1, 0, 4, 2)); },
       {".bbb.", ".bbb.", "....."}},
      {"Rectangle: pen outline inside, brush fill", 5, 4,
       [](TCanvas& c) { c.Pen.Color = clBlack; c.Brush.Color = clYellow; c.Rectangle(0, 0, 5, 4); },
       {"kkkkk", "kyyyk", "kyyyk", "kkkkk"}},
      {"FrameRect in the brush colour", 4, 3,
       [](TCanvas& c) { c.Brush.Color = clRed; c.FrameRect(Rect(0, 0, 4, 3)); },
       {"rrrr", "r..r", "rrrr"}},
      {"raised edge", 4, 4,
       [](TCanvas& c) { c.DrawEdge(Rect(0, 0, 4, 4), EDGE_RAISED, BF_RECT); },
       {"fffk", "fwsk", "fssk", "kkkk"}},
      {"sunken edge", 4, 4,
       [](TCanvas& c) { c.DrawEdge(Rect(0, 0, 4, 4), EDGE_SUNKEN, BF_RECT); },
       {"sssw", "skfw", "sffw", "wwww"}},
      {"raised edge with its middle", 5, 5,
       [](TCanvas& c) { c.DrawEdge(Rect(0, 0, 5, 5), EDGE_RAISED, BF_RECT | BF_MIDDLE); },
       {"ffffk", "fwwsk", "fwfsk", "fsssk", "kkkkk"}},
      {"Frame3D", 4, 3,
       [](TCanvas& c) { TRect r = Rect(0, 0, 4, 3); c.Frame3D(r, clBtnHighlight, clBtnShadow, 1); c.Brush.Color = clNavy; c.FillRect(r); },
       {"wwws", "wnns", "ssss"}},
      {"pattern brush laid from the origin", 4, 2,
       [](TCanvas& c) {
         // The brush keeps only a pointer and the canvas outlives this function, so the pattern is
         // static. Its red pixels are (1,0) and (0,1). The fill starts at x = 1 with red, the
         // pattern's second column, because tiles are counted from the canvas origin and not from
         // the rectangle.
         static TBitmap p = [] { TBitmap b(2, 2, clBlack); b.SetPixel(1, 0, clRed); b.SetPixel(0, 1, clRed); return b; }();
         c.Brush.Bitmap = &p;
         c.FillRect(Rect(1, 0, 4, 2));
       },
       {".rkr", ".krk"}},
      {"XOR pen", 3, 1,
       [](TCanvas& c) {
         Black(c);
         // White XOR black is white for pixels 0 and 1; pixel 2 is the line's end and stays black.
         c.Pen.Color = clWhite; c.Pen.Mode = TPenMode::pmXor; c.MoveTo(0, 0); c.LineTo(2, 0);
       },
       {"wwk"}},
      {"inverting twice restores", 3, 2,
       [](TCanvas& c) { Black(c); c.InvertRect(Rect(0, 0, 2, 2)); c.InvertRect(Rect(1, 0, 3, 2)); },
       {"wkw", "wkw"}},
      {"focus rectangle twice is gone", 4, 4,
       [](TCanvas& c) { Black(c); c.DrawFocusRect(Rect(0, 0, 4, 4)); c.DrawFocusRect(Rect(0, 0, 4, 4)); },
       {"kkkk", "kkkk", "kkkk", "kkkk"}},
      {"focus rectangle dots", 4, 3,
       [](TCanvas& c) { Black(c); c.DrawFocusRect(Rect(0, 0, 4, 3)); },
       {"wkwk", "kkkw", "wkwk"}},
      {"transparent blit", 3, 1,
       [](TCanvas& c) {
         // Red is both the source's ground and the transparent colour, so only the navy pixel in
         // the middle reaches the target.
         TBitmap src(3, 1, clRed);
         src.SetPixel(1, 0, clNavy);
         c.BrushCopy(Rect(0, 0, 3, 1), src, Rect(0, 0, 3, 1), clRed);
       },
       {".n."}},
      {"bitmap with its bottom-left colour transparent", 2, 2,
       [](TCanvas& c) {
         TBitmap src(2, 2, clBlue);
         // This pixel is the bottom-left one and so decides the transparent colour. The other
         // yellow pixel at (1,0) disappears with it, and the two blue ones remain.
         src.SetPixel(0, 1, clYellow);
         src.SetPixel(1, 0, clYellow);
         src.Transparent = true;
         c.Draw(0, 0, src);
       },
       {"b.", ".b"}},
      {"XOR blit", 2, 1,
       [](TCanvas& c) {
         Black(c);
         TBitmap src(2, 1, clWhite);
         c.CopyMode = TCopyMode::cmSrcInvert;
         c.CopyRect(Rect(0, 0, 1, 1), src, Rect(0, 0, 1, 1));
       },
       {"wk"}},
      {"origin and clip", 4, 2,
       [](TCanvas& c) {
         // Both the clip and the fill are shifted by the origin: the clip's columns 0 and 1 become
         // pixels 1 and 2. The fill is wider on both sides and is cut to these.
         c.SetOrigin({1, 0});
         c.SetClipRect(Rect(0, 0, 2, 2));
         c.Brush.Color = clBlack;
         c.FillRect(Rect(-1, 0, 5, 1));
       },
       {".kk.", "...."}},
  };
  for (const PixelCase& pc : cases) {
    TBitmap b(pc.width, pc.height, clTeal);
    pc.draw(b.Canvas());
    EXPECT_EQ(Picture(b), pc.expected) << pc.name;
  }
}

TEST(Canvas, TextIsDrawnInTheFontColourAndMeasured) {
  TBitmap b(60, 20, clWhite);
  TCanvas& c = b.Canvas();
  c.Font.SetColor(clBlue);
  // Keeps TextOut from painting the text's background, so that the pixels counted below come from
  // the glyphs.
  c.Brush.Style = TBrushStyle::bsClear;
  TSize ext = c.TextExtent("Wg");
  // Lower limits only, as the exact size depends on the font in use.
  EXPECT_GT(ext.cx, 8);
  EXPECT_GE(ext.cy, 11);
  c.TextOut(2, 2, "Wg");
  int blue = 0, other = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      TColor p = b.GetPixel(x, y);
      if (p == clBlue) ++blue;
      else if (p != clWhite) ++other;
    }
  EXPECT_GT(blue, 10);
  EXPECT_EQ(other, 0) << "text is drawn without anti-aliasing";
}

TEST(Colors, RoundTripAndTheFixedScheme) {
  // The last two values are not named colours, so the round trip also covers channels that all
  // differ.
  for (TColor c : {clBlack, clWhite, clRed, clLime, clBlue, 0x123456u, 0x00FF8040u}) {
    EXPECT_EQ(PixelToColor(ColorToPixel(c)), c);
    TBitmap b(1, 1);
    b.SetPixel(0, 0, c);
    EXPECT_EQ(b.GetPixel(0, 0), c);
  }
  struct {
    TColor system, rgb;
  } scheme[] = {{clBtnFace, 0xC0C0C0}, {clBtnShadow, 0x808080}, {clBtnHighlight, 0xFFFFFF},
                {clWindow, 0xFFFFFF},  {clWindowText, 0},      {clHighlight, 0x800000},
                {clActiveCaption, 0x800000}, {cl3DDkShadow, 0}, {clInfoBk, 0xE1FFFF}};
  for (auto& s : scheme) EXPECT_EQ(ColorToRGB(s.system), s.rgb) << std::hex << s.system;
  // The high bit marks a system colour and the low byte is its index. An index outside the scheme
  // must give black, not be taken as the plain colour 0xFF, which would be red.
  EXPECT_EQ(ColorToRGB(0x800000FFu), clBlack) << "an unknown system colour";
  // Red is in the low byte and blue in the third, the reverse of the usual RRGGBB notation;
  // 0x800000 in the table above is therefore navy.
  EXPECT_EQ(GetRValue(0x123456), 0x56);
  EXPECT_EQ(GetBValue(0x123456), 0x12);
}

}  // namespace

namespace {

TEST(ImageList, CellsOfAStripWithOneColourTransparent) {
  // Two 2 x 2 cells: red with a fuchsia (transparent) corner, then blue.
  TBitmap strip(4, 2, clRed);
  strip.SetPixel(1, 1, clFuchsia);
  TCanvas& c = strip.Canvas();
  c.Brush.Color = clBlue;
  c.FillRect(Rect(2, 0, 4, 2));
  TImageList list(2, 2);
  // The strip is cut by the list's cell width, 4 / 2 = 2 images, and the answer is the index of
  // the first one added.
  EXPECT_EQ(list.AddMasked(strip, clFuchsia), 0);
  EXPECT_EQ(list.Count(), 2);
  // Five columns leave a gap between the images drawn at x = 0 and x = 3. The gap and the masked
  // corner must both keep the teal ground.
  TBitmap target(5, 2, clTeal);
  list.Draw(target.Canvas(), 0, 0, 0);
  list.Draw(target.Canvas(), 3, 0, 1);
  list.Draw(target.Canvas(), 0, 0, 7);  // no such image: nothing
  EXPECT_EQ(Picture(target), (std::vector<std::string>{"rr.bb", "r..bb"}));
  list.Delete(0);
  EXPECT_EQ(list.Count(), 1);
}

TEST(Bitmap, SavesAndLoadsPngAndBmp) {
  TBitmap b(3, 2, clNavy);
  b.SetPixel(2, 1, clYellow);
  // SaveToFile gets nothing but the path, so the extension selects the format. Both formats are
  // lossless, and the pictures can be compared exactly.
  for (const char* name : {"kv-bitmap.png", "kv-bitmap.bmp"}) {
    std::string path = ::testing::TempDir() + name;
    ASSERT_TRUE(b.SaveToFile(path)) << name;
    TBitmap back;
    ASSERT_TRUE(back.LoadFromFile(path)) << name;
    EXPECT_EQ(Picture(back), Picture(b)) << name;
  }
  TBitmap none;
  EXPECT_FALSE(none.LoadFromFile(::testing::TempDir() + "does-not-exist.png"));
}

}  // namespace

}  // namespace canvas_test
