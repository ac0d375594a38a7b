// Volumes whose first sector lacks the 0x55AA signature that other tools and systems still
// read: an NTFS boot sector (its name and parameter block), an HPFS volume (its super block)
// and an ext2 volume (its super block magic).  The engine takes each for what it is and resizes
// it with its own engine, never as unformatted space that only the table entry describes.  The
// volumes are made by mkntfs, by the engine's HPFS format filled by the independent writer,
// and by mke2fs; judged by ntfsfix and ntfscat, the independent HPFS reader, and sfdisk.
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>

#include "engine/kvapi.h"
#include "engine/kvlimits.h"
#include "engine/kvtable.h"
#include "fat_images.h"
#include "hpfs_check_fixture.h"
#include "ntfs_fixture.h"
#include "outside_layouts.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace unsigned_volume_test {

namespace {

constexpr uint32_t kStart = 63;
constexpr uint32_t kCylinder = 255 * 63;
constexpr uint32_t kTwoCylinders = 2 * kCylinder - kStart;
constexpr uint32_t kOneCylinder = kCylinder - kStart;

std::string Q(const std::string& s) { return kvtest::Quote(s); }

// Sets `bytes` of the image from byte `offset` of the partition's first sector (or of the
// disk's, `partition` false).
void Poke(const std::string& image, uint32_t offset, std::initializer_list<uint8_t> bytes,
          bool partition = true) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>((partition ? uint64_t{kStart} * 512 : 0) + offset));
  for (uint8_t b : bytes) f.put(static_cast<char>(b));
  ASSERT_TRUE(f.good()) << image;
}

// The partition's class as the engine reads the table, and a resize to `sectors` through the
// engine's entry (with its limits, as the user interface asks for it); ~0 when not asked.
struct Outcome {
  uint8_t fsClass = 0;
  KVRET resized = ~KVRET{0};
};

Outcome ClassAndResize(const std::string& image, uint32_t sectors, uint32_t start = kStart) {
  Outcome out;
  auto engine = kvtest::ImageEngineSession(image);
  KVPARTITION* p = kvtest::PartitionRecordAt(0, start);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return out;
  out.fsClass = p->fsClass;
  if (sectors == 0) return out;
  PARTITION_LIMITS* limits = nullptr;
  out.resized = enGetResizeLimits(p, &limits, 0);
  if (out.resized != KV_OK) return out;
  limits->SetSize(sectors);
  EXPECT_EQ(limits->NewSize(), sectors);
  out.resized = enResize(p, limits, 0);
  delete limits;
  return out;
}

// The table's first entry as sfdisk reads it: "start=63, size=N, type=T".
std::string Entry(const std::string& image) {
  std::string out;
  kvtest::Run("sfdisk -d " + Q(image) + " | grep '^/\\|img1' | tr -s ' '", &out);
  const size_t at = out.find("start=");
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

std::string EntryOf(uint32_t sectors, const char* type) {
  return "start= " + std::to_string(kStart) + ", size= " + std::to_string(sectors) + ", type=" + type;
}

// An NTFS volume of two cylinders without its signature: taken for NTFS under its own and a
// FAT type, and shrunk by the NTFS engine: ntfsfix accepts it at the new size with every file.
// A boot sector named "NTFS    " whose parameter block NTFS cannot have is no NTFS volume.
TEST(UnsignedVolume, AnNtfsBootSectorWithoutItsSignatureIsResizedAsNtfs) {
  struct Case {
    const char* name;
    const char* type;
    uint8_t typeByte;
    int badField;   // boot-sector byte set to 3 (-1: none)
    uint8_t fsClass;
  };
  const Case cases[] = {
      {"type 07", "7", 0x07, -1, FS_NTFS},
      {"a hidden FAT type", "16", 0x16, -1, FS_NTFS},
      {"three sectors per cluster", "7", 0x07, 13, FS_UNFORMATTED},
  };
  kvtest::TempDir dir;
  ntfstest::NtfsDisk disk(dir, "n", 16, 512, " --file a.bin=60000:2 --file b.txt=5000:3", 4 * kCylinder);
  ASSERT_EQ(disk.sectors(), kTwoCylinders);
  const std::string part = disk.Part(kStart, dir / "n.part");
  const std::string files = ntfstest::Sh("ntfscat -f " + Q(part) + " a.bin | sha256sum; ntfscat -f " + Q(part) +
                                         " b.txt | sha256sum");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "case.img";
    EXPECT_TRUE(kvtest::CopySparse(disk.image(), image)) << disk.image();
    Poke(image, 446 + 4, {c.typeByte}, false);
    Poke(image, 510, {0, 0});
    if (c.badField >= 0) Poke(image, static_cast<uint32_t>(c.badField), {3});
    const Outcome out = ClassAndResize(image, c.fsClass == FS_NTFS ? kOneCylinder : 0);
    EXPECT_EQ(out.fsClass, c.fsClass);
    if (c.fsClass != FS_NTFS) continue;
    EXPECT_EQ(out.resized, KV_OK);
    EXPECT_EQ(Entry(image), EntryOf(kOneCylinder, c.type));
    const std::string after = dir / "after.vol";
    ntfstest::Sh("dd if=" + Q(image) + " of=" + Q(after) + " bs=512 skip=" + std::to_string(kStart) +
                 " count=" + std::to_string(kOneCylinder) + " conv=sparse status=none");
    ntfstest::Sh("ntfsfix -n " + Q(after));
    EXPECT_EQ(ntfstest::Sh("ntfscat -f " + Q(after) + " a.bin | sha256sum; ntfscat -f " + Q(after) +
                           " b.txt | sha256sum"),
              files);
  }
}

