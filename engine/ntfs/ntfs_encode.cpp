// NTFS_ATTRIBUTE: writing the run list back as mapping pairs, spilling into extension records
// listed in the record's attribute list when the runs do not fit.
#include <array>
#include <cstring>
#include <vector>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfsvol.h"

namespace {
// Room for the pairs in a segment record that holds nothing but the attribute.
uint32_t SegmentRoom(uint32_t recordSize, uint16_t usaCount, uint32_t pairsOffset) {
  return recordSize - FrsFirstAttributeOffset(usaCount) - pairsOffset - FRS_END_SIZE;
}

// Whether the attribute record at `offset` is the only one of the record in `buffer`.
bool AloneInRecord(const uint8_t* buffer, uint32_t offset) {
  const uint32_t first = NtfsGet16(buffer + FRS_FIRST_ATTRIBUTE);
  return offset == first && NtfsGet32(buffer + offset + NtfsGet32(buffer + offset + ATTR_LENGTH)) ==
                                FRS_END_MARKER;
}
}  // namespace

// The bytes of the pairs from `from` that fit in `room` (terminator included) and how many
// runs they are.
uint32_t NTFS_ATTRIBUTE::EncodedSize(NTFS_RUN* from, uint32_t room, uint32_t* runs) const {
  uint8_t scratch[32];
  int64_t previous = 0;
  uint32_t used = 0;
  *runs = 0;
  for (NTFS_RUN* r = from; r != nullptr; r = r->next) {
    const uint32_t n = NtfsEncodePair(r->lcn, r->length, &previous, scratch, sizeof scratch);
    if (used + n + 1 > room) break;
    used += n;
    ++*runs;
  }
  return used + 1;
}

// Writes `count` runs from `from` as the pairs of the attribute record at `offset` in `buffer`
// starting at `vcn`; the record's length and highest VCN follow.
static KVRET PutPairs(NTFS_ATTRIBUTE* self, uint8_t* buffer, uint32_t offset, NTFS_RUN* from,
                      uint32_t count, uint32_t vcn, uint32_t* endVcn,
                      KVRET (NTFS_ATTRIBUTE::*resize)(uint8_t*, uint32_t, uint32_t)) {
  uint8_t pairs[NTFS_MAX_RECORD];
  int64_t previous = 0;
  uint32_t used = 0;
  uint32_t end = vcn;
  NTFS_RUN* r = from;
  for (uint32_t i = 0; i < count; ++i, r = r->next) {
    used += NtfsEncodePair(r->lcn, r->length, &previous, pairs + used, sizeof pairs - used);
    end += r->length;
  }
  pairs[used++] = 0;
  uint8_t* rec = buffer + offset;
  const uint32_t pairsOffset = NtfsGet16(rec + ATTR_PAIRS_OFFSET);
  KVRET ret = (self->*resize)(buffer, offset, NtfsUp8(pairsOffset + used));
  if (ret != KV_OK) return ret;
  rec = buffer + offset;
  std::memset(rec + pairsOffset, 0, NtfsGet32(rec + ATTR_LENGTH) - pairsOffset);
  std::memcpy(rec + pairsOffset, pairs, used);
  NtfsPut64(rec + ATTR_LOWEST_VCN, vcn);
  NtfsPut64(rec + ATTR_HIGHEST_VCN, end == vcn && vcn == 0 ? ~uint64_t{0} : uint64_t{end} - 1);
  *endVcn = end;
  return KV_OK;
}

