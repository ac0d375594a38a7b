// Reading partition tables at engine start: records, their order and classes, the entry and
// overlap checks, the bad-table record, the "IPE" switch, and the bounds on every value a
// table sector holds (chains that loop or leave the extended partition, entries beyond the
// disk or beyond 32 bits).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "tests/support/engine_fixture.h"
#include "table_image.h"

// This file's names stay its own when test files are compiled together.
namespace table_read_test {

namespace {

using kvtest::DebugCapture;
using kvtest::EngineSession;
using kvtest::OneDisk;
using tableimage::Chs;
using tableimage::kCylinder;
using tableimage::kSpt;
using tableimage::Sector;
using tableimage::TableImage;
namespace ti = tableimage;

// The expected texts below spell out numbers built on this value: a cylinder is 255 heads of 63
// sectors, 16065 in all, so 16002 is C - 63 and 32130 is 2 * C. Another geometry would need those
// literals worked out again.
constexpr uint32_t C = kCylinder;
// 20 * 16065 = 321300 sectors, the disk size that the "ends after end of disk" texts quote. At 512
// bytes a sector that is 156.88 megabytes, logged as 156.9.
constexpr uint64_t kDiskSectors = 20 * C;

// The records of a disk in list order, free space left out unless asked for.
std::vector<const KVPARTITION*> Records(int diskIndex = 0, bool withFree = false) {
  // The pointers are the engine's own records, not copies. The lookup takes no session, so the
  // list belongs to the engine running at the moment; callers use it while their session lives and
  // fetch it again after they change the table.
  std::vector<const KVPARTITION*> out;
  const KVDISK* disk = GetDiskByIndex(diskIndex);
  // A disk index the engine doesn't know gives an empty list, so a size assertion in the test
  // fails and nothing follows a null pointer.
  if (disk == nullptr) return out;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (withFree || p->fsClass != FS_FREE) out.push_back(p);
  return out;
}

// A plain substring search: an expected text may stop in the middle of a line, and "Error #" alone
// matches whichever numbered error was logged. A short text therefore makes a strict EXPECT_FALSE
// but a loose EXPECT_TRUE.
bool Logged(const DebugCapture& log, const std::string& text) {
  return log.text().find(text) != std::string::npos;
}

// What a record must hold. tableSector and entryIndex say which table entry it came from: 0 is the
// MBR, another sector is the EPBR that holds the entry. The first EPBR of a chain has neither,
// because it is reached through the extended partition's own entry and no link describes it.
struct Expected {
  uint32_t first, count;
  uint8_t type, fsClass;
  uint32_t tableSector;
  uint8_t entryIndex;
  bool logical;
};

// Compares records and expectations pairwise, so the order of the list is tested along with the
// values. PART_VALID is required of each record and has no field in Expected.
void ExpectRecords(const std::vector<const KVPARTITION*>& records,
                   const std::vector<Expected>& expected) {
  // The loop indexes both lists by one counter, so sizes must agree first. A failed ASSERT returns
  // from this helper only; the calling test runs on.
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const KVPARTITION* p = records[i];
    const Expected& e = expected[i];
    SCOPED_TRACE("record " + std::to_string(i) + " at " + std::to_string(p->firstSector));
    EXPECT_EQ(p->firstSector, e.first);
    EXPECT_EQ(p->sectorCount, e.count);
    EXPECT_EQ(p->type, e.type);
    EXPECT_EQ(p->fsClass, e.fsClass);
    EXPECT_EQ(p->tableSector, e.tableSector);
    EXPECT_EQ(p->entryIndex, e.entryIndex);
    EXPECT_EQ((p->flags & PART_LOGICAL) != 0, e.logical);
    EXPECT_NE(p->flags & PART_VALID, 0u);
  }
}

// A 20-cylinder disk: FAT16 (active), an extended partition with two logical partitions
// one track after their EPBRs, and a Linux partition after it.
TableImage ClassicLayout() {
  TableImage image(kDiskSectors);
  // Link takes the EPBR that holds the entry, the start of the extended partition, the sector
  // pointed to and its size. Here the extended partition covers cylinders 1 to 6, its logical
  // partitions fill 1 to 3, and the Linux partition takes 7 and 8; the rest is free space, which
  // Records leaves out by default.
  image.Primary(0, ti::kFat16, 63, C - 63, 0x80)
      .Primary(1, ti::kExtended, C, 6 * C)
      .Primary(2, ti::kLinux, 7 * C, 2 * C)
      .Logical(C, ti::kFat16, C + 63, C - 63)
      .Link(C, C, 2 * C, 2 * C)
      .Logical(2 * C, ti::kLinux, 2 * C + 63, 2 * C - 63);
  return image;
}

// Follows one sound layout through the whole start: seven records in order of their first sector,
// their flags, the boot-menu name and the log lines. Where two records share a start, as at sector
// C, the extended partition comes before its first EPBR.
TEST(TableReading, PrimariesExtendedAndLogicalsBecomeRecordsInDiskOrder) {
  TableImage image = ClassicLayout();
  // The name is eight characters padded with blanks after the flag byte, and the engine drops the
  // padding. The bytes lie in the EPBR at C, so they belong to the logical partition whose entry
  // that table holds, records[3]; the EPBR at 2 * C has none and records[5] keeps an empty name.
  image.Bytes(C, 394, "\x01LINUX   ", 9);   // the boot-menu flag and name of the first EPBR
  DebugCapture log;
  // The session starts the engine as it is constructed, so the log capture has to exist before it;
  // the lines looked for below are written during that start.
  EngineSession engine(OneDisk(image.MemoryDisk()));
  ASSERT_EQ(engine.startResult(), KV_OK) << log.text();
  const std::vector<const KVPARTITION*> records = Records();
  // FAT types without a boot sector are unformatted (16); 0x83 without ext2 is class 11.
  ExpectRecords(records, {
                             {63, C - 63, ti::kFat16, FS_UNFORMATTED, 0, 0, false},
                             {C, 6 * C, ti::kExtended, FS_EXTENDED, 0, 1, false},
                             {C, C, ti::kExtended, FS_EPBR, NO_TABLE_SECTOR, NO_ENTRY, true},
                             {C + 63, C - 63, ti::kFat16, FS_UNFORMATTED, C, 0, true},
                             {2 * C, 2 * C, ti::kExtended, FS_EPBR, C, 1, true},
                             {2 * C + 63, 2 * C - 63, ti::kLinux, FS_LINUX_OTHER, 2 * C, 0, true},
                             {7 * C, 2 * C, ti::kLinux, FS_LINUX_OTHER, 0, 2, false},
                         });
  // ExpectRecords can fail without ending this test, so the size is asserted again before
  // records[6] is read.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(GetDiskByIndex(0)->extended, records[1]);
  EXPECT_STREQ(records[3]->bootMenuName, "LINUX");
  EXPECT_EQ(records[3]->bootMenuFlag, 1u);
  EXPECT_STREQ(records[5]->bootMenuName, "");
  EXPECT_NE(records[0]->flags & PART_ACTIVE, 0u);
  // The strict flag separates types whose misplacement makes the table bad, such as FAT16, from
  // those where the same finding is only logged, such as Linux.
  EXPECT_NE(records[0]->flags & PART_STRICT_TYPE, 0u);
  EXPECT_EQ(records[6]->flags & PART_STRICT_TYPE, 0u);
  EXPECT_FALSE(Logged(log, "Error #")) << log.text();
  EXPECT_FALSE(Logged(log, "BadMbr")) << log.text();
  // The entry as the table holds it: disk 0, entry 0, boot flag 80, begin 0/1/1, type 06, end
  // 0/254/63, start sector 63, 16002 sectors. Head 1, sector 1 of cylinder 0 is sector 63, so both
  // ways of giving the start agree.
  EXPECT_TRUE(Logged(log, "      0 0 80     0    1    1 06    0  254   63      63   16002\n"))
      << log.text();
  EXPECT_TRUE(Logged(log, "Disk 0:  156.9 Megabytes\n")) << log.text();
  EXPECT_TRUE(Logged(log, "              FAT16B          Pri,Boot     7.8       0 0      63"
                          "   16002\n"))
      << log.text();
}

// One damaged table and what the engine must say about it. The name is also the key into
// kTableErrorCauses, so a new case needs an entry there too.
struct TableErrorCase {
  const char* name;
  std::function<void(TableImage&)> build;
  KVRET code;
  std::string line;            // logged with and without "IPE"
  // The default means that no sector fails. Zero could not serve for that, since sector 0 is the
  // MBR and the last case makes just that one unreadable.
  uint64_t unreadable = ~0ull; // a sector whose reads fail
  // The cases are filled in by position, so one that sets this field has to write out ~0ull for
  // the sector before it.
  bool keptWithIpe = false;    // with "IPE" the entry stays: nothing is placed over it
};

// The cause each case gives, naming the entry and what is wrong with it.
const std::map<std::string, std::string> kTableErrorCauses = {
    {"FAT16 beginning on head 2",
     "Error #105: MBR entry 1, sectors 126 to 16064: begins on head 2; a partition begins on head 0 or 1"},
    {"FAT16 beginning on sector 2 of its track",
     "Error #106: MBR entry 1, sectors 64 to 16064: begins on sector 2 of its track, not on sector 1"},
    {"FAT16 ending inside its last cylinder",
     "Error #108: MBR entry 1, sectors 63 to 16001: does not end at the end of a cylinder: it ends on head 253, "
     "sector 63 instead of head 254, sector 63"},
    {"FAT16 without sectors", "Error #104: MBR entry 1, at sector 63: holds no sectors"},
    {"count disagreeing with the CHS end",
     "Error #110: MBR entry 1, sectors 63 to 16064: holds 16002 sectors, but its C,H,S begin and end give 32067"},
    {"start disagreeing with the CHS begin",
     "Error #116: MBR entry 1, sectors 63 to 16064: its start sector 63 disagrees with its C,H,S begin, sector 126"},
    {"overlapping primary partitions",
     "Error #113: MBR entry 2, sectors 16065 to 32129: overlaps the partition before it, which ends at sector 32129"},
    {"FAT logical partition a cylinder after its EPBR",
     "Error #114: entry 1 of the EPBR at sector 16065, sectors 32130 to 48194: does not begin one track after its "
     "EPBR at sector 16065"},
    {"EPBR that links to itself", "Error #120: the EPBR at sector 16065: its extended entry points to the table itself"},
    {"EPBR that links back to an earlier one",
     "Error #120: the EPBR at sector 32130: its extended entry points back to sector 16065"},
    {"EPBR chain leaving the extended partition",
     "Error #120: the EPBR at sector 16065: its extended entry points to sector 160650, outside the extended "
     "partition"},
    {"extended partition at sector 0, the MBR itself",
     "Error #120: the MBR: its extended entry points to the table itself"},
    {"EPBR chain longer than the bound", "Error #120: the chain of EPBRs: has more than 128 links"},
    {"entry ending beyond the disk",
     "Error #109: MBR entry 1, sectors 63 to 482012: ends after the end of the disk, which holds 321300 sectors"},
    {"count reaching beyond 32 bits",
     "Error #109: MBR entry 1, sectors 63 to 4294967357: ends after the end of the disk, which holds 321300 "
     "sectors"},
    {"logical start beyond 32 bits",
     "Error #109: entry 1 of the EPBR at sector 16065, sectors 4294983345 to 4294999346: ends after the end of the "
     "disk, which holds 321300 sectors"},
    {"unreadable MBR", "Error #121: the MBR (sector 0): cannot be read (error 50)"},
};

// The log texts and the causes count the end of an entry differently. For 30 cylinders from sector
// 63 the log gives 63 + 30 * 16065 = 482013, the sector after the last, while the cause gives
// 482012, the last sector itself.
std::vector<TableErrorCase> TableErrorCases() {
  return {
      {"FAT16 beginning on head 2",
       [](TableImage& t) { t.Primary(0, ti::kFat16, 2 * kSpt, C - 2 * kSpt); },
       ERR_WRONG_BOUNDARY,
       "Error #105: Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or "
       "1, not 2.\n"},
      {"FAT16 beginning on sector 2 of its track",
       [](TableImage& t) { t.Primary(0, ti::kFat16, 64, C - 64); }, ERR_NOT_SECTOR_ONE,
       "Error #106: Partition didn't begin on head boundary.\n  ucBeginSector expected to be 1, "
       "not 2.\n"},
      {"FAT16 ending inside its last cylinder",
       [](TableImage& t) { t.Primary(0, ti::kFat16, 63, C - 2 * kSpt); }, ERR_NOT_CYLINDER_END,
       "Error #108: Partition didn't end on cylinder boundary.\n  ucEndHead expected to be 254, "
       "not 253.\n"},
      {"FAT16 without sectors",
       [](TableImage& t) { t.Primary(0, ti::kFat16, 63, 0).SetEnd(0, 0, Chs{0, 254, 63}); },
       ERR_NO_SECTORS, "Error #104: This partition unexpectedly contains no sectors.\n"},
      {"count disagreeing with the CHS end",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 63, C - 63).SetEnd(0, 0, Chs{1, 254, 63}); },
       ERR_SIZE_INCONSISTENT,
       "Error #110: Number of sectors in partition is inconsistent.\n  ucSectors   = 16002\n  "
       "end - begin = 32067\n"},
      {"start disagreeing with the CHS begin",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 63, C - 63).SetBegin(0, 0, Chs{0, 2, 1}); },
       ERR_BEGIN_START_INCONSISTENT,
       "Error #116: Starting sector of partition is inconsistent.\n  ulStartSect = 63\n  Begin "
       "C,H,S = 126\n"},
      {"overlapping primary partitions",
       [](TableImage& t) {
         // The first partition runs from 63 to 32129 and the second begins at 16065, inside it.
         // Both have the Linux type: an overlap makes the table bad for non-strict types as well.
         t.Primary(0, ti::kLinux, 63, 2 * C - 63).Primary(1, ti::kLinux, C, C);
       },
       ERR_OVERLAP,
       "Error #113: Primary partition starting at 16065 overlaps previous partition.\n"},
      {"FAT logical partition a cylinder after its EPBR",
       [](TableImage& t) {
         // One track after the EPBR at 16065 would be sector 16128, but the logical partition
         // begins at 32130. It still lies inside the extended partition, so its distance from the
         // EPBR is the only thing wrong.
         t.Primary(0, ti::kExtended, C, 3 * C).Logical(C, ti::kFat16, 2 * C, C);
       },
       ERR_LOGICAL_NOT_AFTER_EPBR,
       "Error #114: Logical starting at 32130 is not one head away from EPBR.\n"},
      {"EPBR that links to itself",
       [](TableImage& t) {
         // The link's target is the sector of the EPBR that holds it, so a reader that followed it
         // would read the same table again without end.
         t.Primary(0, ti::kExtended, C, 4 * C)
             .Logical(C, ti::kLinux, C + 63, C - 63)
             .Link(C, C, C, C);
       },
       ERR_CHAIN_INCOMPATIBLE,
       "Error #120: Logical drive chain link from sector 16065 to sector 16065 does not point "
       "forward.\n"},
      {"EPBR that links back to an earlier one",
       [](TableImage& t) {
         // The loop takes two tables here: 16065 links to 32130, which links back to 16065. A
         // check for a link to the table itself would miss it; the target has to be compared with
         // where the chain already is.
         t.Primary(0, ti::kExtended, C, 4 * C)
             .Logical(C, ti::kLinux, C + 63, C - 63)
             .Link(C, C, 2 * C, C)
             .Logical(2 * C, ti::kLinux, 2 * C + 63, C - 63)
             .Link(2 * C, C, C, C);
       },
       ERR_CHAIN_INCOMPATIBLE, "Error #120: Logical Drive chain extends toward start of drive.\n"},
      {"EPBR chain leaving the extended partition",
       [](TableImage& t) {
         // The extended partition ends before sector 3 * C = 48195 and the link goes to 160650. A
         // proper EPBR with a logical partition waits there, so following the link would work and
         // only the bounds check stops it.
         t.Primary(0, ti::kExtended, C, 2 * C)
             .Logical(C, ti::kLinux, C + 63, C - 63)
             .Link(C, C, 10 * C, C)
             .Logical(10 * C, ti::kLinux, 10 * C + 63, C - 63);
       },
       ERR_CHAIN_INCOMPATIBLE,
       "Error #120: Logical drive chain link from sector 16065 to sector 160650 leaves the "
       "extended partition.\n"},
      {"extended partition at sector 0, the MBR itself",
       [](TableImage& t) { t.Primary(0, ti::kExtended, 0, C); }, ERR_CHAIN_INCOMPATIBLE,
       "Error #120: Logical drive chain link from sector 0 to sector 0 does not point "
       "forward.\n"},
      {"EPBR chain longer than the bound",
       [](TableImage& t) {
         // One link more than the bound. With the 128 that the message names, 129 links of one
         // track each cover 129 * 63 = 8127 sectors, well inside the 32130 of the extended
         // partition. Each link points forward and stays inside, so the length is the only limit
         // broken.
         const uint32_t links = MAX_EPBR_CHAIN + 1;
         t.Primary(0, ti::kExtended, C, 2 * C);
         for (uint32_t k = 0; k < links; ++k)
           t.Link(C + k * kSpt, C, C + (k + 1) * kSpt, kSpt, 0);
       },
       ERR_CHAIN_INCOMPATIBLE, "Error #120: Logical drive chain has more than 128 links.\n"},
      {"entry ending beyond the disk",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 63, 30 * C); }, ERR_ENDS_AFTER_DISK,
       "Error #109: Partition ends after end of disk.\n  Sectors 63 to 482013 do not lie on the "
       "disk's 321300 sectors; the entry ", ~0ull, true},
      {"count reaching beyond 32 bits",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 63, 0xFFFFFFFFu); }, ERR_ENDS_AFTER_DISK,
       "Error #109: Partition ends after end of disk.\n  Sectors 63 to 4294967358 do not lie"},
      {"logical start beyond 32 bits",
       [](TableImage& t) {
         // The entry is first built sound, and then only its start is overwritten, so its sector
         // count of 16002 stays as it was.
         t.Primary(0, ti::kExtended, C, 2 * C).Logical(C, ti::kLinux, C + 63, C - 63);
         uint8_t* e = t.EntryBytes(C, 0);
         const uint32_t far = 0xFFFFFFF0u;
         // The start in a logical entry counts from its EPBR: 4294967280 + 16065 = 4294983345.
         // Kept in 32 bits the sum would wrap to 16049, a sector that is on the disk, and the
         // entry would look harmless. memcpy is used because the field is not aligned for a 32-bit
         // store.
         std::memcpy(e + 8, &far, 4);
       },
       ERR_ENDS_AFTER_DISK,
       "Error #109: Partition ends after end of disk.\n  Sectors 4294983345 to"},
      {"unreadable MBR", [](TableImage&) {}, ERR_MBR_UNREADABLE,
       "LibOpenDisk: Error 50 reading MBR\n", 0},
  };
}

