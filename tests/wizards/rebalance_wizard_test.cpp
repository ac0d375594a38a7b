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
#include "forms/controls_test_util.h"
#include "main/scripted_command.h"
#include "model/command_machine.h"
#include "wizards/wizard_test_util.h"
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
