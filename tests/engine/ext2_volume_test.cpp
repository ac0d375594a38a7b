// The ext2 volume over libext2fs: volumes made by mke2fs from a directory tree and placed as
// the one Linux partition of a disk image; debugfs, dumpe2fs and e2fsck look at the partition
// afterwards.
#include <ext2fs/ext2fs.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/ext2/ext2io.h"
#include "engine/ext2/ext2vol.h"
#include "engine/fat/kvfat.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvlib2.h"
#include "engine/state_map.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"
#include "ext2_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace ext2_volume_test {

namespace {

using namespace ext2test;

// Reads in calls of 3001 bytes until one returns less than it was asked for, which marks the end
// of the file. An empty file ends on the first call with 0 bytes, and a length that is an exact
// multiple of 3001 takes one more call that returns nothing. The total must then agree with
// GetFileSize.
std::vector<uint8_t> ReadWhole(EXT2_VOLUME& volume, const std::string& path) {
  EXT2_FILE* file = nullptr;
  EXPECT_EQ(volume.OpenFile(path.c_str(), &file), KV_OK) << path;
  std::vector<uint8_t> bytes;
  uint8_t chunk[3001];   // not a multiple of any block size
  for (;;) {
    uint32_t done = 0;
    EXPECT_EQ(volume.ReadFile(file, chunk, sizeof chunk, &done), KV_OK) << path;
    bytes.insert(bytes.end(), chunk, chunk + done);
    if (done < sizeof chunk) break;
  }
  EXPECT_EQ(volume.GetFileSize(file), bytes.size()) << path;
  EXPECT_EQ(volume.CloseFile(file), KV_OK);
  return bytes;
}

// Replaces a file's contents through an already open volume. Once the file is open it is closed on
// success and failure alike, and the earliest error is the one returned; the result of closing
// counts only when the steps before it went well.
KVRET Rewrite(EXT2_VOLUME& volume, const std::string& path, const std::string& text) {
  EXT2_FILE* file = nullptr;
  KVRET ret = volume.OpenFile(path.c_str(), &file);
  if (ret != KV_OK) return ret;
  // The write goes first and the size second: text shorter than the old contents leaves the old
  // tail behind it, and SetFileSize then cuts that off. For text longer than the old file the
  // write has already grown it, and the new size merely confirms the length.
  ret = volume.WriteFile(file, text.data(), static_cast<uint32_t>(text.size()));
  if (ret == KV_OK) ret = volume.SetFileSize(file, static_cast<uint32_t>(text.size()));
  if (ret == KV_OK && volume.GetFileSize(file) != text.size()) ret = ERR_INTERNAL;
  KVRET closed = volume.CloseFile(file);
  return ret != KV_OK ? ret : closed;
}

// ---- Reading -------------------------------------------------------------------------------

TEST(Ext2Volume, FilesReadAsDebugfsDumpsThem) {
  struct Case {
    const char* path;       // through the engine
    const char* dumpPath;   // what debugfs dumps (it does not follow links)
  };
  // Two rows go through links: /etc/fstab is a link in the last part of the path and /lnk a link
  // in the middle of one. debugfs is therefore given the target's path, while the engine has to
  // find the same bytes by following the link itself.
  const Case cases[] = {
      {"/big.bin", "/big.bin"},           {"/sub/a.txt", "/sub/a.txt"},
      {"/etc/lilo.conf", "/etc/lilo.conf"}, {"/etc/fstab", "/etc/fstab.real"},
      {"/lnk/a.txt", "/sub/a.txt"},       {"/empty", "/empty"},
  };
  for (const char* blockSize : {"1024", "4096"}) {
    SCOPED_TRACE(std::string("block size ") + blockSize);
    kvtest::TempDir dir;
    Ext2Disk disk(dir, kUnderstood + " -b " + blockSize);
    // The hash is taken before the session exists and compared after its scope has ended, so a
    // write made on opening, closing or destruction would show up as well as one made while
    // reading.
    const std::string before = disk.Hash();
    {
      Ext2Session session(disk.image());
      ASSERT_EQ(session.volume().Open(), KV_OK);
      // With 512-byte sectors, 1024-byte blocks give 2 sectors per block and 4096-byte blocks give
      // 8; the block count is the volume's sectors divided by that.
      EXPECT_EQ(session.volume().SectorsPerBlock(), std::stoul(blockSize) / 512);
      EXPECT_EQ(session.volume().BlockCount(), kVolumeSectors / (std::stoul(blockSize) / 512));
      for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = dir / "dump.out";
        disk.Debugfs(std::string("dump ") + c.dumpPath + " " + out);
        const std::vector<uint8_t> bytes = ReadWhole(session.volume(), c.path);
        const std::string ours = dir / "ours.out";
        kvtest::WriteFileBytes(ours, bytes);
        EXPECT_EQ(kvtest::Sha256(ours), kvtest::Sha256(out));
      }
      // A failed open must leave the handle null, which the callers here rely on when they pass it
      // on to CloseFile.
      EXT2_FILE* file = nullptr;
      EXPECT_EQ(session.volume().OpenFile("/no/such/file", &file), ERR_FAT_NOT_FOUND);
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(session.volume().Close(), KV_OK);
    }
    EXPECT_EQ(disk.Hash(), before) << "reading and closing write nothing";
  }
}

