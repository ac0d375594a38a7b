// Taking a change of a volume back (see engine/write_undo.h).
#include "engine/write_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/kvfile.h"
#include "engine/kvmem.h"

namespace {

constexpr size_t kFilePage = 4096;   // the entries start on such a boundary after the map
constexpr size_t kPendingBytes = 256 * 1024;
constexpr uint32_t kBitsPerWord = 32;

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
  return Whole([](int f, const void* d, size_t n, off_t o) { return pwrite(f, d, n, o); }, fd, data,
               bytes, offset);
}

bool ReadAll(int fd, uint8_t* data, size_t bytes, uint64_t offset) {
  return Whole([](int f, void* d, size_t n, off_t o) { return pread(f, d, n, o); }, fd, data, bytes,
               offset);
}

}   // namespace

struct WRITE_UNDO::Log {
  struct Place {
    uint32_t sector;
    uint32_t count;
  };
  struct Entry {
    Place place;
    uint8_t* data;   // what the sectors held before the write
  };
  static constexpr uint32_t kPageWords = 1024;
  size_t memory = kMemory;
  const char* folder = nullptr;
  // The writes kept, in their order: `head` in memory, then `filed` in the file, then `tail`
  // in memory again (the file could not be written).
  std::vector<Entry> head;
  size_t filed = 0;
  std::vector<Entry> tail;
  // The map when the log began: in `used`, or at the start of the file.
  bool mapped = false;
  std::vector<uint32_t> used;
  uint32_t usedWords = 0;
  bool usedInFile = false;
  mutable uint32_t pageFirst = UINT32_MAX;   // the first word of the page of it read last
  mutable uint32_t page[kPageWords];
  uint32_t units = 0;   // the units it covers
  uint32_t unitSectors = 1;
  // While the writes may reach the disk in any order (no barrier between them), the places
  // kept since that began.
  bool inStretch = false;
  std::vector<Place> stretch;
  size_t inMemory = 0;    // bytes of the entries' data held in memory
  int file = -1;          // the temporary file, once memory is full
  bool noFile = false;    // it could not be made or written: the rest in memory
  uint64_t fileEnd = 0;   // where the next entry goes in it
  // The file's last bytes, [fileEnd - pending.size(), fileEnd), gathered in memory and written
  // in one request when they come to `pendingLimit` (kPendingBytes, or an eighth of the log's
  // memory when that is less).
  std::vector<uint8_t> pending;
  size_t pendingLimit = 0;

  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() {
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
  // A word of the map that cannot be read back names no free unit.
  bool WasFree(uint32_t unit) const {
    if (!mapped || unit >= units) return false;
    const uint32_t word = unit / kBitsPerWord;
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
    return !((bits >> unit % kBitsPerWord) & 1u);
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
      const char* where = folder;
      if (where == nullptr) where = std::getenv("TMPDIR");
      if (where == nullptr || *where == '\0') where = "/tmp";
      file = OpenUnlinkedFile(where);
      if (file < 0) {
        DPRINTF("WRITE_UNDO: what the writes overwrite stays in memory (no temporary file)\n");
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
    if ((filed > 0 || inMemory + bytes > memory - pendingLimit) && tail.empty() && MakeFile()) {
      const uint64_t end = fileEnd;
      if (Append(data, bytes) && Append(reinterpret_cast<const uint8_t*>(&place), sizeof place)) {
        ++filed;
        kvFreeMemory(&data);
        return;
      }
      DPRINTF("WRITE_UNDO: what the writes overwrite stays in memory (temporary file full)\n");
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
    const size_t bytes = size_t{place.count} * KV_SECTOR_SIZE;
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
      inMemory -= size_t{e.place.count} * KV_SECTOR_SIZE;
      kvFreeMemory(&e.data);
      list->pop_back();
      return true;
    }
    Place place{0, 0};
    const bool known =
        ReadFile(reinterpret_cast<uint8_t*>(&place), sizeof place, fileEnd - sizeof place) &&
        size_t{place.count} * KV_SECTOR_SIZE <= fileEnd - sizeof place;
    if (!known) {
      DPRINTF("WRITE_UNDO: %lu kept writes cannot be read back\n",
              static_cast<unsigned long>(filed));
      filed = 0;
      noFile = true;
      return false;
    }
    CutFile(fileEnd - sizeof place - size_t{place.count} * KV_SECTOR_SIZE);
    --filed;
    return true;
  }
};

WRITE_UNDO::WRITE_UNDO(KVHANDLE handle, size_t memory, const char* folder)
    : handle_(handle), log_(new (std::nothrow) Log) {
  if (log_ == nullptr) return;
  log_->memory = memory;
  log_->folder = folder;
  log_->pendingLimit = std::min(kPendingBytes, memory / 8);
}

WRITE_UNDO::~WRITE_UNDO() {
  Unwatch();
  delete log_;
}

KVRET WRITE_UNDO::KeepMap(const uint32_t* words, uint32_t wordCount, uint32_t units,
                          uint32_t unitSectors) {
  if (log_ == nullptr) return ERR_NO_MEMORY;
  if (words == nullptr || unitSectors == 0) return ERR_BAD_ARGUMENT;
  Log& log = *log_;
  log.units = units;
  log.unitSectors = unitSectors;
  log.usedWords = wordCount;
  const size_t bytes = size_t{wordCount} * sizeof(uint32_t);
  if (bytes > log.memory / 32 && log.MakeFile()) {
    if (WriteAll(log.file, reinterpret_cast<const uint8_t*>(words), bytes, 0)) {
      log.usedInFile = true;
      log.fileEnd = (bytes + kFilePage - 1) / kFilePage * kFilePage;
    } else {
      log.noFile = true;
    }
  }
  if (!log.usedInFile) log.used.assign(words, words + wordCount);
  log.mapped = true;
  return KV_OK;
}

KVRET WRITE_UNDO::Save(uint32_t sector, uint32_t count) {
  if (count == 0) return KV_OK;
  if (log_ == nullptr) return ERR_NO_MEMORY;
  Log& log = *log_;
  if (log.mapped) {
    bool matters = false;
    for (uint32_t u = sector / log.unitSectors;
         !matters && uint64_t{u} * log.unitSectors < uint64_t{sector} + count; ++u)
      matters = !log.WasFree(u);
    if (!matters) return KV_OK;
  }
  // A sector written before in the same stretch is kept once: taken back, the stretch's
  // writes leave the disk in an order it could have put them there in itself.
  if (log.KeptInStretch(sector, count)) return KV_OK;
  const uint64_t bytes = uint64_t{count} * KV_SECTOR_SIZE;
  if (bytes > static_cast<uint64_t>(INT32_MAX)) return ERR_NO_MEMORY;
  uint8_t* data = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &data) != KV_OK) return ERR_NO_MEMORY;
  KVRET ret = kvLogRead(handle_, sector, data, count);
  if (ret == KV_OK) {
    log.Add(sector, count, data, static_cast<size_t>(bytes));
  } else {
    DPRINTF("WRITE_UNDO: sectors %lu (%lu) cannot be read to be kept (%lu)\n",
            static_cast<unsigned long>(sector), static_cast<unsigned long>(count),
            static_cast<unsigned long>(ret));
    kvFreeMemory(&data);
  }
  return ret;
}

