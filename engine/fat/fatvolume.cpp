// FAT_VOLUME: a FAT partition opened as a volume.  Its life, the boot sector, the FAT copies
// on disk, serial, geometry, hidden sectors, the partition type and the saved boot-sector
// files.  Labels live in fatlabel.cpp, bad clusters and used-space maps in fatspace.cpp, files
// and the directory walk in fatfile.cpp and fatdir.cpp.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_services.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvpart.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"

namespace {

constexpr uint32_t kNoBackup = 0xFFFF;
// A volume above this many clusters keeps the high word of a start cluster in its entries.
constexpr uint16_t kSmallTotalLimit = 0xFFFF;   // the 16-bit total holds totals below this
constexpr uint32_t kFat16SmallTypeLimit = 0x10000;   // type 0x04 below this many sectors
constexpr uint32_t kBitsPerCopyMask = 32;
// Bytes of FAT read at a time by the count of clusters in use: 3 x 2^15, so that any sector
// size up to 4096 divides it into a multiple of 3 sectors (whole FAT12 entry pairs), and
// small enough to stay in the heap (a fresh mapping for every piece costs page faults).
constexpr uint32_t kCountPieceBytes = 98304;
constexpr uint64_t kFat12EntryBits = 12;
constexpr uint64_t kFat16EntryBits = 16;
constexpr uint64_t kFat32EntryBits = 32;

uint32_t ActiveFatSector(const FAT_VARS& v) {
  return v.reservedSectors + uint32_t{v.activeFat} * v.sectorsPerFat;
}

bool ValidJump(const uint8_t* boot) {
  return (boot[0] == FAT_JUMP_SHORT && boot[2] == FAT_JUMP_NOP) || boot[0] == FAT_JUMP_NEAR;
}

bool UsableSectorSize(uint32_t bytes) {
  return bytes >= FAT_MIN_SECTOR_SIZE && bytes <= FAT_MAX_SECTOR_SIZE &&
         bytes % FAT_MIN_SECTOR_SIZE == 0;
}

uint32_t CopyBit(uint32_t copy) { return copy < kBitsPerCopyMask ? 1u << copy : 0; }

// Bytes of a FAT copy read at a time where what a copy holds is compared with what it is to hold.
constexpr uint32_t kCompareWindowBytes = 64 * 1024;

// The sectors of one FAT copy as the disk holds them, read a window at a time; sectors are
// asked for in increasing order.  A sector that cannot be read is answered with null: the
// caller takes it for one that differs, so that it is written.
class FatCopyWindow {
 public:
  FatCopyWindow(KVHANDLE handle, uint32_t firstSector, uint32_t sectors, uint32_t bytesPerSector)
      : handle_(handle), first_(firstSector), sectors_(sectors), bps_(bytesPerSector),
        window_(std::min(sectors, std::max<uint32_t>(1, kCompareWindowBytes / bytesPerSector))) {}
  ~FatCopyWindow() { kvFreeMemory(&buffer_); }
  FatCopyWindow(const FatCopyWindow&) = delete;
  FatCopyWindow& operator=(const FatCopyWindow&) = delete;

  KVRET Allocate() {
    return kvGetMemory(static_cast<int32_t>(window_ * bps_), &buffer_) == KV_OK ? KV_OK
                                                                                  : ERR_NO_MEMORY;
  }
  // Sector k of the copy; a window read starts at k and reaches no further than `end`.
  const uint8_t* Sector(uint32_t k, uint32_t end = UINT32_MAX) {
    if (k >= sectors_) return nullptr;
    if (k < start_ || k >= start_ + count_) {
      start_ = k;
      count_ = std::min({window_, sectors_ - k, std::max(end, k + 1) - k});
      readOk_ = kvLogReadFs(handle_, first_ + k, buffer_, count_) == KV_OK;
    }
    return readOk_ ? buffer_ + size_t{k - start_} * bps_ : nullptr;
  }
  // Sector k of the copy differs from `now` (bytesPerSector bytes).
  bool Differs(uint32_t k, const uint8_t* now, uint32_t end = UINT32_MAX) {
    const uint8_t* held = Sector(k, end);
    return held == nullptr || std::memcmp(held, now, bps_) != 0;
  }

 private:
  KVHANDLE handle_;
  uint32_t first_, sectors_, bps_, window_;
  uint8_t* buffer_ = nullptr;
  uint32_t start_ = 0, count_ = 0;
  bool readOk_ = false;
};

// The label field of a record's label: OEM, upper case, blank-padded; an empty label is the
// "NO NAME" every FAT tool writes for a volume without one.
void RecordLabelField(const KVPARTITION* partition, char field[FAT_LABEL_SIZE]) {
  char oem[KV_LABEL_SIZE] = {};
  if (partition != nullptr) ConvertName(NAME_OEM, oem, NAME_ANSI, partition->label, sizeof oem);
  oem[sizeof oem - 1] = '\0';
  size_t length = std::strlen(oem);
  while (length > 0 && oem[length - 1] == ' ') --length;
  if (length == 0) {
    std::memcpy(field, FAT_NO_NAME_LABEL, FAT_LABEL_SIZE);
    return;
  }
  for (uint32_t i = 0; i < FAT_LABEL_SIZE; ++i)
    field[i] = i < length ? static_cast<char>(UpperCaseNameChar(
                                NAME_OEM, static_cast<unsigned char>(oem[i])))
                          : ' ';
}

}  // namespace

uint32_t FatEntryStartCluster(const FAT_VARS& vars, const FAT_DIRENTRY& entry) {
  if ((entry.attribute & FAT_ATTR_LONG_NAME_MASK) != FAT_ATTR_LONG_NAME &&
      (entry.attribute & FAT_ATTR_VOLUME))
    return 0;
  uint32_t start = entry.clusterLow.Get();
  if (vars.fatType == FAT_TYPE_32) start |= uint32_t{entry.clusterHigh.Get()} << 16;
  return start;
}

// ---- Life ------------------------------------------------------------------------------------

FAT_VOLUME::FAT_VOLUME(KVPARTITION* partition) : VOLUME_BASE(partition) {}

FAT_VOLUME::~FAT_VOLUME() { Close(); }

