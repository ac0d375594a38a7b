// A FAT12/16 volume as the source of a conversion (engine/convert_source.h): the FAT checker's
// context, its check and its directory walk, the EA file's reader and the mover's emptying of
// clusters.
#include <cstring>
#include <new>

#include "engine/convert_source.h"
#include "engine/fat/fat_class.h"
#include "engine/fat/fat_ondisk.h"
#include "engine/fat/fatcheck.h"
#include "engine/fat/fatea.h"
#include "engine/fat/kvfat.h"
#include "engine/fat/mover.h"

static_assert(CONVERT_FIRST_CLUSTER == FAT_FIRST_CLUSTER);
static_assert(CONVERT_CLUSTER_TAKEN == FAT_ENTRY_RESERVED);
static_assert(CONVERT_CLUSTER_BAD == FAT_CHECK_BAD && CONVERT_CLUSTER_END == FAT_CHECK_EOC);
static_assert(CONVERT_ATTR_READ_ONLY == FAT_ATTR_READ_ONLY && CONVERT_ATTR_HIDDEN == FAT_ATTR_HIDDEN &&
              CONVERT_ATTR_SYSTEM == FAT_ATTR_SYSTEM && CONVERT_ATTR_VOLUME == FAT_ATTR_VOLUME &&
              CONVERT_ATTR_DIRECTORY == FAT_ATTR_DIRECTORY &&
              CONVERT_ATTR_ARCHIVE == FAT_ATTR_ARCHIVE);

namespace {

// The checker's flags for the check a conversion starts from (its buffers kept for the walk)
// and for the walk that hands the entries over.
constexpr uint32_t kCheckFlags = 0x4012 | FAT_CHECK_KEEP_BUFFERS;
constexpr uint32_t kWalkFlags = 0xE17;
constexpr uint8_t kFat12 = 12;
constexpr uint8_t kFat16 = 16;

class FatConvertSource final : public CONVERT_SOURCE {
 public:
  explicit FatConvertSource(KVPARTITION* partition) : partition_(partition) {}
  ~FatConvertSource() override { FatFreeCheckBuffers(&check_); }

  KVRET HoldsCompressedVolume(uint32_t* found) override {
    return FatIsStackerVolume(partition_, found);
  }

  KVRET Check(CONVERT_SOURCE_COUNTS* counts) override {
    KVRET ret = FatCheckVolume(partition_, &check_, &stats_, kCheckFlags, nullptr);
    FatPrintCheckError(ret, &stats_);
    Count(counts);
    if (ret == KV_OK && check_.fatType != kFat12 && check_.fatType != kFat16)
      ret = ERR_FS_NOT_SUPPORTED;
    return ret;
  }

  const uint8_t* BootSector() const override { return check_.boot; }
  uint32_t FirstRootSector() const override { return check_.firstRootSector; }
  uint32_t FirstDataSector() const override { return check_.firstDataSector; }
  uint32_t SectorsPerCluster() const override { return uint32_t{check_.clusterMask} + 1; }
  uint32_t HighestCluster() const override { return check_.highestCluster; }
  uint16_t* Map() override { return check_.fat; }

  KVRET Vacate(uint32_t first, uint32_t last) override {
    return FatVacateClusters(partition_, &check_, first, last);
  }

  KVRET OpenEas() override { return eas_.Open(partition_); }
  void CloseEas() override { eas_.Close(); }

  KVRET Walk(CONVERT_ENTRY_CALLBACK callback, CONVERT_SOURCE_COUNTS* counts) override {
    walking_ = this;
    callback_ = callback;
    const KVRET ret = FatCheckVolume(partition_, &check_, &stats_, kWalkFlags, Visit, &eas_);
    walking_ = nullptr;
    Count(counts);
    return ret;
  }

  KVRET ReadEas(const uint8_t** list, uint32_t* bytes) override {
    return eas_.LoadedList(list, bytes);
  }

 private:
  void Count(CONVERT_SOURCE_COUNTS* counts) const {
    if (counts == nullptr) return;
    counts->directories = stats_.directories;
    counts->files = stats_.files;
    counts->hiddenFiles = stats_.hiddenFiles;
  }

  // The checker's callback: one directory entry, as the conversion takes it.  The EA file is
  // known by its name field in the root (the walk's path stops its short name at the blank,
  // "\EA", and OS/2 does not always give it the read-only bit).
  static KVRET Visit(uint32_t, FAT_CHECK*, const char* path, void* entry, uint32_t* writeBack) {
    if (writeBack != nullptr) *writeBack = 0;
    const FAT_DIRENTRY* e = static_cast<const FAT_DIRENTRY*>(entry);
    const bool directory = (e->attribute & FAT_ATTR_DIRECTORY) != 0;
    CONVERT_ENTRY converted{};
    converted.path = path;
    converted.attributes = e->attribute;
    converted.dosDate = e->date.Get();
    converted.dosTime = e->time.Get();
    converted.size = e->size.Get();
    converted.firstCluster = e->clusterLow.Get();
    converted.hasEas = e->clusterHigh.Get() != 0;
    converted.sourceOwn = !directory && path != nullptr && std::strrchr(path, '\\') == path &&
                          std::memcmp(e->name, FAT_EA_FILE_NAME83, FAT_NAME83_SIZE) == 0;
    return walking_->callback_(converted);
  }

  static inline FatConvertSource* walking_ = nullptr;   // the source whose walk runs

  KVPARTITION* partition_;
  FAT_CHECK check_{};
  FAT_CHECK_STATS stats_{};
  FAT_EA eas_;
  CONVERT_ENTRY_CALLBACK callback_ = nullptr;
};

}  // namespace

CONVERT_SOURCE* MakeFatConvertSource(KVPARTITION* partition) {
  return new (std::nothrow) FatConvertSource(partition);
}
