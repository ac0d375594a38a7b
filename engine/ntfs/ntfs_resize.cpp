// Resizing an NTFS volume in place: its start stays, clusters are added at the end or every
// used cluster leaves the part that is cut off; $Bitmap, "$Bad", the centre boot copy, the boot
// sectors and $MFTMirr follow the new size.
//
// The table entry carries the marker type from the first write that changes the volume until
// the boot sectors name the size in force; the real type is written last.  Every refusal is
// decided before the first write, the room for what the relocation must move among them.
//
// A power loss: the resize keeps a step record (the move journal's, engine/kvmove_journal.h)
// from before its first write.  While the files leave the regions the old volume stands (the
// marker type and a grown entry are the record's table edits): the next start puts the tables
// back and gives back the clusters a relocation cut short left marked (NtfsSettleInterrupted).
// The writes that switch to the new size ($Boot, "$Bad", $Bitmap and record 6, $MFTMirr, the
// boot sectors, the entry's size and type) are captured into clusters free in both volumes
// and made only once all of them are on stable storage, so that the next start can make them
// again.  A disk without room for the record resizes without one.
//
// A failure after the first write takes the whole change back: every sector the resize wrote
// gets back what it held (NTFS_VOLUME::Undo), then the entry its old size and its type.  The
// volume bitmap is never left empty on disk: when it moves, its new clusters are written first
// and record 6 then takes the new runs and sizes in one record write.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/badsect.h"
#include "engine/ntfs/ntfs_services.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/ntfs/ntfs_check.h"
#include "engine/ntfs/ntfs_resize.h"
#include "engine/ntfs/ntfsvol.h"
#include "engine/progress.h"

namespace {

constexpr const char* kName = "NTFS Resize";
constexpr KVRET ERR_NTFS_NO_ROOM_TO_SHRINK = 506;     // "Not enough free space on partition to shrink"
constexpr KVRET ERR_NTFS_NO_ROOM_TO_GROW = 511;       // "Not enough free space on partition to resize"
constexpr KVRET ERR_NTFS_NO_CONTIGUOUS = 1538;         // "Can't find contiguous space to move"
constexpr KVRET ERR_NTFS_TOO_FRAGMENTED = 1650;        // "Partition too fragmented to copy or resize"
// Sectors a shrink leaves free at least: the reserve the size limits keep above the used ones.
constexpr uint32_t kMinimumFreeAfterShrink = 2048;
constexpr uint32_t kLowestBitmapPlace = 32;
constexpr uint32_t kBootLimit = 8192;
constexpr uint32_t kTestBadSectors = 0x1;
constexpr char16_t kBadName[] = u"$Bad";
constexpr uint32_t kBadNameLength = 4;
// Room the switch's writes wait in: twice the new bitmap's clusters, this many records (the
// spare records' among them) and the mirror's (by whole clusters: an attribute is written a
// cluster at a time), and this many sectors more (a cluster, when that is more).
constexpr uint32_t kScratchRecords = 32 + FRS_FIRST_FREE - FRS_SYSTEM_COUNT;
constexpr uint32_t kScratchSlack = 16;
constexpr uint32_t kScratchRuns = 32;

// Captions of the progress levels in the message catalogue.
constexpr int32_t kCaptionReading = 1037;       // "Reading data"
constexpr int32_t kCaptionBadSectors = 1005;    // "Checking for bad sectors"
constexpr int32_t kCaptionClearing = 1012;      // "Clearing truncated partition"
constexpr int32_t kCaptionChanging = 1004;      // "Changing structures"
constexpr int32_t kCaptionWriting = 1039;       // "Writing data"

enum BitmapPlan : uint32_t { PLAN_NONE = 0, PLAN_GROW = 1, PLAN_SHRINK = 2, PLAN_MOVE = 3 };

KVRET Step(const char* tag, KVRET ret) {
  if (ret != KV_OK) DPRINTF("%s: [%s] error %d\n", kName, tag, static_cast<int>(ret));
  return ret;
}

// One resize, its working values and the records it holds open.
class Resizer {
 public:
  Resizer(KVPARTITION* partition, uint32_t newSectors, uint32_t options, PROGRESS* outer)
      : pi_(partition),
        newSectors_(newSectors),
        options_(options),
        volume_(partition),
        journal_(partition->disk),
        outer_(outer) {}
  ~Resizer() { Release(); }
  KVRET Run();

 private:
  KVRET Prepare();
  KVRET ReadAndPlan(bool* nothing);
  KVRET Change(bool growing);
  // The inner level's progress; 7 when the user cancelled (only while reading).
  KVRET Tick(uint32_t percent) { return inner_ != nullptr ? inner_->Update(percent, 0) : KV_OK; }
  KVRET ChoosePlan();
  KVRET Relocate(bool growing);
  KVRET Capture();
  KVRET Grow();
  KVRET Shrink();
  KVRET CutBoot();
  KVRET AppendCentre(const char* appendTag, const char* sizeTag, const char* writeTag);
  KVRET SizeBad(uint32_t clusters, const char* sizeTag);
  KVRET FinishBitmap(uint32_t clusters);
  bool IsOwn(uint32_t cluster) const;
  KVRET LeftInRegions();
  KVRET CheckRoom();
  uint64_t ScratchWanted() const;
  KVRET WriteBoot(uint32_t totalSectors, uint32_t partitionSectors);
  KVRET Finish();
  KVRET Commit(KVRET ret);
  KVRET SaveTables();
  void TakeBack();
  KVRET SetType(uint8_t type);
  void Release();

