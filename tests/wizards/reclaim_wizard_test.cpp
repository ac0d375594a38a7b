// The Reclaim wasted space wizard: where Next and Back lead as tables over the version test and
// the three answers, the walk on Windows 98 and on Windows 95 OEM Service Release 2, and both
// ways of reclaiming carried out through Apply on disks made by sfdisk, mkfs.fat and mcopy:
// smaller clusters and a new partition in the space won (minfo, sfdisk -J, fsck.fat, hashes),
// and FAT partitions converted to FAT32 (fsck.fat -v -n, hashes).
#include "ui/wizards/reclaim_wizard.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kvpref.h"
#include "tests/forms/controls_test_util.h"
#include "tests/model/command_machine.h"
#include "tests/wizards/wizard_test_util.h"
#include "platform/machine.h"
#include "tests/support/test_support.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace reclaim_wizard_test {

namespace {

using namespace platform::forms;
using namespace ui;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

constexpr uint32_t C = 255 * 63;

// The Windows the machine runs while it lives.
class RunningWindows {
 public:
  explicit RunningWindows(platform::WindowsVersion version) : saved_(platform::CurrentMachine()) {
    platform::Machine m = saved_;
    m.windows = version;
    platform::SetCurrentMachine(m);
  }
  ~RunningWindows() { platform::SetCurrentMachine(saved_); }

 private:
  platform::Machine saved_;
};

// ---- the rules ----

// Answers as text: "W" the FAT32 Windows, "M" multiple systems, "L" laptop, "N" No to FAT32.
ReclaimAnswers Answers(const std::string& a) {
  const auto has = [&](char c) { return a.find(c) != std::string::npos; };
  return {has('W'), has('M'), has('L'), has('N')};
}

struct RuleCase {
  int page;
  const char* answers;
  ReclaimAction action;
  int to;
};

TEST(ReclaimRules, NextLeadsAsTheAnswersSay) {
  using A = ReclaimAction;
  const RuleCase cases[] = {
      {kReclaimWelcome, "W", A::kShow, kReclaimMultiOS},
      {kReclaimWelcome, "MLN", A::kShow, kReclaimDrive},
      {kReclaimMultiOS, "WM", A::kShow, kReclaimDrive},
      {kReclaimMultiOS, "WLN", A::kShow, kReclaimLaptop},
      {kReclaimLaptop, "WL", A::kShow, kReclaimDrive},
      {kReclaimLaptop, "WMN", A::kShow, kReclaimConvertFat32},
      {kReclaimConvertFat32, "WN", A::kShow, kReclaimDrive},
      {kReclaimConvertFat32, "WML", A::kFindFat32, 0},
      {kReclaimDrive, "", A::kEstimate, 0},
      {kReclaimModifyFat32, "W", A::kConfirmFat32, 0},
      {kReclaimConfirmFat32, "W", A::kConvert, 0},
      {kReclaimConfirmOptimize, "", A::kReclaim, 0},
      {kReclaimFail, "", A::kClose, 0},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " " + c.answers);
    const ReclaimStep* step = FindReclaimStep(kReclaimNextSteps, c.page, Answers(c.answers));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->action, c.action);
    if (c.action == A::kShow) { EXPECT_EQ(step->to, c.to); }
  }
  for (int page : {kReclaimAdvanced, kReclaimWait})
    EXPECT_EQ(FindReclaimStep(kReclaimNextSteps, page, Answers("WMLN")), nullptr);
}

