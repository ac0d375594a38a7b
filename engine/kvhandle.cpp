// Partition handles: sector access relative to a partition, and volume locks.
#include <cctype>
#include <cstring>

#include "engine/kvargs.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/kvvxd.h"

namespace {

// Maps small handle numbers to partition records, turns partition-relative sectors into absolute
// ones for kvPhysRead and kvPhysWrite, and takes and returns volume locks. The four read and write
// entry points go through LogTransfer, which checks handle and bounds and lets a registered watch
// refuse a write. The handle table and the single watch are shared by all callers. Lock state sits
// in the partition's flags, not in the handle, and closing a handle leaves it alone, so a caller
// unlocks before it closes.
constexpr uint32_t kHandleFree = 0;
constexpr uint32_t kHandlePartition = 5;

// The partition pointer is borrowed: closing a handle clears the slot but never frees the record.
struct HandleSlot {
  uint32_t kind;
  KVPARTITION* partition;
};
// Static storage starts as zeros, which equals kHandleFree, so every slot is free before the first
// open.
HandleSlot gHandles[KV_MAX_HANDLES];

using platform::kDosIoctlBlockDevice;
using platform::kLockLogicalVolume;
using platform::kUnlockLogicalVolume;
constexpr uint32_t kLockPermissionsFirst = 0;
constexpr uint32_t kLockPermissionsSecond = 4;
constexpr uint32_t kDosAccessDenied = 5;

// The watch applies to this one partition, matched by record address.
KVPARTITION* gWatchPartition = nullptr;
KV_WRITE_WATCH* gWatch = nullptr;

// Every entry point that takes a handle validates it here. The range test comes first so that a
// wild handle never indexes the table.
KVPARTITION* PartitionOf(KVHANDLE handle) {
  if (handle >= KV_MAX_HANDLES || gHandles[handle].kind != kHandlePartition) return nullptr;
  return gHandles[handle].partition;
}

bool HasLetter(const KVPARTITION* p) { return p->letter >= 'A' && p->letter <= 'Z'; }

// One DOS IOCTL request through VWIN32; returns 0 or the DOS error.
uint32_t DosIoctl(uint32_t function, char letter, uint32_t permissions) {
  platform::DiocRegisters regs{};
  regs.eax = kDosIoctlBlockDevice;
  regs.ecx = function;
  regs.ebx = static_cast<uint32_t>(letter - 'A' + 1);   // BL = drive number, BH = level 0
  regs.edx = permissions;
  // Carry is set beforehand, so a request that leaves the flags untouched counts as failed;
  // success needs carry cleared.
  regs.flags = platform::kCarryFlag;
  if (!platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, &regs)) return 1;
  return (regs.flags & platform::kCarryFlag) ? (regs.eax & 0xFFFF) : 0;
}

// A partition in range: sector + count within its sectors, in 64-bit arithmetic.
bool InsidePartition(const KVPARTITION* p, uint64_t sector, uint64_t count) {
  return sector + count <= p->sectorCount;
}

KVRET LogTransfer(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count, bool write,
                  bool fsSectors) {
  KVPARTITION* p = PartitionOf(handle);
  if (p == nullptr) return ERR_BAD_HANDLE;
  // Example: FS sector 3, count 2, with 4 disk sectors per FS sector gives first = 12 and sectors
  // = 8; in a partition starting at 63 the transfer covers absolute sectors 75 to 82. The 64-bit
  // factor makes both products 64-bit.
  uint64_t factor = 1;
  if (fsSectors) {
    if (p->sectorsPerFsSector <= 0) return 1;
    factor = static_cast<uint64_t>(p->sectorsPerFsSector);
  }
  uint64_t first = sector * factor;
  uint64_t sectors = count * factor;
  // These bounds must hold before the casts below, which would otherwise cut off high bits and
  // reach a different sector.
  if (!InsidePartition(p, first, sectors) || sectors > UINT32_MAX) return ERR_INTERNAL;
  uint64_t absolute = p->firstSector + first;
  // The end may equal 2^32 exactly, which makes 0xFFFFFFFF the last sector a transfer can reach.
  if (absolute + sectors > (uint64_t{1} << 32)) return ERR_INTERNAL;
  // The watch runs before the disk is touched, and any result but KV_OK cancels the write. It
  // receives partition-relative disk sectors, already multiplied, even for an FS-sector call.
  if (write && gWatch != nullptr && p == gWatchPartition) {
    const KVRET ret = gWatch->BeforeWrite(static_cast<uint32_t>(first),
                                          static_cast<uint32_t>(sectors));
    if (ret != KV_OK) return ret;
  }
  return write ? kvPhysWrite(p->disk, static_cast<uint32_t>(absolute), buffer,
                             static_cast<uint32_t>(sectors))
               : kvPhysRead(p->disk, static_cast<uint32_t>(absolute), buffer,
                            static_cast<uint32_t>(sectors));
}

