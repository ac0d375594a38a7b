// Linux swap volumes: format, check, figures, resize, and areas of the new layout carried by
// moves and copies, against blkid, mkswap and swaplabel.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/ext2/lswap.h"
#include "engine/fat/kvfat.h"
#include "engine/ext2/lswap_ondisk.h"
#include "engine/fs_services.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "ext2_fixture.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/winerror.h"

namespace {

using namespace ext2test;

constexpr uint32_t C = kHeads * kSpt;   // one cylinder

// Page 0 of the swap partition starting at `start`.
std::vector<uint8_t> PageZero(const std::string& image, uint32_t start = kStart) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(uint64_t{start} * 512);
  std::vector<uint8_t> page(LSWAP_PAGE_BYTES);
  in.read(reinterpret_cast<char*>(page.data()), page.size());
  return page;
}

bool Bit(const std::vector<uint8_t>& page, uint32_t i) { return (page[i / 8] >> (i % 8)) & 1; }

// The usable pages of a page 0 of the old layout.
std::vector<uint32_t> UsablePages(const std::vector<uint8_t>& page) {
  std::vector<uint32_t> pages;
  for (uint32_t i = 0; i < LSWAP_MAX_PAGES; ++i)
    if (Bit(page, i)) pages.push_back(i);
  return pages;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t end, std::vector<uint32_t> less = {}) {
  std::vector<uint32_t> r;
  for (uint32_t i = first; i < end; ++i)
    if (std::find(less.begin(), less.end(), i) == less.end()) r.push_back(i);
  return r;
}

std::string Signature(const std::vector<uint8_t>& page) {
  return std::string(page.begin() + LSWAP_SIGNATURE_OFFSET, page.end());
}

TEST(LinuxSwap, FormatsGiveTheSignatureAndThePageBits) {
  struct Case {
    uint32_t sectors;
    uint32_t pages;
  };
  const Case cases[] = {{80, 10}, {1000, 125}, {261504, 32688}, {300000, 32688}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    kvtest::TempDir dir;
    const std::string image = BlankPartitionImage(dir, c.sectors, "82");
    {
      EngineOnImage engine(image);
      ASSERT_EQ(lswapFormat(engine.record(), 0, 0), KV_OK);
      EXPECT_EQ(lswapCheckFs(engine.record(), nullptr), KV_OK);
      PARTITION_INFO info{};
      ASSERT_EQ(GetLswapInfo(engine.record(), &info), KV_OK);
      EXPECT_EQ(info.swap.usedSectors, 8u);
      EXPECT_EQ(info.swap.badSectors, 0u);
      EXPECT_EQ(info.swap.freeSectors, c.sectors - 8);
      EXPECT_EQ(info.swap.pages, c.pages);
    }
    const std::vector<uint8_t> page = PageZero(image);
    EXPECT_EQ(Signature(page), "SWAP-SPACE");
    EXPECT_EQ(UsablePages(page), Range(1, c.pages));
    const std::string blkid = Tool("blkid -p " + Q(ExtractPart(dir, image, c.sectors)));
    EXPECT_NE(blkid.find("TYPE=\"swap\""), std::string::npos) << blkid;
  }
}

