// Changes of directory indexes and of the records they name: adding and removing entries,
// creating and deleting files.
#include <cstring>

#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

// Edits directory entries in place and builds or frees the records they name. An entry found
// through NTFS_INDEX lies in the directory's record or in the one loaded block; an edit shifts the
// bytes behind it, corrects the lengths and writes the result. A full root moves into a first
// index block, but a full block is not split. NtfsCreateFile writes the new record before entering
// it in the directory. For deletion DeleteFrsFromIndexes comes before NtfsDeleteFrs, because it
// opens the record as one in use.
constexpr char16_t kForbidden[] = u"\\<>:\"|";
constexpr char16_t kFirstPrintable = 32;

// Moves the bytes of a node from `at` (up to `end`) by `delta`.
void MoveTail(uint8_t* base, uint32_t at, uint32_t end, int32_t delta) {
  // Source and target overlap when the shift is shorter than the tail, hence memmove. `at` must
  // not lie past `end`; when they are equal nothing moves.
  std::memmove(base + at + delta, base + at, end - at);
}

// The file-name value of an open record: the first resident $FILE_NAME.
KVRET FileNameOf(NTFS_FRS* record, NTFS_ATTRIBUTE** attribute, const uint8_t** value,
                 uint32_t* length) {
  // On success `value` points into the record's buffer and the attribute is open. It can be open
  // after a refused value too, so callers release it whenever it is not null.
  KVRET ret = record->GetAttribute(NA_MODE_EITHER, ATTR_FILE_NAME, 0, nullptr, NA_ANY_INSTANCE,
                                   0, attribute);
  if (ret != KV_OK) return ret;
  *value = (*attribute)->GetResidentValue(length);
  if (*value == nullptr || *length < FILENAME_HEADER ||
      FILENAME_HEADER + 2u * (*value)[FILENAME_NAME_LENGTH] > *length)
    return ERR_NTFS_NON_RESIDENT;
  return KV_OK;
}

// Bytes in the index's $BITMAP value, one bit per block: 8 bytes cover 64 blocks.
constexpr uint32_t kBitmapValue = 8;

// `at` must come from the latest FindInsertPoint and lie in the loaded block. The new entry takes
// its place, and the entry that was there follows it.
KVRET InsertInBlock(NTFS_INDEX* index, uint8_t* at, const uint8_t* entry, uint32_t size) {
  uint8_t* block = index->block_;
  uint8_t* header = block + INDX_HEADER;
  const uint32_t inUse = NtfsGet32(header + IH_BYTES_IN_USE);
  // Both fields count from the index header, so they compare directly: with 4072 allocated and
  // 4000 in use, an entry of up to 72 bytes fits.
  if (inUse + size > NtfsGet32(header + IH_BYTES_ALLOCATED))
    return ERR_NTFS_NO_ROOM;   // a full leaf is not split
  const uint32_t pos = static_cast<uint32_t>(at - block);
  // Positions here count from the start of the block but `inUse` from the header, so INDX_HEADER
  // is added to get the end.
  MoveTail(block, pos, INDX_HEADER + inUse, static_cast<int32_t>(size));
  std::memcpy(block + pos, entry, size);
  NtfsPut32(header + IH_BYTES_IN_USE, inUse + size);
  index->flags_ |= NI_BLOCK_CHANGED;
  return index->WriteBlock();
}
// A last entry without a key: 16 header bytes and 8 for the child VCN, 24 in all.
constexpr uint32_t kRootEndEntry = IE_HEADER + IE_VCN_SIZE;

}  // namespace

