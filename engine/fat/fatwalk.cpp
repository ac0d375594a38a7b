// The depth-first walk over the directory tree of a FAT volume, the walk that knows names,
// and the directory table the walk builds.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/fat/fatfile.h"
#include "engine/fat/fatfile_internal.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"

using fatfile::Buffer;
using fatfile::Loaded;

namespace {

uint32_t SlotsPerSector(const FAT_VARS& vars) { return vars.bytesPerSector / FAT_DIR_ENTRY_SIZE; }

}  // namespace

// ---- The walk ------------------------------------------------------------------------------

namespace {

// The markers of a walk, innermost on top, and what the walk has visited.
class MarkerStack {
 public:
  // The walk's stack of open directories, linked through each marker's parent, with one read-ahead
  // buffer shared by all of them. Init must succeed before the first Push, since Push marks bits
  // in visited_ and Load copies through ahead_.
  explicit MarkerStack(FAT_VOLUME* volume) : volume_(volume) {}
  ~MarkerStack() {
    while (top_ != nullptr) Drop();
  }
  MarkerStack(const MarkerStack&) = delete;
  MarkerStack& operator=(const MarkerStack&) = delete;

  KVRET Init() {
    const FAT_VARS& vars = *volume_->Vars();
    // One bit per FAT entry, rounded up, plus a spare byte: 20 entries give 27 / 8 + 1 = 4 bytes.
    KVRET ret = visited_.Allocate((vars.entryCount + 7) / 8 + 1);
    if (ret != KV_OK) return ret;
    // The read-ahead: at least one sector, at most a run of FAT_WALK_READ_BYTES.
    aheadSectors_ = std::max<uint32_t>(1, FAT_WALK_READ_BYTES / vars.bytesPerSector);
    return ahead_.Allocate(aheadSectors_ * vars.bytesPerSector);
  }
  FAT_DIR_MARKER* top() const { return top_; }
  // Cluster 10 is bit 2 of byte 1. A number beyond the FAT reads as not visited, so callers test
  // IsCluster as well.
  bool Visited(uint32_t cluster) const {
    return cluster < volume_->Vars()->entryCount && (visited_.get()[cluster / 8] >> (cluster % 8) & 1);
  }
  void Visit(uint32_t cluster) {
    if (cluster < volume_->Vars()->entryCount)
      visited_.get()[cluster / 8] = static_cast<uint8_t>(visited_.get()[cluster / 8] | 1 << (cluster % 8));
  }
  // Cluster 0 stands for the fixed root area and gets no visited bit. top_ moves after both
  // allocations have succeeded, so a failure leaves the stack as it was.
  KVRET Push(uint32_t firstCluster) {
    FAT_DIR_MARKER* m = nullptr;
    KVRET ret = kvGetMemory(static_cast<int32_t>(sizeof *m), &m);
    if (ret != KV_OK) return ret;
    *m = {top_, firstCluster, firstCluster, 0, 0, nullptr};
    ret = kvGetMemory(static_cast<int32_t>(volume_->Vars()->bytesPerSector), &m->sector);
    if (ret != KV_OK) {
      // The marker is not linked in yet, so the destructor would not find it.
      kvFreeMemory(&m);
      return ret;
    }
    top_ = m;
    if (firstCluster != 0) Visit(firstCluster);
    return KV_OK;
  }
  // Needs a non-empty stack. The parent link is read before the marker that holds it is freed.
  void Drop() {
    FAT_DIR_MARKER* m = top_;
    top_ = m->parent;
    kvFreeMemory(&m->sector);
    kvFreeMemory(&m);
  }
  // sectorIndex counts from the start of the whole fixed root, or from the start of the current
  // cluster when there is one.
  uint32_t SectorNumber(const FAT_DIR_MARKER& m) const {
    const FAT_VARS& vars = *volume_->Vars();
    return (m.currentCluster == 0 ? vars.RootDirSector() : vars.ClusterToSector(m.currentCluster)) +
           m.sectorIndex;
  }
  // Reads the marker's current sector and shows it to the visitor.  The sectors up to the end
  // of the fixed root, or of the cluster and of the clusters that follow it on the disk and in
  // its chain, come in one request and serve the loads after it.
  KVRET Load(FAT_WALK_VISITOR* visitor) {
    FAT_DIR_MARKER& m = *top_;
    const FAT_VARS& vars = *volume_->Vars();
    const uint32_t number = SectorNumber(m);
    if (!Ahead(number)) {
      uint64_t run = 0;
      if (m.currentCluster == 0) {
        run = vars.RootDirSectors() - m.sectorIndex;
      } else {
        // With 4 sectors per cluster, a read-ahead of 16 and a chain 5, 6, 7, 20, a load at the
        // start of cluster 5 counts 4, 8, then 12 sectors and stops, because 20 does not follow 7
        // on the disk.
        run = vars.sectorsPerCluster - m.sectorIndex;
        for (uint32_t c = m.currentCluster, steps = 0; run < aheadSectors_ && steps < aheadSectors_;
             ++steps) {
          const uint32_t next = vars.Get(c);
          // These tests match the ones in Advance: sectors beyond a visited or invalid link would
          // never be loaded for this directory.
          if (next != c + 1 || !vars.IsCluster(next) || Visited(next)) break;
          run += vars.sectorsPerCluster;
          c = next;
        }
      }
      // The upper bound is the size of ahead_ in sectors. A cluster larger than that is read in
      // several requests as the marker moves through it.
      const uint32_t count = static_cast<uint32_t>(std::clamp<uint64_t>(run, 1, aheadSectors_));
      // A failed read may leave the buffer half overwritten, so the old window is given up before
      // the request and the new one is set after it succeeds.
      aheadCount_ = 0;
      KVRET ret = kvLogReadFs(volume_->Handle(), number, ahead_.get(), count);
      if (ret != KV_OK) return ret;
      aheadFirst_ = number;
      aheadCount_ = count;
    }
    const uint32_t bytes = vars.bytesPerSector;
    // The marker keeps its own copy because loading a subdirectory can replace the shared
    // read-ahead, while the parent still has slots to go through afterwards.
    std::memcpy(m.sector, ahead_.get() + size_t{number - aheadFirst_} * bytes, bytes);
    return visitor->OnSector(m, m.currentCluster, number, m.sector, bytes);
  }
  // A sector the walk wrote back: the read-ahead keeps what the disk now holds.
  void Wrote(uint32_t number, const uint8_t* sector) {
    if (Ahead(number)) {
      const uint32_t bytes = volume_->Vars()->bytesPerSector;
      std::memcpy(ahead_.get() + size_t{number - aheadFirst_} * bytes, sector, bytes);
    }
  }
  // Moves the top marker to its next sector: false when its directory has no more.
  bool Advance() {
    FAT_DIR_MARKER& m = *top_;
    const FAT_VARS& vars = *volume_->Vars();
    m.slotIndex = 0;
    // The fixed root has no chain in the FAT; its length alone ends it.
    if (m.currentCluster == 0) return ++m.sectorIndex < vars.RootDirSectors();
    if (++m.sectorIndex < vars.sectorsPerCluster) return true;
    // A link to a cluster walked already (a loop or a cross-link) ends the directory.
    const uint32_t next = vars.Get(m.currentCluster);
    if (!vars.IsCluster(next) || Visited(next)) return false;
    // Marking every chain cluster, not just the first of a directory, is what makes a looping
    // chain end.
    Visit(next);
    m.currentCluster = next;
    m.sectorIndex = 0;
    return true;
  }

