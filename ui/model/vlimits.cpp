#include "ui/model/vlimits.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "engine/kvos.h"
#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

bool Allow64K() { return kvPreferences != nullptr && kvPreferences->Allow64KClusters(); }

uint32_t FatMax() { return FsTypeMaxSize(FST_FAT, Allow64K()); }

uint32_t Clamp(uint64_t v, uint64_t lo, uint64_t hi) {
  if (hi < lo) hi = lo;
  return static_cast<uint32_t>(std::clamp(v, lo, hi));
}

uint32_t ToU32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

// The used logical partitions inside the extended partition `ext`: first start and last end.
bool UsedLogicalSpan(const VDrive& drive, const VPartition& ext, uint32_t* first, uint32_t* last) {
  bool any = false;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const VPartition* p = drive.GetPartition(i);
    if (p->IsFree() || p->GetKind() != KIND_LOGICAL) continue;
    if (p->GetStart() < ext.GetStart() || p->GetEnd() > ext.GetEnd()) continue;
    if (!any) *first = p->GetStart();
    *last = ToU32(p->GetEnd());
    any = true;
  }
  return any;
}

bool IsFatFamily(uint8_t t) { return FsTypeHas(t, FTT_FAT_VOLUME); }

// The drive type the model keeps for a network drive.
constexpr int32_t kDriveRemote = 4;

}  // namespace

uint8_t MbrTypeFor(uint8_t fsType, uint32_t count, uint64_t end, uint64_t below1024, int32_t kind,
                   bool hidden) {
  // A new partition is typed as FAT up to the FAT's largest size, above it as FAT32.
  if (fsType == FST_NEW) fsType = count < FatMax() ? FST_FAT : FST_FAT32;
  // The engine's type bytes by class, size and place (the FAT types and the extended
  // partition by size and place, the others one of their own).
  const uint8_t byte = TypeByteFor(fsType, count, TYPE_PLACE{end > below1024, kind == KIND_PRIMARY});
  return hidden ? HiddenVariant(byte) : byte;
}

uint32_t PlanMaxSize(uint8_t fsType, const VDrive& drive) {
  const FsTypeRow* row = FindFsType(fsType);
  const FsPlanCap cap = row != nullptr ? row->planCap : FsPlanCap::kNone;
  if (cap == FsPlanCap::kNone) return 0xFFFFFFFFu;
  const uint32_t largest = FsTypeMaxSize(fsType, Allow64K());
  return cap == FsPlanCap::kCylinder ? drive.RoundToCylinder(largest, 1) : largest;
}

// ---- VLimits --------------------------------------------------------------------------------

VLimits::VLimits(VPartition* partition, int32_t mode)
    : partition_(partition),
      fs_(partition->GetFileSystem()),
      kind_(partition->GetKind()),
      savedKind_(partition->GetKind()),
      mode_(mode != 0 ? mode : partition->IsFree() ? LIMITS_CREATE : LIMITS_CHANGE) {}

VLimits::~VLimits() = default;

uint32_t VLimits::CylinderSize() const { return partition_->GetDrive()->GetCylinderSize(); }
uint32_t VLimits::Track() const { return partition_->GetDrive()->GetGeometry().GetSectorsPerTrack(); }

void VLimits::Init() {
  const VDrive* drive = partition_->GetDrive();
  type_ = fs_->GetType();
  start_ = partition_->GetStart();
  size_ = partition_->GetSize();
  if (partition_->GetKind() == KIND_LOGICAL)
    start_ = drive->RoundToCylinder(start_, 0) + partition_->GetCylinderOffset();
  if (partition_->IsFree() && mode_ == LIMITS_CREATE) {
    lowestStart_ = partition_->GetStart();
    highestEnd_ = ToU32(partition_->GetEnd());
  } else {
    lowestStart_ = partition_->GetLowestStart(0);
    highestEnd_ = ToU32(partition_->GetHighestEnd(0));
    // The room of a first partition counts its cylinder offset from its own start; the
    // plan may always stay where the partition is.
    lowestStart_ = std::min(lowestStart_, partition_->GetStart());
  }
  if (type_ != 0) {
    minSize_ = CalcMinSize();
    maxSize_ = CalcMaxSize(lowestStart_, highestEnd_);
  } else {
    minSize_ = maxSize_ = size_;
  }
  UpdateRangeEnds();
  savedLowestStart_ = lowestStart_;
}

