// Volumes of every shape other tools make, for the tests of what the engine offers: a disk
// partitioned by sfdisk (cylinder aligned in sfdisk's geometry of 255 heads of 63 sectors, or
// 1 MiB aligned as current tools place partitions), one FAT, NTFS, ext2 or swap volume made by
// mkfs.fat, mkntfs (through the NTFS fixture script), mke2fs or mkswap as a primary or logical
// partition with free space before and after it, nearly empty or nearly full of files written
// by mcopy, ntfscp and debugfs; and what the outside tools read back: the table (sfdisk -d),
// the checker's verdict (fsck.fat -n, ntfsfix -n and ntfsresize --info, e2fsck -fn, blkid) and
// every file with its md5 sum.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

namespace offeredshapes {

using kvtest::Quote;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;   // one cylinder of sfdisk's geometry: 16065 sectors

inline std::string N(uint64_t v) { return std::to_string(v); }

// A shell command that must work while a shape is made; its output on failure.
inline void Must(const std::string& command) {
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}
inline std::string Output(const std::string& command) {
  std::string out;
  kvtest::Run(command + " 2>/dev/null", &out);
  return out;
}

// ---- The shapes ------------------------------------------------------------------------------

enum class Fs { kFat12, kFat16, kFat32, kNtfs, kExt2, kSwap };
enum class Place { kPrimary, kLogical05, kLogical0F };
enum class Fill { kEmpty, kFull };

struct Shape {
  const char* name;
  Fs fs;
  uint32_t sectorBytes;    // FAT: the volume's sector size (mkfs.fat -S); else 512
  uint32_t clusterBytes;   // FAT and NTFS: the cluster size; ext2: the block size
  Place place;
  Fill fill;
  uint32_t cylinders;         // the partition's (for a logical one, its extended partition's
                              // less one cylinder of free space inside)
  uint32_t before;            // free cylinders before it (the first from sector 63)
  uint32_t after;             // free cylinders after it
  const char* options = "";   // further options of the maker (mke2fs's features)
  // A partition placed as current tools place it instead, 1 MiB aligned (start, count and
  // the disk's size in sectors), under these engine switches.
  uint32_t alignedStart = 0;
  uint32_t alignedCount = 0;
  uint32_t alignedDisk = 0;
  const char* switches = "";
};

inline void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Where the shape's partitions lie.
struct Layout {
  uint64_t diskSectors = 0;
  uint32_t start = 0, count = 0;         // the volume's partition
  uint32_t extStart = 0, extCount = 0;   // its extended partition (logical shapes)
  bool logical = false;
};

inline Layout LayoutOf(const Shape& s) {
  Layout l;
  if (s.alignedCount != 0) {
    l.diskSectors = s.alignedDisk;
    l.start = s.alignedStart;
    l.count = s.alignedCount;
    return l;
  }
  const uint32_t first = s.before;
  if (s.place == Place::kPrimary) {
    l.start = first == 0 ? kSpt : first * C;
    l.count = s.cylinders * C - (first == 0 ? kSpt : 0);
    l.diskSectors = uint64_t{first + s.cylinders + s.after} * C;
  } else {
    l.logical = true;
    l.extStart = first * C;
    l.extCount = (s.cylinders + 1) * C;
    l.start = l.extStart + kSpt;
    l.count = s.cylinders * C - kSpt;
    l.diskSectors = uint64_t{first + s.cylinders + 1 + s.after} * C;
  }
  return l;
}

inline bool IsFat(Fs fs) { return fs == Fs::kFat12 || fs == Fs::kFat16 || fs == Fs::kFat32; }

inline uint8_t TypeByte(const Shape& s, const Layout& l) {
  switch (s.fs) {
    case Fs::kFat12: return 0x01;
    case Fs::kFat16: return l.count < 65536 ? 0x04 : 0x06;
    case Fs::kFat32: return 0x0B;
    case Fs::kNtfs: return 0x07;
    case Fs::kExt2: return 0x83;
    case Fs::kSwap: return 0x82;
  }
  return 0;
}

// ---- Files and what the outside tools read back ------------------------------------------------

// Path -> md5 of every file of a volume.
using Files = std::map<std::string, std::string>;

inline std::string FilesText(const Files& files) {
  std::string text;
  for (const auto& [path, md5] : files) text += md5 + " " + path + "\n";
  return text;
}
inline Files ParseFiles(const std::string& text) {
  Files files;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) files[line.substr(space + 1)] = line.substr(0, space);
  }
  return files;
}

// The files under a host folder, with their md5 sums ("./" taken off the paths).
inline Files FolderFiles(const std::string& folder) {
  Files files;
  std::istringstream in(kvtest::TreeMd5sums(folder));
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 36) continue;
    std::string path = line.substr(34);
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    files[path] = line.substr(0, 32);
  }
  return files;
}

