/*
 * Builds the wizard's pages and holds what they do beyond showing text. The constructors place
 * catalogue texts and controls at fixed positions. The two check-list pages share one base that
 * draws the lines and takes the mouse and the space bar, and asks the derived page what is
 * checked, shown and flipped. A line's index in the list box is also its index in the derived
 * page's vector, so the two must be cleared and filled together. OutcomeOf condenses the change
 * list after a rewrite, and ShowOutcome lays the last page out from that result.
 */
#include "tessmain/pages.h"

#include <algorithm>

#include "platform/winerror.h"
#include "tessmain/pictures.h"
#include "ui/controls/message_format.h"
#include "ui/controls/placement.h"
#include "ui/model/engine_errors.h"

namespace tessmain {

using namespace platform::forms;
using ui::MakeControl;
using ui::TlngForm;

namespace {

// Catalogue ids of the pages' texts.
constexpr int kMsgIntroHeader = 290, kMsgIntroWhy = 288, kMsgIntroExample = 289, kMsgIntroClose = 287;
constexpr int kMsgNumHeader = 310, kMsgNumWhy = 306, kMsgNumOne = 307, kMsgNumMore = 308, kMsgNumAsk = 309,
              kMsgNumMoreOption = 311, kMsgNumOneOption = 312;
constexpr int kMsgHelpHeader = 305, kMsgHelpOrder = 302, kMsgHelpAdding = 303, kMsgHelpAddingText = 304,
              kMsgHelpDeleting = 300, kMsgHelpDeletingText = 301;
constexpr int kMsgSelectHeader = 325, kMsgSelectOriginalText = 323, kMsgSelectOriginal = 320,
              kMsgSelectNewText = 322, kMsgSelectNew = 321;
constexpr int kMsgSearchingHeader = 331, kMsgSearchingText = 329, kMsgSearchingPrompt = 330;
constexpr int kMsgChangingHeader = 267, kMsgChangingText = 265, kMsgChangingPrompt = 266;
constexpr int kMsgResultsHeader = 316, kMsgResultsText = 313, kMsgResultsFiles = 314, kMsgResultsRegistry = 317,
              kMsgResultsSelect = 315, kMsgResultsAll = 318, kMsgResultsView = 319;
constexpr int kMsgDetailedHeader = 286, kMsgDetailedText = 285, kMsgDetailedList = 284;
constexpr int kMsgCompleteHeader = 277, kMsgCompleteDone = 274, kMsgCompleteReboot = 275, kMsgCompleteAgain = 273,
              kMsgCompleteAgainPrompt = 278, kMsgCompleteEnd = 276;
constexpr int kMsgDrivesHeader = 328, kMsgDrivesText = 327, kMsgDrivesList = 326, kMsgDrivesContinue = 324;

constexpr int kLeft = 16, kTextWidth = 340;
// Page 8: what the rewrite did.
constexpr int kChangedTop = 70, kNotChangedHeight = 56, kRebootTop = 92, kStartAgainTop = 146;
// This text and the four that follow are held here and have no catalogue id.
constexpr const char* kNotAllDone = "Tesselor could not change every reference it was to change.";
constexpr const char* kChangedCount = "References changed: %d of %d.";
constexpr const char* kNotReachedWhy = "not reached, the change was cancelled";
constexpr const char* kReadOnlyWhy = "read-only file";
// FormShow measures the bare text, but the lines are drawn further right, at TextLeft(); the
// scroll width needs this extra.
constexpr int kHorizontalExtentMargin = 32;

std::string Msg(int id) { return TlngForm::GetMessageText(id); }

void Bold(TLabel* label) { label->Font().SetStyle(fsBold); }

TRadioButton* Option(TForm* page, const char* name, int top, int text) {
  auto* option = MakeControl<TRadioButton>(page, page, name, kLeft + 16, top, 300, 17);
  option->SetCaption(Msg(text));
  return option;
}

// Makes a drop-down list, in which a letter can be picked but not typed. No letter is chosen here;
// the wizard tests for that before it goes on.
TComboBox* LetterList(TForm* page, const char* name, int top, char first) {
  auto* list = MakeControl<TComboBox>(page, page, name, 250, top, 60, 21);
  list->SetStyle(TComboBoxStyle::csDropDownList);
  // The alphabet starts at `first` and wraps round: with 'D', i = 0 gives (3 + 0) % 26 = 3, "D:",
  // i = 22 gives 25, "Z:", and i = 23 gives 0, "A:". The 26 letters thus appear once each.
  for (int i = 0; i < 26; ++i) list->Items.Add(std::string(1, static_cast<char>('A' + (first - 'A' + i) % 26)) + ":");
  return list;
}

// Makes a hidden image that only holds a picture for the check lists; DrawPicture paints it into
// the lines. White counts as transparent, so the line's background shows through.
ui::TTransparentImage* Picture(TForm* page, const char* name, const TBitmap& bitmap) {
  auto* image = MakeControl<ui::TTransparentImage>(page, page, name, 0, 0, bitmap.Width(), bitmap.Height());
  image->Picture = bitmap;
  image->SetTransparentColor(clWhite);
  image->SetVisible(false);
  return image;
}

}  // namespace

TfrmIntro::TfrmIntro(TComponent* owner) : TfrmBaseWizardPage(owner) {
  ui::SetUniqueName(this, "frmIntro");
  lblPageHeader->SetCaption(Msg(kMsgIntroHeader));
  AddText("lblWhy", kLeft, 36, kTextWidth, 92, Msg(kMsgIntroWhy));
  AddText("lblExample", kLeft, 134, kTextWidth, 56, Msg(kMsgIntroExample));
  Bold(AddText("lblClose", kLeft, 200, kTextWidth, 30, Msg(kMsgIntroClose)));
}

TfrmNumChanges::TfrmNumChanges(TComponent* owner) : TfrmBaseWizardPage(owner) {
  ui::SetUniqueName(this, "frmNumChanges");
  lblPageHeader->SetCaption(Msg(kMsgNumHeader));
  AddText("lblWhy", kLeft, 34, kTextWidth, 28, Msg(kMsgNumWhy));
  AddText("lblOne", kLeft, 64, kTextWidth, 56, Msg(kMsgNumOne));
  AddText("lblMore", kLeft, 122, kTextWidth, 42, Msg(kMsgNumMore));
  Bold(AddText("lblAsk", kLeft, 170, kTextWidth, 15, Msg(kMsgNumAsk)));
  radOneDrive = Option(this, "radOneDrive", 190, kMsgNumOneOption);
  // The wizard reads this option for the way on from page 1, for Back from page 3 and for whether
  // Start Again is offered, so one of the two options has to be checked from the start.
  radOneDrive->SetChecked(true);
  radMoreThanOneDrive = Option(this, "radMoreThanOneDrive", 210, kMsgNumMoreOption);
}

TfrmMultiDriveHelp::TfrmMultiDriveHelp(TComponent* owner) : TfrmBaseWizardPage(owner) {
  ui::SetUniqueName(this, "frmMultiDriveHelp");
  lblPageHeader->SetCaption(Msg(kMsgHelpHeader));
  AddText("lblOrder", kLeft, 34, kTextWidth, 30, Msg(kMsgHelpOrder));
  Bold(AddText("lblAdding", kLeft, 70, kTextWidth, 15, Msg(kMsgHelpAdding)));
  AddText("lblAddingText", kLeft, 86, kTextWidth, 56, Msg(kMsgHelpAddingText));
  Bold(AddText("lblDeleting", kLeft, 148, kTextWidth, 15, Msg(kMsgHelpDeleting)));
  AddText("lblDeletingText", kLeft, 164, kTextWidth, 70, Msg(kMsgHelpDeletingText));
}

TfrmSelectDrives::TfrmSelectDrives(TComponent* owner) : TfrmBaseWizardPage(owner) {
  ui::SetUniqueName(this, "frmSelectDrives");
  lblPageHeader->SetCaption(Msg(kMsgSelectHeader));
  AddText("lblOriginalText", kLeft, 34, kTextWidth, 44, Msg(kMsgSelectOriginalText));
  Bold(AddText("lblOriginal", kLeft, 86, 230, 15, Msg(kMsgSelectOriginal)));
  // The original letters begin at D: and the new ones at E:, but both lists hold the whole
  // alphabet, A: to C: at the end or near it.
  cbxFrom = LetterList(this, "cbxFrom", 82, 'D');
  AddText("lblNewText", kLeft, 116, kTextWidth, 58, Msg(kMsgSelectNewText));
  Bold(AddText("lblNew", kLeft, 184, 230, 15, Msg(kMsgSelectNew)));
  cbxTo = LetterList(this, "cbxTo", 180, 'E');
}

// The common body of the search and the rewrite page, which differ only in their three texts and
// their name. The prompt label is kept because the search changes its text between the files and
// the registry.
TfrmProgressPage::TfrmProgressPage(TComponent* owner, int header, int text, int prompt)
    : TfrmBaseWizardPage(owner) {
  lblPageHeader->SetCaption(Msg(header));
  AddText("lblWait", kLeft, 36, kTextWidth, 56, Msg(text));
  lblActionPrompt = AddText("lblActionPrompt", kLeft, 108, kTextWidth, 15, Msg(prompt));
  barProgress = MakeControl<TProgressBar>(this, this, "barProgress", kLeft, 130, kTextWidth, 18);
  // The position is a percentage; the wizard puts it back to 0 before a run.
  barProgress->SetRange(0, 100);
  // The user cannot go on from a page that is working, so the line about continuing is hidden.
  lblContinue->SetVisible(false);
}

TfrmSearching::TfrmSearching(TComponent* owner)
    : TfrmProgressPage(owner, kMsgSearchingHeader, kMsgSearchingText, kMsgSearchingPrompt) {
  ui::SetUniqueName(this, "frmSearching");
}

TfrmChanging::TfrmChanging(TComponent* owner)
    : TfrmProgressPage(owner, kMsgChangingHeader, kMsgChangingText, kMsgChangingPrompt) {
  ui::SetUniqueName(this, "frmChanging");
}

TfrmResults::TfrmResults(TComponent* owner) : TfrmBaseWizardPage(owner) {
  ui::SetUniqueName(this, "frmResults");
  lblPageHeader->SetCaption(Msg(kMsgResultsHeader));
  AddText("lblText", kLeft, 34, kTextWidth, 30, Msg(kMsgResultsText));
  AddText("lblFiles", kLeft + 16, 76, 180, 15, Msg(kMsgResultsFiles));
  // The zeros stand until ShowResultsPage puts the real counts in.
  lblFilesFound = AddText("lblFilesFound", 220, 76, 100, 15, "0");
  AddText("lblRegistry", kLeft + 16, 96, 180, 15, Msg(kMsgResultsRegistry));
  lblRegisterFound = AddText("lblRegisterFound", 220, 96, 100, 15, "0");
  Bold(AddText("lblSelect", kLeft, 134, kTextWidth, 15, Msg(kMsgResultsSelect)));
  radChangeAll = Option(this, "radChangeAll", 154, kMsgResultsAll);
  radChangeAll->SetChecked(true);
  radViewChanges = Option(this, "radViewChanges", 174, kMsgResultsView);
}

TfrmComplete::TfrmComplete(TComponent* owner) : TfrmBaseWizardPage(owner) {
  ui::SetUniqueName(this, "frmComplete");
  lblPageHeader->SetCaption(Msg(kMsgCompleteHeader));
  lblDone = AddText("lblDone", kLeft, 36, kTextWidth, 30, Msg(kMsgCompleteDone));
  lblChanged = AddText("lblChanged", kLeft, kChangedTop, kTextWidth, 15, "");
  lstNotChanged = MakeControl<TListBox>(this, this, "lstNotChanged", kLeft, kChangedTop + 18,
                                        kTextWidth, kNotChangedHeight);
  // The list covers 88 to 144 and the restart text below it starts at 92, so the two would
  // overlap. The list stays hidden until ShowOutcome has lines for it and moves the rest down.
  lstNotChanged->SetVisible(false);
  lblReboot = AddText("lblReboot", kLeft, kRebootTop, kTextWidth, 30, Msg(kMsgCompleteReboot));
  btnStartAgain = MakeControl<TButton>(this, this, "btnStartAgain", kLeft, kStartAgainTop, 98, 26);
  btnStartAgain->SetCaption(Msg(kMsgCompleteAgain));
  btnStartAgain->OnClick = [this](TObject* s) { btnStartAgainClick(s); };
  lblStartAgainPrompt = AddText("lblStartAgainPrompt", kLeft, kStartAgainTop + 34, kTextWidth, 30,
                                Msg(kMsgCompleteAgainPrompt));
  lblContinue->SetCaption(Msg(kMsgCompleteEnd));
}

// Counts the selected items and gives a reason for those that were not changed. With five items,
// one of them deselected, three rewritten and one read-only, the result is selected 4, changed 3
// and one line in notChanged. The deselected item appears nowhere.
RewriteOutcome OutcomeOf(const ChangeList& list) {
  RewriteOutcome outcome;
  for (const ChangeItem* item = list.First(); item != nullptr; item = item->GetNext()) {
    if (!item->IsSelected()) continue;
    ++outcome.selected;
    const KVRET result = item->Result();
    // Both tests are needed: an item that was not tried is reported as not reached, whatever its
    // result holds.
    if (item->Tried() && result == KV_OK) {
      ++outcome.changed;
      continue;
    }
    std::string why;
    // Null for an item that is not a file, which then skips the read-only test.
    const auto* file = dynamic_cast<const ChangeFileItem*>(item);
    // The order of the reasons matters: an item not reached is named so even if its file is
    // read-only, and a read-only file is named so in place of the error its rewrite gave. System
    // errors are stored above ERR_OS_BASE, so ERR_OS_BASE + 5 is looked up as system error 5;
    // lower results take the engine's own text.
    if (!item->Tried()) why = kNotReachedWhy;
    else if (file != nullptr && file->ReadOnly()) why = kReadOnlyWhy;
    else if (result >= ERR_OS_BASE) why = platform::SystemErrorMessage(result - ERR_OS_BASE);
    else why = model::GetErrorText(model::ToEngineCode(result));
    const std::string text = item->Description();
    // The first character of a description is its kind mark, not part of the path, and is dropped;
    // an empty description has none to drop.
    outcome.notChanged.push_back(why + ": " + (text.empty() ? text : text.substr(1)));
  }
  return outcome;
}

// Fills the page after a rewrite. It may run several times on the same page through Start Again,
// so it sets both layouts in full and relies on nothing from the run before.
void TfrmComplete::ShowOutcome(const RewriteOutcome& outcome) {
  // Nothing selected also counts as all done, since 0 equals 0.
  const bool all = outcome.changed == outcome.selected;
  lblDone->SetCaption(all ? Msg(kMsgCompleteDone) : kNotAllDone);
  // The arguments follow the order of the two %d in kChangedCount: changed first, then selected.
  lblChanged->SetCaption(ui::FormatMessage(
      kChangedCount, {static_cast<int>(outcome.changed), static_cast<int>(outcome.selected)}));
  lstNotChanged->Items.Clear();
  for (const std::string& line : outcome.notChanged) lstNotChanged->Items.Add(line);
  lstNotChanged->SetVisible(!outcome.notChanged.empty());
  // The list pushes what follows it down.
  const bool list = !outcome.notChanged.empty();
  // With the list shown, the restart text moves from 92 to 70 + 18 + 56 + 6 = 150 and ends at 180.
  // The button then takes 184 to 210 and its prompt starts at 214, so a change of one height has
  // to be carried through all three.
  lblReboot->SetTop(list ? kChangedTop + 18 + kNotChangedHeight + 6 : kRebootTop);
  btnStartAgain->SetTop(list ? 184 : kStartAgainTop);
  lblStartAgainPrompt->SetTop(list ? 214 : kStartAgainTop + 34);
}

// The page does not know the wizard; it calls what the wizard put into OnStartAgain, and does
// nothing when that is empty.
void TfrmComplete::btnStartAgainClick(TObject*) {
  if (OnStartAgain) OnStartAgain();
}

// ---- The check lists ------------------------------------------------------------------------

TfrmCheckListPage::TfrmCheckListPage(TComponent* owner, int listTop, int listWidth, int listHeight)
    : TfrmBaseWizardPage(owner) {
  lstResults = MakeControl<TListBox>(this, this, "lstResults", kLeft, listTop, listWidth, listHeight);
  // With owner drawing, the list box only stores the strings; lstResultsDrawItem decides what a
  // line looks like. The stored text may therefore hold more than is shown, such as the kind mark.
  lstResults->SetStyle(TListBoxStyle::lbOwnerDrawFixed);
  lstResults->SetItemHeight(kItemHeight);
  lstResults->OnDrawItem = [this](TWinControl* c, int i, const TRect& r, unsigned s) { lstResultsDrawItem(c, i, r, s); };
  lstResults->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned sh, int x, int y) {
    lstResultsMouseDown(s, b, sh, x, y);
  };
  lstResults->OnKeyDown = [this](TObject* s, int& key, unsigned shift) { lstResultsKeyDown(s, key, shift); };
  imgReg = Picture(this, "imgReg", art::RegistryPicture());
  imgFile = Picture(this, "imgFile", art::FilePicture());
  imgCheck = Picture(this, "imgCheck", art::CheckPicture(true));
  imgNoCheck = Picture(this, "imgNoCheck", art::CheckPicture(false));
  OnShow = [this](TObject* s) { FormShow(s); };
}