TEST(ReclaimRules, BackLeadsWhereNextCameFrom) {
  using A = ReclaimAction;
  const RuleCase cases[] = {
      {kReclaimMultiOS, "W", A::kShowFirst, kReclaimWelcome},
      {kReclaimConvertFat32, "W", A::kShow, kReclaimLaptop},
      {kReclaimConvertFat32, "WM", A::kShow, kReclaimDrive},
      // The drive page: back to the page whose answer led to it, whatever answers went stale.
      {kReclaimDrive, "", A::kShowFirst, kReclaimWelcome},
      {kReclaimDrive, "MLN", A::kShowFirst, kReclaimWelcome},
      {kReclaimDrive, "WM", A::kShow, kReclaimMultiOS},
      {kReclaimDrive, "WMLN", A::kShow, kReclaimMultiOS},
      {kReclaimDrive, "WL", A::kShow, kReclaimLaptop},
      {kReclaimDrive, "WLN", A::kShow, kReclaimLaptop},
      {kReclaimDrive, "WN", A::kShow, kReclaimConvertFat32},
      {kReclaimModifyFat32, "W", A::kShow, kReclaimConvertFat32},
      {kReclaimModifyFat32, "WL", A::kShow, kReclaimDrive},
      {kReclaimLaptop, "W", A::kShow, kReclaimMultiOS},
      {kReclaimLaptop, "", A::kShow, kReclaimDrive},
      {kReclaimConfirmFat32, "W", A::kFindFat32, 0},
      {kReclaimConfirmFat32, "WN", A::kShow, kReclaimDrive},
      {kReclaimConfirmOptimize, "W", A::kShow, kReclaimDrive},
      {kReclaimFail, "", A::kShow, kReclaimDrive},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " " + c.answers);
    const ReclaimStep* step = FindReclaimStep(kReclaimBackSteps, c.page, Answers(c.answers));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->action, c.action);
    if (c.action == A::kShow || c.action == A::kShowFirst) { EXPECT_EQ(step->to, c.to); }
  }
  for (int page : {kReclaimWelcome, kReclaimAdvanced, kReclaimWait})
    EXPECT_EQ(FindReclaimStep(kReclaimBackSteps, page, Answers("WMLN")), nullptr);
}

TEST(ReclaimRules, TheEstimateIsSigned) {
  EXPECT_EQ(ReclaimedSpaceText(3 * 1048576 / 2), "Reclaimed space: 1.5 MB");
  EXPECT_EQ(ReclaimedSpaceText(-3 * 1048576 / 2), "Reclaimed space: -1.5 MB");
}

TEST(ReclaimRules, TheVersionTestNeedsTheServiceReleaseB) {
  const std::pair<platform::WindowsVersion, bool> cases[] = {{platform::WindowsVersion::Win95Osr2, true},
                                                             {platform::WindowsVersion::Win95, false},
                                                             {platform::WindowsVersion::Win98, false},
                                                             {platform::WindowsVersion::WinNt, false}};
  for (const auto& [version, passes] : cases) {
    RunningWindows windows(version);
    EXPECT_EQ(Fat32Windows(), passes) << static_cast<int>(version);
  }
}

// ---- the wizard ----

class ReclaimWizard : public wizardtest::WizardTest<TfrmReclaim> {
 protected:
  void Answer(TfrmReclaimQuestion* page, bool yes) {
    page->radYes->SetChecked(yes);
    page->radNo->SetChecked(!yes);
  }
  void Expect(int page, WizardButtons buttons) {
    EXPECT_EQ(w->CurrentTag(), page);
    EXPECT_EQ(w->Buttons(), buttons);
    EXPECT_EQ(w->HelpContext, kReclaimHelpContexts[page]);
  }
};

