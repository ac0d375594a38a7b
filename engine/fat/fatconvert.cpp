// A new layout committed over the data of the old one (engine/fat/fatconvert.h), and the root
// directory's changes between the fixed FAT12/16 root and a FAT32 root chain.
#include "engine/fat/fatconvert.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/badsect.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatfile_internal.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {

// Gives a FAT volume a new cluster size, position or FAT type while file data stays in the sectors
// it already has. Prepare walks the old directories, collects the chains and the slots that hold a
// start cluster, and builds the new table in memory; a chain that does not fit the new clusters is
// refused there, before Commit writes any structure. Commit then patches the slots, moves or
// copies the root, writes the boot image, hands the new table to the volume and writes it out.
// Both phases share chains_, slots_, zero_ and claimed_, so Prepare has to come first.
constexpr int32_t kCaptionChangingStructures = 1004;   // "Changing structures"

// Writes the start cluster of an entry for the new layout: both words when either layout is
// FAT32 (a FAT32 volume's high word must not survive into FAT16, where the word is the OS/2 EA
// handle), else the low word alone.
void SetStart(const FAT_VARS& oldVars, const FAT_VARS& newVars, FAT_DIRENTRY* e,
              uint32_t cluster) {
  e->clusterLow.Set(static_cast<uint16_t>(cluster & 0xFFFF));
  if (newVars.fatType == FAT_TYPE_32 || oldVars.fatType == FAT_TYPE_32)
    e->clusterHigh.Set(newVars.fatType == FAT_TYPE_32 ? static_cast<uint16_t>(cluster >> 16) : 0);
}

// Both the directory attribute and the name bytes must match, so a plain file with that name is
// not taken for the marker that ConvertRootToDynamic leaves in the fixed root.
bool IsDynamicRootEntry(const FAT_DIRENTRY& e) {
  return (e.attribute & FAT_ATTR_DIRECTORY) != 0 &&
         std::memcmp(e.name, FAT_DYNAMIC_ROOT_NAME, sizeof FAT_DYNAMIC_ROOT_NAME) == 0;
}

// Used root slots up to the first free one, along a root chain.
KVRET CountChainRootEntries(KVHANDLE handle, const FAT_VARS& v, uint32_t first,
                            uint32_t* count) {
  *count = 0;
  fatfile::Buffer sector;
  if (sector.Allocate(v.bytesPerSector) != KV_OK) return ERR_NO_MEMORY;
  const uint32_t slots = v.bytesPerSector / FAT_DIR_ENTRY_SIZE;
  uint32_t c = first;
  // The step limit ends the loop on a chain that runs in a circle.
  for (uint32_t steps = 0; v.IsCluster(c) && steps <= v.clusterCount; ++steps, c = v.Get(c)) {
    for (uint32_t s = 0; s < v.sectorsPerCluster; ++s) {
      KVRET ret = kvLogReadFs(handle, v.ClusterToSector(c) + s, sector.get(), 1);
      if (ret != KV_OK) return ret;
      for (uint32_t k = 0; k < slots; ++k) {
        // Only the end mark stops the count. Deleted slots are counted too, so the result tells
        // how far the directory reaches, not how many files it names.
        if (sector.get()[k * FAT_DIR_ENTRY_SIZE] == FAT_DIR_END) return KV_OK;
        ++*count;
      }
    }
  }
  return KV_OK;
}

// Rounds up: 640 bytes in 512-byte sectors give 2, and 0 gives 0. The 64-bit arguments keep a
// product of entries and slot size from overflowing; b must not be 0.
uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

// ---- Collecting chains and slots -----------------------------------------------------------

class FAT_LAYOUT_CONVERTER::Collector : public FAT_WALK_VISITOR {
 public:
  Collector(const FAT_VARS& v, FAT_LAYOUT_CONVERTER* owner) : v_(v), owner_(owner) {}

  // Directory chains are collected here and not in OnEntry, so that each is claimed once. The
  // fixed root has first cluster 0 and no chain, so it is neither collected nor counted.
  KVRET OnDirectory(const FAT_DIR_MARKER& m) override {
    if (m.firstCluster != 0) {
      // The size stays 0 because a directory's length is not kept in its entry; RebuildChain keeps
      // the whole last cluster of a directory instead.
      owner_->chains_.push_back({m.firstCluster, 0, true});
      ++walked_;
    }
    return KV_OK;
  }

