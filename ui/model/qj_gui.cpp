/*
 * Turns partitions and sizes into the texts, colours and percentages that are shown. Type names
 * and colours come from the file system type table, with message catalogue texts taking precedence
 * in some cases. Text operations build a local string and move it into a member, so the returned
 * pointer refers to storage the object owns. Numbers are rounded by printing them and reading the
 * text back, which keeps computed values equal to displayed ones.
 */
#include "ui/model/qj_gui.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ui/controls/message_catalogue.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

QJ_GUI* g_instance = nullptr;

// Locale-independent "%.<precision>f".
std::string FixedText(double value, int precision) {
  // A value too long for the buffer gives an empty text, which ParseDouble then reads as 0.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
  return std::string(buf, res.ec == std::errc() ? res.ptr : buf);
}

double ParseDouble(const std::string& text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The colour of the types without a look of their own.
constexpr uint32_t kOtherColor = 0x000080;
constexpr int kMsgTableError = 929, kMsgOtherTypeText = 939;
// A named object is needed because LookOf returns a reference, which must outlive the call.
constexpr FsTypeLook kNoLook = {0, 0, 0};

const FsTypeLook& LookOf(uint8_t fsType) {
  const FsTypeRow* row = FindFsType(fsType);
  return row != nullptr ? row->look : kNoLook;
}

}  // namespace

QJ_GUI::QJ_GUI() { g_instance = this; }

QJ_GUI::~QJ_GUI() {
  // Clears the pointer only if it still names this object, so destroying an older object does not
  // unregister a newer one.
  if (g_instance == this) g_instance = nullptr;
}

QJ_GUI* QJ_GUI::Instance() { return g_instance; }

// A table error outranks everything else, then comes the type's own message text. With flag 0 the
// partition's type name is otherwise kept as it is; the hidden text and the text for unnamed types
// apply only with the flag set.
const char* QJ_GUI::GetTypeText(const VPartition& partition, int flag) {
  const VFileSystem& fs = *partition.GetFileSystem();
  std::string text = partition.GetTypeName();
  const FsTypeLook& look = LookOf(fs.GetType());
  if (fs.GetTableErrorNumber() != 0) {
    text = ui::MessageText(kMsgTableError);
  } else if (look.typeText != 0) {
    text = ui::MessageText(look.typeText);
  } else if (flag != 0) {
    if (look.hiddenText != 0) {
      // A file system the program reads: its own type name unless it is hidden.
      if (partition.IsHidden()) text = ui::MessageText(look.hiddenText);
    } else if (text.empty()) {
      char code[8];
      std::snprintf(code, sizeof code, " %02X", fs.GetType());
      text = ui::MessageText(kMsgOtherTypeText) + code;
    }
  }
  const uint8_t byte = partition.Entry().GetType();
  // The prefix shows the type byte of the partition's table entry, which is read separately from
  // the file system type used above. A byte of 7 gives "07 " before the message text.
  if (flag == 0 && byte != 0) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02X ", byte);
    text = prefix + ui::MessageText(941) + "  " + text;
  }
  typeText_ = std::move(text);
  return typeText_.c_str();
}

const char* QJ_GUI::GetCaption(const VPartition& partition) {
  const VFileSystem& fs = *partition.GetFileSystem();
  std::string caption;
  if (fs.GetDriveLetter() != NO_LETTER) {
    caption += fs.GetDriveLetter();
    caption += ':';
  }
  char label[256];
  int32_t labelType = 0;
  uint32_t length = 0;
  fs.GetLabel(label, sizeof label, &labelType, &length);
  // strnlen stops at the end of the buffer even if the label fills it without a terminator. The
  // label follows the drive letter directly, as in "C:DATA (...)".
  caption.append(label, strnlen(label, sizeof label));
  caption += " (";
  caption += GetTypeText(partition, 1);
  caption += ')';
  caption_ = std::move(caption);
  return caption_.c_str();
}

std::string QJ_GUI::ThousandsSeparator() {
  const std::lconv* lc = std::localeconv();
  return lc != nullptr && lc->thousands_sep != nullptr && lc->thousands_sep[0] != '\0' ? lc->thousands_sep
                                                                                       : ",";
}

std::string QJ_GUI::DecimalPoint() {
  const std::lconv* lc = std::localeconv();
  return lc != nullptr && lc->decimal_point != nullptr && lc->decimal_point[0] != '\0' ? lc->decimal_point
                                                                                       : ".";
}

