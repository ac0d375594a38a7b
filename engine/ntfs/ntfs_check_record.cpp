// The NTFS check's rules for one record (its attributes and runs) and for one directory (its
// "$I30" index), and the printable names of its report.
#include <cstring>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_check.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

constexpr uint32_t kLargestIndexCluster = 4096;
constexpr uint32_t kLargeClusterIndexUnit = 512;
// The smallest root value that still holds the root header and the index header, so both can be
// read without a further check.
constexpr uint32_t kIndexRootMinimum = IROOT_HEADER + IH_SIZE;
constexpr uint32_t kDirectoryAttribute = 0x10000000;   // $FILE_NAME: the file is a directory
constexpr uint16_t kRecordViewIndex = 8;              // record flag: a view index
constexpr uint32_t kLastTimedSystemRecord = 11;
constexpr uint8_t kAttributeIndexed = 1;
constexpr uint32_t kPrintableBuffers = 4;
constexpr uint32_t kPrintableSize = 256;
constexpr uint8_t kFirstPrintable = 32;
constexpr uint8_t kLastPrintable = 127;
constexpr char kUnprintable = '_';

// Types that must be stored in the record itself; NtfsCheckRecordClusters refuses a non-resident
// one.
bool IsCheckedResident(uint32_t type) {
  return type == ATTR_FILE_NAME || type == ATTR_STANDARD_INFORMATION || type == ATTR_INDEX_ROOT;
}

// What the walk of one record does with the clusters it meets.
struct Claim {
  STATE_MAP* map;             // cleared cluster by cluster, may be null
  const STATE_MAP* usedMap;   // the volume bitmap as read, may be null
  bool unclaimed = false;     // a cluster was not set in `map`
  bool shared = false;        // ... and was set in `usedMap`: another record has it
};

// Clears the run's clusters in the map, noting those that were not set.
void ClaimRun(Claim* claim, uint32_t lcn, uint32_t length) {
  STATE_MAP* map = claim->map;
  if (map == nullptr || length == 0) return;
  // The sum is made in 64 bits so that it cannot wrap. With 1000 clusters in the map, a run of 20
  // from 990 ends at 1010: it is noted as unclaimed and none of its bits are touched.
  if (uint64_t{lcn} + length > map->BitCount()) {
    claim->unclaimed = true;
    return;
  }
  const uint32_t set = map->CountSet(lcn, lcn + length - 1, length);
  // A run of 10 with 7 bits still set has 3 clusters that were claimed before or never marked
  // used. The loop looks for one that `usedMap` shows as used, which means an earlier claim
  // cleared it, and stops at the first.
  if (set != length) {
    claim->unclaimed = true;
    for (uint32_t i = 0; claim->usedMap != nullptr && i < length && !claim->shared; ++i)
      claim->shared = map->IsClear(lcn + i) && claim->usedMap->IsSet(lcn + i);
  }
  // Clearing comes after the search for shared clusters, which needs the old bits. It is also what
  // makes a later run over the same clusters show up as unclaimed.
  map->ClearRange(lcn, length);
}

// The attribute record's own name.
uint32_t AttributeName(const uint8_t* r, char16_t* name) {
  // The count is one byte, so the caller's buffer needs room for 255 characters; no NUL is added
  // here.
  const uint32_t n = r[ATTR_NAME_LENGTH];
  NtfsCopyName(r + NtfsGet16(r + ATTR_NAME_OFFSET), n, name);
  return n;
}

// One segment's runs: its limits against what was walked before it, then every pair.
KVRET WalkSegment(const uint8_t* r, Claim* claim, uint64_t* walked, uint64_t* previousHighest,
                  bool first, uint32_t* clusters) {
  const uint64_t lowest = NtfsGet64(r + ATTR_LOWEST_VCN);
  if (!first) {
    // With a previous highest VCN of 99 this segment must start at 100: 90 is an overlap and 110 a
    // gap. The runs walked so far must also add up to 100, or the earlier limits did not match
    // their runs.
    const uint64_t expected = *previousHighest + 1;
    if (lowest < expected) return ERR_NTFS_RUN_OVERLAP;
    if (lowest > expected) return ERR_NTFS_RUN_GAP;
    if (expected != *walked) return ERR_NTFS_RUN_LIMITS;
  }
  const uint8_t* pos = r + NtfsGet16(r + ATTR_PAIRS_OFFSET);
  const uint8_t* end = r + NtfsGet32(r + ATTR_LENGTH);
  // Run positions are stored as differences from the run before, and each segment starts again
  // from 0, so this must not carry over between segments.
  int64_t lcn = 0;
  for (;;) {
    uint32_t runLcn = 0, length = 0, deltaBytes = 0;
    bool done = false;
    KVRET ret = NtfsNextPair(&pos, end, &lcn, &runLcn, &length, &deltaBytes, &done);
    if (ret != KV_OK) return ret;
    if (done) break;
    // A pair without position bytes is a sparse run: it advances the VCN count below but claims no
    // clusters and is not counted as occupied space.
    if (deltaBytes != 0 && IsRealLcn(runLcn)) {
      ClaimRun(claim, runLcn, length);
      *clusters += length;
    }
    *walked += length;
  }
  *previousHighest = NtfsGet64(r + ATTR_HIGHEST_VCN);
  // The highest VCN has only been recorded at this point; the next segment's call or the end of
  // CheckNonResident compares it with the count walked.
  return KV_OK;
}

