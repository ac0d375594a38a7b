// Size limits of a resize, move or FAT reshaping (see kvlimits.h).
#include "engine/kvlimits.h"

#include <algorithm>
#include <iterator>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvpart.h"
#include "engine/kvpref.h"
#include "engine/uibridge.h"

namespace {

constexpr uint32_t KB = 1024;

// The bytes of one FAT directory entry: the root holds sector bytes / 32 entries a sector.
constexpr uint32_t FAT_DIR_ENTRY_SIZE = 32;

// The root directory offered without looking at the entries in use: 512 to 1024 entries.
constexpr uint32_t ROOT_ENTRIES_MIN = 512;
constexpr uint32_t ROOT_ENTRIES_MAX = 1024;
// A root-entry step of this many entries (a whole 16 KB cluster of entries) or more refuses
// root-size changes.
constexpr uint32_t ROOT_ENTRY_STEP_LIMIT = 512;

// The orders in which cluster sizes are tried.
constexpr uint32_t kFat16SizeOrder[] = {2 * KB, 4 * KB, 8 * KB, 16 * KB,
                                        32 * KB, 64 * KB, 512, 1 * KB};
constexpr uint32_t kFat32SizeOrder[] = {4 * KB, 8 * KB, 16 * KB, 32 * KB};
// Tried when the FAT type changes. Unlike kFat16SizeOrder it leaves out 512 bytes and 1 KB, so a
// type change never falls back to those two sizes.
constexpr uint32_t kFat16TypeOrder[] = {2 * KB, 4 * KB, 8 * KB, 16 * KB, 32 * KB, 64 * KB};
constexpr uint32_t kFat32TypeOrder[] = {4 * KB, 8 * KB, 16 * KB, 32 * KB, 2 * KB};
constexpr uint32_t kSuggestedSizes[] = {2 * KB, 4 * KB, 8 * KB, 16 * KB};

// FAT32 never shows the 64 KB bit.
constexpr uint32_t FAT32_USABLE_MASK = 0x7F;

bool IsFat16Type(uint8_t type) { return type == FAT_TYPE_12 || type == FAT_TYPE_16; }

// Rounds up to a multiple of `unit`; a zero unit leaves the value alone. With unit 16, 513 becomes
// 528. The sum is done in 64 bits and capped at the largest 32-bit multiple of `unit`, so a value
// near the top cannot wrap to a small one.
uint32_t RoundUpTo(uint32_t value, uint32_t unit) {
  if (unit == 0) return value;
  const uint64_t rounded = (uint64_t{value} + unit - 1) / unit * unit;
  return static_cast<uint32_t>(std::min<uint64_t>(rounded, UINT32_MAX / unit * unit));
}

// The partition ends past the last whole cylinder of its disk.
bool EndsInPartialCylinder(const KVPARTITION* p) {
  const KVDISK* disk = p->disk;
  if (disk == nullptr) return false;
  // Widening the first factor makes the whole product 64-bit. With 10 x 255 x 63 = 160650 sectors,
  // a partition at 63 with 160600 sectors ends at 160663 and so lies partly beyond the grid.
  const uint64_t geometryEnd = uint64_t{disk->cylinders} * disk->heads * disk->sectorsPerTrack;
  return uint64_t{p->firstSector} + p->sectorCount > geometryEnd;
}

bool Allow64KClusters() {
  const PREFERENCES* preferences = kvUiBridge().Preferences();
  return preferences != nullptr && preferences->Allow64KClusters();
}

}  // namespace

// ---- PARTITION_LIMITS ----------------------------------------------------------------------

void PARTITION_LIMITS::KeepStart() {
  mode_ = LIMITS_MODE_KEEP_START;
  ApplyMode();
}

void PARTITION_LIMITS::KeepEnd() {
  mode_ = LIMITS_MODE_KEEP_END;
  ApplyMode();
}

