// hpfsFormat: a new, empty HPFS volume, built in the loaded volume state and written through
// the sector cache.  Its boot program loads nothing: it says the disk is not a system disk,
// waits for a key and restarts (the FAT engine's program, moved behind the HPFS jump).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "engine/badsect.h"
#include "engine/boot_program.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_cache.h"
#include "engine/hpfs/hpfs_format.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "engine/mbr_ondisk.h"
#include "engine/progress.h"

namespace {

// Plans and writes an empty HPFS volume around one shared state, reached through S(), that holds
// the boot, super and spare sectors and the free-space bitmaps in memory. hpfsFormat checks the
// partition, opens a handle and resets that state; BuildVolume then allocates the structures in a
// fixed order and records where each one landed in the super or spare block. The order matters,
// because later steps use earlier results both as hints and as pointers to store. Most structures
// go out through the sector cache, while the boot area and bad-sector blocks are written straight
// to the handle. The bitmaps and the super and spare blocks follow after the cache is closed.
constexpr uint32_t kSmallVolume = 32767;   // up to here the root sits near the user table
constexpr uint32_t kHotFixFirstCandidate = 24;
constexpr uint32_t kBadListHint = 28;
constexpr uint32_t kDirBitmapBelowBand = 12;
constexpr uint32_t kUserTableBelowMiddle = 6;
constexpr uint32_t kRootBelowBand = 4;
constexpr uint32_t kRootSizeField = 5;
constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kBootJumpTarget = 0x4F;   // where the jump lands: the program's first byte
constexpr uint8_t kBootMedia = 0xF8;
constexpr uint8_t kBootDrive = 0x80;
constexpr uint8_t kBootSectorsPerCluster = 8;
constexpr uint16_t kBootRootEntries = 512;
constexpr uint32_t kAllocForward = HPFS_ALLOC_FORWARD | HPFS_ALLOC_CONTIGUOUS |
                                   HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK;                // 0x1D
constexpr uint32_t kAllocBackward = HPFS_ALLOC_BACKWARD | HPFS_ALLOC_CONTIGUOUS |
                                    HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK;               // 0x1E
// Pins the combined flag values at build time, so a change to one of the HPFS_ALLOC_ bits cannot
// silently alter how every allocation here searches.
static_assert(kAllocForward == 0x1D && kAllocBackward == 0x1E);

// Progress points.
constexpr uint32_t kProgressStart = 1;
constexpr uint32_t kProgressTest = 10;
constexpr uint32_t kProgressTestEnd = 70;
constexpr uint32_t kProgressHotFix = 75;
constexpr uint32_t kProgressBand = 80;
constexpr uint32_t kProgressDirBitmap = 85;
constexpr uint32_t kProgressRoot = 86;
constexpr uint32_t kProgressFlush = 90;
constexpr uint32_t kProgressNotify = 97;
constexpr uint32_t kProgressDone = 100;

// The upper-case maps of characters 128-255 of the two code pages.
constexpr uint8_t kUpper850[HPFS_CPDATA_MAP_BYTES] = {
    0x80, 0x9A, 0x90, 0xB6, 0x8E, 0xB7, 0x8F, 0x80, 0xD2, 0xD3, 0xD4, 0xD8, 0xD7, 0xDE, 0x8E, 0x8F,
    0x90, 0x92, 0x92, 0xE2, 0x99, 0xE3, 0xEA, 0xEB, 0x59, 0x99, 0x9A, 0x9D, 0x9C, 0x9D, 0x9E, 0x9F,
    0xB5, 0xD6, 0xE0, 0xE9, 0xA5, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC7, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD1, 0xD1, 0xD2, 0xD3, 0xD4, 0x49, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE5, 0xE5, 0xE6, 0xE8, 0xE8, 0xE9, 0xEA, 0xEB, 0xED, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};
// Only written to disk with the second code page; label conversion in UpperOem uses the 850 map.
constexpr uint8_t kUpper437[HPFS_CPDATA_MAP_BYTES] = {
    0x80, 0x9A, 0x45, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x8E, 0x8F,
    0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

HPFS_STATE& S() { return g_hpfsState; }

// Upper-cases one character: codes below 0x80 go through toupper, the rest through the 850 map at
// index c - 0x80, so 0x81 reads entry 1. The parameter must stay unsigned, as a negative value
// would miss the first test and index nothing valid.
uint8_t UpperOem(uint8_t c) {
  if (c >= 0x80) return kUpper850[c - 0x80];
  return static_cast<uint8_t>(std::toupper(c));
}

// Fills one directory entry in place, giving all three time stamps the same value. It clears
// nothing, so the caller must pass zeroed memory and a length that covers the fixed fields and the
// name.
void PutEntry(uint8_t* at, uint16_t length, uint8_t flags, uint8_t attributes, uint32_t fnode,
              uint32_t time, uint32_t size, const uint8_t* name, uint8_t nameLength) {
  HPFS_DIR_ENTRY* e = reinterpret_cast<HPFS_DIR_ENTRY*>(at);
  PutLe16(e->length, length);
  e->flags = flags;
  e->attributes = attributes;
  PutLe32(e->fnode, fnode);
  PutLe32(e->writeTime, time);
  PutLe32(e->fileSize, size);
  PutLe32(e->accessTime, time);
  PutLe32(e->createTime, time);
  e->nameLength = nameLength;
  std::memcpy(at + offsetof(HPFS_DIR_ENTRY, name), name, nameLength);
}

}  // namespace

// Zeroes only the span from bootCode up to the signature before placing the program, so stale code
// cannot remain behind a shorter one. Both callers run it on a cleared sector and fill in the
// parameter fields afterwards.
void HpfsBootProgram(uint8_t* sector) {
  uint8_t* program = sector + offsetof(HPFS_BOOT_SECTOR_DISK, bootCode);
  const size_t bytes = offsetof(HPFS_BOOT_SECTOR_DISK, signature) -
                       offsetof(HPFS_BOOT_SECTOR_DISK, bootCode);
  std::memset(program, 0, bytes);
  WriteBootProgram(sector, kBootJumpTarget);
}

// Builds the root directory's fnode in the first sector of the buffer and its single dirblock
// right behind it, then writes each to its own place. The buffer must hold one sector plus one
// dirblock, and the super block's rootFnode must already be set, because it is stored in both
// structures and is the write target.
KVRET hpfsWriteRoot(uint8_t* buffer, uint32_t dirblock) {
  const uint32_t root = GetLe32(S().Super().rootFnode);
  std::memset(buffer, 0, HPFS_SECTOR_BYTES + HPFS_DIRBLOCK_BYTES);
  HPFS_FNODE* f = reinterpret_cast<HPFS_FNODE*>(buffer);
  PutLe32(f->magic, HPFS_FNODE_MAGIC);
  // The root has no directory above it, so it names itself as parent.
  PutLe32(f->parent, root);
  f->flags = HPFS_FNODE_DIRECTORY;
  PutLe16(f->eaOffset, HPFS_FNODE_EA_OFFSET);
  // One leaf is in use, so the free count, the used count and the first free offset just past that
  // leaf must change together.
  f->treeFree = HPFS_FNODE_LEAVES - 1;
  f->treeUsed = 1;
  PutLe16(f->treeFirstFree, HPFS_TREE_HEADER_BYTES + HPFS_TREE_LEAF_BYTES);
  PutLe32(buffer + HPFS_FNODE_DIR_TOP_OFFSET, dirblock);
  PutLe32(buffer + HPFS_FNODE_DIR_TOP_OFFSET + 4, 0xFFFFFFFF);

  uint8_t* d = buffer + HPFS_SECTOR_BYTES;
  HPFS_DIRBLOCK_HEADER* h = reinterpret_cast<HPFS_DIRBLOCK_HEADER*>(d);
  PutLe32(h->magic, HPFS_DIRBLOCK_MAGIC);
  // Free space begins after the header and the two entries written below; adding an entry here
  // means raising this offset too.
  PutLe32(h->firstFree,
          sizeof(HPFS_DIRBLOCK_HEADER) + HPFS_SPECIAL_ENTRY_BYTES + HPFS_END_ENTRY_BYTES);
  PutLe32(h->flags, HPFS_DIRBLOCK_TOP);
  // The parent of a top dirblock is the directory's fnode, not another dirblock.
  PutLe32(h->parent, root);
  PutLe32(h->self, dirblock);
  // A clock set too early is raised to the earliest accepted time.
  const uint32_t now = std::max(CurrentTimeSeconds(), HPFS_EARLIEST_TIME);
  const uint8_t special[2] = {0x01, 0x01};
  uint8_t* at = d + sizeof(HPFS_DIRBLOCK_HEADER);
  PutEntry(at, HPFS_SPECIAL_ENTRY_BYTES, HPFS_DIRENT_SPECIAL, HPFS_ATTR_DIRECTORY, root, now,
           kRootSizeField, special, sizeof special);
  // The end entry closes the block's entry list; it refers to no file, so its fnode, time and size
  // stay zero.
  const uint8_t end[1] = {0xFF};
  PutEntry(at + HPFS_SPECIAL_ENTRY_BYTES, HPFS_END_ENTRY_BYTES, HPFS_DIRENT_END, 0, 0, 0, 0, end,
           sizeof end);
  KVRET ret = hpfsCachedWrite(root, buffer, 1);
  if (ret == KV_OK) ret = hpfsCachedWrite(dirblock, d, HPFS_DIRBLOCK_SECTORS);
  return ret;
}

// Composes the boot sector in S().boot without writing it. The sector is cleared first, then the
// program goes in, then the fields, so the fields have the last word where they overlap.
void hpfsBuildBootSector(KVPARTITION* partition, const char* label) {
  uint8_t* sector = S().boot;
  std::memset(sector, 0, HPFS_SECTOR_BYTES);
  HpfsBootProgram(sector);
  HPFS_BOOT_SECTOR_DISK& b = S().Boot();
  std::memcpy(b.bpb.oemName, HPFS_BOOT_OEM_NAME, sizeof b.bpb.oemName);
  b.bpb.bytesPerSector.Set(HPFS_SECTOR_BYTES);
  b.bpb.sectorsPerCluster = kBootSectorsPerCluster;
  b.bpb.reservedSectors.Set(1);
  b.bpb.fatCount = 0;
  b.bpb.rootEntries.Set(kBootRootEntries);
  b.bpb.media = kBootMedia;
  b.bpb.sectorsPerTrack.Set(partition->disk->sectorsPerTrack);
  b.bpb.heads.Set(partition->disk->heads);
  // A logical partition records one track, for example 63 sectors, wherever it lies on the disk;
  // any other partition records its absolute first sector.
  b.bpb.hiddenSectors.Set(IsLogicalPartition(partition) ? partition->disk->sectorsPerTrack
                                                        : partition->firstSector);
  // This is the full partition size, whereas the super block gets the count rounded down to whole
  // dirblocks: 100003 here against 100000 there.
  b.bpb.totalSectors32.Set(partition->sectorCount);
  b.driveNumber = kBootDrive;
  b.extSignature = HPFS_BOOT_SIGNATURE;
  b.serial.Set(GenerateVolumeSerial());
  // The label field is padded with blanks and has no terminator. A null label leaves it all blank,
  // and a longer one is cut at HPFS_LABEL_CHARS.
  std::memset(b.label, ' ', sizeof b.label);
  if (label != nullptr) {
    // The label arrives in the OEM code page already.
    const size_t n = strnlen(label, HPFS_LABEL_CHARS);
    for (size_t i = 0; i < n; ++i)
      b.label[i] = static_cast<char>(UpperOem(static_cast<uint8_t>(label[i])));
  }
  std::memcpy(b.fsType, HPFS_BOOT_FS_NAME, sizeof b.fsType);
}

// Makes a fresh boot sector around an existing parameter block, which is copied last so that its
// values win. The bpb pointer must not point into the target sector, since that is zeroed before
// the copy.
void HpfsBootSectorOf(uint8_t* sector, const uint8_t* bpb) {
  std::memset(sector, 0, HPFS_SECTOR_BYTES);
  HpfsBootProgram(sector);
  std::memcpy(sector + offsetof(DOS_BPB, oemName), HPFS_BOOT_OEM_NAME, sizeof(DOS_BPB::oemName));
  std::memcpy(sector + HPFS_BOOT_BPB_FIRST, bpb, HPFS_BOOT_BPB_BYTES);
}

// Zeroes the loader area, then writes the boot sector. S().boot is rebuilt even when the first
// write fails, but it is then not written.
KVRET hpfsWriteBootSector(KVPARTITION* partition, KVHANDLE handle, const char* label) {
  std::vector<uint8_t> loader(size_t{HPFS_LOADER_SECTORS} * HPFS_SECTOR_BYTES, 0);
  KVRET ret = kvLogWrite(handle, HPFS_LOADER_FIRST, loader.data(), HPFS_LOADER_SECTORS);
  hpfsBuildBootSector(partition, label);
  if (ret == KV_OK) ret = kvLogWrite(handle, HPFS_BOOT_SECTOR, S().boot, 1);
  return ret;
}

// Needs sectorsOnVol to be set already, since the function version depends on the volume size. It
// also overwrites the spare flags, so a caller wanting other flags must set them afterwards.
void hpfsSetSignatures() {
  HPFS_SUPER_BLOCK& sb = S().Super();
  PutLe32(sb.magic1, HPFS_SUPER_MAGIC1);
  PutLe32(sb.magic2, HPFS_SUPER_MAGIC2);
  sb.version = HPFS_VERSION;
  // A version equal to HPFS_FUNC_VERSION_KEPT survives; any other is chosen anew from the size.
  if (sb.funcVersion != HPFS_FUNC_VERSION_KEPT)
    sb.funcVersion = GetLe32(sb.sectorsOnVol) <= HPFS_SECTORS_PER_LIST_BLOCK
                         ? HPFS_FUNC_VERSION_SMALL
                         : HPFS_FUNC_VERSION_LARGE;
  HPFS_SPARE_BLOCK& sp = S().Spare();
  PutLe32(sp.magic1, HPFS_SPARE_MAGIC1);
  PutLe32(sp.magic2, HPFS_SPARE_MAGIC2);
  sp.flags = HPFS_SPARE_FAST_FORMAT;
}

// Writes one information sector and one data sector describing both code pages, and enters the
// first in the spare block in memory. The buffer must hold two sectors.
KVRET hpfsWriteCodePages(uint8_t* buffer, uint32_t direction) {
  uint32_t a = 0;
  uint32_t b = 0;
  KVRET ret = hpfsAllocSectors(&a, 1, direction | HPFS_ALLOC_MARK);
  // Both sectors are allocated before anything is filled in, because the information entries must
  // hold the number of the data sector.
  if (ret == KV_OK) ret = hpfsAllocSectors(&b, 1, direction | HPFS_ALLOC_MARK);
  if (ret != KV_OK) return ret;
  // The roles swap with the search direction: a backward search tends to return the lower sector
  // second, and the information sector is meant to come first.
  const bool forward = (direction & HPFS_ALLOC_BACKWARD) == 0;
  const uint32_t info = forward ? a : b;
  const uint32_t data = forward ? b : a;
  struct Page {
    uint16_t index;
    uint16_t page;
    uint32_t check;
    uint16_t offset;
    const uint8_t* map;
  };
  const Page pages[HPFS_CODE_PAGES] = {
      {0, HPFS_CODE_PAGE_850, HPFS_CODE_PAGE_850_CHECK, HPFS_CPDATA_ENTRY_850, kUpper850},
      {1, HPFS_CODE_PAGE_437, HPFS_CODE_PAGE_437_CHECK, HPFS_CPDATA_ENTRY_437, kUpper437}};
  std::memset(buffer, 0, 2 * HPFS_SECTOR_BYTES);
  uint8_t* is = buffer;
  uint8_t* ds = buffer + HPFS_SECTOR_BYTES;
  PutLe32(is, HPFS_CPINFO_MAGIC);
  PutLe32(is + 4, HPFS_CODE_PAGES);
  PutLe32(ds, HPFS_CPDATA_MAGIC);
  PutLe16(ds + 4, HPFS_CODE_PAGES);
  for (uint32_t i = 0; i < HPFS_CODE_PAGES; ++i) {
    uint8_t* e = is + HPFS_CPINFO_ENTRIES_OFFSET + i * HPFS_CPINFO_ENTRY_BYTES;
    PutLe16(e, pages[i].index);
    PutLe16(e + 2, pages[i].page);
    PutLe32(e + 4, pages[i].check);
    // Both entries name the same data sector; the index after it tells them apart. The check value
    // is stored in both sectors and has to match.
    PutLe32(e + 8, data);
    PutLe16(e + 12, pages[i].index);
    PutLe32(ds + 8 + 4 * i, pages[i].check);
    PutLe16(ds + HPFS_CPDATA_OFFSETS_OFFSET + 2 * i, pages[i].offset);
    uint8_t* d = ds + pages[i].offset;
    PutLe16(d, pages[i].index);
    PutLe16(d + 2, pages[i].page);
    std::memcpy(d + HPFS_CPDATA_MAP_OFFSET, pages[i].map, HPFS_CPDATA_MAP_BYTES);
  }
  PutLe32(S().Spare().codePageInfo, info);
  PutLe32(S().Spare().codePages, HPFS_CODE_PAGES);
  ret = hpfsCachedWrite(info, is, 1);
  if (ret == KV_OK) ret = hpfsCachedWrite(data, ds, 1);
  return ret;
}

KVRET hpfsBuildHotFixList(uint8_t* buffer) {
  HPFS_SPARE_BLOCK& sp = S().Spare();
  const uint32_t sectors = S().SectorsOnVol();
  const uint32_t max = HpfsMaxHotFixes(sectors);
  PutLe32(sp.hotFixesMax, max);
  PutLe32(sp.hotFixesInUse, 0);
  std::memset(buffer, 0, HPFS_HOTFIX_SECTORS * HPFS_SECTOR_BYTES);
  uint32_t s = kHotFixFirstCandidate;
  for (uint32_t i = 0; i < max; ++i, ++s) {
    while (s < sectors && !hpfsIsFree(s)) ++s;
    // Running out of free sectors fails the whole list; those already taken stay marked used in
    // memory.
    if (s >= sectors) return ERR_HPFS_NO_SPACE;
    hpfsMarkUsed(s, 1);
    // The first max slots stay zero because nothing has been replaced yet, and the spares fill the
    // next max slots. With max at 100, the first spare is stored at byte 400. If 24 to 27 are free
    // and 28 is taken, the list runs 24, 25, 26, 27, 29.
    PutLe32(buffer + 4 * (max + i), s);
  }
  return hpfsCachedWrite(GetLe32(sp.hotFixList), buffer, HPFS_HOTFIX_SECTORS);
}

// Allocates a zeroed user table and records it in the super block in memory. Passing HPFS_NO_HINT
// leaves the allocator's current position alone; otherwise only the direction bits of the flags go
// with the hint.
KVRET hpfsWriteUserTable(uint8_t* buffer, uint32_t hint, uint32_t flags) {
  if (hint != HPFS_NO_HINT) hpfsSetAllocHint(hint, flags & HPFS_ALLOC_DIRECTIONS);
  uint32_t table = 0;
  KVRET ret = hpfsAllocSectors(&table, HPFS_USER_TABLE_SECTORS, flags);
  if (ret != KV_OK) return ret;
  PutLe32(S().Super().userTable, table);
  std::memset(buffer, 0, HPFS_USER_TABLE_SECTORS * HPFS_SECTOR_BYTES);
  return hpfsCachedWrite(table, buffer, HPFS_USER_TABLE_SECTORS);
}

// Appends sectors to the on-disk chain of bad-sector blocks, whose first word links to the next
// block. The chain is read straight from the handle, so cached writes to it must be out
// beforehand. The new count exists only in the super block in memory, which the caller has to
// write afterwards. A null list adds nothing.
KVRET hpfsAddBadSectorList(KVHANDLE handle, const BAD_SECT_LIST* list) {
  HPFS_SUPER_BLOCK& sb = S().Super();
  const uint32_t sectors = S().SectorsOnVol();
  std::vector<uint8_t> block(HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES);
  uint32_t at = GetLe32(sb.badBlockList);
  uint32_t count = GetLe32(sb.badSectors);
  KVRET ret = kvLogRead(handle, at, block.data(), HPFS_BADLIST_SECTORS);
  // The last block: the count says how many blocks are full.
  for (uint32_t full = count / HPFS_BADLIST_ENTRIES; ret == KV_OK && full > 0 &&
                                                     GetLe32(block.data()) != 0;
       --full) {
    at = GetLe32(block.data());
    // A link beyond the volume ends the walk with an error instead of a read at that place.
    if (at >= sectors) return ERR_HPFS_BOOT_SECTOR;
    ret = kvLogRead(handle, at, block.data(), HPFS_BADLIST_SECTORS);
  }
  uint32_t fill = count % HPFS_BADLIST_ENTRIES;
  // A count that is an exact multiple means the last block is full, not empty: after one full
  // block the remainder is 0, and fill becomes HPFS_BADLIST_ENTRIES so that the next sector opens
  // a new block. A count of 0 keeps fill at 0.
  if (count > 0 && fill == 0) fill = HPFS_BADLIST_ENTRIES;
  for (int32_t i = 0; ret == KV_OK && list != nullptr && i < list->Count(); ++i) {
    const uint32_t s = (*list)[i];
    // The list may name sectors in the tail cut off by rounding the volume size; those are not
    // recorded.
    if (s >= sectors) continue;
    if (fill == HPFS_BADLIST_ENTRIES) {
      uint32_t next = 0;
      ret = hpfsAllocSectors(&next, HPFS_BADLIST_SECTORS, kAllocForward);
      std::vector<uint8_t> zero(block.size(), 0);
      // The new block is written empty before the old one is linked to it, so the link is never
      // issued ahead of its target.
      if (ret == KV_OK) ret = kvLogWrite(handle, next, zero.data(), HPFS_BADLIST_SECTORS);
      PutLe32(block.data(), next);
      if (ret == KV_OK) ret = kvLogWrite(handle, at, block.data(), HPFS_BADLIST_SECTORS);
      block.assign(block.size(), 0);
      at = next;
      fill = 0;
    }
    if (ret != KV_OK) break;
    // Word 0 is the link, so entry 0 goes to byte 4 and entry 1 to byte 8.
    PutLe32(&block[4 + 4 * fill++], s);
    PutLe32(sb.badSectors, ++count);
    hpfsMarkUsed(s, 1);
  }
  if (ret == KV_OK) ret = kvLogWrite(handle, at, block.data(), HPFS_BADLIST_SECTORS);
  if (ret == KV_OK) ret = hpfsFlushBitmaps(handle);
  return ret;
}

// Takes the serial and label from a boot sector into the partition record, converting the label
// from OEM to ANSI. The extra zero byte in oem terminates a label that fills its field.
void hpfsUpdatePartitionLabel(KVPARTITION* partition, const uint8_t* boot) {
  const HPFS_BOOT_SECTOR_DISK* b = reinterpret_cast<const HPFS_BOOT_SECTOR_DISK*>(boot);
  partition->serial = b->serial.Get();
  char oem[HPFS_LABEL_CHARS + 1] = {};
  std::memcpy(oem, b->label, HPFS_LABEL_CHARS);
  std::memset(partition->label, 0, sizeof partition->label);
  ConvertName(NAME_ANSI, partition->label, NAME_OEM, oem, sizeof partition->label);
  // Strips the blank padding from the end, so a label of blanks becomes an empty string.
  for (size_t n = strnlen(partition->label, sizeof partition->label);
       n > 0 && (partition->label[n - 1] == ' ' || partition->label[n - 1] == '\0'); --n)
    partition->label[n - 1] = '\0';
}

namespace {

// Steps 3 to 19 of the format on the open handle; the bad sectors found go to `bad`.
KVRET BuildVolume(KVPARTITION* partition, KVHANDLE handle, const char* label,
                  uint32_t surfaceTest, uint32_t sectors, BAD_SECT_LIST* bad, PROGRESS& level) {
  KVRET ret = hpfsAllocateBitmaps(sectors);
  if (ret != KV_OK) return ret;
  // These refer to the shared state, so each value set below stays in memory until
  // hpfsWriteSuperAndSpare at the end.
  HPFS_SUPER_BLOCK& sb = S().Super();
  HPFS_SPARE_BLOCK& sp = S().Spare();
  PutLe32(sb.sectorsOnVol, sectors);
  // Everything starts out free; each structure then takes its sectors out of the bitmaps.
  hpfsMarkFree(handle, 0, sectors);
  hpfsResetBitmapTail(sectors);
  // A result other than KV_OK, such as a cancel, stops the format here; the later updates in this
  // function ignore theirs.
  if ((ret = level.Update(kProgressTest, 0)) != KV_OK) return ret;
  if (surfaceTest) {
    // The surface test gets the stretch from 10 to 70 for its own progress, and the full scale is
    // restored before any error is returned.
    level.SetRange(kProgressTest, kProgressTestEnd);
    ret = bad->TestSectors(handle, 0, sectors, CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
    level.SetRange(0, kProgressDone);
    if (ret != KV_OK) return ret;
    // Bad sectors are marked used before the first allocation, so no structure is placed on one.
    for (int32_t i = 0; i < bad->Count(); ++i) hpfsMarkUsed((*bad)[i], 1);
  }
  // A set bit means free. The fixed area cannot move, so a single bad sector in it makes the count
  // fall short and ends the format. This check must come before the area itself is marked used.
  if (CountSetBits(S().bandBitmap.data(), 0, HPFS_FIXED_SECTORS) != HPFS_FIXED_SECTORS)
    return ERR_HPFS_BAD_SYSTEM_AREA;
  hpfsMarkUsed(0, HPFS_FIXED_SECTORS);
  if ((ret = hpfsCacheOpen(handle, HPFS_CACHE_FORMAT_ENTRIES, 1)) != KV_OK) return ret;

  const uint32_t listSectors = HpfsBitmapListSectors(sectors);
  // One scratch buffer serves all the steps below, so it is sized for the larger of the bitmap
  // list and 10 sectors, plus a dirblock. It holds leftovers between steps, and each user clears
  // its part first.
  std::vector<uint8_t> buffer(size_t{std::max<uint32_t>(listSectors, 10)} * HPFS_SECTOR_BYTES +
                              HPFS_DIRBLOCK_BYTES);
  uint32_t list = 0;
  if ((ret = hpfsAllocNear(HPFS_FIXED_SECTORS, &list, listSectors, kAllocForward)) != KV_OK)
    return ret;
  PutLe32(sb.bitmapList, list);
  const uint32_t bands = S().bandCount;
  for (uint32_t i = 0; i < bands; ++i) {
    // Even bands keep their bitmap at the start and odd bands at the end, so the bitmaps of bands
    // 1 and 2 touch and the data space between such pairs is unbroken. With 16384-sector bands and
    // 4-sector bitmaps, the hints are 0, 32764, 32768 and so on.
    const bool odd = (i & 1) != 0;
    uint32_t hint = odd ? i * HPFS_BAND_SECTORS + HPFS_BAND_SECTORS - HPFS_BITMAP_SECTORS
                        : i * HPFS_BAND_SECTORS;
    // A short last band can put the hint past the end: with 20000 sectors, band 1 would ask for
    // 32764 and is given 19999, from where the search runs backward.
    if (i == bands - 1 && hint >= sectors) hint = sectors - 1;
    ret = hpfsAllocNear(hint, &S().bitmapTable[i], HPFS_BITMAP_SECTORS,
                        odd ? kAllocBackward : kAllocForward);
    if (ret != KV_OK) return ret;
  }
  std::fill(buffer.begin(), buffer.end(), 0);
  // The list can be filled only now, when every bitmap has its place; unused slots stay zero.
  for (uint32_t i = 0; i < bands; ++i) PutLe32(&buffer[4 * i], S().bitmapTable[i]);
  if ((ret = hpfsCachedWrite(list, buffer.data(), listSectors)) != KV_OK) return ret;

  uint32_t badList = 0;
  if ((ret = hpfsAllocNear(kBadListHint, &badList, HPFS_BADLIST_SECTORS, kAllocForward)) != KV_OK)
    return ret;
  PutLe32(sb.badBlockList, badList);
  std::fill(buffer.begin(), buffer.end(), 0);
  if ((ret = hpfsCachedWrite(badList, buffer.data(), HPFS_BADLIST_SECTORS)) != KV_OK) return ret;

  level.Update(kProgressHotFix, 0);
  uint32_t hotFix = 0;
  if ((ret = hpfsAllocNear(badList, &hotFix, HPFS_HOTFIX_SECTORS, kAllocForward)) != KV_OK)
    return ret;
  // Must be set before the next call, which reads it as its write target.
  PutLe32(sp.hotFixList, hotFix);
  if ((ret = hpfsBuildHotFixList(buffer.data())) != KV_OK) return ret;

  // The code page sectors are allocated without a hint of their own, so the allocator is pointed
  // at the hot-fix list first.
  hpfsSetAllocHint(hotFix, HPFS_ALLOC_FORWARD);
  if ((ret = hpfsWriteCodePages(buffer.data(), HPFS_ALLOC_FORWARD)) != KV_OK) return ret;
  hpfsResetAllocator(sectors);

  level.Update(kProgressBand, 0);
  const uint32_t bandSize = HpfsDirBandSectors(sectors);
  uint32_t bandStart = 0;
  // The directory band is sought from the middle of the volume, rounded down to a band edge:
  // 100000 sectors give 50000, then 3 * 16384 = 49152. Below 32768 sectors the hint is 0.
  ret = hpfsAllocNear(sectors / 2 / HPFS_BAND_SECTORS * HPFS_BAND_SECTORS, &bandStart, bandSize,
                      kAllocForward);
  if (ret != KV_OK) return ret;
  // The stored end is the band's last sector, not the one after it.
  const uint32_t bandEnd = bandStart + bandSize - 1;
  PutLe32(sb.dirBandSectors, bandSize);
  PutLe32(sb.dirBandStart, bandStart);
  PutLe32(sb.dirBandEnd, bandEnd);

  PutLe32(sp.spareDirFree, HPFS_SPARE_DIRBLOCKS);
  PutLe32(sp.spareDirCount, HPFS_SPARE_DIRBLOCKS);
  // The spare dirblocks lie outside the directory band, sought from its end onward. All are
  // unused, so the free and total counts are equal.
  for (uint32_t i = 0; i < HPFS_SPARE_DIRBLOCKS; ++i) {
    uint32_t spare = 0;
    if ((ret = hpfsAllocNear(bandEnd, &spare, HPFS_DIRBLOCK_SECTORS, kAllocForward)) != KV_OK)
      return ret;
    PutLe32(sp.spareDirBlocks[i], spare);
  }

  level.Update(kProgressDirBitmap, 0);
  // On a small volume the band may start near sector 0, where subtracting the fixed distances
  // below could wrap around; the middle of the volume or an earlier structure serves as the hint
  // instead.
  const bool large = sectors > kSmallVolume;
  uint32_t dirBitmap = 0;
  ret = hpfsAllocNear(large ? bandStart - kDirBitmapBelowBand : (sectors - 4) / 2, &dirBitmap,
                      HPFS_DIRBAND_BITMAP_SECTORS, kAllocForward);
  if (ret != KV_OK) return ret;
  PutLe32(sb.dirBandBitmap, dirBitmap);
  std::fill(S().dirBitmap.begin(), S().dirBitmap.end(), 0);
  // One set bit stands for one free dirblock, so bit 10 is value 4 in byte 1. Bits beyond the
  // band's size stay clear and are not offered as free.
  for (uint32_t bit = 0; bit < bandSize / HPFS_DIRBLOCK_SECTORS; ++bit)
    S().dirBitmap[bit / kBitsPerByte] |= static_cast<uint8_t>(1u << (bit % kBitsPerByte));
  // The bitmap has changed only in memory, so all of it is flagged for writing.
  std::fill(std::begin(S().dirDirty), std::end(S().dirDirty), 1);

  ret = hpfsWriteUserTable(buffer.data(), large ? sectors / 2 - kUserTableBelowMiddle : dirBitmap,
                           kAllocForward);
  // Any failure here is reported as an allocation error, which hpfsFormat turns into
  // ERR_HPFS_TOO_SMALL.
  if (ret != KV_OK) return ERR_HPFS_CANNOT_ALLOCATE;
  hpfsResetAllocator(sectors);

  level.Update(kProgressRoot, 0);
  uint32_t root = 0;
  ret = large ? hpfsAllocNear(bandStart - kRootBelowBand, &root, 1, kAllocBackward)
              : hpfsAllocNear(GetLe32(sb.userTable), &root, 1, kAllocForward);
  if (ret != KV_OK) return ret;
  PutLe32(sb.rootFnode, root);
  uint32_t dirblock = 0;
  // The root's dirblock is allocated from the general bitmap beside the directory bitmap, not from
  // the band, which is why every dirblock of the band can remain marked free.
  ret = hpfsAllocNear(dirBitmap, &dirblock, HPFS_DIRBLOCK_SECTORS,
                      large ? kAllocForward : kAllocBackward);
  if (ret != KV_OK) return ret;
  if ((ret = hpfsWriteRoot(buffer.data(), dirblock)) != KV_OK) return ret;

  if ((ret = hpfsWriteBootSector(partition, handle, label)) != KV_OK) return ret;
  hpfsSetSignatures();
  // Replaces the flag just set by hpfsSetSignatures: only a format without a surface test keeps
  // the fast-format mark.
  sp.flags = surfaceTest ? 0 : HPFS_SPARE_FAST_FORMAT;
  // The cache must be closed before hpfsAddBadSectorList, which reads the empty bad-sector block
  // directly from the handle.
  if ((ret = hpfsCacheClose()) != KV_OK) return ret;

  level.Update(kProgressFlush, 0);
  if ((ret = hpfsFlushBitmaps(handle)) != KV_OK) return ret;
  if ((ret = hpfsAddBadSectorList(handle, bad)) != KV_OK) return ret;
  // Comes last because adding bad sectors still changes the count in the super block.
  return hpfsWriteSuperAndSpare(handle);
}

}  // namespace

// Formats a partition that the caller has already locked; label may be null, and a non-zero
// badSectorTest requests the surface test. Once the handle is open, success and failure share the
// same cleanup at the end.
KVRET hpfsFormat(KVPARTITION* partition, const char* label, uint32_t badSectorTest) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  if (!(partition->flags & PART_LOCKED)) return ERR_LOCK_VIOLATION;
  const bool wasFat = partition->fsClass == FS_FAT || partition->fsClass == FS_FAT32;
  BAD_SECT_LIST bad;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.Update(kProgressStart, 0);
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  // The old volume's state is discarded only after the open has succeeded.
  hpfsReleaseVolume();
  hpfsResetState();
  // Rounds down to whole dirblocks; the mask relies on their size being a power of two, so with 4
  // sectors 100003 becomes 100000.
  const uint32_t sectors = partition->sectorCount & ~(HPFS_DIRBLOCK_SECTORS - 1);
  if (sectors < HPFS_MIN_FORMAT_SECTORS) ret = ERR_HPFS_TOO_SMALL;
  if (ret == KV_OK) ret = BuildVolume(partition, handle, label, badSectorTest, sectors, &bad, level);
  // BuildVolume can return early with the cache still open, so it is dropped here on every
  // outcome.
  hpfsCacheDrop();
  if (ret == KV_OK) {
    level.Update(kProgressNotify, 0);
    if (wasFat) kvSetRestartNeeded(0);
    else NotifyPartitionSize(partition, S().boot, nullptr, 0);
    // Reads S().boot, so it has to run before hpfsReleaseVolume below.
    hpfsUpdatePartitionLabel(partition, S().boot);
    ret = level.Finish();
  }
  hpfsReleaseVolume();
  kvLogClose(handle);
  if (ret == ERR_HPFS_CANNOT_ALLOCATE) ret = ERR_HPFS_TOO_SMALL;
  return ret;
}
