// The progress bridge: the batch window or the wizard's pages follow the changer's progress,
// a click on Cancel is answered once by the next progress call, and questions are answered
// without a window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/batch/drvlet.h"
#include "mapper_fixture.h"
#include "tessmain/batch_forms.h"
#include "tessmain/mapper_state.h"

// This file's names stay its own when test files are compiled together.
namespace uiwizard_test {

namespace {

using namespace mappertest;
namespace pf = platform::forms;
using tessmain::Mapper;

// The record is value-initialised first, so every field other than percent is zero and a step in
// the tables below is fully described by its phase and percentage.
PROGRESS_INFO Percent(uint8_t percent) {
  PROGRESS_INFO info{};
  info.percent = percent;
  return info;
}

// The preferences are declared before the bridge because the bridge is constructed from them and
// later hands out their address; members are constructed in the order of declaration.
class Bridge : public ::testing::Test {
 protected:
  // The tests free windows and bars that the state behind Mapper() still points to. Resetting it
  // keeps the next test's bridge from following those pointers.
  void TearDown() override { Mapper() = tessmain::MapperState{}; }
  PREFERENCES preferences;
  tessmain::TUIWizard bridge{preferences};
};

TEST_F(Bridge, InABatchRunTheProgressWindowShowsPhaseMappingAndPercentage) {
  auto* window = pf::NewForm<tessmain::TfrmCommandLineProgress>(pf::Application);
  Mapper().batchRun = true;
  Mapper().commandLineProgress = window;
  Mapper().oldLetter = 'D';
  Mapper().newLetter = 'E';
  EXPECT_EQ(window->lblStatus->Caption(), "Processing...");
  EXPECT_FALSE(window->btnCancel->Visible());
  struct Step {
    uint32_t phase;
    uint8_t percent;
    const char* status;
  };
  // One window goes through all the steps, so a row can depend on the one before it: phase 9
  // leaves the registry line standing while the bar still moves on to 60.
  const std::vector<Step> steps = {
      {kChangePhaseFiles, 10, "Searching file system (no changes being made)..."},
      {kChangePhaseRegistry, 50, "Searching registry (no changes being made)..."},
      {9, 60, "Searching registry (no changes being made)..."},   // another phase keeps the line
      {kChangePhaseApply, 100, "Updating drive letters..."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    const PROGRESS_INFO info = Percent(s.percent);
    EXPECT_EQ(bridge.Progress(&info, s.phase), KV_OK);
    EXPECT_EQ(window->lblStatus->Caption(), s.status);
    EXPECT_EQ(window->barProgress->Position(), s.percent);
    // Rewritten on every call, so it always shows the current mapping.
    EXPECT_EQ(window->lblDrives->Caption(), std::string("From drive ") + Mapper().oldLetter + ": to " +
                                                 Mapper().newLetter + ":");
    // The first step is checked with D: to E: and the later ones with F: to G:, so a caption
    // written only once would fail at the second step.
    Mapper().oldLetter = 'F';
    Mapper().newLetter = 'G';
  }
  window->btnCancel->Click();
  const PROGRESS_INFO info = Percent(20);
  EXPECT_EQ(bridge.Progress(&info, kChangePhaseFiles), ERR_CANCELLED);
  EXPECT_EQ(bridge.Progress(&info, kChangePhaseFiles), KV_OK) << "one click cancels once";
  window->Free();
}

TEST_F(Bridge, InTheWizardTheSearchAndApplyPagesFollowTheirPhases) {
  auto* holder = pf::NewForm<pf::TForm>(pf::Application);
  auto* search = new pf::TProgressBar(holder);
  auto* apply = new pf::TProgressBar(holder);
  auto* cancel = new pf::TButton(holder);
  Mapper().searchBar = search;
  Mapper().applyBar = apply;
  Mapper().wizardCancel = cancel;
  struct Step {
    uint32_t phase;
    uint8_t percent;
    int search, apply;
  };
  // The last two columns are the positions of both bars after the step. The apply phase at 40
  // leaves the search bar at 70, and phase 0 at 90 moves neither.
  const std::vector<Step> steps = {
      {kChangePhaseFiles, 30, 30, 0}, {kChangePhaseRegistry, 70, 70, 0}, {kChangePhaseApply, 40, 70, 40},
      {0, 90, 70, 40},
  };
  for (const Step& s : steps) {
    const PROGRESS_INFO info = Percent(s.percent);
    EXPECT_EQ(bridge.Progress(&info, s.phase), KV_OK);
    EXPECT_EQ(search->Position(), s.search) << s.phase;
    EXPECT_EQ(apply->Position(), s.apply) << s.phase;
  }
  // Nothing handles clicks on this plain button, so the test sets the Tag that the bridge reads as
  // a waiting cancel.
  cancel->Tag = 1;
  const PROGRESS_INFO info = Percent(50);
  EXPECT_EQ(bridge.Progress(&info, kChangePhaseApply), ERR_CANCELLED);
  EXPECT_EQ(cancel->Tag, 0);
  EXPECT_EQ(bridge.Progress(&info, kChangePhaseApply), KV_OK);
  holder->Free();
}

TEST_F(Bridge, QuestionsAndReportsAreAnsweredWithoutAWindow) {
  ScriptedAnswers answers("");
  // The answer is yes although UI_ANSWER_NO is passed in. The script is empty and the log must
  // stay empty, so none of these calls may put up a box.
  EXPECT_EQ(bridge.ConfirmYesNo(1, 2, UI_ANSWER_NO, UI_MESSAGE_QUESTION), UI_ANSWER_YES);
  EXPECT_EQ(bridge.ConfirmOkCancel(1, 2, UI_MESSAGE_WARNING), KV_OK);
  EXPECT_EQ(bridge.MessageBox(1, 2, UI_MESSAGE_WARNING), KV_OK);
  EXPECT_EQ(bridge.RunCommand(nullptr), KV_OK);
  EXPECT_EQ(bridge.DescribeOperation(nullptr), KV_OK);
  EXPECT_EQ(bridge.ReportError(602, 96), KV_OK);
  EXPECT_EQ(bridge.ReportError2(602, 96, 1, 2), KV_OK);
  EXPECT_EQ(bridge.Preferences(), &preferences);
  const PROGRESS_INFO info = Percent(5);
  EXPECT_EQ(bridge.Progress(&info, kChangePhaseFiles), KV_OK) << "no window to follow";
  EXPECT_EQ(answers.Log(), "");
}

}  // namespace

}  // namespace uiwizard_test