void PARTITION_LIMITS::FreeMode() {
  mode_ = LIMITS_MODE_FREE;
  ApplyMode();
}

// Derives minSize_ and maxSize_ from the base range and the mode, and must run after any change to
// either or to the start range. It leaves newSize_ and newStart_ alone; the next size request
// clamps them.
void PARTITION_LIMITS::ApplyMode() {
  if (mode_ != LIMITS_MODE_KEEP_END) {
    minSize_ = baseMinSize_;
    maxSize_ = baseMaxSize_;
    return;
  }
  // The start may lie anywhere in [lowest, highest start]; the end stays.
  const uint32_t shortest = end_ > highestStart_ ? end_ - highestStart_ : 0;
  // With end 10000, starts 2000 to 6000 and a base minimum of 3000, the sizes run from 4000 to
  // 8000. A base minimum of 9000 would be cut to 8000. baseMaxSize_ plays no part in this mode.
  const uint32_t longest = end_ > lowestStart_ ? end_ - lowestStart_ : 0;
  maxSize_ = longest;
  // Never below what the contents need, and never reaching past the room before the
  // partition: when both cannot hold, the room wins.
  minSize_ = std::min(std::max(shortest, baseMinSize_), longest);
}

void PARTITION_LIMITS::SetBaseRange(uint32_t minSize, uint32_t maxSize) {
  baseMinSize_ = minSize;
  // A maximum below the minimum is raised to it, so the base range always holds at least one size.
  baseMaxSize_ = std::max(minSize, maxSize);
  ApplyMode();
}

bool PARTITION_LIMITS::GridRange(uint32_t low, uint32_t high, uint32_t* first,
                                 uint32_t* last) const {
  if (low > high) return false;
  // The outputs are written only when the result is true; TypeHull's callers count on that to keep
  // their own values.
  const uint32_t unit = partition_ != nullptr ? partition_->cylinderSize : 0;
  if (unit == 0) {
    *first = low;
    *last = high;
    return true;
  }
  // Grid sizes: base + k * unit, k >= 0.
  const uint64_t base = partition_->firstAlignedSize;
  uint64_t up = base;
  // Rounds `low` up and `high` down to the grid. With base 900 and unit 1000, the range 1000 to
  // 3500 gives 1900 and 2900; 1000 to 1800 gives 1900 and 900, crossed, so no grid size lies
  // there.
  if (low > base) up = base + (uint64_t{low} - base + unit - 1) / unit * unit;
  const uint64_t down = high < base ? 0 : base + (uint64_t{high} - base) / unit * unit;
  const bool onGrid = high >= base && up <= down;
  // A partition that another tool ended in the device's last cylinder, which the device holds
  // only in part, keeps its end among the grid sizes: its file system may fill it.
  const uint64_t own = EndsInPartialCylinder(partition_) ? partition_->sectorCount : 0;
  // The partition's own size can only widen the result. In the example above, an own size of 3300
  // leaves the first at 1900 and moves the last from 2900 to 3300.
  const bool ownInside = own != 0 && own >= low && own <= high;
  if (!onGrid && !ownInside) return false;
  *first = static_cast<uint32_t>(ownInside && (!onGrid || own < up) ? own : up);
  *last = static_cast<uint32_t>(ownInside && (!onGrid || own > down) ? own : down);
  return true;
}

// Splits the range at `size` and takes the last grid size below and the first above. With grid
// sizes 1900 and 2900, 2300 goes to 1900, while 2400 is a tie and goes to 2900. A size already on
// the grid is found by both halves and returned unchanged.
uint32_t PARTITION_LIMITS::NearestGridSize(uint32_t size, uint32_t low, uint32_t high) const {
  uint32_t first = 0;
  uint32_t below = 0;
  uint32_t above = 0;
  uint32_t last = 0;
  const bool hasBelow = GridRange(low, size, &first, &below);
  const bool hasAbove = GridRange(size, high, &above, &last);
  if (hasBelow && hasAbove) return size - below < above - size ? below : above;
  if (hasBelow) return below;
  if (hasAbove) return above;
  return size;
}

