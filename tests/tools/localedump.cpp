// Prints the translation library's locale table, one locale a line: the id in hexadecimal and
// its language_COUNTRY name ("0x0409 en_US").  tests/forms/locale_table_check.py compares it
// with Python's table of Windows locale ids.
#include <cstdio>

#include "ui/controls/ivlocale.h"

int main() {
  for (const ui::TIvLocaleRecord& r : ui::LocaleRecords())
    std::printf("0x%04x %s\n", static_cast<unsigned>(r.lcid), r.isoName);
  return 0;
}