KVRET TransferIndexRootData(NTFS_INDEX* index, uint8_t* block) {
  // Works in memory only. CreateAllocation must follow with the same block, or the root would
  // point to a child that is not there.
  if (index->allocation_ != nullptr) return ERR_NTFS_ATTRIBUTE_MISSING;
  if (index->block_ != nullptr) return ERR_NTFS_SIZE_CHECK;
  if (index->root_->Flags() & NA_NON_RESIDENT) return ERR_NTFS_NON_RESIDENT;
  const uint32_t size = index->BlockSize();
  const uint16_t count = static_cast<uint16_t>(size / NTFS_SECTOR + 1);
  // For 4096 bytes in 512-byte sectors, `count` is 9: its 18 bytes round up to 24, and the 16 of
  // the index header make 40. The gap before the first entry holds the update sequence array.
  const uint32_t first = NtfsUp8(2u * count) + IH_SIZE;
  // The zeros also give the block VCN 0 and the flags of a node without children, which are not
  // set separately below.
  std::memset(block, 0, size);
  NtfsPut32(block, NTFS_MAGIC_INDX);
  NtfsPut16(block + NTFS_MS_USA_OFFSET, NTFS_INDX_USA);
  NtfsPut16(block + NTFS_MS_USA_COUNT, count);
  uint8_t* header = block + INDX_HEADER;
  NtfsPut32(header + IH_FIRST_ENTRY, first);
  NtfsPut32(header + IH_BYTES_ALLOCATED, size - INDX_HEADER);
  uint8_t* frs = index->frs_->Buffer();
  const uint32_t used = NtfsGet32(frs + FRS_BYTES_IN_USE);
  uint8_t* attr = index->root_->Record();
  uint32_t rootLength = 0;
  uint8_t* value = index->root_->GetResidentValue(&rootLength);
  uint8_t* rootHeader = value + IROOT_HEADER;
  const uint32_t rootFirst = NtfsGet32(rootHeader + IH_FIRST_ENTRY);
  const uint32_t copied = NtfsGet32(rootHeader + IH_BYTES_IN_USE) - rootFirst;
  // The last refusal comes before the first change to the record, so the root is intact on any
  // error; only `block` has been written to.
  if (INDX_HEADER + first + copied > size || copied < IE_HEADER) return ERR_NTFS_SIZE_CHECK;
  uint8_t* entries = rootHeader + rootFirst;
  std::memcpy(header + first, entries, copied);
  NtfsPut32(header + IH_BYTES_IN_USE, first + copied);
  // The root keeps one last entry with the block as its child.
  const int32_t delta = static_cast<int32_t>(kRootEndEntry) - static_cast<int32_t>(copied);
  // The offset just behind the old entries. With 216 bytes of entries, `delta` is 24 - 216 = -192,
  // and whatever follows the root moves down by 192.
  const uint32_t rest = static_cast<uint32_t>(entries - frs) + copied;
  // Has to come before the new entry is written: an empty root has only 16 bytes of entries, and
  // the 24 new ones would run over what follows.
  std::memmove(entries + kRootEndEntry, frs + rest, used - rest);
  // Clears the bytes given up at the end of the used part; a record that grows gives up none.
  if (delta < 0) std::memset(frs + used + delta, 0, static_cast<uint32_t>(-delta));
  // The zeros also serve as the child VCN, which must be 0 because CreateAllocation writes the
  // block there.
  std::memset(entries, 0, kRootEndEntry);
  NtfsPut16(entries + IE_LENGTH, kRootEndEntry);
  NtfsPut16(entries + IE_FLAGS, IE_FLAG_SUBNODE | IE_FLAG_LAST);
  NtfsPut32(rootHeader + IH_BYTES_IN_USE, rootFirst + kRootEndEntry);
  // The root keeps no spare room, so its allocated size equals its used size.
  NtfsPut32(rootHeader + IH_BYTES_ALLOCATED, rootFirst + kRootEndEntry);
  rootHeader[IH_FLAGS] = IH_FLAG_LARGE;
  NtfsPut32(attr + ATTR_VALUE_LENGTH, IROOT_HEADER + rootFirst + kRootEndEntry);
  NtfsPut32(attr + ATTR_LENGTH, NtfsGet32(attr + ATTR_LENGTH) + delta);
  NtfsPut32(frs + FRS_BYTES_IN_USE, used + delta);
  // Whatever lies behind the root now starts elsewhere, so the record is told the old offset of
  // the first moved byte and the shift.
  index->frs_->ShiftAttributePointers(frs, rest, delta);
  index->frs_->MarkChanged();
  return KV_OK;
}

