// Repairs of the NTFS check's findings: attribute sizes, stale directory entries, clusters in
// use but clear in $Bitmap, lost clusters and cross-linked files.
//
// Every repair works on the loaded volume under the partition lock and writes what it changes
// at once.  Where a repair both frees clusters and changes a record, the record is written
// first: an interruption then leaves clusters marked used that nobody owns (lost, harmless),
// never clusters owned but marked free.
#include <cstdio>
#include <cstring>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_check_errors.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

constexpr KVRET ERR_REPAIR_WRITE = 49;          // "Write fault"
constexpr KVRET ERR_REPAIR_ARGUMENT = 4;
constexpr uint32_t kLastFileNumber = 0xFFFE;    // FILE0000.KVE .. FILEfffe.KVE
constexpr uint32_t kFileNameBytes = 64;         // the part of $FILE_NAME an entry's key copies
constexpr uint32_t kAlwaysProtected = 15;
constexpr uint32_t kExtendProtected = 26;
constexpr uint32_t kVersion1Protected = 23;
constexpr uint32_t kVersion3Protected = 27;
constexpr uint8_t kMajorVersion1 = 1;
constexpr uint8_t kMajorVersion3 = 3;
constexpr uint32_t FRS_EXTEND = 11;

unsigned long U(uint64_t v) { return static_cast<unsigned long>(v); }

// The real runs of record `number` appended to `into`; a record not in use adds nothing.
KVRET AddRecordRuns(NTFS_VOLUME* volume, uint32_t number, NTFS_RUNLIST* into) {
  NTFS_FRS* record = nullptr;
  KVRET ret = volume->GetFrs(number, FRS_MODE_READ_IN_USE, &record);
  if (ret == ERR_NTFS_BAD_FILE_MAGIC || ret == ERR_NTFS_RECORD_UNUSED ||
      ret == ERR_NTFS_EXTENSION_RECORD)
    return KV_OK;
  if (ret != KV_OK) return ret;
  ret = NtfsAddRealRuns(record, into);
  volume->ReleaseFrs(&record);
  return ret;
}

// Whether every run of the chain lies inside the volume's clusters.
bool RunsInside(const NTFS_RUN* runs, uint64_t clusters) {
  for (const NTFS_RUN* r = runs; r != nullptr; r = r->next)
    if (IsRealLcn(r->lcn) && uint64_t{r->lcn} + r->length > clusters) return false;
  return true;
}

// Writes the index's current block, changed in place without moving any entry, as only the
// sectors that differ from the block on disk and under the update sequence number it has
// there: every sector reaches the disk whole or not at all, so an interruption leaves each
// changed sector old or new and the block readable.
KVRET WriteChangedBlockSectors(NTFS_INDEX* index) {
  NTFS_ATTRIBUTE* allocation = index->allocation_;
  const uint32_t size = index->BlockSize();
  if (allocation == nullptr || index->block_ == nullptr || size < NTFS_SECTOR ||
      size % NTFS_SECTOR != 0)
    return ERR_NTFS_RESIDENT;
  const uint64_t offset = allocation->IndexVcnToOffset(static_cast<uint32_t>(index->vcn_));
  const uint16_t count = static_cast<uint16_t>(size / NTFS_SECTOR + 1);
  uint8_t* old = nullptr;
  uint8_t* image = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(size), &old) == KV_OK &&
                      kvGetMemory(static_cast<int32_t>(size), &image) == KV_OK
                  ? KV_OK
                  : ERR_NO_MEMORY;
  if (ret == KV_OK) ret = allocation->Read(offset, old, size);
  const bool sameLayout = ret == KV_OK && NtfsGet32(old) == NTFS_MAGIC_INDX &&
                          NtfsGet16(old + NTFS_MS_USA_OFFSET) == NTFS_INDX_USA &&
                          NtfsGet16(old + NTFS_MS_USA_COUNT) == count;
  if (ret == KV_OK && !sameLayout) {
    ret = index->WriteBlock();   // nothing to keep: the block is written whole
  } else if (ret == KV_OK) {
    std::memcpy(image, index->block_, size);
    NtfsFixWith(image, NTFS_INDX_USA, count, NtfsGet16(old + NTFS_INDX_USA));
    for (uint32_t i = 0; ret == KV_OK && i < size / NTFS_SECTOR; ++i) {
      const uint32_t at = i * NTFS_SECTOR;
      if (std::memcmp(image + at, old + at, NTFS_SECTOR) != 0)
        ret = allocation->Write(offset + at, image + at, NTFS_SECTOR);
    }
    if (ret == KV_OK) index->flags_ &= ~NI_BLOCK_CHANGED;
  }
  if (old != nullptr) kvFreeMemory(&old);
  if (image != nullptr) kvFreeMemory(&image);
  return ret;
}

}  // namespace

