// The NTFS check: the per-record and per-directory rules it applies, the printable names of
// its report and the figures it gathers.
//
// ntfsCheckFs (ntfs_services.h) walks the boot sector, the reserved records, every user record,
// the cluster allocation and the directory indexes of one partition; the three checking
// operations below are the rules it applies to one record or one directory.  Each returns the
// first rule that fails as an engine code (1534, unallocated or shared clusters, is collected
// and returned once the walk is done).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/enapi.h"
#include "engine/ntfs/ntfsvol.h"

// ---- Codes of the check ------------------------------------------------------------------------

constexpr KVRET ERR_NTFS_ZERO_LINKS = 1530;          // "Zero reference count"
constexpr KVRET ERR_NTFS_TOO_MANY_CLUSTERS = 1532;   // "Too many clusters"
constexpr KVRET ERR_NTFS_CLUSTER_NOT_ALLOCATED = 1534;   // "Cluster crosslinked or not allocated"
constexpr KVRET ERR_NTFS_NUMBER_TOO_LARGE = 1537;    // "File number greater than 4 billion"
constexpr KVRET ERR_NTFS_RUN_GAP = 1542;             // "Gap in multiple runs"
constexpr KVRET ERR_NTFS_RUN_OVERLAP = 1543;         // "Overlap in multiple runs"
constexpr KVRET ERR_NTFS_RUN_LIMITS = 1547;          // "Wrong run limits"
constexpr KVRET ERR_NTFS_INFO_MISMATCH = 1529;       // "Information mismatch in directory entry"
constexpr KVRET ERR_NTFS_BAD_RESTART_FORMAT = 1511;  // "Bad restart record format"
constexpr KVRET ERR_NTFS_RESTART_MISMATCH = 1512;    // "Restart record mismatch"
constexpr KVRET ERR_NTFS_DIRTY = 1516;               // "Partition improperly dismounted"
constexpr KVRET ERR_NTFS_LOG_TOO_SHORT = 1504;       // "Journal file too short"

constexpr KVRET ERR_NTFS_BOOT_SECTOR = 1600;
constexpr KVRET ERR_NTFS_PARTITION = 1601;
constexpr KVRET ERR_NTFS_MIRROR_MISMATCH = 1602;
constexpr KVRET ERR_NTFS_NOT_IN_ROOT = 1603;
constexpr KVRET ERR_NTFS_PARENT_LACKS_FILE = 1604;
constexpr KVRET ERR_NTFS_PARENT_NOT_DIRECTORY = 1605;
constexpr KVRET ERR_NTFS_SYSTEM_NOT_USED = 1606;
constexpr KVRET ERR_NTFS_RECORD_MARKED_FREE = 1607;
constexpr KVRET ERR_NTFS_RECORD_MARKED_USED = 1608;
constexpr KVRET ERR_NTFS_LOST_CLUSTERS = 1609;
constexpr KVRET ERR_NTFS_OVERFLOW_BITS = 1610;
constexpr KVRET ERR_NTFS_SYSTEM_NAME = 1611;
constexpr KVRET ERR_NTFS_NOT_DIRECTORY = 1612;
constexpr KVRET ERR_NTFS_NOT_INDEX = 1613;
constexpr KVRET ERR_NTFS_BOOT_POSITION = 1614;
constexpr KVRET ERR_NTFS_BLOCK_BITMAP_MISSING = 1618;
constexpr KVRET ERR_NTFS_BACKUP_BOOT = 1620;
constexpr KVRET ERR_NTFS_MIRROR_SIZE = 1621;
constexpr KVRET ERR_NTFS_BOOT_TOO_SHORT = 1622;
constexpr KVRET ERR_NTFS_ROOT_NOT_DIRECTORY = 1623;
constexpr KVRET ERR_NTFS_ROOT_FORMAT = 1624;
constexpr KVRET ERR_NTFS_UPCASE_SIZE = 1626;
constexpr KVRET ERR_NTFS_UPCASE_CONTENTS = 1627;
constexpr KVRET ERR_NTFS_LIST_ORDER = 1628;
constexpr KVRET ERR_NTFS_ATTRDEF_SIZE = 1629;
constexpr KVRET ERR_NTFS_SIZES = 1630;
constexpr KVRET ERR_NTFS_BITMAP_SIZE = 1631;
constexpr KVRET ERR_NTFS_BITMAP_FRAGMENTED = 1632;
constexpr KVRET ERR_NTFS_NO_DATA = 1633;
constexpr KVRET ERR_NTFS_DIRECTORY_DATA = 1634;
constexpr KVRET ERR_NTFS_NO_STANDARD_INFO = 1636;
constexpr KVRET ERR_NTFS_MFT_BITMAP_SIZE = 1637;
constexpr KVRET ERR_NTFS_BLOCK_BITMAP_SIZE = 1638;
constexpr KVRET ERR_NTFS_BLOCK_MARKED_USED = 1639;
constexpr KVRET ERR_NTFS_BLOCK_MARKED_FREE = 1640;
constexpr KVRET ERR_NTFS_BLOCK_BITMAP_ALONE = 1641;
constexpr KVRET ERR_NTFS_ENTRY_SEQUENCE = 1642;
constexpr KVRET ERR_NTFS_NOT_INDEXED = 1643;
constexpr KVRET ERR_NTFS_SYSTEM_SEQUENCE = 1644;
constexpr KVRET ERR_NTFS_BADCLUS_DATA = 1645;
constexpr KVRET ERR_NTFS_BADCLUS_SIZE = 1646;
constexpr KVRET ERR_NTFS_LOG_BELOW_1M = 1648;
constexpr KVRET ERR_NTFS_LOG_ABOVE_4M = 1649;
constexpr KVRET ERR_NTFS_INDEX_LENGTH = 1651;
constexpr KVRET ERR_NTFS_LIST_ENTRY = 1652;
constexpr KVRET ERR_NTFS_SYSTEM_COMPRESSED = 1653;
constexpr KVRET ERR_NTFS_CHECK_FIRST = 1600;   // the check's own findings: 1600-1699
constexpr KVRET ERR_NTFS_CHECK_LAST = 1699;
constexpr KVRET ERR_NTFS_ERROR_OBJECT = 745;     // a finding's error object could not be made
constexpr KVRET ERR_NTFS_LOST_NOT_LISTED = 2005;  // lost clusters that could not be listed

