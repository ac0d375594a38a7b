// HPFS_VOLUME: used map, bad-block chain, serial, label and geometry of an HPFS volume, on the
// on-disk band bitmaps through the volume's partition handle.
#include "engine/hpfs/hpfs_volume.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/badsect.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"
#include "engine/state_map.h"

namespace {

// Reads and edits a volume's space map and bad-sector chain directly on disk, using copies of the
// super and spare blocks held in the object. The constructor fills those copies and Open judges
// them, so Open has to succeed before the other methods can rely on the size and list pointers in
// them. Bitmap work runs through WalkBands, which hands a band's bitmap to a callback and writes
// it back on request. Bad-sector edits change bitmaps and chain blocks first and finish in
// WriteSuper. Serial, label and geometry live in the boot sector, which is read afresh by each
// method that needs it.
constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kListEntriesPerBlock = HPFS_LIST_BLOCK_SECTORS * HPFS_SECTOR_BYTES / 4;
constexpr uint32_t kBadBlockBytes = HPFS_BADLIST_SECTORS * HPFS_SECTOR_BYTES;
constexpr uint8_t kAllFree = 0xFF;

// A set bit means free, and the lowest bit of a byte is its first sector: bit 10 is byte 1,
// shifted right by 2.
bool SectorFree(const uint8_t* bitmap, uint32_t bit) {
  return (bitmap[bit / kBitsPerByte] >> (bit % kBitsPerByte)) & 1u;
}

// A bad-block list block: the next block, then up to 511 entries.
struct BadBlock {
  uint8_t bytes[kBadBlockBytes];
  uint32_t Next() const { return GetLe32(bytes); }
  void SetNext(uint32_t v) { PutLe32(bytes, v); }
  uint32_t Entry(uint32_t i) const { return GetLe32(bytes + 4 + 4 * i); }
  void SetEntry(uint32_t i, uint32_t v) { PutLe32(bytes + 4 + 4 * i, v); }
};

}  // namespace

// A failed read is not reported from here; Open later judges the two copies by their magic
// numbers.
HPFS_VOLUME::HPFS_VOLUME(KVPARTITION* partition) : VOLUME_BASE(partition) {
  if (handle_ == VOLUME_NO_HANDLE) return;
  if (kvLogRead(handle_, HPFS_SUPER_SECTOR, &super_, 1) == KV_OK)
    kvLogRead(handle_, HPFS_SPARE_SECTOR, &spare_, 1);
}

uint32_t HPFS_VOLUME::SectorsOnVol() const { return GetLe32(super_.sectorsOnVol); }

KVRET HPFS_VOLUME::Open() {
  KVRET ret = VOLUME_BASE::Open();
  if (ret != KV_OK) return ret;
  HPFS_BOOT_SECTOR_DISK boot{};
  ret = kvLogRead(handle_, HPFS_BOOT_SECTOR, &boot, 1);
  if (ret != KV_OK) return ret;
  const uint32_t sectors = SectorsOnVol();
  const uint32_t list = GetLe32(super_.bitmapList);
  const bool bootSound =
      (boot.extSignature == HPFS_BOOT_SIGNATURE || boot.extSignature == HPFS_BOOT_SIGNATURE_ALT) &&
      std::memcmp(boot.fsType, HPFS_BOOT_FS_NAME, sizeof boot.fsType) == 0;
  const bool blocksSound = GetLe32(super_.magic1) == HPFS_SUPER_MAGIC1 &&
                           GetLe32(super_.magic2) == HPFS_SUPER_MAGIC2 &&
                           GetLe32(spare_.magic1) == HPFS_SPARE_MAGIC1 &&
                           GetLe32(spare_.magic2) == HPFS_SPARE_MAGIC2;
  // The order of these tests matters: list < sectors must hold before the unsigned subtraction,
  // which would otherwise wrap and let a list beyond the end pass.
  const bool inside = sectors >= HPFS_FIXED_SECTORS && sectors <= partition_->sectorCount &&
                      list < sectors && sectors - list >= HpfsBitmapListSectors(sectors);
  if (!bootSound || !blocksSound || !inside) {
    DPRINTF("HPFS_VOLUME::Open: not an HPFS volume this engine can read\n");
    return ERR_HPFS_BOOT_SECTOR;
  }
  // Tested after the magics, so the flags come from a block already recognised as a spare block.
  // The separate return code tells a recognised but unclean volume from an unreadable one.
  if (spare_.flags & (HPFS_SPARE_DIRTY | HPFS_SPARE_DAMAGED)) {
    DPRINTF("HPFS_VOLUME::Open: the volume is marked dirty or damaged (flags %02X)\n",
            spare_.flags);
    return ERR_HPFS_INIT;
  }
  return KV_OK;
}

