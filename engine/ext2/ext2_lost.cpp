// Naming what a move could not carry on an ext2 volume: the files and folders whose blocks,
// or whose inodes in the inode table, held sectors that could not be read or written after
// the point of no return, and the blocks of the file system's own structures among them.
#include <ext2fs/ext2fs.h>

#include <set>
#include <string>
#include <vector>

#include "engine/ext2/ext2vol.h"
#include "engine/kvmem.h"

namespace {

struct BlockSearch {
  const std::set<blk64_t>* lost;
  bool hit = false;
};

int SeeBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* data) {
  auto* search = static_cast<BlockSearch*>(data);
  if (search->lost->count(*block) == 0) return 0;
  search->hit = true;
  return BLOCK_ABORT;
}

// The directory tree from the root, naming every lost inode at its first path.
class Namer {
 public:
  Namer(ext2_filsys fs, const std::set<ext2_ino_t>& lost, KVERROR* report)
      : fs_(fs), lost_(lost), report_(report) {}
  void Walk(ext2_ino_t directory, const std::string& path) {
    if (entered_.count(directory) != 0) return;   // a directory reached twice: a loop
    entered_.insert(directory);
    Visit visit{this, path};
    ext2fs_dir_iterate2(fs_, directory, 0, nullptr, &Namer::Entry, &visit);
  }

 private:
  struct Visit {
    Namer* namer;
    std::string path;
  };
  static int Entry(ext2_ino_t, int, ext2_dir_entry* entry, int, int, char*, void* data) {
    auto* visit = static_cast<Visit*>(data);
    Namer* self = visit->namer;
    const int length = ext2fs_dirent_name_len(entry);
    const std::string name(entry->name, static_cast<size_t>(length));
    if (entry->inode == 0 || name == "." || name == "..") return 0;
    const std::string path = visit->path + "/" + name;
    const bool folder = ext2fs_dirent_file_type(entry) == EXT2_FT_DIR;
    if (self->lost_.count(entry->inode) != 0 && self->done_.count(entry->inode) == 0) {
      self->done_.insert(entry->inode);
      kvLogLostData(self->report_, path.c_str(), folder);
    }
    if (folder) self->Walk(entry->inode, path);
    return 0;
  }

  ext2_filsys fs_;
  const std::set<ext2_ino_t>& lost_;
  std::set<ext2_ino_t> entered_;
  std::set<ext2_ino_t> done_;
  KVERROR* report_;
};

}  // namespace

KVRET EXT2_VOLUME::NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) {
  if (sectors == nullptr) return ERR_BAD_POINTER;
  if (fs_ == nullptr) return ERR_EXT2_NOT_OPEN;
  auto fs = static_cast<ext2_filsys>(fs_);
  std::set<blk64_t> lost;
  for (int32_t i = 0; i < count; ++i) lost.insert(sectors[i] / sectorsPerBlock_);

  // The structures of each group; a lost block of an inode table loses the inodes in it.
  std::set<ext2_ino_t> inodes;
  const uint32_t inodesPerBlock = fs->blocksize / EXT2_INODE_SIZE(fs->super);
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    const blk64_t table = ext2fs_inode_table_loc(fs, g);
    for (blk64_t block : lost) {
      if (block == ext2fs_block_bitmap_loc(fs, g)) {
        kvLogLostStructure(static_cast<uint32_t>(block * sectorsPerBlock_), "block bitmap");
      } else if (block == ext2fs_inode_bitmap_loc(fs, g)) {
        kvLogLostStructure(static_cast<uint32_t>(block * sectorsPerBlock_), "inode bitmap");
      } else if (block >= table && block < table + fs->inode_blocks_per_group) {
        kvLogLostStructure(static_cast<uint32_t>(block * sectorsPerBlock_), "inode table");
        const ext2_ino_t first =
            g * fs->super->s_inodes_per_group + static_cast<ext2_ino_t>((block - table) * inodesPerBlock) + 1;
        for (uint32_t i = 0; i < inodesPerBlock; ++i) inodes.insert(first + i);
      }
    }
  }
  for (blk64_t block : lost)
    if (block <= fs->super->s_first_data_block + fs->desc_blocks)
      kvLogLostStructure(static_cast<uint32_t>(block * sectorsPerBlock_),
                         "superblock and group descriptors");

  // The inodes whose blocks (data or the blocks that map them) hold a lost one.
  ext2_inode_scan scan = nullptr;
  KVRET ret = MapExt2Error(ext2fs_open_inode_scan(fs, 0, &scan));
  for (ext2_ino_t ino = 0; ret == KV_OK;) {
    ext2_inode inode{};
    ret = MapExt2Error(ext2fs_get_next_inode(scan, &ino, &inode));
    if (ret != KV_OK || ino == 0) break;
    if (inode.i_links_count == 0 || inode.i_dtime != 0) continue;
    if (!ext2fs_inode_has_valid_blocks2(fs, &inode)) continue;
    BlockSearch search{&lost};
    ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, nullptr, SeeBlock, &search);
    if (search.hit) inodes.insert(ino);
  }
  if (scan != nullptr) ext2fs_close_inode_scan(scan);
  if (ret != KV_OK) return ret;
  if (inodes.count(EXT2_ROOT_INO) != 0) kvLogLostData(report, "/", true);
  Namer namer(fs, inodes, report);
  namer.Walk(EXT2_ROOT_INO, "");
  return KV_OK;
}
