// File-system classes: one row for each class the engine has a file-system engine for,
// holding what the file-system-neutral code calls for it.  Callers look the row up by the
// record's class (FindFsClass) instead of choosing by class themselves; a class without a
// row is not a file system the engine reads (free space, containers, foreign types).
//
// Each engine defines its own rows in its folder (engine/fat/fat_class.cpp, ...); the list
// of rows is engine/fs_class.cpp.  A null entry is a refusal: the caller answers as it
// does for a class without a row (most often ERR_NOT_SUPPORTED_FOR_FS).
#pragma once
#include <cstdint>
#include <new>

#include "engine/kvcodes.h"

struct KVPARTITION;
struct PARTITION_INFO;
struct FS_CHECK_INFO;
class VOLUME_BASE;
class PARTITION_LIMITS;
class CONVERT_SOURCE;
class FILE_BASE;

// Traits of a class.
// A file system the engine reads: its usage is read at engine start and after a move, and
// it is checked before a move and around a resize.  (An unformatted partition is not.)
constexpr uint32_t FSC_FILE_SYSTEM = 0x01;
// A copy grows to its target size through the resize operations.
constexpr uint32_t FSC_COPY_GROWS = 0x02;
// The boot sector holds the geometry (heads, sectors per track) a copy rewrites.
constexpr uint32_t FSC_BOOT_GEOMETRY = 0x04;
// A copy takes a new serial number (kvWriteCopySerial writes it where FAT, HPFS and NTFS keep
// theirs; ext2 keeps its own).
constexpr uint32_t FSC_NEW_SERIAL = 0x08;
// Its check fills a figures record (kvCheckFs hands it a scratch one).
constexpr uint32_t FSC_CHECK_FIGURES = 0x10;
// A format keeps the volume label as its volume wrote it: the record's label is not set
// from the one asked for.
constexpr uint32_t FSC_FORMAT_KEEPS_LABEL = 0x20;

// A file or folder createFiles writes.
struct FS_NEW_FILE {
  const char* path;     // ANSI, from the root: "\\DOCS\\README.TXT"
  const void* data;     // the file's contents; null: a folder
  uint32_t bytes;
};

struct FS_CLASS {
  uint8_t fsClass;
  const char* volumeName;       // the volume class, for the log
  uint32_t traits;              // FSC_*
  // The availability bits the class offers when nothing about the record restricts it
  // (addOffer, when set, decides instead).
  uint32_t offer;
  uint8_t infoKind;             // INFO_KIND_* of enInfo and enInfoCheck
  // The share of a resize's progress that each of its checks (before and after) takes.
  uint32_t resizeCheckShare;

