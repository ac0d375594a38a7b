// Renders every page of the New OS, Redistribute, Reclaim and Analyze wizards (and the
// Redistribute wizard's Advanced options dialog), each as a user sees it over a machine made
// by sfdisk, mkfs.fat and mcopy, to PNG files so that a person can look at them:
//
//   kvdiskwizardshot <folder>
//
// writes one PNG per shot (the list is in disk_wizards_xvfb.sh, which checks each).
#include <cstdio>
#include <string>

#include "platform/forms/all.h"
#include "platform/forms/widgetset.h"
#include "platform/machine.h"
#include "tests/forms/controls_test_util.h"
#include "tests/model/command_machine.h"
#include "tests/support/shot_tool.h"
#include "ui/model/vfilesystem.h"
#include "ui/wizards/analyze_wizard.h"
#include "ui/wizards/newos_wizard.h"
#include "ui/wizards/rebalance_wizard.h"
#include "ui/wizards/reclaim_wizard.h"

using namespace platform::forms;

namespace {

using kvtest::Shoot;
constexpr uint32_t C = 255 * 63;

void Expect(bool holds, const char* what) {
  if (holds) return;
  std::printf("not reached: %s\n", what);
  kvtest::Shots().ok = false;
}

void ShootNewOS() {
  modeltest::CommandMachine m(60, {{63, 10 * C - 63, "DATA", 500}});
  auto* w = NewForm<ui::TfrmNewOS>(nullptr, m.selection());
  const char* names[] = {"newos-welcome.png", "newos-drive.png", "newos-os.png",    "newos-fs.png",
                         "newos-size.png",    "newos-label.png", "newos-bootman.png", "newos-confirm.png"};
  for (const char* name : names) {
    if (std::string(name) == "newos-fs.png") Expect(w->CurrentTag() == ui::kNewOSFileSystem, "the file-system page");
    if (std::string(name) == "newos-label.png") w->LabelPage()->edtLabel->SetText("WIN98");
    Shoot(w, name);
    if (std::string(name) == "newos-os.png") {
      w->SystemPage()->btnDOS->SetChecked(false);
      w->SystemPage()->btnWin95->SetChecked(true);
    }
    if (std::string(name) != "newos-confirm.png") w->btnNext->Click();
  }
  Expect(w->CurrentTag() == ui::kNewOSConfirm && !w->ConfirmPage()->Failed, "the New OS confirmation");
  w->Free();
  // No preview: the only partition of a full disk may not give room any more once the size is
  // chosen, and the page says so.
  modeltest::CommandMachine full(26, {{63, 26 * C - 63, "FULL", 500}});
  w = NewForm<ui::TfrmNewOS>(nullptr, full.selection());
  while (w->CurrentTag() != ui::kNewOSBootman) w->btnNext->Click();
  full.drive().GetPartition(0)->GetFileSystem()->SetWizardLimits(model::WIZ_NO_RESIZE, 0);
  {
    // The box that comes first is answered; the page stays with the reason.
    formstest::ScriptedBoxes boxes;
    w->btnNext->Click();
  }
  Expect(w->CurrentTag() == ui::kNewOSConfirm && w->ConfirmPage()->Failed,
         "the New OS confirmation without a preview");
  Shoot(w, "newos-confirm-noplan.png");
  w->Free();
}

void ShootRebalance() {
  modeltest::CommandMachine m(30, {{63, 8 * C - 63, "FULL", 59 * 1024}, {8 * C, 12 * C, "SPARE", 9 * 1024}});
  auto* w = NewForm<ui::TfrmRebalance>(nullptr, m.selection());
  Shoot(w, "rebalance-welcome.png");
  w->btnNext->Click();
  Shoot(w, "rebalance-drive.png");
  WidgetSet()->PostCall([&] {
    ui::TfrmAdvanced* d = w->AdvancedPage();
    Shoot(d, "rebalance-advanced.png");
    d->btnOk->Click();
  });
  w->DrivePage()->btnAdvanced->Click();
  w->btnNext->Click();
  Expect(w->CurrentTag() == ui::kRebalanceConfirm, "the Redistribute confirmation");
  Shoot(w, "rebalance-confirm.png");
  w->Free();
  modeltest::CommandMachine balanced(20, {{63, 20 * C - 63, "ONLY", 100}});
  w = NewForm<ui::TfrmRebalance>(nullptr, balanced.selection());
  w->btnNext->Click();
  w->btnNext->Click();
  Expect(w->CurrentTag() == ui::kRebalanceOk, "the already-balanced page");
  Shoot(w, "rebalance-ok.png");
  w->Free();
  // A partition of an unknown type after the first one: no analysis, no plan, no Finish.
  modeltest::CommandMachine unknown(
      30, {{63, 8 * C - 63, "FULL", 59 * 1024}, {8 * C, 4 * C, nullptr, 0, "da"}});
  w = NewForm<ui::TfrmRebalance>(nullptr, unknown.selection());
  w->btnNext->Click();
  w->btnNext->Click();
  Expect(w->CurrentTag() == ui::kRebalanceConfirm && !w->btnNext->Enabled(),
         "the confirmation without a plan");
  Shoot(w, "rebalance-noplan.png");
  w->Free();
}

void ShootReclaim() {
  // ABOVE's small files waste less in FAT32's clusters, which is worth a larger FAT.
  modeltest::CommandMachine m(
      67, {{63, 33 * C - 63, "BELOW", 200}, {33 * C, 34 * C, "ABOVE", 2000, "6", "-s 64", 400}});
  platform::Machine osr2 = platform::CurrentMachine();
  osr2.windows = platform::WindowsVersion::Win95Osr2;
  platform::SetCurrentMachine(osr2);
  auto* w = NewForm<ui::TfrmReclaim>(nullptr, m.selection());
  Shoot(w, "reclaim-welcome.png");
  w->btnNext->Click();
  Shoot(w, "reclaim-multios.png");
  w->btnNext->Click();
  Shoot(w, "reclaim-laptop.png");
  w->btnNext->Click();
  Shoot(w, "reclaim-convert.png");
  w->ShowPage(ui::kReclaimWait);
  Shoot(w, "reclaim-wait.png");
  w->ShowPage(ui::kReclaimConvertFat32);
  w->btnNext->Click();
  Expect(w->CurrentTag() == ui::kReclaimModifyFat32, "the candidate list");
  Shoot(w, "reclaim-modify.png");
  w->btnNext->Click();
  Shoot(w, "reclaim-confirm-fat32.png");
  w->Free();
  // Windows 98: the drive page, the optimisation and no changes.
  platform::Machine win98 = osr2;
  win98.windows = platform::WindowsVersion::Win98;
  platform::SetCurrentMachine(win98);
  w = NewForm<ui::TfrmReclaim>(nullptr, m.selection());
  w->btnNext->Click();
  Shoot(w, "reclaim-drive.png");
  w->btnNext->Click();
  Expect(w->CurrentTag() == ui::kReclaimConfirmOptimize, "the optimisation's confirmation");
  Shoot(w, "reclaim-confirm-optimize.png");
  w->ShowPage(ui::kReclaimFail);
  Shoot(w, "reclaim-fail.png");
  w->Free();
}

void ShootAnalyze() {
  modeltest::CommandMachine m(40, {{63, 8 * C - 63, "FULL", 59 * 1024}, {8 * C, 22 * C, "SPARE", 1500, "6", "-s 64"}});
  auto* w = NewForm<ui::TfrmAnalyze>(nullptr, m.selection());
  Shoot(w, "analyze-welcome.png");
  w->btnNext->Click();
  Expect(w->CurrentTag() == ui::kAnalyzeRecommend && w->RecommendPage()->Recommendations.size() == 3,
         "three recommendations");
  for (const char* name : {"analyze-recommend-rebalance.png", "analyze-recommend-reclaim.png",
                           "analyze-recommend-create.png"}) {
    Shoot(w, name);
    w->RecommendPage()->btnNext->Click();
  }
  w->ShowPage(ui::kAnalyzeOk);
  w->SetExitButtons();
  w->btnBack->SetEnabled(false);
  Shoot(w, "analyze-ok.png");
  w->Free();
}

}  // namespace

int main(int argc, char** argv) {
  return kvtest::RunShotTool(argc, argv, [] {
    ShootNewOS();
    ShootRebalance();
    ShootReclaim();
    ShootAnalyze();
  });
}
