// The Tools menu: which tools exist, the command lines handed to the launcher, the common
// precondition over a scanned machine (pending edits applied or refused, a restart
// outstanding), the whole launch with real processes (kvlaunch and the recording tool
// kvtoolrec behind stubs), and ScanDisk waited for through TdlgLaunchWait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "engine/batch_machine.h"
#include "forms/controls_test_util.h"
#include "model/command_machine.h"
#include "platform/instance_lock.h"
#include "platform/kvvxd.h"
#include "platform/launch.h"
#include "platform/registry.h"
#include "support/launch_machine.h"
#include "ui/main/dlg_launchwait.h"
#include "ui/main/tools.h"
#include "ui/model/ci_resize.h"
#include "ui/model/vengine.h"

// This file's names stay its own when test files are compiled together.
namespace tools_run_test {

namespace {

using namespace ui;
using Words = std::vector<std::string>;

// The blank in this folder name matters: command lines built from this path must quote it. The
// short form C:\PROGRA~1 used by other tests needs no quotes.
constexpr const char* kProgram = "C:\\Program Files\\Kelvane\\KELVMAIN.EXE";

// Captures what the launch stand-in would start, starting nothing.
class CapturedStarts {
 public:
  // The installed starter captures `this`, so the object must stay where it is and outlive every
  // launch made meanwhile. Each launch is copied into `launches`, and the returned 0 stands in for
  // a process id.
  CapturedStarts() {
    platform::SetProcessStarter([this](const platform::HostLaunch& launch, uint32_t&) -> pid_t {
      launches.push_back(launch);
      return 0;
    });
  }
  // Takes the starter out again; a launch after this object's end would otherwise call a lambda
  // holding a dangling `this`.
  ~CapturedStarts() { platform::SetProcessStarter(nullptr); }
  std::vector<platform::HostLaunch> launches;
};

// Creates the key even when `value` is null, which gives the state of a key without its value. It
// never deletes a value already there, so that state needs a registry where none was written.
void SetConfigExe(const char* value) {
  platform::HKEY key = 0;
  ASSERT_EQ(platform::RegCreateKeyExA(platform::HKEY_LOCAL_MACHINE, "Software\\Orvanta\\Starlume\\1.0\\UserInfo", platform::kKeyAllAccess,
                                      &key, nullptr),
            0u);
  // A REG_SZ size counts the terminating zero: C:\BM\BMCONF.EXE is 16 characters and is stored as
  // 17 bytes.
  if (value != nullptr)
    platform::RegSetValueExA(key, "ConfigExe", platform::REG_SZ, reinterpret_cast<const uint8_t*>(value),
                             static_cast<uint32_t>(strlen(value) + 1));
  platform::RegCloseKey(key);
}

TEST(ToolItems, AreThereExactlyWhenTheirFilesAre) {
  struct Case {
    const char* name;
    std::vector<const char*> stubs;   // Windows paths
    int registry;                     // 0 no key, 1 key without the value, 2 a missing file, 3 a stub
    bool tesselor, shiftwell, starlume, rescue;
  };
  const Case cases[] = {
      {"nothing installed", {}, 0, false, false, false, false},
      {"every tool",
       {"C:\\Program Files\\utility\\win9x\\TESSMAIN.EXE", "C:\\Program Files\\utility\\shftwl32\\SHIFTWEL.EXE",
        "C:\\Program Files\\tovamend\\SETUP.EXE", "C:\\BM\\BMCONF.EXE"},
       3, true, true, true, true},
      {"the mapper alone", {"C:\\Program Files\\utility\\win9x\\TESSMAIN.EXE"}, 1, true, false, false, false},
      {"a value naming a missing file", {"C:\\Program Files\\tovamend\\SETUP.EXE"}, 2, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a machine of its own. The third row expects no boot-menu tool, though the
    // second row wrote a value naming an existing file and SetConfigExe(nullptr) would not remove
    // it.
    kvtest::LaunchMachine m("C:\\Program Files\\Kelvane");
    for (const char* stub : c.stubs) ASSERT_NO_FATAL_FAILURE(kvtest::WriteStubAt(stub, "kvtoolrec"));
    // State 2 names a file that no row creates, so a value alone is not enough for the tool to
    // exist; state 3 names the stub written by the second row.
    if (c.registry >= 1) SetConfigExe(c.registry == 1 ? nullptr : c.registry == 2 ? "C:\\BM\\NONE.EXE" : "C:\\BM\\BMCONF.EXE");
    EXPECT_EQ(ToolExists(Tool::Tesselor, kProgram), c.tesselor);
    EXPECT_EQ(ToolExists(Tool::Shiftwell, kProgram), c.shiftwell);
    EXPECT_EQ(ToolExists(Tool::StarlumeConfig, kProgram), c.starlume);
    EXPECT_EQ(ToolExists(Tool::RescueDisk, kProgram), c.rescue);
  }
}

// No tool file is created here, so the lines come from the program path and the registry value
// alone. The launcher's folder is reached from the program's own folder through "..".
TEST(ToolCommandLines, GiveTheLauncherExactlyTheToolAndKelvmain) {
  kvtest::LaunchMachine m("C:\\Program Files\\Kelvane");
  SetConfigExe("C:\\Boot Menu\\BMCONF.EXE");
  struct Case {
    Tool tool;
    const char* program;
    const char* line;
  };
  const Case cases[] = {
      {Tool::Tesselor, "C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE",
       "C:\\PROGRA~1\\KELVANE\\..\\utility\\kvlaunch C:\\PROGRA~1\\KELVANE\\..\\utility\\win9x\\tessmain.exe "
       "C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE"},
      {Tool::Shiftwell, kProgram,
       "\"C:\\Program Files\\Kelvane\\..\\utility\\kvlaunch\" "
       "\"C:\\Program Files\\Kelvane\\..\\utility\\shftwl32\\shiftwel.exe\" \"C:\\Program Files\\Kelvane\\KELVMAIN.EXE\""},
      {Tool::RescueDisk, kProgram,
       "\"C:\\Program Files\\Kelvane\\..\\utility\\kvlaunch\" \"C:\\Program Files\\Kelvane\\..\\tovamend\\setup.exe\" "
       "\"C:\\Program Files\\Kelvane\\KELVMAIN.EXE\""},
      {Tool::StarlumeConfig, "D:\\KV\\KELVMAIN.EXE", "D:\\KV\\..\\utility\\kvlaunch \"C:\\Boot Menu\\BMCONF.EXE\" D:\\KV\\KELVMAIN.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line;
    ASSERT_TRUE(ToolCommandLine(c.tool, c.program, line));
    EXPECT_EQ(line, c.line);
    // Splitting the line again shows that the quoting survives the way back: an unquoted
    // C:\Program Files would break at the blank and give more than three words.
    const Words words = platform::SplitWindowsCommandLine(line);
    ASSERT_EQ(words.size(), 3u) << "the launcher and its two arguments";
    EXPECT_EQ(words[2], c.program);
  }
  // No key: the boot-menu tool has no command line.
  platform::RegDeleteKeyA(platform::HKEY_LOCAL_MACHINE, "Software\\Orvanta");
  // The preset text shows that a refused call leaves the caller's string untouched.
  std::string line = "unchanged";
  EXPECT_FALSE(ToolCommandLine(Tool::StarlumeConfig, kProgram, line));
  EXPECT_EQ(line, "unchanged");
}

// The precondition over a scanned disk: Windows on W: (no partition), two FAT16 volumes.
class ToolPrecondition : public ::testing::Test {
 protected:
  // Sectors in one cylinder, 255 heads of 63 sectors: 16065. The volumes below are laid out in
  // this unit.
  static constexpr uint32_t C = 255 * 63;
  // The members are already built when this body runs, so the stubs go into the machine that `m`
  // set up. `starts` catches the launches, but the launcher and the tool must still exist to be
  // found.
  ToolPrecondition() {
    platform::SetLaunchFolder(KV_PROGRAM_DIR);
    kvtest::WriteStubAt("C:\\PROGRA~1\\utility\\KVLAUNCH.EXE", "kvlaunch");
    kvtest::WriteStubAt("C:\\PROGRA~1\\utility\\win9x\\TESSMAIN.EXE", "kvtoolrec");
  }
  ~ToolPrecondition() override { platform::SetLaunchFolder(""); }

  // The callbacks capture the fixture and count their calls, so a test can tell a refused run from
  // one that applied or closed. applyPending gives true only when the engine's apply returned
  // KV_OK.
  ToolContext Context() {
    ToolContext context;
    context.engine = &m.engine();
    context.bridge = &m.bridge();
    context.applyPending = [this] {
      ++applies;
      return m.engine().ApplyChanges() == KV_OK;
    };
    context.closeMainWindow = [this] { ++closes; };
    context.programPath = "C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE";
    return context;
  }
  // A pending resize of the second volume (grown by a cylinder where it stands).
  void GrowMore() {
    // The new size is 6 + 1 = 7 cylinders, so the volume would end at cylinder 19 of 30, with free
    // room behind it. Commit only records the edit; the disk changes at ApplyChanges. A failed
    // ASSERT leaves just this helper, hence the ASSERT_NO_FATAL_FAILURE around its callers.
    CI_RESIZE command(CI_TYPE_RESIZE, m.Select(kMore.start));
    ASSERT_EQ(command.GetErrorCode(), KV_OK);
    command.SetSize(kMore.size + C);
    ASSERT_EQ(command.Commit(), KV_OK);
    ASSERT_EQ(m.engine().GetPendingCount(), 1);
  }
  // Lists the recorded calls of one kind as "title id/text id", such as "900/897", so a single
  // comparison checks both the number of questions and which texts were shown.
  std::vector<std::string> Calls(kvtest::BridgeCall call) {
    std::vector<std::string> out;
    for (const auto& e : m.bridge().EventsOf(call)) out.push_back(std::to_string(e.titleId) + "/" + std::to_string(e.textId));
    return out;
  }

  // The order of these members counts: `m` is initialised from kData and kMore, so they must be
  // declared first. kData ends at cylinder 8 and kMore begins at 12, leaving free space between
  // them.
  const modeltest::CmdVolume kData{63, 8 * C - 63, "DATA", 200}, kMore{12 * C, 6 * C, "MORE", 100};
  modeltest::CommandMachine m{30, {kData, kMore}};
  CapturedStarts starts;
  int applies = 0, closes = 0;
};

TEST_F(ToolPrecondition, NothingPendingStartsTheToolWithoutAQuestionAndCloses) {
  EXPECT_TRUE(RunTool(Context(), Tool::Tesselor));
  EXPECT_TRUE(m.bridge().Events().empty());
  ASSERT_EQ(starts.launches.size(), 1u);
  // The program is a host path in the launch folder, while the arguments keep their Windows form
  // and no longer include the launcher's own word.
  EXPECT_EQ(starts.launches[0].program, std::string(KV_PROGRAM_DIR) + "/kvlaunch");
  EXPECT_EQ(starts.launches[0].arguments,
            (Words{"C:\\PROGRA~1\\KELVANE\\..\\utility\\win9x\\tessmain.exe", "C:\\PROGRA~1\\KELVANE\\KELVMAIN.EXE"}));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(applies, 0);
}

// Both answers are tried on the same pending edit, and the counters run on. One launch and one
// close at the end therefore belong to the OK run alone.
TEST_F(ToolPrecondition, LiveEditsAreAppliedOnOkAndKeptOnCancel) {
  ASSERT_NO_FATAL_FAILURE(GrowMore());
  const std::string before = batchmachine::Sfdisk(m.image());
  m.bridge().Answer(UI_ANSWER_NO);   // Cancel
  EXPECT_FALSE(RunTool(Context(), Tool::Tesselor));
  EXPECT_EQ(Calls(kvtest::BridgeCall::ConfirmOkCancel), Words{"900/897"});
  EXPECT_TRUE(starts.launches.empty());
  EXPECT_EQ(applies, 0);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(m.engine().GetPendingCount(), 1);
  EXPECT_EQ(batchmachine::Sfdisk(m.image()), before);

  m.bridge().Answer(UI_ANSWER_YES);  // OK
  EXPECT_TRUE(RunTool(Context(), Tool::Tesselor));
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  std::string after = batchmachine::Sfdisk(m.image());
  // sfdisk pads its numbers with blanks, so they are removed before the search. The text looked
  // for is then "start=192780,size=112455,", whose last comma keeps a longer number from matching.
  after.erase(std::remove(after.begin(), after.end(), ' '), after.end());
  EXPECT_NE(after.find("start=" + std::to_string(kMore.start) + ",size=" + std::to_string(kMore.size + C) + ","),
            std::string::npos)
      << after;
  EXPECT_EQ(starts.launches.size(), 1u);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(m.Fsck(kMore.start, kMore.size + C), "");
}

TEST_F(ToolPrecondition, EditsThatNeedTheDosModeRefuse) {
  // The refusal only has to hold while the edit is recorded. It is lifted before the tool is run,
  // yet CanCommitLive still gives 0, so the decision stays with the pending edit.
  platform::SetLockRefused('D', true);   // refuse_lock = D
  ASSERT_NO_FATAL_FAILURE(GrowMore());
  platform::SetLockRefused('D', false);
  ASSERT_EQ(m.engine().CanCommitLive(), 0);
  const std::string before = batchmachine::Sfdisk(m.image());
  EXPECT_FALSE(RunTool(Context(), Tool::Tesselor));
  // This is a plain message and not a question: with edits that cannot be applied live there is no
  // OK that could let the tool start.
  EXPECT_EQ(Calls(kvtest::BridgeCall::MessageBox), Words{"900/898"});
  EXPECT_EQ(m.bridge().Count(kvtest::BridgeCall::ConfirmOkCancel), 0u);
  EXPECT_EQ(applies, 0);
  EXPECT_EQ(batchmachine::Sfdisk(m.image()), before);
  EXPECT_TRUE(starts.launches.empty());
  EXPECT_EQ(closes, 0);
}

TEST_F(ToolPrecondition, AnOutstandingRestartRefuses) {
  // Hiding the lettered volume: Windows sees it only after a restart.
  KVBatchMgrBuild* builder = m.engine().GetBuilder();
  // The hide is put straight into the batch builder, identified by the volume's record, and then
  // applied, so nothing is pending any more and only the restart can cause the refusal.
  UniqueIDParams id;
  builder->GetUniqueIDAndTestLock(0, m.At(kData.start)->GetRecord(), &id);
  builder->AddHide(id);
  ASSERT_EQ(m.engine().ApplyChanges(), KV_OK);
  ASSERT_TRUE(m.engine().RestartNeeded());
  // Drops whatever the apply reported, so the list checked below holds just what RunTool shows.
  m.bridge().ClearEvents();
  EXPECT_FALSE(RunTool(Context(), Tool::Tesselor));
  EXPECT_EQ(Calls(kvtest::BridgeCall::MessageBox), Words{"900/899"});
  EXPECT_TRUE(starts.launches.empty());
  EXPECT_EQ(closes, 0);
}

TEST(ToolLaunch, KelvmainClosesAndTheToolStartsOnceTheMachineIsFree) {
  kvtest::LaunchMachine m("C:\\Program Files\\Kelvane");
  ASSERT_NO_FATAL_FAILURE(kvtest::WriteStubAt("C:\\Program Files\\utility\\KVLAUNCH.EXE", "kvlaunch"));
  ASSERT_NO_FATAL_FAILURE(kvtest::WriteStubAt("C:\\Program Files\\utility\\shftwl32\\SHIFTWEL.EXE", "kvtoolrec"));
  // The test process holds the instance lock in kelvmain's place. The pointer lets it release the
  // lock in mid-test, while the launched processes are still waiting.
  auto lock = std::make_unique<platform::InstanceLock>(m.folder());
  ASSERT_TRUE(lock->Held());
  // With this idle engine neither the bridge nor applyPending has to be filled in below.
  model::VEngine engine;   // nothing pending, no restart outstanding
  ToolContext context;
  context.engine = &engine;
  bool closed = false;
  context.closeMainWindow = [&] { closed = true; };
  context.programPath = kProgram;
  ASSERT_TRUE(RunTool(context, Tool::Shiftwell));
  EXPECT_TRUE(closed);
  // kvlaunch was started with exactly the tool's path and kelvmain's.
  std::vector<platform::RecordedRequest> requests;
  std::string error;
  ASSERT_TRUE(platform::ReadRecordedRequests(requests, error)) << error;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(platform::SplitWindowsCommandLine(requests[0].commandLine),
            (Words{"C:\\Program Files\\Kelvane\\..\\utility\\kvlaunch",
                   "C:\\Program Files\\Kelvane\\..\\utility\\shftwl32\\shiftwel.exe", kProgram}));
  // Gives kvlaunch time to start the tool too early, if it were going to. Without the pause the
  // empty record would prove nothing, as the processes might not have got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(m.Record(), "") << "kelvmain still holds the machine";
  lock.reset();   // kelvmain ends
  const std::string record = m.WaitForRecord();
  EXPECT_EQ(kvtest::RecordValue(record, "lockfree"), "1");
  EXPECT_EQ(kvtest::RecordValue(record, "machine"), m.folder());
  // The launcher was given the path through Kelvane\.., and the tool sees it with the ".."
  // resolved. The stub is stored as SHIFTWEL.EXE, so the file is found whatever the case of its
  // name.
  EXPECT_EQ(kvtest::RecordValue(record, "module"), "C:\\Program Files\\utility\\shftwl32\\shiftwel.exe");

  // Without the tool nothing starts and kelvmain stays.
  std::filesystem::remove(m.Host("drive_c/Program Files/utility/shftwl32/SHIFTWEL.EXE"));
  // Must be cleared by hand, because the first run set it and the same context is used again.
  closed = false;
  EXPECT_FALSE(RunTool(context, Tool::Shiftwell));
  EXPECT_FALSE(closed);
}

TEST(ScanDisk, TheWaitFormClosesWhenScanDiskEndsAndNoChildIsLeft) {
  kvtest::LaunchMachine m;
  ASSERT_NO_FATAL_FAILURE(kvtest::WriteStubAt("C:\\WINDOWS\\SCANDSKW.EXE", "kvtoolrec"));
  EXPECT_EQ(ScanDiskCommandLine('D'), "C:\\WINDOWS\\scandskw.exe D:");
  // Has to be set before the form is made: the form starts the child while it is constructed, and
  // the child takes its environment at that moment. It keeps the tool alive for 700 ms, the least
  // time the modal wait may then last.
  setenv("KVTOOLREC_MS", "700", 1);
  const auto begin = std::chrono::steady_clock::now();
  auto* dlg = pf::NewForm<TdlgLaunchWait>(nullptr, "ScanDisk", ScanDiskCommandLine('D'));
  ASSERT_TRUE(dlg->Started());
  EXPECT_EQ(dlg->lblWaiting->Caption(), "Waiting for ScanDisk to close. . .");
  dlg->ShowModal();
  const auto waited = std::chrono::steady_clock::now() - begin;
  unsetenv("KVTOOLREC_MS");
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  // Read at once, without waiting for the record, so the check fails if the form closed before the
  // tool had written it.
  const std::string record = m.Record();
  EXPECT_NE(record.find("arg=D:\n"), std::string::npos) << "ScanDisk had ended when the form closed: " << record;
  const pid_t pid = std::stoi(kvtest::RecordValue(record, "pid"));
  EXPECT_EQ(dlg->LastExitCode(), 0u);
  dlg->Free();
  // Checked after Free, with the pid taken from the record, so it covers the form's own clean-up
  // as well.
  EXPECT_TRUE(kvtest::ProcessGone(pid));
}

TEST(ScanDisk, WithoutScandskwTheErrorIsShownAndTheFormCloses) {
  kvtest::LaunchMachine m;
  // Must be in place before the form is made, since the constructor itself tries the launch and
  // shows the error box.
  formstest::ScriptedBoxes boxes;
  auto* dlg = pf::NewForm<TdlgLaunchWait>(nullptr, "ScanDisk", ScanDiskCommandLine('C'));
  EXPECT_FALSE(dlg->Started());
  ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
  EXPECT_EQ(boxes.boxes->Requests[0].text, "Error #2 launching program");
  EXPECT_EQ(boxes.boxes->Requests[0].caption, "");
  // A form whose launch failed is still a whole object: it can be shown, its modal loop must end
  // by itself, and it is freed as usual.
  dlg->ShowModal();   // the first tick closes it
  dlg->Free();
}

TEST(ScanDisk, RunsOnTheSelectedPartitionsLetter) {
  constexpr uint32_t C = 255 * 63;
  modeltest::CommandMachine m(30, {{63, 8 * C - 63, "DATA"}, {12 * C, 6 * C, "MORE"}});
  // Windows is on W: in this machine, so ScanDisk is looked for there and not on C: as in the
  // tests above.
  ASSERT_NO_FATAL_FAILURE(kvtest::WriteStubAt("W:\\WINDOWS\\SCANDSKW.EXE", "kvtoolrec"));
  platform::SetLaunchFolder(KV_PROGRAM_DIR);
  CapturedStarts starts;
  RunScanDisk(nullptr, m.Select(12 * C));
  // Cylinder 8 is where the first volume ends, so this selects the gap up to cylinder 12, which
  // has no drive letter. The single launch expected below is the one for D:.
  RunScanDisk(nullptr, m.Select(8 * C));   // the free space between: nothing
  // Put back before the assertions, because a failing ASSERT returns from the test and would skip
  // it.
  platform::SetLaunchFolder("");
  ASSERT_EQ(starts.launches.size(), 1u);
  EXPECT_EQ(starts.launches[0].arguments, Words{"D:"});
  EXPECT_EQ(starts.launches[0].modulePath, "W:\\WINDOWS\\scandskw.exe");
}

}  // namespace

}  // namespace tools_run_test
