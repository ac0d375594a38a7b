// NTFS as it lies on disk: the boot sector, multi-sector records with their update sequence,
// file record segments, attribute records, mapping pairs and attribute-list entries.
//
// The engine reads and writes the record layout of versions 1.x and 3.0 (update sequence
// array at offset 42).  Version 3.1 records (array at 48, record number at 44) are refused
// when a volume is loaded.  Every field goes through the little-endian readers and writers
// below; no structure is overlaid on a buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/dos_boot.h"
#include "engine/kvcodes.h"
#include "platform/byteorder.h"

// ---- Little-endian fields ------------------------------------------------------------------

// The NTFS engine's names for the byte-order layer (platform/byteorder.h).
constexpr uint16_t NtfsGet16(const uint8_t* p) { return GetLe16(p); }
constexpr uint32_t NtfsGet32(const uint8_t* p) { return GetLe32(p); }
constexpr uint64_t NtfsGet64(const uint8_t* p) { return GetLe64(p); }
constexpr void NtfsPut16(uint8_t* p, uint16_t v) { PutLe16(p, v); }
constexpr void NtfsPut32(uint8_t* p, uint32_t v) { PutLe32(p, v); }
constexpr void NtfsPut64(uint8_t* p, uint64_t v) { PutLe64(p, v); }

constexpr uint32_t NtfsUp8(uint32_t x) { return (x + 7u) & ~7u; }
constexpr uint64_t NtfsUp64(uint64_t x) { return (x + 63u) & ~uint64_t{63}; }

// ---- Engine codes of the NTFS engine ---------------------------------------------------------

constexpr KVRET ERR_NTFS_BOOT_ALLOC = 9;            // no memory while reading the boot sector
constexpr KVRET ERR_NTFS_END_OF_FILE = 10;          // "At end of file"
constexpr KVRET ERR_NTFS_SEEK = 46;                 // "Seek error"
// "An NTFS extension record was found where a base record is needed"
constexpr KVRET ERR_NTFS_EXTENSION_RECORD = 721;
// "The NTFS run at that place holds no clusters"
constexpr KVRET ERR_NTFS_NOT_REAL_RUN = 722;
constexpr KVRET ERR_NTFS_NOT_LOADED = 725;
// "The NTFS volume bitmap is not loaded"
constexpr KVRET ERR_NTFS_NO_BITMAP = 726;
// "Clusters in use were left in a part of the NTFS volume that had to be emptied"
constexpr KVRET ERR_NTFS_LEFT_IN_REGION = 728;
// "More NTFS attributes are open on one file record than can be held"
constexpr KVRET ERR_NTFS_ATTRIBUTE_SLOTS = 732;
// "More NTFS file records are open than can be held"
constexpr KVRET ERR_NTFS_RECORD_SLOTS = 733;
constexpr KVRET ERR_NTFS_BAD_MODE = 951;
constexpr KVRET ERR_NTFS_BAD_BOOT = 1500;           // "Bad boot signature byte"
constexpr KVRET ERR_NTFS_WRONG_VERSION = 1501;      // "Wrong version of NTFS"
constexpr KVRET ERR_NTFS_CLUSTER_SIZE = 1503;       // "Bad NTFS cluster size"
constexpr KVRET ERR_NTFS_BAD_FILE_MAGIC = 1507;
constexpr KVRET ERR_NTFS_BAD_INDEX_MAGIC = 1508;
constexpr KVRET ERR_NTFS_BAD_RESTART_MAGIC = 1510;
constexpr KVRET ERR_NTFS_BAD_POSITION = 1513;       // "Bad attribute position in file record"
constexpr KVRET ERR_NTFS_ATTRIBUTE_MISSING = 1517;  // "Required file attribute missing"
constexpr KVRET ERR_NTFS_ATTRIBUTE_TOO_BIG = 1518;  // "File attribute doesn't fit"
constexpr KVRET ERR_NTFS_DATA_TOO_BIG = 1519;       // "File attribute data doesn't fit"
constexpr KVRET ERR_NTFS_EXTERNAL_MISMATCH = 1520;  // "External attribute header mismatch"
constexpr KVRET ERR_NTFS_RESIDENT = 1521;           // resident where non-resident is required
constexpr KVRET ERR_NTFS_NON_RESIDENT = 1522;       // non-resident where resident is required
constexpr KVRET ERR_NTFS_CLUSTER_BEYOND_END = 1523;  // "Cluster beyond end"
constexpr KVRET ERR_NTFS_CLUSTER_TOO_LARGE = 1524;  // "Cluster number too large"
constexpr KVRET ERR_NTFS_BAD_USN = 1527;            // "Bad update sequence number"
constexpr KVRET ERR_NTFS_TOO_FEW_CLUSTERS = 1531;   // "Too few clusters"
constexpr KVRET ERR_NTFS_LIST_TOO_LONG = 1533;      // "Allocated cluster list too long"
constexpr KVRET ERR_NTFS_NO_ATTRIBUTE_LIST = 1535;
constexpr KVRET ERR_NTFS_RECORD_SIZE = 1541;
constexpr KVRET ERR_NTFS_LIST_IN_EXTENSION = 1544;
constexpr KVRET ERR_NTFS_OUT_OF_ORDER = 1545;       // "File attributes out of order"
constexpr KVRET ERR_NTFS_BAD_RESIDENCY = 1546;
constexpr KVRET ERR_NTFS_TOO_FEW_RECORDS = 1548;    // "File table has fewer than 16 entries"
constexpr KVRET ERR_NTFS_TOO_MANY_RECORDS = 1549;   // "File table has more than 4 billion entries"
constexpr KVRET ERR_NTFS_INSTANCE_TOO_LARGE = 1550;  // "Attribute instance number too large"
constexpr KVRET ERR_NTFS_PARTITION_FULL = 1551;     // "Partition full, File %lu (%lu)"
constexpr KVRET ERR_NTFS_RECORD_UNUSED = 1552;      // "The requested FRS entry is unused (free)"
// "The NTFS file is compressed or encrypted; such data is not read or written"
constexpr KVRET ERR_NTFS_COMPRESSED = 1553;

