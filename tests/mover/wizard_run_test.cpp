// The mover's wizard end to end on the machine of the file database's move test: the module
// registered, its workers calling back through the GUI thread's apartment, message boxes
// answered by script.  The tool's shortcut is picked on page 1, scanned on page 2, moved to
// D:\DEST from page 3 and shown on page 5; the machine is then checked as the module's own
// test checks it.  Then the dry run, the refusals of pages 1 and 3, and the failures.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <cstdlib>

#include "tests/forms/mnemonic_check.h"
#include "tests/kvutil/tool_machine.h"
#include "mover/action_list_dialog.h"
#include "mover/drive_select.h"
#include "mover/mover_app.h"
#include "mover/pages.h"
#include "mover/scanned_drives.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yole.h"
#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"
#include "mover_fixture.h"
#include "platform/logical_drives.h"

// This file's names stay its own when test files are compiled together.
namespace wizard_run_test {

namespace {

namespace pf = platform::forms;
namespace fs = std::filesystem;
using mover::MoverWizard;
using utility::YLoadString;

constexpr char kShortcut[] = "C:\\WINDOWS\\Start Menu\\Programs\\Tool.lnk";
enum PageIndex { kSelect, kScan, kDestination, kPerform, kResults };

// The database as the wizard sees it: the module's object, with the references counted and
// a move that can be made to fail before it starts.
class CountingDatabase final : public kvutil::IKVFileDataBase {
 public:
  explicit CountingDatabase(kvutil::IKVFileDataBase* inner) : inner_(inner) {}
  com::HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    *object = nullptr;
    if (!(iid == com::IID_IUnknown) && !(iid == kvutil::IID_IKVFileDataBase)) return com::E_NOINTERFACE;
    *object = static_cast<kvutil::IKVFileDataBase*>(this);
    AddRef();
    return com::S_OK;
  }
  com::ULONG AddRef() override {
    ++addRefs;
    return ++refs;
  }
  com::ULONG Release() override {
    ++releases;
    const com::ULONG left = --refs;
    if (left == 0) {
      inner_->Release();
      delete this;
    }
    return left;
  }
  com::HRESULT GetTypeInfoCount(uint32_t* c) override { return inner_->GetTypeInfoCount(c); }
  com::HRESULT GetTypeInfo(uint32_t i, uint32_t l, void** t) override { return inner_->GetTypeInfo(i, l, t); }
  com::HRESULT GetIDsOfNames(const com::IID& i, com::OLECHAR** n, uint32_t c, uint32_t l, com::LONG* d) override {
    return inner_->GetIDsOfNames(i, n, c, l, d);
  }
  com::HRESULT Invoke(com::LONG id, const com::IID& i, uint32_t l, uint16_t f, void* p, void* r, void* e,
                      uint32_t* a) override {
    return inner_->Invoke(id, i, l, f, p, r, e, a);
  }
  com::HRESULT InitNew() override { return inner_->InitNew(); }
  com::HRESULT Update(com::Cookie cookie, kvutil::IKVFileDataBaseSite* site) override {
    ++operations;
    return inner_->Update(cookie, site);
  }
  com::HRESULT ScanForMove(com::Cookie cookie, kvutil::IKVFileDataBaseSite* site, char** paths, com::LONG count,
                           kvutil::IKVActionList* actions) override {
    ++operations;
    scanned.assign(paths, paths + count);
    return inner_->ScanForMove(cookie, site, paths, count, actions);
  }
  com::HRESULT PerformMoveActions(com::Cookie cookie, kvutil::IKVFileDataBaseSite* site, com::LONG doIt, char* base,
                                  kvutil::IKVActionList* actions, kvutil::IKVActionList* results) override {
    ++operations;
    doIts.push_back(doIt);
    if (failPerform) return com::E_FAIL;
    return inner_->PerformMoveActions(cookie, site, doIt, base, actions, results);
  }

  std::atomic<com::ULONG> refs{1};
  int addRefs = 0, releases = 0, operations = 0;
  bool failPerform = false;
  std::vector<std::string> scanned;
  std::vector<com::LONG> doIts;