TEST(LinuxSwap, TooSmallAPartitionIsRefusedUnchanged) {
  kvtest::TempDir dir;
  const std::string image = BlankPartitionImage(dir, 79, "82");
  const std::string before = kvtest::Sha256(image);
  {
    EngineOnImage engine(image);
    EXPECT_EQ(lswapFormat(engine.record(), 0, 0), ERR_PARTITION_TOO_SMALL);
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

TEST(LinuxSwap, BadSectorsMakeTheirPagesUnusable) {
  kvtest::TempDir dir;
  const std::string image = BlankPartitionImage(dir, 1000, "82");
  {
    EngineOnImage engine(image);
    for (uint32_t s : {100u, 101u, 999u}) engine.disk().Faults().badRead[kStart + s] = platform::kErrorReadFault;
    ASSERT_EQ(lswapFormat(engine.record(), 0, 1), KV_OK);
    PARTITION_INFO info{};
    ASSERT_EQ(GetLswapInfo(engine.record(), &info), KV_OK);
    EXPECT_EQ(info.swap.badSectors, 16u);
    EXPECT_EQ(info.swap.freeSectors, 1000u - 8 - 16);
  }
  EXPECT_EQ(UsablePages(PageZero(image)), Range(1, 125, {12, 124}));
}

TEST(LinuxSwap, ACheckFailsOnAPageBeyondTheLastOne) {
  kvtest::TempDir dir;
  const std::string image = BlankPartitionImage(dir, 1000, "82");
  {
    EngineOnImage engine(image);
    ASSERT_EQ(lswapFormat(engine.record(), 0, 0), KV_OK);
  }
  Sh("printf '\\x01' | dd of=" + Q(image) + " bs=1 seek=" + std::to_string(kStart * 512 + 200) +
     " conv=notrunc status=none");   // page 1600
  EngineOnImage engine(image);
  EXPECT_EQ(lswapCheckFs(engine.record(), nullptr), ERR_FAT_BOOT_SECTOR);
}

TEST(LinuxSwap, ShrinkAndGrowRewriteThePageBitsAndTheEntry) {
  kvtest::TempDir dir;
  const std::string image = BlankPartitionImage(dir, 1000, "82", 1000);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(lswapFormat(engine.record(), 0, 0), KV_OK);
    engine.disk().ClearLogs();
    ASSERT_EQ(lswapResize(engine.record(), 800, 0), KV_OK);
    // Page 0 reaches the disk before the table entry shrinks.
    const auto& log = engine.disk().WriteLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().lba, kStart);
    EXPECT_EQ(log.back().lba, 0u) << "the table entry last";
  }
  EXPECT_EQ(UsablePages(PageZero(image)), Range(1, 100));
  EXPECT_NE(Tool("sfdisk -d " + Q(image)).find("size=         800"), std::string::npos);
  {
    EngineOnImage engine(image);
    engine.disk().Faults().badRead[kStart + 900] = platform::kErrorReadFault;
    ASSERT_EQ(lswapResize(engine.record(), 1000, 1), KV_OK);
    EXPECT_EQ(lswapCheckFs(engine.record(), nullptr), KV_OK);
  }
  EXPECT_EQ(UsablePages(PageZero(image)), Range(1, 125, {112}));
  EXPECT_NE(Tool("sfdisk -d " + Q(image)).find("size=        1000"), std::string::npos);
}

// ---- Areas of the new layout (mkswap) --------------------------------------------------------

constexpr char kUuid[] = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";

struct SwapImage {
  std::string image;
  uint32_t count = 2 * C - kSpt;
};

SwapImage MkswapImage(const kvtest::TempDir& dir, uint32_t start = kSpt) {
  SwapImage s;
  s.image = dir / "disk.img";
  if (start != kSpt) s.count = 2 * C;
  kvtest::MakeSparseImage(s.image, uint64_t{8} * C);
  kvtest::Sfdisk(s.image, "start=" + std::to_string(start) + ", size=" + std::to_string(s.count) +
                              ", type=82\n");
  const std::string part = dir / "swap.img";
  kvtest::MakeSparseImage(part, s.count);
  Sh("mkswap -L kvswap -U " + std::string(kUuid) + " " + Q(part));
  Sh("dd if=" + Q(part) + " of=" + Q(s.image) + " bs=512 seek=" + std::to_string(start) +
     " conv=notrunc,sparse status=none");
  return s;
}

std::string SwaplabelAt(const kvtest::TempDir& dir, const std::string& image, uint32_t start,
                        uint32_t count) {
  const std::string part = dir / "at.img";
  Sh("dd if=" + Q(image) + " of=" + Q(part) + " bs=512 skip=" + std::to_string(start) +
     " count=" + std::to_string(count) + " status=none");
  return Tool("swaplabel " + Q(part));
}

class EngineOnImages {
 public:
  explicit EngineOnImages(const std::string& image) {
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
    session_ = std::make_unique<kvtest::EngineSession>(kvtest::ImageDisks({image}, kHeads, kSpt),
                                                       "/MUP");
  }
  ~EngineOnImages() {
    session_.reset();
    platform::ResetVolumeLocks();
    platform::ResetDriveMap();
  }
  static KVPARTITION* Find(uint32_t start, bool free) {
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && (p->fsClass == FS_FREE) == free && p->fsClass != FS_EPBR)
        return p;
    return nullptr;
  }

 private:
  std::unique_ptr<kvtest::EngineSession> session_;
};

