/*
 * Keeps one disk's partitions and free spaces as a list in start order, and carries out create,
 * copy and delete on it. Partitions come from the engine's disk records, while free spaces are
 * computed from the gaps between them. An edit first makes the checks that can refuse it, then
 * changes the list, the letters and the derived figures, and records its operation in the engine's
 * builder; a create or copy that fails half-way is taken back by UndoFailedEdit. A rebuild with
 * deleteOldFree destroys the free-space objects, so a pointer to one must not be used after it.
 */
#include "ui/model/vdrive.h"

#include <algorithm>

#include "engine/kvos.h"
#include "engine/kvpref.h"
#include "engine/kvengine.h"
#include "engine/uibridge.h"
#include "ui/model/vedit.h"
#include "ui/model/vengine.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlimits.h"

namespace model {

namespace {

// Marks a point of RebuildFreeSpace where a partition other than the extended one begins, so that
// no free space is made from there. The bits are masked off before the flags serve as a kind.
constexpr uint32_t kStartsPartition = 0xF000;

// Questions of the edits: their titles and texts in the message catalogue.
constexpr int32_t kTitlePast1023 = 877;
constexpr int32_t kTextPast1023 = 876;
constexpr int32_t kTitleWarning = 901;
constexpr int32_t kTextDeleteActive = 896;

}  // namespace

// The disk record is read here and kept as a bare pointer, so it must not be null and must outlive
// the drive. The list stays empty until BuildPartitions runs.
VDrive::VDrive(VEngine* engine, KVDISK* disk)
    : engine_(engine),
      disk_(disk),
      index_(disk->index),
      geometry_(disk->cylinders, disk->heads, disk->sectorsPerTrack),
      total_(disk->totalSectors),
      usableEnd_(disk->usableSectors),
      below1024_(disk->sectorsBelow1024) {}

VDrive::~VDrive() = default;

// Write protection is tested first and counts even when no preferences are loaded; an unprotected
// disk without preferences gives 0.
int VDrive::IsReadOnly() const {
  if (IsWriteProtected()) return 1;
  return kvPreferences != nullptr && kvPreferences->IsDriveReadOnly(index_) ? 1 : 0;
}

bool VDrive::IsWriteProtected() const { return disk_ != nullptr && (disk_->flags & DISK_WRITE_PROTECTED) != 0; }

// Mode 1 rounds up, mode 2 to the nearer boundary with the half going up, any other mode down.
// With 16065 sectors per cylinder, sector 20000 leaves a rest of 3935: mode 1 gives 32130, modes 0
// and 2 give 16065. A sector on a boundary comes back unchanged, as does any sector when the
// cylinder size is 0.
uint32_t VDrive::RoundToCylinder(uint32_t sector, int mode) const {
  const uint32_t cyl = GetCylinderSize();
  if (cyl == 0) return sector;
  const uint32_t rest = sector % cyl;
  if (rest == 0) return sector;
  const uint32_t down = sector - rest;
  const uint64_t up = uint64_t{down} + cyl;
  const bool roundUp = mode == 1 || (mode == 2 && rest >= cyl / 2);
  // Rounding up past the 32-bit sector range stays at the boundary below.
  return roundUp && up <= 0xFFFFFFFFu ? static_cast<uint32_t>(up) : down;
}

// Returns an end sector, not a size. Only the length is rounded, so the result lies on a boundary
// only when `start` does: 63 to 10063 with mode 1 and 16065 sectors per cylinder makes the length
// 16065 and the result 16128. An end before the start gives an empty range.
uint32_t VDrive::RoundSizeToCylinder(uint32_t start, uint32_t end, int mode) const {
  if (end < start) return start;
  const uint64_t length = RoundToCylinder(end - start, mode);
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + length, 0xFFFFFFFFu));
}

// The partitions hold bare pointers to their neighbours, so this must follow every change of the
// list; otherwise a link could lead to a destroyed or misplaced entry.
void VDrive::Relink() {
  for (size_t i = 0; i < partitions_.size(); ++i)
    partitions_[i]->Link(i > 0 ? partitions_[i - 1].get() : nullptr,
                         i + 1 < partitions_.size() ? partitions_[i + 1].get() : nullptr);
}

void VDrive::AppendPartition(std::unique_ptr<VPartition> p) {
  partitions_.push_back(std::move(p));
  Relink();
}