  // Records up to two things for an entry: the slot whose start cluster must be patched, and for a
  // file the chain to rebuild. Nothing is changed during the walk.
  KVRET OnEntry(const FAT_DIR_MARKER& m, FAT_DIRENTRY* e, bool*) override {
    const bool dot = FatIsDotSlot(m, *e);
    if (!dot && !FatEntryHasStartCluster(*e)) return KV_OK;
    // Current cluster 0 means the fixed root, which lies outside the cluster area and needs its
    // own base sector.
    const uint32_t sector =
        (m.currentCluster == 0 ? v_.RootDirSector() : v_.ClusterToSector(m.currentCluster)) +
        m.sectorIndex;
    // Slot 1 among the dot slots is the "..", which ConvertRun treats specially when it names a
    // FAT32 root.
    owner_->slots_.push_back({sector, m.slotIndex * FAT_DIR_ENTRY_SIZE, dot && m.slotIndex == 1});
    if (dot) return KV_OK;
    const uint32_t start = FatEntryStartCluster(v_, *e);
    if (!v_.IsCluster(start)) return KV_OK;
    if (e->attribute & FAT_ATTR_DIRECTORY) {
      if (FatIsSubdirectory(*e)) ++named_;
      // The marker counts only in the fixed root itself; an entry with the same name deeper down
      // is an ordinary directory.
      if (m.currentCluster == 0 && m.firstCluster == 0 && IsDynamicRootEntry(*e))
        dynamicRoot_ = start;
      return KV_OK;
    }
    owner_->chains_.push_back({start, e->size.Get(), false});
    return KV_OK;
  }

  // Every subdirectory named was walked (the walk skips one met twice or too deep down).
  bool Complete() const { return named_ + (v_.fatType == FAT_TYPE_32 ? 1 : 0) == walked_; }
  uint32_t DynamicRoot() const { return dynamicRoot_; }

 private:
  const FAT_VARS& v_;
  FAT_LAYOUT_CONVERTER* owner_;
  // On FAT32 the root is walked through its chain but no entry names it. With three subdirectories
  // named_ is 3 and walked_ is 4, hence the extra 1 in Complete.
  uint32_t walked_ = 0;
  uint32_t named_ = 0;
  uint32_t dynamicRoot_ = 0;
};

// ---- FAT_LAYOUT_CONVERTER ------------------------------------------------------------------

FAT_LAYOUT_CONVERTER::FAT_LAYOUT_CONVERTER(FAT_VOLUME* volume, FAT_VARS* newVars)
    : volume_(volume), newVars_(newVars) {}

// The converter owns the new layout until Commit passes it on and clears the pointer; deleting
// null does nothing.
FAT_LAYOUT_CONVERTER::~FAT_LAYOUT_CONVERTER() { delete newVars_; }

// Only the pointer is kept, so the image must stay valid until Commit has written it. A null image
// turns WriteBootImage into a no-op.
void FAT_LAYOUT_CONVERTER::SetBootImage(const uint8_t* image, uint32_t sectors) {
  bootImage_ = image;
  bootImageSectors_ = image != nullptr ? sectors : 0;
}

uint32_t FAT_LAYOUT_CONVERTER::Remap(uint32_t oldCluster) const {
  return volume_->RemapCluster(*newVars_, oldCluster);
}

// Takes a new cluster for one chain. A refusal means that the number lies outside the new layout
// or that the cluster is already taken, as when two files would have to share one larger cluster.
// The range test comes first because it guards the index into claimed_.
bool FAT_LAYOUT_CONVERTER::Claim(uint32_t n) {
  if (!newVars_->IsCluster(n) || claimed_[n]) return false;
  claimed_[n] = 1;
  return true;
}