  KVPARTITION* pi_;
  uint32_t newSectors_;
  uint32_t options_;
  NTFS_VOLUME volume_;
  MOVE_JOURNAL journal_;     // the step record
  bool capturing_ = false;   // the switch's writes go to the record
  bool committed_ = false;   // the new size is on the disk, or the next start puts it there
  size_t undoMark_ = 0;      // the writes kept before the capture
  uint32_t oldSectors_ = 0;
  uint32_t spc_ = 0;
  uint32_t c0_ = 0;
  uint32_t c1_ = 0;
  uint32_t middle_ = 0;
  uint32_t b0_ = 0;
  uint32_t b1_ = 0;
  uint32_t plan_ = PLAN_NONE;
  uint32_t place_ = 0;   // the bitmap's new first cluster (plan 3) or first added one (plan 1)
  uint32_t bitmapLcn_ = 0;
  uint32_t bootLimit_ = 0;
  uint32_t centreCopy_ = BOOT_COPY_ABSENT;
  uint32_t lastCopy_ = BOOT_COPY_ABSENT;
  uint32_t oldFree_ = 0;   // the record's free sectors before
  // The disk's tables before the first write: the bounds of every record that is no free space
  // and the sectors that hold their entries, as they were.
  struct Bounds {
    KVPARTITION* record;
    uint32_t first;
    uint32_t count;
  };
  std::vector<Bounds> bounds_;
  std::vector<std::pair<uint32_t, std::array<uint8_t, KV_SECTOR_SIZE>>> tables_;
  PROGRESS* outer_;
  PROGRESS* inner_ = nullptr;
  bool opened_ = false;   // the step record's header is on the disk
  bool marked_ = false;   // the entry carries the marker type
  NTFS_FRS* badRecord_ = nullptr;
  NTFS_ATTRIBUTE* bad_ = nullptr;
  NTFS_FRS* bootRecord_ = nullptr;
  NTFS_ATTRIBUTE* boot_ = nullptr;
  BAD_SECT_LIST badSectors_;
};

void Resizer::Release() {
  if (volume_.IsLoaded()) {
    volume_.ReleaseFrsAttribute(&badRecord_, &bad_);
    volume_.ReleaseFrsAttribute(&bootRecord_, &boot_);
    volume_.Close();
  }
  volume_.Unlock(0);
}

KVRET Resizer::SetType(uint8_t type) {
  return kvSetPartitionType(pi_, type, pi_->fsClass);
}

// Everything that can refuse the resize, before anything is written.
KVRET Resizer::Prepare() {
  oldSectors_ = pi_->sectorCount;
  oldFree_ = pi_->freeSectors;
  KVRET ret = volume_.Lock();
  if (ret == ERR_ALREADY_LOCKED) ret = KV_OK;
  if (ret == KV_OK) ret = volume_.LoadVolume(0, false, true);
  if (Step("INIT102", ret) != KV_OK) return ret;
  if ((ret = Tick(20)) != KV_OK) return ret;
  DPRINTF("%s: Checking for backup Boot record at center of partition\n", kName);
  // The copies as the sectors show them: a centre copy $Boot does not own yet is kept too.
  ret = Step("INIT102", volume_.CheckBootCopies(oldSectors_));
  if (ret != KV_OK) return ret;
  if ((ret = Tick(40)) != KV_OK) return ret;
  centreCopy_ = volume_.centreCopy_;
  lastCopy_ = volume_.lastCopy_;
  spc_ = volume_.sectorsPerCluster_;
  middle_ = newSectors_ / spc_ / 2;
  const uint32_t effective = volume_.lastCopy_ != BOOT_COPY_ABSENT ? newSectors_ - 1 : newSectors_;
  c0_ = static_cast<uint32_t>(volume_.totalClusters_);
  c1_ = effective / spc_;
  b0_ = volume_.ClustersForBytes(NtfsUp64(c0_) / 8);
  b1_ = volume_.ClustersForBytes(NtfsUp64(c1_) / 8);
  bootLimit_ = volume_.clusterSize_ > kBootLimit ? volume_.clusterSize_ : kBootLimit;
  return KV_OK;
}

KVRET Resizer::ChoosePlan() {
  NTFS_VOLUME& v = volume_;
  NTFS_RUN* first = v.bitmapData_->Runs();
  if (first == nullptr || !IsRealLcn(first->lcn)) return Step("IBITM04", ERR_NTFS_ATTRIBUTE_MISSING);
  bitmapLcn_ = first->lcn;
  const uint32_t firstRun = first->length;
  const uint32_t l = bitmapLcn_;
  if (c1_ < c0_) {
    // The free sectors the new size leaves, counted as the size limits count them: the
    // partition's sectors less those the old size does not have free.
    const int64_t freeAfter =
        static_cast<int64_t>(v.freeClusters_) * spc_ + newSectors_ - oldSectors_;
    if (v.freeClusters_ + uint64_t{c1_} < c0_ || freeAfter < int64_t{kMinimumFreeAfterShrink})
      return Step("IBITM03", ERR_NTFS_NO_ROOM_TO_SHRINK);
    v.AddRegion(c1_, c0_ - c1_);
    v.AddRegion(middle_, 1);
    // The first B1 clusters must lie in one run below the new end, outside every region.
    if (firstRun < b1_ || l + b1_ > c1_ || v.FindRegion(l, l + b1_) != nullptr) plan_ = PLAN_MOVE;
    else if (b1_ < b0_) plan_ = PLAN_SHRINK;
  } else {
    v.volumeBitmap_->ClearRange(c0_, c1_ - c0_);
    if (NtfsUp64(c1_) > c1_) v.volumeBitmap_->SetRange(c1_, static_cast<uint32_t>(NtfsUp64(c1_) - c1_));
    v.freeClusters_ += c1_ - c0_;
    // The added clusters take nothing until the boot sector names them: a grow cut short
    // leaves a volume whole at its old size, its bitmap included.
    v.AddRegion(c0_, c1_ - c0_);
    v.AddRegion(middle_, 1);
    if (firstRun < b0_ || v.FindRegion(l, l + b0_) != nullptr) {
      plan_ = PLAN_MOVE;
    } else if (b0_ < b1_) {
      const uint32_t used = v.volumeBitmap_->FindNextSet(l + b0_);
      if (l + b1_ <= c1_ && v.FindRegion(l, l + b1_) == nullptr && used >= l + b1_) {
        plan_ = PLAN_GROW;
        place_ = l + b0_;
        v.AddRegion(place_, b1_ - b0_);
      } else {
        plan_ = PLAN_MOVE;
      }
    }
  }
  if (plan_ == PLAN_MOVE) {
    NTFS_RUN* found = nullptr;
    KVRET ret = v.bitmapData_->FindClusters(b1_, nullptr, true, &found);
    if (ret == KV_OK && found != nullptr) {
      place_ = found->lcn;
    } else {
      if (middle_ < b1_ + kLowestBitmapPlace) return Step("IBITM06", ERR_NTFS_NO_CONTIGUOUS);
      place_ = middle_ - b1_;
      if (v.volumeBitmap_->FindNextSet(place_) < middle_) {
        NtfsFreeRuns(found);
        return Step("IBITM06", ERR_NTFS_NO_CONTIGUOUS);
      }
    }
    NtfsFreeRuns(found);
    v.AddRegion(place_, b1_);
    v.volumeBitmap_->SetRange(place_, b1_);
    v.freeClusters_ -= b1_;
  }
  return KV_OK;
}

// $Boot loses the old centre cluster (it keeps its first clusters up to the size limit).
KVRET Resizer::CutBoot() {
  KVRET ret = Step("OBOOT101", volume_.GetFrsAttribute(FRS_BOOT, ATTR_DATA, 0, nullptr,
                                                       &bootRecord_, &boot_));
  if (ret != KV_OK || volume_.centreCopy_ == BOOT_COPY_ABSENT) return ret;
  if (!(boot_->Flags() & NA_NON_RESIDENT) || boot_->GetDataSize() <= bootLimit_) return KV_OK;
  ret = Step("CBOOT01", boot_->Truncate(bootLimit_ / volume_.clusterSize_));
  if (ret == KV_OK)
    ret = Step("CBOOT02", boot_->SetSizes(bootLimit_, bootLimit_, bootLimit_, true, true));
  if (ret == KV_OK) ret = Step("CBOOT03", bootRecord_->Write());
  return ret;
}

KVRET Resizer::AppendCentre(const char* appendTag, const char* sizeTag, const char* writeTag) {
  if (volume_.centreCopy_ == BOOT_COPY_ABSENT || boot_ == nullptr) return KV_OK;
  const uint32_t clusters = volume_.ClustersForBytes(boot_->GetDataSize());
  if (clusters == 0) return KV_OK;
  KVRET ret = Step(appendTag, boot_->Truncate(clusters));
  if (ret == KV_OK) ret = Step(appendTag, boot_->AppendRun(middle_, 1));
  const uint64_t size = uint64_t{clusters + 1} * volume_.clusterSize_;
  if (ret == KV_OK) ret = Step(sizeTag, boot_->SetSizes(size, size, size, true, true));
  if (ret == KV_OK) ret = Step(writeTag, bootRecord_->Write());
  return ret;
}

KVRET Resizer::SizeBad(uint32_t clusters, const char* sizeTag) {
  uint64_t badCount = 0;
  for (NTFS_RUN* r = bad_->Runs(); r != nullptr; r = r->next)
    if (IsRealLcn(r->lcn)) badCount += r->length;
  const uint64_t bytes = uint64_t{clusters} * volume_.clusterSize_;
  return Step(sizeTag, bad_->SetSizes(bytes, bytes, badCount * volume_.clusterSize_, true, true));
}

// A cluster of $Bitmap, "$Bad" or the bitmap's new place: the resize places those itself.
bool Resizer::IsOwn(uint32_t cluster) const {
  if (plan_ == PLAN_MOVE && cluster >= place_ && cluster - place_ < b1_) return true;
  for (NTFS_ATTRIBUTE* a : {volume_.bitmapData_, bad_})
    for (NTFS_RUN* r = a->Runs(); r != nullptr; r = r->next)
      if (IsRealLcn(r->lcn) && cluster >= r->lcn && cluster - r->lcn < r->length) return true;
  return false;
}

// 728 when a used cluster other than those of $Bitmap, "$Bad" and the bitmap's new place is
// still inside a region after the relocation pass.
KVRET Resizer::LeftInRegions() {
  NTFS_VOLUME& v = volume_;
  for (uint32_t i = 0; i < v.RegionCount(); ++i) {
    const NTFS_REGION& region = v.Regions()[i];
    for (uint32_t c = v.volumeBitmap_->FindNextSet(region.first);
         c < region.first + region.count && c < c0_; c = v.volumeBitmap_->FindNextSet(c + 1)) {
      if (!IsOwn(c) && !v.pendingFree_->IsSet(c)) {
        DPRINTF("%s: cluster %lu left in a reserved region\n", kName, static_cast<unsigned long>(c));
        return ERR_NTFS_LEFT_IN_REGION;
      }
    }
  }
  return KV_OK;
}

// Every used cluster the relocation must carry out of the regions needs a free one outside
// them, below the end of both the old and the new volume (the clusters it leaves stay in the
// regions): when there are fewer, the resize is refused before anything is written.
KVRET Resizer::CheckRoom() {
  NTFS_VOLUME& v = volume_;
  const STATE_MAP& map = *v.volumeBitmap_;
  const uint32_t end = std::min(c0_, c1_);
  uint64_t toMove = 0;
  uint64_t freeInRegions = 0;
  for (uint32_t i = 0; i < v.RegionCount(); ++i) {
    const NTFS_REGION& region = v.Regions()[i];
    const uint64_t regionEnd = uint64_t{region.first} + region.count;
    for (uint32_t c = map.FindNextSet(region.first); c < regionEnd && c < c0_;
         c = map.FindNextSet(c + 1))
      if (!IsOwn(c)) ++toMove;
    if (region.first < end && region.count != 0) {
      const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(regionEnd, end) - 1);
      freeInRegions += last - region.first + 1 - map.CountSet(region.first, last, UINT32_MAX);
    }
  }
  const uint64_t freeBelow = end == 0 ? 0 : end - uint64_t{map.CountSet(0, end - 1, UINT32_MAX)};
  const uint64_t room = freeBelow > freeInRegions ? freeBelow - freeInRegions : 0;
  const KVRET noRoom = c1_ < c0_ ? ERR_NTFS_NO_ROOM_TO_SHRINK : ERR_NTFS_NO_ROOM_TO_GROW;
  if (toMove > room) {
    DPRINTF("%s: %lu used clusters to move, room for %lu\n", kName,
            static_cast<unsigned long>(toMove), static_cast<unsigned long>(room));
    return Step("IBITM07", noRoom);
  }
  // The new size's writes then wait in what stays free below the end and in a grow's added
  // clusters outside the regions (and the old volume's last boot copy): a resize whose writes
  // would not fit there is refused now, before anything is written.
  uint64_t scratch = room - toMove;
  if (c1_ > c0_) {
    uint64_t taken = (oldSectors_ - 1) / spc_ >= c0_ ? 1 : 0;
    for (uint32_t i = 0; i < v.RegionCount(); ++i) {
      const NTFS_REGION& region = v.Regions()[i];
      if (region.first == c0_ && region.count == c1_ - c0_) continue;   // the added clusters
      const uint64_t from = std::max<uint64_t>(region.first, c0_);
      const uint64_t to = std::min<uint64_t>(uint64_t{region.first} + region.count, c1_);
      if (to > from) taken += to - from;
    }
    const uint64_t added = c1_ - c0_;
    scratch += added > taken ? added - taken : 0;
  }
  const uint64_t wanted = ScratchWanted();
  if (scratch * spc_ >= wanted) return KV_OK;
  DPRINTF("%s: room for %lu sectors of the new size's writes, %lu wanted\n", kName,
          static_cast<unsigned long>(scratch * spc_), static_cast<unsigned long>(wanted));
  return Step("IBITM08", noRoom);
}