// Each case starts the engine twice on the same image. Without the switch the finding turns the
// disk into a single bad-table record; with it the same line is logged but the table is used. In
// both modes the start itself succeeds.
TEST(TableReading, TableErrorsMakeTheDiskOneBadRecordUnlessErrorsAreIgnored) {
  for (const TableErrorCase& c : TableErrorCases()) {
    SCOPED_TRACE(c.name);
    TableImage image(kDiskSectors);
    c.build(image);
    for (const bool ipe : {false, true}) {
      SCOPED_TRACE(ipe ? "with /IPE" : "without /IPE");
      DebugCapture log;
      auto disk = image.MemoryDisk();
      // The fault must be set while the test still owns the disk, because the next step moves it
      // into the session, whose start reads the MBR.
      if (c.unreadable != ~0ull) disk->Faults().badRead[c.unreadable] = platform::kErrorReadFault;
      EngineSession engine(OneDisk(std::move(disk)), ipe ? "/IPE" : "");
      ASSERT_EQ(engine.startResult(), KV_OK) << log.text();
      EXPECT_TRUE(Logged(log, c.line)) << log.text();
      const std::string badLine =
          "BadMbr: Drive 0, Partition table error #" + std::to_string(c.code) + ".\n";
      const std::vector<const KVPARTITION*> all = Records(0, true);
      if (!ipe) {
        EXPECT_TRUE(Logged(log, badLine)) << log.text();
        // Asked with free space included: the bad record must be the only one, with no free record
        // beside it that could be offered for a new partition.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]->fsClass, FS_BAD_TABLE);
        EXPECT_EQ(all[0]->firstSector, 0u);
        EXPECT_EQ(all[0]->sectorCount, kDiskSectors);
        // In a bad-table record this field holds the error code, not a sector number. Code that
        // reads a table through tableSector has to look at fsClass first.
        EXPECT_EQ(all[0]->tableSector, c.code);
        EXPECT_EQ(all[0]->flags & PART_VALID, 0u);
        EXPECT_EQ(all[0]->letter, NO_LETTER);
        EXPECT_NE(GetDiskByIndex(0)->flags & DISK_BAD_TABLE, 0u);
        // The cause names the entry and what is wrong with it, first of its lines.
        const std::string cause = kvTableErrorCause(GetDiskByIndex(0));
        // One damaged entry can give several causes, a line for each, and only the first is
        // compared. With a single line, find returns npos and substr takes the whole text. A case
        // name missing from the map makes at() throw.
        EXPECT_EQ(cause.substr(0, cause.find('\n')), kTableErrorCauses.at(c.name));
        KVHANDLE handle = 0;
        // A bad-table record covers the disk but is no volume, so opening it must be refused. The
        // cast is needed because Records hands out const pointers.
        EXPECT_EQ(kvLogOpen(const_cast<KVPARTITION*>(all[0]), &handle), ERR_BAD_ARGUMENT);
      } else {
        EXPECT_FALSE(Logged(log, "BadMbr")) << log.text();
        EXPECT_EQ(GetDiskByIndex(0)->flags & DISK_BAD_TABLE, 0u);
        EXPECT_EQ(kvTableErrorCause(GetDiskByIndex(0)), "") << "a table that is not bad has no cause";
        for (const KVPARTITION* p : all) {
          EXPECT_NE(p->fsClass, FS_BAD_TABLE);
          // Nothing the engine keeps lies beyond the disk, but an entry that the table has and
          // that the disk is taken as large as for; no free space is offered over it.
          if (c.keptWithIpe && p->fsClass != FS_FREE) {
            // This entry ends at 63 + 481950 = 482013 on a disk of 321300 sectors, so the engine's
            // total must have grown to hold it. The continue then skips the device's bound, which
            // the entry breaks by design.
            EXPECT_GE(GetDiskByIndex(0)->totalSectors, uint64_t{p->firstSector} + p->sectorCount);
            EXPECT_EQ(p->firstSector, 63u);
            continue;
          }
          // The sum is taken in 64 bits so that one past 2^32 can't wrap round to a small number
          // and pass. The two cases with values beyond 32 bits come through here, as they don't
          // set keptWithIpe.
          EXPECT_LE(uint64_t{p->firstSector} + p->sectorCount, kDiskSectors);
        }
        if (c.keptWithIpe) {
          EXPECT_TRUE(Logged(log, "; the entry stays.\n")) << log.text();
          EXPECT_EQ(FindPartition(GetDiskByIndex(0)->firstPartition, 0, 0, FIND_NO_RANGE | FIND_FREE),
                    nullptr);
        }
      }
    }
  }
}

