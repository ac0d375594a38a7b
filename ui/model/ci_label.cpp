/*
 * Carries a label from the dialog into the model for three commands: relabelling a volume,
 * formatting it, and creating a partition in free space. The typed text is validated and stored
 * first, and Execute works from that stored copy, so SetNewLabel has to come before it. A plain
 * label change executes directly, while format and create go through the UI bridge. Create also
 * owns a plan: its setters change the plan, and Refresh copies the resulting figures back, so the
 * cached values show what the plan accepted rather than what was asked.
 */
#include "ui/model/ci_label.h"

#include <cstring>

#include "engine/uibridge.h"
#include "ui/model/ci_resize.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

using model::QJ_GUI;

namespace {

// Characters a FAT-style label may not hold.
constexpr const char* kLabelForbidden = "\"*+,./:;<=>?[\\]|";

// Cuts the text at size - 1 bytes and zeroes the rest, so the result is terminated and no tail of
// a longer earlier text remains. With a size of 256, a text of 300 bytes keeps 255. The size must
// be at least 1, and source and target must not overlap.
void CopyText(char* to, size_t size, const char* text) {
  if (text == nullptr) text = "";
  const size_t n = strnlen(text, size - 1);
  std::memcpy(to, text, n);
  std::memset(to + n, 0, size - n);
}

// A type without a row, or with a maximum of 0 in its row, gets the general limit of 11.
uint32_t MaxLabelLength(uint8_t fsType) {
  const model::FsTypeRow* row = model::FindFsType(fsType);
  return row != nullptr && row->maxLabel != 0 ? row->maxLabel : CI_LABEL_MAX_OTHER;
}

}  // namespace

// ---- CI_LABEL ---------------------------------------------------------------------------------

CI_LABEL::CI_LABEL(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  if (partition_ == nullptr) return;
  int32_t labelType = 0;
  uint32_t length = 0;
  partition_->GetFileSystem()->GetLabel(label_, sizeof label_, &labelType, &length);
  // Keeps label_ a proper C string even when the label fills the buffer.
  label_[sizeof label_ - 1] = '\0';
}

// A nonzero type wins; 0 stands for the partition's current type and stays 0 when there is no
// partition.
uint8_t CI_LABEL::OwnType(uint8_t fsType) const {
  if (fsType != 0 || partition_ == nullptr) return fsType;
  return partition_->GetFileSystem()->GetType();
}

KVRET CI_LABEL::SetNewLabel(const char* text, uint8_t fsType) {
  CopyText(newLabel_, sizeof newLabel_, text);
  const uint8_t type = OwnType(fsType);
  const size_t length = strlen(newLabel_);
  // The length is taken before trimming, so trailing spaces count. A leading space then replaces a
  // length error, and the character check runs only while no error is set: with a limit of 11, a
  // 13-character label starting with a space reports the space, not the length.
  KVRET error = length > MaxLabelLength(type) ? CI_ERR_LABEL_TOO_LONG : KV_OK;
  if (!model::FsTypeHas(type, model::FTT_LABEL_ANY_TEXT)) {
    if (newLabel_[0] == ' ') error = CI_ERR_LABEL_LEADING_SPACE;
    if (error == KV_OK && std::strpbrk(newLabel_, kLabelForbidden) != nullptr) error = CI_ERR_LABEL_CHARACTERS;
  }
  if (error != KV_OK) return error;
  // Trims from the end. A label of spaces only gets this far just for types that take any text,
  // and it becomes empty.
  for (size_t n = length; n > 0 && newLabel_[n - 1] == ' '; --n) newLabel_[n - 1] = '\0';
  return KV_OK;
}

KVRET CI_LABEL::Commit(uint8_t fsType) {
  if (partition_ == nullptr) return errorCode_;
  // SetNewLabel writes into newLabel_, so the text is passed from a copy; handing it newLabel_
  // itself would make memcpy overlap. Validation runs again because this type may differ from the
  // one checked when the text was stored.
  char typed[CI_LABEL_BUFFER];
  std::memcpy(typed, newLabel_, sizeof typed);
  const KVRET error = SetNewLabel(typed, fsType);
  return error != KV_OK ? error : Execute();
}

KVRET CI_LABEL::Execute() {
  if (partition_ == nullptr) return errorCode_;
  // The label as typed, by its own length.
  return partition_->GetFileSystem()->SetVolumeLabel(newLabel_, static_cast<int32_t>(strlen(newLabel_)), 0);
}

