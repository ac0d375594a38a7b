// The locales the translation library knows: one table of our own with, per locale id, its
// names, code pages and number, currency, date and time conventions, looked up by the
// platform's locale-item numbers (LCTYPE).  The C library's locale is never used nor changed.
//
// The thread locale and the process-wide format settings of the program live here too: a
// dictionary's locale switch writes them (ivdictionary.h), number and date output reads them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ui {

using LCID = uint32_t;
using LCTYPE = uint32_t;

inline constexpr LCID kLocaleUserDefault = 0x400;
inline constexpr LCID kLocaleSystemDefault = 0x800;

inline LCID MakeLangId(int primary, int sub) {
  return static_cast<LCID>((primary & 0x3FF) | ((sub & 0x3F) << 10));
}
inline LCID MakeLcid(LCID langId) { return langId & 0xFFFF; }
inline int PrimaryLangId(LCID lcid) { return static_cast<int>(lcid & 0x3FF); }
inline int SubLangId(LCID lcid) { return static_cast<int>((lcid >> 10) & 0x3F); }

// The locale items the library reads.
inline constexpr LCTYPE LOCALE_ILANGUAGE = 1, LOCALE_SNATIVELANGNAME = 4,
                        LOCALE_SNATIVECTRYNAME = 8, LOCALE_IDEFAULTCODEPAGE = 11,
                        LOCALE_IMEASURE = 13, LOCALE_SDECIMAL = 14, LOCALE_STHOUSAND = 15,
                        LOCALE_SCURRENCY = 20, LOCALE_ICURRDIGITS = 25, LOCALE_ICURRENCY = 27,
                        LOCALE_INEGCURR = 28, LOCALE_SDATE = 29, LOCALE_STIME = 30,
                        LOCALE_SSHORTDATE = 31, LOCALE_SLONGDATE = 32, LOCALE_ITIME = 35,
                        LOCALE_ITLZERO = 37, LOCALE_S1159 = 40, LOCALE_S2359 = 41,
                        LOCALE_SDAYNAME1 = 42, LOCALE_SABBREVDAYNAME1 = 49,
                        LOCALE_SMONTHNAME1 = 56, LOCALE_SABBREVMONTHNAME1 = 68,
                        LOCALE_FONTSIGNATURE = 88, LOCALE_SENGLANGUAGE = 0x1001,
                        LOCALE_SENGCOUNTRY = 0x1002, LOCALE_IDEFAULTANSICODEPAGE = 0x1004,
                        LOCALE_ICALENDARTYPE = 0x1009, LOCALE_IOPTIONALCALENDAR = 0x100B,
                        LOCALE_IFIRSTDAYOFWEEK = 0x100C, LOCALE_IFIRSTWEEKOFYEAR = 0x100D;

// One locale of the table.
struct TIvLocaleRecord {
  LCID lcid;
  const char* isoName;      // language_COUNTRY, e.g. "en_US"
  const char* language;     // English language name
  const char* country;      // English country name
  uint16_t ansiCodePage;
  uint16_t oemCodePage;
  const char* currency;
  int format;               // index of its number/date conventions
};

// Every locale of the table, ordered by id.
const std::vector<TIvLocaleRecord>& LocaleRecords();
const TIvLocaleRecord* FindLocaleRecord(LCID lcid);

// The user's and the system's default locale (English, United States, on this machine).
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
// Resolves the two default-locale constants.
LCID ResolveLocale(LCID lcid);

// The locale item as text; false (and `out` untouched) when the table does not know the
// locale or the item.
bool GetLocaleInfo(LCID lcid, LCTYPE lctype, std::string& out);

// The code pages the machine can use, and its ANSI code page.
bool IsCodePageInstalled(uint32_t codePage);
uint32_t GetACP();

// The thread's locale (the user default at start).
LCID GetThreadLocale();
void SetThreadLocale(LCID lcid);

// The program's number, currency, date and time conventions.
struct TIvFormatSettings {
  std::string CurrencyString = "$";
  int CurrencyFormat = 0, NegCurrFormat = 0, CurrencyDecimals = 2;
  char ThousandSeparator = ',', DecimalSeparator = '.', DateSeparator = '/', TimeSeparator = ':';
  std::string ShortDateFormat = "M/d/yy", LongDateFormat = "dddd, MMMM dd, yyyy";
  std::string TimeAMString = "AM", TimePMString = "PM";
  std::string ShortTimeFormat = "h:mm AMPM", LongTimeFormat = "h:mm:ss AMPM";
  std::string ShortMonthNames[12], LongMonthNames[12], ShortDayNames[7], LongDayNames[7];
  TIvFormatSettings();
};
TIvFormatSettings& FormatSettings();

// Further process-wide locale values.
extern uint8_t MeasurementSystem, CalendarType, OptionalCalendarType, FirstDayOfWeek,
    FirstWeekOfYear;
extern uintptr_t KeyboardLayout;

}  // namespace ui
