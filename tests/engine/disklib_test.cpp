// The disk library over the disk driver stand-in: geometry, transfers, handles and locks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "platform/kvvxd.h"
#include "platform/machine.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace disklib_test {

namespace {

using kvtest::AddPartition;
using kvtest::DebugCapture;
using kvtest::EngineSession;
using kvtest::MemoryDisk;
using kvtest::OneDisk;

// One cylinder of 255 heads with 63 sectors per track is 16065 sectors. A partition from sector
// 63, one track in, with kCylinder - 63 sectors therefore ends on the cylinder's last sector,
// 16064.
constexpr uint32_t kCylinder = 255 * 63;

// The i * 7 term alone repeats in each sector, because 512 * 7 is a multiple of 256; i / 512 adds
// one per sector, so neighbouring sectors differ. A piece put 10000 sectors off shows too, as
// 10000 leaves 16 when divided by 256.
std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> data(size_t{sectors} * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return data;
}

TEST(DiskLibrary, ALongReadIsCutIntoRequestsOfTenThousandSectors) {
  EngineSession engine(OneDisk(MemoryDisk(4 * kCylinder)));
  ASSERT_EQ(engine.startResult(), KV_OK);
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> data = Pattern(25000, 3);
  ASSERT_EQ(kvPhysWrite(disk, 100, data.data(), 25000), KV_OK);
  engine.driverDisk(0)->ClearLogs();

  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(kvPhysRead(disk, 100, back.data(), 25000), KV_OK);
  EXPECT_EQ(back, data);
  const auto& log = engine.driverDisk(0)->RequestLog();
  ASSERT_EQ(log.size(), 3u);
  // 25000 sectors from 100 on split into 100 to 10099, 10100 to 20099 and the remaining 5000 from
  // 20100 to 25099. The cuts count from the caller's start, not from multiples of 10000.
  const uint64_t expectedStart[] = {100, 10100, 20100};
  const uint32_t expectedCount[] = {10000, 10000, 5000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].lba, expectedStart[i]);
    EXPECT_EQ(log[i].count, expectedCount[i]);
    EXPECT_EQ(log[i].op, platform::DiskRequest::Op::Read);
  }
}

TEST(DiskLibrary, DeviceErrorsKeepTheirMeaning) {
  struct Case {
    const char* name;
    bool write;
    uint32_t windowsError;
    KVRET expected;
  };
  const Case cases[] = {
      {"read fault", false, platform::kErrorReadFault, ERR_READ_FAULT},
      {"CRC error is a read fault", false, platform::kErrorCrc, ERR_READ_FAULT},
      {"sector not found is a read fault", false, platform::kErrorSectorNotFound, ERR_READ_FAULT},
      {"drive not ready", false, platform::kErrorNotReady, ERR_NOT_READY},
      {"write fault", true, platform::kErrorWriteFault, ERR_WRITE_FAULT},
      {"not ready on write", true, platform::kErrorNotReady, ERR_NOT_READY},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    EngineSession engine(OneDisk(MemoryDisk(kCylinder)));
    // The fault sits on sector 70 alone, the fifth of the eight sectors 66 to 73 asked for. One
    // bad sector fails the whole request, and the log line names the request's start, 66, not the
    // bad sector.
    platform::FaultPlan& faults = engine.driverDisk(0)->Faults();
    (c.write ? faults.badWrite : faults.badRead)[70] = c.windowsError;
    std::vector<uint8_t> buffer(8 * 512);
    KVDISK* disk = GetDiskByIndex(0);
    KVRET ret = c.write ? kvPhysWrite(disk, 66, buffer.data(), 8)
                        : kvPhysRead(disk, 66, buffer.data(), 8);
    EXPECT_EQ(ret, c.expected) << c.name;
    // The wording is matched to the byte: the write message says drive where the read message says
    // disk, and both have a blank before the line end.
    std::string line = std::string("error #") + std::to_string(c.windowsError) +
                       (c.write ? " in VxD in write at sector 66 of drive 0 for a count of 8 \n"
                                : " in VxD in read at sector 66 of disk 0 for a count of 8 \n");
    EXPECT_NE(log.text().find(line), std::string::npos) << c.name << "\n" << log.text();
  }
}

