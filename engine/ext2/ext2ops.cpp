// The ext2 entries for labels, figures, free space, the size estimate and the format.
#include "engine/ext2/ext2ops.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/badsect.h"
#include "engine/enapi.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvlib2.h"
#include "engine/progress.h"

namespace {

constexpr size_t kLabelBytes = 16;           // s_volume_name
constexpr uint32_t kFormatBlockSize = 1024;
constexpr uint32_t kLostFoundExtraBlocks = 11;
constexpr uint32_t kInodeTableBlocksPerWrite = 8;
// Stands in when the caller of the estimate passes 0 sectors per block.
constexpr uint32_t kDefaultSectorsPerBlock = 2;
constexpr uint32_t kBlocksPerGroupPerSector = 4096;   // 8 x 512 bits of a one-block bitmap
constexpr uint32_t kDescriptorsPerSector = 16;         // 32-byte descriptors
constexpr uint32_t kGoodOldInodeSize = 128;
constexpr uint32_t kSmallLastGroupMargin = 50;
constexpr uint32_t kFixedOverheadBlocks = 3;           // superblock and the two bitmaps
constexpr uint32_t kEstimateFileBase = 27;
// Returned by the estimate as it stands, not scaled to sectors; it is the largest value 32 bits
// hold.
constexpr uint64_t kNoLayout = 0xFFFFFFFFu;
// The format's bar runs from 0 to 60 for the label and the surface test, to 90 for the tables and
// to 100 for the structures.
constexpr uint32_t kFormatTablesStart = 60;
constexpr uint32_t kFormatStructuresStart = 90;
constexpr uint32_t kStructuresRoot = 30;
constexpr uint32_t kStructuresDone = 60;
constexpr uint32_t kDone = 100;

// Rounds up: 8193 blocks in groups of 8192 give 2, and 0 gives 0. `b` must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Surface-tests the whole partition; the bad blocks of the file system in `*list`.
KVRET TestPartition(EXT2_VOLUME& volume, ext2_filsys fs, ext2_badblocks_list* list) {
  BAD_SECT_LIST bad;
  KVRET ret = bad.TestSectors(volume.Handle(), 0, volume.Partition()->sectorCount,
                              CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
  const uint32_t spb = fs->blocksize / KV_SECTOR_SIZE;
  const blk64_t blocks = ext2fs_blocks_count(fs->super);
  for (int32_t i = 0; ret == KV_OK && i < bad.Count(); ++i) {
    // At two sectors per block, bad sectors 6 and 7 both give block 3; the library's list keeps a
    // number once however often it is added.
    const blk64_t block = bad[i] / spb;
    // Sectors past the file system's last block are dropped, since the file system can end before
    // the partition does.
    if (block < blocks) ret = MapExt2Error(ext2fs_badblocks_list_add(*list, static_cast<blk_t>(block)));
  }
  return ret;
}

// Bad blocks under the primary superblock or descriptors make the format impossible; every
// other one is marked used (backup copies on bad blocks are simply not written well, as the
// library does).
KVRET PlaceBadBlocks(ext2_filsys fs, ext2_badblocks_list list) {
  const blk64_t first = fs->super->s_first_data_block;
  // The range includes its end: with first block 1 and one descriptor block it tests blocks 1, 2
  // and 3, which are the superblock, the descriptors and the block after them.
  for (blk64_t block = first; block <= first + fs->desc_blocks + 1; ++block)
    if (ext2fs_badblocks_list_test(list, static_cast<blk_t>(block))) return ERR_EXT2_LIBRARY;
  ext2_badblocks_iterate iter = nullptr;
  KVRET ret = MapExt2Error(ext2fs_badblocks_list_iterate_begin(list, &iter));
  if (ret != KV_OK) return ret;
  // The marks must be in the block map before ext2fs_allocate_tables runs, because that call looks
  // there for free blocks. They change no free counts; Ext2Recount sets those right at the end of
  // the format.
  blk_t block = 0;
  while (ext2fs_badblocks_list_iterate(iter, &block)) ext2fs_mark_block_bitmap2(fs->block_map, block);
  ext2fs_badblocks_list_iterate_end(iter);
  return KV_OK;
}

// Runs before CreateStructures: the zeros go straight to the table blocks and would wipe the root
// inode if it were already written.
KVRET WriteInodeTables(ext2_filsys fs, PROGRESS& level) {
  const uint32_t tableBlocks = fs->inode_blocks_per_group;
  std::vector<uint8_t> zeros(size_t{kInodeTableBlocksPerWrite} * fs->blocksize, 0);
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    const blk64_t table = ext2fs_inode_table_loc(fs, g);
    for (uint32_t done = 0; done < tableBlocks;) {
      // The last piece of a table may be shorter: 209 blocks go out as 26 writes of 8 and one of
      // 1.
      const uint32_t n = std::min(kInodeTableBlocksPerWrite, tableBlocks - done);
      KVRET ret = MapExt2Error(io_channel_write_blk64(fs->io, table + done, static_cast<int>(n),
                                                      zeros.data()));
      if (ret != KV_OK) return ret;
      done += n;
    }
    // The share is that of the groups before this one, so four groups report 0, 25, 50 and 75, and
    // the call after the loop reports 100. Any code but KV_OK, such as a cancel, ends the writing.
    KVRET ret = level.Update(g * kDone / fs->group_desc_count, 0);
    if (ret != KV_OK) return ret;
  }
  return level.Update(kDone, 0);
}

KVRET CreateStructures(ext2_filsys fs, ext2_badblocks_list bad, PROGRESS& level) {
  // The root is its own parent and has no name to be entered anywhere, hence the same inode twice
  // and a null name.
  KVRET ret = MapExt2Error(ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr));
  if (ret == KV_OK) ret = level.Update(kStructuresRoot, 0);
  ext2_ino_t lostFound = 0;
  // Inode 0 lets the library choose a free number, which is why the lookup has to find it
  // afterwards.
  if (ret == KV_OK) ret = MapExt2Error(ext2fs_mkdir(fs, EXT2_ROOT_INO, 0, "lost+found"));
  if (ret == KV_OK)
    ret = MapExt2Error(ext2fs_lookup(fs, EXT2_ROOT_INO, "lost+found", 10, nullptr, &lostFound));
  // With the block that mkdir gave it, the directory ends at 12 blocks, so a later check can link
  // recovered files there without allocating blocks.
  for (uint32_t i = 0; ret == KV_OK && i < kLostFoundExtraBlocks; ++i)
    ret = MapExt2Error(ext2fs_expand_dir(fs, lostFound));
  // Takes the reserved inodes between the root and the first regular one, 3 to 10 when the first
  // regular inode is 11. Inode 1 is handled separately below.
  for (ext2_ino_t ino = EXT2_ROOT_INO + 1; ret == KV_OK && ino < EXT2_FIRST_INODE(fs->super); ++ino)
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
  if (ret == KV_OK) {
    ext2fs_mark_inode_bitmap2(fs->inode_map, EXT2_BAD_INO);
    ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
    // Gives the bad-block inode the listed blocks, none when the list is empty. GetExt2Info later
    // reads its block count back as the bad sectors.
    ret = MapExt2Error(ext2fs_update_bb_inode(fs, bad));
  }
  if (ret == KV_OK) ret = level.Update(kStructuresDone, 0);
  return ret;
}

