// The HPFS check and the tree walk that the shrink runs in relocation mode.
#include "engine/hpfs/hpfs_check.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/enapi.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_resize.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/mbr_ondisk.h"
#include "engine/progress.h"

namespace {

// Message-catalogue caption of the check's sub-bar: "Checking current integrity".
constexpr int32_t kCaptionChecking = 1006;
constexpr uint32_t kLoadEnd = 20;
constexpr uint32_t kDone = 100;
// Codes above this one are the check's findings.
constexpr KVRET kLastEngineCode = 1000;

// The reserve: a fiftieth of the volume, at most 4096 sectors.
constexpr uint32_t kReserveDivisor = 50;
constexpr uint32_t kReserveMax = 4096;

// Progress: cancellable every fifth directory, not cancellable again after 150 entries.
constexpr uint32_t kDirectoriesPerCancelPoll = 5;
constexpr uint32_t kEntriesPerPoll = 150;

// The dirblock cache: per entry a flag byte, a u32 sector and the block; 128000 bytes of the
// usable memory stay free.
constexpr uint32_t kCacheEntryBytes = 1 + 4 + HPFS_DIRBLOCK_BYTES;
constexpr uint32_t kCacheMemoryKept = 128000;

// Bounds of the walk on a damaged volume: directory nesting, dirblock tree and allocation
// tree depths.  Real volumes stay far below them.
constexpr uint32_t kMaxDirectoryDepth = 256;
constexpr uint32_t kMaxDirBlockDepth = 32;
constexpr uint32_t kMaxTreeDepth = 8;
// The outside EA list: OS/2 keeps at most 64 KB of EAs per file; more is not read.
constexpr uint32_t kMaxEaListBytes = 65536 + HPFS_SECTOR_BYTES;
// Code pages: the data sectors remembered, and the information sectors followed.
constexpr uint32_t kMaxCodePageData = 256;
constexpr uint32_t kMaxCodePageInfo = 256;

// Fnode fields used here (engine/hpfs/hpfs_ondisk.h has the record).
constexpr uint32_t kFnodeParent = 28;
constexpr uint32_t kFnodeAclLength = 40;
constexpr uint32_t kFnodeEaLength = 44;
constexpr uint32_t kFnodeEaSector = 48;
constexpr uint32_t kFnodeEaInsideLength = 52;
constexpr uint32_t kFnodeEaIsTree = 54;
constexpr uint8_t kEaOutsideTree = 2;
constexpr uint32_t kFnodeFlags = 55;
constexpr uint32_t kFnodeTree = 56;
constexpr uint32_t kFnodeFileSize = 160;
constexpr uint32_t kFnodeEaOffset = 184;

// Allocation sector fields.
constexpr uint32_t kAllocSelf = 4;
constexpr uint32_t kAllocParent = 8;
constexpr uint32_t kAllocTree = 12;
// Tree header fields (from the header) and the entries.
constexpr uint32_t kTreeFree = 4;
constexpr uint32_t kTreeUsed = 5;
constexpr uint32_t kInternalEntryBytes = 8;
constexpr uint32_t kFnodeLeafSlots = 8;
constexpr uint32_t kFnodeInternalSlots = 12;
constexpr uint32_t kAllocLeafSlots = 40;
constexpr uint32_t kAllocInternalSlots = 60;

// Dirblock fields.
constexpr uint32_t kDirParent = 12;
constexpr uint32_t kDirSelf = 16;
constexpr uint32_t kDirEntries = 20;
constexpr uint32_t kEntryFnode = 4;
constexpr uint32_t kEntryHeaderBytes = 31;
constexpr uint32_t kDownPointerBytes = 4;

// Extended-attribute entries: flags, name length, u16 value length, name, a zero, value.
constexpr uint8_t kEaOutside = 0x01;
constexpr uint8_t kEaTree = 0x02;
constexpr uint32_t kEaHeaderBytes = 4;
constexpr uint32_t kEaValueSector = 4;   // inside an outside value: u32 length, u32 sector

// Code-page sectors.
constexpr uint32_t kCpInfoCount = 4;
constexpr uint32_t kCpInfoNext = 12;
constexpr uint32_t kCpEntryDataSector = 8;
constexpr uint32_t kCpInfoMaxEntries =
    (HPFS_SECTOR_BYTES - HPFS_CPINFO_ENTRIES_OFFSET) / HPFS_CPINFO_ENTRY_BYTES;
constexpr uint32_t kHotFixArrays = 3;

// An allocation sector whose parent field is not checked.
constexpr uint32_t kAnyParent = UINT32_MAX;

HPFS_CHECK_FIGURES g_figures{};
// Set when the check reached its accounting (the figures are complete).
bool g_accounted = false;

HPFS_STATE& S() { return g_hpfsState; }

// Who owns what: every sector a structure of the volume names, and the directory band's
// dirblocks the walk reached.  What the bitmaps mark used and nothing owns is what a failed
// operation left behind; a sector named twice makes that unknowable.
class Owners {
 public:
  void Reset(uint32_t sectors, uint32_t bandStart, uint32_t bandBlocks) {
    sectors_ = sectors;
    bandStart_ = bandStart;
    bandBlocks_ = bandBlocks;
    twice_ = false;
    try {
      owned_.assign(sectors / 8 + 1, 0);
      visited_.assign(bandBlocks / 8 + 1, 0);
      valid_ = true;
    } catch (const std::bad_alloc&) {
      Release();
    }
  }
  void Release() {
    valid_ = false;
    std::vector<uint8_t>().swap(owned_);
    std::vector<uint8_t>().swap(visited_);
  }
  void Own(uint32_t first, uint32_t count) {
    if (!valid_) return;
    for (uint64_t s = first; s < uint64_t{first} + count && s < sectors_; ++s) {
      uint8_t& byte = owned_[s / 8];
      const uint8_t bit = static_cast<uint8_t>(1u << (s % 8));
      if (byte & bit) twice_ = true;
      byte |= bit;
    }
  }
  // A dirblock: one of the band is already owned with the band.
  void OwnDirBlock(uint32_t sector) {
    if (!valid_) return;
    if (sector < bandStart_ || sector - bandStart_ >= bandBlocks_ * HPFS_DIRBLOCK_SECTORS) {
      Own(sector, HPFS_DIRBLOCK_SECTORS);
      return;
    }
    const uint32_t block = (sector - bandStart_) / HPFS_DIRBLOCK_SECTORS;
    uint8_t& byte = visited_[block / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (block % 8));
    if ((byte & bit) || (sector - bandStart_) % HPFS_DIRBLOCK_SECTORS != 0) twice_ = true;
    byte |= bit;
  }
  bool Owned(uint32_t s) const { return (owned_[s / 8] >> (s % 8)) & 1u; }
  bool Visited(uint32_t block) const { return (visited_[block / 8] >> (block % 8)) & 1u; }
  bool Usable() const { return valid_ && !twice_; }
  uint32_t BandStart() const { return bandStart_; }
  uint32_t BandBlocks() const { return bandBlocks_; }