uint32_t PARTITION_LIMITS::SetSize(uint32_t size) {
  // std::clamp needs its lower bound not to exceed the upper one, which the inner max guarantees.
  // The comparison below uses the clamped value, so a request beyond a limit equal to the present
  // size also yields the present size.
  const uint32_t clamped = std::clamp(size, minSize_, std::max(minSize_, maxSize_));
  // The present size is offered as it is, on the grid or off it: asking for it changes nothing
  // (a volume whose minimum is its own size is not grown to the next cylinder end).
  if (clamped == initialSize_) {
    StoreNewSize(initialSize_);
    return newSize_;
  }
  return SetGridSize(size);
}

uint32_t PARTITION_LIMITS::SetGridSize(uint32_t size) {
  const uint32_t clamped = std::clamp(size, minSize_, std::max(minSize_, maxSize_));
  StoreNewSize(NearestGridSize(clamped, minSize_, std::max(minSize_, maxSize_)));
  return newSize_;
}

// Only keep-end mode derives the start from the size: with end 10000, a size of 4000 puts the
// start at 6000. In the other modes newStart_ keeps its value.
void PARTITION_LIMITS::StoreNewSize(uint32_t size) {
  newSize_ = size;
  if (mode_ == LIMITS_MODE_KEEP_END) newStart_ = end_ > size ? end_ - size : 0;
}

// The start fields and end_ must be set before SetBaseRange, because ApplyMode reads them in
// keep-end mode. With the start range closed to one point, that mode allows just the present size
// until SetStartRange opens it. The mode itself is not reset.
void PARTITION_LIMITS::Init(KVPARTITION* record, uint32_t minSize, uint32_t maxSize,
                            uint32_t size) {
  partition_ = record;
  initialSize_ = newSize_ = size;
  initialStart_ = newStart_ = record != nullptr ? record->firstSector : 0;
  end_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{initialStart_} + size, UINT32_MAX));
  lowestStart_ = highestStart_ = initialStart_;
  SetBaseRange(minSize, maxSize);
}

// Stores both values without clamping or grid rounding; FAT_LIMITS::IsOffered and IsOfferedAt
// judge afterwards whether the choice fits.
void PARTITION_LIMITS::SetNewStartSize(uint32_t start, uint32_t size) {
  newStart_ = start;
  newSize_ = size;
}

// The room is measured from newStart_, while end_ comes from the initial start and size. With both
// starts at 5000, size 3000, room 2000 before and 1000 after, the end is 8000 and the start may
// lie from 3000 to 6000, so keep-end sizes run from 2000 to 5000 if the base minimum allows.
void PARTITION_LIMITS::SetStartRange(uint32_t roomBefore, uint32_t roomAfter) {
  end_ = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{initialStart_} + initialSize_, UINT32_MAX));
  lowestStart_ = newStart_ > roomBefore ? newStart_ - roomBefore : 0;
  highestStart_ =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{newStart_} + roomAfter, UINT32_MAX));
  ApplyMode();
}

// ---- FAT_LIMITS ----------------------------------------------------------------------------

FAT_LIMITS::FAT_LIMITS() : fatType_(FAT_TYPE_16) {}

// With 512-byte sectors, 4096 bytes is three doublings and gives index 3. An unknown sector size
// is refused first, as zero shifted would match a request for 0 bytes. The "none" value lies above
// every table index, so Range rejects it without a separate test.
uint32_t FAT_LIMITS::ClusterIndex(uint32_t bytes) const {
  if (bytesPerSector_ == 0) return FAT_CLUSTER_INDEX_NONE;
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
    if ((uint64_t{bytesPerSector_} << i) == bytes) return i;
  return FAT_CLUSTER_INDEX_NONE;
}

