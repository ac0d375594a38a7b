// The commands that choose where something goes: the copy's target place and the new drive
// letter.
#include <cctype>
#include <utility>

#include "engine/uibridge.h"
#include "ui/model/ci_commands.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

using model::VDrive;
using model::VFileSystem;
using model::VPartition;

namespace {

VDrive* DiskAt(const CI_SELECTION* selection, int32_t drive) {
  if (selection == nullptr || selection->engine == nullptr || drive < 0) return nullptr;
  return selection->engine->GetDrive(static_cast<size_t>(drive));
}

}  // namespace

// ---- CI_COPY --------------------------------------------------------------------------------

CI_COPY::CI_COPY(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  if (partition_ == nullptr) return;
  const size_t disks = selection_->engine->GetDriveCount();
  for (size_t d = 0; d < disks; ++d) {
    const int32_t place = FindNextTarget(static_cast<int32_t>(d), 0);
    if (place != CI_NO_TARGET) {
      targetDrive_ = static_cast<int32_t>(d);
      targetIndex_ = place;
      return;
    }
  }
}

// Looks at start first, then runs to the end of the disk and wraps round to the places before it.
// With 5 places and start 3 the order is 3, 4, 0, 1, 2. A start past the end leaves the first loop
// empty, so the second searches the whole disk from 0.
int32_t CI_COPY::FindNextTarget(int32_t drive, int32_t start) const {
  const VDrive* disk = DiskAt(selection_, drive);
  if (disk == nullptr || partition_ == nullptr || start < 0) return CI_NO_TARGET;
  const int32_t count = static_cast<int32_t>(disk->GetPartitionCount());
  for (int32_t i = start; i < count; ++i)
    if (disk->GetPartition(static_cast<size_t>(i))->CanHoldCopyOf(*partition_) != 0) return i;
  for (int32_t i = 0; i < start && i < count; ++i)
    if (disk->GetPartition(static_cast<size_t>(i))->CanHoldCopyOf(*partition_) != 0) return i;
  return CI_NO_TARGET;
}

// The mirror of FindNextTarget: start itself is tested first, then downwards, then from the end
// back to just above start. With 5 places and start 3 the order is 3, 2, 1, 0, 4. A start beyond
// the last place begins at the last one, and the second loop then has nothing left to do.
int32_t CI_COPY::FindPrevTarget(int32_t drive, int32_t start) const {
  const VDrive* disk = DiskAt(selection_, drive);
  if (disk == nullptr || partition_ == nullptr || start < 0) return CI_NO_TARGET;
  const int32_t count = static_cast<int32_t>(disk->GetPartitionCount());
  for (int32_t i = start < count ? start : count - 1; i >= 0; --i)
    if (disk->GetPartition(static_cast<size_t>(i))->CanHoldCopyOf(*partition_) != 0) return i;
  for (int32_t i = count - 1; i > start; --i)
    if (disk->GetPartition(static_cast<size_t>(i))->CanHoldCopyOf(*partition_) != 0) return i;
  return CI_NO_TARGET;
}

// The search restarts at place 0 because an index found on another disk means nothing here. A disk
// without a fitting place leaves the index at CI_NO_TARGET, and Commit then runs no command.
void CI_COPY::SetTargetDrive(int32_t drive) {
  targetDrive_ = drive;
  targetIndex_ = FindNextTarget(drive, 0);
}

std::string CI_COPY::GetSourceCaption() const {
  model::QJ_GUI* gui = model::QJ_GUI::Instance();
  return gui != nullptr && partition_ != nullptr ? std::string(gui->GetCaption(*partition_)) : std::string();
}

VPartition* CI_COPY::SuitableTarget() const {
  // FindNextTarget tests its start place first, so getting the same index back means that place
  // still fits. A disk that is gone gives CI_NO_TARGET, which differs from the index here, so the
  // DiskAt result below is not null.
  if (targetIndex_ == CI_NO_TARGET || FindNextTarget(targetDrive_, targetIndex_) != targetIndex_) return nullptr;
  return DiskAt(selection_, targetDrive_)->GetPartition(static_cast<size_t>(targetIndex_));
}

KVRET CI_COPY::Commit() {
  if (errorCode_ != KV_OK) return errorCode_;
  target_ = SuitableTarget();
  // Having no place to copy to is not reported as an error: the commit succeeds without running
  // anything.
  if (target_ == nullptr) return KV_OK;
  kvUiBridge().RunCommand(this);
  return KV_OK;
}

KVRET CI_COPY::Execute() {
  if (partition_ == nullptr) return errorCode_;
  // The place is read again: a target found before the disks changed is never used.
  if (target_ == nullptr || SuitableTarget() != target_) return KV_OK;
  VPartition* source = partition_;
  VPartition* destination = target_;
  // The selection may be either end of the copy. When the user selected a free space, the place
  // found is the partition to copy from, so the two change roles and the free space becomes the
  // destination.
  if (partition_->GetFsClass() == model::CLASS_FREE) std::swap(source, destination);
  return destination->GetDrive()->CopyPartition(source, destination);
}

// ---- CI_CHGDRVLET ---------------------------------------------------------------------------

CI_CHGDRVLET::CI_CHGDRVLET(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  if (partition_ == nullptr) return;
  errorCode_ = CiMeasure(*partition_, &limits_);
  if (errorCode_ != KV_OK) return;
  const VFileSystem* fs = partition_->GetFileSystem();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(fs->GetDriveLetter())));
  // Letters are held as 0 to 25, so 'D' becomes 3; -1 stands for a partition without a drive
  // letter.
  initialLetter_ = model::IsDriveLetter(letter) ? letter - 'A' : -1;
  newLetter_ = initialLetter_;
  limits_->GetAllowedLetters(allowed_);
  // The partition's own letter is added to the allowed ones, or SetLetter would refuse to go back
  // to it.
  if (initialLetter_ >= 0) allowed_[initialLetter_] = 1;
}

CI_CHGDRVLET::~CI_CHGDRVLET() = default;

void CI_CHGDRVLET::SetLetter(int32_t index) {
  // Only a letter the partition may take is kept.
  if (limits_ == nullptr || index < 0 || index >= 26 || allowed_[index] == 0) return;
  // Also a letter set back to the initial one is kept, so that the commit sees no change.
  limits_->SetLetterIndex(index);
  newLetter_ = index;
}

KVRET CI_CHGDRVLET::Commit() {
  if (errorCode_ != KV_OK) return errorCode_;
  // A partition that had no letter and was given none also ends here, since both values are still
  // -1.
  if (newLetter_ == initialLetter_) return CI_ERR_NO_CHANGE;
  kvUiBridge().RunCommand(this);
  return KV_OK;
}

KVRET CI_CHGDRVLET::Execute() {
  if (limits_ == nullptr) return errorCode_;
  return partition_->GetFileSystem()->ChangeDriveLetter(*limits_);
}
