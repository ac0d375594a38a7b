// Open files of a FAT volume: open, seek, read, write, size changes and the directory entry,
// with the cluster chains they walk and change.
//
// A file's position lies in its current cluster, whose place in the chain is the cluster
// index.  At the end of a file whose size is a whole number of clusters the position lies
// past the chain: the current cluster is then an end value (and the index
// FAT_FILE_PAST_CHAIN); a write there grows the file first.
#include <algorithm>
#include <cstring>

#include "engine/fat/fatfile.h"
#include "engine/fat/fatfile_internal.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"

using fatfile::Buffer;
using fatfile::Loaded;

namespace {

// The largest size a FAT file can have.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

bool IsPlainFile(const FAT_FILE& f) {
  return !(f.entry.attribute & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME));
}

uint32_t ClustersFor(uint32_t bytes, uint32_t clusterBytes) {
  return static_cast<uint32_t>((uint64_t{bytes} + clusterBytes - 1) / clusterBytes);
}

// Puts the file back at the start of its chain and seeks to `position` from there.
KVRET Reposition(FAT_VOLUME* volume, FAT_FILE* file, uint32_t position) {
  file->currentCluster = FatEntryStartCluster(*volume->Vars(), file->entry);
  file->clusterIndex = 0;
  file->position = 0;
  return volume->SeekFile(file, position);
}

}  // namespace

uint32_t FatFreeChain(FAT_VARS* vars, uint32_t start) {
  uint32_t freed = 0;
  for (uint32_t c = start; vars->IsCluster(c) && freed <= vars->clusterCount; ++freed) {
    const uint32_t next = vars->Get(c);
    vars->Set(c, FAT_ENTRY_FREE);
    c = next;
  }
  return freed;
}

KVRET FAT_VOLUME::OpenFile(const char* path, FAT_FILE** file, uint8_t attributeMask) {
  if (path == nullptr || file == nullptr) return ERR_BAD_ARGUMENT;
  *file = nullptr;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  Buffer sector;
  KVRET ret = sector.Allocate(vars_->bytesPerSector);
  if (ret != KV_OK) return ret;
  FAT_ENTRY_LOCATION location = {};
  ret = LookupPath(path, sector.get(), attributeMask, &location);
  if (ret != KV_OK) return ret;
  FAT_FILE* f = nullptr;
  ret = kvGetMemory(static_cast<int32_t>(sizeof *f), &f);
  if (ret != KV_OK) return ret;
  std::memset(f, 0, sizeof *f);
  f->volume = this;
  std::memcpy(&f->entry, sector.get() + location.slot * FAT_DIR_ENTRY_SIZE, sizeof f->entry);
  f->currentCluster = FatEntryStartCluster(*vars_, f->entry);
  f->clusterIndex = 0;
  f->position = 0;
  f->location = location;
  *file = f;
  return KV_OK;
}

void FAT_VOLUME::CloseFile(FAT_FILE* file) { kvFreeMemory(&file); }

KVRET FAT_VOLUME::SeekFile(FAT_FILE* file, uint32_t position) {
  if (file == nullptr) return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  const bool plain = IsPlainFile(*file);
  const uint32_t size = file->entry.size.Get();
  if (plain && position > size) return ERR_FAT_SEEK_BEYOND;
  const uint32_t clusterBytes = vars_->ClusterBytes();
  const uint32_t target = position / clusterBytes;
  // Forward from the current cluster, else from the start.
  uint32_t cluster = file->currentCluster;
  uint32_t index = file->clusterIndex;
  if (!vars_->IsCluster(cluster) || target < index) {
    cluster = FatEntryStartCluster(*vars_, file->entry);
    index = 0;
  }
  for (uint32_t steps = 0; index < target; ++steps) {
    const uint32_t next = vars_->IsCluster(cluster) ? vars_->Get(cluster) : FAT_ENTRY_EOC;
    if (!vars_->IsCluster(next) || steps > vars_->clusterCount) {
      // The chain ends first.  That is the end of the file when its size is a whole number of
      // clusters and the position is that size; anything else lies beyond the chain.
      const bool endOfFile = plain && position == size && index + 1 == target &&
                             position % clusterBytes == 0 && vars_->IsCluster(cluster);
      file->currentCluster = FAT_ENTRY_EOC;
      file->clusterIndex = FAT_FILE_PAST_CHAIN;
      file->position = position;
      return endOfFile ? KV_OK : ERR_FAT_SEEK_BEYOND;
    }
    cluster = next;
    ++index;
  }
  file->currentCluster = cluster;
  file->clusterIndex = index;
  file->position = position;
  return KV_OK;
}

