// The checks of the API: enCheck, the dispatcher kvCheckFs, and the check with figures,
// enInfoCheck.
#include <cstring>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"

namespace {

// A finding of a checker reported through the error manager; the report's code.
KVRET ReportFinding(KVRET code) {
  if (kvErrorMgr == nullptr) return code;
  return kvErrorMgr->LogError(code, SEVERITY_CRITICAL, nullptr);
}

// The check of the record's class (on `volume` when the operation has one), its figures into
// `info` (may be null); with `offerFixes` the check offers the fixes it has.
KVRET CheckByClass(KVPARTITION* partition, VOLUME_BASE* volume, FS_CHECK_INFO* info,
                   uint32_t unlocked, bool offerFixes) {
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  if (row == nullptr || row->check == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  return row->check(partition, volume, info, unlocked, offerFixes);
}

}  // namespace

KVRET kvCheckFs(KVPARTITION* partition, VOLUME_BASE* volume, uint32_t unlocked) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nkvCheckFs (%c:)  ...", partition->letter);
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  KVRET ret = KV_OK;
  bool hasCheck = true;
  if (partition->fsClass == FS_BAD_TABLE) {
    // The table error the reader kept in the record.
    ret = ReportFinding(partition->tableSector);
  } else if (row == nullptr || row->check == nullptr) {
    hasCheck = false;
    ret = ERR_NOT_SUPPORTED_FOR_FS;
  } else if ((row->traits & FSC_CHECK_FIGURES) != 0) {
    // The checkers fill a record; this check does not use its figures.
    FS_CHECK_INFO* scratch = nullptr;
    ret = kvGetMemory(static_cast<int32_t>(sizeof(FS_CHECK_INFO)), &scratch);
    if (ret == KV_OK) {
      std::memset(scratch, 0, sizeof *scratch);
      ret = CheckByClass(partition, volume, scratch, unlocked, false);
      kvFreeMemory(&scratch);
    }
  } else {
    ret = CheckByClass(partition, volume, nullptr, unlocked, false);
  }
  if (ret == KV_OK || !hasCheck) partition->flags |= PART_CONSISTENT;
  return kvapi::Complete("kvCheckFs", ret);
}

KVRET enCheck(KVPARTITION* partition, uint32_t /*ignored*/) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenCheck (%c) ...", partition->letter);
  // A half-rewritten volume is not checked; a check reads, on a disk the engine does not write
  // too.
  if (kvapi::IsMarked(partition)) return kvapi::Complete("enCheck", ERR_PARTITION_MARKED);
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
  ret = kvCheckFs(partition, nullptr, unlocked);
  if (ret == KV_OK) UpdatePartitionFlags(partition);
  handle.Close();
  return kvapi::Complete("enCheck", ret);
}

KVRET enInfoCheck(KVPARTITION* partition, CHECK_ANSWER* answer) {
  if (partition == nullptr || partition->disk == nullptr || answer == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nenInfoCheck (%c:)  ...", partition->letter);
  answer->kind = kvapi::InfoKindOf(partition->fsClass);
  // A half-rewritten volume is not checked (the check offers fixes); a bad table reports the
  // table error the reader kept, as enCheck does.
  if (kvapi::IsMarked(partition)) return kvapi::Complete("enInfoCheck", ERR_PARTITION_MARKED);
  if (partition->fsClass == FS_BAD_TABLE) {
    KVRET ret = kvapi::ResetErrorManagerForCheck();
    if (ret == KV_OK) ret = kvCheckFs(partition, nullptr, 1);
    return kvapi::Complete("enInfoCheck", ret);
  }
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret != KV_OK) return kvapi::Complete("enInfoCheck", ret);
  handle.Lock();   // the figures are gathered with or without the lock
  ret = kvapi::ResetErrorManagerForCheck();
  FlushOSCache(partition);

  // The check the user runs with its figures offers the fixes of what it finds.
  if (ret == KV_OK) ret = CheckByClass(partition, nullptr, &answer->info, 0, true);
  handle.Close();
  UpdatePartitionFlags(partition);
  return kvapi::Complete("enInfoCheck", ret);
}