// Visits bands firstBand to lastBand, both inclusive, in ascending order. The callback gets the
// band number, its sector count, the bitmap buffer and a write flag. The buffer is reused for the
// next band, so no pointer into it may be kept. An error stops the walk, but bands already written
// stay changed.
template <class Visit>
KVRET HPFS_VOLUME::WalkBands(uint32_t firstBand, uint32_t lastBand, Visit visit) {
  const uint32_t sectors = SectorsOnVol();
  const uint32_t bands = HpfsBandCount(sectors);
  std::vector<uint8_t> list(HPFS_LIST_BLOCK_SECTORS * HPFS_SECTOR_BYTES);
  std::vector<uint8_t> bitmap(HPFS_BITMAP_BYTES);
  // No real block number reaches this value, so the first band loads its list block. Later bands
  // reuse the buffer until their entry falls in another block.
  uint32_t loadedBlock = 0xFFFFFFFF;
  // Passing 0xFFFFFFFF as lastBand means the whole volume; the test against bands ends the loop
  // long before the counter could wrap.
  for (uint32_t band = firstBand; band <= lastBand && band < bands; ++band) {
    const uint32_t block = band / kListEntriesPerBlock;
    if (block != loadedBlock) {
      KVRET ret = kvLogRead(handle_, GetLe32(super_.bitmapList) + block * HPFS_LIST_BLOCK_SECTORS,
                            list.data(), HPFS_LIST_BLOCK_SECTORS);
      if (ret != KV_OK) return ret;
      loadedBlock = block;
    }
    const uint32_t at = GetLe32(&list[(band % kListEntriesPerBlock) * 4]);
    // Zero ends the bitmap table and cannot be a bitmap's position. The range test comes before
    // the subtraction so that it cannot wrap.
    if (at == 0 || at >= sectors || sectors - at < HPFS_BITMAP_SECTORS) return ERR_HPFS_BOOT_SECTOR;
    KVRET ret = kvLogRead(handle_, at, bitmap.data(), HPFS_BITMAP_SECTORS);
    if (ret != KV_OK) return ret;
    // The last band covers only the sectors of the volume.
    const uint32_t bandSectors = std::min(HPFS_BAND_SECTORS, sectors - band * HPFS_BAND_SECTORS);
    bool write = false;
    ret = visit(band, bandSectors, bitmap.data(), &write);
    if (ret != KV_OK) return ret;
    if (write) {
      ret = kvLogWrite(handle_, at, bitmap.data(), HPFS_BITMAP_SECTORS);
      if (ret != KV_OK) return ret;
    }
  }
  return KV_OK;
}

// Finds the lowest run of free sectors lying within one band, without marking it; the caller must
// do so with MarkSectors before searching again. The run counter restarts at every band, so a run
// crossing a band boundary is not found, nor is one longer than a band.
KVRET HPFS_VOLUME::FindFreeSectors(uint32_t count, uint32_t* first) {
  *first = 0;
  if (count == 0) return ERR_HPFS_CANNOT_ALLOCATE;
  bool found = false;
  KVRET ret = WalkBands(0, 0xFFFFFFFF, [&](uint32_t band, uint32_t bandSectors,
                                           uint8_t* bitmap, bool*) -> KVRET {
    if (found) return KV_OK;
    uint32_t run = 0;
    for (uint32_t s = 0; s < bandSectors; ++s) {
      run = SectorFree(bitmap, s) ? run + 1 : 0;
      // The run ends at s, so its start is s + 1 - count: four free sectors at 10 to 13 of band 1
      // give 16384 + 13 + 1 - 4 = 16394.
      if (run == count) {
        *first = band * HPFS_BAND_SECTORS + s + 1 - count;
        found = true;
        break;
      }
    }
    return KV_OK;
  });
  if (ret != KV_OK) return ret;
  return found ? KV_OK : ERR_HPFS_CANNOT_ALLOCATE;
}

