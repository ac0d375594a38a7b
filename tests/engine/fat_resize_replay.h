// A FAT resize or conversion replayed after a power loss: a disk whose second primary partition
// holds a volume made by mkfs.fat and filled with mtools (files at its start, in its middle and
// near its end); the operation logged once on it; and the judgement of what the engine's next
// start leaves of a disk state: the old volume at its old size or the new one at its new size,
// under its real type, which fsck.fat -n passes and whose files read as they were written.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "move_replay.h"
#include "outside_layouts.h"
#include "table_image.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

namespace fatresizereplay {

using kvtest::Quote;
using movedisk::C;   // 16 heads of 63 sectors
using movedisk::kSpt;
using movereplay::Image;
using movereplay::Writes;
using outside::MustRun;
using outside::N;

// The resized volume is the second primary partition, from cylinder 1; the first is drive C:.
inline constexpr uint32_t kStart = C;

// The outside tools on a volume file, in one shell under one time limit (a tool that hangs cuts
// the verdict short): fsck.fat -n's exit status ("checker 0") and mcopy's, then every file as
// mtools copies it out, with its digest.  The boot sector a FAT16 volume keeps on its way to
// FAT32 is the operation's own file and is left out.
inline std::string Verdict(const std::string& file) {
  const kvtest::TempDir out;
  std::string verdict;
  kvtest::Run("f=" + Quote(file) + " d=" + Quote(out.path()) +
                  " timeout 120 sh -c 'fsck.fat -n \"$f\" >/dev/null 2>&1; echo \"checker $?\"; "
                  "MTOOLS_SKIP_CHECK=1 mcopy -s -n -i \"$f\" ::/ \"$d\" >/dev/null 2>&1; "
                  "echo \"mcopy $?\"'",
              &verdict);
  return verdict + movereplay::FileDigests(out.path(), "BOOTSECT.F16");
}

// What fsck.fat -n says of a volume file, for the failure messages.
inline std::string FsckReport(const std::string& file) {
  std::string out;
  kvtest::Run("timeout 8 fsck.fat -n " + Quote(file) + " 2>&1 | head -20", &out);
  return out;
}

// One operation of the table.
struct Row {
  const char* name;
  const char* mkfs;        // mkfs.fat options
  uint32_t cylinders;      // the partition's size before
  uint32_t newCylinders;   // and after
  uint32_t clusterBytes;   // 0: kept
  uint8_t fatType;         // 0: kept
  uint32_t tailPercent;    // where the last files go, in percent of the volume
};

// The disk of one row: drive C:, then the volume filled with files at its start, in its
// middle and near its end.
struct RowDisk {
  kvtest::TempDir dir;
  Image image;
  std::string verdict;     // of the volume as made
};

// The disk image of a row made in `folder` ("disk.img"), with what Verdict says of its volume
// ("verdict").
inline void MakeDisk(const Row& row, const std::string& folder) {
  const kvtest::TempDir work;
  const uint32_t count = row.cylinders * C;
  const uint32_t diskCylinders = std::max(row.cylinders, row.newCylinders) + 2;
  const bool fat32 = std::string(row.mkfs).find("-F 32") != std::string::npos;
  tableimage::TableImage t(uint64_t{diskCylinders} * C, movedisk::kHeads, kSpt);
  t.Primary(0, 0x01, kSpt, C - kSpt).Primary(1, fat32 ? 0x0B : 0x06, kStart, count);
  const std::string image = folder + "/disk.img";
  t.WriteTo(image);
  outside::PutSystemDrive(work, image, kSpt, C);

  const std::string volume = work / "volume.img";
  kvtest::MakeSparseImage(volume, count);
  MustRun("mkfs.fat " + std::string(row.mkfs) + " -h " + N(kStart) + " " + Quote(volume) +
          " >/dev/null");
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  const std::string tree = work / "tree";
  // At the start: a tree of folders and files of odd sizes.
  MustRun("mkdir -p " + Quote(tree + "/FIRST/DEEP/ER") + " " + Quote(tree + "/MANY"));
  MustRun("for i in $(seq 1 40); do head -c $((i * 613)) /dev/urandom > " + Quote(tree) +
          "/MANY/\"a long file name $i.txt\"; done; head -c 70017 /dev/urandom > " +
          Quote(tree + "/FIRST/DEEP/ER/ODD.BIN") + "; head -c 300005 /dev/urandom > " +
          Quote(tree + "/FIRST/BIG.BIN") + "; : > " + Quote(tree + "/EMPTY.TXT"));
  MustRun(m + "mcopy -s -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
  for (int i = 0; i < 24; ++i)
    MustRun("head -c " + N(1000 + 97 * i) + " /dev/urandom > " + Quote(work / "r.txt") + " && " +
            m + "mcopy -i " + Quote(volume) + " " + Quote(work / "r.txt") + " ::/ROOT" + N(i) +
            ".TXT");
  // A filler, then files after it, then the filler goes: data in the middle and near the end.
  const uint64_t fill = uint64_t{count} * 512 * row.tailPercent / 100;
  MustRun("truncate -s " + N(fill) + " " + Quote(work / "FILLER.BIN") + " && " + m +
          "mcopy -i " + Quote(volume) + " " + Quote(work / "FILLER.BIN") + " ::/");
  MustRun("mkdir -p " + Quote(tree + "2/LATE") + " && head -c 900001 /dev/urandom > " +
          Quote(tree + "2/LATE/TAIL.BIN") + " && head -c 5000 /dev/urandom > " +
          Quote(tree + "2/LAST.TXT"));
  MustRun(m + "mcopy -s -i " + Quote(volume) + " " + Quote(tree + "2") + "/* ::/");
  MustRun(m + "mdel -i " + Quote(volume) + " ::/FILLER.BIN");
  MustRun("fallocate --dig-holes " + Quote(volume));
  const std::string verdict = Verdict(volume);
  EXPECT_EQ(verdict.rfind("checker 0\nmcopy 0\n", 0), 0u) << verdict;
  EXPECT_NE(verdict.find("TAIL.BIN"), std::string::npos) << verdict;
  kvtest::WriteFileText(folder + "/verdict", verdict);
  kvtest::CopySectors(volume, 0, count, image, kStart, false);
}

// A row's disk, made once per build (while this file and the helpers that make it and its
// verdict stay as they are) for every slice of the row: the slices judge the states of one
// disk.
inline RowDisk* DiskOf(const Row& row) {
  auto* d = new RowDisk;
  const std::string source = std::string(KV_SOURCE_DIR) + "/tests/engine/";
  std::string key = "fat resize power loss\n";
  for (const char* file : {"fat_resize_replay.h", "move_replay.h", "outside_layouts.h",
                           "table_image.h"})
    key += kvtest::FileDigest(source + file) + "\n";
  key += std::string(row.name) + "\n" + row.mkfs + "\n" + N(row.cylinders) + " " +
         N(row.newCylinders) + " " + N(row.tailPercent);
  const std::string image = d->dir / "disk.img";
  kvtest::FromImageCache(key, {{"disk.img", image}, {"verdict", d->dir / "verdict"}},
                         [&row](const std::string& folder) { MakeDisk(row, folder); });
  d->verdict = kvtest::ReadFileText(d->dir / "verdict");
  const uint32_t diskCylinders = std::max(row.cylinders, row.newCylinders) + 2;
  d->image.bytes = std::make_shared<const std::vector<uint8_t>>(
      kvtest::ReadFileRange(image, 0, size_t{diskCylinders} * C * 512));
  d->image.heads = movedisk::kHeads;
  d->image.spt = kSpt;
  std::remove(image.c_str());
  return d;
}

// The resize of the row on the partition.
inline KVRET Resize(KVPARTITION* p, const Row& row) {
  PARTITION_LIMITS* raw = nullptr;
  EXPECT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
  std::unique_ptr<FAT_LIMITS> limits(dynamic_cast<FAT_LIMITS*>(raw));
  EXPECT_NE(limits, nullptr);
  if (limits == nullptr) return ERR_BAD_ARGUMENT;
  limits->SetNewStartSize(kStart, row.newCylinders * C);
  limits->SetNewFatParams(row.clusterBytes != 0 ? row.clusterBytes : limits->CurrentClusterSize(),
                          row.fatType != 0 ? row.fatType : limits->InitialFatType(),
                          limits->OriginalRootEntries());
  return enResize(p, limits.get(), 0);
}

// What of the volume's boot sector tells its layout: the parameter block from bytes per sector
// to FAT32's sectors per FAT (a relocation moves the FAT32 root, which comes after).
inline std::vector<uint8_t> Layout(const uint8_t* boot) { return {boot + 11, boot + 40}; }

// Of a disk state: the sectors of the volume's clusters that every copy of its FAT marks free
// (by the parameter block the state holds).  fsck.fat -n and mtools read no such sector, so
// states that differ only there get one verdict.  Null for a FAT12 volume or a parameter block
// that does not add up.
inline std::function<bool(uint64_t)> FreeClusterSectors(const Image& image, const Writes* below,
                                                        const Writes& own) {
  const uint8_t* b = movereplay::SectorAt(image, below, own, kStart);
  auto le16 = [](const uint8_t* p) { return uint32_t(movereplay::LittleEndian(p, 2)); };
  auto le32 = [](const uint8_t* p) { return uint32_t(movereplay::LittleEndian(p, 4)); };
  const uint32_t spc = b[13], reserved = le16(b + 14), fats = b[16];
  const uint32_t fatSectors = le16(b + 22) != 0 ? le16(b + 22) : le32(b + 36);
  const uint32_t total = le16(b + 19) != 0 ? le16(b + 19) : le32(b + 32);
  const uint64_t data = uint64_t{reserved} + uint64_t{fats} * fatSectors + (le16(b + 17) * 32 + 511) / 512;
  if (le16(b + 11) != 512 || spc == 0 || (spc & (spc - 1)) != 0 || fats == 0 || fats > 2 ||
      fatSectors == 0 || total <= data)
    return nullptr;
  const uint64_t clusters = (total - data) / spc;
  if (clusters < 4085) return nullptr;
  const uint32_t entryBytes = clusters < 65525 ? 2 : 4;
  if ((clusters + 2) * entryBytes > uint64_t{fatSectors} * 512) return nullptr;
  return [&image, below, &own, spc, reserved, fats, fatSectors, data, clusters,
          entryBytes](uint64_t lba) {
    if (lba < kStart + data) return false;
    const uint64_t cluster = (lba - kStart - data) / spc + 2;
    if (cluster >= clusters + 2) return false;
    for (uint32_t copy = 0; copy < fats; ++copy) {
      const uint64_t at = cluster * entryBytes;
      const uint8_t* sector = movereplay::SectorAt(
          image, below, own, kStart + reserved + uint64_t{copy} * fatSectors + at / 512);
      // The entry's own bytes only (a FAT16 entry may end its sector).
      const uint64_t value =
          movereplay::LittleEndian(sector + at % 512, int(entryBytes)) & 0x0FFFFFFF;
      if (value != 0) return false;
    }
    return true;
  };
}

class RowReplay : public movereplay::StepReplay {
 public:
  RowReplay(const Row& row, const RowDisk& disk)
      : StepReplay(disk.image, kStart, [&row](KVPARTITION* p) { return Resize(p, row); }),
        row_(row),
        disk_(disk),
        volumes_(disk.image, kStart, disk.dir / "state.img", Verdict,
                 [&disk](const Writes* below, const Writes& own) {
                   return FreeClusterSectors(disk.image, below, own);
                 }) {
    const uint8_t* boot = movereplay::SectorAt(disk_.image, nullptr, Writes(), kStart);
    oldLayout_ = Layout(boot);
    newLayout_ = Layout(movereplay::SectorAt(disk_.image, nullptr, logged_.written, kStart));
    // The whole operation's result.
    newVerdict_ = volumes_.Of(nullptr, logged_.written, row_.newCylinders * C);
  }
  const std::string& newVerdict() const { return newVerdict_; }
  bool Changed() const { return oldLayout_ != newLayout_; }
  const movereplay::VolumeVerdicts& volumes() const { return volumes_; }

 private:
  // After the engine's start on the disk `state`: the partition is the old volume or the new
  // one, whole, under its real type.
  movereplay::Outcome JudgeStarted(const Writes& state, movereplay::AfterStart& after) override {
    const movedisk::Listed& entry = *after.entry;
    const Writes& own = after.own();
    const std::vector<uint8_t> layout =
        Layout(movereplay::SectorAt(disk_.image, &state, own, kStart));
    const bool isNew = layout == newLayout_ && (layout != oldLayout_ ||
                                                entry.count == row_.newCylinders * C);
    const uint32_t count = isNew ? row_.newCylinders * C : row_.cylinders * C;
    const std::string& verdict = volumes_.Of(&state, own, entry.count);
    const bool whole = entry.type != movedisk::kMarkerType &&
                       (layout == oldLayout_ || layout == newLayout_) && entry.count == count &&
                       verdict == (isNew ? newVerdict_ : disk_.verdict);
    if (!whole) {
      ADD_FAILURE() << "after the next start: type " << std::hex << int{entry.type} << std::dec
                    << ", " << entry.count << " sectors, "
                    << (layout == oldLayout_   ? "the old layout"
                        : layout == newLayout_ ? "the new layout"
                                               : "neither layout")
                    << "\n"
                    << FsckReport(volumes_.File(&state, own, entry.count))
                    << (verdict.size() < 2000 ? verdict : "");
      return movereplay::Outcome::kUnwhole;
    }
    return isNew ? movereplay::Outcome::kNew : movereplay::Outcome::kOld;
  }

  const Row& row_;
  const RowDisk& disk_;
  movereplay::VolumeVerdicts volumes_;
  std::vector<uint8_t> oldLayout_, newLayout_;
  std::string newVerdict_;
};

// FAT32 volumes hold a little more than the fewest clusters FAT32 takes, of the smallest size
// the limits offer FAT32 (4 KB).
inline const Row kRows[] = {
    {"FAT32 grow", "-F 32 -s 8", 540, 600, 0, 0, 55},
    {"FAT16 to FAT32", "-F 16 -s 16", 540, 540, 4096, FAT_TYPE_32, 55},
    {"FAT32 to FAT16", "-F 32 -s 8", 540, 540, 8192, FAT_TYPE_16, 55},
    {"FAT16 cluster size", "-F 16 -s 4", 40, 40, 8192, 0, 55},
    {"FAT32 shrink", "-F 32 -s 8", 600, 540, 0, 0, 91},
};

}   // namespace fatresizereplay