// ---- Boot sector -----------------------------------------------------------------------------

// The fields of the boot sector's NTFS form (engine/dos_boot.h), as offsets into the sector.
constexpr uint32_t NTFS_SECTOR = DOS_BOOT_SECTOR_BYTES;
constexpr size_t NTFS_BOOT_JUMP = offsetof(DOS_BPB, jump);
constexpr uint8_t NTFS_JUMP_SHORT = 0xEB;
constexpr uint8_t NTFS_JUMP_NEAR = 0xE9;
constexpr size_t NTFS_BOOT_OEM = offsetof(DOS_BPB, oemName);
constexpr size_t NTFS_BOOT_OEM_SIZE = DOS_OEM_NAME_SIZE;
constexpr char NTFS_OEM_NAME[] = "NTFS    ";
constexpr size_t NTFS_BOOT_BYTES_PER_SECTOR = offsetof(DOS_BPB, bytesPerSector);
constexpr size_t NTFS_BOOT_SECTORS_PER_CLUSTER = offsetof(DOS_BPB, sectorsPerCluster);
constexpr size_t NTFS_BOOT_SECTORS_PER_TRACK = offsetof(DOS_BPB, sectorsPerTrack);
constexpr size_t NTFS_BOOT_HEADS = offsetof(DOS_BPB, heads);
constexpr size_t NTFS_BOOT_HIDDEN_SECTORS = offsetof(DOS_BPB, hiddenSectors);
constexpr size_t NTFS_BOOT_TOTAL_SECTORS = offsetof(DOS_BOOT_SECTOR_NTFS, totalSectors);
constexpr size_t NTFS_BOOT_MFT_LCN = offsetof(DOS_BOOT_SECTOR_NTFS, mftLcn);
constexpr size_t NTFS_BOOT_MFTMIRR_LCN = offsetof(DOS_BOOT_SECTOR_NTFS, mftMirrorLcn);
constexpr size_t NTFS_BOOT_RECORD_SIZE = offsetof(DOS_BOOT_SECTOR_NTFS, clustersPerRecord);
constexpr size_t NTFS_BOOT_INDEX_BLOCK_SIZE =
    offsetof(DOS_BOOT_SECTOR_NTFS, clustersPerIndexBlock);
constexpr size_t NTFS_BOOT_SERIAL = offsetof(DOS_BOOT_SECTOR_NTFS, serial);
static_assert(NTFS_BOOT_BYTES_PER_SECTOR == 11 && NTFS_BOOT_TOTAL_SECTORS == 40 &&
              NTFS_BOOT_SERIAL == 72);
// A boot-sector copy matches when these ranges equal sector 0's.
constexpr size_t NTFS_BOOT_MATCH1_END = 14;
constexpr size_t NTFS_BOOT_MATCH2_BEGIN = 40;
constexpr size_t NTFS_BOOT_MATCH2_END = 80;
constexpr int NTFS_MAX_CLUSTERS_PER_RECORD = 4;
constexpr uint32_t NTFS_MIN_RECORD = 512;
constexpr uint32_t NTFS_MAX_RECORD = 4096;