KVRET NtfsAddRealRuns(NTFS_FRS* record, NTFS_RUNLIST* into) {
  NTFS_RUNLIST* all = record->GetRunList();
  if (all == nullptr) return ERR_NO_MEMORY;
  KVRET ret = KV_OK;
  for (const NTFS_RUN* r = all->Head(); ret == KV_OK && r != nullptr; r = r->next) {
    if (!IsRealLcn(r->lcn) || r->length == 0) continue;
    NTFS_RUN copy{nullptr, nullptr, r->lcn, r->length};
    ret = into->Append(&copy, into->Head() == nullptr ? RUN_NEW_LIST : RUN_APPEND);
  }
  return ret;
}

// The partition lock of one repair.  A partition someone holds locked already (29) is
// accepted and stays locked; a lock this repair took is given back at the end.  While it is
// held, the volume writes even when it was loaded without the lock.
class NTFS_VOLUME::RepairLock {
 public:
  explicit RepairLock(NTFS_VOLUME* volume) : volume_(volume), writable_(volume->writable_) {
    code_ = volume->Lock();
    taken_ = code_ == KV_OK;
    if (code_ == ERR_ALREADY_LOCKED) code_ = KV_OK;
    if (code_ == KV_OK && volume->partition_ != nullptr &&
        (volume->partition_->flags & PART_LOCKED))
      volume->writable_ = true;
  }
  ~RepairLock() {
    volume_->writable_ = writable_;
    if (taken_) volume_->Unlock(0);
  }
  RepairLock(const RepairLock&) = delete;
  RepairLock& operator=(const RepairLock&) = delete;
  KVRET Code() const { return code_; }

 private:
  NTFS_VOLUME* volume_;
  bool writable_;
  bool taken_ = false;
  KVRET code_ = KV_OK;
};

bool NTFS_VOLUME::IsProtectedRecord(uint32_t number) {
  if (number <= kAlwaysProtected) return true;
  const uint8_t major = volumeInformation_[VOLINFO_MAJOR];
  if (major == kMajorVersion1 && number <= kVersion1Protected) return true;
  if (major == kMajorVersion3 && number <= kVersion3Protected) return true;
  if (number > kExtendProtected) return false;
  // A version byte that lies does not unprotect $Extend's files: a volume whose record 11 is
  // an in-use directory has the version 3 layout.
  NTFS_FRS* extend = nullptr;
  bool present = GetFrs(FRS_EXTEND, FRS_MODE_READ_IN_USE, &extend) == KV_OK &&
                 (NtfsGet16(extend->Buffer() + FRS_FLAGS) & FRS_FLAG_DIRECTORY) != 0;
  ReleaseFrs(&extend);
  return present;
}

KVRET NTFS_VOLUME::FixBadFileLength(uint32_t number, uint32_t type) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  RepairLock lock(this);
  if (lock.Code() != KV_OK) return lock.Code();
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* attribute = nullptr;
  KVRET ret = GetFrsAttribute(number, type, 0, nullptr, &record, &attribute);
  if (ret != KV_OK) {
    DPRINTF("NTFS_VOLUME::FixBadFileLength->ERROR:\n\t");
    DPRINTF("The attribute %lu for Frs #: %lu was not found.\n", U(type), U(number));
    return ERR_NTFS_ATTRIBUTE_MISSING;
  }
  if (!(attribute->Flags() & NA_NON_RESIDENT)) {
    ReleaseFrsAttribute(&record, &attribute);
    return ERR_NTFS_RESIDENT;   // a resident value has one size only
  }
  const uint64_t allocated = attribute->GetAllocatedSize();
  const uint64_t data = attribute->GetDataSize();
  const uint64_t initialized = attribute->GetInitializedSize();
  uint64_t newAllocated = allocated, newData = data, newInitialized = initialized;
  if (allocated % clusterSize_ != 0) {
    DPRINTF("Attribute allocated length is wrong!\n");
    // The whole run list, every segment: the last segment's highest VCN + 1 clusters.
    newAllocated = uint64_t{attribute->RunClusters()} * clusterSize_;
  }
  if (newData > newAllocated) {
    DPRINTF("Attribute file size is wrong!\n");
    newData = newAllocated;
  }
  if (newInitialized > newData) {
    DPRINTF("Attribute valid data length is wrong!\n");
    newInitialized = newData;
  }
  if (newAllocated != allocated || newData != data || newInitialized != initialized)
    ret = attribute->SetSizes(newData, newAllocated, newInitialized, true, false);
  if (ret == KV_OK) {
    DPRINTF("NTFS_VOLUME::FixBadFileLength: Writing fix to disk.\n");
    record->MarkChanged();
    ret = record->Write();
    if (ret != KV_OK) {
      DPRINTF("NTFS_VOLUME::FixBadFileLength->ERROR: Unable to fix length information for "
              "attribute.\n");
      ret = ERR_REPAIR_WRITE;
    } else {
      DPRINTF("NTFS_VOLUME::FixBadFileLength: Corrected bad attribute information.\n");
    }
  }
  ReleaseFrsAttribute(&record, &attribute);
  return ret;
}

