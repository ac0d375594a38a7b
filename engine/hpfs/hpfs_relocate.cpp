// Relocation for the HPFS shrink.  Not built yet: every step refuses, so a walk in
// relocation mode stops with an error instead of leaving structures in the cut-off area.
#include "engine/hpfs/hpfs_relocate.h"

#include "engine/hpfs/hpfs_state.h"

void hpfsClearVacateRanges() {}
void hpfsAddVacateRange(uint32_t, uint32_t) {}
int hpfsMustVacate(uint32_t, uint32_t, uint32_t) { return 0; }
void hpfsSetSearchLimit(uint32_t) {}
void hpfsResetFreeRunTable() {}
KVRET hpfsBuildFreeRunTable(KVHANDLE, uint32_t* runs) {
  if (runs != nullptr) *runs = 0;
  return ERR_NOT_SUPPORTED_FOR_FS;
}
KVRET hpfsTakeFreeRun(KVHANDLE, uint32_t, uint32_t run[2]) {
  run[0] = run[1] = 0;
  return ERR_HPFS_NO_SPACE;
}
KVRET hpfsAllocDirBlock(KVHANDLE, uint32_t run[2]) {
  run[0] = run[1] = 0;
  return ERR_HPFS_NO_SPACE;
}
KVRET hpfsCopySectors(KVHANDLE, uint32_t, uint32_t, uint32_t) { return ERR_NOT_SUPPORTED_FOR_FS; }
KVRET hpfsRelocateFnode(KVHANDLE, const HPFS_PARENT_REF&, uint32_t*, uint8_t*) {
  return ERR_NOT_SUPPORTED_FOR_FS;
}
KVRET hpfsRelocateAllocSector(KVHANDLE, const HPFS_PARENT_REF&, uint32_t*, uint8_t*) {
  return ERR_NOT_SUPPORTED_FOR_FS;
}
KVRET hpfsRelocateDirBlock(KVHANDLE, const HPFS_PARENT_REF&, uint32_t*, uint8_t*, bool) {
  return ERR_NOT_SUPPORTED_FOR_FS;
}
KVRET hpfsRelocateExtents(KVHANDLE, uint32_t, uint8_t*, bool, bool* becameInternal) {
  *becameInternal = false;
  return ERR_NOT_SUPPORTED_FOR_FS;
}
KVRET hpfsRelocateEaRun(KVHANDLE, uint32_t, uint8_t*, bool* examineAgain) {
  *examineAgain = false;
  return ERR_NOT_SUPPORTED_FOR_FS;
}
KVRET hpfsRelocateEaValue(KVHANDLE, const HPFS_PARENT_REF&, bool, bool* examineAgain) {
  *examineAgain = false;
  return ERR_NOT_SUPPORTED_FOR_FS;
}
