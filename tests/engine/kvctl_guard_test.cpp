// The test driver run as whole processes against images others hold or must not write: one
// writer per image, the machine's kelvmain lock, GPT images, an image behind a mounted loop
// device, an image the user may not write.  Judged by fsck.fat, mtools and image hashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/disk_backend.h"
#include "platform/instance_lock.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kvctl_guard_test {

namespace {

using kvtest::Quote;
using kvtest::TempDir;

// One cylinder of 255 heads and 63 sectors, 16065 sectors. The disk is 8 of them, 128520 sectors;
// the FAT partition runs from sector 63 to the end of the fourth cylinder, so it has 64260 - 63 =
// 64197 sectors and the rest of the disk stays free.
constexpr uint64_t kCylinder = 255 * 63;
constexpr uint64_t kDiskSectors = 8 * kCylinder;
constexpr uint64_t kFatStart = 63;
constexpr uint64_t kFatSectors = 4 * kCylinder - kFatStart;
// Wording shared by the refusals for a held image and for a held machine folder; the tests search
// standard error for it.
constexpr const char* kRefused = "is in use by another program";

int Sh(const std::string& command, std::string* out = nullptr) { return kvtest::Run(command, out); }

// What one run of kvctl left behind. The status stays -1 until a command has run.
struct Outcome {
  int status = -1;
  std::string out;   // standard output: the JSON
  std::string err;   // standard error
};

// kvctl with `arguments`, after `prefix` (environment, or a command that runs it).
Outcome Kvctl(const TempDir& dir, const std::string& arguments, const std::string& prefix = "") {
  Outcome o;
  // One file per folder, written anew by each call, so it is read back before the next run. The
  // calling shell opens it, not the program behind the prefix: a run under another user needs no
  // right to write in the folder.
  const std::string errFile = dir / "kvctl.err";
  o.status = Sh(prefix + " " + Quote(KVCTL_PATH) + " " + arguments + " 2>" + Quote(errFile), &o.out);
  o.err = kvtest::ReadFileText(errFile);
  return o;
}

// mtools' view of the FAT volume of an image: `tool` with its arguments.
std::string Mtools(const std::string& image, uint64_t start, const std::string& tool) {
  // mtools takes the byte offset of the volume after "@@": for sector 63 that is 63 * 512 = 32256.
  // The caller appends the tool's own arguments.
  return tool + " -i " + Quote(image + "@@" + std::to_string(start * 512));
}

// fsck.fat -n of the partition at `start`: its exit status and what it said.
int FsckFat(const std::string& image, uint64_t start, uint64_t sectors, std::string* said) {
  // The partition is cut out into a file of its own, as fsck.fat expects the boot sector at the
  // start of what it is given. With -n the check changes nothing, and it is the copy that is
  // checked in any case.
  const std::string part = image + ".part";
  Sh("dd if=" + Quote(image) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(start) +
      " count=" + std::to_string(sectors) + " status=none");
  const int status = Sh("fsck.fat -n " + Quote(part) + " 2>&1", said);
  std::filesystem::remove(part);
  return status;
}

// A disk with one FAT16 partition, made once and copied for each test.
class KvctlGuard : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite; the tests copy this image and must not write to
  // it, since all of them share it.
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    const std::string image = *fixtures_ / "fat.img";
    kvtest::MakeSparseImage(image, kDiskSectors);
    kvtest::Sfdisk(image, "start=" + std::to_string(kFatStart) +
                              ", size=" + std::to_string(kFatSectors) + ", type=6\n");
    // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes, hence the
    // halving: 64197 / 2 = 32098 blocks, which is 64196 sectors, so the volume ends one sector
    // inside its partition.
    ASSERT_EQ(Sh("mkfs.fat -F 16 --offset " + std::to_string(kFatStart) + " " + Quote(image) +
                  " " + std::to_string(kFatSectors / 2) + " >/dev/null"),
              0);
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  // A copy of the FAT disk in this test's folder.
  std::string FatImage(const std::string& name = "disk.img") const {
    const std::string image = dir_ / name;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns a
    // string. A failed copy therefore lets the test run on.
    EXPECT_TRUE(kvtest::CopySparse(*fixtures_ / "fat.img", image)) << *fixtures_ / "fat.img";
    return image;
  }
  Outcome Ctl(const std::string& arguments, const std::string& prefix = "") const {
    return Kvctl(dir_, arguments, prefix);
  }
  // New for each test, since gtest builds a fixture object per test; images and output files of
  // one test never meet those of another.
  TempDir dir_;
  static TempDir* fixtures_;
};
TempDir* KvctlGuard::fixtures_ = nullptr;

