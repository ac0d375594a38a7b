// Disks whose sector 0 is not the table it seems to be, and tables that reach beyond the disk,
// on images made by sfdisk, mkfs.fat and mtools:
// - with IPE, a primary entry that runs past the disk end stays; nothing is created over it;
// - a disk without a table whose sector 0 is a FAT boot sector is one volume, never edited,
//   with or without IPE, also when its boot code holds bytes that look like entries;
// - a disk whose MBR counts in 4096-byte sectors is recognised, and every write is refused.
// Every refusal leaves the image byte-identical (sha256).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvpart.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "move_disk.h"
#include "sfdisk_image.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace table_guard_test {

namespace {

using kvtest::Quote;
using sfdiskimage::MustRun;
using sfdiskimage::N;
using sfdiskimage::RangeHash;

constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 ";

KVPARTITION* FirstFree() {
  return FindPartition(GetDiskByIndex(0)->firstPartition, 0, 0, FIND_NO_RANGE | FIND_FREE);
}

// A few table edits on a record that must all be refused: none writes a sector.
void RunRefusedEdits(const std::string& image, uint32_t start, const std::string& switches) {
  movedisk::Session engine(kvtest::ImageDisks({image}), switches);
  engine.Disk().ClearLogs();
  KVPARTITION* p = movedisk::Session::At(start);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->flags & AVAIL_MASK & ~AVAIL_INFO, 0u) << "offers nothing but information";
  EXPECT_EQ(FirstFree(), nullptr) << "no free space is offered";
  const std::vector<std::pair<const char*, std::function<KVRET()>>> edits = {
      {"hide", [&] { return enHide(movedisk::Session::At(start), 0); }},
      {"set type", [&] { return kvSetPartitionType(movedisk::Session::At(start), 0x0B, FS_FAT32); }},
      {"set active", [&] { return enSetActive(movedisk::Session::At(start)); }},
      {"resize", [&] { return kvSetPartitionSize(movedisk::Session::At(start), 1000); }},
      {"create", [&] {
         KVPARTITION* made = nullptr;
         return kvCreatePartition(GetDiskByIndex(0), 0x06, 100000, 2000, 1, &made);
       }},
      {"format", [&] { return enFormat(movedisk::Session::At(start), FS_FAT32, nullptr, 0); }},
      {"delete", [&] { return enDelete(movedisk::Session::At(start)); }},
  };
  for (const auto& [name, edit] : edits) {
    EXPECT_NE(edit(), KV_OK) << name;
    EXPECT_NE(movedisk::Session::At(start), nullptr) << name;
    EXPECT_TRUE(engine.Disk().WriteLog().empty()) << name << " wrote to the disk";
  }
}

// The edits of RunRefusedEdits leave the image byte-identical.
void ExpectEveryEditRefused(const std::string& image, uint32_t start,
                            const std::string& switches = "/IPE /MUP") {
  const std::string before = kvtest::Sha256(image);
  RunRefusedEdits(image, start, switches);
  EXPECT_EQ(kvtest::Sha256(image), before);
}

// Writes `bytes` at `offset` of sector 0 and of sector 6 (a FAT32 volume's backup boot sector).
void PutInBootSectors(const std::string& image, size_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  for (const uint32_t sector : {0u, 6u}) {
    file.seekp(sector * 512 + offset);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(file.good());
}

TEST(TableGuard, AnEntryPastTheDiskEndStaysWithIpeAndNothingIsCreatedOverIt) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  // Partitioned as a 64 MiB disk, then cut to 48 MiB: the second partition runs past the end.
  sfdiskimage::Make(image, 131072,
                    "start=2048, size=16384, type=83\nstart=65536, size=65536, type=83\n");
  sfdiskimage::FillRandom(image, 65536, 32768);
  MustRun("truncate -s " + N(uint64_t{98304} * 512) + " " + Quote(image));
  const std::string tail = RangeHash(image, 65536, 32768);
  uint32_t created = 0;
  {
    movedisk::Session engine(kvtest::ImageDisks({image}), "/IPE /MUP");
    KVPARTITION* past = movedisk::Session::At(65536);
    ASSERT_NE(past, nullptr) << "the entry stays";
    EXPECT_EQ(past->sectorCount, 65536u);
    EXPECT_GE(GetDiskByIndex(0)->totalSectors, 131072u) << "the disk as large as it needs";
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next) {
      if (p->fsClass == FS_FREE) {
        EXPECT_LE(uint64_t{p->firstSector} + p->sectorCount, 65536u);
      }
    }
    // Nothing is created over it, and a create beside it takes another slot.
    KVPARTITION* made = nullptr;
    EXPECT_EQ(kvCreatePartition(GetDiskByIndex(0), 0x83, 70000, 2000, 1, &made), ERR_OVERLAP);
    KVPARTITION* space = FirstFree();
    ASSERT_NE(space, nullptr);
    const uint32_t first = space->firstSector;
    ASSERT_EQ(enCreate(space, FS_UNFORMATTED, nullptr, space->sectorCount, first, 0, NO_LETTER),
              KV_OK);
    created = movedisk::Session::At(first) != nullptr ? first : 0;
  }
  ASSERT_NE(created, 0u);
  const std::vector<std::string> table = sfdiskimage::Partitions(image);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0], "2048,16384,83");
  EXPECT_EQ(table[1], "65536,65536,83") << "its entry is untouched";
  EXPECT_EQ(table[2].substr(0, N(created).size() + 1), N(created) + ",");
  EXPECT_EQ(RangeHash(image, 65536, 32768), tail);
}

