// The FAT engine's core: the description of one FAT12/16/32 file system with its whole FAT in
// memory (FAT_VARS), the layout of a new or resized one (FatComputeLayout), and the volume
// object of a FAT partition (FAT_VOLUME) with its boot-sector, FAT, label, bad-cluster, used-
// space and file operations.
//
// Units: sector numbers and counts of a description are file-system sectors (bytes per sector
// of the boot sector), relative to the partition start, read and written with kvLogReadFs /
// kvLogWriteFs.  Used-space maps and bad-sector lists of the VOLUME_BASE interface count
// 512-byte sectors.
//
// FAT type rule (one rule everywhere): a boot sector of the FAT32 form (16-bit sectors per
// FAT 0) is FAT32 whatever its cluster count; otherwise FAT12 below FAT12_CLUSTER_LIMIT (4085)
// clusters and FAT16 from there.  The engine never builds a volume whose cluster count
// contradicts its type.
#pragma once
#include <cstdint>

#include "engine/enapi.h"
#include "engine/fat/fat_ondisk.h"
#include "engine/kvcodes.h"
#include "engine/volume.h"

class BAD_SECT_LIST;
class FAT_LIMITS;
class STATE_MAP;
struct KVPARTITION;
struct FAT_FILE;
struct FAT_ENTRY_LOCATION;
struct FAT_DIR_TABLE;
class FAT_WALK_VISITOR;
struct FS_CHECK_INFO;

// ---- Codes ---------------------------------------------------------------------------------

constexpr KVRET ERR_FAT_SEEK_BEYOND = 46;          // a seek beyond the size or the chain
constexpr KVRET ERR_FAT_PAST_END = 56;             // a read past the end, a write at an end value
constexpr KVRET ERR_FAT_LARGER_THAN_PARTITION = 113;   // the boot sector claims more sectors
constexpr KVRET ERR_FAT_EXISTS = 300;              // the entry to create already exists
constexpr KVRET ERR_FAT_BAD_SYSTEM_AREA = 509;     // a bad sector below the data area
constexpr KVRET ERR_FAT_VERSION = 510;             // FAT32 version not 0
constexpr KVRET ERR_FAT_TOO_MANY_CLUSTERS = 2006;  // a new FAT12/16 layout above 65278 clusters
constexpr KVRET ERR_FAT_ROOT_FULL = 2009;          // the fixed root has no free slot
constexpr KVRET ERR_FAT_NOT_LOADED = 2019;         // a file operation without the FAT in memory
constexpr KVRET ERR_FAT_NOT_ALIGNED = 2021;        // "Data in the disk is not aligned as expected"
constexpr KVRET ERR_FAT_DATA_IN_BAD = 2022;        // a sector to mark bad lies under data
constexpr KVRET ERR_FAT_ROOT_TOO_LARGE = 2025;     // a new FAT12/16 root above 1536 entries

// ---- Types and entry values ----------------------------------------------------------------

// FAT_TYPE_12, FAT_TYPE_16, FAT_TYPE_32 and FAT_LAYOUT are the API's (engine/enapi.h).

// In-memory entry values, the same for every width.
constexpr uint32_t FAT_ENTRY_FREE = 0;
constexpr uint32_t FAT_ENTRY_RESERVED = 1;         // kept out of allocation; free on disk
constexpr uint32_t FAT_FIRST_CLUSTER = 2;
constexpr uint32_t FAT_ENTRY_BAD = 0xFFFFFFF7u;
constexpr uint32_t FAT_ENTRY_EOC = 0xFFFFFFF8u;    // what writers put at a chain's end
constexpr uint32_t FAT_ENTRY_EOC_FIRST = 0xFFFFFFF8u;
inline bool FatIsEndOfChain(uint32_t e) { return e >= FAT_ENTRY_EOC_FIRST; }