TEST_F(KvctlGuard, OfSixConcurrentWritersEachSucceedsAloneOrIsRefused) {
  const std::string image = FatImage();
  std::string script;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    // Each writer gets its own random bytes and its own length, 401000 to 406000, so a file that
    // received another writer's data or was cut short shows up in the comparison below.
    ASSERT_EQ(Sh("head -c " + std::to_string(400000 + i * 1000) + " /dev/urandom > " +
                  Quote(dir_ / ("f" + n + ".bin"))),
              0);
    // Each writer is a background subshell that leaves its error text in eN and its exit status in
    // sN. The closing "wait" returns 0 whatever the writers did, so their results can only be read
    // from those files.
    script += "(" + Quote(KVCTL_PATH) + " --disk " + Quote(image) + " put 0 " +
              std::to_string(kFatStart) + " " + Quote(dir_ / ("f" + n + ".bin")) + " /P" + n +
              ".BIN >/dev/null 2>" + Quote(dir_ / ("e" + n)) + "; echo $? > " +
              Quote(dir_ / ("s" + n)) + ") & ";
  }
  ASSERT_EQ(Sh(script + "wait"), 0);
  int written = 0;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE("writer " + n);
    const std::string status = kvtest::ReadFileText(dir_ / ("s" + n));
    const std::string err = kvtest::ReadFileText(dir_ / ("e" + n));
    std::string back;
    // Read with mtools, so that kvctl does not vouch for its own work. The standard error is
    // dropped because a refused writer's file is expected to be absent.
    const int read = Sh(Mtools(image, kFatStart, "mtype") + " ::/P" + n + ".BIN 2>/dev/null", &back);
    // echo ends the status with a newline, so the text compared is "0\n" and not "0".
    if (status == "0\n") {
      ++written;
      EXPECT_EQ(read, 0);
      EXPECT_EQ(back, kvtest::ReadFileText(dir_ / ("f" + n + ".bin"))) << "the file reads back whole";
    } else {
      EXPECT_EQ(status, "2\n") << err;
      EXPECT_NE(err.find("disk image '" + image + "' " + kRefused), std::string::npos) << err;
      EXPECT_NE(err.find("holds it for writing"), std::string::npos) << err;
      EXPECT_NE(read, 0) << "a refused writer wrote nothing";
    }
  }
  // No exact count is possible: a writer that starts after another has finished finds the image
  // free and succeeds as well, so anything from one to six is right.
  EXPECT_GE(written, 1);
  std::string said;
  // Whichever writers got in, in whatever order, the FAT they leave must be consistent.
  EXPECT_EQ(FsckFat(image, kFatStart, kFatSectors, &said), 0) << said;
}

TEST_F(KvctlGuard, AWriterIsToldWhichProcessHoldsTheImageAndChangesNothing) {
  const std::string image = FatImage();
  const std::string before = kvtest::Sha256(image);
  std::string error;
  // This test process becomes the holder, which is why the refusal is expected to carry its own
  // process id.
  auto held = platform::OpenImageFile(image, false, error);
  ASSERT_NE(held, nullptr) << error;
  const std::string put = "--disk " + Quote(image) + " mkdir 0 " + std::to_string(kFatStart) + " /NEW";
  const Outcome refused = Ctl(put);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(kRefused), std::string::npos) << refused.err;
  // The space after the number matters: without it, process 123 would also be found in a message
  // about process 1234.
  EXPECT_NE(refused.err.find("process " + std::to_string(getpid()) + " "), std::string::npos)
      << refused.err;
  // The holder must go before the second run, and the hash must be taken between the two: the
  // second mkdir succeeds and changes the image.
  held.reset();
  EXPECT_EQ(kvtest::Sha256(image), before);
  const Outcome done = Ctl(put);
  EXPECT_EQ(done.status, 0) << done.err;
}