 private:
  bool Ahead(uint32_t number) const {
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. A count of 0 means
    // the buffer holds nothing valid.
    return aheadCount_ != 0 && number >= aheadFirst_ && number - aheadFirst_ < aheadCount_;
  }

  FAT_VOLUME* volume_;
  FAT_DIR_MARKER* top_ = nullptr;
  Buffer visited_;
  Buffer ahead_;                // sectors aheadFirst_ .. + aheadCount_ as read
  // The capacity of ahead_ in sectors; aheadCount_ is how many of them hold data now.
  uint32_t aheadSectors_ = 1;
  uint32_t aheadFirst_ = 0;
  uint32_t aheadCount_ = 0;
};

}  // namespace

// For each directory the visitor gets OnDirectory, then OnSector as a sector is loaded, before the
// entries in it, and at the end OnDirectoryEnd. A subdirectory is walked right after its own
// entry, before the parent's next slot. Any result but KV_OK stops the walk and is returned;
// directories still open then get no OnDirectoryEnd, and the stack's destructor frees their
// markers.
KVRET FAT_VOLUME::WalkDirectories(FAT_WALK_VISITOR* visitor) {
  if (visitor == nullptr) return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  const FAT_VARS& vars = *vars_;
  const uint32_t root = vars.rootCluster;
  // A root cluster of 0 means a fixed root area, which must have sectors; otherwise the root is a
  // chain and must start at a valid cluster.
  if (root == 0 ? vars.RootDirSectors() == 0 : !vars.IsCluster(root)) return ERR_FAT_BOOT_SECTOR;
  const uint32_t slotsPerSector = SlotsPerSector(vars);

  MarkerStack stack(this);
  KVRET ret = stack.Init();
  if (ret == KV_OK) ret = stack.Push(root);
  if (ret == KV_OK) ret = visitor->OnDirectory(*stack.top());
  if (ret == KV_OK) ret = stack.Load(visitor);
  while (ret == KV_OK && stack.top() != nullptr) {
    FAT_DIR_MARKER& m = *stack.top();
    bool done = false;
    if (m.slotIndex >= slotsPerSector) {
      if (stack.Advance()) {
        ret = stack.Load(visitor);
        continue;
      }
      done = true;
    }
    // A copy of the slot: the visitor's changes reach the sector when it sets writeBack, but the
    // subdirectory test and the start cluster below use the changed copy either way.
    FAT_DIRENTRY e;
    if (!done) {
      std::memcpy(&e, m.sector + m.slotIndex * FAT_DIR_ENTRY_SIZE, sizeof e);
      // The end mark closes the directory even if its chain has further sectors.
      done = static_cast<uint8_t>(e.name[0]) == FAT_DIR_END;
    }
    if (done) {
      // Called before Drop, while the marker is still allocated, since visitors may compare its
      // address.
      ret = visitor->OnDirectoryEnd(m);
      stack.Drop();
      continue;
    }
    if (static_cast<uint8_t>(e.name[0]) != FAT_DIR_DELETED) {
      bool writeBack = false;
      ret = visitor->OnEntry(m, &e, &writeBack);
      if (ret == KV_OK && writeBack) {
        std::memcpy(m.sector + m.slotIndex * FAT_DIR_ENTRY_SIZE, &e, sizeof e);
        // The disk is written a whole sector at a time, from the marker's copy, which also holds
        // any earlier changes to its other slots.
        ret = kvLogWriteFs(Handle(), stack.SectorNumber(m), m.sector, 1);
        if (ret == KV_OK) stack.Wrote(stack.SectorNumber(m), m.sector);
      }
    }
    // The slot moves on before a subdirectory is pushed, so the parent resumes at the following
    // entry once the child is dropped.
    ++m.slotIndex;
    if (ret != KV_OK || !FatIsSubdirectory(e)) continue;
    const uint32_t start = FatEntryStartCluster(vars, e);
    // A directory met before (a loop, or one named twice) is walked once: the stack never
    // holds more directories than the volume has clusters.
    if (!vars.IsCluster(start) || stack.Visited(start)) continue;
    ret = stack.Push(start);
    // OnDirectory comes before the first Load, so the visitor has its state for the directory
    // ready when sectors and entries arrive.
    if (ret == KV_OK) ret = visitor->OnDirectory(*stack.top());
    if (ret == KV_OK) ret = stack.Load(visitor);
  }
  return ret;
}

