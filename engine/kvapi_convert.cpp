// enConvert: a file system converted in place into the target's class: the other FAT type
// (FAT16 to FAT32 and back), which is a resize that keeps the size, or another class through
// the target's row (HPFS).  The table of conversions is the one the batch carries out and the
// disk model offers and records.
#include <memory>

#include "engine/enapi.h"
#include "engine/fs_class.h"
#include "engine/kvapi_internal.h"
#include "engine/kvavail.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/progress.h"

namespace {

constexpr uint32_t kConversionRangeEnd = 99;   // the last percent is the clean-up's

// The resize limits with the other FAT type and the size as it is, carried out by enResize,
// which locks the partition, checks the volume before and after and shows "Converting
// partition".  ERR_FAT_INVALID_PARAMS when no cluster size of the type holds the present size.
KVRET ChangeFatType(KVPARTITION* partition, PROGRESS*, CONVERT_TARGET* target) {
  const uint8_t type = FatTypeOfFsClass(target->fsClass);
  PARTITION_LIMITS* raw = nullptr;
  KVRET ret = enGetResizeLimits(partition, &raw, 0);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (ret != KV_OK) return ret;
  FAT_LIMITS* fat = dynamic_cast<FAT_LIMITS*>(limits.get());
  if (fat == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  // The type is taken with a size moved into its range when it has to; the size stays here
  // (off the cylinder grid too), so the chosen cluster size must hold it as it is.
  const uint32_t size = partition->sectorCount;
  uint32_t low = 0;
  uint32_t high = 0;
  if (fat->SetFatType(type) != type || !fat->Range(fat->ChosenClusterIndex(), type, &low, &high) ||
      size < low || size > high) {
    DPRINTF("enConvert: %lu sectors cannot be FAT type %u\n", static_cast<unsigned long>(size),
            static_cast<unsigned>(type));
    return ERR_FAT_INVALID_PARAMS;
  }
  fat->SetNewStartSize(partition->firstSector, size);
  return enResize(partition, fat, 0);
}

// The conversion through the target's row, with the partition locked meanwhile.
KVRET ConvertThroughRow(KVPARTITION* partition, PROGRESS* level, CONVERT_TARGET* target) {
  const FS_CLASS* row = FindFsClass(target->fsClass);
  if (row == nullptr || row->convertInto == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
  // The conversion rewrites the whole volume: nobody else may hold it meanwhile.
  kvapi::PartitionHandle handle;
  KVRET ret = handle.Open(partition);
  if (ret == KV_OK) ret = handle.Lock();
  if (ret == KV_OK) {
    level->SetRange(0, kConversionRangeEnd);
    ret = row->convertInto(partition, level, target);
    UpdatePartitionFlags(partition);
  }
  handle.Close();
  if (ret == KV_OK) ret = kvapi::AfterChange(partition, true);
  return ret;
}

// Every conversion in place there is.
constexpr FS_CONVERSION kConversions[] = {
    {FS_FAT, FS_FAT32, CONVERSION_KIND::kFatType, FAT_TYPE_32, ChangeFatType},
    {FS_FAT32, FS_FAT, CONVERSION_KIND::kFatType, FAT_TYPE_16, ChangeFatType},
    {FS_FAT, FS_HPFS, CONVERSION_KIND::kInPlace, 0, ConvertThroughRow},
    {FS_FAT, FS_NTFS, CONVERSION_KIND::kAfterExit, 0, nullptr},
};

}  // namespace

const FS_CONVERSION* enFindConversion(uint8_t from, uint8_t to) {
  for (const FS_CONVERSION& c : kConversions)
    if (c.from == from && c.to == to) return &c;
  return nullptr;
}

const FS_CONVERSION* enFindFatTypeConversion(uint8_t from, uint8_t fatType) {
  for (const FS_CONVERSION& c : kConversions)
    if (c.from == from && c.kind == CONVERSION_KIND::kFatType && c.fatType == fatType) return &c;
  return nullptr;
}

bool enConversionLocksVolume(const FS_CONVERSION* conversion) {
  return conversion == nullptr || conversion->kind != CONVERSION_KIND::kAfterExit;
}

KVRET enConvert(KVPARTITION* partition, CONVERT_TARGET* target) {
  if (partition == nullptr || partition->disk == nullptr || target == nullptr)
    return ERR_BAD_ARGUMENT;
  DPRINTF("\nenConvert (%c: from FSType %d to FSType %d)  ...", partition->letter,
          partition->fsClass, target->fsClass);
  // The conversions are the table's, not the availability flags': only the partition's state
  // and its disk refuse one here.
  if (KVRET refused = kvapi::Refusal("enConvert", partition, kvapi::kAnyOffer, ERR_NOT_OFFERED);
      refused != KV_OK)
    return kvapi::Complete("enConvert", refused);
  PROGRESS level(PROGRESS_CAN_CANCEL);
  DPRINTF("enConvert: Convert %s\n", kvDescribePartition(partition));
  const FS_CONVERSION* conversion = enFindConversion(partition->fsClass, target->fsClass);
  KVRET ret = conversion != nullptr && conversion->convert != nullptr
                  ? conversion->convert(partition, &level, target)
                  : ERR_NOT_SUPPORTED_FOR_FS;
  if (ret == KV_OK) ret = level.Finish();
  return kvapi::Complete("enConvert", ret);
}
