// Cluster relocation: the mover's buffers and transfers, the executor's passes, moving a
// cluster range out.  The order of the writes of a pass is drawn in engine/fat/mover.h.
#include "engine/fat/mover.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "engine/fat/fatfile.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {

constexpr KVRET kNotTransferred = -1;

std::function<void()>& PassObserver() {
  static std::function<void()> observer;
  return observer;
}

}  // namespace

void FatSetRelocationPassObserver(std::function<void()> observer) {
  PassObserver() = std::move(observer);
}

// ---- MOVER ---------------------------------------------------------------------------------

KVRET MOVER::Init(uint32_t slotBytes, uint32_t maxSlots, bool sort, uint32_t sectorBytes) {
  blocks_.reset();
  nodes_.clear();
  scheduled_ = 0;
  nextSlot_ = 0;
  slotCount_ = 0;
  sort_ = sort;
  sectorBytes_ = sectorBytes;
  slotBytes_ = slotBytes;
  if (slotBytes == 0 || maxSlots == 0 || sectorBytes == 0) return ERR_NO_MEMORY;
  const uint32_t blockBytes = std::max(FAT_RELOCATION_BUFFER_BYTES, slotBytes);
  const uint32_t perBlock = blockBytes / slotBytes;
  // The blocks in one piece; when that much cannot be had, as many as can.
  uint64_t blocks = (uint64_t{maxSlots} + perBlock - 1) / perBlock;
  while (blocks > 0) {
    blocks_.reset(new (std::nothrow) uint8_t[blocks * blockBytes]);
    if (blocks_ != nullptr) break;
    blocks /= 2;
  }
  if (blocks_ == nullptr) return ERR_NO_MEMORY;
  // Slot i lies at i slots from the start: the blocks follow each other without a gap.
  slotCount_ = static_cast<uint32_t>(std::min<uint64_t>(maxSlots, blocks * perBlock));
  try {
    nodes_.resize(slotCount_, {0, 0, 0, nullptr, slotBytes, kNotTransferred});
  } catch (const std::bad_alloc&) {
    blocks_.reset();
    slotCount_ = 0;
    return ERR_NO_MEMORY;
  }
  return KV_OK;
}

MOVER_NODE* MOVER::Schedule(uint32_t source, uint32_t destination, uint32_t count) {
  if (scheduled_ >= nodes_.size() || nextSlot_ >= slotCount_) return nullptr;
  // A source a few clusters after the one scheduled before it keeps the slots of the clusters
  // between them free, so that one read takes both and what lies between.
  uint32_t slot = nextSlot_;
  if (scheduled_ > 0 && source != 0) {
    const MOVER_NODE& previous = nodes_[scheduled_ - 1];
    const uint64_t end = uint64_t{previous.source} + previous.count;
    if (previous.source != 0 && source > end) {
      const uint64_t gapBytes = (source - end) * uint64_t{sectorBytes_};
      if (gapBytes <= FAT_RELOCATION_READ_GAP_BYTES && gapBytes % slotBytes_ == 0 &&
          slot + gapBytes / slotBytes_ < slotCount_)
        slot += static_cast<uint32_t>(gapBytes / slotBytes_);
    }
  }
  MOVER_NODE& n = nodes_[scheduled_++];
  n.source = source;
  n.destination = destination;
  n.count = count;
  n.buffer = blocks_.get() + uint64_t{slot} * slotBytes_;
  n.bufferBytes = slotBytes_;
  n.result = kNotTransferred;
  nextSlot_ = slot + 1;
  return &n;
}

uint32_t MOVER::RunEnd(uint32_t first, bool bySource) const {
  const auto at = [bySource](const MOVER_NODE& n) { return bySource ? n.source : n.destination; };
  const uint64_t start = at(nodes_[first]);
  uint32_t last = first + 1;
  while (last < scheduled_) {
    const MOVER_NODE& previous = nodes_[last - 1];
    const MOVER_NODE& n = nodes_[last];
    const uint64_t previousEnd = uint64_t{at(previous)} + previous.count;
    const uint8_t* previousBufferEnd = previous.buffer + uint64_t{previous.count} * sectorBytes_;
    if (at(n) == 0 || at(n) < previousEnd || n.buffer < previousBufferEnd) break;
    // A read may take the sectors between two nodes when their slots lie as far apart as the
    // sectors do; a write takes only what it has.
    const uint64_t gap = at(n) - previousEnd;
    if (static_cast<uint64_t>(n.buffer - previousBufferEnd) != gap * sectorBytes_) break;
    if (gap != 0 && !bySource) break;
    if ((at(n) + n.count - start) * sectorBytes_ > FAT_RELOCATION_RUN_BYTES) break;
    ++last;
  }
  return last;
}

