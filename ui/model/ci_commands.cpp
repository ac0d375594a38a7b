/*
 * Carries out the edits picked for one partition, or for the whole batch, each ending in a single
 * call into the model. A constructor may first collect what its dialog shows, and the setters then
 * change the command's own plan while the disk layout stays as it is. Commit refuses with a code
 * or gives the object to the UI bridge; the active, hide and unhide commands run their Execute
 * directly. Execute tests its pointers again, because an object whose construction failed still
 * exists and must answer with its stored code.
 */
#include "ui/model/ci_commands.h"

#include <algorithm>

#include "engine/uibridge.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

using model::VDrive;
using model::VFatLimits;
using model::VFileSystem;
using model::VPartition;

namespace {

// The caption the main window shows for a partition; empty before the presentation object
// exists.
std::string CaptionOf(const VPartition& partition) {
  model::QJ_GUI* gui = model::QJ_GUI::Instance();
  return gui != nullptr ? std::string(gui->GetCaption(partition)) : std::string();
}

// Hands a usable command to the bridge; the bridge reports what Execute returns.
KVRET HandOver(CIBASE* command) {
  if (command->GetErrorCode() != KV_OK) return command->GetErrorCode();
  // The result of RunCommand is dropped, so KV_OK from a commit means that the command was handed
  // over, not that the operation succeeded.
  kvUiBridge().RunCommand(command);
  return KV_OK;
}

// The first primary partition of the disk with the active bit set; null when none.
const VPartition* ActivePrimary(const VDrive* disk) {
  // Callers pass the result of GetDrive straight in, so a null disk counts as one without an
  // active partition.
  if (disk == nullptr) return nullptr;
  for (size_t i = 0; i < disk->GetPartitionCount(); ++i) {
    const VPartition* p = disk->GetPartition(i);
    // Just bit 0x80 of the boot flag is tested, so a flag of 0x81 also counts as active.
    if (!p->IsFree() && p->GetKind() != model::KIND_LOGICAL && (p->Entry().GetBootFlag() & 0x80) != 0) return p;
  }
  return nullptr;
}

}  // namespace

KVRET CiMeasure(VPartition& partition, std::unique_ptr<model::VLimits>* limits) {
  const KVRET ret = partition.NewLimits(0, limits);
  // Keeps a non-null pointer tied to a successful measurement; CI_RESIZE_ROOT::Execute relies on
  // that and tests the pointer alone.
  if (ret != KV_OK) limits->reset();
  return ret;
}

// ---- CI_DELETE ------------------------------------------------------------------------------

CI_DELETE::CI_DELETE(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  if (partition_ == nullptr) return;
  InitConfirmLabel();
  caption_ = CaptionOf(*partition_);
}

const std::string& CI_DELETE::InitConfirmLabel() {
  if (partition_ != nullptr) confirmLabel_ = CiConfirmLabel(*partition_);
  return confirmLabel_;
}

// Compares with the label as InitConfirmLabel last built it; Execute does not look at the outcome,
// so the caller must get KV_OK here before running the deletion.
KVRET CI_DELETE::CheckConfirmText(const std::string& typed) {
  typed_ = typed;
  return CiCheckConfirmText(typed_, confirmLabel_);
}

KVRET CI_DELETE::Execute() {
  if (partition_ == nullptr) return errorCode_;
  return partition_->GetDrive()->DeletePartition(partition_, 1);
}

// ---- CI_RESIZE_ROOT -------------------------------------------------------------------------

CI_RESIZE_ROOT::CI_RESIZE_ROOT(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  if (partition_ == nullptr) return;
  errorCode_ = CiMeasure(*partition_, &limits_);
  // The starting capacity is read through limits_, so this has to follow the measurement.
  if (errorCode_ == KV_OK) initialEntries_ = GetEntries();
}

// Defined here because the header only forward-declares VLimits, and unique_ptr needs the complete
// type to delete it.
CI_RESIZE_ROOT::~CI_RESIZE_ROOT() = default;

// Null both when nothing was measured and when the limits are not FAT ones; the getters below then
// answer 0.
VFatLimits* CI_RESIZE_ROOT::Fat() const { return dynamic_cast<VFatLimits*>(limits_.get()); }

uint32_t CI_RESIZE_ROOT::GetUsedEntries() const { return Fat() != nullptr ? Fat()->GetRootEntriesInUse() : 0; }
uint32_t CI_RESIZE_ROOT::GetEntries() const { return Fat() != nullptr ? Fat()->GetBatchRootEntries() : 0; }
uint32_t CI_RESIZE_ROOT::GetEntriesStep() const { return Fat() != nullptr ? Fat()->GetRootStep() : 0; }
uint32_t CI_RESIZE_ROOT::GetMaxEntries() const { return Fat() != nullptr ? Fat()->GetMaxRootEntries() : 0; }
uint32_t CI_RESIZE_ROOT::GetMinEntries() const { return Fat() != nullptr ? Fat()->GetMinRootEntries() : 0; }