// Follows the old chain and links the new clusters that lie over the same sectors, in the same
// order. No data is moved, so any old cluster whose place does not suit the new grid ends the
// conversion with ERR_FAT_NOT_ALIGNED.
KVRET FAT_LAYOUT_CONVERTER::RebuildChain(const Chain& chain) {
  const FAT_VARS& o = *volume_->Vars();
  FAT_VARS& n = *newVars_;
  const uint32_t oldSpc = o.sectorsPerCluster;
  const uint32_t newSpc = n.sectorsPerCluster;
  const uint32_t oldBytes = o.ClusterBytes();
  const uint32_t newBytes = n.ClusterBytes();

  // 0 can stand for "none yet" because cluster numbers start at FAT_FIRST_CLUSTER.
  uint32_t previous = 0;   // the last new cluster linked
  uint32_t index = 0;      // old clusters of the chain so far
  uint32_t c = chain.start;
  auto link = [&](uint32_t next) {
    if (previous != 0) n.Set(previous, next);
    previous = next;
  };
  for (uint32_t steps = 0; o.IsCluster(c) && steps <= o.clusterCount; ++steps, ++index) {
    const uint32_t next = o.Get(c);
    const bool last = !o.IsCluster(next);
    const uint32_t sector = o.ClusterToSector(c);
    if (newSpc <= oldSpc) {
      // One old cluster splits into this many new ones: 8 sectors into clusters of 2 give 4. With
      // equal sizes it is 1, and the chain is merely renumbered.
      const uint32_t perOld = oldSpc / newSpc;
      uint32_t keep = perOld;
      if (last && !chain.directory) {
        // New clusters past the file's end are left free. With old clusters of 4096 bytes and new
        // ones of 1024, a size of 5000 leaves 904 bytes in the last old cluster, so 1 of its 4
        // parts is kept. A size of 8192 fills the last cluster, and all 4 stay.
        const uint32_t rest = chain.size % oldBytes == 0 ? oldBytes : chain.size % oldBytes;
        keep = std::clamp(CeilDiv(rest, newBytes), 1u, perOld);
      }
      for (uint32_t j = 0; j < keep; ++j) {
        const uint32_t nc = n.SectorToCluster(sector + j * newSpc);
        if (!Claim(nc)) return ERR_FAT_NOT_ALIGNED;
        link(nc);
      }
    } else {
      // Larger clusters: the chain's i-th old cluster must be slot i mod r of its new one.
      const uint32_t ratio = newSpc / oldSpc;
      // With a ratio of 2, old cluster 5 of the chain must be the second half of a new cluster,
      // and cluster 4 the first half of the same one.
      const uint32_t nc = n.SectorToCluster(sector);
      if (nc == 0 || sector < n.FirstDataSector()) return ERR_FAT_NOT_ALIGNED;
      const uint32_t slot = (sector - n.ClusterToSector(nc)) / oldSpc;
      if (slot != index % ratio) return ERR_FAT_NOT_ALIGNED;
      // The first slot opens a new cluster, which is claimed once for all its old ones; the later
      // slots must fall into that same cluster.
      if (slot == 0) {
        if (!Claim(nc)) return ERR_FAT_NOT_ALIGNED;
        link(nc);
      } else if (nc != previous) {
        return ERR_FAT_NOT_ALIGNED;
      }
      // A directory's new last cluster holds sectors the old chain never had: zeroed, so that
      // no stale bytes read as entries.
      if (last && chain.directory && slot + 1 < ratio)
        zero_.push_back({sector + oldSpc, (ratio - slot - 1) * oldSpc});
    }
    c = next;
  }
  // A chain whose start is no cluster has linked nothing, and so gets no end mark.
  if (previous != 0) n.Set(previous, FAT_ENTRY_EOC);
  return KV_OK;
}

// Runs after all chains are rebuilt, since it relies on claimed_ to tell whether a bad area falls
// into a cluster that now holds data.
KVRET FAT_LAYOUT_CONVERTER::CarryBadClusters() {
  const FAT_VARS& o = *volume_->Vars();
  FAT_VARS& n = *newVars_;
  const uint32_t oldSpc = o.sectorsPerCluster;
  const uint32_t newSpc = n.sectorsPerCluster;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= o.LastCluster(); ++c) {
    if (o.Get(c) != FAT_ENTRY_BAD) continue;
    const uint32_t sector = o.ClusterToSector(c);
    // With smaller new clusters each part of a bad one is marked, 4 parts for 8 sectors into 2.
    // With larger ones the single new cluster around it becomes bad as a whole.
    const uint32_t parts = newSpc < oldSpc ? oldSpc / newSpc : 1;
    for (uint32_t j = 0; j < parts; ++j) {
      const uint32_t nc = n.SectorToCluster(sector + j * newSpc);
      // Parts that lie outside the new data area have no table entry to mark.
      if (!n.IsCluster(nc) || sector + j * newSpc < n.FirstDataSector()) continue;
      // Possible when clusters grow: a bad old cluster and the last good one of a file can fall
      // into the same new cluster.
      if (claimed_[nc]) return ERR_FAT_DATA_IN_BAD;
      n.Set(nc, FAT_ENTRY_BAD);
    }
  }
  return KV_OK;
}

