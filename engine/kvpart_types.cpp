// Partition records: type names, file-system classes, hidden types, drive letters.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <span>

#include "engine/fs_class.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"
#include "engine/mbr_types.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Type names.

struct TypeName {
  uint8_t type;
  const char* name;
  const char* modelName = nullptr;   // the disk model's name, where it has another
};

// The name of every type byte we know.  The table is the definition of these bytes, so they
// stay literal here; the ones the engine acts on have names in engine/mbr_types.h.
// Kept sorted by type byte (checked below).
constexpr TypeName kTypeNames[] = {
    {0x01, "FAT12"},
    {0x02, "XENIX"},
    {0x03, "XENIX2"},
    {0x04, "FAT16"},
    {0x05, "Extended"},
    {0x06, "FAT16B"},
    {0x07, "QNX, UN*X"},
    {0x08, "AIX, SplitDrive"},
    {0x09, "AIX or Coherent"},
    {0x0A, "Boot Manager"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32X"},
    {0x0E, "FAT16X"},
    {0x0F, "ExtendedX"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x14, "Hidden FAT16"},
    {0x16, "Hidden FAT16B"},
    {0x17, "Hidden IFS"},
    {0x18, "AST Swap"},
    {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32X"},
    {0x1E, "Hidden FAT16X"},
    {0x24, "NEC DOS"},
    {0x3C, "KvRP"},
    {0x40, "VENIX 80286"},
    {0x50, "Disk Manager"},
    {0x51, "Disk Manager"},
    {0x52, "CP/M, Sys V"},
    {0x54, "Disk Manager"},
    {0x55, "EZ-Drive"},
    {0x56, "VFeature"},
    {0x5C, "Priam EDISK"},
    {0x61, "SpeedStor"},
    {0x63, "Hurd or UN*X"},
    {0x64, "NetWare 286"},
    {0x65, "NetWare"},
    {0x70, "DiskSecure"},
    {0x75, "PC/IX"},
    {0x80, "Old MINIX"},
    {0x81, "MINIX/Linux"},
    {0x82, "Linux Swap"},
    {0x83, "Linux Ext2"},
    {0x86, "NT FT Set", "NT Stripe/Vol Set"},
    {0x87, "NT FT Set", "NT Stripe/Vol Set"},
    {0x93, "Amoeba", "Hidden Linux Ext2"},
    {0x94, "Amoeba BBT"},
    {0xA0, "SaveToDisk"},
    {0xA5, "FreeBSD/386"},
    {0xA7, "NextStep"},
    {0xB7, "BSDI Swap2"},
    {0xB8, "BSDI Swap"},
    {0xC0, "CTOS"},
    {0xC1, "DR-DOS FAT12"},
    {0xC4, "DR-DOS FAT16"},
    {0xC6, "NT FT Set", "NT Stripe/Vol Set"},
    {0xC7, "NT FT Set", "NT Stripe/Vol Set"},
    {0xDB, "CP/M, Concurrent DOS, CTOS"},
    {0xE1, "SpeedStor FAT12"},
    {0xE3, "SpeedStor"},
    {0xE4, "SpeedStor FAT16"},
    {0xF1, "SpeedStor"},
    {0xF2, "DOS 3.3+"},
    {0xF4, "SpeedStor"},
    {0xFE, "LANstep"},
    {0xFF, "Xenix BBT"},
};

constexpr bool StrictlyAscending(std::span<const TypeName> rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i - 1].type >= rows[i].type) return false;
  }
  return true;
}
static_assert(StrictlyAscending(kTypeNames), "type-name rows must be sorted, one per type");

// Classes whose name does not come from the type byte.  A type byte with the hidden bit
// set gives the hidden name where there is one.
struct ClassName {
  uint8_t fsClass;
  const char* name;
  const char* hiddenName;
};

constexpr ClassName kClassNames[] = {
    {FS_FREE, "Free Space", "Free Space"},
    {FS_NTFS, "NTFS", "Hidden NTFS"},
    {FS_EPBR, "EPBR", "EPBR"},
    {FS_HPFS, "HPFS", "Hidden HPFS"},
    {FS_EXT2, "Linux Ext2", "Hidden Linux Ext2"},
    {FS_LINUX_SWAP, "Linux Swap", "Linux Swap"},
};

constexpr char kFallbackFormat[] = "Type %02X";
constexpr char kModelFallbackFormat[] = "Type %02x";
constexpr char kNoName[] = "";

