// The main window's disk map and partition list: one coloured block per entry of the selected
// disk (free spaces and the extended partition included, the logical blocks inside the
// extended one), a line per entry in the column list below it, a Partitions menu item per
// entry and a Drives menu item and drive-combo entry per disk.  Map, list and menu share the
// selection the main window owns (CI_SELECTION); Refresh rebuilds everything from the disk
// model.  The window places the combo box in its toolbar, the menus in its menu bar, and
// enables its commands from the selected block (OnUpdateCommands).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/all.h"
#include "ui/controls/columnlist.h"
#include "ui/controls/partpanel.h"
#include "ui/model/cibase.h"

namespace model {
class QJ_GUI;
class VDrive;
class VEngine;
class VPartition;
}  // namespace model

namespace ui {

class TlngForm;

// Kind, the capability flags and the caption of the block of `segment`.
void SetBlockCapabilities(const model::VPartition& segment, TPartPanel& block);
// The list line of a segment, columns separated by '|'.
std::string GetPartitionLine(const model::VPartition& segment, model::QJ_GUI& gui);
// The status column: active from the boot indicator, hidden from the unhide permission.
std::string PartitionStatusText(bool active, bool logical, bool hidden);
// The Partitions menu caption of segment `index` ('&' of a label doubled).
std::string PartitionMenuCaption(const model::VPartition& segment, int index, model::QJ_GUI& gui);
// The Drives menu caption of disk `index`.
std::string DriveMenuCaption(int index);
// The drive-combo entry of disk `index`; the "Disk n - " part goes through `translator`.
std::string DriveEntryText(const model::VDrive& drive, int index, const TlngForm* translator);
// The status-bar text of the pending operations.
std::string PendingText(const model::VEngine& engine);
// Block `n` of a map whose blocks are children of `base` (the logical ones inside their
// extended block), counted in segment order; null when there is none.
TPartPanel* MapBlockAt(const pf::TWinControl* base, int n);
// The block of the map that carries the selection mark loses it.
void UnselectMapBlock(const pf::TWinControl* base);

class TDiskMapView : public pf::TComponent {
  KV_FORMS_CLASS(TDiskMapView, pf::TComponent)
 public:
  // The view's controls are owned by `owner` (the main window); the selection is the
  // window's.  A TlngForm owner translates the drive-combo texts.
  TDiskMapView(pf::TComponent* owner, CI_SELECTION* selection);
  ~TDiskMapView() override;

  // Places the map area (top) and the list area (rest) on `parent`.
  void Build(pf::TWinControl* parent);

  pf::TPanel* pnlDiskMapArea = nullptr;
  pf::TPanel* pnlDiskMapStrip = nullptr;
  pf::TPanel* pnlDiskMap = nullptr;
  pf::TPanel* pnlDiskMapBase = nullptr;
  pf::TPanel* pnlPartListArea = nullptr;
  pf::THeaderControl* HeaderControl1 = nullptr;
  TColumnList* lbxPartList = nullptr;
  pf::TComboBox* cbxDrives = nullptr;
  pf::TMenuItem* mnuPartitions = nullptr;
  pf::TMenuItem* mnuDrives = nullptr;
  // Set by the window: the partition pop-up (blocks and list) and the status bar whose second
  // panel shows the pending count (either may stay null).
  pf::TPopupMenu* popPartition = nullptr;
  pf::TStatusBar* StatusBar = nullptr;
  // The selected block changed (enable the commands); the pending count was written (the
  // window shows or hides Apply and Discard).
  std::function<void(TPartPanel* block)> OnUpdateCommands;
  std::function<void(bool pending)> OnPendingChanged;

  // Fills the combo box and the Drives menu from the disk model and selects entry 0.
  void FillDriveLists();
  // Rebuilds map, list, Partitions menu and pending count.  Blocks of the previous map are
  // freed from the event loop, so a refresh from a block's own event leaves it whole.
  void RefreshMap();
  // The block of segment `index`; null when there is none.
  TPartPanel* FindBlock(int index) const;
  // Moves the check mark of `menu` onto item `index`.
  static void CheckMenuItem(pf::TMenuItem* menu, int index);
  // The blocks in segment order (for the window and the tests).
  std::vector<TPartPanel*> Blocks() const;
  // Blocks left by earlier refreshes and not yet freed.
  size_t RetiredBlockCount() const { return retired_.size(); }

  // Event handlers.
  void PartPanelClick(pf::TObject* sender);
  void PartPanelMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void PartPanelSelect(pf::TObject* sender);
  void lbxPartListClick(pf::TObject* sender);
  void lbxPartListMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void lbxPartListEnter(pf::TObject* sender);
  void lbxPartListExit(pf::TObject* sender);
  void MenuPartitionClick(pf::TObject* sender);
  void MenuDriveClick(pf::TObject* sender);
  void cbxDrivesChange(pf::TObject* sender);
  void cbxDrivesDrawItem(pf::TWinControl* control, int index, const pf::TRect& rect, unsigned state);
  void tlbrMainDockChanged(pf::TObject* sender);
  void HeaderControl1SectionResize(pf::THeaderControl* header, pf::THeaderSection& section);

  // Tells that the disk is read-only, when it is: set so in the preferences, or a disk that
  // refuses writes (the engine's text for a read-only drive, and the disk named below it).
  static void TellReadOnly(const model::VDrive* drive);

 private:
  void ChangeDrive(int index);
  // Takes the blocks and spacers off the base panel; they are freed later.
  void RetireMapControls();
  void FreeRetired();
  model::QJ_GUI& Gui();

  CI_SELECTION* selection_;
  std::unique_ptr<model::QJ_GUI> ownGui_;
  std::vector<pf::TControl*> retired_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ui
