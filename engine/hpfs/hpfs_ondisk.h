// HPFS as it lies on disk: the boot sector, super block, spare block, fnode, dirblock and
// directory entry layouts, the fixed sector numbers, the band geometry and the block checksum.
// All integers are little-endian; in a bitmap a set bit is a free sector.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/dos_boot.h"

constexpr uint32_t HPFS_SECTOR_BYTES = 512;

// Fixed sectors: 0 boot sector, 1-7 boot loader, 16 super block, 17 spare block; 0-19 are
// always used.
constexpr uint32_t HPFS_BOOT_SECTOR = 0;
constexpr uint32_t HPFS_LOADER_FIRST = 1;
constexpr uint32_t HPFS_LOADER_SECTORS = 7;
constexpr uint32_t HPFS_SUPER_SECTOR = 16;
constexpr uint32_t HPFS_SPARE_SECTOR = 17;
constexpr uint32_t HPFS_FIXED_SECTORS = 20;

// Bands of 16384 sectors, each with a 4-sector (2048-byte) bitmap; the bitmap list takes 4
// sectors per 512 bands.
constexpr uint32_t HPFS_BAND_SECTORS = 16384;
constexpr uint32_t HPFS_BITMAP_SECTORS = 4;
constexpr uint32_t HPFS_BITMAP_BYTES = HPFS_BITMAP_SECTORS * HPFS_SECTOR_BYTES;
static_assert(HPFS_BITMAP_BYTES * 8 == HPFS_BAND_SECTORS);
constexpr uint32_t HPFS_BANDS_PER_LIST_BLOCK = 512;
constexpr uint32_t HPFS_LIST_BLOCK_SECTORS = 4;
constexpr uint32_t HPFS_SECTORS_PER_LIST_BLOCK = HPFS_BAND_SECTORS * HPFS_BANDS_PER_LIST_BLOCK;
static_assert(HPFS_SECTORS_PER_LIST_BLOCK == 8388608);

// Dirblocks: 4 sectors, 2048 bytes, on a multiple of 4.
constexpr uint32_t HPFS_DIRBLOCK_SECTORS = 4;
constexpr uint32_t HPFS_DIRBLOCK_BYTES = HPFS_DIRBLOCK_SECTORS * HPFS_SECTOR_BYTES;

// Magics.
constexpr uint32_t HPFS_SUPER_MAGIC1 = 0xF995E849;
constexpr uint32_t HPFS_SUPER_MAGIC2 = 0xFA53E9C5;
constexpr uint32_t HPFS_SPARE_MAGIC1 = 0xF9911849;
constexpr uint32_t HPFS_SPARE_MAGIC2 = 0xFA5229C5;
constexpr uint32_t HPFS_FNODE_MAGIC = 0xF7E40AAE;
constexpr uint32_t HPFS_ALLOC_MAGIC = 0x37E40AAE;
constexpr uint32_t HPFS_DIRBLOCK_MAGIC = 0x77E40AAE;
constexpr uint32_t HPFS_CPINFO_MAGIC = 0x494521F7;
constexpr uint32_t HPFS_CPDATA_MAGIC = 0x894521F7;

// Super-block versions.
constexpr uint8_t HPFS_VERSION = 2;
constexpr uint8_t HPFS_FUNC_VERSION_SMALL = 2;   // at most 8388608 sectors
constexpr uint8_t HPFS_FUNC_VERSION_LARGE = 3;   // above
constexpr uint8_t HPFS_FUNC_VERSION_KEPT = 4;    // kept when found

// Spare-block flags.
constexpr uint8_t HPFS_SPARE_DIRTY = 0x01;
constexpr uint8_t HPFS_SPARE_HOTFIXES = 0x04;
constexpr uint8_t HPFS_SPARE_DAMAGED = 0x08;
constexpr uint8_t HPFS_SPARE_FAST_FORMAT = 0x20;
constexpr uint8_t HPFS_SPARE_EXTRA = 0x40;

// Boot-sector signatures.
constexpr uint8_t HPFS_BOOT_SIGNATURE = 0x28;
constexpr uint8_t HPFS_BOOT_SIGNATURE_ALT = 0x29;
constexpr char HPFS_BOOT_FS_NAME[] = "HPFS    ";
constexpr char HPFS_BOOT_OEM_NAME[] = "OS2 20.0";
constexpr uint32_t HPFS_LABEL_CHARS = 11;

