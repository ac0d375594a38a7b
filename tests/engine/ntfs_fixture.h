// NTFS volumes for the tests: images made by the fixture script (mkntfs, converted to the
// offset-42 / version 3.0 record layout) and wrapped as the one partition of a disk image, the
// engine on them, and the outside tools' views of them.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvcreate.h"
#include "engine/ntfs/ntfsvol.h"
#include "platform/winerror.h"
#include "platform/disk_driver.h"
#include "engine/ntfs/ntfs_check.h"
#include "engine/ntfs/ntfs_services.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

namespace ntfstest {

inline constexpr uint32_t kStart = 63;
inline constexpr uint32_t kCylinder = 255 * 63;
inline const std::string kScript = std::string(KV_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs_fixture.py";

inline std::string Q(const std::string& s) { return kvtest::Quote(s); }
// The interpreter for the fixture script and the other Python helpers, with a space after it.
inline std::string Python() { return Q(kvtest::Python3()) + " "; }

inline std::string Sh(const std::string& command) {
  std::string out;
  EXPECT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
  return out;
}

// Files made by `make(folder)` with the fixture script and outside tools, the way `how` says:
// made once per build (while the script and this file stay as they are) and copied to each
// caller.
inline void FromScript(const std::string& how, const kvtest::CachedFiles& files,
                       const std::function<void(const std::string& folder)>& make) {
  kvtest::FromImageCache("ntfs fixture " + kvtest::FileDigest(kScript) + " " +
                             kvtest::FileDigest(std::string(KV_SOURCE_DIR) + "/tests/engine/ntfs_fixture.h") +
                             "\n" + how,
                         files, make);
}

// The fixture script's volume file: `arguments` of its "make" after the file's name.
inline void MakeVolume(const std::string& volume, const std::string& arguments) {
  FromScript("make " + arguments, {{"volume", volume}}, [&](const std::string& folder) {
    Sh(Python() + Q(kScript) + " make " + Q(folder + "/volume") + " " + arguments);
  });
}

// An NTFS image made by the fixture script, wrapped as the one partition of a disk image.
class NtfsDisk {
 public:
  NtfsDisk(const kvtest::TempDir& dir, const std::string& name, int mib, int cluster,
           const std::string& options, uint32_t diskSectors = 0)
      : volume_(dir / (name + ".vol")), image_(dir / (name + ".img")) {
    // The partition ends on a cylinder boundary, as the engine requires.
    sectors_ = static_cast<uint32_t>(((uint64_t(mib) << 11) + kStart) / kCylinder * kCylinder - kStart);
    const std::string make = " make {vol} " + std::to_string(mib) + " " + std::to_string(cluster) +
                             " --sectors " + std::to_string(sectors_) + " " + options;
    const std::string wrap = " wrap {vol} {img} " + std::to_string(kStart) + " 7" +
                             (diskSectors != 0 ? " " + std::to_string(diskSectors) : std::string());
    // A host file copied in is read when the image is made: such images are not shared.
    Made(make + "\n" + wrap, options.find("--copy") == std::string::npos,
         [&](const std::string& vol, const std::string& img) {
           Sh(Python() + Q(kScript) + Fill(make, vol, img));
           Sh(Python() + Q(kScript) + Fill(wrap, vol, img));
         });
  }
  // A partition of about `bytes` formatted by the engine (enFormat, label "fixture").
  struct FormattedByEngine {};
  NtfsDisk(const kvtest::TempDir& dir, const std::string& name, uint64_t bytes, FormattedByEngine)
      : volume_(dir / (name + ".vol")), image_(dir / (name + ".img")) {
    sectors_ = static_cast<uint32_t>((bytes / 512 + kStart) / kCylinder * kCylinder - kStart);
    kvtest::MakeSparseImage(image_, uint64_t{kStart} + sectors_ + kCylinder);
    kvtest::Sfdisk(image_, "start=" + std::to_string(kStart) + ", size=" + std::to_string(sectors_) +
                               ", type=7\n");
    auto engine = kvtest::ImageEngineSession(image_);
    KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
      EXPECT_EQ(enFormat(p, FS_NTFS, "fixture", 0), KV_OK);
    }
  }
  // Files written high: fillers (ntfsfallocate, in order) take the free space the files would
  // otherwise get, the files (`name=size:seed`, payloads of the fixture script) are written
  // with ntfscp, and the fillers are then cut to nothing (ntfstruncate).  With `pieces`, each
  // run of a file is then cut into that many runs that follow one another (the fixture
  // script's "split").
  struct PlacedHigh {
    std::vector<std::string> fillers;   // ntfsfallocate lengths, "44M"
    std::vector<std::string> files;
    uint32_t pieces = 1;
  };
  NtfsDisk(const kvtest::TempDir& dir, const std::string& name, int mib, int cluster,
           const PlacedHigh& layout, uint32_t diskSectors)
      : volume_(dir / (name + ".vol")), image_(dir / (name + ".img")) {
    sectors_ = static_cast<uint32_t>(((uint64_t(mib) << 11) + kStart) / kCylinder * kCylinder - kStart);
    std::string how = "high " + std::to_string(mib) + " " + std::to_string(cluster) + " " +
                      std::to_string(sectors_) + " " + std::to_string(diskSectors);
    for (const std::string& filler : layout.fillers) how += " filler " + filler;
    for (const std::string& file : layout.files) how += " file " + file;
    if (layout.pieces > 1) how += " pieces " + std::to_string(layout.pieces);
    Made(how, true, [&](const std::string& vol, const std::string& img) {
      std::string empty;
      for (size_t i = 0; i < layout.fillers.size(); ++i)
        empty += " --file filler" + std::to_string(i) + "=0:1";
      Sh(Python() + Q(kScript) + " make " + Q(vol) + " " + std::to_string(mib) + " " +
         std::to_string(cluster) + " --sectors " + std::to_string(sectors_) + " --raw" + empty);
      for (size_t i = 0; i < layout.fillers.size(); ++i)
        Sh("ntfsfallocate -f -l " + layout.fillers[i] + " " + Q(vol) + " filler" + std::to_string(i));
      const std::string payload = vol + ".payload";
      for (const std::string& file : layout.files) {
        const size_t eq = file.find('='), colon = file.find(':');
        Sh(Python() + Q(kScript) + " payload " + file.substr(eq + 1, colon - eq - 1) + " " +
           file.substr(colon + 1) + " > " + Q(payload));
        Sh("ntfscp -f " + Q(vol) + " " + Q(payload) + " " + file.substr(0, eq));
        if (layout.pieces > 1)
          Sh(Python() + Q(kScript) + " split " + Q(vol) + " " + Inode(vol, file.substr(0, eq)) +
             " " + std::to_string(layout.pieces));
      }
      std::remove(payload.c_str());
      for (size_t i = 0; i < layout.fillers.size(); ++i)
        Sh("ntfstruncate -f " + Q(vol) + " " + Inode(vol, "filler" + std::to_string(i)) + " 0");
      Sh(Python() + Q(kScript) + " convert " + Q(vol));
      Sh(Python() + Q(kScript) + " wrap " + Q(vol) + " " + Q(img) + " " +
         std::to_string(kStart) + " 7 " + std::to_string(diskSectors));
    });
  }
  // Moves $Bitmap's one run to `cluster`: its clusters copied there, record 6 given the new
  // run (the fixture script's "runs"), and the bitmap's own bits moved with it.
  void MoveBitmapTo(uint32_t cluster) const;
  // Marks one cluster used in $Bitmap (its first run), as if a file owned it.
  void MarkClusterUsed(uint32_t cluster) const;
  // The record number of a file in the root directory of a volume file.
  static std::string Inode(const std::string& volume, const std::string& file) {
    std::string out = Sh(Python() + "-c 'import sys; sys.path.insert(0, sys.argv[1]); import ntfs_fixture; "
                         "print(ntfs_fixture.inode_numbers(sys.argv[2])[sys.argv[3]])' " +
                         Q(kScript.substr(0, kScript.rfind('/'))) + " " + Q(volume) + " " + Q(file));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // The partition as it is in the image now (or the volume's sectors from `start`), in a file
  // of its own for the outside tools.
  std::string Part(uint32_t start = kStart, const std::string& to = "") const {
    const std::string file = to.empty() ? volume_ : to;
    std::remove(file.c_str());
    EXPECT_TRUE(kvtest::CopyRangeSparse(image_, uint64_t{start} * 512, uint64_t{sectors_} * 512, file, 0, true))
        << file;
    return file;
  }
  const std::string& image() const { return image_; }
  uint32_t sectors() const { return sectors_; }
  // Runs an editing command of the fixture script ("runs ...", "poke ...") on the partition.
  void Edit(const std::string& command, const std::string& arguments) const {
    const std::string part = Part();
    Sh(Python() + Q(kScript) + " " + command + " " + Q(part) + " " + arguments);
    PutPart(part);
  }
  // A partition file written back over the partition.
  void PutPart(const std::string& part) const {
    EXPECT_TRUE(kvtest::CopyRangeSparse(part, 0, uint64_t{sectors_} * 512, image_, uint64_t{kStart} * 512, false))
        << part;
  }

 private:
  // The volume and disk files made by `make(volume, disk)`, or copies of those an earlier test
  // of this build made the same way (`how`, with the fixture script as it is now).
  void Made(const std::string& how, bool shared,
            const std::function<void(const std::string&, const std::string&)>& make) {
    if (!shared) return make(volume_, image_);
    FromScript(how, {{"volume", volume_}, {"disk", image_}},
               [&](const std::string& folder) { make(folder + "/volume", folder + "/disk"); });
  }
  // `command` with its {vol} and {img} replaced by the quoted paths.
  static std::string Fill(std::string command, const std::string& vol, const std::string& img) {
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{vol}", vol}, {"{img}", img}})
      for (size_t at; (at = command.find(mark)) != std::string::npos;) command.replace(at, mark.size(), Q(path));
    return command;
  }

  std::string volume_;
  std::string image_;
  uint32_t sectors_ = 0;
};

// The engine on a disk image and an NTFS volume of its partition, locked and loaded.
class NtfsSession {
 public:
  explicit NtfsSession(const std::string& image)
      : engine_(kvtest::ImageEngineSession(image)), record_(kvtest::PartitionRecordAt(0, kStart)) {
    EXPECT_NE(record_, nullptr);
    if (record_ == nullptr) return;
    volume_ = std::make_unique<NTFS_VOLUME>(record_);
    EXPECT_EQ(volume_->Lock(), KV_OK);
  }
  ~NtfsSession() {
    volume_.reset();
    engine_.reset();
  }
  KVRET Load() { return volume_->Open(); }
  NTFS_VOLUME& volume() { return *volume_; }
  KVPARTITION* record() const { return record_; }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
  std::unique_ptr<NTFS_VOLUME> volume_;
};

inline std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t begin = at + key.size();
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == ':'))
    ++begin;
  size_t end = begin;
  while (end < text.size() && text[end] != '\n' && text[end] != ' ') ++end;
  return text.substr(begin, end - begin);
}