// A non-resident attribute found through the record's walk: checked and its slack counted.
KVRET CheckNonResident(NTFS_ATTRIBUTE* attribute, Claim* claim, uint32_t* clusters,
                       uint32_t* vcnCount);

// Checks one opened attribute and adds its clusters and slack to the record's totals, which it
// does not reset. `limitVcns` also demands that the runs describe no more clusters than the
// allocated size covers; CheckList passes false for attributes held in other records.
KVRET CheckOpened(NTFS_ATTRIBUTE* a, Claim* claim, uint32_t* clusters, uint32_t* slack,
                  bool limitVcns) {
  const uint32_t clusterSize = a->Frs()->Volume()->clusterSize_;
  const uint64_t allocatedClusters = a->GetAllocatedSize() / clusterSize;
  // Cluster counts are kept in 32 bits from here on, so a larger allocation is refused before the
  // runs are walked.
  if (allocatedClusters > 0xFFFFFFFFu) return ERR_NTFS_CLUSTER_BEYOND_END;
  uint32_t vcns = 0;
  KVRET ret = CheckNonResident(a, claim, clusters, &vcns);
  if (ret != KV_OK) return ret;
  if (limitVcns && vcns > allocatedClusters) return ERR_NTFS_TOO_MANY_CLUSTERS;
  // With clusters of 4096 bytes, 10000 bytes of data leave 1808 in the last cluster and so 2288
  // bytes of slack. Data that ends on a cluster boundary adds nothing.
  const uint64_t rest = a->GetDataSize() % clusterSize;
  if (rest != 0) *slack += static_cast<uint32_t>(clusterSize - rest);
  return KV_OK;
}

// The attribute list's own rules, and each attribute it places in another record.
KVRET CheckList(NTFS_FRS* record, Claim* claim, uint32_t* clusters, uint32_t* slack,
                uint32_t* type) {
  const uint8_t* list = record->ListValue();
  const uint32_t size = record->ListLength();
  uint32_t lastType = 0;
  for (uint32_t at = 0; at + ALE_HEADER <= size;) {
    const uint8_t* e = list + at;
    const uint32_t length = NtfsGet16(e + ALE_LENGTH);
    const uint32_t n = e[ALE_NAME_LENGTH];
    const uint32_t entryType = NtfsGet32(e + ALE_TYPE);
    // Types may repeat but never fall, as the list is sorted by type.
    if (entryType < lastType) return ERR_NTFS_LIST_ORDER;
    // A name must follow the entry header directly, and the length must be exactly what AleLength
    // gives for it, so the step to the next entry can be relied on.
    if ((n != 0 && e[ALE_NAME_OFFSET] != ALE_HEADER) || length != AleLength(n) ||
        at + length > size)
      return ERR_NTFS_LIST_ENTRY;
    lastType = entryType;
    // Attributes in the base record were already met by the caller's walk. Entries with a lowest
    // VCN other than 0 are later segments, which CheckNonResident follows from the first one;
    // opening them here would claim their clusters twice.
    if (NtfsGet32(e + ALE_SEGMENT) != record->Number() && NtfsGet64(e + ALE_LOWEST_VCN) == 0) {
      *type = entryType;
      NTFS_ATTRIBUTE* a = nullptr;
      KVRET ret = record->GetAttributeForEntry(e, &a);
      if (ret == KV_OK && (a->Flags() & NA_NON_RESIDENT))
        ret = CheckOpened(a, claim, clusters, slack, false);
      // The release happens whether or not the check failed, and its own code is reported only
      // when nothing failed earlier.
      KVRET released = record->ReleaseAttribute(&a);
      if (ret == KV_OK) ret = released;
      if (ret != KV_OK) return ret;
    }
    at += length;
  }
  return KV_OK;
}

