/*
 * Moves the wizard from page to page: the Next, Back and Cancel handlers look at the tag of the
 * page shown and call the step that belongs to it. The tags are not the order of travel: a run for
 * one letter that changes all goes 0, 1, 3, 9, 4, 5, 7, 8. SearchForPaths makes the changer, and
 * the results, detail and apply steps work on that same object until a new search, Cancel, Finish
 * or the window's end drops it. Search and rewrite run inside the click handler itself, so
 * closeAllowed_ keeps the window open meanwhile.
 */
#include "tessmain/frm_main.h"

#include "engine/kvreboot.h"
#include "platform/logical_drives.h"
#include "platform/winfile.h"
#include "tessmain/mapper_state.h"
#include "tessmain/pictures.h"

namespace tessmain {

using namespace platform::forms;

namespace {

constexpr const char* kCaption = "Tesselor";
// The pages have no help topics of their own: the Hints button is hidden.
constexpr int kNoHelpContext = 0;

}  // namespace

TfrmMain::TfrmMain(TComponent* owner) : TfrmBaseWizard(owner, ui::kMapperWizardCaptions) {
  SetName("frmMain");
  SetCaption(kCaption);
  btnHint->SetVisible(false);
  imgMain->Picture = art::WizardPicture();
  // The preferences are made before the bridge, which is constructed on them, and the bridge that
  // was installed is kept so that ReleaseBridge can put it back.
  preferences_ = std::make_unique<PREFERENCES>();
  bridge_ = std::make_unique<TUIWizard>(*preferences_);
  previousBridge_ = kvSetUiBridge(bridge_.get());
  // The pages are added in the order of the MapperPage values. Typed casts what Page returns for a
  // tag without checking it, so a new page needs its enum value and its place here to agree.
  AddPage<TfrmIntro>(kNoHelpContext);
  AddPage<TfrmNumChanges>(kNoHelpContext);
  AddPage<TfrmMultiDriveHelp>(kNoHelpContext);
  AddPage<TfrmSelectDrives>(kNoHelpContext);
  AddPage<TfrmSearching>(kNoHelpContext);
  AddPage<TfrmResults>(kNoHelpContext);
  AddPage<TfrmDetailedResults>(kNoHelpContext);
  AddPage<TfrmChanging>(kNoHelpContext);
  AddPage<TfrmComplete>(kNoHelpContext);
  AddPage<TfrmSearchDrives>(kNoHelpContext);
  Complete()->OnStartAgain = [this] { ShowSelectDrivesPage(); };
  MapperState& state = Mapper();
  // These are plain pointers to controls of this window; ReleaseBridge clears them before the
  // controls go.
  state.searchBar = Searching()->barProgress;
  state.applyBar = Changing()->barProgress;
  state.wizardCancel = btnCancel;
  ShowPage(kPageIntro);
  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
}

TfrmMain::~TfrmMain() { ReleaseBridge(); }

// Runs from FormDestroy and again from the destructor; the second call finds bridge_ null and
// stops after clearing the pointers. The previous bridge is put back only while ours is still the
// installed one, so a bridge installed later is left alone.
void TfrmMain::ReleaseBridge() {
  MapperState& state = Mapper();
  state.searchBar = nullptr;
  state.applyBar = nullptr;
  state.wizardCancel = nullptr;
  if (bridge_ == nullptr) return;
  if (kvInstalledUiBridge() == bridge_.get()) kvSetUiBridge(previousBridge_);
  bridge_.reset();
}

void TfrmMain::FormCreate(TObject*) {
  SetFirstPageButtons();
  FillSearchDrives();
}

void TfrmMain::FormDestroy(TObject* sender) {
  // The changer goes while the progress bridge is still installed.
  changer_.reset();
  ReleaseBridge();
  TfrmBaseWizard::FormDestroy(sender);
}

void TfrmMain::FormCloseQuery(TObject*, bool& canClose) { canClose = closeAllowed_; }

// Offers the fixed drives, all checked at first. The page is cleared before filling, so a second
// call does not list a drive twice.
void TfrmMain::FillSearchDrives() {
  TfrmSearchDrives* page = SearchDrives();
  page->Clear();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const char root[] = {letter, ':', '\\', '\0'};
    if (platform::GetDriveTypeA(root) == platform::DRIVE_FIXED) page->AddDrive(letter, true);
  }
}

