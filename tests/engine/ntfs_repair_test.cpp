// Repairs of the NTFS check's findings, each built on a converted volume corrupted at test
// time and judged by the outside tools: ntfsresize --info and ntfsfix -n accept the volume
// afterwards, every file the finding does not name reads as before (ntfscat), and what the
// repair refuses writes nothing.  Every repair is also replayed at every prefix of its write
// log: no interruption shows ntfsresize a fault the volume did not have before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_check_errors.h"
#include "engine/ntfs/ntfs_index.h"
#include "engine/uibridge.h"
#include "ntfs_fixture.h"
#include "platform/disk_driver.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_repair_test {

namespace {

using namespace ntfstest;

// Turns cluster numbers into 512-byte sectors below: one cluster is 4096 / 512 = 8 sectors. It
// holds for the volume of Base() only; Names() has 1024-byte clusters, so code that serves both
// reads the volume's own clusterSize_ and sectorsPerCluster_.
constexpr uint32_t kCluster = 4096;
// The files Base() puts on its volume, in the form ntfscat takes. The list must match the --file
// arguments there: a name missing here would be hashed by no test and damage to it would go
// unseen.
const std::vector<std::string> kFiles = {"a.bin", "b.bin",     "c.bin",
                                         "d.bin", "small.txt", "sub/e.bin"};

// ntfsresize's complaints about a volume: every line that names a fault.
std::set<std::string> ResizeFindings(const std::string& part, int* status = nullptr) {
  std::string out;
  // The tool's error stream is merged into the output, so a complaint counts whichever stream it
  // is printed on.
  const int rc = kvtest::Run("ntfsresize --info -f --bad-sectors " + Q(part) + " 2>&1", &out);
  if (status != nullptr) *status = rc;
  // Findings are kept as the text of their lines, so two runs can be compared by set membership.
  // Equal lines collapse into one.
  std::set<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The summary lines follow from the others.
    bool summary = false;
    for (const char* word : {"Totally", "NTFS is inconsistent", "parameter is very", "will be made"})
      summary = summary || line.find(word) != std::string::npos;
    if (summary) continue;
    // A count of faults is one finding, whatever the count.
    if (line.rfind("ERROR: ", 0) == 0 && line.find(" clusters are ") != std::string::npos)
      line = "ERROR: N" + line.substr(line.find(" clusters are "));
    // Words without their first letter match both spellings: "rror" finds "Error" and "error",
    // "nconsist" finds "Inconsistent" and "inconsistent". A line that speaks of "bad sectors" is
    // no finding, whichever of the words it holds.
    for (const char* word : {"failed", "ERROR", "rror", "multiple", "corrupt", "nconsist", "bad", "Bad"})
      if (line.find(word) != std::string::npos && line.find("bad sectors") == std::string::npos) {
        found.insert(line);
        break;
      }
  }
  // A failing exit without a recognised line becomes a finding of its own, so an empty set means
  // that the tool ended with 0 as well.
  if (rc != 0 && found.empty()) found.insert("exit " + std::to_string(rc));
  return found;
}

// The SHA-256 of what ntfscat reads of the file (of nothing, when it cannot read it).
std::string CatSha(const std::string& part, const std::string& name) {
  return kvtest::OutputSha256("ntfscat -f " + Q(part) + " " + Q(name) + " 2>/dev/null");
}

// Judges by ntfscat's exit status alone and throws its output away. CatSha cannot answer this
// question, because a file that cannot be read and an empty file give the same hash.
bool Exists(const std::string& part, const std::string& name) {
  return kvtest::Run("ntfscat -f " + Q(part) + " " + Q(name) + " >/dev/null 2>&1") == 0;
}

// One set of volumes per test program: a few files on 4 KiB clusters, and a root of 500
// names (INDX blocks) on 1 KiB clusters.  Each test works on a copy.
class NtfsRepair : public ::testing::Test {
 protected:
  // Builds the volume at the first call and hands out the same object afterwards, in whatever
  // state the last test left its image. A test therefore begins with Fresh(Base()), and a plain
  // Base() later in the test means the working copy with the damage done so far.
  static NtfsDisk& Base() {
    if (dir_ == nullptr) dir_ = new kvtest::TempDir;
    if (base_ == nullptr) {
      base_ = new NtfsDisk(*dir_, "base", 16, kCluster,
                           "--dir sub --file a.bin=20000:1 --file b.bin=30000:2 "
                           "--file c.bin=9000:3 --file d.bin=6000:4 --file small.txt=100:5 "
                           "--file sub/e.bin=5000:6");
      // The copy is taken before any test can touch the image, and Fresh() restores from it.
      // EXPECT is used because gtest's ASSERT macros return without a value, which a function
      // returning a reference cannot do.
      EXPECT_TRUE(kvtest::CopySparse(base_->image(), *dir_ / "base.pristine")) << base_->image();
    }
    return *base_;
  }
  static NtfsDisk& Names() {
    if (dir_ == nullptr) dir_ = new kvtest::TempDir;
    if (names_ == nullptr) {
      names_ = new NtfsDisk(*dir_, "names", 32, 1024, "--file a.bin=20000:1 --fragment 500");
      EXPECT_TRUE(kvtest::CopySparse(names_->image(), *dir_ / "names.pristine")) << names_->image();
    }
    return *names_;
  }
  // The pointers are set back to null because NtfsCrossLink inherits this function and the three
  // statics: gtest calls it after each of the two suites, and the suite that runs second must find
  // null to build its volumes again. The directory goes last, after the disks whose images lie in
  // it.
  static void TearDownTestSuite() {
    delete base_;
    delete names_;
    delete dir_;
    base_ = names_ = nullptr;
    dir_ = nullptr;
  }
  // Puts the volume back as the fixture made it.
  static NtfsDisk& Fresh(NtfsDisk& disk) {
    // The pristine copy is chosen by address, and whatever is not base_ counts as the volume of
    // Names(). Only the disks of those two functions may be passed, not one that a test has made
    // for itself.
    const std::string name = &disk == base_ ? "base" : "names";
    EXPECT_TRUE(kvtest::CopySparse(*dir_ / (name + ".pristine"), disk.image()))
        << *dir_ / (name + ".pristine");
    return disk;
  }

  // Taken once before the damage and handed to ExpectRepaired after the repair, which hashes the
  // same names again. A name left out of the list is not compared.
  static std::map<std::string, std::string> Hashes(const NtfsDisk& disk,
                                                   const std::vector<std::string>& names) {
    const std::string part = disk.Part();
    std::map<std::string, std::string> out;
    for (const std::string& n : names) out[n] = CatSha(part, n);
    return out;
  }

