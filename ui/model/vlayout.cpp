#include "ui/model/vlayout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

constexpr const char* kFreeName = "Free Space";
constexpr const char* kExtendedName = "Extended";
// At most this many partitions share the free space.
constexpr size_t kMaxSharing = 24;

bool Allow64K() { return kvPreferences != nullptr && kvPreferences->Allow64KClusters(); }
uint32_t FatMax() { return Allow64K() ? kFatMaxSize64K : kFatMaxSize; }

uint32_t ToU32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

void SetName(VLayoutNode* node, const char* name) {
  std::snprintf(node->typeName, sizeof node->typeName, "%s", name);
}

VLayoutNode* NewFreeNode(const VDrive& drive, uint64_t start, uint64_t end, bool logical) {
  auto* node = new VLayoutNode;
  node->Init();
  node->drive = const_cast<VDrive*>(&drive);
  node->start = ToU32(start);
  node->size = ToU32(end - start);
  node->kind = logical ? KIND_LOGICAL : KIND_PRIMARY;
  node->logical = logical ? 1 : 0;
  node->type = FST_FREE;
  node->fsClass = CLASS_FREE;
  SetName(node, kFreeName);
  return node;
}

void DeleteNode(VLayoutNode* node) {
  node->Unlink();
  delete node;
}

// A partition that takes part in the sharing of free space.
bool SharesSpace(const VLayoutNode& n) {
  if ((n.WizardFlags() & WIZ_NO_RESIZE) != 0) return false;
  return FsTypeHas(n.type, FTT_WIZARD_SHARES);
}

// What the sharing asks a partition to keep: its used space and a fifth, or the wizard
// minimum when that is set and holds the used space.
uint64_t Need(const VLayoutNode& n) {
  const uint32_t minimum = n.WizardMinSize();
  if ((n.WizardFlags() & WIZ_MIN_SIZE) != 0 && minimum >= n.used) return minimum;
  return uint64_t{n.used} * 6 / 5;
}

}  // namespace

// ---- VLayoutNode ----------------------------------------------------------------------------

void VLayoutNode::Init() {
  *this = VLayoutNode{};
  fsClass = CLASS_OTHER;
  logical = 1;
  hidden = 0;
}

void VLayoutNode::InsertBefore(VLayoutNode* node) {
  node->prev = prev;
  node->next = this;
  if (prev != nullptr) prev->next = node;
  prev = node;
}

void VLayoutNode::InsertAfter(VLayoutNode* node) {
  node->next = next;
  node->prev = this;
  if (next != nullptr) next->prev = node;
  next = node;
}

void VLayoutNode::Unlink() {
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  prev = next = nullptr;
}

int32_t VLayoutNode::WizardFlags() const {
  int32_t flags = 0;
  uint32_t minimum = 0;
  // Only a partition of the drive carries limits; invented nodes have none.
  if (fileSystem != nullptr && partition != nullptr) fileSystem->GetWizardLimits(&flags, &minimum);
  return flags;
}

uint32_t VLayoutNode::WizardMinSize() const {
  int32_t flags = 0;
  uint32_t minimum = 0;
  if (fileSystem != nullptr && partition != nullptr) fileSystem->GetWizardLimits(&flags, &minimum);
  return minimum;
}

bool VLayoutNode::IsImmovable() const {
  if (IsFree() || partition == nullptr) return false;
  return type == FST_OTHER || type == FST_BOOT_MANAGER || (WizardFlags() & WIZ_NO_MOVE) != 0;
}

VLayoutNode* VLayoutNode::First(VLayoutNode* any) {
  if (any == nullptr) return nullptr;
  while (any->prev != nullptr) any = any->prev;
  return any;
}

VLayoutNode* VLayoutNode::Last(VLayoutNode* any) {
  if (any == nullptr) return nullptr;
  while (any->next != nullptr) any = any->next;
  return any;
}

VLayoutNode* VLayoutNode::FirstLogical(VLayoutNode* any) {
  for (VLayoutNode* n = First(any); n != nullptr; n = n->next)
    if (n->kind == KIND_LOGICAL && !n->IsFree()) return n;
  return nullptr;
}

