// Populated HPFS volumes for the relocation tests, built on a volume of our own format with
// every structure placed where the test wants it: files with given extents (in the fnode, or
// in one leaf allocation sector), EAs in an outside run and EA values stored outside, a
// subdirectory, and the root fnode and the root's top dirblock moved to given places.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_relocate.h"
#include "engine/hpfs/hpfs_state.h"
#include "engine/kvlib2.h"
#include "engine/mbr_ondisk.h"

namespace hpfsreloc {

constexpr uint32_t kTime = 1000000000;   // 9 September 2001

struct Extent {
  uint32_t disk;
  uint32_t count;
};

struct FileLayout {
  std::string name;   // upper-case 8.3, in ascending order within a directory
  uint32_t fnode;
  std::vector<Extent> extents;
  uint32_t leafSector = 0;     // not 0: the extents lie in one leaf allocation sector there
  uint32_t eaRun = 0;          // not 0: an outside EA run of eaRunBytes there
  uint32_t eaRunBytes = 0;
  uint32_t eaValue = 0;        // not 0: an EA value of eaValueBytes stored outside, there
  uint32_t eaValueBytes = 0;
};

struct DirLayout {
  std::string name;
  uint32_t fnode;
  uint32_t dirblock;
  std::vector<FileLayout> files;
};

struct VolumeLayout {
  uint32_t rootFnode = 0;      // not 0: the root fnode moves there
  uint32_t rootDirblock = 0;   // not 0: the root's top dirblock moves there
  std::vector<FileLayout> files;
  std::vector<DirLayout> dirs;   // after the files in name order
};

inline void Fill(uint8_t* p, size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(x >> 16);
  }
}

