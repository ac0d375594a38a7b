// An NTFS resize replayed after a power loss: a disk whose one partition is a volume made by
// mkntfs and ntfs-3g's tools, its files written past the end a shrink cuts off; the resize
// logged once on it; and the judgement of what the engine's next start leaves of a disk state:
// the old volume at its old size or the new one at its new size, under its real type, which
// ntfsfix -n, ntfsresize --info and our own check pass and whose files ntfscat reads as they
// were written.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvlimits.h"
#include "move_replay.h"
#include "ntfs_fixture.h"
#include "tests/support/test_support.h"

namespace ntfsresizereplay {

using kvtest::Quote;
using movereplay::Image;
using movereplay::Writes;
using ntfstest::kCylinder;
using ntfstest::kStart;

inline constexpr uint32_t kVolumeMib = 64;
inline constexpr uint32_t kDiskSectors = 17 * kCylinder;

// A volume to resize: its cluster size and its files ("name=size:seed"), written past the first
// 51 MiB of the volume, each run of theirs cut into `pieces` runs.
struct Volume {
  uint32_t clusterBytes;
  std::vector<std::string> files;
  uint32_t pieces = 1;
};

// A few files in 1 KiB clusters.
inline const Volume& FewFiles() {
  static const Volume v{1024,
                        {"a.bin=300000:2", "b.txt=5000:3", "c.bin=1200000:4", "d.txt=700:5",
                         "e.bin=90000:6", "f.bin=2500:7", "g.bin=40000:8", "h.txt=1:9"}};
  return v;
}

// Many files in 4 KiB clusters, several records to a cluster, their names of many lengths: the
// runs a relocation rewrites lie at many places of their records, in the first sector, in the
// second or across both.
inline const Volume& ManyFiles() {
  static const Volume v = [] {
    Volume m{4096, {}, 3};
    for (int i = 0; i < 16; ++i) {
      std::string name = "f" + std::to_string(i) + "_";
      name.append(static_cast<size_t>(12 + i * 37 % 190), static_cast<char>('a' + i % 26));
      m.files.push_back(name + ".dat=" + std::to_string(1500 + i * 7919 % 60000) + ":" +
                        std::to_string(100 + i));
    }
    return m;
  }();
  return v;
}

inline std::string Name(const std::string& file) { return file.substr(0, file.find('=')); }

// The outside tools on a volume file, in one shell under one time limit (a tool that hangs cuts
// the verdict short): ntfsfix -n's and ntfsresize --info's exit status, then every file as
// ntfscat reads it, with its digest.
inline std::string Verdict(const std::string& file, const std::vector<std::string>& files) {
  const kvtest::TempDir out;
  std::string script =
      "ntfsfix -n \"$f\" >/dev/null 2>&1; echo \"ntfsfix $?\"; "
      "ntfsresize --info -f \"$f\" >/dev/null 2>&1; echo \"ntfsresize $?\"";
  for (const std::string& f : files)
    script += "; ntfscat -f \"$f\" " + Name(f) + " >\"$d/" + Name(f) + "\" 2>/dev/null";
  std::string verdict;
  kvtest::Run("f=" + Quote(file) + " d=" + Quote(out.path()) + " timeout 120 sh -c " +
                  Quote(script),
              &verdict);
  return verdict + movereplay::FileDigests(out.path());
}

// What the outside tools say of a volume file, for the failure messages.
inline std::string Report(const std::string& file) {
  std::string out;
  kvtest::Run("(ntfsfix -n " + Quote(file) + "; ntfsresize --info -f " + Quote(file) +
                  ") 2>&1 | grep -v '^ *$' | tail -25",
              &out);
  return out;
}

// The disk: the volume as the one primary partition, from sector 63, room after it to grow.
struct Disk {
  const Volume* volume = nullptr;
  kvtest::TempDir dir;
  Image image;
  std::string verdict;   // of the volume as made
  uint32_t sectors = 0;
};

inline const Disk& TheDisk(const Volume& volume = FewFiles()) {
  static auto* disks = new std::map<const Volume*, const Disk*>;
  const Disk*& disk = (*disks)[&volume];
  if (disk == nullptr) {
    auto* d = new Disk;
    d->volume = &volume;
    ntfstest::NtfsDisk made(
        d->dir, "p", kVolumeMib, static_cast<int>(volume.clusterBytes),
        ntfstest::NtfsDisk::PlacedHigh{{"44M", "7M"}, volume.files, volume.pieces}, kDiskSectors);
    d->sectors = made.sectors();
    d->verdict = Verdict(made.Part(kStart, d->dir / "base.vol"), volume.files);
    EXPECT_EQ(d->verdict.rfind("ntfsfix 0\nntfsresize 0\n", 0), 0u) << d->verdict;
    d->image.bytes = std::make_shared<const std::vector<uint8_t>>(
        kvtest::ReadFileRange(made.image(), 0, size_t{kDiskSectors} * 512));
    d->image.heads = 255;
    d->image.spt = 63;
    disk = d;
  }
  return *disk;
}

// The resize of the partition to `newSectors` through the limits.
inline KVRET Resize(KVPARTITION* p, uint32_t newSectors) {
  PARTITION_LIMITS* raw = nullptr;
  EXPECT_EQ(enGetResizeLimits(p, &raw, 0), KV_OK);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (limits == nullptr) return ERR_BAD_ARGUMENT;
  EXPECT_EQ(limits->SetSize(newSectors), newSectors);
  return enResize(p, limits.get(), 0);
}

// The volume size its boot sector names.
inline uint64_t BootTotal(const uint8_t* boot) { return movereplay::LittleEndian(boot + 40, 8); }

// Of a disk state: the sectors of the volume's clusters its $Bitmap marks free, as the boot
// sector, the $Bitmap record and the bitmap the state holds say.  ntfsfix -n, ntfsresize --info
// and ntfscat read no such sector, so states that differ only there (a step's copies into free
// clusters, left when the step is undone) get one verdict.  Null where any of it does not read
// as it should.
inline std::function<bool(uint64_t)> FreeClusterSectors(const Image& image, const Writes* below,
                                                        const Writes& own) {
  auto at = [&image, below, &own](uint64_t lba) {
    return movereplay::SectorAt(image, below, own, lba);
  };
  auto le = movereplay::LittleEndian;
  const uint8_t* boot = at(kStart);
  const uint64_t spc = boot[13];
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0 || le(boot + 11, 2) != 512 || spc == 0 ||
      spc > 128 || (spc & (spc - 1)) != 0)
    return nullptr;
  const uint64_t clusters = le(boot + 40, 8) / spc;
  const int8_t recordCode = static_cast<int8_t>(boot[64]);
  if (recordCode <= -13 || (recordCode <= 0 && recordCode > -9)) return nullptr;
  const uint64_t recordBytes =
      recordCode > 0 ? uint64_t(recordCode) * spc * 512 : uint64_t{1} << -recordCode;
  if (recordBytes < 512 || recordBytes > 4096 || recordBytes % 512 != 0) return nullptr;
  // Record 6 ($Bitmap), its update sequence put back.
  const uint64_t record = kStart + le(boot + 48, 8) * spc + 6 * recordBytes / 512;
  std::vector<uint8_t> r(recordBytes);
  for (uint64_t i = 0; i < recordBytes / 512; ++i) std::memcpy(&r[i * 512], at(record + i), 512);
  const uint64_t usa = le(&r[4], 2), usaCount = le(&r[6], 2);
  if (std::memcmp(r.data(), "FILE", 4) != 0 || usaCount != recordBytes / 512 + 1 ||
      usa + 2 * usaCount > recordBytes)
    return nullptr;
  for (uint64_t i = 1; i < usaCount; ++i) {
    if (std::memcmp(&r[i * 512 - 2], &r[usa], 2) != 0) return nullptr;
    std::memcpy(&r[i * 512 - 2], &r[usa + 2 * i], 2);
  }
  // Its unnamed non-resident $DATA: the runs of the bitmap, in clusters.
  std::vector<std::pair<uint64_t, uint64_t>> runs;   // first cluster, clusters
  for (uint64_t a = le(&r[20], 2); a + 16 <= recordBytes;) {
    const uint64_t type = le(&r[a], 4), length = le(&r[a + 4], 4);
    if (type == 0xFFFFFFFF || length < 16 || a + length > recordBytes) break;
    if (type == 0x80 && r[a + 8] == 1 && r[a + 9] == 0) {
      int64_t lcn = 0;
      for (uint64_t p = a + le(&r[a + 32], 2); p < a + length && r[p] != 0;) {
        const int lengthBytes = r[p] & 15, offsetBytes = r[p] >> 4;
        if (lengthBytes == 0 || offsetBytes == 0 || p + 1 + lengthBytes + offsetBytes > a + length)
          return nullptr;
        const uint64_t n = le(&r[p + 1], lengthBytes);
        uint64_t delta = le(&r[p + 1 + lengthBytes], offsetBytes);
        if (offsetBytes < 8 && (r[p + lengthBytes + offsetBytes] & 0x80) != 0)
          delta |= ~uint64_t{0} << (8 * offsetBytes);
        lcn += static_cast<int64_t>(delta);
        if (lcn < 0 || uint64_t(lcn) + n > clusters) return nullptr;
        runs.emplace_back(uint64_t(lcn), n);
        p += 1 + lengthBytes + offsetBytes;
      }
      break;
    }
    a += length;
  }
  uint64_t held = 0;
  for (const auto& run : runs) held += run.second;
  if (held * spc * 512 < (clusters + 7) / 8) return nullptr;
  return [at, runs, spc, clusters](uint64_t lba) {
    if (lba < kStart || (lba - kStart) / spc >= clusters) return false;
    const uint64_t cluster = (lba - kStart) / spc, byte = cluster / 8;
    uint64_t vcn = byte / (spc * 512);
    for (const auto& [first, n] : runs) {
      if (vcn < n) {
        const uint8_t* sector = at(kStart + (first + vcn) * spc + byte % (spc * 512) / 512);
        return (sector[byte % 512] >> (cluster % 8) & 1) == 0;
      }
      vcn -= n;
    }
    return false;
  };
}

