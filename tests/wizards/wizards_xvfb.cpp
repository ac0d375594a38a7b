// Renders the wizard frame, every page of the Create wizard and the Advanced options dialog,
// each as a user sees it over a machine made by sfdisk, mkfs.fat and mcopy, to PNG files so that
// a person can look at them:
//
//   kvwizardshot <folder>
//
// writes one PNG per shot (the list is in wizards_xvfb.sh, which checks each).  Runs on
// whatever Qt platform is set (offscreen by default, xcb under Xvfb).
#include <cstdio>
#include <string>

#include "model/command_machine.h"
#include "platform/forms/all.h"
#include "platform/forms/render.h"
#include "platform/forms/widgetset.h"
#include "support/shot_tool.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/wizard_art.h"

using namespace platform::forms;

namespace {

using kvtest::Shoot;

// The bare frame with one plain page.
void ShootFrame() {
  auto* frame = NewForm<ui::TfrmBaseWizard>(nullptr, ui::kKelvaneWizardCaptions);
  frame->SetCaption("Wizard");
  frame->imgMain->Picture = ui::art::CreateWizardPicture();
  frame->AddPage<ui::TfrmBaseWizardPage>(1);
  frame->ShowPage(0);
  frame->SetFirstPageButtons();
  Shoot(frame, "frame.png");
  frame->Free();
}

// DATA and MORE with files, then free space: the new partition goes into the free space.
void ShootCreate() {
  constexpr uint32_t C = 255 * 63;
  modeltest::CommandMachine m(60, {{63, 20 * C - 63, "DATA", 3000}, {20 * C, 12 * C, "MORE", 500}});
  auto* w = NewForm<ui::TfrmCreate>(nullptr, m.selection());
  Shoot(w, "create-welcome.png");
  w->btnNext->Click();
  Shoot(w, "create-drive.png");
  // The Advanced options dialog, from the drive page.
  WidgetSet()->PostCall([&] {
    ui::TfrmAdvanced* d = w->AdvancedPage();
    d->lstPartitions->SetItemIndex(1);
    d->lstPartitionsClick(d->lstPartitions);
    Shoot(d, "advanced.png");
    d->btnOk->Click();
  });
  w->DrivePage()->btnAdvanced->Click();
  w->btnNext->Click();
  Shoot(w, "create-fs.png");
  w->btnNext->Click();
  Shoot(w, "create-size.png");
  w->SizePage()->edtSize->SetText("100");
  w->btnNext->Click();
  w->LabelPage()->edtLabel->SetText("DATA-1");
  Shoot(w, "create-label.png");
  w->btnNext->Click();
  Shoot(w, "create-confirm.png");
  if (w->CurrentTag() != ui::kCreateConfirm || w->ConfirmPage()->Failed) {
    std::printf("the confirmation page was not reached\n");
    kvtest::Shots().ok = false;
  }
  w->Free();
}

}  // namespace

int main(int argc, char** argv) {
  return kvtest::RunShotTool(argc, argv, [] {
    ShootFrame();
    ShootCreate();
  });
}
