// The volume a conversion rebuilds in place as another file system, as the conversion sees
// it: its first sector, its layout and cluster map, its check, a walk over its entries with
// their extended attributes, and the room it can make.  The source's engine implements it and
// hands one out through its row (FS_CLASS::makeConvertSource); the conversion knows nothing
// else of the volume it converts.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

// The cluster map: one 16-bit value per cluster, the first data cluster numbered 2.  Free,
// taken (kept out of the source's use, or taken by the conversion already), bad, and the end
// of a chain (this value and above); any other value is the next cluster of the chain.
constexpr uint32_t CONVERT_FIRST_CLUSTER = 2;
constexpr uint16_t CONVERT_CLUSTER_FREE = 0;
constexpr uint16_t CONVERT_CLUSTER_TAKEN = 1;
constexpr uint16_t CONVERT_CLUSTER_BAD = 0xFFF7;
constexpr uint16_t CONVERT_CLUSTER_END = 0xFFF8;

// The DOS attribute bits of an entry.
constexpr uint8_t CONVERT_ATTR_READ_ONLY = 0x01;
constexpr uint8_t CONVERT_ATTR_HIDDEN = 0x02;
constexpr uint8_t CONVERT_ATTR_SYSTEM = 0x04;
constexpr uint8_t CONVERT_ATTR_VOLUME = 0x08;
constexpr uint8_t CONVERT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t CONVERT_ATTR_ARCHIVE = 0x20;

// A list of extended attributes, as ReadEas hands it out: entries of flags, name length, a
// 16-bit value length, the name, a zero byte and the value.
constexpr uint8_t EA_LIST_FLAG_NEEDED = 0x80;      // the file needs the attribute
constexpr uint32_t EA_LIST_ENTRY_HEADER = 4;       // flags, name length, value length
constexpr uint32_t EA_LIST_ENTRY_OVERHEAD = EA_LIST_ENTRY_HEADER + 1;   // and the name's zero

// What a check or a walk counted.
struct CONVERT_SOURCE_COUNTS {
  int32_t directories;
  int32_t files;          // not hidden
  int32_t hiddenFiles;
};

// One entry of the walk.
struct CONVERT_ENTRY {
  const char* path;       // the full path from the root, "\DIR\NAME.EXT"
  uint8_t attributes;     // CONVERT_ATTR_*
  uint16_t dosDate;
  uint16_t dosTime;
  uint32_t size;
  uint32_t firstCluster;  // below CONVERT_FIRST_CLUSTER: none
  bool hasEas;            // the entry refers to extended attributes (ReadEas gives them)
  bool sourceOwn;         // a structure of the source's own (its EA file): it becomes nothing
};

// The walk's callback; a nonzero result stops the walk and is its result.
using CONVERT_ENTRY_CALLBACK = KVRET (*)(const CONVERT_ENTRY& entry);

class CONVERT_SOURCE {
 public:
  CONVERT_SOURCE() = default;
  CONVERT_SOURCE(const CONVERT_SOURCE&) = delete;
  CONVERT_SOURCE& operator=(const CONVERT_SOURCE&) = delete;
  virtual ~CONVERT_SOURCE() = default;

  // Whether the volume holds a compressed volume file (which a conversion would lose).
  virtual KVRET HoldsCompressedVolume(uint32_t* found) = 0;
  // The check the conversion starts from: 0 only for a sound volume the source can walk (any
  // other: the check's finding, ERR_FS_NOT_SUPPORTED); it reads the layout and the map.
  virtual KVRET Check(CONVERT_SOURCE_COUNTS* counts) = 0;

  // The layout, once Check read it.  The first sector (512 bytes).
  virtual const uint8_t* BootSector() const = 0;
  virtual uint32_t FirstRootSector() const = 0;
  virtual uint32_t FirstDataSector() const = 0;
  virtual uint32_t SectorsPerCluster() const = 0;
  virtual uint32_t HighestCluster() const = 0;
  // The cluster map, HighestCluster() + 1 values the conversion marks as it takes clusters;
  // null when it could not be read again after Vacate.
  virtual uint16_t* Map() = 0;

  // Empties the clusters [first, last]: their data moves to the lowest free clusters, and the
  // map is read again.  ERR_FAT_NO_FREE_CLUSTER when there is no room, or the move's code.
  virtual KVRET Vacate(uint32_t first, uint32_t last) = 0;

  // Readies the extended attributes for the walk; CloseEas gives back what it took.
  virtual KVRET OpenEas() = 0;
  virtual void CloseEas() = 0;
  // Every entry of the tree to `callback`, each directory before what it holds.
  virtual KVRET Walk(CONVERT_ENTRY_CALLBACK callback, CONVERT_SOURCE_COUNTS* counts) = 0;
  // The extended attributes of the entry the walk is at: the list and its bytes (null and 0
  // when it has none).  ERR_FAT_EA_CORRUPT for a list that does not fit its record.
  virtual KVRET ReadEas(const uint8_t** list, uint32_t* bytes) = 0;
};
