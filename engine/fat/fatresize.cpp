// The FAT resize (see engine/fat/fatresize.h and FAT_VOLUME::Resize in kvfat.h).
//
// A change of size alone that the present FAT can hold keeps the layout but for the total and
// the cluster count: same reserved sectors, same FAT size, same root, so the data area starts
// where it did and every cluster keeps its number (FatResizeSize).  Everything else builds a
// new layout whose clusters start on boundaries of the old ones: used clusters that would lie
// outside the new data area (or, with larger clusters, off their place in a group) are moved
// first, the volume staying valid throughout; then the new FAT is worked out in memory; only
// then does the partition get the working type, and the directories, the root, the FAT and the
// boot sector are rewritten for the new layout.
//
// Both keep a step record (FAT_STEP, over the move journal of engine/kvmove_journal.h) from
// before their first write: while the old volume stands (its data relocated, its entry grown)
// the next start after a power loss puts the tables back and gives back what a relocation
// left half done; the writes of the new layout (working type, structures, final bounds and
// type) are captured into sectors free in both volumes and made only once all of them are on
// stable storage, so that the next start can make them again.  A disk without room for the
// record resizes without one, as before.
#include "engine/fat/fatresize.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/badsect.h"
#include "engine/fat/fatbootimg.h"
#include "engine/fat/fatconvert.h"
#include "engine/fat/fatea.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatformat.h"
#include "engine/fat/mover.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/kvmove_journal.h"
#include "engine/kvos.h"
#include "engine/kvpart.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"
#include "engine/progress.h"
#include "engine/volume.h"

