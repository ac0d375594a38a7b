// The disk maps' block widths, the main window's and the wizards' (their own gaps): shares of
// the disk, lettered blocks at least 13 pixels inside their border paid for by the largest
// block, the extended block around its logical blocks, the leading spacer, and no block
// narrower than its border however many entries.
#include "ui/model/vmaplayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace map_layout_test {

using namespace model;

namespace {

constexpr uint32_t MB = 2048;

MapSegment Fat(uint32_t startMB, uint32_t sizeMB, bool lettered = true, bool logical = false) {
  return {startMB * MB, sizeMB * MB, CLASS_FAT, logical, lettered};
}
MapSegment Free(uint32_t startMB, uint32_t sizeMB, bool logical = false) {
  return {startMB * MB, sizeMB * MB, CLASS_FREE, logical, false};
}
MapSegment Extended(uint32_t startMB, uint32_t sizeMB) {
  return {startMB * MB, sizeMB * MB, CLASS_EXTENDED, false, false};
}

struct MapCase {
  const char* name;
  std::vector<MapSegment> segments;
  uint32_t diskMB;
  int mapWidth;
  std::vector<int> widths;
  std::vector<bool> nested;
  int extra, extraInExtended, leading, total;
  const DiskMapMetrics* metrics = &kMainMapMetrics;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MapLayout : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapLayout, GivesEveryBlockItsWidth) {
  const MapCase& c = GetParam();
  const DiskMapPlan plan = PlanDiskMap(c.segments, uint64_t{c.diskMB} * MB, c.mapWidth, *c.metrics);
  EXPECT_EQ(plan.widths, c.widths);
  EXPECT_EQ(plan.nested, c.nested);
  EXPECT_EQ(plan.layout.extra, c.extra);
  EXPECT_EQ(plan.layout.extraInExtended, c.extraInExtended);
  EXPECT_EQ(plan.leading, c.leading);
  EXPECT_EQ(plan.total, c.total);
  for (int w : plan.widths) EXPECT_GE(w, c.metrics->blockBorder) << "narrower than its border";
}

// The main window's map 600 pixels wide over a disk of 1000 MB unless said otherwise.
// Available width A = W - 12n + 6 (- 4 with an extended partition); w = MB x A / 1000,
// truncated.  The wizards' maps (340 pixels here, gaps of 3): A = W - 9n + 3 (- 1).
INSTANTIATE_TEST_SUITE_P(
    Table, MapLayout,
    ::testing::Values(
        // A = 582: 291 each; S = 2 x 303 = 606, only just wider than the map: shifted by 0.
        MapCase{"HalvesShareTheMap", {Fat(0, 500), Free(500, 500)}, 1000, 600,
                {297, 297}, {false, false}, 0, 0, 0, 606},
        // A = 807: eight eighths of 100.875 truncate to 100; S = 896 fits in 897: no centring.
        MapCase{"NarrowerThanTheMapStartsAtTheLeft",
                {Free(0, 125), Free(125, 125), Free(250, 125), Free(375, 125), Free(500, 125), Free(625, 125),
                 Free(750, 125), Free(875, 125)},
                1000, 897, {106, 106, 106, 106, 106, 106, 106, 106}, std::vector<bool>(8, false), 0, 0, 0, 896},
        // A = 570: C: 5 -> 13 (extra 8), D: 558 - 8, the free space keeps its 5 (no letter).
        // S = 604 lies between W and W + 6: shifted right by (606 - 604) / 2.
        MapCase{"LetteredMinimumPaidByTheLargest", {Fat(0, 10), Fat(10, 980), Free(990, 10)}, 1000, 600,
                {19, 556, 11}, {false, false, false}, 8, 0, 1, 604},
        // A = 554: C 443 gives up D's 12; the extended block holds D (13) and the free space
        // (109): 12 x 2 + 110 + 12 + 4.
        MapCase{"ExtraInsideTheExtendedBlock",
                {Fat(0, 800), Extended(800, 200), Fat(800, 2, true, true), Free(802, 198, true)}, 1000, 600,
                {437, 156, 19, 115}, {false, false, true, true}, 12, 12, 0, 605},
        // A = 554: the largest block E is logical and pays D's 11, so the extended block is
        // narrowed by the same: 12 x 2 + 497 + 0 + 4.  S = 604: shifted by 1.
        MapCase{"LargestLogicalNarrowsTheExtendedBlock",
                {Fat(0, 100), Extended(100, 900), Fat(100, 5, true, true), Fat(105, 895, true, true)}, 1000, 600,
                {61, 531, 19, 490}, {false, false, true, true}, 11, 0, 1, 604},
        // Logical entries without an extended block before them stay on the base panel.
        MapCase{"LogicalWithoutContainerStaysOnTheBase", {Fat(0, 500, false, true), Free(500, 500)}, 1000, 600,
                {297, 297}, {false, false}, 0, 0, 0, 606},
        // A = 10: C 4, D 3, E 3; the minimums add 9 + 10 + 10 = 29, more than C has: C keeps
        // its border and nothing inside.
        MapCase{"MinimumsBeyondTheLargestKeepItsBorder", {Fat(0, 400), Fat(400, 300), Fat(700, 300)}, 1000, 40,
                {6, 19, 19}, {false, false, false}, 29, 0, 0, 62},
        // No sectors: no scale; lettered blocks 13, the others their border.
        MapCase{"EmptyDiskHasNoScale", {Fat(0, 0), Free(0, 0)}, 0, 600,
                {6, 6}, {false, false}, 13, 0, 0, 24},
        // A = 316: C 3 -> 13 (extra 10) + 6; D 309 pays: 299 + 6; the free space keeps its 3.
        // S = 342 lies within W + 3: shifted by (343 - 342) / 2 = 0.
        MapCase{"WizardLetteredMinimumPaidByTheLargest", {Fat(0, 10), Fat(10, 980), Free(990, 10)}, 1000,
                340, {19, 305, 9}, {false, false, false}, 10, 0, 0, 342, &kWizardMapMetrics},
        // A = 306: E1 1 -> 13 inside the extended block; the largest (E2, logical) pays, so the
        // extended block is 9 x 2 + (1 + 273) + 0 + 1, plus its border.  S = 341: shifted by 1.
        MapCase{"WizardLargestLogicalNarrowsTheExtendedBlock",
                {Fat(0, 100), Extended(100, 900), Fat(100, 5, true, true), Fat(105, 895, true, true)},
                1000, 340, {36, 299, 19, 267}, {false, false, true, true}, 12, 0, 1, 341, &kWizardMapMetrics},
        // A = 306: L 0 -> 13 inside; C pays; the extended block holds the 13 more:
        // 9 x 2 + (0 + 60) + 13 + 1, plus its border.
        MapCase{"WizardExtendedBlockHoldsItsLetteredMinimum",
                {Fat(0, 800), Extended(800, 200), Fat(800, 2, true, true), Free(802, 198, true)}, 1000,
                340, {237, 98, 19, 66}, {false, false, true, true}, 13, 13, 1, 341, &kWizardMapMetrics},
        // No sectors: the lettered block's 13 are paid by itself (the first of equal entries is
        // the largest): both keep their border.
        MapCase{"WizardDriveWithoutSectors", {Fat(0, 0), Free(0, 0)}, 0, 340, {6, 6}, {false, false}, 13, 0,
                0, 18, &kWizardMapMetrics}));

// However many entries, no block is narrower than its border, and every lettered block but
// the largest (the first: all are equal) is at least the lettered minimum.
TEST(MapLayout, ManyEntriesNeverNarrowerThanABorder) {
  for (const DiskMapMetrics* metrics : {&kMainMapMetrics, &kWizardMapMetrics}) {
    for (int count : {10, 40, 100}) {
      std::vector<MapSegment> segments;
      for (int i = 0; i < count; ++i) segments.push_back(i % 3 == 2 ? Free(i * 10, 10) : Fat(i * 10, 10));
      const DiskMapPlan plan = PlanDiskMap(segments, uint64_t(count) * 10 * MB, 340, *metrics);
      ASSERT_EQ(plan.widths.size(), segments.size());
      for (size_t i = 0; i < plan.widths.size(); ++i) {
        EXPECT_GE(plan.widths[i], metrics->blockBorder) << count << " entries, block " << i;
        if (segments[i].lettered && i > 0) {
          EXPECT_GE(plan.widths[i], metrics->minLettered + metrics->blockBorder) << count << " entries, block " << i;
        }
      }
    }
  }
}


TEST(MapLayout, RecordsTheLargestNonExtendedEntry) {
  const std::vector<MapSegment> segments = {Fat(0, 300), Extended(300, 700), Free(300, 300, true),
                                            Fat(600, 400, false, true)};
  const DiskMapLayout l = ComputeDiskMapLayout(segments, 1000 * MB, 600);
  EXPECT_TRUE(l.hasExtended);
  EXPECT_EQ(l.largestStart, 600 * MB);
  EXPECT_EQ(l.largestClass, CLASS_FAT);
  EXPECT_TRUE(l.largestIsLogical);
  EXPECT_EQ(l.logicalCount, 2);
  EXPECT_DOUBLE_EQ(l.pixelsPerMB, (600 - 48 + 6 - 4) / 1000.0);
  // Equal sizes: the first one wins.
  const DiskMapLayout tie = ComputeDiskMapLayout({Free(0, 500), Fat(500, 500)}, 1000 * MB, 600);
  EXPECT_EQ(tie.largestStart, 0u);
  EXPECT_EQ(tie.largestClass, CLASS_FREE);
}

}  // namespace

}  // namespace map_layout_test
