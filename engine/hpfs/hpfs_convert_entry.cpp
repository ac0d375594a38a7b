// hpfsConvertEntry: one FAT directory entry becomes an HPFS fnode and directory entry.  The
// name is looked up in its directory's B-tree (tagged "!n" while it collides), the file's
// cluster chain becomes its extents (in the fnode, or under one to three levels of allocation
// sectors), and the entry goes into its leaf dirblock, which is split when full.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/convert_source.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_cache.h"
#include "engine/hpfs/hpfs_convert.h"
#include "engine/hpfs/hpfs_format.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/mbr_ondisk.h"

namespace {

constexpr uint32_t kHeader = sizeof(HPFS_DIRBLOCK_HEADER);
// Half of a 2048-byte dirblock; Split picks the entry that reaches or crosses this offset.
constexpr uint32_t kSplitPoint = 1024;
constexpr uint32_t kEntryFixed = offsetof(HPFS_DIR_ENTRY, name);   // 31
// The longest name, 255 bytes, makes an entry of 288 bytes, or 292 with a down pointer, so an
// entry built here fits with room to spare.
constexpr uint32_t kMaxEntry = 512;
constexpr uint32_t kMaxName = 255;
constexpr uint32_t kFnodeLeafEntries = HPFS_FNODE_LEAVES;    // 8
constexpr uint32_t kFnodeInternalEntries = 12;
constexpr uint32_t kLeafEntries = 40;
constexpr uint32_t kInternalEntries = 60;
constexpr uint32_t kInternalBytes = 8;
constexpr uint32_t kAllocHeader = 12;
constexpr uint32_t kAllocEntries = 20;
constexpr uint32_t kFnodeTree = offsetof(HPFS_FNODE, treeFlags);   // 56
// Marks an unused tree entry, and in internal nodes also the upper bound of the last child.
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr uint8_t kLongNameAttribute = 0x40;
constexpr uint8_t kKeptAttributes = CONVERT_ATTR_READ_ONLY | CONVERT_ATTR_HIDDEN |
                                    CONVERT_ATTR_SYSTEM | CONVERT_ATTR_DIRECTORY |
                                    CONVERT_ATTR_ARCHIVE;
constexpr uint32_t kFnodeFlags = HPFS_ALLOC_FORWARD | HPFS_ALLOC_MARK;               // 0x11
constexpr uint32_t kAllocSectorFlags = HPFS_ALLOC_BACKWARD | HPFS_ALLOC_MARK;        // 0x12
constexpr uint32_t kDirblockFlags = HPFS_ALLOC_CONTIGUOUS | HPFS_ALLOC_ALIGN4 |
                                    HPFS_ALLOC_MARK;                                 // 0x1C
// Ends Lookup's descent and Split's recursion when damaged pointers form a loop.
constexpr uint32_t kMaxTreeLevels = 64;

HPFS_STATE& S() { return g_hpfsState; }
HPFS_CONVERSION& C() { return g_hpfsConversion; }

uint32_t FirstFree(const uint8_t* d) { return GetLe32(d + offsetof(HPFS_DIRBLOCK_HEADER, firstFree)); }
uint32_t Length(const uint8_t* d, uint32_t o) { return GetLe16(d + o); }
uint8_t Flags(const uint8_t* d, uint32_t o) { return d[o + offsetof(HPFS_DIR_ENTRY, flags)]; }
// The down pointer is the last four bytes of the entry, wherever the name ends. It has a meaning
// only when the entry's DOWN flag is set, so test that first.
uint32_t Down(const uint8_t* d, uint32_t o) { return GetLe32(d + o + Length(d, o) - 4); }

KVRET ReadDirblock(uint32_t sector, uint8_t* d) {
  KVRET ret = hpfsCachedRead(sector, d, HPFS_DIRBLOCK_SECTORS);
  if (ret == KV_OK && GetLe32(d) != HPFS_DIRBLOCK_MAGIC) ret = ERR_HPFS_DIRBLOCK_CORRUPT;
  // Later walks take firstFree as their end, so a value outside the block would send them past the
  // 2048-byte buffer.
  if (ret == KV_OK && (FirstFree(d) > HPFS_DIRBLOCK_BYTES || FirstFree(d) < kHeader))
    ret = ERR_HPFS_DIRBLOCK_CORRUPT;
  return ret;
}

// The entry at `o` is sound within a dirblock whose used part ends at `end`.
bool EntryFits(const uint8_t* d, uint32_t o, uint32_t end) {
  // The minimum length also rejects a length of 0, with which the loops that step by Length would
  // stand still.
  return o + HPFS_END_ENTRY_BYTES <= end && Length(d, o) >= HPFS_END_ENTRY_BYTES &&
         o + Length(d, o) <= end;
}

// The next dirblock: the directory band's in order, then any 4 free sectors.
KVRET NewDirblock(uint32_t* sector) {
  const HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t blocks = GetLe32(sb.dirBandSectors) / HPFS_DIRBLOCK_SECTORS;
  // The position only moves forward, and a block found in use is passed over for good. A set bit
  // in the bitmap means a free block.
  while (C().nextBandBlock < blocks) {
    const uint32_t bit = C().nextBandBlock++;
    uint8_t& byte = S().dirBitmap[bit / 8];
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (!(byte & mask)) continue;
    byte = static_cast<uint8_t>(byte & ~mask);
    // One dirty mark covers a 512-byte sector of the bitmap: block 5000 is bit 0 of byte 625, in
    // bitmap sector 1, and lies 20000 sectors into the band.
    S().dirDirty[bit / 8 / HPFS_SECTOR_BYTES] = 1;
    *sector = GetLe32(sb.dirBandStart) + bit * HPFS_DIRBLOCK_SECTORS;
    return KV_OK;
  }
  return hpfsAllocSectors(sector, HPFS_DIRBLOCK_SECTORS, kDirblockFlags);
}

void PutHeader(uint8_t* d, uint32_t firstFree, uint32_t flags, uint32_t parent, uint32_t self) {
  HPFS_DIRBLOCK_HEADER* h = reinterpret_cast<HPFS_DIRBLOCK_HEADER*>(d);
  PutLe32(h->magic, HPFS_DIRBLOCK_MAGIC);
  PutLe32(h->firstFree, firstFree);
  PutLe32(h->flags, flags);
  PutLe32(h->parent, parent);
  PutLe32(h->self, self);
}

// An end entry at `o`, with a down pointer when `down` is not 0; its length.
uint32_t PutEndEntry(uint8_t* d, uint32_t o, uint32_t down) {
  // Without a down pointer the entry is just the fixed part and its one name byte, 0xFF; the
  // pointer adds four bytes at the end.
  const uint32_t length = HPFS_END_ENTRY_BYTES + (down != 0 ? 4 : 0);
  std::memset(d + o, 0, length);
  PutLe16(d + o, static_cast<uint16_t>(length));
  d[o + offsetof(HPFS_DIR_ENTRY, flags)] = HPFS_DIRENT_END | (down != 0 ? HPFS_DIRENT_DOWN : 0);
  d[o + offsetof(HPFS_DIR_ENTRY, nameLength)] = 1;
  d[o + kEntryFixed] = 0xFF;
  if (down != 0) PutLe32(d + o + length - 4, down);
  return length;
}

// Inserts `length` bytes of `entry` at `o`; the caller made room.
void InsertAt(uint8_t* d, uint32_t o, const uint8_t* entry, uint32_t length) {
  // Needs length + firstFree to be at most HPFS_DIRBLOCK_BYTES, and changes the buffer only, so
  // the caller has to write the block.
  const uint32_t end = FirstFree(d);
  std::memmove(d + o + length, d + o, end - o);
  std::memcpy(d + o, entry, length);
  PutLe32(d + offsetof(HPFS_DIRBLOCK_HEADER, firstFree), end + length);
  HPFS_DIRBLOCK_HEADER* h = reinterpret_cast<HPFS_DIRBLOCK_HEADER*>(d);
  // A step of 2 leaves bit 0 of the field as it is.
  PutLe32(h->flags, GetLe32(h->flags) + 2);
}

// Splits the full dirblock `d` (at *sector) around its middle entry.  `*at` is an insertion
// point in it; afterwards `d`, *sector and *at name the block and place it moved to.
KVRET Split(uint8_t* d, uint32_t* sector, uint32_t* at, uint32_t depth) {
  // A block D becomes D and a new block N, with the middle entry M lifted into the parent between
  // them. A top block gets a new parent; a full parent is split first by recursion, so the tree
  // grows from its top and its leaves stay at one depth.
  if (depth > kMaxTreeLevels) return ERR_HPFS_DIRBLOCK_CORRUPT;
  const uint32_t ds = *sector;
  const uint32_t ff = FirstFree(d);
  uint32_t mo = kHeader;
  while (mo < ff && EntryFits(d, mo, ff) && mo + Length(d, mo) < kSplitPoint) mo += Length(d, mo);
  // The special entry and the end entry have to stay in their block, so neither can be lifted into
  // the parent.
  if (!EntryFits(d, mo, ff) || (Flags(d, mo) & (HPFS_DIRENT_END | HPFS_DIRENT_SPECIAL)))
    return ERR_HPFS_DIRBLOCK_CORRUPT;
  const uint32_t ml = Length(d, mo);
  const uint8_t mflags = Flags(d, mo);
  // M's old subtree holds names below M and above its predecessor in D, so D's new end entry takes
  // it over.
  const uint32_t oldDown = (mflags & HPFS_DIRENT_DOWN) ? Down(d, mo) : 0;
  // M as an entry that points down at D.
  uint8_t m[kMaxEntry + 4];
  std::memcpy(m, d + mo, ml);
  uint32_t mlDown = ml;
  // An entry from a leaf has no down pointer yet and grows by four bytes; one from an inner block
  // has its pointer replaced.
  if (!(mflags & HPFS_DIRENT_DOWN)) {
    mlDown += 4;
    PutLe16(m, static_cast<uint16_t>(mlDown));
    m[offsetof(HPFS_DIR_ENTRY, flags)] = mflags | HPFS_DIRENT_DOWN;
  }
  PutLe32(m + mlDown - 4, ds);

  uint32_t ns = 0;
  KVRET ret = NewDirblock(&ns);
  if (ret != KV_OK) return ret;
  std::vector<uint8_t> parent(HPFS_DIRBLOCK_BYTES, 0);
  uint32_t ps = 0;
  const HPFS_DIRBLOCK_HEADER* h = reinterpret_cast<const HPFS_DIRBLOCK_HEADER*>(d);
  if (GetLe32(h->flags) & HPFS_DIRBLOCK_TOP) {
    // A new top T above D and N.
    const uint32_t fnodeSector = GetLe32(h->parent);
    uint8_t fnode[HPFS_SECTOR_BYTES];
    if ((ret = hpfsCachedRead(fnodeSector, fnode, 1)) != KV_OK) return ret;
    if ((ret = NewDirblock(&ps)) != KV_OK) return ret;
    uint8_t* t = parent.data();
    std::memcpy(t + kHeader, m, mlDown);
    // The new top has two ways down: M leads to D for the smaller names, the end entry to N for
    // the larger ones.
    const uint32_t endLength = PutEndEntry(t, kHeader + mlDown, ns);
    PutHeader(t, kHeader + mlDown + endLength, GetLe32(h->flags) + 2, fnodeSector, ps);
    PutLe32(fnode + HPFS_FNODE_DIR_TOP_OFFSET, ps);
    if ((ret = hpfsCachedWrite(fnodeSector, fnode, 1)) != KV_OK) return ret;
    // currentTop now names a block that is no longer the top, so the next EnterDirectory has to
    // read the fnode again.
    C().haveCurrent = false;
  } else {
    ps = GetLe32(h->parent);
    uint8_t* p = parent.data();
    if ((ret = ReadDirblock(ps, p)) != KV_OK) return ret;
    uint32_t eo = kHeader;
    const uint32_t pff = FirstFree(p);
    while (EntryFits(p, eo, pff) &&
           !((Flags(p, eo) & HPFS_DIRENT_DOWN) && Down(p, eo) == ds)) {
      // Reaching the end entry without a match moves eo to the end of the block, where EntryFits
      // fails, so a parent that does not know D is reported as corrupt.
      if (Flags(p, eo) & HPFS_DIRENT_END) {
        eo = pff;
        break;
      }
      eo += Length(p, eo);
    }
    if (!EntryFits(p, eo, pff)) return ERR_HPFS_DIRBLOCK_CORRUPT;
    if (mlDown + FirstFree(p) > HPFS_DIRBLOCK_BYTES) {
      // The recursion may move the entry that points at D into another block; p, ps and eo follow
      // it. If that entry is itself the one lifted, the end entry left in its place now points at
      // D, and the test below still holds.
      if ((ret = Split(p, &ps, &eo, depth + 1)) != KV_OK) return ret;
      if (!(Flags(p, eo) & HPFS_DIRENT_DOWN) || Down(p, eo) != ds)
        return ERR_HPFS_DIRBLOCK_CORRUPT;
    }
    InsertAt(p, eo, m, mlDown);
    // The entry that pointed at D now stands behind M and must lead to N. If K led to D, the order
    // is now M to D, then K to N.
    PutLe32(p + eo + mlDown + Length(p, eo + mlDown) - 4, ns);
  }

  // N takes the entries after M; M's place in D becomes D's end entry.
  std::vector<uint8_t> n(HPFS_DIRBLOCK_BYTES, 0);
  // This includes D's old end entry, so N is complete without a new one.
  const uint32_t rest = ff - (mo + ml);
  std::memcpy(n.data() + kHeader, d + mo + ml, rest);
  PutHeader(n.data(), kHeader + rest, 2, ps, ns);
  const uint32_t endLength = PutEndEntry(d, mo, oldDown);
  std::memset(d + mo + endLength, 0, HPFS_DIRBLOCK_BYTES - mo - endLength);
  // The plain 2 clears the top flag of a block that was the top. The parent is written even when
  // it did not change, because a recursive split may have moved D under another block.
  PutHeader(d, mo + endLength, 2, ps, ds);
  ret = hpfsCachedWrite(ds, d, HPFS_DIRBLOCK_SECTORS);
  if (ret == KV_OK) ret = hpfsCachedWrite(ps, parent.data(), HPFS_DIRBLOCK_SECTORS);
  if (ret == KV_OK) ret = hpfsCachedWrite(ns, n.data(), HPFS_DIRBLOCK_SECTORS);
  // The blocks below N name it as their parent.
  for (uint32_t o = kHeader; ret == KV_OK && EntryFits(n.data(), o, kHeader + rest);
       o += Length(n.data(), o)) {
    if (Flags(n.data(), o) & HPFS_DIRENT_DOWN) {
      uint8_t first[HPFS_SECTOR_BYTES];
      const uint32_t child = Down(n.data(), o);
      ret = hpfsCachedRead(child, first, 1);
      if (ret == KV_OK) {
        PutLe32(first + offsetof(HPFS_DIRBLOCK_HEADER, parent), ns);
        ret = hpfsCachedWrite(child, first, 1);
      }
    }
    if (Flags(n.data(), o) & HPFS_DIRENT_END) break;
  }
  if (ret != KV_OK) return ret;
  // A place up to M stays in D, where one equal to mo lies just before the new end entry. With mo
  // 1000, ml 40 and *at 1200, the place moves to 160 bytes past N's header.
  if (*at > mo) {
    *at = *at - (mo + ml) + kHeader;
    std::memcpy(d, n.data(), HPFS_DIRBLOCK_BYTES);
    *sector = ns;
  }
  return KV_OK;
}

struct Place {
  bool found;
  uint32_t sector;   // the dirblock
  uint32_t offset;   // the entry found, or the insertion point
};

// Looks `name` up in the directory whose top dirblock is `top`.
KVRET Lookup(uint32_t top, const char* name, Place* place, uint8_t* d) {
  // On success `d` holds the dirblock that `place` names, which EnterDirectory relies on to read
  // the entry. A name not found gets an insertion point in a leaf, since the descent goes on while
  // the stopping entry has a down pointer.
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  uint32_t s = top;
  for (uint32_t level = 0; level < kMaxTreeLevels; ++level) {
    KVRET ret = ReadDirblock(s, d);
    if (ret != KV_OK) return ret;
    const uint32_t ff = FirstFree(d);
    uint32_t o = kHeader;
    bool down = false;
    while (!down) {
      if (o + HPFS_END_ENTRY_BYTES > ff) return ERR_HPFS_DIRBLOCK_END;
      if (!EntryFits(d, o, ff)) return ERR_HPFS_DIRBLOCK_CORRUPT;
      const uint8_t flags = Flags(d, o);
      if (!(flags & (HPFS_DIRENT_SPECIAL | HPFS_DIRENT_END))) {
        char entryName[kMaxName + 1] = {};
        const uint32_t n = d[o + offsetof(HPFS_DIR_ENTRY, nameLength)];
        std::memcpy(entryName, d + o + kEntryFixed, std::min(n, kMaxName));
        const int32_t c = CompareNameN(NAME_OEM, name, entryName, n);
        if (c == 0 && n == length) {
          *place = {true, s, o};
          return KV_OK;
        }
        if (c > 0 || c == 0) {   // the name sorts after this entry
          o += Length(d, o);
          continue;
        }
      } else if (flags & HPFS_DIRENT_SPECIAL) {
        o += Length(d, o);
        continue;
      }
      // The walk stops at the first entry that sorts after the name, or at the end entry; the
      // names between it and its predecessor lie in the subtree below it.
      if (flags & HPFS_DIRENT_DOWN) {
        s = Down(d, o);
        down = true;
        continue;
      }
      *place = {false, s, o};
      return KV_OK;
    }
  }
  return ERR_HPFS_DIRBLOCK_CORRUPT;
}

uint32_t TopOf(const uint8_t* fnode) { return GetLe32(fnode + HPFS_FNODE_DIR_TOP_OFFSET); }

// Makes the directory `path` ("" for the root) the current one.
KVRET EnterDirectory(const char* path, uint8_t* d) {
  // Consecutive entries of one directory skip the walk from the root.
  if (C().haveCurrent && std::strlen(path) == std::strlen(C().currentPath) &&
      CompareName(NAME_OEM, path, C().currentPath) == 0)
    return KV_OK;
  // Cleared before the walk, so that a failure halfway does not leave the old directory's fnode
  // and top in use.
  C().haveCurrent = false;
  uint8_t fnode[HPFS_SECTOR_BYTES];
  uint32_t fn = GetLe32(S().Super().rootFnode);
  KVRET ret = hpfsCachedRead(fn, fnode, 1);
  const char* p = path;
  // The path "\A\B" takes two rounds, each looking a part up in the directory whose fnode was read
  // last. The empty path takes none and leaves the root's fnode.
  while (ret == KV_OK && *p == '\\') {
    const char* end = std::strchr(p + 1, '\\');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p - 1) : std::strlen(p + 1);
    char part[kMaxName + 1] = {};
    if (n == 0 || n > kMaxName) return ERR_HPFS_PATH_INVALID;
    std::memcpy(part, p + 1, n);
    Place place{};
    ret = Lookup(TopOf(fnode), part, &place, d);
    if (ret == KV_OK && !place.found) ret = ERR_HPFS_PATH_NOT_FOUND;
    if (ret == KV_OK) {
      fn = GetLe32(d + place.offset + offsetof(HPFS_DIR_ENTRY, fnode));
      ret = hpfsCachedRead(fn, fnode, 1);
    }
    p += n + 1;
  }
  if (ret != KV_OK) return ret;
  std::snprintf(C().currentPath, sizeof C().currentPath, "%s", path);
  C().currentFnode = fn;
  C().currentTop = TopOf(fnode);
  C().haveCurrent = true;
  return KV_OK;
}

