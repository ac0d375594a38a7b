// Checking partition-table entries against the disk's geometry, and the per-disk report with
// its overlap checks.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/kvavail.h"
#include "engine/kvchs.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"

namespace {

// Each disk's table errors, by disk index, in the order they were found.
std::mutex gTableErrorMutex;
// Keyed by disk index and guarded by gTableErrorMutex. Entries pile up until kvForgetTableErrors
// erases them, so checking a disk again without that call lists its errors twice.
std::map<int, std::vector<TABLE_ERROR>> gTableErrors;

constexpr uint32_t kPlaceholderCylinderNetware = 1022;   // type 0x65 ends its CHS one lower
// Works as a mask because the limit is a power of two: 1024 - 1 = 0x3FF, the ten cylinder bits of
// a table entry.
constexpr uint32_t kCylinderBitsMask = CHS_CYLINDER_LIMIT - 1;   // what a triple holds
constexpr uint32_t kMaxBeginHead = 1;          // a partition begins on head 0 or 1
constexpr uint32_t kFirstSectorOfTrack = 1;    // CHS sectors count from 1

// Types whose CHS values are never meant to be used: the LBA variants.
bool IsLbaType(uint8_t type) {
  return type == MBR_TYPE_FAT32X || type == MBR_TYPE_FAT16X || type == MBR_TYPE_EXTENDEDX ||
         type == MBR_TYPE_HIDDEN_FAT32X || type == MBR_TYPE_HIDDEN_FAT16X;
}

// Whether an entry's CHS triple only stands for "beyond what CHS reaches".
bool IsPlaceholder(const KVDISK* disk, const CHS& stored, uint8_t type, uint32_t lba) {
  // The highest cylinder is enough by itself; head and sector are not looked at.
  if (stored.cylinder == CHS_MAX_CYLINDER) return true;
  if (stored.cylinder == kPlaceholderCylinderNetware && type == MBR_TYPE_NETWARE) return true;
  if (IsLbaType(type)) return true;
  const CHS actual = LbaToChsRaw(disk, lba);
  // The last kind is a triple whose cylinder lost its upper bits. True cylinder 1500 is stored as
  // 1500 & 1023 = 476, and counts as a placeholder when head and sector also match. Below the
  // limit nothing was lost, so such a triple goes on to the normal checks.
  return actual.cylinder >= CHS_CYLINDER_LIMIT &&
         (actual.cylinder & kCylinderBitsMask) == stored.cylinder &&
         actual.head == stored.head && actual.sector == stored.sector;
}

// Takes the triples separately from the record because CheckTableEntry may print an entry twice,
// first as stored and then with the placeholders replaced.
void LogEntryLine(const KVPARTITION* record, uint8_t bootIndicator, uint8_t type,
                  const CHS& begin, const CHS& end) {
  if (record->entryIndex == NO_ENTRY) {
    DPRINTF("   None -");
  } else {
    DPRINTF("%7lu %d", static_cast<unsigned long>(record->tableSector), record->entryIndex);
  }
  DPRINTF(" %02X%6u%5u%5u %02X", bootIndicator, begin.cylinder, begin.head, begin.sector, type);
  DPRINTF("%5u%5u%5u%8lu%8lu\n", end.cylinder, end.head, end.sector,
          static_cast<unsigned long>(record->firstSector),
          static_cast<unsigned long>(record->sectorCount));
}

// The first code a check raises is the entry's result; every check still logs, and every
// error raised is a line of the disk's cause.
struct CheckResult {
  const KVDISK* disk = nullptr;
  KVRET code = KV_OK;
  // Later codes never replace the first one. The reason goes to kvNoteTableError, which drops an
  // empty text, so a caller can set the code without adding a line to the cause.
  void Raise(KVRET c, const KVPARTITION* record, const std::string& why) {
    if (code == KV_OK) code = c;
    kvNoteTableError(disk, c, kvRecordName(record), why);
  }
};

// Starts the line of a fault: "Error #n" when it counts (and is raised), else "Info".
void LogFaultPrefix(CheckResult& result, bool counts, KVRET code, const KVPARTITION* record,
                    const std::string& why) {
  // The output line is left open here. The caller must print the rest, beginning with ": ", before
  // anything else is logged.
  if (counts) {
    DPRINTF("Error #%u", code);
    result.Raise(code, record, why);
  } else {
    DPRINTF("Info");
  }
}

std::string Number(uint64_t n) { return std::to_string(n); }

const char* StatusText(const KVPARTITION* p) {
  const bool logical = (p->flags & PART_LOGICAL) != 0;
  if (p->flags & PART_ACTIVE) return logical ? "Log,Boot" : "Pri,Boot";
  return logical ? "Log" : "Pri";
}

void LogReportRow(const KVPARTITION* p) {
  // Fourteen blanks match the width of the other branch (letter, mark, twelve for the label),
  // which keeps the columns after it aligned.
  if (p->letter == NO_LETTER && p->label[0] == '\0') {
    DPRINTF("              ");
  } else {
    // A question mark shows a letter that is set but lacks PART_LETTER_KNOWN.
    const char mark = (p->flags & PART_LETTER_KNOWN) || p->letter == NO_LETTER ? ':' : '?';
    DPRINTF("%c%c%-12s", p->letter, mark, p->label);
  }
  DPRINTF("%-16s%-9s", GetTypeName(p, TYPENAME_FALLBACK), StatusText(p));
  DPRINTF("%7s", MegabyteText(p->sectorCount));
  if (p->entryIndex == NO_ENTRY) {
    DPRINTF("    None -");
  } else {
    DPRINTF("%8lu %d", static_cast<unsigned long>(p->tableSector), p->entryIndex);
  }
  DPRINTF("%8lu%8lu\n", static_cast<unsigned long>(p->firstSector),
          static_cast<unsigned long>(p->sectorCount));
}

// One past the last sector, so a neighbour that starts exactly there does not overlap. The sum is
// made in 64 bits because start plus count can exceed 32.
uint64_t EndOf(const KVPARTITION* p) { return uint64_t{p->firstSector} + p->sectorCount; }

// Accepts null so that CheckEpbrLink can pass p->next at the end of the list.
bool IsLogicalVolume(const KVPARTITION* p) {
  return p != nullptr && IsLogicalPartition(p) && p->fsClass != FS_FREE;
}

// What the overlap checks keep while they walk the list.
struct OverlapState {
  // Zero until a primary has been seen, so the first one can't be reported as overlapping.
  uint64_t primaryEnd = 0;
  bool haveExtended = false;
  // Meaningful only while haveExtended is set; the end is exclusive, as from EndOf.
  uint64_t extendedStart = 0, extendedEnd = 0;
  bool haveLink = false;
  // Bounds of the EPBR link visited last, which CheckLogical takes as the one enclosing the
  // logical partition.
  uint64_t linkStart = 0, linkEnd = 0;
  bool activeSeen = false;
  bool haveEntryIndex = false;
  uint8_t lastEntryIndex = 0;
  bool outOfOrder = false;
};

// Also receives the extended partition itself. It relies on list order, as each start is compared
// with the end of the primary visited before it: after sectors 63 to 1000 the end is 1001, so a
// start of 1001 passes and 1000 is raised.
void CheckPrimary(const KVDISK* disk, const KVPARTITION* p, OverlapState& s,
                  CheckResult& result) {
  if (p->firstSector < s.primaryEnd) {
    DPRINTF("Error #%u: Primary partition starting at %lu overlaps previous partition.\n",
            ERR_OVERLAP, static_cast<unsigned long>(p->firstSector));
    result.Raise(ERR_OVERLAP, p, "overlaps the partition before it, which ends at sector " + Number(s.primaryEnd - 1));
  }
  s.primaryEnd = EndOf(p);
  // The bounds kept here are what the link and logical checks measure against, so the extended
  // record has to come before its chain in the list.
  if (p->fsClass == FS_EXTENDED) {
    s.haveExtended = true;
    s.extendedStart = p->firstSector;
    s.extendedEnd = EndOf(p);
  }
  // Active flags are examined on disk 0 alone, and both messages are log output that leaves the
  // result unchanged.
  if ((p->flags & PART_ACTIVE) && disk->index == 0) {
    if (p->fsClass == FS_EXTENDED)
      DPRINTF("Error: Extended partition is marked active, which is illegal.\n");
    else if (s.activeSeen)
      DPRINTF("Warning: More than one partition is marked active.\n");
    s.activeSeen = true;
  }
  if (p->entryIndex != NO_ENTRY) {
    // Gaps are fine, a step back is not: entries 0, 2, 1 in list order set the flag at 1, and it
    // stays set.
    if (s.haveEntryIndex && p->entryIndex < s.lastEntryIndex) s.outOfOrder = true;
    s.haveEntryIndex = true;
    s.lastEntryIndex = p->entryIndex;
  }
}

// Of the faults here only a start before the extended partition is raised; the others are logged
// as warnings. Without an extended partition both bounds tests are skipped, and CheckLogical
// raises the error for the logical partitions.
void CheckEpbrLink(const KVPARTITION* p, OverlapState& s, CheckResult& result) {
  const unsigned long start = p->firstSector;
  if (s.haveLink && p->firstSector < s.linkEnd)
    DPRINTF("Warning #%u: EPBR partition starting at %lu overlaps previous EPBR partition.\n",
            ERR_OVERLAP, start);
  if (s.haveExtended && p->firstSector < s.extendedStart) {
    DPRINTF("Error #%u: EPBR partition starting at %lu overlaps extended partition.\n",
            ERR_OVERLAP, start);
    result.Raise(ERR_OVERLAP, p, "begins before its extended partition, which begins at sector " + Number(s.extendedStart));
  }
  if (s.haveExtended && EndOf(p) > s.extendedEnd)
    DPRINTF("Warning #%u: EPBR partition starting at %lu overlaps extended partition.\n",
            ERR_OVERLAP, start);
  // The EPBR at the extended start may stand empty, since deleting the first logical partition
  // keeps it as the head of the chain.
  if (!IsLogicalVolume(p->next) && !(s.haveExtended && p->firstSector == s.extendedStart))
    DPRINTF("Warning: EPBR partition starting at %lu is without logical partition.\n", start);
  // Stored last, because the overlap test above still needs the previous link's bounds.
  s.haveLink = true;
  s.linkStart = p->firstSector;
  s.linkEnd = EndOf(p);
}

void CheckLogical(const KVDISK* disk, const KVPARTITION* p, const OverlapState& s,
                  CheckResult& result) {
  const unsigned long start = p->firstSector;
  // A missing extended partition counts as lying outside it, and the reason text below tells the
  // two cases apart.
  if (!s.haveExtended || p->firstSector < s.extendedStart || EndOf(p) > s.extendedEnd) {
    DPRINTF("Error #%u: Logical starting at %lu overlaps extended partition.\n", ERR_OVERLAP,
            start);
    result.Raise(ERR_OVERLAP, p,
                 s.haveExtended ? "does not lie inside the extended partition, sectors " + Number(s.extendedStart) +
                                      " to " + Number(s.extendedEnd - 1)
                                : "is a logical partition without an extended partition");
  } else if (!s.haveLink || p->firstSector < s.linkStart || EndOf(p) > s.linkEnd) {
    DPRINTF("Warning #%u: Logical starting at %lu overlaps enclosing extended volume.\n",
            ERR_OVERLAP, start);
  }
  // Tested apart from the bounds, so one logical partition can produce two faults, with the
  // overlap code winning. With 63 sectors per track, an EPBR at 16065 expects its logical
  // partition at 16128.
  if (!s.haveLink || p->firstSector != s.linkStart + disk->sectorsPerTrack) {
    LogFaultPrefix(result, (p->flags & PART_STRICT_TYPE) != 0, ERR_LOGICAL_NOT_AFTER_EPBR, p,
                   s.haveLink ? "does not begin one track after its EPBR at sector " + Number(s.linkStart)
                              : "has no EPBR before it");
    DPRINTF(": Logical starting at %lu is not one head away from EPBR.\n", start);
  }
}

}  // namespace

