// Power loss part-way through an operation, played back in-process from the disk's write log:
// which prefixes of the log to judge, and the states they leave on a copy of the image.
//
// Prefixes are sampled evenly over the log's sectors (a power loss may cut a request short)
// and over its requests.  Judging a state costs outside tools, so of consecutive sampled
// prefixes whose states differ only in sectors that hold a copy of some other sector of the
// image as it was (the data a move carries to clusters nothing names yet), only the last is
// judged: it holds every one of those copies, so a copy that lands on something in use shows
// there.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/disk_driver.h"

namespace prefixtest {

constexpr size_t kSectorBytes = 512;

// The sector counts of the log after each successful write request.
inline std::vector<size_t> RequestEnds(const platform::Disk& disk) {
  std::vector<size_t> ends;
  size_t end = 0;
  for (const platform::DiskRequest& r : disk.RequestLog())
    if (r.op == platform::DiskRequest::Op::Write && r.ok) ends.push_back(end += r.count);
  return ends;
}

// Every prefix of a log of `sectors` sectors, the empty and the whole log among them.
inline std::vector<size_t> EveryPrefix(size_t sectors) {
  std::vector<size_t> out(sectors + 1);
  for (size_t k = 0; k <= sectors; ++k) out[k] = k;
  return out;
}

// At least `count` prefixes (all of them when the log is shorter), half evenly over the log's
// `sectors` and half evenly over its request ends, more of each while they coincide; the empty
// and the whole log among them; sorted, each once.
inline std::vector<size_t> EvenPrefixes(const std::vector<size_t>& requestEnds, size_t sectors,
                                        size_t count) {
  const size_t requests = requestEnds.size();
  std::vector<size_t> out;
  for (size_t half = (count + 1) / 2;; half += 8) {
    out = {0, sectors};
    for (size_t i = 1; i < half; ++i) out.push_back(sectors * i / half);
    for (size_t i = 0; i < std::min(half, requests); ++i)
      out.push_back(requestEnds[requests <= half ? i : (requests - 1) * i / (half - 1)]);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() >= count || half > sectors + requests) break;
  }
  return out;
}

