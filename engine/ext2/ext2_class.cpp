// The ext2 and Linux swap classes' rows: what the file-system-neutral code calls for them.
#include "engine/ext2/ext2_class.h"

#include <cstddef>
#include <cstring>

#include "engine/enapi.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/lswap.h"
#include "engine/ext2/lswap_ondisk.h"
#include "engine/fs_class.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvcreate.h"
#include "engine/kvmove.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvtable.h"
#include "engine/mbr_types.h"

namespace {

// SetExt2Label cuts a longer label to this many bytes.
constexpr size_t kExt2LabelChars = 16;      // the superblock's volume name
// The name bytes and a closing zero: the size of the buffer ReadExt2Label hands to
// ext2GetVolumeLabel.
constexpr size_t kExt2ReadLabelBytes = 17;
constexpr size_t kLongLabelBytes = 256;     // what a format takes, at most
constexpr uint32_t kExt2Offer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT |
                                AVAIL_LABEL;
constexpr uint32_t kSwapOffer = AVAIL_CHECK | AVAIL_MOVE | AVAIL_RESIZE | AVAIL_FORMAT;
constexpr uint32_t kExt2ResizeCheckShare = 10;
// The reserve a resize leaves above the used sectors, at least; the disk model's plans keep
// more.
constexpr uint32_t kExt2ReserveFloor = 2048;
constexpr uint32_t kExt2PlanReserveFloor = 8192;
// The superblock lies at byte 1024 of the partition; the magic numbers there (ext2's, the
// older ones and MINIX's, which the log names).
constexpr uint32_t kSuperblockSector = 2;
// The superblock starts exactly on sector 2 (1024 / 512), so offsets inside it are also offsets
// inside the sector buffer.
constexpr size_t kExt2MagicOffset = 56;
constexpr size_t kMinixMagicOffset = 16;
constexpr uint16_t kExt2Magic = 0xEF53;
constexpr uint16_t kExt2OldMagic = 0xEF51;
constexpr uint16_t kExtMagic = 0x137D;
constexpr uint16_t kMinixMagic = 0x137F;
constexpr uint16_t kMinixMagic30 = 0x138F;
constexpr uint16_t kMinix2Magic = 0x2468;
// The swap signature ends the first 4096-byte page: bytes 502-511 of sector 7.
constexpr uint32_t kSwapSignatureSector = LSWAP_SIGNATURE_OFFSET / KV_SECTOR_SIZE;
constexpr size_t kSwapSignatureOffset = LSWAP_SIGNATURE_OFFSET % KV_SECTOR_SIZE;
constexpr size_t kSwapSignatureSize = LSWAP_SIGNATURE_SIZE;
constexpr const char* kSwapSignatures[] = {LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_V1};
// 7 * 512 + 502 = 4086. The probe reads a single sector, so the build stops if the header's
// constants ever move the signature elsewhere.
static_assert(kSwapSignatureSector == 7 && kSwapSignatureOffset == 502);
// The largest swap area of the old layout: its page bits end there.
constexpr uint32_t kSwapMaximum = LSWAP_FULL_MAP_SECTORS;

}  // namespace

// The return value speaks of the read and `*found` of the answer: a sector with no known magic
// still gives KV_OK. The caller's buffer must hold a whole sector.
KVRET ProbeExt2Superblock(const KVPARTITION* partition, uint8_t* sector, bool* found) {
  *found = false;
  const KVRET ret = kvReadPartitionSector(partition, kSuperblockSector, sector);
  if (ret != KV_OK) return ret;
  const uint16_t magic = GetLe16(sector + kExt2MagicOffset);
  const uint16_t minix = GetLe16(sector + kMinixMagicOffset);
  // The ext2 field is tested before MINIX's, because bytes 16-17 of an ext2 superblock belong to
  // its free inode count. A volume with 4991 free inodes (0x137F) would otherwise be logged as
  // MINIX.
  if (magic == kExt2Magic) {
    DPRINTF("CheckSuperBlock: ext2 fs\n");
    *found = true;
  } else if (magic == kExt2OldMagic) {
    DPRINTF("CheckSuperBlock: ext2 fs (pre 02b)\n");
  } else if (magic == kExtMagic) {
    DPRINTF("CheckSuperBlock: ext fs\n");
  } else if (minix == kMinixMagic) {
    DPRINTF("CheckSuperBlock: orig minix fs\n");
  } else if (minix == kMinixMagic30) {
    DPRINTF("CheckSuperBlock: minix (30) fs\n");
  } else if (minix == kMinix2Magic) {
    DPRINTF("CheckSuperBlock: minix V2 fs\n");
  }
  return KV_OK;
}