const char kMtools[] = "MTOOLS_SKIP_CHECK=1 ";

// A volume file's files as the outside tools read them; nullopt when they cannot read it.
inline std::optional<Files> ReadFiles(Fs fs, const std::string& volume,
                                      const std::string& scratch) {
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  if (!ec) std::filesystem::create_directories(scratch, ec);
  EXPECT_FALSE(ec) << scratch << ": " << ec.message();
  int status = 0;
  if (IsFat(fs)) {
    status = kvtest::Run(std::string(kMtools) + "mcopy -s -n -i " + Quote(volume) + " ::/ " +
                         Quote(scratch) + " >/dev/null 2>&1");
  } else if (fs == Fs::kExt2) {
    status = kvtest::Run("debugfs -R " + Quote("rdump / " + scratch) + " " + Quote(volume) +
                         " >/dev/null 2>&1");
    kvtest::Run("rm -rf " + Quote(scratch + "/lost+found"));
  } else if (fs == Fs::kNtfs) {
    std::string listing;
    status = kvtest::Run("ntfsls -R -F " + Quote(volume) + " 2>/dev/null", &listing);
    std::string folder = "/";
    std::istringstream in(listing);
    for (std::string line; status == 0 && std::getline(in, line);) {
      if (line.empty()) continue;
      if (line.back() == ':') {
        folder = line.substr(0, line.size() - 1);
        if (folder.back() != '/') folder += '/';
        continue;
      }
      if (line.back() == '/') continue;
      const std::string path = folder + line;
      Must("mkdir -p " + Quote(scratch + folder));
      status = kvtest::Run("ntfscat " + Quote(volume) + " " + Quote(path) + " > " +
                           Quote(scratch + path) + " 2>/dev/null");
    }
  }
  if (status != 0) return std::nullopt;
  return FolderFiles(scratch);
}

// What the outside checker says of a volume file: "" when it finds it whole.
inline std::string CheckerVerdict(Fs fs, const std::string& volume) {
  std::string out;
  if (IsFat(fs)) {
    if (kvtest::Run("fsck.fat -n " + Quote(volume) + " 2>&1", &out) != 0)
      return "fsck.fat -n: " + out;
  } else if (fs == Fs::kNtfs) {
    if (kvtest::Run("ntfsfix -n " + Quote(volume) + " 2>&1", &out) != 0)
      return "ntfsfix -n: " + out;
    if (kvtest::Run("ntfsresize --info --force --no-progress-bar " + Quote(volume) + " 2>&1",
                    &out) != 0)
      return "ntfsresize --info: " + out;
  } else if (fs == Fs::kExt2) {
    if (kvtest::Run("e2fsck -fn " + Quote(volume) + " 2>&1", &out) != 0)
      return "e2fsck -fn: " + out;
  } else {
    out = Output("blkid -p -o value -s TYPE " + Quote(volume));
    if (out != "swap\n") return "blkid -p: '" + out + "'";
  }
  return "";
}

inline uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

// The bytes the volume's own description says it covers.
inline uint64_t VolumeBytes(Fs fs, const std::string& volume) {
  const std::vector<uint8_t> b = kvtest::ReadFileRange(volume, 0, 2048);
  if (IsFat(fs)) {
    const uint32_t total = Le(b, 19, 2) != 0 ? Le(b, 19, 2) : Le(b, 32, 4);
    return uint64_t{total} * Le(b, 11, 2);
  }
  if (fs == Fs::kNtfs) return (uint64_t{Le(b, 0x28, 4)} + 1) * Le(b, 11, 2);
  if (fs == Fs::kExt2) return uint64_t{Le(b, 1024 + 4, 4)} << (10 + Le(b, 1024 + 24, 4));
  return (uint64_t{Le(b, 1024 + 4, 4)} + 1) * 4096;   // the swap header's last page
}

// ---- Making a shape's disk ---------------------------------------------------------------------

// The files a volume gets: a few small ones and a folder, or for the row of fifty files fifty.
inline void MakeTree(const Shape& s, const std::string& tree) {
  std::filesystem::create_directories(tree + "/SUB");
  std::vector<std::pair<std::string, uint64_t>> files;
  if (s.alignedCount != 0) {
    for (int i = 1; i <= 50; ++i) files.emplace_back("F" + N(i) + ".BIN", i * 3000);
  } else {
    files = {{"EMPTY.TXT", 0},      {"ONE.BIN", 1},      {"SMALL.BIN", 5000},
             {"LARGE.BIN", 100000}, {"SUB/A.TXT", 3000}, {"SUB/B.BIN", 40000}};
  }
  for (const auto& [name, bytes] : files)
    ASSERT_TRUE(kvtest::WriteRandomFile(tree + "/" + name, bytes)) << name;
}

