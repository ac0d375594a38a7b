/*
 * Lets the user choose where a partition is copied to, with a drive list, a map of the chosen
 * drive and a list of its entries. The command holds the chosen drive and entry, and the controls
 * are filled from it. Clicks on the map go straight to SelectBlock; clicks and arrow keys in the
 * list pass through lbxPartListClick, which first moves off entries that cannot take the copy.
 * SelectBlock then updates command, map and list together. A new drive is set in the command
 * before the map is rebuilt, and OK commits whatever the command holds.
 */
#include "ui/main/dlg_copy.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/uibridge.h"
#include "ui/controls/message_format.h"
#include "ui/main/diskmap.h"
#include "ui/main/dlg_convert.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/ci_commands.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vmaplayout.h"
#include "ui/model/vpartition.h"

namespace ui {

using namespace platform::forms;
using model::VPartition;

namespace {

constexpr int kMsgTableError = 143;  // "Partition table error #%d found"
constexpr int kMsgCheckFailed = 132;

constexpr int kMargin = 8, kButtonWidth = 75, kButtonHeight = 25;
constexpr int kMapTop = 68, kMapHeight = 45, kHeaderHeight = 17;
constexpr int kExtendedBorder = 6, kNoLayoutWidth = 10;
constexpr int kDriveIconWidth = 16, kDriveIconHeight = 11, kDriveItemHeight = 15;


// A borderless panel in its parent's colour, so it reads as a gap. Its tag sets it apart from the
// blocks, whose Tag is an entry index. The parent is set before the bounds and must have its
// height by then, as the spacer copies it.
TPanel* MakeSpacer(TComponent* owner, TWinControl* parent, int left, int width) {
  auto* spacer = new TPanel(owner);
  spacer->Tag = TdlgCopy::kSpacerTag;
  spacer->SetBevelOuter(TBevelCut::bvNone);
  spacer->SetParentColor(true);
  spacer->SetCaption("");
  spacer->SetAlign(TAlign::alLeft);
  spacer->SetParent(parent);
  spacer->SetBounds(left, 0, width, parent->ClientHeight());
  return spacer;
}

// The look of a block that can take the copy, by the entry's class (FAT32 its own).
constexpr std::pair<int, TFSType> kPossibleKinds[] = {
    {model::CLASS_FAT, fsFAT},          {model::CLASS_NTFS, fsNTFS},   {model::CLASS_HPFS, fsHPFS},
    {model::CLASS_UNFORMATTED, fsUnformatted}, {model::CLASS_FREE, fsFree}, {model::CLASS_EXTENDED, fsExtended},
    {model::CLASS_EXT2, fsLinux}};

// FAT32 is tested first because it shares CLASS_FAT, for which the table would answer fsFAT. The
// result is never fsNone, not even for an unlisted class, so BuildDiskMap can keep fsNone for
// blocks that cannot take the copy.
TFSType PossibleKind(const VPartition& p) {
  if (p.GetFileSystem()->GetType() == model::FST_FAT32 && p.GetFsClass() == model::CLASS_FAT) return fsFAT32;
  for (const auto& [fsClass, kind] : kPossibleKinds)
    if (fsClass == p.GetFsClass()) return kind;
  return fsOther;
}

// The small disk picture of the drive list: a grey case with a green light on the
// transparent colour.
void PaintDriveIcon(TBitmap& picture) {
  picture.SetSize(kDriveIconWidth, kDriveIconHeight);
  TCanvas& c = picture.Canvas();
  c.Brush.Color = clFuchsia;
  c.FillRect(Rect(0, 0, kDriveIconWidth, kDriveIconHeight));
  c.Pen.Color = clBlack;
  c.Brush.Color = clSilver;
  c.Rectangle(0, 0, kDriveIconWidth, kDriveIconHeight);
  c.Brush.Color = clLime;
  c.FillRect(Rect(11, 6, 14, 9));
}

}  // namespace

TdlgCopy::TdlgCopy(TComponent* owner, CI_SELECTION* selection) : TlngForm(owner) {
  DialogFrame(this, "dlgCopy", "Copy Partition\xC2\xA0", kClientWidth, kClientHeight);
  const int inner = kClientWidth - 2 * kMargin;

  lblSrcPart = MakeControl<TLabel>(this, this, "lblSrcPart", kMargin + 4, 14, 96, 13);
  lblSrcPart->SetCaption("Source partition:");
  lblSrcPartVal = MakeControl<TLabel>(this, this, "lblSrcPartVal", 112, 14, inner - 108, 13);
  lblDrives = MakeControl<TLabel>(this, this, "lblDrives", kMargin + 4, 42, 96, 13);
  lblDrives->SetCaption("Target &disk:");
  cbxDrives = MakeControl<TComboBox>(this, this, "cbxDrives", 112, 38, 185, 21);
  cbxDrives->SetStyle(TComboBoxStyle::csOwnerDrawFixed);
  cbxDrives->SetItemHeight(kDriveItemHeight);
  cbxDrives->TabOrder = 0;
  // Lets the label's Alt+D reach the drive list, since a label cannot take the focus itself.
  lblDrives->FocusControl = cbxDrives;
  imgDrive = MakeControl<TTransparentImage>(this, this, "imgDrive", 300, 42, kDriveIconWidth, kDriveIconHeight);
  imgDrive->SetTransparentColor(clFuchsia);
  PaintDriveIcon(imgDrive->Picture);
  // Hidden because it serves as the stored picture that cbxDrivesDrawItem paints into the rows.
  imgDrive->SetVisible(false);

  pnlDiskMap = MakeControl<TPanel>(this, this, "pnlDiskMap", kMargin, kMapTop, inner, kMapHeight);
  pnlDiskMap->SetCaption("");
  pnlDiskMap->SetBevelOuter(TBevelCut::bvNone);
  pnlDiskMap->SetBorderWidth(kExtendedBorder);
  pnlDiskMapBase = MakeControl<TPanel>(this, pnlDiskMap, "pnlDiskMapBase", 0, 0, inner, kMapHeight);
  pnlDiskMapBase->SetCaption("");
  pnlDiskMapBase->SetBevelOuter(TBevelCut::bvNone);
  pnlDiskMapBase->SetAlign(TAlign::alClient);
  pnlDiskMapBase->SetColor(clBtnFace);

  // The list parts are stacked from here: the map ends at 68 + 45 = 113, the header starts at 121
  // and the list at 138. The list's height is what remains down to one margin above the buttons.
  const int listTop = kMapTop + kMapHeight + 8;
  hdrPartList = MakeControl<THeaderControl>(this, this, "hdrPartList", kMargin, listTop, inner, kHeaderHeight);
  // Placed above the list, not along the top of the form.
  hdrPartList->SetAlign(TAlign::alNone);
  hdrPartList->SetBounds(kMargin, listTop, inner, kHeaderHeight);
  const auto section = [](const char* text, int width, TAlignment align = TAlignment::taLeftJustify) {
    THeaderSection s;
    s.Text = text;
    s.Width = width;
    s.Alignment = align;
    s.AllowClick = false;
    return s;
  };
  // The first two sections take 136 + 125 = 261, and the third gets the rest, so the header is
  // exactly as wide as the list.
  hdrPartList->Sections = {section("Volume", 136), section("Type", 125),
                           section("Size MB", inner - 261, TAlignment::taRightJustify)};
  const int buttonTop = kClientHeight - kMargin - kButtonHeight;
  lbxPartList = MakeControl<TColumnList>(this, this, "lbxPartList", kMargin, listTop + kHeaderHeight, inner,
                                         buttonTop - kMargin - listTop - kHeaderHeight);
  lbxPartList->SetStyle(TListBoxStyle::lbOwnerDrawFixed);
  // Needed for entries that cannot take the copy: BuildDiskMap adds them as disabled lines, which
  // stay visible in the shadow colour.
  lbxPartList->SetAllowDisabledLines(true);
  lbxPartList->SetClipText(true);
  lbxPartList->SetDisColor(clBtnShadow);
  // Columns two and three start one pixel left of their header sections (136 and 261), the same
  // rule hdrPartListSectionResize applies when the user drags a section.
  constexpr int kPositions[] = {0, 135, 260, 345};
  for (int n = 1; n <= 4; ++n) lbxPartList->SetPos(n, kPositions[n - 1]);
  lbxPartList->SetAlign(3, TColListAlign::claRight);
  lbxPartList->SetAlign(4, TColListAlign::claRight);
  lbxPartList->TabOrder = 1;

  btnOK = MakeControl<TButton>(this, this, "btnOK", kClientWidth - 3 * (kMargin + kButtonWidth), buttonTop,
                               kButtonWidth, kButtonHeight);
  btnOK->SetCaption("&OK");
  btnOK->SetDefault(true);
  btnOK->TabOrder = 2;
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", kClientWidth - 2 * (kMargin + kButtonWidth), buttonTop,
                                   kButtonWidth, kButtonHeight);
  btnCancel->SetCaption("&Cancel");
  btnCancel->Cancel = true;
  btnCancel->TabOrder = 3;
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", kClientWidth - (kMargin + kButtonWidth), buttonTop,
                                 kButtonWidth, kButtonHeight);
  btnHelp->SetCaption("&Help");
  btnHelp->TabOrder = 4;

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
  btnOK->OnClick = [this](TObject* s) { btnOKClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  cbxDrives->OnChange = [this](TObject* s) { cbxDrivesChange(s); };
  cbxDrives->OnDrawItem = [this](TWinControl* c, int i, const TRect& r, unsigned st) { cbxDrivesDrawItem(c, i, r, st); };
  lbxPartList->OnClick = [this](TObject* s) { lbxPartListClick(s); };
  lbxPartList->OnKeyDown = [this](TObject* s, int& k, unsigned sh) { lbxPartListKeyDown(s, k, sh); };
  lbxPartList->OnEnter = [this](TObject* s) { lbxPartListEnter(s); };
  lbxPartList->OnExit = [this](TObject* s) { lbxPartListExit(s); };
  hdrPartList->OnSectionResize = [this](THeaderControl* h, THeaderSection& s) { hdrPartListSectionResize(h, s); };

  // What follows reads the command, so a failed construction stops here with an empty map and
  // list, and the opener finds the error.
  if (!MakeCommand(CI_TYPE_COPY, selection)) return;
  // Flat: no 3-D look of its own nor its parent's.
  pnlDiskMap->Ctl3D = false;
  lblSrcPartVal->SetCaption(EscapedPartitionCaption(command_->GetPartition()));
  FillDriveList();
  BuildDiskMap();
  EnableChoice();
}