// One step of the estimate's layout: the overhead blocks of a group and whether the last
// group is dropped.
struct EstimateLayout {
  uint64_t groups = 0;
  uint64_t overhead = 0;
};

}  // namespace

// ---- Ext2Use -------------------------------------------------------------------------------

Ext2Use::~Ext2Use() { Finish(KV_OK); }

KVRET Ext2Use::Open(KVPARTITION* partition) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  // The cast gives null both for no attached volume and for one of another type; either way a
  // volume is opened here.
  EXT2_VOLUME* attached = dynamic_cast<EXT2_VOLUME*>(partition->volume);
  if (attached != nullptr && attached->IsOpen()) {
    volume_ = attached;
    return KV_OK;
  }
  // A second Open would overwrite the pointer, so Finish has to come between two Opens.
  volume_ = new (std::nothrow) EXT2_VOLUME(partition);
  if (volume_ == nullptr) return ERR_NO_MEMORY;
  // Set before the open, so that Finish also deletes a volume whose open failed.
  made_ = true;
  // The name and the figures come from the superblock and the descriptors: no bitmaps.
  return volume_->OpenFs(0, 0, false, false);
}

KVRET Ext2Use::Finish(KVRET ret) {
  if (made_ && volume_ != nullptr) {
    KVRET closed = volume_->Close();
    delete volume_;
    if (ret == KV_OK) ret = closed;
  }
  // Clearing both fields makes a repeated call harmless: after an explicit Finish, the
  // destructor's call finds nothing to close.
  volume_ = nullptr;
  made_ = false;
  return ret;
}

