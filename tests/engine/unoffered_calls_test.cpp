// The API's operations that change a partition refuse, before they write anything, what the
// partition's availability flags do not offer: every writing call on a partition of the
// marker type (as an interrupted operation leaves it), a hide of a type without a hidden form,
// an activation of a logical partition or of a bad table, a resize of an ext2 volume with the
// resize_inode feature, a create where the MBR has no entry left.  On images made by sfdisk,
// mkfs.fat and mke2fs; each refusal leaves the image byte for byte as it was, and its code has
// a text that says why.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/enapi.h"
#include "engine/ext2/ext2vol.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"
#include "ui/model/engine_errors.h"

// This file's names stay its own when test files are compiled together.
namespace unoffered_calls_test {

namespace {

using kvtest::Quote;
using kvtest::Run;
using kvtest::TempDir;

constexpr uint32_t kSpt = 63;
constexpr uint32_t C = 255 * kSpt;
constexpr uint32_t kCylinders = 12;
// C: a FAT16 volume; a FAT16 volume under the marker type 0x3C; ext2 as mke2fs makes it by
// default (resize_inode); an extended partition with a FAT16 logical partition; the MBR full,
// free space after it.
constexpr uint32_t kMarked = C;
constexpr uint32_t kExt2 = 3 * C;
constexpr uint32_t kExtended = 5 * C;
constexpr uint32_t kLogical = 5 * C + kSpt;
constexpr uint32_t kFree = 8 * C;

std::string N(uint64_t n) { return std::to_string(n); }

// Formats [start, start + count) of the image with a tool that takes its target file last.
void Format(const TempDir& dir, const std::string& image, uint32_t start, uint32_t count,
            const std::string& command) {
  const std::string part = dir / "part.img";
  kvtest::MakeSparseImage(part, count);
  std::string out;
  ASSERT_EQ(Run(command + " " + Quote(part) + " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" +
                    Quote(image) + " bs=512 seek=" + N(start) + " conv=notrunc status=none 2>&1",
                &out),
            0)
      << command << out;
  std::remove(part.c_str());
}

std::string MakeDisk(const TempDir& dir) {
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, uint64_t{kCylinders} * C);
  kvtest::Sfdisk(image, "start=63, size=" + N(C - kSpt) + ", type=6, bootable\n" +
                            "start=" + N(kMarked) + ", size=" + N(2 * C) + ", type=3c\n" +
                            "start=" + N(kExt2) + ", size=" + N(2 * C) + ", type=83\n" +
                            "start=" + N(kExtended) + ", size=" + N(3 * C) + ", type=5\n" +
                            "start=" + N(kLogical) + ", size=" + N(2 * C - kSpt) + ", type=6\n");
  Format(dir, image, kSpt, C - kSpt, "mkfs.fat -F 16 -s 1");
  Format(dir, image, kMarked, 2 * C, "mkfs.fat -F 16 -s 1 -n MARKED");
  Format(dir, image, kExt2, 2 * C, "mke2fs -q -F -t ext2");
  Format(dir, image, kLogical, 2 * C - kSpt, "mkfs.fat -F 16 -s 1 -n LOGICAL");
  return image;
}

// Limits that ask for one cylinder more, made by hand (the partition's own are refused).
KVRET ResizeByHand(KVPARTITION* p) {
  PARTITION_LIMITS limits;
  limits.Init(p, p->sectorCount, p->sectorCount + C, p->sectorCount);
  limits.SetSize(p->sectorCount + C);
  return enResize(p, &limits, 0);
}

struct Case {
  const char* name;
  uint32_t start;
  uint32_t notOffered;   // the availability bit the partition lacks
  std::function<KVRET(KVPARTITION*)> call;
  KVRET expected;
};

// The record, free space too, that begins at `start` on the first disk (the last there).
KVPARTITION* RecordAt(uint32_t start) {
  KVPARTITION* found = nullptr;
  for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == start) found = p;
  return found;
}

// Each call on a fresh start of the engine; the image afterwards as it was.
void ExpectRefusals(const std::string& image, const Case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string before = kvtest::ContentDigest(image);
    {
      auto engine = kvtest::ImageEngineSession(image);
      KVPARTITION* p = RecordAt(c.start);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->flags & c.notOffered, 0u);
      EXPECT_EQ(c.call(p), c.expected);
    }
    EXPECT_EQ(kvtest::ContentDigest(image), before) << "the refusal wrote to the disk";
    EXPECT_STRNE(model::GetErrorText(model::ToEngineCode(c.expected)), "")
        << "code " << c.expected << " has no text";
  }
}