// FAT16 of 160 cylinders with 32 KiB clusters: the cluster size halves and the partition
// shrinks to what 16 KiB clusters can hold; a new partition takes the rest.
TEST_F(ReclaimWizard, OnWindows98SmallerClustersAndANewPartitionInTheSpaceWon) {
  CommandMachine machine(160, {{63, 160 * C - 63, "BIG", 3000, "6", "-s 64"}});
  Open(machine);
  EXPECT_EQ(w->Caption(), "Reclaim wasted space");
  EXPECT_FALSE(w->WelcomePage()->lblNotice->Visible());
  Expect(kReclaimWelcome, WizardButtons::kFirst);
  Next();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  Back();
  Expect(kReclaimWelcome, WizardButtons::kFirst);
  Next();
  Next();
  Expect(kReclaimConfirmOptimize, WizardButtons::kLast);
  EXPECT_TRUE(w->ConfirmOptimizePage()->lblNewPartition->Visible());
  EXPECT_FALSE(w->ConfirmOptimizePage()->lblNoNewPartition->Visible());
  const std::string space = w->ConfirmOptimizePage()->lblSpace->Caption();
  EXPECT_NE(space, "0.0 MB");
  EXPECT_EQ(space.substr(space.size() - 3), " MB");
  Back();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  Next();
  EXPECT_EQ(machine.engine().GetPendingCount(), 0) << "nothing changes before Finish";
  Next();
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  EXPECT_GE(machine.engine().GetPendingCount(), 1);
  machine.Apply();
  std::istringstream table(machine.Table());
  struct Entry {
    uint32_t start, size;
    std::string type;
  };
  std::vector<Entry> entries;
  for (Entry e; table >> e.start >> e.size >> e.type;) entries.push_back(e);
  ASSERT_GE(entries.size(), 2u) << machine.Table();
  const Entry& big = entries[0];
  EXPECT_EQ(big.start, 63u);
  EXPECT_LT(big.size, 160 * C - 63);
  machine.ExpectKept(0, big.start, big.size);
  std::string info;
  kvtest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + kvtest::Quote(machine.image()) + "@@" + std::to_string(63 * 512) + " ::",
              &info);
  EXPECT_NE(info.find("cluster size: 32 sectors\n"), std::string::npos) << info << "16 KiB clusters";
  // The new partition fills the space won, to the disk's end.
  const Entry& made = entries.back();
  EXPECT_EQ(made.start + made.size, 160 * C) << machine.Table();
  EXPECT_GE(made.start, big.start + big.size);
  EXPECT_EQ(machine.Fsck(made.start, made.size), "");
}

// A FAT16 of 157 MB with 32 KiB clusters, more than its size needs, holding many small files:
// 16 KiB clusters address all of it, so the cluster size halves and no partition is made.  The
// page says so, and the space it names is what the volume's files take less afterwards
// (fsck.fat -v -n before and after).
TEST_F(ReclaimWizard, TheOptimizePageNamesTheRealGainAndNoPartitionWhereNoneIsMade) {
  CommandMachine machine(20, {{63, 20 * C - 63, "WASTEFUL", 2000, "6", "-s 64", 600}});
  const uint32_t size = 20 * C - 63;
  const kvtest::FatUse before = machine.Use(63, size);
  Open(machine);
  Next();
  Next();
  Expect(kReclaimConfirmOptimize, WizardButtons::kLast);
  TfrmReclaimConfirmOptimize* page = w->ConfirmOptimizePage();
  EXPECT_FALSE(page->lblNewPartition->Visible());
  EXPECT_TRUE(page->lblNoNewPartition->Visible());
  const std::string space = page->lblSpace->Caption();
  Next();
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  machine.Apply();
  EXPECT_EQ(machine.Table(), std::to_string(63) + " " + std::to_string(size) + " 6\n")
      << "no partition made";
  const kvtest::FatUse after = machine.Use(63, size);
  EXPECT_EQ(after.clusterSectors, 32u);
  const double gained = static_cast<double>(before.usedSectors - after.usedSectors) / 2048;
  EXPECT_GT(gained, 5.0);
  EXPECT_NEAR(std::stod(space), gained, 0.1) << space;
  machine.ExpectKept(0, 63, size);
}

// A FAT16 of 400 MB with 8 KiB clusters whose files fill their clusters: FAT32 would waste no
// less and take a larger FAT, so the conversion is not offered, and the wizard says so.
TEST_F(ReclaimWizard, AConversionThatGainsNothingIsNotOffered) {
  CommandMachine machine(52, {{63, 52 * C - 63, "FULLCLUS", 0, "6", "-s 16", 40, 65536}});
  RunningWindows windows(platform::WindowsVersion::Win95Osr2);
  Open(machine);
  Next();
  Next();
  Next();
  Expect(kReclaimConvertFat32, WizardButtons::kMiddle);
  Next();
  Expect(kReclaimFail, WizardButtons::kLast);
  EXPECT_EQ(w->ModifyPage()->lstPartitions->Items.Count(), 0);
}

