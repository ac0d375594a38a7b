#include "ui/model/vdrive.h"

#include <algorithm>

#include "engine/kvpref.h"
#include "engine/kvengine.h"
#include "ui/model/vengine.h"

namespace model {

namespace {

constexpr uint32_t kStartsPartition = 0xF000;

}  // namespace

VDrive::VDrive(VEngine* engine, KVDISK* disk)
    : engine_(engine),
      disk_(disk),
      index_(disk->index),
      geometry_(disk->cylinders, disk->heads, disk->sectorsPerTrack),
      total_(disk->totalSectors),
      usableEnd_(disk->usableSectors),
      below1024_(disk->sectorsBelow1024) {}

VDrive::~VDrive() = default;

int VDrive::IsReadOnly() const {
  return kvPreferences != nullptr && kvPreferences->IsDriveReadOnly(index_) ? 1 : 0;
}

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

uint32_t VDrive::RoundSizeToCylinder(uint32_t start, uint32_t end, int mode) const {
  if (end < start) return start;
  const uint64_t length = RoundToCylinder(end - start, mode);
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + length, 0xFFFFFFFFu));
}

void VDrive::Relink() {
  for (size_t i = 0; i < partitions_.size(); ++i)
    partitions_[i]->Link(i > 0 ? partitions_[i - 1].get() : nullptr,
                         i + 1 < partitions_.size() ? partitions_[i + 1].get() : nullptr);
}

void VDrive::AppendPartition(std::unique_ptr<VPartition> p) {
  partitions_.push_back(std::move(p));
  Relink();
}

void VDrive::InsertPartitionSorted(std::unique_ptr<VPartition> p) {
  auto at = std::upper_bound(partitions_.begin(), partitions_.end(), p->GetStart(),
                             [](uint32_t start, const std::unique_ptr<VPartition>& q) {
                               return start < q->GetStart();
                             });
  partitions_.insert(at, std::move(p));
  Relink();
}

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
    if (r->fsClass == FS_EPBR || r->fsClass == FS_FREE) continue;
    int32_t kind = KIND_PRIMARY;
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
    const int16_t slot = kind != KIND_LOGICAL && r->entryIndex < 4 ? r->entryIndex : NO_SLOT;
    auto p = std::make_unique<VPartition>(this, slot, std::move(entry), kind, 0);
    p->Attach(r);  // a FAT volume that cannot be read marks its file system, nothing more
    AppendPartition(std::move(p));
  }
  RebuildFreeSpace(0);
  return KV_OK;
}

void VDrive::RebuildFreeSpace(int deleteOldFree) {
  if (deleteOldFree) {
    std::vector<std::unique_ptr<VPartition>> kept;
    for (auto& p : partitions_)
      if (!p->IsFree()) kept.push_back(std::move(p));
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
    points.Insert(static_cast<uint32_t>(std::min<uint64_t>(p->GetEnd(), total_)), 1);
  }
  points.Insert(total_, 0);
  if (points.Get(0).sector != 0) points.Insert(0, 1);

  const uint32_t track = geometry_.GetSectorsPerTrack();
  for (size_t i = 0; i + 1 < points.GetCount(); ++i) {
    uint32_t flags = points.Get(i).flags;
    if ((flags & kStartsPartition) != 0) continue;
    uint32_t sector = points.Get(i).sector;
    if (usableEnd_ >= sector && points.Get(i + 1).sector >= usableEnd_) points.Insert(usableEnd_, flags);
    const uint32_t next = points.Get(i + 1).sector;
    uint32_t size = next - sector;
    if ((flags & KIND_EXTENDED) != 0 || (extEnd != 0 && sector >= extFirst && next <= extEnd))
      flags = KIND_LOGICAL;
    const bool tableTrack = sector == 0 || ((flags & KIND_LOGICAL) != 0 && sector == extFirst);
    if (tableTrack) {
      if (size <= track) continue;  // nothing left after the track of the table
      sector += track;
      size -= track;
    } else if (sector != usableEnd_) {
      // After a partition that does not end on a cylinder boundary the free space begins
      // at the next boundary, as the engine's free regions do.
      const uint32_t aligned = RoundToCylinder(sector, 1);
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

int VDrive::IsPrimaryTableFull() const {
  int used = 0;
  for (const auto& p : partitions_)
    if (!p->IsFree() && (p->GetKind() == KIND_PRIMARY || p->GetKind() == KIND_EXTENDED)) ++used;
  return used > 3 ? 1 : 0;
}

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

int VDrive::HasOnlyFatPartitions() const {
  for (const auto& p : partitions_) {
    if (p->GetKind() == KIND_EXTENDED) continue;
    switch (p->GetFileSystem()->GetType()) {
      case FST_FREE: case FST_BOOT_MANAGER: case FST_FAT: case FST_FAT32: break;
      default: return 0;
    }
  }
  return 1;
}

}  // namespace model
