// The NTFS class's row: what the file-system-neutral code calls for NTFS.
#include "engine/ntfs/ntfs_class.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "engine/dos_boot.h"
#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/ntfs/ntfs_services.h"
#include "engine/kvcreate.h"
#include "engine/kvfile.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"
#include "engine/ntfs/ntfs_format.h"
#include "engine/ntfs/ntfsvol.h"

namespace {

// 514 bytes are 257 UTF-16 units: 256 for the name and one for the terminator, so the last valid
// index is 256.
constexpr size_t kNtfsLabelBytes = 514;     // UTF-16, terminator included
// Counts the name alone; FormatNtfs adds one unit for the terminator and so gets the same 514
// bytes.
constexpr size_t kNtfsLabelUnits = 256;
constexpr uint32_t kNtfsOffer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT |
                                AVAIL_LABEL;
constexpr uint32_t kResizeCheckShare = 10;
// The reserve a resize leaves above the used sectors, at least.
constexpr uint32_t kReserveFloor = 2048;
// The boot sector: its OEM name, the serial number and the backup copy's places.
constexpr char kOemName[] = "NTFS    ";
// Less the literal's own terminator, so that the comparison covers the eight bytes of the name
// with its trailing spaces.
constexpr size_t kOemNameSize = sizeof kOemName - 1;
constexpr size_t kSerialOffset = offsetof(DOS_BOOT_SECTOR_NTFS, serial);   // 0x48
constexpr size_t kSerialHighOffset = kSerialOffset + 4;

// Returns null when memory runs out, since the allocation does not throw.
FILE_BASE* MakeNtfsFile() {
  DPRINTF("kvFileOpen: Using Orvanta NTFS file I/O library\n");
  return new (std::nothrow) KVNTFS_FILE;
}

}  // namespace

KVRET CheckNtfs(KVPARTITION* partition, VOLUME_BASE*, FS_CHECK_INFO* info, uint32_t unlocked,
                bool) {
  return ntfsCheckFs(partition, info, unlocked);
}

// ConvertName is told that `label` has room for KV_LABEL_SIZE, so the caller's buffer must be at
// least that large. It stays untouched when the volume's label cannot be read.
KVRET ReadNtfsLabel(KVPARTITION* partition, char* label) {
  char16_t wide[KV_LABEL_SIZE] = {};
  KVRET ret = ntfsGetVolumeLabel(partition, wide);
  if (ret != KV_OK) return ret;
  ConvertName(NAME_ANSI, label, NAME_UTF16, wide, KV_LABEL_SIZE);
  return KV_OK;
}

// A null label is passed on as null, not as an empty string. The wide buffer is freed whether or
// not the write succeeds.
KVRET SetNtfsLabel(KVPARTITION* partition, const char* label) {
  char16_t* wide = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(kNtfsLabelBytes), &wide);
  if (ret != KV_OK) return ret;
  std::memset(wide, 0, kNtfsLabelBytes);
  if (label != nullptr) {
    ConvertName(NAME_UTF16, wide, NAME_ANSI, label, kNtfsLabelBytes);
    // Index 514 / 2 - 1 = 256: the text ends here even if the conversion filled the whole buffer.
    wide[kNtfsLabelBytes / sizeof(char16_t) - 1] = u'\0';
  }
  ret = ntfsSetVolumeLabel(partition, label != nullptr ? wide : nullptr);
  kvFreeMemory(&wide);
  // Only after the volume took the label, so that a failed write does not leave the record naming
  // something the volume lacks.
  if (ret == KV_OK) StoreRecordLabel(partition, label);
  return ret;
}

KVRET FormatNtfs(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE**) {
  // Taken before anything is written, because the type set at the end must carry the hidden state
  // the partition came with.
  const bool wasHidden = IsHiddenType(partition->type);
  char16_t wide[kNtfsLabelUnits + 1] = {};
  if (label != nullptr) ConvertName(NAME_UTF16, wide, NAME_ANSI, label, sizeof wide);
  wide[kNtfsLabelUnits] = u'\0';
  // Of the caller's options only the bad sector test reaches the format. On failure the
  // partition's type is left alone.
  KVRET ret = ntfsFormat(partition, label != nullptr ? wide : nullptr,
                         options & ENOPT_TEST_BAD_SECTORS);
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition, MakeHiddenType(MBR_TYPE_IFS, wasHidden), fsClass);
}

// A partition of exactly NTFS_MIN_FORMAT_SECTORS is accepted.
KVRET ValidateNtfsFormat(const KVPARTITION* partition, uint8_t) {
  return partition->sectorCount < NTFS_MIN_FORMAT_SECTORS ? ERR_NTFS_TOO_SMALL : KV_OK;
}

bool NtfsReadsVolume(const KVPARTITION* partition) {
  return partition->bytesPerSector == KV_SECTOR_SIZE;
}