// An HPFS volume without its signature is HPFS by its super block: the HPFS engine shrinks it
// and the independent reader finds every file (with the signature put back for the reader,
// which wants it).
TEST(UnsignedVolume, AnHpfsVolumeWithoutItsSignatureIsResizedAsHpfs) {
  kvtest::TempDir dir;
  const std::string image = hpfstest::PartitionImage(dir, kTwoCylinders, "7", 2 * kCylinder);
  {
    hpfstest::EngineOnImage engine(image);
    ASSERT_EQ(hpfstest::FormatLocked(engine.record(), "unsigned"), KV_OK);
  }
  hpfstest::Tool("populate", image, hpfstest::kFill);
  const hpfstest::ReaderResult before = hpfstest::RunReader(dir, image);
  ASSERT_EQ(before.status, 0) << before.output;
  Poke(image, 510, {0, 0});

  const Outcome out = ClassAndResize(image, kOneCylinder);
  EXPECT_EQ(out.fsClass, FS_HPFS);
  EXPECT_EQ(out.resized, KV_OK);
  EXPECT_EQ(Entry(image), EntryOf(kOneCylinder, "7"));
  Poke(image, 510, {0x55, 0xAA});
  const hpfstest::ReaderResult after = hpfstest::RunReader(dir, image);
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(after.tree, before.tree);
  EXPECT_LE(hpfstest::Figure(after, "sectors"), kOneCylinder);
}

// An ext2 volume is known by its super block magic: under a Linux type it is ext2; under a FAT
// type without a boot signature the engine takes the partition for unformatted, and then
// refuses to resize its entry alone (119), writing nothing.
TEST(UnsignedVolume, AnExt2VolumeIsNeverResizedAsUnformattedSpace) {
  struct Case {
    const char* type;
    uint8_t fsClass;
  };
  const Case cases[] = {{"83", FS_EXT2}, {"16", FS_UNFORMATTED}};
  kvtest::TempDir dir;
  const std::string volume = dir / "e2.vol";
  kvtest::MakeSparseImage(volume, kTwoCylinders);
  ntfstest::Sh("mke2fs -q -F -t ext2 -O ^resize_inode,^dir_index,^ext_attr " + Q(volume));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string image = dir / "case.img";
    std::remove(image.c_str());
    kvtest::MakeSparseImage(image, 4 * kCylinder);
    kvtest::Sfdisk(image, "start=" + std::to_string(kStart) + ", size=" + std::to_string(kTwoCylinders) +
                              ", type=" + c.type + "\n");
    ntfstest::Sh("dd if=" + Q(volume) + " of=" + Q(image) + " bs=512 seek=" + std::to_string(kStart) +
                 " conv=notrunc,sparse status=none");
    const std::string hash = kvtest::Sha256(image);
    const Outcome out = ClassAndResize(image, c.fsClass == FS_UNFORMATTED ? kOneCylinder : 0);
    EXPECT_EQ(out.fsClass, c.fsClass);
    if (c.fsClass != FS_UNFORMATTED) continue;
    EXPECT_EQ(out.resized, ERR_FORMATTED_SINCE_START);
    EXPECT_EQ(kvtest::Sha256(image), hash);
  }
}

