// ext2Resize: the file system and its partition made larger or smaller.
//
// Two library handles: the file system as it is (`old`) and a duplicate (`fresh`) that is
// turned into the file system of the new size and written by its close.  Shrinking moves the
// blocks past the new end into free blocks below it and gives the inodes of removed groups
// free numbers in the groups that stay; growing adds groups, and when the group descriptors
// outgrow their blocks, the blocks after them in every group with a superblock copy are taken
// for the new descriptors: file blocks there move to free blocks of any group, and a bitmap or
// inode table there gets a new place inside its group (file blocks in the way move too).
//
// The whole layout is worked out in memory first (what moves where, where every table goes):
// a resize that cannot be done is refused before the first write, the partition entry as it
// was.  Order of the writes on the disk: the inode tables of new groups (their blocks that do
// not read as zeros already), copies of moved blocks into blocks free in both forms (inside the
// old form where there is room), then the inodes and indirect blocks that point at them, the
// renumbered inodes and the directory entries naming them, the inode tables at their new
// places, and last the new bitmaps, descriptors and superblock; the partition entry grows
// before and shrinks after all of it.  A barrier stands between each of these steps and the
// next (the library's own ones before and after the superblock), and only there: inside a
// step the order does not matter, and its writes go out together in large requests.
//
// A power loss: the resize keeps a step record (the move journal's, engine/kvmove_journal.h)
// from before its first write.  Until the copies of the moved blocks and the new groups' inode
// tables are written, the old form stands as it was (those lie in blocks it does not use; a
// grow's larger entry is the record's table edit): the next start puts the tables back.  Every
// write after them (the inodes, the directory entries, the inode tables at their new places,
// the bitmaps, descriptors and superblocks, a shrink's entry) is captured into blocks free in
// both forms and made only once all of it is on stable storage, so that the next start can
// make it all again.  A disk without room for the record resizes without one.
//
// A resize that fails part-way writes back every block of the old form it changed (the I/O
// manager's undo) and puts the tables back: the volume is as it was.
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "engine/ext2/ext2check.h"
#include "engine/ext2/ext2io.h"
#include "engine/ext2/ext2ops.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kvmem.h"
#include "engine/kvlib2.h"
#include "engine/kvmove_journal.h"
#include "engine/kvtable.h"
#include "engine/progress.h"
#include "platform/byteorder.h"