KVRET WRITE_UNDO::BeforeWrite(uint32_t sector, uint32_t count) { return Save(sector, count); }

void WRITE_UNDO::Watch() {
  KVPARTITION* partition = nullptr;
  if (watched_ != nullptr || kvLogGetPartition(handle_, &partition) != KV_OK) return;
  kvSetWriteWatch(partition, this);
  watched_ = partition;
}

void WRITE_UNDO::Unwatch() {
  if (watched_ == nullptr) return;
  kvSetWriteWatch(watched_, nullptr);
  watched_ = nullptr;
}

size_t WRITE_UNDO::Count() const { return log_ != nullptr ? log_->Count() : 0; }

void WRITE_UNDO::Unordered(bool on) {
  if (log_ != nullptr) log_->EndStretch(on);
}

void WRITE_UNDO::ForgetAfter(size_t count) {
  if (log_ == nullptr) return;
  log_->EndStretch(false);
  while (log_->Count() > count) log_->DropLast();
}

size_t WRITE_UNDO::BytesInMemory() const {
  return log_ != nullptr ? log_->inMemory + log_->pending.size() : 0;
}

KVRET WRITE_UNDO::TakeBackAfter(size_t count) {
  Unwatch();
  if (log_ == nullptr) return ERR_NO_MEMORY;
  Log& log = *log_;
  log.EndStretch(false);
  const size_t taken = log.Count() > count ? log.Count() - count : 0;
  KVRET first = kvLogFlush(handle_);
  while (log.Count() > count) {
    uint8_t* data = nullptr;
    bool read = false;
    const Log::Place e = log.Last(&data, &read);
    KVRET ret = data != nullptr ? kvLogWrite(handle_, e.sector, data, e.count) : ERR_FILE_READ;
    if (ret != KV_OK && data != nullptr) {
      // A write that fails as a whole changes nothing: one sector at a time, the others go
      // back all the same.  A sector that takes no write but holds what it held before (the
      // change's own write of it failed) is back already.
      ret = KV_OK;
      for (uint32_t s = 0; s < e.count; ++s) {
        const uint8_t* was = data + size_t{s} * KV_SECTOR_SIZE;
        KVRET one = kvLogWrite(handle_, e.sector + s, was, 1);
        uint8_t now[KV_SECTOR_SIZE];
        if (one != KV_OK && kvLogRead(handle_, e.sector + s, now, 1) == KV_OK &&
            std::memcmp(now, was, KV_SECTOR_SIZE) == 0)
          one = KV_OK;
        if (one != KV_OK && ret == KV_OK) ret = one;
      }
    }
    if (ret != KV_OK)
      DPRINTF("WRITE_UNDO: sectors %lu (%lu) cannot all be written back (%lu)\n",
              static_cast<unsigned long>(e.sector), static_cast<unsigned long>(e.count),
              static_cast<unsigned long>(ret));
    if (read) kvFreeMemory(&data);
    // In the order they were made, the other way round: the disk passes back through the
    // states the change went through.
    KVRET flushed = kvLogFlush(handle_);
    if (first == KV_OK) first = ret != KV_OK ? ret : flushed;
    if (!log.DropLast() && first == KV_OK) first = ERR_FILE_READ;
  }
  DPRINTF("WRITE_UNDO: %lu writes taken back\n", static_cast<unsigned long>(taken));
  return first;
}
