// The engine's FAT files and directory walk against the outside tools: volumes made with
// mkfs.fat and filled with mtools (a deep tree, long names, a directory of several clusters,
// a deleted entry, empty files and files of exactly n clusters).  Our walk must list what
// `mdir -/ -b` lists and read every file as it was copied in; after our writes fsck.fat -n
// must find nothing and mtools must read what we wrote.  The test driver's file commands are
// checked the same way.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "tests/engine/fatfile_fixture.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fat_interop_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::FatSession;
using fatfixture::ListingVisitor;
using fatfixture::MkfsCase;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;
using kvtest::TempDir;

constexpr uint32_t kDepth = 12;
constexpr uint32_t kManyFiles = 120;

// The tree copied in, as host files under `root`; the expected volume is the same tree.
// Returns the cluster size the exact-size files are made for.
void MakeTree(const std::string& root, uint32_t clusterBytes) {
  auto file = [&](const std::string& path, uint64_t bytes, uint32_t seed) {
    fatfixture::MakeHostFile(root + "/" + path, bytes, seed);
  };
  std::string deep = "DEEP";
  for (uint32_t i = 2; i <= kDepth; ++i) deep += "/L" + std::to_string(i);
  Sh("mkdir -p " + Q(root + "/" + deep) + " " + Q(root + "/Long names") + " " +
     Q(root + "/many") + " " + Q(root + "/exact"));
  file(deep + "/bottom.txt", 77, 1);
  file("Long names/A file with a rather long name that spans several slots.text", 3000, 2);
  file("Long names/lower.txt", 10, 3);
  file("Long names/MiXeD Case.Data", 11, 4);
  file("Long names/name+with;odd=chars[1].txt", 12, 5);
  file("Long names/thirteen_char", 13, 6);   // a long name of exactly one full slot
  file("Long names/twenty-six-characters-name", 26, 7);
  for (uint32_t i = 0; i < kManyFiles; ++i) {
    char name[32];
    snprintf(name, sizeof name, "many/File number %03u.bin", i);
    file(name, (i * 37) % 700, 100 + i);
  }
  file("exact/one.bin", clusterBytes, 8);
  file("exact/two.bin", 2 * clusterBytes, 9);
  file("exact/three.bin", 3 * clusterBytes, 10);
  file("exact/plus1.bin", 3 * clusterBytes + 1, 11);
  file("exact/minus1.bin", clusterBytes - 1, 12);
  file("zero.bin", 0, 13);
  file("A file with a long name.txt", 500, 14);
}

// Fills the volume with the tree, a label, and a deleted entry in "many".
void FillVolume(const FatDisk& disk, const std::string& root) {
  Sh("cd " + Q(root) + " && " + disk.Mtools("mcopy") + " -s -Q * ::/");
  Sh(disk.Mtools("mlabel") + " ::INTEROP");
  Sh(disk.Mtools("mdel") + " " + Q("::/many/File number 003.bin"));
  Sh("rm " + Q(root + "/many/File number 003.bin"));
}

