// Drive letters of the partitions, as the operating system reports them, and the partition
// that holds the Windows directory.
#include "engine/kvlib2.h"
#include "engine/kvmem.h"

KVRET DriveLetters() {
  DPRINTF("DriveLetters: Query NT for Drive Letters\n");
  // The drive-map service of the operating system is not available yet: no partition gets a
  // letter.  A machine without letters is not an error here.
  DPRINTF("DriveLetters: no drive-map service; partitions keep no letters\n");
  return KV_OK;
}

KVRET SetWindowsPartition() {
  // Without drive letters no partition can be matched to the Windows directory; on this
  // platform that is not an error.
  DPRINTF("SetWindowsPartition: no drive-map service; Windows partition not marked\n");
  return KV_OK;
}
