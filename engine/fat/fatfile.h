// Files and directories of a FAT volume without the operating system: the open-file record,
// where an entry lies, the markers of the directory walk, its visitor, and the directory table
// the walk builds.  The operations are FAT_VOLUME's (engine/fat/kvfat.h), implemented in
// engine/fat/fatfile.cpp and engine/fat/fatdir.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fat/fat_ondisk.h"
#include "engine/fat/kvfat.h"

// The index a file's cluster index takes after a seek past its chain.
constexpr uint32_t FAT_FILE_PAST_CHAIN = 0xFFFF;
// Rows of a directory table grow by this many at a time.
constexpr uint32_t FAT_DIR_TABLE_GROWTH = 2048;
// The directory walk reads a directory's sectors in runs of at most this many bytes: the rest
// of the fixed root, or of a cluster and the clusters of its chain that follow it on the disk.
constexpr uint32_t FAT_WALK_READ_BYTES = 64u << 10;

// Where a directory entry lies.
struct FAT_ENTRY_LOCATION {
  uint32_t directoryCluster;   // the directory's first cluster (0: the fixed root)
  uint32_t cluster;            // the cluster holding the entry (0: the fixed root)
  uint32_t sector;             // sector within that cluster, or within the fixed root
  uint32_t slot;               // 32-byte slot within the sector
  // The long name that belongs to the entry (FindInDirectory fills these): where its first
  // slot lies and how many slots it takes, 0 when the entry has none.  Deleting or renaming
  // the entry deletes these slots too, so that no orphaned long name stays behind.
  uint32_t longNameCluster;
  uint32_t longNameSector;
  uint32_t longNameSlot;
  uint32_t longNameSlots;
};

// An open file (or directory, or label entry) of OpenFile.
struct FAT_FILE {
  FAT_VOLUME* volume;
  FAT_DIRENTRY entry;          // copy of the directory entry
  uint32_t currentCluster;     // the cluster holding the position
  uint32_t clusterIndex;       // its place in the chain; FAT_FILE_PAST_CHAIN after a seek past it
  uint32_t position;           // byte offset
  FAT_ENTRY_LOCATION location;
};

// One directory being walked.
struct FAT_DIR_MARKER {
  FAT_DIR_MARKER* parent;
  uint32_t firstCluster;       // 0: the fixed root
  uint32_t currentCluster;
  uint32_t sectorIndex;        // within the current cluster, or within the fixed root
  uint32_t slotIndex;          // within the sector
  uint8_t* sector;             // one sector, owned
};

// "." (slot 0) and ".." (slot 1) of a subdirectory: known by their place and the dot that
// opens their name, whatever their attribute byte holds.  (A root held in a chain while the
// volume becomes FAT32 has no such slots: its first entries never start with a dot.)
inline bool FatIsDotSlot(const FAT_DIR_MARKER& m, const FAT_DIRENTRY& e) {
  return m.parent != nullptr && m.currentCluster == m.firstCluster && m.sectorIndex == 0 &&
         m.slotIndex < 2 && e.name[0] == FAT_DOT;
}

// What the walk reports.  Every method answers 0 to go on; any other code ends the walk with
// that code.  The defaults do nothing.
class FAT_WALK_VISITOR {
 public:
  virtual ~FAT_WALK_VISITOR() = default;
  // A directory is entered (the root first); `firstCluster` is 0 for the fixed root.
  virtual KVRET OnDirectory(const FAT_DIR_MARKER& marker) { (void)marker; return KV_OK; }
  // A directory sector has been read: `cluster` is the cluster it came from (0: fixed root),
  // `sectorNumber` its file-system sector.
  virtual KVRET OnSector(const FAT_DIR_MARKER& marker, uint32_t cluster, uint32_t sectorNumber,
                         const uint8_t* data, uint32_t bytes) {
    (void)marker; (void)cluster; (void)sectorNumber; (void)data; (void)bytes;
    return KV_OK;
  }
  // A slot in use (not free, not deleted): long-name slots, the volume label, "." and ".."
  // included, so visitors that change start clusters test FatEntryHasStartCluster first.
  // `marker` points at the slot (its slot index is the entry's).  Setting `*writeBack` writes
  // the changed slot's sector back before the walk goes on.
  virtual KVRET OnEntry(const FAT_DIR_MARKER& marker, FAT_DIRENTRY* entry, bool* writeBack) {
    (void)marker; (void)entry; (void)writeBack;
    return KV_OK;
  }
  // A directory has been walked completely (its marker is about to go).
  virtual KVRET OnDirectoryEnd(const FAT_DIR_MARKER& marker) { (void)marker; return KV_OK; }
};

