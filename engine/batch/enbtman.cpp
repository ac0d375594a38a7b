// The Boot Manager: finding its partition, reading and writing its menu table, the menu names
// of logical partitions in their EPBRs, the default entry and the preferences; and the core's
// hooks: the menu read at engine start, the capability word of every record, and a menu
// entry that follows its partition when the partition moves or goes.
#include "engine/batch/enbtman.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/boot_services.h"
#include "engine/enapi.h"
#include "engine/kvchs.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"

namespace {

// The operation kind of a move (the batch operation code).
constexpr uint32_t kOperationMove = 10;
// Logged when bootman finds no memory for its BOOT_MANAGER.
constexpr unsigned kBootmanNoObject = 562;

// The packed form has room for 10 cylinder bits, so larger cylinders wrap: 1100 is kept as 76.
constexpr uint32_t kCylinderBits = 0x3FF;
constexpr uint8_t kSectorMask = 0x3F;
constexpr uint8_t kCylinderHighMask = 0xC0;
constexpr int kCylinderHighShift = 2;    // cylinder bits 8-9 sit in bits 6-7 of the sector byte
constexpr uint32_t kCylinderLowMask = 0xFF;

// The three CHS bytes of a start as the menu table keeps them: the true CHS, the cylinder cut
// to its low 10 bits.
void StartChs(const KVDISK* disk, uint32_t lba, uint8_t* chs) {
  const CHS c = LbaToChsRaw(disk, lba);
  const uint32_t cylinder = c.cylinder & kCylinderBits;
  chs[0] = static_cast<uint8_t>(c.head);
  // For cylinder 677 (2A5h) the shift gives A9h and the mask leaves 80h, which joins the sector
  // number; the low byte A5h goes into the third byte.
  chs[1] = static_cast<uint8_t>((c.sector & kSectorMask) |
                                ((cylinder >> kCylinderHighShift) & kCylinderHighMask));
  chs[2] = static_cast<uint8_t>(cylinder & kCylinderLowMask);
}

// A record that has an entry in its disk's block: a primary or the extended partition.
bool HasMenuEntry(const KVPARTITION* p) {
  // Logical partitions have no entry in the table; their name and flag are kept in their EPBR,
  // which WriteEpbrEntry writes.
  return p != nullptr && p->disk != nullptr &&
         (PartitionKind(p) & (FIND_PRIMARY | FIND_EXTENDED)) != 0;
}

// Cuts the trailing blanks of a zero-ended name.
void CutTrailingBlanks(char* name) {
  // A name of nothing but blanks becomes empty, which MarkDefault treats as no name.
  for (size_t n = std::strlen(name); n > 0 && name[n - 1] == BM_NAME_PAD; --n) name[n - 1] = '\0';
}

// Eight blanks overlaid with the name (its first 8 bytes, up to its zero).
void PadName(char* to, const char* name) {
  std::memset(to, BM_NAME_PAD, BM_NAME_SIZE);
  // The result has no closing zero when the name fills all 8 bytes, so readers must go by
  // BM_NAME_SIZE.
  if (name != nullptr) std::memcpy(to, name, strnlen(name, BM_NAME_SIZE));
}

// Classes that never go on the menu.
bool NeverOnMenu(uint8_t fsClass) {
  return fsClass == FS_EXTENDED || fsClass == FS_EPBR || fsClass == FS_FREE ||
         fsClass == FS_BOOT_MANAGER;
}

// Free space where the Boot Manager could be installed: on the first disk, outside the
// extended partition, its first sectors reachable through CHS, with an MBR slot left.
bool CanInstallIn(const KVPARTITION* p) {
  const KVDISK* disk = p->disk;
  return p->fsClass == FS_FREE && disk != nullptr && disk->index == 0 &&
         !(p->flags & PART_LOGICAL) && p->sectorCount >= BM_INSTALL_SECTORS &&
         uint64_t{p->firstSector} + BM_INSTALL_SECTORS <= disk->sectorsBelow1024 &&
         FindFreeMbrSlot(p->disk, 0) != NO_ENTRY;
}

// A sector buffer released when it goes.
class SectorBuffer {
 public:
  // The buffer can be null when none is available; users test get() or leave that to
  // ReadPreferences. Copying is ruled out so that one buffer is released once.
  SectorBuffer() : data_(kvGetSectorBuffer()) {}
  ~SectorBuffer() { kvFreeSectorBuffer(&data_); }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  uint8_t* get() { return data_; }

