// The device-control interface as the engine uses it: geometry, sector transfers, machine
// disks, and VWIN32 volume locks.
#include "platform/kvvxd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/disk_driver.h"
#include "platform/winerror.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kvvxd_test {

namespace {

using platform::Disk;
using platform::DiskDriver;
using platform::DiskGeometry;
using platform::kSectorSize;

// Requests number the hard disks from 0x80, while DiskDriver::Unit() counts from 0, so request
// unit 0x81 and Unit(1) are the same disk.
constexpr uint32_t kUnit0 = 0x80;
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSectorsPerTrack = 63;
// Held in 64 bits so that sector arithmetic built on it, such as 2 * kCylinder or the products of
// the saturation cases, does not wrap at 32 bits.
constexpr uint64_t kCylinder = kHeads * kSectorsPerTrack;  // 16065
// With 512-byte sectors this is 3 * 2^31 = 6442450944, or 0x180000000. It needs 33 bits, which is
// what makes it useful for checking the split of sector numbers into low and high halves.
constexpr uint64_t kThreeTiBSectors = (uint64_t{3} << 40) / kSectorSize;

// A back-end of any size that reads zeros: for geometry, without storage.
class SizedBackend final : public platform::DiskBackend {
 public:
  explicit SizedBackend(uint64_t sectors) : sectors_(sectors) {}
  uint64_t SectorCount() const override { return sectors_; }
  bool Writable() const override { return false; }
  std::string Describe() const override { return "sized"; }
  // Does no range check and cannot fail, so an error seen in a test on this back-end comes from
  // the layers above it. The caller's buffer must hold count sectors.
  bool Read(uint64_t, uint32_t count, void* buffer, uint32_t&) override {
    std::memset(buffer, 0, size_t{count} * kSectorSize);
    return true;
  }
  bool Write(uint64_t, uint32_t, const void*, uint32_t& error) override {
    error = platform::kErrorWriteProtect;
    return false;
  }

 private:
  uint64_t sectors_;
};

// DiskDriver::Instance() and the volume locks are shared by the whole process. Tests on this
// fixture therefore start from an empty driver, no locks and no refusals, and clean up again for
// whatever test runs next.
class Vxd : public ::testing::Test {
 protected:
  void SetUp() override {
    DiskDriver::Instance().Clear();
    platform::ResetVolumeLocks();
    // Clears the error left by an earlier test, so that one cannot be mistaken for the result of a
    // call made here.
    platform::SetLastError(platform::kErrorSuccess);
  }
  void TearDown() override {
    DiskDriver::Instance().Clear();
    platform::ResetVolumeLocks();
  }

  // Opens an image file and adds it as the last unit. The driver owns the Disk; the returned
  // pointer is for setting faults or reading logs and must not be used after Clear(). It is null
  // when the image cannot be opened, and a caller that needs the disk has to assert on that.
  static Disk* AddImage(const std::string& path, bool readOnly = false,
                        DiskGeometry geometry = {}) {
    std::string error;
    auto backend = platform::OpenImageFile(path, readOnly, error);
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and so do not
    // compile in a function that returns a pointer.
    EXPECT_TRUE(backend != nullptr) << error;
    if (!backend) return nullptr;
    DiskDriver::Instance().AddDisk(std::make_unique<Disk>(std::move(backend), geometry));
    // AddDisk appends, so the new disk has the highest index: with one disk already present the
    // count becomes 2 and this returns Unit(1), which requests address as 0x81.
    return DiskDriver::Instance().Unit(
        static_cast<uint32_t>(DiskDriver::Instance().DiskCount() - 1));
  }

  // Splits the 64-bit sector number over the two 32-bit fields of the record: sector 0x100000005
  // becomes lbaLow 5 and lbaHigh 1. The remaining fields stay zero.
  static platform::VxdSectorRequest SectorRequest(uint32_t unit, uint64_t lba, uint32_t count) {
    platform::VxdSectorRequest request{};
    request.unit = unit;
    request.lbaLow = static_cast<uint32_t>(lba);
    request.lbaHigh = static_cast<uint32_t>(lba >> 32);
    request.count = count;
    return request;
  }