namespace {

// One text file of the volume through `rewrite`.
KVRET RewriteExt2File(EXT2_VOLUME* volume, EXT2_FILE* file, const FS_TEXT_REWRITE& rewrite) {
  const uint32_t size = volume->GetFileSize(file);
  // One byte is added for the closing zero, and the sum must fit the signed 32-bit size of the
  // request: a file of 2147483646 bytes passes, one byte more is refused.
  if (size_t{size} + 1 > static_cast<size_t>(INT32_MAX)) return ERR_NO_MEMORY;
  char* text = nullptr;
  KVRET ret = kvGetMemory(static_cast<int32_t>(size_t{size} + 1), &text);
  if (ret != KV_OK) return ret;
  uint32_t done = 0;
  // An empty file is not read, but the rewriter still gets it, as an empty text of length 0.
  ret = size != 0 ? volume->ReadFile(file, text, size, &done) : KV_OK;
  char* out = nullptr;
  size_t outLength = 0;
  if (ret == KV_OK) {
    // The zero goes after the bytes really read, so a short read never shows the rewriter
    // uninitialised memory.
    text[done] = '\0';
    ret = rewrite.rewrite(rewrite.context, text, done, &out, &outLength);
  }
  // Nothing is written when the rewriter gives no text or the same text. The lengths are compared
  // first, so memcmp only runs over bytes both buffers hold.
  if (ret == KV_OK && out != nullptr &&
      (outLength != done || std::memcmp(text, out, done) != 0)) {
    ret = volume->SeekFile(file, 0);
    if (ret == KV_OK) ret = volume->WriteFile(file, out, static_cast<uint32_t>(outLength));
    // Needed after a shorter text: going from 120 to 110 bytes, the last 10 old bytes would
    // otherwise stay at the end of the file.
    if (ret == KV_OK && outLength != done)
      ret = volume->SetFileSize(file, static_cast<uint32_t>(outLength));
  }
  // The rewriter's text belongs to this function once the call returns, so it has to come from the
  // same allocator as `text`.
  kvFreeMemory(&out);
  kvFreeMemory(&text);
  return ret;
}

}  // namespace

// A volume the engine does not understand (ext3/ext4 features) is left as it is.
KVRET RewriteExt2TextFiles(KVPARTITION* partition, const char* const* paths, uint32_t count,
                           const FS_TEXT_REWRITE& rewrite) {
  EXT2_VOLUME volume(partition);
  KVRET ret = volume.Open();
  if (ret == ERR_EXT2_UNSUPPORTED_FEATURE) {
    DPRINTF("UpdateLinuxPartitionRefs: %s not understood, its files are left alone\n",
            kvDescribePartition(partition));
    // To the caller this looks the same as a volume that has none of the files.
    return KV_OK;
  }
  // A failed open also ends up here with its error in `ret`, so the loop body does not run and the
  // error is returned below.
  for (uint32_t i = 0; ret == KV_OK && i < count; ++i) {
    EXT2_FILE* file = nullptr;
    ret = volume.OpenFile(paths[i], &file);
    // A path the volume lacks is no error; `ret` is cleared so that the loop condition lets the
    // next path have its turn.
    if (ret == ERR_FAT_NOT_FOUND) {
      ret = KV_OK;
      continue;
    }
    if (ret != KV_OK) break;
    DPRINTF("UpdateLinuxFile: %s\n", paths[i]);
    ret = RewriteExt2File(&volume, file, rewrite);
    // The file is closed even after a failed rewrite, and the rewrite's error wins over the
    // close's.
    const KVRET closed = volume.CloseFile(file);
    if (ret == KV_OK) ret = closed;
  }
  const KVRET closed = volume.IsOpen() ? volume.Close() : KV_OK;
  return ret != KV_OK ? ret : closed;
}

