// The OS/2 extended-attribute file: opening it with its header and index, reading records,
// padding and compaction, and FAT_EA for the conversion.  The check lives in
// fatcheck_ea.cpp.
#include "engine/fat/fatea.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/fat/fatcheck_internal.h"
#include "engine/fat/fatfile.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"


// ---- The open file -------------------------------------------------------------------------

void FAT_EA_FILE::Close() {
  // The file is closed through the volume before the pointer to it is dropped. volume_ itself is
  // kept, and the function also copes with an Open that stopped half way, which uses it to clean
  // up.
  if (file_ != nullptr && volume_ != nullptr) volume_->CloseFile(file_);
  file_ = nullptr;
  kvFreeMemory(&index_);
  kvFreeMemory(&chain_);
  index_ = nullptr;
  chain_ = nullptr;
  slots_ = 0;
  chainLength_ = 0;
  std::memset(header_, 0, sizeof header_);
}

KVRET FAT_EA_FILE::LoadChain() {
  const FAT_VARS& vars = *volume_->Vars();
  const uint32_t start = FatEntryStartCluster(vars, file_->entry);
  // Count first, bounded by the clusters the volume has: a longer chain is a loop.
  uint32_t count = 0;
  for (uint32_t c = start; vars.IsCluster(c); c = vars.Get(c)) {
    // A chain with more steps than the volume has clusters must pass one of them twice. It is
    // reported before memory is requested for it.
    if (count > vars.clusterCount) return ERR_FAT_EA_CORRUPT;
    ++count;
  }
  chainLength_ = 0;
  // An empty chain is no error at this point; Open turns the length 0 into ERR_FAT_EA_CHAIN_SHORT.
  if (count == 0) return KV_OK;
  KVRET ret = kvGetMemory(static_cast<int32_t>(count * sizeof(uint32_t)), &chain_);
  if (ret != KV_OK) return ret;
  uint32_t c = start;
  // chain_[i] is the volume cluster that holds the file's i-th cluster. Record positions are
  // indexes into this array, so FatEaEditor has to keep it in step with the FAT.
  for (uint32_t i = 0; i < count; ++i, c = vars.Get(c)) chain_[i] = c;
  chainLength_ = count;
  return KV_OK;
}

// Both `at` and `count` are in clusters counted from the start of the file, not in cluster numbers
// of the volume.
KVRET FAT_EA_FILE::ReadClusters(uint32_t at, uint32_t count, uint8_t* buffer) {
  const FAT_VARS& vars = *volume_->Vars();
  const uint32_t spc = vars.sectorsPerCluster;
  return fatea::ReadFileSectors(volume_, chain_, chainLength_, at * spc, count * spc, buffer);
}