// FAT16 partitions of exactly 532480 sectors and of one sector more.
TEST(ReclaimRules, FatPartitionsAbove260MegabytesAreOffered) {
  const struct {
    uint8_t type;
    uint32_t sectors;
    bool offered;
  } cases[] = {{model::FST_FAT, 532480, false}, {model::FST_FAT, 532481, true}, {model::FST_FAT32, 600000, false},
               {model::FST_NTFS, 600000, false}, {model::FST_FAT, 0xFFFFFFFF, true}};
  for (const auto& c : cases) EXPECT_EQ(IsFat32Candidate(c.type, c.sectors), c.offered) << c.sectors;
}

// FAT16 partitions on either side of 260 MB (a table's partitions end on cylinders, so the
// threshold itself is not a partition's size here).
constexpr uint32_t kAbove = 33 * C, kAboveSize = 34 * C;
// ABOVE's small files waste less in the 4 KiB clusters FAT32 gives it.
const std::vector<CmdVolume> kAtTheThreshold = {
    {63, 33 * C - 63, "BELOW", 200}, {kAbove, kAboveSize, "ABOVE", 2000, "6", "-s 32", 400}};

TEST_F(ReclaimWizard, OnWindows95B) {
  CommandMachine machine(67, kAtTheThreshold);
  ASSERT_LT(33 * C - 63, 532480u);
  ASSERT_GT(kAboveSize, 532480u);
  RunningWindows windows(platform::WindowsVersion::Win95Osr2);
  Open(machine);
  w->Show();
  Next();
  Expect(kReclaimMultiOS, WizardButtons::kMiddle);
  EXPECT_TRUE(w->MultiOSPage()->radNo->Checked());
  Application->ProcessMessages();
  EXPECT_TRUE(w->MultiOSPage()->radNo->Focused()) << "the checked answer has the keyboard";
  Answer(w->MultiOSPage(), true);
  Next();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  Back();
  Expect(kReclaimMultiOS, WizardButtons::kMiddle);
  Back();
  Expect(kReclaimWelcome, WizardButtons::kFirst);
  Next();
  Answer(w->MultiOSPage(), false);
  Next();
  Expect(kReclaimLaptop, WizardButtons::kMiddle);
  Answer(w->LaptopPage(), true);
  Next();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  Back();
  Expect(kReclaimLaptop, WizardButtons::kMiddle);
  Answer(w->LaptopPage(), false);
  Next();
  Expect(kReclaimConvertFat32, WizardButtons::kMiddle);
  EXPECT_TRUE(w->ConvertPage()->radYes->Checked());
  Answer(w->ConvertPage(), false);
  Next();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  Back();
  Expect(kReclaimConvertFat32, WizardButtons::kMiddle);
  Answer(w->ConvertPage(), true);
  Next();
  Expect(kReclaimModifyFat32, WizardButtons::kMiddle);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
  TColChkList* list = w->ModifyPage()->lstPartitions;
  ASSERT_EQ(list->Items.Count(), 1) << "only the partition above the threshold\n" << machine.ModelTable()
;
  EXPECT_EQ(list->GetStr(0), "|1|" + std::string(1, m->drive().GetPartition(1)->GetFileSystem()->GetDriveLetter()) +
                                 ":|FAT16B|" + MBText(kAboveSize) + "|");
  EXPECT_TRUE(list->IsChecked(0));
  EXPECT_EQ(list->ItemIndex(), 0);
  const std::string estimate = w->ModifyPage()->lblSpaceReclaimedPrompt->Caption();
  EXPECT_EQ(estimate.rfind("Reclaimed space: ", 0), 0u);
  // Unchecked, the estimate is nothing; the space bar checks it again.
  int space = VK_SPACE;
  w->ModifyPage()->lstPartitionsKeyDown(list, space, 0);
  EXPECT_FALSE(list->IsChecked(0));
  EXPECT_EQ(w->ModifyPage()->lblSpaceReclaimedPrompt->Caption(), "Reclaimed space: 0.0 MB");
  Next();
  Expect(kReclaimConfirmFat32, WizardButtons::kLast);
  EXPECT_EQ(w->ConfirmFat32Page()->lstPartitions->Items.Count(), 0) << "nothing to convert";
  Back();
  Expect(kReclaimModifyFat32, WizardButtons::kMiddle);
  EXPECT_TRUE(list->IsChecked(0)) << "the search runs again and checks every candidate";
  Next();
  TColChkList* confirm = w->ConfirmFat32Page()->lstPartitions;
  ASSERT_EQ(confirm->Items.Count(), 1);
  EXPECT_EQ(confirm->GetStr(0), list->GetStr(0).substr(1));
  EXPECT_EQ(w->ConfirmFat32Page()->lblSpaceReclaimedPrompt->Caption(), estimate);
  EXPECT_EQ(machine.engine().GetPendingCount(), 0) << "nothing changes before Finish";
  Next();
  EXPECT_FALSE(w->Visible());
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  EXPECT_EQ(machine.bridge().ErrorLines(), std::vector<std::string>{});
  EXPECT_EQ(machine.engine().GetPendingCount(), 1);
  const std::string belowBefore = machine.Hash(63, 33 * C - 63);
  machine.Apply();
  EXPECT_EQ(machine.Hash(63, 33 * C - 63), belowBefore) << "the partition below the threshold is left";
  const std::string part = machine.image() + ".above";
  kvtest::Run("dd if=" + kvtest::Quote(machine.image()) + " of=" + kvtest::Quote(part) +
              " bs=512 skip=" + std::to_string(kAbove) + " count=" + std::to_string(kAboveSize) + " status=none");
  std::string check;
  EXPECT_EQ(kvtest::Run("fsck.fat -v -n " + kvtest::Quote(part) + " 2>&1", &check), 0) << check;
  EXPECT_NE(check.find("32 bit entries"), std::string::npos) << check << "a FAT32 volume";
  std::filesystem::remove(part);
  // Every file kept; the FAT16 boot sector is saved beside them for a conversion back.
  std::string files = machine.Files(kAbove);
  const size_t saved = files.find("./BOOTSECT.F16\n");
  ASSERT_NE(saved, std::string::npos) << files;
  files.erase(files.rfind('\n', saved) + 1, saved + 15 - files.rfind('\n', saved) - 1);
  EXPECT_EQ(files, machine.MadeFiles(1));
}