// Sets or clears the bitmap bits of a range on disk. A start beyond the volume is an error, while
// a range that only runs past the end is cut there. That cut also keeps first + count from
// overflowing.
KVRET HPFS_VOLUME::MarkSectors(uint32_t first, uint32_t count, bool used) {
  const uint32_t sectors = SectorsOnVol();
  if (first >= sectors) return ERR_HPFS_OUT_OF_RANGE;
  count = std::min(count, sectors - first);
  if (count == 0) return KV_OK;
  const uint32_t end = first + count;
  return WalkBands(first / HPFS_BAND_SECTORS, (end - 1) / HPFS_BAND_SECTORS,
                   [&](uint32_t band, uint32_t, uint8_t* bitmap, bool* write) -> KVRET {
                     const uint32_t base = band * HPFS_BAND_SECTORS;
                     // Clips the range to this band. For first 16380 and count 10, band 0 gets
                     // 16380 to 16383 and band 1 gets its sectors 0 to 5.
                     const uint32_t from = std::max(first, base) - base;
                     const uint32_t to = std::min(end, base + HPFS_BAND_SECTORS) - base;
                     for (uint32_t s = from; s < to; ++s) {
                       const uint8_t mask = static_cast<uint8_t>(1u << (s % kBitsPerByte));
                       uint8_t& b = bitmap[s / kBitsPerByte];
                       b = used ? static_cast<uint8_t>(b & ~mask) : static_cast<uint8_t>(b | mask);
                     }
                     *write = true;
                     return KV_OK;
                   });
}

// Builds a map with one bit per sector, set where the sector is in use, which is the reverse of
// the on-disk bitmaps. The object keeps hold of the map in usedMap_, and the next call releases
// it, so callers must not use an older map after calling again.
KVRET HPFS_VOLUME::GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                              uint32_t, uint32_t* extraUnitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  FreeUsedMap();
  const uint32_t sectors = SectorsOnVol();
  STATE_MAP* used = new (std::nothrow) STATE_MAP;
  if (used == nullptr) return ERR_NO_MEMORY;
  if (used->Allocate(sectors) != KV_OK) {
    delete used;
    return ERR_NO_MEMORY;
  }
  std::memset(used->Bytes(), 0, used->ByteCount());
  KVRET ret = WalkBands(0, 0xFFFFFFFF, [&](uint32_t band, uint32_t bandSectors,
                                           uint8_t* bitmap, bool*) -> KVRET {
    const uint32_t base = band * HPFS_BAND_SECTORS;
    for (uint32_t s = 0; s < bandSectors; ++s) {
      // A wholly free byte needs no bits set, since the map starts zeroed. Skipping adds 7 and the
      // loop adds 1, so 16 goes to 24. A last byte reaching past the band is examined bit by bit
      // instead.
      if (s % kBitsPerByte == 0 && bitmap[s / kBitsPerByte] == kAllFree &&
          s + kBitsPerByte <= bandSectors) {
        s += kBitsPerByte - 1;
        continue;
      }
      if (!SectorFree(bitmap, s)) used->Set(base + s);
    }
    return KV_OK;
  });
  // Bad sectors are never carried.
  BAD_SECT_LIST bad;
  // AddBadSectors marks bad sectors as used in the bitmaps, so the scan above has set them and
  // they must be cleared again here.
  if (ret == KV_OK) ret = ReadBadList(&bad);
  for (int32_t i = 0; ret == KV_OK && i < bad.Count(); ++i)
    if (bad[i] < sectors) used->Clear(bad[i]);
  if (ret != KV_OK) {
    delete used;
    return ret;
  }
  // Stored only on success; the error path above deletes the map itself, leaving the caller's
  // pointer null.
  usedMap_ = used;
  *map = used;
  *unitSectors = 1;
  *unitCount = sectors;
  if (extraUnitCount != nullptr) *extraUnitCount = sectors;
  return KV_OK;
}

