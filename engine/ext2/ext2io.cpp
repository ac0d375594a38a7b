// The "Kv I/O Manager": libext2fs block I/O over an EXT2_VOLUME's partition handle.
#include "engine/ext2/ext2io.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <vector>

#include "engine/volume.h"
#include "engine/kvlib2.h"

namespace {

// The block size a channel starts with (the library sets its own before reading).
constexpr int kInitialBlockSize = 1024;

// Held writes: whole sectors the library wrote, kept in memory until the next barrier.
// Writes of at least this many bytes go to the disk at once.
constexpr size_t kHeldWriteBelow = 256 * 1024;
// Held writes are written out when they come to this many bytes...
constexpr size_t kHeldBytesLimit = 4 * 1024 * 1024;
// ...in requests of neighbouring sectors of at most this many bytes.
constexpr size_t kHeldRequestBytes = 1024 * 1024;

struct HeldWrites {
  std::map<unsigned long long, std::vector<unsigned char>> runs;   // first sector -> bytes
  size_t bytes = 0;
  bool barrierOwed = false;   // a barrier goes before the next write that reaches the disk
};

// The sectors an undo keeps: their contents before their first write.
struct UndoLog {
  Ext2UndoFilter keep;
  void* context;
  std::map<unsigned long long, std::vector<unsigned char>> sectors;
};

struct KvIoPrivate {
  errcode_t magic;               // EXT2_ET_MAGIC_UNIX_IO_CHANNEL
  VOLUME_BASE* volume;
  unsigned char* cache;          // one block of channel->block_size bytes
  unsigned long long cachedBlock;
  bool cacheValid;
  UndoLog* undo;                 // null when writes are not kept
  HeldWrites* held;              // null when writes go to the disk at once
};

VOLUME_BASE* gServedVolume = nullptr;

KvIoPrivate* PrivateOf(io_channel channel) {
  if (channel == nullptr || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) return nullptr;
  auto* p = static_cast<KvIoPrivate*>(channel->private_data);
  return p != nullptr && p->magic == EXT2_ET_MAGIC_UNIX_IO_CHANNEL ? p : nullptr;
}

// Reads the sectors of [first, first + count) that the undo keeps and has not kept yet, each
// run of neighbouring ones in one read.
errcode_t KeepBeforeWrite(const KvIoPrivate& p, uint32_t first, uint32_t count) {
  UndoLog& undo = *p.undo;
  const auto wanted = [&](uint32_t i) {
    const unsigned long long sector = uint64_t{first} + i;
    return undo.sectors.count(sector) == 0 && undo.keep(undo.context, sector);
  };
  std::vector<unsigned char> run;
  for (uint32_t i = 0; i < count;) {
    if (!wanted(i)) {
      ++i;
      continue;
    }
    uint32_t end = i + 1;
    while (end < count && wanted(end)) ++end;
    run.resize(size_t{end - i} * KV_SECTOR_SIZE);
    errcode_t err = kvLogRead(p.volume->Handle(), first + i, run.data(), end - i);
    if (err != 0) return err;
    for (uint32_t k = i; k < end; ++k) {
      const auto at = run.begin() + static_cast<std::ptrdiff_t>(k - i) * KV_SECTOR_SIZE;
      undo.sectors.emplace(uint64_t{first} + k, std::vector<unsigned char>(at, at + KV_SECTOR_SIZE));
    }
    i = end;
  }
  return 0;
}

// The held writes that overlap [first, first + count): fn(run's first sector, its bytes).
template <typename Fn>
void ForHeldOverlapping(HeldWrites& held, unsigned long long first, unsigned long long count,
                        Fn fn) {
  auto it = held.runs.upper_bound(first);
  if (it != held.runs.begin()) --it;
  for (; it != held.runs.end() && it->first < first + count;) {
    auto next = std::next(it);
    if (it->first + it->second.size() / KV_SECTOR_SIZE > first) fn(it);
    it = next;
  }
}

// Lays the held writes over `count` sectors read from `first`.
void OverlayHeld(HeldWrites& held, unsigned long long first, unsigned long long count,
                 unsigned char* data) {
  ForHeldOverlapping(held, first, count, [&](auto it) {
    const unsigned long long from = std::max(first, it->first);
    const unsigned long long to =
        std::min(first + count, it->first + it->second.size() / KV_SECTOR_SIZE);
    std::memcpy(data + (from - first) * KV_SECTOR_SIZE,
                it->second.data() + (from - it->first) * KV_SECTOR_SIZE,
                (to - from) * KV_SECTOR_SIZE);
  });
}

// A write of [first, first + count) that goes to the disk at once makes what is held of those
// sectors old: a held run inside it is dropped, one that overlaps it takes its bytes.
void SupersedeHeld(HeldWrites& held, unsigned long long first, unsigned long long count,
                   const unsigned char* data) {
  ForHeldOverlapping(held, first, count, [&](auto it) {
    const unsigned long long end = it->first + it->second.size() / KV_SECTOR_SIZE;
    if (it->first >= first && end <= first + count) {
      held.bytes -= it->second.size();
      held.runs.erase(it);
      return;
    }
    const unsigned long long from = std::max(first, it->first);
    const unsigned long long to = std::min(first + count, end);
    std::memcpy(it->second.data() + (from - it->first) * KV_SECTOR_SIZE,
                data + (from - first) * KV_SECTOR_SIZE, (to - from) * KV_SECTOR_SIZE);
  });
}

// The barrier owed to the writes before, ahead of a write.
errcode_t PayBarrier(const KvIoPrivate& p) {
  if (p.held == nullptr || !p.held->barrierOwed) return 0;
  const errcode_t err = kvLogFlush(p.volume->Handle());
  if (err == 0) p.held->barrierOwed = false;
  return err;
}

// Writes everything held, in increasing order, neighbouring runs in one request.
errcode_t WriteOutHeld(const KvIoPrivate& p) {
  HeldWrites* held = p.held;
  if (held == nullptr || held->runs.empty()) return 0;
  const errcode_t barrier = PayBarrier(p);
  if (barrier != 0) return barrier;
  std::vector<unsigned char> request;
  errcode_t first = 0;
  auto it = held->runs.begin();
  while (it != held->runs.end()) {
    const unsigned long long start = it->first;
    request.clear();
    while (it != held->runs.end() && it->first == start + request.size() / KV_SECTOR_SIZE &&
           (request.empty() || request.size() + it->second.size() <= kHeldRequestBytes)) {
      request.insert(request.end(), it->second.begin(), it->second.end());
      ++it;
    }
    const errcode_t err = kvLogWrite(p.volume->Handle(), static_cast<uint32_t>(start),
                                     request.data(),
                                     static_cast<uint32_t>(request.size() / KV_SECTOR_SIZE));
    if (err != 0 && first == 0) first = err;
  }
  held->runs.clear();
  held->bytes = 0;
  return first;
}

// `sectors` sectors from `sector` of the volume's partition.  While writes are held, a read
// sees them and a write shorter than kHeldWriteBelow is held.
errcode_t TransferSectors(const KvIoPrivate& p, unsigned long long sector, uint64_t sectors,
                          void* buffer, bool write) {
  if (sectors == 0) return 0;
  if (sector > UINT32_MAX || sectors > UINT32_MAX - sector) return EXT2_ET_INVALID_ARGUMENT;
  const auto first = static_cast<uint32_t>(sector);
  const auto count = static_cast<uint32_t>(sectors);
  const KVHANDLE handle = p.volume->Handle();
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (!write) {
    errcode_t err = kvLogRead(handle, first, buffer, count);
    if (err == 0 && p.held != nullptr) OverlayHeld(*p.held, first, count, bytes);
    return err;
  }
  if (p.undo != nullptr) {
    errcode_t err = KeepBeforeWrite(p, first, count);
    if (err != 0) return err;
  }
  const size_t size = size_t{count} * KV_SECTOR_SIZE;
  if (p.held == nullptr) return kvLogWrite(handle, first, buffer, count);
  if (size >= kHeldWriteBelow) {
    SupersedeHeld(*p.held, first, count, bytes);
    const errcode_t barrier = PayBarrier(p);
    return barrier != 0 ? barrier : kvLogWrite(handle, first, buffer, count);
  }
  // Held, as one run with the held runs it overlaps.
  HeldWrites& held = *p.held;
  unsigned long long low = first, high = uint64_t{first} + count;
  ForHeldOverlapping(held, first, count, [&](auto it) {
    low = std::min(low, it->first);
    high = std::max<unsigned long long>(high, it->first + it->second.size() / KV_SECTOR_SIZE);
  });
  std::vector<unsigned char> run((high - low) * KV_SECTOR_SIZE);
  ForHeldOverlapping(held, first, count, [&](auto it) {
    std::memcpy(run.data() + (it->first - low) * KV_SECTOR_SIZE, it->second.data(),
                it->second.size());
    held.bytes -= it->second.size();
    held.runs.erase(it);
  });
  std::memcpy(run.data() + (first - low) * KV_SECTOR_SIZE, bytes, size);
  held.bytes += run.size();
  held.runs.emplace(low, std::move(run));
  return held.bytes >= kHeldBytesLimit ? WriteOutHeld(p) : 0;
}

uint32_t SectorsPerBlock(io_channel channel) {
  return static_cast<uint32_t>(channel->block_size) / KV_SECTOR_SIZE;
}

// `count` whole blocks from `block`.
errcode_t TransferBlocks(io_channel channel, const KvIoPrivate& p, unsigned long long block,
                         uint64_t count, void* buffer, bool write) {
  const uint32_t perBlock = SectorsPerBlock(channel);
  if (block > UINT32_MAX || count > UINT32_MAX) return EXT2_ET_INVALID_ARGUMENT;
  return TransferSectors(p, block * perBlock, count * perBlock, buffer, write);
}

errcode_t FillCache(io_channel channel, KvIoPrivate* p, unsigned long long block) {
  p->cacheValid = false;
  errcode_t err = TransferBlocks(channel, *p, block, 1, p->cache, false);
  if (err != 0) return err;
  p->cachedBlock = block;
  p->cacheValid = true;
  return 0;
}

errcode_t ReadFailed(io_channel channel, unsigned long long block, int count, void* data,
                     size_t bytes, errcode_t err) {
  std::memset(data, 0, bytes);
  if (channel->read_error != nullptr)
    return channel->read_error(channel, static_cast<unsigned long>(block), count, data, bytes, 0,
                               err);
  return err;
}

errcode_t WriteFailed(io_channel channel, unsigned long long block, int count, const void* data,
                      size_t bytes, errcode_t err) {
  if (channel->write_error != nullptr)
    return channel->write_error(channel, static_cast<unsigned long>(block), count, data, bytes,
                                0, err);
  return err;
}

errcode_t KvRead64(io_channel channel, unsigned long long block, int count, void* data) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  const size_t blockSize = static_cast<size_t>(channel->block_size);
  if (count < 0) {
    const size_t bytes = static_cast<size_t>(-static_cast<long long>(count));
    if (bytes > blockSize) return EXT2_ET_INVALID_ARGUMENT;
    errcode_t err = FillCache(channel, p, block);
    if (err != 0) return ReadFailed(channel, block, count, data, bytes, err);
    std::memcpy(data, p->cache, bytes);
    return 0;
  }
  if (count == 1) {
    if (!p->cacheValid || p->cachedBlock != block) {
      errcode_t err = FillCache(channel, p, block);
      if (err != 0) return ReadFailed(channel, block, count, data, blockSize, err);
    }
    std::memcpy(data, p->cache, blockSize);
    return 0;
  }
  const size_t bytes = static_cast<size_t>(count) * blockSize;
  errcode_t err = TransferBlocks(channel, *p, block, static_cast<uint64_t>(count), data, false);
  if (err != 0) return ReadFailed(channel, block, count, data, bytes, err);
  return 0;
}

