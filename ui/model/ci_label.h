// The label command and the two commands that carry a new label: Format and Create; plus the
// confirmation that guards a format (the user retypes the volume's label).
#pragma once
#include <cstdint>
#include <memory>

#include "ui/model/cibase.h"

namespace model {
class VLimits;
}

// Longest labels: NTFS, Linux Ext2, every other type.
constexpr uint32_t CI_LABEL_MAX_NTFS = 32;
constexpr uint32_t CI_LABEL_MAX_EXT2 = 16;
constexpr uint32_t CI_LABEL_MAX_OTHER = 11;
constexpr size_t CI_LABEL_BUFFER = 256;
constexpr size_t CI_TEXT_BUFFER = 255;

class CI_LABEL : public CIBASE {
 public:
  CI_LABEL(uint8_t typeCode, CI_SELECTION* selection);
  ~CI_LABEL() override = default;

  // Sets the new label on the partition's file system in the model (recorded for the batch).
  KVRET Execute() override;
  // The stored new label validated for `fsType`, then executed at once (no bridge).
  KVRET Commit(uint8_t fsType);

  const char* GetLabel() const { return label_; }
  const char* GetNewLabel() const { return newLabel_; }
  // Stores `text` as the new label and validates it for `fsType` (0: the partition's own
  // type): 971 too long, 973 leading space (before 971), 972 a character a FAT-style label
  // may not hold.  Valid labels lose their trailing spaces; rejected ones stay as typed.
  KVRET SetNewLabel(const char* text, uint8_t fsType);

 protected:
  uint8_t OwnType(uint8_t fsType) const;

  char label_[CI_LABEL_BUFFER] = {};
  char newLabel_[CI_LABEL_BUFFER] = {};
};

// The label the user retypes, what was typed, and the partition's caption.
struct CiConfirmation {
  char label[CI_TEXT_BUFFER] = {};
  char typed[CI_TEXT_BUFFER] = {};
  char caption[CI_TEXT_BUFFER] = {};

  // Takes the partition's confirmation label and caption; the label.
  const char* Init(const model::VPartition* partition);
  KVRET SetTyped(const char* text);
  // 968 when the typed text differs from the label other than in case.
  KVRET Check() const { return CiCheckConfirmText(typed, label); }
};

class CI_FORMAT : public CI_LABEL {
 public:
  CI_FORMAT(uint8_t typeCode, CI_SELECTION* selection);

  // Formats the partition in the model as the target type with the new label.
  KVRET Execute() override;
  // Stores the target type and hands the command to the bridge; 0.
  KVRET Commit(uint8_t fsType);

  const char* InitConfirmLabel() { return confirm_.Init(partition_); }
  KVRET SetConfirmText(const char* text) { return confirm_.SetTyped(text); }
  KVRET CheckConfirmText() const { return confirm_.Check(); }
  const char* GetCaption() const { return confirm_.caption; }
  int CanFormatAs(uint8_t fsType) const;
  uint8_t GetTargetType() const { return targetType_; }

 private:
  CiConfirmation confirm_;
  uint8_t targetType_ = 0;
};

// The retyped-label check of a format without the format itself.
class CI_FORMAT_CONFIRM : public CIBASE {
 public:
  CI_FORMAT_CONFIRM(uint8_t typeCode, CI_SELECTION* selection);

  const char* InitConfirmLabel() { return confirm_.Init(partition_); }
  KVRET SetConfirmText(const char* text) { return confirm_.SetTyped(text); }
  KVRET CheckConfirmText() const { return confirm_.Check(); }
  const char* GetCaption() const { return confirm_.caption; }

 private:
  CiConfirmation confirm_;
};

// A new partition in the selected free space.
class CI_CREATE : public CI_LABEL {
 public:
  CI_CREATE(uint8_t typeCode, CI_SELECTION* selection);
  ~CI_CREATE() override;

  // Puts the new label into the plan and creates the partition in the model.
  KVRET Execute() override;
  // Hands the command to the bridge and selects the command's partition; 0.
  KVRET Commit();

  int CanCreateType(uint8_t fsType) const;
  int CanBePrimary() const;
  int CanBeLogical() const;
  void SetPrimary(int32_t primary);
  void SetFsType(uint8_t fsType);
  uint8_t GetFsType() const;
  void SetSizeMB(double mb, int remember);
  void DecSize();
  void IncSize();
  void AlignToEnd();
  void AlignToStart();
  void SetDriveLetter(int32_t index);
  uint32_t GetWarning() const { return warning_; }

  double GetSizeMB() const { return sizeMB_; }
  double GetMinSizeMB() const { return minSizeMB_; }
  double GetMaxSizeMB() const { return maxSizeMB_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetMinSize() const { return minSize_; }
  uint32_t GetMaxSize() const { return maxSize_; }
  int32_t IsPrimary() const { return primary_; }
  int32_t GetChosenLetter() const { return letter_; }
  const uint8_t* GetAllowedLetters() const { return allowed_; }
  int32_t IsAtEnd() const { return atEnd_; }
  model::VLimits* GetLimits() const { return limits_.get(); }

 private:
  void Refresh(bool chooseLetter);
  // After a size change: back to the end of the free space when the plan sits there.
  void KeepPlace();

  std::unique_ptr<model::VLimits> limits_;
  uint8_t allowed_[26] = {};
  double minSizeMB_ = 0, maxSizeMB_ = 0, sizeMB_ = 0;
  uint32_t minSize_ = 0, maxSize_ = 0, size_ = 0;
  uint32_t warning_ = 0;
  int32_t primary_ = 0;
  int32_t letter_ = -1;
  int32_t atEnd_ = 0;
};
