// One partition or one free space of a drive in the disk model.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/batch/kvbatch_ops.h"
#include "engine/kvcodes.h"
#include "engine/kvpart.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vgeometry.h"

namespace model {

class VDrive;
class VLimits;

// Partition kinds; free spaces are primary or logical.
constexpr int32_t KIND_PRIMARY = 1;
constexpr int32_t KIND_EXTENDED = 2;
constexpr int32_t KIND_LOGICAL = 4;

constexpr int16_t NO_SLOT = -1;

// Partition-level allowed operations.
constexpr uint32_t ALLOW_CREATE = 0x4000000;
constexpr uint32_t ALLOW_DELETE = 0x2000000;
constexpr uint32_t ALLOW_UNHIDE = 0x80000;
constexpr uint32_t ALLOW_HIDE = 0x40000;
constexpr uint32_t ALLOW_SET_ACTIVE = 0x200000;

// Classes of the user interface (colours and type texts).
enum : int {
  CLASS_FAT = 1,
  CLASS_NTFS = 2,
  CLASS_HPFS = 3,
  CLASS_UNFORMATTED = 4,
  CLASS_FREE = 5,
  CLASS_BOOT_MANAGER = 6,
  CLASS_EXTENDED = 8,
  CLASS_EXT2 = 10,
  CLASS_BAD_TABLE = 11,
  CLASS_OTHER = 12,
  CLASS_NETWARE = 13,
};

bool IsHiddenTypeByte(uint8_t type);
uint8_t HiddenVariant(uint8_t type);
uint8_t VisibleVariant(uint8_t type);
// The display name of a type byte ("Type %02x" for bytes without a name).
const char* TypeByteName(uint8_t type);

class VPartition {
 public:
  VPartition(VDrive* drive, int16_t slot, std::unique_ptr<VMbrEntry> entry, int32_t kind,
             int32_t modelOnly);
  ~VPartition();
  VPartition(const VPartition&) = delete;
  VPartition& operator=(const VPartition&) = delete;

  // Keeps the engine record and makes the file system from it.
  KVRET Attach(KVPARTITION* record);
  // A free space: file system of type 3, no letter.
  KVRET InitFree();
  KVRET MakeFileSystem(uint8_t type, char letter, const char* label, int32_t labelLength,
                       int32_t labelType);
  // A plan for this partition (mode 1 create, 2 change, 0 by its kind); an error when the
  // file system cannot be measured.
  KVRET NewLimits(int32_t mode, std::unique_ptr<VLimits>* out);

  // Resize and move: the plan goes into the model and one ADJUST (ADJUST_FAT for FAT) is
  // recorded; a second pure move of the same partition only moves the first.
  KVRET ApplyLimits(VLimits* limits, int rebuildFree);
  // The plan's geometry, sizes, type and label; `hide` hides the result.
  KVRET ApplyLimitsToModel(VLimits* limits, int hide);
  KVRET ApplyGeometry(VLimits* limits);
  KVRET SetType(uint8_t type, const char* label, int32_t labelLength, int32_t labelType);
  KVRET Convert(uint8_t type);
  KVRET Format(uint8_t type, const char* label, int32_t labelLength, int32_t labelType);
  // With `record` 0 the model changes and nothing is recorded.
  KVRET Hide(int record);
  KVRET Unhide(int record);
  KVRET SetActive(int record);
  // The partition as the batch identifies it (the model's view, its id included).
  UniqueIDParams GetIdentity() const;
  void SetKind(int32_t kind) { kind_ = kind; }
  void UpdateLeadGap();
  void MarkChanged() {
    modelOnly_ = 1;
    record_ = nullptr;
  }

  VDrive* GetDrive() const { return drive_; }
  KVPARTITION* GetRecord() const { return record_; }
  int16_t GetSlot() const { return slot_; }
  void SetSlot(int16_t slot) { slot_ = slot; }
  VMbrEntry& Entry() { return *entry_; }
  const VMbrEntry& Entry() const { return *entry_; }
  VFileSystem* GetFileSystem() const { return fs_.get(); }
  int32_t GetKind() const { return kind_; }
  uint32_t GetAllowed() const { return allowed_; }
  int32_t IsModelOnly() const { return modelOnly_; }
  int32_t GetId() const { return id_; }
  uint32_t GetStart() const { return entry_->GetStart(); }
  uint32_t GetSize() const { return entry_->GetCount(); }
  uint64_t GetEnd() const { return entry_->GetEnd(); }
  bool IsFree() const { return fs_ != nullptr && fs_->GetType() == FST_FREE; }
  bool IsActive() const { return entry_->IsActive(); }

  VPartition* GetPrev() const { return prev_; }
  VPartition* GetNext() const { return next_; }
  void Link(VPartition* prev, VPartition* next) {
    prev_ = prev;
    next_ = next;
  }

  bool IsHidden() const { return IsHiddenTypeByte(entry_->GetType()); }
  const char* GetTypeName() const;
  int GetFsClass() const;
  int IsNativeToOs(uint32_t osMask) const;
  int CanHoldCopyOf(const VPartition& source) const;
  int CanLockVolume() const;
  uint32_t GetLowestStart(int inner) const;
  uint64_t GetHighestEnd(int inner) const;
  uint32_t GetFirstCylinderRest() const { return leadGap_; }
  uint32_t GetCylinderOffset() const;
  void UpdateAllowedOps();

 private:
  // Replaces the file system by a new one of `type`; on an error the old one stays.
  KVRET ReplaceFileSystem(uint8_t type, char letter, const char* label, int32_t labelLength,
                          int32_t labelType);
  // Moves, resizes or deletes the extended partition around this primary plan.
  KVRET FitExtendedAround(VLimits* limits, bool kindChanged);

  VDrive* drive_;
  KVPARTITION* record_ = nullptr;
  int16_t slot_;
  std::unique_ptr<VMbrEntry> entry_;
  std::unique_ptr<VFileSystem> fs_;
  int32_t kind_;
  uint32_t allowed_ = 0;
  int32_t modelOnly_;
  uint32_t leadGap_ = 0;
  int32_t id_;
  VPartition* prev_ = nullptr;
  VPartition* next_ = nullptr;
};

}  // namespace model
