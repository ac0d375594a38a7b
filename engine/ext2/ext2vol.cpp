// EXT2_VOLUME: opening and closing through libext2fs, the feature gate, bad blocks, the used
// map and the file calls.
#include "engine/ext2/ext2vol.h"

#include <ext2fs/ext2fs.h>

#include <new>

#include "engine/badsect.h"
#include "engine/ext2/ext2io.h"
#include "engine/kvmem.h"
#include "engine/state_map.h"

// An open file: the library's handle and its inode (to open it afresh after a truncation).
struct EXT2_FILE {
  ext2_file_t file = nullptr;
  ext2_ino_t ino = 0;
};

namespace {

constexpr uint32_t kMinBlockSize = 1024;
constexpr uint32_t kMaxBlockSize = 65536;
constexpr uint32_t kReservedDivisor = 20;   // 5% of the blocks are kept for the superuser

// The features the engine understands.  ext2's own rules decide what an unknown one stops:
// a compatible feature nothing, a read-only-compatible one every write inside the file
// system, an incompatible one everything.
constexpr uint32_t kIncompatUnderstood = EXT2_FEATURE_INCOMPAT_FILETYPE;
constexpr uint32_t kRoCompatUnderstood =
    EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;

ext2_filsys Fs(void* fs) { return static_cast<ext2_filsys>(fs); }

bool CanBeRead(const ext2_super_block& super) {
  return (super.s_feature_incompat & ~kIncompatUnderstood) == 0;
}

bool CanBeWrittenInside(const ext2_super_block& super) {
  return CanBeRead(super) && (super.s_feature_ro_compat & ~kRoCompatUnderstood) == 0;
}

// log2(bytes / 1024) for a power of two between the limits, else -1.
int LogBlockSize(uint32_t bytes) {
  int log = 0;
  for (uint32_t size = kMinBlockSize; size <= kMaxBlockSize; size <<= 1, ++log)
    if (size == bytes) return log;
  return -1;
}

// The bad-block inode's list (empty when it has none); null on failure.
KVRET ReadBadBlocks(ext2_filsys fs, ext2_badblocks_list* list) {
  *list = nullptr;
  errcode_t err = ext2fs_read_bb_inode(fs, list);
  if (err != 0) {
    if (*list != nullptr) ext2fs_badblocks_list_free(*list);
    *list = nullptr;
  }
  return MapExt2Error(err);
}

KVRET NewBadBlockList(ext2_badblocks_list* list) {
  *list = nullptr;
  return MapExt2Error(ext2fs_badblocks_list_create(list, 0));
}

// Calls `visit(block)` for each block of the list.
template <class Visit>
KVRET ForEachBlock(ext2_badblocks_list list, Visit visit) {
  ext2_badblocks_iterate iter = nullptr;
  errcode_t err = ext2fs_badblocks_list_iterate_begin(list, &iter);
  if (err != 0) return MapExt2Error(err);
  KVRET ret = KV_OK;
  blk_t block = 0;
  while (ret == KV_OK && ext2fs_badblocks_list_iterate(iter, &block)) ret = visit(block);
  ext2fs_badblocks_list_iterate_end(iter);
  return ret;
}

}  // namespace

EXT2_VOLUME::EXT2_VOLUME(KVPARTITION* partition) : VOLUME_BASE(partition) {}

EXT2_VOLUME::~EXT2_VOLUME() {
  // A file system that cannot be written back is at least released.
  if (Close() != KV_OK && fs_ != nullptr) ext2fs_free(Fs(fs_));
  fs_ = nullptr;
  Ext2IoForgetVolume(this);
}

// ---- Opening and closing -------------------------------------------------------------------

KVRET EXT2_VOLUME::Open() { return OpenFs(0, 0, false); }