KVRET FAT_LAYOUT_CONVERTER::Prepare(BAD_SECT_LIST* bad) {
  FAT_VARS* o = volume_->Vars();
  if (o == nullptr || o->entries == nullptr || newVars_ == nullptr) return ERR_FAT_NOT_LOADED;
  bad_ = bad;
  chains_.clear();
  slots_.clear();
  zero_.clear();
  KVRET ret = newVars_->GiveEmptyFat();
  if (ret != KV_OK) return ret;
  // Entries 0 and 1 belong to no cluster; FAT keeps the media byte and volume state bits there, so
  // they are carried over by hand.
  newVars_->Set(0, o->Get(0));
  newVars_->Set(1, o->Get(1));
  newVars_->shutdownFlags = o->shutdownFlags;
  try {
    claimed_.assign(newVars_->entryCount, 0);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }

  Collector collector(*o, this);
  ret = volume_->WalkDirectories(&collector);
  if (ret != KV_OK) return ret;
  // A directory that was not walked would keep old cluster numbers in its slots, and its files'
  // clusters would look free in the new table.
  if (!collector.Complete()) {
    DPRINTF("A directory could not be reached by the walk\r\n");
    return ERR_FAT_NOT_ALIGNED;
  }
  for (const Chain& chain : chains_) {
    ret = RebuildChain(chain);
    if (ret != KV_OK) {
      DPRINTF("Cluster chain at %lu does not fit the new clusters\r\n",
              static_cast<unsigned long>(chain.start));
      return ret;
    }
  }
  ret = CarryBadClusters();
  if (ret == KV_OK && bad_ != nullptr) ret = volume_->MarkBadClusters(newVars_, bad_);
  if (ret != KV_OK) return ret;

  // The new root: the FAT32 root chain's new first cluster, or the chain that holds the fixed
  // root's entries on the way to FAT32 (one made here, or one a conversion before made).
  newVars_->rootCluster = 0;
  rootChain_.clear();
  if (newVars_->fatType == FAT_TYPE_32 && o->fatType != FAT_TYPE_32 &&
      collector.DynamicRoot() == 0) {
    // Comes after the chains and the bad clusters, because it picks from what they left free.
    ret = MakeRootChain();
    if (ret != KV_OK) return ret;
  } else if (newVars_->fatType == FAT_TYPE_32) {
    const uint32_t oldRoot = o->fatType == FAT_TYPE_32 ? o->rootCluster : collector.DynamicRoot();
    // The root's chain stays in place like the others, so its new first cluster is the one over
    // the old first sector.
    newVars_->rootCluster = Remap(oldRoot);
    if (!newVars_->IsCluster(newVars_->rootCluster)) {
      DPRINTF("The root directory has no cluster in the new layout\r\n");
      return ERR_FAT_NOT_ALIGNED;
    }
  } else if (o->fatType == FAT_TYPE_32) {
    newVars_->rootCluster = Remap(o->rootCluster);   // made static after the commit
  }
  // ConvertDirectories forms its runs from neighbouring slots, and ConvertRun subtracts the first
  // sector from the later ones; both need ascending order.
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return a.sector < b.sector; });
  prepared_ = true;
  return KV_OK;
}

// The slots [i, end) of one run of sectors: read at once, patched, the changed sectors written
// at once.  A run that cannot be read goes sector by sector, so that one bad sector costs only
// its own slots.
KVRET FAT_LAYOUT_CONVERTER::ConvertRun(size_t i, size_t end, uint8_t* run) {
  const FAT_VARS& o = *volume_->Vars();
  const KVHANDLE h = volume_->Handle();
  const uint32_t bps = o.bytesPerSector;
  const uint32_t low = slots_[i].sector;
  // The buffer must hold this many sectors; ConvertDirectories sees to it by keeping a run below
  // its limit.
  const uint32_t count = slots_[end - 1].sector - low + 1;
  KVRET ret = kvLogReadFs(h, low, run, count);
  if (ret != KV_OK && count > 1) {
    KVRET first = KV_OK;
    // Regroups the slots by sector and calls itself for each group. A group spans one sector, so
    // the count is 1 there and the recursion goes no deeper.
    for (size_t j = i; j < end;) {
      size_t k = j + 1;
      while (k < end && slots_[k].sector == slots_[j].sector) ++k;
      ret = ConvertRun(j, k, run);
      if (first == KV_OK) first = ret;
      j = k;
    }
    return first;
  }
  // Low above high means that nothing has changed yet; the first changed slot sets both.
  uint32_t changedLow = count;
  uint32_t changedHigh = 0;
  for (size_t j = i; ret == KV_OK && j < end; ++j) {
    uint8_t* slot = run + size_t{slots_[j].sector - low} * bps + slots_[j].offset;
    FAT_DIRENTRY e;
    std::memcpy(&e, slot, sizeof e);
    FAT_DIRENTRY before = e;
    uint32_t start = FatEntryStartCluster(o, e);
    // A ".." that names the FAT32 root by its cluster names the root (0) from now on.
    if (o.fatType == FAT_TYPE_32 && start == o.rootCluster && slots_[j].dotDot) start = 0;
    // The start is read by the old layout's rules and written by the new one's. Numbers that are
    // no cluster, such as 0, pass through Remap unchanged.
    SetStart(o, *newVars_, &e, Remap(start));
    if (std::memcmp(&e, &before, sizeof e) != 0) {
      std::memcpy(slot, &e, sizeof e);
      changedLow = std::min(changedLow, slots_[j].sector - low);
      changedHigh = std::max(changedHigh, slots_[j].sector - low);
    }
  }
  // One write covers everything from the first to the last changed sector: changes in sectors 2
  // and 5 of the run write 2 to 5, the ones between as they were read. An unchanged run is not
  // written.
  if (ret == KV_OK && changedLow <= changedHigh)
    ret = kvLogWriteFs(h, low + changedLow, run + size_t{changedLow} * bps,
                       changedHigh - changedLow + 1);
  if (ret != KV_OK) DPRINTF("Write error in critical area\r\n");
  return ret;
}

