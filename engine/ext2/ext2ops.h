// What the ext2 entry points (check, resize, format, figures) share.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

class EXT2_VOLUME;
struct KVPARTITION;
struct struct_ext2_filsys;

// Caption bases of the progress passes: the check's 220 "Checking inodes, blocks, and sizes"
// ... 224; the resizer's 225 "Extending the inode table" ... 229.
constexpr int32_t EXT2_CAPTION_CHECK = 220;
constexpr int32_t EXT2_CAPTION_RESIZE = 225;
// The resizer finds no room for what it must move or renumber: "Not enough free space on
// partition to shrink".
constexpr KVRET ERR_EXT2_NO_ROOM = 506;

// The volume an ext2 entry works on: the record's attached volume when that is an open
// EXT2_VOLUME (left open), else a new one opened here (without its bitmaps: the entries that
// use it read the superblock, the descriptors and inodes) and closed and deleted by Finish.
class Ext2Use {
 public:
  Ext2Use() = default;
  ~Ext2Use();
  Ext2Use(const Ext2Use&) = delete;
  Ext2Use& operator=(const Ext2Use&) = delete;

  KVRET Open(KVPARTITION* partition);
  // Closes a volume made here; the close's code counts only when `ret` is 0.
  KVRET Finish(KVRET ret);
  EXT2_VOLUME* volume() const { return volume_; }
  struct_ext2_filsys* fs() const;

 private:
  EXT2_VOLUME* volume_ = nullptr;
  bool made_ = false;
};

// Free-block and free-inode counts of every group and in all, from the bitmaps; superblock
// and descriptors marked dirty.
void Ext2Recount(struct_ext2_filsys* fs);
