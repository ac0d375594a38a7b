// The Redistribute free space wizard over disks made by sfdisk, mkfs.fat and mcopy: its pages,
// the already-balanced ending, the Advanced options without the allow-move box, and a plan
// carried out through Apply, its confirmation's new layout judged by sfdisk -J, fsck.fat -n and
// file hashes.
#include "ui/wizards/rebalance_wizard.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/kvpref.h"
#include "tests/forms/controls_test_util.h"
#include "tests/main/scripted_command.h"
#include "tests/model/command_machine.h"
#include "tests/wizards/wizard_test_util.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/wizards/drivemap.h"

// This file's names stay its own when test files are compiled together.
namespace rebalance_wizard_test {

namespace {

using namespace platform::forms;
using namespace ui;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

constexpr uint32_t C = 255 * 63;

using RebalanceWizard = wizardtest::WizardTest<TfrmRebalance>;

// FULL 95 % full, SPARE 10 % full, then free space.
const std::vector<CmdVolume> kUneven = {{63, 8 * C - 63, "FULL", 59 * 1024}, {8 * C, 12 * C, "SPARE", 9 * 1024}};

TEST_F(RebalanceWizard, TheConfirmedPlanIsWhatApplyWrites) {
  CommandMachine machine(30, kUneven);
  Open(machine);
  EXPECT_EQ(w->Caption(), "Redistribute free space");
  EXPECT_EQ(TfrmRebalance::Current(), w);
  EXPECT_FALSE(w->WelcomePage()->lblNotice->Visible());
  const struct {
    char step;
    int page;
    WizardButtons buttons;
    int help;
  } walk[] = {{' ', kRebalanceWelcome, WizardButtons::kFirst, 144}, {'N', kRebalanceDrive, WizardButtons::kMiddle, 145},
              {'B', kRebalanceWelcome, WizardButtons::kFirst, 144}, {'N', kRebalanceDrive, WizardButtons::kMiddle, 145},
              {'N', kRebalanceConfirm, WizardButtons::kLast, 146},  {'B', kRebalanceDrive, WizardButtons::kMiddle, 145},
              {'N', kRebalanceConfirm, WizardButtons::kLast, 146}};
  for (const auto& s : walk) {
    if (s.step == 'N') Next();
    if (s.step == 'B') Back();
    SCOPED_TRACE(s.page);
    EXPECT_EQ(w->CurrentTag(), s.page);
    EXPECT_EQ(w->Buttons(), s.buttons);
    EXPECT_EQ(w->HelpContext, s.help);
  }
  EXPECT_EQ(w->btnNext->Caption(), "&Finish");
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  EXPECT_EQ(machine.engine().GetPendingCount(), 0) << "nothing changes before Finish";

  TfrmRebalanceConfirm* page = w->ConfirmPage();
  EXPECT_EQ(page->CurrentMap->Blocks().size(), 3u) << "FULL, SPARE, free";
  std::ostringstream planned;
  for (const PlannedEntry& e : page->Planned)
    if (e.type != model::FST_FREE) planned << e.start << " " << e.size << "\n";
  EXPECT_EQ(page->NewMap->Blocks().size(), page->Planned.size());
  Next();
  EXPECT_GE(machine.engine().GetPendingCount(), 1);
  machine.Apply();
  // The table after Apply, without its type column.
  std::istringstream table(machine.Table());
  std::ostringstream written;
  uint32_t start = 0, size = 0;
  std::string type;
  while (table >> start >> size >> type) written << start << " " << size << "\n";
  EXPECT_EQ(written.str(), planned.str());
  ASSERT_EQ(page->Planned.size(), 2u) << "the free space is shared out";
  const PlannedEntry full = page->Planned[0], spare = page->Planned[1];
  EXPECT_GT(full.size, 8 * C - 63) << "the full partition received space";
  machine.ExpectKept(0, full.start, full.size);
  machine.ExpectKept(1, spare.start, spare.size);
}

// What the confirmation page planned, free space left out, in the form of the machine's Table
// without its type column.
std::string PlannedTable(const TfrmRebalanceConfirm& page) {
  std::ostringstream out;
  for (const PlannedEntry& e : page.Planned)
    if (e.type != model::FST_FREE) out << e.start << " " << e.size << "\n";
  return out.str();
}
std::string WrittenTable(modeltest::CommandMachine& machine) {
  std::istringstream table(machine.Table());
  std::ostringstream written;
  uint32_t start = 0, size = 0;
  std::string type;
  while (table >> start >> size >> type) written << start << " " << size << "\n";
  return written.str();
}

// A nearly full FAT16 C: before a nearly empty FAT32 logical D:, a little free space at the
// end: C: gets its share through the extended partition's start and D:, and no free space is
// left inside the extended partition or behind it.
TEST_F(RebalanceWizard, AFullPrimaryReceivesItsShareFromTheLogicalBehindIt) {
  CommandMachine machine(52, {{63, 8 * C - 63, "WINDOWS", 59 * 1024},
                              {8 * C, 40 * C, nullptr, 0, "5"},
                              {8 * C + 63, 40 * C - 63, "DATA", 30 * 1024, "b", "-F 32"}});
  Open(machine);
  Next();
  Next();
  ASSERT_EQ(w->CurrentTag(), kRebalanceConfirm);
  EXPECT_TRUE(w->btnNext->Enabled());
  TfrmRebalanceConfirm* page = w->ConfirmPage();
  EXPECT_FALSE(page->lblNote->Visible()) << page->lblNote->Caption();
  ASSERT_GE(page->Planned.size(), 3u);
  const PlannedEntry windows = page->Planned[0];
  EXPECT_EQ(windows.start, 63u);
  // The wizard keeps WINDOWS at least as large as it is (its minimum is its size) and gives it
  // half of what DATA can spare over its own minimum and the free space.
  EXPECT_GT(windows.size, 8 * C - 63 + 50 * 2048) << PlannedTable(*page);
  for (const PlannedEntry& e : page->Planned)
    EXPECT_FALSE(e.type == model::FST_FREE && e.size >= C) << "free space left at " << e.start;
  const std::string planned = PlannedTable(*page);
  Next();
  EXPECT_FALSE(w->Visible());
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  machine.Apply();
  EXPECT_EQ(WrittenTable(machine), planned);
  ASSERT_EQ(page->Planned.size(), 3u);
  machine.ExpectKept(0, page->Planned[0].start, page->Planned[0].size);
  machine.ExpectKept(2, page->Planned[2].start, page->Planned[2].size);
}

// Two FAT16 volumes close to the largest FAT16 size with much free space behind them: each
// grows to that size, and the page says what stays free and why.
TEST_F(RebalanceWizard, FreeSpaceNoPartitionCanTakeIsToldWithItsReason) {
  const uint32_t big = 250 * C;
  CommandMachine machine(
      800, {{63, big - 63, "FIRST", 200, "6", "-s 64"}, {big, big, "SECOND", 200, "6", "-s 64"}});
  Open(machine);
  Next();
  Next();
  ASSERT_EQ(w->CurrentTag(), kRebalanceConfirm);
  TfrmRebalanceConfirm* page = w->ConfirmPage();
  ASSERT_TRUE(page->lblNote->Visible());
  const std::string note = page->lblNote->Caption();
  EXPECT_NE(note.find("MB of free space will stay free: C:, D: cannot grow any larger."),
            std::string::npos)
      << note;
  EXPECT_TRUE(w->btnNext->Enabled());
}

// A disk the analysis cannot read is not called balanced: the confirmation says why there is
// no plan, shows the disk as it is, and offers no Finish.
TEST_F(RebalanceWizard, ADiskThatCannotBeAnalysedIsToldSoAndOffersNoFinish) {
  CommandMachine machine(30,
                         {{63, 8 * C - 63, "FULL", 59 * 1024}, {8 * C, 4 * C, nullptr, 0, "da"}});
  Open(machine);
  Next();
  Next();
  ASSERT_EQ(w->CurrentTag(), kRebalanceConfirm);
  TfrmRebalanceConfirm* page = w->ConfirmPage();
  EXPECT_EQ(page->lblIntro->Caption(),
            "Kelvane cannot redistribute the free space of disk 1: a boot manager or a partition "
            "of an unknown type "
            "lies after its first partition.");
  EXPECT_FALSE(page->pnlNew->Visible());
  EXPECT_FALSE(page->lblNew->Visible());
  EXPECT_EQ(page->CurrentMap->Blocks().size(), 3u);
  EXPECT_EQ(w->btnNext->Caption(), "&Finish");
  EXPECT_FALSE(w->btnNext->Enabled());
  EXPECT_EQ(page->lblContinue->Caption(),
            "Click Back to select a different drive or set Advanced settings.");
  Back();
  EXPECT_EQ(w->CurrentTag(), kRebalanceDrive);
  EXPECT_EQ(machine.engine().GetPendingCount(), 0);
}

TEST_F(RebalanceWizard, ABalancedDiskReachesTheAlreadyBalancedPage) {
  CommandMachine machine(20, {{63, 20 * C - 63, "ONLY", 100}});
  Open(machine);
  Next();
  Next();
  ASSERT_EQ(w->CurrentTag(), kRebalanceOk);
  EXPECT_EQ(w->CurrentPage()->lblPageHeader->Caption(), "Drive 1 is already balanced");
  EXPECT_EQ(w->Buttons(), WizardButtons::kExit);
  EXPECT_EQ(w->btnNext->Caption(), "E&xit");
  EXPECT_FALSE(w->btnCancel->Enabled());
  EXPECT_EQ(w->HelpContext, 144);
  Back();
  EXPECT_EQ(w->CurrentTag(), kRebalanceDrive);
  EXPECT_EQ(w->Buttons(), WizardButtons::kMiddle);
  Next();
  w->Show();
  Next();
  EXPECT_FALSE(w->Visible()) << "Exit closes the wizard";
  EXPECT_EQ(machine.engine().GetPendingCount(), 0);
}

TEST_F(RebalanceWizard, AReadOnlyDiskStaysAndTheAdvancedOptionsHaveNoAllowMove) {
  CommandMachine machine(30, kUneven);
  Open(machine);
  // A partition whose default minimum exceeds its size stays resizable here.
  int32_t flags = 0;
  uint32_t minimum = 0;
  machine.drive().GetPartition(0)->GetFileSystem()->GetWizardLimits(&flags, &minimum);
  EXPECT_EQ(flags, model::WIZ_MIN_SIZE);
  Next();
  bool ran = false;
  kvtest::Later([&] {
    TfrmAdvanced* d = w->AdvancedPage();
    ran = d->Modal();
    EXPECT_FALSE(d->chkAllowMove->Visible());
    EXPECT_TRUE(d->chkAllowResize->Visible());
    EXPECT_EQ(d->lblPageHeader->Caption(), "Advanced options for disk 1");
    d->btnOk->Click();
  });
  w->DrivePage()->btnAdvanced->Click();
  EXPECT_TRUE(ran);
  machine.engine().GetPreferences()->SetDriveReadOnly(0, true);
  Next();
  EXPECT_EQ(w->CurrentTag(), kRebalanceDrive);
  EXPECT_EQ(w->Buttons(), WizardButtons::kMiddle);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Kelvane: The drive you selected is marked as Read-Only in preferences, "
                                              "and is not available."});
}

}  // namespace

}  // namespace rebalance_wizard_test
