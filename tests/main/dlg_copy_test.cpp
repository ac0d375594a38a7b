// The Copy Partition dialog over images made by sfdisk, mkfs.fat and mcopy: the lines and
// blocks of a disk with places too small for the copy, the move off a greyed line to the next
// (or, after Up or Left, the previous) possible target with wrap-around, a disk without a
// target, and a copy to a second disk through the dialog and Apply, read back by mtools and
// fsck.fat.
#include "ui/main/dlg_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/controls_test_util.h"
#include "main/modal_run.h"
#include "model/command_machine.h"
#include "ui/model/ci_commands.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_copy_test {

namespace {

using namespace platform::forms;
using kvtest::RunModal;
using modeltest::CmdVolume;
using modeltest::CommandMachine;
using ui::TdlgCopy;

constexpr uint32_t C = 255 * 63;
// Lines: 0 free (0-10, a target), 1 A (10-12), 2 free (12-14, too small), 3 the source S
// (14-20), 4 free (20-34, a target), 5 B (34-40).
constexpr CmdVolume kA{10 * C, 2 * C, "A&A", 50};
constexpr CmdVolume kSource{14 * C, 6 * C, "SOURCE", 900};
constexpr CmdVolume kB{34 * C, 6 * C, "B", 50};
// Behind a source of six cylinders at the start of a disk.
constexpr CmdVolume kB6{6 * C, 4 * C, "B", 50};

CommandMachine Machine() { return CommandMachine(40, {kA, kSource, kB}); }

std::vector<bool> EnabledLines(const TdlgCopy& dlg) {
  std::vector<bool> out;
  for (int i = 0; i < dlg.lbxPartList->Items.Count(); ++i) out.push_back(dlg.lbxPartList->LineEnabled(i));
  return out;
}

TEST(CopyDialog, ListsTheDiskAndGreysThePlacesThatCannotTakeTheCopy) {
  CommandMachine m = Machine();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  model::QJ_GUI gui;
  Application->SetScreenCursor(crHourGlass);
  auto* dlg = NewForm<TdlgCopy>(Application, m.Select(kSource.start));
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
  EXPECT_EQ(dlg->Caption(), "Copy Partition\xC2\xA0");
  EXPECT_EQ(dlg->HelpContext, 77);
  EXPECT_EQ(dlg->lblSrcPartVal->Caption(), gui.EscapeAmpersands(gui.GetCaption(*m.At(kSource.start))));
  EXPECT_EQ(dlg->cbxDrives->Items.Lines(), std::vector<std::string>{"Disk 1 - 313 MB"});
  EXPECT_EQ(EnabledLines(*dlg), (std::vector<bool>{true, false, false, false, true, false}));
  EXPECT_EQ(dlg->lbxPartList->GetStr(1), "C:A&A|FAT16B|15.7");
  EXPECT_EQ(dlg->lbxPartList->GetStr(2).substr(0, 2), "*:");
  // The blocks in list order; the places out of reach drawn as none.
  std::vector<ui::TFSType> kinds;
  for (int i = 0; ui::TPartPanel* b = dlg->GetBlock(i); ++i) kinds.push_back(b->FSType());
  EXPECT_EQ(kinds, (std::vector<ui::TFSType>{ui::fsFree, ui::fsNone, ui::fsNone, ui::fsNone, ui::fsFree, ui::fsNone}));
  EXPECT_EQ(dlg->Command()->GetTargetIndex(), 0);
  EXPECT_TRUE(dlg->GetBlock(0)->IsSelected());
  EXPECT_EQ(dlg->lbxPartList->ItemIndex(), 0);
  EXPECT_TRUE(dlg->btnOK->Enabled());
  dlg->Free();
}

TEST(CopyDialog, AGreyedLineMovesToTheNearestTargetInTheDirectionOfTheLastKey) {
  CommandMachine m = Machine();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  struct Case {
    const char* name;
    int from;   // the line current before the move
    int key;    // 0: a click on line `to`
    int to;
    int selected;
  } cases[] = {
      {"click below the first target", 0, 0, 1, 4},
      {"click past the small free space", 0, 0, 2, 4},
      {"click on the last line wraps to the top", 0, 0, 5, 0},
      {"Up onto a greyed line goes back", 4, VK_UP, 0, 0},
      {"Left steps back as Up does", 4, VK_LEFT, 0, 0},
      {"Up on the first line wraps to the last, then back to a target", 0, VK_UP, 0, 4},
      {"Down steps forward over the greyed lines", 0, VK_DOWN, 0, 4},
      {"Right onto the greyed last line wraps to the first target", 4, VK_RIGHT, 0, 0},
      {"Down on the last line wraps to the first", 5, VK_DOWN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* dlg = NewForm<TdlgCopy>(Application, m.Select(kSource.start));
    ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
    // The starting line as it stands (a greyed one is only looked at, not clicked).
    dlg->lbxPartList->SetItemIndex(c.from);
    if (c.key == 0) {
      dlg->lbxPartList->SetItemIndex(c.to);
      dlg->lbxPartListClick(dlg->lbxPartList);
    } else {
      int key = c.key;
      dlg->lbxPartList->KeyDown(key, 0);
    }
    EXPECT_EQ(dlg->lbxPartList->ItemIndex(), c.selected);
    EXPECT_EQ(dlg->Command()->GetTargetIndex(), c.selected);
    EXPECT_FALSE(dlg->Backwards());
    int selectedBlocks = 0;
    for (int i = 0; ui::TPartPanel* b = dlg->GetBlock(i); ++i) selectedBlocks += b->IsSelected() ? 1 : 0;
    EXPECT_EQ(selectedBlocks, 1);
    EXPECT_TRUE(dlg->GetBlock(c.selected)->IsSelected());
    dlg->Free();
  }
}

TEST(CopyDialog, ADiskWithoutATargetLeavesOkAndTheListDisabled) {
  CommandMachine m = Machine();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  m.AddBlankDisk(3);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  auto* dlg = NewForm<TdlgCopy>(Application, m.Select(kSource.start));
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  dlg->cbxDrives->SetItemIndex(1);
  dlg->cbxDrives->OnChange(dlg->cbxDrives);
  EXPECT_EQ(dlg->Command()->GetTargetDrive(), 1);
  EXPECT_EQ(dlg->Command()->GetTargetIndex(), CI_NO_TARGET);
  EXPECT_FALSE(dlg->btnOK->Enabled());
  EXPECT_FALSE(dlg->lbxPartList->Enabled());
  EXPECT_EQ(EnabledLines(*dlg), std::vector<bool>{false});
  // Back on the first disk the choice is open again.
  dlg->cbxDrives->SetItemIndex(0);
  dlg->cbxDrives->OnChange(dlg->cbxDrives);
  EXPECT_TRUE(dlg->btnOK->Enabled());
  dlg->Free();
}

TEST(CopyDialog, WithNoTargetAnywhereOkStartsDisabledAndACommitIsNoSuccess) {
  // The only free space (cylinders 12-14) is too small for the source.
  CommandMachine m(22, {{63, 10 * C - 63, "ZERO", 10}, kA, kSource, {20 * C, 2 * C, "B", 10}});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  auto* dlg = NewForm<TdlgCopy>(Application, m.Select(kSource.start));
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_FALSE(dlg->btnOK->Enabled());
  EXPECT_FALSE(dlg->lbxPartList->Enabled());
  // OK reached anyway (as by a key): reported, and the dialog ends with Cancel.
  dlg->btnOK->SetEnabled(true);
  EXPECT_EQ(RunModal(dlg, [&] { dlg->btnOK->Click(); }), mrCancel);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 123 sev 96 n=0 p1=0 p2=0"});
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  dlg->Free();
}

// The source copied to an empty second disk through the dialog, then Apply.
TEST(CopyDialog, ACopyToASecondDiskHoldsTheSameFiles) {
  // The source begins a track into the disk, as the free space of the empty disk does.
  constexpr CmdVolume kFirst{63, 6 * C - 63, "SOURCE", 900};
  CommandMachine m(20, {kFirst, kB6});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  m.AddBlankDisk(12);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  const std::string b = m.Hash(kB6.start, kB6.size);
  model::QJ_GUI gui;
  auto* dlg = NewForm<TdlgCopy>(Application, m.Select(kFirst.start));
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(RunModal(dlg,
                     [&] {
                       dlg->cbxDrives->SetItemIndex(1);
                       dlg->cbxDrives->OnChange(dlg->cbxDrives);
                       dlg->btnOK->Click();
                     }),
            mrOk);
  dlg->Free();
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
  const model::VDrive& second = *m.engine().GetDrive(1);
  const model::VPartition* copy = nullptr;
  for (size_t i = 0; i < second.GetPartitionCount(); ++i)
    if (!second.GetPartition(i)->IsFree()) copy = second.GetPartition(i);
  ASSERT_NE(copy, nullptr);
  const uint32_t start = copy->GetStart(), size = copy->GetSize();
  m.Apply();
  EXPECT_EQ(m.Fsck(kFirst.start, kFirst.size), "");
  EXPECT_EQ(m.Fsck(start, size, 1), "");
  EXPECT_EQ(m.Files(kFirst.start), m.MadeFiles(0));
  EXPECT_EQ(m.Files(start, 1), m.MadeFiles(0));
  // The boot sectors differ only in the geometry, hidden sectors and serial number fields.
  const std::vector<uint8_t> from = kvtest::ReadFileRange(m.image(), uint64_t{kFirst.start} * 512, 512);
  const std::vector<uint8_t> to = kvtest::ReadFileRange(m.image(1), uint64_t{start} * 512, 512);
  ASSERT_EQ(from.size(), 512u);
  ASSERT_EQ(to.size(), 512u);
  constexpr size_t kGeometry = 0x18, kHidden = 0x1C, kSerial = 0x27;
  for (size_t i = 0; i < 512; ++i) {
    const bool mayDiffer = (i >= kGeometry && i < kHidden + 4) || (i >= kSerial && i < kSerial + 4);
    if (!mayDiffer) {
      EXPECT_EQ(from[i], to[i]) << "boot sector byte " << i;
    }
  }
  EXPECT_EQ(to[kHidden] | to[kHidden + 1] << 8 | to[kHidden + 2] << 16 | to[kHidden + 3] << 24, int(start));
  EXPECT_EQ(m.Hash(kB6.start, kB6.size), b);
}

}  // namespace

}  // namespace dlg_copy_test