// On failure `label` is left untouched; on success up to KV_LABEL_SIZE bytes are written to it.
KVRET ReadExt2Label(KVPARTITION* partition, char* label) {
  char name[kExt2ReadLabelBytes] = {};
  KVRET ret = ext2GetVolumeLabel(partition, name);
  if (ret != KV_OK) return ret;
  ConvertName(NAME_ANSI, label, NAME_BYTES, name, KV_LABEL_SIZE);
  return KV_OK;
}

// A null label is handed on as null and not as an empty text.
KVRET SetExt2Label(KVPARTITION* partition, const char* label) {
  char bytes[kExt2LabelChars + 1] = {};
  if (label != nullptr) {
    ConvertName(NAME_BYTES, bytes, NAME_ANSI, label, sizeof bytes);
    // Ends the text whatever the conversion left in the last byte.
    bytes[kExt2LabelChars] = '\0';
  }
  KVRET ret = ext2SetVolumeLabel(partition, label != nullptr ? bytes : nullptr);
  // The record follows the disk: when the superblock could not be written, the record keeps its
  // old label.
  if (ret == KV_OK) StoreRecordLabel(partition, label);
  return ret;
}

KVRET CheckExt2(KVPARTITION* partition, VOLUME_BASE*, FS_CHECK_INFO* info, uint32_t, bool) {
  return ext2CheckFs(partition, info);
}

// Up to 256 label bytes go to ext2Format, more than the 16 that SetExt2Label keeps. Of the options
// only the bad-sector bit is passed on.
KVRET FormatExt2(KVPARTITION* partition, uint8_t fsClass, const char* label, uint32_t options,
                 VOLUME_BASE**) {
  char bytes[kLongLabelBytes + 1] = {};
  if (label != nullptr) ConvertName(NAME_BYTES, bytes, NAME_ANSI, label, sizeof bytes);
  bytes[kLongLabelBytes] = '\0';
  KVRET ret = ext2Format(partition, label != nullptr ? bytes : nullptr,
                         options & ENOPT_TEST_BAD_SECTORS);
  if (ret != KV_OK) return ret;
  // The type is set last, so a failed format leaves the partition with the type it had.
  return kvSetPartitionType(partition, MBR_TYPE_LINUX, fsClass);
}

uint64_t EstimateExt2Used(uint32_t sectors, uint32_t fileCount) {
  return ext2EstimateUsedSectors(sectors, 0, fileCount);
}

// A swap area's header page.
uint64_t EstimateLswapUsed(uint32_t, uint32_t) { return 8; }

KVRET CheckLswap(KVPARTITION* partition, VOLUME_BASE*, FS_CHECK_INFO*, uint32_t, bool) {
  return lswapCheckFs(partition, nullptr);
}

KVRET FormatLswap(KVPARTITION* partition, uint8_t fsClass, const char*, uint32_t options,
                  VOLUME_BASE**) {
  KVRET ret = lswapFormat(partition, 0, options & ENOPT_TEST_BAD_SECTORS);
  if (ret != KV_OK) return ret;
  return kvSetPartitionType(partition, MBR_TYPE_LINUX_SWAP, fsClass);
}

