/*
 * Shows one disk as a row of blocks and as a list of text lines, and keeps both in step with the
 * partition menu, the drive menu and the drive box. Build creates the panels and the list and has
 * to run before RefreshMap, which discards the old blocks, lines and menu items and makes new ones
 * from the engine's drive. All of these follow partition order, so one index serves as Tag, line
 * number, menu position and block number. Partition clicks end in PartPanelClick and drive changes
 * in ChangeDrive; both write the shared CI_SELECTION, from which a refresh reads what to show.
 */
#include "ui/main/diskmap.h"

#include <algorithm>

#include "engine/batch/kvbatch_build.h"
#include "engine/kvpart.h"
#include "engine/uibridge.h"
#include "platform/forms/widgetset.h"
#include "ui/controls/lngform.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/bridge_text.h"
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

// Catalogue numbers.
constexpr int kMsgNoPending = 584, kMsgOnePending = 585, kMsgManyPending = 794;
constexpr int kMsgActive = 586, kMsgBootHidden = 589, kMsgHidden = 629, kMsgBootable = 588, kMsgNone = 756;
constexpr int kMsgLogical = 633, kMsgPrimary = 769;
constexpr int kMsgCheckFailed = 604, kMsgTableErrorLine = 618, kMsgTableErrorCaption = 762;
constexpr int kMsgDisk = 611, kMsgMB = 634, kMsgDrive = 616;
constexpr int kMsgReadOnlyCaption = 856, kMsgReadOnlyText = 855;
constexpr uint32_t kMessageInformation = 1;

// Menu items 1 to 9 get an accelerator.
constexpr int kAcceleratedItems = 9;

constexpr int kMapAreaHeight = 67, kStripHeight = 14, kMargin = 14, kMapBorder = 6;
constexpr int kHeaderHeight = 17, kListFontHeight = -13, kDriveItemHeight = 15;
constexpr const char* kListFont = "MS Sans Serif";
constexpr int kExtendedBorder = 6;
// The width of a block for which the layout plan holds no entry.
constexpr int kNoLayoutWidth = 10;

constexpr int kBevelDiskIconWidth = 16, kBevelDiskIconHeight = 11;

std::string Mb(model::QJ_GUI& gui, uint32_t sectors) {
  return gui.FormatMB(model::QJ_GUI::SectorsToMB(sectors), 1);
}

// Tells the blocks from the plain spacer panels that share their parent. The static_casts in
// MapBlockAt rely on this test.
bool IsBlock(const TControl* c) { return c != nullptr && c->InheritsFrom(TPartPanel::StaticClassName()); }

// `left` is an ordering key rather than a pixel position: left-aligned controls are lined up by
// it, and the aligner then works out the real place. The parent is set before the bounds, which
// use its client height.
TPanel* MakeSpacer(TComponent* owner, TWinControl* parent, int left, int width) {
  auto* spacer = new TPanel(owner);
  spacer->SetBevelOuter(TBevelCut::bvNone);
  spacer->SetParentColor(true);
  spacer->SetAlign(TAlign::alLeft);
  spacer->SetParent(parent);
  spacer->SetBounds(left, 0, width, parent->ClientHeight());
  return spacer;
}

// `size` is passed as both width and height because alignment keeps just one: the height for
// alTop, the width for alLeft and alRight. With alClient neither counts, hence the 0 in Build.
TPanel* MakePanel(TComponent* owner, TWinControl* parent, const char* name, TAlign align, int size) {
  auto* p = MakeControl<TPanel>(owner, parent, name, 0, 0, size, size);
  p->SetBevelOuter(TBevelCut::bvNone);
  p->SetAlign(align);
  return p;
}

}  // namespace

