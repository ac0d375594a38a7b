// Renders the dialogs of the main program, each in a state a user sees, to PNG files so that
// a person can look at them:
//
//   kvdialogshot <folder>
//
// writes one PNG per shot (the list is in dialogs_xvfb.sh, which checks each).  Runs on
// whatever Qt platform is set (offscreen by default, xcb under Xvfb).  The two run dialogs are
// shot from inside their command, as the engine would leave them, then closed with their own
// buttons.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine/kvcreate.h"
#include "tests/engine/hpfs_fixture.h"
#include "tests/main/bm_machine.h"
#include "tests/main/progress_driver.h"
#include "tests/main/scripted_command.h"
#include "tests/model/command_machine.h"
#include "platform/forms/all.h"
#include "platform/forms/render.h"
#include "tests/support/shot_tool.h"
#include "ui/controls/message_catalogue.h"
#include "ui/main/bm_config.h"
#include "ui/main/dlg_about.h"
#include "ui/main/dlg_check.h"
#include "ui/main/dlg_clusters.h"
#include "ui/main/dlg_convert.h"
#include "ui/main/dlg_copy.h"
#include "ui/main/dlg_create.h"
#include "ui/main/dlg_info.h"
#include "ui/main/dlg_ops.h"
#include "ui/main/dlg_prefs.h"
#include "ui/main/dlg_progress.h"
#include "ui/main/dlg_resize.h"
#include "ui/model/ci_resize.h"
#include "ui/model/qj_gui.h"

using namespace platform::forms;

