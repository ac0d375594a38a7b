// The HPFS check against the independent Python reader: formatted volumes of every size and
// volumes populated by the Python writer (with EAs) check clean with every sector accounted
// for and the reader's counts; each corruption of the table gives its code; the check never
// writes; a cancel gives 7 and leaves the record's flag as it was; the core's entries reach it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_resize.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvapi.h"
#include "engine/kvmove.h"
#include "engine/mbr_ondisk.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_resize_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace hpfs_check_test {

namespace {

using namespace hpfstest;

// Each size goes through format, our check and the reader in turn. An empty volume has a known
// answer: no files, and one directory, the root, which ExpectFiguresOfReader adds because the
// reader does not count it.
TEST(HpfsCheck, FormattedVolumesOfEverySizeCheckCleanWithEverySectorAccounted) {
  // 403 is no multiple of four, and the check counts whole groups of four sectors (see the core
  // test below, which masks with ~3), so 403 counts as 400. 9000000 lies above 8388608 and takes
  // the branch of ExpectFiguresOfReader where the byte figures must be 0.
  const uint32_t sizes[] = {400, 403, 20480, 32768, 100000, 1638401, 9000000};
  for (uint32_t sectors : sizes) {
    SCOPED_TRACE(sectors);
    kvtest::TempDir dir;
    const std::string image = PartitionImage(dir, sectors);
    {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
    }
    // Unhashed sizes lose only the proof that the check wrote nothing; their figures are still
    // compared in full.
    const bool hashed = sectors <= 100000;   // the large sparse images are not hashed
    const std::string before = hashed ? kvtest::Sha256(image) : "";
    const CheckResult c = Check(image);
    EXPECT_EQ(c.ret, KV_OK) << c.log;
    const ReaderResult r = RunReader(dir, image);
    ASSERT_EQ(r.status, 0) << r.output;
    ExpectFiguresOfReader(c, r);
    EXPECT_EQ(c.figures.files, 0u);
    EXPECT_EQ(c.figures.directories, 1u);
    // The 9000000-sector volume is the one that matters here: a later test sets its FuncVersion to
    // 2 to provoke this line, so a fresh format must not cause it.
    EXPECT_EQ(c.log.find("OS/2 quirk"), std::string::npos);
    if (hashed) {
      EXPECT_EQ(kvtest::Sha256(image), before);
    }
  }
}

TEST(HpfsCheck, PopulatedVolumesWithEasCheckCleanAndAgreeWithTheReader) {
  struct Case {
    uint32_t sectors;
    std::string fill;
  };
  // The second case has 1 + 8 + 64 = 73 directories, each with at least one dirblock of 4 sectors,
  // while a 200-sector band holds 50. The rest must lie outside the band, and the check has to
  // account for them there too.
  const Case cases[] = {{40000, kFill},
                        // more dirblocks than the 200-sector band holds
                        {20480, "--fanout 8,8 --files 3 --size 300 --fragment 5"},
                        {100000, "--fanout 40 --files 40 --size 4000 --fragment 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill);
    kvtest::TempDir dir;
    const std::string image = Populated(dir, c.sectors, c.fill);
    const ReaderResult r = RunReader(dir, image);
    ASSERT_EQ(r.status, 0) << r.output;
    // Without EAs on the volume the comparison of EA sectors would pass as 0 against 0.
    ASSERT_GT(Figure(r, "ea_sectors"), 0u);
    const std::string before = kvtest::Sha256(image);
    const CheckResult check = Check(image);
    EXPECT_EQ(check.ret, KV_OK) << check.log;
    ExpectFiguresOfReader(check, r);
    // The reader comparison does not cover the two alloc figures, so they are only required to be
    // nonzero: the fill has to produce such sectors and the check has to find them.
    EXPECT_GT(check.figures.eaAllocSectors, 0u);
    EXPECT_GT(check.figures.dataAllocSectors, 0u);
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
}

TEST(HpfsCheck, EachCorruptionGivesItsCodeWithoutWritingAndMarksTheRecord) {
  kvtest::TempDir dir;
  const std::string base = Populated(dir, 40000, kFill, "base.img");
  // The base must be clean first; otherwise a row's code could come from the fill and not from its
  // edit.
  ASSERT_EQ(Check(base).ret, KV_OK);
  for (const Corruption& c : kCorruptions) {
    SCOPED_TRACE(c.row);
    // Every row edits its own copy, so the corruptions do not add up.
    const std::string image = dir / (std::string(c.row) + ".img");
    ASSERT_TRUE(kvtest::CopySparse(base, image)) << base;
    Tool("edit", image, c.row);
    // Hashed after the edit, so a difference can only come from the check.
    const std::string before = kvtest::Sha256(image);
    const CheckResult check = Check(image);
    EXPECT_EQ(check.ret, c.code) << check.log;
    // Check clears PART_UNREADABLE before it runs, so a flag seen here was set by hpfsCheckFs.
    EXPECT_TRUE(check.flags & PART_UNREADABLE);
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
}

void WriteFileRange(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening with both in and out keeps the rest of the image and does not create a missing file; a
  // failed open shows up in the good() test below.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(f.good());
}

// Edits of the super, spare or a directory structure made here: read, change, write back.
void EditSector(const std::string& image, uint32_t sector, uint32_t count,
                const std::function<void(uint8_t*)>& change) {
  // Sector numbers count from the start of the partition, so kStart is added to reach the place in
  // the image. The 64-bit operand comes first so that the product cannot wrap on large volumes.
  const uint64_t at = (uint64_t{kStart} + sector) * 512;
  std::vector<uint8_t> bytes = kvtest::ReadFileRange(image, at, count * 512);
  // The callback gets a bare pointer to count * 512 bytes and must stay within them. No checksum
  // is redone, which the spare block case below relies on.
  change(bytes.data());
  WriteFileRange(image, at, bytes);
}

void EditSuperAndSpare(const std::string& image,
                       const std::function<void(uint8_t*, uint8_t*)>& change) {
  // One read of 1024 bytes covers both blocks, which works because the spare block is taken to lie
  // in the sector right after the super block.
  std::vector<uint8_t> blocks =
      kvtest::ReadFileRange(image, (uint64_t{kStart} + HPFS_SUPER_SECTOR) * 512, 1024);
  change(blocks.data(), blocks.data() + 512);
  // With the checksums redone, the check judges the changed field itself and does not stumble over
  // a stale checksum.
  hpfsSetChecksums(blocks.data(), blocks.data() + 512);
  WriteFileRange(image, (uint64_t{kStart} + HPFS_SUPER_SECTOR) * 512, blocks);
}

std::vector<uint8_t> ReadSectorsAt(const std::string& image, uint32_t sector) {
  // Reads one sector only, whatever the plural in the name suggests.
  return kvtest::ReadFileRange(image, (uint64_t{kStart} + sector) * 512, 512);
}

uint32_t RootFnode(const std::string& image) {
  // The pointer goes into a temporary vector, which lives until the end of the full expression, so
  // GetLe32 still reads valid bytes.
  return GetLe32(
      &kvtest::ReadFileRange(image, (uint64_t{kStart} + HPFS_SUPER_SECTOR) * 512, 512)[12]);
}

// The fnode of the first directory entry of the root (a directory "D000" after the fill).
uint32_t FirstEntryFnode(const std::string& image) {
  // Follows the pointers on the disk: the super block gives the root's fnode, offset 72 of that
  // fnode gives its top dirblock, and the dirblock's 4 sectors hold the entries.
  const uint32_t root = RootFnode(image);
  const uint32_t top =
      GetLe32(&kvtest::ReadFileRange(image, (uint64_t{kStart} + root) * 512, 512)[72]);
  const std::vector<uint8_t> block =
      kvtest::ReadFileRange(image, (uint64_t{kStart} + top) * 512, 2048);
  // Entries start after a 20-byte header. The special entry comes first and is skipped; the fnode
  // number lies 4 bytes into the entry after it.
  return GetLe32(&block[20 + HPFS_SPECIAL_ENTRY_BYTES + 4]);
}

// The cases show both kinds of finding: with KV_OK the check logs the line and goes on to a clean
// result, with an error code it logs the line and returns that code. Both the code and the text
// are tested.
TEST(HpfsCheck, FindingsThatOnlyWriteALineAndTheOnesThatStop) {
  struct Case {
    const char* name;
    uint32_t sectors;
    std::function<void(const std::string&)> edit;
    KVRET code;
    const char* line;
  };
  const Case cases[] = {
      {"FuncVersion 2 above 8388608 sectors", 9000000,
       [](const std::string& image) {
         EditSuperAndSpare(image, [](uint8_t* super, uint8_t*) { super[9] = 2; });
       },
       KV_OK, "OS/2 quirk: FuncVersion is 2, should be 3 for partition with 9000000 sects!"},
      {"hot-fix maximum 99 on 40000 sectors", 40000,
       [](const std::string& image) {
         // The maximum follows from the volume's size, so a value that does not fit 40000 sectors
         // is an error even though the checksums agree.
         EditSuperAndSpare(image, [](uint8_t*, uint8_t* spare) { PutLe32(spare + 20, 99); });
       },
       ERR_HPFS_HOTFIX_COUNT, "  Wrong number of Hot-Fix Sectors"},
      {"spare block checksum", 40000,
       [](const std::string& image) {
         // A single bit is flipped through EditSector, without hpfsSetChecksums, so the block and
         // its checksum no longer agree.
         EditSector(image, HPFS_SPARE_SECTOR, 1, [](uint8_t* s) { s[44] ^= 1; });
       },
       KV_OK, "Checksum for Spareblk is incorrect"},
      {"root fnode without its directory flag", 40000,
       [](const std::string& image) {
         // The same byte is cleared as in the next case, but the root is forgiven with a logged
         // line while a subdirectory is refused with ERR_HPFS_NOT_DIR.
         EditSector(image, RootFnode(image), 1, [](uint8_t* f) { f[55] = 0; });
       },
       KV_OK, "  fnode with wrong flag is root -- probably trashed by CHKDSK!"},
      {"subdirectory without its directory flag", 40000,
       [](const std::string& image) {
         EditSector(image, FirstEntryFnode(image), 1, [](uint8_t* f) { f[55] = 0; });
       },
       ERR_HPFS_NOT_DIR, "should be flagged as DIR"},
      {"special entry naming another fnode", 40000,
       [](const std::string& image) {
         const uint32_t root = RootFnode(image);
         const uint32_t top =
             GetLe32(&kvtest::ReadFileRange(image, (uint64_t{kStart} + root) * 512, 512)[72]);
         // Offset 24 is the 20-byte header plus 4, the fnode field of the special entry. Adding 1
         // makes it name a sector other than the directory's own fnode.
         EditSector(image, top, 4, [](uint8_t* d) { PutLe32(d + 24, GetLe32(d + 24) + 1); });
       },
       KV_OK, "HpfsScanDir: lsnFnode of first dir entry bad -- known IBM OS/2 CHKDSK bug!"},
      {"extents with a gap in file order", 40000,
       [](const std::string& image) {
         // The 4th file is cut in 5 runs (--fragment 4): its second extent starts one late.
         std::string out;
         // The script takes the first fnode of the walk whose extents lie in the fnode itself (bit
         // 0x80 of byte 56 clear) and number more than one (byte 61), since the edit below needs a
         // second extent. It prints just the number, which std::stoul then parses.
         kvtest::Run(std::string(kPython) + " -c " +
                         Q("import sys; sys.path.insert(0, '" + std::string(KV_SOURCE_DIR) +
                           "/tests/tools'); import hpfs_corrupt as h; i = h.Image('" + image +
                           "', " + std::to_string(kStart) + "); fs = [f for f, *_ in "
                           "h.walk(i)[0] if not i.read(f)[56] & 0x80 and i.read(f)[61] > 1][0];"
                           " print(fs)"),
                     &out);
         // Extents are 12 bytes each from offset 64, so 76 is the second one's position in the
         // file. If the first covers file sectors 0 to 3, the second now claims to start at 5 and
         // not at 4.
         EditSector(image, static_cast<uint32_t>(std::stoul(out)), 1,
                    [](uint8_t* f) { PutLe32(f + 76, GetLe32(f + 76) + 1); });
       },
       ERR_HPFS_ALLOC_ORDER, "Error #1009 in data allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    // Only the 40000-sector cases are filled. Populated formats its volume itself; the large one
    // is formatted in the block below, whose engine is gone before the edit touches the image.
    const std::string image =
        c.sectors == 40000 ? Populated(dir, c.sectors, kFill) : PartitionImage(dir, c.sectors);
    if (c.sectors != 40000) {
      EngineOnImage engine(image);
      ASSERT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
    }
    c.edit(image);
    const CheckResult check = Check(image);
    EXPECT_EQ(check.ret, c.code) << check.log;
    EXPECT_NE(check.log.find(c.line), std::string::npos) << check.log;
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HpfsCheck, ListingFlagsWriteALinePerDirectoryAndTwoPerEntry) {
  kvtest::TempDir dir;
  const std::string image = Populated(dir, 40000, kFill);
  EngineOnImage engine(image);
  kvtest::DebugCapture log;
  // Called directly, since the Check helper has no way to pass listing flags. The volume therefore
  // has to be released here as well.
  ASSERT_EQ(hpfsCheckRun(engine.record(), HPFS_CHECK_LIST_DIRS | HPFS_CHECK_LIST_ENTRIES),
            KV_OK);
  hpfsReleaseVolume();
  // 1 + 2 + 6 directories, 72 files.
  EXPECT_EQ(Count(log.text(), "Dir: "), 9u);
  EXPECT_EQ(Count(log.text(), "Dir: *:\\D001\\D002\\\n"), 1u) << log.text();
  // With a fanout of 2,3 the name D001 occurs once in the root and once in each of its two
  // subdirectories: 1 + 2 = 3.
  EXPECT_EQ(Count(log.text(), "  [D001]  Fl: 00  At: 10  Fn: "), 3u);
  // Each entry has one such line: 72 files and 8 directories make 80, as the root is nobody's
  // entry.
  EXPECT_EQ(Count(log.text(), "    Create: 60000000  Mod: 60000000  Access: 60000000\n"), 80u);
  // The count given to add-eas in Populated.
  EXPECT_EQ(Count(log.text(), "<HAS EAs>"), 9u);
}

TEST(HpfsCheck, CancelGivesSevenAndLeavesTheRecordFlagAsItWas) {
  kvtest::TempDir dir;
  const std::string image = Populated(dir, 40000, kFill);
  // Both starting values are needed: with one alone, a cancel that always set or always cleared
  // the flag would go unnoticed.
  for (uint32_t flag : {0u, PART_UNREADABLE}) {
    SCOPED_TRACE(flag);
    const std::string before = kvtest::Sha256(image);
    // The first call is the level's own announcement; the 30th comes in the middle of the walk.
    const CheckResult check = Check(image, 30, flag);
    EXPECT_EQ(check.ret, ERR_CANCELLED);
    // Some but not all of the 72 files were counted, which proves that the cancel struck during
    // the walk and not before or after it.
    EXPECT_GT(check.figures.files, 0u);
    EXPECT_LT(check.figures.files, 72u);
    EXPECT_EQ(check.flags & PART_UNREADABLE, flag);
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
  // The counterpart: a check that runs to its end on a clean volume does clear a flag set earlier.
  const CheckResult clean = Check(image, 0, PART_UNREADABLE);
  EXPECT_EQ(clean.ret, KV_OK);
  EXPECT_EQ(clean.flags & PART_UNREADABLE, 0u);
}

constexpr uint32_t kCylinder = kHeads * kSpt;
// Two cylinders less one track. With 255 heads and 63 sectors per track that is 2 * 16065 - 63 =
// 32067.
constexpr uint32_t kTypedSectors = 2 * kCylinder - kSpt;

TEST(HpfsCheck, TheCoreChecksReachItAndReportFindingsAtSeverity128) {
  kvtest::TempDir dir;
  const std::string image = PartitionImage(dir, kTypedSectors, "7", 2 * kCylinder);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
  }
  Tool("populate", image, kFill);
  {
    EngineOnImage engine(image);
    // Partition type 7 is shared with NTFS, so the class has to come out as HPFS before the core's
    // entries can lead to this check.
    ASSERT_EQ(engine.record()->fsClass, FS_HPFS);
    CHECK_ANSWER answer{};
    ASSERT_EQ(enInfoCheck(engine.record(), &answer), KV_OK);
    // The total is rounded down to a multiple of four: 32067 sectors would count as 32064.
    EXPECT_EQ(answer.info.words[25], kTypedSectors & ~3u);
    EXPECT_EQ(answer.info.words[26], 72u);
    EXPECT_EQ(answer.info.words[27], 9u);
    // The record counts files and directories together: 72 + 9.
    EXPECT_EQ(engine.record()->fileCount, 81u);
    EXPECT_EQ(enCheck(engine.record(), 0), KV_OK);
    EXPECT_EQ(kvCheckBeforeMove(engine.record()), KV_OK);
  }
  Tool("edit", image, "data-free");
  struct Entry {
    const char* name;
    std::function<KVRET(KVPARTITION*)> run;
  };
  const Entry entries[] = {
      {"enCheck", [](KVPARTITION* p) { return enCheck(p, 0); }},
      {"enInfoCheck",
       [](KVPARTITION* p) {
         CHECK_ANSWER answer{};
         return enInfoCheck(p, &answer);
       }},
      {"kvCheckBeforeMove", [](KVPARTITION* p) { return kvCheckBeforeMove(p); }},
      // A move copies the sectors the bitmaps mark used: refused before anything is written.
      {"enMove", [](KVPARTITION* p) { return enMove(p, 2 * kCylinder, 0); }},
  };
  const std::string damaged = kvtest::Sha256(image);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    // A fresh engine and bridge per entry keep flags and error lines of one call out of the next.
    // The bridge is declared before its installation and so outlives it.
    EngineOnImage engine(image);
    kvtest::ScriptBridge bridge;
    ScopedUiBridge install(&bridge);
    EXPECT_NE(e.run(engine.record()), KV_OK);
    const std::vector<std::string> lines = bridge.ErrorLines();
    ASSERT_FALSE(lines.empty());
    // rfind from position 0 finds the text only at the very start, so this tests a prefix: the
    // finding must be the first line reported.
    EXPECT_EQ(lines[0].rfind("error 1019 sev 128", 0), 0u) << lines[0];
    EXPECT_FALSE(engine.record()->flags & PART_CONSISTENT);
    EXPECT_EQ(kvtest::Sha256(image), damaged);
  }
}

// A volume of kTypedSectors (typed 07) formatted and populated.
std::string TypedPopulated(const kvtest::TempDir& dir) {
  const std::string image = PartitionImage(dir, kTypedSectors, "7");
  {
    EngineOnImage engine(image);
    EXPECT_EQ(FormatLocked(engine.record(), "data"), KV_OK);
  }
  Tool("populate", image, kFill);
  return image;
}

// kvctl check on the image's partition, with `options` (" --fix"): what it printed.
std::string KvctlCheck(const std::string& image, const std::string& options) {
  // The exit status is not looked at; callers search the printed text, which includes the error
  // stream, for the result and the offered fixes.
  std::string out;
  kvtest::Run(Q(KVCTL_PATH) + " --disk " + Q(image) + ":255/63 check 0 " + std::to_string(kStart) +
                  options + " 2>&1",
              &out);
  return out;
}

// Sectors and a dirblock of the band that the bitmaps mark used and nothing owns (what a
// failed operation leaves): the check with fixes offers 1027 with their count; declined, it
// writes nothing; taken, the volume checks clean with every file.  A sector that an ACL
// outside its fnode names (which the walk does not follow) is never taken for such: with one
// beside the leak nothing is offered.
TEST(HpfsCheck, TheCheckWithFixFreesTheSectorsThatNothingOwns) {
  for (const bool acl : {false, true}) {
    SCOPED_TRACE(acl ? "with an ACL outside the root fnode" : "a leak alone");
    kvtest::TempDir dir;
    const std::string image = TypedPopulated(dir);
    // The reader's view before the damage is what the volume must return to after the fix.
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    {
      EngineOnImage engine(image);
      ASSERT_EQ(hpfsLoadVolume(engine.record()), KV_OK);
      KVHANDLE handle = 0;
      ASSERT_EQ(kvLogOpen(engine.record(), &handle), KV_OK);
      HPFS_STATE& st = g_hpfsState;
      uint32_t s = kTypedSectors - 100;
      while (!hpfsIsFree(s) || !hpfsIsFree(s + 5)) --s;
      // Six sectors here and the 4 of one dirblock below make the 10 that the offer must name.
      hpfsMarkUsed(s, 6);
      uint32_t block = 0;
      while (!((st.dirBitmap[block / 8] >> (block % 8)) & 1u)) ++block;
      // In this bitmap a set bit means free, so clearing it marks the dirblock used. Block 10, for
      // example, is bit 2 of byte 1. As the bitmap is changed directly, its dirty entry, one per
      // bitmap sector, is set by hand.
      st.dirBitmap[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8)));
      st.dirDirty[block / 8 / HPFS_SECTOR_BYTES] = 1;
      if (acl) {
        const uint32_t root = GetLe32(st.Super().rootFnode);
        uint8_t f[HPFS_SECTOR_BYTES];
        ASSERT_EQ(kvLogRead(handle, root, f, 1), KV_OK);
        // Gives the root's fnode an ACL of 100 bytes in sector s - 10, clear of the leaked run,
        // and marks that sector used. The check then cannot tell this owned sector from a leaked
        // one.
        PutLe32(f + 32, 100);
        PutLe32(f + 36, s - 10);
        hpfsMarkUsed(s - 10, 1);
        ASSERT_EQ(kvLogWrite(handle, root, f, 1), KV_OK);
      }
      // The bitmaps are flushed while the log handle is still open, and the volume is released
      // last, because kvctl and the reader next work on the image file alone.
      ASSERT_EQ(hpfsFlushBitmaps(handle), KV_OK);
      kvLogClose(handle);
      hpfsReleaseVolume();
    }
    EXPECT_NE(RunReader(dir, image).output.find("used without an owner"), std::string::npos);
    const auto kvctl = [&](const std::string& fix) { return KvctlCheck(image, fix); };
    const std::string leaked = kvtest::Sha256(image);
    std::string out = kvctl("");
    const std::string offer = R"("fixes":[{"code":1027,"severity":128,"params":[10],"answer":0)";
    // Beside an ACL the list of fixes must be empty, yet the result is 7 in both cases.
    EXPECT_NE(out.find(acl ? R"("fixes":[])" : offer), std::string::npos) << out;
    EXPECT_NE(out.find(R"("result":7)"), std::string::npos) << out;
    EXPECT_EQ(kvtest::Sha256(image), leaked);
    out = kvctl(" --fix");
    if (acl) {
      EXPECT_NE(out.find(R"("fixes":[])"), std::string::npos) << out;
      EXPECT_EQ(kvtest::Sha256(image), leaked);
      continue;
    }
    EXPECT_NE(out.find(R"("result":0)"), std::string::npos) << out;
    const ReaderResult after = RunReader(dir, image);
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(after.tree, before.tree);
    // Equal figures, the free count among them, show that exactly the leaked sectors were given
    // back.
    EXPECT_EQ(after.figures, before.figures);
    EXPECT_EQ(Check(image).ret, KV_OK);
  }
}


// What a shrink stopped between two writes may leave beside sectors that nothing owns: the
// check with fixes offers each with its mend (declined, nothing is written); taken, the
// volume checks clean with every file, for our check and the reader.
TEST(HpfsCheck, TheCheckWithFixMendsWhatAStoppedShrinkLeaves) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> edit;
    KVRET code;
  };
  const Case cases[] = {
      {"the bitmap list names a band after the last",
       [](const std::string& image) {
         const uint32_t list = GetLe32(&ReadSectorsAt(image, HPFS_SUPER_SECTOR)[24]);
         // Entries are 4 bytes each, so offset 8 is the third. On a volume of two bands it lies
         // past the last one, and it now names the same bitmap as the first.
         EditSector(image, list, 1, [](uint8_t* l) { PutLe32(l + 8, GetLe32(l)); });
       },
       ERR_HPFS_SYSTEM_FREE},
      {"a folder's fnode moved before its back pointers",
       [](const std::string& image) {
         const uint32_t root = RootFnode(image);
         const uint32_t top = GetLe32(&ReadSectorsAt(image, root)[72]);
         // The offset is the field that FirstEntryFnode reads, the root's pointer to its first
         // subdirectory. It is the only pointer handed over, so what points back at the fnode is
         // left for the check to find.
         hpfsresize::PlaceHigh(image, top, {20 + HPFS_SPECIAL_ENTRY_BYTES + 4}, 1, 20000);
       },
       ERR_HPFS_DIRBLOCK},
      {"a hot-fix list of the maximum of another size",
       [](const std::string& image) {
         // The list made for 30000 sectors, then the size back as it was.
         uint32_t sectors = 0;
         {
           EngineOnImage engine(image);
           EXPECT_EQ(hpfsLoadVolume(engine.record()), KV_OK);
           KVHANDLE handle = 0;
           EXPECT_EQ(kvLogOpen(engine.record(), &handle), KV_OK);
           // The true size is kept before the loaded super block is made to say 30000, so that it
           // can be put back once the list has been fitted.
           sectors = g_hpfsState.SectorsOnVol();
           PutLe32(g_hpfsState.Super().sectorsOnVol, 30000);
           EXPECT_EQ(hpfsFitHotFixList(handle), KV_OK);
           kvLogClose(handle);
           hpfsReleaseVolume();
         }
         EditSuperAndSpare(image, [sectors](uint8_t* super, uint8_t* spare) {
           // Confirms that the list really was made for 30000 sectors; without that the case would
           // test an undamaged volume.
           EXPECT_EQ(GetLe32(spare + 20), HpfsMaxHotFixes(30000));
           PutLe32(super + 16, sectors);
         });
       },
       ERR_HPFS_HOTFIX_COUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = TypedPopulated(dir);
    const ReaderResult before = RunReader(dir, image);
    ASSERT_EQ(before.status, 0) << before.output;
    c.edit(image);
    // Makes sure that the edit causes the intended finding before the fixes are tried.
    EXPECT_EQ(Check(image).ret, c.code);
    const auto kvctl = [&](const std::string& fix) { return KvctlCheck(image, fix); };
    const std::string damaged = kvtest::Sha256(image);
    std::string out = kvctl("");
    // The first fix offered must carry the same code that the plain check returned.
    EXPECT_NE(out.find(R"("fixes":[{"code":)" + std::to_string(c.code)), std::string::npos) << out;
    EXPECT_NE(out.find(R"("result":7)"), std::string::npos) << out;
    EXPECT_EQ(kvtest::Sha256(image), damaged);
    out = kvctl(" --fix");
    EXPECT_NE(out.find(R"("result":0)"), std::string::npos) << out;
    const ReaderResult after = RunReader(dir, image);
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(after.tree, before.tree);
    EXPECT_EQ(Check(image).ret, KV_OK);
  }
}

}  // namespace

}  // namespace hpfs_check_test
