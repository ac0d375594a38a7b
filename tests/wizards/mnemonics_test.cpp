// The mnemonics of every page of the five wizards and of the Advanced options dialog, each
// page reached as a user reaches it over a machine made by sfdisk, mkfs.fat and mcopy: every
// label that shows one hands the focus to its control on Alt and the letter, typing nothing,
// and no two controls of one window show the same letter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "tests/forms/controls_test_util.h"
#include "tests/forms/mnemonic_check.h"
#include "tests/model/command_machine.h"
#include "ui/wizards/analyze_wizard.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/drive_pages.h"
#include "ui/wizards/newos_wizard.h"
#include "ui/wizards/rebalance_wizard.h"
#include "ui/wizards/reclaim_wizard.h"

// This file's names stay its own when test files are compiled together.
namespace mnemonics_test {

namespace {

using namespace platform::forms;
constexpr uint32_t C = 255 * 63;

class WizardMnemonics : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetCurrentMachine(saved_); }

  // The window as it shows now: the wizard with its page, or a dialog.
  // A dialog is looked at from its modal loop, as it shows; a wizard once the events are in.
  void Look(TForm* window, const ui::TfrmBaseWizard* wizard = nullptr) {
    if (!window->Modal()) Application->ProcessMessages();
    const TForm* page = wizard != nullptr ? wizard->CurrentPage() : nullptr;
    checked.push_back(page != nullptr ? page->Name() : window->Name());
    for (std::string& f : formstest::MnemonicFaults(window)) faults.push_back(std::move(f));
  }
  template <class W>
  void Page(W* w) {
    Look(w, w);
  }
  // The Advanced options dialog the drive page opens.
  template <class W>
  void Advanced(W* w) {
    WidgetSet()->PostCall([&, w] {
      ui::TfrmAdvanced* d = w->AdvancedPage();
      Look(d);
      d->btnOk->Click();
    });
    w->DrivePage()->btnAdvanced->Click();
  }
  template <class W>
  W* Open(modeltest::CommandMachine& m) {
    auto* w = NewForm<W>(nullptr, m.selection());
    w->Show();
    return w;
  }

  platform::Machine saved_ = platform::CurrentMachine();
  formstest::ScriptedBoxes boxes;
  std::vector<std::string> checked, faults;
};

TEST_F(WizardMnemonics, EveryLabelOfEveryPageFocusesItsControl) {
  {
    modeltest::CommandMachine m(60, {{63, 20 * C - 63, "DATA", 300}, {20 * C, 12 * C, "MORE", 100}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto* w = Open<ui::TfrmCreate>(m);
    Page(w);
    w->btnNext->Click();
    Page(w);
    Advanced(w);
    for (int page = 0; page < 3; ++page) {  // file system, size, label
      w->btnNext->Click();
      Page(w);
    }
    w->LabelPage()->edtLabel->SetText("DATA-1");
    w->btnNext->Click();
    EXPECT_EQ(w->CurrentTag(), ui::kCreateConfirm);
    Page(w);
    w->Free();
  }
  {
    modeltest::CommandMachine m(60, {{63, 10 * C - 63, "DATA", 300}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto* w = Open<ui::TfrmNewOS>(m);
    while (w->CurrentTag() != ui::kNewOSConfirm) {
      if (w->CurrentTag() == ui::kNewOSLabel) w->LabelPage()->edtLabel->SetText("WIN98");
      Page(w);
      const int before = w->CurrentTag();
      w->btnNext->Click();
      ASSERT_NE(w->CurrentTag(), before);
    }
    Page(w);
    w->Free();
  }
  {
    modeltest::CommandMachine m(30, {{63, 8 * C - 63, "FULL", 59 * 1024}, {8 * C, 12 * C, "SPARE", 9 * 1024}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto* w = Open<ui::TfrmRebalance>(m);
    Page(w);
    w->btnNext->Click();
    Page(w);
    Advanced(w);
    w->btnNext->Click();
    EXPECT_EQ(w->CurrentTag(), ui::kRebalanceConfirm);
    Page(w);
    w->ShowPage(ui::kRebalanceOk);
    Page(w);
    w->Free();
  }
  {
    // ABOVE's small files waste less in FAT32's clusters.
    modeltest::CommandMachine m(
        67, {{63, 33 * C - 63, "BELOW", 200}, {33 * C, 34 * C, "ABOVE", 2000, "6", "-s 64", 400}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    platform::Machine osr2 = platform::CurrentMachine();
    osr2.windows = platform::WindowsVersion::Win95Osr2;
    platform::SetCurrentMachine(osr2);
    auto* w = Open<ui::TfrmReclaim>(m);
    for (int page = 0; page < 3; ++page) {  // welcome, several systems, laptop
      Page(w);
      w->btnNext->Click();
    }
    Page(w);
    w->ShowPage(ui::kReclaimWait);
    Page(w);
    w->ShowPage(ui::kReclaimConvertFat32);
    w->btnNext->Click();
    EXPECT_EQ(w->CurrentTag(), ui::kReclaimModifyFat32);
    Page(w);
    w->btnNext->Click();
    Page(w);
    w->Free();
    platform::Machine win98 = osr2;
    win98.windows = platform::WindowsVersion::Win98;
    platform::SetCurrentMachine(win98);
    w = Open<ui::TfrmReclaim>(m);
    w->btnNext->Click();
    Page(w);
    w->btnNext->Click();
    EXPECT_EQ(w->CurrentTag(), ui::kReclaimConfirmOptimize);
    Page(w);
    w->ShowPage(ui::kReclaimFail);
    Page(w);
    w->Free();
  }
  {
    modeltest::CommandMachine m(40, {{63, 8 * C - 63, "FULL", 59 * 1024}, {8 * C, 22 * C, "SPARE", 1500, "6", "-s 64"}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto* w = Open<ui::TfrmAnalyze>(m);
    Page(w);
    w->btnNext->Click();
    EXPECT_EQ(w->CurrentTag(), ui::kAnalyzeRecommend);
    Page(w);
    w->ShowPage(ui::kAnalyzeOk);
    Page(w);
    w->Free();
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(checked.size(), 33u) << "every page was looked at";
  for (const std::string& page : checked) std::printf("checked: %s\n", page.c_str());
}

}  // namespace

}  // namespace mnemonics_test
