// Files and directories of a FAT volume through the engine: lookup, seek, read, write, size
// changes, create, rename, copy, delete, the walk and the directory table.  Each test makes a
// small volume with mkfs.fat (and mtools where it needs contents), and fsck.fat checks what
// the engine wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/fatfile_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fatfile_test {

namespace {

using fatfixture::FatDisk;
using fatfixture::FatSession;
using fatfixture::MkfsCase;
using fatfixture::Q;
using fatfixture::Sh;
using fatfixture::VolumeSectors;
using kvtest::TempDir;

// One-sector clusters (so directories fill after 16 slots) and a root of 16 slots.
const MkfsCase kSmallFat16 = {"fat16", "-F 16 -s 1 -r 16", VolumeSectors(1), FAT_TYPE_16};
// Used by the directory table row test, whose start cluster 0x10010 does not fit in 16 bits and so
// needs the high word that FAT32 entries have.
const MkfsCase kSmallFat32 = {"fat32", "-F 32 -s 1", VolumeSectors(5), FAT_TYPE_32};

// Host and Pattern need nothing but the temporary directory, so a test may call them before Make,
// and must do so when a fill command copies the file. V, Vars, ClusterBytes and the helpers built
// on them dereference session_, which is null until Make has run; disk_ is likewise set there.
class FatFileTest : public ::testing::Test {
 protected:
  // Makes the volume; `fill` runs mtools commands on it (each a string after the tool's name
  // and -i), before it is placed on the disk and opened.
  void Make(const MkfsCase& c, const std::vector<std::string>& fill = {}) {
    disk_ = std::make_unique<FatDisk>(dir_, c);
    for (const std::string& command : fill) {
      // Splits the tool from its arguments: "mmd ::/DIR" gives Mtools("mmd") followed by "
      // ::/DIR", the blank staying with the second part. A command needs at least one blank, since
      // substr throws when find returns npos.
      const size_t space = command.find(' ');
      Sh(disk_->Mtools(command.substr(0, space)) + command.substr(space));
    }
    disk_->Place();
    session_ = std::make_unique<FatSession>(disk_->image());
    // A fatal assertion would return from Make alone and let the test body run on. The check
    // records the failure with both values, and the throw below then ends the body. HasFailure
    // also catches a failure recorded earlier in the same test.
    EXPECT_EQ(session_->openResult(), KV_OK);
    // Nothing of a test can run on a volume that did not open.
    if (HasFailure()) throw std::runtime_error("the volume could not be made and opened");
  }
  // Closes the session while the disk and the temporary directory it works on still exist.
  void TearDown() override { session_.reset(); }

  FAT_VOLUME& V() { return session_->volume(); }
  FAT_VARS& Vars() { return session_->vars(); }
  uint32_t ClusterBytes() { return Vars().ClusterBytes(); }

