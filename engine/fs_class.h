// File-system classes: one row for each class the engine has a file-system engine for,
// holding what the file-system-neutral code calls for it.  Callers look the row up by the
// record's class (FindFsClass) instead of choosing by class themselves; a class without a
// row is not a file system the engine reads (free space, containers, foreign types).
//
// Each engine defines its own rows in its folder (engine/fat/fat_class.cpp, ...); the list
// of rows is engine/fs_class.cpp.  A row names the entries it has; a null entry (one it leaves
// out) is a refusal: the caller answers as it does for a class without a row (most often
// ERR_NOT_SUPPORTED_FOR_FS).
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

struct KVPARTITION;
struct PARTITION_INFO;
struct FS_CHECK_INFO;
class VOLUME_BASE;
class PARTITION_LIMITS;
class CONVERT_SOURCE;
class FILE_BASE;
class PROGRESS;
struct CONVERT_TARGET;

// Traits of a class.
// A file system the engine reads: its usage is read at engine start and after a move, and
// it is checked before a move and around a resize.  (An unformatted partition is not.)
constexpr uint32_t FSC_FILE_SYSTEM = 0x01;
// A copy grows to its target size through the resize operations.
constexpr uint32_t FSC_COPY_GROWS = 0x02;
// The boot sector holds the geometry (heads, sectors per track) a copy rewrites.
constexpr uint32_t FSC_BOOT_GEOMETRY = 0x04;
// A copy takes a new serial number in its record; the row's putSerial writes it into the
// volume (without the entry the volume keeps its own: ext2's UUID).
constexpr uint32_t FSC_NEW_SERIAL = 0x08;
// Its check fills a figures record (kvCheckFs hands it a scratch one).
constexpr uint32_t FSC_CHECK_FIGURES = 0x10;
// A format keeps the volume label as its volume wrote it: the record's label is not set
// from the one asked for.
constexpr uint32_t FSC_FORMAT_KEEPS_LABEL = 0x20;
// A visible primary partition of the class is a DOS partition: a new primary partition on its
// disk is created hidden.
constexpr uint32_t FSC_DOS_PRIMARY = 0x40;
// enCreate enters a new partition of the class with the class's own type byte (TypeByteFor);
// any other stands in the table as FAT32 (the IFS type beyond the BIOS limit) until its format
// writes its own.
constexpr uint32_t FSC_CREATE_TYPED = 0x80;
// A system that boots from the class's volumes keeps its \BOOT.INI there (renumbered after a
// partition is created or deleted).
constexpr uint32_t FSC_BOOT_INI = 0x100;
// Its volumes hold /etc/fstab and /etc/lilo.conf, which name partitions by number (rewritten
// through the row's rewriteTextFiles).
constexpr uint32_t FSC_LINUX_FILES = 0x200;
// A primary partition of the class is never made active (nothing boots from it).
constexpr uint32_t FSC_NEVER_ACTIVE = 0x400;
// A volume of the class the engine cannot read can still be moved.
constexpr uint32_t FSC_MOVES_UNREADABLE = 0x800;
// OS/2 reads the class's volumes under the IFS type (0x07).
constexpr uint32_t FSC_OS2_IFS = 0x1000;
// Its probeSignature marks a volume whatever the type byte says: an unformatted partition
// that carries it was formatted since the engine started.
constexpr uint32_t FSC_SIGNATURE_ANY_TYPE = 0x2000;

// What rewriteTextFiles hands each file to: its bytes `text` (`length` of them, a zero after
// them).  A changed text goes into `*out` (`*outLength` bytes of kvGetMemory memory, which the
// entry frees); `*out` left null keeps the file as it is.
struct FS_TEXT_REWRITE {
  KVRET (*rewrite)(void* context, const char* text, size_t length, char** out,
                   size_t* outLength);
  void* context;
};

// A file or folder createFiles writes.
struct FS_NEW_FILE {
  const char* path;     // ANSI, from the root: "\\DOCS\\README.TXT"
  const void* data;     // the file's contents; null: a folder
  uint32_t bytes;
};