// The folder of a machine whose one disk is `image`, with `disk` lines added to [disk0].
std::string MakeMachine(const TempDir& dir, const std::string& image, const std::string& disk = "") {
  // The folder name is fixed, so there is one machine per test folder. The extra lines follow the
  // path and thus fall under [disk0]; each needs its own newline.
  const std::string folder = dir / "machine";
  std::filesystem::create_directories(folder);
  kvtest::WriteFileText(folder + "/machine.ini", "[disk0]\npath = " + image + "\n" + disk);
  return folder;
}

TEST_F(KvctlGuard, OnAMachineKvctlWaitsItsTurnBehindTheKelvmainLock) {
  const std::string image = FatImage();
  const std::string machine = MakeMachine(dir_, image);
  const std::string before = kvtest::Sha256(image);
  const std::string mkdir = "--machine " + Quote(machine) + " mkdir 0 " + std::to_string(kFatStart) + " /NEW";
  {
    // Held until the end of this block. kvctl does not block on it: the run inside the block ends
    // with status 2, and the same command goes through once the block is left.
    platform::InstanceLock kelvmain(machine);
    ASSERT_TRUE(kelvmain.Held());
    const Outcome refused = Ctl(mkdir);
    EXPECT_EQ(refused.status, 2) << refused.err;
    // The refusal names the machine folder and the lock, not the disk image: nothing holds the
    // image itself here.
    EXPECT_NE(refused.err.find("machine " + machine + " is in use by another program"),
              std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(platform::kInstanceLockName), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("process " + std::to_string(getpid()) + " "), std::string::npos)
        << refused.err;
    EXPECT_EQ(kvtest::Sha256(image), before);
  }
  const Outcome done = Ctl(mkdir);
  EXPECT_EQ(done.status, 0) << done.err;
  std::string listing;
  EXPECT_EQ(Sh(Mtools(image, kFatStart, "mdir") + " -b ::/ 2>&1", &listing), 0);
  // mdir -b prints a directory with a slash at its end, so this finds a folder NEW and not a file
  // of that name.
  EXPECT_NE(listing.find("::/NEW/"), std::string::npos) << listing;
}

// The partition manager waits for the disk checker it starts: a reader whose holder is its
// own ancestor reads; a writer never gets in that way.
TEST_F(KvctlGuard, AReaderStartedByTheWriterReadsAWriterStartedByItIsRefused) {
  const std::string image = FatImage();
  const std::string machine = MakeMachine(dir_, image, "read_only = 1\n");
  std::string error;
  // kvctl is started from this process through a shell, so the holder is an ancestor of both runs
  // below.
  auto held = platform::OpenImageFile(image, false, error);
  ASSERT_NE(held, nullptr) << error;
  const Outcome reader = Ctl("--machine " + Quote(machine) + " list");
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_NE(reader.out.find("\"start\":63,"), std::string::npos) << reader.out;
  // The same "list" counts as a writer here: --disk bypasses the machine.ini whose read_only line
  // made the first run a reader.
  const Outcome writer = Ctl("--disk " + Quote(image) + " list");
  EXPECT_EQ(writer.status, 2) << writer.err;
  EXPECT_NE(writer.err.find(kRefused), std::string::npos) << writer.err;
}

