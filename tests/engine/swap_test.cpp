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
#include "engine/ext2/ext2_services.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/mbr_ondisk.h"
#include "ext2_fixture.h"
#include "format_tools.h"
#include "platform/byteorder.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "platform/winerror.h"

// This file's names stay its own when test files are compiled together.
namespace swap_test {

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

// A mkswap area with pages of `pageBytes`, its header turned big-endian when asked (as a
// big-endian machine writes it).
// `badPages` go into its header's list (as mkswap -c lists the pages its check found).
SwapImage MkswapImage(const kvtest::TempDir& dir, uint32_t start = kSpt, uint32_t pageBytes = 4096,
                      bool bigEndian = false, const std::vector<uint32_t>& badPages = {}) {
  SwapImage s;
  s.image = dir / "disk.img";
  if (start != kSpt) s.count = 2 * C;
  kvtest::MakeSparseImage(s.image, uint64_t{8} * C);
  kvtest::Sfdisk(s.image, "start=" + std::to_string(start) + ", size=" + std::to_string(s.count) +
                              ", type=82\n");
  const std::string part = dir / "swap.img";
  kvtest::MakeSparseImage(part, s.count);
  Sh("mkswap -p " + std::to_string(pageBytes) + " -L kvswap -U " + std::string(kUuid) + " " +
     Q(part));
  if (!badPages.empty()) {
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t n[4];
    PutLe32(n, static_cast<uint32_t>(badPages.size()));
    f.seekp(LSWAP_V1_HEADER_OFFSET + 8);
    f.write(reinterpret_cast<const char*>(n), 4);
    f.seekp(LSWAP_V1_BAD_PAGES_OFFSET);
    for (const uint32_t page : badPages) {
      PutLe32(n, page);
      f.write(reinterpret_cast<const char*>(n), 4);
    }
  }
  if (bigEndian) {
    // version, last page and bad-page count in the other byte order
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t h[12];
    f.seekg(LSWAP_V1_HEADER_OFFSET);
    f.read(reinterpret_cast<char*>(h), sizeof h);
    for (int i = 0; i < 12; i += 4) {
      std::swap(h[i], h[i + 3]);
      std::swap(h[i + 1], h[i + 2]);
    }
    f.seekp(LSWAP_V1_HEADER_OFFSET);
    f.write(reinterpret_cast<const char*>(h), sizeof h);
  }
  Sh("dd if=" + Q(part) + " of=" + Q(s.image) + " bs=512 seek=" + std::to_string(start) +
     " conv=notrunc,sparse status=none");
  return s;
}

// The first page of the area at `start` (the largest page: the tools read no further).
std::string AreaAt(const kvtest::TempDir& dir, const std::string& image, uint32_t start,
                   uint32_t count) {
  const std::string part = dir / "at.img";
  kvtest::CopySectors(image, start, std::min(count, LSWAP_MAX_PAGE_BYTES / 512), part, 0, true);
  return part;
}

std::string SwaplabelAt(const kvtest::TempDir& dir, const std::string& image, uint32_t start,
                        uint32_t count) {
  return Tool("swaplabel " + Q(AreaAt(dir, image, start, count)));
}

// file(1)'s description of the area: page size, byte order, last page, bad pages.
std::string FileAt(const kvtest::TempDir& dir, const std::string& image, uint32_t start,
                   uint32_t count) {
  const std::string out = Tool("file -b -s " + Q(AreaAt(dir, image, start, count)));
  return out.substr(0, out.find(", LABEL"));
}

std::string Described(uint32_t pageBytes, bool bigEndian, uint32_t lastPage, uint32_t bad) {
  return "Linux swap file, " + std::to_string(pageBytes / 1024) + "k page size, " +
         (bigEndian ? "big" : "little") + " endian, version 1, size " +
         std::to_string(lastPage) + " pages, " + std::to_string(bad) + " bad pages";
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
    bool mkswap;        // the area mkswap made (else one of the old layout)
  };
  const Case cases[] = {{"up", kSpt, C, C + kSpt, 25, false},
                        {"down", 2 * C, C, C, 2100, false},
                        {"up, mkswap's layout", kSpt, C, C + kSpt, 25, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    SwapImage s = MkswapImage(dir, c.start);
    {
      EngineOnImages engine(s.image);
      KVPARTITION* swap = EngineOnImages::Find(c.start, false);
      ASSERT_NE(swap, nullptr);
      if (!c.mkswap) { ASSERT_EQ(lswapFormat(swap, 0, 0), KV_OK); }
      platform::DiskDriver::Instance().Unit(0)->Faults().badRead[c.landsAt + 8 * c.badPage + 3] =
          platform::kErrorReadFault;
      ASSERT_EQ(enMove(swap, c.newStart, 0), KV_OK);
    }
    const std::vector<uint8_t> page = PageZero(s.image, c.landsAt);
    if (c.mkswap) {
      EXPECT_EQ(FileAt(dir, s.image, c.landsAt, s.count), Described(4096, false, s.count / 8 - 1, 1));
      EXPECT_EQ(GetLe32(&page[1536]), c.badPage);
      continue;
    }
    EXPECT_EQ(Signature(page), "SWAP-SPACE");
    EXPECT_EQ(UsablePages(page), Range(1, s.count / 8, {c.badPage}));
  }
}

// Areas of the new layout as machines with 4 KiB and 64 KiB pages, little- and big-endian,
// make them: recognised, resized through the header's last page (the cut bad pages leave its
// list, the bad pages a grow's test finds join it), refused below mkswap's ten pages with the
// image unchanged, and replaced by a format.
TEST(LinuxSwap, AMkswapAreaOfAnyPageSizeIsResizedThroughItsHeader) {
  struct Case {
    uint32_t pageBytes;
    bool bigEndian;
  };
  for (const Case c : {Case{4096, false}, Case{65536, false}, Case{65536, true}}) {
    SCOPED_TRACE(std::to_string(c.pageBytes) + (c.bigEndian ? " big-endian" : ""));
    kvtest::TempDir dir;
    SwapImage s = MkswapImage(dir, kSpt, c.pageBytes, c.bigEndian);
    const uint32_t unit = c.pageBytes / 512;
    const std::string label = SwaplabelAt(dir, s.image, kSpt, s.count);
    ASSERT_NE(label.find(kUuid), std::string::npos) << label;
    ASSERT_EQ(FileAt(dir, s.image, kSpt, s.count),
              Described(c.pageBytes, c.bigEndian, s.count / unit - 1, 0));
    const uint32_t shrunk = s.count - 5 * unit - 3;
    {
      EngineOnImage engine(s.image, kSpt);
      ASSERT_EQ(engine.record()->fsClass, FS_LINUX_SWAP);
      PARTITION_INFO info{};
      ASSERT_EQ(lswapCheckFs(engine.record(), &info), KV_OK);
      EXPECT_EQ(info.swap.usedSectors, unit);
      EXPECT_EQ(info.swap.pages, s.count / unit);
      const std::string before = kvtest::Sha256(s.image);
      EXPECT_EQ(lswapResize(engine.record(), 10 * unit - 1, 0), ERR_PARTITION_TOO_SMALL);
      EXPECT_EQ(kvtest::Sha256(s.image), before);
      engine.disk().ClearLogs();
      ASSERT_EQ(lswapResize(engine.record(), shrunk, 0), KV_OK);
      // The header reaches the disk before the table entry shrinks.
      const auto& log = engine.disk().WriteLog();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.front().lba, kSpt);
      EXPECT_EQ(log.back().lba, 0u);
    }
    EXPECT_EQ(FileAt(dir, s.image, kSpt, shrunk),
              Described(c.pageBytes, c.bigEndian, shrunk / unit - 1, 0));
    EXPECT_EQ(SwaplabelAt(dir, s.image, kSpt, shrunk), label);
    EXPECT_NE(Tool("sfdisk -d " + Q(s.image)).find("size=" + std::string(12 - std::to_string(shrunk).size(), ' ') +
                                                   std::to_string(shrunk)),
              std::string::npos);
    // Grown back with the added sectors tested: an unreadable one there becomes a bad page.
    const uint32_t badPage = s.count / unit - 2;
    {
      EngineOnImage engine(s.image, kSpt);
      engine.disk().Faults().badRead[kSpt + badPage * unit + 1] = platform::kErrorReadFault;
      engine.disk().ClearLogs();
      ASSERT_EQ(lswapResize(engine.record(), s.count, 1), KV_OK);
      EXPECT_EQ(lswapCheckFs(engine.record(), nullptr), KV_OK);
      // The table entry first, then the header.
      const auto& log = engine.disk().WriteLog();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.front().lba, 0u);
      EXPECT_EQ(log.back().lba, kSpt + unit - 1);
    }
    EXPECT_EQ(FileAt(dir, s.image, kSpt, s.count),
              Described(c.pageBytes, c.bigEndian, s.count / unit - 1, 1));
    const std::vector<uint8_t> header = kvtest::ReadFileRange(s.image, uint64_t{kSpt} * 512 + 1536, 4);
    const uint32_t listed = c.bigEndian ? uint32_t{header[0]} << 24 | header[1] << 16 | header[2] << 8 | header[3]
                                        : GetLe32(header.data());
    EXPECT_EQ(listed, badPage);
    // Shrinking past the bad page drops it from the list.
    {
      EngineOnImage engine(s.image, kSpt);
      ASSERT_EQ(lswapResize(engine.record(), shrunk, 0), KV_OK);
    }
    EXPECT_EQ(FileAt(dir, s.image, kSpt, shrunk),
              Described(c.pageBytes, c.bigEndian, shrunk / unit - 1, 0));
    {
      EngineOnImage engine(s.image, kSpt);
      ASSERT_EQ(lswapFormat(engine.record(), 0, 0), KV_OK);
    }
    EXPECT_EQ(Signature(PageZero(s.image, kSpt)), "SWAP-SPACE");
    // Nothing of the replaced area's first page ends in a signature any more.
    const std::vector<uint8_t> end =
        kvtest::ReadFileRange(s.image, uint64_t{kSpt} * 512 + c.pageBytes - 10, 10);
    EXPECT_NE(std::string(end.begin(), end.end()), "SWAPSPACE2");
  }
}

