// The programs' font names and the installed fonts that stand for them.
//
// "MS Sans Serif", "Arial", "MS Shell Dlg" and "Tahoma" are drawn with Liberation Sans,
// "System" with Liberation Sans bold, "Courier New" with Liberation Mono and "Times New Roman"
// with Liberation Serif (the metric-compatible fonts of the fonts-liberation package, which
// the install script installs, so screenshots are the same on every machine).  Any other
// name falls back to Liberation Sans.
#pragma once
#include <string>

namespace platform::forms {

struct TFontSubstitute {
  std::string family;
  bool bold = false;
};

TFontSubstitute SubstituteFont(const std::string& name);

}  // namespace platform::forms
