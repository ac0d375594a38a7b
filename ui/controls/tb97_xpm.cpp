/*
 * Builds a bitmap from XPM text in one pass: the header gives the sizes, the colour lines fill a
 * table keyed by character, and each pixel is looked up there.
 */
#include "ui/controls/tb97_xpm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace ui {

using namespace platform::forms;

TBitmap BitmapFromXpm(const char* const* xpm, TColor none) {
  int w = 0, h = 0, colours = 0, cpp = 0;
  if (!xpm || std::sscanf(xpm[0], "%d %d %d %d", &w, &h, &colours, &cpp) != 4 || cpp != 1 || w <= 0 || h <= 0 ||
      colours <= 0)
    return {};
  std::map<char, TColor> table;
  for (int i = 1; i <= colours; ++i) {
    const std::string line = xpm[i];
    // The search also works when the key is itself a blank: in "  c None" the match is at 1 and
    // the value starts at 4.
    const auto c = line.find(" c ");
    if (line.empty() || c == std::string::npos) return {};
    const std::string value = line.substr(c + 3);
    if (value == "None") {
      table[line[0]] = none;
    } else if (value.size() == 7 && value[0] == '#') {
      const unsigned long rgb = std::strtoul(value.c_str() + 1, nullptr, 16);
      table[line[0]] = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    } else {
      return {};
    }
  }
  TBitmap out(w, h, none);
  for (int y = 0; y < h; ++y) {
    // Pixel rows follow the header and the colours: with 2 colours, row 0 is xpm[3].
    const char* row = xpm[1 + colours + y];
    if (static_cast<int>(std::strlen(row)) < w) return {};
    for (int x = 0; x < w; ++x) {
      const auto it = table.find(row[x]);
      if (it == table.end()) return {};
      out.SetPixel(x, y, it->second);
    }
  }
  return out;
}

}  // namespace ui
