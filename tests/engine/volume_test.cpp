// The volume base class, the factory and the used and free sector counts of a record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/badsect.h"
#include "engine/kvlib2.h"
#include "engine/mbr_ondisk.h"
#include "engine/state_map.h"
#include "engine/ext2/ext2vol.h"
#include "engine/fat/kvfat.h"
#include "engine/volume.h"
#include "platform/winerror.h"
#include "support/engine_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace volume_test {

namespace {

using kvtest::AddPartition;
using kvtest::DebugCapture;
using kvtest::EngineSession;
using kvtest::MemoryDisk;
using kvtest::OneDisk;

constexpr uint32_t kHeads = 16;
constexpr uint32_t kSectorsPerTrack = 32;
// A cylinder is 16 * 32 = 512 sectors, so the disk of 64 cylinders has 32768 sectors. Records
// below are placed in these units.
constexpr uint32_t kCylinder = kHeads * kSectorsPerTrack;
// Byte offset inside the boot sector of a 32-bit little-endian number, so the field covers bytes
// 0x1C to 0x1F.
constexpr size_t kHiddenSectorsOffset = 0x1C;

// A file system of the test's own on top of the base: it notes the mode every used-map request
// comes with and closes itself first when deleted, as the engines' volumes do.
class ProbeVolume : public VOLUME_BASE {
 public:
  using VOLUME_BASE::VOLUME_BASE;
  // Closing here, not only in the base destructor, matters because virtual calls no longer reach
  // this class once its own destructor has finished. A test that has already called Close() gets a
  // second Close() from here.
  ~ProbeVolume() override { Close(); }
  // The result is the base's own; only the mode is noted on the way. A test can thus tell whether
  // another base method went through this virtual function or around it.
  KVRET GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount, uint32_t mode,
                   uint32_t* extraUnitCount) override {
    modes.push_back(mode);
    return VOLUME_BASE::GetUsedMap(map, unitSectors, unitCount, mode, extraUnitCount);
  }
  // One entry per request in call order, so an unchanged size proves that a request was turned
  // down before it got here.
  std::vector<uint32_t> modes;
};

// A disk of 64 cylinders of 16 x 32 sectors: a primary partition from one track in, and room
// for more records behind it.
class VolumeTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture. The primary record covers sectors 32 to 2047 (32 +
  // 2016 = 2048), which leaves everything from cylinder 4 on for further records.
  void SetUp() override {
    ASSERT_EQ(engine_.startResult(), KV_OK);
    disk_ = GetDiskByIndex(0);
    ASSERT_NE(disk_, nullptr);
    primary_ = Record(kSectorsPerTrack, 4 * kCylinder - kSectorsPerTrack, FS_LINUX_OTHER);
  }

  // The saved count starts equal to the present one. Tests that need the two to differ overwrite
  // saved.sectorCount afterwards.
  KVPARTITION* Record(uint32_t first, uint32_t count, uint8_t fsClass) {
    KVPARTITION* p = AddPartition(disk_, first, count);
    EXPECT_NE(p, nullptr);
    p->fsClass = fsClass;
    p->saved.sectorCount = count;
    return p;
  }
  // Every handle the library has, proving none was left open; closed again at once.
  void ExpectEveryHandleFree() {
    std::vector<KVHANDLE> handles;
    // Opens as many handles as the table can hold, so a single leaked one already makes the last
    // open fail. The record must be valid and unlocked when this is called.
    for (int i = 0; i < KV_MAX_HANDLES; ++i) {
      KVHANDLE h = 0;
      EXPECT_EQ(kvLogOpen(primary_, &h), KV_OK) << "handle " << i;
      handles.push_back(h);
    }
    for (KVHANDLE h : handles) kvLogClose(h);
  }
  platform::Disk& Disk() { return *engine_.driverDisk(0); }

  // The session owns the disk and its records; the two pointers below only borrow from it. Volumes
  // made in a test body end before the fixture does, so their records are still there when they
  // detach.
  EngineSession engine_{OneDisk(MemoryDisk(64 * kCylinder, kHeads, kSectorsPerTrack))};
  KVDISK* disk_ = nullptr;
  KVPARTITION* primary_ = nullptr;
};

