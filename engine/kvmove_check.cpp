// The check before a move (the NAVSYS clean-up after a change lives with the FAT engine,
// engine/fat/fat_navsys.cpp).
#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/kvtable.h"

namespace {

// The check of the record's file system before it moves.  The move copies the sectors the
// file system marks used: a volume whose maps disagree with its tree would lose data.
// Unformatted partitions (and, with "MUP", every other class) pass unchecked.
KVRET RunCheck(KVPARTITION* record) {
  const FS_CLASS* row = FindFsClass(record->fsClass);
  if (row == nullptr) return KV_OK;
  if (row->checkBeforeMove != nullptr) return row->checkBeforeMove(record);
  if (row->check == nullptr) return KV_OK;
  FS_CHECK_INFO figures{};
  return row->check(record, nullptr, &figures, 0, false);
}

}  // namespace

KVRET kvCheckBeforeMove(KVPARTITION* record) {
  if (record == nullptr) return ERR_BAD_ARGUMENT;
  if (!IsFsUnderstood(record->fsClass)) {
    record->flags |= PART_CONSISTENT;
    return ERR_NOT_SUPPORTED_FOR_FS;
  }
  KVRET ret = RunCheck(record);
  if (ret == ERR_FS_NOT_SUPPORTED) {
    DPRINTF("kvCheckBeforeMove: no check of %s is built yet; it is carried unchecked\n",
            kvDescribePartition(record));
    return KV_OK;
  }
  if (ret == KV_OK) record->flags |= PART_CONSISTENT;
  return ret;
}