void TfrmCheckListPage::DrawPicture(const ui::TTransparentImage* image, const TRect& rect, int left) {
  if (image == nullptr) return;
  image->Draw(*lstResults->Canvas(), left, rect.top + (rect.Height() - image->Height()) / 2);
}

void TfrmCheckListPage::lstResultsDrawItem(TWinControl*, int index, const TRect& rect, unsigned) {
  TCanvas& canvas = *lstResults->Canvas();
  // The whole line is filled first, so that nothing of an earlier check mark or text stays. The
  // draw state is not used: the current line gets the same colours as the others.
  canvas.Brush.Color = clWindow;
  canvas.FillRect(rect);
  DrawPicture(Checked(index) ? imgCheck : imgNoCheck, rect, rect.left);
  DrawPicture(KindPicture(index), rect, rect.left + kKindLeft);
  canvas.Font.SetColor(TextColor(index));
  canvas.TextOut(rect.left + TextLeft(), rect.top, ShownText(index));
}

void TfrmCheckListPage::lstResultsMouseDown(TObject*, TMouseButton, unsigned, int, int y) {
  // The list has made the line pressed its current one; a press below the lines flips none.
  const int border = lstResults->BorderStyle() == TBorderStyle::bsSingle ? 2 : 0;
  const int index = lstResults->ItemIndex();
  // The x passed is 0, so a press anywhere along the line flips it, not only one on the check
  // mark. Below the last line ItemAtPos finds no item, and its -1 cannot equal an index that is 0
  // or more.
  if (index >= 0 && lstResults->ItemAtPos({0, y - border}, true) == index) Flip(index);
}

