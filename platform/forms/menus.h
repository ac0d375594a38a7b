// Menus: items in a tree, the main menu of a form (merged with a page form's menu) and
// pop-up menus.  Menu items are components of the form that owns them (so the translator
// finds them); their place in the tree is separate from ownership: an item deletes its
// sub-items, as a windowed control deletes its children.
#pragma once
#include <string>
#include <vector>

#include "platform/forms/component.h"

namespace platform::forms {

class TMenu;

// A shortcut key: the key code with ssShift/ssCtrl/ssAlt in the high byte (scShift 0x2000,
// scCtrl 0x4000, scAlt 0x8000), as the platform's library stores them.
using TShortCut = unsigned;
inline constexpr TShortCut scShift = 0x2000, scCtrl = 0x4000, scAlt = 0x8000;
// The text a menu shows beside an item for its shortcut ("Ctrl+A", "Shift+F5", "Del"); empty
// for none.
std::string ShortCutToText(TShortCut shortcut);

class TMenuItem : public TComponent {
  KV_FORMS_CLASS(TMenuItem, TComponent)
 public:
  explicit TMenuItem(TComponent* owner);
  ~TMenuItem() override;

  // "-" makes a separator; "&" marks the accelerator.
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& c) { caption_ = c; Changed(); }
  bool Checked() const { return checked_; }
  void SetChecked(bool v);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v) { enabled_ = v; Changed(); }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; Changed(); }
  bool RadioItem = false;
  bool Default = false;
  // Items of a main menu with the same GroupIndex are replaced when a menu is merged in.
  int GroupIndex = 0;
  TShortCut ShortCut = 0;
  std::string Hint;
  int HelpContext = 0;
  TNotifyEvent OnClick;
  bool IsLine() const { return caption_ == "-"; }
  // The platform's menu-type bits of the item (bidi.h); a change rebuilds the menu.
  unsigned TypeFlags() const { return typeFlags_; }
  void SetTypeFlags(unsigned flags);

  // The sub-items.
  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int i) const { return items_.at(i); }
  const std::vector<TMenuItem*>& ItemList() const { return items_; }
  TMenuItem* ParentItem() const { return parent_; }
  void Add(TMenuItem* item);
  void Insert(int index, TMenuItem* item);
  void Remove(TMenuItem* item);
  int IndexOf(const TMenuItem* item) const;
  void Clear();  // deletes the sub-items
  // The menu this item belongs to (through its parents).
  TMenu* GetParentMenu() const;

  // The user chose the item: fires OnClick (checked radio items uncheck their group).
  virtual void Click();

 private:
  friend class TMenu;
  void Changed();
  std::string caption_;
  bool checked_ = false, enabled_ = true, visible_ = true;
  unsigned typeFlags_ = 0;
  std::vector<TMenuItem*> items_;
  TMenuItem* parent_ = nullptr;
  TMenu* menu_ = nullptr;  // set on a menu's root item
};

class TMenu : public TComponent {
  KV_FORMS_CLASS(TMenu, TComponent)
 public:
  explicit TMenu(TComponent* owner);
  ~TMenu() override;
  // The root item; its sub-items are the menu's entries.
  TMenuItem* Items() const { return items_; }
  // Finds the item with a shortcut (searching the whole tree); null when none.
  TMenuItem* FindItem(TShortCut shortcut) const;
  // Raised on every change of the tree; the widget set rebuilds the toolkit menu.
  std::function<void()> OnMenuChanged;
  void MenuChanged();

 private:
  TMenuItem* items_;
};

class TMainMenu : public TMenu {
  KV_FORMS_CLASS(TMainMenu, TMenu)
 public:
  using TMenu::TMenu;
  // Merges another form's main menu into this one: its items replace this menu's items of the
  // same GroupIndex and are otherwise placed in GroupIndex order.  One menu at a time.
  void Merge(TMainMenu* menu);
  void Unmerge(TMainMenu* menu);
  TMainMenu* MergedMenu() const { return merged_; }
  // The top-level items shown: this menu's, with the merged menu's in place.
  std::vector<TMenuItem*> VisibleItems() const;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TMainMenu* merged_ = nullptr;
};

class TPopupMenu : public TMenu {
  KV_FORMS_CLASS(TPopupMenu, TMenu)
 public:
  using TMenu::TMenu;
  bool AutoPopup = true;
  TComponent* PopupComponent = nullptr;
  TNotifyEvent OnPopup;
  // Shows the menu at a screen position (returns after the choice).
  void Popup(int x, int y);
};

}  // namespace platform::forms
