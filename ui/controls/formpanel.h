// The page host: a panel that shows one whole form inside itself as a page.  Wizard frames
// swap their page forms into it one after the other and keep their own buttons and title.
#pragma once
#include "platform/forms/extctrls.h"
#include "platform/forms/forms.h"

namespace ui {

namespace pf = platform::forms;

class TFormPanel : public pf::TPanel {
  KV_FORMS_CLASS(TFormPanel, pf::TPanel)
 public:
  explicit TFormPanel(pf::TComponent* owner);
  ~TFormPanel() override;

  // Shows `form` as the page, borderless and filling the panel in the panel's colour; the
  // previous page is hidden (and released with DestroyForms).
  void SetNewForm(pf::TForm* form);
  // Forgets the current page (releasing it with DestroyForms); the page is not hidden.
  void ClearForm();
  pf::TForm* CurrentForm() const { return current_; }

  bool DestroyForms() const { return destroyForms_; }
  void SetDestroyForms(bool v) { destroyForms_ = v; }
  // Merge a page's main menu into the owner form's menu.
  bool MergeMenus = true;

 protected:
  void Notification(pf::TComponent* component, TOperation operation) override;

 private:
  void Watch(pf::TForm* form);
  pf::TForm* current_ = nullptr;
  bool destroyForms_ = false;
};

}  // namespace ui