// ---- Writing -------------------------------------------------------------------------------

const std::string kRefilled = "/dev/hda1 /boot ext2 defaults 1 2\n";

// The volume is changed in one session and closed; then e2fsck and debugfs judge the image on
// their own. The checks cover the contents, the number of blocks kept and the bytes after the end
// of the file in its last block.
TEST(Ext2Volume, WritesAndNewSizesReachTheDiskAndTheVolumeStaysClean) {
  struct Case {
    const char* path;
    std::string text;
  };
  const Case cases[] = {
      {"/etc/lilo.conf", "boot=/dev/hda\nimage=/vmlinuz\n"},   // 3 blocks down to part of one
      {"/sub/a.txt", Text(9000, 11)},                           // grows past several blocks
      {"/big.bin", Text(1500, 5)},                               // loses its indirect block
      {"/empty", "now with contents\n"},
  };
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood + " -b 1024");
  {
    Ext2Session session(disk.image());
    ASSERT_EQ(session.volume().Open(), KV_OK);
    for (const Case& c : cases) EXPECT_EQ(Rewrite(session.volume(), c.path, c.text), KV_OK) << c.path;
    // Emptied after a read (the block read is the one freed), then written again.
    EXT2_VOLUME& v = session.volume();
    EXT2_FILE* file = nullptr;
    ASSERT_EQ(v.OpenFile("/etc/fstab.real", &file), KV_OK);
    char head[10];
    ASSERT_EQ(v.ReadFile(file, head, sizeof head, nullptr), KV_OK);
    // Reading ten bytes moved the file position, and the refill has to start at byte 0. Without
    // the seek it could start at offset 10, and the size checked below would no longer equal the
    // length of the text.
    ASSERT_EQ(v.SeekFile(file, 0), KV_OK);
    ASSERT_EQ(v.SetFileSize(file, 0), KV_OK);
    EXPECT_EQ(v.GetFileSize(file), 0u);
    ASSERT_EQ(v.WriteFile(file, kRefilled.data(), static_cast<uint32_t>(kRefilled.size())), KV_OK);
    EXPECT_EQ(v.GetFileSize(file), kRefilled.size());
    EXPECT_EQ(v.CloseFile(file), KV_OK);
    ASSERT_EQ(session.volume().Close(), KV_OK);
  }
  std::string report;
  // The session's scope has ended, so the volume is closed before the outside tools read the
  // image; while it was open, changes could still have been held in memory.
  EXPECT_EQ(disk.Fsck(&report), 0) << report;
  EXPECT_EQ(disk.Debugfs("cat /etc/fstab.real"), kRefilled);
  const std::string part = disk.Part();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(disk.Debugfs(std::string("cat ") + c.path), c.text);
    // Exactly the blocks the new size needs, and nothing of the old contents past the end.
    std::istringstream blocks(disk.Debugfs(std::string("blocks ") + c.path));
    std::vector<uint64_t> numbers;
    for (uint64_t b; blocks >> b;) numbers.push_back(b);
    // Rounds up to whole 1024-byte blocks: 9000 bytes need 10023 / 1024 = 9 and 1500 bytes need 2.
    // ext2 inodes address twelve blocks directly, so none of these sizes needs an indirect block,
    // and one left over would make the list too long.
    EXPECT_EQ(numbers.size(), (c.text.size() + 1023) / 1024);   // no indirect block any more
    ASSERT_FALSE(numbers.empty());
    // Bytes used in the last block: 1500 % 1024 = 476, so bytes 476 to 1023 have to be zero. A
    // result of 0 means the text fills its last block and there is no remainder to check.
    const size_t tail = c.text.size() % 1024;
    // debugfs numbers blocks from the start of the partition, so the number times 1024 is a byte
    // offset into the extracted partition, not into the whole disk image.
    const std::vector<uint8_t> last = kvtest::ReadFileRange(part, numbers.back() * 1024, 1024);
    ASSERT_EQ(last.size(), 1024u);
    if (tail != 0) {
      EXPECT_TRUE(std::all_of(last.begin() + tail, last.end(), [](uint8_t b) { return b == 0; }))
          << "stale bytes past the end of the file";
    }
  }
}

TEST(Ext2Volume, WritingThroughASymbolicLinkChangesItsTarget) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood);
  const std::string text = "/dev/hda3 / ext2 defaults 1 1\n/dev/hda4 none swap sw 0 0\n";
  {
    Ext2Session session(disk.image());
    ASSERT_EQ(session.volume().Open(), KV_OK);
    ASSERT_EQ(Rewrite(session.volume(), "/etc/fstab", text), KV_OK);
    ASSERT_EQ(session.volume().Close(), KV_OK);
  }
  EXPECT_EQ(disk.Debugfs("cat /etc/fstab.real"), text);
  // The text arriving in fstab.real does not prove that the link survived. An engine that replaced
  // the link by a regular file would fail here, because debugfs describes the link itself.
  const std::string stat = disk.Debugfs("stat /etc/fstab");
  EXPECT_NE(stat.find("Type: symlink"), std::string::npos) << stat;
  std::string report;
  EXPECT_EQ(disk.Fsck(&report), 0) << report;
}

// ---- The feature gate ----------------------------------------------------------------------