TEST_F(VolumeTest, ASecondVolumeForARecordFailsOpenAndLeavesTheFirstAttached) {
  auto first = std::make_unique<VOLUME_BASE>(primary_);
  EXPECT_TRUE(first->IsValid());
  EXPECT_EQ(first->Open(), KV_OK);
  EXPECT_EQ(primary_->volume, first.get());

  {
    // A constructor cannot return an error, so the refused volume stays without a record and keeps
    // the reason for Open() to report. The inner scope destroys it before the first volume's
    // attachment is checked again.
    VOLUME_BASE second(primary_);
    EXPECT_FALSE(second.IsValid());
    EXPECT_EQ(second.Partition(), nullptr);
    EXPECT_EQ(second.Open(), ERR_VOLUME_IN_USE);
  }
  EXPECT_EQ(primary_->volume, first.get()) << "the second volume's end must not detach the first";

  VOLUME_BASE* made = nullptr;
  // The factory meets the same refusal but reports it directly and leaves the result null. The
  // null second argument shows that a caller may do without the flags.
  EXPECT_EQ(kvCreateVolume(primary_, nullptr, &made), ERR_VOLUME_IN_USE);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(primary_->volume, first.get());

  // Destroying the owner clears the record's volume pointer, and this is what lets the next
  // kvCreateVolume succeed.
  first.reset();
  EXPECT_EQ(primary_->volume, nullptr);
  ASSERT_EQ(kvCreateVolume(primary_, nullptr, &made), KV_OK);
  EXPECT_EQ(primary_->volume, made);
  // The caller owns what the factory returns; deleting it through the base pointer detaches it as
  // well.
  delete made;
  EXPECT_EQ(primary_->volume, nullptr);
  ExpectEveryHandleFree();
}

TEST_F(VolumeTest, AClosedVolumeNoLongerOwnsItsRecord) {
  auto closed = std::make_unique<ProbeVolume>(primary_);
  STATE_MAP* map = nullptr;
  uint32_t unitSectors = 0, units = 0;
  // A map is requested first so that Close() has one to drop; afterwards UsedMap() must be null
  // although the object still exists.
  ASSERT_EQ(closed->GetUsedMap(&map, &unitSectors, &units, 0, nullptr), KV_OK);
  ASSERT_EQ(closed->Close(), KV_OK);
  EXPECT_EQ(closed->UsedMap(), nullptr);
  EXPECT_EQ(primary_->volume, nullptr);

  VOLUME_BASE next(primary_);
  EXPECT_EQ(next.Open(), KV_OK);
  // The destructor closes a second time, when the record already belongs to the next volume.
  // Clearing the record's pointer without checking the owner would detach that one.
  closed.reset();
  EXPECT_EQ(primary_->volume, &next) << "deleting the closed volume must leave the next one";
}