VLayoutNode* VLayoutNode::LastLogical(VLayoutNode* any) {
  for (VLayoutNode* n = Last(any); n != nullptr; n = n->prev)
    if (n->kind == KIND_LOGICAL && !n->IsFree()) return n;
  return nullptr;
}

// ---- Chains of a drive ----------------------------------------------------------------------

VLayoutNode* VDrive::CopyLayout() const {
  VLayoutNode* head = nullptr;
  VLayoutNode* tail = nullptr;
  for (const auto& p : partitions_) {
    auto* node = new VLayoutNode;
    node->fileSystem = p->GetFileSystem();
    node->drive = const_cast<VDrive*>(this);
    node->partition = p.get();
    node->start = p->GetStart();
    node->size = p->GetSize();
    node->used = p->GetFileSystem()->GetUsedSectors();
    node->kind = p->GetKind();
    node->type = p->GetFileSystem()->GetType();
    node->fsClass = p->GetFsClass();
    node->logical = p->GetKind() == KIND_LOGICAL ? 1 : 0;
    node->hidden = p->IsHidden() ? 1 : 0;
    SetName(node, p->GetTypeName());
    if (tail == nullptr)
      head = node;
    else
      tail->InsertAfter(node);
    tail = node;
  }
  return head;
}

VLayoutNode* VDrive::FreeLayout(VLayoutNode* chain) {
  VLayoutNode* n = VLayoutNode::First(chain);
  while (n != nullptr) {
    VLayoutNode* next = n->next;
    delete n;
    n = next;
  }
  return nullptr;
}

VLayoutNode* VDrive::PruneLayout(VLayoutNode* chain) const {
  VLayoutNode* head = VLayoutNode::First(chain);
  const uint32_t cyl = GetCylinderSize();
  VLayoutNode* n = head;
  while (n != nullptr) {
    VLayoutNode* next = n->next;
    const bool tiny = n->size == 0 || (n != head && n->IsFree() && n->size < cyl);
    if (tiny) {
      if (n == head) head = next;
      DeleteNode(n);
    }
    n = next;
  }
  return head;
}

void VDrive::AddTrailingFree(VLayoutNode** chain) const { *chain = RebuildFreeNodes(*this, *chain); }

VLayoutNode* RebuildFreeNodes(const VDrive& drive, VLayoutNode* chain) {
  VLayoutNode* head = VLayoutNode::First(chain);
  for (VLayoutNode* n = head; n != nullptr;) {
    VLayoutNode* next = n->next;
    if (n->IsFree()) {
      if (n == head) head = next;
      DeleteNode(n);
    }
    n = next;
  }
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  const uint64_t usable = drive.GetUsableEnd(), total = drive.GetTotalSectors();
  std::vector<VLayoutNode*> nodes;
  for (VLayoutNode* n = head; n != nullptr; n = n->next) nodes.push_back(n);
  // A gap [from, to) before `before` (null: at the end); the table's track is skipped at
  // sector 0 and at the start of the extended partition.
  auto gap = [&](uint64_t from, uint64_t to, bool logical, bool tableTrack, VLayoutNode* before) {
    if (tableTrack) from += track;
    if (to <= from) return;
    VLayoutNode* node = NewFreeNode(drive, from, to, logical);
    if (before != nullptr) {
      before->InsertBefore(node);
      if (before == head) head = node;
    } else if (head == nullptr) {
      head = node;
    } else {
      VLayoutNode::Last(head)->InsertAfter(node);
    }
  };
  uint64_t cursor = 0;
  uint64_t extStart = 0, extEnd = 0;
  bool inExt = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    VLayoutNode* n = nodes[i];
    if (n->IsExtended()) {
      gap(cursor, n->start, false, cursor == 0, n);
      cursor = std::max<uint64_t>(cursor, n->start);
      extStart = n->start;
      extEnd = n->End();
      inExt = true;
      continue;
    }
    const bool logical = n->kind == KIND_LOGICAL;
    if (inExt && !logical) {
      gap(cursor, extEnd, true, cursor == extStart, n);
      cursor = std::max(cursor, extEnd);
      inExt = false;
    }
    const uint64_t to = logical && n->start >= track ? n->start - track : n->start;
    gap(cursor, to, logical, cursor == 0 || (logical && cursor == extStart), n);
    cursor = std::max(cursor, n->End());
  }
  if (inExt) {
    gap(cursor, extEnd, true, cursor == extStart, nullptr);
    cursor = std::max(cursor, extEnd);
  }
  if (cursor < usable) {
    gap(cursor, usable, false, cursor == 0, nullptr);
    cursor = usable;
  }
  if (cursor < total) gap(cursor, total, false, false, nullptr);
  return head;
}

