// The Linux kernel's hpfs driver, booted in QEMU, as the second reader of our HPFS volumes:
// formats of every size mount strict and clean with their size; a volume populated through
// the kernel's own rw code agrees with the Python reader, the used map, the free count and
// blkid; moved and copied through the core, it lists the same files at the new place.
// The kernel is fetched once per build tree (tests/tools/hpfs_qemu.py); when it cannot be
// had the tests fail with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvapi.h"
#include "engine/mbr_ondisk.h"
#include "engine/state_map.h"
#include "hpfs_fixture.h"
#include "hpfs_kernel_boot.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_kernel_oracle {

namespace {

using namespace hpfstest;

constexpr uint32_t C = kHeads * kSpt;
constexpr uint32_t kSectors = 2 * C - kSpt;
constexpr uint32_t kSizes[] = {400, 20480, 32768, 100000, 1638401, 9000000};

// QEMU attaches the drives read-only besides; the large sparse images are not hashed (tens of
// seconds of zeros).
std::string ReadOnlyHash(const Drive& d) { return d.sectors <= 100000 ? kvtest::Sha256(d.image) : ""; }

// A boot costs many seconds under TCG: the suite boots once for the fresh formats, read-only,
// and the volume that the kernel fills; each test then judges its own drives.
class HpfsKernel : public ::testing::Test {
 protected:
  struct Prepared {
    std::vector<std::unique_ptr<kvtest::TempDir>> dirs;
    std::vector<Drive> drives;   // the fill, the formats of kSizes, the broken one
    std::vector<uint32_t> freeCounts;
    std::vector<std::string> before;
    std::vector<KernelView> views;
  };
  static constexpr size_t kFill = 0;
  static constexpr size_t kFirstFormat = 1;
  static constexpr size_t kBroken = kFirstFormat + std::size(kSizes);

  static void SetUpTestSuite() {
    prepared_ = std::make_unique<Prepared>();
    Prepared& p = *prepared_;
    auto dir = [&p]() -> const kvtest::TempDir& {
      p.dirs.push_back(std::make_unique<kvtest::TempDir>());
      return *p.dirs.back();
    };
    const std::string filled = PartitionImage(dir(), kSectors, "7", 9 * C - kSectors - kStart);
    {
      EngineOnImage engine(filled);
      ASSERT_EQ(FormatLocked(engine.record(), "vol"), KV_OK);
    }
    p.drives.push_back({"fill", filled, kStart, kSectors});
    for (uint32_t sectors : kSizes) {
      const std::string image = PartitionImage(dir(), sectors);
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
      ASSERT_EQ(hpfsLoadVolume(engine.record()), KV_OK);
      p.freeCounts.push_back(hpfsCountFreeSectors(0, sectors & ~3u));
      hpfsReleaseVolume();
      p.drives.push_back({"ro", image, kStart, sectors});
    }
    // The driver must be heard when it meets a fault: the smallest volume again, its root
    // dirblock without its magic.
    const std::string broken = dir() / "broken.img";
    ASSERT_TRUE(kvtest::CopySparse(p.drives[kFirstFormat].image, broken))
        << p.drives[kFirstFormat].image;
    {
      const std::vector<uint8_t> super =
          kvtest::ReadFileRange(broken, (uint64_t{kStart} + HPFS_SUPER_SECTOR) * 512, 512);
      const uint32_t root = GetLe32(&super[12]);
      const uint32_t top =
          GetLe32(&kvtest::ReadFileRange(broken, (uint64_t{kStart} + root) * 512, 512)[72]);
      ASSERT_EQ(kvtest::Run("dd if=/dev/zero of=" + Q(broken) +
                                " bs=512 count=1 conv=notrunc seek=" + std::to_string(kStart + top) +
                                " status=none"),
                0);
    }
    p.drives.push_back({"ro", broken, kStart, kSizes[0]});
    for (const Drive& d : p.drives) p.before.push_back(d.mode == "ro" ? ReadOnlyHash(d) : "");
    p.views = Boot(dir(), p.drives);
  }
  static void TearDownTestSuite() { prepared_.reset(); }