bool FAT_LIMITS::Range(uint32_t index, uint8_t type, uint32_t* minSize,
                       uint32_t* maxSize) const {
  if (index >= FAT_CLUSTER_SIZES) return false;
  uint32_t low = 0;
  uint32_t high = 0;
  if (type == FAT_TYPE_32) {
    low = tables_.fat32Min[index];
    high = tables_.fat32Max[index];
  } else if (IsFat16Type(type)) {
    low = tables_.fat16Min[index];
    high = tables_.fat16Max[index];
  }
  // A zero at either end marks an unusable size, and an unknown type arrives here with both still
  // zero. The outputs stay untouched on false.
  if (low == 0 || high == 0 || low > high) return false;
  *minSize = low;
  *maxSize = high;
  return true;
}

bool FAT_LIMITS::RangeWithinLimits(uint32_t index, uint8_t type, uint32_t* low,
                                   uint32_t* high) const {
  uint32_t lo = 0;
  uint32_t hi = 0;
  if (!Range(index, type, &lo, &hi)) return false;
  // If the table range and the limits do not overlap, low exceeds high and GridRange returns
  // false. A table range of 1000 to 5000 under limits 2000 to 3500, on the grid 900 + 1000k,
  // leaves just 2900.
  return GridRange(std::max(lo, minSize_), std::min(hi, maxSize_), low, high);
}

// Tests the interval, not the grid: between grid ends 1900 and 2900 an off-grid 2300 passes, while
// 1000 fails even if the raw table range includes it.
bool FAT_LIMITS::HoldsSize(uint32_t index, uint8_t type, uint32_t size) const {
  uint32_t low = 0;
  uint32_t high = 0;
  return RangeWithinLimits(index, type, &low, &high) && size >= low && size <= high;
}

// The span may contain gaps: ranges 1000 to 2000 and 5000 to 8000 give 1000 to 8000. A size within
// the span therefore still needs HoldsSize. With no usable index the outputs are UINT32_MAX and 0,
// so the result must be checked first.
bool FAT_LIMITS::TypeSpan(uint8_t type, uint32_t* low, uint32_t* high) const {
  bool any = false;
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
    uint32_t a = 0;
    uint32_t b = 0;
    if (!Range(i, type, &a, &b)) continue;
    any = true;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  *low = lo;
  *high = hi;
  return any;
}

bool FAT_LIMITS::TypeHull(uint8_t type, uint32_t* low, uint32_t* high) const {
  uint32_t lo = 0;
  uint32_t hi = 0;
  if (!TypeSpan(type, &lo, &hi)) return false;
  // A room of 0 applies no cut.
  if (partition_ != nullptr && partition_->room != 0) hi = std::min(hi, partition_->room);
  return GridRange(lo, hi, low, high);
}

// Takes the first match in order of preference, not the closest or smallest cluster. Entries this
// sector size cannot give have no index and are passed over. On false nothing has changed; on
// success the requested cluster size is still kept.
bool FAT_LIMITS::ChooseClusterFor(uint8_t type, const uint32_t* orderBytes, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    if (!HoldsSize(ClusterIndex(orderBytes[k]), type, newSize_)) continue;
    ApplyClusterSize(orderBytes[k]);
    return true;
  }
  return false;
}

// The initializer is positional, so it must follow the field order of CHOICE, and a new field
// needs a line in Restore too. sizeAsked_ is not part of the saved state.
FAT_LIMITS::CHOICE FAT_LIMITS::Save() const {
  return CHOICE{BaseMinSize(),          BaseMaxSize(),  newStart_,       newSize_,
                requestedSize_,         clusterBytes_,  requestedClusterBytes_,
                clusterIndex_,          newRootEntries_, requestedRootEntries_,
                fatType_,               requestedFatType_};
}

