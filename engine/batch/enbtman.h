// The Boot Manager: its partition, its menu table and its preferences, as they lie on disk,
// and the object through which the engine reads and changes them.
//
// The Boot Manager partition is a primary partition of type 0x0A whose sector 0 holds
// "APJ&WN" at offset 3.  Its sector 1 holds the preferences, sectors 3-5 the menu table: one
// 64-byte block per BIOS disk number, four 16-byte entries each, one per primary or extended
// partition of the disk in the order of their starts.  An entry names its partition by the
// CHS of its start, the cylinder cut to its low 10 bits.  Logical partitions have no entry:
// their menu flag and name lie in the EPBR that precedes them.
#ifndef ENBTMAN
#define ENBTMAN

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"

// ---- On disk --------------------------------------------------------------------------------

// Sector 0.
constexpr size_t BM_SIGNATURE_OFFSET = 3;
constexpr char BM_SIGNATURE[] = "APJ&WN";
constexpr size_t BM_SIGNATURE_SIZE = sizeof BM_SIGNATURE - 1;

// Sector 1: the preferences.
constexpr uint32_t BM_PREFERENCES_SECTOR = 1;
constexpr size_t BM_PREF_DISK = 0x00;
constexpr size_t BM_PREF_CHS = 0x01;            // head, sector | cylinder high, cylinder low
constexpr size_t BM_PREF_MU = 0x04;             // u16
constexpr size_t BM_PREF_TIMEOUT = 0x06;        // u16, BIOS ticks
constexpr size_t BM_PREF_SS = 0x08;
constexpr size_t BM_PREF_MODE = 0x09;           // menu mode
constexpr size_t BM_PREF_ID = 0x0A;
constexpr size_t BM_PREF_RB = 0x0B;
constexpr size_t BM_PREF_DEFAULT = 0x14;        // the default entry's name, blank-padded
constexpr size_t BM_PREF_INDEX1 = 0x20;
constexpr size_t BM_PREF_INDEX2 = 0x2C;
constexpr size_t BM_PREF_INDEX3 = 0x38;
constexpr size_t BM_PREF_IMMEDIATE = 0x44;
constexpr size_t BM_PREF_LAST = 0x50;
constexpr uint16_t BM_TIMEOUT_INDEFINITE = 0xFFFF;
constexpr uint16_t BM_TICKS_PER_SECOND = 18;
constexpr uint16_t BM_INDEFINITE_SECONDS = 999;   // what an indefinite wait reports

// Sectors 3-5: the menu table.
constexpr uint32_t BM_TABLE_SECTOR = 3;
constexpr uint32_t BM_TABLE_SECTORS = 3;
constexpr size_t BM_TABLE_SIZE = BM_TABLE_SECTORS * KV_SECTOR_SIZE;
constexpr size_t BM_BLOCK_SIZE = 64;
constexpr int BM_TABLE_DISKS = 24;
constexpr int BM_BLOCK_ENTRIES = 4;
constexpr int BM_LOGGED_DISKS = 2;              // the disks whose entries LoadBMTable logs
static_assert(BM_TABLE_DISKS * BM_BLOCK_SIZE <= BM_TABLE_SIZE);

constexpr size_t BM_NAME_SIZE = 8;
constexpr char BM_NAME_PAD = ' ';
constexpr uint8_t BM_DISK_OWN_ENTRY = 0x80;     // disk byte: the Boot Manager's own entry
constexpr uint8_t BM_FLAG_ON_MENU = 0x01;       // menu flag byte: shown on the menu

// One entry of a disk's block.
#pragma pack(push, 1)
struct BM_MENU_ENTRY {
  /*00*/ uint8_t disk;
  /*01*/ uint8_t chs[3];                        // as a partition-table entry keeps it
  /*04*/ uint8_t menuFlag;
  /*05*/ char name[BM_NAME_SIZE];
  /*0D*/ uint8_t reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(BM_MENU_ENTRY) * BM_BLOCK_ENTRIES == BM_BLOCK_SIZE);
static_assert(offsetof(BM_MENU_ENTRY, chs) == 0x01);
static_assert(offsetof(BM_MENU_ENTRY, menuFlag) == 0x04);
static_assert(offsetof(BM_MENU_ENTRY, name) == 0x05);
static_assert(offsetof(BM_MENU_ENTRY, reserved) == 0x0D);

// An EPBR: the menu flag and name of the logical partition that follows it lie at
// MBR_BOOTMENU_FLAG_OFFSET and MBR_BOOTMENU_NAME_OFFSET (engine/mbr_ondisk.h).

