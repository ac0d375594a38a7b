// The command objects of the operations that change one partition, a partition's place in the
// table or the whole batch: delete, root-directory resize, conversion, copy, hide and unhide,
// set active, bad-sector retest, check, apply and drive-letter change.  Each one validates in
// its commit, asks what belongs to the operation, and makes its one model edit in Execute.
//
// Commits that go through the UI bridge return 0 once the object is handed over (the bridge
// reports Execute's errors); hide, unhide and set active execute at once and return the
// model's code; delete is run by its opener through ExecuteNow.  An object whose construction
// failed (its error code is not 0) is never handed over nor executed: its commit returns that
// code.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ui/model/cibase.h"

namespace model {
class VLimits;
class VFatLimits;
}  // namespace model

// The edit object of the partition as it is now (VPartition::NewLimits); on an error none.
// A command that cannot measure its partition keeps that error as its own, so that its
// opener reports it instead of showing the dialog.
KVRET CiMeasure(model::VPartition& partition, std::unique_ptr<model::VLimits>* limits);

// The target index of a copy that has none.
constexpr int32_t CI_NO_TARGET = 200;
// The class GetActiveFsClass answers when disk 0 has no active primary partition.
constexpr uint8_t CI_NO_ACTIVE_CLASS = 12;

class CI_DELETE : public CIBASE {
 public:
  explicit CI_DELETE(uint8_t typeCode, CI_SELECTION* selection);
  KVRET Execute() override;

  // The label the user must type: the volume label, or the stand-in for an empty one.
  const std::string& InitConfirmLabel();
  // 968 when `typed` is not the confirmation label (case ignored), else 0.
  KVRET CheckConfirmText(const std::string& typed);
  const std::string& GetCaption() const { return caption_; }
  const std::string& GetConfirmLabel() const { return confirmLabel_; }

 private:
  std::string confirmLabel_;
  std::string typed_;
  std::string caption_;
};

class CI_RESIZE_ROOT : public CIBASE {
 public:
  explicit CI_RESIZE_ROOT(uint8_t typeCode, CI_SELECTION* selection);
  ~CI_RESIZE_ROOT() override;
  KVRET Execute() override;

  uint32_t GetUsedEntries() const;
  // The planned root capacity in entries (0 for FAT32 and for other file systems).
  uint32_t GetEntries() const;
  void SetEntries(uint32_t entries);
  uint32_t GetEntriesStep() const;
  uint32_t GetMaxEntries() const;
  uint32_t GetMinEntries() const;
  // 952 when the capacity is the one at construction; else the bridge, 0.
  KVRET Commit();

 private:
  model::VFatLimits* Fat() const;

  std::unique_ptr<model::VLimits> limits_;
  uint32_t initialEntries_ = 0;
};

class CI_CONVERT : public CIBASE {
 public:
  CI_CONVERT(uint8_t target, uint8_t typeCode, CI_SELECTION* selection);
  KVRET Execute() override;
  KVRET Commit();
  uint8_t GetTarget() const { return target_; }

 private:
  uint8_t target_;
};

class CI_COPY : public CIBASE {
 public:
  explicit CI_COPY(uint8_t typeCode, CI_SELECTION* selection);
  KVRET Execute() override;

  // The first place on the disk from `start` upward, then from 0, that can take the copy;
  // CI_NO_TARGET when none (or no such disk).
  int32_t FindNextTarget(int32_t drive, int32_t start) const;
  // The same downward from `start`, then from the last entry down to start + 1.
  int32_t FindPrevTarget(int32_t drive, int32_t start) const;
  int32_t GetTargetDrive() const { return targetDrive_; }
  void SetTargetDrive(int32_t drive);
  int32_t GetTargetIndex() const { return targetIndex_; }
  void SetTargetIndex(int32_t index) { targetIndex_ = index; }
  std::string GetSourceCaption() const;
  // Nothing and 0 when there is no target or the place can no longer take the copy; else
  // the bridge, 0.
  KVRET Commit();
  // The target resolved by the last commit (null before).
  model::VPartition* GetTarget() const { return target_; }

 private:
  // The entry at (target disk, target index) when it can still take the copy, else null.
  model::VPartition* SuitableTarget() const;

  model::VPartition* target_ = nullptr;
  int32_t targetDrive_ = 0;
  int32_t targetIndex_ = 0;
};

class CI_SET_ACTIVE : public CIBASE {
 public:
  explicit CI_SET_ACTIVE(uint8_t typeCode, CI_SELECTION* selection);
  KVRET Execute() override;
  KVRET Commit() { return errorCode_ != KV_OK ? errorCode_ : Execute(); }

  // The caption of the disk's active primary partition; empty when it has none.
  std::string GetActiveCaption(int32_t drive) const;
  std::string GetCaption() const;
  // The class of disk 0's active primary partition; CI_NO_ACTIVE_CLASS when none.
  uint8_t GetActiveFsClass() const;
};

// The commands without fields of their own.
class CI_HIDE : public CIBASE {
 public:
  using CIBASE::CIBASE;
  KVRET Execute() override;
  KVRET Commit() { return errorCode_ != KV_OK ? errorCode_ : Execute(); }
};

class CI_UNHIDE : public CIBASE {
 public:
  using CIBASE::CIBASE;
  KVRET Execute() override;
  KVRET Commit() { return errorCode_ != KV_OK ? errorCode_ : Execute(); }
};

class CI_RETEST : public CIBASE {
 public:
  using CIBASE::CIBASE;
  KVRET Execute() override;
  KVRET Commit();
};

class CI_CHECK : public CIBASE {
 public:
  using CIBASE::CIBASE;
  KVRET Execute() override;
  KVRET Commit();
};

// Apply: every pending operation of the engine the selection belongs to.
class CI_BATCH : public CIBASE {
 public:
  using CIBASE::CIBASE;
  KVRET Execute() override;
  KVRET Commit();
};

class CI_CHGDRVLET : public CIBASE {
 public:
  explicit CI_CHGDRVLET(uint8_t typeCode, CI_SELECTION* selection);
  ~CI_CHGDRVLET() override;
  KVRET Execute() override;

  // Flags of the 26 letters (index 0 = A) the partition may take, its own included.
  const uint8_t* GetAllowedLetters() const { return allowed_; }
  // The letter index at construction, -1 when the partition had none.
  int32_t GetInitialLetter() const { return initialLetter_; }
  int32_t GetNewLetter() const { return newLetter_; }
  // Chooses a letter index; one outside the allowed letters is ignored.
  void SetLetter(int32_t index);
  // 952 when the chosen letter is the one at construction; else the bridge, 0.
  KVRET Commit();

 private:
  std::unique_ptr<model::VLimits> limits_;
  uint8_t allowed_[26] = {};
  int32_t newLetter_ = -1;
  int32_t initialLetter_ = -1;
};
