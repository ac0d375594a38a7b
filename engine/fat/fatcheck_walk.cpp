// The FAT checker's directory walk: depth first over at most FAT_CHECK_FRAMES directory
// frames, each directory read whole into its frame, then examined entry by entry (pass 1) and
// its subdirectories descended (pass 2).  Chains are followed against the seen map, long names
// tracked, OS/2 EA handles checked against the EA file's index; with a callback the walk
// hands every entry and its full path to it instead.
//
// Bounds: a directory is read up to FAT_CHECK_MAX_DIR_ENTRIES entries; full paths live in one
// FAT_CHECK_PATH_SIZE buffer.  A tree deeper than the frames, or a path longer than the
// buffer, stops the walk with ERR_FAT_PATH_LIMIT before anything is written past either.
#include <algorithm>
#include <cstring>

#include "engine/fat/fatcheck.h"
#include "engine/fat/fatcheck_internal.h"
#include "engine/fat/fatea.h"
#include "engine/fat/fatfile.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/progress.h"


namespace {

// ---- Long names ----------------------------------------------------------------------------

// Latin-1 U+00A0..U+00FF in code page 850.
constexpr uint8_t kLatin1ToCp850[96] = {
    0xFF, 0xAD, 0xBD, 0x9C, 0xCF, 0xBE, 0xDD, 0xF5, 0xF9, 0xB8, 0xA6, 0xAE, 0xAA, 0xF0, 0xA9, 0xEE,
    0xF8, 0xF1, 0xFD, 0xFC, 0xEF, 0xE6, 0xF4, 0xFA, 0xF7, 0xFB, 0xA7, 0xAF, 0xAC, 0xAB, 0xF3, 0xA8,
    0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80, 0xD4, 0x90, 0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8,
    0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x9E, 0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE8, 0xE1,
    0x85, 0xA0, 0x83, 0xC6, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0xD0, 0xA4, 0x95, 0xA2, 0x93, 0xE4, 0x94, 0xF6, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0xEC, 0xE7, 0x98,
};
// Units 0xA0 to 0xFF less this value give 0 to 95, exactly the indexes of the table.
constexpr uint16_t kFirstLatin1Mapped = 0xA0;
constexpr char kReplacement = '_';

// The OEM character of a UTF-16 unit below 256.
uint8_t OemOf(uint16_t u) {
  // Backspace, tab, line feed and carriage return pass through unchanged; other control characters
  // become the replacement.
  if (u < 0x20 && u != 0x08 && u != 0x09 && u != 0x0A && u != 0x0D) return kReplacement;
  if (u >= 0x7F && u < kFirstLatin1Mapped) return kReplacement;
  // The unit must be below 256 or the index leaves the table; TrackSlot drops larger units before
  // it calls this.
  if (u >= kFirstLatin1Mapped) return kLatin1ToCp850[u - kFirstLatin1Mapped];
  return static_cast<uint8_t>(u);
}

// Where the 13 units of a long-name slot lie.
constexpr uint8_t kUnitOffsets[FAT_LFN_UNITS_PER_SLOT] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr uint32_t kLfnTypeOffset = 12;
constexpr uint32_t kLfnChecksumOffset = 13;

// The long name being collected in one directory.
struct LongNameTracker {
  // True while a set of slots is being collected and has been consistent so far; the other fields
  // count only then.
  bool active = false;
  uint8_t checksum = 0;
  // The order number the next slot must carry. It counts down to 0, which means that the set is
  // complete.
  uint8_t expected = 0;
  uint32_t length = 0;
  char name[FAT_LFN_MAX_UNITS + 1] = {};

  // Clearing the flag is enough, because the next slot marked as last sets the other fields again.
  void Reset() { active = false; }
  // 1 for a long-name slot, 2 for a short entry whose long name this is, else 0.
  int TrackLongName(const FAT_DIRENTRY& e) {
    // The checksum and the slot's units are addressed by byte offset, so the entry is copied into
    // plain bytes first.
    uint8_t raw[FAT_DIR_ENTRY_SIZE];
    std::memcpy(raw, &e, sizeof raw);
    if ((e.attribute & FAT_ATTR_LONG_NAME_MASK) == FAT_ATTR_LONG_NAME) {
      TrackSlot(raw);
      return 1;
    }
    // The name belongs to this entry only if its slots came down to number 1 without a gap and
    // their checksum fits the short name. Orders 3, 2, 1 move `expected` through 2 and 1 to 0.
    const bool match = active && expected == 0 && VfatChecksum(raw) == checksum;
    // The set is used up whether it matched or not, so it cannot attach itself to a later entry.
    active = false;
    if (!match) return 0;
    name[length] = '\0';
    return 2;
  }