struct FS_CLASS {
  uint8_t fsClass = 0;
  const char* volumeName = nullptr;   // the volume class, for the log
  uint32_t traits = 0;                // FSC_*
  // The availability bits the class offers when nothing about the record restricts it
  // (addOffer, when set, decides instead).
  uint32_t offer = 0;
  uint8_t infoKind = 0;               // INFO_KIND_* of enInfo and enInfoCheck
  // The share of a resize's progress that each of its checks (before and after) takes.
  uint32_t resizeCheckShare = 0;

  // The volume factory: a new, unopened volume of the class.
  VOLUME_BASE* (*makeVolume)(KVPARTITION* partition) = nullptr;
  // The probe of a first sector without the boot signature (0xAA55): whether `first`, the
  // partition's first sector, still begins a volume of the class, as other tools and the
  // systems that read the class take it (the entry may read more of the partition).
  bool (*probeUnsigned)(const KVPARTITION* partition, const uint8_t* first) = nullptr;
  // The probe of a class that its type byte names only with a signature of the class's own
  // (ext2's superblock, Linux swap's page signature): whether the partition carries it, into
  // `*found`; a read failure that leaves it unknown is returned (the record is unreadable).
  // `sector` is a scratch sector buffer.
  KVRET (*probeSignature)(const KVPARTITION* partition, uint8_t* sector, bool* found) = nullptr;
  // kvGetPartitionUsage: the free sectors (may also set the record's file count).
  KVRET (*freeSectors)(KVPARTITION* partition, uint32_t* freeSectors) = nullptr;
  // Engine start: the volume label as ANSI text into a KV_LABEL_SIZE buffer.
  KVRET (*readLabel)(KVPARTITION* partition, char* label) = nullptr;
  // kvSetVolumeLabel: writes the ANSI label (null: none) and keeps it in the record.
  KVRET (*setLabel)(KVPARTITION* partition, const char* label) = nullptr;
  // kvCheckFs and enInfoCheck: the check, its figures into `info` (may be null); with
  // `offerFixes` it offers the fixes it has.  `volume` is the operation's volume of the
  // class when it has one (a resize checks the volume it resizes), otherwise null and the
  // entry reads the partition by itself.
  KVRET (*check)(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
                 uint32_t unlocked, bool offerFixes) = nullptr;
  // The check before a partition moves.
  KVRET (*checkBeforeMove)(KVPARTITION* partition) = nullptr;
  // enFormat, before the first write: whether the partition can take the class.
  KVRET (*validateFormat)(const KVPARTITION* partition, uint8_t fsClass) = nullptr;
  // enFormat: writes the file system of `fsClass` with the ANSI label (null: none) and the
  // partition's type and class.  A volume it leaves in `*made` is deleted by the caller
  // when the format is done.
  KVRET (*format)(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                  VOLUME_BASE** made) = nullptr;
  // The format's failures that wrote nothing of the file system (the first sector is put
  // back).
  bool (*formatRefusedUnwritten)(KVRET ret) = nullptr;
  // kvResize: the file system resized to `sectors`.
  KVRET (*resize)(KVPARTITION* partition, uint32_t sectors, uint32_t options) = nullptr;
  // enResize, for a class whose resize takes limits of its own (FAT_LIMITS: the shape of the
  // volume beside its size): `volume`, the operation's volume of the class (opened by the
  // entry when it is not yet), takes what `limits` say.  When set, enResize refuses other
  // limits and makes the volume for it; kvResize is not called.
  KVRET (*resizeToLimits)(KVPARTITION* partition, VOLUME_BASE* volume, PARTITION_LIMITS* limits,
                          uint32_t options) = nullptr;
  // GetSizeLimits: the smallest and largest size the file system allows; `*high` comes in
  // as the room the partition has.
  KVRET (*sizeLimits)(KVPARTITION* partition, uint32_t* low, uint32_t* high) = nullptr;
  // enGetResizeLimits, for a class with resizeToLimits: a new limits object of the class,
  // measured on its volume (`slack`: ENOPT_LIMITS_SLACK); on failure `*limits` is null.
  KVRET (*makeLimits)(KVPARTITION* partition, bool slack, PARTITION_LIMITS** limits) = nullptr;
  // The availability update: the smallest size the volume can take.  When set, a resize is
  // offered when the partition's room exceeds it by a cylinder or more; otherwise the size
  // limits decide.
  KVRET (*minimumSectors)(KVPARTITION* partition, uint32_t* minimumSectors) = nullptr;
  // Whether the volume itself keeps its resize from being done (a feature whose structures
  // the resize does not keep right): 0, or the code that says why.  The availability update
  // then offers no resize, and enGetResizeLimits and enResize refuse with the code before
  // anything is written.  Null: nothing of the volume does.
  KVRET (*resizeRefusal)(const KVPARTITION* partition) = nullptr;
  // enInfo: the class's part of the information record.
  KVRET (*info)(KVPARTITION* partition, PARTITION_INFO* info) = nullptr;
  // The availability bits of a record whose offer depends on its contents; false when the
  // record could not be looked at.
  bool (*addOffer)(const KVPARTITION* partition, uint32_t* bits) = nullptr;
  // Whether the engine reads the record's volume at all (null: every volume of the class);
  // one it cannot read offers nothing that would read it.
  bool (*readsVolume)(const KVPARTITION* partition) = nullptr;
  // kvFileOpen: a new file object for files on the partition.
  FILE_BASE* (*makeFile)() = nullptr;
  // New files and folders written into the volume by the engine, in their order (a folder
  // before what it holds), with the partition locked by the caller; the first failure ends it.
  KVRET (*createFiles)(KVPARTITION* partition, const FS_NEW_FILE* files,
                       uint32_t count) = nullptr;
  // A conversion into another class: a new reader of the volume as its source
  // (engine/convert_source.h), owned by the caller; null when none can be had.  A class
  // without the entry is not converted.
  CONVERT_SOURCE* (*makeConvertSource)(KVPARTITION* partition) = nullptr;
  // Engine start: reading the tables, the usage and the availability all ask for the same
  // figures; with `keep` the engine counts them once until it is called again without.
  void (*keepFigures)(bool keep) = nullptr;
  // Engine start, once the tables are read: finishes what an interruption left half done on
  // the class's volumes.
  void (*finishInterrupted)() = nullptr;
  // Engine start, when a change of the volume in place (a resize, a conversion) was cut short
  // before it began to commit its new layout, with the partition locked and its old tables
  // back: what the change's relocation left half done on the old volume is made good.
  KVRET (*settleInterrupted)(KVPARTITION* partition) = nullptr;
  // enEstimateUsedSectors: the sectors a freshly formatted volume of `sectors` takes with
  // `fileCount` files.
  uint64_t (*estimateUsed)(uint32_t sectors, uint32_t fileCount) = nullptr;
  // enRetestBadSectors, with the partition locked: the clusters marked bad are tested again
  // and only those still failing stay marked.  The volume is opened and closed for it.
  KVRET (*retestBadSectors)(KVPARTITION* partition) = nullptr;
  // The FAT type (FAT_TYPE_16 or FAT_TYPE_32) of the class's volumes, for the FAT limits, a
  // conversion between the FAT types and the batch's FAT adjust (a FAT12 volume counts as
  // FAT_TYPE_16); 0 for a class that is no FAT.
  uint8_t fatType = 0;
  // The reserve a resize leaves above the used sectors (GetSizeLimits): a sixteenth of them,
  // no more than the free sectors nor `reservePerFile` sectors a file (0: no such bound), at
  // least `reserveFloor` (0: the class keeps none, its sizeLimits decides).  The disk model's
  // plans keep at least `planReserveFloor` (enReserveSectors).
  uint32_t reserveFloor = 0;
  uint32_t reservePerFile = 0;
  uint32_t planReserveFloor = 0;
  // The table reader, once the class is known: the record's label, serial number and sector
  // size from the partition's first sector.
  void (*takeBootSector)(KVPARTITION* partition, const uint8_t* first) = nullptr;
  // Whether a signed first sector under a FAT or IFS type names the class by its own fields
  // whatever the type says (NTFS: its OEM name and a parameter block without FAT counts).
  bool (*claimsBootSector)(const uint8_t* first) = nullptr;
  // A copy's new serial number put into its boot sector `boot` (null: the volume keeps its own).
  void (*putSerial)(uint8_t* boot, uint32_t serial) = nullptr;
  // The sector of a volume of `sectors` sectors that holds a copy of its boot sector `boot`
  // (FAT32's backup, NTFS's at the end or in the middle), read through `handle` into `scratch`
  // where it is looked for; 0 when there is none (null: never one).
  uint32_t (*backupBootSector)(KVHANDLE handle, const uint8_t* boot, uint32_t sectors,
                               uint8_t* scratch) = nullptr;
  // enConvert into the class (a row of the table of conversions, enFindConversion): the
  // partition's volume of another class rewritten in place as one of this class as `target`
  // asks, with the partition locked by the caller; `level` carries the progress.
  KVRET (*convertInto)(KVPARTITION* partition, PROGRESS* level,
                       const CONVERT_TARGET* target) = nullptr;
  // After a change of a primary partition of the first disk, for each primary volume of the
  // class there: what it must lose (FAT: the anti-virus NAVSYS files, which describe the old
  // layout).
  KVRET (*afterFirstDiskChange)(KVPARTITION* partition) = nullptr;
  // The text files at `paths` (`count` of them; those that exist) handed one by one to
  // `rewrite` and written back when it gives another text, with the volume opened for them; a
  // volume whose features the engine does not understand is left as it is (0).
  KVRET (*rewriteTextFiles)(KVPARTITION* partition, const char* const* paths, uint32_t count,
                            const FS_TEXT_REWRITE& rewrite) = nullptr;
};