// The engine runs without the switch, so the table is accepted on its own merits. The first four
// cases repeat layouts that are errors for FAT16, now with the Linux type; the others are findings
// that don't make a table bad, among them one whose line begins with "Error:" but carries no
// number.
TEST(TableReading, FindingsOfNonStrictTypesAndOfTheReportOnlyLog) {
  struct Case {
    const char* name;
    std::function<void(TableImage&)> build;
    std::string line;
  };
  const Case cases[] = {
      {"Linux beginning on head 2",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 2 * kSpt, C - 2 * kSpt); },
       "Info: Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or 1, not "
       "2.\n"},
      {"Linux beginning on sector 2 of its track",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 64, C - 64); },
       "Info: Partition didn't begin on head boundary.\n  ucBeginSector expected to be 1, not "
       "2.\n"},
      {"Linux ending inside its last cylinder",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 63, C - 2 * kSpt); },
       "Info: Partition didn't end on cylinder boundary.\n  ucEndHead expected to be 254, not "
       "253.\n"},
      {"Linux logical a cylinder after its EPBR",
       [](TableImage& t) {
         // The same layout as the error #114 case, 32130 in place of 16128, with Linux in place of
         // FAT16: here it is worth an Info line only.
         t.Primary(0, ti::kExtended, C, 3 * C).Logical(C, ti::kLinux, 2 * C, C);
       },
       "Info: Logical starting at 32130 is not one head away from EPBR.\n"},
      {"odd boot indicator",
       [](TableImage& t) { t.Primary(0, ti::kLinux, 63, C - 63, 0x01); },
       "Warning: Partition boot flag expected to be 0x00 or 0x80,\n  not 0x01. This should not "
       "be a problem.\n"},
      {"two active partitions",
       [](TableImage& t) {
         t.Primary(0, ti::kLinux, 63, C - 63, 0x80).Primary(1, ti::kLinux, C, C, 0x80);
       },
       "Warning: More than one partition is marked active.\n"},
      {"active extended partition",
       [](TableImage& t) {
         t.Primary(0, ti::kExtended, C, 2 * C, 0x80).Logical(C, ti::kLinux, C + 63, C - 63);
       },
       "Error: Extended partition is marked active, which is illegal.\n"},
      {"entries out of order",
       [](TableImage& t) {
         // The first entry lies at cylinder 5 and the second at sector 63. They don't overlap, so
         // only their order in the table is remarked on.
         t.Primary(0, ti::kLinux, 5 * C, C).Primary(1, ti::kLinux, 63, C - 63);
       },
       "Info: MBR Partition Table not in sequential order.\n"},
      {"EPBR without a logical partition",
       [](TableImage& t) {
         // The link leads to a sector that has a signature but no entries. Without the signature
         // the chain would end there with a different warning, the one about a sector without a
         // partition table.
         t.Primary(0, ti::kExtended, C, 4 * C)
             .Logical(C, ti::kLinux, C + 63, C - 63)
             .Link(C, C, 2 * C, kSpt)
             .Signature(2 * C);
       },
       "Warning: EPBR partition starting at 32130 is without logical partition.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableImage image(kDiskSectors);
    c.build(image);
    DebugCapture log;
    EngineSession engine(OneDisk(image.MemoryDisk()));
    ASSERT_EQ(engine.startResult(), KV_OK);
    EXPECT_TRUE(Logged(log, c.line)) << log.text();
    EXPECT_FALSE(Logged(log, "BadMbr")) << log.text();
    EXPECT_EQ(GetDiskByIndex(0)->flags & DISK_BAD_TABLE, 0u);
  }
}

