/*
 * Maps a font name to a font family and a bold flag by searching a fixed table.
 */
#include "platform/forms/fonts.h"

#include <strings.h>

namespace platform::forms {

TFontSubstitute SubstituteFont(const std::string& name) {
  struct Row {
    const char* name;
    const char* family;
    bool bold;
  };
  static const Row kRows[] = {
      {"MS Sans Serif", "Liberation Sans", false}, {"Arial", "Liberation Sans", false},
      {"MS Shell Dlg", "Liberation Sans", false},  {"Tahoma", "Liberation Sans", false},
      {"System", "Liberation Sans", true},         {"Courier New", "Liberation Mono", false},
      {"Courier", "Liberation Mono", false},       {"Times New Roman", "Liberation Serif", false},
  };
  // Case is ignored but the whole name must match: "ARIAL" finds its row, while "Arial Black" gets
  // the default below.
  for (const Row& r : kRows)
    if (strcasecmp(r.name, name.c_str()) == 0) return {r.family, r.bold};
  return {"Liberation Sans", false};
}

}  // namespace platform::forms