// Limits of new layouts and of chains.
constexpr uint32_t FAT16_MAX_NEW_CLUSTERS = 65278;
constexpr uint32_t FAT32_MAX_CLUSTERS = 2097152;
constexpr uint32_t FAT12_MIN_NEW_CLUSTERS = 256;
constexpr uint32_t FAT32_MIN_NEW_CLUSTERS = 65537;
constexpr uint32_t FAT_MAX_NEW_ROOT_ENTRIES = 1536;
constexpr uint32_t FAT_MIN_NEW_ROOT_ENTRIES = 512;
constexpr uint32_t FAT_MAX_FAT12_16_SECTORS = 255;  // the layout's bound on one FAT12/16 FAT

// The saved boot-sector files that UpdateSavedBootSectors patches, in order.
constexpr const char* FAT_SAVED_BOOT_FILES[] = {"\\os2\\system\\boot.os2",
                                                "\\os2\\system\\boot.dos", "bootsect.dos",
                                                "bootsect.w40"};
constexpr const char FAT_STACKER_FILE[] = "STACVOL.DSK";

// The working partition type written while a FAT file system is being rewritten, and its class.
constexpr uint8_t FAT_WORKING_TYPE = 0x3C;
constexpr uint8_t FAT_WORKING_CLASS = 14;

// ---- Layout --------------------------------------------------------------------------------

// Sectors of one FAT for n clusters: FAT32 4 bytes per entry (+1 sector), FAT12 1.5 bytes per
// entry below FAT12_CLUSTER_LIMIT clusters, FAT16 2 bytes otherwise.
uint32_t FatSectorsForClusters(uint32_t clusters, uint32_t bytesPerSector, bool fat32);
// Sectors (0 .. c - 1) that make sector + pad - base a multiple of c.
uint32_t FatAlignPad(uint32_t base, uint32_t sector, uint32_t clusterSectors);
// The FAT type a FAT12/16-form volume of that many clusters has.
uint8_t FatTypeOfClusterCount(uint32_t clusters);
// Places FATs, root and data area of a new or resized file system; returns the sectors of all
// FATs.  The layout's total is what the boot sector must claim (never more clusters than the
// FAT holds).
uint32_t FatComputeLayout(uint32_t reservedSectors, uint32_t bytesPerSector,
                          uint32_t totalSectors, uint32_t sectorsPerCluster,
                          uint32_t alignmentBase, uint32_t fatCount, uint32_t rootEntries,
                          bool fat32, FAT_LAYOUT* layout);

// A sector 0 that holds a FAT boot sector whose signature was never written (the bytes of
// 0x55 0xAA zero) but whose jump and parameter block describe a FAT volume: what the
// checkers and the systems take for FAT, the engine takes too.
bool FatIsUnsignedBootSector(const uint8_t* sector);
// A sector 0 whose signature bytes hold neither the signature nor zeros, whose jump and
// parameter block describe a FAT volume: the 512-byte sector (from the partition's start) of
// the first FAT it names, which decides whether it is one; 0 for any other sector.
uint32_t FatDamagedSignatureFatSector(const uint8_t* sector);
// Such a sector 0 with `fatSector` (the sector FatDamagedSignatureFatSector names) beginning
// with its media byte: a FAT volume whose signature was damaged, which the checkers and the
// systems still read and the engine takes for FAT too (its next boot-sector write signs it).
bool FatIsDamagedSignatureBootSector(const uint8_t* sector, const uint8_t* fatSector);

// ---- FAT_VARS: the description and the FAT in memory ---------------------------------------

struct FAT_VARS {
  FAT_VARS() = default;
  ~FAT_VARS();
  FAT_VARS(const FAT_VARS&) = delete;
  FAT_VARS& operator=(const FAT_VARS&) = delete;

