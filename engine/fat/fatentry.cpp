// Entries of a FAT volume: create, delete, rename and copy.
//
// Directories: a created directory gets a zeroed cluster with its "." and ".." entries; a
// directory is deleted only when empty; a directory renamed into another directory has its
// ".." entry follow it, and never moves below itself.  Long names: deleting or renaming an
// entry deletes the long-name slots that belong to it (the new name is a short name only).
#include <cstring>

#include "engine/fat/fatfile.h"
#include "engine/fat/fatfile_internal.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"

using fatfile::Buffer;
using fatfile::Loaded;

namespace {

constexpr char kDotName[FAT_NAME83_SIZE + 1] = ".          ";
constexpr char kDotDotName[FAT_NAME83_SIZE + 1] = "..         ";

void SetName(FAT_DIRENTRY* e, const char name[FAT_NAME83_SIZE]) {
  std::memcpy(e->name, name, FAT_NAME_SIZE);
  std::memcpy(e->ext, name + FAT_NAME_SIZE, FAT_EXT_SIZE);
  // Case flags describe the old name only.
  e->ntReserved = static_cast<uint8_t>(e->ntReserved & ~(FAT_CASE_LOWER_BASE | FAT_CASE_LOWER_EXT));
}

// A name a new entry may take: not blank, not "." or "..".
bool UsableName(const char name[FAT_NAME83_SIZE]) {
  return name[0] != ' ' && name[0] != FAT_DOT;
}

bool SameLocation(const FAT_ENTRY_LOCATION& a, const FAT_ENTRY_LOCATION& b) {
  return a.cluster == b.cluster && a.sector == b.sector && a.slot == b.slot;
}

// The directory a path's last component lies in.
KVRET ParentOf(FAT_VOLUME* volume, const char* path, uint8_t* sectorBuffer, uint32_t* directory,
               const char** last) {
  const fatfile::SplitPath split = fatfile::SplitAtLastComponent(path);
  *last = split.last;
  if (*split.last == '\0') return ERR_BAD_ARGUMENT;
  return fatfile::ResolveDirectory(volume, path, split.directoryEnd, sectorBuffer, directory);
}

// Whether a directory holds anything besides ".", ".." and deleted slots.
KVRET IsDirectoryEmpty(FAT_VOLUME* volume, uint32_t directoryCluster, bool* empty) {
  *empty = true;
  if (!volume->Vars()->IsCluster(directoryCluster)) return KV_OK;
  Buffer sector;
  KVRET ret = sector.Allocate(volume->Vars()->bytesPerSector);
  FAT_DIR_CURSOR cursor;
  if (ret == KV_OK) ret = cursor.Start(volume, directoryCluster, sector.get());
  for (bool atEnd = false; ret == KV_OK && !atEnd;) {
    FAT_DIRENTRY e;
    cursor.Get(&e);
    const uint8_t first = static_cast<uint8_t>(e.name[0]);
    if (first == FAT_DIR_END) break;
    if (first != FAT_DIR_DELETED && !FatIsLongNameSlot(e) && first != FAT_DOT) {
      *empty = false;
      break;
    }
    ret = cursor.Next(&atEnd);
  }
  return ret;
}

// A new directory's cluster: zeroed, with "." naming itself and ".." its parent (0 for the
// root).  The cluster is taken in the FAT in memory.
KVRET MakeDirectoryCluster(FAT_VOLUME* volume, const FAT_DIRENTRY& entry, uint32_t parent,
                           uint32_t* cluster) {
  FAT_VARS& vars = *volume->Vars();
  const uint32_t found = vars.FindFreeCluster(FAT_FIRST_CLUSTER);
  if (found == 0) return ERR_FAT_NO_FREE_CLUSTER;
  Buffer data;
  KVRET ret = data.Allocate(vars.ClusterBytes());
  if (ret != KV_OK) return ret;
  FAT_DIRENTRY dot = entry;
  SetName(&dot, kDotName);
  dot.size.Set(0);
  FatSetEntryStartCluster(vars, &dot, found);
  FAT_DIRENTRY dotDot = dot;
  SetName(&dotDot, kDotDotName);
  FatSetEntryStartCluster(vars, &dotDot, parent == vars.rootCluster ? 0 : parent);
  std::memcpy(data.get(), &dot, sizeof dot);
  std::memcpy(data.get() + FAT_DIR_ENTRY_SIZE, &dotDot, sizeof dotDot);
  ret = kvLogWriteFs(volume->Handle(), vars.ClusterToSector(found), data.get(),
                     vars.sectorsPerCluster);
  if (ret != KV_OK) return ret;
  vars.Set(found, FAT_ENTRY_EOC);
  *cluster = found;
  return KV_OK;
}

// Refuses to move a directory below itself: walks up from `target` through the ".." entries.
KVRET CheckNotBelow(FAT_VOLUME* volume, uint32_t moved, uint32_t target, uint8_t* sectorBuffer) {
  const FAT_VARS& vars = *volume->Vars();
  for (uint32_t depth = 0; target != vars.rootCluster && target != 0; ++depth) {
    if (target == moved || depth > vars.clusterCount) return ERR_ILLEGAL_OPERATION;
    FAT_DIRENTRY dotDot;
    KVRET ret = fatfile::ReadParentEntry(volume, target, sectorBuffer, &dotDot);
    if (ret != KV_OK) return ret;
    target = FatEntryStartCluster(vars, dotDot);
  }
  return KV_OK;
}

}  // namespace