namespace {

constexpr uint32_t kGrowTable[6] = {0, 0, 50, 75, 100, 100};
constexpr uint32_t kShrinkTable[6] = {0, 40, 55, 85, 85, 100};
constexpr uint32_t kSmallLastGroupMargin = 50;
constexpr uint32_t kFixedOverheadBlocks = 3;   // superblock and the two bitmaps
constexpr uint32_t kGroupTablesOverhead = 2;   // the two bitmaps of a new group
constexpr uint32_t kPercent = 100;
constexpr uint32_t kDone = 100;
// The inode tables of added groups are read and written in pieces of at most this many bytes.
constexpr size_t kTablePieceBytes = 256 * 1024;
// The inode scan reads this many inode-table blocks at a time.
constexpr int kScanBufferBlocks = 64;

// The compatible features whose structures the resize keeps right: directory preallocation
// (nothing on the disk), extended-attribute blocks (moved like file blocks) and hashed
// directories (their index counts logical blocks).  resize_inode's reserved descriptor blocks
// and a journal are not kept right: such volumes are refused.
constexpr uint32_t kCompatResizable = EXT2_FEATURE_COMPAT_DIR_PREALLOC |
                                      EXT2_FEATURE_COMPAT_EXT_ATTR |
                                      EXT2_FEATURE_COMPAT_DIR_INDEX;
// The superblock begins at byte 1024: its feature words lie in its first sector.
constexpr uint32_t kSuperblockSector = 2;
static_assert(offsetof(ext2_super_block, s_feature_compat) + 4 <= KV_SECTOR_SIZE);

// The refusal of a volume with the compatible features `compat`, or 0.
KVRET CompatRefusal(uint32_t compat) {
  if (compat & EXT2_FEATURE_COMPAT_RESIZE_INODE) return ERR_EXT2_RESIZE_INODE;
  return (compat & ~kCompatResizable) != 0 ? ERR_EXT2_UNSUPPORTED_FEATURE : KV_OK;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Old numbers to new ones, as runs (old, new, count).
class ExtentMap {
 public:
  void Add(uint64_t from, uint64_t to) {
    if (!runs_.empty()) {
      Run& last = runs_.back();
      if (last.from + last.count == from && last.to + last.count == to) {
        ++last.count;
        return;
      }
      if (from < last.from) sorted_ = false;
    }
    runs_.push_back({from, to, 1});
  }
  // The new number, or 0.
  uint64_t Lookup(uint64_t from) {
    if (!sorted_) {
      std::sort(runs_.begin(), runs_.end(),
                [](const Run& a, const Run& b) { return a.from < b.from; });
      sorted_ = true;
    }
    auto it = std::upper_bound(runs_.begin(), runs_.end(), from,
                               [](uint64_t x, const Run& r) { return x < r.from; });
    if (it == runs_.begin()) return 0;
    --it;
    return from < it->from + it->count ? it->to + (from - it->from) : 0;
  }
  bool Empty() const { return runs_.empty(); }
  struct Run {
    uint64_t from, to, count;
  };
  const std::vector<Run>& Runs() const { return runs_; }

 private:
  std::vector<Run> runs_;
  bool sorted_ = true;
};

// The resizer's progress callback: passes 0-5 go to ext2PassProgress; a cancel becomes
// EXT2_ET_CANCEL_REQUESTED.
errcode_t ext2ResizeProgress(EXT2_PASS_PROGRESS* progress, int pass, uint64_t done,
                             uint64_t total) {
  if (pass < 0 || pass > 5) return 0;
  return ext2PassProgress(progress, pass, done, total) != 0 ? EXT2_ET_CANCEL_REQUESTED : 0;
}

class Resizer {
 public:
  Resizer(ext2_filsys old, blk64_t newBlocks, EXT2_PASS_PROGRESS* progress)
      : old_(old), newBlocks_(newBlocks), progress_(progress) {}
  ~Resizer();
  Resizer(const Resizer&) = delete;
  Resizer& operator=(const Resizer&) = delete;

  // Works the new form out in memory, down to the new place of every block that moves:
  // nothing is written.  An error means the resize cannot be done.
  errcode_t Plan();
  // Writes the planned form, and (`shrinkTo` not 0) the partition's smaller entry; from the
  // copies on, what is written waits in the step record's scratch (Capture).  Every block of
  // the old form it changes is kept until KeepWrites or RollBack.  The old handle is freed in
  // every case, by the destructor.
  errcode_t Write(MOVE_JOURNAL* journal, KVPARTITION* partition, uint32_t shrinkTo);
  // Forgets what the old form held: the new one stands.
  void KeepWrites();
  // Writes back every block of the old form that was changed.
  errcode_t RollBack();

 private:
  errcode_t AdjustSuperblock();
  errcode_t AddGroups();
  errcode_t WriteNewInodeTables();
  errcode_t MarkMetadata(ext2_filsys fs, ext2fs_block_bitmap map);
  errcode_t FindBlocksToMove();
  errcode_t ReserveDescriptorGrowth();
  errcode_t RelocateGroupTables(dgrp_t g, blk64_t first, blk64_t end);
  errcode_t PlaceInGroup(dgrp_t g, blk64_t count, blk64_t* at);
  errcode_t GetNewBlock(blk64_t* block);
  errcode_t ChooseNewBlocks();
  errcode_t CopyBlocks();
  errcode_t RenumberInodes();
  errcode_t RemapInodeBlocks(ext2_ino_t ino, ext2_inode* inode, bool* changed);
  errcode_t FixInodeReferences();
  errcode_t MoveInodeTables();
  errcode_t DropBadBlocksPastTheEnd();
  void Capture();
  errcode_t WriteNewForm();
  bool Cancelled(int pass, uint64_t done, uint64_t total) {
    return ext2ResizeProgress(progress_, pass, done, total) != 0;
  }
  // Blocks of the old form: in use there, one of its own structures, bad.
  bool UsedInOld(blk64_t b) const {
    return b < oldBlocks_ && ext2fs_test_block_bitmap2(old_->block_map, b) != 0;
  }
  bool OldMetadata(blk64_t b) const {
    return b < oldBlocks_ && ext2fs_test_block_bitmap2(oldMeta_, b) != 0;
  }
  bool Bad(blk64_t b) const {
    return b <= UINT32_MAX && ext2fs_badblocks_list_test(bad_, static_cast<blk_t>(b)) != 0;
  }
  void MarkToMove(blk64_t b) {
    if (ext2fs_test_block_bitmap2(toMove_, b)) return;
    ext2fs_mark_block_bitmap2(toMove_, b);
    ++moveCount_;
  }
  static bool KeepForUndo(void* self, unsigned long long sector);
  static int RemapBlock(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t,
                        int, void* priv);
  static int FixEntry(ext2_ino_t, int, ext2_dir_entry* dirent, int, int, char*, void* priv);

  ext2_filsys old_;
  ext2_filsys fresh_ = nullptr;
  MOVE_JOURNAL* journal_ = nullptr;
  KVPARTITION* partition_ = nullptr;
  blk64_t newBlocks_;
  EXT2_PASS_PROGRESS* progress_;
  blk64_t oldBlocks_ = 0;
  dgrp_t oldGroups_ = 0;
  ext2fs_block_bitmap reserved_ = nullptr;
  ext2fs_block_bitmap toMove_ = nullptr;
  ext2fs_block_bitmap oldMeta_ = nullptr;
  ext2fs_block_bitmap newMeta_ = nullptr;   // the new form's own structures
  ext2_badblocks_list bad_ = nullptr;
  blk64_t moveCount_ = 0;
  ExtentMap blocks_;
  ExtentMap inodes_;
  blk64_t cursor_ = 0;
  int searchPass_ = 0;
  // The inode whose blocks are being remapped.
  struct Walk {
    Resizer* self;
    ext2_ino_t ino;
    bool directory;
    errcode_t error = 0;
  };
};

Resizer::~Resizer() {
  for (ext2fs_block_bitmap* map : {&reserved_, &toMove_, &oldMeta_, &newMeta_})
    if (*map != nullptr) ext2fs_free_block_bitmap(*map);
  if (bad_ != nullptr) ext2fs_badblocks_list_free(bad_);
  if (fresh_ != nullptr) ext2fs_free(fresh_);   // not written
  if (old_ != nullptr) ext2fs_free(old_);
}

// ---- The new superblock --------------------------------------------------------------------

errcode_t Resizer::AdjustSuperblock() {
  ext2_filsys fs = fresh_;
  ext2_super_block* sb = fs->super;
  const blk64_t firstData = sb->s_first_data_block;
  const uint32_t perGroup = sb->s_blocks_per_group;
  blk64_t n = newBlocks_;
  uint64_t groups = 0;
  uint64_t descBlocks = 0;
  for (;;) {
    if (n <= firstData) return EXT2_ET_TOOSMALL;
    groups = CeilDiv(n - firstData, perGroup);
    descBlocks = CeilDiv(groups, EXT2_DESC_PER_BLOCK(sb));
    const uint64_t overhead = descBlocks + fs->inode_blocks_per_group + kFixedOverheadBlocks;
    const uint64_t rem = (n - firstData) % perGroup;
    if (groups == 1 && rem > 0 && rem < overhead) return EXT2_ET_TOOSMALL;
    if (rem > 0 && rem < overhead + kSmallLastGroupMargin) {
      n -= rem;
      continue;
    }
    // A group with a superblock copy must hold it, every descriptor block and its tables.
    if (overhead > perGroup) {
      DPRINTF("ext2Resize: %lu groups need %lu descriptor blocks, more than a group holds\n",
              static_cast<unsigned long>(groups), static_cast<unsigned long>(descBlocks));
      return ERR_RESIZE_TOO_LARGE;
    }
    break;
  }
  newBlocks_ = n;
  ext2fs_blocks_count_set(sb, n);
  const uint64_t oldDescBlocks = old_->desc_blocks;
  fs->group_desc_count = static_cast<dgrp_t>(groups);
  fs->desc_blocks = static_cast<unsigned long>(descBlocks);
  sb->s_inodes_count = sb->s_inodes_per_group * fs->group_desc_count;
  const int64_t delta = static_cast<int64_t>(n) - static_cast<int64_t>(oldBlocks_);
  ext2fs_free_blocks_count_set(sb, ext2fs_free_blocks_count(sb) + delta);
  ext2fs_r_blocks_count_set(
      sb, ext2fs_r_blocks_count(old_->super) * kPercent / oldBlocks_ * n / kPercent);

  errcode_t err = ext2fs_resize_inode_bitmap2(sb->s_inodes_count, sb->s_inodes_count,
                                              fs->inode_map);
  if (err != 0) return err;
  const blk64_t realEnd = firstData + blk64_t{perGroup} * fs->group_desc_count - 1;
  err = ext2fs_resize_block_bitmap2(n - 1, realEnd, fs->block_map);
  if (err != 0) return err;
  if (descBlocks != oldDescBlocks) {
    const unsigned long oldSize = oldDescBlocks * fs->blocksize;
    const unsigned long newSize = descBlocks * fs->blocksize;
    err = ext2fs_resize_mem(oldSize, newSize, &fs->group_desc);
    if (err != 0) return err;
    if (newSize > oldSize)
      std::memset(static_cast<char*>(static_cast<void*>(fs->group_desc)) + oldSize, 0,
                  newSize - oldSize);
  }
  // Inodes in use must all find a number in the groups that stay.
  const uint32_t inUse = old_->super->s_inodes_count - old_->super->s_free_inodes_count;
  if (sb->s_inodes_count < inUse) return ERR_EXT2_NO_ROOM;

  if (fs->group_desc_count >= oldGroups_) {
    // The old last group keeps or gains blocks.
    const dgrp_t last = oldGroups_ - 1;
    const blk64_t oldLastEnd =
        std::min<blk64_t>(oldBlocks_, firstData + blk64_t{perGroup} * oldGroups_);
    const blk64_t newLastEnd = std::min<blk64_t>(n, firstData + blk64_t{perGroup} * oldGroups_);
    ext2fs_bg_free_blocks_count_set(
        fs, last, ext2fs_bg_free_blocks_count(fs, last) + (newLastEnd - oldLastEnd));
  }
  if (fs->group_desc_count > oldGroups_) return AddGroups();
  return 0;
}

// The descriptors and tables of the new groups, in memory.
errcode_t Resizer::AddGroups() {
  ext2_filsys fs = fresh_;
  ext2_super_block* sb = fs->super;
  const dgrp_t groups = fs->group_desc_count;
  for (dgrp_t g = oldGroups_; g < groups; ++g) {
    std::memset(ext2fs_group_desc(fs, fs->group_desc, g), 0, EXT2_DESC_SIZE(sb));
    const blk64_t first = sb->s_first_data_block + blk64_t{g} * sb->s_blocks_per_group;
    const blk64_t size = g == groups - 1 ? newBlocks_ - first : sb->s_blocks_per_group;
    const bool copy = ext2fs_bg_has_super(fs, g) != 0;
    if (copy) ext2fs_reserve_super_and_bgd(fs, g, fs->block_map);
    const blk64_t overhead =
        (copy ? fs->desc_blocks + 1 : 0) + fs->inode_blocks_per_group + kGroupTablesOverhead;
    ext2fs_free_blocks_count_set(sb, ext2fs_free_blocks_count(sb) - overhead);
    ext2fs_bg_free_blocks_count_set(fs, g, static_cast<uint32_t>(size - overhead));
    ext2fs_bg_free_inodes_count_set(fs, g, sb->s_inodes_per_group);
    sb->s_free_inodes_count += sb->s_inodes_per_group;
    ext2fs_bg_used_dirs_count_set(fs, g, 0);
    errcode_t err = ext2fs_allocate_group_table(fs, g, fs->block_map);
    if (err != 0) return err;
    ext2fs_group_desc_csum_set(fs, g);
  }
  return 0;
}

// Zeroed inode tables of the new groups (blocks past the old form's end).  The blocks are read
// first and only those that do not read as zeros are written: a grow into space never written
// (or zeroed before) writes nothing there.  A table that cannot be read is written whole.
errcode_t Resizer::WriteNewInodeTables() {
  ext2_filsys fs = fresh_;
  const dgrp_t groups = fs->group_desc_count;
  if (groups <= oldGroups_) return 0;
  const blk64_t count = fs->inode_blocks_per_group;
  const size_t blockSize = fs->blocksize;
  // One buffer read into and one of zeros, a piece each.
  const blk64_t piece = std::max<blk64_t>(1, std::min<blk64_t>(count, kTablePieceBytes / blockSize));
  std::vector<char> table(piece * blockSize);
  const std::vector<char> zeros(piece * blockSize, 0);
  Cancelled(1, 0, groups - oldGroups_);
  for (dgrp_t g = oldGroups_; g < groups; ++g) {
    const blk64_t start = ext2fs_inode_table_loc(fs, g);
    for (blk64_t done = 0; done < count; done += piece) {
      const blk64_t n = std::min(piece, count - done);
      const bool read =
          io_channel_read_blk64(fs->io, start + done, static_cast<int>(n), table.data()) == 0;
      // Each run of blocks that do not read as zeros is written as zeros.
      for (blk64_t b = 0; b < n;) {
        const char* at = table.data() + b * blockSize;
        if (read && at[0] == 0 && std::memcmp(at, at + 1, blockSize - 1) == 0) {
          ++b;
          continue;
        }
        blk64_t end = b + 1;
        for (; end < n; ++end) {
          const char* next = table.data() + end * blockSize;
          if (read && next[0] == 0 && std::memcmp(next, next + 1, blockSize - 1) == 0) break;
        }
        errcode_t err = io_channel_write_blk64(fs->io, start + done + b,
                                               static_cast<int>(end - b), zeros.data());
        if (err != 0) return err;
        b = end;
      }
    }
    if (Cancelled(1, g - oldGroups_ + 1, groups - oldGroups_)) return EXT2_ET_CANCEL_REQUESTED;
  }
  return Ext2IoBarrier(fs->io);
}

// ---- Blocks to move ------------------------------------------------------------------------

errcode_t Resizer::MarkMetadata(ext2_filsys fs, ext2fs_block_bitmap map) {
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    ext2fs_reserve_super_and_bgd(fs, g, map);
    ext2fs_mark_block_bitmap2(map, ext2fs_block_bitmap_loc(fs, g));
    ext2fs_mark_block_bitmap2(map, ext2fs_inode_bitmap_loc(fs, g));
    ext2fs_mark_block_bitmap_range2(map, ext2fs_inode_table_loc(fs, g), fs->inode_blocks_per_group);
  }
  return 0;
}

errcode_t Resizer::FindBlocksToMove() {
  // Maps as large as the larger of the two forms.
  ext2_filsys larger = newBlocks_ > oldBlocks_ ? fresh_ : old_;
  errcode_t err = ext2fs_allocate_block_bitmap(larger, "reserved", &reserved_);
  if (err == 0) err = ext2fs_allocate_block_bitmap(larger, "to move", &toMove_);
  if (err == 0) err = ext2fs_allocate_block_bitmap(old_, "metadata", &oldMeta_);
  if (err == 0) err = MarkMetadata(old_, oldMeta_);
  if (err == 0) err = ext2fs_allocate_block_bitmap(fresh_, "new metadata", &newMeta_);
  if (err == 0) err = MarkMetadata(fresh_, newMeta_);
  if (err == 0) err = ext2fs_read_bb_inode(old_, &bad_);
  if (err != 0) return err;
  for (blk64_t b = newBlocks_; b < oldBlocks_; ++b) {
    ext2fs_mark_block_bitmap2(reserved_, b);
    if (!UsedInOld(b) || OldMetadata(b) || Bad(b)) continue;
    MarkToMove(b);
  }
  if (fresh_->desc_blocks != old_->desc_blocks) return ReserveDescriptorGrowth();
  return 0;
}

// The descriptor blocks of every group with a superblock copy grow or shrink with the group
// count.  Fewer free the unneeded ones; more take the blocks after the old ones, whose
// bitmaps or inode table get a new place and whose file blocks move.
errcode_t Resizer::ReserveDescriptorGrowth() {
  ext2_filsys fs = fresh_;
  const dgrp_t groups = std::min(fs->group_desc_count, oldGroups_);
  for (dgrp_t g = 0; g < groups; ++g) {
    if (!ext2fs_bg_has_super(fs, g)) continue;
    blk64_t super = 0, oldDesc = 0, newDesc = 0;
    blk_t used = 0;
    ext2fs_super_and_bgd_loc2(old_, g, &super, &oldDesc, &newDesc, &used);
    if (oldDesc == 0) continue;
    const blk64_t oldEnd = oldDesc + old_->desc_blocks;
    const blk64_t newEnd = oldDesc + fs->desc_blocks;
    if (newEnd < oldEnd) {
      ext2fs_unmark_block_bitmap_range2(fs->block_map, newEnd, oldEnd - newEnd);
      continue;
    }
    for (blk64_t b = oldEnd; b < newEnd; ++b) {
      if (Bad(b)) {
        DPRINTF("ext2Resize: block %lu, where group %lu's descriptors must grow, is bad\n",
                static_cast<unsigned long>(b), static_cast<unsigned long>(g));
        return ERR_EXT2_NO_ROOM;
      }
    }
    ext2fs_mark_block_bitmap_range2(reserved_, oldEnd, newEnd - oldEnd);
    errcode_t err = RelocateGroupTables(g, oldEnd, newEnd);
    if (err != 0) return err;
    for (blk64_t b = oldEnd; b < newEnd; ++b) {
      if (UsedInOld(b) && !OldMetadata(b)) MarkToMove(b);
      ext2fs_mark_block_bitmap2(fs->block_map, b);
    }
  }
  return 0;
}

// The bitmaps and inode table of group `g` that lie in [first, end) get a new place inside
// the group; the blocks the old inode table leaves outside that range are free.
errcode_t Resizer::RelocateGroupTables(dgrp_t g, blk64_t first, blk64_t end) {
  ext2_filsys fs = fresh_;
  auto inside = [first, end](blk64_t b, blk64_t n) { return b < end && b + n > first; };
  blk64_t at = 0;
  const blk64_t table = ext2fs_inode_table_loc(fs, g);
  // The table first: it needs the longest run.
  if (inside(table, fs->inode_blocks_per_group)) {
    errcode_t err = PlaceInGroup(g, fs->inode_blocks_per_group, &at);
    if (err != 0) return err;
    ext2fs_inode_table_loc_set(fs, g, at);
    for (blk64_t b = table; b < table + fs->inode_blocks_per_group; ++b)
      if (b >= end || b < first) ext2fs_unmark_block_bitmap2(fs->block_map, b);
  }
  if (inside(ext2fs_block_bitmap_loc(fs, g), 1)) {
    errcode_t err = PlaceInGroup(g, 1, &at);
    if (err != 0) return err;
    ext2fs_block_bitmap_loc_set(fs, g, at);
  }
  if (inside(ext2fs_inode_bitmap_loc(fs, g), 1)) {
    errcode_t err = PlaceInGroup(g, 1, &at);
    if (err != 0) return err;
    ext2fs_inode_bitmap_loc_set(fs, g, at);
  }
  ext2fs_group_desc_csum_set(fs, g);
  return 0;
}

// `count` neighbouring blocks of group `g` for a table of the new form: blocks that no
// structure of either form holds, that are not reserved and not bad.  File blocks there move
// (to any group); of the runs that fit, the first with the fewest file blocks is taken.
errcode_t Resizer::PlaceInGroup(dgrp_t g, blk64_t count, blk64_t* at) {
  ext2_filsys fs = fresh_;
  const blk64_t first = fs->super->s_first_data_block + blk64_t{g} * fs->super->s_blocks_per_group;
  const blk64_t end = std::min<blk64_t>(first + fs->super->s_blocks_per_group, newBlocks_);
  auto takeable = [&](blk64_t b) {
    return !ext2fs_test_block_bitmap2(reserved_, b) && !ext2fs_test_block_bitmap2(newMeta_, b) &&
           !OldMetadata(b) && !Bad(b) &&
           (!ext2fs_test_block_bitmap2(fs->block_map, b) || UsedInOld(b));
  };
  // A window of `count` blocks slides over the group: how many of its blocks cannot be taken,
  // and how many hold files.
  blk64_t blocked = 0, files = 0;
  blk64_t best = 0, bestFiles = 0;
  bool found = false;
  for (blk64_t b = first; b < end; ++b) {
    blocked += takeable(b) ? 0 : 1;
    files += UsedInOld(b) ? 1 : 0;
    if (b >= first + count) {
      const blk64_t out = b - count;
      blocked -= takeable(out) ? 0 : 1;
      files -= UsedInOld(out) ? 1 : 0;
    }
    if (b + 1 < first + count || blocked != 0) continue;
    if (!found || files < bestFiles) {
      found = true;
      best = b + 1 - count;
      bestFiles = files;
    }
  }
  if (!found) {
    DPRINTF("ext2Resize: no room for %lu table blocks in group %lu\n",
            static_cast<unsigned long>(count), static_cast<unsigned long>(g));
    return ERR_EXT2_NO_ROOM;
  }
  for (blk64_t b = best; b < best + count; ++b) {
    if (UsedInOld(b)) MarkToMove(b);
    ext2fs_mark_block_bitmap2(newMeta_, b);
    ext2fs_mark_block_bitmap2(reserved_, b);
    ext2fs_mark_block_bitmap2(fs->block_map, b);
  }
  *at = best;
  return 0;
}

// A block free in the new form and not reserved, never one of the old form's own structures
// (they are read until the new form is written).  The first pass leaves every block the old
// form uses alone, so that copies land where nothing of the old form is overwritten (inside
// the old form first, as the search runs upwards); the second may take the others.
errcode_t Resizer::GetNewBlock(blk64_t* block) {
  ext2_filsys fs = fresh_;
  const blk64_t first = fs->super->s_first_data_block;
  if (cursor_ < first) cursor_ = first;
  for (;;) {
    if (cursor_ >= newBlocks_) {
      if (++searchPass_ > 1) return ERR_EXT2_NO_ROOM;
      cursor_ = first;
    }
    const blk64_t b = cursor_++;
    if (ext2fs_test_block_bitmap2(fs->block_map, b) || ext2fs_test_block_bitmap2(reserved_, b) ||
        OldMetadata(b))
      continue;
    if (searchPass_ == 0 && UsedInOld(b)) continue;
    *block = b;
    return 0;
  }
}

// The new place of every block that moves, in memory.
errcode_t Resizer::ChooseNewBlocks() {
  const blk64_t end = std::max(oldBlocks_, newBlocks_);
  for (blk64_t b = old_->super->s_first_data_block; moveCount_ != 0 && b < end; ++b) {
    if (!ext2fs_test_block_bitmap2(toMove_, b)) continue;
    blk64_t to = 0;
    errcode_t err = GetNewBlock(&to);
    if (err != 0) return err;
    ext2fs_mark_block_bitmap2(fresh_->block_map, to);
    blocks_.Add(b, to);
  }
  return 0;
}

// Copies the moved blocks, in chunks of at most one inode table; one barrier after the last:
// the copies lie in blocks free in both forms, and only the writes that name them must find
// them on stable storage.
errcode_t Resizer::CopyBlocks() {
  if (blocks_.Empty()) return 0;
  const blk64_t chunk = std::max<blk64_t>(fresh_->inode_blocks_per_group, 1);
  std::vector<char> buffer(chunk * fresh_->blocksize);
  blk64_t done = 0;
  Cancelled(2, 0, moveCount_);
  for (const ExtentMap::Run& run : blocks_.Runs()) {
    for (blk64_t at = 0; at < run.count; at += chunk) {
      const int n = static_cast<int>(std::min(chunk, run.count - at));
      errcode_t err = io_channel_read_blk64(old_->io, run.from + at, n, buffer.data());
      if (err == 0) err = io_channel_write_blk64(fresh_->io, run.to + at, n, buffer.data());
      if (err != 0) return err;
      done += static_cast<blk64_t>(n);
      if (Cancelled(2, done, moveCount_)) return EXT2_ET_CANCEL_REQUESTED;
    }
  }
  return Ext2IoBarrier(fresh_->io);
}

// ---- Inodes --------------------------------------------------------------------------------

int Resizer::RemapBlock(ext2_filsys, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t, int,
                        void* priv) {
  Walk* walk = static_cast<Walk*>(priv);
  Resizer* self = walk->self;
  int result = 0;
  const blk64_t to = self->blocks_.Lookup(*blocknr);
  if (to != 0) {
    *blocknr = to;
    result = BLOCK_CHANGED;
  }
  if (walk->directory && blockcnt >= 0) {
    walk->error = ext2fs_add_dir_block2(self->fresh_->dblist, walk->ino, *blocknr, blockcnt);
    if (walk->error != 0) result |= BLOCK_ABORT;
  }
  return result;
}

errcode_t Resizer::RemapInodeBlocks(ext2_ino_t ino, ext2_inode* inode, bool* changed) {
  *changed = false;
  const bool directory = LINUX_S_ISDIR(inode->i_mode);
  // The bad-block inode's mode is 0, yet its blocks are real.
  const bool hasBlocks = ino == EXT2_BAD_INO || ext2fs_inode_has_valid_blocks2(old_, inode);
  if (hasBlocks && (directory || !blocks_.Empty())) {
    Walk walk{this, ino, directory};
    errcode_t err = ext2fs_block_iterate3(old_, ino, 0, nullptr, &Resizer::RemapBlock, &walk);
    if (err == 0) err = walk.error;
    if (err != 0) return err;
    *changed = !blocks_.Empty();
  }
  // The extended-attribute block.
  const blk64_t ea = ext2fs_file_acl_block(old_, inode);
  const blk64_t eaTo = ea != 0 ? blocks_.Lookup(ea) : 0;
  if (eaTo != 0 || *changed) {
    errcode_t err = ext2fs_read_inode(old_, ino, inode);
    if (err != 0) return err;
    if (eaTo != 0) {
      ext2fs_file_acl_block_set(old_, inode, eaTo);
      err = ext2fs_write_inode(old_, ino, inode);
      if (err != 0) return err;
    }
    *changed = true;
  }
  return 0;
}

errcode_t Resizer::RenumberInodes() {
  ext2_filsys fs = fresh_;
  if (fs->group_desc_count >= old_->group_desc_count && blocks_.Empty()) return 0;
  // Block numbers of both forms are valid while the inodes are rewritten.
  const blk64_t oldCount = ext2fs_blocks_count(old_->super);
  ext2fs_blocks_count_set(old_->super, std::max(oldCount, newBlocks_));
  if (fs->dblist != nullptr) ext2fs_free_dblist(fs->dblist);
  fs->dblist = nullptr;
  errcode_t err = ext2fs_init_dblist(fs, nullptr);
  ext2_inode_scan scan = nullptr;
  if (err == 0) err = ext2fs_open_inode_scan(old_, kScanBufferBlocks, &scan);
  const unsigned int inodeSize = EXT2_INODE_SIZE(old_->super);
  std::vector<char> full(inodeSize);
  const ext2_ino_t limit = fs->super->s_inodes_count;
  const dgrp_t groups = old_->group_desc_count;
  dgrp_t lastGroup = 0;
  Cancelled(3, 0, groups);
  while (err == 0) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    err = ext2fs_get_next_inode(scan, &ino, &inode);
    if (err != 0 || ino == 0) break;
    const dgrp_t group = (ino - 1) / old_->super->s_inodes_per_group;
    if (group != lastGroup) {
      lastGroup = group;
      if (Cancelled(3, group, groups)) {
        err = EXT2_ET_CANCEL_REQUESTED;
        break;
      }
    }
    if (!ext2fs_test_inode_bitmap2(old_->inode_map, ino)) continue;
    if (ino >= EXT2_FIRST_INODE(old_->super) && inode.i_links_count == 0) continue;
    bool changed = false;
    err = RemapInodeBlocks(ino, &inode, &changed);
    if (err != 0 || ino <= limit) continue;
    // An inode of a removed group: the first free number from the first regular inode on.
    ext2_ino_t to = 0;
    err = ext2fs_find_first_zero_inode_bitmap2(fs->inode_map, EXT2_FIRST_INODE(fs->super), limit,
                                               &to);
    if (err != 0) {
      err = ERR_EXT2_NO_ROOM;
      break;
    }
    ext2fs_mark_inode_bitmap2(fs->inode_map, to);
    // The whole inode, as large as the volume's inodes are.
    err = ext2fs_read_inode_full(old_, ino, reinterpret_cast<ext2_inode*>(full.data()), inodeSize);
    if (err == 0)
      err = ext2fs_write_inode_full(fs, to, reinterpret_cast<ext2_inode*>(full.data()), inodeSize);
    if (err != 0) break;
    if (LINUX_S_ISDIR(inode.i_mode)) {
      const dgrp_t g = ext2fs_group_of_ino(fs, to);
      ext2fs_bg_used_dirs_count_set(fs, g, ext2fs_bg_used_dirs_count(fs, g) + 1);
    }
    inodes_.Add(ino, to);
  }
  if (scan != nullptr) ext2fs_close_inode_scan(scan);
  ext2fs_blocks_count_set(old_->super, oldCount);
  if (err == 0 && !Cancelled(3, groups, groups)) return 0;
  return err != 0 ? err : EXT2_ET_CANCEL_REQUESTED;
}