// A FAT volume in `volume` (its size already set), filled from the tree and, nearly full, by
// one more file that leaves two clusters free.
inline void MakeFat(const Shape& s, const Layout& l, const std::string& volume,
                    const std::string& tree) {
  const char* bits = s.fs == Fs::kFat12 ? "12" : s.fs == Fs::kFat16 ? "16" : "32";
  Must("mkfs.fat -F " + std::string(bits) + " -S " + N(s.sectorBytes) + " -s " +
       N(s.clusterBytes / s.sectorBytes) + " -g 255/63 -h " + N(l.start) + " " + Quote(volume) +
       " >/dev/null");
  Must(std::string(kMtools) + "mcopy -s -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
  if (s.fill != Fill::kFull) return;
  const std::string free = Output(std::string(kMtools) + "mdir -i " + Quote(volume) + " ::/");
  std::smatch m;
  std::string compact;
  for (char c : free)
    if (c != ' ') compact += c;
  ASSERT_TRUE(std::regex_search(compact, m, std::regex(R"((\d+)bytesfree)"))) << free;
  const uint64_t bytes = std::stoull(m[1]);
  ASSERT_GT(bytes, 2ull * s.clusterBytes);
  Must("head -c " + N(bytes - 2ull * s.clusterBytes) + " /dev/urandom > " +
       Quote(tree + "/FILL.BIN"));
  Must(std::string(kMtools) + "mcopy -i " + Quote(volume) + " " + Quote(tree + "/FILL.BIN") +
       " ::/");
}

inline const std::string kNtfsScript =
    std::string(KV_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs_fixture.py";

// An NTFS volume of the fixture script (mkntfs, ntfscp, the 3.0 layout) with its hidden
// sectors set to its partition's start, as mkntfs -p would.
inline void MakeNtfs(const Shape& s, const Layout& l, const std::string& volume) {
  const uint32_t mib = static_cast<uint32_t>((uint64_t{l.count} * 512 + (1 << 20) - 1) >> 20);
  std::remove(volume.c_str());
  Must(Quote(kvtest::Python3()) + " " + Quote(kNtfsScript) + " make " + Quote(volume) + " " +
       N(mib) + " " + N(s.clusterBytes) + " --sectors " + N(l.count) +
       " --dir SUB --file SMALL.BIN=5000:1 --file LARGE.BIN=100000:2 --file SUB/A.TXT=3000:3" +
       (s.fill == Fill::kFull ? " --fill 4" : ""));
  for (uint64_t sector : {uint64_t{0}, uint64_t{l.count} - 1}) {
    std::vector<uint8_t> boot = kvtest::ReadFileRange(volume, sector * 512, 512);
    ASSERT_EQ(boot.size(), 512u);
    if (std::string(boot.begin() + 3, boot.begin() + 11) != "NTFS    ") continue;
    for (int i = 0; i < 4; ++i) boot[28 + i] = static_cast<uint8_t>(l.start >> (8 * i));
    const std::string piece = volume + ".boot";
    kvtest::WriteFileBytes(piece, boot);
    kvtest::CopySectors(piece, 0, 1, volume, sector);
    std::remove(piece.c_str());
  }
}

// An ext2 volume of mke2fs from the tree; nearly full, debugfs writes files into it until at
// most four blocks are free.
inline void MakeExt2(const Shape& s, const std::string& volume, const std::string& tree) {
  Must("mke2fs -q -F -t ext2 -b " + N(s.clusterBytes) + " " + s.options + " -d " + Quote(tree) +
       " " + Quote(volume));
  if (s.fill != Fill::kFull) return;
  for (int i = 0; i < 8; ++i) {
    const std::string header = Output("dumpe2fs -h " + Quote(volume));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(header, m, std::regex(R"(Free blocks:\s+(\d+))"))) << header;
    const uint64_t free = std::stoull(m[1]);
    if (free <= 4) break;
    // The file's own block map takes a few blocks: ask for less than all.
    const uint64_t bytes = (free - free / 64 - 2) * s.clusterBytes;
    const std::string name = "FILL" + N(i) + ".BIN";
    Must("head -c " + N(bytes) + " /dev/urandom > " + Quote(tree + "/" + name));
    Must("debugfs -w -R " + Quote("write " + tree + "/" + name + " " + name) + " " + Quote(volume) +
         " >/dev/null");
  }
}

// The shape's disk in `folder` ("disk"), with the list of its volume's files ("files").
inline void MakeShape(const Shape& s, const std::string& folder) {
  const Layout l = LayoutOf(s);
  const std::string disk = folder + "/disk", volume = folder + "/volume", tree = folder + "/tree";
  kvtest::MakeSparseImage(disk, l.diskSectors);
  std::string script = "label: dos\n";
  if (l.logical)
    script += "start=" + N(l.extStart) + ", size=" + N(l.extCount) +
              ", type=" + (s.place == Place::kLogical05 ? "5" : "f") + "\n";
  char type[8];
  std::snprintf(type, sizeof type, "%x", TypeByte(s, l));
  script += "start=" + N(l.start) + ", size=" + N(l.count) + ", type=" + type + "\n";
  kvtest::Sfdisk(disk, script);
  kvtest::MakeSparseImage(volume, l.count);
  if (s.fs != Fs::kSwap) MakeTree(s, tree);
  if (IsFat(s.fs)) MakeFat(s, l, volume, tree);
  if (s.fs == Fs::kNtfs) MakeNtfs(s, l, volume);
  if (s.fs == Fs::kExt2) MakeExt2(s, volume, tree);
  if (s.fs == Fs::kSwap) Must("mkswap -q " + Quote(volume));
  if (::testing::Test::HasFatalFailure()) return;
  kvtest::CopySectors(volume, 0, l.count, disk, l.start);
  // The files as the outside tools read them back from the volume made: the tree's, for the
  // volumes made from one.
  ASSERT_EQ(CheckerVerdict(s.fs, volume), "");
  const std::optional<Files> files = ReadFiles(s.fs, volume, folder + "/read");
  ASSERT_TRUE(files.has_value());
  if (s.fs != Fs::kSwap && s.fs != Fs::kNtfs) {
    ASSERT_EQ(FilesText(*files), FilesText(FolderFiles(tree)));
  }
  kvtest::WriteFileText(folder + "/files", FilesText(*files));
  Must("rm -rf " + Quote(volume) + " " + Quote(tree) + " " + Quote(folder + "/read"));
}

// ---- The table as outside tools and the engine read it -----------------------------------------

struct Entry {
  uint32_t start = 0, count = 0;
  unsigned type = 0;
  bool bootable = false;
};

// What sfdisk -d lists, by start; "" or what is wrong with the table.
inline std::string ReadTable(const std::string& image, std::map<uint32_t, Entry>* entries) {
  std::string out;
  const int status = kvtest::Run("sfdisk -d " + Quote(image) + " 2>&1", &out);
  if (status != 0) return "sfdisk -d: " + out;
  const std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+)(, bootable)?)");
  std::vector<Entry> list;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    Entry e;
    e.start = static_cast<uint32_t>(std::stoul((*it)[1]));
    e.count = static_cast<uint32_t>(std::stoul((*it)[2]));
    e.type = static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16));
    e.bootable = (*it)[4].matched;
    list.push_back(e);
    (*entries)[e.start] = e;
  }
  // sfdisk lists what it finds; a logical partition outside its extended partition, or two
  // partitions over the same sectors, make a table no system reads.
  const Entry* extended = nullptr;
  for (const Entry& e : list)
    if (e.type == 0x05 || e.type == 0x0F) extended = &e;
  for (size_t i = 0; i < list.size(); ++i) {
    const Entry& a = list[i];
    const bool isExtended = &a == extended || a.type == 0x05 || a.type == 0x0F;
    for (size_t j = i + 1; j < list.size(); ++j) {
      const Entry& b = list[j];
      if (b.type == 0x05 || b.type == 0x0F || isExtended) continue;
      if (a.start < uint64_t{b.start} + b.count && b.start < uint64_t{a.start} + a.count)
        return "partitions at " + N(a.start) + " and " + N(b.start) + " overlap:\n" + out;
    }
  }
  if (extended != nullptr) {
    for (const Entry& e : list) {
      if (&e == extended || e.start < extended->start) continue;
      const bool inside =
          uint64_t{e.start} + e.count <= uint64_t{extended->start} + extended->count;
      const bool outside = e.start >= uint64_t{extended->start} + extended->count;
      if (!inside && !outside)
        return "the partition at " + N(e.start) + " reaches past its extended partition:\n" + out;
    }
  }
  return "";
}

// The shape's disk and the list of its volume's files, made once per build (while this header
// and the NTFS fixture script stay as they are) and copied to the caller.
inline void FromCache(const Shape& s, const std::string& disk, const std::string& files) {
  const Layout l = LayoutOf(s);
  const std::string key =
      "offered shapes " +
      kvtest::FileDigest(std::string(KV_SOURCE_DIR) + "/tests/engine/offered_shapes.h") + " " +
      kvtest::FileDigest(kNtfsScript) + " " + s.name + " " + N(static_cast<int>(s.fs)) + " " +
      N(s.sectorBytes) + " " + N(s.clusterBytes) + " " + N(static_cast<int>(s.place)) + " " +
      N(static_cast<int>(s.fill)) + " " + N(l.diskSectors) + " " + N(l.start) + " " + N(l.count) +
      " " + s.options;
  kvtest::FromImageCache(key, {{"disk", disk}, {"files", files}},
                         [&](const std::string& folder) { MakeShape(s, folder); });
}

}   // namespace offeredshapes
