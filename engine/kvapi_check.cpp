// The checks of the API: enCheck, the dispatcher kvCheckFs, and the check with figures,
// enInfoCheck.
#include <cstring>
#include <new>

#include "engine/enapi.h"
#include "engine/fat/fatcheck.h"
#include "engine/fat/kvfat.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"

namespace {

bool IsFatClass(uint8_t fsClass) { return fsClass == FS_FAT || fsClass == FS_FAT32; }

// The FAT volume check, and the figures it gathered into `info` (may be null) when it ran to
// its end, with findings or without; with `offerFixes` the check offers the fixes it has.
KVRET CheckFatVolume(FAT_VOLUME* volume, FS_CHECK_INFO* info, bool offerFixes) {
  if (volume == nullptr) return ERR_BAD_ARGUMENT;
  bool complete = false;
  KVRET ret = volume->Check(&complete, offerFixes);
  if (complete && info != nullptr) volume->GetCheckInfo(info);
  return ret;
}

// A finding of a checker reported through the error manager; the report's code.
KVRET ReportFinding(KVRET code) {
  if (kvErrorMgr == nullptr) return code;
  return kvErrorMgr->LogError(code, SEVERITY_CRITICAL, nullptr);
}

// The checks of the other file systems, writing their figures into `info` (may be null); with
// `offerFixes` the check offers the fixes it has.
KVRET CheckOtherFs(KVPARTITION* partition, FS_CHECK_INFO* info, uint32_t unlocked,
                   bool offerFixes) {
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  if (row == nullptr || row->check == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  return row->check(partition, info, unlocked, offerFixes);
}

}  // namespace

KVRET kvCheckFs(KVPARTITION* partition, FAT_VOLUME* volume, uint32_t unlocked) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nkvCheckFs (%c:)  ...", partition->letter);
  KVRET ret = KV_OK;
  bool hasCheck = true;
  if (IsFatClass(partition->fsClass)) {
    ret = CheckFatVolume(volume, nullptr, false);
  } else if (partition->fsClass == FS_BAD_TABLE) {
    // The table error the reader kept in the record.
    ret = ReportFinding(partition->tableSector);
  } else if (FsClassHas(partition->fsClass, FSC_CHECK_FIGURES)) {
    // The checkers fill a record; this check does not use its figures.
    FS_CHECK_INFO* scratch = nullptr;
    ret = kvGetMemory(static_cast<int32_t>(sizeof(FS_CHECK_INFO)), &scratch);
    if (ret == KV_OK) {
      std::memset(scratch, 0, sizeof *scratch);
      ret = CheckOtherFs(partition, scratch, unlocked, false);
      kvFreeMemory(&scratch);
    }
  } else if (FindFsClass(partition->fsClass) != nullptr &&
             FindFsClass(partition->fsClass)->check != nullptr) {
    ret = CheckOtherFs(partition, nullptr, unlocked, false);
  } else {
    hasCheck = false;
    ret = ERR_NOT_SUPPORTED_FOR_FS;
  }
  if (ret == KV_OK || !hasCheck) partition->flags |= PART_CONSISTENT;
  return kvapi::Complete("kvCheckFs", ret);
}

KVRET enCheck(KVPARTITION* partition, uint32_t /*ignored*/) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenCheck (%c) ...", partition->letter);
  KVRET ret = kvapi::ResetErrorManagerForCheck();
  if (ret != KV_OK) return kvapi::Complete("enCheck", ret);

  kvapi::PartitionHandle handle;
  if (partition->fsClass != FS_BAD_TABLE) {
    ret = handle.Open(partition);
    if (ret != KV_OK) return kvapi::Complete("enCheck", ret);
    if (handle.Lock() != KV_OK) {
      DPRINTF("enCheck: Unable to lock partition, continue but warn user.\n");
      handle.Close();
      ret = kvErrorMgr->LogError(ERR_CHECK_NOT_LOCKED, SEVERITY_WARNING, nullptr);
      if (ret != KV_OK) return kvapi::Complete("enCheck", ret);
    }
  }
  const uint32_t unlocked = handle.IsLocked() ? 0 : 1;

  FAT_VOLUME* volume = nullptr;
  if (IsFatClass(partition->fsClass)) {
    volume = new (std::nothrow) FAT_VOLUME(partition);
    if (volume == nullptr) ret = ERR_NO_MEMORY;
  }
  if (ret == KV_OK) ret = kvCheckFs(partition, volume, unlocked);
  if (ret == KV_OK) UpdatePartitionFlags(partition);
  handle.Close();
  delete volume;
  return kvapi::Complete("enCheck", ret);
}

KVRET enInfoCheck(KVPARTITION* partition, CHECK_ANSWER* answer) {
  if (partition == nullptr || answer == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenInfoCheck (%c:)  ...", partition->letter);
  answer->kind = kvapi::InfoKindOf(partition->fsClass);
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret != KV_OK) return kvapi::Complete("enInfoCheck", ret);
  handle.Lock();   // the figures are gathered with or without the lock
  ret = kvapi::ResetErrorManagerForCheck();
  FlushOSCache(partition);

  FAT_VOLUME* volume = nullptr;
  if (ret == KV_OK && IsFatClass(partition->fsClass)) {
    volume = new (std::nothrow) FAT_VOLUME(partition);
    // The check the user runs with its figures offers the fixes of what it finds.
    ret = volume == nullptr ? ERR_NO_MEMORY : CheckFatVolume(volume, &answer->info, true);
  } else if (ret == KV_OK) {
    ret = CheckOtherFs(partition, &answer->info, 0, true);
  }
  handle.Close();
  delete volume;
  UpdatePartitionFlags(partition);
  return kvapi::Complete("enInfoCheck", ret);
}