void FAT_VOLUME::FreeClusterBuffer() {
  kvFreeMemory(&clusterBuffer_);
  clusterBuffer_ = nullptr;
  clusterBytes_ = 0;
  sectorsPerCluster_ = 0;
  bufferCluster_ = 0;
}

KVRET FAT_VOLUME::AllocateClusterBuffer() {
  FreeClusterBuffer();
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  const uint32_t bytes = vars_->ClusterBytes();
  if (kvGetMemory(static_cast<int32_t>(bytes), &clusterBuffer_) != KV_OK) {
    clusterBuffer_ = nullptr;
    return ERR_NO_MEMORY;
  }
  clusterBytes_ = bytes;
  sectorsPerCluster_ = vars_->sectorsPerCluster;
  return KV_OK;
}

void FAT_VOLUME::ForgetFatImage() {
  if (vars_ != nullptr) vars_->StopChangeTracking();
  fatImageBytes_ = 0;
  fatImageCopies_ = 0;
}

bool FAT_VOLUME::FatImageHeld(uint32_t size) const {
  return fatImageBytes_ != 0 && fatImageBytes_ == size && fatImageCopies_ != 0;
}

uint32_t FAT_VOLUME::FatImageCopy() const {
  for (uint32_t i = 0; i < vars_->fatCount && i < kBitsPerCopyMask; ++i)
    if (fatImageCopies_ & CopyBit(i)) return i;
  return 0;
}

uint32_t FAT_VOLUME::FatCopySector(uint32_t copy) const {
  return vars_->reservedSectors + copy * vars_->sectorsPerFat;
}

bool FAT_VOLUME::FatImageDiffers(const uint8_t* encoded) {
  FatCopyWindow image(handle_, FatCopySector(FatImageCopy()), vars_->sectorsPerFat,
                      vars_->bytesPerSector);
  if (image.Allocate() != KV_OK) return true;
  for (uint32_t k = 0; k < vars_->sectorsPerFat; ++k)
    if (image.Differs(k, encoded + size_t{k} * vars_->bytesPerSector)) return true;
  return false;
}

void FAT_VOLUME::ReleaseFs() {
  delete vars_;
  vars_ = nullptr;
  CloseFile(eaFile_);
  eaFile_ = nullptr;
  kvFreeMemory(&eaHeader_);
  eaHeader_ = nullptr;
  kvFreeMemory(&eaIndex_);
  eaIndex_ = nullptr;
  eaIndexState_ = 0;
  FreeClusterBuffer();
  FatFreeDirTable(&dirTable_);
  ForgetFatImage();
  FreeUsedMap();
  counts_ = FAT_CHECK_COUNTS{};
}

KVRET FAT_VOLUME::Close() {
  ReleaseFs();
  return VOLUME_BASE::Close();
}

// The other FAT copies that hold what the active one holds (`active`, read a piece at a time);
// a copy that does not read counts as different.
uint32_t FAT_VOLUME::CopiesLikeTheImage(const uint8_t* active) {
  constexpr uint32_t kPieceSectors = 64;
  const uint32_t bps = vars_->bytesPerSector;
  uint8_t* piece = nullptr;
  if (kvGetMemory(static_cast<int32_t>(kPieceSectors * bps), &piece) != KV_OK) return 0;
  uint32_t same = 0;
  for (uint32_t i = 0; i < vars_->fatCount && i < 32; ++i) {
    if (i == vars_->activeFat) continue;
    const uint32_t first = vars_->reservedSectors + i * vars_->sectorsPerFat;
    bool equal = true;
    for (uint32_t at = 0; equal && at < vars_->sectorsPerFat; at += kPieceSectors) {
      const uint32_t n = std::min(kPieceSectors, vars_->sectorsPerFat - at);
      equal = kvLogReadFs(handle_, first + at, piece, n) == KV_OK &&
              std::memcmp(piece, active + size_t{at} * bps, size_t{n} * bps) == 0;
    }
    if (equal) same |= CopyBit(i);
  }
  kvFreeMemory(&piece);
  return same;
}

KVRET FAT_VOLUME::Open() {
  if (!valid_ || partition_ == nullptr) return ERR_VOLUME_IN_USE;
  // A volume closed earlier takes its record back, unless another volume has it now.
  if (partition_->volume == nullptr) partition_->volume = this;
  if (partition_->volume != this) return ERR_VOLUME_IN_USE;
  ReleaseFs();
  KVRET ret = ReadBootSector(nullptr);
  if (ret != KV_OK) return ret;

  const uint64_t bytes = uint64_t{vars_->bytesPerSector} * vars_->sectorsPerFat;
  if (bytes > 0x7FFFFFFFu) return ERR_NO_MEMORY;
  uint8_t* raw = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &raw) != KV_OK) return ERR_NO_MEMORY;
  ret = ReadActiveFat(raw);
  if (ret != KV_OK) {
    kvFreeMemory(&raw);
    return ret;
  }
  // Which copies hold what the active one holds, so that later writes compare with the disk
  // and touch only the sectors that change.
  const uint32_t imageBytes = vars_->EncodedFatSize();
  if (imageBytes >= bytes) {
    fatImageBytes_ = imageBytes;
    fatImageCopies_ = CopyBit(vars_->activeFat) | CopiesLikeTheImage(raw);
  }
  return vars_->DecodeFat(raw, static_cast<uint32_t>(bytes), vars_->clusterCount + FAT_FIRST_CLUSTER,
                          vars_->fatType);
}

// ---- Boot sector -------------------------------------------------------------------------

KVRET FAT_VOLUME::ReadSector0(uint8_t** sector) {
  *sector = nullptr;
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  const uint32_t bytes = vars_ != nullptr ? vars_->bytesPerSector : partition_->bytesPerSector;
  if (!UsableSectorSize(bytes)) return ERR_FAT_BOOT_SECTOR;
  uint8_t* buffer = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &buffer) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = kvLogReadFs(handle_, 0, buffer, 1);
  if (ret != KV_OK) {
    kvFreeMemory(&buffer);
    return ret;
  }
  *sector = buffer;
  return KV_OK;
}

namespace {
// The FAT32 backup boot sector, when the description names a usable one.
bool HasBackupBoot(const FAT_VARS* v) {
  return v->fatType == FAT_TYPE_32 && v->backupBootSector != 0 &&
         v->backupBootSector != kNoBackup && v->backupBootSector < v->reservedSectors;
}
}  // namespace