// The list must already be in start order for the binary search. An entry with the same start as
// an existing one goes behind it.
void VDrive::InsertPartitionSorted(std::unique_ptr<VPartition> p) {
  auto at = std::upper_bound(partitions_.begin(), partitions_.end(), p->GetStart(),
                             [](uint32_t start, const std::unique_ptr<VPartition>& q) {
                               return start < q->GetStart();
                             });
  partitions_.insert(at, std::move(p));
  Relink();
}

// Hands ownership to the caller; a result that is not kept destroys the partition at once. A
// partition that is not in this list gives null and changes nothing.
std::unique_ptr<VPartition> VDrive::RemovePartition(VPartition* p) {
  for (auto it = partitions_.begin(); it != partitions_.end(); ++it) {
    if (it->get() != p) continue;
    std::unique_ptr<VPartition> out = std::move(*it);
    partitions_.erase(it);
    out->Link(nullptr, nullptr);
    Relink();
    return out;
  }
  return nullptr;
}

KVRET VDrive::BuildPartitions() {
  uint32_t extFirst = 0, extLast = 0;
  bool haveExtended = false;
  for (KVPARTITION* r = disk_->firstPartition; r != nullptr; r = r->next) {
    // Free records are left out because RebuildFreeSpace works out the gaps itself.
    if (r->fsClass == FS_EPBR || r->fsClass == FS_FREE) continue;
    int32_t kind = KIND_PRIMARY;
    // 0x05 and 0x0F are the two usual MBR types of an extended partition. Its bounds, kept from
    // here on, make later records that begin inside it logical, so its record has to come before
    // theirs.
    if (r->type == 0x05 || r->type == 0x0F) {
      kind = KIND_EXTENDED;
      haveExtended = true;
      extFirst = r->firstSector;
      extLast = r->sectorCount != 0 ? r->firstSector + r->sectorCount - 1 : r->firstSector;
    } else if (haveExtended && r->firstSector >= extFirst && r->firstSector < extLast) {
      kind = KIND_LOGICAL;
    }
    auto entry = std::make_unique<VMbrEntry>((r->flags & PART_ACTIVE) != 0 ? 0x80 : 0, r->type,
                                             r->firstSector, r->sectorCount, &geometry_);
    // Only primary and extended partitions own one of the four entries of the MBR; a logical
    // partition or an entry index above 3 gets NO_SLOT.
    const int16_t slot = kind != KIND_LOGICAL && r->entryIndex < 4 ? r->entryIndex : NO_SLOT;
    auto p = std::make_unique<VPartition>(this, slot, std::move(entry), kind, 0);
    p->Attach(r);  // a FAT volume that cannot be read marks its file system, nothing more
    AppendPartition(std::move(p));
  }
  // The loop added no free spaces, so there are none to remove first.
  RebuildFreeSpace(0);
  return KV_OK;
}

