// The repairable NTFS findings: each Fix hands its numbers to the matching repair of
// NTFS_VOLUME and marks the error fixed only when the repair succeeded.
#include "engine/ntfs/ntfs_check_errors.h"

#include <new>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_index.h"
#include "engine/ntfs/ntfsvol.h"

namespace {

constexpr uint32_t kNameBufferChars = 256;   // a 512-byte buffer: 255 characters and the NUL
constexpr KVRET kStaleIndexInfo = 1604;      // "File's parent does not contain the file"
constexpr KVRET kBadSizes = 1630;            // "Inconsistent sizes in attribute header"

// Appends an item after the last parameter; the item is deleted when the list refuses it.
KVRET AppendItem(KVLIST* list, KVLISTITEM* item) {
  if (item == nullptr) return ERR_NO_MEMORY;
  // The returned item is dropped: the call matters only for its effect on the list, since Insert
  // below takes no position.
  if (list->Count() > 0) list->GetAt(list->Count() - 1);
  KVRET ret = list->Insert(item);
  if (ret != KV_OK) delete item;
  return ret;
}

// A failed allocation reaches AppendItem as null and comes back as ERR_NO_MEMORY, so callers need
// no check of their own.
KVRET AppendValue(KVLIST* list, uint32_t value) {
  return AppendItem(list, new (std::nothrow) KVLISTULONG(value));
}

// The repair's code, and the error fixed when it is 0.
KVRET Fixed(KVERROR* error, KVRET code) {
  // A failed repair leaves `fixed` as it was, so the same finding can be tried again with another
  // call of Fix.
  if (code == KV_OK) error->fixed = 1;
  return code;
}

}  // namespace

NTFS_ERROR::NTFS_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* v)
    : KVERROR(code, severity, NTFS_ERROR_ORIGIN, fixable, 0, KVLIST_NO_LIMIT), volume(v) {}

// The volume is borrowed, so the pointer is dropped and nothing is deleted.
NTFS_ERROR::~NTFS_ERROR() { volume = nullptr; }

KVRET NTFS_ERROR::Prepare() { return KV_OK; }

KVRET NTFS_ERROR::AddParam(uint32_t value) { return AppendValue(&params, value); }

// The second value is tried only after the first went in. When the second fails, the first stays
// in the list, so an error code here does not mean the parameters are unchanged.
KVRET NTFS_ERROR::AddParamPair(uint32_t first, uint32_t second) {
  KVRET ret = AppendValue(&params, first);
  return ret == KV_OK ? AppendValue(&params, second) : ret;
}

NTFS_GENERAL_ERROR::NTFS_GENERAL_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                       NTFS_VOLUME* v, uint32_t r)
    : NTFS_ERROR(code, severity, fixable, v), record(r) {}

// Serves two codes with different needs: 1604 uses just the record number, while 1630 also needs
// the attribute type from the parameter list. A finding already fixed returns 0 without touching
// the volume again; a choice, code or parameter that does not fit returns 1 and changes nothing.
KVRET NTFS_GENERAL_ERROR::Fix(KVERRFIX* fix) {
  if (fixed) return KV_OK;
  if (fix == nullptr || fix->chosen != NTFS_FIX_REPAIR || volume == nullptr) return 1;
  if (code == kStaleIndexInfo) return Fixed(this, volume->FixBadIndexInfo(record));
  if (code != kBadSizes) return 1;
  // The attribute type is the second parameter.
  uint32_t type = 0;
  // Index 1 is the second item, so at least two parameters must have been added before the fix is
  // accepted; with fewer, the repair is not started.
  if (params.Count() < 2 || !kvListItemValue(params.GetAt(1), &type)) return 1;
  return Fixed(this, volume->FixBadFileLength(record, type));
}

NTFS_BAD_INDEXINFO_ERROR::NTFS_BAD_INDEXINFO_ERROR(KVRET code, uint32_t severity,
                                                   uint32_t fixable, NTFS_VOLUME* v,
                                                   uint32_t d, uint32_t r)
    : NTFS_ERROR(code, severity, fixable, v), directory(d), record(r) {}

