// The FAT checker: boot sector, FAT copies, FAT entries, lost clusters, the error list and the
// frame of FatCheckVolume.  The directory walk lives in fatcheck_walk.cpp.
#include "engine/fat/fatcheck.h"

#include <algorithm>
#include <cstring>

#include "engine/fat/fatcheck_internal.h"
#include "engine/fat/fatea.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/progress.h"
#include "platform/byteorder.h"


namespace {

// The program-wide error list of the last check.
KVRET gErrors[FAT_CHECK_MAX_ERRORS];
// Cleared only when FatCheckVolume starts, so the list stays readable through FatCheckError until
// the next check begins.
uint32_t gErrorCount = 0;

// Progress windows with the EA check.
constexpr uint32_t kWalkEndWithEas = 80;
constexpr uint32_t kEaCheckStart = 81;
constexpr uint32_t kAllDone = 100;
// FAT copies are compared in pieces below this many bytes.
constexpr uint32_t kComparePieceLimit = 65536;

using fatcheck::BPB_BYTES_PER_SECTOR;
using fatcheck::BPB_FAT_COUNT;
using fatcheck::BPB_RESERVED_SECTORS;
using fatcheck::BPB_ROOT_ENTRIES;
using fatcheck::BPB_SECTORS_PER_CLUSTER;
using fatcheck::BPB_SECTORS_PER_FAT;
using fatcheck::BPB_TOTAL_16;
using fatcheck::BPB_TOTAL_32;

// Compared with a cluster number, not a count: 4087 still gives FAT12, 4088 gives FAT16.
constexpr uint32_t kFat12Limit = 4088;           // highest cluster numbers below this: FAT12
constexpr uint32_t kSmallPartitionLimit = 0x10000;

// v & (v - 1) clears the lowest set bit, so 8 & 7 is 0 while 12 & 11 leaves 8. Zero would pass
// that test and is excluded first.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Rounds down: 8 gives 3, 6 gives 2, and both 0 and 1 give 0.
uint8_t Log2(uint32_t v) {
  uint8_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

// ---- The error list ------------------------------------------------------------------------

KVRET fatcheck::FatCheckNoteError(KVRET code, uint32_t flags) {
  // The code is stored before either stop test, so a stopping error is in the list too. The 30th
  // code fills the list and is itself returned, which ends the check.
  if (gErrorCount < FAT_CHECK_MAX_ERRORS) gErrors[gErrorCount++] = code;
  if (flags & FAT_CHECK_STOP_AT_FIRST) return code;
  if (gErrorCount >= FAT_CHECK_MAX_ERRORS) {
    DPRINTF("\nToo many errors -- cannot continue");
    return code;
  }
  // KV_OK here means "carry on", not "no error": FatCheckVolume later turns the first stored code
  // into the result.
  return KV_OK;
}

// The precisions 8 and 3 bound the reads, because the name fields of a directory entry carry no
// terminating NUL.
KVRET fatcheck::FatReportEntryError(KVRET code, const FAT_DIRENTRY& entry, uint32_t flags) {
  DPRINTF("\nError %u in: '%.8s.%.3s'%s", code, entry.name, entry.ext,
          (entry.attribute & FAT_ATTR_DIRECTORY) ? " <DIR>" : "");
  return FatCheckNoteError(code, flags);
}

uint32_t FatCheckErrorCount() { return gErrorCount; }
// An index past the end also answers KV_OK, so loop up to FatCheckErrorCount rather than until
// KV_OK.
KVRET FatCheckError(uint32_t index) { return index < gErrorCount ? gErrors[index] : KV_OK; }

// ---- Small pieces --------------------------------------------------------------------------

void FatFreeCheckBuffers(FAT_CHECK* check) {
  if (check == nullptr) return;
  kvFreeMemory(&check->seenMap);
  kvFreeMemory(&check->eaMap);
  kvFreeMemory(&check->fat);
  // The null pointers matter to later calls: AllocateMap allocates only for a null map, and
  // RunCheck reads the FAT again when its pointer is null.
  check->seenMap = nullptr;
  check->eaMap = nullptr;
  check->fat = nullptr;
}

void FatPrintCheckError(KVRET code, const FAT_CHECK_STATS* stats) {
  if (code == KV_OK) return;
  DPRINTF("\nError #%lu (%lu sects)\n", static_cast<unsigned long>(code),
          static_cast<unsigned long>(stats != nullptr ? stats->fileSectors : 0));
}

void FatUnpackFat12(uint16_t* target, const uint8_t* packed, uint32_t entries) {
  for (uint32_t i = 0; i < entries; ++i) {
    // Each pair of entries shares 3 bytes. With 34 12 AB, the even entry is 0x1234 & 0x0FFF =
    // 0x234 and the odd one is 0xAB12 >> 4 = 0xAB1.
    const uint8_t* p = packed + (i / 2) * 3;
    uint16_t v = (i % 2 == 0) ? static_cast<uint16_t>(GetLe16(p) & 0x0FFF)
                              : static_cast<uint16_t>(GetLe16(p + 1) >> 4);
    // Moves the markers to their FAT16 values, 0xFF7 to 0xFFF7 and 0xFFF to 0xFFFF, so the rest of
    // the checker needs only one set of comparisons.
    if (v >= FAT_CHECK_FIRST_RESERVED_12) v = static_cast<uint16_t>(v + 0xF000);
    target[i] = v;
  }
}

// Rotates the 8-bit sum right by one, then adds the next byte. For "AB", 0x41 rotates to 0xA0 and
// adding 0x42 gives 0xE2; the cast drops the bits above the low byte.
uint8_t VfatChecksum(const uint8_t name[FAT_NAME83_SIZE]) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < FAT_NAME83_SIZE; ++i)
    sum = static_cast<uint8_t>(((sum >> 1) | (sum << 7)) + name[i]);
  return sum;
}

