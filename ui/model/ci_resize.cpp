/*
 * Turns the sizes, free space and cluster size chosen in the resize and move dialogs into changes
 * of a plan, and applies the plan to the partition on Execute. Sectors are the working unit, but
 * MB values decide whether an MB entry or a commit changes anything. Setters change the plan and
 * then call Refresh, so the members show what the plan accepted. Commit compares them with the
 * figures kept by the constructor before it hands the command to the UI bridge. The free helpers
 * at the top also serve the create command.
 */
#include "ui/model/ci_resize.h"

#include <algorithm>
#include <cmath>

#include "engine/uibridge.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

using model::QJ_GUI;

// One MB is 2048 sectors of 512 bytes: 1.5 MB gives 3072, and 0.1 MB gives 204 from 204.8. Values
// too large for 32 bits become the highest sector count, because converting an out-of-range double
// would be undefined.
uint32_t CiMbToSectors(double mb) {
  const double sectors = std::trunc(mb * 2048.0);
  if (!(sectors > 0)) return 0;   // also NaN
  return sectors >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors);
}

// Shrinking 100000 sectors by a cylinder of 16065 gives 83935, about 41 MB instead of 48.8, so one
// step is enough. Growing the same size towards 110000 would pass the bound at 116065, so the
// result is 110000. If shownMB is not the MB value of size, the loop does not start and size comes
// back unchanged.
uint32_t CiSizeStep(uint32_t size, double shownMB, uint32_t bound, uint32_t cylinder, bool grow) {
  uint32_t candidate = size;
  while (QJ_GUI::SectorsToMB(candidate) == shownMB && candidate != bound) {
    if (grow) {
      // The sum is 32 bits wide, so a result below candidate means it wrapped. A cylinder of 0
      // could not advance the loop and goes straight to the bound.
      candidate = cylinder == 0 || candidate + cylinder < candidate || candidate + cylinder >= bound
                      ? bound
                      : candidate + cylinder;
    } else {
      // The test against the cylinder comes first because the subtraction would wrap.
      candidate = cylinder == 0 || candidate < cylinder || candidate - cylinder <= bound ? bound
                                                                                         : candidate - cylinder;
    }
  }
  return candidate;
}

uint32_t CiCylinderOf(const model::VLimits& limits) {
  return limits.GetPartition()->GetDrive()->GetCylinderSize();
}

// Callers rely on the pairing: KV_OK comes with a plan, any error with an empty pointer. Success
// without a plan is therefore turned into ERR_NO_MEMORY.
KVRET CiNewLimits(model::VPartition* partition, int analysis, std::unique_ptr<model::VLimits>* out) {
  const KVRET ret = partition->GetFileSystem()->NewLimits(analysis, 0, out);
  if (ret == KV_OK && *out != nullptr) return KV_OK;
  out->reset();
  return ret != KV_OK ? ret : ERR_NO_MEMORY;
}

bool CiSpinSize(model::VLimits* limits, uint32_t size, double shownMB, uint32_t bound, bool grow, int remember) {
  // The null test has to come first, as the cylinder is read through the plan below. False tells
  // the caller that there is nothing to read back.
  if (limits == nullptr || (grow ? size >= bound : size <= bound)) return false;
  limits->SetSize(CiSizeStep(size, shownMB, bound, CiCylinderOf(*limits), grow), remember);
  return true;
}

// ---- CI_RESIZE --------------------------------------------------------------------------------