// ---- Multi-sector records --------------------------------------------------------------------

constexpr size_t NTFS_MS_USA_OFFSET = 4;
constexpr size_t NTFS_MS_USA_COUNT = 6;
constexpr uint32_t NTFS_MAGIC_FILE = 0x454C4946;   // "FILE"
constexpr uint32_t NTFS_MAGIC_INDX = 0x58444E49;   // "INDX"
constexpr uint32_t NTFS_MAGIC_RSTR = 0x52545352;   // "RSTR"
constexpr uint16_t NTFS_FRS_USA = 42;
constexpr uint16_t NTFS_FRS_USA_V31 = 48;
constexpr uint16_t NTFS_INDX_USA = 40;
constexpr uint16_t NTFS_RSTR_USA = 30;
constexpr uint32_t NTFS_RESTART_PAGE = 4096;

// Undoes the update sequence of a record read from disk: every sector's last u16 must be the
// USN (else ERR_NTFS_BAD_USN) and gets its saved value back.  The array must lie at `offset`
// with `count` = sectors + 1 entries, inside `size` bytes.
KVRET NtfsUnfix(uint8_t* record, uint32_t size, uint16_t offset, uint16_t count);
// Prepares a record for writing: increments the USN (wrapping) and saves each sector's last
// u16 in the array.
void NtfsFix(uint8_t* record, uint16_t offset, uint16_t count);
// The same with a given USN.
void NtfsFixWith(uint8_t* record, uint16_t offset, uint16_t count, uint16_t usn);

// ---- File record segment header ----------------------------------------------------------------

constexpr size_t FRS_MAGIC = 0;
constexpr size_t FRS_USA_OFFSET = 4;
constexpr size_t FRS_USA_COUNT = 6;
constexpr size_t FRS_LSN = 8;
constexpr size_t FRS_SEQUENCE = 16;
constexpr size_t FRS_LINKS = 18;
constexpr size_t FRS_FIRST_ATTRIBUTE = 20;
constexpr size_t FRS_FLAGS = 22;
constexpr size_t FRS_BYTES_IN_USE = 24;
constexpr size_t FRS_BYTES_ALLOCATED = 28;
constexpr size_t FRS_BASE_RECORD = 32;
constexpr size_t FRS_BASE_SEQUENCE = 38;
constexpr size_t FRS_NEXT_INSTANCE = 40;
constexpr size_t FRS_HEADER = 42;
static_assert(FRS_HEADER == NTFS_FRS_USA, "the array follows the header");
static_assert(FRS_BASE_SEQUENCE == FRS_BASE_RECORD + 6, "u32 number, u16 0, u16 sequence");
constexpr uint16_t FRS_FLAG_IN_USE = 1;
constexpr uint16_t FRS_FLAG_DIRECTORY = 2;
constexpr uint32_t FRS_END_MARKER = 0xFFFFFFFF;
constexpr uint32_t FRS_END_SIZE = 8;

inline uint32_t FrsFirstAttributeOffset(uint16_t usaCount) {
  return NtfsUp8(NTFS_FRS_USA + 2u * usaCount);
}

// ---- Attribute records ----------------------------------------------------------------------

constexpr size_t ATTR_TYPE = 0;
constexpr size_t ATTR_LENGTH = 4;
constexpr size_t ATTR_NON_RESIDENT = 8;
constexpr size_t ATTR_NAME_LENGTH = 9;
constexpr size_t ATTR_NAME_OFFSET = 10;
constexpr size_t ATTR_FLAGS = 12;
constexpr size_t ATTR_INSTANCE = 14;
// Resident form.
constexpr size_t ATTR_VALUE_LENGTH = 16;
constexpr size_t ATTR_VALUE_OFFSET = 20;
constexpr size_t ATTR_INDEXED = 22;
constexpr uint32_t ATTR_RESIDENT_HEADER = 24;
// Non-resident form.
constexpr size_t ATTR_LOWEST_VCN = 16;
constexpr size_t ATTR_HIGHEST_VCN = 24;
constexpr size_t ATTR_PAIRS_OFFSET = 32;
constexpr size_t ATTR_COMPRESSION_UNIT = 34;
constexpr size_t ATTR_ALLOCATED_SIZE = 40;
constexpr size_t ATTR_DATA_SIZE = 48;
constexpr size_t ATTR_INITIALIZED_SIZE = 56;
constexpr uint32_t ATTR_NON_RESIDENT_HEADER = 64;
// A later segment carries no sizes: these bytes are zero in it.
constexpr size_t ATTR_SEGMENT_ZERO_BEGIN = 35;
static_assert(ATTR_INITIALIZED_SIZE + 8 == ATTR_NON_RESIDENT_HEADER, "sizes end the header");
constexpr uint16_t ATTR_FLAG_COMPRESSED = 0x0001;
constexpr uint16_t ATTR_FLAG_ENCRYPTED = 0x4000;