// ---------------------------------------------------------------------------------------------
// File-system classes.

// How the class of a type byte is decided.
enum class ClassRule : uint8_t {
  kFixed,          // always the class of the row
  kExtended,       // FS_EXTENDED in the MBR, FS_EPBR in an EPBR
  kBootSector,     // the class of the row, unless the boot sector says unformatted or names a
                   // class of its own (NTFS)
  kBootSectorOwn,  // the class of the row, unless the boot sector says unformatted
  kSignature,      // the class of the row with its signature (the row's probeSignature), else
                   // the fallback class
};

struct ClassRow {
  uint8_t type;
  ClassRule rule;
  uint8_t fsClass;
  uint8_t fallback = FS_UNKNOWN;   // kSignature: the class without the signature
};

constexpr ClassRow kClassRows[] = {
    {MBR_TYPE_EXTENDED, ClassRule::kExtended, FS_EXTENDED},
    {MBR_TYPE_EXTENDEDX, ClassRule::kExtended, FS_EXTENDED},
    {MBR_TYPE_EXTENDED_LINUX, ClassRule::kExtended, FS_EXTENDED},

    {MBR_TYPE_FAT12, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_FAT16, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_FAT16B, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_FAT16X, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_HIDDEN_FAT12, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_HIDDEN_FAT16, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_HIDDEN_FAT16B, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_HIDDEN_FAT16X, ClassRule::kBootSector, FS_FAT},
    {MBR_TYPE_FAT32, ClassRule::kBootSectorOwn, FS_FAT32},
    {MBR_TYPE_FAT32X, ClassRule::kBootSectorOwn, FS_FAT32},
    {MBR_TYPE_HIDDEN_FAT32, ClassRule::kBootSectorOwn, FS_FAT32},
    {MBR_TYPE_HIDDEN_FAT32X, ClassRule::kBootSectorOwn, FS_FAT32},
    {MBR_TYPE_IFS, ClassRule::kBootSector, FS_HPFS},
    {MBR_TYPE_HIDDEN_IFS, ClassRule::kBootSector, FS_HPFS},

    {MBR_TYPE_OLD_MINIX, ClassRule::kSignature, FS_EXT2, FS_LINUX_OTHER},
    {MBR_TYPE_MINIX_LINUX, ClassRule::kSignature, FS_EXT2, FS_LINUX_OTHER},
    {MBR_TYPE_LINUX, ClassRule::kSignature, FS_EXT2, FS_LINUX_OTHER},
    {MBR_TYPE_LINUX_SWAP, ClassRule::kSignature, FS_LINUX_SWAP, FS_UNKNOWN},

    {MBR_TYPE_BOOT_MANAGER, ClassRule::kFixed, FS_BOOT_MANAGER},
    {MBR_TYPE_XENIX, ClassRule::kFixed, FS_XENIX},
    {MBR_TYPE_XENIX2, ClassRule::kFixed, FS_XENIX},
    {MBR_TYPE_XENIX_BBT, ClassRule::kFixed, FS_XENIX},
    {MBR_TYPE_RECOVERY, ClassRule::kFixed, FS_RECOVERY},
    {MBR_TYPE_NETWARE_51, ClassRule::kFixed, FS_NETWARE},
    {MBR_TYPE_NETWARE_286, ClassRule::kFixed, FS_NETWARE},
    {MBR_TYPE_NETWARE, ClassRule::kFixed, FS_NETWARE},
};

// The class of a type byte that no row names.
uint8_t UnlistedClass(uint8_t type) {
  return type <= MBR_TYPE_LOW_RANGE_END ? FS_UNKNOWN : type;
}

// FAT, FAT32 and IFS types.  The boot signature decides first: a first sector without
// 0xAA55 is no boot sector, so its OEM-name bytes mean nothing and the partition is
// unformatted.  A boot sector that names a class by its own fields ("NTFS    ") makes that
// class of a FAT (FAT12/16) or IFS type whatever its BPB holds (NTFS leaves the FAT sector
// counts at zero).  FAT32 types keep their class (kBootSectorOwn).
uint8_t BootSectorClass(const ClassRow& row, const FS_PROBE& probe) {
  if (!probe.bootSignature) return FS_UNFORMATTED;
  if (row.rule == ClassRule::kBootSector && probe.namedClass != FS_UNKNOWN)
    return probe.namedClass;
  return row.fsClass;
}

