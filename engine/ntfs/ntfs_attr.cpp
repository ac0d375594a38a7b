// NTFS_ATTRIBUTE: opening, decoding the run list over every segment, sizes and byte access.
#include <cstring>
#include <new>

#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfsvol.h"

namespace {
constexpr uint32_t kTagAttr = 0x52545441;   // "ATTR"
// Bytes per index VCN when clusters are larger than kLargestIndexCluster; IndexVcnToOffset applies
// it.
constexpr uint32_t kLargeClusterIndexUnit = 512;
constexpr uint32_t kLargestIndexCluster = 4096;
}  // namespace

// Only gives memory back. Close is what encodes changed run lists, gives up the slot in the record
// and withdraws mftData_, so it has to run before the object goes away.
NTFS_ATTRIBUTE::~NTFS_ATTRIBUTE() {
  FreeRuns();
  if (segment_ != nullptr) kvFreeMemory(&segment_);
  if (extension_ != nullptr) kvFreeMemory(&extension_);
}

// A segment loaded for this attribute takes precedence; without one the attribute lies in the
// record's own buffer, which the record owns.
uint8_t* NTFS_ATTRIBUTE::SegmentBuffer() const {
  return segment_ != nullptr ? segment_ : frs_->buffer_;
}

// Worked out afresh at each call, because Shift changes offset_ when neighbouring attributes grow
// or shrink. A pointer kept across a resize goes stale and has to be fetched again, as
// SetResidentValue does.
uint8_t* NTFS_ATTRIBUTE::Record() const {
  if (!(flags_ & NA_OPEN)) return nullptr;
  return SegmentBuffer() + offset_;
}

// Type and Instance need an open attribute, since Record returns null for a closed one and neither
// tests for it.
uint32_t NTFS_ATTRIBUTE::Type() const { return NtfsGet32(Record() + ATTR_TYPE); }
uint32_t NTFS_ATTRIBUTE::Instance() const { return NtfsGet16(Record() + ATTR_INSTANCE); }

bool NTFS_ATTRIBUTE::Matches(uint32_t type, uint32_t nameLength, const char16_t* name,
                             uint32_t instance) const {
  const uint8_t* r = Record();
  if (r == nullptr || NtfsGet32(r + ATTR_TYPE) != type || r[ATTR_NAME_LENGTH] != nameLength)
    return false;
  // The name length is a single byte, so 256 characters hold the longest name.
  char16_t own[256];
  NtfsCopyName(r + NtfsGet16(r + ATTR_NAME_OFFSET), nameLength, own);
  if (NtfsCompareNames(own, nameLength, name, nameLength) != 0) return false;
  // An attribute moved to an extension record has instance 0 there; its list entry names it.
  return instance == NA_ANY_INSTANCE || segment_ != nullptr ||
         NtfsGet16(r + ATTR_INSTANCE) == instance;
}

// Keeps open attributes pointing at their record after bytes in the base buffer moved. With
// position 200 and delta 16, an attribute at 256 goes to 272 and one at 152 stays. Attributes with
// their own segment buffer are unaffected.
void NTFS_ATTRIBUTE::Shift(const uint8_t* buffer, uint32_t position, int32_t delta) {
  if (!(flags_ & NA_OPEN) || segment_ != nullptr || buffer != frs_->buffer_) return;
  if (offset_ >= position && offset_ < frs_->volume_->recordSize_)
    offset_ = static_cast<uint32_t>(static_cast<int32_t>(offset_) + delta);
}

void NTFS_ATTRIBUTE::MarkModified() {
  flags_ |= NA_MODIFIED;
  frs_->MarkChanged();
}

// The run list in memory is now newer than the mapping pairs in the record. Read and Close encode
// it when they see this flag, and ReadSpan hands over to Read.
void NTFS_ATTRIBUTE::MarkRunsChanged() {
  flags_ |= NA_RUNS_CHANGED;
  frs_->MarkChanged();
}

void NTFS_ATTRIBUTE::FreeRuns() {
  NtfsFreeRuns(runs_);
  runs_ = nullptr;
}

// Sparse runs count too. DecodeSegment refuses lists whose total passes 32 bits, so a decoded list
// survives the cast.
uint32_t NTFS_ATTRIBUTE::RunClusters() const {
  uint64_t n = 0;
  for (const NTFS_RUN* r = runs_; r != nullptr; r = r->next) n += r->length;
  return static_cast<uint32_t>(n);
}

// ---- Open and close ---------------------------------------------------------------------------