// ---- Boot sector ---------------------------------------------------------------------------

KVRET FatReadCheckBootSector(KVPARTITION* partition, FAT_CHECK* check) {
  if (partition == nullptr || check == nullptr) return ERR_BAD_ARGUMENT;
  // Must come before the memset, which would lose the pointers. It is also why the caller has to
  // zero a new context: whatever the pointers hold is freed here.
  FatFreeCheckBuffers(check);
  std::memset(check, 0, sizeof *check);
  const uint32_t recordBytes = partition->bytesPerSector;
  if (recordBytes < FAT_MIN_SECTOR_SIZE || recordBytes > FAT_MAX_SECTOR_SIZE)
    return ERR_FAT_BAD_GEOMETRY;
  fatea::Array<uint8_t> sector;
  KVRET ret = sector.Allocate(recordBytes);
  if (ret != KV_OK) return ret;
  KVHANDLE handle = 0;
  ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  ret = kvLogReadFs(handle, 0, sector.get(), 1);
  kvLogClose(handle);
  if (ret != KV_OK) return ret;
  std::memcpy(check->boot, sector.get(), FAT_BOOT_SECTOR_SIZE);

  const uint8_t* b = check->boot;
  const uint32_t bps = GetLe16(b + BPB_BYTES_PER_SECTOR);
  const uint32_t spc = b[BPB_SECTORS_PER_CLUSTER];
  const uint32_t reserved = GetLe16(b + BPB_RESERVED_SECTORS);
  const uint32_t fats = b[BPB_FAT_COUNT];
  const uint32_t rootEntries = GetLe16(b + BPB_ROOT_ENTRIES);
  const uint32_t total16 = GetLe16(b + BPB_TOTAL_16);
  const uint32_t spf = GetLe16(b + BPB_SECTORS_PER_FAT);
  uint32_t total = GetLe32(b + BPB_TOTAL_32);

  // The file system must fit the partition (compared in the record's sectors).
  const uint64_t scale = bps >= FAT_MIN_SECTOR_SIZE && bps % FAT_MIN_SECTOR_SIZE == 0
                             ? bps / FAT_MIN_SECTOR_SIZE
                             : 1;
  const uint64_t size = partition->sectorCount;
  if ((size > 0xFFFF && size < uint64_t{total} * scale) ||
      (size < kSmallPartitionLimit && size < uint64_t{total16} * scale))
    return ERR_FAT_TOO_BIG_FOR_PARTITION;
  // The 32-bit total takes precedence; the 16-bit field counts only when the other is zero.
  if (total == 0) total = total16;

  // An odd cluster or sector size is only logged here. The tests that follow reject a zero cluster
  // size, a cluster that is too large and a sector size other than the record's.
  if (!PowerOfTwo(spc) || spc > FAT_MAX_SECTORS_PER_CLUSTER)
    DPRINTF("Cluster size (0x%04x) is invalid!\n", spc);
  if (!PowerOfTwo(bps)) DPRINTF("Sector size (0x%04x) is invalid!\n", bps);
  // The limit also keeps clusterBytes within its 16 bits: 64 sectors of 512 bytes give 32768 and
  // pass, 128 give 65536 and are refused.
  if (uint64_t{spc} * bps > FAT_CHECK_MAX_CLUSTER_BYTES) return ERR_FAT_CLUSTER_TOO_LARGE;
  // Sectors are read in the record's size: a boot sector that says otherwise cannot be walked.
  if (spc == 0 || bps != recordBytes) return ERR_FAT_BAD_GEOMETRY;

  check->clusterMask = static_cast<uint8_t>(spc - 1);
  check->clusterShift = Log2(spc);
  // The order on disk is reserved sectors, FATs, root directory, data. With 1 reserved sector, 2
  // FATs of 9 sectors, 224 root entries and 512-byte sectors, the root starts at 19, takes 14
  // sectors, and data starts at 33.
  const uint64_t rootStart = uint64_t{fats} * spf + reserved;
  const uint64_t dataStart = rootStart + (uint64_t{rootEntries} * FAT_DIR_ENTRY_SIZE + bps - 1) / bps;
  if (rootStart >= total || dataStart >= total) return ERR_FAT_BAD_GEOMETRY;
  // Cluster numbers start at 2, so the highest is the count plus 1: 2880 sectors in all with data
  // from 33 and one sector per cluster give 2847 clusters, highest 2848. The test above keeps the
  // subtraction from wrapping.
  const uint64_t highest = (total - dataStart) / spc + 1;
  const uint8_t type = highest < kFat12Limit ? 12 : 16;
  const uint64_t fatBytes = uint64_t{spf} * bps;
  const uint64_t fatEntries = type == 12 ? fatBytes * 2 / 3 : fatBytes / 2;
  // Refuses a volume without data clusters, cluster numbers that would collide with the markers
  // from 0xFFF7, and a FAT too short for entries 0 to highest. A sectors-per-FAT field of 0 fails
  // the last test.
  if (highest <= 1 || highest >= FAT_CHECK_BAD || fatEntries < highest + 1)
    return ERR_FAT_BAD_GEOMETRY;
  check->fatType = type;
  check->firstRootSector = static_cast<uint32_t>(rootStart);
  check->firstDataSector = static_cast<uint32_t>(dataStart);
  // Stays 0 from the memset until every test has passed; FatReadCheckFat and FatCheckVolume take a
  // value of 1 or less as "no usable boot sector".
  check->highestCluster = static_cast<uint16_t>(highest);
  check->clusterBytes = static_cast<uint16_t>(spc * bps);
  return KV_OK;
}