KVRET NTFS_INDEX::CreateAllocation(uint8_t* block) {
  if (block_ != nullptr) return ERR_NTFS_RESIDENT;
  NTFS_VOLUME* volume = frs_->Volume();
  const uint32_t size = BlockSize();
  KVRET ret = frs_->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION, NTFS_I30_LENGTH,
                                 NTFS_I30_NAME, NA_ANY_INSTANCE, 1, &allocation_);
  // The clusters are marked used on disk before the record naming them is written. Stopping in
  // between leaves clusters without an owner, not owned clusters marked free.
  if (ret == KV_OK) ret = allocation_->Extend(volume->ClustersForBytes(size));
  if (ret == KV_OK) ret = volume->WriteVolumeBitmap();
  // The size of one block is needed by the next lookup, as ReadBlock refuses a block that ends
  // past the data. The second size covers whole clusters and can be larger.
  if (ret == KV_OK)
    ret = allocation_->SetSizes(size, uint64_t{allocation_->RunClusters()} * volume->clusterSize_,
                                size, true, false);
  if (ret == KV_OK) ret = allocation_->WriteIndexBlock(size, 0, block);
  // Bit 0 stands for the block at VCN 0; the other bits are free.
  const uint8_t bits[kBitmapValue] = {1};
  if (ret == KV_OK)
    ret = frs_->AddResidentAttribute(ATTR_BITMAP, NTFS_I30_LENGTH, NTFS_I30_NAME, kBitmapValue,
                                     bits, nullptr);
  // The record goes last, so on disk the root gets its subnode only after the block it points to.
  if (ret == KV_OK) ret = frs_->Write();
  return ret;
}