// Takes what the block may do from two sources: the partition's allowed mask for creating,
// deleting, hiding, unhiding and setting active, and its file system for nearly all the rest. The
// file system is dereferenced unchecked, so the segment must have one.
void SetBlockCapabilities(const VPartition& segment, TPartPanel& block) {
  const model::VFileSystem& fs = *segment.GetFileSystem();
  const uint32_t allowed = segment.GetAllowed();
  block.SetFSType(PartPanelKind(fs.GetType()));
  if (block.FSType() == fsExtended) block.OwnerByte = 1;
  block.SetCanCheck(fs.CanCheck());
  block.SetCanCheckNative(fs.CanCheckNative() != 0);
  block.SetCanCheckInfo(fs.CanCheckInfo());
  block.SetCanChgFATOpts(segment.GetFsClass() == model::CLASS_FAT);
  // This flag and the BM flags below are set to false whatever the segment, so code that turns
  // them on must run after this call.
  block.SetCanChgDriveLetter(false);
  block.SetCanConvertHPFS(fs.CanConvert(model::FST_HPFS) != 0);
  block.SetCanConvertNTFS(fs.CanConvert(model::FST_NTFS) != 0);
  block.SetCanConvertFAT32(fs.CanConvert(model::FST_FAT32) != 0);
  block.SetCanConvertFAT(fs.CanConvert(model::FST_FAT) != 0);
  block.SetCanCopy(fs.CanCopy());
  block.SetCanCreate((allowed & model::ALLOW_CREATE) != 0);
  block.SetCanDeFrag(fs.CanDeFrag());
  block.SetCanDelete((allowed & model::ALLOW_DELETE) != 0);
  block.SetCanFormat(fs.CanFormat());
  block.SetCanHide((allowed & model::ALLOW_HIDE) != 0);
  block.SetCanMove(fs.CanMove());
  block.SetCanResize(fs.CanResize());
  block.SetCanResizeRoot(fs.CanResizeRoot());
  block.SetCanResizeCluster(fs.CanResizeCluster());
  block.SetCanRetestBadSects(fs.CanRetestBadSects());
  block.SetCanSetActive((allowed & model::ALLOW_SET_ACTIVE) != 0);
  block.SetCanSetLabel(fs.CanSetLabel());
  block.SetCanUnhide((allowed & model::ALLOW_UNHIDE) != 0);
  block.SetCanViewClustWaste(segment.GetFsClass() == model::CLASS_FAT);
  block.SetBMCanAdd(false);
  block.SetBMCanBeDefault(false);
  block.SetBMCanChgName(false);
  block.SetBMCanInstall(false);
  block.SetBMCanRemove(false);
  block.SetBMCanSetPrefs(false);
  // A partition table error takes precedence over the drive letter in the caption. Without an
  // error, letter C gives "C:".
  if (const uint32_t error = fs.GetTableErrorNumber(); error != 0) {
    block.SetCaption(FormatMessage(MessageText(kMsgTableErrorCaption), {error}));
    // Which entries and why, when the pointer rests on the block (and in the status bar).
    block.SetHint(fs.GetTableErrorCause());
    block.SetShowHint(true);
  } else if (fs.GetDriveLetter() != NO_LETTER) {
    block.SetCaption(std::string(1, fs.GetDriveLetter()) + ":");
  } else {
    block.SetCaption("");
  }
}

// Builds one line for lbxPartList, with '|' between the columns in the order of the header
// sections set in Build. A logical partition labelled DATA on D starts with four spaces, "
// D:DATA|", followed by type, size, used, free, status and primary or logical. A table error
// replaces the whole line.
std::string GetPartitionLine(const VPartition& segment, model::QJ_GUI& gui) {
  const model::VFileSystem& fs = *segment.GetFileSystem();
  if (const uint32_t error = fs.GetTableErrorNumber(); error != 0)
    return FormatMessage(MessageText(kMsgTableErrorLine), {error});
  const bool logical = segment.GetKind() == model::KIND_LOGICAL;
  std::string line = logical ? "    " : "";
  line += fs.GetDriveLetter();
  line += ":" + fs.GetLabelText();
  // After a failed check the message takes the type column and a blank follows it; no sizes or
  // status are given.
  if (fs.IsCheckFailed() != 0) return line + "|" + MessageText(kMsgCheckFailed) + "| ";
  line += "|" + std::string(gui.GetTypeText(segment, 1));
  line += "|" + Mb(gui, segment.GetSize());
  line += "|" + Mb(gui, fs.GetUsedSectors());
  line += "|" + Mb(gui, fs.GetFreeSectors());
  // Hidden is deduced from the allowed operations: a partition that may be unhidden is taken to be
  // hidden.
  const bool hidden = (segment.GetAllowed() & model::ALLOW_UNHIDE) != 0;
  line += "|" + PartitionStatusText(segment.IsActive(), logical, hidden);
  line += "|" + MessageText(logical ? kMsgLogical : kMsgPrimary);
  return line;
}

