// The root of the user interface's model of the disks: one VDrive per disk, the batch
// builder that collects the pending operations.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/kvcodes.h"
#include "ui/model/vdrive.h"

class PREFERENCES;

namespace model {

class VLimits;

inline bool IsDriveLetter(char letter) { return letter >= 'A' && letter <= 'Z'; }

// One partition in a letter order, with the letter it had when the order was built.
struct VDriveLetterUnit {
  VPartition* partition = nullptr;
  char letter = NO_LETTER;
};

// One of the three passes of the letter order; lives for one letter computation.
class VDriveLetterUnitList {
 public:
  void Append(VPartition* partition);
  void Remove(const VPartition* partition);
  void Clear() { units_.clear(); }
  const std::vector<VDriveLetterUnit>& Units() const { return units_; }

 private:
  std::vector<VDriveLetterUnit> units_;
};

// The letter order: 0 the first primary of each disk, 1 the logical partitions, 2 the other
// primaries.
struct VDriveLetterList {
  VDriveLetterUnitList lists[3];
};

// Called when the pending operations are discarded (VEngine::Clear), by whatever keeps
// something for them above the model: the UI bridge (ui/model/bridge_ui.h) installs it.
using VDiscardHandler = void (*)();
void SetPendingDiscardedHandler(VDiscardHandler handler);

class VEngine {
 public:
  VEngine();
  ~VEngine();
  VEngine(const VEngine&) = delete;
  VEngine& operator=(const VEngine&) = delete;

  // Creates the builder (3 when that fails) and starts the engine with the arguments
  // unchanged (the whole command line).
  KVRET StartEngine(uint32_t mode, const char* commandLine, int32_t argc, char** argv,
                    uint32_t* status);
  // Builds the model from the engine's disk records; 0, 3 or 127.
  KVRET ScanDisks(int checkNetwork);
  KVRET Clear();
  // How many times the model was built: a model object seen before and after a call belongs
  // to the same model when the count did not change.
  uint32_t GetScanCount() const { return scanCount_; }

  size_t GetDriveCount() const { return drives_.size(); }
  VDrive* GetDrive(size_t i) const;
  // The number of pending operations (0: nothing to apply).
  int GetPendingCount() const;
  int CanCommitLive() const;
  void UpdateAllowedOps();
  KVRET ReadPreferences();
  PREFERENCES* GetPreferences() const;
  KVRET IsFat32Supported(int* out) const;
  uint32_t GetOsMask() const;
  VPartition* FirstPartition() const;
  VPartition* NextPartition(const VPartition* p) const;
  uint32_t GetLargestFreeSpace(int skipReadOnly) const;
  int32_t NextPartitionId() { return nextId_++; }
  int CountLetteredPartitions() const;
  int GetLetteredAtScan() const { return letteredAtScan_; }
  KVBatchMgrBuild* GetBuilder() const { return builder_.get(); }
  int32_t GetDriveType(char letter) const;
  // The type the system reported for the letter when the model was made, whatever the
  // simulation gave or took since.
  int32_t GetReportedDriveType(char letter) const;
  uint32_t GetTakenLetters() const { return takenLetters_; }

  // Writes the batch file, then runs it at once or hands it to the MS-DOS-mode restart, and
  // rebuilds the model from the disks; 0, 7 (cancelled) or the first error.  When a file the
  // apply must write before the disks cannot be written (the batch file, and for the
  // MS-DOS-mode run the parameter file; on Windows 95 the MS-DOS-mode shortcut must be there),
  // or an operation would write on a read-only disk, nothing is written, the edits stay
  // pending and the code's cause says why (kvTakeErrorCause).
  KVRET ApplyChanges();
  // That check alone: 0, ERR_BATCH_CREATE, ERR_CANNOT_OPEN_SCRIPT or ERR_CANNOT_CREATE_PROCESS.
  KVRET CheckApplyFiles(const std::string& batchPath, bool dosMode) const;
  // 0, or ERR_DRIVE_READ_ONLY when a pending operation would write on a read-only disk (the
  // cause names it): Apply never starts on one.
  KVRET CheckWritableDrives() const;
  // The disk model's restart-needed flag: set once an apply told that drive letters need a
  // restart (853); it stays set for the rest of the run.
  bool RestartNeeded() const { return inaccessibleShown_ != 0; }

  // The Windows 9x drive-letter simulation: the letter each partition gets once the pending
  // changes are applied.
  void AssignLetters();
  // The three passes over every partition; `limits` plans the partition it was made for.
  void BuildLetterOrder(VDriveLetterList& lists, uint32_t osMask, const VLimits* limits) const;
  // out[i] is 1 when letter 'A' + i may be given to the partition (or to its plan).
  void GetSelectableLetters(uint8_t out[26], const VPartition* partition, const VLimits* limits) const;
  char GetFirstSelectableLetter(const VPartition* partition) const;
  void AssignLetter(VPartition* partition, char letter);
  void ReleaseLetter(char letter, VFileSystem* fileSystem);
  int LetterCountChanged() const { return CountLetteredPartitions() != letteredAtScan_ ? 1 : 0; }
  // 127 when a partition holds the letter of a network drive, else 0.
  KVRET CheckNetworkLetterConflict() const;
  int OsSupportsType(uint8_t mbrType, uint8_t fsType) const;

  // The drive-letter mapper.
  int HasSetActive() const;
  int HasOnlyFatPartitions() const;
  // 1 when letters move; with `record` the remappings go to the builder.
  int CollectLetterChanges(int record);
  int OfferTesselor();
  char GetNewLetter(char letter) const;
  std::string GetTesselorPath(int translate) const;
  // Registers the mapper to run once at the next start of Windows; 0 or the registry's
  // error as an engine code.
  KVRET BatchManager() const;

 private:
  std::vector<std::unique_ptr<VDrive>> drives_;
  std::unique_ptr<KVBatchMgrBuild> builder_;
  uint32_t takenLetters_ = 0;
  int32_t driveTypes_[26] = {};
  int32_t reportedTypes_[26] = {};
  int32_t nextId_ = 1;
  int32_t inaccessibleShown_ = 0;
  int32_t letteredAtScan_ = 0;
  uint32_t scanCount_ = 0;
};

}  // namespace model