// ---- confirmation -----------------------------------------------------------------------------

const char* CiConfirmation::Init(const model::VPartition* partition) {
  // The string from CiConfirmLabel lives until the end of this statement, long enough for the
  // copy. Without a partition both label and caption become empty; what was typed so far is left
  // alone.
  CopyText(label, sizeof label, partition != nullptr ? CiConfirmLabel(*partition).c_str() : "");
  QJ_GUI* gui = QJ_GUI::Instance();
  CopyText(caption, sizeof caption, gui != nullptr && partition != nullptr ? gui->GetCaption(*partition) : "");
  return label;
}

// The typed text is cut at 254 bytes, just like the label, so an overlong label can still be
// matched.
KVRET CiConfirmation::SetTyped(const char* text) {
  CopyText(typed, sizeof typed, text);
  return KV_OK;
}

// ---- CI_FORMAT --------------------------------------------------------------------------------

CI_FORMAT::CI_FORMAT(uint8_t typeCode, CI_SELECTION* selection) : CI_LABEL(typeCode, selection) {
  confirm_.Init(partition_);
}

int CI_FORMAT::CanFormatAs(uint8_t fsType) const {
  return partition_ != nullptr ? partition_->GetFileSystem()->CanBecomeType(fsType) : 0;
}

KVRET CI_FORMAT::Commit(uint8_t fsType) {
  if (partition_ == nullptr) return errorCode_;
  // Execute takes no argument, so the type has to be stored before the bridge gets the command.
  targetType_ = fsType;
  kvUiBridge().RunCommand(this);
  return KV_OK;
}

KVRET CI_FORMAT::Execute() {
  if (partition_ == nullptr) return errorCode_;
  return partition_->Format(targetType_, newLabel_, static_cast<int32_t>(strlen(newLabel_)), 0);
}

// ---- CI_FORMAT_CONFIRM ------------------------------------------------------------------------

CI_FORMAT_CONFIRM::CI_FORMAT_CONFIRM(uint8_t typeCode, CI_SELECTION* selection) : CIBASE(typeCode, selection) {
  confirm_.Init(partition_);
}

// ---- CI_CREATE --------------------------------------------------------------------------------

CI_CREATE::CI_CREATE(uint8_t typeCode, CI_SELECTION* selection) : CI_LABEL(typeCode, selection) {
  if (errorCode_ != KV_OK) return;
  // Unmeasured, the command carries the code: its opener reports it and shows no dialog.
  errorCode_ = CiNewLimits(partition_, 0, &limits_);
  if (errorCode_ != KV_OK) return;
  // No letter yet: letter_ also starts at -1, which makes Refresh(true) below pick the lowest
  // allowed one.
  limits_->SetLetterIndex(-1);
  // Starts as FAT where the plan allows it, else as FST_NEW, and as a logical partition where that
  // is possible.
  limits_->SetType(limits_->CanSetType(model::FST_FAT) != 0 ? model::FST_FAT : model::FST_NEW, 1);
  primary_ = limits_->CanBeLogical() != 0 ? 0 : 1;
  limits_->SetKind(primary_ != 0 ? model::KIND_PRIMARY : model::KIND_LOGICAL);
  Refresh(true);
}

// Defined here because the header only forward-declares VLimits, and unique_ptr needs the full
// type to delete it.
CI_CREATE::~CI_CREATE() = default;

void CI_CREATE::Refresh(bool chooseLetter) {
  size_ = limits_->GetSize();
  minSize_ = limits_->GetMinSize();
  maxSize_ = limits_->GetMaxSize();
  sizeMB_ = QJ_GUI::SectorsToMB(size_);
  minSizeMB_ = QJ_GUI::SectorsToMB(minSize_);
  maxSizeMB_ = QJ_GUI::SectorsToMB(maxSize_);
  warning_ = static_cast<uint32_t>(limits_->GetWarning());
  if (!chooseLetter) return;
  limits_->GetAllowedLetters(allowed_);
  int count = 0, lowest = -1;
  for (int i = 0; i < 26; ++i) {
    if (allowed_[i] == 0) continue;
    if (lowest < 0) lowest = i;
    ++count;
  }
  if (count == 0) {
    letter_ = -1;
    return;
  }
  // A letter that is still allowed is kept. With indexes 2 and 4 allowed, 4 stays, while 3 is
  // replaced by 2. A single allowed letter is always taken.
  if (count == 1 || letter_ < 0 || letter_ > 25 || allowed_[letter_] == 0) {
    letter_ = lowest;
    limits_->SetLetterIndex(letter_);
  }
}