uint64_t Resizer::ScratchWanted() const {
  const NTFS_VOLUME& v = volume_;
  const uint64_t records =
      v.AlignToCluster(uint64_t{kScratchRecords} * v.recordSize_) / NTFS_SECTOR;
  const uint64_t mirror =
      v.AlignToCluster(uint64_t{FRS_MIRROR_RECORDS} * v.recordSize_) / NTFS_SECTOR;
  // The spare records are written twice while the writes wait: the copies they take of the
  // records rewritten in place, and what they held, put back.
  const uint64_t spares =
      2 * v.AlignToCluster(uint64_t{FRS_FIRST_FREE - FRS_SYSTEM_COUNT} * v.recordSize_) /
      NTFS_SECTOR;
  return 2 * uint64_t{b1_} * spc_ + records + mirror + spares + std::max(kScratchSlack, spc_);
}

// $Bitmap takes its final size from the in-memory bitmap of `clusters` clusters.  A moved bitmap
// is written at its new place before record 6 names it.
KVRET Resizer::FinishBitmap(uint32_t clusters) {
  NTFS_VOLUME& v = volume_;
  NTFS_ATTRIBUTE* data = v.bitmapData_;
  // The clusters $MFT and $MFTMirr left are handed out first: those past the new end pad the
  // bitmap with the others.
  v.ReleasePendingFree();
  const uint64_t bits = NtfsUp64(clusters);
  if (bits > clusters) v.volumeBitmap_->SetRange(clusters, static_cast<uint32_t>(bits - clusters));
  const uint32_t bytes = static_cast<uint32_t>(bits / 8);
  const uint32_t bitmapClusters = v.ClustersForBytes(bytes);
  const uint64_t allocated = uint64_t{bitmapClusters} * v.clusterSize_;
  KVRET ret = KV_OK;
  if (plan_ == PLAN_MOVE) {
    // The old clusters are free in the bitmap that is written to the new ones.
    for (NTFS_RUN* r = data->Runs(); r != nullptr; r = r->next)
      if (IsRealLcn(r->lcn)) v.volumeBitmap_->ClearRange(r->lcn, r->length);
    uint8_t* buffer = nullptr;
    if (kvGetMemory(static_cast<int32_t>(allocated), &buffer) != KV_OK) return ERR_NO_MEMORY;
    std::memset(buffer, 0, allocated);
    std::memcpy(buffer, v.volumeBitmap_->Bytes(), bytes);
    ret = Step("SBITM03", v.WriteSectors(place_ * spc_, buffer, bitmapClusters * spc_));
    if (ret == KV_OK) ret = Step("SBITM03", kvPhysFlush(pi_->disk));   // before record 6 names it
    kvFreeMemory(&buffer);
    v.InvalidateClusters(place_, bitmapClusters);
    if (ret == KV_OK) ret = Step("SBITM01", data->Truncate(0));
    if (ret == KV_OK) ret = Step("SBITM01", data->AppendRun(place_, bitmapClusters));
    if (ret == KV_OK) ret = Step("SBITM02", data->SetSizes(bytes, allocated, bytes, true, true));
    if (ret == KV_OK) ret = Step("SBITM04", v.bitmapRecord_->Write());
    return ret;
  }
  const uint32_t have = data->RunClusters();
  if (plan_ == PLAN_GROW && bitmapClusters > have)
    ret = Step("LBITM01", data->AppendRun(place_, bitmapClusters - have));
  else if (bitmapClusters > have)   // back to the old size after a cut
    ret = Step("LBITM01", data->Extend(bitmapClusters - have));
  else if (bitmapClusters < have)
    ret = Step("CBITM01", data->Truncate(bitmapClusters));
  if (ret == KV_OK) ret = Step("LBITM02", data->SetSizes(bytes, allocated, bytes, true, true));
  v.totalClusters_ = clusters;
  if (ret == KV_OK) ret = Step("LBITM03", v.WriteVolumeBitmap());
  // Clusters the bitmap gained hold its bits on disk before record 6 names them.
  if (ret == KV_OK && bitmapClusters > have) ret = Step("LBITM03", kvPhysFlush(pi_->disk));
  if (ret == KV_OK) ret = Step("LBITM04", v.bitmapRecord_->Write());
  return ret;
}

