// The Analyze and recommend wizard over disks made by sfdisk, mkfs.fat and mcopy: which
// recommendations a machine gets, the recommendations page's own Previous and Next, the
// "System looks good" ending, and a recommended wizard run from its button over the Analyze
// wizard, changing the disk model.
#include "ui/wizards/analyze_wizard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kvpref.h"
#include "forms/controls_test_util.h"
#include "main/scripted_command.h"
#include "model/command_machine.h"
#include "wizards/wizard_test_util.h"
#include "model/letter_machine.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/wizards/create_wizard.h"

// This file's names stay its own when test files are compiled together.
namespace analyze_wizard_test {

namespace {

using namespace platform::forms;
using namespace ui;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

// Sectors in a cylinder of 255 heads and 63 sectors a track: 16065. A volume from 63 with 26 * C -
// 63 sectors therefore ends exactly at cylinder 26, the end of a 26-cylinder disk.
constexpr uint32_t C = 255 * 63;

using AnalyzeWizard = wizardtest::WizardTest<TfrmAnalyze>;

// The disk is the same as in the next test, where Create is recommended; only the read-only
// preference differs, so it alone must lead to the "System looks good" page.
TEST_F(AnalyzeWizard, AReadOnlyOnlyDiskLooksGoodWithExitAndNoBack) {
  CommandMachine machine(26, {{63, 26 * C - 63, "FULL", 100}});
  machine.engine().GetPreferences()->SetDriveReadOnly(0, true);
  Open(machine);
  EXPECT_EQ(w->Caption(), "Analyze and recommend");
  EXPECT_EQ(w->HelpContext, 142);
  EXPECT_EQ(w->Buttons(), WizardButtons::kFirst);
  w->Show();
  Next();
  EXPECT_EQ(w->CurrentTag(), kAnalyzeOk);
  EXPECT_EQ(w->CurrentPage()->lblPageHeader->Caption(), "System looks good");
  EXPECT_FALSE(w->CurrentPage()->lblContinue->Visible());
  EXPECT_EQ(w->btnNext->Caption(), "E&xit");
  EXPECT_FALSE(w->btnCancel->Enabled());
  EXPECT_FALSE(w->btnBack->Enabled());
  EXPECT_EQ(w->HelpContext, 142);
  EXPECT_EQ(TfrmAnalyze::Current(), w);
  // On this last page the Next button is the Exit button, so the same helper now closes the
  // wizard.
  Next();
  EXPECT_FALSE(w->Visible()) << "Exit closes the wizard";
  EXPECT_EQ(machine.engine().GetPendingCount(), 0);
}

// One primary partition filling its disk: no free region, no logical partition.
TEST_F(AnalyzeWizard, OnePrimaryFillingItsDiskRecommendsCreate) {
  CommandMachine machine(26, {{63, 26 * C - 63, "FULL", 100}});
  Open(machine);
  Next();
  ASSERT_EQ(w->CurrentTag(), kAnalyzeRecommend);
  EXPECT_TRUE(w->create);
  EXPECT_FALSE(w->redistribute);
  EXPECT_EQ(w->btnNext->Caption(), "&Finish");
  EXPECT_EQ(w->HelpContext, 143);
  TfrmAnalyzeRecommend* page = w->RecommendPage();
  // An ASSERT, because back() on an empty vector in the next check would be undefined.
  ASSERT_FALSE(page->Recommendations.empty());
  EXPECT_EQ(page->Recommendations.back(), w->RecommendationPage(kAnalyzeCreate));
  // This is the page's own Previous, which steps between recommendations; Back() below moves the
  // wizard itself to its welcome page.
  EXPECT_FALSE(page->btnBack->Enabled());
  Back();
  EXPECT_EQ(w->CurrentTag(), kAnalyzeWelcome);
  EXPECT_EQ(w->Buttons(), WizardButtons::kFirst);
  EXPECT_EQ(w->HelpContext, 142);
  EXPECT_TRUE(page->Recommendations.empty()) << "the list goes when the page hides";
}

// Calls the rule directly on a scanned engine, with no wizard open. In the first two cases the
// extended partition covers cylinders 30 to 99: a logical partition of 69 leaves one free
// cylinder, which is too little, and one of 60 leaves ten, which is enough. The third disk has no
// room but no logical partition either, so Create is still recommended; the fourth is the same
// disk made read-only.
TEST(AnalyzeRules, ACreateIsRecommendedOnlyForRoomOrNoLogicalPartition) {
  using modeltest::LetterMachine;
  using modeltest::Slot;
  const struct {
    const char* name;
    std::vector<Slot> disk;
    bool readOnly;
    bool create;
  } cases[] = {
      {"a logical partition and one free cylinder", {{0, 30, "6"}, {30, 70, "5"}, {30, 69, "6", false, true}}, false,
       false},
      {"a logical partition and ten free cylinders", {{0, 30, "6"}, {30, 70, "5"}, {30, 60, "6", false, true}}, false,
       true},
      {"one primary filling the disk", {{0, 100, "6"}}, false, true},
      {"the only disk read-only", {{0, 100, "6"}}, true, false},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    kvtest::DebugCapture quiet;
    LetterMachine machine(platform::WindowsVersion::Win98, {c.disk});
    ASSERT_EQ(machine.engine().ScanDisks(0), KV_OK);
    machine.engine().GetPreferences()->SetDriveReadOnly(0, c.readOnly);
    EXPECT_EQ(NeedsNewPartition(machine.engine()), c.create);
  }
}

// Two FAT partitions 95 % and 10 % full, the second with 32 KiB clusters holding many small
// files, and free space behind: every recommendation.
const std::vector<CmdVolume> kThreeNeeds = {{63, 8 * C - 63, "FULL", 59 * 1024},
                                            {8 * C, 22 * C, "SPARE", 1500, "6", "-s 64"}};

// Walks the three recommendations back and forth, then runs the Create wizard from its
// recommendation. The first half must leave no pending operation, so that the count checked at the
// end can come only from the Create wizard.
TEST_F(AnalyzeWizard, ThreeRecommendationsAndARecommendedWizardRunFromItsButton) {
  CommandMachine machine(40, kThreeNeeds);
  Open(machine);
  Next();
  ASSERT_EQ(w->CurrentTag(), kAnalyzeRecommend);
  EXPECT_TRUE(w->redistribute);
  EXPECT_TRUE(w->reclaim);
  EXPECT_TRUE(w->create);
  TfrmAnalyzeRecommend* page = w->RecommendPage();
  ASSERT_EQ(page->Recommendations.size(), 3u);
  const struct {
    char step;  // 'N' next recommendation, 'P' previous
    int slot;
    bool previous, next;
  } walk[] = {{' ', kAnalyzeRebalance, false, true}, {'N', kAnalyzeReclaim, true, true},
              {'N', kAnalyzeCreate, true, false},    {'N', kAnalyzeCreate, true, false},
              {'P', kAnalyzeReclaim, true, true},    {'P', kAnalyzeRebalance, false, true},
              {'P', kAnalyzeRebalance, false, true}};
  // The first row clicks nothing and checks the page as it opened. The repeated Create and
  // Rebalance rows click a button that is already disabled, which must leave the page where it is.
  for (const auto& s : walk) {
    if (s.step == 'N') page->btnNext->Click();
    if (s.step == 'P') page->btnBack->Click();
    SCOPED_TRACE(s.slot);
    EXPECT_EQ(page->pnlFormBase->CurrentForm(), w->RecommendationPage(s.slot));
    EXPECT_EQ(page->btnBack->Enabled(), s.previous);
    EXPECT_EQ(page->btnNext->Enabled(), s.next);
  }
  EXPECT_EQ(machine.engine().GetPendingCount(), 0) << "analysing records nothing";

  // The Create recommendation's wizard, modal over this one, run to its Finish.
  page->btnNext->Click();
  // The walk ended on Rebalance, so the first click leads to Reclaim and this one to Create.
  page->btnNext->Click();
  TfrmAnalyzeRebalance* create = w->RecommendationPage(kAnalyzeCreate);
  bool ran = false;
  // Queued before the button is clicked, because the click runs the Create wizard modally and
  // returns only once that wizard has closed. `ran` stays false if the wizard never appeared, was
  // not modal or did not reach its confirm page.
  kvtest::Later([&] {
    TfrmCreate* wizard = TfrmCreate::Current();
    ran = wizard != nullptr && wizard->Modal();
    if (wizard == nullptr) return;
    // Stops at the confirm page, even if pages were skipped on the way. The counter limits the
    // number of clicks, so a wizard stuck on one page fails the test instead of looping forever.
    for (int page = kCreateWelcome; page < kCreateConfirm && wizard->CurrentTag() != kCreateConfirm; ++page)
      wizard->btnNext->Click();
    ran = ran && wizard->CurrentTag() == kCreateConfirm;
    // Next on the confirm page finishes the wizard, which ends the modal run and lets the click
    // below return.
    wizard->btnNext->Click();
  });
  create->btnRebalance->Click();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(create->btnRebalance->Enabled()) << "a recommendation runs once";
  EXPECT_EQ(TfrmCreate::Current(), nullptr) << "the wizard was destroyed";
  EXPECT_GE(machine.engine().GetPendingCount(), 1) << "the recommended wizard changed the model";
  EXPECT_EQ(boxes.boxes->Requests.size(), 0u);
  Next();
  EXPECT_FALSE(w->Visible());
}

}  // namespace

}  // namespace analyze_wizard_test