// A write of the first `bytes` bytes of one block; a last partial sector is read first and
// merged.
errcode_t WritePartialBlock(io_channel channel, const KvIoPrivate& p, unsigned long long block,
                            size_t bytes, const void* data) {
  const unsigned long long first = block * SectorsPerBlock(channel);
  const size_t whole = bytes / KV_SECTOR_SIZE;
  const size_t tail = bytes % KV_SECTOR_SIZE;
  errcode_t err = TransferSectors(p, first, whole, const_cast<void*>(data), true);
  if (err != 0 || tail == 0) return err;
  unsigned char sector[KV_SECTOR_SIZE];
  err = TransferSectors(p, first + whole, 1, sector, false);
  if (err != 0) return err;
  std::memcpy(sector, static_cast<const unsigned char*>(data) + whole * KV_SECTOR_SIZE, tail);
  return TransferSectors(p, first + whole, 1, sector, true);
}

errcode_t KvWrite64(io_channel channel, unsigned long long block, int count, const void* data) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  const size_t blockSize = static_cast<size_t>(channel->block_size);
  const bool cached = p->cacheValid && p->cachedBlock == block;
  if (count > 1) p->cacheValid = false;
  size_t bytes = 0;
  errcode_t err = 0;
  if (count < 0) {
    bytes = static_cast<size_t>(-static_cast<long long>(count));
    if (bytes > blockSize) return EXT2_ET_INVALID_ARGUMENT;
    err = WritePartialBlock(channel, *p, block, bytes, data);
  } else {
    bytes = static_cast<size_t>(count) * blockSize;
    err = TransferBlocks(channel, *p, block, static_cast<uint64_t>(count),
                         const_cast<void*>(data), true);
  }
  if (err != 0) {
    if (cached) p->cacheValid = false;   // what the disk holds now is not known
    return WriteFailed(channel, block, count, data, bytes, err);
  }
  if (cached && count <= 1) std::memcpy(p->cache, data, bytes);
  return 0;
}

