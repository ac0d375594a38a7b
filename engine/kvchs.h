// CHS addressing: encoding and decoding of partition-table triples.
#pragma once
#include <cstdint>

#include "engine/kvpart.h"
#include "engine/mbr_ondisk.h"

// The true CHS of a sector (no placeholder).
CHS LbaToChsRaw(const KVDISK* disk, uint32_t lba);
// The CHS written into an entry: at or beyond cylinder 1024 the placeholder
// cylinder 1023, head heads - 1, sector sectors per track.
CHS LbaToChs(const KVDISK* disk, uint32_t lba);
// Encodes a triple into the three bytes of an entry (head, sector/cylinder high, cylinder low).
void LbaToChsRec(const KVDISK* disk, uint32_t lba, uint8_t* head, uint8_t* sectorCyl,
                 uint8_t* cylLow);
// Decodes the three bytes of an entry.
CHS DecodeChs(uint8_t head, uint8_t sectorCyl, uint8_t cylLow);
// The LBA a triple names: (cylinder x heads + head) x sectors per track + sector - 1, in 64 bits.
uint64_t ChsToLba(const KVDISK* disk, const CHS& chs);