namespace {

struct Geometry {
  uint32_t bytesPerSector;
  uint32_t reserved;
  uint32_t fats;
  uint32_t sectorsPerFat;
};
// Decodes the fields again from the boot sector kept in the context, so a context loaded by an
// earlier call works without another read.
Geometry GeometryOf(const FAT_CHECK& k) {
  return {GetLe16(k.boot + BPB_BYTES_PER_SECTOR), GetLe16(k.boot + BPB_RESERVED_SECTORS),
          k.boot[BPB_FAT_COUNT], GetLe16(k.boot + BPB_SECTORS_PER_FAT)};
}

// The first FAT into the 16-bit copy: only the sectors that hold the volume's entries.
KVRET ReadFat(KVHANDLE handle, FAT_CHECK* k) {
  const Geometry g = GeometryOf(*k);
  const uint32_t entries = uint32_t{k->highestCluster} + 1;
  // FAT12 takes one and a half bytes per entry, rounded up: 3 entries need 5 bytes, and 2849 need
  // 4274, which is 9 sectors of 512.
  const uint32_t bytes = k->fatType == 12 ? (entries * 3 + 1) / 2 : entries * 2;
  const uint32_t sectors = std::min((bytes + g.bytesPerSector - 1) / g.bytesPerSector, g.sectorsPerFat);
  fatea::Array<uint8_t> raw;
  KVRET ret = raw.Allocate(uint64_t{sectors} * g.bytesPerSector + 2);
  if (ret == KV_OK) ret = kvLogReadFs(handle, g.reserved, raw.get(), sectors);
  fatea::Array<uint16_t> fat;
  if (ret == KV_OK) ret = fat.Allocate(entries);
  if (ret != KV_OK) return ret;
  if (k->fatType == 12) {
    FatUnpackFat12(fat.get(), raw.get(), entries);
  } else {
    for (uint32_t i = 0; i < entries; ++i) fat[i] = GetLe16(raw.get() + 2 * i);
  }
  // The old copy goes only once the new one is complete, so a failed read leaves the context as it
  // was. Release hands the array to the context, and FatFreeCheckBuffers frees it.
  kvFreeMemory(&k->fat);
  k->fat = fat.Release();
  return KV_OK;
}

// Every further copy against the first, a piece at a time.  Differences are warnings.
KVRET CompareFats(KVHANDLE handle, const FAT_CHECK& k) {
  const Geometry g = GeometryOf(k);
  // At least 1, so that a zero size is not taken for the n == 0 that means memory ran out. The
  // loop halves n until a piece is below the limit and both buffers fit: 256 sectors of 512 bytes
  // go to 128, still 65536 bytes, then to 64.
  uint32_t n = std::max<uint32_t>(g.sectorsPerFat, 1);
  fatea::Array<uint8_t> first;
  fatea::Array<uint8_t> other;
  for (;; n /= 2) {
    if (n == 0) return ERR_NO_MEMORY;
    if (uint64_t{n} * g.bytesPerSector >= kComparePieceLimit) continue;
    if (first.Allocate(uint64_t{n} * g.bytesPerSector) == KV_OK &&
        other.Allocate(uint64_t{n} * g.bytesPerSector) == KV_OK)
      break;
  }
  for (uint32_t copy = 1; copy < g.fats; ++copy) {
    for (uint32_t at = 0; at < g.sectorsPerFat; at += n) {
      const uint32_t count = std::min(n, g.sectorsPerFat - at);
      KVRET ret = kvLogReadFs(handle, g.reserved + at, first.get(), count);
      if (ret == KV_OK)
        ret = kvLogReadFs(handle, g.reserved + copy * g.sectorsPerFat + at, other.get(), count);
      if (ret != KV_OK) return ret;
      // A difference is logged once per piece and never reaches FatCheckNoteError, so it uses no
      // place in the error list.
      if (std::memcmp(first.get(), other.get(), size_t{count} * g.bytesPerSector) != 0)
        DPRINTF("Warning %d: FATs are not identical\r\n", static_cast<int>(ERR_FAT_COPIES_DIFFER));
    }
  }
  DPRINTF("OK!\n");
  return KV_OK;
}

// Cluster 19 is bit 3 of byte 2. The map's 8192 bytes hold 65536 bits, enough for any 16-bit
// cluster number.
void MarkSeen(FAT_CHECK* k, uint32_t cluster) {
  k->seenMap[cluster / 8] = static_cast<uint8_t>(k->seenMap[cluster / 8] | 1u << (cluster % 8));
}

KVRET FatValidateFatEntries(FAT_CHECK* k, uint32_t flags) {
  bool errors = false;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= k->highestCluster; ++c) {
    // Valid values are 0 (free), 2 to highestCluster (a link), 0xFFF7 (bad) and anything above it
    // (end of chain). With a highest cluster of 2848, both 1 and 2849 are invalid.
    const uint16_t v = k->fat[c];
    if (v == FAT_CHECK_BAD) {
      MarkSeen(k, c);
    } else if (v == 1 || (v > k->highestCluster && v < FAT_CHECK_BAD)) {
      DPRINTF("\nFAT entry #%ud is invalid\n", c);
      // Changes the copy in memory only. The end marker keeps a later walk from using the value as
      // an index past the array, which has just highestCluster + 1 entries.
      k->fat[c] = FAT_CHECK_EOC;
      errors = true;
      KVRET ret = fatcheck::FatCheckNoteError(ERR_FAT_INVALID_ENTRIES, flags);
      if (ret != KV_OK) return ret;
    }
  }
  DPRINTF("%s", errors ? "Not OK -- errors found!" : "OK!\n");
  return KV_OK;
}