// The order of the tests matters. An active primary partition leaves at the first one, even when
// hidden, so the second and fourth are reached with `active` set only for logical partitions:
// (true, true, true) gives kMsgBootHidden and (true, true, false) gives kMsgBootable.
std::string PartitionStatusText(bool active, bool logical, bool hidden) {
  if (active && !logical) return MessageText(kMsgActive);
  if (active && hidden) return MessageText(kMsgBootHidden);
  if (hidden) return MessageText(kMsgHidden);
  if (active) return MessageText(kMsgBootable);
  return MessageText(kMsgNone);
}

std::string PartitionMenuCaption(const VPartition& segment, int index, model::QJ_GUI& gui) {
  const model::VFileSystem& fs = *segment.GetFileSystem();
  // The index counts from 0 and the caption from 1: index 0 gives "&1 " and index 8 "&9 ", while
  // index 9 gives "10 " without an accelerator.
  std::string caption = (index < kAcceleratedItems ? "&" : "") + std::to_string(index + 1) + " ";
  // Without a drive letter the type text stands in for letter and label.
  if (fs.GetDriveLetter() == NO_LETTER) return caption + gui.GetTypeText(segment, 1);
  caption += fs.GetDriveLetter();
  // A label is text, never an accelerator: its '&' are doubled.
  return caption + ":" + gui.EscapeAmpersands(fs.GetLabelText().c_str());
}

std::string DriveMenuCaption(int index) {
  // The same limit as for partitions: index 8 still gets "&9", index 9 a plain "10".
  return MessageText(kMsgDrive) + (index + 1 < 10 ? "&" : "") + std::to_string(index + 1);
}

std::string DriveEntryText(const model::VDrive& drive, int index, const TlngForm* translator) {
  std::string disk = MessageText(kMsgDisk) + std::to_string(index + 1) + " - ";
  // Only the part with the disk word and number is translated; the size is added afterwards. A
  // null translator leaves the text as the catalogue has it.
  if (translator != nullptr) disk = translator->TranslateText(disk);
  const model::VGeometry& g = drive.GetGeometry();
  // 2048 sectors of 512 bytes make one MB, and the division rounds down: 1024 cylinders, 255 heads
  // and 63 sectors are 16450560 sectors, shown as 8032.
  const uint32_t mb = uint32_t{g.GetCylinders()} * g.GetHeads() * g.GetSectorsPerTrack() / 2048u;
  return disk + std::to_string(mb) + MessageText(kMsgMB);
}

// The engine's pending count decides whether anything is pending, while the number shown is the
// builder's operation count. Without a builder that number is 0 and the plural text is used.
std::string PendingText(const model::VEngine& engine) {
  if (engine.GetPendingCount() == 0) return MessageText(kMsgNoPending);
  const int count = engine.GetBuilder() != nullptr ? engine.GetBuilder()->GetOperationCount() : 0;
  if (count == 1) return MessageText(kMsgOnePending);
  return FormatMessage(MessageText(kMsgManyPending), {count});
}

// ---- TDiskMapView ---------------------------------------------------------------------------

TDiskMapView::TDiskMapView(TComponent* owner, CI_SELECTION* selection) : TComponent(owner), selection_(selection) {
  SetName("DiskMapView");
  // A private QJ_GUI is made only if no shared instance exists. Gui() asks for the shared one on
  // each call and falls back to this one.
  if (model::QJ_GUI::Instance() == nullptr) ownGui_ = std::make_unique<model::QJ_GUI>();
  cbxDrives = new TComboBox(owner);
  cbxDrives->SetName("cbxDrives");
  // Owner drawing lets cbxDrivesDrawItem paint the disk icon in front of the text; every entry
  // then has the one height set below.
  cbxDrives->SetStyle(TComboBoxStyle::csOwnerDrawFixed);
  cbxDrives->SetItemHeight(kDriveItemHeight);
  cbxDrives->OnChange = [this](TObject* s) { cbxDrivesChange(s); };
  cbxDrives->OnDrawItem = [this](TWinControl* c, int i, const TRect& r, unsigned st) {
    cbxDrivesDrawItem(c, i, r, st);
  };
  mnuPartitions = new TMenuItem(owner);
  mnuPartitions->SetName("mnuPartitions");
  mnuPartitions->SetCaption("&Partitions");
  mnuDrives = new TMenuItem(owner);
  mnuDrives->SetName("mnuDrives");
  mnuDrives->SetCaption("D&rives");
}