// The repair is addressed by the file's record number alone; `directory` is not passed on.
KVRET NTFS_BAD_INDEXINFO_ERROR::Fix(KVERRFIX* fix) {
  if (fixed) return KV_OK;
  if (fix == nullptr || fix->chosen != NTFS_FIX_REPAIR || volume == nullptr) return 1;
  return Fixed(this, volume->FixBadIndexInfo(record));
}
KVRET NTFS_BAD_INDEXINFO_ERROR::Prepare() { return ERR_BAD_ARGUMENT; }
// Single values are refused, but AddParamPair is not overridden and the base version appends
// directly, without calling this method, so pairs are still accepted.
KVRET NTFS_BAD_INDEXINFO_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }

NTFS_VOLBITMAP_ERROR::NTFS_VOLBITMAP_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                           NTFS_VOLUME* v, STATE_MAP* map, uint32_t r)
    : NTFS_ERROR(code, severity, fixable, v), clusterMap(map), record(r) {}

// Hands the borrowed cluster map to the repair, so the map must still exist when the user's choice
// arrives.
KVRET NTFS_VOLBITMAP_ERROR::Fix(KVERRFIX* fix) {
  if (fixed) return KV_OK;
  if (fix == nullptr || fix->chosen != NTFS_FIX_REPAIR || volume == nullptr) return 1;
  return Fixed(this, volume->FixBadVolumeBitmap(record, clusterMap));
}
KVRET NTFS_VOLBITMAP_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }
KVRET NTFS_VOLBITMAP_ERROR::AddParamPair(uint32_t, uint32_t) { return ERR_BAD_ARGUMENT; }

NTFS_LOSTCLUSTER_ERROR::NTFS_LOSTCLUSTER_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                               NTFS_VOLUME* v, uint32_t f, uint32_t l)
    : NTFS_ERROR(code, severity, fixable, v), first(f), last(l) {}

// Two choices are valid here, so the chosen one is passed on and the repair learns from it whether
// to save or to free the clusters from `first` to `last`.
KVRET NTFS_LOSTCLUSTER_ERROR::Fix(KVERRFIX* fix) {
  if (fixed) return KV_OK;
  if (fix == nullptr || volume == nullptr ||
      (fix->chosen != NTFS_FIX_SAVE_LOST && fix->chosen != NTFS_FIX_FREE_LOST))
    return 1;
  return Fixed(this, volume->FixLostClusters(first, last, static_cast<uint32_t>(fix->chosen)));
}
KVRET NTFS_LOSTCLUSTER_ERROR::Prepare() { return ERR_BAD_ARGUMENT; }
KVRET NTFS_LOSTCLUSTER_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }

NTFS_CROSSLINK_ERROR::NTFS_CROSSLINK_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                           NTFS_VOLUME* v, uint32_t r, uint32_t type)
    : NTFS_ERROR(code, severity, fixable, v), record(r), attributeType(type) {}

NTFS_CROSSLINK_ERROR::~NTFS_CROSSLINK_ERROR() {
  delete runs;
  runs = nullptr;
}

// The repair gets the whole error and the fix, not just numbers: the list of sharing files and
// runs was gathered by Prepare, and the file to keep is named in the fix itself.
KVRET NTFS_CROSSLINK_ERROR::Fix(KVERRFIX* fix) {
  if (fixed) return KV_OK;
  if (fix == nullptr || volume == nullptr ||
      (fix->chosen != NTFS_FIX_DELETE_ALL && fix->chosen != NTFS_FIX_KEEP_ONE))
    return 1;
  return Fixed(this, volume->FixCrossLinkedInfo(this, fix));
}
// This reads the volume's records one after another, so it costs far more than building the error
// does.
KVRET NTFS_CROSSLINK_ERROR::Prepare() { return ntfsFindCrossLinks(this, record, volume); }
KVRET NTFS_CROSSLINK_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }
KVRET NTFS_CROSSLINK_ERROR::AddParamPair(uint32_t, uint32_t) { return ERR_BAD_ARGUMENT; }