 private:
  uint8_t* data_;
};

}  // namespace

std::unique_ptr<BOOT_MANAGER> NewBootManager() {
  // Gives null instead of throwing when memory runs out, so callers must test the result.
  return std::unique_ptr<BOOT_MANAGER>(new (std::nothrow) BOOT_MANAGER);
}

BOOT_MANAGER::~BOOT_MANAGER() { Close(); }

// Brings the object back to its unbound state and may be called repeatedly. Changes to the table
// that were not written are lost; the partition record belongs to the disk list and is just
// forgotten.
void BOOT_MANAGER::Close() {
  if (handle_ != kNoHandle) kvLogClose(handle_);
  handle_ = kNoHandle;
  if (table_ != nullptr) kvFreeMemory(&table_);
  table_ = nullptr;
  partition_ = nullptr;
}

// The members are set once the open has succeeded, so a failure leaves an unbound object unbound.
// Call Close first on a bound one, or its old handle is lost.
KVRET BOOT_MANAGER::Bind(KVPARTITION* partition) {
  KVHANDLE handle = kNoHandle;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  partition_ = partition;
  handle_ = handle;
  return KV_OK;
}

// Needs a bound partition. A failed read counts as no signature, so Locate goes on to the next
// candidate.
bool BOOT_MANAGER::HasSignature() {
  SectorBuffer sector;
  if (sector.get() == nullptr || kvLogRead(handle_, 0, sector.get(), 1) != KV_OK) return false;
  return std::memcmp(sector.get() + BM_SIGNATURE_OFFSET, BM_SIGNATURE, BM_SIGNATURE_SIZE) == 0;
}

// Binds a given partition without looking at its signature; without one it searches the disks for
// the first partition that has both the type and the signature. Finding none is no error: the
// result is KV_OK and partition_ stays null.
KVRET BOOT_MANAGER::Locate(KVPARTITION* partition) {
  Close();
  if (partition != nullptr) return Bind(partition);
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      if (p->type != MBR_TYPE_BOOT_MANAGER) continue;
      if (Bind(p) == KV_OK && HasSignature()) return KV_OK;
      // Releases the rejected candidate's handle before the next Bind replaces it, and leaves the
      // object unbound if the search ends here.
      Close();
    }
  }
  return KV_OK;
}

// Searches on first use. Success is remembered in partition_, while an unsuccessful search is
// repeated at the next call.
bool BOOT_MANAGER::IsPresent() {
  if (partition_ != nullptr) return true;
  return Locate(nullptr) == KV_OK && partition_ != nullptr;
}

// Without a Boot Manager this returns KV_OK and leaves table_ null, so callers must look at both.
// A table already in memory is read again from disk, which discards changes not yet written.
KVRET BOOT_MANAGER::LoadBMTable() {
  if (!IsPresent()) return KV_OK;
  if (table_ == nullptr &&
      kvGetMemory(static_cast<int32_t>(BM_TABLE_SIZE), &table_) != KV_OK)
    return ERR_NO_MEMORY;
  KVRET ret = kvLogRead(handle_, BM_TABLE_SECTOR, table_, BM_TABLE_SECTORS);
  if (ret != KV_OK) {
    // A half-read table must not stay, because NeedTable takes any non-null table_ as loaded.
    kvFreeMemory(&table_);
    table_ = nullptr;
    return ret;
  }
  DPRINTF("LoadBMTable: H  S Boot Alias      Reserved\n");
  for (int i = 0; i < BM_LOGGED_DISKS * BM_BLOCK_ENTRIES; ++i) {
    const BM_MENU_ENTRY& e = table_[i];
    const CHS chs = DecodeChs(e.chs[0], e.chs[1], e.chs[2]);
    const unsigned reserved = e.reserved[0] | e.reserved[1] << 8 | e.reserved[2] << 16;
    // The names have no closing zero, so the precision of 8 is what stops the output at the end of
    // the field.
    DPRINTF("  %3u,%4u,%3u,%2u 0x%02X \"%8.8s\" 0x%06X\n", e.disk, chs.cylinder, chs.head,
            chs.sector, e.menuFlag, e.name, reserved);
  }
  return KV_OK;
}