void VLimits::UpdateRangeEnds() {
  const VDrive* drive = partition_->GetDrive();
  const uint32_t lastStart = highestEnd_ > minSize_ ? highestEnd_ - minSize_ : lowestStart_;
  uint32_t first = 0, last = 0;
  if (kind_ == KIND_EXTENDED && UsedLogicalSpan(*drive, *partition_, &first, &last)) {
    lowestEnd_ = last;
    highestStart_ = drive->RoundToCylinder(first, 0);
  } else {
    highestStart_ = lastStart;
    lowestEnd_ = ToU32(uint64_t{lowestStart_} + minSize_);
  }
}

uint32_t VLimits::RoundMinSize(uint32_t size) const {
  const uint32_t rest = partition_->GetFirstCylinderRest();
  if (size <= rest) return rest;
  return ToU32(uint64_t{rest} + partition_->GetDrive()->RoundToCylinder(size - rest, 1));
}

void VLimits::SetStart(uint32_t start, int keepEnd) {
  if (start == start_) return;
  start = Clamp(start, lowestStart_, highestStart_);
  if (start == start_) return;
  const VDrive* drive = partition_->GetDrive();
  const uint32_t cyl = CylinderSize();
  const uint32_t rounded = drive->RoundToCylinder(start, 0);
  uint32_t aligned = rounded;
  if (kind_ != KIND_EXTENDED) {
    uint32_t offset = partition_->GetCylinderOffset();
    if (kind_ == KIND_LOGICAL && offset == 0) offset = Track();
    if (kind_ == KIND_PRIMARY && partition_->IsFree() && rounded != 0) offset = 0;
    // Sector 0 holds the partition table: a plan never starts there.
    if (rounded == 0 && offset == 0) offset = Track();
    aligned += offset;
  } else if (aligned == 0) {
    aligned = cyl;
  }
  if (aligned == start_) return;
  const uint64_t oldEnd = GetEnd();
  uint64_t size = size_;
  if (keepEnd) {
    if (aligned >= oldEnd)
      size = drive->RoundToCylinder(ToU32(uint64_t{aligned} + minSize_), 1) - uint64_t{aligned};
    else
      size = oldEnd - aligned;
    size = Clamp(size, minSize_, maxSize_);
  }
  if (uint64_t{aligned} + size > highestEnd_) size = highestEnd_ > aligned ? highestEnd_ - aligned : 0;
  start_ = aligned;
  size_ = static_cast<uint32_t>(size);
  if (cyl != 0 && GetEnd() % cyl != 0) {
    const uint32_t end = drive->RoundToCylinder(GetEnd(), 2);
    if (end > start_) size_ = end - start_;
  }
  Validate();
}

void VLimits::SetEnd(uint32_t end, int keepStart) {
  const VDrive* drive = partition_->GetDrive();
  end = drive->RoundToCylinder(end, 2);
  end = Clamp(end, drive->RoundToCylinder(lowestEnd_, 1), drive->RoundToCylinder(highestEnd_, 0));
  if (keepStart) {
    if (end > start_ && end <= GetEnd() && end - start_ < minSize_) {
      size_ = minSize_;
      SetStart(end > minSize_ ? end - minSize_ : 0, 0);
    } else {
      size_ = end > start_ ? end - start_ : minSize_;
    }
    if (size_ > maxSize_) {
      size_ = maxSize_;
      SetStart(end - maxSize_, 1);
    }
  } else {
    SetStart(end > size_ ? end - size_ : 0, 0);
  }
  Validate();
}