// Appends the listed sectors, relative to the volume, to the caller's list. The super block's
// count decides how many entries are valid, so whatever lies in the chain beyond it is ignored. On
// an error the list may already hold some entries.
KVRET HPFS_VOLUME::ReadBadList(BAD_SECT_LIST* sectors) {
  uint32_t remaining = GetLe32(super_.badSectors);
  uint32_t block = GetLe32(super_.badBlockList);
  const uint32_t volume = SectorsOnVol();
  // A chain can hold no more blocks than the count asks for (a loop ends there).
  uint32_t blocksLeft = remaining / HPFS_BADLIST_ENTRIES + 1;
  BadBlock b;
  while (remaining > 0 && block != 0) {
    if (blocksLeft-- == 0 || block >= volume || volume - block < HPFS_BADLIST_SECTORS)
      return ERR_HPFS_BOOT_SECTOR;
    KVRET ret = kvLogRead(handle_, block, b.bytes, HPFS_BADLIST_SECTORS);
    if (ret != KV_OK) return ret;
    // With 511 entries to a block, a count of 600 takes 511 from the first block and 89 from the
    // second.
    const uint32_t n = std::min(remaining, HPFS_BADLIST_ENTRIES);
    for (uint32_t i = 0; i < n; ++i) {
      ret = sectors->Add(b.Entry(i));
      if (ret != KV_OK) return ret;
    }
    remaining -= n;
    block = b.Next();
  }
  return KV_OK;
}

KVRET HPFS_VOLUME::GetBadSectors(BAD_SECT_LIST* sectors) {
  if (sectors == nullptr) return ERR_BAD_POINTER;
  return ReadBadList(sectors);
}

// Adds sectors, given relative to the volume, to the end of the chain, dropping duplicates and
// those already listed. The super block's count is raised last: until then ReadBadList stops at
// the old count and does not see the new entries.
KVRET HPFS_VOLUME::AddBadSectors(BAD_SECT_LIST* sectors) {
  if (sectors == nullptr || sectors->Count() == 0) return KV_OK;
  BAD_SECT_LIST known;
  KVRET ret = ReadBadList(&known);
  if (ret != KV_OK) return ret;
  BAD_SECT_LIST add;
  for (int32_t i = 0; i < sectors->Count(); ++i)
    if (!known.Contains((*sectors)[i]) && !add.Contains((*sectors)[i])) {
      ret = add.Add((*sectors)[i]);
      if (ret != KV_OK) return ret;
    }
  if (add.Count() == 0) return KV_OK;
  add.Sort();
  // The chain's last block and its fill.
  const uint32_t count = static_cast<uint32_t>(known.Count());
  // Subtracting 1 keeps an exactly full block as the last one: 511 entries give block 0 with fill
  // 511, while 512 give block 1 with fill 1.
  const uint32_t blocksBefore = count == 0 ? 0 : (count - 1) / HPFS_BADLIST_ENTRIES;
  uint32_t fill = count - blocksBefore * HPFS_BADLIST_ENTRIES;
  uint32_t block = GetLe32(super_.badBlockList);
  BadBlock b;
  // Leaves the last block in b and its sector number in block, ready for appending. A first block
  // must exist even when the count is zero.
  for (uint32_t i = 0;; ++i) {
    if (block == 0 || block >= SectorsOnVol()) return ERR_HPFS_BOOT_SECTOR;
    ret = kvLogRead(handle_, block, b.bytes, HPFS_BADLIST_SECTORS);
    if (ret != KV_OK) return ret;
    if (i == blocksBefore) break;
    block = b.Next();
  }
  // Every sector to be listed is taken first, so a list block allocated below never lands on
  // one of them.
  for (int32_t i = 0; i < add.Count(); ++i) {
    ret = MarkSectors(add[i], 1, true);
    if (ret != KV_OK) return ret;
  }
  uint32_t appended = 0;
  for (int32_t i = 0; i < add.Count(); ++i) {
    // The full block is linked to a newly taken one and written out before its buffer is reused.
    // Zeroing the buffer gives the new block a next pointer of 0, which ends the chain.
    if (fill == HPFS_BADLIST_ENTRIES) {
      uint32_t next = 0;
      ret = FindFreeSectors(HPFS_BADLIST_SECTORS, &next);
      if (ret == KV_OK) ret = MarkSectors(next, HPFS_BADLIST_SECTORS, true);
      if (ret != KV_OK) return ret;
      b.SetNext(next);
      ret = kvLogWrite(handle_, block, b.bytes, HPFS_BADLIST_SECTORS);
      if (ret != KV_OK) return ret;
      std::memset(b.bytes, 0, sizeof b.bytes);
      block = next;
      fill = 0;
    }
    b.SetEntry(fill++, add[i]);
    ++appended;
  }
  ret = kvLogWrite(handle_, block, b.bytes, HPFS_BADLIST_SECTORS);
  if (ret != KV_OK) return ret;
  PutLe32(super_.badSectors, GetLe32(super_.badSectors) + appended);
  return WriteSuper();
}