KVRET FAT_VOLUME::WriteSector0(const uint8_t* sector) {
  KVRET ret = kvLogWriteFs(handle_, 0, sector, 1);
  // A FAT32 backup that differs from sector 0 is a fault to every checker: keep it in step.
  if (ret == KV_OK && vars_ != nullptr && HasBackupBoot(vars_))
    ret = kvLogWriteFs(handle_, vars_->backupBootSector, sector, 1);
  return ret;
}

KVRET FAT_VOLUME::ReadBootSector(const uint8_t* sector) {
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  uint8_t* own = nullptr;
  if (sector == nullptr) {
    const uint32_t bytes = partition_->bytesPerSector;
    if (!UsableSectorSize(bytes)) return ERR_FAT_BOOT_SECTOR;
    if (kvGetMemory(static_cast<int32_t>(bytes), &own) != KV_OK) return ERR_NO_MEMORY;
    KVRET ret = kvLogReadFs(handle_, 0, own, 1);
    if (ret != KV_OK) {
      kvFreeMemory(&own);
      return ret;
    }
    sector = own;
  }
  FAT_VARS* vars = new (std::nothrow) FAT_VARS;
  if (vars == nullptr) {
    kvFreeMemory(&own);
    return ERR_NO_MEMORY;
  }
  KVRET ret = vars->ParseBootSector(sector);
  // A damaged signature counts when the FAT the sector names begins with its media byte.
  const uint32_t fat = ret == ERR_FAT_BOOT_SECTOR ? FatDamagedSignatureFatSector(sector) : 0;
  if (fat != 0) {
    uint8_t check[KV_SECTOR_SIZE];
    if (kvLogRead(handle_, fat, check, 1) == KV_OK &&
        FatIsDamagedSignatureBootSector(sector, check))
      ret = vars->ParseBootSector(sector, true);
  }
  kvFreeMemory(&own);
  // Sectors are read in the record's sector size: a boot sector that says otherwise cannot be
  // followed.
  if (ret == KV_OK && vars->bytesPerSector != partition_->bytesPerSector)
    ret = ERR_FAT_BOOT_SECTOR;
  if (ret == KV_OK &&
      uint64_t{vars->totalSectors} * vars->SectorScale() > partition_->sectorCount)
    ret = ERR_FAT_LARGER_THAN_PARTITION;
  if (ret != KV_OK) {
    delete vars;
    return ret;
  }
  FreeClusterBuffer();
  delete vars_;
  vars_ = vars;
  ForgetFatImage();
  return AllocateClusterBuffer();
}

KVRET FAT_VOLUME::AdoptFatVars(FAT_VARS* vars) {
  if (vars == nullptr) return ERR_BAD_POINTER;
  FreeClusterBuffer();
  delete vars_;
  vars_ = vars;
  // The copies on disk are not known to hold anything of the new layout.
  ForgetFatImage();
  if (vars_->version != 0) return ERR_FAT_VERSION;
  return AllocateClusterBuffer();
}

KVRET FAT_VOLUME::FillBootSector(uint8_t* boot, FAT_VARS* vars) {
  if (boot == nullptr) return ERR_BAD_POINTER;
  FAT_VARS* v = vars != nullptr ? vars : vars_;
  if (v == nullptr) return ERR_FAT_NOT_LOADED;
  const bool fat32 = v->fatType == FAT_TYPE_32;
  FAT_BOOT16 b16;
  FAT_BOOT32 b32;
  std::memcpy(&b16, boot, sizeof b16);
  std::memcpy(&b32, boot, sizeof b32);

  // 1. A sector that never had a boot sector (or lost its jump) gets the jump of its width.
  FAT_BPB bpb = b16.bpb;
  if (!ValidJump(boot)) {
    bpb.jump[0] = FAT_JUMP_SHORT;
    bpb.jump[1] = fat32 ? FAT32_JUMP_TARGET : FAT16_JUMP_TARGET;
    bpb.jump[2] = FAT_JUMP_NOP;
  }
  // 2. Media, geometry and the sectors before the file system.
  bpb.media = FAT_MEDIA_FIXED_DISK;
  v->media = FAT_MEDIA_FIXED_DISK;
  uint32_t hidden = v->hiddenSectors;
  if (partition_ != nullptr && partition_->disk != nullptr) {
    const KVDISK* disk = partition_->disk;
    bpb.sectorsPerTrack.Set(disk->sectorsPerTrack);
    bpb.heads.Set(disk->heads);
    const uint32_t cylinder = uint32_t{disk->heads} * disk->sectorsPerTrack;
    hidden = IsLogicalPartition(partition_) && cylinder != 0
                 ? partition_->firstSector % cylinder
                 : partition_->firstSector;
  }
  bpb.hiddenSectors.Set(hidden);
  v->hiddenSectors = hidden;
  // 3-4. The parameter block from the description.
  std::memcpy(bpb.oemName, fat32 ? FAT32_OEM_NAME : FAT16_OEM_NAME, FAT_OEM_NAME_SIZE);
  bpb.bytesPerSector.Set(v->bytesPerSector);
  bpb.sectorsPerCluster = static_cast<uint8_t>(v->sectorsPerCluster);
  bpb.reservedSectors.Set(static_cast<uint16_t>(v->reservedSectors));
  bpb.fatCount = static_cast<uint8_t>(v->fatCount);
  bpb.rootEntries.Set(v->rootEntries);
  bpb.totalSectors32.Set(v->totalSectors);

  // 5. The serial: the description's, or a new one everywhere.
  if (v->serial == 0) {
    v->serial = GenerateVolumeSerial();
    if (partition_ != nullptr) partition_->serial = v->serial;
  }
  char label[FAT_LABEL_SIZE];
  RecordLabelField(partition_, label);

  if (!fat32) {
    bpb.totalSectors16.Set(v->totalSectors <= kSmallTotalLimit
                               ? static_cast<uint16_t>(v->totalSectors)
                               : 0);
    bpb.sectorsPerFat16.Set(static_cast<uint16_t>(v->sectorsPerFat));
    b16.bpb = bpb;
    b16.driveNumber = FAT_DRIVE_FIXED_DISK;
    b16.reserved = 0;
    b16.extSignature = FAT_EXT_BOOT_SIGNATURE;
    b16.serial.Set(v->serial);
    std::memcpy(b16.label, label, FAT_LABEL_SIZE);
    std::memcpy(b16.fsType, v->fatType == FAT_TYPE_12 ? FAT12_FS_TYPE : FAT16_FS_TYPE,
                FAT_FS_TYPE_SIZE);
    b16.signature.Set(FAT_BOOT_SIGNATURE);
    std::memcpy(boot, &b16, sizeof b16);
  } else {
    bpb.totalSectors16.Set(0);
    bpb.sectorsPerFat16.Set(0);
    b32.bpb = bpb;
    b32.sectorsPerFat32.Set(v->sectorsPerFat);
    uint16_t flags = v->extFlags & FAT32_FLAGS_KEPT;
    if (!v->mirrored) flags |= FAT32_FLAG_ONE_ACTIVE | (v->activeFat & FAT32_FLAG_ACTIVE_MASK);
    b32.extFlags.Set(flags);
    b32.version.Set(v->version);
    b32.rootCluster.Set(v->rootCluster);
    b32.fsInfoSector.Set(v->fsInfoSector);
    b32.backupBootSector.Set(v->backupBootSector);
    b32.driveNumber = FAT_DRIVE_FIXED_DISK;
    b32.extSignature = FAT_EXT_BOOT_SIGNATURE;
    b32.serial.Set(v->serial);
    std::memcpy(b32.label, label, FAT_LABEL_SIZE);
    std::memcpy(b32.fsType, FAT32_FS_TYPE, FAT_FS_TYPE_SIZE);
    b32.signature32.Set(FAT32_BOOT_SIGNATURE);
    std::memcpy(boot, &b32, sizeof b32);
  }
  return KV_OK;
}