// Makes the MBR's first entry a FAT16 partition of whole cylinders from sector 63, with its
// CHS values: what a hybrid MBR that lost its protective entry holds.
void SetFat16MbrEntry(const std::string& image, uint32_t start, uint32_t count) {
  std::vector<uint8_t> mbr = kvtest::ReadFileRange(image, 0, 512);
  const uint32_t last = start + count - 1;
  // Turns the last sector into CHS. For start 63 and count 32067 the last sector is 32129:
  // cylinder 1, head 16064 / 63 = 254, sector 62 + 1 = 63. Sectors count from 1, cylinders and
  // heads from 0.
  const uint32_t cylinder = last / kCylinder, head = last % kCylinder / 63, sector = last % 63 + 1;
  // The starting CHS is fixed at cylinder 0, head 1, sector 1, which is sector 63, so only that
  // start gives a consistent entry. Bits 8 and 9 of the cylinder go into the top two bits of the
  // sector byte; start and count are little-endian.
  const uint8_t entry[16] = {0x00, 1, 1, 0, 0x06, static_cast<uint8_t>(head),
                             static_cast<uint8_t>(sector | (cylinder >> 8) << 6),
                             static_cast<uint8_t>(cylinder), static_cast<uint8_t>(start),
                             static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start >> 16),
                             static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(count),
                             static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
                             static_cast<uint8_t>(count >> 24)};
  // 0x1BE is the first of the four entries. The other bytes of the sector, its signature among
  // them, go back as they were read.
  std::copy(entry, entry + sizeof entry, mbr.begin() + 0x1BE);
  // Opened with both in and out: out alone would empty the image.
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.write(reinterpret_cast<const char*>(mbr.data()), static_cast<std::streamsize>(mbr.size()));
  ASSERT_TRUE(file.good());
}

// sgdisk's GPT image, and one whose MBR describes the GPT's partition instead of protecting
// the disk (a hybrid MBR that lost its 0xEE entry): both are listed, and every command that
// writes is refused with nothing changed.
TEST_F(KvctlGuard, GptImagesAreListedAndNeverWritten) {
  // The partition covers sectors 63 to 32129, the first two cylinders without the first track.
  constexpr uint32_t kGptFirst = 63, kGptCount = 2 * kCylinder - 63;
  const std::string gpt = dir_ / "gpt.img", hybrid = dir_ / "hybrid.img";
  kvtest::MakeSparseImage(gpt, kDiskSectors);
  // "-a 1" turns off sgdisk's usual alignment, which would move the start away from sector 63.
  ASSERT_EQ(Sh("sgdisk -a 1 -o -n 1:63:" + std::to_string(kGptFirst + kGptCount - 1) +
               " -t 1:0700 " + Quote(gpt) + " >/dev/null"),
            0);
  ASSERT_EQ(Sh("mkfs.fat -F 16 --offset 63 " + Quote(gpt) + " " + std::to_string(kGptCount / 2) +
               " >/dev/null"),
            0);
  ASSERT_TRUE(kvtest::CopySparse(gpt, hybrid)) << gpt;
  SetFat16MbrEntry(hybrid, kGptFirst, kGptCount);

  struct Image {
    std::string path;
    uint32_t start;      // the record the commands name
    const char* reason;
  };
  // The untouched image shows its protective entry, which starts at sector 1; the hybrid shows the
  // FAT16 entry at 63 written above. The commands must name the record that kvctl lists.
  const Image images[] = {{gpt, 1, "GPT protective (0xEE) entry"},
                          {hybrid, kGptFirst, "hybrid or damaged MBR"}};
  for (const Image& image : images) {
    SCOPED_TRACE(image.path);
    const std::string before = kvtest::Sha256(image.path);
    const Outcome list = Ctl("--disk " + Quote(image.path) + " --verbose list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.err.find("is only read: "), std::string::npos) << list.err;
    EXPECT_NE(list.err.find(image.reason), std::string::npos) << list.err;
    EXPECT_NE(list.out.find("\"start\":" + std::to_string(image.start) + ","), std::string::npos)
        << list.out;

    const std::string s = std::to_string(image.start);
    // The targets lie on cylinder borders behind the GPT partition and within the disk: 48195 = 3
    // * 16065 and 64260 = 4 * 16065. A clash with that partition's sectors is thus not what gets
    // them refused.
    const std::vector<std::string> commands = {"delete 0 " + s, "enLabel 0 " + s + " NEW",
                                               "mkdir 0 " + s + " /NEWDIR",
                                               "move 0 " + s + " 48195", "mkpart 0 64260 1 16065"};
    std::string script;
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string n = std::to_string(i);
      // Joined with ";" and not "&": the commands run one after another, so none can be refused
      // because another holds the image.
      script += "(" + Quote(KVCTL_PATH) + " --disk " + Quote(image.path) + " " + commands[i] +
                " >" + Quote(dir_ / ("o" + n)) + " 2>" + Quote(dir_ / ("e" + n)) + "; echo $? > " +
                Quote(dir_ / ("s" + n)) + "); ";
    }
    ASSERT_EQ(Sh(script), 0);
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string n = std::to_string(i);
      SCOPED_TRACE(commands[i]);
      const std::string out = kvtest::ReadFileText(dir_ / ("o" + n));
      // Status 1 with a JSON result means the command reached the engine. Status 2, seen above for
      // an image in use, would mean it never got that far.
      EXPECT_EQ(kvtest::ReadFileText(dir_ / ("s" + n)), "1\n")
          << "an engine error, not a usage error: " << kvtest::ReadFileText(dir_ / ("e" + n)) << out;
      EXPECT_NE(out.find("\"resultText\":"), std::string::npos) << out;
    }
    EXPECT_EQ(kvtest::Sha256(image.path), before);
  }
  std::string said;
  // Only the first image goes to sgdisk, as the hybrid's MBR was altered on purpose.
  EXPECT_EQ(Sh("sgdisk -v " + Quote(gpt) + " 2>&1", &said), 0) << said;
  EXPECT_NE(said.find("No problems found"), std::string::npos) << said;
}

