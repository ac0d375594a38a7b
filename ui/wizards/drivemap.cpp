/*
 * Draws a disk's partitions as a row of coloured blocks in a host panel and writes the hint text
 * of each block. ShowDisk works on a copy of the disk's current layout, ShowLayout on a chain the
 * caller supplies; both end in Rebuild, which has TDriveMapSizer plan the widths and then makes
 * one TPartPanel per layout node. Blocks and spacers get the host panel, not the map, as their
 * owner, and the map only keeps pointers to the blocks. The chain is borrowed and forgotten once
 * the blocks are built.
 */
#include "ui/wizards/drivemap.h"

#include <algorithm>
#include <iterator>

#include "ui/controls/message_catalogue.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlayout.h"
#include "ui/model/vpartition.h"

namespace ui {

using namespace platform::forms;

namespace {

// Catalogue numbers of the hint.
constexpr int kMsgLabel = 202, kMsgNoName = 211, kMsgType = 216, kMsgSize = 215, kMsgSizeMB = 208;
constexpr int kMsgUsed = 218, kMsgUsedMB = 207, kMsgFree = 200, kMsgFreeMB = 206;
constexpr int kMsgKind = 214, kMsgLogical = 204, kMsgPrimary = 213;
constexpr char kHintBreak = '\r';
// 2048 sectors of 512 bytes make one MB; dividing by this rounds down.
constexpr uint32_t kSectorsPerMB = 2048;
constexpr size_t kLabelBuffer = 256;
// Hints at once, shown for as long as the platform allows.
constexpr unsigned kHintPause = 0, kHintShortPause = 0, kHintHidePause = 65535;

// The type names of the hint by file-system type code: a catalogue number, or a fixed name.
struct TypeName {
  int message;
  const char* fixed;
};
// The type code is the index, so the order of the rows must not change: code 1 gives FAT, code 13
// gives FAT32. A null fixed name means that the catalogue number counts; the 0 beside a fixed name
// is never looked up.
constexpr TypeName kTypeNames[] = {
    {217, nullptr}, {0, "FAT"}, {219, nullptr}, {201, nullptr}, {0, "NTFS"}, {199, nullptr},
    {197, nullptr}, {0, "HPFS"}, {195, nullptr}, {198, nullptr}, {196, nullptr}, {203, nullptr},
    {205, nullptr}, {0, "FAT32"}, {212, nullptr}, {209, nullptr}, {210, nullptr},
};

std::string TypeNameOf(uint8_t type) {
  // A code beyond the last row gives an empty name instead of a read past the table.
  if (type >= std::size(kTypeNames)) return "";
  const TypeName& t = kTypeNames[type];
  return t.fixed != nullptr ? t.fixed : MessageText(t.message);
}

// Children are ordered by their left edge while the parent aligns them: each new one is put
// one pixel right of the one before (`*x`).
TPanel* Spacer(TPanel* host, TWinControl* parent, int* x, int width) {
  auto* spacer = new TPanel(host);
  spacer->SetAlign(TAlign::alLeft);
  spacer->SetParentColor(true);
  spacer->SetBevelOuter(TBevelCut::bvNone);
  spacer->SetCaption("");
  spacer->SetParent(parent);
  spacer->SetBounds((*x)++, 0, width, parent->ClientHeight());
  return spacer;
}

std::string BlockCaption(const model::VLayoutNode& node) {
  if (node.fileSystem == nullptr) return "";
  const char letter = node.fileSystem->GetDriveLetter();
  return letter == NO_LETTER ? "" : std::string(1, letter) + ":";
}

}  // namespace

// ---- TDriveMapSizer ----

void TDriveMapSizer::Compute(const model::VDrive& drive, const model::VLayoutNode* layout, const TControl& host) {
  // The host's width is read here, so the host needs its final size before the map is built.
  plan = model::PlanDiskMap(model::MapSegments(layout), drive.GetTotalSectors(), host.Width(),
                            model::kWizardMapMetrics);
}

// A node without a planned width still gets a block 10 pixels wide. The index must count nodes in
// the order in which the plan was made.
void TDriveMapSizer::SetBlockWidth(size_t index, TPartPanel& block) const {
  block.SetWidth(index < plan.widths.size() ? plan.widths[index] : TDriveMap::kNoSizerWidth);
}

// ---- TDriveMap ----

TDriveMap::TDriveMap(TPanel* host) : TPanel(host), host_(host) { SetName(""); }

void TDriveMap::ShowLayout(model::VEngine* engine, int driveIndex, const model::VLayoutNode* layout) {
  Engine = engine;
  DriveIndex = driveIndex;
  Layout = layout;
  Rebuild();
  // The caller may free the chain as soon as this returns, so the pointer must not stay. With it
  // null, a later Rebuild stops at its first check.
  Layout = nullptr;
}

void TDriveMap::ShowDisk(model::VEngine* engine, int driveIndex) {
  // The sign is checked before the cast, because -1 (no disk chosen) would otherwise become a huge
  // index.
  model::VDrive* drive = engine != nullptr && driveIndex >= 0 ? engine->GetDrive(static_cast<size_t>(driveIndex)) : nullptr;
  if (drive == nullptr) return;
  model::VLayoutNode* current = drive->CopyLayout();
  ShowLayout(engine, driveIndex, current);
  // The copy belongs to this method; it can go now because ShowLayout keeps nothing of it.
  model::VDrive::FreeLayout(current);
}

void TDriveMap::Rebuild() {
  if (Layout == nullptr || Engine == nullptr || host_ == nullptr || DriveIndex < 0) return;
  const model::VDrive* drive = Engine->GetDrive(static_cast<size_t>(DriveIndex));
  if (drive == nullptr) return;
  TDriveMapSizer sizer;
  sizer.Compute(*drive, Layout, *host_);
  const int gap = model::kWizardMapMetrics.gap;

  // Alignment is held off and the host hidden while children are added. Each DisableAlign needs
  // its EnableAlign: the host's comes at the end, an extended block's when the next one starts or
  // after the loop.
  host_->DisableAlign();
  host_->Hide();
  int x = 0, innerX = 0;
  TPanel* leading = Spacer(host_, host_, &x, 0);
  int total = 0;
  TPartPanel* extended = nullptr;
  int logicals = 0;
  size_t index = 0;
  for (const model::VLayoutNode* node = Layout; node != nullptr; node = node->next, ++index) {
    auto* block = new TPartPanel(host_);
    block->Tag = static_cast<intptr_t>(index);
    sizer.SetBlockWidth(index, *block);
    block->SetCaption(BlockCaption(*node));
    block->SetFSType(PartPanelKind(node->type));
    block->SetHint(GetBlockHint(*node));
    block->SetShowHint(true);
    const bool isExtended = block->FSType() == fsExtended;
    if (isExtended) {
      block->OwnerByte = 1;
      if (extended != nullptr) extended->EnableAlign();
      extended = block;
      extended->DisableAlign();
      extended->SetBorderWidth(kExtendedBorder);
    }
    // A logical block goes inside the latest extended block, with a spacer before it unless it is
    // the first. A logical node met before any extended one falls to the host level, and so does
    // an extended block itself.
    if (node->logical != 0 && extended != nullptr && !isExtended) {
      if (logicals++ > 0) Spacer(host_, extended, &innerX, gap);
      block->SetParent(extended);
      block->SetBounds(innerX++, 0, block->Width(), extended->ClientHeight());
    } else {
      block->SetParent(host_);
      // Blocks and spacers draw on the same counter: the leading spacer has 0, the first block 1,
      // the spacer after it 2, the next block 3. Only blocks at host level add to the total, since
      // logical ones lie within their extended block's width.
      block->SetBounds(x++, 0, block->Width(), host_->ClientHeight());
      Spacer(host_, host_, &x, gap);
      total += block->Width() + gap;
    }
    blocks_.push_back(block);
  }
  const int width = host_->Width();
  if (width < total) leading->SetWidth(std::max(0, (width + gap - total) / 2));
  if (extended != nullptr) extended->EnableAlign();
  host_->EnableAlign();
  host_->Show();
}

std::string GetBlockHint(const model::VLayoutNode& node) {
  std::string label = MessageText(kMsgNoName);
  if (node.fileSystem != nullptr) {
    char buffer[kLabelBuffer] = {};
    int32_t labelType = 0;
    uint32_t length = 0;
    // The length passed is one byte less than the buffer, so the last byte stays zero and ends the
    // text.
    node.fileSystem->GetLabel(buffer, sizeof buffer - 1, &labelType, &length);
    label = buffer;
  }
  // The subtraction is unsigned; a used count above the size gives 0 free, not a wrapped huge
  // number.
  const uint32_t freeSectors = node.size > node.used ? node.size - node.used : 0;
  std::string hint = MessageText(kMsgLabel) + label + kHintBreak;
  hint += MessageText(kMsgType) + TypeNameOf(node.type) + kHintBreak;
  // Each figure is rounded down by itself, so they need not add up: 5000 sectors with 3000 used
  // show 2 MB size, 1 MB used and 0 MB free.
  hint += MessageText(kMsgSize) + std::to_string(node.size / kSectorsPerMB) + MessageText(kMsgSizeMB);
  hint += MessageText(kMsgUsed) + std::to_string(node.used / kSectorsPerMB) + MessageText(kMsgUsedMB);
  hint += MessageText(kMsgFree) + std::to_string(freeSectors / kSectorsPerMB) + MessageText(kMsgFreeMB);
  hint += MessageText(kMsgKind) + MessageText(node.logical != 0 ? kMsgLogical : kMsgPrimary);
  return hint;
}

// These are settings of the whole application, so they affect the hints of other windows too.
void SetMapHintTiming() {
  Application->HintPause = kHintPause;
  Application->HintShortPause = kHintShortPause;
  Application->HintHidePause = kHintHidePause;
}

}  // namespace ui
