// Committing a new layout of a FAT volume whose data stays where it is on disk (the resize
// has moved every used cluster into the new data area, on the new cluster boundaries).
//
// The work is split so that everything that can fail for a reason of the volume's contents is
// found before anything is written: Prepare walks the directory tree, rebuilds every chain in
// the new description's FAT and collects the directory slots to rewrite, all in memory; only
// Commit writes (directory slots, zeroed directory tails, the fixed root's new place, the boot
// area of a new FAT type, the FAT and the boot sector), and goes on past write errors, logging
// them, because the old structures are gone by then.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/fat/kvfat.h"

class BAD_SECT_LIST;

// The temporary name of the copy of the extended-attribute file while the cluster size
// changes: no user file can have it.
constexpr char FAT_EA_TEMP_PATH[] = "\\\xFF^DATA.QOV";
// The entry the fixed root keeps while its entries live in a cluster chain.
constexpr char FAT_DYNAMIC_ROOT_NAME[] = "DYN_ROOT";

class FAT_LAYOUT_CONVERTER {
 public:
  // `newVars` is taken over (adopted by Commit, deleted otherwise).
  FAT_LAYOUT_CONVERTER(FAT_VOLUME* volume, FAT_VARS* newVars);
  ~FAT_LAYOUT_CONVERTER();
  FAT_LAYOUT_CONVERTER(const FAT_LAYOUT_CONVERTER&) = delete;
  FAT_LAYOUT_CONVERTER& operator=(const FAT_LAYOUT_CONVERTER&) = delete;

  // Builds the new FAT in memory.  ERR_FAT_NOT_ALIGNED when a chain does not fall on the new
  // clusters (or two chains would share one), ERR_FAT_DATA_IN_BAD when an old bad cluster
  // shares a new cluster with data, ERR_NO_MEMORY, read errors.  Nothing is written.
  KVRET Prepare(BAD_SECT_LIST* bad);
  // FAT32 -> FAT16: the boot sector to write first; FAT16 -> FAT32: the three sectors of the
  // boot area; in whole sectors of the volume.  Null keeps sector 0 (same type).
  void SetBootImage(const uint8_t* image, uint32_t sectors);
  // Writes the new layout and adopts the description.  The first error is returned; the
  // writes go on after it.
  KVRET Commit();
  // After Prepare: runs [first, end) of file-system sectors that neither volume uses and that
  // Commit does not write (free in the old volume and, in the new one, free clusters or past
  // its end), where the commit's writes can wait before they are made.  The new clusters
  // among them are kept out of allocation (placeholders, free on disk) until released, but
  // for the first `spare` of them, which stay free for what is written into the new volume
  // after Commit (and are left out of the runs).
  void FreeInBoth(std::vector<std::pair<uint32_t, uint32_t>>* runs, uint32_t spare = 0);

 private:
  struct Chain {
    uint32_t start;
    uint32_t size;
    bool directory;
  };
  struct Slot {
    uint32_t sector;     // file-system sector of the old layout
    uint32_t offset;     // byte offset of the slot within it
    bool dotDot;         // the ".." of a subdirectory
  };
  struct Zero {
    uint32_t sector;
    uint32_t count;
  };
  class Collector;

  KVRET RebuildChain(const Chain& chain);
  KVRET CarryBadClusters();
  KVRET ConvertDirectories();
  KVRET ConvertRun(size_t first, size_t end, uint8_t* run);
  KVRET ZeroDirectoryTails();
  KVRET MoveFixedRoot();
  // FAT16 -> FAT32: the fixed root's entries get a chain of new clusters (made in Prepare)
  // and are copied into it at the commit.
  KVRET MakeRootChain();
  KVRET CopyRootToChain();
  // The sectors of new cluster `n` hold nothing of the old volume (free clusters, or past its
  // data area; never its system area).
  bool FreeInOld(uint32_t n) const;
  KVRET WriteBootImage();
  uint32_t Remap(uint32_t oldCluster) const;
  // Claims a new cluster for one chain; false when it lies outside the new data area or
  // another chain holds it.
  bool Claim(uint32_t newCluster);

  FAT_VOLUME* volume_;
  FAT_VARS* newVars_;                  // owned until adopted
  std::vector<Chain> chains_;
  std::vector<Slot> slots_;
  std::vector<Zero> zero_;
  std::vector<uint8_t> claimed_;       // per new cluster
  std::vector<uint32_t> rootChain_;    // FAT16 -> FAT32: the new root's clusters
  uint32_t rootSectors_ = 0;           // the fixed root's sectors in use
  BAD_SECT_LIST* bad_ = nullptr;
  const uint8_t* bootImage_ = nullptr;
  uint32_t bootImageSectors_ = 0;
  bool prepared_ = false;
};
