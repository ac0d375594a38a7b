// Cluster relocation: the mover's buffers and transfers, the executor's passes, moving a
// cluster range out.  The order of the writes of a pass is drawn in engine/fat/mover.h.
#include "engine/fat/mover.h"

#include <algorithm>
#include <cstring>
#include <new>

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
  blocks_.clear();
  nodes_.clear();
  scheduled_ = 0;
  sort_ = sort;
  sectorBytes_ = sectorBytes;
  if (slotBytes == 0 || maxSlots == 0 || sectorBytes == 0) return ERR_NO_MEMORY;
  const uint32_t blockBytes = std::max(FAT_RELOCATION_BUFFER_BYTES, slotBytes);
  const uint32_t perBlock = blockBytes / slotBytes;
  while (nodes_.size() < maxSlots) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockBytes]);
    if (block == nullptr) break;
    for (uint32_t i = 0; i < perBlock && nodes_.size() < maxSlots; ++i)
      nodes_.push_back({0, 0, 0, block.get() + i * slotBytes, slotBytes, kNotTransferred});
    blocks_.push_back(std::move(block));
  }
  if (nodes_.empty()) return ERR_NO_MEMORY;
  try {
    staging_.resize(std::max(FAT_RELOCATION_RUN_BYTES, slotBytes));
  } catch (const std::bad_alloc&) {
    staging_.clear();   // every node then goes on its own
  }
  return KV_OK;
}

MOVER_NODE* MOVER::Schedule(uint32_t source, uint32_t destination, uint32_t count) {
  if (scheduled_ >= nodes_.size()) return nullptr;
  MOVER_NODE& n = nodes_[scheduled_++];
  n.source = source;
  n.destination = destination;
  n.count = count;
  n.result = kNotTransferred;
  return &n;
}

uint32_t MOVER::RunEnd(uint32_t first, bool bySource) const {
  const auto at = [bySource](const MOVER_NODE& n) { return bySource ? n.source : n.destination; };
  uint64_t bytes = uint64_t{nodes_[first].count} * sectorBytes_;
  uint32_t last = first + 1;
  while (last < scheduled_) {
    const MOVER_NODE& previous = nodes_[last - 1];
    const MOVER_NODE& n = nodes_[last];
    bytes += uint64_t{n.count} * sectorBytes_;
    if (at(n) == 0 || at(n) != at(previous) + previous.count || bytes > staging_.size()) break;
    ++last;
  }
  return last;
}

KVRET MOVER::ReadRun(KVHANDLE handle, uint32_t first, uint32_t last) {
  MOVER_NODE& head = nodes_[first];
  if (last == first + 1) {
    head.result = kvLogReadFs(handle, head.source, head.buffer, head.count);
    return head.result;
  }
  uint32_t sectors = 0;
  for (uint32_t i = first; i < last; ++i) sectors += nodes_[i].count;
  const KVRET ret = kvLogReadFs(handle, head.source, staging_.data(), sectors);
  size_t at = 0;
  for (uint32_t i = first; i < last; ++i) {
    MOVER_NODE& n = nodes_[i];
    n.result = ret;
    const size_t bytes = size_t{n.count} * sectorBytes_;
    if (ret == KV_OK) std::memcpy(n.buffer, staging_.data() + at, bytes);
    at += bytes;
  }
  return ret;
}

KVRET MOVER::WriteRun(KVHANDLE handle, uint32_t first, uint32_t last) {
  MOVER_NODE& head = nodes_[first];
  if (last == first + 1) {
    head.result = kvLogWriteFs(handle, head.destination, head.buffer, head.count);
    return head.result;
  }
  uint32_t sectors = 0;
  size_t at = 0;
  for (uint32_t i = first; i < last; ++i) {
    const MOVER_NODE& n = nodes_[i];
    const size_t bytes = size_t{n.count} * sectorBytes_;
    std::memcpy(staging_.data() + at, n.buffer, bytes);
    at += bytes;
    sectors += n.count;
  }
  const KVRET ret = kvLogWriteFs(handle, head.destination, staging_.data(), sectors);
  for (uint32_t i = first; i < last; ++i) nodes_[i].result = ret;
  return ret;
}