KVRET FAT_EA_FILE::Open(FAT_VOLUME* volume, const char* path) {
  Close();
  if (volume == nullptr) return ERR_BAD_ARGUMENT;
  volume_ = volume;
  const FAT_VARS* vars = volume->Vars();
  if (vars == nullptr || vars->entries == nullptr) return ERR_FAT_NOT_LOADED;
  KVRET ret = volume->OpenFile(path != nullptr ? path : FAT_EA_FILE_PATH, &file_, 0);
  if (ret != KV_OK) {
    file_ = nullptr;
    return ret;
  }
  volume->Counts().eaFileBytes = static_cast<int32_t>(file_->entry.size.Get());
  ret = LoadChain();
  if (ret == KV_OK && chainLength_ == 0) ret = ERR_FAT_EA_CHAIN_SHORT;

  // The header: the first 512 bytes of the file's first sector.
  fatea::Array<uint8_t> sector;
  // Reads go by whole sectors, and a sector can be larger than the header, so the header passes
  // through a buffer of sector size.
  if (ret == KV_OK) ret = sector.Allocate(vars->bytesPerSector);
  if (ret == KV_OK) ret = fatea::ReadFileSectors(volume, chain_, chainLength_, 0, 1, sector.get());
  if (ret == KV_OK) std::memcpy(header_, sector.get(), FAT_EA_HEADER_SIZE);

  // The index: the sectors after the header up to the end of the first N clusters, as far as
  // the handles reach.
  if (ret == KV_OK) {
    const uint32_t n = HeaderClusters();
    if (n > chainLength_) ret = ERR_FAT_EA_CHAIN_SHORT;
    slots_ = ret == KV_OK ? FatEaIndexSlots(n, vars->sectorsPerCluster, vars->bytesPerSector) : 0;
  }
  if (ret == KV_OK && slots_ > 0) {
    const uint32_t bytes = slots_ * static_cast<uint32_t>(sizeof(uint16_t));
    // Rounded up to whole sectors: 700 slots take 1400 bytes, which is 3 sectors of 512. The index
    // begins at file sector 1 whatever the sector size, so the header's sector holds none of it.
    const uint32_t sectors = (bytes + vars->bytesPerSector - 1) / vars->bytesPerSector;
    fatea::Array<uint8_t> raw;
    ret = raw.Allocate(sectors * vars->bytesPerSector);
    if (ret == KV_OK) ret = fatea::ReadFileSectors(volume, chain_, chainLength_, 1, sectors, raw.get());
    if (ret == KV_OK) ret = kvGetMemory(static_cast<int32_t>(bytes), &index_);
    if (ret == KV_OK)
      for (uint32_t h = 0; h < slots_; ++h) index_[h] = GetLe16(raw.get() + 2 * h);
  }
  if (ret != KV_OK) {
    // The size is fetched before Close drops file_, so eaFileBytes still reports a file that was
    // found but could not be used.
    const uint32_t size = file_ != nullptr ? file_->entry.size.Get() : 0;
    Close();
    volume_ = volume;
    volume->Counts().eaFileBytes = static_cast<int32_t>(size);
  }
  return ret;
}

uint32_t FAT_EA_FILE::Base(uint32_t block) const {
  if (block >= FAT_EA_BASE_TABLE_ENTRIES) return FAT_EA_UNUSED;
  return GetLe16(header_ + FAT_EA_BASE_TABLE_OFFSET + 2 * block);
}

KVRET FAT_EA_FILE::IndexLookup(uint32_t handle, uint32_t* offset) const {
  if (offset == nullptr) return ERR_BAD_POINTER;
  // A record's position is the base of its handle's block plus the handle's own slot value: base 4
  // and slot value 3 give file cluster 7. Because of this split, changing one base moves all
  // records of a block.
  const uint32_t block = handle / FAT_EA_SLOTS_PER_BLOCK;
  if (handle >= slots_ || block >= FAT_EA_BASE_TABLE_ENTRIES) return ERR_FAT_EA_BEYOND_INDEX;
  const uint32_t base = Base(block);
  const uint16_t slot = index_[handle];
  if (slot == FAT_EA_UNUSED || base == FAT_EA_UNUSED) return ERR_FAT_EA_FREE_HANDLE;
  *offset = base + slot;
  return KV_OK;
}

uint32_t FAT_EA_FILE::Offset(uint32_t slot) const {
  // Whatever the lookup error, the answer is FAT_EA_UNUSED, for callers that only ask whether and
  // where a record exists.
  uint32_t offset = 0;
  return IndexLookup(slot, &offset) == KV_OK ? offset : FAT_EA_UNUSED;
}

uint32_t FAT_EA_FILE::Allocation(uint32_t slot) const {
  const uint32_t offset = Offset(slot);
  if (offset == FAT_EA_UNUSED) return 0;
  uint32_t end = End();
  // The index stores no lengths: a record reaches up to the position of the next used handle, or
  // to End() for the last one. Positions 7 and 10 give the first record 3 clusters. Positions that
  // do not rise give 0 instead of a wrapped difference.
  for (uint32_t next = slot + 1; next < slots_; ++next) {
    const uint32_t o = Offset(next);
    if (o != FAT_EA_UNUSED) {
      end = o;
      break;
    }
  }
  return end > offset ? end - offset : 0;
}