 private:
  std::vector<uint8_t> owned_;
  std::vector<uint8_t> visited_;
  uint32_t sectors_ = 0;
  uint32_t bandStart_ = 0;
  uint32_t bandBlocks_ = 0;
  bool valid_ = false;
  bool twice_ = false;
};
Owners g_owners;

// What the last check found used and owned by nothing: sectors outside the directory band and
// dirblocks of the band; set only when they account for every sector the check missed.
struct Unowned {
  bool known = false;
  uint32_t sectors = 0;
  uint32_t dirBlocks = 0;
};
Unowned g_unowned;
// The last check stopped at the bitmap list's entries after the last band (1015).
bool g_listTail = false;

bool DirBlockFree(uint32_t block) { return (S().dirBitmap[block / 8] >> (block % 8)) & 1u; }

// An ACL kept outside the fnode is not walked; its sectors are kept from being taken for
// unowned ones.
constexpr uint32_t kFnodeAclOutsideLength = 32;
constexpr uint32_t kFnodeAclOutsideSector = 36;
void KeepOutsideAcl(const uint8_t* f) {
  const uint32_t length = GetLe32(f + kFnodeAclOutsideLength);
  if (length != 0)
    g_owners.Own(GetLe32(f + kFnodeAclOutsideSector),
                 (length + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES);
}

// hpfsCheckUsed for a system structure: anything but 0 is the given code.
KVRET Used(uint32_t first, uint32_t count, KVRET code) {
  return hpfsCheckUsed(first, count) == KV_OK ? KV_OK : code;
}

uint32_t Le32(const uint8_t* p, uint32_t offset) { return GetLe32(p + offset); }

// One extent of EA data: `count` sectors from `disk`.
struct Extent {
  uint32_t disk;
  uint32_t count;
};

// The used dirblocks of the directory band, read before the walk.
class DirBlockCache {
 public:
  KVRET Load(KVHANDLE handle);
  // The dirblock at `sector` into `out` (2048 bytes), from the cache or the disk.
  KVRET Get(KVHANDLE handle, uint32_t sector, uint8_t* out) const;
  void Release() {
    std::vector<uint32_t>().swap(sectors_);
    std::vector<uint8_t>().swap(blocks_);
  }

 private:
  std::vector<uint32_t> sectors_;
  std::vector<uint8_t> blocks_;
};

KVRET DirBlockCache::Load(KVHANDLE handle) {
  Release();
  const HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t start = GetLe32(sb.dirBandStart);
  const uint32_t blocks = std::min<uint32_t>(GetLe32(sb.dirBandSectors) / HPFS_DIRBLOCK_SECTORS,
                                             HPFS_BITMAP_BYTES * 8);
  const uint32_t used = blocks - CountSetBits(S().dirBitmap.data(), 0, blocks);
  const uint32_t memory = kvQueryCoreOpt();
  if (memory <= kCacheMemoryKept) return KV_OK;
  const uint64_t bytes = std::min<uint64_t>(uint64_t{used} * kCacheEntryBytes,
                                            memory - kCacheMemoryKept);
  const uint32_t n = static_cast<uint32_t>(bytes / kCacheEntryBytes);
  if (n <= 1) return KV_OK;
  try {
    sectors_.reserve(n);
    blocks_.resize(size_t{n} * HPFS_DIRBLOCK_BYTES);
  } catch (const std::bad_alloc&) {
    Release();
    return KV_OK;   // the walk reads every dirblock itself
  }
  for (uint32_t bit = 0; bit < blocks && sectors_.size() < n; ++bit)
    if (!((S().dirBitmap[bit / 8] >> (bit % 8)) & 1u))
      sectors_.push_back(start + bit * HPFS_DIRBLOCK_SECTORS);
  // Runs of consecutive dirblocks are read with one read each.
  for (size_t i = 0; i < sectors_.size();) {
    size_t j = i + 1;
    while (j < sectors_.size() && sectors_[j] == sectors_[j - 1] + HPFS_DIRBLOCK_SECTORS) ++j;
    if (kvLogRead(handle, sectors_[i], &blocks_[i * HPFS_DIRBLOCK_BYTES],
                  static_cast<uint32_t>(j - i) * HPFS_DIRBLOCK_SECTORS) != KV_OK) {
      Release();
      return ERR_HPFS_DIR_CACHE;
    }
    i = j;
  }
  return KV_OK;
}

KVRET DirBlockCache::Get(KVHANDLE handle, uint32_t sector, uint8_t* out) const {
  if (!sectors_.empty() && sector >= sectors_.front() && sector <= sectors_.back()) {
    const auto at = std::lower_bound(sectors_.begin(), sectors_.end(), sector);
    if (at != sectors_.end() && *at == sector) {
      std::memcpy(out, &blocks_[size_t(at - sectors_.begin()) * HPFS_DIRBLOCK_BYTES],
                  HPFS_DIRBLOCK_BYTES);
      return KV_OK;
    }
  }
  return hpfsRelocationRead(handle, sector, out, HPFS_DIRBLOCK_SECTORS);
}

// The fnodes of one dirblock's entries, read before its entries are examined.
class FnodePrefetch {
 public:
  KVRET Load(KVHANDLE handle, std::vector<uint32_t> wanted, uint32_t volumeSectors);
  // The fnode read for `sector`, or null when it could not be read.
  uint8_t* Find(uint32_t sector);

 private:
  std::vector<uint32_t> sectors_;
  std::vector<uint8_t> data_;
};

KVRET FnodePrefetch::Load(KVHANDLE handle, std::vector<uint32_t> wanted, uint32_t volumeSectors) {
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Sectors outside the volume are never read; their entries fail when examined.
  wanted.erase(std::remove_if(wanted.begin(), wanted.end(),
                              [volumeSectors](uint32_t s) { return s >= volumeSectors; }),
               wanted.end());
  try {
    data_.resize(wanted.size() * HPFS_SECTOR_BYTES);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  sectors_ = std::move(wanted);
  for (size_t i = 0; i < sectors_.size();) {
    size_t j = i + 1;
    while (j < sectors_.size() && sectors_[j] == sectors_[j - 1] + 1) ++j;
    if (hpfsRelocationRead(handle, sectors_[i], &data_[i * HPFS_SECTOR_BYTES],
                           static_cast<uint32_t>(j - i)) != KV_OK) {
      // One at a time, so that one unreadable fnode fails only its own entry.
      for (size_t k = i; k < j; ++k)
        if (hpfsRelocationRead(handle, sectors_[k], &data_[k * HPFS_SECTOR_BYTES], 1) != KV_OK)
          sectors_[k] = UINT32_MAX;
    }
    i = j;
  }
  return KV_OK;
}

uint8_t* FnodePrefetch::Find(uint32_t sector) {
  const auto at = std::lower_bound(sectors_.begin(), sectors_.end(), sector);
  if (at == sectors_.end() || *at != sector) return nullptr;
  return &data_[size_t(at - sectors_.begin()) * HPFS_SECTOR_BYTES];
}

// A directory entry in a dirblock buffer, its bounds checked.
struct Entry {
  uint32_t offset;
  uint32_t length;
  uint8_t flags;
  uint8_t attributes;
  uint32_t fnode;
  uint32_t size;
  uint32_t eaSize;
  uint8_t nameLength;
  const char* name;
  bool special() const { return flags & HPFS_DIRENT_SPECIAL; }
  bool end() const { return flags & HPFS_DIRENT_END; }
  bool down() const { return flags & HPFS_DIRENT_DOWN; }
  bool directory() const { return attributes & HPFS_ATTR_DIRECTORY; }
  uint32_t downOffset() const { return offset + length - kDownPointerBytes; }
};

// The entries of a dirblock up to and with its end entry; 1037 when one is malformed.
KVRET ParseEntries(const uint8_t* block, std::vector<Entry>* entries) {
  entries->clear();
  uint32_t o = kDirEntries;
  for (;;) {
    if (o + kEntryHeaderBytes + 1 > HPFS_DIRBLOCK_BYTES) return ERR_HPFS_DIR_ENTRY;
    const HPFS_DIR_ENTRY* d = reinterpret_cast<const HPFS_DIR_ENTRY*>(block + o);
    Entry e{};
    e.offset = o;
    e.length = GetLe16(d->length);
    e.flags = d->flags;
    e.attributes = d->attributes;
    e.fnode = GetLe32(d->fnode);
    e.size = GetLe32(d->fileSize);
    e.eaSize = GetLe32(d->eaSize);
    e.nameLength = d->nameLength;
    e.name = d->name;
    if (e.length == 0) {
      DPRINTF("Dir entry is corrupt\n");
      return ERR_HPFS_DIR_ENTRY;
    }
    const uint32_t need = kEntryHeaderBytes + e.nameLength + (e.down() ? kDownPointerBytes : 0);
    if (e.length < need || o + e.length > HPFS_DIRBLOCK_BYTES) return ERR_HPFS_DIR_ENTRY;
    entries->push_back(e);
    if (e.end()) return KV_OK;
    o += e.length;
  }
}

class Walker {
 public:
  Walker(KVPARTITION* partition, KVHANDLE handle, uint32_t flags, PROGRESS* level,
         uint32_t estimate)
      : partition_(partition), handle_(handle), flags_(flags), level_(level),
        estimate_(estimate), sectors_(S().SectorsOnVol()),
        relocating_(S().relocationMode),
        repairing_(relocating_ || (flags & HPFS_CHECK_REPAIR) != 0) {}
  KVRET Run(uint32_t rootFnode, const uint8_t* rootCopy);

 private:
  KVRET Directory(uint32_t fnode, uint8_t* f, const HPFS_PARENT_REF& parent, uint32_t expected,
                  const std::string& path, uint32_t depth);
  KVRET ScanDirBlock(uint32_t sector, uint8_t* block, uint32_t dirFnode,
                     const std::string& path, uint32_t dirDepth, uint32_t level);
  KVRET GetDirBlock(const HPFS_PARENT_REF& parent, uint32_t* sector, uint8_t* block,
                    uint32_t expectedParent, bool rootTop);
  KVRET File(const Entry& e, uint8_t* block, uint32_t blockSector, uint32_t dirFnode,
             uint8_t* f);
  KVRET CheckEas(uint32_t fnode, uint8_t* f);
  KVRET WalkEaEntries(uint8_t* base, uint32_t start, uint32_t length,
                      const std::vector<Extent>* runs, uint32_t fnode);
  KVRET WalkEaValue(uint8_t* data, uint32_t pointer, const std::vector<Extent>* runs,
                    uint32_t fnode, uint8_t* eaFlags);
  KVRET Tree(uint8_t* node, uint32_t nodeSector, bool nodeIsFnode, bool ea, uint32_t* counted,
             std::vector<Extent>* runs, uint32_t depth);
  KVRET AllocSector(const HPFS_PARENT_REF& holder, uint32_t expectedParent, bool ea,
                    uint8_t* out, uint32_t* sector);
  KVRET Rewrite(uint32_t sector, const uint8_t* bytes, uint32_t count) {
    return hpfsRelocationWrite(handle_, sector, bytes, count);
  }
  KVRET Tick(bool directory);

  KVPARTITION* partition_;
  KVHANDLE handle_;
  uint32_t flags_;
  PROGRESS* level_;
  uint32_t estimate_;
  uint32_t sectors_;
  bool relocating_;
  bool repairing_;   // back pointers are rewritten instead of reported
  DirBlockCache cache_;
  std::vector<uint8_t> visited_;   // directory fnodes already walked, one bit per sector
  uint32_t directoryTicks_ = 0;
  uint32_t entryTicks_ = 0;
  uint8_t rootCopy_[HPFS_SECTOR_BYTES];
};

KVRET Walker::Tick(bool directory) {
  KVRET ret = KV_OK;
  if (directory) {
    if (++directoryTicks_ % kDirectoriesPerCancelPoll == 0) ret = level_->EnableCancel();
  } else if (++entryTicks_ >= kEntriesPerPoll) {
    entryTicks_ = 0;
    ret = level_->DisableCancel();
  }
  if (ret != KV_OK) return ret;
  const uint32_t done = g_figures.progressDirectories + g_figures.progressFiles;
  return level_->Update(estimate_ != 0 ? std::min(done, estimate_) : 0,
                        estimate_ != 0 ? estimate_ : 1);
}

KVRET Walker::Run(uint32_t rootFnode, const uint8_t* rootCopy) {
  KVRET ret = relocating_ ? KV_OK : cache_.Load(handle_);
  if (ret != KV_OK) return ret;
  try {
    visited_.assign(sectors_ / 8 + 1, 0);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  std::memcpy(rootCopy_, rootCopy, HPFS_SECTOR_BYTES);
  const HPFS_PARENT_REF superRef{S().super, HPFS_SUPER_SECTOR, 1,
                                 static_cast<uint32_t>(offsetof(HPFS_SUPER_BLOCK, rootFnode))};
  const char letter = partition_->letter != 0 ? partition_->letter : NO_LETTER;
  if (relocating_) hpfsRelocationHold();
  ret = Directory(rootFnode, rootCopy_, superRef, UINT32_MAX, std::string(1, letter) + ":\\", 0);
  if (relocating_) ret = hpfsRelocationRelease(handle_, ret);
  cache_.Release();
  return ret;
}

// `expected` is the parent the fnode must name; UINT32_MAX for the root, which names itself.
KVRET Walker::Directory(uint32_t fnode, uint8_t* f, const HPFS_PARENT_REF& parent,
                        uint32_t expected, const std::string& path, uint32_t depth) {
  if (flags_ & HPFS_CHECK_LIST_DIRS) DPRINTF("Dir: %s\n", path.c_str());
  ++g_figures.directories;
  ++g_figures.progressDirectories;
  KVRET ret = Tick(true);
  if (ret != KV_OK) return ret;
  if (relocating_) {
    ret = hpfsRelocateFnode(handle_, parent, &fnode, f);
    if (ret != KV_OK) {
      DPRINTF("\n  Could not finish shrinking this partition.  You must bootup OS/2\n");
      DPRINTF("  and run 'CHKDSK /F' on this partition.\n");
      return ret;
    }
  }
  const bool root = expected == UINT32_MAX;
  if (root) expected = fnode;
  // A directory reached twice (an entry naming the root, or a damaged tree) is not walked
  // again: the walk would never end.
  if (fnode >= sectors_ || (visited_[fnode / 8] >> (fnode % 8)) & 1u) {
    DPRINTF("\n  Error in Dir: %s\n", path.c_str());
    return ERR_HPFS_DIR_ENTRY;
  }
  visited_[fnode / 8] |= static_cast<uint8_t>(1u << (fnode % 8));
  g_owners.Own(fnode, 1);
  KeepOutsideAcl(f);
  if (!(f[kFnodeFlags] & HPFS_FNODE_DIRECTORY)) {
    DPRINTF("Fnode at sector %lu should be flagged as DIR\n", static_cast<unsigned long>(fnode));
    if (Le32(f, kFnodeParent) == fnode) {
      DPRINTF("  fnode with wrong flag is root -- probably trashed by CHKDSK!\n");
    } else {
      DPRINTF("\n  Error in Dir: %s\n", path.c_str());
      return ERR_HPFS_NOT_DIR;
    }
  }
  if (Le32(f, kFnodeParent) != expected) {
    if (!repairing_) {
      DPRINTF("\n  Error in Dir: %s\n", path.c_str());
      return ERR_HPFS_FNODE_PARENT;
    }
    PutLe32(f + kFnodeParent, expected);
    ret = Rewrite(fnode, f, 1);
    if (ret != KV_OK) return ret;
  }
  ret = CheckEas(fnode, f);
  if (ret == KV_OK && (f[kFnodeTree] & HPFS_TREE_INTERNAL)) ret = ERR_HPFS_DIR_TREE_NODE;
  if (ret != KV_OK) {
    DPRINTF("\n  Error in Dir: %s\n", path.c_str());
    return ret;
  }
  std::vector<uint8_t> block(HPFS_DIRBLOCK_BYTES);
  uint32_t top = Le32(f, HPFS_FNODE_DIR_TOP_OFFSET);
  const HPFS_PARENT_REF fnodeRef{f, fnode, 1, HPFS_FNODE_DIR_TOP_OFFSET};
  ret = GetDirBlock(fnodeRef, &top, block.data(), fnode, root);
  if (ret != KV_OK) return ret;
  if (root) g_figures.rootDirBlock = top;
  return ScanDirBlock(top, block.data(), fnode, path, depth, 0);
}

// Reads the dirblock at *sector (named at `parent`), offers it to the relocation and checks
// its signature, own sector and parent (rewritten in relocation mode).
KVRET Walker::GetDirBlock(const HPFS_PARENT_REF& parent, uint32_t* sector, uint8_t* block,
                          uint32_t expectedParent, bool rootTop) {
  g_figures.dirBlockSectors += HPFS_DIRBLOCK_SECTORS;
  if (*sector >= sectors_ || sectors_ - *sector < HPFS_DIRBLOCK_SECTORS)
    return ERR_HPFS_DIRBLOCK;
  KVRET ret = cache_.Get(handle_, *sector, block);
  if (ret != KV_OK) return ret;
  if (relocating_) {
    ret = hpfsRelocateDirBlock(handle_, parent, sector, block, rootTop);
    if (ret != KV_OK) return ret;
  }
  if (Le32(block, 0) != HPFS_DIRBLOCK_MAGIC || Le32(block, kDirSelf) != *sector)
    return ERR_HPFS_DIRBLOCK;
  g_owners.OwnDirBlock(*sector);
  if (Le32(block, kDirParent) != expectedParent) {
    if (!repairing_) return ERR_HPFS_DIRBLOCK;
    PutLe32(block + kDirParent, expectedParent);
    ret = Rewrite(*sector, block, HPFS_DIRBLOCK_SECTORS);
  }
  return ret;
}

KVRET Walker::ScanDirBlock(uint32_t sector, uint8_t* block, uint32_t dirFnode,
                           const std::string& path, uint32_t dirDepth, uint32_t level) {
  std::vector<Entry> entries;
  KVRET ret = ParseEntries(block, &entries);
  if (ret != KV_OK) return ret;
  FnodePrefetch prefetch;
  {
    std::vector<uint32_t> wanted;
    for (const Entry& e : entries)
      if (!e.special() && !e.end()) wanted.push_back(e.fnode);
    ret = prefetch.Load(handle_, std::move(wanted), sectors_);
    if (ret != KV_OK) return ret;
  }
  for (const Entry& e : entries) {
    if (e.special() || e.end()) continue;
    const char* open = e.directory() ? "[" : "";
    const char* close = e.directory() ? "]" : "";
    const char* eas = e.eaSize != 0 ? "<HAS EAs>" : "";
    if (flags_ & HPFS_CHECK_LIST_ENTRIES) {
      const HPFS_DIR_ENTRY* d = reinterpret_cast<const HPFS_DIR_ENTRY*>(block + e.offset);
      DPRINTF("  %s%.*s%s  Fl: %02x  At: %02x  Fn: %08lx  Size: %lu %s\n", open,
              static_cast<int>(e.nameLength), e.name, close, e.flags, e.attributes,
              static_cast<unsigned long>(e.fnode), static_cast<unsigned long>(e.size), eas);
      DPRINTF("    Create: %08lx  Mod: %08lx  Access: %08lx\n",
              static_cast<unsigned long>(GetLe32(d->createTime)),
              static_cast<unsigned long>(GetLe32(d->writeTime)),
              static_cast<unsigned long>(GetLe32(d->accessTime)));
    }
    g_figures.eaBytes += e.eaSize;
    if (e.directory()) continue;
    ++g_figures.files;
    ++g_figures.progressFiles;
    g_figures.fileBytes += e.size;
    ret = Tick(false);
    if (ret == KV_OK) ret = File(e, block, sector, dirFnode, prefetch.Find(e.fnode));
    if (ret != KV_OK) {
      DPRINTF("\n  Error: %s%.*s%s  Fnode: %08lx  Size: %lu %s\n", path.c_str(),
              static_cast<int>(e.nameLength), e.name, "",
              static_cast<unsigned long>(Le32(block, e.offset + kEntryFnode)),
              static_cast<unsigned long>(e.size), eas);
      return ret;
    }
  }
  for (const Entry& e : entries) {
    if (!e.special() || Le32(block, e.offset + kEntryFnode) == dirFnode) continue;
    if (repairing_) {
      PutLe32(block + e.offset + kEntryFnode, dirFnode);
      ret = Rewrite(sector, block, HPFS_DIRBLOCK_SECTORS);
      if (ret != KV_OK) return ret;
    } else {
      DPRINTF("HpfsScanDir: lsnFnode of first dir entry bad -- known IBM OS/2 CHKDSK bug!\n");
      DPRINTF("   Path: %s\n", path.c_str());
    }
  }
  for (const Entry& e : entries) {
    if (e.down()) {
      if (level + 1 > kMaxDirBlockDepth) return ERR_HPFS_DIRBLOCK;
      std::vector<uint8_t> child(HPFS_DIRBLOCK_BYTES);
      uint32_t childSector = Le32(block, e.downOffset());
      const HPFS_PARENT_REF ref{block, sector, HPFS_DIRBLOCK_SECTORS, e.downOffset()};
      ret = GetDirBlock(ref, &childSector, child.data(), sector, false);
      if (ret == KV_OK)
        ret = ScanDirBlock(childSector, child.data(), dirFnode, path, dirDepth, level + 1);
      if (ret != KV_OK) return ret;
    }
    if (e.special() || e.end() || !e.directory()) continue;
    const std::string childPath = path + std::string(e.name, e.nameLength) + "\\";
    const uint32_t childFnode = Le32(block, e.offset + kEntryFnode);
    uint8_t* f = prefetch.Find(childFnode);
    if (f == nullptr) {
      DPRINTF("\n  Error in Dir: %s\n", childPath.c_str());
      return ERR_HPFS_DIR_READ;
    }
    if (dirDepth + 1 > kMaxDirectoryDepth) return ERR_HPFS_DIR_ENTRY;
    const HPFS_PARENT_REF ref{block, sector, HPFS_DIRBLOCK_SECTORS, e.offset + kEntryFnode};
    ret = Directory(childFnode, f, ref, dirFnode, childPath, dirDepth + 1);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET Walker::File(const Entry& e, uint8_t* block, uint32_t blockSector, uint32_t dirFnode,
                   uint8_t* f) {
  if (f == nullptr) return ERR_HPFS_DIR_READ;
  uint32_t fnode = e.fnode;
  KVRET ret = KV_OK;
  if (relocating_) {
    const HPFS_PARENT_REF ref{block, blockSector, HPFS_DIRBLOCK_SECTORS, e.offset + kEntryFnode};
    ret = hpfsRelocateFnode(handle_, ref, &fnode, f);
    if (ret != KV_OK) return ret;
  }
  g_owners.Own(fnode, 1);
  KeepOutsideAcl(f);
  if (Le32(f, kFnodeParent) != dirFnode) {
    if (!repairing_) return ERR_HPFS_FNODE_PARENT;
    PutLe32(f + kFnodeParent, dirFnode);
    ret = Rewrite(fnode, f, 1);
    if (ret != KV_OK) return ret;
  }
  ret = CheckEas(fnode, f);
  if (ret != KV_OK) {
    DPRINTF("Error #%ld in EA\n", static_cast<long>(ret));
    return ret;
  }
  uint32_t counted = 0;
  ret = Tree(f, fnode, true, false, &counted, nullptr, 0);
  const uint32_t size = Le32(f, kFnodeFileSize);
  const uint32_t needed =
      static_cast<uint32_t>((uint64_t{size} + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES);
  if (ret == KV_OK && counted != needed) ret = ERR_HPFS_FILE_SIZE;
  if (ret != KV_OK) {
    DPRINTF("Error #%ld in data allocation\n", static_cast<long>(ret));
    return ret;
  }
  g_figures.fileDataSectors += counted;
  return KV_OK;
}

// The free + used count a tree header must carry.
uint32_t TreeSlots(bool nodeIsFnode, bool internal) {
  if (nodeIsFnode) return internal ? kFnodeInternalSlots : kFnodeLeafSlots;
  return internal ? kAllocInternalSlots : kAllocLeafSlots;
}

bool HeaderCountRight(const uint8_t* header, bool nodeIsFnode) {
  const bool internal = header[0] & HPFS_TREE_INTERNAL;
  return uint32_t{header[kTreeFree]} + header[kTreeUsed] == TreeSlots(nodeIsFnode, internal);
}

// The allocation sector named at `holder` (in an fnode, an allocation sector or EA data):
// read, header count, relocation, parent, signature and own sector.
KVRET Walker::AllocSector(const HPFS_PARENT_REF& holder, uint32_t expectedParent, bool ea,
                          uint8_t* out, uint32_t* sector) {
  *sector = Le32(holder.buffer, holder.offset);
  if (ea) ++g_figures.eaAllocSectors;
  else ++g_figures.dataAllocSectors;
  if (*sector >= sectors_) return ERR_HPFS_ALLOC_SECTOR;
  KVRET ret = hpfsRelocationRead(handle_, *sector, out, 1);
  if (ret != KV_OK) return ret;
  if (!HeaderCountRight(out + kAllocTree, false)) return ERR_HPFS_ALLOC_COUNT;
  if (relocating_) {
    ret = hpfsRelocateAllocSector(handle_, holder, sector, out);
    if (ret != KV_OK) return ret;
  }
  if (expectedParent != kAnyParent && Le32(out, kAllocParent) != expectedParent) {
    if (!repairing_) return ERR_HPFS_ALLOC_PARENT;
    PutLe32(out + kAllocParent, expectedParent);
    ret = Rewrite(*sector, out, 1);
    if (ret != KV_OK) return ret;
  }
  if (Le32(out, 0) != HPFS_ALLOC_MAGIC || Le32(out, kAllocSelf) != *sector)
    return ERR_HPFS_ALLOC_SECTOR;
  g_owners.Own(*sector, 1);
  return KV_OK;
}

// The allocation tree in `node` (an fnode or an allocation sector at `nodeSector`): the
// extents follow one another in file order and are used; *counted grows by their sectors.
KVRET Walker::Tree(uint8_t* node, uint32_t nodeSector, bool nodeIsFnode, bool ea,
                   uint32_t* counted, std::vector<Extent>* runs, uint32_t depth) {
  const uint32_t headerAt = nodeIsFnode ? kFnodeTree : kAllocTree;
  uint8_t* header = node + headerAt;
  if (depth > kMaxTreeDepth || !HeaderCountRight(header, nodeIsFnode)) return ERR_HPFS_ALLOC_COUNT;
  KVRET ret = KV_OK;
  if (relocating_ && !(header[0] & HPFS_TREE_INTERNAL)) {
    bool becameInternal = false;
    ret = hpfsRelocateExtents(handle_, nodeSector, node, nodeIsFnode, &becameInternal);
    if (ret != KV_OK) return ret;
    // A leaf split into two (becameInternal) is walked as the internal node it now is.
    if ((becameInternal && !(header[0] & HPFS_TREE_INTERNAL)) ||
        !HeaderCountRight(header, nodeIsFnode))
      return ERR_HPFS_ALLOC_COUNT;
  }
  const uint8_t* entries = header + HPFS_TREE_HEADER_BYTES;
  const uint32_t used = header[kTreeUsed];
  if (!(header[0] & HPFS_TREE_INTERNAL)) {
    for (uint32_t i = 0; i < used; ++i) {
      const uint8_t* e = entries + i * HPFS_TREE_LEAF_BYTES;
      const uint32_t fileSector = GetLe32(e);
      const uint32_t count = GetLe32(e + 4);
      const uint32_t disk = GetLe32(e + 8);
      if (fileSector != *counted) return ERR_HPFS_ALLOC_ORDER;
      ret = hpfsCheckUsed(disk, count);
      if (ret != KV_OK) return ret;
      g_owners.Own(disk, count);
      *counted += count;
      if (runs != nullptr) runs->push_back({disk, count});
    }
    return KV_OK;
  }
  std::vector<uint8_t> child(HPFS_SECTOR_BYTES);
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t pointer = headerAt + HPFS_TREE_HEADER_BYTES + i * kInternalEntryBytes + 4;
    uint32_t childSector = 0;
    ret = AllocSector({node, nodeSector, 1, pointer}, nodeSector, ea, child.data(), &childSector);
    if (ret == KV_OK) ret = Tree(child.data(), childSector, false, ea, counted, runs, depth + 1);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

KVRET Walker::CheckEas(uint32_t fnode, uint8_t* f) {
  KVRET ret = KV_OK;
  uint32_t length = Le32(f, kFnodeEaLength);
  std::vector<Extent> runs;
  std::vector<uint8_t> allocCopy(HPFS_SECTOR_BYTES);
  if (f[kFnodeEaIsTree] == kEaOutsideTree) {
    const uint32_t a = Le32(f, kFnodeEaSector);
    if (hpfsCheckUsed(a, 1) != KV_OK) return ERR_HPFS_SYSTEM_FREE;
    uint32_t sector = 0;
    ret = AllocSector({f, fnode, 1, kFnodeEaSector}, fnode, true, allocCopy.data(), &sector);
    if (ret != KV_OK) return ret;
    uint32_t counted = 0;
    ret = Tree(allocCopy.data(), sector, false, true, &counted, &runs, 0);
    if (ret != KV_OK) return ret;
    g_figures.eaSectors += counted;
  } else if (length != 0) {
    if (relocating_) {
      bool again = false;
      ret = hpfsRelocateEaRun(handle_, fnode, f, &again);
      if (ret != KV_OK) return ret;
      if (again) return CheckEas(fnode, f);
    }
    length = Le32(f, kFnodeEaLength);
    const uint32_t first = Le32(f, kFnodeEaSector);
    const uint32_t count =
        static_cast<uint32_t>((uint64_t{length} + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES);
    ret = Used(first, count, ERR_HPFS_SYSTEM_FREE);
    if (ret != KV_OK) return ret;
    g_figures.eaSectors += count;
    g_owners.Own(first, count);
    runs.push_back({first, count});
  }
  // The entries kept inside the fnode.
  const uint32_t insideAt = uint32_t{GetLe16(f + kFnodeEaOffset)} + GetLe16(f + kFnodeAclLength);
  const uint32_t inside = GetLe16(f + kFnodeEaInsideLength);
  if (inside != 0) {
    if (insideAt < kFnodeEaOffset || insideAt + inside > HPFS_SECTOR_BYTES) {
      DPRINTF("EAs of fnode %lu lie outside it\n", static_cast<unsigned long>(fnode));
    } else {
      ret = WalkEaEntries(f, insideAt, inside, nullptr, fnode);
      if (ret != KV_OK) return ret;
    }
  }
  if (runs.empty() || length == 0) return KV_OK;
  // The entries kept outside, read in file order.
  const uint32_t bytes = std::min(length, kMaxEaListBytes);
  const uint32_t sectorsWanted = (bytes + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES;
  std::vector<uint8_t> data(size_t{sectorsWanted} * HPFS_SECTOR_BYTES);
  std::vector<Extent> read;
  uint32_t at = 0;
  for (const Extent& r : runs) {
    if (at >= sectorsWanted) break;
    const uint32_t n = std::min(r.count, sectorsWanted - at);
    ret = hpfsRelocationRead(handle_, r.disk, &data[size_t{at} * HPFS_SECTOR_BYTES], n);
    if (ret != KV_OK) return ret;
    read.push_back({r.disk, n});
    at += n;
  }
  return WalkEaEntries(data.data(), 0, std::min(bytes, at * HPFS_SECTOR_BYTES), &read, fnode);
}

// The disk sector of byte `at` of EA data read from `runs`; UINT32_MAX past them.
uint32_t EaDataSector(const std::vector<Extent>& runs, uint32_t at) {
  uint32_t fileSector = at / HPFS_SECTOR_BYTES;
  for (const Extent& r : runs) {
    if (fileSector < r.count) return r.disk + fileSector;
    fileSector -= r.count;
  }
  return UINT32_MAX;
}

// The EA entries of `base` from `start` (`length` bytes; inside the fnode when `runs` is null,
// else read from those runs): every value stored outside is used and offered to the
// relocation.
KVRET Walker::WalkEaEntries(uint8_t* data, uint32_t start, uint32_t length,
                            const std::vector<Extent>* runs, uint32_t fnode) {
  uint32_t o = start;
  length += start;
  while (o + kEaHeaderBytes <= length) {
    const uint32_t nameLength = data[o + 1];
    const uint32_t valueLength = GetLe16(data + o + 2);
    const uint32_t size = kEaHeaderBytes + nameLength + 1 + valueLength;
    if (o + size > length) {
      DPRINTF("EA list of fnode %lu runs past its end\n", static_cast<unsigned long>(fnode));
      return KV_OK;
    }
    if ((data[o] & kEaOutside) && valueLength >= 2 * sizeof(uint32_t)) {
      const uint32_t value = o + kEaHeaderBytes + nameLength + 1;
      KVRET ret = WalkEaValue(data, value, runs, fnode, data + o);
      if (ret != KV_OK) return ret;
    }
    o += size;
  }
  return KV_OK;
}

// One value stored outside: u32 length and u32 sector at `value` inside `data`.
KVRET Walker::WalkEaValue(uint8_t* data, uint32_t value, const std::vector<Extent>* runs,
                          uint32_t fnode, uint8_t* eaFlags) {
  const uint32_t pointer = value + kEaValueSector;
  // The holder: the fnode, or the sector of the EA run that holds the pointer.
  HPFS_PARENT_REF holder{data, fnode, 1, pointer};
  if (runs != nullptr) {
    const uint32_t sectorAt = pointer / HPFS_SECTOR_BYTES * HPFS_SECTOR_BYTES;
    holder.buffer = data + sectorAt;
    holder.sector = EaDataSector(*runs, pointer);
    holder.offset = pointer - sectorAt;
    if (holder.offset + sizeof(uint32_t) > HPFS_SECTOR_BYTES) {
      // The pointer straddles two sectors: both are written, which needs them side by side.
      holder.sectors = 2;
      if (relocating_ && EaDataSector(*runs, sectorAt + HPFS_SECTOR_BYTES) != holder.sector + 1)
        return ERR_HPFS_CANNOT_ALLOCATE;
    }
  }
  KVRET ret = KV_OK;
  // A value is examined again once, after the relocation made it a tree.
  for (uint32_t pass = 0; pass < 2; ++pass) {
    const uint32_t length = GetLe32(data + value);
    const uint32_t sector = GetLe32(data + pointer);
    if (*eaFlags & kEaTree) {
      if (hpfsCheckUsed(sector, 1) != KV_OK) return ERR_HPFS_SYSTEM_FREE;
      std::vector<uint8_t> alloc(HPFS_SECTOR_BYTES);
      uint32_t allocSector = 0;
      // A value's tree names the EA data's sector as its parent; the check leaves that field
      // as the disk has it, the relocation sets it.
      ret = AllocSector(holder, relocating_ ? holder.sector : kAnyParent, true, alloc.data(),
                        &allocSector);
      if (ret != KV_OK) return ret;
      uint32_t counted = 0;
      ret = Tree(alloc.data(), allocSector, false, true, &counted, nullptr, 0);
      if (ret == KV_OK) g_figures.eaSectors += counted;
      return ret;
    }
    const uint32_t count =
        static_cast<uint32_t>((uint64_t{length} + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES);
    if (count == 0) return KV_OK;
    ret = Used(sector, count, ERR_HPFS_SYSTEM_FREE);
    if (ret != KV_OK || !relocating_) break;
    bool again = false;
    ret = hpfsRelocateEaValue(handle_, holder, runs == nullptr, &again);
    if (ret != KV_OK || !again) break;
  }
  if (ret == KV_OK) {
    const uint32_t count = static_cast<uint32_t>(
        (uint64_t{GetLe32(data + value)} + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES);
    g_figures.eaSectors += count;
    g_owners.Own(GetLe32(data + pointer), count);
  }
  return ret;
}

// ---- System structures ---------------------------------------------------------------------

KVRET CheckSuperAndSystem(KVHANDLE handle, uint8_t* root) {
  HPFS_STATE& st = S();
  const HPFS_SUPER_BLOCK& sb = st.Super();
  const uint32_t sectors = st.SectorsOnVol();
  if (st.Boot().bpb.totalSectors32.Get() < sectors || GetLe32(sb.magic1) != HPFS_SUPER_MAGIC1 ||
      GetLe32(sb.magic2) != HPFS_SUPER_MAGIC2)
    return ERR_HPFS_SUPER;
  g_figures.totalSectors = sectors;
  g_figures.systemSectors = HPFS_FIXED_SECTORS;
  if (sb.version != HPFS_VERSION ||
      (sb.funcVersion != HPFS_FUNC_VERSION_SMALL && sb.funcVersion != HPFS_FUNC_VERSION_LARGE &&
       sb.funcVersion != HPFS_FUNC_VERSION_KEPT))
    return ERR_HPFS_VERSION;
  const bool large = sectors > HPFS_SECTORS_PER_LIST_BLOCK;
  if ((sb.funcVersion == HPFS_FUNC_VERSION_SMALL && large) ||
      (sb.funcVersion == HPFS_FUNC_VERSION_LARGE && !large))
    DPRINTF("OS/2 quirk: FuncVersion is %d, should be %d for partition with %lu sects!\n",
            sb.funcVersion, large ? HPFS_FUNC_VERSION_LARGE : HPFS_FUNC_VERSION_SMALL,
            static_cast<unsigned long>(sectors));

  // The bitmap list and the band bitmaps it names.
  const uint32_t listSectors = HpfsBitmapListSectors(sectors);
  const uint32_t list = GetLe32(sb.bitmapList);
  std::vector<uint8_t> entries(size_t{listSectors} * HPFS_SECTOR_BYTES);
  if (list >= sectors || sectors - list < listSectors ||
      kvLogRead(handle, list, entries.data(), listSectors) != KV_OK)
    return ERR_HPFS_SYSTEM_READ;
  KVRET ret = Used(list, listSectors, ERR_HPFS_SYSTEM_FREE);
  if (ret != KV_OK) return ret;
  g_figures.systemSectors += listSectors;
  g_owners.Own(list, listSectors);
  const uint32_t slots = listSectors * HPFS_SECTOR_BYTES / sizeof(uint32_t);
  for (uint32_t band = 0; band < st.bandCount; ++band) {
    const uint32_t at = Le32(entries.data(), band * sizeof(uint32_t));
    if (at == 0) return ERR_HPFS_SYSTEM_FREE;
    ret = Used(at, HPFS_BITMAP_SECTORS, ERR_HPFS_SYSTEM_FREE);
    if (ret != KV_OK) return ret;
    g_figures.systemSectors += HPFS_BITMAP_SECTORS;
    g_owners.Own(at, HPFS_BITMAP_SECTORS);
  }
  if (st.bandCount < slots && Le32(entries.data(), st.bandCount * sizeof(uint32_t)) != 0) {
    g_listTail = true;
    return ERR_HPFS_SYSTEM_FREE;
  }

  // The root fnode.
  const uint32_t rootSector = GetLe32(sb.rootFnode);
  ret = Used(rootSector, 1, ERR_HPFS_SYSTEM_FREE);
  if (ret != KV_OK) return ret;
  if (kvLogRead(handle, rootSector, root, 1) != KV_OK) return ERR_HPFS_DIR_READ;
  if (Le32(root, kFnodeParent) != rootSector) return ERR_HPFS_ROOT;

  // The bad-block list.
  uint32_t block = GetLe32(sb.badBlockList);
  uint32_t left = GetLe32(sb.badSectors);
  std::vector<uint8_t> bad(HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
  for (;;) {
    ret = Used(block, HPFS_BADLIST_SECTORS, ERR_HPFS_SYSTEM_FREE);
    if (ret != KV_OK) return ret;
    if (kvLogRead(handle, block, bad.data(), HPFS_BADLIST_SECTORS) != KV_OK)
      return ERR_HPFS_SYSTEM_READ;
    g_figures.systemSectors += HPFS_BADLIST_SECTORS;
    g_owners.Own(block, HPFS_BADLIST_SECTORS);
    const uint32_t here = std::min(left, HPFS_BADLIST_ENTRIES);
    for (uint32_t i = 0; i < here; ++i) {
      ret = Used(Le32(bad.data(), (i + 1) * sizeof(uint32_t)), 1, ERR_HPFS_SYSTEM_FREE);
      if (ret != KV_OK) return ret;
      ++g_figures.badSectors;
      g_owners.Own(Le32(bad.data(), (i + 1) * sizeof(uint32_t)), 1);
    }
    left -= here;
    if (left == 0) break;
    block = Le32(bad.data(), 0);
    if (block == 0) return ERR_HPFS_BAD_LIST;
  }

  // The directory band and its bitmap.
  const uint32_t bandSize = GetLe32(sb.dirBandSectors);
  const uint32_t bandStart = GetLe32(sb.dirBandStart);
  const uint32_t bandEnd = GetLe32(sb.dirBandEnd);
  if (bandEnd < bandStart || bandEnd - bandStart + 1 != bandSize ||
      bandSize / HPFS_DIRBLOCK_SECTORS > HPFS_BITMAP_BYTES * 8)
    return ERR_HPFS_SYSTEM_FREE;
  ret = Used(bandStart, bandSize, ERR_HPFS_SYSTEM_FREE);
  if (ret == KV_OK) ret = Used(GetLe32(sb.dirBandBitmap), 4, ERR_HPFS_SYSTEM_FREE);
  if (ret != KV_OK) return ret;
  g_figures.systemSectors += bandSize + HPFS_DIRBAND_BITMAP_SECTORS;
  g_owners.Own(bandStart, bandSize);
  g_owners.Own(GetLe32(sb.dirBandBitmap), HPFS_DIRBAND_BITMAP_SECTORS);
  g_figures.bandSectors = bandSize;
  const uint32_t blocks = bandSize / HPFS_DIRBLOCK_SECTORS;
  g_figures.usedBandSectors =
      bandSize - HPFS_DIRBLOCK_SECTORS * CountSetBits(st.dirBitmap.data(), 0, blocks);

  // The user table.
  ret = Used(GetLe32(sb.userTable), HPFS_USER_TABLE_SECTORS, ERR_HPFS_SYSTEM_FREE);
  if (ret != KV_OK) return ret;
  g_figures.systemSectors += HPFS_USER_TABLE_SECTORS;
  g_owners.Own(GetLe32(sb.userTable), HPFS_USER_TABLE_SECTORS);
  return KV_OK;
}

KVRET CheckCodePages(KVHANDLE handle) {
  const HPFS_SPARE_BLOCK& sp = S().Spare();
  const uint32_t sectors = S().SectorsOnVol();
  uint32_t info = GetLe32(sp.codePageInfo);
  uint32_t entries = 0;
  std::vector<uint32_t> seen;
  uint8_t buffer[HPFS_SECTOR_BYTES];
  uint8_t data[HPFS_SECTOR_BYTES];
  for (uint32_t chain = 0; info != 0; ++chain) {
    if (chain >= kMaxCodePageInfo) return ERR_HPFS_CODE_PAGE;
    if (info >= sectors || kvLogRead(handle, info, buffer, 1) != KV_OK) return ERR_HPFS_SYSTEM_READ;
    if (Le32(buffer, 0) != HPFS_CPINFO_MAGIC || hpfsCheckUsed(info, 1) != KV_OK)
      return ERR_HPFS_CODE_PAGE;
    ++g_figures.codePageInfoSectors;
    ++g_figures.systemSectors;
    g_owners.Own(info, 1);
    const uint32_t count = Le32(buffer, kCpInfoCount);
    if (count > kCpInfoMaxEntries) return ERR_HPFS_CODE_PAGE;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t ds = Le32(buffer, HPFS_CPINFO_ENTRIES_OFFSET + i * HPFS_CPINFO_ENTRY_BYTES +
                                           kCpEntryDataSector);
      if (std::find(seen.begin(), seen.end(), ds) != seen.end()) continue;
      // A chain naming more data sectors than the list holds is taken as damaged.
      if (seen.size() >= kMaxCodePageData) return ERR_HPFS_CODE_PAGE;
      seen.push_back(ds);
      if (ds >= sectors || kvLogRead(handle, ds, data, 1) != KV_OK) return ERR_HPFS_SYSTEM_READ;
      if (hpfsCheckUsed(ds, 1) != KV_OK || Le32(data, 0) != HPFS_CPDATA_MAGIC)
        return ERR_HPFS_CODE_PAGE;
      ++g_figures.codePageDataSectors;
      ++g_figures.systemSectors;
      g_owners.Own(ds, 1);
    }
    entries += count;
    info = Le32(buffer, kCpInfoNext);
  }
  return entries == GetLe32(sp.codePages) ? KV_OK : ERR_HPFS_CODE_PAGE;
}

KVRET CheckSpare(KVHANDLE handle) {
  HPFS_STATE& st = S();
  const HPFS_SPARE_BLOCK& sp = st.Spare();
  const uint32_t sectors = st.SectorsOnVol();
  if (GetLe32(sp.magic1) != HPFS_SPARE_MAGIC1 || GetLe32(sp.magic2) != HPFS_SPARE_MAGIC2)
    return ERR_HPFS_SPARE;
  if (sp.flags & HPFS_SPARE_DIRTY) {
    DPRINTF("\n  This volume has unwritten data which may make the partition appear to have\n");
    DPRINTF("  errors when it is checked.  Please remember to shut down OS/2 before\n");
    DPRINTF("  running this program again -- it will continue to check the disk now...\n");
  }
  if (sp.flags & HPFS_SPARE_HOTFIXES) return ERR_HPFS_HOTFIXES_ACTIVE;
  if (sp.flags & HPFS_SPARE_DAMAGED) return ERR_HPFS_MARKED_DAMAGED;
  if (sp.flags & HPFS_SPARE_EXTRA) DPRINTF("  Partition has EXTRA_FLAGS");
  const uint32_t maxHotFixes = GetLe32(sp.hotFixesMax);
  if (maxHotFixes > HPFS_HOTFIX_MAX) {
    DPRINTF("  Too many Hot-Fix Sectors");
    return ERR_HPFS_TOO_MANY_HOTFIXES;
  }
  if (maxHotFixes != HpfsMaxHotFixes(sectors)) {
    DPRINTF("  Wrong number of Hot-Fix Sectors");
    return ERR_HPFS_HOTFIX_COUNT;
  }
  static_assert(kHotFixArrays * HPFS_HOTFIX_MAX * sizeof(uint32_t) <=
                HPFS_HOTFIX_SECTORS * HPFS_SECTOR_BYTES);
  std::vector<uint8_t> hotFixes(HPFS_HOTFIX_SECTORS * HPFS_SECTOR_BYTES);
  const uint32_t list = GetLe32(sp.hotFixList);
  if (list >= sectors || sectors - list < HPFS_HOTFIX_SECTORS ||
      kvLogRead(handle, list, hotFixes.data(), HPFS_HOTFIX_SECTORS) != KV_OK)
    return ERR_HPFS_SYSTEM_READ;
  g_figures.systemSectors += HPFS_HOTFIX_SECTORS;
  g_owners.Own(list, HPFS_HOTFIX_SECTORS);
  for (uint32_t i = 0; i < maxHotFixes; ++i) {
    const uint32_t replacement = Le32(hotFixes.data(), (maxHotFixes + i) * sizeof(uint32_t));
    KVRET ret = Used(replacement, 1, ERR_HPFS_HOTFIX_FREE);
    if (ret != KV_OK) return ret;
    ++g_figures.systemSectors;
    g_owners.Own(replacement, 1);
  }
  const uint32_t spareDirBlocks = GetLe32(sp.spareDirCount);
  if (spareDirBlocks > HPFS_MAX_SPARE_DIRBLOCKS) return ERR_HPFS_SPARE_DIRBLOCK_FREE;
  for (uint32_t i = 0; i < spareDirBlocks; ++i) {
    KVRET ret = Used(GetLe32(sp.spareDirBlocks[i]), HPFS_DIRBLOCK_SECTORS,
                     ERR_HPFS_SPARE_DIRBLOCK_FREE);
    if (ret != KV_OK) return ret;
    g_figures.systemSectors += HPFS_DIRBLOCK_SECTORS;
    g_owners.Own(GetLe32(sp.spareDirBlocks[i]), HPFS_DIRBLOCK_SECTORS);
  }
  KVRET ret = CheckCodePages(handle);
  if (ret != KV_OK) return ret;
  uint8_t spare[HPFS_SECTOR_BYTES];
  std::memcpy(spare, st.spare, sizeof spare);
  std::memset(spare + offsetof(HPFS_SPARE_BLOCK, spareChecksum), 0, sizeof(uint32_t));
  const uint32_t superSum = HpfsChecksum(st.super);
  const uint32_t spareSum = HpfsChecksum(spare);
  if (GetLe32(sp.superChecksum) != superSum)
    DPRINTF("Checksum for Superblk is incorrect (%08lx, should be %08lx)\n",
            static_cast<unsigned long>(GetLe32(sp.superChecksum)),
            static_cast<unsigned long>(superSum));
  if (GetLe32(sp.spareChecksum) != spareSum)
    DPRINTF("Checksum for Spareblk is incorrect (%08lx, should be %08lx)\n",
            static_cast<unsigned long>(GetLe32(sp.spareChecksum)),
            static_cast<unsigned long>(spareSum));
  return KV_OK;
}

uint64_t IdentifiedSectors() {
  const HPFS_CHECK_FIGURES& g = g_figures;
  return uint64_t{g.dirBlockSectors} + g.directories + g.systemSectors + g.reserve +
         g.eaSectors + g.eaAllocSectors + g.fileDataSectors + g.files + g.dataAllocSectors +
         g.badSectors + g.freeSectors - g.usedBandSectors;
}

// The sectors the bitmaps mark used that nothing owns, when they are exactly the `missing`
// ones of the accounting.
void NoteUnowned(uint64_t missing) {
  g_unowned = Unowned{};
  if (!g_owners.Usable()) return;
  Unowned u;
  const uint32_t sectors = S().SectorsOnVol();
  for (uint32_t s = 0; s < sectors; ++s)
    if (!hpfsIsFree(s) && !g_owners.Owned(s)) ++u.sectors;
  for (uint32_t b = 0; b < g_owners.BandBlocks(); ++b) {
    if (DirBlockFree(b) && g_owners.Visited(b)) return;   // a dirblock in use marked free
    if (!DirBlockFree(b) && !g_owners.Visited(b)) ++u.dirBlocks;
  }
  DPRINTF("%lu sectors and %lu dirblocks are used without an owner\n",
          static_cast<unsigned long>(u.sectors), static_cast<unsigned long>(u.dirBlocks));
  u.known = uint64_t{u.sectors} + uint64_t{u.dirBlocks} * HPFS_DIRBLOCK_SECTORS == missing;
  if (u.known) g_unowned = u;
}

// Steps 2 to 9 of the check on an open handle.
KVRET CheckVolume(KVPARTITION* partition, KVHANDLE handle, uint32_t flags, PROGRESS* level,
                  uint32_t estimate) {
  HPFS_STATE& st = S();
  g_figures.serial = st.serial;
  std::memcpy(g_figures.label, st.label, sizeof g_figures.label);
  const uint8_t signature = st.Boot().extSignature;
  if (signature != HPFS_BOOT_SIGNATURE && signature != HPFS_BOOT_SIGNATURE_ALT)
    return ERR_HPFS_BOOT_SECTOR;
  uint8_t root[HPFS_SECTOR_BYTES];
  g_owners.Reset(st.SectorsOnVol(), GetLe32(st.Super().dirBandStart),
                 std::min<uint32_t>(GetLe32(st.Super().dirBandSectors) / HPFS_DIRBLOCK_SECTORS,
                                    HPFS_BITMAP_BYTES * 8));
  g_owners.Own(0, HPFS_FIXED_SECTORS);
  KVRET ret = CheckSuperAndSystem(handle, root);
  if (ret == KV_OK) ret = CheckSpare(handle);
  if (ret != KV_OK) return ret;

  const uint32_t sectors = st.SectorsOnVol();
  uint32_t reserve = std::min(sectors / kReserveDivisor, kReserveMax);
  const uint32_t free = hpfsCountFreeSectors(0, sectors);
  if (reserve < free) {
    g_figures.freeSectors = free - reserve;
  } else {
    g_figures.freeSectors = 0;
    reserve = free;
  }
  g_figures.reserve = reserve;

  if (st.relocationMode) {
    uint32_t runs = 0;
    ret = hpfsBuildFreeRunTable(handle, &runs);
    if (ret != KV_OK) return ret;
  }
  Walker walker(partition, handle, flags, level, estimate);
  ret = walker.Run(GetLe32(st.Super().rootFnode), root);
  if (ret != KV_OK || st.relocationMode) return ret;

  g_accounted = true;
  const uint64_t identified = IdentifiedSectors();
  g_figures.identifiedSectors = static_cast<uint32_t>(std::min<uint64_t>(identified, UINT32_MAX));
  DPRINTF("ulTotalSects: %lu, ulIdentifiedSects: %lu\n",
          static_cast<unsigned long>(g_figures.totalSectors),
          static_cast<unsigned long>(g_figures.identifiedSectors));
  if (identified < g_figures.totalSectors) {
    NoteUnowned(g_figures.totalSectors - identified);
    return ERR_HPFS_UNACCOUNTED;
  }
  if (identified > g_figures.totalSectors) return ERR_HPFS_OVERCOUNTED;
  return KV_OK;
}

}  // namespace

const HPFS_CHECK_FIGURES& hpfsCheckFigures() { return g_figures; }

KVRET hpfsCheckRun(KVPARTITION* partition, uint32_t flags) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(kCaptionChecking);
  const uint32_t estimate = partition->fileCount;
  g_figures = HPFS_CHECK_FIGURES{};
  g_accounted = false;
  g_unowned = Unowned{};
  g_listTail = false;
  level.SetRange(0, kLoadEnd);
  KVRET ret = hpfsLoadVolume(partition);
  KVHANDLE handle = 0;
  bool open = false;
  if (ret == KV_OK) {
    ret = kvLogOpen(partition, &handle);
    open = ret == KV_OK;
  }
  if (ret == KV_OK) {
    level.SetRange(kLoadEnd, kDone);
    ret = CheckVolume(partition, handle, flags, &level, estimate);
  }
  if (ret == KV_OK) ret = level.Finish();
  if (open) kvLogClose(handle);
  // The owners are kept only for freeing what nothing owns.
  if (!g_unowned.known) g_owners.Release();
  if (ret == KV_OK) {
    partition->flags &= ~PART_UNREADABLE;
    const uint32_t objects = g_figures.progressDirectories + g_figures.progressFiles;
    if (objects != 0) partition->fileCount = objects;
  } else if (ret != ERR_CANCELLED) {
    partition->flags |= PART_UNREADABLE;
  }
  return ret;
}

void hpfsFillCheckInfo(FS_CHECK_INFO* info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  const HPFS_CHECK_FIGURES& g = g_figures;
  const uint32_t fnodes = g.files + g.directories;
  const uint32_t other = static_cast<uint32_t>(
      uint64_t{g.systemSectors} + g.dataAllocSectors + g.eaSectors + g.eaAllocSectors +
      g.reserve - g.usedBandSectors);
  const uint32_t used = g.fileDataSectors + g.dirBlockSectors + fnodes + other;
  // The byte figures fit their low half on volumes below 8388608 sectors, and are 0 above.
  const bool small = g.totalSectors < HPFS_SECTORS_PER_LIST_BLOCK;
  auto bytes = [small](uint32_t sectorCount) {
    return small ? sectorCount * HPFS_SECTOR_BYTES : 0u;
  };
  uint32_t* w = info->words;
  w[0] = static_cast<uint32_t>(g.fileBytes);
  w[2] = static_cast<uint32_t>(uint64_t{g.fileDataSectors} * HPFS_SECTOR_BYTES - g.fileBytes);
  w[4] = bytes(g.dirBlockSectors);
  w[6] = bytes(fnodes);
  w[8] = bytes(other);
  w[10] = bytes(used);
  w[12] = bytes(g.freeSectors);
  w[14] = bytes(g.badSectors);
  w[16] = bytes(g.totalSectors);
  w[18] = g.fileDataSectors;
  w[19] = g.dirBlockSectors;
  w[20] = fnodes;
  w[21] = other;
  w[22] = used;
  w[23] = g.freeSectors;
  w[24] = g.badSectors;
  w[25] = g.totalSectors;
  w[26] = g.files;
  w[27] = g.directories;
  w[28] = g.eaSectors * HPFS_SECTOR_BYTES;
  w[29] = fnodes;
  w[30] = g.eaSectors;
}

KVRET hpfsCheckFs(KVPARTITION* partition, FS_CHECK_INFO* info) {
  if (info != nullptr) std::memset(info, 0, sizeof *info);
  const KVRET ret = hpfsCheckRun(partition, HPFS_CHECK_DEFAULT);
  if (info != nullptr && g_accounted) hpfsFillCheckInfo(info);
  return ret;
}

namespace {

// Frees what the last check found used without an owner, in the state it left loaded.
KVRET FreeUnowned(KVPARTITION* partition) {
  if (!g_unowned.known || !S().Loaded()) return ERR_HPFS_UNACCOUNTED;
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  const uint32_t sectors = S().SectorsOnVol();
  for (uint32_t s = 0; s < sectors && ret == KV_OK;) {
    if (hpfsIsFree(s) || g_owners.Owned(s)) {
      ++s;
      continue;
    }
    uint32_t n = 1;
    while (s + n < sectors && !hpfsIsFree(s + n) && !g_owners.Owned(s + n)) ++n;
    ret = hpfsMarkFree(handle, s, n);
    s += n;
  }
  for (uint32_t b = 0; b < g_owners.BandBlocks() && ret == KV_OK; ++b)
    if (!DirBlockFree(b) && !g_owners.Visited(b))
      ret = hpfsFreeDirBlock(handle, g_owners.BandStart() + b * HPFS_DIRBLOCK_SECTORS,
                             HPFS_DIRBLOCK_SECTORS);
  if (ret == KV_OK) ret = hpfsFlushBitmaps(handle);
  kvLogClose(handle);
  DPRINTF("Freed %lu sectors and %lu dirblocks that nothing owned (%lu)\n",
          static_cast<unsigned long>(g_unowned.sectors),
          static_cast<unsigned long>(g_unowned.dirBlocks), static_cast<unsigned long>(ret));
  g_unowned = Unowned{};
  g_owners.Release();
  return ret;
}

// The back pointers (parent fields, the special entries' fnodes) that name another place than
// the structure the walk came from, rewritten to name it: what a move of a directory or its
// fnode that stopped part way leaves.  Whatever the old places leave used goes next (1027).
KVRET RewriteBackPointers(KVPARTITION* partition) {
  const KVRET ret = hpfsCheckRun(partition, HPFS_CHECK_DEFAULT | HPFS_CHECK_REPAIR);
  return ret == ERR_HPFS_UNACCOUNTED ? KV_OK : ret;
}

// Runs `step` on the volume loaded anew, then writes the super and spare blocks (with their
// checksums) and the bitmaps.
template <typename Step>
KVRET OnLoadedVolume(KVPARTITION* partition, Step step) {
  KVRET ret = hpfsLoadVolume(partition);
  if (ret != KV_OK) return ret;
  KVHANDLE handle = 0;
  ret = kvLogOpen(partition, &handle);
  if (ret == KV_OK) {
    ret = step(handle);
    if (ret == KV_OK) ret = hpfsFlushBitmaps(handle);
    if (ret == KV_OK) ret = hpfsWriteSuperAndSpare(handle);
    kvLogClose(handle);
  }
  hpfsReleaseVolume();
  return ret;
}

// The bitmap list's entries after the last band cleared (what a shrink that stopped between
// its new size and the list's rewrite left).
KVRET ClearListTail(KVPARTITION* partition) {
  return OnLoadedVolume(partition, [](KVHANDLE handle) {
    HPFS_STATE& st = S();
    const uint32_t list = GetLe32(st.Super().bitmapList);
    const uint32_t sectors = HpfsBitmapListSectors(st.SectorsOnVol());
    std::vector<uint8_t> entries(size_t{sectors} * HPFS_SECTOR_BYTES);
    KVRET ret = kvLogRead(handle, list, entries.data(), sectors);
    if (ret != KV_OK) return ret;
    const size_t from = size_t{st.bandCount} * sizeof(uint32_t);
    if (from < entries.size()) std::fill(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(), 0);
    return kvLogWrite(handle, list, entries.data(), sectors);
  });
}

// A hot-fix list of the maximum the volume's size gives (a shrink that stopped between its
// new size and its hot-fix list's leaves the old one named).
KVRET FitHotFixList(KVPARTITION* partition) {
  return OnLoadedVolume(partition, [](KVHANDLE handle) { return hpfsFitHotFixList(handle); });
}

// A finding of the check offered with its mend.
class HPFS_MENDABLE_ERROR : public KVERROR {
 public:
  HPFS_MENDABLE_ERROR(KVRET code, KVPARTITION* partition, KVRET (*mend)(KVPARTITION*))
      : KVERROR(code, SEVERITY_CRITICAL, 0, 1, 0, KVLIST_NO_LIMIT),
        partition_(partition),
        mend_(mend) {}
  KVRET Fix(KVERRFIX*) override {
    const KVRET ret = mend_(partition_);
    fixed = ret == KV_OK ? 1 : 0;
    return ret;
  }

 private:
  KVPARTITION* partition_;
  KVRET (*mend_)(KVPARTITION*);
};

// How the finding the last check stopped at is mended; null when it is not one the check
// knows how to mend.
KVRET (*MendFor(KVRET code))(KVPARTITION*) {
  switch (code) {
    case ERR_HPFS_UNACCOUNTED: return g_unowned.known ? FreeUnowned : nullptr;
    case ERR_HPFS_FNODE_PARENT:
    case ERR_HPFS_DIRBLOCK:
    case ERR_HPFS_ALLOC_PARENT: return RewriteBackPointers;
    case ERR_HPFS_SYSTEM_FREE: return g_listTail ? ClearListTail : nullptr;
    case ERR_HPFS_HOTFIX_COUNT: return FitHotFixList;
    default: return nullptr;
  }
}

}  // namespace

KVRET hpfsCheckAndReport(KVPARTITION* partition, FS_CHECK_INFO* info, bool offerFixes) {
  KVRET ret = hpfsCheckFs(partition, info);
  // Each mend is offered once; after one, the volume is checked again.
  std::vector<KVRET> offered;
  while (ret > kLastEngineCode && kvErrorMgr != nullptr && offerFixes &&
         std::find(offered.begin(), offered.end(), ret) == offered.end()) {
    KVRET (*mend)(KVPARTITION*) = MendFor(ret);
    if (mend == nullptr) break;
    offered.push_back(ret);
    KVERROR* error = new (std::nothrow) HPFS_MENDABLE_ERROR(ret, partition, mend);
    if (error == nullptr) return ERR_NO_MEMORY;
    if (ret == ERR_HPFS_UNACCOUNTED)
      error->AddParam(g_unowned.sectors + g_unowned.dirBlocks * HPFS_DIRBLOCK_SECTORS);
    KVERRHANDLE handle = KVERRHANDLE_NONE;
    const KVRET added = kvErrorMgr->AddError(&error, &handle);
    const KVERROR* reported = kvErrorMgr->Find(handle);
    if (added != KV_OK || reported == nullptr || !reported->fixed) return added;
    // The super and spare blocks written again: a stop between the two left the spare's
    // checksums for the super block before.
    if ((ret = OnLoadedVolume(partition, [](KVHANDLE) { return KVRET{KV_OK}; })) != KV_OK)
      return ret;
    ret = hpfsCheckFs(partition, info);
  }
  if (ret <= kLastEngineCode || kvErrorMgr == nullptr) return ret;
  return kvErrorMgr->LogError(ret, SEVERITY_CRITICAL, nullptr);
}

KVRET hpfsFreeUnowned(KVPARTITION* partition) {
  KVRET ret = hpfsCheckRun(partition, HPFS_CHECK_DEFAULT | HPFS_CHECK_REPAIR);
  if (ret == ERR_HPFS_UNACCOUNTED && g_unowned.known) ret = FreeUnowned(partition);
  return ret;
}
