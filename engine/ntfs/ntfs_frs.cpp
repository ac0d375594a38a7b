// NTFS_FRS: one file record segment held open through the volume's record table.
#include <cstring>
#include <ctime>
#include <new>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvmem.h"
#include "engine/ntfs/ntfsvol.h"

namespace {
// Open stores this in tag_ as its last step and Close sets tag_ back to 0, so a non-zero tag_
// marks a record that was opened completely. Open tests it to decide whether an earlier record
// must be closed first.
constexpr uint32_t kTagFrs = 0x5F535246;    // "FRS_"
// ReleaseAttribute compares the tag of an attribute with this before it touches the reference
// count.
constexpr uint32_t kTagAttr = 0x52545441;   // "ATTR"
constexpr uint32_t kSystemFileAttributes = 6;   // hidden, system
constexpr uint8_t kNameSpaceDosWin32 = 3;
// A parent reference is a record number plus a sequence number. InitSystemFile writes FRS_ROOT for
// both halves.
constexpr uint32_t kSystemParentSequence = FRS_ROOT;

// Self-relative security descriptors of the system files.
constexpr uint8_t kSidAdmins[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
constexpr uint8_t kSidSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
constexpr uint8_t kSidEveryone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr uint8_t kSdRevision = 1;
constexpr uint16_t kSdControl = 0x8004;
constexpr uint32_t kSdHeader = 20;
constexpr uint8_t kAclRevision = 2;
constexpr uint32_t kAclHeader = 8;
constexpr uint32_t kAceHeader = 8;
constexpr uint32_t kMaskSystemRead = 0x120089;
constexpr uint32_t kMaskSystemWrite = 0x12019F;
constexpr uint32_t kMaskEveryone = 0x1F01FF;
constexpr uint8_t kInheritBoth = 3;

// One access entry while a descriptor is being put together. `sid` points at one of the constant
// arrays above and is not owned; the bytes are copied into the descriptor later.
struct Ace {
  const uint8_t* sid;
  uint32_t sidSize;
  uint32_t mask;
  uint8_t flags;
};

// Builds the descriptor of a security kind into `out` (104 bytes at most); its size.
uint32_t BuildSecurity(uint32_t kind, uint8_t* out) {
  Ace aces[2];
  uint32_t count = 0;
  if (kind == 3) {
    aces[count++] = Ace{kSidEveryone, sizeof kSidEveryone, kMaskEveryone, kInheritBoth};
  } else {
    // Kind 1 gets the read mask, and any kind other than 1 and 3 falls through to the write mask.
    // The system and the administrators get the same rights.
    const uint32_t mask = kind == 1 ? kMaskSystemRead : kMaskSystemWrite;
    aces[count++] = Ace{kSidSystem, sizeof kSidSystem, mask, 0};
    aces[count++] = Ace{kSidAdmins, sizeof kSidAdmins, mask, 0};
  }
  // The entries are written first, behind the space for both headers, because the size of the list
  // and the place of the owner follow from them. For kind 1 they start at 28 and take 20 and 24
  // bytes, so the list ends at 72: its size is 52, the owner SID is at 72, the group SID at 88 and
  // the total is 104.
  uint32_t at = kSdHeader + kAclHeader;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = kAceHeader + aces[i].sidSize;
    out[at] = 0;   // access allowed
    out[at + 1] = aces[i].flags;
    NtfsPut16(out + at + 2, static_cast<uint16_t>(size));
    NtfsPut32(out + at + 4, aces[i].mask);
    std::memcpy(out + at + kAceHeader, aces[i].sid, aces[i].sidSize);
    at += size;
  }
  const uint32_t aclSize = at - kSdHeader;
  out[kSdHeader] = kAclRevision;
  out[kSdHeader + 1] = 0;
  NtfsPut16(out + kSdHeader + 2, static_cast<uint16_t>(aclSize));
  NtfsPut16(out + kSdHeader + 4, static_cast<uint16_t>(count));
  NtfsPut16(out + kSdHeader + 6, 0);
  const uint32_t owner = at;
  std::memcpy(out + owner, kSidAdmins, sizeof kSidAdmins);
  const uint32_t group = owner + sizeof kSidAdmins;
  std::memcpy(out + group, kSidAdmins, sizeof kSidAdmins);
  out[0] = kSdRevision;
  out[1] = 0;
  NtfsPut16(out + 2, kSdControl);
  NtfsPut32(out + 4, owner);
  NtfsPut32(out + 8, group);
  // A zero offset here means the descriptor has no system (audit) list. The next field points at
  // the access list, straight behind the header.
  NtfsPut32(out + 12, 0);
  NtfsPut32(out + 16, kSdHeader);
  return group + sizeof kSidAdmins;
}

uint64_t NowNt() {
  uint64_t t = 0;
  UnixTimeToNtTime(static_cast<uint32_t>(std::time(nullptr)), &t);
  return t;
}

// Copies the name of an attribute record and gives its length in characters. The length is a
// single byte, so it is 255 at most, and the callers pass arrays of 256. Nothing is checked
// against the end of the record here, so the record must have sound offsets already. The result is
// true in all cases.
bool NameOf(const uint8_t* record, char16_t* out, uint32_t* length) {
  *length = record[ATTR_NAME_LENGTH];
  NtfsCopyName(record + NtfsGet16(record + ATTR_NAME_OFFSET), *length, out);
  return true;
}
}  // namespace

// Security descriptor sizes of the three kinds, as the descriptors are built.
static_assert(kSdHeader + kAclHeader + 2 * kAceHeader + 12 + 16 + 32 == 104, "kinds 1 and 2");
// The larger sum, 104, is also the size of the `sd` array in InitSystemFile. A longer SID or one
// more access entry means changing that array together with these two checks.
static_assert(kSdHeader + kAclHeader + kAceHeader + 12 + 32 == 80, "kind 3");

// The result of Close is dropped here, so a caller who wants to see an error has to call Close
// first. Neither of them calls Write: changes that exist only in the buffer go away with it.
NTFS_FRS::~NTFS_FRS() { Close(); }

// Gives 0 while there is no buffer. The value goes into the list entries that name this record,
// and Validate compares it with the base reference of an extension record.
uint16_t NTFS_FRS::Sequence() const {
  return buffer_ != nullptr ? NtfsGet16(buffer_ + FRS_SEQUENCE) : 0;
}

// Counts occupied slots, not references: an attribute that two callers got through GetAttribute
// shares one object and counts once.
uint32_t NTFS_FRS::OpenAttributes() const {
  uint32_t n = 0;
  for (NTFS_ATTRIBUTE* a : attributes_) n += a != nullptr;
  return n;
}

