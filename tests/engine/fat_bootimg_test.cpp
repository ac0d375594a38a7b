// The built-in boot images of a FAT type change (engine/fat/fatbootimg.cpp): what each sector
// holds, that the bytes are what engine/fat/fat_boot.S assembles to, that fsck.fat and mtools
// take a volume with them (under a parameter block copied from mkfs.fat, and as
// FAT_VOLUME::WriteBootSector fills them in), and, when qemu is installed, that the boot
// program shows its message, waits for a key and boots again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fat/fat_ondisk.h"
#include "engine/fat/fatbootimg.h"
#include "engine/fat/kvfat.h"
#include "engine/fat_images.h"
#include "engine/fatfile_fixture.h"
#include "engine/kvtable.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fat_bootimg_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::FatSession;
using fatfixture::kStart;
using fatfixture::MkfsCase;
using fatfixture::VolumeSectors;
using kvtest::Quote;
using kvtest::TempDir;

constexpr size_t kSector = FAT_BOOT_IMAGE_SECTOR_BYTES;

const MkfsCase kFat16{"FAT16", "-F 16 -s 4", VolumeSectors(2), FAT_TYPE_16};
const MkfsCase kFat32{"FAT32", "-F 32 -s 1", VolumeSectors(5), FAT_TYPE_32};

std::vector<uint8_t> Fat16Image() {
  std::vector<uint8_t> b(kSector, 0xCC);
  FatBuiltInFat16BootSector(b.data());
  return b;
}
std::vector<uint8_t> Fat32Area() {
  std::vector<uint8_t> b(FAT32_BOOT_AREA_SECTORS * kSector, 0xCC);
  FatBuiltInFat32BootArea(b.data());
  return b;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool AllZero(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to), [](uint8_t x) { return x == 0; });
}

// Writes bytes into a file at a byte offset, keeping the rest.
void WriteAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The messages a boot program shows or keeps, each with the zero that ends it.
const char* const kMessages[] = {"Invalid system disk\r\n", "Disk I/O error\r\n",
                                 "Replace the disk, and then press any key\r\n"};

void ExpectBootProgram(const std::vector<uint8_t>& sector, size_t codeAt, size_t codeEnd,
                       const char* name) {
  // Code first (cli), then the message table, all inside the code area.
  EXPECT_EQ(sector[codeAt], 0xFA) << name;
  const std::string code(reinterpret_cast<const char*>(sector.data()) + codeAt,
                         codeEnd - codeAt);
  for (const char* message : kMessages)
    EXPECT_NE(code.find(std::string(message) + '\0'), std::string::npos) << name << message;
  // The program waits for a key (INT 16h) and boots again (INT 19h).
  EXPECT_NE(code.find("\xCD\x16"), std::string::npos) << name;
  EXPECT_NE(code.find("\xCD\x19"), std::string::npos) << name;
}

// ---- The images ---------------------------------------------------------------------------

TEST(FatBootImage, Fat16SectorHasTheJumpTheOemNameAnEmptyParameterBlockAndTheSignature) {
  const std::vector<uint8_t> b = Fat16Image();
  EXPECT_EQ(b[0], FAT_JUMP_SHORT);
  EXPECT_EQ(b[1], FAT16_JUMP_TARGET);
  EXPECT_EQ(b[2], FAT_JUMP_NOP);
  EXPECT_EQ(b[0] + 0, 0xEB);
  EXPECT_EQ(b[1] + 0, 0x3C);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + offsetof(FAT_BPB, oemName),
                        FAT_OEM_NAME_SIZE),
            FAT16_BOOT_IMAGE_OEM);
  EXPECT_STREQ(FAT16_BOOT_IMAGE_OEM, "MSWIN4.0");
  // 0x0B-0x3D: BPB, drive, extended signature, serial, label and type, all for FillBootSector.
  EXPECT_TRUE(AllZero(b, offsetof(FAT_BPB, bytesPerSector), offsetof(FAT_BOOT16, bootCode)));
  ExpectBootProgram(b, offsetof(FAT_BOOT16, bootCode), offsetof(FAT_BOOT16, signature), "FAT16");
  EXPECT_EQ(Le16(b.data() + offsetof(FAT_BOOT16, signature)), FAT_BOOT_SIGNATURE);
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
}

