// The batch builder: collects the pending operations while the user edits, then writes them
// with a snapshot of the disks into the batch file.  The Add members take plain values (the
// identity and the new values), so that any caller can build a batch.
//
//   KVBatchMgrBuild build;
//   build.AddDelete(BatchIdentityOf(0, record));
//   build.AddDiskConfigChecks();
//   build.WriteBatchFile(GetBatchFileName().c_str());   // empties the builder
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_ops.h"

// One drive-letter remapping: the references to `oldLetter` are to name `newLetter` ('?': the
// letter a CD-ROM or removable drive of `kind` has when the mapper runs).
struct LetterMapping {
  char oldLetter, newLetter;
  int32_t kind;
  bool operator==(const LetterMapping&) const = default;
};

// The remappings in the order they must run so that no reference is rewritten twice: a
// remapping runs after every one that takes its new letter away (G->H, H->J runs H->J, G->H),
// and otherwise in the given order.  A remapping without a letter of its own yet ('?') takes
// nothing away.  A cycle goes through a free letter T, one no drive and no remapping uses (from
// Z down to D): the swap C->D, D->C runs C->T, D->C, T->D.  False (and `ordered` incomplete)
// when no free letter is left; std::bad_alloc when out of memory.
bool OrderLetterMappings(const std::vector<LetterMapping>& mappings,
                         std::vector<LetterMapping>* ordered);

class KVBatchMgrBuild : public KVBatchRecords {
 public:
  KVBatchMgrBuild() = default;
  virtual ~KVBatchMgrBuild() = default;

  // The identity of an engine record of disk `disk`; then the lock test (1 when the volume
  // could be locked or needs no lock; a failure sets the reboot-needed flag).
  int GetUniqueIDAndTestLock(uint16_t disk, KVPARTITION* partition, UniqueIDParams* id);
  void GetUniqueIDNoLock(uint16_t disk, const KVPARTITION* partition, UniqueIDParams* id);
  // The lock test runs unless the conversion is FAT to NTFS.
  void GetUniqueIDForConvert(uint16_t disk, KVPARTITION* partition, UniqueIDParams* id,
                             uint8_t targetClass);

  // Each appends one record and returns 1.
  int AddCreate(const UniqueIDParams& freeRegion, uint32_t start, uint32_t count,
                int32_t partitionClass, uint8_t type, uint8_t fsClass, char letter,
                const std::string& label);
  int AddDelete(const UniqueIDParams& id);
  int AddHide(const UniqueIDParams& id);
  int AddUnHide(const UniqueIDParams& id, char letter);
  int AddChangeDriveLetter(const UniqueIDParams& id, char newLetter);
  int AddSetActive(const UniqueIDParams& id);
  int AddSetVolLabel(const UniqueIDParams& id, const std::string& label);
  int AddBadSectorRetest(const UniqueIDParams& id);
  int AddAdjust(const UniqueIDParams& id, uint32_t newStart, uint32_t newCount);
  int AddFATAdjust(const UniqueIDParams& id, uint32_t newStart, uint32_t newCount,
                   uint32_t clusterBytes, uint8_t fatType, uint32_t rootEntries);
  // A move that keeps the size (`id`: the partition before it; `newCount`: its size) folded
  // into the operation recorded last, when that one is a move of the same partition (the same
  // model id) that kept the size too: the recorded move then goes to `newStart` at once.  1
  // when it was folded; 0, nothing changed, when the caller records the move itself.
  int MergeMove(const UniqueIDParams& id, uint32_t newStart, uint32_t newCount);
  int AddFormat(const UniqueIDParams& id, uint8_t fsClass, const std::string& label, char letter);
  int AddCopy(const UniqueIDParams& source, uint16_t targetDisk, uint32_t targetStart,
              uint32_t targetEnd, char letter);
  int AddConvertTo(const UniqueIDParams& id, uint8_t targetClass);

  // Records a remapping; the list is kept in the order the remappings must run, whatever
  // the order they were recorded in: a remapping runs after every one that takes its new
  // letter away (so G->H, H->J is written H->J, G->H, and a chain D->E, F->G, E->F is written
  // F->G, E->F, D->E), and otherwise in recording order.  A remapping without a letter of its
  // own yet ('?', a CD-ROM or removable drive) takes nothing away.  A cycle goes through a
  // free letter T: the swap C->D, D->C is written C->T, D->C, T->D.  1, or 0 (nothing
  // recorded) when out of memory or of letters.
  int AddTesselor(char oldLetter, char newLetter, int32_t kind);
  int SetTSCheck(const std::string& text);
  // Deletes the last operation (the CREATE a delete of the same partition cancels).  0.
  int RemoveLastOperation();
  // The snapshot of every record of every disk; 0 or the disk chain's code.
  KVRET AddDiskConfigChecks();
  // Writes the file; 0, 600 or 601.  The lists are empty afterwards in every case.
  KVRET WriteBatchFile(const char* path);

  // Deletes every record and remapping; the lists are empty afterwards.
  void FreeLists();

  int HasOperations() const { return opHead_ != nullptr ? 1 : 0; }
  int GetOperationCount() const;
  const KVBatchOperation* FirstOperation() const { return opHead_; }
  // The operation recorded last; null.
  KVBatchOperation* LastOperation() { return opTail_; }
  const KVBatchTesselor* FirstTesselor() const { return tsHead_; }
  int IsRebootNeeded() const { return rebootNeeded_; }
  void ClearRebootNeeded() { rebootNeeded_ = 0; }

  // enStartEngine and enStopEngine, arguments passed on unchanged.
  KVRET StartEngine(uint32_t mode, const char* commandLine, int32_t argc, char** argv,
                    uint32_t* status);
  KVRET StopEngine();

 private:
  int Append(KVBatchOperation* op);
  // The run order of the recorded remappings as a new list; false when out of memory or of
  // free letters (the list made so far is the caller's to delete).
  bool OrderTesselors(KVBatchTesselor*& head, KVBatchTesselor*& tail) const;
  // 1 when the volume could be locked or needs no lock.
  int LockTest(KVPARTITION* partition);

  int32_t rebootNeeded_ = 0;
  std::vector<LetterMapping> mappings_;   // as recorded
};