KVRET NTFS_ATTRIBUTE::Open(NTFS_FRS* record, uint32_t mode, uint32_t type, uint32_t nameLength,
                           const char16_t* name, uint32_t instance, uint32_t create) {
  // Reopening an object closes it first, which also encodes run changes still pending from the
  // earlier use.
  if (flags_ & NA_OPEN) Close();
  if (record == nullptr || !(record->flags_ & NF_LOADED)) return ERR_NTFS_NOT_LOADED;
  frs_ = record;
  NTFS_VOLUME* volume = record->volume_;
  uint8_t* base = record->buffer_;
  KVRET ret = KV_OK;
  bool found = false;
  // Creation makes the attribute in the base buffer, so it needs neither the search nor a segment
  // of its own.
  if (create) {
    uint32_t at = 0;
    ret = (mode & NA_MODE_NON_RESIDENT)
              ? record->AddNonResidentAttribute(base, type, nameLength, name, &at)
              : record->AddResidentAttribute(type, nameLength, name, record->presetLength_,
                                             record->presetValue_, &at);
    if (ret != KV_OK) return ret;
    record->MarkChanged();
    offset_ = at;
    found = true;
  } else {
    uint32_t at = 0;
    ret = record->FirstAttribute(&at);
    char16_t own[256];
    while (ret == KV_OK && !found) {
      const uint8_t* r = base + at;
      const uint32_t n = r[ATTR_NAME_LENGTH];
      NtfsCopyName(r + NtfsGet16(r + ATTR_NAME_OFFSET), n, own);
      // In a base record only the first segment matches: a non-resident piece with a lowest VCN
      // above 0 continues another segment and does not carry the attribute's sizes. In an
      // extension record any piece is accepted.
      if (NtfsGet32(r + ATTR_TYPE) == type && n == nameLength &&
          NtfsCompareNames(own, n, name, nameLength) == 0 &&
          (instance == NA_ANY_INSTANCE || NtfsGet16(r + ATTR_INSTANCE) == instance) &&
          (r[ATTR_NON_RESIDENT] == 0 || NtfsGet64(r + ATTR_LOWEST_VCN) == 0 ||
           (record->flags_ & NF_EXTENSION))) {
        found = true;
        offset_ = at;
      } else {
        ret = record->NextAttribute(&at);
      }
    }
    // Running out of attributes is not yet a failure, because the attribute list may place this
    // one in an extension record.
    if (ret != KV_OK && ret != ERR_NTFS_ATTRIBUTE_MISSING) return ret;
  }
  if (!found) {
    if ((record->flags_ & NF_EXTENSION) || !(record->flags_ & NF_LIST))
      return ERR_NTFS_ATTRIBUTE_MISSING;
    uint32_t entry = 0;
    ret = record->FindListEntry(type, nameLength, name, instance, 0, &entry);
    // The entry has to describe the first segment; a later one alone does not make an attribute
    // that can be opened.
    if (ret == KV_OK && NtfsGet64(record->listValue_ + entry + ALE_LOWEST_VCN) != 0)
      ret = ERR_NTFS_ATTRIBUTE_MISSING;
    // An entry that points back to this record cannot help: the search above has already gone
    // through the record without a match.
    if (ret == KV_OK && NtfsGet32(record->listValue_ + entry + ALE_SEGMENT) == record->number_)
      ret = ERR_NTFS_ATTRIBUTE_MISSING;
    if (ret == KV_OK)
      ret = LoadExtensionRecord(record->listValue_ + entry, &segment_, &segmentNumber_, &offset_);
    if (ret != KV_OK) return ret;
    flags_ |= NA_OWN_SEGMENT;
  }
  // Must be set before Record is called, which returns null without it.
  flags_ |= NA_OPEN;
  const uint8_t* r = Record();
  if (r[ATTR_NON_RESIDENT]) flags_ |= NA_NON_RESIDENT;
  // A mismatch with the wanted form only sets ret here, so that the common failure path below
  // releases a segment that was already loaded.
  if (mode != NA_MODE_EITHER) {
    const bool wantNonResident = (mode & NA_MODE_NON_RESIDENT) != 0;
    if (wantNonResident && !(flags_ & NA_NON_RESIDENT)) ret = ERR_NTFS_RESIDENT;
    if (!wantNonResident && (flags_ & NA_NON_RESIDENT)) ret = ERR_NTFS_NON_RESIDENT;
  }
  // $MFT's own data serves the reads of its later segments while they are decoded: the runs
  // of record 0 map the first 16 records, where those segments lie.
  const bool mftData = record->number_ == FRS_MFT && type == ATTR_DATA && nameLength == 0 &&
                       volume->mftData_ == nullptr && !(record->flags_ & NF_EXTENSION);
  if (ret == KV_OK && mftData) volume->mftData_ = this;
  // Attributes of an extension record get no run list. MapVcn can still read their pairs directly,
  // while LocateByte refuses them.
  if (ret == KV_OK && (flags_ & NA_NON_RESIDENT) && !(record->flags_ & NF_EXTENSION))
    ret = DecodeRuns();
  // The record keeps its open attributes in a fixed table. When no slot is free the open fails.
  if (ret == KV_OK) {
    ret = ERR_NTFS_ATTRIBUTE_SLOTS;
    for (NTFS_ATTRIBUTE*& slot : record->attributes_) {
      if (slot == nullptr) {
        slot = this;
        ret = KV_OK;
        break;
      }
    }
  }
  // Undoes the steps so far, so that the object is closed again and volume->mftData_ does not
  // point to an attribute that failed to open.
  if (ret != KV_OK) {
    if (volume->mftData_ == this) volume->mftData_ = nullptr;
    flags_ = 0;
    FreeRuns();
    if (segment_ != nullptr) kvFreeMemory(&segment_);
    return ret;
  }
  if (create) flags_ |= NA_MODIFIED;
  tag_ = kTagAttr;
  refs_ = 0;
  return KV_OK;
}