TEST(FatBootImage, Fat32AreaHasTheBootSectorFsInfoAndASignedSecondSector) {
  const std::vector<uint8_t> area = Fat32Area();
  ASSERT_EQ(area.size(), 3 * kSector);
  const std::vector<uint8_t> b(area.begin(), area.begin() + kSector);
  EXPECT_EQ(b[0], 0xEB);
  EXPECT_EQ(b[1], 0x58);
  EXPECT_EQ(b[2], 0x90);
  EXPECT_EQ(b[1], FAT32_JUMP_TARGET);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + offsetof(FAT_BPB, oemName),
                        FAT_OEM_NAME_SIZE),
            FAT32_BOOT_IMAGE_OEM);
  EXPECT_STREQ(FAT32_BOOT_IMAGE_OEM, "MSWIN4.1");
  EXPECT_TRUE(AllZero(b, offsetof(FAT_BPB, bytesPerSector), offsetof(FAT_BOOT32, bootCode)));
  ExpectBootProgram(b, offsetof(FAT_BOOT32, bootCode), offsetof(FAT_BOOT32, signature32),
                    "FAT32");
  FAT_BOOT32 boot;
  std::memcpy(&boot, b.data(), sizeof boot);
  EXPECT_EQ(boot.signature32.Get(), FAT32_BOOT_SIGNATURE);   // 00 00 55 AA

  FAT_FSINFO info;
  std::memcpy(&info, area.data() + kSector, sizeof info);
  EXPECT_EQ(info.leadSignature.Get(), FAT_FSINFO_LEAD_SIGNATURE);
  EXPECT_EQ(info.structSignature.Get(), FAT_FSINFO_STRUCT_SIGNATURE);
  EXPECT_EQ(info.freeCount.Get(), FAT_FSINFO_UNKNOWN);
  EXPECT_EQ(info.nextFree.Get(), FAT_FSINFO_UNKNOWN);
  EXPECT_EQ(info.trailSignature.Get(), FAT32_BOOT_SIGNATURE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data()) + kSector, 4), "RRaA");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data()) + kSector + 0x1E4, 4), "rrAa");
  const std::vector<uint8_t> fsInfo(area.begin() + kSector, area.begin() + 2 * kSector);
  EXPECT_TRUE(AllZero(fsInfo, 4, 0x1E4));
  EXPECT_TRUE(AllZero(fsInfo, 0x1F0, 0x1FC));

  const std::vector<uint8_t> second(area.begin() + 2 * kSector, area.end());
  EXPECT_EQ(second[510], 0x55);
  EXPECT_EQ(second[511], 0xAA);
  EXPECT_TRUE(AllZero(second, 0, 510));
}

TEST(FatBootImage, BothProgramsAreTheSameProgram) {
  const std::vector<uint8_t> b16 = Fat16Image();
  const std::vector<uint8_t> b32 = Fat32Area();
  // The code uses no address of its own but the messages', which sit at the same distance
  // from the code's start; so the two differ only in those two immediate words.
  const size_t n = 0xA0;   // code and messages
  std::vector<uint8_t> c16(b16.begin() + 0x3E, b16.begin() + 0x3E + n);
  std::vector<uint8_t> c32(b32.begin() + 0x5A, b32.begin() + 0x5A + n);
  size_t differing = 0;
  for (size_t i = 0; i < n; ++i) differing += c16[i] != c32[i];
  EXPECT_EQ(differing, 2u);   // the low bytes of the two message addresses
}

TEST(FatBootImage, IsWhatItsSourceAssemblesTo) {
  if (kvtest::Run("command -v as >/dev/null && command -v objcopy >/dev/null") != 0)
    GTEST_SKIP() << "no GNU assembler";
  TempDir dir;
  std::string out;
  ASSERT_EQ(kvtest::Run("as --32 -o " + Quote(dir / "fat_boot.o") + " " +
                            Quote(std::string(KV_SOURCE_DIR) + "/engine/fat/fat_boot.S") +
                            " && objcopy -O binary -j .text " + Quote(dir / "fat_boot.o") + " " +
                            Quote(dir / "fat_boot.bin") + " 2>&1",
                        &out),
            0)
      << out;
  const std::vector<uint8_t> assembled = kvtest::ReadFileBytes(dir / "fat_boot.bin");
  ASSERT_EQ(assembled.size(), 2 * kSector);
  const std::vector<uint8_t> b16 = Fat16Image();
  const std::vector<uint8_t> b32 = Fat32Area();
  EXPECT_TRUE(std::equal(b16.begin(), b16.end(), assembled.begin()))
      << "engine/fat/fatbootimg.cpp (FAT16) is out of date with engine/fat/fat_boot.S";
  EXPECT_TRUE(std::equal(b32.begin(), b32.begin() + kSector, assembled.begin() + kSector))
      << "engine/fat/fatbootimg.cpp (FAT32) is out of date with engine/fat/fat_boot.S";
}

