// What the Resize/Move dialog offers, Apply does: every edge the resize command takes (the
// free space before it set to nothing, the free space after it set to nothing, the whole bar
// moved as far as it goes either way, the smallest size, the start moved up to the end kept)
// is applied by the batch executor on the same layout, on images made by sfdisk, mkfs.fat and
// mcopy: the table read back by sfdisk is the model's, every volume passes fsck.fat -n and
// keeps its files.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/model/command_machine.h"
#include "tests/support/image_cache.h"
#include "ui/model/ci_commands.h"
#include "ui/model/ci_resize.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace resize_offers_test {

namespace {

using modeltest::CmdVolume;
using modeltest::CommandMachine;

// Small cylinders, so that the volumes the offers move are small.
constexpr uint32_t kHeads = 16, kSectors = 63;
constexpr uint32_t C = kHeads * kSectors;
constexpr double kFarMB = 1e6;

// The dialog's ways to an edge of the room.
struct Offer {
  const char* name;
  std::function<void(CI_RESIZE&)> take;
};
enum OfferIndex { kGrowLeft, kGrowRight, kMoveDown, kMoveUp, kSmallest, kShrinkFromLeft };
const Offer kOffers[] = {
    {"no free space before (grown to the left)", [](CI_RESIZE& c) { c.SetFreeBeforeMB(0); }},
    {"no free space after (grown to the right)", [](CI_RESIZE& c) { c.SetFreeAfterMB(0); }},
    {"moved down as far as it goes", [](CI_RESIZE& c) { c.MoveToMB(0); }},
    {"moved up as far as it goes", [](CI_RESIZE& c) { c.MoveToMB(kFarMB); }},
    {"the smallest size", [](CI_RESIZE& c) {
       uint32_t minimum = 0;
       c.GetSizes(nullptr, &minimum, nullptr);
       c.SetSize(minimum);
     }},
    {"the start moved up to the end (shrunk from the left)", [](CI_RESIZE& c) { c.SetFreeBeforeMB(kFarMB); }},
};

struct Layout {
  const char* name;
  bool twoLogicals;
  uint32_t cylinders;
  std::vector<CmdVolume> volumes;
  size_t volume;                                       // the one the dialog works on
  std::vector<OfferIndex> offers;
  std::function<void(CommandMachine&)> setup = {};     // made once, applied to the disk
  std::function<void(CommandMachine&)> before = {};    // an edit made first in the model
};

// A data partition and a second one at the disk's end with free space between them.
constexpr uint32_t kCylinders = 70;
// FAT16 with 512-byte clusters, so that volumes of a few megabytes are FAT16.
constexpr const char* kSmallFat16 = "-s 1";
const CmdVolume kData{63, 16 * C - 63, "DATA", 300, "6", kSmallFat16};
const CmdVolume kLast{24 * C, 46 * C, "LAST", 500, "6", kSmallFat16};
// An extended partition with two logical volumes one after the other.
const CmdVolume kExtended{16 * C, 54 * C, nullptr, 0, "5"};
const CmdVolume kLogical1{16 * C + 63, 16 * C - 63, "LOG1", 400, "6", kSmallFat16};
const CmdVolume kLogical2{32 * C + 63, 16 * C - 63, "LOG2", 400, "6", kSmallFat16};
const CmdVolume kLogicalTail{32 * C + 63, 38 * C - 63, "LOG2", 400, "6", kSmallFat16};

// sfdisk puts the EPBR of a second logical volume in the sector before it; the engine wants it
// a track before, on the cylinder boundary.  Moves it there (with C,H,S placeholders in the
// entries of the EPBRs, as the disk's geometry is not sfdisk's) and reads the disk again.
void EpbrOnCylinder(CommandMachine& m, uint32_t extendedStart, uint32_t logicalStart, uint32_t logicalSize) {
  constexpr size_t kEntries = 446, kEntry = 16, kChsBegin = 1, kChsEnd = 5, kStart = 8, kCount = 12;
  constexpr uint8_t kPlaceholder[3] = {0xFE, 0xFF, 0xFF};
  const auto put32 = [](uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const auto placeholders = [&](uint8_t* entry) {
    std::copy(kPlaceholder, kPlaceholder + 3, entry + kChsBegin);
    std::copy(kPlaceholder, kPlaceholder + 3, entry + kChsEnd);
  };
  const uint32_t epbr = logicalStart - 63;
  m.Stop();
  std::vector<uint8_t> first = kvtest::ReadFileRange(m.image(), uint64_t{extendedStart} * 512, 512);
  placeholders(first.data() + kEntries);   // the first logical volume's own entry
  uint8_t* link = first.data() + kEntries + kEntry;
  put32(link + kStart, epbr - extendedStart);
  put32(link + kCount, logicalSize + 63);
  placeholders(link);
  std::vector<uint8_t> second = kvtest::ReadFileRange(m.image(), uint64_t{logicalStart - 1} * 512, 512);
  uint8_t* own = second.data() + kEntries;
  put32(own + kStart, 63);
  placeholders(own);
  for (const auto& [sector, bytes] : {std::pair{extendedStart, first}, std::pair{epbr, second}}) {
    const std::string piece = m.image() + ".sector";
    kvtest::WriteFileBytes(piece, bytes);
    ASSERT_TRUE(kvtest::CopyRangeSparse(piece, 0, 512, m.image(), uint64_t{sector} * 512, false))
        << piece;
  }
  m.Start();
}

// Shrinks the first logical volume by six cylinders in the model, as the dialog does.
void ShrinkFirstLogical(CommandMachine& m) {
  CI_RESIZE shrink(CI_TYPE_RESIZE, m.Select(kLogical1.start));
  ASSERT_EQ(shrink.GetErrorCode(), KV_OK);
  shrink.SetSize(kLogical1.size - 6 * C);
  ASSERT_EQ(shrink.Commit(), KV_OK);
}

// The same, applied and read again: the gap is on the disk.
void ShrinkFirstLogicalOnDisk(CommandMachine& m) {
  ASSERT_NO_FATAL_FAILURE(ShrinkFirstLogical(m));
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  m.Start();
}

const Layout kLayouts[] = {
    {"primary at the disk's end", false, kCylinders, {kData, kLast}, 1, {kGrowLeft, kMoveDown, kShrinkFromLeft, kSmallest}},
    {"logical after a gap made in the model", true, kCylinders, {kData, kExtended, kLogical1, kLogical2}, 3,
     {kGrowLeft, kMoveDown}, {}, ShrinkFirstLogical},
    {"logical after a gap on the disk", true, kCylinders, {kData, kExtended, kLogical1, kLogical2}, 3,
     {kGrowLeft, kMoveDown, kGrowRight, kMoveUp}, ShrinkFirstLogicalOnDisk},
    {"logical at the extended end after a gap", true, kCylinders, {kData, kExtended, kLogical1, kLogicalTail}, 3,
     {kGrowLeft, kMoveDown}, ShrinkFirstLogicalOnDisk},
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class ResizeOffers : public ::testing::TestWithParam<Layout> {};

TEST_P(ResizeOffers, EveryEdgeTheDialogOffersApplies) {
  {
    const Layout& layout = GetParam();
    // The layout is made once; each offer starts from a copy of its image.
    CommandMachine m(layout.cylinders, layout.volumes, kHeads, kSectors);
    if (layout.twoLogicals) {
      const CmdVolume& second = layout.volumes[3];
      ASSERT_NO_FATAL_FAILURE(EpbrOnCylinder(m, kExtended.start, second.start, second.size));
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (layout.setup) {
      ASSERT_NO_FATAL_FAILURE(layout.setup(m));
    }
    m.Stop();
    const std::string made = m.image() + ".made";
    ASSERT_TRUE(kvtest::CopySparse(m.image(), made)) << m.image();
    for (const OfferIndex index : layout.offers) {
      const Offer& offer = kOffers[index];
      SCOPED_TRACE(offer.name);
      ASSERT_TRUE(kvtest::CopySparse(made, m.image())) << made;
      m.Start();
      if (layout.before) {
        ASSERT_NO_FATAL_FAILURE(layout.before(m));
      }
      // Where each volume is in the model, found before the dialog works.
      std::vector<const model::VPartition*> parts;
      for (const CmdVolume& v : layout.volumes) {
        parts.push_back(m.At(v.start));
        ASSERT_NE(parts.back(), nullptr) << v.start << "\n" << m.ModelTable();
      }
      const CmdVolume& v = layout.volumes[layout.volume];
      const uint32_t before = parts[layout.volume]->GetStart(), sizeBefore = parts[layout.volume]->GetSize();
      CI_RESIZE command(CI_TYPE_RESIZE, m.Select(before));
      ASSERT_EQ(command.GetErrorCode(), KV_OK);
      offer.take(command);
      const model::VLimits& plan = *command.GetLimits();
      ASSERT_FALSE(plan.GetStart() == before && plan.GetSize() == sizeBefore) << "the offer changes nothing";
      ASSERT_EQ(command.Commit(), KV_OK);
      const std::string expected = m.ModelTable();
      std::vector<std::pair<uint32_t, uint32_t>> places;
      for (const model::VPartition* p : parts) places.emplace_back(p->GetStart(), p->GetSize());
      ASSERT_NO_FATAL_FAILURE(m.Apply());
      EXPECT_EQ(m.Table(), expected) << v.label;
      for (size_t i = 0; i < layout.volumes.size(); ++i)
        if (layout.volumes[i].label != nullptr) {
          m.ExpectKept(i, places[i].first, places[i].second);
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResizeOffers, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::to_string(info.index); });

// The extended partition's used and free figures after each edit in the model are those the
// disks give once the edit is applied.
TEST(ExtendedFigures, FollowEveryEdit) {
  struct Edit {
    const char* name;
    std::function<void(CommandMachine&)> make;
  };
  const Edit edits[] = {
      {"the second logical volume deleted",
       [](CommandMachine& m) {
         CI_DELETE command(CI_TYPE_DELETE, m.Select(kLogical2.start));
         ASSERT_EQ(command.GetErrorCode(), KV_OK);
         ASSERT_EQ(command.ExecuteNow(), KV_OK);
       }},
      {"the first logical volume shrunk", ShrinkFirstLogical},
  };
  const auto figures = [](CommandMachine& m) {
    const model::VFileSystem* fs = m.At(kExtended.start)->GetFileSystem();
    return std::to_string(fs->GetUsedSectors()) + " used, " + std::to_string(fs->GetFreeSectors()) + " free";
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    CommandMachine m(kCylinders, {kData, kExtended, kLogical1, kLogical2}, kHeads, kSectors);
    ASSERT_NO_FATAL_FAILURE(EpbrOnCylinder(m, kExtended.start, kLogical2.start, kLogical2.size));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string before = figures(m);
    ASSERT_NO_FATAL_FAILURE(edit.make(m));
    const std::string modelled = figures(m);
    EXPECT_NE(modelled, before);
    // The model read again from the engine's records after Apply, and from the disk.
    ASSERT_EQ(m.engine().ApplyChanges(), KV_OK);
    EXPECT_EQ(figures(m), modelled) << "after Apply";
    m.Stop();
    m.Start();
    EXPECT_EQ(figures(m), modelled) << "read from the disk";
  }
}

}  // namespace

}  // namespace resize_offers_test