KVRET FAT_EA_FILE::ReadEa(uint32_t handle, uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr) return ERR_BAD_POINTER;
  if (!IsOpen()) return ERR_FAT_NOT_FOUND;
  uint32_t offset = 0;
  KVRET ret = IndexLookup(handle, &offset);
  if (ret != KV_OK) return ret;
  const FAT_VARS& vars = *volume_->Vars();
  const uint32_t clusterBytes = vars.ClusterBytes();
  // One whole cluster has to fit because the record's length is known only after the first cluster
  // has been read. The multiple of the sector size leaves room for rounding up the rest.
  if (size < clusterBytes || size % vars.bytesPerSector != 0) return ERR_BAD_ARGUMENT;
  ret = ReadClusters(offset, 1, buffer);
  if (ret != KV_OK) return ret;
  // The stored size counts from its own field, so the bytes in front of the field are added to get
  // the whole record. The sum is made in 64 bits, since a damaged size near the 32-bit limit would
  // wrap and pass the test below.
  const uint64_t record = uint64_t{GetLe32(buffer + FAT_EA_RECORD_LIST_SIZE_OFFSET)} +
                          FAT_EA_RECORD_LIST_SIZE_OFFSET;
  if (record > size) return ERR_FAT_EA_TOO_LARGE;
  if (record <= clusterBytes) return KV_OK;
  // The rest, in whole sectors (the buffer is a multiple of the sector size).
  const uint32_t rest = static_cast<uint32_t>(record) - clusterBytes;
  // With clusters of 2048 bytes and sectors of 512, a record of 5000 bytes leaves 2952, which
  // takes 6 sectors.
  const uint32_t sectors = (rest + vars.bytesPerSector - 1) / vars.bytesPerSector;
  return fatea::ReadFileSectors(volume_, chain_, chainLength_,
                                (offset + 1) * vars.sectorsPerCluster, sectors,
                                buffer + clusterBytes);
}

// ---- Shared helpers --------------------------------------------------------------------------

namespace fatea {

namespace {

// Sectors [firstSector, firstSector + count) of a file whose chain is given, cluster by
// cluster through `transfer` (kvLogReadFs or kvLogWriteFs).
template <typename Byte, typename Transfer>
KVRET TransferFileSectors(FAT_VOLUME* volume, const uint32_t* chain, uint32_t chainLength,
                          uint32_t firstSector, uint32_t count, Byte* buffer, Transfer transfer) {
  const FAT_VARS& vars = *volume->Vars();
  const uint32_t spc = vars.sectorsPerCluster;
  while (count > 0) {
    const uint32_t at = firstSector / spc;
    // Checked cluster by cluster, so the part before the missing cluster has already been
    // transferred when this error is returned.
    if (at >= chainLength) return ERR_FAT_EA_CHAIN_SHORT;
    const uint32_t within = firstSector % spc;
    // Each round stops at a cluster border, as the next cluster may lie elsewhere on the volume.
    // With 4 sectors per cluster, 5 sectors from sector 6 are split into 2 from file cluster 1 and
    // 3 from file cluster 2.
    const uint32_t n = std::min(count, spc - within);
    KVRET ret = transfer(volume->Handle(), vars.ClusterToSector(chain[at]) + within, buffer, n);
    if (ret != KV_OK) return ret;
    buffer += size_t{n} * vars.bytesPerSector;
    firstSector += n;
    count -= n;
  }
  return KV_OK;
}

}  // namespace

KVRET ReadFileSectors(FAT_VOLUME* volume, const uint32_t* chain, uint32_t chainLength,
                      uint32_t firstSector, uint32_t count, uint8_t* buffer) {
  return TransferFileSectors(volume, chain, chainLength, firstSector, count, buffer,
                             kvLogReadFs);
}

KVRET WriteFileSectors(FAT_VOLUME* volume, const uint32_t* chain, uint32_t chainLength,
                       uint32_t firstSector, uint32_t count, const uint8_t* buffer) {
  return TransferFileSectors(volume, chain, chainLength, firstSector, count, buffer,
                             kvLogWriteFs);
}

}  // namespace fatea

// ---- FAT_EA --------------------------------------------------------------------------------

FAT_EA::~FAT_EA() { Close(); }

