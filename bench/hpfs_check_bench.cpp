// The HPFS check of a volume of 50,000 files, beside the Python reader's walk of the same
// volume (tests/tools/hpfs_reader.py).  Reported per iteration: our check's time (the
// benchmark's time), its disk reads (requests and sectors), the reader's time and reads, and
// the ratio ours / reader's time.
//
// The disk image is made once (and kept for later runs) in $KV_BENCH_DIR, else /tmp: one
// partition of 400,000 sectors that the engine formats, populated by the Python writer
// (tests/tools/hpfs_corrupt.py): 25 folders of 50 folders of 40 files, every 50th file cut in
// runs (some through an allocation sector), 300 files with EAs.  The reader must find the
// volume sound and our check clean before anything is timed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_check.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvcreate.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "platform/debug_output.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace {

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kStart = kSpt;
// 25 cylinders from the second track: the engine holds type 07 partitions to cylinders.
constexpr uint32_t kSectors = 25 * kHeads * kSpt - kStart;
constexpr uint32_t kFiles = 25 * 50 * 40;
constexpr const char* kFill = "--fanout 25,50 --files 40 --size 700 --fragment 50";
// Bumped whenever the generated volume changes, so that an old one is made again.
constexpr const char* kFixtureName = "kvbench-hpfs-50k-v1";

std::string FixtureDir() {
  const char* dir = std::getenv("KV_BENCH_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

const std::string kTools = std::string(KV_SOURCE_DIR) + "/tests/tools/";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The engine on the image; the HPFS record at kStart or null.
KVPARTITION* StartOn(const std::string& image, bool readOnly) {
  std::string error;
  auto file = platform::OpenImageFile(image, readOnly, error);
  if (file == nullptr) return nullptr;
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(std::make_unique<platform::Disk>(std::move(file),
                                                   platform::DiskGeometry{0, kHeads, kSpt}));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "kvbench", 0, nullptr, &status) != KV_OK) return nullptr;
  KVDISK* disk = GetDiskByIndex(0);
  for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
    if (p->firstSector == kStart) return p;
  return nullptr;
}

void Stop() {
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

// The image file, made when it is not there yet; "" when it cannot be made sound.
std::string Fixture() {
  const std::string path = FixtureDir() + "/" + kFixtureName + ".img";
  if (access(path.c_str(), R_OK) == 0) return path;
  const std::string building = path + ".part";
  std::remove(building.c_str());
  const uint64_t cylinder = uint64_t{kHeads} * kSpt;
  const uint64_t total = (kStart + kSectors + cylinder - 1) / cylinder * cylinder + cylinder;
  if (Shell("truncate -s " + std::to_string(total * 512) + " '" + building + "'") != 0 ||
      Shell("echo 'start=" + std::to_string(kStart) + ", size=" + std::to_string(kSectors) +
            ", type=7' | sfdisk -q '" + building + "' >/dev/null") != 0)
    return "";
  KVPARTITION* record = StartOn(building, false);
  const bool formatted = record != nullptr && enFormat(record, FS_HPFS, "BENCH", 0) == KV_OK;
  Stop();
  const std::string at = "' --offset " + std::to_string(kStart);
  if (!formatted ||
      Shell("python3 " + kTools + "hpfs_corrupt.py populate '" + building + at + " " + kFill +
            " >/dev/null") != 0 ||
      Shell("python3 " + kTools + "hpfs_corrupt.py add-eas '" + building + at +
            " --count 300 >/dev/null") != 0 ||
      Shell("python3 " + kTools + "hpfs_reader.py '" + building + at + " >/dev/null") != 0)
    return "";
  std::rename(building.c_str(), path.c_str());
  return path;
}

// The reader's walk: its exit status, and its reads (calls, sectors) from its last line.
int ReaderWalk(const std::string& image, uint64_t* calls, uint64_t* sectors) {
  const std::string command = "python3 " + kTools + "hpfs_reader.py '" + image + "' --offset " +
                              std::to_string(kStart) + " --reads | tail -n 1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  unsigned long long c = 0;
  unsigned long long s = 0;
  const bool parsed = std::fscanf(pipe, "reads %llu %llu", &c, &s) == 2;
  const int status = pclose(pipe);
  *calls = c;
  *sectors = s;
  return parsed ? status : -1;
}

void BM_HpfsCheckBesideTheReadersWalk(benchmark::State& state) {
  const std::string image = Fixture();
  if (image.empty()) {
    state.SkipWithError("the HPFS volume could not be made (sfdisk, the engine, python3)");
    return;
  }
  platform::SetDebugOutputSink({});
  KVPARTITION* record = StartOn(image, true);
  if (record == nullptr || record->fsClass != FS_HPFS) {
    state.SkipWithError("the engine found no HPFS partition");
    Stop();
    return;
  }
  platform::Disk* unit = platform::DiskDriver::Instance().Unit(0);
  // Both read the volume once before anything is timed, so both find it in the page cache.
  uint64_t readerCalls = 0;
  uint64_t readerSectors = 0;
  ReaderWalk(image, &readerCalls, &readerSectors);
  const KVRET result = hpfsCheckFs(record, nullptr);
  if (result != KV_OK || hpfsCheckFigures().files != kFiles) {
    state.SkipWithError(("the check found the volume damaged or incomplete: " +
                         std::to_string(result) + ", " +
                         std::to_string(hpfsCheckFigures().files) + " files")
                            .c_str());
    Stop();
    return;
  }
  double ours = 0;
  double theirs = 0;
  uint64_t requests = 0;
  uint64_t sectors = 0;
  for (auto _ : state) {
    unit->ClearLogs();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hpfsCheckFs(record, nullptr));
    const double ourTime = Seconds(start);
    requests = unit->RequestLog().size();
    sectors = 0;
    for (const platform::DiskRequest& r : unit->RequestLog()) sectors += r.count;
    start = std::chrono::steady_clock::now();
    ReaderWalk(image, &readerCalls, &readerSectors);
    theirs += Seconds(start);
    ours += ourTime;
    state.SetIterationTime(ourTime);
  }
  hpfsReleaseVolume();
  state.counters["files"] = kFiles;
  state.counters["reads"] = static_cast<double>(requests);
  state.counters["sectors_read"] = static_cast<double>(sectors);
  state.counters["reader_reads"] = static_cast<double>(readerCalls);
  state.counters["reader_sectors"] = static_cast<double>(readerSectors);
  state.counters["reader_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ours_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  Stop();
}
BENCHMARK(BM_HpfsCheckBesideTheReadersWalk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