// Loads the table once and, unlike LoadBMTable, makes a missing Boot Manager an error. It is for
// the calls that cannot do their work without a table.
KVRET BOOT_MANAGER::NeedTable() {
  if (table_ == nullptr) {
    KVRET ret = LoadBMTable();
    if (ret != KV_OK) return ret;
  }
  return table_ != nullptr ? KV_OK : ERR_NO_BOOT_MANAGER;
}

// Writes the blocks of all disks, not just the changed one, so the table must have been loaded
// before.
KVRET BOOT_MANAGER::WriteTable() {
  return kvLogWrite(handle_, BM_TABLE_SECTOR, table_, BM_TABLE_SECTORS);
}

// Null means that the table is not loaded or has no block for this disk; disks past BM_TABLE_DISKS
// are passed over by the callers.
BM_MENU_ENTRY* BOOT_MANAGER::Block(const KVDISK* disk) {
  if (table_ == nullptr || disk == nullptr || disk->index >= BM_TABLE_DISKS) return nullptr;
  return table_ + disk->index * BM_BLOCK_ENTRIES;
}

// An entry is recognised by its start alone: the block gives the disk, and the three CHS bytes are
// compared. Name, flag and disk byte play no part.
BM_MENU_ENTRY* BOOT_MANAGER::FindEntry(const KVDISK* disk, uint32_t start) {
  BM_MENU_ENTRY* block = Block(disk);
  if (block == nullptr) return nullptr;
  uint8_t chs[sizeof block->chs];
  StartChs(disk, start, chs);
  for (int i = 0; i < BM_BLOCK_ENTRIES; ++i)
    if (std::memcmp(block[i].chs, chs, sizeof chs) == 0) return &block[i];
  return nullptr;
}

// `name` needs room for BM_NAME_SIZE + 1 characters. When the partition has no entry, the result
// is still KV_OK and name and flag keep their old values.
KVRET BOOT_MANAGER::GetMenuEntry(const KVPARTITION* partition, char* name, uint8_t* flag) {
  if (name == nullptr || flag == nullptr) return ERR_BAD_ARGUMENT;
  if (!HasMenuEntry(partition)) return KV_OK;
  const BM_MENU_ENTRY* e = FindEntry(partition->disk, partition->firstSector);
  if (e == nullptr) return KV_OK;
  std::memcpy(name, e->name, BM_NAME_SIZE);
  name[BM_NAME_SIZE] = '\0';
  *flag = e->menuFlag;
  return KV_OK;
}

// Changes just the start bytes, so name and flag stay with the partition. The entry is looked up
// by the old start, because the table on disk still has that one. No Boot Manager or no matching
// entry is not an error.
KVRET BOOT_MANAGER::ChangeEntryStart(const KVPARTITION* partition, uint32_t oldStart,
                                     uint32_t newStart) {
  if (!HasMenuEntry(partition)) return KV_OK;
  if (table_ == nullptr) {
    KVRET ret = LoadBMTable();
    if (ret != KV_OK || table_ == nullptr) return ret;
  }
  BM_MENU_ENTRY* e = FindEntry(partition->disk, oldStart);
  if (e == nullptr) return KV_OK;
  uint8_t chs[sizeof e->chs];
  StartChs(partition->disk, newStart, chs);
  // Equal bytes need no write, for example when the start did not change.
  if (std::memcmp(e->chs, chs, sizeof chs) == 0) return KV_OK;
  std::memcpy(e->chs, chs, sizeof chs);
  return WriteTable();
}

// Builds blocks from the partition records, for one disk or, with a negative number, for all. The
// records must already hold the menu's names and flags, as BootManagerReadMenu sets them, or blank
// names replace the stored ones. Only memory changes; the caller follows with WriteTable.
KVRET BOOT_MANAGER::BuildBootManagerTable(int diskNumber, const KVPARTITION* leaveOut) {
  KVRET ret = NeedTable();
  if (ret != KV_OK) return ret;
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    if (diskNumber >= 0 && disk->index != diskNumber) continue;
    BM_MENU_ENTRY* block = Block(disk);
    if (block == nullptr) continue;
    // The whole block is cleared, so unused entries and the reserved bytes end up zero.
    std::memset(block, 0, BM_BLOCK_SIZE);
    int used = 0;
    // Entries are packed in list order without gaps, and records beyond BM_BLOCK_ENTRIES are left
    // out.
    for (const KVPARTITION* p = disk->firstPartition; p != nullptr && used < BM_BLOCK_ENTRIES;
         p = p->next) {
      if (p == leaveOut || !HasMenuEntry(p)) continue;
      BM_MENU_ENTRY& e = block[used++];
      e.disk = static_cast<uint8_t>(disk->index | (p == partition_ ? BM_DISK_OWN_ENTRY : 0));
      StartChs(disk, p->firstSector, e.chs);
      e.menuFlag = p->bootMenuFlag;
      PadName(e.name, p->bootMenuName);
    }
  }
  return KV_OK;
}