  // Boot sector (the first FAT_BOOT_SECTOR_SIZE bytes of sector 0) into the figures.  Checks
  // before use: signatures, sector size, cluster size, FAT count, root cluster, a data area
  // inside the total.  ERR_FAT_BOOT_SECTOR, ERR_FAT_VERSION.  `signatureDamaged`: signature
  // bytes that hold something else are taken too (the caller found the FAT it names, which
  // FatIsDamagedSignatureBootSector asks).
  KVRET ParseBootSector(const uint8_t* sector, bool signatureDamaged = false);
  // Decodes a raw FAT of rawBytes bytes into the entry array; the buffer (from kvGetMemory) is
  // taken over in every case.  At most entryLimit entries (and never more than the buffer
  // holds) are decoded; the rest stay 0.  ERR_NO_MEMORY.
  KVRET DecodeFat(uint8_t* raw, uint32_t rawBytes, uint32_t entryLimit, uint8_t type);
  // An all-free FAT of cluster count + 2 entries (a new file system's, before entries 0
  // and 1 are set).  ERR_NO_MEMORY.
  KVRET GiveEmptyFat();
  // Bytes of the encoded FAT: whole sectors, at least sectors per FAT.
  uint32_t EncodedFatSize() const;
  // Entries [first, end) of an encoded FAT piece whose first byte holds entry `base` (even on
  // FAT12) that are not free: what CountUsedClusters gives, from the bytes on disk.
  uint32_t CountUsedEncoded(const uint8_t* piece, uint32_t base, uint32_t first,
                            uint32_t end) const;
  // Encodes entries 0 .. cluster count + 1 into a zeroed buffer of EncodedFatSize bytes.
  // Entries 0 and 1 go out from `media` and `shutdownFlags`; a reserved placeholder goes out
  // free.
  KVRET EncodeFat(uint8_t* buffer) const;

  // Free clusters.  The free-search hint is kept here, never in entry 1.
  uint32_t FindFreeCluster(uint32_t start);
  uint32_t FirstFreeCluster() const;
  void ReserveFreeRange(uint32_t first, uint32_t last);
  void ReleaseReservedRange(uint32_t first, uint32_t last);
  uint32_t CountUsedInRange(uint32_t first, uint32_t last) const;
  uint32_t CountFreeInRange(uint32_t first, uint32_t last) const;
  uint32_t CountBadInRange(uint32_t first, uint32_t last) const;
  uint32_t CountUsedClusters() const;
  uint32_t CountFreeClusters() const;
  uint32_t CountBadClusters() const;
  // Free as the disk will see it: free entries and reserved placeholders (the FSInfo count).
  uint32_t CountFreeOnDisk() const;

  KVRET BuildPredecessorTable();
  void FreePredecessorTable();
  uint32_t FindPredecessor(uint32_t cluster) const;

  // Sector arithmetic (file-system sectors, partition-relative).
  uint32_t FirstDataSector() const;
  uint32_t RootDirSector() const;
  uint32_t RootDirSectors() const;              // the fixed root's sectors (0 on FAT32)
  uint32_t LastCluster() const { return clusterCount + 1; }
  uint32_t ClusterToSector(uint32_t cluster) const;
  uint32_t SectorToCluster(uint32_t sector) const;
  // Bytes per cluster; 512-byte sectors per file-system sector.
  uint32_t ClusterBytes() const { return uint32_t{bytesPerSector} * sectorsPerCluster; }
  uint32_t SectorScale() const { return bytesPerSector / FAT_MIN_SECTOR_SIZE; }

  // A new description for a new or resized file system.  0, ERR_NO_MEMORY,
  // ERR_FAT_TOO_MANY_CLUSTERS, ERR_FAT_ROOT_TOO_LARGE, ERR_FAT_INVALID_PARAMS.  The total is
  // the layout's.
  KVRET Build(uint32_t reservedSectors, uint32_t bytesPerSector, uint32_t totalSectors,
              uint32_t sectorsPerCluster, uint32_t alignmentBase, uint32_t fatCount,
              uint32_t rootEntries, bool fat32);