// $MFTMirr, then the boot sector and its copies for a volume of `totalSectors` sectors in a
// partition of `partitionSectors`.  The boot sector is written even when $MFTMirr cannot be:
// it must name where $MFT now lies.  The result is the first error.
KVRET Resizer::WriteBoot(uint32_t totalSectors, uint32_t partitionSectors) {
  NTFS_VOLUME& v = volume_;
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  uint32_t mftLcn = 0, mirrorLcn = 0;
  KVRET ret = Step("BOOT101", v.GetFrsAttribute(FRS_MFT, ATTR_DATA, 0, nullptr, &record, &data));
  if (ret == KV_OK) {
    mftLcn = data->Runs() != nullptr ? data->Runs()->lcn : 0;
    v.ReleaseFrsAttribute(&record, &data);
    ret = Step("BOOT105", v.GetFrsAttribute(FRS_MFTMIRR, ATTR_DATA, 0, nullptr, &record, &data));
  }
  if (ret == KV_OK) {
    mirrorLcn = data->Runs() != nullptr ? data->Runs()->lcn : 0;
    v.ReleaseFrsAttribute(&record, &data);
  }
  if (ret != KV_OK) return ret;
  NtfsPut64(v.boot_ + NTFS_BOOT_TOTAL_SECTORS, totalSectors);
  NtfsPut64(v.boot_ + NTFS_BOOT_MFT_LCN, mftLcn);
  NtfsPut64(v.boot_ + NTFS_BOOT_MFTMIRR_LCN, mirrorLcn);
  Tick(75);
  ret = Step("RMIRR03", v.UpdateMftMirror());
  // A barrier: everything the boot sectors now describe lands before them.
  KVRET boot = Step("BOOT106", kvPhysFlush(pi_->disk));
  if (boot == KV_OK) boot = Step("BOOT106", v.WriteSectors(0, v.boot_, 1));
  if (boot == KV_OK) {
    const uint32_t backup = v.centreCopy_ != BOOT_COPY_ABSENT ? partitionSectors / 2 : partitionSectors - 1;
    boot = Step("BOOT201", v.WriteSectors(backup, v.boot_, 1));
    if (boot == KV_OK && v.centreCopy_ != BOOT_COPY_ABSENT && v.lastCopy_ != BOOT_COPY_ABSENT)
      boot = Step("BOOT201", v.WriteSectors(partitionSectors - 1, v.boot_, 1));
  }
  return ret != KV_OK ? ret : boot;
}

