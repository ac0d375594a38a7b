// The mover's windows rendered to PNG files for a person to look at, when KV_MOVER_SHOTS names
// a folder (windows_xvfb.sh runs this in a real X server); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mover/drive_select.h"
#include "mover/mover_wizard.h"
#include "mover/varnolde/ids.h"
#include "mover_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace shots_test {

namespace {

namespace pf = platform::forms;

void Shoot(pf::TControl* window, const std::string& folder, const char* name) {
  EXPECT_TRUE(pf::RenderToPng(window, folder + "/" + name + ".png")) << name;
}

TEST(MoverShots, TheDriveDialogAndTheWizard) {
  const char* folder = std::getenv("KV_MOVER_SHOTS");
  if (!folder) GTEST_SKIP() << "KV_MOVER_SHOTS is not set";
  movertest::DriveMachine machine;
  movertest::ScriptedBoxes boxes;
  movertest::FormPlayer::Install({[&](pf::TForm& form) {
    auto& dialog = dynamic_cast<mover::DriveSelectDialog&>(form);
    dialog.List()->SetCheck(2, utility::YCheckedListCtrl::kChecked);
    Shoot(&form, folder, "drives");
  }});
  auto* dialog = pf::NewForm<mover::DriveSelectDialog>(nullptr);
  dialog->DoModal();
  dialog->Free();
  movertest::FormPlayer::Remove();

  auto* database = new movertest::ToyDatabase;
  auto* wizard = new mover::MoverWizard(database, "CD", res::kStrTitle, false, nullptr, 0);
  wizard->AfterConstruction();
  ASSERT_TRUE(wizard->Create());
  wizard->Show();
  Shoot(wizard, folder, "wizard");
  database->FinishUpdate();
  wizard->Free();
  database->Release();
}

}  // namespace

}  // namespace shots_test