// A copy into free space that ends on a cylinder grows the copy there: a mkswap area gets the
// larger size in its header (the copy once failed there with 102, its header already written
// into the free space).
TEST(LinuxSwap, ACopyOfAMkswapAreaGrowsItsHeaderToTheCopysSize) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  constexpr uint32_t kFirst = 2048;
  constexpr uint32_t kCount = 801202;
  constexpr uint32_t kCopyAt = 803250;
  kvtest::MakeSparseImage(image, uint64_t{4194304});
  kvtest::Sfdisk(image, "start=" + std::to_string(kFirst) + ", size=" + std::to_string(kCount) +
                            ", type=82\n");
  const std::string part = dir / "swap.img";
  kvtest::MakeSparseImage(part, kCount);
  Sh("mkswap -L kvswap -U " + std::string(kUuid) + " " + Q(part));
  Sh("dd if=" + Q(part) + " of=" + Q(image) + " bs=512 count=8 seek=" + std::to_string(kFirst) +
     " conv=notrunc status=none");
  const std::string label = SwaplabelAt(dir, image, kFirst, kCount);
  std::string out;
  ASSERT_EQ(kvtest::Run(Q(KVCTL_PATH) + " --disk " + Q(image) + " copy 0 " +
                            std::to_string(kFirst) + " 0 " + std::to_string(kCopyAt) + " 2>&1",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("\"result\":0"), std::string::npos) << out;
  const std::string table = Tool("sfdisk -d " + Q(image));
  const size_t at = table.find("start=      803250, size=");
  ASSERT_NE(at, std::string::npos) << table;
  const uint32_t size = static_cast<uint32_t>(std::stoul(table.substr(at + 25)));
  EXPECT_GT(size, kCount);
  EXPECT_EQ(FileAt(dir, image, kCopyAt, size), Described(4096, false, size / 8 - 1, 0));
  EXPECT_EQ(SwaplabelAt(dir, image, kCopyAt, size), label);
  EXPECT_EQ(FileAt(dir, image, kFirst, kCount), Described(4096, false, kCount / 8 - 1, 0));
}


