// The FAT volume check on a FAT32 volume of 2.1 GiB holding 100,000 files, beside fsck.fat -n
// on the same volume.  Reported per iteration: our check's time (the benchmark's time),
// fsck.fat's time and the ratio ours / fsck.fat (below 1: faster).
//
// The volume is made once (and kept for later runs) in $KV_BENCH_DIR, else /tmp: mkfs.fat
// formats it, then the tree is written straight into it here (mtools takes minutes per ten
// thousand files): 100 folders with long names, 1,000 files each with a long name and 0 to 3
// clusters, contiguous chains, both FAT copies and the FSInfo counts.  File data is left as
// the sparse zeros it is.  fsck.fat -n must find the volume clean before anything is timed.
// The engine sees the volume as the one partition of a disk (a table in memory before it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fatcheck.h"
#include "engine/fat/kvfat.h"
#include "engine/kvengine.h"
#include "engine/kvlib2.h"
#include "platform/debug_output.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace {

// Times FAT_VOLUME::Check against fsck.fat on one generated volume. Fixture returns the volume
// file, formatting it and filling it through TreeWriter if it is absent. VolumeDisk then puts a
// partition table in front of that file, so the engine lists it as a partition, and the benchmark
// picks the record by its start sector and class. One untimed check must give the right result and
// file count before the timed loop starts. The sector and geometry constants are shared by the
// file's size, the table and the disk, so they must change together.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kStart = kSpt;
constexpr uint32_t kCylinders = 275;   // 2.1 GiB
// The partition starts on the second track and ends on a cylinder boundary: 275 * 255 * 63 - 63 =
// 4417812 sectors.
constexpr uint64_t kVolumeSectors = uint64_t{kCylinders} * kHeads * kSpt - kStart;
constexpr uint32_t kFolders = 100;
constexpr uint32_t kFilesPerFolder = 1000;
constexpr uint32_t kSector = 512;
// Bumped whenever the generated volume changes, so that an old one is made again.
constexpr const char* kFixtureName = "kvbench-fat32-100k-v2";