TEST(DiskLibrary, WindowsErrorsMapToEngineCodes) {
  // Several Windows errors share one engine code, as the six that give 702 do. The last two pairs
  // show errors carried through by adding 10000, so the Windows number can still be read from the
  // result.
  const std::pair<uint32_t, KVRET> table[] = {
      {0, 0},     {1, 702},   {6, 702},  {15, 702}, {87, 702}, {111, 702}, {117, 702},
      {19, 41},   {21, 44},   {142, 44}, {23, 45},  {27, 48},  {29, 49},   {88, 49},
      {30, 50},   {31, 51},   {33, 53},  {108, 53}, {119, 40}, {167, 27},  {2, 10002},
      {1000, 11000},
  };
  DebugCapture log;
  for (auto [windowsError, code] : table) EXPECT_EQ(oserr2kverr(windowsError), code) << windowsError;
  // The log prints both numbers in hexadecimal: this is the table's pair 19 and 41, as 0x13 and
  // 0x29.
  EXPECT_NE(log.text().find("\nOS Error 13 converted to 29"), std::string::npos);
}

TEST(PartitionHandles, AccessStaysInsideThePartition) {
  EngineSession engine(OneDisk(MemoryDisk(4 * kCylinder)));
  KVDISK* disk = GetDiskByIndex(0);
  KVPARTITION* p = AddPartition(disk, 63, kCylinder - 63);
  KVHANDLE h = 0;
  ASSERT_EQ(kvLogOpen(p, &h), KV_OK);
  std::vector<uint8_t> buffer(2 * 512);
  const uint32_t last = p->sectorCount - 1;
  engine.driverDisk(0)->ClearLogs();
  EXPECT_EQ(kvLogRead(h, last, buffer.data(), 1), KV_OK);
  EXPECT_EQ(engine.driverDisk(0)->RequestLog().back().lba, 63u + last);
  engine.driverDisk(0)->ClearLogs();
  // The partition holds 16002 sectors, so last is 16001. One sector fits there; two would reach
  // disk sector 16065, just behind the partition. The call is refused as a whole, not shortened,
  // and the empty log below shows that no request reached the driver.
  EXPECT_EQ(kvLogRead(h, last, buffer.data(), 2), ERR_INTERNAL);
  EXPECT_EQ(kvLogWrite(h, last, buffer.data(), 2), ERR_INTERNAL);
  // Numbers near 2^32 never wrap back inside the partition.
  EXPECT_EQ(kvLogRead(h, 0xFFFFFFFFu, buffer.data(), 2), ERR_INTERNAL);
  // In 32 bits 1 + 0xFFFFFFFF is 0, and 0xFFFFFFFF + 2 above is 1, so a check that compared only
  // the wrapped sum with the partition's size would let both through.
  EXPECT_EQ(kvLogRead(h, 1, buffer.data(), 0xFFFFFFFFu), ERR_INTERNAL);
  EXPECT_TRUE(engine.driverDisk(0)->RequestLog().empty());

  // File-system sectors of 2048 bytes count four disk sectors each.
  p->sectorsPerFsSector = 4;
  engine.driverDisk(0)->ClearLogs();
  EXPECT_EQ(kvLogReadFs(h, 1, buffer.data(), 0), KV_OK);
  std::vector<uint8_t> big(4 * 512);
  // File-system sector 2 starts 2 * 4 = 8 disk sectors into the partition, at 63 + 8 = 71, and the
  // one sector asked for becomes a request for four.
  EXPECT_EQ(kvLogReadFs(h, 2, big.data(), 1), KV_OK);
  EXPECT_EQ(engine.driverDisk(0)->RequestLog().back().lba, 63u + 8);
  EXPECT_EQ(engine.driverDisk(0)->RequestLog().back().count, 4u);
  // 16001 / 4 is 4000. Its first disk sector, 16000, is inside, but its fourth would be 16003 and
  // the partition ends at 16001. A file-system sector that is only partly inside is refused.
  EXPECT_EQ(kvLogReadFs(h, last / 4, big.data(), 1), ERR_INTERNAL);
  // 0x7FFFFFFF * 4 needs 33 bits; cut to 32 it is 0xFFFFFFFC, and adding the four sectors then
  // gives 0. Neither the product nor the sum may wrap unnoticed.
  EXPECT_EQ(kvLogReadFs(h, 0x7FFFFFFFu, big.data(), 1), ERR_INTERNAL);
  p->sectorsPerFsSector = 0;
  EXPECT_EQ(kvLogReadFs(h, 0, big.data(), 1), 1u);

  EXPECT_EQ(kvLogClose(h), KV_OK);
  EXPECT_EQ(kvLogClose(h), ERR_BAD_ARGUMENT);
  EXPECT_EQ(kvLogRead(h, 0, buffer.data(), 1), ERR_BAD_HANDLE);
  EXPECT_EQ(kvLogRead(KV_MAX_HANDLES, 0, buffer.data(), 1), ERR_BAD_HANDLE);
}

