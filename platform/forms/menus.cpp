/*
 * Builds menus as trees of items and tells the menu when its tree changes. An item reports a
 * change by climbing its parents to the root, whose menu_ link leads to the menu; an item outside
 * a menu finds none, so nothing is raised. Teardown runs over the same parent links. A main menu
 * also points to at most one merged menu and works out the combined top level afresh on each
 * request.
 */
#include "platform/forms/menus.h"

#include <algorithm>

#include "platform/forms/application.h"

namespace platform::forms {

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner) {}

TMenuItem::~TMenuItem() {
  // Set first, so that the removals Clear causes raise no change from this item. Clear ends
  // because each sub-item, as it dies, takes itself out of its parent's list below.
  SetState(csDestroying);
  Clear();
  if (parent_) parent_->Remove(this);
}

void TMenuItem::Changed() {
  if (TMenu* m = GetParentMenu(); m && !Destroying()) m->MenuChanged();
}

void TMenuItem::SetTypeFlags(unsigned flags) {
  if (flags == typeFlags_) return;
  typeFlags_ = flags;
  Changed();
}

void TMenuItem::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  // Siblings are cleared through the field, not this setter, so switching the choice reports one
  // change.
  if (v && RadioItem && parent_)
    for (TMenuItem* sib : parent_->items_)
      if (sib != this && sib->RadioItem && sib->GroupIndex == GroupIndex) sib->checked_ = false;
  Changed();
}

void TMenuItem::Add(TMenuItem* item) { Insert(Count(), item); }

void TMenuItem::Insert(int index, TMenuItem* item) {
  if (!item || item == this) return;
  if (item->parent_) throw EFormError("Menu inserted twice");
  index = std::clamp(index, 0, Count());
  items_.insert(items_.begin() + index, item);
  item->parent_ = this;
  Changed();
}

void TMenuItem::Remove(TMenuItem* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return;
  items_.erase(it);
  item->parent_ = nullptr;
  Changed();
}

int TMenuItem::IndexOf(const TMenuItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TMenuItem::Clear() {
  while (!items_.empty()) items_.back()->Free();  // each leaves this list
}

TMenu* TMenuItem::GetParentMenu() const {
  const TMenuItem* i = this;
  while (i->parent_) i = i->parent_;
  return i->menu_;
}

void TMenuItem::Click() {
  if (!enabled_) return;
  if (RadioItem) SetChecked(true);
  if (OnClick) Application->Dispatch([&] { OnClick(this); });
}

TMenu::TMenu(TComponent* owner) : TComponent(owner), items_(new TMenuItem(nullptr)) { items_->menu_ = this; }

TMenu::~TMenu() {
  SetState(csDestroying);
  // With the link cut, GetParentMenu gives null throughout the tree, so dying items can't call
  // back into this menu.
  items_->menu_ = nullptr;
  delete items_;
}

void TMenu::MenuChanged() {
  if (OnMenuChanged && !Destroying()) OnMenuChanged();
}

std::string ShortCutToText(TShortCut shortcut) {
  constexpr unsigned kKeyMask = 0xFF;
  constexpr unsigned kF1 = 112, kF12 = 123, kDelete = 46, kInsert = 45;
  // 0x4041 holds key 65 and the Ctrl bit, giving "Ctrl+A"; 0x2074 holds key 116, and 116 - 112 + 1
  // gives "Shift+F5". Modifiers with an unlisted key give an empty text.
  const unsigned key = shortcut & kKeyMask;
  std::string name;
  if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) name = std::string(1, static_cast<char>(key));
  else if (key >= kF1 && key <= kF12) name = "F" + std::to_string(key - kF1 + 1);
  else if (key == kDelete) name = "Del";
  else if (key == kInsert) name = "Ins";
  if (name.empty()) return "";
  std::string text;
  if (shortcut & scShift) text += "Shift+";
  if (shortcut & scCtrl) text += "Ctrl+";
  if (shortcut & scAlt) text += "Alt+";
  return text + name;
}

TMenuItem* TMenu::FindItem(TShortCut shortcut) const {
  std::vector<TMenuItem*> stack(items_->ItemList().begin(), items_->ItemList().end());
  // Items are taken from the end, so of two items with the same shortcut in one list the later
  // wins, and an item is tested before its sub-items.
  while (!stack.empty()) {
    TMenuItem* i = stack.back();
    stack.pop_back();
    if (i->ShortCut == shortcut && shortcut != 0) return i;
    stack.insert(stack.end(), i->ItemList().begin(), i->ItemList().end());
  }
  return nullptr;
}

void TMainMenu::Merge(TMainMenu* menu) {
  if (menu == this) return;
  if (merged_) RemoveFreeNotification(merged_);
  merged_ = menu;
  if (menu) FreeNotification(menu);
  MenuChanged();
}

void TMainMenu::Unmerge(TMainMenu* menu) {
  if (menu && menu == merged_) Merge(nullptr);
}

void TMainMenu::Notification(TComponent* component, TOperation operation) {
  TMenu::Notification(component, operation);
  // Merge asked for this notice with FreeNotification; without it VisibleItems would read a
  // destroyed menu.
  if (operation == TOperation::opRemove && component == merged_) {
    merged_ = nullptr;
    MenuChanged();
  }
}

std::vector<TMenuItem*> TMainMenu::VisibleItems() const {
  std::vector<TMenuItem*> out = Items()->ItemList();
  if (!merged_) return out;
  // Own groups 0, 1, 2 merged with 1, 1, 3 give 0, 1, 1, 2, 3, both 1s from the merged menu. The
  // GetParentMenu test keeps the second 1 from erasing the first, and inserting before the next
  // higher group keeps their order.
  for (TMenuItem* m : merged_->Items()->ItemList()) {
    // Drop this menu's items of the group, then insert before the first higher group.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](TMenuItem* i) { return i->GroupIndex == m->GroupIndex && i->GetParentMenu() == this; }),
              out.end());
    auto pos = std::find_if(out.begin(), out.end(), [&](TMenuItem* i) { return i->GroupIndex > m->GroupIndex; });
    out.insert(pos, m);
  }
  return out;
}

void TPopupMenu::Popup(int x, int y) {
  if (OnPopup) OnPopup(this);
  if (WidgetSet()) WidgetSet()->PopupMenu(this, x, y);
}

}  // namespace platform::forms