namespace {
// One request for the nodes [first, last) of a run, straight from or to their slots.
KVRET TransferRun(KVHANDLE handle, std::vector<MOVER_NODE>& nodes, uint32_t first, uint32_t last,
                  bool read) {
  MOVER_NODE& head = nodes[first];
  const MOVER_NODE& tail = nodes[last - 1];
  const uint32_t sectors = read ? tail.source + tail.count - head.source
                                : tail.destination + tail.count - head.destination;
  const KVRET ret = read ? kvLogReadFs(handle, head.source, head.buffer, sectors)
                         : kvLogWriteFs(handle, head.destination, head.buffer, sectors);
  for (uint32_t i = first; i < last; ++i) nodes[i].result = ret;
  return ret;
}
}  // namespace

KVRET MOVER::ReadAll(KVHANDLE handle) {
  const auto bySource = [](const MOVER_NODE& a, const MOVER_NODE& b) {
    return a.source < b.source;
  };
  if (sort_ && !std::is_sorted(nodes_.begin(), nodes_.begin() + scheduled_, bySource))
    std::sort(nodes_.begin(), nodes_.begin() + scheduled_, bySource);
  PROGRESS level(PROGRESS_CAN_CANCEL);
  for (uint32_t i = 0; i < scheduled_;) {
    if (nodes_[i].source == 0) {
      ++i;
      continue;
    }
    const uint32_t end = RunEnd(i, true);
    KVRET ret = TransferRun(handle, nodes_, i, end, true);
    if (ret != KV_OK) return ret;
    i = end;
    ret = level.Update(i, scheduled_);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET MOVER::WriteAll(KVHANDLE handle) {
  // Data read for no destination means the plan lost a cluster's place: nothing is written.
  for (uint32_t i = 0; i < scheduled_; ++i) {
    if (nodes_[i].source != 0 && nodes_[i].destination == 0) {
      DPRINTF("Unexpected 0 Dest\r\n");
      return ERR_FAT_RELOCATION_MAP;
    }
  }
  if (sort_)
    std::sort(nodes_.begin(), nodes_.begin() + scheduled_,
              [](const MOVER_NODE& a, const MOVER_NODE& b) {
                return a.destination < b.destination;
              });
  PROGRESS level(PROGRESS_CAN_CANCEL);
  for (uint32_t i = 0; i < scheduled_;) {
    if (nodes_[i].destination == 0) {
      ++i;
      continue;
    }
    const uint32_t end = RunEnd(i, false);
    KVRET ret = TransferRun(handle, nodes_, i, end, false);
    if (ret != KV_OK) return ret;
    i = end;
    ret = level.Update(i, scheduled_);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

void MOVER::ReleaseAll() {
  for (uint32_t i = 0; i < scheduled_; ++i) {
    nodes_[i].source = 0;
    nodes_[i].destination = 0;
    nodes_[i].count = 0;
  }
  scheduled_ = 0;
  nextSlot_ = 0;
}

MOVER_NODE* MOVER::FindByDestination(uint32_t sector) {
  for (uint32_t i = 0; i < scheduled_; ++i) {
    MOVER_NODE& n = nodes_[i];
    if (n.destination != 0 && sector >= n.destination && sector - n.destination < n.count)
      return &n;
  }
  return nullptr;
}

// ---- EXECUTOR_FAT --------------------------------------------------------------------------

namespace {

// Lists every directory slot that holds a start cluster, in walk order.
class SlotIndexVisitor : public FAT_WALK_VISITOR {
 public:
  using Add = std::function<void(uint32_t holder, uint32_t sectorIndex, uint32_t offset,
                                 uint32_t start)>;
  SlotIndexVisitor(const FAT_VARS& vars, Add add) : vars_(vars), add_(std::move(add)) {}
  KVRET OnEntry(const FAT_DIR_MARKER& m, FAT_DIRENTRY* e, bool*) override {
    if (!FatIsDotSlot(m, *e) && !FatEntryHasStartCluster(*e)) return KV_OK;
    const uint32_t start = FatEntryStartCluster(vars_, *e);
    if (!vars_.IsCluster(start)) return KV_OK;
    add_(m.currentCluster, m.sectorIndex, m.slotIndex * FAT_DIR_ENTRY_SIZE, start);
    return KV_OK;
  }

 private:
  const FAT_VARS& vars_;
  Add add_;
};

}  // namespace

KVRET EXECUTOR_FAT::Init(FAT_VOLUME* volume) {
  volume_ = volume;
  if (volume == nullptr || volume->Vars() == nullptr || volume->Vars()->entries == nullptr)
    return ERR_FAT_NOT_LOADED;
  return AllocateBuffers();
}

KVRET EXECUTOR_FAT::AllocateBuffers() {
  FAT_VOLUME* volume = volume_;
  const uint32_t half = kvQueryCoreAvail() / 2;
  if (half < FAT_RELOCATION_MIN_HALF) return ERR_NO_MEMORY;
  // A pass moves everything it can in as many buffers full as that takes, so larger buffers
  // gain little and cost memory; small ones are copied from and to while they are still in
  // the processor's caches.
  const uint32_t budget =
      std::min(half - FAT_RELOCATION_RESERVE, FAT_RELOCATION_MAX_BUFFER_BYTES);
  const uint32_t clusterBytes = volume->Vars()->ClusterBytes();
  return mover_.Init(clusterBytes, std::max(1u, budget / clusterBytes), true,
                     volume->Vars()->bytesPerSector);
}

KVRET EXECUTOR_FAT::CheckMap(const uint32_t* map) const {
  const FAT_VARS& v = *volume_->Vars();
  std::vector<bool> taken(v.entryCount, false);
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
    const uint32_t d = map[c];
    if (d == 0) continue;
    if (!v.IsCluster(d) || d == c || taken[d]) return ERR_FAT_RELOCATION_MAP;
    taken[d] = true;
    const uint32_t e = v.Get(d);
    if (e != FAT_ENTRY_FREE && e != FAT_ENTRY_RESERVED && map[d] == 0) return ERR_FAT_RELOCATION_MAP;
    const uint32_t s = v.Get(c);
    if (s == FAT_ENTRY_FREE || s == FAT_ENTRY_RESERVED || s == FAT_ENTRY_BAD)
      return ERR_FAT_RELOCATION_MAP;
  }
  return KV_OK;
}

KVRET EXECUTOR_FAT::Execute(uint32_t* map) {
  if (volume_ == nullptr || map == nullptr) return ERR_BAD_ARGUMENT;
  FAT_VARS& v = *volume_->Vars();
  KVRET ret = CheckMap(map);
  if (ret != KV_OK) return ret;
  map_ = map;
  uint32_t moves = 0;
  try {
    isDestination_.assign(v.entryCount, false);
    movedInPass_.assign(v.entryCount, false);
    predecessor_.assign(v.entryCount, 0);
    pending_.assign(v.entryCount, false);
    for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
      if (map[c] == 0) continue;
      pending_[c] = true;
      ++moves;
      isDestination_[map[c]] = true;
    }
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  // One pass over the FAT for the predecessors; the passes keep them current.
  crossLinked_ = false;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
    const uint32_t e = v.Get(c);
    if (!v.IsCluster(e)) continue;
    if (predecessor_[e] != 0) crossLinked_ = true;
    predecessor_[e] = c;
  }
  slotsIndexed_ = false;
  uint32_t pending = moves;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  const uint32_t total = pending;
  while (ret == KV_OK && pending > 0) {
    ret = RunPass(map, &pending);
    if (ret == KV_OK && PassObserver()) PassObserver()();
    if (ret == KV_OK) ret = level.Update(total - pending, total);
  }
  return ret;
}

void EXECUTOR_FAT::Link(uint32_t cluster, uint32_t value) {
  FAT_VARS& v = *volume_->Vars();
  const uint32_t old = v.Get(cluster);
  v.Set(cluster, value);
  if (v.IsCluster(old) && predecessor_[old] == cluster) predecessor_[old] = 0;
  if (v.IsCluster(value)) predecessor_[value] = cluster;
}

bool EXECUTOR_FAT::HasPredecessor(uint32_t cluster) const {
  if (!crossLinked_) return predecessor_[cluster] != 0;
  const FAT_VARS& v = *volume_->Vars();
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c)
    if (v.Get(c) == cluster) return true;
  return false;
}

bool EXECUTOR_FAT::ScheduleParking(uint32_t* map, uint32_t* pending) {
  FAT_VARS& v = *volume_->Vars();
  // Every pending move waits for an occupied destination: the moves form cycles (or lead into
  // one).  One member goes to a free cluster that no move wants; it reaches its own
  // destination in a later pass.
  uint32_t member = FAT_FIRST_CLUSTER;
  while (member < pending_.size() && !pending_[member]) ++member;
  if (member >= pending_.size()) return false;
  uint32_t p = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster() && p == 0; ++c)
    if (v.Get(c) == FAT_ENTRY_FREE && !isDestination_[c] && map[c] == 0) p = c;
  if (p == 0) return false;
  map[p] = map[member];
  map[member] = p;
  isDestination_[p] = true;
  pending_[p] = true;
  ++*pending;   // the parked cluster's own move
  return true;
}

