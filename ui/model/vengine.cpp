/*
 * Holds the disk model as a whole: it starts the engine through the builder, turns the engine's
 * disks into VDrive objects and answers questions that span the drives. StartEngine creates the
 * builder, ScanDisks fills the drive list and Clear empties it together with the pending
 * operations. Partitions are walked across drives with FirstPartition and NextPartition, which
 * depend on the neighbour links each drive maintains.
 */
#include "ui/model/vengine.h"

#include <algorithm>
#include <new>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "engine/kvpref.h"
#include "platform/logical_drives.h"

namespace model {

namespace {

// One handler at most, shared by all engines; null means nobody is told.
VDiscardHandler g_discarded = nullptr;

}  // namespace

// Both tables start out with the same 26 values, index 0 standing for A.
VEngine::VEngine() {
  // The type the system reports for each root path "X:\\".
  for (int i = 0; i < 26; ++i) {
    const char root[] = {static_cast<char>('A' + i), ':', '\\', '\0'};
    driveTypes_[i] = reportedTypes_[i] = static_cast<int32_t>(platform::GetDriveTypeA(root));
  }
}

// The drives go first because they keep bare pointers to the engine's disk records.
VEngine::~VEngine() {
  drives_.clear();
  // Only a started engine is stopped: without a builder StartEngine never ran.
  if (builder_ != nullptr) builder_->StopEngine();
}

KVRET VEngine::StartEngine(uint32_t mode, const char* commandLine, int32_t argc, char** argv,
                           uint32_t* status) {
  builder_.reset(new (std::nothrow) KVBatchMgrBuild());
  if (builder_ == nullptr) return ERR_NO_MEMORY;
  return builder_->StartEngine(mode, commandLine, argc, argv, status);
}

// Drives are appended to the list, so a repeated scan needs Clear first. A failed disk query
// counts as no disks and is not reported, while a drive that cannot be built ends the scan with
// its error.
KVRET VEngine::ScanDisks(int checkNetwork) {
  ++scanCount_;
  KVDISK* disk = nullptr;
  KVRET ret = kvGetFirstDisk(&disk);
  if (ret != KV_OK) disk = nullptr;
  for (; disk != nullptr; disk = disk->next) {
    auto drive = std::unique_ptr<VDrive>(new (std::nothrow) VDrive(this, disk));
    if (drive == nullptr) return ERR_NO_MEMORY;
    ret = drive->BuildPartitions();
    if (ret != KV_OK) return ret;
    drives_.push_back(std::move(drive));
  }
  // The system's used letters are read before the letters are assigned, and the count is taken
  // after that, so that it records the state at the scan.
  takenLetters_ = osGetUsedLetterMask();
  AssignLetters();
  letteredAtScan_ = CountLetteredPartitions();
  if (checkNetwork) {
    ret = CheckNetworkLetterConflict();
    if (ret != KV_OK) return ret;
  }
  UpdateAllowedOps();
  return KV_OK;
}

void SetPendingDiscardedHandler(VDiscardHandler handler) { g_discarded = handler; }

// The drives are dropped before the builder's lists, and the handler runs last, when the model is
// already empty.
KVRET VEngine::Clear() {
  drives_.clear();
  if (builder_ != nullptr) {
    builder_->FreeLists();
    builder_->ClearRebootNeeded();
  }
  if (g_discarded != nullptr) g_discarded();
  return KV_OK;
}

// An index that does not fit 16 bits is refused like one past the end, with null.
VDrive* VEngine::GetDrive(size_t i) const {
  return static_cast<uint16_t>(i) == i && i < drives_.size() ? drives_[i].get() : nullptr;
}

int VEngine::GetPendingCount() const { return builder_ != nullptr ? builder_->GetOperationCount() : 0; }

int VEngine::CanCommitLive() const {
  if (builder_ != nullptr && builder_->IsRebootNeeded()) {
    DPRINTF("Can not Commit Changes Live.\n");
    return 0;
  }
  return 1;
}

void VEngine::UpdateAllowedOps() {
  for (auto& d : drives_) d->UpdateAllowedOps();
}

KVRET VEngine::ReadPreferences() { return kvPreferences != nullptr ? kvPreferences->Read() : ERR_BAD_POINTER; }

PREFERENCES* VEngine::GetPreferences() const { return kvPreferences; }

uint32_t VEngine::GetOsMask() const { return osGetVersionMask(); }

KVRET VEngine::IsFat32Supported(int* out) const {
  const uint32_t mask = GetOsMask();
  *out = mask == OS_DOS_71 || mask == OS_WIN95_OSR2 || mask == OS_WIN98 || mask == OS_NT5 ? 1 : 0;
  return KV_OK;
}

VPartition* VEngine::FirstPartition() const {
  for (const auto& d : drives_)
    if (d->GetPartitionCount() != 0) return d->GetPartition(0);
  return nullptr;
}

// Follows the links within a drive, then goes to the first partition of the next drive that has
// any; null after the last one. Free spaces are visited too.
VPartition* VEngine::NextPartition(const VPartition* p) const {
  if (p == nullptr) return nullptr;
  if (p->GetNext() != nullptr) return p->GetNext();
  bool after = false;
  for (const auto& d : drives_) {
    if (after && d->GetPartitionCount() != 0) return d->GetPartition(0);
    if (d.get() == p->GetDrive()) after = true;
  }
  return nullptr;
}

uint32_t VEngine::GetLargestFreeSpace(int skipReadOnly) const {
  uint32_t largest = 0;
  for (const auto& d : drives_) {
    if (skipReadOnly && d->IsReadOnly()) continue;
    for (size_t i = 0; i < d->GetPartitionCount(); ++i) {
      const VPartition* p = d->GetPartition(i);
      if (!p->IsFree() || p->GetStart() >= d->GetUsableEnd()) continue;  // none past the end
      // Primary free space is no use once all four table entries are taken; logical free space
      // still counts.
      if (p->GetKind() == KIND_PRIMARY && d->IsPrimaryTableFull()) continue;
      largest = std::max(largest, p->GetSize());
    }
  }
  return largest;
}

int VEngine::CountLetteredPartitions() const {
  int count = 0;
  for (const VPartition* p = FirstPartition(); p != nullptr; p = NextPartition(p))
    if (p->GetFileSystem()->GetDriveLetter() != NO_LETTER) ++count;
  return count;
}

// Only capital letters have an entry: C reads index 2, anything outside A to Z gives 0.
int32_t VEngine::GetDriveType(char letter) const {
  const int i = letter - 'A';
  return i >= 0 && i < 26 ? driveTypes_[i] : 0;
}

int32_t VEngine::GetReportedDriveType(char letter) const {
  const int i = letter - 'A';
  return i >= 0 && i < 26 ? reportedTypes_[i] : 0;
}

}  // namespace model