VLayoutNode* RebuildExtendedNode(const VDrive& drive, VLayoutNode* chain) {
  VLayoutNode* head = VLayoutNode::First(chain);
  VLayoutNode* ext = nullptr;
  for (VLayoutNode* n = head; n != nullptr; n = n->next)
    if (n->IsExtended()) ext = n;
  VLayoutNode* first = VLayoutNode::FirstLogical(head);
  VLayoutNode* last = VLayoutNode::LastLogical(head);
  if (first == nullptr) {
    // An extended partition of the drive stays; an invented one goes with its logicals.
    if (ext != nullptr && ext->partition == nullptr) {
      if (ext == head) head = ext->next;
      DeleteNode(ext);
    }
    return head;
  }
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  uint64_t start = first->start >= track ? first->start - track : 0;
  uint64_t end = last->End();
  if (ext != nullptr) {
    // The old bounds are kept where no primary partition is in the way.
    const auto clear = [&](uint64_t from, uint64_t to) {
      for (VLayoutNode* n = head; n != nullptr; n = n->next)
        if (!n->IsFree() && !n->IsExtended() && n->kind != KIND_LOGICAL && n->start < to && n->End() > from)
          return false;
      return true;
    };
    if (ext->start <= start && clear(ext->start, start)) {
      start = ext->start;   // the start of the extended partition stays
    } else if (ext->partition != nullptr && ext->start < start) {
      // A primary partition reaches over its old start: it starts at the first cylinder after
      // that partition, before its first logical partition's table track.
      uint64_t reach = ext->start;
      for (VLayoutNode* n = head; n != nullptr; n = n->next)
        if (!n->IsFree() && !n->IsExtended() && n->kind != KIND_LOGICAL && n->start < start &&
            n->End() > reach)
          reach = n->End();
      reach = drive.RoundToCylinder(ToU32(reach), 1);
      if (reach < start) start = reach;
    }
    if (ext->End() > end && ext->End() <= drive.GetUsableEnd() && clear(end, ext->End())) end = ext->End();
    if (ext == head) head = ext->next;
    ext->Unlink();
  } else {
    ext = new VLayoutNode;
    ext->Init();
    ext->drive = const_cast<VDrive*>(&drive);
    ext->kind = KIND_EXTENDED;
    ext->type = FST_EXTENDED;
    ext->fsClass = CLASS_EXTENDED;
    ext->logical = 0;
    SetName(ext, kExtendedName);
  }
  ext->start = ToU32(start);
  ext->size = ToU32(end - start);
  uint64_t used = 0;
  for (VLayoutNode* n = first; n != nullptr && n != last->next; n = n->next)
    if (!n->IsFree() && n->kind == KIND_LOGICAL) used += uint64_t{n->size} + track;
  ext->used = ToU32(used);
  // Before the first node inside it.
  VLayoutNode* before = first;
  while (before->prev != nullptr && before->prev->start >= start && !before->prev->IsExtended()) before = before->prev;
  before->InsertBefore(ext);
  if (before == head) head = ext;
  return head;
}

uint32_t MeasuredMinSize(VPartition* partition) {
  std::unique_ptr<VLimits> limits;
  if (partition->NewLimits(LIMITS_WIZARD, &limits) != KV_OK || limits == nullptr) return partition->GetSize();
  return limits->GetMinSize();
}

uint32_t MeasuredMaxSize(VPartition* partition) {
  const uint8_t type = partition->GetFileSystem()->GetType();
  if (FsTypeHas(type, FTT_FAT_VOLUME)) {
    std::unique_ptr<VLimits> limits;
    if (partition->GetFileSystem()->NewLimits(0, LIMITS_WIZARD_UNCAPPED, &limits) != KV_OK || limits == nullptr)
      return partition->GetSize();
    return std::min(limits->GetMaxSize(), PlanMaxSize(type, *partition->GetDrive()));
  }
  return PlanMaxSize(type, *partition->GetDrive());
}