// The low byte of `mode` chooses where the record comes from: a fresh empty one, a fresh system
// file, or a read from the volume. FRS_MODE_EXTENSION_OK is tested on the whole value. The two
// fresh kinds exist only in memory until Write is called. After the source is settled, a loaded
// record is validated and the object takes a slot in the volume's table.
KVRET NTFS_FRS::Open(NTFS_VOLUME* volume, uint32_t number, uint32_t mode) {
  // Opening again closes the earlier record, which deletes its attribute objects, so pointers a
  // caller still holds to them are no longer valid.
  if (tag_ != 0) Close();
  if (volume == nullptr || !volume->IsLoaded()) return ERR_NTFS_NOT_LOADED;
  const uint32_t kind = mode & 0xFF;
  if (kind < FRS_MODE_NEW || kind > FRS_MODE_READ_IN_USE) return ERR_NTFS_BAD_MODE;
  volume_ = volume;
  const uint32_t size = volume->recordSize_;
  if (buffer_ == nullptr) {
    if (kvGetMemory(static_cast<int32_t>(size), &buffer_) != KV_OK) return ERR_NO_MEMORY;
    std::memset(buffer_, 0, size);
  }
  number_ = number;
  KVRET ret = KV_OK;
  if (kind == FRS_MODE_NEW) {
    // NF_LOADED is set although nothing was read: the attribute walks and MakeRoom refuse to work
    // without it. InitRecord gets flags 0, so the new record is not yet marked as in use.
    flags_ = NF_BUFFER | NF_LOADED;
    ret = InitRecord(buffer_, 0);
  } else if (kind == FRS_MODE_SYSTEM) {
    flags_ = NF_BUFFER | NF_LOADED;
    uint32_t nameLength = 0;
    const char16_t* name = u"";
    uint32_t security = 3;
    uint64_t allocated = 0;
    // A number past the table keeps the defaults: security kind 3, zero sizes and an empty name,
    // which makes InitSystemFile leave out the file name attribute.
    if (number < FRS_SYSTEM_COUNT) {
      const NTFS_SYSTEM_FILE& row = kNtfsSystemFiles[number];
      nameLength = row.nameLength;
      name = row.name;
      security = row.securityKind;
      // For these two files the table counts records, not bytes: an initialSize of 4 with records
      // of 1024 bytes gives 4096.
      if (number == FRS_MFT || number == FRS_MFTMIRR)
        allocated = uint64_t{row.initialSize} * size;
      else if (number == FRS_BITMAP)
        allocated = NtfsUp64(volume->totalClusters_);
      else
        allocated = row.initialSize;
    }
    const uint64_t data = (number == FRS_MFT || number == FRS_MFTMIRR)
                              ? allocated
                              : volume->AlignToCluster(allocated);
    ret = InitSystemFile(nameLength, name, allocated, data, security);
  } else {
    ret = volume->ReadFrs(number, buffer_, false);
    if (ret == KV_OK) {
      const bool magic = NtfsGet32(buffer_ + FRS_MAGIC) == NTFS_MAGIC_FILE;
      // The flags word means something only in a record that carries the FILE magic, so a record
      // without it counts as not in use.
      const bool inUse = magic && (NtfsGet16(buffer_ + FRS_FLAGS) & FRS_FLAG_IN_USE);
      if (inUse) flags_ = NF_BUFFER | NF_LOADED | NF_IN_USE;
      else if (kind == FRS_MODE_READ) flags_ = NF_BUFFER;
      else ret = ERR_NTFS_BAD_FILE_MAGIC;
    }
  }
  if (ret == KV_OK && (flags_ & NF_LOADED)) {
    // This also loads the attribute list if the record has one, so the list functions work as soon
    // as Open returns.
    ret = Validate(buffer_, false, true);
    // A base record other than 0 means this is an extension of another file. It is refused unless
    // the caller allowed it; NF_EXTENSION then keeps OpenNextAttribute and FreeExtensionRecords
    // away from lists.
    if (ret == KV_OK && NtfsGet32(buffer_ + FRS_BASE_RECORD) != 0) {
      if (mode & FRS_MODE_EXTENSION_OK) flags_ |= NF_EXTENSION;
      else ret = ERR_NTFS_EXTENSION_RECORD;
    }
  }
  if (ret == KV_OK) {
    // The error is set in advance and cleared when a free slot turns up, so a full table ends in
    // ERR_NTFS_RECORD_SLOTS.
    ret = ERR_NTFS_RECORD_SLOTS;
    for (NTFS_FRS*& slot : volume->records_) {
      if (slot == nullptr) {
        slot = this;
        ret = KV_OK;
        break;
      }
    }
  }
  if (ret != KV_OK) {
    // Close undoes whatever was reached: buffer, list copy, open attributes and slot. Its own
    // result is ignored so that the caller sees the error that stopped the open.
    Close();
    return ret;
  }
  tag_ = kTagFrs;
  refs_ = 0;
  return KV_OK;
}

// Carries on after an error and returns the first one, so everything is released in any case.
// Attributes are deleted whatever their reference count is. They go before the buffer because they
// refer to places in it. Calling it again does no harm, since the pointers and flags are reset.
KVRET NTFS_FRS::Close() {
  KVRET first = KV_OK;
  for (NTFS_ATTRIBUTE*& a : attributes_) {
    if (a == nullptr) continue;
    NTFS_ATTRIBUTE* gone = a;
    // The slot is emptied before the attribute is closed, so a walk over attributes_ during that
    // call does not meet an object that is going away.
    a = nullptr;
    KVRET r = gone->Close();
    if (first == KV_OK) first = r;
    delete gone;
  }
  if (volume_ != nullptr)
    for (NTFS_FRS*& slot : volume_->records_)
      if (slot == this) slot = nullptr;
  // A resident list is a pointer into buffer_ and must not be freed by itself; only the separate
  // copy marked by NF_LIST_OWNED is.
  if ((flags_ & NF_LIST_OWNED) && listValue_ != nullptr) kvFreeMemory(&listValue_);
  listValue_ = nullptr;
  listLength_ = 0;
  listRecord_ = 0;
  delete runList_;
  runList_ = nullptr;
  if (buffer_ != nullptr) kvFreeMemory(&buffer_);
  flags_ = 0;
  tag_ = 0;
  return first;
}

// Writes the extension segments first and the base record last. If an attribute or a segment
// fails, the method stops there and the base record is not written. It needs just NF_BUFFER, so it
// also works for a record that was opened without being in use.
KVRET NTFS_FRS::Write() {
  if (!(flags_ & NF_BUFFER)) return ERR_NTFS_NOT_LOADED;
  for (NTFS_ATTRIBUTE* a : attributes_) {
    if (a == nullptr) continue;
    KVRET ret = KV_OK;
    // Changed runs have to be encoded into the record image before that image is written, both for
    // segments here and for the base record below.
    if (a->flags_ & NA_RUNS_CHANGED) ret = a->EncodeRuns();
    if (ret == KV_OK && (a->flags_ & NA_OWN_SEGMENT) && (a->flags_ & NA_MODIFIED)) {
      ret = volume_->WriteFrs(nullptr, a->segmentNumber_, a->segment_);
      // Cleared after a successful write, so a segment that failed is still marked and is written
      // again by the next Write.
      if (ret == KV_OK) a->flags_ &= ~NA_MODIFIED;
    }
    if (ret != KV_OK) return ret;
  }
  KVRET ret = volume_->WriteFrs(this, number_, buffer_);
  if (ret != KV_OK) return ret;
  flags_ &= ~NF_CHANGED;
  // Clusters a relocation left behind may be handed out now that no record names them.
  volume_->ReleasePendingFree();
  return KV_OK;
}

// ---- Attribute walks --------------------------------------------------------------------------

KVRET NTFS_FRS::FirstAttribute(uint32_t* attribute) {
  // Attribute positions are byte offsets from the start of the record buffer, so they stay
  // meaningful only until a record in front of them grows, shrinks or goes.
  if (!(flags_ & NF_LOADED)) return ERR_NTFS_NOT_LOADED;
  const uint32_t first = NtfsGet16(buffer_ + FRS_FIRST_ATTRIBUTE);
  if (first == 0 || NtfsGet32(buffer_ + FRS_BYTES_IN_USE) > volume_->recordSize_ ||
      first + ATTR_RESIDENT_HEADER > volume_->recordSize_)
    return ERR_NTFS_BAD_POSITION;
  // An empty record has the end marker in first place. ERR_NTFS_ATTRIBUTE_MISSING is the normal
  // end of a walk, as opposed to ERR_NTFS_BAD_POSITION for a damaged record, and callers rely on
  // the difference.
  if (NtfsGet32(buffer_ + first) == FRS_END_MARKER) return ERR_NTFS_ATTRIBUTE_MISSING;
  *attribute = first;
  return KV_OK;
}

// Steps by the length stored in the current record. `attribute` changes on success alone, so after
// an error it still names the last good record.
KVRET NTFS_FRS::NextAttribute(uint32_t* attribute) {
  if (!(flags_ & NF_LOADED)) return ERR_NTFS_NOT_LOADED;
  const uint32_t length = NtfsGet32(buffer_ + *attribute + ATTR_LENGTH);
  const uint32_t next = *attribute + length;
  // A length of 0 would keep the walk in one place for ever. The room is tested in two steps: four
  // bytes for a possible end marker first, and a whole header once it is known that another
  // attribute follows.
  if (length == 0 || next + 4 > volume_->recordSize_) return ERR_NTFS_BAD_POSITION;
  if (NtfsGet32(buffer_ + next) == FRS_END_MARKER) return ERR_NTFS_ATTRIBUTE_MISSING;
  if (next + ATTR_RESIDENT_HEADER > volume_->recordSize_) return ERR_NTFS_BAD_POSITION;
  *attribute = next;
  return KV_OK;
}