 private:
  kvutil::IKVFileDataBase* inner_;
};

class WizardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(kvtest::BuildToolMachine(machine_));
    // E: is a removable drive that is not ready (its folder is missing); F: a fixed drive.
    fs::create_directories(machine_.Host("drive_f"));
    machine_.machine().drives.push_back({'E', machine_.Host("drive_e"), platform::DriveType::Removable});
    machine_.machine().drives.push_back({'F', machine_.Host("drive_f"), platform::DriveType::Fixed});
    machine_.Install();
    ASSERT_TRUE(utility::YOleInitialize());
    kvutil::IKVFileDataBase* inner = nullptr;
    ASSERT_EQ(com::CoCreateInstance(kvutil::CLSID_KVFileDataBase, nullptr, com::CLSCTX_INPROC,
                                    kvutil::IID_IKVFileDataBase, reinterpret_cast<void**>(&inner)),
              com::S_OK);
    ASSERT_EQ(inner->InitNew(), com::S_OK);
    database_ = new CountingDatabase(inner);
  }
  void TearDown() override {
    if (wizard_) wizard_->Free();
    if (database_) {
      // Every operation took one reference and gave it back.
      EXPECT_EQ(database_->addRefs, database_->operations);
      EXPECT_EQ(database_->releases, database_->addRefs);
      EXPECT_EQ(database_->Release(), 0u);
    }
    EXPECT_EQ(mover::MoverPageCallback::OffThreadCalls(), 0);
    platform::SetDriveFreeBytes('D', std::nullopt);
    SetMoveFault(nullptr, nullptr);
    utility::YOleUninitialize();
    com::CoFreeUnusedLibraries();
  }

  // Starts the wizard on page 1 once the database's update is done.
  void Start(bool dryRun = false) {
    mover::ScannedDrivesSetting setting;
    setting.Load();
    wizard_ = new MoverWizard(database_, setting.Get(), res::kStrTitle, dryRun, nullptr, 0);
    wizard_->AfterConstruction();
    ASSERT_TRUE(wizard_->Create());
    wizard_->Show();
    ASSERT_TRUE(movertest::PumpUntil([&] { return !wizard_->Updating(); }));
  }
  int Shown() const { return wizard_->GetActiveIndex(); }
  int Step() const { return wizard_->ChalkBoard()->CurrentStep(); }
  template <class P>
  P* Page(int index) const {
    return dynamic_cast<P*>(wizard_->GetPage(index));
  }
  // Waits until the page is shown and no operation runs.
  bool WaitFor(int page) {
    return movertest::PumpUntil([&] { return Shown() == page && wizard_->State() == 0 && !wizard_->Updating(); });
  }
  // The item of a path in a tree, listing folders on the way down.
  static utility::YTreeItem* Find(utility::YNameSpaceTreeCtrl* tree, const std::string& path) {
    for (int round = 0; round < 32; ++round) {
      bool listed = false;
      for (utility::YTreeItem* item : tree->AllItems()) {
        const std::string own = utility::YNameSpaceTreeCtrl::GetPathName(item);
        if (own == path) return item;
        if (!own.empty() && !item->expanded && path.rfind(own + (own.back() == '\\' ? "" : "\\"), 0) == 0) {
          tree->Expand(item, true);
          listed = true;
        }
      }
      if (!listed) break;
    }
    return nullptr;
  }
  // Page 1: picks the item of `path` and presses Next (page 2 then starts the scan).
  void StartScan(const std::string& path = kShortcut) {
    auto* select = Page<mover::YSelectApplication>(kSelect);
    utility::YTreeItem* item = Find(select->Tree(), path);
    ASSERT_NE(item, nullptr) << path;
    select->Tree()->SelectItem(item);
    ASSERT_TRUE(wizard_->btnNext->Enabled());
    wizard_->btnNext->Click();
    ASSERT_EQ(Shown(), kScan);
  }
  // StartScan, then waits for the scan's end.
  void Scan(const std::string& path = kShortcut) {
    ASSERT_NO_FATAL_FAILURE(StartScan(path));
    ASSERT_TRUE(movertest::PumpUntil([&] { return wizard_->State() == 0 && Shown() != kScan; }));
  }
  // Page 3: types the destination and presses Move.
  void MoveTo(const std::string& destination) {
    Page<mover::YPreOperationSummarizeMove>(kDestination)->DestinationEdit()->UserChangedText(destination);
    wizard_->btnNext->Click();
  }
  void SetMoveFault(const char* operation, const char* part) {
    void* function = nullptr;
    if (com::SUCCEEDED(com::CoLoadModuleExport(kvtest::kModuleWindowsPath, "KvTestSetMoveFault", &function))) {
      reinterpret_cast<void (*)(const char*, const char*)>(function)(operation, part);
    }
  }
  // The rows of the viewer that a Details button opens.
  std::vector<std::string> ViewerRows(pf::TButton* details, const char* shot = nullptr) {
    std::vector<std::string> rows;
    movertest::FormPlayer::Install({[&](pf::TForm& form) {
      auto& viewer = dynamic_cast<mover::ActionListDialog&>(form);
      for (int row = 0; row < viewer.List()->GetItemCount(); ++row) rows.push_back(viewer.List()->GetItemText(row));
      if (shot) Shoot(&form, shot);
      form.SetModalResult(pf::mrOk);
    }});
    details->Click();
    movertest::FormPlayer::Remove();
    return rows;
  }
  static std::vector<kvutil::_tagAction> Actions(kvutil::IKVActionList* list, bool newestFirst) {
    std::vector<kvutil::_tagAction> actions;
    com::ULONG position = 0;
    if (newestFirst) list->GetFirstActionPosition(&position);
    else list->GetLastActionPosition(&position);
    while (position) {
      kvutil::_tagAction action{};
      list->GetAction(position, &action);
      actions.push_back(action);
      if ((newestFirst ? list->GetNextActionPosition(&position) : list->GetPrevActionPosition(&position)) != com::S_OK) {
        break;
      }
    }
    return actions;
  }
  // A PNG of a window for a person to look at, when KV_MOVER_SHOTS names a folder.
  static void Shoot(pf::TControl* window, const char* name) {
    if (const char* folder = std::getenv("KV_MOVER_SHOTS")) {
      EXPECT_TRUE(pf::RenderToPng(window, std::string(folder) + "/" + name + ".png")) << name;
    }
  }

  kvtest::TestMachine machine_;
  movertest::ScriptedBoxes boxes_;
  CountingDatabase* database_ = nullptr;
  MoverWizard* wizard_ = nullptr;
};

