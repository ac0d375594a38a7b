// The partition block: the coloured block that stands for one partition (or free space) in
// the disk maps.  Its colour shows the kind, a lowered bevel the selection; OnSelect reports a
// selection.  The capability flags are set by the map's owner from the disk model so that
// menus and buttons can be enabled from the selected block alone; they carry no behaviour.
#pragma once
#include <cstdint>

#include "platform/forms/extctrls.h"

namespace ui {

namespace pf = platform::forms;

enum TFSType {
  fsFAT = 0, fsNTFS = 1, fsHPFS = 2, fsFAT32 = 3, fsLinux = 4, fsLSwap = 5, fsExtended = 6,
  fsFree = 7, fsUnformatted = 8, fsOther = 9, fsNone = 10
};
inline constexpr int kFSTypeCount = 11;

// The block colour and caption font colour of a kind.
pf::TColor PartPanelColor(TFSType kind);
pf::TColor PartPanelFontColor(TFSType kind);

class TPartPanel : public pf::TPanel {
  KV_FORMS_CLASS(TPartPanel, pf::TPanel)
 public:
  explicit TPartPanel(pf::TComponent* owner);

  TFSType FSType() const { return fsType_; }
  void SetFSType(TFSType kind);
  bool IsSelected() const { return selected_; }
  // Selecting lowers the bevel and fires OnSelect; deselecting raises it, without an event.
  void SetIsSelected(bool selected);
  pf::TNotifyEvent OnSelect;

  bool CanResize = false, CanCreate = false, CanDelete = false, CanMove = false, CanCheck = false,
       CanCheckNative = false, CanCheckInfo = false, CanHide = false, CanDeFrag = false,
       CanFormat = false, CanSetLabel = false, CanCopy = false, CanRetestBadSects = false,
       CanUnhide = false, CanResizeRoot = false, CanResizeCluster = false, CanSetActive = false,
       CanViewClustWaste = false, CanChgFATOpts = false, CanChgDriveLetter = false,
       CanConvertHPFS = false, CanConvertNTFS = false, CanConvertFAT32 = false,
       CanConvertFAT = false;
  bool BMCanInstall = false, BMCanSetPrefs = false, BMCanAdd = false, BMCanChgName = false,
       BMCanBeDefault = false, BMCanRemove = false;
  // For the owner: the disk maps set it to 1 on the block of an extended partition.
  uint8_t OwnerByte = 0;

 private:
  TFSType fsType_ = fsNone;
  bool selected_ = false;
};

}  // namespace ui
