// A form with a control of every kind that right-to-left presentation touches, and the
// translation tables of its texts in English and Hebrew, for the tests and kvformshot.
#pragma once
#include <string>

#include "platform/forms/all.h"
#include "ui/controls/ivcontrols.h"
#include "ui/controls/lngform.h"

namespace formstest {

// Writes "language.lng" and "translat.lng" (UTF-16) into `folder`; rows: native, English,
// Hebrew.
void WriteBidiTables(const std::string& folder);

class TfrmBidi : public ui::TlngForm {
  KV_FORMS_CLASS(TfrmBidi, ui::TlngForm)
 public:
  explicit TfrmBidi(platform::forms::TComponent* owner);
  template <class C>
  C* Make(platform::forms::TWinControl* parent, int l, int t, int w, int h) {
    auto* c = new C(this);
    c->SetParent(parent);
    c->SetBounds(l, t, w, h);
    return c;
  }
  platform::forms::TMainMenu* menu;
  platform::forms::TMenuItem* fileItem;
  platform::forms::TCheckBox* check;
  platform::forms::TEdit* edit;
  ui::TIvComboBox* combo;
  ui::TIvListBox* list;
  ui::TIvRadioGroup* radios;
  platform::forms::TPageControl* pages;
  platform::forms::TTabSheet *general, *details;
  platform::forms::TButton* okButton;
  platform::forms::TListView* view;
  platform::forms::TTreeView* tree;
};

}  // namespace formstest