TEST_F(WizardRun, TheToolMovesWithEveryReference) {
  const std::string apple = kvtest::Manifest(machine_, "drive_c/APPLE");
  const std::string untouched = kvtest::Manifest(machine_, "drive_c/APPS/TOOL", "TOOL.INI");
  Start();
  std::vector<int> steps{Step()};
  Shoot(wizard_, "page1");
  auto* select = Page<mover::YSelectApplication>(kSelect);
  EXPECT_EQ(mover::TheApp().HelpContext(), mover::kHelpSelectApplication);
  // The tree's headings: the places to look, with the Start Menu and the desktop, and the
  // scanned drives.
  ASSERT_EQ(select->Tree()->RootItems().size(), 2u);
  EXPECT_EQ(select->TopItem()->text, YLoadString(res::kStrTopItem));
  EXPECT_EQ(select->DrivesItem()->text, YLoadString(res::kStrDrives));
  ASSERT_EQ(select->DrivesItem()->children.size(), 3u);
  EXPECT_EQ(select->DrivesItem()->children[1]->text, "Local Disk (D:)");
  EXPECT_EQ(select->StartMenuItem()->parent, select->TopItem());

  // Page 2 runs the scan and goes on to page 3 by itself.
  ASSERT_NO_FATAL_FAILURE(StartScan());
  steps.push_back(Step());
  Shoot(wizard_, "page2");
  ASSERT_TRUE(WaitFor(kDestination));
  EXPECT_EQ(database_->scanned, std::vector<std::string>{kShortcut});
  steps.push_back(Step());
  auto* destination = Page<mover::YPreOperationSummarizeMove>(kDestination);
  EXPECT_EQ(destination->DestinationEdit()->Text(), "C:\\APPS\\TOOL");
  EXPECT_EQ(destination->FolderText()->Caption(), "C:\\APPS\\TOOL");
  EXPECT_EQ(wizard_->btnNext->Caption(), YLoadString(res::kStrMoveButton));
  EXPECT_EQ(destination->SpaceText()->Caption(), "Space the move needs on the destination drive: 155 bytes");
  EXPECT_EQ(mover::TheApp().HelpContext(), mover::kHelpDestination);
  Shoot(wizard_, "page3");
  // The planned actions, newest first, under the destination typed.
  destination->DestinationEdit()->UserChangedText("D:\\DEST");
  const auto planned = ViewerRows(dynamic_cast<pf::TButton*>(destination->GetDlgItem(res::kButtonDetails)),
                                  "viewer-planned");
  const auto plannedActions = Actions(wizard_->ActionList(), true);
  ASSERT_EQ(planned.size(), plannedActions.size());
  EXPECT_EQ(planned.front(), "Create the folder D:\\DEST");
  EXPECT_EQ(planned.back(), "Remove the folder C:\\APPS\\TOOL");
  EXPECT_EQ(mover::TheApp().HelpContext(), mover::kHelpDestination);

  // D:\DEST does not exist: made on Yes.
  boxes_.Answer(pf::IDYES);
  MoveTo("D:\\DEST");
  ASSERT_EQ(Shown(), kPerform);
  EXPECT_EQ(Step(), 2);
  steps.push_back(Step());
  // While the move runs, Next, Back and the exit are refused.
  EXPECT_FALSE(wizard_->btnNext->Enabled());
  EXPECT_FALSE(wizard_->btnBack->Enabled());
  EXPECT_FALSE(wizard_->btnCancel->Enabled());
  EXPECT_FALSE(wizard_->GoBack());
  wizard_->SystemClose();
  EXPECT_TRUE(wizard_->Visible());
  Shoot(wizard_, "page4");
  ASSERT_TRUE(WaitFor(kResults));
  steps.push_back(Step());
  EXPECT_EQ(steps, (std::vector<int>{1, 1, 2, 2, 3}));
  ASSERT_EQ(boxes_.Count(), 1u);
  EXPECT_EQ(boxes_.Texts()[0], "The folder D:\\DEST does not exist. It will be created." +
                                   YLoadString(res::kStrMoveThere));
  EXPECT_EQ(boxes_.Requests()[0].caption, YLoadString(res::kStrCreateFolderTitle));
  EXPECT_EQ(database_->doIts, std::vector<com::LONG>{1});

  auto* results = Page<mover::YPostOperationSummarizeMove>(kResults);
  EXPECT_EQ(results->MovedToText()->Caption(), "D:\\DEST");
  EXPECT_EQ(wizard_->btnCancel->Caption(), "Close");
  EXPECT_EQ(mover::TheApp().HelpContext(), mover::kHelpResults);
  ASSERT_NE(results->Tree()->GetRootItem(), nullptr);
  EXPECT_EQ(results->Tree()->GetRootItem()->text, "Tool.lnk");
  Shoot(wizard_, "page5");
  // The results, oldest first; every action was done.
  const auto done = ViewerRows(dynamic_cast<pf::TButton*>(results->GetDlgItem(res::kButtonDetails)), "viewer-results");
  const auto doneActions = Actions(wizard_->ResultsList(), false);
  com::ULONG count = 0;
  wizard_->ResultsList()->GetNumActions(&count);
  ASSERT_EQ(done.size(), count);
  ASSERT_EQ(doneActions.size(), count);
  EXPECT_EQ(done.front(), "Created the folder D:\\DEST");
  for (size_t i = 0; i < done.size(); ++i) EXPECT_FALSE(done[i].empty()) << i;

  kvtest::ExpectToolMoved(machine_, untouched, apple);

  // Next on page 5: page 1 again, its tree built anew, the marker at the first step.
  wizard_->btnNext->Click();
  EXPECT_EQ(Shown(), kSelect);
  EXPECT_EQ(Step(), 1);
  EXPECT_EQ(wizard_->NameSpaceData(), nullptr);
  EXPECT_EQ(Page<mover::YSelectApplication>(kSelect)->Tree()->GetSelectedItem(), nullptr);
  EXPECT_EQ(wizard_->btnCancel->Caption(), "Cancel");
}