TEST(TableReading, AChainThatLeavesTheExtendedPartitionIsNotFollowedEvenWithIpe) {
  TableImage image(kDiskSectors);
  // The layout is picked from the error cases by name, so a renamed case must be renamed here too;
  // otherwise the image keeps no partitions.
  for (const TableErrorCase& c : TableErrorCases())
    if (std::string(c.name) == "EPBR chain leaving the extended partition") c.build(image);
  EngineSession engine(OneDisk(image.MemoryDisk()), "/IPE");
  ASSERT_EQ(engine.startResult(), KV_OK);
  // Guards the loop below, which would pass over an empty list without checking anything.
  ASSERT_FALSE(Records().empty());
  // The extended partition ends at 3 * C = 48195. Had the chain been followed, the logical
  // partition at 160713 would show up here.
  for (const KVPARTITION* p : Records()) EXPECT_LT(p->firstSector, 3 * C) << p->firstSector;
}

// Damaged entries in the MBR and in an EPBR, and a logical partition out of place: the tables
// are read to their end and every damaged entry is named with its reason, in the order found;
// the bad-table record carries the first one's code.
TEST(TableReading, EveryDamagedEntryIsNamedWithItsReason) {
  // SetBegin and SetEnd count entries from 0 while the causes count from 1, so index 2 is "MBR
  // entry 3". Its C,H,S end of 9/254/63 is sector 160649, which from 128520 gives 32130 sectors
  // against the 16065 in the entry.
  TableImage image(kDiskSectors);
  image.Primary(0, ti::kFat16, 2 * kSpt, C - 2 * kSpt)   // begins on head 2
      .Primary(1, ti::kExtended, C, 6 * C)
      .Primary(2, ti::kLinux, 8 * C, C)
      .SetEnd(0, 2, Chs{9, 254, 63})                     // its C,H,S end one cylinder too far
      .Logical(C, ti::kFat16, 2 * C, C)                   // a cylinder after its EPBR
      .Link(C, C, 3 * C, 2 * C)
      .Logical(3 * C, ti::kLinux, 3 * C + 63, 2 * C - 63)
      .SetBegin(3 * C, 0, Chs{3, 2, 1});                  // its C,H,S begin two tracks late
  DebugCapture log;
  EngineSession engine(OneDisk(image.MemoryDisk()));
  ASSERT_EQ(engine.startResult(), KV_OK) << log.text();
  const std::vector<const KVPARTITION*> all = Records(0, true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->fsClass, FS_BAD_TABLE);
  EXPECT_EQ(all[0]->tableSector, ERR_WRONG_BOUNDARY);
  // One wrong C,H,S begin breaks two checks: 3/2/1 is sector 48321, not 48258, and from there to
  // 80324 are 32004 sectors, not 32067. The #114 line comes last although its EPBR is read before
  // the one at 48195, so the lines don't simply follow the chain.
  const std::vector<std::string> expected = {
      "Error #105: MBR entry 1, sectors 126 to 16064: begins on head 2; a partition begins on head 0 or 1",
      "Error #110: MBR entry 3, sectors 128520 to 144584: holds 16065 sectors, but its C,H,S begin and end give "
      "32130",
      "Error #116: entry 1 of the EPBR at sector 48195, sectors 48258 to 80324: its start sector 48258 disagrees "
      "with its C,H,S begin, sector 48321",
      "Error #110: entry 1 of the EPBR at sector 48195, sectors 48258 to 80324: holds 32067 sectors, but its C,H,S "
      "begin and end give 32004",
      "Error #114: entry 1 of the EPBR at sector 16065, sectors 32130 to 48194: does not begin one track after its "
      "EPBR at sector 16065",
  };
  // The lines are joined by newlines with none at the end, and the whole text is compared: an
  // extra finding, a missing one or a changed order fails the test.
  std::string cause;
  for (const std::string& line : expected) cause += (cause.empty() ? "" : "\n") + line;
  EXPECT_EQ(kvTableErrorCause(GetDiskByIndex(0)), cause);
}