KVRET NTFS_ATTRIBUTE::EncodeRuns() {
  if (!(flags_ & NA_OPEN) || !(flags_ & NA_NON_RESIDENT) || !(flags_ & NA_RUNS_CHANGED))
    return KV_OK;
  NTFS_VOLUME* volume = frs_->volume_;
  if (volume->volumeBitmap_ == nullptr) return ERR_NTFS_NO_BITMAP;
  if (flags_ & NA_ENCODING) return KV_OK;
  flags_ |= NA_ENCODING;
  KVRET ret = KV_OK;
  uint32_t total = 0;
  for (NTFS_RUN* r = runs_; r != nullptr; r = r->next) ++total;
  if (segment_ == nullptr) {
    // First segment in the base record: all the runs there when they fit.
    uint8_t* rec = frs_->buffer_ + offset_;
    const uint32_t pairsOffset = NtfsGet16(rec + ATTR_PAIRS_OFFSET);
    const uint32_t room = volume->recordSize_ - NtfsGet32(frs_->buffer_ + FRS_BYTES_IN_USE) +
                          NtfsGet32(rec + ATTR_LENGTH) - pairsOffset;
    uint32_t fitting = 0;
    EncodedSize(runs_, room, &fitting);
    const bool isMft = frs_->number_ == FRS_MFT && Type() == ATTR_DATA && rec[ATTR_NAME_LENGTH] == 0;
    if (fitting == total) {
      uint32_t end = 0;
      ret = PutPairs(this, frs_->buffer_, offset_, runs_, total, 0, &end,
                     &NTFS_ATTRIBUTE::ResizeRecordIn);
      // Every later segment is then obsolete, whatever VCN it began at.
      if (ret == KV_OK && (frs_->flags_ & NF_LIST)) ret = RemoveListEntries(1);
    } else if (isMft) {
      // $MFT keeps the runs of its first 16 records in record 0.
      const uint32_t needed = volume->recordSize_ >= volume->clusterSize_
                                  ? FRS_SYSTEM_COUNT * (volume->recordSize_ / volume->clusterSize_)
                                  : FRS_SYSTEM_COUNT / (volume->clusterSize_ / volume->recordSize_);
      uint32_t covered = 0;
      NTFS_RUN* r = runs_;
      uint32_t keep = 0;
      while (r != nullptr && covered < needed) {
        covered += r->length;
        r = r->next;
        ++keep;
      }
      if (!(frs_->flags_ & NF_LIST)) ret = frs_->BuildAttributeList();
      rec = frs_->buffer_ + offset_;
      const uint32_t roomNow = volume->recordSize_ - NtfsGet32(frs_->buffer_ + FRS_BYTES_IN_USE) +
                               NtfsGet32(rec + ATTR_LENGTH) - NtfsGet16(rec + ATTR_PAIRS_OFFSET);
      uint32_t fits = 0;
      EncodedSize(runs_, roomNow, &fits);
      if (ret == KV_OK && fits < keep) ret = ERR_NTFS_BAD_POSITION;
      uint32_t end = 0;
      if (ret == KV_OK)
        ret = PutPairs(this, frs_->buffer_, offset_, runs_, keep, 0, &end,
                       &NTFS_ATTRIBUTE::ResizeRecordIn);
      if (ret == KV_OK) ret = WriteSegments(r, end);
    } else {
      if (!(frs_->flags_ & NF_LIST)) ret = frs_->BuildAttributeList();
      if (ret == KV_OK) ret = MoveToExtension(0);
      if (ret == KV_OK) ret = WriteSegments(runs_, 0);
    }
  } else {
    ret = WriteSegments(runs_, 0);
  }
  flags_ &= ~NA_ENCODING;
  if (ret == KV_OK) flags_ &= ~NA_RUNS_CHANGED;
  else DPRINTF("NTFS_ATTRIBUTE::EncodeRuns: record %lu, code %lu\n",
               static_cast<unsigned long>(frs_->number_), static_cast<unsigned long>(ret));
  return ret;
}

