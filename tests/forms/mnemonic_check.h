// The mnemonics of a window as a keyboard user meets them, checked through the Qt binding:
// every visible label that shows one has a FocusControl, and Alt and its letter, pressed in
// another control (a text field where the window has one), moves the focus there and types
// nothing; two visible controls that show the same letter are reported too.
//
//   EXPECT_EQ(formstest::MnemonicFaults(form), std::vector<std::string>{});
//
// Each fault is one line naming the window and the control.  The window must be shown.
#pragma once
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "platform/forms/all.h"
#include "platform/forms/qt/qt_handles.h"

namespace formstest {

namespace pf = platform::forms;

// The visible controls of `parent`'s subtree, in creation order.
inline void VisibleControls(const pf::TWinControl* parent, std::vector<pf::TControl*>& out) {
  for (pf::TControl* c : parent->Controls()) {
    if (!c->Visible()) continue;
    out.push_back(c);
    if (auto* w = dynamic_cast<pf::TWinControl*>(c)) VisibleControls(w, out);
  }
}

// The letter a control shows as its mnemonic (0: none): labels, buttons, check boxes and radio
// buttons show their caption's.
inline int ShownMnemonic(const pf::TControl* c) {
  if (auto* l = dynamic_cast<const pf::TLabel*>(c)) return l->ShowAccelChar ? pf::AccelChar(l->Caption()) : 0;
  if (dynamic_cast<const pf::TButton*>(c) || dynamic_cast<const pf::TCheckBox*>(c) ||
      dynamic_cast<const pf::TRadioButton*>(c))
    return pf::AccelChar(c->Caption());
  return 0;
}

inline std::string NameOf(const pf::TControl* c) {
  return c->Name().empty() ? "\"" + c->Caption() + "\"" : c->Name();
}

// Presses Alt + `key` in `from` as the toolkit delivers it to the focused widget.
inline void PressAlt(pf::TWinControl* from, int key) {
  QWidget* widget = pf::qt::WidgetOf(from);
  if (widget == nullptr) return;
  const QString text(QChar(std::tolower(key)));
  // The toolkit's key codes of letters and digits are their upper-case characters.
  QKeyEvent press(QEvent::KeyPress, key, Qt::AltModifier, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::AltModifier, text);
  QApplication::sendEvent(widget, &release);
}

inline std::vector<std::string> MnemonicFaults(pf::TForm* form) {
  std::vector<std::string> faults;
  const std::string window = form->Name() + " (" + form->Caption() + ")";
  std::vector<pf::TControl*> controls;
  VisibleControls(form, controls);

  std::map<int, std::vector<pf::TControl*>> claims;
  for (pf::TControl* c : controls)
    if (const int m = ShownMnemonic(c)) claims[m].push_back(c);
  for (const auto& [letter, owners] : claims) {
    if (owners.size() < 2) continue;
    std::string names;
    for (const pf::TControl* c : owners) names += " " + NameOf(c);
    faults.push_back(window + ": Alt+" + char(letter) + " is shown by" + names);
  }

  // The fields whose text a stray character would change.
  std::vector<pf::TWinControl*> fields;
  for (pf::TControl* c : controls)
    if (auto* w = dynamic_cast<pf::TWinControl*>(c);
        w && (dynamic_cast<pf::TCustomEdit*>(c) || dynamic_cast<pf::TCustomComboBox*>(c)))
      fields.push_back(w);
  const auto texts = [&] {
    std::vector<std::string> out;
    for (pf::TWinControl* f : fields) {
      out.push_back(f->Text());
      if (auto* combo = dynamic_cast<pf::TCustomComboBox*>(f)) out.push_back(std::to_string(combo->ItemIndex()));
    }
    return out;
  };

  for (pf::TControl* c : controls) {
    auto* label = dynamic_cast<pf::TLabel*>(c);
    const int key = label != nullptr ? ShownMnemonic(label) : 0;
    if (key == 0) continue;
    const std::string what = window + ": label " + NameOf(label) + " \"" + label->Caption() + "\"";
    pf::TWinControl* target = label->FocusControl;
    if (target == nullptr) {
      faults.push_back(what + " has no FocusControl");
      continue;
    }
    if (!target->CanFocus() || !label->Enabled()) continue;  // nothing to move to now
    // From a text field elsewhere (else any other control that takes the focus).
    pf::TWinControl* from = nullptr;
    for (pf::TWinControl* f : fields)
      if (f != target && f->CanFocus() && from == nullptr) from = f;
    for (pf::TControl* other : controls)
      if (auto* w = dynamic_cast<pf::TWinControl*>(other);
          from == nullptr && w && w != target && w->TabStop() && w->CanFocus())
        from = w;
    if (from == nullptr) continue;
    from->SetFocus();
    const std::vector<std::string> before = texts();
    PressAlt(from, key);
    if (form->ActiveControl() != target)
      faults.push_back(what + ": Alt+" + char(key) + " in " + NameOf(from) + " left the focus in " +
                       (form->ActiveControl() != nullptr ? NameOf(form->ActiveControl()) : "none"));
    if (texts() != before) faults.push_back(what + ": Alt+" + char(key) + " changed a field's text");
  }
  return faults;
}

}  // namespace formstest
