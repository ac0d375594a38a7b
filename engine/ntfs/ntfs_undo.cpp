// Taking a change of the volume back: what each write of the change overwrote, kept in memory
// in the order of the writes, and written back the other way round.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfsvol.h"

struct NTFS_VOLUME::UndoLog {
  struct Entry {
    uint32_t sector;
    uint32_t count;
    uint8_t* data;   // what the sectors held before the write
  };
  std::vector<Entry> entries;
  std::vector<uint32_t> used;   // the volume bitmap when the log began
  uint32_t clusters = 0;        // the clusters it covers
  // The first entry of the writes that may reach the disk in any order (no barrier between
  // them), or past the end when the writes are not of such a stretch.
  size_t stretch = SIZE_MAX;

  UndoLog() = default;
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;
  ~UndoLog() {
    for (Entry& e : entries) kvFreeMemory(&e.data);
  }
  bool WasFree(uint32_t cluster) const {
    if (cluster >= clusters) return false;
    const uint32_t word = cluster / STATE_MAP::kBitsPerWord;
    return word < used.size() && !((used[word] >> cluster % STATE_MAP::kBitsPerWord) & 1u);
  }
};

KVRET NTFS_VOLUME::KeepUndo(uint32_t clusters) {
  DropUndo();
  if (volumeBitmap_ == nullptr || sectorsPerCluster_ == 0) return ERR_NTFS_NO_BITMAP;
  auto* log = new (std::nothrow) UndoLog;
  if (log == nullptr) return ERR_NO_MEMORY;
  log->used.assign(volumeBitmap_->Words(), volumeBitmap_->Words() + volumeBitmap_->WordCount());
  log->clusters = clusters;
  undo_ = log;
  return KV_OK;
}

void NTFS_VOLUME::DropUndo() {
  delete undo_;
  undo_ = nullptr;
}

size_t NTFS_VOLUME::UndoCount() const { return undo_ != nullptr ? undo_->entries.size() : 0; }

void NTFS_VOLUME::UnorderedWrites(bool on) {
  if (undo_ != nullptr) undo_->stretch = on ? undo_->entries.size() : SIZE_MAX;
}

void NTFS_VOLUME::ForgetUndoAfter(size_t count) {
  if (undo_ == nullptr) return;
  undo_->stretch = SIZE_MAX;
  while (undo_->entries.size() > count) {
    kvFreeMemory(&undo_->entries.back().data);
    undo_->entries.pop_back();
  }
}

// What [sector, sector + count) holds goes into the log before the write, unless every one of
// the sectors lies in a cluster that was free when the log began.
KVRET NTFS_VOLUME::SaveForUndo(uint32_t sector, uint32_t count) {
  if (undo_ == nullptr || count == 0) return KV_OK;
  bool matters = false;
  for (uint32_t c = sector / sectorsPerCluster_;
       !matters && uint64_t{c} * sectorsPerCluster_ < uint64_t{sector} + count; ++c)
    matters = !undo_->WasFree(c);
  if (!matters) return KV_OK;
  // A sector written before in the same stretch is kept once: taken back, the stretch's
  // writes leave the disk in an order it could have put them there in itself.
  const std::vector<UndoLog::Entry>& entries = undo_->entries;
  for (size_t i = entries.size(); i > undo_->stretch && i > 0; --i) {
    const UndoLog::Entry& e = entries[i - 1];
    if (e.sector <= sector && uint64_t{sector} + count <= uint64_t{e.sector} + e.count)
      return KV_OK;
  }
  const uint64_t bytes = uint64_t{count} * NTFS_SECTOR;
  if (bytes > static_cast<uint64_t>(INT32_MAX)) return ERR_NO_MEMORY;
  uint8_t* data = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &data) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = kvLogRead(handle_, sector, data, count);
  if (ret == KV_OK) {
    undo_->entries.push_back({sector, count, data});
  } else {
    DPRINTF("NTFS_VOLUME: sectors %lu (%lu) cannot be read to be kept (%lu)\n",
            static_cast<unsigned long>(sector), static_cast<unsigned long>(count),
            static_cast<unsigned long>(ret));
    kvFreeMemory(&data);
  }
  return ret;
}

KVRET NTFS_VOLUME::UndoAfter(size_t count) {
  if (undo_ == nullptr) return KV_OK;
  // Nothing of the change is written after this: records and bitmaps held in memory describe
  // the volume that is being taken back.
  writable_ = false;
  undo_->stretch = SIZE_MAX;
  std::vector<UndoLog::Entry>& entries = undo_->entries;
  const size_t taken = entries.size() > count ? entries.size() - count : 0;
  KVRET first = kvLogFlush(handle_);
  while (entries.size() > count) {
    UndoLog::Entry& e = entries.back();
    KVRET ret = kvLogWrite(handle_, e.sector, e.data, e.count);
    if (ret != KV_OK) {
      // A write that fails as a whole changes nothing: one sector at a time, the others go
      // back all the same.  A sector that takes no write but holds what it held before (the
      // change's own write of it failed) is back already.
      ret = KV_OK;
      for (uint32_t s = 0; s < e.count; ++s) {
        const uint8_t* was = e.data + size_t{s} * NTFS_SECTOR;
        KVRET one = kvLogWrite(handle_, e.sector + s, was, 1);
        uint8_t now[NTFS_SECTOR];
        if (one != KV_OK && kvLogRead(handle_, e.sector + s, now, 1) == KV_OK &&
            std::memcmp(now, was, NTFS_SECTOR) == 0)
          one = KV_OK;
        if (one != KV_OK && ret == KV_OK) ret = one;
      }
    }
    if (ret != KV_OK)
      DPRINTF("NTFS_VOLUME: sectors %lu (%lu) cannot all be written back (%lu)\n",
              static_cast<unsigned long>(e.sector), static_cast<unsigned long>(e.count),
              static_cast<unsigned long>(ret));
    // In the order they were made, the other way round: the disk passes back through the
    // states the change went through.
    KVRET flushed = kvLogFlush(handle_);
    if (first == KV_OK) first = ret != KV_OK ? ret : flushed;
    kvFreeMemory(&e.data);
    entries.pop_back();
  }
  DPRINTF("NTFS_VOLUME: %lu writes taken back\n", static_cast<unsigned long>(taken));
  InvalidateClusters(0, 0xFFFFFFFFu);
  aheadCount_ = 0;
  return first;
}

KVRET NTFS_VOLUME::Undo() {
  const KVRET ret = UndoAfter(0);
  DropUndo();
  return ret;
}