  // Reads through the device control; on failure returns an empty vector and leaves the
  // error in GetLastError.
  static std::vector<uint8_t> VxdRead(uint32_t unit, uint64_t lba, uint32_t count) {
    platform::VxdSectorRequest request = SectorRequest(unit, lba, count);
    // The size is widened before multiplying, so the byte count is worked out in size_t. With a
    // count of 0 the vector would be empty on success too, so an empty result means failure just
    // for counts of 1 and up.
    std::vector<uint8_t> buffer(size_t{count} * kSectorSize);
    if (!platform::KvVxdDeviceIoControl(platform::kVxdReadSectors, &request, sizeof request,
                                        buffer.data()))
      return {};
    return buffer;
  }
};

// Writes bytes into a file at a sector, leaving the rest as it is.
void PatchFile(const std::string& path, uint64_t lba, const std::vector<uint8_t>& bytes) {
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // image. This mode does not create a file, so the image must exist already.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(lba * kSectorSize));
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Gives repeatable test bytes in which neighbouring sectors differ, so a transfer that is off by a
// sector shows up. With seed 1, byte 0 is 17 and byte 512 is (17 + 1536 + 1) % 241 = 108. Each
// further sector is shifted by 91 modulo 241, so a sector's contents come back only after 241
// sectors.
std::vector<uint8_t> Pattern(uint32_t sectors, uint32_t seed) {
  std::vector<uint8_t> bytes(size_t{sectors} * kSectorSize);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>((seed * 17 + i * 3 + i / kSectorSize) % 241);
  return bytes;
}

// --- Sector transfers ------------------------------------------------------------------

TEST_F(Vxd, ReadsOfAPartitionedImageGiveTheFileBytes) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  // Two cylinders are 32130 sectors. The first partition runs from 63 to 16064 and the second from
  // 16065 to the end of the image.
  kvtest::MakeSparseImage(image, 2 * kCylinder);
  kvtest::Sfdisk(image,
                 "start=63, size=16002, type=6\n"
                 "start=16065, size=16065, type=b\n");
  // The patches come after sfdisk and stay clear of sector 0, so the partition table survives.
  // They mark the start of the first partition, sectors 16060 to 16069 on both sides of the
  // partition boundary, and the last sector of the image.
  PatchFile(image, 63, Pattern(100, 1));
  PatchFile(image, kCylinder - 5, Pattern(10, 2));
  PatchFile(image, 2 * kCylinder - 1, Pattern(1, 3));
  ASSERT_NE(AddImage(image), nullptr);

  const std::vector<uint8_t> file = kvtest::ReadFileBytes(image);
  ASSERT_EQ(file.size(), 2 * kCylinder * kSectorSize);
  ASSERT_EQ(file[0x1FE], 0x55);  // sfdisk wrote its table
  std::vector<uint8_t> whole;
  // The image is larger than one request may be, so it is read in pieces of the maximum size, with
  // a shorter last piece so that no request runs past the end.
  for (uint64_t lba = 0; lba < 2 * kCylinder; lba += platform::kMaxSectorsPerRequest) {
    const uint32_t count = static_cast<uint32_t>(
        std::min<uint64_t>(platform::kMaxSectorsPerRequest, 2 * kCylinder - lba));
    const std::vector<uint8_t> chunk = VxdRead(kUnit0, lba, count);
    // Checked inside the loop because a failed read gives an empty vector. Stopping here reports
    // the sector and the error, where a later comparison would show only that the contents differ.
    ASSERT_EQ(chunk.size(), size_t{count} * kSectorSize)
        << "at " << lba << ", error " << platform::GetLastError();
    whole.insert(whole.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(whole == file);
  // Reads that start inside the data, across the partition boundary.
  const std::vector<uint8_t> across = VxdRead(kUnit0, kCylinder - 7, 14);
  EXPECT_TRUE(
      std::equal(across.begin(), across.end(),
                 file.begin() + static_cast<std::ptrdiff_t>((kCylinder - 7) * kSectorSize)));
}

TEST_F(Vxd, WritesReachTheImageAndFailuresReportTheDiskError) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, 64);
  Disk* disk = AddImage(image);
  ASSERT_NE(disk, nullptr);

  std::vector<uint8_t> data = Pattern(3, 4);
  platform::VxdSectorRequest request = SectorRequest(kUnit0, 10, 3);
  ASSERT_TRUE(platform::KvVxdDeviceIoControl(platform::kVxdWriteSectors, &request, sizeof request,
                                             data.data()));
  // Read from the file itself and not through the device control, so the check does not depend on
  // the read path and shows that the data is visible in the image while the disk is still open.
  const std::vector<uint8_t> file = kvtest::ReadFileBytes(image);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 10 * kSectorSize));

  // The request covers sectors 10 to 12, and the fault sits on the middle one: a bad sector
  // anywhere in the range fails the whole transfer, and the code stored for that sector becomes
  // the last error.
  disk->Faults().badWrite[11] = platform::kErrorWriteFault;
  EXPECT_FALSE(platform::KvVxdDeviceIoControl(platform::kVxdWriteSectors, &request, sizeof request,
                                              data.data()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorWriteFault);
  // The write fault on sector 11 is still set, yet the read reports the code of sector 12. Read
  // and write faults are kept apart.
  disk->Faults().badRead[12] = platform::kErrorCrc;
  EXPECT_TRUE(VxdRead(kUnit0, 10, 3).empty());
  EXPECT_EQ(platform::GetLastError(), platform::kErrorCrc);
}

