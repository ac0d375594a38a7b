// The batch builder.
#include "engine/batch/kvbatch_build.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/batch/drvlet.h"
#include "engine/enapi.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/winfile.h"


// Collects partition operations in memory and writes them out as a batch file. Each Add method
// wraps its arguments in a record, and Append links it at the tail, so the operations are written
// in the order they were added. Drive-letter remappings are kept apart in mappings_, and their
// chain is rebuilt in a workable order whenever one is added. WriteBatchFile writes checks,
// operations and remappings, then empties the lists even after an error. Along the way, LockTest
// sets rebootNeeded_ when a volume with a letter cannot be opened or locked.
int KVBatchMgrBuild::LockTest(KVPARTITION* partition) {
  // Without a partition or a drive letter there is no volume to try, so the test counts as passed.
  if (partition == nullptr || partition->letter == NO_LETTER) return 1;
  KVHANDLE handle = 0;
  int passed = 0;
  if (kvLogOpen(partition, &handle) == KV_OK) {
    if (kvLogLock(handle) == KV_OK) {
      // The lock is only a trial and is given back at once; the volume is not held until the batch
      // runs.
      kvLogUnlock(handle, 0);
      passed = 1;
    }
    kvLogClose(handle);
  }
  // Set here but not cleared by a later success, so one failed volume is enough to keep it set.
  if (!passed) rebootNeeded_ = 1;
  return passed;
}

// The identity is filled in whether or not the lock test passes; the return value speaks only of
// the lock.
int KVBatchMgrBuild::GetUniqueIDAndTestLock(uint16_t disk, KVPARTITION* partition,
                                            UniqueIDParams* id) {
  GetUniqueIDNoLock(disk, partition, id);
  return LockTest(partition);
}

// A null partition gives a value-initialised identity.
void KVBatchMgrBuild::GetUniqueIDNoLock(uint16_t disk, const KVPARTITION* partition,
                                        UniqueIDParams* id) {
  *id = partition != nullptr ? BatchIdentityOf(disk, partition) : UniqueIDParams{};
}

void KVBatchMgrBuild::GetUniqueIDForConvert(uint16_t disk, KVPARTITION* partition,
                                            UniqueIDParams* id, uint8_t targetClass) {
  // The identity must come first, because its OFSTyp selects the conversion looked up next. The
  // lock result is not returned; it shows only in rebootNeeded_.
  GetUniqueIDNoLock(disk, partition, id);
  if (enConversionLocksVolume(enFindConversion(id->OFSTyp, targetClass))) LockTest(partition);
}

// Takes over the record. The Add methods pass the result of a nothrow new directly, so null here
// means no memory and becomes their 0.
int KVBatchMgrBuild::Append(KVBatchOperation* op) {
  if (op == nullptr) return 0;
  if (opTail_ != nullptr) opTail_->next = op;
  else opHead_ = op;
  opTail_ = op;
  return 1;
}