void EXECUTOR_FAT::MarkMoved(uint32_t source) {
  movedInPass_[source] = true;
  moved_.push_back(source);
}

bool EXECUTOR_FAT::ScheduleDirectMoves(const uint32_t* map) {
  FAT_VARS& v = *volume_->Vars();
  const uint32_t spc = v.sectorsPerCluster;
  const size_t before = moved_.size();
  // Within a pass no destination's entry changes: the scan goes on where the last one stopped.
  for (; scheduleFrom_ < pending_.size(); ++scheduleFrom_) {
    if (!pending_[scheduleFrom_]) continue;
    const uint32_t c = static_cast<uint32_t>(scheduleFrom_);
    const uint32_t d = map[c];
    if (d == 0 || movedInPass_[c]) continue;
    const uint32_t e = v.Get(d);
    if (e != FAT_ENTRY_FREE && e != FAT_ENTRY_RESERVED) continue;
    if (mover_.Schedule(v.ClusterToSector(c), v.ClusterToSector(d), spc) == nullptr) break;
    MarkMoved(c);
  }
  return moved_.size() != before;
}

KVRET EXECUTOR_FAT::BuildSlotIndex() {
  FAT_VARS& v = *volume_->Vars();
  slots_.clear();
  SlotIndexVisitor visitor(v, [&](uint32_t holder, uint32_t sectorIndex, uint32_t offset,
                                  uint32_t start) {
    slots_.push_back({holder, sectorIndex, offset, start});
  });
  KVRET ret;
  try {
    ret = volume_->WalkDirectories(&visitor);
  } catch (const std::bad_alloc&) {
    ret = ERR_NO_MEMORY;
  }
  if (ret == KV_OK) {
    slots_.shrink_to_fit();
    slotsIndexed_ = true;
  }
  return ret;
}

