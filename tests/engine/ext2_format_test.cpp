// ext2 format, figures and labels against e2fsck, dumpe2fs, debugfs, blkid and e2label.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "engine/ext2/ext2vol.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvapi.h"
#include "ext2_fixture.h"
#include "fat_images.h"
#include "platform/winerror.h"

// This file's names stay its own when test files are compiled together.
namespace ext2_format_test {

namespace {

using namespace ext2test;
using fatimages::Match;

// The name goes into the pattern unescaped, so it must hold no regex signs. Its case matters as
// well: "Block count" with a capital B is a different line of dumpe2fs from "Reserved block
// count".
uint32_t Field(const std::string& text, const std::string& name) {
  return Match(text, (name + R"(:\s+(\d+))").c_str());
}

TEST(Ext2Format, RevisionZeroOneKilobyteBlocksFivePercentReservedAndAClean12BlockLostFound) {
  struct Case {
    const char* name;
    uint32_t sectors;
  };
  const Case cases[] = {{"2 MB", 4096}, {"50 MB", 102400}, {"1 GB", 2097152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string image = BlankPartitionImage(dir, c.sectors, "83");
    {
      // The engine lives in a block of its own, so that it is gone before the partition is copied
      // out for the tools to read.
      EngineOnImage engine(image);
      ASSERT_EQ(ext2Format(engine.record(), "KVFORMAT", 0), KV_OK);
    }
    const std::string part = ExtractPart(dir, image, c.sectors);
    int status = 0;
    const std::string fsck = Tool("e2fsck -fn " + Q(part), &status);
    EXPECT_EQ(status, 0) << fsck;
    const std::string header = Tool("dumpe2fs -h " + Q(part));
    EXPECT_NE(header.find("Filesystem revision #:    0 (original)"), std::string::npos) << header;
    EXPECT_EQ(Field(header, "Block size"), 1024u);
    const uint32_t blocks = Field(header, "Block count");
    // A block of 1024 bytes is two sectors, so 4096 sectors make 2048 blocks.
    EXPECT_EQ(blocks, c.sectors / 2);
    // Five percent, rounded down: 2048 blocks reserve 102, and 51200 reserve 2560.
    EXPECT_EQ(Field(header, "Reserved block count"), blocks / 20);
    EXPECT_NE(Tool("blkid -p " + Q(part)).find("LABEL=\"KVFORMAT\""), std::string::npos);
    EXPECT_NE(Tool("blkid -p " + Q(part)).find("TYPE=\"ext2\""), std::string::npos);
    const std::string lostFound = Tool("debugfs -R " + Q("stat /lost+found") + " " + Q(part));
    // Twelve blocks are as many as an ext2 inode points to directly, so a folder of this size
    // needs no indirect block.
    EXPECT_EQ(Match(lostFound, R"(Size: (\d+))"), 12u * 1024) << lostFound;
  }
}

// The boot block is cleared: a FAT boot sector left there would make the partition look like
// two file systems at once.
TEST(Ext2Format, OverAnOldFatVolumeOnlyExt2IsFound) {
  constexpr uint32_t kSectors = 8192;
  kvtest::TempDir dir;
  const std::string image = BlankPartitionImage(dir, kSectors, "83");
  const std::string fat = dir / "fat.img";
  kvtest::MakeSparseImage(fat, kSectors);
  Sh("mkfs.fat -F 12 " + Q(fat));
  PutPart(image, fat);
  {
    EngineOnImage engine(image);
    ASSERT_EQ(ext2Format(engine.record(), "NEW", 0), KV_OK);
  }
  int status = 0;
  // The low-level probe exits with an error when it finds signatures of several file systems, so
  // the status shows a leftover FAT as well as the text does.
  const std::string blkid = Tool("blkid -p " + Q(ExtractPart(dir, image, kSectors)), &status);
  EXPECT_EQ(status, 0) << blkid;
  EXPECT_NE(blkid.find("TYPE=\"ext2\""), std::string::npos) << blkid;
}

TEST(Ext2Format, BadSectorsBecomeBadBlocksAndOneUnderTheSuperblockStopsTheFormat) {
  constexpr uint32_t kSectors = 8192;
  {
    kvtest::TempDir dir;
    const std::string image = BlankPartitionImage(dir, kSectors, "83");
    {
      EngineOnImage engine(image);
      // Faults are keyed by disk sector, hence kStart. Sectors 5000 and 5001 are the two halves of
      // block 2500, and 7001 is the second half of block 3500, so three bad sectors must give just
      // two bad blocks.
      for (uint64_t s : {5000u, 5001u, 7001u})
        engine.disk().Faults().badRead[kStart + s] = platform::kErrorReadFault;
      ASSERT_EQ(ext2Format(engine.record(), nullptr, 1), KV_OK);
    }
    const std::string part = ExtractPart(dir, image, kSectors);
    int status = 0;
    // The comma makes Tool run and fill in status before status is compared.
    EXPECT_EQ((Tool("e2fsck -fn " + Q(part), &status), status), 0);
    EXPECT_EQ(Tool("dumpe2fs -b " + Q(part)), "2500\n3500\n");
  }
  {
    kvtest::TempDir dir;
    const std::string image = BlankPartitionImage(dir, kSectors, "83");
    const std::string before = kvtest::Sha256(image);
    {
      EngineOnImage engine(image);
      // The superblock has a fixed place, 1024 bytes into the volume, which is sector 2. No other
      // block can stand in for it, unlike a bad block among the data.
      engine.disk().Faults().badRead[kStart + 2] = platform::kErrorReadFault;   // block 1
      EXPECT_EQ(ext2Format(engine.record(), nullptr, 1), ERR_EXT2_LIBRARY);
    }
    EXPECT_EQ(kvtest::Sha256(image), before) << "nothing is written";
  }
}

TEST(Ext2Figures, InfoFreeSectorsAndLabelAgreeWithDumpe2fsAndE2label) {
  for (const std::string& options : {kUnderstood, std::string("-t ext2 -b 4096 -L linuxroot")}) {
    SCOPED_TRACE(options);
    kvtest::TempDir dir;
    Ext2Disk disk(dir, options, kVolumeSectors, 0, "", MakeWideTree);
    const std::string header = disk.Dumpe2fs("-h");
    const uint32_t blocks = Field(header, "Block count");
    const uint32_t freeBlocks = Field(header, "Free blocks");
    const uint32_t spb = Field(header, "Block size") / 512;
    const uint32_t inodes = Field(header, "Inode count");
    const uint32_t freeInodes = Field(header, "Free inodes");
    {
      EngineOnImage engine(disk.image());
      PARTITION_INFO info{};
      ASSERT_EQ(GetExt2Info(engine.record(), &info), KV_OK);
      EXPECT_EQ(info.firstSector, kStart);
      EXPECT_EQ(info.sectorCount, kVolumeSectors);
      EXPECT_EQ(info.ext2.revision, 1u);
      EXPECT_EQ(info.ext2.sectorsPerBlock, spb);
      EXPECT_EQ(info.ext2.usedSectors, (blocks - freeBlocks) * spb);
      // Everything not in use counts as free here, also sectors behind the last whole block.
      // ext2GetFreeSectors below counts free blocks only. With 8 sectors to a block, a partition
      // of 16387 sectors holds 2048 blocks, and the 3 sectors left over would be in this figure
      // but not in that one.
      EXPECT_EQ(info.ext2.freeSectors, kVolumeSectors - (blocks - freeBlocks) * spb);
      EXPECT_EQ(info.ext2.badBlockSectors, 0u);
      uint32_t free = 0;
      ASSERT_EQ(ext2GetFreeSectors(engine.record(), &free), KV_OK);
      EXPECT_EQ(free, freeBlocks * spb);
      // Inodes in use include the reserved ones and the folders, so this is more than the number
      // of files in the tree.
      EXPECT_EQ(engine.record()->fileCount, inodes - freeInodes);
      char label[17];
      // The filler leaves no zero byte in the buffer, so the terminator that ends the string has
      // to come from ext2GetVolumeLabel. The buffer has room for 16 characters and that
      // terminator.
      std::memset(label, 'x', sizeof label);
      ASSERT_EQ(ext2GetVolumeLabel(engine.record(), label), KV_OK);
      std::string e2label = Tool("e2label " + Q(disk.Part()));
      // e2label ends its output with a newline, which is not part of the label.
      e2label.pop_back();
      EXPECT_EQ(std::string(label), e2label);
      // Sixteen characters or more fill the name without a terminator.
      ASSERT_EQ(ext2SetVolumeLabel(engine.record(), "ABCDEFGHIJKLMNOPQRS"), KV_OK);
      // Of the 19 letters set, the first 16 are kept, A to P. They are read back through the same
      // engine here, and by e2label from the image once the engine is gone.
      ASSERT_EQ(ext2GetVolumeLabel(engine.record(), label), KV_OK);
      EXPECT_EQ(std::string(label), "ABCDEFGHIJKLMNOP");
    }
    EXPECT_EQ(Tool("e2label " + Q(disk.Part())), "ABCDEFGHIJKLMNOP\n");
    std::string out;
    EXPECT_EQ(disk.Fsck(&out), 0) << out;
  }
}

TEST(Ext2Figures, AReadOnlyFeatureItDoesNotKnowKeepsTheLabel) {
  kvtest::TempDir dir;
  // The added text continues the feature list that ends kUnderstood, so it must start with the
  // comma and no space. ext2 lets a volume with an unknown feature of this kind be read but not
  // written.
  Ext2Disk disk(dir, kUnderstood + ",dir_nlink -L keep");
  const std::string before = disk.Hash();
  {
    EngineOnImage engine(disk.image());
    EXPECT_EQ(ext2SetVolumeLabel(engine.record(), "changed"), ERR_EXT2_UNSUPPORTED_FEATURE);
  }
  // The hash would show a change to other fields too, not just to the label.
  EXPECT_EQ(disk.Hash(), before);
}

}  // namespace

}  // namespace ext2_format_test
