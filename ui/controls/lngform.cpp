#include "ui/controls/lngform.h"

#include "platform/forms/application.h"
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
  TForm::AfterConstruction();
}

void TlngForm::Localize() { languageIndex_ = GetOwnerLanguageIndex(); }

std::string TlngForm::GetMessageText(int number) { return MessageText(number); }

std::string TlngForm::TranslateText(const std::string& text) const { return text; }

int TlngForm::GetOwnerLanguageIndex() const {
  auto* owner = dynamic_cast<const TlngForm*>(Owner());
  if (!owner || Owner() == Application) return 1;
  return owner->LanguageIndex();
}

std::string TlngForm::TranslationTablePath() { return Application->ProgramFolder() + "/translat.lng"; }
std::string TlngForm::LanguageTablePath() { return Application->ProgramFolder() + "/language.lng"; }

}  // namespace ui