int Resizer::FixEntry(ext2_ino_t, int, ext2_dir_entry* dirent, int, int, char*, void* priv) {
  Resizer* self = static_cast<Resizer*>(priv);
  if (dirent->inode == 0) return 0;
  const uint64_t to = self->inodes_.Lookup(dirent->inode);
  if (to == 0) return 0;
  dirent->inode = static_cast<__u32>(to);
  return DIRENT_CHANGED;
}

// The renumbered inodes are on stable storage before the first entry names one of them.
errcode_t Resizer::FixInodeReferences() {
  if (inodes_.Empty()) return 0;
  Cancelled(4, 0, 1);
  errcode_t err = Ext2IoBarrier(fresh_->io);
  if (err == 0)
    err = ext2fs_dblist_dir_iterate(fresh_->dblist, DIRENT_FLAG_INCLUDE_EMPTY, nullptr,
                                    &Resizer::FixEntry, this);
  if (err == 0 && Cancelled(4, 1, 1)) err = EXT2_ET_CANCEL_REQUESTED;
  return err;
}

// An inode table's new place may hold file blocks that moved: the inodes that name their new
// places are on stable storage before the first table lands there.  One barrier after the
// last table: the descriptors that name them come next.
errcode_t Resizer::MoveInodeTables() {
  ext2_filsys fs = fresh_;
  const dgrp_t groups = std::min(fs->group_desc_count, old_->group_desc_count);
  std::vector<char> table(size_t{fs->inode_blocks_per_group} * fs->blocksize);
  bool any = false;
  for (dgrp_t g = 0; g < groups; ++g) {
    const blk64_t from = ext2fs_inode_table_loc(old_, g);
    const blk64_t to = ext2fs_inode_table_loc(fs, g);
    if (from == to) continue;
    if (!any) {
      Cancelled(5, 0, groups);
      errcode_t err = Ext2IoBarrier(fs->io);
      if (err != 0) return err;
    }
    any = true;
    const int n = static_cast<int>(fs->inode_blocks_per_group);
    errcode_t err = io_channel_read_blk64(old_->io, from, n, table.data());
    if (err == 0) err = io_channel_write_blk64(fs->io, to, n, table.data());
    if (err != 0) return err;
    if (Cancelled(5, g + 1, groups)) return EXT2_ET_CANCEL_REQUESTED;
  }
  return Ext2IoBarrier(fs->io);
}

