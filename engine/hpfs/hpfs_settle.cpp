// What a shrink cut short leaves on the old HPFS volume, made good at the next engine start.
// Its moves write every structure at its new place before anything names it, and free the old
// place only once the new one is named, so a stop leaves every structure whole; beside that at
// worst sectors marked used that nothing owns, a back pointer that names the old copy of a
// moved structure, and a spare block whose checksum is the super block's before.  The super
// and spare blocks are written again with their checksums, then the check's walk rewrites the
// back pointers and frees what nothing owns (hpfsFreeUnowned).
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_class.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"

KVRET HpfsSettleInterrupted(KVPARTITION* partition) {
  KVRET ret = hpfsLoadVolume(partition);
  if (ret != KV_OK) return ret;
  KVHANDLE handle = 0;
  ret = kvLogOpen(partition, &handle);
  if (ret == KV_OK) {
    ret = hpfsWriteSuperAndSpare(handle);
    if (ret == KV_OK) ret = kvLogFlush(handle);
    kvLogClose(handle);
  }
  hpfsReleaseVolume();
  if (ret == KV_OK) ret = hpfsFreeUnowned(partition);
  DPRINTF("HPFS settle: %ld\n", static_cast<long>(ret));
  return ret;
}
