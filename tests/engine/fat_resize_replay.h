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
#include <memory>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "move_replay.h"
#include "outside_layouts.h"
#include "table_image.h"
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

// One shell run on a volume file: fsck.fat -n's exit status ("checker 0"), then every file as
// mtools reads it, with its hash, sorted.  The boot sector a FAT16 volume keeps on its way to
// FAT32 is the operation's own file and is left out.
inline std::string Verdict(const std::string& file) {
  std::string out;
  kvtest::Run(
      "f=" + Quote(file) +
          "; d=$(mktemp -d); timeout 8 fsck.fat -n \"$f\" >/dev/null 2>&1; echo \"checker $?\"; "
          "MTOOLS_SKIP_CHECK=1 timeout 8 mcopy -s -n -i \"$f\" ::/ \"$d\" >/dev/null 2>&1 && "
          "(cd \"$d\" && find . -type f ! -name BOOTSECT.F16 -exec sha256sum {} + | "
          "sort); rm -rf \"$d\"",
      &out);
  return out;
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
  std::string verdict;   // of the volume as made
  std::string base;      // the volume as made, in a file of its own
  uint8_t type = 0;
};

inline RowDisk* MakeDisk(const Row& row) {
  auto* d = new RowDisk;
  const uint32_t count = row.cylinders * C;
  const uint32_t diskCylinders = std::max(row.cylinders, row.newCylinders) + 2;
  const bool fat32 = std::string(row.mkfs).find("-F 32") != std::string::npos;
  d->type = fat32 ? 0x0B : 0x06;
  tableimage::TableImage t(uint64_t{diskCylinders} * C, movedisk::kHeads, kSpt);
  t.Primary(0, 0x01, kSpt, C - kSpt).Primary(1, d->type, kStart, count);
  const std::string image = d->dir / "disk.img";
  t.WriteTo(image);
  outside::PutSystemDrive(d->dir, image, kSpt, C);

  const std::string volume = d->dir / "volume.img";
  kvtest::MakeSparseImage(volume, count);
  MustRun("mkfs.fat " + std::string(row.mkfs) + " -h " + N(kStart) + " " + Quote(volume) +
          " >/dev/null");
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  const std::string tree = d->dir / "tree";
  // At the start: a tree of folders and files of odd sizes.
  MustRun("mkdir -p " + Quote(tree + "/FIRST/DEEP/ER") + " " + Quote(tree + "/MANY"));
  MustRun("for i in $(seq 1 40); do head -c $((i * 613)) /dev/urandom > " + Quote(tree) +
          "/MANY/\"a long file name $i.txt\"; done; head -c 70017 /dev/urandom > " +
          Quote(tree + "/FIRST/DEEP/ER/ODD.BIN") + "; head -c 300005 /dev/urandom > " +
          Quote(tree + "/FIRST/BIG.BIN") + "; : > " + Quote(tree + "/EMPTY.TXT"));
  MustRun(m + "mcopy -s -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
  for (int i = 0; i < 24; ++i)
    MustRun("head -c " + N(1000 + 97 * i) + " /dev/urandom > " + Quote(d->dir / "r.txt") + " && " +
            m + "mcopy -i " + Quote(volume) + " " + Quote(d->dir / "r.txt") + " ::/ROOT" + N(i) +
            ".TXT");
  // A filler, then files after it, then the filler goes: data in the middle and near the end.
  const uint64_t fill = uint64_t{count} * 512 * row.tailPercent / 100;
  MustRun("truncate -s " + N(fill) + " " + Quote(d->dir / "FILLER.BIN") + " && " + m + "mcopy -i " +
          Quote(volume) + " " + Quote(d->dir / "FILLER.BIN") + " ::/");
  MustRun("mkdir -p " + Quote(tree + "2/LATE") + " && head -c 900001 /dev/urandom > " +
          Quote(tree + "2/LATE/TAIL.BIN") + " && head -c 5000 /dev/urandom > " +
          Quote(tree + "2/LAST.TXT"));
  MustRun(m + "mcopy -s -i " + Quote(volume) + " " + Quote(tree + "2") + "/* ::/");
  MustRun(m + "mdel -i " + Quote(volume) + " ::/FILLER.BIN");
  MustRun("fallocate --dig-holes " + Quote(volume));
  d->verdict = Verdict(volume);
  EXPECT_EQ(d->verdict.rfind("checker 0\n", 0), 0u) << d->verdict;
  EXPECT_NE(d->verdict.find("TAIL.BIN"), std::string::npos) << d->verdict;
  kvtest::CopySectors(volume, 0, count, image, kStart, false);
  d->image.bytes = std::make_shared<const std::vector<uint8_t>>(
      kvtest::ReadFileRange(image, 0, size_t{diskCylinders} * C * 512));
  d->image.heads = movedisk::kHeads;
  d->image.spt = kSpt;
  std::remove(image.c_str());
  d->base = volume;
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

class RowReplay : public movereplay::StepReplay {
 public:
  RowReplay(const Row& row, const RowDisk& disk)
      : StepReplay(disk.image, kStart, [&row](KVPARTITION* p) { return Resize(p, row); }),
        row_(row),
        disk_(disk) {
    const uint8_t* boot = movereplay::SectorAt(disk_.image, nullptr, Writes(), kStart);
    oldLayout_ = Layout(boot);
    newLayout_ = Layout(movereplay::SectorAt(disk_.image, nullptr, logged_.written, kStart));
    // The whole operation's result.
    const std::string file = disk_.dir / "whole.img";
    movereplay::DumpVolume(disk_.base, nullptr, logged_.written, kStart, row_.newCylinders * C,
                           file);
    newVerdict_ = Verdict(file);
  }
  const std::string& newVerdict() const { return newVerdict_; }
  bool Changed() const { return oldLayout_ != newLayout_; }

 private:
  // After the engine's start on the disk `state`: the partition is the old volume or the new
  // one, whole, under its real type.
  movereplay::Outcome JudgeStarted(const Writes& state, movereplay::AfterStart& after) override {
    const movedisk::Listed& entry = *after.entry;
    const Writes& own = after.own();
    const std::vector<uint8_t> layout =
        Layout(movereplay::SectorAt(disk_.image, &state, own, kStart));
    const bool isNew =
        layout == newLayout_ && (layout != oldLayout_ || entry.count == row_.newCylinders * C);
    const uint32_t count = isNew ? row_.newCylinders * C : row_.cylinders * C;
    const std::string file = disk_.dir / "state.img";
    movereplay::DumpVolume(disk_.base, &state, own, kStart, entry.count, file);
    const std::string verdict = Verdict(file);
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
                    << FsckReport(file) << (verdict.size() < 2000 ? verdict : "");
      return movereplay::Outcome::kUnwhole;
    }
    return isNew ? movereplay::Outcome::kNew : movereplay::Outcome::kOld;
  }

  const Row& row_;
  const RowDisk& disk_;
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
