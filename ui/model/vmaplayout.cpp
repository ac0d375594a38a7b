#include "ui/model/vmaplayout.h"

#include <algorithm>

#include "engine/kvpart.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {
constexpr double kSectorsPerMB = 2048.0;

int ScaledWidth(const MapSegment& s, double pixelsPerMB) {
  return static_cast<int>(s.sectors / kSectorsPerMB * pixelsPerMB);
}
}  // namespace

DiskMapLayout ComputeDiskMapLayout(const std::vector<MapSegment>& segments, uint64_t driveSectors,
                                   int mapWidth) {
  DiskMapLayout l;
  uint32_t largestSectors = 0;
  for (const MapSegment& s : segments) {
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
  const int available = mapWidth - 2 * kMapGap * n + kMapGap - (l.hasExtended ? kMapExtendedFrame : 0);
  l.pixelsPerMB = driveSectors == 0 ? 0.0 : available / (static_cast<double>(driveSectors) / kSectorsPerMB);
  for (const MapSegment& s : segments) {
    const int w = ScaledWidth(s, l.pixelsPerMB);
    if (s.lettered && w < kMapMinLettered) {
      l.extra += kMapMinLettered - w;
      if (s.logical) l.extraInExtended += kMapMinLettered - w;
    }
    if (s.logical) l.logicalWidthSum += w;
  }
  if (l.largestIsLogical) l.extraInExtended -= l.extra;
  return l;
}

DiskMapPlan PlanDiskMap(const std::vector<MapSegment>& segments, uint64_t driveSectors, int mapWidth) {
  DiskMapPlan plan;
  plan.layout = ComputeDiskMapLayout(segments, driveSectors, mapWidth);
  int extra = plan.layout.extra;
  std::vector<int> inner(segments.size(), 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    const MapSegment& s = segments[i];
    if (s.fsClass == CLASS_EXTENDED) continue;
    int w = ScaledWidth(s, plan.layout.pixelsPerMB);
    if (s.lettered && w < kMapMinLettered) w = kMapMinLettered;
    if (plan.layout.hasLargest && s.fsClass == plan.layout.largestClass && s.start == plan.layout.largestStart) {
      w -= extra;
      extra = 0;
    }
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
      inner[i] = (kMapBlockBorder + kMapGap) * plan.layout.logicalCount + logicalInner + kMapExtendedFrame;
      inExtended = true;
    }
    const int width = inner[i] + kMapBlockBorder;
    const bool nested = s.logical && inExtended;
    plan.widths.push_back(width);
    plan.nested.push_back(nested);
    if (!nested) plan.total += width + kMapGap;
  }
  if (mapWidth < plan.total) plan.leading = std::max(0, (mapWidth + kMapGap - plan.total) / 2);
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

}  // namespace model
