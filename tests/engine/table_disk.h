// An image file on which the engine runs with its tables read into records, and the records
// in one line of text: the harness of the table-editing tests.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

namespace tabledisk {

constexpr uint32_t kSpt = 63;
constexpr uint32_t kHeads = 255;
constexpr uint32_t C = kHeads * kSpt;   // one cylinder: 16065 sectors

// An image file on which the engine runs, with its tables read into records.
class TableDisk {
 public:
  explicit TableDisk(uint64_t sectors) : image_(dir_ / "disk.img") {
    kvtest::MakeSparseImage(image_, sectors);
  }
  const std::string& image() const { return image_; }

  // Starts (or restarts) the engine on the image and reads its tables.
  KVDISK* Start(const std::string& switches = "") {
    session_.reset();
    std::string error;
    auto backend = platform::OpenImageFile(image_, false, error);
    EXPECT_NE(backend, nullptr) << error;
    std::vector<std::unique_ptr<platform::Disk>> disks;
    disks.push_back(std::make_unique<platform::Disk>(std::move(backend),
                                                     platform::DiskGeometry{0, kHeads, kSpt}));
    session_ = std::make_unique<kvtest::EngineSession>(std::move(disks), switches);
    EXPECT_EQ(session_->startResult(), KV_OK);
    disk_ = GetDiskByIndex(0);
    EXPECT_NE(disk_, nullptr);
    if (disk_ != nullptr) Reread();
    return disk_;
  }

  // Throws the records away and reads the tables again.
  void Reread() {
    kvFreePartitionList(disk_);
    disk_->flags &= ~(DISK_FREE_SPACE_CURRENT | DISK_BAD_TABLE);
    ASSERT_EQ(ReadPartitionTables(disk_, (kvLibFlags & LIB_IGNORE_PART_ERRORS) != 0), KV_OK);
  }

  std::vector<uint8_t> Sector(uint32_t lba) {
    return kvtest::ReadFileRange(image_, uint64_t{lba} * 512, 512);
  }

 private:
  kvtest::TempDir dir_;
  std::string image_;
  std::unique_ptr<kvtest::EngineSession> session_;
  KVDISK* disk_ = nullptr;
};

// The records of a disk in one line: kind, start+count, and @table.entry for records with an
// entry.  Kinds: P primary, E extended, K EPBR link, L logical, F free, f logical free, B bad.
inline std::string Layout(const KVDISK* disk) {
  std::string text;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    char kind = 'P';
    switch (PartitionKind(p)) {
      case FIND_EXTENDED: kind = 'E'; break;
      case FIND_EPBR_LINK: kind = 'K'; break;
      case FIND_LOGICAL: kind = 'L'; break;
      case FIND_FREE: kind = (p->flags & PART_LOGICAL) ? 'f' : 'F'; break;
      default: kind = p->fsClass == FS_BAD_TABLE ? 'B' : 'P';
    }
    char item[64];
    std::snprintf(item, sizeof item, "%s%c%u+%u", text.empty() ? "" : " ", kind,
                  p->firstSector, p->sectorCount);
    text += item;
    if (p->entryIndex != NO_ENTRY) {
      std::snprintf(item, sizeof item, "@%u.%u", p->tableSector, p->entryIndex);
      text += item;
    }
  }
  return text;
}

// Records with what the table says of them, for comparing the editor's list with a fresh read.
inline std::string Details(const KVDISK* disk) {
  std::string text = Layout(disk);
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
    char item[96];
    std::snprintf(item, sizeof item, "\n%u: type %02X class %u flags %04X", p->firstSector,
                  p->type, p->fsClass, p->flags & 0xFFFF);
    text += item;
  }
  return text;
}

inline KVPARTITION* RecordAt(KVDISK* disk, uint32_t start, int kinds = ~FIND_FREE & 0xFF) {
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == start && (PartitionKind(p) & kinds)) return p;
  return nullptr;
}

}  // namespace tabledisk
