// NTFS files by path: lookups through "$I30" indexes (root and INDX blocks), reads through
// KVNTFS_FILE compared with ntfscat, and rewrites checked with ntfscat, ntfsfix and ntfsresize.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvfile.h"
#include "engine/ntfs/ntfs_index.h"
#include "format_tools.h"
#include "ntfs_fixture.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace ntfs_files_test {

namespace {

using ntfstest::NtfsDisk;
using ntfstest::NtfsSession;
using ntfstest::Q;
using ntfstest::Sh;

// The fixture's names run from frag0000 to frag0499, so "frag0500" below is the first one that
// does not exist. The value also selects which cached volume Volume() hands out.
constexpr int kNames = 500;
constexpr int kSmallNames = 40;
constexpr int32_t kRead = FILE_READ | FILE_BINARY | FILE_NO_OS;
constexpr int32_t kReadWrite = FILE_READ_WRITE | FILE_BINARY | FILE_NO_OS;

// What `ntfscat -f PART NAME | sha256sum | cut -c1-64` prints: the hash of what ntfscat wrote
// (of nothing, when it could not read the file), and a newline.
std::string NtfsCat(const std::string& part, const std::string& name) {
  // The newline makes the result comparable with Sha(), which adds one too.
  return kvtest::OutputSha256("ntfscat -f " + Q(part) + " " + Q(name)) + "\n";
}

// The populated volumes, each made once per test program and only when a test asks for it:
// a root of 500 "fragNNNN" names (INDX blocks, two levels) for the lookups, a smaller one for
// the writes; both hold a resident, an empty, a larger, a fragmented and a sparse-tailed file.
class NtfsFiles : public ::testing::Test {
 protected:
  // There are two slots only: kNames picks large_ and any other count picks small_, whose content
  // is then fixed by the count of the first call.
  static NtfsDisk& Volume(int names) {
    NtfsDisk*& disk = names == kNames ? large_ : small_;
    if (dir_ == nullptr) dir_ = new kvtest::TempDir;
    // The volume is cut to whole cylinders: 32 MiB are 65536 sectors, (65536 + 63) / 16065 = 4, so
    // it gets 4 * 16065 - 63 = 64197 sectors. File options read name=size:seed.
    if (disk == nullptr)
      disk = new NtfsDisk(*dir_, "files" + std::to_string(names), 32, 1024,
                          "--file small.txt=100:1 --file README.TXT=50:3 --file empty.dat=0 "
                          "--file big.bin=200000:2 --file tail.bin=3000:4 --file frag.bin=0 "
                          "--fragment " + std::to_string(names) +
                              " --fallocate frag.bin=300000 --truncate tail.bin=70000");
    return *disk;
  }
  // Volumes that no test asked for are still null here, which delete accepts. The pointers are
  // cleared because Volume() and Sha() test them for null, so a repeated run of the suite makes
  // its files anew.
  static void TearDownTestSuite() {
    delete large_;
    delete small_;
    delete dir_;
    large_ = small_ = nullptr;
    dir_ = nullptr;
  }

  // A copy of the image for a test that writes.
  std::string CopyImage(const std::string& name) const {
    // This call must come before dir_ is dereferenced on the next line, since Volume() creates the
    // folder when no test has done so yet.
    const std::string source = Volume(kSmallNames).image();
    const std::string copy = *dir_ / (name + ".img");
    EXPECT_TRUE(kvtest::CopySparse(source, copy)) << source;
    return copy;
  }

  // The bytes of a file read whole through KVNTFS_FILE.
  static std::vector<uint8_t> ReadThroughEngine(KVPARTITION* p, const std::string& name) {
    std::vector<uint8_t> bytes;
    FILE_BASE* file = kvFileOpen(("C:\\" + name).c_str(), kRead, p);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed open is recorded
    // here and the function returns no bytes.
    EXPECT_NE(file, nullptr) << name;
    if (file == nullptr) return bytes;
    uint64_t size = 0;
    EXPECT_EQ(kvFileSize(file, &size), KV_OK);
    bytes.resize(size);
    uint32_t done = 0;
    // An empty file is not read at all; done keeps its 0 and still equals size below.
    if (size != 0) {
      EXPECT_EQ(kvFileRead(file, bytes.data(), uint32_t(size), &done), KV_OK) << name;
    }
    EXPECT_EQ(done, size);
    EXPECT_EQ(kvFileClose(file), KV_OK);
    // Closing does not free the object: the caller owns what kvFileOpen returned and deletes it
    // after the close.
    delete file;
    return bytes;
  }

