// The mnemonics of every dialog of the main program, each over a machine in a state a user
// meets it in: every label that shows one hands the focus to its control on Alt and the
// letter, typing nothing, and no two controls of a window show the same letter.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/forms/controls_test_util.h"
#include "tests/forms/mnemonic_check.h"
#include "tests/main/bm_machine.h"
#include "tests/main/scripted_command.h"
#include "tests/model/command_machine.h"
#include "ui/main/bm_config.h"
#include "ui/main/dlg_about.h"
#include "ui/main/dlg_check.h"
#include "ui/main/dlg_chgdrvlet.h"
#include "ui/main/dlg_clusters.h"
#include "ui/main/dlg_convert.h"
#include "ui/main/dlg_copy.h"
#include "ui/main/dlg_create.h"
#include "ui/main/dlg_info.h"
#include "ui/main/dlg_launchwait.h"
#include "ui/main/dlg_ops.h"
#include "ui/main/dlg_prefs.h"
#include "ui/main/dlg_progress.h"
#include "ui/main/dlg_resize.h"
#include "ui/main/dlg_splash.h"
#include "ui/model/ci_commands.h"
#include "ui/model/qj_gui.h"

// This file's names stay its own when test files are compiled together.
namespace mnemonics_test {

namespace {

using namespace platform::forms;
using modeltest::CommandMachine;

constexpr uint32_t C = 255 * 63;

// Collects the faults of the windows checked, by window.
class Windows {
 public:
  // Shows the form, checks it and frees it.
  void Check(TForm* form) {
    form->Show();
    Application->ProcessMessages();
    Look(form);
    form->Free();
  }
  void Look(TForm* form) {
    checked.push_back(form->Name());
    for (std::string& f : formstest::MnemonicFaults(form)) faults.push_back(std::move(f));
  }
  std::vector<std::string> checked, faults;
};

// A dialog that runs its command as it opens: checked while the command runs, then closed.
template <class Dialog>
void CheckWhileRunning(Windows& windows, uint8_t type) {
  Dialog* dlg = nullptr;
  kvtest::ScriptedCommand command(type, [&] {
    windows.Look(dlg);
    return KV_OK;
  });
  dlg = NewForm<Dialog>(nullptr, &command);
  dlg->OnActivate = [&, activate = dlg->OnActivate](TObject* s) {
    if (activate) activate(s);
    WidgetSet()->PostCall([&] { dlg->SetModalResult(mrCancel); });
  };
  dlg->ShowModal();
  dlg->Free();
}

TEST(Mnemonics, EveryLabelOfTheMainProgramsDialogsFocusesItsControl) {
  formstest::ScriptedBoxes boxes;
  Windows windows;
  {
    // A FAT16 volume, free space, a second one, more free space, a hidden one; a blank disk.
    CommandMachine m(40, {{63, 8 * C - 63, "DATA"}, {12 * C, 6 * C, "MORE"}, {30 * C, 6 * C, "HIDDEN", 0, "16"}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    m.AddBlankDisk(20);
    model::QJ_GUI gui;
    windows.Check(NewForm<ui::TdlgCreatePart>(nullptr, m.Select(8 * C)));
    windows.Check(NewForm<ui::TdlgCopy>(nullptr, m.Select(63)));
    windows.Check(NewForm<ui::TdlgConvert>(nullptr, m.Select(63), uint8_t{13}));
    windows.Check(NewForm<ui::TdlgCvtNTFS>(nullptr, m.Select(63), [] { return false; }));
    windows.Check(NewForm<ui::TdlgUnhide>(nullptr, m.Select(30 * C)));
    windows.Check(NewForm<ui::TdlgMoveResize>(nullptr, m.Select(12 * C)));
    windows.Check(NewForm<ui::TdlgMoveResizeFAT>(nullptr, m.Select(12 * C)));
    windows.Check(NewForm<ui::TdlgClustAnalysis>(nullptr, m.Select(63)));
    windows.Check(NewForm<ui::TdlgChgDriveLetter>(nullptr, m.Select(12 * C)));
    windows.Check(NewForm<ui::TdlgPrefs>(nullptr, m.Select(63)));
    CI_SELECTION* more = m.Select(12 * C);
    CI_DELETE del(CI_TYPE_DELETE, more);
    windows.Check(NewForm<ui::TdlgDelete>(nullptr, &del));
    windows.Check(NewForm<ui::TdlgFormatConf>(nullptr, more));
    windows.Check(NewForm<ui::TdlgFormat>(nullptr, more));
    windows.Check(NewForm<ui::TdlgLabel>(nullptr, more));
    windows.Check(NewForm<ui::TdlgBSRetest>(nullptr, more));
    windows.Check(NewForm<ui::TdlgHide>(nullptr, more));
    windows.Check(NewForm<ui::TdlgResizeRoot>(nullptr, more));
    windows.Check(NewForm<ui::TdlgSetActive>(nullptr, more));
    // The report gathers its figures as it opens: checked once it shows them.
    auto* info = NewForm<ui::TdlgInfo>(nullptr, m.Select(63));
    info->OnActivate = [&, activate = info->OnActivate](TObject* s) {
      if (activate) activate(s);
      WidgetSet()->PostCall([&] {
        windows.Look(info);
        info->btnCancel->Click();
      });
    };
    info->ShowModal();
    info->Free();
  }
  {
    bmtest::BmMachine m;
    auto* menu = NewForm<ui::TfBmMain>(nullptr, m.selection());
    menu->Show();
    Application->ProcessMessages();
    windows.Look(menu);
    windows.Check(NewForm<ui::TfBmAddPt>(menu));
    ui::MENU_ITEM item(ui::TfBmMain::Item(menu->clstMenu, 0));
    windows.Check(NewForm<ui::TfBmProp>(menu, &item));
    menu->Free();
  }
  CheckWhileRunning<ui::TdlgProgress>(windows, CI_TYPE_BATCH);
  CheckWhileRunning<ui::TdlgChkProg>(windows, CI_TYPE_CHECK);
  windows.Check(NewForm<ui::TdlgErrLstClust>(nullptr));
  windows.Check(NewForm<ui::TdlgErrCrssLnk>(nullptr));
  windows.Check(NewForm<ui::TAboutBox>(nullptr));
  windows.Check(NewForm<ui::TdlgCredits>(nullptr));
  // The splash is never a window of the keyboard, and the wait dialog starts its program as
  // it is made: both looked at as their constructors build them.
  auto* splash = NewForm<ui::TdlgSplash>(nullptr);
  windows.Look(splash);
  splash->Free();
  auto* wait = new ui::TdlgLaunchWait(nullptr, "ScanDisk", "scandskw C:");
  windows.Look(wait);
  wait->Free();

  EXPECT_EQ(windows.faults, std::vector<std::string>{});
  EXPECT_EQ(windows.checked.size(), 30u) << "every dialog was looked at";
  for (const std::string& name : windows.checked) std::printf("checked: %s\n", name.c_str());
}

}  // namespace

}  // namespace mnemonics_test
