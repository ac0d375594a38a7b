// HPFS_VOLUME: the volume the engine's factory makes for file-system class 7.  It works
// directly on the on-disk band bitmaps and bad-block list (not on the loaded volume state) and
// gives the move and copy code the used map of the band bitmaps.
#pragma once
#include <cstdint>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/kvcodes.h"
#include "engine/volume.h"

class BAD_SECT_LIST;
class STATE_MAP;

class HPFS_VOLUME : public VOLUME_BASE {
 public:
  // Attaches to the record and reads the super block (sector 16) and, when that succeeded,
  // the spare block (sector 17); read errors show at Open.
  explicit HPFS_VOLUME(KVPARTITION* partition);
  ~HPFS_VOLUME() override = default;

  // The base's checks, then what makes the used map trustworthy: an HPFS boot sector, the
  // super and spare magics, a volume and bitmap list inside the partition (102 otherwise), and
  // a volume shut down cleanly and not marked damaged (1003 otherwise).
  KVRET Open() override;
  KVRET AddBadSectors(BAD_SECT_LIST* sectors) override;
  KVRET ClearBadSectors() override;
  KVRET GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount, uint32_t mode,
                   uint32_t* extraUnitCount) override;
  // The used map; the volume's bad sectors inside the overlap of the two areas join the
  // target list; 122 when a listed target sector lies under a used sector.
  KVRET GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad, KVPARTITION* target,
                            uint32_t* unitSectors, uint32_t* unitCount) override;
  KVRET ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) override;
  KVRET SetSerialNumber(uint32_t serial) override;
  KVRET GetVolumeLabel(char* label) override;
  KVRET SetGeometry(int16_t heads, int16_t sectorsPerTrack) override;
  KVRET GetBadSectors(BAD_SECT_LIST* sectors) override;
  // Paths with backslashes (engine/hpfs/hpfs_lost.cpp).
  KVRET NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) override;

  uint32_t SectorsOnVol() const;
  const HPFS_SUPER_BLOCK& Super() const { return super_; }
  const HPFS_SPARE_BLOCK& Spare() const { return spare_; }

  // The on-disk bitmaps: the first run of `count` free sectors (1046 when none), and a range
  // marked used or free (967 when it starts beyond the volume).
  KVRET FindFreeSectors(uint32_t count, uint32_t* first);
  KVRET MarkSectors(uint32_t first, uint32_t count, bool used);

 private:
  // Calls `visit` (band, bitmap bytes) for each band; the bitmap is written back when `visit`
  // returns true.  Bands from `firstBand` to `lastBand`.
  template <class Visit>
  KVRET WalkBands(uint32_t firstBand, uint32_t lastBand, Visit visit);
  // Writes the super-block copy and the spare-block copy with both checksums renewed.
  KVRET WriteSuper();
  // The whole bad-block chain's entries, in order.
  KVRET ReadBadList(BAD_SECT_LIST* sectors);

  HPFS_SUPER_BLOCK super_{};
  HPFS_SPARE_BLOCK spare_{};
};
