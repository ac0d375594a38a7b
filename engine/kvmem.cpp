// The engine's memory layer and memory figures.
#include "engine/kvmem.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/memory_status.h"

uint32_t kvMemFlags = 0;

namespace {

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kReservedForSystem = 4 * kMiB;
constexpr uint32_t kMinimumUsable = 2 * kMiB;

// Zeroed blocks of at least this size are mapped from the system: their pages come cleared and
// cost nothing until touched (a heap block would be cleared, and so touched, whole).
constexpr size_t kMappedBlockMin = 64 * 1024;
// Blocks above this size, from the heap or not, are mapped by the C library (its default
// threshold, held fixed).
constexpr int kHeapBlockMax = 128 * 1024;

// Every block handed out and not yet released, with its size when it is mapped (0: from the
// heap).  A pointer that is not here was never ours (or was released already): releasing it is
// logged and refused instead of corrupting the heap.
std::mutex& LiveMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<void*, size_t>& LiveBlocks() {
  static auto* blocks = new std::unordered_map<void*, size_t>();
  return *blocks;
}

// What the engine may take: with the page file, the larger of it and the memory; else the
// memory less what the system keeps, never below a floor.
uint32_t CoreAvail(const platform::MemoryStatus& status) {
  if (kvMemFlags & MEM_USE_PAGE_FILE) {
    return status.availPageFile > status.totalPhys ? status.availPageFile : status.totalPhys;
  }
  if (status.totalPhys > kReservedForSystem &&
      status.totalPhys - kReservedForSystem > kMinimumUsable) {
    return status.totalPhys - kReservedForSystem;
  }
  return kMinimumUsable;
}

// What the engine should take: seven eighths of what is free.
uint32_t CoreOpt(const platform::MemoryStatus& status) {
  return status.availPhys - status.availPhys / 8;
}

}  // namespace

KVRET LibOpenMem() {
  if (kvMemFlags & MEM_OPENED) return KV_OK;
  kvMemFlags |= MEM_OPENED;
  // Large blocks are mapped from the system and go back to it when freed.  The C library
  // would otherwise raise its threshold for that to the largest block freed so far (the FAT
  // limits' probe frees 8 MiB blocks), after which the FAT tables and maps of an operation are
  // carved from the heap and what they leave there, freed, still counts: an operation's peak
  // would grow with every such table the volume's size brings, freed or not.
  mallopt(M_MMAP_THRESHOLD, kHeapBlockMax);
  // The host's figures are read once for the three lines.
  const platform::MemoryStatus status = platform::GlobalMemoryStatus();
  DPRINTF("LibOpenMem: QueryCorePhys    = %lu\n", static_cast<unsigned long>(status.totalPhys));
  DPRINTF("LibOpenMem: kvQueryCoreAvail = %lu\n", static_cast<unsigned long>(CoreAvail(status)));
  DPRINTF("LibOpenMem: kvQueryCoreOpt   = %lu\n", static_cast<unsigned long>(CoreOpt(status)));
  return KV_OK;
}

KVRET LibCloseMem() { return KV_OK; }

namespace {
KVRET GetBlock(int32_t size, bool zeroed, void** pointer) {
  if (pointer == nullptr) return ERR_BAD_ARGUMENT;
  *pointer = nullptr;
  KVRET ret = LibOpenMem();
  if (ret != KV_OK) return ret;
  if (size == 0) {
    DPRINTF("kvGetMemory: size = 0\n");
    return ERR_NO_MEMORY;
  }
  if (size < 0) {
    DPRINTF("kvGetMemory: size = %ld\n", static_cast<long>(size));
    return ERR_NO_MEMORY;
  }
  const size_t bytes = static_cast<size_t>(size);
  size_t mapped = 0;
  void* block = nullptr;
  if (zeroed && bytes >= kMappedBlockMin) {
    block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return ERR_NO_MEMORY;
    mapped = bytes;
  } else {
    block = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block == nullptr) return ERR_NO_MEMORY;
  }
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    LiveBlocks().emplace(block, mapped);
  }
  *pointer = block;
  return KV_OK;
}
}  // namespace

KVRET kvGetMemory(int32_t size, void** pointer) { return GetBlock(size, false, pointer); }

KVRET kvGetZeroedMemory(int32_t size, void** pointer) { return GetBlock(size, true, pointer); }

KVRET kvFreeMemory(void** pointer) {
  if (!(kvMemFlags & MEM_OPENED)) {
    DPRINTF("kvFreeMemory: called before kvGetMemory\n");
    return ERR_BAD_POINTER;
  }
  if (pointer == nullptr || *pointer == nullptr) return KV_OK;
  size_t mapped = 0;
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    auto found = LiveBlocks().find(*pointer);
    if (found == LiveBlocks().end()) {
      DPRINTF("kvFreeMemory error: Bad pointer: 0x%lX\n",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*pointer)));
      return KV_OK;
    }
    mapped = found->second;
    LiveBlocks().erase(found);
  }
  if (mapped != 0)
    munmap(*pointer, mapped);
  else
    std::free(*pointer);
  *pointer = nullptr;
  return KV_OK;
}

uint8_t* kvGetSectorBuffer() {
  uint8_t* buffer = nullptr;
  kvGetMemory(512, &buffer);
  return buffer;
}

void kvFreeSectorBuffer(uint8_t** buffer) { kvFreeMemory(buffer); }

uint32_t QueryCorePhys() { return platform::GlobalMemoryStatus().totalPhys; }

uint32_t kvQueryCoreAvail() {
  if (LibOpenMem() != KV_OK) return 0;
  return CoreAvail(platform::GlobalMemoryStatus());
}

uint32_t kvQueryCoreOpt() { return CoreOpt(platform::GlobalMemoryStatus()); }