uint32_t PlacedStart(const VDrive& drive, const VLayoutNode& node, uint64_t boundary) {
  const uint32_t cyl = drive.GetCylinderSize();
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  if (node.kind == KIND_LOGICAL) return ToU32(std::max<uint64_t>(boundary, cyl) + track);
  if (node.kind == KIND_EXTENDED) return ToU32(std::max<uint64_t>(boundary, cyl));
  const uint32_t offset = node.partition != nullptr && cyl != 0 ? node.partition->GetStart() % cyl : 0;
  if (boundary == 0 && offset == 0) return node.partition != nullptr ? cyl : track;
  return ToU32(boundary + offset);
}

uint64_t PackNodes(const VDrive& drive, const std::vector<VLayoutNode*>& run, uint64_t from) {
  uint64_t cursor = from;
  for (VLayoutNode* n : run) {
    // The size stays, so the end stays on a cylinder boundary as long as the start keeps its
    // offset from its own boundary.
    n->start = PlacedStart(drive, *n, drive.RoundToCylinder(ToU32(cursor), 1));
    cursor = n->End();
  }
  return cursor;
}

bool PackNodesRight(const VDrive& drive, const std::vector<VLayoutNode*>& run, uint64_t to, uint64_t from) {
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  uint64_t cursor = to;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    VLayoutNode* n = *it;
    const uint64_t end = drive.RoundToCylinder(ToU32(cursor), 0);
    if (end < n->size) return false;
    const uint64_t start = end - n->size;
    if (start != PlacedStart(drive, *n, drive.RoundToCylinder(ToU32(start), 0))) return false;
    n->start = ToU32(start);
    cursor = n->kind == KIND_LOGICAL ? start - std::min<uint64_t>(start, track) : start;
    if (cursor < from) return false;
  }
  return true;
}

// ---- Balance --------------------------------------------------------------------------------

int VDrive::AnalyzeBalance(int* level) const {
  *level = 0;
  const VPartition* firstUsed = nullptr;
  for (const auto& p : partitions_)
    if (!p->IsFree()) {
      firstUsed = p.get();
      break;
    }
  int fatCount = 0, othersCount = 0;
  const VPartition* fat = nullptr;
  for (const auto& p : partitions_) {
    if (p->IsFree()) continue;
    const uint8_t t = p->GetFileSystem()->GetType();
    if ((t == FST_BOOT_MANAGER || t == FST_OTHER) && p.get() != firstUsed) return 0;
    if (t == FST_NETWARE) return 1;
    if (t == FST_FAT) {
      ++fatCount;
      fat = p.get();
    } else if (t != FST_EXTENDED) {
      ++othersCount;
    }
  }
  const uint32_t cyl = GetCylinderSize();
  if (fatCount == 1 && othersCount == 0 && uint64_t{fat->GetSize()} + cyl >= FatMax()) return 1;

  VLayoutNode* chain = CopyLayout();
  uint64_t free = 0;
  int64_t slacks = 0;
  std::vector<int64_t> each;
  uint64_t reference = 0;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next) {
    if (n->IsFree()) {
      free += n->size;
      continue;
    }
    if (!SharesSpace(*n) || each.size() >= kMaxSharing) continue;
    const int64_t slack = static_cast<int64_t>(n->size) - static_cast<int64_t>(uint64_t{n->used} * 6 / 5);
    each.push_back(slack);
    slacks += slack;
    reference = n->size;
  }
  FreeLayout(chain);
  if (each.empty()) return 1;
  const int64_t share = (static_cast<int64_t>(free) + slacks) / static_cast<int64_t>(each.size());
  int64_t excess = 0;
  for (int64_t slack : each)
    if (slack > share) excess += slack - share;
  const int64_t gain = static_cast<int64_t>(free) + excess;
  const int64_t ref = static_cast<int64_t>(reference);
  if (gain * 20 <= ref)
    *level = 0;
  else if (gain * 5 < ref)
    *level = 2;
  else
    *level = 3;
  return 1;
}