// Returns all listed sectors to free space, empties the chain and sets the count to zero. The
// bitmaps are changed too, so the sectors can be allocated again afterwards.
KVRET HPFS_VOLUME::ClearBadSectors() {
  uint32_t remaining = GetLe32(super_.badSectors);
  if (remaining == 0) return KV_OK;
  const uint32_t head = GetLe32(super_.badBlockList);
  uint32_t block = head;
  uint32_t blocksLeft = remaining / HPFS_BADLIST_ENTRIES + 1;
  BadBlock b;
  while (block != 0 && blocksLeft-- > 0) {
    if (block >= SectorsOnVol()) return ERR_HPFS_BOOT_SECTOR;
    KVRET ret = kvLogRead(handle_, block, b.bytes, HPFS_BADLIST_SECTORS);
    if (ret != KV_OK) return ret;
    const uint32_t n = std::min(remaining, HPFS_BADLIST_ENTRIES);
    for (uint32_t i = 0; i < n; ++i) {
      ret = MarkSectors(b.Entry(i), 1, false);
      // A listed sector beyond the volume has no bitmap bit to free, so it is dropped from the
      // list without failing the whole operation.
      if (ret != KV_OK && ret != ERR_HPFS_OUT_OF_RANGE) return ret;
      b.SetEntry(i, 0);
    }
    remaining -= n;
    // Taken before the link is zeroed, or the rest of the chain would be lost.
    const uint32_t next = b.Next();
    b.SetNext(0);
    ret = kvLogWrite(handle_, block, b.bytes, HPFS_BADLIST_SECTORS);
    // The first block stays allocated and linked from the super block, because AddBadSectors needs
    // it to start a new list.
    if (ret == KV_OK && block != head) ret = MarkSectors(block, HPFS_BADLIST_SECTORS, false);
    if (ret != KV_OK) return ret;
    block = next;
  }
  PutLe32(super_.badSectors, 0);
  return WriteSuper();
}

// Change super_ before calling this, since the checksums are computed from the copies in memory.
// The first failing step skips the rest.
KVRET HPFS_VOLUME::WriteSuper() {
  // The spare block carries the super block's checksum: both are written, in this order,
  // each behind a barrier (what the super block names lands before it).
  hpfsSetChecksums(reinterpret_cast<uint8_t*>(&super_), reinterpret_cast<uint8_t*>(&spare_));
  KVRET ret = kvLogFlush(handle_);
  if (ret == KV_OK) ret = kvLogWrite(handle_, HPFS_SUPER_SECTOR, &super_, 1);
  if (ret == KV_OK) ret = kvLogFlush(handle_);
  if (ret == KV_OK) ret = kvLogWrite(handle_, HPFS_SPARE_SECTOR, &spare_, 1);
  return ret;
}

// Takes absolute disk sectors, while the chain stores them relative to the partition. A null or
// empty list just clears the old one.
KVRET HPFS_VOLUME::ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) {
  KVRET ret = ClearBadSectors();
  if (ret != KV_OK || absoluteSectors == nullptr || absoluteSectors->Count() == 0) return ret;
  BAD_SECT_LIST relative;
  for (int32_t i = 0; i < absoluteSectors->Count(); ++i) {
    const uint32_t s = (*absoluteSectors)[i];
    // Sectors outside the partition are not the volume's to mark.
    if (s < partition_->firstSector || s - partition_->firstSector >= SectorsOnVol()) continue;
    // The test against firstSector above keeps this subtraction from wrapping. With a partition
    // starting at 63, disk sector 100 is stored as 37.
    ret = relative.Add(s - partition_->firstSector);
    if (ret != KV_OK) return ret;
  }
  return AddBadSectors(&relative);
}