KVRET FAT_VOLUME::DeleteFile(const char* path, uint8_t attributeMask) {
  FAT_FILE* file = nullptr;
  KVRET ret = OpenFile(path, &file, attributeMask);
  if (ret != KV_OK) return ret;
  const uint32_t start = FatEntryStartCluster(*vars_, file->entry);
  const bool directory = (file->entry.attribute & FAT_ATTR_DIRECTORY) != 0;
  bool empty = true;
  if (directory) ret = IsDirectoryEmpty(this, start, &empty);
  if (ret == KV_OK && !empty) ret = ERR_ILLEGAL_OPERATION;
  // The entry goes first, then its clusters: an interruption leaves lost clusters, never a
  // chain that two owners share.
  if (ret == KV_OK) ret = fatfile::DeleteLongName(this, file->location);
  if (ret == KV_OK) {
    file->entry.name[0] = static_cast<char>(FAT_DIR_DELETED);
    ret = WriteEntry(file);
  }
  if (ret == KV_OK && !(file->entry.attribute & FAT_ATTR_VOLUME)) {
    FatFreeChain(vars_, start);
    ret = WriteFat(0);
  }
  CloseFile(file);
  return ret;
}

KVRET FAT_VOLUME::CreateFile(const char* path, uint8_t attribute) {
  if (path == nullptr) return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  Buffer sector;
  KVRET ret = sector.Allocate(vars_->bytesPerSector);
  if (ret != KV_OK) return ret;
  FAT_ENTRY_LOCATION at = {};
  ret = LookupPath(path, sector.get(), fatfile::ExistenceMask(attribute), &at);
  if (ret == KV_OK) return ERR_FAT_EXISTS;
  if (ret != ERR_FAT_NOT_FOUND) return ret;
  uint32_t directory = 0;
  const char* last = nullptr;
  ret = ParentOf(this, path, sector.get(), &directory, &last);
  if (ret != KV_OK) return ret;

  FAT_DIRENTRY entry;
  std::memset(&entry, 0, sizeof entry);
  char name[FAT_NAME83_SIZE];
  MakeDirName(last, name);
  if (!UsableName(name)) return ERR_BAD_ARGUMENT;
  SetName(&entry, name);
  entry.attribute = attribute;
  FatStampEntry(&entry);
  // A directory is made whole before its entry names it.
  uint32_t cluster = 0;
  if ((attribute & FAT_ATTR_DIRECTORY) && !(attribute & FAT_ATTR_VOLUME)) {
    ret = MakeDirectoryCluster(this, entry, directory, &cluster);
    if (ret != KV_OK) return ret;
    FatSetEntryStartCluster(*vars_, &entry, cluster);
  }
  ret = fatfile::PlaceEntry(this, directory, entry, &at);
  if (ret != KV_OK && cluster != 0) vars_->Set(cluster, FAT_ENTRY_FREE);
  if (ret != KV_OK) return ret;
  return WriteFat(0);
}

