// The engine API on hand-made partition tables: the log frame of every operation, hide and
// unhide by availability and within the type family, activation with the hiding of the
// other partitions, delete, the room to move, the check dispatcher and its locks, the HPFS
// figures, the revision text, and the entries that reach engines not built yet.
#include "engine/kvapi.h"
#include "engine/kvmove.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ext2/ext2vol.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/kvavail.h"
#include "engine/kvlib2.h"
#include "engine/kvos.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"
#include "engine/uibridge.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/script_bridge.h"
#include "table_image.h"

// This file's names stay its own when test files are compiled together.
namespace kvapi_test {

namespace {

using kvtest::DebugCapture;
using kvtest::EngineSession;
using kvtest::ScriptBridge;
using tableimage::kSpt;
using tableimage::TableImage;

constexpr uint32_t C = tableimage::kCylinder;   // 16065 sectors
constexpr uint32_t kDiskCylinders = 16;
constexpr uint8_t kActive = MBR_BOOT_ACTIVE;

// The engine on memory disks made from hand-made tables, with the drive map taken afresh.
class ApiSession {
 public:
  // Lock table and drive map belong to the platform layer and outlast a session, so both are reset
  // before the engine starts on the new disks. Start-up is tested with EXPECT because the ASSERT
  // macros return from their function with a value-less return, which a constructor can't use. A
  // failed start is therefore recorded and the test runs on.
  explicit ApiSession(const std::vector<TableImage>& images) {
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    std::vector<std::unique_ptr<platform::Disk>> disks;
    for (const TableImage& image : images) disks.push_back(image.MemoryDisk());
    session_ = std::make_unique<EngineSession>(std::move(disks));
    EXPECT_EQ(session_->startResult(), KV_OK);
    // Whatever start-up did to the restart flag is wiped here, so a later kvIsRestartNeeded()
    // speaks only for the operation under test.
    kvClearRestartNeeded();
  }
  ~ApiSession() {
    // The engine goes down first, while the locks and the drive map it worked with still stand.
    // Only then is the platform state cleared for the next test.
    session_.reset();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
  }

  // The record of disk `disk` that starts at `start` (not free space).
  KVPARTITION* At(int disk, uint32_t start) {
    KVDISK* d = GetDiskByIndex(disk);
    if (d == nullptr) return nullptr;
    // Free regions sit in the same list as partitions, so the start sector alone doesn't tell them
    // apart. After a delete the same start belongs to a free region, and this lookup then answers
    // null.
    for (KVPARTITION* p = d->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_FREE) return p;
    return nullptr;
  }
  // The free region of disk `disk` that starts at `start`.
  KVPARTITION* FreeAt(int disk, uint32_t start) {
    for (KVPARTITION* p = GetDiskByIndex(disk)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass == FS_FREE) return p;
    return nullptr;
  }
  // The 16 bytes of an entry as the disk holds them.
  MBR_ENTRY Entry(uint32_t disk, uint64_t table, int index) {
    // `table` is the sector that holds the table: 0 for the MBR, the EPBR's own sector for a
    // logical partition. Reading through the driver disk shows what was really written,
    // independent of the engine's records. The buffer starts zeroed, so a failed read gives an
    // empty entry besides the recorded failure.
    uint8_t sector[MBR_SECTOR_SIZE] = {};
    uint32_t error = 0;
    EXPECT_TRUE(session_->driverDisk(disk)->Read(table, 1, sector, error));
    MBR_ENTRY entry{};
    // The entry is copied out because its place in the byte buffer need not be aligned for
    // MBR_ENTRY.
    std::memcpy(&entry, sector + MBR_TABLE_OFFSET + MBR_ENTRY_SIZE * index, sizeof entry);
    return entry;
  }
  // The reference is valid only while this ApiSession lives, since the session owns the disk.
  platform::Disk& Disk(uint32_t index) { return *session_->driverDisk(index); }