KVRET NTFS_VOLUME::FixBadIndexInfo(uint32_t number) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  RepairLock lock(this);
  if (lock.Code() != KV_OK) return lock.Code();
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* fileName = nullptr;
  NTFS_FRS* parent = nullptr;
  NTFS_INDEX* index = nullptr;
  KVRET ret = GetFrs(number, FRS_MODE_READ_IN_USE, &file);
  if (ret == KV_OK) {
    ret = file->GetAttribute(NA_MODE_EITHER, ATTR_FILE_NAME, 0, nullptr, NA_ANY_INSTANCE, 0,
                             &fileName);
    if (ret == ERR_NTFS_ATTRIBUTE_MISSING) ret = ERR_NTFS_MISSING_NAME;
  }
  uint32_t length = 0;
  const uint8_t* value = ret == KV_OK ? fileName->GetResidentValue(&length) : nullptr;
  if (ret == KV_OK && (value == nullptr || length < FILENAME_HEADER ||
                       FILENAME_HEADER + 2u * value[FILENAME_NAME_LENGTH] > length))
    ret = ERR_NTFS_NON_RESIDENT;
  char16_t name[NTFS_MAX_NAME];
  const uint32_t nameLength = ret == KV_OK ? value[FILENAME_NAME_LENGTH] : 0;
  if (ret == KV_OK) NtfsCopyName(value + FILENAME_HEADER, nameLength, name);
  const uint32_t directory = ret == KV_OK ? NtfsGet32(value + FILENAME_PARENT) : 0;
  if (ret == KV_OK) ret = GetFrs(directory, FRS_MODE_READ_IN_USE, &parent);
  if (ret == KV_OK) ret = NTFS_INDEX::Create(parent, NI_MODE_OPEN, &index);
  uint8_t* entry = nullptr;
  if (ret == KV_OK) ret = index->Find(nameLength, name, &entry);
  if (ret == KV_OK && entry == nullptr) ret = ERR_NTFS_FILE_NOT_FOUND;
  const bool inBlock = ret == KV_OK && (index->flags_ & NI_FOUND_IN_BLOCK) != 0;
  if (ret == KV_OK && !inBlock) {
    // Located again among the root's own entries, without descending.
    uint32_t rootLength = 0;
    uint8_t* root = index->root_->GetResidentValue(&rootLength);
    const uint8_t* found = nullptr;
    if (root == nullptr || rootLength < IROOT_HEADER + IH_SIZE) {
      ret = ERR_NTFS_MISSING_NAME;
    } else {
      uint8_t* header = root + IROOT_HEADER;
      const uint32_t used = NtfsGet32(header + IH_BYTES_IN_USE);
      const uint32_t first = NtfsGet32(header + IH_FIRST_ENTRY);
      if (used > rootLength - IROOT_HEADER || first >= used) ret = ERR_NTFS_ENTRY_TOO_LONG;
      if (ret == KV_OK)
        ret = FindIndexEntryByName(used, header, header + first, nameLength, name, &found);
      if (ret == KV_OK && found == nullptr) ret = ERR_REPAIR_ARGUMENT;
      entry = const_cast<uint8_t*>(found);
    }
  }
  if (ret == KV_OK && NtfsGet16(entry + IE_KEY_LENGTH) < kFileNameBytes) ret = ERR_REPAIR_ARGUMENT;
  if (ret == KV_OK) {
    std::memcpy(entry + IE_HEADER, value, kFileNameBytes);
    DPRINTF("NTFS_VOLUME::FixBadIndexInfo: Writing fix for index: FRS# %lu, file: FRS# %lu.\n",
            U(directory), U(number));
    if (inBlock) {
      DPRINTF("NTFS_VOLUME::FixBadIndexInfo: Write fix in IAB.\n");
      index->flags_ |= NI_BLOCK_CHANGED;
      ret = WriteChangedBlockSectors(index);
    } else {
      index->root_->MarkModified();
      DPRINTF("NTFS_VOLUME::FixBadIndexInfo: Write fix in INDEX_ROOT attribute.\n");
      parent->MarkChanged();
      ret = parent->Write();
    }
  }
  NTFS_INDEX::Destroy(&index);
  ReleaseFrs(&parent);
  if (fileName != nullptr) file->ReleaseAttribute(&fileName);
  ReleaseFrs(&file);
  return ret;
}