// Reads the sector, changes the flag and the name and writes it back, so the partition entries in
// the same sector survive.
KVRET BOOT_MANAGER::WriteEpbrEntry(const KVPARTITION* partition) {
  KVPARTITION* epbr = FindLogicalEpbr(const_cast<KVPARTITION*>(partition));
  if (epbr == nullptr) return ERR_BOOT_MENU_NO_EPBR;
  SectorBuffer sector;
  if (sector.get() == nullptr) return ERR_NO_MEMORY;
  KVHANDLE handle = kNoHandle;
  KVRET ret = kvLogOpen(epbr, &handle);
  if (ret != KV_OK) return ret;
  uint8_t* s = sector.get();
  ret = kvLogRead(handle, 0, s, 1);
  // Without the boot record signature the sector is no EPBR, and nothing is written to it.
  if (ret == KV_OK && GetLe16(s + MBR_SIGNATURE_OFFSET) != MBR_SIGNATURE)
    ret = ERR_BOOT_MENU_NO_EPBR;
  if (ret == KV_OK) {
    s[MBR_BOOTMENU_FLAG_OFFSET] = partition->bootMenuFlag;
    PadName(reinterpret_cast<char*>(s + MBR_BOOTMENU_NAME_OFFSET), partition->bootMenuName);
    ret = kvLogWrite(handle, 0, s, 1);
  }
  kvLogClose(handle);
  return ret;
}

// The record is changed first, because both BuildBootManagerTable and WriteEpbrEntry take name and
// flag from it. If the build or the write fails, the record gets its old values back. A value of 0
// takes the partition off the menu, and `name` is then ignored.
KVRET BOOT_MANAGER::SetBootManagerName(KVPARTITION* partition, const char* name, uint8_t value) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  // Done before the record is touched, so a missing Boot Manager needs no undoing. It applies to
  // logical partitions too, although their entry is not in the table.
  KVRET ret = NeedTable();
  if (ret != KV_OK) return ret;
  const bool inMbr = HasMenuEntry(partition);
  if (!inMbr && PartitionKind(partition) != FIND_LOGICAL) return ERR_BAD_ARGUMENT;

  // A logical partition taken off the menu keeps its start as its name.
  char text[KV_BOOT_NAME_SIZE] = {};
  if (value == 0) {
    if (!inMbr)
      std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(partition->firstSector));
  } else if (name != nullptr) {
    std::memcpy(text, name, strnlen(name, BM_NAME_SIZE));
  }
  CutTrailingBlanks(text);

  char oldName[KV_BOOT_NAME_SIZE];
  std::memcpy(oldName, partition->bootMenuName, sizeof oldName);
  const uint8_t oldFlag = partition->bootMenuFlag;
  std::memcpy(partition->bootMenuName, text, sizeof text);
  partition->bootMenuFlag = value;

  if (inMbr) {
    ret = BuildBootManagerTable(partition->disk->index);
    if (ret == KV_OK) ret = WriteTable();
  } else {
    ret = WriteEpbrEntry(partition);
  }
  if (ret != KV_OK) {
    std::memcpy(partition->bootMenuName, oldName, sizeof oldName);
    partition->bootMenuFlag = oldFlag;
    // The block in memory already shows the new name, so it is built again from the restored
    // record; otherwise a later WriteTable would store the rejected change.
    if (inMbr) BuildBootManagerTable(partition->disk->index);
    return ret;
  }
  // The default is stored by name, so after a rename the preferences must get the new name. If
  // that fails, the error is returned but the new name stays.
  if (partition->bootMenuFlags & BOOTMENU_DEFAULT) ret = SetDefault(partition);
  return ret;
}

