// NTFS_VOLUME: loading, the cluster cache, file records by number, the bitmaps, the boot
// copies and the reserved regions.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfsvol.h"

namespace {
// Sector numbers are handed to the read and write calls as 32-bit values, so LoadVolume refuses a
// volume with a larger sector total instead of letting addresses wrap.
constexpr uint32_t kMaxTotalSectors = 0xFFFFFFFFu;
// Applied to an existing volume at the end of LoadVolume; a new one is exempt because CreateNew
// gives $MFT a single record.
constexpr uint32_t kMinRecords = 16;
// GrowMft rounds its target up to a multiple of this, so the record count it reaches fills whole
// bytes of the $MFT bitmap.
constexpr uint32_t kGrowStep = 8;
constexpr uint32_t kCacheTail = 192;
constexpr uint8_t kMajorVersion1 = 1;
constexpr uint8_t kMajorVersion3 = 3;
constexpr uint8_t kNewMinorVersion = 2;
constexpr uint16_t kNewVolumeFlags = 3;
constexpr uint32_t kMftBitmapBytes = 8;
// A $Boot stream of fewer clusters cannot reach from the volume's start to a copy in the middle,
// so LoadExisting then gives the centre copy up.
constexpr uint32_t kMinCentreClusters = 2;

// Parameter-block fields of a FAT boot sector that NTFS leaves zero: reserved sectors, FAT
// count, root entries, small sector count, sectors per FAT and large sector count.
struct ZeroField {
  size_t offset;
  size_t width;
};
constexpr ZeroField kFatOnlyFields[] = {{14, 2}, {16, 1}, {17, 2}, {19, 2}, {22, 2}, {32, 4}};
constexpr uint32_t kMinBytesPerSector = 256;
constexpr uint32_t kMaxBytesPerSector = 4096;
constexpr uint32_t kMaxSectorsPerCluster = 128;

// Subtracting one flips the lowest set bit and those below it, so the AND is zero when one bit was
// set: 8 & 7 is 0, but 12 & 11 is 8. Zero is refused separately, which lets ntfsIsBootSector
// divide by a value that passed.
bool PowerOfTwo(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

// A clusters-per-record (or per index block) code: a power-of-two count of clusters, or the
// size in bytes as a negative power of two (512 bytes to 64 KiB).
bool SizeCodeSound(uint8_t byte) {
  // The byte is read as signed: 0xF6 is 246 unsigned but -10 here, meaning 2^10 = 1024 bytes. Zero
  // falls through to the range test and fails it.
  const int8_t code = static_cast<int8_t>(byte);
  if (code > 0) return PowerOfTwo(static_cast<uint32_t>(code));
  return code >= -16 && code <= -9;
}
}  // namespace

// Tests one sector in memory without reading the disk; the caller supplies a whole sector, and
// null gives false. It is broader than LoadVolume: sector sizes other than 512 and record codes
// down to -16 pass here but are refused there, so true does not promise that the volume will load.
bool ntfsIsBootSector(const uint8_t* sector) {
  if (sector == nullptr) return false;
  if (sector[NTFS_BOOT_JUMP] != NTFS_JUMP_SHORT && sector[NTFS_BOOT_JUMP] != NTFS_JUMP_NEAR) return false;
  if (std::memcmp(sector + NTFS_BOOT_OEM, NTFS_OEM_NAME, NTFS_BOOT_OEM_SIZE) != 0) return false;
  for (const ZeroField& f : kFatOnlyFields)
    for (size_t i = 0; i < f.width; ++i)
      if (sector[f.offset + i] != 0) return false;
  const uint32_t bytesPerSector = NtfsGet16(sector + NTFS_BOOT_BYTES_PER_SECTOR);
  const uint32_t spc = sector[NTFS_BOOT_SECTORS_PER_CLUSTER];
  // This test has to come before the division below, since it is what excludes zero sectors per
  // cluster.
  if (!PowerOfTwo(bytesPerSector) || bytesPerSector < kMinBytesPerSector ||
      bytesPerSector > kMaxBytesPerSector || !PowerOfTwo(spc) || spc > kMaxSectorsPerCluster)
    return false;
  // A partial cluster at the end is dropped: 1003 sectors at 8 per cluster give 125 clusters, so
  // the $MFT and mirror addresses may be 0 to 124.
  const uint64_t clusters = NtfsGet64(sector + NTFS_BOOT_TOTAL_SECTORS) / spc;
  const uint64_t mft = NtfsGet64(sector + NTFS_BOOT_MFT_LCN);
  const uint64_t mirror = NtfsGet64(sector + NTFS_BOOT_MFTMIRR_LCN);
  return clusters != 0 && mft < clusters && mirror < clusters &&
         SizeCodeSound(sector[NTFS_BOOT_RECORD_SIZE]) && SizeCodeSound(sector[NTFS_BOOT_INDEX_BLOCK_SIZE]);
}

NTFS_VOLUME::NTFS_VOLUME(KVPARTITION* partition) : VOLUME_BASE(partition) {}

// Close leaves the undo log alone, so that it outlasts a close or a reload; it is deleted here at
// the latest.
NTFS_VOLUME::~NTFS_VOLUME() {
  Close();
  DropUndo();
}

// A cluster count of 0 keeps the size given in the boot sector. The partition must already be
// locked, or the load ends with ERR_LOCK_VIOLATION.
KVRET NTFS_VOLUME::Open() {
  if (!IsValid()) return ERR_VOLUME_IN_USE;
  return LoadVolume(0, false, true);
}

// Fills the caller's buffer with sector 0, one full sector. Lack of memory gets its own code so
// that it can be told from a failure to allocate elsewhere in the load. The jump bytes are left to
// LoadVolume to check.
KVRET NTFS_VOLUME::ReadBootSector(uint8_t* buffer) {
  KVRET ret = kvLogRead(handle_, 0, buffer, 1);
  if (ret == ERR_NO_MEMORY) return ERR_NTFS_BOOT_ALLOC;
  if (ret != KV_OK) return ret;
  if (std::memcmp(buffer + NTFS_BOOT_OEM, NTFS_OEM_NAME, NTFS_BOOT_OEM_SIZE) != 0)
    return ERR_NTFS_BAD_BOOT;
  return KV_OK;
}

// Reads the boot sector, derives the sizes, allocates the cache and maps, then lets CreateNew or
// LoadExisting open the system records. A nonzero clusterCount is the size the volume is to get.
// Even for a new volume the boot sector must already be on disk, because it is read from there. Up
// to the cache allocation a failure returns directly, since nothing is held yet; later failures go
// through Close.
KVRET NTFS_VOLUME::LoadVolume(uint32_t clusterCount, bool isNew, bool lockRequired) {
  if (partition_ == nullptr || !IsValid()) return ERR_VOLUME_IN_USE;
  // A loaded volume is emptied first; a lock it holds stays (a reload, as for a new cluster
  // count, must not lose it and then refuse itself for want of it).
  if (IsLoaded()) ReleaseLoaded();
  if (lockRequired && !(partition_->flags & PART_LOCKED)) return ERR_LOCK_VIOLATION;
  // Only a volume loaded under the lock may write (also after the core has moved it on to
  // the record of its new place, which nobody else can reach).
  writable_ = (partition_->flags & PART_LOCKED) != 0;
  KVRET ret = ReadBootSector(boot_);
  if (ret != KV_OK) return ret;
  if (boot_[NTFS_BOOT_JUMP] != NTFS_JUMP_SHORT && boot_[NTFS_BOOT_JUMP] != NTFS_JUMP_NEAR)
    return ERR_NTFS_BAD_BOOT;
  // Every address of the engine counts 512-byte sectors.
  const uint32_t spc = boot_[NTFS_BOOT_SECTORS_PER_CLUSTER];
  if (NtfsGet16(boot_ + NTFS_BOOT_BYTES_PER_SECTOR) != NTFS_SECTOR || spc == 0 ||
      (spc & (spc - 1)) != 0)
    return ERR_NTFS_CLUSTER_SIZE;
  sectorsPerCluster_ = spc;
  clusterSize_ = spc * NTFS_SECTOR;
  // A negative code is a power of two in bytes: -10 gives 1024, and -9 to -12 are accepted, 512 to
  // 4096 bytes. A positive one counts clusters: 2 with 1024-byte clusters gives 2048.
  const int8_t code = static_cast<int8_t>(boot_[NTFS_BOOT_RECORD_SIZE]);
  if (code < 0) {
    const int shift = -code;
    if (shift < 9 || shift > 12) return ERR_NTFS_RECORD_SIZE;
    recordSize_ = 1u << shift;
  } else {
    if (code == 0 || code > NTFS_MAX_CLUSTERS_PER_RECORD) return ERR_NTFS_RECORD_SIZE;
    recordSize_ = static_cast<uint32_t>(code) * clusterSize_;
    if (recordSize_ > NTFS_MAX_RECORD) return ERR_NTFS_RECORD_SIZE;
  }
  recordSectors_ = recordSize_ / NTFS_SECTOR;
  const uint64_t totalSectors = NtfsGet64(boot_ + NTFS_BOOT_TOTAL_SECTORS);
  // Checked before the cluster count is narrowed to 32 bits below and before any cluster number is
  // multiplied into a sector number.
  if (totalSectors > kMaxTotalSectors) return ERR_NTFS_CLUSTER_TOO_LARGE;
  totalClusters_ = totalSectors / spc;
  allocationLimit_ = static_cast<uint32_t>(totalClusters_);

  if (kvGetMemory(static_cast<int32_t>(NTFS_CACHE_SLOTS * clusterSize_ + kCacheTail), &cache_) !=
      KV_OK)
    return ERR_NO_MEMORY;
  // Zeroed slots are invalid ones. A reload may bring another cluster size, so nothing cached
  // before may be found again.
  std::memset(slots_, 0, sizeof slots_);
  // Set this early because the cluster cache and the record readers used below refuse to work on a
  // volume that is not loaded. From here on a failure has to end in Close.
  flags_ = NV_LOADED;

  const uint32_t partitionSectors = partition_->sectorCount;
  if (!isNew) ret = CheckBootCopies(partitionSectors);
  // The maps cover the larger of the present and the wanted size, while allocation stops at the
  // wanted one. With 1000 clusters, a clusterCount of 1500 gives 1500 bits and limit 1500; a
  // clusterCount of 600 gives 1000 bits and limit 600, so clusters about to be cut off are still
  // tracked.
  uint64_t bits = totalClusters_;
  if (ret == KV_OK && clusterCount != 0) {
    allocationLimit_ = clusterCount;
    if (clusterCount > bits) bits = clusterCount;
  }
  if (ret == KV_OK) {
    volumeBitmap_ = new (std::nothrow) STATE_MAP;
    frsBitmap_ = new (std::nothrow) STATE_MAP;
    pendingFree_ = new (std::nothrow) STATE_MAP;
    bitmapDirty_ = new (std::nothrow) STATE_MAP;
    // One dirty bit stands for one sector of the volume bitmap: 128000 clusters need 16000 bytes,
    // which is 31.25 sectors and so 32 bits.
    const uint32_t bitmapSectors =
        static_cast<uint32_t>((NtfsUp64(bits) / 8 + NTFS_SECTOR - 1) / NTFS_SECTOR);
    // The null tests come first and the chain stops at the first failure, so no map is used that
    // was not created. Maps that were created are deleted by Close.
    if (volumeBitmap_ == nullptr || frsBitmap_ == nullptr || pendingFree_ == nullptr ||
        bitmapDirty_ == nullptr ||
        volumeBitmap_->Allocate(static_cast<uint32_t>(NtfsUp64(bits))) != KV_OK ||
        pendingFree_->Allocate(static_cast<uint32_t>(NtfsUp64(bits))) != KV_OK ||
        bitmapDirty_->Allocate(bitmapSectors) != KV_OK)
      ret = ERR_NO_MEMORY;
    // Until the bitmap is first written, none of it is known to be on the disk as it stands.
    else
      bitmapDirty_->SetRange(0, bitmapSectors);
    pendingLow_ = pendingHigh_ = 0;
  }
  if (ret == KV_OK) ret = isNew ? CreateNew(static_cast<uint32_t>(bits)) : LoadExisting(partitionSectors);
  if (ret == KV_OK) {
    // mftData_ is set once either loader has succeeded. Record numbers are 32-bit, hence the upper
    // limit.
    const uint64_t records = mftData_->GetDataSize() / recordSize_;
    if (records > 0xFFFFFFFFu) ret = ERR_NTFS_TOO_MANY_RECORDS;
    else if (!isNew && records < kMinRecords) ret = ERR_NTFS_TOO_FEW_RECORDS;
  }
  // Close gives up the partition lock as well as the memory, so after a failure here the caller no
  // longer holds the lock.
  if (ret != KV_OK) Close();
  return ret;
}

// The order matters: $MFT's own record leads to its data, the data leads to every later record,
// and $Bitmap and $Volume are read through that. On an error it returns with whatever members it
// has set, and LoadVolume's Close releases them.
KVRET NTFS_VOLUME::LoadExisting(uint32_t partitionSectors) {
  // Record 0 decides the record layout before anything else is read through it.
  uint8_t* probe = nullptr;
  if (kvGetMemory(static_cast<int32_t>(recordSize_), &probe) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = kvLogRead(handle_,
                        static_cast<uint32_t>(NtfsGet64(boot_ + NTFS_BOOT_MFT_LCN)) * sectorsPerCluster_,
                        probe, recordSectors_);
  // A record with its update sequence array at this other offset is refused here, because ReadFrs
  // and WriteFrs work with the array at NTFS_FRS_USA alone.
  if (ret == KV_OK && NtfsGet32(probe) == NTFS_MAGIC_FILE &&
      NtfsGet16(probe + FRS_USA_OFFSET) == NTFS_FRS_USA_V31)
    ret = ERR_NTFS_WRONG_VERSION;
  kvFreeMemory(&probe);
  if (ret != KV_OK) return ret;
  if (NtfsGet64(boot_ + NTFS_BOOT_MFT_LCN) >= totalClusters_) return ERR_NTFS_CLUSTER_BEYOND_END;

  // ReadFrs finds record 0 through the boot sector, so this works while mftData_ is still null.
  // Other record numbers need mftData_, which comes from this record.
  ret = GetFrs(FRS_MFT, FRS_MODE_READ_IN_USE, &mftRecord_);
  if (ret == KV_OK)
    ret = mftRecord_->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE, 0,
                                   &mftData_);
  if (ret == KV_OK)
    ret = mftRecord_->GetAttribute(NA_MODE_EITHER, ATTR_BITMAP, 0, nullptr, NA_ANY_INSTANCE, 0,
                                   &mftBitmap_);
  if (ret != KV_OK) return ret;
  const uint32_t frsBits = GetFrsBitmapBits();
  if (frsBitmap_->Allocate(frsBits) != KV_OK) return ERR_NO_MEMORY;
  // The attribute may be longer than the records need; what is read is cut to the map's size so
  // that the read stays inside it.
  uint64_t bitmapBytes = mftBitmap_->GetDataSize();
  if (bitmapBytes > frsBitmap_->ByteCount()) bitmapBytes = frsBits / 8;
  ret = mftBitmap_->Read(0, frsBitmap_->Bytes(), static_cast<uint32_t>(bitmapBytes));
  if (ret == KV_OK) ret = GetFrs(FRS_BITMAP, FRS_MODE_READ_IN_USE, &bitmapRecord_);
  if (ret == KV_OK)
    ret = bitmapRecord_->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr,
                                      NA_ANY_INSTANCE, 0, &bitmapData_);
  if (ret != KV_OK) return ret;
  // The bits of the present size are read even when the map was allocated for a larger one, since
  // $Bitmap on disk describes the present volume.
  const uint32_t volumeBytes = static_cast<uint32_t>(NtfsUp64(totalClusters_) / 8);
  if (bitmapData_->GetDataSize() < volumeBytes) return ERR_NTFS_TOO_FEW_CLUSTERS;
  ret = bitmapData_->Read(0, volumeBitmap_->Bytes(), volumeBytes);
  if (ret != KV_OK) return ret;
  // The range is given by its last cluster, so an empty volume is handled apart: 0 - 1 would wrap
  // to a huge end.
  freeClusters_ = totalClusters_ == 0
                      ? 0
                      : volumeBitmap_->CountClear(0, static_cast<uint32_t>(totalClusters_ - 1),
                                                  0xFFFFFFFFu);
  ret = ReadVolumeInformation(volumeInformation_);
  if (ret != KV_OK) return ret;
  const uint8_t major = volumeInformation_[VOLINFO_MAJOR];
  // Major version 1 passes with any minor number, but version 3 passes as 3.0 alone; 3.1 ends
  // here.
  if (major != kMajorVersion1 && !(major == kMajorVersion3 && volumeInformation_[VOLINFO_MINOR] == 0))
    return ERR_NTFS_WRONG_VERSION;
  // CheckBootCopies merely saw a sector in the middle that looks like the boot sector; it could be
  // a file's data. The copy is kept if the last cluster of $Boot's data lies in the middle
  // cluster, as WriteBootSectors will later overwrite that sector. An error while looking just
  // drops the copy and does not fail the load.
  if (centreCopy_ != BOOT_COPY_ABSENT) {
    NTFS_FRS* bootRecord = nullptr;
    NTFS_ATTRIBUTE* bootData = nullptr;
    bool keep = false;
    if (GetFrsAttribute(FRS_BOOT, ATTR_DATA, 0, nullptr, &bootRecord, &bootData) == KV_OK &&
        (bootData->Flags() & NA_NON_RESIDENT)) {
      const uint64_t size = bootData->GetDataSize();
      const uint32_t clusters = ClustersForBytes(size);
      uint32_t lcn = 0, left = 0, runLcn = 0, runLength = 0;
      NTFS_RUN* node = nullptr;
      // Taken in whole clusters: 80000 sectors at 8 per cluster give cluster 5000, which begins at
      // sector 40000, the sector CheckBootCopies looked at.
      const uint32_t middle = partitionSectors / sectorsPerCluster_ / 2;
      keep = size <= 0xFFFFFFFFu && clusters >= kMinCentreClusters &&
             bootData->LookupVcn(clusters - 1, &lcn, &left, &runLcn, &runLength, &node) == KV_OK &&
             lcn == middle;
    }
    // Called whether or not the attribute was found, since it accepts null pointers for both.
    ReleaseFrsAttribute(&bootRecord, &bootData);
    if (!keep) centreCopy_ = BOOT_COPY_ABSENT;
  }
  return KV_OK;
}