// Compares the raw entry's C,H,S values with the sector numbers in the record, so the caller must
// have filled in firstSector, sectorCount, tableSector and entryIndex beforehand.
KVRET CheckTableEntry(KVDISK* disk, MBR_ENTRY* entry, KVPARTITION* record, bool ignoreErrors) {
  if (disk == nullptr || entry == nullptr || record == nullptr) return ERR_BAD_ARGUMENT;
  const uint8_t type = entry->type;
  // An extended type found outside sector 0 is a link of the EPBR chain. Its end and size
  // mismatches are not raised, while the extended entry in the MBR gets no such leniency.
  const bool link = IsExtendedType(type) && record->tableSector != 0;
  const bool strict = IsStrictType(type);
  // Kept on the record because CheckLogical reads it later to decide whether a misplaced logical
  // partition is an error.
  if (strict) record->flags |= PART_STRICT_TYPE;

  CHS begin = DecodeChs(entry->beginHead, entry->beginSectorCyl, entry->beginCylLow);
  CHS end = DecodeChs(entry->endHead, entry->endSectorCyl, entry->endCylLow);
  LogEntryLine(record, entry->bootIndicator, type, begin, end);

  // Large-drive placeholders stand for the true CHS of the first and last sector.
  const uint32_t first = record->firstSector;
  const uint64_t end64 = uint64_t{first} + record->sectorCount;
  // With a count of zero the last sector falls back to the first, rather than to the sector before
  // it.
  const uint32_t last = static_cast<uint32_t>(end64 > first ? end64 - 1 : first);
  // Replacing the triple lets the checks below work on real positions. LBA types always take this
  // path, so their stored values are logged but not judged.
  if (IsPlaceholder(disk, begin, type, first)) {
    begin = LbaToChsRaw(disk, first);
    DPRINTF("Info: Begin C,H,S values were large drive placeholders.\n");
  }
  if (IsPlaceholder(disk, end, type, last)) {
    end = LbaToChsRaw(disk, last);
    DPRINTF("Info: End C,H,S values were large drive placeholders.\n");
    DPRINTF("  Actual values are:\n");
    LogEntryLine(record, entry->bootIndicator, type, begin, end);
  }

  CheckResult result;
  result.disk = disk;
  if (entry->bootIndicator != MBR_BOOT_INACTIVE && entry->bootIndicator != MBR_BOOT_ACTIVE)
    DPRINTF("Warning: Partition boot flag expected to be 0x00 or 0x80,\n  not 0x%02X. This "
            "should not be a problem.\n",
            entry->bootIndicator);
  // Logged with its code but not raised, as is the matching end test, so passing the last cylinder
  // does not by itself change the result.
  if (begin.cylinder >= disk->cylinders)
    DPRINTF("Error #%u: Partition begins after end of disk.\n  ucBeginCylinder (%u) must be "
            "less than %u.\n",
            ERR_BEGINS_AFTER_DISK, begin.cylinder, disk->cylinders);
  if (begin.head > kMaxBeginHead) {
    LogFaultPrefix(result, strict, ERR_WRONG_BOUNDARY, record,
                   "begins on head " + Number(begin.head) + "; a partition begins on head 0 or 1");
    DPRINTF(": Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or 1, "
            "not %u.\n",
            begin.head);
  }
  if (begin.sector != kFirstSectorOfTrack) {
    LogFaultPrefix(result, strict, ERR_NOT_SECTOR_ONE, record,
                   "begins on sector " + Number(begin.sector) + " of its track, not on sector 1");
    DPRINTF(": Partition didn't begin on head boundary.\n  ucBeginSector expected to be 1, "
            "not %u.\n",
            begin.sector);
  }
  if (end.cylinder >= disk->cylinders)
    DPRINTF("%s #%u: Partition ends after end of disk.\n  ucEndCylinder (%u) must be less than "
            "%u.\n",
            link ? "Warning" : "Error", ERR_ENDS_AFTER_DISK, end.cylinder, disk->cylinders);
  // The guard keeps zero heads from wrapping round to a huge head number; 255 heads give 254.
  const unsigned lastHead = disk->heads != 0 ? disk->heads - 1u : 0u;
  // Built once because the head test and the sector test share it.
  const std::string notCylinderEnd = "does not end at the end of a cylinder: it ends on head " + Number(end.head) +
                                     ", sector " + Number(end.sector) + " instead of head " + Number(lastHead) +
                                     ", sector " + Number(disk->sectorsPerTrack);
  if (end.head != lastHead) {
    LogFaultPrefix(result, strict && !link, ERR_NOT_CYLINDER_END, record, notCylinderEnd);
    DPRINTF(": Partition didn't end on cylinder boundary.\n  ucEndHead expected to be %u, not "
            "%u.\n",
            lastHead, end.head);
  }
  if (end.sector != disk->sectorsPerTrack) {
    // When the head was already wrong the reason is passed empty: the code is raised again, but
    // the cause gets a single line for the two tests.
    LogFaultPrefix(result, strict && !link, ERR_NOT_CYLINDER_END, record,
                   end.head != lastHead ? std::string() : notCylinderEnd);
    DPRINTF(": Partition didn't end on cylinder boundary.\n  ucEndSector expected to be %u, not "
            "%u.\n",
            unsigned{disk->sectorsPerTrack}, end.sector);
  }
  // With 255 heads and 63 sectors per track, C,H,S 0,1,1 becomes sector 63. A mismatch is raised
  // for strict and other types alike.
  const uint64_t beginLba = ChsToLba(disk, begin);
  if (beginLba != first) {
    DPRINTF("Error #%u: Starting sector of partition is inconsistent.\n  ulStartSect = %lu\n  "
            "Begin C,H,S = %lu\n",
            ERR_BEGIN_START_INCONSISTENT, static_cast<unsigned long>(first),
            static_cast<unsigned long>(beginLba));
    result.Raise(ERR_BEGIN_START_INCONSISTENT, record,
                 "its start sector " + Number(first) + " disagrees with its C,H,S begin, sector " + Number(beginLba));
  }
  // NO_TABLE_SECTOR is a marker, not a position, so it must be kept out of the comparison.
  if (record->tableSector != NO_TABLE_SECTOR && first < record->tableSector) {
    DPRINTF("Error #%u: Logical Drive chain extends toward start of drive.\n",
            ERR_CHAIN_INCOMPATIBLE);
    result.Raise(ERR_CHAIN_INCOMPATIBLE, record,
                 "begins before the table that names it, at sector " + Number(record->tableSector));
  }
  if (record->sectorCount == 0) {
    if (strict && !link) {
      DPRINTF("Error #%u: This partition unexpectedly contains no sectors.\n", ERR_NO_SECTORS);
      result.Raise(ERR_NO_SECTORS, record, "holds no sectors");
    } else {
      DPRINTF("Info: This partition unexpectedly contains no sectors.\n");
    }
  }
  // Both ends are inclusive, hence the + 1: sectors 63 to 16064 make 16002.
  const uint64_t chsCount = ChsToLba(disk, end) - beginLba + 1;
  if (chsCount != record->sectorCount) {
    DPRINTF("%s #%u: Number of sectors in partition is inconsistent.\n  ucSectors   = %lu\n  "
            "end - begin = %lu\n",
            link ? "Warning" : "Error", ERR_SIZE_INCONSISTENT,
            static_cast<unsigned long>(record->sectorCount), static_cast<unsigned long>(chsCount));
    if (!link)
      result.Raise(ERR_SIZE_INCONSISTENT, record,
                   "holds " + Number(record->sectorCount) + " sectors, but its C,H,S begin and end give " +
                       Number(chsCount));
  }
  // ignoreErrors changes the return value alone; the errors have been logged and noted for the
  // disk by now.
  return ignoreErrors ? KV_OK : result.code;
}

