// The HPFS volume state: checksums, the allocator's placements and wrap, the bitmap marks and
// counts, the load, and the sector cache's pieces, reads and write-backs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_cache.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_state_test {

namespace {

using namespace hpfstest;

uint32_t Rotl(uint32_t v, int n) { return n % 32 == 0 ? v : (v << n % 32) | (v >> (32 - n % 32)); }

TEST(HpfsChecksum, SumsRotatedBySevenPerByte) {
  struct Case {
    uint32_t at;
    uint8_t value;
    uint32_t expected;
  };
  // One byte b at offset i: b rotated by 7 for itself and 7 for every byte after it.
  const Case cases[] = {{0, 0, 0},
                        {0, 1, Rotl(1, (7 * 512) % 32)},
                        {511, 1, Rotl(1, 7)},
                        {100, 0xAB, Rotl(0xAB, (7 * (512 - 100)) % 32)}};
  for (const Case& c : cases) {
    uint8_t block[HPFS_SECTOR_BYTES] = {};
    block[c.at] = c.value;
    EXPECT_EQ(HpfsChecksum(block), c.expected) << c.at;
  }
  // Two bytes add after their rotations.
  uint8_t block[HPFS_SECTOR_BYTES] = {};
  block[0] = 1;
  block[511] = 2;
  EXPECT_EQ(HpfsChecksum(block), Rotl(1, (7 * 512) % 32) + Rotl(2, 7));
  // The spare block's own checksum is taken with its field at 0, after the super block's.
  uint8_t super[HPFS_SECTOR_BYTES] = {};
  uint8_t spare[HPFS_SECTOR_BYTES] = {};
  super[3] = 9;
  spare[44] = 0x55;   // whatever stood there is not part of the sum
  hpfsSetChecksums(super, spare);
  EXPECT_EQ(GetLe32(spare + 40), HpfsChecksum(super));
  uint8_t copy[HPFS_SECTOR_BYTES];
  std::memcpy(copy, spare, sizeof copy);
  std::memset(copy + 44, 0, 4);
  EXPECT_EQ(GetLe32(spare + 44), HpfsChecksum(copy));
}

// A volume of `sectors` in memory: all free but sectors 0-19, the allocator reset.
void FreshState(uint32_t sectors) {
  hpfsResetState();
  ASSERT_EQ(hpfsAllocateBitmaps(sectors), KV_OK);
  PutLe32(g_hpfsState.Super().sectorsOnVol, sectors);
  hpfsMarkFree(0, 0, sectors);
  hpfsResetBitmapTail(sectors);
  hpfsMarkUsed(0, HPFS_FIXED_SECTORS);
  std::fill(g_hpfsState.bandDirty.begin(), g_hpfsState.bandDirty.end(), 0);
}

TEST(HpfsAllocator, PlacementsTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> used;   // ranges marked used first
    uint32_t hint;                                      // HPFS_NO_HINT: the reset positions
    uint32_t count;
    uint32_t flags;
    KVRET expected;
    uint32_t first;
  };
  const Case cases[] = {
      {"aligned forward skips the odd start", {{20, 3}}, HPFS_NO_HINT, 4, 0x1D, KV_OK, 24},
      {"aligned forward past a used sector in the run", {{22, 1}}, HPFS_NO_HINT, 4, 0x1D, KV_OK,
       24},
      {"unaligned forward takes the byte of F", {}, 21, 4, 0x15, KV_OK, 20},
      {"single sector ignores contiguity", {{20, 1}}, HPFS_NO_HINT, 1, 0x15, KV_OK, 21},
      {"not contiguous passes used sectors", {{21, 2}}, HPFS_NO_HINT, 3, 0x11, KV_OK, 20},
      {"backward from the band's last sectors", {}, 16380, 4, 0x1E, KV_OK, 16380},
      {"backward below a used run", {{16376, 8}}, 16380, 4, 0x1E, KV_OK, 16372},
      {"forward wraps to the start", {}, 40000, 4, 0x1D, KV_OK, 20},
      {"no room", {{20, 40000 - 20}}, HPFS_NO_HINT, 4, 0x1D, ERR_HPFS_CANNOT_ALLOCATE, 0},
      {"longer than any free run", {{1000, 1}}, HPFS_NO_HINT, 39000, 0x1D,
       ERR_HPFS_CANNOT_ALLOCATE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshState(40000);
    for (auto [first, count] : c.used) hpfsMarkUsed(first, count);
    if (c.hint == 40000) hpfsMarkUsed(39988, 12);   // nothing free at the very end
    const std::vector<uint8_t> before = g_hpfsState.bandBitmap;
    uint32_t first = 0xDEAD;
    EXPECT_EQ(hpfsAllocNear(c.hint == 40000 ? 39990 : c.hint, &first, c.count, c.flags),
              c.expected);
    if (c.expected != KV_OK) {
      EXPECT_EQ(g_hpfsState.bandBitmap, before) << "a failed search marks nothing";
      continue;
    }
    EXPECT_EQ(first, c.first);
    if (c.flags & HPFS_ALLOC_ALIGN4) {
      EXPECT_EQ(first % 4, 0u);
    }
    if ((c.flags & HPFS_ALLOC_MARK) && (c.flags & HPFS_ALLOC_CONTIGUOUS)) {
      EXPECT_EQ(hpfsCheckUsed(first, c.count), KV_OK);
    }
  }
  hpfsReleaseVolume();
}

TEST(HpfsAllocator, ForwardRunsIncreaseWrapOnceAndRespectTheLimit) {
  FreshState(40000);
  uint32_t a = 0;
  uint32_t b = 0;
  ASSERT_EQ(hpfsAllocSectors(&a, 4, 0x1D), KV_OK);
  ASSERT_EQ(hpfsAllocSectors(&b, 4, 0x1D), KV_OK);
  EXPECT_EQ(a, 20u);
  EXPECT_EQ(b, 24u);
  // A single marked sector raises its band's dirty flag.
  uint32_t s = 0;
  ASSERT_EQ(hpfsAllocSectors(&s, 1, 0x11), KV_OK);
  EXPECT_EQ(s, 28u);
  EXPECT_EQ(g_hpfsState.bandDirty[0], 1);
  EXPECT_EQ(g_hpfsState.bandDirty[1], 0);
  // A run that starts below the limit but ends above it is refused.
  hpfsSetAllocLimit(1001);
  hpfsMarkUsed(29, 1000 - 29);
  const std::vector<uint8_t> before = g_hpfsState.bandBitmap;
  EXPECT_EQ(hpfsAllocSectors(&s, 4, 0x1D), ERR_HPFS_NO_SPACE);
  EXPECT_EQ(g_hpfsState.bandBitmap, before);
  EXPECT_EQ(hpfsGetAllocLimit(), 1001u);
  // The count checks.
  hpfsResetAllocator(40000);
  EXPECT_EQ(hpfsCheckUsed(0, 0), ERR_HPFS_ZERO_ALLOCATION);
  hpfsMarkUsed(39990, 10);
  EXPECT_EQ(hpfsCheckUsed(39990, 10), KV_OK) << "a range ending at the volume's end";
  EXPECT_EQ(hpfsCheckUsed(39990, 11), ERR_HPFS_NOT_MARKED_USED);
  EXPECT_EQ(hpfsCheckUsed(1000, 2), ERR_HPFS_NOT_MARKED_USED);
  EXPECT_EQ(hpfsCountFreeSectors(0, 40000), 40000u - 1000 - 10);
  EXPECT_EQ(hpfsCountFreeSectors(39000, 5000), 990u) << "cut at the bitmaps' end";
  hpfsReleaseVolume();
}

// A limit inside a byte: no run past it is taken, and one met first past it does not end
// the search before its wrap (a shrink places a structure below its new end this way, with
// the new end's last sectors already taken).
TEST(HpfsAllocator, ARunPastTheLimitIsPassedOverNotTaken) {
  struct Case {
    const char* name;
    uint32_t limit;
    std::vector<std::pair<uint32_t, uint32_t>> used;
    uint32_t hint;
    uint32_t flags;
    uint32_t first;
  };
  const Case cases[] = {
      {"forward from the limit's last aligned run, which is taken", 20003, {{20000, 4}}, 20000,
       0x1D, 20},
      {"forward, not aligned, the sectors up to the limit taken", 20005, {{19984, 22}}, 19990,
       0x15, 20},
      {"backward from the limit's byte", 20001, {}, 20001, 0x1E, 19996},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshState(40000);
    for (auto [first, count] : c.used) hpfsMarkUsed(first, count);
    hpfsSetAllocLimit(c.limit);
    hpfsSetAllocHint(c.hint, c.flags & HPFS_ALLOC_DIRECTIONS);
    uint32_t first = 0xDEAD;
    EXPECT_EQ(hpfsAllocSectors(&first, 4, c.flags), KV_OK);
    EXPECT_EQ(first, c.first);
    hpfsReleaseVolume();
  }
}

TEST(HpfsAllocator, CountSetBitsAndEstimates) {
  const uint8_t bits[] = {0xFF, 0x0F, 0x80, 0x01};
  struct Case {
    uint32_t first, count, expected;
  };
  const Case cases[] = {{0, 32, 14}, {4, 4, 4}, {8, 4, 4}, {12, 12, 1}, {23, 2, 2}, {5, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(CountSetBits(bits, c.first, c.count), c.expected);
  EXPECT_EQ(hpfsEstimateUsedSectors(16385, 7), 2u * 4 + 7 + 20);
}

TEST(HpfsLoad, ConsecutiveBitmapsInOneReadAndAnUnreadableSuperBlock) {
  kvtest::TempDir dir;
  const uint32_t sectors = 100000;
  const std::string image = PartitionImage(dir, sectors);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), nullptr), KV_OK);
    engine.disk().ClearLogs();
    ASSERT_EQ(hpfsLoadVolume(engine.record()), KV_OK);
    // Bands 1 and 2 keep their bitmaps side by side (32764 and 32768): one read of 8 sectors.
    EXPECT_EQ(g_hpfsState.bitmapTable[1], 32764u);
    EXPECT_EQ(g_hpfsState.bitmapTable[2], 32768u);
    bool together = false;
    for (const platform::DiskRequest& r : engine.disk().RequestLog())
      together |= r.op == platform::DiskRequest::Op::Read && r.lba == kStart + 32764 && r.count == 8;
    EXPECT_TRUE(together);
    EXPECT_EQ(g_hpfsState.bandCount, 7u);