// Moves the attribute record out of the base record into a new extension record that holds
// it alone (its pairs emptied); the list entry follows.
KVRET NTFS_ATTRIBUTE::MoveToExtension(uint32_t vcn) {
  NTFS_VOLUME* volume = frs_->volume_;
  uint8_t* base = frs_->buffer_;
  uint8_t* rec = base + offset_;
  const uint32_t pairsOffset = NtfsGet16(rec + ATTR_PAIRS_OFFSET);
  uint8_t header[ATTR_NON_RESIDENT_HEADER + 2 * 256];
  std::memcpy(header, rec, pairsOffset);
  const uint16_t instance = NtfsGet16(rec + ATTR_INSTANCE);
  char16_t name[256];
  const uint32_t n = rec[ATTR_NAME_LENGTH];
  NtfsCopyName(rec + NtfsGet16(rec + ATTR_NAME_OFFSET), n, name);
  uint32_t entry = 0;
  KVRET ret = frs_->FindListEntry(Type(), n, name, instance, vcn, &entry);
  uint32_t number = 0;
  if (ret == KV_OK) ret = volume->AllocateFrs(&number);
  if (ret != KV_OK) return ret;
  if (segment_ == nullptr && kvGetMemory(static_cast<int32_t>(volume->recordSize_), &segment_) != KV_OK)
    return ERR_NO_MEMORY;
  // The attribute leaves the base record.
  const uint32_t used = NtfsGet32(base + FRS_BYTES_IN_USE);
  const uint32_t length = NtfsGet32(rec + ATTR_LENGTH);
  std::memmove(rec, rec + length, used - offset_ - length);
  std::memset(base + used - length, 0, length);
  NtfsPut32(base + FRS_BYTES_IN_USE, used - length);
  const uint32_t removedAt = offset_;
  offset_ = volume->recordSize_;   // no longer in the base buffer: not shifted
  frs_->ShiftAttributePointers(base, removedAt + length, -static_cast<int32_t>(length));
  frs_->RefreshListPointer();
  // The new record: in use, an extension of the base, the attribute alone in it.
  frs_->InitRecord(segment_, FRS_FLAG_IN_USE);
  uint8_t old[NTFS_MAX_RECORD];
  uint16_t sequence = static_cast<uint16_t>(frs_->Sequence() + 1);
  if (number >= FRS_FIRST_SPARE && number <= FRS_LAST_SPARE) sequence = static_cast<uint16_t>(number);
  else if (volume->ReadFrs(number, old, false) == KV_OK && NtfsGet32(old) == NTFS_MAGIC_FILE)
    sequence = static_cast<uint16_t>(NtfsGet16(old + FRS_SEQUENCE) + 1);
  if (sequence == 0) sequence = 1;
  NtfsPut16(segment_ + FRS_SEQUENCE, sequence);
  NtfsPut32(segment_ + FRS_BASE_RECORD, frs_->number_);
  NtfsPut16(segment_ + FRS_BASE_SEQUENCE, frs_->Sequence());
  NtfsPut16(segment_ + FRS_NEXT_INSTANCE, 1);
  const uint32_t first = NtfsGet16(segment_ + FRS_FIRST_ATTRIBUTE);
  const uint32_t size = NtfsUp8(pairsOffset + 8);
  uint8_t* copy = segment_ + first;
  std::memcpy(copy, header, pairsOffset);
  NtfsPut32(copy + ATTR_LENGTH, size);
  NtfsPut16(copy + ATTR_INSTANCE, 0);
  NtfsPut32(segment_ + first + size, FRS_END_MARKER);
  NtfsPut32(segment_ + FRS_BYTES_IN_USE, first + size + FRS_END_SIZE);
  offset_ = first;
  segmentNumber_ = number;
  flags_ |= NA_OWN_SEGMENT;
  uint8_t* e = frs_->listValue_ + entry;
  NtfsPut32(e + ALE_SEGMENT, number);
  NtfsPut16(e + ALE_SEGMENT + 4, 0);
  NtfsPut16(e + ALE_SEGMENT_SEQUENCE, sequence);
  NtfsPut16(e + ALE_INSTANCE, 0);
  frs_->MarkChanged();
  if (frs_->flags_ & NF_LIST_OWNED) return frs_->SaveNonResidentList();
  return KV_OK;
}

