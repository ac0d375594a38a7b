// What a relocation cut short leaves on a FAT volume, made good at the next engine start (the
// relocation's order of writes, engine/fat/mover.h, leaves at worst clusters that nothing names,
// FAT copies that differ and a "." or ".." that names a folder's old place): the directory
// tree is walked, every chain it names is kept, every other cluster in use is given back,
// dot entries are put right, and the FAT is written to every copy (FAT32: the free count too).
// The copy of the extended-attribute file that a change of cluster size makes first is dropped.
#include "engine/fat/fat_class.h"
#include "engine/fat/fatconvert.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvmem.h"
#include "engine/state_map.h"

namespace {

class SettleVisitor : public FAT_WALK_VISITOR {
 public:
  SettleVisitor(const FAT_VARS& v, STATE_MAP* owned) : v_(v), owned_(owned) {}

  KVRET OnDirectory(const FAT_DIR_MARKER& m) override {
    if (m.firstCluster != 0) Keep(m.firstCluster);
    return KV_OK;
  }

  KVRET OnEntry(const FAT_DIR_MARKER& m, FAT_DIRENTRY* e, bool* writeBack) override {
    if (FatIsDotSlot(m, *e)) {
      // "." names the folder itself, ".." its parent (0 for the root).
      const FAT_DIR_MARKER* parent = m.parent;
      const uint32_t wanted = m.slotIndex == 0 ? m.firstCluster
                              : parent->parent == nullptr ? 0
                                                          : parent->firstCluster;
      if (FatEntryStartCluster(v_, *e) != wanted) {
        DPRINTF("FAT settle: \"%s\" of the folder at cluster %lu named %lu\r\n",
                m.slotIndex == 0 ? "." : "..", static_cast<unsigned long>(m.firstCluster),
                static_cast<unsigned long>(FatEntryStartCluster(v_, *e)));
        FatSetEntryStartCluster(v_, e, wanted);
        *writeBack = true;
      }
      return KV_OK;
    }
    if (!FatEntryHasStartCluster(*e) || (e->attribute & FAT_ATTR_DIRECTORY)) return KV_OK;
    Keep(FatEntryStartCluster(v_, *e));
    return KV_OK;
  }

  void Keep(uint32_t c) {
    for (uint32_t steps = 0; v_.IsCluster(c) && !owned_->IsSet(c) && steps <= v_.clusterCount;
         ++steps) {
      owned_->Set(c);
      c = v_.Get(c);
    }
  }

 private:
  const FAT_VARS& v_;
  STATE_MAP* owned_;
};

}  // namespace

KVRET FatSettleInterrupted(KVPARTITION* partition) {
  FAT_VOLUME volume(partition);
  KVRET ret = volume.Open();
  if (ret != KV_OK) return ret;
  // The copy of the extended-attribute file a change of cluster size was making is the
  // change's own: it goes (a half-made entry with it).
  ret = volume.DeleteFile(FAT_EA_TEMP_PATH, 0);
  if (ret != KV_OK && ret != ERR_FAT_NOT_FOUND) return ret;
  FAT_VARS& v = *volume.Vars();
  STATE_MAP owned;
  ret = owned.Allocate(v.clusterCount + FAT_FIRST_CLUSTER);
  if (ret != KV_OK) return ret;
  SettleVisitor visitor(v, &owned);
  if (v.fatType == FAT_TYPE_32) visitor.Keep(v.rootCluster);
  ret = volume.WalkDirectories(&visitor);
  if (ret != KV_OK) return ret;
  uint32_t freed = 0;
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= v.LastCluster(); ++c) {
    const uint32_t e = v.Get(c);
    if (e == FAT_ENTRY_FREE || e == FAT_ENTRY_BAD || e == FAT_ENTRY_RESERVED || owned.IsSet(c))
      continue;
    v.Set(c, FAT_ENTRY_FREE);
    ++freed;
  }
  DPRINTF("FAT settle: %lu clusters that nothing named were given back\r\n",
          static_cast<unsigned long>(freed));
  // Every copy takes what differs from the first (and FAT32's free count follows).
  return volume.WriteFat(0);
}
