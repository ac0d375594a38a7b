// The wizard host on a toy wizard of three pages: page changes (default, jumps, -1, refused
// activation, CanDoNext), the step marker after each, presses queued from callbacks, the exit
// while busy, done mode, and the database's update at the start.
#include <gtest/gtest.h>

#include <map>

#include "mover/mover_app.h"
#include "mover/utility/ywizard.h"
#include "mover/varnolde/ids.h"
#include "mover_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace wizard_host_test {

namespace {

namespace pf = platform::forms;

using namespace utility;

constexpr int kPageA = 901, kPageB = 902, kPageC = 903;

// A page whose answers the test sets.
class ToyPage : public YBasePropertyPage {
 public:
  ToyPage(pf::TComponent* owner, int id) : YBasePropertyPage(owner, id) {}
  int DoNext() override { return next; }
  int DoBack() override { return back; }
  bool CanDoNext() override { return canNext; }
  bool CanDoBack() override { return canBack; }
  bool OnSetActive() override {
    ++activations;
    return refuse ? false : YBasePropertyPage::OnSetActive();
  }
  void IncrementChalkBoard() override {
    if (marks) YBasePropertyPage::IncrementChalkBoard();
  }
  void DecrementChalkBoard() override {
    if (marks) YBasePropertyPage::DecrementChalkBoard();
  }
  int next = kDefaultPage, back = kDefaultPage;
  bool canNext = true, canBack = true, refuse = false, marks = true;
  int activations = 0;
};

class ToyWizard : public YBaseWizard {
 public:
  ToyWizard(kvutil::IKVFileDataBase* database, const std::string& drives)
      : YBaseWizard(database, drives, res::kStrTitle, false, nullptr, 0) {
    for (int id : {kPageA, kPageB, kPageC}) {
      auto* page = new ToyPage(this, id);
      pages[id] = page;
      AddPage(page);
    }
  }
  bool OnCreate() override {
    YBaseWizard::OnCreate();
    ChalkBoard()->RemoveAllSteps();
    for (int step = 1; step <= 3; ++step) ChalkBoard()->InsertStep(step, res::kStrStep1 + step - 1, 1, 0, 3);
    return true;
  }
  int Shown() const { return GetActivePage() ? GetActivePage()->TemplateId() : 0; }
  std::map<int, ToyPage*> pages;
};

class WizardHost : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = new movertest::ToyDatabase;
    wizard_ = new ToyWizard(database_, "CD");
    wizard_->AfterConstruction();
    ASSERT_TRUE(wizard_->Create());
    wizard_->Show();
  }
  void TearDown() override {
    if (database_->updateSite) database_->FinishUpdate();
    wizard_->Free();
    EXPECT_EQ(database_->Release(), 0u);   // every reference the wizard took went again
  }

 public:
  ToyPage& Page(int id) { return *wizard_->pages.at(id); }
  int Step() const { return wizard_->ChalkBoard()->CurrentStep(); }

 protected:

  movertest::DriveMachine machine_;
  movertest::ScriptedBoxes boxes_;
  movertest::ToyDatabase* database_ = nullptr;
  ToyWizard* wizard_ = nullptr;
};

