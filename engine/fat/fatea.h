// The OS/2 extended-attribute file of a FAT volume, "EA DATA. SF" in the root: its records,
// the open file with its header and index (FAT_EA_FILE), the check of the whole file, its
// padding before the cluster size grows and its compaction after the cluster size changed,
// and FAT_EA, the reader of one file's attributes for a conversion of the volume.
//
// The file, in units of the volume's clusters:
//   - the header sector: "ED" at 0; at byte 32 a table of 240 u16: entry 0 is N, the clusters
//     taken by the header and the index together, and entry b is the base cluster offset of
//     index block b; bases never decrease.  Entry 239, the header's last word (byte 510), is
//     also where the last record's allocation ends;
//   - the index: the rest of the first N clusters, blocks of 128 u16 slots; slot h (h is the EA
//     handle a directory entry keeps in its word at 0x14) is the cluster offset of that file's
//     record relative to its block's base, 0xFFFF for a free slot.  In each block the first
//     slot is 0 or 0xFFFF and the used slots never decrease;
//   - a record at cluster offset base + slot: "EA" at 0, a u32 at 26 holding the list size
//     plus 4 (the record takes that many bytes plus 26), the list from byte 30.  A list entry
//     is flags (0x80: the attribute is needed), name length, u16 value length, the name, a
//     zero byte and the value: name length + value length + 5 bytes.
//
#pragma once
#include <cstdint>

#include "engine/convert_source.h"
#include "engine/fat/kvfat.h"
#include "engine/kvcodes.h"

struct FAT_FILE;
struct KVPARTITION;

// ---- Codes ---------------------------------------------------------------------------------

constexpr KVRET ERR_FAT_EA_CHAIN_SHORT = 2004;     // the file's chain ends before its index
constexpr KVRET ERR_FAT_EA_TOO_LARGE = 2016;       // a record larger than the buffer
constexpr KVRET ERR_FAT_EA_BEYOND_INDEX = 2017;    // a handle beyond the index: no EAs
constexpr KVRET ERR_FAT_EA_FREE_HANDLE = 2018;     // a free handle: no EAs
// An offset that no longer fits a u16 slot after the cluster size shrinks.
constexpr KVRET ERR_FAT_EA_OFFSET_RANGE = 2014;

// ---- The file on disk ----------------------------------------------------------------------

constexpr char FAT_EA_FILE_PATH[] = "\\EA DATA. SF";
constexpr char FAT_EA_FILE_NAME83[] = "EA DATA  SF";   // the 11 bytes of its directory entry
constexpr uint32_t FAT_EA_HEADER_SIZE = 512;
constexpr uint8_t FAT_EA_HEADER_SIGNATURE[2] = {'E', 'D'};
constexpr uint32_t FAT_EA_BASE_TABLE_OFFSET = 32;
constexpr uint32_t FAT_EA_BASE_TABLE_ENTRIES = 240;
constexpr uint32_t FAT_EA_END_ENTRY = FAT_EA_BASE_TABLE_ENTRIES - 1;   // byte 510
constexpr uint32_t FAT_EA_SLOTS_PER_BLOCK = 128;
constexpr uint32_t FAT_EA_MAX_BLOCKS = 256;
constexpr uint16_t FAT_EA_UNUSED = 0xFFFF;

constexpr uint8_t FAT_EA_RECORD_SIGNATURE[2] = {'E', 'A'};
constexpr uint32_t FAT_EA_RECORD_LIST_SIZE_OFFSET = 26;   // u32: list size + 4
constexpr uint32_t FAT_EA_RECORD_LIST_OFFSET = 30;
constexpr uint32_t FAT_EA_LIST_SIZE_FIELD = 4;            // the size field counts itself

// The list is the one a conversion takes (engine/convert_source.h).
constexpr uint8_t FAT_EA_FLAG_NEEDED = EA_LIST_FLAG_NEEDED;
constexpr uint32_t FAT_EA_ENTRY_HEADER = EA_LIST_ENTRY_HEADER;
constexpr uint32_t FAT_EA_ENTRY_OVERHEAD = EA_LIST_ENTRY_OVERHEAD;