TEST(PartitionHandles, TheNinthHandleIsRefused) {
  EngineSession engine(OneDisk(MemoryDisk(kCylinder)));
  KVPARTITION* p = AddPartition(GetDiskByIndex(0), 63, kCylinder - 63);
  KVHANDLE h = 0;
  for (int i = 0; i < KV_MAX_HANDLES; ++i) ASSERT_EQ(kvLogOpen(p, &h), KV_OK);
  EXPECT_EQ(kvLogOpen(p, &h), ERR_BAD_HANDLE);
  // The handles are still used up, yet the answer is ERR_BAD_ARGUMENT: a bad partition is reported
  // ahead of the lack of a handle. The same holds below, once PART_VALID is cleared.
  EXPECT_EQ(kvLogOpen(nullptr, &h), ERR_BAD_ARGUMENT);
  p->flags &= ~PART_VALID;
  EXPECT_EQ(kvLogOpen(p, &h), ERR_BAD_ARGUMENT);
}

TEST(VolumeLocks, LockUnlockAndQuarantine) {
  // Volume locks live in the platform, not in the engine session, so one left by another test
  // would change the answers here. The reset at the end is needed too, because the quarantine
  // leaves D: locked.
  platform::ResetVolumeLocks();
  DebugCapture log;
  EngineSession engine(OneDisk(MemoryDisk(2 * kCylinder)));
  KVDISK* disk = GetDiskByIndex(0);
  KVPARTITION* lettered = AddPartition(disk, 63, kCylinder - 63, 0x06, 'D');
  KVPARTITION* unlettered = AddPartition(disk, kCylinder, kCylinder, 0x06, NO_LETTER);
  KVHANDLE hd = 0, hu = 0;
  ASSERT_EQ(kvLogOpen(lettered, &hd), KV_OK);
  ASSERT_EQ(kvLogOpen(unlettered, &hu), KV_OK);

  EXPECT_EQ(kvLogLock(hd), KV_OK);
  EXPECT_TRUE(platform::IsVolumeLocked('D'));
  EXPECT_EQ(kvLogLock(hd), ERR_ALREADY_LOCKED);
  EXPECT_NE(log.text().find("\nkvLogLock complete (kvRet == ERR_ALREADY_LOCKED)"),
            std::string::npos);
  EXPECT_EQ(kvLogUnlock(hd, 0), KV_OK);
  EXPECT_FALSE(platform::IsVolumeLocked('D'));
  EXPECT_EQ(kvLogUnlock(hd, 0), ERR_ALREADY_UNLOCKED);

  // A partition without a letter is locked without asking the operating system.
  EXPECT_EQ(kvLogLock(hu), KV_OK);
  EXPECT_NE(unlettered->flags & PART_LOCKED, 0u);
  EXPECT_EQ(kvLogUnlock(hu, UNLOCK_QUARANTINE), KV_OK);   // no letter: no quarantine
  EXPECT_EQ(unlettered->flags & PART_QUARANTINED, 0u);

  // Quarantine keeps the system lock, needs a restart, and the close then says so.
  ASSERT_EQ(kvLogLock(hd), KV_OK);
  // For a partition with a letter, PART_LOCKED and the platform's lock otherwise come and go
  // together. Here they part: the engine's mark is cleared while the platform goes on holding D:.
  EXPECT_EQ(kvLogUnlock(hd, UNLOCK_QUARANTINE), KV_OK);
  EXPECT_NE(lettered->flags & PART_QUARANTINED, 0u);
  EXPECT_EQ(lettered->flags & PART_LOCKED, 0u);
  EXPECT_TRUE(platform::IsVolumeLocked('D'));
  EXPECT_NE(kvLibFlags & LIB_RESTART_NEEDED, 0u);
  EXPECT_EQ(kvLogLock(hd), KV_OK);   // logical lock only
  EXPECT_NE(log.text().find("Partition is Quarantined.  Set logical lock only."),
            std::string::npos);
  EXPECT_EQ(kvLogUnlock(hd, 0), KV_OK);
  EXPECT_EQ(engine.Stop(), ERR_MUST_REBOOT);
  platform::ResetVolumeLocks();
}

