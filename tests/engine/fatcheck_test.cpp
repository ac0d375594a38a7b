// The FAT checker (FatCheckVolume) and the FAT volume check (FAT_VOLUME::Check) on volumes made by
// mkfs.fat and mtools: boot-sector limits, 12-bit unpacking, the error list and its limit,
// the callback walk in both modes with its paths and write-back, the walk's fixed frames and
// path buffer, and the volume check's lock rule, preference, cancel and its answer when it
// gates a change.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/fat/fatcheck.h"
#include "engine/fat/fatea.h"
#include "engine/fatfile_fixture.h"
#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "platform/disk_backend.h"
#include "support/engine_fixture.h"
#include "support/script_bridge.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fatcheck_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::MkfsCase;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;

// With 512-byte sectors, -s 4 gives clusters of 2 KB here and -s 1 below gives 512 bytes, so in
// the FAT16 tests one sector of file data is one cluster. The offsets written into the tests (root
// at sector 28 or 127) depend on these options and must change with them.
const MkfsCase kFat12 = {"fat12", "-F 12 -s 4", VolumeSectors(1), FAT_TYPE_12};
const MkfsCase kFat16 = {"fat16", "-F 16 -s 1 -r 64", VolumeSectors(1), FAT_TYPE_16};

// The engine on the image, the record, and (when asked) a FAT volume attached to it.
class Session {
 public:
  // Opens the image, starts the engine on it as its one disk, then looks up the record of the test
  // partition. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor.
  explicit Session(const std::string& image) {
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    engine_ = std::make_unique<kvtest::EngineSession>(kvtest::OneDisk(std::make_unique<platform::Disk>(
        std::move(backend), platform::DiskGeometry{0, fatfixture::kHeads, fatfixture::kSpt})));
    KVDISK* disk = GetDiskByIndex(0);
    // Free space has records in this list too, so a matching start sector is not enough and
    // FS_FREE is ruled out.
    for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
      if (p->firstSector == fatfixture::kStart && p->fsClass != FS_FREE) record_ = p;
    EXPECT_NE(record_, nullptr);
    if (record_ != nullptr) {
      EXPECT_EQ(SetPartitionLetter(record_, 'G'), KV_OK);
    }
  }
  // The volume is built on a record found through the engine, so it goes before the engine does.
  ~Session() {
    volume_.reset();
    engine_.reset();
  }
  KVPARTITION* record() const { return record_; }
  // Attaches the volume on first use and returns the same object afterwards, so a lock taken
  // through one call still holds at the next. Tests that need just the record never attach one.
  FAT_VOLUME& Volume() {
    if (!volume_) volume_ = std::make_unique<FAT_VOLUME>(record_);
    return *volume_;
  }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
  std::unique_ptr<FAT_VOLUME> volume_;
};

// Tests that damage a volume follow one order: Make, session_.reset(), patch the image file, then
// a new Session, so that the engine starts from the changed bytes. dir_ is declared first and is
// therefore destroyed last, after the disk and session that use it.
class FatCheckTest : public ::testing::Test {
 protected:
  // A volume with the fill run on it by mtools ("mmd ::/A", ...), placed on the disk.
  void Make(const MkfsCase& c, const std::vector<std::string>& fill = {}) {
    disk_ = std::make_unique<FatDisk>(dir_, c);
    for (const std::string& command : fill) {
      // "mmd ::/A" is split into the tool "mmd" and " ::/A"; the space stays with the arguments so
      // they can be appended directly. A command must contain a space, or substr throws.
      const size_t space = command.find(' ');
      Sh(disk_->Mtools(command.substr(0, space)) + command.substr(space));
    }
    disk_->Place();
    session_ = std::make_unique<Session>(disk_->image());
  }
  // Closes the engine while the disk and its directory still exist. The boot-sector test also
  // calls this by hand between cases; a second reset does nothing.
  void TearDown() override { session_.reset(); }
  KVPARTITION* Record() { return session_->record(); }

