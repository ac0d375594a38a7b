/*
 * Matches locale ids with rows of a language table, looks up translations and loads a locale's
 * regional formats into the shared format settings. The chosen locale_ is the central state:
 * language row, kind and code page are derived from it on request. SetLocale checks a new locale
 * before storing it, calls LanguageChanged only when the row differs, and then LocaleChanged to
 * refresh the formats. The file dictionaries supply the tables, and their language table must be
 * loaded before the translations, because the row decides which translation column is read.
 */
#include "ui/controls/ivdictionary.h"

#include <cstdlib>
#include <sys/stat.h>

#include "ui/controls/ivexcept.h"
#include "ui/controls/ivtext.h"

namespace ui {

using platform::forms::TComponent;

namespace {

// A decimal cell as a number; `def` when it is not one.
int CellNumber(const std::string& text, int def = 0) {
  if (text.empty()) return def;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The whole cell must be a number within the range: "12a" gives def, and so does a value too
  // large for an int.
  if (*end != '\0' || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL) return def;
  return static_cast<int>(v);
}

std::vector<std::string> SplitCommas(const std::string& text) {
  // Starting with one part means an empty text gives one empty part, not none; "1,,2" gives "1",
  // "" and "2". Callers that count parts must test for an empty cell first.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ',')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

std::string LocaleMessage(LCID lcid, const char* what) {
  // For locale 0x0409 the message shows (9, 1): the low ten bits are the primary language, the
  // bits above them the sublanguage.
  return "The locale (" + std::to_string(PrimaryLangId(lcid)) + ", " +
         std::to_string(SubLangId(lcid)) + ") is not supported by " + what;
}

bool FileExists(const std::string& name) {
  struct stat st;
  // A directory of that name does not count, only a regular file.
  return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The primary language of the native row's locale: its id -1 in the ten bits of a primary
// language.
constexpr int kNativePrimary = -1 & 0x3FF;

// The neutral language, the library's own ids and the native texts need no code page.
bool IsOwnOrNeutral(int primary) {
  return primary == 0 || primary == 240 || primary == 241 || primary == kNativePrimary;
}

std::string CutBefore(const std::string& text, const std::string& sep) {
  size_t at = text.find(sep);
  return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace

int LanguageKindOf(int primary) {
  // In the Windows numbering 1, 13 and 41 are Arabic, Hebrew and Persian, and 4, 17 and 18 are
  // Chinese, Japanese and Korean. The library's own ids 241 and 240 join these two groups.
  switch (primary) {
    case 1: case 13: case 41: case 241: return 2;
    case 4: case 17: case 18: case 240: return 1;
    default: return 0;
  }
}

TIvDictionary::TIvDictionary(TComponent* owner) : TComponent(owner) {}

// Loads nothing itself and only applies the current locale; the file dictionaries override it to
// read their tables first.
void TIvDictionary::Open() { LocaleChanged(); }

void TIvDictionary::LanguageChanged() {
  if (OnLanguageChange) OnLanguageChange(this);
}

// A native row can only be row 0, so the default is the first row after it.
int TIvDictionary::GetDefaultLanguageIndex() const { return HasNativeRow() ? 1 : 0; }

bool TIvDictionary::HasNativeRow() const { return GetLanguageId(0) == -1; }

int TIvDictionary::GetLanguageId(int index) const { return CellNumber(GetLanguageCell(index, 2)); }

int TIvDictionary::GetSubLanguageCount(int index) const {
  std::string cell = GetLanguageCell(index, 3);
  // The empty cell needs its own case because SplitCommas would count it as one part; "1,2" counts
  // as two.
  return cell.empty() ? 0 : static_cast<int>(SplitCommas(cell).size());
}

int TIvDictionary::GetSubLanguageId(int index, int k) const {
  std::vector<std::string> parts = SplitCommas(GetLanguageCell(index, 3));
  if (k < 0 || k >= static_cast<int>(parts.size())) throw EIvRangeError("Out of string list range");
  return CellNumber(parts[k]);
}

std::string TIvDictionary::GetLanguageFont(int index) const {
  // A table may lack the font column; a failed read then means no font instead of an error for the
  // caller.
  try {
    return GetLanguageCell(index, 5);
  } catch (const std::exception&) {
    return std::string();
  }
}

LCID TIvDictionary::GetLanguageLocale(int index) const {
  // Joins the row's primary id from column 2 with its default sublanguage from column 4: 9 and "1"
  // make 0x0409.
  return MakeLcid(MakeLangId(GetLanguageId(index), CellNumber(GetLanguageCell(index, 4))));
}

int TIvDictionary::FindLanguageIndex(LCID lcid) const {
  if (lcid == 0) return GetDefaultLanguageIndex();
  lcid = ResolveLocale(lcid);
  int p = PrimaryLangId(lcid), s = SubLangId(lcid);
  // Row ids are compared as the locale holds them, so the native row (-1) finds itself.
  auto idOf = [this](int r) { return GetLanguageId(r) & 0x3FF; };
  int count = GetLanguageCount();
  // The first of three passes, from strict to loose, looks for a row that lists this very
  // sublanguage. With rows (9, "2") and (9, empty), locale 0x0409 finds nothing here and gets the
  // second row from the next pass.
  for (int r = 0; r < count; ++r) {
    if (idOf(r) != p) continue;
    std::string subs = GetLanguageCell(r, 3);
    if (subs.empty()) continue;
    for (const std::string& part : SplitCommas(subs))
      if (CellNumber(part, -1) == s) return r;
  }
  // The second pass takes a row for the language as a whole: one with no sublanguages, or with 0
  // as the first.
  for (int r = 0; r < count; ++r) {
    if (idOf(r) != p) continue;
    std::string subs = GetLanguageCell(r, 3);
    if (subs.empty() || CellNumber(SplitCommas(subs)[0], -1) == 0) return r;
  }
  // The last pass accepts a row of the same primary language even if it names other sublanguages;
  // -1 means the language is absent.
  for (int r = 0; r < count; ++r)
    if (idOf(r) == p) return r;
  return -1;
}

int TIvDictionary::GetLanguageIndex() const {
  if (GetLanguageCount() == 0) return -1;
  int index = FindLanguageIndex(locale_);
  // A locale without a row falls back to the default language, so -1 comes back only for an empty
  // language table.
  if (index == -1) index = GetDefaultLanguageIndex();
  cachedLanguageIndex_ = index;
  return index;
}

LCID TIvDictionary::GetEffectiveLocale() const {
  LCID loc = ResolveLocale(locale_);
  // Keeps the formats in line with the texts: when the dictionary lacks the language, the default
  // row's locale is used instead of the stored one.
  if (FindLanguageIndex(loc) == -1) return GetLanguageLocale(GetDefaultLanguageIndex());
  return loc;
}

int TIvDictionary::GetLanguageKind() const { return LanguageKindOf(PrimaryLangId(GetEffectiveLocale())); }

uint32_t TIvDictionary::GetCodePage() const {
  return static_cast<uint32_t>(
      CellNumber(GetLocaleString(GetEffectiveLocale(), LOCALE_IDEFAULTANSICODEPAGE, "0")));
}

void TIvDictionary::SetLocale(LCID lcid) {
  if (lcid == locale_) return;
  // While the component is being loaded, the system and code page checks are skipped. The checks
  // throw before locale_ is touched, so a refused locale leaves the old one in force.
  if (!(ComponentState() & platform::forms::csLoading)) {
    if ((Options & ivdoCheckSystemSupport) && !IsLocaleSupportedBySystem(lcid))
      throw EIvSystemSupport(LocaleMessage(lcid, "the system"));
    if ((Options & ivdoCheckCodePageSupport) && !IsLocaleSupportedByCodePage(lcid))
      throw EIvCodePageSupport(LocaleMessage(lcid, "the current code page"));
  }
  if (IsOpen() && !IsLocaleSupportedByDictionary(lcid))
    throw EIvDictionarySupport(LocaleMessage(lcid, "the dictionary"));
  // Must be read before locale_ changes, since the index is derived from it.
  int before = GetLanguageIndex();
  locale_ = lcid;
  // Two locales can share a row, for example 0x0409 and 0x0809 with a single English row; then
  // only the formats are refreshed. New texts come first, so an OnLocaleChange handler already
  // finds them.
  if (GetLanguageIndex() != before) LanguageChanged();
  LocaleChanged();
}

void TIvDictionary::SetLanguageIndex(int index) {
  if (!IsOpen()) throw EIvDictionaryClosed("Dictionary is not open");
  if (index < 0 || index >= GetLanguageCount())
    throw EIvRangeError("Language index " + std::to_string(index) + " is out of range");
  // The row's default locale goes through SetLocale, so its checks and exceptions apply here too.
  SetLocale(GetLanguageLocale(index));
}

std::string TIvDictionary::TranslateWord(const std::string& native) const {
  std::string translation;
  bool found = Lookup(native, translation);
  // An entry with an empty translation counts as a failure, like a missing one. The exception
  // option then wins over the tag option, which turns "Open" into "@Open@"; with neither, the
  // native text comes back.
  if (found && !translation.empty()) return translation;
  if (Options & ivdoUseTranslationException) {
    if (found) throw EIvTranslation("The translation for the world \"" + native + "\" was missing");
    throw EIvTranslation("Could not translate the world \"" + native + "\"");
  }
  if (Options & ivdoTagUnsuccessfulTranslation) return "@" + native + "@";
  return native;
}

bool TIvDictionary::IsLocaleSupportedByDictionary(LCID lcid) const {
  // A neutral language is accepted without a row, because the lookup can fall back to the default
  // language.
  return PrimaryLangId(lcid) == 0 || FindLanguageIndex(lcid) != -1;
}

bool TIvDictionary::IsLocaleSupportedBySystem(LCID lcid) const {
  if (IsOwnOrNeutral(PrimaryLangId(lcid))) return true;
  int oem = CellNumber(GetLocaleString(lcid, LOCALE_IDEFAULTCODEPAGE, "0"));
  // An unknown locale yields code page 0 and is thus reported as unsupported.
  return oem != 0 && IsCodePageInstalled(static_cast<uint32_t>(oem));
}

bool TIvDictionary::IsLocaleSupportedByCodePage(LCID lcid) const {
  int p = PrimaryLangId(lcid);
  if (IsOwnOrNeutral(p)) return true;
  int ansi = CellNumber(GetLocaleString(lcid, LOCALE_IDEFAULTANSICODEPAGE, "0"));
  // English (9) and Indonesian (33) pass under any ANSI code page, as their basic letters are
  // found in all of them.
  return static_cast<uint32_t>(ansi) == GetACP() || p == 9 || p == 33;
}

bool TIvDictionary::IsLanguageSupportedBySystem(int index) const {
  return IsLocaleSupportedBySystem(GetLanguageLocale(index));
}

bool TIvDictionary::IsLanguageSupportedByCodePage(int index) const {
  return IsLocaleSupportedByCodePage(GetLanguageLocale(index));
}

std::string TIvDictionary::GetLocaleString(LCID lcid, LCTYPE lctype, const std::string& def) const {
  // The machine's answer first.  A locale the machine does not describe is looked up in the
  // locale table before the default is taken: that table exists for exactly those locales,
  // and the default is often the current locale's value (a locale switch passes it), which
  // would otherwise hide the table's.  Items that the table has no column for take the
  // default.
  std::string value;
  if (GetLocaleInfo(lcid, lctype, value) && !value.empty()) return value;
  if (!TIvLocaleTable::HasColumn(lctype)) return value.empty() ? def : value;
  int rows = GetLocaleRowCount();
  for (int r = 0; r < rows; ++r) {
    // Table ids are read as decimal. The first matching row wins, and its cell is returned even
    // when empty, without falling back to def.
    if (static_cast<LCID>(CellNumber(GetLocaleCell(r, 0), -1)) == lcid)
      return GetLocaleCell(r, lctype);
  }
  return def;
}

std::string TIvDictionary::GetLocaleName(LCID lcid) const {
  std::string language = GetLocaleString(lcid, LOCALE_SENGLANGUAGE, "");
  std::string country = GetLocaleString(lcid, LOCALE_SENGCOUNTRY, "");
  int s = SubLangId(lcid);
  // For these languages the system's name can carry a qualifier of its own, which is cut off
  // because the part in brackets below already tells the variants apart.
  switch (PrimaryLangId(lcid)) {
    case 20:
      language = CutBefore(language, " ");
      if (s == 1) country = "Bokmal";
      if (s == 2) country = "Nynorsk";
      break;
    case 10: language = CutBefore(language, " -"); break;
    case 4: language = CutBefore(language, "("); break;
    case 18:
      language = CutBefore(language, "(");
      country = s == 1 ? "Extended Wansung" : "Johab";
      break;
    default: break;
  }
  // Sublanguage 0 stands for the language as such, so no country is added; otherwise the form is
  // "English (United States)".
  return s != 0 ? language + " (" + country + ")" : language;
}

void TIvDictionary::GetSystemLocales(std::vector<std::string>& list) const {
  static const char kHex[] = "0123456789ABCDEF";
  for (const TIvLocaleRecord& r : LocaleRecords()) {
    if (!IsLocaleSupportedBySystem(r.lcid) || !IsLocaleSupportedByDictionary(r.lcid)) continue;
    std::string hex;
    // Eight digits from the highest down, so 0x409 becomes "$00000409". The "$" tells readers of
    // the list to parse hexadecimal.
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(kHex[(r.lcid >> shift) & 0xF]);
    list.push_back("$" + hex);
  }
  int rows = GetLocaleRowCount();
  for (int r = 0; r < rows; ++r) {
    std::string id = GetLocaleCell(r, 0);
    // Table locales are checked against the dictionary only, not the system, and keep the notation
    // of their cell.
    if (IsLocaleSupportedByDictionary(static_cast<LCID>(CellNumber(id)))) list.push_back(id);
  }
}

void TIvDictionary::GetLanguages(std::vector<std::string>* names, std::vector<std::string>* ids) const {
  std::vector<int> seen;
  int count = GetLanguageCount();
  for (int r = 0; r < count; ++r) {
    int id = GetLanguageId(r);
    bool dup = false;
    // Rows sharing a primary id are listed once under the first row's name: ids 9, 9 and 12 give
    // two entries. Either list may be null; when both are given, their entries correspond.
    for (int s : seen) dup = dup || s == id;
    if (dup) continue;
    seen.push_back(id);
    if (names) names->push_back(GetLanguageName(r));
    if (ids) ids->push_back(std::to_string(id));
  }
}

void TIvDictionary::GetSubLanguages(int primary, std::vector<std::string>* names,
                                    std::vector<std::string>* ids) const {
  std::vector<std::string> locales;
  GetSystemLocales(locales);
  for (const std::string& text : locales) {
    LCID lcid = text[0] == '$' ? static_cast<LCID>(std::strtoul(text.c_str() + 1, nullptr, 16))
                               : static_cast<LCID>(CellNumber(text));
    if (PrimaryLangId(lcid) != primary) continue;
    if (names) names->push_back(GetLocaleString(lcid, LOCALE_SENGCOUNTRY, ""));
    // The id is the whole locale id in decimal, such as "1033", not just the sublanguage number.
    if (ids) ids->push_back(std::to_string(lcid));
  }
}

void TIvDictionary::LocaleChanged() {
  if (!IsOpen()) return;
  LCID loc = GetEffectiveLocale();
  SetThreadLocale(loc);
  TIvFormatSettings& fs = FormatSettings();
  // The current setting is passed as the default, so an item that neither the system nor the
  // locale table answers keeps its previous value.
  auto text = [&](LCTYPE t, const std::string& cur) { return GetLocaleString(loc, t, cur); };
  auto number = [&](LCTYPE t, int cur) { return CellNumber(text(t, std::to_string(cur)), cur); };
  auto first = [&](LCTYPE t, char cur) {
    std::string s = text(t, std::string(1, cur));
    return s.empty() ? cur : s[0];
  };
  // Windows date pictures put literal text in single quotes, while the format settings get double
  // ones: d 'de' MMMM becomes d "de" MMMM.
  auto quotes = [](std::string s) {
    for (char& c : s)
      if (c == '\'') c = '"';
    return s;
  };
  MeasurementSystem = static_cast<uint8_t>(number(LOCALE_IMEASURE, MeasurementSystem));
  CalendarType = static_cast<uint8_t>(number(LOCALE_ICALENDARTYPE, CalendarType));
  OptionalCalendarType = static_cast<uint8_t>(number(LOCALE_IOPTIONALCALENDAR, OptionalCalendarType));
  FirstDayOfWeek = static_cast<uint8_t>(number(LOCALE_IFIRSTDAYOFWEEK, FirstDayOfWeek));
  FirstWeekOfYear = static_cast<uint8_t>(number(LOCALE_IFIRSTWEEKOFYEAR, FirstWeekOfYear));
  fs.CurrencyString = text(LOCALE_SCURRENCY, fs.CurrencyString);
  fs.CurrencyFormat = number(LOCALE_ICURRENCY, fs.CurrencyFormat);
  fs.NegCurrFormat = number(LOCALE_INEGCURR, fs.NegCurrFormat);
  fs.ThousandSeparator = first(LOCALE_STHOUSAND, fs.ThousandSeparator);
  fs.DecimalSeparator = first(LOCALE_SDECIMAL, fs.DecimalSeparator);
  fs.CurrencyDecimals = number(LOCALE_ICURRDIGITS, fs.CurrencyDecimals);
  fs.DateSeparator = first(LOCALE_SDATE, fs.DateSeparator);
  fs.ShortDateFormat = quotes(text(LOCALE_SSHORTDATE, fs.ShortDateFormat));
  fs.LongDateFormat = quotes(text(LOCALE_SLONGDATE, fs.LongDateFormat));
  fs.TimeSeparator = first(LOCALE_STIME, fs.TimeSeparator);
  fs.TimeAMString = text(LOCALE_S1159, fs.TimeAMString);
  fs.TimePMString = text(LOCALE_S2359, fs.TimePMString);
  // The time formats are composed from two flags: leading zero and 24-hour clock both set give
  // "hh:mm" and "hh:mm:ss", neither set gives "h:mm AMPM". Unanswered flags count as not set.
  std::string hour = CellNumber(text(LOCALE_ITLZERO, "0")) != 0 ? "hh" : "h";
  std::string suffix = CellNumber(text(LOCALE_ITIME, "0")) != 0 ? "" : " AMPM";
  fs.ShortTimeFormat = hour + ":mm" + suffix;
  fs.LongTimeFormat = hour + ":mm:ss" + suffix;
  for (int m = 0; m < 12; ++m) {
    fs.ShortMonthNames[m] = text(LOCALE_SABBREVMONTHNAME1 + m, fs.ShortMonthNames[m]);
    fs.LongMonthNames[m] = text(LOCALE_SMONTHNAME1 + m, fs.LongMonthNames[m]);
  }
  for (int d = 1; d <= 7; ++d) {
    // Windows numbers its day names from Monday, the settings start with Sunday: d = 1 takes
    // offset 6, d = 2 offset 0 and d = 7 offset 5.
    LCTYPE k = d == 1 ? 6 : d - 2;
    fs.ShortDayNames[d - 1] = text(LOCALE_SABBREVDAYNAME1 + k, fs.ShortDayNames[d - 1]);
    fs.LongDayNames[d - 1] = text(LOCALE_SDAYNAME1 + k, fs.LongDayNames[d - 1]);
  }
  // Fired last, so that handlers see the complete new settings.
  if (OnLocaleChange) OnLocaleChange(this);
}

// ---- file dictionaries ----

TIvAbstractFileDictionary::~TIvAbstractFileDictionary() = default;

std::string TIvAbstractFileDictionary::GetLanguageCell(int row, int column) const {
  // A table without columns has not been loaded or was cleared by Close. GetCell takes the column
  // before the row, the reverse of this method.
  if (languages_.GetColumnCount() == 0) throw EIvDictionaryClosed("Language table is not open");
  return languages_.GetCell(column, row);
}

std::string TIvAbstractFileDictionary::GetLocaleCell(int row, LCTYPE lctype) const {
  if (locales_.GetColumnCount() == 0) throw EIvDictionaryClosed("Locale table is not open");
  return locales_.GetCell(TIvLocaleTable::ColumnOf(lctype), row);
}

void TIvAbstractFileDictionary::Open() {
  // The order matters: the translation table is loaded by language index, which needs the language
  // rows, and LocaleChanged reads both other tables.
  OpenLocaleTable();
  OpenLanguageTable();
  OpenTranslationTable();
  LocaleChanged();
}

void TIvAbstractFileDictionary::Close() {
  languages_.Clear();
  locales_.Clear();
}

void TIvAbstractFileDictionary::OpenLocaleTable() {
  // The locale table is optional and an empty name skips it; the language table has no such
  // exception.
  if (LocaleFileName.empty()) return;
  if (!FileExists(LocaleFileName)) throw EIvTableNotFound("Locale table not found");
  locales_.LoadFromFile(LocaleFileName, true);
}

void TIvAbstractFileDictionary::OpenLanguageTable() {
  if (!FileExists(LanguageFileName)) throw EIvTableNotFound("Language table not found");
  languages_.LoadFromFile(LanguageFileName, true);
}

void TIvFileDictionary::OpenTranslationTable() {
  if (!FileExists(FileName)) throw EIvTableNotFound("Translation table not found");
  translations_.LoadColumns(FileName, GetLanguageIndex());
}

void TIvFileDictionary::Close() {
  translations_.Clear();
  TIvAbstractFileDictionary::Close();
}

void TIvFileDictionary::LanguageChanged() {
  // Loads the new language's texts before the base class fires OnLanguageChange, so handlers
  // translate with the new column.
  translations_.LoadColumns(FileName, GetLanguageIndex());
  TIvDictionary::LanguageChanged();
}

std::string TIvFileDictionary::GetTranslation(int index) const {
  if (index < 0 || index >= translations_.GetRowCount()) throw EIvRangeError("Out of table range!");
  // The translation is taken from the last loaded column.
  return translations_.GetCell(translations_.GetColumnCount() - 1, index);
}

bool TIvFileDictionary::Lookup(const std::string& native, std::string& translation) const {
  int index = 0;
  // The search key is UTF-16, so the UTF-8 text is converted first. A miss leaves `translation`
  // untouched, and TranslateWord then applies its fallbacks.
  if (!translations_.Find(Utf8ToUtf16(native), index)) return false;
  translation = GetTranslation(index);
  return true;
}

}  // namespace ui
