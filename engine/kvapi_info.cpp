// The information answers of the API: the PARTITION_INFO record of a partition (position and
// file-system figures) and the room a partition has to move.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvchs.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"

namespace {

constexpr int kUnixEpochYear = 70;   // struct tm counts years from 1900

// A 64-bit figure as the record's u32: figures of a sound volume always fit, a damaged one
// must not wrap round.
uint32_t Saturate32(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// The class's part of the record; nothing for a class without figures.
KVRET FillByClass(uint8_t kind, KVPARTITION* partition, PARTITION_INFO* info) {
  // A class without an info function is no error: KV_OK comes back and the record is left as it
  // was.
  const FS_CLASS* row = FindFsClass(partition->fsClass);
  if (kind == INFO_KIND_NONE || row == nullptr || row->info == nullptr) return KV_OK;
  return row->info(partition, info);
}

bool IsFreeSpace(const KVPARTITION* p) { return p->fsClass == FS_FREE; }
bool IsLogicalRecord(const KVPARTITION* p) { return (p->flags & PART_LOGICAL) != 0; }
// The first sector after the record, not its last one. The sum is made in 64 bits because a
// damaged entry can pass the 32-bit range: 0xFFFFFFF0 plus 0x20 would otherwise wrap to 0x10.
uint64_t EndOf(const KVPARTITION* p) { return uint64_t{p->firstSector} + p->sectorCount; }

// Room to the left: the free region directly before the record, aligned as the record's
// start must be.
uint32_t RoomLeft(KVPARTITION* record) {
  KVDISK* disk = record->disk;
  KVPARTITION* p = nullptr;   // the last free region before the record
  KVPARTITION* q = nullptr;   // the last primary free region before it
  // The list is walked up to the record. An occupied partition forgets the free regions seen so
  // far, since they no longer touch the record, while the extended partition and EPBR records are
  // passed over as mere containers.
  for (KVPARTITION* n = disk->firstPartition; n != nullptr && n != record; n = n->next) {
    if (IsFreeSpace(n)) {
      p = n;
      if (!IsLogicalRecord(n)) q = n;
    } else if (n->fsClass != FS_EXTENDED && n->fsClass != FS_EPBR) {
      p = nullptr;
      q = nullptr;
    }
  }
  const bool recordLogical = IsLogicalRecord(record);
  // A primary record cannot move into free space inside the extended partition. There is no
  // falling back to q, so the room is then 0.
  if (p != nullptr && IsLogicalRecord(p) && !recordLogical) p = nullptr;
  if (p == nullptr) return 0;

  const uint32_t unit = p->cylinderSize;
  const uint32_t base = IsLogicalRecord(p) ? unit : p->firstAlignedSize;
  uint32_t pos = p->firstSector;
  KVPARTITION* ext = disk->extended;
  // This applies only when no logical partition lies between the start of the extended partition
  // and the free region. If a primary free region ends exactly where the extended one starts, the
  // room is counted from that region's start, otherwise from the extended partition's own.
  if (recordLogical && IsLogicalRecord(p) && ext != nullptr &&
      FindPartition(disk->firstPartition, ext->firstSector, p->firstSector - 1, FIND_LOGICAL) ==
          nullptr) {
    // The extended partition can grow to the left into the primary free region before it.
    pos = (q != nullptr && EndOf(q) == ext->firstSector) ? q->firstSector : ext->firstSector;
  }
  const uint64_t aligned = AlignEndToUnit(base, unit, pos, ALIGN_UP);
  // Aligning upwards can carry the start past the end of a small region; the comparison then gives
  // 0 instead of a wrapped difference.
  uint32_t left = EndOf(p) > aligned ? Saturate32(EndOf(p) - aligned) : 0;
  // An extended partition's room is cut to whole cylinders: 40000 sectors with a unit of 16065
  // become 32130. The test for 0 guards the division.
  if (record->fsClass == FS_EXTENDED && unit != 0) left -= left % unit;
  return left;
}

uint32_t RoomRight(KVPARTITION* record) {
  KVDISK* disk = record->disk;
  if (record->fsClass == FS_EXTENDED) {
    KVPARTITION* after = record->next;
    // An EPBR record directly behind the extended one is stepped over, so that the tests below see
    // what really follows.
    if (after != nullptr && after->fsClass == FS_EPBR) after = after->next;
    if (after == nullptr)
      return record->room > disk->sectorsPerTrack ? record->room - disk->sectorsPerTrack : 0;
    if (!IsFreeSpace(after)) return 0;
    // Measured from the extended partition's own start, not from its end, to the end of the free
    // region. With a start of 1000, a region ending at 5000 and a cylinder of 500, the room is
    // 4000 when a logical partition follows directly, and 3500 otherwise.
    uint64_t right = EndOf(after) > record->firstSector ? EndOf(after) - record->firstSector : 0;
    const bool logicalFollows = after->next != nullptr && IsLogicalRecord(after->next) &&
                                PartitionKind(after->next) == FIND_LOGICAL;
    if (!logicalFollows) right = right > record->cylinderSize ? right - record->cylinderSize : 0;
    return Saturate32(right);
  }
  uint32_t right = record->room > record->sectorCount ? record->room - record->sectorCount : 0;
  const uint64_t end = EndOf(record);
  // The room is also held to the usable part of the disk: a record ending at 9000 with 1500
  // sectors of room on a disk with 10000 usable sectors gets 1000.
  if (right != 0 && disk->usableSectors >= end)
    right = std::min<uint64_t>(right, disk->usableSectors - end);
  return right;
}

}  // namespace

void FillPositionInfo(const KVPARTITION* partition, PARTITION_INFO* info) {
  const KVDISK* disk = partition->disk;
  const uint32_t first = partition->firstSector;
  // The last sector is inclusive, hence the minus one. An empty partition reports its first sector
  // as its last, because the subtraction would otherwise land before its start.
  const uint32_t last =
      partition->sectorCount != 0 ? Saturate32(EndOf(partition) - 1) : first;
  info->firstSector = first;
  info->lastSector = last;
  const CHS begin = LbaToChs(disk, first);
  const CHS end = LbaToChs(disk, last);
  info->beginCylinder = static_cast<uint16_t>(begin.cylinder);
  info->beginHead = static_cast<uint16_t>(begin.head);
  info->beginSector = static_cast<uint16_t>(begin.sector);
  info->endCylinder = static_cast<uint16_t>(end.cylinder);
  info->endHead = static_cast<uint16_t>(end.head);
  info->endSector = static_cast<uint16_t>(end.sector);
  info->sectorCount = partition->sectorCount;
  info->diskCylinders = disk->cylinders;
  info->diskHeads = disk->heads;
  info->diskSectorsPerTrack = disk->sectorsPerTrack;
}

// The time is broken down in UTC. Zero means no time and leaves the whole record zero, as does a
// failed conversion.
void MakeTimeRecord(uint32_t unixSeconds, KV_TIME_RECORD* record) {
  std::memset(record, 0, sizeof *record);
  if (unixSeconds == 0) return;
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return;
  record->yearsSince1970 = static_cast<uint8_t>(utc.tm_year - kUnixEpochYear);
  // The month stays zero-based as in struct tm, while the day counts from 1: 86400 seconds gives
  // year 0, month 0, day 2.
  record->month = static_cast<uint8_t>(utc.tm_mon);
  record->day = static_cast<uint8_t>(utc.tm_mday);
  record->hour = static_cast<uint8_t>(utc.tm_hour);
  record->minute = static_cast<uint8_t>(utc.tm_min);
  record->second = static_cast<uint8_t>(utc.tm_sec);
}

KVRET enInfo(KVPARTITION* partition, PARTITION_INFO_ANSWER* answer) {
  if (partition == nullptr || partition->disk == nullptr || answer == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nenInfo (%c:) ...", partition->letter);
  std::memset(answer, 0, sizeof *answer);
  FillPositionInfo(partition, &answer->info);
  uint8_t kind = kvapi::InfoKindOf(partition->fsClass);
  // A partition reaching past the end of the disk is not handed to its class's function. The call
  // still succeeds with the position figures, and `filled` stays 0 to tell the caller that the
  // rest is absent.
  if (EndOf(partition) > partition->disk->totalSectors) kind = INFO_KIND_NONE;
  KVRET ret = FillByClass(kind, partition, &answer->info);
  if (ret == KV_OK && kind != INFO_KIND_NONE) {
    answer->kind = kind;
    answer->filled = 1;
  } else if (ret != KV_OK) {
    // What a failing engine left behind is not shown; the position part stays.
    std::memset(answer, 0, sizeof *answer);
    // The position has to be computed again because the clearing above wiped it along with the
    // class's figures.
    FillPositionInfo(partition, &answer->info);
  }
  return kvapi::Complete("enInfo", ret);
}

// Works from the partition list in memory, so it needs no handle or lock and does not go through
// Complete, which would flush.
KVRET enGetMoveInfo(KVPARTITION* partition, MOVE_INFO* info) {
  if (partition == nullptr || partition->disk == nullptr || info == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nenGetMoveInfo (%c:)  ...", partition->letter);
  info->count = partition->sectorCount;
  info->left = RoomLeft(partition);
  info->right = RoomRight(partition);
  DPRINTF("\nenGetMoveInfo complete");
  return KV_OK;
}

KVRET enEstimateUsedSectors(uint8_t fsClass, uint32_t sectors, uint32_t fileCount,
                            uint64_t* used) {
  const FS_CLASS* row = FindFsClass(fsClass);
  // `used` is not written on this path, so the caller may read it only after KV_OK.
  if (row == nullptr || row->estimateUsed == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  *used = row->estimateUsed(sectors, fileCount);
  return KV_OK;
}
