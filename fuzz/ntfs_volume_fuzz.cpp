// Fuzz target of the NTFS readers: the boot sector, file records and mapping pairs.  The
// input is the start of an NTFS partition (zeros after it).
//   1. The codecs alone: the input decoded as mapping pairs, re-encoded and decoded again (the
//      runs must come back); the input as a file record, its update sequence undone.
//   2. The volume: the engine starts on a small disk holding the partition, loads it as an
//      NTFS volume, walks every record's attributes, opens each, reads its first bytes and
//      asks for the used map.  Nothing may be written to the disk.
// Whatever the bytes: no crash, no hang, no leak, no write.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends: the first
// 64 KiB of a small volume made and converted by the tests' fixture script, and of one the
// engine's own format makes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvcreate.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/ntfs/ntfsvol.h"
#include "engine/state_map.h"
#include "tests/engine/table_image.h"
#include "fuzz_target.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace {

constexpr uint32_t kHeads = 16;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kCylinders = 6;
constexpr uint32_t kPartitionStart = kSpt;
constexpr uint32_t kPartitionSectors = (kCylinders - 1) * kCylinder - kSpt;
constexpr uint8_t kNtfsType = 0x07;
constexpr uint32_t kRecordsWalked = 64;
constexpr uint32_t kBytesRead = 4096;
constexpr size_t kSeedBytes = 64 * 1024;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ntfs_volume_fuzz: %s\n", what);
  std::abort();
}

// ---- 1. The codecs ---------------------------------------------------------------------------

void Codecs(const uint8_t* data, size_t size) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  const uint8_t* pos = data;
  int64_t lcn = 0;
  for (;;) {
    uint32_t runLcn = 0, length = 0, delta = 0;
    bool done = false;
    if (NtfsNextPair(&pos, data + size, &lcn, &runLcn, &length, &delta, &done) != KV_OK || done)
      break;
    runs.emplace_back(runLcn, length);
  }
  std::vector<uint8_t> encoded(runs.size() * 20 + 1);
  int64_t previous = 0;
  size_t used = 0;
  for (const auto& [runLcn, length] : runs) {
    const uint32_t n = NtfsEncodePair(runLcn, length, &previous, encoded.data() + used,
                                      static_cast<uint32_t>(encoded.size() - used));
    if (n == 0) Fail("a decoded run does not encode");
    used += n;
  }
  encoded[used++] = 0;
  pos = encoded.data();
  lcn = 0;
  for (const auto& [runLcn, length] : runs) {
    uint32_t again = 0, againLength = 0, delta = 0;
    bool done = false;
    if (NtfsNextPair(&pos, encoded.data() + used, &lcn, &again, &againLength, &delta, &done) !=
            KV_OK ||
        done || again != runLcn || againLength != length)
      Fail("decode(encode(decode)) differs");
  }

  std::vector<uint8_t> record(NTFS_MAX_RECORD, 0);
  std::memcpy(record.data(), data, std::min(size, record.size()));
  NtfsUnfix(record.data(), static_cast<uint32_t>(record.size()), NtfsGet16(record.data() + 4),
            NtfsGet16(record.data() + 6));
}

// ---- 2. The volume ---------------------------------------------------------------------------

std::unique_ptr<platform::Disk> DiskOf(const uint8_t* data, size_t size) {
  tableimage::TableImage image(uint64_t{kCylinders} * kCylinder, kHeads, kSpt);
  image.Primary(0, kNtfsType, kPartitionStart, kPartitionSectors);
  std::vector<uint8_t> bytes = image.Flat(uint64_t{kCylinders} * kCylinder);
  const size_t room = size_t{kPartitionSectors} * platform::kSectorSize;
  std::memcpy(bytes.data() + size_t{kPartitionStart} * platform::kSectorSize, data,
              std::min(size, room));
  return std::make_unique<platform::Disk>(platform::MakeMemoryDisk(std::move(bytes)),
                                          platform::DiskGeometry{0, kHeads, kSpt});
}