KVRET AddIndexEntry(NTFS_INDEX* index, uint32_t number) {
  NTFS_VOLUME* volume = index->frs_->Volume();
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* fileName = nullptr;
  const uint8_t* value = nullptr;
  uint32_t valueLength = 0;
  // The entry's key is a copy of this record's $FILE_NAME value, so the parent reference and
  // attributes must already be set in it.
  KVRET ret = volume->GetFrs(number, FRS_MODE_READ_IN_USE, &file);
  if (ret == KV_OK) ret = FileNameOf(file, &fileName, &value, &valueLength);
  char16_t name[NTFS_MAX_NAME];
  const uint32_t nameLength = ret == KV_OK ? value[FILENAME_NAME_LENGTH] : 0;
  if (ret == KV_OK) NtfsCopyName(value + FILENAME_HEADER, nameLength, name);
  uint8_t* at = nullptr;
  // A duplicate name ends here with ERR_NTFS_NAME_EXISTS, before anything has changed.
  if (ret == KV_OK) ret = index->FindInsertPoint(nameLength, name, &at);
  if (ret == KV_OK && at == nullptr) ret = ERR_NTFS_NO_ROOM;
  // A 5-character name takes 16 + 66 + 10 = 92 bytes, rounded up to 96. IE_LENGTH gets the rounded
  // size and IE_KEY_LENGTH the exact 76; the zeroed array supplies the padding.
  const uint32_t size = NtfsUp8(IE_HEADER + FILENAME_HEADER + 2 * nameLength);
  if (ret == KV_OK && size > index->BlockSize())
    ret = ERR_NTFS_SIZE_CHECK;
  uint8_t entry[IE_HEADER + FILENAME_HEADER + 2 * NTFS_MAX_NAME + 8] = {};
  if (ret == KV_OK) {
    // The reference carries the record's own sequence number.
    NtfsPut32(entry + IE_REFERENCE, number);
    NtfsPut16(entry + IE_SEQUENCE, file->Sequence());
    NtfsPut16(entry + IE_LENGTH, static_cast<uint16_t>(size));
    NtfsPut16(entry + IE_KEY_LENGTH, static_cast<uint16_t>(FILENAME_HEADER + 2 * nameLength));
    std::memcpy(entry + IE_HEADER, value, FILENAME_HEADER + 2 * nameLength);
  }
  // The flag tells what `at` points into: the loaded block when set, otherwise the root inside the
  // directory's record.
  if (ret == KV_OK && (index->flags_ & NI_FOUND_IN_BLOCK)) {
    ret = InsertInBlock(index, at, entry, size);
  } else if (ret == KV_OK) {
    uint8_t* frs = index->frs_->Buffer();
    const uint32_t used = NtfsGet32(frs + FRS_BYTES_IN_USE);
    // The root can grow only while its whole record has room: with 960 of 1024 bytes used, a
    // 96-byte entry would need 1056.
    if (used + size > volume->recordSize_ && index->allocation_ == nullptr) {
      // The root is full: its entries move into a first index block.
      uint8_t* block = nullptr;
      ret = kvGetMemory(static_cast<int32_t>(index->BlockSize()), &block) == KV_OK
                ? KV_OK : ERR_NO_MEMORY;
      if (ret == KV_OK) ret = TransferIndexRootData(index, block);
      if (ret == KV_OK) ret = index->CreateAllocation(block);
      if (block != nullptr) kvFreeMemory(&block);
      // `at` pointed to root entries that have moved, so the place is looked up again, this time
      // through the new allocation. The answer must lie in the block, since InsertInBlock works on
      // nothing else.
      if (ret == KV_OK) ret = index->FindInsertPoint(nameLength, name, &at);
      if (ret == KV_OK && !(index->flags_ & NI_FOUND_IN_BLOCK)) ret = ERR_NTFS_NO_ROOM;
      if (ret == KV_OK) ret = InsertInBlock(index, at, entry, size);
    } else if (used + size > volume->recordSize_) {
      ret = ERR_NTFS_NO_ROOM;
    } else {
      uint8_t* attr = index->root_->Record();
      uint32_t rootLength = 0;
      uint8_t* rootValue = index->root_->GetResidentValue(&rootLength);
      uint8_t* header = rootValue + IROOT_HEADER;
      const uint32_t inUse = NtfsGet32(header + IH_BYTES_IN_USE);
      // Counted from the start of the record, because the later attributes move up along with the
      // rest of the root.
      const uint32_t pos = static_cast<uint32_t>(at - frs);
      MoveTail(frs, pos, used, static_cast<int32_t>(size));
      std::memcpy(frs + pos, entry, size);
      // Five lengths grow together: the attribute's value and total, the record's used bytes, and
      // the index header's used and allocated bytes. If one is missed, a walk over attributes or
      // entries ends in the wrong place.
      NtfsPut32(attr + ATTR_VALUE_LENGTH, rootLength + size);
      NtfsPut32(attr + ATTR_LENGTH, NtfsGet32(attr + ATTR_LENGTH) + size);
      NtfsPut32(frs + FRS_BYTES_IN_USE, used + size);
      NtfsPut32(header + IH_BYTES_IN_USE, inUse + size);
      NtfsPut32(header + IH_BYTES_ALLOCATED, inUse + size);
      index->frs_->ShiftAttributePointers(frs, pos, static_cast<int32_t>(size));
      index->frs_->MarkChanged();
    }
  }
  if (ret == KV_OK) ret = index->frs_->Write();
  if (ret == KV_OK) {
    uint8_t* f = file->Buffer();
    // The link is counted only once the directory has been written, so a failed insertion leaves
    // the count as it was.
    NtfsPut16(f + FRS_LINKS, static_cast<uint16_t>(NtfsGet16(f + FRS_LINKS) + 1));
    file->MarkChanged();
    ret = file->Write();
  }
  if (fileName != nullptr) file->ReleaseAttribute(&fileName);
  if (file != nullptr) volume->ReleaseFrs(&file);
  return ret;
}