 private:
  void TrackSlot(const uint8_t* raw) {
    const uint8_t order = raw[0];
    const uint32_t n = order & FAT_LFN_ORDER_MASK;
    const bool last = (order & FAT_LFN_LAST) != 0;
    // The last slot comes first on disk, so it opens a new set, even in the middle of another one.
    // The range of `n` is tested below, before any character is stored.
    if (last) {
      active = true;
      checksum = raw[kLfnChecksumOffset];
      expected = static_cast<uint8_t>(n);
      length = n * FAT_LFN_UNITS_PER_SLOT;
      std::memset(name, 0, sizeof name);
    }
    // For a slot marked as last the order and checksum were just copied from it, so only the range
    // and the type can fail. For later slots this catches gaps, repeats and slots of another name.
    if (!active || n != expected || n < 1 || n > FAT_LFN_MAX_SLOTS || raw[kLfnTypeOffset] != 0 ||
        raw[kLfnChecksumOffset] != checksum) {
      active = false;
      return;
    }
    // Slot 1 holds characters 0 to 12, slot 2 holds 13 to 25, so each piece goes straight to its
    // place although the slots arrive in reverse.
    const uint32_t at = (n - 1) * FAT_LFN_UNITS_PER_SLOT;
    for (uint32_t j = 0; j < FAT_LFN_UNITS_PER_SLOT; ++j) {
      const uint16_t u = GetLe16(raw + kUnitOffsets[j]);
      // A zero unit ends the name and is accepted only in the last slot. At j = 4 in slot 2 it
      // sets the length to 13 + 4 = 17; without one the slots count as full.
      if (u == 0) {
        if (!last) {
          active = false;
          return;
        }
        length = at + j;
        break;
      }
      // One unit outside Latin-1 drops the whole long name, and BuildPath then falls back to the
      // short one.
      if (u >= 256) {
        active = false;
        return;
      }
      name[at + j] = static_cast<char>(OemOf(u));
    }
    expected = static_cast<uint8_t>(n - 1);
  }
};

// The walk's long-name state, program-wide until the next check.
LongNameTracker gLongNames;

// ---- Frames --------------------------------------------------------------------------------

constexpr uint8_t kSlotDead = 0x01;      // deleted, label, "." / "..", long-name slot, 2011
// Set by Examine in pass 1 and read by Run in pass 2, which opens only directories that carry it.
constexpr uint8_t kSlotDescend = 0x02;   // a subdirectory whose chain may be walked

// One level of the walk. It keeps its directory in memory while the levels below are worked
// through, so pass 2 can resume where it stopped.
struct Frame {
  uint32_t start;         // 0: the fixed root
  // The parent's first cluster, 0 below the root; Pass1 compares it with the ".." entry.
  uint32_t parent;
  uint8_t* data;          // the directory's sectors, owned
  uint32_t bytes;         // read
  uint32_t capacity;
  uint32_t slots;         // entries examined (up to the end marker)
  uint8_t* slotFlags;     // one per slot, owned
  uint16_t* clusters;     // the clusters read, owned (subdirectories)
  uint32_t clusterCount;
  uint32_t clusterCapacity;
  uint32_t pathLength;    // of the directory's path in the walk's buffer
  // Filled in by the callback; when it is not zero in mode 2, WriteDirectory writes the directory
  // back.
  uint32_t writeBack;
  uint32_t next;          // pass 2
};

// The frame is cleared after the release, so no pointer to freed memory stays behind in the array.
void FreeFrame(Frame* f) {
  kvFreeMemory(&f->data);
  kvFreeMemory(&f->slotFlags);
  kvFreeMemory(&f->clusters);
  *f = Frame{};
}

// Returns a copy, so changing it does not touch the directory. Callbacks get a pointer into the
// frame's data instead.
FAT_DIRENTRY EntryAt(const Frame& f, uint32_t i) {
  FAT_DIRENTRY e;
  std::memcpy(&e, f.data + size_t{i} * FAT_DIR_ENTRY_SIZE, sizeof e);
  return e;
}

// Makes room for `more` bytes but leaves `bytes` alone; the caller raises it once the data is
// there. If memory runs out the old buffer stays with the frame.
KVRET Grow(Frame* f, uint32_t more) {
  if (f->bytes + more <= f->capacity) return KV_OK;
  // At least doubling keeps the number of copies small for a long directory.
  const uint32_t capacity = std::max(f->capacity * 2, f->bytes + more);
  uint8_t* data = nullptr;
  if (kvGetMemory(static_cast<int32_t>(capacity), &data) != KV_OK) return ERR_NO_MEMORY;
  if (f->bytes > 0) std::memcpy(data, f->data, f->bytes);
  kvFreeMemory(&f->data);
  f->data = data;
  f->capacity = capacity;
  return KV_OK;
}

// Clusters are kept in the order read, so number n belongs to the data at n * clusterBytes;
// WriteDirectory relies on this.
KVRET AddCluster(Frame* f, uint16_t cluster) {
  if (f->clusterCount == f->clusterCapacity) {
    const uint32_t capacity = f->clusterCapacity == 0 ? 16 : f->clusterCapacity * 2;
    uint16_t* clusters = nullptr;
    if (kvGetMemory(static_cast<int32_t>(capacity * sizeof(uint16_t)), &clusters) != KV_OK)
      return ERR_NO_MEMORY;
    if (f->clusterCount > 0) std::memcpy(clusters, f->clusters, f->clusterCount * sizeof(uint16_t));
    kvFreeMemory(&f->clusters);
    f->clusters = clusters;
    f->clusterCapacity = capacity;
  }
  f->clusters[f->clusterCount++] = cluster;
  return KV_OK;
}

// Only the first byte of each entry is tested, since that is where the end marker stands.
bool HoldsEnd(const uint8_t* data, uint32_t bytes) {
  for (uint32_t at = 0; at < bytes; at += FAT_DIR_ENTRY_SIZE)
    if (data[at] == FAT_DIR_END) return true;
  return false;
}

// The map has one bit per cluster: cluster 19 is bit 3 of byte 2.
bool IsSeen(const FAT_CHECK& k, uint32_t c) { return (k.seenMap[c / 8] >> (c % 8)) & 1; }
void MarkSeen(FAT_CHECK* k, uint32_t c) {
  k->seenMap[c / 8] = static_cast<uint8_t>(k->seenMap[c / 8] | 1u << (c % 8));
}

uint32_t RootSectors(const FAT_CHECK& k) {
  const uint32_t bps = GetLe16(k.boot + fatcheck::BPB_BYTES_PER_SECTOR);
  const uint32_t rootEntries = GetLe16(k.boot + fatcheck::BPB_ROOT_ENTRIES);
  // Rounds up to whole sectors: 512 entries of 32 bytes in sectors of 512 give 32. A sector size
  // of 0 answers 0 instead of dividing by it.
  return bps == 0 ? 0 : (rootEntries * FAT_DIR_ENTRY_SIZE + bps - 1) / bps;
}

uint32_t ClusterSector(const FAT_CHECK& k, uint32_t cluster) {
  // The cluster must be at least FAT_FIRST_CLUSTER or the subtraction wraps. With a shift of 2,
  // the third cluster after the first lies 3 << 2 = 12 sectors into the data area.
  return k.firstDataSector + ((cluster - FAT_FIRST_CLUSTER) << k.clusterShift);
}

// ---- The walk ------------------------------------------------------------------------------

class Walker {
 public:
  // Only references are kept, so the walk and the check and figures it points to must outlive the
  // walker.
  explicit Walker(fatcheck::Walk* w) : w_(*w), k_(*w->check), s_(*w->stats) {}
  ~Walker() {
    // A walk that stops early leaves frames open; their buffers are released here.
    for (uint32_t i = 0; i < depth_; ++i) FreeFrame(&frames_[i]);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  KVRET Run();

 private:
  KVRET ReadDirectory(Frame* f);
  KVRET Pass1(Frame* f);
  KVRET Examine(Frame* f, uint32_t i);
  KVRET WriteDirectory(Frame* f);
  KVRET FollowChain(uint32_t start, uint32_t* length);
  KVRET CountEntry();
  KVRET MarkEaSeen(uint32_t handle);
  KVRET LoadEaMap(const Frame& root);
  KVRET ReportLostEas();
  KVRET RunCallback(Frame* f, uint32_t i, uint32_t* writeBack);
  // The full path of entry i of the frame into the buffer after the frame's own path; its
  // length in `*length`.  ERR_FAT_PATH_LIMIT when it does not fit.
  KVRET BuildPath(const Frame& f, uint32_t i, uint32_t* length);
  KVRET LoadEntryEas(const FAT_DIRENTRY& e);

  fatcheck::Walk& w_;
  FAT_CHECK& k_;
  FAT_CHECK_STATS& s_;
  Frame frames_[FAT_CHECK_FRAMES] = {};
  uint32_t depth_ = 0;
  // One buffer serves all levels. Each frame remembers the length of its own path, and cutting the
  // buffer at that length brings the path back.
  char path_[FAT_CHECK_PATH_SIZE] = {};
};

// Fills the frame with the raw directory: the fixed root in one read, a subdirectory cluster by
// cluster along its chain. The slot flags are then allocated, so Pass1 must not run before this.
KVRET Walker::ReadDirectory(Frame* f) {
  const uint32_t bps = GetLe16(k_.boot + fatcheck::BPB_BYTES_PER_SECTOR);
  const uint32_t limit = FAT_CHECK_MAX_DIR_ENTRIES * FAT_DIR_ENTRY_SIZE;
  if (f->start == 0) {
    const uint32_t sectors = RootSectors(k_);
    const uint32_t bytes = sectors * bps;
    KVRET ret = Grow(f, bytes);
    if (ret == KV_OK && sectors > 0)
      ret = kvLogReadFs(w_.handle, k_.firstRootSector, f->data, sectors);
    if (ret != KV_OK) return ret;
    f->bytes = bytes;
    s_.directorySectors += static_cast<int32_t>(sectors);
  } else {
    const uint32_t spc = uint32_t{k_.clusterMask} + 1;
    const uint32_t clusterBytes = k_.clusterBytes;
    // A value that names no cluster ends the chain without an error here; complaints about chains
    // are left to FollowChain.
    for (uint32_t c = f->start; c >= FAT_FIRST_CLUSTER && c <= k_.highestCluster; c = k_.fat[c]) {
      // This also ends a chain that runs in a circle, which matters in the callback modes, where
      // FollowChain is not run.
      if (f->bytes + clusterBytes > limit) break;
      KVRET ret = Grow(f, clusterBytes);
      if (ret == KV_OK) ret = AddCluster(f, static_cast<uint16_t>(c));
      if (ret == KV_OK) ret = kvLogReadFs(w_.handle, ClusterSector(k_, c), f->data + f->bytes, spc);
      if (ret != KV_OK) return ret;
      s_.directorySectors += static_cast<int32_t>(spc);
      // The new cluster is searched before `bytes` moves on, because it starts at the old value.
      // Clusters behind an end marker are not read.
      const bool end = HoldsEnd(f->data + f->bytes, clusterBytes);
      f->bytes += clusterBytes;
      if (end) break;
    }
  }
  // For now this is the number of entries read; Pass1 lowers it to the position of the end marker.
  f->slots = f->bytes / FAT_DIR_ENTRY_SIZE;
  if (f->slots > 0) {
    if (kvGetMemory(static_cast<int32_t>(f->slots), &f->slotFlags) != KV_OK) return ERR_NO_MEMORY;
    std::memset(f->slotFlags, 0, f->slots);
  }
  return KV_OK;
}

KVRET Walker::CountEntry() {
  // Only when the countdown runs out is the progress updated; with a start value of 5 that is
  // every fifth entry.
  if (--s_.progressCountdown > 0) return KV_OK;
  s_.progressCountdown = fatcheck::PROGRESS_COUNTDOWN;
  const uint32_t found = static_cast<uint32_t>(s_.files + s_.directories);
  // The total is only an expectation, so the count is capped to keep it from passing the total. An
  // error from the update ends the walk.
  return w_.progress->Update(std::min(found, w_.expectedFiles), w_.expectedFiles);
}

// Walks a chain and marks its clusters as seen. `*length` is valid on errors too and then holds
// the clusters counted up to that point, which Examine still adds to its figures.
KVRET Walker::FollowChain(uint32_t start, uint32_t* length) {
  *length = 0;
  // A start of 0 or an end-of-chain value means that no cluster is allocated: length 0 and no
  // error.
  if (start == 0 || start > FAT_CHECK_BAD) return KV_OK;
  if (start == 1 || start > k_.highestCluster) {
    DPRINTF("\nStarting cluster is invalid (0x%04x)", start);
    return ERR_FAT_INVALID_CLUSTER;
  }
  uint32_t c = start;
  for (;;) {
    // The index is within the FAT: the start was tested above, and each later value is tested
    // before it becomes `c`.
    const uint16_t v = k_.fat[c];
    if (v == 0) {
      DPRINTF("\nStarting cluster is invalid (0x%04x)", 0u);
      return ERR_FAT_INVALID_CLUSTER;
    }
    if (v == FAT_CHECK_BAD) {
      DPRINTF("\nFAT chain runs into the bad cluster #%u", c);
      return ERR_FAT_BAD_IN_CHAIN;
    }
    // This finds clusters shared with another chain and also a chain that loops. For 5, 6, 5 the
    // first two are marked, then 5 is met again and the error comes with length 2.
    if (IsSeen(k_, c)) {
      DPRINTF("\nFAT chain cross linked at cluster #%ud", c);
      return ERR_CROSS_LINKED;
    }
    MarkSeen(&k_, c);
    ++*length;
    // The cluster holding the end value belongs to the chain, so it is counted before the return.
    if (v > FAT_CHECK_BAD) return KV_OK;
    // Without the FAT-entry validation a value may still name no cluster.
    if (v == 1 || v > k_.highestCluster) {
      DPRINTF("\nStarting cluster is invalid (0x%04x)", static_cast<uint32_t>(v));
      return ERR_FAT_INVALID_CLUSTER;
    }
    c = v;
  }
}

// A set bit means that the index has the handle and no entry has claimed it yet. Claiming clears
// it, so a second entry with the same handle gets ERR_FAT_EA_INVALID, as does one whose handle the
// index lacks.
KVRET Walker::MarkEaSeen(uint32_t handle) {
  if (handle == 0 || k_.eaMap == nullptr) return KV_OK;
  if (handle >= FAT_CHECK_EA_HANDLES || !((k_.eaMap[handle / 8] >> (handle % 8)) & 1))
    return ERR_FAT_EA_INVALID;
  k_.eaMap[handle / 8] = static_cast<uint8_t>(k_.eaMap[handle / 8] & ~(1u << (handle % 8)));
  return KV_OK;
}

KVRET Walker::LoadEaMap(const Frame& root) {
  for (uint32_t i = 0; i < root.slots; ++i) {
    const FAT_DIRENTRY e = EntryAt(root, i);
    const uint8_t first = static_cast<uint8_t>(e.name[0]);
    // The end marker is looked for here because this runs before Pass1 has cut the slot count.
    if (first == FAT_DIR_END) break;
    if (first == FAT_DIR_DELETED || (e.attribute & FAT_ATTR_LONG_NAME_MASK) == FAT_ATTR_LONG_NAME)
      continue;
    if (std::memcmp(e.name, FAT_EA_FILE_NAME83, FAT_NAME83_SIZE) != 0) continue;
    s_.eaFileBytes = e.size.Get();
    DPRINTF("\nOS/2 extended attributes detected -- checking EA integrity also...\n");
    fatea::Array<uint8_t> cluster;
    KVRET ret = cluster.Allocate(k_.clusterBytes);
    if (ret != KV_OK) return ret;
    const uint32_t spc = uint32_t{k_.clusterMask} + 1;
    uint32_t c = e.clusterLow.Get();
    // The real number of header clusters stands in the first one, so the loop starts with 1 and
    // raises the limit after that read.
    uint32_t headerClusters = 1;
    uint32_t handle = 0;
    for (uint32_t n = 0; n < headerClusters && c >= FAT_FIRST_CLUSTER && c <= k_.highestCluster;
         ++n, c = k_.fat[c]) {
      ret = kvLogReadFs(w_.handle, ClusterSector(k_, c), cluster.get(), spc);
      if (ret != KV_OK) return ret;
      uint32_t at = 0;
      if (n == 0) {
        if (cluster[0] != FAT_EA_HEADER_SIGNATURE[0] || cluster[1] != FAT_EA_HEADER_SIGNATURE[1])
          return fatcheck::FatCheckNoteError(ERR_FAT_EA_FILE_INVALID, w_.flags);
        // Capping the count at the highest cluster keeps a damaged value or a circular chain from
        // holding the loop.
        headerClusters = std::min<uint32_t>(GetLe16(cluster.get() + FAT_EA_BASE_TABLE_OFFSET),
                                            k_.highestCluster);
        at = FAT_EA_HEADER_SIZE;
      }
      // The handle runs on across clusters, while `at` skips the header in the first cluster only.
      // Handle 0 takes up a slot but is never marked, because 0 in a directory entry means no
      // attributes.
      for (; at + 1 < k_.clusterBytes && handle < FAT_CHECK_EA_HANDLES; at += 2, ++handle)
        if (handle != 0 && GetLe16(cluster.get() + at) != FAT_EA_UNUSED)
          k_.eaMap[handle / 8] = static_cast<uint8_t>(k_.eaMap[handle / 8] | 1u << (handle % 8));
    }
    return KV_OK;
  }
  return KV_OK;
}

KVRET Walker::ReportLostEas() {
  for (uint32_t i = 0; i < FAT_CHECK_EA_MAP_BYTES; ++i) {
    // MarkEaSeen has cleared the bits of the handles met in the tree, so a bit still set is a
    // handle that no entry names.
    const uint8_t bits = k_.eaMap[i];
    if (bits == 0) continue;
    uint32_t bit = 0;
    while (!((bits >> bit) & 1)) ++bit;
    DPRINTF("EA #%d is 'lost'!\n", static_cast<int>(i * 8 + bit));
    KVRET ret = fatcheck::FatCheckNoteError(ERR_FAT_EA_ORPHANED, w_.flags);
    // FatCheckNoteError answers 0 while the check may go on, so only a stop leaves the loop.
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET Walker::BuildPath(const Frame& f, uint32_t i, uint32_t* length) {
  // The long name that belongs to the entry: the long-name slots right before it.
  const FAT_DIRENTRY e = EntryAt(f, i);
  // Step back over the long-name slots directly before the entry, at most as many as one name can
  // have.
  uint32_t first = i;
  while (first > 0 && i - first < FAT_LFN_MAX_SLOTS) {
    const FAT_DIRENTRY p = EntryAt(f, first - 1);
    if ((p.attribute & FAT_ATTR_LONG_NAME_MASK) != FAT_ATTR_LONG_NAME ||
        static_cast<uint8_t>(p.name[0]) == FAT_DIR_DELETED)
      break;
    --first;
  }
  // A tracker of its own is needed, because in pass 2 the shared one has long moved on to other
  // entries. It is fed in disk order, slots first and then the entry, and falls back to the short
  // name unless they match.
  LongNameTracker tracker;
  for (uint32_t j = first; j < i; ++j) tracker.TrackLongName(EntryAt(f, j));
  char shortName[FAT_NAME83_SIZE + 2] = {};
  const char* name = nullptr;
  if (tracker.TrackLongName(e) == 2) {
    name = tracker.name;
  } else {
    uint32_t n = 0;
    for (uint32_t j = 0; j < FAT_NAME_SIZE && e.name[j] != ' '; ++j) shortName[n++] = e.name[j];
    // A stored name cannot begin with the byte that marks a deleted entry, so a substitute stands
    // on disk and is turned back here.
    if (static_cast<uint8_t>(shortName[0]) == FAT_DIR_KANJI_E5)
      shortName[0] = static_cast<char>(FAT_DIR_DELETED);
    if (e.ext[0] != ' ') {
      shortName[n++] = '.';
      for (uint32_t j = 0; j < FAT_EXT_SIZE && e.ext[j] != ' '; ++j) shortName[n++] = e.ext[j];
    }
    name = shortName;
  }
  const uint32_t nameLength = static_cast<uint32_t>(std::strlen(name));
  // The path is the directory's path, a backslash and the name: lengths 4 and 5 give 10, and the
  // terminator needs one byte more. The root's length is 0, so its entries start with the
  // backslash.
  const uint32_t total = f.pathLength + 1 + nameLength;
  if (total + 1 > FAT_CHECK_PATH_SIZE) {
    DPRINTF("\nPath too long below '%s'", path_);
    return ERR_FAT_PATH_LIMIT;
  }
  path_[f.pathLength] = '\\';
  std::memcpy(path_ + f.pathLength + 1, name, nameLength);
  path_[total] = '\0';
  *length = total;
  return KV_OK;
}

KVRET Walker::LoadEntryEas(const FAT_DIRENTRY& e) {
  // The high cluster word is used as the handle of the entry's extended attributes; 0 means that
  // it has none.
  const uint32_t handle = e.clusterHigh.Get();
  if (handle == 0 || w_.entryEas == nullptr) return KV_OK;
  return w_.entryEas->LoadEas(handle);
}

// The callback gets a pointer to the entry inside the frame's data, so what it changes there is
// what WriteDirectory later writes.
KVRET Walker::RunCallback(Frame* f, uint32_t i, uint32_t* writeBack) {
  uint32_t length = 0;
  KVRET ret = BuildPath(*f, i, &length);
  if (ret == KV_OK) ret = LoadEntryEas(EntryAt(*f, i));
  if (ret == KV_OK)
    ret = w_.callback(w_.handle, &k_, path_, f->data + size_t{i} * FAT_DIR_ENTRY_SIZE, writeBack);
  // The path is cut back after a failure too, since the other entries of the directory build on
  // the same buffer.
  path_[f->pathLength] = '\0';
  return ret;
}

// Handles one live entry in pass 1. In mode 0 it checks the attribute handle, chain and size; in
// the other modes it only counts and marks directories for the descent. `e` is copied before the
// callback runs, so the rest works with the entry as it was read.
KVRET Walker::Examine(Frame* f, uint32_t i) {
  const FAT_DIRENTRY e = EntryAt(*f, i);
  if (w_.flags & FAT_CHECK_LOG_ENTRIES) {
    if (e.attribute & FAT_ATTR_DIRECTORY)
      DPRINTF("  '%.8s.%.3s' <DIR>\n", e.name, e.ext);
    else
      DPRINTF("  '%.8s.%.3s' size: %ld, clust: %u\n", e.name, e.ext,
              static_cast<long>(e.size.Get()), static_cast<uint32_t>(e.clusterLow.Get()));
  }
  if (gLongNames.TrackLongName(e) == 2) {
    ++s_.validLongNames;
    k_.longNames = 1;
  }
  KVRET ret = KV_OK;
  // Mode 1 calls back here, before anything below a directory is opened; mode 2 waits for pass 2.
  if (w_.mode == 1) {
    ret = RunCallback(f, i, &f->writeBack);
    if (ret != KV_OK) return ret;
  }
  const uint32_t start = e.clusterLow.Get();
  const uint32_t handle = e.clusterHigh.Get();
  const bool hidden = (e.attribute & FAT_ATTR_HIDDEN) != 0;
  if (e.attribute & FAT_ATTR_DIRECTORY) {
    ++s_.directories;
    if (hidden) ++s_.hiddenDirectories;
    ret = CountEntry();
    if (ret != KV_OK) return ret;
    if (w_.mode != 0) {
      // No chain is followed in the callback modes, so a start inside the volume is enough for the
      // descent.
      if (start >= FAT_FIRST_CLUSTER && start <= k_.highestCluster) f->slotFlags[i] |= kSlotDescend;
      return KV_OK;
    }
    if (handle != 0) ++s_.directoriesWithEas;
    if (w_.flags & FAT_CHECK_OS2_EAS) {
      ret = MarkEaSeen(handle);
      // Reporting turns the error into 0 when the check may go on, so `ret` is tested a second
      // time.
      if (ret != KV_OK) ret = fatcheck::FatReportEntryError(ret, e, w_.flags);
      if (ret != KV_OK) return ret;
    }
    uint32_t length = 0;
    ret = FollowChain(start, &length);
    s_.directoryClusters += static_cast<int32_t>(length);
    if (ret != KV_OK) return fatcheck::FatReportEntryError(ret, e, w_.flags);
    // A directory with a broken or empty chain does not get this flag, so pass 2 never tries to
    // read it.
    if (length > 0) f->slotFlags[i] |= kSlotDescend;
    return KV_OK;
  }

  // A hidden file counts only as hidden, while a hidden directory above counts in both of its
  // figures.
  if (hidden) ++s_.hiddenFiles; else ++s_.files;
  ret = CountEntry();
  if (ret != KV_OK || w_.mode != 0) return ret;
  if (handle != 0) ++s_.filesWithEas;
  if (w_.flags & FAT_CHECK_OS2_EAS) {
    ret = MarkEaSeen(handle);
    if (ret != KV_OK) ret = fatcheck::FatReportEntryError(ret, e, w_.flags);
    if (ret != KV_OK) return ret;
  }
  uint32_t length = 0;
  ret = FollowChain(start, &length);
  s_.fileClusters += static_cast<int32_t>(length);
  if (ret != KV_OK) return fatcheck::FatReportEntryError(ret, e, w_.flags);
  const uint32_t size = e.size.Get();
  // 5000 bytes in clusters of 2048 need 3, and an empty file needs 0, which matches a chain of
  // length 0. The sum is 64 bits wide because sizes near 2^32 would wrap.
  const uint64_t expected = (uint64_t{size} + k_.clusterBytes - 1) / k_.clusterBytes;
  if (length != expected) {
    ret = fatcheck::FatReportEntryError(ERR_FAT_SIZE_MISMATCH, e, w_.flags);
    if (ret != KV_OK) return ret;
  }
  const uint32_t bps = static_cast<uint32_t>(s_.bytesPerSector);
  // The addition is done unsigned, since the total may pass the signed range and signed overflow
  // is undefined.
  s_.fileBytes = static_cast<int32_t>(static_cast<uint32_t>(s_.fileBytes) + size);
  s_.fileSectors += static_cast<int32_t>((uint64_t{size} + bps - 1) / bps);
  return KV_OK;
}

// Looks at each entry once and sorts out those that pass 2 must not touch. It needs the frame
// filled by ReadDirectory and leaves `slots` at the number of entries before the end marker.
KVRET Walker::Pass1(Frame* f) {
  if (w_.flags & FAT_CHECK_LOG_PATHS) DPRINTF("Path: %s\n", f->pathLength == 0 ? "\\" : path_);
  // A name left unfinished in the previous directory must not be matched with an entry of this
  // one.
  gLongNames.Reset();
  // A subdirectory opens with "." and ".." naming itself and its parent.
  if (f->start != 0) {
    bool sound = f->slots >= 2;
    if (sound) {
      const FAT_DIRENTRY dot = EntryAt(*f, 0);
      const FAT_DIRENTRY dotDot = EntryAt(*f, 1);
      sound = std::memcmp(dot.name, ".          ", FAT_NAME83_SIZE) == 0 &&
              std::memcmp(dotDot.name, "..         ", FAT_NAME83_SIZE) == 0 &&
              dot.clusterLow.Get() == f->start && dotDot.clusterLow.Get() == f->parent;
    }
    if (!sound) {
      const FAT_DIRENTRY first = f->slots > 0 ? EntryAt(*f, 0) : FAT_DIRENTRY{};
      // With no slots left, pass 2 finds nothing to do here even if the error list lets the walk
      // go on.
      f->slots = 0;
      return fatcheck::FatReportEntryError(ERR_FAT_SUBDIR_CORRUPT, first, w_.flags);
    }
  }
  for (uint32_t i = 0; i < f->slots; ++i) {
    const FAT_DIRENTRY e = EntryAt(*f, i);
    const uint8_t first = static_cast<uint8_t>(e.name[0]);
    if (first == FAT_DIR_END) {
      f->slots = i;
      break;
    }
    if (first == FAT_DIR_DELETED) {
      // A deleted entry between the slots and their short entry breaks the set, so the name is
      // dropped.
      gLongNames.Reset();
      f->slotFlags[i] |= kSlotDead;
      continue;
    }
    // This test must come before the one for labels, because the long-name attribute includes the
    // volume bit.
    if ((e.attribute & FAT_ATTR_LONG_NAME_MASK) == FAT_ATTR_LONG_NAME) {
      ++s_.longNameEntries;
      gLongNames.TrackLongName(e);
      f->slotFlags[i] |= kSlotDead;
      continue;
    }
    if (e.attribute & FAT_ATTR_VOLUME) {
      gLongNames.Reset();
      f->slotFlags[i] |= kSlotDead;
      if (e.attribute & FAT_ATTR_DIRECTORY) {
        KVRET ret = fatcheck::FatReportEntryError(ERR_FAT_VOL_AND_DIR, e, w_.flags);
        if (ret != KV_OK) return ret;
      }
      continue;
    }
    // Pass 2 skips entries that start with a dot; descending into them would lead back to this
    // directory or its parent.
    if (e.name[0] == FAT_DOT) {
      gLongNames.Reset();
      f->slotFlags[i] |= kSlotDead;
      continue;
    }
    KVRET ret = Examine(f, i);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET Walker::WriteDirectory(Frame* f) {
  // Only mode 2 writes, and only directories whose callback asked for it.
  if (w_.mode != 2 || !f->writeBack) return KV_OK;
  const uint32_t bps = GetLe16(k_.boot + fatcheck::BPB_BYTES_PER_SECTOR);
  if (f->start == 0)
    return kvLogWriteFs(w_.handle, k_.firstRootSector, f->data, f->bytes / bps);
  const uint32_t spc = uint32_t{k_.clusterMask} + 1;
  // The data goes back cluster by cluster to where it was read. Clusters behind the end marker
  // were never loaded and stay as they are.
  for (uint32_t n = 0; n < f->clusterCount; ++n) {
    KVRET ret = kvLogWriteFs(w_.handle, ClusterSector(k_, f->clusters[n]),
                             f->data + size_t{n} * k_.clusterBytes, spc);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// Drives the walk with a stack of frames instead of recursion. A directory is read and put through
// pass 1 when it is opened, then its entries are taken up in pass 2; a subdirectory goes on top
// and is finished before its parent continues.
KVRET Walker::Run() {
  Frame& root = frames_[0];
  depth_ = 1;
  KVRET ret = ReadDirectory(&root);
  // The map has to be filled before the first pass 1, which already clears the handles it meets.
  if (ret == KV_OK && (w_.flags & FAT_CHECK_OS2_EAS) && k_.eaMap != nullptr) ret = LoadEaMap(root);
  if (ret == KV_OK) ret = Pass1(&root);
  while (ret == KV_OK && depth_ > 0) {
    Frame* f = &frames_[depth_ - 1];
    if (f->next >= f->slots) {
      // The directory is written once, after its last entry, because callbacks up to that point
      // may still change it.
      ret = WriteDirectory(f);
      const uint32_t parentLength = depth_ > 1 ? frames_[depth_ - 2].pathLength : 0;
      FreeFrame(f);
      --depth_;
      // The buffer still ends in the finished directory's name; cutting it restores the parent's
      // path.
      path_[parentLength] = '\0';
      continue;
    }
    // Moving on before the descent makes the walk resume with the next entry when the subdirectory
    // is done.
    const uint32_t i = f->next++;
    if (f->slotFlags[i] & kSlotDead) continue;
    const FAT_DIRENTRY e = EntryAt(*f, i);
    if (!(f->slotFlags[i] & kSlotDescend)) {
      if (w_.mode == 2) ret = RunCallback(f, i, &f->writeBack);
      continue;
    }
    // Tested before a frame is taken, since the array of frames cannot grow.
    if (depth_ >= FAT_CHECK_FRAMES) {
      DPRINTF("\nDirectories nest deeper than %u levels below '%s'", FAT_CHECK_FRAMES - 1, path_);
      ret = ERR_FAT_PATH_LIMIT;
      break;
    }
    uint32_t length = 0;
    ret = BuildPath(*f, i, &length);
    if (ret != KV_OK) break;
    // Counting the frame before it is filled lets the destructor release it if the read below
    // fails. The array does not move, so `f` stays valid.
    Frame& child = frames_[depth_++];
    child = Frame{};
    child.start = e.clusterLow.Get();
    child.parent = f->start;
    child.pathLength = length;
    if (w_.mode == 2) {
      ret = LoadEntryEas(e);
      // RunCallback is not used here because it would cut the path, which must keep the
      // subdirectory's name until its frame is closed.
      if (ret == KV_OK)
        ret = w_.callback(w_.handle, &k_, path_, f->data + size_t{i} * FAT_DIR_ENTRY_SIZE,
                          &f->writeBack);
    } else if (w_.mode == 1) {
      ret = LoadEntryEas(e);
    }
    if (ret == KV_OK) ret = ReadDirectory(&child);
    if (ret == KV_OK) ret = Pass1(&child);
  }
  // The EA map is checked once every entry has met its handle.
  if (ret == KV_OK && w_.mode == 0 && k_.eaMap != nullptr && (w_.flags & FAT_CHECK_OS2_EAS))
    ret = ReportLostEas();
  return ret;
}

}  // namespace

// Assigning a fresh tracker clears the stored name and counters as well, where Reset only drops
// the flag.
void fatcheck::ResetLongNames() { gLongNames = LongNameTracker{}; }

KVRET fatcheck::FatCheckDirectories(Walk* walk) {
  // The error list is program-wide and may hold codes from earlier steps, so only a change in the
  // count tells what this walk found.
  const uint32_t before = FatCheckErrorCount();
  KVRET ret = KV_OK;
  {
    // The inner block ends the walker's life, and with it the frames' memory, before the result is
    // logged.
    Walker walker(walk);
    ret = walker.Run();
  }
  if (!(walk->flags & FAT_CHECK_WALK_ONLY))
    DPRINTF("%s", FatCheckErrorCount() != before ? "Not OK -- errors found!" : "OK!\n");
  return ret;
}
