/*
 * Answers locale queries from two constant tables: a record found by locale id supplies names and
 * code pages, and its format index picks a row of shared number, date and time conventions. Day
 * and month names come from a separate names table, consulted only after the other items have been
 * ruled out. The rest is process-wide state: the current locale id, a few locale values and the
 * format settings. Storing a new locale id changes nothing else, so whoever switches locale must
 * also reload the format settings.
 */
#include "ui/controls/ivlocale.h"

#include <algorithm>

#include "ui/controls/ivlocale_names.h"

namespace ui {

namespace {

// Number, date and time conventions shared by several locales.
struct TFormat {
  const char* decimal;
  const char* thousand;
  const char* dateSep;
  const char* shortDate;
  const char* longDate;
  const char* timeSep;
  int itime;       // 1: 24-hour clock
  int tlzero;      // 1: hours with a leading zero
  // Empty in rows 2 to 6. GetLocaleInfo still returns true for these, so an empty marker is a
  // valid answer and not an unknown item.
  const char* am;
  const char* pm;
  int measure;     // 0 metric, 1 U.S.
  int icurrency;   // where the currency symbol goes
  // Pattern number for negative amounts in the platform's LOCALE_INEGCURR numbering: 1 puts the
  // minus before a leading symbol, 8 puts it before the number with the symbol trailing.
  int inegcurr;
  int firstDay;    // 0 Monday .. 6 Sunday
};

// Rows are addressed by position from the last field of each locale record, so a row inserted in
// the middle would silently change the conventions of the locales after it. For example de_DE
// carries 2 and gets "," for decimals and "." for thousands. The index is used without a range
// check, so each record must name an existing row.
const TFormat kFormats[] = {
    /*0 U.S.*/ {".", ",", "/", "M/d/yy", "dddd, MMMM dd, yyyy", ":", 0, 0, "AM", "PM", 1, 0, 0, 6},
    /*1 British*/ {".", ",", "/", "dd/MM/yy", "dd MMMM yyyy", ":", 1, 1, "AM", "PM", 0, 0, 1, 0},
    /*2 German*/ {",", ".", ".", "dd.MM.yy", "dddd, d. MMMM yyyy", ":", 1, 1, "", "", 0, 3, 8, 0},
    /*3 French*/ {",", " ", "/", "dd/MM/yy", "dddd d MMMM yyyy", ":", 1, 1, "", "", 0, 3, 8, 0},
    /*4 Central, East*/ {",", " ", ".", "dd.MM.yy", "d. MMMM yyyy", ":", 1, 1, "", "", 0, 3, 8, 0},
    /*5 Nordic*/ {",", " ", "-", "yyyy-MM-dd", "d MMMM yyyy", ":", 1, 1, "", "", 0, 3, 8, 0},
    /*6 Southern*/ {",", ".", "/", "dd/MM/yy", "dddd, d' de 'MMMM' de 'yyyy", ":", 1, 1, "", "", 0, 3, 8, 0},
    /*7 East Asian*/ {".", ",", "/", "yy/MM/dd", "yyyy/MM/dd", ":", 1, 0, "AM", "PM", 0, 0, 1, 6},
    /*8 Middle East*/ {".", ",", "/", "dd/MM/yy", "dd MMMM, yyyy", ":", 0, 1, "AM", "PM", 0, 2, 3, 5},
};

// Ordered by locale id.
const std::vector<TIvLocaleRecord> kLocales = {
    {0x0401, "ar_SA", "Arabic", "Saudi Arabia", 1256, 720, "SR", 8},
    {0x0402, "bg_BG", "Bulgarian", "Bulgaria", 1251, 866, "lv", 4},
    {0x0403, "ca_ES", "Catalan", "Spain", 1252, 850, "Pts", 6},
    {0x0404, "zh_TW", "Chinese", "Taiwan", 950, 950, "NT$", 7},
    {0x0405, "cs_CZ", "Czech", "Czech Republic", 1250, 852, "Kc", 4},
    {0x0406, "da_DK", "Danish", "Denmark", 1252, 850, "kr", 2},
    {0x0407, "de_DE", "German", "Germany", 1252, 850, "DM", 2},
    {0x0408, "el_GR", "Greek", "Greece", 1253, 737, "Dr", 4},
    {0x0409, "en_US", "English", "United States", 1252, 437, "$", 0},
    {0x040B, "fi_FI", "Finnish", "Finland", 1252, 850, "mk", 4},
    {0x040C, "fr_FR", "French", "France", 1252, 850, "F", 3},
    {0x040D, "he_IL", "Hebrew", "Israel", 1255, 862, "NIS", 8},
    {0x040E, "hu_HU", "Hungarian", "Hungary", 1250, 852, "Ft", 4},
    {0x040F, "is_IS", "Icelandic", "Iceland", 1252, 850, "kr.", 2},
    {0x0410, "it_IT", "Italian", "Italy", 1252, 850, "L.", 6},
    {0x0411, "ja_JP", "Japanese", "Japan", 932, 932, "\\", 7},
    {0x0412, "ko_KR", "Korean", "Korea", 949, 949, "W", 7},
    {0x0413, "nl_NL", "Dutch", "Netherlands", 1252, 850, "f", 2},
    {0x0414, "nb_NO", "Norwegian (Bokmal)", "Norway", 1252, 850, "kr", 2},
    {0x0415, "pl_PL", "Polish", "Poland", 1250, 852, "zl", 4},
    {0x0416, "pt_BR", "Portuguese", "Brazil", 1252, 850, "R$", 6},
    {0x0418, "ro_RO", "Romanian", "Romania", 1250, 852, "lei", 4},
    {0x0419, "ru_RU", "Russian", "Russia", 1251, 866, "r.", 4},
    {0x041A, "hr_HR", "Croatian", "Croatia", 1250, 852, "kn", 4},
    {0x041B, "sk_SK", "Slovak", "Slovakia", 1250, 852, "Sk", 4},
    {0x041D, "sv_SE", "Swedish", "Sweden", 1252, 850, "kr", 5},
    {0x041E, "th_TH", "Thai", "Thailand", 874, 874, "B", 7},
    {0x041F, "tr_TR", "Turkish", "Turkey", 1254, 857, "TL", 4},
    {0x0421, "id_ID", "Indonesian", "Indonesia", 1252, 850, "Rp", 1},
    {0x0422, "uk_UA", "Ukrainian", "Ukraine", 1251, 866, "grn", 4},
    {0x0423, "be_BY", "Belarusian", "Belarus", 1251, 866, "r.", 4},
    {0x0424, "sl_SI", "Slovenian", "Slovenia", 1250, 852, "SIT", 4},
    {0x0425, "et_EE", "Estonian", "Estonia", 1257, 775, "kr", 4},
    {0x0426, "lv_LV", "Latvian", "Latvia", 1257, 775, "Ls", 4},
    {0x0427, "lt_LT", "Lithuanian", "Lithuania", 1257, 775, "Lt", 4},
    {0x0429, "fa_IR", "Farsi", "Iran", 1256, 720, "ريال", 8},
    {0x042D, "eu_ES", "Basque", "Spain", 1252, 850, "Pts", 6},
    {0x0436, "af_ZA", "Afrikaans", "South Africa", 1252, 850, "R", 1},
    {0x0804, "zh_CN", "Chinese", "People's Republic of China", 936, 936, "Y", 7},
    {0x0807, "de_CH", "German", "Switzerland", 1252, 850, "SFr.", 2},
    {0x0809, "en_GB", "English", "United Kingdom", 1252, 850, "\xC2\xA3", 1},
    {0x080A, "es_MX", "Spanish", "Mexico", 1252, 850, "$", 6},
    {0x080C, "fr_BE", "French", "Belgium", 1252, 850, "FB", 3},
    {0x0810, "it_CH", "Italian", "Switzerland", 1252, 850, "SFr.", 2},
    {0x0813, "nl_BE", "Dutch", "Belgium", 1252, 850, "BF", 2},
    {0x0814, "nn_NO", "Norwegian (Nynorsk)", "Norway", 1252, 850, "kr", 2},
    {0x0816, "pt_PT", "Portuguese", "Portugal", 1252, 850, "Esc.", 6},
    {0x0C07, "de_AT", "German", "Austria", 1252, 850, "S", 2},
    {0x0C09, "en_AU", "English", "Australia", 1252, 850, "$", 1},
    {0x0C0A, "es_ES", "Spanish - Modern Sort", "Spain", 1252, 850, "Pts", 6},
    {0x0C0C, "fr_CA", "French", "Canada", 1252, 850, "$", 3},
    {0x1009, "en_CA", "English", "Canada", 1252, 850, "$", 1},
    {0x100C, "fr_CH", "French", "Switzerland", 1252, 850, "SFr.", 3},
    {0x1409, "en_NZ", "English", "New Zealand", 1252, 850, "$", 1},
    {0x1809, "en_IE", "English", "Ireland", 1252, 850, "IR\xC2\xA3", 1},
};

// The code pages installed on the machine.
const uint16_t kInstalledCodePages[] = {437,  720,  737,  775,  850,  852,  857,  862,
                                        866,  874,  932,  936,  949,  950,  1250, 1251,
                                        1252, 1253, 1254, 1255, 1256, 1257};

// Starts at the id that GetUserDefaultLCID returns; the two must be changed together.
LCID threadLocale = 0x0409;

}  // namespace

// FirstDayOfWeek counts like TFormat::firstDay, so the initial 6 means Sunday.
uint8_t MeasurementSystem = 0, CalendarType = 1, OptionalCalendarType = 0, FirstDayOfWeek = 6,
        FirstWeekOfYear = 0;
// Both 16-bit halves hold 0x0409, the id of en_US in the table.
uintptr_t KeyboardLayout = 0x04090409;

const std::vector<TIvLocaleRecord>& LocaleRecords() { return kLocales; }

// Binary search, so it finds records only while kLocales stays sorted by id. A gap yields the next
// higher record, which the equality test turns into null: 0x040A lands on 0x040B and is rejected.
// The pointer refers to the constant table and stays valid. The default-locale constants are not
// resolved here and find nothing.
const TIvLocaleRecord* FindLocaleRecord(LCID lcid) {
  auto it = std::lower_bound(kLocales.begin(), kLocales.end(), lcid,
                             [](const TIvLocaleRecord& r, LCID id) { return r.lcid < id; });
  return it != kLocales.end() && it->lcid == lcid ? &*it : nullptr;
}

LCID GetUserDefaultLCID() { return 0x0409; }
LCID GetSystemDefaultLCID() { return 0x0409; }

// Other ids pass through unchanged, whether or not the table knows them.
LCID ResolveLocale(LCID lcid) {
  if (lcid == kLocaleUserDefault) return GetUserDefaultLCID();
  if (lcid == kLocaleSystemDefault) return GetSystemDefaultLCID();
  return lcid;
}

bool GetLocaleInfo(LCID lcid, LCTYPE lctype, std::string& out) {
  // The default constants are resolved first, then the bits above the 16-bit language id are
  // dropped, so 0x00010407 finds the same record as 0x0407.
  const TIvLocaleRecord* r = FindLocaleRecord(ResolveLocale(lcid) & 0xFFFF);
  if (!r) return false;
  const TFormat& f = kFormats[r->format];
  auto num = [&](long v) { out = std::to_string(v); return true; };
  auto text = [&](const char* s) { out = s; return true; };
  switch (lctype) {
    // Four lowercase hex digits without a prefix, highest digit first: 0x0C07 gives "0c07". The id
    // comes from the record, so a default-locale constant reports the locale it resolved to,
    // "0409".
    case LOCALE_ILANGUAGE: {
      static const char kHex[] = "0123456789abcdef";
      out.clear();
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r->lcid >> shift) & 0xF]);
      return true;
    }
    case LOCALE_SENGLANGUAGE: return text(r->language);
    case LOCALE_SENGCOUNTRY: return text(r->country);
    case LOCALE_IDEFAULTANSICODEPAGE: return num(r->ansiCodePage);
    case LOCALE_IDEFAULTCODEPAGE: return num(r->oemCodePage);
    case LOCALE_IMEASURE: return num(f.measure);
    case LOCALE_SDECIMAL: return text(f.decimal);
    case LOCALE_STHOUSAND: return text(f.thousand);
    case LOCALE_SCURRENCY: return text(r->currency);
    // The same for every locale, as neither the record nor TFormat has a field for it.
    case LOCALE_ICURRDIGITS: return num(2);
    case LOCALE_ICURRENCY: return num(f.icurrency);
    case LOCALE_INEGCURR: return num(f.inegcurr);
    case LOCALE_SDATE: return text(f.dateSep);
    case LOCALE_STIME: return text(f.timeSep);
    case LOCALE_SSHORTDATE: return text(f.shortDate);
    case LOCALE_SLONGDATE: return text(f.longDate);
    case LOCALE_ITIME: return num(f.itime);
    case LOCALE_ITLZERO: return num(f.tlzero);
    case LOCALE_S1159: return text(f.am);
    case LOCALE_S2359: return text(f.pm);
    case LOCALE_ICALENDARTYPE: return num(1);
    case LOCALE_IOPTIONALCALENDAR: return num(0);
    case LOCALE_IFIRSTDAYOFWEEK: return num(f.firstDay);
    case LOCALE_IFIRSTWEEKOFYEAR: return num(0);
    // Name items are ranges of numbers and not single constants, so they leave the switch and are
    // tested below.
    default: break;
  }
  // Day and month names (day 1 is Monday).
  const TIvLocaleNames* names = LocaleNamesOf(r->lcid);
  // Tested only here, so a locale without names would still answer the items of the switch.
  if (!names) return false;
  // The lower bound must be tested before the subtraction because LCTYPE is unsigned. Item 44
  // gives 44 - 42 = 2, Wednesday. The four ranges adjoin without overlapping: 42 to 48, 49 to 55,
  // 56 to 67 and 68 to 79.
  if (lctype >= LOCALE_SDAYNAME1 && lctype < LOCALE_SDAYNAME1 + 7)
    return text(names->longDays[lctype - LOCALE_SDAYNAME1]);
  if (lctype >= LOCALE_SABBREVDAYNAME1 && lctype < LOCALE_SABBREVDAYNAME1 + 7)
    return text(names->shortDays[lctype - LOCALE_SABBREVDAYNAME1]);
  // Item 67 gives 67 - 56 = 11, December; 68 already belongs to the short names.
  if (lctype >= LOCALE_SMONTHNAME1 && lctype < LOCALE_SMONTHNAME1 + 12)
    return text(names->longMonths[lctype - LOCALE_SMONTHNAME1]);
  if (lctype >= LOCALE_SABBREVMONTHNAME1 && lctype < LOCALE_SABBREVMONTHNAME1 + 12)
    return text(names->shortMonths[lctype - LOCALE_SABBREVMONTHNAME1]);
  // Some items declared in the header end here too, such as LOCALE_SNATIVELANGNAME and
  // LOCALE_FONTSIGNATURE, so callers need a fallback for them.
  return false;
}