KVRET FAT_VOLUME::WriteBootSector() {
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  uint8_t* sector = nullptr;
  KVRET ret = ReadSector0(&sector);
  if (ret != KV_OK) return ret;
  if (vars_->serial == 0) {
    FAT_LE32 onDisk;
    std::memcpy(&onDisk, sector + (vars_->fatType == FAT_TYPE_32 ? FAT32_BOOT_SERIAL_OFFSET
                                                                   : FAT16_BOOT_SERIAL_OFFSET),
                sizeof onDisk);
    vars_->serial = onDisk.Get() != 0 ? onDisk.Get() : GenerateVolumeSerial();
    if (partition_ != nullptr) partition_->serial = vars_->serial;
  }
  ret = FillBootSector(sector, nullptr);
  if (ret == KV_OK) ret = WriteSector0(sector);
  kvFreeMemory(&sector);
  if (ret == KV_OK) ret = WriteFsInfo();
  return ret;
}

KVRET FAT_VOLUME::WriteFsInfo() {
  if (vars_ == nullptr || vars_->fatType != FAT_TYPE_32) return KV_OK;
  const uint32_t at = vars_->fsInfoSector;
  if (at == 0 || at == kNoBackup || at >= vars_->reservedSectors) return KV_OK;
  uint8_t* sector = nullptr;
  if (kvGetMemory(static_cast<int32_t>(vars_->bytesPerSector), &sector) != KV_OK)
    return ERR_NO_MEMORY;
  KVRET ret = kvLogReadFs(handle_, at, sector, 1);
  if (ret == KV_OK) {
    FAT_FSINFO info;
    std::memcpy(&info, sector, sizeof info);
    info.leadSignature.Set(FAT_FSINFO_LEAD_SIGNATURE);
    info.structSignature.Set(FAT_FSINFO_STRUCT_SIGNATURE);
    info.trailSignature.Set(FAT32_BOOT_SIGNATURE);
    // Without the FAT in memory the counts are not known, and are written so.
    uint32_t freeCount = FAT_FSINFO_UNKNOWN;
    uint32_t nextFree = FAT_FSINFO_UNKNOWN;
    if (vars_->entries != nullptr) {
      freeCount = vars_->CountFreeOnDisk();
      const uint32_t first = vars_->FirstFreeCluster();
      if (first != 0) nextFree = first;
    }
    info.freeCount.Set(freeCount);
    info.nextFree.Set(nextFree);
    std::memcpy(sector, &info, sizeof info);
    ret = kvLogWriteFs(handle_, at, sector, 1);
    if (ret == KV_OK && HasBackupBoot(vars_) && at + vars_->backupBootSector < vars_->reservedSectors)
      ret = kvLogWriteFs(handle_, at + vars_->backupBootSector, sector, 1);
  }
  kvFreeMemory(&sector);
  return ret;
}

// ---- The FAT copies -------------------------------------------------------------------------

KVRET FAT_VOLUME::ReadActiveFat(uint8_t* buffer) {
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  if (buffer == nullptr) return ERR_BAD_POINTER;
  const uint32_t first = vars_->reservedSectors + uint32_t{vars_->activeFat} * vars_->sectorsPerFat;
  return kvLogReadFs(handle_, first, buffer, vars_->sectorsPerFat);
}

KVRET FAT_VOLUME::CountUsedClustersOnDisk(uint32_t* used) {
  if (used == nullptr) return ERR_BAD_POINTER;
  *used = 0;
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  if (vars_->entries != nullptr) {
    *used = vars_->CountUsedClusters();
    return KV_OK;
  }
  // Pieces of whole entries: a multiple of 3 sectors holds whole FAT12 entry pairs, and of 4
  // bytes whole FAT32 entries.
  const uint32_t bps = vars_->bytesPerSector;
  const uint32_t pieceSectors = std::min<uint32_t>(kCountPieceBytes / bps, vars_->sectorsPerFat);
  uint8_t* piece = nullptr;
  if (kvGetMemory(static_cast<int32_t>(pieceSectors * bps), &piece) != KV_OK) return ERR_NO_MEMORY;
  const uint32_t first = ActiveFatSector(*vars_);
  const uint32_t end = vars_->LastCluster() + 1;
  const uint64_t bitsPerEntry = vars_->fatType == FAT_TYPE_12   ? kFat12EntryBits
                                : vars_->fatType == FAT_TYPE_16 ? kFat16EntryBits
                                                                : kFat32EntryBits;
  KVRET ret = KV_OK;
  uint32_t count = 0;
  for (uint32_t at = 0; at < vars_->sectorsPerFat && ret == KV_OK; at += pieceSectors) {
    const uint32_t n = std::min(pieceSectors, vars_->sectorsPerFat - at);
    const uint64_t base = uint64_t{at} * bps * 8 / bitsPerEntry;
    if (base >= end) break;
    const uint64_t top = std::min<uint64_t>(end, uint64_t{at + n} * bps * 8 / bitsPerEntry);
    ret = kvLogReadFs(handle_, first + at, piece, n);
    if (ret != KV_OK) break;
    count += vars_->CountUsedEncoded(piece, static_cast<uint32_t>(base),
                                     std::max<uint32_t>(static_cast<uint32_t>(base), FAT_FIRST_CLUSTER),
                                     static_cast<uint32_t>(top));
  }
  kvFreeMemory(&piece);
  if (ret == KV_OK) *used = count;
  return ret;
}

