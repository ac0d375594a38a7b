// The controls that the translator can switch into right-to-left presentation: group boxes
// and radio groups with a caption alignment, list boxes and combo boxes with a bidirectional
// switch.
#pragma once
#include <vector>

#include "platform/forms/stdctrls.h"

namespace ui {

// A group box whose caption can sit left, right or centred.
class TIvCustomGroupBox : public platform::forms::TGroupBox {
  KV_FORMS_CLASS(TIvCustomGroupBox, platform::forms::TGroupBox)
 public:
  using TGroupBox::TGroupBox;
  platform::forms::TAlignment Alignment() const { return alignment_; }
  void SetAlignment(platform::forms::TAlignment a);
  bool Ctl3D = true;
  void Paint(platform::forms::TCanvas& canvas) override;
  // Where the caption is drawn (in the box's coordinates); empty without a caption.
  platform::forms::TRect CaptionRect(platform::forms::TCanvas& canvas) const;

 private:
  platform::forms::TAlignment alignment_ = platform::forms::TAlignment::taLeftJustify;
};

class TIvGroupBox : public TIvCustomGroupBox {
  KV_FORMS_CLASS(TIvGroupBox, TIvCustomGroupBox)
 public:
  using TIvCustomGroupBox::TIvCustomGroupBox;
};

// A group box holding one radio button per line of Items, laid out in Columns; ItemIndex is
// the checked line.  The buttons belong to the group (they are translated and mirrored with
// it); a change of Items makes them again, keeping ItemIndex while the count stays.
class TIvCustomRadioGroup : public TIvCustomGroupBox {
  KV_FORMS_CLASS(TIvCustomRadioGroup, TIvCustomGroupBox)
 public:
  explicit TIvCustomRadioGroup(platform::forms::TComponent* owner);
  platform::forms::TStrings Items;
  int ItemIndex() const { return itemIndex_; }
  // Checks the line's button (-1: none).  Does not fire OnClick.
  void SetItemIndex(int index);
  int Columns() const { return columns_; }
  void SetColumns(int columns);
  int ButtonCount() const { return static_cast<int>(buttons_.size()); }
  platform::forms::TRadioButton* Buttons(int index) const { return buttons_.at(index); }

 protected:
  void Resize() override;
  void Notification(platform::forms::TComponent* component, TOperation operation) override;

 private:
  void UpdateButtons();
  void ArrangeButtons();
  void ButtonClicked(platform::forms::TRadioButton* button);
  std::vector<platform::forms::TRadioButton*> buttons_;
  int itemIndex_ = -1, columns_ = 1;
  bool updating_ = false;
};

class TIvRadioGroup : public TIvCustomRadioGroup {
  KV_FORMS_CLASS(TIvRadioGroup, TIvCustomRadioGroup)
 public:
  using TIvCustomRadioGroup::TIvCustomRadioGroup;
};

// List and combo boxes that can read right to left: lines right-aligned, the scroll bar on
// the left.
class TIvCustomListBox : public platform::forms::TListBox {
  KV_FORMS_CLASS(TIvCustomListBox, platform::forms::TListBox)
 public:
  using TListBox::TListBox;
  bool Bidirectional() const { return bidirectional_; }
  void SetBidirectional(bool v);

 private:
  bool bidirectional_ = false;
};

class TIvListBox : public TIvCustomListBox {
  KV_FORMS_CLASS(TIvListBox, TIvCustomListBox)
 public:
  using TIvCustomListBox::TIvCustomListBox;
};

class TIvCustomComboBox : public platform::forms::TComboBox {
  KV_FORMS_CLASS(TIvCustomComboBox, platform::forms::TComboBox)
 public:
  using TComboBox::TComboBox;
  bool Bidirectional() const { return bidirectional_; }
  void SetBidirectional(bool v);

 private:
  bool bidirectional_ = false;
};

class TIvComboBox : public TIvCustomComboBox {
  KV_FORMS_CLASS(TIvComboBox, TIvCustomComboBox)
 public:
  using TIvCustomComboBox::TIvCustomComboBox;
};

}  // namespace ui
