// The move actions: files copied then deleted, references fixed, the boot-time delete list
// for what cannot go, dry runs, and failures injected at each file operation.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>

#include "move_fixture.h"
#include "platform/profile.h"

// This file's names stay its own when test files are compiled together.
namespace move_actions_test {

namespace {

using namespace kvutil;
namespace fs = std::filesystem;

class Move : public kvtest::MoveMachine {
 protected:
  void SetUp() override {
    MoveMachine::SetUp();
    fs::create_directories(machine_.Host("drive_c/PROGRA~1/KELVANE"));
    fs::create_directories(machine_.Host("drive_d"));
  }
  void MakeTool() {
    fs::remove_all(machine_.Host("drive_c/APP"));
    fs::remove_all(machine_.Host("drive_d/DEST"));
    fs::remove(machine_.Host(kList));
    Put("drive_c/APP/TOOL.EXE", "MZ tool");
    Put("drive_c/APP/LONG NAME.TXT", "long");
    Put("drive_c/APP/SUB/DEEP/D.DAT", "deep");
    Put("drive_c/APP/TOOL.INI", "[Paths]\r\nHome=C:\\APP\\SUB\r\n");
    Put("drive_c/APPLE/A.TXT", "C:\\APP\\X");
    Link("C:\\TOOL.LNK", "C:\\APP\\TOOL.EXE", nullptr, "C:\\APP\\TOOL.EXE");
    Link("C:\\DOC.LNK", "C:\\APP\\TOOL.EXE", "C:\\APP\\SUB\\DEEP\\D.DAT");
    SetText(platform::HKEY_CURRENT_USER, "Software\\Tool", "Home", "C:\\APP");
    Fill();
  }
  // Scans for the tool and runs the move; the move's result.
  LONG MoveTool(bool doIt, IKVActionList* results) {
    Ref<IKVActionList> list(NewList());
    EXPECT_EQ(Scan({"C:\\TOOL.LNK"}, list.get()), kResultSuccess);
    kvtest::RecordingSite site;
    return RunMoveActions(*database_, 0, &site, doIt, "D:\\DEST\\", list.get(), results);
  }
  std::string Registry() {
    std::string text;
    EXPECT_EQ(platform::ExportRegistry(text), 0u);
    return text;
  }
  std::map<std::string, std::string> Files() {
    auto c = Tree("drive_c/APP");
    auto d = Tree("drive_d/DEST");
    std::map<std::string, std::string> all;
    for (auto& [k, v] : c) all["C " + k] = v;
    for (auto& [k, v] : d) all["D " + k] = v;
    return all;
  }
  static constexpr const char* kList = "drive_c/PROGRA~1/KELVANE/KVInit.INI";
};

TEST_F(Move, MovesTheFolderFixesReferencesAndReportsEveryAction) {
  MakeTool();
  Ref<IKVActionList> results(NewList());
  ASSERT_EQ(MoveTool(true, results.get()), kResultSuccess);
  EXPECT_FALSE(fs::exists(machine_.Host("drive_c/APP")));
  EXPECT_EQ(Tree("drive_d/DEST"),
            (std::map<std::string, std::string>{{"LONG NAME.TXT", "long"},
                                                {"SUB/DEEP/D.DAT", "deep"},
                                                {"TOOL.EXE", "MZ tool"},
                                                {"TOOL.INI", "[Paths]\r\nHome=D:\\DEST\\SUB\r\n"}}));
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host("drive_c/APPLE/A.TXT")), "C:\\APP\\X");
  EXPECT_NE(Registry().find("\"Home\"=\"D:\\\\DEST\""), std::string::npos);
  platform::Shortcut link;
  ASSERT_EQ(platform::ReadShortcutFile("C:\\TOOL.LNK", link), 0u);
  EXPECT_EQ(link.localBasePath, "D:\\DEST\\TOOL.EXE");
  EXPECT_EQ(link.iconLocation.value_or(""), "D:\\DEST\\TOOL.EXE");
  ASSERT_EQ(platform::ReadShortcutFile("C:\\DOC.LNK", link), 0u);
  EXPECT_EQ(link.arguments.value_or(""), "D:\\DEST\\SUB\\DEEP\\D.DAT");
  EXPECT_FALSE(fs::exists(machine_.Host(kList)));
  std::vector<std::string> lines = Lines(results.get());
  // The last action carried out comes first; empty fields hold the destination.
  EXPECT_EQ(lines.front(), "2 C:\\APP|D:\\DEST|D:\\DEST");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 D:\\DEST|C:\\APP\\TOOL.EXE|D:\\DEST\\TOOL.EXE"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "4 D:\\DEST|C:\\APP|D:\\DEST"), lines.end());
  // The database follows: the tool is found at its new place only.
  EXPECT_NE(database_->FindFile("D:\\DEST\\TOOL.EXE"), 0u);
  EXPECT_EQ(database_->FindFile("C:\\APP\\TOOL.EXE"), 0u);
}