// Value types (the first u16 of a value).
constexpr uint16_t FAT_EAT_BINARY = 0xFFFE;
constexpr uint16_t FAT_EAT_ASCII = 0xFFFD;
constexpr uint16_t FAT_EAT_BITMAP = 0xFFFB;
constexpr uint16_t FAT_EAT_METAFILE = 0xFFFA;
constexpr uint16_t FAT_EAT_ICON = 0xFFF9;
constexpr uint16_t FAT_EAT_ASN1 = 0xFFEE;
constexpr uint16_t FAT_EAT_MVMT = 0xFFDF;   // code page, count, then count typed values
constexpr uint16_t FAT_EAT_MVST = 0xFFDE;   // code page, count, type, then count items
constexpr uint16_t FAT_EAT_TYPE_BIT = 0x8000;
constexpr uint32_t FAT_EA_MAX_NESTING = 20;

// The buffer one file's attributes are read into.
constexpr uint32_t FAT_EA_BUFFER_SIZE = 65536;

// The handles the index of a file of N clusters (sectors per cluster s) holds.
inline uint32_t FatEaIndexSlots(uint32_t headerClusters, uint32_t sectorsPerCluster,
                                uint32_t bytesPerSector) {
  const uint64_t sectors = uint64_t{headerClusters} * sectorsPerCluster;
  if (sectors == 0) return 0;
  const uint64_t slots = (sectors - 1) * bytesPerSector / sizeof(uint16_t);
  const uint64_t limit = uint64_t{FAT_EA_MAX_BLOCKS} * FAT_EA_SLOTS_PER_BLOCK;
  return static_cast<uint32_t>(slots < limit ? slots : limit);
}

// ---- The open file -------------------------------------------------------------------------

// "EA DATA. SF" of one open FAT volume: its entry, its chain, its header and its index.
// Records are read cluster by cluster through the chain, never past it.  The object is closed
// (or destroyed) before its volume.
class FAT_EA_FILE {
 public:
  FAT_EA_FILE() = default;
  ~FAT_EA_FILE() { Close(); }
  FAT_EA_FILE(const FAT_EA_FILE&) = delete;
  FAT_EA_FILE& operator=(const FAT_EA_FILE&) = delete;

  // Opens the file at `path` (null: the root's "EA DATA. SF"; mask 0), records its size in
  // the volume's counters, reads the header sector and the index (the sectors after the
  // header up to the end of the first N clusters).  ERR_FAT_NOT_FOUND (504) when absent,
  // ERR_FAT_EA_CHAIN_SHORT when the chain ends before the index does, ERR_NO_MEMORY.
  KVRET Open(FAT_VOLUME* volume, const char* path = nullptr);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  // The record offset of a handle: ERR_FAT_EA_BEYOND_INDEX past the index (or past the base
  // table), ERR_FAT_EA_FREE_HANDLE when its slot or its block's base is free.
  KVRET IndexLookup(uint32_t handle, uint32_t* offset) const;
  // Reads the record of a handle into `buffer`: one cluster, then the rest of a longer record.
  // ERR_FAT_EA_TOO_LARGE when the record does not fit `size`; the lookup's codes.
  KVRET ReadEa(uint32_t handle, uint8_t* buffer, uint32_t size);
  // The record offset of a slot: its block's base + its value (FAT_EA_UNUSED stays).
  uint32_t Offset(uint32_t slot) const;
  // The clusters a used slot owns: up to the next used slot, the last one up to End().  0 when
  // that end lies before the slot's offset.
  uint32_t Allocation(uint32_t slot) const;

  uint32_t HeaderClusters() const { return Base(0); }
  // Where the last record's allocation ends: the header's end word, or the chain's end when
  // that word is unused.
  uint32_t End() const {
    const uint32_t end = Base(FAT_EA_END_ENTRY);
    return end != FAT_EA_UNUSED ? end : chainLength_;
  }
  uint32_t Base(uint32_t block) const;
  uint16_t Slot(uint32_t handle) const { return handle < slots_ ? index_[handle] : FAT_EA_UNUSED; }
  uint32_t Slots() const { return slots_; }
  const uint8_t* Header() const { return header_; }
  uint32_t ChainLength() const { return chainLength_; }
  uint32_t ChainCluster(uint32_t at) const { return at < chainLength_ ? chain_[at] : 0; }
  FAT_FILE* File() const { return file_; }
  FAT_VOLUME* Volume() const { return volume_; }