KVRET NTFS_CROSSLINK_ERROR::AddRuns(const NTFS_RUN* chain) {
  if (chain == nullptr) return KV_OK;
  if (runs == nullptr) {
    runs = new (std::nothrow) NTFS_RUNLIST;
    if (runs == nullptr) return ERR_NO_MEMORY;
  }
  // An empty list is started with RUN_NEW_LIST and later chains are added with RUN_APPEND. Chains
  // from several files pile up in one list, so a cluster shared by three files can appear in it
  // more than once.
  return runs->Append(chain, runs->Head() == nullptr ? RUN_NEW_LIST : RUN_APPEND);
}

namespace {

// The real runs of an open record as a list of their own (sparse runs share no clusters).
KVRET RealRuns(NTFS_FRS* record, NTFS_RUNLIST* into) {
  NTFS_RUNLIST* all = record->GetRunList();
  if (all == nullptr) return ERR_NO_MEMORY;
  KVRET ret = KV_OK;
  for (const NTFS_RUN* r = all->Head(); ret == KV_OK && r != nullptr; r = r->next) {
    // Sparse and empty runs occupy no clusters, so leaving them in could make two files look as if
    // they shared something.
    if (!IsRealLcn(r->lcn) || r->length == 0) continue;
    NTFS_RUN piece{nullptr, nullptr, r->lcn, r->length};
    ret = into->Append(&piece, into->Head() == nullptr ? RUN_NEW_LIST : RUN_APPEND);
  }
  return ret;
}

// The record's first $FILE_NAME as a KVLISTSTRZULONG (name, record) parameter of the error.
KVRET AddFileParam(NTFS_CROSSLINK_ERROR* error, NTFS_FRS* record) {
  NTFS_ATTRIBUTE* fileName = nullptr;
  KVRET ret = record->GetAttribute(NA_MODE_EITHER, ATTR_FILE_NAME, 0, nullptr, NA_ANY_INSTANCE,
                                   0, &fileName);
  // A record without a name gets the more specific code, which ends the search in
  // ntfsFindCrossLinks like other failures.
  if (ret == ERR_NTFS_ATTRIBUTE_MISSING) return ERR_NTFS_MISSING_NAME;
  if (ret != KV_OK) return ret;
  uint32_t length = 0;
  const uint8_t* value = fileName->GetResidentValue(&length);
  char16_t name[kNameBufferChars] = {};
  if (value == nullptr || length < FILENAME_HEADER) {
    ret = ERR_NTFS_NON_RESIDENT;
  } else {
    // The stored count is cut to what the value can hold: with 10 characters claimed but 7 bytes
    // after the header, 7 / 2 gives 3. A one-byte count is at most 255, so the NUL below still
    // fits in the buffer.
    uint32_t chars = value[FILENAME_NAME_LENGTH];
    // Never past the value's end.
    if (FILENAME_HEADER + 2 * chars > length) chars = (length - FILENAME_HEADER) / 2;
    NtfsCopyName(value + FILENAME_HEADER, chars, name);
    name[chars] = 0;
  }
  // The name is already in the local buffer, so the attribute can be released before the item is
  // built.
  record->ReleaseAttribute(&fileName);
  auto* item = ret == KV_OK ? new (std::nothrow) KVLISTSTRZULONG : nullptr;
  if (ret == KV_OK && item == nullptr) ret = ERR_NO_MEMORY;
  if (ret == KV_OK) ret = item->Set(record->Number(), name);
  // From here AppendItem owns the item and deletes it on failure. The delete below is for the
  // paths that never got this far.
  if (ret == KV_OK) return AppendItem(&error->params, item);
  delete item;
  return ret;
}

}  // namespace

