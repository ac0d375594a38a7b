/*
 * Gives a form its own translator and dictionary and switches it into the language its owner form
 * shows. AfterConstruction runs Localize before the base class step, so an OnCreate handler
 * already meets the translated texts. A new form asks its owner for the language, the owner asks
 * its own dictionary, and whatever is missing on that way counts as language 1.
 */
#include "ui/controls/lngform.h"

#include "platform/forms/application.h"
#include "ui/controls/ivdictionary.h"
#include "ui/controls/ivtranslator.h"
#include "ui/controls/message_catalogue.h"

namespace ui {

using namespace platform::forms;

const char* const TlngForm::kTargetProperties[7] = {"Caption", "Hint", "DisplayLabel", "Items",
                                                    "Lines",   "Tabs", "Text"};

TlngForm::TlngForm(TComponent* owner) : TForm(owner) {}

TlngForm::~TlngForm() = default;

void TlngForm::AfterConstruction() {
  try {
    Localize();
  } catch (...) {
    // The form keeps whatever texts it has; translation never stops a form from opening.
  }
  // Stays outside the try block, so an exception from the base class step still reaches the
  // caller.
  TForm::AfterConstruction();
}

void TlngForm::Localize() {
  translator_ = new TIvExtendedTranslator(this);
  for (const char* property : kTargetProperties) translator_->Targets.push_back({"", property});
  dictionary_ = new TIvFileDictionary(this);
  dictionary_->FileName = TranslationTablePath();
  dictionary_->LanguageFileName = LanguageTablePath();
  translator_->SetDictionary(dictionary_);
  translator_->Translate(this);
  translator_->SetLanguageIndex(GetOwnerLanguageIndex());
}

std::string TlngForm::GetMessageText(int number) { return MessageText(number); }

std::string TlngForm::TranslateText(const std::string& text) const {
  return dictionary_ ? dictionary_->TranslateWord(text) : text;
}

int TlngForm::LanguageIndex() const {
  // Localize may have stopped half-way, so the dictionary can be null or closed even when a
  // translator exists.
  if (!dictionary_ || !dictionary_->IsOpen()) return 1;
  try {
    return dictionary_->GetLanguageIndex();
  } catch (const std::exception&) {
    return 1;
  }
}

int TlngForm::GetOwnerLanguageIndex() const {
  auto* owner = dynamic_cast<const TlngForm*>(Owner());
  if (!owner || Owner() == Application || !owner->translator_) return 1;
  // An owner whose tables could not be read shows its design-time texts: language 1 as well.
  return owner->LanguageIndex();
}

std::string& TlngForm::TableFolder() {
  // The paths are built anew on each call, so a changed folder affects forms localised afterwards.
  static std::string folder;
  return folder;
}

namespace {
std::string TablesFolder() {
  return TlngForm::TableFolder().empty() ? Application->ProgramFolder() : TlngForm::TableFolder();
}
}  // namespace

std::string TlngForm::TranslationTablePath() { return TablesFolder() + "/translat.lng"; }
std::string TlngForm::LanguageTablePath() { return TablesFolder() + "/language.lng"; }

}  // namespace ui
