// The check of the OS/2 extended-attribute file: header, index, then every record with its
// list and values.  Every finding is logged and answers ERR_FAT_EA_CORRUPT.
#include <new>

#include "engine/fat/fatcheck_internal.h"
#include "engine/fat/fatea.h"
#include "engine/kvmem.h"
#include "engine/progress.h"


namespace {

// Taking the text and answering the code in one call lets each check below leave with a single
// return.
KVRET Corrupt(const char* finding) {
  DPRINTF("%s\r\n", finding);
  return ERR_FAT_EA_CORRUPT;
}

// These types share one layout: the type, a u16 length and that many bytes. CheckValueAt asks this
// for a value standing alone and for the item type of an MVST list, whose items leave out the
// type.
bool SingleValueType(uint16_t type) {
  switch (type) {
    case FAT_EAT_BINARY:
    case FAT_EAT_ASCII:
    case FAT_EAT_BITMAP:
    case FAT_EAT_METAFILE:
    case FAT_EAT_ICON:
    case FAT_EAT_ASN1:
      return true;
    default:
      return false;
  }
}

// One typed value at `p` with `left` bytes left; `*used` gets the bytes it takes.
KVRET CheckValueAt(const uint8_t* p, uint32_t left, uint32_t level, uint32_t* used) {
  *used = left;
  // Each nested MVMT value adds one to the level, so damaged data cannot drive the recursion
  // deeper than this limit. A value exactly at the limit is still checked.
  if (level > FAT_EA_MAX_NESTING) return Corrupt("EA Recursion level exceeded");
  if (left == 0) return KV_OK;
  if (left < sizeof(uint16_t)) return Corrupt("EA Attribute size exceeded");
  const uint16_t type = GetLe16(p);
  if (SingleValueType(type)) {
    if (left < 2 * sizeof(uint16_t)) return Corrupt("EA Attribute size exceeded");
    const uint32_t length = GetLe16(p + 2);
    // Both sides leave out the type word. A length of 5 needs 9 bytes: with 9 left 7 > 7 is false,
    // with 8 left 7 > 6 fails. At least 4 bytes are left here, so the subtraction cannot wrap.
    if (length + 2 > left - 2) return Corrupt("EA MVST Attribute size exceeded");
    *used = length + 4;
    return KV_OK;
  }
  if (type == FAT_EAT_MVMT) {
    // Type, code page, count, then count typed values.
    constexpr uint32_t kHead = 6;
    if (left <= 3 || left < kHead) return Corrupt("EA Attribute size exceeded");
    const uint32_t count = GetLe16(p + 4);
    uint32_t at = kHead;
    for (uint32_t i = 0; i < count; ++i) {
      // The count may promise more values than there are bytes. Without this test the next call
      // would get 0 bytes and accept them as an empty value.
      if (at >= left) return Corrupt("EA Attribute size exceeded");
      uint32_t n = 0;
      KVRET ret = CheckValueAt(p + at, left - at, level + 1, &n);
      if (ret != KV_OK) return ret;
      // A nested value never reports more than the bytes it was given, so `at` stays within
      // `left`. One of unknown type reports all of them, and a further counted value then fails
      // the test above.
      at += n;
    }
    *used = at;
    return KV_OK;
  }
  if (type == FAT_EAT_MVST) {
    // Type, code page, count, item type, then count items of u16 length and bytes.
    constexpr uint32_t kHead = 8;
    if (left <= 5 || left < kHead) return Corrupt("EA Attribute size exceeded");
    const uint32_t count = GetLe16(p + 4);
    const uint16_t itemType = GetLe16(p + 6);
    if (!SingleValueType(itemType)) {
      if (itemType & FAT_EAT_TYPE_BIT) return Corrupt("EA Contains invalid EA type");
      // `*used` keeps its start value here, so the list counts as taking all the bytes left.
      return KV_OK;   // not a typed list: nothing more to check
    }
    uint32_t at = kHead;
    for (uint32_t i = 0; i < count; ++i) {
      // `at` never exceeds `left`: the head was tested before the loop, and each item is tested
      // before `at` moves past it. The subtraction therefore cannot wrap.
      if (left - at < sizeof(uint16_t)) return Corrupt("EA MVST Attribute size exceeded");
      const uint32_t length = GetLe16(p + at);
      if (length + 2 > left - at) return Corrupt("EA MVST Attribute size exceeded");
      at += length + 2;
    }
    *used = at;
    return KV_OK;
  }
  // The finding is only logged; the value passes and counts as taking all the bytes left.
  if (type & FAT_EAT_TYPE_BIT) DPRINTF("EA Contains invalid EA type\r\n");
  return KV_OK;
}

}  // namespace