// The sound disk comes first and the bad one second, so the log must name drive 1 while disk 0
// keeps the seven records of the classic layout.
TEST(TableReading, ABadTableStaysOnItsOwnDisk) {
  TableImage bad(kDiskSectors);
  bad.Primary(0, ti::kFat16, 2 * kSpt, C - 2 * kSpt);
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(ClassicLayout().MemoryDisk());
  disks.push_back(bad.MemoryDisk());
  DebugCapture log;
  EngineSession engine(std::move(disks));
  ASSERT_EQ(engine.startResult(), KV_OK);
  EXPECT_EQ(Records(0).size(), 7u);
  ASSERT_EQ(Records(1, true).size(), 1u);
  EXPECT_EQ(Records(1, true)[0]->fsClass, FS_BAD_TABLE);
  EXPECT_TRUE(Logged(log, "BadMbr: Drive 1, Partition table error #105.\n"));
}

// Unlike the single-entry errors, which leave a bad-table record and a successful start, a second
// extended partition or a second link makes the start itself fail. With the switch the start goes
// on and only the first chain counts.
TEST(TableReading, TwoExtendedPartitionsFailTheStartUnlessIpeThenTheFirstChainIsRead) {
  struct Case {
    const char* name;
    std::function<void(TableImage&)> build;
    std::string line;
  };
  const Case cases[] = {
      {"two extended entries in the MBR",
       [](TableImage& t) {
         // Both cases put their logical partitions at C + 63 and 6 * C + 63, so one set of checks
         // serves the two of them.
         t.Primary(0, ti::kExtended, C, 4 * C)
             .Primary(1, ti::kExtendedLba, 6 * C, 4 * C)
             .Logical(C, ti::kLinux, C + 63, C - 63)
             .Logical(6 * C, ti::kLinux, 6 * C + 63, C - 63);
       },
       "Error #100: Partition table contains two extended partitions.\n"},
      {"two links in one EPBR",
       [](TableImage& t) {
         // The last argument of Link is the slot in the EPBR: slots 1 and 2 both hold a link, and
         // the one in the lower slot is the chain to follow.
         t.Primary(0, ti::kExtended, C, 8 * C)
             .Logical(C, ti::kLinux, C + 63, C - 63)
             .Link(C, C, 2 * C, C, 1)
             .Link(C, C, 6 * C, C, 2)
             .Logical(2 * C, ti::kLinux, 2 * C + 63, C - 63)
             .Logical(6 * C, ti::kLinux, 6 * C + 63, C - 63);
       },
       "Error #100: Partition table contains two EPBR chains.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableImage image(kDiskSectors);
    c.build(image);
    {
      // The inner block ends the failed session and its log before the next engine starts; engine
      // lookups such as GetDiskByIndex take no session, so two engines must not run side by side.
      DebugCapture log;
      EngineSession engine(OneDisk(image.MemoryDisk()));
      EXPECT_EQ(engine.startResult(), ERR_TABLE_BAD);
      EXPECT_TRUE(Logged(log, c.line)) << log.text();
    }
    DebugCapture log;
    EngineSession engine(OneDisk(image.MemoryDisk()), "/IPE");
    ASSERT_EQ(engine.startResult(), KV_OK) << log.text();
    EXPECT_TRUE(Logged(log, c.line));
    EXPECT_EQ(GetDiskByIndex(0)->extended->firstSector, C);
    bool firstLogical = false, secondLogical = false;
    for (const KVPARTITION* p : Records()) {
      firstLogical |= p->firstSector == C + 63 && IsLogicalPartition(p);
      secondLogical |= p->firstSector == 6 * C + 63;
    }
    EXPECT_TRUE(firstLogical);
    EXPECT_FALSE(secondLogical);   // the second chain is never followed
  }
}

// The sector that fails is the second EPBR, at 2 * C. A read fault there ends the start with or
// without the switch, while a drive that is not ready can be passed over with it. An unreadable
// MBR is milder: it leaves a bad-table record and the start succeeds.
TEST(TableReading, AnUnreadableEpbrEndsTheStartUnlessIpeAndNoReadFault) {
  struct Case {
    uint32_t windowsError;
    bool ipe;
    KVRET start;
  };
  const Case cases[] = {
      {platform::kErrorReadFault, false, ERR_READ_FAULT},
      {platform::kErrorReadFault, true, ERR_READ_FAULT},
      {platform::kErrorNotReady, false, ERR_NOT_READY},
      {platform::kErrorNotReady, true, KV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.windowsError) + (c.ipe ? " with /IPE" : ""));
    auto disk = ClassicLayout().MemoryDisk();
    disk->Faults().badRead[2 * C] = c.windowsError;
    EngineSession engine(OneDisk(std::move(disk)), c.ipe ? "/IPE" : "");
    EXPECT_EQ(engine.startResult(), c.start);
    // Records are looked at only after a successful start; a failed one promises nothing about the
    // list.
    if (c.start == KV_OK) {
      // The chain ends at the unreadable EPBR; what came before it stays.
      bool first = false, second = false;
      for (const KVPARTITION* p : Records()) {
        first |= p->firstSector == C + 63;
        second |= p->firstSector == 2 * C + 63;
      }
      EXPECT_TRUE(first);
      EXPECT_FALSE(second);
    }
  }
}