// The expected listing of a host tree in mdir's form.
std::set<std::string> HostListing(const std::string& root) {
  std::string out;
  kvtest::Run("cd " + Q(root) + " && find . -mindepth 1 \\( -type d -printf '%P/\\n' \\) -o "
              "\\( -type f -printf '%P\\n' \\)",
              &out);
  std::set<std::string> names;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    names.insert("::/" + out.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

std::vector<uint8_t> ReadWhole(FAT_VOLUME& volume, const std::string& path, KVRET* ret) {
  FAT_FILE* f = nullptr;
  *ret = volume.OpenFile(path.c_str(), &f, 0);
  if (*ret != KV_OK) return {};
  std::vector<uint8_t> data(f->entry.size.Get());
  uint32_t read = 0;
  *ret = volume.ReadFile(f, data.data(), static_cast<uint32_t>(data.size()), &read);
  if (read != data.size()) *ret = ERR_INTERNAL;
  volume.CloseFile(f);
  return data;
}

// The volume's cluster size as fsck.fat reads it; 0 (and a failure) when it cannot.
uint32_t ClusterBytesOf(const FatDisk& disk) {
  constexpr uint32_t kLargestCluster = 64 * 1024;
  const fatimages::FsckFigures f = fatimages::Fsck(disk.volume());
  EXPECT_EQ(f.exitCode, 0) << f.text;
  EXPECT_LE(f.clusterBytes, kLargestCluster) << f.text;
  return f.exitCode == 0 && f.clusterBytes <= kLargestCluster ? f.clusterBytes : 0;
}

// The host tree for the volume's cluster size made at `root`, copied onto the volume, and the
// volume placed on its disk; the cluster size in bytes (0 when mkfs.fat's figures are missing).
uint32_t PlaceFilledVolume(FatDisk& disk, const std::string& root) {
  const uint32_t clusterBytes = ClusterBytesOf(disk);
  if (clusterBytes == 0) return 0;
  MakeTree(root, clusterBytes);
  FillVolume(disk, root);
  disk.Place();
  return clusterBytes;
}

// ---- Reading -------------------------------------------------------------------------------

const MkfsCase kReadCases[] = {
    {"fat12", "-F 12 -s 4", VolumeSectors(1), FAT_TYPE_12},
    {"fat16", "-F 16 -s 4", VolumeSectors(2), FAT_TYPE_16},
    {"fat16_one_fat_64_root_entries", "-F 16 -s 1 -f 1 -r 64", VolumeSectors(1), FAT_TYPE_16},
    {"fat16_4096_byte_sectors", "-F 16 -S 4096 -s 1", VolumeSectors(3), FAT_TYPE_16},
    {"fat32", "-F 32 -s 1", VolumeSectors(5), FAT_TYPE_32},
    {"fat32_4096_byte_clusters", "-F 32 -s 8", VolumeSectors(40), FAT_TYPE_32},
};

class FatReadInteropTest : public ::testing::TestWithParam<MkfsCase> {};

TEST_P(FatReadInteropTest, TheWalkListsWhatMdirListsAndEveryFileReadsAsCopiedIn) {
  TempDir dir;
  FatDisk disk(dir, GetParam());
  const std::string root = dir / "tree";
  const uint32_t clusterBytes = PlaceFilledVolume(disk, root);
  ASSERT_GT(clusterBytes, 0u);
  const std::set<std::string> mdir = disk.Mdir();
  ASSERT_EQ(mdir, HostListing(root));

  FatSession session(disk.image());
  ASSERT_EQ(session.openResult(), KV_OK);
  ASSERT_EQ(session.vars().fatType, GetParam().fatType);
  ListingVisitor walk;
  ASSERT_EQ(session.volume().WalkDirectories(&walk), KV_OK);
  std::set<std::string> listed;
  for (const auto& w : walk.entries) EXPECT_TRUE(listed.insert(w.path).second) << w.path;
  EXPECT_EQ(listed, mdir);

  // Depth first: everything below a directory follows it at once.
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    const std::string& d = walk.entries[i].path;
    if (d.back() != '/') continue;
    size_t j = i + 1;
    while (j < walk.entries.size() && walk.entries[j].path.compare(0, d.size(), d) == 0) ++j;
    for (size_t k = j; k < walk.entries.size(); ++k)
      EXPECT_NE(walk.entries[k].path.compare(0, d.size(), d), 0) << walk.entries[k].path;
  }

  uint32_t files = 0;
  for (const auto& w : walk.entries) {
    if (w.path.back() == '/') continue;
    KVRET ret = KV_OK;
    const std::vector<uint8_t> data = ReadWhole(session.volume(), w.enginePath, &ret);
    EXPECT_EQ(ret, KV_OK) << w.path;
    EXPECT_EQ(data, kvtest::ReadFileBytes(root + "/" + w.path.substr(3))) << w.path;
    ++files;
  }
  EXPECT_EQ(files, kManyFiles - 1 + 14);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatReadInteropTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Names that mtools stores as short names with the lower-case flags of byte 0x0C (of the base,
// the extension or both), letters beyond ASCII among them: the walk lists each as it was copied
// in, every letter lowered in the OEM code page (É is 0x90 there, é 0x82).
TEST(FatShortNameCase, TheLowerCaseFlagsLowerEveryLetterOfTheCodePage) {
  TempDir dir;
  FatDisk disk(dir, kReadCases[1]);
  const std::vector<std::string> names = {"café.txt", "été.doc", "naïve.TXT", "ÅSA.txt", "lower.txt"};
  std::set<std::string> expected;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string host = dir / names[i];
    fatfixture::MakeHostFile(host, 10 + i, 20 + static_cast<uint32_t>(i));
    Sh("LC_ALL=C.UTF-8 " + disk.Mtools("mcopy") + " " + Q(host) + " ::/");
    expected.insert("::/" + names[i]);
  }
  disk.Place();
  FatSession session(disk.image());
  ASSERT_EQ(session.openResult(), KV_OK);
  ListingVisitor walk;
  ASSERT_EQ(session.volume().WalkDirectories(&walk), KV_OK);
  std::set<std::string> listed;
  for (const auto& w : walk.entries) {
    // Short names alone, each with a lower-case flag: the names come from the flags.
    EXPECT_NE(w.entry.ntReserved & (FAT_CASE_LOWER_BASE | FAT_CASE_LOWER_EXT), 0) << w.path;
    listed.insert(w.path);
  }
  EXPECT_EQ(listed, expected);
}

// ---- Writing -------------------------------------------------------------------------------

const MkfsCase kWriteCases[] = {
    {"fat12", "-F 12 -s 4", VolumeSectors(1), FAT_TYPE_12},
    {"fat16", "-F 16 -s 2", VolumeSectors(2), FAT_TYPE_16},
    {"fat32", "-F 32 -s 1", VolumeSectors(5), FAT_TYPE_32},
};

class FatWriteInteropTest : public ::testing::TestWithParam<MkfsCase> {};

// What the volume must hold: files with their bytes, directories.
struct Expected {
  std::map<std::string, std::vector<uint8_t>> files;   // "/DIR/FILE"
  std::set<std::string> directories;                   // "/DIR"
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& [path, data] : files) names.insert("::" + path);
    for (const std::string& d : directories) names.insert("::" + d + "/");
    return names;
  }
  // Moves everything at and below `from` to `to`.
  void Move(const std::string& from, const std::string& to) {
    auto moved = [&](const std::string& p) {
      return p == from || p.compare(0, from.size() + 1, from + "/") == 0;
    };
    std::map<std::string, std::vector<uint8_t>> f;
    for (auto& [p, d] : files) f[moved(p) ? to + p.substr(from.size()) : p] = d;
    files = f;
    std::set<std::string> ds;
    for (const std::string& p : directories) ds.insert(moved(p) ? to + p.substr(from.size()) : p);
    directories = ds;
  }
};