  // Contents follow from the size and seed. Tests count on that: they ask for the same pair twice
  // and compare the results.
  std::string Host(const std::string& name, uint64_t bytes, uint32_t seed) {
    const std::string path = dir_ / name;
    fatfixture::MakeHostFile(path, bytes, seed);
    return path;
  }
  // Goes through a host file called "pattern" that each call writes again, so a test should not
  // use that name for a file it still needs. The returned bytes are a copy and do not change with
  // later calls.
  std::vector<uint8_t> Pattern(uint32_t bytes, uint32_t seed) {
    return kvtest::ReadFileBytes(Host("pattern", bytes, seed));
  }
  // The caller closes the result with CloseFile. A failed open is recorded without ending the
  // test, because a function that returns a value cannot use ASSERT; callers that go on to use the
  // pointer check it where a null would matter. A mask of 0 does not find the volume label, which
  // needs FAT_ATTR_VOLUME.
  FAT_FILE* Open(const char* path, uint8_t mask = 0) {
    FAT_FILE* f = nullptr;
    EXPECT_EQ(V().OpenFile(path, &f, mask), KV_OK) << path;
    return f;
  }
  // Opens the path afresh, so the answer comes from a new lookup and not from a handle the test
  // still holds. 0 is the right answer for an empty file and for the ".." of a directory in the
  // root; it is also returned when the open fails, which Open has then already reported.
  uint32_t StartOf(const char* path, uint8_t mask = 0) {
    FAT_FILE* f = Open(path, mask);
    if (f == nullptr) return 0;
    const uint32_t start = FatEntryStartCluster(Vars(), f->entry);
    V().CloseFile(f);
    return start;
  }
  std::vector<uint32_t> Chain(uint32_t start) {
    std::vector<uint32_t> chain;
    // The length check ends the loop on a FAT that links back to itself: a result longer than
    // clusterCount must hold some cluster twice. An end-of-chain or free value is not a cluster
    // and stops it in the normal case.
    for (uint32_t c = start; Vars().IsCluster(c) && chain.size() <= Vars().clusterCount;
         c = Vars().Get(c))
      chain.push_back(c);
    return chain;
  }
  // Creates a file and writes the bytes into it.
  void WriteNew(const char* path, const std::vector<uint8_t>& data) {
    // The path must be new, as CreateFile refuses an existing one. The file starts empty and
    // WriteFile grows it, so this covers allocation as well as writing. A failed ASSERT leaves
    // this helper and not the test that called it.
    ASSERT_EQ(V().CreateFile(path, FAT_ATTR_ARCHIVE), KV_OK) << path;
    FAT_FILE* f = Open(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(V().WriteFile(f, data.data(), static_cast<uint32_t>(data.size())), KV_OK);
    V().CloseFile(f);
  }
  // Tests call this with the session still open, and at times with a file handle open too, so fsck
  // judges what the engine has put on the disk by then.
  void ExpectFsckClean() {
    const fatimages::FsckFigures f = disk_->Fsck();
    EXPECT_EQ(f.exitCode, 0) << f.text;
  }
  // Reads through mtools and not through the engine, so an error that the engine makes alike in
  // writing and reading still shows up.
  std::vector<uint8_t> MtoolsRead(const std::string& path) { return disk_->Read(path, dir_); }

  // Members are destroyed in reverse order: the session goes first, then the disk, and last the
  // directory that was handed to the disk. Keep this order.
  TempDir dir_;
  std::unique_ptr<FatDisk> disk_;
  std::unique_ptr<FatSession> session_;
};

// ---- Names and lookup ----------------------------------------------------------------------

TEST(FatDirNameTest, MakeDirNameGivesTheBlankPaddedUpperCaseElevenByteForm) {
  // The cases cover a skipped drive part and leading backslash, a stop at the next backslash, and
  // parts cut to 8 and 3 characters: "toolongname.text" becomes TOOLONGN and TEX. "." and ".." are
  // kept as names instead of being split at the dot. A first byte of 0xE5 is stored as 0x05,
  // because 0xE5 there marks a deleted entry.
  struct Case {
    const char* component;
    const char* name;
  } const cases[] = {
      {"file.txt", "FILE    TXT"},
      {"\\a.b", "A       B  "},
      {"C:x", "X          "},
      {"EA DATA. SF", "EA DATA  SF"},
      {"toolongname.text", "TOOLONGNTEX"},
      {"dir\\rest", "DIR        "},
      {".", ".          "},
      {"..", "..         "},
      {"\xE5x", "\x05X         "},
  };
  for (const Case& c : cases) {
    // The result fills the array with no closing zero, so the comparison below passes the length
    // explicitly.
    char name[FAT_NAME83_SIZE];
    FAT_VOLUME::MakeDirName(c.component, name);
    EXPECT_EQ(std::string(name, FAT_NAME83_SIZE), std::string(c.name)) << c.component;
  }
}

TEST_F(FatFileTest, LookupFollowsDirectoriesMatchesNamesIgnoringCaseAndKeepsTheLabelApart) {
  // The host file has to exist before Make, which runs the mcopy commands that read it.
  const std::string file = Host("file", 100, 1);
  Make(kSmallFat16, {"mlabel ::LABEL1", "mmd ::/DIR ::/Long\\ Directory\\ Name",
                     "mcopy " + Q(file) + " ::/FILE.TXT",
                     "mcopy " + Q(file) + " ::/DIR/INNER.TXT",
                     "mcopy " + Q(file) + " ::/Long\\ Directory\\ Name/A\\ long\\ file\\ name.txt"});
  struct Case {
    const char* path;
    uint8_t mask;
    KVRET expected;
  } const cases[] = {
      {"\\DIR\\INNER.TXT", 0, KV_OK},
      {"\\dir\\inner.txt", 0, KV_OK},                 // lower case finds the upper-case name
      {"C:\\DIR\\INNER.TXT", 0, KV_OK},               // the drive part is skipped
      {"\\DIR\\..\\FILE.TXT", 0, KV_OK},              // ".." of a root subdirectory: the root
      {"\\FILE.TXT\\INNER.TXT", 0, ERR_FAT_NOT_FOUND},   // an intermediate file is no directory
      {"\\DIR", FAT_ATTR_DIRECTORY, KV_OK},
      {"\\FILE.TXT", FAT_ATTR_DIRECTORY, ERR_FAT_NOT_FOUND},
      {"\\LABEL1", FAT_ATTR_VOLUME, KV_OK},
      {"\\FILE.TXT", FAT_ATTR_VOLUME, ERR_FAT_NOT_FOUND},   // mask 8 finds only the label
      {"\\LABEL1", 0, ERR_FAT_NOT_FOUND},                   // the label is not a file
      {"\\Long Directory Name\\A long file name.txt", 0, KV_OK},
      {"\\long directory name\\a LONG file NAME.TXT", 0, KV_OK},
      {"\\LONGDI~1\\ALONGF~1.TXT", 0, KV_OK},
      {"\\NOSUCH.TXT", 0, ERR_FAT_NOT_FOUND},
      {"\\", 0, ERR_FAT_NOT_FOUND},
  };
  // The pointer starts at null for each case, so a lookup that finds nothing cannot lead to
  // closing the handle of the case before.
  for (const Case& c : cases) {
    FAT_FILE* f = nullptr;
    EXPECT_EQ(V().OpenFile(c.path, &f, c.mask), c.expected) << c.path;
    V().CloseFile(f);
  }
}

// The long-name attribute is a combination of the read-only, hidden, system and volume bits. A
// plain bit test against the masks tried here would therefore accept such a slot, even for the
// volume mask.
TEST_F(FatFileTest, ALongNameSlotIsNeverMatched) {
  Make(kSmallFat16);
  ASSERT_EQ(V().CreateFile("\\ABCDEFGH.IJK", FAT_ATTR_ARCHIVE), KV_OK);
  FAT_FILE* f = Open("\\ABCDEFGH.IJK");
  ASSERT_NE(f, nullptr);
  // The name bytes stay those of a valid short name and just the attribute changes, so the lookups
  // below can fail for no reason but the attribute. WriteEntry carries the change from the handle
  // to the directory.
  f->entry.attribute = FAT_ATTR_LONG_NAME;
  ASSERT_EQ(V().WriteEntry(f), KV_OK);
  V().CloseFile(f);
  for (uint8_t mask : {uint8_t{0}, FAT_ATTR_READ_ONLY, FAT_ATTR_VOLUME}) {
    EXPECT_EQ(V().OpenFile("\\ABCDEFGH.IJK", &f, mask), ERR_FAT_NOT_FOUND) << int{mask};
  }
}

// ---- Sizes, reads and writes ---------------------------------------------------------------

TEST_F(FatFileTest, GrowingAnEmptyFileByThreeClustersGivesItAThreeClusterChain) {
  Make(kSmallFat16);
  ASSERT_EQ(V().CreateFile("\\GROW.BIN", FAT_ATTR_ARCHIVE), KV_OK);
  EXPECT_EQ(StartOf("\\GROW.BIN"), 0u);
  FAT_FILE* f = Open("\\GROW.BIN");
  ASSERT_EQ(V().SetFileSize(f, 3 * ClusterBytes()), KV_OK);
  const uint32_t start = FatEntryStartCluster(Vars(), f->entry);
  // The handle was opened on a file with no cluster. After growing, its position 0 has to point at
  // the new first cluster, or the next read or write would start from nowhere.
  EXPECT_EQ(f->currentCluster, start);
  V().CloseFile(f);
  // A second lookup shows that the start cluster reached the directory entry and not just the open
  // handle.
  EXPECT_EQ(StartOf("\\GROW.BIN"), start);
  const std::vector<uint32_t> chain = Chain(start);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_TRUE(FatIsEndOfChain(Vars().Get(chain.back())));
  ExpectFsckClean();
}

TEST_F(FatFileTest, ShrinkingKeepsTheFirstClustersAndToZeroFreesEveryCluster) {
  Make(kSmallFat16);
  const uint32_t cb = ClusterBytes();
  WriteNew("\\FOUR.BIN", Pattern(4 * cb, 2));
  const std::vector<uint32_t> before = Chain(StartOf("\\FOUR.BIN"));
  ASSERT_EQ(before.size(), 4u);
  // Counted while the file still holds its four clusters, which is why the last check expects four
  // more than this.
  const uint32_t freeBefore = Vars().CountFreeClusters();

  FAT_FILE* f = Open("\\FOUR.BIN");
  // One byte over a cluster still needs a second one: with 512-byte clusters, 513 bytes keep the
  // first two of the four. The handle stays open and is used again for the cut to zero.
  ASSERT_EQ(V().SetFileSize(f, cb + 1), KV_OK);
  EXPECT_EQ(Chain(StartOf("\\FOUR.BIN")), std::vector<uint32_t>(before.begin(), before.begin() + 2));
  EXPECT_EQ(Vars().Get(before[2]), FAT_ENTRY_FREE);
  EXPECT_EQ(Vars().Get(before[3]), FAT_ENTRY_FREE);
  ExpectFsckClean();
  const std::vector<uint8_t> data = Pattern(4 * cb, 2);
  EXPECT_EQ(MtoolsRead("/FOUR.BIN"), std::vector<uint8_t>(data.begin(), data.begin() + cb + 1));

  // A file of 0 bytes holds no cluster at all: every checker truncates one that does.
  ASSERT_EQ(V().SetFileSize(f, 0), KV_OK);
  V().CloseFile(f);
  EXPECT_EQ(StartOf("\\FOUR.BIN"), 0u);
  EXPECT_EQ(Vars().CountFreeClusters(), freeBefore + 4);
  ExpectFsckClean();
  EXPECT_TRUE(MtoolsRead("/FOUR.BIN").empty());
}

TEST_F(FatFileTest, ReadingExactlyToTheSizeSucceedsAndOneByteMoreGives56) {
  Make(kSmallFat16);
  const uint32_t size = 3 * ClusterBytes() + 10;
  const std::vector<uint8_t> data = Pattern(size, 3);
  WriteNew("\\DATA.BIN", data);
  FAT_FILE* f = Open("\\DATA.BIN");
  // The spare byte gives the oversized request below a buffer large enough for its full length.
  std::vector<uint8_t> got(size + 1, 0);
  // Starts at a value no read here can return, so the check shows that ReadFile set it.
  uint32_t read = 99;
  EXPECT_EQ(V().ReadFile(f, got.data(), size, &read), KV_OK);
  EXPECT_EQ(read, size);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + size), data);
  ASSERT_EQ(V().SeekFile(f, 0), KV_OK);
  // A request past the size is refused as a whole: nothing is read, instead of a short read up to
  // the end. The seek before it matters, since the first read left the position at the end.
  EXPECT_EQ(V().ReadFile(f, got.data(), size + 1, &read), ERR_FAT_PAST_END);
  EXPECT_EQ(read, 0u);
  // Reads in pieces that cross cluster ends give the same bytes.
  ASSERT_EQ(V().SeekFile(f, ClusterBytes() - 7), KV_OK);
  // Covers three clusters. With 512-byte clusters it starts at 505 and takes 526 bytes, ending at
  // 1031, which is 7 bytes into the third.
  ASSERT_EQ(V().ReadFile(f, got.data(), ClusterBytes() + 14, &read), KV_OK);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + ClusterBytes() - 7, ClusterBytes() + 14));
  V().CloseFile(f);
}