CI_RESIZE::CI_RESIZE(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  if (errorCode_ != KV_OK) return;
  // Unmeasured, the command carries the code: its opener reports it and shows no dialog.
  errorCode_ = CiNewLimits(partition_, typeCode == CI_TYPE_CLUSTER_SIZE ? 1 : 0, &limits_);
  if (errorCode_ != KV_OK) return;
  // Points into the object limits_ owns, so it must not be deleted and is valid only as long as
  // that plan. It is null when the plan is not a FAT one.
  fat_ = dynamic_cast<model::VFatLimits*>(limits_.get());
  minSize_ = limits_->GetMinSize();
  maxSize_ = limits_->GetMaxSize();
  origSize_ = size_ = partition_->GetSize();
  sizeRange_ = maxSize_ > minSize_ ? maxSize_ - minSize_ : 0;
  // Subtracting the smaller of the two keeps the range at 0 when the limits cross: highest 5000
  // and lowest 8000 give 5000 - 5000.
  largestMove_ = limits_->GetHighestStart() - std::min(limits_->GetHighestStart(), limits_->GetLowestStart());
  endRange_ = limits_->GetHighestEnd() - std::min(limits_->GetHighestEnd(), limits_->GetLowestEnd());
  // Must be set before the first IsFatFamily call below, which reads fsClass_.
  origFsClass_ = fsClass_ = static_cast<uint8_t>(partition_->GetFsClass());
  minSizeMB_ = QJ_GUI::SectorsToMB(minSize_);
  maxSizeMB_ = QJ_GUI::SectorsToMB(maxSize_);
  origSizeMB_ = QJ_GUI::SectorsToMB(origSize_);
  sizeRangeMB_ = QJ_GUI::SectorsToMB(sizeRange_);
  if (IsFatFamily()) {
    origClusterSize_ = fat_->GetClusterBytes();
    const auto* fs = dynamic_cast<const model::VFatFileSystem*>(partition_->GetFileSystem());
    // The file system's own FAT kind is preferred; the plan's kind serves only when the cast
    // fails.
    origFatKind_ = fs != nullptr ? fs->GetFatKind() : fat_->GetFatKind();
    clusterMask_ = fat_->GetUsableClusterMask();
    origRootEntries_ = fat_->GetBatchRootEntries();
    origRootStep_ = fat_->GetRootStep();
  }
  // Refresh takes the size from the plan, which may differ from the partition's. The partition's
  // own size is put back afterwards, so that an untouched dialog counts as unchanged in Commit.
  // The original free space can only be noted once Refresh has filled it in.
  Refresh();
  size_ = origSize_;
  sizeMB_ = origSizeMB_;
  origFreeBeforeMB_ = freeBeforeMB_;
}

// Defined where VLimits is a complete type, as unique_ptr needs for deletion.
CI_RESIZE::~CI_RESIZE() = default;

KVRET CI_RESIZE::Execute() {
  return limits_ == nullptr ? CiNoPlan(errorCode_) : partition_->ApplyLimits(limits_.get(), 1);
}

// Needs a plan; callers check for one first. The smallest and largest size and the move range are
// not read again and stay as the constructor found them.
void CI_RESIZE::Refresh() {
  if (IsFatFamily()) {
    clusterSize_ = fat_->GetClusterBytes();
    rootEntries_ = fat_->GetBatchRootEntries();
    rootStep_ = fat_->GetRootStep();
    fatKind_ = fat_->GetFatKind();
  }
  size_ = limits_->GetSize();
  sizeMB_ = QJ_GUI::SectorsToMB(size_);
  freeBefore_ = limits_->GetStartOffset();
  freeAfter_ = limits_->GetEndRoom();
  freeBeforeMB_ = QJ_GUI::SectorsToMB(freeBefore_);
  freeAfterMB_ = QJ_GUI::SectorsToMB(freeAfter_);
  warning_ = static_cast<uint32_t>(limits_->GetWarning());
}

void CI_RESIZE::GetSizes(uint32_t* size, uint32_t* minimum, uint32_t* maximum) const {
  if (size != nullptr) *size = size_;
  if (minimum != nullptr) *minimum = minSize_;
  if (maximum != nullptr) *maximum = maxSize_;
}

uint32_t CI_RESIZE::GetTotalSpan() const {
  if (limits_ == nullptr) return 0;
  return limits_->GetHighestEnd() - std::min(limits_->GetHighestEnd(), limits_->GetLowestStart());
}

void CI_RESIZE::SetSize(uint32_t sectors) {
  if (limits_ == nullptr || sectors == size_) return;
  limits_->SetSize(sectors, 0);
  Refresh();
}