// Counts from 0 and walks from the start on each call. That is slower than keeping an offset, but
// a count survives when records are moved between two calls.
KVRET NTFS_FRS::NthAttribute(uint32_t n, uint32_t* attribute) {
  KVRET ret = FirstAttribute(attribute);
  for (uint32_t i = 0; ret == KV_OK && i < n; ++i) ret = NextAttribute(attribute);
  return ret;
}

KVRET NTFS_FRS::FirstListEntry(uint32_t* entry) {
  if (!(flags_ & NF_LIST)) return ERR_NTFS_NO_ATTRIBUTE_LIST;
  // Entries are named by their offset in listValue_. A list too short for one entry header counts
  // as empty, not as damaged.
  if (listLength_ < ALE_HEADER) return ERR_NTFS_ATTRIBUTE_MISSING;
  *entry = 0;
  return KV_OK;
}

KVRET NTFS_FRS::NextListEntry(uint32_t* entry) {
  if (!(flags_ & NF_LIST)) return ERR_NTFS_NO_ATTRIBUTE_LIST;
  if (*entry + ALE_HEADER > listLength_) return ERR_NTFS_BAD_POSITION;
  const uint32_t length = NtfsGet16(listValue_ + *entry + ALE_LENGTH);
  if (length < ALE_HEADER) return ERR_NTFS_BAD_POSITION;
  const uint32_t next = *entry + length;
  // The list has no end marker as a record has: its end is where listLength_ is reached. A
  // remainder too short for a header is reported as damage by the next test.
  if (next >= listLength_) return ERR_NTFS_ATTRIBUTE_MISSING;
  if (next + ALE_HEADER > listLength_) return ERR_NTFS_BAD_POSITION;
  *entry = next;
  return KV_OK;
}

KVRET NTFS_FRS::NthListEntry(uint32_t n, uint32_t* entry) {
  KVRET ret = FirstListEntry(entry);
  for (uint32_t i = 0; ret == KV_OK && i < n; ++i) ret = NextListEntry(entry);
  return ret;
}

KVRET NTFS_FRS::FindListEntry(uint32_t type, uint32_t nameLength, const char16_t* name,
                              uint32_t instance, uint32_t vcn, uint32_t* entry) {
  // Chooses, among the entries with this type, name and instance, the one with the greatest lowest
  // VCN that is not above `vcn`: the piece of a split attribute that covers it. With pieces
  // starting at 0, 100 and 250, VCN 120 gives the entry for 100 and VCN 300 the one for 250.
  uint32_t e = 0;
  KVRET ret = FirstListEntry(&e);
  bool found = false;
  uint64_t best = 0;
  char16_t entryName[256];
  while (ret == KV_OK) {
    const uint8_t* p = listValue_ + e;
    const uint32_t n = p[ALE_NAME_LENGTH];
    // The last condition makes sure the name lies inside its entry before it is copied.
    if (NtfsGet32(p + ALE_TYPE) == type && n == nameLength &&
        p[ALE_NAME_OFFSET] + 2u * n <= NtfsGet16(p + ALE_LENGTH)) {
      NtfsCopyName(p + p[ALE_NAME_OFFSET], n, entryName);
      const uint64_t lowest = NtfsGet64(p + ALE_LOWEST_VCN);
      if (NtfsCompareNames(entryName, n, name, nameLength) == 0 &&
          (instance == NA_ANY_INSTANCE || NtfsGet16(p + ALE_INSTANCE) == instance) &&
          lowest <= vcn && (!found || lowest > best)) {
        found = true;
        best = lowest;
        *entry = e;
      }
    }
    ret = NextListEntry(&e);
  }
  // The walk must have reached the regular end of the list. Any other error wins over a match
  // found before it, and `entry` may have been set by then, so callers must look at the result
  // first.
  if (ret != ERR_NTFS_ATTRIBUTE_MISSING) return ret;
  return found ? KV_OK : ERR_NTFS_ATTRIBUTE_MISSING;
}

// Finds the attribute record that a list entry stands for. It takes the buffer as a parameter and
// uses no member, so it works on the image of an extension record as well as on the base record.
KVRET NTFS_FRS::FindAttributeForEntry(const uint8_t* buffer, const uint8_t* entry,
                                      uint32_t* attribute) {
  uint32_t at = NtfsGet16(buffer + FRS_FIRST_ATTRIBUTE);
  const uint32_t used = NtfsGet32(buffer + FRS_BYTES_IN_USE);
  char16_t a[256], b[256];
  const uint32_t n = entry[ALE_NAME_LENGTH];
  NtfsCopyName(entry + entry[ALE_NAME_OFFSET], n, b);
  while (at + ATTR_RESIDENT_HEADER <= used && NtfsGet32(buffer + at) != FRS_END_MARKER) {
    const uint8_t* r = buffer + at;
    const uint32_t length = NtfsGet32(r + ATTR_LENGTH);
    if (length == 0) break;
    uint32_t rn = 0;
    NameOf(r, a, &rn);
    // Type, name and instance must agree. The lowest VCN is compared for non-resident records
    // alone, because a resident one has no such field.
    if (NtfsGet32(r + ATTR_TYPE) == NtfsGet32(entry + ALE_TYPE) &&
        NtfsCompareNames(a, rn, b, n) == 0 &&
        NtfsGet16(r + ATTR_INSTANCE) == NtfsGet16(entry + ALE_INSTANCE) &&
        (r[ATTR_NON_RESIDENT] == 0 ||
         NtfsGet64(r + ATTR_LOWEST_VCN) == NtfsGet64(entry + ALE_LOWEST_VCN))) {
      *attribute = at;
      return KV_OK;
    }
    at += length;
  }
  // The list names an attribute that the record does not contain, so the two contradict each
  // other.
  return ERR_NTFS_EXTERNAL_MISMATCH;
}

// ---- Attributes of the record ---------------------------------------------------------------------

KVRET NTFS_FRS::GetAttribute(uint32_t mode, uint32_t type, uint32_t nameLength,
                             const char16_t* name, uint32_t instance, uint32_t create,
                             NTFS_ATTRIBUTE** attribute) {
  *attribute = nullptr;
  // An attribute that is already open is shared: the caller gets the same object with one more
  // reference, so all holders see one state. With `create` set the search is skipped and a new
  // object is made.
  if (!create) {
    for (NTFS_ATTRIBUTE* a : attributes_) {
      if (a != nullptr && a->Matches(type, nameLength, name, instance)) {
        // The error tells what the attribute is, not what was asked: a request for a non-resident
        // one that meets a resident one gives ERR_NTFS_RESIDENT.
        if (mode != NA_MODE_EITHER &&
            ((mode & NA_MODE_NON_RESIDENT) != 0) != ((a->flags_ & NA_NON_RESIDENT) != 0))
          return (mode & NA_MODE_NON_RESIDENT) ? ERR_NTFS_RESIDENT : ERR_NTFS_NON_RESIDENT;
        ++a->refs_;
        *attribute = a;
        return KV_OK;
      }
    }
  }
  NTFS_ATTRIBUTE* made = new (std::nothrow) NTFS_ATTRIBUTE;
  if (made == nullptr) return ERR_NO_MEMORY;
  KVRET ret = made->Open(this, mode, type, nameLength, name, instance, create);
  if (ret != KV_OK) {
    delete made;
    return ret;
  }
  // The first reference belongs to the caller, who gives it back through ReleaseAttribute and does
  // not delete the object.
  made->refs_ = 1;
  *attribute = made;
  return KV_OK;
}

// Passes the instance number along with type and name, so that of two attributes with the same
// type and name the one in `record` is opened.
KVRET NTFS_FRS::GetAttributeForRecord(const uint8_t* record, NTFS_ATTRIBUTE** attribute) {
  char16_t name[256];
  uint32_t n = 0;
  NameOf(record, name, &n);
  return GetAttribute(NA_MODE_EITHER, NtfsGet32(record + ATTR_TYPE), n, name,
                      NtfsGet16(record + ATTR_INSTANCE), 0, attribute);
}

KVRET NTFS_FRS::GetAttributeForEntry(const uint8_t* entry, NTFS_ATTRIBUTE** attribute) {
  char16_t name[256];
  const uint32_t n = entry[ALE_NAME_LENGTH];
  NtfsCopyName(entry + entry[ALE_NAME_OFFSET], n, name);
  return GetAttribute(NA_MODE_EITHER, NtfsGet32(entry + ALE_TYPE), n, name,
                      NtfsGet16(entry + ALE_INSTANCE), 0, attribute);
}