KVRET NTFS_VOLUME::FixBadVolumeBitmap(uint32_t number, STATE_MAP* map) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (volumeBitmap_ == nullptr) return ERR_NTFS_NO_BITMAP;
  RepairLock lock(this);
  if (lock.Code() != KV_OK) return lock.Code();
  NTFS_FRS* record = nullptr;
  KVRET ret = GetFrs(number, FRS_MODE_READ_IN_USE, &record);
  NTFS_RUNLIST* runs = ret == KV_OK ? record->GetRunList() : nullptr;
  if (ret == KV_OK && runs == nullptr) ret = ERR_NO_MEMORY;
  // A run outside the volume is no cluster to mark: refused before anything changes.
  if (ret == KV_OK && !RunsInside(runs->Head(), totalClusters_)) ret = ERR_NTFS_CLUSTER_BEYOND_END;
  for (const NTFS_RUN* r = ret == KV_OK ? runs->Head() : nullptr; r != nullptr; r = r->next) {
    if (!IsRealLcn(r->lcn) || r->length == 0) continue;
    freeClusters_ -= volumeBitmap_->CountClear(r->lcn, r->lcn + r->length - 1, r->length);
    volumeBitmap_->SetRange(r->lcn, r->length);
    if (map != nullptr && uint64_t{r->lcn} + r->length <= map->BitCount())
      map->SetRange(r->lcn, r->length);
    DPRINTF("NTFS_VOLUME::FixBadVolumeBitmap: Set cluster %lu to cluster %lu as used.\n",
            U(r->lcn), U(uint64_t{r->lcn} + r->length - 1));
  }
  ReleaseFrs(&record);
  if (ret != KV_OK) return ret;
  flags_ |= NV_BITMAP_CHANGED;
  if (WriteVolumeBitmap() != KV_OK) {
    DPRINTF("NTFS_VOLUME::FixBadVolumeBitmap->ERROR: Unable to fix volume bitmap.\n");
    return ERR_REPAIR_WRITE;
  }
  DPRINTF("NTFS_VOLUME::FixBadVolumeBitmap: Wrote fix to volume bitmap.\n");
  return KV_OK;
}