// The boot sector: the DOS boot sector (engine/dos_boot.h); its extSignature is
// HPFS_BOOT_SIGNATURE or HPFS_BOOT_SIGNATURE_ALT, its fsType HPFS_BOOT_FS_NAME.
using HPFS_BOOT_SECTOR_DISK = DOS_BOOT_SECTOR;
static_assert(sizeof(HPFS_BOOT_SECTOR_DISK) == HPFS_SECTOR_BYTES);

struct HPFS_SUPER_BLOCK {
  /*000*/ uint8_t magic1[4];
  /*004*/ uint8_t magic2[4];
  /*008*/ uint8_t version;
  /*009*/ uint8_t funcVersion;
  /*00A*/ uint8_t pad0[2];
  /*00C*/ uint8_t rootFnode[4];
  /*010*/ uint8_t sectorsOnVol[4];       // ulSectsOnVol
  /*014*/ uint8_t badSectors[4];
  /*018*/ uint8_t bitmapList[4];
  /*01C*/ uint8_t pad1[4];
  /*020*/ uint8_t badBlockList[4];
  /*024*/ uint8_t pad2[4];
  /*028*/ uint8_t lastCheck[4];
  /*02C*/ uint8_t lastOptimise[4];
  /*030*/ uint8_t dirBandSectors[4];
  /*034*/ uint8_t dirBandStart[4];
  /*038*/ uint8_t dirBandEnd[4];
  /*03C*/ uint8_t dirBandBitmap[4];
  /*040*/ uint8_t pad3[32];
  /*060*/ uint8_t userTable[4];
  /*064*/ uint8_t rest[412];
};
static_assert(sizeof(HPFS_SUPER_BLOCK) == HPFS_SECTOR_BYTES);
static_assert(offsetof(HPFS_SUPER_BLOCK, funcVersion) == 9);
static_assert(offsetof(HPFS_SUPER_BLOCK, rootFnode) == 12);
static_assert(offsetof(HPFS_SUPER_BLOCK, sectorsOnVol) == 16);
static_assert(offsetof(HPFS_SUPER_BLOCK, badSectors) == 20);
static_assert(offsetof(HPFS_SUPER_BLOCK, bitmapList) == 24);
static_assert(offsetof(HPFS_SUPER_BLOCK, badBlockList) == 32);
static_assert(offsetof(HPFS_SUPER_BLOCK, lastCheck) == 40);
static_assert(offsetof(HPFS_SUPER_BLOCK, dirBandSectors) == 48);
static_assert(offsetof(HPFS_SUPER_BLOCK, dirBandStart) == 52);
static_assert(offsetof(HPFS_SUPER_BLOCK, dirBandEnd) == 56);
static_assert(offsetof(HPFS_SUPER_BLOCK, dirBandBitmap) == 60);
static_assert(offsetof(HPFS_SUPER_BLOCK, userTable) == 96);

constexpr uint32_t HPFS_MAX_SPARE_DIRBLOCKS = (HPFS_SECTOR_BYTES - 108) / 4;

struct HPFS_SPARE_BLOCK {
  /*000*/ uint8_t magic1[4];
  /*004*/ uint8_t magic2[4];
  /*008*/ uint8_t flags;
  /*009*/ uint8_t pad0[3];
  /*00C*/ uint8_t hotFixList[4];
  /*010*/ uint8_t hotFixesInUse[4];
  /*014*/ uint8_t hotFixesMax[4];
  /*018*/ uint8_t spareDirFree[4];
  /*01C*/ uint8_t spareDirCount[4];
  /*020*/ uint8_t codePageInfo[4];
  /*024*/ uint8_t codePages[4];
  /*028*/ uint8_t superChecksum[4];
  /*02C*/ uint8_t spareChecksum[4];
  /*030*/ uint8_t pad1[60];
  /*06C*/ uint8_t spareDirBlocks[HPFS_MAX_SPARE_DIRBLOCKS][4];
};
static_assert(sizeof(HPFS_SPARE_BLOCK) == HPFS_SECTOR_BYTES);
static_assert(offsetof(HPFS_SPARE_BLOCK, flags) == 8);
static_assert(offsetof(HPFS_SPARE_BLOCK, hotFixList) == 12);
static_assert(offsetof(HPFS_SPARE_BLOCK, spareDirCount) == 28);
static_assert(offsetof(HPFS_SPARE_BLOCK, codePageInfo) == 32);
static_assert(offsetof(HPFS_SPARE_BLOCK, superChecksum) == 40);
static_assert(offsetof(HPFS_SPARE_BLOCK, spareChecksum) == 44);
static_assert(offsetof(HPFS_SPARE_BLOCK, spareDirBlocks) == 108);