TEST_F(WizardHost, PageChangesAndTheStepMarkerFollowEachPagesAnswers) {
  // Each row changes some answers of the pages, presses Next or Back, and names the page then
  // shown and the step marker; the rows run in order on one wizard.
  struct Row {
    const char* name;
    std::function<void(WizardHost&)> set;
    bool next;  // Next, else Back
    int shown, step;
  };
  const Row rows[] = {
      {"default: the next page", [](WizardHost&) {}, true, kPageB, 2},
      {"-1 stays", [](WizardHost& t) { t.Page(kPageB).next = kStayOnPage; }, true, kPageB, 2},
      {"not CanDoNext stays",
       [](WizardHost& t) {
         t.Page(kPageB).next = kDefaultPage;
         t.Page(kPageB).canNext = false;
       },
       true, kPageB, 2},
      {"a refused activation keeps the page",
       [](WizardHost& t) {
         t.Page(kPageB).canNext = true;
         t.Page(kPageC).refuse = true;
       },
       true, kPageB, 2},
      {"a jump by Next", [](WizardHost& t) { t.Page(kPageB).next = kPageA; }, true, kPageA, 3},
      {"past the last step: the first",
       [](WizardHost& t) {
         t.Page(kPageA).next = kPageC;
         t.Page(kPageC).refuse = false;
       },
       true, kPageC, 1},
      {"Back: the previous page", [](WizardHost&) {}, false, kPageB, 1},
      {"a page whose Decrement does nothing", [](WizardHost& t) { t.Page(kPageB).marks = false; }, false, kPageA, 1},
      {"no page before the first", [](WizardHost&) {}, false, kPageA, 1},
      {"a page whose Increment does nothing",
       [](WizardHost& t) {
         t.Page(kPageA).next = kDefaultPage;
         t.Page(kPageA).marks = false;
       },
       true, kPageB, 1},
      {"not CanDoBack stays", [](WizardHost& t) { t.Page(kPageB).canBack = false; }, false, kPageB, 1},
      {"a jump by Back",
       [](WizardHost& t) {
         t.Page(kPageB).canBack = true;
         t.Page(kPageB).back = kPageC;
         t.Page(kPageB).marks = true;
       },
       false, kPageC, 1},
  };
  ASSERT_EQ(wizard_->Shown(), kPageA);
  ASSERT_EQ(Step(), 1);
  for (const Row& row : rows) {
    row.set(*this);
    if (row.next) wizard_->GoNext();
    else wizard_->GoBack();
    EXPECT_EQ(wizard_->Shown(), row.shown) << row.name;
    EXPECT_EQ(Step(), row.step) << row.name;
    for (auto [id, page] : wizard_->pages) EXPECT_EQ(page->Visible(), id == row.shown) << row.name << " " << id;
  }
}

TEST_F(WizardHost, TheButtonsFollowCanDoBackAndCanDoNext) {
  Page(kPageB).canBack = false;
  wizard_->GoNext();
  EXPECT_FALSE(wizard_->btnBack->Enabled());
  EXPECT_TRUE(wizard_->btnNext->Enabled());
  Page(kPageB).canNext = false;
  Page(kPageB).SetWizardButtons();
  EXPECT_FALSE(wizard_->btnNext->Enabled());
  // A click on a disabled button does nothing.
  wizard_->btnNext->Click();
  EXPECT_EQ(wizard_->Shown(), kPageB);
  // Only the shown page sets the buttons.
  Page(kPageC).SetWizardButtons();
  EXPECT_FALSE(wizard_->btnNext->Enabled());
}

TEST_F(WizardHost, APressFromACallbackIsQueuedAndOnlyForTheShownPage) {
  wizard_->GoNext();
  ASSERT_EQ(wizard_->Shown(), kPageB);
  Page(kPageB).PressButton(YWizardButton::Next);
  EXPECT_EQ(wizard_->Shown(), kPageB);   // not inside the caller
  ASSERT_TRUE(movertest::PumpUntil([&] { return wizard_->Shown() == kPageC; }));
  // A press asked by a page that is no longer shown is dropped.
  Page(kPageC).PressButton(YWizardButton::Back);
  Page(kPageB).PressButton(YWizardButton::Next);
  wizard_->GoBack();
  ASSERT_EQ(wizard_->Shown(), kPageB);
  pf::Application->ProcessMessages();
  pf::Application->ProcessMessages();
  EXPECT_EQ(wizard_->Shown(), kPageC);   // B's press ran; C's (asked while C was shown) did not
  EXPECT_EQ(Page(kPageC).activations, 2);
}

