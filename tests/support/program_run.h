// A program of the project as a whole process: started on a machine folder, offscreen, its
// message boxes and modal forms answered and logged through KV_UI_SCRIPT and KV_UI_LOG; it
// must end by itself within the limit (it is killed after it).  Needs KV_SOURCE_DIR (the
// sanitizer's leak suppressions of the form tests).
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace kvtest {

constexpr int kTimedOut = -1;

struct ProcessRun {
  int status = kTimedOut;
  std::string log, err;
};

// Runs `program` with `args` on `machine`; the script, the log and standard error are files
// of `dir`; it is killed after `limit`.  Extra environment variables come as "NAME=value".
inline ProcessRun RunProgramProcess(const std::string& program, const std::string& machine, const std::string& dir,
                                    const std::string& script, const std::vector<std::string>& args = {},
                                    const std::vector<std::string>& environment = {},
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  using Clock = std::chrono::steady_clock;
  const std::string scriptPath = dir + "/run.script", logPath = dir + "/run.log", errPath = dir + "/run.err";
  WriteFileText(scriptPath, script);
  std::filesystem::remove(logPath);
  const pid_t pid = ::fork();
  if (pid == 0) {
    setenv("KV_MACHINE", machine.c_str(), 1);
    setenv("KV_UI_SCRIPT", scriptPath.c_str(), 1);
    setenv("KV_UI_LOG", logPath.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LSAN_OPTIONS", (std::string("suppressions=") + KV_SOURCE_DIR + "/tests/forms/lsan.supp").c_str(), 1);
    for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
    if (!freopen(errPath.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  ProcessRun run;
  const auto end = Clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.log = std::filesystem::exists(logPath) ? ReadFileText(logPath) : "";
  run.err = ReadFileText(errPath);
  return run;
}

// A run that ended by itself with status 0 and without a sanitizer report.
inline void ExpectClean(const ProcessRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

}  // namespace kvtest