void FAT_LIMITS::Restore(const CHOICE& c) {
  // Rebuilds the working limits first. The start and size are then assigned directly rather than
  // through StoreNewSize, so the saved start comes back exactly instead of being derived from the
  // end.
  SetBaseRange(c.baseMinSize, c.baseMaxSize);
  newStart_ = c.newStart;
  newSize_ = c.newSize;
  requestedSize_ = c.requestedSize;
  clusterBytes_ = c.clusterBytes;
  requestedClusterBytes_ = c.requestedClusterBytes;
  clusterIndex_ = c.clusterIndex;
  newRootEntries_ = c.newRootEntries;
  requestedRootEntries_ = c.requestedRootEntries;
  fatType_ = c.fatType;
  requestedFatType_ = c.requestedFatType;
}

KVRET FAT_LIMITS::Init(const FAT_SIZE_TABLES& tables, const FAT_VOLUME_FIGURES& volume,
                       KVPARTITION* record) {
  // The record and the sector size go in first: GridRange, TypeHull and ClusterIndex below read
  // them.
  partition_ = record;
  bytesPerSector_ = volume.bytesPerSector;
  rootEntriesInUse_ = volume.rootEntriesInUse;
  currentClusterBytes_ = volume.sectorsPerCluster * volume.bytesPerSector;
  tables_ = tables;

  // No cluster of 64 KB without the preference (even when the volume has one now), and none
  // larger ever.
  const bool allow64K = Allow64KClusters();
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
    const uint64_t bytes = uint64_t{bytesPerSector_} << i;
    if (bytes < FAT_64K_CLUSTER_BYTES || (bytes == FAT_64K_CLUSTER_BYTES && allow64K)) continue;
    tables_.fat16Min[i] = tables_.fat16Max[i] = 0;
    tables_.fat32Min[i] = tables_.fat32Max[i] = 0;
  }

  const bool fat32 = volume.fatType != 0
                         ? volume.fatType == FAT_TYPE_32
                         : record != nullptr && FatTypeOfFsClass(record->fsClass) == FAT_TYPE_32;
  // A FAT12 volume is treated as FAT16 from here on, and its initial type is stored that way too,
  // so this alone does not count as a change.
  const uint8_t type = fat32 ? FAT_TYPE_32 : FAT_TYPE_16;
  // The present size is the partition's: a file system that leaves the partition's last
  // sectors unused does not make a change of cluster size or root shrink the partition.
  const uint32_t present = record != nullptr && record->sectorCount >= volume.totalSectors
                               ? record->sectorCount
                               : volume.totalSectors;
  // Both start at the present size because TypeHull writes them only on success.
  uint32_t minSize = present;
  uint32_t maxSize = present;
  // A present type without any range keeps the size where it is.
  TypeHull(type, &minSize, &maxSize);
  PARTITION_LIMITS::Init(record, minSize, maxSize, present);
  // Needs the sizes set by the base Init, since RootEntryStep compares them. It also resets the
  // root entries to the minimum, which the volume's own count replaces below; in the other order a
  // fresh object could report a change.
  ApplyClusterSize(currentClusterBytes_);

  initialFatType_ = fatType_ = requestedFatType_ = type;
  initialRootEntries_ = newRootEntries_ = volume.rootEntries;
  requestedSize_ = present;
  // SuggestedClusterSize reads the type and chosen cluster size, so both must be set by now. The
  // suggestion is what the first SetSize tries, which may be smaller than the present cluster
  // size.
  requestedClusterBytes_ = SuggestedClusterSize();
  requestedRootEntries_ = MinRootEntries();
  firstDataSector_ = volume.firstDataSector;
  reservedSectors_ = type == FAT_TYPE_32 ? 1 : volume.reservedSectors;
  return KV_OK;
}