errcode_t Resizer::DropBadBlocksPastTheEnd() {
  if (fresh_->group_desc_count >= oldGroups_) return 0;
  bool beyond = false;
  ext2_badblocks_iterate iter = nullptr;
  errcode_t err = ext2fs_badblocks_list_iterate_begin(bad_, &iter);
  blk_t b = 0;
  std::vector<blk_t> keep;
  while (err == 0 && ext2fs_badblocks_list_iterate(iter, &b))
    (b < newBlocks_ ? keep.push_back(b) : void(beyond = true));
  if (iter != nullptr) ext2fs_badblocks_list_iterate_end(iter);
  if (err != 0 || !beyond) return err;
  ext2_badblocks_list list = nullptr;
  err = ext2fs_badblocks_list_create(&list, 0);
  for (blk_t k : keep)
    if (err == 0) err = ext2fs_badblocks_list_add(list, k);
  if (err == 0) err = ext2fs_update_bb_inode(fresh_, list);
  if (list != nullptr) ext2fs_badblocks_list_free(list);
  return err;
}

errcode_t Resizer::Plan() {
  errcode_t err = ext2fs_read_bitmaps(old_);
  if (err == 0) err = ext2fs_dup_handle(old_, &fresh_);
  oldBlocks_ = ext2fs_blocks_count(old_->super);
  oldGroups_ = old_->group_desc_count;
  if (err == 0) err = AdjustSuperblock();
  if (err == 0) err = FindBlocksToMove();
  if (err == 0) err = ChooseNewBlocks();
  return err;
}