class ResizeReplay : public movereplay::StepReplay {
 public:
  ResizeReplay(const Disk& disk, uint32_t newSectors)
      : StepReplay(disk.image, kStart,
                   [newSectors](KVPARTITION* p) { return Resize(p, newSectors); }),
        disk_(disk),
        newSectors_(newSectors),
        volumes_(disk.image, kStart, disk.dir / "state.vol",
                 [&disk](const std::string& file) { return Verdict(file, disk.volume->files); },
                 [&disk](const Writes* below, const Writes& own) {
                   return FreeClusterSectors(disk.image, below, own);
                 }) {
    oldTotal_ = BootTotal(movereplay::SectorAt(disk_.image, nullptr, Writes(), kStart));
    newTotal_ = BootTotal(movereplay::SectorAt(disk_.image, nullptr, logged_.written, kStart));
    newVerdict_ = volumes_.Of(nullptr, logged_.written, newSectors_);
  }
  const std::string& newVerdict() const { return newVerdict_; }
  bool Changed() const { return oldTotal_ != newTotal_; }
  const movereplay::VolumeVerdicts& volumes() const { return volumes_; }

 private:
  // After the engine's start on the disk `state`: the partition is the old volume or the new
  // one, whole, under its real type, which our own check passes too.
  movereplay::Outcome JudgeStarted(const Writes& state, movereplay::AfterStart& after) override {
    const movedisk::Listed& entry = *after.entry;
    const Writes& own = after.own();
    const uint64_t total = BootTotal(movereplay::SectorAt(disk_.image, &state, own, kStart));
    const bool isNew = total == newTotal_ && entry.count == newSectors_;
    const bool isOld = total == oldTotal_ && entry.count == disk_.sectors;
    const std::string verdict = volumes_.Of(&state, own, entry.count);
    KVRET checked = KV_OK;
    {
      kvtest::DebugCapture quiet;
      // On a disk of its own (the start's writes copied): the state's disk stays for the
      // failure's report.
      Writes copy;
      for (uint64_t lba : own.Lbas()) copy.Put(lba, own.Get(lba));
      movedisk::Session session(movereplay::DiskOf(disk_.image, &state, std::move(copy)), "");
      KVPARTITION* p = movedisk::Session::At(kStart);
      checked = p != nullptr ? enCheck(p, 0) : ERR_BAD_ARGUMENT;
      session.Stop();
    }
    const bool whole = entry.type == 0x07 && (isOld || isNew) && checked == KV_OK &&
                       verdict == (isNew ? newVerdict_ : disk_.verdict);
    if (!whole) {
      ADD_FAILURE() << "after the next start: type " << std::hex << int{entry.type} << std::dec
                    << ", " << entry.count << " sectors, the boot sector names " << total
                    << (isOld   ? " (the old volume)"
                        : isNew ? " (the new volume)"
                                : "")
                    << ", our check " << checked << "\n"
                    << verdict << Report(volumes_.File(&state, own, entry.count));
      return movereplay::Outcome::kUnwhole;
    }
    return isNew ? movereplay::Outcome::kNew : movereplay::Outcome::kOld;
  }

  const Disk& disk_;
  uint32_t newSectors_;
  movereplay::VolumeVerdicts volumes_;
  uint64_t oldTotal_ = 0, newTotal_ = 0;
  std::string newVerdict_;
};

struct Row {
  const char* name;
  uint32_t cylinders;   // the partition's end after the resize, in cylinders
};

// The volume ends at cylinder 8: a shrink to 5 cuts its last three cylinders (every file lies
// in them); one to 3 cuts off $MFTMirr too (mkntfs puts it in the middle of the volume), which
// the boot sectors then name at its new place; the grow doubles it.
inline const Row kRows[] = {{"shrink", 5}, {"shrink_past_the_mirror", 3}, {"grow", 16}};

}   // namespace ntfsresizereplay
