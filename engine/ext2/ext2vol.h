// The ext2 volume: an ext2 file system reached through libext2fs, whose blocks the library
// reads and writes through the engine's partition sector I/O (engine/ext2/ext2io.cpp), so the
// disk stand-in's fault hooks reach it like any other file system.
//
// Feature gate (checked at every open), after ext2's own compatibility rules: a compatible
// feature the engine does not know stops nothing (reading, checking, moving and copying work
// on any such volume: block positions are relative to the volume); an unknown
// read-only-compatible feature stops every write inside the file system (files, bad blocks,
// label, resize) with ERR_FAT_VERSION's 510; an incompatible feature other than filetype stops
// everything, the open included.  Operations that rewrite the layout (resize) add their own
// list of compatible features they keep right.
//
// Units: the VOLUME_BASE interface counts 512-byte sectors, partition-relative unless said.
// Results of every member go through MapExt2Error.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/volume.h"

class BAD_SECT_LIST;
struct ext2_struct_u32_list;   // the library's bad-block list (ext2_badblocks_list)

// Engine codes of the library's errors (the texts live in the engine's error-text table).
constexpr KVRET ERR_EXT2_LIBRARY = 1100;           // "Miscellaneous ext2 library error"
constexpr KVRET ERR_EXT2_UNIMPLEMENTED = 1101;
constexpr KVRET ERR_EXT2_MAGIC = 1102;
constexpr KVRET ERR_EXT2_BAD_MAGIC = 1103;
constexpr KVRET ERR_EXT2_READ_ONLY = 1104;
constexpr KVRET ERR_EXT2_READ = 1105;
constexpr KVRET ERR_EXT2_WRITE = 1106;
constexpr KVRET ERR_EXT2_GROUP_DESCRIPTOR = 1107;
constexpr KVRET ERR_EXT2_BLOCK_SIZE = 1108;
constexpr KVRET ERR_EXT2_DIR_CORRUPTED = 1109;
constexpr KVRET ERR_EXT2_DIR_NO_SPACE = 1110;
constexpr KVRET ERR_EXT2_BAD_INODE = 1111;
constexpr KVRET ERR_EXT2_BAD_BLOCK = 1112;
constexpr KVRET ERR_EXT2_TOO_SMALL = 1113;
constexpr KVRET ERR_EXT2_BAD_INDIRECT = 1114;
constexpr KVRET ERR_EXT2_MISSING_INODE_TABLE = 1115;
constexpr KVRET ERR_EXT2_CORRUPT_SUPERBLOCK = 1116;
constexpr KVRET ERR_EXT2_SYMLINK_LOOP = 1117;
constexpr KVRET ERR_EXT2_BLOCK_ALLOC = 1120;
constexpr KVRET ERR_EXT2_INODE_ALLOC = 1121;
constexpr KVRET ERR_EXT2_NO_DIRECTORY = 1122;
constexpr KVRET ERR_EXT2_FILE_READ_ONLY = 1124;
constexpr KVRET ERR_EXT2_DB_NOT_FOUND = 1125;
constexpr KVRET ERR_EXT2_DIR_EXISTS = 1126;
// The file system has features the engine does not handle ("not understood").
constexpr KVRET ERR_EXT2_UNSUPPORTED_FEATURE = 510;
// A file call on a volume that is not open.
// "The volume is not open"
constexpr KVRET ERR_EXT2_NOT_OPEN = 725;
// "The ext2 volume has the resize_inode feature (blocks kept for growing its group
// descriptors), which the resize cannot keep right; the volume cannot be resized"
constexpr KVRET ERR_EXT2_RESIZE_INODE = 1127;

// Library error code (errcode_t, as a long) -> engine code: engine codes (below the library's
// base) pass unchanged, a listed library code gives its engine code, any other
// ERR_EXT2_LIBRARY.
KVRET MapExt2Error(long code);

// An open file of EXT2_VOLUME::OpenFile (the library's file handle inside).
struct EXT2_FILE;