// Puts the start and end of each partition into a sorted list of points, then looks at each range
// between two neighbouring points and makes a free space of it unless a partition begins there.
// Passing 0 leaves the free spaces already in the list, so it suits only a list that has none.
void VDrive::RebuildFreeSpace(int deleteOldFree) {
  if (deleteOldFree) {
    std::vector<std::unique_ptr<VPartition>> kept;
    for (auto& p : partitions_)
      if (!p->IsFree()) kept.push_back(std::move(p));
    // The old free spaces die with this assignment, and the links of the kept partitions may still
    // point to them until Relink has run.
    partitions_ = std::move(kept);
    Relink();
  }
  VSortedSegmentList points(16, 16);
  uint64_t extFirst = 0, extEnd = 0;
  for (const auto& p : partitions_) {
    if (p->IsFree()) continue;
    uint32_t flags = static_cast<uint32_t>(p->GetKind());
    if (p->GetKind() == KIND_EXTENDED) {
      extFirst = p->GetStart();
      extEnd = p->GetEnd();
    } else {
      // The extended partition's start stays unmarked, so the room between it and its first
      // logical partition is examined as a possible free space.
      flags |= kStartsPartition;
    }
    // The start goes down to its cylinder, but never below the end of a partition that
    // lies before it: a layout that is not cylinder-aligned must not give free space over
    // the next partition.
    uint32_t start = RoundToCylinder(p->GetStart(), 0);
    for (const auto& q : partitions_)
      if (q.get() != p.get() && !q->IsFree() && q->GetEnd() <= p->GetStart() && q->GetEnd() > start)
        start = static_cast<uint32_t>(q->GetEnd());
    points.Insert(start, flags);
    // The end is cut to the disk's total. Its flag 1 becomes the kind of a free space that begins
    // here, unless the range turns out to lie inside the extended partition.
    points.Insert(static_cast<uint32_t>(std::min<uint64_t>(p->GetEnd(), total_)), 1);
  }
  points.Insert(total_, 0);
  // Without a point at 0 the room before the first partition would belong to no range.
  if (points.Get(0).sector != 0) points.Insert(0, 1);

  const uint32_t track = geometry_.GetSectorsPerTrack();
  for (size_t i = 0; i + 1 < points.GetCount(); ++i) {
    uint32_t flags = points.Get(i).flags;
    if ((flags & kStartsPartition) != 0) continue;
    uint32_t sector = points.Get(i).sector;
    // A range that reaches over the usable end is split there, so that no free space spans it. The
    // next point is therefore read only after this insert.
    if (usableEnd_ >= sector && points.Get(i + 1).sector >= usableEnd_) points.Insert(usableEnd_, flags);
    const uint32_t next = points.Get(i + 1).sector;
    uint32_t size = next - sector;
    if ((flags & KIND_EXTENDED) != 0 || (extEnd != 0 && sector >= extFirst && next <= extEnd))
      flags = KIND_LOGICAL;
    const bool tableTrack = sector == 0 || ((flags & KIND_LOGICAL) != 0 && sector == extFirst);
    // The first track of the disk and of the extended partition is kept for the partition table.
    // With 63 sectors per track, a range of 16065 sectors from sector 0 gives a free space of
    // 16002 from sector 63.
    if (tableTrack) {
      if (size <= track) continue;  // nothing left after the track of the table
      sector += track;
      size -= track;
    } else if (sector != usableEnd_) {
      // After a partition that does not end on a cylinder boundary the free space begins
      // at the next boundary, as the engine's free regions do.
      const uint32_t aligned = RoundToCylinder(sector, 1);
      // A range from 20000 to 48195 with 16065 sectors per cylinder begins at 32130 instead and
      // keeps 16065 sectors; one that ends before the next boundary gives no free space.
      if (aligned >= next) continue;
      size -= aligned - sector;
      sector = aligned;
    }
    if (size == 0) continue;
    auto entry = std::make_unique<VMbrEntry>(0, 0, sector, size, &geometry_);
    auto p = std::make_unique<VPartition>(this, NO_SLOT, std::move(entry),
                                          static_cast<int32_t>(flags & ~kStartsPartition), 1);
    p->InitFree();
    InsertPartitionSorted(std::move(p));
  }
}

// Relies on the list order: the logical partitions and their free spaces follow the extended
// partition directly, and the first entry of another kind ends the sum. Each logical partition
// counts with one track more than its size, so two of 16002 sectors with 63 per track make 32130.
void VDrive::UpdateExtendedUsed() {
  for (size_t i = 0; i < partitions_.size(); ++i) {
    if (partitions_[i]->GetKind() != KIND_EXTENDED) continue;
    uint64_t used = 0;
    for (size_t j = i + 1; j < partitions_.size() && partitions_[j]->GetKind() == KIND_LOGICAL; ++j)
      if (!partitions_[j]->IsFree()) used += uint64_t{partitions_[j]->GetSize()} + geometry_.GetSectorsPerTrack();
    partitions_[i]->GetFileSystem()->SetUsedSectors(static_cast<uint32_t>(std::min<uint64_t>(used, 0xFFFFFFFFu)));
    return;
  }
}

void VDrive::UpdateAllowedOps() {
  for (auto& p : partitions_) p->UpdateAllowedOps();
}

// The extended partition takes one of the four table entries; logical partitions take none.
int VDrive::IsPrimaryTableFull() const {
  int used = 0;
  for (const auto& p : partitions_)
    if (!p->IsFree() && (p->GetKind() == KIND_PRIMARY || p->GetKind() == KIND_EXTENDED)) ++used;
  return used > 3 ? 1 : 0;
}

