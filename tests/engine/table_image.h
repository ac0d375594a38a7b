// Hand-made partition tables for the table reader's tests: MBR and EPBR sectors written with
// the CHS values a BIOS-era tool would store (the 1023/heads-1/sectors placeholder from
// cylinder 1024 on), onto a memory disk or into an image file.  Worked out here on its own,
// not with the engine's CHS code, so that the tests check the engine against it.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_backend.h"
#include "platform/disk_driver.h"

namespace tableimage {

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylinder = kHeads * kSpt;   // 16065
constexpr uint8_t kFat16 = 0x06, kFat32 = 0x0B, kFat32Lba = 0x0C, kFat16Lba = 0x0E;
constexpr uint8_t kExtended = 0x05, kExtendedLba = 0x0F, kLinux = 0x83, kSwap = 0x82;
constexpr uint8_t kHpfs = 0x07;

using Sector = std::array<uint8_t, 512>;

struct Chs {
  uint32_t cylinder, head, sector;
};

class TableImage {
 public:
  explicit TableImage(uint64_t sectors, uint32_t heads = kHeads, uint32_t spt = kSpt)
      : sectors_(sectors), heads_(heads), spt_(spt) {}

  // The CHS a partition table stores for a sector.
  Chs ChsOf(uint64_t lba) const {
    Chs chs{static_cast<uint32_t>(lba / spt_ / heads_),
            static_cast<uint32_t>(lba / spt_ % heads_), static_cast<uint32_t>(lba % spt_ + 1)};
    if (chs.cylinder > 1023) chs = Chs{1023, heads_ - 1, spt_};
    return chs;
  }

  // Entry `index` of the table at `table`: CHS from the absolute first and last sector, the
  // start stored relative to `base`.  Marks the sector as a table.
  TableImage& Entry(uint64_t table, int index, uint8_t type, uint64_t first, uint32_t count,
                    uint64_t base, uint8_t boot = 0) {
    uint8_t* e = EntryBytes(table, index);
    e[0] = boot;
    SetChs(e + 1, ChsOf(first));
    e[4] = type;
    SetChs(e + 5, ChsOf(count != 0 ? first + count - 1 : first));
    Put32(e + 8, static_cast<uint32_t>(first - base));
    Put32(e + 12, count);
    return Signature(table);
  }
  TableImage& Primary(int index, uint8_t type, uint64_t first, uint32_t count, uint8_t boot = 0) {
    return Entry(0, index, type, first, count, 0, boot);
  }
  // The logical partition of the EPBR at `epbr` (entry 0, relative to the EPBR).
  TableImage& Logical(uint64_t epbr, uint8_t type, uint64_t first, uint32_t count) {
    return Entry(epbr, 0, type, first, count, epbr);
  }
  // The link of the EPBR at `epbr` to the next one (entry 1, relative to the extended start).
  TableImage& Link(uint64_t epbr, uint64_t extendedStart, uint64_t next, uint32_t count,
                   int index = 1) {
    return Entry(epbr, index, kExtended, next, count, extendedStart);
  }

  uint8_t* EntryBytes(uint64_t table, int index) { return At(table).data() + 446 + 16 * index; }
  // Overwrites the stored begin (or end) CHS of an entry.
  TableImage& SetBegin(uint64_t table, int index, Chs chs) {
    SetChs(EntryBytes(table, index) + 1, chs);
    return *this;
  }
  TableImage& SetEnd(uint64_t table, int index, Chs chs) {
    SetChs(EntryBytes(table, index) + 5, chs);
    return *this;
  }
  TableImage& Signature(uint64_t table) {
    At(table)[510] = 0x55;
    At(table)[511] = 0xAA;
    return *this;
  }
  TableImage& Bytes(uint64_t sector, size_t offset, const void* data, size_t size) {
    std::memcpy(At(sector).data() + offset, data, size);
    return *this;
  }
  TableImage& WholeSector(uint64_t sector, const Sector& data) {
    At(sector) = data;
    return *this;
  }

  uint64_t sectors() const { return sectors_; }

  // The first `count` sectors as bytes.
  std::vector<uint8_t> Flat(uint64_t count) const {
    std::vector<uint8_t> bytes(count * 512);
    for (const auto& [lba, data] : written_)
      if (lba < count) std::memcpy(bytes.data() + lba * 512, data.data(), 512);
    return bytes;
  }

  std::unique_ptr<platform::Disk> MemoryDisk() const {
    std::unique_ptr<platform::DiskBackend> backend = platform::MakeMemoryDisk(sectors_);
    for (const auto& [lba, data] : written_) {
      uint32_t error = 0;
      backend->Write(lba, 1, data.data(), error);
    }
    return std::make_unique<platform::Disk>(std::move(backend),
                                            platform::DiskGeometry{0, heads_, spt_});
  }

  // Writes the sectors into an image file of the right size (made sparse when absent).
  void WriteTo(const std::string& path) const {
    { std::ofstream(path, std::ios::binary | std::ios::app); }
    std::filesystem::resize_file(path, sectors_ * 512);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [lba, data] : written_) {
      file.seekp(static_cast<std::streamoff>(lba * 512));
      file.write(reinterpret_cast<const char*>(data.data()), 512);
    }
  }

 private:
  Sector& At(uint64_t sector) {
    auto it = written_.find(sector);
    if (it == written_.end()) it = written_.emplace(sector, Sector{}).first;
    return it->second;
  }
  static void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static void SetChs(uint8_t* p, Chs chs) {
    p[0] = static_cast<uint8_t>(chs.head);
    p[1] = static_cast<uint8_t>((chs.sector & 0x3F) | ((chs.cylinder >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(chs.cylinder);
  }

  uint64_t sectors_;
  uint32_t heads_, spt_;
  std::map<uint64_t, Sector> written_;
};

}  // namespace tableimage
