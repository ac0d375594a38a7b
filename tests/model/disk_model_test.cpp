// The disk model built from sfdisk-made tables: partitions equal `sfdisk -J`, free spaces
// equal the engine's free regions, and the segmentation edges (non-aligned layouts, a usable
// end inside the last cylinder).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"
#include "ui/model/vengine.h"

// This file's names stay its own when test files are compiled together.
namespace disk_model_test {

namespace {

using kvtest::Quote;
using kvtest::Run;
using kvtest::TempDir;
using model::VEngine;
using model::VPartition;

// Sectors per cylinder at 255 heads and 63 sectors per track. The layouts are written in multiples
// of it; the largest, 1100 * C = 17671500, still fits 32 bits.
constexpr uint32_t C = 255 * 63;

struct Region {
  uint32_t start;
  uint32_t size;
  uint32_t type;  // the type byte; 0 for free space
  // Memberwise equality lets EXPECT_EQ compare whole vectors, so the order of the regions counts
  // as well as their contents.
  bool operator==(const Region&) const = default;
};

// Found by gtest through the namespace of Region when a comparison fails. The switch back to
// std::dec keeps later numbers on the same stream decimal.
std::ostream& operator<<(std::ostream& os, const Region& r) {
  return os << "{" << r.start << ", " << r.size << ", 0x" << std::hex << r.type << std::dec << "}";
}

// Partitions of `sfdisk -J`, in table order (the extended partition once).
std::vector<Region> SfdiskPartitions(const std::string& image) {
  std::string out;
  Run("sfdisk -J " + Quote(image) + " 2>/dev/null", &out);
  // Needs start, size and type next to each other in this order. The type is hex without a prefix,
  // so "b" is read as 11.
  static const std::regex kPart(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-fA-F]+)")re");
  std::vector<Region> parts;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kPart); it != std::sregex_iterator(); ++it)
    parts.push_back({static_cast<uint32_t>(std::stoul((*it)[1])), static_cast<uint32_t>(std::stoul((*it)[2])),
                     static_cast<uint32_t>(std::stoul((*it)[3], nullptr, 16))});
  // The model's list runs by start sector, while sfdisk lists logical partitions after the primary
  // entries; without the sort, a primary lying behind the logicals would compare unequal.
  std::sort(parts.begin(), parts.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
  return parts;
}

// Walks the engine's own linked list, not the model. Type 0 is filled in by hand to match what the
// model reports for free space. The disk must have been scanned, as the looked-up pointer is used
// unchecked.
std::vector<Region> EngineFree(int disk) {
  std::vector<Region> out;
  for (KVPARTITION* p = GetDiskByIndex(disk)->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_FREE) out.push_back({p->firstSector, p->sectorCount, 0});
  return out;
}

struct ModelRegions {
  std::vector<Region> partitions;
  std::vector<Region> free;
};

// Splits the model's list in one pass and keeps its order in both halves, so a list out of start
// order fails the comparison with the sorted sfdisk regions.
ModelRegions Regions(const model::VDrive& drive) {
  ModelRegions r;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const VPartition* p = drive.GetPartition(i);
    (p->IsFree() ? r.free : r.partitions).push_back({p->GetStart(), p->GetSize(), p->Entry().GetType()});
  }
  return r;
}

// Every region (partition or free space) lies apart from every other and the list is sorted.
void ExpectNoOverlap(const model::VDrive& drive) {
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const VPartition* a = drive.GetPartition(i);
    if (i > 0) {
      EXPECT_LE(drive.GetPartition(i - 1)->GetStart(), a->GetStart());
    }
    for (size_t j = 0; j < drive.GetPartitionCount(); ++j) {
      const VPartition* b = drive.GetPartition(j);
      // An extended partition encloses its logical ones, so it would overlap them by design; it is
      // left out of the pair test but still has to meet the order and disk end checks.
      if (i == j || a->GetKind() == model::KIND_EXTENDED || b->GetKind() == model::KIND_EXTENDED) continue;
      // Ends are exclusive: a region ending at 15 * C and one starting at 15 * C only touch, and
      // pass.
      EXPECT_FALSE(a->GetStart() < b->GetEnd() && b->GetStart() < a->GetEnd())
          << "regions " << i << " and " << j << " overlap";
    }
    EXPECT_LE(a->GetEnd(), drive.GetTotalSectors());
  }
}