void VLimits::SetSize(uint32_t size, int remember) {
  size = Clamp(size, minSize_, maxSize_);
  SetEnd(ToU32(uint64_t{start_} + size), 1);
  if (size_ < size && size - size_ >= CylinderSize()) SetStart(GetEnd() - size, 1);
  if (remember) rememberedSize_ = size_;
  Validate();
}

uint32_t VLimits::CalcMaxSize(uint32_t from, uint32_t to) {
  uint32_t size = to > from ? to - from : 0;
  size = std::min(size, PlanMaxSize(type_, *partition_->GetDrive()));
  // The usable end cuts every maximum, capped or not.
  const uint32_t usable = partition_->GetDrive()->GetUsableEnd();
  if (usable < to) size = std::min(size, usable > from ? usable - from : 0);
  return size;
}

uint32_t VLimits::CalcMinSize() {
  const uint32_t used = fs_->GetUsedSectors();
  const uint32_t free = fs_->GetFreeSectors();
  const uint32_t size = partition_->GetSize();
  const uint32_t rest = partition_->GetFirstCylinderRest();
  const uint32_t lessTrack = rest > Track() ? rest - Track() : rest;
  switch (type_) {
    case FST_EXTENDED: {
      uint32_t first = 0, last = 0;
      if (!UsedLogicalSpan(*partition_->GetDrive(), *partition_, &first, &last)) return CylinderSize();
      return std::max(last - first, CylinderSize());
    }
    case FST_NEW: {
      // Under the IFS type, room for a fresh HPFS or NTFS volume (the engine's rule).
      const uint32_t smallest = enUnformattedMinimum(partition_->Entry().GetType());
      return smallest != 0 ? RoundMinSize(smallest) : lessTrack;
    }
    default: break;
  }
  const FsTypeRow* row = FindFsType(type_);
  if (row == nullptr) return lessTrack;
  const uint32_t reserve = enReserveSectors(type_, used, free, fs_->GetFileCount(), true);
  if (reserve != 0) return RoundMinSize(std::min<uint32_t>(ToU32(uint64_t{used} + reserve), size));
  return row->minSize != 0 ? row->minSize : lessTrack;
}

void VLimits::SetType(uint8_t type, int fitToRoom) {
  if (type == type_) {
    Validate();
    return;
  }
  const uint32_t cyl = CylinderSize();
  if (type_ == FST_EXTENDED) {
    lowestStart_ = savedLowestStart_;
    kind_ = savedKind_;
  }
  if (type == FST_EXTENDED) {
    savedKind_ = kind_;
    kind_ = KIND_EXTENDED;
    if (lowestStart_ == savedLowestStart_)
      SetStart(partition_->GetDrive()->RoundToCylinder(start_, 0), 1);
    else
      lowestStart_ = savedLowestStart_;
    if (lowestStart_ < cyl) {
      savedLowestStart_ = lowestStart_;
      lowestStart_ = cyl;
      if (start_ < cyl) {
        const uint32_t oldEnd = GetEnd();
        start_ = cyl;
        size_ = oldEnd > cyl ? oldEnd - cyl : cyl;
      }
    }
  }
  type_ = type;
  maxSize_ = CalcMaxSize(lowestStart_, highestEnd_);
  minSize_ = CalcMinSize();
  UpdateRangeEnds();
  uint32_t size = size_;
  if (rememberedSize_ != 0)
    size = rememberedSize_;
  else if (fitToRoom)
    size = std::min(maxSize_, highestEnd_ > lowestStart_ ? highestEnd_ - lowestStart_ : 0);
  SetSize(size, 0);
  Validate();
}

