// The engine's memory layer and memory figures.
#include "engine/kvmem.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "platform/memory_status.h"

uint32_t kvMemFlags = 0;

namespace {

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kReservedForSystem = 4 * kMiB;
constexpr uint32_t kMinimumUsable = 2 * kMiB;

// Every block handed out and not yet released.  A pointer that is not here was never ours
// (or was released already): releasing it is logged and refused instead of corrupting the heap.
std::mutex& LiveMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_set<void*>& LiveBlocks() {
  static auto* blocks = new std::unordered_set<void*>();
  return *blocks;
}

}  // namespace

KVRET LibOpenMem() {
  if (kvMemFlags & MEM_OPENED) return KV_OK;
  kvMemFlags |= MEM_OPENED;
  DPRINTF("LibOpenMem: QueryCorePhys    = %lu\n", static_cast<unsigned long>(QueryCorePhys()));
  DPRINTF("LibOpenMem: kvQueryCoreAvail = %lu\n",
          static_cast<unsigned long>(kvQueryCoreAvail()));
  DPRINTF("LibOpenMem: kvQueryCoreOpt   = %lu\n", static_cast<unsigned long>(kvQueryCoreOpt()));
  return KV_OK;
}

KVRET LibCloseMem() { return KV_OK; }

KVRET kvGetMemory(int32_t size, void** pointer) {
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
  void* block = std::malloc(static_cast<size_t>(size));
  if (block == nullptr) return ERR_NO_MEMORY;
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    LiveBlocks().insert(block);
  }
  *pointer = block;
  return KV_OK;
}

KVRET kvFreeMemory(void** pointer) {
  if (!(kvMemFlags & MEM_OPENED)) {
    DPRINTF("kvFreeMemory: called before kvGetMemory\n");
    return ERR_BAD_POINTER;
  }
  if (pointer == nullptr || *pointer == nullptr) return KV_OK;
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    if (LiveBlocks().erase(*pointer) == 0) {
      DPRINTF("kvFreeMemory error: Bad pointer: 0x%lX\n",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*pointer)));
      return KV_OK;
    }
  }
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
  platform::MemoryStatus status = platform::GlobalMemoryStatus();
  if (kvMemFlags & MEM_USE_PAGE_FILE) {
    return status.availPageFile > status.totalPhys ? status.availPageFile : status.totalPhys;
  }
  if (status.totalPhys > kReservedForSystem &&
      status.totalPhys - kReservedForSystem > kMinimumUsable) {
    return status.totalPhys - kReservedForSystem;
  }
  return kMinimumUsable;
}

uint32_t kvQueryCoreOpt() {
  uint32_t available = platform::GlobalMemoryStatus().availPhys;
  return available - available / 8;
}
