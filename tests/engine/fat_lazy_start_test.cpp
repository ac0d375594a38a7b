// The engine start shows the used and free sectors of every FAT partition without decoding
// its FAT: each FAT is read once, from disk, however many figures the start asks of it, and a
// count kept for the start never outlives a write or the start itself.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/kvlib2.h"
#include "fat_images.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fat_lazy_start_test {

namespace {

using kvtest::Quote;

constexpr uint32_t C = 255 * 63;   // sectors per cylinder
constexpr uint32_t kFat32EntryBytes = 4;

// An image backend that counts how often each sector is read.
class CountingBackend : public platform::DiskBackend {
 public:
  CountingBackend(std::unique_ptr<platform::DiskBackend> inner, std::vector<uint32_t>* reads)
      : inner_(std::move(inner)), reads_(reads) {
    reads_->assign(inner_->SectorCount(), 0);
  }
  uint64_t SectorCount() const override { return inner_->SectorCount(); }
  bool Writable() const override { return inner_->Writable(); }
  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) override {
    for (uint64_t s = lba; s < lba + count && s < reads_->size(); ++s) ++(*reads_)[s];
    return inner_->Read(lba, count, buffer, error);
  }
  bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) override {
    return inner_->Write(lba, count, buffer, error);
  }
  std::string Describe() const override { return inner_->Describe(); }

 private:
  std::unique_ptr<platform::DiskBackend> inner_;
  std::vector<uint32_t>* reads_;
};

struct Volume {
  const char* name;
  uint32_t first;
  uint32_t count;
  const char* type;
  const char* mkfs;
  bool files;
};

// FAT12, FAT16 over two count pieces and FAT32 over five (the count reads 96 KiB at a time),
// the larger two holding files.
const Volume kVolumes[] = {
    {"fat12", 63, C - 63, "1", "-F 12 -s 8", false},
    {"fat16", C, 3 * C, "6", "-F 16 -s 1", true},
    {"fat32", 4 * C, 8 * C, "c", "-F 32 -s 1", true},
};

// A disk holding kVolumes, made by sfdisk, mkfs.fat and mcopy.
class FatStartDisk {
 public:
  FatStartDisk() : path_(dir_ / "disk.img") {
    kvtest::MakeSparseImage(path_, 13 * C);
    std::string script;
    for (const Volume& v : kVolumes)
      script += "start=" + std::to_string(v.first) + ", size=" + std::to_string(v.count) +
                ", type=" + v.type + "\n";
    kvtest::Sfdisk(path_, script);
    const std::string data = dir_ / "data.bin";
    kvtest::Run("head -c 700000 /dev/urandom > " + Quote(data));
    for (const Volume& v : kVolumes) {
      std::string out;
      const std::string offset = std::to_string(v.first);
      EXPECT_EQ(kvtest::Run("mkfs.fat --invariant " + std::string(v.mkfs) + " -h " + offset +
                                " --offset " + offset + " " + Quote(path_) + " " +
                                std::to_string(v.count / 2) + " 2>&1",
                            &out),
                0)
          << v.name << out;
      if (v.files) {
        EXPECT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(path_) + "@@" +
                                  std::to_string(uint64_t{v.first} * 512) + " " + Quote(data) +
                                  " ::/A.BIN 2>&1",
                              &out),
                  0)
            << v.name << out;
      }
    }
  }
  void Start() {
    std::string error;
    auto image = platform::OpenImageFile(path_, false, error);
    ASSERT_NE(image, nullptr) << error;
    std::vector<std::unique_ptr<platform::Disk>> disks;
    disks.push_back(std::make_unique<platform::Disk>(
        std::make_unique<CountingBackend>(std::move(image), &reads_),
        platform::DiskGeometry{0, 255, 63}));
    session_ = std::make_unique<kvtest::EngineSession>(std::move(disks));
    ASSERT_EQ(session_->startResult(), KV_OK);
  }
  KVPARTITION* At(uint32_t first) {
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == first) return p;
    return nullptr;
  }
  const std::vector<uint32_t>& Reads() const { return reads_; }
  const std::string& Path() const { return path_; }

 private:
  kvtest::TempDir dir_;
  std::string path_;
  std::vector<uint32_t> reads_;
  std::unique_ptr<kvtest::EngineSession> session_;
};

// What the start shows of a partition, from fsck.fat: free := total - (clusters in use x
// sectors per cluster + first data sector).
uint32_t FsckFree(const std::string& image, const Volume& v, fatimages::FsckFigures* f) {
  *f = fatimages::Fsck(image, uint64_t{v.first} * 512, uint64_t{v.count} * 512);
  return f->totalSectors - (f->usedClusters * (f->clusterBytes / 512) + f->firstDataSector);
}