void EXECUTOR_FAT::CollectFixes(std::vector<uint32_t>* fixes, std::vector<uint32_t>* fixed) const {
  const FAT_VARS& v = *volume_->Vars();
  // Slot numbers are walk positions: a scan of the slots lists them in walk order.
  fixed->clear();
  for (uint32_t number = 0; number < slots_.size(); ++number)
    if (movedInPass_[slots_[number].start]) fixed->push_back(number);
  fixes->clear();
  fixes->reserve(fixed->size() * 4);
  for (uint32_t number : *fixed) {
    const SLOT& slot = slots_[number];
    const uint32_t sector =
        (slot.holder == 0 ? v.RootDirSector() : v.ClusterToSector(slot.holder)) + slot.sectorIndex;
    fixes->insert(fixes->end(), {slot.holder, sector, slot.offset, PassDest(slot.start)});
  }
}

void EXECUTOR_FAT::UpdateSlotIndex(const std::vector<uint32_t>& fixed) {
  for (uint32_t number : fixed) slots_[number].start = PassDest(slots_[number].start);
  for (SLOT& slot : slots_)
    if (slot.holder != 0 && movedInPass_[slot.holder]) slot.holder = PassDest(slot.holder);
}

KVRET EXECUTOR_FAT::FixDirectoryEntries(const std::vector<uint32_t>& fixesIn, bool insideMoved) {
  FAT_VARS& v = *volume_->Vars();
  const KVHANDLE h = volume_->Handle();
  const uint32_t bps = v.bytesPerSector;
  std::vector<uint32_t> fixes = fixesIn;
  // The fixes of each sector, in list order; a sector goes out once, at its first fix, so the
  // sectors reach the disk in the order of the walk.  The fixed sectors of a directory cluster
  // (or of the fixed root) are read in one request, from the one wanted to the last fixed;
  // sectors that follow each other on the disk and in that order go in one write.
  std::unordered_map<uint64_t, std::vector<size_t>> bySector;
  std::unordered_map<uint32_t, uint32_t> lastFixed;   // holder -> its last fixed sector
  for (size_t i = 0; i < fixes.size(); i += 4) {
    bySector[uint64_t{fixes[i]} << 32 | fixes[i + 1]].push_back(i);
    uint32_t& last = lastFixed[fixes[i]];
    last = std::max(last, fixes[i + 1]);
  }
  std::vector<uint8_t> span;       // sectors spanFirst_ .. + spanCount of spanHolder, as read
  uint32_t spanHolder = 0;
  uint32_t spanFirst = 0;
  uint32_t spanCount = 0;
  uint32_t pendingFirst = 0;       // disk sector of the first sector waiting to be written
  uint32_t pendingCount = 0;
  const uint8_t* pendingData = nullptr;
  const auto flush = [&]() -> KVRET {
    if (pendingCount == 0) return KV_OK;
    const KVRET r = kvLogWriteFs(h, pendingFirst, pendingData, pendingCount);
    pendingCount = 0;
    return r;
  };
  std::vector<uint32_t> ended;   // directory clusters whose end came early
  for (size_t i = 0; i < fixes.size(); i += 4) {
    const uint32_t holder = fixes[i];
    const bool inMoved = holder != 0 && movedInPass_[holder];
    if (inMoved != insideMoved || fixes[i + 2] == UINT32_MAX) continue;
    if (std::find(ended.begin(), ended.end(), holder) != ended.end()) continue;
    if (holder != 0 && fixes[i + 1] - v.ClusterToSector(holder) >= v.sectorsPerCluster) {
      DPRINTF("Unexpected end of dir\r\n");
      ended.push_back(holder);
      continue;
    }
    const uint32_t wanted = fixes[i + 1];
    const uint32_t shift =
        inMoved ? v.ClusterToSector(PassDest(holder)) - v.ClusterToSector(holder) : 0;
    if (spanCount == 0 || spanHolder != holder || wanted < spanFirst ||
        wanted - spanFirst >= spanCount) {
      KVRET r = flush();
      if (r != KV_OK) return r;
      spanHolder = holder;
      spanFirst = wanted;
      const uint32_t end = holder == 0 ? v.RootDirSector() + v.RootDirSectors()
                                       : v.ClusterToSector(holder) + v.sectorsPerCluster;
      spanCount = std::clamp(lastFixed[holder], wanted, end - 1) - wanted + 1;
      span.resize(size_t{spanCount} * bps);
      r = kvLogReadFs(h, wanted + shift, span.data(), spanCount);
      if (r != KV_OK) {
        spanCount = 0;
        return r;
      }
    }
    uint8_t* sector = span.data() + size_t{wanted - spanFirst} * bps;
    // Every slot of this sector in one write.
    bool endOfDirectory = false;
    for (size_t j : bySector[uint64_t{holder} << 32 | wanted]) {
      if (fixes[j + 2] == UINT32_MAX) continue;
      FAT_DIRENTRY e;
      std::memcpy(&e, sector + fixes[j + 2], sizeof e);
      if (static_cast<uint8_t>(e.name[0]) == FAT_DIR_END) {
        if (holder == 0) {
          DPRINTF("Unexpected end of ROOT\r\n");
          const KVRET r = flush();
          return r != KV_OK ? r : ERR_FAT_RELOCATION_ROOT_END;
        }
        DPRINTF("Unexpected end of dir\r\n");
        endOfDirectory = true;
        break;
      }
      FatSetEntryStartCluster(v, &e, fixes[j + 3]);
      std::memcpy(sector + fixes[j + 2], &e, sizeof e);
      if (j != i) fixes[j + 2] = UINT32_MAX;
    }
    if (endOfDirectory) ended.push_back(holder);
    const uint32_t number = wanted + shift;
    if (pendingCount != 0 && number == pendingFirst + pendingCount &&
        sector == pendingData + size_t{pendingCount} * bps) {
      ++pendingCount;
    } else {
      const KVRET r = flush();
      if (r != KV_OK) return r;
      pendingFirst = number;
      pendingData = sector;
      pendingCount = 1;
    }
  }
  return flush();
}

