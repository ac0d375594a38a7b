// The new-partition planner of the create and new-operating-system wizards: how large a new
// partition can be, what size to propose, the preview, and the create that shrinks and
// moves neighbouring partitions when the free space is not enough.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlayout.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

bool Allow64K() { return kvPreferences != nullptr && kvPreferences->Allow64KClusters(); }
uint32_t ToU32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

// Boot codes whose limits differ.
constexpr int kBootCodeNoTrackCap = 4;
constexpr int kBootCodeEarlyStart = 2;
constexpr uint64_t kBootCylinders = 1024;
constexpr uint64_t kBootTracks = 0xFFFF;
constexpr uint32_t kProposeCylinders = 8;
constexpr uint32_t kMinFreeCylinders = 2;

bool CanGive(const VLayoutNode& n) { return FsTypeHas(n.type, FTT_WIZARD_GIVES); }

VBootLimits BootLimitsFor(const VDrive& drive, int bootable, int bootCode) {
  VBootLimits limits;
  if (!bootable) return limits;
  const uint64_t cyl = drive.GetCylinderSize();
  limits.latestStart = limits.latestEnd = kBootCylinders * cyl;
  if (bootCode != kBootCodeEarlyStart && bootCode != kBootCodeNoTrackCap) {
    const uint64_t tracks = kBootTracks * drive.GetGeometry().GetSectorsPerTrack();
    limits.latestStart = std::min(limits.latestStart, tracks);
    limits.latestEnd = std::min(limits.latestEnd, tracks);
  }
  if (bootCode == kBootCodeEarlyStart) {
    const uint64_t back = cyl != 0 ? (32768 / cyl + 1) * cyl : 0;
    limits.latestStart = limits.latestStart > back ? limits.latestStart - back : 0;
    limits.latestEnd = UINT64_MAX;
  }
  return limits;
}

struct TableCount {
  int primaries = 0;  // non-logical, non-free, non-extended
  bool extended = false;
  bool logicals = false;
};

TableCount CountTable(const VLayoutNode* chain) {
  TableCount t;
  for (const VLayoutNode* n = chain; n != nullptr; n = n->next) {
    if (n->IsFree()) continue;
    if (n->IsExtended())
      t.extended = true;
    else if (n->kind == KIND_LOGICAL)
      t.logicals = true;
    else
      ++t.primaries;
  }
  return t;
}

// A fourth primary entry ends it; a bootable (primary) one also finds no slot beside three
// primaries and the extended partition.
bool TableTakesOneMore(const TableCount& table, int bootable) {
  return table.primaries < 4 && !(bootable && table.primaries >= 3 && table.extended);
}

// The layout copy a new-partition plan starts from, its table count and boot limits; null
// when the drive has no geometry or its table takes no new partition.
VLayoutNode* StartPlan(const VDrive& drive, int bootable, int bootCode, TableCount* table, VBootLimits* limits) {
  if (drive.GetCylinderSize() == 0) return nullptr;
  VLayoutNode* chain = drive.CopyLayout();
  *table = CountTable(chain);
  if (!TableTakesOneMore(*table, bootable)) return VDrive::FreeLayout(chain);
  *limits = BootLimitsFor(drive, bootable, bootCode);
  return chain;
}

// Where in a free node a new partition of kind `kind` would start.
uint32_t NewStartIn(const VDrive& drive, const VLayoutNode& freeNode, int32_t kind) {
  const uint32_t cyl = drive.GetCylinderSize();
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  VLayoutNode probe;
  probe.kind = kind;
  uint64_t boundary = cyl != 0 && freeNode.start % cyl <= track ? drive.RoundToCylinder(freeNode.start, 0)
                                                                : drive.RoundToCylinder(freeNode.start, 1);
  uint32_t start = PlacedStart(drive, probe, boundary);
  if (start < freeNode.start) start = PlacedStart(drive, probe, boundary + cyl);
  return start;
}

