// What the extended-attribute and check code of the FAT engine shares between its source files
// (fatea.cpp, fatcheck*.cpp, fatvolcheck.cpp): little-endian reads of sector bytes, an owned
// array of the engine's memory layer, and sector access through a file's cluster chain.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/fat/kvfat.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"   // GetLe16, GetLe32, PutLe16

namespace fatea {

// An array from kvGetMemory, released when it goes.
template <class T>
class Array {
 public:
  Array() = default;
  ~Array() { Free(); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  // count elements, zeroed; ERR_NO_MEMORY (and no array) when that fails or is too large.
  KVRET Allocate(uint64_t count) {
    Free();
    const uint64_t bytes = count * sizeof(T);
    if (bytes == 0) return KV_OK;
    if (bytes > 0x7FFFFFFFu) return ERR_NO_MEMORY;
    if (kvGetMemory(static_cast<int32_t>(bytes), &data_) != KV_OK) {
      data_ = nullptr;
      return ERR_NO_MEMORY;
    }
    std::memset(data_, 0, static_cast<size_t>(bytes));
    count_ = static_cast<uint32_t>(count);
    return KV_OK;
  }
  void Free() {
    kvFreeMemory(&data_);
    data_ = nullptr;
    count_ = 0;
  }
  // Hands the array over to the caller, who frees it with kvFreeMemory.
  T* Release() {
    T* p = data_;
    data_ = nullptr;
    count_ = 0;
    return p;
  }
  T* get() const { return data_; }
  uint32_t count() const { return count_; }
  T& operator[](uint32_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  uint32_t count_ = 0;
};

// Sectors of a file, counted from its start, through its chain (cluster numbers in order).
// ERR_FAT_EA_CHAIN_SHORT when the chain ends first.
KVRET ReadFileSectors(FAT_VOLUME* volume, const uint32_t* chain, uint32_t chainLength,
                      uint32_t firstSector, uint32_t count, uint8_t* buffer);
KVRET WriteFileSectors(FAT_VOLUME* volume, const uint32_t* chain, uint32_t chainLength,
                       uint32_t firstSector, uint32_t count, const uint8_t* buffer);

}  // namespace fatea

// ---- The FAT checker's parts (fatcheck.cpp, fatcheck_walk.cpp) -------------------------------

struct FAT_CHECK;
struct FAT_EA;
struct FAT_CHECK_STATS;
class PROGRESS;

namespace fatcheck {

// Offsets of the BPB fields the checker reads in place in its copy of the boot sector.
constexpr uint32_t BPB_BYTES_PER_SECTOR = 11;
constexpr uint32_t BPB_SECTORS_PER_CLUSTER = 13;
constexpr uint32_t BPB_RESERVED_SECTORS = 14;
constexpr uint32_t BPB_FAT_COUNT = 16;
constexpr uint32_t BPB_ROOT_ENTRIES = 17;
constexpr uint32_t BPB_TOTAL_16 = 19;
constexpr uint32_t BPB_SECTORS_PER_FAT = 22;
constexpr uint32_t BPB_TOTAL_32 = 32;

// The start values of the figures' two progress countdowns (entries between updates).
constexpr int32_t PROGRESS_COUNTDOWN = 5;
constexpr int32_t PROGRESS_COUNTDOWN_LONG = 450;

// Appends the code to the program-wide error list: the code itself with
// FAT_CHECK_STOP_AT_FIRST or once the list holds FAT_CHECK_MAX_ERRORS codes (the check stops),
// else 0.
KVRET FatCheckNoteError(KVRET code, uint32_t flags);
// Logs "\nError %u in: '%.8s.%.3s'%s" for the entry, then FatCheckNoteError.
KVRET FatReportEntryError(KVRET code, const FAT_DIRENTRY& entry, uint32_t flags);

// What one run of the walk works with.
struct Walk {
  KVHANDLE handle;
  FAT_CHECK* check;
  FAT_CHECK_STATS* stats;
  uint32_t flags;
  KVRET (*callback)(uint32_t, FAT_CHECK*, const char*, void*, uint32_t*);
  FAT_EA* entryEas;         // loads each entry's attributes before the callback, or null
  uint32_t mode;            // 0 check, 1 or 2 callback modes
  uint32_t expectedFiles;   // the progress's total
  PROGRESS* progress;
};
// The whole directory tree, depth first from the root.
KVRET FatCheckDirectories(Walk* walk);
// Resets the walk's long-name state (each check starts with none).
void ResetLongNames();

}  // namespace fatcheck
