// The write-back sector cache of the HPFS format: single sectors, least recently used
// replaced, written back when evicted and at the close.  One cache exists at a time.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

// Entries come in blocks of this many.
constexpr uint32_t HPFS_CACHE_BLOCK_ENTRIES = 7;
// A read or write is served in pieces of at most this many sectors.
constexpr uint32_t HPFS_CACHE_MAX_PIECE = 50;
// What the format asks for.
constexpr uint32_t HPFS_CACHE_FORMAT_ENTRIES = 50;

// Remembers the handle, closes an existing cache and adds blocks until `minimumEntries` (at
// least 1) is reached.  Only one sector per entry is supported.
KVRET hpfsCacheOpen(KVHANDLE handle, uint32_t minimumEntries, uint32_t sectorsPerEntry);
KVRET hpfsCachedRead(uint32_t first, void* buffer, uint32_t count);
KVRET hpfsCachedWrite(uint32_t first, const void* buffer, uint32_t count);
// Writes every dirty entry and frees the cache; the first write error.
KVRET hpfsCacheClose();
// Frees the cache without writing anything (after a failed operation).
void hpfsCacheDrop();
// The number of entries of the open cache (0 when none is open).
uint32_t hpfsCacheEntries();
