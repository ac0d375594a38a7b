// The drive-letter changer's file scan over a drive of 100,000 files, beside grep -rlF looking
// for the same text in the same tree.  Counters: seconds of each and their ratio (scan/grep).
//
// The tree: 100 folders of 1000 small text files; half the names match the built-in
// patterns (.INI, .BAT, .CFG, .SYS), the rest are .TXT; one file in a hundred names D:\.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/batch/drvlet.h"
#include "platform/machine.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kReferenceEvery = 100;
constexpr const char* kOldText = "D:\\";

class Tree {
 public:
  Tree() {
    char name[] = "/tmp/kvbench-letters-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    root_ = name;
    const char* extensions[] = {".INI", ".BAT", ".CFG", ".SYS", ".TXT", ".TXT", ".TXT", ".TXT"};
    int n = 0;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = root_ + "/drive_c/FOLDER" + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i, ++n) {
        std::ofstream out(folder + "/FILE" + std::to_string(i) + extensions[n % 8]);
        out << "[section]\r\nkey=value " << n << "\r\npath=C:\\WINDOWS\\SYSTEM\r\n";
        if (n % kReferenceEvery == 0) out << "load=" << kOldText << "TOOLS\\X.EXE\r\n";
      }
    }
    platform::Machine machine;
    machine.folder = root_;
    machine.drives = {{'C', root_ + "/drive_c", platform::DriveType::Fixed}};
    platform::SetCurrentMachine(machine);
  }
  ~Tree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_LetterScanBesideGrep(benchmark::State& state) {
  static Tree tree;
  double scan = 0;
  double grep = 0;
  uint32_t found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ChangeApp app("C:\\NOWHERE");
    app.SetOldText(kOldText);
    app.ScanFiles();
    found = app.List().FileCount();
    scan += Seconds(start);

    start = std::chrono::steady_clock::now();
    const std::string command =
        std::string("grep -rlF '") + kOldText + "' '" + tree.Root() + "/drive_c' > /dev/null";
    if (system(command.c_str()) != 0) state.SkipWithError("grep failed");
    grep += Seconds(start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["files_listed"] = found;
  state.counters["scan_s"] = scan / runs;
  state.counters["grep_s"] = grep / runs;
  state.counters["scan_over_grep"] = grep > 0 ? scan / grep : 0;
}
BENCHMARK(BM_LetterScanBesideGrep)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
