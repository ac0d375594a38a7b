// What the file and directory code of the FAT engine shares between its source files
// (fatdir.cpp, fatfile.cpp, fatentry.cpp): owned buffers, path splitting, the sector of an
// entry, free slots and the long names that go with an entry.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/fat/fatfile.h"
#include "engine/kvmem.h"

namespace fatfile {

// A buffer of the engine's memory layer, released when it goes.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { kvFreeMemory(&data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // ERR_NO_MEMORY; the bytes are zeroed.
  KVRET Allocate(uint32_t bytes) {
    kvFreeMemory(&data_);
    KVRET ret = kvGetMemory(static_cast<int32_t>(bytes), &data_);
    if (ret == KV_OK) std::memset(data_, 0, bytes);
    return ret;
  }
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

// Whether the volume has its description and FAT in memory.
inline bool Loaded(const FAT_VOLUME* volume) {
  const FAT_VARS* vars = volume->Vars();
  return vars != nullptr && vars->entries != nullptr && vars->bytesPerSector != 0 &&
         volume->ClusterBuffer() != nullptr;
}

// A path split at its last "\": the directory part (the drive part kept, may be empty) and
// the last component.  `directoryEnd` indexes the end of the directory part in the path.
struct SplitPath {
  const char* last;            // the last component (up to the end)
  uint32_t directoryEnd;       // path[0 .. directoryEnd) is the directory part
};
SplitPath SplitAtLastComponent(const char* path);

// The directory a path names (mask FAT_ATTR_DIRECTORY for every component): its first
// cluster, the root's for an empty path, "\" or a drive part alone.  A directory entry that
// names cluster 0 (".." next to the root) is the root.
KVRET ResolveDirectory(FAT_VOLUME* volume, const char* path, uint32_t length,
                       uint8_t* sectorBuffer, uint32_t* directoryCluster);

// The file-system sector that holds the entry at `location`; false when the location does
// not lie in the fixed root or a cluster of the volume.
bool LocationSector(const FAT_VARS& vars, uint32_t cluster, uint32_t sector, uint32_t slot,
                    uint32_t* sectorNumber);

// Writes the 32 bytes of `entry` into the slot at the location (read, patch, write).
KVRET WriteEntryAt(FAT_VOLUME* volume, const FAT_ENTRY_LOCATION& location,
                   const FAT_DIRENTRY& entry);

// Marks the long-name slots of the location deleted (nothing when it has none).
KVRET DeleteLongName(FAT_VOLUME* volume, const FAT_ENTRY_LOCATION& location);

// Takes a free slot of a directory for `entry` and writes it there: the first slot whose
// first byte is 0 or 0xE5; a full fixed root gives ERR_FAT_ROOT_FULL, a full directory chain
// gets one more cluster, written zero, whose first slot is taken (ERR_FAT_NO_FREE_CLUSTER);
// a chain that loops or ends without an end value gives ERR_CROSS_LINKED.
// The FAT in memory changes; the caller writes it.
KVRET PlaceEntry(FAT_VOLUME* volume, uint32_t directoryCluster, const FAT_DIRENTRY& entry,
                 FAT_ENTRY_LOCATION* location);

// The attribute mask that finds an entry of this attribute among its neighbours: a label
// entry by the label bit, anything else by mask 0 (which never finds the label).
inline uint8_t ExistenceMask(uint8_t attribute) {
  return (attribute & FAT_ATTR_VOLUME) ? FAT_ATTR_VOLUME : 0;
}

// Reads the first sector of a directory cluster to find its ".." entry; ERR_FAT_NOT_FOUND
// when the directory does not start with "." and "..".
KVRET ReadParentEntry(FAT_VOLUME* volume, uint32_t directoryCluster, uint8_t* sectorBuffer,
                      FAT_DIRENTRY* dotDot);

}  // namespace fatfile
