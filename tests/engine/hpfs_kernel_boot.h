// The Linux kernel's hpfs driver booted in QEMU (tests/tools/hpfs_qemu.py) for the HPFS tests:
// one boot for a list of drives, and what the kernel saw of each.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hpfs_fixture.h"

namespace hpfstest {

// What the kernel saw of one drive.
struct KernelView {
  bool mounted = false;
  bool fillFailed = false;
  uint64_t dfTotal = 0;
  uint64_t dfFree = 0;
  std::vector<std::string> tree;     // "F /path size md5" / "D /path", sorted
  std::vector<std::string> dmesg;    // kernel lines naming hpfs
  std::string text;
};

struct Drive {
  std::string mode;   // "ro" or "fill"
  std::string image;
  uint32_t start;
  uint32_t sectors;
};

// One boot for all the drives; fails the test with the script's reason when it cannot run.
inline std::vector<KernelView> Boot(const kvtest::TempDir& dir, const std::vector<Drive>& drives) {
  const std::string out = dir / "qemu";
  std::string command = std::string(kPython) + " " + Q(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_qemu.py") +
                        " --cache " + Q(HPFS_KERNEL_CACHE) + " --out " + Q(out);
  for (const Drive& d : drives)
    command += " " + Q(d.mode + ":" + d.image + ":" + std::to_string(d.start) + ":" +
                       std::to_string(d.sectors));
  std::string output;
  const int status = kvtest::Run(command + " 2>&1", &output);
  EXPECT_EQ(status, 0) << output;
  std::vector<KernelView> views(drives.size());
  if (status != 0) return {};
  for (size_t i = 0; i < drives.size(); ++i) {
    KernelView& v = views[i];
    v.text = kvtest::ReadFileText(out + "/drive" + std::to_string(i) + ".txt");
    for (const std::string& line : Lines(v.text)) {
      if (line == "mount ok") v.mounted = true;
      if (line == "fill failed") v.fillFailed = true;
      unsigned long long total = 0;
      unsigned long long free = 0;
      if (std::sscanf(line.c_str(), "df %llu %llu", &total, &free) == 2) {
        v.dfTotal = total;
        v.dfFree = free;
      }
      if (line.rfind("F ", 0) == 0 || line.rfind("D ", 0) == 0) v.tree.push_back(line);
      if (line.rfind("dmesg ", 0) == 0) v.dmesg.push_back(line);
    }
  }
  return views;
}

// A strict mount without a word from the driver.
inline void ExpectCleanMount(const KernelView& v) {
  EXPECT_TRUE(v.mounted) << v.text;
  EXPECT_TRUE(v.dmesg.empty()) << v.text;
}

}  // namespace hpfstest
