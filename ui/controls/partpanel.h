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
// The kind of the block of a disk-model file-system type code (1 FAT, 3 free space, 4 NTFS,
// 5 extended, 7 HPFS, 9 Ext2, 12 Linux swap, 13 FAT32, 16 new unformatted; fsOther else).
TFSType PartPanelKind(int fsTypeCode);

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

  // The capability flags: plain values with plain setters.
#define KV_PART_FLAG(Name) \
  bool Name = false;  \
  void Set##Name(bool v) { Name = v; }
  KV_PART_FLAG(CanResize) KV_PART_FLAG(CanCreate) KV_PART_FLAG(CanDelete) KV_PART_FLAG(CanMove)
  KV_PART_FLAG(CanCheck) KV_PART_FLAG(CanCheckNative) KV_PART_FLAG(CanCheckInfo)
  KV_PART_FLAG(CanHide) KV_PART_FLAG(CanDeFrag) KV_PART_FLAG(CanFormat) KV_PART_FLAG(CanSetLabel)
  KV_PART_FLAG(CanCopy) KV_PART_FLAG(CanRetestBadSects) KV_PART_FLAG(CanUnhide)
  KV_PART_FLAG(CanResizeRoot) KV_PART_FLAG(CanResizeCluster) KV_PART_FLAG(CanSetActive)
  KV_PART_FLAG(CanViewClustWaste) KV_PART_FLAG(CanChgFATOpts) KV_PART_FLAG(CanChgDriveLetter)
  KV_PART_FLAG(CanConvertHPFS) KV_PART_FLAG(CanConvertNTFS) KV_PART_FLAG(CanConvertFAT32)
  KV_PART_FLAG(CanConvertFAT)
  KV_PART_FLAG(BMCanInstall) KV_PART_FLAG(BMCanSetPrefs) KV_PART_FLAG(BMCanAdd)
  KV_PART_FLAG(BMCanChgName) KV_PART_FLAG(BMCanBeDefault) KV_PART_FLAG(BMCanRemove)
#undef KV_PART_FLAG
  // For the owner: the disk maps set it to 1 on the block of an extended partition.
  uint8_t OwnerByte = 0;

 private:
  TFSType fsType_ = fsNone;
  bool selected_ = false;
};

}  // namespace ui
