/*
 * Holds what the commands have in common: finding the selected partition, running the edit and
 * keeping the selection right afterwards, and the label check that confirms a destructive
 * operation. The constructor captures the partition once in partition_, while GetSelectedPartition
 * looks the selection up again at each call, so the two can differ after an edit. The selection is
 * shared through a pointer, so moving it here is seen by its other users.
 */
#include "ui/model/cibase.h"

#include <strings.h>

#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vpartition.h"

using model::VDrive;
using model::VFileSystem;
using model::VPartition;

namespace {

VPartition* PartitionAt(const CI_SELECTION* selection, int32_t drive, int32_t index) {
  // Negative positions must be refused before the casts to size_t, which would turn them into huge
  // indexes.
  if (selection == nullptr || selection->engine == nullptr || drive < 0 || index < 0) {
    return nullptr;
  }
  VDrive* disk = selection->engine->GetDrive(static_cast<size_t>(drive));
  return disk == nullptr ? nullptr : disk->GetPartition(static_cast<size_t>(index));
}

}  // namespace

CIBASE::CIBASE(uint8_t typeCode, CI_SELECTION* selection)
    : typeCode_(typeCode), selection_(selection) {
  partition_ = GetSelectedPartition();
  if (partition_ == nullptr) errorCode_ = CI_ERR_NO_SELECTION;
}

KVRET CIBASE::Execute() { return KV_OK; }

VPartition* CIBASE::GetSelectedPartition() const {
  if (selection_ == nullptr) return nullptr;
  return PartitionAt(selection_, selection_->drive, selection_->partition);
}

KVRET CIBASE::ExecuteNow() {
  bool freeBefore = false;
  const VPartition* selected = GetSelectedPartition();
  const int32_t selectedId = selected != nullptr ? selected->GetId() : 0;
  // The entry before is examined ahead of Execute, because the edit may merge or replace it. With
  // the selection at 2 and a free space at 1, deleting the partition moves the selection to 1,
  // where the merged space now lies.
  if (selection_ != nullptr && selection_->partition > 0) {
    VPartition* before = PartitionAt(selection_, selection_->drive, selection_->partition - 1);
    freeBefore = before != nullptr && before->GetFsClass() == model::CLASS_FREE;
  }
  KVRET result = Execute();
  // Only a partition that went merges: one kept (a question answered No) stays selected.
  // The model's identities tell, since the object at the selection may be new.
  selected = GetSelectedPartition();
  if (freeBefore && (selected == nullptr || selected->GetId() != selectedId)) --selection_->partition;
  return result;
}

// Finds the partition by object identity, not by id. If its disk no longer lists it, the selection
// stays as it was.
void CIBASE::SelectOwnPartition() {
  if (selection_ == nullptr || partition_ == nullptr) return;
  VDrive* disk = partition_->GetDrive();
  for (size_t i = 0; i < disk->GetPartitionCount(); ++i) {
    if (disk->GetPartition(i) == partition_) {
      selection_->partition = static_cast<int32_t>(i);
      return;
    }
  }
}

std::string CiConfirmLabel(const VPartition& partition) {
  const VFileSystem* fs = partition.GetFileSystem();
  if (fs == nullptr) return "UNKNOWN";
  std::string label = fs->GetLabelText();
  if (!label.empty()) return label;
  const model::FsTypeRow* row = model::FindFsType(fs->GetType());
  return row != nullptr && row->unlabelledName != nullptr ? row->unlabelledName : "UNKNOWN";
}

KVRET CiCheckConfirmText(const std::string& typed, const std::string& label) {
  return strcasecmp(typed.c_str(), label.c_str()) == 0 ? KV_OK : CI_ERR_CONFIRM_LABEL;
}
