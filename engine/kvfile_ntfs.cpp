// Files of NTFS partitions.  The NTFS engine has no file calls yet, so no file opens; nothing
// is locked or loaded for it (the volume itself would load, and a partition whose volume
// cannot be read would answer with that volume's code instead of "not supported").
#include "engine/kvfile.h"

KVRET KVNTFS_FILE::Open() { return ERR_FS_NOT_SUPPORTED; }

KVRET KVNTFS_FILE::Close() { return ERR_BAD_ARGUMENT; }