KVRET ReportPartitionTable(KVDISK* disk, bool ignoreErrors) {
  if (disk == nullptr) return ERR_BAD_ARGUMENT;
  // Widening the first factor makes the whole product 64-bit.
  const uint64_t diskSectors =
      uint64_t{disk->cylinders} * disk->heads * disk->sectorsPerTrack;
  DPRINTF("========================================================================\n"
          "Disk %d:  %s Megabytes\n",
          disk->index, MegabyteText(diskSectors));
  DPRINTF("============================= Partition Information ====================\n");
  DPRINTF("Volume        Partition                        Partition   Start   Total\n"
          "Letter:Label  Type            Status   Size MB Sector  #  Sector Sectors\n");
  DPRINTF("------------- --------------- -------- ------- -------- - ------- -------\n");

  // Shared by the whole walk, so the first error raised on the disk is what the report returns.
  CheckResult result;
  result.disk = disk;
  OverlapState state;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    LogReportRow(p);
    // Free space is listed in the report but takes no part in the overlap checks.
    if (p->fsClass == FS_FREE) continue;
    // The EPBR class is tested before PART_LOGICAL, so a link that also carries that flag still
    // gets the link check.
    if (p->fsClass == FS_EPBR) CheckEpbrLink(p, state, result);
    else if (p->flags & PART_LOGICAL) CheckLogical(disk, p, state, result);
    else CheckPrimary(disk, p, state, result);
  }
  if (state.outOfOrder) DPRINTF("Info: MBR Partition Table not in sequential order.\n");
  // Runs after the walk whatever the checks found, with or without ignoreErrors.
  UpdateDiskPartitionFlags(disk);
  return ignoreErrors ? KV_OK : result.code;
}