void TfrmMain::ShowAndFocus(int tag) {
  ShowPage(tag);
  switch (tag) {
    case kPageNumChanges:
      (NumChanges()->radOneDrive->Checked() ? NumChanges()->radOneDrive : NumChanges()->radMoreThanOneDrive)
          ->SetFocus();
      break;
    case kPageResults:
      (Results()->radChangeAll->Checked() ? Results()->radChangeAll : Results()->radViewChanges)->SetFocus();
      break;
    case kPageDetailedResults:
      DetailedResults()->lstResults->SetFocus();
      break;
    case kPageSearchDrives:
      SearchDrives()->lstResults->SetFocus();
      break;
    default:
      break;
  }
}

void TfrmMain::btnNextClick(TObject*) {
  // This comes before the page's own step, because a step may then choose the busy or the
  // last-page buttons, which this call would otherwise undo.
  SetMiddlePageButtons();
  switch (CurrentTag()) {
    case kPageIntro: ShowAndFocus(kPageNumChanges); break;
    case kPageNumChanges:
      if (NumChanges()->radOneDrive->Checked()) ShowSelectDrivesPage();
      else ShowAndFocus(kPageMultiDriveHelp);
      break;
    case kPageMultiDriveHelp: ShowSelectDrivesPage(); break;
    case kPageSelectDrives: CheckSelectedLetters(); break;
    case kPageSearchDrives: SearchForPaths(); break;
    case kPageResults:
      if (Results()->radViewChanges->Checked()) ShowDetailedResults();
      else ApplyChanges();
      break;
    case kPageDetailedResults: ApplyChanges(); break;
    case kPageComplete:
      changer_.reset();
      Close();
      break;
    default: break;
  }
}

void TfrmMain::btnBackClick(TObject*) {
  SetMiddlePageButtons();
  switch (CurrentTag()) {
    case kPageNumChanges:
      ShowAndFocus(kPageIntro);
      // Page 0 needs its own buttons after the middle-page ones set above.
      SetFirstPageButtons();
      break;
    case kPageMultiDriveHelp: ShowAndFocus(kPageNumChanges); break;
    case kPageSelectDrives:
      ShowAndFocus(NumChanges()->radOneDrive->Checked() ? kPageNumChanges : kPageMultiDriveHelp);
      break;
    case kPageSearchDrives: ShowSelectDrivesPage(); break;
    // Going back from the results passes the same checks as Next on page 3, so an original C: is
    // asked about again; answering No leaves the results page shown.
    case kPageResults: CheckSelectedLetters(); break;
    case kPageDetailedResults: ShowResultsPage(); break;
    default: break;
  }
}

void TfrmMain::btnCancelClick(TObject*) {
  const int tag = CurrentTag();
  if (tag == kPageSearching || tag == kPageChanging) {
    // On a busy page this click arrives while the search or rewrite is still running further up
    // the call stack. It only leaves a mark on the button; resetting changer_ here would destroy
    // the object at work.
    btnCancel->Tag = 1;
    return;
  }
  changer_.reset();
  Close();
}

void TfrmMain::ShowSelectDrivesPage() {
  ShowPage(kPageSelectDrives);
  TfrmSelectDrives* page = SelectDrives();
  // A letter box that already has the focus keeps it; otherwise the original letter's box gets it.
  if (!page->cbxFrom->Focused() && !page->cbxTo->Focused()) page->cbxFrom->SetFocus();
  // Start Again comes here without passing through btnNextClick, so the buttons are set here too.
  SetMiddlePageButtons();
}