void CI_RESIZE::SetSizeMB(double mb) {
  // Rounding first makes the comparison with the shown value exact, so entering that value again
  // keeps the precise size. If 20500 sectors are shown as 10.0, converting 10.0 would change them
  // to 20480.
  mb = QJ_GUI::RoundMB(mb);
  if (limits_ == nullptr || mb == sizeMB_) return;
  limits_->SetSize(CiMbToSectors(mb), 0);
  Refresh();
}

void CI_RESIZE::SetFreeAfterMB(double mb) {
  mb = QJ_GUI::RoundMB(mb);
  if (limits_ == nullptr || mb == freeAfterMB_) return;
  const uint32_t room = CiMbToSectors(mb), highest = limits_->GetHighestEnd();
  // Free space behind is set through the end: with a highest end of 100000, 2.5 MB is 5120 sectors
  // and the end becomes 94880. More room than there is gives 0 instead of wrapping.
  limits_->SetEnd(highest > room ? highest - room : 0, 1);
  Refresh();
}

void CI_RESIZE::SetFreeBeforeMB(double mb) {
  mb = QJ_GUI::RoundMB(mb);
  if (limits_ == nullptr || mb == freeBeforeMB_) return;
  const uint32_t lowest = limits_->GetLowestStart();
  // The offset is capped so that adding the lowest start cannot exceed 32 bits.
  limits_->SetStart(lowest + std::min(CiMbToSectors(mb), 0xFFFFFFFFu - lowest), 1);
  Refresh();
}

void CI_RESIZE::MoveToMB(double mb) {
  mb = QJ_GUI::RoundMB(mb);
  if (limits_ == nullptr || mb == freeBeforeMB_) return;
  // The cap at largestMove_ keeps the start from passing the highest start.
  const uint32_t offset = std::min(CiMbToSectors(mb), largestMove_);
  limits_->SetStart(limits_->GetLowestStart() + offset, 0);
  Refresh();
}

void CI_RESIZE::DecSize() {
  if (CiSpinSize(limits_.get(), size_, sizeMB_, minSize_, false, 0)) Refresh();
}

void CI_RESIZE::IncSize() {
  if (CiSpinSize(limits_.get(), size_, sizeMB_, maxSize_, true, 0)) Refresh();
}

void CI_RESIZE::SpinFreeBefore(bool grow) {
  const uint32_t cylinder = CiCylinderOf(*limits_), lowest = limits_->GetLowestStart();
  const double shown = freeBeforeMB_;
  uint32_t before = freeBefore_;
  // The test reads the plan, not the request, because the plan may not follow a step. Each try
  // asks for one cylinder more than the last, for example 16065, 32130 and so on up to 80325, and
  // the limit on tries ends the loop if the plan does not respond.
  for (int i = 0; i < CI_FREE_SPIN_TRIES && QJ_GUI::SectorsToMB(limits_->GetStartOffset()) == shown; ++i) {
    if (grow)
      before = std::min<uint64_t>(uint64_t{before} + cylinder, 0xFFFFFFFFu - lowest);
    else
      before = before > cylinder ? before - cylinder : 0;
    limits_->SetStart(lowest + before, 1);
  }
  Refresh();
}

void CI_RESIZE::SpinFreeAfter(bool grow) {
  const uint32_t cylinder = CiCylinderOf(*limits_), highest = limits_->GetHighestEnd();
  const double shown = freeAfterMB_;
  uint32_t after = freeAfter_;
  for (int i = 0; i < CI_FREE_SPIN_TRIES && QJ_GUI::SectorsToMB(limits_->GetEndRoom()) == shown; ++i) {
    if (grow)
      after = std::min<uint64_t>(uint64_t{after} + cylinder, highest);
    else
      after = after > cylinder ? after - cylinder : 0;
    limits_->SetEnd(highest - after, 1);
  }
  Refresh();
}

void CI_RESIZE::DecFreeBefore() {
  if (limits_ != nullptr && freeBeforeMB_ != 0) SpinFreeBefore(false);
}