// A new allocation sector of the file's tree.
struct Node {
  uint32_t sector;
  // The parent entry of the node before this one stores it as the upper bound of that node.
  uint32_t firstFileSector;
  std::vector<uint8_t> data;
};

// Bytes 1 to 3 of the header are not touched, so the buffer should come zeroed.
void PutTreeHeader(uint8_t* h, uint8_t flags, uint32_t total, uint32_t used, uint32_t entryBytes) {
  h[0] = flags;
  h[4] = static_cast<uint8_t>(total - used);
  h[5] = static_cast<uint8_t>(used);
  PutLe16(h + 6, static_cast<uint16_t>(HPFS_TREE_HEADER_BYTES + used * entryBytes));
}

struct Run {
  uint32_t fileSector;
  uint32_t sectors;
  uint32_t disk;
};

// The file's cluster chain as runs cut to its size; its clusters carry 1 afterwards, the
// slack of its last cluster is free.
KVRET ChainRuns(uint32_t start, uint32_t size, std::vector<Run>* runs) {
  uint16_t* map = C().source->Map();
  const uint32_t highest = C().source->HighestCluster();
  const uint32_t spc = C().sectorsPerCluster;
  // The 64-bit sum keeps a size near 4 GB from wrapping to a few sectors: 0xFFFFFFFF bytes need
  // 8388608.
  const uint32_t need = static_cast<uint32_t>((uint64_t{size} + HPFS_SECTOR_BYTES - 1) /
                                              HPFS_SECTOR_BYTES);
  const uint32_t sectors = S().SectorsOnVol();
  uint32_t done = 0;
  uint32_t c = start;
  uint32_t steps = 0;
  while (c >= CONVERT_FIRST_CLUSTER && c <= highest) {
    const uint32_t first = c;
    uint32_t count = 0;
    uint32_t prev = 0;
    do {
      // No chain can have more clusters than the volume, so a longer one is an error.
      if (++steps > highest) return ERR_FAT_INVALID_CLUSTER;
      // The link has to be read before the cluster is marked as taken, as the mark overwrites it.
      const uint32_t next = map[c];
      map[c] = CONVERT_CLUSTER_TAKEN;
      ++count;
      prev = c;
      c = next;
    } while (c == prev + 1 && c <= highest);
    // With 4 sectors per cluster and data from sector 100, clusters 5 to 7 are sectors 112 to 123.
    // If the file needs only 10 of them, 122 and 123 are freed below.
    const uint32_t disk = (first - CONVERT_FIRST_CLUSTER) * spc + C().firstDataSector;
    const uint32_t all = count * spc;
    const uint32_t take = std::min(all, need - done);
    if (take < all && disk + take < sectors)
      hpfsMarkFree(C().handle, disk + take, std::min(all - take, sectors - disk - take));
    // Clusters beyond the file's size, or those of a file of size 0, have been freed whole and
    // make no run; the walk goes on so that they are marked in the map too.
    if (take == 0) continue;
    if (uint64_t{disk} + take > sectors) return ERR_HPFS_NO_SPACE;
    hpfsMarkUsed(disk, take);
    runs->push_back({done, take, disk});
    done += take;
  }
  return KV_OK;
}

