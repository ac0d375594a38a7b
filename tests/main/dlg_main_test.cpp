// The main window over machines whose disks are made by sfdisk, mkfs.fat and mcopy: a failed
// start shows its message and exits 1, the Drives menu follows the disk count, commands are
// enabled from the selected block as tables, Delete asks only OK/Cancel where it may, Apply and
// Discard act on the pending operations, a close with pending edits asks and applies (checked
// by sfdisk and fsck.fat), the restart question, the read-only notice and the smallest size.
#include "ui/main/dlg_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>

#include "engine/kvpref.h"
#include "tests/forms/controls_test_util.h"
#include "tests/main/scripted_command.h"
#include "tests/model/command_machine.h"
#include "platform/disk_driver.h"
#include "platform/forms/qt/qt_handles.h"
#include "platform/forms/render.h"
#include "platform/forms/screen.h"
#include "platform/machine.h"
#include "platform/winerror.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/tb97_button.h"
#include "ui/controls/wizardbuttons.h"
#include "ui/main/bridge_forms.h"
#include "ui/main/dlg_about.h"
#include "ui/main/diskmap.h"
#include "ui/main/dlg_check.h"
#include "ui/main/dlg_convert.h"
#include "ui/main/dlg_copy.h"
#include "ui/main/dlg_create.h"
#include "ui/main/dlg_info.h"
#include "ui/main/dlg_ops.h"
#include "ui/main/dlg_progress.h"
#include "ui/main/dlg_resize.h"
#include "ui/main/dlg_splash.h"
#include "ui/model/ci_commands.h"
#include "ui/model/ci_resize.h"
#include "ui/model/vengine.h"
#include "ui/wizards/analyze_wizard.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/newos_wizard.h"
#include "ui/wizards/rebalance_wizard.h"
#include "ui/wizards/reclaim_wizard.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_main_test {

using namespace platform::forms;
using modeltest::CommandMachine;
using ui::MainCommand;
using ui::TdlgMain;
using C = MainCommand;

namespace {

// One cylinder of 255 heads by 63 sectors, 16065 sectors, is the unit of the partition starts and
// sizes below. DATA starts at sector 63 and is 63 sectors shorter than eight cylinders, 8 * 16065
// - 63 = 128457, so it ends exactly where MORE begins, at sector 128520.
constexpr uint32_t kC = 255 * 63;
// C: DATA and D: MORE, FAT16 volumes holding files, then free space.
const std::vector<modeltest::CmdVolume> kTwoVolumes = {{63, 8 * kC - 63, "DATA", 300}, {8 * kC, 6 * kC, "MORE", 200}};

// Presses OK in the progress dialog once its batch has ended, from the event loop, while the
// object lives.
class OkWhenDone {
 public:
  // The first look is only queued here, so the object must be built before the call that opens the
  // progress dialog. That call blocks in its own event loop, which is where the queued look runs.
  explicit OkWhenDone(TdlgMain* w) { Post(w, active_); }
  // A look may still be queued when the scope ends. Clearing the flag makes it return at once, so
  // it cannot press OK in the dialog of a later batch.
  ~OkWhenDone() { *active_ = false; }

 private:
  // Polls by queueing itself again until the dialog exists and its OK is enabled, then clicks once
  // and stops. The flag is passed by value, so each queued call holds its own share of it and may
  // outlive the object.
  static void Post(TdlgMain* w, std::shared_ptr<bool> active) {
    kvtest::Later([w, active] {
      if (!*active) return;
      // Null until the apply has opened its dialog. A null dialog and a disabled OK are handled
      // alike: look again on a later turn of the event loop.
      ui::TdlgProgress* d = w->MainBridge()->Port().OpenProgressDialog();
      if (d != nullptr && d->btnOK->Enabled()) {
        d->btnOK->Click();
        return;
      }
      Post(w, active);
    });
  }
  std::shared_ptr<bool> active_ = std::make_shared<bool>(true);
};

class MainWindow : public ::testing::Test {
 protected:
  // The exit hook is replaced by one that records the code, because a failed start would otherwise
  // end the test process. The former hook is kept for TearDown and for the death test, which needs
  // the real exit.
  void SetUp() override {
    savedExit_ = TdlgMain::ExitHook();
    TdlgMain::ExitHook() = [this](int code) { exits.push_back(code); };
    // With /NRB on the engine's command line, answering OK to the restart question does not
    // restart the computer running the tests.
    ui::SetEngineCommandLine("kvtest /NRB");
  }
  // The window goes before the machine, since its engine works on the machine's disk image. A test
  // that has closed its window already loses nothing by the second Close.
  void TearDown() override {
    Close();
    machine.reset();
    TdlgMain::ExitHook() = savedExit_;
    ui::SetEngineCommandLine("");
  }

  // A machine whose engine is stopped and whose disk images are the machine's disks, for the
  // window to open; `change` may alter the machine first.
  CommandMachine& Make(const std::vector<modeltest::CmdVolume>& volumes,
                       const std::function<void(platform::Machine&)>& change = {}) {
    // Building the machine anew drops the one of the former case, so a loop calls Close before the
    // next Make. The image is filled from `volumes` before `change` runs, which may therefore use
    // machine->image().
    machine.emplace(30, volumes);
    // The window starts an engine of its own on the same image, so the machine's engine has to be
    // stopped first.
    machine->Stop();
    platform::Machine m = platform::CurrentMachine();
    // The disk list is replaced before `change` is called, so a case can alter disks[0] or append
    // a second disk and have the result installed as the current machine.
    m.disks = {Disk(machine->image())};
    if (change) change(m);
    platform::SetCurrentMachine(m);
    return *machine;
  }
  TdlgMain* Open() {
    // The start runs while the form is being made. A failed start still returns a window here,
    // because the recording hook does not end the process, so tests check Started() before they go
    // on.
    w = NewForm<TdlgMain>(nullptr);
    return w;
  }
  void Close() {
    // Frees the form without calling CloseQuery. Tests about the questions asked on closing call
    // CloseQuery themselves first.
    if (w != nullptr) w->Free();
    w = nullptr;
  }
  static platform::MachineDisk Disk(const std::string& path) {
    platform::MachineDisk disk;
    disk.path = path;
    return disk;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // One row stands for one segment of the shown disk, free space included, in disk order. Two
    // volumes and the space after them give 3 rows.
    for (int i = 0; i < w->DiskMap->lbxPartList->Items.Count(); ++i)
      out.push_back(w->DiskMap->lbxPartList->Items.Get(i));
    return out;
  }
  // Selects the segment as a click on its block does.
  void Select(int index) { w->DiskMap->PartPanelClick(w->DiskMap->FindBlock(index)); }
  // The captions of the boxes asked, in order; emptied.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const TMessageBoxRequest& r : boxes.boxes->Requests) out.push_back(r.caption + ": " + r.text);
    // Emptying the list lets the next call report just the boxes asked since this one. Tests also
    // call Asked() for this effect alone, to drop what the start may have asked.
    boxes.boxes->Requests.clear();
    return out;
  }
  // Builds the same "caption: text" form as Asked() from two message numbers, so that expectations
  // compare directly and follow the catalogue's wording.
  static std::string Box(int caption, int text) { return ui::MessageText(caption) + ": " + ui::MessageText(text); }
  int Pending() const { return w->Engine()->GetPendingCount(); }
  // Deletes the segment in the model, as the delete dialog's OK does.
  void DeleteInModel(int index) {
    // The command takes its target from the window's selection, so the selection is set first. It
    // runs past the window's own handlers, which is why the map has to be refreshed by hand
    // afterwards.
    w->Selection()->partition = index;
    CI_DELETE command(CI_TYPE_DELETE, w->Selection());
    ASSERT_EQ(command.GetErrorCode(), KV_OK);
    ASSERT_EQ(command.ExecuteNow(), KV_OK);
    w->RefreshMap();
  }

