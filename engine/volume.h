// Volumes: the object a file-system engine makes of one mounted partition, the factory that
// picks the engine by file-system class, and the used and free sector counts of a record.
//
// VOLUME_BASE binds itself to one partition record and one partition handle.  Its virtual
// operations are what the file-system-neutral code (moving and copying partitions, bad-sector
// retests, serials, labels, geometry) calls without knowing the file system; the base
// behaviour describes contents the engine cannot interpret: every sector is used and nothing
// else is done.
//
// Attachment: a record points back (KVPARTITION::volume) to the one volume that owns it.  A
// volume made for a record that already has one is not valid: it holds no record and its Open
// answers ERR_VOLUME_IN_USE.  Deleting a volume (or closing it) detaches it.
//
// Volumes are made by kvCreateVolume (or by an engine that knows its file system) and deleted
// by the caller.
#pragma once
#include <cstdint>

#include "engine/enapi.h"
#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"

class BAD_SECT_LIST;
class KVERROR;
class STATE_MAP;

// kvCreateVolume's flags: the file system is not recognised and every sector is carried.
constexpr uint32_t VOLUME_FLAG_UNRECOGNISED = 0x01;

// The GetUsedMap mode with which the base GetUsedMapForTarget asks for the map.
constexpr uint32_t USED_MAP_MODE_TARGET = 3;

// The partition handle of a volume that has none open.
constexpr KVHANDLE VOLUME_NO_HANDLE = 0xFFFFFFFFu;

// The size of the buffer GetVolumeLabel fills: 11 characters and the terminating NUL.
constexpr int VOLUME_LABEL_BUFFER = 12;

class VOLUME_BASE {
 public:
  // Attaches the volume to the record and opens a handle on it (a failing open is not
  // reported here; it shows as ERR_BAD_HANDLE at the first read).  A record that already has
  // a volume, or no record, leaves this one not valid and holding no record.
  explicit VOLUME_BASE(KVPARTITION* partition);
  VOLUME_BASE(const VOLUME_BASE&) = delete;
  VOLUME_BASE& operator=(const VOLUME_BASE&) = delete;

