/*
 * Leads the user through disk, file system, size and label, previews the resulting layout and
 * creates the partition. The pages hold controls and input fields, while TfrmNewPartitionWizard
 * moves between them, taking page numbers, messages and options from a NewPartitionRoad.
 * TfrmCreate supplies that road and the hooks for preparing pages, reading sizes and checking
 * labels. Next checks the current page, then ShowRoadPage copies the earlier answers into the
 * coming page before showing it, since the page's FormShow computes from them. The size and
 * confirmation pages report back through Failed, which the wizard reads right after showing them.
 */
#include "ui/wizards/create_wizard.h"

#include <cctype>
#include <utility>

#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/controls/placement.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/cibase.h"
#include "ui/model/engine_errors.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlayout.h"
#include "ui/wizards/drivemap.h"
#include "ui/wizards/wizard_art.h"
#include "ui/wizards/wizard_rules.h"

namespace ui {

using namespace platform::forms;

namespace {

// Catalogue numbers.
constexpr int kMsgNoRoomText = 1268, kMsgNoRoomCaption = 1269;
constexpr int kMsgBadSizeText = 1222, kMsgBadSizeCaption = 1218;
constexpr int kMsgNoPlanText = 1223, kMsgNoPlanCaption = 1224;
constexpr const char* kNoPlanContinue = "Click Back to choose a smaller size or other settings.";
constexpr int kMsgExt2 = 1225;

constexpr int kTextLeft = 16, kTextWidth = 340;

TfrmCreate* g_current = nullptr;

// Next and Back of the Create wizard: page -> page.
struct PageStep {
  int from, to;
};
// The confirmation has no entry here and the welcome page none in kBackSteps, so those moves give
// -1. The Advanced page is in neither table and opens through ShowAdvanced instead.
constexpr PageStep kNextSteps[] = {{kCreateWelcome, kCreateDrive},
                                   {kCreateDrive, kCreateFileSystem},
                                   {kCreateFileSystem, kCreateSize},
                                   {kCreateSize, kCreateLabel},
                                   {kCreateLabel, kCreateConfirm}};
constexpr PageStep kBackSteps[] = {{kCreateDrive, kCreateWelcome},
                                   {kCreateFileSystem, kCreateDrive},
                                   {kCreateSize, kCreateFileSystem},
                                   {kCreateLabel, kCreateSize},
                                   {kCreateConfirm, kCreateLabel}};

// N is deduced from the table, so both tables use the same search. A page without an entry gives
// -1, which the callers take as "stay here".
template <size_t N>
int Step(const PageStep (&steps)[N], int page) {
  for (const PageStep& s : steps)
    if (s.from == page) return s.to;
  return -1;
}

// The values are matched by position, so their order has to follow the declaration of
// NewPartitionRoad, above all in the run of numbers and flags at the end.
constexpr NewPartitionRoad kCreateRoad{kCreateWelcome, kCreateDrive, kCreateFileSystem, kCreateSize, kCreateLabel,
                                       kCreateConfirm, CreateNextPage, CreateBackPage, &kCreateDriveTexts,
                                       0, kMsgBadSizeText, kMsgBadSizeCaption, kMsgNoPlanText, kMsgNoPlanCaption,
                                       true, true, true};

TLabel* Prompt(TForm* page, const char* name, int left, int top, int width, const char* text) {
  auto* label = MakeControl<TLabel>(page, page, name, left, top, width, 13);
  label->SetTransparent(true);
  label->SetCaption(text);
  return label;
}

TRadioButton* Choice(TForm* page, const char* name, int top, const char* text) {
  auto* b = MakeControl<TRadioButton>(page, page, name, 32, top, 320, 17);
  b->SetCaption(text);
  b->SetTabStop(true);
  return b;
}

// Without bevel, caption or a colour of its own, the panel shows nothing but the map placed in it.
TPanel* MapHost(TForm* page, const char* name, int top) {
  auto* host = MakeControl<TPanel>(page, page, name, kTextLeft, top, kTextWidth, 30);
  host->SetBevelOuter(TBevelCut::bvNone);
  host->SetCaption("");
  host->SetParentColor(true);
  return host;
}

// The disk number is the one shown to the user, counted from 1, so callers pass the index plus
// one. With no disk chosen, the index -1 becomes 0.
void ErrorBox(int text, int caption, int diskNumber) {
  Application->MessageBox(FormatMessage(MessageText(text), {diskNumber}), MessageText(caption), MB_OK | MB_ICONERROR);
}

}  // namespace

int CreateNextPage(int page) { return Step(kNextSteps, page); }
int CreateBackPage(int page) { return Step(kBackSteps, page); }

// ---- pages ----

TfrmCreateWelcome::TfrmCreateWelcome(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmCreateWelcome");
  lblPageHeader->SetCaption("Create new partition");
  // The three labels are kept as members because the Analyze wizard's welcome page derives from
  // this one and rewords, hides or moves them.
  lblIntro = AddText("lblIntro", kTextLeft, 44, kTextWidth, 30,
                     "This wizard will help you create a new partition on your hard drive.");
  lblNotice = AddText("lblNotice", kTextLeft, 84, kTextWidth, 60,
                      "IMPORTANT! You need to know that creating a new partition can possibly change the drive "
                      "letters of existing drives. The Tesselor utility will help you manage drive letter changes.");
  lblHints = AddText("lblHints", kTextLeft, 160, kTextWidth, 30, "Click Hints at any time for helpful information.");
}

TfrmCreateFS::TfrmCreateFS(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmCreateFS");
  lblPageHeader->SetCaption("Select file system type");
  lblPrompt = AddText("lblPrompt", kTextLeft, 40, kTextWidth, 44,
                      "Select the file system type that you want for your new partition. FAT is recommended since "
                      "it is compatible with most operating systems.");
  btnFAT = Choice(this, "btnFAT", 96, "FAT (recommended)");
  btnFAT32 = Choice(this, "btnFAT32", 120, "FAT32 (Windows 98, Windows 95B, OSR2 or later)");
  btnNTFS = Choice(this, "btnNTFS", 144, "NTFS (Windows NT only)");
  btnLinux = Choice(this, "btnLinux", 168, "Ext2 (Linux only)");
  btnHPFS = Choice(this, "btnHPFS", 192, "HPFS (OS/2 only)");
  // One button is checked from the start, so GetFsType has a choice to work with even if the user
  // changes nothing.
  btnFAT->SetChecked(true);
  OnShow = [this](TObject* s) { FormShow(s); };
}

uint8_t TfrmCreateFS::GetFsType() const {
  // The states are passed by position, in the reverse of their order on the page: HPFS first and
  // FAT last.
  return ChosenFsType(btnHPFS->Checked(), btnLinux->Checked(), btnNTFS->Checked(), btnFAT32->Checked(),
                      btnFAT->Checked());
}

std::string TfrmCreateFS::GetFsTypeName() const {
  // The name of each type the page offers; ext2's is a catalogue text.
  constexpr std::pair<uint8_t, const char*> kNames[] = {{model::FST_HPFS, "HPFS"},
                                                         {model::FST_EXT2, nullptr},
                                                         {model::FST_NTFS, "NTFS"},
                                                         {model::FST_FAT32, "FAT32"},
                                                         {model::FST_FAT, "FAT"}};
  // A null name sends the lookup to the message catalogue; a type that is not in the table gives
  // an empty string.
  for (const auto& [type, name] : kNames)
    if (type == GetFsType()) return name != nullptr ? std::string(name) : MessageText(kMsgExt2);
  return "";
}

void TfrmCreateFS::FormShow(TObject*) {
  // Focus goes to the checked button, so that the keyboard starts from the present choice when the
  // user comes back to the page.
  for (TRadioButton* b : {btnFAT, btnFAT32, btnNTFS, btnLinux, btnHPFS})
    if (b->Checked()) Focus(b);
}

TfrmCreateSize::TfrmCreateSize(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmCreateSize");
  lblPageHeader->SetCaption("Select partition size");
  lblPrompt = AddText("lblPrompt", kTextLeft, 40, kTextWidth, 44,
                      "Enter the size of the partition. Kelvane calculated a recommended size, which you can "
                      "accept or change.");
  Prompt(this, "lblMinSizePrompt", 32, 104, 150, "Minimum size (MB)");
  lblMinSize = Prompt(this, "lblMinSize", 200, 104, 100, "");
  Prompt(this, "lblMaxSizePrompt", 32, 128, 150, "Maximum size (MB)");
  lblMaxSize = Prompt(this, "lblMaxSize", 200, 128, 100, "");
  Prompt(this, "lblSizePrompt", 32, 168, 150, "Size for new partition");
  edtSize = MakeControl<TEdit>(this, this, "edtSize", 200, 164, 80, 21);
  edtSize->SetTabStop(true);
  Prompt(this, "lblSizeMB", 286, 168, 30, "MB");
  OnShow = [this](TObject* s) { FormShow(s); };
}

void TfrmCreateSize::FormShow(TObject*) {
  // Drive, Type and Reserve must be set before the page is shown. Failed starts as true and is
  // cleared once a range is known, so the early exit needs no further step.
  Failed = true;
  const int result = Drive != nullptr ? Drive->GetNewPartitionRange(0, Reserve, Type, 0, &Minimum, &Maximum,
                                                                    &Recommended)
                                      : 0;
  // Only 1 counts as success. A null drive gives 0 and takes the same exit, with disk number 0 in
  // the message.
  if (result != 1) {
    ErrorBox(kMsgNoRoomText, kMsgNoRoomCaption, Drive != nullptr ? Drive->GetIndex() + 1 : 0);
    return;
  }
  Failed = false;
  // Each showing replaces what was typed with the recommended size, since the disk or file system
  // may have changed and the range with it.
  edtSize->SetText(MBText(Recommended));
  lblMinSize->SetCaption(MBText(Minimum));
  lblMaxSize->SetCaption(MBText(Maximum));
  Focus(edtSize);
  edtSize->SelectAll();
}

TfrmCreateLabel::TfrmCreateLabel(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmCreateLabel");
  lblPageHeader->SetCaption("Partition label");
  lblPrompt = AddText("lblPrompt", kTextLeft, 40, kTextWidth, 58,
                      "Adding a descriptive label to your new partition is helpful to recognize how the drive is "
                      "used. Some common labels are DATA, BACKUP, APPS, or GAMES.");
  Prompt(this, "lblLabelPrompt", 32, 120, 200, "Label for new partition");
  edtLabel = MakeControl<TEdit>(this, this, "edtLabel", 32, 138, 200, 21);
  edtLabel->SetTabStop(true);
  // This is a starting value; FormShow sets the limit for the file system actually chosen.
  edtLabel->MaxLength = LabelMaxLength(model::FST_FAT);
  // Upper case only.
  edtLabel->OnChange = [this](TObject*) {
    // SetText may raise OnChange again. The second pass finds the text already in upper case and
    // returns, which ends the recursion: "Data" becomes "DATA", and "DATA" is left alone.
    std::string text = edtLabel->Text();
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for accented letters.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text == edtLabel->Text()) return;
    // The caret is saved and restored because replacing the text may move it, which would disturb
    // typing in the middle of a label.
    const int caret = edtLabel->SelStart();
    edtLabel->SetText(text);
    edtLabel->SetSelStart(caret);
  };
  OnShow = [this](TObject* s) { FormShow(s); };
}