// ---- The capability word (KVPARTITION::bootMenuFlags) ----------------------------------------
// Bit 0 (BOOTMENU_DEFAULT) and bit 1 (BOOTMENU_LISTED) are in engine/kvpart.h.

constexpr uint32_t BOOTMENU_CAN_RENAME = 1u << 27;
constexpr uint32_t BOOTMENU_CAN_SET_DEFAULT = 1u << 28;
constexpr uint32_t BOOTMENU_CAN_REMOVE = 1u << 29;
constexpr uint32_t BOOTMENU_CAN_ADD = 1u << 30;
constexpr uint32_t BOOTMENU_CAN_INSTALL = 1u << 31;
// The Boot Manager's own code, 27 sectors, that installing it needs.
constexpr uint32_t BM_INSTALL_SECTORS = 27;

// ---- The object -----------------------------------------------------------------------------

// The preferences as the API gives them.
struct BOOTMAN_PREFS;

class BOOT_MANAGER {
 public:
  BOOT_MANAGER() = default;
  ~BOOT_MANAGER();
  BOOT_MANAGER(const BOOT_MANAGER&) = delete;
  BOOT_MANAGER& operator=(const BOOT_MANAGER&) = delete;

  // Forgets the bound partition, the table and the handle; then binds `partition` and opens
  // a handle on it, or (null) searches every disk for the Boot Manager.  Finding none is 0
  // with nothing bound.
  KVRET Locate(KVPARTITION* partition);
  // A Boot Manager is bound, or can be located.
  bool IsPresent();
  // The Boot Manager partition, once located; null before or when there is none.
  KVPARTITION* Partition() const { return partition_; }
  // Reads the menu table.  0 without a table when there is no Boot Manager.
  KVRET LoadBMTable();
  // The menu name (8 characters and a zero) and flag of a partition with an entry; for any
  // other partition, or without a table, the outputs are left as they are.
  KVRET GetMenuEntry(const KVPARTITION* partition, char* name, uint8_t* flag);
  // The entry of the partition that started at `oldStart` takes the CHS of `newStart`.
  KVRET ChangeEntryStart(const KVPARTITION* partition, uint32_t oldStart, uint32_t newStart);
  // Rebuilds the block of a disk (a BIOS disk number, -1 all) from its records; `leaveOut`
  // gets no entry.  Nothing is written.
  KVRET BuildBootManagerTable(int diskNumber, const KVPARTITION* leaveOut = nullptr);
  // Puts the partition on the menu (value 1) under the name, or takes it off (value 0).
  KVRET SetBootManagerName(KVPARTITION* partition, const char* name, uint8_t value);
  // The partition about to be deleted loses its entry.
  KVRET DropEntry(KVPARTITION* partition);
  // The partition's menu name becomes the default entry.
  KVRET SetDefault(KVPARTITION* partition);
  // Marks the partition whose menu name is the default entry (BOOTMENU_DEFAULT) and clears
  // the mark of every other; that partition into *defaultPartition when asked.
  KVRET MarkDefault(KVPARTITION** defaultPartition);
  KVRET GetBootManagerPrefs(BOOTMAN_PREFS* prefs);
  KVRET SetBootManagerPrefs(const BOOTMAN_PREFS* prefs);

 private:
  static constexpr KVHANDLE kNoHandle = static_cast<KVHANDLE>(-1);

  // Frees the table, forgets the partition and closes the handle.
  void Close();
  KVRET Bind(KVPARTITION* partition);
  bool HasSignature();
  // Reads the preferences sector of the bound partition.
  KVRET ReadPreferences(uint8_t* sector);
  // The table, loaded when it is not yet; ERR_NO_BOOT_MANAGER without one.
  KVRET NeedTable();
  KVRET WriteTable();
  BM_MENU_ENTRY* Block(const KVDISK* disk);
  BM_MENU_ENTRY* FindEntry(const KVDISK* disk, uint32_t start);
  KVRET WriteEpbrEntry(const KVPARTITION* partition);

  KVPARTITION* partition_ = nullptr;
  BM_MENU_ENTRY* table_ = nullptr;   // BM_TABLE_SIZE bytes
  KVHANDLE handle_ = kNoHandle;
};

// A BOOT_MANAGER, or null when there is no memory for one.
std::unique_ptr<BOOT_MANAGER> NewBootManager();

#endif  // ENBTMAN