 private:
  std::unique_ptr<EngineSession> session_;
};

// Disk 0 of most tests: an active FAT16 partition (C:), FAT32 (D:), Linux and IFS, then free
// space to the end.
TableImage FourPrimaries() {
  // By cylinders: 0 FAT16 (from sector 63), 1-2 FAT32, 3 Linux, 4 IFS, 5-15 free. All four MBR
  // slots are taken, which is what makes the copy cases fail although 11 cylinders are free.
  TableImage image(uint64_t{kDiskCylinders} * C);
  image.Primary(0, 0x06, kSpt, C - kSpt, kActive)
      .Primary(1, 0x0B, C, 2 * C)
      .Primary(2, 0x83, 3 * C, C)
      .Primary(3, 0x07, 4 * C, C);
  return image;
}

// ---- The log frame ---------------------------------------------------------------------------

struct FrameCase {
  const char* name;
  std::function<KVRET(ApiSession&, KVPARTITION*)> call;
  // Other lines may stand between these; only their presence and order count.
  std::vector<std::string> lines;   // in this order in the log
  KVRET result;
};

TEST(ApiLogFrame, EveryOperationLogsItsEntryAndItsCompletionWithTheCode) {
  // All cases work on the Linux partition, which has no drive letter and so is logged as "*". It
  // starts at 3 * 16065 = 48195, the sector the convert and move lines name. The kvRet in a
  // completion line is the number behind the expected result, for example 718 for ERR_NO_MBR_SLOT.
  const FrameCase cases[] = {
      {"check", [](ApiSession&, KVPARTITION* p) { return enCheck(p, 0); },
       {"\nenCheck (*) ...", "\nkvCheckFs (*:)  ...", "\nkvCheckFs complete (kvRet == 1)",
        "\nenCheck complete (kvRet == 1)"},
       ERR_NOT_SUPPORTED_FOR_FS},
      {"information check", [](ApiSession&, KVPARTITION* p) {
         CHECK_ANSWER answer{};
         return enInfoCheck(p, &answer);
       },
       {"\nenInfoCheck (*:)  ...", "\nFlushOSCache ...", "\nenInfoCheck complete (kvRet == 1)"},
       ERR_NOT_SUPPORTED_FOR_FS},
      {"convert", [](ApiSession&, KVPARTITION* p) {
         CONVERT_TARGET target{FS_HPFS, 0};
         return enConvert(p, &target);
       },
       {"\nenConvert (*: from FSType 11 to FSType 7)  ...",
        "enConvert: Convert partition at 48195\n", "\nenConvert complete (kvRet == 1)"},
       ERR_NOT_SUPPORTED_FOR_FS},
      {"information", [](ApiSession&, KVPARTITION* p) {
         PARTITION_INFO_ANSWER answer{};
         return enInfo(p, &answer);
       },
       {"\nenInfo (*:) ...", "\nenInfo complete (kvRet == 0)"}, KV_OK},
      {"move information", [](ApiSession&, KVPARTITION* p) {
         MOVE_INFO info{};
         return enGetMoveInfo(p, &info);
       },
       {"\nenGetMoveInfo (*:)  ...", "\nenGetMoveInfo complete"}, KV_OK},
      {"move", [](ApiSession&, KVPARTITION* p) { return enMove(p, 6 * C, 0); },
       {"\nenMove (*:) ...", "enMove: Move partition at 48195 from 48195 to 96390\n",
        "kvMove: ulStartSect == pi->StartSect\n", "\nenMove complete (kvRet == 508)"},
       ERR_NO_CHANGE},
      {"hide a type that has no hidden form", [](ApiSession&, KVPARTITION* p) {
         return enHide(p, 0);
       },
       {"\nenHide (unhiding partition)", "\nenHide complete (kvRet == 142)"}, ERR_NO_HIDDEN_TYPE},
      {"set active", [](ApiSession&, KVPARTITION* p) { return enSetActive(p); },
       {"\nenSetActive ...", "\nenSetActive complete (kvRet == 0)"}, KV_OK},
      {"retest", [](ApiSession&, KVPARTITION* p) { return enRetestBadSectors(p); },
       {"\nenRetestBadSectors (*:) ...", "\nenRetestBadSectors complete (kvRet == 1)"},
       ERR_NOT_SUPPORTED_FOR_FS},
      {"label", [](ApiSession&, KVPARTITION* p) { return enLabel(p, "NEW"); },
       {"\nenLabel (label == NEW) ...", "\nkvSetVolumeLabel ...",
        "\nkvSetVolumeLabel complete (kvRet == 1)", "\nenLabel complete (kvRet == 1)"},
       ERR_NOT_SUPPORTED_FOR_FS},
      {"copy", [](ApiSession& s, KVPARTITION* p) {
         // The target is the free region behind the IFS partition. It has room enough, but a new
         // primary partition there would need a fifth MBR entry.
         return enCopyPartition(p, s.FreeAt(0, 5 * C), 0, 0, 'G');
       },
       {"\nenCopyPartition (*: --> G: ...", "\nenCopyPartition complete (kvRet == 718)"},
       ERR_NO_MBR_SLOT},
      {"flush", [](ApiSession&, KVPARTITION* p) { return FlushOSCache(p); },
       {"\nFlushOSCache ...", "\nFlushOSCache complete (kvRet == 0)"}, KV_OK},
      {"delete", [](ApiSession&, KVPARTITION* p) { return enDelete(p); },
       {"\nenDelete (*) ...", "\nenDelete complete (kvRet == 0) (kvRet2 == 0)"}, KV_OK},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own session, because set active and delete change the table that the
    // other cases expect.
    ApiSession api({FourPrimaries()});
    KVPARTITION* linux = api.At(0, 3 * C);
    ASSERT_NE(linux, nullptr);
    DebugCapture log;
    EXPECT_EQ(c.call(api, linux), c.result);
    // The search goes on behind the last match, so a line that is present but too early counts as
    // missing. That proves the nesting too: "kvCheckFs complete" has to come before "enCheck
    // complete".
    size_t at = 0;
    for (const std::string& line : c.lines) {
      size_t found = log.text().find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                          << log.text();
      at = found + line.size();
    }
  }
}

// ---- Hide and unhide -------------------------------------------------------------------------

struct HideCase {
  const char* name;
  uint8_t type;
  bool active;
  int disk;              // the partition's disk; disk 0 is there either way
  uint8_t expectedType;
  bool expectedActive;
  KVRET result = KV_OK;  // what is not offered is refused
};

// For most types the two forms differ by 0x10: 06 and 16, 0B and 1B, 07 and 17, 0C and 1C. Hidden
// Linux 93 has to keep its upper bit: 93 less 10 is 83, while keeping just the low digit would
// give 03, a type of another family. The pair 84 and 04 differs by 0x80 instead and needs its own
// treatment.
TEST(ApiHide, DecidesByTheOfferedBitsAndKeepsTheTypeFamily) {
  const HideCase cases[] = {
      {"hidden FAT16 unhides to 06", 0x16, false, 0, 0x06, false},
      {"hidden Linux 93 unhides to 83, not 03", 0x93, false, 0, 0x83, false},
      {"hidden drive C 84 unhides to 04", 0x84, false, 0, 0x04, false},
      {"hidden FAT32 LBA 1C unhides to 0C", 0x1C, false, 0, 0x0C, false},
      {"FAT16 hides to 16", 0x06, false, 0, 0x16, false},
      {"FAT32 hides to 1B", 0x0B, false, 0, 0x1B, false},
      {"IFS hides to 17", 0x07, false, 0, 0x17, false},
      {"Linux has no hidden form and stays", 0x83, false, 0, 0x83, false, ERR_NO_HIDDEN_TYPE},
      {"the active FAT16 of the first disk is never hidden", 0x06, true, 0, 0x06, true,
       ERR_NOT_OFFERED},
      {"an active FAT16 of another disk is hidden and no longer boots", 0x06, true, 1, 0x16,
       false},
  };
  for (const HideCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both disks exist in every case, so that only c.disk decides whether the partition is on the
    // first disk. The partition under test is always entry 1, on cylinders 1 and 2.
    std::vector<TableImage> images(2, TableImage(uint64_t{kDiskCylinders} * C));
    images[0].Primary(0, 0x0B, kSpt, C - kSpt);
    images[c.disk].Primary(1, c.type, C, 2 * C, c.active ? kActive : 0);
    ApiSession api(images);
    KVPARTITION* p = api.At(c.disk, C);
    ASSERT_NE(p, nullptr);
    // The second argument is not what decides.
    EXPECT_EQ(enHide(p, 1), c.result);
    // The entry on disk and the engine's record are both compared, since an operation that updated
    // just one of them would leave the two out of step.
    const MBR_ENTRY entry = api.Entry(c.disk, 0, 1);
    EXPECT_EQ(entry.type, c.expectedType);
    EXPECT_EQ(entry.bootIndicator, c.expectedActive ? kActive : 0);
    EXPECT_EQ(p->type, c.expectedType);
    EXPECT_EQ((p->flags & PART_ACTIVE) != 0, c.expectedActive);
    // Hiding may alter the type and the boot indicator only. Start and length have to come through
    // unchanged, or the partition would point at other data.
    EXPECT_EQ(EntryStart(entry), C);
    EXPECT_EQ(EntryCount(entry), 2 * C);
  }
}

// A type with no other form offers neither hide nor unhide: the call is refused, and nothing
// reaches the disk.
TEST(ApiHide, ATypeWithoutAHiddenFormIsRefusedWithNothingWritten) {
  std::vector<TableImage> images(1, TableImage(uint64_t{kDiskCylinders} * C));
  images[0].Primary(0, 0x0B, kSpt, C - kSpt);
  images[0].Primary(1, 0x83, C, 2 * C);
  ApiSession api(images);
  KVPARTITION* p = api.At(0, C);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->flags & (AVAIL_HIDE | AVAIL_UNHIDE), 0u);
  // Clearing the log here keeps writes from start-up out of the count, so an empty log proves that
  // the refusal came before any write.
  api.Disk(0).ClearLogs();
  EXPECT_EQ(enHide(p, 0), ERR_NO_HIDDEN_TYPE);
  EXPECT_TRUE(api.Disk(0).WriteLog().empty());
  EXPECT_EQ(api.Entry(0, 0, 1).type, 0x83);
  EXPECT_EQ(p->type, 0x83);
}

// The same call is made twice and goes both ways, 0B to 1B and back to 0B, because the offered
// bits choose the direction. If the first call left AVAIL_HIDE set, the second would no longer
// know that it has to unhide.
TEST(ApiHide, HidingAndUnhidingRecomputeWhatIsOffered) {
  ApiSession api({FourPrimaries()});
  KVPARTITION* fat32 = api.At(0, C);
  ASSERT_NE(fat32->flags & AVAIL_HIDE, 0u);
  EXPECT_EQ(enHide(fat32, 0), KV_OK);
  EXPECT_EQ(fat32->flags & AVAIL_HIDE, 0u);
  EXPECT_NE(fat32->flags & AVAIL_UNHIDE, 0u);
  EXPECT_TRUE(kvIsRestartNeeded()) << "a lettered partition went out of sight";
  EXPECT_EQ(enHide(fat32, 0), KV_OK);
  EXPECT_EQ(api.Entry(0, 0, 1).type, 0x0B);
  EXPECT_NE(fat32->flags & AVAIL_HIDE, 0u);
}

// ---- Set active ------------------------------------------------------------------------------

struct ActiveCase {
  const char* name;
  int disk;
  uint32_t start;                   // the partition made active
  // In table order, so types[i] belongs to MBR entry i, and activeEntry is an index into the same
  // four.
  std::vector<uint8_t> types;       // the four entries' types afterwards
  int activeEntry;                  // the entry with the boot indicator afterwards
  bool restartNeeded;
};

// Hiding depends on what becomes active. FAT32 sends the FAT16 and IFS partitions out of sight (06
// to 16, 07 to 17), while Linux leaves them visible. Choosing the partition that is active already
// hides nothing either, yet still asks for a restart on the first disk. On the second disk the
// same change asks for none.
TEST(ApiSetActive, MovesTheBootFlagAndHidesTheOtherDosPartitions) {
  const ActiveCase cases[] = {
      {"FAT32 of the first disk: FAT16 and IFS hidden, Linux untouched", 0, C,
       {0x16, 0x0B, 0x83, 0x17}, 1, true},
      {"Linux of the first disk: nothing hidden", 0, 3 * C, {0x06, 0x0B, 0x83, 0x07}, 2, true},
      {"the disk's active partition again: nothing changes", 0, kSpt, {0x06, 0x0B, 0x83, 0x07},
       0, true},
      {"Linux of the second disk: no restart", 1, 3 * C, {0x06, 0x0B, 0x83, 0x07}, 2, false},
  };
  for (const ActiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both disks carry the same table, so the two Linux cases differ in the disk number alone, and
    // so does their restart answer.
    std::vector<TableImage> images = {FourPrimaries(), FourPrimaries()};
    ApiSession api(images);
    KVPARTITION* p = api.At(c.disk, c.start);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(enSetActive(p), KV_OK);
    for (int i = 0; i < 4; ++i) {
      const MBR_ENTRY entry = api.Entry(c.disk, 0, i);
      EXPECT_EQ(entry.type, c.types[i]) << "entry " << i;
      // All four entries are compared, which proves that the old indicator was cleared as well as
      // the new one set: one entry holds 0x80, the others 0.
      EXPECT_EQ(entry.bootIndicator, i == c.activeEntry ? kActive : 0) << "entry " << i;
    }
    EXPECT_EQ(kvIsRestartNeeded(), c.restartNeeded);
    EXPECT_NE(p->flags & PART_ACTIVE, 0u);
  }
}

// The two FAT16 partitions change places: entry 1 goes from 16 to 06 and gets the boot indicator,
// entry 0 goes from 06 to 16. At the end hiding is not offered for the new active partition, in
// line with the rule that the active FAT16 of the first disk can't be hidden.
TEST(ApiSetActive, AHiddenPartitionMadeActiveIsUnhidden) {
  TableImage image(uint64_t{kDiskCylinders} * C);
  image.Primary(0, 0x06, kSpt, C - kSpt, kActive).Primary(1, 0x16, C, C);
  ApiSession api({image});
  KVPARTITION* hidden = api.At(0, C);
  EXPECT_EQ(enSetActive(hidden), KV_OK);
  EXPECT_EQ(api.Entry(0, 0, 1).type, 0x06);
  EXPECT_EQ(api.Entry(0, 0, 1).bootIndicator, kActive);
  EXPECT_EQ(api.Entry(0, 0, 0).type, 0x16);
  EXPECT_EQ(hidden->flags & AVAIL_HIDE, 0u);
}

TEST(ApiSetActive, ALogicalPartitionIsNeverMadeActive) {
  TableImage image(uint64_t{kDiskCylinders} * C);
  // The EPBR lies at sector C, and the logical partition begins one track later, at C + 63. Its
  // entry is in the EPBR and not in the MBR.
  image.Primary(0, 0x06, kSpt, C - kSpt, kActive)
      .Primary(1, 0x05, C, 2 * C)
      .Logical(C, 0x06, C + kSpt, C - kSpt);
  ApiSession api({image});
  KVPARTITION* logical = api.At(0, C + kSpt);
  ASSERT_NE(logical, nullptr);
  api.Disk(0).ClearLogs();
  EXPECT_EQ(enSetActive(logical), ERR_ACTIVE_NOT_PRIMARY);
  EXPECT_TRUE(api.Disk(0).WriteLog().empty());
  // The previous active partition keeps its flag. The refusal has to come before the old indicator
  // is cleared, otherwise the disk would be left with nothing to boot.
  EXPECT_EQ(api.Entry(0, 0, 0).bootIndicator, kActive);
}

// ---- Delete ----------------------------------------------------------------------------------

TEST(ApiDelete, ClearsTheEntryAndTurnsThePartitionIntoFreeSpace) {
  ApiSession api({FourPrimaries()});
  KVPARTITION* fat32 = api.At(0, C);
  // The letter matters to the rest of the test: it is what gets locked before the delete, and its
  // loss is what makes a restart necessary.
  ASSERT_EQ(fat32->letter, 'D');
  EXPECT_EQ(enDelete(fat32), KV_OK);
  const MBR_ENTRY entry = api.Entry(0, 0, 1);
  EXPECT_EQ(entry.type, 0);
  EXPECT_EQ(EntryCount(entry), 0u);
  EXPECT_EQ(api.At(0, C), nullptr);
  KVPARTITION* space = api.FreeAt(0, C);
  ASSERT_NE(space, nullptr);
  // Partitions border the region on both sides, FAT16 up to C - 1 and Linux from 3 * C, so nothing
  // merges with it and it is exactly the two cylinders of the deleted partition.
  EXPECT_EQ(space->sectorCount, 2 * C);
  EXPECT_TRUE(kvIsRestartNeeded()) << "D: went away";
  EXPECT_FALSE(platform::IsVolumeLocked('D')) << "the proving lock is given back";
}

// The lock has to be won before anything is changed. When it is refused, the table, the engine's
// record (the same pointer is found again) and the restart flag all stay as they were.
TEST(ApiDelete, AVolumeThatCannotBeLockedIsNotDeleted) {
  ApiSession api({FourPrimaries()});
  KVPARTITION* fat32 = api.At(0, C);
  platform::SetLockRefused('D', true);
  api.Disk(0).ClearLogs();
  EXPECT_EQ(enDelete(fat32), ERR_CANNOT_LOCK);
  EXPECT_TRUE(api.Disk(0).WriteLog().empty());
  EXPECT_EQ(api.At(0, C), fat32);
  EXPECT_FALSE(kvIsRestartNeeded());
}

TEST(ApiDelete, ALogicalPartitionLeavesItsEpbrAsAnEmptyLink) {
  TableImage image(uint64_t{kDiskCylinders} * C);
  image.Primary(0, 0x06, kSpt, C - kSpt, kActive)
      .Primary(1, 0x05, C, 2 * C)
      .Logical(C, 0x06, C + kSpt, C - kSpt);
  ApiSession api({image});
  KVPARTITION* logical = api.At(0, C + kSpt);
  ASSERT_NE(logical, nullptr);
  EXPECT_EQ(enDelete(logical), KV_OK);
  EXPECT_EQ(api.At(0, C + kSpt), nullptr);
  // Table sector C is the EPBR. Its first entry is emptied, while the MBR entry of the extended
  // partition that leads to it is kept.
  EXPECT_EQ(api.Entry(0, C, 0).type, 0);
  EXPECT_EQ(api.Entry(0, 0, 1).type, 0x05) << "the extended partition stays";
}

// ---- Room to move ----------------------------------------------------------------------------

struct MoveCase {
  const char* name;
  uint32_t start;
  // Both in sectors: how far the start could go down and how far the end could go up.
  uint32_t left, right;
};

// The left room of D is cylinders 2-3, so 2 * C, and the right room is cylinders 5-15, so 11 * C.
// A gets 0 on the left although it starts at sector 63: the track before it, which holds the MBR,
// is not offered.
TEST(ApiMoveInfo, RoomOnEachSide) {
  // Cylinder 0: A; 1: B right after it; 2-3 free; 4: D; 5-15 free, D the last partition.
  TableImage image(uint64_t{kDiskCylinders} * C);
  image.Primary(0, 0x06, kSpt, C - kSpt, kActive)
      .Primary(1, 0x06, C, C)
      .Primary(2, 0x83, 4 * C, C);
  const MoveCase cases[] = {
      {"the first partition has nothing before it", kSpt, 0, 0},
      {"a partition right after another has no room on the left", C, 0, 2 * C},
      {"after a free gap: to the gap's first cylinder; on the right to the disk end", 4 * C,
       2 * C, 11 * C},
  };
  // One session serves all cases, because asking for the room changes nothing on the disk.
  ApiSession api({image});
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    KVPARTITION* p = api.At(0, c.start);
    ASSERT_NE(p, nullptr);
    MOVE_INFO info{};
    EXPECT_EQ(enGetMoveInfo(p, &info), KV_OK);
    EXPECT_EQ(info.count, p->sectorCount);
    EXPECT_EQ(info.left, c.left);
    EXPECT_EQ(info.right, c.right);
  }
}