// The runs as the fnode's tree: in the fnode itself, or under allocation sectors.
KVRET BuildTree(uint8_t* fnode, uint32_t fn, const std::vector<Run>& runs) {
  uint8_t* tree = fnode + kFnodeTree;
  uint8_t* entries = fnode + offsetof(HPFS_FNODE, entries);
  // Eight runs fit the fnode. Beyond that, up to 480 runs need leaves only (12 * 40), and up to
  // 28800 need one internal level as well (12 * 60 * 40).
  if (runs.size() <= kFnodeLeafEntries) {
    PutTreeHeader(tree, 0, kFnodeLeafEntries, static_cast<uint32_t>(runs.size()),
                  HPFS_TREE_LEAF_BYTES);
    // A file without data gets a tree with no used entries, its first slot closed by the limit
    // value.
    if (runs.empty()) PutLe32(entries, kNoLimit);
    for (size_t i = 0; i < runs.size(); ++i) {
      PutLe32(entries + 12 * i, runs[i].fileSector);
      PutLe32(entries + 12 * i + 4, runs[i].sectors);
      PutLe32(entries + 12 * i + 8, runs[i].disk);
    }
    return KV_OK;
  }
  auto newNode = [](std::vector<Node>* level, uint32_t firstFileSector) -> KVRET {
    // The parent field at offset 8 stays 0 for now, because the level above does not exist yet.
    Node node{0, firstFileSector, std::vector<uint8_t>(HPFS_SECTOR_BYTES, 0)};
    KVRET ret = hpfsAllocSectors(&node.sector, 1, kAllocSectorFlags);
    if (ret != KV_OK) return ret;
    PutLe32(node.data.data(), HPFS_ALLOC_MAGIC);
    PutLe32(node.data.data() + 4, node.sector);
    level->push_back(std::move(node));
    return KV_OK;
  };
  // Leaves of 40 runs.
  std::vector<std::vector<Node>> levels(1);
  for (size_t i = 0; i < runs.size(); i += kLeafEntries) {
    KVRET ret = newNode(&levels[0], runs[i].fileSector);
    if (ret != KV_OK) return ret;
    uint8_t* a = levels[0].back().data.data();
    const size_t used = std::min<size_t>(kLeafEntries, runs.size() - i);
    PutTreeHeader(a + kAllocHeader, 0, kLeafEntries, static_cast<uint32_t>(used),
                  HPFS_TREE_LEAF_BYTES);
    for (size_t j = 0; j < kLeafEntries; ++j) {
      uint8_t* e = a + kAllocEntries + HPFS_TREE_LEAF_BYTES * j;
      if (j < used) {
        PutLe32(e, runs[i + j].fileSector);
        PutLe32(e + 4, runs[i + j].sectors);
        PutLe32(e + 8, runs[i + j].disk);
      } else {
        PutLe32(e, kNoLimit);
      }
    }
  }
  // Internal levels of 60 until the fnode's 12 hold the top.
  auto fillInternal = [](uint8_t* entriesAt, const std::vector<Node>& children, size_t from,
                         size_t used, size_t slots, bool lastGroup) {
    for (size_t j = 0; j < slots; ++j) {
      uint8_t* e = entriesAt + kInternalBytes * j;
      if (j < used) {
        const size_t c = from + j;
        // An internal entry holds the first file sector after its child, taken from the next child
        // even when that one belongs to another group. Leaves starting at 0, 500 and 900 get 500,
        // 900 and no limit.
        const bool last = lastGroup && c + 1 == children.size();
        PutLe32(e, last ? kNoLimit : children[c + 1].firstFileSector);
        PutLe32(e + 4, children[c].sector);
      } else {
        PutLe32(e, kNoLimit);
      }
    }
  };
  while (levels.back().size() > kFnodeInternalEntries) {
    const std::vector<Node>& children = levels.back();
    std::vector<Node> upper;
    for (size_t i = 0; i < children.size(); i += kInternalEntries) {
      KVRET ret = newNode(&upper, children[i].firstFileSector);
      if (ret != KV_OK) return ret;
      uint8_t* a = upper.back().data.data();
      const size_t used = std::min<size_t>(kInternalEntries, children.size() - i);
      PutTreeHeader(a + kAllocHeader, HPFS_TREE_INTERNAL, kInternalEntries,
                    static_cast<uint32_t>(used), kInternalBytes);
      fillInternal(a + kAllocEntries, children, i, used, kInternalEntries,
                   i + used == children.size());
    }
    // The children's parents.
    for (size_t i = 0; i < children.size(); ++i)
      PutLe32(levels.back()[i].data.data() + 8, upper[i / kInternalEntries].sector);
    // This may move the vectors inside `levels`, so `children` must not be used after it; the
    // parent fields are filled before for that reason.
    levels.push_back(std::move(upper));
  }
  std::vector<Node>& top = levels.back();
  // Nodes directly under the fnode name it as parent and carry a flag for that. It is added to the
  // flags, so an internal node keeps its own.
  for (Node& node : top) {
    PutLe32(node.data.data() + 8, fn);
    node.data[kAllocHeader] |= HPFS_TREE_FNODE_PARENT;
  }
  PutTreeHeader(tree, HPFS_TREE_INTERNAL, kFnodeInternalEntries,
                static_cast<uint32_t>(top.size()), kInternalBytes);
  fillInternal(entries, top, 0, top.size(), kFnodeInternalEntries, true);
  // Written only now, when each node has its parent's number. The fnode itself is left to the
  // caller.
  for (const std::vector<Node>& level : levels)
    for (const Node& node : level) {
      KVRET ret = hpfsCachedWrite(node.sector, node.data.data(), 1);
      if (ret != KV_OK) return ret;
    }
  return KV_OK;
}

