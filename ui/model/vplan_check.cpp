// Checking a planned layout against its drive, and carrying it out through the model's edits.
#include <algorithm>
#include <string>
#include <memory>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlayout.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

// Without a preferences object the answer is false, so CheckNewPartition falls back to the smaller
// FAT limit.
bool Allow64K() { return kvPreferences != nullptr && kvPreferences->Allow64KClusters(); }

bool CanResize(uint8_t type) { return FsTypeHas(type, FTT_WIZARD_RESIZES); }

// The partitions of the drive that are not free space.
std::vector<VPartition*> UsedPartitions(const VDrive& drive) {
  // A partition whose file system is not set also counts as used, because IsFree needs one. The
  // list keeps the drive's order and does not own its entries.
  std::vector<VPartition*> out;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i)
    if (!drive.GetPartition(i)->IsFree()) out.push_back(drive.GetPartition(i));
  return out;
}

// Called only for a node whose start or size differs from the drive's. The first broken rule
// decides the error code, and a node that is both moved and resized has to pass the rules for
// both.
KVRET CheckChangedPartition(const VDrive& drive, const VLayoutNode& n) {
  VPartition* p = n.partition;
  const uint32_t cyl = drive.GetCylinderSize();
  const bool moved = n.start != p->GetStart();
  const bool resized = n.size != p->GetSize();
  if (n.kind != p->GetKind()) return ERR_PLAN_LOCKED;
  const int32_t flags = n.WizardFlags();
  const uint8_t type = p->GetFileSystem()->GetType();
  if (moved && (type == FST_OTHER || type == FST_BOOT_MANAGER || (flags & WIZ_NO_MOVE) != 0)) return ERR_PLAN_LOCKED;
  if (resized && ((flags & WIZ_NO_RESIZE) != 0 || !CanResize(type))) return ERR_PLAN_LOCKED;
  // The end is exclusive, so it has to be a multiple of the cylinder size: with 16065 sectors per
  // cylinder, 32130 passes and 32131 does not. The test for zero keeps the remainder from dividing
  // by zero.
  if (cyl != 0 && n.End() % cyl != 0) return ERR_PLAN_NOT_ALIGNED;
  // Only a moved start is compared with its placed position, so a partition that already has an
  // odd start can still be resized where it stands.
  if (moved && n.start != PlacedStart(drive, n, drive.RoundToCylinder(n.start, 0))) return ERR_PLAN_NOT_ALIGNED;
  if (n.End() > drive.GetUsableEnd()) return ERR_PLAN_NO_ROOM;
  // The extended partition has no measured sizes to respect; ValidateLayoutPlan bounds it by the
  // logical partitions it has to enclose.
  if (resized && type != FST_EXTENDED) {
    if (n.size < p->GetSize()) {
      if (n.size < MeasuredMinSize(p)) return ERR_PLAN_TOO_SMALL;
      if ((flags & WIZ_MIN_SIZE) != 0 && n.size < n.WizardMinSize()) return ERR_PLAN_TOO_SMALL;
    } else if (n.size > MeasuredMaxSize(p)) {
      return ERR_PLAN_TOO_LARGE;
    }
  }
  return KV_OK;
}

