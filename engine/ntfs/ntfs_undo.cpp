// Taking a change of the volume back: what each write of the change overwrote, kept in the
// order of the writes, and written back the other way round.  The first kUndoMemory bytes of
// it stay in memory; the later writes go to an unlinked temporary file (in $TMPDIR, else
// /tmp), each what it overwrote followed by where (so that the file is read back from its
// end), gathered into requests of up to kPendingBytes, and so does the copy of the volume bitmap
// the log begins with when it is larger than a thirty-second of that (a volume of 2 GiB in 4 KiB
// clusters): what the log holds in memory follows neither the size of the change nor that of the
// volume.  When that file cannot be made or written, the rest stays in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/kvfile.h"
#include "engine/kvmem.h"
#include "engine/ntfs/ntfsvol.h"

size_t NTFS_VOLUME::undoMemory = NTFS_VOLUME::kUndoMemory;
const char* NTFS_VOLUME::undoFolder = nullptr;

namespace {

constexpr size_t kFilePage = 4096;   // the entries start on such a boundary after the bitmap
constexpr size_t kPendingBytes = 256 * 1024;

// An unlinked file of `folder`, or -1.
int OpenUnlinkedFile(const std::string& folder) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) return fd;
#endif
  std::string name = folder + "/kvundo.XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(name.c_str());
  return fd;
}

