// The main window's disk map and partition list over disk images made by sfdisk and mkfs.fat:
// list lines against `sfdisk -J` sizes and `blkid -p` labels, block widths from the layout,
// block colours by pixel probes, one selection across map, list and menu, disk changes, the
// pending count, and a refresh from a block's own event.  With KV_DISKMAP_PNG set the
// picture test writes the window to that file (the Xvfb run keeps it for a person to see).
#include "ui/main/diskmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kvpref.h"
#include "engine/kvtable.h"
#include "tests/forms/controls_test_util.h"
#include "tests/model/letter_machine.h"
#include "platform/forms/render.h"
#include "tests/support/script_bridge.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vmaplayout.h"

// This file's names stay its own when test files are compiled together.
namespace diskmap_test {

using namespace platform::forms;
using modeltest::kCyl;
using modeltest::LetterMachine;
using modeltest::Slot;
using ui::TDiskMapView;
using ui::TPartPanel;

namespace {

// Disk 1: C: "R&D" active, a hidden FAT16 without a letter, an extended partition holding E:
// "LOGIC", the small F: "TINY" and free space.  Disk 2: one FAT16 partition (D:).
const std::vector<std::vector<Slot>> kDisks = {
    {{0, 30, "6", true, false, "R&D"},
     {30, 10, "16", false, false, "HID"},
     {40, 60, "5"},
     {40, 20, "6", false, true, "LOGIC"},
     {60, 2, "6", false, true, "TINY"}},
    {{0, 100, "6", false, false, "SECOND"}}};

// The main window's middle part as a stand-in window: toolbar strip with the drive combo,
// the map and the list on a white area, and the status bar.
class MapWindow : public TForm {
 public:
  MapWindow(TComponent* owner, model::VEngine& engine) : TForm(owner) {
    SetName("dlgMapHost");
    SetClientSize(632, 300);
    selection = {&engine, 0, 0};
    auto* top = new TPanel(this);
    top->SetParent(this);
    top->SetBounds(0, 0, 632, 26);
    top->SetAlign(TAlign::alTop);
    StatusBar = new TStatusBar(this);
    StatusBar->SetParent(this);
    StatusBar->SetBounds(0, 281, 632, 19);
    StatusBar->SetAlign(TAlign::alBottom);
    StatusBar->Panels = {TStatusPanel{"", 632 - 265}, TStatusPanel{"", 265}};
    auto* middle = new TPanel(this);
    middle->SetParent(this);
    middle->SetAlign(TAlign::alClient);
    middle->SetBevelOuter(TBevelCut::bvNone);
    middle->SetBorderStyle(TBorderStyle::bsSingle);
    middle->SetColor(clWhite);
    view = new TDiskMapView(this, &selection);
    view->StatusBar = StatusBar;
    view->Build(middle);
    view->cbxDrives->SetParent(top);
    view->cbxDrives->SetBounds(4, 2, 200, 22);
    view->OnUpdateCommands = [this](TPartPanel* b) { updates.push_back(static_cast<int>(b->Tag)); };
    view->FillDriveLists();
    view->RefreshMap();
  }
  CI_SELECTION selection;
  TDiskMapView* view;
  TStatusBar* StatusBar;
  std::vector<int> updates;
};

class DiskMap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.started(), KV_OK);
    ASSERT_EQ(m.engine().ScanDisks(0), KV_OK);
    ASSERT_EQ(m.engine().GetDriveCount(), 2u);
    kvSetUiBridge(&bridge);
    w = NewForm<MapWindow>(nullptr, m.engine());
  }
  void TearDown() override {
    w->Free();
    kvSetUiBridge(nullptr);
  }
  TDiskMapView& view() { return *w->view; }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (int i = 0; i < view().lbxPartList->Items.Count(); ++i) out.push_back(view().lbxPartList->Items.Get(i));
    return out;
  }
  // The indices of the selected blocks, of the checked menu items, and the list's line.
  std::string SelectionState() {
    std::string s = "blocks";
    const std::vector<TPartPanel*> blocks = view().Blocks();
    for (size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i]->IsSelected()) s += " " + std::to_string(i);
    s += " menu";
    for (int i = 0; i < view().mnuPartitions->Count(); ++i)
      if (view().mnuPartitions->Items(i)->Checked()) s += " " + std::to_string(i);
    s += " list " + std::to_string(view().lbxPartList->ItemIndex());
    s += " selection " + std::to_string(w->selection.partition);
    return s;
  }

  LetterMachine m{platform::WindowsVersion::Win98, kDisks};
  kvtest::ScriptBridge bridge;
  MapWindow* w = nullptr;
};

