// Geometry helpers of the disk model: sector to CHS for table entries, the image of one
// partition-table entry, and the sorted point list of the free-space segmentation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace model {

class VGeometry {
 public:
  VGeometry() = default;
  VGeometry(uint16_t cylinders, uint16_t heads, uint16_t sectorsPerTrack)
      : cylinders_(cylinders), heads_(heads), sectorsPerTrack_(sectorsPerTrack) {}

  uint16_t GetCylinders() const { return cylinders_; }
  uint16_t GetHeads() const { return heads_; }
  uint16_t GetSectorsPerTrack() const { return sectorsPerTrack_; }
  uint32_t GetCylinderSize() const { return uint32_t{heads_} * sectorsPerTrack_; }

  // Cylinder, head and 1-based sector of an LBA; beyond cylinder 1023 the table's
  // 1023/255/63.  A geometry without sectors gives 0/0/1.
  void LbaToChs(uint32_t sector, uint32_t* cylinder, uint32_t* head, uint32_t* sectorInTrack) const;

 private:
  uint16_t cylinders_ = 0;
  uint16_t heads_ = 0;
  uint16_t sectorsPerTrack_ = 0;
};

// The image of one 16-byte partition-table entry.
class VMbrEntry {
 public:
  VMbrEntry(uint8_t bootFlag, uint8_t type, uint32_t start, uint32_t count, const VGeometry* geometry);

  // Stores start and count and encodes the CHS of the first and the last sector.
  void SetRange(uint32_t start, uint32_t count);

  uint8_t GetBootFlag() const { return bootFlag_; }
  void SetBootFlag(uint8_t flag) { bootFlag_ = flag; }
  uint8_t GetType() const { return type_; }
  void SetType(uint8_t type) { type_ = type; }
  uint32_t GetStart() const { return start_; }
  uint32_t GetCount() const { return count_; }
  uint64_t GetEnd() const { return uint64_t{start_} + count_; }
  const uint8_t* GetStartChs() const { return startChs_; }
  const uint8_t* GetEndChs() const { return endChs_; }
  bool IsActive() const { return bootFlag_ == 0x80; }

 private:
  void Encode(uint32_t sector, uint8_t* chs) const;

  uint8_t bootFlag_;
  uint8_t startChs_[3] = {};
  uint8_t type_;
  uint8_t endChs_[3] = {};
  uint32_t start_ = 0;
  uint32_t count_ = 0;
  const VGeometry* geometry_;
};

// (sector, flags) points in ascending sector order; inserting a sector already present ORs
// the flags into its point.
class VSortedSegmentList {
 public:
  struct Point {
    uint32_t sector = 0;
    uint32_t flags = 0;
  };
  VSortedSegmentList(uint16_t capacity, uint16_t step) : step_(step) { points_.reserve(capacity); }
  void Insert(uint32_t sector, uint32_t flags);
  const Point& Get(size_t i) const { return points_[i]; }
  size_t GetCount() const { return points_.size(); }

 private:
  uint16_t step_;
  std::vector<Point> points_;
};

}  // namespace model