// The log played onto `work`: a copy of sectors [first, first + count) of the pristine disk
// image (a partition), sector `first` at offset 0.  The disk's first sector (its partition
// table) is kept in memory; the sectors between it and the partition (where the operation's
// step record lies while it works) are not kept.  Writes elsewhere fail the test.
class Replay {
 public:
  Replay(const std::string& pristine, uint64_t first, uint64_t count,
         const std::vector<platform::WrittenSector>& log, const std::string& work)
      : log_(log), first_(first), count_(count), work_(work) {
    const int in = ::open(pristine.c_str(), O_RDONLY);
    EXPECT_GE(in, 0) << pristine;
    const int out = ::open(work.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(out, 0) << work;
    EXPECT_EQ(::pread(in, mbr_, kSectorBytes, 0), static_cast<ssize_t>(kSectorBytes));
    table_ = Hash(std::string_view(reinterpret_cast<const char*>(mbr_), kSectorBytes));
    // The pristine sectors: their contents' hashes, and the copy on `work` (holes kept).
    const std::string zero(kSectorBytes, '\0');
    pristine_.assign(count, Hash(zero));
    CopyData(in, first * kSectorBytes, out, count * kSectorBytes,
             [&](uint64_t at, const char* data, size_t bytes) {
               for (size_t i = 0; i + kSectorBytes <= bytes; i += kSectorBytes) {
                 const std::string_view sector(data + i, kSectorBytes);
                 const uint64_t h = Hash(sector);
                 pristine_[(at + i) / kSectorBytes] = h;
                 if (!Uniform(sector)) copies_.insert(h);
               }
             });
    EXPECT_EQ(::ftruncate(out, static_cast<off_t>(count * kSectorBytes)), 0);
    ::close(in);
    fd_ = out;
  }
  ~Replay() {
    if (fd_ >= 0) ::close(fd_);
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Of the prefixes (sorted), those whose states need judging.  With `copiesAlike` false, only
  // states the same to the byte as the next one are left out.
  std::vector<size_t> Distinct(const std::vector<size_t>& prefixes, bool copiesAlike = true) const {
    std::unordered_map<uint64_t, uint64_t> now;   // sector -> hash of its contents, once written
    uint64_t key = 0;
    size_t done = 0;
    std::vector<uint64_t> keys;
    for (size_t end : prefixes) {
      for (; done < end; ++done) {
        const platform::WrittenSector& w = log_[done];
        if (w.lba != 0 && (w.lba < first_ || w.lba >= first_ + count_)) continue;
        const uint64_t sector = w.lba == 0 ? kTable : w.lba - first_;
        auto it = now.find(sector);
        const uint64_t before = it != now.end() ? it->second : Pristine(sector);
        const std::string_view bytes(reinterpret_cast<const char*>(w.data.data()), kSectorBytes);
        const uint64_t after = Hash(bytes);
        key -= Weight(sector, before, copiesAlike);
        key += Weight(sector, after, copiesAlike);
        now[sector] = after;
      }
      keys.push_back(key);
    }
    std::vector<size_t> out;
    for (size_t i = 0; i < prefixes.size(); ++i)
      if (i + 1 == prefixes.size() || keys[i + 1] != keys[i]) out.push_back(prefixes[i]);
    return out;
  }

  // The work file holds the state after the first `sectors` sectors of the log (no going back).
  void PlayTo(size_t sectors) {
    ASSERT_GE(sectors, played_);
    for (; played_ < sectors; ++played_) {
      const platform::WrittenSector& w = log_[played_];
      ASSERT_EQ(w.data.size(), kSectorBytes);
      if (w.lba == 0) {
        std::memcpy(mbr_, w.data.data(), kSectorBytes);
        continue;
      }
      if (w.lba < first_) continue;
      ASSERT_LT(w.lba, first_ + count_) << "a write outside: " << w.lba;
      ASSERT_EQ(::pwrite(fd_, w.data.data(), kSectorBytes,
                         static_cast<off_t>((w.lba - first_) * kSectorBytes)),
                static_cast<ssize_t>(kSectorBytes));
    }
  }

  // The first entry of the partition table as the disk now holds it.
  uint8_t EntryType() const { return mbr_[446 + 4]; }
  uint32_t EntrySectors() const {
    const uint8_t* e = mbr_ + 446 + 12;
    return uint32_t{e[0]} | uint32_t{e[1]} << 8 | uint32_t{e[2]} << 16 | uint32_t{e[3]} << 24;
  }
  const std::string& work() const { return work_; }

  // The work file's first `sectors` sectors in a file of their own (sparse), for a tool that
  // must see the partition at the size its entry gives, or that changes what it checks.
  std::string CopyOut(const std::string& to, uint64_t sectors) const {
    const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(out, 0) << to;
    CopyData(fd_, 0, out, std::min(sectors, count_) * kSectorBytes, nullptr);
    EXPECT_EQ(::ftruncate(out, static_cast<off_t>(sectors * kSectorBytes)), 0);
    ::close(out);
    return to;
  }

 private:
  // `bytes` bytes of `in` from `from` written to `out` from offset 0, holes and zeros left out;
  // `seen` is shown each piece of data read (its offset in the range).
  using Seen = std::function<void(uint64_t, const char*, size_t)>;
  static void CopyData(int in, uint64_t from, int out, uint64_t bytes, const Seen& seen) {
    static const std::vector<char> zeros(1 << 20);
    std::vector<char> chunk(zeros.size());
    for (uint64_t done = 0; done < bytes;) {
      // Skip to the next data of the file (rounded down to a sector), if the file system knows.
      const off_t data = ::lseek(in, static_cast<off_t>(from + done), SEEK_DATA);
      if (data < 0) break;
      const uint64_t next = (static_cast<uint64_t>(data) - from) / kSectorBytes * kSectorBytes;
      if (next >= bytes) break;
      if (next > done) done = next;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
      const ssize_t got = ::pread(in, chunk.data(), want, static_cast<off_t>(from + done));
      if (got <= 0) break;
      const size_t size = static_cast<size_t>(got);
      if (seen) seen(done, chunk.data(), size);
      if (std::memcmp(chunk.data(), zeros.data(), size) != 0) {
        EXPECT_EQ(::pwrite(out, chunk.data(), size, static_cast<off_t>(done)), got);
      }
      done += size;
    }
  }

  static uint64_t Hash(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }
  static bool Uniform(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [&](char c) { return c == bytes[0]; });
  }
  // What a sector adds to a state's key: nothing as it was, nothing as a copy of another sector
  // of the pristine image (when `copiesAlike`).
  uint64_t Weight(uint64_t sector, uint64_t hash, bool copiesAlike) const {
    if (hash == Pristine(sector) || (copiesAlike && sector != kTable && copies_.count(hash) != 0)) return 0;
    return (sector + 1) * 0x9E3779B97F4A7C15ull ^ hash;
  }

  // The partition table's sector, in the keys.
  static constexpr uint64_t kTable = ~uint64_t{0};
  uint64_t Pristine(uint64_t sector) const { return sector == kTable ? table_ : pristine_[sector]; }

  const std::vector<platform::WrittenSector>& log_;
  uint64_t first_;
  uint64_t count_;
  std::string work_;
  int fd_ = -1;
  size_t played_ = 0;
  uint8_t mbr_[kSectorBytes] = {};
  uint64_t table_ = 0;
  std::vector<uint64_t> pristine_;          // hash per sector of the range
  std::unordered_set<uint64_t> copies_;     // hashes of the pristine sectors that are not uniform
};

// What judging the sampled states of a resize found: whether one had the marker type in the
// entry, and how many had the real type.
struct Judged {
  bool markerSeen = false;
  size_t typedChecks = 0;
};

// Plays the log of `total` sectors to each of `judged` (sorted) and judges each state, the
// partition copied out at the size its entry gives to `part`: `always(part)` at every one,
// and where the entry shows `realType` (not the marker 0x3C) also `typed(part, markerSeen)`;
// any other type fails the test.  Stops at the first fatal failure.
inline Judged JudgeStates(Replay& replay, const std::vector<size_t>& judged, size_t total,
                          uint8_t realType, const std::string& part,
                          const std::function<void(const std::string&)>& always,
                          const std::function<void(const std::string&, bool)>& typed) {
  constexpr uint8_t kMarker = 0x3C;
  Judged out;
  for (size_t end : judged) {
    replay.PlayTo(end);
    SCOPED_TRACE("power lost after " + std::to_string(end) + " of " + std::to_string(total) +
                 " sectors");
    const uint8_t type = replay.EntryType();
    out.markerSeen = out.markerSeen || type == kMarker;
    replay.CopyOut(part, replay.EntrySectors());
    always(part);
    if (::testing::Test::HasFatalFailure()) break;
    if (type == kMarker) continue;
    EXPECT_EQ(type, realType);
    if (type != realType) break;
    typed(part, out.markerSeen);
    if (::testing::Test::HasFatalFailure()) break;
    ++out.typedChecks;
  }
  return out;
}

}  // namespace prefixtest