KVRET FAT_VOLUME::RenameFile(const char* oldPath, const char* newPath, uint8_t attributeMask) {
  if (oldPath == nullptr || newPath == nullptr) return ERR_BAD_ARGUMENT;
  FAT_FILE* file = nullptr;
  KVRET ret = OpenFile(oldPath, &file, attributeMask);
  if (ret != KV_OK) return ret;
  Buffer sector;
  ret = sector.Allocate(vars_->bytesPerSector);
  uint32_t directory = 0;
  const char* last = nullptr;
  if (ret == KV_OK) ret = ParentOf(this, newPath, sector.get(), &directory, &last);
  // The new name must not name another entry of that directory.
  FAT_ENTRY_LOCATION existing = {};
  if (ret == KV_OK) {
    ret = FindInDirectory(last, sector.get(), fatfile::ExistenceMask(file->entry.attribute),
                          directory, &existing);
    if (ret == KV_OK && !SameLocation(existing, file->location)) ret = ERR_FAT_EXISTS;
    if (ret == KV_OK || ret == ERR_FAT_NOT_FOUND) ret = KV_OK;
  }
  char name[FAT_NAME83_SIZE];
  MakeDirName(last != nullptr ? last : "", name);
  if (ret == KV_OK && !UsableName(name)) ret = ERR_BAD_ARGUMENT;
  const bool directoryEntry = (file->entry.attribute & FAT_ATTR_DIRECTORY) &&
                              !(file->entry.attribute & FAT_ATTR_VOLUME);
  const uint32_t start = FatEntryStartCluster(*vars_, file->entry);

  if (ret == KV_OK && directory == file->location.directoryCluster) {
    // Same directory: the entry takes the new name where it is.
    ret = fatfile::DeleteLongName(this, file->location);
    if (ret == KV_OK) {
      SetName(&file->entry, name);
      ret = WriteEntry(file);
    }
  } else if (ret == KV_OK) {
    // Another directory: the entry's 32 bytes under the new name there, then the old slot
    // deleted.  A directory must not move below itself, and its ".." follows it.
    if (directoryEntry) ret = CheckNotBelow(this, start, directory, sector.get());
    FAT_DIRENTRY moved = file->entry;
    SetName(&moved, name);
    FAT_ENTRY_LOCATION placed = {};
    if (ret == KV_OK) ret = fatfile::PlaceEntry(this, directory, moved, &placed);
    if (ret == KV_OK) ret = fatfile::DeleteLongName(this, file->location);
    if (ret == KV_OK) {
      file->entry.name[0] = static_cast<char>(FAT_DIR_DELETED);
      ret = WriteEntry(file);
    }
    FAT_DIRENTRY dotDot;
    if (ret == KV_OK && directoryEntry &&
        fatfile::ReadParentEntry(this, start, sector.get(), &dotDot) == KV_OK) {
      FatSetEntryStartCluster(*vars_, &dotDot, directory == vars_->rootCluster ? 0 : directory);
      std::memcpy(sector.get() + FAT_DIR_ENTRY_SIZE, &dotDot, sizeof dotDot);
      ret = kvLogWriteFs(handle_, vars_->ClusterToSector(start), sector.get(), 1);
    }
    // A directory that had to grow changed the FAT.
    if (ret == KV_OK) ret = WriteFat(0);
  }
  CloseFile(file);
  return ret;
}

KVRET FAT_VOLUME::CopyFile(const char* sourcePath, const char* destinationPath,
                           uint8_t attributeMask) {
  if (sourcePath == nullptr || destinationPath == nullptr) return ERR_BAD_ARGUMENT;
  FAT_FILE* source = nullptr;
  KVRET ret = OpenFile(sourcePath, &source, attributeMask);
  if (ret != KV_OK) return ret;
  // A copied directory would share its entries' clusters with the original.
  if (source->entry.attribute & FAT_ATTR_DIRECTORY) {
    CloseFile(source);
    return ERR_NOT_SUPPORTED_FOR_FS;
  }
  const uint8_t mask = fatfile::ExistenceMask(source->entry.attribute);
  ret = CreateFile(destinationPath, source->entry.attribute);
  if (ret != KV_OK) {
    CloseFile(source);
    return ret;
  }
  FAT_FILE* destination = nullptr;
  ret = OpenFile(destinationPath, &destination, mask);
  FAT_VARS& vars = *vars_;
  uint32_t sourceCluster = FatEntryStartCluster(vars, source->entry);
  if (ret == KV_OK && vars.IsCluster(sourceCluster)) {
    uint32_t cluster = vars.FirstFreeCluster();
    if (cluster == 0) ret = ERR_FAT_NO_FREE_CLUSTER;
    if (ret == KV_OK) {
      vars.Set(cluster, FAT_ENTRY_EOC);
      FatSetEntryStartCluster(vars, &destination->entry, cluster);
      destination->entry.size = source->entry.size;
      destination->entry.date = source->entry.date;
      destination->entry.time = source->entry.time;
      ret = WriteEntry(destination);
    }
    for (uint32_t steps = 0; ret == KV_OK; ++steps) {
      bufferCluster_ = 0;
      ret = kvLogReadFs(handle_, vars.ClusterToSector(sourceCluster), clusterBuffer_,
                        vars.sectorsPerCluster);
      if (ret == KV_OK)
        ret = kvLogWriteFs(handle_, vars.ClusterToSector(cluster), clusterBuffer_,
                           vars.sectorsPerCluster);
      if (ret != KV_OK) break;
      const uint32_t next = vars.Get(sourceCluster);
      if (!vars.IsCluster(next) || steps >= vars.clusterCount) {
        // The copy ends as the source does.
        vars.Set(cluster, FatIsEndOfChain(next) ? next : FAT_ENTRY_EOC);
        break;
      }
      ret = ExtendChain(cluster, &cluster);
      sourceCluster = next;
    }
    if (ret == KV_OK) ret = WriteFat(0);
  }
  CloseFile(destination);
  CloseFile(source);
  if (ret != KV_OK) DeleteFile(destinationPath, mask);
  return ret;
}