TEST_F(Vxd, FlushIsABarrierOfTheUnitsDiskAndReportsTheDisksError) {
  kvtest::TempDir dir;
  kvtest::MakeSparseImage(dir / "disk.img", 16);
  Disk* disk = AddImage(dir / "disk.img");
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> data = Pattern(2, 6);
  platform::VxdSectorRequest request = SectorRequest(kUnit0, 3, 2);
  ASSERT_TRUE(platform::KvVxdDeviceIoControl(platform::kVxdWriteSectors, &request, sizeof request,
                                             data.data()));
  // A flush uses the same record as a transfer. Sector and count are zero here and the unit picks
  // the disk; no data buffer is passed.
  platform::VxdSectorRequest flush = SectorRequest(kUnit0, 0, 0);
  EXPECT_TRUE(platform::KvVxdDeviceIoControl(platform::kVxdFlushSectors, &flush, sizeof flush));
  // One flush leaves one log entry, which is 2 after the single two-sector write above.
  EXPECT_EQ(disk->FlushLog(), (std::vector<uint64_t>{2}));

  // The same flush request now fails with the code set on the disk. The last error is reset first,
  // so the code found afterwards must come from this call.
  disk->Faults().flushError = platform::kErrorWriteFault;
  platform::SetLastError(platform::kErrorSuccess);
  EXPECT_FALSE(platform::KvVxdDeviceIoControl(platform::kVxdFlushSectors, &flush, sizeof flush));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorWriteFault);
}

