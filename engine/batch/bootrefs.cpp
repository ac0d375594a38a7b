// Boot references: BOOT.INI's ARC paths, the devices of /etc/fstab and /etc/lilo.conf and
// LILO's root devices renumbered around a create or a delete, and LILO's sector addresses
// moved with a partition.
#include "engine/batch/bootrefs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "engine/boot_services.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvchs.h"
#include "engine/kvfile.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_ondisk.h"

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);
constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr uint32_t kDecimalBase = 10;
constexpr uint32_t kHexBase = 16;
// Longest number read: more digits than this are not a partition number.
constexpr size_t kMaxNumberDigits = 9;

// Partition numbers: the first logical one, the largest a Linux device name of ours takes.
constexpr uint32_t kFirstLogicalNumber = 5;
constexpr uint32_t kLastDeviceNumber = 98;
constexpr uint32_t kLastMbrSlot = 3;
constexpr uint32_t kLinuxDisks = 4;
constexpr uint16_t kLinuxDeviceBases[kLinuxDisks] = {0x300, 0x340, 0x1600, 0x1640};
constexpr uint16_t kLinuxPartitionMask = 0x3F;

// BOOT.INI.
constexpr char kBootIniPath[] = "\\BOOT.INI";
constexpr int32_t kBootIniOpenMode = FILE_READ_WRITE | FILE_BINARY;
constexpr uint64_t kBootIniSizeLimit = uint64_t{1} << 32;
constexpr char kDefaultKey[] = "default=";
constexpr char kSystemsSection[] = "[operating systems]";
constexpr char kArcPrefix[] = "multi(0)disk(0)rdisk(";
constexpr char kPartitionKey[] = "partition(";
constexpr char kMultiKey[] = "multi(0)";
constexpr char kPathEnd = '=';
constexpr char kNoDefault[] = "C:\\";
// Room in the renumbered text beyond twice the original.
constexpr size_t kTextSlack = 16;

// Linux files.
constexpr char kDevicePrefix[] = "/dev/hda";
constexpr size_t kDeviceLetterIndex = sizeof(kDevicePrefix) - 2;
constexpr const char* kLinuxFiles[] = {"/etc/fstab", "/etc/lilo.conf"};
// A device name of ours is at least "/dev/hda5": one more digit per that many bytes.
constexpr size_t kShortestDevice = sizeof(kDevicePrefix);

// LILO.
constexpr size_t kSectorSize = LILO_SECTOR_SIZE;
constexpr char kRootKey[] = "root=";
constexpr size_t kRootShortestDigits = 3;
constexpr size_t kRootReplacedDigits = 2;

constexpr size_t Length(const char* text) { return std::char_traits<char>::length(text); }

// ---- Records ----

KVDISK* DiskOfUnit(uint32_t unit) {
  KVDISK* disk = nullptr;
  if (kvGetFirstDisk(&disk) != KV_OK) return nullptr;
  for (; disk != nullptr; disk = disk->next)
    if (disk->index == unit) return disk;
  return nullptr;
}

bool IsPrimaryInMbr(const KVPARTITION* record) {
  return PartitionKind(record) == FIND_PRIMARY && record->tableSector == 0 &&
         record->entryIndex <= kLastMbrSlot;
}

// Calls `visit` for every record of every disk until it answers an error.
template <typename Visit>
KVRET ForEveryRecord(Visit visit) {
  KVDISK* disk = nullptr;
  KVRET ret = kvGetFirstDisk(&disk);
  for (; ret == KV_OK && disk != nullptr; disk = disk->next)
    for (KVPARTITION* p = disk->firstPartition; ret == KV_OK && p != nullptr; p = p->next)
      ret = visit(p);
  return ret;
}

// The records that hold no file system of their own.
bool HoldsNoVolume(const KVPARTITION* record) {
  return record->fsClass == FS_FREE || record->fsClass == FS_EXTENDED ||
         record->fsClass == FS_EPBR || record->fsClass == FS_BAD_TABLE;
}

// ---- Renumbering rules ----

// The number a reference to partition `e` becomes, or false when it stays: after a create of
// `number` those at and above it go up; before a delete those above it go down (the deleted
// partition's own references are left alone, not turned onto its neighbour).  Primary numbers
// never move.
bool RenumberedPartition(uint32_t kind, uint32_t e, uint32_t number, uint32_t* result) {
  if (number < kFirstLogicalNumber || e < kFirstLogicalNumber) return false;
  if (kind == BOOTREF_CREATED && e >= number) {
    *result = e + 1;
    return true;
  }
  if (kind == BOOTREF_DELETING && e > number) {
    *result = e - 1;
    return true;
  }
  return false;
}

// ---- Text ----

size_t FindText(const char* text, size_t from, size_t end, const char* what) {
  const size_t n = Length(what);
  for (size_t i = from; i + n <= end; ++i)
    if (std::memcmp(text + i, what, n) == 0) return i;
  return kNotFound;
}