// Null before Open and after Finish.
struct_ext2_filsys* Ext2Use::fs() const {
  return volume_ != nullptr ? static_cast<ext2_filsys>(volume_->FileSystem()) : nullptr;
}

// Needs both bitmaps in memory, which a volume made by Ext2Use does not have. Format and resize
// call it right before the close, once the last bitmap change is made.
void Ext2Recount(ext2_filsys fs) {
  const blk64_t firstData = fs->super->s_first_data_block;
  const blk64_t blocks = ext2fs_blocks_count(fs->super);
  blk64_t freeBlocks = 0;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    const blk64_t first = firstData + blk64_t{g} * fs->super->s_blocks_per_group;
    // The last group may be short, so its end is cut to the block count. With first data block 1
    // and 8192 blocks per group, group 1 covers 8193 to 16384.
    const blk64_t end = std::min<blk64_t>(first + fs->super->s_blocks_per_group, blocks);
    uint32_t groupFree = 0;
    for (blk64_t b = first; b < end; ++b)
      if (!ext2fs_test_block_bitmap2(fs->block_map, b)) ++groupFree;
    ext2fs_bg_free_blocks_count_set(fs, g, groupFree);
    freeBlocks += groupFree;
    uint32_t inodesFree = 0;
    // Inode numbers start at 1: with 1672 per group, group 1 begins at 1673.
    const ext2_ino_t firstIno = g * fs->super->s_inodes_per_group + 1;
    for (ext2_ino_t i = 0; i < fs->super->s_inodes_per_group; ++i)
      if (!ext2fs_test_inode_bitmap2(fs->inode_map, firstIno + i)) ++inodesFree;
    ext2fs_bg_free_inodes_count_set(fs, g, inodesFree);
    // Comes after both counts are set, because the checksum covers them.
    ext2fs_group_desc_csum_set(fs, g);
  }
  uint32_t inodesFree = 0;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) inodesFree += ext2fs_bg_free_inodes_count(fs, g);
  ext2fs_free_blocks_count_set(fs->super, freeBlocks);
  fs->super->s_free_inodes_count = inodesFree;
  ext2fs_mark_super_dirty(fs);
}

// ---- Labels --------------------------------------------------------------------------------

KVRET ext2GetVolumeLabel(KVPARTITION* partition, char* label17) {
  if (partition == nullptr || label17 == nullptr) return ERR_BAD_ARGUMENT;
  Ext2Use use;
  KVRET ret = use.Open(partition);
  if (ret == KV_OK) {
    // A name of full length has no NUL on the disk, so the caller's buffer needs a 17th byte for
    // the one added here.
    std::memcpy(label17, use.fs()->super->s_volume_name, kLabelBytes);
    label17[kLabelBytes] = '\0';
  }
  return use.Finish(ret);
}

KVRET ext2SetVolumeLabel(KVPARTITION* partition, const char* label) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  Ext2Use use;
  KVRET ret = use.Open(partition);
  if (ret == KV_OK) ret = use.volume()->WritableInside();
  if (ret == KV_OK) {
    ext2_filsys fs = use.fs();
    char* name = reinterpret_cast<char*>(fs->super->s_volume_name);
    // Clearing first removes the tail of a longer old name; a null label therefore leaves the name
    // empty. A label of 16 bytes or more keeps its first 16 and no NUL.
    std::memset(name, 0, kLabelBytes);
    if (label != nullptr) std::memcpy(name, label, strnlen(label, kLabelBytes));
    // Only marks the change in memory. Finish closes a volume made here, while an attached one
    // stays open with its superblock marked dirty.
    ext2fs_mark_super_dirty(fs);
  }
  return use.Finish(ret);
}

// ---- Figures -------------------------------------------------------------------------------