KVRET CheckNewPartition(const VDrive& drive, const VLayoutNode& n) {
  const uint32_t cyl = drive.GetCylinderSize();
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  if (n.kind != KIND_PRIMARY && n.kind != KIND_LOGICAL) return ERR_PLAN_LOCKED;
  if (cyl != 0 && n.End() % cyl != 0) return ERR_PLAN_NOT_ALIGNED;
  if (n.start != PlacedStart(drive, n, drive.RoundToCylinder(n.start, 0))) return ERR_PLAN_NOT_ALIGNED;
  // The first track stays free: with 63 sectors per track, a start of 63 is accepted and 62 is
  // refused.
  if (n.start < track || n.End() > drive.GetUsableEnd()) return ERR_PLAN_NO_ROOM;
  if (n.size < drive.GetMinNewSize(n.type)) return ERR_PLAN_TOO_SMALL;
  if (n.type == FST_FAT && n.size > (Allow64K() ? kFatMaxSize64K : kFatMaxSize)) return ERR_PLAN_TOO_LARGE;
  if (FsTypeHas(n.type, FTT_FAT_VOLUME)) {
    // A trial run of the FAT layout for this size. The layout itself is dropped and only the
    // return code counts.
    FAT_LAYOUT layout{};
    const KVRET ret = VFatFileSystem::PlanNewLayout(n.type, n.size, &layout);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

}  // namespace

// Walks the whole chain once without changing the drive. Each node is checked alone first, then
// against the extended node and the used node before it; rules about the plan as a whole follow
// after the loop.
KVRET ValidateLayoutPlan(const VDrive& drive, const VLayoutNode* chain) {
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  std::vector<VPartition*> used = UsedPartitions(drive);
  std::vector<const VPartition*> seen;
  const VLayoutNode* ext = nullptr;
  const VLayoutNode* prevUsed = nullptr;
  int tableEntries = 0, newNodes = 0;
  bool newLogical = false;
  for (const VLayoutNode* n = VLayoutNode::First(const_cast<VLayoutNode*>(chain)); n != nullptr; n = n->next) {
    if (n->IsFree()) continue;
    if (n->partition != nullptr) {
      // The pointer is looked up among the drive's partitions before it is dereferenced, so a node
      // for a partition the drive does not list ends here.
      if (std::find(used.begin(), used.end(), n->partition) == used.end()) return ERR_PLAN_STEP;
      // Refusing duplicates is what lets the count after the loop prove that no used partition was
      // left out of the plan.
      if (std::find(seen.begin(), seen.end(), n->partition) != seen.end()) return ERR_PLAN_STEP;
      seen.push_back(n->partition);
      // A partition that keeps its place skips the alignment and size rules, so an existing layout
      // that breaks them does not block the plan.
      if (n->start != n->partition->GetStart() || n->size != n->partition->GetSize()) {
        const KVRET ret = CheckChangedPartition(drive, *n);
        if (ret != KV_OK) return ret;
      }
    } else if (n->IsExtended()) {
      if (drive.FindExtended() != nullptr) return ERR_PLAN_STEP;
    } else {
      if (++newNodes > 1) return ERR_PLAN_STEP;
      newLogical = n->kind == KIND_LOGICAL;
      const KVRET ret = CheckNewPartition(drive, *n);
      if (ret != KV_OK) return ret;
    }
    if (n->IsExtended()) {
      if (ext != nullptr) return ERR_PLAN_STEP;
      ext = n;
      if (n->start < drive.GetCylinderSize()) return ERR_PLAN_NO_ROOM;
    }
    // Logical partitions take no entry in the main table: three primary ones, an extended one and
    // five logical ones count as 4 and still fit.
    if (n->kind != KIND_LOGICAL) ++tableEntries;
    // The extended node encloses the logical ones, so it must not become prevUsed; the first
    // logical partition would then count as lying over it.
    if (n->IsExtended()) continue;
    // Partitions in order, none over another; a logical one has its table track before it.
    const uint64_t from = n->kind == KIND_LOGICAL && n->start >= track ? n->start - track : n->start;
    // With 63 sectors per track, a logical start of 16128 gives a `from` of 16065, which may touch
    // a previous end of 16065 but not one of 16066.
    if (prevUsed != nullptr && from < prevUsed->End()) return ERR_PLAN_NO_ROOM;
    if (n->kind == KIND_LOGICAL) {
      // A logical node needs its extended node earlier in the chain, and its table track has to
      // lie inside the extended bounds too.
      if (ext == nullptr || from < ext->start || n->End() > ext->End()) return ERR_PLAN_NO_ROOM;
    } else if (ext != nullptr && n->start < ext->End() && n->End() > ext->start) {
      return ERR_PLAN_NO_ROOM;
    }
    prevUsed = n;
  }
  if (seen.size() != used.size()) return ERR_PLAN_STEP;
  if (tableEntries > 4) return ERR_PLAN_TABLE;
  // A new extended partition is accepted only together with a new logical one.
  if (ext != nullptr && ext->partition == nullptr && !newLogical) return ERR_PLAN_STEP;
  if (ext != nullptr && ext->End() > drive.GetUsableEnd()) return ERR_PLAN_NO_ROOM;
  return KV_OK;
}

namespace {

// The goal of one existing partition other than the extended one. The pointer is used again after
// every edit, so edits must leave the partition object in place.
struct Target {
  VPartition* partition;
  uint32_t start, size;
};

// One edit of a partition to (start, size); the plan is read back before it is applied.
KVRET Place(VPartition* p, uint32_t start, uint32_t size) {
  if (p->GetStart() == start && p->GetSize() == size) return KV_OK;
  std::unique_ptr<VLimits> limits;
  KVRET ret = p->NewLimits(LIMITS_WIZARD, &limits);
  if (ret != KV_OK || limits == nullptr) return ret != KV_OK ? ret : ERR_PLAN_STEP;
  if (auto* fat = dynamic_cast<VFatLimits*>(limits.get()); fat != nullptr) {
    // The cluster size stays whatever the size allows it.
    const auto* fs = static_cast<const VFatFileSystem*>(p->GetFileSystem());
    fat->SetClusterSize(fs->GetClusterBytes());
  }
  // The sum is taken in 64 bits because start plus size can exceed 32 bits.
  const uint64_t end = uint64_t{start} + size;
  if (start != limits->GetStart()) {
    limits->SetStart(start, p->GetKind() == KIND_EXTENDED ? 1 : 0);
  }
  if (end != limits->GetEnd()) limits->SetEnd(static_cast<uint32_t>(end), 1);
  // The setters may settle on other values than those asked for. ERR_PLAN_STEP then leaves the
  // model untouched, and the passes of ExecuteLayoutPlan take it as a reason to try again later.
  if (limits->GetStart() != start || limits->GetSize() != size) return ERR_PLAN_STEP;
  return p->ApplyLimits(limits.get(), 1);
}

// The extended partition drawn in to its logical partitions where `span` needs the room.
KVRET TightenExtended(VDrive& drive, uint64_t from, uint64_t to) {
  VPartition* ext = drive.FindExtended();
  if (ext == nullptr || !(from < ext->GetEnd() && to > ext->GetStart())) return KV_OK;
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  uint64_t first = 0, last = 0;
  bool any = false;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const VPartition* p = drive.GetPartition(i);
    if (p->IsFree() || p->GetKind() != KIND_LOGICAL) continue;
    // One track is taken off for the table in front of the first logical partition. First and last
    // rely on the drive listing its partitions in disk order.
    if (!any) first = p->GetStart() - track;
    last = p->GetEnd();
    any = true;
  }
  if (!any) return ERR_PLAN_STEP;
  // Its start stays where the logical partitions allow it to.
  first = std::min<uint64_t>(first, ext->GetStart());
  // The smaller start wins, so the room gained lies at the end: bounds of 1000 to 9000 around
  // logical partitions spanning 2000 to 6000 become 1000 to 6000.
  return Place(ext, static_cast<uint32_t>(first), static_cast<uint32_t>(last - first));
}

}  // namespace