// Callers give a sector count, but the record takes an end one past the last sector: start 2048
// and count 4096 are stored as 2048 and 6144. AddAdjust and AddFATAdjust convert in the same way.
int KVBatchMgrBuild::AddCreate(const UniqueIDParams& freeRegion, uint32_t start, uint32_t count,
                               int32_t partitionClass, uint8_t type, uint8_t fsClass, char letter,
                               const std::string& label) {
  return Append(new (std::nothrow) KVBatchCreate(freeRegion, start, start + count,
                                                 partitionClass, type, fsClass, letter, label));
}
int KVBatchMgrBuild::AddDelete(const UniqueIDParams& id) {
  return Append(new (std::nothrow) KVBatchDelete(id));
}
int KVBatchMgrBuild::AddHide(const UniqueIDParams& id) {
  return Append(new (std::nothrow) KVBatchHide(id));
}
int KVBatchMgrBuild::AddUnHide(const UniqueIDParams& id, char letter) {
  return Append(new (std::nothrow) KVBatchUnHide(id, letter));
}
int KVBatchMgrBuild::AddChangeDriveLetter(const UniqueIDParams& id, char newLetter) {
  return Append(new (std::nothrow) KVBatchChangeDriveLetter(id, newLetter));
}
int KVBatchMgrBuild::AddSetActive(const UniqueIDParams& id) {
  return Append(new (std::nothrow) KVBatchSetActive(id));
}
int KVBatchMgrBuild::AddSetVolLabel(const UniqueIDParams& id, const std::string& label) {
  return Append(new (std::nothrow) KVBatchSetVolLabel(id, label));
}
int KVBatchMgrBuild::AddBadSectorRetest(const UniqueIDParams& id) {
  return Append(new (std::nothrow) KVBatchBadSectorRetest(id));
}
int KVBatchMgrBuild::AddAdjust(const UniqueIDParams& id, uint32_t newStart, uint32_t newCount) {
  return Append(new (std::nothrow) KVBatchAdjust(id, newStart, newStart + newCount));
}
int KVBatchMgrBuild::AddFATAdjust(const UniqueIDParams& id, uint32_t newStart, uint32_t newCount,
                                  uint32_t clusterBytes, uint8_t fatType, uint32_t rootEntries) {
  return Append(new (std::nothrow) KVBatchFATAdjust(id, newStart, newStart + newCount,
                                                    clusterBytes, fatType, rootEntries));
}
// Folds a move into the last operation when that is an adjust of the same modelId and neither
// changes the size. With 1000-3000 recorded as moving to 5000-7000, a further move to 9000 leaves
// one operation, 1000-3000 to 9000-11000. The recorded identity stays, since it describes the
// place before both moves. 0 means nothing was changed.
int KVBatchMgrBuild::MergeMove(const UniqueIDParams& id, uint32_t newStart, uint32_t newCount) {
  // The cast gives null both for an empty list and for a last operation of another type.
  auto* adjust = dynamic_cast<KVBatchAdjust*>(opTail_);
  if (adjust == nullptr || adjust->Identity().modelId != id.modelId) return 0;
  const uint32_t recordedBefore = adjust->Identity().OEnd - adjust->Identity().OStrt;
  const uint32_t recordedAfter = adjust->NEnd - adjust->NStrt;
  // The size must agree in all three places; a resize on either side keeps the operations
  // separate.
  if (newCount != id.OEnd - id.OStrt || newCount != recordedBefore || newCount != recordedAfter)
    return 0;
  adjust->NStrt = newStart;
  adjust->NEnd = newStart + newCount;
  return 1;
}
int KVBatchMgrBuild::AddFormat(const UniqueIDParams& id, uint8_t fsClass,
                               const std::string& label, char letter) {
  return Append(new (std::nothrow) KVBatchFormat(id, fsClass, label, letter));
}
int KVBatchMgrBuild::AddCopy(const UniqueIDParams& source, uint16_t targetDisk,
                             uint32_t targetStart, uint32_t targetEnd, char letter) {
  return Append(new (std::nothrow) KVBatchCopy(source, targetDisk, targetStart, targetEnd, letter));
}
int KVBatchMgrBuild::AddConvertTo(const UniqueIDParams& id, uint8_t targetClass) {
  return Append(new (std::nothrow) KVBatchConvertTo(id, targetClass));
}

// One new remapping can change the order of all the others, so the whole chain is built afresh
// beside the old one and swapped in only when complete. On failure the old chain and mappings_ are
// as they were before the call.
int KVBatchMgrBuild::AddTesselor(char oldLetter, char newLetter, int32_t kind) {
  const size_t recorded = mappings_.size();
  KVBatchTesselor* head = nullptr;
  KVBatchTesselor* tail = nullptr;
  bool ordered = false;
  // The vectors used for ordering can throw, unlike the nothrow records; both kinds of shortage
  // end as a return of 0.
  try {
    mappings_.push_back({oldLetter, newLetter, kind});
    ordered = OrderTesselors(head, tail);
  } catch (const std::bad_alloc&) {
    ordered = false;
  }
  if (!ordered) {
    // OrderTesselors may have failed halfway, so head can hold part of a chain.
    DeleteChain(head);
    mappings_.resize(recorded);
    return 0;
  }
  DeleteChain(tsHead_);
  tsHead_ = head;
  tsTail_ = tail;
  return 1;
}