// From here the writes wait in blocks free in both forms (below the new end, none that a copy
// took), from the new end down, until the step record makes all of them at once.
void Resizer::Capture() {
  if (journal_ == nullptr || !journal_->Active()) return;
  const uint32_t perBlock = old_->blocksize / KV_SECTOR_SIZE;
  const uint32_t base = partition_->firstSector;
  auto free = [this](blk64_t b) {
    return !UsedInOld(b) && !OldMetadata(b) && !ext2fs_test_block_bitmap2(fresh_->block_map, b) &&
           !ext2fs_test_block_bitmap2(reserved_, b) && !ext2fs_test_block_bitmap2(newMeta_, b);
  };
  std::vector<MOVE_JOURNAL::ScratchRun> scratch;
  const blk64_t first = fresh_->super->s_first_data_block;
  for (blk64_t b = newBlocks_; b > first;) {
    if (!free(--b)) continue;
    blk64_t low = b;
    while (low > first && free(low - 1)) --low;
    scratch.push_back({static_cast<uint32_t>(base + low * perBlock),
                       static_cast<uint32_t>(base + (b + 1) * perBlock)});
    b = low;
  }
  journal_->BeginRedo(std::move(scratch), base,
                      base + static_cast<uint32_t>(std::max(oldBlocks_, newBlocks_) * perBlock));
}