TdlgCopy::~TdlgCopy() = default;

// The '|' separates the list's columns: name, type, size. A table error replaces the whole line,
// and a failed check replaces the type and blanks the size, so neither shows figures from a
// damaged entry. Logical partitions are indented by four spaces.
std::string TdlgCopy::FormatPartitionLine(const VPartition& partition) {
  const model::VFileSystem& fs = *partition.GetFileSystem();
  if (const uint32_t error = fs.GetTableErrorNumber(); error != 0)
    return FormatMessage(GetMessageText(kMsgTableError), {error});
  std::string line = partition.GetKind() == model::KIND_LOGICAL ? "    " : "";
  line += fs.GetDriveLetter();
  line += ":" + fs.GetLabelText();
  if (fs.IsCheckFailed() != 0) return line + "|" + GetMessageText(kMsgCheckFailed) + "| ";
  line += "|" + PartitionTypeText(partition);
  return line + "|" + MbText(model::QJ_GUI::SectorsToMB(partition.GetSize()), true);
}

void TdlgCopy::FillDriveList() {
  cbxDrives->Items.Clear();
  model::VEngine* engine = command_ != nullptr ? command_->GetSelection()->engine : nullptr;
  const size_t count = engine != nullptr ? engine->GetDriveCount() : 0;
  // Drives are added in engine order without skipping, so a row number is also the drive number;
  // cbxDrivesChange relies on that.
  for (size_t i = 0; i < count; ++i)
    cbxDrives->Items.Add(DriveEntryText(*engine->GetDrive(i), static_cast<int>(i), this));
  cbxDrives->SetItemIndex(command_ != nullptr ? command_->GetTargetDrive() : -1);
}