// Sets up the system records and bitmaps in memory from the boot sector alone, without reading a
// bitmap from disk. LoadVolume has allocated the volume map for at least bitmapBits before this
// runs.
KVRET NTFS_VOLUME::CreateNew(uint32_t bitmapBits) {
  KVRET ret = GetFrs(FRS_MFT, FRS_MODE_SYSTEM, &mftRecord_);
  if (ret == KV_OK)
    ret = mftRecord_->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE,
                                   1, &mftData_);
  // A record may be larger than a cluster: 4096-byte records on 512-byte clusters take 8, while
  // 1024-byte records on 4096-byte clusters share 1.
  const uint32_t mftClusters = recordSize_ > clusterSize_ ? recordSize_ / clusterSize_ : 1;
  if (ret == KV_OK)
    ret = mftData_->AppendRun(static_cast<uint32_t>(NtfsGet64(boot_ + NTFS_BOOT_MFT_LCN)),
                              mftClusters);
  if (ret == KV_OK) ret = mftData_->SetSizes(recordSize_, uint64_t{mftClusters} * clusterSize_,
                                             recordSize_, true, false);
  if (ret == KV_OK)
    ret = mftRecord_->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_BITMAP, 0, nullptr,
                                   NA_ANY_INSTANCE, 1, &mftBitmap_);
  if (ret == KV_OK) ret = mftBitmap_->SetSizes(kMftBitmapBytes, 0, kMftBitmapBytes, true, false);
  // 64 bits match the kMftBitmapBytes given to the attribute above, so map and attribute agree in
  // length; record 0 is then marked as taken.
  if (ret == KV_OK && frsBitmap_->Allocate(64) != KV_OK) ret = ERR_NO_MEMORY;
  if (ret == KV_OK) frsBitmap_->Set(FRS_MFT);
  if (ret == KV_OK) ret = GetFrs(FRS_BITMAP, FRS_MODE_SYSTEM, &bitmapRecord_);
  if (ret == KV_OK)
    ret = bitmapRecord_->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr,
                                      NA_ANY_INSTANCE, 1, &bitmapData_);
  if (ret != KV_OK) return ret;
  volumeBitmap_->ClearRange(0, bitmapBits);
  // The bits past the last cluster are set so that a search for free space cannot return them:
  // 1000 clusters round up to 1024 bits, and bits 1000 to 1023 are marked used.
  const uint32_t up = static_cast<uint32_t>(NtfsUp64(bitmapBits));
  if (up > bitmapBits) volumeBitmap_->SetRange(bitmapBits, up - bitmapBits);
  volumeBitmap_->SetRange(static_cast<uint32_t>(NtfsGet64(boot_ + NTFS_BOOT_MFT_LCN)), mftClusters);
  // Both bitmaps are now ahead of the disk; the flags stay up until WriteVolumeBitmap or
  // WriteVolumeBitmapChanges, and WriteMftBitmap, have succeeded.
  flags_ |= NV_BITMAP_CHANGED | NV_MFT_BITMAP_CHANGED;
  volumeInformation_[VOLINFO_MAJOR] = kMajorVersion1;
  volumeInformation_[VOLINFO_MINOR] = kNewMinorVersion;
  NtfsPut16(volumeInformation_ + VOLINFO_FLAGS, kNewVolumeFlags);
  freeClusters_ = bitmapBits;
  return KV_OK;
}

