// Naming what a move could not carry: the files and folders of a FAT volume whose clusters
// hold sectors that could not be read or written after the point of no return.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/volume.h"

namespace {

// The longest path named in the log, in bytes.
constexpr size_t kPathBytes = 600;

class LostNamer : public FAT_NAMED_VISITOR {
 public:
  LostNamer(const FAT_VARS& vars, std::vector<uint32_t> clusters, KVERROR* report)
      : vars_(vars), lost_(std::move(clusters)), report_(report) {}

  KVRET OnNamedEntry(const FAT_DIR_MARKER&, const std::u16string& directory,
                     const std::u16string& name, FAT_DIRENTRY* entry, bool*) override {
    if (entry->attribute & FAT_ATTR_VOLUME) return KV_OK;
    if (!TouchesLost(FatEntryStartCluster(vars_, *entry))) return KV_OK;
    const std::u16string path = u"\\" + (directory.empty() ? name : directory + u"\\" + name);
    char text[kPathBytes + 1] = {};
    ConvertName(NAME_ANSI, text, NAME_UTF16, path.c_str(), kPathBytes);
    text[kPathBytes] = '\0';
    kvLogLostData(report_, text, (entry->attribute & FAT_ATTR_DIRECTORY) != 0);
    return KV_OK;
  }

 private:
  // The chain from `start` holds a lost cluster (followed at most as many steps as there are
  // clusters).
  bool TouchesLost(uint32_t start) const {
    uint32_t c = start;
    for (uint32_t steps = 0; steps <= vars_.clusterCount; ++steps) {
      if (c < FAT_FIRST_CLUSTER || c > vars_.LastCluster()) return false;
      if (std::binary_search(lost_.begin(), lost_.end(), c)) return true;
      c = vars_.Get(c);
    }
    return false;
  }
  const FAT_VARS& vars_;
  std::vector<uint32_t> lost_;   // sorted
  KVERROR* report_;
};

}  // namespace

KVRET FAT_VOLUME::NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) {
  return FatNameLostData(this, sectors, count, report);
}

KVRET FatNameLostData(FAT_VOLUME* volume, const uint32_t* sectors, int32_t count, KVERROR* report) {
  if (volume == nullptr || sectors == nullptr) return ERR_BAD_POINTER;
  const FAT_VARS* vars = volume->Vars();
  if (vars == nullptr) return ERR_FAT_NOT_LOADED;
  const uint32_t scale = vars->SectorScale();
  const uint64_t dataStart = uint64_t{vars->FirstDataSector()} * scale;
  std::vector<uint32_t> clusters;
  for (int32_t i = 0; i < count; ++i) {
    if (sectors[i] < dataStart) {
      kvLogLostStructure(sectors[i], "boot sector, FATs, root folder");
      continue;
    }
    const uint64_t cluster = (sectors[i] - dataStart) / (uint64_t{vars->sectorsPerCluster} * scale) +
                             FAT_FIRST_CLUSTER;
    if (cluster <= vars->LastCluster()) clusters.push_back(static_cast<uint32_t>(cluster));
  }
  std::sort(clusters.begin(), clusters.end());
  LostNamer namer(*vars, clusters, report);
  return volume->WalkDirectories(&namer);
}