bool IsLayoutAnchor(const VDrive& drive, const VLayoutNode& n) {
  if (n.IsFree()) return false;
  const uint32_t cyl = drive.GetCylinderSize();
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  if (n.IsImmovable() || n.type == FST_NETWARE || n.partition == nullptr) return true;
  if (n.IsExtended()) return VLayoutNode::FirstLogical(const_cast<VLayoutNode*>(&n)) == nullptr;
  if (cyl == 0 || n.End() % cyl != 0) return true;  // only cylinder-aligned partitions move
  if (n.kind == KIND_LOGICAL && n.start % cyl != track) return true;
  return false;
}

namespace {

struct Sharing {
  VLayoutNode* node;
  int64_t slack;
  uint32_t size;   // before the plan
};

}  // namespace

int VDrive::PlanRebalance(VLayoutNode** out, int* status, VRebalanceNote* note) {
  *status = 0;
  VRebalanceNote unused;
  if (note == nullptr) note = &unused;
  *note = VRebalanceNote{};
  VLayoutNode* chain = CopyLayout();
  int level = 0;
  const int analysed = AnalyzeBalance(&level);
  bool netware = false;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next)
    if (n->type == FST_NETWARE) netware = true;
  if (analysed == 0 || level == 0 || netware) {
    *out = PruneLayout(RebuildFreeNodes(*this, chain));
    return 1;
  }
  const uint32_t cyl = GetCylinderSize();
  uint64_t free = 0;
  int64_t total = 0;
  std::vector<Sharing> sharing;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next) {
    if (n->IsFree()) {
      if (n->start < GetUsableEnd()) free += std::min<uint64_t>(n->End(), GetUsableEnd()) - n->start;
      continue;
    }
    if (!SharesSpace(*n) || n->used == 0 || sharing.size() >= kMaxSharing || IsLayoutAnchor(*this, *n)) continue;
    const int64_t slack = static_cast<int64_t>(n->size) - static_cast<int64_t>(Need(*n));
    sharing.push_back({n, slack, n->size});
    total += slack;
  }
  total += static_cast<int64_t>(free);
  if (total < 1 || sharing.empty()) {
    *status = 1;
    *out = PruneLayout(RebuildFreeNodes(*this, chain));
    return 1;
  }
  const int64_t share = total / static_cast<int64_t>(sharing.size());

  // Shrinks: to the share, never below the wizard minimum or the measured one; the end
  // stays on a cylinder boundary.
  for (const Sharing& s : sharing) {
    if (s.slack <= share) continue;
    VLayoutNode* n = s.node;
    uint64_t want = n->size - static_cast<uint64_t>(s.slack - share);
    uint64_t floor = MeasuredMinSize(n->partition);
    if ((n->WizardFlags() & WIZ_MIN_SIZE) != 0) floor = std::max<uint64_t>(floor, n->WizardMinSize());
    want = std::max(want, floor);
    const uint64_t end = std::min<uint64_t>(RoundToCylinder(ToU32(n->start + want), 1), n->End());
    n->size = ToU32(end - n->start);
  }

  // Segments of movable partitions between anchors; each packs to its start and gives its
  // free room to the partitions below the share, the last ones first.  The extended
  // partition bounds no segment: it is rebuilt around its logical partitions afterwards, so
  // that a primary partition before it can grow into room its logical partitions give.
  std::vector<VLayoutNode*> order;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next)
    if (!n->IsFree()) order.push_back(n);
  const uint64_t diskEnd = RoundToCylinder(GetUsableEnd(), 0);
  const auto sharingOf = [&](const VLayoutNode* n) {
    return std::find_if(sharing.begin(), sharing.end(),
                        [&](const Sharing& s) { return s.node == n; });
  };
  const auto roundDown = [&](uint64_t v) { return cyl != 0 ? v - v % cyl : v; };
  // Grows `n` by up to `want` (whole cylinders) within its measured maximum; what it took.
  const auto grow = [&](VLayoutNode* n, uint64_t want) {
    const uint64_t maximum = MeasuredMaxSize(n->partition);
    const uint64_t growth = std::min(want, roundDown(maximum > n->size ? maximum - n->size : 0));
    n->size = ToU32(uint64_t{n->size} + growth);
    return growth;
  };
  // The extended partition's start follows its first logical partition only up to a cylinder
  // before that partition's table track when free space lies between them (the engine moves it
  // no further): where a primary partition's end pushes the start up, that cylinder stays
  // between the new start and the first logical partition.
  uint64_t extStart = UINT64_MAX;
  for (const VLayoutNode* n = chain; n != nullptr; n = n->next)
    if (n->IsExtended()) extStart = n->start;
  const auto pack = [&](const std::vector<VLayoutNode*>& run, uint64_t from) {
    uint64_t cursor = from;
    const VLayoutNode* before = nullptr;
    for (VLayoutNode* n : run) {
      uint64_t boundary = RoundToCylinder(ToU32(cursor), 1);
      if (n->kind == KIND_LOGICAL && before != nullptr && before->kind != KIND_LOGICAL &&
          boundary > extStart)
        boundary += cyl;
      n->start = PlacedStart(*this, *n, boundary);
      cursor = n->End();
      before = n;
    }
    return cursor;
  };
  size_t i = 0;
  uint64_t segStart = 0;
  while (i <= order.size()) {
    std::vector<VLayoutNode*> run;
    for (; i < order.size() && !IsLayoutAnchor(*this, *order[i]); ++i)
      if (!order[i]->IsExtended()) run.push_back(order[i]);
    uint64_t segEnd = diskEnd;
    if (i < order.size()) {
      const VLayoutNode* anchor = order[i];
      const uint32_t track = GetGeometry().GetSectorsPerTrack();
      segEnd = RoundToCylinder(anchor->kind == KIND_LOGICAL && anchor->start >= track ? anchor->start - track
                                                                                      : anchor->start, 0);
    }
    uint64_t room = 0;
    if (!run.empty()) {
      const uint64_t packedEnd = pack(run, segStart);
      room = roundDown(packedEnd < segEnd ? segEnd - packedEnd : 0);
      for (auto it = run.rbegin(); it != run.rend() && room > 0; ++it) {
        const auto found = sharingOf(*it);
        if (found == sharing.end() || found->slack >= share) continue;
        const uint64_t growth = static_cast<uint64_t>(share - found->slack);
        room -= grow(*it, std::min(roundDown(growth + (cyl != 0 ? cyl - 1 : 0)), room));
      }
      // What the partitions below the share could not take goes back to those that gave it,
      // then to any sharing partition that can still grow: a shrink that only leaves free
      // space behind would gain nothing.
      for (auto it = run.rbegin(); it != run.rend() && room > 0; ++it) {
        const auto found = sharingOf(*it);
        if (found != sharing.end() && (*it)->size < found->size)
          room -= grow(*it, std::min<uint64_t>(found->size - (*it)->size, room));
      }
      for (auto it = run.rbegin(); it != run.rend() && room > 0; ++it)
        if (sharingOf(*it) != sharing.end()) room -= grow(*it, room);
      // A growth that pushed the extended partition's start up costs the cylinder before its
      // first logical partition: the last partition that grew gives it back.
      for (uint64_t end = pack(run, segStart); end > segEnd;) {
        const uint64_t over = cyl != 0 ? (end - segEnd + cyl - 1) / cyl * cyl : end - segEnd;
        const auto giver = std::find_if(run.rbegin(), run.rend(), [&](const VLayoutNode* n) {
          const auto found = sharingOf(n);
          return found != sharing.end() && n->size >= found->size + over;
        });
        if (giver == run.rend()) break;
        (*giver)->size = ToU32((*giver)->size - over);
        end = pack(run, segStart);
        room = roundDown(end < segEnd ? segEnd - end : 0);
      }
      for (VLayoutNode* n : run)
        if (room > 0 && sharingOf(n) != sharing.end()) {
          if (!note->atLargest.empty()) note->atLargest += ", ";
          note->atLargest += n->fileSystem != nullptr ? n->fileSystem->GetDriveLetter() : '*';
          note->atLargest += ':';
        }
    } else if (segEnd > segStart) {
      room = roundDown(segEnd - segStart);
    }
    note->freeLeft = ToU32(uint64_t{note->freeLeft} + room);
    if (i >= order.size()) break;
    segStart = RoundToCylinder(ToU32(order[i]->End()), 1);
    ++i;
  }
  chain = RebuildExtendedNode(*this, chain);
  *out = PruneLayout(RebuildFreeNodes(*this, chain));
  return 1;
}