// ---- Index walk -------------------------------------------------------------------------------

struct IndexWalk {
  NTFS_FRS* directory;
  STATE_MAP* directoryMap;
  // Points to the caller's variable, so after a failure it still names the record whose entry was
  // being examined.
  uint32_t* lastRecord;
  NTFS_ATTRIBUTE* allocation;
  STATE_MAP* blocks;            // the block bitmap, null when there is none
  uint64_t blockBits;
  uint32_t blockSize;
  // Divides the VCN of a sub-node into a block number, so it must not be 0;
  // NtfsCheckDirectoryIndex refuses that before the walk.
  uint32_t clustersPerBlock;
};

// The largest $FILE_NAME value: the header and a name of 255 characters.
constexpr uint32_t kFileNameValueMax = FILENAME_HEADER + 2 * NTFS_MAX_NAME;

// The $FILE_NAME of `record` whose name equals the entry's key, else its first one, copied to
// `value` (kFileNameValueMax bytes); its names are looked for in the base record and, through
// its attribute list, in its extension records.
KVRET FindFileName(NTFS_FRS* record, const uint8_t* key, uint32_t keyLength, uint8_t* value,
                   uint32_t* valueLength, bool* indexed) {
  char16_t wanted[NTFS_MAX_NAME + 1];
  const uint32_t wantedLength = key[FILENAME_NAME_LENGTH];
  // The key's stated name must lie inside the key before it is copied; a one-byte count also keeps
  // it within the local buffer.
  if (FILENAME_HEADER + 2 * wantedLength > keyLength) return ERR_NTFS_ENTRY_TOO_LONG;
  NtfsCopyName(key + FILENAME_HEADER, wantedLength, wanted);
  bool found = false;
  uint32_t position = 0;
  NTFS_ATTRIBUTE* a = nullptr;
  KVRET ret = KV_OK;
  // `position` carries the search from one call to the next, so it must be left alone between
  // them.
  while ((ret = record->OpenNextAttribute(ATTR_FILE_NAME, &position, &a)) == KV_OK) {
    if (a->Flags() & NA_NON_RESIDENT) {
      record->ReleaseAttribute(&a);
      return ERR_NTFS_NON_RESIDENT;
    }
    uint32_t length = 0;
    const uint8_t* v = a->GetResidentValue(&length);
    bool same = false;
    // A value too short for its own name is passed over without an error; if no other name turns
    // up, the result is ERR_NTFS_MISSING_NAME.
    if (v != nullptr && length >= FILENAME_HEADER &&
        FILENAME_HEADER + 2u * v[FILENAME_NAME_LENGTH] <= length) {
      char16_t name[NTFS_MAX_NAME + 1];
      NtfsCopyName(v + FILENAME_HEADER, v[FILENAME_NAME_LENGTH], name);
      same = NtfsCollateNames(v[FILENAME_NAME_LENGTH], name, wantedLength, wanted) == 0;
      // The first usable name is kept as a fallback and overwritten when the matching one comes
      // along, which also ends the loop. The bytes are copied out because the attribute is
      // released right after.
      if (!found || same) {
        std::memcpy(value, v, FILENAME_HEADER + 2u * v[FILENAME_NAME_LENGTH]);
        *valueLength = length;
        *indexed = (a->Record()[ATTR_INDEXED] & kAttributeIndexed) != 0;
        found = true;
      }
    }
    record->ReleaseAttribute(&a);
    if (same) break;
  }
  // Running out of names is the normal end of the loop, not a failure.
  if (ret != KV_OK && ret != ERR_NTFS_ATTRIBUTE_MISSING) return ret;
  return found ? KV_OK : ERR_NTFS_MISSING_NAME;
}