TEST_F(FatFileTest, AReadThatRunsOffTheChainReportsTheBytesReallyRead) {
  Make(kSmallFat16, {"mmd ::/ONE"});
  const uint32_t cb = ClusterBytes();
  // A directory is read along its chain (one cluster here), without a size.
  FAT_FILE* dir = Open("\\ONE", FAT_ATTR_DIRECTORY);
  std::vector<uint8_t> buffer(4 * cb);
  uint32_t read = 0;
  // Two clusters are asked of a one-cluster chain. Unlike a request past a file's size, this one
  // delivers what the chain holds before the error, and the count says how much of the buffer is
  // valid.
  EXPECT_EQ(V().ReadFile(dir, buffer.data(), 2 * cb, &read), ERR_FAT_SEEK_BEYOND);
  EXPECT_EQ(read, cb);
  // The first slot of a subdirectory is its "." entry, so these bytes show that the directory's
  // own cluster was read.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 11), ".          ");
  V().CloseFile(dir);
  // A file whose chain is shorter than its size.
  WriteNew("\\SHORT.BIN", Pattern(2 * cb, 4));
  FAT_FILE* f = Open("\\SHORT.BIN");
  // Enlarges the size in the open handle alone; no WriteEntry follows. The request for three
  // clusters then passes the size check and fails at the end of the two-cluster chain.
  f->entry.size.Set(4 * cb);
  EXPECT_EQ(V().ReadFile(f, buffer.data(), 3 * cb, &read), ERR_FAT_SEEK_BEYOND);
  EXPECT_EQ(read, 2 * cb);
  V().CloseFile(f);
}

TEST_F(FatFileTest, SeekingBeyondTheSizeGives46AndAWriteAtAClusterEndAppends) {
  Make(kSmallFat16);
  const uint32_t cb = ClusterBytes();
  std::vector<uint8_t> data = Pattern(2 * cb, 5);
  WriteNew("\\TWO.BIN", data);
  FAT_FILE* f = Open("\\TWO.BIN");
  // A position equal to the size is allowed and one byte further is not; the next seek takes the
  // allowed end.
  EXPECT_EQ(V().SeekFile(f, 2 * cb + 1), ERR_FAT_SEEK_BEYOND);
  // The end of a file of whole clusters lies past its chain, and a write there grows it.
  ASSERT_EQ(V().SeekFile(f, 2 * cb), KV_OK);
  // No cluster holds offset 2 * cb yet, so the handle carries the end-of-chain mark. WriteFile has
  // to link a third cluster before it can store the ten bytes.
  EXPECT_TRUE(FatIsEndOfChain(f->currentCluster));
  const std::vector<uint8_t> tail = Pattern(10, 6);
  ASSERT_EQ(V().WriteFile(f, tail.data(), 10), KV_OK);
  EXPECT_EQ(f->entry.size.Get(), 2 * cb + 10);
  EXPECT_EQ(f->position, 2 * cb + 10);
  V().CloseFile(f);
  EXPECT_EQ(Chain(StartOf("\\TWO.BIN")).size(), 3u);
  data.insert(data.end(), tail.begin(), tail.end());
  EXPECT_EQ(MtoolsRead("/TWO.BIN"), data);
  ExpectFsckClean();
}