KVRET VLimits::SetLabel(const char* text, uint32_t length, int32_t labelType) {
  if (text == nullptr) text = "";
  if (length == 0) length = static_cast<uint32_t>(std::strlen(text));
  if (label_ != nullptr && length == labelLength_ && std::memcmp(label_.get(), text, length) == 0)
    return KV_OK;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
  if (copy == nullptr) return ERR_NO_MEMORY;
  std::memcpy(copy.get(), text, length);
  copy[length] = '\0';
  label_ = std::move(copy);
  labelLength_ = length;
  labelType_ = labelType;
  labelChanged_ = 1;
  return KV_OK;
}

void VLimits::Validate() {
  const VDrive* drive = partition_->GetDrive();
  const uint64_t s = start_, e = GetEnd(), limit = drive->GetBelow1024();
  const uint32_t track = Track();
  int32_t warning = 0;
  if (letterIndex_ >= 0 && letterIndex_ < 26 &&
      drive->GetEngine()->GetDriveType(static_cast<char>('A' + letterIndex_)) == kDriveRemote)
    warning = WARN_NETWORK_LETTER;
  const bool primary = kind_ == KIND_PRIMARY;
  const bool bootFs = FsTypeHas(type_, FTT_BOOTS_BELOW_1024);
  const VPartition* ext = drive->FindExtended();
  const bool extOther = ext != nullptr && ext != partition_;
  if (primary && s > limit && bootFs) {
    warning = WARN_BEYOND_1024;
  } else if (primary && e > limit) {
    warning = WARN_CROSSES_1024;
  } else if (primary && track != 0 && s / track > 0xFFFF && FsTypeHas(type_, FTT_BOOT_TRACKS_16)) {
    warning = WARN_NOT_BOOTABLE;
  } else if (mode_ == LIMITS_CREATE) {
    const bool freeLogical = partition_->GetKind() == KIND_LOGICAL;
    if (kind_ == KIND_LOGICAL && ext == nullptr) {
      warning = WARN_EXTENDED_CREATED;
    } else if (kind_ == KIND_LOGICAL && !freeLogical) {
      warning = WARN_EXTENDED_RESIZED_LOGICAL;
    } else if (kind_ == KIND_LOGICAL && (s < ext->GetStart() || e > ext->GetEnd())) {
      warning = WARN_EXTENDED_RESIZED;
    } else if (primary && freeLogical) {
      warning = WARN_EXTENDED_RESIZED_PRIMARY;
    } else if (primary && ext != nullptr &&
               ((ext->GetStart() > s && ext->GetStart() < e) || (ext->GetEnd() > s && ext->GetEnd() < e))) {
      warning = WARN_EXTENDED_RESIZED;
    }
  } else if (mode_ == LIMITS_CHANGE && extOther) {
    const uint64_t xs = ext->GetStart(), xe = ext->GetEnd();
    const uint64_t cs = partition_->GetStart(), ce = partition_->GetEnd();
    if (primary && ((xs >= s && xe <= e) || (xs >= s && xs < cs) || (xe > ce && xe <= e)))
      warning = WARN_EXTENDED_DELETED;
    else if (kind_ == KIND_LOGICAL && (s < xs || e > xe))
      warning = WARN_EXTENDED_RESIZED;
    else if (primary && ((s > xs && s < xe) || (e > xs && e < xe)))
      warning = WARN_EXTENDED_RESIZED;
  }
  warning_ = warning;
}

int VLimits::CanSetType(uint8_t type) {
  const VDrive* drive = partition_->GetDrive();
  if (type == FST_EXTENDED) return drive->FindExtended() == nullptr && !drive->IsPrimaryTableFull() ? 1 : 0;
  if (type == FST_NEW) return 1;
  const uint8_t saved = type_;
  type_ = type;
  const uint32_t minimum = CalcMinSize();
  const uint32_t maximum = CalcMaxSize(lowestStart_, highestEnd_);
  type_ = saved;
  return minimum <= maxSize_ && maximum >= minSize_ ? 1 : 0;
}

