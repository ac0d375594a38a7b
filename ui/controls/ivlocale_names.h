// Month and day names of the locales of the locale table (ivlocale.h), in UTF-8: months from
// January, days from Monday, as the locale items number them.  The table is made from the C
// library's locale sources by tests/tools/locale_names.py.
#pragma once
#include <cstdint>

namespace ui {

struct TIvLocaleNames {
  const char* longMonths[12];
  const char* shortMonths[12];
  const char* longDays[7];
  const char* shortDays[7];
};

// The names of a locale of the table (its LCID, ivlocale.h); null for a locale the table lacks.
const TIvLocaleNames* LocaleNamesOf(uint32_t lcid);

}  // namespace ui