// The 16-bit entries are widened for the comparison, so a number above 65535 cannot match by
// truncation.
bool IsCodePageInstalled(uint32_t codePage) {
  return std::find(std::begin(kInstalledCodePages), std::end(kInstalledCodePages), codePage) !=
         std::end(kInstalledCodePages);
}

uint32_t GetACP() { return 1252; }

LCID GetThreadLocale() { return threadLocale; }
// Stores the id as given, neither resolved nor looked up: after setting 0x400, GetThreadLocale
// returns 0x400, which GetLocaleInfo resolves when it is asked.
void SetThreadLocale(LCID lcid) { threadLocale = lcid; }

// Fills only the name arrays, since the other fields have their initial values in the header. The
// names table must contain 0x0409, because the pointer is used without a test.
TIvFormatSettings::TIvFormatSettings() {
  const TIvLocaleNames* names = LocaleNamesOf(0x0409);
  for (int m = 0; m < 12; ++m) {
    LongMonthNames[m] = names->longMonths[m];
    ShortMonthNames[m] = names->shortMonths[m];
  }
  // Day 1 is Sunday.
  for (int d = 0; d < 7; ++d) {
    // Shifts from the table's Monday-first order to Sunday-first: d = 0 reads index 6 (Sunday), d
    // = 1 reads 0 (Monday), d = 6 reads 5 (Saturday).
    LongDayNames[d] = names->longDays[(d + 6) % 7];
    ShortDayNames[d] = names->shortDays[(d + 6) % 7];
  }
}

// Built on the first call, which avoids depending on the initialization order of other source
// files. Callers share one object, so a change through the reference is seen by all.
TIvFormatSettings& FormatSettings() {
  static TIvFormatSettings settings;
  return settings;
}

}  // namespace ui
