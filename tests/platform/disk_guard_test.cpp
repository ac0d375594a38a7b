// What keeps a disk image from being written: a GPT (protective MBR entry, or a GPT header
// behind an MBR without one), no write permission, a mounted loop device over the image.
#include "platform/disk_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/disk_backend.h"
#include "platform/winerror.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace disk_guard_test {

namespace {

namespace guard = platform::guard;
using platform::kSectorSize;

constexpr uint64_t kDiskSectors = 128520;
constexpr size_t kMbrTypeOfEntry0 = 0x1BE + 4;
constexpr uint8_t kLinuxType = 0x83;
constexpr uint32_t kNobody = 65534;

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The CRC of the header at `at` made right again after a change.
void ResealHeader(std::vector<uint8_t>& bytes, size_t at) {
  uint32_t size = 0;
  std::memcpy(&size, &bytes[at + offsetof(guard::GptHeader, headerSize)], sizeof size);
  PutLe32(bytes, at + offsetof(guard::GptHeader, headerCrc), 0);
  PutLe32(bytes, at + offsetof(guard::GptHeader, headerCrc), guard::Crc32(&bytes[at], size));
}

// The first bytes of a disk that sgdisk gave a GPT with one partition.
class GptStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kvtest::TempDir dir;
    const std::string image = dir / "gpt.img";
    kvtest::MakeSparseImage(image, kDiskSectors);
    ASSERT_EQ(kvtest::Run("sgdisk -o -n 1:2048:40959 " + kvtest::Quote(image) + " >/dev/null"), 0);
    start_ = kvtest::ReadFileRange(image, 0, guard::kGptProbeBytes);
    ASSERT_EQ(start_.size(), guard::kGptProbeBytes);
  }
  static std::vector<uint8_t> start_;
};
std::vector<uint8_t> GptStart::start_;

TEST(GptCrc, IsTheCrc32OfUefi) {
  const char check[] = "123456789";
  EXPECT_EQ(guard::Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

TEST_F(GptStart, AProtectiveEntryOrAValidHeaderKeepsTheDiskFromBeingWritten) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    const char* says;   // nullptr: the disk may be written
  };
  const auto hybrid = [](std::vector<uint8_t>& b) { b[kMbrTypeOfEntry0] = kLinuxType; };
  const Case cases[] = {
      {"as sgdisk made it", [](std::vector<uint8_t>&) {}, "GPT protective (0xEE) entry"},
      {"an MBR without the protective entry", hybrid, "GPT header lies at sector 1 (of 512 bytes)"},
      {"a header of 4096-byte sectors",
       [&](std::vector<uint8_t>& b) {
         hybrid(b);
         std::copy(b.begin() + kSectorSize, b.begin() + 2 * kSectorSize, b.begin() + 4096);
         std::fill(b.begin() + kSectorSize, b.begin() + 2 * kSectorSize, 0);
       },
       "GPT header lies at sector 1 (of 4096 bytes)"},
      {"a header whose CRC does not match",
       [&](std::vector<uint8_t>& b) {
         hybrid(b);
         b[kSectorSize + 0x40] ^= 1;
       },
       nullptr},
      {"a header that names another sector as its own",
       [&](std::vector<uint8_t>& b) {
         hybrid(b);
         b[kSectorSize + offsetof(guard::GptHeader, myLba)] = 2;
         ResealHeader(b, kSectorSize);
       },
       nullptr},
      {"a header too short",
       [&](std::vector<uint8_t>& b) {
         hybrid(b);
         PutLe32(b, kSectorSize + offsetof(guard::GptHeader, headerSize), 91);
         ResealHeader(b, kSectorSize);
       },
       nullptr},
      {"a header longer than its sector",
       [&](std::vector<uint8_t>& b) {
         hybrid(b);
         PutLe32(b, kSectorSize + offsetof(guard::GptHeader, headerSize), 513);
         ResealHeader(b, kSectorSize);
       },
       nullptr},
      {"no GPT signature", [&](std::vector<uint8_t>& b) {
         hybrid(b);
         b[kSectorSize] = 'X';
       }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = start_;
    c.change(bytes);
    const std::string reason = guard::GptWriteRefusal(bytes.data(), bytes.size());
    if (c.says == nullptr) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
  }
  // A disk smaller than the bytes the check reads: only what is there is looked at.
  std::vector<uint8_t> bytes = start_;
  hybrid(bytes);
  EXPECT_NE(guard::GptWriteRefusal(bytes.data(), 2 * kSectorSize), "");
  EXPECT_EQ(guard::GptWriteRefusal(bytes.data(), 2 * kSectorSize - 1), "");
  EXPECT_EQ(guard::GptWriteRefusal(bytes.data(), 0), "");
}

// An image that must not be written opens all the same, for reading: every write is refused
// and says nothing to the image.
void ExpectServedReadOnly(const std::string& image, const char* says) {
  const std::string before = kvtest::Sha256(image);
  std::string error;
  auto backend = platform::OpenImageFile(image, false, error);
  ASSERT_NE(backend, nullptr) << error;
  EXPECT_FALSE(backend->Writable());
  EXPECT_NE(backend->ReadOnlyReason().find(says), std::string::npos) << backend->ReadOnlyReason();
  std::vector<uint8_t> sector(kSectorSize);
  uint32_t code = 0;
  EXPECT_TRUE(backend->Read(0, 1, sector.data(), code));
  EXPECT_FALSE(backend->Write(0, 1, sector.data(), code));
  EXPECT_EQ(code, platform::kErrorWriteProtect);
  backend.reset();
  EXPECT_EQ(kvtest::Sha256(image), before);
}

TEST_F(GptStart, GptImagesOpenForReadingOnly) {
  kvtest::TempDir dir;
  const std::string image = dir / "gpt.img";
  std::vector<uint8_t> bytes = start_;
  bytes.resize(64 * kSectorSize);
  kvtest::WriteFileBytes(image, bytes);
  ExpectServedReadOnly(image, "GPT protective");
  bytes[kMbrTypeOfEntry0] = kLinuxType;
  kvtest::WriteFileBytes(image, bytes);
  ExpectServedReadOnly(image, "hybrid or damaged");
}

TEST(ImagePermission, AnImageThisProcessMayNotWriteOpensForReadingOnly) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, 64);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    ExpectServedReadOnly(image, "may not write it");
    return;
  }
  // Root writes every file: the check runs as an ordinary user.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    const bool ok = backend != nullptr && !backend->Writable() &&
                    backend->ReadOnlyReason().find("may not write it") != std::string::npos;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// --- Loop devices --------------------------------------------------------------------------