namespace {

// A letter no drive, no remapping and none of `taken` uses, from Z down to D; 0 when none is
// left.
char FreeLetter(const std::vector<LetterMapping>& mappings, const std::string& taken) {
  for (char letter = 'Z'; letter > 'C'; --letter) {
    bool used =
        ChangeDriveTypeOf(letter) != kDriveTypeNoRootDir || taken.find(letter) != std::string::npos;
    // Looks at the full list of remappings, including those already ordered, so a temporary letter
    // cannot collide with an earlier or later step.
    for (const LetterMapping& m : mappings)
      used = used || m.oldLetter == letter || m.newLetter == letter;
    if (!used) return letter;
  }
  return 0;
}

}   // namespace

// Orders the remappings so that a letter is vacated before another moves onto it. D to E with E to
// F gives E to F first, then D to E. A swap of D and E, with Z free, becomes D to Z, E to D, Z to
// E. False means no letter was free to break a cycle, and *ordered may then be partly filled.
bool OrderLetterMappings(const std::vector<LetterMapping>& mappings,
                         std::vector<LetterMapping>* ordered) {
  ordered->clear();
  std::vector<LetterMapping> pending = mappings;
  std::string temporaries;
  // The waiting remapping that still holds references to the new letter of remapping i
  // (it must run first); pending.size() when none does.
  auto blocker = [&](size_t i) {
    // Index i itself is skipped, so a remapping of a letter to itself does not wait forever.
    size_t j = 0;
    while (j < pending.size() && (j == i || pending[j].oldLetter != pending[i].newLetter)) ++j;
    return j;
  };
  while (!pending.empty()) {
    // The first remapping that can run is taken, which keeps the recorded order where there is no
    // conflict.
    size_t next = 0;
    while (next < pending.size() && blocker(next) != pending.size()) ++next;
    if (next < pending.size()) {
      ordered->push_back(pending[next]);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(next));
      continue;
    }
    // Every waiting remapping waits for another: following the waits from the first one
    // leads into a cycle.  Its first recorded member moves its references to a free letter
    // now, and from there to its own new letter once that letter is free.
    std::vector<size_t> path;
    // Each index has a blocker here, so the walk stays within pending and must come back to an
    // index already on the path.
    size_t at = 0;
    while (std::find(path.begin(), path.end(), at) == path.end()) {
      path.push_back(at);
      at = blocker(at);
    }
    // Entries before the first occurrence of `at` only lead into the cycle. For the path 0, 1, 2
    // returning to 1, the members are 1 and 2, and 1 is chosen.
    const size_t breaks = *std::min_element(std::find(path.begin(), path.end(), at), path.end());
    const char temporary = FreeLetter(mappings, temporaries);
    if (temporary == 0) return false;
    ordered->push_back({pending[breaks].oldLetter, temporary, pending[breaks].kind});
    temporaries += temporary;
    // The remapping stays pending with the temporary as its old letter. No remapping targets that
    // letter, so whichever waited for the original one can now proceed.
    pending[breaks].oldLetter = temporary;
  }
  return true;
}

// On false, head and tail may hold the records made so far, which the caller has to delete.
bool KVBatchMgrBuild::OrderTesselors(KVBatchTesselor*& head, KVBatchTesselor*& tail) const {
  std::vector<LetterMapping> ordered;
  if (!OrderLetterMappings(mappings_, &ordered)) return false;
  for (const LetterMapping& m : ordered) {
    auto* record = new (std::nothrow) KVBatchTesselor(m.oldLetter, m.newLetter, m.kind);
    if (record == nullptr) return false;
    if (tail != nullptr) tail->next = record;
    else head = record;
    tail = record;
  }
  return true;
}

void KVBatchMgrBuild::FreeLists() {
  // Without this, the next AddTesselor would bring the old remappings back into its rebuilt chain.
  mappings_.clear();
  KVBatchRecords::FreeLists();
}

