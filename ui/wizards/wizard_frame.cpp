/*
 * Builds the frame and page base that concrete wizards derive from, plus the helpers that turn
 * sector counts into megabyte texts and back. A wizard adds its pages to numbered slots and then
 * calls ShowPage, which puts one page in the host panel and settles help context and keyboard
 * focus. A button state is looked up in a table and applied to the four buttons together, with the
 * Next caption read from the message catalogue. The wizard owns its pages through one list, which
 * both the destroy handler and the destructor empty.
 */
#include "ui/wizards/wizard_frame.h"

#include <algorithm>
#include <cmath>

#include "ui/controls/placement.h"
#include "ui/wizards/wizard_art.h"

namespace ui {

using namespace platform::forms;

namespace {

constexpr const char* kFontName = "Arial";
constexpr int kFontHeight = -11, kHeaderFontHeight = -16, kContinueFontHeight = -12;
constexpr TColor kHostColor = 16248301;
constexpr int kButtonWidth = 98, kButtonHeight = 26, kButtonTop = 313;
constexpr const char* kInfoCaption = "Kelvane";
constexpr double kBytesPerSector = 512, kBytesPerMB = 1024 * 1024;
// 1,048,576 bytes per megabyte / 512 bytes per sector = 2048.
constexpr uint32_t kSectorsPerMB = 2048;

void WizardFont(TControl* c) {
  c->Font().SetName(kFontName);
  c->Font().SetHeight(kFontHeight);
}

TBitBtn* Button(TfrmBaseWizard* form, const char* name, const char* caption, int left, int tabOrder) {
  auto* b = MakeControl<TBitBtn>(form, form, name, left, kButtonTop, kButtonWidth, kButtonHeight);
  b->SetCaption(caption);
  b->TabOrder = tabOrder;
  b->SetTabStop(true);
  return b;
}

// A transparent bold label of the page at left 16, in Arial of `fontHeight`.
TLabel* HeadingLabel(TfrmBaseWizardPage* page, const char* name, int top, int width, int height, int fontHeight,
                     const char* caption) {
  auto* label = MakeControl<TLabel>(page, page, name, 16, top, width, height);
  label->SetParentFont(false);
  label->Font().SetName(kFontName);
  label->Font().SetHeight(fontHeight);
  label->Font().SetStyle(fsBold);
  label->SetTransparent(true);
  label->SetCaption(caption);
  return label;
}

}  // namespace

// First differs from middle in that Back is off; middle and last enable the same buttons and
// differ in the Next caption alone. Exit turns Cancel off, while busy leaves Cancel as the one
// enabled button.
WizardButtonState WizardButtonStateFor(WizardButtons state, const WizardCaptions& captions) {
  switch (state) {
    case WizardButtons::kFirst: return {false, true, true, true, captions.first};
    case WizardButtons::kMiddle: return {true, true, true, true, captions.middle};
    case WizardButtons::kLast: return {true, true, true, true, captions.last};
    case WizardButtons::kExit: return {true, true, false, true, captions.exit};
    case WizardButtons::kBusy: return {false, false, true, false, captions.busy};
  }
  // Reached for a value outside the enumeration, which is treated as busy.
  return {false, false, true, false, captions.busy};
}

// ---- TfrmBaseWizardPage ----

TfrmBaseWizardPage::TfrmBaseWizardPage(TComponent* owner) : TlngForm(owner) {
  // Pages have the application as owner, so pages of several wizards share one set of names and
  // the plain name may be taken already.
  SetUniqueName(this, "frmBaseWizardPage");
  SetBorderStyle(TFormBorderStyle::bsNone);
  SetClientSize(kClientWidth, kClientHeight);
  WizardFont(this);
  imgTexture = MakeControl<TTileImage>(this, this, "imgTexture", 0, 0, kClientWidth, kClientHeight);
  imgTexture->SetAlign(TAlign::alClient);
  imgTexture->SetBitmap(art::WizardTexture());
  lblPageHeader = HeadingLabel(this, "lblPageHeader", 8, 300, 19, kHeaderFontHeight, "Page header");
  lblContinue = HeadingLabel(this, "lblContinue", 249, 300, 15, kContinueFontHeight, "Click Next to continue.");
}

// The choice is recorded even when the control cannot take the keyboard yet; ShowPage reads it
// back through ActiveControl after the page is in the host.
void TfrmBaseWizardPage::Focus(TWinControl* control) {
  // A page computes its content in its OnShow, before it is visible: its host (or, for a page
  // shown as a dialog, the form itself) gives the keyboard to the active control once it is.
  SetActiveControl(control);
  if (control->CanFocus()) control->SetFocus();
}

TLabel* TfrmBaseWizardPage::AddText(const char* name, int left, int top, int width, int height,
                                    const std::string& text) {
  auto* label = MakeControl<TLabel>(this, this, name, left, top, width, height);
  // Turned off before the caption is set, so the label keeps the given width and height and the
  // text wraps inside them.
  label->SetAutoSize(false);
  label->SetWordWrap(true);
  label->SetTransparent(true);
  label->SetCaption(text);
  return label;
}

// ---- TfrmBaseWizard ----

TfrmBaseWizard::TfrmBaseWizard(TComponent* owner, const WizardCaptions& captions)
    : TlngForm(owner), captions_(captions) {
  SetUniqueName(this, "frmBaseWizard");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  BorderIcons = biSystemMenu;
  Position = TPosition::poScreenCenter;
  SetClientSize(kClientWidth, kClientHeight);
  WizardFont(this);

  pnlFormBase = MakeControl<TFormPanel>(this, this, "pnlFormBase", 149, 12, 372, 265);
  pnlFormBase->SetBevelOuter(TBevelCut::bvNone);
  pnlFormBase->SetColor(kHostColor);
  pnlFormBase->SetCaption("");
  pnlFormBase->TabOrder = 2;
  bmpTextureMain = MakeControl<TTileImage>(this, this, "bmpTextureMain", 0, 0, kClientWidth, kClientHeight);
  bmpTextureMain->SetAlign(TAlign::alClient);
  bmpTextureMain->SetBitmap(art::WizardTexture());
  // The texture covers the whole client area, so it has to lie beneath the line, the outline and
  // the picture.
  bmpTextureMain->SendToBack();
  Bevel1 = MakeControl<TBevel>(this, this, "Bevel1", 9, 292, 513, 2);
  Bevel1->Shape = TBevelShape::bsTopLine;
  // The outline sits one pixel outside imgMain on each side: 11 + 1 = 12 across, 12 + 1 = 13 down,
  // and 138 x 267 less two is 136 x 265. Its clear brush leaves the inside unpainted.
  Shape1 = MakeControl<TShape>(this, this, "Shape1", 11, 12, 138, 267);
  Shape1->Brush.Style = TBrushStyle::bsClear;
  imgMain = MakeControl<TImage>(this, this, "imgMain", 12, 13, 136, 265);
  imgMain->Stretch = true;

  // The last argument is the Tab position, which differs from the order on screen: Next 0, Cancel
  // 1, the page host 2, Hints 3, Back 4.
  btnHint = Button(this, "btnHint", "&Hints", 41, 3);
  btnBack = Button(this, "btnBack", "< &Back", 209, 4);
  btnNext = Button(this, "btnNext", "&Next >", 311, 0);
  btnNext->SetDefault(true);
  btnCancel = Button(this, "btnCancel", "&Cancel", 423, 1);
  btnCancel->Cancel = true;
  // Next has the keyboard when the window opens (first in the Tab order); a page may take it
  // for one of its own controls when it shows.
  SetActiveControl(btnNext);

  // The Back, Next and Cancel handlers are virtual, so these lambdas reach a derived wizard's
  // override at click time although they are set in the base constructor.
  btnHint->OnClick = [this](TObject* s) { btnHintClick(s); };
  btnBack->OnClick = [this](TObject* s) { btnBackClick(s); };
  btnNext->OnClick = [this](TObject* s) { btnNextClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
}

TfrmBaseWizard::~TfrmBaseWizard() {
  // Pages never shown hang on the application alone; shown ones also on the host.
  for (TfrmBaseWizardPage* page : pages_) page->Free();
  // Clearing the list here and in FormDestroy keeps the second of the two from freeing the same
  // pages again.
  pages_.clear();
}

void TfrmBaseWizard::SetButtons(WizardButtons state) {
  const WizardButtonState s = WizardButtonStateFor(state, captions_);
  buttons_ = state;
  btnBack->SetEnabled(s.back);
  btnNext->SetEnabled(s.next);
  btnCancel->SetEnabled(s.cancel);
  btnHint->SetEnabled(s.hints);
  btnNext->SetCaption(GetMessageText(s.captionId));
}

// AddPage calls this before it appends the page, so the list size it passes is the index the page
// is about to get.
void TfrmBaseWizard::Adopt(TfrmBaseWizardPage* page, int slot, int helpContext) {
  page->Tag = slot;
  page->HelpContext = helpContext;
}

TfrmBaseWizardPage* TfrmBaseWizard::Page(int slot) const {
  return slot >= 0 && slot < PageCount() ? pages_[static_cast<size_t>(slot)] : nullptr;
}

// A slot without a page changes nothing: the present page and help context stay. The active
// control is read after SetNewForm because a page picks it while it is being shown.
void TfrmBaseWizard::ShowPage(int slot) {
  TfrmBaseWizardPage* page = Page(slot);
  if (page == nullptr) return;
  HelpContext = page->HelpContext;
  pnlFormBase->SetNewForm(page);
  // The page's own choice, else Next (the default button): the control that had the keyboard
  // may have gone with the page before, and the keyboard never rests on Hints unasked.
  if (TWinControl* c = page->ActiveControl(); c != nullptr && c->CanFocus()) c->SetFocus();
  else if (btnNext->CanFocus()) btnNext->SetFocus();
}

TfrmBaseWizardPage* TfrmBaseWizard::CurrentPage() const {
  // Null when the host is empty or holds a form that is not a wizard page.
  return dynamic_cast<TfrmBaseWizardPage*>(pnlFormBase->CurrentForm());
}

int TfrmBaseWizard::CurrentTag() const {
  const TfrmBaseWizardPage* page = CurrentPage();
  return page != nullptr ? static_cast<int>(page->Tag) : -1;
}

void TfrmBaseWizard::btnNextClick(TObject*) {}
void TfrmBaseWizard::btnBackClick(TObject*) {}
void TfrmBaseWizard::btnCancelClick(TObject*) { Close(); }
void TfrmBaseWizard::btnHintClick(TObject*) { Application->HelpContext(HelpContext); }

void TfrmBaseWizard::FormDestroy(TObject*) {
  for (TfrmBaseWizardPage* page : pages_) page->Free();
  pages_.clear();
}

// ---- shared routines ----

void SetUniqueName(TComponent* form, const std::string& base) {
  const TComponent* owner = form->Owner();
  std::string name = base;
  // Stops at the first name that is free or already held by this form itself. With frmBaseWizard
  // and frmBaseWizard_1 taken by others, n = 2 gives frmBaseWizard_2. Without an owner the base
  // name is used as it is.
  for (int n = 1; owner != nullptr && owner->FindComponent(name) != nullptr && owner->FindComponent(name) != form; ++n)
    name = base + "_" + std::to_string(n);
  form->SetName(name);
}

bool ShowInfoIfTrue(int flag, const std::string& text) {
  // Exactly 1 counts; another nonzero value shows no box and returns false.
  if (flag != 1) return false;
  Application->MessageBox(text, kInfoCaption, MB_OK | MB_ICONINFORMATION);
  return true;
}

double SectorsToMB(uint64_t sectors) { return static_cast<double>(sectors) * kBytesPerSector / kBytesPerMB; }

// The rounding loses sectors: 3000 sectors are 1.46 MB and show as 1.5, which reads back as 3072
// sectors' worth.
std::string MBText(uint64_t sectors) { return FloatToStrFixed(SectorsToMB(sectors), 1); }

double MBOfText(const std::string& text) { return StrToFloat(text); }

uint32_t WholeMBSectors(double mb) {
  // The integer division gives 2097151, the largest count whose product with 2048 still fits 32
  // bits (4294965248); one more would wrap to 0. So 1.9 gives 2048 sectors, -3 gives 0, and
  // 3000000 is held at the maximum.
  constexpr double kMaxMB = static_cast<double>(UINT32_MAX / kSectorsPerMB);
  return static_cast<uint32_t>(std::clamp(std::trunc(mb), 0.0, kMaxMB)) * kSectorsPerMB;
}

uint32_t WholeMBSectors(const std::string& text) { return WholeMBSectors(StrToFloat(text)); }

}  // namespace ui