// Rebuilds the map and the entry list together from the command's drive, so that block tags, list
// lines and entry indexes are the same numbers. Without a command or a drive both stay empty.
void TdlgCopy::BuildDiskMap() {
  // Works on a copy of the child list, because freeing a control takes it out of its parent.
  std::vector<TControl*> old = pnlDiskMapBase->Controls();
  for (TControl* c : old) c->Free();
  lbxPartList->Items.Clear();
  if (command_ == nullptr) return;
  model::VEngine* engine = command_->GetSelection()->engine;
  const int32_t target = command_->GetTargetDrive();
  model::VDrive* drive = engine != nullptr && target >= 0 ? engine->GetDrive(static_cast<size_t>(target)) : nullptr;
  if (drive == nullptr) return;
  const VPartition& source = *command_->GetPartition();
  const model::DiskMapPlan plan =
      model::PlanDiskMap(model::MapSegments(*drive), drive->GetTotalSectors(), pnlDiskMapBase->Width());
  // Hidden and with aligning off, the row is not laid out again for each block added; both are
  // undone at the end.
  pnlDiskMapBase->Hide();
  pnlDiskMapBase->DisableAlign();
  TPanel* leading = MakeSpacer(this, pnlDiskMapBase, 0, 0);
  // `x` and `innerX` are ranks rather than pixels. Left-aligned controls line up in order of their
  // left edge, so the first block gets 1, its gap 2, the next block 3, and aligning turns that
  // order into real positions.
  int x = 0, innerX = 0, logicals = 0, summed = 0;
  TPartPanel* container = nullptr;
  for (size_t i = 0; i < drive->GetPartitionCount(); ++i) {
    const VPartition& p = *drive->GetPartition(i);
    const int index = static_cast<int>(i);
    // One answer decides both views: the line is enabled or not, and the block gets a real kind or
    // fsNone, which SelectBlock refuses.
    const bool possible = p.CanHoldCopyOf(source) != 0;
    lbxPartList->Add(FormatPartitionLine(p), possible ? 1 : 0);
    auto* block = new TPartPanel(this);
    // An entry the plan has no width for still gets a block, 10 pixels wide, so the map keeps one
    // block per entry.
    const int width = i < plan.widths.size() ? plan.widths[i] : kNoLayoutWidth;
    block->Tag = index;
    block->SetAlign(TAlign::alLeft);
    block->SetEnabled(true);
    block->SetFSType(possible ? PossibleKind(p) : fsNone);
    const bool extended = p.GetFsClass() == model::CLASS_EXTENDED;
    if (extended) block->OwnerByte = 1;
    const char letter = p.GetFileSystem()->GetDriveLetter();
    block->SetCaption(letter != NO_LETTER ? std::string(1, letter) + ":" : "");
    if (index == command_->GetTargetIndex()) block->SetIsSelected(true);
    block->OnSelect = [this](TObject* s) { SelectBlock(s); };
    block->OnClick = [this](TObject* s) { SelectBlock(s); };
    if (extended) {
      container = block;
      container->DisableAlign();
      block->SetBorderWidth(kExtendedBorder);
    }
    // Logical partitions go inside the extended block met before them; one that comes with no
    // extended block yet is placed in the main row like a primary.
    if (p.GetKind() == model::KIND_LOGICAL && container != nullptr) {
      // Inside the extended block a gap goes before each logical partition but the first, whereas
      // the main row puts one after each block. `summed` leaves the logical ones out, as they lie
      // within the extended block's width.
      if (logicals++ > 0) MakeSpacer(this, container, ++innerX, model::kMapGap);
      block->SetParent(container);
      block->SetBounds(++innerX, 0, width, container->ClientHeight());
    } else {
      block->SetParent(pnlDiskMapBase);
      block->SetBounds(++x, 0, width, pnlDiskMapBase->ClientHeight());
      MakeSpacer(this, pnlDiskMapBase, ++x, model::kMapGap);
      summed += width + model::kMapGap;
    }
  }
  if (drive->GetPartitionCount() > 0) lbxPartList->SetItemIndex(command_->GetTargetIndex());
  const int available = pnlDiskMapBase->Width();
  // Takes effect when the row overruns the panel by less than its last, invisible gap: the spare
  // pixels are then halved. With a gap of 3, a panel of 400 and a sum of 401, (400 + 3 - 401) / 2
  // = 1. A larger overrun or a row that fits gives 0.
  leading->SetWidth(available < summed ? std::max(0, (available + model::kMapGap - summed) / 2) : 0);
  if (container != nullptr) container->EnableAlign();
  pnlDiskMapBase->EnableAlign();
  pnlDiskMapBase->Show();
}

