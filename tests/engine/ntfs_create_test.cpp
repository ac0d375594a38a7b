// NTFS files created and deleted with their directory entries, checked with ntfsls, ntfscat,
// ntfsfix and ntfsresize.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/ntfs/ntfs_index.h"
#include "platform/disk_driver.h"
#include "ntfs_fixture.h"
#include "prefix_replay.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_create_test {

namespace {

using ntfstest::NtfsDisk;
using ntfstest::NtfsSession;
using ntfstest::Q;
using ntfstest::Sh;

std::string Listing(const std::string& part) { return Sh("ntfsls -f " + Q(part)); }

TEST(NtfsCreate, FilesComeAndGoInTheRoot) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "create", 16, 512, "--file keep.txt=40:7");
  const char* names[] = {"new1.txt", "b.dat", "Zeta", "alpha", "mid.bin"};
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    uint32_t record = 0, directory = 0;
    for (const char* name : names) {
      ASSERT_EQ(NtfsCreateFile(&v, name, 0x20, &record, &directory), KV_OK) << name;
      EXPECT_EQ(directory, FRS_ROOT);
    }
    EXPECT_EQ(NtfsCreateFile(&v, "ALPHA", 0x20, &record, &directory), ERR_NTFS_NAME_EXISTS);
    EXPECT_EQ(NtfsCreateFile(&v, "a|b", 0x20, &record, &directory), ERR_NTFS_PATH_INVALID);
    EXPECT_EQ(NtfsCreateFile(&v, "nodir\\x", 0x20, &record, &directory),
              ERR_NTFS_PATH_NOT_FOUND);
    NTFS_OPEN_FILE* file = nullptr;
    ASSERT_EQ(v.NtfsOpenFile("mid.bin", &file), KV_OK);
    const std::string text(3000, 'm');
    ASSERT_EQ(v.NtfsWriteFile(file, text.data(), uint32_t(text.size())), KV_OK);
    ASSERT_EQ(v.NtfsCloseFile(file), KV_OK);
    for (const char* gone : {"b.dat", "Zeta"}) {
      ASSERT_EQ(v.ResolvePath(gone, &record, &directory), KV_OK);
      ASSERT_EQ(DeleteFrsFromIndexes(&v, record), KV_OK) << gone;
      ASSERT_EQ(NtfsDeleteFrs(&v, record), KV_OK) << gone;
      EXPECT_EQ(v.ResolvePath(gone, &record, &directory), ERR_NTFS_FILE_NOT_FOUND);
    }
  }
  const std::string part = disk.Part();
  const std::string list = Listing(part);
  for (const char* name : {"keep.txt", "new1.txt", "alpha", "mid.bin"})
    EXPECT_NE(list.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << list;
  for (const char* name : {"b.dat", "Zeta"})
    EXPECT_EQ(list.find(std::string(name) + "\n"), std::string::npos) << name;
  EXPECT_EQ(Sh("ntfscat -f " + Q(part) + " mid.bin | wc -c"), "3000\n");
  EXPECT_EQ(Sh("ntfscat -f " + Q(part) + " new1.txt | wc -c"), "0\n");
  Sh("ntfsfix -n " + Q(part));
  Sh("ntfsresize --info -f " + Q(part));
}

// mkntfs gives the root an index block from the start: names are added to it until it is
// full, then refused (no split), with the refused file's record freed again.
TEST(NtfsCreate, AFullRootBlockRefusesTheNextName) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "full", 16, 512, "");
  constexpr int kMost = 80;
  auto name = [](int k) {
    char text[24];
    std::snprintf(text, sizeof text, "name%02d-%02d.txt", (k * 7) % kMost, k);
    return std::string(text);
  };
  int created = 0;
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    uint32_t record = 0, directory = 0;
    KVRET ret = KV_OK;
    while (created < kMost &&
           (ret = NtfsCreateFile(&v, name(created).c_str(), 0x20, &record, &directory)) == KV_OK)
      ++created;
    EXPECT_EQ(ret, ERR_NTFS_CREATE_FAILED) << "the block fills";
    EXPECT_GT(created, 10);
    EXPECT_EQ(v.ResolvePath(name(created).c_str(), &record, &directory), ERR_NTFS_FILE_NOT_FOUND);
    for (int k = 0; k < created; k += 3) {
      ASSERT_EQ(v.ResolvePath(name(k).c_str(), &record, &directory), KV_OK);
      ASSERT_EQ(DeleteFrsFromIndexes(&v, record), KV_OK) << k;
      ASSERT_EQ(NtfsDeleteFrs(&v, record), KV_OK) << k;
    }
  }
  const std::string part = disk.Part();
  const std::string list = Listing(part);
  for (int k = 0; k <= created; ++k) {
    const bool kept = k < created && k % 3 != 0;
    EXPECT_EQ(list.find(name(k) + "\n") != std::string::npos, kept) << name(k);
    if (kept) {
      EXPECT_EQ(Sh("ntfscat -f " + Q(part) + " " + name(k) + " | wc -c"), "0\n");
    }
  }
  Sh("ntfsfix -n " + Q(part));
  Sh("ntfsresize --info -f " + Q(part));
}