TEST_F(ReclaimWizard, NoCandidateAndNothingReclaimableEndOnNoChanges) {
  // FAT32 only: no FAT16 partition to convert or to give smaller clusters.
  CommandMachine machine(20, {{63, 20 * C - 63, "SMALL", 100, "b", "-F 32 -s 1"}});
  RunningWindows windows(platform::WindowsVersion::Win95Osr2);
  Open(machine);
  Next();
  Next();
  Next();
  Next();
  Expect(kReclaimFail, WizardButtons::kLast);
  EXPECT_EQ(w->CurrentPage()->lblContinue->Caption(), "Press Finish to end");
  Back();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  machine.engine().GetPreferences()->SetDriveReadOnly(0, true);
  Next();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Kelvane: The drive you selected is marked as Read-Only in preferences, "
                                              "and is not available."});
  machine.engine().GetPreferences()->SetDriveReadOnly(0, false);
  Next();
  Expect(kReclaimFail, WizardButtons::kLast);
  Back();
  Expect(kReclaimDrive, WizardButtons::kMiddle);
  Next();
  w->Show();
  Next();
  EXPECT_FALSE(w->Visible());
  EXPECT_EQ(machine.engine().GetPendingCount(), 0);
}

}  // namespace

}  // namespace reclaim_wizard_test
