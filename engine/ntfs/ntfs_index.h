// Directory indexes, name collation and the upper-case table of the NTFS engine, with the
// file, label and figure calls built on them.
//
// A directory's names live in its "$I30" index: entries in the resident $INDEX_ROOT and, for
// larger directories, in "INDX" blocks of $INDEX_ALLOCATION linked by subnode pointers.
// Names compare case-insensitively through NtfsUpcase.
#pragma once
#include <cstdint>

#include "engine/fs_services.h"
#include "engine/ntfs/ntfsvol.h"

// ---- Upper-case table -------------------------------------------------------------------------

// One range: characters first..last at multiples of the step (bit 7 removed) from first map
// to themselves plus the delta, or minus it when bit 7 of the step is set.
struct NTFS_UPCASE_RANGE {
  uint16_t first;
  uint16_t last;
  uint8_t step;
  uint8_t delta;
};
constexpr uint32_t NTFS_UPCASE_RANGE_COUNT = 75;
constexpr uint8_t NTFS_UPCASE_SUBTRACT = 0x80;
extern const NTFS_UPCASE_RANGE kNtfsUpcaseRanges[NTFS_UPCASE_RANGE_COUNT];

// Variants of NtfsUpcase: 0 the table with the engine's exceptions in front, 1 the table
// alone (the $UpCase a new volume gets), 2 the collation's (the block 0x10xx unchanged).
constexpr uint32_t NTFS_UPCASE_EXCEPTIONS = 0;
constexpr uint32_t NTFS_UPCASE_TABLE = 1;
constexpr uint32_t NTFS_UPCASE_COLLATE = 2;
char16_t NtfsUpcase(char16_t c, uint32_t variant);

// Compares two names: below 0, 0 (equal), above 0.  The first differing upper-cased
// characters give their difference; when one name is a prefix of the other, the longer one
// sorts after it.
int32_t NtfsCollateNames(uint32_t lengthA, const char16_t* a, uint32_t lengthB,
                         const char16_t* b);

// ---- Times and sizes ----------------------------------------------------------------------------

// NT time (100 ns units) of seconds since 1970-01-01 (engine/fs_services.h).
constexpr uint64_t NTFS_UNIX_EPOCH_NT_TIME = NT_TIME_UNIX_EPOCH;
constexpr uint64_t NTFS_TIME_UNITS_PER_SECOND = NT_TIME_UNITS_PER_SECOND;
// The current time as NT time.
uint64_t NtNow();
// Bytes of $LogFile for a volume of `volumeBytes` bytes.
uint64_t ntfsLogFileSize(uint64_t volumeBytes);
// Sectors per cluster a new volume of `sectors` sectors gets.
uint32_t ntfsDefaultSectorsPerCluster(uint32_t sectors);

// ---- Index structures ---------------------------------------------------------------------------

constexpr char16_t NTFS_I30_NAME[] = u"$I30";
constexpr uint32_t NTFS_I30_LENGTH = 4;
constexpr uint32_t FRS_UPCASE = 10;

// $INDEX_ROOT value.
constexpr size_t IROOT_INDEXED_TYPE = 0;
constexpr size_t IROOT_COLLATION = 4;
constexpr size_t IROOT_BLOCK_SIZE = 8;
constexpr size_t IROOT_CLUSTERS_PER_BLOCK = 12;
constexpr uint32_t IROOT_HEADER = 16;
// Index header (in the root at IROOT_HEADER, in a block at INDX_HEADER).
constexpr size_t IH_FIRST_ENTRY = 0;
constexpr size_t IH_BYTES_IN_USE = 4;
constexpr size_t IH_BYTES_ALLOCATED = 8;
constexpr size_t IH_FLAGS = 12;
constexpr uint32_t IH_SIZE = 16;
constexpr uint8_t IH_FLAG_LARGE = 1;   // the node has children
// Index block.
constexpr size_t INDX_LSN = 8;
constexpr size_t INDX_VCN = 16;
constexpr uint32_t INDX_HEADER = 24;
// Index entry.
constexpr size_t IE_REFERENCE = 0;
constexpr size_t IE_SEQUENCE = 6;
constexpr size_t IE_LENGTH = 8;
constexpr size_t IE_KEY_LENGTH = 10;
constexpr size_t IE_FLAGS = 12;
constexpr uint32_t IE_HEADER = 16;
constexpr size_t IE_NAME_LENGTH = IE_HEADER + FILENAME_NAME_LENGTH;
constexpr uint32_t IE_NAME = IE_HEADER + FILENAME_HEADER;
constexpr uint32_t IE_VCN_SIZE = 8;
constexpr uint16_t IE_FLAG_SUBNODE = 1;
constexpr uint16_t IE_FLAG_LAST = 2;
constexpr uint32_t NTFS_MAX_NAME = 255;
// Deepest index the walks descend (a deeper one is taken as a loop).
constexpr uint32_t NTFS_MAX_INDEX_DEPTH = 32;

