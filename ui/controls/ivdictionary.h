// Dictionaries of the translation library.
//
// TIvDictionary knows the current locale, maps it to a row (language index) of its language
// table, looks native texts up and, when its locale changes, makes that locale the thread's
// and reloads the program's format settings from it (ivlocale.h).  Storage is abstract.
// TIvFileDictionary keeps its tables in table files (ivtables.h): the translation table
// ("translat.lng"), the language table ("language.lng") and an optional locale table.
//
// Language table columns: 0 name, 1 own name, 2 primary language id (-1: the native texts),
// 3 further sub-language ids ("," separated), 4 sub-language id, 5 font name.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/forms/component.h"
#include "ui/controls/ivlocale.h"
#include "ui/controls/ivtables.h"

namespace ui {

enum TIvDictionaryOption : unsigned {
  ivdoUseTranslationException = 1,
  ivdoTagUnsuccessfulTranslation = 2,
  ivdoCheckSystemSupport = 4,
  ivdoCheckCodePageSupport = 8,
};

class TIvDictionary : public platform::forms::TComponent {
  KV_FORMS_CLASS(TIvDictionary, platform::forms::TComponent)
 public:
  explicit TIvDictionary(platform::forms::TComponent* owner);

  unsigned Options = ivdoCheckSystemSupport | ivdoCheckCodePageSupport;
  std::function<void(TObject* sender)> OnLocaleChange, OnLanguageChange;

  // ---- storage (abstract) ----
  virtual int GetLanguageCount() const = 0;
  virtual std::string GetTranslation(int index) const = 0;
  virtual bool Lookup(const std::string& native, std::string& translation) const = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;
  virtual int GetLocaleRowCount() const = 0;
  virtual std::string GetLocaleCell(int row, LCTYPE lctype) const = 0;
  virtual std::string GetLanguageCell(int row, int column) const = 0;

  virtual void Open();
  virtual void LocaleChanged();
  virtual void LanguageChanged();
  virtual int GetDefaultLanguageIndex() const;

  // Locales: "$" + hex for the machine's, then the locale table's ids as stored.
  virtual void GetSystemLocales(std::vector<std::string>& list) const;
  virtual void GetLanguages(std::vector<std::string>* names, std::vector<std::string>* ids) const;
  virtual void GetSubLanguages(int primary, std::vector<std::string>* names,
                               std::vector<std::string>* ids) const;
  virtual bool IsLocaleSupportedByDictionary(LCID lcid) const;
  virtual bool IsLocaleSupportedBySystem(LCID lcid) const;
  virtual bool IsLocaleSupportedByCodePage(LCID lcid) const;
  bool IsLanguageSupportedBySystem(int index) const;
  bool IsLanguageSupportedByCodePage(int index) const;
  virtual std::string GetLocaleName(LCID lcid) const;
  virtual std::string GetLocaleString(LCID lcid, LCTYPE lctype, const std::string& def) const;

  LCID Locale() const { return locale_; }
  void SetLocale(LCID lcid);
  int GetLanguageIndex() const;
  void SetLanguageIndex(int index);
  std::string TranslateWord(const std::string& native) const;
  int FindLanguageIndex(LCID lcid) const;
  LCID GetEffectiveLocale() const;

  LCID GetLanguageLocale(int index) const;
  std::string GetLanguageName(int index) const { return GetLanguageCell(index, 0); }
  std::string GetLanguageOwnName(int index) const { return GetLanguageCell(index, 1); }
  int GetLanguageId(int index) const;
  int GetSubLanguageCount(int index) const;
  int GetSubLanguageId(int index, int k) const;
  std::string GetLanguageFont(int index) const;
  bool HasNativeRow() const;
  // 2 bidirectional, 1 multi-byte, 0 other, for the effective locale.
  int GetLanguageKind() const;
  uint32_t GetCodePage() const;

  int PrimaryLanguage() const { return PrimaryLangId(locale_); }
  void SetPrimaryLanguage(int p) { SetLocale(MakeLcid(MakeLangId(p, SubLanguage()))); }
  int SubLanguage() const { return SubLangId(locale_); }
  void SetSubLanguage(int s) { SetLocale(MakeLcid(MakeLangId(PrimaryLanguage(), s))); }

 private:
  LCID locale_ = 0;
  mutable int cachedLanguageIndex_ = 0;
};

// 2 for primary languages written right to left, 1 for multi-byte ones, else 0.
int LanguageKindOf(int primary);

class TIvAbstractFileDictionary : public TIvDictionary {
  KV_FORMS_CLASS(TIvAbstractFileDictionary, TIvDictionary)
 public:
  using TIvDictionary::TIvDictionary;
  ~TIvAbstractFileDictionary() override;

  std::string FileName, LanguageFileName, LocaleFileName;

  int GetLanguageCount() const override { return languages_.GetRowCount(); }
  std::string GetLanguageCell(int row, int column) const override;
  int GetLocaleRowCount() const override { return locales_.GetRowCount(); }
  std::string GetLocaleCell(int row, LCTYPE lctype) const override;
  void Open() override;
  void Close() override;

  virtual void OpenTranslationTable() = 0;
  virtual void OpenLanguageTable();
  virtual void OpenLocaleTable();

 protected:
  TIvLanguageTable languages_;
  TIvLocaleTable locales_;
};

class TIvFileDictionary : public TIvAbstractFileDictionary {
  KV_FORMS_CLASS(TIvFileDictionary, TIvAbstractFileDictionary)
 public:
  using TIvAbstractFileDictionary::TIvAbstractFileDictionary;

  std::string GetTranslation(int index) const override;
  bool Lookup(const std::string& native, std::string& translation) const override;
  bool IsOpen() const override { return translations_.GetColumnCount() > 0; }
  void Close() override;
  void LanguageChanged() override;
  void OpenTranslationTable() override;

  const TIvTranslationTable& TranslationTable() const { return translations_; }

 private:
  TIvTranslationTable translations_;
};

}  // namespace ui
