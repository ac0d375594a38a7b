// Finishing an interrupted HPFS grow or FAT-to-HPFS conversion at the engine's start.
//
// A grow writes everything of the larger volume where the old one does not look, then the boot
// sector, then the super block (the switch), then the spare block.  So its super block says
// which volume is whole: the new size, and only the spare block's hot-fix fields and checksums
// may be missing (the record has them); the old size, and the old volume is whole, its boot
// sector and the table entry's size to put back.
//
// A conversion's HPFS structures are all on disk before its partition is typed 0x3C; what
// follows are the super and spare blocks (from the copies the record names), the sectors
// before them cleared, and the boot sector (from the parameters the record holds).  They are
// written again, whatever part of them reached the disk.
#include "engine/hpfs/hpfs_recover.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/hpfs/hpfs_convert.h"
#include "engine/hpfs/hpfs_format.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_resize.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/mbr_types.h"

namespace {

constexpr uint8_t kHpfsType = 0x07;
constexpr uint8_t kHiddenHpfsType = 0x17;
constexpr uint32_t kRecordTag = HPFS_SECTOR_BYTES - 2;
// Where the boot sector's own size lies among its bytes 11-61 as a record keeps them.
constexpr uint32_t kBootHugeSectors = offsetof(DOS_BPB, totalSectors32);

// The partition's handle, locked for the time of the repair.
class LockedHandle {
 public:
  ~LockedHandle() {
    if (locked_) kvLogUnlock(handle_, 0);
    if (open_) kvLogClose(handle_);
  }
  KVRET Open(KVPARTITION* partition) {
    KVRET ret = kvLogOpen(partition, &handle_);
    if (ret == KV_OK) open_ = true;
    return ret;
  }
  // The lock proves the disk writable by writing sectors back: taken only when there is work.
  KVRET Lock() {
    KVRET ret = kvLogLock(handle_);
    locked_ = ret == KV_OK;
    return ret == ERR_ALREADY_LOCKED ? KV_OK : ret;
  }
  KVHANDLE get() const { return handle_; }