 private:
  friend class FatEaEditor;
  KVRET LoadChain();
  KVRET ReadClusters(uint32_t at, uint32_t count, uint8_t* buffer);

  FAT_VOLUME* volume_ = nullptr;
  FAT_FILE* file_ = nullptr;             // owned (the volume's CloseFile)
  uint8_t header_[FAT_EA_HEADER_SIZE] = {};
  uint16_t* index_ = nullptr;            // slots_ entries, owned
  uint32_t slots_ = 0;
  uint32_t* chain_ = nullptr;            // the file's clusters in order, owned
  uint32_t chainLength_ = 0;
};

// ---- Check, padding, compaction ------------------------------------------------------------

// Checks the whole EA file of an open volume: the header, the index, then every record in
// handle order with its list and values.  0 (also when there is no EA file) or
// ERR_FAT_EA_CORRUPT with the finding logged; a disk error, ERR_NO_MEMORY or 7 (cancelled).
KVRET CheckEaFile(FAT_VOLUME* volume);
// The same on a partition: its attached FAT volume when it has one with its FAT in memory,
// else a temporary volume opened for the check.
KVRET FatCheckEaFileOfPartition(KVPARTITION* partition);
// Checks one value of `size` bytes at nesting level `level`; 0 or ERR_FAT_EA_CORRUPT.
KVRET CheckEaValue(const uint8_t* value, uint32_t size, uint32_t level);

// FAT_VOLUME::PadEaFileForClusterSize (path: the EA file's; null, the usual one).
// Before the cluster size changes from the volume's to `newSectorsPerCluster`: growing by r
// pads the header-and-index part and every record's allocation to whole multiples of r old
// clusters (inserted clusters) and divides the offsets by r; shrinking by s multiplies them.
// Header, index, FAT, size and entry are written.  ERR_FAT_EA_CHAIN_SHORT,
// ERR_FAT_EA_OFFSET_RANGE, ERR_FAT_NO_FREE_CLUSTER, ERR_FAT_EA_CORRUPT (offsets that do not
// fit the chain), ERR_BAD_ARGUMENT for sizes that are not a power-of-two ratio.
// FAT_VOLUME::CompactEaFile.  After the cluster size changed: every record's allocation is cut to
// what its list needs; the surplus clusters are freed and later offsets move down.  Header, index,
// FAT, size and entry are written.

// ---- FAT_EA: one file's attributes for the conversion ---------------------------------------

struct FAT_EA {
  FAT_EA() = default;
  ~FAT_EA();
  FAT_EA(const FAT_EA&) = delete;
  FAT_EA& operator=(const FAT_EA&) = delete;

  // Drops a previous state, makes a FAT volume on the record, allocates the buffer and opens
  // the volume.  ERR_NO_MEMORY, or the open's code.
  KVRET Open(KVPARTITION* partition);
  // Destroys the volume and frees the buffers.
  void Close();
  // Loads the attributes of `handle` (0: none).  A free handle or one beyond the index, and a
  // volume without an EA file, carry none (0).  Other read errors are returned.
  KVRET LoadEas(uint32_t handle);
  // Writes an empty name.
  KVRET GetLongName(char* name);
  // The loaded list (after the record's header) and its bytes; null and 0 when nothing is
  // loaded.  ERR_BAD_ARGUMENT for a null output, ERR_FAT_EA_CORRUPT when the record's size
  // field does not fit the buffer.
  KVRET LoadedList(const uint8_t** list, uint32_t* bytes) const;

  bool Loaded() const { return loaded_ != 0; }
  const uint8_t* Buffer() const { return buffer_; }
  FAT_VOLUME* Volume() const { return volume_; }

 private:
  FAT_VOLUME* volume_ = nullptr;        // owned
  FAT_EA_FILE* file_ = nullptr;         // owned; null while the volume has no EA file
  uint8_t* auxiliary_ = nullptr;        // owned
  uint8_t* buffer_ = nullptr;           // FAT_EA_BUFFER_SIZE bytes, owned
  uint32_t loaded_ = 0;
  uint32_t noEaFile_ = 0;               // the volume has no EA file (or it cannot be opened)
};
