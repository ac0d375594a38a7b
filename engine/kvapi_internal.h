// What the engine API's files share: the log frame, the partition handle of an operation, the
// steps after a change, and the places where an operation reaches work that is not built yet.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"

namespace kvapi {

// The kind of figures (INFO_KIND_*) a partition of the file-system class gives.
uint8_t InfoKindOf(uint8_t fsClass);

// Logs "\n<name> complete (kvRet == <ret>)" and returns ret.
KVRET Complete(const char* name, KVRET ret);

// A primary partition (not logical, not extended) of the disk with index 0.
bool IsPrimaryOfFirstDisk(const KVPARTITION* partition);

// The partition handle of one operation: unlocked (when this object locked it) and closed
// when the object goes.
class PartitionHandle {
 public:
  PartitionHandle() = default;
  ~PartitionHandle() { Close(); }
  PartitionHandle(const PartitionHandle&) = delete;
  PartitionHandle& operator=(const PartitionHandle&) = delete;

  KVRET Open(KVPARTITION* partition);
  // kvLogLock's code; the lock is remembered only when it was taken.
  KVRET Lock();
  // Gives back a lock this object took; 0 when it holds none.
  KVRET Unlock();
  void Close();

  KVHANDLE Get() const { return handle_; }
  bool IsOpen() const { return open_; }
  bool IsLocked() const { return locked_; }

 private:
  KVHANDLE handle_ = 0;
  bool open_ = false;
  bool locked_ = false;
};

// The partition holds the marker type of an operation that did not end (its class, or the
// marker an engine start left on it): only the start that finishes or undoes that operation
// writes to it.
bool IsMarked(const KVPARTITION* partition);

// The refusal of an operation that changes the partition, asked before it reads or writes
// anything: ERR_PARTITION_MARKED for a marked partition, ERR_DRIVE_READ_ONLY on a disk the
// engine does not write, `refusal` when the partition's availability flags (what the windows
// are offered) offer none of `offered`; 0 when the operation may go on.  `name` is the
// operation's, for the log.  The flags are asked where they say exactly what the operation
// can do (a table entry's change, a format, a create); the operations whose room and volume
// they only estimate (move, copy, resize, label, retest) ask for kAnyOffer and refuse for
// themselves what they cannot do, before they write.
constexpr uint32_t kAnyOffer = ~0u;
KVRET Refusal(const char* name, const KVPARTITION* partition, uint32_t offered, KVRET refusal);

// enFormat's work, without its refusal: enCreate formats the partition it has just made.
KVRET Format(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options);

// Resets the global error manager for a check (limits 100, 30, threshold 96).
KVRET ResetErrorManagerForCheck();

// The NAVSYS clean-up after a change of a primary partition of the first disk; 0 for any
// other partition.
KVRET RemoveNavsysAfterChange(const KVPARTITION* partition);

// The steps after a change: the used and free sectors of an understood file system read again
// (when asked), the availability flags of the partition's disk recomputed, and the NAVSYS
// clean-up, whose code is returned.
KVRET AfterChange(KVPARTITION* partition, bool refreshUsage);

}  // namespace kvapi