 private:
  KVHANDLE handle_ = 0;
  bool open_ = false;
  bool locked_ = false;
};

// Writes the sector unless the disk holds it already.
KVRET Put(KVHANDLE handle, uint32_t at, const uint8_t* data) {
  uint8_t now[HPFS_SECTOR_BYTES];
  if (kvLogRead(handle, at, now, 1) == KV_OK && std::memcmp(now, data, sizeof now) == 0)
    return KV_OK;
  return kvLogWrite(handle, at, data, 1);
}

bool BlocksSound(const uint8_t* super, const uint8_t* spare) {
  return GetLe32(super) == HPFS_SUPER_MAGIC1 && GetLe32(super + 4) == HPFS_SUPER_MAGIC2 &&
         GetLe32(spare) == HPFS_SPARE_MAGIC1 && GetLe32(spare + 4) == HPFS_SPARE_MAGIC2;
}

// The real type back, then the record's sector cleared.
KVRET Retype(KVPARTITION* partition, KVHANDLE handle, uint8_t type, uint8_t fsClass,
             uint32_t recordSector) {
  KVRET ret = kvSetPartitionType(partition, type, fsClass);
  const uint8_t zero[HPFS_SECTOR_BYTES] = {};
  if (ret == KV_OK) ret = kvLogWrite(handle, recordSector, zero, 1);
  return ret;
}

KVRET FinishGrow(KVPARTITION* partition, KVHANDLE handle, const uint8_t* record) {
  const uint32_t a = partition->sectorCount;
  if (GetLe32(record + HPFS_RESIZE_RECORD_SELF) != a - 1 ||
      GetLe32(record + HPFS_RESIZE_RECORD_NEW_SIZE) != a)
    return KV_OK;   // a record of another size: not this partition's
  uint8_t boot[HPFS_SECTOR_BYTES];
  uint8_t super[HPFS_SECTOR_BYTES];
  uint8_t spare[HPFS_SECTOR_BYTES];
  KVRET ret = kvLogRead(handle, HPFS_BOOT_SECTOR, boot, 1);
  if (ret == KV_OK) ret = kvLogRead(handle, HPFS_SUPER_SECTOR, super, 1);
  if (ret == KV_OK) ret = kvLogRead(handle, HPFS_SPARE_SECTOR, spare, 1);
  if (ret != KV_OK) return ret;
  if (!BlocksSound(super, spare)) return ERR_HPFS_INIT;
  const uint8_t type = record[HPFS_RESIZE_RECORD_TYPE];
  const uint8_t fsClass = record[HPFS_RESIZE_RECORD_CLASS];
  const uint32_t sectors = GetLe32(super + offsetof(HPFS_SUPER_BLOCK, sectorsOnVol));
  if (sectors == (a & ~3u)) {
    // Switched: typed as the grow types it, and the spare block as the grow leaves it.
    auto& sp = *reinterpret_cast<HPFS_SPARE_BLOCK*>(spare);
    if (GetLe32(record + HPFS_RESIZE_RECORD_HOTFIX_LIST) != 0) {
      PutLe32(sp.hotFixList, GetLe32(record + HPFS_RESIZE_RECORD_HOTFIX_LIST));
      PutLe32(sp.hotFixesMax, GetLe32(record + HPFS_RESIZE_RECORD_HOTFIX_MAX));
      PutLe32(sp.hotFixesInUse, GetLe32(record + HPFS_RESIZE_RECORD_HOTFIX_IN_USE));
    }
    hpfsSetChecksums(super, spare);
    ret = Put(handle, HPFS_SPARE_SECTOR, spare);
    if (ret == KV_OK)
      ret = Retype(partition, handle, MakeHiddenType(kHpfsType, type == kHiddenHpfsType), FS_HPFS,
                   a - 1);
    DPRINTF("HPFS grow to %lu sectors finished (%lu)\n", static_cast<unsigned long>(a),
            static_cast<unsigned long>(ret));
    return ret;
  }
  if (sectors != GetLe32(record + HPFS_RESIZE_RECORD_OLD_SECTORS)) return ERR_HPFS_INIT;
  // Not switched: the old volume with its own boot sector, at its old size.
  std::memcpy(boot + HPFS_RESIZE_BOOT_FIRST, record + HPFS_RESIZE_RECORD_BOOT_BYTES,
              HPFS_RESIZE_BOOT_COUNT);
  uint32_t oldSize = GetLe32(record + HPFS_RESIZE_RECORD_OLD_SIZE);
  if (oldSize == 0) oldSize = GetLe32(boot + kBootHugeSectors);
  if (oldSize < sectors || oldSize > a) return ERR_HPFS_INIT;
  ret = Put(handle, HPFS_BOOT_SECTOR, boot);
  if (ret == KV_OK) ret = Retype(partition, handle, type, fsClass, a - 1);
  if (ret == KV_OK && oldSize != a) ret = kvSetPartitionSize(partition, oldSize);
  DPRINTF("HPFS grow to %lu sectors undone, %lu again (%lu)\n", static_cast<unsigned long>(a),
          static_cast<unsigned long>(oldSize), static_cast<unsigned long>(ret));
  return ret;
}

KVRET FinishConversion(KVPARTITION* partition, KVHANDLE handle, uint8_t* record) {
  const uint32_t last = partition->sectorCount - 1;
  if (GetLe16(record + kRecordTag) != HPFS_CONVERT_RECORD_TAG) return KV_OK;
  const uint8_t type = MakeHiddenType(kHpfsType, IsHiddenType(record[HPFS_CONVERT_RECORD_OLD_TYPE]));
  KVRET ret = KV_OK;
  if (GetLe16(record + HPFS_CONVERT_RECORD_BLOCKS_PENDING) != 1) {
    const uint8_t* bpb = record + HPFS_CONVERT_RECORD_HPFS_BOOT;
    const uint32_t superCopy = GetLe32(record + HPFS_CONVERT_RECORD_SUPER_COPY);
    const uint32_t spareCopy = GetLe32(record + HPFS_CONVERT_RECORD_SPARE_COPY);
    constexpr uint32_t kFsName = offsetof(HPFS_BOOT_SECTOR_DISK, fsType) - HPFS_BOOT_BPB_FIRST;
    if (std::memcmp(bpb + kFsName, HPFS_BOOT_FS_NAME, sizeof HPFS_BOOT_FS_NAME - 1) != 0 ||
        superCopy >= last || spareCopy >= last)
      return ERR_HPFS_INIT;
    uint8_t super[HPFS_SECTOR_BYTES];
    uint8_t spare[HPFS_SECTOR_BYTES];
    uint8_t boot[HPFS_SECTOR_BYTES];
    ret = kvLogRead(handle, superCopy, super, 1);
    if (ret == KV_OK) ret = kvLogRead(handle, spareCopy, spare, 1);
    if (ret != KV_OK) return ret;
    if (!BlocksSound(super, spare) ||
        GetLe32(spare + offsetof(HPFS_SPARE_BLOCK, superChecksum)) != HpfsChecksum(super))
      return ERR_HPFS_INIT;
    HpfsBootSectorOf(boot, bpb);
    ret = hpfsWriteSwitchBlocks(handle, super, spare, boot);
    PutLe16(record + HPFS_CONVERT_RECORD_BLOCKS_PENDING, 1);
    if (ret == KV_OK) ret = kvLogWrite(handle, last, record, 1);
  }
  if (ret == KV_OK) ret = Retype(partition, handle, type, FS_HPFS, last);
  DPRINTF("HPFS conversion finished (%lu)\n", static_cast<unsigned long>(ret));
  return ret;
}

}  // namespace

KVRET hpfsFinishInterrupted(KVPARTITION* partition) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (partition->type != MBR_TYPE_RECOVERY || partition->sectorCount < HPFS_MIN_FORMAT_SECTORS)
    return KV_OK;
  LockedHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret != KV_OK) return ret;
  uint8_t record[HPFS_SECTOR_BYTES];
  ret = kvLogRead(handle.get(), partition->sectorCount - 1, record, 1);
  if (ret != KV_OK || GetLe32(record) != HPFS_RESIZE_MAGIC) return ret;
  ret = handle.Lock();
  if (ret != KV_OK) return ret;
  switch (GetLe32(record + 4)) {
    case HPFS_RESIZE_KIND: return FinishGrow(partition, handle.get(), record);
    case HPFS_CONVERT_RECORD_VERSION: return FinishConversion(partition, handle.get(), record);
    default: return KV_OK;
  }
}

void hpfsFinishInterruptedAll() {
  // Gathered first: a size put back makes the disk's free-space records anew.
  std::vector<KVPARTITION*> marked;
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    if (disk->flags & (DISK_READ_ONLY | DISK_TOO_LARGE)) continue;
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
      if (p->type == MBR_TYPE_RECOVERY && (PartitionKind(p) & (FIND_PRIMARY | FIND_LOGICAL)))
        marked.push_back(p);
  }
  for (KVPARTITION* p : marked) {
    const KVRET ret = hpfsFinishInterrupted(p);
    if (ret != KV_OK)
      DPRINTF("hpfsFinishInterrupted: %s left as it is (%lu)\n", kvDescribePartition(p),
              static_cast<unsigned long>(ret));
  }
}
