// The disk driver's request rules and fault hooks, over memory disks and image files.
#include "platform/disk_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace disk_driver_test {

namespace {

using platform::Disk;
using platform::DiskGeometry;
using platform::DiskRequest;
using platform::FaultPlan;
using platform::kSectorSize;

// Twice the limit of 10000 sectors for one request, so a request for 10001 from sector 0 fits on
// the disk and can only fail for its size.
constexpr uint64_t kDiskSectors = 20000;
// The highest 64-bit sector number, used to bring the sum of start and count to the edge of
// overflow.
constexpr uint64_t kNoSuchSector = std::numeric_limits<uint64_t>::max();

// Sector contents that differ from sector to sector and from one seed to the next.
std::vector<uint8_t> Pattern(uint64_t firstLba, uint32_t sectors, uint32_t seed) {
  // Widened to size_t before the multiplication, so the byte count is not computed in 32 bits.
  std::vector<uint8_t> bytes(size_t{sectors} * kSectorSize);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(
        (seed * 37 + (firstLba + i / kSectorSize) * 13 + i % kSectorSize) % 251);
  return bytes;
}

// A memory disk filled with seed 0. Sectors a test has not touched can therefore be checked
// against Pattern(lba, count, 0), while data to be written uses another seed.
std::unique_ptr<Disk> PatternDisk(uint64_t sectors) {
  return std::make_unique<Disk>(
      platform::MakeMemoryDisk(Pattern(0, static_cast<uint32_t>(sectors), 0)), DiskGeometry{});
}

// Reads through the Disk and not around it, so the read is logged and is subject to the current
// faults. Tests that look at the logs or plant read faults have to allow for that.
std::vector<uint8_t> ReadBack(Disk& disk, uint64_t lba, uint32_t count) {
  std::vector<uint8_t> bytes(size_t{count} * kSectorSize);
  uint32_t error = 0;
  EXPECT_TRUE(disk.Read(lba, count, bytes.data(), error)) << "error " << error;
  return bytes;
}

// --- Request limits ------------------------------------------------------------------

struct LimitCase {
  // A request and whether it is within the limits. The same answer is expected for reading and for
  // writing.
  const char* name;
  uint64_t lba;
  uint32_t count;
  bool ok;
};

class RequestLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RequestLimits, ReadAndWriteAcceptOnlyRequestsInsideTheDiskAndTheSizeLimit) {
  const LimitCase& c = GetParam();
  auto disk = PatternDisk(kDiskSectors);
  // One sector more than the request needs, so that a count of zero still comes with a valid
  // buffer pointer.
  std::vector<uint8_t> buffer(size_t{c.count} * kSectorSize + kSectorSize);

  // Preset to success, so the later check proves that the failing call set the code itself.
  uint32_t error = platform::kErrorSuccess;
  EXPECT_EQ(disk->Read(c.lba, c.count, buffer.data(), error), c.ok);
  if (!c.ok) {
    EXPECT_EQ(error, platform::kErrorSectorNotFound);
  }
  error = platform::kErrorSuccess;
  EXPECT_EQ(disk->Write(c.lba, c.count, buffer.data(), error), c.ok);
  if (!c.ok) {
    EXPECT_EQ(error, platform::kErrorSectorNotFound);
    // A refused write must leave no trace in the write log or the sector count; nothing is written
    // up to the limit first.
    EXPECT_TRUE(disk->WriteLog().empty());
    EXPECT_EQ(disk->SectorsWritten(), 0u);
  } else {
    EXPECT_EQ(disk->SectorsWritten(), c.count);
  }
  // Refused requests are logged as well, with ok false, and so are requests for zero sectors.
  ASSERT_EQ(disk->RequestLog().size(), 2u);
  EXPECT_EQ(disk->RequestLog()[0].ok, c.ok);
  EXPECT_EQ(disk->RequestLog()[1].ok, c.ok);
}