  // Entry access bounded by the array: outside it (and with no FAT in memory, as on a volume
  // of which only the boot sector was read) Get answers FAT_ENTRY_EOC, so a chain walk ends
  // after its first cluster; Set does nothing there.
  uint32_t Get(uint32_t cluster) const {
    return entries != nullptr && cluster < entryCount ? entries[cluster] : FAT_ENTRY_EOC;
  }
  void Set(uint32_t cluster, uint32_t value) {
    if (entries == nullptr || cluster >= entryCount) return;
    const uint32_t old = entries[cluster];
    entries[cluster] = value;
    if (changes != nullptr) NoteChange(cluster, old, value);
  }
  // A cluster number that names a data cluster of this volume.
  bool IsCluster(uint32_t cluster) const {
    return cluster >= FAT_FIRST_CLUSTER && cluster <= LastCluster();
  }
  // Releases the entry array and the kept bits (the description stays).
  void FreeEntries();

  // Change tracking, started when the FAT on disk holds exactly what EncodeFat gives (after a
  // whole write): from then on every Set notes the FAT sectors it touches and keeps the free
  // count and the first free cluster, so that a write needs only the touched sectors and the
  // FSInfo figures cost nothing.  Any change of the figures that shape the encoding (type,
  // counts, sector size, media, shutdown bits) makes the tracking void (TrackedSectors false).
  // `allFree`: the entries are known to be all free (just given by GiveEmptyFat), so the free
  // count needs no walk.
  KVRET StartChangeTracking(bool allFree = false);
  void StopChangeTracking();
  // The tracking holds for the description as it is now.
  bool TrackingValid() const;
  // The touched sectors (ascending, each once) into `sectors`; the marks are cleared.
  void TakeTouchedSectors(uint32_t* sectors, uint32_t* count);
  // Encodes FAT sector `sector` (bytesPerSector bytes) as EncodeFat encodes it.
  void EncodeFatSector(uint32_t sector, uint8_t* out) const;
  // Sectors [first, first + count) of the encoded FAT, as EncodeFat gives them.
  void EncodeFatSectors(uint32_t first, uint32_t count, uint8_t* out) const;

  uint16_t bytesPerSector = 0;
  uint16_t sectorsPerCluster = 0;
  uint8_t fatType = FAT_TYPE_16;
  uint16_t fatCount = 0;
  uint16_t rootEntries = 0;
  uint32_t reservedSectors = 0;
  uint32_t rootCluster = 0;
  uint32_t totalSectors = 0;
  uint32_t clusterCount = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t hiddenSectors = 0;
  uint32_t mirrored = 0;           // 1: every copy mirrors the first
  uint16_t activeFat = 0;
  uint16_t version = 0;
  uint32_t serial = 0;
  uint16_t extFlags = 0;
  uint16_t fsInfoSector = FAT32_DEFAULT_FSINFO_SECTOR;
  uint16_t backupBootSector = FAT32_DEFAULT_BACKUP_BOOT_SECTOR;
  uint32_t* entries = nullptr;     // entryCount entries, owned
  uint32_t entryCount = 0;         // cluster count + 2 when decoded
  uint32_t* keptBits = nullptr;    // FAT32: top four bits of each entry, 8 to a u32, owned
  uint32_t* predecessors = nullptr;    // entryCount entries while built, owned
  uint32_t freeHint = 0;           // where the next FindFreeCluster starts (memory only)
  // Entries 0 and 1 are never taken from the entry array: entry 0 is the media byte under
  // the width's filler, entry 1 the width's end mark less the shutdown bits kept here
  // (FAT_SHUTDOWN_* as read from the volume's entry 1, whatever width it had).
  uint8_t media = FAT_MEDIA_FIXED_DISK;
  uint8_t shutdownFlags = 0;
  struct CHANGES;
  CHANGES* changes = nullptr;      // owned while tracking

 private:
  void NoteChange(uint32_t cluster, uint32_t old, uint32_t value);
};

