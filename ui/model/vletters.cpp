// The drive letters of the disk model: the order in which Windows 95/98 letter hard-disk
// partitions (the first primary of each disk, then every logical partition, then the other
// primaries), the letters an edit may give, and the letter edit.  On a Windows NT system no
// letters are simulated; the model only keeps the mask of letters in use.
#include <cstring>

#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "platform/logical_drives.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

constexpr char kFirstPartitionLetter = 'C';
constexpr uint8_t kBootFlag = 0x80;
constexpr KVRET ERR_NETWORK_LETTER = 127;
// Lists of the letter order.
constexpr int kFirstPrimaries = 0;
constexpr int kLogicals = 1;
constexpr int kOtherPrimaries = 2;
// Below this mask only DOS runs, which letters no primary but the first of each disk.
constexpr uint32_t kFirstLetteringMask = OS_DOS_5;

uint32_t LetterBit(char letter) { return 1u << (letter - 'A'); }

// What the order needs of one partition, planned or as it is.
struct LetterView {
  int32_t kind;
  bool hidden;
  int16_t slot;
  bool usable;
};

}  // namespace

void VDriveLetterUnitList::Append(VPartition* partition) {
  units_.push_back(VDriveLetterUnit{partition, partition->GetFileSystem()->GetDriveLetter()});
}

void VDriveLetterUnitList::Remove(const VPartition* partition) {
  for (auto it = units_.begin(); it != units_.end(); ++it)
    if (it->partition == partition) {
      units_.erase(it);
      return;
    }
}

int VEngine::OsSupportsType(uint8_t mbrType, uint8_t fsType) const {
  return osSupportsPartitionType(mbrType, fsType) != 0 ? 1 : 0;
}

namespace {

LetterView ViewOf(const VEngine& engine, const VPartition& p, const VLimits* limits) {
  if (limits != nullptr && limits->GetPartition() == &p) {
    const bool primary = limits->GetKind() == KIND_PRIMARY;
    return LetterView{limits->GetKind(), limits->MustBeHidden() != 0,
                      primary ? static_cast<int16_t>(p.GetDrive()->GetFreeTableSlot()) : NO_SLOT,
                      engine.OsSupportsType(limits->GetPlannedMbrType(), limits->GetType()) != 0};
  }
  return LetterView{p.GetKind(), p.IsHidden(), p.GetSlot(),
                    engine.OsSupportsType(p.Entry().GetType(), p.GetFileSystem()->GetType()) != 0};
}

}  // namespace

void VEngine::BuildLetterOrder(VDriveLetterList& lists, uint32_t osMask, const VLimits* limits) const {
  for (const auto& drive : drives_) {
    VPartition* first = nullptr;
    bool firstActive = false;
    int16_t firstSlot = NO_SLOT;
    for (size_t i = 0; i < drive->GetPartitionCount(); ++i) {
      VPartition* p = drive->GetPartition(i);
      const LetterView view = ViewOf(*this, *p, limits);
      if (view.hidden || !view.usable) continue;
      if (view.kind == KIND_LOGICAL) {
        lists.lists[kLogicals].Append(p);
        continue;
      }
      if (view.kind != KIND_PRIMARY) continue;
      lists.lists[kOtherPrimaries].Append(p);
      // The first primary is the active one, else the one in the lowest table slot.
      const bool active = (p->Entry().GetBootFlag() & kBootFlag) != 0;
      const bool lowerSlot = static_cast<uint16_t>(view.slot) < static_cast<uint16_t>(firstSlot);
      if (first == nullptr || active || (!firstActive && lowerSlot)) {
        first = p;
        firstActive = active;
        firstSlot = view.slot;
      }
    }
    if (first != nullptr) {
      lists.lists[kOtherPrimaries].Remove(first);
      lists.lists[kFirstPrimaries].Append(first);
    }
  }
  if (osMask < kFirstLetteringMask) lists.lists[kOtherPrimaries].Clear();
}

void VEngine::AssignLetters() {
  const uint32_t osMask = GetOsMask();
  if (osIsWindowsNt(osMask)) return;
  for (VPartition* p = FirstPartition(); p != nullptr; p = NextPartition(p))
    p->GetFileSystem()->SetDriveLetter(NO_LETTER);
  VDriveLetterList lists;
  BuildLetterOrder(lists, osMask, nullptr);
  char next = kFirstPartitionLetter;
  for (const VDriveLetterUnitList& list : lists.lists)
    for (const VDriveLetterUnit& unit : list.Units()) {
      VPartition* p = unit.partition;
      const bool lettered = p->GetKind() != KIND_EXTENDED && !p->IsHidden() &&
                            OsSupportsType(p->Entry().GetType(), p->GetFileSystem()->GetType()) != 0;
      if (!lettered || !IsDriveLetter(next)) continue;
      p->GetFileSystem()->SetDriveLetter(next++);
    }
}

