// The HPFS sector cache.
#include "engine/hpfs/hpfs_cache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"

namespace {

// Keeps disk sectors in memory between the format's reads and writes and the log device. A request
// passes through InPieces to ReadPiece or WritePiece, and both let Claim give every sector of the
// piece an entry before data is copied. The entries form a doubly linked list by recency, which
// supplies the ones to reuse. The whole state is the one g_cache, so hpfsCacheOpen must come
// first; without it reads and writes return ERR_NOT_OPEN.
constexpr uint32_t kUnassigned = 0xFFFFFFFF;
constexpr uint8_t kValid = 0x01;
constexpr uint8_t kDirty = 0x02;
constexpr int32_t kNone = -1;

// The links are indices into g_cache.entries, and the same index finds the sector's bytes through
// Data.
struct Entry {
  uint32_t sector = kUnassigned;
  int32_t prev = kNone;
  int32_t next = kNone;
  uint8_t flags = 0;
};

struct Cache {
  KVHANDLE handle = 0;
  std::vector<Entry> entries;
  std::vector<uint8_t> data;   // one sector per entry
  int32_t head = kNone;        // most recently used
  int32_t tail = kNone;
};

Cache g_cache;

uint8_t* Data(int32_t i) { return &g_cache.data[size_t(i) * HPFS_SECTOR_BYTES]; }

void Unlink(int32_t i) {
  Entry& e = g_cache.entries[i];
  if (e.prev != kNone) g_cache.entries[e.prev].next = e.next;
  else g_cache.head = e.next;
  if (e.next != kNone) g_cache.entries[e.next].prev = e.prev;
  else g_cache.tail = e.prev;
  e.prev = e.next = kNone;
}

void PushHead(int32_t i) {
  Entry& e = g_cache.entries[i];
  e.prev = kNone;
  e.next = g_cache.head;
  if (g_cache.head != kNone) g_cache.entries[g_cache.head].prev = i;
  g_cache.head = i;
  if (g_cache.tail == kNone) g_cache.tail = i;
}

// The dirty bit goes only after a successful write, so an entry whose write failed keeps its
// sector and can be tried again.
KVRET WriteBack(int32_t i) {
  Entry& e = g_cache.entries[i];
  if (!(e.flags & kDirty)) return KV_OK;
  KVRET ret = kvLogWrite(g_cache.handle, e.sector, Data(i), 1);
  if (ret == KV_OK) e.flags &= static_cast<uint8_t>(~kDirty);
  return ret;
}

// Also finds an entry that has a sector but no valid data yet, which keeps Claim from giving one
// sector two entries.
int32_t Find(uint32_t sector) {
  for (size_t i = 0; i < g_cache.entries.size(); ++i)
    if (g_cache.entries[i].sector == sector) return static_cast<int32_t>(i);
  return kNone;
}

// The entries of sectors first..first+count-1, assigned from the least recently used ones
// where needed, then each moved to the head in ascending sector order (the range's last
// sector ends up most recently used).
KVRET Claim(uint32_t first, uint32_t count, std::vector<int32_t>* slots) {
  slots->assign(count, kNone);
  for (uint32_t k = 0; k < count; ++k) (*slots)[k] = Find(first + k);
  auto inRange = [&](const Entry& e) { return e.sector >= first && e.sector - first < count; };
  int32_t candidate = g_cache.tail;
  for (uint32_t k = 0; k < count; ++k) {
    if ((*slots)[k] != kNone) continue;
    // Entries already holding a sector of this range are passed over. With 10 to 12 wanted and 12
    // at the tail, reusing that entry for 10 would leave two slots pointing at it.
    while (candidate != kNone && g_cache.entries[candidate].sector != kUnassigned &&
           inRange(g_cache.entries[candidate]))
      candidate = g_cache.entries[candidate].prev;
    if (candidate == kNone) return ERR_INTERNAL;
    KVRET ret = WriteBack(candidate);
    if (ret != KV_OK) return ret;
    Entry& e = g_cache.entries[candidate];
    e.sector = first + k;
    // Not valid yet: if a later step fails, the next read fetches this sector from disk instead of
    // using the evicted one's bytes.
    e.flags = 0;
    (*slots)[k] = candidate;
    candidate = e.prev;
  }
  // Relinking waits until here because the search above follows prev through the unchanged list.
  for (uint32_t k = 0; k < count; ++k) {
    Unlink((*slots)[k]);
    PushHead((*slots)[k]);
  }
  return KV_OK;
}

uint32_t MaxPiece() {
  return std::min<uint32_t>(static_cast<uint32_t>(g_cache.entries.size()), HPFS_CACHE_MAX_PIECE);
}

KVRET ReadPiece(uint32_t first, uint8_t* buffer, uint32_t count) {
  std::vector<int32_t> slots;
  KVRET ret = Claim(first, count, &slots);
  uint32_t k = 0;
  while (ret == KV_OK && k < count) {
    if (g_cache.entries[slots[k]].flags & kValid) {
      std::memcpy(buffer + size_t(k) * HPFS_SECTOR_BYTES, Data(slots[k]), HPFS_SECTOR_BYTES);
      ++k;
      continue;
    }
    // Neighbouring sectors without valid data share one disk read, straight into the caller's
    // buffer, and are then copied to their entries. If only the third of five is cached, that
    // makes two reads of two sectors.
    uint32_t run = 1;
    while (k + run < count && !(g_cache.entries[slots[k + run]].flags & kValid)) ++run;
    uint8_t* at = buffer + size_t(k) * HPFS_SECTOR_BYTES;
    ret = kvLogRead(g_cache.handle, first + k, at, run);
    for (uint32_t j = 0; ret == KV_OK && j < run; ++j) {
      std::memcpy(Data(slots[k + j]), at + size_t(j) * HPFS_SECTOR_BYTES, HPFS_SECTOR_BYTES);
      g_cache.entries[slots[k + j]].flags |= kValid;
    }
    k += run;
  }
  return ret;
}

KVRET WritePiece(uint32_t first, const uint8_t* buffer, uint32_t count) {
  std::vector<int32_t> slots;
  KVRET ret = Claim(first, count, &slots);
  for (uint32_t k = 0; ret == KV_OK && k < count; ++k) {
    // Whole sectors are replaced, so nothing has to be read from disk first.
    std::memcpy(Data(slots[k]), buffer + size_t(k) * HPFS_SECTOR_BYTES, HPFS_SECTOR_BYTES);
    g_cache.entries[slots[k]].flags = kValid | kDirty;
  }
  return ret;
}

// The leading part first (itself in pieces), then the last piece of MaxPiece sectors.
template <class Buffer, class Piece>
KVRET InPieces(uint32_t first, Buffer* buffer, uint32_t count, Piece piece) {
  if (g_cache.entries.empty()) return ERR_NOT_OPEN;
  // A piece never exceeds the number of entries, so Claim can hold it entirely. With a maximum of
  // 50, 120 sectors go as 20, 50 and 50.
  const uint32_t max = MaxPiece();
  if (count > max) {
    const uint32_t lead = count - max;
    KVRET ret = InPieces(first, buffer, lead, piece);
    if (ret != KV_OK) return ret;
    return piece(first + lead, buffer + size_t(lead) * HPFS_SECTOR_BYTES, max);
  }
  return piece(first, buffer, count);
}

}  // namespace