int VDrive::Rebalance() {
  planError_ = KV_OK;
  int level = 0;
  if (AnalyzeBalance(&level) == 0 || level == 0) return 1;
  for (const auto& p : partitions_)
    if (!p->IsFree() && p->GetFileSystem()->GetType() == FST_NETWARE) return 1;
  VLayoutNode* plan = nullptr;
  int status = 0;
  if (PlanRebalance(&plan, &status) == 0) return 0;
  KVRET ret = status == 1 ? KV_OK : ValidateLayoutPlan(*this, plan);
  if (ret == KV_OK && status == 0) ret = ExecuteLayoutPlan(*this, plan);
  FreeLayout(plan);
  planError_ = ret;
  return ret == KV_OK ? 1 : 0;
}

// ---- Reclaiming FAT slack -------------------------------------------------------------------

int VDrive::ClusterSizeForSize(uint32_t sectors, uint32_t* sectorsPerCluster, uint32_t* index,
                               uint32_t* shrinkTarget) {
  struct Row {
    uint32_t upTo, spc, index, target;
  };
  static constexpr Row kRows[] = {
      {0x8000, 2, 1, 0},         {0x3FFFF, 4, 2, 0},        {0x7FFFF, 8, 3, 260096},
      {0xFFFFF, 16, 4, 522240},  {0x1FFFFF, 32, 5, 0xFF800}, {0x3FFFFF, 64, 6, 0x1FF800},
      {0xFFFFFFFF, 128, 7, 0x3FF800},
  };
  if (sectors == 0) return 0;
  for (const Row& r : kRows)
    if (sectors <= r.upTo) {
      *sectorsPerCluster = r.spc;
      *index = r.index;
      *shrinkTarget = r.target;
      return 1;
    }
  return 0;
}

