// A FAT partition that another tool made to the end of an image whose last cylinder the
// device holds only in part: the sectors up to the partition's own end count as its room and as
// usable, so that its file system may fill it, a resize keeps its end and the windows offer
// both; nothing else reaches into that cylinder.  Made by sfdisk, mkfs.fat and mtools; judged by sfdisk -d, fsck.fat -n and every
// file's hash.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/enapi.h"
#include "engine/kvapi.h"
#include "engine/kvlimits.h"
#include "fat_images.h"
#include "outside_layouts.h"

// This file's names stay its own when test files are compiled together.
namespace fat_partial_cylinder_test {

namespace {

using kvtest::Quote;
using outside::FileHashes;
using outside::ImageSession;
using outside::MustRun;
using outside::N;
using outside::SfdiskEntries;
using outside::StopEngine;

// 256 MiB: 32 whole cylinders of 255 x 63 sectors (514080) and 10208 sectors of a 33rd.
constexpr uint64_t kDiskSectors = 524288;
constexpr uint32_t kGeometryEnd = 514080;
constexpr uint32_t kStart = 102048;


// The image: a small primary partition, then a FAT16 partition of `count` sectors at kStart
// whose file system (mkfs.fat, then mcopy) takes `fsSectors` of them.
std::string MakeImage(const kvtest::TempDir& dir, uint32_t count, uint32_t fsSectors) {
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, kDiskSectors);
  kvtest::Sfdisk(image, "label: dos\nstart=2048, size=100000, type=6\nstart=" + N(kStart) +
                            ", size=" + N(count) + ", type=6\n");
  const std::string volume = dir / "fat.vol";
  kvtest::MakeSparseImage(volume, fsSectors);
  MustRun("mkfs.fat -F 16 -h " + N(kStart) + " " + Quote(volume) + " >/dev/null");
  const std::string tree = dir / "tree";
  MustRun("mkdir -p " + Quote(tree + "/SUB") + " && head -c 2000000 /dev/urandom > " +
          Quote(tree + "/DATA.BIN") +
          " && for i in 1 2 3; do head -c $((i * 3000)) /dev/urandom > " + Quote(tree) +
          "/SUB/F$i.TXT; done");
  MustRun("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
  kvtest::CopySectors(volume, 0, fsSectors, image, kStart, false);
  return image;
}

TEST(FatPartialCylinder, AFileSystemFillsItsPartitionToTheDevicesEndAndAResizeKeepsThatEnd) {
  struct Case {
    const char* name;
    uint32_t count;       // the partition
    uint32_t fsSectors;   // its file system
    bool askSize;         // the size asked for (else a root of 1024 entries, the size kept)
    uint32_t largest;     // what the limits offer at most
  };
  const Case cases[] = {
      {"a smaller file system grows to the device's end", 422240, 400000, true, 422240},
      {"a new root keeps the partition's end", 422240, 422240, false, 422240},
      // Ending on the last whole cylinder, it never grows into the part of the next.
      {"a partition on the last whole cylinder stays within it", kGeometryEnd - kStart, 400000,
       true, kGeometryEnd - kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = MakeImage(dir, c.count, c.fsSectors);
    const std::string files = FileHashes(dir, image, kStart);
    ASSERT_FALSE(files.empty());
    {
      ImageSession session({image}, "/IPE");
      KVPARTITION* p = ImageSession::At(kStart);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->fsClass, FS_FAT);
      // The windows offer what the engine can do with it.
      EXPECT_NE(p->flags & AVAIL_RESIZE, 0u);
      EXPECT_NE(p->flags & AVAIL_FORMAT, 0u);
      PARTITION_LIMITS* raw = nullptr;
      ASSERT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
      std::unique_ptr<PARTITION_LIMITS> limits(raw);
      auto* fat = dynamic_cast<FAT_LIMITS*>(raw);
      ASSERT_NE(fat, nullptr);
      EXPECT_EQ(fat->MaxSize(), c.largest);
      EXPECT_EQ(fat->NewSize(), c.count);
      if (c.askSize) fat->SetSize(c.largest);
      else fat->SetRootEntries(1024);
      EXPECT_EQ(fat->NewSize(), c.largest);
      EXPECT_EQ(enResize(p, raw, 0), KV_OK);
      EXPECT_EQ(p->sectorCount, c.largest);
      StopEngine(session);
    }
    const auto entries = SfdiskEntries(image);
    ASSERT_EQ(entries.count(kStart), 1u);
    EXPECT_EQ(entries.at(kStart).count, c.largest);
    const fatimages::FsckFigures f =
        fatimages::Fsck(image, uint64_t{kStart} * 512, uint64_t{c.largest} * 512);
    EXPECT_EQ(f.exitCode, 0) << f.text;
    EXPECT_EQ(f.totalSectors, c.largest) << f.text;
    EXPECT_EQ(FileHashes(dir, image, kStart), files);
  }
}

}   // namespace

}   // namespace fat_partial_cylinder_test
