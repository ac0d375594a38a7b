// The HPFS check on volumes the Linux kernel's hpfs driver populated through its rw code (in
// QEMU), given EAs by the Python writer: clean with the reader's counts; then the corruption
// table on copies of it, each row with our code and whether the kernel's strict mount also
// complains, all rows in one boot.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_check.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_kernel_boot.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_check_qemu_test {

namespace {

using namespace hpfstest;

constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kSectors = 2 * kCylinder - kSpt;

// Whether the strict mount of each row says anything: a refused mount or a kernel line.
struct KernelRow {
  const char* row;
  bool complains;
};
constexpr KernelRow kKernelRows[] = {
    {"data-free", true},     {"fnode-parent", false}, {"dirblock-self", true},
    {"short-extent", true},  {"alloc-count", true},   {"hotfix-101", false},
    {"spare-damaged", false}, {"super-magic", true},  {"version", false},
    {"leak", false},
};
static_assert(std::size(kKernelRows) == std::size(kCorruptions));

TEST(HpfsCheckKernel, LinuxFilledVolumesCheckCleanAndEachCorruptionGivesItsCode) {
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, kSectors);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "vol"), KV_OK);
  }
  const std::vector<KernelView> filled = Boot(dir, {{"fill", image, kStart, kSectors}});
  ASSERT_EQ(filled.size(), 1u);
  ExpectCleanMount(filled[0]);
  ASSERT_FALSE(filled[0].fillFailed) << filled[0].text;
  Tool("add-eas", image, "--count 9");

  const ReaderResult r = RunReader(dir, image);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GT(Figure(r, "runs_max"), 8u);
  EXPECT_GT(Figure(r, "ea_sectors"), 0u);
  const std::string before = kvtest::Sha256(image);
  const CheckResult clean = Check(image);
  EXPECT_EQ(clean.ret, KV_OK) << clean.log;
  ExpectFiguresOfReader(clean, r);
  EXPECT_GT(clean.figures.dataAllocSectors, 0u);
  EXPECT_GT(clean.figures.eaAllocSectors, 0u);
  EXPECT_EQ(kvtest::Sha256(image), before);

  std::vector<Drive> drives{{"ro", image, kStart, kSectors}};
  for (const Corruption& c : kCorruptions) {
    SCOPED_TRACE(c.row);
    const std::string copy = dir / (std::string(c.row) + ".img");
    ASSERT_TRUE(kvtest::CopySparse(image, copy)) << image;
    Tool("edit", copy, c.row);
    const std::string edited = kvtest::Sha256(copy);
    const CheckResult check = Check(copy);
    EXPECT_EQ(check.ret, c.code) << check.log;
    EXPECT_EQ(kvtest::Sha256(copy), edited);
    drives.push_back({"ro", copy, kStart, kSectors});
  }
  const std::vector<KernelView> views = Boot(dir, drives);
  ASSERT_EQ(views.size(), drives.size());
  // The EAs the writer added keep the strict mount clean, with the same files.
  ExpectCleanMount(views[0]);
  EXPECT_EQ(views[0].tree, filled[0].tree);
  for (size_t i = 0; i < std::size(kKernelRows); ++i) {
    SCOPED_TRACE(kKernelRows[i].row);
    const KernelView& v = views[i + 1];
    EXPECT_EQ(!v.mounted || !v.dmesg.empty(), kKernelRows[i].complains) << v.text;
  }
}

}  // namespace

}  // namespace hpfs_check_qemu_test