// A logical partition isn't held in by the start of the extended one: cylinders 1-2 in front count
// as its left room, 2 * C. On the right it gets the free logical space of cylinders 4-8, 5 * C,
// and stops at the extended end. The extended partition itself has the same 2 * C on the left and
// 0 on the right, where Linux follows at once on cylinder 9.
TEST(ApiMoveInfo, TheExtendedPartitionCanGrowLeftIntoPrimaryFreeSpace) {
  // Cylinder 0: A; 1-2 free; 3-8 the extended partition with one logical partition in
  // cylinder 3 and free logical space behind it; 9: Linux; 10-15 free.
  TableImage image(uint64_t{kDiskCylinders} * C);
  image.Primary(0, 0x06, kSpt, C - kSpt, kActive)
      .Primary(1, 0x05, 3 * C, 6 * C)
      .Logical(3 * C, 0x06, 3 * C + kSpt, C - kSpt)
      .Primary(2, 0x83, 9 * C, C);
  const MoveCase cases[] = {
      {"the logical partition: left into the free space before the extended one, right to "
       "the extended end", 3 * C + kSpt, 2 * C, 5 * C},
      {"the extended partition, whole cylinders; a logical partition at its start", 3 * C,
       2 * C, 0},
  };
  ApiSession api({image});
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    KVPARTITION* p = api.At(0, c.start);
    ASSERT_NE(p, nullptr);
    MOVE_INFO info{};
    EXPECT_EQ(enGetMoveInfo(p, &info), KV_OK);
    EXPECT_EQ(info.left, c.left);
    EXPECT_EQ(info.right, c.right);
  }
}