// Reads a sector and writes it back unchanged: proof that the disk takes writes.
KVRET RewriteSector(KVDISK* disk, uint32_t sector, uint8_t* buffer) {
  KVRET ret = kvPhysRead(disk, sector, buffer, 1);
  if (ret != KV_OK) return ret;
  return kvPhysWrite(disk, sector, buffer, 1) == KV_OK ? KV_OK : ERR_BOOT_SECTOR_WRITE;
}

// Tests sector 0 of the disk, then the sector holding the partition's table entry if that is
// another one, then the partition's own first sector. It stops at the first failure, and the one
// buffer is freed on each path after its allocation.
KVRET ProveWritable(KVHANDLE handle, KVPARTITION* p) {
  // A disk the engine never writes is no lock's to take: every change on it is refused.
  if (p->disk != nullptr && (p->disk->flags & (DISK_READ_ONLY | DISK_WRITE_PROTECTED))) return ERR_DRIVE_READ_ONLY;
  uint8_t* buffer = kvGetSectorBuffer();
  if (buffer == nullptr) return ERR_NO_MEMORY;
  KVRET ret = RewriteSector(p->disk, 0, buffer);
  if (ret == KV_OK && p->tableSector != 0 && p->tableSector != NO_TABLE_SECTOR)
    ret = RewriteSector(p->disk, p->tableSector, buffer);
  if (ret == KV_OK) {
    // This step goes through the handle, unlike the two above, so the partition bounds and a
    // registered write watch apply to it too.
    ret = kvLogRead(handle, 0, buffer, 1);
    if (ret == KV_OK && kvLogWrite(handle, 0, buffer, 1) != KV_OK) ret = ERR_BOOT_SECTOR_WRITE;
  }
  kvFreeSectorBuffer(&buffer);
  return ret;
}

}  // namespace

// Passing a null watch removes the current one. Only the previous watch is returned, not its
// partition, so a caller that restores it must supply the partition again.
KV_WRITE_WATCH* kvSetWriteWatch(KVPARTITION* partition, KV_WRITE_WATCH* watch) {
  KV_WRITE_WATCH* previous = gWatch;
  gWatch = watch;
  gWatchPartition = watch != nullptr ? partition : nullptr;
  return previous;
}

// Takes the lowest free slot, so a closed handle's number is soon given out again. One partition
// may be open through several handles, which then share its lock state.
KVRET kvLogOpen(KVPARTITION* partition, KVHANDLE* handle) {
  if (partition == nullptr || handle == nullptr || !(partition->flags & PART_VALID))
    return ERR_BAD_ARGUMENT;
  for (KVHANDLE h = 0; h < KV_MAX_HANDLES; ++h) {
    if (gHandles[h].kind == kHandleFree) {
      gHandles[h] = {kHandlePartition, partition};
      *handle = h;
      return KV_OK;
    }
  }
  return ERR_BAD_HANDLE;
}

KVRET kvLogClose(KVHANDLE handle) {
  if (PartitionOf(handle) == nullptr) return ERR_BAD_ARGUMENT;
  gHandles[handle] = {kHandleFree, nullptr};
  return KV_OK;
}

void kvLogCloseAll() {
  for (HandleSlot& slot : gHandles) slot = {kHandleFree, nullptr};
}

KVRET kvLogGetPartition(KVHANDLE handle, KVPARTITION** partition) {
  KVPARTITION* p = PartitionOf(handle);
  if (p == nullptr || partition == nullptr) return ERR_BAD_HANDLE;
  *partition = p;
  return KV_OK;
}

KVRET kvLogRead(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count) {
  return LogTransfer(handle, sector, buffer, count, false, false);
}

KVRET kvLogWrite(KVHANDLE handle, uint32_t sector, const void* buffer, uint32_t count) {
  return LogTransfer(handle, sector, const_cast<void*>(buffer), count, true, false);
}

KVRET kvLogReadFs(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count) {
  return LogTransfer(handle, sector, buffer, count, false, true);
}

KVRET kvLogWriteFs(KVHANDLE handle, uint32_t sector, const void* buffer, uint32_t count) {
  return LogTransfer(handle, sector, const_cast<void*>(buffer), count, true, true);
}

KVRET kvLogFlush(KVHANDLE handle) {
  KVPARTITION* p = PartitionOf(handle);
  return p != nullptr ? kvPhysFlush(p->disk) : ERR_BAD_HANDLE;
}