KVRET DeleteIndexEntry(NTFS_INDEX* index, uint32_t nameLength, const char16_t* name) {
  uint8_t* at = nullptr;
  KVRET ret = index->Find(nameLength, name, &at);
  if (ret != KV_OK) return ret;
  if (at == nullptr) return ERR_NTFS_FILE_NOT_FOUND;
  if (NtfsGet16(at + IE_FLAGS) & IE_FLAG_SUBNODE) return ERR_NTFS_ENTRY_HAS_CHILD;
  const uint32_t size = NtfsGet16(at + IE_LENGTH);
  if (index->flags_ & NI_FOUND_IN_BLOCK) {
    uint8_t* block = index->block_;
    uint8_t* header = block + INDX_HEADER;
    const uint32_t inUse = NtfsGet32(header + IH_BYTES_IN_USE);
    const uint32_t pos = static_cast<uint32_t>(at - block);
    // Everything behind the entry, the last entry included, moves down over it: for 96 bytes at
    // 160, the bytes from 256 on move to 160.
    MoveTail(block, pos + size, INDX_HEADER + inUse, -static_cast<int32_t>(size));
    NtfsPut32(header + IH_BYTES_IN_USE, inUse - size);
    index->flags_ |= NI_BLOCK_CHANGED;
    return index->WriteBlock();
  }
  uint8_t* frs = index->frs_->Buffer();
  const uint32_t used = NtfsGet32(frs + FRS_BYTES_IN_USE);
  uint8_t* attr = index->root_->Record();
  uint32_t rootLength = 0;
  uint8_t* header = index->root_->GetResidentValue(&rootLength) + IROOT_HEADER;
  const uint32_t inUse = NtfsGet32(header + IH_BYTES_IN_USE);
  const uint32_t pos = static_cast<uint32_t>(at - frs);
  MoveTail(frs, pos + size, used, -static_cast<int32_t>(size));
  // After the move the final `size` bytes are stale copies of data now lying lower, so they are
  // cleared.
  std::memset(frs + used - size, 0, size);
  NtfsPut32(attr + ATTR_VALUE_LENGTH, rootLength - size);
  NtfsPut32(attr + ATTR_LENGTH, NtfsGet32(attr + ATTR_LENGTH) - size);
  NtfsPut32(frs + FRS_BYTES_IN_USE, used - size);
  NtfsPut32(header + IH_BYTES_IN_USE, inUse - size);
  NtfsPut32(header + IH_BYTES_ALLOCATED, inUse - size);
  // The first moved byte was at pos + size before the move, and the shift is negative.
  index->frs_->ShiftAttributePointers(frs, pos + size, -static_cast<int32_t>(size));
  index->frs_->MarkChanged();
  return index->frs_->Write();
}