  static inline std::unique_ptr<Prepared> prepared_;
};

TEST_F(HpfsKernel, FormatsMountStrictAndCleanWithTheirSize) {
  const Prepared& p = *prepared_;
  ASSERT_EQ(p.views.size(), kBroken + 1) << "the suite's images or its boot failed";
  EXPECT_TRUE(!p.views[kBroken].mounted || !p.views[kBroken].dmesg.empty()) << p.views[kBroken].text;
  for (size_t i = kFirstFormat; i < kBroken; ++i) {
    const uint32_t sectors = kSizes[i - kFirstFormat];
    SCOPED_TRACE(sectors);
    ExpectCleanMount(p.views[i]);
    EXPECT_EQ(p.views[i].dfTotal, sectors & ~3u);
    EXPECT_EQ(p.views[i].dfFree, p.freeCounts[i - kFirstFormat]);
    EXPECT_TRUE(p.views[i].tree.empty()) << p.views[i].text;
    EXPECT_EQ(ReadOnlyHash(p.drives[i]), p.before[i]) << "a read-only mount wrote";
  }
}

TEST_F(HpfsKernel, VolumeFilledByLinuxAgreesAndMovesAndCopiesIntact) {
  const Prepared& p = *prepared_;
  ASSERT_EQ(p.views.size(), kBroken + 1) << "the suite's images or its boot failed";
  kvtest::TempDir dir;
  const std::string image = p.drives[kFill].image;
  const std::vector<KernelView> filled{p.views[kFill]};
  ExpectCleanMount(filled[0]);
  EXPECT_FALSE(filled[0].fillFailed) << filled[0].text;
  // 320 - 107 long names, 120 list members, 2 grown files, the big, the one across bands,
  // the empty and the one written into the holes, and the 4 directories.
  ASSERT_EQ(filled[0].tree.size(), 213u + 120 + 2 + 4 + 4) << filled[0].text;

  // The Python reader walks the same tree with the same sums, and the engine's views agree
  // with what it found owned and free.
  const ReaderResult r = RunReader(dir, image);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.tree, filled[0].tree);
  // The fill did what it is for: split dirblocks and files in more runs than an fnode holds.
  EXPECT_GT(std::stoul(r.figures.at("dirblocks")), 20u);
  EXPECT_GT(std::stoul(r.figures.at("runs_max")), 8u);
  EXPECT_GT(std::stoul(r.figures.at("alloc_sectors")), 0u);
  const uint32_t volume = kSectors & ~3u;
  EXPECT_EQ(r.figures.at("free"), std::to_string(filled[0].dfFree));
  {
    EngineOnImage engine(image);
    ASSERT_EQ(hpfsLoadVolume(engine.record()), KV_OK);
    EXPECT_EQ(std::to_string(hpfsCountFreeSectors(0, volume)), r.figures.at("free"));
    hpfsReleaseVolume();
    HPFS_VOLUME hpfs(engine.record());
    ASSERT_EQ(hpfs.Open(), KV_OK);
    STATE_MAP* map = nullptr;
    uint32_t unit = 0;
    uint32_t units = 0;
    ASSERT_EQ(hpfs.GetUsedMap(&map, &unit, &units, 0, nullptr), KV_OK);
    ASSERT_EQ(units, volume);
    const std::vector<uint8_t> owned = OwnedMap(r, volume);
    uint32_t differ = 0;
    for (uint32_t s = 0; s < units; ++s) differ += map->IsSet(s) != (owned[s] != 0);
    EXPECT_EQ(differ, 0u);
    ASSERT_EQ(hpfs.SetSerialNumber(0xCAFEF00D), KV_OK);
  }
  const auto tags = Blkid(image, kSectors);
  EXPECT_EQ(tags.count("TYPE") ? tags.at("TYPE") : "", "hpfs");
  EXPECT_EQ(tags.count("LABEL") ? tags.at("LABEL") : "", "VOL");
  EXPECT_EQ(tags.count("UUID") ? tags.at("UUID") : "", "CAFE-F00D");

  // Moved a cylinder on and copied further: both strict-mount clean with the same files.
  const uint32_t movedTo = 3 * C + kSpt;
  {
    EngineOnImage engine(image);
    ASSERT_EQ(enMove(engine.record(), 3 * C, 0), KV_OK);
  }
  const uint32_t copiedTo = CopyThroughTheCore(image, movedTo, 5 * C);
  ASSERT_NE(copiedTo, 0u);
  const std::vector<KernelView> views =
      Boot(dir, {{"ro", image, movedTo, kSectors}, {"ro", image, copiedTo, kSectors}});
  ASSERT_EQ(views.size(), 2u);
  for (const KernelView& v : views) {
    ExpectCleanMount(v);
    EXPECT_EQ(v.tree, filled[0].tree);
    EXPECT_EQ(v.dfFree, filled[0].dfFree);
  }
  for (uint32_t at : {movedTo, copiedTo}) {
    const ReaderResult moved = RunReader(dir, image, at);
    EXPECT_EQ(moved.status, 0) << moved.output;
    EXPECT_EQ(moved.tree, filled[0].tree);
  }
}

}  // namespace

}  // namespace hpfs_kernel_oracle