class EXT2_VOLUME : public VOLUME_BASE {
 public:
  explicit EXT2_VOLUME(KVPARTITION* partition);
  ~EXT2_VOLUME() override;   // closes first

  // VOLUME_BASE.
  KVRET Open() override;
  KVRET Close() override;
  KVRET AddBadSectors(BAD_SECT_LIST* sectors) override;
  KVRET ClearBadSectors() override;
  KVRET GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount, uint32_t mode,
                   uint32_t* extraUnitCount) override;
  KVRET GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad, KVPARTITION* target,
                            uint32_t* unitSectors, uint32_t* unitCount) override;
  KVRET ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) override;
  KVRET SetHiddenSectors() override { return KV_OK; }   // ext2 keeps no such field
  // Paths with "/" (engine/ext2/ext2_lost.cpp).
  KVRET NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) override;

  // Opens the file system (superblock 0 and block size 0: the primary superblock, the size it
  // gives), or with `create` makes a new one of `blockSize` bytes over the whole partition.
  // Without `bitmaps` an opened file system's bitmaps are not read (the figures of the
  // superblock and the descriptors need none of them).
  KVRET OpenFs(uint32_t superblock, uint32_t blockSize, bool create, bool bitmaps = true);

  // Files by absolute path ("/etc/fstab"); a symbolic link on the way or at the end is
  // followed, so writing changes the file it names and the link stays a link.
  // ERR_FAT_NOT_FOUND's 504 when the path does not exist.
  KVRET OpenFile(const char* path, EXT2_FILE** file);
  // Null is allowed.
  KVRET CloseFile(EXT2_FILE* file);
  KVRET SeekFile(EXT2_FILE* file, uint32_t offset);
  // `*done` (may be null) gets the bytes really transferred.  A write that stores fewer bytes
  // than asked is 49.
  KVRET ReadFile(EXT2_FILE* file, void* buffer, uint32_t count, uint32_t* done);
  KVRET WriteFile(EXT2_FILE* file, const void* buffer, uint32_t count);
  uint32_t GetFileSize(EXT2_FILE* file);
  // Sets the size; a smaller size really truncates (the blocks past it are freed).
  KVRET SetFileSize(EXT2_FILE* file, uint32_t size);

  bool IsOpen() const { return fs_ != nullptr; }
  // The open volume has no read-only-compatible feature the engine does not know.
  bool CanWriteInside() const;
  // 0 when writes inside the file system are allowed, ERR_EXT2_UNSUPPORTED_FEATURE when a
  // feature forbids them, ERR_EXT2_NOT_OPEN when not open.
  KVRET WritableInside() const;
  uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
  uint32_t BlockCount() const { return blockCount_; }
  // The library's file-system handle (ext2_filsys), for the engine's other ext2 code.
  void* FileSystem() const { return fs_; }
  // The volume lets go of a file-system handle that its user has closed or freed.
  void ForgetFileSystem() {
    fs_ = nullptr;
    sectorsPerBlock_ = 0;
    blockCount_ = 0;
  }

 private:
  // Adds to `list` the blocks that hold the sectors of `sectors` counted from `base`
  // (0: partition-relative; the partition's first sector: absolute).  Sectors outside the
  // partition and blocks at or past the block count (a last partial block) are left out.
  KVRET BadSectorsToExt2List(const BAD_SECT_LIST* sectors, uint32_t base,
                             ext2_struct_u32_list* list) const;
  // Appends every sector of the listed blocks, counted from `base`.
  KVRET Ext2ListToBadSectors(ext2_struct_u32_list* list, uint32_t base,
                             BAD_SECT_LIST* sectors) const;
  // For a volume that may not be written inside: 0 when nothing would change.
  KVRET NothingToStore(const BAD_SECT_LIST* sectors, uint32_t base) const;
  // The bad-block inode rewritten to hold exactly `list`'s blocks.
  KVRET StoreBadBlocks(ext2_struct_u32_list* list);

  void* fs_ = nullptr;             // ext2_filsys, null when closed
  uint32_t sectorsPerBlock_ = 0;
  uint32_t blockCount_ = 0;
};