TEST(Ext2Volume, FeaturesItDoesNotKnowStopWhatExt2sRulesSay) {
  // Each row gives the result of Open and then that of OpenFile on the same volume. When Open
  // refuses, OpenFile reports a volume that is not open; a feature that merely forbids writing
  // lets Open succeed and makes OpenFile the call that refuses.
  struct Case {
    const char* name;
    std::string options;
    KVRET open;    // reading
    KVRET write;   // opening a file for writing
  };
  constexpr KVRET kRefused = ERR_EXT2_UNSUPPORTED_FEATURE;
  const Case cases[] = {
      {"no features at all", "-t ext2 -O none", KV_OK, KV_OK},
      {"filetype, sparse_super, large_file", kUnderstood, KV_OK, KV_OK},
      // mke2fs.conf gives ext2 ext_attr, resize_inode and dir_index: compatible features,
      // which stop nothing.
      {"mke2fs's default ext2", "-t ext2", KV_OK, KV_OK},
      {"ext3: a journal (compatible)", "-t ext3", KV_OK, KV_OK},
      {"one compatible feature", "-t ext2 -O none,ext_attr", KV_OK, KV_OK},
      {"ext4", "-t ext4", kRefused, ERR_EXT2_NOT_OPEN},
      {"one incompatible feature", kUnderstood + ",extent", kRefused, ERR_EXT2_NOT_OPEN},
      {"one read-only feature", kUnderstood + ",dir_nlink", KV_OK, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    Ext2Disk disk(dir, c.options);
    const std::string before = disk.Hash();
    {
      Ext2Session session(disk.image());
      EXPECT_EQ(session.volume().Open(), c.open);
      EXPECT_EQ(session.volume().IsOpen(), c.open == KV_OK);
      EXT2_FILE* file = nullptr;
      EXPECT_EQ(session.volume().OpenFile("/sub/a.txt", &file), c.write);
      // In the refused rows the handle is still null, and closing a null handle has to succeed.
      EXPECT_EQ(session.volume().CloseFile(file), KV_OK);
    }
    EXPECT_EQ(disk.Hash(), before) << "nothing is written";
  }
}

// ---- The I/O manager -----------------------------------------------------------------------

class Ext2IoTest : public Ext2ChannelTest {};

TEST_F(Ext2IoTest, OnlyTheServedVolumesNameOpens) {
  io_channel other = nullptr;
  // The manager accepts exactly the name of the volume it serves. A different number of the same
  // form is refused, and so is the right name with one more digit, which a comparison of prefixes
  // would let through.
  EXPECT_EQ(Ext2IoManager()->open("00000000", IO_FLAG_RW, &other), EXT2_ET_BAD_DEVICE_NAME);
  EXPECT_EQ(Ext2IoManager()->open((std::string(name_) + "0").c_str(), 0, &other),
            EXT2_ET_BAD_DEVICE_NAME);
  EXPECT_EQ(other, nullptr);
  // Once the volume is forgotten, even the correct name has to fail, so a channel cannot be opened
  // on a volume that is no longer served.
  Ext2IoForgetVolume(&session_->volume());
  EXPECT_EQ(Ext2IoManager()->open(name_, 0, &other), EXT2_ET_BAD_DEVICE_NAME) << "none served";
  EXPECT_EQ(std::string(Ext2IoManager()->name), "Kv I/O Manager");
  EXPECT_EQ(Ext2IoManager()->magic, EXT2_ET_MAGIC_IO_MANAGER);
  char expected[32];
  // The device name is the volume object's address in upper-case hexadecimal, padded with zeros to
  // at least eight digits.
  std::snprintf(expected, sizeof expected, "%08lX",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&session_->volume())));
  EXPECT_STREQ(name_, expected);
}