    engine.disk().Faults().badRead[kStart + HPFS_SUPER_SECTOR] = 23;
    EXPECT_EQ(hpfsLoadVolume(engine.record()), ERR_HPFS_INIT);
    EXPECT_FALSE(g_hpfsState.Loaded());
    EXPECT_EQ(hpfsCountFreeSectors(0, sectors), 0u);
  }
}

TEST(HpfsCache, PiecesReadsAndWriteBacks) {
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, 4000);
  EngineOnImage engine(image);
  KVHANDLE handle = 0;
  ASSERT_EQ(kvLogOpen(engine.record(), &handle), KV_OK);
  using Op = platform::DiskRequest::Op;
  auto requests = [&](Op op) {
    std::vector<std::pair<uint32_t, uint32_t>> r;
    for (const platform::DiskRequest& q : engine.disk().RequestLog())
      if (q.op == op) r.emplace_back(static_cast<uint32_t>(q.lba - kStart), q.count);
    return r;
  };
  ASSERT_EQ(hpfsCacheOpen(handle, HPFS_CACHE_FORMAT_ENTRIES, 1), KV_OK);
  EXPECT_EQ(hpfsCacheEntries(), 56u);

  // 120 sectors in one call: pieces of 20, 50 and 50, in this order.
  std::vector<uint8_t> data(120 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
  engine.disk().ClearLogs();
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(hpfsCachedRead(1000, back.data(), 120), KV_OK);
  EXPECT_EQ(requests(Op::Read),
            (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 20}, {1020, 50}, {1070, 50}}));
  ASSERT_EQ(hpfsCachedWrite(1000, data.data(), 120), KV_OK);
  ASSERT_EQ(hpfsCacheClose(), KV_OK);
  EXPECT_EQ(kvtest::ReadFileRange(image, (kStart + 1000) * 512ull, data.size()), data);

  // Cached sectors are not read again: only the runs around them.
  ASSERT_EQ(hpfsCacheOpen(handle, HPFS_CACHE_FORMAT_ENTRIES, 1), KV_OK);
  ASSERT_EQ(hpfsCachedWrite(5, data.data(), 2), KV_OK);
  engine.disk().ClearLogs();
  ASSERT_EQ(hpfsCachedRead(0, back.data(), 10), KV_OK);
  EXPECT_EQ(requests(Op::Read), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 5}, {7, 3}}));
  EXPECT_EQ(std::memcmp(back.data() + 5 * 512, data.data(), 1024), 0);
  hpfsCacheDrop();

  // A dirty entry is written back before its entry is reused.
  ASSERT_EQ(hpfsCacheOpen(handle, 7, 1), KV_OK);
  ASSERT_EQ(hpfsCachedWrite(300, data.data(), 7), KV_OK);
  engine.disk().ClearLogs();
  ASSERT_EQ(hpfsCachedRead(2000, back.data(), 1), KV_OK);
  const auto log = engine.disk().RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, Op::Write);
  EXPECT_EQ(log[0].lba, kStart + 300u) << "the least recently used one";
  EXPECT_EQ(log[1].op, Op::Read);
  hpfsCacheDrop();
  kvLogClose(handle);
}

}  // namespace

}  // namespace hpfs_state_test