// The rules of ValidateLayoutPlan are not repeated here, so the plan has to pass them first. Edits
// take effect one by one and are not rolled back, so an error return leaves the earlier ones in
// the model.
KVRET ExecuteLayoutPlan(VDrive& drive, const VLayoutNode* chain) {
  std::vector<Target> leaves;
  const VLayoutNode* ext = nullptr;
  const VLayoutNode* created = nullptr;
  for (const VLayoutNode* n = VLayoutNode::First(const_cast<VLayoutNode*>(chain)); n != nullptr; n = n->next) {
    if (n->IsFree()) continue;
    if (n->IsExtended()) {
      // A planned extended partition that does not exist yet gets no step of its own; `ext` stays
      // null and the passes leave it out.
      if (n->partition != nullptr) ext = n;
    } else if (n->partition == nullptr) {
      created = n;
    } else {
      leaves.push_back({n->partition, n->start, n->size});
    }
  }
  // Shrinking first frees room for the moves. It needs no room itself, so unlike in the passes an
  // ERR_PLAN_STEP here ends the work at once.
  KVRET ret = KV_OK;
  // Shrinks, each at its present start.
  for (const Target& t : leaves)
    if (t.size < t.partition->GetSize() && (ret = Place(t.partition, t.partition->GetStart(), t.size)) != KV_OK)
      return ret;
  // Then pass after pass, each doing what the room now allows: the extended partition widened
  // over both its present and its planned bounds, moves (leftward ones from the first,
  // rightward ones from the last), the extended partition's planned bounds, growths at their
  // final start.  A logical partition may have to move out of the way before the extended
  // partition's start can follow it and a primary one grow behind it.  A pass that places
  // nothing ends the work.
  const auto move = [&](const Target& t) {
    // A move keeps the present size; a partition that is to grow does so later in the pass.
    const uint32_t size = t.partition->GetSize();
    if (t.partition->GetKind() != KIND_LOGICAL) {
      const KVRET r = TightenExtended(drive, t.start, uint64_t{t.start} + size);
      if (r != KV_OK) return r;
    }
    return Place(t.partition, t.start, size);
  };
  const auto placed = [](const Target& t) {
    return t.partition->GetStart() == t.start && t.partition->GetSize() == t.size;
  };
  // Where the partitions stand: a pass that changes nothing ends the work.
  const auto standing = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < drive.GetPartitionCount(); ++i)
      out.emplace_back(drive.GetPartition(i)->GetStart(), drive.GetPartition(i)->GetSize());
    return out;
  };
  // A step the room does not allow yet waits for the next pass.
  const auto attempt = [](KVRET r) { return r == ERR_PLAN_STEP ? KV_OK : r; };
  for (;;) {
    const auto before = standing();
    if (ext != nullptr &&
        !(ext->partition->GetStart() == ext->start && ext->partition->GetSize() == ext->size)) {
      // The union of both bounds: present 1000 to 5000 and planned 3000 to 7000 give 1000 to 7000,
      // so logical partitions can move between the two.
      const uint64_t from = std::min<uint64_t>(ext->start, ext->partition->GetStart());
      const uint64_t to = std::max(ext->End(), ext->partition->GetEnd());
      if ((from != ext->partition->GetStart() || to != ext->partition->GetEnd()) &&
          (ret = attempt(Place(ext->partition, static_cast<uint32_t>(from),
                               static_cast<uint32_t>(to - from)))) != KV_OK)
        return ret;
    }
    // Going left from the first partition, each can use the room its left neighbour has just given
    // up; the loop after it mirrors this for moves to the right.
    for (const Target& t : leaves)
      if (t.start < t.partition->GetStart() && (ret = attempt(move(t))) != KV_OK) return ret;
    for (auto it = leaves.rbegin(); it != leaves.rend(); ++it)
      if (it->start > it->partition->GetStart() && (ret = attempt(move(*it))) != KV_OK) return ret;
    if (ext != nullptr && (ret = attempt(Place(ext->partition, ext->start, ext->size))) != KV_OK)
      return ret;
    for (const Target& t : leaves)
      if (t.size > t.partition->GetSize() &&
          (ret = attempt(Place(t.partition, t.start, t.size))) != KV_OK)
        return ret;
    // Since attempt hides ERR_PLAN_STEP, this comparison is what ends the loop when steps stay
    // impossible. The checks below then report whatever did not reach its goal.
    if (standing() == before) break;
  }
  if (ext != nullptr &&
      !(ext->partition->GetStart() == ext->start && ext->partition->GetSize() == ext->size))
    return ERR_PLAN_STEP;
  for (const Target& t : leaves)
    if (!placed(t)) return ERR_PLAN_STEP;
  if (created == nullptr) return KV_OK;

  // The new partition in the free space that now holds its start.
  VPartition* room = nullptr;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    VPartition* p = drive.GetPartition(i);
    // The free space has to hold the whole new partition, not just its start.
    if (p->IsFree() && p->GetStart() <= created->start && p->GetEnd() >= created->End()) room = p;
  }
  if (room == nullptr) return ERR_PLAN_STEP;
  std::unique_ptr<VLimits> limits;
  ret = room->NewLimits(LIMITS_CREATE, &limits);
  if (ret != KV_OK || limits == nullptr) return ret != KV_OK ? ret : ERR_PLAN_STEP;
  limits->SetType(created->type, 0);
  if (limits->GetKind() != created->kind) limits->SetKind(created->kind);
  limits->SetStart(created->start, 1);
  limits->SetSize(created->size, 0);
  if (created->fileSystem != nullptr) {
    const std::string label = created->fileSystem->GetLabelText();
    ret = limits->SetLabel(label.c_str(), static_cast<uint32_t>(label.size()), 0);
    if (ret != KV_OK) return ret;
  }
  uint8_t allowed[26];
  limits->GetAllowedLetters(allowed);
  limits->PickFirstLetter(allowed);
  // Read back as in Place, before anything is created: on a mismatch the new partition is not
  // made, though the moves and resizes above remain.
  if (limits->GetStart() != created->start || limits->GetSize() != created->size || limits->GetKind() != created->kind)
    return ERR_PLAN_STEP;
  return drive.CreatePartition(room, limits.get());
}

}  // namespace model