void CI_RESIZE_ROOT::SetEntries(uint32_t entries) {
  if (Fat() == nullptr) return;
  // A request beyond the bounds asks for the bound (the plan alone would ignore it).
  Fat()->SetRootEntries(std::clamp(entries, GetMinEntries(), std::max(GetMinEntries(), GetMaxEntries())));
}

KVRET CI_RESIZE_ROOT::Commit() {
  if (errorCode_ != KV_OK) return errorCode_;
  // Compares the capacity the plan now holds, not the number requested. Without FAT limits both
  // sides are 0, so the commit ends here.
  if (GetEntries() == initialEntries_) return CI_ERR_NO_CHANGE;
  return HandOver(this);
}

KVRET CI_RESIZE_ROOT::Execute() {
  if (limits_ == nullptr) return errorCode_;
  // The model gets a plain pointer; the command keeps ownership of the limits.
  return partition_->ApplyLimits(limits_.get(), 1);
}

// ---- CI_CONVERT -----------------------------------------------------------------------------

CI_CONVERT::CI_CONVERT(uint8_t target, uint8_t typeCode, CI_SELECTION* selection)
    : CIBASE(typeCode, selection), target_(target) {}

KVRET CI_CONVERT::Commit() { return HandOver(this); }

KVRET CI_CONVERT::Execute() {
  if (partition_ == nullptr) return errorCode_;
  // Target 0 asks for no conversion and succeeds without touching the model, but a missing
  // partition is reported first.
  if (target_ == 0) return KV_OK;
  return partition_->Convert(target_);
}

// ---- CI_SET_ACTIVE, CI_HIDE, CI_UNHIDE ------------------------------------------------------

CI_SET_ACTIVE::CI_SET_ACTIVE(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {}

KVRET CI_SET_ACTIVE::Execute() {
  if (partition_ == nullptr) return errorCode_;
  return partition_->SetActive(1);
}

std::string CI_SET_ACTIVE::GetActiveCaption(int32_t drive) const {
  // A negative drive must be turned away before the cast to size_t, which would make -1 a huge
  // index.
  if (selection_ == nullptr || selection_->engine == nullptr || drive < 0) return "";
  const VPartition* active = ActivePrimary(selection_->engine->GetDrive(static_cast<size_t>(drive)));
  return active != nullptr ? CaptionOf(*active) : "";
}

std::string CI_SET_ACTIVE::GetCaption() const { return partition_ != nullptr ? CaptionOf(*partition_) : ""; }

uint8_t CI_SET_ACTIVE::GetActiveFsClass() const {
  if (selection_ == nullptr || selection_->engine == nullptr) return CI_NO_ACTIVE_CLASS;
  const VPartition* active = ActivePrimary(selection_->engine->GetDrive(0));
  return active != nullptr ? static_cast<uint8_t>(active->GetFsClass()) : CI_NO_ACTIVE_CLASS;
}

KVRET CI_HIDE::Execute() {
  if (partition_ == nullptr) return errorCode_;
  return partition_->Hide(1);
}

KVRET CI_UNHIDE::Execute() {
  if (partition_ == nullptr) return errorCode_;
  return partition_->Unhide(1);
}

// ---- CI_RETEST, CI_CHECK, CI_BATCH ----------------------------------------------------------

KVRET CI_RETEST::Commit() { return HandOver(this); }

KVRET CI_RETEST::Execute() {
  // A partition without a file system is treated like a missing one: the stored code is returned
  // and nothing is run.
  if (partition_ == nullptr || partition_->GetFileSystem() == nullptr) return errorCode_;
  return partition_->GetFileSystem()->RetestBadSectors();
}

KVRET CI_CHECK::Commit() { return HandOver(this); }

KVRET CI_CHECK::Execute() {
  if (partition_ == nullptr || partition_->GetFileSystem() == nullptr) return errorCode_;
  return partition_->GetFileSystem()->Check();
}

KVRET CI_BATCH::Commit() { return HandOver(this); }

KVRET CI_BATCH::Execute() {
  // The batch needs an engine rather than a partition, so it tests the selection and has its own
  // code for a missing one.
  if (selection_ == nullptr || selection_->engine == nullptr) return CI_ERR_NO_SELECTION;
  // Applying rebuilds the model, so partition_ may be gone afterwards and must not be used.
  return selection_->engine->ApplyChanges();
}