// ---------------------------------------------------------------------------------------------
// Type bytes by class and size.

constexpr uint32_t kNoBound = 0;   // the last row of a class: every larger size

// A class's type byte for a size below `below` (kNoBound: any size left), in its CHS and its
// LBA form.  The LBA form goes with a primary partition of TYPE_LBA_FROM sectors or more that
// ends beyond the BIOS limit; `lbaByEnd`: with the end alone (the extended partition, whose
// entry is always the MBR's, whatever its size).  A class's rows in ascending sizes.
struct SizeTypeRow {
  uint8_t fsClass;
  uint32_t below;
  uint8_t chs;
  uint8_t lba;
  bool lbaByEnd = false;
};

// The largest unformatted partition typed FAT16; above it FAT32 (or IFS beyond the limit).
constexpr uint32_t kUnformattedFat16Below = 4194304;

constexpr SizeTypeRow kSizeTypes[] = {
    {FS_FAT, TYPE_FAT12_BELOW, MBR_TYPE_FAT12, MBR_TYPE_FAT12},
    {FS_FAT, TYPE_SMALL_FAT16_BELOW, MBR_TYPE_FAT16, MBR_TYPE_FAT16},
    {FS_FAT, kNoBound, MBR_TYPE_FAT16B, MBR_TYPE_FAT16X},
    {FS_FAT32, kNoBound, MBR_TYPE_FAT32, MBR_TYPE_FAT32X},
    {FS_NTFS, kNoBound, MBR_TYPE_IFS, MBR_TYPE_IFS},
    {FS_HPFS, kNoBound, MBR_TYPE_IFS, MBR_TYPE_IFS},
    {FS_EXT2, kNoBound, MBR_TYPE_LINUX, MBR_TYPE_LINUX},
    {FS_LINUX_OTHER, kNoBound, MBR_TYPE_MINIX_LINUX, MBR_TYPE_MINIX_LINUX},
    {FS_LINUX_SWAP, kNoBound, MBR_TYPE_LINUX_SWAP, MBR_TYPE_LINUX_SWAP},
    {FS_EXTENDED, kNoBound, MBR_TYPE_EXTENDED, MBR_TYPE_EXTENDEDX, true},
    {FS_BOOT_MANAGER, kNoBound, MBR_TYPE_BOOT_MANAGER, MBR_TYPE_BOOT_MANAGER},
    {FS_RECOVERY, kNoBound, MBR_TYPE_RECOVERY, MBR_TYPE_RECOVERY},
    {FS_NETWARE, kNoBound, MBR_TYPE_NETWARE, MBR_TYPE_NETWARE},
    {FS_UNFORMATTED, TYPE_FAT12_BELOW, MBR_TYPE_FAT12, MBR_TYPE_FAT12},
    {FS_UNFORMATTED, TYPE_SMALL_FAT16_BELOW, MBR_TYPE_FAT16, MBR_TYPE_FAT16},
    {FS_UNFORMATTED, kUnformattedFat16Below, MBR_TYPE_FAT16B, MBR_TYPE_FAT16X},
    {FS_UNFORMATTED, kNoBound, MBR_TYPE_FAT32, MBR_TYPE_IFS},
};

// ---------------------------------------------------------------------------------------------
// Type sets.

constexpr uint8_t kHiddenTypes[] = {
    MBR_TYPE_HIDDEN_FAT12,  MBR_TYPE_HIDDEN_FAT16,  MBR_TYPE_HIDDEN_FAT16B,
    MBR_TYPE_HIDDEN_IFS,    MBR_TYPE_HIDDEN_FAT32,  MBR_TYPE_HIDDEN_FAT32X,
    MBR_TYPE_HIDDEN_FAT16X, MBR_TYPE_HIDDEN_DRIVE_C, MBR_TYPE_AMOEBA,
};

// The types that have a hidden variant (type | MBR_TYPE_HIDDEN_BIT).
constexpr uint8_t kHideableTypes[] = {
    MBR_TYPE_FAT12, MBR_TYPE_FAT16,  MBR_TYPE_FAT16B, MBR_TYPE_IFS,
    MBR_TYPE_FAT32, MBR_TYPE_FAT32X, MBR_TYPE_FAT16X,
};

// What each hidden type unhides to: one row per type of kHiddenTypes.  A hidden drive C:
// comes back as small FAT16, and 0x93 (the Amoeba number, used to hide a Linux partition) as
// Linux; clearing a bit would have made XENIX2 (0x03) of it.
struct UnhiddenRow {
  uint8_t hidden;
  uint8_t visible;
};

