// OS/2 extended-attribute files built by the tests in the layout the FAT engine reads
// ("EA DATA. SF": header, index, records), and a FAT volume placed with one, its files
// carrying EA handles.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fatea.h"
#include "engine/fat/fatfile.h"
#include "tests/engine/fatfile_fixture.h"

namespace fateaimages {

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One list entry: flags, name, a value as given.
inline std::vector<uint8_t> Entry(uint8_t flags, const std::string& name, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> e = {flags, static_cast<uint8_t>(name.size()),
                            static_cast<uint8_t>(value.size()),
                            static_cast<uint8_t>(value.size() >> 8)};
  e.insert(e.end(), name.begin(), name.end());
  e.push_back(0);
  e.insert(e.end(), value.begin(), value.end());
  return e;
}
// A length-prefixed value of a single-value type.
inline std::vector<uint8_t> Typed(uint16_t type, const std::string& text) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                            static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)};
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

// An EA file of 512-byte clusters: N = 2 (header, one cluster of index), then the records.
struct EaRecord {
  uint32_t handle;
  std::vector<uint8_t> list;   // the list entries
  uint32_t clusters;           // its allocation
};
struct EaFileImage {
  uint32_t kCluster = 512;
  uint32_t kHeaderClusters = 2;
  std::vector<EaRecord> records;
  std::vector<uint8_t> Build() const {
    uint32_t total = kHeaderClusters;
    for (const EaRecord& r : records) total += r.clusters;
    std::vector<uint8_t> b(size_t{total} * kCluster, 0);
    b[0] = 'E';
    b[1] = 'D';
    for (uint32_t block = 0; block < FAT_EA_BASE_TABLE_ENTRIES; ++block)
      Put16(b, FAT_EA_BASE_TABLE_OFFSET + 2 * block, FAT_EA_UNUSED);
    // N is block 0's base; every other block with records starts at its first record, its
    // slots counted from there.
    Put16(b, FAT_EA_BASE_TABLE_OFFSET, static_cast<uint16_t>(kHeaderClusters));
    Put16(b, FAT_EA_BASE_TABLE_OFFSET + 2 * FAT_EA_END_ENTRY, static_cast<uint16_t>(total));
    for (uint32_t at = FAT_EA_HEADER_SIZE; at < kHeaderClusters * kCluster; ++at) b[at] = 0xFF;
    uint32_t offset = kHeaderClusters;
    uint32_t block = 0;
    uint32_t base = kHeaderClusters;
    for (const EaRecord& r : records) {
      const uint32_t recordBlock = r.handle / FAT_EA_SLOTS_PER_BLOCK;
      if (recordBlock != block) {
        block = recordBlock;
        base = offset;
        Put16(b, FAT_EA_BASE_TABLE_OFFSET + 2 * block, static_cast<uint16_t>(base));
      }
      Put16(b, FAT_EA_HEADER_SIZE + 2 * r.handle, static_cast<uint16_t>(offset - base));
      const size_t at = size_t{offset} * kCluster;
      b[at] = 'E';
      b[at + 1] = 'A';
      Put32(b, at + FAT_EA_RECORD_LIST_SIZE_OFFSET, static_cast<uint32_t>(r.list.size() + 4));
      std::memcpy(b.data() + at + FAT_EA_RECORD_LIST_OFFSET, r.list.data(), r.list.size());
      offset += r.clusters;
    }
    return b;
  }
};

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The usual file: handle 1 with a type and a long value over two clusters, handle 2 with an
// icon, handle 130 (block 1) with a multi-valued list.
inline EaFileImage UsualEas() {
  EaFileImage f;
  f.records.push_back({1, Concat({Entry(0x80, ".TYPE", Typed(FAT_EAT_ASCII, "Plain Text")),
                                  Entry(0, ".LONGNAME", Typed(FAT_EAT_ASCII, std::string(700, 'x')))}),
                       2});
  f.records.push_back({2, Entry(0, ".ICON", Typed(FAT_EAT_ICON, "icon bits")), 1});
  std::vector<uint8_t> mvmt = {0xDF, 0xFF, 0x00, 0x00, 0x02, 0x00};
  const auto a = Typed(FAT_EAT_ASCII, "one"), c = Typed(FAT_EAT_BINARY, "two");
  mvmt.insert(mvmt.end(), a.begin(), a.end());
  mvmt.insert(mvmt.end(), c.begin(), c.end());
  f.records.push_back({130, Entry(0, ".HISTORY", mvmt), 1});
  return f;
}

// Puts `eaFile` on the volume as the EA file (its real name, hidden and system, as OS/2 keeps
// it) and files FILE<i>.BIN (600 x (i + 1) bytes) carrying the given handles, then places the
// volume; the session it leaves open.
inline std::unique_ptr<fatfixture::FatSession> PlaceWithEaFile(
    fatfixture::FatDisk& disk, const kvtest::TempDir& dir, const std::vector<uint8_t>& eaFile,
    const std::vector<uint32_t>& handles) {
  using fatfixture::Q;
  using fatfixture::Sh;
  kvtest::WriteFileBytes(dir / "eadata.bin", eaFile);
  Sh(disk.Mtools("mcopy") + " " + Q(dir / "eadata.bin") + " ::/EADATA.SF");
  for (size_t i = 0; i < handles.size(); ++i) {
    fatfixture::MakeHostFile(dir / "f.bin", 600 * (i + 1), static_cast<uint32_t>(i));
    Sh(disk.Mtools("mcopy") + " " + Q(dir / "f.bin") + " ::/FILE" + std::to_string(i) + ".BIN");
  }
  disk.Place();
  auto session = std::make_unique<fatfixture::FatSession>(disk.image());
  EXPECT_EQ(session->openResult(), KV_OK);
  FAT_VOLUME& v = session->volume();
  FAT_FILE* f = nullptr;
  EXPECT_EQ(v.OpenFile("\\EADATA.SF", &f, 0), KV_OK);
  if (f == nullptr) return session;
  std::memcpy(f->entry.name, FAT_EA_FILE_NAME83, FAT_NAME83_SIZE);
  f->entry.attribute = FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM;
  EXPECT_EQ(v.WriteEntry(f), KV_OK);
  v.CloseFile(f);
  for (size_t i = 0; i < handles.size(); ++i) {
    const std::string path = "\\FILE" + std::to_string(i) + ".BIN";
    f = nullptr;
    EXPECT_EQ(v.OpenFile(path.c_str(), &f, 0), KV_OK);
    if (f == nullptr) continue;
    f->entry.clusterHigh.Set(static_cast<uint16_t>(handles[i]));
    EXPECT_EQ(v.WriteEntry(f), KV_OK);
    v.CloseFile(f);
  }
  return session;
}

}  // namespace fateaimages