void VEngine::GetSelectableLetters(uint8_t out[26], const VPartition* partition,
                                   const VLimits* limits) const {
  std::memset(out, 1, 26);
  out[0] = out[1] = 0;
  const LetterView view = ViewOf(*this, *partition, limits);
  if (view.hidden || !view.usable) {
    std::memset(out, 0, 26);
    return;
  }
  const uint32_t osMask = GetOsMask();
  if (osIsWindowsNt(osMask)) {
    for (char letter = 'A'; letter <= 'Z'; ++letter)
      if ((takenLetters_ & LetterBit(letter)) != 0) out[letter - 'A'] = 0;
    return;
  }
  // The one letter the order gives: the one after the last letter before the partition.
  VDriveLetterList lists;
  BuildLetterOrder(lists, osMask, limits);
  std::memset(out, 0, 26);
  char kept = 'B';
  for (const VDriveLetterUnitList& list : lists.lists)
    for (const VDriveLetterUnit& unit : list.Units()) {
      if (IsDriveLetter(unit.letter)) kept = unit.letter;
      if (unit.partition == partition) goto found;
    }
found:
  if (kept < 'Z') out[kept + 1 - 'A'] = 1;
}

char VEngine::GetFirstSelectableLetter(const VPartition* partition) const {
  uint8_t allowed[26];
  GetSelectableLetters(allowed, partition, nullptr);
  for (int i = 0; i < 26; ++i)
    if (allowed[i] != 0) return static_cast<char>('A' + i);
  return NO_LETTER;
}

void VEngine::AssignLetter(VPartition* partition, char letter) {
  const uint32_t osMask = GetOsMask();
  if (osIsWindowsNt(osMask)) {
    if (IsDriveLetter(letter)) takenLetters_ |= LetterBit(letter);
  } else {
    if (!IsDriveLetter(letter) || partition->IsHidden()) return;
    // Every partition at or after the new letter moves up one, past 'Z' to none.
    VDriveLetterList lists;
    BuildLetterOrder(lists, osMask, nullptr);
    for (const VDriveLetterUnitList& list : lists.lists)
      for (const VDriveLetterUnit& unit : list.Units()) {
        VFileSystem* fs = unit.partition->GetFileSystem();
        const char current = fs->GetDriveLetter();
        if (current >= letter && current <= 'Z')
          fs->SetDriveLetter(current < 'Z' ? static_cast<char>(current + 1) : NO_LETTER);
      }
  }
  if (IsDriveLetter(letter)) driveTypes_[letter - 'A'] = platform::DRIVE_FIXED;
  partition->GetFileSystem()->SetDriveLetter(letter);
}

void VEngine::ReleaseLetter(char letter, VFileSystem* fileSystem) {
  if (!IsDriveLetter(letter)) return;
  if (fileSystem != nullptr) fileSystem->SetDriveLetter(NO_LETTER);
  driveTypes_[letter - 'A'] = platform::DRIVE_NO_ROOT_DIR;
  const uint32_t osMask = GetOsMask();
  if (osIsWindowsNt(osMask)) takenLetters_ &= ~LetterBit(letter);
  if ((osMask & (OS_WIN9X_MASK | OS_DOS_MASK)) != 0) AssignLetters();
}

KVRET VEngine::CheckNetworkLetterConflict() const {
  for (const VPartition* p = FirstPartition(); p != nullptr; p = NextPartition(p)) {
    const char letter = p->GetFileSystem()->GetDriveLetter();
    if (letter != NO_LETTER && static_cast<uint32_t>(GetDriveType(letter)) == platform::DRIVE_REMOTE) return ERR_NETWORK_LETTER;
  }
  return KV_OK;
}

// ---- The letter edit and the letters of a plan -----------------------------------------------

void VLimits::GetAllowedLetters(uint8_t out[26]) {
  const VEngine* engine = partition_->GetDrive()->GetEngine();
  engine->GetSelectableLetters(out, partition_, this);
  if (osSupportsPartitionType(GetPlannedMbrType(), type_) == 0) std::memset(out, 0, 26);
  bool any = false;
  for (int i = 0; i < 26; ++i) any = any || out[i] != 0;
  if (!any) letterIndex_ = -1;
}

KVRET VFileSystem::ChangeDriveLetter(const VLimits& limits) {
  const char letter = limits.GetLetter();
  // A plan without a letter changes nothing and records nothing.
  if (!IsDriveLetter(letter)) return ERR_BAD_ARGUMENT;
  VEngine* engine = partition_->GetDrive()->GetEngine();
  KVBatchMgrBuild* builder = engine->GetBuilder();
  if (builder == nullptr) return ERR_NO_MEMORY;
  UniqueIDParams id;
  builder->GetUniqueIDAndTestLock(partition_->GetDrive()->GetIndex(), partition_->GetRecord(), &id);
  id.modelId = static_cast<uint32_t>(partition_->GetId());
  engine->ReleaseLetter(letter_, this);
  engine->AssignLetter(partition_, letter);
  builder->AddChangeDriveLetter(id, letter);
  return KV_OK;
}

}  // namespace model