constexpr UnhiddenRow kUnhiddenTypes[] = {
    {MBR_TYPE_HIDDEN_FAT12, MBR_TYPE_FAT12},   {MBR_TYPE_HIDDEN_FAT16, MBR_TYPE_FAT16},
    {MBR_TYPE_HIDDEN_FAT16B, MBR_TYPE_FAT16B}, {MBR_TYPE_HIDDEN_IFS, MBR_TYPE_IFS},
    {MBR_TYPE_HIDDEN_FAT32, MBR_TYPE_FAT32},   {MBR_TYPE_HIDDEN_FAT32X, MBR_TYPE_FAT32X},
    {MBR_TYPE_HIDDEN_FAT16X, MBR_TYPE_FAT16X}, {MBR_TYPE_HIDDEN_DRIVE_C, MBR_TYPE_FAT16},
    {MBR_TYPE_AMOEBA, MBR_TYPE_LINUX},
};

constexpr bool RowPerHiddenType() {
  if (std::size(kUnhiddenTypes) != std::size(kHiddenTypes)) return false;
  for (size_t i = 0; i < std::size(kHiddenTypes); ++i) {
    if (kUnhiddenTypes[i].hidden != kHiddenTypes[i]) return false;
  }
  return true;
}
static_assert(RowPerHiddenType(), "one unhide row per hidden type, in the same order");

// Types whose CHS alignment faults count as table errors.
constexpr uint8_t kStrictTypes[] = {
    MBR_TYPE_FAT12,         MBR_TYPE_FAT16,         MBR_TYPE_FAT16B,
    MBR_TYPE_FAT16X,        MBR_TYPE_HIDDEN_FAT12,  MBR_TYPE_HIDDEN_FAT16,
    MBR_TYPE_HIDDEN_FAT16B, MBR_TYPE_HIDDEN_FAT16X, MBR_TYPE_FAT32,
    MBR_TYPE_FAT32X,        MBR_TYPE_HIDDEN_FAT32,  MBR_TYPE_HIDDEN_FAT32X,
    MBR_TYPE_IFS,           MBR_TYPE_HIDDEN_IFS,
};

bool Contains(std::span<const uint8_t> set, uint8_t type) {
  return std::ranges::find(set, type) != set.end();
}

}  // namespace

const char* enGetTypeName(const KVPARTITION* partition) { return GetTypeName(partition, 0); }

const char* GetTypeName(const KVPARTITION* partition, uint32_t flags) {
  if (partition == nullptr) return kNoName;
  return TypeNameOf(partition->fsClass, partition->type, flags);
}

const char* TypeNameOf(uint8_t fsClass, uint8_t type, uint32_t flags) {
  const auto byClass = std::ranges::find(kClassNames, fsClass, &ClassName::fsClass);
  if (byClass != std::end(kClassNames)) {
    return (type & MBR_TYPE_HIDDEN_BIT) ? byClass->hiddenName : byClass->name;
  }

  const bool model = (flags & TYPENAME_MODEL) != 0;
  const auto byType = std::ranges::find(kTypeNames, type, &TypeName::type);
  if (byType != std::end(kTypeNames))
    return model && byType->modelName != nullptr ? byType->modelName : byType->name;

  if (!model && !(flags & TYPENAME_FALLBACK)) return kNoName;
  static char fallback[sizeof("Type XX")];
  std::snprintf(fallback, sizeof(fallback), model ? kModelFallbackFormat : kFallbackFormat,
                unsigned{type});
  return fallback;
}

uint8_t FsClassOfType(uint8_t type, const FS_PROBE& probe) {
  const auto row = std::ranges::find(kClassRows, type, &ClassRow::type);
  if (row == std::end(kClassRows)) return UnlistedClass(type);

  switch (row->rule) {
    case ClassRule::kFixed:
      return row->fsClass;
    case ClassRule::kExtended:
      return probe.inEpbr ? FS_EPBR : FS_EXTENDED;
    case ClassRule::kBootSector:
    case ClassRule::kBootSectorOwn:
      return BootSectorClass(*row, probe);
    case ClassRule::kSignature:
      return probe.signatureClass == row->fsClass ? row->fsClass : row->fallback;
  }
  return UnlistedClass(type);
}