// Whether the cache served a read is seen from Requests(): an unchanged count means that the disk
// was not asked. The steps build on each other, since each one starts with the block that the step
// before left in the cache, so their order matters.
TEST_F(Ext2IoTest, TheOneBlockCache) {
  std::vector<uint8_t> a(1024), b(1024), c(2048);
  // A byte count reads the whole block; the same block then comes from the cache.
  session_->disk().ClearLogs();
  // In libext2fs a negative count is a number of bytes and a positive one a number of blocks. Here
  // 100 bytes are asked for, yet all of block 1 is read and kept, so the full read that follows
  // costs no request.
  ASSERT_EQ(Read(1, -100, a.data()), 0);
  EXPECT_EQ(Requests(), 1u);
  ASSERT_EQ(Read(1, 1, b.data()), 0);
  EXPECT_EQ(Requests(), 1u) << "served from the cache";
  EXPECT_EQ(b, OnDisk(1, 1024));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 100, b.begin()));
  EXPECT_EQ(Read(1, -1025, a.data()), EXT2_ET_INVALID_ARGUMENT) << "more than a block";

  // A one-block read of another block reads it and caches it.
  ASSERT_EQ(Read(5, 1, a.data()), 0);
  EXPECT_EQ(Requests(), 2u);
  ASSERT_EQ(Read(5, 1, a.data()), 0);
  EXPECT_EQ(Requests(), 2u);
  // Longer reads go to the disk.
  ASSERT_EQ(Read(5, 2, c.data()), 0);
  EXPECT_EQ(Requests(), 3u);

  // A one-block write of the cached block updates it.
  std::fill(b.begin(), b.end(), 0x5A);
  ASSERT_EQ(Write(5, 1, b.data()), 0);
  EXPECT_EQ(OnDisk(5, 1024), b);
  // The count is taken after the write because the write makes requests of its own; only the read
  // that follows is being measured.
  const size_t afterWrite = Requests();
  ASSERT_EQ(Read(5, 1, a.data()), 0);
  EXPECT_EQ(Requests(), afterWrite);
  EXPECT_EQ(a, b);
  // So does a byte-count write, of a partial last sector too (the rest of it is kept).
  std::vector<uint8_t> head(700, 0x11);
  // 700 bytes are one full sector and 188 bytes of the next. The other 324 bytes of that sector
  // must keep their 0x5A, on the disk and in the cached copy.
  ASSERT_EQ(Write(5, -700, head.data()), 0);
  std::vector<uint8_t> expected = b;
  std::fill(expected.begin(), expected.begin() + 700, 0x11);
  EXPECT_EQ(OnDisk(5, 1024), expected);
  const size_t afterPartial = Requests();
  ASSERT_EQ(Read(5, 1, a.data()), 0);
  EXPECT_EQ(Requests(), afterPartial);
  EXPECT_EQ(a, expected);

  // A write of several blocks forgets the cache.
  std::fill(c.begin(), c.end(), 0x77);
  // The write covers blocks 6 and 7 and does not touch the cached block 5, yet the cache is
  // dropped all the same. The next read of block 5 therefore costs exactly one request and still
  // returns the right bytes.
  ASSERT_EQ(Write(6, 2, c.data()), 0);
  const size_t afterLong = Requests();
  ASSERT_EQ(Read(5, 1, a.data()), 0);
  EXPECT_EQ(Requests(), afterLong + 1);
  EXPECT_EQ(a, expected);
}

// The undo keeps the sectors its filter names before their first write, each run of them in
// one read, and a roll-back writes them back as they were.
TEST_F(Ext2IoTest, TheUndoKeepsRunsOfSectorsInOneReadEach) {
  const std::vector<uint8_t> before = OnDisk(20, 4 * 1024);
  // Every sector of blocks 20 to 23 but the third block's second one.
  const auto keep = [](void* self, unsigned long long sector) {
    const auto first = *static_cast<const unsigned long long*>(self);
    // With first = 40 the filter names partition sectors 40 to 47 except 45, which is the second
    // sector of block 22. The gap splits the eight sectors into the runs 40-44 and 46-47.
    return sector >= first && sector < first + 8 && sector != first + 5;
  };
  unsigned long long first = 20 * 2;   // partition sectors
  // The undo has to be started before the first write, because the old contents are read just
  // ahead of being overwritten. The filter receives the address of first, so that variable must
  // stay alive while the undo runs.
  ASSERT_EQ(Ext2IoStartUndo(channel_, keep, &first), 0);
  session_->disk().ClearLogs();
  std::vector<uint8_t> ones(4 * 1024, 0x33);
  ASSERT_EQ(Write(20, 4, ones.data()), 0);
  size_t reads = 0;
  for (const platform::DiskRequest& r : session_->disk().RequestLog())
    reads += r.op == platform::DiskRequest::Op::Read ? 1 : 0;
  EXPECT_EQ(reads, 2u) << "sectors 0-4 and 6-7 of the write";
  ASSERT_EQ(Write(20, 4, ones.data()), 0);
  // The first write logs two reads and one write, the second one write alone, which makes four
  // requests. A second saving would add reads and, worse, would keep the 0x33 bytes in place of
  // the original ones.
  EXPECT_EQ(session_->disk().RequestLog().size(), reads + 2) << "kept once";
  EXPECT_EQ(OnDisk(20, 4 * 1024), ones);
  ASSERT_EQ(Ext2IoRollBack(channel_), 0);
  std::vector<uint8_t> expected = before;
  // Sector 5 of the area was left out by the filter, so nothing was kept for it and the roll-back
  // leaves the newly written bytes there.
  std::fill(expected.begin() + 5 * 512, expected.begin() + 6 * 512, 0x33);
  EXPECT_EQ(OnDisk(20, 4 * 1024), expected);
}

// The channel's read_error is a plain C function pointer that cannot carry state of its own, so
// the handler counts its calls in a global; the test sets it to zero before each counted read.
int gReadErrorCalls = 0;
errcode_t CountingReadError(io_channel, unsigned long, int, void*, size_t, int, errcode_t) {
  ++gReadErrorCalls;
  // This is a library code, unlike the engine code that the same read gives without a handler, so
  // getting it back shows that the handler's result replaced the error.
  return EXT2_ET_SHORT_READ;
}

