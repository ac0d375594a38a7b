// The NTFS engine's entries not built yet: they answer "not supported" and change nothing.
#include "engine/fs_services.h"

KVRET ntfsCheckFs(KVPARTITION*, FS_CHECK_INFO*, uint32_t) { return ERR_FS_NOT_SUPPORTED; }
KVRET ntfsResize(KVPARTITION*, uint32_t, uint32_t) { return ERR_FS_NOT_SUPPORTED; }

