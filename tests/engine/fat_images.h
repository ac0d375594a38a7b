// FAT volumes made at test time with mkfs.fat and filled with mtools, and the figures
// fsck.fat prints for them, shared by the FAT engine's tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fatimages {

// One mkfs.fat configuration.
struct MkfsCase {
  const char* name;
  const char* options;   // mkfs.fat options after --invariant
  uint32_t sectors;      // size of the volume in 512-byte sectors
  uint8_t fatType;       // what the engine must call it: 1, 2 or 3
  bool mtoolsWrites = true;   // mtools refuses to write FAT32 volumes of few clusters
};

inline std::string Mtools(const std::string& command, const std::string& image) {
  return "MTOOLS_SKIP_CHECK=1 " + command + " -i " + kvtest::Quote(image);
}

inline void PrintTo(const MkfsCase& c, std::ostream* os) { *os << c.name; }

// Makes a volume in a file of its own.
inline void MakeVolume(const std::string& path, const MkfsCase& c, const std::string& extra = "") {
  kvtest::MakeSparseImage(path, c.sectors);
  std::string out;
  ASSERT_EQ(kvtest::Run("mkfs.fat --invariant " + std::string(c.options) + " " + extra + " " +
                            kvtest::Quote(path) + " 2>&1",
                        &out),
            0)
      << c.name << ": " << out;
}

// A small tree: a directory with a file of three clusters and an empty file, a deep path, and
// a file with a long name in the root.  `clusterBytes` sizes the three-cluster file.
inline void FillVolume(const std::string& image, uint32_t clusterBytes, const std::string& dir) {
  std::string out;
  const std::string three = dir + "/three.bin";
  kvtest::Run("head -c " + std::to_string(3 * clusterBytes) + " /dev/urandom > " +
              kvtest::Quote(three));
  kvtest::Run(": > " + kvtest::Quote(dir + "/empty.txt"));
  kvtest::Run("head -c 1000 /dev/urandom > " + kvtest::Quote(dir + "/A long file name.data"));
  const std::string& q = image;
  ASSERT_EQ(kvtest::Run(Mtools("mmd", q) + " ::/DIR ::/DIR/SUB ::/DIR/SUB/DEEP 2>&1", &out), 0)
      << out;
  ASSERT_EQ(kvtest::Run(Mtools("mcopy", q) + " " + kvtest::Quote(three) + " " +
                            kvtest::Quote(dir + "/empty.txt") + " ::/DIR/ 2>&1",
                        &out),
            0)
      << out;
  ASSERT_EQ(kvtest::Run(Mtools("mcopy", q) + " " + kvtest::Quote(dir + "/A long file name.data") +
                            " ::/ 2>&1",
                        &out),
            0)
      << out;
}

// What fsck.fat -n -v prints of a volume's layout.
struct FsckFigures {
  uint32_t bytesPerSector = 0;
  uint32_t clusterBytes = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t fatBits = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootEntries = 0;       // 0 on FAT32
  uint32_t rootSector = 0;        // FAT12/16
  uint32_t rootCluster = 0;       // FAT32
  uint32_t firstDataSector = 0;
  uint32_t clusters = 0;
  uint32_t hiddenSectors = 0;
  uint32_t totalSectors = 0;
  uint32_t usedClusters = 0;
  int exitCode = -1;
  std::string text;
};

inline uint32_t Match(const std::string& text, const char* pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(std::stoul(m[1].str()));
}

// fsck.fat -n -v of a file, or of a partition of an image at `offsetBytes`.
inline FsckFigures Fsck(const std::string& path, uint64_t offsetBytes = 0, uint64_t bytes = 0) {
  FsckFigures f;
  std::string target = path;
  if (offsetBytes != 0 || bytes != 0) {
    // fsck.fat takes no offset: a loop-free copy of the partition.
    target = path + ".part";
    kvtest::CopySectors(path, offsetBytes / 512, bytes / 512, target, 0, true);
  }
  f.exitCode = kvtest::Run("fsck.fat -n -v " + kvtest::Quote(target) + " 2>&1", &f.text);
  const std::string& t = f.text;
  f.bytesPerSector = Match(t, R"((\d+) bytes per logical sector)");
  f.clusterBytes = Match(t, R"((\d+) bytes per cluster)");
  f.reservedSectors = Match(t, R"((\d+) reserved sectors?)");
  f.fatCount = Match(t, R"((\d+) FATs?, \d+ bit entries)");
  f.fatBits = Match(t, R"(FATs?, (\d+) bit entries)");
  f.sectorsPerFat = Match(t, R"(bytes per FAT \(= (\d+) sectors\))");
  f.rootEntries = Match(t, R"((\d+) root directory entries)");
  f.rootSector = Match(t, R"(Root directory starts at byte \d+ \(sector (\d+)\))");
  f.rootCluster = Match(t, R"(Root directory start at cluster (\d+))");
  f.firstDataSector = Match(t, R"(Data area starts at byte \d+ \(sector (\d+)\))");
  f.clusters = Match(t, R"((\d+) data clusters?)");
  f.hiddenSectors = Match(t, R"((\d+) hidden sectors?)");
  f.totalSectors = Match(t, R"((\d+) sectors total)");
  f.usedClusters = Match(t, R"(files?, (\d+)/\d+ clusters)");
  return f;
}

// What fsck.fat -n may report of an interrupted relocation: lost clusters, FAT copies that
// differ, a "." or ".." entry to put right.
inline bool OnlyHarmless(const std::string& text) {
  for (const char* bad : {"truncated", "ross-link", "free cluster", "Bad cluster", "Duplicate",
                          "Unable", "Invalid", "beyond", "shared"})
    if (text.find(bad) != std::string::npos) return false;
  return true;
}

}  // namespace fatimages
