// Why a disk must not be written, whatever the file that holds it: a GPT, which the MBR code
// above the driver would destroy, or an image that backs a loop device with a mounted
// partition, which the system writes meanwhile.  Kept apart from the back-ends so that each
// check can be tried on made-up input.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/disk_backend.h"
#include "platform/disk_blockdev.h"

namespace platform::guard {

// The GPT header (UEFI), as far as the check reads it.
#pragma pack(push, 1)
struct GptHeader {
  /*00*/ uint8_t signature[8];       // "EFI PART"
  /*08*/ uint8_t revision[4];
  /*0C*/ LE32 headerSize;            // bytes the header CRC covers
  /*10*/ LE32 headerCrc;             // CRC-32 of the header with this field zero
  /*14*/ uint8_t reserved[4];
  /*18*/ LE64 myLba;                 // the sector that holds this header
  /*20*/ LE64 alternateLba;
};
#pragma pack(pop)
static_assert(sizeof(GptHeader) == 0x28);
static_assert(offsetof(GptHeader, headerSize) == 0x0C);
static_assert(offsetof(GptHeader, headerCrc) == 0x10);
static_assert(offsetof(GptHeader, myLba) == 0x18);

constexpr char kGptSignature[] = "EFI PART";
constexpr uint32_t kGptMinHeaderSize = 92;
constexpr uint64_t kGptPrimaryLba = 1;
// The sector sizes a GPT may count in: a disk of 4096-byte sectors keeps its header at byte
// 4096.
constexpr size_t kGptSectorSizes[] = {512, 4096};
// The bytes from the disk's start that the check reads: sector 1 of either size, whole.
constexpr size_t kGptProbeBytes = 2 * 4096;

// The CRC-32 of the header (reflected polynomial 0xEDB88320, as UEFI and zlib use it).
uint32_t Crc32(const uint8_t* data, size_t size);

// Whether `sector` (`size` bytes) holds a valid GPT header for sector 1: the signature, a
// header size from 92 bytes to the sector size, a matching CRC and its own sector number 1.
bool IsGptHeader(const uint8_t* sector, size_t size);

// Why a disk whose first bytes are `start` (`size` of them; fewer than kGptProbeBytes at the
// end of a small disk) is never written: its MBR holds a GPT protective entry, or a GPT
// header lies at sector 1 behind an MBR without one (a hybrid or damaged MBR).  Empty when
// neither.
std::string GptWriteRefusal(const uint8_t* start, size_t size);

// The loop devices (their /dev names) whose backing file is the file (device, inode) and of
// which the device or one of its partitions is mounted, from the sysfs folder of block
// devices (/sys/block) and the mount table.  `sourceDevice` resolves a mount source that
// names a block device.
std::vector<std::string> MountedLoopsBacking(
    const std::string& sysBlock, dev_t device, ino_t inode,
    const std::vector<blockdev::MountedSource>& mounts,
    bool (*sourceDevice)(const std::string& path, dev_t& out));

}  // namespace platform::guard