// Gets the used map and checks whether the volume's data, placed at the target's start with the
// same offsets, would hit a bad sector there. As a side effect targetBad gains the volume's own
// bad sectors that lie in the target. Without a list or target the map is returned unchecked.
KVRET HPFS_VOLUME::GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad,
                                       KVPARTITION* target, uint32_t* unitSectors,
                                       uint32_t* unitCount) {
  KVRET ret = GetUsedMap(map, unitSectors, unitCount, USED_MAP_MODE_TARGET, nullptr);
  if (ret != KV_OK || targetBad == nullptr || target == nullptr) return ret;
  if (target->disk == partition_->disk) {
    // The sectors both areas cover: the volume's bad sectors there are bad in the target too.
    const uint64_t low = std::max<uint64_t>(partition_->firstSector, target->firstSector);
    const uint64_t high = std::min<uint64_t>(uint64_t{partition_->firstSector} + SectorsOnVol(),
                                             uint64_t{target->firstSector} + target->sectorCount);
    BAD_SECT_LIST own;
    if (low < high) ret = ReadBadList(&own);
    for (int32_t i = 0; ret == KV_OK && i < own.Count(); ++i) {
      const uint64_t absolute = uint64_t{own[i]} + partition_->firstSector;
      if (absolute >= low && absolute < high && !targetBad->Contains(uint32_t(absolute)))
        ret = targetBad->Add(static_cast<uint32_t>(absolute));
    }
  }
  for (int32_t i = 0; ret == KV_OK && i < targetBad->Count(); ++i) {
    const uint32_t s = (*targetBad)[i];
    if (s < target->firstSector) continue;
    // The map is indexed from the volume's start, so target sector 3500 with the target at 3000
    // tests bit 500. Only a sector in use there is an error; a bad one under free space does no
    // harm.
    const uint32_t at = s - target->firstSector;
    if (at < SectorsOnVol() && (*map)->IsSet(at)) ret = ERR_BAD_SECTOR_IN_AREA;
  }
  // The map is released on failure, so the caller's pointer is nulled to keep it from dangling.
  if (ret != KV_OK) {
    FreeUsedMap();
    *map = nullptr;
  }
  return ret;
}

// Zero asks for a generated serial. The whole boot sector is read and written back to keep its
// other fields, and the partition's copy changes only once the write has succeeded.
KVRET HPFS_VOLUME::SetSerialNumber(uint32_t serial) {
  if (serial == 0) serial = GenerateVolumeSerial();
  HPFS_BOOT_SECTOR_DISK boot{};
  KVRET ret = kvLogRead(handle_, HPFS_BOOT_SECTOR, &boot, 1);
  if (ret != KV_OK) return ret;
  boot.serial.Set(serial);
  ret = kvLogWrite(handle_, HPFS_BOOT_SECTOR, &boot, 1);
  if (ret == KV_OK) partition_->serial = serial;
  return ret;
}

// The caller's buffer must hold HPFS_LABEL_CHARS + 1 bytes. The on-disk field has a fixed width,
// so the terminator is added here, and any padding is kept. A failed read leaves an empty string.
KVRET HPFS_VOLUME::GetVolumeLabel(char* label) {
  if (label == nullptr) return ERR_BAD_POINTER;
  label[0] = '\0';
  HPFS_BOOT_SECTOR_DISK boot{};
  KVRET ret = kvLogRead(handle_, HPFS_BOOT_SECTOR, &boot, 1);
  if (ret != KV_OK) return ret;
  std::memcpy(label, boot.label, HPFS_LABEL_CHARS);
  label[HPFS_LABEL_CHARS] = '\0';
  return KV_OK;
}

// Changes only the two geometry fields, in the boot sector on disk; the rest of the sector is
// written back as read.
KVRET HPFS_VOLUME::SetGeometry(int16_t heads, int16_t sectorsPerTrack) {
  HPFS_BOOT_SECTOR_DISK boot{};
  KVRET ret = kvLogRead(handle_, HPFS_BOOT_SECTOR, &boot, 1);
  if (ret != KV_OK) return ret;
  boot.bpb.sectorsPerTrack.Set(static_cast<uint16_t>(sectorsPerTrack));
  boot.bpb.heads.Set(static_cast<uint16_t>(heads));
  return kvLogWrite(handle_, HPFS_BOOT_SECTOR, &boot, 1);
}
