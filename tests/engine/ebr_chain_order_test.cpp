// Extended chains whose links are not in disk order, as sfdisk writes them when logical
// partitions are listed out of order: the first EPBR holds the partition that lies last, one
// link points forward, the next one back.  Deleting or moving any logical partition leaves
// every other one linked, in chain order, with its data and its EPBR untouched; every EPBR
// keeps its boot code.  Checked with sfdisk -d, sfdisk --verify and hashes of the sectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "move_disk.h"
#include "sfdisk_image.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace ebr_chain_order_test {

namespace {

using sfdiskimage::Entry;
using sfdiskimage::EntryOf;
using sfdiskimage::N;
using sfdiskimage::Partitions;
using sfdiskimage::RangeHash;
using sfdiskimage::SectorBytes;

constexpr uint64_t kDiskSectors = 131072;   // 64 MiB
constexpr uint32_t kExtStart = 10240;
constexpr uint32_t kExtCount = 120832;
constexpr uint8_t kData = 0xDA;   // a type without a file system: moved sector by sector
constexpr size_t kCodeBytes = 440;
constexpr size_t kMenuNameOffset = 395;   // the EPBR's 8-character boot-menu name

// A partition of the fixture: where sfdisk put it and its EPBR.
struct Logical {
  uint32_t start, count, epbr;
};

// The chain in sfdisk's order: L5 (first EPBR, lies last), L6 (forward link), L7 (link back).
const Logical kChain[] = {{100352, 20480, kExtStart}, {61440, 10240, 59392}, {24576, 10240, 22528}};
constexpr uint32_t kPrimaryStart = 2048, kPrimaryCount = 8192;

std::string Line(uint32_t start, uint32_t count, const std::string& type) {
  return N(start) + "," + N(count) + "," + type;
}

class ChainOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    std::string script = "label: dos\nstart=" + N(kPrimaryStart) + ", size=" + N(kPrimaryCount) +
                         ", type=83\nstart=" + N(kExtStart) + ", type=5\n";
    for (const Logical& l : kChain)
      script += "start=" + N(l.start) + ", size=" + N(l.count) + ", type=da\n";
    sfdiskimage::Make(image_, kDiskSectors, script);
    sfdiskimage::FillRandom(image_, kPrimaryStart, kPrimaryCount);
    for (const Logical& l : kChain) {
      sfdiskimage::FillRandom(image_, l.start, l.count);
      // Boot code of its own in every EPBR.
      sfdiskimage::MustRun("dd if=/dev/urandom of=" + kvtest::Quote(image_) + " bs=1 seek=" +
                           N(uint64_t{l.epbr} * 512) + " count=" + N(kCodeBytes) +
                           " conv=notrunc status=none");
      // A boot-menu name with a NUL inside (what random code often holds there): the table
      // reader cuts it short, and a rewrite must still leave the bytes as they are.
      sfdiskimage::MustRun("printf 'A\\000B' | dd of=" + kvtest::Quote(image_) + " bs=1 seek=" +
                           N(uint64_t{l.epbr} * 512 + kMenuNameOffset) +
                           " conv=notrunc status=none");
    }
    ASSERT_EQ(Partitions(image_), Expected({0, 1, 2}));
    for (const Logical& l : kChain) {
      hashes_[l.start] = RangeHash(image_, l.start, l.count);
      epbrs_[l.epbr] = SectorBytes(image_, l.epbr);
    }
    primaryHash_ = RangeHash(image_, kPrimaryStart, kPrimaryCount);
  }

  // sfdisk's lines for the primary, the extended partition and the chain members named.
  static std::vector<std::string> Expected(const std::vector<int>& members,
                                           int moved = -1, uint32_t movedTo = 0) {
    std::vector<std::string> lines = {Line(kPrimaryStart, kPrimaryCount, "83"),
                                      Line(kExtStart, kExtCount, "5")};
    for (int i : members)
      lines.push_back(Line(i == moved ? movedTo : kChain[i].start, kChain[i].count, "da"));
    return lines;
  }

  // The primary partition and every chain member other than `skip` hold what they held.
  void ExpectOthersUntouched(int skip) {
    EXPECT_EQ(RangeHash(image_, kPrimaryStart, kPrimaryCount), primaryHash_);
    for (int i = 0; i < 3; ++i) {
      if (i == skip) continue;
      EXPECT_EQ(RangeHash(image_, kChain[i].start, kChain[i].count), hashes_[kChain[i].start])
          << "logical " << i + 5;
    }
  }

  kvtest::TempDir dir_;
  std::string image_;
  std::map<uint32_t, std::string> hashes_;
  std::map<uint32_t, std::vector<uint8_t>> epbrs_;
  std::string primaryHash_;
  uint8_t type_ = 0;

 public:
  static std::vector<uint8_t> Code(const std::vector<uint8_t>& sector) {
    return std::vector<uint8_t>(sector.begin(), sector.begin() + kCodeBytes);
  }
};