void CI_RESIZE::IncFreeBefore() {
  // Room in front can only come from free space behind or from shrinking; with neither left there
  // is nothing to do.
  if (limits_ == nullptr || (freeAfterMB_ == 0 && size_ == minSize_)) return;
  SpinFreeBefore(true);
}

void CI_RESIZE::DecFreeAfter() {
  if (limits_ != nullptr && freeAfterMB_ != 0) SpinFreeAfter(false);
}

void CI_RESIZE::IncFreeAfter() {
  // The mirror case: room behind comes from free space in front or from a smaller size.
  if (limits_ == nullptr || (freeBeforeMB_ == 0 && size_ == minSize_)) return;
  SpinFreeAfter(true);
}

void CI_RESIZE::SetClusterSize(uint32_t bytes) {
  if (!IsFatFamily() || bytes == clusterSize_) return;
  fat_->SetClusterSize(bytes);
  Refresh();
}

uint32_t CI_RESIZE::GetClusterSizeMask() {
  // Asked afresh on each call, so the answer follows the plan's current state.
  clusterMask_ = IsFatFamily() ? fat_->GetUsableClusterMask() : 0;
  return clusterMask_;
}

uint32_t CI_RESIZE::GetRecommendedClusterSize() const {
  return IsFatFamily() ? fat_->SuggestClusterSize() : 0;
}

// The four results are zeroed first, so other file systems report zeros. Unlike in GetSizes, none
// of the pointers may be null.
void CI_RESIZE::GetClusterSizeInfo(uint32_t clusterBytes, uint32_t* waste, uint32_t* slack, uint32_t* minimum,
                                   uint32_t* maximum) const {
  *waste = *slack = *minimum = *maximum = 0;
  if (IsFatFamily()) fat_->GetClusterFigures(clusterBytes, waste, slack, minimum, maximum);
}

int32_t CI_RESIZE::IsClusterSizeChanged() const {
  return IsFatFamily() && fat_->GetClusterBytes() != origClusterSize_ ? 1 : 0;
}

uint8_t CI_RESIZE::GetFsType() const {
  return partition_ != nullptr ? partition_->GetFileSystem()->GetType() : 0;
}

KVRET CI_RESIZE::Commit() {
  if (limits_ == nullptr) return CiNoPlan(errorCode_);
  if (sizeMB_ < minSizeMB_ || sizeMB_ > maxSizeMB_) return CI_ERR_INVALID_VALUE;
  // Compared as shown in MB, so a difference too small to change the display counts as no change.
  const bool placeKept = sizeMB_ == origSizeMB_ && freeBeforeMB_ == origFreeBeforeMB_;
  if (!IsFatFamily()) {
    if (placeKept) return CI_ERR_NO_CHANGE;
  } else {
    const bool ntOnly = fat_->GetClusterBytes() == CI_CLUSTER_64K;
    if (placeKept && IsClusterSizeChanged() == 0) return CI_ERR_NO_CHANGE;
    // Only the cluster size has changed here, which the resize command asks about; for the
    // cluster-size command it is the purpose, so no question comes up. Declining either question
    // returns KV_OK without running anything.
    if (placeKept && typeCode_ != CI_TYPE_CLUSTER_SIZE &&
        kvUiBridge().ConfirmYesNo(CI_MSG_NO_SIZE_CHANGE_TITLE, CI_MSG_NO_SIZE_CHANGE_TEXT, UI_ANSWER_YES,
                                  UI_MESSAGE_PLAIN) != UI_ANSWER_YES)
      return KV_OK;
    // Asked whenever the plan ends up with 64K clusters, even if the volume had them before.
    if (ntOnly &&
        kvUiBridge().ConfirmYesNo(CI_MSG_64K_TITLE, CI_MSG_64K_TEXT, UI_ANSWER_YES, UI_MESSAGE_PLAIN) != UI_ANSWER_YES)
      return KV_OK;
  }
  // std::clamp is undefined when the upper bound is below the lower, hence the inner max.
  size_ = std::clamp(size_, minSize_, std::max(minSize_, maxSize_));
  kvUiBridge().RunCommand(this);
  SelectOwnPartition();
  return KV_OK;
}

