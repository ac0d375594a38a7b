// The drive letters whose volume lock is refused (DOS error 5): the machine's own
// (machine.ini refused_locks, applied when its disks are loaded: platform/disk_driver.h) or a
// test's.  The volume-lock service (platform/kvvxd.h) asks here.
#pragma once

namespace platform {

// Either case; anything but a letter is ignored.
void SetLockRefused(char letter, bool refused);
bool LockRefused(char letter);
// Lifts every refusal.
void ClearLockRefusals();

}  // namespace platform