void TfrmCheckListPage::lstResultsKeyDown(TObject*, int& key, unsigned) {
  if (key != VK_SPACE || lstResults->ItemIndex() < 0) return;
  Flip(lstResults->ItemIndex());
  // The key is marked as used, so the list box does not act on the space as well.
  key = 0;
}

// Sets how far the list scrolls sideways, from its widest line. It runs when the page is shown,
// because the lines are added after construction. The one-pixel bitmap only lends a canvas to
// measure with, in the list's own font. An empty list gets the bare margin.
void TfrmCheckListPage::FormShow(TObject*) {
  TBitmap scratch(1, 1);
  TCanvas& canvas = scratch.Canvas();
  canvas.Font.Assign(lstResults->Font());
  int widest = 0;
  for (int i = 0; i < lstResults->Items.Count(); ++i) widest = std::max(widest, canvas.TextWidth(lstResults->Items[i]));
  lstResults->SetScrollWidth(widest + kHorizontalExtentMargin);
}

// ---- Page 6 ---------------------------------------------------------------------------------

TfrmDetailedResults::TfrmDetailedResults(TComponent* owner) : TfrmCheckListPage(owner, 92, kTextWidth, 150) {
  ui::SetUniqueName(this, "frmDetailedResults");
  lblPageHeader->SetCaption(Msg(kMsgDetailedHeader));
  AddText("lblText", kLeft, 32, kTextWidth, 42, Msg(kMsgDetailedText));
  Bold(AddText("lblPaths", kLeft, 76, kTextWidth, 15, Msg(kMsgDetailedList)));
}