// ---- The walk with names ------------------------------------------------------------------

KVRET FAT_NAMED_VISITOR::OnDirectory(const FAT_DIR_MARKER& marker) {
  // The first directory is the root, with an empty path. For the others pending_ still holds the
  // path set by OnEntry, because the walk opens a subdirectory directly after showing its entry.
  Level level;
  level.marker = &marker;
  level.path = levels_.empty() ? std::u16string() : pending_;
  level.longName.Reset();
  levels_.push_back(level);
  return KV_OK;
}

KVRET FAT_NAMED_VISITOR::OnDirectoryEnd(const FAT_DIR_MARKER& marker) {
  if (!levels_.empty() && levels_.back().marker == &marker) levels_.pop_back();
  return KV_OK;
}

KVRET FAT_NAMED_VISITOR::OnEntry(const FAT_DIR_MARKER& marker, FAT_DIRENTRY* entry,
                                 bool* writeBack) {
  if (levels_.empty()) return KV_OK;
  Level& level = levels_.back();
  FAT_ENTRY_LOCATION here = {};
  here.directoryCluster = marker.firstCluster;
  here.cluster = marker.currentCluster;
  here.sector = marker.sectorIndex;
  here.slot = marker.slotIndex;
  if (FatIsLongNameSlot(*entry)) {
    // Long name slots stand before the short entry they belong to, so they are gathered per
    // directory level, and a walk through a subdirectory does not mix into the parent's.
    level.longName.Add(*entry, here);
    return KV_OK;
  }
  // Runs ahead of the dot test, so dot entries pass through the collected name too.
  const bool hasLong = level.longName.Take(*entry);
  if (entry->name[0] == FAT_DOT) return KV_OK;
  std::u16string name;
  if (hasLong) {
    name = level.longName.units;
  } else {
    char text[FAT_SHORT_TEXT_SIZE];
    FatShortNameText(*entry, true, text);
    char16_t wide[FAT_SHORT_TEXT_SIZE];
    ConvertName(NAME_UTF16, wide, NAME_OEM, text, sizeof wide);
    // Ends the text inside the array whatever the conversion wrote, as the assignment below reads
    // up to a zero.
    wide[FAT_SHORT_TEXT_SIZE - 1] = 0;
    name = wide;
  }
  // The root's path is empty, so its children get no leading separator: DOCS in the root, then
  // DOCS\OLD below it.
  if (FatIsSubdirectory(*entry))
    pending_ = level.path.empty() ? name : level.path + u"\\" + name;
  return OnNamedEntry(marker, level.path, name, entry, writeBack);
}