// ---- CI_MOVE ----------------------------------------------------------------------------------

CI_MOVE::CI_MOVE(CI_SELECTION* selection) : CIBASE(CI_TYPE_RESIZE, selection) {
  if (errorCode_ != KV_OK) return;
  errorCode_ = CiNewLimits(partition_, 0, &limits_);
  if (errorCode_ != KV_OK) return;
  size_ = partition_->GetSize();
  Refresh();
  // The size stays the same in a move, so this sum is fixed and one side's free space determines
  // the other's.
  totalFree_ = limits_->GetStartOffset() + limits_->GetEndRoom();
  totalFreeMB_ = QJ_GUI::SectorsToMB(totalFree_);
  origFreeBeforeMB_ = freeBeforeMB_;
}

CI_MOVE::~CI_MOVE() = default;

KVRET CI_MOVE::Execute() {
  return limits_ == nullptr ? CiNoPlan(errorCode_) : partition_->ApplyLimits(limits_.get(), 1);
}

KVRET CI_MOVE::Commit() {
  if (limits_ == nullptr) return CiNoPlan(errorCode_);
  if (freeBeforeMB_ == origFreeBeforeMB_) return CI_ERR_NO_CHANGE;
  kvUiBridge().RunCommand(this);
  SelectOwnPartition();
  return KV_OK;
}

void CI_MOVE::Refresh() {
  freeBefore_ = limits_->GetStartOffset();
  freeBeforeMB_ = QJ_GUI::SectorsToMB(freeBefore_);
  freeAfterMB_ = QJ_GUI::SectorsToMB(limits_->GetEndRoom());
}

void CI_MOVE::PlaceAt(uint32_t before) {
  // A request beyond the room is cut to it: with 40000 sectors free in total, 50000 becomes 40000.
  limits_->SetStart(limits_->GetLowestStart() + std::min(before, totalFree_), 0);
  Refresh();
}

void CI_MOVE::SetFreeBeforeMB(double mb) {
  mb = QJ_GUI::RoundMB(mb);
  if (limits_ == nullptr || mb == freeBeforeMB_) return;
  // The full amount is taken in sectors, since the rounded MB value may convert to slightly less
  // and leave a few sectors unused.
  PlaceAt(mb >= totalFreeMB_ ? totalFree_ : CiMbToSectors(mb));
}

void CI_MOVE::SetFreeAfterMB(double mb) {
  mb = QJ_GUI::RoundMB(mb);
  if (limits_ == nullptr || mb == freeAfterMB_) return;
  const uint32_t after = mb >= totalFreeMB_ ? totalFree_ : std::min(CiMbToSectors(mb), totalFree_);
  // Space behind is expressed as space in front: of 40000 free sectors, 10000 behind means 30000
  // before.
  PlaceAt(totalFree_ - after);
}

void CI_MOVE::DecFreeBefore() {
  if (limits_ == nullptr) return;
  const uint32_t cylinder = CiCylinderOf(*limits_);
  const double shown = freeBeforeMB_;
  uint32_t before = freeBefore_;
  // Stops at the first visible change or at 0: from 20000 with a cylinder of 16065 the steps are
  // 3935 and 0. There is no limit on tries, so the loop counts on a nonzero cylinder.
  while (freeBeforeMB_ == shown && before > 0) {
    before = before > cylinder ? before - cylinder : 0;
    PlaceAt(before);
  }
}

void CI_MOVE::DecFreeAfter() {
  if (limits_ == nullptr) return;
  const uint32_t cylinder = CiCylinderOf(*limits_);
  const double shown = freeAfterMB_;
  uint32_t after = limits_->GetEndRoom();
  while (freeAfterMB_ == shown && after > 0) {
    after = after > cylinder ? after - cylinder : 0;
    // Less room behind means moving towards the end. The min keeps the difference from wrapping if
    // the plan reports more room than totalFree_.
    PlaceAt(totalFree_ - std::min(after, totalFree_));
  }
}