// ---- The check dispatcher and locks ------------------------------------------------------------

TEST(ApiCheck, AClassWithoutACheckAnswersOneAndCountsAsConsistent) {
  TableImage image(uint64_t{kDiskCylinders} * C);
  image.Primary(0, 0x65, kSpt, C - kSpt);   // NetWare
  ApiSession api({image});
  KVPARTITION* netware = api.At(0, kSpt);
  ASSERT_EQ(netware->fsClass, FS_NETWARE);
  // The flag is cleared first, so finding it set afterwards proves that kvCheckFs did it, even
  // though it answered with an error code.
  netware->flags &= ~PART_CONSISTENT;
  EXPECT_EQ(kvCheckFs(netware, nullptr, 0), ERR_NOT_SUPPORTED_FOR_FS);
  EXPECT_NE(netware->flags & PART_CONSISTENT, 0u);
}

TEST(ApiCheck, ABadTableReportsItsTableErrorAsCritical) {
  ApiSession api({FourPrimaries()});
  KVPARTITION* p = api.At(0, 3 * C);
  // The damaged state is made by hand in the record. For class FS_BAD_TABLE the tableSector field
  // carries the table error and no sector number, and that value, 113 for ERR_OVERLAP, comes out
  // in the reported line.
  p->fsClass = FS_BAD_TABLE;
  p->tableSector = ERR_OVERLAP;
  p->flags &= ~PART_CONSISTENT;
  ScriptBridge bridge;
  // Declared after the bridge and so destroyed before it, which keeps the installed pointer from
  // outliving its object.
  ScopedUiBridge install(&bridge);
  EXPECT_EQ(enCheck(p, 0), ERR_CANCELLED) << "a critical error that stays unfixed stops";
  EXPECT_EQ(bridge.ErrorLines(), std::vector<std::string>{"error 113 sev 128 n=0 p1=0 p2=0"});
  EXPECT_EQ(p->flags & PART_CONSISTENT, 0u);
}

