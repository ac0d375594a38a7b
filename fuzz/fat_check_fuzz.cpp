// Fuzz target of the FAT checks: a small FAT12, FAT16 or FAT32 volume (first input byte, whose
// upper bits also pick a byte of the second FAT copy to differ) with a sound boot sector,
// whose FAT (the next bytes) and directory area (the rest: the fixed root and the data area
// after it, or the data area from the FAT32 root cluster on) are the input.  The FAT checker
// runs with every flag set that writes nothing (plain, stop at the first error, OS/2 EAs,
// walk only, and the enumeration in both callback modes with a callback that changes
// nothing), then the FAT volume check with its figures.  Whatever the bytes: no crash, no
// hang, no leak, and not one sector written.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fat_ondisk.h"
#include "engine/fat/fatcheck.h"
#include "engine/fat/fatea.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvname.h"
#include "tests/engine/table_image.h"
#include "platform/disk_driver.h"

#include "fat_fuzz_volume.h"
#include "fuzz_target.h"

namespace {

using namespace fatfuzz;

// The enumeration's callback: looks at the path and the entry, changes nothing.
KVRET Look(uint32_t, FAT_CHECK*, const char* path, void* entry, uint32_t* writeBack) {
  if (path == nullptr || entry == nullptr || writeBack == nullptr) __builtin_trap();
  if (std::strlen(path) >= FAT_CHECK_PATH_SIZE) __builtin_trap();
  return KV_OK;
}

void Exercise(KVPARTITION* record) {
  const uint32_t flagSets[] = {
      0,
      FAT_CHECK_STOP_AT_FIRST | FAT_CHECK_LOG_PATHS | FAT_CHECK_LOG_ENTRIES,
      FAT_CHECK_OS2_EAS,
      FAT_CHECK_WALK_ONLY,
      FAT_CHECK_ENUMERATE,
      FAT_CHECK_ENUMERATE | FAT_CHECK_CALLBACK_MODE_2 | FAT_CHECK_OS2_EAS,
  };
  for (uint32_t flags : flagSets) {
    FAT_CHECK k{};
    FAT_CHECK_STATS s{};
    FatCheckVolume(record, &k, &s, flags | FAT_CHECK_KEEP_BUFFERS,
                   (flags & FAT_CHECK_ENUMERATE) ? &Look : nullptr);
    // A context kept after a clean check runs the walk again without reading anything first.
    if (k.fat != nullptr) FatCheckVolume(record, &k, &s, FAT_CHECK_CONTEXT_LOADED | FAT_CHECK_WALK_ONLY, nullptr);
    FatFreeCheckBuffers(&k);
  }
  auto volume = std::make_unique<FAT_VOLUME>(record);
  volume.get()->Check();
  FS_CHECK_INFO info{};
  volume.get()->GetCheckInfo(&info);
  CheckEaFile(volume.get());
}

void Run(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const Layout& l = kLayouts[data[0] % (sizeof kLayouts / sizeof kLayouts[0])];
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(DiskOf(l, data + 1, size - 1, data[0] >> 2));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "fuzz", 0, nullptr, &status) == KV_OK) {
    // The checks must not write at all.
    platform::DiskDriver::Instance().Unit(0)->ClearLogs();
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* record = nullptr;
    for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
      if (p->firstSector == kStart && p->fsClass != FS_FREE) record = p;
    if (record != nullptr) Exercise(record);
    if (!platform::DiskDriver::Instance().Unit(0)->WriteLog().empty()) __builtin_trap();
  }
  enStopEngine();
  platform::DiskDriver::Instance().Clear();
}

// ---- Seeds ---------------------------------------------------------------------------------


// FAT16 with an EA file in the root: header ("ED", N = 2, the end word), an index with
// handles 1 and 2, two records; a file that carries handle 1 and one with handle 9.
std::vector<uint8_t> EaSeed() {
  SeedBuilder b(1);
  b.Entry(0, 0, "EA DATA  SF", FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM, 2, 4 * kSectorBytes);
  b.Entry(0, 1, "FILE    TXT", FAT_ATTR_ARCHIVE, 6, 10);
  b.Entry(0, 2, "OTHER   TXT", FAT_ATTR_ARCHIVE, 7, 10);
  b.SetFat(2, 3);
  b.SetFat(3, 4);
  b.SetFat(4, 5);
  b.SetFat(5, FAT_ENTRY_EOC);
  b.SetFat(6, FAT_ENTRY_EOC);
  b.SetFat(7, FAT_ENTRY_EOC);
  auto put16 = [&](size_t at, uint16_t v) {
    b.bytes[at] = static_cast<uint8_t>(v);
    b.bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const size_t header = b.Slot(2, 0);
  b.bytes[header] = 'E';
  b.bytes[header + 1] = 'D';
  for (uint32_t i = 0; i < FAT_EA_BASE_TABLE_ENTRIES; ++i) put16(header + 32 + 2 * i, 0xFFFF);
  put16(header + 32, 2);
  put16(header + 510, 4);
  const size_t index = b.Slot(3, 0);
  for (uint32_t i = 0; i < kSectorBytes; ++i) b.bytes[index + i] = 0xFF;
  put16(index + 2, 0);
  put16(index + 4, 1);
  for (uint32_t r = 0; r < 2; ++r) {
    const size_t at = b.Slot(4 + r, 0);
    const uint8_t record[] = {'E', 'A'};
    std::memcpy(b.bytes.data() + at, record, 2);
    const uint8_t list[] = {0x80, 5, 7, 0, '.', 'T', 'Y', 'P', 'E', 0, 0xFD, 0xFF, 3, 0, 'a', 'b', 'c'};
    b.bytes[at + 26] = sizeof list + 4;
    std::memcpy(b.bytes.data() + at + 30, list, sizeof list);
  }
  FAT_DIRENTRY e;
  const size_t file = b.Slot(0, 1);
  std::memcpy(&e, b.bytes.data() + file, sizeof e);
  e.clusterHigh.Set(1);
  std::memcpy(b.bytes.data() + file, &e, sizeof e);
  const size_t other = b.Slot(0, 2);
  std::memcpy(&e, b.bytes.data() + other, sizeof e);
  e.clusterHigh.Set(9);
  std::memcpy(b.bytes.data() + other, &e, sizeof e);
  b.Slot(7, 0);
  return b.bytes;
}

void WriteSeeds(const std::string& folder) {
  for (uint32_t kind = 0; kind < sizeof kLayouts / sizeof kLayouts[0]; ++kind) {
    const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
        {"sound", SoundSeed(kind)}, {"loop", LoopSeed(kind)}, {"ea", EaSeed()}};
    for (const auto& [name, bytes] : seeds) WriteSeedFile(folder, name, kind, bytes);
  }
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  Run(data, size);
  return 0;
}