constexpr uint32_t ATTR_STANDARD_INFORMATION = 0x10;
constexpr uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
constexpr uint32_t ATTR_FILE_NAME = 0x30;
constexpr uint32_t ATTR_SECURITY_DESCRIPTOR = 0x50;
constexpr uint32_t ATTR_VOLUME_NAME = 0x60;
constexpr uint32_t ATTR_VOLUME_INFORMATION = 0x70;
constexpr uint32_t ATTR_DATA = 0x80;
constexpr uint32_t ATTR_INDEX_ROOT = 0x90;
constexpr uint32_t ATTR_INDEX_ALLOCATION = 0xA0;
constexpr uint32_t ATTR_BITMAP = 0xB0;

// ---- Attribute-list entries -----------------------------------------------------------------

constexpr size_t ALE_TYPE = 0;
constexpr size_t ALE_LENGTH = 4;
constexpr size_t ALE_NAME_LENGTH = 6;
constexpr size_t ALE_NAME_OFFSET = 7;
constexpr size_t ALE_LOWEST_VCN = 8;
constexpr size_t ALE_SEGMENT = 16;
constexpr size_t ALE_SEGMENT_SEQUENCE = 22;
constexpr size_t ALE_INSTANCE = 24;
constexpr uint32_t ALE_HEADER = 26;
inline uint32_t AleLength(uint32_t nameLength) { return NtfsUp8(ALE_HEADER + 2 * nameLength); }

// ---- Values ------------------------------------------------------------------------------------

constexpr uint32_t STDINFO_SIZE = 48;
constexpr size_t STDINFO_ATTRIBUTES = 32;
constexpr uint32_t FILENAME_HEADER = 66;
constexpr size_t FILENAME_PARENT = 0;
constexpr size_t FILENAME_PARENT_SEQUENCE = 6;
constexpr size_t FILENAME_TIMES = 8;
constexpr size_t FILENAME_ALLOCATED = 40;
constexpr size_t FILENAME_DATA = 48;
constexpr size_t FILENAME_ATTRIBUTES = 56;
constexpr size_t FILENAME_NAME_LENGTH = 64;
constexpr size_t FILENAME_NAME_SPACE = 65;
constexpr uint32_t VOLINFO_SIZE = 12;
constexpr size_t VOLINFO_MAJOR = 8;
constexpr size_t VOLINFO_MINOR = 9;
constexpr size_t VOLINFO_FLAGS = 10;

// ---- Run lists in memory -----------------------------------------------------------------------

constexpr uint32_t LCN_SPARSE = 0xFFFFFFFE;
constexpr uint32_t LCN_NEGATIVE = 0xFFFFFFFF;
inline bool IsRealLcn(uint32_t lcn) { return lcn != LCN_SPARSE && lcn != LCN_NEGATIVE; }

// ---- System files ------------------------------------------------------------------------------

constexpr uint32_t FRS_MFT = 0;
constexpr uint32_t FRS_MFTMIRR = 1;
constexpr uint32_t FRS_LOGFILE = 2;
constexpr uint32_t FRS_VOLUME = 3;
constexpr uint32_t FRS_ROOT = 5;
constexpr uint32_t FRS_BITMAP = 6;
constexpr uint32_t FRS_BOOT = 7;
constexpr uint32_t FRS_BADCLUS = 8;
constexpr uint32_t FRS_SYSTEM_COUNT = 16;
constexpr uint32_t FRS_FIRST_FREE = 24;   // records below are never handed out
constexpr uint32_t FRS_FIRST_SPARE = 11;  // unnamed system records 11..15
constexpr uint32_t FRS_LAST_SPARE = 15;
constexpr uint32_t FRS_MIRROR_RECORDS = 4;

struct NTFS_SYSTEM_FILE {
  uint32_t initialSize;   // bytes, or records for rows 0 and 1
  uint8_t securityKind;
  uint8_t nameLength;
  char16_t name[10];
  char reportName[12];
};
extern const NTFS_SYSTEM_FILE kNtfsSystemFiles[FRS_SYSTEM_COUNT];
extern const NTFS_SYSTEM_FILE kNtfsSystemFilesV3[FRS_SYSTEM_COUNT];