std::string Mb(uint64_t sectors) {
  model::QJ_GUI gui;
  return gui.FormatMB(model::QJ_GUI::SectorsToMB(static_cast<uint32_t>(sectors)), 1);
}

struct OutsidePartition {
  uint64_t start, size;
  std::string type;
};

// The partitions of an image as `sfdisk -J` lists them.
std::vector<OutsidePartition> SfdiskPartitions(const std::string& image) {
  std::string out;
  EXPECT_EQ(kvtest::Run("sfdisk -J " + kvtest::Quote(image) +
                            " | python3 -c 'import json,sys\n"
                            "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:"
                            " print(p[\"start\"], p[\"size\"], p[\"type\"])'",
                        &out),
            0);
  std::vector<OutsidePartition> parts;
  std::istringstream in(out);
  OutsidePartition p;
  while (in >> p.start >> p.size >> p.type) parts.push_back(p);
  return parts;
}

// `blkid -p` of the volume at `start`: its label, and its type.
std::string Blkid(const std::string& image, uint64_t start, const char* tag) {
  std::string out;
  kvtest::Run("blkid -p -O " + std::to_string(start * 512) + " -s " + tag + " -o value " + kvtest::Quote(image), &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Free sectors of the FAT volume at `start` as mtools counts them.
uint64_t MtoolsFreeSectors(const std::string& image, uint64_t start) {
  std::string out;
  kvtest::Run("MTOOLS_SKIP_CHECK=1 mdir -i " + kvtest::Quote(image) + "@@" + std::to_string(start * 512) +
                  " :: | sed -n 's/ *\\([0-9 ]*\\) bytes free.*/\\1/p' | tr -d ' '",
              &out);
  return std::strtoull(out.c_str(), nullptr, 10) / 512;
}

TEST_F(DiskMap, ListLinesAgreeWithSfdiskBlkidAndMtools) {
  const std::string image = m.images()[0];
  const std::vector<std::string> lines = Lines();
  // Every partition of the table is a line of its own, at the same place of the disk.
  const std::vector<OutsidePartition> parts = SfdiskPartitions(image);
  ASSERT_EQ(parts.size(), 5u);
  model::VDrive& drive = *m.engine().GetDrive(0);
  ASSERT_EQ(lines.size(), drive.GetPartitionCount());
  struct Expect {
    const char* letter;
    const char* type;
    const char* status;
    bool logical;
  };
  const std::vector<Expect> expected = {{"C", "FAT16B", "Active", false},   {"*", "Hidden FAT", "Hidden", false},
                                        {"*", "Extended", "None", false},   {"E", "FAT16B", "None", true},
                                        {"F", "FAT16B", "None", true}};
  for (size_t k = 0; k < parts.size(); ++k) {
    const OutsidePartition& p = parts[k];
    SCOPED_TRACE(std::to_string(p.start));
    int index = -1;
    for (size_t i = 0; i < drive.GetPartitionCount(); ++i)
      if (drive.GetPartition(i)->GetStart() == p.start && drive.GetPartition(i)->GetFsClass() != model::CLASS_FREE)
        index = static_cast<int>(i);
    ASSERT_GE(index, 0);
    const std::string& line = lines[static_cast<size_t>(index)];
    const auto col = [&](int n) { return ui::TColumnList::GetColStringFromStr(line, n); };
    const bool volume = p.type != "5";
    EXPECT_EQ(col(1), std::string(expected[k].logical ? "    " : "") + expected[k].letter + ":" +
                          (volume ? Blkid(image, p.start, "LABEL") : ""));
    EXPECT_EQ(col(2), expected[k].type);
    EXPECT_EQ(col(3), Mb(p.size));
    EXPECT_EQ(col(6), expected[k].status);
    EXPECT_EQ(col(7), expected[k].logical ? "Logical" : "Primary");
    if (!volume) continue;
    EXPECT_EQ(Blkid(image, p.start, "TYPE"), "vfat");
    EXPECT_EQ(col(5), Mb(MtoolsFreeSectors(image, p.start)));
  }
  EXPECT_EQ(lines.back(), "    *:|Free Space|" + Mb(38 * kCyl) + "|0.0|0.0|None|Logical");
}

TEST_F(DiskMap, BlocksTakeTheirWidthsPlacesAndColours) {
  model::VDrive& drive = *m.engine().GetDrive(0);
  const model::DiskMapPlan plan =
      model::PlanDiskMap(model::MapSegments(drive), drive.GetTotalSectors(), view().pnlDiskMapBase->Width());
  EXPECT_GT(plan.layout.extra, 0) << "F: is narrower than the lettered minimum";
  const std::vector<TPartPanel*> blocks = view().Blocks();
  ASSERT_EQ(blocks.size(), 6u);
  TPartPanel* extended = blocks[2];
  int x = plan.leading;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i]->Tag, static_cast<intptr_t>(i));
    EXPECT_EQ(blocks[i]->Width(), plan.widths[i]);
    EXPECT_EQ(blocks[i]->Parent(), i >= 3 ? static_cast<TWinControl*>(extended) : view().pnlDiskMapBase);
    if (i < 3) {
      EXPECT_EQ(blocks[i]->Left(), x);
      x += plan.widths[i] + model::kMapGap;
    }
  }
  EXPECT_EQ(extended->BorderWidth(), 6);
  EXPECT_EQ(extended->OwnerByte, 1);
  EXPECT_EQ(blocks[5]->Left() + blocks[5]->Width(), extended->ClientWidth() - 6 - 2)
      << "the logical blocks fill the extended block inside its frame";
  // The caption is the letter; none without one.
  const std::vector<std::string> captions = {"C:", "", "", "E:", "F:", ""};
  const std::vector<ui::TFSType> kinds = {ui::fsFAT, ui::fsFAT, ui::fsExtended, ui::fsFAT, ui::fsFAT, ui::fsFree};
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i]->Caption(), captions[i]) << i;
    EXPECT_EQ(blocks[i]->FSType(), kinds[i]) << i;
  }
  // Pixel probes in the middle of each block, above the caption and below the frames (the
  // extended block's 6-pixel border holds its logical blocks 8 pixels down); the extended
  // colour shows in its border left of its first logical block.
  Application->ProcessMessages();
  const TBitmap shot = formstest::Shot(view().pnlDiskMapBase);
  const int y = 11;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i == 2) continue;
    const TPoint at = blocks[i]->ClientToScreen({blocks[i]->Width() / 2, 0});
    const int bx = view().pnlDiskMapBase->ScreenToClient(at).x;
    EXPECT_EQ(shot.GetPixel(bx, y), formstest::Rgb(ui::PartPanelColor(kinds[i]))) << i;
  }
  EXPECT_EQ(shot.GetPixel(extended->Left() + 4, y), formstest::Rgb(ui::PartPanelColor(ui::fsExtended)));
  EXPECT_EQ(shot.GetPixel(blocks[1]->Left() - 3, y), formstest::Rgb(clBtnFace)) << "the gap after C:";
}