void FAT_EA::Close() {
  // The EA file goes before the volume: it holds a pointer to the volume, and its Close calls
  // CloseFile through it.
  delete file_;
  file_ = nullptr;
  delete volume_;
  volume_ = nullptr;
  kvFreeMemory(&auxiliary_);
  kvFreeMemory(&buffer_);
  auxiliary_ = nullptr;
  buffer_ = nullptr;
  loaded_ = 0;
  noEaFile_ = 0;
}

KVRET FAT_EA::Open(KVPARTITION* partition) {
  Close();
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  volume_ = new (std::nothrow) FAT_VOLUME(partition);
  if (volume_ == nullptr) return ERR_NO_MEMORY;
  if (kvGetMemory(static_cast<int32_t>(FAT_EA_BUFFER_SIZE), &buffer_) != KV_OK) {
    buffer_ = nullptr;
    Close();
    return ERR_NO_MEMORY;
  }
  // The EA file is not opened yet; LoadEas does that for the first handle other than 0. If this
  // call fails, the volume object and the buffer stay allocated until Close or the next Open.
  return volume_->Open();
}

KVRET FAT_EA::LoadEas(uint32_t handle) {
  // Cleared first, so that after an error, or for a file without attributes, LoadedList gives an
  // empty list and not the one of the previous file.
  loaded_ = 0;
  if (handle == 0 || noEaFile_ || volume_ == nullptr || buffer_ == nullptr) return KV_OK;
  if (file_ == nullptr) {
    file_ = new (std::nothrow) FAT_EA_FILE;
    if (file_ == nullptr) return ERR_NO_MEMORY;
    if (file_->Open(volume_) != KV_OK) {
      // Without a readable EA file no file carries attributes.
      delete file_;
      file_ = nullptr;
      // The failure is remembered, and later calls return at once instead of trying to open the
      // file again. Close resets it.
      noEaFile_ = 1;
      return KV_OK;
    }
  }
  KVRET ret = file_->ReadEa(handle, buffer_, FAT_EA_BUFFER_SIZE);
  if (ret == KV_OK) loaded_ = 1;
  // A handle that is free or outside the index counts as a file without attributes: the result is
  // KV_OK with loaded_ still 0.
  if (ret == ERR_FAT_EA_BEYOND_INDEX || ret == ERR_FAT_EA_FREE_HANDLE) ret = KV_OK;
  return ret;
}

KVRET FAT_EA::LoadedList(const uint8_t** list, uint32_t* bytes) const {
  if (list == nullptr || bytes == nullptr) return ERR_BAD_ARGUMENT;
  *list = nullptr;
  *bytes = 0;
  if (!loaded_) return KV_OK;
  const uint32_t recorded = GetLe32(buffer_ + FAT_EA_RECORD_LIST_SIZE_OFFSET);
  // The recorded size includes its own field. A smaller value has to be caught before the
  // subtraction, which is unsigned and would wrap to a huge length.
  if (recorded < FAT_EA_LIST_SIZE_FIELD ||
      recorded - FAT_EA_LIST_SIZE_FIELD > FAT_EA_BUFFER_SIZE - FAT_EA_RECORD_LIST_OFFSET)
    return ERR_FAT_EA_CORRUPT;
  *list = buffer_ + FAT_EA_RECORD_LIST_OFFSET;
  *bytes = recorded - FAT_EA_LIST_SIZE_FIELD;
  // The list points into buffer_, so it holds until the next LoadEas or Close.
  return KV_OK;
}

KVRET FAT_EA::GetLongName(char* name) {
  if (name == nullptr) return ERR_BAD_POINTER;
  name[0] = '\0';
  return KV_OK;
}

// ---- Padding and compaction ------------------------------------------------------------------

// Edits the header, index and chain of an open EA file in memory, then writes them back.
class FatEaEditor {
 public:
  explicit FatEaEditor(FAT_EA_FILE& file) : f_(file), vars_(*file.volume_->Vars()) {}

