// Test fixtures for the HPFS engine: a disk image with one partition, the engine on it, a
// format through the engine, and the outside readers (the independent Python reader and
// blkid) looking at the partition.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hpfs/hpfs_services.h"
#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

namespace hpfstest {

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kStart = kSpt;

// Debian's Python (scripts/install-deps.sh), not a version manager's shim found first on the
// path, which takes seconds to start: the reader runs after every write-log prefix.
constexpr const char* kPython = "/usr/bin/python3";

inline std::string Q(const std::string& s) { return kvtest::Quote(s); }

// A disk image with one partition of `sectors` from kStart (type `type`) and `extra` free
// sectors after it.  The engine holds partitions of type 07 to cylinder boundaries, so sizes
// that do not end on one are made with a type it does not hold to them (the HPFS code does
// not look at the type).
inline std::string PartitionImage(const kvtest::TempDir& dir, uint32_t sectors,
                                  const std::string& type = "83", uint32_t extra = 0) {
  const std::string image = dir / "disk.img";
  // At least two cylinders, so that small partitions lie inside the disk's geometry.
  const uint64_t cylinder = uint64_t{kHeads} * kSpt;
  const uint64_t total = uint64_t{kStart} + sectors + extra;
  kvtest::MakeSparseImage(image, std::max(total, 2 * cylinder));
  kvtest::Sfdisk(image, "start=" + std::to_string(kStart) + ", size=" + std::to_string(sectors) +
                            ", type=" + type + "\n");
  return image;
}

// The engine on an image with the record of the partition at `start`.
class EngineOnImage {
 public:
  explicit EngineOnImage(const std::string& image, uint32_t start = kStart)
      : engine_(kvtest::ImageEngineSession(image, kHeads, kSpt)),
        record_(kvtest::PartitionRecordAt(0, start)) {
    EXPECT_NE(record_, nullptr);
  }
  KVPARTITION* record() const { return record_; }
  platform::Disk& disk() { return *engine_->driverDisk(0); }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
};

// hpfsFormat on a record the test holds as locked (the core's format entry locks first).
inline KVRET FormatLocked(KVPARTITION* record, const char* label, uint32_t test = 0) {
  record->flags |= PART_LOCKED;
  const KVRET ret = hpfsFormat(record, label, test);
  record->flags &= ~PART_LOCKED;
  return ret;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Copies the HPFS partition at `at` through the core into the disk's free space that begins
// at or after `from`; the copy's first sector, 0 when it failed.
inline uint32_t CopyThroughTheCore(const std::string& image, uint32_t at, uint32_t from) {
  EngineOnImage engine(image, at);
  KVPARTITION* freeSpace = nullptr;
  for (KVPARTITION* p = engine.record()->disk->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_FREE && p->firstSector >= from) freeSpace = p;
  EXPECT_NE(freeSpace, nullptr);
  if (freeSpace == nullptr) return 0;
  EXPECT_EQ(enCopyPartition(engine.record(), freeSpace, 0, 0, 'G'), KV_OK);
  for (KVPARTITION* p = engine.record()->disk->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_HPFS && p->firstSector != at) return p->firstSector;
  return 0;
}

// The Python reader's answer on the partition at `start` of the image.
struct ReaderResult {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> figures;   // "sectors", "free", "label", "serial", ...
  std::vector<std::string> tree;                // "F path size md5" / "D path"
  std::vector<std::pair<uint32_t, uint32_t>> owned;   // runs of owned sectors
};

// The tree and the figures of what a walk printed (r.output).
inline void ParseReading(ReaderResult& r) {
  for (const std::string& line : Lines(r.output)) {
    if (line.rfind("F ", 0) == 0 || line.rfind("D ", 0) == 0) {
      r.tree.push_back(line);
      continue;
    }
    const size_t space = line.find(' ');
    if (space != std::string::npos) r.figures[line.substr(0, space)] = line.substr(space + 1);
  }
}

inline ReaderResult RunReader(const kvtest::TempDir& dir, const std::string& image,
                              uint32_t start = kStart) {
  ReaderResult r;
  const std::string owned = dir / "owned.txt";
  r.status = kvtest::Run(std::string(kPython) + " " + Q(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_reader.py") +
                             " " + Q(image) + " --offset " + std::to_string(start) +
                             " --owned " + Q(owned) + " 2>&1",
                         &r.output);
  ParseReading(r);
  const std::string runs = kvtest::ReadFileText(owned);
  size_t p = 0;
  while (p < runs.size()) {
    unsigned long first = 0;
    unsigned long count = 0;
    int used = 0;
    if (std::sscanf(runs.c_str() + p, "%lu %lu\n%n", &first, &count, &used) != 2 || used == 0)
      break;
    r.owned.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(count));
    p += static_cast<size_t>(used);
  }
  return r;
}

// Readings kept by the contents of the image read: an image the same to the byte as one read
// before (the next start often leaves the same volume, a check often mends nothing) gets that
// reading again without the reader, which would read the same bytes the same way.
class KeptReadings {
 public:
  const ReaderResult& Of(const kvtest::TempDir& dir, const std::string& image,
                         uint32_t start = kStart) {
    ++asked_;
    const std::string key = std::to_string(start) + " " + ContentKey(image);
    auto it = kept_.find(key);
    if (it == kept_.end()) it = kept_.emplace(key, RunReader(dir, image, start)).first;
    return it->second;
  }
  size_t asked() const { return asked_; }
  size_t read() const { return kept_.size(); }

  // The file's size and a digest of its blocks that are not all zeros, with their places
  // (holes and written zeros alike).
  static std::string ContentKey(const std::string& path) {
    constexpr size_t kBlock = 4096;
    static const std::vector<char> zeros(kBlock);
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    struct stat st = {};
    ::fstat(fd, &st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t digest = 0xCBF29CE484222325ull;
    std::vector<char> chunk(1 << 20);
    for (uint64_t at = 0; at < size;) {
      const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0) break;
      at = static_cast<uint64_t>(data) / kBlock * kBlock;
      const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (got <= 0) break;
      for (size_t b = 0; b < static_cast<size_t>(got); b += kBlock) {
        const size_t n = std::min(kBlock, static_cast<size_t>(got) - b);
        if (std::memcmp(chunk.data() + b, zeros.data(), n) == 0) continue;
        const uint64_t h = std::hash<std::string_view>{}(std::string_view(chunk.data() + b, n));
        digest = (digest ^ (at + b)) * 0x100000001B3ull;
        digest = (digest ^ h) * 0x100000001B3ull;
      }
      at += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return std::to_string(size) + " " + std::to_string(digest);
  }

 private:
  std::map<std::string, ReaderResult> kept_;
  size_t asked_ = 0;
};

// The reader's owned runs as one byte per sector.
inline std::vector<uint8_t> OwnedMap(const ReaderResult& r, uint32_t sectors) {
  std::vector<uint8_t> owned(sectors, 0);
  for (auto [first, count] : r.owned)
    for (uint32_t s = first; s < first + count && s < sectors; ++s) owned[s] = 1;
  return owned;
}

// The reader replaying `log` onto a copy of `image` (with the reader's further options).
inline ReaderResult ReplayThroughReader(const kvtest::TempDir& dir, const std::string& image,
                                        const std::vector<platform::WrittenSector>& log,
                                        const std::string& options = "") {
  const std::string copy = dir / "replay.img";
  const std::string logFile = dir / "writes.log";
  ReaderResult r;
  EXPECT_TRUE(kvtest::CopySparse(image, copy)) << image;
  std::string bytes;
  for (const platform::WrittenSector& w : log) {
    uint8_t lba[8];
    for (int k = 0; k < 8; ++k) lba[k] = static_cast<uint8_t>(w.lba >> (8 * k));
    bytes.append(reinterpret_cast<const char*>(lba), 8);
    bytes.append(reinterpret_cast<const char*>(w.data.data()), w.data.size());
  }
  kvtest::WriteFileText(logFile, bytes);
  r.status = kvtest::Run(std::string(kPython) + " " +
                             Q(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_reader.py") + " " +
                             Q(copy) + " --offset " + std::to_string(kStart) + " --replay " +
                             Q(logFile) + options + " 2>&1",
                         &r.output);
  for (const std::string& line : Lines(r.output))
    if (line.rfind("F ", 0) == 0 || line.rfind("D ", 0) == 0) r.tree.push_back(line);
  return r;
}

// The reader's audit of every state that a prefix of `log` leaves on a copy of `image`.
inline ReaderResult AuditEveryPrefix(const kvtest::TempDir& dir, const std::string& image,
                                     const std::vector<platform::WrittenSector>& log) {
  return ReplayThroughReader(dir, image, log);
}

// The reader's verdict on each state a prefix of `log` leaves on a copy of `image`, walked as
// a whole volume: "clean", or its first fault.  Element n is the state after n writes.
inline std::vector<std::string> EachPrefixState(const kvtest::TempDir& dir,
                                                const std::string& image,
                                                const std::vector<platform::WrittenSector>& log) {
  const ReaderResult r = ReplayThroughReader(dir, image, log, " --each");
  std::vector<std::string> states;
  for (const std::string& line : Lines(r.output)) {
    if (line.rfind("state ", 0) != 0) continue;
    const size_t space = line.find(' ', 6);
    if (space != std::string::npos) states.push_back(line.substr(space + 1));
  }
  EXPECT_EQ(states.size(), log.size() + 1) << r.output;
  return states;
}

// What RunReader gives (the owned runs aside) of each state a prefix of `log` leaves on a copy
// of `image`, all read by one run of the reader: element n is the state after n writes.
inline std::vector<ReaderResult> ReadEachPrefix(const kvtest::TempDir& dir,
                                                const std::string& image,
                                                const std::vector<platform::WrittenSector>& log) {
  const ReaderResult all = ReplayThroughReader(dir, image, log, " --each --full");
  std::vector<ReaderResult> states;
  ReaderResult* now = nullptr;
  for (const std::string& line : Lines(all.output)) {
    const std::string next = "state " + std::to_string(states.size());
    if (now == nullptr && line == next) {
      now = &states.emplace_back();
    } else if (now != nullptr && line.rfind("state " + std::to_string(states.size() - 1) + " status ", 0) == 0) {
      now->status = std::stoi(line.substr(line.rfind(' ') + 1));
      ParseReading(*now);
      now = nullptr;
    } else if (now != nullptr) {
      now->output += line + "\n";
    }
  }
  EXPECT_EQ(all.status, 0) << all.output.substr(0, 4000);
  EXPECT_EQ(states.size(), log.size() + 1) << all.output.substr(0, 4000);
  if (states.size() != log.size() + 1) states.resize(log.size() + 1);
  return states;
}

// blkid -p's tags of the partition's sectors (TYPE, LABEL, UUID).
inline std::map<std::string, std::string> Blkid(const std::string& image, uint32_t sectors,
                                                uint32_t start = kStart) {
  std::string out;
  kvtest::Run("blkid -p -O " + std::to_string(uint64_t{start} * 512) + " -S " +
                  std::to_string(uint64_t{sectors} * 512) + " -o export " + Q(image) + " 2>&1",
              &out);
  std::map<std::string, std::string> tags;
  for (const std::string& line : Lines(out)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) tags[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return tags;
}

}  // namespace hpfstest