TEST(LinuxSwap, AMkswapAreaKeepsItsUuidAndLabelThroughMoveAndCopy) {
  kvtest::TempDir dir;
  SwapImage s = MkswapImage(dir);
  const std::string expected = SwaplabelAt(dir, s.image, kSpt, s.count);
  ASSERT_NE(expected.find(kUuid), std::string::npos) << expected;
  ASSERT_NE(expected.find("kvswap"), std::string::npos) << expected;
  {
    EngineOnImages engine(s.image);
    KVPARTITION* swap = EngineOnImages::Find(kSpt, false);
    ASSERT_NE(swap, nullptr);
    ASSERT_EQ(swap->fsClass, FS_LINUX_SWAP);
    EXPECT_EQ(lswapCheckFs(swap, nullptr), KV_OK);
    ASSERT_EQ(enMove(swap, 3 * C, 0), KV_OK);
  }
  const uint32_t moved = 3 * C + kSpt;   // the track offset stays
  EXPECT_EQ(SwaplabelAt(dir, s.image, moved, s.count), expected);
  uint32_t copied = 0;
  {
    EngineOnImages engine(s.image);
    KVPARTITION* free = EngineOnImages::Find(kSpt, true);
    ASSERT_NE(free, nullptr);
    ASSERT_EQ(enCopyPartition(EngineOnImages::Find(moved, false), free, 0, 0, 'G'), KV_OK);
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->fsClass == FS_LINUX_SWAP && p->firstSector != moved) copied = p->firstSector;
  }
  ASSERT_NE(copied, 0u);
  EXPECT_EQ(SwaplabelAt(dir, s.image, moved, s.count), expected);
  EXPECT_EQ(SwaplabelAt(dir, s.image, copied, s.count), expected) << "the copy";
}

// The overlap of the old and the new place is tested by the swap volume itself: a bad sector
// there makes its page unusable at the new place.
TEST(LinuxSwap, AMoveOntoItselfTestsTheOverlapAndMarksItsBadPages) {
  struct Case {
    const char* name;
    uint32_t start, newStart, landsAt;
    uint32_t badPage;   // at the new place, inside the old one
  };
  const Case cases[] = {{"up", kSpt, C, C + kSpt, 25}, {"down", 2 * C, C, C, 2100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    SwapImage s = MkswapImage(dir, c.start);
    {
      EngineOnImages engine(s.image);
      KVPARTITION* swap = EngineOnImages::Find(c.start, false);
      ASSERT_NE(swap, nullptr);
      ASSERT_EQ(lswapFormat(swap, 0, 0), KV_OK);
      platform::DiskDriver::Instance().Unit(0)->Faults().badRead[c.landsAt + 8 * c.badPage + 3] =
          platform::kErrorReadFault;
      ASSERT_EQ(enMove(swap, c.newStart, 0), KV_OK);
    }
    const std::vector<uint8_t> page = PageZero(s.image, c.landsAt);
    EXPECT_EQ(Signature(page), "SWAP-SPACE");
    EXPECT_EQ(UsablePages(page), Range(1, s.count / 8, {c.badPage}));
  }
}

TEST(LinuxSwap, AMkswapAreaIsNotResizedNorMarkedAndAFormatReplacesIt) {
  kvtest::TempDir dir;
  SwapImage s = MkswapImage(dir);
  const std::string before = kvtest::Sha256(s.image);
  {
    EngineOnImage engine(s.image, kSpt);
    EXPECT_EQ(lswapResize(engine.record(), s.count - 800, 0), ERR_FAT_BOOT_SECTOR);
    LSWAP_VOLUME volume(engine.record());
    ASSERT_EQ(volume.Open(), KV_OK);
    BAD_SECT_LIST bad;
    ASSERT_EQ(bad.Add(100), KV_OK);
    EXPECT_EQ(volume.AddBadSectors(&bad), ERR_FAT_BOOT_SECTOR);
    EXPECT_EQ(volume.Close(), KV_OK);
  }
  EXPECT_EQ(kvtest::Sha256(s.image), before);
  {
    EngineOnImage engine(s.image, kSpt);
    ASSERT_EQ(lswapFormat(engine.record(), 0, 0), KV_OK);
  }
  EXPECT_EQ(Signature(PageZero(s.image, kSpt)), "SWAP-SPACE");
}

}  // namespace