// Takes over the change list in its order, keeping a pointer per line. The items still belong to
// the changer, so the pointers are good only while it lives.
void TfrmDetailedResults::Fill(ChangeItem* first) {
  lstResults->Items.Clear();
  items_.clear();
  for (ChangeItem* item = first; item != nullptr; item = item->GetNext()) {
    items_.push_back(item);
    lstResults->Items.Add(item->Description());
  }
}

ChangeItem* TfrmDetailedResults::Item(int index) const {
  // The sign is tested before the cast, since -1 as a size_t would be a huge number. Callers get
  // null for a line that does not exist.
  return index >= 0 && static_cast<size_t>(index) < items_.size() ? items_[static_cast<size_t>(index)] : nullptr;
}

// Reads the mark at the front of the stored description; 0, for an empty one, matches no kind and
// so gets no picture.
char TfrmDetailedResults::Kind(int index) const {
  const std::string& text = lstResults->Items[index];
  return text.empty() ? 0 : text[0];
}

bool TfrmDetailedResults::Checked(int index) const { return Item(index) != nullptr && Item(index)->IsSelected(); }

void TfrmDetailedResults::Flip(int index) {
  // The choice is written straight into the change item, so no later step has to copy it back, and
  // OutcomeOf counts by it.
  if (ChangeItem* item = Item(index)) item->SetSelected(!item->IsSelected());
  // The list box knows nothing of the check marks, so it has to be told to draw again.
  lstResults->Invalidate();
}