// The rules of one keyed entry against the record it names.
KVRET CheckKeyedEntry(IndexWalk* walk, const uint8_t* entry, uint32_t number) {
  const uint8_t* key = entry + IE_HEADER;
  const uint32_t keyLength = NtfsGet16(entry + IE_KEY_LENGTH);
  if (keyLength < FILENAME_HEADER) return ERR_NTFS_ENTRY_TOO_LONG;
  // Record numbers are handled in 32 bits, so the upper part of the parent's number must be 0
  // before the lower part can stand for it.
  if (NtfsReferenceHigh(key + FILENAME_PARENT) != 0) return ERR_NTFS_NUMBER_TOO_LARGE;
  const uint32_t parent = NtfsGet32(key + FILENAME_PARENT);
  if (!walk->directoryMap->IsSet(parent)) return ERR_NTFS_PARENT_NOT_DIRECTORY;
  NTFS_VOLUME* volume = walk->directory->Volume();
  NTFS_FRS* record = nullptr;
  KVRET ret = volume->GetFrs(number, FRS_MODE_READ_IN_USE, &record);
  if (ret != KV_OK) return ret;
  uint8_t value[kFileNameValueMax];
  uint32_t valueLength = 0;
  bool indexed = false;
  // A reused record gets a new sequence number, so a difference means that the entry refers to an
  // earlier user of the record. From here on the first failing rule keeps its code, and the later
  // ones are skipped while the record is still released.
  if (record->Sequence() != NtfsGet16(entry + IE_SEQUENCE)) ret = ERR_NTFS_ENTRY_SEQUENCE;
  if (ret == KV_OK) ret = FindFileName(record, key, keyLength, value, &valueLength, &indexed);
  if (ret == KV_OK && !indexed) ret = ERR_NTFS_NOT_INDEXED;
  const uint16_t links = NtfsGet16(record->Buffer() + FRS_LINKS);
  if (ret == KV_OK && links == 0) ret = ERR_NTFS_ZERO_LINKS;
  // With one link there is one directory the file can be in: this one, and the parent in the
  // record must equal the entry's, sequence number included. A record with more links may have
  // names in several directories, so the rule is not applied to it.
  if (ret == KV_OK && links == 1 &&
      (parent != walk->directory->Number() ||
       NtfsGet64(value + FILENAME_PARENT) != NtfsGet64(key + FILENAME_PARENT)))
    ret = ERR_NTFS_PARENT_LACKS_FILE;
  if (ret == KV_OK) {
    const uint16_t flags = NtfsGet16(record->Buffer() + FRS_FLAGS);
    const bool keyDirectory = (NtfsGet32(key + FILENAME_ATTRIBUTES) & kDirectoryAttribute) != 0;
    const bool valueDirectory =
        (NtfsGet32(value + FILENAME_ATTRIBUTES) & kDirectoryAttribute) != 0;
    NTFS_ATTRIBUTE* a = nullptr;
    // A directory must have an "$I30" root, and both copies of its name information must carry the
    // directory flag. A missing root is reported as a mismatch, not as a missing attribute.
    if (flags & FRS_FLAG_DIRECTORY) {
      ret = record->GetAttribute(NA_MODE_EITHER, ATTR_INDEX_ROOT, NTFS_I30_LENGTH, NTFS_I30_NAME,
                                 NA_ANY_INSTANCE, 0, &a);
      if (ret == KV_OK && (!keyDirectory || !valueDirectory)) ret = ERR_NTFS_INFO_MISMATCH;
      if (ret == ERR_NTFS_ATTRIBUTE_MISSING) ret = ERR_NTFS_INFO_MISMATCH;
    } else if (!(flags & kRecordViewIndex)) {
      // Other files need an unnamed $DATA attribute, and neither copy may carry the directory
      // flag. Unlike the missing root above, a missing $DATA keeps its own code. View index
      // records skip both branches.
      ret = record->GetAttribute(NA_MODE_EITHER, ATTR_DATA, 0, nullptr, NA_ANY_INSTANCE, 0, &a);
      if (ret == KV_OK && (keyDirectory || valueDirectory)) ret = ERR_NTFS_INFO_MISMATCH;
      // The eight bytes at FILENAME_TIMES are compared just for records 1 to 11; for other files a
      // difference there is accepted.
      if (ret == KV_OK && number >= 1 && number <= kLastTimedSystemRecord &&
          NtfsGet64(key + FILENAME_TIMES) != NtfsGet64(value + FILENAME_TIMES))
        ret = ERR_NTFS_INFO_MISMATCH;
    }
    KVRET released = record->ReleaseAttribute(&a);
    if (ret == KV_OK) ret = released;
  }
  KVRET released = volume->ReleaseFrs(&record);
  return ret != KV_OK ? ret : released;
}