  // The tools accept the volume and the files not named read as before.
  static void ExpectRepaired(const NtfsDisk& disk,
                             const std::map<std::string, std::string>& before,
                             const std::set<std::string>& named) {
    const std::string part = disk.Part();
    int status = 0;
    // The text after << is evaluated only when the expectation fails, so the tool runs a second
    // time just to show its full output in the failure message.
    EXPECT_TRUE(ResizeFindings(part, &status).empty()) << Sh("ntfsresize --info -f " + Q(part) + " || true");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kvtest::Run("ntfsfix -n " + Q(part) + " >/dev/null 2>&1"), 0);
    // `named` holds the files whose content the finding or its repair may change; the others must
    // give the hash they had before the damage.
    for (const auto& [name, sha] : before)
      if (named.count(name) == 0) {
        EXPECT_EQ(CatSha(part, name), sha) << name;
      }
  }

  // Runs `change` on the loaded volume (locked), in a session of its own.
  static void WithVolume(const NtfsDisk& disk, const std::function<void(NTFS_VOLUME&)>& change) {
    // The session lives as long as this call. What `change` alters in memory and does not write is
    // gone afterwards, and the next WithVolume loads the volume from the image again, so a test
    // that damages in one call and repairs in the next works from what is on the disk.
    NtfsSession session(disk.image());
    // A failed ASSERT leaves only this function, or only the lambda it stands in, and the test
    // goes on after the call. Results captured by reference then keep their starting values.
    ASSERT_EQ(session.Load(), KV_OK);
    change(session.volume());
  }

  static uint32_t RecordOf(NTFS_VOLUME& v, const std::string& name) {
    uint32_t record = 0, directory = 0;
    EXPECT_EQ(v.ResolvePath(name.c_str(), &record, &directory), KV_OK) << name;
    return record;
  }

  // The real runs of the file's unnamed $DATA as (lcn, length).
  static std::vector<std::pair<uint32_t, uint32_t>> DataRuns(NTFS_VOLUME& v, uint32_t record) {
    // The runs are copied out because the list they come from hangs on the attribute, which is
    // released before the return. If the attribute cannot be found the result is empty, so callers
    // that take front() need a file with at least one real run.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    EXPECT_EQ(v.GetFrsAttribute(record, ATTR_DATA, 0, nullptr, &f, &a), KV_OK);
    // Runs without a place on the disk, such as sparse ones, are left out: they have no clusters
    // to compare or to mark in the bitmap.
    for (const NTFS_RUN* r = a != nullptr ? a->Runs() : nullptr; r != nullptr; r = r->next)
      if (IsRealLcn(r->lcn)) runs.emplace_back(r->lcn, r->length);
    v.ReleaseFrsAttribute(&f, &a);
    return runs;
  }

  // The first `count` free clusters from the middle of the volume, all in one run.
  static uint32_t FreeRun(NTFS_VOLUME& v, uint32_t count) {
    // Starts halfway through the volume and searches upwards. The loop ends only when it finds a
    // run, so the upper half must hold `count` free clusters in a row.
    uint32_t at = static_cast<uint32_t>(v.totalClusters_ / 2);
    for (;;) {
      at = v.volumeBitmap_->FindNextClear(at);
      uint32_t n = 0;
      while (n < count && v.volumeBitmap_->IsClear(at + n)) ++n;
      if (n == count) return at;
      // Cluster at + n is the used one that ended the run, so the search goes on right behind it.
      // With count 6, at 1000 and cluster 1004 used, n is 4 and the next search starts at 1005.
      at += n + 1;
    }
  }

  // Marks clusters used that no file owns, with a pattern in them.
  static void MakeLost(NTFS_VOLUME& v, uint32_t first, uint32_t count) {
    std::vector<uint8_t> bytes(size_t{count} * v.clusterSize_);
    // i * 7 alone repeats every 256 bytes, which would make all clusters alike. Adding i / 4096
    // shifts each 4096-byte stretch: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 after
    // the cast. Clusters put in the wrong order thus change the hash.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    ASSERT_EQ(v.WriteSectors(first * v.sectorsPerCluster_, bytes.data(), count * v.sectorsPerCluster_),
              KV_OK);
    // This changes the bitmap in memory, and WriteVolumeBitmap puts it on the disk. No record gets
    // a run for these clusters, and that is what makes them lost.
    v.volumeBitmap_->SetRange(first, count);
    ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
  }

  // Lost clusters made in a session of their own; the first of them.
  static uint32_t Lose(const NtfsDisk& disk, uint32_t count) {
    uint32_t first = 0;
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      first = FreeRun(v, count);
      MakeLost(v, first, count);
    });
    return first;
  }

  // Rewrites bytes of a record through the engine's record writer.
  static void PokeRecord(NTFS_VOLUME& v, uint32_t number, uint32_t offset,
                         const std::vector<uint8_t>& bytes) {
    // `offset` counts from the start of the record, and nothing here checks that the bytes end
    // inside it. The bytes are written as they are, so the caller can give a record sizes that
    // contradict its run list.
    NTFS_FRS* f = nullptr;
    ASSERT_EQ(v.GetFrs(number, FRS_MODE_READ_IN_USE, &f), KV_OK);
    std::memcpy(f->Buffer() + offset, bytes.data(), bytes.size());
    f->MarkChanged();
    ASSERT_EQ(v.WriteFrs(nullptr, number, f->Buffer()), KV_OK);
    v.ReleaseFrs(&f);
  }

  // The offset of the record's unnamed $DATA attribute record.
  static uint32_t DataAttributeOffset(NTFS_VOLUME& v, uint32_t number) {
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    EXPECT_EQ(v.GetFrsAttribute(number, ATTR_DATA, 0, nullptr, &f, &a), KV_OK);
    // The attribute points into the record's buffer, so the difference is its byte offset there;
    // adding a field offset such as ATTR_DATA_SIZE gives the place PokeRecord writes to. It is
    // worked out before the release, while both pointers are still held.
    const uint32_t offset = a != nullptr ? static_cast<uint32_t>(a->Record() - f->Buffer()) : 0;
    v.ReleaseFrsAttribute(&f, &a);
    return offset;
  }

  // One set for both suites, since NtfsCrossLink derives from this class. base_ and names_ stay
  // null until a test asks for them, so a run of a few tests builds only the volumes it uses.
  static kvtest::TempDir* dir_;
  static NtfsDisk* base_;
  static NtfsDisk* names_;
};
kvtest::TempDir* NtfsRepair::dir_ = nullptr;
NtfsDisk* NtfsRepair::base_ = nullptr;
NtfsDisk* NtfsRepair::names_ = nullptr;

// The eight bytes of a size field in the order the volume stores them: 5000 is 0x1388 and becomes
// 88 13 followed by six zero bytes.
std::vector<uint8_t> Le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  NtfsPut64(b.data(), v);
  return b;
}

// ---- Lost clusters ----------------------------------------------------------------------------

TEST_F(NtfsRepair, LostClustersAreFreedOrSavedInTheNextFreeName) {
  struct Case {
    const char* name;
    uint32_t choice;
    int existing;          // FILE0000.KVE ... made before
    const char* made;      // the file that holds them, or null
  } cases[] = {
      {"freed", NTFS_FIX_FREE_LOST, 0, nullptr},
      {"saved", NTFS_FIX_SAVE_LOST, 0, "FILE0000.KVE"},
      {"saved past two names", NTFS_FIX_SAVE_LOST, 2, "FILE0002.KVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the pristine volume. A FILE0000.KVE left by the case before would
    // shift the name the next one expects.
    NtfsDisk& disk = Fresh(Base());
    const auto before = Hashes(disk, kFiles);
    uint32_t first = 0;
    constexpr uint32_t kCount = 6;
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      // Occupies the first names, so that the repair has to look further: with existing = 2,
      // FILE0000.KVE and FILE0001.KVE are there and the clusters must go to FILE0002.KVE.
      for (int i = 0; i < c.existing; ++i) {
        const std::string name = "FILE000" + std::to_string(i) + ".KVE";
        uint32_t r = 0, d = 0;
        ASSERT_EQ(NtfsCreateFile(&v, name.c_str(), 0, &r, &d), KV_OK);
      }
      // The run is looked for after the files are made, so that nothing their creation allocates
      // can fall into it.
      first = FreeRun(v, kCount);
      MakeLost(v, first, kCount);
    });
    // The content is hashed while no file owns it: 6 clusters from sector first * 8 on are 48
    // sectors. The saved file must later read back to the same hash.
    const std::string lostSha = kvtest::SectorsSha256(disk.Part(), uint64_t{first} * kCluster / 512,
                                                      uint64_t{kCount} * kCluster / 512);
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      kvtest::DebugCapture log;
      // The last cluster is inclusive, so six clusters are first to first + 5.
      ASSERT_EQ(v.FixLostClusters(first, first + kCount - 1, c.choice), KV_OK);
      // The expected messages are searched for as one piece of text, which pins their order too:
      // the file is created, the clusters are added to its data, then they are written. Another
      // message between them would fail the test.
      const std::string said =
          c.made == nullptr
              ? "NTFS_VOLUME::FixLostClusters: Deleted lost clusters from volume bitmap.\n"
              : "NTFS_VOLUME::FixLostClusters: NtfsCreateFile called with file \"" +
                    std::string(c.made) +
                    "\". kvRet = 0\nNTFS_VOLUME::FixLostClusters: Adding lost clusters to file's "
                    "data attribute.\nNTFS_VOLUME::FixLostClusters: Wrote lost clusters to disk.\n";
      EXPECT_NE(log.text().find(said), std::string::npos) << log.text();
    });
    ExpectRepaired(disk, before, {});
    const std::string part = disk.Part();
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      if (c.made == nullptr) {
        for (uint32_t i = 0; i < kCount; ++i) EXPECT_TRUE(v.volumeBitmap_->IsClear(first + i));
        return;
      }
      for (uint32_t i = 0; i < kCount; ++i) EXPECT_TRUE(v.volumeBitmap_->IsSet(first + i));
      const uint32_t record = RecordOf(v, c.made);
      // The file's data must be exactly the lost run. A repair that copied the content to other
      // clusters would give the right hash below but fail here.
      EXPECT_EQ(DataRuns(v, record), (std::vector<std::pair<uint32_t, uint32_t>>{{first, kCount}}));
    });
    if (c.made != nullptr) {
      EXPECT_EQ(CatSha(part, c.made), lostSha);
      std::string size;
      kvtest::Run("ntfscat -f " + Q(part) + " " + c.made + " | wc -c", &size);
      // Nothing tells how long the lost data once was, so the file covers whole clusters: 6 * 4096
      // = 24576 bytes.
      EXPECT_EQ(std::stoul(size), kCount * kCluster);
    }
  }
}