TPartPanel* TdlgCopy::GetBlock(int n) const { return MapBlockAt(pnlDiskMapBase, n); }

// Meeting point of map and list clicks. A null sender or an fsNone block changes nothing, so
// callers need not check. It must not rebuild the map, as that would free the block whose event
// may be running.
void TdlgCopy::SelectBlock(TObject* sender) {
  auto* block = dynamic_cast<TPartPanel*>(sender);
  if (block == nullptr || command_ == nullptr || block->FSType() == fsNone) return;
  const int index = static_cast<int>(block->Tag);
  // Comes before the check for an already selected block, so the command is brought into line even
  // when the display needs no change.
  if (index != command_->GetTargetIndex()) command_->SetTargetIndex(index);
  if (block->IsSelected()) return;
  UnselectMapBlock(pnlDiskMapBase);
  // A click on the map moves the focus to the list, so the arrow keys continue from the block just
  // chosen. When the click came from the list the index already matches and this is skipped.
  if (lbxPartList->ItemIndex() != index) {
    if (lbxPartList->CanFocus()) lbxPartList->SetFocus();
    lbxPartList->SetItemIndex(index);
  }
  block->SetIsSelected(true);
}

void TdlgCopy::EnableChoice() {
  // Without any place for the copy the command still names entry 0 of disk 0: only a place
  // that can take the copy counts.
  const int32_t index = command_ != nullptr ? command_->GetTargetIndex() : CI_NO_TARGET;
  // The search begins with the entry it is given, so getting the same index back means that this
  // very entry can take the copy. The CI_NO_TARGET test must stay first: it also covers a null
  // command.
  const bool target =
      index != CI_NO_TARGET && command_->FindNextTarget(command_->GetTargetDrive(), index) == index;
  btnOK->SetEnabled(target);
  lbxPartList->SetEnabled(target);
}