KVRET FAT_LAYOUT_CONVERTER::ConvertDirectories() {
  const FAT_VARS& o = *volume_->Vars();
  // At least one sector, even if a sector is larger than the read size.
  const uint32_t most = std::max<uint32_t>(1, FAT_WALK_READ_BYTES / o.bytesPerSector);
  fatfile::Buffer run;
  if (run.Allocate(most * o.bytesPerSector) != KV_OK) return ERR_NO_MEMORY;
  KVRET first = KV_OK;
  for (size_t i = 0; i < slots_.size();) {
    // Slot sectors that follow each other, or share an old cluster, go in one run.
    size_t end = i + 1;
    while (end < slots_.size() && slots_[end].sector - slots_[i].sector < most) {
      const uint32_t previous = slots_[end - 1].sector;
      const uint32_t next = slots_[end].sector;
      const uint32_t cluster = o.SectorToCluster(previous);
      // A gap is bridged only inside one old cluster, so a run does not write over sectors of
      // something else. If sectors 100 to 107 are one cluster, slots in 100 and 103 share a run,
      // while 103 and 108 are split. Cluster 0, as in the fixed root, allows no gap.
      if (next > previous + 1 && (cluster == 0 || cluster != o.SectorToCluster(next))) break;
      ++end;
    }
    const KVRET ret = ConvertRun(i, end, run.get());
    if (first == KV_OK) first = ret;
    i = end;
  }
  return first;
}

// Clears the tails that RebuildChain noted for directories whose last new cluster is larger than
// what the old chain filled.
KVRET FAT_LAYOUT_CONVERTER::ZeroDirectoryTails() {
  const FAT_VARS& o = *volume_->Vars();
  const uint32_t most = std::max<uint32_t>(1, FAT_WALK_READ_BYTES / o.bytesPerSector);
  fatfile::Buffer zeros;   // zeroed
  if (zeros.Allocate(most * o.bytesPerSector) != KV_OK) return ERR_NO_MEMORY;
  KVRET first = KV_OK;
  for (const Zero& z : zero_) {
    // Long tails go in pieces of the buffer's size: with 64 sectors at most, a tail of 100 is
    // written as 64 and 36.
    for (uint32_t s = 0; s < z.count; s += most) {
      KVRET ret = kvLogWriteFs(volume_->Handle(), z.sector + s, zeros.get(),
                               std::min(most, z.count - s));
      if (ret != KV_OK && first == KV_OK) {
        DPRINTF("Write error in critical area\r\n");
        first = ret;
      }
    }
  }
  return first;
}

KVRET FAT_LAYOUT_CONVERTER::MoveFixedRoot() {
  const FAT_VARS& o = *volume_->Vars();
  const FAT_VARS& n = *newVars_;
  // Only a change between two fixed roots is handled here. The ways to and from FAT32 go through
  // CopyRootToChain and ConvertRootToStatic.
  if (o.fatType == FAT_TYPE_32 || n.fatType == FAT_TYPE_32) return KV_OK;
  const uint32_t from = o.RootDirSector();
  const uint32_t to = n.RootDirSector();
  const uint32_t oldCount = o.RootDirSectors();
  const uint32_t newCount = n.RootDirSectors();
  if (from == to && oldCount == newCount) return KV_OK;
  fatfile::Buffer sector;
  if (sector.Allocate(o.bytesPerSector) != KV_OK) return ERR_NO_MEMORY;
  KVRET first = KV_OK;
  // Forward when the root goes down, backward otherwise, so no sector is overwritten before
  // it has been copied.
  for (uint32_t step = 0; step < newCount; ++step) {
    // With the root going from sector 100 to 101, copying sector 100 first would destroy the old
    // 101, so the last sector goes first.
    const uint32_t i = to <= from ? step : newCount - 1 - step;
    KVRET ret = KV_OK;
    if (i < oldCount) {
      ret = kvLogReadFs(volume_->Handle(), from + i, sector.get(), 1);
      if (ret != KV_OK) DPRINTF("Read error in critical area\r\n");
    } else {
      // A root that grew gets zeroed sectors at its end, which read as the end of the directory.
      std::memset(sector.get(), 0, o.bytesPerSector);
    }
    if (ret == KV_OK) {
      ret = kvLogWriteFs(volume_->Handle(), to + i, sector.get(), 1);
      if (ret != KV_OK) DPRINTF("Write error in critical area\r\n");
    }
    if (ret != KV_OK && first == KV_OK) first = ret;
  }
  return first;
}

// Takes a new cluster number and tells whether each old cluster under its sectors is free, so that
// writing there destroys nothing the old layout still uses.
bool FAT_LAYOUT_CONVERTER::FreeInOld(uint32_t n) const {
  const FAT_VARS& o = *volume_->Vars();
  const uint32_t first = newVars_->ClusterToSector(n);
  const uint32_t end = first + newVars_->sectorsPerCluster;
  // Sectors before the old data area hold the old FATs or root, which count as in use.
  if (first < o.FirstDataSector()) return false;
  // The limit keeps the lookups inside the old table when the new cluster reaches past the old
  // volume's end.
  const uint32_t lastOld = std::min(o.SectorToCluster(end - 1), o.LastCluster());
  for (uint32_t c = o.SectorToCluster(first); c <= lastOld; ++c)
    if (o.Get(c) != FAT_ENTRY_FREE) return false;
  return true;
}