void TfrmCreateLabel::FormShow(TObject*) {
  Focus(edtLabel);
  // The limit depends on the file system, so a label typed earlier may now be too long and is cut.
  // With a limit of 11, a label of 15 characters keeps its first 11.
  edtLabel->MaxLength = LabelMaxLength(Type);
  if (edtLabel->Text().size() > static_cast<size_t>(edtLabel->MaxLength))
    edtLabel->SetText(edtLabel->Text().substr(0, static_cast<size_t>(edtLabel->MaxLength)));
}

TfrmCreateConfirm::TfrmCreateConfirm(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmCreateConfirm");
  lblPageHeader->SetCaption("Confirm creation of new partition");
  AddText("lblIntro", kTextLeft, 34, kTextWidth, 28,
          "You have chosen to create a new partition with the following characteristics:");
  constexpr int valueLeft = 150, firstRow = 66, rowHeight = 15;
  const char* prompts[] = {"Create on disk #", "Size", "Label", "File system type"};
  // Pointers to the members let one loop create and store the four labels; the three arrays must
  // keep the same order. The rows stand at 66, 81, 96 and 111, and the last ends at 124, above
  // "Current" at 130.
  TLabel** values[] = {&lblDrive, &lblSize, &lblLabel, &lblFileSystemType};
  const char* names[] = {"lblDrive", "lblSize", "lblLabel", "lblFileSystemType"};
  for (int i = 0; i < 4; ++i) {
    Prompt(this, (std::string(names[i]) + "Prompt").c_str(), 32, firstRow + i * rowHeight, 110, prompts[i]);
    *values[i] = Prompt(this, names[i], valueLeft, firstRow + i * rowHeight, 200, "");
  }
  Prompt(this, "lblCurrent", kTextLeft, 130, 100, "Current");
  pnlCurrent = MapHost(this, "pnlCurrent", 144);
  lblNew = Prompt(this, "lblNew", kTextLeft, 180, 100, "New");
  pnlNew = MapHost(this, "pnlNew", 194);
  // Takes the same place as lblNew and pnlNew. FormShow makes either this text or the preview
  // visible.
  lblNoPlan = AddText("lblNoPlan", kTextLeft, 180, kTextWidth, 56, "");
  lblNoPlan->Hide();
  lblContinue->SetCaption("Click Finish to create the partition.");
  OnShow = [this](TObject* s) { FormShow(s); };
  SetMapHintTiming();
}