KVRET EXT2_VOLUME::OpenFs(uint32_t superblock, uint32_t blockSize, bool create, bool bitmaps) {
  if (!valid_ || partition_ == nullptr) return ERR_VOLUME_IN_USE;
  const uint32_t createBytes = blockSize == 0 ? kMinBlockSize : blockSize;
  const int createLog = LogBlockSize(createBytes);
  if (create && createLog < 0) return ERR_BAD_ARGUMENT;
  if (fs_ != nullptr) {
    KVRET ret = Close();
    if (ret != KV_OK) return ret;
  }
  // A volume closed earlier takes its record back, unless another volume has it now.
  if (partition_->volume == nullptr) partition_->volume = this;
  if (partition_->volume != this) return ERR_VOLUME_IN_USE;

  Ext2IoAttachVolume(this);
  char name[EXT2_IO_NAME_SIZE];
  Ext2IoDeviceName(this, name, sizeof name);
  ext2_filsys fs = nullptr;
  errcode_t err = 0;
  if (create) {
    ext2_super_block param{};
    param.s_log_block_size = static_cast<__u32>(createLog);
    const uint32_t blocks = partition_->sectorCount / (createBytes / KV_SECTOR_SIZE);
    ext2fs_blocks_count_set(&param, blocks);
    ext2fs_r_blocks_count_set(&param, blocks / kReservedDivisor);
    err = ext2fs_initialize(name, EXT2_FLAG_RW | EXT2_FLAG_64BITS, &param, Ext2IoManager(), &fs);
  } else {
    // 64-bit bitmaps let the library open any volume, so that the gate below (not the
    // library) decides what is not understood.
    err = ext2fs_open(name, EXT2_FLAG_RW | EXT2_FLAG_64BITS, superblock, blockSize,
                      Ext2IoManager(), &fs);
    // A read-only-compatible feature newer than the library still lets the volume be read
    // (writes inside it are refused below anyway).
    if (err == EXT2_ET_RO_UNSUPP_FEATURE) {
      Ext2IoAttachVolume(this);
      err = ext2fs_open(name, EXT2_FLAG_64BITS, superblock, blockSize, Ext2IoManager(), &fs);
    }
  }
  if (err != 0) return MapExt2Error(err);
  // Released without a flush: nothing of a refused volume is written.
  if (!CanBeRead(*fs->super)) {
    ext2fs_free(fs);
    return ERR_EXT2_UNSUPPORTED_FEATURE;
  }
  if (!create && bitmaps) {
    err = ext2fs_read_bitmaps(fs);
    if (err != 0) {
      ext2fs_free(fs);
      return MapExt2Error(err);
    }
  }
  fs_ = fs;
  sectorsPerBlock_ = fs->blocksize / KV_SECTOR_SIZE;
  blockCount_ = static_cast<uint32_t>(ext2fs_blocks_count(fs->super));
  return KV_OK;
}

KVRET EXT2_VOLUME::Close() {
  if (fs_ != nullptr) {
    errcode_t err = ext2fs_close(Fs(fs_));
    if (err != 0) return MapExt2Error(err);   // still open
    fs_ = nullptr;
    sectorsPerBlock_ = 0;
    blockCount_ = 0;
  }
  return VOLUME_BASE::Close();
}

// ---- Bad blocks ----------------------------------------------------------------------------

KVRET EXT2_VOLUME::BadSectorsToExt2List(const BAD_SECT_LIST* sectors, uint32_t base,
                                        ext2_struct_u32_list* list) const {
  if (sectors == nullptr || partition_ == nullptr) return KV_OK;
  for (int32_t i = 0; i < sectors->Count(); ++i) {
    const uint32_t sector = (*sectors)[i];
    if (sector < base || sector - base >= partition_->sectorCount) continue;
    const uint32_t block = (sector - base) / sectorsPerBlock_;
    if (block >= blockCount_ || ext2fs_badblocks_list_test(list, block)) continue;
    // A block a file or the file system's own structures use cannot simply become bad: the
    // bad-block inode would share it with its owner.
    ext2_filsys fs = Fs(fs_);
    if (fs->block_map != nullptr && ext2fs_test_block_bitmap2(fs->block_map, block)) {
      DPRINTF("ext2: bad sector %lu lies in block %lu, which is in use\n",
              static_cast<unsigned long>(sector), static_cast<unsigned long>(block));
      return ERR_BAD_SECTOR_IN_AREA;
    }
    errcode_t err = ext2fs_badblocks_list_add(list, block);
    if (err != 0) return MapExt2Error(err);
  }
  return KV_OK;
}