  // The volume factory: a new, unopened volume of the class.
  VOLUME_BASE* (*makeVolume)(KVPARTITION* partition);
  // The probe of a first sector without the boot signature (0xAA55): whether `first`, the
  // partition's first sector, still begins a volume of the class, as other tools and the
  // systems that read the class take it (the entry may read more of the partition).
  bool (*probeUnsigned)(const KVPARTITION* partition, const uint8_t* first);
  // The probe of a class that its type byte names only with a signature of the class's own
  // (Linux swap): whether the partition carries it.  `sector` is a scratch sector buffer.
  bool (*probeSignature)(const KVPARTITION* partition, uint8_t* sector);
  // kvGetPartitionUsage: the free sectors (may also set the record's file count).
  KVRET (*freeSectors)(KVPARTITION* partition, uint32_t* freeSectors);
  // Engine start: the volume label as ANSI text into a KV_LABEL_SIZE buffer.
  KVRET (*readLabel)(KVPARTITION* partition, char* label);
  // kvSetVolumeLabel: writes the ANSI label (null: none) and keeps it in the record.
  KVRET (*setLabel)(KVPARTITION* partition, const char* label);
  // kvCheckFs and enInfoCheck: the check, its figures into `info` (may be null); with
  // `offerFixes` it offers the fixes it has.  `volume` is the operation's volume of the
  // class when it has one (a resize checks the volume it resizes), otherwise null and the
  // entry reads the partition by itself.
  KVRET (*check)(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
                 uint32_t unlocked, bool offerFixes);
  // The check before a partition moves.
  KVRET (*checkBeforeMove)(KVPARTITION* partition);
  // enFormat, before the first write: whether the partition can take the class.
  KVRET (*validateFormat)(const KVPARTITION* partition, uint8_t fsClass);
  // enFormat: writes the file system of `fsClass` with the ANSI label (null: none) and the
  // partition's type and class.  A volume it leaves in `*made` is deleted by the caller
  // when the format is done.
  KVRET (*format)(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                  VOLUME_BASE** made);
  // The format's failures that wrote nothing of the file system (the first sector is put
  // back).
  bool (*formatRefusedUnwritten)(KVRET ret);
  // kvResize: the file system resized to `sectors`.
  KVRET (*resize)(KVPARTITION* partition, uint32_t sectors, uint32_t options);
  // enResize, for a class whose resize takes limits of its own (FAT_LIMITS: the shape of the
  // volume beside its size): `volume`, the operation's volume of the class (opened by the
  // entry when it is not yet), takes what `limits` say.  When set, enResize refuses other
  // limits and makes the volume for it; kvResize is not called.
  KVRET (*resizeToLimits)(KVPARTITION* partition, VOLUME_BASE* volume, PARTITION_LIMITS* limits,
                          uint32_t options);
  // GetSizeLimits: the smallest and largest size the file system allows; `*high` comes in
  // as the room the partition has.
  KVRET (*sizeLimits)(KVPARTITION* partition, uint32_t* low, uint32_t* high);
  // enGetResizeLimits, for a class with resizeToLimits: a new limits object of the class,
  // measured on its volume (`slack`: ENOPT_LIMITS_SLACK); on failure `*limits` is null.
  KVRET (*makeLimits)(KVPARTITION* partition, bool slack, PARTITION_LIMITS** limits);
  // The availability update: the smallest size the volume can take.  When set, a resize is
  // offered when the partition's room exceeds it by a cylinder or more; otherwise the size
  // limits decide.
  KVRET (*minimumSectors)(KVPARTITION* partition, uint32_t* minimumSectors);
  // enInfo: the class's part of the information record.
  KVRET (*info)(KVPARTITION* partition, PARTITION_INFO* info);
  // The availability bits of a record whose offer depends on its contents; false when the
  // record could not be looked at.
  bool (*addOffer)(const KVPARTITION* partition, uint32_t* bits);
  // Whether the engine reads the record's volume at all (null: every volume of the class);
  // one it cannot read offers nothing that would read it.
  bool (*readsVolume)(const KVPARTITION* partition);
  // kvFileOpen: a new file object for files on the partition.
  FILE_BASE* (*makeFile)();
  // New files and folders written into the volume by the engine, in their order (a folder
  // before what it holds), with the partition locked by the caller; the first failure ends it.
  KVRET (*createFiles)(KVPARTITION* partition, const FS_NEW_FILE* files, uint32_t count);
  // A conversion into another class: a new reader of the volume as its source
  // (engine/convert_source.h), owned by the caller; null when none can be had.  A class
  // without the entry is not converted.
  CONVERT_SOURCE* (*makeConvertSource)(KVPARTITION* partition);
  // Engine start: reading the tables, the usage and the availability all ask for the same
  // figures; with `keep` the engine counts them once until it is called again without.
  void (*keepFigures)(bool keep);
  // Engine start, once the tables are read: finishes what an interruption left half done on
  // the class's volumes.
  void (*finishInterrupted)();
  // Engine start, when a change of the volume in place (a resize, a conversion) was cut short
  // before it began to commit its new layout, with the partition locked and its old tables
  // back: what the change's relocation left half done on the old volume is made good.
  KVRET (*settleInterrupted)(KVPARTITION* partition);
  // enEstimateUsedSectors: the sectors a freshly formatted volume of `sectors` takes with
  // `fileCount` files.
  uint64_t (*estimateUsed)(uint32_t sectors, uint32_t fileCount);
  // enRetestBadSectors, with the partition locked: the clusters marked bad are tested again
  // and only those still failing stay marked.  The volume is opened and closed for it.
  KVRET (*retestBadSectors)(KVPARTITION* partition);
};

// The row of a class, or null.
const FS_CLASS* FindFsClass(uint8_t fsClass);

// The class has a row and the trait.
bool FsClassHas(uint8_t fsClass, uint32_t trait);

// Whether a row's probeUnsigned takes the first sector (each engine's probe once, in the
// rows' order, until one does).
bool FsClassesProbeUnsigned(const KVPARTITION* partition, const uint8_t* first);
// Every engine's keepFigures (once each).
void FsClassesKeepFigures(bool keep);
// Every engine's finishInterrupted (once each).
void FsClassesFinishInterrupted();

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