// The allocation tree's header (in an fnode and in an allocation sector).
constexpr uint8_t HPFS_TREE_INTERNAL = 0x80;
constexpr uint8_t HPFS_TREE_FNODE_PARENT = 0x20;
constexpr uint32_t HPFS_TREE_HEADER_BYTES = 8;
constexpr uint32_t HPFS_TREE_LEAF_BYTES = 12;
constexpr uint8_t HPFS_FNODE_LEAVES = 8;

struct HPFS_FNODE {
  /*000*/ uint8_t magic[4];
  /*004*/ uint8_t pad0[8];
  /*00C*/ uint8_t nameLength;
  /*00D*/ char name[15];
  /*01C*/ uint8_t parent[4];
  /*020*/ uint8_t pad1[8];
  /*028*/ uint8_t aclLength[2];
  /*02A*/ uint8_t pad2[2];
  /*02C*/ uint8_t eaOutsideLength[4];
  /*030*/ uint8_t eaOutsideSector[4];
  /*034*/ uint8_t eaInsideLength[2];
  /*036*/ uint8_t eaOutsideIsTree;
  /*037*/ uint8_t flags;                 // bit 0: directory
  /*038*/ uint8_t treeFlags;
  /*039*/ uint8_t treePad[3];
  /*03C*/ uint8_t treeFree;
  /*03D*/ uint8_t treeUsed;
  /*03E*/ uint8_t treeFirstFree[2];
  /*040*/ uint8_t entries[96];
  /*0A0*/ uint8_t fileSize[4];
  /*0A4*/ uint8_t neededEas[4];
  /*0A8*/ uint8_t pad3[16];
  /*0B8*/ uint8_t eaOffset[2];
  /*0BA*/ uint8_t pad4[10];
  /*0C4*/ uint8_t eaArea[316];
};
static_assert(sizeof(HPFS_FNODE) == HPFS_SECTOR_BYTES);
static_assert(offsetof(HPFS_FNODE, nameLength) == 12);
static_assert(offsetof(HPFS_FNODE, parent) == 28);
static_assert(offsetof(HPFS_FNODE, aclLength) == 40);
static_assert(offsetof(HPFS_FNODE, eaOutsideLength) == 44);
static_assert(offsetof(HPFS_FNODE, eaInsideLength) == 52);
static_assert(offsetof(HPFS_FNODE, flags) == 55);
static_assert(offsetof(HPFS_FNODE, treeFlags) == 56);
static_assert(offsetof(HPFS_FNODE, treeFree) == 60);
static_assert(offsetof(HPFS_FNODE, entries) == 64);
static_assert(offsetof(HPFS_FNODE, fileSize) == 160);
static_assert(offsetof(HPFS_FNODE, neededEas) == 164);
static_assert(offsetof(HPFS_FNODE, eaOffset) == 184);
static_assert(offsetof(HPFS_FNODE, eaArea) == 196);
constexpr uint8_t HPFS_FNODE_DIRECTORY = 0x01;
constexpr uint16_t HPFS_FNODE_EA_OFFSET = 196;
// In a directory's fnode, the top dirblock is the third u32 of the first leaf entry.
constexpr uint32_t HPFS_FNODE_DIR_TOP_OFFSET = 72;

struct HPFS_DIRBLOCK_HEADER {
  /*000*/ uint8_t magic[4];
  /*004*/ uint8_t firstFree[4];
  /*008*/ uint8_t flags[4];              // bit 0: a directory's top dirblock
  /*00C*/ uint8_t parent[4];
  /*010*/ uint8_t self[4];
};
static_assert(sizeof(HPFS_DIRBLOCK_HEADER) == 20);
static_assert(offsetof(HPFS_DIRBLOCK_HEADER, self) == 16);
constexpr uint32_t HPFS_DIRBLOCK_TOP = 0x01;

