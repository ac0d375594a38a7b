// Files of NTFS partitions.  The NTFS engine has no file calls yet, so no file opens; the
// lock and volume steps run as they will once it has, and are undone.
#include "engine/kvfile.h"

KVRET KVNTFS_FILE::Open() {
  KVRET ret = BeginOpen();
  if (ret != KV_OK) return ret;
  ReleaseVolume();
  return ERR_FS_NOT_SUPPORTED;
}

KVRET KVNTFS_FILE::Close() { return ERR_BAD_ARGUMENT; }