KVRET DeleteFrsFromIndexes(NTFS_VOLUME* volume, uint32_t number) {
  NTFS_FRS* file = nullptr;
  KVRET ret = volume->GetFrs(number, FRS_MODE_READ_IN_USE, &file);
  // Every name of the file, those in extension records included.
  uint32_t position = 0;
  NTFS_ATTRIBUTE* a = nullptr;
  // Each round removes one name and writes the lowered link count before the next. A failure
  // midway therefore leaves the earlier names removed and already counted.
  while (ret == KV_OK && (ret = file->OpenNextAttribute(ATTR_FILE_NAME, &position, &a)) == KV_OK) {
    uint32_t valueLength = 0;
    const uint8_t* value = a->GetResidentValue(&valueLength);
    char16_t name[NTFS_MAX_NAME];
    uint32_t length = 0;
    uint32_t parentNumber = 0;
    if (value == nullptr) ret = ERR_NTFS_NON_RESIDENT;
    else if (valueLength < FILENAME_HEADER || FILENAME_HEADER + 2u * value[FILENAME_NAME_LENGTH] > valueLength)
      ret = ERR_NTFS_ENTRY_TOO_LONG;
    if (ret == KV_OK) {
      length = value[FILENAME_NAME_LENGTH];
      // Name and parent are copied out because the attribute is released before the parent is
      // opened.
      NtfsCopyName(value + FILENAME_HEADER, length, name);
      // The low 32 bits of the parent reference give the record number; the top 16 bits hold the
      // parent's sequence number.
      parentNumber = NtfsGet32(value + FILENAME_PARENT);
    }
    KVRET released = file->ReleaseAttribute(&a);
    if (ret == KV_OK) ret = released;
    NTFS_FRS* parent = nullptr;
    NTFS_INDEX* index = nullptr;
    if (ret == KV_OK) ret = volume->GetFrs(parentNumber, FRS_MODE_READ_IN_USE, &parent);
    if (ret == KV_OK) ret = NTFS_INDEX::Create(parent, NI_MODE_OPEN, &index);
    if (ret == KV_OK) ret = DeleteIndexEntry(index, length, name);
    // Runs after a failed step as well: Destroy accepts an index that is still null.
    NTFS_INDEX::Destroy(&index);
    if (parent != nullptr) volume->ReleaseFrs(&parent);
    if (ret != KV_OK) break;
    uint8_t* f = file->Buffer();
    const uint16_t links = NtfsGet16(f + FRS_LINKS);
    // The count stops at 0, where a plain decrement would wrap to 65535.
    NtfsPut16(f + FRS_LINKS, static_cast<uint16_t>(links != 0 ? links - 1 : 0));
    file->MarkChanged();
    ret = file->Write();
  }
  if (ret == ERR_NTFS_ATTRIBUTE_MISSING) ret = KV_OK;
  if (file != nullptr) volume->ReleaseFrs(&file);
  return ret;
}

KVRET NtfsDeleteFrs(NTFS_VOLUME* volume, uint32_t number) {
  NTFS_FRS* file = nullptr;
  KVRET ret = volume->GetFrs(number, FRS_MODE_READ_IN_USE, &file);
  if (ret != KV_OK) return ret;
  NTFS_RUNLIST* runs = file->GetRunList();
  if (runs == nullptr) ret = ERR_NO_MEMORY;
  // Runs without a real LCN own no clusters and are passed over. This changes the bitmap in
  // memory; WriteVolumeBitmap below puts it on disk.
  for (const NTFS_RUN* r = runs != nullptr ? runs->Head() : nullptr; r != nullptr; r = r->next)
    if (IsRealLcn(r->lcn)) volume->volumeBitmap_->ClearRange(r->lcn, r->length);
  // The record is freed on disk before its clusters can be handed out again.
  if (ret == KV_OK) {
    uint8_t* f = file->Buffer();
    NtfsPut16(f + FRS_FLAGS,
              NtfsGet16(f + FRS_FLAGS) & ~(FRS_FLAG_IN_USE | FRS_FLAG_DIRECTORY));
    file->MarkChanged();
    ret = file->Write();
  }
  if (ret == KV_OK) ret = file->FreeExtensionRecords();
  volume->ReleaseFrs(&file);
  if (ret == KV_OK) ret = volume->WriteVolumeBitmap();
  // The number is given back only after the record itself is marked unused, so its next owner does
  // not meet a record still in use.
  if (ret == KV_OK) ret = volume->FreeFrs(number);
  if (ret == KV_OK) ret = volume->WriteMftBitmap();
  if (ret == KV_OK) ret = volume->UpdateMftMirror();
  return ret;
}

bool NtfsIsValidName(const char16_t* name, uint32_t length) {
  if (length == 0 || length > NTFS_MAX_NAME) return false;
  for (uint32_t i = 0; i < length; ++i) {
    if (name[i] < kFirstPrintable) return false;
    // The colon in the list also turns away drive prefixes and stream names, such as a.txt:s.
    for (const char16_t* f = kForbidden; *f != 0; ++f)
      if (name[i] == *f) return false;
  }
  return true;
}