KVRET FAT_VOLUME::ReadFile(FAT_FILE* file, void* buffer, uint32_t bytes, uint32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (file == nullptr || (buffer == nullptr && bytes > 0)) return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  if (IsPlainFile(*file) && uint64_t{file->position} + bytes > file->entry.size.Get())
    return ERR_FAT_PAST_END;
  if (bytes == 0) return KV_OK;
  if (!vars_->IsCluster(file->currentCluster)) return ERR_FAT_PAST_END;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  KVRET ret = KV_OK;
  while (done < bytes) {
    const uint32_t cluster = file->currentCluster;
    if (!vars_->IsCluster(cluster)) {
      ret = ERR_FAT_PAST_END;
      break;
    }
    bufferCluster_ = 0;
    ret = kvLogReadFs(handle_, vars_->ClusterToSector(cluster), clusterBuffer_,
                      vars_->sectorsPerCluster);
    if (ret != KV_OK) break;
    bufferCluster_ = cluster;
    const uint32_t offset = file->position % clusterBytes_;
    const uint32_t n = std::min(clusterBytes_ - offset, bytes - done);
    std::memcpy(out + done, clusterBuffer_ + offset, n);
    done += n;
    ret = SeekFile(file, file->position + n);
    if (ret != KV_OK && done < bytes) break;
    ret = KV_OK;
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return ret;
}

KVRET FAT_VOLUME::WriteFile(FAT_FILE* file, const void* data, uint32_t bytes) {
  if (file == nullptr || (data == nullptr && bytes > 0)) return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  if (!IsPlainFile(*file)) return ERR_NOT_SUPPORTED_FOR_FS;
  if (bytes == 0) return KV_OK;
  const uint64_t end = uint64_t{file->position} + bytes;
  if (end > kMaxFileSize) return ERR_FAT_PAST_END;
  // A write past the end grows the file first (SetFileSize puts the file back at its
  // position, now inside the chain).
  KVRET ret = KV_OK;
  if (end > file->entry.size.Get()) ret = SetFileSize(file, static_cast<uint32_t>(end));
  if (ret != KV_OK) return ret;
  if (!vars_->IsCluster(file->currentCluster)) return ERR_FAT_PAST_END;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < bytes) {
    const uint32_t cluster = file->currentCluster;
    if (!vars_->IsCluster(cluster)) return ERR_FAT_PAST_END;
    const uint32_t sector = vars_->ClusterToSector(cluster);
    const uint32_t offset = file->position % clusterBytes_;
    const uint32_t n = std::min(clusterBytes_ - offset, bytes - done);
    bufferCluster_ = 0;
    // A cluster written whole need not be read first.
    if (n < clusterBytes_) ret = kvLogReadFs(handle_, sector, clusterBuffer_, vars_->sectorsPerCluster);
    if (ret != KV_OK) return ret;
    std::memcpy(clusterBuffer_ + offset, in + done, n);
    ret = kvLogWriteFs(handle_, sector, clusterBuffer_, vars_->sectorsPerCluster);
    if (ret != KV_OK) return ret;
    bufferCluster_ = cluster;
    done += n;
    ret = SeekFile(file, file->position + n);
    if (ret != KV_OK && done < bytes) return ret;
    ret = KV_OK;
  }
  FatStampEntry(&file->entry);
  file->entry.attribute |= FAT_ATTR_ARCHIVE;
  return WriteEntry(file);
}