// The kind a new partition may take in the free node `n` of a chain without extended nodes
// (`table` counted before they were dropped): 0 when none.
int32_t KindFor(const VLayoutNode& n, const TableCount& table, int bootable, const VDrive& drive) {
  const bool primaryRoom = table.primaries + (table.extended ? 1 : 0) < 4;
  const VLayoutNode* before = n.prev;
  while (before != nullptr && before->IsFree()) before = before->prev;
  const VLayoutNode* after = n.next;
  while (after != nullptr && after->IsFree()) after = after->next;
  const bool besideLogical = (before != nullptr && before->kind == KIND_LOGICAL) ||
                             (after != nullptr && after->kind == KIND_LOGICAL);
  const bool betweenLogicals = before != nullptr && before->kind == KIND_LOGICAL && after != nullptr &&
                               after->kind == KIND_LOGICAL;
  if (bootable) return primaryRoom && !betweenLogicals ? KIND_PRIMARY : 0;
  bool logical = false;
  if (table.logicals) {
    logical = besideLogical;
  } else if (table.extended) {
    // An empty extended partition takes a logical one only inside its bounds.
    const uint64_t xs = drive.GetScratchExtendedStart(), xe = uint64_t{xs} + drive.GetScratchExtendedSize();
    logical = n.start < xe && n.End() > xs;
  } else {
    logical = primaryRoom;  // the extended partition is made around it
  }
  if (logical && NewStartIn(drive, n, KIND_LOGICAL) >= drive.GetCylinderSize()) return KIND_LOGICAL;
  return primaryRoom && !betweenLogicals && !(table.extended && !table.logicals && logical) ? KIND_PRIMARY : 0;
}

// What a free node offers a new partition within the limits: from its first start to its
// end, cut at the latest end; 0 when it cannot start in time or takes no kind.
uint64_t Usable(const VDrive& drive, const VLayoutNode& n, const VBootLimits& limits, const TableCount& table,
                int bootable) {
  if (!n.IsFree() || n.start >= drive.GetUsableEnd()) return 0;
  const int32_t kind = KindFor(n, table, bootable, drive);
  if (kind == 0) return 0;
  const uint32_t start = NewStartIn(drive, n, kind);
  if (start > limits.latestStart) return 0;
  uint64_t end = std::min<uint64_t>({n.End(), drive.GetUsableEnd(), limits.latestEnd});
  end = drive.RoundToCylinder(ToU32(end), 0);
  return end > start ? end - start : 0;
}

// Drops extended nodes (remembering the last one in the drive) and joins free nodes.
VLayoutNode* Normalise(VDrive& drive, VLayoutNode* chain) {
  VLayoutNode* head = VLayoutNode::First(chain);
  for (VLayoutNode* n = head; n != nullptr;) {
    VLayoutNode* next = n->next;
    if (n->IsExtended()) {
      drive.SetScratchExtended(n->start, n->size);
      if (n == head) head = next;
      n->Unlink();
      delete n;
    }
    n = next;
  }
  return RebuildFreeNodes(drive, head);
}

// A run of movable partitions between anchors, with the room they may use.
struct Window {
  std::vector<VLayoutNode*> nodes;
  uint64_t from = 0, to = 0;
};

