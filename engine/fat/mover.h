// Cluster relocation of a FAT volume: a relocation map says, for each cluster to move, its new
// cluster (0: stays); EXECUTOR_FAT carries the map out in passes, each pass copying data with
// the MOVER (every move whose destination is free, a buffer full at a time: read sorted by
// source sector, then written sorted by destination sector), re-linking the FAT, fixing
// directory entries and only then freeing the sources.
//
// Order of the writes of one pass, so that an interruption anywhere leaves at worst lost
// clusters (or a "." / ".." entry fsck.fat puts right), never a broken file or directory:
//   1. data of every moved cluster to its destination (free on disk until step 2 links it);
//   2. FAT: each destination gets its source's link (the new chain pieces are lost clusters);
//   3. directory entries that lie inside moved clusters are patched in the copies;
//   4. FAT: every link to a moved cluster goes to its destination;
//   5. directory entries elsewhere (the parent's entry last), then the boot sector when the
//      FAT32 root's first cluster moved;
//   6. FAT: the sources are freed.
// Nothing used only for bookkeeping reaches the disk: placeholders (FAT_ENTRY_RESERVED) are
// encoded free, entries 0 and 1 keep what they held, and the FAT goes out by changed sectors.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/fat/kvfat.h"

struct FAT_CHECK;

constexpr KVRET ERR_FAT_RELOCATION_ROOT_END = 2002;   // the root ends before a moved start
constexpr KVRET ERR_FAT_RELOCATION_RANGE = 2004;      // a move-out range ending before it starts
constexpr KVRET ERR_FAT_RELOCATION_MAP = 2020;        // "The cluster alignment map is invalid"
// "Data still lies in the part of the FAT volume that was to be emptied"
constexpr KVRET ERR_FAT_RANGE_STILL_USED = 713;

// Memory the relocation takes for its data buffers: half the usable memory less a reserve, at
// most FAT_RELOCATION_MAX_BUFFER_BYTES, in blocks of 64 KB held in one piece, so that a run of
// clusters that follow each other on the disk and in the buffers goes in one request straight
// from and to them.  A pass goes on through as many buffers full as it has moves ready, so the
// cap bounds the requests, not the pass: a megabyte per request moves data as fast as larger
// ones, and every page of a larger buffer is paid for when it is first touched.
constexpr uint32_t FAT_RELOCATION_MIN_HALF = 0x12800;        // 75776 bytes
constexpr uint32_t FAT_RELOCATION_RESERVE = 10240;
constexpr uint32_t FAT_RELOCATION_BUFFER_BYTES = 65536;
constexpr uint32_t FAT_RELOCATION_MAX_BUFFER_BYTES = 1u << 20;
constexpr uint32_t FAT_RELOCATION_RUN_BYTES = 4u << 20;      // the largest request of a run
// Sources at most this far apart are read in one request, the bytes between them included.
constexpr uint32_t FAT_RELOCATION_READ_GAP_BYTES = 64u << 10;

// One scheduled transfer: one cluster.
struct MOVER_NODE {
  uint32_t source;        // first sector to read (0: nothing to read)
  uint32_t destination;   // first sector to write (0: nothing to write)
  uint32_t count;         // sectors
  uint8_t* buffer;        // a slot of one of the mover's blocks
  uint32_t bufferBytes;
  KVRET result;           // -1 before the transfer
};

class MOVER {
 public:
  // Slots of `slotBytes` bytes, at most `maxSlots`, cut from blocks of
  // FAT_RELOCATION_BUFFER_BYTES (or one slot when a slot is larger).  ERR_NO_MEMORY when not
  // even one slot can be had.  `sectorBytes` is the size of the sectors a node counts.
  KVRET Init(uint32_t slotBytes, uint32_t maxSlots, bool sort, uint32_t sectorBytes);
  // A free slot's node, scheduled; null when every slot is in use.  Slots are given in turn;
  // a source that lies a little (FAT_RELOCATION_READ_GAP_BYTES at most) after the source
  // scheduled just before leaves the slots between them empty, so that sources scheduled in
  // ascending order are read in runs across the clusters they skip.
  MOVER_NODE* Schedule(uint32_t source, uint32_t destination, uint32_t count);
  // Transfers every scheduled node: nodes whose sectors follow each other on the disk and whose
  // slots follow each other in the buffers go in one request, so a contiguous file moves in
  // large requests without a copy; a read also spans the sectors between two nodes whose slots
  // lie as far apart.  A node with data to write but no destination is a fault
  // of the plan ("Unexpected 0 Dest"): nothing is written and ERR_FAT_RELOCATION_MAP returned.
  KVRET ReadAll(KVHANDLE handle);
  KVRET WriteAll(KVHANDLE handle);
  // Every scheduled node back to the free slots.
  void ReleaseAll();
  // The scheduled node whose destination range holds `sector`, or null.
  MOVER_NODE* FindByDestination(uint32_t sector);
  uint32_t Capacity() const { return slotCount_; }
  uint32_t Scheduled() const { return scheduled_; }

 private:
  // The end of the run that starts at `first` (by source or by destination sector).
  uint32_t RunEnd(uint32_t first, bool bySource) const;

  std::unique_ptr<uint8_t[]> blocks_;   // the 64 KB blocks, in one piece
  std::vector<MOVER_NODE> nodes_;
  uint32_t sectorBytes_ = 512;
  uint32_t slotBytes_ = 0;
  uint32_t slotCount_ = 0;
  uint32_t nextSlot_ = 0;    // the slot the next node takes
  uint32_t scheduled_ = 0;   // nodes_[0 .. scheduled_ - 1] are scheduled
  bool sort_ = true;
};