TEST(ApiCheck, AVolumeThatCannotBeLockedIsCheckedAfterAWarning) {
  TableImage image(uint64_t{kDiskCylinders} * C);
  image.Primary(0, 0x65, kSpt, C - kSpt);
  ApiSession api({image});
  KVPARTITION* netware = api.At(0, kSpt);
  // The lock goes by drive letter, so the partition needs one before a refusal can be set up for
  // it.
  ASSERT_EQ(SetPartitionLetter(netware, 'G'), KV_OK);
  platform::SetLockRefused('G', true);
  netware->flags &= ~PART_CONSISTENT;
  ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  DebugCapture log;
  EXPECT_EQ(enCheck(netware, 0), ERR_NOT_SUPPORTED_FOR_FS);
  // Severity 64 is a warning and lets the check go on to its own answer, unlike severity 128 in
  // the bad-table test, which ends it with ERR_CANCELLED.
  EXPECT_EQ(bridge.ErrorLines(), std::vector<std::string>{"error 993 sev 64 n=0 p1=0 p2=0"});
  EXPECT_NE(log.text().find("enCheck: Unable to lock partition, continue but warn user.\n"),
            std::string::npos);
  EXPECT_NE(log.text().find("\nkvCheckFs (G:)  ..."), std::string::npos) << "the check ran";
  EXPECT_NE(netware->flags & PART_CONSISTENT, 0u);
  // The check ran without a lock, so the record must not claim one afterwards.
  EXPECT_EQ(netware->flags & PART_LOCKED, 0u);
  // The engine goes on: the partition is free for the next operation.
  platform::SetLockRefused('G', false);
  EXPECT_EQ(FlushOSCache(netware), KV_OK);
}