TEST_F(NtfsRepair, SavingLostClustersKeepsEveryNameOfALargeRoot) {
  NtfsDisk& disk = Fresh(Names());
  const uint32_t first = Lose(disk, 3);
  WithVolume(disk, [&](NTFS_VOLUME& v) {
    ASSERT_EQ(v.FixLostClusters(first, first + 2, NTFS_FIX_SAVE_LOST), KV_OK);
  });
  const std::string part = disk.Part();
  std::string out;
  // The shell loop ends with 0 even when names are missing, because the echo succeeds. The names
  // it prints are the result, so an empty output is what shows that frag0000 to frag0499 can all
  // be read.
  ASSERT_EQ(kvtest::Run("cd / && for i in $(seq -f %04g 0 499); do ntfscat -f " + Q(part) +
                            " frag$i >/dev/null 2>&1 || echo missing frag$i; done",
                        &out),
            0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Exists(part, "FILE0000.KVE"));
  EXPECT_TRUE(Exists(part, "a.bin"));
  EXPECT_TRUE(ResizeFindings(part).empty());
  EXPECT_EQ(kvtest::Run("ntfsfix -n " + Q(part) + " >/dev/null 2>&1"), 0);
}

// ---- Refusals -------------------------------------------------------------------------------------

TEST_F(NtfsRepair, RefusedRepairsWriteNothing) {
  NtfsDisk& disk = Fresh(Base());
  // One digest serves every case, as none of them may change the image. The volume is therefore
  // made fresh once, and a case that writes also shows up in the cases after it.
  const std::string image = kvtest::ContentDigest(disk.image());
  struct Case {
    const char* name;
    std::function<KVRET(NTFS_VOLUME&)> repair;
    int expected;   // -1: any refusal
    const char* log;
  } cases[] = {
      {"last below first", [](NTFS_VOLUME& v) { return v.FixLostClusters(100, 99, 6); }, 4,
       "NTFS_VOLUME::FixLostClusters: Cluster number combination incorrect\n"},
      {"unknown choice", [](NTFS_VOLUME& v) { return v.FixLostClusters(100, 101, 3); }, 4,
       "NTFS_VOLUME::FixLostClusters->ERROR: Bad fix option for lost clusters.  Fix option: 3\n"},
      {"beyond the volume",
       [](NTFS_VOLUME& v) {
         // Cluster numbers start at 0, so totalClusters_ is one past the last valid one. The range
         // starts inside the volume, and only its end is out of bounds.
         return v.FixLostClusters(100, static_cast<uint32_t>(v.totalClusters_), 6);
       },
       4, ""},
      {"no such attribute",
       [](NTFS_VOLUME& v) { return v.FixBadFileLength(RecordOf(v, "a.bin"), ATTR_BITMAP); },
       ERR_NTFS_ATTRIBUTE_MISSING,
       "NTFS_VOLUME::FixBadFileLength->ERROR:\n\tThe attribute 176 for Frs #: "},
      {"resident attribute",
       [](NTFS_VOLUME& v) { return v.FixBadFileLength(RecordOf(v, "small.txt"), ATTR_DATA); },
       ERR_NTFS_RESIDENT, ""},
      {"record not in use",
       [](NTFS_VOLUME& v) { return v.FixBadIndexInfo(RecordOf(v, "small.txt") + 20); }, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      kvtest::DebugCapture log;
      const KVRET code = c.repair(v);
      if (c.expected < 0) EXPECT_NE(code, KV_OK);
      else EXPECT_EQ(code, c.expected);
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    });
    // Compared after the session has closed, so that anything written while closing would be
    // noticed too.
    EXPECT_EQ(kvtest::ContentDigest(disk.image()), image);
  }
}

// ---- Attribute sizes ------------------------------------------------------------------------------

TEST_F(NtfsRepair, FileLengthsFollowTheRunList) {
  struct Case {
    const char* name;
    uint32_t field;         // attribute offset of the size written
    uint64_t value;
    // d.bin has 6000 bytes in two clusters, 8192 bytes allocated. An allocated size of 5000 goes
    // back to 8192. A data size of 9000 is cut to the allocation, 8192, as nothing in the record
    // tells the old 6000. An initialized size of 7000 is cut to the data size, 6000.
    uint64_t allocated, data, initialized;   // afterwards
    // False where the repaired file is longer than it was: with its data size at 8192, d.bin reads
    // 2192 bytes more than before, so its hash cannot be compared.
    bool sameBytes;
    const char* log;
  } cases[] = {
      {"allocated 5000 on two clusters", ATTR_ALLOCATED_SIZE, 5000, 8192, 6000, 6000, true,
       "Attribute allocated length is wrong!\n"},
      {"data beyond the allocation", ATTR_DATA_SIZE, 9000, 8192, 8192, 6000, false,
       "Attribute file size is wrong!\n"},
      {"initialized beyond the data", ATTR_INITIALIZED_SIZE, 7000, 8192, 6000, 6000, true,
       "Attribute valid data length is wrong!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtfsDisk& disk = Fresh(Base());
    const auto before = Hashes(disk, kFiles);
    uint32_t record = 0;
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      record = RecordOf(v, "d.bin");
      // The damage is written in a session of its own, so the repair below meets it as loaded from
      // the disk.
      PokeRecord(v, record, DataAttributeOffset(v, record) + c.field, Le64(c.value));
    });
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      kvtest::DebugCapture log;
      ASSERT_EQ(v.FixBadFileLength(record, ATTR_DATA), KV_OK);
      EXPECT_NE(log.text().find(std::string(c.log) +
                                "NTFS_VOLUME::FixBadFileLength: Writing fix to disk.\n"
                                "NTFS_VOLUME::FixBadFileLength: Corrected bad attribute "
                                "information.\n"),
                std::string::npos)
          << log.text();
    });
    ExpectRepaired(disk, before, c.sameBytes ? std::set<std::string>{} : std::set<std::string>{"d.bin"});
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      NTFS_FRS* f = nullptr;
      NTFS_ATTRIBUTE* a = nullptr;
      ASSERT_EQ(v.GetFrsAttribute(record, ATTR_DATA, 0, nullptr, &f, &a), KV_OK);
      EXPECT_EQ(a->GetAllocatedSize(), c.allocated);
      EXPECT_EQ(a->GetDataSize(), c.data);
      EXPECT_EQ(a->GetInitializedSize(), c.initialized);
      v.ReleaseFrsAttribute(&f, &a);
    });
  }
}

// ---- Volume bitmap ---------------------------------------------------------------------------------