int VLimits::CanBePrimary() const {
  if (kind_ == KIND_EXTENDED) return 0;
  if (partition_->GetDrive()->IsPrimaryTableFull()) return 0;
  if (partition_->GetKind() == KIND_LOGICAL) {
    const VPartition* prev = partition_->GetPrev();
    const VPartition* next = partition_->GetNext();
    const bool afterExtended = prev != nullptr && prev->GetKind() == KIND_EXTENDED;
    const bool beforeNonLogical = next == nullptr || next->GetKind() != KIND_LOGICAL;
    if (!afterExtended && !beforeNonLogical) return 0;
  }
  return 1;
}

int VLimits::CanBeLogical() const {
  if (kind_ == KIND_EXTENDED) return 0;
  const VDrive* drive = partition_->GetDrive();
  const VPartition* prev = partition_->GetPrev();
  const VPartition* next = partition_->GetNext();
  bool ok = partition_->GetKind() == KIND_LOGICAL;
  if (!ok && drive->FindExtended() != nullptr)
    ok = (prev != nullptr && prev->GetKind() == KIND_LOGICAL) ||
         (next != nullptr && next->GetKind() == KIND_EXTENDED);
  if (!ok && drive->FindExtended() == nullptr) ok = !drive->IsPrimaryTableFull();
  return ok && highestEnd_ > CylinderSize() ? 1 : 0;
}

void VLimits::SetKind(int32_t kind) {
  savedKind_ = kind_;
  kind_ = kind;
  const uint32_t cyl = CylinderSize();
  bool chosen = false;
  uint32_t b = 0;
  if (kind == KIND_LOGICAL && lowestStart_ < cyl) {
    if (lowestStart_ == savedLowestStart_) {
      lowestStart_ = cyl;
    } else {
      lowestStart_ = savedLowestStart_;
    }
    b = lowestStart_;
    chosen = true;
  } else if (kind == KIND_PRIMARY) {
    lowestStart_ = savedLowestStart_;
    b = lowestStart_;
    const VPartition* prev = partition_->GetPrev();
    if (partition_->GetKind() == KIND_LOGICAL && prev != nullptr && prev->GetKind() == KIND_EXTENDED &&
        prev->GetStart() == cyl && prev->GetPrev() != nullptr && prev->GetPrev()->IsFree()) {
      lowestStart_ = prev->GetPrev()->GetStart();
      b = lowestStart_;
    }
    chosen = true;
  } else if (kind == KIND_LOGICAL && partition_->GetKind() == KIND_PRIMARY &&
             partition_->GetCylinderOffset() == 0) {
    b = start_ + Track();
    chosen = true;
  }
  if (chosen) {
    maxSize_ = CalcMaxSize(lowestStart_, highestEnd_);
    UpdateRangeEnds();
    SetStart(b, 1);
  }
  uint32_t size = size_;
  if (rememberedSize_ != 0)
    size = rememberedSize_;
  else if (chosen && size_ < maxSize_)
    size = maxSize_;
  SetSize(size, 0);
}

uint8_t VLimits::GetPlannedMbrType() const {
  return MbrTypeFor(type_, size_, GetEnd(), partition_->GetDrive()->GetBelow1024(), kind_, MustBeHidden() != 0);
}

int VLimits::MustBeHidden() const {
  if (kind_ != KIND_PRIMARY) return 0;
  if (osIsWindowsNt(partition_->GetDrive()->GetEngine()->GetOsMask())) return 0;
  const VDrive* drive = partition_->GetDrive();
  for (size_t i = 0; i < drive->GetPartitionCount(); ++i) {
    const VPartition* p = drive->GetPartition(i);
    if (p == partition_ || p->IsFree() || p->GetKind() != KIND_PRIMARY || p->IsHidden()) continue;
    if (FsTypeHas(p->GetFileSystem()->GetType(), FTT_DOS_PRIMARY)) return 1;
  }
  return 0;
}