KVRET hpfsCacheOpen(KVHANDLE handle, uint32_t minimumEntries, uint32_t sectorsPerEntry) {
  if (sectorsPerEntry != 1) return ERR_BAD_ARGUMENT;
  // Must precede the new handle, since dirty entries of the earlier cache are written through the
  // stored one.
  hpfsCacheClose();
  g_cache.handle = handle;
  const uint32_t wanted = std::max<uint32_t>(minimumEntries, 1);
  // Rounds up to whole blocks: 50 entries give 56 / 7 = 8 blocks, so 56 entries.
  const uint32_t blocks = (wanted + HPFS_CACHE_BLOCK_ENTRIES - 1) / HPFS_CACHE_BLOCK_ENTRIES;
  const uint32_t count = blocks * HPFS_CACHE_BLOCK_ENTRIES;
  try {
    g_cache.entries.assign(count, Entry{});
    g_cache.data.assign(size_t(count) * HPFS_SECTOR_BYTES, 0);
  } catch (const std::bad_alloc&) {
    hpfsCacheDrop();
    return ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < count; ++i) PushHead(static_cast<int32_t>(i));
  return KV_OK;
}

KVRET hpfsCachedRead(uint32_t first, void* buffer, uint32_t count) {
  return InPieces(first, static_cast<uint8_t*>(buffer), count, ReadPiece);
}

KVRET hpfsCachedWrite(uint32_t first, const void* buffer, uint32_t count) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  // A directory block names its own sector; a mismatch is only reported and the write still goes
  // ahead.
  if (count > 0 && GetLe32(bytes) == HPFS_DIRBLOCK_MAGIC &&
      GetLe32(bytes + offsetof(HPFS_DIRBLOCK_HEADER, self)) != first)
    DPRINTF("Sector %ld is corrupt!\n", static_cast<long>(first));
  return InPieces(first, bytes, count, WritePiece);
}

KVRET hpfsCacheClose() {
  KVRET first = KV_OK;
  // Goes on after a failed write, so one bad sector doesn't keep the others from being written.
  for (int32_t i = g_cache.head; i != kNone; i = g_cache.entries[i].next) {
    KVRET ret = WriteBack(i);
    if (first == KV_OK) first = ret;
  }
  hpfsCacheDrop();
  return first;
}

void hpfsCacheDrop() {
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<Entry>().swap(g_cache.entries);
  std::vector<uint8_t>().swap(g_cache.data);
  g_cache.head = g_cache.tail = kNone;
}

uint32_t hpfsCacheEntries() { return static_cast<uint32_t>(g_cache.entries.size()); }