KVRET GetExt2Info(KVPARTITION* partition, PARTITION_INFO* info) {
  if (partition == nullptr || info == nullptr) return ERR_BAD_ARGUMENT;
  // Comes before the open, so the position is filled in even when the file system cannot be
  // opened.
  FillPositionInfo(partition, info);
  Ext2Use use;
  KVRET ret = use.Open(partition);
  if (ret == KV_OK) {
    ext2_filsys fs = use.fs();
    const uint64_t spb = fs->blocksize / KV_SECTOR_SIZE;
    const uint64_t usedBlocks =
        ext2fs_blocks_count(fs->super) - ext2fs_free_blocks_count(fs->super);
    ext2_inode bad{};
    ret = MapExt2Error(ext2fs_read_inode(fs, EXT2_BAD_INO, &bad));
    const uint64_t badSectors = ret == KV_OK ? ext2fs_get_stat_i_blocks(fs, &bad) : 0;
    // Bad blocks are marked used, so they are taken out of the used figure below. For 20000
    // sectors with 5000 used blocks of two sectors and 6 bad sectors, the figures are 9994 used,
    // 10000 free and 6 bad, which add up to the partition.
    const uint64_t used = usedBlocks * spb;
    info->kindWord = fs->super->s_minor_rev_level;
    PARTITION_INFO_EXT2& e = info->ext2;
    e.revision = fs->super->s_rev_level;
    e.usedSectors = static_cast<uint32_t>(used > badSectors ? used - badSectors : 0);
    e.freeSectors = static_cast<uint32_t>(partition->sectorCount > used ? partition->sectorCount - used : 0);
    e.badBlockSectors = static_cast<uint32_t>(badSectors);
    e.sectorsPerBlock = static_cast<uint32_t>(spb);
  }
  return use.Finish(ret);
}

KVRET ext2GetFreeSectors(KVPARTITION* partition, uint32_t* freeSectors) {
  if (partition == nullptr || freeSectors == nullptr) return ERR_BAD_ARGUMENT;
  Ext2Use use;
  KVRET ret = use.Open(partition);
  if (ret == KV_OK) {
    ext2_filsys fs = use.fs();
    // The free blocks and the partition's sectors past the file system's end (a grow of the
    // file system alone may use them; limits that counted them as used would put the
    // smallest size above the file system's own).
    const uint64_t used =
        (ext2fs_blocks_count(fs->super) - ext2fs_free_blocks_count(fs->super)) *
        (fs->blocksize / KV_SECTOR_SIZE);
    const uint64_t free = partition->sectorCount > used ? partition->sectorCount - used : 0;
    *freeSectors = static_cast<uint32_t>(free);
    // Also updates the partition record: the count is of inodes in use, reserved ones included.
    partition->fileCount = fs->super->s_inodes_count - fs->super->s_free_inodes_count;
  }
  return use.Finish(ret);
}

uint64_t ext2EstimateUsedSectors(uint32_t sectors, uint32_t sectorsPerBlock, uint32_t fileCount) {
  const uint64_t b = sectorsPerBlock == 0 ? kDefaultSectorsPerBlock : sectorsPerBlock;
  const uint64_t blocks0 = sectors / b;
  const uint64_t perGroup = b * kBlocksPerGroupPerSector;
  // This is the size of a block in bytes, 1024 for two sectors, not a number of sectors.
  const uint64_t blockSectors = b * KV_SECTOR_SIZE;
  uint64_t blocks = blocks0;
  EstimateLayout layout;
  for (;;) {
    layout.groups = CeilDiv(blocks, perGroup);
    // Reached when the partition is smaller than one block, or when the only group was dropped
    // below.
    if (layout.groups == 0) return kNoLayout;
    const uint64_t descriptorBlocks = CeilDiv(layout.groups, b * kDescriptorsPerSector);
    // One inode for every 8 sectors, shared evenly among the groups and limited to what a
    // one-block bitmap can number. For 40000 sectors at two per block: 3 groups, 5000 inodes, 1667
    // a group, rounded up to 1672 in 209 table blocks.
    const uint64_t inodes = std::min(CeilDiv(blocks * b / 8, layout.groups), perGroup);
    const uint64_t inodesRounded =
        (CeilDiv(inodes * kGoodOldInodeSize, blockSectors) * b * 4) / 8 * 8;
    const uint64_t tableBlocks = CeilDiv(inodesRounded * kGoodOldInodeSize, blockSectors);
    // Counted alike for every group, whether or not it holds descriptor copies; the 40000 sectors
    // above give 1 + 209 + 3 = 213.
    layout.overhead = descriptorBlocks + tableBlocks + kFixedOverheadBlocks;
    const uint64_t rem = blocks % perGroup;
    if (layout.groups == 1 && rem > 0 && rem < layout.overhead) return kNoLayout;
    // A last group with little room beyond its own structures is dropped and the figures are
    // worked out again for fewer groups. 16500 blocks in groups of 8192 leave 116, under 176 + 50,
    // so 16384 remain. The second pass has no remainder, so there is no third.
    if (rem > 0 && rem < layout.overhead + kSmallLastGroupMargin) {
      blocks -= rem;
      continue;
    }
    break;
  }
  // Dropped blocks count as used, and every two files add one block. The 40000 sectors with 13
  // files give (3 * 213 + 0 + 20) * 2 = 1318 sectors.
  return (layout.groups * layout.overhead + (blocks0 - blocks) + (uint64_t{fileCount} + kEstimateFileBase) / 2) * b;
}