bool NoSourceDevice(const std::string&, dev_t&) { return false; }

TEST(LoopBacking, AnImageBehindALoopDeviceWithAMountedPartitionIsFound) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img", other = dir / "other.img";
  kvtest::MakeSparseImage(image, 64);
  kvtest::MakeSparseImage(other, 64);
  struct stat info {};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  const std::string sys = dir / "sys";
  const auto file = [&](const std::string& relative, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(sys + "/" + relative).parent_path());
    kvtest::WriteFileText(sys + "/" + relative, text);
  };
  file("loop0/loop/backing_file", image + "\n");
  file("loop0/dev", "7:0\n");
  file("loop0/loop0p1/partition", "1\n");
  file("loop0/loop0p1/dev", "259:3\n");
  file("loop1/loop/backing_file", other + "\n");
  file("loop1/dev", "7:1\n");
  file("loop2/loop/backing_file", image + " (deleted)\n");
  file("loop2/dev", "7:2\n");
  file("sda/dev", "8:0\n");

  struct Case {
    const char* name;
    std::vector<dev_t> mounted;
    std::vector<std::string> loops;
  };
  const Case cases[] = {
      {"nothing mounted", {}, {}},
      {"a partition of the loop device", {makedev(259, 3)}, {"/dev/loop0"}},
      {"the loop device of another file", {makedev(7, 1)}, {}},
      {"a loop device whose file was deleted (a new one has its name)", {makedev(7, 2)}, {}},
      {"a disk that is no loop device", {makedev(8, 0)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::blockdev::MountedSource> mounts;
    for (dev_t device : c.mounted) mounts.push_back({device, "/dev/whatever"});
    EXPECT_EQ(guard::MountedLoopsBacking(sys, info.st_dev, info.st_ino, mounts, NoSourceDevice),
              c.loops);
  }
}

}  // namespace

}  // namespace disk_guard_test