void VLimits::PickFirstLetter(const uint8_t allowed[26]) {
  letterIndex_ = -1;
  for (int i = 0; i < 26; ++i)
    if (allowed[i] != 0) {
      letterIndex_ = i;
      break;
    }
}

char VLimits::GetLetter() const {
  return letterIndex_ >= 0 && letterIndex_ < 26 ? static_cast<char>('A' + letterIndex_) : '*';
}

// ---- VFatLimits -----------------------------------------------------------------------------

namespace {

// Cluster sizes in the order they are tried, as indices (2^i sectors of 512 bytes).
constexpr uint32_t kFat32Order[] = {3, 4, 5, 6};
constexpr uint32_t kFat16Order[] = {2, 3, 4, 5, 6, 7, 0, 1};
constexpr uint32_t kFat12Order[] = {3, 2, 0, 1};
// A FAT12/16 plan changes kind at this size.
constexpr uint32_t kFat12MaxSize = 32769;

}  // namespace

void VFatLimits::InitFat(const FAT_SIZE_TABLES& table, const VFatFigures& figures) {
  table_ = table;
  startCluster_ = newCluster_ = figures.clusterBytes;
  startRoot_ = newRoot_ = requestedRoot_ = figures.rootEntries;
  startFatKind_ = fatKind_ = fatKindCopy_ = figures.fatKind;
  rootInUse_ = figures.rootEntriesInUse;
  bytesPerSector_ = figures.bytesPerSector != 0 ? figures.bytesPerSector : 512;
  clusterIndex_ = GetClusterIndex(newCluster_);
  if (!Allow64K() && uint64_t{figures.sectorsPerCluster} * bytesPerSector_ <= 0x10000)
    table_.fat16Min[7] = table_.fat16Max[7] = table_.fat32Min[7] = table_.fat32Max[7] = 0;
  VLimits::Init();
  if (mode_ == LIMITS_WIZARD_UNCAPPED) return;
  const auto cap = [&](uint32_t* mins, uint32_t* maxs) {
    for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
      maxs[i] = std::min(maxs[i], maxSize_);
      if (maxs[i] < mins[i]) mins[i] = maxs[i] = 0;
    }
  };
  cap(table_.fat16Min, table_.fat16Max);
  cap(table_.fat32Min, table_.fat32Max);
}

bool VFatLimits::Holds(uint32_t index, uint8_t kind, uint32_t size) const {
  if (index >= FAT_CLUSTER_SIZES) return false;
  const uint32_t lo = MinOf(kind)[index], hi = MaxOf(kind)[index];
  return lo != 0 && hi != 0 && lo <= size && size <= hi;
}

uint32_t VFatLimits::CalcMaxSize(uint32_t from, uint32_t to) {
  uint32_t size = VLimits::CalcMaxSize(from, to);
  if (!IsFatFamily(type_)) return size;
  const uint32_t* maxs = MaxOf(fatKind_);
  const uint32_t largest = *std::max_element(maxs, maxs + FAT_CLUSTER_SIZES);
  if (largest != 0) size = std::min(size, largest);
  const uint32_t end = partition_->GetDrive()->RoundToCylinder(ToU32(uint64_t{from} + size), 0);
  return end > from ? end - from : size;
}

uint32_t VFatLimits::CalcMinSize() {
  if (!IsFatFamily(type_)) return VLimits::CalcMinSize();
  const uint32_t* mins = MinOf(fatKind_);
  uint32_t smallest = 0;
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
    if (mins[i] != 0 && mins[i] < partition_->GetSize() && (smallest == 0 || mins[i] < smallest))
      smallest = mins[i];
  // Without a range below the present size, a change keeps at least the present size open.
  if (smallest == 0)
    return mode_ == LIMITS_CHANGE ? std::min(VLimits::CalcMinSize(), partition_->GetSize())
                                  : VLimits::CalcMinSize();
  return RoundMinSize(std::max(smallest, partition_->GetFirstCylinderRest()));
}

