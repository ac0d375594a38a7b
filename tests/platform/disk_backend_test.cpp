// The disk back-ends: image files, memory disks, and the checks that guard block devices.
#include "platform/disk_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/disk_blockdev.h"
#include "platform/winerror.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace disk_backend_test {

namespace {

using platform::DiskBackend;
using platform::kSectorSize;
namespace blockdev = platform::blockdev;

constexpr uint64_t kTiB = uint64_t{1} << 40;
// 3 * 2^40 / 512 = 6442450944 sectors, more than 2^32, so sector numbers near the end of such a
// disk do not fit in 32 bits.
constexpr uint64_t kThreeTiBSectors = 3 * kTiB / kSectorSize;  // 0x1'8000'0000

// Fills a buffer with bytes from 0 to 252 that depend on seed and position. The i / 509 term
// breaks the plain 253-byte cycle. Bytes one sector apart differ by 43 or 44 modulo 253, so data
// that lands one sector off does not compare equal.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i)
    out[i] = static_cast<uint8_t>((seed * 31 + i * 7 + i / 509) % 253);
  return out;
}

// --- Image files ---------------------------------------------------------------------

using Opener = std::unique_ptr<DiskBackend> (*)(const std::string&, bool, std::string&);

// One path that must not open. The path is built by a function because the temporary folder exists
// only once the test runs; the function also creates whatever the case needs there. The last field
// is a piece of text the error message must contain.
struct ImageErrorCase {
  const char* name;
  std::function<std::string(const kvtest::TempDir&)> make;  // returns the path to open
  bool readOnly;
  const char* says;
};

class ImageOpenErrors : public ::testing::TestWithParam<ImageErrorCase> {};