// The row of a class, or null.
const FS_CLASS* FindFsClass(uint8_t fsClass);

// The class has a row and the trait.
bool FsClassHas(uint8_t fsClass, uint32_t trait);

// Whether a row's probeUnsigned takes the first sector (each engine's probe once, in the
// rows' order, until one does).
bool FsClassesProbeUnsigned(const KVPARTITION* partition, const uint8_t* first);
// Whether a row with FSC_SIGNATURE_ANY_TYPE finds its signature on the partition.
bool FsClassesFindSignature(const KVPARTITION* partition, uint8_t* sector);
// Every engine's keepFigures (once each).
void FsClassesKeepFigures(bool keep);
// Every engine's finishInterrupted (once each).
void FsClassesFinishInterrupted();
// The class whose row's claimsBootSector takes the signed first sector, or 0.
uint8_t FsClassClaimingBootSector(const uint8_t* first);
// The class of a FAT type (FAT_TYPE_16 or FAT_TYPE_32: the row with that fatType), or 0.
uint8_t FsClassOfFatType(uint8_t fatType);
// The FAT type of a class's volumes (its row's fatType), or 0.
uint8_t FatTypeOfFsClass(uint8_t fsClass);

// The volume factory entry of a volume class.
template <class Volume>
VOLUME_BASE* MakeVolumeOf(KVPARTITION* partition) {
  return new (std::nothrow) Volume(partition);
}

// Helpers of the rows' entries.
// The record keeps the label it was given (none: empty).
void StoreRecordLabel(KVPARTITION* partition, const char* label);
// The format failures of an engine that refused the partition: it wrote nothing of its own.
bool FormatRefusedUnwritten(KVRET ret);
// The DOS boot sector's label (11 OEM characters at `field`, trailing blanks cut) as the
// record's ANSI label.
void TakeBootSectorLabel(KVPARTITION* partition, const uint8_t* field);
// The label and serial number of a boot sector with the extended parameter block that FAT12/16
// and HPFS share (its signature 0x28 or 0x29; without it the record keeps what it has).
void TakeDosBootSector(KVPARTITION* partition, const uint8_t* first);
// The record's sector size from the parameter block (bytesPerSector and its 512-byte share).
void TakeBootSectorSize(KVPARTITION* partition, const uint8_t* first);
