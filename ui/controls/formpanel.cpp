/*
 * Hosts one form at a time as a page inside a panel. SetNewForm and ClearForm change current_
 * through Watch, which moves the free notification along with it. Notification clears the pointer
 * when the page is destroyed elsewhere.
 */
#include "ui/controls/formpanel.h"

#include "platform/forms/menus.h"

namespace ui {

using namespace platform::forms;

TFormPanel::TFormPanel(TComponent* owner) : TPanel(owner) {}

TFormPanel::~TFormPanel() {
  if (current_) RemoveFreeNotification(current_);
}

void TFormPanel::Watch(TForm* form) {
  if (current_) RemoveFreeNotification(current_);
  current_ = form;
  if (current_) FreeNotification(current_);
}

// The new page is shown before the old one is hidden; previous is saved first because Watch
// overwrites current_.
void TFormPanel::SetNewForm(TForm* form) {
  TForm* previous = current_;
  Watch(form);
  if (form) {
    form->SetAlign(TAlign::alClient);
    form->SetBorderStyle(TFormBorderStyle::bsNone);
    form->SetParent(this);
    form->SetColor(Color());
    form->Show();
    auto* ownerForm = dynamic_cast<TForm*>(Owner());
    if (ownerForm && ownerForm->Menu() && form->Menu() && MergeMenus) ownerForm->Menu()->Merge(form->Menu());
  }
  // Showing the current page again must not hide or release it.
  if (previous && previous != form) {
    previous->Hide();
    if (destroyForms_) previous->Release();
  }
}

void TFormPanel::ClearForm() {
  TForm* form = current_;
  // The page is forgotten before its release, so current_ no longer refers to it.
  Watch(nullptr);
  if (form && destroyForms_) form->Release();
}

void TFormPanel::Notification(TComponent* component, TOperation operation) {
  TPanel::Notification(component, operation);
  if (operation == TOperation::opRemove && component == current_) current_ = nullptr;
}

}  // namespace ui