inline std::string IstatRuns(const std::string& part, uint32_t record) {
  std::string out;
  kvtest::Run("istat -r " + Q(part) + " " + std::to_string(record), &out);
  return out;
}

// The runs istat -r lists under the attribute line at `line`, as "lcn:length " (X: sparse).
inline std::string IstatAttributeRuns(const std::string& out, size_t line) {
  std::string runs;
  size_t p = out.find('\n', line);
  const std::string key = "Starting address: ";
  while (p != std::string::npos && out.compare(p + 1, 2 + key.size(), "  " + key) == 0) {
    const size_t begin = p + 3 + key.size();
    const size_t comma = out.find(',', begin);
    const size_t length = out.find("length: ", comma) + 8;
    size_t end = length;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    runs += out.substr(begin, comma - begin) + ":" + out.substr(length, end - length) + " ";
    p = out.find('\n', end);
  }
  return runs;
}

inline void NtfsDisk::MoveBitmapTo(uint32_t cluster) const {
  const std::string part = Part();
  const std::string runs = IstatRuns(part, FRS_BITMAP);
  const size_t at = runs.find("Starting address: ", runs.find("Type: $DATA"));
  const uint32_t from = static_cast<uint32_t>(std::stoul(runs.substr(at + 18)));
  const uint32_t count = static_cast<uint32_t>(std::stoul(runs.substr(runs.find("length: ", at) + 8)));
  Sh(Python() + "-c '\n"
     "import struct, sys\n"
     "path, old, new, n = sys.argv[1], *map(int, sys.argv[2:])\n"
     "f = open(path, \"r+b\")\n"
     "boot = f.read(512)\n"
     "size = struct.unpack_from(\"<H\", boot, 11)[0] * boot[13]\n"
     "f.seek(old * size)\n"
     "bits = bytearray(f.read(n * size))\n"
     "for c in range(new, new + n): bits[c // 8] |= 1 << c % 8\n"
     "for c in range(old, old + n): bits[c // 8] &= ~(1 << c % 8)\n"
     "f.seek(new * size)\n"
     "f.write(bits)\n' " +
     Q(part) + " " + std::to_string(from) + " " + std::to_string(cluster) + " " + std::to_string(count));
  Sh(Python() + Q(kScript) + " runs " + Q(part) + " 6 80 " + std::to_string(cluster) + ":" +
     std::to_string(count));
  PutPart(part);
}
inline void NtfsDisk::MarkClusterUsed(uint32_t cluster) const {
  const std::string part = Part();
  const std::string runs = IstatRuns(part, FRS_BITMAP);
  const size_t at = runs.find("Starting address: ", runs.find("Type: $DATA"));
  const uint64_t lcn = std::stoull(runs.substr(at + 18));
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(part, 0, 512);
  const uint64_t offset = lcn * (uint64_t{boot[11]} | uint64_t{boot[12]} << 8) * boot[13] + cluster / 8;
  std::vector<uint8_t> byte = kvtest::ReadFileRange(part, offset, 1);
  byte[0] |= static_cast<uint8_t>(1u << cluster % 8);
  Sh("printf '\\" + std::to_string(byte[0] / 64) + std::to_string(byte[0] / 8 % 8) +
     std::to_string(byte[0] % 8) + "' | dd of=" + Q(image_) + " bs=1 seek=" +
     std::to_string(uint64_t{kStart} * 512 + offset) + " conv=notrunc status=none");
}

