// Renders the progress, check, resize, clusters, preferences and About dialogs, each in a state a user sees, to PNG files so that a
// person can look at them:
//
//   kvdialogshot <folder>
//
// writes progress-running.png, progress-done.png, check.png, lost-clusters.png,
// cross-linked.png, resize.png, resize-fat.png, clusters.png, prefs.png, about.png and credits.png.  Runs on whatever Qt platform is set (offscreen by default, xcb under
// Xvfb).  The two run dialogs are shot from inside their command, as the engine would leave
// them, then closed with their own buttons.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "main/progress_driver.h"
#include "main/scripted_command.h"
#include "model/command_machine.h"
#include "platform/forms/all.h"
#include "platform/forms/render.h"
#include "ui/controls/message_catalogue.h"
#include "ui/main/dlg_about.h"
#include "ui/main/dlg_check.h"
#include "ui/main/dlg_clusters.h"
#include "ui/main/dlg_prefs.h"
#include "ui/main/dlg_progress.h"
#include "ui/main/dlg_resize.h"
#include "ui/model/ci_resize.h"
#include "ui/model/qj_gui.h"

using namespace platform::forms;

namespace {

std::string g_folder;
bool g_ok = true;

void Shoot(TControl* form, const char* name) {
  std::string path = g_folder + "/" + name;
  bool ok = RenderToPng(form, path);
  std::printf("%s: %dx%d%s\n", path.c_str(), form->Width(), form->Height(), ok ? "" : " (not written)");
  g_ok = g_ok && ok;
}

void ShootProgress() {
  ui::TdlgProgress* dlg = nullptr;
  kvtest::ScriptedCommand batch(CI_TYPE_BATCH, [&] {
    dlg->lblOpLabel->SetCaption("Current operation (2 of 3)");
    dlg->mmoOperation->Lines.SetText(
        "Moving partition: D:DATA (FAT32, Logical volume, 2047.0 MB on Disk:1), down by: 512.0 MB, and resizing "
        "to: 1535.0 MB");
    dlg->btnCancel->SetEnabled(true);
    dlg->SetTotal(45);
    dlg->SetStep(1, 70, 1030);
    dlg->SetStep(2, 20, 1005);
    Shoot(dlg, "progress-running.png");
    dlg->lblOpLabel->SetCaption(ui::MessageText(1078));
    dlg->mmoOperation->Lines.Clear();
    PROGRESS_INFO end{};
    end.percent = 100;
    kvtest::DriveProgressDialog(*dlg, end, PROGRESS_FLAG_GAUGES, [] {});
    WidgetSet()->PostCall([&] {
      Shoot(dlg, "progress-done.png");
      dlg->btnOK->Click();
    });
    return KV_OK;
  });
  dlg = NewForm<ui::TdlgProgress>(nullptr, &batch);
  dlg->ShowModal();
  dlg->Free();
}

void ShootCheck() {
  ui::TdlgChkProg* dlg = nullptr;
  kvtest::ScriptedCommand check(CI_TYPE_CHECK, [&] {
    ui::TColumnList* list = dlg->lbxErrs;
    list->Add("Info||2001|Checking the FAT file system of drive D:", 2001);
    int row = list->Add("Warning||1609|Lost clusters were found on the drive: 12 chains, 312 clusters", 1609);
    dlg->SetFixRow(row);
    dlg->MarkFixed(1);
    row = list->Add("Error||501|Cross-linked files: \\DOCUMENTS\\REPORTS\\QUARTERLY REPORT 1998.DOC and "
                    "\\DOCUMENTS\\BACKUP\\QUARTERLY REPORT 1998 COPY.DOC share cluster 40213",
                    501);
    dlg->SetFixRow(row);
    dlg->MarkFixed(0);
    list->Add("Critical||983|Too many errors", 983);
    list->SetItemIndex(2);
    dlg->progBar->SetPosition(100);
    dlg->progBar->Hide();
    dlg->lblStatus->Hide();
    dlg->btnCancel->SetCaption("&Close");
    WidgetSet()->PostCall([&] {
      Shoot(dlg, "check.png");
      dlg->btnCancel->Click();
    });
    return KV_OK;
  });
  dlg = NewForm<ui::TdlgChkProg>(nullptr, &check);
  dlg->ShowModal();
  dlg->Free();
}

void ShootFixDialogs() {
  auto* lost = NewForm<ui::TdlgErrLstClust>(nullptr);
  lost->rbtnSave->SetChecked(true);
  Shoot(lost, "lost-clusters.png");
  lost->Free();

  auto* cross = NewForm<ui::TdlgErrCrssLnk>(nullptr);
  cross->lbxFiles->Add("File: \\DOCUMENTS\\REPORTS\\QUARTERLY REPORT 1998.DOC, FRS #27", 27);
  cross->lbxFiles->Add("File: \\DOCUMENTS\\BACKUP\\QUARTERLY REPORT 1998 COPY.DOC, FRS #311", 311);
  cross->lbxFiles->Add("FRS #4096", 4096);
  cross->lbxFiles->SetItemIndex(0);
  cross->rbtnSaveAll->SetChecked(true);
  Shoot(cross, "cross-linked.png");
  cross->Free();
}

// The Resize / Move dialog, plain and FAT, on the second of two FAT16 volumes of an image:
// the plain one after the bar was dragged to grow the partition; the Resize Clusters dialog
// on the first.
void ShootResize() {
  constexpr uint32_t C = 255 * 63;
  modeltest::CommandMachine m(30, {{63, 8 * C - 63, "DATA"}, {12 * C, 6 * C, "MORE"}});
  model::QJ_GUI gui;
  auto* plain = NewForm<ui::TdlgMoveResize>(nullptr, m.Select(12 * C));
  if (plain->ErrorCode() == KV_OK) plain->Command()->SetSizeMB(plain->Command()->GetSizeMB() + 30.0);
  plain->UpdateFromCommand(true);
  Shoot(plain, "resize.png");
  plain->Free();
  auto* fat = NewForm<ui::TdlgMoveResizeFAT>(nullptr, m.Select(12 * C));
  Shoot(fat, "resize-fat.png");
  fat->Free();
  auto* clusters = NewForm<ui::TdlgClustAnalysis>(nullptr, m.Select(63));
  Shoot(clusters, "clusters.png");
  clusters->Free();
}

// The Preferences dialog over the disk of a machine, the disk marked read-only; the About box
// and the credits.
void ShootPrefsAndAbout() {
  constexpr uint32_t C = 255 * 63;
  modeltest::CommandMachine m(30, {{63, 8 * C - 63, "DATA"}});
  auto* prefs = NewForm<ui::TdlgPrefs>(nullptr, m.Select(63));
  prefs->cklbxSkipBS->Add("|Disk 1 - 235 MB", 0);
  prefs->cklbxReadOnly->Add("|Disk 1 - 235 MB", 0);
  prefs->LoadFromPreferences();
  prefs->cklbxReadOnly->SetChecked(true, 0);
  Shoot(prefs, "prefs.png");
  prefs->Free();
  auto* about = NewForm<ui::TAboutBox>(nullptr);
  Shoot(about, "about.png");
  about->Free();
  auto* credits = NewForm<ui::TdlgCredits>(nullptr);
  Shoot(credits, "credits.png");
  credits->Free();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  g_folder = argv[1];
  Application->Initialize();
  ShootProgress();
  ShootCheck();
  ShootFixDialogs();
  ShootResize();
  ShootPrefsAndAbout();
  Application->Finalize();
  return g_ok ? 0 : 1;
}