// Each case goes through both openers, so OpenDiskPath must refuse an unsuitable path with the
// same information as OpenImageFile. The message has to hold the path in single quotes as well as
// the cause.
TEST_P(ImageOpenErrors, AreRefusedWithAMessageNamingThePathAndTheCause) {
  const ImageErrorCase& c = GetParam();
  kvtest::TempDir dir;
  const std::string path = c.make(dir);
  const std::pair<const char*, Opener> openers[] = {{"OpenImageFile", platform::OpenImageFile},
                                                    {"OpenDiskPath", platform::OpenDiskPath}};
  for (const auto& [name, open] : openers) {
    std::string error;
    EXPECT_EQ(open(path, c.readOnly, error), nullptr) << name;
    EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << name << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << name << ": " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Image, ImageOpenErrors,
    ::testing::Values(
        ImageErrorCase{"MissingFile", [](const kvtest::TempDir& d) { return d / "none.img"; }, true,
                       "No such file"},
        ImageErrorCase{"MissingFileForWriting",
                       [](const kvtest::TempDir& d) { return d / "none.img"; }, false,
                       "No such file"},
        ImageErrorCase{"MissingFolder",
                       [](const kvtest::TempDir& d) { return d / "nowhere/disk.img"; }, true,
                       "No such file"},
        ImageErrorCase{"DirectoryForReading",
                       [](const kvtest::TempDir& d) {
                         // POSIX lets a directory be opened for reading, so the refusal here has
                         // to come from a check of the file type.
                         std::filesystem::create_directory(d / "dir.img");
                         return d / "dir.img";
                       },
                       true, "not a regular file"},
        ImageErrorCase{"DirectoryForWriting",
                       [](const kvtest::TempDir& d) {
                         // Opening a directory for writing fails in the system call itself, so the
                         // expected text is the system's own and differs from the read-only case.
                         std::filesystem::create_directory(d / "dir.img");
                         return d / "dir.img";
                       },
                       false, "Is a directory"},
        ImageErrorCase{"CharacterDevice",
                       [](const kvtest::TempDir&) { return std::string("/dev/null"); }, true,
                       "not a regular file"},
        ImageErrorCase{"SizeNotWholeSectors",
                       [](const kvtest::TempDir& d) {
                         // 1000 bytes are one sector of 512 and 488 bytes over.
                         kvtest::WriteFileBytes(d / "odd.img", std::vector<uint8_t>(1000));
                         return d / "odd.img";
                       },
                       true, "not a whole number of 512-byte sectors"},
        ImageErrorCase{"SizeOneByteOverWholeSectors",
                       [](const kvtest::TempDir& d) {
                         // 3 * 512 + 1 = 1537: a single extra byte is enough for a refusal, and
                         // the message states the actual size.
                         kvtest::WriteFileBytes(d / "odd.img", std::vector<uint8_t>(3 * 512 + 1));
                         return d / "odd.img";
                       },
                       false, "1537 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Image, ReadsAndWritesLandAtTheirSectorsInTheFile) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  // Holds what the file should contain. The write below is applied to this copy too, so that the
  // whole file can be compared at the end.
  std::vector<uint8_t> expected = Pattern(32 * kSectorSize, 1);
  kvtest::WriteFileBytes(path, expected);
  std::string error;
  auto image = platform::OpenImageFile(path, false, error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_EQ(image->SectorCount(), 32u);
  EXPECT_TRUE(image->Writable());

  std::vector<uint8_t> buffer(5 * kSectorSize);
  uint32_t code = 0;
  // Sectors 7 to 11, which must match the file from byte 7 * 512 = 3584 onwards.
  ASSERT_TRUE(image->Read(7, 5, buffer.data(), code));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin() + 7 * kSectorSize));

  const std::vector<uint8_t> data = Pattern(3 * kSectorSize, 2);
  // Sectors 29 to 31, so the write ends exactly at the last sector of the 32.
  ASSERT_TRUE(image->Write(29, 3, data.data(), code));
  std::copy(data.begin(), data.end(), expected.begin() + 29 * kSectorSize);
  // The file is read through its path while the image is still open and unflushed, so a finished
  // write must already be visible to other readers. Comparing all of it also catches bytes written
  // outside the three sectors.
  EXPECT_EQ(kvtest::ReadFileBytes(path), expected);

  // 30 + 3 = 33 is one sector past the end. The request is refused as a whole although its first
  // two sectors exist.
  EXPECT_FALSE(image->Read(30, 3, buffer.data(), code));
  EXPECT_EQ(code, platform::kErrorSectorNotFound);
}

TEST(Image, OpenedReadOnlyRefusesWritesAndLeavesTheFileAlone) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  const std::vector<uint8_t> contents = Pattern(8 * kSectorSize, 3);
  kvtest::WriteFileBytes(path, contents);
  std::string error;
  auto image = platform::OpenImageFile(path, true, error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_FALSE(image->Writable());
  // The pattern's bytes stay below 253 and vary along the sector, so a sector filled with one
  // value would show up in the comparison if it reached the file.
  const std::vector<uint8_t> data(kSectorSize, 0xE5);
  uint32_t code = 0;
  EXPECT_FALSE(image->Write(0, 1, data.data(), code));
  EXPECT_EQ(code, platform::kErrorWriteProtect);
  EXPECT_EQ(kvtest::ReadFileBytes(path), contents);
}

TEST(Image, ThreeTiBSparseImageOpensWithItsFullSectorCountAndStaysSparse) {
  kvtest::TempDir dir;
  const std::string path = dir / "big.img";
  // The file gets its full length without its data being stored, which lets the test run on a host
  // with far less than 3 TiB free.
  kvtest::MakeSparseImage(path, kThreeTiBSectors);
  std::string error;
  auto image = platform::OpenDiskPath(path, false, error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_EQ(image->SectorCount(), kThreeTiBSectors);

  // The last sector is 0x17FFFFFFF. Cut to 32 bits it would become 0x7FFFFFFF, which is the very
  // sector read further down and expected to be zero.
  const uint64_t last = kThreeTiBSectors - 1;
  const std::vector<uint8_t> data = Pattern(kSectorSize, 4);
  std::vector<uint8_t> back(kSectorSize);
  uint32_t code = 0;
  ASSERT_TRUE(image->Write(last, 1, data.data(), code)) << code;
  ASSERT_TRUE(image->Read(last, 1, back.data(), code)) << code;
  EXPECT_EQ(back, data);
  // The sector 2^32 below lands elsewhere: offsets are not cut to 32 bits.
  ASSERT_TRUE(image->Read(last - (uint64_t{1} << 32), 1, back.data(), code));
  EXPECT_EQ(back, std::vector<uint8_t>(kSectorSize, 0));
  EXPECT_FALSE(image->Read(kThreeTiBSectors, 1, back.data(), code));
  EXPECT_EQ(code, platform::kErrorSectorNotFound);

  // st_size would show the full 3 TiB. st_blocks counts what is allocated, in units of 512 bytes
  // on Linux, so it shows whether one written sector has made the file grow by more than a few
  // MiB.
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  constexpr int64_t kStatBlock = 512;
  constexpr int64_t kFewMiB = 4 << 20;
  EXPECT_LT(info.st_blocks * kStatBlock, kFewMiB);
}

// --- Memory disks ----------------------------------------------------------------------

TEST(Memory, PartialLastSectorIsCompletedWithZeros) {
  // 612 bytes need two sectors. The last 412 bytes of the second are not in the contents given and
  // must read as zero.
  const std::vector<uint8_t> contents = Pattern(kSectorSize + 100, 5);
  auto disk = platform::MakeMemoryDisk(contents);
  ASSERT_EQ(disk->SectorCount(), 2u);
  std::vector<uint8_t> back(2 * kSectorSize);
  uint32_t code = 0;
  ASSERT_TRUE(disk->Read(0, 2, back.data(), code));
  std::vector<uint8_t> expected = contents;
  expected.resize(2 * kSectorSize, 0);
  EXPECT_EQ(back, expected);
}

TEST(Memory, SizeBeyondTheAddressSpaceGivesNoDisk) {
  // About 2^63 sectors of 512 bytes make 2^72 bytes, which a 64-bit byte count cannot hold. The
  // size has to be checked before it is multiplied, and the answer is a null pointer, not an
  // exception.
  EXPECT_EQ(platform::MakeMemoryDisk(std::numeric_limits<uint64_t>::max() / 2), nullptr);
}

// --- Block-device guards -----------------------------------------------------------------

TEST(BlockDevice, ARegularFileIsNotOpenedAsABlockDevice) {
  kvtest::TempDir dir;
  kvtest::MakeSparseImage(dir / "disk.img", 16);
  std::string error;
  // Opened read-only, so the refusal rests on the kind of file and not on a wish to write to it.
  EXPECT_EQ(platform::OpenBlockDevice(dir / "disk.img", true, error), nullptr);
  EXPECT_NE(error.find("not a block device"), std::string::npos) << error;
}

// One text and the device number expected from it. The major and minor numbers are compared only
// when ok is true.
struct DevNumberCase {
  const char* text;
  bool ok;
  unsigned major, minor;
};

TEST(BlockDevice, SysfsDevNumbersParseOnlyInTheirExactForm) {
  // A trailing newline is allowed, as sysfs files end with one. A missing minor number, another
  // separator or anything after the second number makes the whole text invalid.
  const DevNumberCase cases[] = {
      {"8:1\n", true, 8, 1},  {"259:12", true, 259, 12}, {"8", false, 0, 0},  {"8:x", false, 0, 0},
      {"8:1 2", false, 0, 0}, {"", false, 0, 0},         {"8;1", false, 0, 0}};
  for (const DevNumberCase& c : cases) {
    dev_t device = 0;
    EXPECT_EQ(blockdev::ParseDevNumber(c.text, device), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(device, makedev(c.major, c.minor)) << c.text;
    }
  }
}

// Lines are judged one at a time: a bad one is skipped and the rest still count. The fields before
// the lone dash vary in number, none in the first line and two (shared:1 master:2) in the second,
// so the source has to be found from the dash and not from a fixed column.
TEST(BlockDevice, MountInfoGivesDeviceAndUnescapedSourceOfEachWellFormedLine) {
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "36 35 8:1 / /mnt rw,noatime shared:1 master:2 - ext4 /dev/sda1 rw\n"
      "37 35 8:2 / /mnt\\040two rw - vfat /dev/disk\\040by\\134x rw\n"
      "not a mount line\n"
      "38 35 bad / /x rw - ext4 /dev/sdb rw\n"
      "39 35 8:3 / /y rw - ext4\n";
  const std::vector<blockdev::MountedSource> mounts = blockdev::ParseMountInfo(text);
  // Three of the six lines are dropped: one without the mount layout, one whose device number is
  // not a number pair, and one that ends after the file system type and so has no source.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].device, makedev(0, 21));
  EXPECT_EQ(mounts[0].source, "proc");
  EXPECT_EQ(mounts[1].device, makedev(8, 1));
  EXPECT_EQ(mounts[1].source, "/dev/sda1");
  EXPECT_EQ(mounts[2].device, makedev(8, 2));
  // Mountinfo writes special characters as a backslash and three octal digits: \040 is a space and
  // \134 a backslash. Without decoding, the source would not be a path that can be looked up.
  EXPECT_EQ(mounts[2].source, "/dev/disk by\\x");
}

// Builds a small imitation of a sysfs disk folder. A child counts only if it has both a partition
// file and a dev file that parses.
TEST(BlockDevice, PartitionsAreTheSysfsSubfoldersMarkedAsPartitions) {
  kvtest::TempDir dir;
  const std::string disk = dir / "8:0";
  // Adds one child folder. A null dev leaves the dev file out, as for queue and holders, which are
  // not devices.
  auto make = [&](const std::string& child, const char* dev, bool partition) {
    std::filesystem::create_directories(disk + "/" + child);
    if (dev) kvtest::WriteFileText(disk + "/" + child + "/dev", dev);
    if (partition) kvtest::WriteFileText(disk + "/" + child + "/partition", "1\n");
  };
  kvtest::WriteFileText(disk + "/dev", "8:0\n");
  make("sda1", "8:1\n", true);
  make("sda2", "8:2\n", true);
  // Marked as a partition but with an unreadable number: it is left out and does not spoil the
  // others.
  make("sda3", "garbage\n", true);
  make("queue", nullptr, false);
  make("holders", nullptr, false);
  // Has a valid device number but no partition file, so the number alone must not be enough.
  make("loose", "8:9\n", false);

  std::vector<dev_t> partitions = blockdev::PartitionDevices(disk);
  // Folder entries come in no fixed order, so the result is sorted before it is compared.
  std::sort(partitions.begin(), partitions.end());
  EXPECT_EQ(partitions, (std::vector<dev_t>{makedev(8, 1), makedev(8, 2)}));
  // A disk folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(blockdev::PartitionDevices(dir / "absent").empty());
}

// Takes the place of the lookup from a source path to its device number, so the test needs no real
// devices. Returns false for an unknown path and then leaves out unchanged.
bool FakeSourceDevice(const std::string& path, dev_t& out) {
  static const std::map<std::string, dev_t> known = {{"/dev/mapper/crypt", makedev(8, 2)},
                                                     {"/dev/sdb1", makedev(8, 17)}};
  auto it = known.find(path);
  if (it == known.end()) return false;
  out = it->second;
  return true;
}

struct MountedCase {
  const char* name;
  std::vector<blockdev::MountedSource> mounts;
  bool mounted;
};

TEST(BlockDevice, DiskIsBusyWhenItOrAPartitionIsMountedByNumberOrBySource) {
  // The disk itself, 8:0, and two partitions. A mount of any one of them makes the disk busy.
  const std::vector<dev_t> ours = {makedev(8, 0), makedev(8, 1), makedev(8, 2)};
  // A mount matches by its own number or by the number its source resolves to. In the source-only
  // case the mount is 0:40, which is not ours, but /dev/mapper/crypt resolves to 8:2, which is. A
  // source that cannot be resolved counts as no match and not as busy.
  const MountedCase cases[] = {
      {"nothing mounted", {}, false},
      {"whole disk by number", {{makedev(8, 0), "/dev/root"}}, true},
      {"partition by number", {{makedev(0, 21), "proc"}, {makedev(8, 1), "/dev/sda1"}}, true},
      {"partition by source only", {{makedev(0, 40), "/dev/mapper/crypt"}}, true},
      {"other disk", {{makedev(8, 17), "/dev/sdb1"}}, false},
      {"unresolvable source", {{makedev(0, 41), "/dev/gone"}, {makedev(0, 22), "sysfs"}}, false},
  };
  for (const MountedCase& c : cases)
    EXPECT_EQ(blockdev::AnyMounted(c.mounts, ours, FakeSourceDevice), c.mounted) << c.name;
}

TEST(BlockDevice, OnlyA512ByteLogicalSectorIsServed) {
  const std::pair<uint64_t, bool> cases[] = {
      {512, true}, {4096, false}, {1024, false}, {256, false}, {0, false}};
  // Sizes below and above 512 are refused alike, zero included, and the message must state the
  // size found.
  for (const auto& [size, ok] : cases) {
    std::string error;
    EXPECT_EQ(blockdev::CheckLogicalSectorSize(size, error), ok) << size;
    if (!ok) {
      EXPECT_NE(error.find(std::to_string(size) + " bytes"), std::string::npos) << error;
    }
  }
}

// Describes a boot sector by its four partition types, whether it carries the signature, and
// whether it should be taken as protective.
struct MbrCase {
  const char* name;
  bool signature;
  std::array<uint8_t, blockdev::kMbrEntryCount> types;
  size_t strayOffset;  // where one more 0xEE byte goes (0: nowhere)
  bool protective;
};

TEST(BlockDevice, ProtectiveEntryIsFoundInAnySlotOfAValidMbrOnly) {
  // The first byte of the first entry. A search for 0xEE over the whole table instead of the type
  // fields would wrongly match there.
  constexpr size_t kBootFlagOfEntry0 = blockdev::kMbrEntriesOffset;
  const MbrCase cases[] = {
      {"GPT in slot 1", true, {0xEE, 0, 0, 0}, 0, true},
      {"GPT in slot 4", true, {0x07, 0x0F, 0, 0xEE}, 0, true},
      {"DOS types only", true, {0x06, 0x0B, 0x05, 0x83}, 0, false},
      {"empty table", true, {0, 0, 0, 0}, 0, false},
      {"no signature", false, {0xEE, 0, 0, 0}, 0, false},
      {"0xEE outside a type field", true, {0x07, 0, 0, 0}, kBootFlagOfEntry0, false},
  };
  for (const MbrCase& c : cases) {
    // Starts from zeros, so a case without a signature leaves both signature bytes zero.
    std::array<uint8_t, kSectorSize> sector{};
    // Puts each type into its own entry. In the standard MBR layout slot 4 has its type at 446 + 3
    // * 16 + 4 = 498.
    for (size_t i = 0; i < c.types.size(); ++i)
      sector[blockdev::kMbrEntriesOffset + i * blockdev::kMbrEntrySize +
             blockdev::kMbrEntryTypeOffset] = c.types[i];
    if (c.strayOffset != 0) sector[c.strayOffset] = blockdev::kGptProtectiveType;
    if (c.signature) {
      sector[blockdev::kMbrSignatureOffset] = blockdev::kMbrSignature0;
      sector[blockdev::kMbrSignatureOffset + 1] = blockdev::kMbrSignature1;
    }
    EXPECT_EQ(blockdev::HasProtectiveEntry(sector.data()), c.protective) << c.name;
  }
}

}  // namespace

}  // namespace disk_backend_test