KVRET FAT_VOLUME::SetFileSize(FAT_FILE* file, uint32_t size) {
  if (file == nullptr) return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  if (!IsPlainFile(*file)) return ERR_NOT_SUPPORTED_FOR_FS;
  FAT_VARS& vars = *vars_;
  const uint32_t wanted = ClustersFor(size, clusterBytes_);
  const uint32_t start = FatEntryStartCluster(vars, file->entry);

  // The chain as it is: its first `wanted` clusters are kept (the last kept one is `last`),
  // `have` is how many there are.
  uint32_t have = 0;
  uint32_t last = 0;
  for (uint32_t c = start; vars.IsCluster(c) && have < wanted && have <= vars.clusterCount;) {
    last = c;
    ++have;
    c = vars.Get(c);
  }

  // A size within the clusters the file has changes only its entry (appends in pieces do not
  // rewrite the FAT each time).
  bool fatChanged = true;
  if (wanted == 0) {
    // An empty file holds no cluster: its start becomes 0 (a checker truncates a chain that
    // a size of 0 does not cover).
    fatChanged = vars.IsCluster(start);
    FatFreeChain(&vars, start);
    FatSetEntryStartCluster(vars, &file->entry, 0);
  } else if (have == wanted) {
    // Shrinking (or the same count): the rest of the chain after `last` is freed.
    const uint32_t rest = vars.Get(last);
    fatChanged = !FatIsEndOfChain(rest);
    vars.Set(last, FAT_ENTRY_EOC);
    FatFreeChain(&vars, rest);
  } else {
    // Growing from the chain's last cluster (none for an empty file).  When the FAT runs out
    // the clusters taken here are given back and the chain is as it was.
    const uint32_t oldLastValue = have > 0 ? vars.Get(last) : 0;
    if (have > 0) vars.Set(last, FAT_ENTRY_EOC);
    uint32_t firstAdded = 0;
    uint32_t previous = last;
    KVRET ret = KV_OK;
    for (uint32_t i = have; i < wanted && ret == KV_OK; ++i) {
      const uint32_t added =
          vars.FindFreeCluster(previous != 0 ? previous : FAT_FIRST_CLUSTER);
      if (added == 0) {
        ret = ERR_FAT_NO_FREE_CLUSTER;
        break;
      }
      if (previous == 0) {
        vars.Set(added, FAT_ENTRY_EOC);
      } else {
        InsertAfter(previous, added);
      }
      if (firstAdded == 0) firstAdded = added;
      previous = added;
    }
    if (ret != KV_OK) {
      FatFreeChain(&vars, firstAdded);
      if (have > 0) vars.Set(last, oldLastValue);
      return ret;
    }
    if (have == 0) FatSetEntryStartCluster(vars, &file->entry, firstAdded);
  }

  KVRET ret = fatChanged ? WriteFat(0) : KV_OK;
  if (ret != KV_OK) return ret;
  file->entry.size.Set(size);
  ret = WriteEntry(file);
  if (ret != KV_OK) return ret;
  const uint32_t position = std::min(file->position, size);
  ret = Reposition(this, file, position);
  // The end of the file at a cluster boundary lies past the chain; that is no failure here.
  return ret == ERR_FAT_SEEK_BEYOND ? KV_OK : ret;
}

KVRET FAT_VOLUME::WriteEntry(FAT_FILE* file) {
  if (file == nullptr) return ERR_BAD_ARGUMENT;
  if (vars_ == nullptr) return ERR_FAT_NOT_LOADED;
  return fatfile::WriteEntryAt(this, file->location, file->entry);
}

KVRET FAT_VOLUME::ExtendChain(uint32_t cluster, uint32_t* added) {
  if (added != nullptr) *added = 0;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  if (!vars_->IsCluster(cluster)) return ERR_BAD_ARGUMENT;
  const uint32_t found = vars_->FindFreeCluster(cluster);
  if (found == 0) return ERR_FAT_NO_FREE_CLUSTER;
  InsertAfter(cluster, found);
  if (added != nullptr) *added = found;
  return KV_OK;
}

void FAT_VOLUME::InsertAfter(uint32_t cluster, uint32_t added) {
  vars_->Set(added, vars_->Get(cluster));
  vars_->Set(cluster, added);
}
