// The checks that decide whether a block device may serve as a BIOS disk.  Kept apart from
// the device itself so that each can be tried on made-up input.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::blockdev {

// MBR layout, as far as the protective-entry check reads it.
constexpr size_t kMbrEntriesOffset = 0x1BE;
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kMbrEntryCount = 4;
constexpr size_t kMbrEntryTypeOffset = 4;
constexpr size_t kMbrSignatureOffset = 0x1FE;
constexpr uint8_t kMbrSignature0 = 0x55;
constexpr uint8_t kMbrSignature1 = 0xAA;
constexpr uint8_t kGptProtectiveType = 0xEE;

// One line of /proc/self/mountinfo, as far as the check needs it.
struct MountedSource {
  dev_t device = 0;    // the file system's device number (field 3)
  std::string source;  // the mount source, with \ooo escapes undone
};

// Parses /proc/self/mountinfo text; lines that do not have the expected form are skipped.
std::vector<MountedSource> ParseMountInfo(const std::string& text);

// The mount table of this process (kMountInfoPath); empty when it cannot be read.
constexpr const char* kMountInfoPath = "/proc/self/mountinfo";
std::vector<MountedSource> ReadMountTable();

// The sysfs folder of the block devices, one sub-folder per disk; the folder of a device by its
// number (kSysfsDevBlock + "MAJ:MIN").
constexpr const char* kSysBlockPath = "/sys/block";
constexpr const char* kSysfsDevBlock = "/sys/dev/block/";

// The whole text of a small file of the system (/proc, /sys); empty when it cannot be read.
std::string ReadSmallFile(const std::string& path);

// Whether `path` is a block device; its device number in `out`.
bool StatBlockDevice(const std::string& path, dev_t& out);

// The device numbers of the partitions of a disk, from its sysfs folder
// (/sys/dev/block/MAJ:MIN): each sub-folder that holds a "partition" file gives its "dev".
std::vector<dev_t> PartitionDevices(const std::string& sysfsFolder);

// Parses a sysfs "dev" file ("8:1\n").
bool ParseDevNumber(const std::string& text, dev_t& out);

// Whether one of the mounted file systems lives on one of `devices` (the disk and its
// partitions).  A mount is matched by its device number, or by its source when that names
// a block device (`sourceDevice` resolves a source path; returns false when it is not one).
bool AnyMounted(const std::vector<MountedSource>& mounts, const std::vector<dev_t>& devices,
                bool (*sourceDevice)(const std::string& path, dev_t& out));

// Whether a logical sector size is one the driver serves; if not, says why.
bool CheckLogicalSectorSize(uint64_t size, std::string& error);

// Whether an MBR sector (kSectorSize bytes) with a valid signature holds a GPT protective
// entry; such a disk is never written.
bool HasProtectiveEntry(const uint8_t* sector);

}  // namespace platform::blockdev
