// The drive page and the Advanced options dialog over disks made by sfdisk, mkfs.fat and
// mcopy: the drive list's rows and the default limits they set, the dialog's rows, check boxes
// that follow and set the flags, a typed minimum stored as typed and shown clamped, FAT32's low
// bound, Reset asking first, and a disk without partitions.
#include "ui/wizards/drive_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forms/controls_test_util.h"
#include "main/scripted_command.h"
#include "model/command_machine.h"
#include "model/letter_machine.h"
#include "ui/controls/message_catalogue.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/drivemap.h"
#include "wizards/wizard_test_util.h"

// This file's names stay its own when test files are compiled together.
namespace drive_pages_test {

namespace {

using namespace platform::forms;
using namespace ui;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

// Sectors in a cylinder of 255 heads with 63 sectors each: 16065, about 7.8 MB at 2048 sectors to
// the megabyte. A first partition starts at sector 63, so a size of n * C - 63 makes it end
// exactly on cylinder n.
constexpr uint32_t C = 255 * 63;

// FillDriveList has two results, and both are checked: the rows it puts in the list, and the
// default limits it writes into the file system of each partition on both disks, not just those of
// the selected disk. The scan has to come first, since the rows and limits are worked out from the
// partitions it finds.
TEST(WizardDriveList, OneRowPerDiskAndDefaultLimitsOnEveryPartition) {
  modeltest::LetterMachine m{platform::WindowsVersion::Win98, wizardtest::kTwoDisks};
  ASSERT_EQ(m.started(), KV_OK);
  ASSERT_EQ(m.engine().ScanDisks(0), KV_OK);
  auto* page = NewForm<TfrmCreateDrive>(nullptr);
  FillDriveList(*page->lstDrives, m.engine(), kCreateDriveTexts, LimitsVariant::kStandard);
  // 100 cylinders are 784.4 MB; letters between A and z, hidden and extended ones have none.
  EXPECT_EQ(page->lstDrives->Items.Lines(), (std::vector<std::string>{"1|784.4 MB|C:, E:, F:", "2|784.4 MB|D:"}));
  EXPECT_EQ(page->lstDrives->ItemIndex(), 0);
  EXPECT_EQ(page->lstDrives->GetVal(1), 1);
  for (size_t d = 0; d < 2; ++d) {
    const model::VDrive& drive = *m.engine().GetDrive(d);
    for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
      const model::VPartition& p = *drive.GetPartition(i);
      // Starts at a value that no default limits should have, so a GetWizardLimits that left it
      // unwritten would fail the comparison below.
      int32_t flags = -1;
      uint32_t minimum = 0;
      p.GetFileSystem()->GetWizardLimits(&flags, &minimum);
      EXPECT_EQ((WizardLimits{flags, minimum}),
                DefaultWizardLimits(p.GetFileSystem()->GetUsedSectors(), p.GetSize(), LimitsVariant::kStandard))
          << d << "/" << i;
    }
  }
  page->Free();
}

TEST(WizardDrivePages, EachWizardsPageWithItsOwnPrompt) {
  const struct {
    // Each lambda returns its own page class, which converts to TfrmCreateDrive, the common base.
    // The loop can therefore check all four pages through the members they inherit.
    std::function<TfrmCreateDrive*()> make;
    const char* header;
    const char* prompt;
  } pages[] = {
      {[] { return NewForm<TfrmCreateDrive>(nullptr); }, "Select hard drive",
       "Select the physical hard drive where the new partition will be created."},
      {[] { return NewForm<TfrmNewOSDrive>(nullptr); }, "Select hard drive",
       "Select the physical hard drive where the new operating system will be installed."},
      {[] { return NewForm<TfrmRebalanceDrive>(nullptr); }, "Select hard drive to redistribute",
       "Select the physical hard drive that will have its free space redistributed."},
      {[] { return NewForm<TfrmReclaimChooseDrive>(nullptr); }, "Select hard drive",
       "Select the physical hard drive for reclaiming wasted space. Kelvane will attempt to reclaim wasted space "
       "on the selected drive."},
  };
  for (const auto& p : pages) {
    TfrmCreateDrive* page = p.make();
    EXPECT_EQ(page->lblPageHeader->Caption(), p.header);
    EXPECT_EQ(page->lblPrompt->Caption(), p.prompt);
    EXPECT_EQ(page->btnAdvanced->Caption(), "&Advanced...");
    // The column positions belong to the three fields of a row, which are number, size and
    // letters, split at the bars. They are counted from 1 and are the same on each of the four
    // pages.
    EXPECT_EQ(page->lstDrives->GetPos(1), 4);
    EXPECT_EQ(page->lstDrives->GetPos(2), 60);
    EXPECT_EQ(page->lstDrives->GetPos(3), 155);
    int advanced = 0;
    // The pages here stand alone, without a wizard, so the button's work is seen through the
    // OnAdvanced hook: one click must call it exactly once.
    page->OnAdvanced = [&](TObject*) { ++advanced; };
    page->btnAdvanced->Click();
    EXPECT_EQ(advanced, 1);
    page->Free();
  }
}

// The catalogue texts each wizard's drive and Advanced pages take.
TEST(WizardDrivePages, CatalogueTextsOfTheFourWizards) {
  for (const DrivePageTexts& t : {kCreateDriveTexts, kNewOSDriveTexts, kRedistributeDriveTexts, kReclaimDriveTexts}) {
    SCOPED_TRACE(t.readOnly);
    EXPECT_EQ(ui::MessageText(t.mbSuffix), " MB");
    EXPECT_EQ(ui::MessageText(t.readOnly),
              "The drive you selected is marked as Read-Only in preferences, and is not available.");
    EXPECT_EQ(AdvancedHeader(t, 2), "Advanced options for disk 2");
    // An extended partition is deliberately expected to read "Primary", the same word as a primary
    // one; only logical partitions get a word of their own.
    EXPECT_EQ((std::vector<std::string>{ui::MessageText(t.kindNone), ui::MessageText(t.kindPrimary),
                                        ui::MessageText(t.kindExtended), ui::MessageText(t.kindLogical),
                                        ui::MessageText(t.kindUnknown)}),
              (std::vector<std::string>{"None", "Primary", "Primary", "Logical", "Unknown"}));
    EXPECT_EQ(ui::MessageText(t.emptyCaption), "Kelvane");
    EXPECT_EQ(ui::MessageText(t.emptyText), "There are no partitions on selected drive");
  }
  // The texts checked in the loop read the same for all four wizards, while the slot differs from
  // wizard to wizard, so each is checked by itself.
  EXPECT_EQ(kCreateDriveTexts.advancedSlot, 3);
  EXPECT_EQ(kNewOSDriveTexts.advancedSlot, 4);
  EXPECT_EQ(kRedistributeDriveTexts.advancedSlot, 2);
  EXPECT_EQ(kReclaimDriveTexts.advancedSlot, 8);
}

// A FAT16 volume with files, a FAT32 volume with little data, free space; made once for the
// suite (the dialogs change only wizard limits, which every new wizard sets again).
class AdvancedOptions : public ::testing::Test {
 protected:
  // Of the 70 cylinders DATA takes the first 20 and the FAT32 volume the next 40, which leaves 10
  // free at the end. FAT32 needs that much room: its smallest size is already 256.5 MB, and 40
  // cylinders are about 313.8 MB.
  static void SetUpTestSuite() {
    machine_ = std::make_unique<CommandMachine>(
        70, std::vector<CmdVolume>{{63, 20 * C - 63, "DATA", 3000}, {20 * C, 40 * C, "", 0, "b", "-F 32"}});
  }
  static void TearDownTestSuite() { machine_.reset(); }
  // Leaves each test on the drive page with the default limits in place. A test that wants other
  // limits sets them after this and before it opens the dialog; set any earlier, they would be
  // overwritten by the new wizard.
  void SetUp() override {
    ASSERT_NE(machine_, nullptr);
    w = NewForm<TfrmCreate>(nullptr, m.selection());
    w->btnNext->Click();
    ASSERT_EQ(w->CurrentTag(), kCreateDrive);
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so the wizard may not have
    // been made yet.
    if (w != nullptr) w->Free();
  }
  // Opens the dialog from the drive page and runs `act` on it while it is shown.
  void WithDialog(const std::function<void(TfrmAdvanced&)>& act) {
    // The click on Advanced does not return until the modal dialog is closed, so the work on the
    // dialog has to be queued before it. The queued call runs while the dialog is up and ends it
    // with OK, which lets the click return. That is also why it may capture locals by reference.
    // `ran` stays false if the call never came or found no modal dialog.
    bool ran = false;
    kvtest::Later([&] {
      // Fetched inside the call, because each click makes a new dialog and a pointer taken before
      // the click would be to the earlier one.
      TfrmAdvanced* d = w->AdvancedPage();
      ran = d->Modal();
      if (ran) act(*d);
      // Reached even when an ASSERT in `act` fails, since that returns from `act` alone. Without
      // this click the dialog would stay open and the test would hang.
      d->btnOk->Click();
    });
    w->DrivePage()->btnAdvanced->Click();
    EXPECT_TRUE(ran) << "the dialog was shown modally";
  }
  // The index is the place in the drive's partition list: 0 is DATA, 1 the FAT32 volume. For these
  // two it is also the row in the dialog.
  model::VFileSystem& Fs(size_t index) { return *m.drive().GetPartition(index)->GetFileSystem(); }
  WizardLimits Limits(size_t index) {
    WizardLimits l{};
    Fs(index).GetWizardLimits(&l.flags, &l.minimum);
    return l;
  }