TEST(VolumeLocks, RefusalsAndTheProgramsOwnDrive) {
  platform::ResetVolumeLocks();
  {
    EngineSession engine(OneDisk(MemoryDisk(kCylinder)));
    KVPARTITION* p = AddPartition(GetDiskByIndex(0), 63, kCylinder - 63, 0x06, 'E');
    KVHANDLE h = 0;
    ASSERT_EQ(kvLogOpen(p, &h), KV_OK);
    // A refusal by the platform must leave nothing behind, neither PART_LOCKED nor a volume lock.
    // It is set per letter and taken back before the next session.
    platform::SetLockRefused('E', true);
    EXPECT_EQ(kvLogLock(h), ERR_CANNOT_LOCK);
    EXPECT_EQ(p->flags & PART_LOCKED, 0u);
    EXPECT_FALSE(platform::IsVolumeLocked('E'));
    platform::SetLockRefused('E', false);
  }
  {
    // The third argument gives the running program's path. Its lower-case c: must match the
    // partition's letter C, and the empty log shows that the lock is refused before its write
    // proof reaches the disk.
    EngineSession engine(OneDisk(MemoryDisk(kCylinder)), "", "c:\\kv\\kelvmain.exe");
    KVPARTITION* p = AddPartition(GetDiskByIndex(0), 63, kCylinder - 63, 0x06, 'C');
    KVHANDLE h = 0;
    ASSERT_EQ(kvLogOpen(p, &h), KV_OK);
    engine.driverDisk(0)->ClearLogs();
    EXPECT_EQ(kvLogLock(h), ERR_RUNNING_FROM_PARTITION);
    EXPECT_FALSE(platform::IsVolumeLocked('C'));
    EXPECT_TRUE(engine.driverDisk(0)->RequestLog().empty());
  }
  {
    // A disk that refuses writes fails the lock's write proof, and the lock is given back.
    EngineSession engine(OneDisk(MemoryDisk(kCylinder)));
    engine.driverDisk(0)->Faults().readOnly = true;
    KVPARTITION* p = AddPartition(GetDiskByIndex(0), 63, kCylinder - 63, 0x06, 'F');
    KVHANDLE h = 0;
    ASSERT_EQ(kvLogOpen(p, &h), KV_OK);
    EXPECT_EQ(kvLogLock(h), ERR_BOOT_SECTOR_WRITE);
    EXPECT_EQ(p->flags & PART_LOCKED, 0u);
    EXPECT_FALSE(platform::IsVolumeLocked('F'));
  }
  platform::ResetVolumeLocks();
}

// The first sectors, heads and spt describe the disk the driver offers, and switches the command
// line; the fields from cylinders on are what the engine must make of them.
struct GeometryCase {
  const char* name;
  uint64_t sectors;
  uint32_t heads, spt;
  const char* switches;
  uint32_t cylinders, expectHeads, expectSpt;
  bool extendedBios;
  uint32_t usable, total;
};

