// ext2Resize: the file system and its partition made larger or smaller.
#include <ext2fs/ext2fs.h>

#include "engine/ext2/ext2ops.h"
#include "engine/ext2/ext2vol.h"
#include "engine/fs_services.h"

KVRET ext2Resize(KVPARTITION*, uint32_t, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
