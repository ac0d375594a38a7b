// Images and figures the HPFS resize tests share: the volumes to shrink, the partition table
// as sfdisk reads it and the resize on a record the test holds as locked.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/badsect.h"
#include "engine/hpfs/hpfs_services.h"
#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"
#include "hpfs_check_fixture.h"
#include "hpfs_fixture.h"
#include "hpfs_relocate_fixture.h"

namespace hpfsresize {

using namespace hpfstest;

inline std::string Md5(const std::string& path) {
  std::string out;
  kvtest::Run("md5sum " + Q(path), &out);
  return out.substr(0, 32);
}

inline std::vector<uint8_t> ReadSectors(const std::string& image, uint32_t sector, uint32_t count) {
  std::vector<uint8_t> data(size_t{count} * HPFS_SECTOR_BYTES);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>((uint64_t{kStart} + sector) * HPFS_SECTOR_BYTES));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

inline uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// The partition's size and type as sfdisk -J reads the table.
inline std::string SfdiskEntry(const std::string& image) {
  std::string out;
  kvtest::Run("sfdisk -J " + Q(image), &out);
  const size_t at = out.find("\"start\"");
  if (at == std::string::npos) return out;
  std::string entry;
  for (char ch : out.substr(at, out.find('}', at) - at))
    if (ch != '\n' && !(ch == ' ' && !entry.empty() && entry.back() == ' ')) entry += ch;
  while (!entry.empty() && entry.back() == ' ') entry.pop_back();
  return entry;
}

inline std::string Expected(uint32_t size, const char* type) {
  return "\"start\": " + std::to_string(kStart) + ", \"size\": " + std::to_string(size) +
         ", \"type\": \"" + type + "\"";
}

inline KVRET ResizeLocked(KVPARTITION* record, uint32_t sectors, uint32_t options = 0) {
  record->flags |= PART_LOCKED;
  uint32_t restart = 0;
  const KVRET ret = hpfsResize(record, sectors, options, &restart);
  record->flags &= ~PART_LOCKED;
  return ret;
}

// A formatted volume of `sectors` with `room` free sectors after it, filled by the writer.
inline std::string GrowImage(const kvtest::TempDir& dir, uint32_t sectors, uint32_t room,
                             const std::string& fill) {
  const std::string image = PartitionImage(dir, sectors, "83", room);
  {
    EngineOnImage engine(image);
    EXPECT_EQ(FormatLocked(engine.record(), "grow"), KV_OK);
  }
  Tool("populate", image, fill);
  return image;
}

// The disk's write log of a resize that succeeds, or (failAt not 0) fails on its first write
// to that disk sector.
inline std::vector<platform::WrittenSector> ResizeLogged(const std::string& image,
                                                         uint32_t sectors, uint32_t used = 0,
                                                         uint64_t failAt = 0) {
  EngineOnImage engine(image);
  engine.record()->usedSectors = used;
  if (failAt != 0) engine.disk().Faults().badWrite[failAt] = platform::kErrorWriteFault;
  engine.disk().ClearLogs();
  const KVRET ret = ResizeLocked(engine.record(), sectors);
  EXPECT_EQ(ret == KV_OK, failAt == 0) << ret;
  return engine.disk().WriteLog();
}

// Lists sectors in the volume's bad-block list.
inline void AddBad(const std::string& image, const std::vector<uint32_t>& sectors) {
  EngineOnImage engine(image);
  HPFS_VOLUME volume(engine.record());
  ASSERT_EQ(volume.Open(), KV_OK);
  BAD_SECT_LIST list;
  for (const uint32_t s : sectors) ASSERT_EQ(list.Add(s), KV_OK);
  ASSERT_EQ(volume.AddBadSectors(&list), KV_OK);
}

// Lays a system structure out the way another system could have: the `count` sectors named
// by the u32s at `offsets` of sector `parent` (all naming the same place) go to the first free
// run at or after `near`, with the bitmaps kept.  Gives the new place.
inline uint32_t PlaceHigh(const std::string& image, uint32_t parent,
                          const std::vector<uint32_t>& offsets, uint32_t count, uint32_t near) {
  EngineOnImage engine(image);
  EXPECT_EQ(hpfsLoadVolume(engine.record()), KV_OK);
  KVHANDLE handle = 0;
  EXPECT_EQ(kvLogOpen(engine.record(), &handle), KV_OK);
  HPFS_STATE& st = g_hpfsState;
  uint8_t sector[HPFS_SECTOR_BYTES];
  uint8_t* data = parent == HPFS_SUPER_SECTOR   ? st.super
                  : parent == HPFS_SPARE_SECTOR ? st.spare
                                                : sector;
  if (data == sector) {
    EXPECT_EQ(kvLogRead(handle, parent, sector, 1), KV_OK);
  }
  const uint32_t from = GetLe32(data + offsets.front());
  uint32_t to = (near + 3) & ~3u;
  for (uint32_t k = 0; k < count && to + count <= st.SectorsOnVol();)
    k = hpfsIsFree(to + k) ? k + 1 : (to += 4, 0);
  hpfsMarkUsed(to, count);
  EXPECT_EQ(hpfsCopySectors(handle, to, from, count), KV_OK);
  for (const uint32_t offset : offsets) PutLe32(data + offset, to);
  if (data == sector)
    EXPECT_EQ(kvLogWrite(handle, parent, sector, 1), KV_OK);
  else
    EXPECT_EQ(hpfsWriteSuperAndSpare(handle), KV_OK);
  EXPECT_EQ(hpfsMarkFree(handle, from, count), KV_OK);
  EXPECT_EQ(hpfsFlushBitmaps(handle), KV_OK);
  kvLogClose(handle);
  return to;
}

// A volume of 40000 sectors whose one free run below 12000 that could hold the directory band
// (200 sectors there) is cut by the user table: the first pass of the moves finds no room for
// the band and moves the table up, out of the way; the second brings the band and the table
// below the new end.
inline constexpr uint32_t kCrowdedTarget = 12000;
inline constexpr uint32_t kCrowdedRun = 6000;   // the run of 260 free sectors

inline std::string CrowdedBand(const kvtest::TempDir& dir, const std::string& fill) {
  const std::string image = PartitionImage(dir, 40000);
  {
    EngineOnImage engine(image);
    EXPECT_EQ(FormatLocked(engine.record(), "bands"), KV_OK);
  }
  if (!fill.empty()) Tool("populate", image, fill);
  // Every 100th free sector below the new end is bad, and the two around the run: no other
  // run holds the band.
  const std::vector<uint8_t> owned = OwnedMap(RunReader(dir, image), 40000);
  std::vector<uint32_t> bad;
  for (uint32_t s = 300; s < kCrowdedTarget; s += 100)
    if (!owned[s] && (s < kCrowdedRun || s >= kCrowdedRun + 260)) bad.push_back(s);
  bad.push_back(kCrowdedRun - 1);
  bad.push_back(kCrowdedRun + 260);
  AddBad(image, bad);
  PlaceHigh(image, HPFS_SUPER_SECTOR, {96}, 8, kCrowdedRun + 120);
  return image;
}

// A volume of 40000 sectors whose directory band (380 sectors) has its last dirblock in use,
// so that it cannot shrink, and no run below 12000 holds it: every `step`th sector there is
// bad.
inline std::string FullBandNoRoom(const kvtest::TempDir& dir, uint32_t step = 300) {
  const std::string image = PartitionImage(dir, 40000);
  {
    EngineOnImage engine(image);
    EXPECT_EQ(FormatLocked(engine.record(), "newband"), KV_OK);
    const std::vector<uint8_t> super = ReadSectors(image, HPFS_SUPER_SECTOR, 1);
    EXPECT_EQ(Le32(super, 48), 380u);
    hpfsreloc::VolumeLayout layout;
    layout.files = {{"A.DAT", 9000, {{9004, 8}}}};
    layout.dirs = {{"SUB", 30000, Le32(super, 52) + 376, {{"B.DAT", 30004, {{30008, 16}}}}}};
    hpfsreloc::BuildVolume(engine.record(), layout);
  }
  const std::vector<uint8_t> owned = OwnedMap(RunReader(dir, image), 40000);
  std::vector<uint32_t> bad;
  for (uint32_t s = step; s < kCrowdedTarget; s += step)
    if (!owned[s]) bad.push_back(s);
  AddBad(image, bad);
  return image;
}

// A volume of the Python writer (fragmented files, EAs, dirblocks in the directory band) and
// a built one whose middle holds the root fnode, fnodes, data, EAs and a subdirectory.
struct ShrinkCase {
  const char* name;
  uint32_t sectors;
  bool built;
};

inline std::string ShrinkImage(const kvtest::TempDir& dir, const ShrinkCase& c) {
  if (!c.built) return Populated(dir, c.sectors, kFill);
  const std::string image = PartitionImage(dir, c.sectors);
  EngineOnImage engine(image);
  EXPECT_EQ(FormatLocked(engine.record(), "shrink"), KV_OK);
  hpfsreloc::BuildVolume(engine.record(), hpfsreloc::MiddleBand().layout);
  return image;
}

constexpr ShrinkCase kShrinkCases[] = {
    {"written by the Python writer", 40000, false},
    {"built with its middle in use", hpfsreloc::kSectors, true},
};

// Used sectors by the reader, and the size a shrink to near them takes.
inline uint32_t UsedByReader(const ReaderResult& r, uint32_t sectors) {
  return sectors - static_cast<uint32_t>(std::stoul(r.figures.at("free")));
}
inline uint32_t NearUsed(uint32_t used) { return std::max(used + 2000, 8000u); }

}  // namespace hpfsresize