TEST_F(Ext2IoTest, AFailedReadZeroFillsAndGoesToTheHandler) {
  // The bad sector is the second one of block 9: two sectors per block, plus one, counted from the
  // start of the partition on the disk.
  session_->disk().Faults().badRead[kStart + 9 * 2 + 1] = platform::kErrorReadFault;
  struct Case {
    const char* name;
    unsigned long long block;
    int count;
    size_t bytes;
  };
  // The 300 bytes of the first row lie wholly in block 9's readable first sector, but the read
  // still fails because a byte count fetches the whole block. The last row covers blocks 8 to 10
  // with the bad one in the middle, and its whole 3072 bytes are zeroed, readable blocks included.
  const Case cases[] = {
      {"a byte count", 9, -300, 300},
      {"one block", 9, 1, 1024},
      {"several blocks", 8, 3, 3072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is larger than the longest request and filled with 0xAA, so the checks can see
    // both that the requested bytes became zero and that nothing was written beyond them.
    std::vector<uint8_t> data(4096, 0xAA);
    channel_->read_error = nullptr;
    const errcode_t err = Read(c.block, c.count, data.data());
    EXPECT_NE(err, 0);
    EXPECT_LT(err, EXT2_ET_BASE) << "the engine's own code";
    EXPECT_EQ(MapExt2Error(err), static_cast<KVRET>(err));
    EXPECT_TRUE(std::all_of(data.begin(), data.begin() + c.bytes, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(data.begin() + c.bytes, data.end(), [](uint8_t b) { return b == 0xAA; }));

    gReadErrorCalls = 0;
    channel_->read_error = CountingReadError;
    std::fill(data.begin(), data.end(), 0xAA);
    EXPECT_EQ(Read(c.block, c.count, data.data()), EXT2_ET_SHORT_READ);
    // One call per failed request, even when the request covers several blocks.
    EXPECT_EQ(gReadErrorCalls, 1);
    EXPECT_EQ(data[0], 0);
  }
  channel_->read_error = nullptr;
  // The failed block is not taken from the cache afterwards.
  session_->disk().Faults().badRead.clear();
  std::vector<uint8_t> data(1024);
  ASSERT_EQ(Read(9, 1, data.data()), 0);
  EXPECT_EQ(data, OnDisk(9, 1024));
}

TEST(Ext2Volume, AFileReadOverABadSectorGivesTheEnginesCode) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood + " -b 1024");
  std::istringstream blocks(disk.Debugfs("blocks /big.bin"));
  uint64_t first = 0;
  ASSERT_TRUE(blocks >> first);
  Ext2Session session(disk.image());
  ASSERT_EQ(session.volume().Open(), KV_OK);
  // The fault is set after Open, so it hits the file's first data block and not the opening.
  // debugfs gives a block number within the partition; with 1024-byte blocks it is doubled to get
  // sectors and moved by the partition's start.
  session.disk().Faults().badRead[kStart + first * 2] = platform::kErrorReadFault;
  EXT2_FILE* file = nullptr;
  ASSERT_EQ(session.volume().OpenFile("/big.bin", &file), KV_OK);
  std::vector<uint8_t> data(100);
  // A value that no correct call would leave behind, so that the check for 0 proves ReadFile set
  // the count on failure.
  uint32_t done = 77;
  const KVRET ret = session.volume().ReadFile(file, data.data(), 100, &done);
  EXPECT_NE(ret, KV_OK);
  EXPECT_LT(ret, 1000u) << "not a library code";
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(session.volume().CloseFile(file), KV_OK);
}

// ---- Error codes ---------------------------------------------------------------------------

TEST(Ext2Errors, LibraryCodesMapAndEngineCodesPass) {
  struct Case {
    long code;
    KVRET expected;
  };
  // Codes below EXT2_ET_BASE are the engine's own and pass unchanged; the rows at EXT2_ET_BASE - 1
  // and EXT2_ET_BASE hold that border in place. Library codes are grouped by meaning, and those
  // without a group, such as EXT2_ET_FILE_TOO_BIG, become ERR_EXT2_LIBRARY.
  const Case cases[] = {
      {0, KV_OK},
      {ERR_NO_MEMORY, ERR_NO_MEMORY},
      {ERR_FAT_NOT_FOUND, ERR_FAT_NOT_FOUND},
      {EXT2_ET_BASE - 1, static_cast<KVRET>(EXT2_ET_BASE - 1)},
      {EXT2_ET_BASE, ERR_EXT2_LIBRARY},
      {EXT2_ET_MAGIC_EXT2FS_FILSYS, ERR_EXT2_MAGIC},
      {EXT2_ET_MAGIC_EXT2_FILE, ERR_EXT2_MAGIC},
      {EXT2_ET_MAGIC_E2IMAGE, ERR_EXT2_LIBRARY},
      {EXT2_ET_BAD_MAGIC, ERR_EXT2_BAD_MAGIC},
      {EXT2_ET_REV_TOO_HIGH, ERR_EXT2_UNSUPPORTED_FEATURE},
      {EXT2_ET_RO_FILSYS, ERR_EXT2_READ_ONLY},
      {EXT2_ET_GDESC_READ, ERR_EXT2_READ},
      {EXT2_ET_GDESC_BAD_INODE_TABLE, ERR_EXT2_GROUP_DESCRIPTOR},
      {EXT2_ET_INODE_BITMAP_WRITE, ERR_EXT2_WRITE},
      {EXT2_ET_NEXT_INODE_READ, ERR_EXT2_READ},
      {EXT2_ET_DIR_CORRUPTED, ERR_EXT2_DIR_CORRUPTED},
      {EXT2_ET_SHORT_READ, ERR_EXT2_LIBRARY},
      {EXT2_ET_BAD_INODE_TEST, ERR_EXT2_BAD_INODE},
      {EXT2_ET_BAD_BLOCK_MARK, ERR_EXT2_BAD_BLOCK},
      {EXT2_ET_BAD_TIND_BLOCK, ERR_EXT2_BAD_INDIRECT},
      {EXT2_ET_SYMLINK_LOOP, ERR_EXT2_SYMLINK_LOOP},
      {EXT2_ET_RO_UNSUPP_FEATURE, ERR_EXT2_UNSUPPORTED_FEATURE},
      {EXT2_ET_NO_MEMORY, ERR_NO_MEMORY},
      {EXT2_ET_INVALID_ARGUMENT, ERR_BAD_ARGUMENT},
      {EXT2_ET_INODE_ALLOC_FAIL, ERR_EXT2_INODE_ALLOC},
      {EXT2_ET_FILE_NOT_FOUND, ERR_FAT_NOT_FOUND},
      {EXT2_ET_FILE_RO, ERR_EXT2_FILE_READ_ONLY},
      {EXT2_ET_UNIMPLEMENTED, ERR_EXT2_UNIMPLEMENTED},
      {EXT2_ET_CANCEL_REQUESTED, ERR_CANCELLED},
      {EXT2_ET_FILE_TOO_BIG, ERR_EXT2_LIBRARY},
      {EXT2_ET_BAD_DEVICE_NAME, ERR_EXT2_LIBRARY},
  };
  for (const Case& c : cases) EXPECT_EQ(MapExt2Error(c.code), c.expected) << c.code;
}