constexpr KVRET ERR_NTFS_NAME_EXISTS = 300;          // "A file with the specified name already exists"
constexpr KVRET ERR_NTFS_CREATE_FAILED = 302;        // "The file could not be opened or created"
constexpr KVRET ERR_NTFS_PATH_NOT_FOUND = 503;       // "Path was not found\n"
constexpr KVRET ERR_NTFS_FILE_NOT_FOUND = 504;       // "File not found\n"
constexpr KVRET ERR_NTFS_PATH_INVALID = 505;         // "Path was invalid\n"
constexpr KVRET ERR_NTFS_BLOCK_SIZE = 1525;          // "Bad directory buffer size"
constexpr KVRET ERR_NTFS_ENTRY_TOO_LONG = 1526;      // "Directory entry too long"
constexpr KVRET ERR_NTFS_NO_BLOCKS = 1617;           // "No directory buffer, File %lu"

// The entry's name length and name (unaligned bytes copied out to `name`).
uint32_t NtfsEntryName(const uint8_t* entry, char16_t* name);

// Where a walk gets child index blocks from.
class NTFS_BLOCK_SOURCE {
 public:
  virtual ~NTFS_BLOCK_SOURCE() = default;
  virtual uint32_t BlockSize() const = 0;
  // Blocks the allocation holds: a walk reading more has met a loop.
  virtual uint64_t BlockCount() const = 0;
  // Reads the block at `vcn` into `buffer` (BlockSize bytes), "INDX" and fix-up verified.
  virtual KVRET ReadBlock(uint64_t vcn, uint8_t* buffer) = 0;
};

// Compares names with a volume's $UpCase (`table`, `length` characters) or, without one, with
// NtfsCollateNames.
struct NTFS_COLLATOR {
  const char16_t* table = nullptr;
  uint32_t length = 0;
  int32_t Compare(uint32_t lengthA, const char16_t* a, uint32_t lengthB, const char16_t* b) const;
};

// The answer of a lookup: the entry at `entry` of the root's value (block null) or of
// `block` (owned by the caller, freed with kvFreeMemory), at `vcn`.
struct NTFS_INDEX_HIT {
  uint8_t* block = nullptr;
  uint64_t vcn = 0;
  uint32_t entry = 0;
  bool found = false;
};

// Looks a name up in an index whose root value is `root` (`rootLength` bytes): with
// `insertPoint` false every entry is visited in order and the hit is the equal name (none
// found: KV_OK, hit.found false); with it true the walk descends by collation to the leaf
// where the name sorts and the hit is the entry before which it goes (ERR_NTFS_NAME_EXISTS
// when present).  Malformed nodes give ERR_NTFS_ENTRY_TOO_LONG.
KVRET NtfsIndexLookup(const uint8_t* root, uint32_t rootLength, NTFS_BLOCK_SOURCE* source,
                      const NTFS_COLLATOR& collator, uint32_t nameLength, const char16_t* name,
                      bool insertPoint, NTFS_INDEX_HIT* hit);

// NTFS_INDEX flags.
constexpr uint32_t NI_OPEN = 1;
constexpr uint32_t NI_FOUND_IN_BLOCK = 4;
constexpr uint32_t NI_BLOCK_CHANGED = 8;
// NTFS_INDEX::Create modes.
constexpr uint32_t NI_MODE_OPEN = 0;
constexpr uint32_t NI_MODE_CREATE = 1;