TEST_F(Move, ADryRunChangesNothingAndReportsEveryCode) {
  MakeTool();
  const auto files = Files();
  const std::string registry = Registry();
  Ref<IKVActionList> results(NewList());
  ASSERT_EQ(MoveTool(false, results.get()), kResultSuccess);
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(Registry(), registry);
  EXPECT_FALSE(fs::exists(machine_.Host(kList)));
  std::set<char> codes;
  for (const std::string& line : Lines(results.get())) codes.insert(line[0]);
  EXPECT_EQ(codes, (std::set<char>{'1', '2', '3', '4', '5', '6', '8'}));
  // The database is as it was: a second scan sees the disks as they are.
  Ref<IKVActionList> again(NewList());
  EXPECT_EQ(Scan({"C:\\TOOL.LNK"}, again.get()), kResultSuccess);
  EXPECT_EQ(Lines(again.get()).size(), Lines(results.get()).size());
}

TEST_F(Move, FilesThatCannotBeDeletedGoToTheBootTimeList) {
  MakeTool();
  SetMoveFaultHook([](const char* operation, const char* path) {
    return std::string(operation) == "delete" && std::string(path) == "C:\\APP\\LONG NAME.TXT";
  });
  Ref<IKVActionList> results(NewList());
  EXPECT_EQ(MoveTool(true, results.get()), kResultRestartNeeded);
  SetMoveFaultHook({});
  platform::ForgetProfileCache();
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host(kList)),
            "[rename]\r\nC:\\APP\\LONGNA~1.TXT=NUL\r\n\r\n[Folder]\r\nC:\\APP=NUL\r\n");
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host("drive_d/DEST/LONG NAME.TXT")), "long");
  // The machine's next start removes them.
  const std::string kvctl = fs::read_symlink("/proc/self/exe").parent_path() / "kvctl";
  if (!fs::exists(kvctl)) GTEST_SKIP() << "no kvctl in this build";
  kvtest::WriteFileText(machine_.Host("machine.ini"),
                        "[machine]\nprogram_dir = C:\\PROGRA~1\\KELVANE\n"
                        "[drives]\nC = drive_c\nD = drive_d\n");
  std::string output;
  ASSERT_EQ(kvtest::Run("KV_MACHINE=" + kvtest::Quote(machine_.folder()) + " " +
                            kvtest::Quote(kvctl) + " boot 2>&1",
                        &output),
            0)
      << output;
  EXPECT_FALSE(fs::exists(machine_.Host("drive_c/APP"))) << output;
  EXPECT_FALSE(fs::exists(machine_.Host(kList)));
  EXPECT_EQ(Tree("drive_d/DEST").size(), 4u);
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