// ---- Used map and bad blocks ---------------------------------------------------------------

// The free blocks dumpe2fs lists ("Free blocks: 539-2999, 3001-8191").
std::set<uint64_t> FreeBlocks(const std::string& dump) {
  std::set<uint64_t> free;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    // The two leading spaces pick the lines of the block groups and pass over the superblock's own
    // free block count, which starts at the margin. The searched text is 15 characters long, hence
    // the offset used below.
    const size_t at = line.find("  Free blocks: ");
    if (at == std::string::npos) continue;
    std::istringstream ranges(line.substr(at + 15));
    for (std::string range; std::getline(ranges, range, ',');) {
      uint64_t lo = 0, hi = 0;
      // "539-2999" yields two numbers, a single block such as "3001" yields one and becomes a
      // range of one block, and the empty list of a full group yields none and is skipped.
      const int n = std::sscanf(range.c_str(), " %lu-%lu", &lo, &hi);
      if (n < 1) continue;
      if (n == 1) hi = lo;
      for (uint64_t b = lo; b <= hi; ++b) free.insert(b);
    }
  }
  return free;
}

std::set<uint64_t> BadBlocks(const Ext2Disk& disk) {
  std::set<uint64_t> bad;
  std::istringstream numbers(disk.Dumpe2fs("-b"));
  for (uint64_t b; numbers >> b;) bad.insert(b);
  return bad;
}

TEST(Ext2Volume, TheUsedMapIsTheBlockBitmapLessTheBadBlocks) {
  struct Case {
    const char* blockSize;
    uint32_t badBlock;
    // Block 0 lies outside the block bitmap on volumes with 1 KiB blocks, where the first data
    // block is 1; with larger blocks the bitmap starts at block 0.
    uint32_t firstDataBlock;
  };
  const Case cases[] = {{"1024", 3000, 1}, {"4096", 1500, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("block size ") + c.blockSize);
    kvtest::TempDir dir;
    const std::string badFile = dir / "bad.txt";
    kvtest::WriteFileText(badFile, std::to_string(c.badBlock) + "\n");
    Ext2Disk disk(dir, kUnderstood + " -b " + c.blockSize, kVolumeSectors, 0, badFile);
    const std::set<uint64_t> free = FreeBlocks(disk.Dumpe2fs(""));
    ASSERT_FALSE(free.empty());
    ASSERT_EQ(BadBlocks(disk), std::set<uint64_t>{c.badBlock});
    Ext2Session session(disk.image());
    ASSERT_EQ(session.volume().Open(), KV_OK);
    STATE_MAP* map = nullptr;
    uint32_t unitSectors = 0, units = 0, extra = 0;
    ASSERT_EQ(session.volume().GetUsedMap(&map, &unitSectors, &units, 0, &extra), KV_OK);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map, session.volume().UsedMap());
    EXPECT_EQ(unitSectors, std::stoul(c.blockSize) / 512);
    EXPECT_EQ(units, kVolumeSectors / unitSectors);
    uint32_t lastUsed = 0;
    for (uint32_t b = 0; b < units; ++b) {
      // Block 0 counts as used in both layouts, even where the bitmap does not cover it. The bad
      // block is missing from dumpe2fs's free list and would pass for used, so it has to be
      // excluded by name.
      const bool expected = b == 0 || (b >= c.firstDataBlock && free.count(b) == 0 && b != c.badBlock);
      ASSERT_EQ(map->IsSet(b), expected) << "block " << b;
      if (expected) lastUsed = b;
    }
    // The extra figure is the number of units up to and including the last used one, so it is one
    // more than that block's number.
    EXPECT_EQ(extra, lastUsed + 1);
  }
}