// ---- The directory table -------------------------------------------------------------------

namespace {

void FreeRow(FAT_DIR_ROW* row) {
  kvFreeMemory(&row->startClusters);
  kvFreeMemory(&row->sizes);
  kvFreeMemory(&row->extra);
  row->entryCount = 0;
  row->arrayCapacity = 0;
}

// Room for one more entry in a row's arrays (doubling).
KVRET GrowRow(FAT_DIR_ROW* row) {
  // Capacity goes 16, 32, 64 and so on. Both new arrays are allocated before the row is touched,
  // so on failure the row keeps its old contents.
  if (row->entryCount < row->arrayCapacity) return KV_OK;
  constexpr uint32_t kFirstCapacity = 16;
  const uint32_t capacity = row->arrayCapacity == 0 ? kFirstCapacity : row->arrayCapacity * 2;
  uint32_t* starts = nullptr;
  uint32_t* sizes = nullptr;
  const int32_t bytes = static_cast<int32_t>(capacity * sizeof(uint32_t));
  KVRET ret = kvGetMemory(bytes, &starts);
  if (ret == KV_OK) ret = kvGetMemory(bytes, &sizes);
  if (ret != KV_OK) {
    kvFreeMemory(&starts);
    return ret;
  }
  if (row->entryCount > 0) {
    std::memcpy(starts, row->startClusters, row->entryCount * sizeof(uint32_t));
    std::memcpy(sizes, row->sizes, row->entryCount * sizeof(uint32_t));
  }
  kvFreeMemory(&row->startClusters);
  kvFreeMemory(&row->sizes);
  row->startClusters = starts;
  row->sizes = sizes;
  row->arrayCapacity = capacity;
  return KV_OK;
}

// The result points into the rows array and is no longer valid once AddRow has grown the table.
FAT_DIR_ROW* FindRow(FAT_DIR_TABLE* table, uint32_t key) {
  // Sectors of one cluster come one after the other: the last row first.
  if (table->rowCount > 0 && table->rows[table->rowCount - 1].key == key)
    return &table->rows[table->rowCount - 1];
  for (uint32_t i = 0; i < table->rowCount; ++i)
    if (table->rows[i].key == key) return &table->rows[i];
  return nullptr;
}

class TableVisitor : public FAT_WALK_VISITOR {
 public:
  explicit TableVisitor(FAT_DIR_TABLE* table) : table_(table) {}
  // Rows are keyed by the cluster being read, not by the directory's first one, so a directory of
  // three clusters fills three rows. The fixed root goes under key 0.
  KVRET OnSector(const FAT_DIR_MARKER&, uint32_t cluster, uint32_t, const uint8_t* data,
                 uint32_t bytes) override {
    return table_->AddSector(cluster, data, bytes);
  }