KVRET MOVER::ReadAll(KVHANDLE handle) {
  if (sort_)
    std::sort(nodes_.begin(), nodes_.begin() + scheduled_,
              [](const MOVER_NODE& a, const MOVER_NODE& b) { return a.source < b.source; });
  PROGRESS level(PROGRESS_CAN_CANCEL);
  for (uint32_t i = 0; i < scheduled_;) {
    if (nodes_[i].source == 0) {
      ++i;
      continue;
    }
    const uint32_t end = RunEnd(i, true);
    KVRET ret = ReadRun(handle, i, end);
    if (ret != KV_OK) return ret;
    i = end;
    ret = level.Update(i, scheduled_);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET MOVER::WriteAll(KVHANDLE handle) {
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
    KVRET ret = WriteRun(handle, i, end);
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

// Finds the directory slots whose start cluster moves in this pass.
class MovedStartVisitor : public FAT_WALK_VISITOR {
 public:
  MovedStartVisitor(const FAT_VARS& vars, const std::vector<uint32_t>& passDest,
                    std::vector<uint32_t>* fixes)
      : vars_(vars), passDest_(passDest), fixes_(fixes) {}
  KVRET OnEntry(const FAT_DIR_MARKER& m, FAT_DIRENTRY* e, bool*) override {
    if (!FatIsDotSlot(m, *e) && !FatEntryHasStartCluster(*e)) return KV_OK;
    const uint32_t start = FatEntryStartCluster(vars_, *e);
    if (!vars_.IsCluster(start) || passDest_[start] == 0) return KV_OK;
    const uint32_t sector =
        (m.currentCluster == 0 ? vars_.RootDirSector() : vars_.ClusterToSector(m.currentCluster)) +
        m.sectorIndex;
    fixes_->insert(fixes_->end(), {m.currentCluster, sector, m.slotIndex * FAT_DIR_ENTRY_SIZE,
                                   passDest_[start]});
    return KV_OK;
  }

 private:
  const FAT_VARS& vars_;
  const std::vector<uint32_t>& passDest_;
  std::vector<uint32_t>* fixes_;   // four words a slot: holder, sector, offset, new start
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
  const uint32_t budget = std::min(half - FAT_RELOCATION_RESERVE, FAT_RELOCATION_MAX_BUDGET);
  const uint32_t clusterBytes = volume->Vars()->ClusterBytes();
  return mover_.Init(clusterBytes, std::max(1u, budget / clusterBytes), true,
                     volume->Vars()->bytesPerSector);
}

KVRET EXECUTOR_FAT::CheckMap(const uint32_t* map) const {
  const FAT_VARS& v = *volume_->Vars();
  std::vector<uint8_t> taken(v.entryCount, 0);
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
    const uint32_t d = map[c];
    if (d == 0) continue;
    if (!v.IsCluster(d) || d == c || taken[d]) return ERR_FAT_RELOCATION_MAP;
    taken[d] = 1;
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
  isDestination_.assign(v.entryCount, 0);
  uint32_t pending = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
    if (map[c] == 0) continue;
    ++pending;
    isDestination_[map[c]] = 1;
  }
  PROGRESS level(PROGRESS_CAN_CANCEL);
  const uint32_t total = pending;
  while (ret == KV_OK && pending > 0) {
    ret = RunPass(map, &pending);
    if (ret == KV_OK && PassObserver()) PassObserver()();
    if (ret == KV_OK) ret = level.Update(total - pending, total);
  }
  return ret;
}

bool EXECUTOR_FAT::ScheduleParking(uint32_t* map, uint32_t* pending) {
  FAT_VARS& v = *volume_->Vars();
  // Every pending move waits for an occupied destination: the moves form cycles (or lead into
  // one).  One member goes to a free cluster that no move wants; it reaches its own
  // destination in a later pass.
  uint32_t member = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster() && member == 0; ++c)
    if (map[c] != 0) member = c;
  if (member == 0) return false;
  uint32_t p = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster() && p == 0; ++c)
    if (v.Get(c) == FAT_ENTRY_FREE && !isDestination_[c] && map[c] == 0) p = c;
  if (p == 0) return false;
  map[p] = map[member];
  map[member] = p;
  isDestination_[p] = 1;
  ++*pending;   // the parked cluster's own move
  return true;
}

void EXECUTOR_FAT::MarkMoved(uint32_t source, uint32_t destination) {
  passDest_[source] = destination;
  moved_.push_back(source);
}

void EXECUTOR_FAT::ScheduleDirectMoves(const uint32_t* map) {
  FAT_VARS& v = *volume_->Vars();
  const uint32_t spc = v.sectorsPerCluster;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
    const uint32_t d = map[c];
    if (d == 0 || passDest_[c] != 0) continue;
    const uint32_t e = v.Get(d);
    if (e != FAT_ENTRY_FREE && e != FAT_ENTRY_RESERVED) continue;
    if (mover_.Schedule(v.ClusterToSector(c), v.ClusterToSector(d), spc) == nullptr) break;
    MarkMoved(c, d);
  }
}