// ---- Information -----------------------------------------------------------------------------

TEST(ApiInfo, ThePositionPartUsesThePlaceholderBeyondCylinder1023) {
  constexpr uint32_t kBig = 1100;
  TableImage image(uint64_t{kBig} * C);
  // The partition covers cylinders 1000 to 1049. Its start fits the ten cylinder bits of a CHS
  // address and is given as 1000/0/1. Its end does not, so 1023/254/63 stands in for it, while
  // lastSector holds the real figure, 1050 * 16065 - 1 = 16868249.
  image.Primary(0, 0x83, 1000 * C, 50 * C);
  ApiSession api({image});
  KVPARTITION* p = api.At(0, 1000 * C);
  PARTITION_INFO_ANSWER answer{};
  // Filled with junk so that the zeros expected below can only come from enInfo clearing the
  // answer itself.
  std::memset(&answer, 0xAB, sizeof answer);
  EXPECT_EQ(enInfo(p, &answer), KV_OK);
  EXPECT_EQ(answer.kind, INFO_KIND_NONE);
  EXPECT_EQ(answer.filled, 0);
  const PARTITION_INFO& i = answer.info;
  EXPECT_EQ(i.firstSector, 1000 * C);
  EXPECT_EQ(i.lastSector, 1050 * C - 1);
  EXPECT_EQ(i.sectorCount, 50 * C);
  EXPECT_EQ(i.beginCylinder, 1000);
  EXPECT_EQ(i.beginHead, 0);
  EXPECT_EQ(i.beginSector, 1);
  EXPECT_EQ(i.endCylinder, 1023);
  EXPECT_EQ(i.endHead, 254);
  EXPECT_EQ(i.endSector, 63);
  EXPECT_EQ(i.diskCylinders, kBig);
  EXPECT_EQ(i.diskHeads, 255);
  EXPECT_EQ(i.diskSectorsPerTrack, 63);
  EXPECT_EQ(i.fat.usedSectors, 0u) << "the file-system part stays empty";
}

