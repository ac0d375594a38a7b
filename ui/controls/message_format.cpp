/*
 * Fills placeholders in one pass from left to right: FormatMessage copies plain text,
 * ParseConversion reads a placeholder into a Conversion, Convert turns the matching argument into
 * text and Pad brings it to the width. The caller's format never reaches snprintf; Convert picks
 * or builds a format of its own and first brings the argument to the type which that format
 * expects.
 */
#include "ui/controls/message_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ui {

int64_t FormatArg::AsSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    // Values above INT64_MAX wrap: the largest unsigned value becomes -1.
    case Kind::Unsigned: return static_cast<int64_t>(u_);
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 gives 233.
    case Kind::Char: return static_cast<unsigned char>(c_);
    case Kind::Real:
      // A cast of NaN, infinity or an out-of-range value would be undefined, so these are caught
      // first. The limit 9.2e18 lies just below 2^63; anything beyond it saturates.
      if (!std::isfinite(d_)) return 0;
      if (d_ >= 9.2e18) return INT64_MAX;
      if (d_ <= -9.2e18) return INT64_MIN;
      return static_cast<int64_t>(d_);
    case Kind::Text: return 0;
  }
  return 0;
}

uint64_t FormatArg::AsUnsigned() const {
  // Returned directly, since by way of AsSigned the largest 64-bit value would turn into -1 and
  // then into 4294967295.
  if (kind_ == Kind::Unsigned) return u_;
  int64_t v = AsSigned();
  // A negative value shows as the 32-bit unsigned value of the programs' own platform.
  if (v < 0 && v >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(v));
  // Values below INT32_MIN wrap at 64 bits instead: -2147483649 gives 18446744071562067967.
  return static_cast<uint64_t>(v);
}

double FormatArg::AsReal() const {
  switch (kind_) {
    case Kind::Real: return d_;
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Char: return static_cast<unsigned char>(c_);
    case Kind::Text: return 0;
  }
  return 0;
}

std::string FormatArg::AsText() const {
  char buf[64];
  switch (kind_) {
    // The argument holds only a view, so the caller's text must still be alive here.
    case Kind::Text: return std::string(s_);
    case Kind::Char: return std::string(1, c_);
    case Kind::Signed: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i_)); return buf;
    case Kind::Unsigned: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(u_)); return buf;
    case Kind::Real: std::snprintf(buf, sizeof buf, "%g", d_); return buf;
  }
  return {};
}