void TfrmMain::CheckSelectedLetters() {
  TfrmSelectDrives* page = SelectDrives();
  // An index below 0 means that nothing is chosen in that box.
  if (page->cbxFrom->ItemIndex() < 0 || page->cbxTo->ItemIndex() < 0) {
    Application->MessageBox(GetMessageText(kMsgChooseBothLetters), GetMessageText(kMsgLettersCaption),
                            MB_OK | MB_ICONERROR);
    return;
  }
  const std::string from = page->cbxFrom->Text();
  if (!from.empty() && (from[0] == 'C' || from[0] == 'c') &&
      Application->MessageBox(GetMessageText(kMsgDriveCQuestion), GetMessageText(kMsgDriveCCaption),
                              MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
    return;
  ShowAndFocus(kPageSearchDrives);
}

void TfrmMain::SearchForPaths() {
  TfrmSearching* page = Searching();
  page->barProgress->SetPosition(0);
  ShowPage(kPageSearching);
  SetBusyButtons();
  // Lets the page and its buttons be painted before the search occupies this thread.
  Application->ProcessMessages();
  // The old changer is destroyed first; the assignment below alone would build the new one while
  // the old still existed.
  changer_.reset();
  char folder[platform::kMaxPath] = {};
  kvGetLaunchPath(folder, sizeof folder);
  changer_ = std::make_unique<Tesselor>(folder, SelectDrives()->cbxFrom->Text().c_str(),
                                        SelectDrives()->cbxTo->Text().c_str());
  // The checked letters as one string: with C: and E: checked it is "CE".
  changer_->App().SetSearchDrives(SearchDrives()->CheckedLetters());
  closeAllowed_ = false;
  page->lblActionPrompt->SetCaption(GetMessageText(kMsgSearchingFileSystem));
  Application->ProcessMessages();
  changer_->App().ScanFiles();
  page->lblActionPrompt->SetCaption(GetMessageText(kMsgSearchingTheRegistry));
  Application->ProcessMessages();
  changer_->App().ScanRegistry();
  closeAllowed_ = true;
  // What the scans return is not looked at here: the results page shows whatever the list then
  // holds.
  ShowResultsPage();
}

// Also reached by Back from page 6. Without a changer both counts are 0.
void TfrmMain::ShowResultsPage() {
  TfrmResults* page = Results();
  const ChangeList* list = changer_ != nullptr ? &changer_->App().List() : nullptr;
  page->lblFilesFound->SetCaption(std::to_string(list != nullptr ? list->FileCount() : 0));
  page->lblRegisterFound->SetCaption(std::to_string(list != nullptr ? list->RegistryCount() : 0));
  ShowAndFocus(kPageResults);
  SetMiddlePageButtons();
}

void TfrmMain::ShowDetailedResults() {
  // The page keeps pointers to the changer's own items, so it is filled afresh on the way in from
  // page 5.
  DetailedResults()->Fill(changer_ != nullptr ? changer_->App().List().First() : nullptr);
  ShowAndFocus(kPageDetailedResults);
}

void TfrmMain::ApplyChanges() {
  if (Application->MessageBox(GetMessageText(kMsgApplyQuestion), GetMessageText(kMsgApplyCaption),
                              MB_YESNO | MB_ICONWARNING) != IDYES)
    return;
  Changing()->barProgress->SetPosition(0);
  ShowPage(kPageChanging);
  SetBusyButtons();
  Application->ProcessMessages();
  closeAllowed_ = false;
  if (changer_ != nullptr) changer_->Apply();
  closeAllowed_ = true;
  // The outcome is read from the items after the rewrite, so the changer has to outlive Apply;
  // without one the page reports 0 of 0.
  Complete()->ShowOutcome(changer_ != nullptr ? OutcomeOf(changer_->App().List())
                                              : RewriteOutcome{});
  ShowPage(kPageComplete);
  SetLastPageButtons();
  // Set after SetLastPageButtons so that these two settings are the last word.
  btnCancel->SetEnabled(false);
  btnBack->SetEnabled(false);
  const bool again = !NumChanges()->radOneDrive->Checked();
  Complete()->btnStartAgain->SetVisible(again);
  Complete()->lblStartAgainPrompt->SetVisible(again);
}

}  // namespace tessmain
