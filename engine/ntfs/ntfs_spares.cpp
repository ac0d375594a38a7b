// Copies of records in spare record slots, so that a record rewritten in more than one sector
// that a power loss tears (a sector of the new image beside one of the old) can be put back at
// the next start: see NTFS_VOLUME::KeepRecordCopies.  A copy is the record's image as the disk
// held it, not in use, its log sequence number replaced by a tag and the record's number (the
// engine leaves that field of a record as it found it, so the torn record still holds it).
#include <cstring>
#include <vector>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfsvol.h"

namespace {

constexpr uint32_t kCopyTag = 0x4350564B;   // "KVPC", the low half of a copy's LSN field

// Whether the sectors `sector` of two record images agree, the LSN and the flags of the first
// sector left out (a copy's own).
bool SameSector(const uint8_t* a, const uint8_t* b, uint32_t sector) {
  const size_t at = size_t{sector} * NTFS_SECTOR;
  if (sector != 0) return std::memcmp(a + at, b + at, NTFS_SECTOR) == 0;
  return std::memcmp(a, b, FRS_LSN) == 0 &&
         std::memcmp(a + FRS_LSN + 8, b + FRS_LSN + 8, FRS_FLAGS - FRS_LSN - 8) == 0 &&
         std::memcmp(a + FRS_FLAGS + 2, b + FRS_FLAGS + 2, NTFS_SECTOR - FRS_FLAGS - 2) == 0;
}

}   // namespace

KVRET NTFS_VOLUME::KeepRecordCopies(bool on) {
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  KVRET ret = KV_OK;
  if (!on) {
    for (SpareRecord& spare : spares_) {
      KVRET back = spare.written ? WriteRecordSectors(spare.number, spare.was.data(), 0, recordSectors_)
                                 : KV_OK;
      if (ret == KV_OK) ret = back;
    }
    spares_.clear();
    keepCopies_ = false;
    return ret;
  }
  spares_.clear();
  keepCopies_ = recordSectors_ > 1;
  // The free records never handed out whose clusters stay where they are.
  for (uint32_t n = FRS_SYSTEM_COUNT; keepCopies_ && n < FRS_FIRST_FREE && n < GetFrsCount(); ++n) {
    if (n < frsBitmap_->BitCount() && frsBitmap_->IsSet(n)) continue;
    uint32_t lcn = 0, within = 0;
    if (mftData_->LocateByte(uint64_t{n} * recordSize_, &lcn, &within) != KV_OK) continue;
    const uint32_t clusters = recordSize_ > clusterSize_ ? recordSize_ / clusterSize_ : 1;
    if (FindRegion(lcn, lcn + clusters) != nullptr) continue;
    SpareRecord spare{n, std::vector<uint8_t>(recordSize_), false};
    if (ReadRecordImage(n, spare.was.data()) != KV_OK) continue;
    spares_.push_back(std::move(spare));
  }
  if (keepCopies_)
    DPRINTF("NTFS_VOLUME: %lu spare records keep what the records rewritten in place held\n",
            static_cast<unsigned long>(spares_.size()));
  return ret;
}

bool NTFS_VOLUME::RewritesSeveralSectors(uint32_t number, const uint8_t* image, uint8_t* old) {
  if (ReadRecordImage(number, old) != KV_OK || NtfsGet32(old + FRS_MAGIC) != NTFS_MAGIC_FILE ||
      !(NtfsGet16(old + FRS_FLAGS) & FRS_FLAG_IN_USE))
    return false;
  std::vector<uint8_t> fixed(image, image + recordSize_);
  uint32_t sector = 0;
  return FixForWrite(fixed.data(), old, &sector) > 1;
}