std::vector<Window> WindowsOf(const VDrive& drive, VLayoutNode* chain, const VBootLimits& limits) {
  std::vector<Window> out;
  const uint32_t track = drive.GetGeometry().GetSectorsPerTrack();
  const uint64_t last = drive.RoundToCylinder(ToU32(std::min<uint64_t>(drive.GetUsableEnd(), limits.latestEnd)), 0);
  // The extended partition keeps its start: logical partitions move only behind it, primary
  // ones only outside it.
  const bool wall = drive.GetScratchExtendedSize() != 0 && VLayoutNode::FirstLogical(chain) != nullptr;
  const uint64_t wallAt = drive.GetScratchExtendedStart();
  bool wallPassed = !wall;
  Window w;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next) {
    if (n->IsFree()) continue;
    if (!wallPassed && n->start >= wallAt) {
      wallPassed = true;
      w.to = std::min<uint64_t>(wallAt, last);
      if (w.to > w.from) out.push_back(w);
      w = Window{};
      w.from = wallAt;
    }
    const bool beyond = n->End() > limits.latestEnd;
    if (!IsLayoutAnchor(drive, *n) && !beyond) {
      w.nodes.push_back(n);
      continue;
    }
    const uint64_t edge = n->kind == KIND_LOGICAL && n->start >= track ? n->start - track : n->start;
    w.to = std::min<uint64_t>(drive.RoundToCylinder(ToU32(edge), 0), last);
    if (w.to > w.from) out.push_back(w);
    w = Window{};
    w.from = drive.RoundToCylinder(ToU32(n->End()), 1);
    if (beyond) return out;
  }
  w.to = last;
  if (w.to > w.from) out.push_back(w);
  return out;
}

// Sizes and starts of nodes, to try a packing and put it back.
struct Saved {
  VLayoutNode* node;
  uint32_t start, size;
};
std::vector<Saved> Save(const std::vector<VLayoutNode*>& nodes) {
  std::vector<Saved> out;
  for (VLayoutNode* n : nodes) out.push_back({n, n->start, n->size});
  return out;
}
void Restore(const std::vector<Saved>& saved) {
  for (const Saved& s : saved) {
    s.node->start = s.start;
    s.node->size = s.size;
  }
}

// The largest free room a window can make: every partition given what it can give, then
// all of them packed to the window's start.
uint64_t Gatherable(const VDrive& drive, const Window& w) {
  const std::vector<Saved> saved = Save(w.nodes);
  for (VLayoutNode* n : w.nodes) n->size -= drive.GetGiveableSpace(n, kMinFreeCylinders * drive.GetCylinderSize());
  const uint64_t end = PackNodes(drive, w.nodes, w.from);
  Restore(saved);
  return end < w.to ? w.to - end : 0;
}

int GiverCount(const VDrive& drive, const VLayoutNode* chain) {
  int count = 0;
  for (const VLayoutNode* n = chain; n != nullptr; n = n->next)
    if (!n->IsFree() && drive.GetGiveableSpace(n, kMinFreeCylinders * drive.GetCylinderSize()) > 0) ++count;
  return count;
}

}  // namespace

uint32_t VDrive::GetMinNewSize(uint8_t type) const {
  // A type without a smallest size of its own takes 4 MB.
  return RoundToCylinder(FsTypeMinSize(type, 8192), 1);
}

uint32_t VDrive::GetGiveableSpace(const VLayoutNode* node, uint32_t margin) const {
  const uint32_t cyl = GetCylinderSize();
  const auto down = [&](uint64_t v) { return cyl != 0 ? v - v % cyl : v; };
  if (node == nullptr) return 0;
  if (node->IsFree()) return ToU32(down(node->size));
  if (!CanGive(*node) || node->partition == nullptr || (node->WizardFlags() & WIZ_NO_RESIZE) != 0) return 0;
  if (cyl == 0 || node->End() % cyl != 0 || node->size < margin) return 0;
  uint64_t floor = std::max<uint64_t>(margin, MeasuredMinSize(node->partition));
  if ((node->WizardFlags() & WIZ_MIN_SIZE) != 0) floor = std::max<uint64_t>(floor, node->WizardMinSize());
  if (node->type == FST_FAT32) floor = std::max<uint64_t>(floor, kFat32MinSize);
  return node->size > floor ? ToU32(down(node->size - floor)) : 0;
}