KVRET NTFS_ATTRIBUTE::Close() {
  if (!(flags_ & NA_OPEN)) return KV_OK;
  KVRET ret = KV_OK;
  // Encoding comes first, while the runs and the segment buffer still exist. If it fails, the rest
  // of the close still takes place and the error is returned at the end.
  if (flags_ & NA_RUNS_CHANGED) ret = EncodeRuns();
  for (NTFS_ATTRIBUTE*& slot : frs_->attributes_)
    if (slot == this) slot = nullptr;
  NTFS_VOLUME* volume = frs_->volume_;
  if (volume->mftData_ == this) volume->mftData_ = nullptr;
  FreeRuns();
  if (segment_ != nullptr) kvFreeMemory(&segment_);
  if (extension_ != nullptr) kvFreeMemory(&extension_);
  flags_ = 0;
  tag_ = 0;
  return ret;
}

// Reads the record named by a list entry and finds the attribute in it. An existing *buffer is
// reused, so one buffer can serve a whole walk over the list. After a failure the buffer stays
// allocated and the caller still has to free it; *number is set only on success.
KVRET NTFS_ATTRIBUTE::LoadExtensionRecord(const uint8_t* entry, uint8_t** buffer,
                                          uint32_t* number, uint32_t* offset) {
  NTFS_VOLUME* volume = frs_->volume_;
  const uint32_t segment = NtfsGet32(entry + ALE_SEGMENT);
  if (*buffer == nullptr &&
      kvGetMemory(static_cast<int32_t>(volume->recordSize_), buffer) != KV_OK)
    return ERR_NO_MEMORY;
  KVRET ret = volume->ReadFrs(segment, *buffer, true);
  if (ret != KV_OK) return ret;
  // A different sequence number means the record was reused since the list entry was written, so
  // its contents belong to something else.
  if (NtfsGet16(*buffer + FRS_SEQUENCE) != NtfsGet16(entry + ALE_SEGMENT_SEQUENCE))
    return ERR_NTFS_EXTERNAL_MISMATCH;
  ret = frs_->Validate(*buffer, true, false);
  if (ret == KV_OK) ret = NTFS_FRS::FindAttributeForEntry(*buffer, entry, offset);
  if (ret == KV_OK) *number = segment;
  return ret;
}

// ---- Run lists from the mapping pairs ------------------------------------------------------------

KVRET NTFS_ATTRIBUTE::DecodeSegment(const uint8_t* buffer, uint32_t offset, uint32_t* vcn) {
  const uint8_t* r = buffer + offset;
  // Segments must join without gap or overlap: this one has to start at the VCN where the decoded
  // runs end.
  if (NtfsGet64(r + ATTR_LOWEST_VCN) != *vcn) return ERR_NTFS_TOO_FEW_CLUSTERS;
  const uint8_t* pos = r + NtfsGet16(r + ATTR_PAIRS_OFFSET);
  const uint8_t* end = r + NtfsGet32(r + ATTR_LENGTH);
  NTFS_VOLUME* volume = frs_->volume_;
  // The larger of the two limits applies, so a run may lie beyond totalClusters_ as long as it
  // stays within allocationLimit_.
  const uint64_t limit = volume->allocationLimit_ > volume->totalClusters_
                             ? volume->allocationLimit_
                             : volume->totalClusters_;
  // Pairs store each location as a difference from the previous one, and the sum starts at 0 in
  // every segment. Differences of 100 and then 50 give runs at LCN 100 and 150.
  int64_t lcn = 0;
  for (;;) {
    uint32_t runLcn = 0, length = 0, deltaBytes = 0;
    bool done = false;
    KVRET ret = NtfsNextPair(&pos, end, &lcn, &runLcn, &length, &deltaBytes, &done);
    if (ret != KV_OK) return ret;
    if (done) return KV_OK;
    // The end of the run may equal the limit: with a limit of 1000, a run at 990 may have 10
    // clusters but not 11. Sparse runs have no place on the disk and are not tested.
    if (IsRealLcn(runLcn) && uint64_t{runLcn} + length > limit)
      return ERR_NTFS_CLUSTER_BEYOND_END;
    // VCNs are kept in 32 bits, so a list whose total would exceed that is refused before the
    // counter could wrap.
    if (uint64_t{*vcn} + length > 0xFFFFFFFFu) return ERR_NTFS_CLUSTER_TOO_LARGE;
    ret = InsertRun(&runs_, nullptr, runLcn, length, RUN_APPEND);
    if (ret != KV_OK) return ret;
    *vcn += length;
  }
}