// Clearing alive_ makes a FreeRetired call that is still queued do nothing when it arrives,
// instead of running on a destroyed view.
TDiskMapView::~TDiskMapView() {
  *alive_ = false;
  // The retired blocks are owned here and go with the other owned components.
  retired_.clear();
}

model::QJ_GUI& TDiskMapView::Gui() {
  model::QJ_GUI* gui = model::QJ_GUI::Instance();
  return gui != nullptr ? *gui : *ownGui_;
}

void TDiskMapView::Build(TWinControl* parent) {
  TComponent* owner = Owner();
  pnlDiskMapArea = MakePanel(owner, parent, "pnlDiskMapArea", TAlign::alTop, kMapAreaHeight);
  pnlDiskMapArea->SetParentColor(true);
  pnlDiskMapStrip = MakePanel(owner, pnlDiskMapArea, "pnlDiskMapStrip", TAlign::alTop, kStripHeight);
  pnlDiskMapStrip->SetParentColor(true);
  MakePanel(owner, pnlDiskMapArea, "pnlDiskMapLeft", TAlign::alLeft, kMargin)->SetParentColor(true);
  MakePanel(owner, pnlDiskMapArea, "pnlDiskMapRight", TAlign::alRight, kMargin)->SetParentColor(true);
  pnlDiskMap = MakePanel(owner, pnlDiskMapArea, "pnlDiskMap", TAlign::alClient, 0);
  pnlDiskMap->SetBorderWidth(kMapBorder);
  // Without the 3D look, the single border that lbxPartListEnter puts on this panel is a flat line
  // rather than a sunken edge.
  pnlDiskMap->Ctl3D = false;
  pnlDiskMapBase = MakePanel(owner, pnlDiskMap, "pnlDiskMapBase", TAlign::alClient, 0);
  pnlDiskMapBase->SetColor(clBtnFace);

  pnlPartListArea = MakePanel(owner, parent, "pnlPartListArea", TAlign::alClient, 0);
  pnlPartListArea->SetParentColor(true);
  pnlPartListArea->SetBorderWidth(kMargin);
  HeaderControl1 = MakeControl<THeaderControl>(owner, pnlPartListArea, "HeaderControl1", 0, 0, 100, kHeaderHeight);
  HeaderControl1->SetAlign(TAlign::alTop);
  HeaderControl1->SetParentFont(false);
  HeaderControl1->Font().SetName(kListFont);
  HeaderControl1->Font().SetHeight(kListFontHeight);
  HeaderControl1->Font().SetColor(clBlack);
  const auto section = [](const char* text, int width, TAlignment align = TAlignment::taLeftJustify) {
    THeaderSection s;
    s.Text = text;
    s.Width = width;
    s.Alignment = align;
    s.AllowClick = false;
    return s;
  };
  // The last section is made far wider than any window so that the header is filled to its right
  // end.
  HeaderControl1->Sections = {section("Volume", 119),
                              section("Type", 95),
                              section("Size", 70, TAlignment::taRightJustify),
                              section("Used", 65, TAlignment::taRightJustify),
                              section("Free", 65, TAlignment::taRightJustify),
                              section("Status", 70),
                              section("Pri/Log", 10000)};
  HeaderControl1->OnSectionResize = [this](THeaderControl* h, THeaderSection& s) { HeaderControl1SectionResize(h, s); };
  lbxPartList = MakeControl<TColumnList>(owner, pnlPartListArea, "lbxPartList", 0, kHeaderHeight, 100, 100);
  // Named through TControl because the column list has its own SetAlign, used below, which takes a
  // column number and hides the inherited one.
  lbxPartList->TControl::SetAlign(TAlign::alClient);
  lbxPartList->SetParentFont(false);
  lbxPartList->Font().SetName(kListFont);
  lbxPartList->Font().SetHeight(kListFontHeight);
  lbxPartList->Font().SetColor(clBlack);
  // The font height is negative, so this gives 13 + 3 = 16 pixels a line.
  lbxPartList->SetItemHeight(-kListFontHeight + 3);
  // These are the left edges of the header sections, less one pixel from the second column on: 119
  // - 1 = 118, 119 + 95 - 1 = 213. A change to a section width above needs the same change here;
  // HeaderControl1SectionResize applies the same rule when the user drags a section.
  constexpr int kPositions[] = {0, 118, 213, 283, 348, 413, 483};
  for (int n = 1; n <= 7; ++n) lbxPartList->SetPos(n, kPositions[n - 1]);
  for (int n = 3; n <= 5; ++n) lbxPartList->SetAlign(n, TColListAlign::claRight);
  lbxPartList->SetPopupMenu(popPartition);
  lbxPartList->OnClick = [this](TObject* s) { lbxPartListClick(s); };
  lbxPartList->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned sh, int x, int y) {
    lbxPartListMouseDown(s, b, sh, x, y);
  };
  lbxPartList->OnEnter = [this](TObject* s) { lbxPartListEnter(s); };
  lbxPartList->OnExit = [this](TObject* s) { lbxPartListExit(s); };
}