// One table case. The name becomes the test's suffix, so it must be unique and made of letters and
// digits.
struct Layout {
  const char* name;
  uint64_t sectors;
  std::string script;
  std::vector<Region> free;  // the model's free spaces
  std::string switches = "";
};

class DiskModelLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(DiskModelLayouts, PartitionsEqualSfdiskAndFreeSpacesEqualTheEngine) {
  const Layout& layout = GetParam();
  TempDir dir;
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, layout.sectors);
  kvtest::Sfdisk(image, layout.script);
  // Started before the model scans, because this VEngine does not start the engine itself. Being
  // declared earlier, the session also outlives the model.
  kvtest::EngineSession session(kvtest::ImageDisks({image}), layout.switches);
  ASSERT_EQ(session.startResult(), KV_OK);
  VEngine engine;
  ASSERT_EQ(engine.ScanDisks(1), KV_OK);
  ASSERT_EQ(engine.GetDriveCount(), 1u);
  const model::VDrive& drive = *engine.GetDrive(0);
  ModelRegions got = Regions(drive);
  EXPECT_EQ(got.partitions, SfdiskPartitions(image));
  // Hand-computed values catch an error that model and engine share. In NotCylinderAligned the
  // last partition ends at 206848 + 204800 = 411648, inside cylinder 25, so the free space begins
  // at the next boundary, 26 * C = 417690.
  EXPECT_EQ(got.free, layout.free);
  EXPECT_EQ(got.free, EngineFree(0)) << "the engine's free regions";
  ExpectNoOverlap(drive);
}

