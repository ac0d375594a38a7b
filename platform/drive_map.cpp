// The machine's drive letters: the partition tables of its disks read the way Windows 9x reads
// them at start, then the folders machine.ini binds to letters.
#include "platform/drive_map.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/byteorder.h"
#include "platform/disk_blockdev.h"

namespace platform {

namespace {

using blockdev::kMbrEntriesOffset;
using blockdev::kMbrEntryCount;
using blockdev::kMbrEntrySize;
using blockdev::kMbrEntryTypeOffset;
using blockdev::kMbrSignature0;
using blockdev::kMbrSignature1;
using blockdev::kMbrSignatureOffset;

// The rest of an entry, as far as the letters need it.
constexpr size_t kEntryStartOffset = 8;    // u32, from the table's base
constexpr size_t kEntryCountOffset = 12;   // u32 sectors

constexpr uint8_t kTypeEmpty = 0x00;
constexpr uint8_t kTypeFat12 = 0x01;
constexpr uint8_t kTypeFat16 = 0x04;
constexpr uint8_t kTypeExtended = 0x05;
constexpr uint8_t kTypeFat16B = 0x06;
constexpr uint8_t kTypeNtfs = 0x07;
constexpr uint8_t kTypeFat32 = 0x0B;
constexpr uint8_t kTypeFat32Lba = 0x0C;
constexpr uint8_t kTypeFat16Lba = 0x0E;
constexpr uint8_t kTypeExtendedLba = 0x0F;

constexpr char kFirstLetter = 'A';
constexpr char kFirstPartitionLetter = 'C';   // A: and B: are the floppy drives
constexpr char kLastLetter = 'Z';

using Sector = std::array<uint8_t, kSectorSize>;

// One table entry with its fields as stored. The sector that `start` counts from depends on the
// table: sector 0 for the MBR, the EPBR itself for a logical partition, and the first sector of
// the extended partition for a link to the next EPBR.
struct Entry {
  uint8_t type;
  uint32_t start;   // relative to the table's base
  uint32_t count;
};

Entry EntryAt(const Sector& sector, size_t index) {
  const uint8_t* p = sector.data() + kMbrEntriesOffset + index * kMbrEntrySize;
  return {p[kMbrEntryTypeOffset], GetLe32(p + kEntryStartOffset), GetLe32(p + kEntryCountOffset)};
}

bool IsExtendedType(uint8_t type) { return type == kTypeExtended || type == kTypeExtendedLba; }
// A typed entry with a count of zero is dropped like an empty one, so the range checks after this
// deal only with partitions of at least one sector.
bool IsUnused(const Entry& e) { return e.type == kTypeEmpty || e.count == 0; }

// Reads one table sector; false when it cannot be read or lacks the table signature.
bool ReadTableSector(Disk& disk, uint64_t lba, Sector& sector) {
  uint32_t error = 0;
  if (!disk.Read(lba, 1, sector.data(), error)) return false;
  return sector[kMbrSignatureOffset] == kMbrSignature0 &&
         sector[kMbrSignatureOffset + 1] == kMbrSignature1;
}

struct FoundPartition {
  uint64_t firstSector;
  uint8_t type;
};

struct DiskTables {
  std::vector<FoundPartition> primaries;   // in table order
  std::vector<FoundPartition> logicals;    // in chain order
};

std::string DiskName(size_t index) { return "disk " + std::to_string(index); }

// Follows the extended chain that starts at `first` and spans `count` sectors.  Every link
// must lie inside the extended partition and point past the EPBR it is found in, so the walk
// always ends; it stops at kMaxExtendedChain EPBRs in any case.
void ReadExtendedChain(Disk& disk, size_t index, uint64_t first, uint64_t count,
                       DiskTables& tables, std::vector<std::string>& notes) {
  // The end is exclusive, and the 64-bit sum of two 32-bit table values cannot wrap.
  const uint64_t end = first + count;
  uint64_t epbr = first;
  for (size_t step = 0; step < kMaxExtendedChain; ++step) {
    Sector sector{};
    if (!ReadTableSector(disk, epbr, sector)) {
      notes.push_back(DiskName(index) + ": the EPBR at sector " + std::to_string(epbr) +
                      " cannot be read or has no signature; the chain ends there");
      return;
    }
    std::optional<Entry> data;
    std::optional<Entry> link;
    // The first used entry of each kind counts, whichever slot it is in; further ones are ignored.
    for (size_t i = 0; i < kMbrEntryCount; ++i) {
      const Entry e = EntryAt(sector, i);
      if (IsUnused(e)) continue;
      if (IsExtendedType(e.type)) {
        if (!link) link = e;
      } else if (!data) {
        data = e;
      }
    }
    // A logical partition that does not fit is only noted; the link is still followed, so later
    // partitions are found.
    if (data) {
      const uint64_t start = epbr + data->start;
      // With an extended partition from 1000 to 1500 and an EPBR at 1200, an entry with start 63
      // and count 200 begins at 1263 and fits the 237 sectors left; a count of 300 does not.
      // Testing start < end first keeps end - start from wrapping, and a start of 0 would lay the
      // partition over its own EPBR.
      if (data->start != 0 && start < end && data->count <= end - start)
        tables.logicals.push_back({start, data->type});
      else
        notes.push_back(DiskName(index) + ": the logical partition of the EPBR at sector " +
                        std::to_string(epbr) + " lies outside the extended partition");
    }
    if (!link) return;
    // Links count from the start of the extended partition, not from the current EPBR: with first
    // = 1000, a link start of 200 leads to 1200 from anywhere in the chain.
    const uint64_t next = first + link->start;
    if (next <= epbr || next >= end) {
      notes.push_back(DiskName(index) + ": the EPBR at sector " + std::to_string(epbr) +
                      " links to sector " + std::to_string(next) +
                      ", not forward inside the extended partition; the chain ends there");
      return;
    }
    epbr = next;
  }
  notes.push_back(DiskName(index) + ": the extended chain is longer than " +
                  std::to_string(kMaxExtendedChain) + " EPBRs; the rest is not read");
}

DiskTables ReadDiskTables(Disk& disk, size_t index, std::vector<std::string>& notes) {
  DiskTables tables;
  Sector mbr{};
  // A disk without a readable, signed MBR simply has no partitions, and unlike a broken chain it
  // leaves no note.
  if (!ReadTableSector(disk, 0, mbr)) return tables;
  const uint64_t sectors = disk.SectorCount();
  bool chainRead = false;
  for (size_t i = 0; i < kMbrEntryCount; ++i) {
    const Entry e = EntryAt(mbr, i);
    if (IsUnused(e)) continue;
    // Start 0 is the MBR's own sector. An extended entry refused here does not count as the first
    // one, so a later one can still be followed.
    if (e.start == 0 || !SectorRangeFits(e.start, e.count, sectors)) {
      notes.push_back(DiskName(index) + ": MBR entry " + std::to_string(i) +
                      " does not lie on the disk");
      continue;
    }
    if (IsExtendedType(e.type)) {
      // Only the first extended partition is followed, as DOS does.
      if (!chainRead) ReadExtendedChain(disk, index, e.start, e.count, tables, notes);
      // Set even when the chain broke off at once, so a second extended partition is never tried
      // in its place.
      chainRead = true;
      continue;
    }
    // Types are not filtered here; ComputeDriveMap decides by Windows version.
    tables.primaries.push_back({e.start, e.type});
  }
  return tables;
}

const char* DriveTypeName(DriveType type) {
  switch (type) {
    case DriveType::Fixed: return "fixed";
    case DriveType::Removable: return "removable";
    case DriveType::CdRom: return "CD-ROM";
    case DriveType::Network: return "network";
  }
  return "fixed";
}

char UpperLetter(char letter) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

// What makes the running machine's map: when any of it changes, the machine has started anew
// (new disks in the driver are a new start, whatever their objects and sizes).
struct StartState {
  uint64_t diskChanges = 0;
  std::vector<Disk*> disks;
  std::vector<uint64_t> sizes;
  WindowsVersion windows = WindowsVersion::Win98;
  std::vector<DriveBinding> drives;