  static std::unique_ptr<CommandMachine> machine_;
  // Bound when the fixture object is made, which googletest does after SetUpTestSuite.
  CommandMachine& m = *machine_;
  formstest::ScriptedBoxes boxes;
  TfrmCreate* w = nullptr;
};
std::unique_ptr<CommandMachine> AdvancedOptions::machine_;

TEST_F(AdvancedOptions, ShowsTheChosenDisksPartitionsWithTheirLimitsAndMap) {
  TfrmAdvanced* before = w->AdvancedPage();
  WithDialog([&](TfrmAdvanced& d) {
    EXPECT_NE(&d, before) << "made anew for every click";
    EXPECT_EQ(d.Tag, kCreateAdvanced);
    EXPECT_EQ(d.Caption(), "Advanced options");
    EXPECT_EQ(d.ClientWidth(), 515);
    EXPECT_EQ(d.ClientHeight(), 352);
    // The dialog is centred over the wizard: half of the difference in width is added to the
    // wizard's left edge, and the next line does the same for the height.
    EXPECT_EQ(d.Left(), w->Left() + (w->Width() - d.Width()) / 2);
    EXPECT_EQ(d.Top(), w->Top() + (w->Height() - d.Height()) / 2);
    EXPECT_EQ(d.HelpContext, 164);
    EXPECT_EQ(d.lblPageHeader->Caption(), "Advanced options for disk 1");
    EXPECT_TRUE(d.chkAllowMove->Visible());
    // The free space has no row.
    ASSERT_EQ(d.lstPartitions->Items.Count(), 2);
    const model::VPartition& data = *m.drive().GetPartition(0);
    const uint32_t used = data.GetFileSystem()->GetUsedSectors();
    EXPECT_EQ(d.lstPartitions->Items.Get(0), std::string("C:|") + data.GetTypeName() + "|" + MBText(data.GetSize()) +
                                                 "|" + MBText(used) + "|" + MBText(data.GetSize() - used) +
                                                 "|Primary");
    EXPECT_EQ(d.lstPartitions->GetVal(1), 1);
    EXPECT_EQ(d.lstPartitions->ItemIndex(), 0);
    // Row 0's default limits: minimum set, movable and resizable.
    EXPECT_TRUE(d.chkAllowMove->Checked());
    EXPECT_TRUE(d.chkAllowResize->Checked());
    const WizardLimits limits = DefaultWizardLimits(used, data.GetSize(), LimitsVariant::kStandard);
    EXPECT_EQ(d.edtMinSizeMB->Text(), MBText(limits.minimum));
    // The range never starts below one cylinder, even when less than that is used, and it ends at
    // the partition's present size.
    EXPECT_EQ(d.lblRange->Caption(), AdvancedRangeText(std::max(used, C), data.GetSize()));
    // The map shows the disk: one block per entry.
    ASSERT_NE(d.Map, nullptr);
    EXPECT_EQ(d.Map->Blocks().size(), m.drive().GetPartitionCount());
    d.btnHints->Click();
    EXPECT_EQ(Application->LastHelpContext(), 164);
  });
}

TEST_F(AdvancedOptions, BoxesFollowAndSetTheFlags) {
  // 300 cylinders are far more than the 20 DATA has. The value must come through every change of
  // the boxes as it is, so a box handler that clamped or rewrote the minimum would show here.
  Fs(0).SetWizardLimits(model::WIZ_NO_MOVE | model::WIZ_MIN_SIZE, 300 * C);
  WithDialog([&](TfrmAdvanced& d) {
    EXPECT_FALSE(d.chkAllowMove->Checked());
    EXPECT_TRUE(d.chkAllowResize->Checked());
    // The boxes say what is allowed and the flags what is forbidden, so checking a box clears its
    // flag. The change reaches the file system at once, without waiting for OK.
    d.chkAllowMove->SetChecked(true);
    EXPECT_EQ(Limits(0), (WizardLimits{model::WIZ_MIN_SIZE, 300 * C}));
    d.chkAllowResize->SetChecked(false);
    EXPECT_EQ(Limits(0), (WizardLimits{model::WIZ_NO_RESIZE | model::WIZ_MIN_SIZE, 300 * C}));
    // A minimum size means nothing for a partition that may not be resized, so its controls go
    // grey. WIZ_MIN_SIZE and the stored number stay, as the check above shows.
    for (TControl* c : std::initializer_list<TControl*>{d.edtMinSizeMB, d.lblRange, d.lblRangePrompt,
                                                        d.lblMinSizePrompt, d.lblMinSizeMB})
      EXPECT_FALSE(c->Enabled()) << c->Name();
    EXPECT_EQ(d.edtMinSizeMB->Color(), clInactiveCaptionText);
    d.chkAllowMove->SetChecked(false);
    EXPECT_EQ(Limits(0), (WizardLimits{model::WIZ_NO_MOVE | model::WIZ_NO_RESIZE | model::WIZ_MIN_SIZE, 300 * C}));
    // Another row and back: the boxes show each row's flags.
    d.lstPartitions->SetItemIndex(1);
    // The test calls the click handler itself after moving the selection; the handler refills the
    // boxes and the size field from the row now selected.
    d.lstPartitionsClick(d.lstPartitions);
    EXPECT_TRUE(d.chkAllowMove->Checked());
    EXPECT_TRUE(d.edtMinSizeMB->Enabled());
    EXPECT_EQ(d.edtMinSizeMB->Color(), clWindow);
    d.lstPartitions->SetItemIndex(0);
    d.lstPartitionsClick(d.lstPartitions);
    EXPECT_FALSE(d.chkAllowMove->Checked());
    EXPECT_FALSE(d.chkAllowResize->Checked());
    EXPECT_FALSE(d.edtMinSizeMB->Enabled());
  });
}

TEST_F(AdvancedOptions, ATypedMinimumIsStoredAsTypedAndShownClamped) {
  WithDialog([&](TfrmAdvanced& d) {
    const uint32_t used = Fs(0).GetUsedSectors();
    const int32_t flags = Limits(0).flags;
    // Only whole megabytes count: 1.9 becomes 1 MB, stored as 2048 sectors. That is less than a
    // cylinder's 16065, so the field goes back to the low bound while the stored value stays 2048.
    d.edtMinSizeMB->SetText("1.9");
    d.edtMinSizeMBExit(d.edtMinSizeMB);
    EXPECT_EQ(Limits(0), (WizardLimits{flags, 2048}));
    EXPECT_EQ(d.edtMinSizeMB->Text(), MBText(std::max(used, C))) << "the low bound shows again";
    // 70 MB are 143360 sectors, inside DATA's range of up to 321237, so the stored and the shown
    // value agree this time.
    d.edtMinSizeMB->SetText("70");
    d.edtMinSizeMBExit(d.edtMinSizeMB);
    EXPECT_EQ(Limits(0), (WizardLimits{flags, 70 * 2048}));
    EXPECT_EQ(d.edtMinSizeMB->Text(), "70.0");
    // No number: the form layer's conversion message, the stored minimum kept.
    d.edtMinSizeMB->SetText("lots");
    d.edtMinSizeMBExit(d.edtMinSizeMB);
    EXPECT_EQ(Limits(0), (WizardLimits{flags, 70 * 2048}));
    ASSERT_FALSE(boxes.boxes->Requests.empty());
    EXPECT_EQ(boxes.boxes->Requests.back().text, "'lots' is not a valid floating point value");
  });
}

TEST_F(AdvancedOptions, Fat32RangeStartsAtItsSmallestSize) {
  WithDialog([&](TfrmAdvanced& d) {
    d.lstPartitions->SetItemIndex(1);
    d.lstPartitionsClick(d.lstPartitions);
    // The volume holds little data, so neither its used sectors nor one cylinder sets the low
    // bound here; FAT32's own smallest size does.
    EXPECT_EQ(d.lblRange->Caption(), "256.5-" + MBText(40 * C) + " (MB)");
    EXPECT_EQ(d.lstPartitions->Items.Get(1).substr(0, 2), "D:");
  });
}

TEST_F(AdvancedOptions, ResetAsksAndThenGivesEveryRowTheRedistributeDefaults) {
  // Both rows get limits unlike the defaults, and unlike each other, so a reset that reached only
  // the selected row would be noticed.
  Fs(0).SetWizardLimits(model::WIZ_NO_MOVE | model::WIZ_NO_RESIZE, 5);
  Fs(1).SetWizardLimits(model::WIZ_NO_MOVE, 7);
  // The answers are used in order: the first Reset gets No, the second Yes.
  boxes.boxes->Answers = {IDNO, IDYES};
  WithDialog([&](TfrmAdvanced& d) {
    d.btnReset->Click();
    EXPECT_EQ(Limits(0), (WizardLimits{model::WIZ_NO_MOVE | model::WIZ_NO_RESIZE, 5})) << "No keeps them";
    d.btnReset->Click();
    for (size_t i : {0u, 1u}) {
      const model::VPartition& p = *m.drive().GetPartition(i);
      // Reset uses the kRedistribute variant although this is the Create wizard, whose rows start
      // out from kStandard.
      EXPECT_EQ(Limits(i), DefaultWizardLimits(p.GetFileSystem()->GetUsedSectors(), p.GetSize(),
                                                LimitsVariant::kRedistribute));
    }
    EXPECT_TRUE(d.chkAllowMove->Checked()) << "the row shows again";
  });
  ASSERT_GE(boxes.boxes->Requests.size(), 2u);
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(boxes.boxes->Requests[i].caption, "Confirm");
    EXPECT_EQ(boxes.boxes->Requests[i].text, "Reset all settings to default?");
    EXPECT_EQ(boxes.boxes->Requests[i].flags, unsigned{MB_YESNO | MB_ICONQUESTION});
  }
}

// No call is queued here, because no modal dialog opens: the scripted boxes answer the information
// box and the click returns by itself. They must therefore exist before the click.
TEST(AdvancedOptionsEmpty, ADiskWithoutPartitionsGivesTheInformationBox) {
  CommandMachine m(20, {{63, 20 * C - 63, "DATA"}});
  m.AddBlankDisk(20);
  formstest::ScriptedBoxes boxes;
  auto* w = NewForm<TfrmCreate>(nullptr, m.selection());
  w->btnNext->Click();
  w->DrivePage()->lstDrives->SetItemIndex(1);
  w->DrivePage()->btnAdvanced->Click();
  EXPECT_FALSE(w->AdvancedPage()->Modal());
  ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
  EXPECT_EQ(boxes.boxes->Requests[0].caption, "Kelvane");
  EXPECT_EQ(boxes.boxes->Requests[0].text, "There are no partitions on selected drive");
  EXPECT_EQ(boxes.boxes->Requests[0].flags, unsigned{MB_OK | MB_ICONINFORMATION});
  // The wizard works on the machine's selection, so it is freed before the machine goes out of
  // scope.
  w->Free();
}

}  // namespace

}  // namespace drive_pages_test