TYPE_PROBE ProbeOfType(uint8_t type, uint8_t* signatureClass) {
  *signatureClass = FS_UNKNOWN;
  const auto row = std::ranges::find(kClassRows, type, &ClassRow::type);
  if (row == std::end(kClassRows)) return TYPE_PROBE::kNone;
  switch (row->rule) {
    case ClassRule::kBootSector:
    case ClassRule::kBootSectorOwn:
      return TYPE_PROBE::kBootSector;
    case ClassRule::kSignature:
      *signatureClass = row->fsClass;
      return TYPE_PROBE::kSignature;
    case ClassRule::kFixed:
    case ClassRule::kExtended:
      break;
  }
  return TYPE_PROBE::kNone;
}

uint8_t TypeByteFor(uint8_t fsClass, uint32_t sectors, TYPE_PLACE place) {
  for (const SizeTypeRow& row : kSizeTypes) {
    if (row.fsClass != fsClass || (row.below != kNoBound && sectors >= row.below)) continue;
    const bool lba =
        place.beyondBios && (row.lbaByEnd || (place.primary && sectors >= TYPE_LBA_FROM));
    return lba ? row.lba : row.chs;
  }
  // A file system's class above 16 is the number of its own type byte.
  if (fsClass > MBR_TYPE_LOW_RANGE_END && FindFsClass(fsClass) != nullptr) return fsClass;
  return 0;
}

uint8_t TypeByteInForm(uint8_t type, TYPE_PLACE place) {
  const uint8_t visible = UnhiddenType(type);
  for (const SizeTypeRow& row : kSizeTypes) {
    // The unformatted rows name the bytes of other classes.
    if (row.fsClass == FS_UNFORMATTED || row.chs == row.lba) continue;
    if (visible != row.chs && visible != row.lba) continue;
    const bool lba = place.beyondBios && (row.lbaByEnd || place.primary);
    return MakeHiddenType(lba ? row.lba : row.chs, visible != type);
  }
  return type;
}

bool IsExtendedType(uint8_t type) {
  const auto row = std::ranges::find(kClassRows, type, &ClassRow::type);
  return row != std::end(kClassRows) && row->rule == ClassRule::kExtended;
}

bool IsHiddenType(uint8_t type) { return Contains(kHiddenTypes, type); }

uint8_t MakeHiddenType(uint8_t type, bool hidden) {
  if (hidden && Contains(kHideableTypes, type)) return type | MBR_TYPE_HIDDEN_BIT;
  return type;
}

uint8_t UnhiddenType(uint8_t type) {
  const auto row = std::ranges::find(kUnhiddenTypes, type, &UnhiddenRow::hidden);
  return row != std::end(kUnhiddenTypes) ? row->visible : type;
}

// A new type for a hidden partition keeps it hidden.
KVRET PreserveHiddenType(const KVPARTITION* partition, uint8_t* type) {
  if (partition == nullptr || type == nullptr) return ERR_BAD_ARGUMENT;
  if (IsHiddenType(partition->type)) *type = MakeHiddenType(*type, true);
  return KV_OK;
}

bool IsLogicalPartition(const KVPARTITION* partition) {
  if (partition == nullptr) return false;
  return (partition->flags & PART_LOGICAL) && partition->fsClass != FS_EXTENDED &&
         partition->fsClass != FS_EPBR;
}

bool IsStrictType(uint8_t type) { return Contains(kStrictTypes, type); }

KVRET SetPartitionLetter(KVPARTITION* partition, char letter) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  partition->letter = letter;
  partition->flags |= PART_LETTER_KNOWN;
  return KV_OK;
}

// NO_LETTER marks a partition without a letter; no partition is found by it.
KVPARTITION* FindPartitionByLetterIn(KVDISK* first, char letter) {
  if (letter == NO_LETTER) return nullptr;
  const char wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  int disks = 0;
  for (KVDISK* disk = first; disk != nullptr && disks < KV_MAX_DISKS;
       disk = disk->next, ++disks) {
    for (KVPARTITION* partition = disk->firstPartition; partition != nullptr;
         partition = partition->next) {
      if (partition->letter == wanted) return partition;
    }
  }
  return nullptr;
}

KVPARTITION* FindPartitionByLetter(char letter) {
  KVDISK* first = nullptr;
  if (kvGetFirstDisk(&first) != KV_OK) return nullptr;
  return FindPartitionByLetterIn(first, letter);
}
