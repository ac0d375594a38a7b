#include "ui/controls/ivdialogs.h"

#include <cstdlib>

#include "platform/forms/graphics.h"
#include "ui/controls/ivtranslator.h"

namespace ui {

using namespace platform::forms;

// ---- group box and radio group ----

void TIvCustomGroupBox::SetAlignment(TAlignment a) {
  if (a == alignment_) return;
  alignment_ = a;
  Invalidate();
}

TRect TIvCustomGroupBox::CaptionRect(TCanvas& canvas) const {
  if (Caption().empty()) return TRect{};
  canvas.Font.Assign(Font());
  int h = canvas.TextHeight("0");
  TRect r = Rect(8, 0, Width() - 16, h);
  canvas.DrawText(Caption(), r, DT_CALCRECT | DT_SINGLELINE);
  int w = r.Width();
  switch (alignment_) {
    case TAlignment::taRightJustify: return Rect(Width() - 8 - w, 0, Width() - 8, h);
    case TAlignment::taCenter: {
      int left = (Width() - r.right - 16) / 2 + 8;
      return Rect(left, 0, left + w, h);
    }
    case TAlignment::taLeftJustify: break;
  }
  return Rect(8, 0, 8 + w, h);
}

void TIvCustomGroupBox::Paint(TCanvas& canvas) {
  canvas.Font.Assign(Font());
  int h = canvas.TextHeight("0");
  TRect frame = Rect(0, h / 2 - 1, Width(), Height());
  if (Ctl3D) {
    canvas.Brush.Color = clBtnHighlight;
    canvas.FrameRect(frame.Offset(1, 1));
    canvas.Brush.Color = clBtnShadow;
    canvas.FrameRect(Rect(frame.left, frame.top, frame.right - 1, frame.bottom - 1));
  } else {
    canvas.Brush.Color = clWindowFrame;
    canvas.FrameRect(frame);
  }
  if (Caption().empty()) return;
  TRect r = CaptionRect(canvas);
  canvas.Brush.Color = Color();
  canvas.FillRect(r);
  if (!Enabled()) canvas.Font.SetColor(clGrayText);
  canvas.DrawText(Caption(), r, DT_SINGLELINE);
}

// ---- list box and combo box ----

void TIvCustomListBox::SetBidirectional(bool v) {
  if (v == bidirectional_) return;
  bidirectional_ = v;
  Invalidate();
}

void TIvCustomListBox::DrawItem(int index, const TRect& rect, unsigned state) {
  if (!bidirectional_ || Style() != TListBoxStyle::lbStandard) {
    TListBox::DrawItem(index, rect, state);
    return;
  }
  Canvas()->FillRect(rect);
  const std::string& text = Items[index];
  Canvas()->TextOut(rect.right - 2 - Canvas()->TextWidth(text), rect.top, text);
}

void TIvCustomComboBox::SetBidirectional(bool v) {
  if (v == bidirectional_) return;
  bidirectional_ = v;
  Changed(TAspect::Style);
}

// ---- the dialogs ----

TIvSelectDialog::TIvSelectDialog(TComponent* owner, const char* caption, int helpContext,
                                 TIvDictionary* dictionary)
    : TForm(owner) {
  SetCaption(caption);
  SetBorderStyle(TFormBorderStyle::bsDialog);
  BorderIcons = biSystemMenu;
  Position = TPosition::poScreenCenter;
  Font().SetName("MS Sans Serif");
  Font().SetHeight(-11);
  Font().SetColor(clBlack);
  SetClientSize(256, 136);
  HelpContext = helpContext;

  ListBox = new TIvListBox(this);
  ListBox->SetName("ListBox");
  ListBox->SetParent(this);
  ListBox->SetBounds(8, 8, 161, 121);
  ListBox->SetItemHeight(13);
  ListBox->TabOrder = 0;
  ListBox->OnDblClick = [this](TObject* sender) { ListBoxDblClick(sender); };

  OkButton = new TButton(this);
  OkButton->SetName("OkButton");
  OkButton->SetParent(this);
  OkButton->SetCaption("OK");
  OkButton->SetBounds(176, 8, 73, 25);
  OkButton->SetDefault(true);
  OkButton->ModalResult = mrOk;
  OkButton->TabOrder = 2;

  CancelButton = new TButton(this);
  CancelButton->SetName("CancelButton");
  CancelButton->SetParent(this);
  CancelButton->SetCaption("Cancel");
  CancelButton->SetBounds(176, 40, 73, 25);
  CancelButton->Cancel = true;
  CancelButton->ModalResult = mrCancel;
  CancelButton->TabOrder = 1;

  Translator = new TIvTranslator(this);
  Translator->SetName("Translator");
  Translator->Targets.push_back({"", "Caption"});
  Translator->SetDictionary(dictionary);
  SetActiveControl(ListBox);
}

void TIvSelectDialog::ListBoxDblClick(TObject*) { SetModalResult(mrOk); }

void TIvSelectDialog::AddLine(const std::string& text, intptr_t value) {
  ListBox->Items.AddObject(text, reinterpret_cast<TObject*>(value));
}

intptr_t TIvSelectDialog::SelectedValue() const {
  return reinterpret_cast<intptr_t>(ListBox->Items.Objects(ListBox->ItemIndex()));
}

void TIvSelectDialog::SelectValue(intptr_t value) {
  ListBox->SetItemIndex(-1);
  for (int i = 0; i < ListBox->Items.Count(); ++i) {
    if (reinterpret_cast<intptr_t>(ListBox->Items.Objects(i)) == value) {
      ListBox->SetItemIndex(i);
      return;
    }
  }
}

TIvLanguageSelectDialog::TIvLanguageSelectDialog(TComponent* owner, unsigned options,
                                                 int helpContext, TIvDictionary* dictionary)
    : TIvSelectDialog(owner, "Language", helpContext, dictionary) {
  if (!(options & ivldOwnNames)) Translator->Targets.push_back({"", "Items"});
  if (!dictionary->IsOpen()) dictionary->Open();
  int count = dictionary->GetLanguageCount();
  for (int r = dictionary->HasNativeRow() ? 1 : 0; r < count; ++r) {
    if ((options & ivldCodePageOnly) && (dictionary->Options & ivdoCheckCodePageSupport) &&
        !dictionary->IsLanguageSupportedByCodePage(r))
      continue;
    AddLine(options & ivldOwnNames ? dictionary->GetLanguageOwnName(r) : dictionary->GetLanguageName(r), r);
  }
  Translator->Translate(this);
  SelectValue(dictionary->GetLanguageIndex());
}

int TIvLanguageSelectDialog::GetSelectedLanguage() const {
  return HasSelection() ? static_cast<int>(SelectedValue()) : -1;
}

TIvLocaleSelectDialog::TIvLocaleSelectDialog(TComponent* owner, int helpContext, TIvDictionary* dictionary)
    : TIvSelectDialog(owner, "Locale", helpContext, dictionary) {
  ListBox->SetSorted(true);
  if (!dictionary->IsOpen()) dictionary->Open();
  std::vector<std::string> locales;
  dictionary->GetSystemLocales(locales);
  for (const std::string& text : locales) {
    if (text.empty()) continue;
    LCID lcid = text[0] == '$' ? static_cast<LCID>(std::strtoul(text.c_str() + 1, nullptr, 16))
                               : static_cast<LCID>(std::strtoul(text.c_str(), nullptr, 10));
    if ((dictionary->Options & ivdoCheckCodePageSupport) && !dictionary->IsLocaleSupportedByCodePage(lcid))
      continue;
    AddLine(dictionary->GetLocaleName(lcid), lcid);
  }
  Translator->Translate(this);
  ListBox->SetSorted(false);
  ListBox->SetSorted(true);
  SelectValue(ResolveLocale(dictionary->Locale()));
}

LCID TIvLocaleSelectDialog::GetSelectedLocale() const {
  return HasSelection() ? static_cast<LCID>(SelectedValue()) : 0;
}

}  // namespace ui