void kvNoteTableError(const KVDISK* disk, KVRET code, const std::string& what, const std::string& why) {
  if (disk == nullptr || why.empty()) return;
  std::lock_guard<std::mutex> lock(gTableErrorMutex);
  gTableErrors[disk->index].push_back({code, what, why});
}

// Call it before a disk's tables are checked afresh; a disk with nothing noted is left as it is.
void kvForgetTableErrors(const KVDISK* disk) {
  if (disk == nullptr) return;
  std::lock_guard<std::mutex> lock(gTableErrorMutex);
  gTableErrors.erase(disk->index);
}

// Does not look at DISK_BAD_TABLE, unlike kvTableErrors, so it can report an error before the disk
// carries that flag.
KVRET kvFirstTableError(const KVDISK* disk) {
  if (disk == nullptr) return KV_OK;
  std::lock_guard<std::mutex> lock(gTableErrorMutex);
  const auto found = gTableErrors.find(disk->index);
  return found != gTableErrors.end() && !found->second.empty() ? found->second.front().code : KV_OK;
}

std::vector<TABLE_ERROR> kvTableErrors(const KVDISK* disk) {
  // Errors noted for a disk that is not flagged as bad are held back, and the caller sees an empty
  // list.
  if (disk == nullptr || !(disk->flags & DISK_BAD_TABLE)) return {};
  std::lock_guard<std::mutex> lock(gTableErrorMutex);
  const auto found = gTableErrors.find(disk->index);
  // Returns a copy, so the caller can walk it after the lock is released.
  return found != gTableErrors.end() ? found->second : std::vector<TABLE_ERROR>();
}