TEST_F(WizardRun, ADryRunLeavesTheMachineAndFindsTheToolWhereItWas) {
  const std::string before = kvtest::Manifest(machine_, "drive_c") + kvtest::Manifest(machine_, "drive_d");
  const std::string registry = kvtest::RegistryText();
  Start(true);
  ASSERT_NO_FATAL_FAILURE(Scan());
  ASSERT_EQ(Shown(), kDestination);
  boxes_.Answer(pf::IDYES);   // D:\ exists: move into it?
  boxes_.Answer(pf::IDYES);   // a drive's root?
  MoveTo("D:\\");
  ASSERT_TRUE(WaitFor(kResults));
  EXPECT_EQ(boxes_.Count(), 2u);
  EXPECT_EQ(database_->doIts, std::vector<com::LONG>{0});
  EXPECT_EQ(kvtest::Manifest(machine_, "drive_c") + kvtest::Manifest(machine_, "drive_d"), before);
  EXPECT_EQ(kvtest::RegistryText(), registry);
  wizard_->btnNext->Click();
  ASSERT_NO_FATAL_FAILURE(Scan());
  ASSERT_EQ(Shown(), kDestination);
  EXPECT_EQ(Page<mover::YPreOperationSummarizeMove>(kDestination)->DestinationEdit()->Text(), "C:\\APPS\\TOOL");
}