// Works from the fields that ShowRoadPage filled in. It asks the drive for a planned layout, has
// it validated, then shows either the new map or the reason why there is none, and frees the plan
// on both paths.
void TfrmCreateConfirm::FormShow(TObject*) {
  lblDrive->SetCaption(std::to_string(DriveIndex + 1));
  lblSize->SetCaption(SizeText + MessageText(SizeSuffixId));
  lblLabel->SetCaption(LabelText);
  lblFileSystemType->SetCaption(TypeName);
  // Each map is created at the first showing and then reused, so showing the page again does not
  // put a second one in the panel.
  if (CurrentMap == nullptr) CurrentMap = new TDriveMap(pnlCurrent);
  if (NewMap == nullptr) NewMap = new TDriveMap(pnlNew);
  model::VDrive* drive = Engine != nullptr ? Engine->GetDrive(static_cast<size_t>(DriveIndex)) : nullptr;
  // Starts as null because the failure path passes it to FreeLayout whether or not a plan was
  // made.
  model::VLayoutNode* planned = nullptr;
  // The null test comes first, so the preview is not called without a drive. Any return other than
  // 1 is a failure.
  Failed = drive == nullptr ||
           drive->PreviewNewPartition(Bootable, Reserve, Type, BootCode, Sectors, LabelText.c_str(), &planned) != 1;
  // A preview the model would refuse at Finish is no preview.
  const KVRET refused = Failed ? KV_OK : model::ValidateLayoutPlan(*drive, planned);
  // When the preview itself failed, refused is still KV_OK. Below, a value other than KV_OK
  // therefore means that the validation gave the reason.
  Failed = Failed || refused != KV_OK;
  lblNew->SetVisible(!Failed);
  pnlNew->SetVisible(!Failed);
  lblNoPlan->SetVisible(Failed);
  // The disk as it is, with a preview or without.
  if (drive != nullptr) CurrentMap->ShowDisk(Engine, DriveIndex);
  if (Failed) {
    model::VDrive::FreeLayout(planned);
    ErrorBox(NoPlanTextId, NoPlanCaptionId, DriveIndex + 1);
    // The page keeps saying why, after the box.
    std::string why = FormatMessage(MessageText(NoPlanTextId), {DriveIndex + 1});
    // Blank lines suit a message box but not this label, so each pair of line breaks becomes a
    // space: "A.\n\nB." turns into "A. B.". The search starts over after each replacement, until
    // no pair is left.
    for (size_t at = why.find("\n\n"); at != std::string::npos; at = why.find("\n\n"))
      why.replace(at, 2, " ");
    if (refused != KV_OK)
      why += " (" + std::string(model::GetErrorText(model::ToEngineCode(refused))) + ")";
    lblNoPlan->SetCaption(why);
    lblContinue->SetCaption(kNoPlanContinue);
    return;
  }
  // The size the partition will have, which the planner rounds to a cylinder.
  for (const model::VLayoutNode* n = planned; n != nullptr; n = n->next)
    if (n->partition == nullptr && !n->IsFree() && !n->IsExtended())
      lblSize->SetCaption(MBText(n->size) + MessageText(SizeSuffixId));
  NewMap->ShowLayout(Engine, DriveIndex, planned);
  // The size and the map have both been taken from the plan by now; it must not be used after
  // this.
  model::VDrive::FreeLayout(planned);
}

