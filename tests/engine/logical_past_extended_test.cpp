// A logical partition that grows or moves past the end of its extended partition, into the
// free space after it, as far as the limits offer: the extended partition goes with it.  On
// images partitioned by sfdisk (extended type 0x05 and 0x0F) and formatted by mkfs.fat, with
// files written by mcopy; judged by sfdisk -d, fsck.fat -n, every file's hash and a fresh start
// of the engine, which must find the tables sound.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace logical_past_extended_test {

namespace {

using kvtest::Quote;
using kvtest::Run;
using kvtest::TempDir;

constexpr uint32_t kSpt = 63;
constexpr uint32_t C = 255 * kSpt;
constexpr uint32_t kCylinders = 26;
// C: a primary FAT16, then an extended partition of four cylinders that one FAT16 logical
// partition fills; free space up to the end of the disk.
constexpr uint32_t kExtendedStart = 4 * C;
constexpr uint32_t kLogicalStart = kExtendedStart + kSpt;
constexpr uint32_t kLogicalCount = 4 * C - kSpt;
const char* const kMtools = "MTOOLS_SKIP_CHECK=1 ";

std::string N(uint64_t n) { return std::to_string(n); }

// The disk, with files of odd sizes on the logical partition.
struct Disk {
  explicit Disk(const std::string& extendedType) : image(dir / "disk.img") {
    kvtest::MakeSparseImage(image, uint64_t{kCylinders} * C);
    kvtest::Sfdisk(image, "start=63, size=" + N(kExtendedStart - kSpt) + ", type=6\n" +
                              "start=" + N(kExtendedStart) + ", size=" + N(4 * C) +
                              ", type=" + extendedType + "\nstart=" + N(kLogicalStart) +
                              ", size=" + N(kLogicalCount) + ", type=6\n");
    const std::string part = dir / "part.img";
    const std::string files = dir / "files";
    std::string out;
    EXPECT_EQ(
        Run("mkfs.fat -F 16 -n LOGICAL -h " + N(kSpt) + " -C " + Quote(part) + " " +
                N(kLogicalCount / 2) + " && mkdir -p " + Quote(files + "/SUB") +
                " && for i in 1 2 3 4 5; do head -c $((i * 37011)) /dev/urandom > " + Quote(files) +
                "/F$i.BIN; done && head -c 999 /dev/urandom > " + Quote(files + "/SUB/S.TXT") +
                " && " + kMtools + "mcopy -s -i " + Quote(part) + " " + Quote(files) +
                "/* ::/ && dd if=" + Quote(part) + " of=" + Quote(image) +
                " bs=512 seek=" + N(kLogicalStart) + " conv=notrunc status=none 2>&1",
            &out),
        0)
        << out;
    hashes = Hashes(kLogicalStart, kLogicalCount);
  }

  // fsck.fat -n's status and every file's hash, of the volume at `start`.
  std::string Hashes(uint32_t start, uint32_t count) {
    const std::string part = dir / "check.img";
    std::string out;
    Run("rm -rf " + Quote(dir / "out") + " && mkdir " + Quote(dir / "out") +
            " && dd if=" + Quote(image) + " of=" + Quote(part) + " bs=512 skip=" + N(start) +
            " count=" + N(count) + " status=none && fsck.fat -n " + Quote(part) +
            " >/dev/null 2>&1; echo \"checker $?\"; " + kMtools + "mcopy -s -n -i " + Quote(part) +
            " ::/ " + Quote(dir / "out") + " && cd " + Quote(dir / "out") +
            " && find . -type f -exec sha256sum {} + | sort",
        &out);
    return out;
  }

