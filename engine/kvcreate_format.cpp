// enFormat: a new file system by class, and the type byte that goes with it.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvcreate.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvname.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/volume.h"

namespace {

bool HasLetter(const KVPARTITION* p) { return p->letter >= 'A' && p->letter <= 'Z'; }

// The partition's first sector as it was before the wipe.
class FirstSector {
 public:
  // A sector that does not read has nothing to put back (the format goes on all the same).
  void Save(KVPARTITION* partition) {
    saved_ = kvPhysRead(partition->disk, partition->firstSector, bytes_, 1) == KV_OK;
  }
  void Restore(KVPARTITION* partition) {
    if (saved_ && kvPhysWrite(partition->disk, partition->firstSector, bytes_, 1) != KV_OK)
      DPRINTF("enFormat: the first sector of %s could not be put back\n",
              kvDescribePartition(partition));
  }
  // It read, and held one byte value throughout (as the wipe leaves it).
  bool Blank() const {
    return saved_ && std::all_of(bytes_, bytes_ + KV_SECTOR_SIZE,
                                 [this](uint8_t b) { return b == bytes_[0]; });
  }

 private:
  uint8_t bytes_[KV_SECTOR_SIZE] = {};
  bool saved_ = false;
};

// Makes the old file system unrecognisable: its first sector holds the wipe's fill, on the
// disk before anything of the new one is written.  Nothing was written before it but the lock's
// test of the disk, which puts back what it read: no barrier is needed ahead of it.  A first
// sector that holds one byte value throughout already names no file system: it is left, and
// no barrier is asked for.
KVRET WipeFirstSector(KVPARTITION* partition, const FirstSector& old) {
  if (old.Blank()) return KV_OK;
  uint8_t fill[KV_SECTOR_SIZE];
  std::memset(fill, WIPE_BYTE, sizeof fill);
  KVRET ret = kvPhysWrite(partition->disk, partition->firstSector, fill, 1);
  if (ret == KV_OK) ret = kvPhysFlush(partition->disk);
  return ret;
}

}  // namespace

KVRET enFormat(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenFormat (%c) ...", partition->letter);
  if (KVRET refused = kvapi::Refusal("enFormat", partition, AVAIL_FORMAT, ERR_NOT_OFFERED);
      refused != KV_OK)
    return kvapi::Complete("enFormat", refused);
  return kvapi::Format(partition, fsClass, label, options);
}

KVRET kvapi::Format(KVPARTITION* partition, uint8_t fsClass, const char* label,
                    uint32_t options) {
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret != KV_OK) return kvapi::Complete("enFormat", ret);
  if (label != nullptr && label[0] == '\0') label = nullptr;

  // Everything that can refuse the format is asked before the first write: the class, and what
  // its engine asks of the partition (for FAT the cluster size and layout of its size).
  const FS_CLASS* row = FindFsClass(fsClass);
  if (row == nullptr || row->format == nullptr) ret = ERR_NOT_SUPPORTED_FOR_FS;
  else if (row->validateFormat != nullptr) ret = row->validateFormat(partition, fsClass);
  FirstSector old;
  if (ret == KV_OK) old.Save(partition);
  if (ret == KV_OK) ret = WipeFirstSector(partition, old);
  VOLUME_BASE* volume = nullptr;
  if (ret == KV_OK) {
    ret = row->format(partition, fsClass, label, options, &volume);
    // An engine that refuses the partition has written nothing of its own.
    if (ret != KV_OK && row->formatRefusedUnwritten != nullptr && row->formatRefusedUnwritten(ret))
      old.Restore(partition);
  }
  if (ret == KV_OK) {
    partition->flags &= ~PART_UNREADABLE;
    if (kvapi::IsPrimaryOfFirstDisk(partition)) ret = RemoveNavsysFiles(partition);
  }
  // A drive letter the running system cannot keep on the new type goes.
  if (ret == KV_OK && HasLetter(partition) &&
      osSupportsPartitionType(partition->type, partition->fsClass) == 0) {
    if (!(partition->flags & PART_LOCKED)) ret = ERR_LOCK_VIOLATION;
    else SetPartitionLetter(partition, NO_LETTER);
  }
  if (ret == KV_OK) {
    // FAT keeps the label as its volume wrote it (upper case, OEM); the others as given.
    if (!(row->traits & FSC_FORMAT_KEEPS_LABEL)) StoreRecordLabel(partition, label);
    KVRET usage = kvGetPartitionUsage(partition);
    if (usage != KV_OK)
      DPRINTF("enFormat: usage of %s not read (%lu)\n", kvDescribePartition(partition),
              static_cast<unsigned long>(usage));
    UpdateDiskPartitionFlags(partition->disk);
  }
  delete volume;
  handle.Close();
  return kvapi::Complete("enFormat", ret);
}