// The entries of one node (`node`, `size` bytes, its header at `header`), depth first.
KVRET WalkNode(IndexWalk* walk, const uint8_t* node, uint32_t header, uint32_t size,
               uint32_t depth) {
  // The depth limit bounds the recursion, and the size test makes the two header reads below stay
  // inside the node.
  if (depth > NTFS_MAX_INDEX_DEPTH || header + IH_SIZE > size) return ERR_NTFS_ENTRY_TOO_LONG;
  // Both offsets are stored relative to the index header, not to the node: with the header at 16
  // and a first entry offset of 32, the walk starts at 48.
  const uint64_t first = uint64_t{header} + NtfsGet32(node + header + IH_FIRST_ENTRY);
  const uint64_t end = uint64_t{header} + NtfsGet32(node + header + IH_BYTES_IN_USE);
  if (end > size) return ERR_NTFS_ENTRY_TOO_LONG;
  // One buffer per node, allocated when the first sub-node is met and reused for its siblings. A
  // deeper call has its own, so this node's entries stay intact while its children are walked.
  uint8_t* block = nullptr;
  KVRET ret = KV_OK;
  for (uint64_t pos = first;;) {
    // Leaving the used bytes without having met the last entry is an error; the flag test below is
    // the sole regular way out.
    if (pos + IE_HEADER > end) {
      ret = ERR_NTFS_ENTRY_TOO_LONG;
      break;
    }
    const uint8_t* entry = node + pos;
    const uint32_t length = NtfsGet16(entry + IE_LENGTH);
    const uint16_t flags = NtfsGet16(entry + IE_FLAGS);
    const uint32_t keyLength = NtfsGet16(entry + IE_KEY_LENGTH);
    const uint32_t vcnRoom = (flags & IE_FLAG_SUBNODE) ? IE_VCN_SIZE : 0;
    // The length must cover header, key and sub-node VCN together: a 16-byte header, an 82-byte
    // key and an 8-byte VCN need at least 106. It also guarantees that the walk moves forward.
    if (length < IE_HEADER + vcnRoom || pos + length > end ||
        IE_HEADER + keyLength + vcnRoom > length) {
      ret = ERR_NTFS_ENTRY_TOO_LONG;
      break;
    }
    const uint32_t number = NtfsGet32(entry + IE_REFERENCE);
    *walk->lastRecord = number;
    if (flags & IE_FLAG_SUBNODE) {
      // The sub-node's VCN occupies the last bytes of the entry, so it is found from the entry's
      // length and not from the key's.
      const uint64_t vcn = NtfsGet64(entry + length - IE_VCN_SIZE);
      const uint64_t blockNumber = vcn / walk->clustersPerBlock;
      if (walk->blocks == nullptr || walk->allocation == nullptr)
        ret = ERR_NTFS_BLOCK_BITMAP_MISSING;
      else if (blockNumber >= walk->blockBits || vcn > 0xFFFFFFFFu)
        ret = ERR_NTFS_BLOCK_BITMAP_SIZE;
      else if (!walk->blocks->IsSet(static_cast<uint32_t>(blockNumber)))
        ret = ERR_NTFS_BLOCK_MARKED_FREE;
      if (ret != KV_OK) break;
      // The bit is cleared on the first visit, so a block reached twice, or one that leads back to
      // itself, is reported as marked free. Bits still set after the whole walk belong to blocks
      // that no entry leads to.
      walk->blocks->Clear(static_cast<uint32_t>(blockNumber));
      if (block == nullptr &&
          kvGetMemory(static_cast<int32_t>(walk->blockSize), &block) != KV_OK) {
        ret = ERR_NO_MEMORY;
        break;
      }
      // The sub-node is walked before the entry's own key is checked, so a fault below an entry is
      // reported ahead of one in it.
      ret = walk->allocation->ReadIndexBlock(static_cast<uint32_t>(vcn), walk->blockSize, block);
      if (ret == KV_OK) ret = WalkNode(walk, block, INDX_HEADER, walk->blockSize, depth + 1);
      if (ret != KV_OK) break;
    }
    *walk->lastRecord = number;
    if (NtfsReferenceHigh(entry + IE_REFERENCE) != 0) {
      ret = ERR_NTFS_NUMBER_TOO_LARGE;
      break;
    }
    // The last entry has no key to check, but it can have a sub-node, so this test has to come
    // after the descent.
    if (flags & IE_FLAG_LAST) break;
    ret = CheckKeyedEntry(walk, entry, number);
    if (ret != KV_OK) break;
    pos += length;
  }
  // Reached by every break above, so the block buffer is freed after failures too.
  if (block != nullptr) kvFreeMemory(&block);
  return ret;
}