// Every byte through `transfer` (pread or pwrite), again after an interruption.
template <typename Byte, typename Transfer>
bool Whole(Transfer transfer, int fd, Byte* data, size_t bytes, uint64_t offset) {
  while (bytes > 0) {
    const ssize_t n = transfer(fd, data, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t bytes, uint64_t offset) {
  return Whole([](int f, const void* d, size_t n, off_t o) { return pwrite(f, d, n, o); }, fd,
               data, bytes, offset);
}

bool ReadAll(int fd, uint8_t* data, size_t bytes, uint64_t offset) {
  return Whole([](int f, void* d, size_t n, off_t o) { return pread(f, d, n, o); }, fd, data,
               bytes, offset);
}

}   // namespace

struct NTFS_VOLUME::UndoLog {
  struct Place {
    uint32_t sector;
    uint32_t count;
  };
  struct Entry {
    Place place;
    uint8_t* data;   // what the sectors held before the write
  };
  static constexpr uint32_t kPageWords = 1024;
  // The writes kept, in their order: `head` in memory, then `filed` in the file, then `tail`
  // in memory again (the file could not be written).
  std::vector<Entry> head;
  size_t filed = 0;
  std::vector<Entry> tail;
  // The volume bitmap when the log began: in `used`, or at the start of the file.
  std::vector<uint32_t> used;
  uint32_t usedWords = 0;
  bool usedInFile = false;
  mutable uint32_t pageFirst = UINT32_MAX;   // the first word of the page of it read last
  mutable uint32_t page[kPageWords];
  uint32_t clusters = 0;   // the clusters it covers
  // While the writes may reach the disk in any order (no barrier between them), the places
  // kept since that began.
  bool inStretch = false;
  std::vector<Place> stretch;
  size_t inMemory = 0;    // bytes of the entries' data held in memory
  int file = -1;          // the temporary file, once memory is full
  bool noFile = false;    // it could not be made or written: the rest in memory
  uint64_t fileEnd = 0;   // where the next entry goes in it
  // The file's last bytes, [fileEnd - pending.size(), fileEnd), gathered in memory and written
  // in one request when they come to `pendingLimit` (kPendingBytes, or an eighth of the undo's
  // memory when that is less).
  std::vector<uint8_t> pending;
  size_t pendingLimit = 0;

  UndoLog() = default;
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;
  ~UndoLog() {
    for (Entry& e : head) kvFreeMemory(&e.data);
    for (Entry& e : tail) kvFreeMemory(&e.data);
    if (file >= 0) close(file);
  }
  size_t Count() const { return head.size() + filed + tail.size(); }
  void EndStretch(bool begin) {
    inStretch = begin;
    stretch.clear();
  }
  // Whether a write kept in this stretch covered [sector, sector + count).
  bool KeptInStretch(uint32_t sector, uint32_t count) const {
    for (const Place& p : stretch)
      if (p.sector <= sector && uint64_t{sector} + count <= uint64_t{p.sector} + p.count)
        return true;
    return false;
  }
  // A bitmap word that cannot be read back names no free cluster.
  bool WasFree(uint32_t cluster) const {
    if (cluster >= clusters) return false;
    const uint32_t word = cluster / STATE_MAP::kBitsPerWord;
    if (word >= usedWords) return false;
    uint32_t bits = 0;
    if (!usedInFile) {
      bits = used[word];
    } else {
      const uint32_t first = word / kPageWords * kPageWords;
      if (first != pageFirst) {
        pageFirst = UINT32_MAX;
        const size_t bytes = size_t{std::min(kPageWords, usedWords - first)} * sizeof(uint32_t);
        if (!ReadAll(file, reinterpret_cast<uint8_t*>(page), bytes,
                     uint64_t{first} * sizeof(uint32_t)))
          return false;
        pageFirst = first;
      }
      bits = page[word - first];
    }
    return !((bits >> cluster % STATE_MAP::kBitsPerWord) & 1u);
  }
  uint64_t PendingAt() const { return fileEnd - pending.size(); }
  bool FlushPending() {
    if (pending.empty() || !WriteAll(file, pending.data(), pending.size(), PendingAt()))
      return pending.empty();   // what could not be written stays in memory, readable
    pending.clear();
    return true;
  }
  // `bytes` more at the file's end.
  bool Append(const uint8_t* data, size_t bytes) {
    if (pending.size() + bytes > pendingLimit && !FlushPending()) return false;
    if (pending.capacity() < pendingLimit) pending.reserve(pendingLimit);
    if (bytes > pendingLimit) {
      if (!WriteAll(file, data, bytes, fileEnd)) return false;
    } else {
      pending.insert(pending.end(), data, data + bytes);
    }
    fileEnd += bytes;
    return true;
  }
  // The file ends at `end` (no later than it did).
  void CutFile(uint64_t end) {
    if (end < PendingAt()) pending.clear();
    else pending.resize(static_cast<size_t>(end - PendingAt()));
    fileEnd = end;
  }
  // [at, at + bytes) of the file, from what is pending for its part past PendingAt().
  bool ReadFile(uint8_t* data, size_t bytes, uint64_t at) const {
    const uint64_t from = PendingAt();
    if (at + bytes > from) {
      const uint64_t start = std::max(at, from);
      std::memcpy(data + (start - at), pending.data() + (start - from),
                  static_cast<size_t>(at + bytes - start));
      bytes = static_cast<size_t>(start - at);
    }
    return bytes == 0 || ReadAll(file, data, bytes, at);
  }
  // Whether the file is there (made now when it is not, unless that failed before).
  bool MakeFile() {
    if (file < 0 && !noFile) {
      const char* folder = undoFolder;
      if (folder == nullptr) folder = std::getenv("TMPDIR");
      if (folder == nullptr || *folder == '\0') folder = "/tmp";
      file = OpenUnlinkedFile(folder);
      if (file < 0) {
        DPRINTF("NTFS_VOLUME: what the writes overwrite stays in memory (no temporary file)\n");
        noFile = true;
      }
    }
    return file >= 0 && !noFile;
  }
  // `data` (`bytes` long, what the entry's sectors held) in the log: in memory while the log's
  // memory has room or no file can take it, else in the file and freed.
  // Once one write went to the file, every later one does while it can be written.
  void Add(uint32_t sector, uint32_t count, uint8_t* data, size_t bytes) {
    const Place place{sector, count};
    if (inStretch) stretch.push_back(place);
    if ((filed > 0 || inMemory + bytes > undoMemory - pendingLimit) && tail.empty() && MakeFile()) {
      const uint64_t end = fileEnd;
      if (Append(data, bytes) && Append(reinterpret_cast<const uint8_t*>(&place), sizeof place)) {
        ++filed;
        kvFreeMemory(&data);
        return;
      }
      DPRINTF("NTFS_VOLUME: what the writes overwrite stays in memory (temporary file full)\n");
      CutFile(end);
      noFile = true;
    }
    (filed == 0 ? head : tail).push_back({place, data});
    inMemory += bytes;
  }
  // The last write kept: where, and what it overwrote (in memory, or read back from the file
  // into *data, which the caller frees; null when that fails).
  Place Last(uint8_t** data, bool* read) {
    *read = false;
    if (!tail.empty() || filed == 0) {
      const Entry& e = !tail.empty() ? tail.back() : head.back();
      *data = e.data;
      return e.place;
    }
    *data = nullptr;
    Place place{0, 0};
    if (!ReadFile(reinterpret_cast<uint8_t*>(&place), sizeof place, fileEnd - sizeof place))
      return place;
    const size_t bytes = size_t{place.count} * NTFS_SECTOR;
    if (bytes <= fileEnd - sizeof place &&
        kvGetMemory(static_cast<int32_t>(bytes), data) == KV_OK) {
      *read = true;
      if (!ReadFile(*data, bytes, fileEnd - sizeof place - bytes)) kvFreeMemory(data);
    }
    return place;
  }
  // Forgets the last write kept.  False when the file cannot be read back: those it holds are
  // forgotten with it.
  bool DropLast() {
    std::vector<Entry>* list = !tail.empty() ? &tail : filed == 0 ? &head : nullptr;
    if (list != nullptr) {
      Entry& e = list->back();
      inMemory -= size_t{e.place.count} * NTFS_SECTOR;
      kvFreeMemory(&e.data);
      list->pop_back();
      return true;
    }
    Place place{0, 0};
    const bool known =
        ReadFile(reinterpret_cast<uint8_t*>(&place), sizeof place, fileEnd - sizeof place) &&
        size_t{place.count} * NTFS_SECTOR <= fileEnd - sizeof place;
    if (!known) {
      DPRINTF("NTFS_VOLUME: %lu kept writes cannot be read back\n",
              static_cast<unsigned long>(filed));
      filed = 0;
      noFile = true;
      return false;
    }
    CutFile(fileEnd - sizeof place - size_t{place.count} * NTFS_SECTOR);
    --filed;
    return true;
  }
};

KVRET NTFS_VOLUME::KeepUndo(uint32_t clusters) {
  DropUndo();
  if (volumeBitmap_ == nullptr || sectorsPerCluster_ == 0) return ERR_NTFS_NO_BITMAP;
  auto* log = new (std::nothrow) UndoLog;
  if (log == nullptr) return ERR_NO_MEMORY;
  log->clusters = clusters;
  log->pendingLimit = std::min(kPendingBytes, undoMemory / 8);
  log->usedWords = volumeBitmap_->WordCount();
  const size_t bytes = size_t{log->usedWords} * sizeof(uint32_t);
  if (bytes > undoMemory / 32 && log->MakeFile()) {
    if (WriteAll(log->file, reinterpret_cast<const uint8_t*>(volumeBitmap_->Words()), bytes, 0)) {
      log->usedInFile = true;
      log->fileEnd = (bytes + kFilePage - 1) / kFilePage * kFilePage;
    } else {
      log->noFile = true;
    }
  }
  if (!log->usedInFile)
    log->used.assign(volumeBitmap_->Words(), volumeBitmap_->Words() + log->usedWords);
  undo_ = log;
  return KV_OK;
}

void NTFS_VOLUME::DropUndo() {
  delete undo_;
  undo_ = nullptr;
}

size_t NTFS_VOLUME::UndoCount() const { return undo_ != nullptr ? undo_->Count() : 0; }

void NTFS_VOLUME::UnorderedWrites(bool on) {
  if (undo_ != nullptr) undo_->EndStretch(on);
}

void NTFS_VOLUME::ForgetUndoAfter(size_t count) {
  if (undo_ == nullptr) return;
  undo_->EndStretch(false);
  while (undo_->Count() > count) undo_->DropLast();
}

size_t NTFS_VOLUME::UndoBytesInMemory() const {
  return undo_ != nullptr ? undo_->inMemory + undo_->pending.size() : 0;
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
  if (undo_->KeptInStretch(sector, count)) return KV_OK;
  const uint64_t bytes = uint64_t{count} * NTFS_SECTOR;
  if (bytes > static_cast<uint64_t>(INT32_MAX)) return ERR_NO_MEMORY;
  uint8_t* data = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &data) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = kvLogRead(handle_, sector, data, count);
  if (ret == KV_OK) {
    undo_->Add(sector, count, data, static_cast<size_t>(bytes));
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
  undo_->EndStretch(false);
  const size_t taken = undo_->Count() > count ? undo_->Count() - count : 0;
  KVRET first = kvLogFlush(handle_);
  while (undo_->Count() > count) {
    uint8_t* data = nullptr;
    bool read = false;
    const UndoLog::Place e = undo_->Last(&data, &read);
    KVRET ret = data != nullptr ? kvLogWrite(handle_, e.sector, data, e.count) : ERR_FILE_READ;
    if (ret != KV_OK && data != nullptr) {
      // A write that fails as a whole changes nothing: one sector at a time, the others go
      // back all the same.  A sector that takes no write but holds what it held before (the
      // change's own write of it failed) is back already.
      ret = KV_OK;
      for (uint32_t s = 0; s < e.count; ++s) {
        const uint8_t* was = data + size_t{s} * NTFS_SECTOR;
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
    if (read) kvFreeMemory(&data);
    // In the order they were made, the other way round: the disk passes back through the
    // states the change went through.
    KVRET flushed = kvLogFlush(handle_);
    if (first == KV_OK) first = ret != KV_OK ? ret : flushed;
    if (!undo_->DropLast() && first == KV_OK) first = ERR_FILE_READ;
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