// Has to run after the directory walk: a used cluster whose bit is still clear in the seen map
// counts as lost. Each such cluster is noted by itself, so a lost chain of five takes five places
// in the error list.
KVRET FatFindLostClusters(FAT_CHECK* k, FAT_CHECK_STATS* s, uint32_t flags) {
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= k->highestCluster; ++c) {
    const uint16_t v = k->fat[c];
    if (v == 0) continue;
    if (v == FAT_CHECK_BAD) {
      ++s->badClusters;
      continue;
    }
    // Counted before the map is tested, so lost clusters are included in the used figure.
    ++s->usedClusters;
    if (k->seenMap[c / 8] >> (c % 8) & 1) continue;
    DPRINTF("\nFound a lost cluster at entry #%u", c);
    KVRET ret = fatcheck::FatCheckNoteError(ERR_FAT_LOST_CLUSTERS, flags);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// A map left from an earlier check is reused but cleared, so old bits cannot hide a finding.
KVRET AllocateMap(uint8_t** map, uint32_t bytes) {
  if (*map == nullptr && kvGetMemory(static_cast<int32_t>(bytes), map) != KV_OK) {
    *map = nullptr;
    return ERR_NO_MEMORY;
  }
  std::memset(*map, 0, bytes);
  return KV_OK;
}

// The steps between opening the handle and closing it.
KVRET RunCheck(KVPARTITION* partition, KVHANDLE handle, FAT_CHECK* k, FAT_CHECK_STATS* s,
               uint32_t flags, FAT_CHECK_CALLBACK callback, FAT_EA* entryEas,
               PROGRESS* progress) {
  const bool walkOnly = (flags & FAT_CHECK_WALK_ONLY) != 0;
  KVRET ret = KV_OK;
  if (!walkOnly) DPRINTF("\nComparing FATs for drive...");
  // A loaded context keeps its FAT copy, including any entries an earlier validation replaced; the
  // FAT is read only if that copy is absent.
  if (!(flags & FAT_CHECK_CONTEXT_LOADED) || k->fat == nullptr) ret = ReadFat(handle, k);
  if (ret == KV_OK && !walkOnly) ret = CompareFats(handle, *k);
  if (ret != KV_OK) return ret;

  // The seen map is needed by every walk that follows chains.
  if (!walkOnly || k->seenMap == nullptr) {
    ret = AllocateMap(&k->seenMap, FAT_CHECK_SEEN_MAP_BYTES);
    if (ret != KV_OK) return ret;
    // Entries 0 and 1 stand for no data cluster, so they are marked as met from the start.
    MarkSeen(k, 0);
    MarkSeen(k, 1);
  }
  if (!walkOnly) {
    DPRINTF("\nValidating all FAT entries...");
    ret = FatValidateFatEntries(k, flags);
    if (ret != KV_OK) return ret;
  }
  if (flags & FAT_CHECK_OS2_EAS) {
    ret = AllocateMap(&k->eaMap, FAT_CHECK_EA_MAP_BYTES);
    if (ret != KV_OK) return ret;
  }

  if (!walkOnly) DPRINTF("\nChecking integrity of directory structure...");
  // Mode 0, from the zeroing, is the full check. A callback without FAT_CHECK_ENUMERATE leaves it
  // at 0, so the lost-cluster search still runs.
  fatcheck::Walk walk = {};
  walk.handle = handle;
  walk.check = k;
  walk.stats = s;
  walk.flags = flags;
  walk.callback = callback;
  walk.entryEas = entryEas;
  if (callback != nullptr && (flags & FAT_CHECK_ENUMERATE))
    walk.mode = (flags & FAT_CHECK_CALLBACK_MODE_2) ? 2 : 1;
  walk.expectedFiles = std::max<uint32_t>(partition->fileCount, 1);
  walk.progress = progress;
  ret = fatcheck::FatCheckDirectories(&walk);
  if (ret != KV_OK) return ret;

  // An enumeration follows no chain, so nothing it leaves unseen is lost.
  if (!walkOnly && walk.mode == 0) {
    ret = FatFindLostClusters(k, s, flags);
    if (ret != KV_OK) return ret;
  }
  if (flags & FAT_CHECK_OS2_EAS) {
    progress->SetRange(kEaCheckStart, kAllDone);
    ret = FatCheckEaFileOfPartition(partition);
    // A failure of the EA check is noted like any other finding, and the check goes on unless the
    // flags or a full list stop it. A cancel skips the list and is returned at once.
    if (ret != KV_OK && ret != ERR_CANCELLED) ret = fatcheck::FatCheckNoteError(ret, flags);
    if (ret != KV_OK) return ret;
  }
  return progress->Finish();
}

}  // namespace