// Rebuilds runs_ from the opened segment and then, if the record has an attribute list, from the
// later ones. vcn carries the number of clusters decoded so far from one segment to the next. The
// result is the full list or, after an error, an empty one.
KVRET NTFS_ATTRIBUTE::DecodeRuns() {
  FreeRuns();
  uint32_t vcn = 0;
  KVRET ret = DecodeSegment(SegmentBuffer(), offset_, &vcn);
  if (ret == KV_OK && (frs_->flags_ & NF_LIST)) {
    // The later segments, in the order of their lowest VCN (the list is sorted).
    const uint8_t* r = Record();
    char16_t name[256];
    const uint32_t n = r[ATTR_NAME_LENGTH];
    NtfsCopyName(r + NtfsGet16(r + ATTR_NAME_OFFSET), n, name);
    uint32_t entry = 0;
    KVRET walk = frs_->FirstListEntry(&entry);
    uint8_t* buffer = nullptr;
    while (ret == KV_OK && walk == KV_OK) {
      const uint8_t* e = frs_->listValue_ + entry;
      char16_t other[256];
      NtfsCopyName(e + e[ALE_NAME_OFFSET], e[ALE_NAME_LENGTH], other);
      // Entries with lowest VCN 0 are passed over because the opened segment has been decoded
      // already.
      if (NtfsGet32(e + ALE_TYPE) == Type() && e[ALE_NAME_LENGTH] == n &&
          NtfsCompareNames(other, n, name, n) == 0 && NtfsGet64(e + ALE_LOWEST_VCN) != 0) {
        // If the segments so far cover VCN 0 to 99, vcn is 100 and the next entry must begin at
        // 100. Otherwise a piece is missing or out of order.
        if (NtfsGet64(e + ALE_LOWEST_VCN) != vcn) {
          ret = ERR_NTFS_TOO_FEW_CLUSTERS;
          break;
        }
        uint32_t number = 0, offset = 0;
        // A later segment may lie in the base record as well. It is decoded from the buffer in
        // memory, which may hold changes not yet on the disk.
        if (NtfsGet32(e + ALE_SEGMENT) == frs_->number_) {
          ret = NTFS_FRS::FindAttributeForEntry(frs_->buffer_, e, &offset);
          if (ret == KV_OK) ret = DecodeSegment(frs_->buffer_, offset, &vcn);
        } else {
          ret = LoadExtensionRecord(e, &buffer, &number, &offset);
          if (ret == KV_OK) ret = DecodeSegment(buffer, offset, &vcn);
        }
      }
      walk = frs_->NextListEntry(&entry);
    }
    if (buffer != nullptr) kvFreeMemory(&buffer);
    // Reaching the end of the list is reported as a missing attribute and is the normal way out;
    // other codes are real errors.
    if (ret == KV_OK && walk != ERR_NTFS_ATTRIBUTE_MISSING) ret = walk;
  }
  // The runs must cover the allocated size: 40960 bytes in clusters of 4096 need at least 10
  // clusters.
  if (ret == KV_OK && uint64_t{vcn} * frs_->volume_->clusterSize_ < GetAllocatedSize() &&
      NtfsGet64(Record() + ATTR_LOWEST_VCN) == 0)
    ret = ERR_NTFS_TOO_FEW_CLUSTERS;
  if (ret != KV_OK) FreeRuns();
  return ret;
}

// Finds a VCN by reading the mapping pairs in the record, not runs_, so run changes that are not
// encoded yet do not show. Besides the location it can return where the pair lies and the size of
// its location field.
KVRET NTFS_ATTRIBUTE::MapVcn(uint32_t vcn, uint32_t* lcn, uint32_t* clustersToEnd,
                             uint32_t* runLength, const uint8_t** pair, uint32_t* deltaBytes) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  if (!(flags_ & NA_NON_RESIDENT)) return ERR_NTFS_RESIDENT;
  NTFS_VOLUME* volume = frs_->volume_;
  // The allocated size stands in the first segment only, so an attribute opened in an extension
  // record is bounded by its own VCN range below.
  if (!(frs_->flags_ & NF_EXTENSION) &&
      uint64_t{vcn} * volume->clusterSize_ >= GetAllocatedSize())
    return ERR_NTFS_END_OF_FILE;
  const uint8_t* buffer = SegmentBuffer();
  uint32_t offset = offset_;
  const uint8_t* r = buffer + offset;
  // The opened segment does not cover this VCN, so the attribute list has to name the one that
  // does.
  if (vcn > NtfsGet64(r + ATTR_HIGHEST_VCN) || vcn < NtfsGet64(r + ATTR_LOWEST_VCN)) {
    if (frs_->flags_ & NF_EXTENSION) return ERR_NTFS_END_OF_FILE;
    char16_t name[256];
    const uint32_t n = r[ATTR_NAME_LENGTH];
    NtfsCopyName(r + NtfsGet16(r + ATTR_NAME_OFFSET), n, name);
    uint32_t entry = 0;
    KVRET ret = frs_->FindListEntry(Type(), n, name, NA_ANY_INSTANCE, vcn, &entry);
    if (ret != KV_OK) return ret == ERR_NTFS_NO_ATTRIBUTE_LIST ? ERR_NTFS_TOO_FEW_CLUSTERS : ret;
    const uint8_t* e = frs_->listValue_ + entry;
    if (NtfsGet32(e + ALE_SEGMENT) == frs_->number_) {
      if (frs_->volume_->Partition() != nullptr)
        frs_->volume_->Partition()->flags &= ~AVAIL_RESIZE;
      ret = NTFS_FRS::FindAttributeForEntry(frs_->buffer_, e, &offset);
      buffer = frs_->buffer_;
    } else {
      // extension_ is kept for the next call and overwritten by it. A pair pointer handed out
      // earlier is good only until then.
      ret = LoadExtensionRecord(e, &extension_, &currentNumber_, &offset);
      if (ret == KV_OK) flags_ |= NA_OWN_EXTENSION;
      buffer = extension_;
    }
    // To the caller, a segment that cannot be found or no longer matches its entry means that part
    // of the run list is missing.
    if (ret == ERR_NTFS_ATTRIBUTE_MISSING || ret == ERR_NTFS_EXTERNAL_MISMATCH)
      ret = ERR_NTFS_TOO_FEW_CLUSTERS;
    if (ret != KV_OK) return ret;
    r = buffer + offset;
  }
  const uint8_t* pos = r + NtfsGet16(r + ATTR_PAIRS_OFFSET);
  const uint8_t* end = r + NtfsGet32(r + ATTR_LENGTH);
  uint64_t at = NtfsGet64(r + ATTR_LOWEST_VCN);
  int64_t running = 0;
  for (;;) {
    const uint8_t* here = pos;
    uint32_t runLcn = 0, length = 0, delta = 0;
    bool done = false;
    KVRET ret = NtfsNextPair(&pos, end, &running, &runLcn, &length, &delta, &done);
    if (ret != KV_OK) return ret;
    if (done) return ERR_NTFS_TOO_FEW_CLUSTERS;
    if (IsRealLcn(runLcn) && uint64_t{runLcn} + length > volume->allocationLimit_ &&
        uint64_t{runLcn} + length > volume->totalClusters_)
      return ERR_NTFS_CLUSTER_BEYOND_END;
    // For a run of 8 clusters at LCN 1000 that starts at VCN 16, VCN 20 lies 4 clusters in: the
    // result is LCN 1004 with 4 clusters left. Sparse runs return their marker unchanged.
    if (vcn < at + length) {
      const uint32_t into = static_cast<uint32_t>(vcn - at);
      *lcn = IsRealLcn(runLcn) ? runLcn + into : runLcn;
      *clustersToEnd = length - into;
      *runLength = length;
      if (pair != nullptr) *pair = here;
      if (deltaBytes != nullptr) *deltaBytes = delta;
      return KV_OK;
    }
    at += length;
  }
}

