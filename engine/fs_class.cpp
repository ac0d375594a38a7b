// The file-system classes' rows.  Each engine defines its rows in its own folder; an
// unformatted partition's row is the core's (engine/kvmove_resize.cpp).
#include "engine/fs_class.h"

#include <cstring>
#include <iterator>

#include "engine/kvpart.h"

extern const FS_CLASS kFatClass;      // engine/fat/fat_class.cpp
extern const FS_CLASS kFat32Class;
extern const FS_CLASS kNtfsClass;     // engine/ntfs/ntfs_class.cpp
extern const FS_CLASS kHpfsClass;     // engine/hpfs/hpfs_class.cpp
extern const FS_CLASS kExt2Class;     // engine/ext2/ext2_class.cpp
extern const FS_CLASS kLswapClass;
extern const FS_CLASS kUnformattedClass;   // engine/kvmove_resize.cpp

namespace {

const FS_CLASS* const kRows[] = {
    &kUnformattedClass, &kFatClass, &kFat32Class, &kNtfsClass,
    &kHpfsClass,        &kExt2Class, &kLswapClass,
};

// Hands each engine's entry to `visit` once (FAT and FAT32 share theirs), in the rows' order.
template <class Entry, class Visit>
void ForEachEntryOnce(Entry FS_CLASS::*entry, Visit visit) {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    Entry call = kRows[i]->*entry;
    bool called = call == nullptr;
    for (size_t j = 0; j < i && !called; ++j) called = kRows[j]->*entry == call;
    if (!called) visit(call);
  }
}

}  // namespace

const FS_CLASS* FindFsClass(uint8_t fsClass) {
  for (const FS_CLASS* row : kRows)
    if (row->fsClass == fsClass) return row;
  return nullptr;
}

bool FsClassHas(uint8_t fsClass, uint32_t trait) {
  const FS_CLASS* row = FindFsClass(fsClass);
  return row != nullptr && (row->traits & trait) != 0;
}

bool FsClassesProbeUnsigned(const KVPARTITION* partition, const uint8_t* first) {
  bool found = false;
  ForEachEntryOnce(&FS_CLASS::probeUnsigned, [&](auto probe) {
    if (!found) found = probe(partition, first);
  });
  return found;
}

void FsClassesKeepFigures(bool keep) {
  ForEachEntryOnce(&FS_CLASS::keepFigures, [keep](auto call) { call(keep); });
}

void FsClassesFinishInterrupted() {
  ForEachEntryOnce(&FS_CLASS::finishInterrupted, [](auto call) { call(); });
}

void StoreRecordLabel(KVPARTITION* partition, const char* label) {
  std::memset(partition->label, 0, sizeof partition->label);
  if (label == nullptr) return;
  std::strncpy(partition->label, label, sizeof partition->label - 1);
}

bool FormatRefusedUnwritten(KVRET ret) {
  return ret == ERR_FS_NOT_SUPPORTED || ret == ERR_NOT_SUPPORTED_FOR_FS;
}