namespace {

// The first data sector of a FAT12/16 layout of the volume with `size` and clusters of `spc`.
uint64_t FatDataStart(const VFatFileSystem& fat, uint32_t size, uint32_t spc,
                      uint32_t rootEntries) {
  FAT_LAYOUT layout{};
  enFatLayout(fat.GetReservedSectors(), size, spc, fat.GetFatCount(), rootEntries, false, &layout);
  return layout.firstDataSector;
}

}   // namespace

VDrive::Halving VDrive::PlanHalving(const VLayoutNode* node) {
  Halving none;
  if (node == nullptr || node->type != FST_FAT || node->partition == nullptr) return none;
  if ((node->WizardFlags() & WIZ_NO_RESIZE) != 0) return none;
  const auto* fat = dynamic_cast<const VFatFileSystem*>(node->fileSystem);
  if (fat == nullptr) return none;
  // Smaller clusters help only where the size the partition needs would have them.
  const uint32_t cyl = GetCylinderSize();
  const uint32_t giveable = GetGiveableSpace(node, 2 * cyl);
  uint32_t spc = 0, index = 0, target = 0;
  if (!ClusterSizeForSize(node->size - std::min(giveable, node->size), &spc, &index, &target))
    return none;
  const uint32_t current = static_cast<uint32_t>(fat->GetSectorsPerCluster());
  if (spc >= current || current < 4) return none;
  // The halving on a limits object with the figures of every cluster size: it keeps the
  // start and shrinks the partition only as far as the halved clusters require.
  std::unique_ptr<VLimits> limits;
  if (node->fileSystem->NewLimits(1, LIMITS_WIZARD, &limits) != KV_OK || limits == nullptr)
    return none;
  auto* fatLimits = dynamic_cast<VFatLimits*>(limits.get());
  if (fatLimits == nullptr) return none;
  const uint32_t half = current / 2;
  fatLimits->SetClusterSize(half * 512);
  if (fatLimits->GetClusterBytes() != half * 512 || limits->GetStart() != node->start ||
      limits->GetSize() > node->size || limits->GetSize() < limits->GetMinSize() ||
      (cyl != 0 && limits->GetEnd() % cyl != 0))
    return none;
  // What the files waste at the end of their last cluster now and with the halved clusters,
  // less what the larger FAT takes.
  const FAT_SIZE_TABLES& table = fatLimits->GetTable();
  const int now = VFatFileSystem::GetClusterIndex(current * 512),
            then = VFatFileSystem::GetClusterIndex(half * 512);
  if (now < 0 || then < 0 || static_cast<uint32_t>(now) >= FAT_CLUSTER_SIZES) return none;
  const int64_t slack = static_cast<int64_t>(
      (table.slackBytes[now] - std::min(table.slackBytes[now], table.slackBytes[then])) / 512);
  const int64_t system =
      static_cast<int64_t>(
          FatDataStart(*fat, limits->GetSize(), half, fatLimits->GetRootEntries())) -
      static_cast<int64_t>(FatDataStart(*fat, node->size, current, fat->GetRootEntries()));
  if (slack <= system) return none;
  Halving h;
  h.reclaimed = ToU32(static_cast<uint64_t>(slack - system));
  h.newSize = limits->GetSize();
  h.limits = std::move(limits);
  return h;
}