// ---- Under a parameter block from mkfs.fat --------------------------------------------------

// The image with the parameter block (0x0B up to the boot code) of the volume's own sector 0.
std::vector<uint8_t> WithParameterBlock(std::vector<uint8_t> image, const std::string& volume,
                                        size_t codeAt) {
  const std::vector<uint8_t> old = kvtest::ReadFileRange(volume, 0, kSector);
  EXPECT_EQ(old.size(), kSector);
  if (old.size() != kSector) return image;
  const size_t from = offsetof(FAT_BPB, bytesPerSector);
  std::copy(old.begin() + static_cast<std::ptrdiff_t>(from),
            old.begin() + static_cast<std::ptrdiff_t>(codeAt),
            image.begin() + static_cast<std::ptrdiff_t>(from));
  return image;
}

constexpr const char* kBackupDiffers = "differences between boot sector and its backup";

void ExpectToolsTakeIt(const std::string& volume, const char* name) {
  const fatimages::FsckFigures f = fatimages::Fsck(volume);
  EXPECT_EQ(f.exitCode, 0) << name << "\n" << f.text;
  EXPECT_EQ(f.text.find(kBackupDiffers), std::string::npos) << name << "\n" << f.text;
  std::string out;
  EXPECT_EQ(kvtest::Run(fatimages::Mtools("minfo", volume) + " :: 2>&1", &out), 0)
      << name << "\n" << out;
  EXPECT_EQ(kvtest::Run(fatimages::Mtools("mdir", volume) + " -/ :: 2>&1", &out), 0)
      << name << "\n" << out;
}

TEST(FatBootImageInterop, Fat16SectorUnderAMkfsParameterBlockIsAValidBootSector) {
  TempDir dir;
  const std::string volume = dir / "fat16.img";
  fatimages::MakeVolume(volume, kFat16);
  fatimages::FillVolume(volume, 2048, dir.path());
  const std::vector<uint8_t> image =
      WithParameterBlock(Fat16Image(), volume, offsetof(FAT_BOOT16, bootCode));
  WriteAt(volume, 0, image);
  ExpectToolsTakeIt(volume, "FAT16");
}

TEST(FatBootImageInterop, Fat32AreaUnderAMkfsParameterBlockIsAValidBootArea) {
  TempDir dir;
  const std::string volume = dir / "fat32.img";
  fatimages::MakeVolume(volume, kFat32);
  fatimages::FillVolume(volume, 512, dir.path());
  std::vector<uint8_t> area =
      WithParameterBlock(Fat32Area(), volume, offsetof(FAT_BOOT32, bootCode));
  WriteAt(volume, 0, area);
  // The backup boot sector is kept equal to sector 0, as FAT_VOLUME::WriteSector0 keeps it.
  FAT_BOOT32 boot;
  std::memcpy(&boot, area.data(), sizeof boot);
  ASSERT_EQ(boot.backupBootSector.Get(), FAT32_DEFAULT_BACKUP_BOOT_SECTOR);
  ASSERT_EQ(boot.fsInfoSector.Get(), FAT32_DEFAULT_FSINFO_SECTOR);
  WriteAt(volume, uint64_t{FAT32_DEFAULT_BACKUP_BOOT_SECTOR} * kSector,
          std::vector<uint8_t>(area.begin(), area.begin() + kSector));
  ExpectToolsTakeIt(volume, "FAT32");
}

// ---- Filled in by FAT_VOLUME::WriteBootSector ---------------------------------------------