void TdlgCopy::FormCreate(TObject*) {
  Application->SetScreenCursor(crDefault);
  HelpContext = kHelpContext;
}

void TdlgCopy::FormDestroy(TObject*) { command_.reset(); }

// The command gets the drive first, because EnableChoice and BuildDiskMap read drive and entry
// back from it. Choosing the current drive again returns early and keeps the chosen entry.
void TdlgCopy::cbxDrivesChange(TObject*) {
  if (command_ == nullptr) return;
  const int chosen = cbxDrives->ItemIndex();
  if (chosen < 0 || chosen == command_->GetTargetDrive()) return;
  command_->SetTargetDrive(chosen);
  EnableChoice();
  BuildDiskMap();
}

void TdlgCopy::cbxDrivesDrawItem(TWinControl*, int index, const TRect& rect, unsigned) {
  TCanvas* canvas = cbxDrives->Canvas();
  if (canvas == nullptr) return;
  canvas->FillRect(rect);
  const int left = rect.left + 2;
  // Centred in the row: a height of 15 and a picture of 11 leave 2 pixels above it.
  imgDrive->Draw(*canvas, left, rect.top + (rect.Height() - imgDrive->Height()) / 2);
  // Clear while the text is drawn, so that it gets no box of its own behind it; set back to solid
  // afterwards for the next fill.
  canvas->Brush.Style = TBrushStyle::bsClear;
  canvas->TextOut(left + imgDrive->Width() + 3, rect.top + (rect.Height() - canvas->TextHeight("hg")) / 2,
                  cbxDrives->Items.Get(index));
  canvas->Brush.Style = TBrushStyle::bsSolid;
}