// A new directory's fnode tree and top dirblock, built as the root's are.
KVRET NewDirectory(uint8_t* fnode, uint32_t fn, uint32_t time) {
  uint32_t top = 0;
  KVRET ret = NewDirblock(&top);
  if (ret != KV_OK) return ret;
  std::vector<uint8_t> buffer(HPFS_SECTOR_BYTES + HPFS_DIRBLOCK_BYTES);
  HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t root = GetLe32(sb.rootFnode);
  // hpfsWriteRoot is called with the super block naming the new fnode as the root. The real number
  // goes back before the result is tested, so an error cannot leave the wrong root behind.
  PutLe32(sb.rootFnode, fn);
  ret = hpfsWriteRoot(buffer.data(), top);
  PutLe32(sb.rootFnode, root);
  if (ret != KV_OK) return ret;
  // Only the tree part is taken over; the name, parent and EA fields already in the caller's fnode
  // stay. The caller also writes the fnode.
  std::memcpy(fnode + kFnodeTree, buffer.data() + kFnodeTree,
              offsetof(HPFS_FNODE, fileSize) - kFnodeTree);
  uint8_t* special = buffer.data() + HPFS_SECTOR_BYTES + kHeader;
  HPFS_DIR_ENTRY* e = reinterpret_cast<HPFS_DIR_ENTRY*>(special);
  const uint32_t stamp = std::max(time, HPFS_EARLIEST_TIME);
  PutLe32(e->writeTime, stamp);
  PutLe32(e->accessTime, stamp);
  PutLe32(e->createTime, stamp);
  return hpfsCachedWrite(top, buffer.data() + HPFS_SECTOR_BYTES, HPFS_DIRBLOCK_SECTORS);
}