namespace {

// One parsed placeholder; -1 means "not given", which differs from an explicit 0. "%-8.3f" gives
// flags "-", width 8, precision 3 and conversion 'f'.
struct Conversion {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// Reads a decimal field capped at kMaxFieldWidth.
int ReadNumber(std::string_view f, size_t& i) {
  // Capping at each step keeps v * 10 from overflowing, while the surplus digits are still
  // consumed. Without any digit the result is 0, so "%.f" has precision 0.
  int v = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    v = std::min(kMaxFieldWidth, v * 10 + (f[i] - '0'));
    ++i;
  }
  return v;
}

// Parses the conversion that starts after the '%' at f[i]; on success i is past it.
bool ParseConversion(std::string_view f, size_t& i, Conversion& s) {
  // Works on a copy of the position, so after a failure the caller can still copy the '%' and go
  // on from there.
  size_t j = i;
  while (j < f.size() && std::strchr("-+ #0", f[j]) && f[j] != '\0') s.flags += f[j++];
  // Leading zeros are already taken as flags: "%05d" has flag '0' and width 5.
  if (j < f.size() && f[j] >= '0' && f[j] <= '9') s.width = ReadNumber(f, j);
  if (j < f.size() && f[j] == '.') {
    ++j;
    s.precision = ReadNumber(f, j);
  }
  if (f.substr(j, 3) == "I64") j += 3;
  while (j < f.size() && (f[j] == 'l' || f[j] == 'h')) ++j;
  // strchr also finds the terminating NUL, so a NUL inside the format needs its own test.
  if (j >= f.size() || !std::strchr("diucsxXfFeEgG", f[j]) || f[j] == '\0') return false;
  s.conversion = f[j];
  i = j + 1;
  return true;
}

// Pads a converted field to the width: left-justified with '-', else on the left with blanks
// (or zeros for numbers with the '0' flag, after the sign).
std::string Pad(std::string body, const Conversion& s, bool numeric) {
  // A field is never shortened to its width.
  if (s.width < 0 || static_cast<int>(body.size()) >= s.width) return body;
  size_t fill = s.width - body.size();
  if (s.flags.find('-') != std::string::npos) return body + std::string(fill, ' ');
  if (numeric && s.flags.find('0') != std::string::npos) {
    // Zeros go behind the sign and a 0x prefix: "-5" at width 5 becomes "-0005", "0xff" at width 8
    // becomes "0x0000ff".
    size_t at = (!body.empty() && std::strchr("+- ", body[0])) ? 1 : 0;
    if (body.size() > at + 1 && body[at] == '0' && (body[at + 1] == 'x' || body[at + 1] == 'X')) at += 2;
    return body.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + body;
}

std::string Convert(const Conversion& s, const FormatArg* arg) {
  static const FormatArg kZero(0);
  static const FormatArg kEmpty("");
  // Large enough for the longest %f result: sign, 309 digits, point and 256 decimals make 567
  // characters.
  char buf[kMaxFieldWidth * 2 + 64];
  const bool plus = s.flags.find('+') != std::string::npos;
  const bool space = s.flags.find(' ') != std::string::npos;
  const bool alt = s.flags.find('#') != std::string::npos;
  switch (s.conversion) {
    case 's': {
      std::string t = (arg ? *arg : kEmpty).AsText();
      // Precision is the maximum length of a text, counted in bytes.
      if (s.precision >= 0 && static_cast<size_t>(s.precision) < t.size()) t.resize(s.precision);
      return Pad(t, s, false);
    }
    case 'c':
      if (!arg) return Pad("", s, false);
      if (arg->kind() == FormatArg::Kind::Text) return Pad(arg->AsText().substr(0, 1), s, false);
      return Pad(std::string(1, static_cast<char>(arg->AsSigned())), s, false);
    case 'd':
    case 'i': {
      long long v = (arg ? *arg : kZero).AsSigned();
      // '+' wins over the space flag. Width and precision are left out here because they are
      // applied after the switch.
      std::snprintf(buf, sizeof buf, plus ? "%+lld" : space ? "% lld" : "%lld", v);
      break;
    }
    case 'u':
      std::snprintf(buf, sizeof buf, "%llu",
                    static_cast<unsigned long long>((arg ? *arg : kZero).AsUnsigned()));
      break;
    case 'x':
    case 'X': {
      unsigned long long v = (arg ? *arg : kZero).AsUnsigned();
      const char* f = s.conversion == 'x' ? (alt ? "%#llx" : "%llx") : (alt ? "%#llX" : "%llX");
      std::snprintf(buf, sizeof buf, f, v);
      break;
    }
    default: {  // f F e E g G
      double v = (arg ? *arg : kZero).AsReal();
      char f[16];
      // Builds for example "%+.2f", with 6 decimals when no precision is given. The width is left
      // to Pad, which fills infinity and NaN with blanks even under the '0' flag.
      std::snprintf(f, sizeof f, "%%%s%s.%d%c", plus ? "+" : space ? " " : "", alt ? "#" : "",
                    s.precision >= 0 ? s.precision : 6, s.conversion);
      std::snprintf(buf, sizeof buf, f, v);
      // Huge magnitudes in %f would be long digit strings; they are clipped to the buffer.
      return Pad(buf, s, std::isfinite(v));
    }
  }
  // Integer precision: at least that many digits.
  std::string body = buf;
  if (s.precision >= 0) {
    // The sign does not count as a digit: "%.5d" of -42 gives "-00042".
    size_t at = (!body.empty() && std::strchr("+- ", body[0])) ? 1 : 0;
    size_t digits = body.size() - at;
    if (static_cast<size_t>(s.precision) > digits) body.insert(at, s.precision - digits, '0');
    // A given precision switches the '0' flag off, as in C: "%05.3d" of 7 gives two blanks and
    // "007".
    Conversion noZero = s;
    noZero.flags.erase(std::remove(noZero.flags.begin(), noZero.flags.end(), '0'), noZero.flags.end());
    return Pad(body, noZero, true);
  }
  return Pad(body, s, true);
}

}  // namespace

std::string FormatMessage(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    char ch = format[i];
    if (ch != '%') {
      out += ch;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    Conversion conversion;
    // In "50% off" the 'o' ends the attempt and the '%' stays. In "100% done" the "% d" is a
    // conversion with the space flag, so a literal percent sign must be doubled there.
    if (!ParseConversion(format, j, conversion)) {
      out += '%';  // not a conversion: copied as it stands
      ++i;
      continue;
    }
    const FormatArg* arg = next < count ? &args[next] : nullptr;
    // Advances even when the arguments have run out; "%%" and failed conversions take none.
    ++next;
    out += Convert(conversion, arg);
    i = j;
  }
  return out;
}

std::string FormatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  return FormatMessage(format, args.begin(), args.size());
}

}  // namespace ui