errcode_t Resizer::WriteNewForm() {
  errcode_t err = WriteNewInodeTables();
  if (err == 0) err = CopyBlocks();
  if (err == 0) Capture();
  if (err == 0) err = RenumberInodes();
  if (err == 0) err = FixInodeReferences();
  if (err == 0) err = MoveInodeTables();
  if (err == 0) err = DropBadBlocksPastTheEnd();
  if (err != 0) return err;
  size_t renumbered = 0;
  for (const ExtentMap::Run& run : inodes_.Runs()) renumbered += run.count;
  DPRINTF("ext2Resize: %lu to %lu blocks, %lu blocks moved, %lu inodes renumbered\n",
          static_cast<unsigned long>(oldBlocks_), static_cast<unsigned long>(newBlocks_),
          static_cast<unsigned long>(moveCount_), static_cast<unsigned long>(renumbered));
  Ext2Recount(fresh_);
  ext2fs_mark_bb_dirty(fresh_);
  ext2fs_mark_ib_dirty(fresh_);
  err = ext2fs_close2(fresh_, 0);
  if (err == 0) fresh_ = nullptr;
  return err;
}

bool Resizer::KeepForUndo(void* self, unsigned long long sector) {
  const Resizer* r = static_cast<const Resizer*>(self);
  const blk64_t block = sector / (r->old_->blocksize / KV_SECTOR_SIZE);
  return block < r->old_->super->s_first_data_block || r->UsedInOld(block);
}

