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

// Gives the partition `letter` (none: the rule decides) and letters every partition again.
inline void GiveLetter(VPartition* partition, char letter) {
  if (letter >= 'A' && letter <= 'Z' && !partition->IsHidden())
    partition->GetFileSystem()->SetDriveLetter(letter);
  partition->GetDrive()->GetEngine()->AssignLetters();
}

// Takes the partition's letter away and letters every partition again.
inline void TakeLetter(VPartition* partition) {
  partition->GetFileSystem()->SetDriveLetter(NO_LETTER);
  partition->GetDrive()->GetEngine()->AssignLetters();
}

// Drops the operations recorded after the first `count` (an edit that failed half-way).
inline void DropOperationsAfter(KVBatchMgrBuild* builder, int count) {
  while (builder->GetOperationCount() > count) builder->RemoveLastOperation();
}

}  // namespace model