TEST_F(NtfsRepair, TheBitmapGetsAFilesClustersBack) {
  NtfsDisk& disk = Fresh(Base());
  const auto before = Hashes(disk, kFiles);
  uint32_t record = 0;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  WithVolume(disk, [&](NTFS_VOLUME& v) {
    record = RecordOf(v, "b.bin");
    runs = DataRuns(v, record);
    // Only the bits are cleared. The record keeps its runs, and they are what the repair rebuilds
    // the bits from.
    for (const auto& [lcn, length] : runs) v.volumeBitmap_->ClearRange(lcn, length);
    ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
  });
  // Shows that ntfsresize sees this damage at all; without it the clean result at the end would
  // prove nothing.
  ASSERT_FALSE(ResizeFindings(disk.Part()).empty()) << "the corruption shows";
  // Declared outside the session because it is read after the session has closed. It needs a bit
  // for each cluster of the volume, as the repair marks the file's clusters in it as well as in
  // the volume's bitmap.
  STATE_MAP map;
  WithVolume(disk, [&](NTFS_VOLUME& v) {
    ASSERT_EQ(map.Allocate(static_cast<uint32_t>(v.totalClusters_)), KV_OK);
    ASSERT_EQ(v.FixBadVolumeBitmap(record, &map), KV_OK);
  });
  for (const auto& [lcn, length] : runs)
    for (uint32_t i = 0; i < length; ++i) EXPECT_TRUE(map.IsSet(lcn + i));
  ExpectRepaired(disk, before, {});
}

// ---- Directory entries -----------------------------------------------------------------------------

TEST_F(NtfsRepair, AStaleEntryGetsTheFilesNameInformation) {
  struct Case {
    const char* name;
    bool large;
    const char* directory;   // "" for the root
    const char* leaf;
    // Where the entry must be found. It decides which write carries a change to the disk, so each
    // case makes sure that it exercises the place it was made for.
    bool inBlock;
  } cases[] = {
      {"entry in a directory's root", false, "sub", "e.bin", false},
      {"entry in an index block", true, "", "frag0321", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtfsDisk& disk = Fresh(c.large ? Names() : Base());
    // For the large root the neighbours of frag0321 stand in for all 500 names: a repair that
    // wrote beyond its own entry would most likely hit frag0320 or frag0322.
    const std::vector<std::string> names =
        c.large ? std::vector<std::string>{"a.bin", "frag0000", "frag0320", "frag0322"} : kFiles;
    const std::string path = std::string(c.directory) + (*c.directory != 0 ? "\\" : "") + c.leaf;
    const auto before = Hashes(disk, names);
    uint32_t record = 0;
    // Opens the directory's index, finds the entry by name and passes it to `use`. The entry
    // points into the index's buffers, so it must not be kept after `use` returns. The index is
    // destroyed before the directory record it was created on is released.
    auto withEntry = [&](NTFS_VOLUME& v, const std::function<void(NTFS_INDEX*, uint8_t*)>& use) {
      NTFS_FRS* directory = nullptr;
      NTFS_INDEX* index = nullptr;
      const uint32_t number = *c.directory != 0 ? RecordOf(v, c.directory) : FRS_ROOT;
      ASSERT_EQ(v.GetFrs(number, FRS_MODE_READ_IN_USE, &directory), KV_OK);
      ASSERT_EQ(NTFS_INDEX::Create(directory, NI_MODE_OPEN, &index), KV_OK);
      // Widens each char to one UTF-16 unit, which is right for the plain ASCII names of the table
      // and no others.
      std::u16string wide(c.leaf, c.leaf + std::strlen(c.leaf));
      uint8_t* entry = nullptr;
      ASSERT_EQ(index->Find(static_cast<uint32_t>(wide.size()), wide.data(), &entry), KV_OK);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ((index->flags_ & NI_FOUND_IN_BLOCK) != 0, c.inBlock);
      use(index, entry);
      NTFS_INDEX::Destroy(&index);
      v.ReleaseFrs(&directory);
    };
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      record = RecordOf(v, path);
      withEntry(v, [&](NTFS_INDEX* index, uint8_t* entry) {
        // A parent reference with another sequence number and sizes that are not the file's.
        NtfsPut16(entry + IE_HEADER + FILENAME_PARENT_SEQUENCE, 0x4242);
        NtfsPut64(entry + IE_HEADER + FILENAME_DATA, 123456789);
        // An entry in an index block is changed in the block's buffer and goes to disk with the
        // block. An entry in the root lies inside the directory's own record, so that record must
        // be marked changed and written instead.
        if (c.inBlock) {
          ASSERT_EQ(index->WriteBlock(), KV_OK);
        } else {
          index->frs_->MarkChanged();
          ASSERT_EQ(index->frs_->Write(), KV_OK);
        }
      });
    });
    // The repair is given the record of the file, not of the directory; it has to find the damaged
    // entry from there.
    WithVolume(disk, [&](NTFS_VOLUME& v) { ASSERT_EQ(v.FixBadIndexInfo(record), KV_OK); });
    ExpectRepaired(disk, before, {});
    std::string slashed = path;
    // The engine's paths use a backslash, while ntfscat takes a slash.
    for (char& ch : slashed) ch = ch == '\\' ? '/' : ch;
    EXPECT_TRUE(Exists(disk.Part(), slashed));
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      NTFS_FRS* f = nullptr;
      NTFS_ATTRIBUTE* a = nullptr;
      ASSERT_EQ(v.GetFrsAttribute(record, ATTR_FILE_NAME, 0, nullptr, &f, &a), KV_OK);
      uint32_t length = 0;
      const uint8_t* value = a->GetResidentValue(&length);
      withEntry(v, [&](NTFS_INDEX*, uint8_t* entry) {
        // The first 64 bytes of a file name attribute are what comes before the name: parent
        // reference, times, sizes and flags. Both fields damaged above lie within them, and the
        // entry must hold the same bytes as the file's own attribute.
        EXPECT_EQ(std::memcmp(entry + IE_HEADER, value, 64), 0);
      });
      v.ReleaseFrsAttribute(&f, &a);
    });
  }
}

// ---- Cross-links -----------------------------------------------------------------------------------

// b.bin and c.bin each take a.bin's first cluster in place of their own first one.
class NtfsCrossLink : public NtfsRepair {
 protected:
  void SetUp() override {
    NtfsDisk& disk = Fresh(Base());
    // Hashed before any sharing, so these are the contents as the files were made. b.bin and c.bin
    // lose their first cluster in Share() and no longer match them.
    before_ = Hashes(disk, kFiles);
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      a_ = RecordOf(v, "a.bin");
      b_ = RecordOf(v, "b.bin");
      c_ = RecordOf(v, "c.bin");
      d_ = RecordOf(v, "d.bin");
      shared_ = DataRuns(v, a_).front().first;
      mirror_ = DataRuns(v, FRS_MFTMIRR).front().first;
    });
    // The tests expect the files of a link in the order of their record numbers and write that
    // order down as a, b, c. These lines stop the test if the fixture ever numbers the files
    // otherwise.
    ASSERT_LT(a_, b_);
    ASSERT_LT(b_, c_);
  }
  // Gives `record` the cluster `lcn` in place of its first one.
  void Share(uint32_t record, uint32_t lcn) {
    // The runs are read before the edit, because the cluster given up has to be known afterwards.
    // Share works on the current copy of Base() and does not restore it, so calls add up: one for
    // b.bin and one for c.bin make a link of three files.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    WithVolume(Base(), [&](NTFS_VOLUME& v) { runs = DataRuns(v, record); });
    std::string list = std::to_string(lcn) + ":1";
    // The rest of the first run keeps its place, so the file's cluster count and sizes stay valid.
    // A run of 8 clusters at 200 that takes cluster 100 becomes "100:1,201:7". A first run of one
    // cluster is replaced entirely.
    if (runs.front().second > 1)
      list += "," + std::to_string(runs.front().first + 1) + ":" + std::to_string(runs.front().second - 1);
    for (size_t i = 1; i < runs.size(); ++i)
      list += "," + std::to_string(runs[i].first) + ":" + std::to_string(runs[i].second);
    Base().Edit("runs", std::to_string(record) + " 80 " + list);
    // The cluster given up is free: the volume's one fault is the sharing.
    WithVolume(Base(), [&](NTFS_VOLUME& v) {
      v.volumeBitmap_->Clear(runs.front().first);
      ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
    });
  }
  // The error for `record` as the check prepares it.
  static std::unique_ptr<NTFS_CROSSLINK_ERROR> Prepared(NTFS_VOLUME& v, uint32_t record) {
    // Prepare() finds the other files of the link and fills the error's params and runs. The error
    // keeps the pointer to the volume, so it must be used up within the WithVolume call that made
    // it.
    auto e = std::make_unique<NTFS_CROSSLINK_ERROR>(501, SEVERITY_ERROR, 1, &v, record, ATTR_DATA);
    EXPECT_EQ(e->Prepare(), KV_OK);
    return e;
  }
  // The files an error lists, as name and record number. Items of another type in the list, such
  // as a bare number, are skipped, and a missing text becomes an empty name.
  static std::vector<std::pair<std::u16string, uint32_t>> Listed(const KVERROR& e) {
    std::vector<std::pair<std::u16string, uint32_t>> out;
    KVLIST& params = const_cast<KVLIST&>(e.params);
    for (uint32_t i = 0; i < params.Count(); ++i) {
      auto* item = dynamic_cast<KVLISTSTRZULONG*>(params.GetAt(i));
      if (item == nullptr) continue;
      out.emplace_back(item->Text() != nullptr ? item->Text() : u"", item->value);
    }
    return out;
  }

  // Read by the cases of the tests' tables.
 public:
  std::map<std::string, std::string> before_;
  // The four letters are record numbers; shared_ is the first cluster of a.bin and mirror_ that of
  // $MFTMirr. They stay right after another Fresh(Base()), which brings back the same image.
  uint32_t a_ = 0, b_ = 0, c_ = 0, d_ = 0, shared_ = 0, mirror_ = 0;
};