 private:
  FAT_DIR_TABLE* table_;
};

}  // namespace

// A key already present is left alone and counts as success.
KVRET FAT_DIR_TABLE::AddRow(uint32_t key) {
  if (FindRow(this, key) != nullptr) return KV_OK;
  if (rowCount == capacity) {
    const uint32_t grown = capacity + FAT_DIR_TABLE_GROWTH;
    FAT_DIR_ROW* larger = nullptr;
    KVRET ret = kvGetMemory(static_cast<int32_t>(grown * sizeof(FAT_DIR_ROW)), &larger);
    if (ret != KV_OK) return ret;
    std::memset(larger, 0, grown * sizeof(FAT_DIR_ROW));
    // The rows are moved bytewise with their array pointers, so the old block is freed without
    // freeing what its rows own.
    if (rowCount > 0) std::memcpy(larger, rows, rowCount * sizeof(FAT_DIR_ROW));
    kvFreeMemory(&rows);
    rows = larger;
    capacity = grown;
  }
  rows[rowCount] = {};
  rows[rowCount].key = key;
  ++rowCount;
  return KV_OK;
}

// Can be called repeatedly for one key; the sectors of a cluster add to the same row. If memory
// runs out, the entries added so far stay in it.
KVRET FAT_DIR_TABLE::AddSector(uint32_t key, const uint8_t* entries, uint32_t bytes) {
  KVRET ret = AddRow(key);
  if (ret != KV_OK) return ret;
  // Cannot be null after AddRow succeeded, and stays valid through the loop because no row is
  // added there.
  FAT_DIR_ROW* row = FindRow(this, key);
  const FAT_VARS* vars = volume != nullptr ? volume->Vars() : nullptr;
  for (uint32_t offset = 0; offset + FAT_DIR_ENTRY_SIZE <= bytes; offset += FAT_DIR_ENTRY_SIZE) {
    FAT_DIRENTRY e;
    std::memcpy(&e, entries + offset, sizeof e);
    if (static_cast<uint8_t>(e.name[0]) == FAT_DIR_END) break;
    if (!FatEntryHasStartCluster(e)) continue;
    // Without a volume the start is read as FAT32 reads it.
    const uint32_t start = vars != nullptr ? FatEntryStartCluster(*vars, e)
                                           : uint32_t{e.clusterHigh.Get()} << 16 | e.clusterLow.Get();
    // Start 0 means that no cluster is allocated, as for an empty file.
    if (start == 0) continue;
    bool known = false;
    // A start cluster is kept once per row, with the size of the first entry that named it.
    for (uint32_t i = 0; i < row->entryCount && !known; ++i) known = row->startClusters[i] == start;
    if (known) continue;
    ret = GrowRow(row);
    if (ret != KV_OK) return ret;
    row->startClusters[row->entryCount] = start;
    row->sizes[row->entryCount] = e.size.Get();
    ++row->entryCount;
  }
  return KV_OK;
}

void FAT_DIR_TABLE::Free() {
  // The rows' arrays go first, since the pointers to them are in the block freed next.
  for (uint32_t i = 0; i < rowCount; ++i) FreeRow(&rows[i]);
  kvFreeMemory(&rows);
  rowCount = 0;
  capacity = 0;
}

void FatFreeDirTable(FAT_DIR_TABLE** table) {
  if (table == nullptr || *table == nullptr) return;
  (*table)->Free();
  delete *table;
  *table = nullptr;
}

// The new table is built aside and replaces dirTable_ after the whole walk has succeeded, so a
// failed walk leaves the earlier table in place. On success the earlier one is freed, and pointers
// into it end there.
KVRET FAT_VOLUME::BuildDirectoryTable() {
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  FAT_DIR_TABLE* table = new (std::nothrow) FAT_DIR_TABLE{0, 0, nullptr, this};
  if (table == nullptr) return ERR_NO_MEMORY;
  TableVisitor visitor(table);
  KVRET ret = WalkDirectories(&visitor);
  if (ret != KV_OK) {
    FatFreeDirTable(&table);
    return ret;
  }
  FatFreeDirTable(&dirTable_);
  dirTable_ = table;
  return KV_OK;
}
