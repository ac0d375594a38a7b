// The widths of the blocks of a disk map: one block per entry of a disk's ordered list (free
// spaces and the extended entry included), the logical ones nested in the extended block.
// Every block is as wide as its share of the disk, a block with a drive letter at least
// kMapMinLettered pixels inside its border, and the largest block gives up the pixels those
// minimums add so that the map still fits.  Pure arithmetic: the main window's map, the copy
// dialog's map and the wizards' small maps draw from the same plan, each with its metrics.
#pragma once
#include <cstdint>
#include <vector>

namespace model {

class VDrive;
struct VLayoutNode;

// The pixel measures of one kind of map: what a block's border and bevel take (added to every
// inner width), the gap between blocks, what the extended block adds around its logical
// blocks beyond their borders and gaps, and the least inner width of a lettered block.
struct DiskMapMetrics {
  int blockBorder;
  int gap;
  int extendedFrame;
  int minLettered;
};
// The main window's map (and the copy dialog's).
inline constexpr DiskMapMetrics kMainMapMetrics{6, 6, 4, 13};
// The wizards' small read-only maps: narrower gaps.
inline constexpr DiskMapMetrics kWizardMapMetrics{6, 3, 1, 13};
constexpr int kMapBlockBorder = kMainMapMetrics.blockBorder;
constexpr int kMapGap = kMainMapMetrics.gap;
constexpr int kMapExtendedFrame = kMainMapMetrics.extendedFrame;
constexpr int kMapMinLettered = kMainMapMetrics.minLettered;

// What the layout needs of one entry.
struct MapSegment {
  uint32_t start = 0;
  uint32_t sectors = 0;
  int fsClass = 0;       // VPartition::GetFsClass (8: the extended entry)
  bool logical = false;  // a logical partition or a free space inside the extended one
  bool lettered = false; // it has a drive letter
};

// The scale of one map and the pixels the minimum widths add.
struct DiskMapLayout {
  int largestClass = 0;
  uint32_t largestStart = 0;
  bool largestIsLogical = false;
  bool hasLargest = false;
  bool hasExtended = false;
  int logicalCount = 0;
  double pixelsPerMB = 0;
  int extra = 0;
  int extraInExtended = 0;
  int logicalWidthSum = 0;
};

// The blocks of one map: outer widths in list order, whether each block sits inside the
// extended block, the width of the leading spacer that centres a map slightly too wide, and
// the total width of the blocks on the base panel with their gaps.
struct DiskMapPlan {
  DiskMapLayout layout;
  std::vector<int> widths;
  std::vector<bool> nested;
  int leading = 0;
  int total = 0;
};

DiskMapLayout ComputeDiskMapLayout(const std::vector<MapSegment>& segments, uint64_t driveSectors,
                                   int mapWidth, const DiskMapMetrics& metrics = kMainMapMetrics);
// Never narrower than a block's border, even when the minimums take more than the largest
// block has.
DiskMapPlan PlanDiskMap(const std::vector<MapSegment>& segments, uint64_t driveSectors, int mapWidth,
                        const DiskMapMetrics& metrics = kMainMapMetrics);
// The entries of a drive as the layout sees them.
std::vector<MapSegment> MapSegments(const VDrive& drive);
// The nodes of a layout chain (a copy or a plan) as the layout sees them; lettered are the
// nodes with a file system that has a drive letter.
std::vector<MapSegment> MapSegments(const VLayoutNode* chain);

}  // namespace model
