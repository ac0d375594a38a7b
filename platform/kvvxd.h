// The device-control interface of the disk driver and of VWIN32, as the engine calls them.
// Request records are byte-exact (little-endian u32 fields).
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

constexpr uint32_t kVxdGetGeometry = 0x100;
constexpr uint32_t kVxdReadSectors = 0x101;
constexpr uint32_t kVxdWriteSectors = 0x102;
constexpr uint32_t kVxdNotifyPartitionSize = 0x103;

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

// Serves AX = 440Dh with CX = 484Ah (lock logical volume) and 486Ah (unlock); BL = drive
// number (A: = 1).  A refused request sets the carry flag and leaves the DOS error in EAX.
// The outer result is false only when the call itself fails.
bool Vwin32DeviceIoControl(uint32_t code, DiocRegisters* registers);

// Test hooks of the volume-lock service: letters whose lock is refused (DOS error 5).
// ResetVolumeLocks unlocks every volume and lifts every refusal.
void SetLockRefused(char letter, bool refused);
bool IsVolumeLocked(char letter);
void ResetVolumeLocks();

}  // namespace platform
