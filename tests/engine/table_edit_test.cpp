// The table editor: entries and EPBRs as written, create / delete / size / type / logical
// move with the record list kept in step, lookups, alignment, free space and snapshots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvchs.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "platform/disk_driver.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"
#include "table_disk.h"

// This file's names stay its own when test files are compiled together.
namespace table_edit_test {

namespace {

using kvtest::Quote;
using kvtest::Run;
using kvtest::TempDir;

using tabledisk::C;
using tabledisk::Details;
using tabledisk::kSpt;
using tabledisk::Layout;
using tabledisk::RecordAt;
using tabledisk::TableDisk;

// A hand-made record appended at the end of the disk's list, whatever its start.
KVPARTITION* Append(KVDISK* disk, uint32_t first, uint32_t count, uint8_t type, uint8_t fsClass,
                    uint32_t flags = 0) {
  KVPARTITION* p = kvtest::AddPartition(disk, first, count, type);
  KVPARTITION** link = &disk->firstPartition;
  while (*link != p) link = &(*link)->next;
  *link = p->next;
  while (*link != nullptr) link = &(*link)->next;
  *link = p;
  p->next = nullptr;
  p->fsClass = fsClass;
  p->flags |= flags;
  if (fsClass == FS_EPBR || fsClass == FS_FREE) {
    p->tableSector = NO_TABLE_SECTOR;
    p->entryIndex = NO_ENTRY;
  }
  return p;
}

KVRET Create(KVDISK* disk, uint8_t type, uint32_t first, uint32_t count, uint8_t slot = 0) {
  KVPARTITION* created = nullptr;
  KVRET ret = kvCreatePartition(disk, type, first, count, slot, &created);
  if (ret == KV_OK) {
    EXPECT_NE(created, nullptr);
  }
  return ret;
}

KVRET Delete(KVDISK* disk, uint32_t start) {
  KVPARTITION* p = RecordAt(disk, start);
  if (p == nullptr) return ERR_BAD_ARGUMENT;
  DropFreeRecords(disk);
  KVRET ret = kvDeletePartition(p);
  KVRET freeRet = ComputeFreeSpace(disk);
  return ret != KV_OK ? ret : freeRet;
}

// The editor's records must be what a fresh read of the tables gives.
void ExpectRereadAgrees(TableDisk& t, KVDISK* disk, const std::string& step) {
  const std::string edited = Details(disk);
  t.Reread();
  EXPECT_EQ(disk->flags & DISK_BAD_TABLE, 0u) << step;
  EXPECT_EQ(Details(disk), edited) << step;
}

MBR_ENTRY EntryIn(const std::vector<uint8_t>& sector, int index) {
  MBR_ENTRY e{};
  if (sector.size() == MBR_SECTOR_SIZE)
    std::memcpy(&e, sector.data() + MBR_TABLE_OFFSET + index * MBR_ENTRY_SIZE, sizeof e);
  return e;
}

// ---------------------------------------------------------------------------------------------
// CHS values and alignment.

TEST(TableEntries, ChsOfFirstAndLastSectorWithThePlaceholderFromCylinder1024) {
  // 1100 cylinders, so that entries reach beyond cylinder 1023.
  TableDisk t(uint64_t{1100} * C);
  KVDISK* disk = t.Start();
  struct Case {
    const char* name;
    uint32_t first, last;
    uint8_t begin[3], end[3];   // head, sector | cylinder bits 8-9, cylinder bits 0-7
  };
  const Case cases[] = {
      {"first track", 63, C - 1, {1, 1, 0}, {254, 63, 0}},
      {"cylinder 1023 is still real", 1023 * C, 1024 * C - 1, {0, 0xC1, 0xFF}, {254, 0xFF, 0xFF}},
      {"cylinder 1024 gets the placeholder", 1024 * C, 1030 * C - 1, {254, 0xFF, 0xFF},
       {254, 0xFF, 0xFF}},
      {"mid-cylinder start below 1024", 300 * C + 7 * kSpt + 4, 1050 * C, {7, 5 | 0x40, 44},
       {254, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kvWriteTableEntry(disk, 0, 2, c.first, c.last, 0, 0x0C), KV_OK) << c.name;
    const MBR_ENTRY e = EntryIn(t.Sector(0), 2);
    EXPECT_EQ(e.beginHead, c.begin[0]) << c.name;
    EXPECT_EQ(e.beginSectorCyl, c.begin[1]) << c.name;
    EXPECT_EQ(e.beginCylLow, c.begin[2]) << c.name;
    EXPECT_EQ(e.endHead, c.end[0]) << c.name;
    EXPECT_EQ(e.endSectorCyl, c.end[1]) << c.name;
    EXPECT_EQ(e.endCylLow, c.end[2]) << c.name;
    EXPECT_EQ(EntryStart(e), c.first) << c.name;
    EXPECT_EQ(EntryCount(e), c.last - c.first + 1) << c.name;
    EXPECT_EQ(e.type, 0x0C) << c.name;
  }
  // Type 0 clears the whole entry; entry 255 writes nothing.
  ASSERT_EQ(kvWriteTableEntry(disk, 0, 2, 0, 0, 0, 0), KV_OK);
  EXPECT_EQ(t.Sector(0), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(kvWriteTableEntry(disk, 0, NO_ENTRY, 63, 100, 0, 6), KV_OK);
  EXPECT_EQ(t.Sector(0), std::vector<uint8_t>(512, 0));
}

TEST(Alignment, AlignToUnitAndAlignEndToUnit) {
  struct Case {
    const char* name;
    bool end;   // AlignEndToUnit
    uint32_t base, unit, value;
    int mode;
    uint32_t expected;
  };
  const Case cases[] = {
      {"nearest rounds down below half", false, 63, C, 20000, ALIGN_NEAREST, C + 63},
      {"up", false, 63, C, 20000, ALIGN_UP, 2 * C + 63},
      {"down", false, 63, C, 40000, ALIGN_DOWN, 2 * C + 63},
      {"nearest rounds up at half", false, 0, 100, 150, ALIGN_NEAREST, 200},
      {"nearest down just below half", false, 0, 101, 151, ALIGN_NEAREST, 101},
      {"nearest up just above half", false, 0, 101, 152, ALIGN_NEAREST, 202},
      {"a point stays", false, 63, C, 3 * C + 63, ALIGN_UP, 3 * C + 63},
      {"below the base gives the base", false, C, C, 100, ALIGN_DOWN, C},
      {"up beyond 32 bits stays below", false, 0, C, 0xFFFFFF00u, ALIGN_UP,
       0xFFFFFF00u / C * C},
      {"end: the example", true, 16002, C, 20000, ALIGN_UP, 2 * C + 63},
      {"end: smallest size is unit - base", true, 16002, C, 1, ALIGN_DOWN, 63},
      {"end: base on a boundary, smallest is a unit", true, 5 * C, C, 10, ALIGN_UP, C},
      {"end: down", true, 63, C, 5 * C, ALIGN_DOWN, 4 * C + C - 63},
  };
  for (const Case& c : cases) {
    uint32_t got = c.end ? AlignEndToUnit(c.base, c.unit, c.value, c.mode)
                         : AlignToUnit(c.base, c.unit, c.value, c.mode);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Lookups.

TEST(Lookups, FindFreeMbrSlot) {
  kvtest::EngineSession session(kvtest::OneDisk(kvtest::MemoryDisk(100 * C)));
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  struct Case {
    const char* name;
    std::vector<int> used;   // MBR slots held by primary records
    bool logicalInSlot1;     // a logical record whose EPBR entry is 1 (not an MBR slot)
    uint8_t wanted, expected;
  };
  const Case cases[] = {
      {"empty disk, wanted", {}, false, 2, 2},
      {"empty disk, wanted above 3", {}, false, 7, 0},
      {"wanted taken: first free", {2}, false, 2, 0},
      {"wanted free", {0, 1}, false, 3, 3},
      {"first free after used ones", {0, 1}, false, 1, 2},
      {"EPBR entries are no MBR slots", {0}, true, 1, 1},
      {"all four used", {0, 1, 2, 3}, false, 0, NO_ENTRY},
  };
  for (const Case& c : cases) {
    kvFreePartitionList(disk);
    uint32_t start = C;
    for (int slot : c.used) {
      KVPARTITION* p = kvtest::AddPartition(disk, start, C);
      p->entryIndex = static_cast<uint8_t>(slot);
      start += C;
    }
    if (c.logicalInSlot1) {
      KVPARTITION* p = kvtest::AddPartition(disk, 50 * C + kSpt, C - kSpt);
      p->flags |= PART_LOGICAL;
      p->tableSector = 50 * C;
      p->entryIndex = 1;
    }
    AddFreeRecord(60 * C, C, disk, 0);
    EXPECT_EQ(FindFreeMbrSlot(disk, c.wanted), c.expected) << c.name;
  }
  kvFreePartitionList(disk);
}

TEST(Lookups, FindPartitionByKindAndRange) {
  TableDisk t(uint64_t{100} * C);
  KVDISK* disk = t.Start();
  ASSERT_EQ(Create(disk, 0x06, kSpt, 2 * C - kSpt), KV_OK);        // P  [63, 2C)
  ASSERT_EQ(Create(disk, 0x05, 2 * C, 10 * C), KV_OK);              // E  [2C, 12C)
  ASSERT_EQ(Create(disk, 0x83, 2 * C + kSpt, 3 * C - kSpt), KV_OK); // L  [2C+63, 5C)
  ASSERT_EQ(Layout(disk),
            "P63+32067@0.0 E32130+160650@0.1 K32130+48195 L32193+48132@32130.0 "
            "f80325+112455 F192780+1413720");
  struct Case {
    const char* name;
    uint32_t from, to;
    int mask;
    uint32_t start;   // of the record found; 0 for none
    int kind;
  };
  const Case cases[] = {
      {"primary by its last sector", 2 * C - 1, 2 * C - 1, FIND_PRIMARY, kSpt, FIND_PRIMARY},
      {"a range touching nothing of the kind", 2 * C, 3 * C, FIND_PRIMARY, 0, 0},
      {"extended before its first EPBR", 2 * C, 2 * C, FIND_EXTENDED | FIND_EPBR_LINK, 2 * C,
       FIND_EXTENDED},
      {"the first EPBR's link", 2 * C, 2 * C, FIND_EPBR_LINK, 2 * C, FIND_EPBR_LINK},
      {"logical", 4 * C, 6 * C, FIND_LOGICAL, 2 * C + kSpt, FIND_LOGICAL},
      {"logical free space", 4 * C, 6 * C, FIND_FREE, 5 * C, FIND_FREE},
      {"free space after the extended", 50 * C, 50 * C, FIND_FREE, 12 * C, FIND_FREE},
      {"to below from finds nothing", 6 * C, 4 * C, FIND_LOGICAL, 0, 0},
      {"no range: the first logical", 0, 0, FIND_NO_RANGE | FIND_LOGICAL, 2 * C + kSpt,
       FIND_LOGICAL},
      {"no range: the first free", 9, 1, FIND_NO_RANGE | FIND_FREE, 5 * C, FIND_FREE},
  };
  for (const Case& c : cases) {
    KVPARTITION* p = FindPartition(disk->firstPartition, c.from, c.to, c.mask);
    if (c.start == 0) {
      EXPECT_EQ(p, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->firstSector, c.start) << c.name;
    EXPECT_EQ(PartitionKind(p), c.kind) << c.name;
  }

  // The chain walkers.
  KVPARTITION* ext = RecordAt(disk, 2 * C, FIND_EXTENDED);
  KVPARTITION* link = RecordAt(disk, 2 * C, FIND_EPBR_LINK);
  KVPARTITION* logical = RecordAt(disk, 2 * C + kSpt, FIND_LOGICAL);
  EXPECT_EQ(NextEpbrLink(ext), link);
  EXPECT_EQ(NextEpbrLink(logical), nullptr);
  EXPECT_EQ(LogicalAfterLink(link), logical);
  EXPECT_EQ(LogicalAfterLink(logical), nullptr);   // free space follows
  EXPECT_EQ(FindLogicalEpbr(logical), link);
  EXPECT_EQ(FindLogicalEpbr(link), nullptr);
  EXPECT_FALSE(IsEmptyEpbrLink(link));
  ASSERT_NE(NextNonLogical(ext), nullptr);
  EXPECT_EQ(NextNonLogical(ext)->firstSector, 12 * C);
}

// ---------------------------------------------------------------------------------------------
// Create, delete, resize: what is written, and the records after it.

TEST(TableEdit, ChainEditsWriteWhatAFreshReadGivesBack) {
  TableDisk t(uint64_t{200} * C);
  KVDISK* disk = t.Start();
  ASSERT_EQ(Create(disk, 0x06, kSpt, 2 * C - kSpt), KV_OK);
  ASSERT_EQ(Create(disk, 0x05, 2 * C, 20 * C), KV_OK);
  // The empty first EPBR lies one track before: it takes the first logical partition.
  ASSERT_EQ(Create(disk, 0x06, 2 * C + kSpt, 5 * C - kSpt), KV_OK);
  EXPECT_EQ(Layout(disk),
            "P63+32067@0.0 E32130+321300@0.1 K32130+80325 L32193+80262@32130.0 "
            "f112455+240975 F353430+2859570");
  ExpectRereadAgrees(t, disk, "first logical");

  // Further logical partitions get an EPBR in the first track of their range.
  ASSERT_EQ(Create(disk, 0x83, 7 * C, 5 * C), KV_OK);
  ASSERT_EQ(Create(disk, 0x0B, 12 * C, 5 * C), KV_OK);
  EXPECT_EQ(Layout(disk),
            "P63+32067@0.0 E32130+321300@0.1 K32130+80325 L32193+80262@32130.0 "
            "K112455+80325@32130.1 L112518+80262@112455.0 K192780+80325@112455.1 "
            "L192843+80262@192780.0 f273105+80325 F353430+2859570");
  ExpectRereadAgrees(t, disk, "three logicals");
  {
    const std::vector<uint8_t> first = t.Sector(2 * C);
    EXPECT_EQ(EntryStart(EntryIn(first, 0)), kSpt);          // logical: from its EPBR
    EXPECT_EQ(EntryStart(EntryIn(first, 1)), 5 * C);         // link: from the extended start
    EXPECT_EQ(EntryCount(EntryIn(first, 1)), 5 * C);         // the next EPBR's area
  }

  // The middle one goes: the first EPBR links past it.
  ASSERT_EQ(Delete(disk, 7 * C + kSpt), KV_OK);
  EXPECT_EQ(Layout(disk),
            "P63+32067@0.0 E32130+321300@0.1 K32130+80325 L32193+80262@32130.0 "
            "f112455+80325 K192780+80325@32130.1 L192843+80262@192780.0 f273105+80325 "
            "F353430+2859570");
  ExpectRereadAgrees(t, disk, "middle deleted");

  // The first one goes: its EPBR stays as a one-track link to the rest.
  ASSERT_EQ(Delete(disk, 2 * C + kSpt), KV_OK);
  EXPECT_EQ(Layout(disk),
            "P63+32067@0.0 E32130+321300@0.1 K32130+63 f32193+160587 K192780+80325@32130.1 "
            "L192843+80262@192780.0 f273105+80325 F353430+2859570");
  ExpectRereadAgrees(t, disk, "first deleted");
  EXPECT_EQ(EntryIn(t.Sector(2 * C), 0).type, 0);

  // A logical partition right after the empty first EPBR uses that EPBR again.
  ASSERT_EQ(Create(disk, 0x0E, 2 * C + kSpt, 3 * C - kSpt), KV_OK);
  EXPECT_EQ(Layout(disk),
            "P63+32067@0.0 E32130+321300@0.1 K32130+48195 L32193+48132@32130.0 "
            "f80325+112455 K192780+80325@32130.1 L192843+80262@192780.0 f273105+80325 "
            "F353430+2859570");
  ExpectRereadAgrees(t, disk, "first EPBR reused");

  // The last one goes: the link to its EPBR is cleared.
  ASSERT_EQ(Delete(disk, 12 * C + kSpt), KV_OK);
  EXPECT_EQ(Layout(disk),
            "P63+32067@0.0 E32130+321300@0.1 K32130+48195 L32193+48132@32130.0 "
            "f80325+273105 F353430+2859570");
  ExpectRereadAgrees(t, disk, "last deleted");
  EXPECT_EQ(EntryIn(t.Sector(2 * C), 1).type, 0);

  // Deleting the only logical partition leaves the first EPBR as a one-track link record.
  ASSERT_EQ(Delete(disk, 2 * C + kSpt), KV_OK);
  EXPECT_EQ(Layout(disk), "P63+32067@0.0 E32130+321300@0.1 K32130+63 f32193+321237 "
                          "F353430+2859570");
  ExpectRereadAgrees(t, disk, "only logical deleted");
  {
    std::vector<uint8_t> empty(512, 0);
    empty[510] = 0x55;
    empty[511] = 0xAA;
    EXPECT_EQ(t.Sector(2 * C), empty);
  }

  // The extended partition goes with its chain.
  ASSERT_EQ(Delete(disk, 2 * C), KV_OK);
  EXPECT_EQ(Layout(disk), "P63+32067@0.0 F32130+3180870");
  ExpectRereadAgrees(t, disk, "extended deleted");
}

TEST(TableEdit, ResizeKeepsTheChainAndGrowsTheExtendedPartition) {
  TableDisk t(uint64_t{100} * C);
  KVDISK* disk = t.Start();
  ASSERT_EQ(Create(disk, 0x05, C, 10 * C), KV_OK);                    // E [C, 11C)
  ASSERT_EQ(Create(disk, 0x83, C + kSpt, 3 * C - kSpt), KV_OK);       // L1 [C+63, 4C)
  ASSERT_EQ(Create(disk, 0x83, 4 * C, 3 * C), KV_OK);                 // L2 [4C+63, 7C)
  ASSERT_EQ(Create(disk, 0x06, 20 * C, 5 * C), KV_OK);                // P [20C, 25C)

  // A logical partition shrinks, then grows back; its link follows.
  KVPARTITION* l1 = RecordAt(disk, C + kSpt);
  ASSERT_EQ(kvSetPartitionSize(l1, 2 * C - kSpt), KV_OK);
  EXPECT_EQ(RecordAt(disk, C, FIND_EPBR_LINK)->sectorCount, 2 * C);
  ExpectRereadAgrees(t, disk, "logical shrunk");
  l1 = RecordAt(disk, C + kSpt);
  ASSERT_EQ(kvSetPartitionSize(l1, 3 * C - kSpt), KV_OK);
  ExpectRereadAgrees(t, disk, "logical grown");

  // The last logical partition grows past the extended end: the extended partition grows.
  KVPARTITION* l2 = RecordAt(disk, 4 * C + kSpt);
  ASSERT_EQ(kvSetPartitionSize(l2, 12 * C - kSpt), KV_OK);
  EXPECT_EQ(RecordAt(disk, C, FIND_EXTENDED)->sectorCount, 15 * C);
  EXPECT_EQ(RecordAt(disk, 4 * C, FIND_EPBR_LINK)->sectorCount, 12 * C);
  ExpectRereadAgrees(t, disk, "extended grown");
  EXPECT_EQ(Layout(disk),
            "F63+16002 E16065+240975@0.0 K16065+48195 L16128+48132@16065.0 "
            "K64260+192780@16065.1 L64323+192717@64260.0 F257040+64260 P321300+80325@0.1 "
            "F401625+1204875");

  // It cannot grow into the primary partition behind the extended one.
  l2 = RecordAt(disk, 4 * C + kSpt);
  EXPECT_EQ(kvSetPartitionSize(l2, 16 * C + 1), ERR_RESIZE_TOO_LARGE);
  // The extended partition cannot shrink below its last logical partition.
  EXPECT_EQ(kvSetPartitionSize(RecordAt(disk, C, FIND_EXTENDED), 10 * C), ERR_BAD_ARGUMENT);
  ASSERT_EQ(kvSetPartitionSize(RecordAt(disk, C, FIND_EXTENDED), 15 * C), KV_OK);
  // A primary partition grows to the end of the disk and not a sector more.
  KVPARTITION* p = RecordAt(disk, 20 * C);
  EXPECT_EQ(kvSetPartitionSize(p, 80 * C + 1), ERR_RESIZE_TOO_LARGE);
  ASSERT_EQ(kvSetPartitionSize(p, 80 * C), KV_OK);
  ExpectRereadAgrees(t, disk, "primary grown");
}

TEST(TableEdit, CreatingOnADiskWithoutATableWritesTheBootProgram) {
  TableDisk t(uint64_t{50} * C);
  KVDISK* disk = t.Start();
  EXPECT_EQ(Layout(disk), "F0+803250");   // no signature: the whole disk is free
  ASSERT_EQ(Create(disk, 0x83, C, 10 * C, 3), KV_OK);
  std::vector<uint8_t> mbr = t.Sector(0);
  EXPECT_TRUE(std::equal(kMbrBootProgram, kMbrBootProgram + MBR_TABLE_OFFSET, mbr.begin()));
  EXPECT_EQ(EntryIn(mbr, 3).type, 0x83);
  EXPECT_EQ(EntryStart(EntryIn(mbr, 3)), C);
  EXPECT_EQ(Layout(disk), "F63+16002 P16065+160650@0.3 F176715+626535");
  ExpectRereadAgrees(t, disk, "first partition");

  // A disk that has a table keeps its boot code.
  std::vector<uint8_t> marked = mbr;
  marked[0] = 0xEB;
  marked[1] = 0x5A;
  FILE* f = std::fopen(t.image().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fwrite(marked.data(), 1, 512, f);
  std::fclose(f);
  t.Reread();
  ASSERT_EQ(Delete(disk, C), KV_OK);
  ASSERT_EQ(Create(disk, 0x06, C, C), KV_OK);
  EXPECT_EQ(t.Sector(0)[0], 0xEB);
}

TEST(TableEdit, FailuresGiveTheirCodeAndLogLine) {
  TableDisk t(uint64_t{100} * C);
  KVDISK* disk = t.Start();
  ASSERT_EQ(Create(disk, 0x06, kSpt, C - kSpt), KV_OK);          // P  [63, C) slot 0
  ASSERT_EQ(Create(disk, 0x05, 10 * C, 10 * C), KV_OK);          // E  [10C, 20C) slot 1
  ASSERT_EQ(Create(disk, 0x83, 10 * C + kSpt, C - kSpt), KV_OK); // L  [10C+63, 11C)
  ASSERT_EQ(Create(disk, 0x82, 30 * C, C), KV_OK);               // slot 2
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t first, count;
    KVRET expected;
    const char* log;
  };
  const Case cases[] = {
      {"no sectors", 0x06, 2 * C, 0, ERR_NO_SECTORS, nullptr},
      {"straddles the extended start", 0x06, 9 * C, 2 * C, ERR_OVERLAP, "pi.900\n"},
      {"straddles the extended end", 0x06, 19 * C, 2 * C, ERR_OVERLAP, "pi.900\n"},
      {"overlaps a primary", 0x06, C - 1, C, ERR_OVERLAP, "pi.886\n"},
      {"overlaps a logical", 0x06, 10 * C + 100, C, ERR_OVERLAP, "pi.886\n"},
      {"overlaps the first EPBR", 0x06, 10 * C, 10, ERR_OVERLAP, "pi.886\n"},
      {"no room for a partition after a new EPBR", 0x06, 12 * C, kSpt, ERR_OVERLAP,
       "pi.944\n"},
      {"a second extended partition", 0x0F, 40 * C, C, ERR_ILLEGAL_OPERATION, nullptr},
      {"beyond the disk", 0x06, 99 * C, 2 * C, ERR_BAD_ARGUMENT, nullptr},
  };
  for (const Case& c : cases) {
    kvtest::DebugCapture log;
    const std::string before = Layout(disk);
    EXPECT_EQ(Create(disk, c.type, c.first, c.count), c.expected) << c.name;
    if (c.log != nullptr) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name;
    }
    EXPECT_EQ(Layout(disk), before) << c.name;
  }
  // The fourth slot, then none.
  ASSERT_EQ(Create(disk, 0x07, 40 * C, C), KV_OK);
  EXPECT_EQ(Create(disk, 0x07, 50 * C, C), ERR_NO_MBR_SLOT);
  ExpectRereadAgrees(t, disk, "four slots used");

  KVPARTITION* primary = RecordAt(disk, kSpt);
  KVPARTITION* link = RecordAt(disk, 10 * C, FIND_EPBR_LINK);
  EXPECT_EQ(kvSetPartitionSize(primary, 10 * C), ERR_RESIZE_TOO_LARGE);   // room: to 10C
  primary->room = 0;   // room unknown: only the alignment rule applies
  EXPECT_EQ(kvSetPartitionSize(primary, C - kSpt + 1), ERR_RESIZE_NOT_ALIGNED);
  EXPECT_EQ(kvSetPartitionSize(link, C), ERR_BAD_ARGUMENT);
  EXPECT_EQ(kvSetPartitionSize(primary, 0), ERR_BAD_ARGUMENT);
  // Linux types are not held to cylinders.
  KVPARTITION* logical = RecordAt(disk, 10 * C + kSpt);
  EXPECT_EQ(kvSetPartitionSize(logical, C - kSpt - 1), KV_OK);
  // A logical partition whose EPBR link does not come right before it.
  KVPARTITION* l = RecordAt(disk, 10 * C + kSpt);
  link->fsClass = FS_UNKNOWN;
  EXPECT_EQ(kvSetPartitionSize(l, C - kSpt - 2), ERR_SHRINK_LINK_NOT_BEFORE);
  EXPECT_EQ(kvSetPartitionSize(l, C - kSpt), ERR_GROW_LINK_NOT_BEFORE);
  link->fsClass = FS_EPBR;

  EXPECT_EQ(kvMoveLogical(primary, 3 * C, C), ERR_NOT_SUPPORTED_FOR_FS);
  EXPECT_EQ(kvMoveLogical(link, 3 * C, C), ERR_BAD_ARGUMENT);
  // kvWriteEpbrLink: the new EPBR must lie before the link it points to.
  EXPECT_EQ(kvWriteEpbrLink(RecordAt(disk, 10 * C, FIND_EXTENDED), 10 * C),
            ERR_EPBR_LINK_POSITION);
}

TEST(TableEdit, LogicalMoveWritesANewEpbrOneTrackBefore) {
  TableDisk t(uint64_t{100} * C);
  KVDISK* disk = t.Start();
  ASSERT_EQ(Create(disk, 0x05, C, 20 * C), KV_OK);
  ASSERT_EQ(Create(disk, 0x83, C + kSpt, 2 * C - kSpt), KV_OK);   // L1 [C+63, 3C)
  ASSERT_EQ(Create(disk, 0x83, 3 * C, 2 * C), KV_OK);             // L2 [3C+63, 5C)
  ASSERT_EQ(Create(disk, 0x07, 5 * C, 2 * C), KV_OK);             // L3 [5C+63, 7C)
  KVPARTITION* l2 = RecordAt(disk, 3 * C + kSpt);
  DropFreeRecords(disk);
  l2->saved.type = 0x83;
  // A marker type in the entry does not survive the move: the saved type is written.
  ASSERT_EQ(kvSetPartitionType(l2, 0x3C, FS_RECOVERY), KV_OK);
  // It may not reach L3's EPBR, nor put its own EPBR into L1.
  EXPECT_EQ(kvMoveLogical(l2, 4 * C + kSpt, 2 * C - kSpt), ERR_BAD_ARGUMENT);
  EXPECT_EQ(kvMoveLogical(l2, 3 * C + kSpt - 1, 2 * C - kSpt), ERR_OVERLAP);
  // 100 sectors up, to the end of its old place.
  const uint32_t a = 3 * C + kSpt + 100;
  ASSERT_EQ(kvMoveLogical(l2, a, 5 * C - a), KV_OK);
  ASSERT_EQ(ComputeFreeSpace(disk), KV_OK);
  const std::string moved = Layout(disk);
  EXPECT_EQ(moved,
            "F63+16002 E16065+321300@0.0 K16065+32130 L16128+32067@16065.0 "
            "K48295+32030@16065.1 L48358+31967@48295.0 K80325+32130@48295.1 "
            "L80388+32067@80325.0 f112455+224910 F337365+1269135");
  t.Reread();
  EXPECT_EQ(Layout(disk), moved);
  EXPECT_EQ(RecordAt(disk, a)->type, 0x83);
}

// ---------------------------------------------------------------------------------------------
// Types, snapshots, the record list.

TEST(TableEdit, TypeChangesAndTheMarkerType) {
  TableDisk t(uint64_t{20} * C);
  KVDISK* disk = t.Start();
  ASSERT_EQ(Create(disk, 0x06, C, 2 * C), KV_OK);
  KVPARTITION* p = RecordAt(disk, C);
  ASSERT_EQ(kvSetPartitionType(p, 0x3C, FS_RECOVERY), KV_OK);
  EXPECT_EQ(EntryIn(t.Sector(0), 0).type, 0x3C);
  EXPECT_EQ(p->type, 0x06);   // the real type stays in the record
  EXPECT_TRUE(p->flags & PART_MARKER_TYPE);
  // Bounds written while the marker is there keep it in the entry.
  ASSERT_EQ(kvSetEntryBounds(p, C, 2 * C), KV_OK);
  EXPECT_EQ(EntryIn(t.Sector(0), 0).type, 0x3C);
  EXPECT_EQ(EntryCount(EntryIn(t.Sector(0), 0)), C);
  // A Linux type on a partition without a drive letter asks for no restart; a FAT type does.
  kvClearRestartNeeded();
  ASSERT_EQ(kvSetPartitionType(p, 0x83, FS_LINUX_OTHER), KV_OK);
  EXPECT_FALSE(kvIsRestartNeeded());
  EXPECT_EQ(EntryIn(t.Sector(0), 0).type, 0x83);
  EXPECT_EQ(p->type, 0x83);
  EXPECT_EQ(p->fsClass, FS_LINUX_OTHER);
  EXPECT_FALSE(p->flags & PART_MARKER_TYPE);
  EXPECT_EQ(kvSetPartitionType(p, 0, FS_UNKNOWN), ERR_BAD_ARGUMENT);
  ASSERT_EQ(kvSetPartitionType(p, 0x0B, FS_FAT32), KV_OK);
  EXPECT_TRUE(kvIsRestartNeeded());
  EXPECT_TRUE(p->flags & PART_STRICT_TYPE);
}

TEST(RecordList, SnapshotsLiveOutsideTheList) {
  kvtest::EngineSession session(kvtest::OneDisk(kvtest::MemoryDisk(100 * C)));
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  kvFreePartitionList(disk);
  KVPARTITION* p = kvtest::AddPartition(disk, C, C);
  KVPARTITION* copy = nullptr;
  ASSERT_EQ(SnapshotPartition(p, &copy), KV_OK);
  EXPECT_TRUE(copy->flags & PART_COPY);
  EXPECT_EQ(copy->next, nullptr);
  EXPECT_EQ(copy->firstSector, C);
  EXPECT_EQ(disk->firstPartition, p);
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(FreeSnapshot(&p), ERR_NOT_A_SNAPSHOT);
  ASSERT_EQ(FreeSnapshot(&copy), KV_OK);
  EXPECT_EQ(copy, nullptr);
  // RemovePartitionRecord releases a copy without touching the list.
  ASSERT_EQ(SnapshotPartition(p, &copy), KV_OK);
  EXPECT_EQ(RemovePartitionRecord(copy), KV_OK);
  EXPECT_EQ(disk->firstPartition, p);
  EXPECT_EQ(RemovePartitionRecord(p), KV_OK);
  EXPECT_EQ(disk->firstPartition, nullptr);
}

TEST(RecordList, DropTrailingEpbrLink) {
  kvtest::EngineSession session(kvtest::OneDisk(kvtest::MemoryDisk(100 * C)));
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  auto make = [&](const std::string& after) {
    // The extended partition at C followed by the records named: K link, L logical,
    // f logical free, P a primary.
    kvFreePartitionList(disk);
    KVPARTITION* ext = Append(disk, C, 50 * C, 0x05, FS_EXTENDED);
    uint32_t at = C;
    for (char k : after) {
      Append(disk, at, C, k == 'K' ? 0x05 : 0x83,
             k == 'K' ? FS_EPBR : k == 'f' ? FS_FREE : FS_LINUX_OTHER,
             k == 'P' ? 0 : PART_LOGICAL);
      at += k == 'K' ? 0 : C;
    }
    return ext;
  };
  struct Case {
    const char* after;
    KVRET expected;
    const char* left;   // kinds left after the extended partition
  };
  const Case cases[] = {
      {"f", KV_OK, ""},      {"Kf", KV_OK, ""},   {"K", KV_OK, ""},   {"KP", KV_OK, "P"},
      {"KL", KV_OK, "KL"},   {"L", ERR_UNEXPECTED_AFTER_LOGICAL, "L"}, {"P", KV_OK, "P"},
      {"KfL", KV_OK, "L"},
  };
  for (const Case& c : cases) {
    KVPARTITION* ext = make(c.after);
    EXPECT_EQ(DropTrailingEpbrLink(ext), c.expected) << c.after;
    std::string left;
    for (const KVPARTITION* p = ext->next; p != nullptr; p = p->next) {
      if (p->fsClass == FS_EPBR) left += 'K';
      else if (p->fsClass == FS_FREE) left += 'f';
      else left += (p->flags & PART_LOGICAL) ? 'L' : 'P';
    }
    EXPECT_EQ(left, c.left) << c.after;
  }
  kvFreePartitionList(disk);
}

// ---------------------------------------------------------------------------------------------
// Free space.

TEST(FreeSpace, DisksWithoutPartitions) {
  struct Case {
    const char* name;
    uint32_t cylinders;
    std::string switches;
    std::string layout;
  };
  const Case cases[] = {
      {"at most 1024 cylinders: one region", 1024, "", "F63+16450497"},
      // Without extended BIOS addressing the part beyond cylinder 1023 is a region of its own.
      {"beyond cylinder 1023, split at the usable limit", 1100, "/IEB",
       "F63+16450497 F16450560+1220940"},
      {"with extended BIOS addressing the same split does not apply", 1100, "",
       "F63+17671437"},
  };
  for (const Case& c : cases) {
    TableDisk t(uint64_t{c.cylinders} * C);
    kvtest::Sfdisk(t.image(), "");   // a signed MBR without entries
    KVDISK* disk = t.Start(c.switches);
    EXPECT_EQ(Layout(disk), c.layout) << c.name;
    EXPECT_TRUE(disk->flags & DISK_FREE_SPACE_CURRENT) << c.name;
  }
}

TEST(FreeSpace, RegionsBetweenPartitionsOnCylinderBoundaries) {
  struct Case {
    const char* name;
    std::string script;   // sfdisk lines
    std::string layout;
  };
  const Case cases[] = {
      {"gap of less than a cylinder gives nothing",
       "start=63,size=16002,type=83\nstart=20000,size=100000,type=83\n",
       "P63+16002@0.0 P20000+100000@0.1 F128520+1477980"},
      {"first partition from cylinder 2: free from the first track",
       "start=32130,size=16065,type=83\n", "F63+32067 P32130+16065@0.0 F48195+1558305"},
      {"a gap ends on the boundary below the next start",
       "start=63,size=16002,type=83\nstart=50000,size=16065,type=83\n",
       "P63+16002@0.0 F16065+32130 P50000+16065@0.1 F80325+1526175"},
      {"logical gaps: boundary, one track past it, next boundary",
       "start=16065,size=401625,type=5\n"
       "start=16128,size=16002,type=83\n"      // L1 ends on a boundary (2C)
       "start=64323,size=16002,type=83\n"      // sfdisk: EPBR one sector before; ends 5C
       "start=128583,size=15937,type=83\n",    // ends 16000 past a boundary
       "F63+16002 E16065+401625@0.0 K16065+16065 L16128+16002@16065.0 f32130+32130 "
       "K64322+16003@16065.1 L64323+16002@64322.0 f80325+48195 K128582+15938@64322.1 "
       "L128583+15937@128582.0 f144585+273105 F417690+1188810"},
  };
  for (const Case& c : cases) {
    TableDisk t(uint64_t{100} * C);
    kvtest::Sfdisk(t.image(), c.script);
    KVDISK* disk = t.Start();
    EXPECT_EQ(Layout(disk), c.layout) << c.name;
  }
}

// Current tools put partitions on 1 MiB boundaries.  Whatever the layout, no free-space
// record may cover a sector of a partition, an EPBR or the extended partition (for free space
// outside it).
TEST(FreeSpace, NeverOverlapsPartitionsOfAnyAlignment) {
  const std::string layouts[] = {
      // sfdisk's own placement, 1 MiB aligned.
      "size=100MiB,type=83\nsize=50MiB,type=82\ntype=5\nsize=30MiB,type=83\n"
      "size=70MiB,type=83\nsize=10MiB,type=83\n",
      // Gaps of odd sizes between 1 MiB-aligned partitions, inside and outside the extended.
      "start=2048,size=20000,type=83\nstart=40960,size=204800,type=83\n"
      "start=409600,size=1000000,type=5\nstart=411648,size=30000,type=83\n"
      "start=460800,size=9000,type=83\nstart=1300000,size=100000,type=83\n",
      // An extended partition that ends off the cylinders, logical partitions at its end.
      "start=2048,size=18000,type=83\nstart=33000,size=1200000,type=f\n"
      "start=35048,size=100000,type=83\nstart=1200000,size=33000,type=83\n",
  };
  for (const std::string& script : layouts) {
    TableDisk t(uint64_t{150} * C);
    kvtest::Sfdisk(t.image(), script);
    KVDISK* disk = t.Start();
    ASSERT_EQ(disk->flags & DISK_BAD_TABLE, 0u) << script;
    int freeRecords = 0;
    for (const KVPARTITION* f = disk->firstPartition; f != nullptr; f = f->next) {
      if (f->fsClass != FS_FREE) continue;
      ++freeRecords;
      const uint64_t fEnd = uint64_t{f->firstSector} + f->sectorCount;
      for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
        if (p->fsClass == FS_FREE) continue;
        if (p->fsClass == FS_EXTENDED && (f->flags & PART_LOGICAL)) {
          // Logical free space lies inside the extended partition.
          EXPECT_GE(f->firstSector, p->firstSector) << script;
          EXPECT_LE(fEnd, uint64_t{p->firstSector} + p->sectorCount) << script;
          continue;
        }
        const uint64_t pEnd = uint64_t{p->firstSector} + p->sectorCount;
        EXPECT_TRUE(fEnd <= p->firstSector || pEnd <= f->firstSector)
            << script << "free " << f->firstSector << "+" << f->sectorCount << " overlaps "
            << p->firstSector << "+" << p->sectorCount << "\n" << Layout(disk);
      }
    }
    EXPECT_GT(freeRecords, 0) << Layout(disk);
  }
}

TEST(FreeSpace, ALogicalPartitionBeyondTheExtendedEndStillKeepsFreeSpaceAway) {
  // A table the reader lets through with a warning: the last logical partition ends after
  // the extended partition.  The gap after the extended partition is not free.
  kvtest::EngineSession session(kvtest::OneDisk(kvtest::MemoryDisk(100 * C)));
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  kvFreePartitionList(disk);
  KVPARTITION* ext = Append(disk, C, 4 * C, 0x05, FS_EXTENDED);
  Append(disk, C, 9 * C, 0x05, FS_EPBR, PART_LOGICAL);
  Append(disk, C + kSpt, 9 * C - kSpt, 0x83, FS_LINUX_OTHER, PART_LOGICAL);
  Append(disk, 30 * C, C, 0x83, FS_LINUX_OTHER);
  ASSERT_EQ(ComputeFreeSpace(disk), KV_OK);
  EXPECT_EQ(Layout(disk),
            "F63+16002 E16065+64260@0.0 K16065+144585 L16128+144522@0.0 F160650+321300 "
            "P481950+16065@0.0 F498015+1108485");
  EXPECT_EQ(disk->extended, ext);
  EXPECT_EQ(ext->room, 29 * C);
  EXPECT_EQ(ext->freeSectors, 0u);
  kvFreePartitionList(disk);
}

// ---------------------------------------------------------------------------------------------
// The built-in master boot record.

TEST(MbrBootProgram, IsOneSectorWithCodeMessagesAnEmptyTableAndTheSignature) {
  const uint8_t* b = kMbrBootProgram;
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
  for (size_t i = MBR_TABLE_OFFSET; i < MBR_SIGNATURE_OFFSET; ++i) EXPECT_EQ(b[i], 0) << i;
  const std::string code(reinterpret_cast<const char*>(b), MBR_TABLE_OFFSET);
  for (const char* message :
       {"Invalid partition table", "Error loading operating system", "Missing operating system"})
    EXPECT_NE(code.find(std::string(message) + '\0'), std::string::npos) << message;
  // Starts with code (cli), and the disk signature field is left to the disk.
  EXPECT_EQ(b[0], 0xFA);
  EXPECT_EQ(GetLe32(b + MBR_DISK_SIGNATURE_OFFSET), 0u);
}

TEST(MbrBootProgram, IsWhatItsSourceAssemblesTo) {
  if (kvtest::Run("command -v as >/dev/null && command -v objcopy >/dev/null") != 0)
    GTEST_SKIP() << "no GNU assembler";
  TempDir dir;
  std::string out;
  ASSERT_EQ(kvtest::Run("as --32 -o " + Quote(dir / "mbr.o") + " " +
                    Quote(std::string(KV_SOURCE_DIR) + "/engine/mbr_boot.S") +
                    " && objcopy -O binary -j .text " + Quote(dir / "mbr.o") + " " +
                    Quote(dir / "mbr.bin") + " 2>&1",
                &out),
            0)
      << out;
  const std::vector<uint8_t> assembled = kvtest::ReadFileBytes(dir / "mbr.bin");
  ASSERT_EQ(assembled.size(), MBR_SECTOR_SIZE);
  EXPECT_TRUE(std::equal(assembled.begin(), assembled.end(), kMbrBootProgram))
      << "engine/mbr_boot.cpp is out of date with engine/mbr_boot.S";
}

// Boots images with the program in an emulator, when one is installed: the active
// partition's boot sector runs with DL = the drive and DS:SI at its entry, and each fault
// shows its message.
TEST(MbrBootProgram, BootsTheActivePartitionOrSaysWhyNot) {
  if (kvtest::Run("command -v qemu-system-i386 >/dev/null && command -v as >/dev/null") != 0)
    GTEST_SKIP() << "no qemu-system-i386";
  TempDir dir;
  // A boot sector that prints BOOT-OK when DL is 0x80 and DS:SI points at the second entry,
  // active, of the moved table at 0:0600.
  kvtest::WriteFileText(dir / "boot.S", R"(
        .code16
start:  xorw %ax, %ax
        movw %ax, %ds
        movw $bad - start + 0x7C00, %bx
        cmpb $0x80, %dl
        jne 1f
        cmpw $0x7BE + 16, %si
        jne 1f
        cmpb $0x80, (%si)
        jne 1f
        movw $ok - start + 0x7C00, %bx
1:      movw %bx, %si
2:      lodsb
        testb %al, %al
        jz 3f
        movb $0x0E, %ah
        movw $7, %bx
        int $0x10
        jmp 2b
3:      hlt
        jmp 3b
ok:     .asciz "BOOT-OK"
bad:    .asciz "BOOT-BAD"
        .org 510
        .word 0xAA55
)");
  std::string out;
  ASSERT_EQ(kvtest::Run("cd " + Quote(dir.path()) +
                            " && as --32 -o boot.o boot.S && objcopy -O binary -j .text boot.o "
                            "boot.bin 2>&1",
                        &out),
            0)
      << out;
  const std::vector<uint8_t> bootSector = kvtest::ReadFileBytes(dir / "boot.bin");
  ASSERT_EQ(bootSector.size(), 512u);

  struct Case {
    const char* name;
    uint8_t boot0, boot1;         // boot indicators of entries 0 and 1
    uint32_t start1;              // first sector of entry 1
    bool bootSectorThere;
    const char* screen;
  };
  const Case cases[] = {
      {"boots", 0x00, 0x80, C, true, "BOOT-OK"},
      {"two active", 0x80, 0x80, C, true, "Invalid partition table"},
      {"bad boot indicator", 0x00, 0x81, C, true, "Invalid partition table"},
      {"no signature", 0x00, 0x80, C, false, "Missing operating system"},
      {"beyond the disk", 0x00, 0x80, 100 * C, false, "Error loading operating system"},
  };
  std::string script;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::vector<uint8_t> mbr(kMbrBootProgram, kMbrBootProgram + MBR_SECTOR_SIZE);
    auto entry = [&](int index, uint8_t boot, uint32_t first, uint32_t count) {
      uint8_t* e = mbr.data() + MBR_TABLE_OFFSET + index * MBR_ENTRY_SIZE;
      e[0] = boot;
      e[1] = static_cast<uint8_t>(first / kSpt % 255);
      e[2] = static_cast<uint8_t>((first % kSpt + 1) | ((first / C >> 2) & 0xC0));
      e[3] = static_cast<uint8_t>(first / C);
      e[4] = 0x83;
      PutLe32(e + 8, first);
      PutLe32(e + 12, count);
    };
    entry(0, c.boot0, kSpt, C - kSpt);
    entry(1, c.boot1, c.start1, C);
    const std::string image = dir / ("case" + std::to_string(i) + ".img");
    kvtest::MakeSparseImage(image, 40 * C);
    FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(mbr.data(), 1, mbr.size(), f);
    if (c.bootSectorThere) {
      std::fseek(f, static_cast<long>(c.start1) * 512, SEEK_SET);
      std::fwrite(bootSector.data(), 1, bootSector.size(), f);
    }
    std::fclose(f);
    script += "sh " + Quote(dir / "boot.sh") + " " + Quote(image) + " &\n";
  }
  // Each emulator saves its text screen every second until a message is there (attribute
  // bytes taken out), then quits; all run at once.
  kvtest::WriteFileText(dir / "boot.sh", R"(
screen="$1.screen"
{ for i in $(seq 30); do
    sleep 1
    echo "pmemsave 0xb8000 4000 \"$screen\""
    sleep 0.5
    if [ -f "$screen" ] && tr -d '\000\007' < "$screen" |
       grep -aq -e BOOT- -e 'operating system' -e 'partition table'; then break; fi
  done
  echo quit
} | timeout 60 qemu-system-i386 -display none -monitor stdio \
      -drive file="$1",format=raw,if=ide >/dev/null 2>&1
)");
  kvtest::Run(script + "wait");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::vector<uint8_t> screen =
        kvtest::ReadFileBytes(dir / ("case" + std::to_string(i) + ".img.screen"));
    std::string text;
    for (size_t k = 0; k < screen.size(); k += 2) text += static_cast<char>(screen[k]);
    EXPECT_NE(text.find(cases[i].screen), std::string::npos) << cases[i].name;
    for (const Case& other : cases) {
      if (std::string(other.screen) != cases[i].screen) {
        EXPECT_EQ(text.find(other.screen), std::string::npos) << cases[i].name;
      }
    }
  }
}

}  // namespace

}  // namespace table_edit_test