// 255/63 geometry: one cylinder is 16065 sectors.
INSTANTIATE_TEST_SUITE_P(
    Sfdisk, DiskModelLayouts,
    ::testing::Values(
        Layout{"Empty", 100 * C, "label: dos\n", {{63, 100 * C - 63, 0}}},
        Layout{"TwoPrimariesAligned", 100 * C,
               "label: dos\nstart=63, size=16002, type=6\nstart=" + std::to_string(2 * C) +
                   ", size=" + std::to_string(10 * C) + ", type=b\n",
               {{C, C, 0}, {12 * C, 88 * C, 0}}},
        Layout{"ExtendedWithLogicals", 100 * C,
               "label: dos\nstart=63, size=" + std::to_string(10 * C - 63) + ", type=6\n" +
                   "start=" + std::to_string(10 * C) + ", size=" + std::to_string(50 * C) + ", type=5\n" +
                   "start=" + std::to_string(10 * C + 63) + ", size=" + std::to_string(5 * C - 63) + ", type=6\n" +
                   "start=" + std::to_string(20 * C + 63) + ", size=" + std::to_string(5 * C - 63) + ", type=83\n",
               {{15 * C, 5 * C, 0}, {25 * C, 35 * C, 0}, {60 * C, 40 * C, 0}}},
        Layout{"NotCylinderAligned", 100 * C,
               "label: dos\nstart=2048, size=204800, type=6\nstart=206848, size=204800, type=83\n",
               {{26 * C, 74 * C, 0}},
               "/IPE"},
        // Without the extended BIOS only the first 1024 cylinders are usable: the free
        // space is split there.
        Layout{"UsableEndBeforeTheDiskEnd", 1100 * C,
               "label: dos\nstart=63, size=" + std::to_string(10 * C - 63) + ", type=6\n",
               {{10 * C, 1014 * C, 0}, {1024 * C, 76 * C, 0}},
               "/IEB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Reads a little-endian number of up to 4 bytes, highest byte first: 00 02 gives 0x0200 = 512.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

// Returns the raw text up to the next comma or brace, so strings keep their quotes, and "" when
// the key is not found. The search does not stop at the end of an object: `from` must point into
// the one that holds the key.
std::string FieldOf(const std::string& json, const std::string& key, size_t from) {
  const size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 3;
  return json.substr(start, json.find_first_of(",}", start) - start);
}

// `kvctl model` prints the FAT figures of volumes made by mkfs.fat as their boot sectors
// give them, with the label, letter and type texts.
TEST(DiskModelTool, FatFiguresEqualTheBootSectorsOfMkfsFat) {
  TempDir dir;
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, 100 * C);
  kvtest::Sfdisk(image, "label: dos\nstart=63, size=" + std::to_string(10 * C - 63) + ", type=6, bootable\n" +
                            "start=" + std::to_string(10 * C) + ", size=" + std::to_string(40 * C) + ", type=b\n");
  // mkfs.fat takes the offset in sectors but the size in 1 KiB blocks, hence the halving: 160587
  // sectors give 80293 blocks.
  ASSERT_EQ(kvtest::Run("mkfs.fat -F 16 -n DATA --offset 63 " + Quote(image) + " " + std::to_string((10 * C - 63) / 2) +
                " >/dev/null 2>&1"), 0);
  ASSERT_EQ(kvtest::Run("mkfs.fat -F 32 --offset " + std::to_string(10 * C) + " " + Quote(image) + " " +
                std::to_string(40 * C / 2) + " >/dev/null 2>&1"), 0);
  std::string json;
  ASSERT_EQ(kvtest::Run(std::string(KVCTL_PATH) + " --disk " + Quote(image + ":255/63") + " model 2>/dev/null", &json), 0);
  size_t at = 0;
  for (uint32_t start : {63u, 10 * C}) {
    SCOPED_TRACE(start);
    // The search goes on from the previous match, so the partitions must be printed in start
    // order. The trailing comma keeps 63 from matching a longer number such as 630.
    at = json.find("\"start\":" + std::to_string(start) + ",", at);
    ASSERT_NE(at, std::string::npos);
    const auto boot = kvtest::ReadFileRange(image, uint64_t{start} * 512, 512);
    ASSERT_EQ(boot.size(), 512u);
    const uint32_t spc = boot[13], reserved = Le(boot, 14, 2), fats = boot[16], root = Le(boot, 17, 2);
    // FAT32 leaves the 16-bit FAT size at offset 22 zero and keeps a 32-bit one at offset 36.
    const uint32_t spf = Le(boot, 22, 2) != 0 ? Le(boot, 22, 2) : Le(boot, 36, 4);
    const size_t fat = json.find("\"fat\":", at);
    EXPECT_EQ(FieldOf(json, "sectorsPerCluster", fat), std::to_string(spc));
    EXPECT_EQ(FieldOf(json, "clusterBytes", fat), std::to_string(spc * 512));
    EXPECT_EQ(FieldOf(json, "reservedSectors", fat), std::to_string(reserved));
    EXPECT_EQ(FieldOf(json, "fatCount", fat), std::to_string(fats));
    EXPECT_EQ(FieldOf(json, "rootEntries", fat), std::to_string(root));
    // A sector holds 16 root entries of 32 bytes, so 512 entries take 32 sectors; FAT32 has a root
    // count of 0 and adds none.
    EXPECT_EQ(FieldOf(json, "firstDataSector", fat), std::to_string(spf * fats + reserved + root / 16));
    EXPECT_EQ(FieldOf(json, "dataStart", fat), std::to_string((root * 32 + 511) / 512 + fats * spf + reserved));
    EXPECT_EQ(FieldOf(json, "kind", fat), start == 63 ? "2" : "3");
    EXPECT_EQ(FieldOf(json, "checkFailed", at), "false");
    // The 50-cylinder free space behind them can take a copy of either.
    EXPECT_NE(std::stoull(FieldOf(json, "capabilities", at)) & model::CAP_COPY, 0u);
  }
  // Only the first volume was given a label, so the second caption goes straight from the letter
  // to the type.
  EXPECT_NE(json.find("\"caption\":\"C:DATA (FAT16B)\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"caption\":\"D: (FAT32)\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"typeText\":\"Free Space\""), std::string::npos);
}

}  // namespace

}  // namespace disk_model_test
