// The frame every API operation shares, and the small members: the first disk, the cache
// flush and the revision text.
#include <cstring>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvtable.h"
#include "engine/volume.h"

namespace kvapi {

// A class without a row in the table gives INFO_KIND_NONE, and enInfo then fills in the position
// figures alone.
uint8_t InfoKindOf(uint8_t fsClass) {
  const FS_CLASS* row = FindFsClass(fsClass);
  return row != nullptr ? row->infoKind : INFO_KIND_NONE;
}

KVRET Complete(const char* name, KVRET ret) {
  // Nothing is reported done before what it wrote is on stable storage; a failed operation
  // has its writes flushed too, as far as they go.
  const KVRET flushed = kvPhysFlushAll();
  // The operation's own error wins: a flush failure is returned only when the operation itself had
  // succeeded.
  if (ret == KV_OK) ret = flushed;
  DPRINTF("\n%s complete (kvRet == %lu)", name, static_cast<unsigned long>(ret));
  return ret;
}

bool IsPrimaryOfFirstDisk(const KVPARTITION* partition) {
  return partition != nullptr && partition->disk != nullptr && partition->disk->index == 0 &&
         PartitionKind(partition) == FIND_PRIMARY;
}

KVRET PartitionHandle::Open(KVPARTITION* partition) {
  // Closing first lets one object be opened again without leaking the earlier handle. When the
  // open fails, open_ stays false, so Lock answers ERR_BAD_HANDLE and Close has nothing to do.
  Close();
  KVRET ret = kvLogOpen(partition, &handle_);
  open_ = ret == KV_OK;
  return ret;
}

KVRET PartitionHandle::Lock() {
  if (!open_) return ERR_BAD_HANDLE;
  KVRET ret = kvLogLock(handle_);
  if (ret == KV_OK) locked_ = true;
  return ret;
}

KVRET PartitionHandle::Unlock() {
  if (!locked_) return KV_OK;
  // Cleared before the call, so a failing unlock is not tried a second time by Close or the
  // destructor.
  locked_ = false;
  return kvLogUnlock(handle_, 0);
}

void PartitionHandle::Close() {
  // The lock goes first because kvLogUnlock needs the handle still open. Both steps look at their
  // flags, so an explicit Close followed by the destructor's is harmless.
  Unlock();
  if (open_) kvLogClose(handle_);
  open_ = false;
}

bool IsMarked(const KVPARTITION* partition) {
  return partition->fsClass == FS_RECOVERY || (partition->flags & PART_MARKER_TYPE) != 0;
}

KVRET Refusal(const char* name, const KVPARTITION* partition, uint32_t offered, KVRET refusal) {
  KVRET ret = KV_OK;
  // The order decides the code: a marked partition on a read-only disk gives ERR_PARTITION_MARKED.
  // The disk is dereferenced next without a test, so callers must have checked it for null.
  if (IsMarked(partition)) {
    ret = ERR_PARTITION_MARKED;
  } else if (partition->disk->flags & (DISK_READ_ONLY | DISK_WRITE_PROTECTED)) {
    ret = ERR_DRIVE_READ_ONLY;
  } else if (offered != kAnyOffer && (partition->flags & offered) == 0) {
    // One matching bit is enough when `offered` holds several.
    ret = refusal;
  }
  if (ret != KV_OK)
    DPRINTF("\n%s: refused for %s (flags %08lX): %lu", name, kvDescribePartition(partition),
            static_cast<unsigned long>(partition->flags), static_cast<unsigned long>(ret));
  return ret;
}

KVRET ResetErrorManagerForCheck() {
  if (kvErrorMgr == nullptr) return ERR_NOT_OPEN;
  return kvErrorMgr->Reset(CHECK_ERROR_LIST_LIMIT, CHECK_ERROR_COUNT_LIMIT,
                           CHECK_ERROR_THRESHOLD);
}

KVRET RemoveNavsysAfterChange(const KVPARTITION* partition) {
  if (!IsPrimaryOfFirstDisk(partition)) return KV_OK;
  return RemoveNavsysFiles(partition);
}

KVRET AfterChange(KVPARTITION* partition, bool refreshUsage) {
  // A failed reading is only logged; the flags are still recomputed and the clean-up still decides
  // the result.
  if (refreshUsage && IsFsUnderstood(partition->fsClass)) {
    KVRET usage = kvGetPartitionUsage(partition);
    if (usage != KV_OK)
      DPRINTF("kvapi: usage of %s not read again (%lu)\n", kvDescribePartition(partition),
              static_cast<unsigned long>(usage));
  }
  UpdateDiskPartitionFlags(partition->disk);
  return RemoveNavsysAfterChange(partition);
}

}  // namespace kvapi

KVRET enGetFirstDisk(KVDISK** first) { return kvGetFirstDisk(first); }

// Calls the class hook of each primary on disk 0 that has one. With `changed` null the first
// failure ends the walk and is returned; otherwise only a failure on `changed` itself does, and
// the primaries after it are then not visited.
KVRET RemoveNavsysFiles(const KVPARTITION* changed) {
  KVDISK* disk = GetDiskByIndex(0);
  if (disk == nullptr) return KV_OK;
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    const FS_CLASS* row = FindFsClass(p->fsClass);
    if (PartitionKind(p) != FIND_PRIMARY || row == nullptr || row->afterFirstDiskChange == nullptr)
      continue;
    KVRET ret = row->afterFirstDiskChange(p);
    if (ret == KV_OK) continue;
    // A volume the operation did not touch does not turn its result into a failure.
    if (changed != nullptr && p != changed) {
      DPRINTF("RemoveNavsysFiles: %s left as it is (%lu)\n", kvDescribePartition(p),
              static_cast<unsigned long>(ret));
      continue;
    }
    return ret;
  }
  return KV_OK;
}

KVRET FlushOSCache(KVPARTITION* partition) {
  DPRINTF("\nFlushOSCache ...");
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) {
    ret = handle.Lock();
    // Close gives the lock back at once; this function wants it only for the moment, and Complete
    // then flushes the engine's own writes.
    handle.Close();
  }
  return kvapi::Complete("FlushOSCache", ret);
}

// Copies what stands between the first colon and the next dollar sign, blanks included:
// "$Revision: 1.4 $" gives " 1.4 ". Without a closing dollar the rest of the string is taken, and
// without a colon the buffer is left empty.
void GetRevisionNumber(const char* keyword, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  if (keyword == nullptr) return;
  const char* colon = std::strchr(keyword, ':');
  if (colon == nullptr) return;
  const char* text = colon + 1;
  const char* dollar = std::strchr(text, '$');
  size_t length = dollar != nullptr ? static_cast<size_t>(dollar - text) : std::strlen(text);
  // One byte is kept for the terminator, so a buffer of 4 receives " 1." from that example. A size
  // of 0 has already returned, so the subtraction cannot wrap.
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}