std::string kvTableErrorCause(const KVDISK* disk) {
  std::string lines;
  // kvTableErrors takes the mutex itself, and std::mutex is not recursive, so this function must
  // not hold it.
  for (const TABLE_ERROR& e : kvTableErrors(disk)) {
    if (!lines.empty()) lines += "\n";
    lines += "Error #" + std::to_string(e.code) + ": " + e.what + ": " + e.why;
  }
  return lines;
}

std::string kvTableEntryName(uint32_t tableSector, int entryIndex, uint64_t start, uint64_t count) {
  // Entries are stored from 0 and shown from 1. Table sector 0, index 0, start 63 and count 937
  // give "MBR entry 1, sectors 63 to 999".
  std::string name = tableSector == 0 ? "MBR entry " + std::to_string(entryIndex + 1)
                                      : "entry " + std::to_string(entryIndex + 1) + " of the EPBR at sector " +
                                            std::to_string(tableSector);
  // An empty entry has no last sector, and start + count - 1 would name the one before it.
  name += count == 0 ? ", at sector " + std::to_string(start)
                     : ", sectors " + std::to_string(start) + " to " + std::to_string(start + count - 1);
  return name;
}

std::string kvRecordName(const KVPARTITION* record) {
  if (record == nullptr) return "the partition table";
  // Without a table entry to name, the record is identified by its own start; the first EPBR of a
  // chain is such a record.
  if (record->entryIndex == NO_ENTRY) return "the EPBR at sector " + std::to_string(record->firstSector);
  return kvTableEntryName(record->tableSector, record->entryIndex, record->firstSector, record->sectorCount);
}