KVRET NTFS_VOLUME::FixLostClusters(uint32_t first, uint32_t last, uint32_t choice) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (last < first) {
    DPRINTF("NTFS_VOLUME::FixLostClusters: Cluster number combination incorrect\n");
    return ERR_REPAIR_ARGUMENT;
  }
  if (last >= totalClusters_ || volumeBitmap_ == nullptr) return ERR_REPAIR_ARGUMENT;
  if (choice != static_cast<uint32_t>(NTFS_FIX_FREE_LOST) &&
      choice != static_cast<uint32_t>(NTFS_FIX_SAVE_LOST)) {
    DPRINTF("NTFS_VOLUME::FixLostClusters->ERROR: Bad fix option for lost clusters.  "
            "Fix option: %lu\n", U(choice));
    return ERR_REPAIR_ARGUMENT;
  }
  RepairLock lock(this);
  if (lock.Code() != KV_OK) return lock.Code();
  const uint32_t count = last - first + 1;
  if (choice == static_cast<uint32_t>(NTFS_FIX_FREE_LOST)) {
    freeClusters_ += volumeBitmap_->CountSet(first, last, count);
    volumeBitmap_->ClearRange(first, count);
    flags_ |= NV_BITMAP_CHANGED;
    if (WriteVolumeBitmap() != KV_OK) {
      DPRINTF("NTFS_VOLUME::FixLostClusters->ERROR: Unable to delete lost clusters from "
              "volume bitmap.\n");
      return ERR_REPAIR_WRITE;
    }
    DPRINTF("NTFS_VOLUME::FixLostClusters: Deleted lost clusters from volume bitmap.\n");
    return KV_OK;
  }
  char name[sizeof "FILE0000.KVE"] = {};
  uint32_t number = 0, directory = 0;
  KVRET ret = ERR_NTFS_NAME_EXISTS;
  for (uint32_t n = 0; n <= kLastFileNumber && ret == ERR_NTFS_NAME_EXISTS; ++n) {
    std::snprintf(name, sizeof name, "FILE%.4x.KVE", static_cast<unsigned>(n));
    ret = NtfsCreateFile(this, name, 0, &number, &directory);
  }
  DPRINTF("NTFS_VOLUME::FixLostClusters: NtfsCreateFile called with file \"%s\". kvRet = %lu\n",
          name, U(ret));
  if (ret != KV_OK) return ret;
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  ret = GetFrsAttribute(number, ATTR_DATA, 0, nullptr, &record, &data);
  if (ret == KV_OK && !(data->Flags() & NA_NON_RESIDENT)) {
    ret = record->RemoveResidentAttribute(&data);
    if (ret == KV_OK)
      ret = record->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE, 1,
                                 &data);
  }
  if (ret == KV_OK) {
    DPRINTF("NTFS_VOLUME::FixLostClusters: Adding lost clusters to file's data attribute.\n");
    // The clusters are marked used already: the free count stays as it is.
    const uint32_t free = freeClusters_;
    ret = data->AppendRun(first, count);
    freeClusters_ = free;
  }
  const uint64_t bytes = uint64_t{count} * clusterSize_;
  if (ret == KV_OK) ret = data->SetSizes(bytes, bytes, bytes, true, false);
  if (data != nullptr) {
    KVRET released = record->ReleaseAttribute(&data);
    if (ret == KV_OK) ret = released;
  }
  if (ret == KV_OK) {
    record->MarkChanged();
    if (record->Write() != KV_OK) {
      DPRINTF("NTFS_VOLUME::FixLostClusters->ERROR: Unable to write lost clusters to disk.\n");
      ret = ERR_REPAIR_WRITE;
    } else {
      DPRINTF("NTFS_VOLUME::FixLostClusters: Wrote lost clusters to disk.\n");
    }
  }
  ReleaseFrs(&record);
  return ret;
}

KVRET NTFS_VOLUME::DeleteFrs(uint32_t number, const NTFS_RUNLIST* keep) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (volumeBitmap_ == nullptr) return ERR_NTFS_NO_BITMAP;
  NTFS_FRS* file = nullptr;
  KVRET ret = GetFrs(number, FRS_MODE_READ_IN_USE, &file);
  if (ret != KV_OK) return ret;
  NTFS_RUNLIST* runs = file->GetRunList();
  if (runs == nullptr) ret = ERR_NO_MEMORY;
  if (ret == KV_OK && (!RunsInside(runs->Head(), totalClusters_) ||
                       (keep != nullptr && !RunsInside(keep->Head(), totalClusters_))))
    ret = ERR_NTFS_CLUSTER_BEYOND_END;
  if (ret == KV_OK) {
    uint8_t* f = file->Buffer();
    NtfsPut16(f + FRS_FLAGS, NtfsGet16(f + FRS_FLAGS) & ~(FRS_FLAG_IN_USE | FRS_FLAG_DIRECTORY));
    file->MarkChanged();
    ret = file->Write();
  }
  if (ret == KV_OK) ret = file->FreeExtensionRecords();
  for (const NTFS_RUN* r = ret == KV_OK ? runs->Head() : nullptr; r != nullptr; r = r->next)
    if (IsRealLcn(r->lcn) && r->length != 0) {
      freeClusters_ += volumeBitmap_->CountSet(r->lcn, r->lcn + r->length - 1, r->length);
      volumeBitmap_->ClearRange(r->lcn, r->length);
    }
  ReleaseFrs(&file);
  for (const NTFS_RUN* r = ret == KV_OK && keep != nullptr ? keep->Head() : nullptr; r != nullptr;
       r = r->next)
    if (IsRealLcn(r->lcn) && r->length != 0) {
      freeClusters_ -= volumeBitmap_->CountClear(r->lcn, r->lcn + r->length - 1, r->length);
      volumeBitmap_->SetRange(r->lcn, r->length);
    }
  if (ret == KV_OK) {
    flags_ |= NV_BITMAP_CHANGED;
    ret = WriteVolumeBitmap();
  }
  if (ret == KV_OK) ret = FreeFrs(number);
  if (ret == KV_OK) ret = WriteMftBitmap();
  if (ret == KV_OK) ret = UpdateMftMirror();
  return ret;
}