// One row of a directory table: the entries found in the sectors of one directory cluster.
struct FAT_DIR_ROW {
  uint32_t key;                // the directory cluster the sectors came from; 0: fixed root
  uint32_t entryCount;
  uint32_t* startClusters;     // owned
  uint32_t* sizes;             // owned
  void* extra;                 // owned, freed with the row
  uint32_t spare;
  uint32_t arrayCapacity;      // entries the two arrays have room for
};

struct FAT_DIR_TABLE {
  uint32_t capacity;           // rows
  uint32_t rowCount;
  FAT_DIR_ROW* rows;           // owned
  FAT_VOLUME* volume;

  KVRET AddRow(uint32_t key);
  KVRET AddSector(uint32_t key, const uint8_t* entries, uint32_t bytes);
  // Releases every row and the row array.
  void Free();
};

// A table of BuildDirectoryTable (the object made with new, its arrays with kvGetMemory): its
// rows and the table itself are released and the pointer cleared.  Null is allowed.
void FatFreeDirTable(FAT_DIR_TABLE** table);

// ---- Entries -------------------------------------------------------------------------------

// A long-name slot (attribute low four bits all set).
inline bool FatIsLongNameSlot(const FAT_DIRENTRY& e) {
  return (e.attribute & FAT_ATTR_LONG_NAME_MASK) == FAT_ATTR_LONG_NAME;
}
// A slot whose start cluster means something: in use, not deleted, not a long-name slot and
// not the volume label.  Code that rewrites start clusters touches no other slot (a long-name
// slot keeps name characters where the high word of a start cluster would be).
bool FatEntryHasStartCluster(const FAT_DIRENTRY& e);
// Sets an entry's start cluster (FatEntryStartCluster, kvfat.h, reads it): the low word, and
// on FAT32 the high word; on FAT12/16 the word at 0x14 stays (the OS/2 EA handle).
void FatSetEntryStartCluster(const FAT_VARS& vars, FAT_DIRENTRY* e, uint32_t cluster);
// A subdirectory the walk descends into: a directory entry, not a long-name slot or label,
// and not "." or "..".
bool FatIsSubdirectory(const FAT_DIRENTRY& e);
// VfatChecksum (fatcheck.h) of a short name held as characters.
uint8_t VfatChecksum(const char name[FAT_NAME83_SIZE]);
// The short name as text ("NAME.EXT" or "NAME" and a NUL, OEM bytes).
// With `applyCaseBits` the lower-case flags of byte 0x0C are applied, as other systems show
// the name.  A leading 0x05 is shown as the 0xE5 it stands for.
constexpr uint32_t FAT_SHORT_TEXT_SIZE = FAT_NAME83_SIZE + 2;   // the dot and the NUL
void FatShortNameText(const FAT_DIRENTRY& e, bool applyCaseBits, char text[FAT_SHORT_TEXT_SIZE]);
// The DOS time and date of now, through the machine's clock.
void FatStampEntry(FAT_DIRENTRY* e);

// Lower-case flags of byte 0x0C of a short entry.
constexpr uint8_t FAT_CASE_LOWER_BASE = 0x08;
constexpr uint8_t FAT_CASE_LOWER_EXT = 0x10;

// The longest long name: 20 slots of 13 units.
constexpr uint32_t FAT_LFN_MAX_SLOTS = 20;
constexpr uint32_t FAT_LFN_MAX_UNITS = FAT_LFN_MAX_SLOTS * FAT_LFN_UNITS_PER_SLOT;

// Collects the long-name slots that precede a short entry and tells whether they are its
// long name: slots in falling order from the one marked last down to 1, one checksum, and the
// checksum of the short entry that follows.
struct FAT_LONG_NAME {
  char16_t units[FAT_LFN_MAX_UNITS + 1];   // the name, zero-terminated after Take
  uint8_t checksum;
  uint8_t next;                // the order the next slot must carry (0: complete)
  uint8_t active;              // a sequence is being collected
  uint32_t slots;
  FAT_ENTRY_LOCATION first;    // where the sequence's first slot lies