// ---- Sizes and values ----------------------------------------------------------------------------

uint64_t NTFS_ATTRIBUTE::GetDataSize() const {
  // A closed attribute gives all ones, so callers have to tell that value from a real size. The
  // two getters below do the same.
  const uint8_t* r = Record();
  if (r == nullptr) return ~uint64_t{0};
  return (flags_ & NA_NON_RESIDENT) ? NtfsGet64(r + ATTR_DATA_SIZE)
                                    : NtfsGet32(r + ATTR_VALUE_LENGTH);
}

uint64_t NTFS_ATTRIBUTE::GetAllocatedSize() const {
  const uint8_t* r = Record();
  if (r == nullptr) return ~uint64_t{0};
  return (flags_ & NA_NON_RESIDENT) ? NtfsGet64(r + ATTR_ALLOCATED_SIZE)
                                    : NtfsGet32(r + ATTR_VALUE_LENGTH);
}

uint64_t NTFS_ATTRIBUTE::GetInitializedSize() const {
  const uint8_t* r = Record();
  if (r == nullptr) return ~uint64_t{0};
  return (flags_ & NA_NON_RESIDENT) ? NtfsGet64(r + ATTR_INITIALIZED_SIZE)
                                    : NtfsGet32(r + ATTR_VALUE_LENGTH);
}

// All ones for allocated or initialized means derive it from data. For a resident attribute only
// the value length is stored; the record itself is not resized here.
KVRET NTFS_ATTRIBUTE::SetSizes(uint64_t data, uint64_t allocated, uint64_t initialized,
                               bool force, bool updateEntry) {
  (void)updateEntry;   // directory entries follow once directory indexes are written
  uint8_t* r = Record();
  if (r == nullptr) return ERR_NTFS_NOT_LOADED;
  NTFS_VOLUME* volume = frs_->volume_;
  if (flags_ & NA_NON_RESIDENT) {
    NtfsPut64(r + ATTR_DATA_SIZE, data);
    // With clusters of 4096 bytes, 5000 bytes of data give an allocated size of 8192.
    if (allocated == ~uint64_t{0}) allocated = volume->AlignToCluster(data);
    // Without force the allocated size can grow but not shrink, so clusters still held by the
    // attribute remain counted.
    if (force || allocated > NtfsGet64(r + ATTR_ALLOCATED_SIZE))
      NtfsPut64(r + ATTR_ALLOCATED_SIZE, allocated);
    NtfsPut64(r + ATTR_INITIALIZED_SIZE, initialized == ~uint64_t{0} ? data : initialized);
  } else {
    NtfsPut32(r + ATTR_VALUE_LENGTH, static_cast<uint32_t>(data));
  }
  MarkModified();
  // File names carry the sizes of the unnamed data only, so other attributes are finished here.
  if (Type() != ATTR_DATA || r[ATTR_NAME_LENGTH] != 0 || (frs_->flags_ & NF_EXTENSION)) return KV_OK;
  // The file's names carry its sizes too, wherever they lie: one in an extension record is
  // written there at once.
  const uint64_t allocatedNow = GetAllocatedSize();
  uint32_t position = 0;
  NTFS_ATTRIBUTE* name = nullptr;
  KVRET ret = KV_OK;
  while (ret == KV_OK && frs_->OpenNextAttribute(ATTR_FILE_NAME, &position, &name) == KV_OK) {
    uint32_t length = 0;
    uint8_t* v = name->GetResidentValue(&length);
    if (v != nullptr && length >= FILENAME_HEADER) {
      NtfsPut64(v + FILENAME_DATA, data);
      NtfsPut64(v + FILENAME_ALLOCATED, allocatedNow);
      if (name->segment_ != nullptr) ret = volume->WriteFrs(nullptr, name->segmentNumber_, name->segment_);
      else frs_->MarkChanged();
    }
    // Each name opened by the loop has to be released, even when writing it failed; the earlier
    // error is the one kept.
    KVRET released = frs_->ReleaseAttribute(&name);
    if (ret == KV_OK) ret = released;
  }
  return ret;
}