std::string TfrmDetailedResults::ShownText(int index) const {
  const std::string& text = lstResults->Items[index];
  return text.empty() ? text : text.substr(1);
}

// A read-only file has the same picture as any other file; the red text is what tells it apart.
TColor TfrmDetailedResults::TextColor(int index) const {
  return Kind(index) == kChangeKindReadOnlyFile ? clRed : clWindowText;
}

const ui::TTransparentImage* TfrmDetailedResults::KindPicture(int index) const {
  switch (Kind(index)) {
    case kChangeKindFile:
    case kChangeKindReadOnlyFile: return imgFile;
    case kChangeKindRegistry: return imgReg;
    default: return nullptr;
  }
}

// ---- Page 9 ---------------------------------------------------------------------------------

TfrmSearchDrives::TfrmSearchDrives(TComponent* owner) : TfrmCheckListPage(owner, 94, 120, 146) {
  ui::SetUniqueName(this, "frmSearchDrives");
  lblPageHeader->SetCaption(Msg(kMsgDrivesHeader));
  AddText("lblText", kLeft, 32, kTextWidth, 42, Msg(kMsgDrivesText));
  Bold(AddText("lblDrives", kLeft, 78, kTextWidth, 15, Msg(kMsgDrivesList)));
  lblContinue->SetCaption(Msg(kMsgDrivesContinue));
}