// Rebuilds the drive box and the drive menu in engine order, so entry i stands for drive i in
// both. The old menu items are freed from the front until none is left, which works because a
// freed item leaves its menu. Without an engine both end up empty.
void TDiskMapView::FillDriveLists() {
  cbxDrives->Items.Clear();
  while (mnuDrives->Count() > 0) mnuDrives->Items(0)->Free();
  model::VEngine* engine = selection_->engine;
  const auto* translator = dynamic_cast<const TlngForm*>(Owner());
  const int count = engine != nullptr ? static_cast<int>(engine->GetDriveCount()) : 0;
  for (int i = 0; i < count; ++i) {
    cbxDrives->Items.Add(DriveEntryText(*engine->GetDrive(static_cast<size_t>(i)), i, translator));
    auto* item = new TMenuItem(this);
    item->SetCaption(DriveMenuCaption(i));
    item->Tag = i;
    item->SetChecked(i == selection_->drive);
    item->OnClick = [this](TObject* s) { MenuDriveClick(s); };
    mnuDrives->Insert(i, item);
  }
  cbxDrives->SetItemIndex(count > 0 ? 0 : -1);
}

// Takes the old blocks and spacers off the map without freeing them, so that a control whose own
// handler led to this refresh is not destroyed while that handler is still running. The posted
// call frees them later.
void TDiskMapView::RetireMapControls() {
  // Works on a copy, since SetParent(nullptr) removes each control from the base's own list.
  // Logical blocks are not in it: they stay inside their extended block.
  std::vector<TControl*> children = pnlDiskMapBase->Controls();
  for (TControl* c : children) {
    c->Hide();
    c->SetParent(nullptr);
    retired_.push_back(c);
  }
  if (retired_.empty()) return;
  // Without a widget set nothing is posted, and the controls wait in retired_ for a later refresh
  // or for the end of the view.
  if (TWidgetSet* ws = WidgetSet()) {
    std::weak_ptr<bool> alive = alive_;
    ws->PostCall([this, alive] {
      if (auto a = alive.lock(); a && *a) FreeRetired();
    });
  }
}

void TDiskMapView::FreeRetired() {
  std::vector<TControl*> retired;
  // The member is emptied before anything is freed. Several refreshes can queue several calls; the
  // first frees everything and the others find an empty list, so no control is freed twice.
  retired.swap(retired_);
  for (TControl* c : retired) c->Free();
}

