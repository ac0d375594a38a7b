/*
 * Turns a dialog template into live controls and runs a modal form over them. Build looks the
 * template up, MakeControl picks a control class for each entry, and the id map then serves Item
 * and ItemAs. YDialog builds its controls in the constructor, sizes its frame from the template
 * and ties the OK and Cancel buttons to its virtual handlers. Callers start it through DoModal, so
 * that OnInitDialog has run before the dialog appears.
 */
#include "mover/utility/ydialog.h"

#include "mover/utility/ylist.h"
#include "mover/utility/ynamespace.h"
#include "mover/utility/yresources.h"

namespace utility {

using namespace platform::forms;

namespace {

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
// A static taller than one line wraps its text.
constexpr int kOneLine = 16;

std::string NameOf(int id) {
  if (id == kIdOk) return "IDOK";
  if (id == kIdCancel) return "IDCANCEL";
  return "id" + std::to_string(id);
}

TControl* MakeControl(const VarnoldeControl& c, TComponent* owner) {
  switch (c.kind) {
    case kVarnoldeStatic: {
      auto* label = new TLabel(owner);
      label->SetAutoSize(false);
      label->ShowAccelChar = false;
      // A height of 16 stays on one line; from 17 the text wraps.
      label->SetWordWrap(c.height > kOneLine);
      if (c.style & kVarnoldeCentred) label->SetAlignment(TAlignment::taCenter);
      return label;
    }
    case kVarnoldeEdit:
    case kVarnoldeReadOnlyEdit: {
      auto* edit = new TEdit(owner);
      if (c.kind == kVarnoldeReadOnlyEdit) {
        edit->SetReadOnly(true);
        edit->SetColor(clBtnFace);
      }
      return edit;
    }
    case kVarnoldeButton:
    case kVarnoldeDefaultButton: {
      auto* button = new TButton(owner);
      button->SetDefault(c.kind == kVarnoldeDefaultButton);
      // The button with id 2 answers Escape, whatever its caption says.
      button->Cancel = c.id == kIdCancel;
      return button;
    }
    case kVarnoldeTree:
      return new YNameSpaceTreeCtrl(owner);
    case kVarnoldeCheckedList:
      return new YCheckedListCtrl(owner);
    case kVarnoldeReportList:
      return new YReportListCtrl(owner);
    case kVarnoldeProgress:
      return new TProgressBar(owner);
    case kVarnoldePicture: {
      auto* image = new TImage(owner);
      // For a picture entry the style field holds the picture's resource id, not style bits.
      image->Picture = YLoadPicture(static_cast<int>(c.style));
      image->SetTransparent(true);
      image->Center = true;
      return image;
    }
    case kVarnoldeEtchedLine: {
      auto* line = new TBevel(owner);
      line->Shape = TBevelShape::bsTopLine;
      return line;
    }
    case kVarnoldeGroup:
      return new TGroupBox(owner);
    case kVarnoldePlaceholder:
    default: {
      // Unknown kinds land here too. The hidden spacer still has its id and bounds, so code can
      // find it and use its place.
      auto* place = new TBevel(owner);
      place->Shape = TBevelShape::bsSpacer;
      place->SetVisible(false);
      return place;
    }
  }
}

}  // namespace

bool YDialogControls::Build(int templateId, TComponent* owner, TWinControl* parent) {
  template_ = YFindDialog(templateId);
  // Cleared before the lookup, so after a failed Build no id leads to a control of the former
  // template.
  items_.clear();
  if (!template_) return false;
  for (int i = 0; i < template_->count; ++i) {
    const VarnoldeControl& c = template_->controls[i];
    TControl* control = MakeControl(c, owner);
    // Controls with id 0 get no name and no map entry, so Item cannot find them.
    if (c.id != 0) control->SetName(NameOf(c.id));
    control->SetParent(parent);
    control->SetBounds(c.left, c.top, c.width, c.height);
    control->SetText(c.text);
    if (c.id != 0) items_[c.id] = control;
  }
  return true;
}

TControl* YDialogControls::Item(int id) const {
  const auto found = items_.find(id);
  return found == items_.end() ? nullptr : found->second;
}

void YDialogFrame(TForm* form, const std::string& name, const std::string& caption, int clientWidth,
                  int clientHeight) {
  form->SetName(name);
  form->SetCaption(caption);
  form->SetBorderStyle(TFormBorderStyle::bsDialog);
  form->BorderIcons = biSystemMenu;
  form->Position = TPosition::poScreenCenter;
  form->SetClientSize(clientWidth, clientHeight);
}

YDialog::YDialog(TComponent* owner, int templateId) : TForm(owner), templateId_(templateId) {
  if (controls_.Build(templateId, this, this)) {
    const VarnoldeDialog* t = controls_.Template();
    YDialogFrame(this, "Dialog" + std::to_string(templateId), t->caption, t->width, t->height);
  } else {
    // Without a template the form still gets a name and a small default size, with no controls on
    // it.
    YDialogFrame(this, "Dialog" + std::to_string(templateId), "", 200, 100);
  }
  // ItemAs gives null when the template has no such button. The lambda makes a virtual call, so a
  // derived OnOK runs.
  if (auto* ok = controls_.ItemAs<TButton>(kIdOk)) ok->OnClick = [this](TObject*) { OnOK(); };
  if (auto* cancel = controls_.ItemAs<TButton>(kIdCancel)) cancel->OnClick = [this](TObject*) { OnCancel(); };
}

TModalResult YDialog::DoModal() {
  // Called here and not in the constructor, where a virtual call would not yet reach the derived
  // class.
  OnInitDialog();
  return ShowModal();
}

// Setting the modal result is what ends ShowModal; an override that leaves it unset keeps the
// dialog open.
void YDialog::OnOK() { SetModalResult(mrOk); }

void YDialog::OnCancel() { SetModalResult(mrCancel); }

}  // namespace utility