inline uint32_t Seed(const std::string& s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

class Builder {
 public:
  explicit Builder(KVHANDLE handle) : handle_(handle) {}

  void Write(uint32_t sector, const uint8_t* data, uint32_t count, bool markUsed = true) {
    ASSERT_EQ(kvLogWrite(handle_, sector, data, count), KV_OK) << sector;
    if (markUsed) {
      for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(hpfsIsFree(sector + k)) << sector + k;
      hpfsMarkUsed(sector, count);
    }
  }

  // A directory entry at `at`; its length.
  static uint32_t Entry(uint8_t* at, uint8_t flags, uint8_t attributes, uint32_t fnode,
                        uint32_t size, uint32_t eaSize, const uint8_t* name, uint32_t length) {
    const uint32_t bytes = (31 + length + 3) & ~3u;
    std::memset(at, 0, bytes);
    PutLe16(at, static_cast<uint16_t>(bytes));
    at[2] = flags;
    at[3] = attributes;
    PutLe32(at + 4, fnode);
    PutLe32(at + 8, kTime);
    PutLe32(at + 12, size);
    PutLe32(at + 16, kTime);
    PutLe32(at + 20, kTime);
    PutLe32(at + 24, eaSize);
    at[30] = static_cast<uint8_t>(length);
    std::memcpy(at + 31, name, length);
    return bytes;
  }

  static uint32_t FileBytes(const FileLayout& f) {
    uint32_t sectors = 0;
    for (const Extent& e : f.extents) sectors += e.count;
    return sectors == 0 ? 0 : sectors * HPFS_SECTOR_BYTES - 100;
  }

  static uint32_t EaBytes(const FileLayout& f) {
    return f.eaRunBytes + (f.eaValue != 0 ? InsideEaBytes() : 0);
  }
  static uint32_t InsideEaBytes() { return 5 + 8 + 8; }   // "USER.VAL", 8-byte value

  void File(const FileLayout& f, uint32_t parent) {
    uint8_t fn[HPFS_SECTOR_BYTES] = {};
    PutLe32(fn, HPFS_FNODE_MAGIC);
    fn[12] = static_cast<uint8_t>(f.name.size());
    std::memcpy(fn + 13, f.name.data(), std::min<size_t>(f.name.size(), 15));
    PutLe32(fn + 28, parent);
    PutLe16(fn + 184, HPFS_FNODE_EA_OFFSET);
    PutLe32(fn + 160, FileBytes(f));
    uint32_t fileSector = 0;
    std::vector<uint8_t> leaves;
    for (const Extent& e : f.extents) {
      std::vector<uint8_t> data(size_t{e.count} * HPFS_SECTOR_BYTES);
      Fill(data.data(), data.size(), Seed(f.name) + fileSector);
      Write(e.disk, data.data(), e.count);
      uint8_t entry[12];
      PutLe32(entry, fileSector);
      PutLe32(entry + 4, e.count);
      PutLe32(entry + 8, e.disk);
      leaves.insert(leaves.end(), entry, entry + 12);
      fileSector += e.count;
    }
    const uint32_t n = static_cast<uint32_t>(f.extents.size());
    if (f.leafSector != 0) {
      uint8_t a[HPFS_SECTOR_BYTES] = {};
      PutLe32(a, HPFS_ALLOC_MAGIC);
      PutLe32(a + 4, f.leafSector);
      PutLe32(a + 8, f.fnode);
      a[12] = HPFS_TREE_FNODE_PARENT;
      a[16] = static_cast<uint8_t>(40 - n);
      a[17] = static_cast<uint8_t>(n);
      PutLe16(a + 18, static_cast<uint16_t>(8 + 12 * n));
      std::memcpy(a + 20, leaves.data(), leaves.size());
      Write(f.leafSector, a, 1);
      fn[56] = HPFS_TREE_INTERNAL;
      fn[60] = 11;
      fn[61] = 1;
      PutLe16(fn + 62, 16);
      PutLe32(fn + 64, 0xFFFFFFFF);
      PutLe32(fn + 68, f.leafSector);
    } else {
      fn[60] = static_cast<uint8_t>(8 - n);
      fn[61] = static_cast<uint8_t>(n);
      PutLe16(fn + 62, static_cast<uint16_t>(8 + 12 * n));
      std::memcpy(fn + 64, leaves.data(), leaves.size());
    }
    if (f.eaRun != 0) {
      const uint32_t sectors = (f.eaRunBytes + 511) / 512;
      std::vector<uint8_t> run(size_t{sectors} * HPFS_SECTOR_BYTES, 0);
      const char name[] = "USER.BIG";
      const uint32_t value = f.eaRunBytes - 5 - 8;
      run[1] = 8;
      PutLe16(&run[2], static_cast<uint16_t>(value));
      std::memcpy(&run[4], name, 8);
      Fill(&run[13], value, Seed(f.name) ^ 0xEA);
      Write(f.eaRun, run.data(), sectors);
      PutLe32(fn + 44, f.eaRunBytes);
      PutLe32(fn + 48, f.eaRun);
    }
    if (f.eaValue != 0) {
      const uint32_t sectors = (f.eaValueBytes + 511) / 512;
      std::vector<uint8_t> value(size_t{sectors} * HPFS_SECTOR_BYTES, 0);
      Fill(value.data(), f.eaValueBytes, Seed(f.name) ^ 0x7A);
      Write(f.eaValue, value.data(), sectors);
      uint8_t* ea = fn + HPFS_FNODE_EA_OFFSET;
      ea[0] = 0x01;
      ea[1] = 8;
      PutLe16(ea + 2, 8);
      std::memcpy(ea + 4, "USER.VAL", 8);
      PutLe32(ea + 13, f.eaValueBytes);
      PutLe32(ea + 17, f.eaValue);
      PutLe16(fn + 52, static_cast<uint16_t>(InsideEaBytes()));
    }
    Write(f.fnode, fn, 1);
  }

  // A directory's top dirblock with the special entry, the files and subdirectories, the end.
  void DirBlock(uint32_t at, uint32_t dirFnode, const std::vector<FileLayout>& files,
                const std::vector<DirLayout>& dirs, bool inBand) {
    std::vector<uint8_t> d(HPFS_DIRBLOCK_BYTES, 0);
    PutLe32(&d[0], HPFS_DIRBLOCK_MAGIC);
    PutLe32(&d[8], HPFS_DIRBLOCK_TOP);
    PutLe32(&d[12], dirFnode);
    PutLe32(&d[16], at);
    uint32_t o = 20;
    const uint8_t special[2] = {1, 1};
    o += Entry(&d[o], HPFS_DIRENT_SPECIAL, HPFS_ATTR_DIRECTORY, dirFnode, 0, 0, special, 2);
    // The special entry carries 36 bytes.
    PutLe16(&d[20], HPFS_SPECIAL_ENTRY_BYTES);
    o = 20 + HPFS_SPECIAL_ENTRY_BYTES;
    for (const FileLayout& f : files)
      o += Entry(&d[o], 0, 0x20, f.fnode, FileBytes(f), EaBytes(f),
                 reinterpret_cast<const uint8_t*>(f.name.data()),
                 static_cast<uint32_t>(f.name.size()));
    for (const DirLayout& s : dirs)
      o += Entry(&d[o], 0, HPFS_ATTR_DIRECTORY, s.fnode, 0, 0,
                 reinterpret_cast<const uint8_t*>(s.name.data()),
                 static_cast<uint32_t>(s.name.size()));
    const uint8_t end[1] = {0xFF};
    o += Entry(&d[o], HPFS_DIRENT_END, 0, 0, 0, 0, end, 1);
    PutLe32(&d[4], o);
    Write(at, d.data(), HPFS_DIRBLOCK_SECTORS, !inBand);
  }

  void DirFnode(uint32_t at, uint32_t parent, const std::string& name, uint32_t dirblock) {
    uint8_t fn[HPFS_SECTOR_BYTES] = {};
    PutLe32(fn, HPFS_FNODE_MAGIC);
    fn[12] = static_cast<uint8_t>(name.size());
    std::memcpy(fn + 13, name.data(), std::min<size_t>(name.size(), 15));
    PutLe32(fn + 28, parent);
    fn[55] = HPFS_FNODE_DIRECTORY;
    PutLe16(fn + 184, HPFS_FNODE_EA_OFFSET);
    fn[60] = 7;
    fn[61] = 1;
    PutLe16(fn + 62, 20);
    PutLe32(fn + HPFS_FNODE_DIR_TOP_OFFSET, dirblock);
    PutLe32(fn + HPFS_FNODE_DIR_TOP_OFFSET + 4, 0xFFFFFFFF);
    Write(at, fn, 1);
  }

 private:
  KVHANDLE handle_;
};

// Builds `layout` on the volume of `partition` (formatted, empty).
inline void BuildVolume(KVPARTITION* partition, const VolumeLayout& layout) {
  ASSERT_EQ(hpfsLoadVolume(partition), KV_OK);
  KVHANDLE handle = 0;
  ASSERT_EQ(kvLogOpen(partition, &handle), KV_OK);
  Builder b(handle);
  HPFS_SUPER_BLOCK& sb = g_hpfsState.Super();
  uint32_t root = GetLe32(sb.rootFnode);
  uint8_t rf[HPFS_SECTOR_BYTES];
  ASSERT_EQ(kvLogRead(handle, root, rf, 1), KV_OK);
  uint32_t top = GetLe32(rf + HPFS_FNODE_DIR_TOP_OFFSET);
  if (layout.rootDirblock != 0) {
    ASSERT_EQ(hpfsFreeDirBlock(handle, top, HPFS_DIRBLOCK_SECTORS), KV_OK);
    top = layout.rootDirblock;
    PutLe32(rf + HPFS_FNODE_DIR_TOP_OFFSET, top);
  }
  if (layout.rootFnode != 0) {
    ASSERT_EQ(hpfsMarkFree(handle, root, 1), KV_OK);
    const uint8_t zero[HPFS_SECTOR_BYTES] = {};
    b.Write(root, zero, 1, false);
    root = layout.rootFnode;
    PutLe32(rf + 28, root);
    PutLe32(sb.rootFnode, root);
    b.Write(root, rf, 1);
  } else {
    b.Write(root, rf, 1, false);
  }
  const uint32_t bandStart = GetLe32(sb.dirBandStart);
  const uint32_t bandEnd = GetLe32(sb.dirBandEnd);
  auto inBand = [&](uint32_t s) { return s >= bandStart && s <= bandEnd; };
  auto takeBand = [&](uint32_t s) {
    const uint32_t bit = (s - bandStart) / 4;
    g_hpfsState.dirBitmap[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    g_hpfsState.dirDirty[bit / 8 / HPFS_SECTOR_BYTES] = 1;
  };
  if (inBand(top) && layout.rootDirblock != 0) takeBand(top);
  b.DirBlock(top, root, layout.files, layout.dirs, inBand(top) || layout.rootDirblock == 0);
  for (const FileLayout& f : layout.files) b.File(f, root);
  for (const DirLayout& s : layout.dirs) {
    b.DirFnode(s.fnode, root, s.name, s.dirblock);
    if (inBand(s.dirblock)) takeBand(s.dirblock);
    b.DirBlock(s.dirblock, s.fnode, s.files, {}, inBand(s.dirblock));
    for (const FileLayout& f : s.files) b.File(f, s.fnode);
  }
  ASSERT_EQ(hpfsFlushBitmaps(handle), KV_OK);
  ASSERT_EQ(hpfsWriteSuperAndSpare(handle), KV_OK);
  kvLogClose(handle);
  hpfsReleaseVolume();
}

constexpr uint32_t kSectors = 4 * HPFS_BAND_SECTORS;

// The test's walk: every structure is offered to its step before it is looked into.
class Walk {
 public:
  explicit Walk(KVHANDLE handle) : h_(handle) {}

  KVRET Tree(uint32_t sector, uint8_t* node, bool isFnode) {
    bool internal = false;
    KVRET ret = hpfsRelocateExtents(h_, sector, node, isFnode, &internal);
    if (ret != KV_OK) return ret;
    const uint32_t header = isFnode ? 56 : 12;
    if ((node[header] & HPFS_TREE_INTERNAL) == 0) return KV_OK;
    for (uint32_t i = 0; i < node[header + 5]; ++i) {
      const uint32_t at = header + 8 + 8 * i + 4;
      uint32_t child = GetLe32(node + at);
      uint8_t a[HPFS_SECTOR_BYTES];
      if ((ret = kvLogRead(h_, child, a, 1)) != KV_OK) return ret;
      if ((ret = hpfsRelocateAllocSector(h_, {node, sector, 1, at}, &child, a)) != KV_OK ||
          (ret = Tree(child, a, false)) != KV_OK)
        return ret;
    }
    return KV_OK;
  }

  // The EA tree that a run or a value became.
  KVRET EaTree(uint32_t sector) {
    uint8_t a[HPFS_SECTOR_BYTES];
    KVRET ret = kvLogRead(h_, sector, a, 1);
    return ret == KV_OK ? Tree(sector, a, false) : ret;
  }

  KVRET Eas(uint32_t f, uint8_t* fn) {
    bool again = false;
    KVRET ret = hpfsRelocateEaRun(h_, f, fn, &again);
    if (ret == KV_OK && (again || (GetLe32(fn + 44) != 0 && fn[54] == 2)))
      ret = EaTree(GetLe32(fn + 48));
    if (ret != KV_OK || GetLe16(fn + 52) == 0) return ret;
    // The fixture's one inside EA: "USER.VAL" with its value outside.
    const uint32_t pointer = HPFS_FNODE_EA_OFFSET + 4 + fn[HPFS_FNODE_EA_OFFSET + 1] + 1 + 4;
    if ((ret = hpfsRelocateEaValue(h_, {fn, f, 1, pointer}, true, &again)) != KV_OK) return ret;
    if (fn[HPFS_FNODE_EA_OFFSET] & 0x02) {
      uint32_t tree = GetLe32(fn + pointer);
      uint8_t a[HPFS_SECTOR_BYTES];
      if ((ret = kvLogRead(h_, tree, a, 1)) != KV_OK ||
          (ret = hpfsRelocateAllocSector(h_, {fn, f, 1, pointer}, &tree, a)) != KV_OK)
        return ret;
      ret = Tree(tree, a, false);
    }
    return ret;
  }

  KVRET Directory(const HPFS_PARENT_REF& parent, uint32_t f, bool root) {
    uint8_t fn[HPFS_SECTOR_BYTES];
    KVRET ret = kvLogRead(h_, f, fn, 1);
    if (ret != KV_OK || (ret = hpfsRelocateFnode(h_, parent, &f, fn)) != KV_OK ||
        (ret = Eas(f, fn)) != KV_OK)
      return ret;
    uint32_t top = GetLe32(fn + HPFS_FNODE_DIR_TOP_OFFSET);
    std::vector<uint8_t> d(HPFS_DIRBLOCK_BYTES);
    if ((ret = kvLogRead(h_, top, d.data(), 4)) != KV_OK ||
        (ret = hpfsRelocateDirBlock(h_, {fn, f, 1, HPFS_FNODE_DIR_TOP_OFFSET}, &top, d.data(),
                                    root)) != KV_OK)
      return ret;
    for (uint32_t o = 20; o < GetLe32(&d[4]);) {
      const uint32_t length = GetLe16(&d[o]);
      const uint8_t flags = d[o + 2];
      if (length == 0 || (flags & HPFS_DIRENT_END)) break;
      if (!(flags & HPFS_DIRENT_SPECIAL)) {
        const HPFS_PARENT_REF ref{d.data(), top, 4, o + 4};
        ret = (d[o + 3] & HPFS_ATTR_DIRECTORY) ? Directory(ref, GetLe32(&d[o + 4]), false)
                                               : File(ref, GetLe32(&d[o + 4]));
        if (ret != KV_OK) return ret;
      }
      o += length;
    }
    return KV_OK;
  }

  KVRET File(const HPFS_PARENT_REF& parent, uint32_t f) {
    uint8_t fn[HPFS_SECTOR_BYTES];
    KVRET ret = kvLogRead(h_, f, fn, 1);
    if (ret != KV_OK || (ret = hpfsRelocateFnode(h_, parent, &f, fn)) != KV_OK ||
        (ret = Eas(f, fn)) != KV_OK)
      return ret;
    return Tree(f, fn, true);
  }

 private:
  KVHANDLE h_;
};

// Relocates everything out of the ranges (first, count) with the test's walk.
inline KVRET RelocateByHand(KVPARTITION* partition, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                     uint32_t limit) {
  KVRET ret = hpfsLoadVolume(partition);
  if (ret != KV_OK) return ret;
  hpfsClearVacateRanges();
  for (auto [first, count] : ranges) hpfsAddVacateRange(first, count);
  hpfsSetSearchLimit(limit);
  hpfsResetFreeRunTable();
  KVHANDLE h = 0;
  if ((ret = kvLogOpen(partition, &h)) != KV_OK) return ret;
  ret = hpfsBuildFreeRunTable(h, nullptr);
  if (ret == KV_OK)
    ret = Walk(h).Directory({g_hpfsState.super, HPFS_SUPER_SECTOR, 1, 12},
                            GetLe32(g_hpfsState.Super().rootFnode), true);
  if (ret == KV_OK) ret = hpfsFlushBitmaps(h);
  kvLogClose(h);
  hpfsReleaseVolume();
  hpfsClearVacateRanges();
  hpfsSetSearchLimit(0);
  return ret;
}

// The check's own walk in relocation mode, through the test hook.
inline KVRET RelocateThroughTheCheck(KVPARTITION* partition,
                              const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                              uint32_t limit) {
  std::vector<uint32_t> flat;
  for (auto [first, count] : ranges) {
    flat.push_back(first);
    flat.push_back(count);
  }
  return hpfsRelocateForTest(partition, reinterpret_cast<const uint32_t(*)[2]>(flat.data()),
                             static_cast<uint32_t>(ranges.size()), limit);
}

struct Scenario {
  const char* name;
  VolumeLayout layout;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint32_t limit;
  uint32_t newAllocSectors = 0;   // the splits the moves must make
  // Directory fnodes (not moved) whose top dirblock must end in the directory band.
  std::vector<uint32_t> pulledIntoBand = {};
  // Further ranges that only keep new places out (they hold system structures).
  std::vector<std::pair<uint32_t, uint32_t>> fences = {};

  std::vector<std::pair<uint32_t, uint32_t>> AllRanges() const {
    std::vector<std::pair<uint32_t, uint32_t>> all = ranges;
    all.insert(all.end(), fences.begin(), fences.end());
    return all;
  }
};

// The middle of the volume (sectors 16384 to 29999) holds the root fnode and its top
// dirblock, fnodes, data, an EA run and an EA value; an extent reaches into it from below;
// a subdirectory's dirblock lies outside the directory band (and outside the range).
inline Scenario MiddleBand() {
  Scenario s{"a band in the middle", {}, {{16384, 13616}}, 0};
  s.layout.rootFnode = 20000;
  s.layout.rootDirblock = 20004;
  s.layout.files = {
      {"ALPHA", 20010, {{20100, 300}}},
      {"BETA", 10000, {{16300, 200}}},
      {"DELTA", 9000, {{9100, 8}, {9120, 8}, {9140, 8}, {9160, 8}, {23000, 64}, {9180, 8},
                       {9200, 8}, {9220, 8}}},
      {"GAMMA", 21000, {{5000, 16}}, 0, 21010, 700, 21020, 300},
  };
  s.layout.dirs = {{"SUB", 12000, 12004, {{"INNER", 22000, {{22100, 9}}}}}};
  s.pulledIntoBand = {12000};
  return s;
}

// Only runs of 24 sectors below the search limit: extents move in pieces, a full fnode tree
// gets an allocation sector, a full leaf splits, an EA run and an EA value become trees.
inline Scenario ShortRuns() {
  Scenario s{"only short runs", {}, {{20000, 4000}}, 0};
  const uint32_t low = 1024;
  s.fences.emplace_back(0, low);
  for (uint32_t i = 0; i < 38; ++i) s.fences.emplace_back(low + 32 * i + 24, 8);
  s.limit = low + 32 * 38;
  std::vector<Extent> full;
  for (uint32_t i = 0; i < 8; ++i) full.push_back({i == 4 ? 20200u : 8000 + 16 * i, i == 4 ? 40u : 8u});
  std::vector<Extent> forty;
  for (uint32_t i = 0; i < 40; ++i)
    forty.push_back({i == 9 ? 20400u : 40000 + 16 * i, i == 9 ? 30u : 8u});
  // Data trees: FULL's fnode tree gets one, FORTY's full leaf two below it.
  s.newAllocSectors = 3;
  s.layout.files = {
      {"EAS", 11000, {{11010, 4}}, 0, 21000, 15000, 21100, 20000},
      {"FORTY", 11100, forty, 20050},
      {"FULL", 11200, full},
      {"PIECES", 11300, {{20100, 64}}},
  };
  return s;
}

}  // namespace hpfsreloc
