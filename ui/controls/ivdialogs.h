// The language and locale dialogs of the translation library.
#pragma once
#include <string>

#include "platform/forms/forms.h"
#include "platform/forms/stdctrls.h"
#include "ui/controls/ivcontrols.h"
#include "ui/controls/ivdictionary.h"

namespace ui {

class TIvTranslator;

// The layout both dialogs share: the list, OK and Cancel, and a translator of the captions.
class TIvSelectDialog : public platform::forms::TForm {
  KV_FORMS_CLASS(TIvSelectDialog, platform::forms::TForm)
 public:
  TIvSelectDialog(platform::forms::TComponent* owner, const char* caption, int helpContext,
                  TIvDictionary* dictionary);
  TIvListBox* ListBox;
  platform::forms::TButton* OkButton;
  platform::forms::TButton* CancelButton;
  TIvTranslator* Translator;
  void ListBoxDblClick(platform::forms::TObject* sender);
  // Whether a line is selected, and its number.
  bool HasSelection() const { return ListBox->ItemIndex() >= 0; }
  intptr_t SelectedValue() const;

 protected:
  void AddLine(const std::string& text, intptr_t value);
  void SelectValue(intptr_t value);
};

// Bit 0: languages under their own names, untranslated; bit 1: only languages the current
// code page supports.
enum : unsigned { ivldOwnNames = 1, ivldCodePageOnly = 2 };

class TIvLanguageSelectDialog : public TIvSelectDialog {
  KV_FORMS_CLASS(TIvLanguageSelectDialog, TIvSelectDialog)
 public:
  TIvLanguageSelectDialog(platform::forms::TComponent* owner, unsigned options, int helpContext,
                          TIvDictionary* dictionary);
  // The language index of the selected line; -1 with none.
  int GetSelectedLanguage() const;
};

class TIvLocaleSelectDialog : public TIvSelectDialog {
  KV_FORMS_CLASS(TIvLocaleSelectDialog, TIvSelectDialog)
 public:
  TIvLocaleSelectDialog(platform::forms::TComponent* owner, int helpContext, TIvDictionary* dictionary);
  LCID GetSelectedLocale() const;
};

}  // namespace ui