TEST_F(VolumeTest, TheBaseUsedMapMarksEveryUnitUsed) {
  struct Case {
    const char* name;
    uint8_t fsClass;
    uint32_t savedSize;
    uint32_t units;
  };
  // The record has 2016 sectors at present, so unit counts such as 5000 or 101 can only come from
  // the saved size.
  const Case cases[] = {
      {"unformatted: one unit per saved sector (its contents are not known)", FS_UNFORMATTED,
       5000, 5000},
      {"unrecognised: one unit per saved sector", FS_LINUX_OTHER, 1000, 1000},
      {"a multiple of 32 units keeps a spare word", FS_LINUX_OTHER, 64, 64},
      {"the saved size, not the present one", FS_XENIX, 96 + 5, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_->fsClass = c.fsClass;
    primary_->saved.sectorCount = c.savedSize;
    VOLUME_BASE volume(primary_);
    for (int call = 0; call < 2; ++call) {   // the second map replaces the first
      STATE_MAP* map = nullptr;
      uint32_t unitSectors = 0, units = 0, extra = 0;
      ASSERT_EQ(volume.GetUsedMap(&map, &unitSectors, &units, 0, &extra), KV_OK);
      ASSERT_NE(map, nullptr);
      // The map handed out is the one the volume keeps, so the caller does not delete it, and a
      // pointer from an earlier call is not to be used after the next request.
      EXPECT_EQ(map, volume.UsedMap());
      EXPECT_EQ(unitSectors, 1u);
      EXPECT_EQ(units, c.units);
      EXPECT_EQ(extra, c.units);
      // The word count is the quotient plus one, not a rounded-up division: 101 units give 3 + 1 =
      // 4 words, and 64 units give 2 + 1 = 3, the last one spare. The bits past the last unit are
      // set too, as the loop below compares whole words.
      ASSERT_EQ(map->WordCount(), c.units / 32 + 1);
      for (uint32_t w = 0; w < map->WordCount(); ++w)
        EXPECT_EQ(map->Words()[w], 0xFFFFFFFFu) << "word " << w;
    }
  }
}

TEST_F(VolumeTest, TheBaseTargetMapIsFullUnlessTheTargetHasABadSector) {
  primary_->saved.sectorCount = 300;
  KVPARTITION* target = Record(8 * kCylinder, 4 * kCylinder, FS_FREE);
  ProbeVolume volume(primary_);
  STATE_MAP* map = nullptr;
  uint32_t unitSectors = 0, units = 0;

  BAD_SECT_LIST none;
  ASSERT_EQ(volume.GetUsedMapForTarget(&map, &none, target, &unitSectors, &units), KV_OK);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(units, 300u);
  // Both ends of the range are included: units 0 to 299 make 300.
  EXPECT_EQ(map->CountSet(0, 299, STATE_MAP_COUNT_ALL), 300u);
  EXPECT_EQ(volume.modes, (std::vector<uint32_t>{USED_MAP_MODE_TARGET}))
      << "the target map comes from the class's own GetUsedMap";

  BAD_SECT_LIST one;
  // 299 is the highest unit number of a 300-unit map, so the refusal is tried at the very end of
  // the range.
  ASSERT_EQ(one.Add(299), KV_OK);
  EXPECT_EQ(volume.GetUsedMapForTarget(&map, &one, target, &unitSectors, &units),
            ERR_BAD_SECTOR_IN_AREA);
  // The pointer still held the first map, so null shows that the failing call resets it. The mode
  // list keeps its single entry because the refusal comes before GetUsedMap is asked.
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(volume.modes.size(), 1u);
}

TEST_F(VolumeTest, TheFactoryMakesTheVolumeOfTheClassOrAnswersNotSupported) {
  struct Case {
    const char* name;
    uint8_t fsClass;
    KVRET expected;
    bool unrecognised;
  };
  // Each row uses the same blank partition, so the answers differ by file system class alone.
  const Case cases[] = {
      {"unformatted", FS_UNFORMATTED, KV_OK, false},
      {"other Linux", FS_LINUX_OTHER, KV_OK, true},
      {"unknown", FS_UNKNOWN, KV_OK, true},
      {"boot manager", FS_BOOT_MANAGER, KV_OK, true},
      {"FAT on a blank partition: no boot sector", FS_FAT, ERR_FAT_BOOT_SECTOR, false},
      {"FAT32 on a blank partition: no boot sector", FS_FAT32, ERR_FAT_BOOT_SECTOR, false},
      {"NTFS on a partition nobody locked", FS_NTFS, ERR_LOCK_VIOLATION, false},
      {"HPFS on a blank partition: no boot sector", FS_HPFS, ERR_FAT_BOOT_SECTOR, false},
      {"ext2 on a blank partition: no superblock", FS_EXT2, ERR_EXT2_BAD_MAGIC, false},
      {"Linux swap on a blank partition: no signature", FS_LINUX_SWAP, ERR_FAT_BOOT_SECTOR,
       false},
  };
  // A bit set before the call. The factory may add its own flag but must keep this one, so
  // assigning instead of or-ing would fail the test.
  constexpr uint32_t kCallersFlag = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_->fsClass = c.fsClass;
    uint32_t flags = kCallersFlag;
    // Starts as a non-null dummy, so a null after a failure proves that the factory wrote it. The
    // dummy must not be dereferenced, which is why the result is checked with ASSERT.
    VOLUME_BASE* volume = reinterpret_cast<VOLUME_BASE*>(1);
    ASSERT_EQ(kvCreateVolume(primary_, &flags, &volume), c.expected);
    EXPECT_EQ(flags, kCallersFlag | (c.unrecognised ? VOLUME_FLAG_UNRECOGNISED : 0));
    if (c.expected != KV_OK) {
      EXPECT_EQ(volume, nullptr);
      // A failed volume that stayed attached would also turn the following rows into
      // ERR_VOLUME_IN_USE, as they share the record.
      EXPECT_EQ(primary_->volume, nullptr) << "nothing stays attached";
      continue;
    }
    ASSERT_NE(volume, nullptr);
    // typeid of the dereferenced pointer gives the dynamic type, so this excludes a derived class,
    // which a cast would let through.
    EXPECT_EQ(typeid(*volume), typeid(VOLUME_BASE));
    EXPECT_EQ(volume->Partition(), primary_);
    EXPECT_EQ(primary_->volume, volume);
    char label[VOLUME_LABEL_BUFFER];
    // Filled with a non-zero letter so that the empty label can only come from a terminator
    // written by GetVolumeLabel.
    std::memset(label, 'x', sizeof label);
    EXPECT_EQ(volume->GetVolumeLabel(label), KV_OK);
    EXPECT_STREQ(label, "");
    delete volume;
    EXPECT_EQ(primary_->volume, nullptr);
  }
  ExpectEveryHandleFree();
}

