// A sector of the new place that cannot be written, under a file's data, in moves of NTFS,
// ext2 and HPFS volumes: with the destination test on, the move finds it before anything is
// carried and stops with the disk as it was; without it the move runs to its end, reports the
// sectors it lost and names the file whose data they held (and no other), every other file
// arriving whole.  The name reaches the user in the error the move reports (its text
// parameters, as the windows and kvctl's JSON show them), as it does for a sector of an ext2
// file's data that cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/kverror.h"
#include "engine/kvmove.h"
#include "engine/uibridge.h"
#include "ext2_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"
#include "ntfs_fixture.h"
#include "outside_layouts.h"
#include "platform/winerror.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace move_lost_test {

namespace {

using kvtest::Quote;
using outside::ImageSession;
using outside::MustRun;
using outside::N;

constexpr uint32_t kCylinder = 255 * 63;

// The errors shown to the user, with the texts they carry.
class Shown : public UIBRIDGE {
 public:
  KVRET ShowError(KVRET code, uint32_t, uint32_t, uint32_t, uint32_t) override {
    errors.push_back({code, kvErrorTexts(ReportedError())});
    return KV_OK;
  }
  struct Error {
    KVRET code;
    std::vector<KVERROR_TEXT> texts;
  };
  std::vector<Error> errors;
};

struct Moved {
  KVRET result;
  std::string log;
  std::vector<Shown::Error> shown;
  // The paths the reported loss names, "path:value" each.
  std::vector<std::string> Named() const {
    std::vector<std::string> named;
    for (const Shown::Error& e : shown)
      for (const KVERROR_TEXT& t : e.texts)
        if (e.code == ERR_SECTORS_LOST) named.push_back(t.text + ":" + std::to_string(t.value));
    return named;
  }
};

// Moves the partition at `start` to `to` with `bad` a sector the disk refuses to write (or,
// with `read`, to read).
Moved MoveWithBadSector(const std::string& image, uint32_t start, uint32_t to, uint32_t bad,
                        uint32_t options, bool read = false) {
  Moved m{};
  kvtest::DebugCapture log;
  {
    ImageSession session({image}, "");
    if (read) session.Disk().Faults().badRead[bad] = platform::kErrorCrc;
    else session.Disk().Faults().badWrite[bad] = platform::kErrorWriteFault;
    KVPARTITION* p = ImageSession::At(start);
    EXPECT_NE(p, nullptr);
    Shown bridge;
    {
      ScopedUiBridge install(&bridge);
      if (p != nullptr) m.result = kvMove(p, to, options);
    }
    m.shown = bridge.errors;
    session.Disk().Faults().badWrite.clear();
    session.Disk().Faults().badRead.clear();
    session.Stop();
  }
  m.log = log.text();
  return m;
}

// The two roads of one unwritable sector: found by the destination test (the image as it
// was), or met after the point of no return (127, the file named, `kept` read back whole by
// `files`, which lists "name hash" lines of the volume at a start).
void CheckBothRoads(const kvtest::TempDir& dir, const std::string& pristine, uint32_t start,
                    uint32_t to, uint32_t unwritable, const std::string& lostLine,
                    const std::string& notLost,
                    const std::function<std::string(const std::string&, uint32_t)>& files) {
  const std::string image = dir / "work.img";
  const std::string before = outside::ContentDigest(pristine);
  const std::string filesBefore = files(pristine, start);
  {
    SCOPED_TRACE("with the destination test");
    EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    const Moved m = MoveWithBadSector(image, start, to, unwritable, MOVE_OPT_TEST_BAD_SECTORS);
    EXPECT_EQ(m.result, ERR_BAD_SECTOR_IN_AREA);
    EXPECT_EQ(outside::ContentDigest(image), before);
  }
  {
    SCOPED_TRACE("without it");
    EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    const Moved m = MoveWithBadSector(image, start, to, unwritable, 0);
    EXPECT_EQ(m.result, ERR_SECTORS_LOST);
    EXPECT_NE(m.log.find("Lost data: the file " + lostLine + "\n"), std::string::npos) << m.log;
    EXPECT_EQ(m.log.find("Lost data: the file " + notLost + "\n"), std::string::npos) << m.log;
    // The error the user sees names the file, and no other.
    EXPECT_EQ(m.Named(), std::vector<std::string>{lostLine + ":" + std::to_string(LOST_DATA_FILE)});
    // Every file but the named one reads back as it was.
    const std::string now = files(image, to);
    std::vector<std::string> was, is;
    for (const std::string& l : hpfstest::Lines(filesBefore))
      if (l.find(lostLine.substr(lostLine.rfind(lostLine[0]) + 1)) == std::string::npos) was.push_back(l);
    for (const std::string& l : hpfstest::Lines(now))
      if (l.find(lostLine.substr(lostLine.rfind(lostLine[0]) + 1)) == std::string::npos) is.push_back(l);
    EXPECT_EQ(is, was);
    EXPECT_FALSE(was.empty());
  }
}

// A 32 MiB ext2 volume of 1 KiB blocks at 63, made by mke2fs from a tree with big.bin and
// more.bin; moved up a cylinder, most of it overlaps.
struct Ext2Volume {
  static constexpr uint32_t kSectors = 65536, kStart = 63;
  std::string pristine;
  uint32_t block = 0;   // of big.bin's fourth block
  std::function<std::string(const std::string&, uint32_t)> files;
};

Ext2Volume MakeExt2Volume(const kvtest::TempDir& dir) {
  Ext2Volume v;
  const std::string tree = dir / "tree";
  ext2test::MakeTree(tree);
  kvtest::WriteFileText(tree + "/more.bin", ext2test::Text(200000, 9));
  const std::string volume = dir / "volume.img";
  kvtest::MakeSparseImage(volume, Ext2Volume::kSectors);
  MustRun("mke2fs -q -F " + ext2test::kUnderstood + " -b 1024 -d " + Quote(tree) + " " + Quote(volume));
  std::string bmap;
  EXPECT_EQ(kvtest::Run("debugfs -R 'bmap /big.bin 3' " + Quote(volume) + " 2>/dev/null", &bmap),
            0);
  v.block = static_cast<uint32_t>(std::stoul(bmap));
  v.pristine = dir / "disk.img";
  kvtest::MakeSparseImage(v.pristine, Ext2Volume::kStart + Ext2Volume::kSectors + 2 * kCylinder);
  kvtest::Sfdisk(v.pristine, "start=" + N(Ext2Volume::kStart) + ", size=" +
                                 N(4 * kCylinder + kCylinder - Ext2Volume::kStart) + ", type=83\n");
  MustRun("dd if=" + Quote(volume) + " of=" + Quote(v.pristine) +
          " bs=512 seek=" + N(Ext2Volume::kStart) + " conv=notrunc,sparse status=none");
  const std::string part = dir / "part.img";
  v.files = [part](const std::string& image, uint32_t at) {
    MustRun("dd if=" + Quote(image) + " of=" + Quote(part) + " bs=512 skip=" + N(at) +
            " count=" + N(Ext2Volume::kSectors) + " status=none");
    std::string out;
    kvtest::Run("d=$(mktemp -d) && debugfs -R \"rdump / $d\" " + Quote(part) +
                    " >/dev/null 2>&1 && cd $d && find . -type f -exec sha256sum {} + | sort; rm -rf $d",
                &out);
    return out;
  };
  return v;
}

TEST(MoveLostData, Ext2) {
  kvtest::TempDir dir;
  const Ext2Volume v = MakeExt2Volume(dir);
  const uint32_t to = Ext2Volume::kStart + kCylinder;
  CheckBothRoads(dir, v.pristine, Ext2Volume::kStart, to, to + 2 * v.block, "/big.bin", "/more.bin",
                 v.files);
}

// A sector of big.bin's data that cannot be read, met after the point of no return (the
// area is worked from its top, where the last group's structures lie): the move runs to its
// end, big.bin arrives with zeros where that sector was, every other file whole, and the error
// names big.bin alone.
TEST(MoveLostData, Ext2UnreadableData) {
  kvtest::TempDir dir;
  const Ext2Volume v = MakeExt2Volume(dir);
  const std::string image = dir / "work.img";
  EXPECT_TRUE(kvtest::CopySparse(v.pristine, image)) << v.pristine;
  const uint32_t to = Ext2Volume::kStart + kCylinder;
  const std::string before = v.files(v.pristine, Ext2Volume::kStart);
  const Moved m =
      MoveWithBadSector(image, Ext2Volume::kStart, to, Ext2Volume::kStart + 2 * v.block, 0, true);
  EXPECT_EQ(m.result, ERR_SECTORS_LOST);
  EXPECT_EQ(m.Named(), std::vector<std::string>{"/big.bin:" + std::to_string(LOST_DATA_FILE)});
  EXPECT_NE(m.log.find("Lost data: the file /big.bin\n"), std::string::npos) << m.log;
  std::vector<std::string> was, is;
  for (const std::string& l : hpfstest::Lines(before))
    if (l.find("big.bin") == std::string::npos) was.push_back(l);
  for (const std::string& l : hpfstest::Lines(v.files(image, to)))
    if (l.find("big.bin") == std::string::npos) is.push_back(l);
  EXPECT_EQ(is, was);
  EXPECT_FALSE(was.empty());
}

// The same unwritable sector on a machine whose disk refuses it (machine.ini's bad_write):
// kvctl's move and enMove report the loss with the count and the path of the file, as the user
// needs it to restore the file.
TEST(MoveLostData, KvctlsJsonNamesTheLostFile) {
  kvtest::TempDir dir;
  const Ext2Volume v = MakeExt2Volume(dir);
  const uint32_t to = Ext2Volume::kStart + kCylinder;
  const std::string image = dir / "machine.img";
  kvtest::WriteFileText(dir / "machine.ini", "[machine]\n[disk0]\npath = " + image +
                                                 "\nbad_write = " + N(to + 2 * v.block) + "\n");
  const std::string texts = "\"texts\":[{\"value\":0,\"text\":\"/big.bin\"}]";
  struct Case {
    const char* command;
    std::string reported;
  };
  const Case cases[] = {
      {"move", "\"errors\":[{\"code\":127,\"params\":[1]," + texts + "}]"},
      {"enMove", "\"messages\":[{\"call\":\"error\",\"code\":127,\"severity\":96,\"params\":[1]," +
                     texts + "}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(kvtest::CopySparse(v.pristine, image)) << v.pristine;
    std::string out;
    kvtest::Run("KV_MACHINE= " + Quote(KVCTL_PATH) + " --machine " + Quote(dir.path()) + " " +
                    c.command + " 0 " + N(Ext2Volume::kStart) + " " + N(to) + " 2>/dev/null",
                &out);
    EXPECT_NE(out.find(c.reported), std::string::npos) << out;
    EXPECT_NE(out.find("\"result\":127,"), std::string::npos) << out;
  }
}

TEST(MoveLostData, Ntfs) {
  kvtest::TempDir dir;
  // 32 MiB of 512-byte clusters, the files written by ntfscp; moved up a cylinder.
  ntfstest::NtfsDisk disk(dir, "v", 32, 512, "--file big.bin=300000:3 --file other.bin=90000:5",
                          6 * kCylinder);
  const std::string part = disk.Part(ntfstest::kStart, dir / "part.vol");
  const std::string runs = ntfstest::IstatRuns(part, static_cast<uint32_t>(
                                                         std::stoul(ntfstest::NtfsDisk::Inode(part, "big.bin"))));
  const size_t at = runs.find("Starting address: ", runs.find("Type: $DATA"));
  ASSERT_NE(at, std::string::npos) << runs;
  const uint32_t lcn = static_cast<uint32_t>(std::stoul(runs.substr(at + 18)));
  // Moving up, the area is worked from its top: the file's new place must lie in the old one
  // for its write to come after the point of no return.
  ASSERT_LT(lcn + 20, disk.sectors() - kCylinder);
  auto files = [&](const std::string& image, uint32_t start) {
    const std::string vol = dir / "hashes.vol";
    EXPECT_TRUE(kvtest::CopyRangeSparse(image, uint64_t{start} * 512, uint64_t{disk.sectors()} * 512, vol, 0, true));
    std::string out;
    kvtest::Run("for f in big.bin other.bin; do echo \"$f $(ntfscat -f " + Quote(vol) +
                    " $f | sha256sum)\"; done",
                &out);
    return out;
  };
  const uint32_t to = ntfstest::kStart + kCylinder;
  CheckBothRoads(dir, disk.image(), ntfstest::kStart, to, to + lcn + 20, "\\big.bin",
                 "\\other.bin", files);
}

TEST(MoveLostData, Hpfs) {
  kvtest::TempDir dir;
  // A volume of our own format, its files placed where the test wants them; moved up a
  // cylinder.
  const uint32_t sectors = 5 * kCylinder - hpfstest::kStart;
  const std::string pristine = hpfstest::PartitionImage(dir, sectors, "07", 2 * kCylinder);
  {
    hpfstest::EngineOnImage engine(pristine);
    ASSERT_EQ(hpfstest::FormatLocked(engine.record(), "lost"), KV_OK);
    hpfsreloc::VolumeLayout layout;
    layout.files = {{"A.DAT", 3000, {{3100, 120}}}, {"B.DAT", 3004, {{3400, 40}}}};
    layout.dirs = {{"SUB", 3008, 3012, {{"C.DAT", 3016, {{3500, 30}}}}}};
    hpfsreloc::BuildVolume(engine.record(), layout);
  }
  auto files = [&](const std::string& image, uint32_t start) {
    const hpfstest::ReaderResult r = hpfstest::RunReader(dir, image, start);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string out;
    for (const std::string& line : r.tree) out += line + "\n";
    return out;
  };
  const uint32_t to = hpfstest::kStart + kCylinder;
  CheckBothRoads(dir, pristine, hpfstest::kStart, to, to + 3100 + 50, "\\A.DAT", "\\B.DAT",
                 files);
}

}  // namespace

}  // namespace move_lost_test