bool NtfsRefusedBeforeWriting(KVRET ret) {
  return ret == ERR_NTFS_TOO_MANY_BAD_CLUSTERS || ret == ERR_TOO_MANY_BAD_SECTORS;
}

uint64_t EstimateNtfsUsed(uint32_t sectors, uint32_t fileCount) {
  return ntfsEstimateUsedSectors(sectors, 0, fileCount);
}

bool NtfsFormatRefusedUnwritten(KVRET ret) {
  return FormatRefusedUnwritten(ret) || NtfsRefusedBeforeWriting(ret);
}

// The type is compared with its hidden form undone, so a hidden FAT32 partition is excluded just
// like a visible one.
bool ProbeUnsignedNtfs(const KVPARTITION* partition, const uint8_t* first) {
  const uint8_t visible = UnhiddenType(partition->type);
  return ntfsIsBootSector(first) && visible != MBR_TYPE_FAT32 && visible != MBR_TYPE_FAT32X;
}

namespace {

// The OEM name alone does not decide: both the 16-bit and the 32-bit sector totals must be zero
// too, as NTFS keeps its total in a 64-bit field of its own.
bool ClaimsNtfsBootSector(const uint8_t* first) {
  return std::memcmp(first + offsetof(DOS_BPB, oemName), kOemName, kOemNameSize) == 0 &&
         GetLe16(first + offsetof(DOS_BPB, totalSectors16)) == 0 &&
         GetLe32(first + offsetof(DOS_BPB, totalSectors32)) == 0;
}

void TakeNtfsBootSector(KVPARTITION* partition, const uint8_t* first) {
  // The record holds 32 bits, so only the low half of the 64-bit serial is kept; PutNtfsSerial
  // writes to the same half.
  partition->serial = GetLe32(first + kSerialOffset);
  TakeBootSectorSize(partition, first);
}

// The 64-bit serial number takes the new one in its low half.
void PutNtfsSerial(uint8_t* boot, uint32_t serial) {
  // Serial 0x1234ABCD is stored as CD AB 34 12 followed by four zero bytes, so no part of the old
  // number survives.
  PutLe32(boot + kSerialOffset, serial);
  PutLe32(boot + kSerialHighOffset, 0);
}

// The backup boot sector: in the last sector of the volume, or in its middle (as older
// versions wrote it), wherever one with the signature is found.
uint32_t NtfsBackupBootSector(KVHANDLE handle, const uint8_t*, uint32_t sectors,
                              uint8_t* scratch) {
  // With one sector the last sector would be the boot sector itself, and with none the subtraction
  // would wrap. A result of 0 means no backup was found.
  if (sectors <= 1) return 0;
  // A sector that cannot be read counts as unsigned, so the search goes on to the next place. Each
  // try overwrites `scratch`.
  const auto signedAt = [&](uint32_t sector) {
    return kvLogRead(handle, sector, scratch, 1) == KV_OK &&
           GetLe16(scratch + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE;
  };
  // The end is tried before the middle: for 1000 sectors, 999 and then 500.
  if (signedAt(sectors - 1)) return sectors - 1;
  if (signedAt(sectors / 2)) return sectors / 2;
  return 0;
}

}  // namespace

// A const at namespace scope is local to its file unless declared extern, which lets other files
// link to this row. The helpers in the unnamed namespaces are reached from outside through its
// pointers.
extern const FS_CLASS kNtfsClass = {
    .fsClass = FS_NTFS,
    .volumeName = "NTFS_VOLUME",
    .traits = FSC_FILE_SYSTEM | FSC_COPY_GROWS | FSC_BOOT_GEOMETRY | FSC_NEW_SERIAL |
              FSC_CHECK_FIGURES | FSC_CREATE_TYPED | FSC_BOOT_INI,
    .offer = kNtfsOffer,
    .infoKind = INFO_KIND_NTFS,
    .resizeCheckShare = kResizeCheckShare,
    .makeVolume = MakeVolumeOf<NTFS_VOLUME>,
    .probeUnsigned = ProbeUnsignedNtfs,
    .freeSectors = ntfsGetFreeSectors,
    .readLabel = ReadNtfsLabel,
    .setLabel = SetNtfsLabel,
    .check = CheckNtfs,
    .validateFormat = ValidateNtfsFormat,
    .format = FormatNtfs,
    .formatRefusedUnwritten = NtfsFormatRefusedUnwritten,
    .resize = ntfsResize,
    .info = GetNtfsInfo,
    .readsVolume = NtfsReadsVolume,
    .makeFile = MakeNtfsFile,
    .settleInterrupted = NtfsSettleInterrupted,
    .estimateUsed = EstimateNtfsUsed,
    .reserveFloor = kReserveFloor,
    .planReserveFloor = kReserveFloor,
    .takeBootSector = TakeNtfsBootSector,
    .claimsBootSector = ClaimsNtfsBootSector,
    .putSerial = PutNtfsSerial,
    .backupBootSector = NtfsBackupBootSector,
};