TEST(TableReading, AnEpbrWithoutSignatureEndsTheChainWithAWarning) {
  TableImage image = ClassicLayout();
  // Only the signature is cleared, and the entries in the sector stay intact. That the logical
  // partition at 2 * C + 63 is still missing shows they are not used. The length is passed because
  // the bytes are zeros, which a C string would end at.
  image.Bytes(2 * C, 510, "\0\0", 2);
  DebugCapture log;
  EngineSession engine(OneDisk(image.MemoryDisk()));
  ASSERT_EQ(engine.startResult(), KV_OK);
  EXPECT_TRUE(
      Logged(log, "Warning: Logical drive chain points to sector without partition table.\n"));
  EXPECT_EQ(GetDiskByIndex(0)->flags & DISK_BAD_TABLE, 0u);
  bool second = false;
  for (const KVPARTITION* p : Records()) second |= p->firstSector == 2 * C + 63;
  EXPECT_FALSE(second);
}

TEST(TableReading, AnMbrWithoutSignatureIsOneFreeRecordOverTheDisk) {
  TableImage image(kDiskSectors);
  // A sound Linux entry stays in the sector, but without the signature it must not count: the free
  // record runs from sector 0 over the full 321300 sectors.
  image.Primary(0, ti::kLinux, 63, C - 63).Bytes(0, 510, "\0\0", 2);
  DebugCapture log;
  EngineSession engine(OneDisk(image.MemoryDisk()));
  ASSERT_EQ(engine.startResult(), KV_OK);
  EXPECT_TRUE(Logged(log, "Info: No partition table present on this drive.\n"));
  const std::vector<const KVPARTITION*> all = Records(0, true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->fsClass, FS_FREE);
  EXPECT_EQ(all[0]->firstSector, 0u);
  EXPECT_EQ(all[0]->sectorCount, kDiskSectors);
}

TEST(TableReading, LargeDrivePlaceholdersStandForTheTrueChs) {
  const uint64_t cylinders = 1100;
  TableImage image(cylinders * C);
  image.Primary(0, ti::kFat32Lba, 63, 1030 * C - 63)
      .Primary(1, ti::kFat16Lba, 1030 * C, 10 * C)
      .Primary(2, ti::kExtendedLba, 1040 * C, 20 * C)
      .Logical(1040 * C, ti::kFat16Lba, 1040 * C + 63, 5 * C - 63)
      .Link(1040 * C, 1040 * C, 1045 * C, 5 * C)
      .Logical(1045 * C, ti::kFat16, 1045 * C + 63, 5 * C - 63)
      // A tool that kept the low ten bits of the cylinder (1060 = 36 + 1024).
      .Primary(3, ti::kFat16, 1060 * C, C)
      .SetBegin(0, 3, Chs{1060 - 1024, 0, 1})
      .SetEnd(0, 3, Chs{1060 - 1024, 254, 63});
  DebugCapture log;
  EngineSession engine(OneDisk(image.MemoryDisk()));
  ASSERT_EQ(engine.startResult(), KV_OK) << log.text();
  EXPECT_FALSE(Logged(log, "Error #")) << log.text();
  EXPECT_FALSE(Logged(log, "ucEnd")) << log.text();
  EXPECT_TRUE(Logged(log, "Info: End C,H,S values were large drive placeholders.\n  Actual "
                          "values are:\n      0 1 00  1030    0    1 0E 1039  254   63"))
      << log.text();
  EXPECT_TRUE(Logged(log, "Info: Begin C,H,S values were large drive placeholders.\n"));
  // Four primary entries, the extended one among them, then two EPBRs and two logical partitions
  // make eight.
  EXPECT_EQ(Records().size(), 8u);
  for (const KVPARTITION* p : Records())
    if (p->firstSector >= 1024 * C) {
      // The limit is sector 1024 * 16065 = 16450560. The first partition ends beyond it but begins
      // at sector 63, so this loop makes no claim about its flag.
      EXPECT_NE(p->flags & PART_BEYOND_BIOS, 0u);
    }
}

TEST(TableReading, APartitionBeyondTheReportedCylindersGrowsTheDisk) {
  TableImage image(kDiskSectors);
  image.Primary(0, ti::kLinux, C, 13 * C);
  DebugCapture log;
  // The switch has the engine take the disk as 10 cylinders, though the image holds 20. The
  // partition fills cylinders 1 to 13, so the disk must grow to the 14 that the table proves, not
  // to the image's full size.
  EngineSession engine(OneDisk(image.MemoryDisk()), "/USG=1,10,255,63");
  ASSERT_EQ(engine.startResult(), KV_OK);
  const KVDISK* disk = GetDiskByIndex(0);
  EXPECT_EQ(disk->cylinders, 14u);
  EXPECT_EQ(disk->totalSectors, 14 * C);
  EXPECT_EQ(disk->usableSectors, 14 * C);
  EXPECT_TRUE(Logged(log, "Warning: The OS reported too few cylinders.  14 cylinders are "
                          "present.\n----Disk 0 changed to 14 Cylinders\n"))
      << log.text();
  EXPECT_FALSE(Logged(log, "Error #")) << log.text();
}

