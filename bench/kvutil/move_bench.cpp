// kvutil_move_bench: a whole move through the file database, for bench/kvutil_move_vs_cp.sh.
//
//   kvutil_move_bench make MACHINE MIB FILES     a machine whose folder C:\APP holds TOOL.EXE
//                                                 and FILES files of MIB MiB together, in ten
//                                                 folders
//   kvutil_move_bench move MACHINE MODULE        registers MODULE (a host path), updates the
//                                                 database, scans for C:\APP\TOOL.EXE and
//                                                 moves the application to D:\DEST; prints the
//                                                 seconds of the move
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/kvutil/bench_machine.h"
#include "kvutil/kvutil.h"
#include "platform/machine.h"

namespace {

namespace fs = std::filesystem;

// Fills the machine folder with a synthetic application tree and returns 0, or 2 when either
// number is zero or negative.
int Make(const std::string& machine, long mib, long files) {
  if (mib <= 0 || files <= 0) return 2;
  fs::create_directories(machine + "/drive_c/APP");
  fs::create_directories(machine + "/drive_d");
  // Each unnamed stream is destroyed at the end of its statement, so the file is flushed and
  // closed before the next step.
  std::ofstream(machine + "/machine.ini")
      << "[machine]\nwindows = 98\n\n[drives]\nC = drive_c\nD = drive_d\n";
  std::ofstream(machine + "/drive_c/APP/TOOL.EXE") << "MZ";
  // Integer division drops the remainder, so the total can fall short by up to files - 1 bytes:
  // 100 MiB in 1000 files gives 104857 bytes each and leaves out 600. With more files than bytes,
  // the files are created empty.
  const long long each = mib * 1048576LL / files;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  for (long i = 0; i < files; ++i) {
    // The last decimal digit of the index picks the folder, so FILE12.DAT lands in F2 and the
    // sizes spread evenly.
    const std::string dir = machine + "/drive_c/APP/F" + std::to_string(i % 10);
    fs::create_directories(dir);
    std::ofstream out(dir + "/FILE" + std::to_string(i) + ".DAT", std::ios::binary);
    // For 2.5 MiB this writes 1, 1 and 0.5 MiB; the last subtraction takes `left` below zero,
    // which ends the loop.
    for (long long left = each; left > 0; left -= static_cast<long long>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<long long>(left, block.size())));
    }
  }
  std::printf("made %ld files of %lld bytes\n", files, each);
  return 0;
}

// Returns 2 when the run could not get as far as the move, 1 when the move reported a nonzero
// result, and 0 on success.
int Move(const std::string& folder, const std::string& module) {
  if (!kvbench::StartOnMachine(folder, module)) return 2;
  kvutil::IKVFileDataBase* database = nullptr;
  kvutil::IKVActionList* actions = nullptr;
  kvutil::IKVActionList* results = nullptr;
  // The chain stops at the first failure, so InitNew is reached only with all three objects
  // created.
  if (com::FAILED(com::CoCreateInstance(kvutil::CLSID_KVFileDataBase, nullptr,
                                        com::CLSCTX_INPROC_SERVER, kvutil::IID_IKVFileDataBase,
                                        reinterpret_cast<void**>(&database))) ||
      com::FAILED(com::CoCreateInstance(kvutil::CLSID_KVActionList, nullptr,
                                        com::CLSCTX_INPROC_SERVER, kvutil::IID_IKVActionList,
                                        reinterpret_cast<void**>(&actions))) ||
      com::FAILED(com::CoCreateInstance(kvutil::CLSID_KVActionList, nullptr,
                                        com::CLSCTX_INPROC_SERVER, kvutil::IID_IKVActionList,
                                        reinterpret_cast<void**>(&results))) ||
      database->InitNew() != com::S_OK) {
    std::fprintf(stderr, "cannot create the database\n");
    return 2;
  }
  kvbench::BenchSite site;
  // S_OK only means the call was accepted; the outcome arrives through the site's Done. Wait has
  // no time limit, so it must follow an accepted call only. It also clears `done`, which lets one
  // site serve all three calls in turn.
  if (database->Update(0, &site) != com::S_OK || site.Wait() != 0) return 2;
  // The path parameters are not const, so writable arrays are passed instead of literals.
  char given[] = "C:\\APP\\TOOL.EXE";
  char* paths[] = {given};
  if (database->ScanForMove(0, &site, paths, 1, actions) != com::S_OK || site.Wait() != 0) {
    return 2;
  }
  char base[] = "D:\\DEST\\";
  // The clock starts after registration, Update and the scan, and stops once Done has been
  // received, so only the move is measured.
  auto start = std::chrono::steady_clock::now();
  if (database->PerformMoveActions(0, &site, 1, base, actions, results) != com::S_OK) return 2;
  const com::LONG result = site.Wait();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("move: result %d, %.3f s\n", result, seconds);
  // The objects are released before EndOnMachine, which waits up to 10 s for the module to report
  // that it can unload.
  results->Release();
  actions->Release();
  database->Release();
  kvbench::EndOnMachine(module);
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // atol turns text that is no number into 0, which Make refuses with 2.
  if (mode == "make" && argc == 5) return Make(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (mode == "move" && argc == 4) return Move(argv[2], argv[3]);
  std::fprintf(stderr, "usage: kvutil_move_bench make MACHINE MIB FILES | move MACHINE MODULE\n");
  return 2;
}