// The new record is made before the old one is deleted, so a failure keeps the earlier check.
// There is at most one.
int KVBatchMgrBuild::SetTSCheck(const std::string& text) {
  auto* record = new (std::nothrow) KVBatchTSCheck(text);
  if (record == nullptr) return 0;
  delete tsCheck_;
  tsCheck_ = record;
  return 1;
}

int KVBatchMgrBuild::RemoveLastOperation() {
  if (opHead_ == nullptr) return 0;
  KVBatchOperation* before = nullptr;
  // The list has no back links, so the predecessor is found by walking from the head. With a
  // single operation the loop does not run, and `before` stays null, which empties the list.
  for (KVBatchOperation* op = opHead_; op != opTail_; op = op->next) before = op;
  delete opTail_;
  opTail_ = before;
  if (before != nullptr) before->next = nullptr;
  else opHead_ = nullptr;
  return 0;
}

// Adds one check for each partition record on each disk, after those already in the list. If
// memory runs out, the checks added so far stay until FreeLists.
KVRET KVBatchMgrBuild::AddDiskConfigChecks() {
  KVDISK* disk = nullptr;
  const KVRET ret = kvGetFirstDisk(&disk);
  if (ret != KV_OK) return ret;
  for (; disk != nullptr; disk = disk->next) {
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      auto* check = new (std::nothrow)
          DiskConfigCheck(disk->index, p->firstSector, p->sectorCount, p->type, p->fsClass);
      if (check == nullptr) return ERR_NO_MEMORY;
      if (dcTail_ != nullptr) dcTail_->next = check;
      else dcHead_ = check;
      dcTail_ = check;
    }
  }
  return KV_OK;
}

// Each step runs only while ret is KV_OK, so the first error is the one returned. The lists are
// emptied in either case; after a failure the operations must be added again before another try.
KVRET KVBatchMgrBuild::WriteBatchFile(const char* path) {
  const std::string header = BatchHeaderText();
  // The lines are made in memory; the file is then replaced whole, flushed with its folder,
  // as the files of the restart are (platform::ReplaceFileContents).
  char* bytes = nullptr;
  size_t size = 0;
  // A null path leaves file null and so ends as ERR_BATCH_CREATE, without touching the disk.
  FILE* file = path != nullptr ? open_memstream(&bytes, &size) : nullptr;
  KVRET ret = file != nullptr ? KV_OK : ERR_BATCH_CREATE;
  if (ret == KV_OK) ret = BatchWrite(file, header);
  for (DiskConfigCheck* c = dcHead_; ret == KV_OK && c != nullptr; c = c->next)
    ret = c->Write(file);
  if (ret == KV_OK) ret = BatchWrite(file, BATCH_EOL);
  for (KVBatchOperation* op = opHead_; ret == KV_OK && op != nullptr; op = op->next)
    ret = op->Write(file, 1);
  if (ret == KV_OK) ret = BatchWrite(file, BATCH_EOL);
  if (ret == KV_OK && tsCheck_ != nullptr) ret = tsCheck_->Write(file, 1);
  for (KVBatchTesselor* t = tsHead_; ret == KV_OK && t != nullptr; t = t->next)
    ret = t->Write(file, 1);
  // Closing must come before the replacement, because open_memstream guarantees the final bytes
  // and size only after a flush or close. A close error does not hide an earlier one.
  if (file != nullptr && std::fclose(file) != 0 && ret == KV_OK) ret = ERR_BATCH_WRITE;
  if (ret == KV_OK && !platform::ReplaceFileContents(path, bytes, size)) ret = ERR_BATCH_CREATE;
  // The buffer of open_memstream belongs to the caller, even when writing failed.
  std::free(bytes);
  FreeLists();
  return ret;
}

// Counts by walking the list; checks and letter remappings are not included.
int KVBatchMgrBuild::GetOperationCount() const {
  int n = 0;
  for (const KVBatchOperation* op = opHead_; op != nullptr; op = op->next) ++n;
  return n;
}

KVRET KVBatchMgrBuild::StartEngine(uint32_t mode, const char* commandLine, int32_t argc,
                                   char** argv, uint32_t* status) {
  return enStartEngine(mode, commandLine, argc, argv, status);
}

KVRET KVBatchMgrBuild::StopEngine() { return enStopEngine(); }