// A null pointer is accepted with size 0, which CheckValueAt takes as an empty value before it
// reads anything.
KVRET CheckEaValue(const uint8_t* value, uint32_t size, uint32_t level) {
  if (value == nullptr && size > 0) return ERR_BAD_POINTER;
  uint32_t used = 0;
  return CheckValueAt(value, size, level, &used);
}

namespace {

KVRET CheckHeader(const FAT_EA_FILE& file, const FAT_VARS& vars) {
  const uint8_t* header = file.Header();
  if (header[0] != FAT_EA_HEADER_SIGNATURE[0] || header[1] != FAT_EA_HEADER_SIGNATURE[1])
    return Corrupt("EA Signature invalid");
  // One sector of the header clusters is left out, the rest counts as slot blocks. Two clusters of
  // 4 sectors of 512 bytes give (8 - 1) * 512 = 3584 bytes.
  const uint64_t indexBytes =
      (uint64_t{file.HeaderClusters()} * vars.sectorsPerCluster - 1) * vars.bytesPerSector;
  const uint64_t blockBytes = FAT_EA_SLOTS_PER_BLOCK * sizeof(uint16_t);
  if (indexBytes / blockBytes > FAT_EA_MAX_BLOCKS)
    return Corrupt("Too many pages allocated in the EA file");
  // Free blocks (base 0xFFFF) take no part in the order.
  uint32_t previous = 0;
  for (uint32_t b = 0; b < FAT_EA_BASE_TABLE_ENTRIES; ++b) {
    const uint32_t base = file.Base(b);
    if (base == FAT_EA_UNUSED) continue;
    // Equal neighbours are allowed, only a drop is a finding: 0, 3, 3, 5 passes and 0, 3, 2 fails.
    if (base < previous) return Corrupt("Invalid EA header (values decreased)");
    previous = base;
  }
  return KV_OK;
}

KVRET CheckIndex(const FAT_EA_FILE& file) {
  for (uint32_t first = 0; first < file.Slots(); first += FAT_EA_SLOTS_PER_BLOCK) {
    const uint16_t head = file.Slot(first);
    if (head != FAT_EA_UNUSED && head != 0)
      return Corrupt("Invalid EA page (first entry is not 0xFFFF)");
    // The order starts afresh with each block, so a block may begin lower than the one before it
    // ended.
    uint32_t previous = 0;
    // The second bound covers a last block that the index does not fill.
    for (uint32_t h = first; h < first + FAT_EA_SLOTS_PER_BLOCK && h < file.Slots(); ++h) {
      const uint16_t slot = file.Slot(h);
      if (slot == FAT_EA_UNUSED) continue;
      if (slot < previous) return Corrupt("Invalid EA page (values decreased)");
      previous = slot;
    }
  }
  return KV_OK;
}

// One record in `record` (the list size has been checked against the buffer).
KVRET CheckRecord(const uint8_t* record, uint32_t allocation, uint32_t clusterBytes) {
  if (record[0] != FAT_EA_RECORD_SIGNATURE[0] || record[1] != FAT_EA_RECORD_SIGNATURE[1])
    return Corrupt("EAFATHEAD Signature invalid");
  const uint32_t listSize = GetLe32(record + FAT_EA_RECORD_LIST_SIZE_OFFSET);
  // The list size counts from its own field, so the bytes before that field are added to get the
  // whole record. The sum is 64 bits wide because a damaged size near 2^32 would wrap.
  const uint64_t bytes = uint64_t{listSize} + FAT_EA_RECORD_LIST_SIZE_OFFSET;
  // The size is rounded up to clusters: 600 bytes in clusters of 512 need (600 + 511) / 512 = 2,
  // so an allocation of 1 is too small.
  if ((bytes + clusterBytes - 1) / clusterBytes > allocation)
    return Corrupt("EA Allocation too small for contained EA");
  // This must come before the subtraction, which would otherwise wrap to a huge list.
  if (listSize < FAT_EA_LIST_SIZE_FIELD) return Corrupt("EA Size field too small");
  const uint32_t listBytes = listSize - FAT_EA_LIST_SIZE_FIELD;
  const uint8_t* list = record + FAT_EA_RECORD_LIST_OFFSET;
  uint32_t at = 0;
  while (at < listBytes) {
    // The flags and both lengths may be read only once the fixed entry header is known to lie
    // inside the list.
    if (listBytes - at < FAT_EA_ENTRY_HEADER) return Corrupt("EA Size field too small");
    const uint8_t flags = list[at];
    if (flags != 0 && flags != FAT_EA_FLAG_NEEDED) return Corrupt("EA Stored externally");
    const uint32_t nameLength = list[at + 1];
    const uint32_t valueLength = GetLe16(list + at + 2);
    const uint32_t entry = nameLength + valueLength + FAT_EA_ENTRY_OVERHEAD;
    // An entry that passes ends at or before the end of the list, so its name and value can be
    // read and `at` never overshoots.
    if (entry > listBytes - at) return Corrupt("EA Size field too small");
    KVRET ret = CheckEaValue(list + at + FAT_EA_ENTRY_OVERHEAD + nameLength, valueLength, 0);
    if (ret != KV_OK) return ret;
    at += entry;
  }
  return KV_OK;
}

}  // namespace