// ---- The figures ---------------------------------------------------------------------------------

// The NTFS layout of the check record, FS_CHECK_NTFS: engine/enapi.h.

// ---- The checking operations -------------------------------------------------------------------

// The attributes of one base record: the resident ones that must be, every non-resident one
// (NtfsCheckNonResidentAttribute) and the attribute list with the attributes it places in other
// records.  `clusters` and `slack` are set to the clusters of the record's real runs and the
// unused bytes of their last clusters; `attributeType` to the type examined last.  Each cluster
// met is cleared in `clusterMap` (may be null); one that was not set there makes the result
// 1534 once the walk is done.
KVRET NtfsCheckRecordAttributes(NTFS_FRS* record, STATE_MAP* clusterMap, uint32_t* clusters,
                                uint32_t* slack, uint32_t* attributeType);
// The same, telling a cluster another record holds from one nobody holds: `*shared` is set
// when a cluster that was not set in `clusterMap` is set in `usedMap` (the volume bitmap as
// read), so that an earlier record met it.
KVRET NtfsCheckRecordClusters(NTFS_FRS* record, STATE_MAP* clusterMap, const STATE_MAP* usedMap,
                              uint32_t* clusters, uint32_t* slack, uint32_t* attributeType,
                              bool* shared);
// One non-resident attribute across all its segments: its sizes, the limits of each segment and
// its runs against `clusterMap` (as above).  The real runs' clusters are added to `*clusters`;
// `*vcnCount` gets the clusters the segments describe.
KVRET NtfsCheckNonResidentAttribute(NTFS_ATTRIBUTE* attribute, STATE_MAP* clusterMap,
                                    uint32_t* clusters, uint32_t* vcnCount);
// The "$I30" index of a directory: its root, blocks and block bitmap, and every entry against
// the record it names.  `directoryMap` has a bit set for every record that may be a parent;
// `*lastRecord` gets the record named by the entry examined last.
KVRET NtfsCheckDirectoryIndex(NTFS_FRS* directory, STATE_MAP* directoryMap,
                              uint32_t* lastRecord);
// The name as 8-bit text for the report: at most 255 characters, each below 32 or from 128 up
// shown as '_'.  The text lives in one of four static buffers used in turn, so the last four
// results stay valid.
const char* NtfsPrintableName(uint32_t length, const char16_t* name);

// $LogFile's two restart pages, 4096 bytes each, read into `pages` (8192 bytes);
// `*present` stays false for a log that has no restart pages.
KVRET NtfsReadRestartPages(NTFS_VOLUME* volume, uint8_t* pages, bool* present);
// Whether both restart areas say the volume was dismounted cleanly (the offsets of a
// version 3 volume with `version3`).
bool NtfsRestartPagesClean(const uint8_t* pages, bool version3);


// The high 16 bits of a 48-bit record number in an 8-byte file reference.
inline uint16_t NtfsReferenceHigh(const uint8_t* reference) { return NtfsGet16(reference + 4); }