TEST(UnofferedCalls, WhatThePartitionDoesNotOfferIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string image = MakeDisk(dir);
  CONVERT_TARGET fat32{FS_FAT32, 0};
  CHECK_ANSWER answer{};
  const Case cases[] = {
      // The marker type offers information only: every call that could write is refused.
      {"marked: move", kMarked, AVAIL_MOVE,
       [](KVPARTITION* p) { return enMove(p, kMarked + C, 0); }, ERR_PARTITION_MARKED},
      {"marked: delete", kMarked, AVAIL_DELETE, [](KVPARTITION* p) { return enDelete(p); },
       ERR_PARTITION_MARKED},
      {"marked: format", kMarked, AVAIL_FORMAT,
       [](KVPARTITION* p) { return enFormat(p, FS_FAT, "NEW", 0); }, ERR_PARTITION_MARKED},
      {"marked: label", kMarked, AVAIL_LABEL, [](KVPARTITION* p) { return enLabel(p, "NEW"); },
       ERR_PARTITION_MARKED},
      {"marked: hide", kMarked, AVAIL_HIDE, [](KVPARTITION* p) { return enHide(p, 0); },
       ERR_PARTITION_MARKED},
      {"marked: set active", kMarked, AVAIL_ACTIVATE, [](KVPARTITION* p) { return enSetActive(p); },
       ERR_PARTITION_MARKED},
      {"marked: check", kMarked, AVAIL_CHECK, [](KVPARTITION* p) { return enCheck(p, 0); },
       ERR_PARTITION_MARKED},
      {"marked: check with fixes", kMarked, AVAIL_CHECK,
       [&](KVPARTITION* p) { return enInfoCheck(p, &answer); }, ERR_PARTITION_MARKED},
      {"marked: retest", kMarked, AVAIL_RETEST,
       [](KVPARTITION* p) { return enRetestBadSectors(p); }, ERR_PARTITION_MARKED},
      {"marked: resize", kMarked, AVAIL_RESIZE, ResizeByHand, ERR_PARTITION_MARKED},
      {"marked: convert", kMarked, AVAIL_RESIZE,
       [&](KVPARTITION* p) { return enConvert(p, &fat32); }, ERR_PARTITION_MARKED},
      {"marked: copy", kMarked, AVAIL_COPY,
       [](KVPARTITION* p) { return enCopyPartition(p, RecordAt(kFree), 0, 0, NO_LETTER); },
       ERR_PARTITION_MARKED},
      // ext2 has no hidden type; its resize does not keep resize_inode's blocks right.
      {"ext2: hide", kExt2, AVAIL_HIDE, [](KVPARTITION* p) { return enHide(p, 0); },
       ERR_NO_HIDDEN_TYPE},
      {"ext2 with resize_inode: resize", kExt2, AVAIL_RESIZE, ResizeByHand, ERR_EXT2_RESIZE_INODE},
      {"logical: set active", kLogical, AVAIL_ACTIVATE,
       [](KVPARTITION* p) { return enSetActive(p); }, ERR_ACTIVE_NOT_PRIMARY},
      {"free space without an MBR entry: create", kFree, AVAIL_CREATE,
       [](KVPARTITION* p) { return enCreate(p, FS_FAT, "NEW", C, kFree, 0, NO_LETTER); },
       ERR_NO_MBR_SLOT},
  };
  ExpectRefusals(image, cases, std::size(cases));
}

// A volume whose resize is refused keeps its size in its limits: they offer its place alone.
TEST(UnofferedCalls, AVolumeWhoseResizeIsRefusedIsOfferedItsPlaceAlone) {
  TempDir dir;
  const std::string image = MakeDisk(dir);
  const std::string before = kvtest::ContentDigest(image);
  {
    auto engine = kvtest::ImageEngineSession(image);
    KVPARTITION* p = RecordAt(kExt2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags & AVAIL_RESIZE, 0u);
    PARTITION_LIMITS* raw = nullptr;
    ASSERT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
    const std::unique_ptr<PARTITION_LIMITS> limits(raw);
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(limits->MinSize(), p->sectorCount);
    EXPECT_EQ(limits->MaxSize(), p->sectorCount);
  }
  EXPECT_EQ(kvtest::ContentDigest(image), before);
}

TEST(UnofferedCalls, ABadTableOffersNoActivationAndItsCheckReportsTheTableError) {
  TempDir dir;
  const std::string image = dir / "bad.img";
  kvtest::MakeSparseImage(image, uint64_t{kCylinders} * C);
  kvtest::Sfdisk(image, "start=63, size=" + N(C - kSpt) + ", type=6\nstart=" + N(C) +
                            ", size=" + N(2 * C) + ", type=5\nstart=" + N(C + kSpt) +
                            ", size=" + N(2 * C - kSpt) + ", type=6\n");
  // The logical entry reaches past the extended partition: the disk reads as one bad table.
  const uint32_t tooLong = 5 * C;
  std::string bytes;
  for (int i = 0; i < 4; ++i)
    bytes += "\\" + std::to_string((tooLong >> (8 * i) & 0xFF) / 64) +
             std::to_string((tooLong >> (8 * i) & 0xFF) / 8 % 8) +
             std::to_string((tooLong >> (8 * i) & 0xFF) % 8);
  ASSERT_EQ(kvtest::Run("printf '" + bytes + "' | dd of=" + Quote(image) + " bs=1 seek=" +
                        N(uint64_t{C} * 512 + 446 + 12) + " conv=notrunc status=none"),
            0);
  CHECK_ANSWER answer{};
  KVRET checked = KV_OK;
  {
    auto engine = kvtest::ImageEngineSession(image);
    const KVPARTITION* bad = kvtest::PartitionRecordAt(0, 0);
    ASSERT_NE(bad, nullptr);
    ASSERT_EQ(bad->fsClass, FS_BAD_TABLE);
    EXPECT_NE(bad->flags & AVAIL_CHECK, 0u);
    checked = enCheck(kvtest::PartitionRecordAt(0, 0), 0);
  }
  const Case cases[] = {
      {"set active", 0, AVAIL_ACTIVATE, [](KVPARTITION* p) { return enSetActive(p); },
       ERR_TABLE_BAD},
      // The check with figures says what the plain check says: the table error it found.
      {"check with figures", 0, 0, [&](KVPARTITION* p) { return enInfoCheck(p, &answer); },
       checked},
  };
  EXPECT_NE(checked, ERR_BAD_ARGUMENT);
  ExpectRefusals(image, cases, std::size(cases));
}

}   // namespace

}   // namespace unoffered_calls_test