inline void ExpectToolsAccept(const NtfsDisk& disk) {
  const std::string part = disk.Part();
  Sh("ntfsfix -n " + Q(part));
  Sh("ntfsresize --info -f --bad-sectors " + Q(part));
}

// ---- Resizing: the volumes of the resize tests and the outside tools' views of them --------

namespace resize {

inline constexpr uint32_t kDiskSectors = 8 * kCylinder;
inline const std::string kCorrupt = std::string(KV_SOURCE_DIR) + "/tests/tools/ntfs_corrupt.py";
struct File {
  const char* name;
  uint32_t size;
  uint32_t seed;
};
inline const File kFiles[] = {{"a.bin", 300000, 2}, {"b.txt", 5000, 3}, {"c.bin", 1200000, 4}};

inline std::string FileOptions() {
  std::string out;
  for (const File& f : kFiles)
    out += std::string(" --file ") + f.name + "=" + std::to_string(f.size) + ":" + std::to_string(f.seed);
  return out;
}

// The files of a 64 MiB volume with 1 KB clusters, written in its last 2 MiB.
inline NtfsDisk::PlacedHigh High() {
  NtfsDisk::PlacedHigh layout{{"44M", "7M"}, {}};
  for (const File& f : kFiles)
    layout.files.push_back(std::string(f.name) + "=" + std::to_string(f.size) + ":" + std::to_string(f.seed));
  return layout;
}

// The first `sectors` sectors of the partition in a file of their own.
inline std::string Extract(const NtfsDisk& disk, uint32_t sectors, const std::string& to) {
  std::remove(to.c_str());
  EXPECT_TRUE(kvtest::CopyRangeSparse(disk.image(), uint64_t{kStart} * 512, uint64_t{sectors} * 512, to, 0, true))
      << to;
  return to;
}

// What `command | sha256sum` prints: the command's output hashed here, whatever its exit status.
inline std::string Hash(const std::string& command) {
  return kvtest::OutputSha256(command) + "  -\n";
}

inline void ExpectFilesKept(const std::string& part) {
  // What each file holds, hashed once per test program.
  static std::vector<std::string> wanted;
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const File& f = kFiles[i];
    SCOPED_TRACE(f.name);
    if (wanted.size() == i)
      wanted.push_back(Hash(Python() + Q(kScript) + " payload " + std::to_string(f.size) + " " +
                            std::to_string(f.seed)));
    EXPECT_EQ(Hash("ntfscat -f " + Q(part) + " " + f.name), wanted[i]);
  }
}