// Writes the runs from `from` (at `vcn`) into the attribute's later segments: existing ones in
// list order first, new extension records after them; segments no longer needed are freed.
// An existing segment record keeps the other attributes it holds: only this attribute's
// record in it is rewritten, with as many runs as the room beside them takes, and its list
// entry follows the VCN it now starts at.
KVRET NTFS_ATTRIBUTE::WriteSegments(NTFS_RUN* from, uint32_t vcn) {
  NTFS_VOLUME* volume = frs_->volume_;
  const uint8_t* first = Record();
  const uint32_t pairsOffset = NtfsGet16(first + ATTR_PAIRS_OFFSET);
  const uint16_t usaCount = static_cast<uint16_t>(volume->recordSectors_ + 1);
  const uint32_t freshRoom = SegmentRoom(volume->recordSize_, usaCount, pairsOffset);
  uint8_t header[ATTR_NON_RESIDENT_HEADER + 2 * 256];
  std::memcpy(header, first, pairsOffset);
  char16_t name[256];
  const uint32_t n = first[ATTR_NAME_LENGTH];
  NtfsCopyName(first + NtfsGet16(first + ATTR_NAME_OFFSET), n, name);
  const bool isMft = frs_->number_ == FRS_MFT && NtfsGet32(header) == ATTR_DATA && n == 0;
  uint8_t* buffer = nullptr;
  if (kvGetMemory(static_cast<int32_t>(volume->recordSize_), &buffer) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = KV_OK;
  NTFS_RUN* r = from;
  bool firstSegment = vcn == 0;
  // The later segments written here (record, lowest VCN): every other one is obsolete.
  std::vector<std::array<uint32_t, 2>> written;
  while (ret == KV_OK && (r != nullptr || firstSegment)) {
    // The segment for this VCN: the existing entry, or a new record.
    uint32_t entry = 0;
    uint32_t number = 0;
    uint16_t sequence = 0;
    bool existing = false;
    if (!firstSegment &&
        frs_->FindListEntry(NtfsGet32(header), n, name, NA_ANY_INSTANCE, vcn, &entry) == KV_OK) {
      const uint8_t* e = frs_->listValue_ + entry;
      existing = NtfsGet64(e + ALE_LOWEST_VCN) == vcn && NtfsGet32(e + ALE_SEGMENT) != frs_->number_;
      if (!existing) {
        // The entry before this VCN belongs to an earlier segment; look for a later one.
        KVRET walk = frs_->NextListEntry(&entry);
        if (walk == KV_OK) {
          const uint8_t* e2 = frs_->listValue_ + entry;
          char16_t other[256];
          NtfsCopyName(e2 + e2[ALE_NAME_OFFSET], e2[ALE_NAME_LENGTH], other);
          existing = NtfsGet32(e2 + ALE_TYPE) == NtfsGet32(header) && e2[ALE_NAME_LENGTH] == n &&
                     NtfsCompareNames(other, n, name, n) == 0 &&
                     NtfsGet32(e2 + ALE_SEGMENT) != frs_->number_;
        }
      }
    }
    uint32_t at = 0;
    uint32_t room = freshRoom;
    if (firstSegment) {
      // The attribute's own record, which may hold other attributes too.
      number = segmentNumber_;
      sequence = NtfsGet16(segment_ + FRS_SEQUENCE);
      std::memcpy(buffer, segment_, volume->recordSize_);
      at = offset_;
      existing = true;
    } else if (existing) {
      uint8_t* loaded = buffer;
      ret = LoadExtensionRecord(frs_->listValue_ + entry, &loaded, &number, &at);
      if (ret != KV_OK) break;
      sequence = NtfsGet16(buffer + FRS_SEQUENCE);
    }
    if (existing) {
      uint8_t* rec = buffer + at;
      room = volume->recordSize_ - NtfsGet32(buffer + FRS_BYTES_IN_USE) + NtfsGet32(rec + ATTR_LENGTH) -
             NtfsGet16(rec + ATTR_PAIRS_OFFSET);
    } else {
      if (isMft) {
        ret = volume->PickMftExtensionFrs(frs_, &number);
        if (ret == ERR_NTFS_RECORD_SLOTS) ret = volume->AllocateFrs(&number);
      } else {
        ret = volume->AllocateFrs(&number);
      }
      if (ret != KV_OK) break;
      uint8_t old[NTFS_MAX_RECORD];
      sequence = static_cast<uint16_t>(frs_->Sequence() + 1);
      if (number >= FRS_FIRST_SPARE && number <= FRS_LAST_SPARE) sequence = static_cast<uint16_t>(number);
      else if (volume->ReadFrs(number, old, false) == KV_OK && NtfsGet32(old) == NTFS_MAGIC_FILE)
        sequence = static_cast<uint16_t>(NtfsGet16(old + FRS_SEQUENCE) + 1);
      if (sequence == 0) sequence = 1;
      // A new record around the attribute alone.
      frs_->InitRecord(buffer, FRS_FLAG_IN_USE);
      NtfsPut16(buffer + FRS_SEQUENCE, sequence);
      NtfsPut32(buffer + FRS_BASE_RECORD, frs_->number_);
      NtfsPut16(buffer + FRS_BASE_SEQUENCE, frs_->Sequence());
      NtfsPut16(buffer + FRS_NEXT_INSTANCE, 1);
      at = NtfsGet16(buffer + FRS_FIRST_ATTRIBUTE);
      uint8_t* rec = buffer + at;
      std::memcpy(rec, header, pairsOffset);
      NtfsPut32(rec + ATTR_LENGTH, NtfsUp8(pairsOffset + 8));
      NtfsPut16(rec + ATTR_INSTANCE, 0);
      std::memset(rec + ATTR_SEGMENT_ZERO_BEGIN, 0, ATTR_NON_RESIDENT_HEADER - ATTR_SEGMENT_ZERO_BEGIN);
      NtfsPut32(buffer + at + NtfsUp8(pairsOffset + 8), FRS_END_MARKER);
      NtfsPut32(buffer + FRS_BYTES_IN_USE, at + NtfsUp8(pairsOffset + 8) + FRS_END_SIZE);
    }
    uint32_t count = 0;
    EncodedSize(r, room, &count);
    if (count == 0 && r != nullptr) {
      ret = ERR_NTFS_BAD_POSITION;
      break;
    }
    uint32_t end = 0;
    ret = PutPairs(this, buffer, at, r, count, vcn, &end, &NTFS_ATTRIBUTE::ResizeRecordIn);
    if (ret != KV_OK) break;
    for (uint32_t i = 0; i < count; ++i) r = r->next;
    if (firstSegment) {
      std::memcpy(segment_, buffer, volume->recordSize_);
      flags_ &= ~NA_MODIFIED;
    }
    ret = volume->WriteFrs(nullptr, number, buffer);
    if (!firstSegment) written.push_back({number, vcn});
    if (ret == KV_OK && !existing) {
      uint32_t added = 0;
      ret = frs_->AddListEntry(number, NtfsGet32(header), n, name, vcn, 0, sequence, &added);
    } else if (ret == KV_OK && !firstSegment && NtfsGet64(frs_->listValue_ + entry + ALE_LOWEST_VCN) != vcn) {
      // The segment now starts at another VCN (the list stays in order: it still lies between
      // the segments before and after it).
      NtfsPut64(frs_->listValue_ + entry + ALE_LOWEST_VCN, vcn);
      frs_->MarkChanged();
      if (frs_->flags_ & NF_LIST_OWNED) ret = frs_->SaveNonResidentList();
    }
    firstSegment = false;
    vcn = end;
  }
  kvFreeMemory(&buffer);
  if (ret == KV_OK) ret = RemoveListEntries(vcn, &written);
  return ret;
}

// Removes the list entries of this attribute for segments starting at or after `fromVcn`
// (other than the first one); their records are freed (spare system records rebuilt empty).
KVRET NTFS_ATTRIBUTE::RemoveListEntries(uint32_t fromVcn,
                                        const std::vector<std::array<uint32_t, 2>>* keep) {
  if (!(frs_->flags_ & NF_LIST)) return KV_OK;
  NTFS_VOLUME* volume = frs_->volume_;
  const uint8_t* first = Record();
  char16_t name[256];
  const uint32_t n = first[ATTR_NAME_LENGTH];
  NtfsCopyName(first + NtfsGet16(first + ATTR_NAME_OFFSET), n, name);
  const uint32_t type = NtfsGet32(first + ATTR_TYPE);
  uint8_t* buffer = nullptr;
  if (kvGetMemory(static_cast<int32_t>(volume->recordSize_), &buffer) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = KV_OK;
  uint32_t entry = 0;
  KVRET walk = frs_->FirstListEntry(&entry);
  while (ret == KV_OK && walk == KV_OK) {
    const uint8_t* e = frs_->listValue_ + entry;
    char16_t other[256];
    NtfsCopyName(e + e[ALE_NAME_OFFSET], e[ALE_NAME_LENGTH], other);
    const uint64_t lowest = NtfsGet64(e + ALE_LOWEST_VCN);
    bool kept = keep == nullptr;
    for (size_t k = 0; !kept && k < keep->size(); ++k)
      kept = (*keep)[k][0] == NtfsGet32(e + ALE_SEGMENT) && (*keep)[k][1] == lowest;
    if (NtfsGet32(e + ALE_TYPE) == type && e[ALE_NAME_LENGTH] == n &&
        NtfsCompareNames(other, n, name, n) == 0 && lowest != 0 &&
        (lowest >= fromVcn || !kept)) {
      const uint32_t segment = NtfsGet32(e + ALE_SEGMENT);
      if (segment != frs_->number_) {
        if (segment >= FRS_FIRST_SPARE && segment <= FRS_LAST_SPARE) {
          NTFS_FRS spare;
          ret = spare.Open(volume, segment, FRS_MODE_SYSTEM);
          if (ret == KV_OK) {
            NtfsPut16(spare.Buffer() + FRS_SEQUENCE, static_cast<uint16_t>(segment));
            NTFS_ATTRIBUTE* data = nullptr;
            ret = spare.GetAttribute(NA_MODE_RESIDENT, ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE, 1,
                                     &data);
            if (ret == KV_OK) ret = spare.ReleaseAttribute(&data);
          }
          if (ret == KV_OK) ret = spare.Write();
          spare.Close();
        } else {
          uint8_t* loaded = buffer;
          uint32_t number = 0, at = 0;
          if (LoadExtensionRecord(e, &loaded, &number, &at) == KV_OK && !AloneInRecord(buffer, at)) {
            // The record keeps the other attributes it holds: only this one leaves it.
            const uint32_t used = NtfsGet32(buffer + FRS_BYTES_IN_USE);
            const uint32_t length = NtfsGet32(buffer + at + ATTR_LENGTH);
            std::memmove(buffer + at, buffer + at + length, used - at - length);
            std::memset(buffer + used - length, 0, length);
            NtfsPut32(buffer + FRS_BYTES_IN_USE, used - length);
            ret = volume->WriteFrs(nullptr, segment, buffer);
          } else {
            frs_->InitRecord(buffer, 0);
            uint8_t old[NTFS_MAX_RECORD];
            if (volume->ReadFrs(segment, old, false) == KV_OK && NtfsGet32(old) == NTFS_MAGIC_FILE)
              NtfsPut16(buffer + FRS_SEQUENCE, NtfsGet16(old + FRS_SEQUENCE));
            ret = volume->WriteFrs(nullptr, segment, buffer);
            if (ret == KV_OK) ret = volume->FreeFrs(segment);
          }
        }
      }
      if (ret == KV_OK) ret = frs_->RemoveListEntry(entry);
      // The next entry now sits at the same offset.
      walk = entry + ALE_HEADER <= frs_->listLength_ ? KV_OK : ERR_NTFS_ATTRIBUTE_MISSING;
      continue;
    }
    walk = frs_->NextListEntry(&entry);
  }
  kvFreeMemory(&buffer);
  return ret;
}