// Returns a pointer into the record, not a copy, so it is good only until the record is resized or
// released. For a closed or non-resident attribute the result is null and *length is left
// untouched.
uint8_t* NTFS_ATTRIBUTE::GetResidentValue(uint32_t* length) {
  uint8_t* r = Record();
  if (r == nullptr || (flags_ & NA_NON_RESIDENT)) return nullptr;
  *length = NtfsGet32(r + ATTR_VALUE_LENGTH);
  return r + NtfsGet16(r + ATTR_VALUE_OFFSET);
}

KVRET NTFS_ATTRIBUTE::ResizeRecordIn(uint8_t* buffer, uint32_t offset, uint32_t newLength) {
  return frs_->ResizeAttributeRecord(buffer, offset, newLength);
}

// The caller passes the current value length as oldLength, because the comparison of the two
// lengths alone decides whether the record is resized.
KVRET NTFS_ATTRIBUTE::SetResidentValue(uint32_t oldLength, uint32_t newLength,
                                       const uint8_t* bytes) {
  uint8_t* r = Record();
  if (r == nullptr) return ERR_NTFS_NOT_LOADED;
  if (flags_ & NA_NON_RESIDENT) return ERR_NTFS_NON_RESIDENT;
  const uint32_t valueOffset = NtfsGet16(r + ATTR_VALUE_OFFSET);
  // Records grow in steps of 8 bytes. Going from 10 to 14 bytes stays within 16 and needs no
  // resize; going to 17 needs 24. With the value at offset 24, the record then becomes 48 bytes
  // long.
  if (NtfsUp8(oldLength) != NtfsUp8(newLength)) {
    KVRET ret = ResizeRecordIn(SegmentBuffer(), offset_, NtfsUp8(valueOffset + newLength));
    if (ret != KV_OK) return ret;
    // The resize may have moved the attribute, so the old pointer cannot be used any more.
    r = Record();
  }
  std::memcpy(r + valueOffset, bytes, newLength);
  NtfsPut32(r + ATTR_VALUE_LENGTH, newLength);
  MarkModified();
  return KV_OK;
}

// ---- Byte access ----------------------------------------------------------------------------------

KVRET NTFS_ATTRIBUTE::CheckPlainData() const {
  // The clusters of compressed or encrypted data do not hold the file's plain bytes, so copying
  // them directly would give wrong contents.
  const uint16_t f = NtfsGet16(Record() + ATTR_FLAGS);
  return (f & (ATTR_FLAG_COMPRESSED | ATTR_FLAG_ENCRYPTED)) ? ERR_NTFS_COMPRESSED : KV_OK;
}

KVRET NTFS_ATTRIBUTE::LookupVcn(uint32_t vcn, uint32_t* lcn, uint32_t* clustersLeft,
                                uint32_t* runLcn, uint32_t* runLength, NTFS_RUN** node) {
  // Runs do not store their VCN; it is the sum of the lengths before them. The search therefore
  // starts at the head each time and takes longer the further back the VCN lies.
  uint64_t at = 0;
  for (NTFS_RUN* r = runs_; r != nullptr; r = r->next) {
    if (vcn < at + r->length) {
      const uint32_t into = static_cast<uint32_t>(vcn - at);
      *lcn = IsRealLcn(r->lcn) ? r->lcn + into : r->lcn;
      *clustersLeft = r->length - into;
      *runLcn = r->lcn;
      *runLength = r->length;
      if (node != nullptr) *node = r;
      return KV_OK;
    }
    at += r->length;
  }
  return ERR_NTFS_END_OF_FILE;
}

KVRET NTFS_ATTRIBUTE::FindRunContaining(uint32_t lcn, uint32_t* clustersToEnd, uint32_t* runLcn,
                                        uint32_t* runLength, NTFS_RUN** node) {
  for (NTFS_RUN* r = runs_; r != nullptr; r = r->next) {
    if (IsRealLcn(r->lcn) && r->lcn <= lcn && lcn <= uint64_t{r->lcn} + r->length) {
      *clustersToEnd = r->lcn + r->length - lcn;
      *runLcn = r->lcn;
      *runLength = r->length;
      if (node != nullptr) *node = r;
      return KV_OK;
    }
  }
  return ERR_NTFS_END_OF_FILE;
}

KVRET NTFS_ATTRIBUTE::LocateByte(uint64_t offset, uint32_t* lcn, uint32_t* offsetInCluster) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  if (frs_->flags_ & NF_EXTENSION) return ERR_NTFS_EXTENSION_RECORD;
  const uint32_t cluster = frs_->volume_->clusterSize_;
  if (flags_ & NA_NON_RESIDENT) {
    // The VCN has to fit 32 bits before the cast. With clusters of 4096 bytes, offset 10000 is VCN
    // 2, byte 1808.
    if (offset >= GetAllocatedSize() || offset / cluster > 0xFFFFFFFFu) return ERR_NTFS_SEEK;
    uint32_t left = 0, runLcn = 0, runLength = 0;
    KVRET ret = LookupVcn(static_cast<uint32_t>(offset / cluster), lcn, &left, &runLcn, &runLength,
                          nullptr);
    if (ret != KV_OK) return ERR_NTFS_SEEK;
    *offsetInCluster = static_cast<uint32_t>(offset % cluster);
    // For a sparse run the outputs are filled in despite the error code, since WalkClusters needs
    // the offset in the cluster to size the part that Read fills with zeros.
    return IsRealLcn(runLcn) ? KV_OK : ERR_NTFS_NOT_REAL_RUN;
  }
  const uint8_t* r = Record();
  const uint32_t valueEnd = offset_ + NtfsGet16(r + ATTR_VALUE_OFFSET) + NtfsGet32(r + ATTR_VALUE_LENGTH);
  if (valueEnd > frs_->volume_->recordSize_) return ERR_NTFS_ATTRIBUTE_TOO_BIG;
  // A resident value has no cluster. LCN_SPARSE stands in for it, and the offset returned is
  // relative to the value.
  if (offset >= NtfsGet32(r + ATTR_VALUE_LENGTH)) return ERR_NTFS_SEEK;
  *lcn = LCN_SPARSE;
  *offsetInCluster = static_cast<uint32_t>(offset);
  return KV_OK;
}