  static std::string Sha(const std::vector<uint8_t>& bytes) {
    // Tests that build their own disk never call Volume(), so the folder may not exist yet.
    if (dir_ == nullptr) dir_ = new kvtest::TempDir;
    // One file is reused for each hash, so a call overwrites the bytes of the one before.
    const std::string file = *dir_ / "bytes";
    kvtest::WriteFileBytes(file, bytes);
    return kvtest::Sha256(file) + "\n";
  }

  static kvtest::TempDir* dir_;
  static NtfsDisk* large_;
  static NtfsDisk* small_;
};
kvtest::TempDir* NtfsFiles::dir_ = nullptr;
NtfsDisk* NtfsFiles::large_ = nullptr;
NtfsDisk* NtfsFiles::small_ = nullptr;

TEST_F(NtfsFiles, EveryFileReadsAsNtfscatGivesIt) {
  NtfsDisk& disk = Volume(kNames);
  const std::string part = disk.Part();
  const std::string before = kvtest::Sha256(disk.image());
  {
    // The session lives in this block so that it has ended before the image is hashed again; the
    // closing comparison then covers anything written at shutdown as well.
    auto engine = kvtest::ImageEngineSession(disk.image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names = {"small.txt", "README.TXT", "empty.dat", "big.bin",
                                      "tail.bin",  "frag.bin"};
    // The sample takes both ends of the name range, two neighbours in its middle and one in
    // between, so the lookups land in different parts of the index.
    for (int k : {0, 1, 2, 137, 250, 251, 498, kNames - 1}) {
      char name[16];
      std::snprintf(name, sizeof name, "frag%04d", k);
      names.push_back(name);
    }
    for (const std::string& name : names)
      EXPECT_EQ(Sha(ReadThroughEngine(p, name)), NtfsCat(part, name)) << name;
    // Lookups ignore case.
    EXPECT_EQ(Sha(ReadThroughEngine(p, "readme.txt")), NtfsCat(part, "README.TXT"));
    EXPECT_EQ(Sha(ReadThroughEngine(p, "FRAG0321")), NtfsCat(part, "frag0321"));
  }
  EXPECT_EQ(kvtest::Sha256(disk.image()), before) << "reading writes nothing";
}

TEST_F(NtfsFiles, EveryNameOfTheRootIsFoundAndPathsAreChecked) {
  NtfsSession session(Volume(kNames).image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_VOLUME& v = session.volume();
  uint32_t record = 0, directory = 0;
  // ASSERT in the loop stops at the first name that is not found, instead of reporting up to 500
  // failures.
  for (int k = 0; k < kNames; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "\\frag%04d", k);
    ASSERT_EQ(v.ResolvePath(name, &record, &directory), KV_OK) << name;
    // A file found by name must have a record past those reserved for the system files, and the
    // directory handed back is the one that holds it, here the root.
    EXPECT_GE(record, FRS_FIRST_FREE);
    EXPECT_EQ(directory, FRS_ROOT);
  }
  EXPECT_EQ(v.ResolvePath("\\", &record, &directory), KV_OK);
  EXPECT_EQ(record, FRS_ROOT) << "the root's own entry";
  // An empty path, a doubled separator and a trailing one are malformed, while a well-formed name
  // that is absent is "not found". "frag00" is the beginning of many names and must not match any
  // of them. A path that goes on through a plain file fails on a missing attribute. The leading
  // backslash is optional: "frag0500" is looked up like "\\missing".
  struct Case {
    const char* path;
    KVRET ret;
  } cases[] = {{"DIR\\", ERR_NTFS_PATH_INVALID},    {"", ERR_NTFS_PATH_INVALID},
               {"\\missing", ERR_NTFS_FILE_NOT_FOUND}, {"frag0500", ERR_NTFS_FILE_NOT_FOUND},
               {"frag00", ERR_NTFS_FILE_NOT_FOUND},   {"\\\\x", ERR_NTFS_PATH_INVALID},
               {"small.txt\\x", ERR_NTFS_ATTRIBUTE_MISSING}};
  for (const Case& c : cases) {
    NTFS_OPEN_FILE* file = nullptr;
    EXPECT_EQ(v.NtfsOpenFile(c.path, &file), c.ret) << c.path;
    // The pointer starts as null for each case, so this shows that a failed open does not hand out
    // an object.
    EXPECT_EQ(file, nullptr);
  }
  NTFS_OPEN_FILE* file = nullptr;
  ASSERT_EQ(v.NtfsOpenFile("\\big.bin", &file), KV_OK);
  EXPECT_EQ(v.NtfsGetFileSize(file), 200000u);
  EXPECT_EQ(file->flags & NOF_SEVERAL_STREAMS, 0u);
  // A size of 1 GiB is far beyond the file's 200000 bytes and is refused as past the end.
  EXPECT_EQ(v.NtfsSetFileSize(file, 1u << 30), ERR_NTFS_END_OF_FILE);
  uint8_t byte = 0;
  // The offset just behind the last byte, 199999, is a valid position; the one-byte read from
  // there fails instead of succeeding with a short count.
  EXPECT_EQ(v.NtfsSeekFile(file, 200000), KV_OK);
  EXPECT_EQ(v.NtfsReadFile(file, &byte, 1), ERR_NTFS_END_OF_FILE);
  EXPECT_EQ(v.NtfsCloseFile(file), KV_OK);
}

TEST_F(NtfsFiles, CompressedDataIsRefused) {
  const std::string image = CopyImage("compressed");
  {
    NtfsSession session(image);
    ASSERT_EQ(session.Load(), KV_OK);
    NTFS_OPEN_FILE* file = nullptr;
    ASSERT_EQ(session.volume().NtfsOpenFile("big.bin", &file), KV_OK);
    // Only the flag in the attribute record is changed; the data stays as it was, so the refusal
    // depends on the flag alone.
    uint8_t* r = file->data->Record();
    NtfsPut16(r + ATTR_FLAGS, NtfsGet16(r + ATTR_FLAGS) | ATTR_FLAG_COMPRESSED);
    // The record was edited directly in memory, so the file has to be marked as modified for the
    // close to write the change to the image.
    file->flags |= NOF_MODIFIED;
    ASSERT_EQ(session.volume().NtfsCloseFile(file), KV_OK);
    EXPECT_EQ(session.volume().NtfsOpenFile("big.bin", &file), ERR_NTFS_COMPRESSED);
  }
  // The second half goes through the public file API in a new session, so it sees the flag as it
  // was stored in the image.
  auto engine = kvtest::ImageEngineSession(image);
  KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kvFileOpen("C:\\big.bin", kRead, p), nullptr);
  // A refused open must release the partition, otherwise it would stay locked for later
  // operations.
  EXPECT_EQ(p->flags & PART_LOCKED, 0u);
}

// Rewrites as the BOOT.INI updater makes them: shorter, longer, resident to non-resident,
// past the end of a non-resident file, and a size cut.
TEST_F(NtfsFiles, RewritesKeepTheVolumeSound) {
  const std::string image = CopyImage("rewrite");
  std::vector<uint8_t> small;
  {
    auto engine = kvtest::ImageEngineSession(image);
    KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
    ASSERT_NE(p, nullptr);
    small = ReadThroughEngine(p, "small.txt");
    // The steps below count on this starting size, so the test stops here if it differs.
    ASSERT_EQ(small.size(), 100u);
  }
  // A step writes `count` bytes at offset `at`; a count of 0 writes nothing.
  struct Step {
    const char* name;
    const char* file;
    uint32_t at;
    uint32_t count;
    uint32_t cut;   // SetSize afterwards when not 0
  };
  // The steps share one image and build on each other, so their order matters. small.txt stays at
  // 100 bytes, then grows to 50 + 250 = 300 and to 100 + 6000 = 6100. big.bin grows to 199000 +
  // 9000 = 208000 before it is cut to 1000.
  const Step steps[] = {
      {"ten bytes at 0 keep the other 90", "small.txt", 0, 10, 0},
      {"longer, still resident", "small.txt", 50, 250, 0},
      {"resident to non-resident", "small.txt", 100, 6000, 0},
      {"past the end of a non-resident file", "big.bin", 199000, 9000, 0},
      {"a gap past the initialized size reads as zeros", "frag.bin", 250000, 60000, 0},
      {"inside the real clusters of a file with a sparse tail", "tail.bin", 1000, 1500, 0},
      {"a size cut", "big.bin", 0, 0, 1000},
      {"an empty file grows", "empty.dat", 0, 700, 0},
  };
  uint32_t seed = 1;
  for (const Step& s : steps) {
    std::vector<uint8_t> expected;
    {
      // Each step gets a new session, so it starts from what the previous one left in the image
      // and not from cached state.
      auto engine = kvtest::ImageEngineSession(image);
      KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
      ASSERT_NE(p, nullptr);
      // The expected content is worked out in memory from the file as it is before the write, then
      // compared with what ntfscat reads after it.
      expected = ReadThroughEngine(p, s.file);
      std::vector<uint8_t> bytes(s.count);
      // A fixed seed makes the letters the same on every run, and carrying it through the steps
      // gives each its own text. The product wraps at 32 bits, which is defined for unsigned
      // values. The first value is 1103527590, whose remainder by 26 is 22, a 'w'.
      for (uint8_t& b : bytes) b = uint8_t('a' + (seed = seed * 1103515245 + 12345) % 26);
      // The buffer only grows here, filling a gap with zeros, and must do so before the copy. A
      // write inside the file keeps the rest: ten bytes at 0 leave 90 of small.txt.
      if (expected.size() < s.at + s.count) expected.resize(s.at + s.count);
      std::copy(bytes.begin(), bytes.end(), expected.begin() + s.at);
      if (s.cut != 0) expected.resize(s.cut);
      FILE_BASE* file = kvFileOpen((std::string("C:\\") + s.file).c_str(), kReadWrite, p);
      ASSERT_NE(file, nullptr) << s.name;
      uint32_t done = 0;
      EXPECT_EQ(kvFileSeek(file, s.at, 0, FILE_SEEK_START), KV_OK);
      if (s.count != 0) {
        EXPECT_EQ(kvFileWrite(file, bytes.data(), s.count, &done), KV_OK) << s.name;
      }
      if (s.cut != 0) {
        EXPECT_EQ(kvFileSetSize(file, s.cut), KV_OK) << s.name;
      }
      EXPECT_EQ(kvFileClose(file), KV_OK);
      delete file;
    }
    // The volume is cut out of the rewritten copy, after the session has ended. Part() of the
    // shared disk would not do, as it extracts from the untouched original.
    const std::string part = *dir_ / "rewrite.vol";
    ASSERT_TRUE(kvtest::CopyRangeSparse(image, uint64_t{ntfstest::kStart} * 512,
                                        uint64_t{Volume(kSmallNames).sectors()} * 512, part, 0, true));
    EXPECT_EQ(NtfsCat(part, s.file), Sha(expected)) << s.name;
    // Sh() itself expects exit status 0, so these calls are checks although their output is not
    // used.
    Sh("ntfsfix -n " + Q(part));
    Sh("ntfsresize --info -f " + Q(part));
  }
}

// Nested folders: every file read through KVNTFS_FILE has the bytes ntfscat gives, at every
// depth, by any case of its path; a folder is not a file.
TEST_F(NtfsFiles, FilesInNestedFoldersReadAsNtfscatGivesThem) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "nested", 16, 512,
                "--dir Docs --dir Docs/Deep --dir Docs/Deep/Deeper --dir Other "
                "--file Docs/a.txt=100:1 --file Docs/Deep/b.bin=5000:2 "
                "--file Docs/Deep/Deeper/c.txt=30:3 --file Other/d.dat=70000:4 --file top.txt=10:5");
  const std::string part = disk.Part();
  {
    auto engine = kvtest::ImageEngineSession(disk.image());
    KVPARTITION* p = kvtest::PartitionRecordAt(0, ntfstest::kStart);
    ASSERT_NE(p, nullptr);
    for (const char* name : {"Docs/a.txt", "Docs/Deep/b.bin", "Docs/Deep/Deeper/c.txt",
                             "Other/d.dat", "top.txt"}) {
      // ntfscat takes the path with slashes and the engine takes it with backslashes, so the same
      // path is kept in both forms.
      std::string engineName = name;
      for (char& c : engineName)
        if (c == '/') c = '\\';
      EXPECT_EQ(Sha(ReadThroughEngine(p, engineName)), NtfsCat(part, name)) << name;
    }
    EXPECT_EQ(Sha(ReadThroughEngine(p, "DOCS\\deep\\DEEPER\\C.TXT")),
              NtfsCat(part, "Docs/Deep/Deeper/c.txt"));
  }
  NtfsSession session(disk.image());
  ASSERT_EQ(session.Load(), KV_OK);
  NTFS_OPEN_FILE* file = nullptr;
  EXPECT_EQ(session.volume().NtfsOpenFile("Docs\\Deep\\", &file), ERR_NTFS_PATH_INVALID);
  EXPECT_EQ(session.volume().NtfsOpenFile("Docs\\Deep\\missing", &file), ERR_NTFS_FILE_NOT_FOUND);
  EXPECT_EQ(session.volume().NtfsOpenFile("Docs\\a.txt\\b", &file), ERR_NTFS_ATTRIBUTE_MISSING);
  // None of the three failed opens may have set the pointer.
  EXPECT_EQ(file, nullptr);
}