// Without the flag the decimal point is '.' in any locale; with it, both separators follow the
// locale.
const char* QJ_GUI::FormatMB(double mb, int thousands) {
  std::string text = FixedText(mb, 1);
  if (thousands != 0) {
    const size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    const size_t sign = !whole.empty() && whole[0] == '-' ? 1 : 0;
    const std::string sep = ThousandsSeparator();
    // Works from the right so that earlier insertions do not shift later ones: 1234567.89 becomes
    // "1234567.9", then "1234,567", then "1,234,567". Counting the sign keeps -123 from becoming
    // "-,123".
    for (size_t at = whole.size(); at > sign + 3; at -= 3) whole.insert(at - 3, sep);
    text = whole + DecimalPoint() + fraction;
  }
  formatted_ = std::move(text);
  return formatted_.c_str();
}

const char* QJ_GUI::StripThousands(const char* text) {
  std::string out = text != nullptr ? text : "";
  const std::string sep = ThousandsSeparator();
  // The loop ends because ThousandsSeparator never returns an empty string, which find would match
  // forever.
  for (size_t at = out.find(sep); at != std::string::npos; at = out.find(sep, at)) out.erase(at, sep.size());
  stripped_ = std::move(out);
  return stripped_.c_str();
}

uint32_t QJ_GUI::GetPartitionColor(int partitionClass, uint8_t fsType) {
  // The type's own look when it is of the class, else the look of the class's first type.
  const FsTypeRow* row = FindFsType(fsType);
  if (row == nullptr || row->partitionClass != partitionClass) row = FirstFsTypeOfClass(partitionClass);
  // A colour of 0 in the table counts as none set, so black cannot be given to a type this way.
  return row != nullptr && row->look.color != 0 ? row->look.color : kOtherColor;
}

uint32_t QJ_GUI::GetMaxLabelLength(uint8_t fsType) {
  const FsTypeRow* row = FindFsType(fsType);
  return row != nullptr ? row->maxLabel : 0;
}

const char* QJ_GUI::EscapeAmpersands(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    out += *p;
    if (*p == '&') out += '&';
  }
  escaped_ = std::move(out);
  return escaped_.c_str();
}

int64_t QJ_GUI::PercentOf(double percent, int64_t value) {
  // Truncates toward zero: 50 percent of 7 is 3, and of -7 is -3.
  return static_cast<int64_t>(std::trunc(static_cast<double>(value) * (percent * 0.01)));
}

double QJ_GUI::SectorsToMB(uint32_t sectors) { return RoundMB(sectors / 2048.0); }

double QJ_GUI::RoundMB(double mb) { return ParseDouble(FixedText(mb, 1)); }

Percentages QJ_GUI::ThreePercentages(uint64_t a, uint64_t b, uint64_t c) {
  auto counted = [](uint64_t n) {
    // A part that would be shown as 0.0 MB counts as nothing: 102 sectors drop out, 103 round to
    // 0.1 and stay. The cap at 32 bits keeps a larger count from wrapping in the cast, where 2^32
    // would become 0.
    return SectorsToMB(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu))) == 0.0 ? 0 : n;
  };
  a = counted(a);
  b = counted(b);
  c = counted(c);
  const double total = static_cast<double>(a) + static_cast<double>(b) + static_cast<double>(c);
  Percentages r;
  // With nothing to share out, all three stay 0 and do not add up to 100.
  if (total == 0) return r;
  auto percent = [&](uint64_t n) {
    return n == 0 ? 0 : static_cast<int>(ParseDouble(FixedText(static_cast<double>(n) / total * 100, 0)));
  };
  r.a = percent(a);
  r.b = percent(b);
  r.c = percent(c);
  // Rounding can miss 100 either way, and the largest part absorbs the difference, with ties going
  // to b, then a. Three equal parts give 33, 33, 33 and become 33, 34, 33; parts of 1000, 1000 and
  // 4000 give 17, 17, 67 and become 17, 17, 66.
  const int d = 100 - (r.a + r.b + r.c);
  if (d != 0) {
    if (r.b >= r.a)
      (r.b >= r.c ? r.b : r.c) += d;
    else
      (r.a >= r.c ? r.a : r.c) += d;
  }
  return r;
}

}  // namespace model