int CI_CREATE::CanCreateType(uint8_t fsType) const {
  return limits_ != nullptr ? limits_->CanSetType(fsType) : 0;
}

int CI_CREATE::CanBePrimary() const { return limits_ != nullptr ? limits_->CanBePrimary() : 0; }

int CI_CREATE::CanBeLogical() const { return limits_ != nullptr ? limits_->CanBeLogical() : 0; }

void CI_CREATE::SetPrimary(int32_t primary) {
  if (limits_ == nullptr) return;
  // Only 1 means primary; any other value makes the partition logical.
  limits_->SetKind(primary == 1 ? model::KIND_PRIMARY : model::KIND_LOGICAL);
  primary_ = primary == 1 ? 1 : 0;
  Refresh(true);
}

void CI_CREATE::SetFsType(uint8_t fsType) {
  if (limits_ == nullptr) return;
  limits_->SetType(fsType, 1);
  Refresh(true);
}

uint8_t CI_CREATE::GetFsType() const { return limits_ != nullptr ? limits_->GetType() : 0; }

void CI_CREATE::KeepPlace() {
  // The start was worked out for the old size, so a plan placed at the end has to be aligned
  // again.
  if (atEnd_ == 1)
    AlignToEnd();
  else
    Refresh(false);
}

void CI_CREATE::SetSizeMB(double mb, int remember) {
  mb = QJ_GUI::RoundMB(mb);
  if (limits_ == nullptr || mb == sizeMB_) return;
  limits_->SetSize(CiMbToSectors(mb), remember);
  KeepPlace();
}

void CI_CREATE::DecSize() {
  // CiSpinSize answers false without a plan, which keeps KeepPlace from using a null limits_.
  if (CiSpinSize(limits_.get(), size_, sizeMB_, minSize_, false, 1)) KeepPlace();
}

void CI_CREATE::IncSize() {
  if (CiSpinSize(limits_.get(), size_, sizeMB_, maxSize_, true, 1)) KeepPlace();
}

void CI_CREATE::AlignToEnd() {
  if (limits_ == nullptr) return;
  const uint32_t highest = limits_->GetHighestEnd(), size = limits_->GetSize();
  // With a highest end of 100000 and a size of 30000 the start is 70000. A size not below the
  // highest end gives 0 instead of wrapping.
  limits_->SetStart(highest > size ? highest - size : 0, 0);
  atEnd_ = 1;
  Refresh(false);
}

void CI_CREATE::AlignToStart() {
  if (limits_ == nullptr) return;
  limits_->SetStart(limits_->GetLowestStart(), 1);
  atEnd_ = 0;
  Refresh(false);
}

void CI_CREATE::SetDriveLetter(int32_t index) {
  if (limits_ == nullptr) return;
  limits_->SetLetterIndex(index);
  letter_ = index;
  // The letter just set must survive, so no new choice is made here; a later change of kind or
  // type replaces it if it is no longer allowed.
  Refresh(false);
}

KVRET CI_CREATE::Commit() {
  if (limits_ == nullptr) return CiNoPlan(errorCode_);
  kvUiBridge().RunCommand(this);
  SelectOwnPartition();
  // A logical partition made in a primary free space turns that free space into the
  // extended partition around it: the selection goes on to the new partition itself.
  if (limits_->GetType() == model::FST_EXTENDED || partition_->GetKind() != model::KIND_EXTENDED) return KV_OK;
  const model::VDrive* disk = partition_->GetDrive();
  for (size_t i = 0; i < disk->GetPartitionCount(); ++i) {
    const model::VPartition* p = disk->GetPartition(i);
    // The extended partition is skipped because the new logical one is wanted. Without a match the
    // selection stays as SelectOwnPartition left it.
    if (!p->IsFree() && p->GetKind() != model::KIND_EXTENDED && p->GetStart() == limits_->GetStart())
      selection_->partition = static_cast<int32_t>(i);
  }
  return KV_OK;
}

KVRET CI_CREATE::Execute() {
  if (limits_ == nullptr) return CiNoPlan(errorCode_);
  // The label goes in first, so a label the plan refuses stops the command before anything is
  // created.
  const KVRET ret = limits_->SetLabel(newLabel_, static_cast<uint32_t>(strlen(newLabel_)), 0);
  if (ret != KV_OK) return ret;
  return partition_->GetDrive()->CreatePartition(partition_, limits_.get());
}