TEST_F(ChainOrder, TheReaderFollowsLinksBackwardsWithIpeAndRefusesTheChainWithout) {
  {
    movedisk::Session engine(kvtest::ImageDisks({image_}), "/IPE /MUP");
    for (const Logical& l : kChain) {
      KVPARTITION* p = movedisk::Session::At(l.start);
      ASSERT_NE(p, nullptr) << l.start;
      EXPECT_EQ(p->tableSector, l.epbr);
      EXPECT_EQ(p->sectorCount, l.count);
    }
    // The first EPBR covers one track: it must not hide the links and partitions after it.
    const KVDISK* disk = GetDiskByIndex(0);
    for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      if (p->fsClass == FS_EPBR && p->firstSector == kExtStart) {
        EXPECT_EQ(p->sectorCount, disk->sectorsPerTrack);
      }
    }
  }
  movedisk::Session strict(kvtest::ImageDisks({image_}), "/MUP");
  EXPECT_EQ(GetDiskByIndex(0)->firstPartition->fsClass, FS_BAD_TABLE)
      << "a link back towards the disk start is a table error without IPE";
}

TEST_F(ChainOrder, DeletingAnyLogicalKeepsTheOthersLinkedInChainOrder) {
  struct Case {
    int deleted;
    uint32_t relinked;              // the EPBR whose link changes
    Entry link;                     // its link entry afterwards (entry 1)
    Entry logical;                  // its entry 0 afterwards
  };
  const Entry none{0, 0, 0};
  const Case cases[] = {
      // The first EPBR stays, without its partition, linking to L6's EPBR.
      {0, kExtStart, {0x05, 59392 - kExtStart, 12288}, none},
      // The first EPBR links past L6 to L7's EPBR, which lies below it.
      {1, kExtStart, {0x05, 22528 - kExtStart, 12288}, {kData, 100352 - kExtStart, 20480}},
      // L6's EPBR ends the chain.
      {2, 59392, none, {kData, 2048, 10240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("logical " + N(c.deleted + 5));
    SetUp();
    {
      movedisk::Session engine(kvtest::ImageDisks({image_}), "/IPE /MUP");
      KVPARTITION* p = movedisk::Session::At(kChain[c.deleted].start);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(enDelete(p), KV_OK);
      EXPECT_EQ(movedisk::Session::At(kChain[c.deleted].start), nullptr);
      for (int i = 0; i < 3; ++i) {
        if (i != c.deleted) {
          EXPECT_NE(movedisk::Session::At(kChain[i].start), nullptr);
        }
      }
    }
    std::vector<int> left;
    for (int i = 0; i < 3; ++i)
      if (i != c.deleted) left.push_back(i);
    EXPECT_EQ(Partitions(image_), Expected(left));
    EXPECT_TRUE(sfdiskimage::Verified(image_));
    ExpectOthersUntouched(c.deleted);
    const std::vector<uint8_t> relinked = SectorBytes(image_, c.relinked);
    EXPECT_EQ(EntryOf(relinked, 0), c.logical);
    EXPECT_EQ(EntryOf(relinked, 1), c.link);
    EXPECT_EQ(Code(relinked), Code(epbrs_[c.relinked])) << "boot code of the EPBR kept";
    for (const Logical& l : kChain) {
      if (l.epbr != c.relinked && l.start != kChain[c.deleted].start) {
        EXPECT_EQ(SectorBytes(image_, l.epbr), epbrs_[l.epbr]) << "EPBR at " << l.epbr;
      }
    }
  }
}

TEST_F(ChainOrder, MovingAnyLogicalKeepsTheChainAndCarriesItsData) {
  struct Case {
    int moved;
    uint32_t to;
  };
  const uint32_t cylinder = 255 * 63;
  const Case cases[] = {
      {0, kChain[0].start - cylinder},   // the first EPBR's partition, down
      {1, kChain[1].start + cylinder},   // the forward link's partition, up
      {2, kChain[2].start + cylinder},   // the partition behind the link back, up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("logical " + N(c.moved + 5) + " to " + N(c.to));
    SetUp();
    const Logical& m = kChain[c.moved];
    {
      movedisk::Session engine(kvtest::ImageDisks({image_}), "/IPE /MUP");
      KVPARTITION* p = movedisk::Session::At(m.start);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(enMove(p, c.to, 0), KV_OK);
      EXPECT_NE(movedisk::Session::At(c.to), nullptr);
    }
    EXPECT_EQ(Partitions(image_), Expected({0, 1, 2}, c.moved, c.to)) << "chain order kept";
    EXPECT_TRUE(sfdiskimage::Verified(image_));
    EXPECT_EQ(RangeHash(image_, c.to, m.count), hashes_[m.start]) << "data carried";
    ExpectOthersUntouched(c.moved);
    // Every EPBR of the chain, the moved partition's new one included, keeps its boot code.
    movedisk::Session engine(kvtest::ImageDisks({image_}), "/IPE /MUP");
    KVPARTITION* p = movedisk::Session::At(c.to);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Code(SectorBytes(image_, p->tableSector)), Code(epbrs_[m.epbr]));
    for (const Logical& l : kChain) {
      if (l.epbr != m.epbr) {
        EXPECT_EQ(Code(SectorBytes(image_, l.epbr)), Code(epbrs_[l.epbr]));
      }
    }
  }
}

TEST_F(ChainOrder, ANewLogicalGoesIntoTheChainAfterTheLinkBelowIt) {
  uint32_t start = 0, count = 0;
  {
    movedisk::Session engine(kvtest::ImageDisks({image_}), "/IPE /MUP");
    // The free space between L6 (ends at 71680) and L5 (starts at 100352).
    KVPARTITION* space = nullptr;
    for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      if (p->fsClass == FS_FREE && p->firstSector > 71680 && p->firstSector < 100352) space = p;
    ASSERT_NE(space, nullptr);
    const uint32_t first = space->firstSector;   // the record goes with the free space
    ASSERT_EQ(enCreate(space, FS_UNFORMATTED, nullptr, space->sectorCount, first, 0, NO_LETTER),
              KV_OK);
    const KVPARTITION* made = movedisk::Session::At(first + 63);
    ASSERT_NE(made, nullptr);
    start = made->firstSector;
    count = made->sectorCount;
    type_ = made->type;
  }
  char type[8];
  std::snprintf(type, sizeof type, "%x", type_);
  std::vector<std::string> expected = Expected({0, 1});
  expected.push_back(Line(start, count, type));
  expected.push_back(Line(kChain[2].start, kChain[2].count, "da"));
  EXPECT_EQ(Partitions(image_), expected) << "L6 links to the new EPBR, the new EPBR to L7's";
  EXPECT_TRUE(sfdiskimage::Verified(image_));
  ExpectOthersUntouched(-1);
  EXPECT_EQ(SectorBytes(image_, kChain[0].epbr), epbrs_[kChain[0].epbr]);
  EXPECT_EQ(SectorBytes(image_, kChain[2].epbr), epbrs_[kChain[2].epbr]);
  EXPECT_EQ(Code(SectorBytes(image_, kChain[1].epbr)), Code(epbrs_[kChain[1].epbr]));
}

// An ordered chain made by sfdisk: moving the first EPBR's partition writes a new EPBR before
// it and a first EPBR that only links to it; both keep the boot code the first EPBR had.
TEST(EpbrBootCode, MovingTheFirstLogicalKeepsTheFirstEpbrsBootCode) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  sfdiskimage::Make(image, kDiskSectors,
                    "label: dos\nstart=" + N(kExtStart) + ", type=5\nstart=" +
                        N(kExtStart + 2048) + ", size=20480, type=da\nstart=65536, size=10240, "
                        "type=da\n");
  sfdiskimage::FillRandom(image, kExtStart + 2048, 20480);
  sfdiskimage::MustRun("dd if=/dev/urandom of=" + kvtest::Quote(image) + " bs=1 seek=" +
                       N(uint64_t{kExtStart} * 512) + " count=" + N(kCodeBytes) +
                       " conv=notrunc status=none");
  const std::vector<uint8_t> code = ChainOrder::Code(SectorBytes(image, kExtStart));
  const std::string data = RangeHash(image, kExtStart + 2048, 20480);
  const uint32_t to = kExtStart + 2048 + 255 * 63;
  uint32_t epbr = 0;
  {
    movedisk::Session engine(kvtest::ImageDisks({image}), "/IPE /MUP");
    KVPARTITION* p = movedisk::Session::At(kExtStart + 2048);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(enMove(p, to, 0), KV_OK);
    epbr = movedisk::Session::At(to)->tableSector;
  }
  EXPECT_NE(epbr, kExtStart);
  EXPECT_EQ(Partitions(image), (std::vector<std::string>{Line(kExtStart, kExtCount, "5"),
                                                         Line(to, 20480, "da"),
                                                         Line(65536, 10240, "da")}));
  EXPECT_TRUE(sfdiskimage::Verified(image));
  EXPECT_EQ(RangeHash(image, to, 20480), data);
  EXPECT_EQ(ChainOrder::Code(SectorBytes(image, kExtStart)), code) << "the first EPBR";
  EXPECT_EQ(ChainOrder::Code(SectorBytes(image, epbr)), code) << "the moved partition's EPBR";
}

}  // namespace

}  // namespace ebr_chain_order_test