// Differs from ReleaseLoaded, which a reload uses, in giving up the lock too. It returns KV_OK
// whatever happened while the records were closed, and it can be called repeatedly.
KVRET NTFS_VOLUME::Close() {
  ReleaseLoaded();
  Unlock(0);
  return KV_OK;
}

// Attributes go before the record they belong to, and records go before the cache and the maps, so
// both are still there while records close. Pointers are set to null as they are freed, which
// makes a second call harmless. The undo log and the partition lock are left as they are.
void NTFS_VOLUME::ReleaseLoaded() {
  KVRET first = KV_OK;
  auto keep = [&first](KVRET r) {
    if (first == KV_OK) first = r;
  };
  if (mftRecord_ != nullptr) {
    if (mftBitmap_ != nullptr) keep(mftRecord_->ReleaseAttribute(&mftBitmap_));
    if (mftData_ != nullptr) keep(mftRecord_->ReleaseAttribute(&mftData_));
    keep(ReleaseFrs(&mftRecord_));
  }
  if (bitmapRecord_ != nullptr) {
    if (bitmapData_ != nullptr) keep(bitmapRecord_->ReleaseAttribute(&bitmapData_));
    keep(ReleaseFrs(&bitmapRecord_));
  }
  // Records still in the table are deleted whatever their reference count, so a pointer obtained
  // from GetFrs must not be used after this. The slot is cleared first, and the table thus has no
  // pointer to a record being deleted.
  for (NTFS_FRS*& r : records_) {
    if (r == nullptr) continue;
    NTFS_FRS* gone = r;
    r = nullptr;
    keep(gone->Close());
    delete gone;
  }
  ResetRegions();
  if (cache_ != nullptr) kvFreeMemory(&cache_);
  if (ahead_ != nullptr) kvFreeMemory(&ahead_);
  aheadCount_ = 0;
  if (upcase_ != nullptr) kvFreeMemory(&upcase_);
  upcaseLength_ = 0;
  upcaseTried_ = false;
  delete volumeBitmap_;
  delete frsBitmap_;
  delete pendingFree_;
  delete bitmapDirty_;
  volumeBitmap_ = frsBitmap_ = pendingFree_ = bitmapDirty_ = nullptr;
  pendingLow_ = pendingHigh_ = 0;
  pendingCount_ = 0;
  // Record images still held are thrown away here, not written. Whoever opened a batch has to call
  // CommitHeldRecords before closing or reloading.
  EndHeldRecords();
  if (transfer_ != nullptr) kvFreeMemory(&transfer_);
  transferClusters_ = 0;
  flags_ = 0;
  // WriteSectors refuses from here on; it comes after the records are closed, while they could
  // still write.
  writable_ = false;
  FreeUsedMap();
  (void)first;   // the close goes on whatever failed; the record is gone either way
}

// ---- Cluster cache ------------------------------------------------------------------------------

KVRET NTFS_VOLUME::LoadCluster(uint32_t cluster, bool read, uint8_t** data, uint32_t* slot) {
  // The result points into the cache, not at a copy, and holds until another load takes the slot.
  // With read false the slot keeps its old bytes under the new cluster number, so the caller must
  // fill the whole cluster before it stores it.
  if (!IsLoaded() || cache_ == nullptr) return ERR_NTFS_NOT_LOADED;
  if (cluster >= totalClusters_) return ERR_NTFS_CLUSTER_BEYOND_END;
  // A value equal to slotCount_ means that no slot has been chosen yet.
  uint32_t chosen = slotCount_;
  for (uint32_t i = 0; i < slotCount_; ++i)
    if (slots_[i].valid && slots_[i].cluster == cluster) chosen = i;
  if (chosen == slotCount_) {
    // Ages rise on a miss and fall to 0 on use, so the oldest slot is the one unused through most
    // misses. Ages 2, 0, 1 become 3, 1, 2 and slot 0 is replaced. An empty slot is taken first,
    // and equal ages go to the lower index. The limit keeps the counter from overflowing.
    for (uint32_t i = 0; i < slotCount_; ++i)
      if (slots_[i].valid && slots_[i].age < NTFS_AGE_LIMIT) ++slots_[i].age;
    for (uint32_t i = 0; i < slotCount_ && chosen == slotCount_; ++i)
      if (!slots_[i].valid) chosen = i;
    if (chosen == slotCount_) {
      chosen = 0;
      for (uint32_t i = 1; i < slotCount_; ++i)
        if (slots_[i].age > slots_[chosen].age) chosen = i;
    }
    // Marked invalid before the read: should it fail halfway, the slot no longer claims to hold
    // its former cluster.
    slots_[chosen].valid = 0;
    if (read) {
      KVRET ret = kvLogRead(handle_, cluster * sectorsPerCluster_, cache_ + chosen * clusterSize_,
                            sectorsPerCluster_);
      if (ret != KV_OK) {
        DPRINTF("NTFS_VOLUME::LoadCluster: kvLogRead error %d\n", static_cast<int>(ret));
        return ret;
      }
    }
    slots_[chosen].valid = 1;
    slots_[chosen].cluster = cluster;
  }
  slots_[chosen].age = 0;
  *data = cache_ + chosen * clusterSize_;
  if (slot != nullptr) *slot = chosen;
  return KV_OK;
}

// Writes the slot through to disk at once, so the cache has no dirty clusters and
// InvalidateClusters can drop slots without losing data. The slot number comes from LoadCluster,
// and nothing may have reused the slot in between.
KVRET NTFS_VOLUME::StoreCluster(uint32_t slot) {
  if (!IsLoaded() || slot >= slotCount_ || !slots_[slot].valid) return ERR_NTFS_NOT_LOADED;
  flags_ |= NV_CLUSTER_WRITTEN;
  KVRET ret = WriteSectors(slots_[slot].cluster * sectorsPerCluster_,
                         cache_ + slot * clusterSize_, sectorsPerCluster_);
  if (ret != KV_OK) {
    DPRINTF("NTFS_VOLUME::StoreCluster: kvLogWrite error %d\n", static_cast<int>(ret));
    slots_[slot].valid = 0;   // the disk does not hold what the slot says
    return ret;
  }
  // A slot just stored counts as slightly older than one just loaded, and is replaced sooner.
  if (slots_[slot].age < NTFS_AGE_LIMIT) ++slots_[slot].age;
  return KV_OK;
}

// ---- File records ---------------------------------------------------------------------------------

KVRET NTFS_VOLUME::ReadFrs(uint32_t number, uint8_t* buffer, bool requireInUse) {
  // Looks in the held batch first, then on the disk: record 0 by way of the boot sector, others
  // from the read-ahead window or $MFT's data. The order matters, because during a batch the disk
  // still has the old record.
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  // Held images are kept with the update sequence already undone, so they skip the checks and
  // NtfsUnfix below; undoing it again would damage them.
  if (const uint8_t* held = HeldImage(number)) {
    std::memcpy(buffer, held, recordSize_);
    if (requireInUse && !(NtfsGet16(buffer + FRS_FLAGS) & FRS_FLAG_IN_USE))
      return ERR_NTFS_RECORD_UNUSED;
    return KV_OK;
  }
  KVRET ret;
  if (number == FRS_MFT) {
    ret = kvLogRead(handle_,
                    static_cast<uint32_t>(NtfsGet64(boot_ + NTFS_BOOT_MFT_LCN)) * sectorsPerCluster_,
                    buffer, recordSectors_);
  } else {
    if (mftData_ == nullptr) return ERR_NTFS_NOT_LOADED;
    ret = ReadAheadRecord(number, buffer)
              ? KV_OK
              : mftData_->Read(uint64_t{number} * recordSize_, buffer, recordSize_);
  }
  if (ret != KV_OK) return ret;
  // Without requireInUse a record that lacks the FILE magic is returned as it lies on disk with
  // KV_OK, so such a caller has to look at the magic itself.
  if (NtfsGet32(buffer + FRS_MAGIC) != NTFS_MAGIC_FILE)
    return requireInUse ? ERR_NTFS_BAD_FILE_MAGIC : KV_OK;
  // The array has one entry for the sequence number and one per sector: a 1024-byte record has 2
  // sectors and a count of 3.
  if (NtfsGet16(buffer + FRS_USA_OFFSET) != NTFS_FRS_USA ||
      NtfsGet16(buffer + FRS_USA_COUNT) != recordSectors_ + 1)
    return ERR_NTFS_BAD_USN;
  // Restores the last two bytes of each sector from the array and fails if a sector carries
  // another sequence number, which is how a torn write is noticed.
  ret = NtfsUnfix(buffer, recordSize_, NTFS_FRS_USA, static_cast<uint16_t>(recordSectors_ + 1));
  if (ret != KV_OK) return ret;
  if (requireInUse && !(NtfsGet16(buffer + FRS_FLAGS) & FRS_FLAG_IN_USE))
    return ERR_NTFS_RECORD_UNUSED;
  return KV_OK;
}