// "$Bad" covers the new clusters (one-cluster runs at the bad ones, gaps elsewhere), the
// centre copy moves to the new middle cluster, and $Bitmap takes the new size.
KVRET Resizer::Grow() {
  KVRET ret = KV_OK;
  uint32_t r = bad_->RunClusters();
  uint32_t previous = 0xFFFFFFFFu;
  for (int32_t i = 0; ret == KV_OK && i < badSectors_.Count(); ++i) {
    const uint32_t t = badSectors_[i] / spc_;
    if (t < r || t >= c1_ || t == previous) continue;
    if (t > r) ret = Step("LBADC01", bad_->AppendRun(LCN_SPARSE, t - r));
    if (ret == KV_OK) ret = Step("LBADC02", bad_->AppendRun(t, 1));
    previous = t;
    r = t + 1;
  }
  if (ret == KV_OK && r < c1_) ret = Step("LBADC05", bad_->AppendRun(LCN_SPARSE, c1_ - r));
  if (ret == KV_OK) ret = SizeBad(c1_, "LBADC07");
  if (ret == KV_OK) ret = Step("LBADC08", badRecord_->Write());
  Tick(81);
  if (ret == KV_OK) ret = AppendCentre("LBOOT01", "LBOOT02", "LBOOT03");
  Tick(85);
  if (ret == KV_OK) ret = FinishBitmap(c1_);
  return ret;
}

// "$Bad" loses the clusters past the new end, the centre copy moves to the new middle
// cluster, and $Bitmap takes the new size.
KVRET Resizer::Shrink() {
  KVRET ret = KV_OK;
  if (bad_->RunClusters() > c1_) {
    ret = Step("SBADC01", bad_->Truncate(c1_));
    if (ret == KV_OK) ret = SizeBad(c1_, "SBADC02");
    if (ret == KV_OK) ret = Step("SBADC03", badRecord_->Write());
  }
  Tick(81);
  if (ret == KV_OK) ret = AppendCentre("SBOOT01", "SBOOT02", "SBOOT03");
  Tick(85);
  if (ret == KV_OK) ret = FinishBitmap(c1_);
  return ret;
}

// The files leave the regions, the old volume staying whole: "$Bad", the volume bitmap and
// the bitmap's new place stay where the resize places them itself.
KVRET Resizer::Relocate(bool growing) {
  Tick(growing ? 60 : 40);
  KVRET ret = growing ? Step("LMOVE01", NtfsRelocatePass(&volume_, inner_, 60, 80, true))
                      : Step("SCLR101", NtfsRelocatePass(&volume_, inner_, 40, 80, true));
  if (ret == KV_OK) ret = Step(growing ? "LMOVE01" : "SCLR101", LeftInRegions());
  return ret;
}

// From here the writes of the new size wait in clusters free in both volumes (below the new
// end, outside every region; the old places of moved files are still marked), the largest
// runs first, which become regions themselves so that nothing is placed there meanwhile.  A
// grow takes its added clusters too when those are too few (the entry already holds them; the
// old volume does not use them, nor the new one until the boot sectors name them), but for
// those the surface test found bad; the old volume's boot copies are never taken.  Room for
// the bitmap written twice, 40 records and the boot sectors.
KVRET Resizer::Capture() {
  undoMark_ = volume_.UndoCount();
  if (!journal_.Active()) return KV_OK;
  NTFS_VOLUME& v = volume_;
  const STATE_MAP& used = *v.volumeBitmap_;
  std::vector<NTFS_REGION> kept;
  for (uint32_t i = 0; i < v.RegionCount(); ++i) {
    const NTFS_REGION& r = v.Regions()[i];
    if (r.count != 0 && !(c1_ > c0_ && r.first == c0_ && r.count == c1_ - c0_)) kept.push_back(r);
  }
  for (int32_t i = 0; i < badSectors_.Count(); ++i) kept.push_back({badSectors_[i] / spc_, 1});
  // The old volume's boot copies: in its last sector (past its last cluster) and its middle.
  const uint32_t lastCopy = (oldSectors_ - 1) / spc_;
  if (lastCopy >= c0_) kept.push_back({c0_, lastCopy - c0_ + 1});
  if (centreCopy_ != BOOT_COPY_ABSENT) kept.push_back({oldSectors_ / 2 / spc_, 1});
  std::sort(kept.begin(), kept.end(),
            [](const NTFS_REGION& a, const NTFS_REGION& b) { return a.first < b.first; });
  std::vector<NTFS_REGION> runs;
  auto take = [&](uint32_t first, uint32_t last) {
    if (first < last) runs.push_back({first, last - first});
  };
  for (uint32_t c = used.FindNextClear(1); c < c1_;) {
    uint32_t last = used.FindNextSet(c);
    if (last > c1_) last = c1_;
    // The free run [c, last) without the regions.
    uint32_t from = c;
    for (const NTFS_REGION& r : kept) {
      const uint64_t rEnd = uint64_t{r.first} + r.count;
      if (rEnd <= from || r.first >= last) continue;
      take(from, r.first > from ? r.first : from);
      from = static_cast<uint32_t>(std::min<uint64_t>(rEnd, last));
    }
    take(from, last);
    c = last < c1_ ? used.FindNextClear(last) : c1_;
  }
  // The old volume's free clusters first, the largest first; then the added ones.
  std::stable_sort(runs.begin(), runs.end(), [this](const NTFS_REGION& a, const NTFS_REGION& b) {
    const bool aAdded = a.first >= c0_, bAdded = b.first >= c0_;
    return aAdded != bAdded ? bAdded : a.count > b.count;
  });
  const uint64_t wanted = ScratchWanted();
  std::vector<MOVE_JOURNAL::ScratchRun> scratch;
  uint64_t have = 0;
  for (size_t i = 0; i < runs.size() && i < kScratchRuns && have < wanted; ++i) {
    const uint32_t count =
        static_cast<uint32_t>(std::min<uint64_t>(runs[i].count, (wanted - have + spc_ - 1) / spc_));
    v.AddRegion(runs[i].first, count);
    scratch.push_back({pi_->firstSector + runs[i].first * spc_,
                       pi_->firstSector + (runs[i].first + count) * spc_});
    have += uint64_t{count} * spc_;
  }
  DPRINTF("%s: the new size's writes wait in %lu sectors\n", kName,
          static_cast<unsigned long>(have));
  journal_.BeginRedo(std::move(scratch), pi_->firstSector,
                     pi_->firstSector + std::max(oldSectors_, newSectors_));
  capturing_ = true;
  return KV_OK;
}