class EXECUTOR_FAT {
 public:
  // Takes the volume (open, FAT in memory) and sizes the buffers.  ERR_NO_MEMORY.
  KVRET Init(FAT_VOLUME* volume);
  // Carries out `map` (cluster count + 2 entries; entry c = new cluster of c, 0 = stays).  On
  // return the map is all zero when every move was made.
  KVRET Execute(uint32_t* map);

 private:
  // The mover's slots from the memory budget.  ERR_NO_MEMORY.
  KVRET AllocateBuffers();
  KVRET CheckMap(const uint32_t* map) const;
  KVRET RunPass(uint32_t* map, uint32_t* pending);
  // Schedules the next pending moves whose destination is free (as many as the mover holds),
  // going on from where the last call of the pass stopped; false when none was left.
  bool ScheduleDirectMoves(const uint32_t* map);
  // Parks one cluster of a cycle (every destination occupied) on a free cluster.
  bool ScheduleParking(uint32_t* map, uint32_t* pending);
  // The source's move (to its map entry) belongs to this pass.
  void MarkMoved(uint32_t source);
  // The destination of a cluster moved in this pass, 0 for the others.
  uint32_t PassDest(uint32_t cluster) const { return movedInPass_[cluster] ? map_[cluster] : 0; }
  // Writes the new start clusters into the slots `fixes` lists (four words a slot: holder,
  // sector, offset, new start): those inside moved clusters (in the copies) or the others.
  // Sectors go out in list order, each at its first slot; a directory cluster's fixed sectors
  // are read together, and sectors that follow each other go out in one request.  A slot that
  // reads as the end of its directory: in the fixed root "Unexpected end of ROOT" and
  // ERR_FAT_RELOCATION_ROOT_END before anything of that sector is written; elsewhere
  // "Unexpected end of dir", and that directory cluster's remaining slots are left.
  KVRET FixDirectoryEntries(const std::vector<uint32_t>& fixes, bool insideMoved);

  // One directory slot that holds a start cluster, found by the walk of the first pass that
  // moves a chain head and kept current after it (walk order = index order).
  struct SLOT {
    uint32_t holder;        // the directory cluster that holds it (0: the fixed root)
    uint32_t sectorIndex;   // its sector within the holder
    uint32_t offset;        // its byte offset within the sector
    uint32_t start;         // the start cluster it names
  };
  KVRET BuildSlotIndex();
  // The slots naming the clusters moved in this pass, as the walk would list them; their
  // numbers in `fixed`.
  void CollectFixes(std::vector<uint32_t>* fixes, std::vector<uint32_t>* fixed) const;
  // After a pass: the slots fixed name the new starts, slots in moved clusters lie there.
  void UpdateSlotIndex(const std::vector<uint32_t>& fixed);
  // FAT links made through here keep the predecessor table current.
  void Link(uint32_t cluster, uint32_t value);
  bool HasPredecessor(uint32_t cluster) const;

  FAT_VOLUME* volume_ = nullptr;
  MOVER mover_;
  // Per-cluster state is kept in bits: fresh memory is paid for page by page, and a volume of
  // a million clusters would otherwise take megabytes for flags.
  const uint32_t* map_ = nullptr;        // the map being carried out
  std::vector<bool> isDestination_;      // per cluster: the destination of a pending move
  std::vector<bool> movedInPass_;        // per cluster: moved in this pass (to its map entry)
  std::vector<uint32_t> moved_;          // the clusters moved in this pass, in order
  std::vector<bool> pending_;            // per cluster: a move still to make
  size_t scheduleFrom_ = 0;              // the cluster where the pass's next scheduling scan starts
  std::vector<uint32_t> predecessor_;    // per cluster: the cluster linking to it (0: none)
  bool crossLinked_ = false;             // a cluster has two predecessors: scan the FAT instead
  bool slotsIndexed_ = false;
  // In walk order; a pass finds the slots it fixes by a scan (a few bytes a slot, where maps
  // from clusters to slot numbers took tens).
  std::vector<SLOT> slots_;
};

// Called after every pass of a relocation, when the volume on disk is whole again; tests use it
// to find the points at which the volume must be clean.  An empty function: none.
void FatSetRelocationPassObserver(std::function<void()> observer);

// FAT_VOLUME::MoveClustersOut: moves every used cluster of [first, last] to free clusters outside
// it.  ERR_NO_MEMORY, ERR_FAT_RELOCATION_RANGE, ERR_FAT_NO_FREE_CLUSTER, ERR_FAT_RANGE_STILL_USED.
// FAT_VOLUME::PlanMoveOut: plans [first, last] out into `map`: each used cluster (not bad) of the
// range, in order, gets the next free cluster outside it, scanning up from 2; the chosen clusters
// and the free clusters of the range get the placeholder so nothing is allocated there meanwhile.
// FAT_VOLUME::ApplyRelocation: runs a relocation map (see EXECUTOR_FAT::Execute).

// Empties the clusters [first, last] of the partition's FAT file system for a conversion
// that needs them (a progress level with the caption "Moving data"): the check context's
// buffers are freed, a temporary volume moves the clusters out, and the context's boot sector
// and FAT copy are read again through a handle of its own.  The codes of
// FAT_VOLUME::MoveClustersOut, of the reload, ERR_NO_MEMORY, ERR_CANCELLED.
KVRET FatVacateClusters(KVPARTITION* partition, FAT_CHECK* check, uint32_t first, uint32_t last);
// Reads the check context's boot sector and FAT copy again (a FAT12 FAT widened to 16-bit
// entries), through a partition handle of its own.
KVRET FatReloadCheckContext(KVPARTITION* partition, FAT_CHECK* check);