// The first entry of the disk's MBR: its type and sector count.
struct TableEntry {
  uint8_t type;
  uint32_t count;
};

inline TableEntry FirstTableEntry(const std::string& image) {
  const std::vector<uint8_t> mbr = kvtest::ReadFileRange(image, 0, 512);
  const uint8_t* e = mbr.data() + 446;
  return {e[4], uint32_t{e[12]} | uint32_t{e[13]} << 8 | uint32_t{e[14]} << 16 | uint32_t{e[15]} << 24};
}

// The size and type sfdisk reads from the table.
inline void ExpectEntry(const NtfsDisk& disk, uint32_t sectors, const char* type) {
  const std::string json = Sh("sfdisk -J " + Q(disk.image()));
  EXPECT_NE(json.find("\"size\": " + std::to_string(sectors)), std::string::npos) << json;
  EXPECT_NE(json.find(std::string("\"type\": \"") + type + "\""), std::string::npos) << json;
}

// The partition's size scaled by `percent`, rounded down to whole cylinders.
inline uint32_t Cylinders(const NtfsDisk& disk, uint32_t percent) {
  const uint32_t cylinders = (disk.sectors() + kStart) / kCylinder * percent / 100;
  return cylinders * kCylinder - kStart;
}

inline KVRET Resize(const NtfsDisk& disk, uint32_t sectors, uint32_t options = 0,
             uint64_t badSector = 0) {
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return ERR_BAD_ARGUMENT;
  if (badSector != 0) engine->driverDisk(0)->Faults().badRead[badSector] = platform::kErrorCrc;
  return ntfsResize(p, sectors, options);
}