errcode_t KvRead(io_channel channel, unsigned long block, int count, void* data) {
  return KvRead64(channel, block, count, data);
}

errcode_t KvWrite(io_channel channel, unsigned long block, int count, const void* data) {
  return KvWrite64(channel, block, count, data);
}

errcode_t KvSetBlockSize(io_channel channel, int blockSize) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (blockSize <= 0 || blockSize % static_cast<int>(KV_SECTOR_SIZE) != 0)
    return EXT2_ET_INVALID_ARGUMENT;
  if (blockSize == channel->block_size) return 0;
  auto* cache = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(blockSize)));
  if (cache == nullptr) return EXT2_ET_NO_MEMORY;
  std::free(p->cache);
  p->cache = cache;
  p->cacheValid = false;
  channel->block_size = blockSize;
  return 0;
}

// Writes go through at once; a flush is the library's barrier (it flushes before and after
// the primary superblock, which is so written last), passed on to the disk.
errcode_t KvFlush(io_channel channel) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  errcode_t err = WriteOutHeld(*p);
  if (err != 0) return err;
  err = kvLogFlush(p->volume->Handle());
  if (err == 0 && p->held != nullptr) p->held->barrierOwed = false;
  return err;
}

void FreeChannel(io_channel channel) {
  auto* p = static_cast<KvIoPrivate*>(channel->private_data);
  if (p != nullptr) {
    std::free(p->cache);
    delete p->undo;
    delete p->held;
  }
  std::free(p);
  std::free(channel->name);
  std::free(channel);
}