// The control character test must come before strchr, which would find a zero byte at the end of
// its string. The dot is in the set, so the caller exempts the first one by its position.
bool Valid83Char(uint8_t c) {
  if (c >= 128 || c == 127) return true;
  if (c < 32) return false;
  return std::strchr("\"*+,/:;<=>?[\\]|.", c) == nullptr;
}

}  // namespace

// The dot may end the name, so "A." passes, while ".A" fails for its empty base and "A.B.C" for
// its second dot. Lower case letters and spaces are accepted.
bool hpfsIsValid83Name(const char* name) {
  const char* dot = std::strchr(name, '.');
  const size_t base = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
  const size_t ext = dot != nullptr ? std::strlen(dot + 1) : 0;
  if (base < 1 || base > 8 || ext > 3) return false;
  if (dot != nullptr && std::strchr(dot + 1, '.') != nullptr) return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (p != dot && !Valid83Char(static_cast<uint8_t>(*p))) return false;
  return true;
}

// The tag goes before the first dot: "FILE.TXT" becomes "FILE!1.TXT", then "FILE!2.TXT", and "A!9"
// becomes "A!10". A name that came with such an ending is counted on from there. On an error the
// name is unchanged.
KVRET hpfsTagName(char* name, uint32_t size) {
  const size_t length = std::strlen(name);
  const char* dot = std::strchr(name, '.');
  const size_t base = dot != nullptr ? static_cast<size_t>(dot - name) : length;
  size_t tag = base;
  long number = 0;
  for (size_t digits = 2; digits >= 1; --digits) {
    // The length test comes first, so the index cannot fall below the start of a short name.
    if (base < digits + 1 || name[base - digits - 1] != '!') continue;
    bool all = true;
    for (size_t i = base - digits; i < base; ++i)
      all = all && std::isdigit(static_cast<unsigned char>(name[i]));
    if (!all) continue;
    tag = base - digits - 1;
    number = std::strtol(name + base - digits, nullptr, 10);
    break;
  }
  if (number + 1 > 99) return ERR_HPFS_NAME_EXISTS;
  char text[24];
  std::snprintf(text, sizeof text, "!%ld", number + 1);
  const std::string rest(name + base);
  std::string tagged = std::string(name, tag) + text + rest;
  if (tagged.size() + 1 > size || tagged.size() > kMaxName) return ERR_HPFS_PATH_INVALID;
  std::memcpy(name, tagged.c_str(), tagged.size() + 1);
  return KV_OK;
}