// The non-resident attribute's sizes, segments and runs (NtfsCheckNonResidentAttribute); the
// clusters' fate goes into `claim`.
KVRET CheckNonResident(NTFS_ATTRIBUTE* attribute, Claim* claim, uint32_t* clusters,
                       uint32_t* vcnCount) {
  *vcnCount = 0;
  const uint8_t* r = attribute->Record();
  if (r == nullptr || !(attribute->Flags() & NA_NON_RESIDENT)) return ERR_NTFS_RESIDENT;
  NTFS_FRS* record = attribute->Frs();
  const uint32_t clusterSize = record->Volume()->clusterSize_;
  const uint64_t allocated = attribute->GetAllocatedSize();
  const uint64_t data = attribute->GetDataSize();
  // Allocation must be whole clusters, and initialized size, data size and allocated size must not
  // decrease in that order. With 4096-byte clusters, 5000 bytes of data in 8192 allocated pass,
  // while 9000 do not.
  if (allocated % clusterSize != 0 || data > allocated ||
      attribute->GetInitializedSize() > data)
    return ERR_NTFS_SIZES;

  uint64_t walked = 0;
  uint64_t highest = 0;
  // The first segment has no predecessor, so its limits are not compared; it sets the highest VCN
  // and the count that the later ones must continue.
  KVRET ret = WalkSegment(r, claim, &walked, &highest, true, clusters);
  // The later segments, in the order the attribute list gives them.
  if (ret == KV_OK && (record->Flags() & NF_LIST) && !(record->Flags() & NF_EXTENSION)) {
    char16_t name[NTFS_MAX_NAME + 1];
    const uint32_t n = AttributeName(r, name);
    const uint8_t* list = record->ListValue();
    const uint32_t size = record->ListLength();
    uint8_t* buffer = nullptr;
    for (uint32_t at = 0; ret == KV_OK && at + ALE_HEADER <= size;) {
      const uint8_t* e = list + at;
      const uint32_t length = NtfsGet16(e + ALE_LENGTH);
      // A length below the header could keep the loop from advancing, so the search for segments
      // ends here.
      if (length < ALE_HEADER) break;
      char16_t other[NTFS_MAX_NAME + 1];
      const uint32_t otherLength = e[ALE_NAME_LENGTH];
      if (e[ALE_NAME_OFFSET] + 2u * otherLength <= length)
        NtfsCopyName(e + e[ALE_NAME_OFFSET], otherLength, other);
      // Picks later segments of the same attribute by type and exact name. The length test is
      // repeated ahead of the comparison because `other` is filled only when the name lies inside
      // the entry.
      if (NtfsGet32(e + ALE_TYPE) == attribute->Type() && otherLength == n &&
          e[ALE_NAME_OFFSET] + 2u * otherLength <= length &&
          NtfsCompareNames(other, n, name, n) == 0 && NtfsGet64(e + ALE_LOWEST_VCN) != 0) {
        const uint32_t segment = NtfsGet32(e + ALE_SEGMENT);
        const uint8_t* holder = record->Buffer();
        // A segment in the base record is read from the buffer already in memory. For other
        // records one buffer is allocated on first use and overwritten by each further read, as a
        // segment is finished before the next is fetched.
        if (segment != record->Number()) {
          if (buffer == nullptr &&
              kvGetMemory(static_cast<int32_t>(record->Volume()->recordSize_), &buffer) != KV_OK)
            ret = ERR_NO_MEMORY;
          if (ret == KV_OK) ret = record->Volume()->ReadFrs(segment, buffer, true);
          holder = buffer;
        }
        uint32_t offset = 0;
        if (ret == KV_OK) ret = NTFS_FRS::FindAttributeForEntry(holder, e, &offset);
        if (ret == KV_OK)
          ret = WalkSegment(holder + offset, claim, &walked, &highest, false, clusters);
      }
      at += length;
    }
    if (buffer != nullptr) kvFreeMemory(&buffer);
  }
  if (ret != KV_OK) return ret;
  if (walked > 0xFFFFFFFFu) return ERR_NTFS_CLUSTER_TOO_LARGE;
  *vcnCount = static_cast<uint32_t>(walked);
  // A highest VCN of 99 requires 100 walked clusters. An empty attribute whose highest VCN is
  // stored as all ones also passes: adding 1 wraps to 0, which equals the 0 clusters walked.
  return highest + 1 != walked ? ERR_NTFS_RUN_LIMITS : KV_OK;
}

}  // namespace