// The new layout's header as a kernel reads it (a little-endian area with 4 KiB pages),
// parsed here rather than by the tools under test.
struct V1Header {
  uint32_t version = 0;
  uint32_t lastPage = 0;
  std::vector<uint32_t> badPages;
  std::vector<uint8_t> uuid, label;
  bool operator==(const V1Header&) const = default;
};

void PrintTo(const V1Header& h, std::ostream* os) {
  *os << "version " << h.version << ", last page " << h.lastPage << ", bad pages";
  for (const uint32_t page : h.badPages) *os << " " << page;
  *os << ", uuid/label " << testing::PrintToString(h.uuid) << " " << testing::PrintToString(h.label);
}

V1Header ParseV1(const std::vector<uint8_t>& page) {
  V1Header h;
  const uint8_t* p = page.data() + LSWAP_V1_HEADER_OFFSET;
  h.version = GetLe32(p);
  h.lastPage = GetLe32(p + 4);
  const uint32_t count = std::min<uint32_t>(GetLe32(p + 8), LswapV1MaxBadPages(4096));
  for (uint32_t i = 0; i < count; ++i)
    h.badPages.push_back(GetLe32(page.data() + LSWAP_V1_BAD_PAGES_OFFSET + 4 * i));
  h.uuid.assign(p + 12, p + 28);
  h.label.assign(p + 28, p + 44);
  return h;
}