// Collects the record's real runs, then intersects them with those of each record in use, in
// ascending record number. The record meets itself on the way and so gets its own entry in the
// file list.
KVRET ntfsFindCrossLinks(NTFS_CROSSLINK_ERROR* error, uint32_t record, NTFS_VOLUME* volume) {
  DPRINTF("ntfsFindCrossLinks: Start\n");
  if (error == nullptr || volume == nullptr) return ERR_BAD_ARGUMENT;
  NTFS_FRS* given = nullptr;
  NTFS_RUNLIST mine;
  KVRET ret = volume->GetFrs(record, FRS_MODE_READ_IN_USE, &given);
  if (ret == KV_OK) ret = RealRuns(given, &mine);
  const uint32_t count = volume->GetFrsCount();
  // A record without real runs ends the search at once with 0 and an empty list, as nothing can be
  // shared with it.
  for (uint32_t i = 0; ret == KV_OK && mine.Head() != nullptr && i < count; ++i) {
    NTFS_FRS* other = nullptr;
    KVRET read = volume->GetFrs(i, FRS_MODE_READ_IN_USE, &other);
    // Free records, records never used and extension records (their runs belong to their
    // base record's attributes) are passed over.
    if (read == ERR_NTFS_RECORD_UNUSED || read == ERR_NTFS_BAD_FILE_MAGIC ||
        read == ERR_NTFS_EXTENSION_RECORD)
      continue;
    // Other read errors stop the search, but through the end of the loop body, so the release
    // there is still reached.
    ret = read;
    NTFS_RUNLIST theirs;
    if (ret == KV_OK) ret = RealRuns(other, &theirs);
    NTFS_RUNLIST* common = ret == KV_OK ? mine.Intersect(&theirs) : nullptr;
    if (common != nullptr) {
      // The record's own runs are not shared runs: it is only named in its own list.
      if (i != record) ret = error->AddRuns(common->Head());
      DPRINTF("ntfsFindCrossLinks: Frs# %lu cross-linked with Frs# %lu\n",
              static_cast<unsigned long>(record), static_cast<unsigned long>(i));
      if (ret == KV_OK) ret = AddFileParam(error, other);
      delete common;
    }
    volume->ReleaseFrs(&other);
  }
  volume->ReleaseFrs(&given);
  DPRINTF("ntfsFindCrossLinks: End\n");
  return ret;
}

KVRET FindIndexEntryByName(uint32_t usedLength, const uint8_t* nodeStart,
                           const uint8_t* firstEntry, uint32_t nameLength,
                           const char16_t* name, const uint8_t** entry) {
  if (nodeStart == nullptr || firstEntry == nullptr || entry == nullptr || firstEntry < nodeStart)
    return ERR_BAD_ARGUMENT;
  // Positions are 64-bit offsets from the node's start, so adding an entry length cannot wrap past
  // the limit.
  uint64_t pos = static_cast<uint64_t>(firstEntry - nodeStart);
  while (pos + IE_HEADER <= usedLength) {
    const uint8_t* e = nodeStart + pos;
    const uint32_t length = NtfsGet16(e + IE_LENGTH);
    // A length below the header size would let the walk stand still or land inside an entry, so it
    // counts as running past the used length.
    if (length < IE_HEADER || pos + length > usedLength) break;
    const uint16_t flags = NtfsGet16(e + IE_FLAGS);
    // The last entry has no key, whatever its key length says.
    if (flags & IE_FLAG_LAST) return KV_OK;
    const uint32_t key = NtfsGet16(e + IE_KEY_LENGTH);
    if (key != 0 && IE_NAME <= length && IE_NAME <= IE_HEADER + key) {
      const uint32_t chars = e[IE_NAME_LENGTH];
      // The name must lie within the entry and its key.
      if (IE_NAME + 2 * chars <= length && FILENAME_HEADER + 2 * chars <= key) {
        char16_t other[NTFS_MAX_NAME];
        NtfsCopyName(e + IE_NAME, chars, other);
        if (NtfsCollateNames(nameLength, name, chars, other) == 0) {
          // A caller that wants the result must set `*entry` to null first; a value already there
          // is kept, even though a match still returns 0.
          if (*entry == nullptr) *entry = e;
          return KV_OK;
        }
      }
    }
    pos += length;
  }
  // Reached when the bytes ran out or a length was bad before an entry with the last flag was
  // seen.
  return ERR_NTFS_ENTRY_TOO_LONG;
}