// Returns the lowest slot no primary or extended partition holds. With all four taken it is
// 0xFFFF, which the callers' cast to int16_t turns into -1.
uint16_t VDrive::GetFreeTableSlot() const {
  for (int16_t slot = 0; slot < 4; ++slot) {
    bool taken = false;
    for (const auto& p : partitions_)
      if (!p->IsFree() && p->GetKind() != KIND_LOGICAL && p->GetSlot() == slot) taken = true;
    if (!taken) return static_cast<uint16_t>(slot);
  }
  return 0xFFFF;
}

VPartition* VDrive::FindExtended() const {
  for (const auto& p : partitions_)
    if (p->GetKind() == KIND_EXTENDED) return p.get();
  return nullptr;
}

// Free spaces are tested like partitions, and an empty list gives 1.
int VDrive::HasOnlyFatPartitions() const {
  for (const auto& p : partitions_) {
    if (p->GetKind() != KIND_EXTENDED && !FsTypeHas(p->GetFileSystem()->GetType(), FTT_MAPPER_LETTERS)) return 0;
  }
  return 1;
}

// With equal starts the extended partition goes first, as UpdateExtendedUsed looks for its logical
// partitions behind it. Other ties keep their order.
void VDrive::SortPartitions() {
  std::stable_sort(partitions_.begin(), partitions_.end(),
                   [](const std::unique_ptr<VPartition>& a, const std::unique_ptr<VPartition>& b) {
                     if (a->GetStart() != b->GetStart()) return a->GetStart() < b->GetStart();
                     return a->GetKind() == KIND_EXTENDED && b->GetKind() != KIND_EXTENDED;
                   });
  Relink();
}

// Both partitions are destroyed here, so the caller must not touch them afterwards. The space they
// held comes back as new free-space objects from the rebuild.
void VDrive::UndoFailedEdit(VPartition* target, VPartition* madeExtended, int operationsBefore) {
  RemovePartition(target);
  if (madeExtended != nullptr) RemovePartition(madeExtended);
  DropOperationsAfter(engine_->GetBuilder(), operationsBefore);
  RebuildFreeSpace(1);
  UpdateExtendedUsed();
  engine_->UpdateAllowedOps();
}