TEST_F(DiskMap, BlocksCarryTheSegmentsCapabilities) {
  const std::vector<TPartPanel*> blocks = view().Blocks();
  model::VDrive& drive = *m.engine().GetDrive(0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const TPartPanel& b = *blocks[i];
    const model::VPartition& p = *drive.GetPartition(i);
    const model::VFileSystem& fs = *p.GetFileSystem();
    const bool fat = p.GetFsClass() == model::CLASS_FAT;
    EXPECT_EQ(b.CanCreate, p.IsFree());
    EXPECT_EQ(b.CanDelete, (p.GetAllowed() & model::ALLOW_DELETE) != 0);
    EXPECT_EQ(b.CanHide, (p.GetAllowed() & model::ALLOW_HIDE) != 0);
    EXPECT_EQ(b.CanUnhide, i == 1) << "only the hidden partition can be unhidden";
    EXPECT_EQ(b.CanSetActive, (p.GetAllowed() & model::ALLOW_SET_ACTIVE) != 0);
    EXPECT_EQ(b.CanChgFATOpts, fat);
    EXPECT_EQ(b.CanViewClustWaste, fat);
    EXPECT_EQ(b.CanCheck, fs.CanCheck());
    EXPECT_EQ(b.CanResize, fs.CanResize());
    EXPECT_EQ(b.CanSetLabel, fs.CanSetLabel());
    EXPECT_EQ(b.CanConvertFAT32, fs.CanConvert(model::FST_FAT32) != 0);
    EXPECT_FALSE(b.CanChgDriveLetter);
    EXPECT_FALSE(b.BMCanInstall || b.BMCanAdd || b.BMCanRemove || b.BMCanSetPrefs || b.BMCanChgName ||
                 b.BMCanBeDefault);
  }
}