TEST(DiskGeometry, FollowsTheDriverAndTheSwitches) {
  // Only whole cylinders count: 2000000 sectors at 16 * 63 = 1008 each give 1984 cylinders, and
  // the last 128 sectors are left out of the total. Usable is below total only under /IEB, where
  // it ends at 1024 * 1008. An override must fit the disk: 100 * 1008 is 100800 of the 128520
  // sectors, while 60000 cylinders are cut back to 8.
  const GeometryCase cases[] = {
      {"large disk needs extended BIOS", 2000000, 16, 63, "", 1984, 16, 63, true,
       1984 * 1008, 1984 * 1008},
      {"IEB keeps usable below cylinder 1024", 2000000, 16, 63, "/IEB", 1984, 16, 63, false,
       1024 * 1008, 1984 * 1008},
      {"IEB wins over UEB", 2000000, 16, 63, "/UEB /IEB", 1984, 16, 63, false, 1024 * 1008,
       1984 * 1008},
      {"small disk without extended BIOS", 8 * kCylinder, 255, 63, "", 8, 255, 63, false,
       8 * kCylinder, 8 * kCylinder},
      {"UEB forces extended BIOS", 8 * kCylinder, 255, 63, "-ueb", 8, 255, 63, true,
       8 * kCylinder, 8 * kCylinder},
      {"geometry override for disk 1", 8 * kCylinder, 255, 63, "/USG=1,100,16,63", 100, 16, 63,
       false, 100 * 1008, 100 * 1008},
      {"override for disk 2 does not touch disk 1", 8 * kCylinder, 255, 63, "/USG=2,100,16,63",
       8, 255, 63, false, 8 * kCylinder, 8 * kCylinder},
      {"only the first override is read", 8 * kCylinder, 255, 63,
       "/USG=2,100,16,63 /USG=1,100,16,63", 8, 255, 63, false, 8 * kCylinder, 8 * kCylinder},
      {"hyphen is not an override", 8 * kCylinder, 255, 63, "-usg=1,100,16,63", 8, 255, 63,
       false, 8 * kCylinder, 8 * kCylinder},
      {"zero heads refused", 8 * kCylinder, 255, 63, "/USG=1,100,0,63", 8, 255, 63, false,
       8 * kCylinder, 8 * kCylinder},
      {"zero sectors refused", 8 * kCylinder, 255, 63, "/USG=1,100,16,0", 8, 255, 63, false,
       8 * kCylinder, 8 * kCylinder},
      {"zero cylinders refused", 8 * kCylinder, 255, 63, "/usg=1,0,16,63", 8, 255, 63, false,
       8 * kCylinder, 8 * kCylinder},
      {"malformed override refused", 8 * kCylinder, 255, 63, "/USG=1,100,16", 8, 255, 63, false,
       8 * kCylinder, 8 * kCylinder},
      {"override beyond the disk is cut to what it holds", 8 * kCylinder, 255, 63,
       "/USG=1,60000,255,63", 8, 255, 63, false, 8 * kCylinder, 8 * kCylinder},
  };
  for (const GeometryCase& c : cases) {
    DebugCapture log;
    EngineSession engine(OneDisk(MemoryDisk(c.sectors, c.heads, c.spt)), c.switches);
    ASSERT_EQ(engine.startResult(), KV_OK) << c.name;
    KVDISK* disk = GetDiskByIndex(0);
    ASSERT_NE(disk, nullptr) << c.name;
    EXPECT_EQ(disk->cylinders, c.cylinders) << c.name;
    EXPECT_EQ(disk->heads, c.expectHeads) << c.name;
    EXPECT_EQ(disk->sectorsPerTrack, c.expectSpt) << c.name;
    EXPECT_EQ((disk->flags & DISK_EXTENDED_BIOS) != 0, c.extendedBios) << c.name;
    EXPECT_EQ(disk->usableSectors, c.usable) << c.name;
    EXPECT_EQ(disk->totalSectors, c.total) << c.name;
    EXPECT_EQ(disk->sectorsBelow1024, c.expectHeads * c.expectSpt * 1024) << c.name;
  }
}

