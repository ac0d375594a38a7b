// The wizards' small disk maps: the current layout of a disk, or a planned one, drawn
// read-only into a host panel of a page.  One coloured block (TPartPanel) per node of a layout
// chain, as wide as its share of the disk (the main map's layout function with the wizard
// metrics), the logical blocks inside the extended block, and a hint with each block's
// details.  No selection, menus or commands.
//
//   auto* map = new TDriveMap(host);   // owned by the host, never placed itself
//   map->ShowLayout(engine, d, chain); // reads the chain only while it builds
//   model::VDrive::FreeLayout(chain);
//   other->ShowDisk(engine, d);        // the disk as it is now
//
// A host is filled once; a page that must show new content is made anew.
#pragma once
#include <string>
#include <vector>

#include "platform/forms/all.h"
#include "ui/controls/partpanel.h"
#include "ui/model/vmaplayout.h"

namespace model {
class VDrive;
class VEngine;
struct VLayoutNode;
}  // namespace model

namespace ui {

namespace pf = platform::forms;

// The block widths of one rebuild: the plan of the shared map layout with the wizard metrics.
struct TDriveMapSizer {
  model::DiskMapPlan plan;
  void Compute(const model::VDrive& drive, const model::VLayoutNode* layout, const pf::TControl& host);
  // The width of the block of node `index` (in layout order).
  void SetBlockWidth(size_t index, TPartPanel& block) const;
};

class TDriveMap : public pf::TPanel {
  KV_FORMS_CLASS(TDriveMap, pf::TPanel)
 public:
  // Blocks without a plan and the spacers between blocks.
  static constexpr int kNoSizerWidth = 10;
  static constexpr int kExtendedBorder = 3;

  explicit TDriveMap(pf::TPanel* host);

  model::VEngine* Engine = nullptr;             // the disk model (nothing is drawn without it)
  int DriveIndex = 0;                           // the disk in the model
  const model::VLayoutNode* Layout = nullptr;   // first node; not owned
  pf::TPanel* Host() const { return host_; }

  // Fills the host from the layout; nothing without a layout, a model or the drive.
  void Rebuild();
  // Shows `layout` (not owned: read only while it builds) of disk `driveIndex` of `engine`.
  void ShowLayout(model::VEngine* engine, int driveIndex, const model::VLayoutNode* layout);
  // Shows the disk as the model has it now; nothing without the model or the drive.
  void ShowDisk(model::VEngine* engine, int driveIndex);
  // The blocks built, in layout order.
  std::vector<TPartPanel*> Blocks() const { return blocks_; }

 private:
  pf::TPanel* host_;
  std::vector<TPartPanel*> blocks_;
};

// The six lines of a block's hint, separated by carriage returns: label, type, size, used,
// free (whole MB) and primary or logical.
std::string GetBlockHint(const model::VLayoutNode& node);

// The application's hint timing while the wizards' maps are shown: at once and for long.
void SetMapHintTiming();

}  // namespace ui