uint64_t VDrive::DistributeShrink(VLayoutNode* first, VLayoutNode* last, uint64_t amount) {
  const uint64_t cyl = GetCylinderSize();
  if (first == nullptr || last == nullptr || cyl == 0) return 0;
  uint64_t missing = (amount + cyl - 1) / cyl * cyl;
  std::vector<VLayoutNode*> givers;
  for (VLayoutNode* n = last; n != nullptr; n = n->prev) {
    n->done = 0;
    if (!n->IsFree() && GetGiveableSpace(n, static_cast<uint32_t>(2 * cyl)) > 0) givers.push_back(n);
    if (n == first) break;
  }
  uint64_t gathered = 0;
  // Rounds of equal shares, walking backwards from the window's end; a node that has given
  // all it can is done, a round that gives nothing ends the work.
  while (missing > 0) {
    uint64_t left = 0;
    for (VLayoutNode* n : givers) left += n->done == 0 ? 1 : 0;
    if (left == 0) break;
    const uint64_t share = (missing / left + cyl - 1) / cyl * cyl;
    uint64_t round = 0;
    for (VLayoutNode* n : givers) {
      if (n->done != 0 || missing == 0) continue;
      const uint64_t can = GetGiveableSpace(n, static_cast<uint32_t>(2 * cyl));
      const uint64_t give = std::min({share, can, missing});
      if (give == can) n->done = 1;
      n->size = ToU32(n->size - give);
      missing -= give;
      round += give;
    }
    gathered += round;
    if (round == 0) break;
  }
  return gathered;
}

VLayoutNode* VDrive::MakeRoom(VLayoutNode** chain, const VBootLimits& limits, uint32_t size, int bootable) {
  const uint32_t cyl = GetCylinderSize();
  const TableCount table = CountTable(*chain);
  *chain = Normalise(*this, *chain);
  const uint64_t need = size > cyl ? size - cyl : 0;
  // A free node that holds the partition as it is.
  VLayoutNode* best = nullptr;
  for (VLayoutNode* n = *chain; n != nullptr; n = n->next)
    if (Usable(*this, *n, limits, table, bootable) >= size && (best == nullptr || n->size < best->size)) best = n;
  if (best != nullptr) return best;

  // Else the window that can gather the most.
  std::vector<Window> windows = WindowsOf(*this, *chain, limits);
  Window* window = nullptr;
  uint64_t most = 0;
  for (Window& w : windows) {
    const uint64_t g = Gatherable(*this, w);
    if (g > most) {
      most = g;
      window = &w;
    }
  }
  if (window == nullptr || most < need) return nullptr;
  const std::vector<Saved> saved = Save(window->nodes);
  // What joining the free space alone gives, then what the partitions must give.
  const uint64_t joined = [&] {
    const uint64_t end = PackNodes(*this, window->nodes, window->from);
    Restore(saved);
    return end < window->to ? window->to - end : 0;
  }();
  if (!window->nodes.empty() && joined < size)
    DistributeShrink(window->nodes.front(), window->nodes.back(), size - joined);
  const std::vector<Saved> shrunk = Save(window->nodes);
  // The partitions packed to the window's start (the room at its end), else to its end.
  for (int direction = 0; direction < 2; ++direction) {
    Restore(shrunk);
    if (direction == 0)
      PackNodes(*this, window->nodes, window->from);
    else if (!PackNodesRight(*this, window->nodes, window->to, window->from))
      continue;
    *chain = RebuildFreeNodes(*this, *chain);
    for (VLayoutNode* n = *chain; n != nullptr; n = n->next)
      if (Usable(*this, *n, limits, table, bootable) >= need && n->start >= window->from && n->End() <= window->to + cyl)
        return n;
  }
  return nullptr;
}