KVRET NTFS_VOLUME::WriteHeldGroup(uint8_t* images, const std::vector<uint32_t>& which,
                                  bool barrierBefore, bool barrierAfter) {
  // The records whose write the copies protect, each with what the disk holds of it.
  std::vector<uint32_t> protect, plain;
  std::vector<uint8_t> olds;
  std::vector<uint8_t> old(recordSize_);
  for (uint32_t i : which) {
    const uint8_t* image = images + size_t{i} * recordSize_;
    if (keepCopies_ && !spares_.empty() && RewritesSeveralSectors(heldNumbers_[i], image, old.data())) {
      protect.push_back(i);
      olds.insert(olds.end(), old.begin(), old.end());
    } else {
      plain.push_back(i);
    }
  }
  KVRET ret = KV_OK;
  size_t next = 0;
  do {
    // The copies of a turn, then a barrier, then its records (the first turn takes the others
    // too), between two barriers.
    std::vector<uint32_t> turn = next == 0 ? plain : std::vector<uint32_t>{};
    for (size_t k = 0; ret == KV_OK && k < spares_.size() && next < protect.size(); ++k, ++next) {
      SpareRecord& spare = spares_[k];
      uint8_t* copy = olds.data() + next * recordSize_;
      NtfsPut32(copy + FRS_LSN, kCopyTag);
      NtfsPut32(copy + FRS_LSN + 4, heldNumbers_[protect[next]]);
      NtfsPut16(copy + FRS_FLAGS, NtfsGet16(copy + FRS_FLAGS) & ~FRS_FLAG_IN_USE);
      ret = WriteRecordSectors(spare.number, copy, 0, recordSectors_);
      spare.written = true;
      turn.push_back(protect[next]);
    }
    if (ret == KV_OK && (barrierBefore || next != 0)) ret = kvLogFlush(handle_);
    UnorderedWrites(true);
    for (size_t k = 0; ret == KV_OK && k < turn.size(); ++k)
      ret = WriteFrs(nullptr, heldNumbers_[turn[k]], images + size_t{turn[k]} * recordSize_);
    UnorderedWrites(false);
    if (ret == KV_OK && (barrierAfter || next < protect.size())) ret = kvLogFlush(handle_);
  } while (ret == KV_OK && next < protect.size());
  return ret;
}

KVRET NTFS_VOLUME::MendTornRecord(uint32_t number) {
  const uint16_t count = static_cast<uint16_t>(recordSectors_ + 1);
  std::vector<uint8_t> torn(recordSize_), copy(recordSize_);
  KVRET ret = ReadRecordImage(number, torn.data());
  if (ret != KV_OK) return ret;
  if (NtfsGet32(torn.data() + FRS_MAGIC) != NTFS_MAGIC_FILE ||
      NtfsGet16(torn.data() + FRS_USA_OFFSET) != NTFS_FRS_USA ||
      NtfsGet16(torn.data() + FRS_USA_COUNT) != count)
    return ERR_NTFS_BAD_USN;
  for (uint32_t n = FRS_SYSTEM_COUNT; n < FRS_FIRST_FREE && n < GetFrsCount(); ++n) {
    if (n < frsBitmap_->BitCount() && frsBitmap_->IsSet(n)) continue;
    if (ReadRecordImage(n, copy.data()) != KV_OK || NtfsGet32(copy.data() + FRS_MAGIC) != NTFS_MAGIC_FILE ||
        NtfsGet16(copy.data() + FRS_USA_OFFSET) != NTFS_FRS_USA ||
        NtfsGet16(copy.data() + FRS_USA_COUNT) != count ||
        NtfsGet32(copy.data() + FRS_LSN) != kCopyTag || NtfsGet32(copy.data() + FRS_LSN + 4) != number)
      continue;
    // The torn record's sectors that end in the copy's update sequence number are from before
    // the write: each must be the copy's; the others (at least one) are the new image's.
    const uint16_t usn = NtfsGet16(copy.data() + NTFS_FRS_USA);
    uint32_t kept = 0;
    bool fits = true;
    for (uint32_t i = 0; fits && i < recordSectors_; ++i) {
      if (NtfsGet16(torn.data() + (i + 1) * NTFS_SECTOR - 2) != usn) continue;
      ++kept;
      fits = SameSector(torn.data(), copy.data(), i);
    }
    if (!fits || kept == 0 || kept == recordSectors_) continue;
    // The copy as the record held it: in use, its LSN as the disk holds it.
    std::memcpy(copy.data() + FRS_LSN, torn.data() + FRS_LSN, 8);
    NtfsPut16(copy.data() + FRS_FLAGS, NtfsGet16(copy.data() + FRS_FLAGS) | FRS_FLAG_IN_USE);
    ret = WriteRecordSectors(number, copy.data(), 0, recordSectors_);
    if (ret == KV_OK) ret = kvLogFlush(handle_);
    DPRINTF("NTFS_VOLUME: record %lu, torn by an interrupted write, put back from record %lu (%lu)\n",
            static_cast<unsigned long>(number), static_cast<unsigned long>(n),
            static_cast<unsigned long>(ret));
    return ret;
  }
  return ERR_NTFS_BAD_USN;
}