  KVRET Init() {
    // The extra element keeps the request above zero when the index has no slots.
    KVRET ret = used_.Allocate(f_.slots_ + 1);
    if (ret != KV_OK) return ret;
    usedCount_ = 0;
    // The list comes out in handle order. AllocationOf depends on the positions rising in that
    // same order.
    for (uint32_t h = 0; h < f_.slots_; ++h)
      if (f_.Offset(h) != FAT_EA_UNUSED) used_[usedCount_++] = h;
    return KV_OK;
  }
  uint32_t UsedCount() const { return usedCount_; }
  uint32_t Used(uint32_t i) const { return used_[i]; }
  // The allocation of the i-th used slot, from the values as they are now.
  uint32_t AllocationOf(uint32_t i) const {
    const uint32_t offset = f_.Offset(used_[i]);
    // The same rule as in FAT_EA_FILE::Allocation, with the next used slot taken from the list
    // instead of a scan through the index.
    const uint32_t end = i + 1 < usedCount_ ? f_.Offset(used_[i + 1]) : f_.End();
    return end > offset ? end - offset : 0;
  }

  void SetBase(uint32_t block, uint32_t value) {
    PutLe16(f_.header_ + FAT_EA_BASE_TABLE_OFFSET + 2 * block, static_cast<uint16_t>(value));
  }
  // Every base from block `first` on (free ones stay) moves by delta.
  KVRET ShiftBases(uint32_t first, int64_t delta) {
    for (uint32_t b = first; b < FAT_EA_BASE_TABLE_ENTRIES; ++b) {
      const uint32_t base = f_.Base(b);
      if (base == FAT_EA_UNUSED) continue;
      const int64_t moved = int64_t{base} + delta;
      // FAT_EA_UNUSED itself is out of range as well, because a base with that value would read as
      // a free block. Bases moved before the error are not put back; the callers then stop short
      // of WriteBack.
      if (moved < 0 || moved >= FAT_EA_UNUSED) return ERR_FAT_EA_OFFSET_RANGE;
      SetBase(b, static_cast<uint32_t>(moved));
    }
    return KV_OK;
  }
  // The used slots after the i-th one in its block, and the bases of the later blocks, move.
  KVRET ShiftAfter(uint32_t i, int64_t delta) {
    // Slots of the same block share one base, so they move by their own values, while later blocks
    // move by their bases. If one cluster is inserted after the first of slots 0, 2 and 5, the
    // others become 3 and 6, and a following base of 20 becomes 21.
    const uint32_t block = used_[i] / FAT_EA_SLOTS_PER_BLOCK;
    for (uint32_t k = i + 1; k < usedCount_ && used_[k] / FAT_EA_SLOTS_PER_BLOCK == block; ++k) {
      const int64_t moved = int64_t{f_.index_[used_[k]]} + delta;
      if (moved < 0 || moved >= FAT_EA_UNUSED) return ERR_FAT_EA_OFFSET_RANGE;
      f_.index_[used_[k]] = static_cast<uint16_t>(moved);
    }
    return ShiftBases(block + 1, delta);
  }
  // Every base and used slot multiplied (or divided) by the factor.
  KVRET Scale(uint32_t multiply, uint32_t divide) {
    for (uint32_t b = 0; b < FAT_EA_BASE_TABLE_ENTRIES; ++b) {
      const uint32_t base = f_.Base(b);
      if (base == FAT_EA_UNUSED) continue;
      // Base and slot value are scaled separately, and the product is made in 64 bits before the
      // division. Scale(4, 1) turns base 3 and slot 2 into 12 and 8, moving the record from
      // position 5 to 20.
      const uint64_t v = uint64_t{base} * multiply / divide;
      if (v >= FAT_EA_UNUSED) return ERR_FAT_EA_OFFSET_RANGE;
      SetBase(b, static_cast<uint32_t>(v));
    }
    for (uint32_t k = 0; k < usedCount_; ++k) {
      const uint64_t v = uint64_t{f_.index_[used_[k]]} * multiply / divide;
      if (v >= FAT_EA_UNUSED) return ERR_FAT_EA_OFFSET_RANGE;
      f_.index_[used_[k]] = static_cast<uint16_t>(v);
    }
    return KV_OK;
  }