uint32_t VDrive::GetReclaimableForPartition(const VLayoutNode* node) {
  return PlanHalving(node).reclaimed;
}

uint32_t VDrive::GetReclaimableSpace(uint32_t* newPartition) {
  VLayoutNode* chain = CopyLayout();
  uint64_t total = 0;
  bool shrank = false;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next) {
    const Halving h = PlanHalving(n);
    if (h.reclaimed == 0) continue;
    total += h.reclaimed;
    shrank = shrank || h.newSize < n->size;
    n->size = h.newSize;
  }
  if (newPartition != nullptr) {
    // The partition ReclaimSpace makes: in the largest free space once the partitions have
    // shrunk where their halved clusters require it; none when nothing shrank.
    *newPartition = 0;
    if (shrank) {
      chain = RebuildFreeNodes(*this, chain);
      uint32_t largest = 0;
      for (const VLayoutNode* n = chain; n != nullptr; n = n->next)
        if (n->IsFree() && n->start < usableEnd_)
          largest = std::max(largest, ToU32(std::min<uint64_t>(n->End(), usableEnd_) - n->start));
      largest = std::min(largest, kFatMaxSize);
      if (largest >= GetMinNewSize(FST_FAT)) *newPartition = largest;
    }
  }
  FreeLayout(chain);
  return ToU32(total);
}

uint32_t VDrive::GetMaxContiguousFree() const {
  uint32_t largest = 0;
  for (const auto& p : partitions_)
    if (p->IsFree() && p->GetStart() < usableEnd_)
      largest = std::max(largest, ToU32(std::min<uint64_t>(p->GetEnd(), usableEnd_) - p->GetStart()));
  return largest;
}

int VDrive::ReclaimSpace() {
  planError_ = KV_OK;
  // Every halving is planned and checked first; nothing is recorded when one of them fails.
  struct Step {
    VPartition* partition;
    std::unique_ptr<VLimits> limits;
  };
  std::vector<Step> steps;
  VLayoutNode* chain = CopyLayout();
  bool shrank = false;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next) {
    Halving h = PlanHalving(n);
    if (h.reclaimed == 0) continue;
    shrank = shrank || h.newSize < n->size;
    steps.push_back({n->partition, std::move(h.limits)});
  }
  FreeLayout(chain);
  for (Step& s : steps) {
    const KVRET ret = s.partition->ApplyLimits(s.limits.get(), 1);
    if (ret != KV_OK) {
      planError_ = ret;
      return ret;
    }
  }
  // A partition only in space the smaller clusters won: free space the disk had before is no
  // space reclaimed.
  const uint32_t size = std::min(GetMaxContiguousFree(), kFatMaxSize);
  if (shrank && size >= GetMinNewSize(FST_FAT)) CreateNewPartition(0, 0, FST_FAT, 0, size, "");
  return planError_;
}

}  // namespace model
