// A machine with the IBM Boot Manager for the configuration forms: one disk image partitioned
// by sfdisk (255 heads, 63 sectors per track) with the Boot Manager's partition (type 0x0A,
// its signature and a preferences sector written here), two FAT16 primaries, and two FAT16
// logical partitions.  The menu is put on it by the engine's Boot Manager support:
//
//   BM     Boot Manager        [63, C)
//   ALPHA  primary, "ALPHA"    [C, 10C)             the default entry
//   BRAVO  primary             [10C, 20C)
//   E      extended            [20C, 40C)
//   LOGA   logical, "LINUX"    [20C + 63, 30C)
//   LOGB   logical             [30C + 63, 40C)
//
// and the menu waits indefinitely.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/kvapi.h"
#include "tests/model/ci_machine.h"

namespace bmtest {

using modeltest::kCyl;

constexpr uint32_t kBm = 63, kAlpha = kCyl, kBravo = 10 * kCyl, kExtended = 20 * kCyl;
constexpr uint32_t kLogA = 20 * kCyl + 63, kLogB = 30 * kCyl + 63;
constexpr uint64_t kPrefsOffset = (kBm + 1) * 512, kTableOffset = (kBm + 3) * 512;

// The preferences sector as the machine starts with it: bytes the forms never change, an
// indefinite wait, the normal menu.
inline std::string InitialPreferences() {
  std::string s(512, '\0');
  const char head[] = {'\x80', '\x01', '\x01', '\x00', '\x34', '\x12', '\xFF', '\xFF', '\x11', '\x00', '\x22', '\x33'};
  s.replace(0, sizeof head, head, sizeof head);
  s.replace(32, 8, "INDEX1  ");
  s.replace(68, 8, "IMMED   ");
  s.replace(80, 8, "LAST    ");
  return s;
}

inline void WriteAt(const std::string& image, uint64_t offset, const std::string& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The engine's record of the partition (not the extended one, not an EPBR) that starts at
// `start`; null when none.
inline KVPARTITION* Record(uint32_t start) {
  KVDISK* disk = nullptr;
  enGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next)
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_EXTENDED && p->fsClass != FS_EPBR && p->fsClass != FS_FREE)
        return p;
  return nullptr;
}

class BmMachine : public modeltest::CiMachine {
 public:
  BmMachine()
      : CiMachine({{0, 1, "a"},
                   {1, 9, "6", false, false, "ALPHA"},
                   {10, 10, "6", false, false, "BRAVO"},
                   {20, 20, "5"},
                   {20, 10, "6", false, true, "LOGA"},
                   {30, 10, "6", false, true, "LOGB"}},
                  0, [](const std::string& image) {
                    WriteAt(image, kBm * 512 + 3, "APJ&WN");
                    WriteAt(image, kPrefsOffset, InitialPreferences());
                  }) {
    // The menu, written by the engine; then the model over the disk as it is.
    EXPECT_EQ(enAddToBootManager(Record(kAlpha), "ALPHA"), KV_OK);
    EXPECT_EQ(enAddToBootManager(Record(kLogA), "LINUX"), KV_OK);
    EXPECT_EQ(enSetBootManagerDefault(Record(kAlpha)), KV_OK);
    Rescan();
  }
};

}  // namespace bmtest