TEST(DiskMapLines, StatusFromBootIndicatorKindAndHiddenState) {
  struct Case {
    bool active, logical, hidden;
    const char* status;
  };
  const Case cases[] = {{true, false, false, "Active"}, {true, false, true, "Active"},
                        {true, true, true, "Boot.Hid."}, {false, false, true, "Hidden"},
                        {false, true, true, "Hidden"},   {true, true, false, "Bootable"},
                        {false, false, false, "None"},   {false, true, false, "None"}};
  for (const Case& c : cases)
    EXPECT_EQ(ui::PartitionStatusText(c.active, c.logical, c.hidden), c.status)
        << c.active << c.logical << c.hidden;
}

TEST_F(DiskMap, MapListAndMenuKeepOneSelection) {
  EXPECT_EQ(SelectionState(), "blocks 0 menu 0 list 0 selection 0");
  EXPECT_EQ(w->updates, std::vector<int>{0});
  const std::vector<TPartPanel*> blocks = view().Blocks();
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* state;
  };
  const int row = view().lbxPartList->ItemHeight();
  const std::vector<Step> steps = {
      {"click on a logical block", [&] { blocks[4]->Click(); }, "blocks 4 menu 4 list 4 selection 4"},
      {"click on the same block", [&] { blocks[4]->Click(); }, "blocks 4 menu 4 list 4 selection 4"},
      {"right button on another block",
       [&] { blocks[1]->MouseDown(TMouseButton::mbRight, 0, 2, 2); }, "blocks 1 menu 1 list 1 selection 1"},
      {"left button on a list line",
       [&] { view().lbxPartList->MouseDown(TMouseButton::mbLeft, 0, 20, 2 + 5 * row + 2); },
       "blocks 5 menu 5 list 5 selection 5"},
      {"right button on a list line",
       [&] { view().lbxPartList->MouseDown(TMouseButton::mbRight, 0, 20, 2 + 2 * row + 2); },
       "blocks 2 menu 2 list 2 selection 2"},
      {"Partitions menu item", [&] { view().mnuPartitions->Items(3)->Click(); }, "blocks 3 menu 3 list 3 selection 3"},
      {"refresh keeps it", [&] { view().RefreshMap(); }, "blocks 3 menu 3 list 3 selection 3"},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(SelectionState(), s.state) << s.name;
  }
  // Commands were enabled once per new selection, the same block twice only after the refresh.
  EXPECT_EQ(w->updates, (std::vector<int>{0, 4, 1, 5, 2, 3, 3}));
  // The map shows a border while the list has the focus.
  view().lbxPartList->DoEnter();
  EXPECT_EQ(view().pnlDiskMap->BorderStyle(), TBorderStyle::bsSingle);
  view().lbxPartList->DoExit();
  EXPECT_EQ(view().pnlDiskMap->BorderStyle(), TBorderStyle::bsNone);
}

TEST_F(DiskMap, MenuCaptionsShowLettersLabelsAndTypes) {
  std::vector<std::string> captions;
  for (int i = 0; i < view().mnuPartitions->Count(); ++i) captions.push_back(view().mnuPartitions->Items(i)->Caption());
  // The label's '&' is doubled so that it shows as written, not as an accelerator.
  EXPECT_EQ(captions, (std::vector<std::string>{"&1 C:R&&D", "&2 Hidden FAT", "&3 Extended", "&4 E:LOGIC",
                                                "&5 F:TINY", "&6 Free Space"}));
  ASSERT_EQ(view().mnuDrives->Count(), 2);
  EXPECT_EQ(view().mnuDrives->Items(0)->Caption(), "Drive &1");
  EXPECT_TRUE(view().mnuDrives->Items(0)->Checked());
  EXPECT_EQ(ui::DriveMenuCaption(9), "Drive 10");
  EXPECT_EQ(ui::PartitionMenuCaption(*m.engine().GetDrive(0)->GetPartition(0), 9, *model::QJ_GUI::Instance()),
            "10 C:R&&D");
  // Disk size from the geometry: 100 x 255 x 63 / 2048 = 784.4, truncated.
  ASSERT_EQ(view().cbxDrives->Items.Count(), 2);
  EXPECT_EQ(view().cbxDrives->Items.Get(0), "Disk 1 - 784 MB");
  EXPECT_EQ(view().cbxDrives->Items.Get(1), "Disk 2 - 784 MB");
  EXPECT_EQ(view().cbxDrives->ItemIndex(), 0);
}

