// A FAT shrink interrupted by a power loss before the partition takes the marker type: the
// disk as every sampled prefix of the shrink's writes leaves it is a volume fsck.fat -n takes
// with at worst lost clusters; the engine's check with its fixes leaves it clean; and the same
// shrink, run again, ends with every file whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fat/fatcheck.h"
#include "engine/kvapi.h"
#include "engine/kverror.h"
#include "engine/uibridge.h"
#include "fat_images.h"
#include "outside_layouts.h"
#include "platform/disk_backend.h"
#include "tests/support/image_cache.h"

// This file's names stay its own when test files are compiled together.
namespace fat_shrink_interrupted_test {

namespace {

using outside::FileHashes;
using outside::FsckExit;
using outside::ImageSession;
using outside::MustRun;
using outside::Quote;

// The volume is the second primary partition: the first is the system's drive C:, which the
// running system keeps locked.
constexpr uint32_t kStart = 16065;
constexpr uint32_t kCount = 3 * 16065;   // three cylinders
constexpr uint32_t kShrunk = 2 * 16065;

// Answers every fix offer as the user who asked for the repair does.
class FixingBridge : public UIBRIDGE {
 public:
  int32_t AskFix(KVRET code, uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, uint32_t,
                 uint32_t*) override {
    offered.push_back(code);
    return KVFIX_APPLY;
  }
  std::vector<KVRET> offered;
};

// What fsck.fat -n may say of an interrupted relocation: lost clusters (and the free count
// that follows from them), and FAT copies that differ while both are intact.
bool AtWorstLostClusters(const std::string& report) {
  if (!fatimages::OnlyHarmless(report)) return false;
  for (const char* bad : {"Start cluster", "Contains", "Directory", "Deleting", "Truncating",
                          "File size"})
    if (report.find(bad) != std::string::npos) return false;
  return true;
}

TEST(FatShrinkInterrupted, EveryPrefixBeforeTheMarkerIsRepairedByTheCheckAndTheShrinkRunsAgain) {
  kvtest::TempDir dir;
  const std::vector<outside::Part> parts = {{63, 16002, 0x06, ""}, {kStart, kCount, 0x06, ""}};
  const std::string pristine = outside::MakeLayout(dir, "pristine.img", 4 * 16065, parts);
  // Files from the start to the end of the volume, then every other one deleted: what is left
  // lies all over it, its end included.
  const std::string volume = dir / "volume.img";
  MustRun("dd if=" + Quote(pristine) + " of=" + Quote(volume) + " bs=512 skip=" +
          std::to_string(kStart) + " count=" + std::to_string(kCount) + " status=none");
  MustRun("mkfs.fat -F 16 -s 4 -h " + std::to_string(kStart) + " " + Quote(volume) + " >/dev/null");
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  MustRun(mtools + "mmd -i " + Quote(volume) + " ::/KEEP");
  for (int i = 0; i < 22; ++i) {
    const std::string file = dir / ("F" + std::to_string(i) + ".BIN");
    MustRun("head -c " + std::to_string(900000 + i * 1000) + " /dev/urandom > " + Quote(file));
    MustRun(mtools + "mcopy -i " + Quote(volume) + " " + Quote(file) +
            (i % 2 == 0 ? " ::/" : " ::/KEEP/"));
  }
  for (int i = 0; i < 22; i += 2)
    MustRun(mtools + "mdel -i " + Quote(volume) + " ::/F" + std::to_string(i) + ".BIN");
  MustRun("dd if=" + Quote(volume) + " of=" + Quote(pristine) + " bs=512 seek=" +
          std::to_string(kStart) + " conv=notrunc status=none");
  const std::string files = FileHashes(dir, pristine, kStart);
  ASSERT_FALSE(files.empty());

  // The shrink, with its write log.
  const std::string image = dir / "disk.img";
  EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
  std::vector<platform::WrittenSector> log;
  {
    ImageSession session({image}, "/IPE");
    session.Disk().KeepWriteData(true);
    session.Disk().ClearLogs();
    ASSERT_EQ(outside::ResizeFat(ImageSession::At(kStart), kShrunk), KV_OK);
    log = session.Disk().WriteLog();
    session.Stop();
  }
  // The first write of the marker type into the partition's entry.
  size_t marker = log.size();
  for (size_t i = 0; i < log.size() && marker == log.size(); ++i)
    if (log[i].lba == 0 && log[i].data[446 + 16 + 4] == 0x3C) marker = i;
  ASSERT_LT(marker, log.size()) << "the shrink never took the marker type";
  ASSERT_GT(marker, 20u) << "the shrink moved no data before the marker";

  // Where the FATs and directories change: after each write to the system area, and after
  // every other data write.
  const fatimages::FsckFigures figures =
      fatimages::Fsck(pristine, uint64_t{kStart} * 512, uint64_t{kCount} * 512);
  const uint64_t systemEnd = kStart + uint64_t{figures.firstDataSector};
  std::vector<size_t> prefixes;
  for (size_t n = 1; n < marker; ++n)
    if (log[n - 1].lba >= kStart && log[n - 1].lba < systemEnd) prefixes.push_back(n);
  ASSERT_GT(prefixes.size(), 2u);
  std::vector<size_t> sampled;
  const size_t kSamples = 16;
  for (size_t i = 0; i < kSamples; ++i)
    sampled.push_back(prefixes[i * (prefixes.size() - 1) / (kSamples - 1)]);
  sampled.push_back(marker / 2);
  for (size_t n : sampled) {
    SCOPED_TRACE("power lost after " + std::to_string(n) + " of " + std::to_string(marker) +
                 " sectors before the marker");
    EXPECT_TRUE(kvtest::CopySparse(pristine, image)) << pristine;
    {
      std::string error;
      auto backend = platform::OpenImageFile(image, false, error);
      ASSERT_NE(backend, nullptr) << error;
      ASSERT_TRUE(platform::ReplayWriteLog(log, n, *backend, error)) << error;
    }
    std::string report;
    FsckExit(image, kStart, kCount, &report);
    EXPECT_TRUE(AtWorstLostClusters(report)) << report;
    // The two FATs take each change in turn: they differ in one sector at most.
    const uint64_t fat1 = (kStart + uint64_t{figures.reservedSectors}) * 512;
    const size_t fatBytes = size_t{figures.sectorsPerFat} * 512;
    const std::vector<uint8_t> first = kvtest::ReadFileRange(image, fat1, fatBytes);
    const std::vector<uint8_t> second = kvtest::ReadFileRange(image, fat1 + fatBytes, fatBytes);
    ASSERT_EQ(first.size(), fatBytes);
    ASSERT_EQ(second.size(), fatBytes);
    uint32_t differing = 0;
    for (size_t at = 0; at < fatBytes; at += 512)
      differing += std::memcmp(first.data() + at, second.data() + at, 512) != 0;
    EXPECT_LE(differing, 1u);

    // The engine's check with its fixes, then the same shrink again.
    {
      ImageSession session({image}, "/IPE");
      FixingBridge bridge;
      ScopedUiBridge install(&bridge);
      CHECK_ANSWER answer{};
      EXPECT_EQ(enInfoCheck(ImageSession::At(kStart), &answer), KV_OK);
      session.Stop();
    }
    EXPECT_EQ(FsckExit(image, kStart, kCount, &report), 0) << report;
    {
      ImageSession session({image}, "/IPE");
      EXPECT_EQ(outside::ResizeFat(ImageSession::At(kStart), kShrunk), KV_OK);
      session.Stop();
    }
    const auto entries = outside::SfdiskEntries(image);
    ASSERT_EQ(entries.count(kStart), 1u);
    const uint32_t now = entries.at(kStart).count;
    EXPECT_LT(now, kCount);
    EXPECT_EQ(FsckExit(image, kStart, now, &report), 0) << report;
    EXPECT_EQ(FileHashes(dir, image, kStart), files);
  }
}

}  // namespace

}  // namespace fat_shrink_interrupted_test
