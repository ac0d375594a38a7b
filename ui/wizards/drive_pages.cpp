/*
 * Builds the wizard pages on which a hard disk is chosen, and the modal dialog that sets how far a
 * wizard may move or shrink each partition of that disk. FillDriveList gives every disk in the
 * list its default limits, and the value stored with a row leads back to the disk in the model.
 * RunAdvancedOptions then prepares the dialog for one disk, fills its rows and shows it. The
 * limits live in the partitions' file system objects: the dialog's handlers read them from there
 * and write each change straight back, so there is nothing to collect when it closes. The engine
 * and disk number must be set before a row is looked up, because every lookup goes through them.
 */
#include "ui/wizards/drive_pages.h"

#include "ui/controls/message_catalogue.h"
#include "ui/controls/placement.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlayout.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/drivemap.h"

namespace ui {

using namespace platform::forms;

namespace {

constexpr int kMsgResetText = 1177, kMsgResetCaption = 1161;
// Left edges of the columns, counted from the list's own left edge. The headings and the list's
// column positions both use them, so text and heading stay in line: with the list at 16, the size
// heading starts at 16 + 60 = 76.
constexpr int kDriveColumns[] = {4, 60, 155};
constexpr int kPartitionColumns[] = {4, 60, 178, 256, 330, 400};
constexpr const char* kPartitionHeaders[] = {"Volume", "Type", "Size MB", "Used MB", "Free MB", "Pri/Log"};

// Each heading starts 80 wide; a caller with a longer text widens the label afterwards.
TLabel* Header(TForm* form, const char* name, int left, int top, const char* text) {
  auto* label = MakeControl<TLabel>(form, form, name, left, top, 80, 13);
  label->SetTransparent(true);
  label->SetCaption(text);
  return label;
}

}  // namespace

// ---- TfrmCreateDrive ----

TfrmCreateDrive::TfrmCreateDrive(TComponent* owner, const std::string& prompt) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmCreateDrive");
  lblPageHeader->SetCaption("Select hard drive");
  lblPrompt = AddText("lblPrompt", 16, 40, 340, 30, prompt);
  constexpr int listLeft = 16, listTop = 96;
  lblDiskHeader = Header(this, "lblDiskHeader", listLeft + kDriveColumns[0], listTop - 16, "Disk #");
  lblSizeHeader = Header(this, "lblSizeHeader", listLeft + kDriveColumns[1], listTop - 16, "Size");
  lblLettersHeader = Header(this, "lblLettersHeader", listLeft + kDriveColumns[2], listTop - 16, "Drive letters");
  lstDrives = MakeControl<TColumnList>(this, this, "lstDrives", listLeft, listTop, 340, 108);
  // The list numbers its columns from 1, the array from 0.
  for (int n = 1; n <= 3; ++n) lstDrives->SetPos(n, kDriveColumns[n - 1]);
  lstDrives->SetTabStop(true);
  btnAdvanced = MakeControl<TButton>(this, this, "btnAdvanced", 258, 212, 98, 25);
  btnAdvanced->SetCaption("&Advanced...");
  btnAdvanced->SetTabStop(true);
  btnAdvanced->OnClick = [this](TObject* s) { btnAdvancedClick(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
}

void TfrmCreateDrive::FormShow(TObject*) {
  Focus(lstDrives);
}

// The page only passes the click on to whoever set OnAdvanced; with no handler set, nothing
// happens.
void TfrmCreateDrive::btnAdvancedClick(TObject*) {
  if (OnAdvanced) OnAdvanced(this);
}

TfrmNewOSDrive::TfrmNewOSDrive(TComponent* owner)
    : TfrmCreateDrive(owner, "Select the physical hard drive where the new operating system will be installed.") {
  // The base constructor has already named the form frmCreateDrive, so the page's own name has to
  // be set after it.
  SetUniqueName(this, "frmNewOSDrive");
}

TfrmRebalanceDrive::TfrmRebalanceDrive(TComponent* owner)
    : TfrmCreateDrive(owner, "Select the physical hard drive that will have its free space redistributed.") {
  SetUniqueName(this, "frmRebalanceDrive");
  lblPageHeader->SetCaption("Select hard drive to redistribute");
}

TfrmReclaimChooseDrive::TfrmReclaimChooseDrive(TComponent* owner)
    : TfrmCreateDrive(owner,
                      "Select the physical hard drive for reclaiming wasted space. Kelvane will attempt to reclaim "
                      "wasted space on the selected drive.") {
  SetUniqueName(this, "frmReclaimChooseDrive");
}

// Refills the list and puts every disk's limits back to the variant's defaults, so calling it
// again discards what was chosen in the advanced dialog. Each row stores the disk's index in the
// engine, because a missing disk is skipped and rows and indexes can then differ: with disks 0 and
// 2 present, rows 0 and 1 hold the values 0 and 2.
void FillDriveList(TColumnList& list, model::VEngine& engine, const DrivePageTexts& texts, LimitsVariant variant) {
  list.Items.Clear();
  for (size_t d = 0; d < engine.GetDriveCount(); ++d) {
    model::VDrive* drive = engine.GetDrive(d);
    if (drive == nullptr) continue;
    SetDefaultWizardLimits(*drive, variant);
    list.Add(DriveListRow(*drive, texts.mbSuffix), static_cast<int>(d));
  }
  // The first disk starts selected; an empty list is left without a selection.
  if (list.Items.Count() > 0) list.SetItemIndex(0);
}

// A negative index means no disk is chosen. It is tested before the cast, which would turn -1 into
// a huge unsigned index. Without a disk the result is false and no message appears.
bool RefuseReadOnlyDrive(model::VEngine& engine, int driveIndex, const DrivePageTexts& texts) {
  const model::VDrive* drive = driveIndex >= 0 ? engine.GetDrive(static_cast<size_t>(driveIndex)) : nullptr;
  return drive != nullptr && ShowInfoIfTrue(drive->IsReadOnly(), MessageText(texts.readOnly));
}

// ---- TfrmAdvanced ----

TfrmAdvanced::TfrmAdvanced(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmAdvanced");
  SetCaption("Advanced options");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  BorderIcons = biSystemMenu;
  SetClientSize(kClientWidth, kClientHeight);
  lblContinue->Hide();
  lblPageHeader->SetWidth(480);

  constexpr int listLeft = 8, listTop = 52, width = kClientWidth - 16;
  for (int n = 0; n < 6; ++n)
    Header(this, ("lblHeader" + std::to_string(n + 1)).c_str(), listLeft + kPartitionColumns[n], listTop - 16,
           kPartitionHeaders[n]);
  lstPartitions = MakeControl<TColumnList>(this, this, "lstPartitions", listLeft, listTop, width, 100);
  for (int n = 1; n <= 6; ++n) lstPartitions->SetPos(n, kPartitionColumns[n - 1]);
  lstPartitions->SetTabStop(true);
  lblDriveMapPrompt = Header(this, "lblDriveMapPrompt", listLeft, 160, "Disk map");
  pnlCurrent = MakeControl<TPanel>(this, this, "pnlCurrent", listLeft, 176, width, 34);
  pnlCurrent->SetBevelOuter(TBevelCut::bvNone);
  pnlCurrent->SetCaption("");
  pnlCurrent->SetParentColor(true);

  chkAllowMove = MakeControl<TCheckBox>(this, this, "chkAllowMove", listLeft, 220, 260, 17);
  chkAllowMove->SetCaption("&Allow wizard to move partition");
  chkAllowResize = MakeControl<TCheckBox>(this, this, "chkAllowResize", listLeft, 242, 260, 17);
  chkAllowResize->SetCaption("Allow wizard to r&esize partition");
  lblMinSizePrompt = Header(this, "lblMinSizePrompt", 28, 270, "Recommended Min. size:");
  lblMinSizePrompt->SetWidth(130);
  edtMinSizeMB = MakeControl<TEdit>(this, this, "edtMinSizeMB", 160, 266, 70, 21);
  edtMinSizeMB->SetTabStop(true);
  lblMinSizeMB = Header(this, "lblMinSizeMB", 236, 270, "MB");
  lblRangePrompt = Header(this, "lblRangePrompt", 28, 294, "Valid range:");
  lblRange = Header(this, "lblRange", 160, 294, "");
  lblRange->SetWidth(200);

  btnHints = MakeControl<TButton>(this, this, "btnHints", 8, 318, 75, 25);
  btnHints->SetCaption("&Hints");
  btnReset = MakeControl<TButton>(this, this, "btnReset", 352, 318, 75, 25);
  btnReset->SetCaption("&Reset");
  btnOk = MakeControl<TButton>(this, this, "btnOk", 432, 318, 75, 25);
  btnOk->SetCaption("&Close");
  btnOk->SetDefault(true);
  for (TButton* b : {btnHints, btnReset, btnOk}) b->SetTabStop(true);

  lstPartitions->OnClick = [this](TObject* s) { lstPartitionsClick(s); };
  chkAllowMove->OnClick = [this](TObject* s) { chkAllowMoveClick(s); };
  chkAllowResize->OnClick = [this](TObject* s) { chkAllowResizeClick(s); };
  edtMinSizeMB->OnExit = [this](TObject* s) { edtMinSizeMBExit(s); };
  btnReset->OnClick = [this](TObject* s) { btnResetClick(s); };
  btnOk->OnClick = [this](TObject* s) { btnOkClick(s); };
  btnHints->OnClick = [this](TObject* s) { btnHintsClick(s); };
  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  SetMapHintTiming();
}

void TfrmAdvanced::FormCreate(TObject*) { HelpContext = kHelpContext; }

void TfrmAdvanced::FormShow(TObject*) {
  if (!AllowMoveShown) chkAllowMove->Hide();
  // The map is built on the first show only. It gets a copy of the layout just for Rebuild; the
  // copy belongs to this function and is freed here.
  if (Map == nullptr && Engine != nullptr) {
    Map = new TDriveMap(pnlCurrent);
    Map->Engine = Engine;
    // DiskNumber counts from 1 as the user sees it, the engine from 0: disk 1 is index 0.
    Map->DriveIndex = DiskNumber - 1;
    const model::VDrive* drive = Engine->GetDrive(static_cast<size_t>(DiskNumber - 1));
    model::VLayoutNode* layout = drive != nullptr ? drive->CopyLayout() : nullptr;
    Map->Layout = layout;
    Map->Rebuild();
    // Detached before the copy is freed, so the map keeps no pointer to released nodes.
    Map->Layout = nullptr;
    model::VDrive::FreeLayout(layout);
  }
  Focus(lstPartitions);
}

// Turns a list row into its partition through the partition index stored with the row. It gives
// null without an engine or disk, or when the row's value is negative, so callers test the result
// first.
model::VPartition* TfrmAdvanced::RowPartition(int row) const {
  const model::VDrive* drive = Engine != nullptr ? Engine->GetDrive(static_cast<size_t>(DiskNumber - 1)) : nullptr;
  const int index = lstPartitions->GetVal(row);
  return drive != nullptr && index >= 0 ? drive->GetPartition(static_cast<size_t>(index)) : nullptr;
}

void TfrmAdvanced::EnableMinimum(bool enabled) {
  for (TControl* c : std::initializer_list<TControl*>{lblRange, lblRangePrompt, lblMinSizePrompt, edtMinSizeMB,
                                                      lblMinSizeMB})
    c->SetEnabled(enabled);
  edtMinSizeMB->SetColor(enabled ? clWindow : clInactiveCaptionText);
}

// Loads the selected partition's stored limits into the controls. The other handlers also call it
// after a change, to show what the model now holds.
void TfrmAdvanced::lstPartitionsClick(TObject*) {
  const model::VPartition* p = RowPartition(kCurrentLine);
  if (p == nullptr || p->GetFileSystem() == nullptr) return;
  const model::VFileSystem& fs = *p->GetFileSystem();
  int32_t flags = 0;
  uint32_t minimum = 0;
  fs.GetWizardLimits(&flags, &minimum);
  // The stored flags are prohibitions while the boxes are permissions, so a box is checked when
  // its bit is clear.
  chkAllowMove->SetChecked((flags & model::WIZ_NO_MOVE) == 0);
  chkAllowResize->SetChecked((flags & model::WIZ_NO_RESIZE) == 0);
  EnableMinimum(chkAllowResize->Checked());
  // No null test is needed: RowPartition has just found a partition through this same engine and
  // disk.
  const model::VDrive* drive = Engine->GetDrive(static_cast<size_t>(DiskNumber - 1));
  const AdvancedRange range =
      AdvancedRangeFor(fs.GetUsedSectors(), drive->GetCylinderSize(), fs.GetType(), minimum, p->GetSize());
  lblRange->SetCaption(AdvancedRangeText(range.low, p->GetSize()));
  // The edit shows the value worked out for the range, not the stored minimum as such.
  edtMinSizeMB->SetText(MBText(range.shown));
}

// Flags and minimum are stored together, so both are read first and only the move bit is changed.
// If both prohibitions are set, checking the box clears WIZ_NO_MOVE and leaves WIZ_NO_RESIZE and
// the minimum as they were.
void TfrmAdvanced::chkAllowMoveClick(TObject*) {
  const model::VPartition* p = RowPartition(kCurrentLine);
  if (p == nullptr || p->GetFileSystem() == nullptr) return;
  int32_t flags = 0;
  uint32_t minimum = 0;
  p->GetFileSystem()->GetWizardLimits(&flags, &minimum);
  flags = chkAllowMove->Checked() ? flags & ~model::WIZ_NO_MOVE : flags | model::WIZ_NO_MOVE;
  p->GetFileSystem()->SetWizardLimits(flags, minimum);
}

void TfrmAdvanced::chkAllowResizeClick(TObject*) {
  const model::VPartition* p = RowPartition(kCurrentLine);
  if (p != nullptr && p->GetFileSystem() != nullptr) {
    int32_t flags = 0;
    uint32_t minimum = 0;
    p->GetFileSystem()->GetWizardLimits(&flags, &minimum);
    flags = chkAllowResize->Checked() ? flags & ~model::WIZ_NO_RESIZE : flags | model::WIZ_NO_RESIZE;
    p->GetFileSystem()->SetWizardLimits(flags, minimum);
  }
  // Runs even when no partition was found, so the minimum fields always follow the box.
  EnableMinimum(chkAllowResize->Checked());
}

// Takes the typed minimum when the focus leaves the edit, keeping the flags as stored.
void TfrmAdvanced::edtMinSizeMBExit(TObject*) {
  const model::VPartition* p = RowPartition(kCurrentLine);
  if (p == nullptr || p->GetFileSystem() == nullptr) return;
  int32_t flags = 0;
  uint32_t minimum = 0;
  p->GetFileSystem()->GetWizardLimits(&flags, &minimum);
  // A text that is no number leaves the stored minimum as it was.
  if (ConvertOrShow([&] { minimum = WholeMBSectors(edtMinSizeMB->Text()); }))
    p->GetFileSystem()->SetWizardLimits(flags, minimum);
  // Reloads in either case, so a text that could not be converted is replaced by the value from
  // the stored minimum.
  lstPartitionsClick(lstPartitions);
}

void TfrmAdvanced::btnResetClick(TObject*) {
  const int answer = Application->MessageBox(MessageText(kMsgResetText), MessageText(kMsgResetCaption),
                                             MB_YESNO | MB_ICONQUESTION);
  if (answer == IDYES) {
    // Resets every listed partition, not just the selected one. Both the flags and the minimum are
    // recomputed from its used sectors and size.
    for (int row = 0; row < lstPartitions->Items.Count(); ++row) {
      const model::VPartition* p = RowPartition(row);
      if (p == nullptr || p->GetFileSystem() == nullptr) continue;
      const WizardLimits limits =
          DefaultWizardLimits(p->GetFileSystem()->GetUsedSectors(), p->GetSize(), LimitsVariant::kRedistribute);
      p->GetFileSystem()->SetWizardLimits(limits.flags, limits.minimum);
    }
  }
  lstPartitionsClick(lstPartitions);
}

void TfrmAdvanced::btnOkClick(TObject*) { Close(); }

void TfrmAdvanced::btnHintsClick(TObject*) { Application->HelpContext(kHelpContext); }

// Does nothing for a negative index or a missing disk. The page in the slot is renewed on each
// call, so its map is built afresh for the chosen disk.
void RunAdvancedOptions(TfrmBaseWizard& wizard, model::VEngine& engine, int driveIndex, const DrivePageTexts& texts,
                        bool allowMoveShown) {
  const model::VDrive* drive = driveIndex >= 0 ? engine.GetDrive(static_cast<size_t>(driveIndex)) : nullptr;
  if (drive == nullptr) return;
  auto* page = wizard.RenewPage<TfrmAdvanced>(texts.advancedSlot);
  page->AllowMoveShown = allowMoveShown;
  page->lblPageHeader->SetCaption(AdvancedHeader(texts, driveIndex + 1));
  page->DiskNumber = driveIndex + 1;
  page->Engine = &engine;
  page->lstPartitions->Items.Clear();
  for (size_t i = 0; i < drive->GetPartitionCount(); ++i) {
    const model::VPartition& p = *drive->GetPartition(i);
    // Partitions without a row are passed over, so the row stores the partition's index for
    // RowPartition to use.
    if (HasAdvancedRow(p)) page->lstPartitions->Add(AdvancedRow(p, texts), static_cast<int>(i));
  }
  // With no partition to set limits for, a message takes the place of the dialog.
  if (page->lstPartitions->Items.Count() == 0) {
    Application->MessageBox(MessageText(texts.emptyText), MessageText(texts.emptyCaption), MB_OK | MB_ICONINFORMATION);
    return;
  }
  // Selected before the click handler is called below, since that handler reads the current row.
  page->lstPartitions->SetItemIndex(0);
  // Lets the bounds set next decide the position, centred over the wizard: a wizard at 100 and 600
  // wide puts a page 520 wide at 100 + 80 / 2 = 140.
  page->Position = TPosition::poDesigned;
  page->SetBounds(wizard.Left() + (wizard.Width() - page->Width()) / 2,
                  wizard.Top() + (wizard.Height() - page->Height()) / 2, page->Width(), page->Height());
  page->lstPartitionsClick(page->lstPartitions);
  page->ShowModal();
}

}  // namespace ui
