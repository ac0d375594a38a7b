// FAT geometry limits: the size ranges of every cluster size measured on volumes made by
// mkfs.fat and filled by mtools so that their files lie near the end, checked against a
// brute-force search over every grid size written out here from the rule, and every size the
// limits then offer checked against that rule; the range search against the brute force on
// constructed rules; invalid chains; the stage lines of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/clustsiz.h"
#include "engine/fat/kvfat.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "engine/kvpref.h"
#include "engine/uibridge.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace fat_geometry_test {

namespace {

using kvtest::Quote;

// ---- The rule, written out from its description in clustsiz.h ------------------------------

constexpr uint32_t kFat12Limit = 4085;
// Together with kFat16Max this bounds the cluster count for FAT12 and FAT16 alike; kFat12Limit
// then decides which entry width applies.
constexpr uint32_t kFat12Min = 256;
constexpr uint32_t kFat16Max = 65278;
constexpr uint32_t kFat32Min = 65537;
constexpr uint32_t kFat32Max = 2097152;
constexpr uint32_t kRootMax = 1536;
// The probe's mark for a bad cluster, the same for all three FAT widths. It is larger than any
// cluster number, so a chain walk that tests the range stops at it.
constexpr uint32_t kBad = 0xFFFFFFF7u;

// How many old clusters fit into a new one, and so how many starting positions have to be tried.
// New clusters of 128 sectors over old ones of 4 give 32; new clusters of the same size or smaller
// give 1.
uint32_t Bases(const FAT_SIZE_RULE& r) {
  return r.sectorsPerCluster > r.alignmentStep ? r.sectorsPerCluster / r.alignmentStep : 1;
}

// On FAT12/16 the root is given at least 512 entries, on FAT32 none, because there it is a cluster
// chain.
FAT_LAYOUT Layout(const FAT_SIZE_RULE& r, uint32_t sectors, uint32_t base) {
  FAT_LAYOUT l{};
  FatComputeLayout(r.reservedSectors, r.bytesPerSector, sectors, r.sectorsPerCluster, base,
                   r.fatCount, r.fat32 ? 0 : std::max(r.rootEntries, 512u), r.fat32, &l);
  return l;
}

// A volume of `sectors` file-system sectors that the rule allows with every alignment base.
bool Allowed(const FAT_SIZE_RULE& r, uint32_t sectors) {
  // The size has to pass with all bases; the first one that breaks a condition rejects it.
  for (uint32_t k = 0; k < Bases(r); ++k) {
    const uint32_t base = r.alignmentBase + k * r.alignmentStep;
    const FAT_LAYOUT l = Layout(r, sectors, base);
    const uint32_t n = l.clusterCount;
    const uint64_t fatBytes = uint64_t{l.sectorsPerFat} * r.bytesPerSector;
    // The count agrees with the type, and the FAT holds an entry of that width per cluster.
    if (r.fat32) {
      // The two added entries are the reserved entries 0 and 1. A FAT of 512 sectors of 512 bytes
      // holds 65536 entries and so serves at most 65534 clusters.
      if (n < kFat32Min || n > kFat32Max || fatBytes / 4 < uint64_t{n} + 2) return false;
      if (r.maxFatSectors != 0 && l.sectorsPerFat > r.maxFatSectors) return false;
    } else {
      // The FAT size has to fit the 16-bit field of the boot sector.
      if (n < kFat12Min || n > kFat16Max || l.sectorsPerFat > 0xFFFF) return false;
      // A FAT12 entry takes one and a half bytes: a 512-byte sector holds 341 whole entries,
      // against 256 on FAT16.
      const uint64_t entries = n < kFat12Limit ? fatBytes * 2 / 3 : fatBytes / 2;
      if (entries < uint64_t{n} + 2) return false;
      if (l.rootEntries > kRootMax || l.rootEntries < r.rootEntriesInUse) return false;
    }
    if (l.totalSectors > sectors) return false;
    // The volume must hold the data, and its data area must not start later than the room for
    // moving clusters permits.
    if (n < r.neededClusters || l.firstDataSector > r.dataStartLimit) return false;
    // Useful: one cluster less still falls short of the largest count.
    if (sectors > r.sectorsPerCluster &&
        Layout(r, sectors - r.sectorsPerCluster, base).clusterCount >=
            (r.fat32 ? kFat32Max : kFat16Max))
      return false;
  }
  return true;
}

// A range of sizes in 512-byte sectors, both ends included. Zero for both means that no size is
// possible, which is why a default Span can be compared with a result.
struct Span {
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "[" << s.min << ", " << s.max << "]";
}

// Every grid size from the first: the first allowed one and the end of its run.
Span BruteForce(const FAT_SIZE_RULE& r, const FAT_SIZE_GRID& g) {
  // The upper bound lies beyond the largest cluster count plus generous space for the FATs. For
  // FAT16 with 4-sector clusters it is (65278 + 4) x 4 + 131072 = 392200 sectors.
  const uint64_t largest = r.fat32 ? kFat32Max : kFat16Max;
  const uint64_t stop =
      std::min<uint64_t>((largest + 4) * r.sectorsPerCluster * g.sectorScale + 131072, UINT32_MAX);
  Span s;
  bool found = false;
  // The counter has 64 bits, so adding the step near UINT32_MAX cannot wrap round and make the
  // loop endless.
  for (uint64_t size = g.first; size <= stop; size += g.step) {
    // Grid sizes are in 512-byte sectors, the rule counts the volume's own; with a scale of 8,
    // size 8192 is tested as 1024 sectors of 4096 bytes.
    if (Allowed(r, static_cast<uint32_t>(size / g.sectorScale))) {
      if (!found) s.min = static_cast<uint32_t>(size);
      found = true;
      s.max = static_cast<uint32_t>(size);
    } else if (found) {
      // The run ends at the first size refused after an allowed one; sizes beyond that gap do not
      // belong to the range.
      break;
    }
  }
  return s;
}

Span Searched(const FAT_SIZE_RULE& r, const FAT_SIZE_GRID& g, uint64_t budget) {
  Span s;
  // When the search finds nothing, whatever it left in the outputs is replaced by zeros, so that
  // it equals the empty result of the brute force.
  if (!FatSizeRange(r, g, &s.min, &s.max, budget)) s = Span{};
  return s;
}

// ---- The range search against the brute force -----------------------------------------------

struct SearchCase {
  const char* name;
  FAT_SIZE_RULE rule;
  FAT_SIZE_GRID grid;
};

// A plain FAT12/16 rule with no limit on where the data starts. The old cluster size is the
// alignment step, so together with c it decides how many bases are tried.
FAT_SIZE_RULE Rule16(uint32_t c, uint32_t needed, uint32_t oldClusterSectors) {
  return FAT_SIZE_RULE{.bytesPerSector = 512,
                       .fatCount = 2,
                       .reservedSectors = 1,
                       .rootEntries = 1024,
                       .rootEntriesInUse = 10,
                       .fat32 = false,
                       .sectorsPerCluster = c,
                       .neededClusters = needed,
                       .dataStartLimit = UINT32_MAX,
                       .maxFatSectors = 0,
                       .alignmentBase = 97,
                       .alignmentStep = oldClusterSectors};
}

FAT_SIZE_RULE Rule32(uint32_t c, uint32_t needed, uint32_t oldClusterSectors) {
  // The cluster size, the needed clusters, the FAT count and the alignment step are kept from the
  // FAT16 rule; the fields that differ on FAT32 are set below.
  FAT_SIZE_RULE r = Rule16(c, needed, oldClusterSectors);
  r.fat32 = true;
  r.rootEntries = 0;
  r.rootEntriesInUse = 0;
  r.reservedSectors = 32;
  r.maxFatSectors = 16384;
  r.alignmentBase = 16414;
  return r;
}

// The rule is taken by value, so the change applies to a copy and one expression can build a
// variant inside the table.
template <typename F>
FAT_SIZE_RULE With(FAT_SIZE_RULE r, F change) {
  change(r);
  return r;
}

// The grid is the first size, the step and the number of 512-byte sectors per volume sector. Two
// cases have no solution: 70000 clusters exceed the FAT16 maximum of 65278, and 1600 root entries
// in use exceed 1536.
const SearchCase kSearchCases[] = {
    {"FAT16, 2K clusters", Rule16(4, 3000, 4), {32, 512, 1}},
    {"FAT16 around the FAT12/16 width change", Rule16(1, 4080, 1), {1, 1, 1}},
    {"FAT16 just past the width change", Rule16(1, 4090, 1), {1, 1, 1}},
    {"FAT16, 64K clusters from 2K, 32 bases", Rule16(128, 500, 4), {512, 512, 1}},
    {"FAT16 bounded by the relocation room",
     With(Rule16(128, 500, 4), [](auto& r) { r.dataStartLimit = 300; }),
     {512, 512, 1}},
    {"FAT16, one FAT", With(Rule16(2, 10000, 2), [](auto& r) { r.fatCount = 1; }), {1, 64, 1}},
    {"FAT16, 4096-byte sectors",
     With(Rule16(2, 1000, 2),
          [](auto& r) {
            r.bytesPerSector = 4096;
            r.alignmentBase = 9;
          }),
     {8, 1024, 8}},
    {"FAT16, too much data", Rule16(4, 70000, 4), {32, 512, 1}},
    {"FAT16, a root in use beyond 1536",
     With(Rule16(4, 3000, 4),
          [](auto& r) {
            r.rootEntries = 1600;
            r.rootEntriesInUse = 1600;
          }),
     {32, 512, 1}},
    {"FAT32, 4K clusters", Rule32(8, 100000, 8), {63, 16065, 1}},
    {"FAT32, 32K clusters from 4K, bounded by the room",
     With(Rule32(64, 70000, 8), [](auto& r) { r.dataStartLimit = 20000; }),
     {2048, 2048, 1}},
    {"FAT32, 4096-byte sectors",
     With(Rule32(1, 70000, 1),
          [](auto& r) {
            r.bytesPerSector = 4096;
            // The same FAT size in bytes as in Rule32: 16384 sectors of 512 bytes are 2048 sectors
            // of 4096.
            r.maxFatSectors = 2048;
            r.alignmentBase = 2080;
          }),
     {8, 4096, 8}},
    {"FAT32 bounded by the FAT memory allows",
     With(Rule32(16, 70000, 8), [](auto& r) { r.maxFatSectors = 1000; }),
     {2048, 2048, 1}},
};

// The budget may change how the search proceeds but not what it finds, so the two extremes and the
// normal value must give the result of the brute force.
TEST(FatSizeRange, AgreesWithEveryGridSizeTriedInTurn) {
  int empty = 0;
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(c.name);
    const Span brute = BruteForce(c.rule, c.grid);
    empty += brute == Span{} ? 1 : 0;
    EXPECT_EQ(Searched(c.rule, c.grid, UINT64_MAX), brute) << "every size";
    EXPECT_EQ(Searched(c.rule, c.grid, 0), brute) << "windows";
    EXPECT_EQ(Searched(c.rule, c.grid, FAT_SIZE_SCAN_BUDGET), brute) << "as measured";
  }
  EXPECT_EQ(empty, 2);  // the two cases that cannot be had
}