uint32_t VFatLimits::GetMaxSize() const {
  const uint32_t* maxs = type_ == FST_FAT32 ? table_.fat32Max : table_.fat16Max;
  // Never below the smallest size: a type without a range keeps the present one.
  return std::max(*std::max_element(maxs, maxs + FAT_CLUSTER_SIZES), minSize_);
}

void VFatLimits::SetType(uint8_t type, int fitToRoom) {
  if (type == FST_FAT) {
    fatKind_ = 2;
    newRoot_ = 512;
  } else if (type == FST_FAT32) {
    fatKind_ = 3;
    newRoot_ = 0;
  }
  VLimits::SetType(type, fitToRoom);
  Validate();
}

template <typename Step>
void VFatLimits::AsOneRequest(Step step) {
  ++nesting_;
  step();
  --nesting_;
  // One choice per request, not one per step the base operation takes.
  if (nesting_ == 0) ChooseClusterSize();
  Validate();
}

void VFatLimits::SetStart(uint32_t start, int keepEnd) {
  AsOneRequest([&] { VLimits::SetStart(start, keepEnd); });
}

void VFatLimits::SetEnd(uint32_t end, int keepStart) {
  AsOneRequest([&] { VLimits::SetEnd(end, keepStart); });
}

void VFatLimits::SetSize(uint32_t size, int remember) {
  AsOneRequest([&] { VLimits::SetSize(size, remember); });
}

void VFatLimits::ChooseClusterSize() {
  if (!IsFatFamily(type_)) return;
  const uint32_t n = size_;
  // The kind follows the size first, with its own cluster size; when that size's range does
  // not hold the size (a layout the volume could not have), the kind's order decides as
  // below, so that what is planned is a layout the resize can make.
  bool kindChanged = false;
  if (fatKind_ == 2 && n <= kFat12MaxSize) {
    fatKind_ = 1;
    newCluster_ = 4096;
    kindChanged = true;
  } else if (fatKind_ == 1 && n > kFat12MaxSize) {
    fatKind_ = 2;
    newCluster_ = 2048;
    kindChanged = true;
  }
  if (kindChanged && Holds(GetClusterIndex(newCluster_), fatKind_, n)) {
    // The kind's own cluster size.
  } else if (!kindChanged && requestedCluster_ != 0 && Holds(GetClusterIndex(requestedCluster_), fatKind_, n)) {
    newCluster_ = requestedCluster_;
  } else {
    requestedCluster_ = 0;
    const uint32_t* order = fatKind_ == 3 ? kFat32Order : fatKind_ == 2 ? kFat16Order : kFat12Order;
    const size_t count = fatKind_ == 3 ? std::size(kFat32Order)
                         : fatKind_ == 2 ? std::size(kFat16Order)
                                         : std::size(kFat12Order);
    for (size_t k = 0; k < count; ++k)
      if (Holds(order[k], fatKind_, n)) {
        newCluster_ = bytesPerSector_ << order[k];
        break;
      }
  }
  clusterIndex_ = GetClusterIndex(newCluster_);
}

void VFatLimits::SetClusterSize(uint32_t bytes) {
  newCluster_ = requestedCluster_ = bytes;
  clusterIndex_ = GetClusterIndex(bytes);
  rememberedSize_ = size_;
  uint32_t size = size_;
  if (clusterIndex_ < FAT_CLUSTER_SIZES) {
    const uint32_t lo = MinOf(fatKind_)[clusterIndex_], hi = MaxOf(fatKind_)[clusterIndex_];
    if (hi != 0 && size > hi) size = hi;
    if (lo != 0 && size < lo) size = RoundMinSize(lo);
  }
  SetSize(size, 0);
}

uint32_t VFatLimits::SuggestClusterSize() const {
  for (uint32_t i = 2; i <= 5; ++i) {
    const uint32_t bytes = bytesPerSector_ << i;
    if (bytes == newCluster_ || (MinOf(fatKind_)[i] != 0 && MaxOf(fatKind_)[i] != 0)) return bytes;
  }
  return newCluster_;
}