  // The four-iterator std::equal also compares the lengths, so an added or removed binding counts
  // as a change, and so does a new order of the same bindings.
  bool operator==(const StartState& other) const {
    auto sameBinding = [](const DriveBinding& a, const DriveBinding& b) {
      return a.letter == b.letter && a.hostFolder == b.hostFolder && a.type == b.type;
    };
    return diskChanges == other.diskChanges && disks == other.disks && sizes == other.sizes &&
           windows == other.windows &&
           std::equal(drives.begin(), drives.end(), other.drives.begin(), other.drives.end(),
                      sameBinding);
  }
};

// Gathers the state and hands the same disk list back through `disks`, so that TakeMap computes
// the map from exactly the disks it compares. A unit without a disk keeps its place as null with
// size 0, which keeps list index and unit number equal.
StartState CurrentStartState(std::vector<Disk*>& disks) {
  DiskDriver& driver = DiskDriver::Instance();
  StartState state;
  state.diskChanges = driver.DiskChanges();
  for (uint32_t i = 0; i < driver.DiskCount(); ++i) {
    Disk* disk = driver.Unit(i);
    state.disks.push_back(disk);
    state.sizes.push_back(disk != nullptr ? disk->SectorCount() : 0);
  }
  state.windows = CurrentMachine().windows;
  state.drives = CurrentMachine().drives;
  disks = state.disks;
  return state;
}

// `mutex` guards the other three members. `start` and `map` mean something only while `taken` is
// true.
struct RunningMap {
  std::mutex mutex;
  bool taken = false;
  StartState start;
  DriveMap map;
};

RunningMap& Running() {
  static RunningMap running;
  return running;
}

// Takes the map of the running machine when none was taken since its start.  Called with the
// mutex held.
const DriveMap& TakeMap(RunningMap& running, bool force) {
  std::vector<Disk*> disks;
  StartState now = CurrentStartState(disks);
  if (force || !running.taken || !(now == running.start)) {
    // The map is computed before `start` and `taken` change, so an exception on the way leaves the
    // earlier map paired with its own start state.
    running.map = ComputeDriveMap(CurrentMachine(), disks);
    running.start = std::move(now);
    running.taken = true;
  }
  // The reference is good only while the mutex is held; callers copy what they need before letting
  // go.
  return running.map;
}

}  // namespace

bool WindowsMountsPartitionType(WindowsVersion version, uint8_t type) {
  switch (type) {
    case kTypeFat12:
    case kTypeFat16:
    case kTypeFat16B:
    case kTypeFat16Lba:
      return true;
    case kTypeFat32:
    case kTypeFat32Lba:
      return version == WindowsVersion::Win95Osr2 || version == WindowsVersion::Win98;
    case kTypeNtfs:
      return version == WindowsVersion::WinNt;
    default:
      return false;
  }
}

const MappedDrive* DriveMap::Find(char letter) const {
  const char wanted = UpperLetter(letter);
  for (const MappedDrive& drive : drives)
    if (drive.letter == wanted) return &drive;
  return nullptr;
}

// Letters go to partitions first, then the bindings fill in around them. If disk 0 has mounted
// primaries P and Q and a logical L, and disk 1 has a primary R, the result is P = C:, R = D:, L =
// E: and Q = F:.
DriveMap ComputeDriveMap(const Machine& machine, const std::vector<Disk*>& disks) {
  DriveMap map;
  // This vector must not change after the passes begin, since firstPrimary points at its elements.
  std::vector<DiskTables> tables(disks.size());
  for (size_t i = 0; i < disks.size(); ++i)
    if (disks[i] != nullptr) tables[i] = ReadDiskTables(*disks[i], i, map.notes);

  char next = kFirstPartitionLetter;
  auto give = [&](size_t disk, const FoundPartition& p, bool logical) {
    // C: to Z: make 24 letters; after the 24th partition `next` stands one past 'Z', and every
    // further one adds a note only.
    if (next > kLastLetter) {
      map.notes.push_back(DiskName(disk) + ": the partition at sector " +
                          std::to_string(p.firstSector) + " gets no letter: none is left");
      return;
    }
    MappedDrive drive;
    drive.letter = next++;
    drive.kind = MappedDriveKind::Partition;
    drive.type = DriveType::Fixed;
    drive.diskIndex = static_cast<uint32_t>(disk);
    drive.firstSector = p.firstSector;
    drive.partitionType = p.type;
    drive.logical = logical;
    map.drives.push_back(std::move(drive));
  };
  auto mounted = [&](const FoundPartition& p) {
    return WindowsMountsPartitionType(machine.windows, p.type);
  };

  // The first primary partition of each disk, then every logical one, then the other primaries.
  std::vector<const FoundPartition*> firstPrimary(tables.size(), nullptr);
  for (size_t d = 0; d < tables.size(); ++d) {
    // The search is by mounted type, so on Windows 98 a disk holding NTFS and then FAT16 offers
    // the FAT16 partition in the first pass.
    auto it = std::find_if(tables[d].primaries.begin(), tables[d].primaries.end(), mounted);
    if (it == tables[d].primaries.end()) continue;
    firstPrimary[d] = &*it;
    give(d, *it, false);
  }
  for (size_t d = 0; d < tables.size(); ++d)
    for (const FoundPartition& p : tables[d].logicals)
      if (mounted(p)) give(d, p, true);
  // Comparing addresses rather than contents skips exactly the entry lettered in the first pass.
  for (size_t d = 0; d < tables.size(); ++d)
    for (const FoundPartition& p : tables[d].primaries)
      if (&p != firstPrimary[d] && mounted(p)) give(d, p, false);

  for (const DriveBinding& binding : machine.drives) {
    const char letter = UpperLetter(binding.letter);
    // A: and B: are accepted for folders although partitions never get them; anything that is not
    // a letter is passed over without a note.
    if (letter < kFirstLetter || letter > kLastLetter) continue;
    auto taken = std::find_if(map.drives.begin(), map.drives.end(),
                              [&](const MappedDrive& d) { return d.letter == letter; });
    if (taken == map.drives.end()) {
      MappedDrive drive;
      drive.letter = letter;
      drive.kind = MappedDriveKind::Folder;
      drive.type = binding.type;
      drive.hostFolder = binding.hostFolder;
      map.drives.push_back(std::move(drive));
    } else if (binding.type == DriveType::Fixed) {
      taken->hostFolder = binding.hostFolder;
    } else {
      map.notes.push_back(std::string(1, letter) + ": is bound to a " +
                          DriveTypeName(binding.type) + " folder, but a partition of " +
                          DiskName(taken->diskIndex) +
                          " took the letter; the binding is set aside");
    }
  }
  // Partitions came in letter order, but the folders were appended in binding order.
  std::sort(map.drives.begin(), map.drives.end(),
            [](const MappedDrive& a, const MappedDrive& b) { return a.letter < b.letter; });
  return map;
}

DriveMap CurrentDriveMap() {
  RunningMap& running = Running();
  std::lock_guard<std::mutex> guard(running.mutex);
  return TakeMap(running, false);
}

std::optional<MappedDrive> FindMappedDrive(char letter) {
  RunningMap& running = Running();
  std::lock_guard<std::mutex> guard(running.mutex);
  // Find points into the shared map, so the drive is copied out under the lock.
  const MappedDrive* drive = TakeMap(running, false).Find(letter);
  if (drive == nullptr) return std::nullopt;
  return *drive;
}

void BootDriveMap() {
  RunningMap& running = Running();
  std::lock_guard<std::mutex> guard(running.mutex);
  TakeMap(running, true);
}

void ResetDriveMap() {
  RunningMap& running = Running();
  std::lock_guard<std::mutex> guard(running.mutex);
  // Clearing `taken` is enough to force a new take; the old `start` is not looked at until then.
  running.taken = false;
  running.map = DriveMap{};
}

char WindowsDriveLetter() {
  const std::string& dir = CurrentMachine().windowsDir;
  // "C:\WINDOWS" gives 'C'; an empty, one-character or colon-less path gives 0, as does a colon
  // after something other than a letter.
  if (dir.size() < 2 || dir[1] != ':') return 0;
  const char letter = UpperLetter(dir[0]);
  return letter >= kFirstLetter && letter <= kLastLetter ? letter : 0;
}

uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size) {
  const std::string& dir = CurrentMachine().windowsDir;
  const uint32_t length = static_cast<uint32_t>(dir.size());
  // "C:\WINDOWS" has 10 characters: a size of 11 copies 11 bytes and returns 10, while a size of
  // 10 copies nothing and returns 11. A result not below the size therefore means the buffer was
  // not filled.
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, dir.c_str(), length + 1);
  return length;
}

TableReread RereadPartitionTable(uint32_t diskIndex) {
  // Only a disk that the machine names by a block-device path has a kernel view to refresh;
  // disks installed by other means (tests) are memory disks or images.
  const Machine& machine = CurrentMachine();
  if (diskIndex >= machine.disks.size() || DiskDriver::Instance().Unit(diskIndex) == nullptr)
    return TableReread::NothingToTell;
  const std::string& path = machine.disks[diskIndex].path;
  struct stat info {};
  // stat follows symbolic links, so a link to a block device counts as one.
  if (stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return TableReread::NothingToTell;
  // Opened without O_EXCL: the disk driver already holds the device exclusively.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TableReread::Failed;
  int result = 0;
  do {
    result = ioctl(fd, BLKRRPART);
  } while (result != 0 && errno == EINTR);
  // close may change errno, so the ioctl's error is saved first.
  const int error = errno;
  close(fd);
  if (result == 0) return TableReread::Done;
  return error == EBUSY ? TableReread::Busy : TableReread::Failed;
}

}  // namespace platform