// ---- Volumes ---------------------------------------------------------------------------------

// The geometry sfdisk assumes; the partition starts one track in and ends on a cylinder
// boundary, so the size grid is 16002 + k x 16065.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;
constexpr uint32_t kStart = kSpt;
// The first track is not part of the partition: one cylinder gives 16065 - 63 = 16002 sectors,
// four give 64197.
constexpr uint32_t PartitionSectors(uint32_t cylinders) { return cylinders * kCylinder - kStart; }

// A failed ASSERT leaves this function but not its caller: the test is marked as failed and runs
// on.
void Sh(const std::string& command) {
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

// Little-endian, up to four bytes; the highest byte goes in first and is shifted up by the ones
// after it.
uint32_t Le(const std::vector<uint8_t>& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | d[at + i];
  return v;
}

// What the test reads itself from the image: the boot sector, the FAT, the directory tree.
struct Probe {
  // Sector counts are in the volume's own sectors of b bytes, relative to its start, not in
  // 512-byte units.
  uint32_t b = 0, spc = 0, reserved = 0, fats = 0, rootEntries = 0, total = 0, spf = 0;
  uint32_t rootCluster = 0, clusters = 0, firstData = 0;
  bool fat32 = false;
  std::vector<uint32_t> fat;  // bad 0xFFFFFFF7, end of chain 0xFFFFFFF8
  // Root slots up to the end mark, with deleted, label and long-name slots counted in.
  uint32_t inUse = 0;
  // Lengths in clusters of the volume's present size. A FAT32 root comes first; the fixed root of
  // FAT12/16 has no chain and is left out.
  std::vector<uint32_t> directoryChains;
  std::vector<uint32_t> fileSizes;
  uint32_t eaFileSize = 0;
  bool hasEaFile = false;
};

// Sector numbers are relative to the partition and of size b, which is passed in because the probe
// has to read it from the boot sector first.
class ImageReader {
 public:
  ImageReader(const std::string& image, uint32_t start) : image_(image), start_(start) {}
  std::vector<uint8_t> Sectors(uint64_t sector, uint32_t count, uint32_t b) const {
    return kvtest::ReadFileRange(image_, uint64_t{start_} * 512 + sector * b, size_t{count} * b);
  }

 private:
  std::string image_;
  uint32_t start_;
};

uint32_t ChainLength(const Probe& p, uint32_t first) {
  uint32_t n = 0;
  // The walk ends at a value that is no cluster number, such as the marks for the end of a chain
  // or a bad cluster. The bound on n ends it for a chain that loops.
  for (uint32_t c = first; c >= 2 && c <= p.clusters + 1 && n <= p.clusters; c = p.fat[c]) ++n;
  return n;
}

std::vector<uint8_t> ReadChain(const Probe& p, const ImageReader& img, uint32_t first) {
  std::vector<uint8_t> out;
  uint32_t n = 0;
  for (uint32_t c = first; c >= 2 && c <= p.clusters + 1 && n++ <= p.clusters; c = p.fat[c]) {
    // Cluster numbers start at 2, so cluster 2 is the first one of the data area.
    const auto part = img.Sectors(p.firstData + uint64_t{c - 2} * p.spc, p.spc, p.b);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

void ReadDirectory(Probe& p, const ImageReader& img, const std::vector<uint8_t>& d, bool root,
                   int depth) {
  for (size_t at = 0; at + 32 <= d.size(); at += 32) {
    // A zero first byte means that this slot and those after it were not used.
    if (d[at] == 0) break;
    // Counted before anything is skipped, because deleted and long-name slots take up room in the
    // root as well.
    if (root) ++p.inUse;
    const uint8_t attr = d[at + 11];
    // Skips deleted slots, long-name parts, the label, and "." and "..". Following the last two
    // would lead the recursion back up the tree.
    if (d[at] == 0xE5 || (attr & 0x0F) == 0x0F || (attr & 0x08) || d[at] == '.') continue;
    uint32_t start = Le(d, at + 26, 2);
    // FAT32 keeps the high half of the start cluster at offset 20; on FAT12/16 that field is not
    // part of the number.
    if (p.fat32) start |= Le(d, at + 20, 2) << 16;
    const uint32_t size = Le(d, at + 28, 4);
    if (std::memcmp(&d[at], "EA DATA  SF", 11) == 0) {
      p.hasEaFile = true;
      p.eaFileSize = size;
    }
    // The depth limit ends the recursion if a damaged tree refers back to itself. The trees made
    // here are two levels deep.
    if ((attr & 0x10) && depth < 8) {
      p.directoryChains.push_back(ChainLength(p, start));
      ReadDirectory(p, img, ReadChain(p, img, start), false, depth + 1);
    } else if (!(attr & 0x10)) {
      p.fileSizes.push_back(size);
    }
  }
}

Probe ReadProbe(const std::string& image, uint32_t start) {
  Probe p;
  const ImageReader img(image, start);
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(image, uint64_t{start} * 512, 512);
  p.b = Le(boot, 11, 2);
  p.spc = boot[13];
  p.reserved = Le(boot, 14, 2);
  p.fats = boot[16];
  p.rootEntries = Le(boot, 17, 2);
  // The 16-bit total is zero when the volume is too large for it, and the 32-bit field then holds
  // the number.
  p.total = Le(boot, 19, 2) != 0 ? Le(boot, 19, 2) : Le(boot, 32, 4);
  p.spf = Le(boot, 22, 2);
  p.fat32 = p.spf == 0;
  if (p.fat32) {
    p.spf = Le(boot, 36, 4);
    p.rootCluster = Le(boot, 44, 4);
  }
  // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes. On FAT32
  // the entry count is zero and so is the result.
  const uint32_t rootSectors = (p.rootEntries * 32 + p.b - 1) / p.b;
  p.firstData = p.reserved + p.fats * p.spf + rootSectors;
  // The division drops sectors at the end that do not fill a cluster.
  p.clusters = (p.total - p.firstData) / p.spc;
  const std::vector<uint8_t> fat = img.Sectors(p.reserved, p.spf, p.b);
  p.fat.assign(p.clusters + 2, 0);
  for (uint32_t i = 0; i < p.clusters + 2; ++i) {
    uint32_t v = 0;
    uint32_t bad = 0;
    if (p.fat32) {
      v = Le(fat, size_t{i} * 4, 4) & 0x0FFFFFFF;
      bad = 0x0FFFFFF7;
    } else if (p.clusters < kFat12Limit) {
      // Entry i starts at byte i x 3 / 2. Entry 3 starts at byte 4 and is the upper 12 bits of the
      // two bytes there; an even entry is the lower 12 bits.
      const uint32_t w = Le(fat, size_t{i} * 3 / 2, 2);
      v = i % 2 ? w >> 4 : w & 0xFFF;
      bad = 0xFF7;
    } else {
      v = Le(fat, size_t{i} * 2, 2);
      bad = 0xFFF7;
    }
    // Brings the three widths to one form: the bad mark becomes kBad and larger values become the
    // end mark, so later code need not know the width.
    p.fat[i] = v == bad ? kBad : v > bad ? 0xFFFFFFF8u : v;
  }
  if (p.fat32) {
    p.directoryChains.push_back(ChainLength(p, p.rootCluster));
    ReadDirectory(p, img, ReadChain(p, img, p.rootCluster), true, 0);
  } else {
    ReadDirectory(p, img, img.Sectors(p.reserved + p.fats * p.spf, rootSectors, p.b), true, 0);
  }
  return p;
}

uint64_t ClustersOf(uint64_t chain, uint32_t old, uint32_t c) {
  // Going to smaller clusters the division has no remainder, as sizes are powers of two. Going to
  // larger ones it rounds up: 3 clusters of 4 sectors make 2 clusters of 8.
  return c <= old ? uint64_t{old} * chain / c : (uint64_t{old} * chain + c - 1) / c;
}

// The clusters of every size the data needs: chain by chain, each used cluster once.
std::vector<uint64_t> DataClusters(const Probe& p) {
  std::vector<bool> linked(p.clusters + 2, false);
  std::vector<bool> seen(p.clusters + 2, false);
  // Marks the clusters some other entry points to. A used cluster without such a mark is the head
  // of a chain.
  for (uint32_t c = 2; c <= p.clusters + 1; ++c)
    if (p.fat[c] >= 2 && p.fat[c] <= p.clusters + 1) linked[p.fat[c]] = true;
  std::vector<uint64_t> data(8, 0);
  auto walk = [&](uint32_t head) {
    uint64_t n = 0;
    // Stops at a cluster already seen, so a loop or two chains that join do not count a cluster
    // twice.
    for (uint32_t c = head; !seen[c];) {
      seen[c] = true;
      ++n;
      if (p.fat[c] < 2 || p.fat[c] > p.clusters + 1) break;
      c = p.fat[c];
    }
    // The rounding is done chain by chain, since two files cannot share a cluster: two chains of
    // one 4-sector cluster need two clusters of 8 sectors, not one.
    for (uint32_t i = 0; i < 8; ++i) data[i] += ClustersOf(n, p.spc, 1u << i);
  };
  // Heads go first, because a walk begun in the middle would split a chain and round it twice.
  for (uint32_t c = 2; c <= p.clusters + 1; ++c)
    if (p.fat[c] != 0 && !linked[c]) walk(c);
  // What is left are closed loops, in which each cluster is pointed to and none is a head. The
  // walk starts at the lowest cluster.
  for (uint32_t c = 2; c <= p.clusters + 1; ++c)
    if (p.fat[c] != 0 && !seen[c]) walk(c);
  return data;
}

struct Expected {
  std::vector<uint64_t> data;
  Span fat16[8];
  Span fat32[8];
  uint32_t eaAllowance[8] = {};
};

// The figures the limits must report, from the probe alone.
Expected Expect(const Probe& p, const FAT_SIZE_GRID& grid) {
  // Rebuilds the limits from the probe: first the clusters the data needs, then the room the
  // engine has for moving them, and from both a rule for each cluster size and type, whose range
  // the brute force finds.
  Expected e;
  e.data = DataClusters(p);
  const uint32_t old = p.spc;
  uint64_t freeClusters = 0;
  uint64_t bad = 0;
  for (uint32_t c = 2; c <= p.clusters + 1; ++c) {
    freeClusters += p.fat[c] == 0;
    bad += p.fat[c] == kBad;
  }
  if (p.hasEaFile) {
    // The file's length in present clusters, rounded up. With 4 clusters of 4 sectors the
    // allowance is 16 for 1-sector clusters, 8 for 8-sector clusters and 0 when the size stays.
    const uint64_t n = (p.eaFileSize + uint64_t{old} * p.b - 1) / (uint64_t{old} * p.b);
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t c = 1u << i;
      if (c != old)
        e.eaAllowance[i] = static_cast<uint32_t>(std::max(c, old) / std::min(c, old) * n);
    }
  }
  // FAT12/16 to FAT32: the root becomes a chain.
  uint64_t rootChain = 0;
  if (!p.fat32) {
    const uint64_t bytes = uint64_t{p.inUse} * 32;
    const uint64_t sectors = (bytes + p.b - 1) / p.b;
    // A root that exactly fills its clusters needs one more. With 4-sector clusters of 512-byte
    // sectors, 64 entries are 2048 bytes and give 1 + 1 = 2 clusters, while 60 entries give 1.
    rootChain = (sectors + old - 1) / old + (sectors % old == 0 && bytes % p.b == 0 ? 1 : 0);
  }
  const uint32_t perSector = p.b / 32;
  // The fields set to zero here are filled in for each cluster size in the loop below. The root
  // entries are rounded up to whole sectors: 1030 in use, at 16 to a sector, become 1040.
  FAT_SIZE_RULE r16{
      .bytesPerSector = p.b,
      .fatCount = p.fats,
      .reservedSectors = 1,
      .rootEntries = std::max(1024u, (p.inUse + perSector - 1) / perSector * perSector),
      .rootEntriesInUse = p.inUse,
      .fat32 = false,
      .sectorsPerCluster = 0,
      .neededClusters = 0,
      .dataStartLimit = 0,
      .maxFatSectors = 0,
      .alignmentBase = p.firstData,
      .alignmentStep = old};
  FAT_SIZE_RULE r32 = r16;
  r32.fat32 = true;
  r32.rootEntries = r32.rootEntriesInUse = 0;
  r32.reservedSectors = p.fat32 ? 1 : std::max(p.reserved, 32u);
  // The limit is a size in bytes, so larger sectors mean fewer of them: 2048 for sectors of 4096
  // bytes.
  r32.maxFatSectors = 16384 * 512 / p.b;
  // These two are not reset inside the loop: once the data does not fit at one cluster size, the
  // larger ones get no range either.
  bool over16 = false;
  bool over32 = false;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t c = 1u << i;
    const uint64_t root = ClustersOf(rootChain, old, c);
    const uint64_t need16 = e.data[i];
    const uint64_t need32 = e.data[i] + root;
    uint64_t a16 = 0;
    uint64_t a32 = 0;
    if (c <= old) {
      // With clusters of the same size or smaller, the data area may begin later by as many
      // sectors as are free now. For FAT32 the clusters of the new root chain are taken off first.
      a16 = freeClusters * old + p.firstData;
      if (freeClusters >= rootChain)
        a32 = (freeClusters - rootChain) * old + p.firstData;
      else
        over32 = true;
    } else {
      // Larger clusters are made of whole groups of old ones. With 1000 clusters of 4 sectors,
      // none bad, there are 500 groups of 8 sectors; if the data needs 300, the start may move by
      // 200 x 8 = 1600 sectors.
      const uint64_t groups = (p.clusters - bad) / (c / old);
      if (need16 > groups)
        over16 = true;
      else
        a16 = (groups - need16) * c + p.firstData;
      if (need32 > groups)
        over32 = true;
      else
        a32 = (groups - need32) * c + p.firstData;
    }
    const uint64_t clusterBytes = uint64_t{p.b} << i;
    // Stands after the room is worked out, so the two flags are kept up to date for sizes that get
    // no range.
    if (clusterBytes > 65536) continue;
    if (!over16) {
      r16.sectorsPerCluster = c;
      // The allowance for the extended-attribute file is added to the FAT12/16 need and not to the
      // FAT32 one.
      r16.neededClusters = static_cast<uint32_t>(need16 + e.eaAllowance[i]);
      r16.dataStartLimit = static_cast<uint32_t>(std::min<uint64_t>(a16, UINT32_MAX));
      e.fat16[i] = BruteForce(r16, grid);
    }
    // FAT32 ranges begin at clusters of 4096 bytes; smaller ones keep the empty Span.
    if (!over32 && clusterBytes >= 4096) {
      r32.sectorsPerCluster = c;
      r32.neededClusters = static_cast<uint32_t>(need32);
      r32.dataStartLimit = static_cast<uint32_t>(std::min<uint64_t>(a32, UINT32_MAX));
      e.fat32[i] = BruteForce(r32, grid);
    }
  }
  return e;
}

// One volume on a disk image, as the one partition from kStart.
struct VolumeCase {
  const char* name;
  const char* mkfs;    // mkfs.fat options after --invariant
  uint32_t cylinders;  // the partition: from kStart to the end of this cylinder
  const char* type;    // sfdisk type
  uint32_t freeAfter;  // free cylinders after the partition
  bool fat32;
  // Zero lets the file system fill the partition.
  uint32_t volumeSectors = 0;  // the file system's size when smaller than the partition
  // FAT12/16: a filler of this share of the clusters goes first and is deleted at the end;
  // FAT32 starts allocating 3000 clusters before the end instead.
  uint32_t fillerPercent = 0;
  uint32_t dataPercent = 0;  // one large file of this share, after the filler
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

// The sizes fix the FAT type. One cylinder has 16002 sectors, about 4000 clusters of 4 sectors and
// so under the FAT12 limit of 4085. FAT32 needs 38 cylinders: 610407 sectors give about 76300
// clusters of 8, above the minimum of 65537.
constexpr VolumeCase kVolumes[] = {
    {"FAT12, 2K clusters", "-F 12 -s 4", 1, "1", 1, false, 0, 85, 5},
    {"FAT16, 2K clusters, 60 percent used", "-F 16 -s 4", 4, "6", 2, false, 0, 30, 60},
    {"FAT16, 4096-byte sectors", "-F 16 -S 4096 -s 1", 5, "6", 1, false, 0, 45, 45},
    {"FAT32, 4K clusters", "-F 32 -s 8", 38, "c", 5, true},
};

// A partitioned image with one FAT volume. After construction the calls go in the order
// FillNearTheEnd, MakeEaFile, then the probe and the engine, because MakeEaFile needs the root
// entry that the filling made. The TempDir is held by reference and must outlive this object.
class FatVolumeImage {
 public:
  // The volume is made in a file of its own (mkfs.fat places it by whole sectors of its own
  // size only) and copied into the partition.
  FatVolumeImage(const kvtest::TempDir& dir, const VolumeCase& c) : dir_(dir), case_(c) {
    image_ = dir / "disk.img";
    const uint32_t sectors = PartitionSectors(c.cylinders);
    kvtest::MakeSparseImage(image_, uint64_t{kStart} + sectors + uint64_t{c.freeAfter} * kCylinder);
    kvtest::Sfdisk(image_, "start=" + std::to_string(kStart) + ", size=" + std::to_string(sectors) +
                               ", type=" + c.type + "\n");
    const std::string volume = dir / "volume.img";
    kvtest::MakeSparseImage(volume, c.volumeSectors != 0 ? c.volumeSectors : sectors);
    // The hidden-sectors field has to be given, since the volume is made in a file that does not
    // show where the partition will start.
    Sh("mkfs.fat --invariant " + std::string(c.mkfs) + " -h " + std::to_string(kStart) + " " +
       Quote(volume));
    // Without notrunc, dd would cut the image off after the volume and lose the free cylinders
    // behind it.
    Sh("dd if=" + Quote(volume) + " of=" + Quote(image_) +
       " bs=512 seek=" + std::to_string(kStart) + " conv=notrunc,sparse status=none");
  }
  std::string Mtools(const std::string& command) const {
    // The part after @@ is the byte offset of the volume inside the image.
    return "MTOOLS_SKIP_CHECK=1 " + command + " -i " +
           Quote(image_ + "@@" + std::to_string(uint64_t{kStart} * 512));
  }
  // A host file of `bytes` bytes of a fixed pattern.
  std::string HostFile(const std::string& name, uint64_t bytes) const {
    const std::string path = dir_ / name;
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + name.size());
    kvtest::WriteFileBytes(path, data);
    return path;
  }
  // A tree whose files lie near the end: FAT12/16 behind a filler that is deleted again,
  // FAT32 from the free-cluster hint on.
  void FillNearTheEnd(uint32_t clusterBytes, uint32_t clusterCount) {
    // One percent of the data area, to be multiplied by the shares. With 4000 clusters of 2048
    // bytes it is 81920 bytes, and a filler of 85 percent has 6963200.
    const uint64_t dataBytes = uint64_t{clusterCount} * clusterBytes / 100;
    if (case_.fat32) {
      // FSInfo's next-free hint (sector 1, offset 492), which mtools follows.
      std::vector<uint8_t> hint(4);
      const uint32_t from = clusterCount - 3000;
      for (int i = 0; i < 4; ++i) hint[i] = static_cast<uint8_t>(from >> (8 * i));
      std::string path = image_;
      // Sector 1 of the volume is at kStart + 1 in the image; the FAT32 case has 512-byte sectors.
      Sh("printf '" + Escaped(hint) + "' | dd of=" + Quote(path) + " bs=1 seek=" +
         std::to_string(uint64_t{kStart + 1} * 512 + 492) + " conv=notrunc status=none");
    } else {
      Sh(Mtools("mcopy") + " " + Quote(HostFile("filler.bin", dataBytes * case_.fillerPercent)) +
         " ::/FILLER.BIN");
    }
    if (case_.dataPercent != 0)
      Sh(Mtools("mcopy") + " " + Quote(HostFile("data.bin", dataBytes * case_.dataPercent + 7)) +
         " ::/DATA.BIN");
    Sh(Mtools("mmd") + " ::/D1 ::/D1/D2");
    std::string files;
    // The lengths run over 0 to 3 whole clusters plus a varying rest, so the files differ in chain
    // length and in unused space: k = 5 gives one cluster and 501 bytes.
    for (uint32_t k = 0; k < 12; ++k)
      files += " " + Quote(HostFile("f" + std::to_string(k) + ".bin",
                                    uint64_t{clusterBytes} * (k % 4) + 100 * k + 1));
    Sh(Mtools("mcopy") + files + " ::/D1/");
    Sh(Mtools("mcopy") + " " + Quote(HostFile("big.bin", uint64_t{clusterBytes} * 40 + 5)) +
       " ::/D1/D2/");
    // One byte more than three clusters makes a chain of 4. The file goes into the root, where
    // MakeEaFile looks for it.
    Sh(Mtools("mcopy") + " " + Quote(HostFile("eadata.bin", uint64_t{clusterBytes} * 3 + 1)) +
       " ::/EADATA.SF");
    // Deleted last: the files behind it stay near the end, and the free space lies in front of
    // them.
    if (!case_.fat32) Sh(Mtools("mdel") + " ::/FILLER.BIN");
  }
  // Renames the root entry EADATA.SF to the extended-attribute file's name.
  void MakeEaFile() {
    const Probe p = ReadProbe(image_, kStart);
    const ImageReader img(image_, kStart);
    // On FAT32 the root is found through its first cluster, on FAT12/16 directly after the last
    // FAT.
    const uint64_t rootSector =
        p.fat32 ? p.firstData + uint64_t{p.rootCluster - 2} * p.spc : p.reserved + p.fats * p.spf;
    const std::vector<uint8_t> root = img.Sectors(rootSector, 1, p.b);
    for (size_t at = 0; at + 32 <= root.size(); at += 32) {
      // A name on disk is 8 + 3 characters padded with blanks and has no dot.
      if (std::memcmp(&root[at], "EADATA  SF ", 11) != 0) continue;
      const uint64_t offset = uint64_t{kStart} * 512 + rootSector * p.b + at;
      // Overwrites the 11 name bytes alone, so the attributes, the start cluster and the size of
      // the entry stay as they were.
      Sh("printf 'EA DATA  SF' | dd of=" + Quote(image_) + " bs=1 seek=" + std::to_string(offset) +
         " conv=notrunc status=none");
      return;
    }
    ADD_FAILURE() << "no EADATA.SF in the root's first sector";
  }
  // Writes FAT entry `cluster` of every copy (FAT12/16/32 as the probe reads it).
  void SetFatEntry(uint32_t cluster, uint32_t value) {
    const Probe p = ReadProbe(image_, kStart);
    // The copies have to stay equal, or a reader could see a different chain depending on which
    // one it uses.
    for (uint32_t copy = 0; copy < p.fats; ++copy) {
      const uint64_t fatStart =
          uint64_t{kStart} * 512 + (p.reserved + uint64_t{copy} * p.spf) * p.b;
      std::vector<uint8_t> bytes;
      uint64_t at = 0;
      if (p.fat32) {
        at = fatStart + uint64_t{cluster} * 4;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
      } else if (p.clusters < kFat12Limit) {
        at = fatStart + uint64_t{cluster} * 3 / 2;
        // A 12-bit entry shares a byte with its neighbour, so the two bytes are read first and the
        // other four bits put back. For cluster 3 the low four bits at byte 4 belong to cluster 2.
        std::vector<uint8_t> w = kvtest::ReadFileRange(image_, at, 2);
        uint32_t word = Le(w, 0, 2);
        word = cluster % 2 ? (word & 0x000F) | (value & 0xFFF) << 4
                           : (word & 0xF000) | (value & 0xFFF);
        bytes = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
      } else {
        at = fatStart + uint64_t{cluster} * 2;
        bytes = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
      }
      Sh("printf '" + Escaped(bytes) + "' | dd of=" + Quote(image_) +
         " bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none");
    }
  }
  const std::string& image() const { return image_; }

 private:
  static std::string Escaped(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[8];
    for (uint8_t b : bytes) {
      // Three octal digits each time, so that printf does not take a following digit as part of
      // the number: 0xFF becomes \377.
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      s += buf;
    }
    return s;
  }
  const kvtest::TempDir& dir_;
  VolumeCase case_;
  std::string image_;
};

// The engine on the image and the FAT volume of its partition.
class Session {
 public:
  // The members are built in the order of their declaration: the engine first, then the record
  // looked up in it, then the volume on that record. Without a record the volume stays null.
  explicit Session(const std::string& image)
      : engine_(kvtest::ImageEngineSession(image, kHeads, kSpt)),
        record_(kvtest::PartitionRecordAt(0, kStart)) {
    EXPECT_NE(record_, nullptr);
    if (record_ != nullptr) volume_ = std::make_unique<FAT_VOLUME>(record_);
  }
  ~Session() {
    // The volume uses a partition record of the engine, so it has to go first.
    volume_.reset();
    engine_.reset();
  }
  FAT_VOLUME* volume() { return volume_.get(); }
  KVPARTITION* record() { return record_; }
  FAT_SIZE_GRID Grid() const {
    // The scale of 1 suits volumes with 512-byte sectors; the caller sets it for larger ones.
    return FAT_SIZE_GRID{record_->firstAlignedSize, record_->cylinderSize, 1};
  }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
  std::unique_ptr<FAT_VOLUME> volume_;
};

// A bridge with the 64K preference, so that every measured range reaches the limits.
class Allow64K {
 public:
  // The bridge points to the preferences and the installer to the bridge. The order of the members
  // builds them in that sequence and takes the installation down first.
  Allow64K() : bridge_(&preferences_), install_(&bridge_) {
    preferences_.SetAllow64KClusters(true);
  }

 private:
  PREFERENCES preferences_;
  UIBRIDGE bridge_;
  ScopedUiBridge install_;
};

class FatGeometryVolumes : public ::testing::TestWithParam<VolumeCase> {};

// The expected figures come from the image alone, through the probe, and are compared with the
// measured tables for all eight cluster sizes. After that the limits are driven through their
// sizes as a user would, and each choice has to lie within the expected range.
TEST_P(FatGeometryVolumes, RangesAgreeWithTheBruteForceAndEveryOfferedSizeIsAllowed) {
  const VolumeCase& c = GetParam();
  kvtest::TempDir dir;
  FatVolumeImage disk(dir, c);
  {
    // The empty volume is probed first, because the filling depends on the cluster size and count
    // that mkfs.fat chose.
    const Probe before = ReadProbe(disk.image(), kStart);
    disk.FillNearTheEnd(before.spc * before.b, before.clusters);
  }
  disk.MakeEaFile();
  const Probe p = ReadProbe(disk.image(), kStart);
  ASSERT_TRUE(p.hasEaFile);
  // The files lie in the last quarter of the data area.
  uint32_t lastUsed = 0;
  for (uint32_t k = 2; k <= p.clusters + 1; ++k)
    if (p.fat[k] != 0) lastUsed = k;
  // If the files lay at the front, there would be ample room for moving them and the relocation
  // limit would not be tested.
  ASSERT_GT(lastUsed, p.clusters * (c.fillerPercent + c.dataPercent) / 100) << "files near the end";

  Allow64K allow;
  Session session(disk.image());
  ASSERT_NE(session.volume(), nullptr);
  FAT_GEOMETRY g;
  ASSERT_EQ(MeasureFatGeometry(session.volume(), true, &g), KV_OK);
  const uint32_t scale = p.b / 512;
  FAT_SIZE_GRID grid = session.Grid();
  // 8 for sectors of 4096 bytes: the grid counts 512-byte sectors, the rules the volume's own.
  grid.sectorScale = scale;
  const Expected e = Expect(p, grid);

  bool any16 = false;
  bool any32 = false;
  for (uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    EXPECT_EQ(g.tables.dataClusters[i], e.data[i]);
    EXPECT_EQ(g.eaAllowance[i], e.eaAllowance[i]);
    // The outer parentheses are needed, as the macro would otherwise split its arguments at the
    // comma inside the braces.
    EXPECT_EQ((Span{g.tables.fat16Min[i], g.tables.fat16Max[i]}), e.fat16[i]);
    EXPECT_EQ((Span{g.tables.fat32Min[i], g.tables.fat32Max[i]}), e.fat32[i]);
    any16 |= e.fat16[i].min != 0;
    any32 |= e.fat32[i].min != 0;
    // The slack and the directories in clusters of this size.
    const uint64_t cluster = uint64_t{p.b} << i;
    uint64_t slack = 0;
    for (uint32_t size : p.fileSizes)
      if (size != 0) slack += (size + cluster - 1) / cluster * cluster - size;
    uint64_t directories = 0;
    for (uint32_t chain : p.directoryChains)
      directories += ClustersOf(chain, p.spc, 1u << i) * cluster;
    EXPECT_EQ(g.tables.slackBytes[i], slack);
    EXPECT_EQ(g.tables.directoryBytes[i], directories);
  }
  // Comparing two empty ranges proves little, so each type must have a range for at least one
  // cluster size.
  EXPECT_TRUE(any16);
  EXPECT_TRUE(any32);
  uint64_t files = 0;
  for (uint32_t size : p.fileSizes) files += size;
  EXPECT_EQ(g.fileBytes, files);
  EXPECT_EQ(g.rootEntriesInUse, p.inUse);
  EXPECT_EQ(g.maxFat32FatSectors, 16384u);
  // The total is reported in 512-byte sectors, the first data sector in the volume's own.
  EXPECT_EQ(g.figures.totalSectors, p.total * scale);
  EXPECT_EQ(g.figures.firstDataSector, p.firstData);

  // Every size the limits let the user reach, with the cluster size and type they choose.
  FAT_LIMITS limits;
  ASSERT_EQ(GetGeometryLimits(session.volume(), &limits, false), KV_OK);
  const auto sweep = [&](const char* what) {
    SCOPED_TRACE(what);
    int offered = 0;
    // The step is one cylinder, the distance between two sizes that end on a cylinder boundary.
    for (uint64_t size = limits.MinSize(); size <= limits.MaxSize(); size += kCylinder) {
      limits.SetSize(static_cast<uint32_t>(size));
      const uint32_t i = limits.ChosenClusterIndex();
      // Has to hold before the index is used on the arrays of eight. A failed ASSERT leaves the
      // lambda, not the test.
      ASSERT_LT(i, 8u);
      const Span& span = limits.FatType() == FAT_TYPE_32 ? e.fat32[i] : e.fat16[i];
      EXPECT_GE(limits.NewSize(), span.min) << size;
      EXPECT_LE(limits.NewSize(), span.max) << size;
      EXPECT_EQ((limits.NewSize() + kStart) % kCylinder, 0u) << size;
      ++offered;
    }
    // Without this, a minimum above the maximum would pass with no size tried.
    EXPECT_GT(offered, 0);
  };
  sweep(c.fat32 ? "FAT32" : "FAT16");
  // The second sweep runs only if the limits accept the other type; otherwise it would repeat the
  // first.
  if (limits.SetFatType(c.fat32 ? FAT_TYPE_16 : FAT_TYPE_32) != limits.InitialFatType())
    sweep(c.fat32 ? "as FAT16" : "as FAT32");
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatGeometryVolumes, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) {
                           std::string name;
                           // GoogleTest allows no blanks or commas in a test name, so "FAT12, 2K
                           // clusters" becomes "FAT122Kclusters".
                           for (const char* s = info.param.name; *s; ++s)
                             if (std::isalnum(static_cast<unsigned char>(*s))) name += *s;
                           return name;
                         });