// Builds the FAT32 root chain in the new table only; CopyRootToChain fills its sectors during
// Commit. rootSectors_ passes on how many sectors of the fixed root are worth copying.
KVRET FAT_LAYOUT_CONVERTER::MakeRootChain() {
  FAT_VARS& n = *newVars_;
  uint32_t entries = 0;
  KVRET ret = volume_->CountRootEntries(&entries);
  if (ret != KV_OK) return ret;
  rootSectors_ = CeilDiv(uint64_t{entries} * FAT_DIR_ENTRY_SIZE, n.bytesPerSector);
  // Room for the slot that ends the directory.
  const uint32_t clusters =
      std::max(1u, CeilDiv(uint64_t{entries + 1} * FAT_DIR_ENTRY_SIZE, n.ClusterBytes()));
  uint32_t previous = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= n.LastCluster() && rootChain_.size() < clusters;
       ++c) {
    // Free in the new table is not enough: the old layout may still have data there, for example
    // the cut-off tail of a file. The chain's clusters need not be neighbours.
    if (claimed_[c] || n.Get(c) != FAT_ENTRY_FREE || !FreeInOld(c)) continue;
    // Claimed, so that FreeInBoth does not offer it as free space.
    claimed_[c] = 1;
    if (previous != 0) n.Set(previous, c);
    previous = c;
    rootChain_.push_back(c);
  }
  if (rootChain_.size() < clusters) {
    DPRINTF("No free room for the root directory in the new layout\r\n");
    return ERR_FAT_NO_FREE_CLUSTER;
  }
  n.Set(previous, FAT_ENTRY_EOC);
  n.rootCluster = rootChain_.front();
  return KV_OK;
}

// The fixed root's sectors as the directories' conversion left them (the slots remapped),
// then zeros, into the new root chain.
KVRET FAT_LAYOUT_CONVERTER::CopyRootToChain() {
  // Only MakeRootChain fills this list, so other conversions have nothing to copy.
  if (rootChain_.empty()) return KV_OK;
  const FAT_VARS& o = *volume_->Vars();
  const FAT_VARS& n = *newVars_;
  fatfile::Buffer sector;
  if (sector.Allocate(o.bytesPerSector) != KV_OK) return ERR_NO_MEMORY;
  KVRET first = KV_OK;
  uint32_t i = 0;
  for (uint32_t c : rootChain_) {
    for (uint32_t s = 0; s < n.sectorsPerCluster; ++s, ++i) {
      KVRET ret = KV_OK;
      // Reads the fixed root at its old place, which still holds it because MoveFixedRoot does
      // nothing on the way to FAT32. The index runs on across the clusters of the chain.
      if (i < rootSectors_) ret = kvLogReadFs(volume_->Handle(), o.RootDirSector() + i, sector.get(), 1);
      else std::memset(sector.get(), 0, o.bytesPerSector);
      if (ret == KV_OK) ret = kvLogWriteFs(volume_->Handle(), n.ClusterToSector(c) + s, sector.get(), 1);
      if (ret != KV_OK && first == KV_OK) {
        DPRINTF("Write error in critical area\r\n");
        first = ret;
      }
    }
  }
  return first;
}

// Lists sector runs, end not included, that neither layout uses, and needs a successful Prepare.
// The first `spare` free clusters are left out and stay free in the new table.
void FAT_LAYOUT_CONVERTER::FreeInBoth(std::vector<std::pair<uint32_t, uint32_t>>* runs,
                                      uint32_t spare) {
  runs->clear();
  if (!prepared_ || newVars_ == nullptr) return;
  const FAT_VARS& o = *volume_->Vars();
  FAT_VARS& n = *newVars_;
  auto add = [runs](uint32_t first, uint32_t end) {
    // Neighbours are merged: 200 to 208 followed by 208 to 216 becomes one run from 200 to 216.
    if (!runs->empty() && runs->back().second == first) runs->back().second = end;
    else runs->push_back({first, end});
  };
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= n.LastCluster(); ++c) {
    if (claimed_[c] || n.Get(c) != FAT_ENTRY_FREE || !FreeInOld(c)) continue;
    if (spare != 0) {
      --spare;
      continue;
    }
    // Reserved in the new table, so the space handed out is no longer counted as free there.
    n.Set(c, FAT_ENTRY_RESERVED);
    add(n.ClusterToSector(c), n.ClusterToSector(c) + n.sectorsPerCluster);
  }
  // A volume that shrinks: the old clusters past the new one's end.
  const uint64_t newEnd = uint64_t{n.FirstDataSector()} + uint64_t{n.clusterCount} * n.sectorsPerCluster;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= o.LastCluster(); ++c) {
    const uint32_t first = o.ClusterToSector(c);
    // An old cluster that begins before the new end is skipped, even if part of it lies beyond.
    if (first < newEnd || o.Get(c) != FAT_ENTRY_FREE) continue;
    add(first, first + o.sectorsPerCluster);
  }
}