TEST_F(WizardHost, WhileTheExitIsDisabledCancelEscapeAndTheCloseBoxDoNothing) {
  wizard_->EnableExit(false);
  EXPECT_FALSE(wizard_->btnCancel->Enabled());
  wizard_->btnCancel->Click();
  EXPECT_TRUE(wizard_->Visible());
  wizard_->DialogKey(pf::VK_ESCAPE, 0);
  EXPECT_TRUE(wizard_->Visible());
  wizard_->SystemClose();
  EXPECT_TRUE(wizard_->Visible());
  wizard_->EnableExit(true);
  EXPECT_TRUE(wizard_->btnCancel->Enabled());
  database_->FinishUpdate();
  wizard_->SystemClose();
  EXPECT_FALSE(wizard_->Visible());
}

TEST_F(WizardHost, DoneModeNamesTheCancelButtonClose) {
  EXPECT_EQ(wizard_->btnCancel->Caption(), "Cancel");
  wizard_->SetDoneMode(true);
  EXPECT_EQ(wizard_->btnCancel->Caption(), "Close");
  EXPECT_TRUE(wizard_->DoneMode());
  wizard_->SetDoneMode(false);
  EXPECT_EQ(wizard_->btnCancel->Caption(), "Cancel");
}

TEST_F(WizardHost, TheUpdateAtTheStartUsesTheScannedDrivesAndHoldsBackTheNextOperation) {
  ASSERT_EQ(database_->updates, 1);
  ASSERT_TRUE(wizard_->Updating());
  kvutil::IKVFileDataBaseSite* site = database_->updateSite;
  const com::Cookie cookie = database_->updateCookie;
  EXPECT_EQ(site->Query(cookie, kvutil::kQueryUseDrive, "C:\\", 3), 0);
  EXPECT_EQ(site->Query(cookie, kvutil::kQueryUseDrive, "d:\\", 3), 0);
  EXPECT_NE(site->Query(cookie, kvutil::kQueryUseDrive, "E:\\", 2), 0);
  EXPECT_EQ(site->QueryContinue(cookie), 1);
  int ran = 0;
  wizard_->WhenIdle([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  // New drives while it runs: one more update after this one, then the waiting call.
  wizard_->ScanSystem("E");
  EXPECT_EQ(database_->updates, 1);
  database_->FinishUpdate();
  EXPECT_EQ(database_->updates, 2);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(database_->updateSite->Query(database_->updateCookie, kvutil::kQueryUseDrive, "E:\\", 2), 0);
  database_->FinishUpdate();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(wizard_->Updating());
  wizard_->WhenIdle([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST_F(WizardHost, ClosingDuringTheUpdateCancelsItAndWaitsForItsEnd) {
  // The update's worker: asks to go on from the event loop and ends once told to stop.
  std::function<void()> worker = [&] {
    if (!database_->updateSite) return;
    if (database_->updateSite->QueryContinue(database_->updateCookie) == 0) {
      database_->FinishUpdate(kvutil::kResultCancelled);
      return;
    }
    pf::WidgetSet()->PostCall(worker);
  };
  pf::WidgetSet()->PostCall(worker);
  wizard_->SystemClose();
  EXPECT_FALSE(wizard_->Visible());
  EXPECT_FALSE(wizard_->Updating());
  EXPECT_EQ(database_->updateSite, nullptr);
}

TEST_F(WizardHost, HelpShowsTheProgramsCurrentTopic) {
  mover::MoverApp& app = mover::TheApp();
  utility::YSetHelpHandler([&app] { app.ShowHelp(); });
  app.SetHelpContext(2110);
  wizard_->btnHelp->Click();
  EXPECT_EQ(pf::Application->LastHelpContext(), 2110);
  // A box with a help topic of its own holds it only while it shows.
  EXPECT_EQ(mover::AppMessageBox("text", pf::MB_OK, 1213), pf::IDOK);
  EXPECT_EQ(app.HelpContext(), 2110);
  utility::YSetHelpHandler({});
  EXPECT_EQ(boxes_.Count(), 2u);   // "Help is not available." and the box
}

}  // namespace

}  // namespace wizard_host_test
