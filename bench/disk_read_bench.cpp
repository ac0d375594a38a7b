// Sector throughput of the disk library over an in-memory disk and an image file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "platform/debug_output.h"
#include "platform/disk_driver.h"

namespace {

// Times reading a disk from start to end through kvPhysRead at several request sizes. Each
// benchmark hands a backend to StartOn, which installs it as the driver's one disk and starts the
// engine; ReadWholeDisk then fetches that disk by index 0, so it has to run between StartOn and
// enStopEngine.
constexpr uint64_t kDiskSectors = 16065 * 16;   // 16 cylinders of 255 x 63

void StartOn(std::unique_ptr<platform::DiskBackend> backend) {
  platform::SetDebugOutputSink({});
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(std::make_unique<platform::Disk>(std::move(backend), platform::DiskGeometry{}));
  disks.back()->KeepWriteData(false);
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  enStartEngine(ARGS_SPLIT_REQUESTED, "kvbench", 0, nullptr, &status);
}

void ReadWholeDisk(benchmark::State& state) {
  KVDISK* disk = GetDiskByIndex(0);
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(size_t{chunk} * KV_SECTOR_SIZE);
  for (auto _ : state) {
    for (uint32_t s = 0; s + chunk <= disk->totalSectors; s += chunk)
      benchmark::DoNotOptimize(kvPhysRead(disk, s, buffer.data(), chunk));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * disk->totalSectors * KV_SECTOR_SIZE);
}

void BM_MemoryDiskRead(benchmark::State& state) {
  StartOn(platform::MakeMemoryDisk(kDiskSectors));
  ReadWholeDisk(state);
  enStopEngine();
}
// The argument is the number of sectors each kvPhysRead call asks for; the buffer is sized from
// it.
BENCHMARK(BM_MemoryDiskRead)->Arg(1)->Arg(128)->Arg(20000);

void BM_ImageDiskRead(benchmark::State& state) {
  std::string path = "/tmp/kvbench-disk.img";
  if (FILE* f = fopen(path.c_str(), "wb")) {
    // Seeking to the last byte and writing a single zero gives the file its full length, 257040 *
    // 512 = 131604480 bytes, without writing the rest.
    fseek(f, static_cast<long>(kDiskSectors * 512 - 1), SEEK_SET);
    fputc(0, f);
    fclose(f);
  }
  std::string error;
  StartOn(platform::OpenImageFile(path, true, error));
  ReadWholeDisk(state);
  enStopEngine();
  remove(path.c_str());
}
BENCHMARK(BM_ImageDiskRead)->Arg(128)->Arg(20000);

}  // namespace