// A const at namespace scope is private to its source file by default; `extern` makes the row
// visible to other files. Entries not named here are zero or null.
extern const FS_CLASS kExt2Class = {
    .fsClass = FS_EXT2,
    .volumeName = "EXT2_VOLUME",
    .traits = FSC_FILE_SYSTEM | FSC_COPY_GROWS | FSC_NEW_SERIAL | FSC_CHECK_FIGURES |
              FSC_LINUX_FILES | FSC_SIGNATURE_ANY_TYPE,
    .offer = kExt2Offer,
    .infoKind = INFO_KIND_EXT2,
    .resizeCheckShare = kExt2ResizeCheckShare,
    .makeVolume = MakeVolumeOf<EXT2_VOLUME>,
    .probeSignature = ProbeExt2Superblock,
    .freeSectors = ext2GetFreeSectors,
    .readLabel = ReadExt2Label,
    .setLabel = SetExt2Label,
    .check = CheckExt2,
    .format = FormatExt2,
    .formatRefusedUnwritten = FormatRefusedUnwritten,
    .resize = ext2Resize,
    .resizeRefusal = ext2ResizeRefusal,
    .info = GetExt2Info,
    .estimateUsed = EstimateExt2Used,
    .reserveFloor = kExt2ReserveFloor,
    .planReserveFloor = kExt2PlanReserveFloor,
    // ext2 keeps the UUID its source had; the record takes the new number.
    .putSerial = nullptr,
    .rewriteTextFiles = RewriteExt2TextFiles,
};

// Unlike the ext2 probe, a failed read counts as "no signature" and the result is KV_OK in each
// case. The buffer is reused for each page size, so afterwards it holds whichever sector was read
// last.
KVRET ProbeSwapSignature(const KVPARTITION* partition, uint8_t* sector, bool* signature) {
  bool found = false;
  if (kvReadPartitionSector(partition, kSwapSignatureSector, sector) == KV_OK) {
    for (const char* signature : kSwapSignatures)
      if (std::memcmp(sector + kSwapSignatureOffset, signature, kSwapSignatureSize) == 0)
        found = true;
  }
  // The new layout made on a machine with larger pages ends its first page the same way.
  for (const uint32_t bytes : LSWAP_PAGE_SIZES) {
    // A page of 8192 bytes gives sector 15, and 15 * 512 + 502 = 8182, ten bytes before the page's
    // end. Pages of 4096 bytes or less are skipped, as sector 7 was compared above, and so are
    // pages that end past the partition.
    const uint32_t last = bytes / KV_SECTOR_SIZE - 1;
    if (found || last <= kSwapSignatureSector || last >= partition->sectorCount) continue;
    if (kvReadPartitionSector(partition, last, sector) == KV_OK &&
        std::memcmp(sector + kSwapSignatureOffset, LSWAP_SIGNATURE_V1, kSwapSignatureSize) == 0)
      found = true;
  }
  *signature = found;
  return KV_OK;
}

KVRET SwapSizeLimits(KVPARTITION* record, uint32_t* low, uint32_t* high) {
  // Both limits are rounded up to a size the partition can take, so the low limit does not fall
  // below the used sectors.
  const auto align = [record](uint32_t value) {
    return AlignToUnit(record->firstAlignedSize, record->cylinderSize, value, ALIGN_UP);
  };
  *low = align(record->usedSectors);
  // `*high` is written for the old layout only. Otherwise the caller's value stands, so the caller
  // must have set it before.
  if (lswapHasPageMap(record)) *high = align(kSwapMaximum);
  return KV_OK;
}

// A swap area is checked around a resize without taking a share of its progress.
extern const FS_CLASS kLswapClass = {
    .fsClass = FS_LINUX_SWAP,
    .volumeName = "LSWAP_VOLUME",
    .traits = FSC_FILE_SYSTEM | FSC_COPY_GROWS | FSC_NEVER_ACTIVE,
    .offer = kSwapOffer,
    .infoKind = INFO_KIND_SWAP,
    .makeVolume = MakeVolumeOf<LSWAP_VOLUME>,
    .probeSignature = ProbeSwapSignature,
    .freeSectors = lswapGetFreeSectors,
    .check = CheckLswap,
    .format = FormatLswap,
    .formatRefusedUnwritten = FormatRefusedUnwritten,
    .resize = lswapResize,
    .sizeLimits = SwapSizeLimits,
    .info = GetLswapInfo,
    .estimateUsed = EstimateLswapUsed,
};