// The cylinder after the device's last one is not there: an entry kept by "IPE" that ends in
// it leaves the disk's cylinders alone, and once it is deleted no free space lies past the
// device's end.
TEST(TableReading, AnEntryEndingInTheCylinderPastTheDeviceGrowsNoCylinders) {
  TableImage image(kDiskSectors);
  // From sector 63 the entry runs 321300 sectors and so ends one track past the device, in a 21st
  // cylinder. The disk must stay at 20 cylinders, although an entry ending on the device may raise
  // the count.
  image.Primary(0, ti::kLinux, 63, kDiskSectors + kSpt - 63);
  DebugCapture log;
  EngineSession engine(OneDisk(image.MemoryDisk()), "/IPE");
  ASSERT_EQ(engine.startResult(), KV_OK) << log.text();
  KVDISK* disk = GetDiskByIndex(0);
  EXPECT_EQ(disk->cylinders, kDiskSectors / C);
  EXPECT_EQ(disk->usableSectors, kDiskSectors);
  EXPECT_FALSE(Logged(log, "too few cylinders")) << log.text();
  ASSERT_EQ(Records().size(), 1u);
  ASSERT_EQ(kvDeletePartition(const_cast<KVPARTITION*>(Records()[0])), KV_OK);
  // Free space is worked out anew once the partition is gone, and the list is fetched again after
  // that, as the deleted record must not be used any more.
  ASSERT_EQ(ComputeFreeSpace(disk), KV_OK);
  const std::vector<const KVPARTITION*> left = Records(0, true);
  ASSERT_FALSE(left.empty());
  for (const KVPARTITION* p : left) {
    EXPECT_EQ(p->fsClass, FS_FREE);
    EXPECT_LE(uint64_t{p->firstSector} + p->sectorCount, kDiskSectors);
  }
}

TEST(TableReading, RecordsAtOneStartKeepTheExtendedThenTheLinkFirst) {
  TableImage image(kDiskSectors);
  image.Primary(0, ti::kLinux, 63, C - 63);
  EngineSession engine(OneDisk(image.MemoryDisk()));
  KVDISK* disk = GetDiskByIndex(0);
  KVPARTITION *other = nullptr, *link = nullptr, *extended = nullptr;
  // The three records are added in the reverse of the order expected, so a list that merely kept
  // the order of insertion would fail. Two have the extended type: the one from table sector 0,
  // the MBR, is the extended partition, and the one from sector 7 is an EPBR link.
  ASSERT_EQ(kvAddPartitionRecord(disk, 0, nullptr, 0, 5 * C, C, ti::kLinux, 0, 1, &other), KV_OK);
  ASSERT_EQ(kvAddPartitionRecord(disk, 0, nullptr, 0, 5 * C, C, ti::kExtended, 7, 1, &link),
            KV_OK);
  ASSERT_EQ(kvAddPartitionRecord(disk, 0, nullptr, 0, 5 * C, 2 * C, ti::kExtended, 0, 2,
                                 &extended),
            KV_OK);
  std::vector<const KVPARTITION*> atStart;
  for (const KVPARTITION* p : Records())
    if (p->firstSector == 5 * C) atStart.push_back(p);
  ASSERT_EQ(atStart.size(), 3u);
  EXPECT_EQ(atStart[0], extended);
  EXPECT_EQ(atStart[1], link);
  EXPECT_EQ(atStart[2], other);
  EXPECT_EQ(disk->extended, extended);
  EXPECT_EQ(link->fsClass, FS_EPBR);
  EXPECT_NE(link->flags & PART_LOGICAL, 0u);
}