KVRET EXECUTOR_FAT::RunPass(uint32_t* map, uint32_t* pending) {
  FAT_VARS& v = *volume_->Vars();
  moved_.clear();
  scheduleFrom_ = 0;
  const std::vector<uint32_t>& moved = moved_;
  // 1. Data: every move whose destination is free, as many buffers full as that takes (their
  // destinations stay free on disk until the FAT below links them).  When no destination is
  // free, one cluster of a cycle is parked.
  const KVHANDLE h = volume_->Handle();
  KVRET ret = KV_OK;
  bool any = ScheduleDirectMoves(map);
  if (!any && ScheduleParking(map, pending)) {
    scheduleFrom_ = 0;
    any = ScheduleDirectMoves(map);
  }
  while (any) {
    ret = mover_.ReadAll(h);
    if (ret == KV_OK) ret = mover_.WriteAll(h);
    mover_.ReleaseAll();
    if (ret != KV_OK) return ret;
    any = ScheduleDirectMoves(map);
  }
  if (moved.empty()) return ERR_FAT_NO_FREE_CLUSTER;
  // Between the steps below, barriers: a power loss keeps each step's writes only once the
  // steps before it are on the disk.
  ret = kvLogFlush(h);
  if (ret != KV_OK) return ret;

  // Which moved clusters start a chain (named by a directory entry or the boot sector).
  bool headMoved = false;
  for (uint32_t s : moved)
    if (!HasPredecessor(s) && s != v.rootCluster) headMoved = true;

  // Where the slots naming moved chain heads lie: the directories are walked once, at the first
  // pass that needs them (the FAT still the old one), and the index kept current after that.
  std::vector<uint32_t> fixes;
  std::vector<uint32_t> fixed;
  if (headMoved) {
    if (!slotsIndexed_) ret = BuildSlotIndex();
    if (ret != KV_OK) return ret;
    CollectFixes(&fixes, &fixed);
  }

  // 2. The destinations take their sources' links.
  for (uint32_t s : moved) {
    uint32_t link = v.Get(s);
    if (v.IsCluster(link) && movedInPass_[link]) link = PassDest(link);
    Link(PassDest(s), link);
  }
  ret = volume_->WriteFat(0);

  // 3. Slots inside moved clusters, in the copies; 4. links; 5. the other slots.
  if (ret == KV_OK) ret = kvLogFlush(h);
  if (ret == KV_OK) ret = FixDirectoryEntries(fixes, true);
  if (ret == KV_OK) ret = kvLogFlush(h);
  if (ret == KV_OK) {
    if (crossLinked_) {
      for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
        const uint32_t e = v.Get(c);
        if (!movedInPass_[c] && v.IsCluster(e) && movedInPass_[e]) Link(c, PassDest(e));
      }
    } else {
      for (uint32_t s : moved) {
        const uint32_t c = predecessor_[s];
        if (c != 0 && !movedInPass_[c] && v.Get(c) == s) Link(c, PassDest(s));
      }
    }
    ret = volume_->WriteFat(0);
  }
  if (ret == KV_OK) ret = kvLogFlush(h);
  if (ret == KV_OK) ret = FixDirectoryEntries(fixes, false);
  if (ret == KV_OK && v.rootCluster != 0 && v.IsCluster(v.rootCluster) &&
      movedInPass_[v.rootCluster]) {
    v.rootCluster = PassDest(v.rootCluster);
    ret = volume_->WriteBootSector();
  }
  if (ret == KV_OK) ret = kvLogFlush(h);
  if (ret != KV_OK) return ret;
  if (slotsIndexed_) UpdateSlotIndex(fixed);

  // 6. The sources go.
  for (uint32_t s : moved) {
    isDestination_[map[s]] = false;
    Link(s, FAT_ENTRY_FREE);
    map[s] = 0;
  }
  for (uint32_t s : moved) movedInPass_[s] = false;
  for (uint32_t s : moved)
    if (map[s] == 0) pending_[s] = false;
  *pending -= static_cast<uint32_t>(moved.size());
  return volume_->WriteFat(0);
}

