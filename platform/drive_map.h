// The drive letters of the machine, as Windows 9x gives them when it starts.
//
// Partitions of the BIOS disks take C: onwards, in three passes over the disks in BIOS order:
//   1. the first primary partition of each disk whose type the Windows version mounts;
//   2. the logical partitions of every disk, in the order of its extended chain;
//   3. the other primary partitions of every disk, in table order.
// A type the version does not mount (hidden, foreign, FAT32 on the first Windows 95) gets no
// letter.  A: and B: belong to floppy drives and are never given to a partition; letters run
// out after Z:.
//
// Then the [drives] bindings of machine.ini:
//   - a letter that no partition took becomes a drive of its own: the bound folder with the
//     binding's drive type (fixed, removable, CD-ROM or network);
//   - a fixed binding of a letter that a partition took gives that partition its files: the
//     folder is what the system shows as the partition's contents (C = drive_c);
//   - a removable, CD-ROM or network binding of a letter that a partition took is set aside,
//     with a note: Windows 9x gives hard-disk partitions their letters before any other drive,
//     so the partition keeps the letter.
//
// The running machine's map is taken once, when the machine starts (its first request), and
// then holds as the system's view: a partition created or deleted later gets or loses its
// letter only at the next start.  Other disks in the disk driver (other disk objects or other
// sizes), another Windows version or other [drives] bindings count as a new start; whoever
// installs new disks in place of old ones can make the start explicit with BootDriveMap, since
// a new disk object may take the place in memory of the one it replaces.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk_driver.h"
#include "platform/machine.h"
#include "platform/winver.h"

namespace platform {

// The partition types a Windows version mounts and gives a letter: FAT12 and FAT16 (01h, 04h,
// 06h, 0Eh) on every version, FAT32 (0Bh, 0Ch) from Windows 95 OSR2 on, NTFS (07h) on NT.
bool WindowsMountsPartitionType(WindowsVersion version, uint8_t type);

enum class MappedDriveKind { Partition, Folder };

struct MappedDrive {
  char letter = 'C';                 // upper case
  MappedDriveKind kind = MappedDriveKind::Partition;
  DriveType type = DriveType::Fixed; // a partition is a fixed drive
  uint32_t diskIndex = 0;            // partition: 0 = BIOS unit 80h
  uint64_t firstSector = 0;          // partition: its first sector on the disk
  uint8_t partitionType = 0;         // partition: the type byte of its entry
  bool logical = false;              // partition: lies in the extended chain
  std::string hostFolder;            // the folder that shows the drive's files; empty: none
};

struct DriveMap {
  std::vector<MappedDrive> drives;   // in letter order
  std::vector<std::string> notes;    // bindings set aside, tables cut short, and why

  const MappedDrive* Find(char letter) const;   // either case; null when the letter is free
};

// Bounds of the table walk.
constexpr size_t kMaxExtendedChain = 256;   // EPBRs followed on one disk

// Computes the letters of a machine whose BIOS disks are `disks` (index 0 = unit 80h; a null
// entry is a unit without a disk).  Reads each disk's MBR and extended chain through the disk,
// so read faults apply: a table that cannot be read gives no partitions.
DriveMap ComputeDriveMap(const Machine& machine, const std::vector<Disk*>& disks);

// The running machine's map: CurrentMachine() over the disk driver's disks, taken at the first
// request after a start.  BootDriveMap takes it again now; ResetDriveMap forgets it, so that
// the next request takes it.
DriveMap CurrentDriveMap();
std::optional<MappedDrive> FindMappedDrive(char letter);
void BootDriveMap();
void ResetDriveMap();

// The letter of the drive that holds the Windows directory (upper case), or 0 when the
// machine's Windows directory names none.
char WindowsDriveLetter();

// Stand-in for GetWindowsDirectoryA: copies the machine's Windows directory ("C:\WINDOWS")
// with its terminating zero and returns its length without the zero; when the buffer is too
// small (or null) returns the size it needs, zero included, and copies nothing.
uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size);

// Asks the kernel to read a disk's partition table again after the engine changed it, so that
// the host's own view of the partitions follows.  Only a block device has such a view.
enum class TableReread {
  NothingToTell,   // an image or memory disk: no one else reads its table
  Done,            // the kernel took the new table
  Busy,            // the kernel holds a partition of the disk open: it keeps the old table
  Failed,          // the device could not be asked
};
TableReread RereadPartitionTable(uint32_t diskIndex);

}  // namespace platform
