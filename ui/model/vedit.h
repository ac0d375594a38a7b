// What the edits of the model share: the builder they record into, the lock test they run
// once an edit is certain, and the letter simulation they re-run after a change.
#pragma once
#include <cstdint>

#include "engine/batch/kvbatch_build.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vpartition.h"

namespace model {

inline KVBatchMgrBuild* BuilderOf(const VPartition* partition) {
  return partition->GetDrive()->GetEngine()->GetBuilder();
}

// The lock test of the volume behind `record` (none for a partition made by the model).  It
// runs only once the edit is certain: a failed test asks for the restart for good.
inline void TestVolumeLock(KVBatchMgrBuild* builder, uint16_t disk, KVPARTITION* record) {
  UniqueIDParams scratch;
  builder->GetUniqueIDAndTestLock(disk, record, &scratch);
}

// Gives the partition `letter` through the letter simulation (no letter: the first one the
// partition may take).
inline void GiveLetter(VPartition* partition, char letter) {
  VEngine* engine = partition->GetDrive()->GetEngine();
  if (letter < 'A' || letter > 'Z') letter = engine->GetFirstSelectableLetter(partition);
  engine->AssignLetter(partition, letter);
}

// Releases the partition's letter; the partition is left without one.
inline void TakeLetter(VPartition* partition) {
  VFileSystem* fs = partition->GetFileSystem();
  partition->GetDrive()->GetEngine()->ReleaseLetter(fs->GetDriveLetter(), fs);
  fs->SetDriveLetter(NO_LETTER);
}

// Drops the operations recorded after the first `count` (an edit that failed half-way).
inline void DropOperationsAfter(KVBatchMgrBuild* builder, int count) {
  while (builder->GetOperationCount() > count) builder->RemoveLastOperation();
}

}  // namespace model