  void Reset() { active = 0; }
  // Feeds one long-name slot found at `where`; a slot out of sequence drops what was collected.
  void Add(const FAT_DIRENTRY& slot, const FAT_ENTRY_LOCATION& where);
  // For the short entry after the slots: 1 when they are its long name (`units` then holds it,
  // zero-terminated); the collection ends either way.
  bool Take(const FAT_DIRENTRY& entry);
};

// ---- One directory, slot by slot -----------------------------------------------------------

// A cursor over the slots of one directory: the fixed root's sectors, or the sectors of each
// cluster of a directory's chain (until a value that is not a cluster, or a link back into
// the part of the chain walked already).  The caller's one-sector
// buffer holds the sector of the current slot.  A changed slot (Put) is written back when the
// cursor leaves its sector, or by Flush.
struct FAT_DIR_CURSOR {
  FAT_VOLUME* volume;
  uint32_t firstCluster;       // 0: the fixed root
  uint32_t cluster;            // the current cluster (0: the fixed root)
  uint32_t sector;             // within the cluster, or within the fixed root
  uint32_t slot;               // within the sector
  uint32_t clustersWalked;
  uint8_t* buffer;             // one sector, the caller's
  uint8_t dirty;
  // Loop detection along the chain (Brent): a cluster passed, and the steps since.
  uint32_t loopMark;
  uint32_t loopPower;
  uint32_t loopSteps;

  // At the first slot of the directory whose first cluster is given (0: the fixed root).
  // ERR_FAT_NOT_FOUND when that is neither a cluster of the volume nor a fixed root.
  KVRET Start(FAT_VOLUME* vol, uint32_t directoryCluster, uint8_t* sectorBuffer);
  // At a slot of a directory, as FindInDirectory and the long-name fields describe it.
  KVRET StartAt(FAT_VOLUME* vol, uint32_t directoryCluster, uint32_t atCluster,
                uint32_t atSector, uint32_t atSlot, uint8_t* sectorBuffer);
  void Get(FAT_DIRENTRY* entry) const;
  void Put(const FAT_DIRENTRY& entry);
  // The next slot; `*end` is set (and the cursor stays) when the directory has none.
  KVRET Next(bool* end);
  // Writes the current sector back when a slot of it was changed.
  KVRET Flush();
  FAT_ENTRY_LOCATION Location() const;
  // The file-system sector of the current slot.
  uint32_t SectorNumber() const;
};

// ---- The walk with names -------------------------------------------------------------------

// A walk visitor that knows names: for every entry other than long-name slots, "." and ".."
// it gives the path of the entry's directory ("" for the root, else "\"-separated names from
// the root) and the entry's own name: its long name where one belongs to it, else its short
// name ("NAME.EXT", with the lower-case flags applied).  Text is UTF-16.
class FAT_NAMED_VISITOR : public FAT_WALK_VISITOR {
 public:
  virtual KVRET OnNamedEntry(const FAT_DIR_MARKER& marker, const std::u16string& directory,
                             const std::u16string& name, FAT_DIRENTRY* entry,
                             bool* writeBack) = 0;

  KVRET OnDirectory(const FAT_DIR_MARKER& marker) override;
  KVRET OnEntry(const FAT_DIR_MARKER& marker, FAT_DIRENTRY* entry, bool* writeBack) override;
  KVRET OnDirectoryEnd(const FAT_DIR_MARKER& marker) override;

 private:
  struct Level {
    const FAT_DIR_MARKER* marker;
    std::u16string path;
    FAT_LONG_NAME longName;
  };
  std::vector<Level> levels_;
  std::u16string pending_;     // the path of the subdirectory about to be entered
};

// After a move that could not carry every sector: logs "Lost data: the file \PATH" (or "the
// folder \PATH ...", or the system-area sector) for each file and folder of the volume whose
// chain holds one of the `count` volume-relative 512-byte `sectors`.  The volume's FAT must be
// in memory; the walk reads the directories where the volume now lies.  Each one named becomes
// a text parameter of `report` (may be null; kvLogLostData).
KVRET FatNameLostData(FAT_VOLUME* volume, const uint32_t* sectors, int32_t count, KVERROR* report);

// Walks a cluster chain: frees every cluster from `start` on (until a value that is not a
// cluster, or after as many steps as the volume has clusters).  Returns the clusters freed.
uint32_t FatFreeChain(FAT_VARS* vars, uint32_t start);
