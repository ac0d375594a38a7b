// The FAT format of the engine beside mkfs.fat on partitions of the same size and layout
// choices: a 2 GiB FAT32 and a 500 MiB FAT16 partition.  Each iteration formats the engine's
// partition (enFormat, then fsync of the image, as mkfs.fat syncs its device) and runs
// mkfs.fat on a file of the partition's size.  The reported time is the engine's; the counters
// give both times and the ratio engine / mkfs.fat (below 1: the engine is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvcreate.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "platform/debug_output.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint64_t kSectorBytes = 512;

struct FormatCase {
  uint8_t fsClass;
  uint32_t sectors;              // asked for; the partition ends on a cylinder boundary
  const char* fatBits;           // mkfs.fat -F
  const char* sectorsPerCluster; // mkfs.fat -s: the engine's choice for the size
};

// Runs mkfs.fat with the engine's choices (cluster size, 2 FATs, 512 root entries for FAT16)
// on `path`; its exit status.
int RunMkfs(const FormatCase& c, const std::string& path, uint32_t hidden) {
  const std::string hiddenText = std::to_string(hidden);
  std::vector<std::string> args = {"mkfs.fat", "-F", c.fatBits, "-s", c.sectorsPerCluster,
                                   "-f", "2", "-h", hiddenText, "-n", "BENCH"};
  if (std::string(c.fatBits) == "16") args.insert(args.end(), {"-r", "512", "-R", "1"});
  args.push_back(path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, "mkfs.fat", &actions, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

void MakeSparse(const std::string& path, uint64_t sectors) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) std::fclose(f);
  fs::resize_file(path, sectors * kSectorBytes);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_FatFormatVersusMkfs(benchmark::State& state, FormatCase c) {
  platform::SetDebugOutputSink({});
  char pattern[] = "/tmp/kvbench-format.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = pattern;
  const std::string image = dir + "/disk.img";
  const std::string mkfsImage = dir + "/mkfs.img";
  const uint64_t cylinders = (uint64_t{kSpt} + c.sectors) / kCylinder + 2;
  MakeSparse(image, cylinders * kCylinder);

  // The engine on the image; the partition is made once, unformatted, by the engine itself.
  platform::Machine machine;
  machine.windowsDir = "W:\\WINDOWS";   // no partition of the image runs Windows
  machine.systemDir = "W:\\WINDOWS\\SYSTEM";
  platform::SetCurrentMachine(machine);
  platform::ResetDriveMap();
  std::string error;
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(std::make_unique<platform::Disk>(platform::OpenImageFile(image, false, error),
                                                   platform::DiskGeometry{0, kHeads, kSpt}));
  disks.back()->KeepWriteData(false);
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  KVPARTITION* partition = nullptr;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "kvbench", 0, nullptr, &status) == KV_OK) {
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* free = disk != nullptr ? disk->firstPartition : nullptr;
    while (free != nullptr && free->fsClass != FS_FREE) free = free->next;
    if (free != nullptr &&
        enCreate(free, FS_UNFORMATTED, nullptr, c.sectors, kSpt, 0, NO_LETTER) == KV_OK) {
      for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
        if (p->firstSector == kSpt && p->fsClass == FS_UNFORMATTED) partition = p;
    }
  }
  const int imageFd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (partition == nullptr || imageFd < 0) {
    state.SkipWithError("the engine could not make the partition");
  } else {
    MakeSparse(mkfsImage, partition->sectorCount);
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
      const Clock::time_point t0 = Clock::now();
      const KVRET ret = enFormat(partition, c.fsClass, "BENCH", 0);
      fsync(imageFd);
      const Clock::time_point t1 = Clock::now();
      const int mkfs = RunMkfs(c, mkfsImage, kSpt);
      const Clock::time_point t2 = Clock::now();
      if (ret != KV_OK || mkfs != 0) {
        state.SkipWithError(ret != KV_OK ? "enFormat failed" : "mkfs.fat failed");
        break;
      }
      state.SetIterationTime(Seconds(t1 - t0));
      ours += Seconds(t1 - t0);
      theirs += Seconds(t2 - t1);
    }
    if (state.iterations() > 0 && theirs > 0) {
      const double n = static_cast<double>(state.iterations());
      state.counters["engine_ms"] = ours / n * 1000;
      state.counters["mkfs_ms"] = theirs / n * 1000;
      state.counters["ratio"] = ours / theirs;
    }
  }
  if (imageFd >= 0) close(imageFd);
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
  platform::ResetDriveMap();
  platform::SetCurrentMachine(platform::Machine{});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// 2 GiB FAT32 (4K clusters) and 500 MiB FAT16 (8K clusters), as the engine chooses them.
BENCHMARK_CAPTURE(BM_FatFormatVersusMkfs, Fat32_2GiB, FormatCase{FS_FAT32, 4194304, "32", "8"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_FatFormatVersusMkfs, Fat16_500MiB, FormatCase{FS_FAT, 1024000, "16", "16"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