// Boot sectors as the formatters write them.
Sector FatBootSector(bool fat32, const char* label, uint32_t serial, uint16_t bytesPerSector,
                     uint8_t extSignature = 0x29) {
  Sector s{};
  std::memcpy(s.data() + 3, "MSWIN4.1", 8);
  // The sector size is stored low byte first: 2048 is 0x0800 and becomes 00 08.
  s[11] = static_cast<uint8_t>(bytesPerSector);
  s[12] = static_cast<uint8_t>(bytesPerSector >> 8);
  s[19] = 0x34;   // small sector count: not NTFS
  // The FAT32 header is 28 bytes longer, which moves the signature from 38 to 66, the serial from
  // 39 to 67 and the label from 43 to 71.
  const size_t signature = fat32 ? 66 : 38, serialAt = fat32 ? 67 : 39, labelAt = fat32 ? 71 : 43;
  // With a value other than 0x29 the label and serial are still written but must not be believed;
  // the case named "IGNORED" passes 0 and expects neither.
  s[signature] = extSignature;
  std::memcpy(s.data() + serialAt, &serial, 4);
  // Copies 11 bytes whatever the text's length, so callers pad the label with blanks to exactly
  // 11.
  std::memcpy(s.data() + labelAt, label, 11);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

Sector NtfsBootSector(uint32_t serial) {
  // Bytes 19 and 20, the small sector count, stay zero. FatBootSector sets a value there, which
  // keeps its sectors from being taken for NTFS.
  Sector s{};
  std::memcpy(s.data() + 3, "NTFS    ", 8);
  s[12] = 2;   // 512 bytes per sector
  std::memcpy(s.data() + 72, &serial, 4);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// An empty sector with a few bytes at one place. The offset and length must fit into 512: the swap
// signature of ten bytes at 502 just reaches the end.
Sector WithBytes(size_t offset, const std::string& bytes) {
  Sector s{};
  std::memcpy(s.data() + offset, bytes.data(), bytes.size());
  return s;
}

// Places boot sectors or superblocks in a partition at cylinder 1 and checks what the start made
// of them. The contents can overrule the type byte: an NTFS boot sector under a FAT16 type gives
// the NTFS class.
TEST(TableReading, ProbesGiveClassLabelSerialAndSectorSize) {
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<std::pair<uint32_t, Sector>> sectors;   // partition sector, contents
    std::vector<uint32_t> unreadable;                   // partition sectors that fail
    uint8_t fsClass;
    std::string label;
    uint32_t serial;
    uint16_t bytesPerSector;
    // File-system sector size in units of 512 bytes: 2048 gives 4. A size that is no multiple,
    // such as 1000, gives 0, so code that divides by this field has to expect that.
    int16_t sectorsPerFsSector;
    bool unreadableFlag;
  };
  const Case cases[] = {
      {"FAT16 with label", ti::kFat16, {{0, FatBootSector(false, "MY DISK    ", 0x1234ABCD, 512)}},
       {}, FS_FAT, "MY DISK", 0x1234ABCD, 512, 1, false},
      {"FAT16 label in OEM characters", ti::kFat16,
       {{0, FatBootSector(false, "M\x81NCHEN    ", 7, 512)}}, {}, FS_FAT, "M\xFCNCHEN", 7, 512, 1,
       false},
      {"FAT16 without extended boot signature", ti::kFat16,
       {{0, FatBootSector(false, "IGNORED    ", 9, 512, 0)}}, {}, FS_FAT, "", 0, 512, 1, false},
      {"FAT16 of 2048-byte sectors", 0x04, {{0, FatBootSector(false, "BIG        ", 1, 2048)}}, {},
       FS_FAT, "BIG", 1, 2048, 4, false},
      {"FAT16 of 1000-byte sectors", 0x04, {{0, FatBootSector(false, "ODD        ", 1, 1000)}},
       {}, FS_FAT, "ODD", 1, 1000, 0, false},
      {"FAT32 label and serial", ti::kFat32Lba,
       {{0, FatBootSector(true, "DATA32     ", 0xCAFEF00D, 512)}}, {}, FS_FAT32, "DATA32",
       0xCAFEF00D, 512, 1, false},
      {"FAT32 read from its backup boot sector", ti::kFat32,
       {{6, FatBootSector(true, "BACKUP     ", 5, 512)}}, {0}, FS_FAT32, "BACKUP", 5, 512, 1,
       false},
      {"FAT32 with no readable boot sector", ti::kFat32, {}, {0, 6}, FS_FAT32, "", 0, 512, 1,
       true},
      {"FAT16 without a boot signature is unformatted", ti::kFat16, {}, {}, FS_UNFORMATTED, "", 0,
       512, 1, false},
      {"NTFS under a FAT type", ti::kFat16, {{0, NtfsBootSector(0x89ABCDEF)}}, {}, FS_NTFS, "",
       0x89ABCDEF, 512, 1, false},
      {"NTFS under the IFS type", ti::kHpfs, {{0, NtfsBootSector(3)}}, {}, FS_NTFS, "", 3, 512, 1,
       false},
      {"HPFS", ti::kHpfs, {{0, FatBootSector(false, "OS2        ", 4, 512)}}, {}, FS_HPFS, "OS2",
       4, 512, 1, false},
      {"ext2 superblock", ti::kLinux, {{2, WithBytes(56, "\x53\xEF")}}, {}, FS_EXT2, "", 0, 512,
       1, false},
      {"minix superblock stays other Linux", ti::kLinux, {{2, WithBytes(16, "\x7F\x13")}}, {},
       FS_LINUX_OTHER, "", 0, 512, 1, false},
      {"unreadable superblock", ti::kLinux, {}, {2}, FS_LINUX_OTHER, "", 0, 512, 1, true},
      {"swap, first version", ti::kSwap, {{7, WithBytes(502, "SWAP-SPACE")}}, {}, FS_LINUX_SWAP,
       "", 0, 512, 1, false},
      {"swap, second version", ti::kSwap, {{7, WithBytes(502, "SWAPSPACE2")}}, {},
       FS_LINUX_SWAP, "", 0, 512, 1, false},
      {"swap type without signature", ti::kSwap, {}, {}, FS_UNKNOWN, "", 0, 512, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableImage image(kDiskSectors);
    image.Primary(0, c.type, C, C);
    // The offsets count from the partition's start. Sector 2 is byte 1024, where the ext2
    // superblock lies; sector 7 with offset 502 is byte 4086, the last ten bytes of a 4096-byte
    // swap page; sector 6 holds the FAT32 backup boot sector.
    for (const auto& [offset, data] : c.sectors) image.WholeSector(C + offset, data);
    auto disk = image.MemoryDisk();
    for (uint32_t offset : c.unreadable)
      disk->Faults().badRead[C + offset] = platform::kErrorReadFault;
    DebugCapture log;
    EngineSession engine(OneDisk(std::move(disk)));
    ASSERT_EQ(engine.startResult(), KV_OK) << log.text();
    ASSERT_EQ(Records().size(), 1u);
    const KVPARTITION* p = Records()[0];
    EXPECT_EQ(p->fsClass, c.fsClass);
    // The label is compared after its trailing blanks are dropped and its OEM characters
    // converted: byte 0x81 on the disk is expected as 0xFC.
    EXPECT_STREQ(p->label, c.label.c_str());
    EXPECT_EQ(p->serial, c.serial);
    EXPECT_EQ(p->bytesPerSector, c.bytesPerSector);
    EXPECT_EQ(p->sectorsPerFsSector, c.sectorsPerFsSector);
    // These boot sectors (and the lone ext2 magic) stand alone, with no FAT, group
    // descriptors, HPFS super block or NTFS records behind them: the engine's usage count at
    // engine start then finds the volume unreadable, whatever the probe made of it.
    const bool fatWithoutTable = c.fsClass == FS_FAT || c.fsClass == FS_FAT32 ||
                                 c.fsClass == FS_EXT2 || c.fsClass == FS_HPFS ||
                                 c.fsClass == FS_NTFS;
    EXPECT_EQ((p->flags & PART_UNREADABLE) != 0, c.unreadableFlag || fatWithoutTable);
    if (c.fsClass == FS_UNFORMATTED) {
      EXPECT_EQ(p->usedSectors, 0u);
      EXPECT_EQ(p->freeSectors, p->sectorCount);
    }
  }
}

TEST(TableReading, ProbesNeverReadOutsideThePartitionOrTheDisk) {
  // A Linux partition of two sectors (its superblock would lie beyond it), and a FAT32
  // partition on the disk's last sector whose boot sector cannot be read (its backup would
  // lie beyond the partition and the disk).
  TableImage image(kDiskSectors);
  // The FAT32 entry begins on the last head of the last cylinder, which is an error for a strict
  // type, so the engine needs the switch to keep the record at all.
  image.Primary(0, ti::kLinux, C, 2).Primary(1, ti::kFat32, kDiskSectors - 1, 1);
  auto disk = image.MemoryDisk();
  disk->Faults().badRead[kDiskSectors - 1] = platform::kErrorReadFault;
  EngineSession engine(OneDisk(std::move(disk)), "/IPE");
  ASSERT_EQ(engine.startResult(), KV_OK);
  for (const platform::DiskRequest& r : engine.driverDisk(0)->RequestLog()) {
    EXPECT_LT(r.lba, kDiskSectors);
    // The Linux partition holds only C and C + 1, so its superblock would be the first sector
    // after it. The backup boot sector of the other partition would be 321299 + 6 = 321305, past
    // the disk, which the check above catches.
    EXPECT_NE(r.lba, C + 2u);
  }
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_NE(Records()[0]->flags & PART_UNREADABLE, 0u);
  EXPECT_NE(Records()[1]->flags & PART_UNREADABLE, 0u);
}

TEST(TableReading, CheckUnformattedSeesABootSectorWrittenSinceTheStart) {
  TableImage image(kDiskSectors);
  image.Primary(0, ti::kFat16, C, C);
  EngineSession engine(OneDisk(image.MemoryDisk()));
  ASSERT_EQ(Records().size(), 1u);
  KVPARTITION* p = const_cast<KVPARTITION*>(Records()[0]);
  EXPECT_EQ(p->fsClass, FS_UNFORMATTED);
  EXPECT_EQ(kvCheckUnformatted(p), KV_OK);
  const Sector boot = FatBootSector(false, "NEW        ", 1, 512);
  // Writes straight to the disk and leaves the record alone, so its class still says unformatted.
  // The check has to read the boot sector again to notice; trusting the record would let a freshly
  // formatted volume pass as empty.
  ASSERT_EQ(kvPhysWrite(p->disk, C, boot.data(), 1), KV_OK);
  EXPECT_EQ(kvCheckUnformatted(p), ERR_FORMATTED_SINCE_START);
}

TEST(TableReading, MegabytesHaveOneDecimalRoundedToTheNearestTenth) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.0"}, {1000, "0.5"}, {2048, "1.0"}, {25190, "12.3"}, {321300, "156.9"},
      {102, "0.0"}, {103, "0.1"},
  };
  // A megabyte is 2048 sectors, so half a tenth is 102.4 sectors: 102 still rounds down to 0.0 and
  // 103 up to 0.1. Likewise 25190 / 2048 = 12.2998 gives 12.3, where cutting off would give 12.2.
  for (auto [sectors, text] : cases) EXPECT_STREQ(MegabyteText(sectors), text) << sectors;
}

}  // namespace

}  // namespace table_read_test