// A directory's "$I30" index.
class NTFS_INDEX : public NTFS_BLOCK_SOURCE {
 public:
  static KVRET Create(NTFS_FRS* record, uint32_t mode, NTFS_INDEX** index);
  static KVRET Destroy(NTFS_INDEX** index);
  // The entry of the name, null when there is none (KV_OK).
  KVRET Find(uint32_t nameLength, const char16_t* name, uint8_t** entry);
  KVRET FindInsertPoint(uint32_t nameLength, const char16_t* name, uint8_t** entry);
  KVRET WriteBlock();
  // Gives a root-only index its first block: the block (BlockSize bytes, built by
  // TransferIndexRootData) is written at VCN 0 of a new $INDEX_ALLOCATION, a $BITMAP marks
  // it used and the directory's record is written.
  KVRET CreateAllocation(uint8_t* block);

  uint32_t BlockSize() const override;
  uint64_t BlockCount() const override;
  KVRET ReadBlock(uint64_t vcn, uint8_t* buffer) override;

  NTFS_FRS* frs_ = nullptr;
  NTFS_ATTRIBUTE* root_ = nullptr;
  NTFS_ATTRIBUTE* allocation_ = nullptr;
  uint8_t* block_ = nullptr;
  uint32_t flags_ = 0;
  uint64_t vcn_ = 0;

 private:
  KVRET Lookup(uint32_t nameLength, const char16_t* name, bool insertPoint, uint8_t** entry);
  void FreeBlock();
};

// ---- Open files ---------------------------------------------------------------------------------

// NTFS_OPEN_FILE flags.
constexpr uint32_t NOF_READ_ONLY = 1;
constexpr uint32_t NOF_MODIFIED = 2;
constexpr uint32_t NOF_SEVERAL_STREAMS = 4;

// A file's unnamed $DATA opened by path; holds one reference on the attribute and the record.
struct NTFS_OPEN_FILE {
  NTFS_ATTRIBUTE* data = nullptr;
  NTFS_FRS* record = nullptr;
  uint32_t position = 0;
  uint32_t flags = 0;
};

constexpr KVRET ERR_NTFS_READ_ONLY = 79;
constexpr KVRET ERR_NTFS_NOT_OPEN = 20;       // "The library or the partition is not open"
constexpr KVRET ERR_NTFS_SIZE_NEGATIVE = 47;
constexpr char NTFS_PATH_SEPARATOR = '\\';
constexpr uint32_t NTFS_MAX_PATH = 1024;
constexpr uint32_t NTFS_SIZE_UNKNOWN = 0xFFFFFFFF;

// ---- Index and record changes ---------------------------------------------------------------------

constexpr KVRET ERR_NTFS_MISSING_NAME = 1635;   // "Missing internal file name, File %lu (%lu)"
constexpr KVRET ERR_NTFS_LAST_CREATE_CODE = 330;
constexpr uint32_t kNtfsPlainSecurity = 3;
constexpr KVRET ERR_NTFS_NO_ROOM = 2;          // no insertion point, or the node is full
constexpr KVRET ERR_NTFS_SIZE_CHECK = 6;       // a size check failed
// An entry with a subnode is not removed: its child would be lost.
constexpr KVRET ERR_NTFS_ENTRY_HAS_CHILD = ERR_NTFS_SIZE_CHECK;

// Adds the name of record `number` to the index (the directory's record and record `number`
// are written).
KVRET AddIndexEntry(NTFS_INDEX* index, uint32_t number);
// Moves the root's entries into `block` (a new "INDX" block for VCN 0, in memory) and leaves
// the root one last entry pointing to it.
KVRET TransferIndexRootData(NTFS_INDEX* index, uint8_t* block);
// Removes the entry of the name; ERR_NTFS_FILE_NOT_FOUND when absent.
KVRET DeleteIndexEntry(NTFS_INDEX* index, uint32_t nameLength, const char16_t* name);
// Removes every directory entry of record `number` (each parent from its $FILE_NAME).
KVRET DeleteFrsFromIndexes(NTFS_VOLUME* volume, uint32_t number);
// Creates the file `path` (ANSI) with empty unnamed data and enters it in its directory.
KVRET NtfsCreateFile(NTFS_VOLUME* volume, const char* path, uint32_t attributes,
                     uint32_t* record, uint32_t* directory);
// Frees record `number` and its clusters.
KVRET NtfsDeleteFrs(NTFS_VOLUME* volume, uint32_t number);
// Path checks: no empty component, none longer than 255 characters, no control characters
// and none of \ < > : " |.
bool NtfsIsValidName(const char16_t* name, uint32_t length);
bool NtfsIsValidPath(const char16_t* path, uint32_t length);