uint32_t FAT_LIMITS::SetSize(uint32_t size) {
  sizeAsked_ = true;
  ApplySize(size);
  // Remembered before any move to a neighbouring range, so a later change of cluster size or type
  // starts again from the size asked for, not from the moved one.
  requestedSize_ = newSize_;
  ApplyClusterSize(requestedClusterBytes_);
  fatType_ = requestedFatType_;
  if (HoldsSize(clusterIndex_, fatType_, newSize_)) return newSize_;

  const bool fat32 = fatType_ == FAT_TYPE_32;
  const uint32_t* order = fat32 ? kFat32SizeOrder : kFat16SizeOrder;
  const uint32_t count = fat32 ? std::size(kFat32SizeOrder) : std::size(kFat16SizeOrder);
  if (!fat32) {
    if (ChooseClusterFor(fatType_, order, count)) {
      // FAT12 and FAT16 share tables, so a fallback to another cluster size ends as FAT16 even
      // when FAT12 was requested; the requested type is kept.
      fatType_ = FAT_TYPE_16;
      return newSize_;
    }
  } else if (ChooseClusterFor(fatType_, order, count)) {
    return newSize_;
  }

  // Between ranges: the nearest range of the order takes the size at its nearer end.
  uint32_t bestBytes = 0;
  uint32_t bestSize = 0;
  uint64_t bestDistance = UINT64_MAX;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (!RangeWithinLimits(ClusterIndex(order[k]), fatType_, &low, &high)) continue;
    // No range in the order holds the size, so it lies outside each one. For 3000 between 1000 to
    // 2000 and 3500 to 8000, the distances are 1000 and 500, and the size becomes 3500. On a tie
    // the earlier entry of the order wins.
    const uint32_t target = newSize_ < low ? low : high;
    const uint64_t distance = newSize_ < low ? low - newSize_ : uint64_t{newSize_} - high;
    if (distance < bestDistance) {
      bestDistance = distance;
      bestBytes = order[k];
      bestSize = target;
    }
  }
  if (bestBytes == 0) return newSize_;   // the type has no range: nothing can hold the size
  // The range ends are already on the grid and within the limits, so no rounding is needed. The
  // size is stored before the cluster size because the root-entry step depends on both.
  StoreNewSize(bestSize);
  ApplyClusterSize(bestBytes);
  if (!fat32) fatType_ = FAT_TYPE_16;
  return newSize_;
}

// A new start alone is not counted. RootEntries() is compared rather than the field, because a
// FAT32 choice reports 0 whatever the field still holds.
bool FAT_LIMITS::IsChanged() const {
  return newSize_ != initialSize_ || fatType_ != initialFatType_ ||
         RootEntries() != initialRootEntries_ || clusterBytes_ != currentClusterBytes_;
}

// Applies the request first and undoes it on refusal, so the state must be saved before the first
// change. The size restarts from requestedSize_, not from where an earlier cluster size moved it.
uint32_t FAT_LIMITS::SetClusterSize(uint32_t bytes) {
  const CHOICE before = Save();
  ApplyClusterSize(bytes);
  requestedClusterBytes_ = bytes;
  ApplySize(requestedSize_);
  fatType_ = requestedFatType_;
  if (HoldsSize(clusterIndex_, fatType_, newSize_)) return clusterBytes_;

  uint32_t low = 0;
  uint32_t high = 0;
  if (!RangeWithinLimits(clusterIndex_, fatType_, &low, &high)) {
    Restore(before);
    return clusterBytes_;
  }
  StoreNewSize(std::clamp(newSize_, low, high));
  // Repeated after the size moves, as the step may have changed: at the present size a 16 KB
  // cluster gives 16384 / 32 = 512, which blocks a new count, while a changed size with 512-byte
  // sectors gives 16.
  SetRootEntries(MinRootEntries());
  return clusterBytes_;
}

// A refused n leaves the count as it was apart from rounding, but is still recorded as requested.
// With a step of 16, 600 entries is accepted and becomes 608.
uint32_t FAT_LIMITS::SetRootEntries(uint32_t n) {
  if (RootEntryStep() < ROOT_ENTRY_STEP_LIMIT && n >= MinRootEntries() &&
      n <= MaxRootEntries())
    newRootEntries_ = n;
  RoundRootEntries();
  requestedRootEntries_ = n;
  return newRootEntries_;
}

