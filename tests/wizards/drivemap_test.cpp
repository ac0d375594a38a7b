// The wizards' disk map (its block widths are the shared map layout's with the wizard metrics,
// tested with the main map's): the hint lines, and a map rebuilt from a disk made by sfdisk
// and mkfs.fat: one block per node as wide as the layout says, the logical ones inside the
// extended block, captions, kinds and hints.
#include "ui/wizards/drivemap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/letter_machine.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlayout.h"
#include "ui/model/vmaplayout.h"
#include "ui/model/vpartition.h"
#include "wizards/wizard_test_util.h"

// This file's names stay its own when test files are compiled together.
namespace drivemap_test {

namespace {

using namespace platform::forms;
using ui::TPartPanel;

// Sizes in a layout node are counted in sectors of 512 bytes, so 2048 of them make one megabyte,
// and a remainder of up to 2047 must not show in a hint.
constexpr uint32_t MB = 2048;

// A node with its own file system (letter, label, type).
struct HintNode {
  model::VLayoutNode node;
  std::unique_ptr<model::VFileSystem> fs;
  // A null label leaves the node without any file system object, while an empty one still makes an
  // object with an empty label. The hints differ: "NO NAME" for the first, nothing after "Label: "
  // for the second.
  HintNode(uint8_t type, uint32_t size, uint32_t used, int logical, const char* label, char letter = 'C') {
    node.type = type;
    node.size = size;
    node.used = used;
    node.logical = logical;
    if (label != nullptr) {
      fs = std::make_unique<model::VFileSystem>(nullptr, letter, type);
      fs->SetVolLabel(label, static_cast<int32_t>(std::string(label).size()), 0);
      // The node only borrows the pointer; `fs` keeps the object alive as long as the node beside
      // it.
      node.fileSystem = fs.get();
    }
  }
};

// Sizes are cut down to whole megabytes, so 100 MB and 2047 sectors still reads 100 MB. Free is
// size less used but stops at zero: 10 MB with 12 MB used gives 0 MB, where a plain unsigned
// subtraction would wrap round.
TEST(WizardMapHints, SixLinesWithCarriageReturnsAndWholeMegabytes) {
  const struct {
    const char* name;
    uint8_t type;
    uint32_t size, used;
    int logical;
    const char* label;
    std::string hint;
  } cases[] = {
      {"LabelledFat", model::FST_FAT, 100 * MB + 2047, 40 * MB + 5, 0, "DATA",
       "Label: DATA\rType: FAT\rSize: 100 MB\rUsed: 40 MB\rFree: 60 MB\rPri/log: Primary"},
      {"NoFileSystemObject", model::FST_EXTENDED, 300 * MB, 0, 0, nullptr,
       "Label: NO NAME\rType: Extended\rSize: 300 MB\rUsed: 0 MB\rFree: 300 MB\rPri/log: Primary"},
      {"LogicalFreeSpace", model::FST_FREE, 2047, 0, 1, "",
       "Label: \rType: Free space\rSize: 0 MB\rUsed: 0 MB\rFree: 0 MB\rPri/log: Logical"},
      {"UsedBeyondTheSizeLeavesNothingFree", model::FST_NTFS, 10 * MB, 12 * MB, 1, "W",
       "Label: W\rType: NTFS\rSize: 10 MB\rUsed: 12 MB\rFree: 0 MB\rPri/log: Logical"},
  };
  for (const auto& c : cases) {
    HintNode n(c.type, c.size, c.used, c.logical, c.label);
    EXPECT_EQ(ui::GetBlockHint(n.node), c.hint) << c.name;
  }
}

// The position in the list is the type code, so the order matters. The last entry pins code 17 to
// an empty name.
TEST(WizardMapHints, TypeNameByTypeCode) {
  const char* names[] = {"Unknown", "FAT",  "Xenix",   "Free space", "NTFS",  "Extended",
                         "EPBR",    "HPFS", "BADMBR",  "Ext2",       "Boot manager", "Linux",
                         "LSWAP",   "FAT32", "KVFlex", "NetWare",    "Not formated", ""};
  for (uint8_t type = 0; type < std::size(names); ++type) {
    HintNode n(type, 0, 0, 0, nullptr);
    const std::string hint = ui::GetBlockHint(n.node);
    // The name starts after the six characters of "Type: " and runs to the next carriage return.
    const size_t from = hint.find("Type: ") + 6;
    EXPECT_EQ(hint.substr(from, hint.find('\r', from) - from), names[type]) << int{type};
  }
}

TEST(WizardMap, RebuildsOneBlockPerNodeWithTheLogicalOnesNested) {
  modeltest::LetterMachine m{platform::WindowsVersion::Win98, wizardtest::kTwoDisks};
  ASSERT_EQ(m.started(), KV_OK);
  ASSERT_EQ(m.engine().ScanDisks(0), KV_OK);
  auto* form = new TForm(nullptr);
  auto* host = new TPanel(form);
  host->SetParent(form);
  // The width of 340 has to match the one given to PlanDiskMap below, or the expected widths would
  // belong to another map.
  host->SetBounds(0, 0, 340, 30);
  model::VDrive& drive = *m.engine().GetDrive(0);
  model::VLayoutNode* layout = drive.CopyLayout();
  auto* map = new ui::TDriveMap(host);
  EXPECT_EQ(map->Parent(), nullptr) << "the map itself is not placed";
  map->Engine = &m.engine();
  map->DriveIndex = 0;
  map->Layout = layout;
  map->Rebuild();
  // The blocks are built by now and stay. Clearing the field keeps the map from pointing at a list
  // that the test itself frees at the end.
  map->Layout = nullptr;

  const model::DiskMapPlan plan = model::PlanDiskMap(model::MapSegments(layout), drive.GetTotalSectors(), 340,
                                                     model::kWizardMapMetrics);
  const std::vector<TPartPanel*> blocks = map->Blocks();
  ASSERT_EQ(blocks.size(), drive.GetPartitionCount());
  // One row for each node in layout order. Row 2 is the extended block, and the nested rows after
  // it must have it as their parent.
  const struct {
    const char* caption;
    ui::TFSType kind;
    bool nested;
  } expected[] = {{"C:", ui::fsFAT, false}, {"", ui::fsFAT, false},   {"", ui::fsExtended, false},
                  {"E:", ui::fsFAT, true},  {"F:", ui::fsFAT, true},   {"", ui::fsFree, true}};
  int outer = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i]->Tag, static_cast<intptr_t>(i));
    EXPECT_EQ(blocks[i]->Caption(), expected[i].caption);
    EXPECT_EQ(blocks[i]->FSType(), expected[i].kind);
    EXPECT_EQ(blocks[i]->Width(), plan.widths[i]);
    EXPECT_EQ(blocks[i]->Owner(), host);
    // Ownership and placing differ here: the host owns the nested blocks too, though they sit
    // inside the extended one.
    EXPECT_EQ(blocks[i]->Parent(), expected[i].nested ? blocks[2] : host);
    EXPECT_TRUE(blocks[i]->ShowHint());
    // The layout is a linked list, so the node for block i is found by taking i steps from its
    // head.
    EXPECT_EQ(blocks[i]->Hint(), ui::GetBlockHint(*[&] {
                const model::VLayoutNode* n = layout;
                for (size_t k = 0; k < i; ++k) n = n->next;
                return n;
              }()));
    // Nested blocks take no width of the host and are left out. Each outer block adds a gap, the
    // last one too, which is why the limit below allows one gap beyond 340.
    if (!expected[i].nested) outer += blocks[i]->Width() + model::kWizardMapMetrics.gap;
  }
  EXPECT_EQ(blocks[2]->BorderWidth(), 3);
  EXPECT_LE(outer, 340 + model::kWizardMapMetrics.gap) << "the blocks fit the host";
  // The blocks lie left to right in layout order, the logical ones inside the extended block.
  for (size_t i : {1u, 2u}) EXPECT_LT(blocks[i - 1]->Left(), blocks[i]->Left());
  // Left counts from the parent, so block 3, the first nested one, is not compared with block 2.
  for (size_t i : {4u, 5u}) EXPECT_LT(blocks[i - 1]->Left(), blocks[i]->Left());
  // The list is freed only after the loop above has read its last hint from it.
  model::VDrive::FreeLayout(layout);
  form->Free();
}

// Neither Engine nor Layout is set, and Rebuild must then return without adding a control to the
// host.
TEST(WizardMap, NothingWithoutALayoutOrAModel) {
  auto* form = new TForm(nullptr);
  auto* host = new TPanel(form);
  host->SetParent(form);
  auto* map = new ui::TDriveMap(host);
  map->Rebuild();
  EXPECT_TRUE(map->Blocks().empty());
  EXPECT_TRUE(host->Controls().empty());
  form->Free();
}

}  // namespace

}  // namespace drivemap_test