// The writes between two barriers are held and go out together (ext2io.h).
errcode_t Resizer::Write(MOVE_JOURNAL* journal, KVPARTITION* partition, uint32_t shrinkTo) {
  journal_ = journal;
  partition_ = partition;
  errcode_t err = Ext2IoStartUndo(old_->io, &Resizer::KeepForUndo, this);
  if (err == 0) err = Ext2IoHoldWrites(old_->io, true);
  if (err != 0) return err;
  err = WriteNewForm();
  if (err == 0) err = Ext2IoHoldWrites(old_->io, false);
  if (err == 0 && shrinkTo != 0) err = kvSetPartitionSize(partition, shrinkTo);
  return err;
}

void Resizer::KeepWrites() { Ext2IoEndUndo(old_->io); }

errcode_t Resizer::RollBack() {
  // The roll-back drops what is held.
  const errcode_t back = Ext2IoRollBack(old_->io);
  Ext2IoHoldWrites(old_->io, false);
  return back;
}

// The captured writes made, or (`ret`: how the writes went) none of them; a failure puts the
// old form and the tables back.  After the record named the writes and some of them were
// made, those go back first while it still names them all (a power loss meanwhile leaves the
// next start to make them), then the record names the old volume again; when that cannot be
// done, the next start makes them.
KVRET Commit(Resizer* resizer, MOVE_JOURNAL& journal, const TABLE_BACKUP& tables, KVRET ret) {
  if (ret != KV_OK) journal.DropRedo();
  else ret = journal.EndRedo();
  if (ret == KV_OK || journal.RedoWritten()) {
    resizer->KeepWrites();
    return ret;
  }
  const bool inPart = journal.Active() && journal.Phase() == MOVE_PHASE_REDO;
  KVRET back = MapExt2Error(resizer->RollBack());
  if (back == KV_OK) back = tables.Restore();
  if (inPart && back == KV_OK) back = journal.ReturnToPrepared();
  if (inPart && back != KV_OK) {
    DPRINTF("ext2Resize: the record names the new form still (%ld)\n", static_cast<long>(back));
    return ret;
  }
  DPRINTF("ext2Resize: error %ld; the old form written back (%ld)\n", static_cast<long>(ret),
          static_cast<long>(back));
  // The volume had too little free room to hold the writes while they wait.
  if (ret == ERR_MOVE_JOURNAL_NO_ROOM) ret = ERR_EXT2_NO_ROOM;
  return ret;
}

}  // namespace