KVRET NtfsCheckNonResidentAttribute(NTFS_ATTRIBUTE* attribute, STATE_MAP* clusterMap,
                                    uint32_t* clusters, uint32_t* vcnCount) {
  // Without a used map, a cluster already claimed and one never allocated cannot be told apart;
  // both end as 1534.
  Claim claim{clusterMap, nullptr};
  KVRET ret = CheckNonResident(attribute, &claim, clusters, vcnCount);
  if (ret == KV_OK && claim.unclaimed) ret = ERR_NTFS_CLUSTER_NOT_ALLOCATED;
  return ret;
}

KVRET NtfsCheckRecordAttributes(NTFS_FRS* record, STATE_MAP* clusterMap, uint32_t* clusters,
                                uint32_t* slack, uint32_t* attributeType) {
  bool shared = false;
  return NtfsCheckRecordClusters(record, clusterMap, nullptr, clusters, slack, attributeType,
                                 &shared);
}

KVRET NtfsCheckRecordClusters(NTFS_FRS* record, STATE_MAP* clusterMap, const STATE_MAP* usedMap,
                              uint32_t* clusters, uint32_t* slack, uint32_t* attributeType,
                              bool* shared) {
  *clusters = 0;
  *slack = 0;
  *shared = false;
  // One claim serves the whole record, so a cluster problem in an early attribute is remembered
  // while the later ones are still examined and cleared in the map.
  Claim claim{clusterMap, usedMap};
  bool list = false;
  uint32_t at = 0;
  KVRET ret = record->FirstAttribute(&at);
  for (; ret == KV_OK; ret = record->NextAttribute(&at)) {
    const uint8_t* r = record->Buffer() + at;
    const uint32_t type = NtfsGet32(r + ATTR_TYPE);
    *attributeType = type;
    if (type == ATTR_ATTRIBUTE_LIST) list = true;
    if (r[ATTR_NON_RESIDENT] == 0) continue;
    if (IsCheckedResident(type)) return ERR_NTFS_NON_RESIDENT;
    // Later segments are checked together with the first one, through the attribute list; taking
    // them here too would count their clusters twice.
    if (NtfsGet64(r + ATTR_LOWEST_VCN) != 0) continue;
    NTFS_ATTRIBUTE* a = nullptr;
    ret = record->GetAttributeForRecord(r, &a);
    if (ret == KV_OK) ret = CheckOpened(a, &claim, clusters, slack, true);
    KVRET released = record->ReleaseAttribute(&a);
    if (ret == KV_OK) ret = released;
    // A failure has to return here, since the loop's step would overwrite the code.
    if (ret != KV_OK) return ret;
  }
  // Running out of attributes is the expected end; other codes come from the walk itself and are
  // passed on.
  if (ret != ERR_NTFS_ATTRIBUTE_MISSING) return ret;
  if (list && (record->Flags() & NF_LIST)) {
    ret = CheckList(record, &claim, clusters, slack, attributeType);
    if (ret != KV_OK) return ret;
  }
  *shared = claim.shared;
  // Reached only when no other rule failed, so 1534 never hides a more specific code. `*shared` is
  // likewise filled in just above and stays false after an earlier failure.
  return claim.unclaimed ? ERR_NTFS_CLUSTER_NOT_ALLOCATED : KV_OK;
}