// The partition is still in the disk's list at this point, so the rebuild has to be told to leave
// it out.
KVRET BOOT_MANAGER::DropEntry(KVPARTITION* partition) {
  if (!HasMenuEntry(partition)) return KV_OK;
  KVRET ret = LoadBMTable();
  if (ret != KV_OK || table_ == nullptr) return ret;
  ret = BuildBootManagerTable(partition->disk->index, partition);
  if (ret == KV_OK) ret = WriteTable();
  // The record is cleared after a successful write, so on failure it still agrees with the entry
  // on disk.
  if (ret == KV_OK) {
    partition->bootMenuFlag = 0;
    partition->bootMenuName[0] = '\0';
  }
  return ret;
}

KVRET BOOT_MANAGER::ReadPreferences(uint8_t* sector) {
  if (!IsPresent()) return ERR_NO_BOOT_MANAGER;
  // Lets callers pass the buffer of a SectorBuffer untested; a null one comes back as an error
  // here.
  if (sector == nullptr) return ERR_NO_MEMORY;
  return kvLogRead(handle_, BM_PREFERENCES_SECTOR, sector, 1);
}

KVRET BOOT_MANAGER::SetDefault(KVPARTITION* partition) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  SectorBuffer sector;
  KVRET ret = ReadPreferences(sector.get());
  if (ret != KV_OK) return ret;
  PadName(reinterpret_cast<char*>(sector.get() + BM_PREF_DEFAULT), partition->bootMenuName);
  ret = kvLogWrite(handle_, BM_PREFERENCES_SECTOR, sector.get(), 1);
  if (ret != KV_OK) return ret;
  // Reads the stored name back and moves the BOOTMENU_DEFAULT mark to the records that bear it, so
  // that memory follows the disk.
  return MarkDefault(nullptr);
}

// The preferences hold a name and no position, so each record with that name is marked and the
// first one is reported. The others lose the mark. With no match the result is KV_OK and
// *defaultPartition is null.
KVRET BOOT_MANAGER::MarkDefault(KVPARTITION** defaultPartition) {
  if (defaultPartition != nullptr) *defaultPartition = nullptr;
  SectorBuffer sector;
  KVRET ret = ReadPreferences(sector.get());
  if (ret != KV_OK) return ret;
  char name[KV_BOOT_NAME_SIZE] = {};
  std::memcpy(name, sector.get() + BM_PREF_DEFAULT, BM_NAME_SIZE);
  CutTrailingBlanks(name);
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      // The empty-name test keeps a blank default from matching the partitions that have no menu
      // name.
      if (p->bootMenuName[0] != '\0' && std::strcmp(p->bootMenuName, name) == 0) {
        p->bootMenuFlags |= BOOTMENU_DEFAULT;
        if (defaultPartition != nullptr && *defaultPartition == nullptr) *defaultPartition = p;
      } else {
        p->bootMenuFlags &= ~BOOTMENU_DEFAULT;
      }
    }
  }
  return KV_OK;
}

KVRET BOOT_MANAGER::GetBootManagerPrefs(BOOTMAN_PREFS* prefs) {
  if (prefs == nullptr) return ERR_BAD_ARGUMENT;
  SectorBuffer sector;
  KVRET ret = ReadPreferences(sector.get());
  if (ret != KV_OK) return ret;
  const uint8_t* s = sector.get();
  const CHS chs = DecodeChs(s[BM_PREF_CHS], s[BM_PREF_CHS + 1], s[BM_PREF_CHS + 2]);
  const uint16_t ticks = GetLe16(s + BM_PREF_TIMEOUT);
  DPRINTF("GetBootManagerPrefs: dchs 0x%02X %u %u %u mu 0x%04X tt 0x%04X\n"
          "  ss 0x%02X ee 0x%02X id 0x%02X rb 0x%02X\n",
          s[BM_PREF_DISK], chs.cylinder, chs.head, chs.sector, GetLe16(s + BM_PREF_MU), ticks,
          s[BM_PREF_SS], s[BM_PREF_MODE], s[BM_PREF_ID], s[BM_PREF_RB]);
  DPRINTF("  default \"%8.8s\"\n  index 1 \"%8.8s\"\n  index 2 \"%8.8s\"\n  index 3 \"%8.8s\"\n"
          "  immed   \"%8.8s\"\n  last    \"%8.8s\"\n",
          reinterpret_cast<const char*>(s + BM_PREF_DEFAULT),
          reinterpret_cast<const char*>(s + BM_PREF_INDEX1),
          reinterpret_cast<const char*>(s + BM_PREF_INDEX2),
          reinterpret_cast<const char*>(s + BM_PREF_INDEX3),
          reinterpret_cast<const char*>(s + BM_PREF_IMMEDIATE),
          reinterpret_cast<const char*>(s + BM_PREF_LAST));
  if (ticks == BM_TIMEOUT_INDEFINITE) {
    prefs->indefinite = 1;
    prefs->seconds = BM_INDEFINITE_SECONDS;
  } else {
    prefs->indefinite = 0;
    // Whole seconds: a remaining part of a second is dropped.
    prefs->seconds = static_cast<uint16_t>(ticks / BM_TICKS_PER_SECOND);
  }
  prefs->mode = s[BM_PREF_MODE];
  return KV_OK;
}

