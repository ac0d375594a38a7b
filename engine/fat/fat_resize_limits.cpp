// The FAT rows' resize through FAT_LIMITS: size, cluster size, root size and FAT type in one
// operation (enResize), and the limits measured on the volume (enGetResizeLimits).
#include <new>

#include "engine/enapi.h"
#include "engine/fat/clustsiz.h"
#include "engine/fat/fat_class.h"
#include "engine/fat/kvfat.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"

namespace {

// Intermediate sizes a shrinking FAT resize tries when the volume has no room for the target.
constexpr uint32_t kShrinkRetries = 3;

// The built-in FAT resize: size, cluster size, root size and FAT type in one operation.
KVRET BuiltInFatResizer(FAT_VOLUME* volume, FAT_LIMITS* limits, uint32_t options) {
  return volume->Resize(limits, options & ENOPT_TEST_BAD_SECTORS);
}

FAT_RESIZER gFatResizer = BuiltInFatResizer;

KVRET ResizeTo(FAT_VOLUME* volume, FAT_LIMITS* limits, uint32_t start, uint32_t size,
               uint32_t options) {
  limits->SetNewStartSize(start, size);
  DPRINTF("enResize: FAT resize to %lu sectors\n", static_cast<unsigned long>(size));
  return gFatResizer(volume, limits, options);
}

}  // namespace

FAT_RESIZER SetFatResizer(FAT_RESIZER resizer) {
  const FAT_RESIZER previous = gFatResizer;
  gFatResizer = resizer != nullptr ? resizer : BuiltInFatResizer;
  return previous;
}

// When the volume has no free room for the target at once, a growing one first takes one
// cylinder more; a shrinking one tries up to three sizes a cylinder apart above the target
// (each below the present size), and on the first that succeeds goes on to the target.
KVRET ResizeFatToLimits(KVPARTITION* p, VOLUME_BASE* volumeBase, PARTITION_LIMITS* limitsBase,
                        uint32_t options) {
  FAT_VOLUME* volume = static_cast<FAT_VOLUME*>(volumeBase);
  FAT_LIMITS* limits = dynamic_cast<FAT_LIMITS*>(limitsBase);
  if (volume == nullptr || limits == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = volume->Vars() == nullptr ? volume->Open() : KV_OK;
  if (ret != KV_OK) return ret;
  const uint32_t start = limits->NewStart();
  const uint32_t target = limits->NewSize();
  ret = ResizeTo(volume, limits, start, target, options);
  const uint32_t cyl = p->cylinderSize;
  if (ret != ERR_FAT_NO_FREE_CLUSTER || cyl == 0) return ret;
  if (target > p->sectorCount) {
    ret = ResizeTo(volume, limits, start, p->sectorCount + cyl, options);
  } else {
    for (uint32_t k = 1; k <= kShrinkRetries && ret == ERR_FAT_NO_FREE_CLUSTER; ++k) {
      const uint64_t size = uint64_t{target} + uint64_t{k} * cyl;
      if (size >= p->sectorCount) break;
      ret = ResizeTo(volume, limits, start, static_cast<uint32_t>(size), options);
    }
  }
  if (ret == KV_OK) ret = ResizeTo(volume, limits, start, target, options);
  else limits->SetNewStartSize(start, target);
  return ret;
}

KVRET MakeFatLimits(KVPARTITION* partition, bool slack, PARTITION_LIMITS** limits) {
  *limits = nullptr;
  FAT_VOLUME* volume = new (std::nothrow) FAT_VOLUME(partition);
  FAT_LIMITS* made = new (std::nothrow) FAT_LIMITS;
  const KVRET ret = volume == nullptr || made == nullptr
                        ? ERR_NO_MEMORY
                        : GetGeometryLimits(volume, made, slack);
  delete volume;
  if (ret == KV_OK) *limits = made;
  else delete made;
  return ret;
}
