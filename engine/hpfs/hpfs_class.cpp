// The HPFS class's row: what the file-system-neutral code calls for HPFS.
#include "engine/hpfs/hpfs_class.h"

#include <cstddef>
#include <cstring>

#include "engine/dos_boot.h"
#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_recover.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvcreate.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/volume.h"

namespace {

// Adapts the HPFS routines to the signatures that the file-system-neutral code calls through the
// class table at the end. Most entries are thin: they convert labels from ANSI to OEM, drop
// arguments HPFS has no use for and pass the result code on. The label, free-space and probe
// entries do their own work, and each gives back the volume state, handle or sector buffer it took
// before it returns.
constexpr size_t kShortLabelChars = 11;     // the boot sector's label field
constexpr size_t kHpfsLabelOffset = 43;     // in the boot sector
constexpr uint32_t kHpfsOffer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT |
                                AVAIL_LABEL;
constexpr uint32_t kResizeCheckShare = 15;
// The reserve a resize leaves above the used sectors: at least this, at most this much a file.
constexpr uint32_t kReserveFloor = 500;
constexpr uint32_t kReservePerFile = 2;
// The boot sector's serial number: the DOS extended parameter block's.
constexpr size_t kSerialOffset = offsetof(DOS_BOOT_SECTOR, serial);   // 39

// Changes four bytes of the caller's buffer, little-endian, and leaves the disk alone; writing the
// sector out is up to the caller.
void PutHpfsSerial(uint8_t* boot, uint32_t serial) { PutLe32(boot + kSerialOffset, serial); }

// The conversion into HPFS reads the source through its row's CONVERT_SOURCE.
KVRET ConvertIntoHpfs(KVPARTITION* partition, PROGRESS* level, const CONVERT_TARGET* target) {
  // The driver takes an untyped, writable pointer, so it gets a local copy and the caller's const
  // target cannot change.
  CONVERT_TARGET request = *target;
  return hpfsConvertFromFat(partition, level, &request);
}

}  // namespace

// Loads the volume, counts and releases it again. When loading fails, neither the output nor the
// file count is touched. With 300 sectors counted and a reserve of 500 the answer is 0, not a
// wrapped unsigned difference.
KVRET HpfsFreeSectors(KVPARTITION* partition, uint32_t* freeSectors) {
  KVRET ret = hpfsLoadVolume(partition);
  if (ret != KV_OK) return ret;
  const uint32_t total = partition->sectorCount;
  const uint32_t reserve = HpfsReservedSectors(total);
  const uint32_t counted = hpfsCountFreeSectors(0, total);
  *freeSectors = counted > reserve ? counted - reserve : 0;
  // The estimate takes no argument and works from the loaded volume, so it has to come before the
  // release. An estimate of 0 leaves the old count standing.
  if (partition->fileCount < 2) {
    const uint32_t estimate = HpfsEstimateFileCount();
    if (estimate != 0) partition->fileCount = estimate;
  }
  hpfsReleaseVolume();
  return KV_OK;
}

// Reads sector 0, replaces the label field and writes the sector back, so the other boot fields
// survive. The partition record takes the new label only after the write succeeded, which keeps
// memory and disk in step.
KVRET SetHpfsLabel(KVPARTITION* partition, const char* label) {
  KVHANDLE handle = VOLUME_NO_HANDLE;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) {
    kvLogClose(handle);
    return ERR_NO_MEMORY;
  }
  ret = kvLogRead(handle, 0, sector, 1);
  if (ret == KV_OK) {
    uint8_t* field = sector + kHpfsLabelOffset;
    // Clearing first pads a short label with zeros: "DATA" fills 4 of the 11 bytes and no tail of
    // the old label remains. A null label leaves the field all zero.
    std::memset(field, 0, kShortLabelChars);
    if (label != nullptr) {
      char oem[kShortLabelChars + 1] = {};
      ConvertName(NAME_OEM, oem, NAME_ANSI, label, sizeof oem);
      oem[kShortLabelChars] = '\0';
      std::memcpy(field, oem, std::strlen(oem));
    }
    ret = kvLogWrite(handle, 0, sector, 1);
  }
  kvFreeSectorBuffer(&sector);
  kvLogClose(handle);
  if (ret == KV_OK) StoreRecordLabel(partition, label);
  return ret;
}