KVRET FAT_LAYOUT_CONVERTER::WriteBootImage() {
  if (bootImage_ == nullptr) return KV_OK;
  // Must precede WriteBootSector in Commit, which brings sector 0 up to date on top of this image.
  // The backup is written only if it fits into the reserved area: 3 sectors at backup sector 6
  // need at least 9 reserved sectors.
  KVRET ret = kvLogWriteFs(volume_->Handle(), 0, bootImage_, bootImageSectors_);
  // The backup of a FAT32 boot area holds the same sectors; the boot-sector writer keeps
  // sector 0 and the FSInfo copy up to date.
  if (ret == KV_OK && newVars_->fatType == FAT_TYPE_32 && newVars_->backupBootSector != 0 &&
      newVars_->backupBootSector + bootImageSectors_ <= newVars_->reservedSectors)
    ret = kvLogWriteFs(volume_->Handle(), newVars_->backupBootSector, bootImage_,
                       bootImageSectors_);
  if (ret != KV_OK) DPRINTF("Write error in critical area\r\n");
  return ret;
}

// The order matters: the slots are patched at their old sectors before the root is moved or
// copied, and the new table is adopted only after the steps that need the old one.
KVRET FAT_LAYOUT_CONVERTER::Commit() {
  if (!prepared_) return ERR_BAD_ARGUMENT;
  PROGRESS level(0);
  level.SetSubBar(kCaptionChangingStructures);
  // From here the old structures go: every step runs, the first error is the answer.
  KVRET first = ConvertDirectories();
  auto keep = [&first](KVRET ret) {
    if (ret != KV_OK && first == KV_OK) first = ret;
  };
  level.Update(40, 100);
  keep(ZeroDirectoryTails());
  keep(MoveFixedRoot());
  keep(CopyRootToChain());
  keep(WriteBootImage());
  level.Update(60, 100);
  FAT_VARS* adopted = newVars_;
  // Cleared before the hand-over, so that the destructor does not delete a layout that is no
  // longer the converter's.
  newVars_ = nullptr;
  KVRET ret = volume_->AdoptFatVars(adopted);
  if (ret != KV_OK) {
    DPRINTF("Memory allocation error in critical area\r\n");
    return ret;
  }
  FAT_VARS& v = *volume_->Vars();
  // On the way from FAT32 the root chain goes back into the fixed root. This needs the adopted
  // layout, and must come before WriteFat because it frees the chain in the table.
  if (v.fatType != FAT_TYPE_32 && v.rootCluster != 0) keep(volume_->ConvertRootToStatic());
  ret = volume_->WriteFat(0);
  if (ret != KV_OK) DPRINTF("Write error in critical area\r\n");
  keep(ret);
  keep(volume_->WriteBootSector());
  level.Update(100, 100);
  return first;
}

// ---- FAT_VOLUME members --------------------------------------------------------------------

uint32_t FAT_VOLUME::RemapCluster(const FAT_VARS& newVars, uint32_t oldCluster) const {
  // Maps by position. With data from sector 100 on, old cluster 5 of 8 sectors starts at 124; with
  // new clusters of 4 sectors that is cluster 8. When clusters grow, several old numbers give the
  // same new one.
  if (vars_ == nullptr || !vars_->IsCluster(oldCluster)) return oldCluster;
  return newVars.SectorToCluster(vars_->ClusterToSector(oldCluster));
}

// Takes over newVars whatever the result, since the converter deletes it if it was not adopted.
KVRET FAT_VOLUME::ConvertLayout(FAT_VARS* newVars, BAD_SECT_LIST* bad) {
  FAT_LAYOUT_CONVERTER converter(this, newVars);
  KVRET ret = converter.Prepare(bad);
  if (ret == KV_OK) ret = converter.Commit();
  // Dropped after a failure too, because Commit may already have changed directories by then.
  FatFreeDirTable(&dirTable_);
  return ret;
}