  // count clusters linked in after chain position `after`, each written full of `fill`.
  KVRET Insert(uint32_t after, uint32_t count, uint8_t fill) {
    if (count == 0) return KV_OK;
    if (after >= f_.chainLength_) return ERR_FAT_EA_CHAIN_SHORT;
    fatea::Array<uint32_t> chain;
    KVRET ret = chain.Allocate(uint64_t{f_.chainLength_} + count);
    if (ret != KV_OK) return ret;
    fatea::Array<uint8_t> cluster;
    ret = cluster.Allocate(vars_.ClusterBytes());
    if (ret != KV_OK) return ret;
    std::memset(cluster.get(), fill, vars_.ClusterBytes());
    // The new order is built in a second array. Inserting clusters 20 and 21 after position 0 of
    // 5, 6, 7 gives 5, 20, 21, 6, 7; each new cluster is linked behind the one added just before
    // it.
    std::memcpy(chain.get(), f_.chain_, (after + 1) * sizeof(uint32_t));
    FAT_VOLUME* volume = f_.volume_;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t added = 0;
      ret = volume->ExtendChain(chain[after + k], &added);
      if (ret != KV_OK) return ret;
      chain[after + 1 + k] = added;
      ret = kvLogWriteFs(volume->Handle(), vars_.ClusterToSector(added), cluster.get(),
                         vars_.sectorsPerCluster);
      if (ret != KV_OK) return ret;
    }
    std::memcpy(chain.get() + after + 1 + count, f_.chain_ + after + 1,
                (f_.chainLength_ - after - 1) * sizeof(uint32_t));
    // The old array is replaced only after every new cluster has been linked and written, so on an
    // error above chain_ and chainLength_ keep their old values.
    kvFreeMemory(&f_.chain_);
    f_.chainLength_ += count;
    f_.chain_ = chain.Release();
    return KV_OK;
  }
  // count clusters from chain position `from` (never the first) unlinked and freed.
  KVRET Remove(uint32_t from, uint32_t count) {
    if (count == 0) return KV_OK;
    // The first cluster has no predecessor whose link could be changed; its number is held by the
    // directory entry.
    if (from == 0 || uint64_t{from} + count > f_.chainLength_) return ERR_FAT_EA_CHAIN_SHORT;
    FAT_VARS& vars = *f_.volume_->Vars();
    const uint32_t after = from + count;
    // The link around the gap is set and the clusters are freed while chain_ still has its old
    // positions. Removing 2 clusters from position 1 of 5, 6, 7, 8 links 5 to 8, frees 6 and 7 and
    // leaves 5, 8. If nothing follows the gap, the predecessor becomes the end of the chain.
    vars.Set(f_.chain_[from - 1], after < f_.chainLength_ ? f_.chain_[after] : FAT_ENTRY_EOC);
    for (uint32_t k = from; k < after; ++k) vars.Set(f_.chain_[k], FAT_ENTRY_FREE);
    std::memmove(f_.chain_ + from, f_.chain_ + after, (f_.chainLength_ - after) * sizeof(uint32_t));
    f_.chainLength_ -= count;
    return KV_OK;
  }

  // Header and index into the first `regionClusters` clusters, then the FAT, the size and the
  // entry.
  KVRET WriteBack(uint32_t regionClusters) {
    FAT_VOLUME* volume = f_.volume_;
    // Counted in the volume's present clusters, even when the index already holds positions for
    // another cluster size.
    const uint32_t sectors = regionClusters * vars_.sectorsPerCluster;
    const uint64_t bytes = uint64_t{sectors} * vars_.bytesPerSector;
    fatea::Array<uint8_t> region;
    KVRET ret = region.Allocate(bytes);
    if (ret != KV_OK) return ret;
    // Only the header bytes of the first sector are held in memory, so the sector is read back to
    // preserve what follows them when sectors are larger than the header.
    ret = fatea::ReadFileSectors(volume, f_.chain_, f_.chainLength_, 0, 1, region.get());
    if (ret != KV_OK) return ret;
    std::memcpy(region.get(), f_.header_, FAT_EA_HEADER_SIZE);
    uint8_t* index = region.get() + vars_.bytesPerSector;
    const uint64_t indexBytes = bytes - vars_.bytesPerSector;
    // Slots beyond slots_ are written as 0xFFFF, the same fill that new index clusters get from
    // Insert.
    std::memset(index, 0xFF, static_cast<size_t>(indexBytes));
    for (uint32_t h = 0; h < f_.slots_ && 2 * uint64_t{h} + 2 <= indexBytes; ++h)
      PutLe16(index + 2 * h, f_.index_[h]);
    ret = fatea::WriteFileSectors(volume, f_.chain_, f_.chainLength_, 0, sectors, region.get());
    if (ret != KV_OK) return ret;
    // The size is set to the whole chain, so it changes along with each insertion or removal of
    // clusters.
    f_.file_->entry.size.Set(f_.chainLength_ * vars_.ClusterBytes());
    ret = volume->WriteEntry(f_.file_);
    if (ret == KV_OK) ret = volume->WriteFat(0);
    return ret;
  }

  // Room for the index of a larger header-and-index part (new slots free).
  KVRET GrowIndex(uint32_t headerClusters) {
    const uint32_t slots =
        FatEaIndexSlots(headerClusters, vars_.sectorsPerCluster, vars_.bytesPerSector);
    // The index only grows; a smaller result leaves the present one in place.
    if (slots <= f_.slots_) return KV_OK;
    fatea::Array<uint16_t> index;
    KVRET ret = index.Allocate(slots);
    if (ret != KV_OK) return ret;
    for (uint32_t h = 0; h < slots; ++h) index[h] = h < f_.slots_ ? f_.index_[h] : FAT_EA_UNUSED;
    kvFreeMemory(&f_.index_);
    f_.index_ = index.Release();
    f_.slots_ = slots;
    return KV_OK;
  }

 private:
  FAT_EA_FILE& f_;
  const FAT_VARS& vars_;
  fatea::Array<uint32_t> used_;
  uint32_t usedCount_ = 0;
};

