/*
 * Turns a disk's ordered entries into block widths in pixels. A first pass fixes one scale for the
 * whole map, finds the largest entry and counts the pixels that minimum widths add. The second
 * applies that scale, takes those pixels from the largest block and sizes the extended block from
 * its children. The order of the entries matters: the extended one has to come ahead of its
 * logical ones for them to nest.
 */
#include "ui/model/vmaplayout.h"

#include <algorithm>

#include "engine/kvpart.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlayout.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {
constexpr double kSectorsPerMB = 2048.0;

int ScaledWidth(const MapSegment& s, double pixelsPerMB) {
  return static_cast<int>(s.sectors / kSectorsPerMB * pixelsPerMB);
}
}  // namespace

DiskMapLayout ComputeDiskMapLayout(const std::vector<MapSegment>& segments, uint64_t driveSectors,
                                   int mapWidth, const DiskMapMetrics& m) {
  DiskMapLayout l;
  uint32_t largestSectors = 0;
  for (const MapSegment& s : segments) {
    // The extended entry cannot be the largest, because its width is the sum of its children and
    // it has no pixels of its own to give up.
    if (s.fsClass == CLASS_EXTENDED) {
      l.hasExtended = true;
    } else if (!l.hasLargest || s.sectors > largestSectors) {
      l.hasLargest = true;
      largestSectors = s.sectors;
      l.largestClass = s.fsClass;
      l.largestStart = s.start;
      l.largestIsLogical = s.logical;
    }
    if (s.logical) ++l.logicalCount;
  }
  const int n = static_cast<int>(segments.size());
  // Three blocks have two gaps between them, hence the gap added back: a 600 pixel main map with 3
  // entries leaves 600 - 12 * 3 + 6 = 570 pixels, or 566 with an extended entry.
  const int available = mapWidth - (m.blockBorder + m.gap) * n + m.gap - (l.hasExtended ? m.extendedFrame : 0);
  l.pixelsPerMB = driveSectors == 0 ? 0.0 : available / (static_cast<double>(driveSectors) / kSectorsPerMB);
  for (const MapSegment& s : segments) {
    const int w = ScaledWidth(s, l.pixelsPerMB);
    if (s.lettered && w < m.minLettered) {
      l.extra += m.minLettered - w;
      if (s.logical) l.extraInExtended += m.minLettered - w;
    }
    if (s.logical) l.logicalWidthSum += w;
  }
  // A logical largest block pays for the whole map from inside the extended one: with 10 extra
  // pixels, 4 of them logical, the extended block changes by 4 - 10 = -6.
  if (l.largestIsLogical) l.extraInExtended -= l.extra;
  return l;
}

DiskMapPlan PlanDiskMap(const std::vector<MapSegment>& segments, uint64_t driveSectors, int mapWidth,
                        const DiskMapMetrics& m) {
  DiskMapPlan plan;
  plan.layout = ComputeDiskMapLayout(segments, driveSectors, mapWidth, m);
  int extra = plan.layout.extra;
  std::vector<int> inner(segments.size(), 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    const MapSegment& s = segments[i];
    if (s.fsClass == CLASS_EXTENDED) continue;
    int w = ScaledWidth(s, plan.layout.pixelsPerMB);
    if (s.lettered && w < m.minLettered) w = m.minLettered;
    // Clearing the amount after the first match keeps a second matching entry from paying again.
    if (plan.layout.hasLargest && s.fsClass == plan.layout.largestClass && s.start == plan.layout.largestStart) {
      w -= extra;
      extra = 0;
    }
    // A negative width can come from the deduction, or from a map too narrow for its own borders.
    inner[i] = std::max(w, 0);
  }
  // The extended block holds its logical blocks, the gaps between them and its own frame.
  // Summed from the children (rather than from the unclamped widths) it always fits them.
  int logicalInner = 0;
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i].logical) logicalInner += inner[i];
  bool inExtended = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const MapSegment& s = segments[i];
    if (s.fsClass == CLASS_EXTENDED) {
      // Logical blocks of 100 and 50 pixels on the main map give 12 * 2 + 150 + 4 = 178.
      inner[i] = (m.blockBorder + m.gap) * plan.layout.logicalCount + logicalInner + m.extendedFrame;
      inExtended = true;
    }
    const int width = inner[i] + m.blockBorder;
    const bool nested = s.logical && inExtended;
    plan.widths.push_back(width);
    plan.nested.push_back(nested);
    if (!nested) plan.total += width + m.gap;
  }
  // The total includes a gap after the last block, so a 600 pixel map with a total of 601 gets
  // (606 - 601) / 2 = 2.
  if (mapWidth < plan.total) plan.leading = std::max(0, (mapWidth + m.gap - plan.total) / 2);
  return plan;
}

std::vector<MapSegment> MapSegments(const VDrive& drive) {
  std::vector<MapSegment> out;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const VPartition* p = drive.GetPartition(i);
    const VFileSystem* fs = p->GetFileSystem();
    out.push_back({p->GetStart(), p->GetSize(), p->GetFsClass(), p->GetKind() == KIND_LOGICAL,
                   fs != nullptr && fs->GetDriveLetter() != NO_LETTER});
  }
  return out;
}

std::vector<MapSegment> MapSegments(const VLayoutNode* chain) {
  std::vector<MapSegment> out;
  for (const VLayoutNode* n = chain; n != nullptr; n = n->next)
    out.push_back({n->start, n->size, n->fsClass, n->logical != 0,
                   n->fileSystem != nullptr && n->fileSystem->GetDriveLetter() != NO_LETTER});
  return out;
}

}  // namespace model