KVRET EXT2_VOLUME::Ext2ListToBadSectors(ext2_struct_u32_list* list, uint32_t base,
                                        BAD_SECT_LIST* sectors) const {
  return ForEachBlock(list, [&](blk_t block) -> KVRET {
    if (block >= blockCount_) return KV_OK;
    return sectors->AddRange(base + block * sectorsPerBlock_, sectorsPerBlock_);
  });
}

// A volume whose bad blocks may not be rewritten: 0 when it has none and `sectors` (counted
// from `base`) lists none inside it either, else the feature refusal.
KVRET EXT2_VOLUME::NothingToStore(const BAD_SECT_LIST* sectors, uint32_t base) const {
  if (sectors != nullptr && partition_ != nullptr) {
    for (int32_t i = 0; i < sectors->Count(); ++i) {
      const uint32_t sector = (*sectors)[i];
      if (sector >= base && sector - base < partition_->sectorCount)
        return ERR_EXT2_UNSUPPORTED_FEATURE;
    }
  }
  ext2_badblocks_list list = nullptr;
  KVRET ret = ReadBadBlocks(Fs(fs_), &list);
  if (ret != KV_OK) return ret;
  const int count = ext2fs_u32_list_count(list);
  ext2fs_badblocks_list_free(list);
  return count == 0 ? KV_OK : ERR_EXT2_UNSUPPORTED_FEATURE;
}

KVRET EXT2_VOLUME::StoreBadBlocks(ext2_struct_u32_list* list) {
  KVRET ret = MapExt2Error(ext2fs_update_bb_inode(Fs(fs_), list));
  ext2fs_badblocks_list_free(list);
  return ret;
}

bool EXT2_VOLUME::CanWriteInside() const {
  return fs_ != nullptr && CanBeWrittenInside(*Fs(fs_)->super);
}

KVRET EXT2_VOLUME::WritableInside() const {
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  return CanWriteInside() ? KV_OK : ERR_EXT2_UNSUPPORTED_FEATURE;
}

KVRET EXT2_VOLUME::AddBadSectors(BAD_SECT_LIST* sectors) {
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (!CanWriteInside()) return NothingToStore(sectors, 0);
  ext2_badblocks_list list = nullptr;
  KVRET ret = ReadBadBlocks(Fs(fs_), &list);
  if (ret != KV_OK) return ret;
  ret = BadSectorsToExt2List(sectors, 0, list);
  if (ret != KV_OK) {
    ext2fs_badblocks_list_free(list);
    return ret;
  }
  return StoreBadBlocks(list);
}

KVRET EXT2_VOLUME::ClearBadSectors() {
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (!CanWriteInside()) return NothingToStore(nullptr, 0);
  ext2_badblocks_list list = nullptr;
  KVRET ret = NewBadBlockList(&list);
  if (ret != KV_OK) return ret;
  return StoreBadBlocks(list);
}

KVRET EXT2_VOLUME::ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) {
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (!CanWriteInside()) return NothingToStore(absoluteSectors, partition_->firstSector);
  ext2_badblocks_list list = nullptr;
  KVRET ret = NewBadBlockList(&list);
  if (ret != KV_OK) return ret;
  ret = BadSectorsToExt2List(absoluteSectors, partition_->firstSector, list);
  if (ret != KV_OK) {
    ext2fs_badblocks_list_free(list);
    return ret;
  }
  // A list the volume holds already is not written again: the bad-block inode would take the
  // time of the writing, and a move finished at the next start would differ from the move.
  ext2_badblocks_list present = nullptr;
  if (ReadBadBlocks(Fs(fs_), &present) == KV_OK) {
    const bool same = ext2fs_badblocks_equal(present, list) != 0;
    ext2fs_badblocks_list_free(present);
    if (same) {
      ext2fs_badblocks_list_free(list);
      return KV_OK;
    }
  }
  return StoreBadBlocks(list);
}

// ---- Used space ----------------------------------------------------------------------------