KVRET ext2ResizeRefusal(const KVPARTITION* partition) {
  uint8_t* sector = kvGetSectorBuffer();
  if (sector == nullptr) return ERR_NO_MEMORY;
  KVRET ret = kvReadPartitionSector(partition, kSuperblockSector, sector);
  if (ret == KV_OK)
    ret = CompatRefusal(GetLe32(sector + offsetof(ext2_super_block, s_feature_compat)));
  kvFreeSectorBuffer(&sector);
  return ret;
}

KVRET ext2Resize(KVPARTITION* partition, uint32_t newSectors, uint32_t) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  EXT2_PASS_PROGRESS progress;
  progress.outer = &outer;
  progress.captionBase = EXT2_CAPTION_RESIZE;
  EXT2_VOLUME* volume = new (std::nothrow) EXT2_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->Open();
  if (ret == KV_OK) ret = volume->WritableInside();
  ext2_filsys fs = static_cast<ext2_filsys>(volume->FileSystem());
  if (ret == KV_OK) ret = CompatRefusal(fs->super->s_feature_compat);
  if (ret == KV_OK) {
    const blk64_t oldBlocks = volume->BlockCount();
    const blk64_t newBlocks = newSectors / volume->SectorsPerBlock();
    const uint32_t oldSectors = partition->sectorCount;
    const bool growing = newBlocks > oldBlocks;
    std::copy(std::begin(growing ? kGrowTable : kShrinkTable),
              std::end(growing ? kGrowTable : kShrinkTable), progress.table);
    if (newBlocks != oldBlocks) {
      Resizer* resizer = new (std::nothrow) Resizer(fs, newBlocks, &progress);
      if (resizer != nullptr) volume->ForgetFileSystem();   // the resizer frees the handle
      ret = resizer == nullptr ? ERR_NO_MEMORY : MapExt2Error(resizer->Plan());
      // The step record from before the first write; a grow's entry is its table edit.
      MOVE_JOURNAL journal(partition->disk);
      TABLE_BACKUP tables;
      if (ret == KV_OK) ret = tables.Save(partition->disk);
      if (ret == KV_OK)
        ret = journal.BeginVolume(*partition, std::max(oldSectors, newSectors), FS_EXT2);
      if (ret == KV_OK && growing)
        ret = journal.CommitTables([&] { return kvSetPartitionSize(partition, newSectors); });
      if (ret == KV_OK) {
        ret = MapExt2Error(resizer->Write(&journal, partition, growing ? 0 : newSectors));
        ret = Commit(resizer, journal, tables, ret);
      } else {
        tables.Restore();
      }
      if (!(journal.Active() && journal.Phase() == MOVE_PHASE_REDO)) journal.Clear();
      delete resizer;
      ext2EndPassProgress(&progress);
    }
  }
  if (ret == KV_OK) ret = outer.Update(kDone, 0);
  if (ret == KV_OK) ret = outer.Finish();
  const KVRET closed = volume->Close();
  if (ret == KV_OK) ret = closed;
  delete volume;
  return ret;
}