// SumWouldWrap starts at 2^64 - 1 with two sectors: added in 64 bits the end would be 1, which
// looks like a place inside the disk. EndingAtTheTopOfTheSectorNumbers reaches 2^64 - 1 without
// wrapping and must fail simply for being past 20000. A count of zero succeeds at any start, even
// far beyond the end.
INSTANTIATE_TEST_SUITE_P(
    Disk, RequestLimits,
    ::testing::Values(LimitCase{"TenThousandSectors", 0, 10000, true},
                      LimitCase{"TenThousandAndOne", 0, 10001, false},
                      LimitCase{"EndingAtTheLastSector", kDiskSectors - 10, 10, true},
                      LimitCase{"OneSectorPastTheEnd", kDiskSectors - 10, 11, false},
                      LimitCase{"StartingAtTheEnd", kDiskSectors, 1, false},
                      LimitCase{"SumWouldWrap", kNoSuchSector, 2, false},
                      LimitCase{"EndingAtTheTopOfTheSectorNumbers", kNoSuchSector - 5, 5, false},
                      LimitCase{"CountZero", 5, 0, true},
                      LimitCase{"CountZeroAtTheEnd", kDiskSectors, 0, true},
        LimitCase{"CountZeroPastTheEnd", kNoSuchSector, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Disk, RequestLogRecordsEveryRequestWithItsOutcome) {
  auto disk = PatternDisk(64);
  std::vector<uint8_t> buffer(4 * kSectorSize);
  uint32_t error = 0;
  disk->Read(1, 2, buffer.data(), error);
  disk->Write(60, 4, buffer.data(), error);
  disk->Write(62, 4, buffer.data(), error);  // past the end
  // The read below covers sectors 6 to 8, so it meets this fault in its middle.
  disk->Faults().badRead[7] = platform::kErrorCrc;
  disk->Read(6, 3, buffer.data(), error);

  using Op = DiskRequest::Op;
  // One entry for each call in call order, holding the range asked for even when the request
  // failed.
  const std::vector<DiskRequest> expected = {{Op::Read, 1, 2, true},
                                             {Op::Write, 60, 4, true},
                                             {Op::Write, 62, 4, false},
                                             {Op::Read, 6, 3, false}};
  ASSERT_EQ(disk->RequestLog().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const DiskRequest& got = disk->RequestLog()[i];
    EXPECT_EQ(got.op, expected[i].op) << "request " << i;
    EXPECT_EQ(got.lba, expected[i].lba) << "request " << i;
    EXPECT_EQ(got.count, expected[i].count) << "request " << i;
    EXPECT_EQ(got.ok, expected[i].ok) << "request " << i;
  }
}

// --- Permanent faults and the read-only flag -----------------------------------------

enum class Fault { BadRead, BadWrite, Transient, ReadOnly };

// One planted fault and one request. The code serves twice: it is planted with the fault and
// expected back from a failing request. For ReadOnly nothing is planted, so it is only the
// expected error.
struct FaultCase {
  const char* name;
  Fault fault;
  uint64_t sector;   // the faulty sector (not used by ReadOnly)
  uint32_t code;     // its Windows error
  DiskRequest::Op op;
  uint64_t lba;
  uint32_t count;
  bool ok;           // when false, the request fails with `code`
};

// Turns a case into an entry of the fault plan. A transient fault gets a single failure, which is
// enough for the one request of each case.
void Arrange(FaultPlan& plan, const FaultCase& c) {
  switch (c.fault) {
    case Fault::BadRead: plan.badRead[c.sector] = c.code; break;
    case Fault::BadWrite: plan.badWrite[c.sector] = c.code; break;
    case Fault::Transient: plan.transient[c.sector] = {1, c.code}; break;
    case Fault::ReadOnly: plan.readOnly = true; break;
  }
}

class FaultHooks : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultHooks, RequestFailsExactlyWhenItTouchesAFaultOfItsKind) {
  const FaultCase& c = GetParam();
  auto disk = PatternDisk(64);
  // Taken before the fault is planted, since a bad sector would make this read fail. The logs are
  // cleared afterwards so that only the request under test counts.
  const std::vector<uint8_t> before = ReadBack(*disk, 0, 64);
  disk->ClearLogs();
  Arrange(disk->Faults(), c);
  // Seed 9 differs from the disk's seed 0, so a write that moved sectors before failing would
  // change the contents.
  std::vector<uint8_t> buffer = Pattern(c.lba, c.count, 9);

  uint32_t error = platform::kErrorSuccess;
  const bool ok = c.op == DiskRequest::Op::Read ? disk->Read(c.lba, c.count, buffer.data(), error)
                                                : disk->Write(c.lba, c.count, buffer.data(), error);
  ASSERT_EQ(ok, c.ok) << "error " << error;
  if (!c.ok) {
    EXPECT_EQ(error, c.code);
    // A failed request moves nothing: a failed write leaves every sector as it was.
    disk->Faults() = FaultPlan{};
    EXPECT_EQ(ReadBack(*disk, 0, 64), before);
    EXPECT_TRUE(disk->WriteLog().empty());
    EXPECT_EQ(disk->SectorsWritten(), 0u);
  }
}

constexpr DiskRequest::Op kRead = DiskRequest::Op::Read;
constexpr DiskRequest::Op kWrite = DiskRequest::Op::Write;
constexpr uint32_t kCrc = platform::kErrorCrc;
constexpr uint32_t kWriteFault = platform::kErrorWriteFault;
constexpr uint32_t kWriteProtect = platform::kErrorWriteProtect;
constexpr uint32_t kNotFound = platform::kErrorSectorNotFound;
constexpr uint32_t kGenFailure = platform::kErrorGenFailure;

// Every request covers sectors 10-14.
// clang-format off
using enum Fault;
// Sectors 10 and 14 are the outer ones inside the request, 9 and 15 the nearest outside. The codes
// vary from row to row to show that the planted code is passed on and not replaced by a fixed one.
// Each kind of fault is also met by a request of the other direction, which must succeed.
INSTANTIATE_TEST_SUITE_P(
    Disk, FaultHooks,
    ::testing::Values(
        FaultCase{"BadReadInside",             BadRead,   12, kCrc,  kRead, 10, 5, false},
        FaultCase{"BadReadAtLastSector",       BadRead,   14, kNotFound, kRead, 10, 5, false},
        FaultCase{"BadReadJustBefore",         BadRead,    9, kCrc,  kRead, 10, 5, true},
        FaultCase{"BadReadJustAfter",          BadRead,   15, kCrc,  kRead, 10, 5, true},
        FaultCase{"BadReadDoesNotStopWrite",   BadRead,   12, kCrc,  kWrite, 10, 5, true},
        FaultCase{"BadWriteInside",            BadWrite,  12, kWriteFault, kWrite, 10, 5, false},
        FaultCase{"BadWriteAtFirstSector",     BadWrite,  10, kGenFailure, kWrite, 10, 5, false},
        FaultCase{"BadWriteJustAfter",         BadWrite,  15, kWriteFault, kWrite, 10, 5, true},
        FaultCase{"BadWriteDoesNotStopRead",   BadWrite,  12, kWriteFault, kRead, 10, 5, true},
        FaultCase{"ReadOnlyRefusesWrite",      ReadOnly,   0, kWriteProtect, kWrite, 10, 5, false},
        FaultCase{"ReadOnlyStillReads",        ReadOnly,   0, kWriteProtect, kRead, 10, 5, true},
        FaultCase{"TransientFailsFirstRead",   Transient, 11, kCrc,  kRead, 10, 5, false},
        FaultCase{"TransientDoesNotStopWrite", Transient, 11, kCrc,  kWrite, 10, 5, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Disk, TransientFaultFailsThatManyTouchingReadsThenSucceeds) {
  auto disk = PatternDisk(64);
  // Two failures, used up one by one by reads that include sector 20.
  disk->Faults().transient[20] = {2, platform::kErrorReadFault};
  std::vector<uint8_t> buffer(4 * kSectorSize);
  struct Step {
    uint64_t lba;
    uint32_t count;
    bool ok;
  };
  // Reads beside the sector do not use up its failures.
  const Step steps[] = {{16, 4, true},  {18, 4, false}, {21, 2, true},
                        {20, 1, false}, {17, 4, true},  {20, 1, true}};
  for (const Step& step : steps) {
    uint32_t error = platform::kErrorSuccess;
    EXPECT_EQ(disk->Read(step.lba, step.count, buffer.data(), error), step.ok)
        << "read of " << step.count << " at " << step.lba;
    if (!step.ok) {
      EXPECT_EQ(error, platform::kErrorReadFault);
    }
  }
  // Once its failures are spent the sector gives its original contents.
  EXPECT_EQ(ReadBack(*disk, 20, 1), Pattern(20, 1, 0));
}

// The first read leaves sector 3 with no failures and sector 5 with one, the second takes that
// last one, and the third succeeds. If only the sector reported were charged, sector 5 would still
// have a failure left for the third read.
TEST(Disk, ReadTouchingTwoTransientSectorsUsesUpOneFailureOfEach) {
  auto disk = PatternDisk(64);
  disk->Faults().transient[3] = {1, platform::kErrorCrc};
  disk->Faults().transient[5] = {2, platform::kErrorReadFault};
  std::vector<uint8_t> buffer(8 * kSectorSize);
  uint32_t error = 0;
  EXPECT_FALSE(disk->Read(0, 8, buffer.data(), error));
  EXPECT_EQ(error, platform::kErrorCrc);  // the lowest failing sector speaks
  EXPECT_FALSE(disk->Read(0, 8, buffer.data(), error));
  EXPECT_EQ(error, platform::kErrorReadFault);
  EXPECT_TRUE(disk->Read(0, 8, buffer.data(), error));
}

// --- Power loss and the write log ------------------------------------------------------

TEST(Disk, PowerLossTearsTheRequestThatCrossesTheLimitAndDropsLaterWrites) {
  auto disk = PatternDisk(64);
  // The first write uses three of the five sectors and leaves two for the second. Nothing remains
  // for the third.
  disk->Faults().powerLossAfterSectors = 5;
  const std::vector<uint8_t> first = Pattern(10, 3, 1);
  const std::vector<uint8_t> second = Pattern(30, 4, 2);
  const std::vector<uint8_t> third = Pattern(40, 2, 3);
  uint32_t error = 0;
  EXPECT_TRUE(disk->Write(10, 3, first.data(), error));
  EXPECT_TRUE(disk->Write(30, 4, second.data(), error));  // torn: 2 of 4 reach the disk
  EXPECT_TRUE(disk->Write(40, 2, third.data(), error));   // lost whole

  EXPECT_EQ(ReadBack(*disk, 10, 3), first);
  EXPECT_EQ(ReadBack(*disk, 30, 2), Pattern(30, 2, 2));
  // Sectors 32 and 33 belong to the torn request but still hold the disk's seed 0 contents: a tear
  // keeps the front of a request in sector order.
  EXPECT_EQ(ReadBack(*disk, 32, 2), Pattern(32, 2, 0));
  EXPECT_EQ(ReadBack(*disk, 40, 2), Pattern(40, 2, 0));
  EXPECT_EQ(disk->SectorsWritten(), 5u);
  std::vector<uint64_t> logged;
  for (const auto& sector : disk->WriteLog()) logged.push_back(sector.lba);
  // The log lists only sectors that reached the disk, one entry each, in the order written.
  EXPECT_EQ(logged, (std::vector<uint64_t>{10, 11, 12, 30, 31}));
  // The fifth entry is sector 31, the second sector of its request. It can be compared alone
  // because the pattern depends on the sector number and not on where a buffer starts.
  EXPECT_EQ(disk->WriteLog()[4].data, Pattern(31, 1, 2));
  // The torn and the lost write both report success, so the code under test cannot notice the
  // power loss from the results.
  for (const DiskRequest& request : disk->RequestLog()) EXPECT_TRUE(request.ok);
}

// Four sectors are written before the clearing. If they still counted, the limit of two would
// already be passed and the second write would leave nothing on the disk.
TEST(Disk, ClearLogsRestartsThePowerLossCount) {
  auto disk = PatternDisk(64);
  const std::vector<uint8_t> data = Pattern(0, 4, 5);
  uint32_t error = 0;
  ASSERT_TRUE(disk->Write(0, 4, data.data(), error));
  disk->ClearLogs();
  EXPECT_TRUE(disk->RequestLog().empty());
  EXPECT_TRUE(disk->WriteLog().empty());
  disk->Faults().powerLossAfterSectors = 2;
  ASSERT_TRUE(disk->Write(8, 4, data.data(), error));
  EXPECT_EQ(disk->SectorsWritten(), 2u);
  // The data was made for sector 0 but written at 8, so it is compared with the pattern of sectors
  // 0 and 1. Sectors 10 and 11 keep their original contents.
  EXPECT_EQ(ReadBack(*disk, 8, 2), Pattern(0, 2, 5));
  EXPECT_EQ(ReadBack(*disk, 10, 2), Pattern(10, 2, 0));
}

TEST(Disk, FlushLogMarksTheBarriersAmongTheWritesAndAFailedFlushIsNotOne) {
  auto disk = PatternDisk(64);
  const std::vector<uint8_t> data = Pattern(0, 3, 7);
  uint32_t error = 0;
  ASSERT_TRUE(disk->Write(0, 3, data.data(), error));
  ASSERT_TRUE(disk->Flush(error));
  ASSERT_TRUE(disk->Flush(error));
  ASSERT_TRUE(disk->Write(8, 2, data.data(), error));
  ASSERT_TRUE(disk->Flush(error));
  // Each entry is the number of sectors written when the flush succeeded: 3, again 3 because
  // nothing came between, and 3 + 2 = 5. The writes before a barrier are thus the first that many
  // entries of the write log.
  EXPECT_EQ(disk->FlushLog(), (std::vector<uint64_t>{3, 3, 5}));

  // The failure counts from the logs' clearing, like a power loss.
  disk->ClearLogs();
  EXPECT_TRUE(disk->FlushLog().empty());
  disk->Faults().flushError = platform::kErrorWriteFault;
  // One flush may still succeed; those after it fail with the planted error, as the two attempts
  // below show.
  disk->Faults().flushesBeforeFailure = 1;
  ASSERT_TRUE(disk->Write(0, 1, data.data(), error));
  EXPECT_TRUE(disk->Flush(error));
  ASSERT_TRUE(disk->Write(1, 1, data.data(), error));
  error = platform::kErrorSuccess;
  EXPECT_FALSE(disk->Flush(error));
  EXPECT_EQ(error, platform::kErrorWriteFault);
  EXPECT_FALSE(disk->Flush(error));
  // Only the first flush is listed. Its entry is 1 and not 6, since the sector count started again
  // with the logs.
  EXPECT_EQ(disk->FlushLog(), (std::vector<uint64_t>{1}));
}

// An image's flush reaches the host (fdatasync); one opened read-only has nothing to flush.
TEST(Disk, ImageFlushSucceedsWritableOrReadOnly) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  kvtest::MakeSparseImage(path, 16);
  // The same file is opened twice, first for writing and then read-only. The write must fail the
  // second time, while the flush succeeds and is logged both times.
  for (bool readOnly : {false, true}) {
    std::string why;
    auto backend = platform::OpenImageFile(path, readOnly, why);
    ASSERT_NE(backend, nullptr) << why;
    Disk disk(std::move(backend), DiskGeometry{});
    const std::vector<uint8_t> data = Pattern(2, 1, 9);
    uint32_t error = platform::kErrorSuccess;
    EXPECT_EQ(disk.Write(2, 1, data.data(), error), !readOnly);
    EXPECT_TRUE(disk.Flush(error)) << "read-only " << readOnly << ", error " << error;
    EXPECT_EQ(disk.FlushLog().size(), 1u);
  }
}

TEST(Disk, WriteLogWithoutDataKeepsSectorsButCannotBeReplayed) {
  auto disk = PatternDisk(64);
  // Only the contents are dropped. Each sector still gets an entry with its number, so the order
  // of writes can be checked without the memory for their data.
  disk->KeepWriteData(false);
  const std::vector<uint8_t> data = Pattern(0, 2, 5);
  uint32_t error = 0;
  ASSERT_TRUE(disk->Write(7, 2, data.data(), error));
  ASSERT_EQ(disk->WriteLog().size(), 2u);
  EXPECT_EQ(disk->WriteLog()[1].lba, 8u);
  EXPECT_TRUE(disk->WriteLog()[1].data.empty());

  auto target = platform::MakeMemoryDisk(64);
  std::string message;
  // Replay must refuse an entry without data instead of writing an empty sector, and it names the
  // first sector concerned, which is 7.
  EXPECT_FALSE(platform::ReplayWriteLog(disk->WriteLog(), 1, *target, message));
  EXPECT_NE(message.find("sector 7"), std::string::npos) << message;
}

TEST(Disk, ReplayRefusesMoreSectorsThanTheLogHolds) {
  auto disk = PatternDisk(8);
  const std::vector<uint8_t> data = Pattern(0, 1, 5);
  uint32_t error = 0;
  ASSERT_TRUE(disk->Write(0, 1, data.data(), error));
  auto target = platform::MakeMemoryDisk(8);
  std::string message;
  // The log holds one sector and two are asked for. This must be an error, as a shorter replay
  // would otherwise pass for the state after two sectors.
  EXPECT_FALSE(platform::ReplayWriteLog(disk->WriteLog(), 2, *target, message));
  EXPECT_FALSE(message.empty());
}

// A few overlapping requests on a small image, so that every interruption point can be
// replayed and compared.
struct ScenarioWrite {
  uint64_t lba;
  uint32_t count;
};
constexpr uint64_t kScenarioSectors = 64;
// The first and third requests share sectors 6 and 7, so a replay in the wrong order gives a
// different image. Sectors 63 and 0 are the two ends of the disk.
const std::vector<ScenarioWrite> kScenario = {{5, 3}, {20, 1}, {6, 4}, {63, 1}, {0, 2}};

// Gives 3 + 1 + 4 + 1 + 2 = 11, the number of entries in the log of an uninterrupted run.
uint64_t ScenarioSectorsTotal() {
  uint64_t total = 0;
  for (const ScenarioWrite& w : kScenario) total += w.count;
  return total;
}

// Runs the scenario on an image; returns the image's hash after each request.
std::vector<std::string> RunScenario(const std::string& image, std::optional<uint64_t> powerLoss,
                                     std::vector<platform::WrittenSector>* log = nullptr) {
  std::string message;
  auto backend = platform::OpenImageFile(image, false, message);
  // The function returns a value, so gtest's ASSERT macros cannot be used here. The failure is
  // recorded and an empty list returned.
  EXPECT_TRUE(backend != nullptr) << message;
  if (!backend) return {};
  Disk disk(std::move(backend), DiskGeometry{});
  disk.Faults().powerLossAfterSectors = powerLoss;
  // The first hash is of the image before any request, so entry k is the state after k requests.
  std::vector<std::string> hashes = {kvtest::Sha256(image)};
  for (size_t i = 0; i < kScenario.size(); ++i) {
    // Each request has its own seed, so the sectors written twice show which request wrote them
    // last.
    const std::vector<uint8_t> data =
        Pattern(kScenario[i].lba, kScenario[i].count, static_cast<uint32_t>(100 + i));
    uint32_t error = 0;
    // Expected to succeed even after the power loss, because lost writes still report success.
    EXPECT_TRUE(disk.Write(kScenario[i].lba, kScenario[i].count, data.data(), error))
        << "request " << i << " error " << error;
    hashes.push_back(kvtest::Sha256(image));
  }
  if (log) *log = disk.WriteLog();
  return hashes;
}

// Checks the write log against two independent sources: a run that loses power after n sectors,
// and the hashes an uninterrupted run took after each request. All start from copies of one
// original, so the images differ only in what was written.
TEST(Disk, ReplayingEveryPrefixOfTheWriteLogGivesTheImageAfterThatManySectors) {
  kvtest::TempDir dir;
  const std::string original = dir / "original.img";
  kvtest::WriteFileBytes(original, Pattern(0, kScenarioSectors, 0));
  const std::string full = dir / "full.img";
  std::filesystem::copy_file(original, full);
  std::vector<platform::WrittenSector> log;
  const std::vector<std::string> afterRequest = RunScenario(full, std::nullopt, &log);
  ASSERT_EQ(log.size(), ScenarioSectorsTotal());

  // The next sector count at which a request ends, going 0, 3, 4, 8, 9, 11. Each match advances it
  // by the size of the next request, and after the last request it stays at 11.
  uint64_t boundary = 0;
  size_t requestsDone = 0;
  // Runs up to and including the log's size, so both the empty prefix and the whole log are tried.
  for (uint64_t n = 0; n <= log.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " sectors");
    const std::string replayed = dir / ("replay" + std::to_string(n) + ".img");
    const std::string interrupted = dir / ("power" + std::to_string(n) + ".img");
    std::filesystem::copy_file(original, replayed);
    std::filesystem::copy_file(original, interrupted);
    {
      std::string message;
      // Opened inside a block of its own, so the image is closed before it is hashed.
      auto target = platform::OpenImageFile(replayed, false, message);
      ASSERT_TRUE(target != nullptr) << message;
      ASSERT_TRUE(platform::ReplayWriteLog(log, n, *target, message)) << message;
    }
    // With n = 0 no write reaches the image, and with n = 11 none is lost.
    RunScenario(interrupted, n);
    EXPECT_EQ(kvtest::Sha256(replayed), kvtest::Sha256(interrupted));
    // Where the prefix ends on a request boundary it is the image the full run had then.
    if (n == boundary) {
      EXPECT_EQ(kvtest::Sha256(replayed), afterRequest[requestsDone]);
      if (requestsDone < kScenario.size()) boundary += kScenario[requestsDone++].count;
    }
  }
  // Guards the comparison inside the loop: had the boundaries not been met, it would have been
  // skipped without a failure.
  EXPECT_EQ(requestsDone, kScenario.size());
  // Compares the bytes themselves once, for the complete log, instead of relying on hashes alone.
  EXPECT_EQ(kvtest::ReadFileBytes(dir / ("replay" + std::to_string(log.size()) + ".img")),
            kvtest::ReadFileBytes(full));
}

}  // namespace

}  // namespace disk_driver_test