KVRET FatReadCheckFat(uint32_t handle, FAT_CHECK* check) {
  if (check == nullptr || check->highestCluster <= 1) return ERR_BAD_ARGUMENT;
  return ReadFat(handle, check);
}

// ---- The check -----------------------------------------------------------------------------

KVRET FatCheckVolume(KVPARTITION* partition, FAT_CHECK* check, FAT_CHECK_STATS* stats,
                     uint32_t flags, FAT_CHECK_CALLBACK callback, FAT_EA* entryEas) {
  if (partition == nullptr || check == nullptr || stats == nullptr) return ERR_BAD_ARGUMENT;
  // The buffers of a loaded context belong to the caller, so they must outlast the check.
  if (flags & FAT_CHECK_CONTEXT_LOADED) flags |= FAT_CHECK_KEEP_BUFFERS;
  gErrorCount = 0;
  fatcheck::ResetLongNames();

  // 1. The progress level.
  PROGRESS progress(PROGRESS_CAN_CANCEL);
  progress.SetSubBar(CAPTION_CHECKING_INTEGRITY);
  KVRET ret = progress.Update(0, 0);
  if (flags & FAT_CHECK_OS2_EAS) progress.SetRange(0, kWalkEndWithEas);

  // 2. The boot sector.
  if (!(flags & FAT_CHECK_WALK_ONLY)) DPRINTF("\nVerifying boot sector...");
  if (ret == KV_OK && !(flags & FAT_CHECK_CONTEXT_LOADED))
    ret = FatReadCheckBootSector(partition, check);

  // 3. The figures and the handle.
  std::memset(stats, 0, sizeof *stats);
  stats->progressCountdown = fatcheck::PROGRESS_COUNTDOWN;
  stats->progressCountdownLong = fatcheck::PROGRESS_COUNTDOWN_LONG;
  KVHANDLE handle = 0;
  bool open = false;
  // Also covers a loaded context, for which the boot sector tests above were skipped.
  if (ret == KV_OK && check->highestCluster <= 1) ret = ERR_FAT_BAD_GEOMETRY;
  if (ret == KV_OK) {
    const Geometry g = GeometryOf(*check);
    stats->bytesPerSector = static_cast<int32_t>(g.bytesPerSector);
    stats->bytesPerCluster = check->clusterBytes;
    stats->sectorsPerCluster = uint32_t{check->clusterMask} + 1;
    stats->dataClusters = check->highestCluster - 1;
    ret = kvLogOpen(partition, &handle);
    // Remembered separately from ret, which later steps overwrite, so the handle is closed exactly
    // when the open succeeded.
    open = ret == KV_OK;
  }
  // 4-9.
  if (ret == KV_OK) ret = RunCheck(partition, handle, check, stats, flags, callback, entryEas, &progress);

  // A walk that ran to its end with errors does not pass.
  const KVRET stopped = ret;
  // Findings that did not stop the walk still fail the check, with the first one as its code. The
  // value saved above keeps "ran to its end" apart from "found nothing" for the steps below.
  if (ret == KV_OK && gErrorCount > 0) ret = gErrors[0];

  // 10. The record, the handle and the buffers.
  if (stopped == KV_OK) {
    // Reaching the end clears the flag even if errors were noted; the file count is replaced only
    // when none were and something was found. A cancel leaves the record untouched.
    partition->flags &= ~PART_UNREADABLE;
    const uint32_t found = static_cast<uint32_t>(stats->files + stats->directories);
    if (ret == KV_OK && found != 0) partition->fileCount = found;
  } else if (stopped != ERR_CANCELLED) {
    partition->flags |= PART_UNREADABLE;
  }
  if (open) kvLogClose(handle);
  // Buffers made by this call survive only a passing check that asked to keep them; those of a
  // loaded context survive a failure too.
  const bool keep = (ret == KV_OK && (flags & FAT_CHECK_KEEP_BUFFERS)) ||
                    (flags & FAT_CHECK_CONTEXT_LOADED);
  if (!keep) FatFreeCheckBuffers(check);
  return ret;
}