// ---- Moving a range out --------------------------------------------------------------------

KVRET FAT_VOLUME::PlanMoveOut(uint32_t* map, uint32_t first, uint32_t last) {
  if (Vars() == nullptr || Vars()->entries == nullptr)
    return ERR_FAT_NOT_LOADED;
  if (last < first) return ERR_FAT_RELOCATION_RANGE;
  FAT_VARS& v = *Vars();
  first = std::max(first, FAT_FIRST_CLUSTER);
  last = std::min(last, v.LastCluster());
  auto used = [&](uint32_t c) {
    const uint32_t e = v.Get(c);
    return e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD && map[c] == 0;
  };
  uint32_t need = 0;
  for (uint32_t c = first; c <= last; ++c) need += used(c) ? 1 : 0;
  const uint32_t room = v.CountFreeInRange(FAT_FIRST_CLUSTER, v.LastCluster()) -
                        v.CountFreeInRange(first, last);
  if (room < need) return ERR_FAT_NO_FREE_CLUSTER;
  uint32_t scan = FAT_FIRST_CLUSTER;
  for (uint32_t c = first; c <= last; ++c) {
    if (!used(c)) continue;
    while (scan <= v.LastCluster() &&
           ((scan >= first && scan <= last) || v.Get(scan) != FAT_ENTRY_FREE))
      ++scan;
    if (scan > v.LastCluster()) {
      DPRINTF("Unexpected ERR_NO_DISK_SPACE\r\n");
      return ERR_FAT_NO_FREE_CLUSTER;
    }
    map[c] = scan;
    v.Set(scan, FAT_ENTRY_RESERVED);
  }
  v.ReserveFreeRange(first, last);
  return KV_OK;
}