// On success the free-space object itself becomes the partition, and the room left over is covered
// by new free spaces. A logical partition planned in primary free space without an extended
// partition needs two operations: this method calls itself for the extended one first.
KVRET VDrive::CreatePartition(VPartition* freeSpace, VLimits* limits) {
  KVBatchMgrBuild* builder = engine_->GetBuilder();
  if (builder == nullptr) return ERR_NO_MEMORY;
  if (freeSpace == nullptr || !freeSpace->IsFree()) return ERR_CREATE_NOT_FREE_SPACE;
  const bool extended = limits->GetType() == FST_EXTENDED;
  if (limits->GetKind() != KIND_LOGICAL && IsPrimaryTableFull()) return ERR_NO_MBR_SLOT;
  if (extended && FindExtended() != nullptr) return ERR_SECOND_EXTENDED;
  // A FAT plan that no cluster size fits is refused before anything changes.
  if (FsTypeHas(limits->GetType(), FTT_FAT_VOLUME)) {
    FAT_LAYOUT layout{};
    const KVRET ret = VFatFileSystem::PlanNewLayout(limits->GetType(), limits->GetSize(), &layout);
    if (ret != KV_OK) return ret;
  }
  // Taken before the extended partition is made, so that an undo drops its operation as well.
  const int before = builder->GetOperationCount();
  VPartition* target = freeSpace;
  VPartition* madeExtended = nullptr;
  const uint32_t start = limits->GetStart(), size = limits->GetSize();
  if (limits->GetKind() == KIND_LOGICAL && freeSpace->GetKind() == KIND_PRIMARY && FindExtended() == nullptr) {
    // The extended partition is created first, over the plan.
    std::unique_ptr<VLimits> extLimits;
    KVRET ret = freeSpace->NewLimits(LIMITS_CREATE, &extLimits);
    if (ret != KV_OK) return ret;
    extLimits->SetType(FST_EXTENDED, 0);
    extLimits->SetStart(start, 1);
    extLimits->SetSize(size, 0);
    // The limits may have adjusted start and size, but the extended partition must still cover the
    // whole plan. Nothing has been changed yet at this point.
    if (extLimits->GetStart() > start || extLimits->GetEnd() < uint64_t{start} + size) return ERR_RESIZE_NOT_ALIGNED;
    ret = CreatePartition(freeSpace, extLimits.get());
    if (ret != KV_OK) return ret;
    madeExtended = freeSpace;
    target = nullptr;
    // `freeSpace` is now the extended partition and the free spaces were rebuilt, so the room for
    // the logical partition has to be looked up again by its start.
    for (auto& p : partitions_)
      if (p->IsFree() && p->GetKind() == KIND_LOGICAL && p->GetStart() <= start && p->GetEnd() > start) target = p.get();
    if (target == nullptr) {
      UndoFailedEdit(madeExtended, nullptr, before);
      return ERR_CREATE_NOT_FREE_SPACE;
    }
  }
  // Taken before the limits are applied, since the operation has to name the free space as it was.
  UniqueIDParams id = target->GetIdentity();
  VPartition* ext = FindExtended();
  if (limits->GetKind() == KIND_LOGICAL && target->GetKind() == KIND_PRIMARY && ext != nullptr) {
    // The extended partition grows over this free space.
    const uint32_t cyl = GetCylinderSize();
    // Three places need other bounds: within the first cylinder the planned start, directly before
    // the extended partition one track past the cylinder boundary (32130 becomes 32193 with 63
    // sectors per track), and directly behind a logical partition the planned end.
    if (cyl != 0 && target->GetStart() < cyl)
      id.OStrt = start;
    else if (target->GetNext() == ext)
      id.OStrt = RoundToCylinder(id.OStrt, 0) + geometry_.GetSectorsPerTrack();
    else if (target->GetPrev() != nullptr && target->GetPrev()->GetKind() == KIND_LOGICAL)
      id.OEnd = start + size;
  }
  const int hide = limits->MustBeHidden();
  KVRET ret = target->ApplyLimitsToModel(limits, hide);
  if (ret != KV_OK) {
    UndoFailedEdit(target, madeExtended, before);
    return ret;
  }
  if (target->GetKind() != KIND_LOGICAL) target->SetSlot(static_cast<int16_t>(GetFreeTableSlot()));
  GiveLetter(target, target->GetFileSystem()->GetType() == FST_EXTENDED ? NO_LETTER : limits->GetLetter());
  UpdateExtendedUsed();
  RebuildFreeSpace(1);
  engine_->UpdateAllowedOps();
  const VFileSystem* fs = target->GetFileSystem();
  // Recorded last, because it reads the slot-independent final figures and the letter that
  // GiveLetter has just set.
  builder->AddCreate(id, target->GetStart(), target->GetSize(), target->GetKind(), target->Entry().GetType(),
                     fs->GetType(), fs->GetDriveLetter(), fs->GetLabelText());
  return KV_OK;
}