TEST(FatGeometry, DataThatFillsLargerClustersLeavesThemAndAllLargerOnesWithoutRange) {
  // 512-byte clusters, well over half of them single-cluster files: from 1K clusters on the
  // data needs more clusters than the volume has.
  kvtest::TempDir dir;
  // The volume has 2048 sectors, so at 1K clusters there are fewer than 1024 of them, against 1200
  // files that need one each.
  const VolumeCase c{"FAT12, 512-byte clusters", "-F 12 -s 1", 1, "1", 1, false, 2048};
  FatVolumeImage disk(dir, c);
  const std::string many = dir / "many";
  Sh("mkdir " + Quote(many) + " && cd " + Quote(many) +
     " && for i in $(seq 1 1200); do printf x > f$i; done");
  // The FAT12 root has a fixed number of entries, while a subdirectory grows with the files put
  // into it.
  Sh(disk.Mtools("mmd") + " ::/MANY");
  Sh(disk.Mtools("mcopy") + " " + Quote(many) + "/* ::/MANY/");
  const Probe p = ReadProbe(disk.image(), kStart);

  Allow64K allow;
  Session session(disk.image());
  FAT_GEOMETRY g;
  ASSERT_EQ(MeasureFatGeometry(session.volume(), false, &g), KV_OK);
  const Expected e = Expect(p, session.Grid());
  // The present size must have a range; otherwise the empty ranges for the larger ones would say
  // nothing about the data.
  EXPECT_NE(g.tables.fat16Min[0], 0u);
  EXPECT_EQ((Span{g.tables.fat16Min[0], g.tables.fat16Max[0]}), e.fat16[0]);
  for (uint32_t i = 1; i < 8; ++i) {
    EXPECT_EQ(g.tables.fat16Min[i], 0u) << i;
    EXPECT_EQ(g.tables.fat16Max[i], 0u) << i;
    EXPECT_EQ(g.tables.fat32Min[i], 0u) << i;
  }
}