// One unit per block: the blocks the block bitmap has in use from the first data block on,
// less the bad ones, and block 0 (the boot block, or the block holding the superblock).
// `*extraUnitCount` is the count of units up to the last used one.
KVRET EXT2_VOLUME::GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount,
                              uint32_t, uint32_t* extraUnitCount) {
  if (map == nullptr || unitSectors == nullptr || unitCount == nullptr) return ERR_BAD_POINTER;
  *map = nullptr;
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  ext2_filsys fs = Fs(fs_);
  if (fs->block_map == nullptr) {
    KVRET ret = MapExt2Error(ext2fs_read_block_bitmap(fs));
    if (ret != KV_OK) return ret;
  }
  ext2_badblocks_list bad = nullptr;
  KVRET ret = ReadBadBlocks(fs, &bad);
  if (ret != KV_OK) return ret;

  FreeUsedMap();
  STATE_MAP* used = new (std::nothrow) STATE_MAP;
  ret = used != nullptr ? used->Allocate(blockCount_) : ERR_NO_MEMORY;
  // Runs of used blocks, searched rather than tested one by one.
  const blk64_t last = blockCount_ - 1;
  for (blk64_t block = fs->super->s_first_data_block; ret == KV_OK && block <= last;) {
    blk64_t first = 0;
    if (ext2fs_find_first_set_block_bitmap2(fs->block_map, block, last, &first) != 0) break;
    blk64_t end = 0;
    if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, first, last, &end) != 0)
      end = blockCount_;
    ret = used->SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(end - first));
    block = end;
  }
  if (ret == KV_OK) {
    ret = ForEachBlock(bad, [&](blk_t block) -> KVRET {
      return block < blockCount_ ? used->Clear(block) : KV_OK;
    });
  }
  ext2fs_badblocks_list_free(bad);
  if (ret == KV_OK) ret = used->Set(0);
  if (ret != KV_OK) {
    delete used;
    return ret;
  }
  usedMap_ = used;
  *map = used;
  *unitSectors = sectorsPerBlock_;
  *unitCount = blockCount_;
  if (extraUnitCount != nullptr) *extraUnitCount = used->FindPrevSet(blockCount_) + 1;
  return KV_OK;
}

KVRET EXT2_VOLUME::GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad,
                                       KVPARTITION* target, uint32_t* unitSectors,
                                       uint32_t* unitCount) {
  if (map != nullptr) *map = nullptr;
  if (partition_ == nullptr) return ERR_VOLUME_IN_USE;
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (targetBad != nullptr && target != nullptr) {
    // The volume's own bad blocks, as absolute sectors, where the target overlaps them.
    if (target->disk == partition_->disk) {
      ext2_badblocks_list list = nullptr;
      KVRET ret = ReadBadBlocks(Fs(fs_), &list);
      if (ret != KV_OK) return ret;
      BAD_SECT_LIST own;
      ret = Ext2ListToBadSectors(list, partition_->firstSector, &own);
      ext2fs_badblocks_list_free(list);
      for (int32_t i = 0; ret == KV_OK && i < own.Count(); ++i) {
        const uint32_t sector = own[i];
        if (sector < target->firstSector || sector - target->firstSector >= target->sectorCount)
          continue;
        if (!targetBad->Contains(sector)) ret = targetBad->Add(sector);
      }
      if (ret != KV_OK) return ret;
    }
    targetBad->Sort();
  }
  KVRET ret = GetUsedMap(map, unitSectors, unitCount, USED_MAP_MODE_TARGET, nullptr);
  if (ret != KV_OK || targetBad == nullptr || target == nullptr) return ret;
  // A bad sector of the new place under a used block: the block would be lost there, and the
  // volume cannot step round it.  Refused before anything is carried.
  for (int32_t i = 0; i < targetBad->Count(); ++i) {
    const uint32_t s = (*targetBad)[i];
    if (s < target->firstSector) continue;
    const uint64_t block = (s - target->firstSector) / sectorsPerBlock_;
    if (block < blockCount_ && (*map)->IsSet(static_cast<uint32_t>(block))) {
      DPRINTF("EXT2_VOLUME: bad sector %lu of the new place lies under used block %lu\n",
              static_cast<unsigned long>(s), static_cast<unsigned long>(block));
      FreeUsedMap();
      *map = nullptr;
      return ERR_BAD_SECTOR_IN_AREA;
    }
  }
  return KV_OK;
}