// The image written over the partition's first sectors of an open volume, then the engine's
// boot-sector write: the parameter block is the volume's, the program stays.
TEST(FatBootImageInterop, WriteBootSectorFillsTheImagesIntoValidBootSectors) {
  for (const MkfsCase& c : {kFat16, kFat32}) {
    TempDir dir;
    FatDisk disk(dir, c);
    fatimages::FillVolume(disk.volume(), c.fatType == FAT_TYPE_32 ? 512 : 2048, dir.path());
    disk.Place();
    const bool fat32 = c.fatType == FAT_TYPE_32;
    const std::vector<uint8_t> image = fat32 ? Fat32Area() : Fat16Image();
    const size_t codeAt = fat32 ? offsetof(FAT_BOOT32, bootCode) : offsetof(FAT_BOOT16, bootCode);
    const size_t codeEnd =
        fat32 ? offsetof(FAT_BOOT32, signature32) : offsetof(FAT_BOOT16, signature);
    uint32_t freeBefore = 0;   // the free count WriteBootSector puts in FSInfo
    {
      kvtest::DebugCapture quiet;   // the engine's start-up report
      FatSession session(disk.image());
      ASSERT_EQ(session.openResult(), KV_OK) << c.name;
      WriteAt(disk.image(), uint64_t{kStart} * kSector, image);
      ASSERT_EQ(session.volume().WriteBootSector(), KV_OK) << c.name;
      ASSERT_NE(session.vars().entries, nullptr) << c.name;   // Open reads the FAT
      freeBefore = session.vars().CountFreeOnDisk();
    }
    const std::vector<uint8_t> sector0 =
        kvtest::ReadFileRange(disk.image(), uint64_t{kStart} * kSector, kSector);
    ASSERT_EQ(sector0.size(), kSector);
    // The jump and the program are the image's; the OEM name the type's.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 3, sector0.begin())) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sector0.data()) + 3, 8),
              fat32 ? "MSWIN4.1" : "MSWIN4.0")
        << c.name;
    EXPECT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(codeAt),
                           image.begin() + static_cast<std::ptrdiff_t>(codeEnd),
                           sector0.begin() + static_cast<std::ptrdiff_t>(codeAt)))
        << c.name;
    EXPECT_EQ(sector0[510], 0x55) << c.name;
    EXPECT_EQ(sector0[511], 0xAA) << c.name;
    if (fat32) {
      EXPECT_EQ(kvtest::ReadFileRange(disk.image(),
                                      uint64_t{kStart + FAT32_DEFAULT_BACKUP_BOOT_SECTOR} * kSector,
                                      kSector),
                sector0);
      FAT_FSINFO info;
      const std::vector<uint8_t> fsInfo =
          kvtest::ReadFileRange(disk.image(), uint64_t{kStart + 1} * kSector, kSector);
      ASSERT_EQ(fsInfo.size(), kSector);
      std::memcpy(&info, fsInfo.data(), sizeof info);
      EXPECT_EQ(info.leadSignature.Get(), FAT_FSINFO_LEAD_SIGNATURE);
      EXPECT_EQ(info.structSignature.Get(), FAT_FSINFO_STRUCT_SIGNATURE);
      EXPECT_EQ(info.trailSignature.Get(), FAT32_BOOT_SIGNATURE);
      EXPECT_EQ(info.freeCount.Get(), freeBefore);
      EXPECT_NE(info.nextFree.Get(), FAT_FSINFO_UNKNOWN);
      const std::vector<uint8_t> second =
          kvtest::ReadFileRange(disk.image(), uint64_t{kStart + 2} * kSector, kSector);
      EXPECT_EQ(second, std::vector<uint8_t>(image.begin() + 2 * kSector, image.end()));
    }
    const fatimages::FsckFigures f = disk.Fsck();
    EXPECT_EQ(f.exitCode, 0) << c.name << "\n" << f.text;
    EXPECT_EQ(f.text.find(kBackupDiffers), std::string::npos) << c.name << "\n" << f.text;
    if (fat32) {
      EXPECT_EQ(f.clusters - f.usedClusters, freeBefore) << c.name << "\n" << f.text;
    }
    std::string out;
    EXPECT_EQ(kvtest::Run(disk.Mtools("minfo") + " :: 2>&1", &out), 0) << c.name << "\n" << out;
    EXPECT_EQ(kvtest::Run(disk.Mtools("mdir") + " -/ :: 2>&1", &out), 0) << c.name << "\n" << out;
  }
}

// ---- In an emulator -------------------------------------------------------------------------

