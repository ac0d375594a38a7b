// The file-system classes' rows.  Each engine defines its rows in its own folder; an
// unformatted partition's row is the core's (engine/kvmove_resize.cpp).
#include "engine/fs_class.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "engine/dos_boot.h"
#include "engine/kvname.h"
#include "engine/kvpart.h"
#include "platform/byteorder.h"

// Routes file-system-neutral calls to the engines through one constant table of rows. Lookups scan
// the table by class, FAT type or boot sector and use the first row that matches, while
// engine-wide calls go through ForEachEntryOnce, which keeps an entry shared by several rows from
// running twice. The helpers at the end serve the rows' own entries and write label, serial number
// and sector size straight into the partition record.
extern const FS_CLASS kFatClass;      // engine/fat/fat_class.cpp
extern const FS_CLASS kFat32Class;
extern const FS_CLASS kNtfsClass;     // engine/ntfs/ntfs_class.cpp
extern const FS_CLASS kHpfsClass;     // engine/hpfs/hpfs_class.cpp
extern const FS_CLASS kExt2Class;     // engine/ext2/ext2_class.cpp
extern const FS_CLASS kLswapClass;
extern const FS_CLASS kUnformattedClass;   // engine/kvmove_resize.cpp

namespace {

// The order is behaviour: the first matching row wins a lookup, and probes run in this sequence. A
// class missing here is treated as having no row.
const FS_CLASS* const kRows[] = {
    &kUnformattedClass, &kFatClass, &kFat32Class, &kNtfsClass,
    &kHpfsClass,        &kExt2Class, &kLswapClass,
};

// Hands each engine's entry to `visit` once (FAT and FAT32 share theirs), in the rows' order.
template <class Entry, class Visit>
void ForEachEntryOnce(Entry FS_CLASS::*entry, Visit visit) {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    Entry call = kRows[i]->*entry;
    // A null entry counts as already called, so it is skipped.
    bool called = call == nullptr;
    // Entries are compared by address with the earlier rows: if rows 1 and 2 hold the same
    // function, it runs at i = 1 and is skipped at i = 2.
    for (size_t j = 0; j < i && !called; ++j) called = kRows[j]->*entry == call;
    if (!called) visit(call);
  }
}

}  // namespace

const FS_CLASS* FindFsClass(uint8_t fsClass) {
  for (const FS_CLASS* row : kRows)
    if (row->fsClass == fsClass) return row;
  return nullptr;
}

bool FsClassHas(uint8_t fsClass, uint32_t trait) {
  const FS_CLASS* row = FindFsClass(fsClass);
  // With several bits in `trait`, one of them is enough.
  return row != nullptr && (row->traits & trait) != 0;
}

bool FsClassesProbeUnsigned(const KVPARTITION* partition, const uint8_t* first) {
  bool found = false;
  ForEachEntryOnce(&FS_CLASS::probeUnsigned, [&](auto probe) {
    // The iteration cannot stop early, so this guard keeps later probes from running or
    // overwriting a hit.
    if (!found) found = probe(partition, first);
  });
  return found;
}

bool FsClassesFindSignature(const KVPARTITION* partition, uint8_t* sector) {
  for (const FS_CLASS* row : kRows) {
    bool found = false;
    // A probe that fails to read counts as no signature, and the scan goes on to the next row.
    if ((row->traits & FSC_SIGNATURE_ANY_TYPE) != 0 && row->probeSignature != nullptr &&
        row->probeSignature(partition, sector, &found) == KV_OK && found)
      return true;
  }
  return false;
}

void FsClassesKeepFigures(bool keep) {
  ForEachEntryOnce(&FS_CLASS::keepFigures, [keep](auto call) { call(keep); });
}

void FsClassesFinishInterrupted() {
  ForEachEntryOnce(&FS_CLASS::finishInterrupted, [](auto call) { call(); });
}

uint8_t FsClassClaimingBootSector(const uint8_t* first) {
  for (const FS_CLASS* row : kRows)
    if (row->claimsBootSector != nullptr && row->claimsBootSector(first)) return row->fsClass;
  return 0;
}

uint8_t FsClassOfFatType(uint8_t fatType) {
  // Rows that are no FAT hold fatType 0, so without the zero test an argument of 0 would match one
  // of them.
  for (const FS_CLASS* row : kRows)
    if (fatType != 0 && row->fatType == fatType) return row->fsClass;
  return 0;
}

uint8_t FatTypeOfFsClass(uint8_t fsClass) {
  const FS_CLASS* row = FindFsClass(fsClass);
  return row != nullptr ? row->fatType : 0;
}

void StoreRecordLabel(KVPARTITION* partition, const char* label) {
  // Clearing first keeps the last byte zero when strncpy cuts a long label; `label` must therefore
  // not point into this field.
  std::memset(partition->label, 0, sizeof partition->label);
  if (label == nullptr) return;
  std::strncpy(partition->label, label, sizeof partition->label - 1);
}

bool FormatRefusedUnwritten(KVRET ret) {
  return ret == ERR_FS_NOT_SUPPORTED || ret == ERR_NOT_SUPPORTED_FOR_FS;
}

void TakeBootSectorLabel(KVPARTITION* partition, const uint8_t* field) {
  char oem[DOS_LABEL_SIZE + 1] = {};
  size_t length = DOS_LABEL_SIZE;
  while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0')) --length;
  std::memcpy(oem, field, length);
  ConvertName(NAME_ANSI, partition->label, NAME_OEM, oem, KV_LABEL_SIZE);
  partition->label[KV_LABEL_SIZE - 1] = '\0';
}

void TakeDosBootSector(KVPARTITION* partition, const uint8_t* first) {
  constexpr uint8_t kExtSignature = 0x29;
  constexpr uint8_t kOldExtSignature = 0x28;
  const uint8_t signature = first[offsetof(DOS_BOOT_SECTOR, extSignature)];
  if (signature != kExtSignature && signature != kOldExtSignature) return;
  TakeBootSectorLabel(partition, first + offsetof(DOS_BOOT_SECTOR, label));
  partition->serial = GetLe32(first + offsetof(DOS_BOOT_SECTOR, serial));
}

void TakeBootSectorSize(KVPARTITION* partition, const uint8_t* first) {
  const uint16_t bytesPerSector = GetLe16(first + offsetof(DOS_BPB, bytesPerSector));
  partition->bytesPerSector = bytesPerSector;
  // With 512-byte sectors, 2048 gives 4, while 520, not being a multiple, gives 0.
  partition->sectorsPerFsSector = static_cast<int16_t>(
      bytesPerSector % KV_SECTOR_SIZE == 0 ? bytesPerSector / KV_SECTOR_SIZE : 0);
}