namespace {
// A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4. Zero is refused
// separately, as 0 & (0 - 1) is 0 too.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

KVRET FAT_VOLUME::PadEaFileForClusterSize(const char* path, uint32_t newSectorsPerCluster) {
  if (Vars() == nullptr) return ERR_FAT_NOT_LOADED;
  const uint32_t old = Vars()->sectorsPerCluster;
  // This also keeps zero out of the divisions below. Of two powers of two the larger is a whole
  // multiple of the smaller, so the ratios are exact.
  if (!PowerOfTwo(newSectorsPerCluster) || !PowerOfTwo(old)) return ERR_BAD_ARGUMENT;
  FAT_EA_FILE file;
  KVRET ret = file.Open(this, path);
  if (ret != KV_OK) return ret;
  FatEaEditor edit(file);
  ret = edit.Init();
  uint32_t headerClusters = file.HeaderClusters();
  if (ret == KV_OK && newSectorsPerCluster > old) {
    // One new cluster takes in r old ones, so records are padded until they fill whole groups of
    // r. Going from 2 to 8 sectors gives r = 4, and a header part of 6 clusters needs (4 - 2) % 4
    // = 2 more.
    const uint32_t r = newSectorsPerCluster / old;
    // 1. The header-and-index part to a multiple of r, the new index clusters free.
    const uint32_t missing = (r - headerClusters % r) % r;
    if (headerClusters == 0) ret = ERR_FAT_EA_CORRUPT;
    if (ret == KV_OK) ret = edit.Insert(headerClusters - 1, missing, 0xFF);
    // The insertion lies in front of all records, so they move by the same amount, which changing
    // the bases alone achieves.
    if (ret == KV_OK) ret = edit.ShiftBases(0, missing);
    headerClusters += missing;
    if (ret == KV_OK) ret = edit.GrowIndex(headerClusters);
    if (ret == KV_OK) ret = edit.Init();
    // 2. Every record's allocation to a multiple of r.
    for (uint32_t i = 0; ret == KV_OK && i < edit.UsedCount(); ++i) {
      // Computed afresh in each round, because the padding of earlier records has moved the later
      // ones. With r = 4 an allocation of 5 gets 3 clusters more and one of 8 gets none.
      const uint32_t allocation = edit.AllocationOf(i);
      const uint32_t pad = (r - allocation % r) % r;
      if (pad == 0) continue;
      const uint32_t last = file.Offset(edit.Used(i)) + allocation;   // first cluster after it
      if (last == 0) {
        ret = ERR_FAT_EA_CORRUPT;
        break;
      }
      ret = edit.Insert(last - 1, pad, 0);
      // The positions have to follow the insertion at once: the next round derives its allocation
      // and its place of insertion from them.
      if (ret == KV_OK) ret = edit.ShiftAfter(i, pad);
    }
    // 3. The offsets in the new clusters.
    if (ret == KV_OK) ret = edit.Scale(1, r);
  } else if (ret == KV_OK && newSectorsPerCluster < old) {
    // Smaller clusters need no padding, since each old cluster splits into a whole number of new
    // ones. From 8 to 2 sectors the factor is 4, and position 5 becomes 20.
    ret = edit.Scale(old / newSectorsPerCluster, 1);
  }
  // After a change of size the positions written here count clusters of the new size, while the
  // volume still has the old one. The index therefore fits the file only once the new cluster size
  // is in force.
  if (ret == KV_OK) ret = edit.WriteBack(headerClusters);
  return ret;
}

KVRET FAT_VOLUME::CompactEaFile(const char* path) {
  if (Vars() == nullptr) return ERR_FAT_NOT_LOADED;
  FAT_EA_FILE file;
  KVRET ret = file.Open(this, path);
  if (ret != KV_OK) return ret;
  const FAT_VARS& vars = *Vars();
  FatEaEditor edit(file);
  ret = edit.Init();
  fatea::Array<uint8_t> sector;
  if (ret == KV_OK) ret = sector.Allocate(vars.bytesPerSector);
  const uint32_t clusterBytes = vars.ClusterBytes();
  for (uint32_t i = 0; ret == KV_OK && i < edit.UsedCount(); ++i) {
    // Position and allocation are read anew for each record, because removing clusters from
    // earlier records has moved this one forward.
    const uint32_t offset = file.Offset(edit.Used(i));
    const uint32_t allocation = edit.AllocationOf(i);
    // The position comes from the file's own index, so it is checked against the chain before it
    // is used to pick a cluster.
    if (offset >= file.ChainLength()) {
      ret = ERR_FAT_EA_CHAIN_SHORT;
      break;
    }
    ret = kvLogReadFs(Handle(), vars.ClusterToSector(file.ChainCluster(offset)),
                      sector.get(), 1);
    if (ret != KV_OK) break;
    const uint64_t record = uint64_t{GetLe32(sector.get() + FAT_EA_RECORD_LIST_SIZE_OFFSET)} +
                            FAT_EA_RECORD_LIST_SIZE_OFFSET;
    // Rounded up to whole clusters, with at least one for each record: 5000 bytes in clusters of
    // 2048 need 3.
    const uint64_t needed = std::max<uint64_t>(1, (record + clusterBytes - 1) / clusterBytes);
    // A record with nothing to spare is left alone, also when its allocation is smaller than its
    // size asks for. Past this test `needed` is below a 32-bit value, so the cast loses nothing.
    if (needed >= allocation) continue;
    const uint32_t surplus = allocation - static_cast<uint32_t>(needed);
    // The clusters are cut from the end of the allocation. With 3 needed out of 8, the 5 from
    // position offset + 3 on are freed, and the records behind move forward by 5.
    ret = edit.Remove(offset + static_cast<uint32_t>(needed), surplus);
    if (ret == KV_OK) ret = edit.ShiftAfter(i, -int64_t{surplus});
  }
  // The freed clusters, the moved positions and the smaller size are written together here, after
  // the last record; up to this point the loop has only read from the disk.
  if (ret == KV_OK) ret = edit.WriteBack(file.HeaderClusters());
  return ret;
}