TEST_F(WizardRun, OnPage1HeadingsDriveRootsAndTheProgramsFolderCannotBeMoved) {
  Start();
  auto* select = Page<mover::YSelectApplication>(kSelect);
  utility::YNameSpaceTreeCtrl* tree = select->Tree();
  const std::string pick = YLoadString(res::kStrPickApplication);
  struct Row {
    const char* name;
    std::function<utility::YTreeItem*()> item;
    bool movable;
  };
  const Row rows[] = {
      {"the top item", [&] { return select->TopItem(); }, false},
      {"the Start Menu", [&] { return select->StartMenuItem(); }, false},
      {"the desktop", [&] { return select->DesktopItem(); }, false},
      {"the drives item", [&] { return select->DrivesItem(); }, false},
      {"a drive root", [&] { return select->DrivesItem()->children.front().get(); }, false},
      {"the Programs folder", [&] { return Find(tree, "C:\\WINDOWS\\Start Menu\\Programs"); }, false},
      {"a shortcut in it", [&] { return Find(tree, kShortcut); }, true},
      {"a program file", [&] { return Find(tree, "C:\\APPS\\TOOL\\TOOL.EXE"); }, true},
      {"a folder", [&] { return Find(tree, "C:\\APPS\\TOOL"); }, true},
  };
  for (const Row& row : rows) {
    utility::YTreeItem* item = row.item();
    ASSERT_NE(item, nullptr) << row.name;
    tree->SelectItem(item);
    EXPECT_EQ(wizard_->btnNext->Enabled(), row.movable) << row.name;
    EXPECT_FALSE(wizard_->btnBack->Enabled()) << row.name;
    EXPECT_EQ(select->PathEdit()->Text(),
              row.movable ? utility::FitFilePathToWindow(select->PathEdit(), utility::YNameSpaceTreeCtrl::GetPathName(item))
                          : pick)
        << row.name;
    if (!row.movable) {
      EXPECT_FALSE(wizard_->GoNext()) << row.name;
      EXPECT_EQ(Shown(), kSelect) << row.name;
    }
  }
  // Only the program files, shortcuts and batch files of a folder are listed.
  utility::YTreeItem* tool = Find(tree, "C:\\APPS\\TOOL");
  std::vector<std::string> listed;
  for (const auto& child : tool->children) listed.push_back(child->text);
  EXPECT_EQ(listed, (std::vector<std::string>{"DATA", "TOOL.EXE"}));
}

TEST_F(WizardRun, Page3RefusesEachBadDestinationAndStays) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Scan());
  ASSERT_EQ(Shown(), kDestination);
  const std::string title = YLoadString(res::kStrTitle);
  struct Row {
    const char* destination;
    std::function<void()> before;
    std::deque<int> answers;
    std::vector<std::string> boxes;
  };
  const std::string exists = utility::YFormatString(res::kStrFolderExists, {"D:\\"}) + YLoadString(res::kStrMoveThere);
  const Row rows[] = {
      {"c:\\apps\\tool", [] {}, {}, {YLoadString(res::kStrSameFolder)}},
      {"C:\\APPS\\TOOL\\DATA", [] {}, {}, {YLoadString(res::kStrInsideFolder)}},
      {"C:\\APPS\\", [] {}, {}, {YLoadString(res::kStrHoldsFolder)}},
      {"D:\\", [] {}, {pf::IDYES, pf::IDNO}, {exists, YLoadString(res::kStrDriveRoot)}},
      {"E:\\DEST", [] {}, {}, {"E:\\DEST\nThe device is not ready.\n\n" + YLoadString(res::kStrNotReady)}},
      {"D:\\DEST", [] { platform::SetDriveFreeBytes('D', 100); }, {pf::IDNO}, {YLoadString(res::kStrLowSpace)}},
      {"F:\\DEST",
       [] {
         platform::SetDriveFreeBytes('D', std::nullopt);
         kvtest::SetRegistryText(platform::HKEY_CURRENT_USER, "Software\\Orvanta\\Mover", "ScannedDrives", "CD");
       },
       {pf::IDNO},
       {YLoadString(res::kStrDriveNotScanned)}},
      // A network path: the free space is not asked for.
      {"\\\\server\\share\\dest", [] {}, {pf::IDNO}, {YLoadString(res::kStrDriveNotScanned)}},
  };
  for (const Row& row : rows) {
    row.before();
    const size_t asked = boxes_.Count();
    for (int answer : row.answers) boxes_.Answer(answer);
    MoveTo(row.destination);
    EXPECT_EQ(Shown(), kDestination) << row.destination;
    const std::vector<std::string> all = boxes_.Texts();
    const std::vector<std::string> texts(all.begin() + static_cast<long>(asked), all.end());
    EXPECT_EQ(texts, row.boxes) << row.destination;
    EXPECT_EQ(boxes_.Requests()[asked].caption, title) << row.destination;
  }
  EXPECT_EQ(boxes_.Requests()[0].flags, pf::MB_OK | pf::MB_ICONEXCLAMATION);
  EXPECT_FALSE(fs::exists(machine_.Host("drive_d/DEST")));
  EXPECT_FALSE(fs::exists(machine_.Host("drive_f/DEST")));
  EXPECT_EQ(database_->doIts.size(), 0u);
}

