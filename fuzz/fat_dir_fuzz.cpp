// Fuzz target of the FAT directory walk and file access: a small FAT12, FAT16 or FAT32 volume
// (first input byte) with a sound boot sector, whose FAT (the next bytes, copied into every
// FAT copy) and directory area (the rest: the fixed root and the data area after it, or the
// data area from the FAT32 root cluster on) are the input.  The engine opens it, walks the
// tree, builds the directory table, opens and reads what it found, then creates, grows,
// renames, copies and deletes files on it.  Whatever the bytes: no crash, no hang, no leak,
// and no sector written outside the partition.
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
#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvname.h"
#include "tests/engine/table_image.h"
#include "platform/disk_driver.h"

#include "fat_fuzz_volume.h"
#include "fuzz_target.h"

namespace {

using namespace fatfuzz;

constexpr uint32_t kMaxPaths = 256;          // entries of the walk that are opened and read
constexpr uint32_t kMaxReadBytes = 1 << 16;  // read of one file

// The paths of what the walk found, in the engine's form.
class PathVisitor : public FAT_NAMED_VISITOR {
 public:
  KVRET OnNamedEntry(const FAT_DIR_MARKER&, const std::u16string& directory,
                     const std::u16string& name, FAT_DIRENTRY* entry, bool*) override {
    if (paths.size() >= kMaxPaths) return KV_OK;
    const std::u16string full = u"\\" + (directory.empty() ? name : directory + u"\\" + name);
    char oem[1024] = {};
    ConvertName(NAME_OEM, oem, NAME_UTF16, full.c_str(), sizeof oem - 1);
    paths.emplace_back(oem);
    attributes.push_back(entry->attribute);
    return KV_OK;
  }
  std::vector<std::string> paths;
  std::vector<uint8_t> attributes;
};

void Exercise(FAT_VOLUME& v) {
  PathVisitor walk;
  v.WalkDirectories(&walk);
  v.BuildDirectoryTable();
  std::vector<uint8_t> buffer(kMaxReadBytes);
  for (size_t i = 0; i < walk.paths.size(); ++i) {
    FAT_FILE* f = nullptr;
    if (v.OpenFile(walk.paths[i].c_str(), &f, walk.attributes[i] & FAT_ATTR_VOLUME) != KV_OK)
      continue;
    const uint32_t size = f->entry.size.Get();
    uint32_t read = 0;
    v.ReadFile(f, buffer.data(), std::min<uint32_t>(size, kMaxReadBytes), &read);
    if (read > kMaxReadBytes) __builtin_trap();
    v.SeekFile(f, size);
    v.SeekFile(f, size / 2);
    v.ReadFile(f, buffer.data(), std::min<uint32_t>(size - size / 2, kMaxReadBytes), &read);
    v.CloseFile(f);
  }
  // Changes: on whatever the directories hold.
  v.CreateFile("\\FUZZ.BIN", FAT_ATTR_ARCHIVE);
  FAT_FILE* f = nullptr;
  if (v.OpenFile("\\FUZZ.BIN", &f, 0) == KV_OK) {
    std::memset(buffer.data(), 0x5A, 3 * kSectorBytes);
    v.WriteFile(f, buffer.data(), 3 * kSectorBytes);
    v.SetFileSize(f, kSectorBytes / 2);
    v.CloseFile(f);
  }
  v.CreateFile("\\FUZZDIR", FAT_ATTR_DIRECTORY);
  v.CopyFile("\\FUZZ.BIN", "\\FUZZDIR\\COPY.BIN", 0);
  if (!walk.paths.empty()) {
    v.RenameFile(walk.paths[0].c_str(), "\\FUZZDIR\\MOVED", 0);
    if (walk.paths.size() > 1) v.DeleteFile(walk.paths[1].c_str(), 0);
  }
  v.DeleteFile("\\FUZZ.BIN", 0);
}

void Run(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const Layout& l = kLayouts[data[0] % (sizeof kLayouts / sizeof kLayouts[0])];
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(DiskOf(l, data + 1, size - 1));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "fuzz", 0, nullptr, &status) == KV_OK) {
    // Only what the FAT code writes is looked at.
    platform::DiskDriver::Instance().Unit(0)->ClearLogs();
    KVDISK* disk = GetDiskByIndex(0);
    KVPARTITION* record = nullptr;
    for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
      if (p->firstSector == kStart && p->fsClass != FS_FREE) record = p;
    if (record != nullptr) {
      auto volume = std::make_unique<FAT_VOLUME>(record);
      if (volume->Open() == KV_OK) Exercise(*volume);
    }
  }
  enStopEngine();
  for (const platform::WrittenSector& w : platform::DiskDriver::Instance().Unit(0)->WriteLog())
    if (w.lba < kStart || w.lba >= kStart + l.Total()) __builtin_trap();
  platform::DiskDriver::Instance().Clear();
}

// ---- Seeds ---------------------------------------------------------------------------------


void WriteSeeds(const std::string& folder) {
  for (uint32_t kind = 0; kind < sizeof kLayouts / sizeof kLayouts[0]; ++kind) {
    const std::pair<const char*, std::vector<uint8_t>> seeds[] = {{"sound", SoundSeed(kind)},
                                                                  {"loop", LoopSeed(kind)}};
    for (const auto& [name, bytes] : seeds) WriteSeedFile(folder, name, kind, bytes);
  }
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  Run(data, size);
  return 0;
}
