// The NTFS engine's entry not built yet: it answers "not supported" and changes nothing.
#include "engine/fs_services.h"

KVRET ntfsResize(KVPARTITION*, uint32_t, uint32_t) { return ERR_FS_NOT_SUPPORTED; }