// ---- Format --------------------------------------------------------------------------------

KVRET ext2Format(KVPARTITION* partition, const char* label, uint32_t badSectorTest) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  EXT2_VOLUME* volume = new (std::nothrow) EXT2_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->OpenFs(0, kFormatBlockSize, true);
  ext2_filsys fs = static_cast<ext2_filsys>(volume->FileSystem());
  ext2_badblocks_list bad = nullptr;
  if (ret == KV_OK) {
    outer.SetRange(0, kFormatTablesStart);
    char* name = reinterpret_cast<char*>(fs->super->s_volume_name);
    std::memset(name, 0, kLabelBytes);
    if (label != nullptr) std::memcpy(name, label, strnlen(label, kLabelBytes));
    ext2fs_mark_super_dirty(fs);
    // Made even when no surface test is asked for, since the later steps take a list; it is then
    // empty.
    ret = MapExt2Error(ext2fs_badblocks_list_create(&bad, 0));
  }
  if (ret == KV_OK && badSectorTest) ret = TestPartition(*volume, fs, &bad);
  if (ret == KV_OK) ret = PlaceBadBlocks(fs, bad);
  if (ret == KV_OK) {
    outer.Update(kFormatTablesStart, 0);
    outer.SetRange(kFormatTablesStart, kFormatStructuresStart);
    PROGRESS inner(PROGRESS_CAN_CANCEL);
    inner.SetSubBar(EXT2_CAPTION_RESIZE);
    ret = MapExt2Error(ext2fs_allocate_tables(fs));
    if (ret == KV_OK) ret = WriteInodeTables(fs, inner);
    if (ret == KV_OK) ret = inner.Finish();
  }
  if (ret == KV_OK) {
    outer.Update(kFormatStructuresStart, 0);
    outer.SetRange(kFormatStructuresStart, kDone);
    PROGRESS inner(PROGRESS_CAN_CANCEL);
    inner.SetSubBar(CAPTION_CREATING_STRUCTURES);
    ret = CreateStructures(fs, bad, inner);
    if (ret == KV_OK) {
      // The boot block of the partition: whatever an earlier file system left there (a boot
      // sector with its signature) would make the partition look like two file systems.
      std::vector<uint8_t> zeros(fs->blocksize, 0);
      // With 1024-byte blocks the superblock lies in block 1, so zeroing block 0 leaves it alone.
      ret = MapExt2Error(io_channel_write_blk64(fs->io, 0, 1, zeros.data()));
    }
    if (ret == KV_OK) {
      Ext2Recount(fs);
      // The close writes the superblock, descriptors and bitmaps, so its error has to count as the
      // format's; `fs` must not be used after it.
      ret = volume->Close();
    }
    if (ret == KV_OK) ret = inner.Update(kDone, 0);
    if (ret == KV_OK) ret = inner.Finish();
  }
  if (bad != nullptr) ext2fs_badblocks_list_free(bad);
  if (ret != KV_OK && volume->IsOpen()) {
    // Nothing more of a failed format is written.
    ext2fs_free(static_cast<ext2_filsys>(volume->FileSystem()));
    volume->ForgetFileSystem();
  }
  delete volume;
  if (ret == KV_OK) ret = outer.Update(kDone, 0);
  if (ret == KV_OK) ret = outer.Finish();
  return ret;
}