TEST(FatGeometry, AnInvalidLinkEndsTheMeasureAndALoopIsCountedOnce) {
  struct Case {
    const char* name;
    std::function<uint32_t(const Probe&, uint32_t first)> value;  // for the file's first link
    KVRET result;
  };
  const Case cases[] = {
      {"a link to cluster 1", [](const Probe&, uint32_t) { return 1u; }, ERR_FAT_BAD_CHAIN_LINK},
      {"a link past the last cluster", [](const Probe& p, uint32_t) { return p.clusters + 2; },
       ERR_FAT_BAD_CHAIN_LINK},
      {"a link back to the file's first cluster",
       [](const Probe&, uint32_t first) { return first; }, KV_OK},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    kvtest::TempDir dir;
    const VolumeCase c{"FAT16", "-F 16 -s 4", 2, "6", 0, false};
    FatVolumeImage disk(dir, c);
    // Exactly three clusters of 2K, which lie one after another on the fresh volume: first, first
    // + 1 and first + 2.
    Sh(disk.Mtools("mcopy") + " " + Quote(disk.HostFile("three.bin", 3 * 2048)) + " ::/THREE.BIN");
    const Probe before = ReadProbe(disk.image(), kStart);
    uint32_t first = 0;
    for (uint32_t k = 2; k <= before.clusters + 1 && first == 0; ++k)
      if (before.fat[k] != 0) first = k;
    // The root of a FAT16 volume has no cluster: the first used cluster is the file's.
    ASSERT_NE(first, 0u);
    // Replaces the entry of the second cluster, which pointed to the third. The third is then a
    // chain of its own, as no entry leads to it.
    disk.SetFatEntry(first + 1, t.value(before, first));
    const Probe p = ReadProbe(disk.image(), kStart);

    Session session(disk.image());
    FAT_GEOMETRY g;
    FAT_LIMITS limits;
    EXPECT_EQ(GetGeometryLimits(session.volume(), &limits, false), t.result);
    if (t.result != KV_OK) {
      // After an error the limits must be left without a size that a caller could offer.
      EXPECT_EQ(limits.MaxSize(), 0u) << "limits not initialised";
      continue;
    }
    ASSERT_EQ(MeasureFatGeometry(session.volume(), false, &g), KV_OK);
    const std::vector<uint64_t> data = DataClusters(p);
    // Index 2 stands for 4 sectors, the volume's own cluster size, so the count is not rounded.
    // The cut-off cluster is walked first as a head and gives 1, then the closed loop of two gives
    // 2.
    EXPECT_EQ(g.tables.dataClusters[2], 3u);  // the loop's two clusters and the cut-off one
    EXPECT_EQ(g.tables.dataClusters[2], data[2]);
  }
}