// Copies the fixed root of a FAT12/16 volume into a cluster chain and leaves a single marker entry
// behind, which a later Prepare finds as the dynamic root. *firstCluster stays 0 unless every step
// succeeds.
KVRET FAT_VOLUME::ConvertRootToDynamic(uint32_t* firstCluster) {
  if (firstCluster == nullptr) return ERR_BAD_POINTER;
  *firstCluster = 0;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  FAT_VARS& v = *vars_;
  if (v.fatType == FAT_TYPE_32) return ERR_BAD_ARGUMENT;
  uint32_t n = 0;
  KVRET ret = CountRootEntries(&n);
  if (ret != KV_OK) return ret;
  const uint32_t bps = v.bytesPerSector;
  const uint32_t spc = v.sectorsPerCluster;
  const uint32_t used = CeilDiv(uint64_t{n} * FAT_DIR_ENTRY_SIZE, bps);
  // Whole clusters, and room for the slot that ends the directory.
  uint32_t toCopy = CeilDiv(used, spc) * spc;
  // When the entries fill their clusters exactly there is no slot left for the end. With 512-byte
  // sectors and 4 per cluster, 64 entries use all 4 sectors and get a second cluster; 63 leave one
  // slot and do not.
  if (toCopy == used && n % (bps / FAT_DIR_ENTRY_SIZE) == 0) toCopy += spc;
  toCopy = std::max(toCopy, spc);

  fatfile::Buffer sector;
  if (sector.Allocate(bps) != KV_OK) return ERR_NO_MEMORY;
  const uint32_t head = v.FindFreeCluster(FAT_FIRST_CLUSTER);
  if (head == 0) return ERR_FAT_NO_FREE_CLUSTER;
  // Marked as a chain of one cluster at once, so that ExtendChain has a valid end to append to.
  v.Set(head, FAT_ENTRY_EOC);
  uint32_t cluster = head;
  for (uint32_t s = 0; ret == KV_OK && s < toCopy; ++s) {
    if (s != 0 && s % spc == 0) {
      uint32_t added = 0;
      ret = ExtendChain(cluster, &added);
      if (ret != KV_OK) break;
      cluster = added;
    }
    if (s < used) ret = kvLogReadFs(handle_, v.RootDirSector() + s, sector.get(), 1);
    else std::memset(sector.get(), 0, bps);
    if (ret == KV_OK) ret = kvLogWriteFs(handle_, v.ClusterToSector(cluster) + s % spc, sector.get(), 1);
  }
  // The table goes to disk before the fixed root is overwritten. If anything failed up to here,
  // the old root still holds its entries and only the new chain has to be given back.
  if (ret == KV_OK) ret = WriteFat(0);
  if (ret != KV_OK) {
    FatFreeChain(&v, head);
    return ret;
  }

  // The fixed root keeps one entry naming the chain.
  for (uint32_t s = 0; ret == KV_OK && s < v.RootDirSectors(); ++s) {
    std::memset(sector.get(), 0, bps);
    if (s == 0) {
      FAT_DIRENTRY e{};
      std::memcpy(e.name, FAT_DYNAMIC_ROOT_NAME, sizeof FAT_DYNAMIC_ROOT_NAME);
      e.attribute = FAT_ATTR_DIRECTORY;
      // The low word is enough, as FAT12/16 cluster numbers fit in 16 bits.
      e.clusterLow.Set(static_cast<uint16_t>(head));
      std::memcpy(sector.get(), &e, sizeof e);
    }
    ret = kvLogWriteFs(handle_, v.RootDirSector() + s, sector.get(), 1);
  }
  FatFreeDirTable(&dirTable_);
  if (ret == KV_OK) *firstCluster = head;
  return ret;
}

// The way back: copies a root chain into the fixed root of a FAT12/16 layout that is already in
// place, with rootCluster still naming the chain.
KVRET FAT_VOLUME::ConvertRootToStatic() {
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  FAT_VARS& v = *vars_;
  if (v.fatType == FAT_TYPE_32 || !v.IsCluster(v.rootCluster)) return ERR_BAD_ARGUMENT;
  uint32_t n = 0;
  KVRET ret = CountChainRootEntries(handle_, v, v.rootCluster, &n);
  if (ret != KV_OK) return ret;
  const uint32_t used = CeilDiv(uint64_t{n} * FAT_DIR_ENTRY_SIZE, v.bytesPerSector);
  const uint32_t fixed = v.RootDirSectors();
  // Checked before the first write. A root of 32 sectors of 512 bytes holds 512 entries; with 513
  // up to the end mark 33 sectors are needed, and the root is left as it was.
  if (fixed < used) {
    DPRINTF("Static root is too small\r\n");
    return ERR_FAT_ROOT_FULL;
  }
  fatfile::Buffer sector;
  if (sector.Allocate(v.bytesPerSector) != KV_OK) return ERR_NO_MEMORY;
  uint32_t cluster = v.rootCluster;
  for (uint32_t s = 0; s < fixed; ++s) {
    KVRET r = KV_OK;
    if (s < used && v.IsCluster(cluster)) {
      r = kvLogReadFs(handle_, v.ClusterToSector(cluster) + s % v.sectorsPerCluster,
                      sector.get(), 1);
      // Steps on after a cluster's last sector, even if that read failed, so that later sectors
      // still come from the right place.
      if (s % v.sectorsPerCluster == v.sectorsPerCluster - 1u) cluster = v.Get(cluster);
    } else {
      std::memset(sector.get(), 0, v.bytesPerSector);
    }
    if (r == KV_OK) r = kvLogWriteFs(handle_, v.RootDirSector() + s, sector.get(), 1);
    if (r != KV_OK && ret == KV_OK) ret = r;
  }
  // Frees the chain in memory only; the caller has to write the table, as Commit does right after.
  FatFreeChain(&v, v.rootCluster);
  v.rootCluster = 0;
  FatFreeDirTable(&dirTable_);
  return ret;
}