TEST(FatLazyStart, TheStartReadsEachFatOnceAndShowsWhatFsckFatCounts) {
  FatStartDisk disk;
  disk.Start();
  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.name);
    fatimages::FsckFigures f;
    const uint32_t expectedFree = FsckFree(disk.Path(), v, &f);
    ASSERT_EQ(f.exitCode, 0) << f.text;
    KVPARTITION* p = disk.At(v.first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags & PART_UNREADABLE, 0u);
    EXPECT_EQ(p->freeSectors, expectedFree);
    EXPECT_EQ(p->usedSectors, p->sectorCount - expectedFree);
    if (v.files) {
      EXPECT_GT(f.usedClusters, 100u);
    }

    // The sectors of the first FAT that hold entries 0 .. last cluster: each read once; the
    // second FAT is not read at all.
    const uint32_t fatStart = v.first + f.reservedSectors;
    const uint64_t entryBytes = (uint64_t{f.clusters} + 2) * f.fatBits / 8;
    const uint32_t held = static_cast<uint32_t>((entryBytes + 511) / 512);
    for (uint32_t s = 0; s < f.sectorsPerFat; ++s) {
      const uint32_t reads = disk.Reads()[fatStart + s];
      if (s < held) {
        ASSERT_EQ(reads, 1u) << "first FAT sector " << s;
      } else {
        ASSERT_LE(reads, 1u) << "first FAT sector " << s;
      }
      ASSERT_EQ(disk.Reads()[fatStart + f.sectorsPerFat + s], 0u) << "second FAT sector " << s;
    }
  }
}

// Counts kept as during the start, for the life of the object.
struct KeepingUsageCounts {
  KeepingUsageCounts() { FatKeepUsageCounts(true); }
  ~KeepingUsageCounts() { FatKeepUsageCounts(false); }
};

// Marks a free cluster of the FAT32 volume in use in both FATs: through the engine's partition
// handle, or by writing the image file behind the engine's back.
void MarkThroughTheEngine(KVPARTITION* p, uint32_t fatSector, uint32_t at, const std::string&) {
  KVHANDLE handle = 0;
  ASSERT_EQ(kvLogOpen(p, &handle), KV_OK);
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(kvLogReadFs(handle, fatSector, sector.data(), 1), KV_OK);
  const uint32_t eoc = 0x0FFFFFFF;
  std::memcpy(sector.data() + at, &eoc, sizeof eoc);
  EXPECT_EQ(kvLogWriteFs(handle, fatSector, sector.data(), 1), KV_OK);
  kvLogClose(handle);
}
void MarkBehindTheEnginesBack(KVPARTITION* p, uint32_t fatSector, uint32_t at,
                              const std::string& image) {
  std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>((uint64_t{p->firstSector} + fatSector) * 512 + at));
  const char eoc[kFat32EntryBytes] = {'\xFF', '\xFF', '\xFF', '\x0F'};
  file.write(eoc, sizeof eoc);
  ASSERT_TRUE(file.good());
}

TEST(FatLazyStart, AKeptCountIsDroppedByAnyWriteAndWhenKeepingStops) {
  struct Case {
    const char* name;
    void (*mark)(KVPARTITION*, uint32_t, uint32_t, const std::string&);
    bool stopKeeping;   // keeping is switched off after the change, before the second count
  };
  const Case cases[] = {
      {"a FAT sector written through the engine", MarkThroughTheEngine, false},
      {"a FAT sector changed outside, keeping then switched off", MarkBehindTheEnginesBack, true},
  };
  const Volume& v = kVolumes[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatStartDisk disk;
    disk.Start();
    KVPARTITION* p = disk.At(v.first);
    ASSERT_NE(p, nullptr);
    fatimages::FsckFigures f;
    FsckFree(disk.Path(), v, &f);
    const uint32_t lastCluster = f.clusters + 1;
    const uint32_t fatSector = f.reservedSectors + lastCluster * kFat32EntryBytes / 512;
    const uint32_t at = lastCluster * kFat32EntryBytes % 512;

    KeepingUsageCounts keeping;
    uint32_t before = 0;
    ASSERT_EQ(FatGetMinimumSectors(p, &before), KV_OK);
    c.mark(p, fatSector, at, disk.Path());
    if (c.stopKeeping) FatKeepUsageCounts(false);
    uint32_t after = 0;
    ASSERT_EQ(FatGetMinimumSectors(p, &after), KV_OK);
    EXPECT_EQ(after, before + f.clusterBytes / 512) << "the last cluster now counts as used";
  }
}

}  // namespace

}  // namespace fat_lazy_start_test