  // Runs the checker on a zeroed FAT_CHECK and frees its buffers whatever the result, so runs can
  // follow each other in one test. The statistics stay in stats_ for the test to read.
  KVRET RunChecker(uint32_t flags = 0, FAT_CHECK_CALLBACK callback = nullptr) {
    FAT_CHECK k{};
    KVRET ret = FatCheckVolume(Record(), &k, &stats_, flags, callback);
    FatFreeCheckBuffers(&k);
    return ret;
  }
  // Copies the checker's own list, which starts again with each run: the error-limit test reads
  // thirty entries after one run and a single one after the next.
  std::vector<KVRET> Errors() const {
    std::vector<KVRET> e;
    for (uint32_t i = 0; i < FatCheckErrorCount(); ++i) e.push_back(FatCheckError(i));
    return e;
  }
  // Writes raw bytes at a byte offset of the partition.
  void PatchPartition(uint64_t offset, const std::vector<uint8_t>& bytes) {
    // "r+b" changes bytes in place; a "w" mode would empty the image first.
    FILE* f = std::fopen(disk_->image().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(uint64_t{fatfixture::kStart} * 512 + offset), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // A FAT16 entry in both copies of a volume of one reserved sector and `sectorsPerFat`.
  void SetFat16(uint32_t cluster, uint16_t value, uint32_t sectorsPerFat) {
    // FAT entries are little-endian, so the low byte goes first.
    const std::vector<uint8_t> b = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    // With 63 sectors per FAT, cluster 100 is at byte 512 + 200 = 712 in the first copy and 512 +
    // 63 * 512 + 200 = 32968 in the second. Changing both alike keeps the "FATs are not identical"
    // warning out of tests about other damage.
    PatchPartition(512 + 2 * uint64_t{cluster}, b);
    PatchPartition(512 + uint64_t{sectorsPerFat} * 512 + 2 * uint64_t{cluster}, b);
  }
  // Builds one mmd command for a chain of directories, parents first because mmd needs the parent
  // to exist: Nested(2, "D") gives "mmd ::/D0 ::/D0/D1".
  std::string Nested(uint32_t depth, const std::string& prefix) {
    std::string path = "::", dirs;
    for (uint32_t i = 0; i < depth; ++i) {
      path += "/" + prefix + std::to_string(i);
      dirs += " " + path;
    }
    return "mmd" + dirs;
  }

  kvtest::TempDir dir_;
  std::unique_ptr<FatDisk> disk_;
  std::unique_ptr<Session> session_;
  FAT_CHECK_STATS stats_{};
};

// ---- Pieces ------------------------------------------------------------------------------------

TEST(FatCheckPieces, TwelveBitEntriesUnpackWithTheirMarkersWidened) {
  // Entries 0..3: 0xFF8, 0x003, 0xFF7, 0x123.
  const uint8_t packed[] = {0xF8, 0x3F, 0x00, 0xF7, 0x3F, 0x12};
  uint16_t out[4] = {};
  // Three bytes hold two entries, sharing the middle byte. F8 3F 00 gives F8 with the low nibble F
  // on top, 0xFF8, then the high nibble 3 below 00, 0x003. Values from 0xFF7 up are widened; 0x123
  // stays as it is.
  FatUnpackFat12(out, packed, 4);
  EXPECT_EQ(out[0], 0xFFF8);
  EXPECT_EQ(out[1], 0x003);
  EXPECT_EQ(out[2], 0xFFF7) << "the bad mark becomes FAT16's";
  EXPECT_EQ(out[3], 0x123);
}

TEST(FatCheckPieces, TheShortNameChecksumRotatesAndAdds) {
  const uint8_t name[FAT_NAME83_SIZE] = {'A', 'L', 'O', 'N', 'G', 'F', '~', '1', 'D', 'A', 'T'};
  uint8_t sum = 0;
  // Rotates the 8-bit sum right by one and adds the next character. After 'A' it is 0x41, which
  // rotates to 0xA0; adding 'L' (0x4C) gives 0xEC. The cast drops the carry.
  for (uint8_t c : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  EXPECT_EQ(VfatChecksum(name), sum);
}

// ---- Boot sector -------------------------------------------------------------------------------

struct BootCase {
  const char* name;
  // Counted from the start of the partition, which is also the start of its boot sector.
  uint32_t offset;
  std::vector<uint8_t> bytes;
  KVRET result;
};

TEST_F(FatCheckTest, ABootSectorThatCannotBeWalkedStopsTheCheck) {
  // The offsets are boot-sector fields: 13 sectors per cluster, 16 number of FATs, 19 the 16-bit
  // sector total, 22 sectors per FAT. 128 sectors of 512 bytes make the 64 KB cluster, and a FAT
  // of one sector has room for just 256 16-bit entries.
  const BootCase cases[] = {
      {"clusters of 64 KB", 13, {128}, ERR_FAT_CLUSTER_TOO_LARGE},
      {"more sectors than the partition", 19, {0xFF, 0xFF}, ERR_FAT_TOO_BIG_FOR_PARTITION},
      {"a FAT too small for the clusters", 22, {1, 0}, ERR_FAT_BAD_GEOMETRY},
      {"no sectors per cluster", 13, {0}, ERR_FAT_BAD_GEOMETRY},
      {"a root beyond the end", 16, {255}, ERR_FAT_BAD_GEOMETRY},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh volume, so the damage of one does not reach the next.
    Make(kFat16);
    session_.reset();
    PatchPartition(c.offset, c.bytes);
    session_ = std::make_unique<Session>(disk_->image());
    kvtest::DebugCapture log;
    EXPECT_EQ(RunChecker(), c.result);
    EXPECT_NE(Record()->flags & PART_UNREADABLE, 0u) << "a check that stopped marks the record";
    // Make replaces disk_ before session_, so the old session has to be closed before the next
    // round.
    TearDown();
  }
}

// ---- The error list ----------------------------------------------------------------------------

TEST_F(FatCheckTest, ErrorsAreListedUpToThirtyAndTheThirtiethStopsTheCheck) {
  Make(kFat16);
  // Takes the FAT's length from the "(= N sectors)" part of the fsck output; SetFat16 needs it to
  // find the second copy.
  const uint32_t spf = fatimages::Match(disk_->Fsck().text, R"(\(= (\d+) sectors\))");
  session_.reset();
  // 35 lost clusters, each a chain of its own.
  for (uint32_t c = 100; c < 135; ++c) SetFat16(c, 0xFFFF, spf);
  session_ = std::make_unique<Session>(disk_->image());
  kvtest::DebugCapture log;
  EXPECT_EQ(RunChecker(), ERR_FAT_LOST_CLUSTERS);
  EXPECT_EQ(Errors(), std::vector<KVRET>(FAT_CHECK_MAX_ERRORS, ERR_FAT_LOST_CLUSTERS));
  EXPECT_NE(log.text().find("\nToo many errors -- cannot continue"), std::string::npos);
  // The planted clusters start at 100, so the thirtieth is 129 and 130 is the first that must not
  // appear in the log.
  EXPECT_EQ(log.text().find("\nFound a lost cluster at entry #130"), std::string::npos)
      << "nothing is looked at after the thirtieth";

  // With "stop at the first error" one is enough.
  log.clear();
  EXPECT_EQ(RunChecker(FAT_CHECK_STOP_AT_FIRST), ERR_FAT_LOST_CLUSTERS);
  EXPECT_EQ(Errors(), std::vector<KVRET>{ERR_FAT_LOST_CLUSTERS});
}

TEST_F(FatCheckTest, ACheckThatFindsOneErrorDoesNotPassAndTheVolumeCheckDoesNotEither) {
  Make(kFat16, {"mmd ::/DIR"});
  session_.reset();
  const uint32_t spf = fatimages::Match(disk_->Fsck().text, R"(\(= (\d+) sectors\))");
  SetFat16(200, 0xFFFF, spf);
  session_ = std::make_unique<Session>(disk_->image());
  // Cleared first, so that the later test of this flag shows what the volume check did and not
  // what was left from before.
  Record()->flags &= ~PART_CONSISTENT;
  EXPECT_EQ(RunChecker(), ERR_FAT_LOST_CLUSTERS) << "one finding is not success";
  EXPECT_EQ(Record()->flags & PART_UNREADABLE, 0u) << "the walk ran to its end";

  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  EXPECT_EQ(enCheck(Record(), 0), ERR_FAT_LOST_CLUSTERS);
  EXPECT_EQ(Record()->flags & PART_CONSISTENT, 0u) << "a damaged volume is not consistent";
  // p1 carries the damaged cluster, 200.
  EXPECT_EQ(bridge.ErrorLines(), std::vector<std::string>{"error 2005 sev 96 n=1 p1=200 p2=0"});

  // Before a change the first Error stops the check at once (983).
  ASSERT_EQ(kvErrorMgr->Reset(100, 1, SEVERITY_ERROR), KV_OK);
  // The same lost cluster now gives a different answer: the error manager ends the check before it
  // can return ERR_FAT_LOST_CLUSTERS.
  FAT_VOLUME& volume = session_->Volume();
  EXPECT_EQ(volume.Check(), ERR_TOO_MANY_ERRORS);
}

TEST_F(FatCheckTest, FatCopiesThatDifferGiveOneWarningLineAndTheCheckPasses) {
  Make(kFat16);
  session_.reset();
  const uint32_t spf = fatimages::Match(disk_->Fsck().text, R"(\(= (\d+) sectors\))");
  // Cluster 300 in use in the second copy only.
  PatchPartition(512 + uint64_t{spf} * 512 + 2 * 300, {0xFF, 0xFF});
  session_ = std::make_unique<Session>(disk_->image());
  kvtest::DebugCapture log;
  EXPECT_EQ(RunChecker(), KV_OK);
  // Cluster 300 is marked in the second copy yet is not reported as lost, so the walk goes by the
  // first copy.
  EXPECT_TRUE(Errors().empty());
  const std::string warning = "Warning 2001: FATs are not identical\r\n";
  const size_t at = log.text().find(warning);
  ASSERT_NE(at, std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(warning, at + 1), std::string::npos) << "one piece differs, one line";
}

// ---- The walk ----------------------------------------------------------------------------------

std::vector<std::string> gPaths;
// The callback has no parameter for a test's own data, so its settings and results are globals. A
// test that sets gStopAfter or gRename puts it back, or later tests would inherit it.
uint32_t gStopAfter = 0;
bool gRename = false;

// Records the path first and acts afterwards, so the entry on which it stops is also in gPaths.
KVRET Collect(uint32_t, FAT_CHECK*, const char* path, void* entry, uint32_t* writeBack) {
  gPaths.push_back(path);
  if (gRename && std::strcmp(path, "\\DIR\\KEEP.TXT") == 0) {
    FAT_DIRENTRY e;
    // The entry arrives as an untyped pointer; copying it out and back avoids assuming its
    // alignment.
    std::memcpy(&e, entry, sizeof e);
    // Replaces just the name part, padded with a space to eight characters. The extension stays,
    // so KEEP.TXT becomes RENAMED.TXT.
    std::memcpy(e.name, "RENAMED ", FAT_NAME_SIZE);
    std::memcpy(entry, &e, sizeof e);
    *writeBack = 1;
  }
  if (gStopAfter != 0 && gPaths.size() == gStopAfter) return ERR_CANCELLED;
  return KV_OK;
}

TEST_F(FatCheckTest, TheCallbackWalkGivesEveryEntryItsFullPathInEitherMode) {
  Sh(": > " + Q(dir_ / "keep.txt"));
  Make(kFat12, {"mmd ::/DIR ::/DIR/SUB ::/Long\\ Directory", "mcopy " + Q(dir_ / "keep.txt") + " ::/DIR/KEEP.TXT",
                "mcopy " + Q(dir_ / "keep.txt") + " ::/DIR/SUB/Mixed\\ Case.txt"});
  gPaths.clear();
  gStopAfter = 0;
  gRename = false;
  // Mode 1: each entry as its directory is read (a directory before what it holds).
  ASSERT_EQ(RunChecker(FAT_CHECK_ENUMERATE, &Collect), KV_OK);
  // The root is read whole before any descent, which puts \Long Directory ahead of what \DIR
  // holds.
  EXPECT_EQ(gPaths, (std::vector<std::string>{"\\DIR", "\\Long Directory", "\\DIR\\SUB",
                                              "\\DIR\\KEEP.TXT", "\\DIR\\SUB\\Mixed Case.txt"}));
  // Mode 2: the entries of a directory after it is read, each subdirectory as it is entered.
  gPaths.clear();
  ASSERT_EQ(RunChecker(FAT_CHECK_ENUMERATE | FAT_CHECK_CALLBACK_MODE_2, &Collect), KV_OK);
  // Here the walk goes down where it meets a subdirectory, so SUB and its file come before
  // KEEP.TXT, and the whole of \DIR before \Long Directory.
  EXPECT_EQ(gPaths, (std::vector<std::string>{"\\DIR", "\\DIR\\SUB", "\\DIR\\SUB\\Mixed Case.txt",
                                              "\\DIR\\KEEP.TXT", "\\Long Directory"}));
  // A code from the callback stops the walk and is the answer.
  gPaths.clear();
  gStopAfter = 2;
  EXPECT_EQ(RunChecker(FAT_CHECK_ENUMERATE, &Collect), ERR_CANCELLED);
  EXPECT_EQ(gPaths.size(), 2u);
  gStopAfter = 0;
}

TEST_F(FatCheckTest, AnEntryTheCallbackChangesIsWrittenBackInModeTwoOnly) {
  Sh(": > " + Q(dir_ / "keep.txt"));
  Make(kFat12, {"mmd ::/DIR", "mcopy " + Q(dir_ / "keep.txt") + " ::/DIR/KEEP.TXT"});
  gPaths.clear();
  gRename = true;
  // Collect changes the entry and sets writeBack in this mode too; the disk must stay unchanged
  // all the same.
  ASSERT_EQ(RunChecker(FAT_CHECK_ENUMERATE, &Collect), KV_OK);
  session_.reset();
  EXPECT_EQ(disk_->Mdir().count("::/DIR/KEEP.TXT"), 1u) << "mode 1 writes nothing";
  session_ = std::make_unique<Session>(disk_->image());
  ASSERT_EQ(RunChecker(FAT_CHECK_ENUMERATE | FAT_CHECK_CALLBACK_MODE_2, &Collect), KV_OK);
  session_.reset();
  gRename = false;
  const std::set<std::string> names = disk_->Mdir();
  EXPECT_EQ(names.count("::/DIR/RENAMED.TXT"), 1u);
  EXPECT_EQ(disk_->Fsck().exitCode, 0);
}

TEST_F(FatCheckTest, ALongNameWhoseChecksumDoesNotMatchIsIgnored) {
  Sh(": > " + Q(dir_ / "f"));
  Make(kFat12, {"mcopy " + Q(dir_ / "f") + " ::/A\\ long\\ name.txt"});
  session_.reset();
  // The long-name slot is the root's first; its checksum is byte 13.
  std::vector<uint8_t> root = kvtest::ReadFileRange(
      disk_->image(), uint64_t{fatfixture::kStart} * 512 + 28 * 512, 64);
  // Byte 11 is the attribute byte. This confirms that sector 28 really holds the long-name slot
  // before anything is patched.
  ASSERT_EQ(root[11], FAT_ATTR_LONG_NAME);
  // XOR with a nonzero value changes the byte whatever it was, so the checksum is sure to be
  // wrong.
  PatchPartition(28 * 512 + 13, {static_cast<uint8_t>(root[13] ^ 0x55)});
  session_ = std::make_unique<Session>(disk_->image());
  gPaths.clear();
  ASSERT_EQ(RunChecker(FAT_CHECK_ENUMERATE, &Collect), KV_OK);
  ASSERT_EQ(gPaths.size(), 1u) << ::testing::PrintToString(gPaths);
  // rfind with position 0 is a prefix test: the path must begin with the short name.
  EXPECT_EQ(gPaths[0].rfind("\\ALONGN~1.TXT", 0), 0u) << gPaths[0];
  // A long name that does not match is not an error. This run also supplies the counts read below;
  // a slot holds 13 characters, so 15 need two.
  EXPECT_EQ(RunChecker(), KV_OK);
  EXPECT_EQ(stats_.validLongNames, 0);
  EXPECT_EQ(stats_.longNameEntries, 2) << "two slots for 15 characters, both counted";
}

TEST_F(FatCheckTest, ATreeDeeperThanTheFramesEndsWithAnErrorAndNothingWritten) {
  Make(kFat16, {Nested(40, "D")});
  kvtest::DebugCapture log;
  EXPECT_EQ(RunChecker(), ERR_FAT_PATH_LIMIT);
  // The depth limit and the path-length limit return the same code, so the log line shows which
  // was reached.
  EXPECT_NE(log.text().find("nest deeper than 34 levels"), std::string::npos);
  gPaths.clear();
  EXPECT_EQ(RunChecker(FAT_CHECK_ENUMERATE | FAT_CHECK_CALLBACK_MODE_2, &Collect), ERR_FAT_PATH_LIMIT);
  // D0 to D33 were delivered; the walk stopped on going one level deeper.
  EXPECT_EQ(gPaths.size(), 34u);
  // The volume check walks it whole.
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  EXPECT_EQ(enCheck(Record(), 0), KV_OK);
  EXPECT_TRUE(bridge.ErrorLines().empty());
}

TEST_F(FatCheckTest, APathLongerThanItsBufferEndsWithAnErrorAndNothingWritten) {
  // Ten levels of 60-character names: more than 600 characters.
  std::string path = "::", dirs;
  for (int i = 0; i < 10; ++i) {
    // Each level adds 60 characters: the slash, 58 letters and a digit.
    path += "/" + std::string(58, static_cast<char>('a' + i)) + std::to_string(i);
    dirs += " " + Q(path);
  }
  Make(kFat16, {"mmd" + dirs});
  gPaths.clear();
  EXPECT_EQ(RunChecker(FAT_CHECK_ENUMERATE, &Collect), ERR_FAT_PATH_LIMIT);
  EXPECT_FALSE(gPaths.empty());
  // Strictly less, which leaves room for the terminating zero.
  for (const std::string& p : gPaths) EXPECT_LT(p.size(), FAT_CHECK_PATH_SIZE);
  // The limit holds without a callback as well.
  EXPECT_EQ(RunChecker(), ERR_FAT_PATH_LIMIT);
}

// ---- The volume check ----------------------------------------------------------------------------

TEST_F(FatCheckTest, AFileAndAChainThatDisagreeCountOnlyOnALockedPartition) {
  fatfixture::MakeHostFile(dir_ / "three", 3 * 512, 1);
  Make(kFat16, {"mcopy " + Q(dir_ / "three") + " ::/THREE.BIN"});
  session_.reset();
  // The entry's size: one cluster.
  std::vector<uint8_t> root = kvtest::ReadFileRange(disk_->image(),
                                                    uint64_t{fatfixture::kStart} * 512 + 127 * 512, 32);
  // The root is at sector 127, after one reserved sector and two FATs of 63. The name is compared
  // first so that the patch cannot land on some other entry.
  ASSERT_EQ(std::string(root.begin(), root.begin() + 8), "THREE   ");
  // Bytes 28 to 31 of an entry are the file size, little-endian: 00 02 00 00 is 512, one cluster,
  // while the chain still has three.
  PatchPartition(127 * 512 + 28, {0x00, 0x02, 0, 0});
  session_ = std::make_unique<Session>(disk_->image());
  FAT_VOLUME& volume = session_->Volume();
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  EXPECT_EQ(volume.Check(), KV_OK) << "not locked: not looked at";
  // The image is the same for both checks; the lock alone makes the mismatch count.
  ASSERT_EQ(volume.Lock(), KV_OK);
  EXPECT_EQ(volume.Check(), ERR_FAT_SIZE_MISMATCH);
  EXPECT_EQ(volume.Unlock(0), KV_OK);
}

TEST_F(FatCheckTest, IgnoringOs2EasLeavesTheEaFileAloneAndTheWalkRunsToTheEnd) {
  const std::vector<uint8_t> junk(1024, 0x11);
  kvtest::WriteFileBytes(dir_ / "junk", junk);
  Make(kFat16, {"mcopy " + Q(dir_ / "junk") + " ::/EADATA.SF"});
  FAT_VOLUME& volume = session_->Volume();
  ASSERT_EQ(volume.Open(), KV_OK);
  FAT_FILE* f = nullptr;
  ASSERT_EQ(volume.OpenFile("\\EADATA.SF", &f, 0), KV_OK);
  // The file is copied in under an ordinary name, then given the EA file's name as raw 11-byte
  // text in its entry. WriteEntry puts that on the disk.
  std::memcpy(f->entry.name, FAT_EA_FILE_NAME83, FAT_NAME83_SIZE);
  ASSERT_EQ(volume.WriteEntry(f), KV_OK);
  volume.CloseFile(f);

  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  // Shows first that the junk does fail the check by default; otherwise the pass below would prove
  // nothing.
  EXPECT_EQ(volume.Check(), ERR_FAT_EA_CORRUPT);
  ASSERT_NE(kvPreferences, nullptr);
  kvPreferences->SetIgnoreOs2EaErrors(true);
  // Drops the events of the failed check, so the progress read below belongs to the second one.
  bridge.ClearEvents();
  EXPECT_EQ(volume.Check(), KV_OK);
  // The preferences object is shared, so the setting is put back before the test goes on.
  kvPreferences->SetIgnoreOs2EaErrors(false);
  // Keeps the percentage of the final progress event; 100 shows that the check reached its end.
  uint32_t last = 0;
  for (const kvtest::BridgeEvent& e : bridge.EventsOf(kvtest::BridgeCall::Progress))
    last = e.record.percent;
  EXPECT_EQ(last, 100u);
  FS_CHECK_INFO info{};
  volume.GetCheckInfo(&info);
  EXPECT_EQ(info.fat.eaFileBytes, 0u) << "the EA file was not opened";
}

TEST_F(FatCheckTest, ACancelDuringTheWalkStopsTheCheckWithSeven) {
  Make(kFat16, {Nested(8, "D")});
  FAT_VOLUME& volume = session_->Volume();
  kvtest::ScriptBridge bridge;
  ScopedUiBridge install(&bridge);
  bridge.CancelAtCancellableCall(4);
  EXPECT_EQ(volume.Check(), ERR_CANCELLED);
  // The cancel is armed again for the second check, this time the checker itself, which must also
  // answer with ERR_CANCELLED.
  bridge.CancelAtCancellableCall(3);
  EXPECT_EQ(RunChecker(), ERR_CANCELLED);
  // Unlike a boot sector that cannot be walked, which does set this flag.
  EXPECT_EQ(Record()->flags & PART_UNREADABLE, 0u) << "a cancel does not mark the record";
}

}  // namespace

}  // namespace fatcheck_test