uint32_t VFatLimits::GetUsableClusterMask() const {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
    if (i == 7 && fatKind_ != 2) continue;
    if (MinOf(fatKind_)[i] != 0 && MaxOf(fatKind_)[i] != 0) mask |= 1u << i;
  }
  return mask;
}

int VFatLimits::CanBeFat16() const {
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
    if (table_.fat16Min[i] != 0 && table_.fat16Max[i] != 0) return 1;
  return 0;
}

int VFatLimits::CanBeFat32() const {
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
    if (table_.fat32Min[i] != 0 && table_.fat32Max[i] != 0) return 1;
  return 0;
}

void VFatLimits::GetClusterFigures(uint32_t clusterBytes, uint32_t* waste, uint32_t* slack,
                                   uint32_t* minimum, uint32_t* maximum) const {
  const uint32_t i = GetClusterIndex(clusterBytes);
  *waste = *slack = 0;
  if (i >= FAT_CLUSTER_SIZES) return;
  if (bytesPerSector_ != 0) {
    *waste = ToU32((table_.slackBytes[i] + table_.directoryBytes[i]) / bytesPerSector_);
    *slack = ToU32(table_.slackBytes[i] / bytesPerSector_);
  }
  if (type_ == FST_FAT32) {
    if (table_.fat32Min[i] != 0 && (table_.fat32Min[i] < *minimum || *minimum == 0)) *minimum = table_.fat32Min[i];
    if (table_.fat32Max[i] > *maximum) *maximum = table_.fat32Max[i];
  } else {
    *minimum = table_.fat16Min[i];
    *maximum = table_.fat16Max[i];
  }
}

uint32_t VFatLimits::GetMaxForClusterSize(uint8_t type, uint32_t sectorsPerCluster) const {
  const uint32_t i = GetClusterIndex(sectorsPerCluster * bytesPerSector_);
  if (i >= FAT_CLUSTER_SIZES) return 0;
  if (type == FST_FAT) return table_.fat16Max[i];
  if (type == FST_FAT32) return table_.fat32Max[i];
  return 0;
}

uint32_t VFatLimits::GetClusterIndex(uint32_t bytes) const {
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
    if ((bytesPerSector_ << i) == bytes) return i;
  return FAT_CLUSTER_SIZES;
}

uint32_t VFatLimits::GetRootStep() const {
  if (newCluster_ != startCluster_ || size_ != partition_->GetSize()) return bytesPerSector_ / 32;
  const uint32_t step = newCluster_ / 32;
  if (step == 0) return 0;
  return newRoot_ + step <= 1024 || (newRoot_ >= step && newRoot_ - step >= 512) ? step : 0;
}

uint32_t VFatLimits::GetMaxRootEntries() const {
  const uint32_t step = GetRootStep();
  uint32_t n = newRoot_;
  if (step != 0)
    while (n + step < 1025) n += step;
  return n;
}

uint32_t VFatLimits::GetMinRootEntries() const {
  const uint32_t step = GetRootStep();
  uint32_t n = newRoot_;
  if (step != 0)
    while (n >= step && n - step >= 512) n -= step;
  return n;
}

void VFatLimits::SetRootEntries(uint32_t n) {
  if (n == newRoot_) return;
  const uint32_t lo = GetMinRootEntries(), hi = GetMaxRootEntries();
  const uint32_t step = GetRootStep();
  if (n < lo || n > hi || step == 0) {
    requestedRoot_ = n;
    return;
  }
  const uint32_t distance = n > newRoot_ ? n - newRoot_ : newRoot_ - n;
  const uint32_t steps = (distance + step / 2) / step;
  const uint32_t rounded = n > newRoot_ ? newRoot_ + steps * step : newRoot_ - steps * step;
  newRoot_ = std::clamp(rounded, lo, hi);
  requestedRoot_ = newRoot_;
}

}  // namespace model