// Calls `step` (code of LocateByte, LCN, offset in the cluster, bytes) for each cluster's part
// of [offset, offset + count) of non-resident plain data, until a step fails.
template <class Step>
KVRET NTFS_ATTRIBUTE::WalkClusters(uint64_t offset, uint32_t count, Step step) {
  KVRET ret = CheckPlainData();
  const uint32_t clusterSize = frs_->volume_->clusterSize_;
  while (ret == KV_OK && count > 0) {
    uint32_t lcn = 0, within = 0;
    // The code goes to the step instead of ending the walk, because callers differ: reads turn a
    // sparse run into zeros, while Write returns the error.
    const KVRET located = LocateByte(offset, &lcn, &within);
    // Only the first and last parts can be shorter than a cluster. For offset 4000, count 5000 and
    // clusters of 4096, the parts are 96, 4096 and 808 bytes.
    const uint32_t part = clusterSize - within < count ? clusterSize - within : count;
    ret = step(located, lcn, within, part);
    offset += part;
    count -= part;
  }
  return ret;
}

KVRET NTFS_ATTRIBUTE::Read(uint64_t offset, void* buffer, uint32_t count) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  // (Not while the runs are being encoded: writing the segments of $MFT reads through it.)
  if ((flags_ & NA_RUNS_CHANGED) && !(flags_ & NA_ENCODING)) {
    KVRET ret = EncodeRuns();
    if (ret != KV_OK) return ret;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (!(flags_ & NA_NON_RESIDENT)) {
    uint32_t length = 0;
    const uint8_t* value = GetResidentValue(&length);
    // Compared by subtraction so that offset + count cannot overflow. From a value of 100 bytes,
    // offset 90 allows at most 10.
    if (offset > length || count > length - offset) return ERR_NTFS_END_OF_FILE;
    std::memcpy(out, value + offset, count);
    return KV_OK;
  }
  NTFS_VOLUME* volume = frs_->volume_;
  return WalkClusters(offset, count, [&](KVRET located, uint32_t lcn, uint32_t within,
                                         uint32_t part) {
    if (located == ERR_NTFS_NOT_REAL_RUN) {
      std::memset(out, 0, part);   // a sparse run reads as zeros
      located = KV_OK;
    } else if (located == KV_OK) {
      uint8_t* data = nullptr;
      located = volume->LoadCluster(lcn, true, &data, nullptr);
      if (located == KV_OK) std::memcpy(out, data + within, part);
    }
    out += part;
    return located;
  });
}

KVRET NTFS_ATTRIBUTE::ReadSpan(uint64_t offset, void* buffer, uint32_t count,
                               NTFS_DISK_SPANS* spans) {
  if (spans != nullptr) *spans = NTFS_DISK_SPANS{};
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  // The direct path works in whole sectors from the encoded runs. Resident values, pending run
  // changes and unaligned requests go through Read, which reports no spans.
  if (!(flags_ & NA_NON_RESIDENT) || (flags_ & NA_RUNS_CHANGED) || offset % NTFS_SECTOR != 0 ||
      count % NTFS_SECTOR != 0)
    return Read(offset, buffer, count);
  if (spans != nullptr) spans->complete = true;
  NTFS_VOLUME* volume = frs_->volume_;
  if (!volume->IsLoaded()) return ERR_NTFS_NOT_LOADED;
  const uint32_t spc = volume->sectorsPerCluster_;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The sectors that follow each other on the disk, not read yet.
  uint32_t first = 0, sectors = 0;
  uint8_t* into = nullptr;
  // Clearing the counter makes a second call without new sectors do nothing. The span is recorded
  // even if its read fails.
  auto flush = [&]() {
    const KVRET read = sectors != 0 ? volume->ReadSectors(first, into, sectors) : KV_OK;
    if (sectors != 0 && spans != nullptr) spans->Add(first, sectors);
    sectors = 0;
    return read;
  };
  KVRET ret = WalkClusters(offset, count, [&](KVRET located, uint32_t lcn, uint32_t within,
                                              uint32_t part) {
    if (located == ERR_NTFS_NOT_REAL_RUN) {
      // The pending sectors must be read before the gap. Otherwise, if sectors 800 to 807 were
      // pending and 808 followed the sparse part, they would be joined and 808 would land in the
      // place of the zeros.
      located = flush();
      std::memset(out, 0, part);   // a sparse run reads as zeros
      // The spans no longer describe all of the bytes, as the zeros come from no sector.
      if (spans != nullptr) spans->complete = false;
    } else if (located == KV_OK && lcn >= volume->totalClusters_) {
      located = ERR_NTFS_CLUSTER_BEYOND_END;
    } else if (located == KV_OK) {
      // With 8 sectors per cluster, LCN 100 and an offset of two sectors give sector 802.
      const uint32_t sector = lcn * spc + within / NTFS_SECTOR;
      if (sectors != 0 && first + sectors == sector) {
        sectors += part / NTFS_SECTOR;
      } else {
        located = flush();
        first = sector;
        sectors = part / NTFS_SECTOR;
        into = out;
      }
    }
    out += part;
    return located;
  });
  // The last group is still pending when the walk ends, and it is read even after a failure. An
  // error from the walk takes precedence over one from this read.
  const KVRET last = flush();
  return ret != KV_OK ? ret : last;
}