// ---- what the Create and New OS wizards share ----

TfrmNewPartitionWizard::TfrmNewPartitionWizard(TComponent* owner, CI_SELECTION* selection,
                                               const NewPartitionRoad& road)
    : TfrmBaseWizard(owner, kKelvaneWizardCaptions),
      engine_(selection != nullptr ? selection->engine : nullptr),
      road_(road) {}

// Runs once the pages have been added, because it fills the list on the drive page. The help
// contexts are indexed by page number.
void TfrmNewPartitionWizard::StartRoad(const int* helpContexts) {
  SetFirstPageButtons();
  if (engine_ != nullptr)
    FillDriveList(*RoadDrivePage()->lstDrives, *engine_, *road_.driveTexts, LimitsVariant::kStandard);
  HelpContext = helpContexts[road_.welcome];
  Application->SetScreenCursor(crDefault);
}

void TfrmNewPartitionWizard::ShowAdvanced() {
  if (engine_ != nullptr) RunAdvancedOptions(*this, *engine_, RoadDrivePage()->ChosenDrive(), *road_.driveTexts, true);
}

// Null when there is no engine or no disk is chosen; callers have to test for it.
model::VDrive* TfrmNewPartitionWizard::ChosenDrive() const {
  const int index = RoadDrivePage()->ChosenDrive();
  return engine_ != nullptr && index >= 0 ? engine_->GetDrive(static_cast<size_t>(index)) : nullptr;
}