KVRET EXECUTOR_FAT::FixDirectoryEntries(std::vector<uint32_t>* fixesIn, bool insideMoved) {
  FAT_VARS& v = *volume_->Vars();
  const KVHANDLE h = volume_->Handle();
  const std::vector<uint32_t>& passDest = passDest_;
  std::vector<uint32_t>& fixes = *fixesIn;
  std::vector<uint8_t> sector(v.bytesPerSector);
  for (size_t i = 0; i < fixes.size(); i += 4) {
    const uint32_t holder = fixes[i];
    const bool inMoved = holder != 0 && passDest[holder] != 0;
    if (inMoved != insideMoved || fixes[i + 2] == UINT32_MAX) continue;
    uint32_t number = fixes[i + 1];
    if (inMoved) number = number - v.ClusterToSector(holder) + v.ClusterToSector(passDest[holder]);
    KVRET r = kvLogReadFs(h, number, sector.data(), 1);
    if (r != KV_OK) return r;
    // Every slot of this sector in one write.
    for (size_t j = i; j < fixes.size(); j += 4) {
      if (fixes[j] != holder || fixes[j + 1] != fixes[i + 1] || fixes[j + 2] == UINT32_MAX)
        continue;
      FAT_DIRENTRY e;
      std::memcpy(&e, sector.data() + fixes[j + 2], sizeof e);
      FatSetEntryStartCluster(v, &e, fixes[j + 3]);
      std::memcpy(sector.data() + fixes[j + 2], &e, sizeof e);
      if (j != i) fixes[j + 2] = UINT32_MAX;
    }
    r = kvLogWriteFs(h, number, sector.data(), 1);
    if (r != KV_OK) return r;
  }
  return KV_OK;
}

KVRET EXECUTOR_FAT::RunPass(uint32_t* map, uint32_t* pending) {
  FAT_VARS& v = *volume_->Vars();
  passDest_.assign(v.entryCount, 0);
  moved_.clear();
  const std::vector<uint32_t>& passDest = passDest_;
  const std::vector<uint32_t>& moved = moved_;
  ScheduleDirectMoves(map);
  if (moved.empty() && ScheduleParking(map, pending)) ScheduleDirectMoves(map);
  if (moved.empty()) return ERR_FAT_NO_FREE_CLUSTER;

  // Which moved clusters start a chain (named by a directory entry or the boot sector).
  std::vector<uint8_t> hasPredecessor(v.entryCount, 0);
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
    const uint32_t e = v.Get(c);
    if (v.IsCluster(e)) hasPredecessor[e] = 1;
  }
  bool headMoved = false;
  for (uint32_t s : moved)
    if (!hasPredecessor[s] && s != v.rootCluster) headMoved = true;

  // 1. Data.
  const KVHANDLE h = volume_->Handle();
  KVRET ret = mover_.ReadAll(h);
  if (ret == KV_OK) ret = mover_.WriteAll(h);
  mover_.ReleaseAll();
  if (ret != KV_OK) return ret;

  // Where the slots naming moved chain heads lie (the FAT still the old one).
  std::vector<uint32_t> fixes;
  if (headMoved) {
    MovedStartVisitor visitor(v, passDest, &fixes);
    ret = volume_->WalkDirectories(&visitor);
    if (ret != KV_OK) return ret;
  }

  // 2. The destinations take their sources' links.
  for (uint32_t s : moved) {
    uint32_t link = v.Get(s);
    if (v.IsCluster(link) && passDest[link] != 0) link = passDest[link];
    v.Set(passDest[s], link);
  }
  ret = volume_->WriteFat(0);

  // 3. Slots inside moved clusters, in the copies; 4. links; 5. the other slots.
  if (ret == KV_OK) ret = FixDirectoryEntries(&fixes, true);
  if (ret == KV_OK) {
    for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
      const uint32_t e = v.Get(c);
      if (passDest[c] == 0 && v.IsCluster(e) && passDest[e] != 0) v.Set(c, passDest[e]);
    }
    ret = volume_->WriteFat(0);
  }
  if (ret == KV_OK) ret = FixDirectoryEntries(&fixes, false);
  if (ret == KV_OK && v.rootCluster != 0 && v.IsCluster(v.rootCluster) &&
      passDest[v.rootCluster] != 0) {
    v.rootCluster = passDest[v.rootCluster];
    ret = volume_->WriteBootSector();
  }
  if (ret != KV_OK) return ret;

  // 6. The sources go.
  for (uint32_t s : moved) {
    isDestination_[passDest[s]] = 0;
    v.Set(s, FAT_ENTRY_FREE);
    map[s] = 0;
  }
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