struct HPFS_DIR_ENTRY {
  /*000*/ uint8_t length[2];
  /*002*/ uint8_t flags;
  /*003*/ uint8_t attributes;
  /*004*/ uint8_t fnode[4];
  /*008*/ uint8_t writeTime[4];
  /*00C*/ uint8_t fileSize[4];
  /*010*/ uint8_t accessTime[4];
  /*014*/ uint8_t createTime[4];
  /*018*/ uint8_t eaSize[4];
  /*01C*/ uint8_t aclCount;
  /*01D*/ uint8_t codePage;
  /*01E*/ uint8_t nameLength;
  /*01F*/ char name[1];
};
static_assert(offsetof(HPFS_DIR_ENTRY, fnode) == 4);
static_assert(offsetof(HPFS_DIR_ENTRY, fileSize) == 12);
static_assert(offsetof(HPFS_DIR_ENTRY, eaSize) == 24);
static_assert(offsetof(HPFS_DIR_ENTRY, nameLength) == 30);
static_assert(offsetof(HPFS_DIR_ENTRY, name) == 31);
constexpr uint8_t HPFS_DIRENT_SPECIAL = 0x01;
constexpr uint8_t HPFS_DIRENT_DOWN = 0x04;
constexpr uint8_t HPFS_DIRENT_END = 0x08;
constexpr uint8_t HPFS_ATTR_DIRECTORY = 0x10;
constexpr uint32_t HPFS_SPECIAL_ENTRY_BYTES = 36;
constexpr uint32_t HPFS_END_ENTRY_BYTES = 32;
// A directory's special first entry carries times of at least 1 January 1980.
constexpr uint32_t HPFS_EARLIEST_TIME = 315532800;

// The bad-block list: 4-sector blocks, a u32 next block then 511 u32 bad sectors.
constexpr uint32_t HPFS_BADLIST_SECTORS = 4;
constexpr uint32_t HPFS_BADLIST_ENTRIES = HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES / 4 - 1;
static_assert(HPFS_BADLIST_ENTRIES == 511);

// The hot-fix list (4 sectors): bad sectors, replacements and fnodes, each `max` u32 entries.
constexpr uint32_t HPFS_HOTFIX_SECTORS = 4;
constexpr uint32_t HPFS_HOTFIX_MAX = 100;
constexpr uint32_t HPFS_HOTFIX_FULL_VOLUME = 40000;
constexpr uint32_t HPFS_HOTFIX_DIVISOR = 400;

constexpr uint32_t HPFS_SPARE_DIRBLOCKS = 20;
constexpr uint32_t HPFS_USER_TABLE_SECTORS = 8;
constexpr uint32_t HPFS_DIRBAND_BITMAP_SECTORS = 4;

// Code pages: an information sector and a data sector.
constexpr uint32_t HPFS_CODE_PAGES = 2;
constexpr uint16_t HPFS_CODE_PAGE_850 = 850;
constexpr uint16_t HPFS_CODE_PAGE_437 = 437;
constexpr uint32_t HPFS_CODE_PAGE_850_CHECK = 0xEF58E182;
constexpr uint32_t HPFS_CODE_PAGE_437_CHECK = 0xD09DFFE3;
constexpr uint32_t HPFS_CPINFO_ENTRIES_OFFSET = 16;
constexpr uint32_t HPFS_CPINFO_ENTRY_BYTES = 16;
constexpr uint32_t HPFS_CPDATA_OFFSETS_OFFSET = 20;
constexpr uint16_t HPFS_CPDATA_ENTRY_850 = 26;
constexpr uint16_t HPFS_CPDATA_ENTRY_437 = 162;
constexpr uint32_t HPFS_CPDATA_MAP_OFFSET = 6;   // inside an entry: index, page, 0, map
constexpr uint32_t HPFS_CPDATA_MAP_BYTES = 128;

// The directory band's size for a volume of `sectors`.
constexpr uint32_t HpfsDirBandSectors(uint32_t sectors) {
  return sectors < 20480 ? 200 : sectors < 1638401 ? sectors / 2048 * 20 : 16000;
}
constexpr uint32_t HpfsBandCount(uint32_t sectors) {
  return static_cast<uint32_t>((uint64_t{sectors} + HPFS_BAND_SECTORS - 1) / HPFS_BAND_SECTORS);
}
constexpr uint32_t HpfsBitmapListSectors(uint32_t sectors) {
  return static_cast<uint32_t>((uint64_t{sectors} + HPFS_SECTORS_PER_LIST_BLOCK - 1) /
                               HPFS_SECTORS_PER_LIST_BLOCK) *
         HPFS_LIST_BLOCK_SECTORS;
}
constexpr uint32_t HpfsMaxHotFixes(uint32_t sectors) {
  return sectors >= HPFS_HOTFIX_FULL_VOLUME ? HPFS_HOTFIX_MAX : sectors / HPFS_HOTFIX_DIVISOR;
}

// The super and spare blocks' checksum: per byte, sum = (sum + byte) rotated left by 7.
inline uint32_t HpfsChecksum(const uint8_t* block) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < HPFS_SECTOR_BYTES; ++i) {
    sum += block[i];
    sum = (sum << 7) | (sum >> 25);
  }
  return sum;
}