uint8_t FAT_LIMITS::SetFatType(uint8_t type) {
  if (type != FAT_TYPE_12 && type != FAT_TYPE_16 && type != FAT_TYPE_32) return fatType_;
  const CHOICE before = Save();
  uint32_t low = 0;
  uint32_t high = 0;
  // Nothing has been changed yet, so this refusal needs no Restore.
  if (!TypeHull(type, &low, &high)) return fatType_;

  fatType_ = requestedFatType_ = type;
  // The new type's range must be in place before ApplySize, which clamps to it.
  SetBaseRange(low, high);
  ApplySize(requestedSize_);
  ApplyClusterSize(requestedClusterBytes_);
  if (HoldsSize(clusterIndex_, fatType_, newSize_)) return fatType_;

  const bool fat32 = type == FAT_TYPE_32;
  // Unlike SetSize, this does not move the size to the nearest range: if no cluster size in the
  // order holds it, the whole type change is undone.
  if (ChooseClusterFor(type, fat32 ? kFat32TypeOrder : kFat16TypeOrder,
                       fat32 ? std::size(kFat32TypeOrder) : std::size(kFat16TypeOrder)))
    return fatType_;
  Restore(before);
  return fatType_;
}

bool FAT_LIMITS::IsOffered() const {
  // In keep-end mode a changed size also moves the start, so it is not offered here.
  if (newStart_ != initialStart_) return false;
  // The present size with another root or layout: the resize decides whether it fits.
  return (newSize_ >= minSize_ && newSize_ <= maxSize_) || newSize_ == initialSize_;
}

bool FAT_LIMITS::IsOfferedAt(uint32_t start) const {
  if (start >= initialStart_) return IsOffered();
  if (newSize_ == initialSize_) return true;
  // The chosen type's sizes, with the room measured from the new start.
  uint32_t lowest = 0;
  uint32_t highest = 0;
  // Uses TypeSpan because TypeHull already cuts at the room measured from the present start. With
  // room 10000, moving from 5000 down to 3000 raises the cap to 12000.
  if (!TypeSpan(fatType_, &lowest, &highest)) return false;
  if (partition_ != nullptr && partition_->room != 0)
    highest = static_cast<uint32_t>(std::min<uint64_t>(highest, uint64_t{partition_->room} + (initialStart_ - start)));
  return newSize_ >= std::max(lowest, minSize_) && newSize_ <= highest;
}

uint32_t FAT_LIMITS::UsableClusterMask() const {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
    uint32_t low = 0;
    uint32_t high = 0;
    // Looks at the table ranges alone, not the current size limits. Usable indices 2, 3 and 4 give
    // 4 + 8 + 16 = 0x1C.
    if (Range(i, fatType_, &low, &high)) mask |= 1u << i;
  }
  return fatType_ == FAT_TYPE_32 ? mask & FAT32_USABLE_MASK : mask;
}

uint32_t FAT_LIMITS::RootEntries() const {
  return fatType_ == FAT_TYPE_32 ? 0 : newRootEntries_;
}

// An untouched volume with 4 KB clusters steps by 4096 / 32 = 128 entries; once the size or
// cluster size differs, 512-byte sectors give 16.
uint32_t FAT_LIMITS::RootEntryStep() const {
  const bool unchanged = clusterBytes_ == currentClusterBytes_ && newSize_ == initialSize_;
  return (unchanged ? clusterBytes_ : bytesPerSector_) / FAT_DIR_ENTRY_SIZE;
}

uint32_t FAT_LIMITS::MinRootEntries() const {
  if (rootEntriesInUse_ <= ROOT_ENTRIES_MIN) return ROOT_ENTRIES_MIN;
  return RoundUpTo(rootEntriesInUse_, bytesPerSector_ / FAT_DIR_ENTRY_SIZE);
}