KVRET kvLogLock(KVHANDLE handle) {
  DPRINTF("\nkvLogLock (kvhandle == %lu) ...", static_cast<unsigned long>(handle));
  KVPARTITION* p = PartitionOf(handle);
  if (p == nullptr) return ERR_BAD_HANDLE;
  // Locks do not nest: a second request fails, even through another handle to the same partition.
  if (p->flags & PART_LOCKED) {
    DPRINTF("\nkvLogLock complete (kvRet == ERR_ALREADY_LOCKED)");
    return ERR_ALREADY_LOCKED;
  }
  // A quarantining unlock kept the system's volume lock, so the flag alone is enough here and no
  // request or write test is made.
  if (p->flags & PART_QUARANTINED) {
    DPRINTF("\n Partition is Quarantined.  Set logical lock only.\n"
            "kvLogLock complete (kvRet == KV_OK)");
    p->flags |= PART_LOCKED;
    return KV_OK;
  }
  if (HasLetter(p)) {
    const char* program = kvProgramPath();
    // The path is compared only when it starts with a letter and a colon. HasLetter has ensured
    // that the partition's letter is upper case, hence the toupper on the other side.
    if (program != nullptr && program[0] != '\0' && program[1] == ':' &&
        std::toupper(static_cast<unsigned char>(program[0])) == p->letter) {
      DPRINTF("kvLogLock: Running from same Drive letter. Can't get lock.\n");
      return ERR_RUNNING_FROM_PARTITION;
    }
    // The lock is taken in two requests, in this order; kvLogUnlock makes two releases to match.
    for (uint32_t permissions : {kLockPermissionsFirst, kLockPermissionsSecond}) {
      uint32_t error = DosIoctl(kLockLogicalVolume, p->letter, permissions);
      if (error != 0) {
        DPRINTF("kvLogLock: 440D4A 0 failed = %u\n", error);
        // Release what the first request took, so a refused lock leaves nothing held.
        if (permissions != kLockPermissionsFirst) DosIoctl(kUnlockLogicalVolume, p->letter, 0);
        return error == kDosAccessDenied ? ERR_CANNOT_LOCK : ERR_OS_BASE + error;
      }
    }
  }
  // The flag must be set before the write test, because kvLogUnlock below refuses a partition that
  // is not marked locked and would leave the volume locks held.
  p->flags |= PART_LOCKED;
  KVRET ret = ProveWritable(handle, p);
  if (ret != KV_OK) {
    kvLogUnlock(handle, 0);
    return ret;
  }
  DPRINTF("\nkvLogLock complete (kvRet == %lu)", static_cast<unsigned long>(KV_OK));
  return KV_OK;
}

KVRET kvLogUnlock(KVHANDLE handle, uint32_t quarantine) {
  DPRINTF("\nkvLogUnlock (kvhandle == %lu) ...", static_cast<unsigned long>(handle));
  KVPARTITION* p = PartitionOf(handle);
  if (p == nullptr) return ERR_BAD_HANDLE;
  if (!(p->flags & PART_LOCKED)) {
    DPRINTF("\nkvLogUnlock complete (kvRet == ERR_ALREADY_UNLOCKED)");
    return ERR_ALREADY_UNLOCKED;
  }
  // Quarantine applies to lettered partitions alone, as others have no volume lock to keep.
  // Setting the flag here makes the next test true, so this same call already skips the release;
  // the restart flag then changes what kvLibClose does.
  if ((quarantine & UNLOCK_QUARANTINE) && HasLetter(p)) {
    DPRINTF(" (QUARANTINE REQUESTED)");
    p->flags |= PART_QUARANTINED;
    kvLibFlags |= LIB_RESTART_NEEDED;
  }
  if (p->flags & PART_QUARANTINED) {
    DPRINTF("\n Partition is Quarantined.  Release logical lock only.\n"
            "kvLogUnlock complete (kvRet == KV_OK)");
    p->flags &= ~PART_LOCKED;
    return KV_OK;
  }
  if (HasLetter(p)) {
    for (int request = 0; request < 2; ++request) {
      uint32_t error = DosIoctl(kUnlockLogicalVolume, p->letter, 0);
      if (error != 0) {
        DPRINTF("kvLogUnlock: 440D6A failed = %u\n", error);
        // PART_LOCKED stays set when a release fails, so the partition still counts as locked.
        return ERR_CANNOT_UNLOCK;
      }
    }
  }
  p->flags &= ~PART_LOCKED;
  DPRINTF("\nkvLogUnlock complete (kvRet == %lu)", static_cast<unsigned long>(KV_OK));
  return KV_OK;
}