TEST(ApiInfo, APartitionEndingBeyondTheDiskGetsThePositionPartOnly) {
  ApiSession api({FourPrimaries()});
  KVPARTITION* fat32 = api.At(0, C);
  // Only the engine's record is changed. Starting at C with 16 cylinders, the partition now ends
  // at 17 * C - 1 = 273104, while the disk's last sector is 257039. The call still succeeds and
  // reports that end as it is.
  fat32->sectorCount = kDiskCylinders * C;   // now past the disk's end
  PARTITION_INFO_ANSWER answer{};
  EXPECT_EQ(enInfo(fat32, &answer), KV_OK);
  EXPECT_EQ(answer.kind, INFO_KIND_NONE);
  EXPECT_EQ(answer.filled, 0);
  EXPECT_EQ(answer.info.lastSector, (kDiskCylinders + 1) * C - 1);
}

struct HpfsFlagsCase {
  uint8_t spare;
  uint32_t flags;
};

// The expected flags add up bit by bit: spare bit 0x01 gives 2 and its absence 16, bit 0x04 adds
// 8, bit 0x08 adds 4. So 0x0D gives 2 + 8 + 4 = 14, and 0x04 alone gives 16 + 8 = 24.
TEST(ApiInfo, HpfsFiguresFlagsTimesAndDirectoryBlocks) {
  // A set bit is a free block. The band of 96 sectors holds 24 blocks of four sectors, so three
  // bytes count, with 8 + 4 + 0 bits set. The bit in the fourth byte lies past the band and would
  // make 13 if it were counted.
  uint8_t bitmap[4] = {0xFF, 0x0F, 0x00, 0x80};   // 12 of the first 24 blocks free
  HPFS_INFO_FIGURES figures{};
  figures.functionalVersion = 3;
  figures.sectorCount = 100000;
  figures.badSectorCount = 40;
  figures.freeSectors = 60000;
  figures.lastCheckTime = 951827696;   // 2000-02-29 12:34:56 UTC
  figures.lastOptimisationTime = 0;
  figures.dirBandSectors = 96;
  figures.dirBandStart = 5000;
  figures.dirBandEnd = 5095;
  // The figures only point to the array, so it has to stay alive through every FillHpfsFigures
  // call below.
  figures.dirBandBitmap = bitmap;
  figures.spareDirBlocks = 20;
  figures.spareDirBlocksFree = 15;
  figures.hotFixesUsed = 2;
  figures.hotFixesMax = 100;
  const HpfsFlagsCase flagCases[] = {
      {0x00, 16}, {0x01, 2}, {0x04, 24}, {0x08, 20}, {0x0D, 14},
  };
  for (const HpfsFlagsCase& c : flagCases) {
    figures.spareFlags = c.spare;
    PARTITION_INFO info{};
    FillHpfsFigures(figures, &info);
    EXPECT_EQ(info.hpfs.flags, c.flags) << "spare flags " << int{c.spare};
  }
  PARTITION_INFO info{};
  FillHpfsFigures(figures, &info);
  EXPECT_EQ(info.kindWord, 3);
  EXPECT_EQ(info.hpfs.usedSectors, 100000u - 40 - 60000);
  EXPECT_EQ(info.hpfs.dirBlocks, 24u);
  EXPECT_EQ(info.hpfs.freeDirBlocks, 12u);
  EXPECT_EQ(info.hpfs.spareDirBlocksUsed, 5u);
  // The month counts from 0 and the day from 1, so 29 February 2000 reads 30, 1, 29.
  const KV_TIME_RECORD& t = info.hpfs.lastCheck;
  EXPECT_EQ((std::vector<int>{t.yearsSince1970, t.month, t.day, t.hour, t.minute, t.second,
                              t.zero[0], t.zero[1]}),
            (std::vector<int>{30, 1, 29, 12, 34, 56, 0, 0}));
  // A time of 0 means that it didn't happen and gives an all-zero record, not 1 January 1970,
  // whose day would be 1.
  const KV_TIME_RECORD never{};
  EXPECT_EQ(std::memcmp(&info.hpfs.lastOptimisation, &never, sizeof never), 0);
  // More bad and free sectors than the volume has never wrap round.
  figures.freeSectors = 0xFFFFFFF0u;
  // In 32-bit arithmetic 0xFFFFFFF0 + 40 wraps to 24 and would leave a believable 99976 used
  // sectors, so the result has to be held at 0. `info` still holds 39960 from the call before,
  // which shows that the field is really written.
  FillHpfsFigures(figures, &info);
  EXPECT_EQ(info.hpfs.usedSectors, 0u);
}