// Lines and flags go together; flags left behind would be taken for those of the next drives
// added.
void TfrmSearchDrives::Clear() {
  lstResults->Items.Clear();
  checked_.clear();
}

void TfrmSearchDrives::AddDrive(char letter, bool checked) {
  // The flag is stored before its line is added, so a line drawn at once already finds it.
  checked_.push_back(checked ? 1 : 0);
  lstResults->Items.Add(std::string(1, letter) + ":\\");
}

// An index outside the flags reads as unchecked.
bool TfrmSearchDrives::Checked(int index) const {
  return index >= 0 && static_cast<size_t>(index) < checked_.size() && checked_[static_cast<size_t>(index)] != 0;
}

void TfrmSearchDrives::Flip(int index) {
  if (index >= 0 && static_cast<size_t>(index) < checked_.size())
    checked_[static_cast<size_t>(index)] = checked_[static_cast<size_t>(index)] != 0 ? 0 : 1;
  lstResults->Invalidate();
}

std::string TfrmSearchDrives::CheckedLetters() const {
  std::string letters;
  for (int i = 0; i < lstResults->Items.Count(); ++i)
    if (Checked(i) && !lstResults->Items[i].empty()) letters += lstResults->Items[i][0];
  return letters;
}

std::string TfrmSearchDrives::ShownText(int index) const {
  const std::string& text = lstResults->Items[index];
  // Cuts the final backslash: the stored "C:\" is shown as "C:".
  return text.empty() ? text : text.substr(0, text.size() - 1);
}

}  // namespace tessmain