KVRET NTFS_ATTRIBUTE::Write(uint64_t offset, const void* bytes, uint32_t count) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  if (!(flags_ & NA_NON_RESIDENT)) {
    uint32_t length = 0;
    uint8_t* value = GetResidentValue(&length);
    // A resident value can only be replaced whole and at its present length; SetResidentValue is
    // the way to change the length.
    if (count != length || offset != 0) return ERR_BAD_ARGUMENT;
    std::memcpy(value, in, count);
    MarkModified();
    return KV_OK;
  }
  NTFS_VOLUME* volume = frs_->volume_;
  const uint32_t clusterSize = volume->clusterSize_;
  return WalkClusters(offset, count, [&](KVRET located, uint32_t lcn, uint32_t within,
                                         uint32_t part) {
    // A sparse run ends the write with its error, since no clusters are allocated here. Parts
    // before it have already been stored.
    if (located != KV_OK) return located;
    uint8_t* data = nullptr;
    uint32_t slot = 0;
    // A cluster replaced whole is not read first.
    KVRET ret = volume->LoadCluster(lcn, !(within == 0 && part == clusterSize), &data, &slot);
    if (ret != KV_OK) return ret;
    std::memcpy(data + within, in, part);
    in += part;
    return volume->StoreCluster(slot);
  });
}

// Index blocks are addressed in clusters, or in units of 512 bytes when a cluster is larger than
// 4096. VCN 8 is byte 32768 with clusters of 4096 but byte 4096 with clusters of 8192.
uint64_t NTFS_ATTRIBUTE::IndexVcnToOffset(uint32_t vcn) const {
  const uint32_t cluster = frs_->volume_->clusterSize_;
  return uint64_t{vcn} * (cluster > kLargestIndexCluster ? kLargeClusterIndexUnit : cluster);
}

KVRET NTFS_ATTRIBUTE::ReadIndexBlock(uint32_t vcn, uint32_t size, uint8_t* buffer) {
  if (size < NTFS_SECTOR || size % NTFS_SECTOR != 0) return ERR_BAD_ARGUMENT;
  KVRET ret = Read(IndexVcnToOffset(vcn), buffer, size);
  if (ret != KV_OK) return ret;
  if (NtfsGet32(buffer) != NTFS_MAGIC_INDX) return ERR_NTFS_BAD_INDEX_MAGIC;
  // The update sequence array holds its own number plus one entry per sector, so a block of 8
  // sectors must state 9.
  if (NtfsGet16(buffer + NTFS_MS_USA_OFFSET) != NTFS_INDX_USA ||
      NtfsGet16(buffer + NTFS_MS_USA_COUNT) != size / NTFS_SECTOR + 1)
    return ERR_NTFS_BAD_USN;
  // Puts back the true last bytes of each sector, which the stored form replaces with the sequence
  // number to reveal a partly written block.
  return NtfsUnfix(buffer, size, NTFS_INDX_USA, static_cast<uint16_t>(size / NTFS_SECTOR + 1));
}

KVRET NTFS_ATTRIBUTE::WriteIndexBlock(uint32_t size, uint64_t offset, uint8_t* buffer) {
  if (size < NTFS_SECTOR || size % NTFS_SECTOR != 0) return ERR_BAD_ARGUMENT;
  if (NtfsGet32(buffer) != NTFS_MAGIC_INDX) return ERR_NTFS_BAD_INDEX_MAGIC;
  const uint16_t count = static_cast<uint16_t>(size / NTFS_SECTOR + 1);
  // The buffer is changed in place for the write and restored afterwards, also when the write
  // fails, so the caller can go on using the block.
  NtfsFix(buffer, NTFS_INDX_USA, count);
  KVRET ret = Write(offset, buffer, size);
  NtfsUnfix(buffer, size, NTFS_INDX_USA, count);
  return ret;
}

KVRET NTFS_ATTRIBUTE::ReadRestartPage(uint32_t page, uint8_t* buffer) {
  // Pages have a fixed size, so the page number gives the offset directly. The checks that follow
  // match those for an index block, with the signature and array position of a restart page.
  KVRET ret = Read(uint64_t{page} * NTFS_RESTART_PAGE, buffer, NTFS_RESTART_PAGE);
  if (ret != KV_OK) return ret;
  if (NtfsGet32(buffer) != NTFS_MAGIC_RSTR) return ERR_NTFS_BAD_RESTART_MAGIC;
  constexpr uint16_t kCount = NTFS_RESTART_PAGE / NTFS_SECTOR + 1;
  if (NtfsGet16(buffer + NTFS_MS_USA_OFFSET) != NTFS_RSTR_USA ||
      NtfsGet16(buffer + NTFS_MS_USA_COUNT) != kCount)
    return ERR_NTFS_BAD_USN;
  return NtfsUnfix(buffer, NTFS_RESTART_PAGE, NTFS_RSTR_USA, kCount);
}