namespace {

// Entries one FAT of the volume holds.
uint64_t FatCapacity(const FAT_VARS& v) {
  const uint64_t bits = v.fatType == FAT_TYPE_32 ? 32 : v.fatType == FAT_TYPE_16 ? 16 : 12;
  return uint64_t{v.sectorsPerFat} * v.bytesPerSector * 8 / bits;
}

bool CountFitsType(uint8_t fatType, uint32_t clusters) {
  switch (fatType) {
    case FAT_TYPE_12: return clusters >= 1 && clusters < FAT12_CLUSTER_LIMIT;
    case FAT_TYPE_16: return clusters >= FAT12_CLUSTER_LIMIT && clusters < FAT16_CLUSTER_LIMIT;
    default: return clusters >= FAT16_CLUSTER_LIMIT && clusters <= FAT32_MAX_CLUSTERS;
  }
}

// The FAT in memory re-cut for `clusters` clusters and `total` sectors: entries up to the
// smaller count are kept, the rest (of a grown FAT) are free.  Nothing is written.
KVRET RecutFat(FAT_VARS* v, uint32_t total, uint32_t clusters) {
  const uint32_t oldEntries = v->clusterCount + FAT_FIRST_CLUSTER;
  const uint32_t size = v->EncodedFatSize();
  if (size == 0) return ERR_NO_MEMORY;
  uint8_t* raw = nullptr;
  if (kvGetMemory(static_cast<int32_t>(size), &raw) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = v->EncodeFat(raw);
  if (ret != KV_OK) {
    kvFreeMemory(&raw);
    return ret;
  }
  v->totalSectors = total;
  v->clusterCount = clusters;
  const uint32_t keep = std::min(oldEntries, clusters + FAT_FIRST_CLUSTER);
  ret = v->DecodeFat(raw, size, keep, v->fatType);   // takes the buffer
  v->freeHint = FAT_FIRST_CLUSTER;
  return ret;
}

// The final type after a resize: the one the FAT type asks for, except that an LBA type the
// partition had for the same FAT type stays (it is right wherever the partition lies).
KVRET FatSetResizedType(FAT_VOLUME* volume, uint8_t oldType, uint8_t oldFatType) {
  KVPARTITION* p = volume->Partition();
  KVRET ret = volume->SetFinalType();
  if (ret != KV_OK || volume->Vars()->fatType != oldFatType) return ret;
  const uint8_t plain = UnhiddenType(oldType);
  const uint8_t now = UnhiddenType(p->type);
  const bool lbaKept = (plain == MBR_TYPE_FAT32X && now == MBR_TYPE_FAT32) ||
                       (plain == MBR_TYPE_FAT16X && now == MBR_TYPE_FAT16B);
  if (lbaKept) ret = kvSetPartitionType(p, oldType, p->fsClass);
  return ret;
}

// The step record of one resize.
class FAT_STEP {
 public:
  explicit FAT_STEP(KVPARTITION* p) : p_(p), journal_(p->disk) {}

  // Before the first write: the record's header on the disk.  A disk without room for it
  // resizes without one (logged); a header that no slot takes, or a disk that holds the
  // record of an operation not yet finished or undone, is the resize's failure, with nothing
  // written.  `span`: the most sectors the partition has during the resize.
  KVRET Open(uint32_t span) { return journal_.BeginVolume(*p_, span, p_->fsClass); }

  // Table edits while the old volume stands (the entry growing): their old contents go to the
  // record first.
  template <class Edits>
  KVRET Tables(Edits edits) {
    return journal_.CommitTables(edits);
  }

  // From here the writes of the new layout are captured.  `runs`: file-system sectors of the
  // volume free in both layouts, `scale` 512-byte sectors to one of them.
  void Capture(const std::vector<std::pair<uint32_t, uint32_t>>& runs, uint32_t scale,
               uint32_t span) {
    saved_ = *p_;
    if (!journal_.Active()) return;
    std::vector<MOVE_JOURNAL::ScratchRun> scratch;
    for (const auto& [first, end] : runs)
      scratch.push_back({p_->firstSector + first * scale, p_->firstSector + end * scale});
    journal_.BeginRedo(std::move(scratch), p_->firstSector, p_->firstSector + span);
    capturing_ = true;
  }

  // The captured writes made (`ret`: how the steps that made them went).  Until the record
  // names them nothing of the new layout is on the disk: a failure then leaves the old volume
  // (Committed() false) and puts the record's figures back.  Once it names them, a write that
  // fails among them (a sector that does not take it, a scratch sector that does not read)
  // has what they overwrote put back, and the old volume stands again; only when that cannot
  // be done does the record keep naming them, for the next start.
  KVRET Commit(KVRET ret) {
    if (!capturing_) return ret;
    capturing_ = false;
    if (ret != KV_OK) {
      journal_.DropRedo();
    } else {
      ret = journal_.EndRedo();
      committed_ = ret == KV_OK || journal_.RedoWritten();
      if (!committed_ && journal_.Phase() == MOVE_PHASE_REDO) {
        const KVRET back = journal_.UndoRedo();
        DPRINTF("FAT resize: the new layout was written in part (%lu); %s\n",
                static_cast<unsigned long>(ret),
                back == KV_OK ? "taken back" : "the next start makes the rest");
        committed_ = back != KV_OK;
      }
      // The volume had too little free room to hold the new layout's writes while they wait.
      if (ret == ERR_MOVE_JOURNAL_NO_ROOM) ret = ERR_FAT_NO_FREE_CLUSTER;
    }
    if (!committed_) RestoreRecord();
    return ret;
  }
  // Without a record: the new layout's writes begin (from here nothing is put back).
  void Writing() {
    if (!capturing_) committed_ = true;
  }
  bool Committed() const { return committed_; }
  bool Journaled() const { return journal_.Active(); }

  // A resize that stops before its commit: the tables the record keeps go back, then the
  // record goes.  `edits` put the partition record back (staged, so nothing of them is
  // written when there is a record).
  template <class Edits>
  void Undo(Edits edits) {
    if (!journal_.Active()) {
      edits();
      return;
    }
    journal_.Stage();
    edits();
    journal_.Drop();
    KVRET ret = journal_.RollBack();
    if (ret != KV_OK)
      DPRINTF("FAT resize: the tables were not put back from the step record (%lu)\n",
              static_cast<unsigned long>(ret));
  }

 private:
  void RestoreRecord() {
    p_->type = saved_.type;
    p_->fsClass = saved_.fsClass;
    p_->flags = saved_.flags;
    p_->sectorCount = saved_.sectorCount;
  }

  KVPARTITION* p_;
  MOVE_JOURNAL journal_;
  KVPARTITION saved_{};
  bool capturing_ = false;
  bool committed_ = false;
};

}  // namespace

KVRET FatResizeSize(FAT_VOLUME* volume, FAT_LIMITS* limits, uint32_t options) {
  if (volume == nullptr || limits == nullptr || volume->Partition() == nullptr)
    return ERR_BAD_ARGUMENT;
  FAT_VARS* v = volume->Vars();
  if (v == nullptr || v->entries == nullptr) return ERR_FAT_NOT_LOADED;
  KVPARTITION* p = volume->Partition();
  const uint32_t scale = v->SectorScale();
  const uint32_t newSize = limits->NewSize();
  const uint32_t oldSize = p->sectorCount;
  const uint8_t oldType = p->type;

  // Only the size changes here.
  const bool fat32 = v->fatType == FAT_TYPE_32;
  if (limits->NewStart() != p->firstSector || limits->ClusterSize() != v->ClusterBytes() ||
      (limits->FatType() == FAT_TYPE_32) != fat32 ||
      (!fat32 && limits->RootEntries() != v->rootEntries)) {
    DPRINTF("FatResizeSize: only a change of size is done in place\n");
    return ERR_FS_NOT_SUPPORTED;
  }
  // A file system smaller than its partition grows to fill it at the partition's own size.
  if (newSize == oldSize && uint64_t{v->totalSectors} * scale >= newSize) return KV_OK;
  const bool growing = newSize > oldSize;
  if (growing && (options & ENOPT_TEST_BAD_SECTORS)) {
    DPRINTF("FatResizeSize: the surface test of the added area is not done\n");
    return ERR_FS_NOT_SUPPORTED;
  }
  if (scale == 0 || newSize == 0 || (growing && newSize > limits->MaxSize()) ||
      uint64_t{p->firstSector} + newSize > UINT32_MAX) {
    DPRINTF("FatResizeSize: %lu sectors lie outside the limits (largest %lu)\n",
            static_cast<unsigned long>(newSize), static_cast<unsigned long>(limits->MaxSize()));
    return ERR_BAD_ARGUMENT;
  }

  // The new figures: the data area stays where it is.
  const uint32_t total = newSize / scale;
  const uint32_t firstData = v->FirstDataSector();
  if (total <= firstData + v->sectorsPerCluster) return ERR_FAT_RESIZE_TYPE_RULE;
  const uint32_t clusters = (total - firstData) / v->sectorsPerCluster;
  if (!CountFitsType(v->fatType, clusters)) {
    DPRINTF("FatResizeSize: %lu clusters do not fit the FAT type\n",
            static_cast<unsigned long>(clusters));
    return ERR_FAT_RESIZE_TYPE_RULE;
  }
  FAT_LAYOUT layout{};
  FatComputeLayout(v->reservedSectors, v->bytesPerSector, total, v->sectorsPerCluster,
                   firstData, v->fatCount, v->rootEntries, fat32, &layout);
  if (layout.sectorsPerFat > v->sectorsPerFat || uint64_t{clusters} + 2 > FatCapacity(*v)) {
    DPRINTF("FatResizeSize: the FAT would have to grow\n");
    return ERR_FAT_RESIZE_NEEDS_NEW_FAT;
  }

  FAT_STEP step(p);
  KVRET ret = step.Open(std::max(oldSize, newSize));
  if (ret != KV_OK) return ret;

  // Shrinking: the clusters that leave the volume are emptied first.  The volume stays valid
  // whatever happens here (at worst clusters nothing names, which the next start gives back).
  const uint32_t newLast = clusters + 1;
  if (!growing && newLast < v->LastCluster()) ret = volume->MoveClustersOut(newLast + 1, v->LastCluster());
  // The writes of the new size wait in the free clusters (those that leave the volume among
  // them) until all of them can be made.
  std::vector<std::pair<uint32_t, uint32_t>> free;
  for (uint32_t c = FAT_FIRST_CLUSTER; ret == KV_OK && c <= v->LastCluster(); ++c) {
    if (v->Get(c) != FAT_ENTRY_FREE) continue;
    const uint32_t first = v->ClusterToSector(c);
    if (!free.empty() && free.back().second == first) free.back().second += v->sectorsPerCluster;
    else free.push_back({first, first + v->sectorsPerCluster});
  }
  if (ret == KV_OK) ret = RecutFat(v, total, clusters);
  if (ret != KV_OK) {
    if (step.Journaled()) step.Undo([] {});
    volume->Open();   // nothing of the new size written: the volume as it is on disk
    return ret;
  }
  step.Capture(free, scale, std::max(oldSize, newSize));

  // From here the partition carries the working type until the final one.
  ret = volume->SetWorkingType();
  if (ret == KV_OK && growing) ret = kvGrowExtendedFor(p, p->firstSector + newSize);
  if (ret == KV_OK && growing)
    ret = kvSetEntryBounds(p, p->firstSector, p->firstSector + newSize);
  if (ret == KV_OK) ret = volume->WriteFat(0);
  if (ret == KV_OK) ret = volume->WriteBootSector();
  if (ret == KV_OK && !growing)
    ret = kvSetEntryBounds(p, p->firstSector, p->firstSector + newSize);
  if (ret == KV_OK) ret = FatSetResizedType(volume, oldType, v->fatType);
  if (ret == KV_OK) ret = volume->UpdateSavedBootSectors();
  ret = step.Commit(ret);
  if (!step.Committed() && step.Journaled()) {
    step.Undo([] {});
    volume->Open();
    return ret;
  }
  if (ret == KV_OK) kvGetPartitionUsage(p);
  return ret;
}

// ---- The general resize --------------------------------------------------------------------

namespace {

constexpr int32_t kCaptionAdjustingEas = 1001;       // "Adjusting Extended Attributes"
constexpr int32_t kCaptionAligningData = 1002;       // "Aligning data"
constexpr int32_t kCaptionClearingTruncated = 1012;  // "Clearing truncated partition"
constexpr uint32_t kEaShareEnd = 3;
constexpr uint32_t kRelocationShareEnd = 60;
constexpr uint32_t kTestShareStart = 61;
constexpr uint32_t kTestShareEnd = 81;
constexpr uint32_t kFat32MinReserved = 32;
constexpr uint8_t kSavedBootAttributes = 0x27;       // read-only, hidden, system, archive
constexpr char kSavedFat16BootPath[] = "\\BOOTSECT.F16";
constexpr uint32_t kSavedBootClusters = 2;
constexpr uint32_t kNotifyKindFatResize = 9;

bool IsPowerOfTwo(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Where the working state of one resize stands.
enum class Stage { Planning, Working, Done };

class FatResizer {
 public:
  FatResizer(FAT_VOLUME* volume, FAT_LIMITS* limits, uint32_t testAdded)
      : volume_(volume), limits_(limits), p_(volume->Partition()), testAdded_(testAdded != 0) {}
  KVRET Run();

 private:
  KVRET Plan();
  KVRET MakeBootImages();
  KVRET ReadSavedFat16Boot();
  KVRET ReadFat16Boot();
  KVRET SaveFat16Boot();
  KVRET CopyEaFile();
  KVRET Relocate();
  KVRET PlanIntoRange(uint32_t* map, uint32_t firstUsable, uint32_t lastUsable);
  KVRET SetWorking();
  KVRET FinishEaFile();
  KVRET SetFinalType();

  FAT_VOLUME* volume_;
  FAT_LIMITS* limits_;
  KVPARTITION* p_;
  bool testAdded_;
  PROGRESS* level_ = nullptr;
  Stage stage_ = Stage::Planning;
  uint32_t oldSize_ = 0;
  uint32_t newSize_ = 0;
  uint8_t oldType_ = 0;
  uint8_t oldClass_ = 0;
  uint8_t oldFatType_ = 0;
  FAT_VARS* newVars_ = nullptr;   // owned until handed to the converter
  uint32_t offset_ = 0;           // group offset k of growing clusters
  bool toFat32_ = false;
  bool toFat16_ = false;
  bool eaCopy_ = false;
  bool committed_ = false;
  // The boot images in whole sectors of the volume: each 512-byte sector of an image at the
  // start of one of them, zeros after it.
  std::vector<uint8_t> fat16Boot_;
  std::vector<uint8_t> fat32Boot_;
  BAD_SECT_LIST bad_;
};

KVRET FatResizer::Plan() {
  FAT_VARS& o = *volume_->Vars();
  const uint32_t bps = o.bytesPerSector;
  const uint32_t newSpc = limits_->ClusterSize() / bps;
  const bool fat32 = limits_->FatType() == FAT_TYPE_32;
  if (newSpc == 0 || newSpc > 128 || !IsPowerOfTwo(newSpc) || newSpc * bps != limits_->ClusterSize())
    return ERR_BAD_ARGUMENT;
  toFat32_ = o.fatType != FAT_TYPE_32 && fat32;
  toFat16_ = o.fatType == FAT_TYPE_32 && !fat32;

  // Growing clusters: the group offset that keeps the most data where it is.
  if (newSpc > o.sectorsPerCluster)
    offset_ = volume_->ChooseAlignmentOffset(newSpc / o.sectorsPerCluster);

  // Reserved sectors and root entries: a new FAT32 volume gets at least 32 reserved sectors
  // and no fixed root; otherwise the reserved sectors stay and the root holds at least every
  // slot in use.
  uint32_t reserved = o.reservedSectors;
  uint32_t rootEntries = 0;
  if (toFat16_) reserved = FAT_FORMAT_RESERVED_SECTORS;
  if (toFat32_) reserved = std::max(reserved, kFat32MinReserved);
  if (!fat32) {
    uint32_t inUse = 0;
    KVRET ret = volume_->CountRootEntries(&inUse);
    if (ret != KV_OK) return ret;
    rootEntries = std::max(inUse, limits_->RootEntries());
  }
  newVars_ = new (std::nothrow) FAT_VARS;
  if (newVars_ == nullptr) return ERR_NO_MEMORY;
  const uint32_t base = o.FirstDataSector() + offset_ * o.sectorsPerCluster;
  KVRET ret = newVars_->Build(reserved, bps, newSize_ / o.SectorScale(), newSpc, base,
                              o.fatCount, rootEntries, fat32);
  if (ret != KV_OK) {
    DPRINTF("FAT resize: the new layout is not valid (%lu)\n", static_cast<unsigned long>(ret));
    return ret;
  }
  // FAT12 and FAT16 follow the cluster count (the limits' FAT16 ranges hold both).
  newVars_->hiddenSectors = o.hiddenSectors;
  newVars_->serial = o.serial;
  newVars_->shutdownFlags = o.shutdownFlags;
  if (o.fatType == FAT_TYPE_32) {
    newVars_->extFlags = o.extFlags;
    newVars_->fsInfoSector = o.fsInfoSector;
    newVars_->backupBootSector = o.backupBootSector;
    newVars_->mirrored = o.mirrored;
    newVars_->activeFat = o.activeFat;
  }

  // No bad cluster may lie where the new system area goes.
  const uint32_t newFirstData = newVars_->FirstDataSector();
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= o.LastCluster() && o.ClusterToSector(c) < newFirstData;
       ++c) {
    if (o.Get(c) == FAT_ENTRY_BAD) {
      DPRINTF("FAT resize: bad cluster %lu where the new system area goes\n",
              static_cast<unsigned long>(c));
      return ERR_FAT_BAD_SYSTEM_AREA;
    }
  }
  DPRINTF("FAT resize: %lu clusters of %lu sectors, data at %lu (were %lu of %lu at %lu)\n",
          static_cast<unsigned long>(newVars_->clusterCount),
          static_cast<unsigned long>(newVars_->sectorsPerCluster),
          static_cast<unsigned long>(newFirstData), static_cast<unsigned long>(o.clusterCount),
          static_cast<unsigned long>(o.sectorsPerCluster),
          static_cast<unsigned long>(o.FirstDataSector()));
  return KV_OK;
}

KVRET FatResizer::MakeBootImages() {
  const uint32_t bps = volume_->Vars()->bytesPerSector;
  uint8_t area[FAT_BOOT_IMAGE_SECTOR_BYTES * FAT32_BOOT_AREA_SECTORS];
  try {
    fat16Boot_.assign(bps, 0);
    fat32Boot_.assign(size_t{bps} * FAT32_BOOT_AREA_SECTORS, 0);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  FatBuiltInFat16BootSector(fat16Boot_.data());
  FatBuiltInFat32BootArea(area);
  for (uint32_t k = 0; k < FAT32_BOOT_AREA_SECTORS; ++k)
    std::memcpy(fat32Boot_.data() + size_t{k} * bps, area + k * FAT_BOOT_IMAGE_SECTOR_BYTES,
                FAT_BOOT_IMAGE_SECTOR_BYTES);
  return KV_OK;
}

// FAT32 -> FAT16 on a primary partition: the boot sector the volume had as FAT16, when kept.
KVRET FatResizer::ReadSavedFat16Boot() {
  if (IsLogicalPartition(p_)) return KV_OK;
  FAT_FILE* file = nullptr;
  KVRET ret = volume_->OpenFile(kSavedFat16BootPath, &file, 0);
  if (ret == ERR_FAT_NOT_FOUND) return KV_OK;
  uint8_t saved[FAT_BOOT_IMAGE_SECTOR_BYTES];
  uint32_t got = 0;
  if (ret == KV_OK) ret = volume_->ReadFile(file, saved, sizeof saved, &got);
  volume_->CloseFile(file);
  if (ret != KV_OK) {
    DPRINTF("Unable to create or open backup boot sector file\r\n");
    return ret;
  }
  if (got == sizeof saved && saved[510] == 0x55 && saved[511] == 0xAA)
    std::memcpy(fat16Boot_.data(), saved, sizeof saved);
  return KV_OK;
}

// FAT16 -> FAT32 on a primary partition: the present boot sector kept for the way back.  It
// is read before anything changes and written into the converted volume with its new layout
// (the file appears with the FAT32 volume, never half made in the FAT16 one).
KVRET FatResizer::ReadFat16Boot() {
  if (IsLogicalPartition(p_)) return KV_OK;
  return kvLogReadFs(volume_->Handle(), 0, fat16Boot_.data(), 1);
}

KVRET FatResizer::SaveFat16Boot() {
  if (IsLogicalPartition(p_)) return KV_OK;
  const uint8_t* boot = fat16Boot_.data();
  KVRET ret = volume_->CreateFile(kSavedFat16BootPath, kSavedBootAttributes);
  if (ret == ERR_FAT_EXISTS) ret = KV_OK;
  FAT_FILE* file = nullptr;
  if (ret == KV_OK) ret = volume_->OpenFile(kSavedFat16BootPath, &file, 0);
  if (ret == KV_OK) ret = volume_->SetFileSize(file, 0);
  if (ret == KV_OK) ret = volume_->WriteFile(file, boot, FAT_BOOT_IMAGE_SECTOR_BYTES);
  volume_->CloseFile(file);
  if (ret != KV_OK) {
    DPRINTF("Unable to create or open backup boot sector file\r\n");
    return ret;
  }
  return volume_->WriteFat(0);
}

// A cluster-size change of a FAT12/16 volume works on a copy of the extended-attribute file.
KVRET FatResizer::CopyEaFile() {
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level.SetSubBar(kCaptionAdjustingEas);
  KVRET ret = volume_->CopyFile(FAT_EA_FILE_PATH, FAT_EA_TEMP_PATH, 0);
  if (ret == ERR_FAT_EXISTS) {
    ret = volume_->DeleteFile(FAT_EA_TEMP_PATH, 0);
    if (ret == KV_OK) ret = volume_->CopyFile(FAT_EA_FILE_PATH, FAT_EA_TEMP_PATH, 0);
  }
  if (ret == ERR_FAT_NOT_FOUND) return level.Finish();
  if (ret != KV_OK) return ret;
  eaCopy_ = true;
  level.Update(95, 100);
  ret = volume_->PadEaFileForClusterSize(FAT_EA_TEMP_PATH, newVars_->sectorsPerCluster);
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}

KVRET FatResizer::FinishEaFile() {
  if (!eaCopy_) return KV_OK;
  KVRET ret = volume_->CompactEaFile(FAT_EA_TEMP_PATH);
  if (ret == KV_OK) ret = volume_->DeleteFile(FAT_EA_FILE_PATH, 0);
  if (ret == KV_OK) ret = volume_->RenameFile(FAT_EA_TEMP_PATH, FAT_EA_FILE_PATH, 0);
  return ret;
}

// Every used cluster outside [firstUsable, lastUsable] gets the next free cluster inside it.
KVRET FatResizer::PlanIntoRange(uint32_t* map, uint32_t firstUsable, uint32_t lastUsable) {
  FAT_VARS& o = *volume_->Vars();
  auto used = [&](uint32_t c) {
    const uint32_t e = o.Get(c);
    return e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD;
  };
  uint32_t need = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= o.LastCluster(); ++c)
    if ((c < firstUsable || c > lastUsable) && used(c)) ++need;
  if (need == 0) return KV_OK;
  if (firstUsable > lastUsable || o.CountFreeInRange(firstUsable, lastUsable) < need)
    return ERR_FAT_NO_FREE_CLUSTER;
  uint32_t scan = firstUsable;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= o.LastCluster(); ++c) {
    if ((c >= firstUsable && c <= lastUsable) || !used(c)) continue;
    while (scan <= lastUsable && o.Get(scan) != FAT_ENTRY_FREE) ++scan;
    if (scan > lastUsable) {
      DPRINTF("Unexpected ERR_NO_DISK_SPACE\r\n");
      return ERR_FAT_NO_FREE_CLUSTER;
    }
    map[c] = scan;
    o.Set(scan, FAT_ENTRY_RESERVED);
  }
  return KV_OK;
}

KVRET FatResizer::Relocate() {
  FAT_VARS& o = *volume_->Vars();
  const FAT_VARS& n = *newVars_;
  const uint32_t oldSpc = o.sectorsPerCluster;
  const uint32_t newSpc = n.sectorsPerCluster;
  const uint32_t newFirstData = n.FirstDataSector();
  const uint64_t newEnd = uint64_t{newFirstData} + uint64_t{n.clusterCount} * newSpc;
  const uint32_t oldFirstData = o.FirstDataSector();
  // The old clusters that lie wholly in the new data area.
  uint32_t firstUsable = FAT_FIRST_CLUSTER;
  if (newFirstData > oldFirstData)
    firstUsable = static_cast<uint32_t>((newFirstData - oldFirstData + oldSpc - 1) / oldSpc) + 2;
  uint64_t lastUsable64 = newEnd > oldFirstData ? (newEnd - oldFirstData) / oldSpc + 1 : 1;
  uint32_t lastUsable = static_cast<uint32_t>(std::min<uint64_t>(lastUsable64, o.LastCluster()));

  std::vector<uint32_t> map;
  try {
    map.assign(o.entryCount, 0);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  PROGRESS level(PROGRESS_CAN_CANCEL);
  KVRET ret = KV_OK;
  if (newSpc > oldSpc) {
    const uint32_t ratio = newSpc / oldSpc;
    // Whole groups only: the first group that starts in the new data area.
    while (firstUsable <= lastUsable && (firstUsable - 2 + ratio - offset_ % ratio) % ratio != 0)
      ++firstUsable;
    level.SetSubBar(kCaptionAligningData);
    ret = volume_->PlanAlignment(map.data(), ratio, offset_, firstUsable, lastUsable);
    if (ret == KV_OK) ret = volume_->ApplyRelocation(map.data());
    if (ret == KV_OK && !volume_->VerifyAlignment(ratio, offset_, firstUsable, lastUsable)) {
      DPRINTF("Cluster alignment was not successful\r\n");
      ret = ERR_FAT_NOT_ALIGNED;
    }
  } else {
    level.SetSubBar(kCaptionClearingTruncated);
    ret = PlanIntoRange(map.data(), firstUsable, lastUsable);
    if (ret == KV_OK) ret = volume_->ApplyRelocation(map.data());
    o.ReleaseReservedRange(FAT_FIRST_CLUSTER, o.LastCluster());
  }
  if (ret == KV_OK) ret = level.Finish();
  return ret;
}

KVRET FatResizer::SetWorking() {
  if (stage_ != Stage::Planning) return KV_OK;
  level_->DisableCancel();
  KVRET ret = volume_->SetWorkingType();
  if (ret == KV_OK) stage_ = Stage::Working;
  return ret;
}

KVRET FatResizer::SetFinalType() { return FatSetResizedType(volume_, oldType_, oldFatType_); }

KVRET FatResizer::Run() {
  FAT_VARS* o = volume_->Vars();
  oldSize_ = p_->sectorCount;
  newSize_ = limits_->NewSize();
  oldType_ = p_->type;
  oldClass_ = p_->fsClass;
  oldFatType_ = o->fatType;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  level_ = &level;
  const bool growing = newSize_ > oldSize_;
  const uint32_t span = std::max(oldSize_, newSize_);
  KVPARTITION* extended = p_->disk->extended;
  const uint32_t oldExtendedSize = extended != nullptr ? extended->sectorCount : 0;

  KVRET ret = Plan();
  bool ownLock = false;
  if (ret == KV_OK && !(p_->flags & PART_LOCKED)) {
    ret = volume_->Lock();
    ownLock = ret == KV_OK;
  }
  FAT_STEP step(p_);
  if (ret == KV_OK) ret = step.Open(span);
  const bool opened = ret == KV_OK;
  if (ret == KV_OK) ret = MakeBootImages();
  if (ret == KV_OK && toFat16_) ret = ReadSavedFat16Boot();
  if (ret == KV_OK && toFat32_) ret = ReadFat16Boot();
  if (ret == KV_OK && newVars_->sectorsPerCluster != o->sectorsPerCluster &&
      newVars_->fatType != FAT_TYPE_32) {
    level.SetRange(0, kEaShareEnd);
    ret = CopyEaFile();
  }
  if (ret == KV_OK) {
    level.SetRange(kEaShareEnd, kRelocationShareEnd);
    ret = Relocate();
  }
  if (ret == KV_OK && growing) {
    // A logical partition carries the extended partition with it.
    ret = step.Tables([&] {
      KVRET edit = kvGrowExtendedFor(p_, p_->firstSector + newSize_);
      return edit == KV_OK ? kvSetEntryBounds(p_, p_->firstSector, p_->firstSector + newSize_)
                           : edit;
    });
    if (ret == KV_OK && testAdded_) {
      level.SetRange(kTestShareStart, kTestShareEnd);
      ret = bad_.TestSectors(volume_->Handle(), oldSize_, newSize_ - oldSize_,
                             CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
    }
  }
  level.SetRange(testAdded_ && growing ? kTestShareEnd : kTestShareStart, 100);

  // Everything that can fail on the volume's contents fails here, before the working type.
  FAT_LAYOUT_CONVERTER converter(volume_, newVars_);
  newVars_ = nullptr;
  if (ret == KV_OK) ret = converter.Prepare(&bad_);
  if (ret == KV_OK) {
    std::vector<std::pair<uint32_t, uint32_t>> free;
    // The boot sector kept for the way back to FAT16 goes into the converted volume while
    // its writes are captured: a cluster for the file and one for its root slot stay free.
    converter.FreeInBoth(&free, toFat32_ && !IsLogicalPartition(p_) ? kSavedBootClusters : 0);
    step.Capture(free, o->SectorScale(), span);
    DPRINTF("Changing the cluster size from %d to %d sectors per cluster\r\n",
            static_cast<int>(o->sectorsPerCluster), static_cast<int>(limits_->ClusterSize() / o->bytesPerSector));
    ret = SetWorking();
    if (ret == KV_OK) {
      if (toFat16_) converter.SetBootImage(fat16Boot_.data(), 1);
      if (toFat32_) converter.SetBootImage(fat32Boot_.data(), FAT32_BOOT_AREA_SECTORS);
      step.Writing();
      ret = converter.Commit();
    }
    if (ret == KV_OK && toFat32_) ret = SaveFat16Boot();
    if (ret == KV_OK) ret = FinishEaFile();
    if (ret == KV_OK && !growing)
      ret = kvSetEntryBounds(p_, p_->firstSector, p_->firstSector + newSize_);
    if (ret == KV_OK) ret = SetFinalType();
    if (ret == KV_OK) ret = volume_->UpdateSavedBootSectors();
    // Written now, all of them (with a record), or never.
    ret = step.Commit(ret);
    FAT_VARS* now = volume_->Vars();
    if (now != nullptr) now->ReleaseReservedRange(FAT_FIRST_CLUSTER, now->LastCluster());
  }
  committed_ = step.Committed();
  if (ret == KV_OK) {
    stage_ = Stage::Done;
    osNotifyPartitionChange(kNotifyKindFatResize, p_, nullptr, p_->firstSector, p_->firstSector);
    if (toFat16_) {
      p_->flags |= PART_QUARANTINED;
      kvSetRestartNeeded(0);
    }
    kvGetPartitionUsage(p_);
  }
  if (ret != KV_OK && !committed_ && opened) {
    // Nothing of the new layout was written: the volume is the old one (the relocation keeps
    // it valid), its size and type are put back, and what the plan kept in memory goes with a
    // fresh read of the volume.
    step.Undo([&] {
      if (p_->sectorCount != oldSize_)
        kvSetEntryBounds(p_, p_->firstSector, p_->firstSector + oldSize_);
      if (extended != nullptr && extended->sectorCount != oldExtendedSize)
        kvSetEntryBounds(extended, extended->firstSector,
                         extended->firstSector + oldExtendedSize);
      if (p_->type != oldType_ || (p_->flags & PART_MARKER_TYPE))
        kvSetPartitionType(p_, oldType_, oldClass_);
    });
    volume_->Open();
  }
  if (ownLock) volume_->Unlock(0);
  delete newVars_;
  newVars_ = nullptr;
  return ret;
}

}  // namespace

KVRET FAT_VOLUME::Resize(FAT_LIMITS* limits, uint32_t testAdded) {
  if (limits == nullptr || Partition() == nullptr) return ERR_BAD_ARGUMENT;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  KVPARTITION* p = Partition();
  const FAT_VARS& v = *vars_;
  const uint32_t newSize = limits->NewSize();
  if (limits->NewStart() != p->firstSector) {
    DPRINTF("FAT resize: the start is moved by the partition move, not here\n");
    return ERR_FS_NOT_SUPPORTED;
  }
  if (newSize == 0 || (newSize > p->sectorCount && newSize > limits->MaxSize()) ||
      uint64_t{p->firstSector} + newSize > UINT32_MAX) {
    DPRINTF("FAT resize: %lu sectors lie outside the limits (largest %lu)\n",
            static_cast<unsigned long>(newSize), static_cast<unsigned long>(limits->MaxSize()));
    return ERR_BAD_ARGUMENT;
  }
  const bool fat32 = v.fatType == FAT_TYPE_32;
  const bool sizeOnly = limits->ClusterSize() == v.ClusterBytes() &&
                        (limits->FatType() == FAT_TYPE_32) == fat32 &&
                        (fat32 || limits->RootEntries() == v.rootEntries);
  const bool testing = testAdded != 0 && newSize > p->sectorCount;
  if (sizeOnly && !testing) {
    const bool fills = uint64_t{v.totalSectors} * v.SectorScale() >= newSize;
    if (newSize == p->sectorCount && fills) return KV_OK;
    // A size the present FAT cannot describe (it needs a larger FAT, or its cluster count
    // makes the other of FAT12 and FAT16) takes the general path; nothing was written.
    KVRET ret = FatResizeSize(this, limits, 0);
    if (ret != ERR_FAT_RESIZE_NEEDS_NEW_FAT && ret != ERR_FAT_RESIZE_TYPE_RULE) return ret;
    // At the partition's own size, a file system whose clusters the rest of the partition
    // would take out of its FAT type stays as it is.
    if (ret == ERR_FAT_RESIZE_TYPE_RULE && newSize == p->sectorCount) return KV_OK;
  }
  FatResizer resizer(this, limits, testAdded);
  return resizer.Run();
}