// A loop device over an image, with its partition's ext2 mounted; skipped where the container
// allows no loop devices or mounts.
class MountedLoop {
 public:
  MountedLoop(const std::string& image, uint64_t start, uint64_t count,
              const std::string& mountPoint)
      : mountPoint_(mountPoint) {
    std::string out;
    // losetup takes bytes: sector 2048 becomes offset 1048576. The size limit keeps mkfs.ext2
    // inside the partition, as the device would otherwise reach to the end of the image. On
    // failure the merged output holds the reason.
    if (Sh("losetup -f --show -o " + std::to_string(start * 512) + " --sizelimit " +
               std::to_string(count * 512) + " " + Quote(image) + " 2>&1",
           &out) != 0) {
      why_ = "losetup: " + out;
      return;
    }
    device_ = out.substr(0, out.find('\n'));
    std::filesystem::create_directories(mountPoint);
    // If either step fails, device_ is already set while mounted_ stays false, so Release skips
    // the unmount and still detaches the device.
    if (Sh("mkfs.ext2 -q -L OLDLBL " + Quote(device_) + " 2>&1 && mount " + Quote(device_) +
                " " + Quote(mountPoint) + " 2>&1",
            &out) != 0) {
      why_ = "mount: " + out;
      return;
    }
    mounted_ = true;
  }
  ~MountedLoop() { Release(); }
  // A copy would unmount and detach the same device a second time.
  MountedLoop(const MountedLoop&) = delete;
  MountedLoop& operator=(const MountedLoop&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& device() const { return device_; }
  // Unmounts before detaching, since the file system still uses the device. Both fields are
  // cleared, so the destructor does nothing after an explicit call.
  void Release() {
    if (mounted_) Sh("umount " + Quote(mountPoint_));
    mounted_ = false;
    if (!device_.empty()) Sh("losetup -d " + Quote(device_));
    device_.clear();
  }

 private:
  std::string mountPoint_;
  std::string device_;
  std::string why_;
  bool mounted_ = false;
};

TEST_F(KvctlGuard, AnImageBehindAMountedLoopDeviceIsOnlyRead) {
  // Must agree with the start and size in the sfdisk line below.
  constexpr uint64_t kStart = 2048, kCount = 40960;
  const std::string image = dir_ / "loop.img";
  kvtest::MakeSparseImage(image, kDiskSectors);
  kvtest::Sfdisk(image, "start=2048, size=40960, type=83\n");
  MountedLoop loop(image, kStart, kCount, dir_ / "mnt");
  // The skip leaves the test here, and the destructor still detaches a device that was attached
  // but could not be mounted.
  if (!loop.mounted()) GTEST_SKIP() << "no loop device can be mounted here: " << loop.why();
  const Outcome disks = Ctl("--disk " + Quote(image) + " disks");
  EXPECT_EQ(disks.status, 0) << disks.err;
  EXPECT_NE(disks.out.find("\"writable\":false"), std::string::npos) << disks.out;
  EXPECT_NE(disks.out.find("backs loop device " + loop.device()), std::string::npos) << disks.out;
  const Outcome label = Ctl("--disk " + Quote(image) + " enLabel 0 " + std::to_string(kStart) + " NEWLBL");
  EXPECT_EQ(label.status, 1) << label.out << label.err;
  // Must come before the copy: unmounting writes out what the kernel still holds of the ext2
  // volume, so the image is complete when dd reads it.
  loop.Release();
  std::string said;
  ASSERT_EQ(Sh("dd if=" + Quote(image) + " of=" + Quote(image + ".part") + " bs=512 skip=" +
                std::to_string(kStart) + " count=" + std::to_string(kCount) + " status=none"),
            0);
  // Without a new label e2label only prints the present one: OLDLBL shows that the refused enLabel
  // left no trace.
  EXPECT_EQ(Sh("e2label " + Quote(image + ".part"), &said), 0);
  EXPECT_EQ(said, "OLDLBL\n");
  // -f checks even a volume marked clean, and -n keeps the check from repairing anything.
  EXPECT_EQ(Sh("e2fsck -fn " + Quote(image + ".part") + " 2>&1", &said), 0) << said;
  // Once nothing is mounted the image is written again.
  const Outcome again = Ctl("--disk " + Quote(image) + " disks");
  EXPECT_NE(again.out.find("\"writable\":true"), std::string::npos) << again.out;
}

// An image the user may not write is listed, as `sfdisk -l` lists it, and every write is
// refused.  Root may write every file: the test then runs kvctl as nobody.
TEST_F(KvctlGuard, AnImageTheUserMayNotWriteIsListedAndNeverWritten) {
  const std::string image = FatImage();
  std::string prefix;
  if (geteuid() == 0) {
    if (Sh("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
    // The other user must be able to enter the test's folder and read the image, but not write it:
    // 0755 and 0644 give just that while root stays the owner.
    ASSERT_EQ(Sh("chmod 0755 " + Quote(dir_.path()) + " && chmod 0644 " + Quote(image)), 0);
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  } else {
    // The owner gives up its own write permission, which is enough for any user but root.
    ASSERT_EQ(Sh("chmod 0444 " + Quote(image)), 0);
  }
  const std::string before = kvtest::Sha256(image);
  const Outcome list = Ctl("--disk " + Quote(image) + " list", prefix);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\"start\":63,\"count\":" + std::to_string(kFatSectors)), std::string::npos)
      << list.out;
  const Outcome disks = Ctl("--disk " + Quote(image) + " disks", prefix);
  EXPECT_NE(disks.out.find("this program may not write it"), std::string::npos) << disks.out;
  for (const std::string& command : {std::string("enLabel 0 63 NEWLBL"), std::string("mkdir 0 63 /NEW"),
                                     std::string("delete 0 63")}) {
    SCOPED_TRACE(command);
    const Outcome refused = Ctl("--disk " + Quote(image) + " " + command, prefix);
    // Status 1 and not 2: the image opens for reading, and it is the single command that is
    // refused.
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("\"resultText\":"), std::string::npos) << refused.out;
  }
  EXPECT_EQ(kvtest::Sha256(image), before);
}

}  // namespace

}  // namespace kvctl_guard_test
