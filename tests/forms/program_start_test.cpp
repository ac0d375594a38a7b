// The start every program with windows makes: its machine, its arguments, the answers from a
// script, and the box of a machine that does not load.
#include "platform/forms/program_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/forms/all.h"
#include "platform/machine.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace program_start_test {

namespace {

using namespace platform::forms;

struct StartCase {
  const char* name;
  bool loads;               // the loader's answer
  bool scriptReadable;      // KV_UI_SCRIPT names a file that is there
  bool started;
  const char* log;          // what the script's log holds afterwards
  const char* stderrText;   // what the start printed
};

const StartCase kCases[] = {
    {"a machine that loads", true, true, true, "", ""},
    {"a machine that does not load: its box and the end", false, true, false,
     "box \"Trouble\" \"no machine here\" flags=0x10 -> 1 (default)\n", "prog: no machine here\n"},
    {"an answer script that cannot be read ends the start before any box", false, false, false, "",
     "prog: cannot read the answer script "},
};

TEST(ProgramStart, LoadsTheMachineAnswersFromTheScriptAndEndsOnAFailure) {
  for (const StartCase& c : kCases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string script = dir / "script", log = dir / "log";
    if (c.scriptReadable) std::ofstream(script) << "";
    setenv("KV_UI_SCRIPT", script.c_str(), 1);
    setenv("KV_UI_LOG", log.c_str(), 1);
    const platform::Machine before = platform::CurrentMachine();
    auto load = [&](platform::Machine& machine, std::string& error) {
      if (!c.loads) {
        error = "no machine here";
        return false;
      }
      machine.folder = dir.path();
      return true;
    };
    std::string arg0 = "prog", arg1 = "/X", arg2 = "a b";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    std::vector<std::string> arguments{"left over"};

    testing::internal::CaptureStderr();
    const bool started = StartProgram("prog", "Trouble", 3, argv, load, arguments);
    const std::string printed = testing::internal::GetCapturedStderr();
    Application->SetMessageBoxService(nullptr);
    Application->SetModalFormService(nullptr);
    unsetenv("KV_UI_SCRIPT");
    unsetenv("KV_UI_LOG");

    EXPECT_EQ(started, c.started);
    EXPECT_EQ(printed.rfind(c.stderrText, 0), 0u) << printed;
    EXPECT_EQ(std::ifstream(log) ? kvtest::ReadFileText(log) : "", c.log);
    if (c.started) {
      EXPECT_EQ(platform::CurrentMachine().folder, dir.path());
      EXPECT_EQ(arguments, (std::vector<std::string>{"/X", "a b"}));
    } else {
      EXPECT_EQ(platform::CurrentMachine().folder, before.folder) << "a machine that did not load is not made current";
    }
    platform::SetCurrentMachine(before);
  }
}

}  // namespace

}  // namespace program_start_test