void WalkRecords(NTFS_VOLUME& volume) {
  std::vector<uint8_t> bytes(kBytesRead);
  const uint32_t count = volume.GetFrsCount();
  for (uint32_t n = 0; n < count && n < kRecordsWalked; ++n) {
    NTFS_FRS* record = nullptr;
    if (volume.GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record) != KV_OK) continue;
    uint32_t at = 0;
    KVRET walk = record->FirstAttribute(&at);
    while (walk == KV_OK) {
      NTFS_ATTRIBUTE* attribute = nullptr;
      if (record->GetAttributeForRecord(record->Buffer() + at, &attribute) == KV_OK) {
        const uint64_t size = attribute->GetDataSize();
        const uint32_t take = size < bytes.size() ? static_cast<uint32_t>(size) : kBytesRead;
        attribute->Read(0, bytes.data(), take);
        uint32_t lcn = 0, left = 0, runLength = 0;
        if (attribute->Flags() & NA_NON_RESIDENT)
          attribute->MapVcn(0, &lcn, &left, &runLength, nullptr, nullptr);
        record->ReleaseAttribute(&attribute);
      }
      walk = record->NextAttribute(&at);
    }
    if (record->Flags() & NF_LIST) {
      uint32_t entry = 0;
      for (KVRET e = record->FirstListEntry(&entry); e == KV_OK; e = record->NextListEntry(&entry)) {
      }
    }
    volume.ReleaseFrs(&record);
  }
}

void Volume(const uint8_t* data, size_t size) {
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(DiskOf(data, size));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "fuzz", 0, nullptr, &status) == KV_OK) {
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr;
    while (p != nullptr && p->firstSector != kPartitionStart) p = p->next;
    // (What the start itself writes, such as a partition table it mends, is not the volume's.)
    platform::DiskDriver::Instance().Unit(0)->ClearLogs();
    if (p != nullptr && p->volume == nullptr) {
      NTFS_VOLUME* volume = new NTFS_VOLUME(p);
      if (volume->LoadVolume(0, false, false) == KV_OK) {
        WalkRecords(*volume);
        STATE_MAP* map = nullptr;
        uint32_t unit = 0, units = 0;
        volume->GetUsedMap(&map, &unit, &units, 0, nullptr);
        uint64_t bad = 0;
        volume->GetBadClusterCount(&bad);
      }
      delete volume;
    }
    if (!platform::DiskDriver::Instance().Unit(0)->WriteLog().empty())
      Fail("reading an NTFS volume wrote to the disk");
  }
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

// ---- Seeds -------------------------------------------------------------------------------------

void WriteSeeds(const std::string& folder) {
  const std::string image = folder + "/volume.tmp";
  const std::string command = "python3 " KV_SOURCE_DIR "/tests/fixtures/ntfs/ntfs_fixture.py make '" +
                              image + "' 2 512 --sectors " + std::to_string(kPartitionSectors) +
                              " --file seed.txt=3000:1 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return;
  std::ifstream in(image, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::remove(image.c_str());
  if (bytes.size() > kSeedBytes) bytes.resize(kSeedBytes);
  kvfuzz::WriteSeed(folder, "ntfs512", bytes);
  // The engine's own format of the partition: version 1.2, records of 1 KiB.
  const std::vector<uint8_t> empty(platform::kSectorSize);
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(DiskOf(empty.data(), empty.size()));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  std::vector<uint8_t> formatted(kSeedBytes);
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "fuzz", 0, nullptr, &status) == KV_OK) {
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr;
    while (p != nullptr && p->firstSector != kPartitionStart) p = p->next;
    if (p != nullptr && enFormat(p, FS_NTFS, "seed", 0) == KV_OK &&
        kvPhysRead(disk, kPartitionStart, formatted.data(),
                   static_cast<uint32_t>(kSeedBytes / platform::kSectorSize)) == KV_OK)
      kvfuzz::WriteSeed(folder, "ntfs-format", formatted);
  }
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  Codecs(data, size);
  Volume(data, size);
  return 0;
}