TEST_F(WizardRun, AScanThatFailsShowsTheErrorAndGoesBackToPage1) {
  kvtest::PutMachineFile(machine_, "drive_d/GAME/GAME.EXE", "MZ game");
  kvtest::SetRegistryText(platform::HKEY_CURRENT_USER, "Software\\Orvanta\\Mover", "ScannedDrives", "C");
  Start();
  auto* select = Page<mover::YSelectApplication>(kSelect);
  // D: is not among the scanned drives: its file is not in the database.
  select->Tree()->InsertNameSpaceItem(nullptr, "D:\\GAME\\GAME.EXE");
  ASSERT_NO_FATAL_FAILURE(Scan("D:\\GAME\\GAME.EXE"));
  EXPECT_EQ(Shown(), kSelect);
  EXPECT_EQ(Step(), 1);
  ASSERT_EQ(boxes_.Count(), 1u);
  const std::string text = boxes_.Texts()[0];
  EXPECT_TRUE(text == utility::YBaseWizard::DatabaseResultText(kvutil::kResultUnknownDrive) ||
              text == utility::YBaseWizard::DatabaseResultText(kvutil::kResultDriveRefused))
      << text;
}

TEST_F(WizardRun, WhileTheScanRunsNothingMovesAndCancelEndsItWith3) {
  Start();
  ASSERT_NO_FATAL_FAILURE(StartScan());
  auto* scan = Page<mover::ScanApplicationPage>(kScan);
  EXPECT_TRUE(scan->Busy());
  EXPECT_EQ(wizard_->State(), 1);
  EXPECT_FALSE(wizard_->btnNext->Enabled());
  EXPECT_FALSE(wizard_->btnBack->Enabled());
  EXPECT_FALSE(wizard_->btnCancel->Enabled());
  EXPECT_FALSE(wizard_->GoNext());
  EXPECT_FALSE(wizard_->GoBack());
  wizard_->DialogKey(pf::VK_ESCAPE, 0);
  wizard_->SystemClose();
  EXPECT_TRUE(wizard_->Visible());
  EXPECT_EQ(pf::Application->ScreenCursor(), pf::crAppStart);
  scan->CancelButton()->Click();
  ASSERT_TRUE(WaitFor(kSelect));
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{utility::YBaseWizard::DatabaseResultText(kvutil::kResultCancelled)});
  EXPECT_TRUE(wizard_->btnCancel->Enabled());
  EXPECT_EQ(pf::Application->ScreenCursor(), pf::crDefault);
}

TEST_F(WizardRun, MoveFailuresAndAMoveThatCannotStart) {
  // The rows run in order: the first moves the tool to D:\DEST, where the others find it.
  struct Row {
    const char* name;
    const char* operation;   // the file operation that fails; null: the move does not start
    const char* destination;
    int shown;
    std::string box;
  };
  const Row rows[] = {
      {"a delete fails: restart needed", "delete", "D:\\DEST", kResults,
       utility::YBaseWizard::DatabaseResultText(kvutil::kResultRestartNeeded)},
      {"a copy fails", "copy", "D:\\DEST2", kDestination,
       utility::YBaseWizard::DatabaseResultText(kvutil::kResultDestinationFailed)},
      {"the move cannot start", nullptr, "D:\\DEST3", kDestination, YLoadString(res::kStrMoveNotStarted)},
  };
  Start();
  for (const Row& row : rows) {
    if (Shown() != kSelect) wizard_->btnNext->Click();   // from page 5, or back from page 3
    while (Shown() == kDestination) wizard_->btnBack->Click();
    ASSERT_EQ(Shown(), kSelect) << row.name;
    ASSERT_NO_FATAL_FAILURE(Scan());
    ASSERT_EQ(Shown(), kDestination) << row.name;
    SetMoveFault(row.operation, "README.TXT");
    database_->failPerform = row.operation == nullptr;
    const size_t asked = boxes_.Count();
    boxes_.Answer(pf::IDYES);   // make the destination
    MoveTo(row.destination);
    if (!row.operation) {
      // Never an empty page 4: page 3 stays, and the page's Back press goes nowhere.
      EXPECT_EQ(Shown(), kDestination);
      EXPECT_FALSE(Page<mover::PerformMovePage>(kPerform)->Visible());
      pf::Application->ProcessMessages();
    }
    ASSERT_TRUE(WaitFor(row.shown)) << row.name;
    EXPECT_EQ(boxes_.Texts().back(), row.box) << row.name;
    EXPECT_EQ(boxes_.Count(), asked + 2) << row.name;
    SetMoveFault(nullptr, nullptr);
    database_->failPerform = false;
  }
  // The delete that failed is left for the next start of the system.
  EXPECT_TRUE(fs::exists(machine_.Host("drive_c/PROGRA~1/KELVANE/KVInit.INI")));
}

