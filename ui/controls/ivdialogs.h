// The language and locale dialogs of the translation library, and the controls that the
// translator can switch into right-to-left presentation: group boxes and radio groups with a
// caption alignment, list boxes and combo boxes with a bidirectional switch.
#pragma once
#include <string>

#include "platform/forms/forms.h"
#include "platform/forms/stdctrls.h"
#include "ui/controls/ivdictionary.h"

namespace ui {

class TIvTranslator;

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

// The radio group's frame and caption (the buttons are its children).
class TIvCustomRadioGroup : public TIvCustomGroupBox {
  KV_FORMS_CLASS(TIvCustomRadioGroup, TIvCustomGroupBox)
 public:
  using TIvCustomGroupBox::TIvCustomGroupBox;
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
  void DrawItem(int index, const platform::forms::TRect& rect, unsigned state) override;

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

// The layout both dialogs share: the list, OK and Cancel, and a translator of the captions.
class TIvSelectDialog : public platform::forms::TForm {
  KV_FORMS_CLASS(TIvSelectDialog, platform::forms::TForm)
 public:
  TIvSelectDialog(platform::forms::TComponent* owner, const char* caption, int helpContext,
                  TIvDictionary* dictionary);
  TIvListBox* ListBox;
  platform::forms::TButton* OkButton;
  platform::forms::TButton* CancelButton;
  TIvTranslator* Translator;
  void ListBoxDblClick(platform::forms::TObject* sender);
  // Whether a line is selected, and its number.
  bool HasSelection() const { return ListBox->ItemIndex() >= 0; }
  intptr_t SelectedValue() const;

 protected:
  void AddLine(const std::string& text, intptr_t value);
  void SelectValue(intptr_t value);
};

// Bit 0: languages under their own names, untranslated; bit 1: only languages the current
// code page supports.
enum : unsigned { ivldOwnNames = 1, ivldCodePageOnly = 2 };

class TIvLanguageSelectDialog : public TIvSelectDialog {
  KV_FORMS_CLASS(TIvLanguageSelectDialog, TIvSelectDialog)
 public:
  TIvLanguageSelectDialog(platform::forms::TComponent* owner, unsigned options, int helpContext,
                          TIvDictionary* dictionary);
  // The language index of the selected line; -1 with none.
  int GetSelectedLanguage() const;
};

class TIvLocaleSelectDialog : public TIvSelectDialog {
  KV_FORMS_CLASS(TIvLocaleSelectDialog, TIvSelectDialog)
 public:
  TIvLocaleSelectDialog(platform::forms::TComponent* owner, int helpContext, TIvDictionary* dictionary);
  LCID GetSelectedLocale() const;
};

}  // namespace ui