void TDiskMapView::RefreshMap() {
  model::VEngine* engine = selection_->engine;
  const bool pending = engine != nullptr && engine->GetPendingCount() != 0;
  // The pending text goes into the second status panel. This and the callback below come before
  // the drive test, so they are up to date even when no drive can be shown.
  if (StatusBar != nullptr && StatusBar->Panels.size() > 1 && engine != nullptr)
    StatusBar->SetPanelText(1, PendingText(*engine));
  if (OnPendingChanged) OnPendingChanged(pending);

  RetireMapControls();
  lbxPartList->SetPopupMenu(popPartition);
  mnuPartitions->Clear();
  lbxPartList->Items.Clear();
  model::VDrive* drive = engine != nullptr ? engine->GetDrive(static_cast<size_t>(selection_->drive)) : nullptr;
  // The list, the menu and the map have been cleared by now, so without a drive all three stay
  // empty.
  if (drive == nullptr) return;
  const model::DiskMapPlan plan = model::PlanDiskMap(model::MapSegments(*drive), drive->GetTotalSectors(),
                                                     pnlDiskMapBase->Width());
  // Alignment is held and the base hidden while the controls are added, so they are laid out once,
  // at the end. Both are undone in the last lines, so a return in between would leave the map
  // invisible.
  pnlDiskMapBase->DisableAlign();
  pnlDiskMapBase->Hide();
  // Comes first with order key 0, ahead of every block, and gets its real width from the plan
  // after the loop.
  TPanel* leading = MakeSpacer(this, pnlDiskMapBase, 0, 0);
  int x = 0;
  TPartPanel* extended = nullptr;
  int innerX = 0;
  int logicals = 0;
  for (size_t i = 0; i < drive->GetPartitionCount(); ++i) {
    const VPartition& segment = *drive->GetPartition(i);
    const int index = static_cast<int>(i);
    lbxPartList->Add(GetPartitionLine(segment, Gui()), index);
    auto* item = new TMenuItem(this);
    item->SetCaption(PartitionMenuCaption(segment, index, Gui()));
    item->Tag = index;
    item->SetChecked(index == selection_->partition);
    item->OnClick = [this](TObject* s) { MenuPartitionClick(s); };
    mnuPartitions->Insert(index, item);

    auto* block = new TPartPanel(this);
    const int width = i < plan.widths.size() ? plan.widths[i] : kNoLayoutWidth;
    block->Tag = index;
    block->SetAlign(TAlign::alLeft);
    block->OnClick = [this](TObject* s) { PartPanelClick(s); };
    block->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned sh, int mx, int my) {
      PartPanelMouseDown(s, b, sh, mx, my);
    };
    block->SetPopupMenu(popPartition);
    block->OnSelect = [this](TObject* s) { PartPanelSelect(s); };
    SetBlockCapabilities(segment, *block);
    // The handlers and capabilities are set before this, so whatever reacts to the selection finds
    // a complete block.
    if (index == selection_->partition) block->SetIsSelected(true);
    if (block->FSType() == fsExtended) {
      // Remembered as the parent of the logical partitions that follow. Its alignment is held
      // until all of them are in, and the border keeps a frame visible around them.
      extended = block;
      extended->DisableAlign();
      block->SetBorderWidth(kExtendedBorder);
    }
    // A logical partition goes into the extended block met before it, so the drive must list the
    // extended one first. With none so far it is placed on the base like a primary.
    if (segment.GetKind() == model::KIND_LOGICAL && extended != nullptr) {
      // Gaps stand only between logical blocks, not before the first: two of them get the order
      // keys 1 for the block, 2 for the gap and 3 for the next block.
      if (logicals++ > 0) {
        MakeSpacer(this, extended, ++innerX, model::kMapGap);
      }
      block->SetParent(extended);
      block->SetBounds(++innerX, 0, width, extended->ClientHeight());
    } else {
      block->SetParent(pnlDiskMapBase);
      // On the base each block is followed by its gap, so blocks get the keys 1, 3, 5 and gaps 2,
      // 4, 6.
      block->SetBounds(++x, 0, width, pnlDiskMapBase->ClientHeight());
      MakeSpacer(this, pnlDiskMapBase, ++x, model::kMapGap);
    }
  }
  // The selected index may lie beyond the partitions the drive has now; then no line is selected.
  if (selection_->partition >= 0 && selection_->partition < lbxPartList->Items.Count())
    lbxPartList->SetItemIndex(selection_->partition);
  leading->SetWidth(plan.leading);
  if (extended != nullptr) extended->EnableAlign();
  pnlDiskMapBase->EnableAlign();
  pnlDiskMapBase->Show();
}

// Counts an outer block first, then the blocks inside it, then the next outer one. With a primary,
// an extended holding D and E, and another primary, 3 gives E and 4 the last primary. That equals
// the partition index as long as logical partitions directly follow their extended one. Returns
// null past the end.
TPartPanel* MapBlockAt(const TWinControl* base, int n) {
  if (base == nullptr || n < 0) return nullptr;
  int count = 0;
  for (TControl* c : base->Controls()) {
    if (!IsBlock(c)) continue;
    auto* block = static_cast<TPartPanel*>(c);
    if (count++ == n) return block;
    // Only an extended block holds blocks.
    for (TControl* inner : block->Controls())
      if (IsBlock(inner) && count++ == n) return static_cast<TPartPanel*>(inner);
  }
  return nullptr;
}

// Stops at the first selected block, relying on there being one at most.
void UnselectMapBlock(const TWinControl* base) {
  for (int i = 0; TPartPanel* b = MapBlockAt(base, i); ++i) {
    if (b->IsSelected()) {
      b->SetIsSelected(false);
      return;
    }
  }
}

TPartPanel* TDiskMapView::FindBlock(int index) const { return MapBlockAt(pnlDiskMapBase, index); }

