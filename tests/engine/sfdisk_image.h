// Disk images partitioned by sfdisk at test time, for the table tests: the layout as sfdisk
// reads it back, its verdict, the bytes of single sectors and the hashes of sector ranges.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace sfdiskimage {

constexpr uint32_t kSector = 512;

inline std::string N(uint64_t v) { return std::to_string(v); }

inline void MustRun(const std::string& command) {
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

// A sparse image of `sectors` sectors partitioned by the sfdisk script.
inline void Make(const std::string& image, uint64_t sectors, const std::string& script) {
  kvtest::MakeSparseImage(image, sectors);
  MustRun("printf '%s' " + kvtest::Quote(script) + " | sfdisk -q " + kvtest::Quote(image));
}

// Random bytes over [start, start + count).
inline void FillRandom(const std::string& image, uint64_t start, uint64_t count) {
  MustRun("dd if=/dev/urandom of=" + kvtest::Quote(image) + " bs=512 seek=" + N(start) +
          " count=" + N(count) + " conv=notrunc status=none");
}

// The partition lines of `sfdisk -d`, as "start,size,type" in sfdisk's numbering order.
inline std::vector<std::string> Partitions(const std::string& image) {
  std::string out;
  EXPECT_EQ(kvtest::Run("sfdisk -d " + kvtest::Quote(image) + " 2>&1", &out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string fields = line.substr(colon + 3), compact;
    for (char c : fields)
      if (c != ' ') compact += c;
    // start=S,size=N,type=T[,bootable] -> S,N,T
    std::string result;
    std::istringstream parts(compact);
    for (std::string part; std::getline(parts, part, ',');) {
      const size_t eq = part.find('=');
      if (!result.empty()) result += ',';
      result += eq == std::string::npos ? part : part.substr(eq + 1);
    }
    lines.push_back(result);
  }
  return lines;
}

// sfdisk --verify finds nothing wrong.
inline ::testing::AssertionResult Verified(const std::string& image) {
  std::string out;
  const int status = kvtest::Run("sfdisk --verify " + kvtest::Quote(image) + " 2>&1", &out);
  if (status == 0 && out.find("No errors detected") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sfdisk --verify: " << out;
}

inline std::vector<uint8_t> SectorBytes(const std::string& image, uint64_t sector) {
  return kvtest::ReadFileRange(image, sector * kSector, kSector);
}

// Hex SHA-256 of the sectors [start, start + count).
inline std::string RangeHash(const std::string& image, uint64_t start, uint64_t count) {
  return kvtest::SectorsSha256(image, start, count);
}

// fsck.fat -n finds nothing wrong with the FAT volume at [start, start + count) (copied out to
// `scratch` first: fsck.fat reads whole files only).
inline ::testing::AssertionResult FatClean(const std::string& image, uint64_t start,
                                           uint64_t count, const std::string& scratch) {
  std::string out;
  kvtest::CopySectors(image, start, count, scratch, 0, true);
  const int status = kvtest::Run("fsck.fat -n " + kvtest::Quote(scratch) + " 2>&1", &out);
  std::remove(scratch.c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fsck.fat -n of sectors " << start << ": " << out;
}

// An entry of a table sector: type, start as stored, count.
struct Entry {
  uint8_t type;
  uint32_t start, count;
  bool operator==(const Entry&) const = default;
};
inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{type " << int{e.type} << ", start " << e.start << ", count " << e.count << "}";
}

inline Entry EntryOf(const std::vector<uint8_t>& sector, int index) {
  const uint8_t* e = sector.data() + 446 + 16 * index;
  auto u32 = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  return Entry{e[4], u32(e + 8), u32(e + 12)};
}

}  // namespace sfdiskimage
