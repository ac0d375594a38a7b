// kvutil_update_bench: the file database's Update over a large drive, for bench/kvutil_update_vs_find.sh.
//
//   kvutil_update_bench make MACHINE FILES SAME MODULE   a machine whose drive C: holds FILES
//                                                         files, SAME of them with one name, in
//                                                         folders of FILES / SAME files, with
//                                                         MODULE (a host path) registered
//   kvutil_update_bench update MACHINE MODULE            a whole Update as a client makes it:
//                                                         the machine, the apartment, the
//                                                         module's database made and
//                                                         initialised, one Update of drive C:,
//                                                         the database released; prints the
//                                                         seconds of the Update and of its parts
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/kvutil/bench_machine.h"
#include "kvutil/kvutil.h"
#include "platform/machine.h"

namespace {

namespace fs = std::filesystem;

int Make(const std::string& machine, long files, long same, const std::string& module) {
  if (files <= 0 || same <= 0 || same > files) return 2;
  fs::create_directories(machine + "/drive_c");
  std::ofstream(machine + "/machine.ini") << "[machine]\nwindows = 98\n\n[drives]\nC = drive_c\n";
  long perFolder = files / same;
  long made = 0;
  for (long folder = 0; folder < same; ++folder) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/G%03ld/D%05ld", "drive_c", folder / 100, folder);
    std::string dir = machine + "/" + path;
    fs::create_directories(dir);
    std::ofstream(dir + "/SAME.DAT");
    ++made;
    for (long i = 1; i < perFolder && made < files; ++i, ++made) {
      char name[48];
      std::snprintf(name, sizeof name, "/F%05ld_%02ld.DAT", folder, i);
      std::ofstream(dir + name);
    }
  }
  std::printf("made %ld files\n", made);
  return kvbench::RegisterOnMachine(machine, module) ? 0 : 2;
}

// Counts the directories the walk reports, notes when the purge and the shortcuts begin, and
// takes drive C: only.
class CountingSite final : public kvbench::BenchSite {
 public:
  com::HRESULT Status(com::Cookie, short code, const char*) override {
    if (code == kvutil::kStatusDirectory) ++directories;
    if (code == kvutil::kStatusPurge) purge = std::chrono::steady_clock::now();
    if (code == kvutil::kStatusResolveShortcuts) shortcuts = std::chrono::steady_clock::now();
    return com::S_OK;
  }
  com::HRESULT Query(com::Cookie, short, const char* drive, com::LONG) override {
    return drive[0] == 'C' ? com::S_OK : com::S_FALSE;
  }
  long directories = 0;
  std::chrono::steady_clock::time_point purge, shortcuts;
};

int Update(const std::string& folder, const std::string& module) {
  if (!kvbench::StartOnMachine(folder, module, false)) return 2;
  kvutil::IKVFileDataBase* database = nullptr;
  if (com::FAILED(com::CoCreateInstance(kvutil::CLSID_KVFileDataBase, nullptr,
                                        com::CLSCTX_INPROC_SERVER, kvutil::IID_IKVFileDataBase,
                                        reinterpret_cast<void**>(&database))) ||
      database->InitNew() != com::S_OK) {
    std::fprintf(stderr, "cannot create the database\n");
    return 2;
  }
  CountingSite site;
  auto start = std::chrono::steady_clock::now();
  if (database->Update(0, &site) != com::S_OK) return 2;
  while (!site.done) com::CoPumpCalls(1000);
  auto end = std::chrono::steady_clock::now();
  auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  std::printf("update: result %d, %ld directory reports, %.3f s (walk %.3f, purge %.3f, "
              "shortcuts %.3f)\n",
              site.result, site.directories, seconds(start, end), seconds(start, site.purge),
              seconds(site.purge, site.shortcuts), seconds(site.shortcuts, end));
  database->Release();
  kvbench::EndOnMachine(module);
  return site.result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 6) {
    return Make(argv[2], std::atol(argv[3]), std::atol(argv[4]), argv[5]);
  }
  if (mode == "update" && argc == 4) return Update(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: kvutil_update_bench make MACHINE FILES SAME MODULE | update MACHINE MODULE\n");
  return 2;
}