// The walk has to deliver a directory before its contents, since EnterDirectory looks each parent
// up in the HPFS tree. The name is settled before any sector is taken, so a bad path or a name out
// of tags costs no space.
KVRET hpfsConvertEntry(const CONVERT_ENTRY& entry) {
  const uint8_t attr = entry.attributes;
  const char* path = entry.path;
  // 1. The source's own structures (the EA file) and the volume label become nothing.
  if (entry.sourceOwn) return KV_OK;
  if ((attr & CONVERT_ATTR_VOLUME) && !(attr & CONVERT_ATTR_DIRECTORY)) return KV_OK;
  // 3. The directory and the name.
  if (path == nullptr || path[0] != '\\') return ERR_HPFS_PATH_INVALID;
  const char* slash = std::strrchr(path, '\\');
  const size_t dirLength = static_cast<size_t>(slash - path);
  if (dirLength + 1 > HPFS_CONVERT_PATH_BYTES || std::strlen(slash + 1) > kMaxName ||
      slash[1] == '\0')
    return ERR_HPFS_PATH_INVALID;
  char directory[HPFS_CONVERT_PATH_BYTES] = {};
  std::memcpy(directory, path, dirLength);
  char name[kMaxName + 1] = {};
  std::snprintf(name, sizeof name, "%s", slash + 1);

  std::vector<uint8_t> d(HPFS_DIRBLOCK_BYTES);
  // 4. and 5.
  KVRET ret = EnterDirectory(directory, d.data());
  Place place{};
  if (ret == KV_OK) ret = Lookup(C().currentTop, name, &place, d.data());
  // 6. A name taken already gets a tag.
  while (ret == KV_OK && place.found) {
    ret = hpfsTagName(name, sizeof name);
    if (ret == KV_OK) ret = Lookup(C().currentTop, name, &place, d.data());
  }
  if (ret != KV_OK) return ret;

  // 2. The fnode's sector, searched forward from the fnode position.
  uint32_t fn = 0;
  // The position is lent to this one search and restored before the error test, so later forward
  // allocations go on from where they were.
  const uint32_t forward = S().forward;
  S().forward = S().fnodePosition;
  ret = hpfsAllocSectors(&fn, 1, kFnodeFlags);
  S().forward = forward;
  if (ret != KV_OK) return ret;

  // 7. The directory entry.
  const bool isDirectory = (attr & CONVERT_ATTR_DIRECTORY) != 0;
  const uint32_t m = static_cast<uint32_t>(std::strlen(name));
  // The fixed 31 bytes plus the name, rounded up to a multiple of 4: 8 characters make 39 and so
  // 40 bytes. A new entry goes into a leaf, so no down pointer is counted.
  const uint32_t length = (m + 34) & ~3u;
  uint8_t de[kMaxEntry] = {};
  HPFS_DIR_ENTRY* h = reinterpret_cast<HPFS_DIR_ENTRY*>(de);
  const uint32_t time = DosTimeToSeconds(entry.dosDate, entry.dosTime);
  const uint32_t size = isDirectory ? 0 : entry.size;
  PutLe16(h->length, static_cast<uint16_t>(length));
  h->attributes = static_cast<uint8_t>((attr & kKeptAttributes) |
                                       (hpfsIsValid83Name(name) ? 0 : kLongNameAttribute));
  PutLe32(h->fnode, fn);
  PutLe32(h->writeTime, time);
  PutLe32(h->accessTime, time);
  PutLe32(h->createTime, time);
  PutLe32(h->fileSize, size);
  h->nameLength = static_cast<uint8_t>(m);
  std::memcpy(de + kEntryFixed, name, m);

  // 8. The fnode.
  uint8_t fnode[HPFS_SECTOR_BYTES] = {};
  HPFS_FNODE* f = reinterpret_cast<HPFS_FNODE*>(fnode);
  PutLe32(f->magic, HPFS_FNODE_MAGIC);
  f->nameLength = static_cast<uint8_t>(m);
  // A long name is cut to what the field holds, while nameLength keeps the full length.
  std::memcpy(f->name, name, std::min<uint32_t>(m, sizeof f->name));
  PutLe32(f->parent, C().currentFnode);
  f->flags = isDirectory ? HPFS_FNODE_DIRECTORY : 0;
  // hpfsStoreEas reads this offset, so it must be set before the call; the ACL length is still 0
  // from the initializer.
  PutLe16(f->eaOffset, HPFS_FNODE_EA_OFFSET);
  PutLe32(f->fileSize, size);
  if (entry.hasEas && C().source != nullptr) {
    const uint8_t* list = nullptr;
    uint32_t listBytes = 0;
    ret = C().source->ReadEas(&list, &listBytes);
    if (ret == KV_OK && list != nullptr)
      ret = hpfsStoreEas(list, listBytes, fnode, fn, de, C().handle);
  }

  // 9. to 11. The directory's top dirblock, or the file's extents.
  if (ret == KV_OK && isDirectory) {
    ret = NewDirectory(fnode, fn, time);
  } else if (ret == KV_OK) {
    std::vector<Run> runs;
    const uint32_t start = entry.firstCluster;
    // A first cluster below the valid range means no data, and BuildTree then gets an empty run
    // list.
    if (start >= CONVERT_FIRST_CLUSTER) ret = ChainRuns(start, size, &runs);
    if (ret == KV_OK) ret = BuildTree(fnode, fn, runs);
  }
  // 12. The fnode, then the entry at its place.
  if (ret == KV_OK) ret = hpfsCachedWrite(fn, fnode, 1);
  uint32_t sector = place.sector;
  uint32_t at = place.offset;
  if (ret == KV_OK) ret = ReadDirblock(sector, d.data());
  // Split moves the block and the place along with the half that holds them, and the room is then
  // tested again in that half.
  while (ret == KV_OK && length + FirstFree(d.data()) > HPFS_DIRBLOCK_BYTES)
    ret = Split(d.data(), &sector, &at, 0);
  if (ret != KV_OK) return ret;
  InsertAt(d.data(), at, de, length);
  return hpfsCachedWrite(sector, d.data(), HPFS_DIRBLOCK_SECTORS);
}