KVRET CheckEaFile(FAT_VOLUME* volume) {
  if (volume == nullptr) return ERR_BAD_ARGUMENT;
  FAT_EA_FILE file;
  KVRET ret = file.Open(volume);
  // A volume without the file has nothing to check and counts as sound.
  if (ret == ERR_FAT_NOT_FOUND) return KV_OK;
  if (ret == ERR_FAT_EA_CHAIN_SHORT) return Corrupt("EA file shorter than its index");
  if (ret != KV_OK) return ret;
  PROGRESS level(PROGRESS_CAN_CANCEL);
  fatea::Array<uint8_t> buffer;
  ret = buffer.Allocate(FAT_EA_BUFFER_SIZE);
  if (ret != KV_OK) return ret;
  // Vars() is dereferenced here, so the volume must be open already; FatCheckEaFileOfPartition
  // sees to that.
  const FAT_VARS& vars = *volume->Vars();
  ret = CheckHeader(file, vars);
  if (ret == KV_OK) ret = CheckIndex(file);
  if (ret != KV_OK) return ret;

  // The end of each used slot's allocation: the offset of the next used slot, the last one
  // the file's end; found once from the back.
  fatea::Array<uint32_t> ends;
  ret = ends.Allocate(file.Slots() + 1);
  if (ret != KV_OK) return ret;
  uint32_t end = file.End();
  // With offsets 0, unused, 4 and a file end of 10, the ends become 4, 4, 10: an unused slot
  // passes on the end it was given.
  for (uint32_t h = file.Slots(); h-- > 0;) {
    ends[h] = end;
    const uint32_t offset = file.Offset(h);
    if (offset != FAT_EA_UNUSED) end = offset;
  }

  const uint32_t clusterBytes = vars.ClusterBytes();
  // The loop has no bound of its own; it ends when ReadEa says that the handle lies beyond the
  // index.
  for (uint32_t h = 0;; ++h) {
    ret = file.ReadEa(h, buffer.get(), FAT_EA_BUFFER_SIZE);
    if (ret == ERR_FAT_EA_FREE_HANDLE) continue;
    if (ret == ERR_FAT_EA_BEYOND_INDEX) return level.Finish();
    if (ret == ERR_FAT_EA_TOO_LARGE) return Corrupt("EA record larger than the EA buffer");
    if (ret == ERR_FAT_EA_CHAIN_SHORT) return Corrupt("EA record beyond the end of the EA file");
    if (ret != KV_OK) return ret;
    const uint32_t offset = file.Offset(h);
    // Two used slots with the same offset give the first an allocation of 0, which CheckRecord
    // refuses because a record needs at least one cluster.
    const uint32_t allocation = ends[h] > offset ? ends[h] - offset : 0;
    ret = CheckRecord(buffer.get(), allocation, clusterBytes);
    if (ret == KV_OK) ret = level.Update(h, file.Slots());
    if (ret != KV_OK) return ret;
  }
}

KVRET FatCheckEaFileOfPartition(KVPARTITION* partition) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  // The cast gives null both for no volume and for one of another kind; the test of
  // partition->volume further down tells the two apart.
  FAT_VOLUME* attached = dynamic_cast<FAT_VOLUME*>(partition->volume);
  if (attached != nullptr && attached->Vars() != nullptr && attached->Vars()->entries != nullptr)
    return CheckEaFile(attached);
  // A volume is attached but is not a loaded FAT volume, so no second one is opened beside it.
  if (partition->volume != nullptr) return ERR_VOLUME_IN_USE;
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->Open();
  if (ret == KV_OK) ret = CheckEaFile(volume);
  // The temporary volume is deleted whether Open failed, the check found something or all went
  // well.
  delete volume;
  return ret;
}