TEST_F(Move, AMoveThatFailsPartWayPutsBackEveryFileAndReference) {
  // Each row fails the move after the folders were made and TOOL.INI was fixed in place,
  // with a file of the destination that the move would have replaced.
  struct Row {
    const char* name;
    const char* operation;   // the hook's operation; null: the destination really fills up
    const char* path;
    uint32_t error;          // the error the hook fails with
    LONG result;
  };
  const Row rows[] = {
      {"the destination fills up", nullptr, nullptr, 0, kResultDestinationFull},
      {"a copy meets a full disk", "copy", "C:\\APP\\SUB\\DEEP\\BIG.DAT", platform::kErrorDiskFull,
       kResultDestinationFull},
      {"a copy fails", "copy", "C:\\APP\\SUB\\DEEP\\BIG.DAT", 0, kResultDestinationFailed},
      {"a folder cannot be made", "mkdir", "D:\\DEST\\SUB\\DEEP", platform::kErrorAccessDenied,
       kResultDestinationFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeTool();
    Put("drive_c/APP/SUB/DEEP/BIG.DAT", std::string(300 * 1024, 'B'));
    Put("drive_d/DEST/TOOL.EXE", "the destination's own");
    Fill();
    const auto files = Files();
    const std::string registry = Registry();
    const auto links = Tree("drive_c");
    SetMoveFaultHook([&](const char* operation, const char* path) {
      if (!row.operation || row.operation != std::string(operation) || row.path != std::string(path)) return false;
      if (row.error) platform::SetLastError(row.error);
      return true;
    });
    Ref<IKVActionList> results(NewList());
    {
      std::optional<FileSizeLimit> full;
      if (!row.operation) full.emplace(64 * 1024);
      EXPECT_EQ(MoveTool(true, results.get()), row.result);
    }
    SetMoveFaultHook({});
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(Tree("drive_c"), links);
    EXPECT_EQ(Registry(), registry);
    EXPECT_FALSE(fs::exists(machine_.Host("drive_d/DEST/SUB")));
    EXPECT_FALSE(fs::exists(machine_.Host(kList)));
    EXPECT_EQ(Lines(results.get()), std::vector<std::string>{});
    // The database still has the tool where it is.
    EXPECT_NE(database_->FindFile("C:\\APP\\TOOL.EXE"), 0u);
    EXPECT_EQ(database_->FindFile("D:\\DEST\\LONG NAME.TXT"), 0u);
  }
}

TEST_F(Move, AReferenceThatCannotBePutBackKeepsTheFilesItNames) {
  // TOOL.INI is fixed, then a copy fails, and TOOL.INI cannot be written back: it names the
  // destination, so the copies there stay and the results list says what stays where.
  MakeTool();
  std::optional<FileSizeLimit> full;
  SetMoveFaultHook([&](const char* operation, const char* path) {
    if (std::string(operation) != "copy" || std::string(path) != "C:\\APP\\TOOL.EXE") return false;
    full.emplace(8);   // from here on no file of more than 8 bytes can be written
    return true;
  });
  Ref<IKVActionList> results(NewList());
  const LONG result = MoveTool(true, results.get());
  full.reset();
  SetMoveFaultHook({});
  EXPECT_EQ(result, kResultDestinationFailed);
  ASSERT_EQ(kvtest::ReadFileText(machine_.Host("drive_c/APP/TOOL.INI")), "[Paths]\r\nHome=D:\\DEST\\SUB\r\n");
  // Every file is whole at its old place, and what the fixed file names is there too.
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host("drive_c/APP/SUB/DEEP/D.DAT")), "deep");
  EXPECT_TRUE(fs::is_directory(machine_.Host("drive_d/DEST/SUB")));
  const std::vector<std::string> lines = Lines(results.get());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "6 C:\\APP\\TOOL.INI|C:\\APP|D:\\DEST"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "5 D:\\DEST\\SUB|D:\\DEST|D:\\DEST"), lines.end());
  EXPECT_EQ(kvtest::ReadFileText(machine_.Host("drive_c/APPLE/A.TXT")), "C:\\APP\\X");
}

TEST_F(Move, AFailureAtEachFileOperationLeavesEveryFileWhole) {
  // The operations of a whole move, counted once.
  MakeTool();
  int operations = 0;
  SetMoveFaultHook([&](const char*, const char*) {
    ++operations;
    return false;
  });
  Ref<IKVActionList> counted(NewList());
  ASSERT_EQ(MoveTool(true, counted.get()), kResultSuccess);
  ASSERT_GT(operations, 8);
  const std::map<std::string, std::string> contents = {
      {"TOOL.EXE", "MZ tool"}, {"LONG NAME.TXT", "long"}, {"SUB/DEEP/D.DAT", "deep"}};
  for (int failing = 0; failing < operations; ++failing) {
    MakeTool();
    int at = 0;
    SetMoveFaultHook([&](const char*, const char*) { return at++ == failing; });
    Ref<IKVActionList> results(NewList());
    EXPECT_NE(MoveTool(true, results.get()), kResultSuccess) << failing;
    SetMoveFaultHook({});
    const auto before = Tree("drive_c/APP");
    const auto after = Tree("drive_d/DEST");
    for (const auto& [name, text] : contents) {
      auto old = before.find(name);
      auto moved = after.find(name);
      EXPECT_TRUE((old != before.end() && old->second == text) ||
                  (moved != after.end() && moved->second == text))
          << name << " after a failure at operation " << failing;
    }
  }
}

}  // namespace

}  // namespace move_actions_test