// FAT_VARS::shutdownFlags: the volume was not shut down cleanly / met a hard error (FAT16
// bits 15 and 14 of entry 1 clear, FAT32 bits 27 and 26; FAT12 has neither).
constexpr uint8_t FAT_SHUTDOWN_DIRTY = 1;
constexpr uint8_t FAT_SHUTDOWN_HARD_ERROR = 2;

// ---- FAT_VOLUME ----------------------------------------------------------------------------

// Counters of the last check (FAT volume check).
struct FAT_CHECK_COUNTS {
  int32_t fileClusters;
  int32_t directoryClusters;
  int32_t slackBytes;
  int32_t files;
  int32_t hiddenFiles;
  int32_t directories;
  int32_t hiddenDirectories;
  int32_t eaFileBytes;
  int32_t filesWithEas;
  int32_t directoriesWithEas;
  int32_t longNameEntries;
  int32_t chains;
  int32_t progressCount;
};

class FAT_VOLUME : public VOLUME_BASE {
 public:
  explicit FAT_VOLUME(KVPARTITION* partition);
  ~FAT_VOLUME() override;

  // VOLUME_BASE.
  KVRET Open() override;
  KVRET Close() override;
  KVRET AddBadSectors(BAD_SECT_LIST* sectors) override;
  KVRET ClearBadSectors() override;
  KVRET GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount, uint32_t mode,
                   uint32_t* extraUnitCount) override;
  KVRET GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad, KVPARTITION* target,
                            uint32_t* unitSectors, uint32_t* unitCount) override;
  KVRET ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) override;
  KVRET SetHiddenSectors() override;
  KVRET SetSerialNumber(uint32_t serial) override;
  KVRET GetVolumeLabel(char* label) override;
  KVRET SetGeometry(int16_t heads, int16_t sectorsPerTrack) override;
  KVRET GetBadSectors(BAD_SECT_LIST* sectors) override;
  // FatNameLostData (engine/fat/fatfile.h).
  KVRET NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) override;

  // Boot sector and description.
  // Reads sector 0 (sector == null) or parses the given one into a new description; checks it
  // against the partition's size; allocates the cluster buffer.
  KVRET ReadBootSector(const uint8_t* sector);
  // Takes over a description (a new layout); ERR_FAT_VERSION when its version is not 0.
  KVRET AdoptFatVars(FAT_VARS* vars);
  // Fills a FAT_BOOT_SECTOR_SIZE-byte boot-sector image from the description (null: the
  // volume's); bytes not named stay.
  KVRET FillBootSector(uint8_t* boot, FAT_VARS* vars);
  // Rewrites sector 0 (and on FAT32 the backup and both FSInfo copies).
  KVRET WriteBootSector();

  // The FAT.
  // Reads the active FAT (sectors-per-FAT sectors) into buffer.
  KVRET ReadActiveFat(uint8_t* buffer);
  // The clusters in use, counted from the active FAT on disk a piece at a time (the FAT in
  // memory when it is decoded): what the start shows, without decoding the FAT.
  KVRET CountUsedClustersOnDisk(uint32_t* used);
  // Writes the FAT in memory into copy `copy` (0: every copy); only the sectors that differ
  // from what the copy is known to hold are written.  FAT32: the FSInfo counts follow.
  KVRET WriteFat(uint32_t copy);
  // An all-free FAT in memory for the description the volume holds (a new file system's),
  // whose changes are tracked from there: the first WriteFat(0) then writes every copy whole
  // from the few sectors that were set, and zeros.  ERR_FAT_NOT_LOADED, ERR_NO_MEMORY.
  KVRET GiveEmptyFat();
  KVRET CountRootEntries(uint32_t* count);

  // Label, types, saved boot sectors.
  KVRET SetVolumeLabel(const char* label);
  KVRET SetWorkingType();
  KVRET SetFinalType();
  KVRET UpdateSavedBootSectors();

  // Bad clusters.
  KVRET RetestBadClusters(BAD_SECT_LIST* sectors);
  // Marks the clusters of the partition-relative (512-byte) sectors bad in `vars`.
  KVRET MarkBadClusters(FAT_VARS* vars, BAD_SECT_LIST* sectors);

  // Used space (the sector map of GetUsedMap).
  KVRET MarkUsedSectors(STATE_MAP* map);
  KVRET MarkFileSectors(STATE_MAP* map, uint32_t startCluster, uint32_t size);
  // The bad sectors of `targetBad` (absolute) inside `target`, each taken as a sector of this
  // layout: its cluster becomes bad, its data moved aside first.  ERR_FAT_BAD_SYSTEM_AREA,
  // before anything moves, when one lies under the system area.
  KVRET MarkTargetBad(BAD_SECT_LIST* targetBad, const KVPARTITION* target);

  KVRET FindStackerFile(uint32_t* found);

  static uint16_t EncodeDosDate(uint32_t day, uint32_t month, uint32_t year);
  static uint16_t EncodeDosTime(uint32_t hours, uint32_t minutes, uint32_t seconds);
  static void DecodeDosDate(uint16_t date, uint32_t* day, uint32_t* month, uint32_t* year);

  // ---- Files and the directory walk (engine/fat/fatfile.cpp, engine/fat/fatdir.cpp) ----
  // Types in engine/fat/fatfile.h.
  KVRET OpenFile(const char* path, FAT_FILE** file, uint8_t attributeMask);
  // Releases a file of OpenFile (null is allowed).
  void CloseFile(FAT_FILE* file);
  KVRET LookupPath(const char* path, uint8_t* sectorBuffer, uint8_t attributeMask,
                   FAT_ENTRY_LOCATION* location);
  KVRET FindInDirectory(const char* component, uint8_t* sectorBuffer, uint8_t attributeMask,
                        uint32_t directoryCluster, FAT_ENTRY_LOCATION* location);
  // The 11-byte blank-filled upper-case directory name of a path component.
  static void MakeDirName(const char* component, char name[FAT_NAME83_SIZE]);
  KVRET SeekFile(FAT_FILE* file, uint32_t position);
  // Reads `bytes` at the file's position; `*bytesRead` (may be null) gets the bytes really
  // copied out, also on failure.
  KVRET ReadFile(FAT_FILE* file, void* buffer, uint32_t bytes, uint32_t* bytesRead);
  KVRET WriteFile(FAT_FILE* file, const void* data, uint32_t bytes);
  KVRET SetFileSize(FAT_FILE* file, uint32_t size);
  KVRET WriteEntry(FAT_FILE* file);
  KVRET DeleteFile(const char* path, uint8_t attributeMask);
  KVRET CreateFile(const char* path, uint8_t attribute);
  KVRET RenameFile(const char* oldPath, const char* newPath, uint8_t attributeMask);
  KVRET CopyFile(const char* sourcePath, const char* destinationPath, uint8_t attributeMask);
  // Links a free cluster (searched from `cluster`) in after `cluster`; its number in
  // `*added` (may be null).
  KVRET ExtendChain(uint32_t cluster, uint32_t* added);
  void InsertAfter(uint32_t cluster, uint32_t added);
  KVRET BuildDirectoryTable();
  // The depth-first walk over the directory tree shared by the table, the check and the used
  // map; see FAT_WALK_VISITOR.
  KVRET WalkDirectories(FAT_WALK_VISITOR* visitor);

  // ---- Resize, cluster-size, root-size and type changes (engine/fat/fatresize.cpp,
  // engine/fat/fatconvert.cpp, engine/fat/fatalign.cpp) ----
  // Changes the volume to the limits' size, cluster size, root entries and FAT type in one
  // operation; `testAdded` surface-tests the sectors a growing partition gains.
  KVRET Resize(FAT_LIMITS* limits, uint32_t testAdded);
  // Commits a new layout whose data area lies over the old one: the chains are rebuilt in the
  // new description's FAT, the start clusters of every directory entry rewritten, the fixed
  // root moved, and the new FAT and boot sector written.  The description is adopted (or
  // deleted).  `bad` (may be null) lists partition-relative 512-byte sectors to mark bad.
  KVRET ConvertLayout(FAT_VARS* newVars, BAD_SECT_LIST* bad);
  // The new cluster holding an old cluster's first sector; 0, 1 and end values pass unchanged.
  uint32_t RemapCluster(const FAT_VARS& newVars, uint32_t oldCluster) const;
  // The fixed root copied into a cluster chain named by a "DYN_ROOT" entry in the root's
  // first sector; `*firstCluster` gets the chain's first cluster.  ERR_FAT_NO_FREE_CLUSTER.
  KVRET ConvertRootToDynamic(uint32_t* firstCluster);
  // The root chain copied into the fixed root and freed.  ERR_FAT_ROOT_FULL when the fixed
  // root is too small ("Static root is too small").
  KVRET ConvertRootToStatic();
  // Growing clusters by `ratio` old clusters per new one: the group offset (0 .. 63) that
  // keeps the most chain pieces in place.
  uint32_t ChooseAlignmentOffset(uint32_t ratio);
  // Plans `map` so that every chain's i-th cluster sits at slot i mod ratio of a group of
  // `ratio` clusters starting at offset + 2 + g x ratio, within [firstUsable, lastUsable].
  // ERR_FAT_BAD_SYSTEM_AREA, ERR_FAT_NO_FREE_CLUSTER.
  KVRET PlanAlignment(uint32_t* map, uint32_t ratio, uint32_t offset, uint32_t firstUsable,
                      uint32_t lastUsable);
  // Whether the volume is aligned that way (and clusters below firstUsable are free, and bad
  // clusters share their groups only with free or bad ones).
  bool VerifyAlignment(uint32_t ratio, uint32_t offset, uint32_t firstUsable,
                       uint32_t lastUsable);

  // Relocation (engine/fat/mover.cpp; described in mover.h).
  KVRET MoveClustersOut(uint32_t first, uint32_t last);
  KVRET PlanMoveOut(uint32_t* map, uint32_t first, uint32_t last);
  KVRET ApplyRelocation(uint32_t* map);
  // The extended-attribute file across a cluster-size change (engine/fat/fatea.cpp; fatea.h).
  KVRET PadEaFileForClusterSize(const char* path, uint32_t newSectorsPerCluster);
  KVRET CompactEaFile(const char* path);

  // ---- Format (engine/fat/fatformat.cpp; described in fatformat.h) ----
  KVRET Format(const char* label, uint32_t fullTest, uint8_t fsClass);
  static KVRET DefaultFat16ClusterSize(uint32_t sectors, bool allow64K,
                                       uint32_t* sectorsPerCluster);
  static KVRET DefaultFat32ClusterSize(uint32_t sectors, uint32_t* sectorsPerCluster);

  // ---- Volume check (engine/fat/fatvolcheck.cpp; described in fatcheck.h) ----
  KVRET Check(bool* complete = nullptr, bool offerFixes = false);
  void GetCheckInfo(FS_CHECK_INFO* info);
  uint32_t CountChains() const;

  // Access for the engine's other FAT code and the tests.
  FAT_VARS* Vars() const { return vars_; }
  uint8_t* ClusterBuffer() const { return clusterBuffer_; }
  FAT_DIR_TABLE* DirTable() const { return dirTable_; }
  FAT_CHECK_COUNTS& Counts() { return counts_; }

 private:
  // Close without detaching from the record (Open starts with it).
  void ReleaseFs();
  void FreeClusterBuffer();
  KVRET AllocateClusterBuffer();
  // Forgets what the FAT copies on disk are known to hold.
  void ForgetFatImage();
  KVRET WriteFsInfo();
  // The sectors of `encoded` that differ from the image, each written to every copy of
  // `copies` (bits) in turn before the next.
  KVRET WriteChangedSectorsInTurn(uint32_t copies, const uint8_t* encoded);
  // WriteFat while the FAT's changes are tracked: the touched sectors alone.
  KVRET WriteTouchedFatSectors();
  // WriteFat while every copy holds the image: each sector that encodes differently from what
  // the copies hold (read a window at a time) goes to every copy in turn (as
  // WriteChangedSectorsInTurn), encoded a piece at a time, so that no second whole FAT is held.
  KVRET WriteChangedFatSectorsInPlace();
  // WriteFat after GiveEmptyFat: every copy whole, the touched sectors encoded and the rest
  // zeros; every copy then holds the image.
  KVRET WriteNewFat();
  uint32_t CopiesLikeTheImage(const uint8_t* active);
  // The copies on disk are known to hold one image of `size` bytes.
  bool FatImageHeld(uint32_t size) const;
  // The first copy known to hold the image: where the image is read from.
  uint32_t FatImageCopy() const;
  // The first sector of FAT copy `copy`.
  uint32_t FatCopySector(uint32_t copy) const;
  // The encoded FAT differs from the image (read from the disk a window at a time).
  bool FatImageDiffers(const uint8_t* encoded);
  KVRET ReadSector0(uint8_t** sector);
  KVRET WriteSector0(const uint8_t* sector);

  FAT_VARS* vars_ = nullptr;                 // owned, null when closed
  FAT_FILE* eaFile_ = nullptr;               // "EA DATA. SF", owned
  uint8_t* eaHeader_ = nullptr;              // copy of the EA file's header, owned
  uint32_t eaIndexState_ = 0;
  uint16_t* eaIndex_ = nullptr;              // owned
  uint8_t* clusterBuffer_ = nullptr;         // one cluster, owned
  uint32_t clusterBytes_ = 0;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t bufferCluster_ = 0;               // the cluster the buffer holds (0: none)
  FAT_DIR_TABLE* dirTable_ = nullptr;        // owned
  FAT_CHECK_COUNTS counts_ = {};
  // What the FAT copies on disk are known to hold: one image of this many bytes (0: none known),
  // held by the copies whose bits are set.  The image itself is read from the disk.
  uint32_t fatImageBytes_ = 0;
  uint32_t fatImageCopies_ = 0;
};