TEST_F(NtfsCrossLink, TheErrorNamesEveryFileInRecordOrder) {
  Share(b_, shared_);
  Share(c_, shared_);
  ASSERT_FALSE(ResizeFindings(Base().Part()).empty()) << "the cross-link shows";
  WithVolume(Base(), [&](NTFS_VOLUME& v) {
    // The error is prepared for b.bin alone; a.bin, which was never edited, and c.bin have to be
    // found from the shared cluster.
    auto e = Prepared(v, b_);
    EXPECT_EQ(Listed(*e), (std::vector<std::pair<std::u16string, uint32_t>>{
                              {u"a.bin", a_}, {u"b.bin", b_}, {u"c.bin", c_}}));
    ASSERT_NE(e->runs, nullptr);
    // Only the one cluster in common may be listed, not the whole runs of the files that hold it.
    for (const NTFS_RUN* r = e->runs->Head(); r != nullptr; r = r->next) {
      EXPECT_EQ(r->lcn, shared_);
      EXPECT_EQ(r->length, 1u);
    }
  });
}

TEST_F(NtfsCrossLink, DeletingLeavesEveryRemainingClusterUsed) {
  struct Case {
    const char* name;
    int32_t choice;
    bool keepA;
    std::set<std::string> gone;
  } cases[] = {
      {"delete every file", NTFS_FIX_DELETE_ALL, false, {"a.bin", "b.bin", "c.bin"}},
      {"keep a.bin", NTFS_FIX_KEEP_ONE, true, {"b.bin", "c.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has called SetUp once already. The call here gives the second case a fresh volume,
    // since the first one deletes the files.
    SetUp();
    Share(b_, shared_);
    Share(c_, shared_);
    WithVolume(Base(), [&](NTFS_VOLUME& v) {
      auto e = Prepared(v, c_);
      KVERRFIX fix(c.choice);
      // The choice to keep one file carries that file's record number as its parameter.
      if (c.keepA) fix.params.Insert(new KVLISTULONG(a_));
      EXPECT_EQ(e->Fix(&fix), KV_OK);
      EXPECT_EQ(e->fixed, 1u);
    });
    std::set<std::string> named = c.gone;
    named.insert("b.bin");
    named.insert("c.bin");
    // This is where the shared cluster is checked: if deleting b.bin and c.bin cleared its bit
    // while a.bin is kept, ntfsresize would report a cluster in use that the bitmap calls free.
    ExpectRepaired(Base(), before_, named);
    const std::string part = Base().Part();
    for (const std::string& name : c.gone) EXPECT_FALSE(Exists(part, name)) << name;
    if (c.keepA) {
      EXPECT_EQ(CatSha(part, "a.bin"), before_.at("a.bin"));
    }
  }
}

TEST_F(NtfsCrossLink, AKeepChoiceMustNameAListedFile) {
  Share(b_, shared_);
  // Taken after the sharing, so it is the damaged volume that must stay as it is when the choice
  // is refused.
  const std::string image = kvtest::ContentDigest(Base().image());
  for (const bool names : {false, true}) {
    SCOPED_TRACE(names ? "a file not in the link" : "no file");
    WithVolume(Base(), [&](NTFS_VOLUME& v) {
      auto e = Prepared(v, b_);
      KVERRFIX fix(NTFS_FIX_KEEP_ONE);
      if (names) fix.params.Insert(new KVLISTULONG(d_));
      EXPECT_EQ(e->Fix(&fix), 4u);
      EXPECT_EQ(e->fixed, 0u);
    });
    EXPECT_EQ(kvtest::ContentDigest(Base().image()), image);
  }
}

TEST_F(NtfsCrossLink, ASystemFileInTheLinkIsNeverDeleted) {
  // b.bin takes the first cluster of $MFTMirr, so the link holds one system file and one ordinary
  // file. Asked to delete every file, the repair still answers KV_OK and removes b.bin alone.
  Share(b_, mirror_);
  WithVolume(Base(), [&](NTFS_VOLUME& v) {
    auto e = Prepared(v, b_);
    EXPECT_EQ(Listed(*e), (std::vector<std::pair<std::u16string, uint32_t>>{
                              {u"$MFTMirr", FRS_MFTMIRR}, {u"b.bin", b_}}));
    KVERRFIX fix(NTFS_FIX_DELETE_ALL);
    EXPECT_EQ(e->Fix(&fix), KV_OK);
  });
  ExpectRepaired(Base(), before_, {"b.bin"});
  EXPECT_FALSE(Exists(Base().Part(), "b.bin"));
  // Deleting b.bin frees its clusters, but this one still belongs to $MFTMirr and must stay marked
  // used.
  WithVolume(Base(), [&](NTFS_VOLUME& v) { EXPECT_TRUE(v.volumeBitmap_->IsSet(mirror_)); });
}

TEST_F(NtfsRepair, ProtectedRecordsDoNotDependOnTheVersionByte) {
  kvtest::TempDir dir;
  NtfsDisk own(dir, "own", uint64_t{20} << 20, NtfsDisk::FormattedByEngine{});
  struct Case {
    const char* name;
    bool converted;       // the 3.0 fixture ($Extend present), else our own 1.x format
    int version;          // written over the loaded major version; -1 keeps it
    uint32_t lastProtected;
  } cases[] = {
      {"version 1", false, -1, 23},
      {"version 3", true, -1, 27},
      {"3.x volume claiming version 1", true, 1, 26},
      {"3.x volume with a damaged version", true, 9, 26},
      {"1.x volume with a damaged version", false, 9, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NtfsDisk& disk = c.converted ? Fresh(Base()) : own;
    WithVolume(disk, [&](NTFS_VOLUME& v) {
      // Changes the loaded copy only and is never written, so the image keeps its real version and
      // the cases do not influence each other.
      if (c.version >= 0) v.volumeInformation_[VOLINFO_MAJOR] = static_cast<uint8_t>(c.version);
      // Checks both sides of the limit: records 0 to lastProtected are protected, and those above
      // it up to 40 are not.
      for (uint32_t n = 0; n <= 40; ++n) EXPECT_EQ(v.IsProtectedRecord(n), n <= c.lastProtected) << n;
    });
  }
  // Choice 2 on a version 1 volume with records up to 23 listed deletes none of them.
  const std::string image = kvtest::ContentDigest(own.image());
  WithVolume(own, [&](NTFS_VOLUME& v) {
    NTFS_CROSSLINK_ERROR e(501, SEVERITY_ERROR, 1, &v, 2, ATTR_DATA);
    // The list is filled by hand instead of by Prepare(), so that no real cross-link is needed. 23
    // is the last protected record of this volume by the table above; with nothing left to delete
    // the fix succeeds and the image stays the same.
    for (uint32_t n : {0u, 2u, 5u, 16u, 23u}) {
      auto* item = new KVLISTSTRZULONG;
      ASSERT_EQ(item->Set(n, u"x"), KV_OK);
      e.params.Insert(item);
    }
    KVERRFIX fix(NTFS_FIX_DELETE_ALL);
    EXPECT_EQ(e.Fix(&fix), KV_OK);
  });
  EXPECT_EQ(kvtest::ContentDigest(own.image()), image);
}

// ---- The lock ----------------------------------------------------------------------------------------

TEST_F(NtfsRepair, TheLockIsLeftAsItWasFound) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked before" : "not locked before");
    NtfsDisk& disk = Fresh(Base());
    const uint32_t first = Lose(disk, 2);
    // The engine and the volume are set up by hand here, because WithVolume hands out a volume
    // that is already locked and the unlocked case could not be tested with it.
    auto engine = kvtest::ImageEngineSession(disk.image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
    ASSERT_NE(p, nullptr);
    {
      NTFS_VOLUME v(p);
      if (locked) {
        ASSERT_EQ(v.Lock(), KV_OK);
      }
      ASSERT_EQ(v.LoadVolume(0, false, false), KV_OK);
      EXPECT_EQ(v.FixLostClusters(first, first + 1, NTFS_FIX_FREE_LOST), KV_OK);
      // The lock shows in two places, the flag of the partition record and the volume's own view,
      // and both must be as they were before the repair.
      EXPECT_EQ((p->flags & PART_LOCKED) != 0, locked);
      EXPECT_EQ(v.IsLocked(), locked);
      if (locked) v.Unlock(0);
    }
    // Ends this engine session before WithVolume opens its own on the same image. The volume
    // object is already gone by then, as the block above closes first.
    engine.reset();
    WithVolume(disk, [&](NTFS_VOLUME& v) { EXPECT_TRUE(v.volumeBitmap_->IsClear(first)); });
  }
}

// ---- The error objects ----------------------------------------------------------------------------

TEST_F(NtfsRepair, ErrorObjectsTakeTheirChoicesOnceAndOnlyTheirs) {
  NtfsDisk& disk = Fresh(Base());
  const uint32_t first = Lose(disk, 2);
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_VOLUME* v = &session.volume();
  STATE_MAP map;
  ASSERT_EQ(map.Allocate(static_cast<uint32_t>(v->totalClusters_)), KV_OK);
  const uint32_t a = RecordOf(*v, "a.bin");
  // Declared after the session and the map, so the errors are destroyed before the volume and the
  // map they point to.
  std::vector<std::unique_ptr<NTFS_ERROR>> errors;
  errors.emplace_back(new NTFS_GENERAL_ERROR(1630, SEVERITY_ERROR, 1, v, a));
  errors.emplace_back(new NTFS_BAD_INDEXINFO_ERROR(1604, SEVERITY_ERROR, 1, v, FRS_ROOT, a));
  errors.emplace_back(new NTFS_VOLBITMAP_ERROR(1534, SEVERITY_ERROR, 1, v, &map, a));
  errors.emplace_back(new NTFS_LOSTCLUSTER_ERROR(1609, SEVERITY_ERROR, 1, v, first, first + 1));
  errors.emplace_back(new NTFS_CROSSLINK_ERROR(501, SEVERITY_ERROR, 1, v, a, ATTR_DATA));
  struct Expect {
    // Row i belongs to errors[i]. For the two Add calls 0 means that the parameter was taken and 4
    // that this class does not accept it.
    KVRET prepare, addParam, addPair;
    int32_t wrongChoice, rightChoice;
  } expect[] = {
      {0, 0, 0, NTFS_FIX_FREE_LOST, NTFS_FIX_REPAIR},
      {4, 4, 0, NTFS_FIX_DELETE_ALL, NTFS_FIX_REPAIR},
      {0, 4, 4, NTFS_FIX_SAVE_LOST, NTFS_FIX_REPAIR},
      {4, 4, 0, NTFS_FIX_REPAIR, NTFS_FIX_SAVE_LOST},
      {0, 4, 4, NTFS_FIX_REPAIR, NTFS_FIX_DELETE_ALL},
  };
  platform::Disk* d = platform::DiskDriver::Instance().Unit(0);
  for (size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE("class " + std::to_string(i));
    NTFS_ERROR& e = *errors[i];
    EXPECT_EQ(e.Prepare(), expect[i].prepare);
    const uint32_t params = e.params.Count();
    EXPECT_EQ(e.AddParam(a), expect[i].addParam);
    EXPECT_EQ(e.AddParamPair(a, ATTR_DATA), expect[i].addPair);
    // A parameter that is taken adds one item and a pair adds two; a refused one adds nothing. The
    // first class takes both and grows by 3, the second takes only the pair and grows by 2, the
    // third stays as it is.
    EXPECT_EQ(e.params.Count(), params + (expect[i].addParam == 0 ? 1 : 0) +
                                    (expect[i].addPair == 0 ? 2 : 0));
    KVERRFIX wrong(expect[i].wrongChoice);
    // Emptied right before the fix, so whatever the log holds afterwards was written by the fix. A
    // choice that belongs to another class must return 1 and write nothing.
    d->ClearLogs();
    EXPECT_EQ(e.Fix(&wrong), 1);
    EXPECT_EQ(e.fixed, 0u);
    EXPECT_TRUE(d->WriteLog().empty());
  }
  // The lost clusters saved once: a second Fix acts no more.
  KVERRFIX save(NTFS_FIX_SAVE_LOST);
  ASSERT_EQ(errors[3]->Fix(&save), KV_OK);
  EXPECT_EQ(errors[3]->fixed, 1u);
  d->ClearLogs();
  // A repeated fix reports success again, but must not save the clusters a second time. That would
  // have made FILE0001.KVE, since FILE0000.KVE is taken.
  EXPECT_EQ(errors[3]->Fix(&save), KV_OK);
  EXPECT_TRUE(d->WriteLog().empty());
  uint32_t r = 0, dir = 0;
  EXPECT_EQ(v->ResolvePath("FILE0001.KVE", &r, &dir), ERR_NTFS_FILE_NOT_FOUND);
  // A general finding of another code has no repair.
  NTFS_GENERAL_ERROR other(1602, SEVERITY_ERROR, 1, v, a);
  KVERRFIX repair(NTFS_FIX_REPAIR);
  EXPECT_EQ(other.Fix(&repair), 1);
}

// ---- Finding an entry by name ----------------------------------------------------------------------

TEST(NtfsFindIndexEntryByName, WalksKeyedEntriesOnlyAndNeverPastTheirEnd) {
  // A node: entries at 16; each entry with its name "B", "C" or a damaged one.
  auto entry = [](std::vector<uint8_t>& node, const std::u16string& name, uint16_t flags,
                  uint16_t length, uint8_t claimedChars) {
    // The offset is returned and not a pointer, because adding the next entry resizes the vector
    // and may move its bytes.
    const size_t at = node.size();
    node.resize(at + length);
    uint8_t* e = node.data() + at;
    NtfsPut16(e + IE_LENGTH, length);
    NtfsPut16(e + IE_KEY_LENGTH, static_cast<uint16_t>(FILENAME_HEADER + 2 * name.size()));
    NtfsPut16(e + IE_FLAGS, flags);
    // The length a reader sees is set apart from the characters really stored, so an entry can
    // claim a name that runs past its own end.
    e[IE_NAME_LENGTH] = claimedChars;
    // Stops at the entry's end, so a name too long for its entry is cut off and does not write
    // past the bytes just added.
    for (size_t i = 0; i < name.size() && IE_NAME + 2 * i + 1 < length; ++i)
      NtfsPut16(e + IE_NAME + 2 * i, name[i]);
    return at;
  };
  struct Case {
    const char* name;
    // The wanted names are in lower case where the entries hold upper case: "c" must find "C", so
    // the search has to ignore case.
    std::u16string wanted;
    KVRET code;
    int found;   // index of the entry, -1 none
  } cases[] = {
      {"a keyed entry", u"c", 0, 1},
      {"the last entry's stale key is not read", u"z", 0, -1},
      {"a name longer than its entry is skipped", u"LONGNAME", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> node(16);
    std::vector<size_t> at;
    at.push_back(entry(node, u"B", 0, 88, 1));
    at.push_back(entry(node, u"C", 0, 88, 1));
    // Claims 200 characters in an 88-byte entry.
    at.push_back(entry(node, u"LONGNAME", 0, 88, 200));
    // An end entry whose bytes still hold an old key "Z".
    at.push_back(entry(node, u"Z", IE_FLAG_LAST, 88, 1));
    const uint8_t* out = nullptr;
    EXPECT_EQ(FindIndexEntryByName(static_cast<uint32_t>(node.size()), node.data(),
                                   node.data() + 16, static_cast<uint32_t>(c.wanted.size()),
                                   c.wanted.data(), &out),
              c.code);
    // Entries start at 16 and are 88 bytes long, so index 1, the entry "C", is at 16 + 88 = 104.
    // When nothing matches, the call still returns 0 and leaves the pointer null.
    EXPECT_EQ(out, c.found < 0 ? nullptr : node.data() + at[c.found]);
  }
  // Entries running past the used length.
  std::vector<uint8_t> node(16);
  entry(node, u"B", 0, 88, 1);
  const uint8_t* out = nullptr;
  // The one entry ends at 16 + 88 = 104, but the used length given is 60. The entry bears the
  // wanted name, and yet the answer must be the error: an entry that runs past the used length is
  // no match.
  EXPECT_EQ(FindIndexEntryByName(60, node.data(), node.data() + 16, 1, u"b", &out),
            ERR_NTFS_ENTRY_TOO_LONG);
  EXPECT_EQ(out, nullptr);
}

// ---- Interruptions ---------------------------------------------------------------------------------

// The partition of the image after the first `n` sectors of the log, in a file of its own.
class PartitionReplay {
 public:
  PartitionReplay(const std::string& from, const std::string& to) : path_(to) {
    EXPECT_TRUE(kvtest::CopySparse(from, to)) << from;
    fd_ = ::open(to.c_str(), O_WRONLY);
    EXPECT_GE(fd_, 0);
  }
  ~PartitionReplay() { ::close(fd_); }
  // Each call adds one sector to the file, so the log has to be played in order from its first
  // sector. Sectors are numbered from the start of the disk and the file starts at the partition:
  // kStart + 8 goes to byte 4096. The range checks also fail a repair that writes outside its
  // partition.
  void Write(const platform::WrittenSector& w, uint32_t sectors) {
    ASSERT_EQ(w.data.size(), 512u);
    ASSERT_GE(w.lba, kStart);
    ASSERT_LT(w.lba, uint64_t{kStart} + sectors);
    ASSERT_EQ(::pwrite(fd_, w.data.data(), 512, static_cast<off_t>((w.lba - kStart) * 512)), 512);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(NtfsCrossLink, NoInterruptionOfARepairShowsANewFault) {
  struct Case {
    const char* name;
    // The number is handed on to `repair`, and its meaning depends on the case: the first lost
    // cluster or the record of the damaged file. The cross-link cases leave `corrupt` null,
    // because Share() opens sessions of its own and cannot run inside one.
    std::function<void(NtfsCrossLink&, NTFS_VOLUME&, uint32_t*)> corrupt;   // fills a number
    std::function<KVRET(NtfsCrossLink&, NTFS_VOLUME&, uint32_t)> repair;
    bool freesOwnedClusters;   // deletes files: clusters may stay marked used
    bool movesEntries;         // adds or removes a directory entry
  };
  const auto lose = [](NtfsCrossLink&, NTFS_VOLUME& v, uint32_t* n) {
    *n = FreeRun(v, 5);
    MakeLost(v, *n, 5);
  };
  const auto lost = [](uint32_t choice) {
    // `choice` is captured by value, since the returned function is called long after lost() has
    // ended. Five clusters were lost, so the inclusive end is n + 4.
    return [choice](NtfsCrossLink&, NTFS_VOLUME& v, uint32_t n) {
      return v.FixLostClusters(n, n + 4, choice);
    };
  };
  const Case cases[] = {
      {"lost clusters freed", lose, lost(NTFS_FIX_FREE_LOST), false, false},
      {"lost clusters saved", lose, lost(NTFS_FIX_SAVE_LOST), false, true},
      {"bitmap",
       [](NtfsCrossLink& t, NTFS_VOLUME& v, uint32_t* n) {
         *n = t.b_;
         for (const auto& [lcn, length] : DataRuns(v, t.b_)) v.volumeBitmap_->ClearRange(lcn, length);
         ASSERT_EQ(v.WriteVolumeBitmap(), KV_OK);
       },
       [](NtfsCrossLink&, NTFS_VOLUME& v, uint32_t n) { return v.FixBadVolumeBitmap(n, nullptr); },
       false, false},
      {"file length",
       [](NtfsCrossLink& t, NTFS_VOLUME& v, uint32_t* n) {
         *n = t.d_;
         PokeRecord(v, t.d_, DataAttributeOffset(v, t.d_) + ATTR_ALLOCATED_SIZE, Le64(5000));
       },
       [](NtfsCrossLink&, NTFS_VOLUME& v, uint32_t n) { return v.FixBadFileLength(n, ATTR_DATA); },
       false, false},
      {"index information",
       [](NtfsCrossLink& t, NTFS_VOLUME& v, uint32_t* n) {
         *n = t.c_;
         NTFS_FRS* root = nullptr;
         NTFS_INDEX* index = nullptr;
         ASSERT_EQ(v.GetFrs(FRS_ROOT, FRS_MODE_READ_IN_USE, &root), KV_OK);
         ASSERT_EQ(NTFS_INDEX::Create(root, NI_MODE_OPEN, &index), KV_OK);
         uint8_t* entry = nullptr;
         ASSERT_EQ(index->Find(5, u"c.bin", &entry), KV_OK);
         ASSERT_NE(entry, nullptr);
         NtfsPut64(entry + IE_HEADER + FILENAME_DATA, 1);
         // Writes the index block, so this case relies on c.bin's entry lying in a block and not
         // in the root's own record.
         ASSERT_EQ(index->WriteBlock(), KV_OK);
         NTFS_INDEX::Destroy(&index);
         v.ReleaseFrs(&root);
       },
       [](NtfsCrossLink&, NTFS_VOLUME& v, uint32_t n) { return v.FixBadIndexInfo(n); }, false,
       false},
      {"cross-link, every file deleted", nullptr,
       [](NtfsCrossLink& t, NTFS_VOLUME& v, uint32_t) {
         auto e = Prepared(v, t.b_);
         KVERRFIX fix(NTFS_FIX_DELETE_ALL);
         return e->Fix(&fix);
       },
       true, true},
      {"cross-link, one file kept", nullptr,
       [](NtfsCrossLink& t, NTFS_VOLUME& v, uint32_t) {
         auto e = Prepared(v, t.b_);
         KVERRFIX fix(NTFS_FIX_KEEP_ONE);
         // Keeps b.bin, one of the files that were given the foreign cluster, and not a.bin, to
         // which it belonged at first.
         fix.params.Insert(new KVLISTULONG(t.b_));
         return e->Fix(&fix);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtfsDisk& disk = Fresh(Base());
    uint32_t number = 0;
    if (c.corrupt) {
      WithVolume(disk, [&](NTFS_VOLUME& v) { c.corrupt(*this, v, &number); });
    } else {
      Share(b_, shared_);
      Share(c_, shared_);
    }
    // The damaged partition is copied out before the repair, both as the starting point of the
    // replay and for the list of faults it has already.
    const std::string before = disk.Part(kStart, *dir_ / "before.vol");
    const std::set<std::string> faults = ResizeFindings(before);
    std::vector<platform::WrittenSector> log;
    {
      NtfsSession session(disk.image());
      ASSERT_EQ(session.Load(), KV_OK);
      platform::Disk* d = platform::DiskDriver::Instance().Unit(0);
      // Cleared after loading, so that the log starts with the first sector the repair writes.
      d->ClearLogs();
      ASSERT_EQ(c.repair(*this, session.volume(), number), KV_OK);
      log = d->WriteLog();
    }
    // An empty log would leave only the state before the repair to look at, and the test would say
    // nothing about interruptions.
    ASSERT_FALSE(log.empty());
    PartitionReplay replay(before, *dir_ / "replay.vol");
    // State n holds the first n sectors of the log. Three sectors give four states, from 0, the
    // untouched copy, to 3, the finished repair.
    for (size_t n = 0; n <= log.size(); ++n) {
      if (n > 0) replay.Write(log[n - 1], disk.sectors());
      const std::set<std::string> now = ResizeFindings(replay.path());
      // Adding or removing a directory entry moves the entries after it: the index block is
      // written whole under a new update sequence number, so that a torn block is refused by
      // every reader instead of being misread.
      bool torn = false;
      for (const std::string& line : now)
        torn = torn || line.find("Incomplete multi-sector transfer: magic: 0x58444e49") !=
                           std::string::npos;
      for (const std::string& line : now) {
        // A fault the volume had before the repair may stay until the repair is through; only new
        // ones count.
        if (faults.count(line) != 0) continue;
        // Freeing a file's clusters takes two writes; the record goes first, so that an
        // interruption leaves clusters marked used that no record owns, never the reverse.
        const bool lost = line.find("extra cluster in $Bitmap") != std::string::npos;
        // A message about an unreadable block is excused only while the torn index block itself is
        // reported, so the same words with another cause still fail.
        const bool refused = torn && (line.find("multi-sector") != std::string::npos ||
                                      line.find("as NTFS failed") != std::string::npos);
        EXPECT_TRUE((c.freesOwnedClusters && lost) || (c.movesEntries && refused))
            << "after " << n << " of " << log.size() << " sectors: " << line;
      }
    }
    // With the whole log played, the faults from before must be gone as well, not just free of
    // additions.
    EXPECT_TRUE(ResizeFindings(replay.path()).empty());
  }
}

// ---- Through the check -------------------------------------------------------------------------

const std::string kCorrupt = std::string(KV_SOURCE_DIR) + "/tests/tools/ntfs_corrupt.py";

// One check of the partition through enInfoCheck, its fix offers answered from a script.
struct CheckRun {
  KVRET result = 0;
  std::vector<std::string> lines;   // the error-related bridge calls
};
CheckRun CheckWith(const NtfsDisk& disk, const std::vector<kvtest::ScriptAnswer>& answers) {
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  EXPECT_NE(p, nullptr);
  kvtest::ScriptBridge bridge;
  // An offer without a scripted answer is left unfixed, so a run with no answers only reports. The
  // test below uses such runs for the clean volume and for the check after the repair.
  bridge.SetDefaultAnswer(KVFIX_NONE);
  for (const kvtest::ScriptAnswer& a : answers) {
    // The value goes with the answer as its parameter, here the record number of the file to keep.
    if (a.value) bridge.AnswerFix(a.code, *a.value);
    else bridge.Answer(a.code);
  }
  CheckRun run;
  {
    // The bridge is declared outside this block, so it outlives its installation and its lines can
    // still be read after the check.
    ScopedUiBridge install(&bridge);
    CHECK_ANSWER answer{};
    run.result = p != nullptr ? enInfoCheck(p, &answer) : ERR_BAD_ARGUMENT;
  }
  run.lines = bridge.ErrorLines();
  return run;
}

TEST_F(NtfsRepair, EachFindingIsFixedThroughTheCheck) {
  // The lines an undamaged volume gives are the measure: after each repair a second check must
  // give exactly these.
  const CheckRun clean = CheckWith(Fresh(Base()), {});
  ASSERT_EQ(clean.result, KV_OK);
  struct Case {
    const char* name;
    const char* damage;         // ntfs_corrupt.py subcommand and its arguments after VOLUME
    KVRET code;                 // the finding offered
    int32_t choice;
    const char* keep;           // choice 4: the file kept
    std::set<std::string> named;   // files the finding names (not compared)
    std::set<std::string> gone;
  } cases[] = {
      {"bitmap bit cleared under a file", "bitmap-clear a.bin", 1534, NTFS_FIX_REPAIR, nullptr, {}, {}},
      {"lost clusters freed", "lost 4", 1609, NTFS_FIX_FREE_LOST, nullptr, {}, {}},
      {"lost clusters saved", "lost 4", 1609, NTFS_FIX_SAVE_LOST, nullptr, {}, {}},
      {"allocated size 5000", "alloc-size d.bin 5000", 1630, NTFS_FIX_REPAIR, nullptr, {}, {}},
      {"stale index key", "stale-key c.bin", 1604, NTFS_FIX_REPAIR, nullptr, {}, {}},
      {"shared clusters, every file deleted", "share a.bin b.bin", 501, NTFS_FIX_DELETE_ALL,
       nullptr, {"a.bin", "b.bin"}, {"a.bin", "b.bin"}},
      {"shared clusters, one file kept", "share a.bin b.bin", 501, NTFS_FIX_KEEP_ONE, "a.bin",
       {"b.bin"}, {"b.bin"}},
      {"a system file in a cross-link", "share 1 b.bin", 501, NTFS_FIX_DELETE_ALL, nullptr,
       {"b.bin"}, {"b.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtfsDisk& disk = Fresh(Base());
    const auto before = Hashes(disk, kFiles);
    const std::string part = disk.Part();
    const std::string damage = c.damage;
    // The script wants the volume between the subcommand and its arguments, so the text is split
    // at its first space: "alloc-size d.bin 5000" becomes alloc-size, the volume, then d.bin 5000.
    const size_t space = damage.find(' ');
    const std::string said = Sh(ntfstest::Python() + Q(kCorrupt) + " " + damage.substr(0, space) + " " +
                                Q(part) + " " + damage.substr(space + 1));
    // The script has changed the partition's own file; this puts it back into the disk image,
    // which the check reads.
    disk.PutPart(part);
    const std::string lostSha = [&] {
      if (c.code != 1609) return std::string();
      // The script chooses the clusters and prints the first one. "lost 4" makes four of them, so
      // 4 * 4096 / 512 = 32 sectors are hashed, before the repair gives them a name.
      const uint32_t first = static_cast<uint32_t>(std::stoul(Field(said, "first=")));
      return kvtest::SectorsSha256(part, uint64_t{first} * kCluster / 512, 4 * kCluster / 512);
    }();
    std::optional<uint32_t> pick;
    if (c.keep != nullptr) WithVolume(disk, [&](NTFS_VOLUME& v) { pick = RecordOf(v, c.keep); });
    const CheckRun fixing = CheckWith(disk, {kvtest::ScriptAnswer{c.choice, pick}});
    // The space at the end keeps a code from matching a longer one that begins with the same
    // digits.
    const std::string offered = "askfix " + std::to_string(c.code) + " ";
    bool asked = false, fixed = false;
    for (const std::string& line : fixing.lines) {
      asked = asked || line.rfind(offered, 0) == 0;
      fixed = fixed || line == "fixresult " + std::to_string(c.code) + " fixed=1";
    }
    EXPECT_TRUE(asked && fixed) << testing::PrintToString(fixing.lines);
    const CheckRun after = CheckWith(disk, {});
    EXPECT_EQ(after.result, KV_OK);
    // Equal lines mean that the finding is gone and that the repair has brought no other.
    EXPECT_EQ(after.lines, clean.lines);
    ExpectRepaired(disk, before, c.named);
    const std::string now = disk.Part();
    for (const std::string& name : c.gone) EXPECT_FALSE(Exists(now, name)) << name;
    if (!lostSha.empty() && c.choice == NTFS_FIX_SAVE_LOST) {
      EXPECT_EQ(CatSha(now, "FILE0000.KVE"), lostSha);
    }
  }
}

}  // namespace

}  // namespace ntfs_repair_test