errcode_t KvClose(io_channel channel) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (--channel->refcount > 0) return 0;
  errcode_t err = WriteOutHeld(*p);
  if (err == 0) err = PayBarrier(*p);
  FreeChannel(channel);
  return err;
}

errcode_t KvOpen(const char* name, int, io_channel* channel);

struct_io_manager gKvIoManager = [] {
  struct_io_manager m{};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "Kv I/O Manager";
  m.open = KvOpen;
  m.close = KvClose;
  m.set_blksize = KvSetBlockSize;
  m.read_blk = KvRead;
  m.write_blk = KvWrite;
  m.flush = KvFlush;
  m.read_blk64 = KvRead64;
  m.write_blk64 = KvWrite64;
  return m;
}();

errcode_t KvOpen(const char* name, int, io_channel* channel) {
  if (channel == nullptr) return EXT2_ET_INVALID_ARGUMENT;
  *channel = nullptr;
  if (name == nullptr || gServedVolume == nullptr) return EXT2_ET_BAD_DEVICE_NAME;
  char expected[EXT2_IO_NAME_SIZE];
  Ext2IoDeviceName(gServedVolume, expected, sizeof expected);
  if (std::strcmp(name, expected) != 0) return EXT2_ET_BAD_DEVICE_NAME;

  auto* ch = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
  if (ch == nullptr) return EXT2_ET_NO_MEMORY;
  auto* p = static_cast<KvIoPrivate*>(std::calloc(1, sizeof(KvIoPrivate)));
  ch->private_data = p;
  ch->name = static_cast<char*>(std::malloc(std::strlen(name) + 1));
  if (p != nullptr) p->cache = static_cast<unsigned char*>(std::malloc(kInitialBlockSize));
  if (p == nullptr || ch->name == nullptr || p->cache == nullptr) {
    FreeChannel(ch);
    return EXT2_ET_NO_MEMORY;
  }
  std::strcpy(ch->name, name);
  p->magic = EXT2_ET_MAGIC_UNIX_IO_CHANNEL;
  p->volume = gServedVolume;
  ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  ch->manager = &gKvIoManager;
  ch->block_size = kInitialBlockSize;
  ch->refcount = 1;
  *channel = ch;
  return 0;
}

}  // namespace