TEST(FatGeometry, EveryStageIsLogged) {
  kvtest::TempDir dir;
  const VolumeCase c{"FAT16", "-F 16 -s 4", 2, "6", 0, false};
  FatVolumeImage disk(dir, c);
  Session session(disk.image());
  // Created after the session, so that the text begins with what the measuring itself logs.
  kvtest::DebugCapture log;
  FAT_LIMITS limits;
  ASSERT_EQ(GetGeometryLimits(session.volume(), &limits, true), KV_OK);
  const char* const stages[] = {
      "GetGeometryLimits: Starting\r\n",
      "GetGeometryLimits: avail = ",
      "GetGeometryLimits: Max FAT32 FAT sects = 16384\n",
      "GetGeometryLimits: Analyzing cluster chains\r\n",
      "GetGeometryLimits: Starting waste calculation\r\n",
      "GetGeometryLimits: Building directory table\r\n",
      "GetGeometryLimits: Done building directory table\r\n",
      "GetGeometryLimits: Waste calculations done\r\n",
      "GetGeometryLimits: Done\r\n",
  };
  size_t at = 0;
  for (const char* stage : stages) {
    // The search goes on from the last hit, so the stages have to appear in the listed order and
    // not merely somewhere in the text.
    const size_t found = log.text().find(stage, at);
    ASSERT_NE(found, std::string::npos) << stage << "\n" << log.text();
    at = found;
  }
  // The present size is the partition's, which mkfs.fat leaves a few sectors past the volume.
  EXPECT_EQ(limits.NewSize(), PartitionSectors(c.cylinders));
  EXPECT_LT(ReadProbe(disk.image(), kStart).total, PartitionSectors(c.cylinders));
  // Measuring alone must not count as a change made by the user.
  EXPECT_FALSE(limits.IsChanged());
}

}  // namespace

}  // namespace fat_geometry_test