KVRET NTFS_VOLUME::FixCrossLinkedInfo(NTFS_CROSSLINK_ERROR* error, KVERRFIX* fix) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  if (error == nullptr || fix == nullptr) return ERR_REPAIR_ARGUMENT;
  const int32_t choice = fix->chosen;
  if (choice != NTFS_FIX_DELETE_ALL && choice != NTFS_FIX_KEEP_ONE) return ERR_REPAIR_ARGUMENT;
  // A choice to keep one file must name one of the error's files; without one nothing could
  // be done, and that is no repair.
  uint32_t kept = 0;
  if (choice == NTFS_FIX_KEEP_ONE &&
      (fix->params.Count() == 0 || !kvListItemValue(fix->params.GetAt(0), &kept)))
    return ERR_REPAIR_ARGUMENT;
  // The files of the error, in its order.
  const uint32_t count = error->params.Count();
  uint32_t* files = nullptr;
  if (count != 0 && kvGetMemory(static_cast<int32_t>(count * sizeof(uint32_t)), &files) != KV_OK)
    return ERR_NO_MEMORY;
  bool listed = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    files[i] = kvListItemValue(error->params.GetAt(i), &value) ? value : FRS_MFT;
    listed = listed || files[i] == kept;
  }
  KVRET ret = choice == NTFS_FIX_KEEP_ONE && !listed ? ERR_REPAIR_ARGUMENT : KV_OK;
  RepairLock lock(this);
  if (ret == KV_OK) ret = lock.Code();
  for (uint32_t i = 0; ret == KV_OK && i < count; ++i) {
    const uint32_t e = files[i];
    if (IsProtectedRecord(e) || (choice == NTFS_FIX_KEEP_ONE && e == kept)) continue;
    // What must stay used: the clusters of every protected record and of every listed file
    // that is not this one and has not been deleted already.
    NTFS_RUNLIST keep;
    uint32_t protectedLast = 0;
    while (protectedLast + 1 <= kVersion3Protected && IsProtectedRecord(protectedLast + 1))
      ++protectedLast;
    for (uint32_t n = 0; ret == KV_OK && n <= protectedLast; ++n)
      ret = AddRecordRuns(this, n, &keep);
    for (uint32_t j = 0; ret == KV_OK && j < count; ++j)
      if (files[j] != e && (j > i || IsProtectedRecord(files[j]) ||
                            (choice == NTFS_FIX_KEEP_ONE && files[j] == kept)))
        ret = AddRecordRuns(this, files[j], &keep);
    if (ret != KV_OK) break;
    KVRET unlinked = DeleteFrsFromIndexes(this, e);
    if (unlinked != KV_OK) {
      DPRINTF("NTFS_VOLUME::FixCrossLinkedInfo->WARNING: %d - Unable to delete cross-linked "
              "file index entries. Frs# %lu\n", static_cast<int>(unlinked), U(e));
      // A record still named by a directory entry is not freed: the entry would name
      // whatever the record becomes next.  A name no directory holds names nothing.
      if (unlinked != ERR_NTFS_FILE_NOT_FOUND) {
        ret = unlinked;
        break;
      }
    }
    ret = DeleteFrs(e, &keep);
    if (ret != KV_OK) {
      DPRINTF("NTFS_VOLUME::FixCrossLinkedInfo->ERROR: %d - Unable to delete cross-linked "
              "file. Frs# %lu\n", static_cast<int>(ret), U(e));
      break;
    }
    DPRINTF("NTFS_VOLUME::FixCrossLinkedInfo: Deleted cross-linked file. Frs# %lu\n", U(e));
  }
  if (ret == KV_OK && choice == NTFS_FIX_KEEP_ONE) {
    NTFS_FRS* record = nullptr;
    ret = GetFrs(kept, FRS_MODE_READ_IN_USE, &record);
    if (ret == KV_OK) {
      record->MarkChanged();
      ret = record->Write();
    }
    ReleaseFrs(&record);
  }
  if (files != nullptr) kvFreeMemory(&files);
  return ret;
}
