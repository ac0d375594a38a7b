// The one formatter that fills the printf-style placeholders of catalogue texts.
//
//   ui::FormatMessage(ui::MessageText(794), {count})          -> "3 operations pending"
//   ui::FormatMessage("Disk %d - %lu %s", {1, 2047u, "MB"})
//
// Arguments are typed (integers, floating-point numbers, characters, texts); the format is
// only data, so a wrong or hostile format can never read past the arguments:
// - understood: %d %i %u %c %s %x %X %f %e %g %%, with the flags - + space # 0, a width, a
//   precision (".1"), and the size prefixes h, l, ll, I64 (ignored: values keep their width);
// - a placeholder without an argument shows 0 (numbers, characters: nothing) or the empty text;
//   surplus arguments are ignored;
// - an argument of another kind is converted: a number for %s shows in decimal, a text for a
//   number conversion shows 0, a floating-point value for %d is truncated toward zero;
// - %u of a negative value shows it as the 32-bit unsigned value the programs were written for;
// - a '%' that does not start a conversion (a lone "%" at the end, "%" followed by an unknown
//   letter) is copied as it stands;
// - widths and precisions are capped at kMaxFieldWidth, so no format can make huge output.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ui {

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Char, Text };

  FormatArg(int v) : kind_(Kind::Signed), i_(v) {}
  FormatArg(long v) : kind_(Kind::Signed), i_(v) {}
  FormatArg(long long v) : kind_(Kind::Signed), i_(v) {}
  FormatArg(unsigned v) : kind_(Kind::Unsigned), u_(v) {}
  FormatArg(unsigned long v) : kind_(Kind::Unsigned), u_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::Unsigned), u_(v) {}
  FormatArg(double v) : kind_(Kind::Real), d_(v) {}
  FormatArg(char v) : kind_(Kind::Char), c_(v) {}
  FormatArg(const char* v) : kind_(Kind::Text), s_(v ? v : "") {}
  FormatArg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::Text), s_(v) {}

  Kind kind() const { return kind_; }
  int64_t AsSigned() const;
  uint64_t AsUnsigned() const;
  double AsReal() const;
  std::string AsText() const;

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  char c_ = 0;
  std::string_view s_;
};

inline constexpr int kMaxFieldWidth = 256;

std::string FormatMessage(std::string_view format, std::initializer_list<FormatArg> args);
std::string FormatMessage(std::string_view format, const FormatArg* args, size_t count);

}  // namespace ui