// Takes the record in plain form and leaves the buffer in that form, though it is fixed up in
// between for the disk. During a batch the image is just copied and KV_OK says nothing yet about
// the disk; errors of the real write come from CommitHeldRecords.
KVRET NTFS_VOLUME::WriteFrs(NTFS_FRS* record, uint32_t number, uint8_t* buffer) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (NtfsGet32(buffer + FRS_MAGIC) != NTFS_MAGIC_FILE) return ERR_NTFS_BAD_FILE_MAGIC;
  if (NtfsGet16(buffer + FRS_USA_OFFSET) != NTFS_FRS_USA ||
      NtfsGet16(buffer + FRS_USA_COUNT) != recordSectors_ + 1)
    return ERR_NTFS_BAD_USN;
  // A record being freed is not validated, since its contents no longer have to make sense.
  if (record != nullptr && (NtfsGet16(buffer + FRS_FLAGS) & FRS_FLAG_IN_USE)) {
    KVRET ret = record->Validate(buffer, false, false);
    if (ret != KV_OK) return ret;
  }
  if (heldImages_ != nullptr) {
    uint8_t* held = HeldImage(number);
    // Room matters for a new number alone: a record already held is overwritten in place, so the
    // last version is the one written and a number occurs once in the batch.
    if (held == nullptr && heldCount_ >= heldLimit_) {
      // A file that writes more records than the batch has room for: what is held goes out
      // first, behind its barrier; the clusters stay pending.
      KVRET ret = CommitHeldRecords(false);
      if (ret != KV_OK) return ret;
    }
    if (held == nullptr) {
      heldNumbers_[heldCount_] = number;
      held = heldImages_ + size_t{heldCount_++} * recordSize_;
    }
    std::memcpy(held, buffer, recordSize_);
    return KV_OK;
  }
  uint8_t* old = nullptr;
  if (kvGetMemory(static_cast<int32_t>(recordSize_), &old) != KV_OK) return ERR_NO_MEMORY;
  // A failed read of the old record is no error here: FixForWrite gets null, reports that all
  // sectors changed, and the whole record is written.
  KVRET ret = ReadRecordImage(number, old);
  uint32_t sector = 0;
  const uint32_t changed = FixForWrite(buffer, ret == KV_OK ? old : nullptr, &sector);
  kvFreeMemory(&old);
  if (changed == 0) ret = KV_OK;
  else if (changed == 1) ret = WriteRecordSectors(number, buffer, sector, 1);
  else ret = WriteRecordSectors(number, buffer, 0, recordSectors_);
  // Done after a failed write too, because the caller goes on using the buffer as a plain record.
  NtfsUnfix(buffer, recordSize_, NTFS_FRS_USA, static_cast<uint16_t>(recordSectors_ + 1));
  return ret;
}

uint32_t NTFS_VOLUME::FixForWrite(uint8_t* image, const uint8_t* old, uint32_t* sector) const {
  const uint16_t count = static_cast<uint16_t>(recordSectors_ + 1);
  // A record whose new image differs from the one on disk in a single sector is written as
  // that sector alone, under the USN it has: one sector reaches the disk whole or not at all,
  // so an interruption leaves the old record or the new one.  Sectors wholly past the new
  // image's bytes in use hold nothing of it: what the disk has there stays (a record that
  // shrinks into its first sector is that sector's write alone).  Records that change in
  // several sectors get a new USN, so that a torn write shows as a bad update sequence.
  *sector = 0;
  // With no usable old record there is nothing to compare with, so the image gets a sequence
  // number of its own and is written whole.
  if (old == nullptr || NtfsGet32(old + FRS_MAGIC) != NTFS_MAGIC_FILE ||
      NtfsGet16(old + FRS_USA_OFFSET) != NTFS_FRS_USA || NtfsGet16(old + FRS_USA_COUNT) != count) {
    NtfsFix(image, NTFS_FRS_USA, count);
    return recordSectors_;
  }
  // Fixing up with the old record's number makes unchanged sectors equal byte for byte, their
  // protected last two bytes included.
  NtfsFixWith(image, NTFS_FRS_USA, count, NtfsGet16(old + NTFS_FRS_USA));
  const uint32_t inUse = NtfsGet32(image + FRS_BYTES_IN_USE);
  uint32_t changed = 0;
  for (uint32_t i = 0; i < recordSectors_; ++i) {
    // With 400 bytes in use, sector 1 starts at 512 and is skipped; with 600 in use it is
    // compared. Sector 0 is compared in any case, as it has the header.
    if (i > 0 && i * NTFS_SECTOR >= inUse) continue;
    if (std::memcmp(image + i * NTFS_SECTOR, old + i * NTFS_SECTOR, NTFS_SECTOR) != 0) {
      ++changed;
      *sector = i;
    }
  }
  if (changed > 1) {
    // The old fix-up has to be undone first. NtfsFix saves the last bytes of each sector into the
    // array, and a second pass would save the sequence number in place of the real data.
    NtfsUnfix(image, recordSize_, NTFS_FRS_USA, count);
    NtfsFix(image, NTFS_FRS_USA, count);
  }
  // The sector handed back is the last one that differed, so it means something to the caller when
  // the count is 1.
  return changed;
}

// Both switching on and switching off empty the window; switching off also frees its buffer, which
// ReadAheadRecord allocates again when needed.
void NTFS_VOLUME::SetRecordReadAhead(bool on) {
  aheadOn_ = on;
  aheadCount_ = 0;
  if (!on && ahead_ != nullptr) kvFreeMemory(&ahead_);
}

// Returns true with the record as it lies on disk, update sequence still applied, for ReadFrs to
// undo. False is not an error: whatever the cause, the caller then reads the record on its own.
bool NTFS_VOLUME::ReadAheadRecord(uint32_t number, uint8_t* buffer) {
  if (!aheadOn_ || mftData_ == nullptr || number == FRS_MFT) return false;
  // aheadNext_ follows every request that gets this far, hit or miss. Reading 40 and then 41 makes
  // 41 a sequential read, and the block starts at 41.
  const bool next = number == aheadNext_;
  aheadNext_ = number + 1;
  // A count of 0 is an empty window, and the subtraction cannot wrap because smaller numbers are
  // caught first.
  if (number < aheadFirst_ || number - aheadFirst_ >= aheadCount_) {
    // Only a read that follows the one before starts a block: records asked for here and
    // there (a directory's entries in name order) are read one by one.
    const uint32_t records = GetFrsCount();
    if (!next || number >= records) return false;
    const uint32_t block = std::max<uint32_t>(1, NTFS_READ_AHEAD_BYTES / recordSize_);
    if (ahead_ == nullptr &&
        kvGetMemory(static_cast<int32_t>(block * recordSize_), &ahead_) != KV_OK)
      return false;
    // The window is emptied before the buffer is overwritten, so a failed read cannot leave new
    // bytes under old record numbers.
    aheadCount_ = 0;
    // The block is cut at the end of the table: with a block of 64 and 100 records, a read at 80
    // takes 20.
    const uint32_t count = std::min(block, records - number);
    // aheadSpans_ receives the disk areas the block came from; WriteSectors compares each write
    // with them to drop a window that has gone stale.
    if (mftData_->ReadSpan(uint64_t{number} * recordSize_, ahead_, count * recordSize_,
                           &aheadSpans_) != KV_OK)
      return false;
    aheadFirst_ = number;
    aheadCount_ = count;
  }
  std::memcpy(buffer, ahead_ + size_t{number - aheadFirst_} * recordSize_, recordSize_);
  return true;
}

// The record's sectors as they lie on disk (update sequence not undone).
KVRET NTFS_VOLUME::ReadRecordImage(uint32_t number, uint8_t* buffer) {
  // Without mftData_ the table is taken to run on unbroken from its first cluster, which holds for
  // record 0 and for the table CreateNew is starting.
  if (number == FRS_MFT || mftData_ == nullptr)
    return kvLogRead(handle_,
                     static_cast<uint32_t>(NtfsGet64(boot_ + NTFS_BOOT_MFT_LCN)) * sectorsPerCluster_ +
                         number * recordSectors_,
                     buffer, recordSectors_);
  return mftData_->Read(uint64_t{number} * recordSize_, buffer, recordSize_);
}

KVRET NTFS_VOLUME::WriteRecordSectors(uint32_t number, const uint8_t* buffer, uint32_t first,
                                      uint32_t sectors) {
  // `first` counts sectors inside the record, and `buffer` is the whole record. Record 5 of 1024
  // bytes with first 1 goes to byte 5 * 1024 + 512 = 5632 of $MFT.
  const uint8_t* from = buffer + first * NTFS_SECTOR;
  if (number == FRS_MFT || mftData_ == nullptr)
    return WriteSectors(static_cast<uint32_t>(NtfsGet64(boot_ + NTFS_BOOT_MFT_LCN)) * sectorsPerCluster_ +
                          number * recordSectors_ + first,
                      from, sectors);
  // A record in the read-ahead window stays there with its new sectors: the cluster written
  // around it holds the other records as the disk has them.
  const uint32_t window = aheadCount_;
  const bool inWindow = number >= aheadFirst_ && number - aheadFirst_ < window;
  KVRET ret = mftData_->Write(uint64_t{number} * recordSize_ + first * NTFS_SECTOR, from,
                              sectors * NTFS_SECTOR);
  if (ret == KV_OK && inWindow) {
    std::memcpy(ahead_ + size_t{number - aheadFirst_} * recordSize_ + first * NTFS_SECTOR, from,
                sectors * NTFS_SECTOR);
    aheadCount_ = window;
  }
  return ret;
}

// Zero while $MFT's data is not open, so callers that test a record number against it refuse all
// numbers in that state.
uint32_t NTFS_VOLUME::GetFrsCount() const {
  if (!IsLoaded() || mftData_ == nullptr) return 0;
  return static_cast<uint32_t>(mftData_->GetDataSize() / recordSize_);
}