  // Closes the handle, deletes the used map and detaches the volume from its record.
  // Subclasses close their file system (through Close) first.
  virtual ~VOLUME_BASE();
  // Reads the file system's structures; 0 when the volume can be used.
  // Base: ERR_VOLUME_IN_USE when not valid, else 0.
  virtual KVRET Open();
  // Releases the file system's structures and the used map and detaches the volume from its
  // record (the handle stays open).  Base: exactly that; 0.
  virtual KVRET Close();
  // Marks the partition-relative sectors of the list bad so that nothing is stored there.
  virtual KVRET AddBadSectors(BAD_SECT_LIST* sectors);
  // Forgets every bad-sector mark of the file system.
  virtual KVRET ClearBadSectors();
  // A map owned by the volume, one bit per unit of `*unitSectors` sectors counted from the
  // partition start, set for every unit whose contents have to be carried.  `extraUnitCount`
  // may be null.  Base: every unit used, one sector per unit, one unit per sector of the
  // record's saved size (unformatted partitions too: what they hold is not known);
  // ERR_NO_MEMORY (and no map).
  virtual KVRET GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                           uint32_t mode, uint32_t* extraUnitCount);
  // GetUsedMap for carrying the contents into `target`, whose bad sectors (target-relative)
  // are in `targetBad`; adds the volume's own bad sectors inside the target to that list.
  // ERR_BAD_SECTOR_IN_AREA when a bad target sector lies under a used unit that cannot be
  // moved aside.  Base: ERR_BAD_SECTOR_IN_AREA for any listed sector, else GetUsedMap with
  // USED_MAP_MODE_TARGET.  A null list is an empty one.
  virtual KVRET GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad,
                                    KVPARTITION* target, uint32_t* unitSectors,
                                    uint32_t* unitCount);
  // After a move or retest: clears the old marks, makes the absolute sectors of the list
  // partition-relative and adds them.  Base: 0.
  virtual KVRET ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors);
  // Writes the partition's position into the boot sector(s).  Base: the hidden-sectors field
  // of sector 0 := the disk's sectors per track for a logical partition, else the start
  // sector; an extended container is left alone.
  virtual KVRET SetHiddenSectors();
  // Writes the serial (0: a new one is generated) into the boot sector(s) and the record.
  // Base: 0.
  virtual KVRET SetSerialNumber(uint32_t serial);
  // The label as a NUL-terminated string in a VOLUME_LABEL_BUFFER-byte buffer.  Base: "".
  virtual KVRET GetVolumeLabel(char* label);
  // Writes the geometry into the boot sector.  Base: 0.
  virtual KVRET SetGeometry(int16_t heads, int16_t sectorsPerTrack);
  // Appends the file system's bad sectors (partition-relative).  Base: 0.
  virtual KVRET GetBadSectors(BAD_SECT_LIST* sectors);
  // After a move that could not carry every sector: names (kvLogLostData) each file and
  // folder of the volume, read where it lies now, that held one of the `count`
  // partition-relative sectors, and the sectors of the file system's own structures among
  // them.  Each file and folder named becomes a text parameter of `report` (may be null),
  // the error that tells the user of the loss.  Base: nothing is named (contents the engine
  // cannot interpret); 0.
  virtual KVRET NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report);

  // Re-binds the volume to `partition`: closes the open handle, forgets the lock, makes the
  // volume the record's attached one (an old record it was attached to is detached) and opens
  // a new handle; kvLogOpen's code (ERR_BAD_ARGUMENT for a null or invalid record).
  KVRET Attach(KVPARTITION* partition);
  // kvLogLock through the volume's handle; the volume remembers that it holds the lock.
  KVRET Lock();
  // kvLogUnlock (handle, option) when this volume holds the lock, else 0; the lock is
  // forgotten either way.
  KVRET Unlock(uint32_t option);

  KVPARTITION* Partition() const { return partition_; }
  KVHANDLE Handle() const { return handle_; }
  bool IsLocked() const { return locked_ != 0; }
  bool IsValid() const { return valid_ != 0; }
  // The used map the volume owns, or null.
  STATE_MAP* UsedMap() const { return usedMap_; }

 protected:
  // Deletes the owned used map.
  void FreeUsedMap();
  // Clears the record's attached-volume field when it names this volume.
  void Detach();

  KVPARTITION* partition_ = nullptr;
  KVHANDLE handle_ = VOLUME_NO_HANDLE;
  int32_t locked_ = 0;               // 1 while this volume holds the logical-volume lock
  STATE_MAP* usedMap_ = nullptr;     // owned
  int32_t valid_ = 0;                // 1 when the volume attached itself at construction
};

// The volume classes of the file-system engines.  Each engine defines its own and plugs it
// into the factory's table (engine/volume.cpp); until then the factory answers
// ERR_FS_NOT_SUPPORTED for its classes.
class FAT_VOLUME;     // classes 1 and 13
class NTFS_VOLUME;    // class 4
class HPFS_VOLUME;    // class 7
class EXT2_VOLUME;    // class 9
class LSWAP_VOLUME;   // class 12

// The factory: makes the volume of the record's file-system class and opens it.  A class it
// does not know gets a VOLUME_BASE, and VOLUME_FLAG_UNRECOGNISED is set in `*flags` (which may
// be null).  A failing Open deletes the object and returns Open's code; ERR_NO_MEMORY when the
// object cannot be made; ERR_FS_NOT_SUPPORTED for a class whose engine is not built.  `*volume`
// is null on every failure.
KVRET kvCreateVolume(KVPARTITION* partition, uint32_t* flags, VOLUME_BASE** volume);

// kvGetPartitionUsage, which fills the record's usage from its volume, is the API's
// (engine/enapi.h).

// The lines NameLostData logs: "Lost data: the file \PATH", "Lost data: the folder \PATH
// (its entries, and with them everything in it)", and for a sector of the file system's own
// structures "Lost data: sector N of the file system's structures (WHAT)".  `path` is ANSI,
// from the root, with the file system's own separator.  A file or folder also becomes a text
// parameter of `report` (when not null): the path, with the value LOST_DATA_FILE or
// LOST_DATA_FOLDER (engine/kvmove.h; defined with the moves, engine/kvmove_data.cpp).
void kvLogLostData(KVERROR* report, const char* path, bool folder);
void kvLogLostStructure(uint32_t sector, const char* what);

// The sectors an HPFS volume of `totalSectors` keeps in reserve: 1/50 of it, at most 4096.
uint32_t HpfsReservedSectors(uint32_t totalSectors);