// Everything read and decided before the volume changes, under the "Reading data" level;
// `*nothing` when the size in clusters stays.
KVRET Resizer::ReadAndPlan(bool* nothing) {
  *nothing = false;
  KVRET ret = Prepare();
  if (ret != KV_OK) return ret;
  if (c1_ == c0_) {
    *nothing = true;
    return KV_OK;
  }
  // A volume not cleanly dismounted, by its flag or by its log, is left to the system that
  // wrote it.
  bool clean = !(NtfsGet16(volume_.volumeInformation_ + VOLINFO_FLAGS) & 0x0001);
  if (clean) {
    uint8_t* pages = nullptr;
    if (kvGetMemory(static_cast<int32_t>(2 * NTFS_RESTART_PAGE), &pages) != KV_OK) return ERR_NO_MEMORY;
    bool present = false;
    ret = NtfsReadRestartPages(&volume_, pages, &present);
    clean = !present || NtfsRestartPagesClean(pages, volume_.volumeInformation_[VOLINFO_MAJOR] > 2);
    kvFreeMemory(&pages);
    if (ret != KV_OK) return ret;
  }
  if (!clean) {
    DPRINTF("%s: Partition improperly dismounted\n", kName);
    return ERR_NTFS_DIRTY;
  }
  ret = Step("IBITM01", volume_.LoadVolume(c1_, false, true));
  volume_.centreCopy_ = centreCopy_;
  volume_.lastCopy_ = lastCopy_;
  // What every write of the resize overwrites is kept from here on (the volume bitmap as the
  // disk holds it says which clusters hold nothing worth keeping).
  if (ret == KV_OK) ret = volume_.KeepUndo(c0_);
  if (ret == KV_OK) ret = ChoosePlan();
  if (ret == KV_OK) ret = Tick(80);
  if (ret == KV_OK) ret = Step("IBADC01", volume_.GetFrsAttribute(FRS_BADCLUS, ATTR_DATA, kBadNameLength,
                                                                 kBadName, &badRecord_, &bad_));
  if (ret == KV_OK) ret = CheckRoom();
  if (ret == KV_OK) ret = Tick(90);
  return ret;
}

// The volume's structures follow the new size, under the "Clearing truncated partition" or
// "Changing structures" level; the result is the first error.
KVRET Resizer::Change(bool growing) {
  // From here on the volume changes: the step record first, then the entry carries the marker
  // until the boot sectors are written, and a grow takes its room in the table before the
  // volume changes.
  KVRET ret = SaveTables();
  if (ret == KV_OK) ret = journal_.BeginVolume(*pi_, std::max(oldSectors_, newSectors_), FS_NTFS);
  if (ret != KV_OK) return ret;
  opened_ = true;
  ret = journal_.CommitTables([&] {
    KVRET edit = SetType(MBR_TYPE_RECOVERY);
    if (edit == KV_OK && growing) edit = Step("LSETP01", kvSetPartitionSize(pi_, newSectors_));
    return edit;
  });
  if (ret != KV_OK) {
    // The record kept the edits from the disk: the entry is as it was.
    for (const Bounds& b : bounds_)
      if (b.record->firstSector != b.first || b.record->sectorCount != b.count) {
        b.record->firstSector = b.first;
        b.record->sectorCount = b.count;
      }
    pi_->flags &= ~PART_MARKER_TYPE;
    return ret;
  }
  marked_ = true;
  if (growing) pi_->freeSectors += newSectors_ - oldSectors_;
  Tick(10);
  // A record the relocation rewrites in several sectors has its copy on the disk first: a power
  // loss that tears it leaves the next start what to put back.  The spares get back what they
  // held with the new size's writes.
  if (journal_.Active()) ret = volume_.KeepRecordCopies(true);
  if (ret == KV_OK) ret = Relocate(growing);
  if (ret == KV_OK) ret = Capture();
  if (ret == KV_OK) ret = volume_.KeepRecordCopies(false);
  // The records of $MFT and $MFTMirr the relocation moved belong to the new size: the boot
  // sectors name their places.
  if (ret == KV_OK) ret = Step(growing ? "LMOVE01" : "SCLR101", NtfsRelocateFinish(&volume_));
  Tick(20);
  if (ret == KV_OK) ret = CutBoot();
  if (ret == KV_OK) ret = growing ? Grow() : Shrink();
  Tick(90);
  return ret;
}

// The boot sectors name the new size, the entry of a shrink takes it, and the real type comes
// back last.
KVRET Resizer::Finish() {
  const uint32_t effective = volume_.lastCopy_ != BOOT_COPY_ABSENT ? newSectors_ - 1 : newSectors_;
  KVRET ret = WriteBoot(effective, newSectors_);
  if (ret == KV_OK && newSectors_ < oldSectors_)
    ret = Step("SSETP01", kvSetPartitionSize(pi_, newSectors_));
  if (ret == KV_OK) ret = SetType(pi_->type);
  return ret;
}

// The switch's writes made (`ret`: how the steps that made them went).  Until the record
// names them nothing of the new size is on the disk; once it does, they are made, or the next
// start makes them.  A failure among them is taken back by the caller: the writes made so far
// first, while the record still names the others (so that a power loss meanwhile leaves the
// next start to make them all), then the record names the old volume again.
KVRET Resizer::Commit(KVRET ret) {
  if (!capturing_) {
    committed_ = ret == KV_OK;
    return ret;
  }
  capturing_ = false;
  if (ret != KV_OK) {
    journal_.DropRedo();
    volume_.ForgetUndoAfter(undoMark_);
    return ret;
  }
  ret = journal_.EndRedo();
  if (ret == KV_OK || journal_.RedoWritten()) {
    // Made, all of them (the record may not have left the disk: the next start clears it).
    committed_ = true;
    return ret;
  }
  if (journal_.Phase() != MOVE_PHASE_REDO) {
    volume_.ForgetUndoAfter(undoMark_);
  } else {
    DPRINTF("%s: the new size was made in part (%d); taken back\n", kName, static_cast<int>(ret));
    KVRET back = volume_.UndoAfter(undoMark_);
    if (back == KV_OK) back = journal_.ReturnToPrepared();
    if (back != KV_OK) {
      // The record still names the writes: the next start makes them.
      DPRINTF("%s: the record names the new size still (%d)\n", kName, static_cast<int>(back));
      committed_ = true;
      return ret;
    }
  }
  // Too little free room to hold the new size's writes while they wait.
  if (ret == ERR_MOVE_JOURNAL_NO_ROOM)
    ret = c1_ < c0_ ? ERR_NTFS_NO_ROOM_TO_SHRINK : ERR_NTFS_NO_ROOM_TO_GROW;
  return ret;
}