// Walks the attributes of the whole file, one per call. The caller starts with `position` at 0,
// passes it back unchanged, and releases each attribute it gets; type 0 accepts all types. With
// three records in the buffer, positions 0 to 2 serve them, position 3 finds the end and jumps to
// 0x10000, which is the first list entry. ERR_NTFS_ATTRIBUTE_MISSING marks the end.
KVRET NTFS_FRS::OpenNextAttribute(uint32_t type, uint32_t* position, NTFS_ATTRIBUTE** attribute) {
  // Positions below kListPositions count the attribute records of the buffer, the others the
  // entries of the attribute list.
  constexpr uint32_t kListPositions = 0x10000;
  *attribute = nullptr;
  if (!(flags_ & NF_LOADED)) return ERR_NTFS_NOT_LOADED;
  for (;;) {
    const uint32_t p = *position;
    if (p < kListPositions) {
      uint32_t at = 0;
      KVRET ret = NthAttribute(p, &at);
      if (ret == ERR_NTFS_ATTRIBUTE_MISSING) {
        *position = kListPositions;
        continue;
      }
      if (ret != KV_OK) return ret;
      *position = p + 1;
      const uint8_t* r = buffer_ + at;
      // A record whose lowest VCN is not 0 continues an attribute that starts elsewhere. It is
      // passed over so that a split attribute is reported once, by its first piece.
      if ((type != 0 && NtfsGet32(r + ATTR_TYPE) != type) ||
          (r[ATTR_NON_RESIDENT] != 0 && NtfsGet64(r + ATTR_LOWEST_VCN) != 0))
        continue;
      return GetAttributeForRecord(r, attribute);
    }
    if (!(flags_ & NF_LIST) || (flags_ & NF_EXTENSION)) return ERR_NTFS_ATTRIBUTE_MISSING;
    uint32_t entry = 0;
    KVRET ret = NthListEntry(p - kListPositions, &entry);
    if (ret != KV_OK) return ret;
    *position = p + 1;
    const uint8_t* e = listValue_ + entry;
    // Entries that name this record were already served from the buffer in the first half of the
    // walk, and later pieces are skipped as above.
    if ((type != 0 && NtfsGet32(e + ALE_TYPE) != type) || NtfsGet32(e + ALE_SEGMENT) == number_ ||
        NtfsGet64(e + ALE_LOWEST_VCN) != 0)
      continue;
    return GetAttributeForEntry(e, attribute);
  }
}

// Drops one reference and closes and deletes the attribute with the last one. The caller's pointer
// is cleared even when an error is returned. A null holder or an empty one is accepted and does
// nothing.
KVRET NTFS_FRS::ReleaseAttribute(NTFS_ATTRIBUTE** holder) {
  if (holder == nullptr || *holder == nullptr) return KV_OK;
  NTFS_ATTRIBUTE* a = *holder;
  *holder = nullptr;
  bool ours = false;
  // The pointer is looked up in the slots before anything is read through it, so one that is no
  // longer open here gives ERR_BAD_ARGUMENT instead of a read from freed memory.
  for (NTFS_ATTRIBUTE* slot : attributes_) ours = ours || slot == a;
  if (!ours || a->tag_ != kTagAttr || a->refs_ == 0) return ERR_BAD_ARGUMENT;
  if (--a->refs_ != 0) return KV_OK;
  KVRET ret = a->Close();
  delete a;
  return ret;
}

// Keeps the pointer and not the bytes, so `value` must stay valid until the preset has been used.
void NTFS_FRS::SetNewValue(uint32_t length, const uint8_t* value) {
  presetLength_ = length;
  presetValue_ = value;
}

// Makes an empty record: header, end marker and nothing between. The sequence starts at 1, and the
// next instance number is 0 through the memset.
KVRET NTFS_FRS::InitRecord(uint8_t* buffer, uint16_t flags) {
  const uint32_t size = volume_->recordSize_;
  std::memset(buffer, 0, size);
  // The update sequence array holds the sequence number itself and one saved word for each sector,
  // so a record of two sectors needs three.
  const uint16_t count = static_cast<uint16_t>(volume_->recordSectors_ + 1);
  NtfsPut32(buffer + FRS_MAGIC, NTFS_MAGIC_FILE);
  NtfsPut16(buffer + FRS_USA_OFFSET, NTFS_FRS_USA);
  NtfsPut16(buffer + FRS_USA_COUNT, count);
  NtfsPut16(buffer + FRS_SEQUENCE, 1);
  // Validate works out this offset again from the count and refuses any other value, so both must
  // use the same function.
  const uint32_t first = FrsFirstAttributeOffset(count);
  NtfsPut16(buffer + FRS_FIRST_ATTRIBUTE, static_cast<uint16_t>(first));
  NtfsPut32(buffer + first, FRS_END_MARKER);
  // The bytes in use include the end marker. MakeRoom and Validate count on that.
  NtfsPut32(buffer + FRS_BYTES_IN_USE, first + FRS_END_SIZE);
  NtfsPut16(buffer + FRS_FLAGS, flags);
  NtfsPut32(buffer + FRS_BYTES_ALLOCATED, size);
  return KV_OK;
}