KVRET FAT_VOLUME::ApplyRelocation(uint32_t* map) {
  EXECUTOR_FAT* executor = new (std::nothrow) EXECUTOR_FAT;
  if (executor == nullptr) return ERR_NO_MEMORY;
  KVRET ret = executor->Init(this);
  if (ret == KV_OK) ret = executor->Execute(map);
  delete executor;
  return ret;
}

KVRET FAT_VOLUME::MoveClustersOut(uint32_t first, uint32_t last) {
  if (Vars() == nullptr || Vars()->entries == nullptr)
    return ERR_FAT_NOT_LOADED;
  if (last < first) return ERR_FAT_RELOCATION_RANGE;
  FAT_VARS& v = *Vars();
  std::vector<uint32_t> map;
  try {
    map.assign(v.entryCount, 0);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  KVRET ret = PlanMoveOut(map.data(), first, last);
  if (ret == KV_OK) ret = ApplyRelocation(map.data());
  v.ReleaseReservedRange(first, last);
  for (uint32_t c = std::max(first, FAT_FIRST_CLUSTER); ret == KV_OK && c <= std::min(last, v.LastCluster()); ++c) {
    const uint32_t e = v.Get(c);
    if (e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD) ret = ERR_FAT_RANGE_STILL_USED;
  }
  return ret;
}