// The pages an area keeps out of use (mkswap's list of bad pages, or the old layout's clear
// bits) stay out of use wherever the engine carries it: a move of the same size carries the
// first page byte for byte, a copy or a resize changes only the size the header names.
TEST(LinuxSwap, AnAreasBadPagesSurviveMovesCopiesAndResizes) {
  enum Op { kMove, kCopy, kShrink, kGrow };
  struct Case {
    const char* name;
    bool mkswap;              // mkswap's layout with pages 10 and 20 listed, else the old one
    Op op;
    uint32_t newSize;         // a resize's
    std::vector<uint32_t> kept;
  };
  const uint32_t count = 2 * C - kSpt;
  const Case cases[] = {
      {"mkswap's layout moved right", true, kMove, 0, {10, 20}},
      {"mkswap's layout copied", true, kCopy, 0, {10, 20}},
      {"mkswap's layout shrunk past page 20", true, kShrink, 20 * 8 + 5, {10}},
      {"mkswap's layout grown", true, kGrow, 3 * C - kSpt, {10, 20}},
      {"the old layout moved right", false, kMove, 0, {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    SwapImage s = MkswapImage(dir, kSpt, 4096, false, c.mkswap ? std::vector<uint32_t>{10, 20}
                                                               : std::vector<uint32_t>{});
    ASSERT_EQ(s.count, count);
    if (!c.mkswap) {
      // The old layout as the engine's format makes it on a disk whose pages 10 and 20 fail.
      EngineOnImage engine(s.image, kSpt);
      engine.disk().Faults().badRead[kSpt + 8 * 10 + 2] = platform::kErrorReadFault;
      engine.disk().Faults().badRead[kSpt + 8 * 20 + 7] = platform::kErrorReadFault;
      ASSERT_EQ(lswapFormat(engine.record(), 0, 1), KV_OK);
    }
    const std::vector<uint8_t> before = PageZero(s.image, kSpt);
    if (c.mkswap) {
      ASSERT_EQ(FileAt(dir, s.image, kSpt, count), Described(4096, false, count / 8 - 1, 2));
      ASSERT_EQ(ParseV1(before).badPages, (std::vector<uint32_t>{10, 20}));
    } else {
      ASSERT_EQ(UsablePages(before), Range(1, count / 8, {10, 20}));
    }
    uint32_t at = kSpt;
    uint32_t size = count;
    {
      EngineOnImages engine(s.image);
      KVPARTITION* swap = EngineOnImages::Find(kSpt, false);
      ASSERT_NE(swap, nullptr);
      if (c.op == kMove) {
        ASSERT_EQ(enMove(swap, 3 * C, 0), KV_OK);
        at = 3 * C + kSpt;
      } else if (c.op == kCopy) {
        KVPARTITION* free = EngineOnImages::Find(2 * C, true);
        ASSERT_NE(free, nullptr);
        ASSERT_EQ(enCopyPartition(swap, free, 0, 0, 'G'), KV_OK);
        for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
          if (p->fsClass == FS_LINUX_SWAP && p->firstSector != kSpt) {
            at = p->firstSector;
            size = p->sectorCount;
          }
        ASSERT_NE(at, kSpt);
      } else {
        ASSERT_EQ(lswapResize(swap, c.newSize, 0), KV_OK);
        size = c.newSize;
      }
    }
    const std::vector<uint8_t> after = PageZero(s.image, at);
    auto blkid = formattools::Blkid(s.image, at);
    EXPECT_EQ(blkid["TYPE"], "swap");
    if (!c.mkswap) {
      EXPECT_EQ(after, before) << "the first page";
      continue;
    }
    EXPECT_EQ(blkid["UUID"], kUuid);
    EXPECT_EQ(blkid["LABEL"], "kvswap");
    EXPECT_EQ(FileAt(dir, s.image, at, size),
              Described(4096, false, size / 8 - 1, static_cast<uint32_t>(c.kept.size())));
    V1Header expected = ParseV1(before);
    expected.lastPage = size / 8 - 1;
    expected.badPages = c.kept;
    EXPECT_EQ(ParseV1(after), expected);
    if (c.op == kMove) EXPECT_EQ(after, before) << "the first page";
    // Nothing else of the first page changes but the fields named above.
    std::vector<uint8_t> rest = after;
    std::vector<uint8_t> was = before;
    for (std::vector<uint8_t>* page : {&rest, &was})
      std::fill(page->begin() + LSWAP_V1_HEADER_OFFSET, page->begin() + LSWAP_V1_BAD_PAGES_OFFSET + 8, 0);
    EXPECT_EQ(rest, was);
  }
}

}  // namespace

}  // namespace swap_test
