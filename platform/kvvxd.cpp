// The device-control entry points: the disk driver's requests, and VWIN32's volume locks and
// drive-map information.
#include "platform/kvvxd.h"

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/winerror.h"

namespace platform {

namespace {

constexpr uint32_t kFirstHardDiskUnit = 0x80;
constexpr uint32_t kLastBiosUnit = 0xFF;
constexpr int kHalfShift = 32;
constexpr uint64_t kLowHalfMask = 0xFFFFFFFF;

// Finds the disk of a BIOS unit number; an absent disk is "not ready", which is how the
// engine learns that it has seen the last one.
Disk* FindUnit(uint32_t unit, uint32_t& error) {
  if (unit < kFirstHardDiskUnit || unit > kLastBiosUnit) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  Disk* disk = DiskDriver::Instance().Unit(unit - kFirstHardDiskUnit);
  if (disk == nullptr) error = kErrorNotReady;
  return disk;
}

uint32_t LowHalf(uint64_t value) { return static_cast<uint32_t>(value & kLowHalfMask); }
uint32_t HighHalf(uint64_t value) { return static_cast<uint32_t>(value >> kHalfShift); }

bool GetGeometry(void* request, size_t requestSize, uint32_t& error) {
  VxdGeometryRequest record{};
  if (requestSize != sizeof record) {
    error = kErrorInvalidParameter;
    return false;
  }
  std::memcpy(&record, request, sizeof record);
  Disk* disk = FindUnit(record.unit, error);
  if (disk == nullptr) return false;

  const DiskGeometry& geometry = disk->Geometry();
  const uint64_t sectors = disk->SectorCount();
  // Cylinders fit 32 bits and heads x sectors per track is far below 2^32, so the product
  // fits 64 bits.
  const uint64_t biosSectors =
      uint64_t{geometry.cylinders} * geometry.heads * geometry.sectorsPerTrack;
  record.unused1 = 0;
  record.unused2 = 0;
  record.actualLowSectors = LowHalf(sectors);
  record.actualHighSectors = HighHalf(sectors);
  record.actualBlockSize = kSectorSize;
  record.actualHeads = geometry.heads;
  record.actualCylinders = geometry.cylinders;
  record.actualSectorsPerTrack = geometry.sectorsPerTrack;
  record.biosLowSectors = LowHalf(biosSectors);
  record.biosHighSectors = HighHalf(biosSectors);
  record.biosBlockSize = kSectorSize;
  record.biosHeads = geometry.heads;
  record.biosCylinders = geometry.cylinders;
  record.biosSectorsPerTrack = geometry.sectorsPerTrack;
  std::memcpy(request, &record, sizeof record);
  return true;
}

// Copies a request record, which must have exactly its size, and finds the disk of its unit;
// null with the error otherwise.
template <typename Record>
Disk* RecordDisk(const void* request, size_t requestSize, Record& record, uint32_t& error) {
  if (requestSize != sizeof record) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  std::memcpy(&record, request, sizeof record);
  return FindUnit(record.unit, error);
}

bool TransferSectors(bool write, void* request, size_t requestSize, void* buffer, uint32_t& error) {
  VxdSectorRequest record{};
  Disk* disk = RecordDisk(request, requestSize, record, error);
  if (disk == nullptr) return false;
  const uint64_t lba = (uint64_t{record.lbaHigh} << kHalfShift) | record.lbaLow;
  return write ? disk->Write(lba, record.count, buffer, error)
               : disk->Read(lba, record.count, buffer, error);
}

bool FlushSectors(const void* request, size_t requestSize, uint32_t& error) {
  VxdSectorRequest record{};
  Disk* disk = RecordDisk(request, requestSize, record, error);
  return disk != nullptr && disk->Flush(error);
}

// An image needs no word of a partition's new size; the request is checked and accepted.
bool NotifyPartitionSize(const void* request, size_t requestSize, uint32_t& error) {
  VxdNotifyRequest record{};
  return RecordDisk(request, requestSize, record, error) != nullptr;
}

// VWIN32 DOS IOCTL: register fields and the generic block-device requests served.
constexpr uint32_t kWordMask = 0xFFFF;
constexpr uint32_t kByteMask = 0xFF;
constexpr int kHighByteShift = 8;
constexpr uint32_t kDosErrorInvalidFunction = 1;
constexpr uint32_t kDosErrorAccessDenied = 5;
constexpr uint32_t kDosErrorInvalidData = 13;
constexpr uint32_t kDosErrorInvalidDrive = 15;
constexpr uint32_t kFirstHardDiskIndexLimit = 0x80;   // disk indexes that have a BIOS unit
constexpr uint32_t kDriveA = 1;  // BL numbers drives from 1; 0 is the default drive
constexpr size_t kLetterCount = 26;

// A volume is locked in steps (the engine asks twice, with permissions 0 and then 4);
// each step is counted, and an unlock ends the lock whole.
struct VolumeLock {
  uint32_t steps = 0;
  uint32_t level = 0;
  uint32_t permissions = 0;
};

struct LockService {
  std::mutex mutex;
  std::array<VolumeLock, kLetterCount> locks{};
  bool windowsRuns = true;
};

LockService& Locks() {
  static LockService service;
  return service;
}

// The index of a drive letter (either case), or kLetterCount when it is not one.
size_t LetterIndex(char letter) {
  const int upper = std::toupper(static_cast<unsigned char>(letter));
  return upper >= 'A' && upper <= 'Z' ? static_cast<size_t>(upper - 'A') : kLetterCount;
}

void Refuse(DiocRegisters& registers, uint32_t dosError) {
  registers.eax = dosError;
  registers.flags |= kCarryFlag;
}

char LetterOf(size_t index) { return static_cast<char>('A' + index); }

// The Windows directory's drive, while Windows runs on it, holds its volume open: no one else
// gets the lock.  A machine without that drive has nothing to hold.
bool HeldByWindows(size_t index, bool windowsRuns) {
  const char letter = LetterOf(index);
  return windowsRuns && WindowsDriveLetter() == letter && FindMappedDrive(letter).has_value();
}

void ServeVolumeLock(DiocRegisters& registers, uint32_t function, size_t index) {
  LockService& service = Locks();
  bool windowsRuns = false;
  {
    std::lock_guard<std::mutex> guard(service.mutex);
    windowsRuns = service.windowsRuns;
  }
  // Asked before the lock service is held: the drive map may read the disks.
  const bool held = function == kLockLogicalVolume && HeldByWindows(index, windowsRuns);
  std::lock_guard<std::mutex> guard(service.mutex);
  VolumeLock& lock = service.locks[index];
  if (function == kUnlockLogicalVolume) {
    lock = VolumeLock{};
  } else {
    if (LockRefused(LetterOf(index)) || held) return Refuse(registers, kDosErrorAccessDenied);
    ++lock.steps;
    lock.level = (registers.ebx >> kHighByteShift) & kByteMask;
    lock.permissions = registers.edx & kWordMask;
  }
  registers.flags &= ~kCarryFlag;
}

// The letters of a disk's partitions, bit 0 = A:.
uint32_t LettersOfDisk(const DriveMap& map, uint32_t diskIndex) {
  uint32_t letters = 0;
  for (const MappedDrive& drive : map.drives) {
    if (drive.kind == MappedDriveKind::Partition && drive.diskIndex == diskIndex)
      letters |= uint32_t{1} << (drive.letter - 'A');
  }
  return letters;
}

void ServeDriveMapInfo(DiocRegisters& registers, size_t index, DriveMapInfo& info) {
  if (info.allocationLength < kDriveMapInfoSize) return Refuse(registers, kDosErrorInvalidData);
  const DriveMap map = CurrentDriveMap();
  const MappedDrive* drive = map.Find(LetterOf(index));
  if (drive == nullptr) return Refuse(registers, kDosErrorInvalidDrive);
  if (drive->kind == MappedDriveKind::Folder && drive->type == DriveType::Network)
    return Refuse(registers, kDosErrorInvalidFunction);

  info.infoLength = kDriveMapInfoSize;
  info.flags = kDriveMapLogical;
  info.int13Unit = kNoInt13Unit;
  info.associatedDriveMap = uint32_t{1} << index;
  info.partitionStartRba = 0;
  if (drive->kind == MappedDriveKind::Partition) {
    if (drive->diskIndex < kFirstHardDiskIndexLimit)
      info.int13Unit = static_cast<uint8_t>(kFirstHardDiskUnit + drive->diskIndex);
    info.associatedDriveMap = LettersOfDisk(map, drive->diskIndex);
    info.partitionStartRba = drive->firstSector;
  } else if (drive->type == DriveType::Removable || drive->type == DriveType::CdRom) {
    info.flags |= kDriveMapEjectable;
  }
  registers.flags &= ~kCarryFlag;
}

void ServeBlockDeviceIoctl(DiocRegisters& registers, void* buffer) {
  const uint32_t function = registers.ecx & kWordMask;
  const uint32_t drive = registers.ebx & kByteMask;
  if (function != kLockLogicalVolume && function != kUnlockLogicalVolume &&
      function != kGetDriveMapInfo)
    return Refuse(registers, kDosErrorInvalidFunction);
  if (drive < kDriveA || drive - kDriveA >= kLetterCount)
    return Refuse(registers, kDosErrorInvalidDrive);
  const size_t index = drive - kDriveA;
  if (function == kGetDriveMapInfo)
    return ServeDriveMapInfo(registers, index, *static_cast<DriveMapInfo*>(buffer));
  ServeVolumeLock(registers, function, index);
}

}  // namespace

bool KvVxdDeviceIoControl(uint32_t code, void* request, size_t requestSize, void* buffer) {
  uint32_t error = kErrorSuccess;
  bool ok = false;
  if (request == nullptr) {
    error = kErrorInvalidParameter;
  } else {
    switch (code) {
      case kVxdGetGeometry:
        ok = GetGeometry(request, requestSize, error);
        break;
      case kVxdReadSectors:
        ok = TransferSectors(false, request, requestSize, buffer, error);
        break;
      case kVxdWriteSectors:
        ok = TransferSectors(true, request, requestSize, buffer, error);
        break;
      case kVxdNotifyPartitionSize:
        ok = NotifyPartitionSize(request, requestSize, error);
        break;
      case kVxdFlushSectors:
        ok = FlushSectors(request, requestSize, error);
        break;
      default:
        error = kErrorInvalidFunction;
        break;
    }
  }
  if (!ok) SetLastError(error);
  return ok;
}

bool Vwin32DeviceIoControl(uint32_t code, DiocRegisters* registers, void* buffer) {
  if (code != kVwin32DiocDosIoctl) {
    SetLastError(kErrorInvalidFunction);
    return false;
  }
  const bool blockDevice =
      registers != nullptr && (registers->eax & kWordMask) == kDosIoctlBlockDevice;
  if (registers == nullptr ||
      (blockDevice && (registers->ecx & kWordMask) == kGetDriveMapInfo && buffer == nullptr)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (blockDevice)
    ServeBlockDeviceIoctl(*registers, buffer);
  else
    Refuse(*registers, kDosErrorInvalidFunction);
  return true;
}

bool IsVolumeLocked(char letter) {
  const size_t index = LetterIndex(letter);
  if (index == kLetterCount) return false;
  LockService& service = Locks();
  std::lock_guard<std::mutex> guard(service.mutex);
  return service.locks[index].steps != 0;
}

void SetWindowsRunning(bool running) {
  LockService& service = Locks();
  std::lock_guard<std::mutex> guard(service.mutex);
  service.windowsRuns = running;
}

bool WindowsRunning() {
  LockService& service = Locks();
  std::lock_guard<std::mutex> guard(service.mutex);
  return service.windowsRuns;
}

void ResetVolumeLocks() {
  LockService& service = Locks();
  std::lock_guard<std::mutex> guard(service.mutex);
  service.locks.fill(VolumeLock{});
  ClearLockRefusals();
}

}  // namespace platform