// The answers are read from the pages again each time, so a change made after going back reaches
// the later pages. The same reserve goes to the size page and the confirmation, so the range and
// the preview reckon alike.
void TfrmNewPartitionWizard::ShowRoadPage(int slot) {
  model::VDrive* drive = ChosenDrive();
  const uint8_t type = RoadFileSystemPage()->GetFsType();
  const uint32_t reserve = drive != nullptr ? PlanningReserve(*drive) : 0;
  if (slot == road_.size) {
    TfrmCreateSize* page = RoadSizePage();
    page->Drive = drive;
    page->Type = type;
    page->Reserve = reserve;
  } else if (slot == road_.confirm) {
    TfrmCreateConfirm* page = RoadConfirmPage();
    page->Engine = engine_;
    page->DriveIndex = RoadDrivePage()->ChosenDrive();
    page->Type = type;
    page->BootCode = OsCode();
    page->Reserve = reserve;
    // Depends on the range stored in the size page, so that page must have been shown successfully
    // before the confirmation.
    page->Sectors = RequestedSectors();
    page->SizeText = RoadSizePage()->edtSize->Text();
    page->LabelText = RoadLabelPage()->edtLabel->Text();
    page->TypeName = RoadFileSystemPage()->GetFsTypeName();
  }
  // The hook runs before ShowPage because showing the page triggers its FormShow, which already
  // needs the prepared values.
  PreparePage(slot);
  ShowPage(slot);
}