TEST_F(DiskMap, DiskChangeSelectsTheFirstEntryAndNamesAReadOnlyDisk) {
  m.engine().GetPreferences()->SetDriveReadOnly(1, true);
  view().mnuPartitions->Items(2)->Click();
  view().cbxDrives->UserSelected(1);
  EXPECT_EQ(w->selection.drive, 1);
  EXPECT_EQ(SelectionState(), "blocks 0 menu 0 list 0 selection 0");
  EXPECT_EQ(view().lbxPartList->Items.Count(), 1);
  EXPECT_EQ(ui::TColumnList::GetColStringFromStr(view().lbxPartList->Items.Get(0), 1), "D:SECOND");
  EXPECT_TRUE(view().mnuDrives->Items(1)->Checked());
  EXPECT_FALSE(view().mnuDrives->Items(0)->Checked());
  EXPECT_EQ(bridge.Lines(), std::vector<std::string>{"message title 856 text 855 type 1"});
  // The same disk again changes nothing; the menu goes back to disk 1 without a notice.
  view().cbxDrives->UserSelected(1);
  view().mnuDrives->Items(0)->Click();
  EXPECT_EQ(w->selection.drive, 0);
  EXPECT_EQ(view().cbxDrives->ItemIndex(), 0);
  EXPECT_EQ(view().lbxPartList->Items.Count(), 6);
  EXPECT_EQ(bridge.Lines().size(), 1u);
}

TEST_F(DiskMap, StatusBarCountsThePendingOperations) {
  EXPECT_EQ(w->StatusBar->Panels[1].Text, "0 operations pending");
  model::VDrive& drive = *m.engine().GetDrive(0);
  ASSERT_EQ(drive.GetPartition(0)->Hide(1), KV_OK);
  view().RefreshMap();
  EXPECT_EQ(w->StatusBar->Panels[1].Text, "1 operation pending");
  ASSERT_EQ(drive.GetPartition(1)->Unhide(1), KV_OK);
  view().RefreshMap();
  EXPECT_EQ(w->StatusBar->Panels[1].Text, "2 operations pending");
}

// A command run from a block's pop-up menu refreshes the map while the block's event is still
// on the stack: the block must stay whole until the event loop frees it.
TEST_F(DiskMap, RefreshUnderABlocksOwnEventLeavesItWhole) {
  TPartPanel* block = view().Blocks()[3];
  std::string captionAfter;
  block->OnClick = [&](TObject* sender) {
    view().PartPanelClick(sender);
    view().RefreshMap();
    captionAfter = static_cast<TPartPanel*>(sender)->Caption();
  };
  block->Click();
  EXPECT_EQ(captionAfter, "E:");
  EXPECT_GT(view().RetiredBlockCount(), 0u);
  EXPECT_EQ(view().Blocks().size(), 6u);
  EXPECT_NE(view().Blocks()[3], block);
  Application->ProcessMessages();
  EXPECT_EQ(view().RetiredBlockCount(), 0u);
  EXPECT_EQ(SelectionState(), "blocks 3 menu 3 list 3 selection 3");
}

TEST_F(DiskMap, HeaderSectionsMoveTheListColumns) {
  std::vector<int> positions;
  for (int n = 1; n <= 7; ++n) positions.push_back(view().lbxPartList->GetPos(n));
  EXPECT_EQ(positions, (std::vector<int>{0, 118, 213, 283, 348, 413, 483}));
  view().HeaderControl1->ResizeSection(0, 150);
  positions.clear();
  for (int n = 1; n <= 7; ++n) positions.push_back(view().lbxPartList->GetPos(n));
  EXPECT_EQ(positions, (std::vector<int>{0, 149, 244, 314, 379, 444, 514}));
}

