// Boot references after a create, before a delete and after a move: the texts of BOOT.INI,
// fstab and lilo.conf renumbered (tables of cases), then on images through enCreate and
// enDelete as mtype, mattrib, debugfs, fsck.fat and e2fsck see them, LILO's root devices in
// synthetic records, and LILO's sector addresses after a move, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/batch/bootrefs.h"
#include "engine/boot_services.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"
#include "format_tools.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace bootrefs_test {

namespace {

using formattools::ImageSession;
using formattools::kMtools;
using formattools::kSector;
using formattools::kSpt;
using kvtest::Quote;
using kvtest::Run;
// Sectors per cylinder: 255 heads of 63 sectors make 16065. Partition starts and sizes below are
// multiples of it, or fall one track of 63 sectors short, so a first partition of C - kSpt is
// 16002 sectors and ends exactly where cylinder 1 begins.
constexpr uint32_t C = formattools::kCylinder;
constexpr uint32_t kHeads = formattools::kHeads;

// The assertion needs a function without a result, and its failure returns from this helper alone:
// the test is marked failed, but a constructor that calls Sh goes on to its next command. Standard
// error is joined to the output so that the tool's own message appears in the report.
void Sh(const std::string& command) {
  std::string out;
  ASSERT_EQ(Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

// ---- BOOT.INI texts ----------------------------------------------------------------------------

std::string RenumberBootIni(const std::string& text, uint32_t kind, uint32_t disk,
                            uint32_t number) {
  char* out = nullptr;
  size_t length = 0;
  EXPECT_EQ(RenumberBootIniText(text.data(), text.size(), kind, disk, number, &out, &length),
            KV_OK);
  // The text is copied by its reported length, not up to a null byte, and before the buffer goes
  // back through kvFreeMemory. A null buffer gives an empty string, because std::string must not
  // be built from a null pointer.
  std::string result(out != nullptr ? out : "", length);
  kvFreeMemory(&out);
  return result;
}

const char kLoader[] = "[boot loader]\r\ntimeout=30\r\n";
const char kSystems[] = "[operating systems]\r\n";
const char kNt1[] = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows 98\"\r\n";
// This entry and the next differ only in the partition number, so each serves as the expected form
// of the other: a create at 2 turns the first into the second, a delete of 2 does the reverse.
const char kNt2[] = "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows NT\" /fastdetect\r\n";
const char kNt3[] = "multi(0)disk(0)rdisk(0)partition(3)\\WINNT=\"Windows NT\" /fastdetect\r\n";
const char kNt4[] = "multi(0)disk(0)rdisk(0)partition(4)\\W2K=\"Windows 2000\"\r\n";
const char kSecond2[] = "multi(0)disk(0)rdisk(1)partition(2)\\WINNT=\"Second disk\"\r\n";
const char kUpper2[] = "MULTI(0)DISK(0)RDISK(0)PARTITION(2)\\NT=\"Upper case\"\r\n";
// An entry without an ARC path. It has no partition number to change, and it does not count as a
// candidate when a new default is chosen.
const char kPrevious[] = "C:\\=\"Previous operating system\"\r\n";

std::string Default(const std::string& path) { return "default=" + path + "\r\n"; }

// The texts are std::string because the cases join them from pieces. There is no disk field: the
// loop passes disk 0 for each case, and the other disk has a test of its own.
struct BootIniCase {
  const char* name;
  uint32_t kind, number;
  std::string before, after;
};

// A create at n raises the numbers from n up; a delete of n drops the entries of n and lowers
// those above. The default has to be judged by the old numbers: when 2 goes and 3 becomes 2, the
// renumbered entry reads partition(2)\WINNT, exactly like the old default, yet the default must
// move to partition(1)\WINDOWS, the first entry left.
TEST(BootIniText, ArcPathsOfTheDiskAndTheDefaultFollowTheChange) {
  const std::string p1 = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";
  const std::string p2 = "multi(0)disk(0)rdisk(0)partition(2)\\WINNT";
  const std::string p3 = "multi(0)disk(0)rdisk(0)partition(3)\\WINNT";
  const std::string p4 = "multi(0)disk(0)rdisk(0)partition(4)\\W2K";
  const std::string head = kLoader;
  const BootIniCase cases[] = {
      {"a second primary created: 2 goes up, 1 and the second disk stay", BOOTREF_CREATED, 2,
       head + Default(p2) + kSystems + kNt1 + kNt2 + kSecond2 + kPrevious,
       head + Default(p3) + kSystems + kNt1 + kNt3 + kSecond2 + kPrevious},
      {"a default below the new number stays", BOOTREF_CREATED, 2,
       head + Default(p1) + kSystems + kNt1 + kNt2,
       head + Default(p1) + kSystems + kNt1 + kNt3},
      {"deleting 2: 3 comes down with the default", BOOTREF_DELETING, 2,
       head + Default(p3) + kSystems + kNt1 + kNt3 + kSecond2,
       head + Default(p2) + kSystems + kNt1 + kNt2 + kSecond2},
      {"deleting the default's partition: its line goes, the first entry left is the default",
       BOOTREF_DELETING, 2, head + Default(p2) + kSystems + kNt2 + kNt1 + kNt3,
       head + Default(p1) + kSystems + kNt1 + kNt2},
      {"deleting the default's partition, no entry left: C:\\", BOOTREF_DELETING, 1,
       head + Default(p1) + kSystems + kNt1, head + Default("C:\\") + kSystems},
      {"deleting the default's partition, only other entries left", BOOTREF_DELETING, 4,
       head + Default(p4) + kSystems + kNt4 + kPrevious,
       head + Default("C:\\") + kSystems + kPrevious},
      {"no [operating systems]: renumbered, the default not rewritten", BOOTREF_CREATED, 2,
       head + Default(p1) + kNt1 + kNt2, head + Default(p1) + kNt1 + kNt3},
      {"upper-case entries are not recognised", BOOTREF_CREATED, 2,
       head + Default(p1) + kSystems + kUpper2, head + Default(p1) + kSystems + kUpper2},
      {"a last line without CR LF", BOOTREF_CREATED, 1,
       head + kSystems + "multi(0)disk(0)rdisk(0)partition(9)\\X",
       head + kSystems + "multi(0)disk(0)rdisk(0)partition(10)\\X"},
      {"the last line dropped without CR LF", BOOTREF_DELETING, 2,
       head + kSystems + kNt1 + "multi(0)disk(0)rdisk(0)partition(2)\\X",
       head + kSystems + kNt1},
  };
  for (const BootIniCase& c : cases)
    EXPECT_EQ(RenumberBootIni(c.before, c.kind, 0, c.number), c.after) << c.name;
}

// The mirror of the cases above: the change is on disk 1, so rdisk(1)partition(2) becomes 3 while
// rdisk(0)partition(2), with the same partition number, stays.
TEST(BootIniText, OnlyTheChangedDisksPathsMove) {
  const std::string text = std::string(kLoader) + kSystems + kNt2 + kSecond2;
  EXPECT_EQ(RenumberBootIni(text, BOOTREF_CREATED, 1, 2),
            std::string(kLoader) + kSystems + kNt2 +
                "multi(0)disk(0)rdisk(1)partition(3)\\WINNT=\"Second disk\"\r\n");
}

// ---- fstab and lilo.conf texts --------------------------------------------------------------

std::string RenumberDevices(const std::string& text, uint32_t kind, uint32_t disk,
                            uint32_t number) {
  // The caller provides the buffer here, unlike for BOOT.INI. RenumberedDevicesSize gives room for
  // the longest possible result, and length then tells how much of it was used.
  std::vector<char> out(RenumberedDevicesSize(text.size()));
  size_t length = 0;
  EXPECT_EQ(RenumberDeviceText(text.data(), text.size(), kind, disk, number, out.data(),
                               out.size(), &length),
            KV_OK);
  return std::string(out.data(), length);
}

// The disk index picks the device letter: 0 is hda, 1 is hdb, 3 is hdd.
struct DeviceCase {
  const char* name;
  uint32_t kind, disk, number;
  const char* before;
  const char* after;
};

// Deleting n lowers only the numbers above n, so with 5 deleted hda6 becomes hda5 and hda5 itself
// stays. Creating n raises n as well. Numbers 1 to 4 belong to the primary slots and do not move.
// The highest number raised is 98, which becomes 99; a 99 already there is left, so the two end up
// alike.
TEST(DeviceText, LogicalDevicesOfTheDiskFollowTheChange) {
  const DeviceCase cases[] = {
      {"deleting 5: above come down, its own and the primaries stay", BOOTREF_DELETING, 0, 5,
       "/dev/hda10 /dev/hda6 /dev/hda5 /dev/hda3 /dev/hdb6",
       "/dev/hda9 /dev/hda5 /dev/hda5 /dev/hda3 /dev/hdb6"},
      {"creating 5: 5 and above go up", BOOTREF_CREATED, 0, 5,
       "/dev/hda9 x\n/dev/hda5\n/dev/hda4\n/dev/hda1",
       "/dev/hda10 x\n/dev/hda6\n/dev/hda4\n/dev/hda1"},
      {"creating 6: 5 stays", BOOTREF_CREATED, 0, 6, "/dev/hda5 /dev/hda6", "/dev/hda5 /dev/hda7"},
      {"the second disk's devices", BOOTREF_DELETING, 1, 5, "/dev/hda7 /dev/hdb7 /dev/hdc7",
       "/dev/hda7 /dev/hdb6 /dev/hdc7"},
      {"the fourth disk's devices", BOOTREF_CREATED, 3, 5, "/dev/hdd5", "/dev/hdd6"},
      {"no digits, or beyond 98, are passed over", BOOTREF_CREATED, 0, 5,
       "/dev/hda /dev/hdax /dev/hda99 /dev/hda98", "/dev/hda /dev/hdax /dev/hda99 /dev/hda99"},
      {"a device at the very end", BOOTREF_DELETING, 0, 5, "root=/dev/hda10", "root=/dev/hda9"},
  };
  for (const DeviceCase& c : cases)
    EXPECT_EQ(RenumberDevices(c.before, c.kind, c.disk, c.number), c.after) << c.name;
}

// The worst case for the buffer size: 300 names of 9 bytes with nothing between them, 2700 bytes,
// each growing by a digit to give 3000. An estimate that counted on separators or on a few growing
// names would be too small.
TEST(DeviceText, EveryDeviceCanGrowADigit) {
  std::string before, after;
  for (int i = 0; i < 300; ++i) {
    before += "/dev/hda9";
    after += "/dev/hda10";
  }
  EXPECT_EQ(RenumberDevices(before, BOOTREF_CREATED, 0, 5), after);
}

// ---- BOOT.INI on a FAT image ------------------------------------------------------------------

// A disk of 12 cylinders: C: (FAT16, slot 0) holding \BOOT.INI read-only, hidden and system,
// and optionally a second primary FAT16 partition (slot 1) at cylinder 3.
class BootIniDisk {
 public:
  // Each partition is built in a file of its own and then laid into the disk image, since the
  // mtools and mkfs.fat calls work on a bare volume. The table is written first; the copies that
  // follow do not touch it.
  BootIniDisk(const std::string& bootIni, bool secondPrimary) : image_(dir_ / "disk.img") {
    kvtest::MakeSparseImage(image_, 12 * C);
    std::string script = "start=63, size=" + std::to_string(C - kSpt) + ", type=6, bootable\n";
    if (secondPrimary)
      script += "start=" + std::to_string(kSecondStart) + ", size=" + std::to_string(2 * C) +
                ", type=6\n";
    kvtest::Sfdisk(image_, script);
    const std::string part = dir_ / "c.img";
    kvtest::MakeSparseImage(part, C - kSpt);
    // One sector per cluster keeps the volume a valid FAT16: 16002 sectors in clusters of four
    // would give about 4000 clusters, under the minimum of 4085. The -h value is the partition's
    // start on the disk, recorded in the boot sector as hidden sectors.
    Sh("mkfs.fat -F 16 -s 1 -n BOOT -h 63 " + Quote(part));
    kvtest::WriteFileText(dir_ / "BOOT.INI", bootIni);
    Sh(std::string(kMtools) + "mcopy -i " + Quote(part) + " " + Quote(dir_ / "BOOT.INI") +
       " ::/BOOT.INI");
    Sh(std::string(kMtools) + "mattrib -i " + Quote(part) + " +r +h +s ::/BOOT.INI");
    // Without conv=notrunc dd would cut the disk image off after the copied partition. The
    // attributes were set before this copy, so they arrive in the image with the file.
    Sh("dd if=" + Quote(part) + " of=" + Quote(image_) +
       " bs=512 seek=63 conv=notrunc status=none");
    if (secondPrimary) {
      const std::string second = dir_ / "d.img";
      kvtest::MakeSparseImage(second, 2 * C);
      Sh("mkfs.fat -F 16 -n DATA -h " + std::to_string(kSecondStart) + " " + Quote(second));
      Sh("dd if=" + Quote(second) + " of=" + Quote(image_) + " bs=512 seek=" +
         std::to_string(kSecondStart) + " conv=notrunc status=none");
    }
  }
  // C: as it is in the image now, in a file of its own.
  std::string Part() const {
    // Extracted anew at each call under the same name, so a caller sees the image as it stands,
    // and a path kept from an earlier call names the newer copy.
    const std::string part = dir_ / "c-now.img";
    formattools::ExtractPartition(image_, kSpt, C - kSpt, part);
    return part;
  }
  std::string BootIni() const {
    std::string out;
    EXPECT_EQ(Run(std::string(kMtools) + "mtype -i " + Quote(Part()) + " ::/BOOT.INI", &out), 0);
    return out;
  }
  std::string Attributes() const {
    std::string out;
    EXPECT_EQ(Run(std::string(kMtools) + "mattrib -i " + Quote(Part()) + " ::/BOOT.INI", &out),
              0);
    return out;
  }
  // With -n fsck.fat changes nothing, and an exit status of 0 means it found no errors.
  void ExpectClean() const {
    std::string out;
    EXPECT_EQ(Run("fsck.fat -n " + Quote(Part()) + " 2>&1", &out), 0) << out;
  }
  const std::string& image() const { return image_; }
  const kvtest::TempDir& dir() const { return dir_; }

  static constexpr uint32_t kSecondStart = 3 * C;

 private:
  // Must stay ahead of image_: members are initialised in the order of declaration, and the
  // constructor makes image_ from this directory.
  kvtest::TempDir dir_;
  std::string image_;
};

// The default and one entry name partition 2 of the first disk. On the disk with C: alone, a new
// primary takes number 2 and pushes them to 3; on the disk with two primaries, deleting the second
// removes what they name.
const std::string kNtBootIni = std::string(kLoader) +
                               Default("multi(0)disk(0)rdisk(0)partition(2)\\WINNT") + kSystems +
                               kNt1 + kNt2 + kSecond2 + kPrevious;

// A round trip: the file must come back byte for byte, with the attributes it had. Each engine
// session is confined to its own braces, so it has ended before mtools and fsck.fat read the
// image.
TEST(BootIniImage, CreatingTheSecondPrimaryRenumbersAndDeletingItPutsItBack) {
  BootIniDisk disk(kNtBootIni, false);
  const std::string attributes = disk.Attributes();
  // Shows that the read-only attribute was really set. Otherwise the later comparisons of
  // attributes could pass on a file that never had them.
  ASSERT_NE(attributes.find('R'), std::string::npos) << attributes;
  {
    ImageSession api(disk.image());
    KVPARTITION* free = api.FreeHolding(C);
    ASSERT_NE(free, nullptr);
    ASSERT_EQ(enCreate(free, FS_FAT, nullptr, 2 * C, C, 0, NO_LETTER), KV_OK) << api.Log();
  }
  const std::string created = std::string(kLoader) +
                              Default("multi(0)disk(0)rdisk(0)partition(3)\\WINNT") + kSystems +
                              kNt1 + kNt3 + kSecond2 + kPrevious;
  EXPECT_EQ(disk.BootIni(), created);
  EXPECT_EQ(disk.Attributes(), attributes);
  disk.ExpectClean();
  {
    ImageSession api(disk.image());
    KVPARTITION* made = api.At(C);
    ASSERT_NE(made, nullptr);
    // Slot 1 is what makes the new partition number 2, the number the expected text is built on.
    ASSERT_EQ(made->entryIndex, 1);
    ASSERT_EQ(enDelete(made), KV_OK) << api.Log();
  }
  EXPECT_EQ(disk.BootIni(), kNtBootIni);
  EXPECT_EQ(disk.Attributes(), attributes);
  disk.ExpectClean();
}

// No entry for a third partition exists here, so nothing comes down: the line of partition 2 goes,
// the default falls to partition 1, and the entry of the second disk keeps its 2.
TEST(BootIniImage, DeletingTheDefaultsPartitionDropsItsLineAndMovesTheDefault) {
  BootIniDisk disk(kNtBootIni, true);
  const std::string attributes = disk.Attributes();
  {
    ImageSession api(disk.image());
    KVPARTITION* second = api.At(BootIniDisk::kSecondStart);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(enDelete(second), KV_OK) << api.Log();
  }
  EXPECT_EQ(disk.BootIni(), std::string(kLoader) +
                                Default("multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS") +
                                kSystems + kNt1 + kSecond2 + kPrevious);
  EXPECT_EQ(disk.Attributes(), attributes);
  disk.ExpectClean();
}

TEST(BootIniImage, AnUnreadableBootIniIsLeftUntouchedWithTheError) {
  BootIniDisk disk(kNtBootIni, true);
  // The directory entry keeps its size but loses its first cluster: nothing can be read.
  constexpr size_t kSearched = 256 * kSector;   // the boot sector, the FATs and the root
  // In a 32-byte FAT directory entry the low word of the first cluster lies at byte 26. On FAT16
  // that is the whole cluster number, so two zero bytes are enough.
  constexpr size_t kFirstClusterOffset = 26;
  // The range reaches past the root directory: two FATs of about 62 sectors each and 32 sectors
  // for a root of 512 entries fit well within 256.
  const std::vector<uint8_t> bytes = kvtest::ReadFileRange(disk.image(), kSpt * kSector, kSearched);
  // The name as a directory entry stores it: eight characters padded with spaces, then the three
  // of the extension, without a dot.
  const std::string name = "BOOT    INI";
  const auto entry = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(entry, bytes.end());
  const uint64_t at = kSpt * kSector + static_cast<uint64_t>(entry - bytes.begin()) +
                      kFirstClusterOffset;
  Sh("printf '\\0\\0' | dd of=" + Quote(disk.image()) + " bs=1 seek=" + std::to_string(at) +
     " conv=notrunc status=none");
  // Taken after the damage, so that the comparison at the end concerns only what enDelete did.
  const std::string before = kvtest::Sha256(disk.Part());
  {
    ImageSession api(disk.image());
    KVPARTITION* second = api.At(BootIniDisk::kSecondStart);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(enDelete(second), ERR_BOOTINI_READ) << api.Log();
    // The delete stopped before the table changed.
    EXPECT_NE(api.At(BootIniDisk::kSecondStart), nullptr);
  }
  EXPECT_EQ(kvtest::Sha256(disk.Part()), before);
}

// ---- LILO records ------------------------------------------------------------------------------

using Address = std::array<uint8_t, LILO_ADDRESS_SIZE>;
using Sector = std::array<uint8_t, kSector>;

// The bytes are the sector's low and middle bytes, the flags with the drive, the sector's high
// byte and the count. Sector 100000 is 0x0186A0, so one sector of it on drive 0 gives A0 86 C0 01
// 01. Sector numbers have 24 bits here; higher bits would be lost.
Address Linear(uint32_t sector, uint8_t count, uint8_t drive = 0) {
  return {static_cast<uint8_t>(sector), static_cast<uint8_t>(sector >> 8),
          static_cast<uint8_t>(0xC0 | drive), static_cast<uint8_t>(sector >> 16), count};
}

// The CHS form on a disk of 255 heads and 63 sectors per track.
Address Chs(uint32_t sector, uint8_t count, uint8_t drive = 0) {
  // Sector 100000 lies in cylinder 6 (from 96390), 3610 sectors in: head 57, and sector 20, as
  // sectors count from 1.
  const uint32_t cylinder = sector / (kHeads * kSpt);
  const uint32_t head = sector / kSpt % kHeads;
  const uint32_t s = sector % kSpt + 1;
  // The first byte holds the sector in its low six bits and bits 8 and 9 of the cylinder in the
  // top two, which limits this form to cylinders up to 1023.
  return {static_cast<uint8_t>(s | (cylinder >> 2 & 0xC0)), static_cast<uint8_t>(cylinder),
          static_cast<uint8_t>(0x80 | drive), static_cast<uint8_t>(head), count};
}

void Put(uint8_t* at, const Address& address) { std::memcpy(at, address.data(), address.size()); }

// Writes the addresses back to back and no end mark. The list ends because the sector around it
// was zeroed and an address with count 0 ends it; a list in the middle of other data needs an
// explicit empty Address.
void PutList(uint8_t* at, const std::vector<Address>& list) {
  for (size_t i = 0; i < list.size(); ++i) Put(at + i * LILO_ADDRESS_SIZE, list[i]);
}

// Only the identifying marks are set. The rest stays zero, so address fields that a test does not
// fill in have a count of 0.
Sector FirstStage() {
  Sector s{};
  std::memcpy(s.data() + LILO_SIGNATURE_OFFSET, "LILO", 4);
  s[LILO_STAGE_OFFSET] = LILO_FIRST_STAGE;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

uint8_t* Descriptor(uint8_t* table, int i) {
  return table + LILO_DESCRIPTORS_OFFSET + i * LILO_DESCRIPTOR_SIZE;
}

// The first word receives the XOR of the other words, started from 0xABCD, so the XOR over the
// whole table comes to 0xABCD. It has to be called last: a descriptor changed afterwards would
// leave the sum wrong.
void PutChecksum(uint8_t* table) {
  uint16_t sum = 0xABCD;
  for (size_t at = 2; at < LILO_TABLE_SIZE; at += 2) sum ^= GetLe16(table + at);
  PutLe16(table, sum);
}

// Sector numbers count from the start of disk 0, not of a partition. Writing goes through the
// engine, so a session must be open.
void WriteSector(uint32_t sector, const uint8_t* data) {
  ASSERT_EQ(kvPhysWrite(GetDiskByIndex(0), sector, data, 1), KV_OK) << sector;
}

Sector ReadSector(uint32_t sector) {
  Sector s{};
  EXPECT_EQ(kvPhysRead(GetDiskByIndex(0), sector, s.data(), 1), KV_OK) << sector;
  return s;
}

// ---- Root devices, on the Linux disk below ----

// Sectors of the records in the gap after the MBR: the descriptor table, an image's map, its
// kernel parameters and its root-word sector.
constexpr uint32_t kTableSector = 2;
// The table fills sectors 2 and 3, so the map can start no earlier than 4. All the records stay
// below sector 63, where the first partition begins.
constexpr uint32_t kMapSector = 4;
constexpr uint32_t kParameterSector = 5;
constexpr uint32_t kRootWordSector = 6;

// LILO in the first sector of the partition at `start`: one image "linux" whose parameters
// name root=0306, root=0806 (another disk) and root=0305 (the deleted partition's own) and
// whose root word is 0x0306.
void WriteRootRecords(uint32_t start) {
  Sector first = FirstStage();
  // Two addresses of one sector each describe the table here, where BuildLilo uses one address
  // with a count of 2; both forms name the same two consecutive sectors.
  PutList(first.data() + LILO_TABLE_ADDRESSES_OFFSET,
          {Linear(kTableSector, 1), Linear(kTableSector + 1, 1)});
  WriteSector(start, first.data());
  uint8_t table[LILO_TABLE_SIZE] = {};
  std::memcpy(Descriptor(table, 0), "linux", 5);
  Put(Descriptor(table, 0) + LILO_DESC_IMAGE_ADDRESS, Linear(kMapSector, 1));
  PutChecksum(table);
  WriteSector(kTableSector, table);
  WriteSector(kTableSector + 1, table + kSector);
  Sector map{};
  Put(map.data() + LILO_MAP_PARAMETERS_ADDRESS, Linear(kParameterSector, 1));
  Put(map.data() + LILO_MAP_ROOT_WORD_ADDRESS, Linear(kRootWordSector, 1));
  WriteSector(kMapSector, map.data());
  Sector parameters{};
  // The values are hexadecimal device numbers, major then minor: 0306 is hda6, 0305 is hda5 and
  // 0806 is sda6. The copy below takes the closing null byte along, so the text ends there in the
  // sector.
  const char text[] = "BOOT_IMAGE=linux root=0306 ro root=0806 root=0305 init=/bin/sh";
  std::memcpy(parameters.data(), text, sizeof(text));
  WriteSector(kParameterSector, parameters.data());
  Sector word{};
  PutLe16(word.data() + LILO_ROOT_WORD_OFFSET, 0x0306);
  WriteSector(kRootWordSector, word.data());
}

// ---- fstab and lilo.conf on an ext2 image ----------------------------------------------------

const char kFstab[] =
    "/dev/hda1  /      ext2 defaults 1 1\n"
    "/dev/hda5  /old   ext2 defaults 1 2\n"
    "/dev/hda6  /home  ext2 defaults 1 2\n"
    "/dev/hda10 /srv   ext2 defaults 1 2\n"
    "/dev/hda3  /boot  ext2 defaults 1 2\n"
    "/dev/hdb6  /data  ext2 defaults 1 2\n";
// Only the root line can change: /dev/hda on the boot line has no digits and names the whole disk.
const char kLiloConf[] =
    "boot=/dev/hda\n"
    "image=/boot/vmlinuz\n"
    "  label=linux\n"
    "  root=/dev/hda6\n";

// A disk of 16 cylinders: hda1 ext2 (slot 0) holding /etc/fstab and /etc/lilo.conf, the
// extended partition (slot 1) from cylinder 1 to 10 with hda5, hda6 and hda7 (Linux, empty),
// free space from cylinder 10.
class LinuxDisk {
 public:
  explicit LinuxDisk(bool symlinkedFstab) : image_(dir_ / "disk.img") {
    const std::string tree = dir_ / "tree";
    Sh("mkdir -p " + Quote(tree + "/etc"));
    kvtest::WriteFileText(tree + "/etc/lilo.conf", kLiloConf);
    if (symlinkedFstab) {
      kvtest::WriteFileText(tree + "/etc/fstab.real", kFstab);
      // The link's target is relative, so it leads to the file beside it inside the image, not to
      // a path on the machine that runs the test.
      Sh("ln -s fstab.real " + Quote(tree + "/etc/fstab"));
    } else {
      kvtest::WriteFileText(tree + "/etc/fstab", kFstab);
    }
    const std::string part = dir_ / "linux.img";
    kvtest::MakeSparseImage(part, C - kSpt);
    Sh("mke2fs -q -F -t ext2 -O none -d " + Quote(tree) + " " + Quote(part));
    kvtest::MakeSparseImage(image_, 16 * C);
    std::string script = "start=63, size=" + std::to_string(C - kSpt) + ", type=83\n" +
                         "start=" + std::to_string(C) + ", size=" + std::to_string(9 * C) +
                         ", type=5\n";
    // Each logical partition fills one cylinder less its first track, and a free cylinder follows
    // it: they start one track into cylinders 1, 3 and 5.
    for (uint32_t i = 0; i < 3; ++i)
      script += "start=" + std::to_string(Logical(i)) + ", size=" + std::to_string(C - kSpt) +
                ", type=83\n";
    kvtest::Sfdisk(image_, script);
    Sh("dd if=" + Quote(part) + " of=" + Quote(image_) +
       " bs=512 seek=63 conv=notrunc status=none");
  }
  // Where logical partition i (0: hda5) starts.
  static uint32_t Logical(uint32_t i) { return (1 + 2 * i) * C + kSpt; }
  std::string Part() const {
    const std::string part = dir_ / "linux-now.img";
    formattools::ExtractPartition(image_, kSpt, C - kSpt, part);
    return part;
  }
  // Standard error is dropped because debugfs prints its version banner there; what remains of a
  // cat request is the file's text, fit for an exact comparison.
  std::string Debugfs(const std::string& request) const {
    std::string out;
    EXPECT_EQ(Run("debugfs -R " + Quote(request) + " " + Quote(Part()) + " 2>/dev/null", &out), 0);
    return out;
  }
  // The -f forces a full check even when the volume is marked clean, and -n keeps e2fsck from
  // changing it.
  void ExpectClean() const {
    std::string out;
    EXPECT_EQ(Run("e2fsck -fn " + Quote(Part()) + " 2>&1", &out), 0) << out;
  }
  const std::string& image() const { return image_; }

 private:
  kvtest::TempDir dir_;
  std::string image_;
};

// The first logical partition deleted, then made again in the space it left.
void DeleteLogicalFive(ImageSession& api) {
  KVPARTITION* five = api.At(LinuxDisk::Logical(0));
  ASSERT_NE(five, nullptr);
  ASSERT_EQ(enDelete(five), KV_OK) << api.Log();
}
void CreateLogicalFive(ImageSession& api) {
  // Takes the free space whole, with its own start and size, so the new partition comes first in
  // the extended partition again and gets number 5.
  KVPARTITION* free = api.FreeHolding(LinuxDisk::Logical(0));
  ASSERT_NE(free, nullptr);
  ASSERT_EQ(
      enCreate(free, FS_UNFORMATTED, nullptr, free->sectorCount, free->firstSector, 0, NO_LETTER),
      KV_OK)
      << api.Log();
}

// The texts are those expected after the step. The steps run in order on one disk, so the second
// starts from what the first left.
struct LinuxStep {
  const char* name;
  void (*change)(ImageSession&);
  const char* fstab;
  const char* liloConf;
};

// The round trip does not restore every line. The /old line stays at 5 through the delete, while
// /home comes down from 6 to 5; the create then raises both to 6. From the numbers alone the two
// lines can no longer be told apart.
TEST(LinuxFiles, DeletingAndCreatingLogicalFiveRenumbersFstabAndLiloConf) {
  // hda5's own line keeps its number when it goes: it must not come to name hda6's partition.
  // Each file shrinks, then grows, by one byte.
  const LinuxStep steps[] = {
      {"logical 5 deleted", DeleteLogicalFive,
       "/dev/hda1  /      ext2 defaults 1 1\n"
       "/dev/hda5  /old   ext2 defaults 1 2\n"
       "/dev/hda5  /home  ext2 defaults 1 2\n"
       "/dev/hda9 /srv   ext2 defaults 1 2\n"
       "/dev/hda3  /boot  ext2 defaults 1 2\n"
       "/dev/hdb6  /data  ext2 defaults 1 2\n",
       "boot=/dev/hda\nimage=/boot/vmlinuz\n  label=linux\n  root=/dev/hda5\n"},
      {"logical 5 created", CreateLogicalFive,
       "/dev/hda1  /      ext2 defaults 1 1\n"
       "/dev/hda6  /old   ext2 defaults 1 2\n"
       "/dev/hda6  /home  ext2 defaults 1 2\n"
       "/dev/hda10 /srv   ext2 defaults 1 2\n"
       "/dev/hda3  /boot  ext2 defaults 1 2\n"
       "/dev/hdb6  /data  ext2 defaults 1 2\n",
       "boot=/dev/hda\nimage=/boot/vmlinuz\n  label=linux\n  root=/dev/hda6\n"},
  };
  for (const bool symlinked : {false, true}) {
    SCOPED_TRACE(symlinked ? "symlinked fstab" : "plain fstab");
    LinuxDisk disk(symlinked);
    const std::string fstab = symlinked ? "/etc/fstab.real" : "/etc/fstab";
    for (const LinuxStep& step : steps) {
      SCOPED_TRACE(step.name);
      {
        ImageSession api(disk.image());
        step.change(api);
      }
      EXPECT_EQ(disk.Debugfs("cat " + fstab), step.fstab);
      EXPECT_EQ(disk.Debugfs("cat /etc/lilo.conf"), step.liloConf);
      // The new text must have gone into the file the link leads to, with the link still a link
      // and not replaced by a plain file.
      const std::string link = disk.Debugfs("stat /etc/fstab");
      EXPECT_EQ(link.find("Type: symlink") != std::string::npos, symlinked) << link;
      disk.ExpectClean();
    }
  }
}

// The new primary takes slot 2 and so hda3. Linux numbers logical partitions from 5 whatever the
// primaries are, so no name in the files changes and the volume must keep the same hash.
TEST(LinuxFiles, APrimarysCreateAndDeleteLeaveThemAlone) {
  LinuxDisk disk(false);
  const std::string before = kvtest::Sha256(disk.Part());
  {
    ImageSession api(disk.image());
    KVPARTITION* free = api.FreeHolding(10 * C);
    ASSERT_NE(free, nullptr);
    ASSERT_EQ(enCreate(free, FS_UNFORMATTED, nullptr, 2 * C, 10 * C, 0, NO_LETTER), KV_OK)
        << api.Log();
  }
  EXPECT_EQ(kvtest::Sha256(disk.Part()), before);
  {
    ImageSession api(disk.image());
    KVPARTITION* made = api.At(10 * C);
    ASSERT_NE(made, nullptr);
    // The numbers: the primary in slot 2 follows slot 0 (the extended slot 1 is no partition);
    // the logical ones come after every primary.
    EXPECT_EQ(LinuxPartitionNumber(made), 3u);
    EXPECT_EQ(NtPartitionNumber(made), 2u);
    EXPECT_EQ(NtPartitionNumber(api.At(kSpt)), 1u);
    EXPECT_EQ(NtPartitionNumber(api.At(LinuxDisk::Logical(0))), 3u);
    // The third logical partition is 5 to NT, after two primaries and two logical ones, but 7 to
    // Linux, where counting starts at 5.
    EXPECT_EQ(NtPartitionNumber(api.At(LinuxDisk::Logical(2))), 5u);
    EXPECT_EQ(LinuxPartitionNumber(api.At(LinuxDisk::Logical(2))), 7u);
    ASSERT_EQ(enDelete(made), KV_OK) << api.Log();
  }
  EXPECT_EQ(kvtest::Sha256(disk.Part()), before);
}

TEST(LiloRoot, DeletingLogicalFiveMovesSixsRootDownAndLeavesOtherDisks) {
  LinuxDisk disk(false);
  {
    ImageSession api(disk.image());
    // LILO's first stage fits here without harm to the files: ext2 leaves the first 1024 bytes of
    // a volume for boot code, and the e2fsck run at the end confirms it.
    WriteRootRecords(kSpt);
    // Kept to show that only device numbers change: a delete moves no data, so the sector
    // addresses in the map must stay as they are.
    const Sector map = ReadSector(kMapSector);
    KVPARTITION* five = api.At(LinuxDisk::Logical(0));
    ASSERT_NE(five, nullptr);
    ASSERT_EQ(enDelete(five), KV_OK) << api.Log();
    const Sector parameters = ReadSector(kParameterSector);
    EXPECT_STREQ(reinterpret_cast<const char*>(parameters.data()),
                 "BOOT_IMAGE=linux root=0305 ro root=0806 root=0305 init=/bin/sh");
    EXPECT_EQ(GetLe16(ReadSector(kRootWordSector).data() + LILO_ROOT_WORD_OFFSET), 0x0305);
    EXPECT_EQ(ReadSector(kMapSector), map);
  }
  disk.ExpectClean();
}

// ---- Sector addresses after a move ------------------------------------------------------------

// The records of one LILO installation, built with the sector numbers the moved range had
// (`shift` 0) or has (`shift` the move) for the addresses inside it.
constexpr uint32_t kMovedFrom = 100000;
// The range runs from 100000 to 119999 and lands on 102048 to 122047. As the shift is smaller than
// the range, old and new places overlap, and a sector number alone does not tell whether it was
// already remapped.
constexpr uint32_t kMovedCount = 20000;
constexpr uint32_t kShift = 2048;
constexpr uint32_t kLiloStart = kSpt;   // the partition whose first sector carries LILO
constexpr uint32_t kLiloTable = 10;     // the descriptor table, outside the range
constexpr uint32_t kOtherMap = 12;      // a map sector outside the range

struct LiloImage {
  Sector first{}, index{}, initrdMap{}, imageMap{}, imageMap2{}, otherMap{};
  uint8_t table[LILO_TABLE_SIZE] = {};
};

// Addresses made with in() follow the shift, the others are the same for any shift. So
// BuildLilo(0) gives the records before the remap and BuildLilo(kShift) exactly what they must
// become: in(30) is 100030, then 102078.
LiloImage BuildLilo(uint32_t shift) {
  auto in = [shift](uint32_t offset) { return kMovedFrom + offset + shift; };
  LiloImage l;
  l.first = FirstStage();
  PutList(l.first.data() + LILO_TABLE_ADDRESSES_OFFSET, {Linear(kLiloTable, 2)});
  Put(l.first.data() + LILO_SINGLE_ADDRESS_OFFSET, Chs(in(30), 1));
  Put(l.first.data() + LILO_INDEX_ADDRESS_OFFSET, Linear(in(31), 1));
  // A count of 0 ends the list: what follows it is not an address.
  PutList(l.first.data() + LILO_STAGE_ADDRESSES_OFFSET,
          {Linear(in(1000), 4), Chs(50, 4), Chs(in(1010), 4), Address{},
           Linear(kMovedFrom + 1100, 4)});
  // Tests both sides of the range's end: 120000 is the first sector after it and stays, 119999 is
  // the last inside and becomes 122047.
  PutList(l.index.data(), {Linear(in(800), 1), Linear(7000, 1), Chs(in(900), 2),
                           Linear(kMovedFrom + kMovedCount, 1), Linear(in(kMovedCount - 1), 1)});
  uint8_t* linux = Descriptor(l.table, 0);
  std::memcpy(linux, "linux", 5);
  // The only descriptor with an initrd: a size that is not zero goes with the address that leads
  // to initrdMap.
  PutLe32(linux + LILO_DESC_INITRD_SIZE, 5000);
  Put(linux + LILO_DESC_INITRD_ADDRESS, Linear(in(10), 1));
  Put(linux + LILO_DESC_IMAGE_ADDRESS, Chs(in(20), 1));
  // Another drive's sectors and a sector before the range stay; the CHS and linear forms keep
  // their form.
  PutList(l.initrdMap.data(), {Linear(in(100), 8), Chs(in(200), 8), Linear(100, 8),
                               Linear(kMovedFrom + 300, 8, 1), Address{},
                               Linear(kMovedFrom + 400, 8)});
  // Sector 99999, just before the range, must stay. The link below leads on to imageMap2, so the
  // remap has to follow the chain and not stop at the first map sector.
  PutList(l.imageMap.data(), {Chs(in(500), 16), Linear(kMovedFrom - 1, 4)});
  Put(l.imageMap.data() + LILO_MAP_LINK_OFFSET, Linear(in(21), 1));
  PutList(l.imageMap2.data(), {Linear(in(600), 16)});
  uint8_t* dos = Descriptor(l.table, 1);
  std::memcpy(dos, "dos", 3);
  Put(dos + LILO_DESC_IMAGE_ADDRESS, Linear(kOtherMap, 1));
  // This map lies outside the moved range, yet one of its addresses points into it, so maps must
  // be visited wherever they lie. The second address has the same sector on drive 1 and stays.
  PutList(l.otherMap.data(), {Chs(in(700), 1), Chs(kMovedFrom + 700, 1, 1)});
  PutChecksum(l.table);
  return l;
}

// The records as they lie after the data moved and before the addresses follow: sectors of
// the range are at their new place, the addresses still name the old one.
void WriteMovedLilo(const LiloImage& l) {
  WriteSector(kLiloStart, l.first.data());
  WriteSector(kLiloTable, l.table);
  WriteSector(kLiloTable + 1, l.table + kSector);
  // The offsets 31, 10, 20 and 21 must agree with those BuildLilo passes to in(). The first stage
  // names the index as sector 100031 while it already lies at 102079, so the remap has to read
  // each record at its new place.
  WriteSector(kMovedFrom + kShift + 31, l.index.data());
  WriteSector(kMovedFrom + kShift + 10, l.initrdMap.data());
  WriteSector(kMovedFrom + kShift + 20, l.imageMap.data());
  WriteSector(kMovedFrom + kShift + 21, l.imageMap2.data());
  WriteSector(kOtherMap, l.otherMap.data());
}

TEST(LiloMove, AddressesInsideTheMovedRangeFollowItOthersStay) {
  kvtest::DebugCapture log;
  kvtest::EngineSession session(kvtest::OneDisk(kvtest::MemoryDisk(40 * C)));
  ASSERT_EQ(session.startResult(), KV_OK);
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(kvtest::AddPartition(disk, kLiloStart, C - kSpt, 0x83), nullptr);
  // The partition is recorded at its new start, as it would be once its data had moved; the old
  // start reaches the remap only as an argument.
  KVPARTITION* moved = kvtest::AddPartition(disk, kMovedFrom + kShift, kMovedCount, 0x83);
  ASSERT_NE(moved, nullptr);
  WriteMovedLilo(BuildLilo(0));

  ASSERT_EQ(RemapLiloRecords(moved, kMovedFrom, kMovedFrom + kShift), KV_OK) << log.text();

  const LiloImage expected = BuildLilo(kShift);
  EXPECT_EQ(ReadSector(kLiloStart), expected.first);
  Sector table0 = ReadSector(kLiloTable), table1 = ReadSector(kLiloTable + 1);
  EXPECT_EQ(0, std::memcmp(table0.data(), expected.table, kSector));
  EXPECT_EQ(0, std::memcmp(table1.data(), expected.table + kSector, kSector));
  // The comparison with the expected table would say nothing about the checksum if both shifts
  // happened to give the same one; this shows that they differ.
  EXPECT_NE(GetLe16(table0.data()), GetLe16(BuildLilo(0).table)) << "checksum recomputed";
  EXPECT_EQ(ReadSector(kMovedFrom + kShift + 31), expected.index);
  EXPECT_EQ(ReadSector(kMovedFrom + kShift + 10), expected.initrdMap);
  EXPECT_EQ(ReadSector(kMovedFrom + kShift + 20), expected.imageMap);
  EXPECT_EQ(ReadSector(kMovedFrom + kShift + 21), expected.imageMap2);
  EXPECT_EQ(ReadSector(kOtherMap), expected.otherMap);
}

TEST(LiloMove, AListTooShortForTheTableIsAnError) {
  kvtest::EngineSession session(kvtest::OneDisk(kvtest::MemoryDisk(40 * C)));
  ASSERT_EQ(session.startResult(), KV_OK);
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(kvtest::AddPartition(disk, kLiloStart, C - kSpt, 0x83), nullptr);
  KVPARTITION* moved = kvtest::AddPartition(disk, kMovedFrom + kShift, kMovedCount, 0x83);
  LiloImage l = BuildLilo(0);
  // One sector and then the end mark, while the table takes two.
  PutList(l.first.data() + LILO_TABLE_ADDRESSES_OFFSET, {Linear(kLiloTable, 1), Address{}});
  WriteMovedLilo(l);
  EXPECT_EQ(RemapLiloRecords(moved, kMovedFrom, kMovedFrom + kShift), ERR_LILO_LIST);
  // The first stage also holds addresses inside the moved range, so the error must come before any
  // of them is written back.
  EXPECT_EQ(ReadSector(kLiloStart), l.first);
}

}  // namespace

}  // namespace bootrefs_test