bool NtfsIsValidPath(const char16_t* path, uint32_t length) {
  // One leading backslash is optional. It is removed before the length test, so a path of a lone
  // backslash counts as empty and is refused.
  if (length != 0 && path[0] == u'\\') {
    ++path;
    --length;
  }
  if (length == 0 || path[length - 1] == u'\\') return false;
  uint32_t start = 0;
  // Runs up to `length` itself, because no separator follows the last component. For a\b the
  // checks come at i = 1 and i = 3; a doubled backslash gives an empty component and is refused.
  for (uint32_t i = 0; i <= length; ++i) {
    if (i == length || path[i] == u'\\') {
      if (!NtfsIsValidName(path + start, i - start)) return false;
      start = i + 1;
    }
  }
  return true;
}

namespace {

// Builds record `number` as a file named `name` in `directory` with empty unnamed data.
KVRET CreateFileRecord(NTFS_VOLUME* volume, uint32_t number, uint32_t directory,
                       uint32_t attributes, const char16_t* name, uint32_t nameLength) {
  NTFS_FRS* dir = nullptr;
  KVRET ret = volume->GetFrs(directory, FRS_MODE_READ_IN_USE, &dir);
  // Only the sequence number is needed from the directory, so its record is released before the
  // new one is opened.
  const uint16_t dirSequence = ret == KV_OK ? dir->Sequence() : 0;
  if (dir != nullptr) volume->ReleaseFrs(&dir);
  NTFS_FRS* file = nullptr;
  if (ret == KV_OK) ret = volume->GetFrs(number, FRS_MODE_NEW, &file);
  if (ret == KV_OK) ret = file->InitSystemFile(nameLength, name, 0, 0, kNtfsPlainSecurity);
  if (ret == KV_OK) ret = file->AddResidentAttribute(ATTR_DATA, 0, nullptr, 0, nullptr, nullptr);
  NTFS_ATTRIBUTE* a = nullptr;
  if (ret == KV_OK)
    ret = file->GetAttribute(NA_MODE_RESIDENT, ATTR_STANDARD_INFORMATION, 0, nullptr,
                             NA_ANY_INSTANCE, 0, &a);
  uint32_t length = 0;
  if (ret == KV_OK) NtfsPut32(a->GetResidentValue(&length) + STDINFO_ATTRIBUTES, attributes);
  if (a != nullptr) file->ReleaseAttribute(&a);
  const uint8_t* value = nullptr;
  if (ret == KV_OK) {
    ret = FileNameOf(file, &a, &value, &length);
    if (ret == ERR_NTFS_ATTRIBUTE_MISSING) ret = ERR_NTFS_MISSING_NAME;
  }
  if (ret == KV_OK) {
    // The value lies in the record's own buffer and is edited in place. AddIndexEntry later copies
    // these bytes as the entry's key, so they must be final here.
    uint8_t* v = const_cast<uint8_t*>(value);
    a->Record()[ATTR_INDEXED] = 1;
    // The shift binds before the OR: record 5 with sequence number 5 gives 0x0005000000000005.
    NtfsPut64(v + FILENAME_PARENT, directory | uint64_t{dirSequence} << 48);
    NtfsPut32(v + FILENAME_ATTRIBUTES, attributes);
  }
  if (a != nullptr) file->ReleaseAttribute(&a);
  if (ret == KV_OK) ret = file->Write();
  if (file != nullptr) volume->ReleaseFrs(&file);
  return ret;
}

KVRET AddToDirectory(NTFS_VOLUME* volume, uint32_t number, uint32_t directory) {
  NTFS_FRS* dir = nullptr;
  NTFS_INDEX* index = nullptr;
  KVRET ret = volume->GetFrs(directory, FRS_MODE_READ_IN_USE, &dir);
  if (ret == KV_OK) ret = NTFS_INDEX::Create(dir, NI_MODE_OPEN, &index);
  if (ret == KV_OK) ret = AddIndexEntry(index, number);
  // The index holds attributes of `dir` and hands them back here, so it goes before the record is
  // released.
  NTFS_INDEX::Destroy(&index);
  if (dir != nullptr) volume->ReleaseFrs(&dir);
  return ret;
}

}  // namespace