// Write protection is reached in two ways: unit 0x80 is an image opened read-only, while unit 0x81
// is a writable image whose disk carries the readOnly flag. A caller sees the same error for both,
// and reads go on working.
TEST_F(Vxd, ImageOpenedReadOnlyAndReadOnlyFlagBothGiveWriteProtect) {
  kvtest::TempDir dir;
  kvtest::MakeSparseImage(dir / "a.img", 16);
  kvtest::MakeSparseImage(dir / "b.img", 16);
  ASSERT_NE(AddImage(dir / "a.img", true), nullptr);
  Disk* flagged = AddImage(dir / "b.img");
  ASSERT_NE(flagged, nullptr);
  flagged->Faults().readOnly = true;

  std::vector<uint8_t> data = Pattern(1, 5);
  for (uint32_t unit : {kUnit0, kUnit0 + 1}) {
    platform::VxdSectorRequest request = SectorRequest(unit, 0, 1);
    platform::SetLastError(platform::kErrorSuccess);
    EXPECT_FALSE(platform::KvVxdDeviceIoControl(platform::kVxdWriteSectors, &request,
                                                sizeof request, data.data()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorWriteProtect) << "unit " << unit;
    EXPECT_EQ(VxdRead(unit, 0, 1).size(), kSectorSize);
  }
  // Both images were made of zeros, and Pattern(1, 5) begins with 85, so a refused write that
  // still touched a file would be seen here.
  EXPECT_EQ(kvtest::ReadFileBytes(dir / "a.img"), std::vector<uint8_t>(16 * kSectorSize));
  EXPECT_EQ(kvtest::ReadFileBytes(dir / "b.img"), std::vector<uint8_t>(16 * kSectorSize));
}

// One call that must fail. The record size is given separately from the record, so that a case can
// claim a wrong length without the memory behind it being too short.
struct BadCallCase {
  const char* name;
  uint32_t code;
  size_t size;  // record size passed
  uint32_t unit;
  uint32_t count;
  uint32_t error;
};

TEST_F(Vxd, MalformedOrUnservableCallsFailWithTheirError) {
  // The disk has 20000 sectors, so the 10001-sector request lies wholly inside it. Its refusal
  // comes from the limit on one request and not from the end of the disk.
  DiskDriver::Instance().AddDisk(
      std::make_unique<Disk>(std::make_unique<SizedBackend>(20000), DiskGeometry{}));
  constexpr size_t kSectorRecord = sizeof(platform::VxdSectorRequest);
  // Record sizes must match exactly: one byte too many is refused like one too few. Unit 0x180 has
  // the low byte 0x80, so it would reach the first disk if the unit were cut to a byte. A unit
  // outside the hard disk range is an invalid parameter, whereas 0x81, in range but without a
  // disk, is not ready.
  const BadCallCase cases[] = {
      {"sector record one byte short", platform::kVxdReadSectors, kSectorRecord - 1, kUnit0, 1,
       platform::kErrorInvalidParameter},
      {"sector record one byte long", platform::kVxdReadSectors, kSectorRecord + 1, kUnit0, 1,
       platform::kErrorInvalidParameter},
      {"write record short", platform::kVxdWriteSectors, kSectorRecord - 4, kUnit0, 1,
       platform::kErrorInvalidParameter},
      {"10001 sectors", platform::kVxdReadSectors, kSectorRecord, kUnit0, 10001,
       platform::kErrorSectorNotFound},
      {"unit without a disk", platform::kVxdReadSectors, kSectorRecord, kUnit0 + 1, 1,
       platform::kErrorNotReady},
      {"floppy unit", platform::kVxdReadSectors, kSectorRecord, 0, 1,
       platform::kErrorInvalidParameter},
      {"unit past FFh", platform::kVxdReadSectors, kSectorRecord, 0x180, 1,
       platform::kErrorInvalidParameter},
      {"unknown code", 0x104, kSectorRecord, kUnit0, 1, platform::kErrorInvalidFunction},
      {"geometry record short", platform::kVxdGetGeometry, sizeof(platform::VxdGeometryRequest) - 1,
       kUnit0, 0, platform::kErrorInvalidParameter},
      {"notify record short", platform::kVxdNotifyPartitionSize,
       sizeof(platform::VxdNotifyRequest) - 1, kUnit0, 0, platform::kErrorInvalidParameter},
      {"notify without a disk", platform::kVxdNotifyPartitionSize,
       sizeof(platform::VxdNotifyRequest), kUnit0 + 1, 0, platform::kErrorNotReady},
      {"flush record short", platform::kVxdFlushSectors, kSectorRecord - 1, kUnit0, 0,
       platform::kErrorInvalidParameter},
      {"flush without a disk", platform::kVxdFlushSectors, kSectorRecord, kUnit0 + 1, 0,
       platform::kErrorNotReady},
  };
  // Sized for the oversized request as well, so a driver that wrongly served it would fail the
  // expectation and not overrun the buffer.
  std::vector<uint8_t> buffer(10001 * kSectorSize);
  for (const BadCallCase& c : cases) {
    // Large enough for any record; the unit comes first in each.
    std::array<uint8_t, sizeof(platform::VxdGeometryRequest) + 1> record{};
    // The sector record is used for each code, whatever record that code really takes. For the
    // geometry and notify cases just the unit at its start matters, since they fail on size or on
    // the missing disk.
    platform::VxdSectorRequest sector = SectorRequest(c.unit, 0, c.count);
    std::memcpy(record.data(), &sector, sizeof sector);
    platform::SetLastError(platform::kErrorSuccess);
    EXPECT_FALSE(platform::KvVxdDeviceIoControl(c.code, record.data(), c.size, buffer.data()))
        << c.name;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.name;
  }
  // A null record is refused even though the size passed with it is right.
  platform::SetLastError(platform::kErrorSuccess);
  EXPECT_FALSE(platform::KvVxdDeviceIoControl(platform::kVxdReadSectors, nullptr, kSectorRecord,
                                              buffer.data()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  // The largest request passes.
  EXPECT_EQ(VxdRead(kUnit0, 0, platform::kMaxSectorsPerRequest).size(),
            size_t{platform::kMaxSectorsPerRequest} * kSectorSize);
}

TEST_F(Vxd, NotifyPartitionSizeIsAcceptedForADisk) {
  DiskDriver::Instance().AddDisk(
      std::make_unique<Disk>(std::make_unique<SizedBackend>(100), DiskGeometry{}));
  // The numbers fit the 100-sector disk, 63 + 37 = 100. Only acceptance is checked, and no data
  // buffer is passed.
  platform::VxdNotifyRequest request{kUnit0, 63, 37, 0};
  EXPECT_TRUE(
      platform::KvVxdDeviceIoControl(platform::kVxdNotifyPartitionSize, &request, sizeof request));
}

// --- Geometry ------------------------------------------------------------------------------

struct GeometryCase {
  const char* name;
  uint64_t sectors;
  // A zero field is filled in by the disk: heads and sectors per track take 255 and 63, and
  // cylinders are worked out from the size. Non-zero fields are kept even if they do not cover the
  // disk.
  DiskGeometry given;
  // Expected record fields.
  uint32_t heads, cylinders, sectorsPerTrack;
  // The actual count is the disk's true size, while the BIOS count is cylinders * heads * sectors
  // per track. A disk of 4 * 16065 + 100 = 64360 sectors has 4 whole cylinders and so a BIOS count
  // of 64260; one of 1000 sectors has no whole cylinder and a BIOS count of 0.
  uint32_t actualLow, actualHigh;
  uint32_t biosLow, biosHigh;
};

// Vxd already derives from ::testing::Test, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class GeometryRequests : public Vxd, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryRequests, FillTheRecordFromTheSizeAndTheApparentGeometry) {
  const GeometryCase& c = GetParam();
  DiskDriver::Instance().AddDisk(
      std::make_unique<Disk>(std::make_unique<SizedBackend>(c.sectors), c.given));
  platform::VxdGeometryRequest request{};
  // Fills the record with a non-zero byte so that a field the call does not write stands out. This
  // is what gives the checks of the unused fields their meaning: the call has to zero them. The
  // unit is an input and is set after the fill.
  std::memset(&request, 0xCC, sizeof request);
  request.unit = kUnit0;
  ASSERT_TRUE(platform::KvVxdDeviceIoControl(platform::kVxdGetGeometry, &request, sizeof request));
  EXPECT_EQ(request.unit, kUnit0);
  EXPECT_EQ(request.unused1, 0u);
  EXPECT_EQ(request.unused2, 0u);
  EXPECT_EQ(request.actualLowSectors, c.actualLow);
  EXPECT_EQ(request.actualHighSectors, c.actualHigh);
  EXPECT_EQ(request.actualBlockSize, kSectorSize);
  EXPECT_EQ(request.actualHeads, c.heads);
  EXPECT_EQ(request.actualCylinders, c.cylinders);
  EXPECT_EQ(request.actualSectorsPerTrack, c.sectorsPerTrack);
  EXPECT_EQ(request.biosLowSectors, c.biosLow);
  EXPECT_EQ(request.biosHighSectors, c.biosHigh);
  EXPECT_EQ(request.biosBlockSize, kSectorSize);
  EXPECT_EQ(request.biosHeads, c.heads);
  EXPECT_EQ(request.biosCylinders, c.cylinders);
  EXPECT_EQ(request.biosSectorsPerTrack, c.sectorsPerTrack);
}

// The cylinder field has 32 bits and stops at this value. For the largest disk the BIOS count is
// then 0xFFFFFFFF * 16065, which splits into a high half of 16064 and a low half of 4294951231.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// Columns: name, sectors, given geometry; then heads, cylinders, sectors per track, actual
// sectors low/high, BIOS sectors low/high.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Vxd, GeometryRequests,
    ::testing::Values(
        GeometryCase{"DefaultWholeCylinders", 4 * kCylinder, {},
                     255, 4, 63, 64260, 0, 64260, 0},
        GeometryCase{"PartialCylinderIsLeftOut", 4 * kCylinder + 100, {},
                     255, 4, 63, 64360, 0, 64260, 0},
        GeometryCase{"SmallerThanOneCylinder", 1000, {},
                     255, 0, 63, 1000, 0, 0, 0},
        GeometryCase{"GivenHeadsAndSectors", 16 * 63 * 10, {0, 16, 63},
                     16, 10, 63, 10080, 0, 10080, 0},
        GeometryCase{"GivenCylindersKept", 100000, {5, 255, 63},
                     255, 5, 63, 100000, 0, 80325, 0},
        GeometryCase{"ZeroHeadsTakeTheDefault", 2 * kCylinder, {0, 0, 63},
                     255, 2, 63, 32130, 0, 32130, 0},
        // 3 TiB: 0x1'8000'0000 sectors, 401024 whole cylinders, 384 sectors left over.
        GeometryCase{"ThreeTiBSplitsTheSectorCount", kThreeTiBSectors, {},
                     255, 401024, 63, 0x80000000u, 1, 0x80000000u - 384, 1},
        // With one head of one sector the cylinder count would need 33 bits: it stops at the
        // top instead of wrapping to 0x80000000.
        GeometryCase{"CylindersSaturate", kThreeTiBSectors, {0, 1, 1},
                     1, kMax32, 1, 0x80000000u, 1, kMax32, 0},
        GeometryCase{"LargestDisk", std::numeric_limits<uint64_t>::max(), {},
                     255, kMax32, 63, kMax32, kMax32,
                     static_cast<uint32_t>(uint64_t{kMax32} * kCylinder),
                     static_cast<uint32_t>((uint64_t{kMax32} * kCylinder) >> 32)}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Vxd, GeometryEnumerationEndsAtTheFirstUnitWithoutADisk) {
  for (uint64_t sectors : {100u, 200u})
    DiskDriver::Instance().AddDisk(
        std::make_unique<Disk>(std::make_unique<SizedBackend>(sectors), DiskGeometry{}));
  std::vector<uint32_t> found;
  // Has no end condition of its own: units 0x80 and 0x81 answer with 100 and 200 sectors, and 0x82
  // fails with not ready, which is how a caller learns that there are no more disks.
  for (uint32_t unit = kUnit0;; ++unit) {
    platform::VxdGeometryRequest request{};
    request.unit = unit;
    if (!platform::KvVxdDeviceIoControl(platform::kVxdGetGeometry, &request, sizeof request)) {
      EXPECT_EQ(platform::GetLastError(), platform::kErrorNotReady);
      break;
    }
    found.push_back(request.actualLowSectors);
    // Stops the loop if a unit without a disk answers; otherwise it could run on without end.
    ASSERT_LT(found.size(), 3u);
  }
  EXPECT_EQ(found, (std::vector<uint32_t>{100, 200}));
}

TEST_F(Vxd, ThreeTiBImageIsReadAtSectorsAbove32Bits) {
  kvtest::TempDir dir;
  const std::string image = dir / "big.img";
  kvtest::MakeSparseImage(image, kThreeTiBSectors);
  // If the high half of the sector number were dropped, this would become sector 5. That is why
  // sector 5 is read below as well and has to be zeros.
  const uint64_t high = (uint64_t{1} << 32) + 5;
  const std::vector<uint8_t> marker = Pattern(1, 6);
  PatchFile(image, high, marker);
  PatchFile(image, kThreeTiBSectors - 1, Pattern(1, 7));
  ASSERT_NE(AddImage(image), nullptr);

  platform::VxdGeometryRequest geometry{};
  geometry.unit = kUnit0;
  ASSERT_TRUE(
      platform::KvVxdDeviceIoControl(platform::kVxdGetGeometry, &geometry, sizeof geometry));
  EXPECT_EQ((uint64_t{geometry.actualHighSectors} << 32) | geometry.actualLowSectors,
            kThreeTiBSectors);

  EXPECT_EQ(VxdRead(kUnit0, high, 1), marker);
  EXPECT_EQ(VxdRead(kUnit0, 5, 1), std::vector<uint8_t>(kSectorSize, 0));
  EXPECT_EQ(VxdRead(kUnit0, kThreeTiBSectors - 1, 1), Pattern(1, 7));
  // The first of these two sectors exists and the second lies past the end. The request fails as a
  // whole; there is no short read.
  EXPECT_TRUE(VxdRead(kUnit0, kThreeTiBSectors - 1, 2).empty());
  EXPECT_EQ(platform::GetLastError(), platform::kErrorSectorNotFound);
}

// --- Machine disks --------------------------------------------------------------------------

TEST_F(Vxd, MachineDisksOpenWithTheirGeometryFaultsAndLockRefusals) {
  kvtest::TempDir dir;
  kvtest::MakeSparseImage(dir / "disk0.img", 2 * kCylinder);
  kvtest::MakeSparseImage(dir / "disk1.img", 64);
  platform::Machine machine;
  // Each character is a drive letter whose lock is refused, so D and F are refused and C and E are
  // not.
  machine.refusedLockLetters = "DF";
  machine.disks.resize(2);
  machine.disks[0].path = dir / "disk0.img";
  machine.disks[0].faults.badRead[7] = platform::kErrorCrc;
  machine.disks[1].path = dir / "disk1.img";
  // Zero cylinders are worked out from the 64 sectors of the image: 64 / (2 * 4) = 8, as checked
  // below.
  machine.disks[1].geometry = DiskGeometry{0, 2, 4};
  machine.disks[1].readOnly = true;
  platform::SetLockRefused('C', true);  // a refusal the machine does not name is lifted

  std::string error;
  ASSERT_TRUE(DiskDriver::Instance().LoadMachineDisks(machine, error)) << error;
  ASSERT_EQ(DiskDriver::Instance().DiskCount(), 2u);
  EXPECT_EQ(DiskDriver::Instance().Unit(0)->Geometry().heads, 255u);
  EXPECT_EQ(DiskDriver::Instance().Unit(0)->Geometry().cylinders, 2u);
  EXPECT_EQ(DiskDriver::Instance().Unit(1)->Geometry().heads, 2u);
  EXPECT_EQ(DiskDriver::Instance().Unit(1)->Geometry().cylinders, 8u);

  // Sectors 6 and 7 are asked for, and the fault on 7 that came with the machine's description
  // fails the read.
  EXPECT_TRUE(VxdRead(kUnit0, 6, 2).empty());
  EXPECT_EQ(platform::GetLastError(), platform::kErrorCrc);
  std::vector<uint8_t> data(kSectorSize);
  platform::VxdSectorRequest request = SectorRequest(kUnit0 + 1, 0, 1);
  EXPECT_FALSE(platform::KvVxdDeviceIoControl(platform::kVxdWriteSectors, &request, sizeof request,
                                              data.data()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorWriteProtect);

  // A std::string and not the bare literal, because a range-for over a literal would also visit
  // its terminating zero.
  for (char letter : std::string("CDEF")) {
    platform::DiocRegisters registers{};
    registers.eax = 0x440D;
    registers.ecx = 0x484A;
    registers.ebx = static_cast<uint32_t>(letter - 'A' + 1);
    // The device call succeeds even when the lock is refused. The refusal is reported inside the
    // registers, through the carry flag.
    ASSERT_TRUE(platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, &registers));
    const bool refused = letter == 'D' || letter == 'F';
    EXPECT_EQ((registers.flags & platform::kCarryFlag) != 0, refused) << letter;
  }
}

// make prepares the bad path, or leaves it missing, and says is a piece of the message that must
// come back.
struct MachineErrorCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* says;
};

class MachineDiskErrors : public Vxd, public ::testing::WithParamInterface<MachineErrorCase> {};

// The bad disk stands between two good ones, so by the time it fails a good one has already been
// handled. Loading is all or nothing: that first disk must not stay behind in the driver.
TEST_P(MachineDiskErrors, NameTheDiskAndPathAndAddNoDisk) {
  const MachineErrorCase& c = GetParam();
  kvtest::TempDir dir;
  kvtest::MakeSparseImage(dir / "good.img", 64);
  kvtest::MakeSparseImage(dir / "already.img", 32);
  ASSERT_NE(AddImage(dir / "already.img"), nullptr);
  const std::string bad = dir / "bad.img";
  c.make(bad);
  platform::Machine machine;
  machine.disks.resize(3);
  machine.disks[0].path = dir / "good.img";
  machine.disks[1].path = bad;
  machine.disks[2].path = dir / "good.img";

  std::string error;
  EXPECT_FALSE(DiskDriver::Instance().LoadMachineDisks(machine, error));
  EXPECT_NE(error.find("[disk1]"), std::string::npos) << error;
  EXPECT_NE(error.find("'" + bad + "'"), std::string::npos) << error;
  EXPECT_NE(error.find(c.says), std::string::npos) << error;
  // The driver still has only the disk it had before.
  ASSERT_EQ(DiskDriver::Instance().DiskCount(), 1u);
  // The earlier image has 32 sectors and the good ones 64, so the size tells which disk is left.
  EXPECT_EQ(DiskDriver::Instance().Unit(0)->SectorCount(), 32u);
}

INSTANTIATE_TEST_SUITE_P(
    Vxd, MachineDiskErrors,
    ::testing::Values(MachineErrorCase{"MissingFile", [](const std::string&) {}, "No such file"},
                      MachineErrorCase{
                          "Unreadable",
                          [](const std::string& path) { std::filesystem::create_directory(path); },
                          "Is a directory"},
                      MachineErrorCase{"BadSize",
                                       [](const std::string& path) {
                                         // 512 + 17 = 529 bytes, which is one sector and a
                                         // remainder, so the file cannot be taken as a disk image.
                                         kvtest::WriteFileBytes(
                                             path, std::vector<uint8_t>(kSectorSize + 17));
                                       },
                                       "not a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Last error and volume locks ---------------------------------------------------------------

TEST(LastError, IsKeptPerThread) {
  platform::SetLastError(platform::kErrorCrc);
  // Starts at a value other than kErrorSuccess, so the check below passes only if the new thread
  // really read a success of its own.
  uint32_t seenByOther = 1;
  std::thread other([&] {
    seenByOther = platform::GetLastError();
    platform::SetLastError(platform::kErrorNotReady);
  });
  // Joining before the checks makes the other thread's write to seenByOther visible here, and
  // ensures its SetLastError has run by the time this thread looks at its own error.
  other.join();
  EXPECT_EQ(seenByOther, platform::kErrorSuccess);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorCrc);
}

constexpr uint32_t kDosIoctl = 0x440D;
constexpr uint32_t kLock = 0x484A;
constexpr uint32_t kUnlock = 0x486A;
constexpr uint32_t kCarrySetMarker = platform::kCarryFlag;

// Issues one DOS request through VWIN32. Drives count from 1 for A:, and the lock level goes into
// the second byte of ebx: drive 5 at level 1 gives 0x105. The EXPECT_TRUE holds for refused
// requests as well, since those are reported by carry with the DOS error in eax; callers test the
// result with Carry().
platform::DiocRegisters Call(uint32_t ax, uint32_t cx, uint32_t drive, uint32_t dx = 0,
                             uint32_t level = 0) {
  platform::DiocRegisters registers{};
  registers.eax = ax;
  registers.ecx = cx;
  registers.ebx = drive | (level << 8);
  registers.edx = dx;
  registers.flags = kCarrySetMarker;  // must be cleared on success
  EXPECT_TRUE(platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, &registers));
  return registers;
}

bool Carry(const platform::DiocRegisters& registers) {
  return (registers.flags & platform::kCarryFlag) != 0;
}

// The lock is asked for twice, with edx 0 and then 4, and the volume counts as locked from the
// first step. A single unlock releases it. Letters are matched without regard to case.
TEST_F(Vxd, VolumeLockInTwoStepsHoldsUntilUnlock) {
  constexpr uint32_t kDriveE = 5;
  platform::DiocRegisters first = Call(kDosIoctl, kLock, kDriveE, 0, 1);
  EXPECT_FALSE(Carry(first));
  EXPECT_TRUE(platform::IsVolumeLocked('E'));
  EXPECT_FALSE(Carry(Call(kDosIoctl, kLock, kDriveE, 4, 1)));
  EXPECT_TRUE(platform::IsVolumeLocked('e'));
  EXPECT_FALSE(platform::IsVolumeLocked('D'));
  EXPECT_FALSE(Carry(Call(kDosIoctl, kUnlock, kDriveE)));
  EXPECT_FALSE(platform::IsVolumeLocked('E'));
}

TEST_F(Vxd, RefusedVolumeLockSetsCarryWithAccessDenied) {
  platform::SetLockRefused('C', true);
  platform::DiocRegisters registers = Call(kDosIoctl, kLock, 3);
  EXPECT_TRUE(Carry(registers));
  EXPECT_EQ(registers.eax, platform::kErrorAccessDenied);
  EXPECT_FALSE(platform::IsVolumeLocked('C'));
  // Lifting the refusal does not lock the volume by itself; the request has to be made again.
  platform::SetLockRefused('C', false);
  EXPECT_FALSE(Carry(Call(kDosIoctl, kLock, 3)));
  EXPECT_TRUE(platform::IsVolumeLocked('C'));
  // Drops a lock that is still held, which the fixture relies on between tests.
  platform::ResetVolumeLocks();
  EXPECT_FALSE(platform::IsVolumeLocked('C'));
}

TEST_F(Vxd, UnservedVwin32CallsAreRefused) {
  // Drive numbers 1 to 26 stand for A: to Z:. 0 means the default drive in DOS and is refused
  // here, as is 27.
  struct Case {
    const char* name;
    uint32_t ax, cx, drive, dosError;
  } const cases[] = {
      {"other DOS function", 0x4409, kLock, 3, platform::kErrorInvalidFunction},
      {"other block-device request", kDosIoctl, 0x0866, 3, platform::kErrorInvalidFunction},
      {"default drive", kDosIoctl, kLock, 0, platform::kErrorInvalidDrive},
      {"past Z:", kDosIoctl, kLock, 27, platform::kErrorInvalidDrive},
  };
  for (const Case& c : cases) {
    platform::DiocRegisters registers = Call(c.ax, c.cx, c.drive);
    EXPECT_TRUE(Carry(registers)) << c.name;
    EXPECT_EQ(registers.eax, c.dosError) << c.name;
  }
  // A refused request must leave nothing locked, whichever letter it might have been mapped to.
  for (char letter = 'A'; letter <= 'Z'; ++letter) EXPECT_FALSE(platform::IsVolumeLocked(letter));

  platform::DiocRegisters registers{};
  // An unknown control code, or a null register block, fails the device call itself. The error is
  // then in GetLastError, unlike the DOS refusals above, which return true with carry set.
  EXPECT_FALSE(platform::Vwin32DeviceIoControl(2, &registers));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidFunction);
  EXPECT_FALSE(platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, nullptr));
}

}  // namespace

}  // namespace kvvxd_test
