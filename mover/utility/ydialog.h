// Dialogs and wizard pages built from the dialog templates of the resource library.
//
// YDialogControls makes a template's controls on a parent (each named "id<N>", and "IDOK" /
// "IDCANCEL" for the ids 1 and 2, so that scripts can click them) and finds them by id.
// YDialog is a modal dialog over a template: DoModal runs OnInitDialog, then shows the dialog
// until OnOK or OnCancel (its OK and Cancel buttons, Enter and Escape) ends it.
#pragma once
#include <map>
#include <string>

#include "mover/varnolde/varnolde.h"
#include "platform/forms/all.h"

namespace utility {

class YDialogControls {
 public:
  // Makes the controls of template `templateId` on `parent`, owned by `owner`.  False when
  // the resource library has no such template.
  bool Build(int templateId, platform::forms::TComponent* owner, platform::forms::TWinControl* parent);
  const VarnoldeDialog* Template() const { return template_; }
  platform::forms::TControl* Item(int id) const;
  template <class C>
  C* ItemAs(int id) const {
    return dynamic_cast<C*>(Item(id));
  }

 private:
  const VarnoldeDialog* template_ = nullptr;
  std::map<int, platform::forms::TControl*> items_;
};

class YDialog : public platform::forms::TForm {
  KV_FORMS_CLASS(YDialog, platform::forms::TForm)
 public:
  YDialog(platform::forms::TComponent* owner, int templateId);

  int TemplateId() const { return templateId_; }
  platform::forms::TControl* GetDlgItem(int id) const { return controls_.Item(id); }
  template <class C>
  C* Item(int id) const {
    return controls_.ItemAs<C>(id);
  }

  // Runs OnInitDialog and shows the dialog modally; the modal result (mrOk, mrCancel).
  platform::forms::TModalResult DoModal();

 protected:
  virtual void OnInitDialog() {}
  // The OK button and Enter: ends with mrOk.  The Cancel button, Escape and the close box:
  // ends with mrCancel.
  virtual void OnOK();
  virtual void OnCancel();

 private:
  int templateId_;
  YDialogControls controls_;
};

// The size and frame of a dialog: client size, dialog border, system menu only, centred.
void YDialogFrame(platform::forms::TForm* form, const std::string& name, const std::string& caption,
                  int clientWidth, int clientHeight);

}  // namespace utility