std::vector<TPartPanel*> TDiskMapView::Blocks() const {
  std::vector<TPartPanel*> out;
  // The number of blocks collected so far is also the index of the next one; the first null ends
  // the walk.
  for (TPartPanel* b = FindBlock(0); b != nullptr; b = FindBlock(static_cast<int>(out.size()))) out.push_back(b);
  return out;
}

// Keeps at most one item checked. An index outside the menu, such as -1, just clears the check.
void TDiskMapView::CheckMenuItem(TMenuItem* menu, int index) {
  if (menu == nullptr) return;
  for (int i = 0; i < menu->Count(); ++i) {
    if (menu->Items(i)->Checked()) {
      menu->Items(i)->SetChecked(false);
      break;
    }
  }
  if (index >= 0 && index < menu->Count()) menu->Items(index)->SetChecked(true);
}

// The one place where a partition becomes current; list, menu and right-click handlers all pass
// through it. The selection and menu check are written before the early return, so they are put
// right even when the block is already selected.
void TDiskMapView::PartPanelClick(TObject* sender) {
  auto* block = dynamic_cast<TPartPanel*>(sender);
  if (block == nullptr) return;
  const int index = static_cast<int>(block->Tag);
  selection_->partition = index;
  CheckMenuItem(mnuPartitions, index);
  if (block->IsSelected()) return;
  UnselectMapBlock(pnlDiskMapBase);
  // When the click came from the list, its line is already the right one and is left alone.
  if (lbxPartList->ItemIndex() != index) {
    lbxPartList->SetItemIndex(-1);
    lbxPartList->SetItemIndex(index);
  }
  // Selected last, so that the command update reached through OnSelect sees the selection, menu
  // and list already agreeing.
  block->SetIsSelected(true);
}

void TDiskMapView::PartPanelMouseDown(TObject* sender, TMouseButton button, unsigned, int, int) {
  auto* block = dynamic_cast<TPartPanel*>(sender);
  // The block becomes current on the press, so that the popup menu acts on the partition under the
  // pointer. Nothing is repeated if it is current already.
  if (button == TMouseButton::mbRight && block != nullptr && block->Tag != selection_->partition) PartPanelClick(block);
}

void TDiskMapView::PartPanelSelect(TObject* sender) {
  if (OnUpdateCommands) OnUpdateCommands(dynamic_cast<TPartPanel*>(sender));
}

void TDiskMapView::lbxPartListClick(TObject*) {
  // With no line selected the index is -1, FindBlock returns null and nothing changes.
  if (TPartPanel* block = FindBlock(lbxPartList->ItemIndex())) PartPanelClick(block);
}

void TDiskMapView::lbxPartListMouseDown(TObject* sender, TMouseButton button, unsigned, int x, int y) {
  if (button != TMouseButton::mbRight) return;
  // Takes the frame off the mouse position before looking up the line: with a single border, (10,
  // 20) becomes (8, 18).
  const int border = lbxPartList->BorderStyle() == TBorderStyle::bsSingle ? 2 : 0;
  const int line = lbxPartList->ItemAtPos({x - border, y - border}, true);
  // Below the last line there is no item, so the current line stays selected and the click is
  // applied to that one.
  if (line >= 0) lbxPartList->SetItemIndex(line);
  lbxPartListClick(sender);
}

// The frame around the map shows that the list has the focus; lbxPartListExit takes it away again.
void TDiskMapView::lbxPartListEnter(TObject*) { pnlDiskMap->SetBorderStyle(TBorderStyle::bsSingle); }
void TDiskMapView::lbxPartListExit(TObject*) { pnlDiskMap->SetBorderStyle(TBorderStyle::bsNone); }

void TDiskMapView::MenuPartitionClick(TObject* sender) {
  auto* item = dynamic_cast<TMenuItem*>(sender);
  if (item == nullptr || item->Tag == selection_->partition) return;
  selection_->partition = static_cast<int32_t>(item->Tag);
  if (TPartPanel* block = FindBlock(selection_->partition)) PartPanelClick(block);
}

// Ignores the drive already shown and the -1 of an empty box. Both selection fields are set before
// RefreshMap, which reads them, and the partition goes back to 0 because the old index belonged to
// the other drive.
void TDiskMapView::ChangeDrive(int index) {
  if (index == selection_->drive || index < 0) return;
  selection_->drive = index;
  selection_->partition = 0;
  RefreshMap();
  CheckMenuItem(mnuDrives, index);
  // Needed when the change came from the menu; after a choice in the box it is already so.
  cbxDrives->SetItemIndex(index);
  // Comes last, so that the message appears over the map of the new drive.
  TellReadOnly(selection_->engine->GetDrive(static_cast<size_t>(index)));
}