KVRET NtfsCheckDirectoryIndex(NTFS_FRS* directory, STATE_MAP* directoryMap,
                              uint32_t* lastRecord) {
  *lastRecord = directory->Number();
  NTFS_VOLUME* volume = directory->Volume();
  const uint32_t clusterSize = volume->clusterSize_;
  // Index VCNs count clusters up to a cluster size of 4096 and 512-byte units above it. A
  // 4096-byte block is therefore 1 unit with 4096-byte clusters and 8 units with 65536-byte
  // clusters, where VCN 8 means block 1.
  const uint32_t unit = clusterSize > kLargestIndexCluster ? kLargeClusterIndexUnit : clusterSize;
  NTFS_ATTRIBUTE* root = nullptr;
  NTFS_ATTRIBUTE* allocation = nullptr;
  NTFS_ATTRIBUTE* bitmap = nullptr;
  STATE_MAP blocks;
  uint8_t* value = nullptr;
  uint32_t length = 0;
  KVRET ret = directory->GetAttribute(NA_MODE_RESIDENT, ATTR_INDEX_ROOT, NTFS_I30_LENGTH,
                                      NTFS_I30_NAME, NA_ANY_INSTANCE, 0, &root);
  if (ret == KV_OK) {
    const uint8_t* resident = root->GetResidentValue(&length);
    // The length is tested before the copy, so the header fields read from `value` later are known
    // to be there.
    if (resident == nullptr || length < kIndexRootMinimum) ret = ERR_NTFS_ENTRY_TOO_LONG;
    else if (kvGetMemory(static_cast<int32_t>(length), &value) != KV_OK) ret = ERR_NO_MEMORY;
    else std::memcpy(value, resident, length);
  }
  // Blocks and allocation start out null and stay so for a small directory held entirely in its
  // root; an entry with a sub-node is then an error in WalkNode.
  IndexWalk walk{directory, directoryMap, lastRecord, nullptr, nullptr, 0, 0, 0};
  if (ret == KV_OK) {
    walk.blockSize = NtfsGet32(value + IROOT_BLOCK_SIZE);
    walk.clustersPerBlock = value[IROOT_CLUSTERS_PER_BLOCK];
    // A zero count is refused first because WalkNode divides by it. The size must also agree with
    // the count and be a whole number of sectors.
    if (walk.clustersPerBlock == 0 || walk.blockSize != walk.clustersPerBlock * unit ||
        walk.blockSize < NTFS_SECTOR || walk.blockSize % NTFS_SECTOR != 0)
      ret = ERR_NTFS_BLOCK_SIZE;
  }
  if (ret == KV_OK) {
    KVRET a = directory->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION,
                                      NTFS_I30_LENGTH, NTFS_I30_NAME, NA_ANY_INSTANCE, 0,
                                      &allocation);
    KVRET b = directory->GetAttribute(NA_MODE_EITHER, ATTR_BITMAP, NTFS_I30_LENGTH, NTFS_I30_NAME,
                                      NA_ANY_INSTANCE, 0, &bitmap);
    // Either attribute may be missing, but not one without the other: the bitmap says which blocks
    // are in use and the allocation holds them.
    if (a != KV_OK && a != ERR_NTFS_ATTRIBUTE_MISSING) ret = a;
    else if (b != KV_OK && b != ERR_NTFS_ATTRIBUTE_MISSING) ret = b;
    else if (bitmap != nullptr && allocation == nullptr) ret = ERR_NTFS_BLOCK_BITMAP_ALONE;
    else if (allocation != nullptr && bitmap == nullptr) ret = ERR_NTFS_BLOCK_BITMAP_MISSING;
  }
  if (ret == KV_OK && bitmap != nullptr) {
    const uint64_t bytes = bitmap->GetDataSize();
    if (bytes > bitmap->GetAllocatedSize()) {
      ret = ERR_NTFS_SIZES;
    } else if (bytes * 8 >= 0xFFFFFFFFu) {
      ret = ERR_NTFS_BLOCK_BITMAP_SIZE;
    } else if (blocks.Allocate(static_cast<uint32_t>(bytes * 8)) != KV_OK) {
      ret = ERR_NO_MEMORY;
    } else {
      ret = bitmap->Read(0, blocks.Bytes(), static_cast<uint32_t>(bytes));
      walk.allocation = allocation;
      walk.blocks = &blocks;
      walk.blockBits = bytes * 8;
    }
  }
  if (ret == KV_OK) ret = WalkNode(&walk, value, IROOT_HEADER, length, 0);
  if (ret == KV_OK && walk.blocks != nullptr) {
    // The walk cleared the bit of each block it reached, so a bit left over marks a block in use
    // that is not part of the tree.
    const uint32_t left = blocks.FindNextSet(0);
    if (left != STATE_MAP_NO_POSITION && left < walk.blockBits) ret = ERR_NTFS_BLOCK_MARKED_USED;
  }
  if (value != nullptr) kvFreeMemory(&value);
  directory->ReleaseAttribute(&bitmap);
  directory->ReleaseAttribute(&allocation);
  directory->ReleaseAttribute(&root);
  return ret;
}

// The buffers and their index are static and unguarded, so calls must not overlap between threads.
// A fifth call reuses the first buffer, so a pointer kept longer than that shows another name.
const char* NtfsPrintableName(uint32_t length, const char16_t* name) {
  static char buffers[kPrintableBuffers][kPrintableSize];
  static uint32_t next = 0;
  char* out = buffers[next];
  next = (next + 1) % kPrintableBuffers;
  // Longer names are cut to 255 characters, which leaves the last byte of the buffer for the NUL.
  if (length > kPrintableSize - 1) length = kPrintableSize - 1;
  for (uint32_t i = 0; i < length; ++i) {
    const char16_t c = name[i];
    out[i] = (c < kFirstPrintable || c > kLastPrintable) ? kUnprintable : static_cast<char>(c);
  }
  out[length] = '\0';
  return out;
}