TEST(TableGuard, AWholeDiskFatVolumeIsOneVolumeThatNoTableEditTouches) {
  // Boot code may hold anything where a table's entries would be: the second volume's holds
  // two plausible entries (at 63 and 100063, one of them active) in both boot sectors.
  const std::vector<uint8_t> entries = {
      0x80, 1, 1, 0, 0x06, 0xFE, 0xFF, 0xFF, 63, 0, 0, 0, 0xA0, 0x86, 0x01, 0x00,
      0x00, 1, 1, 0, 0x06, 0xFE, 0xFF, 0xFF, 0xDF, 0x86, 0x01, 0x00, 0x60, 0xEA, 0x00, 0x00};
  struct Case {
    const char* name;
    const char* mkfs;
    uint32_t sectors;
    uint8_t fsClass;
    std::vector<uint8_t> bootCode;   // written at 0x1BE
  };
  const Case cases[] = {
      {"FAT16, zeros at 0x1BE", "mkfs.fat -F 16 -C", 65536, FS_FAT, {}},
      {"FAT32, entries at 0x1BE", "mkfs.fat -F 32 -C", 262144, FS_FAT32, entries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = dir / "disk.img";
    MustRun(std::string(c.mkfs) + " " + Quote(image) + " " + N(c.sectors / 2));
    MustRun("head -c 100000 /dev/urandom > " + Quote(dir / "DATA.BIN") + " && " + kMtools +
            "mcopy -i " + Quote(image) + " " + Quote(dir / "DATA.BIN") + " ::DATA.BIN");
    if (!c.bootCode.empty()) PutInBootSectors(image, 0x1BE, c.bootCode);
    std::string out;
    ASSERT_EQ(kvtest::Run("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
    for (const char* switches : {"/MUP", "/IPE /MUP"}) {
      SCOPED_TRACE(switches);
      {
        movedisk::Session engine(kvtest::ImageDisks({image}), switches);
        const KVDISK* disk = GetDiskByIndex(0);
        ASSERT_NE(disk->firstPartition, nullptr);
        const KVPARTITION* volume = disk->firstPartition;
        EXPECT_EQ(volume->next, nullptr) << "one record";
        EXPECT_EQ(volume->firstSector, 0u);
        EXPECT_EQ(volume->sectorCount, c.sectors);
        EXPECT_EQ(volume->fsClass, c.fsClass);
        EXPECT_NE(disk->flags & DISK_WHOLE_VOLUME, 0u);
      }
      ExpectEveryEditRefused(image, 0, switches);
    }
    EXPECT_EQ(kvtest::Run("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
    EXPECT_EQ(kvtest::Run(std::string(kMtools) + "mtype -i " + Quote(image) +
                              " ::DATA.BIN | cmp - " + Quote(dir / "DATA.BIN"),
                          &out),
              0);
  }
}

TEST(TableGuard, A4knDiskIsRecognisedAndEveryWriteIsRefused) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  const std::string volume = dir / "volume.img";
  // The MBR counts in 4096-byte sectors: the partition lies at 256 x 4096 bytes, 8192 of them.
  sfdiskimage::Make(image, 131072, "start=256, size=8192, type=6\n");
  MustRun("mkfs.fat -S 4096 -F 16 -s 1 -C " + Quote(volume) + " 32768 && head -c 50000 "
          "/dev/urandom > " + Quote(dir / "DATA.BIN") + " && " + kMtools + "mcopy -i " +
          Quote(volume) + " " + Quote(dir / "DATA.BIN") + " ::DATA.BIN && dd if=" +
          Quote(volume) + " of=" + Quote(image) + " bs=4096 seek=256 conv=notrunc status=none");
  for (const char* switches : {"/MUP", "/IPE /MUP"}) {
    SCOPED_TRACE(switches);
    kvtest::DebugCapture log;
    movedisk::Session engine(kvtest::ImageDisks({image}), switches);
    EXPECT_NE(GetDiskByIndex(0)->flags & DISK_READ_ONLY, 0u);
    EXPECT_NE(log.text().find("counts in 4096-byte sectors"), std::string::npos);
  }
  {
    // With IPE the partition shows where it lies, in 512-byte sectors, as the FAT volume it is.
    movedisk::Session engine(kvtest::ImageDisks({image}), "/IPE /MUP");
    const KVPARTITION* p = movedisk::Session::At(256 * 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sectorCount, 8192u * 8);
    EXPECT_EQ(p->fsClass, FS_FAT);
    EXPECT_EQ(p->bytesPerSector, 4096);
  }
  ExpectEveryEditRefused(image, 256 * 8);
  {
    const std::string before = kvtest::Sha256(image);
    movedisk::Session engine(kvtest::ImageDisks({image}), "/IPE /MUP");
    EXPECT_EQ(enHide(movedisk::Session::At(256 * 8), 0), ERR_DRIVE_READ_ONLY);
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
  std::string out;
  MustRun("dd if=" + Quote(image) + " of=" + Quote(volume) +
          " bs=4096 skip=256 count=8192 status=none");
  EXPECT_EQ(kvtest::Run("fsck.fat -n " + Quote(volume) + " 2>&1", &out), 0) << out;
}

}  // namespace

}  // namespace table_guard_test