void TfrmNewPartitionWizard::btnNextClick(TObject*) {
  const int page = CurrentTag();
  // The confirmation keeps its buttons, because a failed creation leaves the user on that page.
  if (page != road_.confirm) SetMiddlePageButtons();
  if (page == road_.drive) {
    // No disk chosen, or a read-only one: the page stays.
    if (engine_ == nullptr || RoadDrivePage()->ChosenDrive() < 0 ||
        RefuseReadOnlyDrive(*engine_, RoadDrivePage()->ChosenDrive(), *road_.driveTexts))
      return;
  } else if (page == road_.size) {
    // A refused size leaves the page as it is. The focus returns to the edit field only if the
    // road asks for it and the field can take it.
    if (!CheckSize()) {
      TEdit* edit = RoadSizePage()->edtSize;
      if (road_.refocusSize && edit->CanFocus()) edit->SetFocus();
      return;
    }
  } else if (page == road_.label) {
    if (!CheckLabel()) return;
  } else if (page == road_.confirm) {
    // A confirmation whose preview failed has nothing to finish; a failed create keeps it.
    if (RoadConfirmPage()->Failed) return;
    if (road_.hourglassOnFinish) Application->SetScreenCursor(crHourGlass);
    const bool created = CreatePartition();
    if (road_.hourglassOnFinish) Application->SetScreenCursor(crDefault);
    // The wizard closes only after success; otherwise the user can still go back and change the
    // settings.
    if (created) Close();
    return;
  }
  const int next = road_.next(page);
  if (next < 0) return;
  // Each confirmation is a page of its own, with maps of its own.
  if (next == road_.confirm) RenewConfirmPage();
  ShowRoadPage(next);
  // FormShow has already run inside ShowRoadPage, so Failed belongs to the present disk and file
  // system. The road decides whether the user lands on the disk page or one step back.
  if (next == road_.size && RoadSizePage()->Failed) {
    if (road_.noRoomToDrive) ShowPage(road_.drive);
    else btnBackClick(this);
  } else if (next == road_.confirm) {
    // The buttons are set before Next is turned off for a failed preview; in the other order,
    // setting them could enable it again.
    SetLastPageButtons();
    if (RoadConfirmPage()->Failed) btnNext->SetEnabled(false);
  }
}

void TfrmNewPartitionWizard::btnBackClick(TObject*) {
  // The middle-page buttons are set first, and reaching the welcome page then replaces them with
  // those of the first page.
  SetMiddlePageButtons();
  const int back = road_.back(CurrentTag());
  if (back < 0) return;
  ShowRoadPage(back);
  if (back == road_.welcome) SetFirstPageButtons();
}

// The limits are read back from the captions rather than from the sector fields, so the entry is
// compared with the numbers the user sees. With 10 and 500 shown, both 10 and 500 pass, while 501
// brings up the message. Text that cannot be read returns false without this message.
bool TfrmNewPartitionWizard::CheckSize() {
  const TfrmCreateSize* page = RoadSizePage();
  double minimum = 0, maximum = 0, size = 0;
  if (!ReadMB(page->lblMinSize->Caption(), minimum) || !ReadMB(page->lblMaxSize->Caption(), maximum) ||
      !ReadMB(page->edtSize->Text(), size))
    return false;
  if (minimum <= size && size <= maximum) return true;
  Application->MessageBox(FormatMessage(MessageText(road_.badSizeText), {size, minimum, maximum}),
                          MessageText(road_.badSizeCaption), MB_OK | MB_ICONERROR);
  return false;
}