std::string EngineName(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

TEST_P(FatWriteInteropTest, WritesLeaveAVolumeThatFsckAndMtoolsAccept) {
  TempDir dir;
  FatDisk disk(dir, GetParam());
  const std::string root = dir / "tree";
  const uint32_t cb = PlaceFilledVolume(disk, root);
  ASSERT_GT(cb, 0u);

  Expected expected;
  for (const std::string& name : HostListing(root)) {
    std::string p = name.substr(2);
    if (p.back() == '/')
      expected.directories.insert(p.substr(0, p.size() - 1));
    else
      expected.files[p] = kvtest::ReadFileBytes(root + p);
  }
  auto pattern = [&](uint64_t bytes, uint32_t seed) {
    fatfixture::MakeHostFile(dir / "p", bytes, seed);
    return kvtest::ReadFileBytes(dir / "p");
  };
  {
    FatSession session(disk.image());
    ASSERT_EQ(session.openResult(), KV_OK);
    FAT_VOLUME& v = session.volume();
    auto write = [&](const std::string& path, const std::vector<uint8_t>& data, bool create) {
      if (create) {
        ASSERT_EQ(v.CreateFile(EngineName(path).c_str(), FAT_ATTR_ARCHIVE), KV_OK) << path;
      }
      FAT_FILE* f = nullptr;
      ASSERT_EQ(v.OpenFile(EngineName(path).c_str(), &f, 0), KV_OK) << path;
      ASSERT_EQ(v.SeekFile(f, f->entry.size.Get()), KV_OK) << path;
      EXPECT_EQ(v.WriteFile(f, data.data(), static_cast<uint32_t>(data.size())), KV_OK) << path;
      v.CloseFile(f);
      auto& bytes = expected.files[path];
      bytes.insert(bytes.end(), data.begin(), data.end());
    };
    auto resize = [&](const std::string& path, uint32_t size) {
      FAT_FILE* f = nullptr;
      ASSERT_EQ(v.OpenFile(EngineName(path).c_str(), &f, 0), KV_OK) << path;
      EXPECT_EQ(v.SetFileSize(f, size), KV_OK) << path;
      v.CloseFile(f);
      expected.files[path].resize(size);
    };

    // Create and grow by several clusters, in the root and deep down; append in pieces that
    // end on cluster boundaries.
    write("/NEW.BIN", pattern(5 * cb + 100, 20), true);
    write("/DEEP/L2/GROW.BIN", pattern(1, 21), true);
    write("/DEEP/L2/GROW.BIN", pattern(cb - 1, 22), false);
    write("/DEEP/L2/GROW.BIN", pattern(2 * cb, 23), false);
    write("/exact/two.bin", pattern(3 * cb, 24), false);
    // Shrink to 0 and to part of a cluster.
    resize("/exact/three.bin", 0);
    resize("/exact/plus1.bin", cb - 5);
    // Rename in place (long name dropped), into another directory, and a directory.
    ASSERT_EQ(v.RenameFile("\\zero.bin", "\\ZERO2.BIN", 0), KV_OK);
    expected.Move("/zero.bin", "/ZERO2.BIN");
    ASSERT_EQ(v.RenameFile("\\A file with a long name.txt", "\\DEEP\\MOVED.TXT", 0), KV_OK);
    expected.Move("/A file with a long name.txt", "/DEEP/MOVED.TXT");
    ASSERT_EQ(v.RenameFile("\\Long names", "\\DEEP\\L2\\LN", 0), KV_OK);
    expected.Move("/Long names", "/DEEP/L2/LN");
    // Copy.
    ASSERT_EQ(v.CopyFile("\\many\\File number 042.bin", "\\COPY.BIN", 0), KV_OK);
    expected.files["/COPY.BIN"] = expected.files["/many/File number 042.bin"];
    ASSERT_EQ(v.CopyFile("\\NEW.BIN", "\\many\\NEWCOPY.BIN", 0), KV_OK);
    expected.files["/many/NEWCOPY.BIN"] = expected.files["/NEW.BIN"];
    // Delete.
    ASSERT_EQ(v.DeleteFile("\\many\\File number 007.bin", 0), KV_OK);
    expected.files.erase("/many/File number 007.bin");
    ASSERT_EQ(v.DeleteFile("\\exact\\one.bin", 0), KV_OK);
    expected.files.erase("/exact/one.bin");
    // A new directory that outgrows its first cluster.
    ASSERT_EQ(v.CreateFile("\\NEWDIR", FAT_ATTR_DIRECTORY), KV_OK);
    expected.directories.insert("/NEWDIR");
    const uint32_t entries = cb / FAT_DIR_ENTRY_SIZE + 3;
    for (uint32_t i = 0; i < entries; ++i) {
      const std::string name = "/NEWDIR/F" + std::to_string(i) + ".DAT";
      write(name, pattern(i % 3 == 0 ? 0 : i * 13, 200 + i), true);
    }
  }

  const fatimages::FsckFigures fsck = disk.Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
  EXPECT_EQ(disk.Mdir(), expected.Listing());
  for (const auto& [path, data] : expected.files) EXPECT_EQ(disk.Read(path, dir), data) << path;
  std::string out;
  EXPECT_EQ(kvtest::Run(disk.Mtools("mtype") + " ::/DEEP/MOVED.TXT > /dev/null 2>&1", &out), 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatWriteInteropTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The test driver's file commands -------------------------------------------------------

class KvctlFilesTest : public ::testing::TestWithParam<MkfsCase> {};

std::string Kvctl(const FatDisk& disk, const std::string& command, int* status) {
  std::string out;
  *status = kvtest::Run(std::string(KVCTL_PATH) + " --disk " + Q(disk.image()) + " " + command +
                            " 2>/dev/null",
                        &out);
  return out;
}

TEST_P(KvctlFilesTest, FileCommandsListReadWriteRenameDeleteAndLabelThroughTheEngine) {
  TempDir dir;
  FatDisk disk(dir, GetParam());
  const std::string root = dir / "tree";
  const uint32_t cb = PlaceFilledVolume(disk, root);
  ASSERT_GT(cb, 0u);
  const std::string at = " 0 " + std::to_string(fatfixture::kStart) + " ";
  int status = 0;

  // ls -r gives the tree mdir gives.
  const std::string ls = Kvctl(disk, "ls" + at + "-r", &status);
  ASSERT_EQ(status, 0) << ls;
  std::set<std::string> listed;
  const std::regex entry(R"re("path":"([^"]*)",[^}]*"directory":(true|false))re");
  for (std::sregex_iterator i(ls.begin(), ls.end(), entry), end; i != end; ++i)
    listed.insert("::" + (*i)[1].str() + ((*i)[2] == "true" ? "/" : ""));
  EXPECT_EQ(listed, disk.Mdir());
  // ls of one directory lists only its own entries.
  const std::string one = Kvctl(disk, "ls" + at + Q("/Long names"), &status);
  ASSERT_EQ(status, 0) << one;
  EXPECT_NE(one.find("\"name\":\"thirteen_char\""), std::string::npos) << one;
  EXPECT_EQ(one.find("DEEP"), std::string::npos) << one;

  // get and cat read a file as it was copied in.
  const std::string got = dir / "got.bin";
  const std::string longName = "/Long names/A file with a rather long name that spans several slots.text";
  ASSERT_EQ((Kvctl(disk, "get" + at + Q(longName) + " " + Q(got), &status), status), 0);
  EXPECT_EQ(kvtest::ReadFileBytes(got), kvtest::ReadFileBytes(root + longName));
  const std::string cat = Kvctl(disk, "cat" + at + Q("/Long names/lower.txt"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(cat.find("\"size\":10,"), std::string::npos) << cat;

  // put (new and replacing), mkdir, mv, cp, rm.
  const std::string big = dir / "big.bin";
  fatfixture::MakeHostFile(big, 7 * cb + 3, 30);
  const std::string small = dir / "small.bin";
  fatfixture::MakeHostFile(small, 5, 31);
  for (const std::string& command :
       {"put" + at + Q(big) + " /BIG.BIN", "put" + at + Q(small) + " /exact/three.bin",
        "mkdir" + at + "/NEWDIR", "put" + at + Q(big) + " /NEWDIR/IN.BIN",
        "mv" + at + "/BIG.BIN /NEWDIR/BIG2.BIN", "cp" + at + "/NEWDIR/IN.BIN /COPY.BIN",
        "rm" + at + Q("/many/File number 010.bin")}) {
    const std::string out = Kvctl(disk, command, &status);
    EXPECT_EQ(status, 0) << command << ": " << out;
  }
  EXPECT_NE(Kvctl(disk, "rm" + at + "/NEWDIR", &status).find("\"result\":2,"), std::string::npos);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(disk.Read("/NEWDIR/BIG2.BIN", dir), kvtest::ReadFileBytes(big));
  EXPECT_EQ(disk.Read("/COPY.BIN", dir), kvtest::ReadFileBytes(big));
  EXPECT_EQ(disk.Read("/exact/three.bin", dir), kvtest::ReadFileBytes(small));
  std::string out;
  EXPECT_NE(kvtest::Run(disk.Mtools("mdir") + " " + Q("::/many/File number 010.bin") + " 2>&1", &out), 0);

  // label: set, read back, clear.
  const std::string label = Kvctl(disk, "label" + at + Q("New Label"), &status);
  EXPECT_EQ(status, 0) << label;
  EXPECT_NE(label.find("\"label\":\"NEW LABEL\""), std::string::npos) << label;
  kvtest::Run(disk.Mtools("mlabel") + " -s :: 2>&1", &out);
  EXPECT_NE(out.find("Volume label is NEW LABEL"), std::string::npos) << out;
  Kvctl(disk, "label" + at + "''", &status);
  EXPECT_EQ(status, 0);
  kvtest::Run(disk.Mtools("mlabel") + " -s :: 2>&1", &out);
  EXPECT_NE(out.find("has no label"), std::string::npos) << out;

  const fatimages::FsckFigures fsck = disk.Fsck();
  EXPECT_EQ(fsck.exitCode, 0) << fsck.text;
}

const MkfsCase kKvctlCases[] = {
    {"fat16", "-F 16 -s 4", VolumeSectors(2), FAT_TYPE_16},
    {"fat32", "-F 32 -s 1", VolumeSectors(5), FAT_TYPE_32},
};

INSTANTIATE_TEST_SUITE_P(Volumes, KvctlFilesTest, ::testing::ValuesIn(kKvctlCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace fat_interop_test