// The start cluster of a directory entry: the low word, with the high word on FAT32 (where
// it is the start's; on FAT12/16 it holds the OS/2 EA handle); a volume-label entry has none.
uint32_t FatEntryStartCluster(const FAT_VARS& vars, const FAT_DIRENTRY& entry);

// Figures of a FAT partition for the usage counts and the resize offer, in 512-byte sectors:
// from the record's attached FAT_VOLUME when its FAT is in memory, else from a temporary
// volume made, opened and deleted here.  ERR_VOLUME_IN_USE when another volume that cannot
// give them is attached.
//   free    := total sectors - (clusters in use x sectors per cluster + first data sector)
//   minimum := clusters in use x sectors per cluster + first data sector
KVRET FatGetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors);
KVRET FatGetMinimumSectors(KVPARTITION* partition, uint32_t* minimumSectors);
// While on (the engine start), the clusters in use counted on disk for these figures are kept
// per FAT and given again until any sector is written; switching on or off forgets them.
void FatKeepUsageCounts(bool keep);

// Whether the partition's root holds the Stacker file (a temporary volume, opened), and its
// label (12 bytes, NUL-terminated; a temporary volume that reads only its boot sector).  The
// record's attached FAT volume is used when it has one.  ERR_NO_MEMORY.
KVRET FatIsStackerVolume(KVPARTITION* partition, uint32_t* found);
KVRET FatGetVolumeLabel(KVPARTITION* partition, char* label12);