// ---- Entries that reach engines not built yet ---------------------------------------------------

struct SeamCase {
  const char* name;
  uint32_t start;
  std::function<KVRET(ApiSession&, KVPARTITION*)> call;
  KVRET result;
};

// Each call answers its code, and the table and the partition stay as they were.
void ExpectAnswerAndNothingWritten(const std::vector<SeamCase>& cases);

TEST(ApiRefusals, MovesAndCopiesThatCannotBeDoneWriteNothing) {
  ExpectAnswerAndNothingWritten({
      {"move onto a start the partition holds already", C,
       [](ApiSession&, KVPARTITION* p) { return enMove(p, 6 * C, 0); }, ERR_NO_CHANGE},
      {"copy while every MBR slot is used", C, [](ApiSession& s, KVPARTITION* p) {
         return enCopyPartition(p, s.FreeAt(0, 5 * C), 0, 0, NO_LETTER);
       },
       ERR_NO_MBR_SLOT},
  });
}

TEST(ApiSeams, EntriesIntoEnginesNotBuiltAnswerAndWriteNothing) {
  ExpectAnswerAndNothingWritten({
      {"convert a FAT32 volume to HPFS, which no engine does", C, [](ApiSession&, KVPARTITION* p) {
         // The class is set by hand in this and the next two cases, because it is what sends the
         // call to a file system's engine, and the test disk has partition tables but no volumes
         // inside them.
         p->fsClass = FS_FAT32;
         CONVERT_TARGET target{FS_HPFS, 0};
         return enConvert(p, &target);
       },
       ERR_NOT_SUPPORTED_FOR_FS},
      {"label an NTFS volume without a boot sector", 4 * C, [](ApiSession&, KVPARTITION* p) {
         p->fsClass = FS_NTFS;
         return enLabel(p, "DATA");
       },
       1500},
      {"check an ext2 volume without a superblock", 3 * C, [](ApiSession&, KVPARTITION* p) {
         p->fsClass = FS_EXT2;
         return enCheck(p, 0);
       },
       ERR_EXT2_BAD_MAGIC},
  });
}

// Returns void because the ASSERT macros require it. A failed ASSERT leaves this helper and skips
// the remaining cases, but not the caller.
void ExpectAnswerAndNothingWritten(const std::vector<SeamCase>& cases) {
  for (const SeamCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApiSession api({FourPrimaries()});
    KVPARTITION* p = api.At(0, c.start);
    ASSERT_NE(p, nullptr);
    // Taken before the call for comparison afterwards. The class is left out, since some cases set
    // it themselves.
    const uint32_t first = p->firstSector, count = p->sectorCount;
    const uint8_t type = p->type;
    api.Disk(0).ClearLogs();
    EXPECT_EQ(c.call(api, p), c.result);
    for (const platform::WrittenSector& w : api.Disk(0).WriteLog()) {
      // Proving a lock rewrites a sector unchanged; nothing else may reach the disk.
      uint8_t now[MBR_SECTOR_SIZE];
      uint32_t error = 0;
      ASSERT_TRUE(api.Disk(0).Read(w.lba, 1, now, error));
      EXPECT_EQ(std::memcmp(now, w.data.data(), MBR_SECTOR_SIZE), 0) << "sector " << w.lba;
    }
    // The same pointer is expected, so the record must not have been replaced by a new one with
    // equal values.
    EXPECT_EQ(api.At(0, c.start), p);
    EXPECT_EQ(p->firstSector, first);
    EXPECT_EQ(p->sectorCount, count);
    EXPECT_EQ(p->type, type);
  }
}

// ---- The revision text -------------------------------------------------------------------------

TEST(ApiRevision, TheTextBetweenTheColonAndTheNextDollar) {
  struct Case {
    const char* keyword;
    // The size given to the function, terminator included. The real buffer is always 32 bytes.
    size_t size;
    const char* expected;
  };
  // The blanks around the number are kept. Without a colon the text is empty, and without a
  // closing dollar it runs to the end of the keyword. With size 4 there is room for three
  // characters and the terminator, so " 10.245 " is cut to " 10".
  const Case cases[] = {
      {"$Revision: 1.4 $", 32, " 1.4 "},
      {"$Revision: 2.17 $ trailing $", 32, " 2.17 "},
      {"$Revision$", 32, ""},
      {"$Revision: 3.1", 32, " 3.1"},
      {"$Revision: 10.245 $", 4, " 10"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    // With 'x' in every byte, a terminator that was not written shows up as a mismatch and can't
    // be hidden by a zero that happened to be there.
    std::memset(buffer, 'x', sizeof buffer);
    GetRevisionNumber(c.keyword, buffer, c.size);
    EXPECT_STREQ(buffer, c.expected) << c.keyword;
  }
}

}  // namespace

}  // namespace kvapi_test
