// Hand-made disk records for model tests: a KVDISK with partition records and no disk behind
// them (no file system is opened for the classes the tests use).
#pragma once
#include <cstring>
#include <memory>
#include <vector>

#include "engine/kvpart.h"

namespace modeltest {

constexpr uint32_t C = 255 * 63;

// A disk record with partition records of the given (start, count, type, class).
struct FakeDisk {
  struct Rec {
    uint32_t start, count;
    uint8_t type, fsClass;
    uint32_t flags = 0;
    char letter = NO_LETTER;
    const char* label = "";
  };
  KVDISK disk{};
  std::vector<std::unique_ptr<KVPARTITION>> records;

  FakeDisk(uint32_t total, uint32_t usable, const std::vector<Rec>& recs, uint16_t index = 0) {
    disk.index = index;
    disk.heads = 255;
    disk.sectorsPerTrack = 63;
    disk.cylinders = static_cast<uint16_t>(total / C);
    disk.totalSectors = total;
    disk.usableSectors = usable;
    disk.sectorsBelow1024 = 1024 * C;
    KVPARTITION** link = &disk.firstPartition;
    uint8_t slot = 0;
    for (const Rec& r : recs) {
      auto p = std::make_unique<KVPARTITION>();
      std::memset(p.get(), 0, sizeof(KVPARTITION));
      p->disk = &disk;
      p->firstSector = r.start;
      p->sectorCount = r.count;
      p->type = r.type;
      p->fsClass = r.fsClass;
      p->flags = PART_VALID | r.flags;
      p->letter = r.letter;
      std::strncpy(p->label, r.label, sizeof p->label - 1);
      p->entryIndex = slot++;
      p->fileCount = 1;
      p->firstAlignedSize = C - r.start % C;
      *link = p.get();
      link = &p->next;
      records.push_back(std::move(p));
    }
  }
};

}  // namespace modeltest