// The free sectors, the name and the information read the superblock and the descriptors
// (and inode 1), not a bitmap per group: the engine asks for them at every start and after
// every change.
TEST(Ext2Volume, TheFiguresAndTheNameReadNoBitmaps) {
  kvtest::TempDir dir;
  // Groups of 1024 blocks split the small volume into several groups, which gives enough bitmaps
  // for a read per group to be noticed.
  Ext2Disk disk(dir, kUnderstood + " -b 1024 -g 1024", kVolumeSectors);
  const auto bitmaps = [&] {
    std::set<uint64_t> sectors;
    const std::regex map(R"((Block|Inode) bitmap at (\d+))");
    const std::string dump = disk.Dumpe2fs("");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), map);
         it != std::sregex_iterator(); ++it)
      for (uint64_t s = 0; s < 2; ++s) sectors.insert(kStart + 2 * std::stoull((*it)[2].str()) + s);
    return sectors;
  }();
  // Two kinds of bitmap, two sectors for each 1024-byte block, eight groups: 32 sectors. This
  // guards the test itself, since a pattern that matched nothing would let the checks below pass
  // without looking at a thing.
  ASSERT_EQ(bitmaps.size(), 2u * 2 * 8);
  EngineOnImage engine(disk.image());
  // Cleared after the engine has started, so the log holds just the requests of the three queries
  // below.
  engine.disk().ClearLogs();
  uint32_t freeSectors = 0;
  ASSERT_EQ(ext2GetFreeSectors(engine.record(), &freeSectors), KV_OK);
  EXPECT_GT(freeSectors, 0u);
  char label[17] = {};
  ASSERT_EQ(ext2GetVolumeLabel(engine.record(), label), KV_OK);
  PARTITION_INFO info{};
  ASSERT_EQ(GetExt2Info(engine.record(), &info), KV_OK);
  EXPECT_EQ(info.ext2.freeSectors, freeSectors);
  for (const platform::DiskRequest& r : engine.disk().RequestLog()) {
    if (r.op != platform::DiskRequest::Op::Read) continue;
    // One request can span many sectors, so the whole range is compared and not just its first
    // sector.
    for (uint64_t s = r.lba; s < r.lba + r.count; ++s)
      EXPECT_EQ(bitmaps.count(s), 0u) << "sector " << s << " of a bitmap read";
  }
}

// A 4 KiB volume whose partition ends in a partial block.
constexpr uint32_t kPartialTail = 5;

TEST(Ext2Volume, BadSectorsBecomeBadBlocksInsideTheVolumeOnly) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood + " -b 4096", kVolumeSectors, kPartialTail);
  const uint32_t blocks = kVolumeSectors / 8;
  {
    Ext2Session session(disk.image());
    EXT2_VOLUME& volume = session.volume();
    ASSERT_EQ(volume.Open(), KV_OK);
    ASSERT_EQ(volume.BlockCount(), blocks);
    BAD_SECT_LIST sectors;
    // AddBadSectors takes sectors counted from the start of the partition: 1500 * 8 + 3 = 12003,
    // and 12003 / 8 gives block 1500 again. ReplaceBadSectors further down takes sectors of the
    // whole disk instead.
    sectors.Add(1500 * 8 + 3);
    sectors.Add(1500 * 8 + 4);                  // the same block
    sectors.Add(1800 * 8);
    sectors.Add(kVolumeSectors + 2);            // in the last partial block: not a block
    ASSERT_EQ(volume.AddBadSectors(&sectors), KV_OK);
    BAD_SECT_LIST more;
    more.Add(1700 * 8 + 7);
    ASSERT_EQ(volume.AddBadSectors(&more), KV_OK) << "added to the marks already there";
    ASSERT_EQ(volume.Close(), KV_OK);
  }
  EXPECT_EQ(BadBlocks(disk), (std::set<uint64_t>{1500, 1700, 1800}));
  std::string report;
  EXPECT_EQ(disk.Fsck(&report), 0) << report;

  {
    Ext2Session session(disk.image());
    EXT2_VOLUME& volume = session.volume();
    ASSERT_EQ(volume.Open(), KV_OK);
    // The volume's bad sectors inside a target that overlaps blocks 1400 .. 1599 join the
    // target's list, sorted and once each.
    KVPARTITION* target = kvtest::AddPartition(session.record()->disk, kStart + 1400 * 8, 200 * 8);
    ASSERT_NE(target, nullptr);
    BAD_SECT_LIST targetBad;
    // The list starts out of order and already holds one of block 1500's sectors. Merging that
    // block's eight sectors must therefore both sort and drop a duplicate, leaving nine entries.
    // Blocks 1700 and 1800 lie outside the target and add nothing.
    targetBad.Add(kStart + 1550 * 8);
    targetBad.Add(kStart + 1500 * 8 + 2);
    STATE_MAP* map = nullptr;
    uint32_t unitSectors = 0, units = 0;
    // In that new place the bad sectors lie under the volume's first blocks, which are in use:
    // a move there is refused before anything is carried, the list merged all the same.
    EXPECT_EQ(volume.GetUsedMapForTarget(&map, &targetBad, target, &unitSectors, &units),
              ERR_BAD_SECTOR_IN_AREA);
    EXPECT_EQ(map, nullptr);
    std::vector<uint32_t> expected = {kStart + 1550 * 8};
    for (uint32_t s = 0; s < 8; ++s) expected.push_back(kStart + 1500 * 8 + s);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<uint32_t>(targetBad.Sectors(), targetBad.Sectors() + targetBad.Count()),
              expected);
    // The used map itself leaves the bad block out.
    ASSERT_EQ(volume.GetUsedMapForTarget(&map, nullptr, nullptr, &unitSectors, &units), KV_OK);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(units, blocks);
    EXPECT_FALSE(map->IsSet(1500));

    // Replacing takes absolute sectors and keeps only those.
    BAD_SECT_LIST absolute;
    absolute.Add(kStart + 1600 * 8 + 1);
    absolute.Add(kStart + kVolumeSectors + 1);   // the partial block again
    absolute.Add(kStart - 1);                     // before the partition
    ASSERT_EQ(volume.ReplaceBadSectors(&absolute), KV_OK);
    ASSERT_EQ(volume.Close(), KV_OK);
  }
  // The marks on 1500, 1700 and 1800 are gone: replacing discards the earlier list, where adding
  // extended it.
  EXPECT_EQ(BadBlocks(disk), std::set<uint64_t>{1600});
  EXPECT_EQ(disk.Fsck(&report), 0) << report;

  {
    Ext2Session session(disk.image());
    ASSERT_EQ(session.volume().Open(), KV_OK);
    ASSERT_EQ(session.volume().ClearBadSectors(), KV_OK);
    ASSERT_EQ(session.volume().Close(), KV_OK);
  }
  EXPECT_TRUE(BadBlocks(disk).empty());
  EXPECT_EQ(disk.Fsck(&report), 0) << report;
}