// Both the preview and CreatePartition take their size from here, so they ask for the same number
// of sectors. Text that cannot be read gives 0.
uint32_t TfrmNewPartitionWizard::RequestedSectors() const {
  const TfrmCreateSize* page = RoadSizePage();
  double mb = 0;
  if (!ReadMB(page->edtSize->Text(), mb)) return 0;
  return NewPartitionSectors(WholeMBSectors(mb), page->Minimum, page->Maximum);
}

// Reads the answers from the pages rather than from the confirmation's copies. It reports a
// failure itself, a null drive included, so the caller needs just the result.
bool TfrmNewPartitionWizard::CreatePartition() {
  model::VDrive* drive = ChosenDrive();
  if (drive != nullptr && drive->CreateNewPartition(road_.bootable, 0, RoadFileSystemPage()->GetFsType(), OsCode(),
                                                    RequestedSectors(), RoadLabelPage()->edtLabel->Text().c_str()) == 1)
    return true;
  ErrorBox(road_.noPlanText, road_.noPlanCaption, RoadDrivePage()->ChosenDrive() + 1);
  return false;
}

// ---- the wizard ----

TfrmCreate::TfrmCreate(TComponent* owner, CI_SELECTION* selection)
    : TfrmNewPartitionWizard(owner, selection, kCreateRoad) {
  SetUniqueName(this, "frmCreate");
  SetCaption("Create new partition");
  imgMain->Picture = art::CreateWizardPicture();
  AddPage<TfrmCreateWelcome>(kCreateHelpContexts[kCreateWelcome]);
  AddPage<TfrmCreateDrive>(kCreateHelpContexts[kCreateDrive]);
  AddPage<TfrmCreateFS>(kCreateHelpContexts[kCreateFileSystem]);
  AddPage<TfrmAdvanced>(kCreateHelpContexts[kCreateAdvanced]);
  AddPage<TfrmCreateSize>(kCreateHelpContexts[kCreateSize]);
  AddPage<TfrmCreateLabel>(kCreateHelpContexts[kCreateLabel]);
  AddPage<TfrmCreateConfirm>(kCreateHelpContexts[kCreateConfirm]);
  // The drive page merely passes the click on; the wizard holds the engine that the advanced
  // options work with.
  DrivePage()->OnAdvanced = [this](TObject*) { ShowAdvanced(); };
  ShowPage(kCreateWelcome);
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

TfrmCreate::~TfrmCreate() {
  // The pointer may already belong to a later Create wizard, which must keep it.
  if (g_current == this) g_current = nullptr;
}

TfrmCreate* TfrmCreate::Current() { return g_current; }

void TfrmCreate::FormCreate(TObject*) {
  // Set before StartRoad, so that Current() already answers while the drive list is being filled.
  g_current = this;
  StartRoad(kCreateHelpContexts);
}

void TfrmCreate::PreparePage(int slot) {
  // The label page's FormShow takes its length limit from Type, so the file system has to be
  // passed on before the page is shown.
  if (slot == kCreateLabel) LabelPage()->Type = FileSystemPage()->GetFsType();
}

// After a failed preview the page's lblContinue tells the user to go back, and FormShow does not
// reset it. A new page brings back the "Click Finish" text.
void TfrmCreate::RenewConfirmPage() { RenewPage<TfrmCreateConfirm>(kCreateConfirm); }

// The return value tells whether the text could be converted, so callers must test it before they
// use mb.
bool TfrmCreate::ReadMB(const std::string& text, double& mb) const {
  return ConvertOrShow([&] { mb = MBOfText(text); });
}

bool TfrmCreate::CheckLabel() {
  std::string text = LabelPage()->edtLabel->Text();
  // The check receives a pointer and may change the text. The result goes back into the field only
  // on success, so a refused label stays as it was typed.
  const KVRET error = CheckLabelText(&text, FileSystemPage()->GetFsType());
  if (error != KV_OK) {
    kvUiBridge().ShowError(error, CI_ERROR_SEVERITY, 0, 0, 0);
    return false;
  }
  LabelPage()->edtLabel->SetText(text);
  return true;
}

}  // namespace ui