// The source may lie on another drive, but the destination must be a free space of this one. KV_OK
// is also returned when the user declines the question, with nothing copied.
KVRET VDrive::CopyPartition(VPartition* source, VPartition* destination) {
  KVBatchMgrBuild* builder = engine_->GetBuilder();
  if (builder == nullptr) return ERR_NO_MEMORY;
  if (source == nullptr || destination == nullptr || source->IsFree() || source->GetKind() == KIND_EXTENDED ||
      destination->GetDrive() != this || destination->CanHoldCopyOf(*source) == 0)
    return ERR_COPY_NO_ROOM;
  if (destination->GetKind() == KIND_PRIMARY &&
      uint64_t{destination->GetStart()} + source->GetSize() > below1024_ &&
      kvUiBridge().ConfirmYesNo(kTitlePast1023, kTextPast1023, UI_ANSWER_YES, UI_MESSAGE_PLAIN) != UI_ANSWER_YES)
    return KV_OK;
  if (source->IsModelOnly() == 0) {
    // Measures the source (the FAT size table the copy takes over); an unreadable one stops here.
    std::unique_ptr<VLimits> measured;
    const KVRET ret = source->NewLimits(LIMITS_CHANGE, &measured);
    if (ret != KV_OK) return ret;
  }
  std::unique_ptr<VLimits> limits;
  KVRET ret = destination->NewLimits(LIMITS_CREATE, &limits);
  if (ret != KV_OK) return ret;
  VFileSystem* sourceFs = source->GetFileSystem();
  VLabelBlock label;
  sourceFs->CopyInfoBlock(&label);
  limits->SetType(sourceFs->GetType(), 0);
  ret = limits->SetLabel(label.text, static_cast<uint32_t>(label.length), label.type);
  if (ret != KV_OK) return ret;
  const uint32_t start = destination->GetStart();
  limits->SetStart(start, 1);
  // The size is rounded up to whole cylinders: a source of 20000 sectors asks for 32130 at 16065
  // per cylinder. The limits may still give less, which is checked next.
  limits->SetSize(RoundSizeToCylinder(start, start + source->GetSize(), 1) - start, 0);
  // Never a copy smaller than its source.
  if (limits->GetStart() != start || limits->GetSize() < source->GetSize()) return ERR_COPY_NO_ROOM;

  int hide = source->IsHidden() ? 1 : 0;
  bool activeFound = false;
  // Outside Windows NT, a copy into primary space is hidden as soon as the drive has a primary
  // partition of a type the system supports.
  if (destination->GetKind() == KIND_PRIMARY && !hide && !osIsWindowsNt(engine_->GetOsMask())) {
    for (const auto& p : partitions_) {
      if (p->IsFree() || p->GetKind() != KIND_PRIMARY) continue;
      if (osSupportsPartitionType(p->Entry().GetType(), p->GetFileSystem()->GetType()) == 0) continue;
      hide = 1;
      if (p->IsActive()) activeFound = true;
    }
  }
  const bool makeActive = !hide && !activeFound && source->IsActive() && destination->GetKind() == KIND_PRIMARY;
  const UniqueIDParams sourceId = source->GetIdentity();
  const int before = builder->GetOperationCount();
  ret = destination->ApplyLimitsToModel(limits.get(), hide);
  if (ret != KV_OK) {
    UndoFailedEdit(destination, nullptr, before);
    return ret;
  }
  if (sourceFs->GetType() == FST_OTHER) destination->Entry().SetType(source->Entry().GetType());
  destination->GetFileSystem()->CopySizesFrom(*sourceFs);
  if (destination->GetKind() != KIND_LOGICAL) destination->SetSlot(static_cast<int16_t>(GetFreeTableSlot()));
  if (makeActive) destination->SetActive(0);
  RebuildFreeSpace(1);
  UpdateExtendedUsed();
  GiveLetter(destination, NO_LETTER);
  // The lock test concerns the volume being read, hence the source's drive index and record.
  TestVolumeLock(builder, source->GetDrive()->GetIndex(), source->GetRecord());
  builder->AddCopy(sourceId, index_, destination->GetStart(), destination->GetStart() + destination->GetSize(),
                   destination->GetFileSystem()->GetDriveLetter());
  engine_->UpdateAllowedOps();
  return KV_OK;
}

// KV_OK does not prove that the partition is gone: it is also the answer for a free space, a
// partition of another drive and a cancelled question.
KVRET VDrive::DeletePartition(VPartition* partition, int deleteOldFree) {
  KVBatchMgrBuild* builder = engine_->GetBuilder();
  if (builder == nullptr) return ERR_NO_MEMORY;
  if (partition == nullptr || partition->IsFree() || partition->GetDrive() != this) return KV_OK;
  if (partition->IsActive() && index_ == 0) {
    const KVRET answer = kvUiBridge().ConfirmOkCancel(kTitleWarning, kTextDeleteActive, UI_MESSAGE_PLAIN);
    if (answer == ERR_CANCELLED) return KV_OK;
    if (answer != KV_OK) return answer;
  }
  // Identity and record are read while the partition is still in the list, for the operation
  // recorded at the end.
  const UniqueIDParams id = partition->GetIdentity();
  KVPARTITION* record = partition->GetRecord();
  std::unique_ptr<VPartition> gone = RemovePartition(partition);
  gone->GetFileSystem()->SetDriveLetter(NO_LETTER);
  engine_->AssignLetters();
  // Without deleteOldFree the caller is in the middle of an edit and rebuilds afterwards; a
  // rebuild that kept the old free spaces would list them twice.
  if (deleteOldFree) RebuildFreeSpace(1);
  engine_->UpdateAllowedOps();
  UpdateExtendedUsed();
  const KVBatchOperation* last = builder->LastOperation();
  // Deleting what the last operation created just takes that operation back. If other operations
  // came after the create, a delete is recorded instead; an extended partition made along with a
  // logical one stays.
  if (last != nullptr && last->GetType() == BATCH_CREATE && last->Identity().modelId == id.modelId) {
    builder->RemoveLastOperation();
  } else {
    TestVolumeLock(builder, index_, record);
    builder->AddDelete(id);
  }
  return KV_OK;
}

}  // namespace model