// ---- A volume that is not open -------------------------------------------------------------

TEST(Ext2Volume, CallsOnAVolumeThatIsNotOpen) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood);
  Ext2Session session(disk.image());
  EXT2_VOLUME& v = session.volume();
  ASSERT_FALSE(v.IsOpen());
  // A non-null value that is not a real file, there to show that OpenFile clears the handle even
  // when the volume is not open. The calls after it then work with null and must report the closed
  // volume before they look at the handle.
  EXT2_FILE* file = reinterpret_cast<EXT2_FILE*>(8);
  uint8_t buffer[16] = {};
  uint32_t done = 5;
  BAD_SECT_LIST list;
  STATE_MAP* map = nullptr;
  uint32_t a = 0, b = 0;
  EXPECT_EQ(v.OpenFile("/sub/a.txt", &file), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(v.SeekFile(file, 0), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.ReadFile(file, buffer, sizeof buffer, &done), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(v.WriteFile(file, buffer, sizeof buffer), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.SetFileSize(file, 0), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.GetFileSize(file), 0u);
  // Closing nothing is not an error, so clean-up code can close a handle without asking whether
  // the open succeeded.
  EXPECT_EQ(v.CloseFile(nullptr), KV_OK);
  EXPECT_EQ(v.AddBadSectors(&list), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.ClearBadSectors(), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.ReplaceBadSectors(&list), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.GetUsedMap(&map, &a, &b, 0, nullptr), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.GetUsedMapForTarget(&map, &list, session.record(), &a, &b), ERR_EXT2_NOT_OPEN);
  EXPECT_EQ(v.Close(), KV_OK);
}

// ---- The factory and creating ---------------------------------------------------------------

TEST(Ext2Volume, TheFactoryMakesAnOpenExt2Volume) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood);
  Ext2Session session(disk.image());
  KVPARTITION* record = session.record();
  // The record refers to the volume attached to it, and the session's volume has to let go before
  // the factory can attach another; the assertion below confirms that the place is free.
  session.volume().Close();   // the session's own volume lets go of the record
  ASSERT_EQ(record->volume, nullptr);
  VOLUME_BASE* volume = nullptr;
  ASSERT_EQ(kvCreateVolume(record, nullptr, &volume), KV_OK);
  auto* ext2 = dynamic_cast<EXT2_VOLUME*>(volume);
  ASSERT_NE(ext2, nullptr);
  EXPECT_TRUE(ext2->IsOpen());
  // The factory hands the volume over to its caller, who deletes it through the base class, here
  // while the session and its record still exist.
  delete volume;
}

TEST(Ext2Volume, CreatingLaysTheSuperblockOverTheWholePartition) {
  kvtest::TempDir dir;
  Ext2Disk disk(dir, kUnderstood, kVolumeSectors, kPartialTail);
  Ext2Session session(disk.image());
  EXT2_VOLUME& v = session.volume();
  ASSERT_EQ(v.OpenFs(0, 4096, true), KV_OK);
  // The sectors after the old volume's end count here too; the division then drops whatever does
  // not fill a whole 8-sector block.
  const uint32_t blocks = (kVolumeSectors + kPartialTail) / 8;
  EXPECT_EQ(v.BlockCount(), blocks);
  EXPECT_EQ(v.SectorsPerBlock(), 8u);
  auto fs = static_cast<ext2_filsys>(v.FileSystem());
  // One block in twenty, or 5 percent, is reserved, rounded down.
  EXPECT_EQ(ext2fs_r_blocks_count(fs->super), blocks / 20);
  EXPECT_EQ(fs->blocksize, 4096u);
  EXPECT_EQ(v.OpenFs(0, 3000, true), ERR_BAD_ARGUMENT) << "not a block size";
}

}  // namespace

}  // namespace ext2_volume_test