KVRET NtfsCreateFile(NTFS_VOLUME* volume, const char* path, uint32_t attributes,
                     uint32_t* record, uint32_t* directory) {
  *record = 0;
  *directory = 0;
  uint32_t found = 0, parent = 0;
  KVRET ret = volume->ResolvePath(path, &found, &parent);
  // Success means the name is taken. The wanted answer is ERR_NTFS_FILE_NOT_FOUND, with `parent`
  // naming the directory for the new file.
  if (ret == KV_OK) return ERR_NTFS_NAME_EXISTS;
  if (ret != ERR_NTFS_FILE_NOT_FOUND) return ret;
  char16_t wide[NTFS_MAX_PATH] = {};
  ConvertName(NAME_UTF16, wide, NAME_ANSI, path, sizeof wide);
  // Guarantees the terminator that the length loop below depends on, even for a path that fills
  // the buffer.
  wide[NTFS_MAX_PATH - 1] = 0;
  uint32_t length = 0;
  while (wide[length] != 0) ++length;
  if (!NtfsIsValidPath(wide, length)) return ERR_NTFS_PATH_INVALID;
  uint32_t last = length;
  while (last > 0 && wide[last - 1] != u'\\') --last;
  // The name is the last component: every directory before it must exist.
  uint32_t check = 0, checkDir = 0;
  // `last` is 0 for a bare name and 1 for a name behind one leading backslash; both lie in the
  // root directory, so there is no directory path to check.
  if (last > 1) {
    char directoryPath[NTFS_MAX_PATH] = {};
    std::memcpy(directoryPath, path, last - 1);
    if (volume->ResolvePath(directoryPath, &check, &checkDir) != KV_OK || check != parent)
      return ERR_NTFS_PATH_NOT_FOUND;
  }
  KVRET lock = KV_OK;
  const bool locked = volume->IsLocked();
  if (!locked) lock = volume->Lock();
  // ERR_ALREADY_LOCKED is accepted and the work goes on under the existing lock. `lock` then
  // differs from KV_OK, which keeps the end of the function from releasing a lock this call did
  // not take.
  if (lock != KV_OK && lock != ERR_ALREADY_LOCKED) return ERR_NTFS_CREATE_FAILED;
  uint32_t number = 0;
  ret = volume->AllocateFrs(&number);
  if (ret == KV_OK) ret = CreateFileRecord(volume, number, parent, attributes, wide + last,
                                           length - last);
  if (ret == KV_OK) ret = volume->WriteMftBitmap();
  if (ret == KV_OK) ret = volume->WriteVolumeBitmap();
  if (ret == KV_OK) ret = volume->mftRecord_->Write();
  if (ret == KV_OK) ret = volume->UpdateMftMirror();
  // The entry is added last: no entry ever names a record that is not built.
  if (ret == KV_OK) {
    ret = AddToDirectory(volume, number, parent);
    // The record is complete by now, so it is undone in full, in-use flag included. The result is
    // dropped to keep the error that caused the undo.
    if (ret != KV_OK) NtfsDeleteFrs(volume, number);
  } else if (number != 0) {
    // Zero means that no record was allocated, since record 0 is the $MFT itself.
    volume->FreeFrs(number);
  }
  if (!locked && lock == KV_OK) volume->Unlock(0);
  if (ret == KV_OK) {
    *record = number;
    *directory = parent;
    return KV_OK;
  }
  // Codes 300 to 330 reach the caller unchanged, and others become 302: ERR_NTFS_NAME_EXISTS
  // stays, while ERR_NTFS_NO_ROOM (2) is replaced. The returns before the lock is taken do not
  // pass through here.
  return ret >= ERR_NTFS_NAME_EXISTS && ret <= ERR_NTFS_LAST_CREATE_CODE ? ret
                                                                        : ERR_NTFS_CREATE_FAILED;
}