uint32_t NTFS_VOLUME::GetFrsBitmapBits() const {
  return static_cast<uint32_t>(NtfsUp64(GetFrsCount()));
}

// Rounds up: with 4096-byte clusters, 4096 bytes take 1 and 4097 take 2, while 0 bytes take none.
uint32_t NTFS_VOLUME::ClustersForBytes(uint64_t bytes) const {
  return static_cast<uint32_t>((bytes + clusterSize_ - 1) / clusterSize_);
}

uint64_t NTFS_VOLUME::AlignToCluster(uint64_t bytes) const {
  return (bytes + clusterSize_ - 1) / clusterSize_ * clusterSize_;
}

// Searches the map in memory, grows $MFT once if nothing is free, and searches again. The number
// is marked taken just in memory; it reaches the disk with WriteMftBitmap.
KVRET NTFS_VOLUME::AllocateFrs(uint32_t* number) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (frsBitmap_ == nullptr) return ERR_NTFS_NO_BITMAP;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The map is rounded up beyond the last record, so a clear bit may belong to no record; the
    // comparison with the count rejects it.
    const uint32_t bit = frsBitmap_->FindNextClear(FRS_FIRST_FREE);
    if (bit != STATE_MAP_NO_POSITION && bit < GetFrsCount()) {
      frsBitmap_->Set(bit);
      flags_ |= NV_MFT_BITMAP_CHANGED;
      *number = bit;
      return KV_OK;
    }
    if (attempt == 0) {
      // A table of fewer records than those never handed out (as a new volume's 16) grows
      // past them too.
      const uint32_t count = GetFrsCount();
      const uint32_t below = count < FRS_FIRST_FREE ? FRS_FIRST_FREE - count : 0;
      KVRET ret = GrowMft(below + kGrowStep);
      if (ret != KV_OK) return ret;
    }
  }
  return ERR_NTFS_TOO_MANY_RECORDS;
}

// Changes the map in memory alone. The record itself keeps its in-use flag until the caller writes
// it, and the bitmap follows with WriteMftBitmap.
KVRET NTFS_VOLUME::FreeFrs(uint32_t number) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  frsBitmap_->Clear(number);
  flags_ |= NV_MFT_BITMAP_CHANGED;
  return KV_OK;
}

// Makes room in the order bitmap attribute, map in memory, data clusters, sizes, and last the
// empty records. The map must cover the new numbers before AllocateFrs can hand one out. An error
// returns at once and leaves the steps already done in place.
KVRET NTFS_VOLUME::GrowMft(uint32_t records) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  const uint32_t count = GetFrsCount();
  // With 27 records and 8 asked for, 42 / 8 * 8 gives 40, so the table may grow by more than was
  // asked.
  const uint32_t target = (count + records + kGrowStep - 1) / kGrowStep * kGrowStep;
  const uint64_t bits = NtfsUp64(target);
  KVRET ret = KV_OK;
  if (mftBitmap_->Flags() & NA_NON_RESIDENT) {
    // The allocated size is in bytes and one byte serves 8 records. A single cluster is added, as
    // the growth asked for here is a few records at a time.
    if (mftBitmap_->GetAllocatedSize() * 8 < bits) ret = mftBitmap_->Extend(1);
    if (ret == KV_OK)
      ret = mftBitmap_->SetSizes(bits / 8, uint64_t{mftBitmap_->RunClusters()} * clusterSize_,
                                 -1, true, false);
  } else {
    uint32_t length = 0;
    mftBitmap_->GetResidentValue(&length);
    // The buffer starts as zeros and the old value is read over its front, so the bits of the
    // added records are clear.
    uint8_t grown[NTFS_MAX_RECORD] = {};
    if (bits / 8 > sizeof grown) return ERR_NTFS_DATA_TOO_BIG;
    ret = mftBitmap_->Read(0, grown, length);
    if (ret == KV_OK)
      ret = mftBitmap_->SetResidentValue(length, static_cast<uint32_t>(bits / 8), grown);
  }
  if (ret != KV_OK) return ret;
  // The larger map replaces the old one once it is allocated and filled; if that fails, frsBitmap_
  // is still the old, usable map.
  if (frsBitmap_->BitCount() < bits) {
    STATE_MAP* larger = new (std::nothrow) STATE_MAP;
    if (larger == nullptr || larger->Allocate(static_cast<uint32_t>(bits)) != KV_OK) {
      delete larger;
      return ERR_NO_MEMORY;
    }
    std::memcpy(larger->Bytes(), frsBitmap_->Bytes(), frsBitmap_->ByteCount());
    delete frsBitmap_;
    frsBitmap_ = larger;
  }
  const uint64_t wanted = uint64_t{target} * recordSize_;
  // Just the shortfall is added: 40 records of 1024 bytes need 40960, and with 32768 allocated the
  // missing 8192 bytes are 2 clusters of 4096. Slack in the last cluster is used up first.
  if (mftData_->GetAllocatedSize() < wanted) {
    const uint64_t missing = wanted - mftData_->GetAllocatedSize();
    ret = mftData_->Extend(ClustersForBytes(missing));
    if (ret != KV_OK) return ret;
  }
  ret = mftData_->SetSizes(wanted, uint64_t{mftData_->RunClusters()} * clusterSize_, -1, true,
                           false);
  if (ret != KV_OK) return ret;
  flags_ |= NV_MFT_BITMAP_CHANGED;
  // The added records are written as empty ones before $MFT's own record is written below, so the
  // table does not grow over clusters with leftover contents. A record is closed even if its write
  // failed, and the first error is the one returned.
  for (uint32_t n = count; n < target && ret == KV_OK; ++n) {
    NTFS_FRS fresh;
    ret = fresh.Open(this, n, FRS_MODE_NEW);
    if (ret == KV_OK) ret = fresh.Write();
    KVRET closed = fresh.Close();
    if (ret == KV_OK) ret = closed;
  }
  if (ret == KV_OK) ret = mftRecord_->Write();
  return ret;
}

// Finds a record number for a further segment of $MFT's data among the low spare records. The
// record must have an attribute list. Nothing is marked as taken here, so calling again before the
// list names the number gives the same answer.
KVRET NTFS_VOLUME::PickMftExtensionFrs(NTFS_FRS* record, uint32_t* number) {
  if (record == nullptr || !(record->Flags() & NF_LIST)) return ERR_NTFS_NO_ATTRIBUTE_LIST;
  constexpr uint32_t kEntriesLooked = 20;
  bool used[FRS_LAST_SPARE + 1] = {};
  uint32_t entry = 0;
  // An error in walking the list just ends the walk; the choice is made from the segments seen
  // until then.
  KVRET ret = record->FindListEntry(ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE, 0, &entry);
  for (uint32_t i = 0; ret == KV_OK && i < kEntriesLooked; ++i) {
    const uint8_t* e = record->ListValue() + entry;
    // Attribute lists are sorted by type and name, so the first entry that is not unnamed data
    // ends the part of interest.
    if (NtfsGet32(e + ALE_TYPE) != ATTR_DATA || e[ALE_NAME_LENGTH] != 0) break;
    const uint32_t segment = NtfsGet32(e + ALE_SEGMENT);
    if (segment <= FRS_LAST_SPARE) used[segment] = true;
    ret = record->NextListEntry(&entry);
  }
  // On a version-3 volume record 11 is $Extend: never a segment of $MFT.
  const uint32_t lowest =
      volumeInformation_[VOLINFO_MAJOR] >= kMajorVersion3 ? FRS_FIRST_SPARE + 1 : FRS_FIRST_SPARE;
  // Goes from the highest number down. `lowest` is above zero, so the unsigned counter ends the
  // loop without wrapping.
  for (uint32_t n = FRS_LAST_SPARE; n >= lowest; --n) {
    if (!used[n]) {
      *number = n;
      return KV_OK;
    }
  }
  return ERR_NTFS_RECORD_SLOTS;
}

// ---- Bitmaps, mirror and volume information ----------------------------------------------------

KVRET NTFS_VOLUME::WriteVolumeBitmap() {
  // Writes the whole bitmap, whatever has changed; WriteVolumeBitmapChanges writes the dirty
  // sectors alone. Flag and dirty bits are cleared after success, so that a failed write can be
  // repeated.
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (volumeBitmap_ == nullptr || bitmapData_ == nullptr) return ERR_NTFS_NO_BITMAP;
  const uint32_t bytes = static_cast<uint32_t>(NtfsUp64(totalClusters_) / 8);
  KVRET ret = bitmapData_->Write(0, volumeBitmap_->Bytes(), bytes);
  if (ret != KV_OK) return ret;
  flags_ &= ~NV_BITMAP_CHANGED;
  if (bitmapDirty_ != nullptr) bitmapDirty_->ClearRange(0, (bytes + NTFS_SECTOR - 1) / NTFS_SECTOR);
  return KV_OK;
}

// Whoever changes bits of the volume bitmap reports the clusters here, or WriteVolumeBitmapChanges
// will pass their sector over.
void NTFS_VOLUME::NoteBitmapChange(uint32_t first, uint32_t count) {
  if (bitmapDirty_ == nullptr || count == 0) return;
  constexpr uint32_t kBitsPerSector = NTFS_SECTOR * 8;
  // A sector has 4096 bits: clusters 4000 to 4199 touch sectors 0 and 1. The end is computed in 64
  // bits so that a range near the top does not wrap, and it is cut to the map.
  const uint32_t from = first / kBitsPerSector;
  uint32_t to = static_cast<uint32_t>((uint64_t{first} + count - 1) / kBitsPerSector);
  if (from >= bitmapDirty_->BitCount()) return;
  if (to >= bitmapDirty_->BitCount()) to = static_cast<uint32_t>(bitmapDirty_->BitCount() - 1);
  bitmapDirty_->SetRange(from, to - from + 1);
}

