// The HPFS engine's entries that answer "not supported": the conversion from FAT.
#include "engine/fs_services.h"

KVRET hpfsConvertFromFat(KVPARTITION*, PROGRESS*, void*) { return ERR_FS_NOT_SUPPORTED; }
KVRET hpfsConvertEntry(uint32_t, FAT_CHECK*, const char*, void*, uint32_t* writeBack) {
  if (writeBack != nullptr) *writeBack = 0;
  return ERR_FS_NOT_SUPPORTED;
}
KVRET hpfsGetConvertEaState(FAT_EA** ea, uint32_t* options) {
  if (ea != nullptr) *ea = nullptr;
  if (options != nullptr) *options = 0;
  return ERR_FS_NOT_SUPPORTED;
}
