/*
 * Builds the modal lists for picking a language or a locale and passes the choice to the
 * translator. Each constructor opens the dictionary if needed, fills the list with the supported
 * entries, translates the form and selects the current entry. A line carries its language row or
 * locale id as a number beside the text, so the choice does not depend on the line's position. The
 * Execute methods read that number while the dialog exists and apply it only after the dialog has
 * been freed.
 */
#include "ui/controls/ivdialogs.h"

#include <cstdlib>
#include <functional>

#include "platform/forms/application.h"
#include "platform/forms/graphics.h"
#include "ui/controls/ivtranslator.h"

namespace ui {

using namespace platform::forms;

// ---- the dialogs ----

TIvSelectDialog::TIvSelectDialog(TComponent* owner, const char* caption, int helpContext,
                                 TIvDictionary* dictionary)
    : TForm(owner) {
  SetCaption(caption);
  SetBorderStyle(TFormBorderStyle::bsDialog);
  BorderIcons = biSystemMenu;
  Position = TPosition::poScreenCenter;
  Font().SetName("MS Sans Serif");
  Font().SetHeight(-11);
  Font().SetColor(clBlack);
  SetClientSize(256, 136);
  HelpContext = helpContext;

  ListBox = new TIvListBox(this);
  ListBox->SetName("ListBox");
  ListBox->SetParent(this);
  ListBox->SetBounds(8, 8, 161, 121);
  ListBox->SetItemHeight(13);
  ListBox->TabOrder = 0;
  ListBox->OnDblClick = [this](TObject* sender) { ListBoxDblClick(sender); };

  OkButton = new TButton(this);
  OkButton->SetName("OkButton");
  OkButton->SetParent(this);
  OkButton->SetCaption("OK");
  OkButton->SetBounds(176, 8, 73, 25);
  OkButton->SetDefault(true);
  OkButton->ModalResult = mrOk;
  OkButton->TabOrder = 2;

  CancelButton = new TButton(this);
  CancelButton->SetName("CancelButton");
  CancelButton->SetParent(this);
  CancelButton->SetCaption("Cancel");
  CancelButton->SetBounds(176, 40, 73, 25);
  CancelButton->Cancel = true;
  CancelButton->ModalResult = mrCancel;
  CancelButton->TabOrder = 1;

  Translator = new TIvTranslator(this);
  Translator->SetName("Translator");
  // Only captions are targeted here, so list lines keep their text unless a derived dialog adds
  // "Items" as well.
  Translator->Targets.push_back({"", "Caption"});
  Translator->SetDictionary(dictionary);
  SetActiveControl(ListBox);
}

// Has the same result as the OK button; RunSelectDialog still checks that a line is selected.
void TIvSelectDialog::ListBoxDblClick(TObject*) { SetModalResult(mrOk); }

void TIvSelectDialog::AddLine(const std::string& text, intptr_t value) {
  // The object slot holds a plain number, not an object: it must not be dereferenced or freed,
  // only cast back as SelectedValue does.
  ListBox->Items.AddObject(text, reinterpret_cast<TObject*>(value));
}

intptr_t TIvSelectDialog::SelectedValue() const {
  return reinterpret_cast<intptr_t>(ListBox->Items.Objects(ListBox->ItemIndex()));
}

void TIvSelectDialog::SelectValue(intptr_t value) {
  // Cleared first, so a value that is not in the list, such as a language filtered out, leaves no
  // line selected.
  ListBox->SetItemIndex(-1);
  for (int i = 0; i < ListBox->Items.Count(); ++i) {
    if (reinterpret_cast<intptr_t>(ListBox->Items.Objects(i)) == value) {
      ListBox->SetItemIndex(i);
      return;
    }
  }
}

TIvLanguageSelectDialog::TIvLanguageSelectDialog(TComponent* owner, unsigned options,
                                                 int helpContext, TIvDictionary* dictionary)
    : TIvSelectDialog(owner, "Language", helpContext, dictionary) {
  if (!(options & ivldOwnNames)) Translator->Targets.push_back({"", "Items"});
  if (!dictionary->IsOpen()) dictionary->Open();
  int count = dictionary->GetLanguageCount();
  // A native row at 0 is not offered. The lines carry the dictionary row, not the list position:
  // with a native row, the first line can carry 1, which is what SetLanguageIndex expects.
  for (int r = dictionary->HasNativeRow() ? 1 : 0; r < count; ++r) {
    // The code page filter needs both the caller's option and the dictionary's own check to be on.
    if ((options & ivldCodePageOnly) && (dictionary->Options & ivdoCheckCodePageSupport) &&
        !dictionary->IsLanguageSupportedByCodePage(r))
      continue;
    AddLine(options & ivldOwnNames ? dictionary->GetLanguageOwnName(r) : dictionary->GetLanguageName(r), r);
  }
  Translator->Translate(this);
  SelectValue(dictionary->GetLanguageIndex());
}

int TIvLanguageSelectDialog::GetSelectedLanguage() const {
  return HasSelection() ? static_cast<int>(SelectedValue()) : -1;
}

TIvLocaleSelectDialog::TIvLocaleSelectDialog(TComponent* owner, int helpContext, TIvDictionary* dictionary)
    : TIvSelectDialog(owner, "Locale", helpContext, dictionary) {
  ListBox->SetSorted(true);
  if (!dictionary->IsOpen()) dictionary->Open();
  std::vector<std::string> locales;
  dictionary->GetSystemLocales(locales);
  for (const std::string& text : locales) {
    if (text.empty()) continue;
    // GetSystemLocales gives two notations: "$00000409" is read as hexadecimal and "1033" as
    // decimal, and both mean the same locale.
    LCID lcid = text[0] == '$' ? static_cast<LCID>(std::strtoul(text.c_str() + 1, nullptr, 16))
                               : static_cast<LCID>(std::strtoul(text.c_str(), nullptr, 10));
    if ((dictionary->Options & ivdoCheckCodePageSupport) && !dictionary->IsLocaleSupportedByCodePage(lcid))
      continue;
    AddLine(dictionary->GetLocaleName(lcid), lcid);
  }
  Translator->Translate(this);
  ListBox->SetSorted(false);
  ListBox->SetSorted(true);
  // Selected after the last sorting, because the selection is made by line position.
  SelectValue(ResolveLocale(dictionary->Locale()));
}

LCID TIvLocaleSelectDialog::GetSelectedLocale() const {
  // RunSelectDialog asks for the choice only when a line is selected, so this 0 does not reach
  // SetLocale from there.
  return HasSelection() ? static_cast<LCID>(SelectedValue()) : 0;
}

// ---- The translator's dialogs ---------------------------------------------------------------

namespace {

// Shows a selection dialog modally and frees it; on OK with a line selected, `apply` runs
// after the dialog is gone.  True when it ran.
template <class Dialog>
bool RunSelectDialog(Dialog* dialog, const std::function<void(Dialog*)>& prepare,
                     const std::function<std::function<void()>(Dialog*)>& choice) {
  std::function<void()> apply;
  try {
    if (prepare) prepare(dialog);
    // The choice is read while the dialog is alive; the function it returns must hold copied
    // values and not the dialog, which is freed before the function runs.
    if (dialog->ShowModal() == mrOk && dialog->HasSelection()) apply = choice(dialog);
  } catch (...) {
    dialog->Free();
    throw;
  }
  dialog->Free();
  if (!apply) return false;
  // An exception from the switch needs no clean-up here, since the dialog is already freed.
  apply();
  return true;
}

}  // namespace

bool TIvTranslator::ExecuteLanguageDialog(const std::string* caption, int helpContext, unsigned options) {
  if (!Active()) return false;
  using D = TIvLanguageSelectDialog;
  // A given caption is set after the constructor has translated the form, so that pass cannot
  // replace it; with null the translated caption stays.
  return RunSelectDialog<D>(
      NewForm<D>(Application, options, helpContext, dictionary_),
      [caption](D* d) { if (caption) d->SetCaption(*caption); },
      [this](D* d) -> std::function<void()> {
        int index = d->GetSelectedLanguage();
        return [this, index] { SetLanguageIndex(index); };
      });
}

bool TIvTranslator::ExecuteLocaleDialog(int helpContext) {
  if (!Active()) return false;
  using D = TIvLocaleSelectDialog;
  return RunSelectDialog<D>(NewForm<D>(Application, helpContext, dictionary_), nullptr,
                            [this](D* d) -> std::function<void()> {
                              LCID lcid = d->GetSelectedLocale();
                              return [this, lcid] { SetLocale(lcid); };
                            });
}

}  // namespace ui