VLayoutNode* VDrive::PlaceNewPartition(VLayoutNode* node, int bootable, uint8_t type, const char* label,
                                       uint32_t size, int32_t kind) {
  const uint32_t cyl = GetCylinderSize();
  if (node == nullptr || !node->IsFree() || kind == 0) return nullptr;
  size = RoundToCylinder(size, 0);
  const uint32_t start = NewStartIn(*this, *node, kind);
  const uint64_t nodeEnd = RoundToCylinder(ToU32(std::min<uint64_t>(node->End(), GetUsableEnd())), 0);
  if (nodeEnd <= start) return nullptr;
  const uint64_t room = nodeEnd - RoundToCylinder(start, 0);
  if (room + cyl < size) return nullptr;
  uint64_t end = uint64_t{RoundToCylinder(start, 0)} + size;
  if (room < size || uint64_t{size} + 2ull * cyl >= room) end = nodeEnd;
  // A logical partition loses its table track: it takes one more cylinder rather than fall
  // below the type's minimum.
  if (end - start < GetMinNewSize(type) && end + cyl <= nodeEnd) end += cyl;
  if (end - start < GetMinNewSize(type)) return nullptr;
  auto* created = new VLayoutNode;
  created->Init();
  created->drive = this;
  created->start = start;
  created->size = ToU32(end - start);
  created->kind = kind;
  created->logical = kind == KIND_LOGICAL ? 1 : 0;
  created->type = type;
  created->ownedFileSystem = std::make_unique<VFileSystem>(nullptr, NO_LETTER, type);
  created->ownedFileSystem->SetVolLabel(label != nullptr ? label : "", 255, 0);
  created->fileSystem = created->ownedFileSystem.get();
  // A volume the wizard formats shows its type's class; anything else shows as other.
  created->fsClass = FsTypeHas(type, FTT_TARGET) ? FsTypeClass(type) : CLASS_OTHER;
  std::snprintf(created->typeName, sizeof created->typeName, "%s",
                TypeByteName(MbrTypeFor(type, created->size, created->End(), GetBelow1024(), kind, false)));
  (void)bootable;
  node->InsertBefore(created);
  node->start = ToU32(std::min<uint64_t>(created->End(), node->End()));
  node->size = ToU32(node->End() > created->End() ? node->End() - created->End() : 0);
  return created;
}

int VDrive::PlanNewPartition(int bootable, uint8_t type, int bootCode, uint32_t size, const char* label,
                             VLayoutNode** out) {
  if (out != nullptr) *out = nullptr;
  TableCount table;
  VBootLimits limits;
  VLayoutNode* chain = StartPlan(*this, bootable, bootCode, &table, &limits);
  if (chain == nullptr) return 0;
  if (bootable && (bootCode == 1 || bootCode == 3) && size > limits.latestEnd) {
    FreeLayout(chain);
    return 0;
  }
  size = RoundToCylinder(size, 2);
  SetScratchExtended(0, 0);
  // The drive's extended partition waits outside the chain while the room is made.
  VLayoutNode* ext = nullptr;
  for (VLayoutNode* n = chain; n != nullptr; n = n->next)
    if (n->IsExtended()) ext = n;
  if (ext != nullptr) {
    SetScratchExtended(ext->start, ext->size);
    if (ext == chain) chain = ext->next;
    ext->Unlink();
  }
  VLayoutNode* room = MakeRoom(&chain, limits, size, bootable);
  const int32_t kind = room != nullptr ? KindFor(*room, table, bootable, *this) : 0;
  if (ext != nullptr) {
    VLayoutNode* after = nullptr;
    for (VLayoutNode* n = chain; n != nullptr && n->start < ext->start; n = n->next) after = n;
    if (after != nullptr) {
      after->InsertAfter(ext);
    } else if (chain != nullptr) {
      chain->InsertBefore(ext);
      chain = ext;
    } else {
      chain = ext;
    }
  }
  VLayoutNode* created = PlaceNewPartition(room, bootable, type, label, size, kind);
  if (created == nullptr || created->start > limits.latestStart || created->End() > limits.latestEnd ||
      (type == FST_FAT && created->size > (Allow64K() ? kFatMaxSize64K : kFatMaxSize))) {
    FreeLayout(chain);
    return 0;
  }
  chain = RebuildExtendedNode(*this, chain);
  chain = PruneLayout(RebuildFreeNodes(*this, chain));
  if (out != nullptr)
    *out = chain;
  else
    FreeLayout(chain);
  return 1;
}

