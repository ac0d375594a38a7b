// Volume labels through the API: enLabel locks the partition and kvSetVolumeLabel writes the
// label the way its file system keeps it.
#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvmem.h"

// Dispatches a label change through the file-system class table: enLabel checks, opens and locks
// the partition, then calls kvSetVolumeLabel, which takes no lock itself and runs the class row's
// setLabel.
KVRET kvSetVolumeLabel(KVPARTITION* partition, const char* label) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nkvSetVolumeLabel ...");
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  KVRET ret = row != nullptr && row->setLabel != nullptr ? row->setLabel(partition, label)
                                                         : ERR_NOT_SUPPORTED_FOR_FS;
  return kvapi::Complete("kvSetVolumeLabel", ret);
}

KVRET enLabel(KVPARTITION* partition, const char* label) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenLabel (label == %s) ...", label != nullptr ? label : "(none)");
  if (KVRET refused = kvapi::Refusal("enLabel", partition, kvapi::kAnyOffer, ERR_NOT_OFFERED);
      refused != KV_OK)
    return kvapi::Complete("enLabel", refused);
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret == KV_OK) {
    // An empty string becomes null, so setLabel sees one form of "no label" from here; a direct
    // kvSetVolumeLabel call passes "" through unchanged.
    if (label != nullptr && label[0] == '\0') label = nullptr;
    ret = kvSetVolumeLabel(partition, label);
  }
  // Reached after a failed Open or Lock too; ret keeps that earlier error.
  handle.Close();
  return kvapi::Complete("enLabel", ret);
}