// `count` bytes of the volume bitmap from `offset` (a sector boundary) into $Bitmap's clusters,
// whole sectors only.  The bitmap's last sector, when the bitmap ends inside it, keeps the rest
// of its bytes as the disk holds them.  Cached copies of the clusters follow.
KVRET NTFS_VOLUME::WriteBitmapBytes(uint32_t offset, uint32_t count) {
  const uint8_t* bits = volumeBitmap_->Bytes();
  while (count > 0) {
    uint32_t lcn = 0, within = 0;
    KVRET ret = bitmapData_->LocateByte(offset, &lcn, &within);
    if (ret != KV_OK) return ret;
    // Goes on to the end of the cluster at most, as the next part of $Bitmap may lie elsewhere on
    // the volume.
    const uint32_t part = clusterSize_ - within < count ? clusterSize_ - within : count;
    uint32_t slot = slotCount_;
    for (uint32_t i = 0; i < slotCount_; ++i)
      if (slots_[i].valid && slots_[i].cluster == lcn) slot = i;
    // A part that ends inside a sector needs the rest of that sector from the disk: for 1000
    // bytes, 2 sectors are written and the last 24 bytes come from the loaded cluster. Parts of
    // whole sectors need no read.
    if (part % NTFS_SECTOR != 0 && slot == slotCount_) {
      uint8_t* data = nullptr;
      ret = LoadCluster(lcn, true, &data, &slot);
      if (ret != KV_OK) return ret;
    }
    const uint32_t sectors = (part + NTFS_SECTOR - 1) / NTFS_SECTOR;
    const uint8_t* from = bits + offset;
    if (slot != slotCount_) {
      uint8_t* cached = cache_ + slot * clusterSize_;
      // The cached copy is brought up to date before the write, and the write is taken from it, so
      // both have the same bytes.
      std::memcpy(cached + within, from, part);
      from = cached + within;
    }
    ret = WriteSectors(lcn * sectorsPerCluster_ + within / NTFS_SECTOR, from, sectors);
    if (ret != KV_OK) {
      if (slot != slotCount_) slots_[slot].valid = 0;   // the disk does not hold what it says
      return ret;
    }
    offset += part;
    count -= part;
  }
  return KV_OK;
}

// Collects neighbouring dirty sectors into one run and writes run by run. Nothing is written when
// no sector is dirty.
KVRET NTFS_VOLUME::WriteVolumeBitmapChanges() {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (volumeBitmap_ == nullptr || bitmapData_ == nullptr || bitmapDirty_ == nullptr)
    return ERR_NTFS_NO_BITMAP;
  const uint32_t bytes = static_cast<uint32_t>(NtfsUp64(totalClusters_) / 8);
  const uint32_t sectors = (bytes + NTFS_SECTOR - 1) / NTFS_SECTOR;
  for (uint32_t s = bitmapDirty_->FindNextSet(0); s < sectors; s = bitmapDirty_->FindNextSet(s)) {
    uint32_t end = bitmapDirty_->FindNextClear(s);
    if (end > sectors) end = sectors;
    // The last run stops at the bitmap's final byte: with 16000 bytes in 32 sectors, the end is
    // 16000 and not 16384.
    const uint32_t last = end * NTFS_SECTOR < bytes ? end * NTFS_SECTOR : bytes;
    KVRET ret = WriteBitmapBytes(s * NTFS_SECTOR, last - s * NTFS_SECTOR);
    if (ret != KV_OK) return ret;
    // Cleared run by run after its write, so a later call after an error repeats what did not get
    // through and no more.
    bitmapDirty_->ClearRange(s, end - s);
    s = end;
  }
  flags_ &= ~NV_BITMAP_CHANGED;
  return KV_OK;
}

// A non-resident bitmap goes to its own clusters. A resident one is part of $MFT's record, so that
// record has to be written as well.
KVRET NTFS_VOLUME::WriteMftBitmap() {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (frsBitmap_ == nullptr || mftBitmap_ == nullptr) return ERR_NTFS_NO_BITMAP;
  const uint32_t bytes = GetFrsBitmapBits() / 8;
  KVRET ret;
  if (mftBitmap_->Flags() & NA_NON_RESIDENT) {
    ret = mftBitmap_->Write(0, frsBitmap_->Bytes(), bytes);
  } else {
    uint32_t length = 0;
    mftBitmap_->GetResidentValue(&length);
    ret = mftBitmap_->SetResidentValue(length, bytes, frsBitmap_->Bytes());
    if (ret == KV_OK) ret = mftRecord_->Write();
  }
  if (ret == KV_OK) flags_ &= ~NV_MFT_BITMAP_CHANGED;
  return ret;
}

// Copies raw bytes from $MFT's data on disk, update sequences included, so the records there have
// to be written first; images still held in a batch are not seen.
KVRET NTFS_VOLUME::UpdateMftMirror() {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  NTFS_FRS* mirror = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  KVRET ret = GetFrsAttribute(FRS_MFTMIRR, ATTR_DATA, 0, nullptr, &mirror, &data);
  uint8_t* bytes = nullptr;
  // The mirror holds the first records, four at least, and as many as its cluster takes when
  // that is more: every record it holds is kept the same as in $MFT.
  uint32_t size = FRS_MIRROR_RECORDS * recordSize_;
  if (ret == KV_OK) {
    // Limited to one cluster and to what both streams hold, then cut to whole records: 1024-byte
    // records on 8192-byte clusters give 8 when both streams are that long.
    const uint64_t held =
        std::min({data->GetDataSize(), mftData_->GetDataSize(), uint64_t{clusterSize_}});
    if (held > size) size = static_cast<uint32_t>(held / recordSize_ * recordSize_);
  }
  if (ret == KV_OK && kvGetMemory(static_cast<int32_t>(size), &bytes) != KV_OK) ret = ERR_NO_MEMORY;
  if (ret == KV_OK) ret = mftData_->Read(0, bytes, size);
  if (ret == KV_OK) ret = data->Write(0, bytes, size);
  if (bytes != nullptr) kvFreeMemory(&bytes);
  KVRET released = ReleaseFrsAttribute(&mirror, &data);
  return ret != KV_OK ? ret : released;
}

// Copies VOLINFO_SIZE bytes into the caller's buffer, which stays untouched on an error. A value
// that is not resident or too short counts as missing.
KVRET NTFS_VOLUME::ReadVolumeInformation(uint8_t* buffer) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* info = nullptr;
  KVRET ret = GetFrsAttribute(FRS_VOLUME, ATTR_VOLUME_INFORMATION, 0, nullptr, &record, &info);
  if (ret == KV_OK) {
    uint32_t length = 0;
    const uint8_t* value = info->GetResidentValue(&length);
    if (value == nullptr || length < VOLINFO_SIZE) ret = ERR_NTFS_ATTRIBUTE_MISSING;
    else std::memcpy(buffer, value, VOLINFO_SIZE);
  }
  KVRET released = ReleaseFrsAttribute(&record, &info);
  return ret != KV_OK ? ret : released;
}

// The stream maps the volume with holes for good clusters, so runs without a real cluster number
// are left out of the sum. After an error the count is 0.
KVRET NTFS_VOLUME::GetBadClusterCount(uint64_t* count) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  *count = 0;
  KVRET ret = OpenBadStream(&record, &bad);
  if (ret == KV_OK)
    for (NTFS_RUN* r = bad->Runs(); r != nullptr; r = r->next)
      if (IsRealLcn(r->lcn)) *count += r->length;
  KVRET released = ReleaseFrsAttribute(&record, &bad);
  return ret != KV_OK ? ret : released;
}

// ---- Boot sectors ------------------------------------------------------------------------------

KVRET NTFS_VOLUME::CheckBootCopies(uint32_t partitionSectors) {
  uint8_t copy[NTFS_SECTOR];
  // Sorts a sector into identical, matching in the two compared ranges, or absent. A sector that
  // cannot be read counts as absent, as does sector 0, which is the boot sector itself on a tiny
  // partition.
  auto state = [&](uint32_t sector, uint32_t* out) {
    *out = BOOT_COPY_ABSENT;
    if (sector == 0 || kvLogRead(handle_, sector, copy, 1) != KV_OK) return;
    if (std::memcmp(copy, boot_, NTFS_SECTOR) == 0)
      *out = BOOT_COPY_IDENTICAL;
    else if (std::memcmp(copy, boot_, NTFS_BOOT_MATCH1_END) == 0 &&
             std::memcmp(copy + NTFS_BOOT_MATCH2_BEGIN, boot_ + NTFS_BOOT_MATCH2_BEGIN,
                         NTFS_BOOT_MATCH2_END - NTFS_BOOT_MATCH2_BEGIN) == 0)
      *out = BOOT_COPY_MATCHING;
  };
  // A provisional answer for the centre; LoadExisting withdraws it if $Boot does not reach there.
  state(partitionSectors / 2, &centreCopy_);
  state(partitionSectors - 1, &lastCopy_);
  return KV_OK;
}

// Writes boot_ as it stands in memory, so changes to its fields must be made before.
KVRET NTFS_VOLUME::WriteCopyAt(uint32_t sector) { return WriteSectors(sector, boot_, 1); }

// Sectors of the volume as they lie on disk, past the cluster cache.
KVRET NTFS_VOLUME::ReadSectors(uint32_t sector, void* buffer, uint32_t count) {
  // A cluster stored through the cache is on disk already, so this sees it; images held in a batch
  // are not seen.
  return kvLogRead(handle_, sector, buffer, count);
}

// Every write of the volume goes here: only a volume loaded under the lock writes.
KVRET NTFS_VOLUME::WriteSectors(uint32_t sector, const void* buffer, uint32_t count) {
  // The order is deliberate: permission first, then the read-ahead window, then the old contents
  // into the undo log, then the write. If the old contents cannot be saved, nothing is written,
  // because the change could no longer be taken back.
  if (partition_ == nullptr || !writable_) return ERR_LOCK_VIOLATION;
  if (aheadSpans_.Meets(sector, count)) aheadCount_ = 0;   // records read ahead may be there
  KVRET ret = SaveForUndo(sector, count);
  return ret != KV_OK ? ret : kvLogWrite(handle_, sector, buffer, count);
}