// The sector is read first so that the default name and the other fields survive; just the timeout
// and the mode change. When `indefinite` is set, the seconds do not matter.
KVRET BOOT_MANAGER::SetBootManagerPrefs(const BOOTMAN_PREFS* prefs) {
  if (prefs == nullptr) return ERR_BAD_ARGUMENT;
  SectorBuffer sector;
  KVRET ret = ReadPreferences(sector.get());
  if (ret != KV_OK) return ret;
  // The longest finite wait stays below the value that means "indefinitely".
  const uint32_t ticks = uint32_t{prefs->seconds} * BM_TICKS_PER_SECOND;
  const uint16_t timeout = prefs->indefinite != 0 ? BM_TIMEOUT_INDEFINITE
                           : ticks >= BM_TIMEOUT_INDEFINITE
                               ? static_cast<uint16_t>(BM_TIMEOUT_INDEFINITE - 1)
                               : static_cast<uint16_t>(ticks);
  PutLe16(sector.get() + BM_PREF_TIMEOUT, timeout);
  sector.get()[BM_PREF_MODE] = prefs->mode;
  return kvLogWrite(handle_, BM_PREFERENCES_SECTOR, sector.get(), 1);
}

// ---- The core's hooks -------------------------------------------------------------------------

KVRET BootManagerReadMenu() {
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return ERR_NO_MEMORY;
  KVRET ret = bm->LoadBMTable();
  // A missing Boot Manager gives KV_OK here, and the records stay as they are.
  if (ret != KV_OK || !bm->IsPresent()) return ret;
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      ret = bm->GetMenuEntry(p, p->bootMenuName, &p->bootMenuFlag);
      if (ret != KV_OK) return ret;
      // MarkDefault compares with a name cut in the same way, so padded names must be cut before
      // it runs.
      CutTrailingBlanks(p->bootMenuName);
    }
  }
  return bm->MarkDefault(nullptr);
}

void bootman(KVPARTITION* partition) {
  if (partition == nullptr) return;
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) {
    DPRINTF("bootman: %u\n", kBootmanNoObject);
    return;
  }
  // Of the old word just the default mark is kept, since MarkDefault sets it; the other bits are
  // worked out afresh and cannot go stale.
  uint32_t word = partition->bootMenuFlags & BOOTMENU_DEFAULT;
  if (bm->IsPresent()) {
    if (partition->bootMenuFlag & BM_FLAG_ON_MENU) {
      word |= BOOTMENU_CAN_REMOVE | BOOTMENU_CAN_RENAME | BOOTMENU_LISTED;
      // The present default is not offered as a new default.
      if (!(word & BOOTMENU_DEFAULT)) word |= BOOTMENU_CAN_SET_DEFAULT;
    } else if (!NeverOnMenu(partition->fsClass)) {
      word |= BOOTMENU_CAN_ADD;
    }
  } else if (CanInstallIn(partition)) {
    word |= BOOTMENU_CAN_INSTALL;
  }
  partition->bootMenuFlags = word;
}

KVRET UpdateBootLoaderStart(uint32_t operation, KVPARTITION* partition, uint32_t oldStart,
                            uint32_t newStart) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return ERR_NO_MEMORY;
  // A partition being deleted leaves the menu: its disk's block is built again without it, so
  // that no entry is left behind that names its old place.
  if (newStart == 0) return bm->DropEntry(partition);
  // Changes nothing when there is no Boot Manager or no entry for the old start, so the LILO step
  // below still runs.
  KVRET ret = bm->ChangeEntryStart(partition, oldStart, newStart);
  // Closes the handle on the Boot Manager's partition and frees the table before the LILO records
  // are changed.
  bm.reset();
  if (ret == KV_OK && operation == kOperationMove && oldStart != newStart)
    ret = RemapLiloRecords(partition, oldStart, newStart);
  return ret;
}