KVRET CheckHpfs(KVPARTITION* partition, VOLUME_BASE*, FS_CHECK_INFO* info, uint32_t,
                bool offerFixes) {
  return hpfsCheckAndReport(partition, info, offerFixes);
}

KVRET FormatHpfs(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE**) {
  // Read before the format runs, so the type set at the end keeps the hidden state whatever the
  // format does to the record.
  const bool wasHidden = IsHiddenType(partition->type);
  char oem[kShortLabelChars + 1] = {};
  if (label != nullptr) ConvertName(NAME_OEM, oem, NAME_ANSI, label, kShortLabelChars + 1);
  oem[kShortLabelChars] = '\0';
  // A missing label is passed on as null, which keeps it distinct from an empty one.
  KVRET ret = hpfsFormat(partition, label != nullptr ? oem : nullptr,
                         options & ENOPT_TEST_BAD_SECTORS);
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition, MakeHiddenType(MBR_TYPE_IFS, wasHidden), fsClass);
}

uint64_t EstimateHpfsUsed(uint32_t sectors, uint32_t fileCount) {
  return hpfsEstimateUsedSectors(sectors, fileCount);
}

KVRET ResizeHpfs(KVPARTITION* partition, uint32_t sectors, uint32_t options) {
  uint32_t changed = 0;
  return hpfsResize(partition, sectors, options, &changed);
}

// HPFS copies keep the size of their source.
bool ProbeUnsignedHpfs(const KVPARTITION* partition, const uint8_t*) {
  // The type test comes first, so partitions of other types cost no disk read. A failed read or a
  // missing buffer also answers no.
  if (UnhiddenType(partition->type) != MBR_TYPE_IFS) return false;
  uint8_t* super = kvGetSectorBuffer();
  if (super == nullptr) return false;
  const bool hpfs = kvReadPartitionSector(partition, HPFS_SUPER_SECTOR, super) == KV_OK &&
                    GetLe32(super) == HPFS_SUPER_MAGIC1 && GetLe32(super + 4) == HPFS_SUPER_MAGIC2;
  kvFreeSectorBuffer(&super);
  return hpfs;
}

// The extern is needed because a const object at namespace scope would otherwise have internal
// linkage and other sources could not refer to it.
extern const FS_CLASS kHpfsClass = {
    .fsClass = FS_HPFS,
    .volumeName = "HPFS_VOLUME",
    .traits = FSC_FILE_SYSTEM | FSC_BOOT_GEOMETRY | FSC_NEW_SERIAL | FSC_CHECK_FIGURES |
              FSC_DOS_PRIMARY | FSC_MOVES_UNREADABLE | FSC_OS2_IFS,
    .offer = kHpfsOffer,
    .infoKind = INFO_KIND_HPFS,
    .resizeCheckShare = kResizeCheckShare,
    .makeVolume = MakeVolumeOf<HPFS_VOLUME>,
    .probeUnsigned = ProbeUnsignedHpfs,
    .freeSectors = HpfsFreeSectors,
    .setLabel = SetHpfsLabel,
    .check = CheckHpfs,
    .format = FormatHpfs,
    .formatRefusedUnwritten = FormatRefusedUnwritten,
    .resize = ResizeHpfs,
    .info = GetHpfsInfo,
    .finishInterrupted = hpfsFinishInterruptedAll,
    .settleInterrupted = HpfsSettleInterrupted,
    .estimateUsed = EstimateHpfsUsed,
    .reserveFloor = kReserveFloor,
    .reservePerFile = kReservePerFile,
    .planReserveFloor = kReserveFloor,
    .takeBootSector = TakeDosBootSector,
    .putSerial = PutHpfsSerial,
    .convertInto = ConvertIntoHpfs,
};