namespace {

using kvtest::Shoot;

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

// The Boot Manager configuration forms over the menu the engine wrote: the menu, the
// partitions that may be added, and the properties of the second one.
void ShootBootManager() {
  bmtest::BmMachine m;
  auto* menu = NewForm<ui::TfBmMain>(nullptr, m.selection());
  menu->rbtnTimedClick(menu->rbtnTimed);
  menu->ebxDelaySec->SetText("5");
  Shoot(menu, "bm-main.png");
  auto* add = NewForm<ui::TfBmAddPt>(menu);
  add->FormActivate(add);
  ui::MENU_ITEM item(ui::TfBmMain::Item(add->clstAddPt, 1));
  Shoot(add, "bm-add.png");
  auto* prop = NewForm<ui::TfBmProp>(menu, &item);
  prop->FormActivate(prop);
  Shoot(prop, "bm-prop.png");
  menu->Free();   // and the two forms still open
}

// Runs the information report for the entry at `start` and shoots each page it offers once
// the statistics are in, as <prefix>-<page>.png; with `walk`, also while the walk runs.
void ShootInfoPages(modeltest::CommandMachine& m, uint32_t start, const char* prefix, const char* walk = nullptr) {
  auto* dlg = NewForm<ui::TdlgInfo>(nullptr, m.Select(start));
  if (dlg->GetErrorCode() != KV_OK) {
    std::printf("%s: the report could not be made (%d)\n", prefix, dlg->GetErrorCode());
    kvtest::Shots().ok = false;
    dlg->Free();
    return;
  }
  // Polled from the event loop until the walk lets messages run.
  int polls = 0;
  std::function<void()> duringWalk = [&] {
    if (!dlg->Gathering()) {
      if (++polls < 100000) WidgetSet()->PostCall(duringWalk);
      return;
    }
    dlg->progBar->SetPosition(40);  // as the walk's report moves it
    Shoot(dlg, walk);
  };
  if (walk != nullptr) WidgetSet()->PostCall(duringWalk);
  TNotifyEvent activate = dlg->OnActivate;
  dlg->OnActivate = [&, activate](TObject* s) {
    activate(s);
    WidgetSet()->PostCall([&] {
      for (TTabSheet* page : {dlg->tabDiskUsage, dlg->tabClusterWaste, dlg->tabPartInfo, dlg->tabFATInfo,
                              dlg->tabHPFSInfo, dlg->tabNTFSInfo}) {
        if (!dlg->TabVisible(page)) continue;
        dlg->tabControl->SetActivePage(page);
        Shoot(dlg, (std::string(prefix) + "-" + page->Name().substr(3) + ".png").c_str());
      }
      dlg->btnCancel->Click();
    });
  };
  dlg->ShowModal();
  dlg->Free();
}

// The Partition Information report: a FAT16 volume with files (also while the walk runs), a
// free space, which has the Partition Info page alone, and NTFS and HPFS volumes formatted by
// the engine.
void ShootInfo() {
  constexpr uint32_t C = 255 * 63;
  model::QJ_GUI gui;
  {
    modeltest::CommandMachine m(30, {{63, 8 * C - 63, "DATA", 900, "6", "-s 8"}});
    ShootInfoPages(m, 63, "info-fat", "info-gathering.png");
    ShootInfoPages(m, 8 * C, "info-free");
  }
  modeltest::CommandMachine m(10, {{63, 4 * C - 63, nullptr, 0, "7"}, {4 * C, 4 * C, nullptr, 0, "7"}});
  m.Stop();
  {
    auto session = kvtest::ImageEngineSession(m.image());
    KVPARTITION* ntfs = kvtest::PartitionRecordAt(0, 63);
    KVPARTITION* hpfs = kvtest::PartitionRecordAt(0, 4 * C);
    kvtest::Shots().ok = kvtest::Shots().ok && ntfs != nullptr && hpfs != nullptr && enFormat(ntfs, FS_NTFS, "WINNT", 0) == KV_OK &&
           hpfstest::FormatLocked(hpfs, "OS2") == KV_OK;
  }
  m.Start();
  ShootInfoPages(m, 63, "info-ntfs");
  ShootInfoPages(m, 4 * C, "info-hpfs");
}

// The create, copy, convert and unhide dialogs over an image with a FAT16 volume, free space
// behind it, a hidden FAT16 volume and an empty second disk.
void ShootCreateCopyConvert() {
  constexpr uint32_t C = 255 * 63;
  modeltest::CommandMachine m(40, {{63, 8 * C - 63, "DATA&MORE"}, {30 * C, 6 * C, "HIDDEN", 0, "16"}});
  m.AddBlankDisk(20);
  model::QJ_GUI gui;
  auto* create = NewForm<ui::TdlgCreatePart>(nullptr, m.Select(8 * C));
  Shoot(create, "create.png");
  create->Free();
  auto* copy = NewForm<ui::TdlgCopy>(nullptr, m.Select(63));
  Shoot(copy, "copy.png");
  copy->Free();
  auto* convert = NewForm<ui::TdlgConvert>(nullptr, m.Select(63), uint8_t{13});
  Shoot(convert, "convert-fat32.png");
  convert->Free();
  auto* ntfs = NewForm<ui::TdlgCvtNTFS>(nullptr, m.Select(63), [] { return false; });
  Shoot(ntfs, "convert-ntfs.png");
  ntfs->Free();
  auto* unhide = NewForm<ui::TdlgUnhide>(nullptr, m.Select(30 * C));
  Shoot(unhide, "unhide.png");
  unhide->Free();
}

// The small operation dialogs on the second of two FAT16 volumes (the delete and format
// confirmations with a label typed).
void ShootOperationDialogs() {
  constexpr uint32_t C = 255 * 63;
  modeltest::CommandMachine m(30, {{63, 8 * C - 63, "DATA"}, {12 * C, 6 * C, "MORE"}});
  model::QJ_GUI gui;
  CI_SELECTION* more = m.Select(12 * C);
  CI_DELETE command(CI_TYPE_DELETE, more);
  auto* del = NewForm<ui::TdlgDelete>(nullptr, &command);
  del->edtEnterCurLabel->SetText("MORE");
  Shoot(del, "op-delete.png");
  del->Free();
  auto* conf = NewForm<ui::TdlgFormatConf>(nullptr, more);
  conf->edtEnterCurLabel->SetText("more");
  Shoot(conf, "op-format-conf.png");
  conf->Free();
  const auto shoot = [&](auto* dlg, const char* name) {
    Shoot(dlg, name);
    dlg->Free();
  };
  shoot(NewForm<ui::TdlgFormat>(nullptr, more), "op-format.png");
  shoot(NewForm<ui::TdlgLabel>(nullptr, more), "op-label.png");
  shoot(NewForm<ui::TdlgBSRetest>(nullptr, more), "op-retest.png");
  shoot(NewForm<ui::TdlgHide>(nullptr, more), "op-hide.png");
  shoot(NewForm<ui::TdlgResizeRoot>(nullptr, more), "op-root.png");
  shoot(NewForm<ui::TdlgSetActive>(nullptr, more), "op-set-active.png");
}

}  // namespace

int main(int argc, char** argv) {
  return kvtest::RunShotTool(argc, argv, [] {
    ShootProgress();
    ShootCheck();
    ShootFixDialogs();
    ShootResize();
    ShootBootManager();
    ShootInfo();
    ShootCreateCopyConvert();
    ShootOperationDialogs();
    ShootPrefsAndAbout();
  });
}