// Writes past `bytes` fail in this process as on a full disk (EFBIG), while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, signal_);
  }

 private:
  rlimit saved_{};
  void (*signal_)(int) = nullptr;
};

TEST_F(WizardRun, AMoveThatFillsTheDestinationIsPutBackAndSaysTheDiskIsFull) {
  // The tool holds a file larger than the room left on D:; the warning is answered Yes.
  kvtest::PutMachineFile(machine_, "drive_c/APPS/TOOL/DATA/BIG.DAT", std::string(300 * 1024, 'B'));
  Start();
  ASSERT_NO_FATAL_FAILURE(Scan());
  ASSERT_EQ(Shown(), kDestination);
  const std::string tool = kvtest::Manifest(machine_, "drive_c/APPS/TOOL");
  const std::string windows = kvtest::Manifest(machine_, "drive_c/WINDOWS");
  const std::string autoexec = kvtest::ReadFileText(machine_.Host("drive_c/AUTOEXEC.BAT"));
  const std::string registry = kvtest::RegistryText();
  platform::SetDriveFreeBytes('D', 64 * 1024);
  const size_t asked = boxes_.Count();
  boxes_.Answer(pf::IDYES);   // move it anyway
  boxes_.Answer(pf::IDYES);   // make the destination
  {
    FileSizeLimit full(64 * 1024);
    MoveTo("D:\\DEST");
    ASSERT_TRUE(WaitFor(kDestination));
  }
  const std::vector<std::string> all = boxes_.Texts();
  ASSERT_EQ(all.size(), asked + 3);
  EXPECT_EQ(all[asked], YLoadString(res::kStrLowSpace));
  EXPECT_EQ(all.back(), utility::YBaseWizard::DatabaseResultText(kvutil::kResultDestinationFull));
  // Everything is where it was, and page 3 says so.
  EXPECT_EQ(kvtest::Manifest(machine_, "drive_c/APPS/TOOL"), tool);
  EXPECT_EQ(kvtest::Manifest(machine_, "drive_c/WINDOWS"), windows);
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host("drive_c/AUTOEXEC.BAT")), autoexec);
  EXPECT_EQ(kvtest::RegistryText(), registry);
  size_t left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(machine_.Host("drive_d/DEST"))) left += entry.is_regular_file();
  EXPECT_EQ(left, 0u) << "nothing is left on D:";
  auto* destination = Page<mover::YPreOperationSummarizeMove>(kDestination);
  EXPECT_EQ(destination->FolderText()->Caption(), "C:\\APPS\\TOOL");
  EXPECT_EQ(destination->DestinationEdit()->Text(), "C:\\APPS\\TOOL");
}

TEST_F(WizardRun, TheDrivesButtonUpdatesTheDatabaseWhenTheChoiceChanged) {
  kvtest::SetRegistryText(platform::HKEY_CURRENT_USER, "Software\\Orvanta\\Mover", "ScannedDrives", "C");
  Start();
  auto* select = Page<mover::YSelectApplication>(kSelect);
  ASSERT_EQ(select->DrivesItem()->children.size(), 1u);
  const int updates = database_->operations;
  // OK without a change: nothing happens.
  movertest::FormPlayer::Install({[](pf::TForm& form) {
    dynamic_cast<pf::TButton*>(form.FindComponent("IDOK"))->Click();
  }});
  select->OnDrives();
  EXPECT_EQ(database_->operations, updates);
  // D: ticked: the database is updated and the drives item shows it.
  movertest::FormPlayer::Install({[](pf::TForm& form) {
    dynamic_cast<mover::DriveSelectDialog&>(form).List()->SetCheck(1, utility::YCheckedListCtrl::kChecked);
    dynamic_cast<pf::TButton*>(form.FindComponent("IDOK"))->Click();
  }});
  select->OnDrives();
  movertest::FormPlayer::Remove();
  EXPECT_EQ(database_->operations, updates + 1);
  EXPECT_EQ(mover::TheApp().HelpContext(), mover::kHelpSelectApplication);
  ASSERT_EQ(select->DrivesItem()->children.size(), 2u);
  EXPECT_EQ(select->DrivesItem()->children[1]->text, "Local Disk (D:)");
  ASSERT_TRUE(movertest::PumpUntil([&] { return !wizard_->Updating(); }));
  // The About button shows the About dialog.
  auto player = movertest::FormPlayer::Install({[](pf::TForm& form) { form.SetModalResult(pf::mrOk); }});
  wizard_->btnAbout->Click();
  movertest::FormPlayer::Remove();
  EXPECT_EQ(player->names, std::vector<std::string>{"Dialog100"});
}