// A disk that boots through the engine's master boot record into the volume's boot sector
// (the image under the volume's parameter block): the message, then nothing until a key, then
// the boot again and the message a second time.
TEST(FatBootImageBoot, ShowsTheMessageWaitsForAKeyAndBootsAgain) {
  if (kvtest::Run("command -v qemu-system-i386 >/dev/null") != 0)
    GTEST_SKIP() << "no qemu-system-i386";
  TempDir top;
  std::string script;
  std::vector<std::string> images;
  for (const MkfsCase& c : {kFat16, kFat32}) {
    const bool fat32 = c.fatType == FAT_TYPE_32;
    const std::string dir = top / c.name;
    ASSERT_EQ(kvtest::Run("mkdir -p " + Quote(dir)), 0);
    const std::string volume = dir + "/volume.img";
    fatimages::MakeVolume(volume, c, "-h " + std::to_string(kStart));
    const std::vector<uint8_t> area =
        fat32 ? WithParameterBlock(Fat32Area(), volume, offsetof(FAT_BOOT32, bootCode))
              : WithParameterBlock(Fat16Image(), volume, offsetof(FAT_BOOT16, bootCode));
    WriteAt(volume, 0, area);
    if (fat32) {
      WriteAt(volume, uint64_t{FAT32_DEFAULT_BACKUP_BOOT_SECTOR} * kSector,
              std::vector<uint8_t>(area.begin(), area.begin() + kSector));
    }
    const std::string image = dir + "/disk.img";
    kvtest::MakeSparseImage(image, uint64_t{kStart} + c.sectors);
    kvtest::Sfdisk(image, "start=" + std::to_string(kStart) + ", size=" +
                              std::to_string(c.sectors) + ", type=" + (fat32 ? "c" : "6") +
                              ", bootable\n");
    std::string out;
    ASSERT_EQ(kvtest::Run("dd if=" + Quote(volume) + " of=" + Quote(image) + " bs=512 seek=" +
                              std::to_string(kStart) + " conv=notrunc,sparse status=none 2>&1",
                          &out),
              0)
        << out;
    // The engine's boot program in front of sfdisk's table.
    WriteAt(image, 0, std::vector<uint8_t>(kMbrBootProgram, kMbrBootProgram + MBR_TABLE_OFFSET));
    script += "sh " + Quote(top / "boot.sh") + " " + Quote(image) + " &\n";
    images.push_back(image);
  }
  // Saves the text screen until the message is there, again a few seconds later, then presses
  // a key and saves the screen until the message is there twice.
  kvtest::WriteFileText(top / "boot.sh", R"sh(
img="$1"
count() { tr -d '\000\007' < "$1" 2>/dev/null | grep -ao 'Invalid system disk' | wc -l; }
{ for i in $(seq 30); do
    sleep 1
    echo "pmemsave 0xb8000 4000 \"$img.first\""
    sleep 0.5
    if [ "$(count "$img.first")" -ge 1 ]; then break; fi
  done
  sleep 3
  echo "pmemsave 0xb8000 4000 \"$img.waiting\""
  sleep 0.5
  echo "sendkey ret"
  for i in $(seq 30); do
    sleep 1
    echo "pmemsave 0xb8000 4000 \"$img.again\""
    sleep 0.5
    if [ "$(count "$img.again")" -ge 2 ]; then break; fi
  done
  echo quit
} | timeout 120 qemu-system-i386 -display none -monitor stdio \
      -drive file="$img",format=raw,if=ide >/dev/null 2>&1
)sh");
  kvtest::Run(script + "wait");
  auto screenText = [](const std::string& path) {
    const std::vector<uint8_t> screen = kvtest::ReadFileBytes(path);
    std::string text;
    for (size_t k = 0; k < screen.size(); k += 2) text += static_cast<char>(screen[k]);
    return text;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const std::string& image : images) {
    const std::string first = screenText(image + ".first");
    EXPECT_EQ(count(first, "Invalid system disk"), 1u) << image << "\n" << first;
    EXPECT_EQ(count(first, "Replace the disk, and then press any key"), 1u) << image;
    EXPECT_EQ(count(first, "Disk I/O error"), 0u) << image;
    EXPECT_EQ(count(first, "operating system"), 0u) << image;   // the MBR found it
    const std::string waiting = screenText(image + ".waiting");
    EXPECT_EQ(count(waiting, "Invalid system disk"), 1u) << image << "\n" << waiting;
    const std::string again = screenText(image + ".again");
    EXPECT_GE(count(again, "Invalid system disk"), 2u) << image << "\n" << again;
  }
}

}  // namespace

}  // namespace fat_bootimg_test