inline KVRET CheckOurs(const NtfsDisk& disk) {
  auto engine = kvtest::ImageEngineSession(disk.image());
  KVPARTITION* p = kvtest::PartitionRecordAt(0, kStart);
  return p == nullptr ? ERR_BAD_ARGUMENT : ntfsCheckFs(p, nullptr, 1);
}

// $Bitmap's first run as istat reads it: its first cluster and its length.
inline std::pair<uint64_t, uint64_t> BitmapRun(const std::string& part) {
  const std::string out = IstatRuns(part, FRS_BITMAP);
  const size_t data = out.find("Type: $DATA");
  const std::string runs = data == std::string::npos ? "" : IstatAttributeRuns(out, data);
  const size_t colon = runs.find(':');
  if (colon == std::string::npos) return {0, 0};
  return {std::stoull(runs.substr(0, colon)), std::stoull(runs.substr(colon + 1))};
}

inline uint64_t ClusterCount(const std::string& part) {
  return std::stoull(Field(Sh("ntfsinfo -m -f " + Q(part)), "Volume Size in Clusters"));
}


// What ntfsresize says of the volume's cluster accounting.
inline std::string Accounting(const std::string& part) {
  std::string out;
  kvtest::Run("ntfsresize --info -f " + Q(part) + " 2>&1 | grep -i 'accounting'", &out);
  return out;
}

// The sectors of a disk image that mean something to the volume at `start` as `pristinePart`
// (its partition as it was) has it, hashed: the partition table's sector and the `sectors`
// sectors from `start`, but for those of clusters its $Bitmap (one run) marks free.  Two images
// with the same value differ at most in what free clusters hold: the table, the boot sectors,
// every record and every file are the same.
inline std::string DigestBesidesFreeClusters(const std::string& image,
                                             const std::string& pristinePart, uint64_t start,
                                             uint64_t sectors) {
  const std::vector<uint8_t> boot = kvtest::ReadFileRange(pristinePart, 0, 512);
  const uint64_t spc = boot[13];
  const uint64_t clusters =
      (boot[40] | uint64_t{boot[41]} << 8 | uint64_t{boot[42]} << 16 | uint64_t{boot[43]} << 24) /
      spc;
  const auto [lcn, length] = BitmapRun(pristinePart);
  const std::vector<uint8_t> bits =
      kvtest::ReadFileRange(pristinePart, lcn * spc * 512, (clusters + 7) / 8);
  const std::vector<uint8_t> table = kvtest::ReadFileRange(image, 0, 512);
  const std::vector<uint8_t> all = kvtest::ReadFileRange(image, start * 512, sectors * 512);
  std::string kept(table.begin(), table.end());
  for (uint64_t sector = 0; sector * 512 < all.size(); ++sector) {
    const uint64_t cluster = sector / spc;
    if (cluster < clusters && cluster / 8 < bits.size() &&
        !(bits[cluster / 8] >> (cluster % 8) & 1))
      continue;
    kept.append(reinterpret_cast<const char*>(all.data()) + sector * 512, 512);
  }
  return std::to_string(kept.size()) + ":" + std::to_string(std::hash<std::string>{}(kept));
}

}  // namespace resize

}  // namespace ntfstest
