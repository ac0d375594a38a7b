// Layout copies the wizards plan on: a chain of VLayoutNode, one per partition or free space
// of a drive in disk order, that can be rearranged freely and drawn as a preview.  A chosen
// plan reaches the model only through the ordinary edits (VPartition::ApplyLimits,
// VDrive::CreatePartition), after the whole chain has been checked against the drive.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "ui/model/vfilesystem.h"

namespace model {

class VDrive;
class VPartition;

// Why a plan is refused; nothing is recorded for a refused plan.
constexpr KVRET ERR_PLAN_NO_ROOM = ERR_CREATE_NO_ROOM;         // overlap, or beyond the usable end
constexpr KVRET ERR_PLAN_NOT_ALIGNED = ERR_RESIZE_NOT_ALIGNED;  // an edge off its cylinder
constexpr KVRET ERR_PLAN_TOO_LARGE = ERR_RESIZE_TOO_LARGE;      // above the measured maximum
constexpr KVRET ERR_PLAN_TOO_SMALL = ERR_INVALID_PARAMETER;     // below the measured or wizard minimum
constexpr KVRET ERR_PLAN_LOCKED = ERR_ILLEGAL_OPERATION;        // do-not-move, do-not-resize, fixed type
constexpr KVRET ERR_PLAN_TABLE = ERR_NO_MBR_SLOT;               // more than four table entries
constexpr KVRET ERR_PLAN_STEP = ERR_INTERNAL;                   // a model step came out other than planned

struct VLayoutNode {
  VLayoutNode* next = nullptr;
  VLayoutNode* prev = nullptr;
  // The partition's file system; for a planned new partition the node's own.
  VFileSystem* fileSystem = nullptr;
  std::unique_ptr<VFileSystem> ownedFileSystem;
  VDrive* drive = nullptr;
  VPartition* partition = nullptr;  // null for invented nodes
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t used = 0;
  int32_t kind = 1;
  uint8_t type = FST_FREE;
  int32_t fsClass = 12;
  int32_t logical = 1;
  int32_t hidden = 0;
  int32_t done = 0;
  char typeName[64] = {};
  uint32_t reserved = 0;

  // An empty invented node.
  void Init();
  // Links `node` into the chain before / after this one.
  void InsertBefore(VLayoutNode* node);
  void InsertAfter(VLayoutNode* node);
  void Unlink();
  uint64_t End() const { return uint64_t{start} + size; }
  bool IsFree() const { return type == FST_FREE; }
  bool IsExtended() const { return kind == 2; }
  int32_t WizardFlags() const;
  uint32_t WizardMinSize() const;
  // Type 0 (and the boot manager) and the do-not-move flag keep a partition where it is.
  bool IsImmovable() const;

  static VLayoutNode* First(VLayoutNode* any);
  static VLayoutNode* Last(VLayoutNode* any);
  static VLayoutNode* FirstLogical(VLayoutNode* any);
  static VLayoutNode* LastLogical(VLayoutNode* any);
};

// The checks every plan passes before anything is recorded: each partition of the drive is
// in the chain once; changed partitions keep their kind, flags and type rules, end on a
// cylinder boundary at or before the usable end, start where an edit can put them and stay
// within their measured minimum and maximum; nothing overlaps; the extended partition holds
// its logical partitions; at most four table entries; a new partition's size fits its type.
// 0 or an ERR_PLAN_* code.
KVRET ValidateLayoutPlan(const VDrive& drive, const VLayoutNode* chain);

// Carries a validated chain out in the model: shrinks, then moves (leftward from the first,
// rightward from the last, so that nothing ever overlaps), then growths, the extended
// partition's final bounds, and the new partition.  Each step is one ordinary edit checked
// before it is applied; the first one that would not land where planned stops the work with
// ERR_PLAN_STEP (the steps done so far stay recorded).
KVRET ExecuteLayoutPlan(VDrive& drive, const VLayoutNode* chain);

// Free nodes again for every gap between the partitions of a chain (the extended partition's
// inner gaps logical), up to the drive's size.
VLayoutNode* RebuildFreeNodes(const VDrive& drive, VLayoutNode* chain);

// The extended node around the logical nodes (a new one when the chain has none); removed
// when no logical node is left.
VLayoutNode* RebuildExtendedNode(const VDrive& drive, VLayoutNode* chain);

// What a measured limits object allows a partition: its smallest size and, for types with
// a cap, its largest (0xFFFFFFFF none).  A partition that cannot be measured keeps its size.
uint32_t MeasuredMinSize(VPartition* partition);
uint32_t MeasuredMaxSize(VPartition* partition);

// The start an edit gives a partition placed at the cylinder boundary `boundary`.
uint32_t PlacedStart(const VDrive& drive, const VLayoutNode& node, uint64_t boundary);

// A node the planners leave where it is and as large as it is: immovable, not measurable,
// off its cylinder boundaries, or an extended partition without logical partitions.
bool IsLayoutAnchor(const VDrive& drive, const VLayoutNode& node);

// Places the nodes one after another from `from` (each at the first cylinder boundary it
// can take, keeping its size); the end of the last one.
uint64_t PackNodes(const VDrive& drive, const std::vector<VLayoutNode*>& run, uint64_t from);
// The same backwards from `to`; false when they do not fit above `from`.
bool PackNodesRight(const VDrive& drive, const std::vector<VLayoutNode*>& run, uint64_t to, uint64_t from);

// Where a bootable new partition must lie: its latest start and end (sectors).
struct VBootLimits {
  uint64_t latestStart = UINT64_MAX;
  uint64_t latestEnd = UINT64_MAX;
};

// The room a drive offers a new partition: the largest suitable free space (of at least
// two cylinders), the largest contiguous one, the most one window can gather, and how many
// partitions can give.
struct VRoomFigures {
  uint64_t largestFree = 0;
  uint64_t contiguous = 0;
  uint64_t gatherable = 0;
  int givers = 0;
};

// The free space a redistribution plan leaves (whole cylinders, sectors) and why: the sharing
// partitions next to it that reached their largest size ("C:, D:"), or none when no
// partition there can grow or move.
struct VRebalanceNote {
  uint32_t freeLeft = 0;
  std::string atLargest;
};

}  // namespace model
