// Converted volumes read by the Linux kernel's driver in QEMU (tests/tools/hpfs_qemu.py): each
// mounts strict without a word from the driver and lists the names, sizes and md5 sums the
// FAT volume had.  One boot for them all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hpfs_convert_fixture.h"
#include "hpfs_kernel_boot.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_convert_qemu_test {

namespace {

using namespace hpfsconvert;

TEST(HpfsConvertQemu, ConvertedVolumesMountStrictWithTheFilesOfTheFatVolume) {
  const MkfsCase small{"FAT16 small", "-F 16 -s 1", fatfixture::VolumeSectors(1), FAT_TYPE_16};
  struct Source {
    const char* name;
    MkfsCase mkfs;
    const char* hiddenType;   // null: as placed
    const char* typeAfter;
  };
  const Source sources[] = {{"mixed tree", kFat16, nullptr, "7"},
                            {"hidden FAT16", small, "14", "17"}};
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs;
  std::vector<hpfstest::Drive> drives;
  std::vector<std::vector<std::string>> trees;
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    dirs.push_back(std::make_unique<kvtest::TempDir>());
    const kvtest::TempDir& dir = *dirs.back();
    FatDisk disk(dir, s.mkfs);
    FillMixed(disk, dir);
    disk.Place();
    if (s.hiddenType != nullptr)
      Sh("sfdisk -q --part-type " + Q(disk.image()) + " 1 " + s.hiddenType);
    trees.push_back(FatTree(disk, dir));
    ASSERT_EQ(Convert(disk.image()), KV_OK);
    EXPECT_EQ(SfdiskType(disk.image()), s.typeAfter);
    drives.push_back({"ro", disk.image(), fatfixture::kStart, s.mkfs.sectors});
  }
  kvtest::TempDir dir;
  const std::vector<hpfstest::KernelView> seen = hpfstest::Boot(dir, drives);
  ASSERT_EQ(seen.size(), drives.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(sources[i].name);
    hpfstest::ExpectCleanMount(seen[i]);
    EXPECT_EQ(seen[i].tree, trees[i]);
  }
}

}  // namespace

}  // namespace hpfs_convert_qemu_test
