// The device-control interface of the disk driver and of VWIN32, as the engine calls them.
// Request records are byte-exact (little-endian u32 fields).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/lock_refusals.h"

namespace platform {

constexpr uint32_t kVxdGetGeometry = 0x100;
constexpr uint32_t kVxdReadSectors = 0x101;
constexpr uint32_t kVxdWriteSectors = 0x102;
constexpr uint32_t kVxdNotifyPartitionSize = 0x103;
// A VxdSectorRequest of which only the unit counts: every sector written to that disk so far
// reaches stable storage before the request returns.
constexpr uint32_t kVxdFlushSectors = 0x110;

#pragma pack(push, 1)
struct VxdSectorRequest {
  /*00*/ uint32_t unit;          // BIOS unit: disk index | 0x80
  /*04*/ uint32_t lbaLow;
  /*08*/ uint32_t lbaHigh;       // always 0 from the engine
  /*0C*/ uint32_t count;         // at most 10000
  /*10*/ uint32_t buffer;        // 32-bit buffer address on the original; unused here
  /*14*/ uint32_t reserved;
};
static_assert(sizeof(VxdSectorRequest) == 24);

struct VxdGeometryRequest {
  /*00*/ uint32_t unit;
  /*04*/ uint32_t unused1;
  /*08*/ uint32_t unused2;
  /*0C*/ uint32_t actualLowSectors;
  /*10*/ uint32_t actualHighSectors;
  /*14*/ uint32_t actualBlockSize;
  /*18*/ uint32_t actualHeads;
  /*1C*/ uint32_t actualCylinders;
  /*20*/ uint32_t actualSectorsPerTrack;
  /*24*/ uint32_t biosLowSectors;
  /*28*/ uint32_t biosHighSectors;
  /*2C*/ uint32_t biosBlockSize;
  /*30*/ uint32_t biosHeads;
  /*34*/ uint32_t biosCylinders;
  /*38*/ uint32_t biosSectorsPerTrack;
};
static_assert(sizeof(VxdGeometryRequest) == 60);

struct VxdNotifyRequest {
  /*00*/ uint32_t unit;
  /*04*/ uint32_t firstSector;
  /*08*/ uint32_t sectorCount;
  /*0C*/ uint32_t flags;
};
static_assert(sizeof(VxdNotifyRequest) == 16);
#pragma pack(pop)

// The disk driver.  The buffer of a sector request is passed beside the record, since a
// host pointer does not fit the record's 32-bit field.  Returns true on success, else false
// with the Windows error in GetLastError: a record of the wrong size or a unit number outside
// 80h-FFh gives kErrorInvalidParameter, a unit without a disk kErrorNotReady (the end of the
// engine's enumeration), a failed transfer the disk's own error, an unknown code
// kErrorInvalidFunction.
bool KvVxdDeviceIoControl(uint32_t code, void* request, size_t requestSize,
                          void* buffer = nullptr);

// VWIN32's DOS IOCTL (control code 1): the register record of the published interface.
constexpr uint32_t kVwin32DiocDosIoctl = 1;
constexpr uint32_t kCarryFlag = 1;

#pragma pack(push, 1)
struct DiocRegisters {
  /*00*/ uint32_t ebx;
  /*04*/ uint32_t edx;
  /*08*/ uint32_t ecx;
  /*0C*/ uint32_t eax;
  /*10*/ uint32_t edi;
  /*14*/ uint32_t esi;
  /*18*/ uint32_t flags;
};
static_assert(sizeof(DiocRegisters) == 28);
#pragma pack(pop)

// Generic block-device requests of DOS IOCTL 440Dh (CX: category 08h or 48h, then function).
constexpr uint32_t kDosIoctlBlockDevice = 0x440D;
constexpr uint32_t kLockLogicalVolume = 0x484A;
constexpr uint32_t kUnlockLogicalVolume = 0x486A;
constexpr uint32_t kGetDriveMapInfo = 0x086F;

// The drive-map record of request 086Fh.  The caller sets the allocation length; the service
// fills the rest.
#pragma pack(push, 1)
struct DriveMapInfo {
  /*00*/ uint8_t allocationLength;     // kDriveMapInfoSize
  /*01*/ uint8_t infoLength;           // bytes filled in
  /*02*/ uint8_t flags;                // kDriveMap* below
  /*03*/ uint8_t int13Unit;            // BIOS unit of the drive's disk, or kNoInt13Unit
  /*04*/ uint32_t associatedDriveMap;  // letters on the same physical drive, bit 0 = A:
  /*08*/ uint64_t partitionStartRba;   // the partition's first sector; 0 for other drives
};
#pragma pack(pop)
static_assert(sizeof(DriveMapInfo) == 16);
static_assert(offsetof(DriveMapInfo, flags) == 0x02);
static_assert(offsetof(DriveMapInfo, int13Unit) == 0x03);
static_assert(offsetof(DriveMapInfo, associatedDriveMap) == 0x04);
static_assert(offsetof(DriveMapInfo, partitionStartRba) == 0x08);

constexpr uint8_t kDriveMapInfoSize = sizeof(DriveMapInfo);
constexpr uint8_t kDriveMapLogical = 0x01;     // a logical drive of a protected-mode driver
constexpr uint8_t kDriveMapPhysical = 0x02;    // a physical drive of a protected-mode driver
constexpr uint8_t kDriveMapProtModeOnly = 0x04;
constexpr uint8_t kDriveMapEjectable = 0x08;
constexpr uint8_t kDriveMapNotify = 0x10;
constexpr uint8_t kNoInt13Unit = 0xFF;

// Serves AX = 440Dh with BL = drive number (A: = 1) and CX =
//   484Ah  lock logical volume (BH level, DX permissions).  Refused with DOS error 5 when the
//          letter is refused by the machine or a test, and for the drive that holds the
//          Windows directory while Windows runs: Windows holds its own volume open.
//   486Ah  unlock logical volume.
//   086Fh  drive-map information of the letter (platform/drive_map.h) into `buffer`, the
//          DriveMapInfo record that DS:DX addresses under Windows (passed beside the
//          registers, since a host pointer does not fit EDX).  A partition: logical drive,
//          its disk's BIOS unit, the letters of that disk, its first sector.  A bound folder:
//          logical drive (ejectable when removable or a CD-ROM), no BIOS unit, its own letter,
//          start 0.  A network drive has no block device: DOS error 1.  A letter without a
//          drive: DOS error 15.  An allocation length below the record's size: DOS error 13.
// A refused request sets the carry flag and leaves the DOS error in EAX.  The outer result is
// false only when the call itself fails (an unknown code, no registers, a drive-map request
// without its record).
bool Vwin32DeviceIoControl(uint32_t code, DiocRegisters* registers, void* buffer = nullptr);

// Test hooks of the volume-lock service: whether a letter's volume is locked; the letters whose
// lock is refused are set through SetLockRefused (platform/lock_refusals.h).  ResetVolumeLocks
// unlocks every volume and lifts every refusal.
bool IsVolumeLocked(char letter);
void ResetVolumeLocks();

// Whether Windows runs on the machine (true from the start; the boot-time program runs the
// machine without it).  While it runs, the volume of the Windows directory's drive cannot be
// locked.
void SetWindowsRunning(bool running);
bool WindowsRunning();

}  // namespace platform