namespace {
// Writes the sectors of `now` that differ from what the copy at `first` holds, each run of
// changed sectors at once.
KVRET WriteChangedSectors(KVHANDLE handle, uint32_t first, const uint8_t* now, uint32_t sectors,
                          uint32_t bytesPerSector) {
  FatCopyWindow before(handle, first, sectors, bytesPerSector);
  if (before.Allocate() != KV_OK) return ERR_NO_MEMORY;
  uint32_t s = 0;
  while (s < sectors) {
    const auto differs = [&](uint32_t k) {
      return before.Differs(k, now + size_t{k} * bytesPerSector);
    };
    if (!differs(s)) {
      ++s;
      continue;
    }
    uint32_t end = s + 1;
    while (end < sectors && differs(end)) ++end;
    KVRET ret = kvLogWriteFs(handle, first + s, now + size_t{s} * bytesPerSector, end - s);
    if (ret != KV_OK) return ret;
    s = end;
  }
  return KV_OK;
}
}  // namespace

KVRET FAT_VOLUME::WriteChangedSectorsInTurn(uint32_t copies, const uint8_t* encoded) {
  const uint32_t bps = vars_->bytesPerSector;
  FatCopyWindow image(handle_, FatCopySector(FatImageCopy()), vars_->sectorsPerFat, bps);
  if (image.Allocate() != KV_OK) return ERR_NO_MEMORY;
  for (uint32_t k = 0; k < vars_->sectorsPerFat; ++k) {
    const size_t at = size_t{k} * bps;
    if (!image.Differs(k, encoded + at)) continue;
    for (uint32_t i = 0; i < vars_->fatCount; ++i) {
      if (!(copies & CopyBit(i))) continue;
      const uint32_t first = vars_->reservedSectors + i * vars_->sectorsPerFat;
      KVRET ret = kvLogWriteFs(handle_, first + k, encoded + at, 1);
      if (ret != KV_OK) return ret;
    }
  }
  return KV_OK;
}

