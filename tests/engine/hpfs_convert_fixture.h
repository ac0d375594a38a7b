// FAT volumes for the FAT-to-HPFS conversion: made by mkfs.fat, filled with mtools, placed as
// the one partition of a disk image; the tree as mtools reads it before and as the Python
// HPFS reader reads it after, in the reader's "F path size md5" / "D path" form.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "engine/fat_resize_fixture.h"
#include "engine/fatfile_fixture.h"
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
  std::string out;
  kvtest::Run("cd " + Q(root) +
                  " && find . -mindepth 1 \\( -type d -printf 'D %P\\n' \\) -o \\( -type f "
                  "-printf 'F %P %s ' -exec sh -c 'md5sum < \"$1\" | cut -c1-32' _ {} \\; \\)",
              &out);
  std::vector<std::string> tree;
  for (const std::string& line : hpfstest::Lines(out))
    if (line.size() > 2) tree.push_back(line.substr(0, 2) + "/" + line.substr(2));
  std::sort(tree.begin(), tree.end());
  return tree;
}

// Every file and directory of the FAT volume as mtools copies it out.
inline std::vector<std::string> FatTree(const FatDisk& disk, const kvtest::TempDir& dir) {
  const std::string out = dir / "fattree";
  Sh("rm -rf " + Q(out) + " && mkdir " + Q(out));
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

}  // namespace hpfsconvert