  // Stands in for the message boxes: it records the requests and gives the scripted Answers in
  // order, so a test sets the answers before the action that asks.
  formstest::ScriptedBoxes boxes;
  // Optional so that Make can replace the machine for the next case of a loop.
  std::optional<CommandMachine> machine;
  TdlgMain* w = nullptr;
  std::vector<int> exits;
  std::function<void(int)> savedExit_;
};

// The open dialog of class D that the window owns; null when there is none.
template <class D>
D* OpenDialog(TdlgMain* w) {
  // Looks through the components owned by the window and returns the first of class D. The tests
  // use it both to reach a dialog that is open and, by expecting null, to see that it was freed
  // after use.
  for (TComponent* c : w->Components())
    if (auto* d = dynamic_cast<D*>(c)) return d;
  return nullptr;
}

TEST_F(MainWindow, AFailedStartShowsItsMessageAndExitsWithOne) {
  const struct {
    const char* name;
    std::function<void(platform::Machine&)> change;
    std::string box;
    // Tells how far the start came: with the disk image missing it fails before the main bridge
    // exists, with the network drive it fails after.
    bool bridgeInstalled;
    std::string cause;   // the line under the text, after the image's path
  } cases[] = {
      {"disk image missing", [](platform::Machine& m) { m.disks[0].path += ".gone"; },
       ui::MessageText(620) + ": " + ui::MessageText(631) + ": " + ui::MessageText(620) + " 40.", false,
       ".gone': cannot open: No such file or directory"},
      {"partition letter is a network drive",
       [](platform::Machine& m) {
         for (platform::DriveBinding& d : m.drives)
           if (d.letter == 'C') d.type = platform::DriveType::Network;
       },
       Box(46, 854), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(kTwoVolumes, c.change);
    Open();
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_FALSE(w->Started());
    const std::vector<std::string> asked = Asked();
    ASSERT_FALSE(asked.empty());
    // The cause begins in the middle of a quoted path, so the image's name is put before it:
    // "[disk0] disk '<image>.gone': cannot open: No such file or directory". The network case
    // expects no such line.
    const std::string cause = c.cause.empty() ? "" : "\n[disk0] disk '" + machine->image() + c.cause;
    // Only the last box is compared, as the failure's message is the one that ends the start.
    EXPECT_EQ(asked.back(), c.box + cause);
    EXPECT_EQ(w->MainBridge() != nullptr, c.bridgeInstalled);
    // The window must be gone before the next Make replaces its machine, and the recorded codes
    // are cleared so that the next case again expects exactly one.
    Close();
    exits.clear();
  }
}

TEST_F(MainWindow, AFailedStartEndsTheProcessWithOne) {
  // In this style the child process runs the test binary again from the start of this test instead
  // of going on from a bare fork, which suits a process where Qt may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make(kTwoVolumes, [](platform::Machine& m) { m.disks[0].path += ".gone"; });
  // The statement runs in the child alone. It puts the real exit hook back first; with the
  // recording hook of SetUp, Open would return and the child would not exit with 1.
  EXPECT_EXIT(
      {
        TdlgMain::ExitHook() = savedExit_;
        Open();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(MainWindow, StartsWithTitleMapAndDrivesMenuByDiskCount) {
  for (int disks : {1, 2}) {
    SCOPED_TRACE(disks);
    Make(kTwoVolumes, [&](platform::Machine& m) {
      // The first pass keeps the single image. The second adds a disk with one type 6 partition of
      // 10 * 16065 - 63 = 160587 sectors, whose rows do not appear in the list checked below.
      if (disks == 1) return;
      const std::string second = machine->image() + ".second";
      kvtest::MakeSparseImage(second, 20 * kC);
      kvtest::Sfdisk(second, "label: dos\nstart=63, size=" + std::to_string(10 * kC - 63) + ", type=6\n");
      m.disks.push_back(Disk(second));
    });
    Open();
    ASSERT_TRUE(w->Started());
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(Asked(), std::vector<std::string>{}) << "a clean start asks nothing";
    EXPECT_EQ(w->Caption(), "Kelvane 4.0 by Orvanta");
    EXPECT_EQ(Application->Title, "Kelvane");
    EXPECT_EQ(w->Engine()->GetDriveCount(), static_cast<size_t>(disks));
    // The menu is filled even for one disk but shown only when there is a choice, so its count
    // equals the disk count in both passes while its visibility differs.
    EXPECT_EQ(w->DiskMap->mnuDrives->Visible(), disks > 1);
    EXPECT_EQ(w->DiskMap->mnuDrives->Count(), disks);
    EXPECT_EQ(w->DiskMap->cbxDrives->Items.Count(), disks);
    EXPECT_EQ(Lines().size(), 3u) << "C:, D: and the free space";
    EXPECT_EQ(w->StatusBar1->Panels[1].Text, "0 operations pending");
    // Window and engine share one preferences object; a copy would let changes made on one side
    // miss the other.
    EXPECT_EQ(w->Preferences(), w->Engine()->GetPreferences());
    // The timer carries the notice about a read-only first disk, and no disk is marked so here.
    EXPECT_FALSE(w->tmrInitMsg->Enabled());
    // The application's hints go to the first panel; help is asked by its command.
    const std::string hint = "Delete the selected partition of disk " + std::to_string(disks);
    Application->SetHint(hint);
    EXPECT_EQ(w->StatusBar1->Panels[0].Text, hint);
    w->MenuItem(C::kContents)->Click();
    EXPECT_EQ(Application->LastHelpContext(), 15);
    w->MenuItem(C::kIndex)->Click();
    EXPECT_EQ(Application->LastHelpContext(), 0x105);
    EXPECT_EQ(Asked().size(), 2u) << "help is not available here";
    Close();
  }
}

// The captions of a menu's items, hidden ones in brackets.
std::vector<std::string> Captions(const TMenuItem* menu) {
  std::vector<std::string> out;
  // Hidden items stay in the result, so a test notices both an item that vanished and one shown by
  // mistake. Separators come out as "-".
  for (const TMenuItem* item : menu->ItemList())
    out.push_back(item->Visible() ? item->Caption() : "[" + item->Caption() + "]");
  return out;
}

TEST_F(MainWindow, MenusAndPopUpAsDesigned) {
  Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  using V = std::vector<std::string>;
  EXPECT_EQ(Captions(w->MainMenu1->Items()),
            (V{"&General", "[D&rives]", "&Partitions", "&Operations", "&Tools", "&Wizards", "&Help"}));
  EXPECT_EQ(Captions(w->mnuGeneral), (V{"&Apply Changes", "&Discard Changes", "-", "&Preferences...",
                                        "[&Create Rescue Diskette]", "-", "E&xit"}));
  const V operations = {"&Resize / Move...", "Crea&te...", "&Delete...", "&Label...",   "&Format...",
                        "Cop&y...",          "&Check...",  "&Info...",   "MS &ScanDisk"};
  // Both menus begin with the same nine items and differ in their tails, so the shared part is
  // written once and each tail is added.
  V main = operations, popup = operations;
  main.insert(main.end(), {"-", "Con&vert", "&Advanced"});
  // The pop-up's caption ends with a space, and the comparison is exact, so the space in this
  // string must stay.
  popup.insert(popup.end(), {"-", "Con&vert", "&Advanced "});
  EXPECT_EQ(Captions(w->mnuOperations), main);
  EXPECT_EQ(Captions(w->popPartition->Items()), popup);
  EXPECT_EQ(Captions(w->popConvert), (V{"[Credits]", "Convert FAT to FAT&32", "Convert FAT to &HPFS",
                                        "Convert FAT to NTFS", "Convert FAT32 to &FAT"}));
  EXPECT_EQ(Captions(w->mnuAdvanced), (V{"[&Change Drive Letter...]", "&Bad Sector Retest...", "&Hide Partition...",
                                         "Resize R&oot...", "&Set Active...", "&Resize Clusters..."}));
  EXPECT_EQ(Captions(w->mnuTools), (V{"&Tesselor", "&Shiftwell", "&Starlume Configuration",
                                      "[&IBM Boot Manager Configuration]", "&Create Rescue Diskette"}));
  EXPECT_EQ(Captions(w->mnuHelp), (V{"&Contents", "&Index", "[&Language]", "-", "&About"}));
  EXPECT_EQ(w->MenuItem(C::kDiscardChanges)->ShortCut, scCtrl | 'D');
  // The hints of one command differ between the two menus: the pop-up's does not mention FAT.
  EXPECT_EQ(w->PopupItem(C::kClustAnalyzer)->Hint, "Change the cluster size on the selected partition");
  EXPECT_EQ(w->MenuItem(C::kClustAnalyzer)->Hint, "Change the cluster size on the selected FAT partition");
}

TEST(MainCommands, EachCapabilityFlagEnablesItsCommand) {
  using Flag = bool ui::TPartPanel::*;
  // Pointers to members let one loop set a single flag at a time. CanMove and CanResize share the
  // command kMoveResize, so either is enough to enable it. CanHide enables nothing here because
  // the hide item is worked out by HideItemFor.
  const std::vector<std::pair<Flag, std::vector<MainCommand>>> table = {
      {&ui::TPartPanel::CanCheck, {C::kCheck}},
      {&ui::TPartPanel::CanCheckNative, {C::kScanDisk}},
      {&ui::TPartPanel::CanCheckInfo, {C::kInfo}},
      {&ui::TPartPanel::CanConvertHPFS, {C::kCvtToHPFS}},
      {&ui::TPartPanel::CanConvertNTFS, {C::kCvtToNTFS}},
      {&ui::TPartPanel::CanConvertFAT32, {C::kCvtToFAT32}},
      {&ui::TPartPanel::CanConvertFAT, {C::kCvtToFAT}},
      {&ui::TPartPanel::CanCopy, {C::kCopy}},
      {&ui::TPartPanel::CanCreate, {C::kCreate}},
      {&ui::TPartPanel::CanDelete, {C::kDelete}},
      {&ui::TPartPanel::CanFormat, {C::kFormat}},
      {&ui::TPartPanel::CanMove, {C::kMoveResize}},
      {&ui::TPartPanel::CanResize, {C::kMoveResize}},
      {&ui::TPartPanel::CanResizeRoot, {C::kResizeRoot}},
      {&ui::TPartPanel::CanResizeCluster, {C::kClustAnalyzer}},
      {&ui::TPartPanel::CanRetestBadSects, {C::kBadSectRetest}},
      {&ui::TPartPanel::CanSetActive, {C::kSetActive}},
      {&ui::TPartPanel::CanSetLabel, {C::kLabel}},
      {&ui::TPartPanel::CanHide, {}},
      {&ui::TPartPanel::CanDeFrag, {}},
  };
  for (const auto& [flag, commands] : table) {
    // A fresh block for each row keeps the flags of earlier rows out, so the commands found
    // enabled come from the one flag set below.
    ui::TPartPanel block(nullptr);
    block.*flag = true;
    std::vector<MainCommand> enabled;
    for (const auto& [command, on] : ui::SelectionCommandStates(block))
      if (on) enabled.push_back(command);
    // The whole list is compared, so a flag that enables an additional command fails as well. The
    // number printed on failure is the expected command's, or kCount for a flag with none.
    EXPECT_EQ(enabled, commands) << static_cast<int>(commands.empty() ? C::kCount : commands[0]);
  }
}

TEST(MainCommands, HideItemServesHideThenUnhide) {
  // Hide wins when both flags are set. With neither set the item falls back to the hide command,
  // disabled and with a caption number of its own, 795.
  const struct {
    bool hide, unhide;
    MainCommand command;
    int mainCaption;
    bool enabled;
  } table[] = {{true, true, C::kHidePart, 798, true},
               {false, true, C::kUnhidePart, 788, true},
               {false, false, C::kHidePart, 795, false}};
  for (const auto& row : table) {
    ui::TPartPanel block(nullptr);
    block.CanHide = row.hide;
    block.CanUnhide = row.unhide;
    const ui::HideItem item = ui::HideItemFor(block);
    EXPECT_EQ(item.command, row.command);
    EXPECT_EQ(item.mainCaption, row.mainCaption);
    EXPECT_EQ(item.enabled, row.enabled);
  }
  EXPECT_EQ(ui::MessageText(798), "&Hide Partition...");
  EXPECT_EQ(ui::MessageText(788), "Unhi&de Partition...");
}

// The one hide item says in the status bar what it does for the block selected: hide a
// visible partition, unhide a hidden one.
TEST_F(MainWindow, TheHideItemsHintFollowsWhatItDoes) {
  // Partition type 16 (hexadecimal) is the hidden form of FAT16, which makes segment 1 the one
  // that can be unhidden.
  Make({kTwoVolumes[0], {8 * kC, 6 * kC, "HIDDEN", 10, "16"}});
  Open();
  ASSERT_TRUE(w->Started());
  // The hidden partition comes first, so the second case also shows that caption and hint change
  // back when a visible partition is selected.
  const struct {
    int segment;
    const char* caption;
    const char* hint;
  } cases[] = {{1, "Unhi&de Partition...", "Unhide the selected partition so the OS will see it"},
               {0, "&Hide Partition...", "Mark the selected partition as hidden so the OS will not see it"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    Select(c.segment);
    for (TMenuItem* item : {w->HideMenuItem(), w->HidePopupItem()}) {
      EXPECT_TRUE(item->Enabled());
      EXPECT_EQ(item->Caption(), c.caption);
      EXPECT_EQ(item->Hint, c.hint);
    }
  }
}

TEST_F(MainWindow, SelectedBlockEnablesMenuPopUpAndToolbarAlike) {
  // C: and D: FAT16, an empty extended partition, free space after it.
  Make({kTwoVolumes[0], kTwoVolumes[1], {14 * kC, 6 * kC, nullptr, 0, "5"}});
  Open();
  ASSERT_TRUE(w->Started());
  // The enabled commands are collected in this order and compared as a list, so the expected lists
  // in the cases have to follow it too.
  const std::vector<MainCommand> partitionCommands = {
      C::kMoveResize, C::kCreate,        C::kDelete,     C::kLabel,      C::kFormat,       C::kCopy,
      C::kCheck,      C::kInfo,          C::kScanDisk,   C::kCvtToFAT32, C::kCvtToHPFS,    C::kCvtToNTFS,
      C::kCvtToFAT,   C::kBadSectRetest, C::kResizeRoot, C::kSetActive,  C::kClustAnalyzer};
  const struct {
    const char* name;
    int segment;
    std::vector<MainCommand> enabled;
    bool hide;
  } cases[] = {{"FAT16 C:",
                0,
                {C::kMoveResize, C::kDelete, C::kLabel, C::kFormat, C::kCopy, C::kCheck, C::kInfo, C::kScanDisk,
                 C::kCvtToHPFS, C::kBadSectRetest, C::kResizeRoot, C::kSetActive, C::kClustAnalyzer},
                true},
               {"extended", 2, {C::kMoveResize, C::kDelete, C::kInfo}, false},
               {"free space", 4, {C::kCreate, C::kInfo}, false}};
  ASSERT_EQ(Lines().size(), 5u) << "C:, D:, the extended partition, the free space in it and after it";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Select(c.segment);
    EXPECT_EQ(w->Selection()->partition, c.segment);
    std::vector<MainCommand> enabled;
    for (MainCommand command : partitionCommands) {
      const bool on = w->MenuItem(command)->Enabled();
      if (on) enabled.push_back(command);
      EXPECT_EQ(w->PopupItem(command)->Enabled(), on) << static_cast<int>(command);
      // Not every command has a toolbar button; the lookup gives null for those, and then just the
      // two menus are compared.
      if (ui::TToolbarButton97* button = w->ToolButton(command)) {
        EXPECT_EQ(button->Enabled(), on) << static_cast<int>(command);
      }
    }
    EXPECT_EQ(enabled, c.enabled);
    // A sub-menu is enabled when at least one of its conversions is. FAT16 C: offers only the
    // conversion to HPFS here, which is enough; the extended partition and the free space offer
    // none.
    const bool convert = w->MenuItem(C::kCvtToFAT32)->Enabled() || w->MenuItem(C::kCvtToHPFS)->Enabled() ||
                         w->MenuItem(C::kCvtToNTFS)->Enabled() || w->MenuItem(C::kCvtToFAT)->Enabled();
    EXPECT_EQ(w->mnuConvert->Enabled(), convert) << "the sub-menu follows its items";
    EXPECT_EQ(w->popConvert->Enabled(), convert);
    // The hide item lives in this sub-menu but is not among the commands collected above, so its
    // expected state starts the sum.
    bool advanced = c.hide;
    for (MainCommand command : {C::kBadSectRetest, C::kResizeRoot, C::kSetActive, C::kClustAnalyzer})
      advanced = advanced || w->MenuItem(command)->Enabled();
    EXPECT_EQ(w->mnuAdvanced->Enabled(), advanced) << "the sub-menu follows its items";
    EXPECT_EQ(w->popAdvanced->Enabled(), advanced);
    EXPECT_FALSE(w->MenuItem(C::kChgDriveLetter)->Visible());
    EXPECT_EQ(w->HideMenuItem()->Enabled(), c.hide);
    EXPECT_EQ(w->HideMenuItem()->Caption(), "&Hide Partition...");
    EXPECT_FALSE(w->MenuItem(C::kIBMBMConf)->Visible()) << "no Boot Manager partition";
  }
  // Nothing pending: Apply and Discard are off everywhere, and Ctrl+A finds no enabled item.
  for (MainCommand command : {C::kApplyChanges, C::kDiscardChanges}) {
    EXPECT_FALSE(w->MenuItem(command)->Enabled());
    EXPECT_FALSE(w->ToolButton(command)->Enabled());
  }
  EXPECT_FALSE(w->WizardPicture(C::kApplyChanges)->Visible());
  // The lookup by shortcut finds the item even while it is disabled. It is DialogKey that then
  // leaves the key alone and returns false.
  EXPECT_EQ(w->MainMenu1->FindItem(scCtrl | 'A'), w->MenuItem(C::kApplyChanges));
  EXPECT_FALSE(w->DialogKey('A', ssCtrl));
  EXPECT_FALSE(w->DialogKey('D', ssCtrl));
}

TEST_F(MainWindow, DeleteAsksOkCancelOnlyForUnformattedAndExtended) {
  // Two cylinders stay free between the unformatted partition, which ends at cylinder 12, and the
  // extended one at 14. That gap is segment 2, so the extended partition is segment 3.
  Make({kTwoVolumes[0], {8 * kC, 4 * kC, nullptr, 0, "6"}, {14 * kC, 6 * kC, nullptr, 0, "5"}});
  Open();
  ASSERT_TRUE(w->Started());
  Asked();
  // Each case goes through another of the command's three items.
  const std::function<void()> menu = [&] { w->MenuItem(C::kDelete)->Click(); };
  const std::function<void()> popup = [&] { w->PopupItem(C::kDelete)->Click(); };
  const std::function<void()> toolbar = [&] { w->ToolButton(C::kDelete)->Click(); };
  const struct {
    const char* name;
    int segment;
    int answer;
    bool deleted;
    const std::function<void()>& click;
  } cases[] = {{"unformatted, Cancel", 1, IDCANCEL, false, menu},
               {"extended, OK", 3, IDOK, true, popup},
               {"unformatted, OK", 1, IDOK, true, toolbar}};
  // Makes sure that the segment is seen as unformatted, which is what sends Delete to the plain
  // OK/Cancel box instead of the delete dialog.
  ASSERT_EQ(w->Engine()->GetDrive(0)->GetPartition(1)->GetFileSystem()->GetType(), model::FST_NEW);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Lines().size();
    Select(c.segment);
    EXPECT_TRUE(w->MenuItem(C::kDelete)->Enabled());
    boxes.boxes->Answers = {c.answer};
    c.click();
    EXPECT_EQ(Asked(), std::vector<std::string>{Box(187, 188)});
    // A deletion shortens the list because the freed space joins the free space beside it.
    // Deleting the last volume before free space turns two rows into one; after Cancel the count
    // stays the same.
    EXPECT_EQ(Lines().size() < before, c.deleted);
  }
  // Three clicks leave two operations: the cancelled one added nothing.
  EXPECT_EQ(Pending(), 2);
  EXPECT_EQ(w->StatusBar1->Panels[1].Text, "2 operations pending");
  // A formatted partition goes through the delete dialog, where its label is typed: Cancel
  // keeps it, OK with the label deletes it; no box is asked either way.
  const struct {
    const char* name;
    const char* typed;
    bool deleted;
  } confirmations[] = {{"delete dialog, Cancel", nullptr, false}, {"delete dialog, label typed", "DATA", true}};
  for (const auto& c : confirmations) {
    SCOPED_TRACE(c.name);
    Select(0);
    ASSERT_TRUE(w->MenuItem(C::kDelete)->Enabled());
    const size_t before = Lines().size();
    bool shown = false;
    // Queued before the click, because the click does not return until the modal dialog has been
    // closed. Without this callback the test would hang in the dialog's loop.
    kvtest::Later([&] {
      auto* d = OpenDialog<ui::TdlgDelete>(w);
      shown = d != nullptr && d->Modal();
      if (d == nullptr) return;
      if (c.typed == nullptr) {
        d->btnCancel->Click();
        return;
      }
      // The typed text has to be the volume's own label; segment 0 was made with the label DATA.
      d->edtEnterCurLabel->SetText(c.typed);
      d->btnOK->Click();
    });
    w->MenuItem(C::kDelete)->Click();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(Asked().empty());
    EXPECT_EQ(Lines().size() < before, c.deleted);
    EXPECT_EQ(OpenDialog<ui::TdlgDelete>(w), nullptr) << "freed after use";
  }
}

TEST_F(MainWindow, CloseWithPendingEditsAnsweredNoOrCancel) {
  const struct {
    int answer;
    bool closes;
  } cases[] = {{IDNO, true}, {IDCANCEL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CommandMachine& m = Make(kTwoVolumes);
    Open();
    ASSERT_TRUE(w->Started());
    // Hashed after the start, which claims the preferences sector.
    const std::string before = kvtest::Sha256(m.image());
    DeleteInModel(1);
    ASSERT_EQ(Pending(), 1);
    Asked();
    boxes.boxes->Answers = {c.answer};
    // CloseQuery only answers whether the window may close. No lets it close and Cancel holds it,
    // and in both cases the edit is still pending afterwards, since neither answer applies or
    // discards it.
    EXPECT_EQ(w->CloseQuery(), c.closes);
    EXPECT_EQ(Asked(), std::vector<std::string>{Box(832, 831)});
    EXPECT_EQ(Pending(), 1);
    // The window is freed before the second hash, so that anything written while it shuts down
    // would show as a difference.
    Close();
    EXPECT_EQ(kvtest::Sha256(m.image()), before);
  }
}

TEST_F(MainWindow, CloseAnsweredYesAppliesThenAsksForTheRestart) {
  CommandMachine& m = Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  DeleteInModel(1);  // D: goes: its letter needs a restart
  Asked();
  // The answers are used in the order of the boxes: Yes to the pending edits, OK to the box that
  // follows the apply, Cancel to the restart question.
  boxes.boxes->Answers = {IDYES, IDOK, IDCANCEL};
  {
    // The apply runs inside CloseQuery, so the helper must be alive during that call to end the
    // progress dialog.
    OkWhenDone ok(w);
    EXPECT_FALSE(w->CloseQuery()) << "the restart question was cancelled";
  }
  EXPECT_EQ(Asked(), (std::vector<std::string>{Box(832, 831), Box(901, 853), Box(901, 889)}));
  // Cancelling the restart keeps the window open but does not undo the apply: the operation is
  // already on the disk.
  EXPECT_EQ(Pending(), 0);
  EXPECT_TRUE(w->Engine()->RestartNeeded());
  // Map, list and count follow the rebuilt model.
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(w->Selection()->partition, 0);
  EXPECT_EQ(w->StatusBar1->Panels[1].Text, "0 operations pending");
  // Every later close asks the restart question; OK restarts (not here: /NRB) and closes.
  boxes.boxes->Answers = {IDOK};
  EXPECT_TRUE(w->CloseQuery());
  EXPECT_EQ(Asked(), std::vector<std::string>{Box(901, 889)});
  // The engine has to let go of the image before sfdisk and the file checks read it. The table
  // then holds the one entry "63 128457 6", and the files of the first volume are unchanged.
  Close();
  EXPECT_EQ(m.Table(), std::to_string(63) + " " + std::to_string(8 * kC - 63) + " 6\n");
  m.ExpectKept(0, 63, 8 * kC - 63);
}

// Ctrl+A and Ctrl+D stand beside their items in the General menu, and work whichever control
// has the focus (the drive list's combo box has it at start and takes letters as keys).
TEST_F(MainWindow, ApplyAndDiscardShowTheirShortcutsAndTakeThemFromAnyControl) {
  Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  DeleteInModel(1);
  // The test looks at the real Qt widgets, so the window is shown and its events are handled
  // before they are searched.
  w->Show();
  Application->ProcessMessages();
  QWidget* window = platform::forms::qt::WidgetOf(w);
  ASSERT_NE(window, nullptr);
  auto* bar = window->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  std::vector<std::string> general;
  for (QAction* menu : bar->actions())
    if (menu->menu() != nullptr && menu->text() == "&General")
      for (QAction* item : menu->menu()->actions()) general.push_back(item->text().toStdString());
  // Qt shows the text after a tab in a menu item as its shortcut. Separators have an empty text,
  // and the hidden rescue diskette item is absent, so six entries remain of the seven designed.
  EXPECT_EQ(general, (std::vector<std::string>{"&Apply Changes\tCtrl+A", "&Discard Changes\tCtrl+D", "",
                                               "&Preferences...", "", "E&xit"}));

  QWidget* combo = platform::forms::qt::WidgetOf(w->DiskMap->cbxDrives);
  ASSERT_NE(combo, nullptr);
  boxes.boxes->Answers = {IDNO, IDNO};
  for (int key : {Qt::Key_A, Qt::Key_D}) {
    // With Ctrl held, a letter arrives with its control character as text: key - Key_A + 1 gives 1
    // for Ctrl+A and 4 for Ctrl+D. The event carries the same text as a real key press would.
    QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier, QString(QChar(key - Qt::Key_A + 1)));
    // Sent straight to the combo box, so the test does not depend on which control holds the
    // focus. The question is asked and answered No before the call returns.
    QApplication::sendEvent(combo, &press);
  }
  EXPECT_EQ(Asked(), (std::vector<std::string>{Box(761, 587), Box(758, 609)}));
  EXPECT_EQ(Pending(), 1);
}

TEST_F(MainWindow, ApplyAndDiscardAskFirst) {
  CommandMachine& m = Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  const std::vector<std::string> original = Lines();
  DeleteInModel(1);
  Select(1);
  Asked();
  // No changes nothing; Ctrl+D and Ctrl+A work while something is pending.
  boxes.boxes->Answers = {IDNO, IDNO};
  // True means that the key was taken. The same call returns false while nothing is pending, as
  // the items are disabled then.
  EXPECT_TRUE(w->DialogKey('D', ssCtrl));
  EXPECT_TRUE(w->DialogKey('A', ssCtrl));
  EXPECT_EQ(Asked(), (std::vector<std::string>{Box(758, 609), Box(761, 587)}));
  EXPECT_EQ(Pending(), 1);
  // Answering No leaves the selection on segment 1, whereas the discard and the apply below move
  // it to segment 0.
  EXPECT_EQ(w->Selection()->partition, 1);
  // Discard rescans and selects the first segment.
  boxes.boxes->Answers = {IDYES};
  w->MenuItem(C::kDiscardChanges)->Click();
  EXPECT_EQ(Pending(), 0);
  EXPECT_EQ(Lines(), original);
  EXPECT_EQ(w->Selection()->partition, 0);
  EXPECT_FALSE(w->MenuItem(C::kApplyChanges)->Enabled());
  // Apply writes the edit and shows the model read again.
  DeleteInModel(1);
  boxes.boxes->Answers = {IDYES};
  {
    // Needed for the apply alone: discarding asks its question but opens no progress dialog to be
    // ended.
    OkWhenDone ok(w);
    w->MenuItem(C::kApplyChanges)->Click();
  }
  EXPECT_EQ(Pending(), 0);
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(w->Selection()->partition, 0);
  EXPECT_TRUE(w->DiskMap->FindBlock(0)->IsSelected());
  Close();
  // Checked once the window is closed: sfdisk sees just the first partition, and an empty result
  // from the file system check means that it found nothing to report in the volume that was kept.
  EXPECT_EQ(m.Table(), std::to_string(63) + " " + std::to_string(8 * kC - 63) + " 6\n");
  EXPECT_EQ(m.Fsck(63, 8 * kC - 63), "");
}

// An apply that fails before it writes anything (the batch file's folder is gone) keeps the
// edits and says which file and why; one that fails once the batch runs (the disk refuses the
// table's sector) drops them, as the disks may have changed, and says so.
TEST_F(MainWindow, AFailedApplyKeepsItsEditsOnlyWhenNothingWasWritten) {
  const struct {
    const char* name;
    std::function<void()> fail;
    int pending;           // edits left
    // Two rows, C: and free space, mean that the deletion is still in the model. Three mean that
    // the edits were dropped and D: is back from the disk.
    size_t lines;          // rows of the partition list
    const char* lastBox;   // in the last box asked
  } cases[] = {
      {"the batch file cannot be made",
       [] {
         // Drive W: is a folder of the host, so removing its directory there makes the creation of
         // the batch file fail before the disk is touched.
         for (const platform::DriveBinding& d : platform::CurrentMachine().drives)
           if (d.letter == 'W') std::filesystem::remove_all(d.hostFolder + "/WINDOWS/SYSTEM");
       },
       1, 2, "W:\\WINDOWS\\SYSTEM\\KV_QJ40.KVB: The system cannot find the path specified."},
      {"the disk refuses the table",
       [] { platform::DiskDriver::Instance().Unit(0)->Faults().badWrite[0] = platform::kErrorWriteFault; }, 0, 3,
       "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(kTwoVolumes);
    Open();
    ASSERT_TRUE(w->Started());
    DeleteInModel(1);
    // The fault comes after the start and the edit, both of which need a working machine, so that
    // the apply is the first to meet it.
    c.fail();
    Asked();
    boxes.boxes->Answers = {IDYES};
    bool applied = true;
    {
      OkWhenDone ok(w);
      applied = w->ApplyPending();
    }
    EXPECT_FALSE(applied);
    EXPECT_EQ(Pending(), c.pending);
    EXPECT_EQ(Lines().size(), c.lines);
    const std::vector<std::string> asked = Asked();
    ASSERT_FALSE(asked.empty());
    // Just a part of the last box is looked for: the batch file's path with its reason in one
    // case, the word telling that the edits were dropped in the other.
    EXPECT_NE(asked.back().find(c.lastBox), std::string::npos) << asked.back();
    Close();
  }
}

TEST_F(MainWindow, ReadOnlyFirstDiskIsToldOnceAfterStart) {
  Make(kTwoVolumes);
  // The preferences mark disk 0 read-only (written by an engine of its own, then stopped).
  machine->Start();
  // The mark is kept on the disk, so it has to be written and the engine stopped before the
  // window's own engine reads it.
  machine->engine().GetPreferences()->SetDriveReadOnly(0, true);
  ASSERT_EQ(machine->engine().GetPreferences()->Write(), KV_OK);
  machine->Stop();
  Open();
  ASSERT_TRUE(w->Started());
  EXPECT_TRUE(w->tmrInitMsg->Enabled());
  EXPECT_EQ(w->tmrInitMsg->Interval(), 1500u);
  Asked();
  // Waits up to 400 * 10 ms = 4 seconds, well past the timer's 1500 ms, and stops at the first
  // box. Asked() has emptied the list just before, so an older box cannot end the wait.
  for (int i = 0; i < 400 && boxes.boxes->Requests.empty(); ++i) {
    Application->ProcessMessages();
    usleep(10000);
  }
  EXPECT_EQ(Asked(), std::vector<std::string>{Box(856, 855)});
  // The timer stops with the notice; left running it would repeat the notice at its next interval.
  EXPECT_FALSE(w->tmrInitMsg->Enabled());
}

// A wizard opened before the notice's time: the notice does not come over the wizard, but
// once the wizard is gone.
TEST_F(MainWindow, TheReadOnlyNoticeWaitsForAWizardOpenedBeforeIt) {
  Make(kTwoVolumes);
  machine->Start();
  machine->engine().GetPreferences()->SetDriveReadOnly(0, true);
  ASSERT_EQ(machine->engine().GetPreferences()->Write(), KV_OK);
  machine->Stop();
  Open();
  ASSERT_TRUE(w->Started());
  ASSERT_TRUE(w->tmrInitMsg->Enabled());
  Asked();
  std::vector<std::string> overTheWizard;
  bool shown = false;
  kvtest::Later([&] {
    auto* wizard = OpenDialog<ui::TfrmCreate>(w);
    shown = wizard != nullptr && wizard->Modal();
    // The notice's time comes while the wizard is open.
    w->tmrInitMsg->OnTimer(w->tmrInitMsg);
    overTheWizard = Asked();
    if (wizard != nullptr) wizard->btnCancel->Click();
  });
  w->MenuItem(C::kWizCreate)->Click();
  EXPECT_TRUE(shown);
  EXPECT_EQ(overTheWizard, std::vector<std::string>{});
  // The handler must have left the notice due when it met the wizard, so the timer brings it now,
  // within the same 4 seconds.
  for (int i = 0; i < 400 && boxes.boxes->Requests.empty(); ++i) {
    Application->ProcessMessages();
    usleep(10000);
  }
  EXPECT_EQ(Asked(), std::vector<std::string>{Box(856, 855)});
  EXPECT_FALSE(w->tmrInitMsg->Enabled());
}

TEST_F(MainWindow, NeverSmallerThanItsMinimumAndTheSplashGoesAtFirstShow) {
  Make(kTwoVolumes);
  // The global is set before the window opens, as in a normal start. The window's first show takes
  // the splash down and sets the global to null.
  ui::g_pSplash = NewForm<ui::TdlgSplash>(nullptr);
  EXPECT_FALSE(ui::g_pSplash->imgSplash2->Visible());
  EXPECT_EQ(ui::g_pSplash->imgSplash->Picture.Width(), 522);
  Open();
  ASSERT_TRUE(w->Started());
  EXPECT_EQ(w->StatusBar1->Panels[0].Width, w->Width() - 265);
  // A size under the minimum is raised to it in both directions, while 800 by 600 is taken as
  // given. The first status panel follows the width less 265 for the rest of the bar: 800 - 265 =
  // 535.
  w->SetBounds(0, 0, 100, 100);
  EXPECT_EQ(w->Width(), TdlgMain::kMinTrackWidth);
  EXPECT_EQ(w->Height(), TdlgMain::kMinTrackHeight);
  w->SetBounds(0, 0, 800, 600);
  EXPECT_EQ(w->Width(), 800);
  EXPECT_EQ(w->StatusBar1->Panels[0].Width, 800 - 265);
  w->Show();
  EXPECT_EQ(ui::g_pSplash, nullptr);
  // A second show finds no splash left, and the null pointer must do no harm.
  w->Hide();
  w->Show();
  EXPECT_EQ(ui::g_pSplash, nullptr);
}

TEST_F(MainWindow, ACloseDuringAnApplyWaitsForItsEnd) {
  // An unformatted partition without a letter: its deletion needs no restart.
  Make({kTwoVolumes[0], {8 * kC, 4 * kC, nullptr, 0, "6"}});
  Open();
  ASSERT_TRUE(w->Started());
  DeleteInModel(1);
  bool closed = false;
  w->OnClose = [&](TObject*, TCloseAction&) { closed = true; };
  // Empty until the queued close has run, so the check below tells a close that was refused from
  // one that was never tried.
  std::optional<bool> closeDuringApply;
  // Queued before the apply starts, so it runs in the event loop of the progress dialog, in the
  // middle of the batch.
  kvtest::Later([&] { closeDuringApply = w->CloseQuery(); });
  boxes.boxes->Answers = {IDYES};
  {
    OkWhenDone ok(w);
    EXPECT_TRUE(w->ApplyPending());
  }
  EXPECT_EQ(closeDuringApply, std::optional<bool>(false)) << "refused while the batch ran";
  EXPECT_FALSE(closed);
  // The refused close is remembered and carried out through the event loop, which is why OnClose
  // has not been called until the messages are processed.
  Application->ProcessMessages();
  EXPECT_TRUE(closed) << "the close came once the apply had ended";
  EXPECT_EQ(Pending(), 0);
}

TEST_F(MainWindow, CheckRunsInTheCheckDialogAndLeavesTheMapAlone) {
  CommandMachine& m = Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  Select(0);
  ASSERT_TRUE(w->ToolButton(C::kCheck)->Enabled());
  // The address of the block serves as a mark: rebuilding the map makes new blocks, so an
  // unchanged pointer shows that the map was left alone.
  ui::TPartPanel* block = w->DiskMap->FindBlock(0);
  const std::string before = kvtest::Sha256(m.image());
  std::vector<std::string> rows;
  // Queues itself until the last row of the dialog is message 57, which ends the check, then
  // copies the rows and closes the dialog. It is captured by reference and stays valid because the
  // click below returns only after the dialog has closed.
  std::function<void()> closeWhenDone = [&] {
    ui::TdlgChkProg* d = w->MainBridge()->Port().OpenCheckDialog();
    const int n = d != nullptr ? d->lbxErrs->Items.Count() : 0;
    if (n > 0 && d->lbxErrs->Items.Get(n - 1) == ui::MessageText(57)) {
      for (int i = 0; i < n; ++i) rows.push_back(d->lbxErrs->Items.Get(i));
      d->btnCancel->Click();
      return;
    }
    kvtest::Later(closeWhenDone);
  };
  kvtest::Later(closeWhenDone);
  w->MenuItem(C::kCheck)->Click();
  EXPECT_EQ(rows, std::vector<std::string>{ui::MessageText(57)}) << "a clean volume";
  EXPECT_EQ(w->MainBridge()->Port().OpenCheckDialog(), nullptr);
  // The check works through a bridge of its own while it runs; if the main one were not put back,
  // later commands of the window would not reach it.
  EXPECT_EQ(kvInstalledUiBridge(), &w->MainBridge()->Bridge()) << "the main bridge is back";
  EXPECT_EQ(w->DiskMap->FindBlock(0), block) << "the map was not rebuilt";
  EXPECT_EQ(Pending(), 0);
  Close();
  EXPECT_EQ(kvtest::Sha256(m.image()), before);
}

TEST_F(MainWindow, ResizeOpensTheFatDialogAndOnlyItsOkRefreshesTheMap) {
  CommandMachine& m = Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  Select(1);
  // Taken once before both cases. After Cancel the block is still the same one, so the pointer
  // remains good for the comparison after OK.
  ui::TPartPanel* block = w->DiskMap->FindBlock(1);
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"Cancel", false}, {"OK", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool seen = false;
    kvtest::Later([&] {
      auto* d = OpenDialog<ui::TdlgMoveResizeFAT>(w);
      seen = d != nullptr && d->Modal();
      if (d == nullptr) return;
      if (!c.ok) {
        d->btnCancel->Click();
        return;
      }
      // The size is changed in the command, not in the edit fields, so UpdateFromCommand has to
      // bring the dialog in line before OK is pressed.
      d->Command()->SetSizeMB(d->Command()->GetSizeMB() - 10.0);
      d->UpdateFromCommand(true);
      d->btnOK->Click();
    });
    w->MenuItem(C::kMoveResize)->Click();
    EXPECT_TRUE(seen);
    EXPECT_EQ(OpenDialog<ui::TdlgMoveResizeFAT>(w), nullptr) << "freed after use";
    EXPECT_EQ(Pending(), c.ok ? 1 : 0);
    EXPECT_EQ(w->DiskMap->FindBlock(1) == block, !c.ok) << "the map is rebuilt after OK only";
    EXPECT_EQ(Application->ScreenCursor(), crDefault);
  }
  EXPECT_EQ(Lines().size(), 3u);
  // The resize is pending in the model while the image still holds the old volume, so the files
  // read at its old start, cylinder 8, equal those first put there.
  EXPECT_EQ(m.Files(8 * kC), m.MadeFiles(1)) << "nothing is written before Apply";
}

// Ends the open dialog of class D with `result`; false when none is open or it is not modal.
template <class D>
std::function<bool(TModalResult)> EndDialog(TdlgMain* w) {
  // Returns a function, so that the table of cases can hold dialogs of different classes in one
  // column. Setting the modal result ends the dialog's loop as a button would, without knowing its
  // controls.
  return [w](TModalResult result) {
    auto* d = OpenDialog<D>(w);
    if (d == nullptr || !d->Modal()) return false;
    d->SetModalResult(result);
    return true;
  };
}

TEST_F(MainWindow, EachDialogItemOpensItsDialogAndTheReportNeverRebuildsTheMap) {
  Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  // The create dialog ended with OK comes last: it rebuilds the map and uses up the free space of
  // segment 2, which the cases before it count on.
  const struct {
    const char* name;
    MainCommand command;
    int segment;
    std::function<bool(TModalResult)> end;
    TModalResult result;
    bool rebuilt;
  } cases[] = {
      {"create, Cancel", C::kCreate, 2, EndDialog<ui::TdlgCreatePart>(w), mrCancel, false},
      {"copy, Cancel", C::kCopy, 0, EndDialog<ui::TdlgCopy>(w), mrCancel, false},
      {"convert, Cancel", C::kCvtToHPFS, 0, EndDialog<ui::TdlgConvert>(w), mrCancel, false},
      {"information, closed", C::kInfo, 0, EndDialog<ui::TdlgInfo>(w), mrOk, false},
      {"create, OK", C::kCreate, 2, EndDialog<ui::TdlgCreatePart>(w), mrOk, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Select(c.segment);
    ASSERT_TRUE(w->MenuItem(c.command)->Enabled());
    ui::TPartPanel* block = w->DiskMap->FindBlock(c.segment);
    bool ended = false;
    // An `ended` that stays false means that the dialog was not found or was not modal.
    kvtest::Later([&] { ended = c.end(c.result); });
    w->MenuItem(c.command)->Click();
    EXPECT_TRUE(ended) << "its dialog was shown modally";
    EXPECT_EQ(w->DiskMap->FindBlock(c.segment) != block, c.rebuilt);
    EXPECT_EQ(Application->ScreenCursor(), crDefault);
  }
}

// Each wizard opened modally over the main window on its first page, then cancelled.
template <class W>
std::function<bool(ui::TdlgMain*)> CancelWizard() {
  // Cancels the wizard even when it is on the wrong page, so that a failed check does not leave
  // the test waiting in the modal loop. The page is judged before the click.
  return [](ui::TdlgMain* w) {
    auto* wizard = OpenDialog<W>(w);
    const bool shown = wizard != nullptr && wizard->Modal() && wizard->CurrentTag() == 0;
    if (wizard != nullptr) wizard->btnCancel->Click();
    return shown;
  };
}

TEST_F(MainWindow, TheWizardsMenuAndBarStartEveryWizardAndAlwaysRefresh) {
  Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  // `gone` checks that the wizard was freed and, for those that have a Current(), that this no
  // longer points to it. The analyze wizard is checked by the component search alone.
  const struct {
    MainCommand command;
    std::function<bool(ui::TdlgMain*)> cancel;
    std::function<bool(ui::TdlgMain*)> gone;
  } wizards[] = {
      {C::kWizCreate, CancelWizard<ui::TfrmCreate>(),
       [](ui::TdlgMain* m) { return OpenDialog<ui::TfrmCreate>(m) == nullptr && ui::TfrmCreate::Current() == nullptr; }},
      {C::kWizRebalance, CancelWizard<ui::TfrmRebalance>(),
       [](ui::TdlgMain* m) {
         return OpenDialog<ui::TfrmRebalance>(m) == nullptr && ui::TfrmRebalance::Current() == nullptr;
       }},
      {C::kWizPrepare, CancelWizard<ui::TfrmNewOS>(),
       [](ui::TdlgMain* m) { return OpenDialog<ui::TfrmNewOS>(m) == nullptr && ui::TfrmNewOS::Current() == nullptr; }},
      {C::kWizAnalyze, CancelWizard<ui::TfrmAnalyze>(),
       [](ui::TdlgMain* m) { return OpenDialog<ui::TfrmAnalyze>(m) == nullptr; }},
      {C::kWizReclaim, CancelWizard<ui::TfrmReclaim>(),
       [](ui::TdlgMain* m) { return OpenDialog<ui::TfrmReclaim>(m) == nullptr && ui::TfrmReclaim::Current() == nullptr; }},
  };
  for (const auto& wizard : wizards) {
    const MainCommand c = wizard.command;
    SCOPED_TRACE(static_cast<int>(c));
    // Three ways to start the same wizard: the menu item, the picture on the bar and the text
    // beside it. With five wizards this makes 15 runs.
    const std::function<void()> starts[] = {[&] { w->MenuItem(c)->Click(); }, [&] { w->WizardPicture(c)->Click(); },
                                            [&] { w->WizardText(c)->Click(); }};
    for (const auto& start : starts) {
      EXPECT_TRUE(w->MenuItem(c)->Enabled());
      EXPECT_TRUE(w->WizardPicture(c)->Enabled());
      // Fetched anew for each start, because the former wizard's end has replaced the blocks
      // although it was cancelled.
      ui::TPartPanel* block = w->DiskMap->FindBlock(0);
      bool shown = false;
      kvtest::Later([&] { shown = wizard.cancel(w); });
      start();
      EXPECT_TRUE(shown) << "the wizard was shown modally";
      EXPECT_NE(w->DiskMap->FindBlock(0), block) << "the map is refreshed after a wizard whatever its end";
      EXPECT_TRUE(wizard.gone(w));
      EXPECT_EQ(Application->ScreenCursor(), crDefault);
    }
  }
}

TEST_F(MainWindow, ADialogThatCannotBeSetUpShowsItsError) {
  Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  Asked();
  // No segment has the number 99, so setting up the command fails. The dialog is run directly,
  // since a click on the map could not select such a segment.
  w->Selection()->partition = 99;
  w->RunDialog<ui::TdlgMoveResize>();
  const std::vector<std::string> asked = Asked();
  ASSERT_EQ(asked.size(), 1u);
  // rfind with position 0 tests just the beginning, so the rest of the message is free to vary.
  // The first "Error" is the box's caption.
  EXPECT_EQ(asked[0].rfind("Error: Error #1", 0), 0u) << asked[0];
  EXPECT_EQ(OpenDialog<ui::TdlgMoveResize>(w), nullptr);
  // The Boot Manager forms without a Boot Manager on the disks (their item is hidden then).
  EXPECT_FALSE(w->MenuItem(C::kIBMBMConf)->Visible());
  // The handler is called by hand because its menu item is hidden. It has to report the missing
  // Boot Manager itself and not rely on being out of reach.
  w->mnuIBMBMConfClick(nullptr);
  const std::vector<std::string> bm = Asked();
  ASSERT_EQ(bm.size(), 1u);
  EXPECT_EQ(bm[0].rfind("Error: Error #729", 0), 0u) << bm[0];
}

TEST_F(MainWindow, ShiftCtrlOnTheStripShowsTheCreditsItemWhichOpensTheCredits) {
  Make(kTwoVolumes);
  Open();
  ASSERT_TRUE(w->Started());
  Asked();
  TPanel* strip = w->DiskMap->pnlDiskMapStrip;
  // Neither key, Shift alone and Ctrl alone leave the item hidden and ask nothing; both have to be
  // held with the left button.
  for (unsigned shift : {unsigned{ssNone}, unsigned{ssShift}, unsigned{ssCtrl}}) {
    strip->OnMouseDown(strip, TMouseButton::mbLeft, shift | ssLeft, 5, 5);
    EXPECT_FALSE(w->mnuCredits->Visible()) << shift;
  }
  EXPECT_TRUE(Asked().empty());
  strip->OnMouseDown(strip, TMouseButton::mbLeft, ssShift | ssCtrl | ssLeft, 5, 5);
  EXPECT_TRUE(w->mnuCredits->Visible());
  // Read from the requests themselves because Asked() returns the texts without the flags that
  // hold the icon.
  ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
  EXPECT_EQ(boxes.boxes->Requests[0].flags & MB_ICONEXCLAMATION, unsigned{MB_ICONEXCLAMATION});
  Asked();
  bool shown = false;
  kvtest::Later([&] {
    // The credits belong to the application and not to the main window, so OpenDialog, which
    // searches the window's components, would not find them.
    for (TComponent* c : Application->Components())
      if (auto* d = dynamic_cast<ui::TdlgCredits*>(c)) {
        shown = d->Modal();
        d->btnClose->Click();
      }
  });
  w->mnuCredits->Click();
  EXPECT_TRUE(shown) << "the credits are shown modally, owned by the application";
  for (TComponent* c : Application->Components()) EXPECT_EQ(dynamic_cast<ui::TdlgCredits*>(c), nullptr);
}

TEST_F(MainWindow, ALowScreenTakesTheWindowTenPixelsShorter) {
  Make(kTwoVolumes);
  // The window takes its height from the work area while it is made, so the override is set before
  // Open. It is lifted right after, before an assertion can leave the test, so that other tests
  // see the real screen. The expected height is 480 - 10 = 470.
  SetWorkAreaOverride(Rect(0, 0, 800, 480));
  Open();
  SetWorkAreaOverride(std::nullopt);
  ASSERT_TRUE(w->Started());
  EXPECT_EQ(w->Height(), 470);
}

// With KV_MAIN_PNG_DIR set, the main window with a pending edit and the splash form are
// written there as main.png and splash.png (the Xvfb run keeps them for a person to see).
TEST_F(MainWindow, Picture) {
  // Without the variable the test is skipped rather than failed, as its result is a picture to
  // look at.
  const char* folder = std::getenv("KV_MAIN_PNG_DIR");
  if (folder == nullptr) GTEST_SKIP() << "KV_MAIN_PNG_DIR not set";
  auto* splash = NewForm<ui::TdlgSplash>(nullptr);
  EXPECT_TRUE(RenderToPng(splash, std::string(folder) + "/splash.png"));
  splash->Free();
  Make({kTwoVolumes[0], kTwoVolumes[1], {14 * kC, 6 * kC, nullptr, 0, "5"}});
  Open();
  ASSERT_TRUE(w->Started());
  w->Show();
  // Segment 2 is the empty extended partition; deleting it gives the picture a pending operation
  // while both volumes stay on the map.
  DeleteInModel(2);
  Select(1);
  // Lets the window handle its outstanding events after the changes before it is drawn to the
  // file.
  Application->ProcessMessages();
  ASSERT_TRUE(RenderToPng(w, std::string(folder) + "/main.png"));
}

}  // namespace

}  // namespace dlg_main_test
