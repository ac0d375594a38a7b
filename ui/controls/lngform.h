// The translated form base: every form of both programs derives from TlngForm.
//
// A TlngForm is built in two phases (forms.h): the derived constructor builds the controls
// with their design-time texts; AfterConstruction then localises the form (Localize) and
// fires OnCreate.  Build forms with NewForm<T>(owner, ...).
//
// The form's translator and dictionary belong to the form itself (they go with the form, not
// with its owner, so a closed dialog leaves no translation table behind).  Localize reads the
// two tables beside the program ("translat.lng", "language.lng"), translates the form and
// switches it into its owner's language; without the tables the form keeps its design-time
// texts.  Run-time texts come from the message catalogue by number (GetMessageText).
#pragma once
#include <string>

#include "platform/forms/forms.h"

namespace ui {

class TIvExtendedTranslator;
class TIvFileDictionary;

class TlngForm : public platform::forms::TForm {
  KV_FORMS_CLASS(TlngForm, platform::forms::TForm)
 public:
  explicit TlngForm(platform::forms::TComponent* owner);
  ~TlngForm() override;

  // Localises the form, then fires OnCreate.  Translation failures are swallowed: the form is
  // always usable afterwards.
  void AfterConstruction() override;

  // Message `number` of the catalogue; the empty text outside 0..1443.  Not translated.
  static std::string GetMessageText(int number);
  // The text through this form's dictionary; the text itself when there is no translation.
  std::string TranslateText(const std::string& text) const;
  // The language a new form starts in: 1 for a form without an owner form (or owned by the
  // application), else its owner's current language.
  int GetOwnerLanguageIndex() const;
  // This form's current language: its dictionary's, or 1 without one.
  int LanguageIndex() const;
  // The form's translator and dictionary; null until the form is localised.
  TIvExtendedTranslator* Translator() const { return translator_; }
  TIvFileDictionary* Dictionary() const { return dictionary_; }

  // The target properties every form's translator handles, in order.
  static const char* const kTargetProperties[7];
  // The translation tables beside the running program (or in TableFolder when set).
  static std::string TranslationTablePath();  // ".../translat.lng"
  static std::string LanguageTablePath();     // ".../language.lng"
  // Where the tables are read from instead of the program's folder; empty: the program's.
  static std::string& TableFolder();

 protected:
  // Translates the form's texts into GetOwnerLanguageIndex().  Exceptions are swallowed by
  // the caller.
  virtual void Localize();

 private:
  TIvExtendedTranslator* translator_ = nullptr;
  TIvFileDictionary* dictionary_ = nullptr;
};

}  // namespace ui