namespace {
// Bytes of zeros one write of a new FAT takes at most.
constexpr uint32_t kNewFatRunBytes = 256 * 1024;
// Bytes of the FAT encoded at a time when it is compared with the copies.
constexpr uint32_t kEncodePieceBytes = kCompareWindowBytes;

// The sectors touched since the last take, ascending, with sector 0 (which carries entries 0
// and 1) always among them.  False when there is no memory for the list.
bool TouchedSectorsWithFirst(FAT_VARS* vars, std::vector<uint32_t>* sectors) {
  try {
    sectors->resize(size_t{vars->sectorsPerFat} + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t count = 0;
  vars->TakeTouchedSectors(sectors->data() + 1, &count);
  if (count == 0 || (*sectors)[1] != 0) {
    (*sectors)[0] = 0;
    ++count;
  } else {
    sectors->erase(sectors->begin());
  }
  sectors->resize(count);
  return true;
}
}  // namespace

// Every copy holds the image and the description still encodes as the tracking started: only
// the touched sectors (and sector 0, which carries entries 0 and 1) can differ.  Each that does
// goes to every copy in turn, as WriteChangedSectorsInTurn writes it.
KVRET FAT_VOLUME::WriteTouchedFatSectors() {
  const uint32_t bps = vars_->bytesPerSector;
  std::vector<uint32_t> touched;
  std::vector<uint8_t> sector(bps);
  if (!TouchedSectorsWithFirst(vars_, &touched)) return ERR_NO_MEMORY;
  FatCopyWindow image(handle_, FatCopySector(FatImageCopy()), vars_->sectorsPerFat, bps);
  KVRET ret = image.Allocate();
  size_t ahead = 0;   // the touched sectors below touched[ahead] lie in the window read last
  for (size_t n = 0; n < touched.size() && ret == KV_OK; ++n) {
    const uint32_t k = touched[n];
    if (k >= vars_->sectorsPerFat) continue;
    vars_->EncodeFatSector(k, sector.data());
    // A window read reaches no further than the touched sectors it serves.
    ahead = std::max(ahead, n);
    while (ahead + 1 < touched.size() && touched[ahead + 1] < k + kEncodePieceBytes / bps) ++ahead;
    if (!image.Differs(k, sector.data(), touched[ahead] + 1)) continue;
    for (uint32_t i = 0; i < vars_->fatCount && ret == KV_OK; ++i)
      ret = kvLogWriteFs(handle_, FatCopySector(i) + k, sector.data(), 1);
  }
  if (ret != KV_OK) {
    // Which copies hold what is no longer known for certain: the next write is a whole one.
    vars_->StopChangeTracking();
    ForgetFatImage();
    return ret;
  }
  return WriteFsInfo();
}

KVRET FAT_VOLUME::WriteChangedFatSectorsInPlace() {
  const uint32_t bps = vars_->bytesPerSector;
  const uint32_t perFat = vars_->sectorsPerFat;
  const uint32_t pieceSectors = std::min(perFat, std::max<uint32_t>(1, kEncodePieceBytes / bps));
  uint8_t* piece = nullptr;
  if (kvGetMemory(static_cast<int32_t>(pieceSectors * bps), &piece) != KV_OK) return ERR_NO_MEMORY;
  FatCopyWindow image(handle_, FatCopySector(FatImageCopy()), perFat, bps);
  KVRET ret = image.Allocate();
  for (uint32_t s = 0; s < perFat && ret == KV_OK; s += pieceSectors) {
    const uint32_t n = std::min(pieceSectors, perFat - s);
    vars_->EncodeFatSectors(s, n, piece);
    for (uint32_t k = 0; k < n && ret == KV_OK; ++k) {
      const uint8_t* sector = piece + size_t{k} * bps;
      if (!image.Differs(s + k, sector)) continue;
      for (uint32_t i = 0; i < vars_->fatCount && ret == KV_OK; ++i)
        ret = kvLogWriteFs(handle_, FatCopySector(i) + s + k, sector, 1);
    }
  }
  kvFreeMemory(&piece);
  if (ret != KV_OK) {
    // Which copies hold what is no longer known for certain: the next write is a whole one.
    vars_->StopChangeTracking();
    ForgetFatImage();
    return ret;
  }
  ret = vars_->StartChangeTracking();
  if (ret == KV_OK) ret = WriteFsInfo();
  return ret;
}

KVRET FAT_VOLUME::GiveEmptyFat() {
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  ForgetFatImage();
  KVRET ret = vars_->GiveEmptyFat();
  if (ret == KV_OK) ret = vars_->StartChangeTracking(true);
  return ret;
}

// The copies are written one after the other, as a whole write writes them.  A run that holds
// a touched sector is encoded into a run buffer (the sectors nobody touched encode to zeros);
// the runs without one go out from a buffer of zeros, so that a large FAT costs no more memory
// than two runs.
KVRET FAT_VOLUME::WriteNewFat() {
  const uint32_t bps = vars_->bytesPerSector;
  const uint32_t perFat = vars_->sectorsPerFat;
  const uint32_t size = vars_->EncodedFatSize();
  const uint32_t runSectors = std::min(perFat, std::max<uint32_t>(1, kNewFatRunBytes / bps));
  std::vector<uint32_t> touched;
  uint8_t* run = nullptr;
  uint8_t* zeros = nullptr;
  KVRET ret = TouchedSectorsWithFirst(vars_, &touched) ? KV_OK : ERR_NO_MEMORY;
  if (ret == KV_OK) ret = kvGetMemory(static_cast<int32_t>(runSectors * bps), &run);
  if (ret == KV_OK) ret = kvGetZeroedMemory(static_cast<int32_t>(runSectors * bps), &zeros);
  for (uint32_t i = 0; i < vars_->fatCount && ret == KV_OK; ++i) {
    const uint32_t first = FatCopySector(i);
    size_t next = 0;   // the first touched sector not behind the run
    for (uint32_t s = 0; s < perFat && ret == KV_OK; s += runSectors) {
      const uint32_t n = std::min(runSectors, perFat - s);
      while (next < touched.size() && touched[next] < s) ++next;
      const bool holdsTouched = next < touched.size() && touched[next] < s + n;
      if (holdsTouched) vars_->EncodeFatSectors(s, n, run);
      ret = kvLogWriteFs(handle_, first + s, holdsTouched ? run : zeros, n);
    }
  }
  kvFreeMemory(&zeros);
  kvFreeMemory(&run);
  if (ret != KV_OK) {
    vars_->StopChangeTracking();
    return ret;
  }
  const uint32_t allCopies =
      vars_->fatCount >= kBitsPerCopyMask ? ~0u : (1u << vars_->fatCount) - 1;
  fatImageBytes_ = size;
  fatImageCopies_ = allCopies;
  return WriteFsInfo();
}

KVRET FAT_VOLUME::WriteFat(uint32_t copy) {
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  const uint32_t size = vars_->EncodedFatSize();
  if (size == 0) return ERR_NO_MEMORY;
  const uint32_t allCopies =
      vars_->fatCount >= kBitsPerCopyMask ? ~0u : (1u << vars_->fatCount) - 1;
  const bool imageHeld = FatImageHeld(size);
  if (copy == 0 && imageHeld && (fatImageCopies_ & allCopies) == allCopies &&
      vars_->TrackingValid())
    return WriteTouchedFatSectors();
  // Tracked with no image: the entries were given empty and only the touched ones were set.
  if (copy == 0 && fatImageBytes_ == 0 && vars_->TrackingValid()) return WriteNewFat();
  if (copy == 0 && imageHeld && (fatImageCopies_ & allCopies) == allCopies)
    return WriteChangedFatSectorsInPlace();
  uint8_t* encoded = nullptr;
  if (kvGetMemory(static_cast<int32_t>(size), &encoded) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = vars_->EncodeFat(encoded);

  const bool imageUsable = imageHeld;
  // Whether the copies that hold the image hold the new FAT already, asked before any is written.
  const bool same = ret == KV_OK && imageUsable && !FatImageDiffers(encoded);
  uint32_t written = 0;
  // The copies that hold the image take each changed sector in turn, one copy after the other,
  // so that an interruption leaves them different in one sector at most.
  uint32_t interleaved = 0;
  if (ret == KV_OK && copy == 0 && imageUsable) {
    for (uint32_t i = 0; i < vars_->fatCount; ++i)
      if (fatImageCopies_ & CopyBit(i)) interleaved |= CopyBit(i);
    if (interleaved != 0) ret = WriteChangedSectorsInTurn(interleaved, encoded);
    if (ret == KV_OK) written |= interleaved;
  }
  for (uint32_t i = 0; ret == KV_OK && i < vars_->fatCount; ++i) {
    if (copy != 0 && copy != i) continue;
    if (interleaved & CopyBit(i)) continue;
    const uint32_t first = vars_->reservedSectors + i * vars_->sectorsPerFat;
    if (imageUsable && (fatImageCopies_ & CopyBit(i)))
      ret = WriteChangedSectors(handle_, first, encoded, vars_->sectorsPerFat,
                                vars_->bytesPerSector);
    else
      ret = kvLogWriteFs(handle_, first, encoded, vars_->sectorsPerFat);
    if (ret == KV_OK) written |= CopyBit(i);
  }

  // The copies just written hold the new image; the others still hold the old one, which is
  // the new one only when nothing changed.
  if (written != 0) {
    const uint32_t others = same ? fatImageCopies_ : 0;
    fatImageBytes_ = size;
    fatImageCopies_ = written | others;
  }
  kvFreeMemory(&encoded);
  // Every copy now holds what the entries encode to: later writes need only what changes.
  if (ret == KV_OK && (fatImageCopies_ & allCopies) == allCopies && FatImageHeld(size))
    ret = vars_->StartChangeTracking();
  else
    vars_->StopChangeTracking();
  if (ret == KV_OK) ret = WriteFsInfo();
  return ret;
}

// ---- Serial, geometry, hidden sectors -------------------------------------------------------

KVRET FAT_VOLUME::SetSerialNumber(uint32_t serial) {
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  if (serial == 0) serial = GenerateVolumeSerial();
  vars_->serial = serial;
  if (partition_ != nullptr) partition_->serial = serial;
  return WriteBootSector();
}

KVRET FAT_VOLUME::SetGeometry(int16_t heads, int16_t sectorsPerTrack) {
  if (partition_ == nullptr || partition_->disk == nullptr) return ERR_VOLUME_IN_USE;
  partition_->disk->heads = static_cast<uint16_t>(heads);
  partition_->disk->sectorsPerTrack = static_cast<uint16_t>(sectorsPerTrack);
  return WriteBootSector();
}

KVRET FAT_VOLUME::SetHiddenSectors() {
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (partition_->fsClass == FS_EXTENDED) return KV_OK;
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_MEMORY;
  const uint32_t hidden = IsLogicalPartition(partition_) && partition_->disk != nullptr
                              ? partition_->disk->sectorsPerTrack
                              : partition_->firstSector;
  // Sector 0, and on FAT32 its backup, which must not differ from it.
  uint32_t places[2] = {0, 0};
  uint32_t count = 1;
  if (vars_ != nullptr && HasBackupBoot(vars_))
    places[count++] = uint32_t{vars_->backupBootSector} * vars_->SectorScale();
  KVRET ret = KV_OK;
  for (uint32_t k = 0; k < count && ret == KV_OK; ++k) {
    ret = kvLogRead(handle_, places[k], sector, 1);
    if (ret != KV_OK) break;
    FAT_LE32 field;
    field.Set(hidden);
    std::memcpy(sector + FAT_BOOT_HIDDEN_SECTORS_OFFSET, &field, sizeof field);
    ret = kvLogWrite(handle_, places[k], sector, 1);
  }
  kvFreeSectorBuffer(&sector);
  if (ret != KV_OK) return ret;
  if (vars_ != nullptr) vars_->hiddenSectors = hidden;
  return UpdateSavedBootSectors();
}

// ---- Saved boot-sector files ---------------------------------------------------------------

KVRET FAT_VOLUME::UpdateSavedBootSectors() {
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  if (vars_->fatType == FAT_TYPE_32) return KV_OK;
  for (const char* path : FAT_SAVED_BOOT_FILES) {
    FAT_FILE* file = nullptr;
    KVRET ret = OpenFile(path, &file, 0);
    if (ret == ERR_FAT_NOT_FOUND) continue;
    if (ret != KV_OK) return ret;
    uint8_t image[FAT_BOOT_SECTOR_SIZE];
    uint32_t got = 0;
    ret = ReadFile(file, image, sizeof image, &got);
    const uint32_t start = FatEntryStartCluster(*vars_, file->entry);
    CloseFile(file);
    if (ret == ERR_FAT_PAST_END) continue;   // shorter than a boot sector
    if (ret != KV_OK) return ret;
    if (!vars_->IsCluster(start)) continue;

    FAT_BPB bpb;
    std::memcpy(&bpb, image, sizeof bpb);
    bpb.bytesPerSector.Set(vars_->bytesPerSector);
    bpb.sectorsPerCluster = static_cast<uint8_t>(vars_->sectorsPerCluster);
    bpb.reservedSectors.Set(static_cast<uint16_t>(vars_->reservedSectors));
    bpb.fatCount = static_cast<uint8_t>(vars_->fatCount);
    bpb.rootEntries.Set(vars_->rootEntries);
    bpb.sectorsPerFat16.Set(static_cast<uint16_t>(vars_->sectorsPerFat));
    bpb.hiddenSectors.Set(vars_->hiddenSectors);
    bpb.totalSectors16.Set(vars_->totalSectors >= kSmallTotalLimit
                               ? 0
                               : static_cast<uint16_t>(vars_->totalSectors));
    bpb.totalSectors32.Set(vars_->totalSectors);
    if (partition_ != nullptr && partition_->disk != nullptr) {
      bpb.heads.Set(partition_->disk->heads);
      bpb.sectorsPerTrack.Set(partition_->disk->sectorsPerTrack);
    }
    std::memcpy(image, &bpb, sizeof bpb);
    ret = kvLogWrite(handle_, vars_->ClusterToSector(start) * vars_->SectorScale(), image, 1);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// ---- Partition types ---------------------------------------------------------------------

KVRET FAT_VOLUME::SetWorkingType() {
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  return kvSetPartitionType(partition_, FAT_WORKING_TYPE, FAT_WORKING_CLASS);
}

KVRET FAT_VOLUME::SetFinalType() {
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  const KVDISK* disk = partition_->disk;
  const bool belowCylinder1024 =
      disk != nullptr &&
      uint64_t{partition_->firstSector} + partition_->sectorCount <= disk->sectorsBelow1024;
  const bool chsType = belowCylinder1024 || IsLogicalPartition(partition_);
  uint8_t type;
  uint8_t fsClass = FS_FAT;
  // The type follows the description's FAT type, which follows the one rule.
  if (vars_->fatType == FAT_TYPE_32) {
    type = chsType ? MBR_TYPE_FAT32 : MBR_TYPE_FAT32X;
    fsClass = FS_FAT32;
  } else if (vars_->fatType == FAT_TYPE_12) {
    type = MBR_TYPE_FAT12;
  } else if (uint64_t{vars_->totalSectors} * vars_->SectorScale() < kFat16SmallTypeLimit) {
    type = MBR_TYPE_FAT16;
  } else {
    type = chsType ? MBR_TYPE_FAT16B : MBR_TYPE_FAT16X;
  }
  KVRET ret = PreserveHiddenType(partition_, &type);
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition_, type, fsClass);
}

// ---- DOS dates -------------------------------------------------------------------------------

namespace {
constexpr uint32_t kDosEpochYear = 1980;
}

uint16_t FAT_VOLUME::EncodeDosDate(uint32_t day, uint32_t month, uint32_t year) {
  return static_cast<uint16_t>(day + month * 32 + (year - kDosEpochYear) * 512);
}

uint16_t FAT_VOLUME::EncodeDosTime(uint32_t hours, uint32_t minutes, uint32_t seconds) {
  return static_cast<uint16_t>(seconds / 2 + minutes * 32 + hours * 2048);
}

void FAT_VOLUME::DecodeDosDate(uint16_t date, uint32_t* day, uint32_t* month, uint32_t* year) {
  if (day != nullptr) *day = date & 0x1F;
  if (month != nullptr) *month = (date >> 5) & 0x0F;
  if (year != nullptr) *year = (date >> 9) + kDosEpochYear;
}

// ---- Figures for the usage counts and the resize offer -----------------------------------

namespace {
// The counts of clusters in use kept while the engine starts: the start asks for the figures
// of every FAT partition several times (reading the tables, the usage, the availability), and
// each answer would read the whole FAT again.  A kept count is used only while no sector has
// been written since it was taken, and for the same FAT in the same place.
struct KeptUsage {
  uint32_t diskIndex;
  uint32_t partitionStart;
  uint32_t fatSector;        // the active FAT, from the partition's first sector
  uint32_t sectorsPerFat;
  uint32_t bytesPerSector;
  uint32_t clusterCount;
  uint8_t fatType;
  uint32_t used;
};

struct UsageMemo {
  bool on = false;
  uint64_t writes = 0;   // kvPhysWriteCount when the kept counts were taken
  std::vector<KeptUsage> kept;
};

UsageMemo& Memo() {
  static UsageMemo memo;
  return memo;
}

KeptUsage UsageKey(const KVPARTITION* partition, const FAT_VARS& v) {
  return KeptUsage{partition->disk != nullptr ? uint32_t{partition->disk->index} : ~0u,
                   partition->firstSector, ActiveFatSector(v), v.sectorsPerFat,
                   v.bytesPerSector, v.clusterCount, v.fatType, 0};
}

bool SameFat(const KeptUsage& a, const KeptUsage& b) {
  return a.diskIndex == b.diskIndex && a.partitionStart == b.partitionStart && a.fatSector == b.fatSector &&
         a.sectorsPerFat == b.sectorsPerFat && a.bytesPerSector == b.bytesPerSector &&
         a.clusterCount == b.clusterCount && a.fatType == b.fatType;
}

// The clusters in use of a volume whose FAT is not in memory: a kept count, or one read from
// the disk (and kept while the start runs).
KVRET CountUsedOnDisk(FAT_VOLUME* volume, KVPARTITION* partition, uint32_t* used) {
  UsageMemo& memo = Memo();
  if (!memo.on) return volume->CountUsedClustersOnDisk(used);
  if (memo.writes != kvPhysWriteCount()) {
    memo.kept.clear();
    memo.writes = kvPhysWriteCount();
  }
  KeptUsage key = UsageKey(partition, *volume->Vars());
  for (const KeptUsage& k : memo.kept) {
    if (SameFat(k, key)) {
      *used = k.used;
      return KV_OK;
    }
  }
  KVRET ret = volume->CountUsedClustersOnDisk(used);
  if (ret != KV_OK || memo.writes != kvPhysWriteCount()) return ret;
  key.used = *used;
  try {
    memo.kept.push_back(key);
  } catch (const std::bad_alloc&) {
    // Not kept: the next question counts again.
  }
  return KV_OK;
}

// The figures come from the attached volume's FAT when it is in memory; otherwise a temporary
// volume reads the boot sector and counts the clusters in use on disk, without decoding the
// FAT.
KVRET WithOpenVolume(KVPARTITION* partition, uint32_t* total, uint32_t* minimum) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  FAT_VOLUME* volume = dynamic_cast<FAT_VOLUME*>(partition->volume);
  FAT_VOLUME* temporary = nullptr;
  if (volume == nullptr || volume->Vars() == nullptr || volume->Vars()->entries == nullptr) {
    if (partition->volume != nullptr) return ERR_VOLUME_IN_USE;
    temporary = new (std::nothrow) FAT_VOLUME(partition);
    if (temporary == nullptr) return ERR_NO_MEMORY;
    volume = temporary;
  }
  KVRET ret = temporary != nullptr ? temporary->ReadBootSector(nullptr) : KV_OK;
  uint32_t usedClusters = 0;
  if (ret == KV_OK)
    ret = temporary != nullptr ? CountUsedOnDisk(temporary, partition, &usedClusters)
                               : volume->CountUsedClustersOnDisk(&usedClusters);
  if (ret == KV_OK) {
    const FAT_VARS& v = *volume->Vars();
    const uint64_t scale = v.SectorScale();
    const uint64_t used = (uint64_t{usedClusters} * v.sectorsPerCluster + v.FirstDataSector()) * scale;
    const uint64_t all = uint64_t{v.totalSectors} * scale;
    *total = static_cast<uint32_t>(std::min<uint64_t>(all, 0xFFFFFFFFu));
    *minimum = static_cast<uint32_t>(std::min<uint64_t>(used, 0xFFFFFFFFu));
  }
  delete temporary;
  return ret;
}
}  // namespace

void FatKeepUsageCounts(bool keep) {
  UsageMemo& memo = Memo();
  memo.on = keep;
  memo.kept.clear();
  memo.writes = kvPhysWriteCount();
}

KVRET FatGetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors) {
  if (freeSectors == nullptr) return ERR_BAD_POINTER;
  uint32_t total = 0;
  uint32_t used = 0;
  KVRET ret = WithOpenVolume(partition, &total, &used);
  if (ret != KV_OK) return ret;
  *freeSectors = total > used ? total - used : 0;
  partition->fileCount = 1;
  return KV_OK;
}

KVRET FatGetMinimumSectors(KVPARTITION* partition, uint32_t* minimumSectors) {
  if (minimumSectors == nullptr) return ERR_BAD_POINTER;
  uint32_t total = 0;
  return WithOpenVolume(partition, &total, minimumSectors);
}
