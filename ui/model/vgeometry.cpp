/*
 * Packs the first and last sector of a partition-table entry into three-byte CHS form through a
 * geometry, and keeps a separate list of flagged points sorted by sector.
 */
#include "ui/model/vgeometry.h"

#include <algorithm>

namespace model {

void VGeometry::LbaToChs(uint32_t sector, uint32_t* cylinder, uint32_t* head,
                         uint32_t* sectorInTrack) const {
  // Zero if heads or sectors per track is zero, so one test guards both divisors below.
  const uint32_t cyl = GetCylinderSize();
  if (cyl == 0) {
    *cylinder = 0;
    *head = 0;
    *sectorInTrack = 1;
    return;
  }
  *cylinder = sector / cyl;
  *head = (sector % cyl) / sectorsPerTrack_;
  *sectorInTrack = sector % sectorsPerTrack_ + 1;
  if (*cylinder > 1023) {
    *cylinder = 1023;
    *head = 255;
    *sectorInTrack = 63;
  }
}

VMbrEntry::VMbrEntry(uint8_t bootFlag, uint8_t type, uint32_t start, uint32_t count,
                     const VGeometry* geometry)
    : bootFlag_(bootFlag), type_(type), geometry_(geometry) {
  // Encoding reads geometry_, which is borrowed and must outlive later SetRange calls.
  SetRange(start, count);
}

void VMbrEntry::Encode(uint32_t sector, uint8_t* chs) const {
  uint32_t c = 0, h = 0, s = 1;
  if (geometry_ != nullptr) geometry_->LbaToChs(sector, &c, &h, &s);
  c = std::min<uint32_t>(c, 1023);
  chs[0] = static_cast<uint8_t>(h);
  // Cylinder bits 8 and 9 sit above the six-bit sector: cylinder 600 (0x258) puts 0x80 here and
  // 0x58 in the next byte.
  chs[1] = static_cast<uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
  chs[2] = static_cast<uint8_t>(c & 0xFF);
}

void VMbrEntry::SetRange(uint32_t start, uint32_t count) {
  start_ = start;
  count_ = count;
  Encode(start, startChs_);
  // An empty range ends on its start sector, not one before it.
  Encode(count != 0 ? start + count - 1 : start, endChs_);
}

void VSortedSegmentList::Insert(uint32_t sector, uint32_t flags) {
  auto it = std::lower_bound(points_.begin(), points_.end(), sector,
                             [](const Point& p, uint32_t s) { return p.sector < s; });
  if (it != points_.end() && it->sector == sector) {
    it->flags |= flags;
    return;
  }
  if (points_.size() == points_.capacity()) {
    // Reserving invalidates the iterator, so the position survives as an index.
    const size_t at = static_cast<size_t>(it - points_.begin());
    points_.reserve(points_.size() + step_);
    it = points_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  points_.insert(it, Point{sector, flags});
}

}  // namespace model
