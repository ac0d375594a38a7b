// Prints the translation library's locale table, one locale a line: the id in hexadecimal and
// its language_COUNTRY name ("0x0409 en_US").  tests/forms/locale_table_check.py compares it
// with Python's table of Windows locale ids.
//
// With --names, each line is the id, the name, then the long and short month names and the
// long and short day names (from Monday) as the locale items give them, TAB-separated;
// tests/tools/locale_names.py compares them with the C library's locale sources.
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/controls/ivlocale.h"

int main(int argc, char** argv) {
  bool names = argc == 2 && std::strcmp(argv[1], "--names") == 0;
  for (const ui::TIvLocaleRecord& r : ui::LocaleRecords()) {
    if (!names) {
      std::printf("0x%04x %s\n", static_cast<unsigned>(r.lcid), r.isoName);
      continue;
    }
    std::string line = std::to_string(r.lcid) + "\t" + r.isoName;
    auto add = [&](ui::LCTYPE first, int count) {
      for (int i = 0; i < count; ++i) {
        std::string item;
        ui::GetLocaleInfo(r.lcid, first + i, item);
        line += "\t" + item;
      }
    };
    add(ui::LOCALE_SMONTHNAME1, 12);
    add(ui::LOCALE_SABBREVMONTHNAME1, 12);
    add(ui::LOCALE_SDAYNAME1, 7);
    add(ui::LOCALE_SABBREVDAYNAME1, 7);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