TEST(NtfsCreate, NamesGoIntoTheLeafWhereTheySort) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "leaf", 32, 1024, "--fragment 150");
  uint32_t record = 0, directory = 0;
  std::vector<std::string> created;
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    for (const char* name : {"frag0100a", "frag0299z", "aaa"}) {
      const KVRET ret = NtfsCreateFile(&v, name, 0x20, &record, &directory);
      // A full leaf is refused, never split or misplaced.
      EXPECT_TRUE(ret == KV_OK || ret == ERR_NTFS_CREATE_FAILED) << name << " " << ret;
      if (ret == KV_OK) created.push_back(name);
    }
    EXPECT_FALSE(created.empty());
    ASSERT_EQ(v.ResolvePath("frag0120", &record, &directory), KV_OK);
    ASSERT_EQ(DeleteFrsFromIndexes(&v, record), KV_OK);
    ASSERT_EQ(NtfsDeleteFrs(&v, record), KV_OK);
  }
  const std::string part = disk.Part();
  // A lookup by descent (ntfscat) finds every name that is listed.
  const std::string list = Listing(part);
  size_t begin = 0, names = 0;
  while (begin < list.size()) {
    const size_t end = list.find('\n', begin);
    const std::string name = list.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name[0] == '$' || name == ".") continue;
    ++names;
    Sh("ntfscat -f " + Q(part) + " " + Q(name) + " > /dev/null");
  }
  EXPECT_GE(names, 149u);
  EXPECT_EQ(list.find("frag0120\n"), std::string::npos);
  for (const std::string& name : created)
    EXPECT_NE(list.find(name + "\n"), std::string::npos) << name;
  Sh("ntfsfix -n " + Q(part));
  Sh("ntfsresize --info -f " + Q(part));
}

// One create (with data) and one delete, cut off after every written sector: no prefix leaves
// a listed name that cannot be opened, nor clusters owned twice.
TEST(NtfsCreate, EveryPrefixOfACreateAndADeleteLeavesNoDanglingEntry) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "prefix", 16, 512, "--file keep.txt=40:7 --file old.txt=5000:3");
  const std::string pristine = dir / "pristine.img";
  EXPECT_TRUE(kvtest::CopySparse(disk.image(), pristine)) << disk.image();
  std::vector<platform::WrittenSector> log;
  {
    auto engine = kvtest::ImageEngineSession(disk.image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
    ASSERT_NE(p, nullptr);
    NTFS_VOLUME v(p);
    ASSERT_EQ(v.Lock(), KV_OK);
    ASSERT_EQ(v.Open(), KV_OK);
    platform::Disk& d = *engine->driverDisk(0);
    d.KeepWriteData(true);
    d.ClearLogs();
    uint32_t record = 0, directory = 0;
    ASSERT_EQ(NtfsCreateFile(&v, "fresh.txt", 0x20, &record, &directory), KV_OK);
    NTFS_OPEN_FILE* file = nullptr;
    ASSERT_EQ(v.NtfsOpenFile("fresh.txt", &file), KV_OK);
    const std::string text(3000, 'f');
    ASSERT_EQ(v.NtfsWriteFile(file, text.data(), uint32_t(text.size())), KV_OK);
    ASSERT_EQ(v.NtfsCloseFile(file), KV_OK);
    ASSERT_EQ(v.ResolvePath("old.txt", &record, &directory), KV_OK);
    ASSERT_EQ(DeleteFrsFromIndexes(&v, record), KV_OK);
    ASSERT_EQ(NtfsDeleteFrs(&v, record), KV_OK);
    ASSERT_EQ(v.Close(), KV_OK);
    log = d.WriteLog();
  }
  ASSERT_FALSE(log.empty());
  // Every prefix, played in turn onto a copy of the partition; of prefixes that leave the same
  // bytes, one is judged for all.
  prefixtest::Replay replay(pristine, ntfstest::kStart, disk.sectors(), log, dir / "work.vol");
  const std::vector<size_t> prefixes = prefixtest::EveryPrefix(log.size());
  const std::vector<size_t> judged = replay.Distinct(prefixes, false);
  RecordProperty("prefixes", static_cast<int>(prefixes.size()));
  RecordProperty("states judged", static_cast<int>(judged.size()));
  size_t torn = 0;
  for (size_t i = 0; i < judged.size(); ++i) {
    const size_t prefix = judged[i];
    const size_t alike = i == 0 ? prefix + 1 : prefix - judged[i - 1];   // prefixes of this state
    SCOPED_TRACE("prefix " + std::to_string(prefix));
    replay.PlayTo(prefix);
    const std::string& part = replay.work();
    std::string list;
    kvtest::Run("ntfsls -f " + Q(part) + " 2>&1", &list);
    // An index block cut off inside its sectors is caught by its update sequence: nothing
    // journals it, so such a prefix leaves the directory unreadable (see the counts below).
    if (list.find("Incomplete multi-sector transfer") != std::string::npos) {
      torn += alike;
      continue;
    }
    for (const char* name : {"keep.txt", "old.txt", "fresh.txt"}) {
      if (list.find(std::string(name) + "\n") != std::string::npos) {
        Sh("ntfscat -f " + Q(part) + " " + name + " > /dev/null");
      }
    }
    std::string report;
    kvtest::Run("ntfsresize --info -f " + Q(part) + " 2>&1", &report);
    for (const char* bad : {"multi", "outside", "beyond"})
      EXPECT_EQ(report.find(bad), std::string::npos) << report;
  }
  // Two index-block writes of 8 sectors each: 7 cut-off points apiece.
  EXPECT_LE(torn, 14u);
  const std::string list = Listing(disk.Part());
  EXPECT_NE(list.find("fresh.txt\n"), std::string::npos);
  EXPECT_EQ(list.find("old.txt\n"), std::string::npos);
}