void TDiskMapView::TellReadOnly(const model::VDrive* drive) {
  if (drive == nullptr || drive->IsReadOnly() == 0) return;
  // Read-only has two causes here. If the disk is not write-protected, the catalogue message is
  // enough; otherwise the engine's error text is shown with the disk, counted from 1, named as the
  // cause.
  if (!drive->IsWriteProtected()) {
    kvUiBridge().MessageBox(kMsgReadOnlyCaption, kMsgReadOnlyText, kMessageInformation);
    return;
  }
  const std::string text = model::WithCause(
      model::FormatEngineError(ERR_DRIVE_READ_ONLY, 0, 0, 0),
      MessageText(kMsgDisk) + std::to_string(drive->GetIndex() + 1) + " refuses every write.");
  pf::Application->MessageBox(text, MessageText(kMsgReadOnlyCaption), pf::MB_OK | pf::MB_ICONINFORMATION);
}

void TDiskMapView::MenuDriveClick(TObject* sender) {
  if (auto* item = dynamic_cast<TMenuItem*>(sender)) ChangeDrive(static_cast<int>(item->Tag));
}

void TDiskMapView::cbxDrivesChange(TObject*) { ChangeDrive(cbxDrives->ItemIndex()); }

// Puts the box back on the current drive, with the shared selection as the authority.
void TDiskMapView::tlbrMainDockChanged(TObject*) { cbxDrives->SetItemIndex(selection_->drive); }

void TDiskMapView::cbxDrivesDrawItem(TWinControl*, int index, const TRect& rect, unsigned) {
  TCanvas* canvas = cbxDrives->Canvas();
  if (canvas == nullptr) return;
  canvas->FillRect(rect);
  model::VEngine* engine = selection_->engine;
  model::VDrive* drive = engine != nullptr ? engine->GetDrive(static_cast<size_t>(index)) : nullptr;
  const bool readOnly = drive != nullptr && drive->IsReadOnly() != 0;
  // The disk icon: a grey case with a green light; a read-only disk is struck out in red.
  const int left = rect.left + 2;
  // Centres the icon in the row: at a height of 15 the 11-pixel icon starts 2 pixels down.
  const int top = rect.top + (rect.Height() - kBevelDiskIconHeight) / 2;
  // Saved because the icon changes both colours; they are restored before the text is drawn.
  const TColor savedBrush = canvas->Brush.Color, savedPen = canvas->Pen.Color;
  canvas->Pen.Color = clBlack;
  canvas->Brush.Color = clSilver;
  canvas->Rectangle(left, top, left + kBevelDiskIconWidth, top + kBevelDiskIconHeight);
  canvas->Brush.Color = clLime;
  canvas->FillRect(Rect(left + 11, top + 6, left + 14, top + 9));
  if (readOnly) {
    canvas->Pen.Color = clRed;
    canvas->MoveTo(left, top + kBevelDiskIconHeight);
    canvas->LineTo(left + kBevelDiskIconWidth, top - 1);
  }
  canvas->Brush.Color = savedBrush;
  canvas->Pen.Color = savedPen;
  // A clear brush lets the text be drawn without a filled background. It is set back to solid at
  // the end, or the FillRect of the next entry would not paint.
  canvas->Brush.Style = TBrushStyle::bsClear;
  const int textTop = rect.top + (rect.Height() - canvas->TextHeight("hg")) / 2;
  canvas->TextOut(left + kBevelDiskIconWidth + 5, textTop, cbxDrives->Items.Get(index));
  canvas->Brush.Style = TBrushStyle::bsSolid;
}

void TDiskMapView::HeaderControl1SectionResize(THeaderControl* header, THeaderSection&) {
  const int count = std::min<int>(static_cast<int>(header->Sections.size()), TColumnList::kColumns);
  // Applies the rule behind the starting positions in Build: if the first section grows from 119
  // to 150, the second column starts at 149. Sections beyond the columns the list supports are
  // left out.
  for (int k = 0; k < count; ++k) lbxPartList->SetPos(k + 1, header->SectionLeft(k) - (k > 0 ? 1 : 0));
  lbxPartList->Invalidate();
}

}  // namespace ui
