/*
 * Models one partition or free space of a drive, answers what may be done with it, and carries out
 * edits on the model while recording them for the batch. An edit first takes the partition's
 * identity, since the recorded operation has to name the state before the change. It then alters
 * the range, type byte or file system, refreshes the allowed operations and adds its operation to
 * the builder. Geometry edits can reach the extended partition too, whose own adjustment is
 * applied and recorded before that of the partition that caused it. Free spaces are entries of the
 * same list, so room is found by asking neighbours in turn.
 */
#include "ui/model/vpartition.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "engine/uibridge.h"
#include "ui/model/vdrive.h"
#include "ui/model/vedit.h"
#include "ui/model/vengine.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlimits.h"

namespace model {

namespace {

// Compares the whole mask, so one that carries further bits beside these values does not match.
bool IsNewerWindowsOrFat32Dos(uint32_t mask) {
  return mask == OS_DOS_71 || mask == OS_WIN95_OSR2 || mask == OS_WIN98 || mask == OS_NT5;
}

}  // namespace

// The hidden types, their variants and the type names are the engine's (engine/kvpart_types.cpp).
bool IsHiddenTypeByte(uint8_t type) { return IsHiddenType(type); }

uint8_t HiddenVariant(uint8_t type) { return MakeHiddenType(type, true); }

// The engine's map, so that the model predicts what an unhide writes (0x93 gives 0x83).
uint8_t VisibleVariant(uint8_t type) { return UnhiddenType(type); }

const char* TypeByteName(uint8_t type) { return TypeNameOf(FS_UNKNOWN, type, TYPENAME_MODEL); }

VPartition::VPartition(VDrive* drive, int16_t slot, std::unique_ptr<VMbrEntry> entry,
                       int32_t kind, int32_t modelOnly)
    : drive_(drive), slot_(slot), entry_(std::move(entry)), kind_(kind), modelOnly_(modelOnly),
      id_(drive->GetEngine()->NextPartitionId()) {
  // A partition made by the model measures its sizes from where it starts; a scanned one
  // takes the engine's figure when attached.
  const uint32_t cyl = drive_->GetCylinderSize();
  // The distance to the next cylinder boundary: with 16065 sectors a cylinder, a start at 63 gives
  // 16002. An aligned start gives the full 16065, not 0, and GetLowestStart relies on that to
  // recognise it.
  leadGap_ = cyl != 0 ? cyl - entry_->GetStart() % cyl : 0;
}

VPartition::~VPartition() = default;

KVRET VPartition::Attach(KVPARTITION* record) {
  // The record has to be set before the file system is made: MakeFileSystem hands it to Init, and
  // its presence keeps the type byte read from the disk. The label's length is bounded by its
  // array because it may fill the array without a terminator.
  record_ = record;
  leadGap_ = record->firstAlignedSize;
  KVRET ret = MakeFileSystem(record->fsClass, record->letter, record->label,
                             static_cast<int32_t>(strnlen(record->label, sizeof record->label)), 0);
  fs_->SetFileCount(record->fileCount);
  return ret;
}

KVRET VPartition::InitFree() {
  record_ = nullptr;
  const uint32_t cyl = drive_->GetCylinderSize();
  const uint32_t start = GetStart();
  leadGap_ = cyl != 0 ? cyl - start % cyl : 0;
  return MakeFileSystem(FST_FREE, NO_LETTER, nullptr, 0, 0);
}

// The new object replaces fs_ even when its Init fails, so a caller that wants to go back must
// hold on to the old one, as ReplaceFileSystem and Convert do.
KVRET VPartition::MakeFileSystem(uint8_t type, char letter, const char* label,
                                 int32_t labelLength, int32_t labelType) {
  // A class without a type of the model is shown as an other type.
  if (FsTypeHas(type, FTT_FAT_VOLUME))
    fs_ = std::make_unique<VFatFileSystem>(this, letter, type);
  else
    fs_ = std::make_unique<VFileSystem>(this, letter, FindFsType(type) != nullptr ? type : FST_OTHER);
  KVRET ret = fs_->Init(record_);
  if (record_ == nullptr) entry_->SetType(fs_->GetMbrType());
  fs_->SetVolLabel(label, labelLength, labelType);
  return ret;
}

const char* VPartition::GetTypeName() const {
  if (IsFree()) return "Free Space";
  return TypeNameOf(fs_->GetType(), entry_->GetType(), TYPENAME_MODEL);
}

int VPartition::GetFsClass() const { return FsTypeClass(fs_->GetType()); }

int VPartition::IsNativeToOs(uint32_t osMask) const {
  if (osMask == 0) osMask = drive_->GetEngine()->GetOsMask();
  switch (entry_->GetType()) {
    case 0x01: case 0x04: case 0x06: return 1;
    case 0x0B: case 0x0C: return IsNewerWindowsOrFat32Dos(osMask) ? 1 : 0;
    case 0x0E: case 0x0F:
      return osMask == OS_DOS_OTHER || (osMask & OS_WIN9X_MASK) != 0 || (osMask & 0x80) != 0 ||
                     osMask == OS_NT4 || osMask == OS_NT5
                 ? 1
                 : 0;
    // The byte 0x07 is shared by several file systems, so the file system's own type has to
    // confirm it.
    case 0x07: return FsTypeHas(fs_->GetType(), FTT_NT_NATIVE) && (osMask & OS_NT_MASK) != 0 ? 1 : 0;
    default: return 0;
  }
}

// Tests whether the source would fit once its end is rounded up to a cylinder. With 16065 sectors
// a cylinder, a start at 63 and a size of 16002 end exactly at 16065; one more sector needs room
// up to 32130. A logical space takes no slot of the primary table, while others need a free one
// (0xFFFF: none left).
int VPartition::CanHoldCopyOf(const VPartition& source) const {
  if (drive_->IsReadOnly() || !IsFree()) return 0;
  const uint64_t need = uint64_t{GetStart()} + source.GetSize();
  const uint32_t cyl = drive_->GetCylinderSize();
  const uint64_t rounded = cyl != 0 ? (need + cyl - 1) / cyl * cyl : need;
  if (rounded > GetEnd()) return 0;
  return kind_ == KIND_LOGICAL || drive_->GetFreeTableSlot() != 0xFFFF ? 1 : 0;
}

// Finds out by taking the lock and releasing it at once, so the answer holds just for that moment.
// A partition without a record or a drive letter has no volume to lock and counts as lockable.
int VPartition::CanLockVolume() const {
  if (record_ == nullptr || fs_->GetDriveLetter() == NO_LETTER) return 1;
  KVHANDLE handle = 0;
  if (kvLogOpen(record_, &handle) != KV_OK) return 0;
  const bool locked = kvLogLock(handle) == KV_OK;
  if (locked) kvLogUnlock(handle, 0);
  kvLogClose(handle);
  return locked ? 1 : 0;
}

uint32_t VPartition::GetCylinderOffset() const {
  if (kind_ == KIND_LOGICAL) return drive_->GetGeometry().GetSectorsPerTrack();
  const uint32_t cyl = drive_->GetCylinderSize();
  return cyl != 0 ? GetStart() % cyl : 0;
}

// With `inner` set, a neighbour is being asked: a used partition answers with its end, while a
// free space or the extended entry passes the question further back. The outer call then adds the
// partition's own offset in its cylinder. A primary at 32193 behind a free space, with the
// previous partition ending at 16065, can start at 16065 + 63 = 16128. Because the extended entry
// is passed over, a logical plan can reach outside it, and ApplyGeometry then widens it.
uint32_t VPartition::GetLowestStart(int inner) const {
  const bool used = !IsFree();
  if (inner && used && kind_ != KIND_EXTENDED) return static_cast<uint32_t>(GetEnd());
  uint32_t result;
  if (prev_ != nullptr)
    result = prev_->GetLowestStart(1);
  else if (!used)
    result = drive_->RoundToCylinder(GetStart(), 0);
  else
    result = GetStart();
  if (inner) return result;
  const uint32_t cyl = drive_->GetCylinderSize();
  // A cylinder-aligned primary has no offset to add, so without this limit it could be planned at
  // sector 0, where the partition table lies. Logical and extended partitions are kept out of the
  // first cylinder as well.
  if (result < GetStart()) {
    if (kind_ == KIND_LOGICAL || kind_ == KIND_EXTENDED)
      result = std::max(result, cyl);
    else if (leadGap_ == cyl)
      result = std::max(result, cyl);
  }
  if (kind_ != KIND_EXTENDED) result += GetCylinderOffset();
  return result;
}

// The counterpart of GetLowestStart, walking forward. A used neighbour answers with its start, a
// logical one with a track less, because the track ahead of it holds its table: a logical start at
// 32193 with 63 sectors a track limits the end to 32130.
uint64_t VPartition::GetHighestEnd(int inner) const {
  const bool used = !IsFree();
  uint64_t result;
  if (inner && used && kind_ != KIND_EXTENDED) {
    const uint32_t track = kind_ == KIND_LOGICAL ? drive_->GetGeometry().GetSectorsPerTrack() : 0;
    result = GetStart() >= track ? GetStart() - track : 0;
  } else {
    const VPartition* next = next_;
    // Entries that start inside the extended partition are its own contents and do not limit its
    // end, so the search begins at the first entry behind them.
    if (!inner && kind_ == KIND_EXTENDED)
      while (next != nullptr && next->GetStart() < GetEnd()) next = next->next_;
    result = next != nullptr ? next->GetHighestEnd(1) : GetEnd();
  }
  return std::min<uint64_t>(result, drive_->GetUsableEnd());
}

void VPartition::UpdateAllowedOps() {
  const bool ro = drive_->IsReadOnly() != 0;
  const bool free = IsFree();
  const uint8_t type = entry_->GetType();
  // A full primary table does not rule out a create in a primary free space that borders the
  // extended partition or its last logical entry, since a logical partition there takes no primary
  // slot.
  uint32_t allowed = 0;
  // A free space at or beyond the usable end can take no partition.
  if (free && !ro && GetSize() != 0 && GetStart() < drive_->GetUsableEnd() &&
      (kind_ != KIND_PRIMARY || !drive_->IsPrimaryTableFull() ||
       (next_ != nullptr && next_->kind_ == KIND_EXTENDED) ||
       (prev_ != nullptr && prev_->kind_ == KIND_LOGICAL)))
    allowed |= ALLOW_CREATE;
  if (!ro) {
    if (kind_ == KIND_EXTENDED) {
      // The extended partition can be deleted while just free spaces follow in its run of logical
      // entries; one used logical partition is enough to prevent it.
      bool logicalFollows = false;
      for (const VPartition* p = next_; p != nullptr && p->kind_ == KIND_LOGICAL; p = p->next_)
        if (!p->IsFree()) logicalFollows = true;
      if (!logicalFollows) allowed |= ALLOW_DELETE;
    } else if (!free && fs_->GetType() != FST_BAD_TABLE &&
               !FsTypeHas(fs_->GetType(), FTT_HELD)) {
      allowed |= ALLOW_DELETE;
    }
  }
  if (IsHidden() && !ro) allowed |= ALLOW_UNHIDE;
  // The active partition of the first drive cannot be hidden. A type without a hidden form shows
  // itself by HiddenVariant returning it unchanged.
  if (!IsHidden() && kind_ != KIND_EXTENDED && !ro && !(IsActive() && drive_->GetIndex() == 0)) {
    if (HiddenVariant(type) != type) allowed |= ALLOW_HIDE;
  }
  if (kind_ == KIND_PRIMARY && !free && !IsActive() && !ro && FsTypeHas(fs_->GetType(), FTT_ACTIVATES))
    allowed |= ALLOW_SET_ACTIVE;
  allowed_ = allowed;
  fs_->UpdateCapabilities();
}


// ---- Edits ----------------------------------------------------------------------------------

namespace {

// Questions of the edits: their titles and texts in the message catalogue.
constexpr int32_t kTitleWarning = 901;
constexpr int32_t kTextHideBootable = 840;
constexpr int32_t kTextUnhideSecondPrimary = 841;

bool KeepsOwnTypeByte(uint8_t fsType) {
  const FsTypeRow* row = FindFsType(fsType);
  return row != nullptr && row->keepsTypeByte;
}

}  // namespace

// Has to be taken before an edit touches the partition: start, end, type and letter are read as
// they are now, and the batch operation is recorded under them afterwards.
UniqueIDParams VPartition::GetIdentity() const {
  UniqueIDParams id;
  id.Drv = drive_->GetIndex();
  id.OParClas = IsFree() ? BATCH_CLASS_FREE : kind_;
  id.OStrt = GetStart();
  id.OEnd = GetStart() + GetSize();
  id.OParTyp = entry_->GetType();
  id.OFSTyp = fs_->GetType();
  id.OLab = fs_->GetLabelText();
  id.ODrvLetter = fs_->GetDriveLetter();
  id.modelId = static_cast<uint32_t>(id_);
  return id;
}

void VPartition::UpdateLeadGap() {
  const uint32_t cyl = drive_->GetCylinderSize();
  leadGap_ = cyl != 0 ? cyl - GetStart() % cyl : 0;
}

KVRET VPartition::NewLimits(int32_t mode, std::unique_ptr<VLimits>* out) {
  return fs_->NewLimits(0, mode, out);
}

// The type byte that goes with the file system, size and place.  Types the model does not
// derive keep their byte, and a hidden partition is not unhidden by a type without a hidden
// form (0x93 stays 0x93).
static uint8_t TypeByteFor(const VPartition& p) {
  const uint8_t current = p.Entry().GetType();
  if (KeepsOwnTypeByte(p.GetFileSystem()->GetType())) return current;
  const uint8_t computed = p.GetFileSystem()->GetMbrType();
  if (computed == 0) return current;
  if (p.IsHidden() && !IsHiddenTypeByte(computed)) return current;
  return computed;
}

// The type byte is saved along with the file system because MakeFileSystem overwrites it when
// there is no record. The old object lives until this method returns, so a label that points into
// it stays readable while the new one is built.
KVRET VPartition::ReplaceFileSystem(uint8_t type, char letter, const char* label,
                                    int32_t labelLength, int32_t labelType) {
  std::unique_ptr<VFileSystem> old = std::move(fs_);
  const uint8_t oldType = entry_->GetType();
  const KVRET ret = MakeFileSystem(type, letter, label, labelLength, labelType);
  if (ret != KV_OK) {
    fs_ = std::move(old);
    entry_->SetType(oldType);
  }
  return ret;
}

KVRET VPartition::SetType(uint8_t type, const char* label, int32_t labelLength, int32_t labelType) {
  if (type == fs_->GetType()) {
    entry_->SetType(TypeByteFor(*this));
  } else {
    // Both values are kept because MarkChanged has to run before the new file system is built, and
    // a failed build must leave the partition as it was.
    KVPARTITION* record = record_;
    const int32_t modelOnly = modelOnly_;
    MarkChanged();  // the new file system is a new one, not the one on disk
    const KVRET ret = ReplaceFileSystem(type, fs_->GetDriveLetter(), label, labelLength, labelType);
    if (ret != KV_OK) {
      record_ = record;
      modelOnly_ = modelOnly;
      return ret;
    }
  }
  if (fs_->GetType() == FST_EXTENDED) kind_ = KIND_EXTENDED;
  MarkChanged();
  return KV_OK;
}

// A FAT volume the limits only move: same size, cluster size, FAT kind and root.  The engine
// carries such a volume as it is and keeps its type byte, switching only between the CHS and
// LBA forms by the new end; a resize or a new FAT shape retypes it by its new size.
static bool MovesFatOnly(const VPartition& p, const VLimits& limits) {
  const auto* fs = dynamic_cast<const VFatFileSystem*>(p.GetFileSystem());
  if (fs == nullptr || limits.GetType() != fs->GetType() || limits.GetSize() != p.GetSize()) return false;
  const auto* fat = dynamic_cast<const VFatLimits*>(&limits);
  if (fat == nullptr) return true;
  // The plan reports 0 root entries for FAT32, so the volume's side must do the same or a plain
  // move would look like a new shape.
  const uint32_t root = fs->GetFatKind() == FAT_TYPE_32 ? 0 : fs->GetRootEntries();
  return fat->GetClusterBytes() == fs->GetClusterBytes() && fat->GetFatKind() == fs->GetFatKind() &&
         fat->GetBatchRootEntries() == root;
}

KVRET VPartition::ApplyLimitsToModel(VLimits* limits, int hide) {
  const uint32_t oldSize = GetSize();
  // Asked first, because the comparison needs the old size and ApplyGeometry overwrites it.
  const bool moveOnly = MovesFatOnly(*this, *limits);
  KVRET ret = ApplyGeometry(limits);
  if (ret != KV_OK) return ret;
  // Taken after ApplyGeometry has picked the CHS or LBA form for the new place. SetType below
  // derives the byte afresh, so for a plain move this one is put back.
  const uint8_t movedType = entry_->GetType();
  if (limits->GetType() == fs_->GetType()) {
    ret = fs_->Resize(limits, oldSize);
    if (ret != KV_OK) return ret;
  }
  ret = SetType(limits->GetType(), limits->GetLabel(), static_cast<int32_t>(limits->GetLabelLength()),
                limits->GetLabelType());
  if (ret == KV_OK && moveOnly) entry_->SetType(movedType);
  if (hide) Hide(0);
  return ret;
}

// Makes the extended partition give way to a primary plan. It must run before the new range is
// stored, since it compares the old place (GetStart) with the planned one. The planned start is
// rounded down to its cylinder, so that a primary beginning a track into a cylinder still counts
// as covering all of it.
KVRET VPartition::FitExtendedAround(VLimits* limits, bool kindChanged) {
  VPartition* ext = drive_->FindExtended();
  if (ext == nullptr || ext == this) return KV_OK;
  const uint64_t ps = limits->GetStart(), pe = uint64_t{limits->GetStart()} + limits->GetSize();
  const uint64_t rs = drive_->RoundToCylinder(limits->GetStart(), 0);
  const uint64_t es = ext->GetStart(), ee = ext->GetEnd();
  const bool startsAtOrBefore = GetStart() <= es;
  enum { kKeep, kDelete, kNewStart, kNewEnd } action = kKeep;
  if (es >= rs && ee <= pe) {
    action = kDelete;
  } else if (rs <= es && es < pe) {
    // The plan covers the front of the extended partition. Growing from cylinders 0-10 to 0-15
    // against an extended partition at 10-50 moves the latter's start to 15; a primary that comes
    // from behind it removes it instead.
    action = startsAtOrBefore || kindChanged ? kNewStart : kDelete;
  } else if (es < rs && ee > pe) {
    // The plan lies inside the extended partition, which can keep one side only. With the extended
    // partition at cylinders 10-50 and the plan at 20-30, a first used logical partition at 12
    // makes it end at 20, and one at 35 makes it start at 30.
    const VPartition* firstUsed = nullptr;
    for (VPartition* q = ext->next_; q != nullptr && q->kind_ == KIND_LOGICAL; q = q->next_)
      if (!q->IsFree() && q != this) {
        firstUsed = q;
        break;
      }
    if (firstUsed != nullptr)
      action = firstUsed->GetStart() < ps ? kNewEnd : kNewStart;
    else
      action = GetStart() < es ? kNewStart : kNewEnd;
  } else if (es < rs && ee > rs && ee <= pe) {
    // The plan covers the tail: a primary growing down from 50-60 to 40-60 makes an extended
    // partition at 10-50 end at 40.
    action = GetStart() >= es || kindChanged ? kNewEnd : kDelete;
  } else if ((GetStart() < es && ps > es) || (GetStart() > es && ps < es)) {
    // Moving across the extended partition's start without overlapping it.
    action = kDelete;
  }
  if (action == kKeep) return KV_OK;
  if (action == kDelete) return drive_->DeletePartition(ext, 0);
  std::unique_ptr<VLimits> extLimits;
  const KVRET ret = ext->NewLimits(LIMITS_CHANGE, &extLimits);
  if (ret != KV_OK) return ret;
  if (action == kNewStart)
    extLimits->SetStart(static_cast<uint32_t>(pe), 1);
  else
    extLimits->SetEnd(static_cast<uint32_t>(ps), 1);
  // No rebuild of the free spaces here, as this partition's own range is not stored yet; that is
  // left to the outer edit.
  return ext->ApplyLimits(extLimits.get(), 0);
}

KVRET VPartition::ApplyGeometry(VLimits* limits) {
  const bool kindChanged = limits->GetKind() != kind_;
  if (kindChanged) kind_ = limits->GetKind();
  const uint32_t start = limits->GetStart(), size = limits->GetSize();
  const uint64_t end = uint64_t{start} + size;
  if (start != GetStart() || size != GetSize() || kindChanged) {
    VPartition* ext = drive_->FindExtended();
    if (kind_ == KIND_LOGICAL && ext != nullptr && ext != this && (start < ext->GetStart() || end > ext->GetEnd())) {
      // The extended partition widens over the logical plan.
      std::unique_ptr<VLimits> extLimits;
      KVRET ret = ext->NewLimits(LIMITS_CHANGE, &extLimits);
      if (ret != KV_OK) return ret;
      // The end is compared with the plan rather than the partition, so it takes account of what
      // the new start has already done to it.
      if (start < ext->GetStart()) extLimits->SetStart(start, 1);
      if (end > extLimits->GetEnd()) extLimits->SetEnd(static_cast<uint32_t>(end), 1);
      ret = ext->ApplyLimits(extLimits.get(), 0);
      if (ret != KV_OK) return ret;
    } else if (kind_ == KIND_PRIMARY) {
      const KVRET ret = FitExtendedAround(limits, kindChanged);
      if (ret != KV_OK) return ret;
    }
    entry_->SetRange(start, size);
  }
  if (kindChanged) drive_->SortPartitions();
  UpdateLeadGap();
  // The CHS or LBA form of the type, as the engine writes it for the new place.
  const TYPE_PLACE place{end > drive_->GetBelow1024(), kind_ != KIND_LOGICAL};
  entry_->SetType(TypeByteInForm(entry_->GetType(), place));
  return KV_OK;
}

KVRET VPartition::ApplyLimits(VLimits* limits, int rebuildFree) {
  if (IsFree()) return KV_OK;
  KVBatchMgrBuild* builder = BuilderOf(this);
  if (builder == nullptr) return ERR_NO_MEMORY;
  const uint32_t cyl = drive_->GetCylinderSize();
  // Checked before anything changes. The end counts, not the start: 63 + 32067 = 32130 is two
  // cylinders of 16065 and passes.
  if (cyl != 0 && (uint64_t{limits->GetStart()} + limits->GetSize()) % cyl != 0) return ERR_RESIZE_NOT_ALIGNED;
  const UniqueIDParams id = GetIdentity();
  KVPARTITION* record = record_;
  // Fitting the extended partition may record operations of its own; the count lets a failure drop
  // exactly those added since here.
  const int before = builder->GetOperationCount();
  KVRET ret = ApplyLimitsToModel(limits, 0);
  if (ret != KV_OK) {
    DropOperationsAfter(builder, before);
    return ret;
  }
  if (rebuildFree) drive_->RebuildFreeSpace(1);
  drive_->UpdateExtendedUsed();
  drive_->GetEngine()->UpdateAllowedOps();
  TestVolumeLock(builder, drive_->GetIndex(), record);

  // A pure move after a pure move: one move to the final place.
  if (builder->MergeMove(id, GetStart(), GetSize())) return KV_OK;
  // A FAT volume's operation carries its cluster size, FAT kind and root capacity as well as its
  // range. These come from the plan, or from the volume if the plan is not a FAT one.
  if (FsTypeHas(fs_->GetType(), FTT_FAT_VOLUME)) {
    const auto* fatLimits = dynamic_cast<const VFatLimits*>(limits);
    const auto* fat = static_cast<const VFatFileSystem*>(fs_.get());
    const uint32_t clusterBytes = fatLimits != nullptr ? fatLimits->GetClusterBytes() : fat->GetClusterBytes();
    const uint8_t kind = fatLimits != nullptr ? fatLimits->GetFatKind() : fat->GetFatKind();
    const uint32_t root = fatLimits != nullptr ? fatLimits->GetBatchRootEntries()
                          : kind == FAT_TYPE_32 ? 0 : fat->GetRootEntries();
    builder->AddFATAdjust(id, GetStart(), GetSize(), clusterBytes,
                          kind == FAT_TYPE_32 ? BATCH_FAT32 : BATCH_FAT16, root);
  } else {
    builder->AddAdjust(id, GetStart(), GetSize());
  }
  return KV_OK;
}

// Follows one of two paths. A change of FAT kind resizes the existing file system through a plan
// and is recorded as a FAT adjustment; other conversions swap in a new file system object and are
// recorded as a conversion.
KVRET VPartition::Convert(uint8_t type) {
  // Only a conversion of the engine's table is recorded (the model's types are the engine's
  // classes), as the table says it goes.
  const FS_CONVERSION* conversion = enFindConversion(fs_->GetType(), type);
  if (conversion == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  KVBatchMgrBuild* builder = BuilderOf(this);
  if (builder == nullptr) return ERR_NO_MEMORY;
  const UniqueIDParams id = GetIdentity();
  KVPARTITION* record = record_;
  KVRET ret = KV_OK;
  if (conversion->kind == CONVERSION_KIND::kFatType) {
    const bool toFat32 = conversion->fatType == FAT_TYPE_32;
    std::unique_ptr<VLimits> limits;
    ret = NewLimits(LIMITS_CHANGE, &limits);
    if (ret != KV_OK) return ret;
    auto* fatLimits = dynamic_cast<VFatLimits*>(limits.get());
    // FAT16 needs a range for clusters of 64 sectors.
    if (!toFat32 && (fatLimits == nullptr || fatLimits->GetMaxForClusterSize(type, 64) == 0))
      return ERR_FAT_NO_FREE_CLUSTER;
    limits->SetType(type, 0);
    // The present size is asked for again after the type change, because the setters clamp and the
    // new type may have altered the plan.
    limits->SetSize(GetSize(), 0);
    ret = fs_->Resize(limits.get(), GetSize());
    if (ret == KV_OK) ret = ApplyGeometry(limits.get());
    if (ret != KV_OK) return ret;
    TestVolumeLock(builder, drive_->GetIndex(), record);
    const auto* fat = static_cast<const VFatFileSystem*>(fs_.get());
    builder->AddFATAdjust(id, GetStart(), GetSize(), fat->GetClusterBytes(),
                          toFat32 ? BATCH_FAT32 : BATCH_FAT16, toFat32 ? 0 : fat->GetRootEntries());
    entry_->SetType(TypeByteFor(*this));
    MarkChanged();
    drive_->UpdateExtendedUsed();
    drive_->RebuildFreeSpace(1);
  } else {
    // The label is copied out so that it does not depend on the old object. That object is kept
    // until AdoptFrom has read it, and goes back in place if the new one fails.
    VLabelBlock label;
    fs_->CopyInfoBlock(&label);
    std::unique_ptr<VFileSystem> old = std::move(fs_);
    ret = MakeFileSystem(type, old->GetDriveLetter(), label.text, label.length, label.type);
    if (ret != KV_OK) {
      fs_ = std::move(old);
      entry_->SetType(id.OParTyp);
      return ret;
    }
    fs_->AdoptFrom(*old);
    old.reset();
    // A partition with a record keeps its old type byte through MakeFileSystem, so the byte of the
    // new type has to be set here. MarkChanged comes later than in Format, which lets the new file
    // system still be initialised from the record.
    entry_->SetType(TypeByteFor(*this));
    MarkChanged();
    drive_->UpdateExtendedUsed();
    if (enConversionLocksVolume(conversion)) TestVolumeLock(builder, drive_->GetIndex(), record);
    builder->AddConvertTo(id, type);
    drive_->RebuildFreeSpace(1);
  }
  drive_->GetEngine()->UpdateAllowedOps();
  return KV_OK;
}

KVRET VPartition::Format(uint8_t type, const char* label, int32_t labelLength, int32_t labelType) {
  KVBatchMgrBuild* builder = BuilderOf(this);
  if (builder == nullptr) return ERR_NO_MEMORY;
  if (IsFree()) return ERR_CREATE_NOT_FREE_SPACE;
  const UniqueIDParams id = GetIdentity();
  KVPARTITION* record = record_;
  const int32_t modelOnly = modelOnly_;
  MarkChanged();
  const KVRET ret = ReplaceFileSystem(type, fs_->GetDriveLetter(), label, labelLength, labelType);
  if (ret != KV_OK) {
    record_ = record;
    modelOnly_ = modelOnly;
    return ret;
  }
  // A type the system supports leads to a new assignment of letters; otherwise the partition gives
  // its letter up. This precedes AddFormat, which records the resulting letter.
  if (osSupportsPartitionType(entry_->GetType(), fs_->GetType()) != 0)
    drive_->GetEngine()->AssignLetters();
  else
    TakeLetter(this);
  drive_->GetEngine()->UpdateAllowedOps();
  TestVolumeLock(builder, drive_->GetIndex(), record);
  builder->AddFormat(id, fs_->GetType(), fs_->GetLabelText(), fs_->GetDriveLetter());
  return KV_OK;
}

// With `record` 0 the change stays in the model, as a part of another edit such as SetActive, and
// no builder is needed. KV_OK is also returned when there is nothing to hide or the user declines,
// so it does not prove that the type changed.
KVRET VPartition::Hide(int record) {
  KVBatchMgrBuild* builder = BuilderOf(this);
  if (record && builder == nullptr) return ERR_NO_MEMORY;
  const uint8_t type = entry_->GetType();
  // Nothing to hide: a hidden partition, or a type without a hidden form.
  if (IsFree() || IsHidden() || HiddenVariant(type) == type) return KV_OK;
  const UniqueIDParams id = GetIdentity();
  if (record_ != nullptr && kind_ == KIND_LOGICAL && record_->bootMenuFlag != 0 &&
      kvUiBridge().ConfirmYesNo(kTitleWarning, kTextHideBootable, UI_ANSWER_YES, UI_MESSAGE_PLAIN) != UI_ANSWER_YES)
    return KV_OK;
  entry_->SetType(HiddenVariant(type));
  TakeLetter(this);
  drive_->GetEngine()->UpdateAllowedOps();
  if (record) builder->AddHide(id);
  return KV_OK;
}

KVRET VPartition::Unhide(int record) {
  KVBatchMgrBuild* builder = BuilderOf(this);
  if (record && builder == nullptr) return ERR_NO_MEMORY;
  if (IsFree() || !IsHidden()) return KV_OK;
  const UniqueIDParams id = GetIdentity();
  // Asked only for a recorded unhide. SetActive passes 0 and has already hidden the other
  // primaries that have a hidden form.
  if (record && kind_ == KIND_PRIMARY) {
    bool otherVisible = false;
    for (size_t i = 0; i < drive_->GetPartitionCount(); ++i) {
      const VPartition* p = drive_->GetPartition(i);
      if (p != this && !p->IsFree() && p->kind_ == KIND_PRIMARY && !p->IsHidden()) otherVisible = true;
    }
    if (otherVisible && kvUiBridge().ConfirmYesNo(kTitleWarning, kTextUnhideSecondPrimary, UI_ANSWER_YES,
                                                  UI_MESSAGE_PLAIN) != UI_ANSWER_YES)
      return KV_OK;
  }
  entry_->SetType(VisibleVariant(entry_->GetType()));
  drive_->GetEngine()->UpdateAllowedOps();
  // The test reads the type byte, so it must follow the switch to the visible form. The letter is
  // given before AddUnHide, which records it.
  if (osSupportsPartitionType(entry_->GetType(), fs_->GetType()) != 0) GiveLetter(this, NO_LETTER);
  if (record) builder->AddUnHide(id, fs_->GetDriveLetter());
  return KV_OK;
}

// Makes this the one active partition of its drive. The boot flag is cleared on the primary and
// extended entries, the other primaries are hidden where their type allows it, and this one is
// unhidden and flagged. The inner calls pass 0, so the batch receives a single operation for all
// of it.
KVRET VPartition::SetActive(int record) {
  KVBatchMgrBuild* builder = BuilderOf(this);
  if (record && builder == nullptr) return ERR_NO_MEMORY;
  if (IsFree() || kind_ != KIND_PRIMARY) return KV_OK;
  const UniqueIDParams id = GetIdentity();
  for (size_t i = 0; i < drive_->GetPartitionCount(); ++i) {
    VPartition* p = drive_->GetPartition(i);
    if (p->IsFree() || p->kind_ == KIND_LOGICAL) continue;
    p->entry_->SetBootFlag(0);
    if (p != this && p->kind_ == KIND_PRIMARY) p->Hide(0);
  }
  Unhide(0);
  entry_->SetBootFlag(0x80);
  drive_->GetEngine()->UpdateAllowedOps();
  if (record) builder->AddSetActive(id);
  return KV_OK;
}

}  // namespace model