// A FAT32 volume whose boot sector ends in 5B AA instead of 55 AA (fsck.fat takes it) is FAT32 by
// its parameter block and its FAT, which begins with the media byte: the FAT engine shrinks it
// whole (boot sector and its backup, FSInfo, entry and type), signing it on the way; fsck.fat
// accepts the result and every file reads back.  With its FAT overwritten it is no volume the
// engine takes for FAT.  (A small partition before it takes the letter of the Windows drive.)
TEST(UnsignedVolume, AFat32VolumeWithADamagedSignatureIsResizedAsFat32) {
  constexpr uint32_t kFatStart = kCylinder;
  constexpr uint32_t kSectors = 40 * kCylinder;
  constexpr uint32_t kSmaller = 36 * kCylinder;
  kvtest::TempDir dir;
  const std::string volume = dir / "f32.vol";
  kvtest::MakeSparseImage(volume, kSectors);
  ntfstest::Sh("mkfs.fat -F 32 -h " + std::to_string(kFatStart) + " " + Q(volume) + " >/dev/null");
  const std::string tree = dir / "tree";
  ntfstest::Sh("mkdir -p " + Q(tree + "/SUB") + " && head -c 900000 /dev/urandom > " +
               Q(tree + "/BIG.BIN") + " && head -c 3000 /dev/urandom > " + Q(tree + "/SUB/A.TXT"));
  ntfstest::Sh("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Q(volume) + " " + Q(tree) + "/* ::/");
  const uint32_t fatSector = fatimages::Fsck(volume).reservedSectors;
  // The image with the signature damaged; `fatCleared`: the first FAT sector zero as well.
  auto make = [&](const std::string& image, bool fatCleared) {
    kvtest::MakeSparseImage(image, 42 * kCylinder);
    kvtest::Sfdisk(image, "start=" + std::to_string(kStart) +
                              ", size=" + std::to_string(kCylinder - kStart) +
                              ", type=6\nstart=" + std::to_string(kFatStart) +
                              ", size=" + std::to_string(kSectors) + ", type=b\n");
    kvtest::CopySectors(volume, 0, kSectors, image, kFatStart, false);
    Poke(image, kFatStart * 512 + 510, {0x5B}, false);
    if (fatCleared)
      ntfstest::Sh("dd if=/dev/zero of=" + Q(image) + " bs=512 seek=" +
                   std::to_string(kFatStart + fatSector) + " count=1 conv=notrunc status=none");
  };
  const std::string image = dir / "disk.img";
  make(image, false);
  std::string report;
  ASSERT_EQ(outside::FsckExit(image, kFatStart, kSectors, &report), 0) << report;
  const std::string files = outside::FileHashes(dir, image, kFatStart);
  ASSERT_FALSE(files.empty());

  const Outcome out = ClassAndResize(image, kSmaller, kFatStart);
  EXPECT_EQ(out.fsClass, FS_FAT32);
  EXPECT_EQ(out.resized, KV_OK);
  const auto entries = outside::SfdiskEntries(image);
  ASSERT_EQ(entries.count(kFatStart), 1u);
  EXPECT_EQ(entries.at(kFatStart).count, kSmaller);
  EXPECT_EQ(entries.at(kFatStart).type, 0x0Bu);
  const fatimages::FsckFigures f =
      fatimages::Fsck(image, uint64_t{kFatStart} * 512, uint64_t{kSmaller} * 512);
  EXPECT_EQ(f.exitCode, 0) << f.text;
  EXPECT_EQ(f.text.find("differences between boot sector and its backup"), std::string::npos)
      << f.text;
  EXPECT_EQ(f.totalSectors, kSmaller) << f.text;
  EXPECT_EQ(outside::FileHashes(dir, image, kFatStart), files);

  const std::string other = dir / "other.img";
  make(other, true);
  EXPECT_EQ(ClassAndResize(other, 0, kFatStart).fsClass, FS_UNFORMATTED);
}

}  // namespace

}  // namespace unsigned_volume_test