struct_io_manager* Ext2IoManager() { return &gKvIoManager; }

long Ext2IoStartUndo(struct_io_channel* channel, Ext2UndoFilter keep, void* context) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (keep == nullptr) return EXT2_ET_INVALID_ARGUMENT;
  const errcode_t err = WriteOutHeld(*p);
  if (err != 0) return err;
  auto* undo = new (std::nothrow) UndoLog{keep, context, {}};
  if (undo == nullptr) return EXT2_ET_NO_MEMORY;
  delete p->undo;
  p->undo = undo;
  return 0;
}

long Ext2IoRollBack(struct_io_channel* channel) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (p->undo == nullptr) return 0;
  UndoLog* undo = p->undo;
  p->undo = nullptr;
  p->cacheValid = false;
  // What is held is part of what is taken back.
  if (p->held != nullptr) {
    p->held->runs.clear();
    p->held->bytes = 0;
  }
  errcode_t first = PayBarrier(*p);
  unsigned char now[KV_SECTOR_SIZE];
  for (auto& [sector, before] : undo->sectors) {
    const KVHANDLE handle = p->volume->Handle();
    errcode_t err = kvLogWrite(handle, static_cast<uint32_t>(sector), before.data(), 1);
    // A sector that takes no write but holds what it held (the change's own write of it
    // failed) is back already.
    if (err != 0 && kvLogRead(handle, static_cast<uint32_t>(sector), now, 1) == KV_OK &&
        std::memcmp(now, before.data(), KV_SECTOR_SIZE) == 0)
      err = 0;
    if (err != 0 && first == 0) first = err;
  }
  delete undo;
  return first;
}

long Ext2IoHoldWrites(struct_io_channel* channel, bool hold) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (hold) {
    if (p->held == nullptr) p->held = new (std::nothrow) HeldWrites;
    return p->held == nullptr ? EXT2_ET_NO_MEMORY : 0;
  }
  errcode_t err = WriteOutHeld(*p);
  if (err == 0) err = PayBarrier(*p);
  delete p->held;
  p->held = nullptr;
  return err;
}

long Ext2IoBarrier(struct_io_channel* channel) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (p->held == nullptr) return kvLogFlush(p->volume->Handle());
  const errcode_t err = WriteOutHeld(*p);
  if (err == 0) p->held->barrierOwed = true;
  return err;
}

void Ext2IoEndUndo(struct_io_channel* channel) {
  KvIoPrivate* p = PrivateOf(channel);
  if (p == nullptr) return;
  delete p->undo;
  p->undo = nullptr;
}

void Ext2IoAttachVolume(VOLUME_BASE* volume) { gServedVolume = volume; }

void Ext2IoForgetVolume(const VOLUME_BASE* volume) {
  if (gServedVolume == volume) gServedVolume = nullptr;
}

void Ext2IoDeviceName(const VOLUME_BASE* volume, char* name, size_t size) {
  std::snprintf(name, size, "%08lX",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(volume)));
}