// Sector 0 goes first and an error stops the rest. Copies marked absent are not created in the
// middle, where a file may have its data.
KVRET NTFS_VOLUME::WriteBootSectors() {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  const uint32_t sectors = partition_->sectorCount;
  KVRET ret = WriteCopyAt(0);
  // The last sector is written without an earlier copy if the clusters end before it: 9999
  // clusters of 8 sectors cover 79992 of 80000, so no cluster owns sector 79999.
  if (ret == KV_OK && (lastCopy_ != BOOT_COPY_ABSENT ||
                       totalClusters_ * sectorsPerCluster_ < sectors))
    ret = WriteCopyAt(sectors - 1);
  if (ret == KV_OK && centreCopy_ != BOOT_COPY_ABSENT) ret = WriteCopyAt(sectors / 2);
  return ret;
}

// A logical partition gets the track length, other partitions their first sector. An extended
// partition is left alone and counts as success.
KVRET NTFS_VOLUME::SetHiddenSectors() {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (partition_->fsClass == FS_EXTENDED) return KV_OK;
  NtfsPut32(boot_ + NTFS_BOOT_HIDDEN_SECTORS, IsLogicalPartition(partition_)
                                                  ? partition_->disk->sectorsPerTrack
                                                  : partition_->firstSector);
  return WriteBootSectors();
}

// Zero asks for a generated serial number, so zero itself cannot be set. The change is made in
// boot_ and goes to all boot copies in use.
KVRET NTFS_VOLUME::SetSerialNumber(uint32_t serial) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  NtfsPut64(boot_ + NTFS_BOOT_SERIAL, serial != 0 ? serial : GenerateVolumeSerial());
  return WriteBootSectors();
}

KVRET NTFS_VOLUME::SetGeometry(int16_t heads, int16_t sectorsPerTrack) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  NtfsPut16(boot_ + NTFS_BOOT_HEADS, static_cast<uint16_t>(heads));
  NtfsPut16(boot_ + NTFS_BOOT_SECTORS_PER_TRACK, static_cast<uint16_t>(sectorsPerTrack));
  return WriteBootSectors();
}

// ---- The record table ---------------------------------------------------------------------------

KVRET NTFS_VOLUME::GetFrs(uint32_t number, uint32_t mode, NTFS_FRS** record) {
  *record = nullptr;
  // An open record is shared: callers get the same object and see each other's changes. `mode` has
  // no effect then, so a record opened earlier in another mode is returned as it is. Each success
  // needs one ReleaseFrs.
  for (NTFS_FRS* r : records_) {
    if (r != nullptr && r->tag_ != 0 && r->Number() == number) {
      ++r->refs_;
      *record = r;
      return KV_OK;
    }
  }
  NTFS_FRS* made = new (std::nothrow) NTFS_FRS;
  if (made == nullptr) return ERR_NO_MEMORY;
  // When opening fails the object is deleted and the caller's pointer stays null, so there is
  // nothing to release.
  KVRET ret = made->Open(this, number, mode);
  if (ret != KV_OK) {
    delete made;
    return ret;
  }
  made->refs_ = 1;
  *record = made;
  return KV_OK;
}

// What the holder had is released first, and the new reference is set even if that release
// reported an error, which is returned.
KVRET NTFS_VOLUME::AddFrsRef(NTFS_FRS* record, NTFS_FRS** holder) {
  KVRET ret = ReleaseFrs(holder);
  if (record == nullptr || record->tag_ == 0) return ERR_BAD_POINTER;
  ++record->refs_;
  *holder = record;
  return ret;
}

// The holder is set to null in all cases. The pointer is looked up in the table before it is
// followed, so one that is no longer there gives ERR_BAD_ARGUMENT. The last reference closes and
// deletes the record.
KVRET NTFS_VOLUME::ReleaseFrs(NTFS_FRS** holder) {
  if (holder == nullptr || *holder == nullptr) return KV_OK;
  NTFS_FRS* r = *holder;
  *holder = nullptr;
  bool found = false;
  for (NTFS_FRS* slot : records_) found = found || slot == r;
  if (!found || r->tag_ == 0 || r->refs_ == 0) return ERR_BAD_ARGUMENT;
  if (--r->refs_ != 0) return KV_OK;
  KVRET ret = r->Close();
  delete r;
  return ret;
}

KVRET NTFS_VOLUME::GetFrsAttribute(uint32_t number, uint32_t type, uint32_t nameLength,
                                   const char16_t* name, NTFS_FRS** record,
                                   NTFS_ATTRIBUTE** attribute) {
  *attribute = nullptr;
  KVRET ret = GetFrs(number, FRS_MODE_READ_IN_USE, record);
  if (ret != KV_OK) return ret;
  ret = (*record)->GetAttribute(NA_MODE_EITHER, type, nameLength, name, NA_ANY_INSTANCE, 0,
                                attribute);
  // The record is released at once, so after an error the caller has neither pointer to give back;
  // after success both go to ReleaseFrsAttribute.
  if (ret != KV_OK) ReleaseFrs(record);
  return ret;
}

KVRET NTFS_VOLUME::ReleaseFrsAttribute(NTFS_FRS** record, NTFS_ATTRIBUTE** attribute) {
  KVRET ret = KV_OK;
  // The attribute belongs to the record and must be given back while the record is still open. The
  // first error wins.
  if (*attribute != nullptr && *record != nullptr) ret = (*record)->ReleaseAttribute(attribute);
  KVRET released = ReleaseFrs(record);
  return ret != KV_OK ? ret : released;
}

void NTFS_VOLUME::ReleasePendingFree() {
  // During a batch nothing is freed: the records on disk still name the old clusters, and reuse
  // would overwrite data they need. CommitHeldRecords calls this once its records are out.
  if (pendingFree_ == nullptr || volumeBitmap_ == nullptr || heldImages_ != nullptr) return;
  pendingCount_ = 0;
  uint32_t words = pendingFree_->WordCount();
  if (words > volumeBitmap_->WordCount()) words = volumeBitmap_->WordCount();
  // Only words from pendingLow_ up to, not including, pendingHigh_ can have bits, which spares a
  // scan of the whole map.
  if (pendingHigh_ < words) words = pendingHigh_;
  uint32_t* pending = pendingFree_->Words();
  uint32_t* used = volumeBitmap_->Words();
  for (uint32_t i = pendingLow_; i < words; ++i) {
    if (pending[i] == 0) continue;
    // Pending bits are cleared in the volume bitmap: 0xFF with 0x0C pending becomes 0xF3. The
    // sector is noted as dirty, so the next write of bitmap changes takes it along.
    used[i] &= ~pending[i];
    pending[i] = 0;
    flags_ |= NV_BITMAP_CHANGED;
    NoteBitmapChange(i * STATE_MAP::kBitsPerWord, STATE_MAP::kBitsPerWord);
  }
  pendingLow_ = pendingHigh_ = 0;
}

// Forgets the pending clusters without freeing them: they stay marked used in the volume bitmap.
void NTFS_VOLUME::KeepPendingUsed() {
  if (pendingFree_ == nullptr) return;
  uint32_t words = pendingFree_->WordCount();
  if (pendingHigh_ < words) words = pendingHigh_;
  uint32_t* pending = pendingFree_->Words();
  for (uint32_t i = pendingLow_; i < words; ++i) pending[i] = 0;
  pendingLow_ = pendingHigh_ = 0;
  pendingCount_ = 0;
}

// For clusters moved from `from` to `to`: the old place is to be freed later, the new one must not
// be. Clearing comes second so that overlap is right: 20 clusters from 100 to 90 leave 110 to 119
// pending.
void NTFS_VOLUME::HoldUntilWritten(uint32_t from, uint32_t to, uint32_t count) {
  if (pendingFree_ == nullptr || count == 0) return;
  pendingFree_->SetRange(from, count);
  pendingFree_->ClearRange(to, count);
  pendingCount_ += count;
  // Widens the range of words to scan. Clusters 100 to 149 at 32 bits a word lie in words 3 and 4,
  // so low is 3 and high is 5. Equal bounds mean an empty range, which is replaced and not
  // widened.
  const uint32_t low = from / STATE_MAP::kBitsPerWord;
  const uint32_t high = static_cast<uint32_t>((uint64_t{from} + count - 1) / STATE_MAP::kBitsPerWord + 1);
  if (pendingHigh_ == pendingLow_) {
    pendingLow_ = low;
    pendingHigh_ = high;
  } else {
    if (low < pendingLow_) pendingLow_ = low;
    if (high > pendingHigh_) pendingHigh_ = high;
  }
}

// Starts a batch: WriteFrs now collects up to `limit` records in memory until CommitHeldRecords. A
// batch already open is dropped with its unwritten images, and a limit of 0 is taken as 1.
KVRET NTFS_VOLUME::HoldRecordWrites(uint32_t limit) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  EndHeldRecords();
  if (limit == 0) limit = 1;
  if (kvGetMemory(static_cast<int32_t>(uint64_t{limit} * recordSize_), &heldImages_) != KV_OK)
    return ERR_NO_MEMORY;
  heldNumbers_ = new (std::nothrow) uint32_t[limit];
  if (heldNumbers_ == nullptr) {
    kvFreeMemory(&heldImages_);
    return ERR_NO_MEMORY;
  }
  heldLimit_ = limit;
  heldCount_ = 0;
  return KV_OK;
}

// Returns the image itself in plain form, so WriteFrs can overwrite it. Null means that the record
// is not held, which is the answer outside a batch too.
uint8_t* NTFS_VOLUME::HeldImage(uint32_t number) {
  for (uint32_t i = 0; i < heldCount_; ++i)
    if (heldNumbers_[i] == number) return heldImages_ + size_t{i} * recordSize_;
  return nullptr;
}

KVRET NTFS_VOLUME::HoldListWrite(uint32_t number, NTFS_ATTRIBUTE* list, const uint8_t* bytes,
                                 uint32_t length) {
  // Keeps an attribute list's bytes and the sectors they belong to until CommitHeldRecords writes
  // them, which needs an open batch. The true length is kept apart from the zero-padded bytes: 700
  // bytes become 1024, in 2 sectors.
  HeldList held{number, {}, {}, length};
  held.bytes.assign(bytes, bytes + length);
  held.bytes.resize((length + NTFS_SECTOR - 1) / NTFS_SECTOR * NTFS_SECTOR);
  for (uint32_t at = 0; at < held.bytes.size(); at += NTFS_SECTOR) {
    uint32_t lcn = 0, within = 0;
    // Places are looked up before heldLists_ is touched, so an error leaves an earlier version of
    // the list in force.
    KVRET ret = list->LocateByte(at, &lcn, &within);
    if (ret != KV_OK) return ret;
    held.sectors.push_back(lcn * sectorsPerCluster_ + within / NTFS_SECTOR);
  }
  // A later version for the same record takes the place of the earlier one, so a record has one
  // held list.
  for (HeldList& h : heldLists_) {
    if (h.number != number) continue;
    h = std::move(held);
    return KV_OK;
  }
  heldLists_.push_back(std::move(held));
  return KV_OK;
}