TEST_F(FatFileTest, DirectoriesAndLabelsAreNeitherWrittenNorResized) {
  Make(kSmallFat16, {"mmd ::/DIR", "mlabel ::LABEL1"});
  // The first element names the pair type and the second is converted to it. Each path needs its
  // own mask, as the label is not found without the volume bit.
  for (auto [path, mask] : {std::pair{"\\DIR", FAT_ATTR_DIRECTORY}, {"\\LABEL1", FAT_ATTR_VOLUME}}) {
    FAT_FILE* f = Open(path, mask);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(V().WriteFile(f, "x", 1), ERR_NOT_SUPPORTED_FOR_FS) << path;
    // The refusal depends on the kind of entry and not on the new size: even a size of 0 is turned
    // down.
    EXPECT_EQ(V().SetFileSize(f, 0), ERR_NOT_SUPPORTED_FOR_FS) << path;
    V().CloseFile(f);
  }
}

TEST_F(FatFileTest, FileOperationsWithoutTheFatInMemoryGive2019) {
  Make(kSmallFat16);
  FAT_FILE* f = nullptr;
  ASSERT_EQ(V().ReadBootSector(nullptr), KV_OK);   // a new description, no FAT
  // With no FAT loaded OpenFile cannot supply a handle, so a zeroed one stands in. The calls must
  // report the unloaded FAT before they make use of its fields.
  FAT_FILE file = {};
  FAT_ENTRY_LOCATION at = {};
  uint8_t sector[512];
  EXPECT_EQ(V().OpenFile("\\X", &f, 0), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(V().LookupPath("\\X", sector, 0, &at), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(V().SeekFile(&file, 0), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(V().ReadFile(&file, sector, 1, nullptr), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(V().WriteFile(&file, sector, 1), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(V().SetFileSize(&file, 1), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(V().CreateFile("\\X", 0), ERR_FAT_NOT_LOADED);
  EXPECT_EQ(V().BuildDirectoryTable(), ERR_FAT_NOT_LOADED);
}

// ---- Entries -------------------------------------------------------------------------------

TEST_F(FatFileTest, CreatingInAFullSubdirectoryAddsAZeroedCluster) {
  Make(kSmallFat16, {"mmd ::/FULL"});
  // With 512-byte clusters and 32-byte entries this is 16, so the loop makes F0 to F13 beside the
  // two dot entries.
  const uint32_t slots = ClusterBytes() / FAT_DIR_ENTRY_SIZE;
  // "." and ".." and slots - 2 files fill the directory's one cluster.
  for (uint32_t i = 0; i + 2 < slots; ++i)
    ASSERT_EQ(V().CreateFile(("\\FULL\\F" + std::to_string(i)).c_str(), FAT_ATTR_ARCHIVE), KV_OK);
  const uint32_t dir = StartOf("\\FULL", FAT_ATTR_DIRECTORY);
  ASSERT_EQ(Chain(dir).size(), 1u);
  // Garbage where the next cluster will come from: it must be cleared.
  const uint32_t next = Vars().FindFreeCluster(dir);
  // The bytes are not zero, so a cluster that was linked without being cleared would show them as
  // directory entries.
  std::vector<uint8_t> junk(ClusterBytes(), 0xA5);
  ASSERT_EQ(kvLogWriteFs(V().Handle(), Vars().ClusterToSector(next), junk.data(), 1), KV_OK);
  // The search above may have moved the free-cluster hint. Setting it back keeps that from
  // steering where CreateFile looks.
  Vars().freeHint = 0;

  ASSERT_EQ(V().CreateFile("\\FULL\\LAST", FAT_ATTR_ARCHIVE), KV_OK);
  const std::vector<uint32_t> chain = Chain(dir);
  ASSERT_EQ(chain.size(), 2u);
  std::vector<uint8_t> added(ClusterBytes());
  // Reads the raw sector instead of going through a lookup, which could stop before it met
  // leftover bytes. One sector is the whole cluster on this volume.
  ASSERT_EQ(kvLogReadFs(V().Handle(), Vars().ClusterToSector(chain[1]), added.data(), 1), KV_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(added.data()), 11), "LAST       ");
  // A zero first byte ends a FAT directory. Anything else left after the new entry could be taken
  // for further files, so the whole rest of the cluster is checked.
  EXPECT_TRUE(std::all_of(added.begin() + FAT_DIR_ENTRY_SIZE, added.end(), [](uint8_t b) { return b == 0; }));
  FAT_FILE* last = Open("\\FULL\\LAST");
  EXPECT_NE(last, nullptr);
  V().CloseFile(last);
  ExpectFsckClean();
}

TEST_F(FatFileTest, AFullFixedRootGives2009) {
  Make(kSmallFat16);
  KVRET ret = KV_OK;
  uint32_t made = 0;
  // The counter includes the attempt that failed, because the increment runs before the condition
  // is tested again. With 16 slots the 17th create fails and made is 17, hence the subtraction
  // below. The limit of 64 ends the loop if no error comes.
  for (; ret == KV_OK && made < 64; ++made)
    ret = V().CreateFile(("\\R" + std::to_string(made)).c_str(), FAT_ATTR_ARCHIVE);
  EXPECT_EQ(ret, ERR_FAT_ROOT_FULL);
  EXPECT_EQ(made - 1, Vars().rootEntries);
  ExpectFsckClean();
}

TEST_F(FatFileTest, CreatingAnExistingEntryGives300AndADirectoryGetsDotEntries) {
  Make(kSmallFat16, {"mmd ::/DIR"});
  // The name clashes although the case differs and the existing entry is a directory while a file
  // is asked for: a name is taken whatever its kind.
  EXPECT_EQ(V().CreateFile("\\dir", FAT_ATTR_ARCHIVE), ERR_FAT_EXISTS);
  EXPECT_EQ(V().CreateFile("\\NOSUCH\\X", FAT_ATTR_ARCHIVE), ERR_FAT_NOT_FOUND);
  EXPECT_EQ(V().CreateFile("\\DIR\\..", FAT_ATTR_ARCHIVE), ERR_FAT_EXISTS);
  ASSERT_EQ(V().CreateFile("\\DIR\\SUB", FAT_ATTR_DIRECTORY), KV_OK);
  const uint32_t parent = StartOf("\\DIR", FAT_ATTR_DIRECTORY);
  const uint32_t sub = StartOf("\\DIR\\SUB", FAT_ATTR_DIRECTORY);
  // A new directory's "." must name its own cluster and its ".." that of its parent, or paths
  // through them would lead elsewhere and fsck would object.
  EXPECT_EQ(StartOf("\\DIR\\SUB\\.", FAT_ATTR_DIRECTORY), sub);
  EXPECT_EQ(StartOf("\\DIR\\SUB\\..", FAT_ATTR_DIRECTORY), parent);
  // Writing a file inside shows that the new directory can be used, with its entries placed after
  // the two dot entries.
  WriteNew("\\DIR\\SUB\\IN.BIN", Pattern(3 * ClusterBytes(), 7));
  ExpectFsckClean();
  EXPECT_EQ(MtoolsRead("/DIR/SUB/IN.BIN"), Pattern(3 * ClusterBytes(), 7));
}

TEST_F(FatFileTest, DeletingAnEntryDeletesItsLongNameAndFreesItsChain) {
  const std::string file = Host("file", 5000, 8);
  Make(kSmallFat16, {"mmd ::/D", "mcopy " + Q(file) + " ::/D/A\\ rather\\ long\\ name\\ indeed.bin"});
  const uint32_t start = StartOf("\\D\\A rather long name indeed.bin");
  const std::vector<uint32_t> chain = Chain(start);
  // Rounds up: with 512-byte clusters, 5000 bytes take 10. The chain is collected before the
  // delete, since the links cannot be followed once the clusters are free.
  ASSERT_EQ(chain.size(), (5000 + ClusterBytes() - 1) / ClusterBytes());
  EXPECT_EQ(V().DeleteFile("\\D", 0), ERR_ILLEGAL_OPERATION);   // not empty
  ASSERT_EQ(V().DeleteFile("\\D\\A rather long name indeed.bin", 0), KV_OK);
  for (uint32_t c : chain) EXPECT_EQ(Vars().Get(c), FAT_ENTRY_FREE) << c;
  // No slot of the directory is left in use besides "." and "..".
  std::vector<uint8_t> sector(ClusterBytes());
  ASSERT_EQ(kvLogReadFs(V().Handle(), Vars().ClusterToSector(StartOf("\\D", FAT_ATTR_DIRECTORY)),
                        sector.data(), 1),
            KV_OK);
  // Starts after the two dot entries. The 29-character name fills three long-name slots of 13
  // units, followed by the short entry, so four slots have to be released; a long-name slot left
  // behind would be an orphan.
  for (uint32_t slot = 2; slot < ClusterBytes() / FAT_DIR_ENTRY_SIZE; ++slot) {
    const uint8_t first = sector[slot * FAT_DIR_ENTRY_SIZE];
    EXPECT_TRUE(first == FAT_DIR_DELETED || first == FAT_DIR_END) << slot;
  }
  ExpectFsckClean();
  ASSERT_EQ(V().DeleteFile("\\D", 0), KV_OK);
  ExpectFsckClean();
  EXPECT_EQ(disk_->Mdir(), std::set<std::string>{});
}

TEST_F(FatFileTest, RenamesKeepTheEntryAndRefuseAnExistingName) {
  const std::string file = Host("file", 3000, 9);
  Make(kSmallFat16, {"mmd ::/A ::/A/B ::/C",
                     "mcopy " + Q(file) + " ::/A/Long\\ name\\ of\\ a\\ file.dat",
                     "mcopy " + Q(file) + " ::/C/OTHER.DAT"});
  // Kept to show that the renames below move the entry and not the data: the start cluster must
  // stay the same throughout.
  const uint32_t start = StartOf("\\A\\Long name of a file.dat");
  // Refused although the target is in another directory and is written there in upper case. The
  // source must survive this, as the next rename uses it.
  EXPECT_EQ(V().RenameFile("\\A\\Long name of a file.dat", "\\C\\other.dat", 0), ERR_FAT_EXISTS);
  // In place: the short name changes, the long name goes.
  ASSERT_EQ(V().RenameFile("\\A\\Long name of a file.dat", "\\A\\SHORT.DAT", 0), KV_OK);
  EXPECT_EQ(StartOf("\\A\\SHORT.DAT"), start);
  // Into another directory.
  ASSERT_EQ(V().RenameFile("\\A\\SHORT.DAT", "\\C\\MOVED.DAT", 0), KV_OK);
  EXPECT_EQ(StartOf("\\C\\MOVED.DAT"), start);
  // A directory moves with its ".." and never below itself.
  EXPECT_EQ(V().RenameFile("\\A", "\\A\\B\\X", 0), ERR_ILLEGAL_OPERATION);
  ASSERT_EQ(V().RenameFile("\\A\\B", "\\C\\B2", 0), KV_OK);
  // The moved directory's ".." has to follow it from A to C; left alone it would still name the
  // old parent.
  EXPECT_EQ(StartOf("\\C\\B2\\..", FAT_ATTR_DIRECTORY), StartOf("\\C", FAT_ATTR_DIRECTORY));
  ASSERT_EQ(V().RenameFile("\\C\\B2", "\\B3", 0), KV_OK);
  // The ".." of a directory in the root holds 0, so moving there must clear the old parent's
  // cluster number.
  EXPECT_EQ(StartOf("\\B3\\..", FAT_ATTR_DIRECTORY), 0u);
  ExpectFsckClean();
  // Compares the full listing, so an old name left behind after a move fails the test just as a
  // lost entry does.
  EXPECT_EQ(disk_->Mdir(), (std::set<std::string>{"::/A/", "::/C/", "::/B3/", "::/C/OTHER.DAT",
                                                  "::/C/MOVED.DAT"}));
  EXPECT_EQ(MtoolsRead("/C/MOVED.DAT"), kvtest::ReadFileBytes(file));
}

TEST_F(FatFileTest, ACopyHasTheSourceBytesAndAFailedCopyLeavesNoDestination) {
  Make(kSmallFat16);
  const uint32_t cb = ClusterBytes();
  // Five bytes past three clusters, so the copy needs a fourth that is only partly used.
  const std::vector<uint8_t> data = Pattern(3 * cb + 5, 10);
  WriteNew("\\SRC.BIN", data);
  ASSERT_EQ(V().CopyFile("\\SRC.BIN", "\\DST.BIN", 0), KV_OK);
  EXPECT_EQ(Chain(StartOf("\\DST.BIN")).size(), 4u);
  EXPECT_EQ(V().CopyFile("\\SRC.BIN", "\\DST.BIN", 0), ERR_FAT_EXISTS);
  EXPECT_EQ(MtoolsRead("/DST.BIN"), data);
  ExpectFsckClean();

  // Leave two free clusters: a four-cluster copy fails and takes nothing.
  ASSERT_EQ(V().CreateFile("\\FILLER", FAT_ATTR_ARCHIVE), KV_OK);
  FAT_FILE* filler = Open("\\FILLER");
  // FILLER is empty and its entry sits in the fixed root, so creating it took no cluster. Sizing
  // it to a whole number of clusters then leaves exactly two free.
  ASSERT_EQ(V().SetFileSize(filler, (Vars().CountFreeClusters() - 2) * cb), KV_OK);
  V().CloseFile(filler);
  const uint32_t freeBefore = Vars().CountFreeClusters();
  ASSERT_EQ(freeBefore, 2u);
  EXPECT_EQ(V().CopyFile("\\SRC.BIN", "\\NOROOM.BIN", 0), ERR_FAT_NO_FREE_CLUSTER);
  FAT_FILE* f = nullptr;
  EXPECT_EQ(V().OpenFile("\\NOROOM.BIN", &f, 0), ERR_FAT_NOT_FOUND);
  // The failed copy must give back both its directory entry and any cluster it had already taken;
  // this count and the lookup above check one each.
  EXPECT_EQ(Vars().CountFreeClusters(), freeBefore);
  // A size change that does not fit leaves the chain as it was.
  f = Open("\\SRC.BIN");
  // Going from four clusters to ten needs six more and two are free. The change must be undone
  // completely, not stop halfway with a longer chain.
  EXPECT_EQ(V().SetFileSize(f, 10 * cb), ERR_FAT_NO_FREE_CLUSTER);
  V().CloseFile(f);
  EXPECT_EQ(Vars().CountFreeClusters(), freeBefore);
  EXPECT_EQ(Chain(StartOf("\\SRC.BIN")).size(), 4u);
  ExpectFsckClean();
}

// ---- The walk and the directory table ------------------------------------------------------

class CountingVisitor : public FAT_WALK_VISITOR {
 public:
  // Keeps the start clusters in the order of the walk, so a test checks the order as well as the
  // set. The fixed root appears as 0.
  KVRET OnDirectory(const FAT_DIR_MARKER& m) override {
    entered.push_back(m.firstCluster);
    return KV_OK;
  }
  // Counts sectors because a directory whose own chain loops is still entered once; reading its
  // cluster again would show up here and not in the list above.
  KVRET OnSector(const FAT_DIR_MARKER&, uint32_t, uint32_t, const uint8_t*, uint32_t) override {
    ++sectors;
    return KV_OK;
  }
  std::vector<uint32_t> entered;
  uint32_t sectors = 0;
};

TEST_F(FatFileTest, TheWalkEntersEachDirectoryOnceEvenThroughLoops) {
  Make(kSmallFat16, {"mmd ::/A ::/A/B"});
  ASSERT_EQ(V().CreateFile("\\A\\B\\LOOP", FAT_ATTR_DIRECTORY), KV_OK);
  const uint32_t a = StartOf("\\A", FAT_ATTR_DIRECTORY);
  const uint32_t b = StartOf("\\A\\B", FAT_ATTR_DIRECTORY);
  const uint32_t loop = StartOf("\\A\\B\\LOOP", FAT_ATTR_DIRECTORY);
  {
    CountingVisitor v;
    ASSERT_EQ(V().WalkDirectories(&v), KV_OK);
    EXPECT_EQ(v.entered, (std::vector<uint32_t>{0, a, b, loop}));
  }
  // LOOP names its grandparent: walked once only.
  FAT_FILE* f = Open("\\A\\B\\LOOP", FAT_ATTR_DIRECTORY);
  // Points LOOP at A in the handle's entry, which WriteEntry then stores. LOOP's former cluster
  // now belongs to no entry, and the volume stays damaged on purpose from here on.
  FatSetEntryStartCluster(Vars(), &f->entry, a);
  ASSERT_EQ(V().WriteEntry(f), KV_OK);
  V().CloseFile(f);
  {
    CountingVisitor v;
    ASSERT_EQ(V().WalkDirectories(&v), KV_OK);
    // LOOP's start cluster is now that of A, which has already been entered, so it adds nothing
    // and the walk ends.
    EXPECT_EQ(v.entered, (std::vector<uint32_t>{0, a, b}));
  }
  // A directory chain that links to itself ends there.
  Vars().Set(b, b);
  {
    CountingVisitor v;
    ASSERT_EQ(V().WalkDirectories(&v), KV_OK);
    EXPECT_EQ(v.entered, (std::vector<uint32_t>{0, a, b}));
    // One sector each for A and B on top of the root. B's cluster links to itself, and reading it
    // a second time would make this one too many.
    EXPECT_EQ(v.sectors, Vars().RootDirSectors() + 2);
  }
}

TEST_F(FatFileTest, ADirectoryChainThatLoopsEndsLookupsAndIsNotGrown) {
  Make(kSmallFat16, {"mmd ::/D"});
  const uint32_t slots = ClusterBytes() / FAT_DIR_ENTRY_SIZE;
  // Three clusters hold 48 slots at 512 bytes each. The two dot entries and F0 to F45 fill them
  // all, so no slot is free for the create further down.
  for (uint32_t i = 0; i + 2 < 3 * slots; ++i)
    ASSERT_EQ(V().CreateFile(("\\D\\F" + std::to_string(i)).c_str(), FAT_ATTR_ARCHIVE), KV_OK);
  const std::vector<uint32_t> chain = Chain(StartOf("\\D", FAT_ATTR_DIRECTORY));
  ASSERT_EQ(chain.size(), 3u);
  Vars().Set(chain[2], chain[1]);   // the third cluster links back to the second
  FAT_FILE* f = nullptr;
  EXPECT_EQ(V().OpenFile("\\D\\NOSUCH", &f, 0), ERR_FAT_NOT_FOUND);
  // With 16 slots per cluster this is F45, the last slot of the third cluster. The loop must not
  // make a lookup give up before it has seen the whole directory.
  f = Open(("\\D\\F" + std::to_string(3 * slots - 3)).c_str());   // in the third cluster
  EXPECT_NE(f, nullptr);
  V().CloseFile(f);
  // Every slot is in use and the chain has no end to append to. Growing it would mean overwriting
  // the link from the third cluster, so the create is refused and the link stays as it was.
  EXPECT_EQ(V().CreateFile("\\D\\MORE", FAT_ATTR_ARCHIVE), ERR_CROSS_LINKED);
  EXPECT_EQ(Vars().Get(chain[2]), chain[1]);
}

TEST_F(FatFileTest, DirectoryTableRowsTakeOnlyRealStartClustersAndNeverOneTwice) {
  Make(kSmallFat32);
  // One sector by hand: the slots a start-cluster rewrite must never touch, and two files.
  std::vector<uint8_t> sector(512, 0);
  // Puts one entry at the given slot of the raw sector. The name must supply eleven bytes, as that
  // many are copied whatever the string holds. Slots that are not set stay zero.
  auto slot = [&](uint32_t i, const char* name, uint8_t attribute, uint32_t start, uint32_t size) {
    FAT_DIRENTRY e = {};
    std::memcpy(e.name, name, FAT_NAME83_SIZE);
    e.attribute = attribute;
    FatSetEntryStartCluster(Vars(), &e, start);
    e.size.Set(size);
    std::memcpy(sector.data() + i * FAT_DIR_ENTRY_SIZE, &e, sizeof e);
  };
  slot(0, "LABEL      ", FAT_ATTR_VOLUME | FAT_ATTR_ARCHIVE, 0x00050005, 0);
  // Ten characters and the literal's closing zero make up the eleven bytes. Taking this slot for a
  // file would yield a start cluster made of name text.
  slot(1, "Ax\0y\0z\0w\0v", FAT_ATTR_LONG_NAME, 0x00770000, 0);   // name units where the high word is
  // The literal is split because the E after \xE5 is a hex digit and would be read as part of the
  // escape.
  slot(2, "\xE5" "ELETED BIN", FAT_ATTR_ARCHIVE, 7, 70);
  slot(3, "FILE    BIN", FAT_ATTR_ARCHIVE, 9, 100);
  slot(4, "DIR        ", FAT_ATTR_DIRECTORY, 0x10010, 0);
  // Has the same start cluster as slot 3, so a row must list 9 once.
  slot(5, "SAME    BIN", FAT_ATTR_ARCHIVE, 9, 100);
  slot(7, "AFTER   BIN", FAT_ATTR_ARCHIVE, 11, 1);   // past the end (slot 6 is free)
  FAT_DIR_TABLE table = {0, 0, nullptr, &V()};
  ASSERT_EQ(table.AddSector(42, sector.data(), 512), KV_OK);
  // The same key goes to the existing row. All its start clusters are already there, so the row
  // still has two entries afterwards.
  ASSERT_EQ(table.AddSector(42, sector.data(), 512), KV_OK);   // a second sector of the cluster
  // 256 bytes are eight slots, which takes in slots 0 to 7. A new key starts a second row, and the
  // same two start clusters are listed again: duplicates are dropped within a row, not across the
  // table.
  ASSERT_EQ(table.AddSector(43, sector.data(), 256), KV_OK);
  ASSERT_EQ(table.rowCount, 2u);
  for (uint32_t r = 0; r < 2; ++r) {
    const FAT_DIR_ROW& row = table.rows[r];
    EXPECT_EQ(row.key, 42 + r);
    ASSERT_EQ(row.entryCount, 2u);
    EXPECT_EQ(row.startClusters[0], 9u);
    EXPECT_EQ(row.sizes[0], 100u);
    EXPECT_EQ(row.startClusters[1], 0x10010u);
  }
  table.Free();
  EXPECT_EQ(table.rows, nullptr);
}

TEST_F(FatFileTest, TheDirectoryTableHasARowPerDirectoryClusterWithItsEntries) {
  const std::string file = Host("file", 700, 11);
  std::vector<std::string> fill = {"mmd ::/D ::/D/E"};
  // Enough files for three clusters of D (one-sector clusters, 16 slots).
  std::string copy = "mcopy";
  // With ".", ".." and E the 40 files need 43 slots, which is more than two clusters of 16 and
  // fits in three.
  for (int i = 0; i < 40; ++i) {
    const std::string name = dir_ / ("F" + std::to_string(i));
    fatfixture::MakeHostFile(name, 10 + i, i);
    copy += " " + Q(name);
  }
  fill.push_back(copy + " ::/D/");
  fill.push_back("mcopy " + Q(file) + " ::/ROOT.BIN");
  Make(kSmallFat16, fill);
  ASSERT_EQ(V().BuildDirectoryTable(), KV_OK);
  const FAT_DIR_TABLE* table = V().DirTable();
  ASSERT_NE(table, nullptr);
  const uint32_t d = StartOf("\\D", FAT_ATTR_DIRECTORY);
  const std::vector<uint32_t> dChain = Chain(d);
  ASSERT_EQ(dChain.size(), 3u);
  // Rows: the fixed root, D's three clusters, E (walked before D's second cluster).
  ASSERT_EQ(table->rowCount, 5u);
  // Looks rows up by cluster number, so the checks do not depend on the order in which the walk
  // added them.
  std::map<uint32_t, const FAT_DIR_ROW*> rows;
  for (uint32_t r = 0; r < table->rowCount; ++r) rows[table->rows[r].key] = &table->rows[r];
  ASSERT_EQ(rows.count(0), 1u);
  EXPECT_EQ(rows[0]->entryCount, 2u);   // D and ROOT.BIN
  uint32_t files = 0;
  for (uint32_t c : dChain) {
    ASSERT_EQ(rows.count(c), 1u) << c;
    files += rows[c]->entryCount;
  }
  // 40 files, E and "." (".." names the root: cluster 0, not taken).
  EXPECT_EQ(files, 40u + 1 + 1);
  const uint32_t e = StartOf("\\D\\E", FAT_ATTR_DIRECTORY);
  ASSERT_EQ(rows.count(e), 1u);
  // E's ".." names D, which has a real cluster, so it is taken here; D's own ".." holds 0 and is
  // not.
  EXPECT_EQ(rows[e]->entryCount, 2u);   // "." and ".."
  // Building again replaces the table.
  ASSERT_EQ(V().BuildDirectoryTable(), KV_OK);
  // Still five and not ten: the rows of the first build must not remain. The table is fetched
  // again because the earlier pointer belongs to the one that was replaced.
  EXPECT_EQ(V().DirTable()->rowCount, 5u);
}

// The entries are zero apart from the first name byte and the attribute, so the answer has to come
// from these two and not from the cluster field, which is 0 in all the cases.
TEST(FatEntryTest, OnlyLiveFileAndDirectoryEntriesHaveAStartCluster) {
  struct Case {
    const char* what;
    uint8_t first;
    uint8_t attribute;
    bool has;
  } const cases[] = {
      {"file", 'F', FAT_ATTR_ARCHIVE, true},
      {"directory", 'D', FAT_ATTR_DIRECTORY, true},
      {"hidden system file", 'H', FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM, true},
      {"long-name slot", 'A', FAT_ATTR_LONG_NAME, false},
      {"long-name slot with more bits", 'A', FAT_ATTR_LONG_NAME | FAT_ATTR_ARCHIVE, false},
      {"volume label", 'L', FAT_ATTR_VOLUME, false},
      {"volume label, archived", 'L', FAT_ATTR_VOLUME_ARCHIVE, false},
      {"deleted", FAT_DIR_DELETED, FAT_ATTR_ARCHIVE, false},
      {"free", FAT_DIR_END, FAT_ATTR_ARCHIVE, false},
  };
  for (const Case& c : cases) {
    FAT_DIRENTRY e = {};
    e.name[0] = static_cast<char>(c.first);
    e.attribute = c.attribute;
    EXPECT_EQ(FatEntryHasStartCluster(e), c.has) << c.what;
  }
}

TEST(FatEntryTest, LongNamesNeedTheirSlotsInOrderAndTheShortNamesChecksum) {
  const char shortName[] = "LONGNA~1TXT";
  const uint8_t sum = VfatChecksum(shortName);
  // Builds a long-name slot as it lies on disk and returns it as a directory entry, the form in
  // which FAT_LONG_NAME::Add receives it.
  auto slot = [&](uint8_t order, const char16_t* units, uint8_t checksum) {
    FAT_LFN_SLOT s = {};
    s.order = order;
    s.attribute = FAT_ATTR_LONG_NAME;
    s.checksum = checksum;
    uint8_t bytes[26];
    bool ended = false;
    for (int i = 0; i < 13; ++i) {
      // A name shorter than 13 units is closed by one 0 and filled up with 0xFFFF: "ame.txt" gives
      // seven units, the 0 and five fillers. A name of exactly 13 has neither.
      const char16_t u = ended ? 0xFFFF : units[i];
      if (!ended && units[i] == 0) ended = true;
      bytes[2 * i] = static_cast<uint8_t>(u);
      bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    // The 13 units are spread over three fields of 5, 6 and 2 units, which are 10, 12 and 4 of the
    // 26 bytes.
    std::memcpy(s.name1, bytes, 10);
    std::memcpy(s.name2, bytes + 10, 12);
    std::memcpy(s.name3, bytes + 22, 4);
    FAT_DIRENTRY e;
    std::memcpy(&e, &s, sizeof e);
    return e;
  };
  FAT_DIRENTRY entry = {};
  std::memcpy(entry.name, shortName, FAT_NAME83_SIZE);
  const FAT_ENTRY_LOCATION here = {};
  // Slots lie on disk with the last part of the name first. 0x42 is number 2 with the 0x40 bit
  // that marks the last part, and number 1 must follow. 0x43 announces three parts, so going
  // straight to 1 is rejected. In the checksum case both slots agree with each other but not with
  // the short name.
  struct Case {
    const char* what;
    std::vector<FAT_DIRENTRY> slots;
    bool taken;
  } const cases[] = {
      {"in order", {slot(0x42, u"ame.txt", sum), slot(1, u"A very long n", sum)}, true},
      {"first slot not marked last", {slot(0x02, u"ame.txt", sum), slot(1, u"A very long n", sum)}, false},
      {"a slot missing", {slot(0x43, u"x", sum), slot(1, u"A very long n", sum)}, false},
      {"wrong checksum", {slot(0x42, u"ame.txt", sum ^ 1), slot(1, u"A very long n", sum ^ 1)}, false},
      {"exactly thirteen units", {slot(0x41, u"thirteen_char", sum)}, true},
  };
  for (const Case& c : cases) {
    FAT_LONG_NAME name;
    name.Reset();
    for (const FAT_DIRENTRY& s : c.slots) name.Add(s, here);
    EXPECT_EQ(name.Take(entry), c.taken) << c.what;
  }
  FAT_LONG_NAME name;
  name.Reset();
  name.Add(slot(0x42, u"ame.txt", sum), here);
  name.Add(slot(1, u"A very long n", sum), here);
  ASSERT_TRUE(name.Take(entry));
  // The parts arrive in reverse, so this also checks that number 1 is put in front of number 2.
  EXPECT_EQ(std::u16string(name.units), u"A very long name.txt");
  EXPECT_EQ(name.slots, 2u);
  // The same object now takes a shorter name whose slot has no closing 0. The result must end
  // after 13 units and show nothing of the 20-unit name before it.
  name.Reset();
  name.Add(slot(0x41, u"thirteen_char", sum), here);
  ASSERT_TRUE(name.Take(entry));
  EXPECT_EQ(std::u16string(name.units), u"thirteen_char");
}

}  // namespace

}  // namespace fatfile_test