TEST_F(WizardRun, TheScanWaitsForTheUpdateAndBrowseFillsTheDestination) {
  mover::ScannedDrivesSetting setting;
  setting.Load();
  wizard_ = new MoverWizard(database_, setting.Get(), res::kStrTitle, false, nullptr, 0);
  wizard_->AfterConstruction();
  ASSERT_TRUE(wizard_->Create());
  wizard_->Show();
  // The update's end arrives from the event loop: until then the scan waits, the page busy.
  ASSERT_TRUE(wizard_->Updating());
  ASSERT_NO_FATAL_FAILURE(StartScan());
  auto* scan = Page<mover::ScanApplicationPage>(kScan);
  EXPECT_TRUE(scan->Busy());
  EXPECT_EQ(scan->StatusLine()->Caption(), YLoadString(res::kStrUpdating));
  EXPECT_TRUE(database_->scanned.empty());
  EXPECT_EQ(database_->operations, 1);
  ASSERT_TRUE(WaitFor(kDestination));
  EXPECT_EQ(database_->scanned, std::vector<std::string>{kShortcut});
  // Browse: the folder chosen in the browser becomes the destination.
  auto* destination = Page<mover::YPreOperationSummarizeMove>(kDestination);
  auto player = movertest::FormPlayer::Install({[](pf::TForm& form) {
    auto* tree = dynamic_cast<utility::YNameSpaceTreeCtrl*>(form.FindComponent("tree"));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->GetSelectedPathName(), "C:\\APPS\\TOOL");   // the destination shown
    tree->SelectItem(Find(tree, "D:\\"));
    dynamic_cast<pf::TButton*>(form.FindComponent("btnOK"))->Click();
  }});
  destination->OnBrowse();
  movertest::FormPlayer::Remove();
  EXPECT_EQ(player->names, std::vector<std::string>{"BrowseForFolder"});
  EXPECT_EQ(destination->DestinationEdit()->Text(), "D:\\");
}


// The mnemonics of every page and dialog a move passes: no two controls of one window show
// the same letter, and a label that shows one hands the focus to its control on Alt and the
// letter.  (The mover's statics show their texts as they are, without mnemonics.)
TEST_F(WizardRun, EveryPageAndDialogOfAMoveShowsEachMnemonicOnce) {
  std::vector<std::string> checked, faults;
  // A dialog is looked at from its modal loop, as it shows; a page once the events are in.
  const auto look = [&](pf::TForm& window, const std::string& name) {
    if (!window.Modal()) pf::Application->ProcessMessages();
    checked.push_back(name);
    for (std::string& f : formstest::MnemonicFaults(&window)) faults.push_back(std::move(f));
  };
  Start();
  look(*wizard_, "page 1");
  movertest::FormPlayer::Install({[&](pf::TForm& form) { look(form, "drives"); }});
  Page<mover::YSelectApplication>(kSelect)->OnDrives();
  ASSERT_TRUE(movertest::PumpUntil([&] { return !wizard_->Updating(); }));
  movertest::FormPlayer::Install({[&](pf::TForm& form) { look(form, "about"); }});
  wizard_->btnAbout->Click();
  ASSERT_NO_FATAL_FAILURE(StartScan());
  look(*wizard_, "page 2");
  ASSERT_TRUE(WaitFor(kDestination));
  look(*wizard_, "page 3");
  auto* destination = Page<mover::YPreOperationSummarizeMove>(kDestination);
  movertest::FormPlayer::Install({[&](pf::TForm& form) { look(form, "browse"); }});
  destination->OnBrowse();
  movertest::FormPlayer::Install({[&](pf::TForm& form) { look(form, "planned actions"); }});
  dynamic_cast<pf::TButton*>(destination->GetDlgItem(res::kButtonDetails))->Click();
  movertest::FormPlayer::Remove();
  boxes_.Answer(pf::IDYES);
  MoveTo("D:\\DEST");
  look(*wizard_, "page 4");
  ASSERT_TRUE(WaitFor(kResults));
  look(*wizard_, "page 5");
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(checked, (std::vector<std::string>{"page 1", "drives", "about", "page 2", "page 3", "browse",
                                               "planned actions", "page 4", "page 5"}));
}

}  // namespace

}  // namespace wizard_run_test