void NTFS_VOLUME::MoveHeldLists(uint32_t from, uint32_t to, uint32_t count) {
  // The sectors were fixed when the list was held, so they must follow if its clusters move. At 8
  // sectors a cluster, sector 805 is in cluster 100; a move from 100 to 60 makes it 485, the same
  // sector within cluster 60. A move downwards relies on unsigned wrap-around.
  for (HeldList& h : heldLists_)
    for (uint32_t& sector : h.sectors) {
      const uint32_t cluster = sector / sectorsPerCluster_;
      if (cluster >= from && cluster - from < count) sector += (to - from) * sectorsPerCluster_;
    }
}

// Needed because the disk has the old list until the commit. Bytes past the held length come back
// as zeros; false sends the caller to the disk.
bool NTFS_VOLUME::ReadHeldList(uint32_t number, uint8_t* out, uint32_t length) const {
  for (const HeldList& h : heldLists_) {
    if (h.number != number) continue;
    std::memset(out, 0, length);
    std::memcpy(out, h.bytes.data(), std::min<size_t>(length, h.length));
    return true;
  }
  return false;
}

KVRET NTFS_VOLUME::WriteHeldLists(std::vector<HeldList>& lists) {
  KVRET ret = KV_OK;
  for (const HeldList& h : lists) {
    for (size_t i = 0; ret == KV_OK && i < h.sectors.size(); ++i) {
      // The write goes past the cluster cache, so a cached copy of the cluster is dropped first.
      // After an error the remaining lists are not written, and the vector is emptied all the
      // same.
      InvalidateClusters(h.sectors[i] / sectorsPerCluster_, 1);
      ret = WriteSectors(h.sectors[i], h.bytes.data() + i * NTFS_SECTOR, 1);
    }
  }
  lists.clear();
  return ret;
}

// Writes in an order that a break can be survived in: the volume bitmap first, so that clusters
// the records name are marked used before a record names them, then records and lists, and last
// the release of the old clusters. The batch stays open and empty afterwards, also after an error,
// and images that did not get out are not put back.
KVRET NTFS_VOLUME::CommitHeldRecords(bool release) {
  if (heldImages_ == nullptr) return KV_OK;
  KVRET ret = WriteVolumeBitmapChanges();
  const bool held = heldCount_ != 0 || !heldLists_.empty();
  // The records go out through WriteFrs itself: the images are taken off the list first.
  uint8_t* images = heldImages_;
  const uint32_t count = heldCount_;
  // With heldImages_ null, WriteFrs writes to disk instead of holding the record again, and
  // ReleasePendingFree below is allowed to work.
  heldImages_ = nullptr;
  heldCount_ = 0;
  std::vector<HeldList> lists = std::move(heldLists_);
  heldLists_.clear();
  // Extension records in use first: no list names a new one yet, and one the lists name still
  // holds what they say.  Then the lists, then the rest.
  auto extension = [&](uint32_t i) {
    const uint8_t* image = images + size_t{i} * recordSize_;
    // A nonzero base record number marks an extension record; one no longer in use goes with the
    // later group, after the lists have stopped naming it.
    return NtfsGet32(image + FRS_BASE_RECORD) != 0 &&
           (NtfsGet16(image + FRS_FLAGS) & FRS_FLAG_IN_USE);
  };
  const bool ordered = !lists.empty();
  std::vector<uint32_t> first, rest;
  // With no lists held there is nothing to order against, and all records go into `rest` in the
  // order they were first held.
  for (uint32_t i = 0; i < count; ++i) (ordered && extension(i) ? first : rest).push_back(i);
  if (ret == KV_OK && ordered) ret = WriteHeldGroup(images, first, true, true);
  if (ret == KV_OK && ordered) ret = WriteHeldLists(lists);
  // Between two barriers: records that share a cluster keep it for the undo once.
  if (ret == KV_OK) ret = WriteHeldGroup(images, rest, ordered || held, count != 0);
  // The old clusters become free after the records that gave them up are on disk, and not at all
  // if a write failed.
  if (ret == KV_OK && release) ReleasePendingFree();
  heldImages_ = images;
  return ret;
}

// Discards whatever is held without writing it, and returns WriteFrs to direct writes.
void NTFS_VOLUME::EndHeldRecords() {
  heldLists_.clear();
  if (heldImages_ != nullptr) kvFreeMemory(&heldImages_);
  delete[] heldNumbers_;
  heldNumbers_ = nullptr;
  heldCount_ = heldLimit_ = 0;
}

// Allocated at the first call and then shared: later callers get the same memory, so its contents
// last until someone else uses it. The volume keeps ownership and frees it in ReleaseLoaded; the
// size is given in clusters.
KVRET NTFS_VOLUME::TransferBuffer(uint8_t** buffer, uint32_t* clusters) {
  if (transfer_ == nullptr) {
    const uint32_t units = kvCopyBufferUnits(kvQueryCoreOpt(), clusterSize_, 0xFFFFFFFFu, 0);
    if (units == 0 ||
        kvGetMemory(static_cast<int32_t>(uint64_t{units} * clusterSize_), &transfer_) != KV_OK)
      return ERR_NO_MEMORY;
    transferClusters_ = units;
  }
  *buffer = transfer_;
  *clusters = transferClusters_;
  return KV_OK;
}

// Comparing the distance from `first` avoids an end that could wrap, so 0 with 0xFFFFFFFF covers
// the whole cache, as UndoAfter uses it.
void NTFS_VOLUME::InvalidateClusters(uint32_t first, uint32_t count) {
  for (CacheSlot& s : slots_)
    if (s.valid && s.cluster >= first && s.cluster - first < count) s.valid = 0;
}

// ---- Regions ------------------------------------------------------------------------------------

void NTFS_VOLUME::AddRegion(uint32_t first, uint32_t count) {
  // Keeps the table sorted by first cluster and joins a region to a neighbour it touches: with 100
  // to 149 present, adding 150 to 159 gives 100 to 159, and adding 90 to 99 moves the start to 90.
  // One neighbour is joined per call.
  for (uint32_t i = 0; i < regionCount_; ++i) {
    NTFS_REGION& r = regions_[i];
    if (r.first + r.count == first) {
      r.count += count;
      return;
    }
    if (r.first > first) {
      if (first + count == r.first) {
        r.first = first;
        r.count += count;
        return;
      }
      if (regionCount_ == NTFS_MAX_REGIONS) return;
      // Shifts the later regions up by one to keep the order; the test above has made sure that
      // there is room.
      std::memmove(regions_ + i + 1, regions_ + i, (regionCount_ - i) * sizeof(NTFS_REGION));
      regions_[i] = NTFS_REGION{first, count};
      ++regionCount_;
      return;
    }
  }
  if (regionCount_ == NTFS_MAX_REGIONS) return;
  regions_[regionCount_++] = NTFS_REGION{first, count};
}

// `end` is exclusive. The first half of the test finds `first` even for an empty range, the second
// finds a region that begins further on. The lowest region that meets the range is returned.
const NTFS_REGION* NTFS_VOLUME::FindRegion(uint32_t first, uint32_t end) const {
  if (!IsRealLcn(first)) return nullptr;
  for (uint32_t i = 0; i < regionCount_; ++i) {
    const NTFS_REGION& r = regions_[i];
    const uint64_t rEnd = uint64_t{r.first} + r.count;
    if ((first >= r.first && first < rEnd) || (r.first < end && rEnd > first)) return &r;
  }
  return nullptr;
}

bool NTFS_VOLUME::RegionsHoldUsedClusters() const {
  if (volumeBitmap_ == nullptr) return false;
  for (uint32_t i = 0; i < regionCount_; ++i) {
    const NTFS_REGION& r = regions_[i];
    // The count stops at 1, since one used cluster decides. An empty region is left out because
    // its last cluster would come before its first.
    if (r.count != 0 && volumeBitmap_->CountSet(r.first, r.first + r.count - 1, 1) != 0)
      return true;
  }
  return false;
}

// Cuts a free range [first, end) so that it avoids a reserved region; equal values on return mean
// that nothing is left at this place. One region is applied per call, the lowest that meets the
// range.
void NTFS_VOLUME::ClipToRegions(uint32_t* first, uint32_t* end, int direction) const {
  for (uint32_t i = 0; i < regionCount_; ++i) {
    const NTFS_REGION& r = regions_[i];
    const uint32_t rEnd = r.first + r.count;
    if (r.count == 0) continue;
    // The start lies in region 100 to 109. For 105 to 130, downward keeps 110 to 130; otherwise
    // the range becomes empty at 110, from where an upward search can go on. Downward with nothing
    // left above, it is emptied at 100.
    if (*first >= r.first && *first < rEnd) {
      if (direction == NTFS_DOWNWARD) {
        if (rEnd >= *end) *end = *first = r.first;
        else *first = rEnd;
      } else {
        *first = *end = rEnd;
      }
      return;
    }
    // The last cluster lies in the region, so the part below it stays in either direction.
    if (*end > r.first && *end - 1 >= r.first && *end - 1 < rEnd) {
      *end = r.first;
      return;
    }
    // The region lies inside the range and leaves two pieces. For 90 to 130 around 100 to 109,
    // upward keeps 90 to 100 and otherwise 110 to 130 stays, the piece met first in that
    // direction.
    if (r.first > *first && rEnd < *end) {
      if (direction == NTFS_UPWARD) {
        *end = r.first;
      } else {
        *first = rEnd;
        if (*first >= *end) *first = *end = r.first;
      }
      return;
    }
  }
}

void NTFS_VOLUME::ResetRegions() {
  std::memset(regions_, 0, sizeof regions_);
  regionCount_ = 0;
}