// Writes the window to $KV_DISKMAP_PNG for a person to look at; skipped without it.
TEST_F(DiskMap, Picture) {
  const char* path = std::getenv("KV_DISKMAP_PNG");
  if (path == nullptr) GTEST_SKIP() << "KV_DISKMAP_PNG not set";
  w->Show();
  view().Blocks()[3]->Click();
  Application->ProcessMessages();
  ASSERT_TRUE(RenderToPng(w, path));
}

}  // namespace
namespace {

// Writes `bytes` into the image at byte `offset`.
void Patch(const std::string& image, uint64_t offset, const char* bytes) {
  ASSERT_EQ(kvtest::Run(std::string("printf '") + bytes + "' | dd of=" + kvtest::Quote(image) +
                        " bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none"),
            0);
}

// A volume whose boot sector says 0 sectors per cluster cannot be read: "Check Failed" and no
// sizes.  A table entry that ends beyond the disk makes the whole table an error segment.
TEST(DiskMapFaults, UnreadableVolumeAndTableErrorLines) {
  constexpr uint64_t kSectorsPerClusterByte = 13;
  LetterMachine unreadable{platform::WindowsVersion::Win98,
                           {{{0, 10, "6", false, false, "BROKEN"}, {10, 10, "6", false, false, "GOOD"}}},
                           {}, false, [](size_t, const std::string& image) {
                             Patch(image, 63 * 512 + kSectorsPerClusterByte, "\\000");
                           }};
  ASSERT_EQ(unreadable.engine().ScanDisks(0), KV_OK);
  model::QJ_GUI gui;
  const model::VDrive& d = *unreadable.engine().GetDrive(0);
  EXPECT_EQ(ui::GetPartitionLine(*d.GetPartition(0), gui), "C:BROKEN|Check Failed| ");
  EXPECT_EQ(ui::GetPartitionLine(*d.GetPartition(1), gui), "D:GOOD|FAT16B|78.4|0.2|78.3|None|Primary");
}

TEST(DiskMapFaults, TableErrorIsOneSegmentWithItsNumber) {
  constexpr uint64_t kSecondEntrySize = 446 + 16 + 12;
  LetterMachine m{platform::WindowsVersion::Win98,
                  {{{0, 10, "6", false, false, "ONE"}, {10, 10, "6", false, false, "TWO"}}},
                  {}, false, [](size_t, const std::string& image) {
                    Patch(image, kSecondEntrySize, "\\377\\377\\377\\000");
                  }};
  ASSERT_EQ(m.engine().ScanDisks(0), KV_OK);
  auto* w = NewForm<MapWindow>(nullptr, m.engine());
  const std::string number = std::to_string(ERR_ENDS_AFTER_DISK);
  ASSERT_EQ(w->view->lbxPartList->Items.Count(), 1);
  EXPECT_EQ(w->view->lbxPartList->Items.Get(0), "Error|#" + number);
  ASSERT_EQ(w->view->Blocks().size(), 1u);
  EXPECT_EQ(w->view->Blocks()[0]->Caption(), "Partition table error #" + number + " found");
  w->Free();
}

// Both entries of the table end beyond the disk: the block's tooltip names each with its
// reason, a line each.
TEST(DiskMapFaults, TheTooltipOfABadTableNamesEveryDamagedEntry) {
  constexpr uint64_t kFirstEntrySize = 446 + 12, kSecondEntrySize = 446 + 16 + 12;
  LetterMachine m{platform::WindowsVersion::Win98,
                  {{{0, 10, "6", false, false, "ONE"}, {10, 10, "6", false, false, "TWO"}}},
                  {}, false, [](size_t, const std::string& image) {
                    Patch(image, kFirstEntrySize, "\\377\\377\\377\\000");
                    Patch(image, kSecondEntrySize, "\\377\\377\\377\\000");
                  }};
  ASSERT_EQ(m.engine().ScanDisks(0), KV_OK);
  auto* w = NewForm<MapWindow>(nullptr, m.engine());
  ASSERT_EQ(w->view->Blocks().size(), 1u);
  const std::string hint = w->view->Blocks()[0]->Hint();
  const std::string error = "Error #" + std::to_string(ERR_ENDS_AFTER_DISK) + ": ";
  ASSERT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << hint;
  const std::string first = hint.substr(0, hint.find('\n')), second = hint.substr(hint.find('\n') + 1);
  EXPECT_EQ(first.rfind(error + "MBR entry 1, ", 0), 0u) << hint;
  EXPECT_EQ(second.rfind(error + "MBR entry 2, ", 0), 0u) << hint;
  EXPECT_NE(second.find("ends after the end of the disk"), std::string::npos) << hint;
  w->Free();
}
}  // namespace

}  // namespace diskmap_test