KVRET Resizer::SaveTables() {
  for (KVPARTITION* r = pi_->disk->firstPartition; r != nullptr; r = r->next) {
    if (r->fsClass == FS_FREE) continue;
    bounds_.push_back({r, r->firstSector, r->sectorCount});
    if (r->tableSector == NO_TABLE_SECTOR) continue;
    bool known = false;
    for (const auto& t : tables_) known = known || t.first == r->tableSector;
    if (known) continue;
    tables_.emplace_back(r->tableSector, std::array<uint8_t, KV_SECTOR_SIZE>{});
    KVRET ret = kvPhysRead(pi_->disk, r->tableSector, tables_.back().second.data(), 1);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// After a failure once the entry carries the marker: every sector the resize wrote gets back
// what it held, then the entries their old bounds (a logical partition's grow may have widened
// the extended partition and a link too) and the real type, the other way round from how they
// changed; last the table sectors whatever the entries say beside (their CHS fields as another
// tool wrote them), and the step record leaves the disk.
void Resizer::TakeBack() {
  DPRINTF("%s: taking the resize back to %lu sectors\n", kName,
          static_cast<unsigned long>(oldSectors_));
  KVRET ret = volume_.Undo();
  if (ret != KV_OK)
    DPRINTF("%s: the volume was not all written back (%d)\n", kName, static_cast<int>(ret));
  for (auto b = bounds_.rbegin(); b != bounds_.rend(); ++b)
    if (b->record->firstSector != b->first || b->record->sectorCount != b->count)
      Step("SSETP01", kvSetEntryBounds(b->record, b->first, b->first + b->count));
  pi_->freeSectors = oldFree_;
  Step("SSETP01", SetType(pi_->type));
  uint8_t now[KV_SECTOR_SIZE];
  for (const auto& [sector, was] : tables_)
    if (kvPhysRead(pi_->disk, sector, now, 1) != KV_OK ||
        std::memcmp(now, was.data(), sizeof now) != 0)
      Step("SSETP01", kvPhysWrite(pi_->disk, sector, was.data(), 1));
  Step("SSETP01", kvPhysFlush(pi_->disk));
  Step("SSETP01", journal_.Clear());
}

KVRET Resizer::Run() {
  DPRINTF("%s: Resizing from %lu to %lu sectors\n", kName, static_cast<unsigned long>(pi_->sectorCount),
          static_cast<unsigned long>(newSectors_));
  outer_->SetRange(30, 35);
  KVRET ret = KV_OK;
  bool nothing = false;
  {
    PROGRESS reading(PROGRESS_CAN_CANCEL);
    reading.SetSubBar(kCaptionReading);
    inner_ = &reading;
    ret = ReadAndPlan(&nothing);
    inner_ = nullptr;
  }
  if (ret != KV_OK || nothing) return ret;
  const bool growing = c1_ > c0_;
  outer_->SetRange(35, 45);
  if (growing && (options_ & kTestBadSectors)) {
    const uint32_t keep = pi_->sectorCount;
    pi_->sectorCount = newSectors_;
    ret = Step("IBADC02", badSectors_.TestSectors(volume_.Handle(), oldSectors_, newSectors_ - oldSectors_,
                                                  kCaptionBadSectors, BAD_SECTOR_NO_LIMIT));
    pi_->sectorCount = keep;
    if (ret != KV_OK) return ret;
    badSectors_.Sort();
  }
  outer_->SetRange(45, 65);
  KVRET first = KV_OK;
  {
    PROGRESS changing(PROGRESS_NO_CANCEL);
    changing.SetSubBar(growing ? kCaptionChanging : kCaptionClearing);
    outer_->DisableCancel();
    inner_ = &changing;
    first = Change(growing);
    inner_ = nullptr;
  }
  // Once the marker is in, the resize either names the new size in the boot sectors and the
  // real type, or is taken back whole.
  if (marked_) {
    outer_->SetRange(65, 70);
    PROGRESS writing(PROGRESS_NO_CANCEL);
    writing.SetSubBar(kCaptionWriting);
    inner_ = &writing;
    if (first == KV_OK) first = Finish();
    first = Commit(first);
    if (first != KV_OK && !committed_) TakeBack();
    inner_ = nullptr;
  } else if (opened_) {
    Step("SSETP01", journal_.Clear());
  }
  outer_->EnableCancel();
  return first;
}

}  // namespace

KVRET NtfsRelocateAttribute(NTFS_ATTRIBUTE* attribute, bool* moved) {
  *moved = false;
  if (!(attribute->Flags() & NA_NON_RESIDENT)) return KV_OK;
  NTFS_VOLUME* volume = attribute->Frs()->Volume();
  uint32_t vcn = 0;
  for (;;) {
    uint32_t lcn = 0, left = 0, runLcn = 0, runLength = 0;
    NTFS_RUN* node = nullptr;
    KVRET ret = attribute->LookupVcn(vcn, &lcn, &left, &runLcn, &runLength, &node);
    if (ret == ERR_NTFS_END_OF_FILE) return KV_OK;
    if (ret != KV_OK) return ret;
    if (node == nullptr || runLength == 0) return KV_OK;
    if (IsRealLcn(runLcn) && volume->FindRegion(runLcn, runLcn + runLength) != nullptr) {
      ret = attribute->RelocateRun(node, 0);
      if (ret != KV_OK) return ret;
      *moved = true;
      continue;   // the same VCN again: the run may have been split
    }
    vcn += left;
  }
}

namespace {

// A batch of moved files: at most this many bytes of record images, and at most this share of
// the free clusters (and kMaxBatchClusters) held until their records are on disk.  Two flushes
// end each batch.
constexpr uint32_t kBatchBytes = 4u << 20;
constexpr uint32_t kBatchFreeShare = 4;
constexpr uint32_t kMaxBatchClusters = 1u << 18;

// Moves every attribute of base record `n` out of the regions: in the base record or through
// its attribute list in extension records (the list's own clusters too).  Writing runs back
// may move attribute records about; a walk that moved something is made again until one
// moves nothing.  `*changed` tells whether anything moved.
KVRET RelocateRecord(NTFS_FRS* record, uint32_t n, bool* changed) {
  KVRET ret = KV_OK;
  for (bool again = true; ret == KV_OK && again;) {
    again = false;
    uint32_t position = 0;
    NTFS_ATTRIBUTE* a = nullptr;
    while (ret == KV_OK && record->OpenNextAttribute(0, &position, &a) == KV_OK) {
      const uint32_t type = a->Type();
      // The volume bitmap and "$Bad" are placed by the resize itself.
      bool moved = false;
      if (!((n == FRS_BITMAP || n == FRS_BADCLUS) && type == ATTR_DATA))
        ret = NtfsRelocateAttribute(a, &moved);
      *changed = *changed || moved;
      again = again || moved;
      KVRET released = record->ReleaseAttribute(&a);
      if (ret == KV_OK) ret = released;
    }
  }
  return ret;
}

// One file's move within the batch: its record is held with the others.  When the clusters
// the batch holds leave too little room, what moved so far is committed and the walk made
// again with them handed out.
KVRET MoveFile(NTFS_VOLUME* volume, NTFS_FRS* record, uint32_t n, bool mayRelease) {
  bool changed = false;
  KVRET ret = RelocateRecord(record, n, &changed);
  if (ret == ERR_NTFS_PARTITION_FULL && mayRelease && volume->PendingFreeCount() != 0) {
    ret = changed ? record->Write() : KV_OK;
    if (ret == KV_OK) ret = volume->CommitHeldRecords(true);
    if (ret == KV_OK) ret = RelocateRecord(record, n, &changed);
  }
  if (ret == KV_OK && changed) ret = record->Write();
  return ret;
}

}  // namespace

KVRET NtfsRelocatePass(NTFS_VOLUME* volume, PROGRESS* progress, uint32_t firstPercent,
                       uint32_t lastPercent, bool holdSystem) {
  if (!volume->RegionsHoldUsedClusters()) return KV_OK;
  const uint32_t records = volume->GetFrsCount();
  const uint32_t span = lastPercent > firstPercent ? lastPercent - firstPercent : 1;
  const uint32_t perPercent = records / span + 1;
  // The free clusters outside the regions, at least.
  uint64_t reserved = 0;
  for (uint32_t i = 0; i < volume->RegionCount(); ++i) reserved += volume->Regions()[i].count;
  const uint32_t room =
      volume->freeClusters_ > reserved ? static_cast<uint32_t>(volume->freeClusters_ - reserved) : 0;
  const uint32_t batchClusters = std::min(kMaxBatchClusters, room / kBatchFreeShare + 1);
  // What the plan changed in the bitmap before the pass goes out with the first batch.
  volume->NoteBitmapChange(0, volume->totalClusters_);
  KVRET ret = volume->HoldRecordWrites(kBatchBytes / volume->recordSize_);
  if (ret != KV_OK) return ret;
  // The records are read in order: in blocks.
  const bool readAhead = volume->RecordReadAhead();
  volume->SetRecordReadAhead(true);
  // Whether a record that stopped naming pending clusters may not have reached the disk: a
  // file's move or a commit failed.
  bool unwritten = false;
  // Records held for the caller.
  bool systemHeld = false;
  // $MFT and $MFTMirr go last, each in a batch of its own: their old clusters, which the boot
  // sector names until the end, are then not handed to another file during the pass, nor to
  // one another.  Held for the caller, the records $MFTMirr copies go last in one batch (the
  // copies in $MFTMirr must name what they do until the caller writes them again).
  const uint32_t tail = holdSystem ? FRS_MIRROR_RECORDS : FRS_MFTMIRR + 1;
  for (uint32_t step = 0; ret == KV_OK && step < records; ++step) {
    const uint32_t n = step + tail < records ? step + tail : step + tail - records;
    const bool last = n < tail;
    if (progress != nullptr && step % perPercent == 0) {
      ret = progress->Update(firstPercent + step / perPercent, 100);
      // A cancel counts only while one is offered.
      if (ret == ERR_CANCELLED && PROGRESS::CancelMode() != PROGRESS_CAN_CANCEL) ret = KV_OK;
      if (ret != KV_OK) break;
    }
    if (!volume->frsBitmap_->IsSet(n)) continue;
    if (last && !systemHeld && volume->HeldRecordCount() != 0) {
      ret = volume->CommitHeldRecords(true);
      if (ret != KV_OK) {
        unwritten = true;
        break;
      }
    }
    NTFS_FRS* record = nullptr;
    if (volume->GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record) != KV_OK) continue;
    if (NtfsGet32(record->Buffer() + FRS_BASE_RECORD) != 0) {
      volume->ReleaseFrs(&record);
      continue;
    }
    ret = MoveFile(volume, record, n, !last);
    volume->ReleaseFrs(&record);
    // A batch ends when it holds enough; the new clusters of the files in it are marked on
    // disk before their records name them.
    if (ret == KV_OK && last && holdSystem)
      systemHeld = systemHeld || volume->HeldRecordCount() != 0;
    else if (ret == KV_OK &&
             (last || volume->HeldRecordsFull() || volume->PendingFreeCount() >= batchClusters))
      ret = volume->CommitHeldRecords(!last);
    if (ret != KV_OK) unwritten = true;
  }
  volume->SetRecordReadAhead(readAhead);
  if (systemHeld && ret == KV_OK) return KV_OK;
  if (systemHeld) {
    // Their records stay as the disk holds them, naming the places the boot sectors name.
    volume->EndHeldRecords();
    volume->KeepPendingUsed();
    return ret;
  }
  // Records whose data was copied go out even when the pass stops: their old clusters stay
  // used until the caller hands them out.
  KVRET committed = volume->CommitHeldRecords(false);
  if (committed != KV_OK) unwritten = true;
  if (ret == KV_OK) ret = committed;
  volume->EndHeldRecords();
  // A record the disk may still hold in its old form names its old clusters: the pending ones
  // stay used (clusters no file names, which a check gives back, rather than a file's clusters
  // free).
  if (unwritten) volume->KeepPendingUsed();
  if (ret != KV_OK) return ret;
  // Used clusters still in a region are the caller's to judge: the volume bitmap's own and
  // "$Bad"'s stay where they are.
  if (volume->flags_ & NV_MFT_BITMAP_CHANGED) ret = volume->WriteMftBitmap();
  return ret;
}

