// Moves that a power loss interrupts, finished or undone at the next engine start: the write
// log of each overlapping move is played onto the disk as it was up to a prefix, the engine
// is started on the result, and then the tables name the partition with its real type at its
// old place (the move had not overwritten it yet) or its new one (it had), every sector of it
// holds what it held before the move, nothing else changed and no journal is left.  Here on
// memory disks whose partitions hold a pattern that names each sector (contents of no file
// system the engine knows, carried whole); a journal that is damaged or that no longer matches
// the tables is left alone and reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/kvmove.h"
#include "engine/kvmove_journal.h"
#include "move_disk.h"
#include "move_replay.h"
#include "platform/memory_status.h"

namespace {

using movedisk::C;
using movedisk::kMarkerType;
using movedisk::kSpt;
using movedisk::kUnknownType;
using movedisk::PatternSector;
using movedisk::Region;
using movedisk::Session;
using movereplay::Image;
using movereplay::Log;
using movereplay::Writes;

using movedisk::kEStart;
using movedisk::kFilled;
using movedisk::kL1Count;
using movedisk::kL1Start;
using movedisk::kL2Count;
using movedisk::kL2Start;
using movedisk::kPCount;
using movedisk::kPStart;

// The move tests' disk, whose partitions hold a pattern.
const Image& PatternImage() {
  static const Image image = movereplay::ImageOf(*movedisk::TestDisk());
  return image;
}

using movereplay::MoveCase;

void CheckEveryPrefix(const MoveCase& c) {
  std::vector<Region> others;
  for (const Region& r : kFilled)
    if (r.start != c.old) others.push_back(r);
  movereplay::CheckEveryPrefix(PatternImage(), c, others, "/MUP", nullptr, 0, "");
}

TEST(MoveJournal, EveryPrefixOfAnOverlappingPrimaryMoveIsFinishedOrUndoneAtTheNextStart) {
  const MoveCase cases[] = {
      {"primary up, distance below a buffer", kPStart, kPStart + C, false,
       kPStart, kPCount, kPStart + C},
      {"primary down, distance below a buffer", kPStart, kPStart - C, false,
       kPStart, kPCount, kPStart - C},
      {"primary up, distance above a buffer", kPStart, kPStart + C, true,
       kPStart, kPCount, kPStart + C},
      {"primary down, distance above a buffer", kPStart, kPStart - 2 * C, true,
       kPStart, kPCount, kPStart - 2 * C},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEveryPrefix(c);
  }
}

TEST(MoveJournal, EveryPrefixOfAnOverlappingLogicalMoveIsFinishedOrUndoneAtTheNextStart) {
  const MoveCase cases[] = {
      {"logical up, distance below a buffer", kL1Start, kL1Start + C, false,
       kL1Start, kL1Count, kL1Start + C},
      {"logical down, distance above a buffer", kL2Start, kL2Start - 2 * C, true,
       kL2Start, kL2Count, kL2Start - 2 * C},
      {"logical down past the extended start", kL1Start, kL1Start - 3 * C, false,
       kL1Start, kL1Count, kL1Start - 3 * C},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEveryPrefix(c);
  }
}

}  // namespace