size_t LineEnd(const char* text, size_t from, size_t end) {
  while (from < end && text[from] != kCr) ++from;
  return from;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decimal number at text[at]: false when there is no digit or too many.
bool ReadDecimal(const char* text, size_t at, size_t end, uint32_t* value, size_t* digits) {
  size_t n = 0;
  uint32_t v = 0;
  while (at + n < end && IsDecimalDigit(text[at + n])) {
    if (n == kMaxNumberDigits) return false;
    v = v * kDecimalBase + static_cast<uint32_t>(text[at + n] - '0');
    ++n;
  }
  *value = v;
  *digits = n;
  return n != 0;
}

// A text built in a buffer of a fixed size; what does not fit marks it full.
class TextOut {
 public:
  TextOut(char* buffer, size_t size) : buffer_(buffer), size_(size) {}
  void Put(const char* text, size_t count) {
    if (count > size_ - length_) {
      full_ = true;
      return;
    }
    std::memcpy(buffer_ + length_, text, count);
    length_ += count;
  }
  void PutNumber(uint32_t value) {
    char digits[kMaxNumberDigits + 2];
    const int n = std::snprintf(digits, sizeof(digits), "%lu", static_cast<unsigned long>(value));
    Put(digits, static_cast<size_t>(n));
  }
  // Drops what was put after `length`.
  void Truncate(size_t length) {
    if (length < length_) length_ = length;
  }
  size_t length() const { return length_; }
  bool full() const { return full_; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool full_ = false;
};

// What became of the entry the default names.
enum class DefaultChange { kNone, kDeleted, kUp, kDown };

// The ARC entries of the text renumbered into `out`; *change tells what became of the entry
// the default names (the default itself is not touched here).
void RenumberArcEntries(const char* text, size_t length, size_t from, uint32_t kind,
                        uint32_t disk, uint32_t number, TextOut* out, DefaultChange* change) {
  size_t defaultAt = FindText(text, 0, length, kDefaultKey);
  size_t defaultLength = 0;
  if (defaultAt != kNotFound) {
    defaultAt += Length(kDefaultKey);
    defaultLength = LineEnd(text, defaultAt, length) - defaultAt;
  }
  *change = DefaultChange::kNone;
  size_t pos = from;
  for (;;) {
    const size_t entry = FindText(text, pos, length, kArcPrefix);
    if (entry == kNotFound) break;
    // Where the entry's line starts in the output (the text before the entry is copied).
    size_t lineStart = entry;
    while (lineStart > pos && text[lineStart - 1] != kCr && text[lineStart - 1] != kLf)
      --lineStart;
    out->Put(text + pos, entry - pos);
    const size_t lineEnd = LineEnd(text, entry, length);
    const bool namesDefault = defaultLength != 0 && defaultLength <= length - entry &&
                              std::memcmp(text + entry, text + defaultAt, defaultLength) == 0;
    size_t copyFrom = entry;
    uint32_t rdisk = 0;
    size_t digits = 0;
    const size_t key = FindText(text, entry, lineEnd, kPartitionKey);
    uint32_t n = 0;
    if (ReadDecimal(text, entry + Length(kArcPrefix), lineEnd, &rdisk, &digits) &&
        rdisk == disk && key != kNotFound &&
        ReadDecimal(text, key + Length(kPartitionKey), lineEnd, &n, &digits)) {
      if (kind == BOOTREF_DELETING && n == number) {
        // The entry of the deleted partition: its whole line goes, with its CR LF.
        if (!out->full()) out->Truncate(out->length() - (entry - lineStart));
        pos = lineEnd;
        if (pos < length && text[pos] == kCr) ++pos;
        if (pos < length && text[pos] == kLf) ++pos;
        if (namesDefault) *change = DefaultChange::kDeleted;
        continue;
      }
      const bool down = kind == BOOTREF_DELETING && n > number;
      const bool up = kind == BOOTREF_CREATED && n >= number;
      if (up || down) {
        const size_t digitsAt = key + Length(kPartitionKey);
        out->Put(text + entry, digitsAt - entry);
        out->PutNumber(up ? n + 1 : n - 1);
        copyFrom = digitsAt + digits;
        if (namesDefault) *change = up ? DefaultChange::kUp : DefaultChange::kDown;
      }
    }
    out->Put(text + copyFrom, lineEnd - copyFrom);
    pos = lineEnd;
  }
  out->Put(text + pos, length - pos);
}

// The default's new value after the entry it named changed: the default's range in `text`
// and its replacement (a range of `text`, or kNoDefault).  False when the default stays.
bool NewDefault(const char* text, size_t length, DefaultChange change, size_t* valueAt,
                size_t* valueEnd, const char** replacement, size_t* replacementLength,
                uint32_t* newNumber, size_t* numberAt, size_t* numberEnd) {
  size_t at = FindText(text, 0, length, kDefaultKey);
  if (at == kNotFound || change == DefaultChange::kNone) return false;
  at += Length(kDefaultKey);
  *valueAt = at;
  *valueEnd = LineEnd(text, at, length);
  *replacement = nullptr;
  if (change == DefaultChange::kDeleted) {
    // The path of the first entry after the default's line, else the root of C:.
    const size_t multi = FindText(text, *valueEnd, length, kMultiKey);
    if (multi == kNotFound) {
      *replacement = kNoDefault;
      *replacementLength = Length(kNoDefault);
      return true;
    }
    const size_t lineEnd = LineEnd(text, multi, length);
    size_t end = multi;
    while (end < lineEnd && text[end] != kPathEnd) ++end;
    *replacement = text + multi;
    *replacementLength = end - multi;
    return true;
  }
  const size_t key = FindText(text, at, *valueEnd, kPartitionKey);
  uint32_t n = 0;
  size_t digits = 0;
  if (key == kNotFound || !ReadDecimal(text, key + Length(kPartitionKey), *valueEnd, &n, &digits))
    return false;
  if (change == DefaultChange::kDown && n == 0) return false;
  *newNumber = change == DefaultChange::kUp ? n + 1 : n - 1;
  *numberAt = key + Length(kPartitionKey);
  *numberEnd = *numberAt + digits;
  return true;
}

// Memory for a text of `size` bytes.
KVRET GetTextBuffer(size_t size, char** buffer) {
  *buffer = nullptr;
  if (size > static_cast<size_t>(INT32_MAX)) return ERR_NO_MEMORY;
  return kvGetMemory(static_cast<int32_t>(size), buffer);
}

// ---- BOOT.INI of one partition ----

// Reads the whole file into a buffer of the engine's memory (*text, to be freed).
KVRET ReadBootIni(FILE_BASE* file, char** text, size_t* length) {
  *text = nullptr;
  *length = 0;
  uint64_t size = 0;
  KVRET ret = kvFileSize(file, &size);
  if (ret != KV_OK) return ret;
  if (size == FILE_SIZE_UNKNOWN) return ERR_FILE_SEEK;
  if (size >= kBootIniSizeLimit) return ERR_BOOTINI_TOO_LARGE;
  if (size == 0) return KV_OK;
  ret = GetTextBuffer(static_cast<size_t>(size) + 1, text);
  if (ret != KV_OK) return ret;
  uint32_t done = 0;
  ret = kvFileRead(file, *text, static_cast<uint32_t>(size), &done);
  if (ret != KV_OK || done == 0) {
    kvFreeMemory(text);
    return ERR_BOOTINI_READ;
  }
  (*text)[done] = '\0';
  *length = done;
  return KV_OK;
}

// Renumbers the open BOOT.INI in place.
KVRET RewriteBootIni(FILE_BASE* file, uint32_t kind, uint32_t disk, uint32_t number) {
  char* text = nullptr;
  size_t length = 0;
  KVRET ret = ReadBootIni(file, &text, &length);
  if (ret != KV_OK || length == 0) return ret;
  char* renumbered = nullptr;
  size_t newLength = 0;
  ret = RenumberBootIniText(text, length, kind, disk, number, &renumbered, &newLength);
  // An unchanged file is not written; a changed one is replaced whole (reached through the
  // system: a new file, flushed, renamed over it).
  if (ret == KV_OK && (newLength != length || std::memcmp(text, renumbered, length) != 0))
    ret = kvFileReplace(file, renumbered, static_cast<uint32_t>(newLength));
  kvFreeMemory(&renumbered);
  kvFreeMemory(&text);
  return ret;
}

// \BOOT.INI of one partition, when it has one.  Its attributes are cleared while it is open
// and put back after.
KVRET UpdateBootIniOf(KVPARTITION* record, uint32_t kind, uint32_t disk, uint32_t number) {
  uint32_t saved = 0;
  bool cleared = false;
  if (kvFileGetAttributes(kBootIniPath, &saved, record) == KV_OK)
    cleared = kvFileSetAttributes(kBootIniPath, 0, record) == KV_OK;
  KVRET ret = KV_OK;
  FILE_BASE* file = kvFileOpen(kBootIniPath, kBootIniOpenMode, record);
  if (file != nullptr) {
    DPRINTF("UpdateBootIni: %s\n", kvDescribePartition(record));
    ret = RewriteBootIni(file, kind, disk, number);
    const KVRET closed = kvFileClose(file);
    if (ret == KV_OK) ret = closed;
    delete file;
  }
  if (cleared && kvFileSetAttributes(kBootIniPath, saved, record) != KV_OK && ret == KV_OK)
    ret = ERR_FILE_SET_ATTRIBUTES;
  return ret;
}

// ---- Linux files ----

// The renumbering of one Linux file's text (the row's rewriteTextFiles hands it over).
struct LinuxRenumbering {
  uint32_t kind, disk, number;
};

KVRET RenumberLinuxText(void* context, const char* text, size_t length, char** out,
                        size_t* outLength) {
  const LinuxRenumbering& r = *static_cast<const LinuxRenumbering*>(context);
  const size_t outSize = RenumberedDevicesSize(length);
  KVRET ret = GetTextBuffer(outSize, out);
  if (ret == KV_OK) ret = RenumberDeviceText(text, length, r.kind, r.disk, r.number, *out, outSize,
                                             outLength);
  return ret;
}

// /etc/fstab and /etc/lilo.conf of a partition whose class keeps them, through its row.  Only
// the devices Linux names (its first disks and partition numbers) are renumbered: beyond them
// no file is touched.
KVRET UpdateLinuxFiles(KVPARTITION* record, uint32_t disk, uint32_t number, uint32_t kind) {
  const FS_CLASS* row = FindFsClass(record->fsClass);
  if (row == nullptr || row->rewriteTextFiles == nullptr) return KV_OK;
  const bool named = disk < kLinuxDisks && number <= kLastDeviceNumber;
  LinuxRenumbering renumbering{kind, disk, number};
  const uint32_t count = named ? static_cast<uint32_t>(std::size(kLinuxFiles)) : 0;
  return row->rewriteTextFiles(record, kLinuxFiles, count,
                               FS_TEXT_REWRITE{RenumberLinuxText, &renumbering});
}

// ---- LILO sector addresses ----

uint8_t AddressCount(const uint8_t* address) { return address[LILO_ADDR_COUNT]; }

// The disk and the sector an address names; false when it names none of the machine's disks
// or no valid sector.
bool ResolveAddress(const uint8_t* address, KVDISK** disk, uint32_t* sector) {
  const uint8_t device = address[LILO_ADDR_DEVICE];
  if (!(device & LILO_DEVICE_HARD_DISK)) return false;
  *disk = DiskOfUnit(device & LILO_DEVICE_UNIT_MASK);
  if (*disk == nullptr) return false;
  if (device & LILO_DEVICE_LINEAR) {
    *sector = uint32_t{address[LILO_ADDR_SECTOR]} | uint32_t{address[LILO_ADDR_CYLINDER]} << 8 |
              uint32_t{address[LILO_ADDR_HEAD]} << 16;
    return true;
  }
  const CHS chs =
      DecodeChs(address[LILO_ADDR_HEAD], address[LILO_ADDR_SECTOR], address[LILO_ADDR_CYLINDER]);
  if (chs.sector == 0 || (*disk)->heads == 0 || (*disk)->sectorsPerTrack == 0) return false;
  const uint64_t lba = ChsToLba(*disk, chs);
  if (lba > UINT32_MAX) return false;
  *sector = static_cast<uint32_t>(lba);
  return true;
}

// Moves `sectors` sectors between `buffer` and the sectors a list of at most `addresses`
// addresses names (a count of 0 ends it): each address gives as many of its sectors as are
// still wanted.  A write through an address of more sectors than are left is refused before
// anything is written, as is a list that ends too early.
KVRET TransferList(const uint8_t* list, int addresses, uint8_t* buffer, uint32_t sectors,
                   bool write) {
  uint32_t left = sectors;
  for (int i = 0; i < addresses && left != 0; ++i) {
    const uint8_t* address = list + i * LILO_ADDRESS_SIZE;
    if (AddressCount(address) == 0) break;
    KVDISK* disk = nullptr;
    uint32_t first = 0;
    if (!ResolveAddress(address, &disk, &first)) return ERR_LILO_LIST;
    if (write && AddressCount(address) > left) return ERR_LILO_LIST;
    left -= std::min<uint32_t>(AddressCount(address), left);
  }
  if (left != 0) return ERR_LILO_LIST;
  uint32_t done = 0;
  for (int i = 0; done < sectors; ++i) {
    const uint8_t* address = list + i * LILO_ADDRESS_SIZE;
    KVDISK* disk = nullptr;
    uint32_t first = 0;
    ResolveAddress(address, &disk, &first);
    for (uint32_t k = 0; k < AddressCount(address) && done < sectors; ++k, ++done) {
      uint8_t* at = buffer + size_t{done} * kSectorSize;
      const KVRET ret =
          write ? kvPhysWrite(disk, first + k, at, 1) : kvPhysRead(disk, first + k, at, 1);
      if (ret != KV_OK) return ret;
    }
  }
  return KV_OK;
}

KVRET ReadList(const uint8_t* list, int addresses, uint8_t* buffer, uint32_t sectors) {
  return TransferList(list, addresses, buffer, sectors, false);
}
KVRET WriteList(const uint8_t* list, int addresses, const uint8_t* buffer, uint32_t sectors) {
  return TransferList(list, addresses, const_cast<uint8_t*>(buffer), sectors, true);
}

// Calls `visit` for every descriptor of a table until it answers an error.
template <typename Visit>
KVRET ForEachDescriptor(uint8_t* table, Visit visit) {
  for (int i = 0; i < LILO_MAX_DESCRIPTORS; ++i) {
    const size_t at = LILO_DESCRIPTORS_OFFSET + size_t(i) * LILO_DESCRIPTOR_SIZE;
    if (at + LILO_DESCRIPTOR_SIZE > LILO_TABLE_SIZE) break;
    uint8_t* descriptor = table + at;
    if (descriptor[LILO_DESC_NAME] == 0) break;
    const KVRET ret = visit(descriptor);
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

// ---- LILO root devices ----

// Every "root=" of the kernel-parameter sector; true when one changed.
bool RenumberRootParameters(uint8_t* sector, uint16_t base, uint32_t kind, uint32_t number) {
  const char* text = reinterpret_cast<const char*>(sector);
  bool changed = false;
  for (size_t at = FindText(text, 0, kSectorSize, kRootKey); at != kNotFound;
       at = FindText(text, at, kSectorSize, kRootKey)) {
    at += Length(kRootKey);
    uint32_t value = 0;
    size_t digits = 0;
    while (at + digits < kSectorSize && digits < kMaxNumberDigits &&
           HexDigit(text[at + digits]) >= 0)
      value = value * kHexBase + static_cast<uint32_t>(HexDigit(text[at + digits++]));
    uint32_t renumbered = 0;
    if (digits >= kRootShortestDigits &&
        (value & ~uint32_t{kLinuxPartitionMask}) == base &&
        RenumberedPartition(kind, value & kLinuxPartitionMask, number, &renumbered) &&
        renumbered <= kLinuxPartitionMask) {
      char low[kRootReplacedDigits + 1];
      std::snprintf(low, sizeof(low), "%02X", static_cast<unsigned>((base | renumbered) & 0xFF));
      std::memcpy(sector + at + digits - kRootReplacedDigits, low, kRootReplacedDigits);
      changed = true;
    }
    at += digits;
  }
  return changed;
}

bool RenumberRootWord(uint8_t* sector, uint16_t base, uint32_t kind, uint32_t number) {
  const uint16_t value = GetLe16(sector + LILO_ROOT_WORD_OFFSET);
  uint32_t renumbered = 0;
  if ((value & ~kLinuxPartitionMask) != base ||
      !RenumberedPartition(kind, value & kLinuxPartitionMask, number, &renumbered) ||
      renumbered > kLinuxPartitionMask)
    return false;
  PutLe16(sector + LILO_ROOT_WORD_OFFSET, static_cast<uint16_t>(base | renumbered));
  return true;
}

// One image's root devices, through its first map sector.
KVRET RenumberImageRoot(const uint8_t* descriptor, uint16_t base, uint32_t kind,
                        uint32_t number) {
  const uint8_t* image = descriptor + LILO_DESC_IMAGE_ADDRESS;
  if (AddressCount(image) == 0) return KV_OK;
  uint8_t map[kSectorSize];
  KVRET ret = ReadList(image, 1, map, 1);
  uint8_t sector[kSectorSize];
  const uint8_t* parameters = map + LILO_MAP_PARAMETERS_ADDRESS;
  if (ret == KV_OK && AddressCount(parameters) != 0) {
    ret = ReadList(parameters, 1, sector, 1);
    if (ret == KV_OK && RenumberRootParameters(sector, base, kind, number))
      ret = WriteList(parameters, 1, sector, 1);
  }
  const uint8_t* rootWord = map + LILO_MAP_ROOT_WORD_ADDRESS;
  if (ret == KV_OK && AddressCount(rootWord) != 0) {
    ret = ReadList(rootWord, 1, sector, 1);
    if (ret == KV_OK && RenumberRootWord(sector, base, kind, number))
      ret = WriteList(rootWord, 1, sector, 1);
  }
  return ret;
}

// ---- LILO relocation ----

// The range of sectors that moved, and where to.
struct MovedRange {
  KVDISK* disk;
  uint8_t drive;
  uint32_t first;
  uint32_t count;
  uint32_t delta;
  bool Holds(uint64_t sector) const { return sector >= first && sector - first < count; }
};

// One address: moved when it names a sector of the moved range on the moved disk.
bool Relocate(const MovedRange& moved, uint8_t* address) {
  const uint8_t device = address[LILO_ADDR_DEVICE];
  if (!(device & LILO_DEVICE_HARD_DISK) || (device & LILO_DEVICE_UNIT_MASK) != moved.drive)
    return false;
  uint8_t relocated[LILO_ADDRESS_SIZE];
  std::memcpy(relocated, address, LILO_ADDRESS_SIZE);
  if (device & LILO_DEVICE_LINEAR) {
    const uint32_t sector = uint32_t{address[LILO_ADDR_SECTOR]} |
                            uint32_t{address[LILO_ADDR_CYLINDER]} << 8 |
                            uint32_t{address[LILO_ADDR_HEAD]} << 16;
    if (!moved.Holds(sector)) return false;
    const uint32_t target = (sector + moved.delta) & LILO_LINEAR_MASK;
    relocated[LILO_ADDR_SECTOR] = static_cast<uint8_t>(target);
    relocated[LILO_ADDR_CYLINDER] = static_cast<uint8_t>(target >> 8);
    relocated[LILO_ADDR_HEAD] = static_cast<uint8_t>(target >> 16);
    relocated[LILO_ADDR_DEVICE] = moved.drive | LILO_DEVICE_HARD_DISK | LILO_DEVICE_LINEAR;
  } else {
    const CHS chs = DecodeChs(address[LILO_ADDR_HEAD], address[LILO_ADDR_SECTOR],
                              address[LILO_ADDR_CYLINDER]);
    if (chs.sector == 0 || !moved.Holds(ChsToLba(moved.disk, chs))) return false;
    const uint32_t target = static_cast<uint32_t>(ChsToLba(moved.disk, chs)) + moved.delta;
    LbaToChsRec(moved.disk, target, &relocated[LILO_ADDR_HEAD], &relocated[LILO_ADDR_SECTOR],
                &relocated[LILO_ADDR_CYLINDER]);
    relocated[LILO_ADDR_DEVICE] = moved.drive | LILO_DEVICE_HARD_DISK;
  }
  if (std::memcmp(relocated, address, LILO_ADDRESS_SIZE) == 0) return false;
  std::memcpy(address, relocated, LILO_ADDRESS_SIZE);
  return true;
}

// A list of at most `addresses` addresses, up to the first of count 0.
bool RelocateList(const MovedRange& moved, uint8_t* list, int addresses) {
  bool changed = false;
  for (int i = 0; i < addresses; ++i) {
    uint8_t* address = list + i * LILO_ADDRESS_SIZE;
    if (AddressCount(address) == 0) break;
    changed |= Relocate(moved, address);
  }
  return changed;
}

// The sector an address names, with its own list of addresses relocated and written back.
KVRET RelocateListSector(const MovedRange& moved, const uint8_t* address, int addresses,
                         bool withLink, uint8_t* sector) {
  KVRET ret = ReadList(address, 1, sector, 1);
  if (ret != KV_OK) return ret;
  bool changed = RelocateList(moved, sector, addresses);
  if (withLink) changed |= Relocate(moved, sector + LILO_MAP_LINK_OFFSET);
  return changed ? WriteList(address, 1, sector, 1) : KV_OK;
}

// One descriptor: its initrd's map sector and its image's map chain; *changed when an address
// in the descriptor itself moved.
KVRET RelocateDescriptor(const MovedRange& moved, uint8_t* descriptor, bool* changed) {
  uint8_t sector[kSectorSize];
  uint8_t* initrd = descriptor + LILO_DESC_INITRD_ADDRESS;
  if (GetLe32(descriptor + LILO_DESC_INITRD_SIZE) != 0 && AddressCount(initrd) != 0) {
    *changed |= Relocate(moved, initrd);
    const KVRET ret = RelocateListSector(moved, initrd, LILO_MAP_ADDRESSES, false, sector);
    if (ret != KV_OK) return ret;
  }
  uint8_t* image = descriptor + LILO_DESC_IMAGE_ADDRESS;
  if (AddressCount(image) == 0) return KV_OK;
  *changed |= Relocate(moved, image);
  uint8_t link[LILO_ADDRESS_SIZE];
  std::memcpy(link, image, LILO_ADDRESS_SIZE);
  for (int n = 0; AddressCount(link) != 0; ++n) {
    if (n == LILO_MAX_MAP_CHAIN) return ERR_LILO_LIST;
    const KVRET ret = RelocateListSector(moved, link, LILO_MAP_ADDRESSES, true, sector);
    if (ret != KV_OK) return ret;
    std::memcpy(link, sector + LILO_MAP_LINK_OFFSET, LILO_ADDRESS_SIZE);
  }
  return KV_OK;
}

void PutTableChecksum(uint8_t* table) {
  uint16_t sum = LILO_CHECKSUM_SEED;
  for (size_t at = sizeof(uint16_t); at < LILO_TABLE_SIZE; at += sizeof(uint16_t))
    sum ^= GetLe16(table + at);
  PutLe16(table, sum);
}

// LILO's records of one partition whose first sector carries it.
KVRET RelocateLilo(const MovedRange& moved, uint8_t* sector0, bool* changed) {
  uint8_t* tableList = sector0 + LILO_TABLE_ADDRESSES_OFFSET;
  *changed = RelocateList(moved, tableList, LILO_TABLE_ADDRESS_COUNT);
  KVRET ret = KV_OK;
  if (AddressCount(tableList) != 0) {
    uint8_t table[LILO_TABLE_SIZE];
    ret = ReadList(tableList, LILO_TABLE_ADDRESS_COUNT, table, LILO_TABLE_SECTORS);
    bool tableChanged = false;
    if (ret == KV_OK)
      ret = ForEachDescriptor(table, [&](uint8_t* descriptor) {
        return RelocateDescriptor(moved, descriptor, &tableChanged);
      });
    if (ret == KV_OK && tableChanged) {
      PutTableChecksum(table);
      ret = WriteList(tableList, LILO_TABLE_ADDRESS_COUNT, table, LILO_TABLE_SECTORS);
    }
  }
  if (ret != KV_OK) return ret;
  *changed |= Relocate(moved, sector0 + LILO_SINGLE_ADDRESS_OFFSET);
  uint8_t* index = sector0 + LILO_INDEX_ADDRESS_OFFSET;
  *changed |= Relocate(moved, index);
  if (AddressCount(index) != 0) {
    uint8_t sector[kSectorSize];
    ret = RelocateListSector(moved, index, LILO_INDEX_ADDRESSES, false, sector);
    if (ret != KV_OK) return ret;
  }
  *changed |= RelocateList(moved, sector0 + LILO_STAGE_ADDRESSES_OFFSET, LILO_STAGE_ADDRESS_COUNT);
  return KV_OK;
}

// Reads a partition's first sector through a handle of its own; with `moved`, LILO's records
// found there are relocated and the sector written back when it changed.
KVRET VisitFirstSector(KVPARTITION* record, uint8_t* sector0, const MovedRange* moved) {
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(record);
  if (ret == KV_OK) ret = kvLogRead(handle.Get(), 0, sector0, 1);
  if (ret != KV_OK || moved == nullptr || !IsLiloSector(sector0)) return ret;
  bool changed = false;
  ret = RelocateLilo(*moved, sector0, &changed);
  if (ret == KV_OK && changed) ret = kvLogWrite(handle.Get(), 0, sector0, 1);
  return ret;
}

// Whether anything but free space follows the record on its disk.
bool AnythingAfter(const KVPARTITION* record) {
  for (const KVPARTITION* p = record->next; p != nullptr; p = p->next)
    if (p->fsClass != FS_FREE) return true;
  return false;
}

}  // namespace

// ---- Partition numbers ----

uint32_t NtPartitionNumber(const KVPARTITION* partition) {
  const bool logical = PartitionKind(partition) == FIND_LOGICAL;
  // A primary: 1 + the MBR slots below its own that hold a partition (not the extended one).
  // A logical: every primary, then its place among the logical partitions.
  uint32_t number = 1;
  bool reached = false;
  for (const KVPARTITION* p = partition->disk->firstPartition; p != nullptr; p = p->next) {
    const int kind = PartitionKind(p);
    if (kind == FIND_PRIMARY && (logical || p->entryIndex < partition->entryIndex)) ++number;
    if (kind == FIND_LOGICAL && logical && !reached && p != partition) ++number;
    if (p == partition) reached = true;
  }
  return number;
}

uint32_t LinuxPartitionNumber(const KVPARTITION* partition) {
  if (PartitionKind(partition) != FIND_LOGICAL) return uint32_t{partition->entryIndex} + 1;
  uint32_t before = 0;
  for (const KVPARTITION* p = partition->disk->firstPartition; p != nullptr && p != partition;
       p = p->next)
    if (PartitionKind(p) == FIND_LOGICAL) ++before;
  return kFirstLogicalNumber + before;
}

uint16_t LinuxDeviceBase(uint32_t disk) { return disk < kLinuxDisks ? kLinuxDeviceBases[disk] : 0; }

bool IsLiloSector(const uint8_t* sector0) {
  return std::memcmp(sector0 + LILO_SIGNATURE_OFFSET, LILO_SIGNATURE, LILO_SIGNATURE_SIZE) == 0 &&
         sector0[LILO_STAGE_OFFSET] == LILO_FIRST_STAGE;
}

// ---- BOOT.INI ----

KVRET RenumberBootIniText(const char* text, size_t length, uint32_t kind, uint32_t disk,
                          uint32_t number, char** result, size_t* resultLength) {
  *result = nullptr;
  *resultLength = 0;
  const size_t size = 2 * length + kTextSlack;
  char* first = nullptr;
  KVRET ret = GetTextBuffer(size, &first);
  if (ret != KV_OK) return ret;
  TextOut out(first, size);
  const size_t section = FindText(text, 0, length, kSystemsSection);
  // Without an [operating systems] section every entry is renumbered, the default's too, and
  // the default is not rewritten.
  const size_t from = section == kNotFound ? 0 : section;
  out.Put(text, from);
  DefaultChange change = DefaultChange::kNone;
  RenumberArcEntries(text, length, from, kind, disk, number, &out, &change);
  if (out.full()) {
    kvFreeMemory(&first);
    return ERR_NO_MEMORY;
  }
  size_t valueAt = 0, valueEnd = 0, replacementLength = 0, numberAt = 0, numberEnd = 0;
  const char* replacement = nullptr;
  uint32_t newNumber = 0;
  if (section == kNotFound ||
      !NewDefault(first, out.length(), change, &valueAt, &valueEnd, &replacement,
                  &replacementLength, &newNumber, &numberAt, &numberEnd)) {
    *result = first;
    *resultLength = out.length();
    return KV_OK;
  }
  // The default rewritten: its value replaced, or only its partition number.
  if (replacement == nullptr) {
    valueAt = numberAt;
    valueEnd = numberEnd;
  }
  const size_t finalSize = out.length() + replacementLength + kTextSlack;
  char* second = nullptr;
  ret = GetTextBuffer(finalSize, &second);
  if (ret != KV_OK) {
    kvFreeMemory(&first);
    return ret;
  }
  TextOut rewritten(second, finalSize);
  rewritten.Put(first, valueAt);
  if (replacement != nullptr)
    rewritten.Put(replacement, replacementLength);
  else
    rewritten.PutNumber(newNumber);
  rewritten.Put(first + valueEnd, out.length() - valueEnd);
  kvFreeMemory(&first);
  *result = second;
  *resultLength = rewritten.length();
  return KV_OK;
}

KVRET UpdateBootIni(uint32_t kind, KVPARTITION* partition) {
  const uint32_t disk = partition->disk->index;
  const uint32_t number = NtPartitionNumber(partition);
  DPRINTF("UpdateBootIni: kind %lu, rdisk(%lu) partition(%lu)\n", static_cast<unsigned long>(kind),
          static_cast<unsigned long>(disk), static_cast<unsigned long>(number));
  return ForEveryRecord([&](KVPARTITION* p) {
    if (!FsClassHas(p->fsClass, FSC_BOOT_INI)) return KV_OK;
    return UpdateBootIniOf(p, kind, disk, number);
  });
}

// ---- Linux files ----

size_t RenumberedDevicesSize(size_t length) { return length + length / kShortestDevice + 1; }

KVRET RenumberDeviceText(const char* text, size_t length, uint32_t kind, uint32_t disk,
                         uint32_t number, char* out, size_t outSize, size_t* outLength) {
  *outLength = 0;
  TextOut result(out, outSize);
  char device[sizeof(kDevicePrefix)];
  std::memcpy(device, kDevicePrefix, sizeof(device));
  device[kDeviceLetterIndex] = static_cast<char>(device[kDeviceLetterIndex] + disk);
  size_t pos = 0;
  for (size_t at = FindText(text, 0, length, device); at != kNotFound;
       at = FindText(text, pos, length, device)) {
    const size_t digitsAt = at + Length(device);
    uint32_t e = 0;
    size_t digits = 0;
    uint32_t renumbered = 0;
    const bool isNumber = ReadDecimal(text, digitsAt, length, &e, &digits);
    if (isNumber && e <= kLastDeviceNumber && RenumberedPartition(kind, e, number, &renumbered)) {
      result.Put(text + pos, digitsAt - pos);
      result.PutNumber(renumbered);
      pos = digitsAt + digits;
    } else {
      result.Put(text + pos, digitsAt + digits - pos);
      pos = digitsAt + digits;
    }
  }
  result.Put(text + pos, length - pos);
  if (result.full()) return ERR_NO_MEMORY;
  *outLength = result.length();
  return KV_OK;
}

// ---- LILO ----

KVRET UpdateLiloRootReferences(KVPARTITION* partition, const uint8_t* sector0, uint32_t disk,
                               uint32_t number, uint32_t kind) {
  if (disk >= kLinuxDisks || number > kLastDeviceNumber) return KV_OK;
  const uint8_t* tableList = sector0 + LILO_TABLE_ADDRESSES_OFFSET;
  if (AddressCount(tableList) == 0) return KV_OK;
  DPRINTF("UpdateLiloRootReferences: %s\n", kvDescribePartition(partition));
  uint8_t table[LILO_TABLE_SIZE];
  const KVRET ret = ReadList(tableList, LILO_TABLE_ADDRESS_COUNT, table, LILO_TABLE_SECTORS);
  if (ret != KV_OK) return ret;
  const uint16_t base = LinuxDeviceBase(disk);
  return ForEachDescriptor(table, [&](uint8_t* descriptor) {
    return RenumberImageRoot(descriptor, base, kind, number);
  });
}

KVRET UpdateLinuxPartitionRefs(uint32_t kind, KVPARTITION* partition) {
  if (!AnythingAfter(partition)) return KV_OK;
  if (IsPrimaryInMbr(partition) && partition->entryIndex == kLastMbrSlot) return KV_OK;
  const uint32_t number = LinuxPartitionNumber(partition);
  if (number < kFirstLogicalNumber) return KV_OK;
  const uint32_t disk = partition->disk->index;
  return ForEveryRecord([&](KVPARTITION* p) {
    if (HoldsNoVolume(p)) return KV_OK;
    uint8_t sector0[kSectorSize];
    KVRET ret = VisitFirstSector(p, sector0, nullptr);
    if (ret == KV_OK && IsLiloSector(sector0))
      ret = UpdateLiloRootReferences(p, sector0, disk, number, kind);
    if (ret == KV_OK && FsClassHas(p->fsClass, FSC_LINUX_FILES))
      ret = UpdateLinuxFiles(p, disk, number, kind);
    return ret;
  });
}

// ---- The entries ----

KVRET UpdateBootReferences(uint32_t kind, KVPARTITION* partition) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (partition->fsClass == FS_FREE || partition->fsClass == FS_EXTENDED ||
      partition->fsClass == FS_EPBR)
    return KV_OK;
  KVRET ret = UpdateBootIni(kind, partition);
  if (ret == KV_OK) ret = UpdateLinuxPartitionRefs(kind, partition);
  DPRINTF("UpdateBootReferences: kind %lu, %s: %lu\n", static_cast<unsigned long>(kind),
          kvDescribePartition(partition), static_cast<unsigned long>(ret));
  return ret;
}

KVRET RemapLiloRecords(KVPARTITION* partition, uint32_t oldStart, uint32_t newStart) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  const MovedRange moved{partition->disk,
                         static_cast<uint8_t>(partition->disk->index & LILO_DRIVE_MASK), oldStart,
                         partition->sectorCount, newStart - oldStart};
  DPRINTF("RemapLiloRecords: %s, %lu -> %lu\n", kvDescribePartition(partition),
          static_cast<unsigned long>(oldStart), static_cast<unsigned long>(newStart));
  return ForEveryRecord([&](KVPARTITION* p) {
    uint8_t sector0[kSectorSize];
    return HoldsNoVolume(p) ? KV_OK : VisitFirstSector(p, sector0, &moved);
  });
}