// ---- Files ---------------------------------------------------------------------------------

KVRET EXT2_VOLUME::OpenFile(const char* path, EXT2_FILE** file) {
  if (file != nullptr) *file = nullptr;
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (path == nullptr || file == nullptr) return ERR_BAD_ARGUMENT;
  if (!CanWriteInside()) return ERR_EXT2_UNSUPPORTED_FEATURE;   // files open for writing
  ext2_filsys fs = Fs(fs_);
  ext2_ino_t ino = 0;
  errcode_t err = ext2fs_namei_follow(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path, &ino);
  if (err != 0) return MapExt2Error(err);
  EXT2_FILE* opened = new (std::nothrow) EXT2_FILE;
  if (opened == nullptr) return ERR_NO_MEMORY;
  opened->ino = ino;
  err = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &opened->file);
  if (err != 0) {
    delete opened;
    return MapExt2Error(err);
  }
  *file = opened;
  return KV_OK;
}

KVRET EXT2_VOLUME::CloseFile(EXT2_FILE* file) {
  if (file == nullptr) return KV_OK;
  errcode_t err = file->file != nullptr ? ext2fs_file_close(file->file) : 0;
  delete file;
  return MapExt2Error(err);
}

KVRET EXT2_VOLUME::SeekFile(EXT2_FILE* file, uint32_t offset) {
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (file == nullptr || file->file == nullptr) return ERR_BAD_ARGUMENT;
  return MapExt2Error(ext2fs_file_llseek(file->file, offset, EXT2_SEEK_SET, nullptr));
}

KVRET EXT2_VOLUME::ReadFile(EXT2_FILE* file, void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (file == nullptr || file->file == nullptr || (buffer == nullptr && count != 0))
    return ERR_BAD_ARGUMENT;
  unsigned int got = 0;
  errcode_t err = ext2fs_file_read(file->file, buffer, count, &got);
  if (done != nullptr) *done = got;
  return MapExt2Error(err);
}

KVRET EXT2_VOLUME::WriteFile(EXT2_FILE* file, const void* buffer, uint32_t count) {
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (file == nullptr || file->file == nullptr || (buffer == nullptr && count != 0))
    return ERR_BAD_ARGUMENT;
  unsigned int written = 0;
  errcode_t err = ext2fs_file_write(file->file, buffer, count, &written);
  if (err != 0) return MapExt2Error(err);
  return written < count ? ERR_WRITE_FAULT : KV_OK;
}

uint32_t EXT2_VOLUME::GetFileSize(EXT2_FILE* file) {
  if (fs_ == nullptr || file == nullptr || file->file == nullptr) return 0;
  return ext2fs_file_get_size(file->file);
}

// The library zeroes the last block past the new size on the disk and frees the blocks past
// it, but not in the file's own block buffer: that is written out first, and the file is
// opened afresh afterwards so that no buffered block can land on a freed one.
KVRET EXT2_VOLUME::SetFileSize(EXT2_FILE* file, uint32_t size) {
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  if (file == nullptr || file->file == nullptr) return ERR_BAD_ARGUMENT;
  errcode_t err = ext2fs_file_flush(file->file);
  if (err == 0) err = ext2fs_file_set_size2(file->file, size);
  if (err != 0) return MapExt2Error(err);
  __u64 position = 0;
  ext2fs_file_llseek(file->file, 0, EXT2_SEEK_CUR, &position);
  err = ext2fs_file_close(file->file);
  file->file = nullptr;
  if (err == 0) err = ext2fs_file_open(Fs(fs_), file->ino, EXT2_FILE_WRITE, &file->file);
  if (err == 0) err = ext2fs_file_llseek(file->file, position, EXT2_SEEK_SET, nullptr);
  return MapExt2Error(err);
}