// Above 1024 entries in use this equals MinRootEntries, leaving one possible count: 1100 in use
// with 512-byte sectors makes both 1104.
uint32_t FAT_LIMITS::MaxRootEntries() const {
  if (rootEntriesInUse_ <= ROOT_ENTRIES_MAX) return ROOT_ENTRIES_MAX;
  return RoundUpTo(rootEntriesInUse_, bytesPerSector_ / FAT_DIR_ENTRY_SIZE);
}

FAT_CLUSTER_FIGURES FAT_LIMITS::ClusterFigures(uint32_t clusterBytes, uint32_t* minSize,
                                               uint32_t* maxSize) const {
  const uint32_t i = ClusterIndex(clusterBytes);
  // Also covers a zero sector size, which has no index, so the divisions below cannot divide by
  // zero.
  if (i >= FAT_CLUSTER_SIZES) return FAT_CLUSTER_FIGURES{0, 0};
  const uint64_t slack = tables_.slackBytes[i];
  const uint64_t directory = tables_.directoryBytes[i];
  const FAT_CLUSTER_FIGURES figures{slack / bytesPerSector_,
                                    (slack + directory) / bytesPerSector_};
  if (minSize == nullptr || maxSize == nullptr) return figures;
  if (IsFat16Type(fatType_)) {
    *minSize = tables_.fat16Min[i];
    *maxSize = tables_.fat16Max[i];
  } else {
    const uint32_t low = tables_.fat32Min[i];
    const uint32_t high = tables_.fat32Max[i];
    // A zero in *minSize means no range collected yet, so the caller sets both outputs to 0 before
    // the first FAT32 call.
    if (low != 0 && (*minSize == 0 || low < *minSize)) *minSize = low;
    if (high != 0 && high > *maxSize) *maxSize = high;
  }
  return figures;
}

// The list ascends, so the first hit is the smallest usable size: with 16 KB chosen, 2 KB unusable
// and 4 KB usable, the answer is 4 KB. The current size limits are not considered.
uint32_t FAT_LIMITS::SuggestedClusterSize() const {
  for (uint32_t bytes : kSuggestedSizes) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (bytes < clusterBytes_ && Range(ClusterIndex(bytes), fatType_, &low, &high))
      return bytes;
  }
  return clusterBytes_;
}

bool FAT_LIMITS::CanBeFat16() const {
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (Range(i, FAT_TYPE_16, &low, &high)) return true;
  }
  return false;
}

bool FAT_LIMITS::CanBeFat32() const {
  for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (Range(i, FAT_TYPE_32, &low, &high)) return true;
  }
  return false;
}

// Nothing is checked or rounded, and the requested values stay as they were, so a later SetSize
// would replace this cluster size and type with the requested ones.
void FAT_LIMITS::SetNewFatParams(uint32_t clusterBytes, uint8_t type, uint32_t rootEntries) {
  clusterBytes_ = clusterBytes;
  clusterIndex_ = ClusterIndex(clusterBytes);
  fatType_ = type;
  newRootEntries_ = rootEntries;
}

void FAT_LIMITS::ApplySize(uint32_t size) {
  // Until SetSize has been called, a size within the limits is stored unrounded. Afterwards each
  // size goes to the grid, the present one included, since SetGridSize makes no exception for it.
  if (!sizeAsked_ && size >= minSize_ && size <= std::max(minSize_, maxSize_))
    StoreNewSize(size);
  else SetGridSize(size);
  SetRootEntries(MinRootEntries());
}

void FAT_LIMITS::ApplyClusterSize(uint32_t bytes) {
  // Both fields are set before the root entries, whose step depends on the chosen cluster size.
  clusterBytes_ = bytes;
  clusterIndex_ = ClusterIndex(bytes);
  SetRootEntries(MinRootEntries());
}

void FAT_LIMITS::RoundRootEntries() {
  newRootEntries_ = RoundUpTo(newRootEntries_, bytesPerSector_ / FAT_DIR_ENTRY_SIZE);
}
