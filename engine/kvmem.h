// The engine's memory layer and debug log.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;

// Memory flag word.
constexpr uint32_t MEM_OPENED = 0x01;
constexpr uint32_t MEM_USE_PAGE_FILE = 0x02;   // "UVM"
extern uint32_t kvMemFlags;

KVRET kvGetMemory(int32_t size, void** pointer);
// As kvGetMemory, the block cleared to zero (large blocks come cleared from the system, so that
// their pages are only touched when used).
KVRET kvGetZeroedMemory(int32_t size, void** pointer);
KVRET kvFreeMemory(void** pointer);
template <typename T>
KVRET kvGetMemory(int32_t size, T** pointer) {
  void* raw = nullptr;
  KVRET ret = kvGetMemory(size, &raw);
  *pointer = static_cast<T*>(raw);
  return ret;
}
template <typename T>
KVRET kvGetZeroedMemory(int32_t size, T** pointer) {
  void* raw = nullptr;
  KVRET ret = kvGetZeroedMemory(size, &raw);
  *pointer = static_cast<T*>(raw);
  return ret;
}
template <typename T>
KVRET kvFreeMemory(T** pointer) {
  void* raw = *pointer;
  KVRET ret = kvFreeMemory(&raw);
  *pointer = static_cast<T*>(raw);
  return ret;
}

uint8_t* kvGetSectorBuffer();
void kvFreeSectorBuffer(uint8_t** buffer);

KVRET LibOpenMem();
KVRET LibCloseMem();
uint32_t QueryCorePhys();
uint32_t kvQueryCoreAvail();
uint32_t kvQueryCoreOpt();

// Debug print.
constexpr int KV_DEBUG_LINE_SIZE = 1024;
int DPRINTF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kvEnableDebugMessages(const char* dbgArgument);
void kvDisableDebugMessages();
// The log file's path while one is open, else null.
const char* kvDebugLogPath();
const char* kvDescribePartition(const KVPARTITION* partition);
