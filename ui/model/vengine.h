// The root of the user interface's model of the disks: one VDrive per disk, the batch
// builder that collects the pending operations.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/kvcodes.h"
#include "ui/model/vdrive.h"

class PREFERENCES;

namespace model {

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

  size_t GetDriveCount() const { return drives_.size(); }
  VDrive* GetDrive(size_t i) const;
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
  void AssignLetters();
  int GetLetteredAtScan() const { return letteredAtScan_; }
  KVBatchMgrBuild* GetBuilder() const { return builder_.get(); }
  int32_t GetDriveType(char letter) const;

 private:
  std::vector<std::unique_ptr<VDrive>> drives_;
  std::unique_ptr<KVBatchMgrBuild> builder_;
  uint32_t takenLetters_ = 0;
  int32_t driveTypes_[26] = {};
  int32_t nextId_ = 1;
  int32_t inaccessibleShown_ = 0;
  int32_t letteredAtScan_ = 0;
};

}  // namespace model
