// The mnemonics of every page of the mapper's wizard (with what a search for D: found), of its
// confirmation list and of its batch progress window: every label that shows one hands the
// focus to its control on Alt and the letter, typing nothing, and no two controls of a window
// show the same letter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mapper_fixture.h"
#include "mapper_pages.h"
#include "tessmain/batch_forms.h"
#include "tessmain/frm_main.h"
#include "tessmain/mapper_state.h"
#include "tests/forms/mnemonic_check.h"

// This file's names stay its own when test files are compiled together.
namespace wizard_mnemonics_test {

namespace {

using namespace mappertest;
namespace pf = platform::forms;
using namespace tessmain;

class MapperMnemonics : public MapperMachine {
 protected:
  void TearDown() override { Mapper() = MapperState{}; }
  void Look(pf::TForm* window, const std::string& name) {
    pf::Application->ProcessMessages();
    checked.push_back(name);
    for (std::string& f : formstest::MnemonicFaults(window)) faults.push_back(std::move(f));
  }
  std::vector<std::string> checked, faults;
};

TEST_F(MapperMnemonics, EveryLabelOfEveryPageFocusesItsControl) {
  File("drive_c/AUTOEXEC.BAT", "PATH C:\\DOS;D:\\UTILS\r\n");
  File("drive_d/APP/SETUP.INI", "src=D:\\SETUP\r\n");
  auto* w = pf::NewForm<TfrmMain>(pf::Application);
  ShowEveryPage(w, [&](int) { Look(w, w->CurrentPage()->Name()); });
  w->Free();

  auto* confirm = pf::NewForm<TConfirmMappingsForm>(pf::Application);
  confirm->Show();
  Look(confirm, confirm->Name());
  confirm->Free();
  auto* progress = pf::NewForm<TfrmCommandLineProgress>(pf::Application);
  progress->Show();
  Look(progress, progress->Name());
  progress->Free();

  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(checked.size(), static_cast<size_t>(kMapperPageCount) + 2);
  for (const std::string& name : checked) std::printf("checked: %s\n", name.c_str());
}

}  // namespace

}  // namespace wizard_mnemonics_test
