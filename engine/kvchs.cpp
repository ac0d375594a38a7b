/*
 * Converts between sector numbers and CHS triples by the disk's geometry; encoding divides,
 * clamps, then packs bits, so a clamped sector cannot be recovered by decoding.
 */
#include "engine/kvchs.h"

namespace {
constexpr uint8_t kSectorMask = 0x3F;
constexpr uint8_t kCylinderHighMask = 0xC0;
constexpr int kCylinderHighShift = 2;   // bits 8-9 of the cylinder sit in bits 6-7
}  // namespace

CHS LbaToChsRaw(const KVDISK* disk, uint32_t lba) {
  // A zero geometry field counts as 1, which keeps the divisions below defined.
  const uint32_t spt = disk->sectorsPerTrack != 0 ? disk->sectorsPerTrack : 1;
  const uint32_t heads = disk->heads != 0 ? disk->heads : 1;
  return CHS{lba / spt / heads, (lba / spt) % heads, lba % spt + 1};
}

CHS LbaToChs(const KVDISK* disk, uint32_t lba) {
  CHS chs = LbaToChsRaw(disk, lba);
  if (chs.cylinder >= CHS_CYLINDER_LIMIT) {
    // With 255 heads and 63 sectors this gives 1023/254/63.
    chs = CHS{CHS_MAX_CYLINDER, static_cast<uint32_t>(disk->heads != 0 ? disk->heads - 1 : 0),
              disk->sectorsPerTrack};
  }
  return chs;
}

void LbaToChsRec(const KVDISK* disk, uint32_t lba, uint8_t* head, uint8_t* sectorCyl,
                 uint8_t* cylLow) {
  // The clamp keeps the cylinder within the ten bits packed below.
  CHS chs = LbaToChs(disk, lba);
  *head = static_cast<uint8_t>(chs.head);
  *sectorCyl = static_cast<uint8_t>((chs.sector & kSectorMask) |
                                    ((chs.cylinder >> kCylinderHighShift) & kCylinderHighMask));
  *cylLow = static_cast<uint8_t>(chs.cylinder);
}

CHS DecodeChs(uint8_t head, uint8_t sectorCyl, uint8_t cylLow) {
  // Bytes C1 and FF give cylinder 0x300 | 0xFF = 1023, sector 1.
  return CHS{static_cast<uint32_t>(((sectorCyl & kCylinderHighMask) << kCylinderHighShift) | cylLow),
             head, static_cast<uint32_t>(sectorCyl & kSectorMask)};
}

uint64_t ChsToLba(const KVDISK* disk, const CHS& chs) {
  return (uint64_t{chs.cylinder} * disk->heads + chs.head) * disk->sectorsPerTrack + chs.sector - 1;
}