int VDrive::MeasureNewRoom(int bootable, int bootCode, VRoomFigures* out) {
  *out = VRoomFigures{};
  TableCount table;
  VBootLimits limits;
  VLayoutNode* chain = StartPlan(*this, bootable, bootCode, &table, &limits);
  if (chain == nullptr) return 0;
  const uint64_t cyl = GetCylinderSize();
  SetScratchExtended(0, 0);
  chain = Normalise(*this, chain);
  for (VLayoutNode* n = chain; n != nullptr; n = n->next) {
    const uint64_t usable = Usable(*this, *n, limits, table, bootable);
    if (usable >= kMinFreeCylinders * cyl) out->largestFree = std::max(out->largestFree, usable);
    out->contiguous = std::max(out->contiguous, usable);
  }
  for (const Window& w : WindowsOf(*this, chain, limits))
    out->gatherable = std::max(out->gatherable, Gatherable(*this, w));
  out->givers = GiverCount(*this, chain);
  FreeLayout(chain);
  return 1;
}

uint32_t VDrive::GetMaxNewSize(uint8_t type, const VRoomFigures& room) const {
  uint64_t max = std::max(room.largestFree, room.gatherable);
  if (type == FST_FAT) max = std::min<uint64_t>(max, Allow64K() ? kFatMaxSize64K : kFatMaxSize);
  return RoundToCylinder(ToU32(max), 0);
}

uint32_t VDrive::GetProposedNewSize(uint8_t type, const VRoomFigures& room, uint32_t maximum) const {
  const uint64_t cyl = GetCylinderSize();
  uint64_t propose = room.largestFree >= kProposeCylinders * cyl ? room.largestFree : room.contiguous;
  // Little free space: a share of what the partitions can give.
  if (propose <= kProposeCylinders * cyl)
    propose = room.givers == 0   ? 0
              : room.givers == 1 ? room.gatherable * 7 / 10
                                 : room.gatherable / static_cast<uint64_t>(room.givers + 1);
  propose = std::max<uint64_t>(std::min<uint64_t>(propose, maximum), GetMinNewSize(type));
  return RoundToCylinder(ToU32(propose), 0);
}

int VDrive::GetNewPartitionRange(int bootable, uint32_t ignored, uint8_t type, int bootCode, uint32_t* minimum,
                                 uint32_t* maximum, uint32_t* proposed) {
  (void)ignored;
  *minimum = *maximum = *proposed = 0;
  VRoomFigures room;
  if (MeasureNewRoom(bootable, bootCode, &room) == 0) return 0;
  *minimum = GetMinNewSize(type);
  *maximum = GetMaxNewSize(type, room);
  *proposed = GetProposedNewSize(type, room, *maximum);
  return *maximum >= *minimum ? 1 : 0;
}

int VDrive::PreviewNewPartition(int bootable, uint32_t ignored, uint8_t type, int bootCode, uint32_t size,
                                const char* label, VLayoutNode** chain) {
  (void)ignored;
  return PlanNewPartition(bootable, type, bootCode, size, label, chain);
}

int VDrive::CreateNewPartition(int bootable, uint32_t ignored, uint8_t type, int bootCode, uint32_t size,
                               const char* label) {
  (void)ignored;
  planError_ = KV_OK;
  VLayoutNode* plan = nullptr;
  if (PlanNewPartition(bootable, type, bootCode, size, label, &plan) == 0) {
    planError_ = ERR_PLAN_NO_ROOM;
    return 0;
  }
  KVRET ret = ValidateLayoutPlan(*this, plan);
  if (ret == KV_OK) ret = ExecuteLayoutPlan(*this, plan);
  FreeLayout(plan);
  planError_ = ret;
  return ret == KV_OK ? 1 : 0;
}

}  // namespace model