  TempDir dir;
  std::string image;
  std::string hashes;
};

struct Entry {
  uint32_t start, size;
  unsigned type;
};

// sfdisk -d: the entries by their number (1-4 the MBR's, 5 the logical partition).
std::map<int, Entry> Entries(const std::string& image) {
  std::string out;
  EXPECT_EQ(Run("sfdisk -d " + Quote(image) + " 2>&1", &out), 0) << out;
  static const std::regex line(
      R"re(img(\d+) : start=\s*(\d+),\s*size=\s*(\d+),\s*type=([0-9a-fA-F]+))re");
  std::map<int, Entry> entries;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    entries[std::stoi((*it)[1])] = {static_cast<uint32_t>(std::stoul((*it)[2])),
                                    static_cast<uint32_t>(std::stoul((*it)[3])),
                                    static_cast<unsigned>(std::stoul((*it)[4], nullptr, 16))};
  return entries;
}

// The resize to the largest size the limits offer, or the move to the highest start they
// offer; where the logical partition then lies.
enum class Change { kGrowToMaximum, kMoveToHighestStart };

void Apply(Change change, uint32_t* start, uint32_t* count) {
  KVPARTITION* logical = kvtest::PartitionRecordAt(0, kLogicalStart);
  ASSERT_NE(logical, nullptr);
  PARTITION_LIMITS* raw = nullptr;
  ASSERT_EQ(enGetResizeLimits(logical, &raw, 0), KV_OK);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  // The offer reaches into the free space after the extended partition.
  ASSERT_GT(uint64_t{kLogicalStart} + limits->MaxSize(), kExtendedStart + 4 * C);
  ASSERT_GT(limits->HighestStart(), kExtendedStart + 4 * C);
  if (change == Change::kGrowToMaximum) {
    *start = kLogicalStart;
    *count = limits->SetSize(limits->MaxSize());
    ASSERT_EQ(enResize(logical, limits.get(), 0), KV_OK);
  } else {
    *start = limits->HighestStart();
    *count = kLogicalCount;
    ASSERT_EQ(enMove(logical, *start, 0), KV_OK);
  }
}

TEST(LogicalPastExtended, TheExtendedPartitionGoesWithTheLogicalPartitionItHolds) {
  struct Case {
    const char* name;
    const char* extendedType;
    Change change;
  };
  const Case cases[] = {
      {"grown to the maximum, extended 0x05", "5", Change::kGrowToMaximum},
      {"grown to the maximum, extended 0x0F", "f", Change::kGrowToMaximum},
      {"moved to the highest start, extended 0x05", "5", Change::kMoveToHighestStart},
      {"moved to the highest start, extended 0x0F", "f", Change::kMoveToHighestStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk(c.extendedType);
    ASSERT_NE(disk.hashes.find("checker 0\n"), std::string::npos) << disk.hashes;
    uint32_t start = 0, count = 0;
    {
      auto engine = kvtest::ImageEngineSession(disk.image);
      Apply(c.change, &start, &count);
      if (HasFatalFailure()) return;
    }
    const std::map<int, Entry> entries = Entries(disk.image);
    ASSERT_EQ(entries.count(2), 1u);
    ASSERT_EQ(entries.count(5), 1u);
    const Entry& extended = entries.at(2);
    const Entry& logical = entries.at(5);
    EXPECT_EQ(logical.start, start);
    EXPECT_EQ(logical.size, count);
    EXPECT_EQ(extended.start, kExtendedStart);
    EXPECT_EQ(extended.type, c.extendedType[0] == '5' ? 0x05u : 0x0Fu);
    EXPECT_GE(uint64_t{extended.start} + extended.size, uint64_t{logical.start} + logical.size);
    EXPECT_EQ(disk.Hashes(start, count), disk.hashes);
    // The next start reads the tables as sound: the logical partition and nothing bad.
    auto engine = kvtest::ImageEngineSession(disk.image);
    const KVPARTITION* found = kvtest::PartitionRecordAt(0, start);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->fsClass, FS_FAT);
    EXPECT_EQ(found->sectorCount, count);
    for (const KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
      EXPECT_NE(p->fsClass, FS_BAD_TABLE) << "a bad table at " << p->firstSector;
  }
}

}   // namespace

}   // namespace logical_past_extended_test