std::string FixtureDir() {
  const char* dir = std::getenv("KV_BENCH_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Assembles the little-endian value byte by byte, so neither the host's byte order nor the field's
// alignment matters.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} | uint32_t{Get16(p + 2)} << 16; }

// Writes the tree into a freshly formatted FAT32 volume.
class TreeWriter {
 public:
  explicit TreeWriter(int fd) : fd_(fd) {}

  // Takes the layout from the boot sector, then writes folders before the root, because a root
  // entry needs its folder's first cluster. The FAT copies and FSInfo come last, when every chain
  // is linked and next_ has its final value.
  bool Run() {
    uint8_t boot[kSector];
    if (pread(fd_, boot, kSector, 0) != static_cast<ssize_t>(kSector)) return false;
    bytesPerSector_ = Get16(boot + 11);
    spc_ = boot[13];
    reserved_ = Get16(boot + 14);
    fats_ = boot[16];
    spf_ = Get32(boot + 36);
    const uint32_t total = Get32(boot + 32);
    rootCluster_ = Get32(boot + 44);
    fsInfo_ = Get16(boot + 48);
    dataStart_ = reserved_ + fats_ * spf_;
    clusterBytes_ = bytesPerSector_ * spc_;
    // The division drops sectors at the end that do not fill a whole cluster.
    clusters_ = (total - dataStart_) / spc_;
    // Indexed by cluster number. Data clusters are numbered from 2, hence two more entries than
    // there are clusters.
    fat_.assign(clusters_ + 2, 0);
    std::vector<uint8_t> raw(size_t{spf_} * bytesPerSector_);
    if (pread(fd_, raw.data(), raw.size(), off_t{reserved_} * bytesPerSector_) !=
        static_cast<ssize_t>(raw.size()))
      return false;
    // Keeps the formatter's entries 0 and 1, which describe no data cluster, and entry 2;
    // everything above is built here.
    for (uint32_t c = 0; c < 3 && c < fat_.size(); ++c) fat_[c] = Get32(raw.data() + 4 * c);
    // Clusters are handed out upward from here without gaps, which holds only on a volume with
    // nothing stored beyond the root's first cluster.
    next_ = rootCluster_ + 1;

    std::vector<uint8_t> root;
    for (uint32_t d = 0; d < kFolders; ++d) {
      const uint32_t first = WriteFolder(d);
      char shortName[12];
      std::snprintf(shortName, sizeof shortName, "D%07u   ", d);
      char longName[40];
      std::snprintf(longName, sizeof longName, "Folder number %03u", d);
      AddNamed(&root, longName, shortName, FAT_ATTR_DIRECTORY, first, 0);
    }
    // The root: its first cluster is mkfs.fat's, more are linked on.
    if (!WriteDirectory(root, rootCluster_)) return false;
    return WriteFats() && WriteFsInfo();
  }

 private:
  // Links count clusters in a row and ends the chain: with next_ at 10, Allocate(3) sets 10 to 11,
  // 11 to 12 and 12 to the end mark, and leaves next_ at 13. A count of 0 reserves nothing but
  // still returns next_, so callers must not store that as a start.
  uint32_t Allocate(uint32_t count) {
    const uint32_t first = next_;
    for (uint32_t i = 0; i < count; ++i) fat_[first + i] = i + 1 < count ? first + i + 1 : 0x0FFFFFFF;
    next_ += count;
    return first;
  }
  static void PutEntry(std::vector<uint8_t>* dir, const char* name11, uint8_t attribute,
                       uint32_t start, uint32_t size) {
    uint8_t e[FAT_DIR_ENTRY_SIZE] = {};
    std::memcpy(e, name11, FAT_NAME83_SIZE);
    e[11] = attribute;
    const uint16_t date = (40 << 9) | (1 << 5) | 1;   // 2020-01-01
    // One date serves for creation, last access and last write; the time fields stay zero, which
    // is midnight.
    e[16] = e[18] = e[24] = static_cast<uint8_t>(date);
    e[17] = e[19] = e[25] = static_cast<uint8_t>(date >> 8);
    // FAT32 splits the start cluster: the upper 16 bits go to offset 20, the lower 16 to offset
    // 26.
    e[20] = static_cast<uint8_t>(start >> 16);
    e[21] = static_cast<uint8_t>(start >> 24);
    e[26] = static_cast<uint8_t>(start);
    e[27] = static_cast<uint8_t>(start >> 8);
    for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    dir->insert(dir->end(), e, e + sizeof e);
  }
  static void AddNamed(std::vector<uint8_t>* dir, const char* longName, const char* shortName,
                       uint8_t attribute, uint32_t start, uint32_t size) {
    // Checksum over the 11 bytes of the short name: rotate right by one bit, then add the next
    // byte. Every slot carries it, and a checker uses it to tie the slots to the short entry, so
    // it must be computed from the same bytes PutEntry stores.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < FAT_NAME83_SIZE; ++i)
      sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(shortName[i]));
    const uint32_t length = static_cast<uint32_t>(std::strlen(longName));
    const uint32_t slots = (length + FAT_LFN_UNITS_PER_SLOT - 1) / FAT_LFN_UNITS_PER_SLOT;
    // Byte offsets of a slot's 13 UTF-16 units; the gaps step over the attribute, type and
    // checksum bytes at 11 to 13 and the cluster field at 26.
    static const uint8_t kUnits[FAT_LFN_UNITS_PER_SLOT] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Slots are stored last part first, directly before the short entry, and the first one stored
    // carries the FAT_LFN_LAST flag.
    for (uint32_t n = slots; n >= 1; --n) {
      uint8_t s[FAT_DIR_ENTRY_SIZE] = {};
      s[0] = static_cast<uint8_t>(n | (n == slots ? FAT_LFN_LAST : 0));
      s[11] = FAT_ATTR_LONG_NAME;
      s[13] = sum;
      for (uint32_t j = 0; j < FAT_LFN_UNITS_PER_SLOT; ++j) {
        const uint32_t at = (n - 1) * FAT_LFN_UNITS_PER_SLOT + j;
        // A name that does not fill its last slot gets one zero unit and then 0xFFFF. The 17
        // characters of a folder name leave 4 in the second slot, then the zero and eight fillers;
        // the 26 of a file name fill two slots exactly and need neither.
        const uint16_t u = at < length ? static_cast<uint8_t>(longName[at]) : at == length ? 0 : 0xFFFF;
        s[kUnits[j]] = static_cast<uint8_t>(u);
        s[kUnits[j] + 1] = static_cast<uint8_t>(u >> 8);
      }
      dir->insert(dir->end(), s, s + sizeof s);
    }
    PutEntry(dir, shortName, attribute, start, size);
  }
  // Writes a directory's bytes into the chain from `first` on, extended as it needs.
  bool WriteDirectory(std::vector<uint8_t> bytes, uint32_t first) {
    const uint32_t clusters = static_cast<uint32_t>((bytes.size() + clusterBytes_ - 1) / clusterBytes_);
    // Even an empty directory takes one cluster. The zero padding also marks the end of the
    // entries for a reader.
    bytes.resize(size_t{std::max<uint32_t>(clusters, 1)} * clusterBytes_, 0);
    uint32_t c = first;
    for (uint32_t i = 0; i < std::max<uint32_t>(clusters, 1); ++i) {
      if (i > 0) {
        // The added clusters come from next_, so for the root they lie behind all folders and
        // files and its chain is not contiguous.
        const uint32_t added = Allocate(1);
        fat_[c] = added;
        c = added;
      }
      // Cluster 2 is the first one in the data area, hence c - 2.
      const off_t at = (off_t{dataStart_} + off_t{c - 2} * spc_) * bytesPerSector_;
      if (pwrite(fd_, bytes.data() + size_t{i} * clusterBytes_, clusterBytes_, at) !=
          static_cast<ssize_t>(clusterBytes_))
        return false;
    }
    fat_[c] = 0x0FFFFFFF;
    return true;
  }
  uint32_t WriteFolder(uint32_t d) {
    // ".", "..", and per file two long-name slots (26 characters) and its entry.
    const uint32_t slots = 2 + kFilesPerFolder * 3;
    const uint32_t clusters = (slots * FAT_DIR_ENTRY_SIZE + clusterBytes_ - 1) / clusterBytes_;
    // The directory's clusters are reserved before its files', so its size must be known ahead:
    // 3002 entries of 32 bytes are 96064 bytes, or 24 clusters of 4096.
    const uint32_t first = Allocate(clusters);
    std::vector<uint8_t> dir;
    PutEntry(&dir, ".          ", FAT_ATTR_DIRECTORY, first, 0);
    // A parent that is the root is recorded as cluster 0, whatever the root's real cluster number.
    PutEntry(&dir, "..         ", FAT_ATTR_DIRECTORY, 0, 0);
    for (uint32_t f = 0; f < kFilesPerFolder; ++f) {
      const uint32_t n = d * kFilesPerFolder + f;
      // Spreads sizes over 0 to just under three clusters, the same on each build. With 4096-byte
      // clusters, file 0 is empty, file 1 has 7919 bytes in 2 clusters and file 2 has 3550 bytes
      // in 1.
      const uint32_t size = (n * 7919u) % (3 * clusterBytes_);
      const uint32_t count = (size + clusterBytes_ - 1) / clusterBytes_;
      // An empty file owns no chain, and its entry must say start cluster 0.
      const uint32_t start = count > 0 ? Allocate(count) : 0;
      char shortName[12];
      std::snprintf(shortName, sizeof shortName, "F%07uTXT", n);
      char longName[40];
      std::snprintf(longName, sizeof longName, "document number %06u.txt", n);
      AddNamed(&dir, longName, shortName, FAT_ATTR_ARCHIVE, start, size);
    }
    dir.resize(size_t{clusters} * clusterBytes_, 0);
    for (uint32_t i = 0; i < clusters; ++i) {
      // Adding i to first is enough here because Allocate made the chain contiguous.
      const off_t at = (off_t{dataStart_} + off_t{first + i - 2} * spc_) * bytesPerSector_;
      if (pwrite(fd_, dir.data() + size_t{i} * clusterBytes_, clusterBytes_, at) !=
          static_cast<ssize_t>(clusterBytes_))
        return 0;
    }
    return first;
  }
  bool WriteFats() {
    std::vector<uint8_t> raw(size_t{spf_} * bytesPerSector_, 0);
    for (size_t c = 0; c < fat_.size(); ++c)
      for (int i = 0; i < 4; ++i) raw[4 * c + i] = static_cast<uint8_t>(fat_[c] >> (8 * i));
    // Every copy gets the same bytes, since a checker compares them with each other.
    for (uint32_t copy = 0; copy < fats_; ++copy)
      if (pwrite(fd_, raw.data(), raw.size(), (off_t{reserved_} + off_t{copy} * spf_) * bytesPerSector_) !=
          static_cast<ssize_t>(raw.size()))
        return false;
    return true;
  }
  bool WriteFsInfo() {
    uint8_t s[kSector];
    const off_t at = off_t{fsInfo_} * bytesPerSector_;
    // The sector is read first so that its signatures survive; only the two counts are replaced.
    if (pread(fd_, s, kSector, at) != static_cast<ssize_t>(kSector)) return false;
    // Allocation has no gaps and begins at 2, so next_ - 2 clusters are in use: next_ at 102 means
    // clusters 2 to 101, which is 100.
    const uint32_t freeCount = clusters_ - (next_ - 2);
    for (int i = 0; i < 4; ++i) {
      s[488 + i] = static_cast<uint8_t>(freeCount >> (8 * i));
      s[492 + i] = static_cast<uint8_t>(next_ >> (8 * i));
    }
    return pwrite(fd_, s, kSector, at) == static_cast<ssize_t>(kSector);
  }

  // Borrowed: Fixture opens and closes it.
  int fd_;
  uint32_t bytesPerSector_ = 0, spc_ = 0, reserved_ = 0, fats_ = 0, spf_ = 0;
  uint32_t rootCluster_ = 0, fsInfo_ = 0, dataStart_ = 0, clusterBytes_ = 0, clusters_ = 0;
  uint32_t next_ = 0;
  // The whole FAT in memory, reaching the volume only in WriteFats.
  std::vector<uint32_t> fat_;
};

// The volume file, made when it is not there yet; "" when it cannot be made sound.
std::string Fixture() {
  const std::string path = FixtureDir() + "/" + kFixtureName + ".img";
  if (access(path.c_str(), R_OK) == 0) return path;
  // Built under another name and renamed only after fsck.fat accepts it, because a file at the
  // final path is reused without a new check.
  const std::string building = path + ".part";
  std::remove(building.c_str());
  // The -h value records the sectors before the volume and so matches the partition start that
  // VolumeDisk puts in its table.
  if (Shell("truncate -s " + std::to_string(kVolumeSectors * kSector) + " '" + building + "'") != 0 ||
      Shell("mkfs.fat -F 32 --invariant -h " + std::to_string(kStart) + " '" + building +
            "' >/dev/null") != 0)
    return "";
  const int fd = open(building.c_str(), O_RDWR);
  if (fd < 0) return "";
  const bool written = TreeWriter(fd).Run();
  close(fd);
  if (!written || Shell("fsck.fat -n '" + building + "' >/dev/null 2>&1") != 0) return "";
  std::rename(building.c_str(), path.c_str());
  return path;
}

// A disk whose first kStart sectors are a partition table in memory and whose partition is
// the volume file.
class VolumeDisk : public platform::DiskBackend {
 public:
  VolumeDisk(std::unique_ptr<platform::DiskBackend> volume) : volume_(std::move(volume)) {
    head_.assign(size_t{kStart} * kSector, 0);
    // First of the table's four entries; the other three stay zero, meaning unused.
    uint8_t* entry = head_.data() + 446;
    entry[4] = 0x0C;   // FAT32 with LBA
    const uint32_t start = kStart, count = static_cast<uint32_t>(kVolumeSectors);
    // CHS of the first and last sectors (below cylinder 1024).
    entry[1] = 1;
    entry[2] = 1;
    entry[3] = 0;
    const uint32_t last = start + count - 1;
    // The last sector is 63 + 4417812 - 1 = 4417874, which gives cylinder 274, head 254, sector
    // 63.
    const uint32_t cyl = last / (kHeads * kSpt), head = last / kSpt % kHeads, sec = last % kSpt + 1;
    entry[5] = static_cast<uint8_t>(head);
    // The sector takes the low 6 bits and the cylinder's bits 8 and 9 the top two: sector 63 and
    // cylinder 274 give 0x7F here and 18 in the next byte.
    entry[6] = static_cast<uint8_t>(sec | ((cyl >> 2) & 0xC0));
    entry[7] = static_cast<uint8_t>(cyl);
    for (int i = 0; i < 4; ++i) {
      entry[8 + i] = static_cast<uint8_t>(start >> (8 * i));
      entry[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    head_[510] = 0x55;
    head_[511] = 0xAA;
  }
  uint64_t SectorCount() const override { return kStart + volume_->SectorCount(); }
  bool Writable() const override { return false; }
  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // A request may straddle the table and the volume. Five sectors from 60 copy 60 to 62 from
    // memory, then read two from the volume's sector 0.
    while (count > 0 && lba < kStart) {
      std::memcpy(out, head_.data() + lba * kSector, kSector);
      out += kSector;
      ++lba;
      --count;
    }
    return count == 0 || volume_->Read(lba - kStart, count, out, error);
  }
  bool Write(uint64_t, uint32_t, const void*, uint32_t& error) override {
    error = 19;   // write protected
    return false;
  }
  std::string Describe() const override { return "volume behind a table in memory"; }

 private:
  std::unique_ptr<platform::DiskBackend> volume_;
  std::vector<uint8_t> head_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_FatVolumeCheckBesideFsck(benchmark::State& state) {
  const std::string volumePath = Fixture();
  if (volumePath.empty()) {
    state.SkipWithError("the FAT32 volume could not be made (mkfs.fat, fsck.fat)");
    return;
  }
  std::string error;
  auto file = platform::OpenImageFile(volumePath, true, error);
  if (file == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  platform::SetDebugOutputSink({});
  std::vector<std::unique_ptr<platform::Disk>> disks;
  // The geometry must be the one the table's CHS values were computed with.
  disks.push_back(std::make_unique<platform::Disk>(std::make_unique<VolumeDisk>(std::move(file)),
                                                   platform::DiskGeometry{0, kHeads, kSpt}));
  platform::DiskDriver::Instance().SetDisks(std::move(disks));
  uint32_t status = 0;
  KVPARTITION* record = nullptr;
  if (enStartEngine(ARGS_SPLIT_REQUESTED, "kvbench", 0, nullptr, &status) == KV_OK) {
    KVDISK* disk = GetDiskByIndex(0);
    for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
      if (p->firstSector == kStart && p->fsClass == FS_FAT32) record = p;
  }
  if (record == nullptr) {
    state.SkipWithError("the engine found no FAT32 partition");
    enStopEngine();
    return;
  }
  const std::string fsck = "fsck.fat -n '" + volumePath + "' >/dev/null 2>&1";
  // Both read the volume once before anything is timed, so both find it in the page cache.
  Shell(fsck);
  KVRET result = KV_OK;
  uint32_t files = 0;
  {
    FAT_VOLUME volume(record);
    result = volume.Check();
    files = static_cast<uint32_t>(volume.Counts().files);
  }
  if (result != KV_OK || files != kFolders * kFilesPerFolder) {
    state.SkipWithError(("the check found the volume damaged or incomplete: " +
                         std::to_string(result) + ", " + std::to_string(files) + " files")
                            .c_str());
    enStopEngine();
    return;
  }
  state.counters["files"] = files;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The clock spans the construction, check and destruction of a new FAT_VOLUME, so no iteration
    // reuses an earlier one's object.
    auto start = std::chrono::steady_clock::now();
    {
      FAT_VOLUME volume(record);
      benchmark::DoNotOptimize(volume.Check());
    }
    const double ourTime = Seconds(start);
    start = std::chrono::steady_clock::now();
    Shell(fsck);
    theirs += Seconds(start);
    ours += ourTime;
    // With UseManualTime only this value counts as the iteration's time, which keeps the fsck.fat
    // run out of it.
    state.SetIterationTime(ourTime);
  }
  // Holds the sum over all iterations; kAvgIterations divides it by their number when it is
  // reported.
  state.counters["fsck_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ours_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  enStopEngine();
}
BENCHMARK(BM_FatVolumeCheckBesideFsck)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