KVRET NtfsRelocateFinish(NTFS_VOLUME* volume) {
  if (!volume->HoldsRecordWrites()) return KV_OK;
  KVRET ret = volume->CommitHeldRecords(false);
  volume->EndHeldRecords();
  if (ret != KV_OK) volume->KeepPendingUsed();
  if (ret == KV_OK && (volume->flags_ & NV_MFT_BITMAP_CHANGED)) ret = volume->WriteMftBitmap();
  return ret;
}

KVRET ntfsResize(KVPARTITION* partition, uint32_t newSectors, uint32_t options) {
  if (partition == nullptr || newSectors == 0) return ERR_BAD_ARGUMENT;
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  kvmove::ResetErrors();
  if (!(partition->flags & AVAIL_RESIZE)) {
    DPRINTF("%s: Partition too fragmented to copy or resize\n", kName);
    return ERR_NTFS_TOO_FRAGMENTED;
  }
  outer.Update(0, 0);
  Resizer* resizer = new (std::nothrow) Resizer(partition, newSectors, options, &outer);
  if (resizer == nullptr) return Step("INIT101", ERR_NO_MEMORY);
  KVRET ret = resizer->Run();
  delete resizer;
  if (ret == KV_OK) {
    kvmove::ResetErrors();
    outer.Update(100, 0);
    outer.Finish();
  }
  return ret;
}
