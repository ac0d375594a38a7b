/*
 * Translates the texts of a component tree in place and adapts the tree to the language: font,
 * scale and right-to-left layout. Translate sets the root and runs the first Retranslate; later
 * language changes run it again through SetLanguageIndex, SetLocale or Refresh. The first pass
 * records pairs of native and current text in table_, and later passes use them to get from the
 * shown text back to the native one. Flags in state_ remember what is in force, so scaling and
 * mirroring are not applied twice. The extended translator adds list views, tree views and status
 * bars by overriding two hooks.
 */
#include "ui/controls/ivtranslator.h"

#include <algorithm>
#include <strings.h>

#include "platform/forms/application.h"
#include "platform/forms/bidi.h"
#include "platform/forms/comctrls.h"
#include "platform/forms/extctrls.h"
#include "platform/forms/forms.h"
#include "platform/forms/menus.h"
#include "platform/forms/properties.h"
#include "platform/forms/stdctrls.h"
#include "ui/controls/ivcontrols.h"
#include "ui/controls/ivexcept.h"

namespace ui {

using namespace platform::forms;

namespace {

bool SameText(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Swapping twice gives the first value back, so one mirroring walk serves both directions.
TAlignment Swapped(TAlignment a) {
  if (a == TAlignment::taLeftJustify) return TAlignment::taRightJustify;
  if (a == TAlignment::taRightJustify) return TAlignment::taLeftJustify;
  return a;
}

// Rounds to the nearest value, halves away from zero: 5 * 110 / 100 is 5.5 and gives 6, and -5
// gives -6. The product is 64 bits wide so that it cannot overflow. The divider must be positive.
int MulDiv(int value, int multiplier, int divider) {
  long long v = static_cast<long long>(value) * multiplier;
  long long half = divider / 2;
  return static_cast<int>(v >= 0 ? (v + half) / divider : (v - half) / divider);
}

// The character sets of the platform's font list.
enum : int {
  ANSI_CHARSET = 0, DEFAULT_CHARSET = 1, SYMBOL_CHARSET = 2, MAC_CHARSET = 77,
  SHIFTJIS_CHARSET = 128, HANGEUL_CHARSET = 129, JOHAB_CHARSET = 130, GB2312_CHARSET = 134,
  CHINESEBIG5_CHARSET = 136, GREEK_CHARSET = 161, TURKISH_CHARSET = 162,
  VIETNAMESE_CHARSET = 163, HEBREW_CHARSET = 177, ARABIC_CHARSET = 178, BALTIC_CHARSET = 186,
  RUSSIAN_CHARSET = 204, THAI_CHARSET = 222, EASTEUROPE_CHARSET = 238, OEM_CHARSET = 255,
};

}  // namespace

int CharsetOfCodePage(uint32_t codePage) {
  switch (codePage) {
    case 1250: return EASTEUROPE_CHARSET;
    case 1251: return RUSSIAN_CHARSET;
    case 1253: return GREEK_CHARSET;
    case 1254: return TURKISH_CHARSET;
    case 1255: return HEBREW_CHARSET;
    case 1256: return ARABIC_CHARSET;
    case 1257: return BALTIC_CHARSET;
    case 1258: return VIETNAMESE_CHARSET;
    case 874: return THAI_CHARSET;
    case 932: return SHIFTJIS_CHARSET;
    case 936: return GB2312_CHARSET;
    case 949: return HANGEUL_CHARSET;
    case 950: return CHINESEBIG5_CHARSET;
    default: return ANSI_CHARSET;
  }
}

// The user-interface fonts of the form layer (fonts.h) cover the Latin, Greek and Cyrillic
// character sets; the machine has no font for the others.
std::vector<std::string> FontsForCharset(int charset) {
  switch (charset) {
    case ANSI_CHARSET: case DEFAULT_CHARSET: case EASTEUROPE_CHARSET: case RUSSIAN_CHARSET:
    case GREEK_CHARSET: case TURKISH_CHARSET: case BALTIC_CHARSET: case VIETNAMESE_CHARSET:
      return {"Arial", "Courier New", "MS Sans Serif", "MS Shell Dlg", "System", "Tahoma",
              "Times New Roman"};
    default:
      // An empty list makes SelectFont take the language's font, or else the design font, without
      // checking the name.
      return {};
  }
}

TIvTranslator::TIvTranslator(TComponent* owner) : TComponent(owner) {}

TIvTranslator::~TIvTranslator() { SetDictionary(nullptr); }

void TIvTranslator::SetDictionary(TIvDictionary* d) {
  if (dictionary_ == d) return;
  // The old dictionary must be released before the pointer changes. The destructor comes through
  // here too, so the dictionary does not go on notifying a destroyed translator.
  if (dictionary_) RemoveFreeNotification(dictionary_);
  dictionary_ = d;
  if (dictionary_) FreeNotification(dictionary_);
}

void TIvTranslator::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Once either pointer is cleared Retranslate does nothing, and methods that need the dictionary
  // raise EIvNoDictionary.
  if (operation == TOperation::opRemove) {
    if (component == dictionary_) dictionary_ = nullptr;
    if (component == root_) root_ = nullptr;
  }
}

int TIvTranslator::GetLanguageIndex() const {
  if (!dictionary_) throw EIvNoDictionary("No dictionary has been assigned to translator component");
  return dictionary_->GetLanguageIndex();
}

// An entry without a class fits every class, one without a property fits every property of its
// class, and one without both fits nothing. The component's own class name is compared, so naming
// a base class does not cover its descendants.
bool TIvTranslator::IsTargetOf(const std::string& className, const std::string& property) const {
  for (const TIvTargetProperty& t : Targets) {
    bool classMatches = t.TargetClass.empty() || SameText(t.TargetClass, className);
    if (classMatches && !t.TargetProperty.empty() && SameText(t.TargetProperty, property)) return true;
    if (!t.TargetClass.empty() && SameText(t.TargetClass, className) && t.TargetProperty.empty())
      return true;
  }
  return false;
}

bool TIvTranslator::IsTarget(const TComponent* component, const std::string& property) const {
  return IsTargetOf(component->ClassName(), property);
}

// The first entry with the name wins, and case counts, unlike in IsTargetOf. The pointer leads
// into Restrictions, so it holds until that list changes.
const TIvRestriction* TIvTranslator::RestrictionOf(const TComponent* c) const {
  for (const TIvRestriction& r : Restrictions)
    if (r.ComponentName == c->Name()) return &r;
  return nullptr;
}

void TIvTranslator::Translate(TComponent* root) {
  if (!dictionary_) throw EIvNoDictionary("No dictionary has been assigned to translator component");
  if (Targets.empty()) throw EIvNoTargets("No target properties has been assigned to translator component");
  if (Active()) return;
  if (!dictionary_->IsOpen()) dictionary_->Open();
  root_ = root;
  auto* form = dynamic_cast<TForm*>(root);
  // Must be read before Retranslate, because SelectFont replaces the form's font name and falls
  // back on this one.
  designFont_ = form ? form->Font().Name() : std::string();
  Retranslate();
  // Set after the first pass, so until then SetLanguageIndex and Refresh do not start a pass of
  // their own.
  state_ |= kActive;
}

bool TIvTranslator::RightToLeft() const { return dictionary_ && dictionary_->GetLanguageKind() == 2; }

void TIvTranslator::Retranslate() {
  if (!dictionary_ || !root_) return;
  int n = dictionary_->GetLanguageIndex();
  // Reset leaves lastIndex_ at 0, so a Translate after it makes no pass for language 0 and the
  // texts stay as they are.
  if (n == lastIndex_) return;
  SelectFont();
  if (OnBeforeTranslate) OnBeforeTranslate(this);
  lastIndex_ = n;
  visiting_.clear();
  TranslateComponentTree(root_);
  if (OnAfterTranslate) OnAfterTranslate(this);
  // From here on TranslateString looks texts up instead of recording them. Set any earlier, it
  // would leave the rest of the first pass untranslated.
  state_ |= kTableFilled;
  int kind = dictionary_->GetLanguageKind();
  if ((Options & ivtoScaleMultiByte) && MultiByteScale != 100 && MultiByteScale > 0 &&
      dynamic_cast<TWinControl*>(root_)) {
    // Kind 1 calls for the scale and other kinds for its removal; the flag prevents a second
    // scaling between two languages of kind 1.
    if (kind == 1 && !Scaled()) {
      ScaleRoot(MultiByteScale, 100);
      state_ |= kScaled;
    } else if (kind != 1 && Scaled()) {
      ScaleRoot(100, MultiByteScale);
      state_ &= ~kScaled;
    }
  }
  if (Options & ivtoMirrorBiDirectional) {
    // The walk above moved the controls by comparing Mirrored() with the new direction, so the
    // flag may change only after it. This second walk changes alignments and styles.
    if (kind == 2 && !Mirrored()) {
      MirrorComponentTree(root_);
      state_ |= kMirrored;
    } else if (kind != 2 && Mirrored()) {
      MirrorComponentTree(root_);
      state_ &= ~kMirrored;
    }
  }
}

// The cast relies on the caller's check that root_ is a TWinControl. Swapped arguments undo the
// scale: at 110 a width of 75 becomes 83, and 83 becomes 75 again.
void TIvTranslator::ScaleRoot(int multiplier, int divider) {
  auto* root = static_cast<TWinControl*>(root_);
  auto scaleFont = [&](TControl* c) {
    // A control that uses its parent's font is skipped, so the factor is not applied to it
    // separately; the root's font is scaled in either case.
    if (!c->ParentFont() || c == root_) c->Font().SetHeight(MulDiv(c->Font().Height(), multiplier, divider));
  };
  for (TComponent* child : root_->Components()) {
    auto* c = dynamic_cast<TControl*>(child);
    if (!c) continue;
    c->SetBounds(MulDiv(c->Left(), multiplier, divider), MulDiv(c->Top(), multiplier, divider),
                 MulDiv(c->Width(), multiplier, divider), MulDiv(c->Height(), multiplier, divider));
    scaleFont(c);
  }
  root->SetClientSize(MulDiv(root->ClientWidth(), multiplier, divider),
                      MulDiv(root->ClientHeight(), multiplier, divider));
  scaleFont(root);
}

void TIvTranslator::TranslateComponentTree(TComponent* component) {
  // Ownership is a tree, but a component met twice in one pass is not walked again.
  if (!visiting_.insert(component).second) return;
  const TIvRestriction* restriction = RestrictionOf(component);
  // This option shuts out the whole branch below the component, not just its own texts. Its direct
  // children can still be moved by the mirroring step below.
  if (!restriction || !(restriction->Options & ivroNoTranslation)) {
    // A copy, so that an OnTranslate handler which changes the component list does not upset the
    // loop.
    std::vector<TComponent*> children = component->Components();
    for (TComponent* child : children) TranslateComponentTree(child);
    TranslateComponent(component);
    TranslateExtra(component);
    if (OnTranslate) OnTranslate(this, component);
  }
  if (!dynamic_cast<TControl*>(component) || !(Options & ivtoMirrorBiDirectional)) return;
  bool rtl = RightToLeft();
  // Mirrored() still tells the state before this pass, so equality means that the positions
  // already suit the language.
  if (Mirrored() == rtl) return;
  for (TComponent* child : component->Components()) {
    auto* control = dynamic_cast<TControl*>(child);
    if (!control) continue;
    const TIvRestriction* r = RestrictionOf(control);
    if (r && (r->Options & ivroNoMirroring)) continue;
    if (Mirrored())
      RestorePosition(control);
    else
      MirrorPosition(control);
  }
}

// In a parent 300 wide, a control 80 wide at 10 moves to 300 - 80 - 10 = 210. The old position is
// saved under the control's name first, so RestorePosition can return to it even if the parent's
// width has changed.
void TIvTranslator::MirrorPosition(TControl* control) {
  if (!control->Parent()) return;
  saved_.push_back({control->Left(), control->Name()});
  control->SetLeft(control->Parent()->ClientWidth() - control->Width() - control->Left());
}

void TIvTranslator::RestorePosition(TControl* control) {
  for (auto it = saved_.begin(); it != saved_.end(); ++it) {
    if (it->name != control->Name()) continue;
    control->SetLeft(it->left);
    saved_.erase(it);
    return;
  }
  // Without a saved position the formula serves as its own inverse: 210 goes back to 10 as long as
  // the widths are the same.
  if (control->Parent())
    control->SetLeft(control->Parent()->ClientWidth() - control->Width() - control->Left());
}

void TIvTranslator::TranslateComponent(TComponent* component) {
  for (const TPropertyInfo* p : TPropertyRegistry::Instance().Properties(component)) {
    // RestrictionOf and RestorePosition find components by name, so a translated name would break
    // both.
    if (SameText(p->name, "Name")) continue;
    switch (p->kind) {
      case TPropKind::String:
        if (IsTarget(component, p->name)) p->set(component, TranslateString(p->get(component)));
        break;
      case TPropKind::Strings: {
        if (!IsTarget(component, p->name)) break;
        TStrings* list = p->strings(component);
        if (!list || SameText(component->ClassName(), "TOutline")) break;
        auto* listBox = dynamic_cast<TCustomListBox*>(component);
        auto* comboBox = dynamic_cast<TCustomComboBox*>(component);
        // Read before the lines are replaced and set again afterwards, so the same line stays
        // selected; -1 means no selection.
        int index = listBox ? listBox->ItemIndex() : comboBox ? comboBox->ItemIndex() : -1;
        TranslateStrings(*list);
        if (listBox) listBox->SetItemIndex(index);
        if (comboBox) comboBox->SetItemIndex(index);
        break;
      }
      case TPropKind::Collection: {
        // The items' text property, as any class's.
        if (!IsTargetOf("", p->itemProperty)) break;
        // The empty class name in the test above fits just those targets that name no class.
        int count = p->count(component);
        for (int i = 0; i < count; ++i) p->setItem(component, i, TranslateString(p->getItem(component, i)));
        break;
      }
    }
  }
}

std::string TIvTranslator::TranslateString(const std::string& text) {
  if (text.empty()) return text;
  // In the first pass each text met gets its own entry, repeated texts too.
  if (!(state_ & kTableFilled)) {
    std::string result = dictionary_->TranslateWord(text);
    table_.push_back({text, result});
    return result;
  }
  // A native "Yes" shown as "Ja" is found by "Ja" and translated again from "Yes". Updating the
  // entry prepares it for the next change and, where two controls show the same text, leaves the
  // second entry for the second control.
  for (TableItem& item : table_) {
    if (item.current != text) continue;
    item.current = dictionary_->TranslateWord(item.native);
    return item.current;
  }
  // A text that appeared after the first pass has no entry and stays as it is.
  return text;
}

void TIvTranslator::TranslateStrings(TStrings& list) {
  list.BeginUpdate();
  try {
    // An exception ends the loop but goes no further, so EndUpdate is still reached; lines already
    // put stay translated.
    for (int i = 0; i < list.Count(); ++i) list.Put(i, TranslateString(list[i]));
  } catch (...) {
  }
  list.EndUpdate();
}

void TIvTranslator::TranslateExtra(TComponent*) {}

void TIvTranslator::SelectFont() {
  auto* form = dynamic_cast<TForm*>(root_);
  if (!form || !(Options & ivtoCheckFont) || !dictionary_) return;
  std::vector<std::string> fonts = FontsForCharset(CharsetOfCodePage(dictionary_->GetCodePage()));
  std::string candidate;
  int index = dictionary_->GetLanguageIndex();
  if (index >= 0) candidate = dictionary_->GetLanguageFont(index);
  if (candidate.empty()) candidate = designFont_;
  auto has = [&](const std::string& name) {
    return std::any_of(fonts.begin(), fonts.end(), [&](const std::string& f) { return SameText(f, name); });
  };
  // With an empty font list the candidate stands unchecked. Otherwise the first listed name wins,
  // in the order language font, design font, then the three fixed names.
  std::string choice = candidate;
  if (!fonts.empty()) {
    // The last resort is the form's own design-time font, never some other family.
    choice = designFont_;
    for (const std::string& name : {candidate, designFont_, std::string("MS Sans Serif"),
                                    std::string("System"), std::string("Arial")}) {
      if (!name.empty() && has(name)) {
        choice = name;
        break;
      }
    }
  }
  if (choice.size() > 255) choice.resize(255);
  if (!choice.empty()) form->Font().SetName(choice);
}

// Restrictions are not consulted here: ivroNoMirroring holds back the move of a control, not the
// change of its alignment and styles.
void TIvTranslator::MirrorComponentTree(TComponent* component) {
  std::vector<TComponent*> children = component->Components();
  for (TComponent* child : children) MirrorComponentTree(child);
  MirrorControl(component);
  if (OnMirror) OnMirror(this, component);
}

// Alignments are toggled, so this must run once per change of direction, which the kMirrored flag
// in Retranslate sees to. Menu flags and window styles are set or cleared from rtl, so repeating
// those would change nothing.
void TIvTranslator::MirrorControl(TComponent* component) {
  bool rtl = RightToLeft();
  if (auto* label = dynamic_cast<TLabel*>(component)) label->SetAlignment(Swapped(label->Alignment()));
  if (auto* radio = dynamic_cast<TRadioButton*>(component)) {
    radio->Alignment = Swapped(radio->Alignment);
    radio->Invalidate();
  }
  if (auto* check = dynamic_cast<TCheckBox*>(component)) {
    check->Alignment = Swapped(check->Alignment);
    check->Invalidate();
  }
  if (auto* memo = dynamic_cast<TMemo*>(component)) {
    memo->Alignment = Swapped(memo->Alignment);
    memo->Invalidate();
  }
  if (auto* group = dynamic_cast<TIvCustomGroupBox*>(component)) group->SetAlignment(Swapped(group->Alignment()));
  // A main menu runs from the right: the first item carries the right-order and right-justify
  // bits; the form's menu bar is rebuilt from the changed item.
  if (auto* menu = dynamic_cast<TMenu*>(component); menu && menu->Items()->Count() > 0) {
    TMenuItem* first = menu->Items()->Items(0);
    constexpr unsigned kRight = MFT_RIGHTORDER | MFT_RIGHTJUSTIFY;
    first->SetTypeFlags(rtl ? first->TypeFlags() | kRight : first->TypeFlags() & ~kRight);
  }
  auto flip = [rtl](unsigned styles, unsigned bits) { return rtl ? styles | bits : styles & ~bits; };
  // These two classes take the direction through their own method; the else chain keeps the style
  // bits below from being applied to them as well.
  if (auto* list = dynamic_cast<TIvCustomListBox*>(component)) {
    list->SetBidirectional(rtl);
  } else if (auto* combo = dynamic_cast<TIvCustomComboBox*>(component)) {
    combo->SetBidirectional(rtl);
  } else if (auto* w = dynamic_cast<TWinControl*>(component)) {
    w->SetExStyle(flip(w->ExStyle(), WS_EX_RIGHT | WS_EX_RTLREADING | WS_EX_LEFTSCROLLBAR));
    if (dynamic_cast<TCheckBox*>(w) || dynamic_cast<TRadioButton*>(w))
      w->SetWindowStyle(flip(w->WindowStyle(), BS_LEFTTEXT | BS_RIGHT));
    if (dynamic_cast<TEdit*>(w)) w->SetWindowStyle(flip(w->WindowStyle(), ES_RIGHT));
  }
}

void TIvTranslator::SetLanguageIndex(int index) {
  if (!dictionary_) throw EIvNoDictionary("No dictionary has been assigned to translator component");
  if (index == lastIndex_) return;
  dictionary_->SetLanguageIndex(index);
  // Before Translate has run just the dictionary changes, and Translate picks up its index later.
  if (Active()) Retranslate();
}

void TIvTranslator::SetLocale(LCID lcid) {
  if (!dictionary_) throw EIvNoDictionary("No dictionary has been assigned to translator component");
  dictionary_->SetLocale(lcid);
  SetLanguageIndex(dictionary_->GetLanguageIndex());
  // SetLanguageIndex may have given the dictionary an index in between; repeating the call makes
  // the requested locale the last setting.
  dictionary_->SetLocale(lcid);
}

void TIvTranslator::Restore() {
  if (dictionary_) {
    LCID locale = dictionary_->Locale();
    // Language 0 has to be applied while table_ still holds the pairs that lead back to the native
    // texts, so Reset comes last. The locale is put back so that restoring the texts does not
    // change it.
    SetLanguageIndex(0);
    dictionary_->SetLocale(locale);
  }
  Reset();
}

// Forgets the pairs and flags without touching the components, so the next first pass takes
// whatever texts are then shown as native.
void TIvTranslator::Reset() {
  lastIndex_ = 0;
  table_.clear();
  state_ = 0;
}

void TIvTranslator::Refresh() {
  // Catches up with a dictionary whose language was changed elsewhere; with an unchanged index
  // Retranslate returns at once.
  if (Active()) Retranslate();
}

bool TIvTranslator::SelectLanguage(int helpContext, bool ownNames) {
  return ExecuteLanguageDialog(nullptr, helpContext, ownNames ? 3 : 2);
}

// Runs for each component after its registered properties. Items take part when a target entry
// fits the property "Items" for the control's class.
void TIvExtendedTranslator::TranslateExtra(TComponent* component) {
  if (auto* view = dynamic_cast<TListView*>(component); view && IsTarget(view, "Items")) {
    for (auto& item : view->Items) {
      item->Caption = TranslateString(item->Caption);
      TranslateStrings(item->SubItems);
    }
    view->Repaint();
  }
  if (auto* tree = dynamic_cast<TTreeView*>(component); tree && IsTarget(tree, "Items")) {
    // Depth first, as the nodes are numbered.
    std::vector<TTreeNode*> stack;
    // Roots, and children below, are pushed in reverse so that the first comes off first: A with
    // children A1 and A2, followed by B, is visited as A, A1, A2, B.
    for (auto it = tree->Items.Roots().rbegin(); it != tree->Items.Roots().rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
      TTreeNode* node = stack.back();
      stack.pop_back();
      node->Text = TranslateString(node->Text);
      for (int i = node->Count() - 1; i >= 0; --i) stack.push_back(node->Item(i));
    }
    tree->Invalidate();
  }
}

// A control on a tab sheet takes the base steps too (its alignment and styles follow the
// language like any other's).  Its position is mirrored once, with the other controls of the
// form, against its sheet's client width: the page control gives every sheet, shown or not,
// the width of its display area, so that is the active page's width; moving it here again
// would put it back where it was.
void TIvExtendedTranslator::MirrorControl(TComponent* component) {
  TIvTranslator::MirrorControl(component);
  if (auto* bar = dynamic_cast<TStatusBar*>(component)) {
    // Toggled like the alignments in the base method, so the same rule of one call per change of
    // direction holds.
    for (TStatusPanel& panel : bar->Panels) panel.Alignment = Swapped(panel.Alignment);
    bar->Invalidate();
  }
}

}  // namespace ui