// A volume of 4 KiB records made by the engine keeps its root index in the root record: files
// are created until the root spills into its first index block, more go into the block, and
// some are deleted again.  After each step every listed name is found by descent (ntfscat),
// ntfsls lists exactly the names that exist, and ntfsfix and ntfsresize accept the volume.
TEST(NtfsCreate, ARootOfTheEnginesFormatSpillsIntoAnIndexBlock) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "spill", 3ull << 30, NtfsDisk::FormattedByEngine{});
  auto name = [](int k) {
    char text[24];
    std::snprintf(text, sizeof text, "file-%02d.txt", (k * 17) % 53);
    return std::string(text);
  };
  std::vector<bool> present;
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const std::string part = disk.Part();
    const std::string list = Sh("ntfsls -a -s -f " + Q(part));
    for (size_t k = 0; k < present.size(); ++k) {
      EXPECT_EQ(list.find(name(int(k)) + "\n") != std::string::npos, bool(present[k]))
          << name(int(k)) << "\n" << list;
      if (present[k]) {
        EXPECT_EQ(Sh("ntfscat -f " + Q(part) + " " + name(int(k)) + " | wc -c"), "12\n");
      }
    }
    for (const char* system : {"$MFT", "$UpCase", "$Volume"})
      EXPECT_NE(list.find(std::string(system) + "\n"), std::string::npos) << system;
    Sh("ntfsfix -n " + Q(part));
    Sh("ntfsresize --info -f " + Q(part));
  };
  auto create = [&](NTFS_VOLUME& v, int k) {
    uint32_t record = 0, directory = 0;
    KVRET ret = NtfsCreateFile(&v, name(k).c_str(), 0x20, &record, &directory);
    if (ret != KV_OK) return ret;
    NTFS_OPEN_FILE* file = nullptr;
    ret = v.NtfsOpenFile(name(k).c_str(), &file);
    if (ret == KV_OK) ret = v.NtfsWriteFile(file, "twelve bytes", 12);
    if (ret == KV_OK) ret = v.NtfsCloseFile(file);
    present.push_back(ret == KV_OK);
    return ret;
  };
  auto hasBlock = [](NTFS_VOLUME& v) {
    NTFS_FRS* root = nullptr;
    NTFS_ATTRIBUTE* allocation = nullptr;
    const bool found = v.GetFrsAttribute(FRS_ROOT, ATTR_INDEX_ALLOCATION, NTFS_I30_LENGTH,
                                         NTFS_I30_NAME, &root, &allocation) == KV_OK;
    v.ReleaseFrsAttribute(&root, &allocation);
    return found;
  };
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    ASSERT_FALSE(hasBlock(session.volume())) << "a new volume of 4 KiB records";
    int k = 0;
    while (!hasBlock(session.volume()) && k < 53) ASSERT_EQ(create(session.volume(), k++), KV_OK) << k;
    ASSERT_TRUE(hasBlock(session.volume()));
    EXPECT_GT(k, 10);
  }
  check("the root spilled");
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    for (int more = 0; more < 2; ++more)
      ASSERT_EQ(create(session.volume(), int(present.size())), KV_OK);
  }
  check("more names in the block");
  {
    NtfsSession session(disk.image());
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_VOLUME& v = session.volume();
    for (size_t k = 0; k < present.size(); k += 3) {
      uint32_t record = 0, directory = 0;
      ASSERT_EQ(v.ResolvePath(name(int(k)).c_str(), &record, &directory), KV_OK);
      ASSERT_EQ(DeleteFrsFromIndexes(&v, record), KV_OK) << name(int(k));
      ASSERT_EQ(NtfsDeleteFrs(&v, record), KV_OK) << name(int(k));
      present[k] = false;
    }
  }
  check("some deleted");
}

}  // namespace

}  // namespace ntfs_create_test