TEST_F(VolumeTest, AttachRebindsTheVolumeAndItsHandle) {
  KVPARTITION* destination = Record(8 * kCylinder, 4 * kCylinder, FS_LINUX_OTHER);
  auto volume = std::make_unique<VOLUME_BASE>(primary_);
  ASSERT_EQ(volume->Lock(), KV_OK);
  EXPECT_TRUE(volume->IsLocked());

  ASSERT_EQ(volume->Attach(destination), KV_OK);
  EXPECT_EQ(volume->Partition(), destination);
  EXPECT_EQ(destination->volume, volume.get());
  EXPECT_EQ(primary_->volume, nullptr);
  EXPECT_FALSE(volume->IsLocked()) << "the lock belonged to the old record";
  KVPARTITION* behind = nullptr;
  // The handle must follow the record: reads through the old one would still reach the former
  // partition.
  ASSERT_EQ(kvLogGetPartition(volume->Handle(), &behind), KV_OK);
  EXPECT_EQ(behind, destination);

  // Rebinding to the record already held is not refused as in use. With twice as many rounds as
  // there are handles, one lost per Attach would use up the table and show in the final check.
  for (int i = 0; i < 2 * KV_MAX_HANDLES; ++i) ASSERT_EQ(volume->Attach(destination), KV_OK);
  // A null record is an error, yet the volume still lets go of the one it had.
  EXPECT_EQ(volume->Attach(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(destination->volume, nullptr);
  volume.reset();
  // The lock was taken on the old record, and the check below opens its handles on that record, so
  // the flag is cleared first.
  primary_->flags &= ~PART_LOCKED;
  ExpectEveryHandleFree();
}

TEST_F(VolumeTest, UnlockReleasesOnlyALockTheVolumeHolds) {
  VOLUME_BASE volume(primary_);
  EXPECT_EQ(volume.Unlock(0), KV_OK) << "nothing held, nothing to release";
  ASSERT_EQ(volume.Lock(), KV_OK);
  EXPECT_TRUE(primary_->flags & PART_LOCKED);
  // Locks are not counted: the second request fails without disturbing the first, and a single
  // Unlock then releases the record.
  EXPECT_EQ(volume.Lock(), ERR_ALREADY_LOCKED);
  EXPECT_TRUE(volume.IsLocked());
  EXPECT_EQ(volume.Unlock(0), KV_OK);
  EXPECT_FALSE(volume.IsLocked());
  EXPECT_FALSE(primary_->flags & PART_LOCKED);
  EXPECT_EQ(volume.Unlock(0), KV_OK);
}

TEST_F(VolumeTest, HiddenSectorsAreTheStartOrForALogicalPartitionOneTrack) {
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t flags;
    uint8_t fsClass;
    uint32_t expected;   // the field afterwards
  };
  constexpr uint32_t kUntouched = 0xA5A5A5A5u;
  // The primary at sector 16 * 512 = 8192 expects 8192. The logical one starts at 8224 but expects
  // 32, the distance from its own partition table one track ahead. The container has no boot
  // sector of its own to update, so the filler must survive.
  const Case cases[] = {
      {"primary", 16 * kCylinder, 0, FS_LINUX_OTHER, 16 * kCylinder},
      {"logical", 16 * kCylinder + kSectorsPerTrack, PART_LOGICAL, FS_LINUX_OTHER,
       kSectorsPerTrack},
      {"extended container", 16 * kCylinder, 0, FS_EXTENDED, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVPARTITION* p = Record(c.first, 4 * kCylinder, c.fsClass);
    p->flags |= c.flags;
    std::vector<uint8_t> before(512);
    // 13 is odd, so the bytes run through all 256 values before repeating; neighbouring bytes
    // differ, and a write at a wrong offset shows up.
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 13 + 1);
    PutLe32(before.data() + kHiddenSectorsOffset, kUntouched);
    ASSERT_EQ(kvPhysWrite(disk_, c.first, before.data(), 1), KV_OK);

    {
      VOLUME_BASE volume(p);
      EXPECT_EQ(volume.SetHiddenSectors(), KV_OK);
    }
    std::vector<uint8_t> after(512);
    ASSERT_EQ(kvPhysRead(disk_, c.first, after.data(), 1), KV_OK);
    EXPECT_EQ(GetLe32(after.data() + kHiddenSectorsOffset), c.expected);
    // Puts the filler back into the copy just read, so that one comparison covers the other 508
    // bytes of the sector.
    PutLe32(after.data() + kHiddenSectorsOffset, kUntouched);
    EXPECT_EQ(after, before) << "only the hidden-sectors field changes";
    p->fsClass = FS_FREE;   // out of the next case's way
    // All three cases start in cylinder 16, so a record left valid would overlap the next one.
    p->flags &= ~PART_VALID;
  }
}

TEST_F(VolumeTest, HiddenSectorsPassDiskErrorsOn) {
  VOLUME_BASE volume(primary_);
  Disk().Faults().badRead[primary_->firstSector] = platform::kErrorReadFault;
  // Cleared after the volume is made, so the log holds only what SetHiddenSectors writes. A failed
  // read must stop it before the write, or a sector of unknown contents would reach the disk.
  Disk().ClearLogs();
  EXPECT_EQ(volume.SetHiddenSectors(), ERR_READ_FAULT);
  EXPECT_TRUE(Disk().WriteLog().empty());

  // The read has to work again, otherwise the call would stop there and never meet the write
  // fault.
  Disk().Faults().badRead.clear();
  Disk().Faults().badWrite[primary_->firstSector] = platform::kErrorNotReady;
  EXPECT_EQ(volume.SetHiddenSectors(), ERR_NOT_READY);
}

TEST_F(VolumeTest, AHandleThatCouldNotBeOpenedShowsAtTheFirstRead) {
  std::vector<KVHANDLE> taken(KV_MAX_HANDLES);
  // Uses up every handle, so the volume made below gets none. Its record is free, however, and it
  // attaches normally, which is why Open() still answers KV_OK.
  for (KVHANDLE& h : taken) ASSERT_EQ(kvLogOpen(primary_, &h), KV_OK);
  KVPARTITION* other = Record(16 * kCylinder, 4 * kCylinder, FS_LINUX_OTHER);
  {
    VOLUME_BASE volume(other);
    EXPECT_EQ(volume.Open(), KV_OK) << "the failed open is not reported at construction";
    EXPECT_EQ(volume.Handle(), VOLUME_NO_HANDLE);
    EXPECT_EQ(volume.SetHiddenSectors(), ERR_BAD_HANDLE);
  }
  for (KVHANDLE h : taken) kvLogClose(h);
}

TEST_F(VolumeTest, UsageCountsComeFromTheFileSystemOfTheClass) {
  struct Case {
    const char* name;
    uint8_t fsClass;
    KVRET expected;
    uint32_t freeSectors, usedSectors, fileCount;
    bool unreadable;
  };
  constexpr uint32_t kSize = 4 * kCylinder - kSectorsPerTrack;
  // Values that no successful row produces for the sector counts, so a row whose counts must stay
  // can be told from one that was recomputed.
  constexpr uint32_t kOldUsed = 111, kOldFree = 222, kOldFiles = 1;
  // The size is 2048 - 32 = 2016 sectors, so swap has 8 used and 2008 free. Failures come in two
  // kinds: some leave the old counts alone, others set PART_UNREADABLE and count the whole
  // partition as used.
  const Case cases[] = {
      {"unformatted: all free", FS_UNFORMATTED, KV_OK, kSize, 0, kOldFiles, false},
      {"Linux swap: all but the header page", FS_LINUX_SWAP, KV_OK, kSize - 8, 8, 0, false},
      {"FAT without a boot sector: the counts stay", FS_FAT, ERR_FAT_BOOT_SECTOR, kOldFree,
       kOldUsed, kOldFiles, false},
      {"FAT32 without a boot sector: the counts stay", FS_FAT32, ERR_FAT_BOOT_SECTOR, kOldFree,
       kOldUsed, kOldFiles, false},
      {"NTFS without a boot sector: unreadable", FS_NTFS, 1500, 0, kSize, kOldFiles, true},
      {"HPFS without a boot sector: the counts stay", FS_HPFS, ERR_FAT_BOOT_SECTOR, kOldFree,
       kOldUsed, kOldFiles, false},
      {"ext2 without a superblock: unreadable", FS_EXT2, ERR_EXT2_BAD_MAGIC, 0, kSize,
       kOldFiles, true},
      {"unknown: the counts stay", FS_LINUX_OTHER, ERR_UNKNOWN_FS, kOldFree, kOldUsed, kOldFiles,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_->fsClass = c.fsClass;
    // The rows share one record, and the flag set by an unreadable one would otherwise carry over.
    primary_->flags &= ~PART_UNREADABLE;
    primary_->usedSectors = kOldUsed;
    primary_->freeSectors = kOldFree;
    primary_->fileCount = kOldFiles;
    EXPECT_EQ(kvGetPartitionUsage(primary_), c.expected);
    EXPECT_EQ(primary_->freeSectors, c.freeSectors);
    EXPECT_EQ(primary_->usedSectors, c.usedSectors);
    EXPECT_EQ(primary_->fileCount, c.fileCount);
    EXPECT_EQ((primary_->flags & PART_UNREADABLE) != 0, c.unreadable);
  }
  ExpectEveryHandleFree();

  primary_->flags &= ~(PART_VALID | PART_UNREADABLE);
  // This class succeeded above without any file system on the disk, so the error here comes from
  // the invalid record alone. It must not mark the partition unreadable.
  primary_->fsClass = FS_UNFORMATTED;
  EXPECT_EQ(kvGetPartitionUsage(primary_), ERR_BAD_ARGUMENT) << "no handle on an invalid record";
  EXPECT_FALSE(primary_->flags & PART_UNREADABLE);
}

TEST(HpfsReserve, OneFiftiethOfTheVolumeAtMost4096Sectors) {
  // The division drops the remainder: 204799 / 50 = 4095 and 49 / 50 = 0. The cap is reached
  // exactly at 204800 / 50 = 4096, and the largest 32-bit total checks that nothing overflows.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {1000000, 4096}, {100000, 2000}, {204800, 4096}, {204799, 4095}, {49, 0},
      {0xFFFFFFFFu, 4096},
  };
  for (auto [total, reserve] : cases) EXPECT_EQ(HpfsReservedSectors(total), reserve) << total;
}

}  // namespace

}  // namespace volume_test