TEST(DiskGeometry, AThreeTebibyteImageIsNeverWrappedAndNeverWritten) {
  kvtest::TempDir dir;
  std::string path = dir / "huge.img";
  // This is 6442450944 sectors, more than 32 bits can count; wrapped, the disk would seem to have
  // 2147483648.
  const uint64_t sectors = 3ull * 1024 * 1024 * 1024 * 2;   // 3 TiB
  kvtest::MakeSparseImage(path, sectors);
  std::string error;
  auto backend = platform::OpenImageFile(path, false, error);
  ASSERT_NE(backend, nullptr) << error;
  DebugCapture log;
  EngineSession engine(OneDisk(std::make_unique<platform::Disk>(std::move(backend),
                                                                platform::DiskGeometry{})));
  ASSERT_EQ(engine.startResult(), KV_OK);
  KVDISK* disk = GetDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(disk->flags & DISK_TOO_LARGE, 0u);
  // The image holds 401024 whole cylinders. The count stops at 65535, which keeps totalSectors at
  // 1052819775 and so within 32 bits.
  EXPECT_EQ(disk->cylinders, 65535u);
  EXPECT_EQ(disk->totalSectors, 65535u * kCylinder);
  std::vector<uint8_t> sector(512, 0xEE);
  EXPECT_EQ(kvPhysWrite(disk, 0, sector.data(), 1), ERR_WRITE_PROTECTED);
  EXPECT_EQ(kvPhysRead(disk, disk->totalSectors - 1, sector.data(), 1), KV_OK);
  std::string allocated;
  // du counts allocated blocks, not the file's length, so a sector written anywhere in the image
  // would make the figure nonzero.
  kvtest::Run("du -k " + kvtest::Quote(path) + " | cut -f1", &allocated);
  EXPECT_EQ(std::stoul(allocated), 0u) << "sparse image must stay untouched";
}

TEST(DiskGeometry, ReadsTheDiskSignatureAndEnumeratesEveryDisk) {
  kvtest::TempDir dir;
  std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, 4 * kCylinder);
  kvtest::Sfdisk(image, "label-id: 0x12345678\nstart=63, size=16002, type=6\n");
  std::string error;
  std::vector<std::unique_ptr<platform::Disk>> disks;
  disks.push_back(std::make_unique<platform::Disk>(platform::OpenImageFile(image, false, error),
                                                   platform::DiskGeometry{}));
  disks.push_back(MemoryDisk(2 * kCylinder, 16, 63));
  EngineSession engine(std::move(disks));
  ASSERT_EQ(engine.startResult(), KV_OK);
  KVDISK* first = nullptr;
  kvGetFirstDisk(&first);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->signature, 0x12345678u);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next, GetDiskByIndex(1));
  EXPECT_EQ(first->next->index, 1u);
  EXPECT_EQ(first->next->heads, 16u);
  EXPECT_EQ(GetDiskByIndex(2), nullptr);
  EXPECT_EQ(GetDiskByIndex(-1), nullptr);
}

TEST(EngineStart, RefusesTheWindowsNtFamily) {
  platform::Machine nt;
  nt.windows = platform::WindowsVersion::WinNt;
  // The Windows version is judged while the engine starts, so the machine has to be in place
  // before the session is made. The setting is global: the default is put back after the inner
  // block has ended the session, or later tests would be refused as well.
  platform::SetCurrentMachine(nt);
  DebugCapture log;
  {
    EngineSession engine(OneDisk(MemoryDisk(kCylinder)));
    EXPECT_EQ(engine.startResult(), ERR_UNSUPPORTED_OS);
    EXPECT_NE(log.text().find("Platform=2\n"), std::string::npos);
    EXPECT_NE(log.text().find("\nenStartEngine complete (kvRet == 23)"), std::string::npos);
  }
  platform::SetCurrentMachine(platform::Machine{});
}

TEST(EngineStart, PamReservesMemoryAndIgnoresBadValues) {
  // The number may be decimal or hexadecimal: 4096 and 0x1000 are the same amount. Zero fails with
  // 3; text, or a number that does not fit in 32 bits, fails with 4. A failure is only logged, and
  // the engine starts all the same.
  const std::pair<const char*, const char*> cases[] = {
      {"/PAM 4096", "kvLibOpen: /PAM success. kvQueryCoreAvail = "},
      {"/PAM 0x1000", "kvLibOpen: /PAM success."},
      {"/PAM 010", "kvLibOpen: /PAM success."},
      {"/PAM 0", "kvLibOpen: /PAM failed 3\n"},
      {"/PAM lots", "kvLibOpen: /PAM failed 4\n"},
      {"/PAM 99999999999", "kvLibOpen: /PAM failed 4\n"},
  };
  for (auto [switches, line] : cases) {
    DebugCapture log;
    EngineSession engine(OneDisk(MemoryDisk(kCylinder)), switches);
    EXPECT_EQ(engine.startResult(), KV_OK) << switches;
    EXPECT_NE(log.text().find(line), std::string::npos) << switches;
  }
}

}  // namespace

}  // namespace disklib_test