void TdlgCopy::lbxPartListClick(TObject*) {
  if (command_ == nullptr) return;
  const int line = lbxPartList->ItemIndex();
  if (line >= 0 && !lbxPartList->LineEnabled(line)) {
    const int32_t drive = command_->GetTargetDrive();
    const int32_t found = backwards_ ? command_->FindPrevTarget(drive, line) : command_->FindNextTarget(drive, line);
    if (found != CI_NO_TARGET) lbxPartList->SetItemIndex(found);
  }
  backwards_ = false;
  SelectBlock(GetBlock(lbxPartList->ItemIndex()));
}

void TdlgCopy::lbxPartListKeyDown(TObject* sender, int& key, unsigned) {
  const int last = lbxPartList->Items.Count() - 1;
  if (last < 0) return;
  const bool back = key == VK_UP || key == VK_LEFT;
  const bool forward = key == VK_DOWN || key == VK_RIGHT;
  if (!back && !forward) return;
  backwards_ = back;
  const int line = lbxPartList->ItemIndex();
  if ((back && line <= 0) || (forward && line >= last)) {
    // Around the end of the list.
    lbxPartList->SetItemIndex(back ? last : 0);
    // Swallows the key so the list does not step once more. Its own click is lost with it, so the
    // handler is called directly, with backwards_ already set for the search.
    key = 0;
    lbxPartListClick(sender);
    return;
  }
  // Left and Right step as Up and Down do.
  key = back ? VK_UP : VK_DOWN;
}

// The frame around the map shows while the list has the focus, which is when the arrow keys move
// the selection in both.
void TdlgCopy::lbxPartListEnter(TObject*) { pnlDiskMap->SetBorderStyle(TBorderStyle::bsSingle); }

void TdlgCopy::lbxPartListExit(TObject*) { pnlDiskMap->SetBorderStyle(TBorderStyle::bsNone); }

void TdlgCopy::hdrPartListSectionResize(THeaderControl* header, THeaderSection&) {
  const int count = std::min<int>(static_cast<int>(header->Sections.size()), TColumnList::kColumns);
  // Columns count from 1, sections from 0. Widths of 136 and 125 give 0, 135 and 260, as in the
  // constructor; the fourth column has no section and keeps its position.
  for (int i = 0; i < count; ++i) lbxPartList->SetPos(i + 1, header->SectionLeft(i) - (i > 0 ? 1 : 0));
  lbxPartList->Invalidate();
}

void TdlgCopy::btnOKClick(TObject*) {
  if (command_ == nullptr) {
    SetModalResult(mrCancel);
    return;
  }
  // Hidden first, with messages processed, so the windows behind can repaint before the commit
  // takes over.
  Hide();
  Application->ProcessMessages();
  // A commit that finds no place able to take the copy did nothing: that is no success.
  KVRET ret = command_->Commit();
  // GetTarget() is read after the commit, which settles the place; turning null into an error
  // keeps the opener from taking an empty run for a copy.
  if (ret == KV_OK && command_->GetTarget() == nullptr) ret = ERR_COPY_NO_ROOM;
  if (ret != KV_OK) {
    kvUiBridge().ShowError(ret, CI_ERROR_SEVERITY, 0, 0, 0);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}

void TdlgCopy::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TdlgCopy::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

}  // namespace ui