KVRET NTFS_FRS::InitSystemFile(uint32_t nameLength, const char16_t* name, uint64_t allocated,
                               uint64_t data, uint32_t securityKind) {
  // Resets the record and then adds standard information, file name and security descriptor.
  // Instance numbers follow the order of the calls, so with a name they are 0, 1 and 2. The first
  // error ends the work and is returned.
  InitRecord(buffer_, FRS_FLAG_IN_USE);
  const uint64_t now = NowNt();
  uint8_t info[STDINFO_SIZE] = {};
  for (int i = 0; i < 4; ++i) NtfsPut64(info + 8 * i, now);
  NtfsPut32(info + STDINFO_ATTRIBUTES, kSystemFileAttributes);
  KVRET ret = AddResidentAttribute(ATTR_STANDARD_INFORMATION, 0, nullptr, STDINFO_SIZE, info,
                                   nullptr);
  if (ret == KV_OK && nameLength != 0) {
    uint8_t fn[FILENAME_HEADER + 2 * 255] = {};
    NtfsPut32(fn + FILENAME_PARENT, FRS_ROOT);
    NtfsPut16(fn + FILENAME_PARENT_SEQUENCE, kSystemParentSequence);
    for (int i = 0; i < 4; ++i) NtfsPut64(fn + FILENAME_TIMES + 8 * i, now);
    NtfsPut64(fn + FILENAME_ALLOCATED, allocated);
    NtfsPut64(fn + FILENAME_DATA, data);
    NtfsPut32(fn + FILENAME_ATTRIBUTES, kSystemFileAttributes);
    fn[FILENAME_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
    fn[FILENAME_NAME_SPACE] = kNameSpaceDosWin32;
    for (uint32_t i = 0; i < nameLength; ++i)
      NtfsPut16(fn + FILENAME_HEADER + 2 * i, static_cast<uint16_t>(name[i]));
    uint32_t at = 0;
    ret = AddResidentAttribute(ATTR_FILE_NAME, 0, nullptr, FILENAME_HEADER + 2 * nameLength, fn,
                               &at);
    // Marks the name as indexed, since a file name is also kept in the index of its directory. The
    // offset in `at` is good here because nothing has been inserted since.
    if (ret == KV_OK) buffer_[at + ATTR_INDEXED] = 1;
  }
  if (ret == KV_OK) {
    uint8_t sd[104];
    const uint32_t size = BuildSecurity(securityKind, sd);
    ret = AddResidentAttribute(ATTR_SECURITY_DESCRIPTOR, 0, nullptr, size, sd, nullptr);
  }
  return ret;
}

KVRET NTFS_FRS::MakeRoom(uint32_t type, uint32_t nameLength, const char16_t* name, uint32_t size,
                         uint32_t* place) {
  // Opens a zeroed gap of `size` bytes at the sorted place and returns its offset. It does not
  // change the bytes in use: both callers add `size` after filling in the header. Until then the
  // record is not consistent and must not be walked or validated.
  if (!(flags_ & NF_LOADED)) return ERR_NTFS_NOT_LOADED;
  const uint32_t used = NtfsGet32(buffer_ + FRS_BYTES_IN_USE);
  // Tested before anything moves, so after ERR_NTFS_DATA_TOO_BIG the record is as it was.
  // BuildAttributeList depends on that when it tries a second form.
  if (used + size > volume_->recordSize_) return ERR_NTFS_DATA_TOO_BIG;
  uint32_t at = NtfsGet16(buffer_ + FRS_FIRST_ATTRIBUTE);
  char16_t other[256];
  // Records are sorted by type and then by name. The loop stops at the first greater one, so a new
  // record goes behind those of equal type and name.
  while (at + 8 <= used && NtfsGet32(buffer_ + at) != FRS_END_MARKER) {
    const uint32_t t = NtfsGet32(buffer_ + at + ATTR_TYPE);
    if (t > type) break;
    if (t == type) {
      uint32_t n = 0;
      NameOf(buffer_ + at, other, &n);
      if (NtfsCompareNames(other, n, name, nameLength) > 0) break;
    }
    const uint32_t length = NtfsGet32(buffer_ + at + ATTR_LENGTH);
    if (length == 0) return ERR_NTFS_BAD_POSITION;
    at += length;
  }
  // The tail that moves includes the end marker. With 400 bytes in use, a place at 200 and a size
  // of 96, the 200 bytes from 200 move to 296.
  std::memmove(buffer_ + at + size, buffer_ + at, used - at);
  std::memset(buffer_ + at, 0, size);
  ShiftAttributePointers(buffer_, at, static_cast<int32_t>(size));
  *place = at;
  return KV_OK;
}

KVRET NTFS_FRS::AddResidentAttribute(uint32_t type, uint32_t nameLength, const char16_t* name,
                                     uint32_t valueLength, const uint8_t* value,
                                     uint32_t* record) {
  // The name follows the header and the value starts at the next multiple of 8. Three characters
  // take 6 bytes and are padded to 8. The whole record is rounded up too, as Validate asks for
  // lengths divisible by 8.
  const uint32_t valueOffset = ATTR_RESIDENT_HEADER + NtfsUp8(2 * nameLength);
  const uint32_t size = NtfsUp8(valueOffset + valueLength);
  uint32_t at = 0;
  KVRET ret = MakeRoom(type, nameLength, name, size, &at);
  if (ret != KV_OK) return ret;
  uint8_t* r = buffer_ + at;
  NtfsPut32(r + ATTR_TYPE, type);
  NtfsPut32(r + ATTR_LENGTH, size);
  r[ATTR_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
  NtfsPut16(r + ATTR_NAME_OFFSET, ATTR_RESIDENT_HEADER);
  // Each new attribute takes the counter and moves it on, which keeps every number below the
  // counter. Validate rejects a record where that is not so.
  const uint16_t instance = NtfsGet16(buffer_ + FRS_NEXT_INSTANCE);
  NtfsPut16(r + ATTR_INSTANCE, instance);
  NtfsPut16(buffer_ + FRS_NEXT_INSTANCE, static_cast<uint16_t>(instance + 1));
  NtfsPut32(r + ATTR_VALUE_LENGTH, valueLength);
  NtfsPut16(r + ATTR_VALUE_OFFSET, static_cast<uint16_t>(valueOffset));
  for (uint32_t i = 0; i < nameLength; ++i)
    NtfsPut16(r + ATTR_RESIDENT_HEADER + 2 * i, static_cast<uint16_t>(name[i]));
  // Without a value the bytes stay zero, as MakeRoom left them, and the stated length still
  // applies.
  if (value != nullptr && valueLength != 0) std::memcpy(r + valueOffset, value, valueLength);
  NtfsPut32(buffer_ + FRS_BYTES_IN_USE, NtfsGet32(buffer_ + FRS_BYTES_IN_USE) + size);
  if (type == ATTR_INDEX_ROOT)
    NtfsPut16(buffer_ + FRS_FLAGS, NtfsGet16(buffer_ + FRS_FLAGS) | FRS_FLAG_DIRECTORY);
  flags_ |= NF_CHANGED;
  // This offset is good until the next insertion, removal or resize in front of it.
  if (record != nullptr) *record = at;
  return KV_OK;
}

KVRET NTFS_FRS::AddNonResidentAttribute(uint8_t* buffer, uint32_t type, uint32_t nameLength,
                                        const char16_t* name, uint32_t* record) {
  // The buffer is a parameter, but insertion works on the base record only; a segment image is
  // refused.
  if (buffer != buffer_) return ERR_BAD_ARGUMENT;
  // Room for the header, the name and 8 bytes of mapping pairs at the end. With the 64-byte header
  // and a name of 3 characters, 78 rounds up to 80 and the pairs start at 72. The zero byte there
  // ends the pairs at once: the attribute has no clusters yet.
  const uint32_t size = NtfsUp8(ATTR_NON_RESIDENT_HEADER + 8 + 2 * nameLength);
  uint32_t at = 0;
  KVRET ret = MakeRoom(type, nameLength, name, size, &at);
  if (ret != KV_OK) return ret;
  uint8_t* r = buffer_ + at;
  NtfsPut32(r + ATTR_TYPE, type);
  NtfsPut32(r + ATTR_LENGTH, size);
  r[ATTR_NON_RESIDENT] = 1;
  r[ATTR_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
  NtfsPut16(r + ATTR_NAME_OFFSET, ATTR_NON_RESIDENT_HEADER);
  const uint16_t instance = NtfsGet16(buffer_ + FRS_NEXT_INSTANCE);
  NtfsPut16(r + ATTR_INSTANCE, instance);
  NtfsPut16(buffer_ + FRS_NEXT_INSTANCE, static_cast<uint16_t>(instance + 1));
  NtfsPut64(r + ATTR_LOWEST_VCN, 0);
  // All ones is -1, the highest VCN of an attribute without clusters: one less than the lowest, 0.
  NtfsPut64(r + ATTR_HIGHEST_VCN, ~uint64_t{0});
  NtfsPut16(r + ATTR_PAIRS_OFFSET, static_cast<uint16_t>(size - 8));
  for (uint32_t i = 0; i < nameLength; ++i)
    NtfsPut16(r + ATTR_NON_RESIDENT_HEADER + 2 * i, static_cast<uint16_t>(name[i]));
  NtfsPut32(buffer_ + FRS_BYTES_IN_USE, NtfsGet32(buffer_ + FRS_BYTES_IN_USE) + size);
  flags_ |= NF_CHANGED;
  if (record != nullptr) *record = at;
  return KV_OK;
}

// To be called after bytes in `buffer` have moved: what lay at `position` or behind it is now
// `delta` bytes further on, or back if it is negative. Leaving it out would let open attributes
// and the list position point into other records.
void NTFS_FRS::ShiftAttributePointers(const uint8_t* buffer, uint32_t position, int32_t delta) {
  for (NTFS_ATTRIBUTE* a : attributes_)
    if (a != nullptr) a->Shift(buffer, position, delta);
  // The attribute list lies in the base record alone, so moves in a segment image do not matter to
  // it. A listRecord_ of 0 means there is none, as offset 0 is the record header.
  if (buffer == buffer_ && listRecord_ != 0 && listRecord_ >= position) {
    listRecord_ = static_cast<uint32_t>(static_cast<int32_t>(listRecord_) + delta);
    RefreshListPointer();
  }
}

void NTFS_FRS::RefreshListPointer() {
  // A list copy of its own does not move with the record, so its pointer and length are left as
  // they are.
  if (listRecord_ == 0 || (flags_ & NF_LIST_OWNED)) return;
  const uint8_t* r = buffer_ + listRecord_;
  listValue_ = buffer_ + listRecord_ + NtfsGet16(r + ATTR_VALUE_OFFSET);
  listLength_ = NtfsGet32(r + ATTR_VALUE_LENGTH);
}

// ---- Validation ------------------------------------------------------------------------------------

KVRET NTFS_FRS::Validate(uint8_t* buffer, bool extensionCheck, bool loadList) {
  const uint32_t size = volume_->recordSize_;
  const uint16_t count = NtfsGet16(buffer + FRS_USA_COUNT);
  const uint32_t used = NtfsGet32(buffer + FRS_BYTES_IN_USE);
  const uint32_t first = NtfsGet16(buffer + FRS_FIRST_ATTRIBUTE);
  // The header must have the same layout that InitRecord writes, and the space in use must hold at
  // least the end marker.
  if (NtfsGet16(buffer + FRS_USA_OFFSET) != NTFS_FRS_USA || used > size ||
      first != FrsFirstAttributeOffset(count) || first == 0 || used < first + FRS_END_SIZE)
    return ERR_NTFS_BAD_POSITION;
  const uint32_t nextInstance = NtfsGet16(buffer + FRS_NEXT_INSTANCE);
  uint32_t at = first;
  uint32_t lastType = 0;
  uint32_t list = 0;
  for (;;) {
    // Each step must leave room for an end marker inside the bytes in use, so a record without one
    // ends here and not behind the buffer.
    if (at + FRS_END_SIZE > used) return ERR_NTFS_BAD_POSITION;
    const uint8_t* r = buffer + at;
    const uint32_t type = NtfsGet32(r + ATTR_TYPE);
    if (type == FRS_END_MARKER) break;
    if (at >= used - FRS_END_SIZE || at >= size - FRS_END_SIZE || at + ATTR_RESIDENT_HEADER > used)
      return ERR_NTFS_BAD_POSITION;
    const uint32_t length = NtfsGet32(r + ATTR_LENGTH);
    const uint32_t n = r[ATTR_NAME_LENGTH];
    // The minimum length also guarantees that the walk moves forward. The attribute has to end
    // before the space kept for the end marker.
    if (length < ATTR_RESIDENT_HEADER || (length & 7) != 0 || at + length > used - FRS_END_SIZE)
      return ERR_NTFS_BAD_POSITION;
    if (r[ATTR_NON_RESIDENT] > 1) return ERR_NTFS_BAD_RESIDENCY;
    if (r[ATTR_NON_RESIDENT] == 1) {
      const uint32_t pairs = NtfsGet16(r + ATTR_PAIRS_OFFSET);
      // The mapping pairs must lie behind the header and the padded name and must not start beyond
      // the record.
      if (length < ATTR_NON_RESIDENT_HEADER || pairs < ATTR_NON_RESIDENT_HEADER + NtfsUp8(2 * n) ||
          (n != 0 && pairs < NtfsGet16(r + ATTR_NAME_OFFSET) + NtfsUp8(2 * n)) || pairs > length)
        return ERR_NTFS_BAD_POSITION;
    } else {
      const uint32_t valueOffset = NtfsGet16(r + ATTR_VALUE_OFFSET);
      const uint32_t valueLength = NtfsGet32(r + ATTR_VALUE_LENGTH);
      // The value offset has to be exactly the one AddResidentAttribute would write, not just one
      // inside the record.
      if (valueOffset != ATTR_RESIDENT_HEADER + NtfsUp8(2 * n) ||
          uint64_t{length} < uint64_t{valueOffset} + NtfsUp8(valueLength))
        return ERR_NTFS_BAD_POSITION;
    }
    if (n != 0 && NtfsGet16(r + ATTR_NAME_OFFSET) + 2u * n > length) return ERR_NTFS_BAD_POSITION;
    // Equal types may follow each other, a smaller one may not. MakeRoom finds its place by this
    // order.
    if (type < lastType) return ERR_NTFS_OUT_OF_ORDER;
    if (NtfsGet16(r + ATTR_INSTANCE) >= nextInstance) return ERR_NTFS_INSTANCE_TOO_LARGE;
    lastType = type;
    // The offset is just noted, and the list is loaded after the whole record has passed. An
    // extension record must not have a list of its own.
    if (type == ATTR_ATTRIBUTE_LIST) {
      if (extensionCheck) return ERR_NTFS_LIST_IN_EXTENSION;
      list = at;
    }
    at += length;
  }
  // An extension record has to point back at this file by number and by sequence; an old record
  // with the right number but another sequence belongs to an earlier use of it.
  if (extensionCheck) {
    if (NtfsGet32(buffer + FRS_BASE_RECORD) != number_ ||
        NtfsGet16(buffer + FRS_BASE_SEQUENCE) != Sequence())
      return ERR_NTFS_EXTERNAL_MISMATCH;
  }
  if (loadList && list != 0 && buffer == buffer_) return LoadList(list);
  return KV_OK;
}

// Makes listValue_ and listLength_ describe the list, in one of two forms: a resident list is used
// in place inside buffer_, a non-resident one is read into a copy that this object owns.
KVRET NTFS_FRS::LoadList(uint32_t attribute) {
  const uint8_t* r = buffer_ + attribute;
  listRecord_ = attribute;
  if (r[ATTR_NON_RESIDENT] == 0) {
    const uint32_t valueOffset = NtfsGet16(r + ATTR_VALUE_OFFSET);
    if (valueOffset == 0 || attribute + valueOffset >= volume_->recordSize_)
      return ERR_NTFS_BAD_POSITION;
    RefreshListPointer();
    flags_ |= NF_LIST;
    return KV_OK;
  }
  // A non-resident list is read whole into a copy of its own.
  NTFS_ATTRIBUTE* a = nullptr;
  // NF_LIST is still off here, so the list walks answer ERR_NTFS_NO_ATTRIBUTE_LIST while the
  // list's own attribute is being opened and read.
  KVRET ret = GetAttribute(NA_MODE_NON_RESIDENT, ATTR_ATTRIBUTE_LIST, 0, nullptr, NA_ANY_INSTANCE,
                           0, &a);
  if (ret != KV_OK) return ret;
  const uint64_t size = a->GetDataSize();
  // An empty list is refused, and so is one above 1 MiB, which limits the memory a damaged size
  // can ask for.
  if (size == 0 || size > 0x100000) ret = ERR_NTFS_BAD_POSITION;
  uint8_t* copy = nullptr;
  if (ret == KV_OK && kvGetMemory(static_cast<int32_t>(size), &copy) != KV_OK) ret = ERR_NO_MEMORY;
  // A list whose bytes are held back is read from where they are held.
  if (ret == KV_OK && !volume_->ReadHeldList(number_, copy, static_cast<uint32_t>(size)))
    ret = a->Read(0, copy, static_cast<uint32_t>(size));
  // Released on every path from here, also after a failure. The earlier error is kept, and a
  // failing release counts just when all went well before.
  KVRET released = ReleaseAttribute(&a);
  if (ret == KV_OK) ret = released;
  if (ret != KV_OK) {
    if (copy != nullptr) kvFreeMemory(&copy);
    return ret;
  }
  listValue_ = copy;
  listLength_ = static_cast<uint32_t>(size);
  flags_ |= NF_LIST | NF_LIST_OWNED;
  return KV_OK;
}

// ---- The attribute list ------------------------------------------------------------------------

KVRET NTFS_FRS::BuildAttributeList() {
  // Returned here when the record already has a list, so a list is built once.
  if (flags_ & NF_LIST) return ERR_NTFS_NO_ATTRIBUTE_LIST;
  uint8_t* list = nullptr;
  const uint32_t size = volume_->recordSize_;
  if (kvGetMemory(static_cast<int32_t>(size), &list) != KV_OK) return ERR_NO_MEMORY;
  std::memset(list, 0, size);
  uint32_t length = 0;
  uint32_t at = 0;
  KVRET ret = FirstAttribute(&at);
  while (ret == KV_OK) {
    const uint8_t* r = buffer_ + at;
    const uint32_t n = r[ATTR_NAME_LENGTH];
    uint8_t* e = list + length;
    const uint32_t el = AleLength(n);
    // One entry for each attribute of the record, in the same order, and all name this record as
    // their segment. The lowest VCN stays 0 from the memset. The list attribute is added
    // afterwards and so gets no entry for itself.
    NtfsPut32(e + ALE_TYPE, NtfsGet32(r + ATTR_TYPE));
    NtfsPut16(e + ALE_LENGTH, static_cast<uint16_t>(el));
    e[ALE_NAME_LENGTH] = static_cast<uint8_t>(n);
    e[ALE_NAME_OFFSET] = ALE_HEADER;
    NtfsPut32(e + ALE_SEGMENT, number_);
    NtfsPut16(e + ALE_SEGMENT_SEQUENCE, Sequence());
    NtfsPut16(e + ALE_INSTANCE, NtfsGet16(r + ATTR_INSTANCE));
    std::memcpy(e + ALE_HEADER, r + NtfsGet16(r + ATTR_NAME_OFFSET), 2 * n);
    length += el;
    ret = NextAttribute(&at);
  }
  if (ret == ERR_NTFS_ATTRIBUTE_MISSING) ret = KV_OK;
  uint32_t place = 0;
  if (ret == KV_OK)
    ret = AddResidentAttribute(ATTR_ATTRIBUTE_LIST, 0, nullptr, length, list, &place);
  if (ret == KV_OK) {
    // The position and the flag come before RefreshListPointer, which needs the position to find
    // the value that was just copied into the record.
    listRecord_ = place;
    flags_ |= NF_LIST;
    RefreshListPointer();
  } else if (ret == ERR_NTFS_DATA_TOO_BIG) {
    // Too long for the record: the list goes to clusters of its own.
    ret = AddNonResidentAttribute(buffer_, ATTR_ATTRIBUTE_LIST, 0, nullptr, &place);
    uint8_t* copy = nullptr;
    if (ret == KV_OK && kvGetMemory(static_cast<int32_t>(length), &copy) != KV_OK)
      ret = ERR_NO_MEMORY;
    if (ret == KV_OK) {
      // The copy and the flags have to be in place before the save, because SaveNonResidentList
      // takes the bytes from listValue_ and listLength_.
      std::memcpy(copy, list, length);
      listRecord_ = place;
      listValue_ = copy;
      listLength_ = length;
      flags_ |= NF_LIST | NF_LIST_OWNED;
      ret = SaveNonResidentList();
    }
  }
  kvFreeMemory(&list);
  return ret;
}

KVRET NTFS_FRS::AddListEntry(uint32_t segment, uint32_t type, uint32_t nameLength,
                             const char16_t* name, uint32_t lowestVcn, uint16_t instance,
                             uint16_t sequence, uint32_t* entry) {
  if (!(flags_ & NF_LIST)) return ERR_NTFS_NO_ATTRIBUTE_LIST;
  const uint32_t el = AleLength(nameLength);
  // The place: before the first entry of a greater type, name or lowest VCN.
  uint32_t at = 0;
  char16_t other[256];
  // Keeps the list sorted by type, name and lowest VCN. With pieces at 0, 100 and 250, a new one
  // for 180 goes in front of 250.
  while (at + ALE_HEADER <= listLength_) {
    const uint8_t* p = listValue_ + at;
    const uint32_t t = NtfsGet32(p + ALE_TYPE);
    if (t > type) break;
    if (t == type) {
      NtfsCopyName(p + p[ALE_NAME_OFFSET], p[ALE_NAME_LENGTH], other);
      const int c = NtfsCompareNames(other, p[ALE_NAME_LENGTH], name, nameLength);
      if (c > 0 || (c == 0 && NtfsGet64(p + ALE_LOWEST_VCN) > lowestVcn)) break;
    }
    const uint32_t length = NtfsGet16(p + ALE_LENGTH);
    if (length == 0) return ERR_NTFS_BAD_POSITION;
    at += length;
  }
  if (at > listLength_) at = listLength_;
  uint8_t fresh[ALE_HEADER + 2 * 256] = {};
  NtfsPut32(fresh + ALE_TYPE, type);
  NtfsPut16(fresh + ALE_LENGTH, static_cast<uint16_t>(el));
  fresh[ALE_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
  fresh[ALE_NAME_OFFSET] = ALE_HEADER;
  NtfsPut64(fresh + ALE_LOWEST_VCN, lowestVcn);
  NtfsPut32(fresh + ALE_SEGMENT, segment);
  NtfsPut16(fresh + ALE_SEGMENT_SEQUENCE, sequence);
  NtfsPut16(fresh + ALE_INSTANCE, instance);
  for (uint32_t i = 0; i < nameLength; ++i)
    NtfsPut16(fresh + ALE_HEADER + 2 * i, static_cast<uint16_t>(name[i]));
  // The enlarged list is put together in a new block and the old one is freed after copying. The
  // list in memory already has the entry when the save starts, even if the save then fails.
  if (flags_ & NF_LIST_OWNED) {
    uint8_t* grown = nullptr;
    if (kvGetMemory(static_cast<int32_t>(listLength_ + el), &grown) != KV_OK) return ERR_NO_MEMORY;
    std::memcpy(grown, listValue_, at);
    std::memcpy(grown + at, fresh, el);
    std::memcpy(grown + at + el, listValue_ + at, listLength_ - at);
    kvFreeMemory(&listValue_);
    listValue_ = grown;
    listLength_ += el;
    *entry = at;
    return SaveNonResidentList();
  }
  const uint32_t valueOffset = NtfsGet16(buffer_ + listRecord_ + ATTR_VALUE_OFFSET);
  // Growth comes first, because without it the gap would push the last entries over the next
  // attribute. The list record itself stays where it is; what follows it moves. On failure the
  // list is unchanged, and any reason is reported as ERR_NTFS_ATTRIBUTE_TOO_BIG.
  if (ResizeAttributeRecord(buffer_, listRecord_, NtfsUp8(valueOffset + listLength_ + el)) != KV_OK)
    return ERR_NTFS_ATTRIBUTE_TOO_BIG;
  // Open the gap inside the value and put the entry in.
  uint8_t* value = buffer_ + listRecord_ + valueOffset;
  std::memmove(value + at + el, value + at, listLength_ - at);
  std::memcpy(value + at, fresh, el);
  // ResizeAttributeRecord sets the length of the record but not of the value, and
  // RefreshListPointer reads listLength_ from this field.
  NtfsPut32(buffer_ + listRecord_ + ATTR_VALUE_LENGTH, listLength_ + el);
  RefreshListPointer();
  flags_ |= NF_CHANGED;
  *entry = at;
  return KV_OK;
}

// Removes the list entry at `entry` (offset in the list).
KVRET NTFS_FRS::RemoveListEntry(uint32_t entry) {
  // Offsets of entries behind the removed one drop by its length, so a walk in progress must not
  // go on with an old offset.
  if (!(flags_ & NF_LIST)) return ERR_NTFS_NO_ATTRIBUTE_LIST;
  if (entry + ALE_HEADER > listLength_) return ERR_NTFS_BAD_POSITION;
  const uint32_t el = NtfsGet16(listValue_ + entry + ALE_LENGTH);
  if (el == 0 || entry + el > listLength_) return ERR_NTFS_BAD_POSITION;
  if (flags_ & NF_LIST_OWNED) {
    std::memmove(listValue_ + entry, listValue_ + entry + el, listLength_ - entry - el);
    listLength_ -= el;
    return SaveNonResidentList();
  }
  const uint32_t valueOffset = NtfsGet16(buffer_ + listRecord_ + ATTR_VALUE_OFFSET);
  uint8_t* value = buffer_ + listRecord_ + valueOffset;
  // The entries close up before the record shrinks. The other way round, the attributes that
  // follow would be pulled over the last entries of the list.
  std::memmove(value + entry, value + entry + el, listLength_ - entry - el);
  const uint32_t newLength = listLength_ - el;
  std::memset(value + newLength, 0, el);
  NtfsPut32(buffer_ + listRecord_ + ATTR_VALUE_LENGTH, newLength);
  KVRET ret = ResizeAttributeRecord(buffer_, listRecord_, NtfsUp8(valueOffset + newLength));
  RefreshListPointer();
  flags_ |= NF_CHANGED;
  return ret;
}

// Changes the length of the attribute record at `offset` of `buffer` (this record's buffer or
// a segment image) to `length`, moving what follows it; the bytes in use follow, and open
// attributes behind it move along.  ERR_NTFS_DATA_TOO_BIG when the record has no room.
KVRET NTFS_FRS::ResizeAttributeRecord(uint8_t* buffer, uint32_t offset, uint32_t length) {
  // With a record at 56 growing from 96 to 128 and 400 bytes in use, the tail starts at 152, its
  // 248 bytes move to 184, and 432 bytes are in use afterwards. Bytes that are gained or given up
  // are set to zero.
  const uint32_t used = NtfsGet32(buffer + FRS_BYTES_IN_USE);
  const uint32_t oldLength = NtfsGet32(buffer + offset + ATTR_LENGTH);
  if (length == oldLength) return KV_OK;
  if (length > oldLength && used + (length - oldLength) > volume_->recordSize_)
    return ERR_NTFS_DATA_TOO_BIG;
  const uint32_t tail = offset + oldLength;
  const int32_t delta = static_cast<int32_t>(length) - static_cast<int32_t>(oldLength);
  std::memmove(buffer + tail + delta, buffer + tail, used - tail);
  if (delta < 0) std::memset(buffer + used + delta, 0, static_cast<uint32_t>(-delta));
  else std::memset(buffer + tail, 0, static_cast<uint32_t>(delta));
  NtfsPut32(buffer + offset + ATTR_LENGTH, length);
  NtfsPut32(buffer + FRS_BYTES_IN_USE, static_cast<uint32_t>(static_cast<int32_t>(used) + delta));
  // The position is the old end of the record, so the resized attribute keeps its offset and those
  // behind it move. For a segment image no open attribute is told about the move.
  if (buffer == buffer_) ShiftAttributePointers(buffer, tail, delta);
  return KV_OK;
}

// While the volume holds record writes back, the list takes its size and clusters at once and
// its bytes at the commit, between the extension records it names and the base record.
KVRET NTFS_FRS::SaveNonResidentList() {
  if (!volume_->HoldsRecordWrites())
    return WriteNonResidentValue(0, listValue_, listLength_, ATTR_ATTRIBUTE_LIST, 0, nullptr);
  // The null pointer leaves the bytes out: clusters and sizes are settled now, and HoldListWrite
  // below takes the content. LoadList asks ReadHeldList first for the same reason.
  KVRET ret = WriteNonResidentValue(0, nullptr, listLength_, ATTR_ATTRIBUTE_LIST, 0, nullptr);
  NTFS_ATTRIBUTE* a = nullptr;
  if (ret == KV_OK)
    ret =
        GetAttribute(NA_MODE_NON_RESIDENT, ATTR_ATTRIBUTE_LIST, 0, nullptr, NA_ANY_INSTANCE, 0, &a);
  if (ret != KV_OK) return ret;
  ret = volume_->HoldListWrite(number_, a, listValue_, listLength_);
  KVRET released = ReleaseAttribute(&a);
  return ret != KV_OK ? ret : released;
}

// Writes a value into an attribute that must already exist and be non-resident. Its data size
// becomes offset + length, so the value ends where this write ends. With null `bytes` the space
// and the sizes are set and nothing is written.
KVRET NTFS_FRS::WriteNonResidentValue(uint64_t offset, const uint8_t* bytes, uint32_t length,
                                      uint32_t type, uint32_t nameLength, const char16_t* name) {
  NTFS_ATTRIBUTE* a = nullptr;
  KVRET ret = GetAttribute(NA_MODE_NON_RESIDENT, type, nameLength, name, NA_ANY_INSTANCE, 0, &a);
  if (ret != KV_OK) return ret;
  const uint64_t allocated = a->GetAllocatedSize();
  // Asks for the missing part alone: with 4096 bytes allocated and 5000 needed, clusters for 904
  // bytes are added.
  if (allocated < offset + length)
    ret = a->Extend(volume_->ClustersForBytes(offset + length - allocated));
  if (ret == KV_OK && bytes != nullptr) ret = a->Write(offset, bytes, length);
  if (ret == KV_OK)
    ret = a->SetSizes(offset + length, uint64_t{a->RunClusters()} * volume_->clusterSize_, -1,
                      true, true);
  KVRET released = ReleaseAttribute(&a);
  return ret != KV_OK ? ret : released;
}

// Takes the attribute out of the base record and closes the gap. Non-resident attributes and those
// in a segment are refused, and the caller keeps its reference then. The caller should be the last
// holder, since the bytes go whatever the reference count is.
KVRET NTFS_FRS::RemoveResidentAttribute(NTFS_ATTRIBUTE** holder) {
  flags_ |= NF_CHANGED;
  if (holder == nullptr || *holder == nullptr) return ERR_BAD_ARGUMENT;
  NTFS_ATTRIBUTE* a = *holder;
  if (a->flags_ & NA_NON_RESIDENT) return ERR_NTFS_NON_RESIDENT;
  if (a->segment_ != nullptr) return ERR_NTFS_EXTENSION_RECORD;
  // Offset and length are read first, because ReleaseAttribute may delete the object.
  const uint32_t at = a->offset_;
  const uint32_t length = NtfsGet32(buffer_ + at + ATTR_LENGTH);
  const uint32_t used = NtfsGet32(buffer_ + FRS_BYTES_IN_USE);
  KVRET ret = ReleaseAttribute(holder);
  std::memmove(buffer_ + at, buffer_ + at + length, used - at - length);
  std::memset(buffer_ + used - length, 0, length);
  NtfsPut32(buffer_ + FRS_BYTES_IN_USE, used - length);
  // The position is the old place of the record behind the removed one, since open attributes
  // still hold their old offsets.
  ShiftAttributePointers(buffer_, at + length, -static_cast<int32_t>(length));
  return ret;
}

// Collects the runs of all non-resident attributes into one list, which is kept and returned again
// on later calls. It belongs to this object and goes with Close, so the caller must not delete it.
// Runs that change after the first call are not picked up here. The result is null on lack of
// memory or when an attribute cannot be opened.
NTFS_RUNLIST* NTFS_FRS::GetRunList() {
  if (runList_ != nullptr) return runList_;
  NTFS_RUNLIST* list = new (std::nothrow) NTFS_RUNLIST;
  if (list == nullptr) return nullptr;
  // Every non-resident attribute, those in extension records included.
  uint32_t position = 0;
  NTFS_ATTRIBUTE* a = nullptr;
  KVRET ret = KV_OK;
  while (ret == KV_OK && (ret = OpenNextAttribute(0, &position, &a)) == KV_OK) {
    if ((a->Flags() & NA_NON_RESIDENT) && a->Runs() != nullptr)
      ret = list->Append(a->Runs(), list->Head() == nullptr ? RUN_NEW_LIST : RUN_APPEND);
    KVRET released = ReleaseAttribute(&a);
    if (ret == KV_OK) ret = released;
  }
  // Running out of attributes is the regular end of the loop; any other result means a partial
  // list, which is thrown away.
  if (ret != ERR_NTFS_ATTRIBUTE_MISSING) {
    delete list;
    return nullptr;
  }
  runList_ = list;
  return runList_;
}

// Marks the file's extension records as free and gives their numbers back. Without a list, or for
// an extension record, there is nothing to do. The list itself is not changed and still names
// those records afterwards.
KVRET NTFS_FRS::FreeExtensionRecords() {
  if (!(flags_ & NF_LIST) || (flags_ & NF_EXTENSION)) return KV_OK;
  uint8_t* buffer = nullptr;
  if (kvGetMemory(static_cast<int32_t>(volume_->recordSize_), &buffer) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = KV_OK;
  uint32_t entry = 0;
  KVRET walk = FirstListEntry(&entry);
  for (; ret == KV_OK && walk == KV_OK; walk = NextListEntry(&entry)) {
    const uint32_t segment = NtfsGet32(listValue_ + entry + ALE_SEGMENT);
    // Several entries may name one record; a record that is not this file's is left alone.
    if (segment == number_ || segment >= volume_->frsBitmap_->BitCount() ||
        !volume_->frsBitmap_->IsSet(segment))
      continue;
    // A record that cannot be read or names another base is skipped without an error, so a wrong
    // entry cannot free a record of some other file.
    if (volume_->ReadFrs(segment, buffer, true) != KV_OK || NtfsGet32(buffer + FRS_BASE_RECORD) != number_)
      continue;
    // The flag is cleared and written before the number is released. If the write fails, the
    // number stays taken and the loop ends with the error.
    NtfsPut16(buffer + FRS_FLAGS, NtfsGet16(buffer + FRS_FLAGS) & ~FRS_FLAG_IN_USE);
    ret = volume_->WriteFrs(nullptr, segment, buffer);
    if (ret == KV_OK) ret = volume_->FreeFrs(segment);
  }
  kvFreeMemory(&buffer);
  // Damage met while walking the list is reported if nothing failed before; reaching the end of
  // the list is success.
  if (ret == KV_OK && walk != ERR_NTFS_ATTRIBUTE_MISSING) ret = walk;
  return ret;
}