// Returns standard output only; error output is dropped. The exit status goes to *status, for the
// caller to check.
std::string Kvctl(const std::string& image, const std::string& command, int* status) {
  std::string out;
  *status = kvtest::Run(std::string(KVCTL_PATH) + " --disk " + Q(image) + " " + command +
                            " 2>/dev/null",
                        &out);
  return out;
}

// kvctl's file commands on NTFS: ls -r gives what ntfsls -R gives, get and cat what ntfscat
// gives, put, rm and label change the volume as ntfscat, ntfsls and ntfslabel then see it.
TEST(NtfsKvctl, FileCommandsServeNtfsPartitions) {
  kvtest::TempDir dir;
  NtfsDisk disk(dir, "kvctl", 16, 512,
                "--dir Docs --dir Docs/Deep --file Docs/a.txt=100:1 --file Docs/Deep/b.bin=5000:2 "
                "--file top.txt=3000:5 --file gone.txt=20:6");
  // These are the arguments between a command and its path: disk 0 and the partition's first
  // sector, giving " 0 63 ".
  const std::string at = " 0 " + std::to_string(ntfstest::kStart) + " ";
  int status = 0;
  const std::string ls = Kvctl(disk.image(), "ls" + at + "-r", &status);
  ASSERT_EQ(status, 0) << ls;
  // The closing quote and comma belong to the pattern, so "/Docs" has to be listed as an entry
  // itself and is not matched by "/Docs/a.txt".
  for (const char* path : {"/Docs\",", "/Docs/a.txt\",", "/Docs/Deep\",", "/Docs/Deep/b.bin\",",
                           "/top.txt\","})
    EXPECT_NE(ls.find(std::string("\"path\":\"") + path), std::string::npos) << path << ls;
  EXPECT_NE(ls.find("\"name\":\"b.bin\",\"record\":"), std::string::npos) << ls;
  EXPECT_NE(ls.find("\"size\":5000"), std::string::npos) << ls;
  EXPECT_NE(ls.find("\"name\":\"$MFT\",\"record\":0,"), std::string::npos) << ls;
  const std::string one = Kvctl(disk.image(), "ls" + at + "/Docs", &status);
  EXPECT_EQ(status, 0) << one;
  EXPECT_NE(one.find("\"path\":\"/Docs/a.txt\""), std::string::npos) << one;
  // Without -r only the folder's direct entries are listed, and b.bin lies one level deeper in
  // Docs/Deep.
  EXPECT_EQ(one.find("b.bin"), std::string::npos) << one;

  const std::string got = dir / "got.bin";
  // The comma operator finishes the call before status is read, so the comparison sees the status
  // of this command.
  EXPECT_EQ((Kvctl(disk.image(), "get" + at + "/Docs/Deep/b.bin " + Q(got), &status), status), 0);
  const std::string part = disk.Part();
  EXPECT_EQ(kvtest::Sha256(got) + "\n", NtfsCat(part, "Docs/Deep/b.bin"));
  const std::string cat = Kvctl(disk.image(), "cat" + at + "/Docs/a.txt", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(cat.find("\"size\":100,"), std::string::npos) << cat;

  // Five bytes replace the 3000 of top.txt, so nothing of the old content may remain behind them;
  // the 9000 bytes go to a name that does not exist yet.
  const std::string shorter = dir / "shorter.txt";
  kvtest::WriteFileBytes(shorter, std::vector<uint8_t>{'s', 'h', 'o', 'r', 't'});
  const std::string longer = dir / "longer.bin";
  kvtest::WriteFileBytes(longer, std::vector<uint8_t>(9000, 'L'));
  for (const std::string& command :
       {"put" + at + Q(shorter) + " /top.txt", "put" + at + Q(longer) + " /Docs/new.bin",
        "rm" + at + "/gone.txt", "label" + at + Q("Data Disk 2024")}) {
    const std::string out = Kvctl(disk.image(), command, &status);
    EXPECT_EQ(status, 0) << command << ": " << out;
  }
  // Making a folder and removing one are refused on NTFS with an error in the output and status 1.
  // Both are tried before the last extraction, so the outside tools also judge the volume after
  // these refusals.
  EXPECT_NE(Kvctl(disk.image(), "mkdir" + at + "/NEWDIR", &status).find("\"error\""),
            std::string::npos);
  EXPECT_EQ(status, 1);
  EXPECT_NE(Kvctl(disk.image(), "rm" + at + "/Docs", &status).find("\"error\""),
            std::string::npos);
  EXPECT_EQ(status, 1);
  // Part() writes to the same file as before, so this refreshes what `part` names too; without it
  // the tools would see the volume before the changes.
  const std::string after = disk.Part();
  // Sh() merges error output into the result, so the exact match also means that ntfscat printed
  // no message.
  EXPECT_EQ(Sh("ntfscat -f " + Q(after) + " top.txt"), "short");
  EXPECT_EQ(NtfsCat(after, "Docs/new.bin"), kvtest::Sha256(longer) + "\n");
  const std::string list = Sh("ntfsls -f " + Q(after));
  EXPECT_EQ(list.find("gone.txt"), std::string::npos) << list;
  EXPECT_NE(Sh("ntfslabel -f " + Q(after)).find("Data Disk 2024"), std::string::npos);
  Sh("ntfsfix -n " + Q(after));
  Sh("ntfsresize --info -f " + Q(after));
}

// The BOOT.INI updater on an NTFS C:: creating a second primary partition renumbers the ARC
// paths of BOOT.INI on the NTFS volume (a longer text), deleting it puts them back (a shorter
// one), as ntfscat reads the file; ntfsfix and ntfsresize accept the volume after each.
TEST(NtfsBootIni, TheUpdaterRewritesBootIniOnNtfs) {
  constexpr uint32_t C = formattools::kCylinder;
  const std::string loader = "[boot loader]\r\ntimeout=30\r\n";
  const std::string systems = "[operating systems]\r\n";
  // Only two numbers vary, in the default line and in the Windows NT entry. The entries for
  // partition(1) and rdisk(1) are fixed, so the exact comparison also shows that the updater
  // leaves them alone. "2" and "3" are one character each, so both texts have the same length.
  auto bootIni = [&](const char* defaultPartition, const char* ntPartition) {
    return loader + "default=multi(0)disk(0)rdisk(0)partition(" + defaultPartition + ")\\WINNT\r\n" +
           systems + "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows 98\"\r\n" +
           "multi(0)disk(0)rdisk(0)partition(" + ntPartition + ")\\WINNT=\"Windows NT\" /fastdetect\r\n" +
           "multi(0)disk(0)rdisk(1)partition(2)\\WINNT=\"Second disk\"\r\n" +
           "C:\\=\"Previous operating system\"\r\n" + std::string(600, ';') + "\r\n";
  };
  kvtest::TempDir dir;
  const std::string host = dir / "BOOT.INI";
  // The host file has to exist before the disk is made, because the fixture script copies it into
  // the volume then.
  kvtest::WriteFileText(host, bootIni("2", "2"));
  // 8 MiB come down to one cylinder: (16384 + 63) / 16065 = 1, so the volume has 16002 sectors and
  // ends at sector 63 + 16002 = 16065. The rest of the disk is free for the second partition.
  NtfsDisk disk(dir, "bootini", 8, 512, "--copy BOOT.INI=" + Q(host), 12 * C);
  // Each call extracts the partition again, so the session that changed the disk must have ended
  // before it.
  auto expect = [&](const std::string& text) {
    const std::string part = disk.Part();
    EXPECT_EQ(Sh("ntfscat -f " + Q(part) + " BOOT.INI"), text);
    Sh("ntfsfix -n " + Q(part));
    Sh("ntfsresize --info -f " + Q(part));
  };
  // Checks the starting text before any change, so that a later mismatch comes from the create or
  // the delete.
  expect(bootIni("2", "2"));
  {
    formattools::ImageSession api(disk.image());
    KVPARTITION* free = api.FreeHolding(C);
    ASSERT_NE(free, nullptr);
    ASSERT_EQ(enCreate(free, FS_FAT, nullptr, 2 * C, C, 0, NO_LETTER), KV_OK) << api.Log();
  }
  expect(bootIni("3", "3"));
  {
    formattools::ImageSession api(disk.image());
    // The new partition is looked up again by its start sector, since this is a new session on the
    // image and the earlier record went with the old one.
    KVPARTITION* made = api.At(C);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(enDelete(made), KV_OK) << api.Log();
  }
  // Creating and then deleting has to give back the starting text byte for byte.
  expect(bootIni("2", "2"));
}

}  // namespace

}  // namespace ntfs_files_test
