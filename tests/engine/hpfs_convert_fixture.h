// FAT volumes for the FAT-to-HPFS conversion: made by mkfs.fat, filled with mtools, placed as
// the one partition of a disk image; the tree as mtools reads it before and as the Python
// HPFS reader reads it after, in the reader's "F path size md5" / "D path" form.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/fat_resize_fixture.h"
#include "tests/engine/fatfile_fixture.h"
#include "engine/kvapi.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"

namespace hpfsconvert {

using fatfixture::FatDisk;
using fatfixture::MkfsCase;
using fatfixture::Q;
using fatfixture::Sh;

// The tree of a host directory in the reader's form, sorted.
inline std::vector<std::string> HostTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> tree;
  std::vector<std::string> files;   // "F /path size " lines waiting for their sums
  std::string paths;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string path = "/" + fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      tree.push_back("D " + path);
    } else if (e.is_regular_file()) {
      files.push_back("F " + path + " " + std::to_string(e.file_size()) + " ");
      paths += " " + Q(e.path().string());
    }
  }
  // One md5sum for all the files: a line each, in the order named ("\" first when it escaped
  // the name).
  std::string out;
  if (!files.empty()) {
    EXPECT_EQ(kvtest::Run("md5sum --" + paths, &out), 0) << out;
  }
  const std::vector<std::string> sums = hpfstest::Lines(out);
  EXPECT_EQ(sums.size(), files.size()) << out;
  for (size_t i = 0; i < files.size() && i < sums.size(); ++i)
    tree.push_back(files[i] + sums[i].substr(sums[i].rfind('\\', 0) == 0 ? 1 : 0, 32));
  std::sort(tree.begin(), tree.end());
  return tree;
}

// Every file and directory of the FAT volume as mtools copies it out.
inline std::vector<std::string> FatTree(const FatDisk& disk, const kvtest::TempDir& dir) {
  const std::string out = dir / "fattree";
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  std::string text;
  kvtest::Run(disk.Mtools("mcopy") + " -s -n -Q -m '::/*' " + Q(out) + " 2>&1", &text);
  return HostTree(out);
}

// The reader's tree of the converted volume, sorted.
inline std::vector<std::string> ReaderTree(const hpfstest::ReaderResult& r) {
  std::vector<std::string> tree = r.tree;
  std::sort(tree.begin(), tree.end());
  return tree;
}

// The partition's type byte as sfdisk -J reads the table ("7", "17", "4", ...).
inline std::string SfdiskType(const std::string& image) {
  std::string out;
  kvtest::Run("sfdisk -J " + Q(image), &out);
  std::smatch m;
  return std::regex_search(out, m, std::regex("\"type\": \"([0-9a-f]+)\"")) ? m[1].str() : out;
}

// enConvert to HPFS on the image's partition, with the volume lockable as at boot time:
// its result and the disk's write log.  `before` sees the disk first (faults, a bridge).
struct Conversion {
  KVRET ret = -1;
  std::vector<platform::WrittenSector> log;
};
inline Conversion ConvertLogged(const std::string& image,
                                const std::function<void(platform::Disk&)>& before = {}) {
  const fatresize::WithoutWindows bootTime;
  hpfstest::EngineOnImage engine(image);
  if (before) before(engine.disk());
  engine.disk().ClearLogs();
  CONVERT_TARGET target{FS_HPFS, 0};
  Conversion c;
  c.ret = enConvert(engine.record(), &target);
  c.log = engine.disk().WriteLog();
  return c;
}
inline KVRET Convert(const std::string& image) { return ConvertLogged(image).ret; }

// A file of `bytes` bytes made on the host.
inline std::string HostFile(const kvtest::TempDir& dir, const std::string& name, uint64_t bytes,
                            uint32_t seed) {
  const std::string path = dir / name;
  fatfixture::MakeHostFile(path, bytes, seed);
  return path;
}

const MkfsCase kFat16{"FAT16", "-F 16 -s 4 -n MYLABEL", fatfixture::VolumeSectors(3),
                      FAT_TYPE_16};

// Long and 8.3 names, an empty file, nested directories, attributes, and a file whose
// clusters lie in 11 pieces (written into the holes of deleted files).
inline void FillMixed(const FatDisk& disk, const kvtest::TempDir& dir) {
  Sh(disk.Mtools("mmd") + " ::/Docs ::/Docs/Nested ::/Docs/Nested/Deeper ::/EMPTYDIR");
  const struct {
    const char* name;
    uint64_t bytes;
  } files[] = {{"README.TXT", 1000},         {"A long file name.data", 5000},
               {"EMPTY.TXT", 0},             {"Docs/Report 2024.doc", 20000},
               {"Docs/Nested/X.BIN", 8192},  {"Docs/Nested/Deeper/DEEP.TXT", 100},
               {"HIDDEN.TXT", 700},          {"SYSTEM.SYS", 3000}};
  uint32_t seed = 1;
  for (const auto& f : files)
    Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "host.bin", f.bytes, seed++)) + " " +
       Q(std::string("::/") + f.name));
  Sh(disk.Mtools("mattrib") + " +r ::/README.TXT");
  Sh(disk.Mtools("mattrib") + " +h ::/HIDDEN.TXT");
  Sh(disk.Mtools("mattrib") + " +s ::/SYSTEM.SYS");
  for (int i = 0; i < 20; ++i)
    Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "host.bin", 2 * 2048, 100 + i)) +
       " ::/GAP" + std::to_string(i) + ".BIN");
  for (int i = 0; i < 20; i += 2) Sh(disk.Mtools("mdel") + " ::/GAP" + std::to_string(i) + ".BIN");
  Sh(disk.Mtools("mcopy") + " " + Q(HostFile(dir, "host.bin", 30 * 2048 + 77, 7)) +
     " ::/Fragmented.bin");
}

}  // namespace hpfsconvert
