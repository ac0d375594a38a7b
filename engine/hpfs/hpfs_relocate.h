// Relocation for the HPFS shrink: the check's tree walk, switched into relocation mode
// (g_hpfsState.relocationMode), offers every structure it is about to examine to one of the
// steps below.  A step moves the structure when it lies in a range to vacate, rewrites every
// pointer to it and invalidates the old copy, in that order, so that an interruption never
// leaves a pointer to an invalidated or free sector.  Each returns an engine code (0 also when
// nothing had to move); the walk goes on with the moved structure in the caller's buffers.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

// Where the pointer to a structure lives: the parent structure as the walk holds it, the
// parent's own disk place and the byte offset of the u32 pointer inside `buffer`.  The parent
// is the super block copy for the root fnode, a dirblock (4 sectors) for an fnode named by an
// entry or a dirblock below another, an fnode or an allocation sector (1 sector) otherwise.
struct KVPARTITION;

struct HPFS_PARENT_REF {
  uint8_t* buffer;
  uint32_t sector;
  uint32_t sectors;
  uint32_t offset;
};

// Ranges to vacate and the free-run table.  A range that starts right after an existing one,
// or ends right before it, extends it.
void hpfsClearVacateRanges();
void hpfsAddVacateRange(uint32_t first, uint32_t count);
// 1 when (first, count) must move: it overlaps a range to vacate or the home position of a
// band bitmap.  Kind 1 with count 4 asks for a dirblock other than the root's top dirblock:
// one outside the directory band moves into it while the band has a free dirblock, and
// leaves the ranges and the end of the search area otherwise; one inside the band stays.
int hpfsMustVacate(uint32_t first, uint32_t count, uint32_t kind);
// Sectors at or above `limit` are never handed out while relocating.
void hpfsSetSearchLimit(uint32_t limit);
// Marks the table empty (not exhausted): the next request rebuilds it.
void hpfsResetFreeRunTable();
KVRET hpfsBuildFreeRunTable(KVHANDLE handle, uint32_t* runs);
// run[0] = sectors taken (at most count), run[1] = first sector; 0 or 2008.
KVRET hpfsTakeFreeRun(KVHANDLE handle, uint32_t count, uint32_t run[2]);
// run[0] = 4, run[1] = first sector of the new dirblock; 0 or 2008.
KVRET hpfsAllocDirBlock(KVHANDLE handle, uint32_t run[2]);
KVRET hpfsCopySectors(KVHANDLE handle, uint32_t destination, uint32_t source, uint32_t count);

// The steps.  `*sector` is the structure's place (updated when it moves); `bytes` its copy.
KVRET hpfsRelocateFnode(KVHANDLE handle, const HPFS_PARENT_REF& parent, uint32_t* sector,
                        uint8_t* fnode);
KVRET hpfsRelocateAllocSector(KVHANDLE handle, const HPFS_PARENT_REF& parent, uint32_t* sector,
                              uint8_t* allocSector);
// `parentIsRootFnode`: the dirblock is the root directory's top dirblock.
KVRET hpfsRelocateDirBlock(KVHANDLE handle, const HPFS_PARENT_REF& parent, uint32_t* sector,
                           uint8_t* dirblock, bool parentIsRootFnode);
// The data extents of one leaf node (an fnode's tree or a leaf allocation sector at
// `nodeSector`).  `*becameInternal` is set when the node was split into two leaves and the
// walk must descend into it again.
KVRET hpfsRelocateExtents(KVHANDLE handle, uint32_t nodeSector, uint8_t* node, bool nodeIsFnode,
                          bool* becameInternal);
// An fnode's single outside EA run.  `*examineAgain` is set when the run became a tree.
KVRET hpfsRelocateEaRun(KVHANDLE handle, uint32_t fnodeSector, uint8_t* fnode,
                        bool* examineAgain);
// One EA value stored outside (EA flags 0x01): `holder` is the EA data that holds the entry
// (the fnode, or a sector of the outside EA run) and `offset` the value pointer inside it.
// The entry's bytes before the pointer must be readable before `holder.buffer` when they lie
// in an earlier sector (the whole EA list in one buffer); such a value moves only whole.
KVRET hpfsRelocateEaValue(KVHANDLE handle, const HPFS_PARENT_REF& holder, bool holderIsFnode,
                          bool* examineAgain);

// The walk's writes while it relocates: a read sees the writes held so far; a write to a
// place the walk took since the last barrier goes out at once, any other is held until the
// next barrier of the group.  Without a hold both are the plain reads and writes.
KVRET hpfsRelocationRead(KVHANDLE handle, uint32_t sector, void* buffer, uint32_t count);
KVRET hpfsRelocationWrite(KVHANDLE handle, uint32_t sector, const void* buffer, uint32_t count);
// The walk's start and end: from the start, the steps' writes wait in groups between
// barriers (see hpfs_relocate.cpp); at the end, after a walk that succeeded (`walked` 0),
// what is held goes out, the old places are freed and the bitmaps written; after a failed
// one, what is held is dropped (the disk keeps the old places whole).  Returns `walked` or
// the first error of the writes.
void hpfsRelocationHold();
KVRET hpfsRelocationRelease(KVHANDLE handle, KVRET walked);

// Runs the check's walk in relocation mode over the ranges (first sector, count) with the
// given search limit (0: the volume's end), as the shrink will, without resizing anything.
KVRET hpfsRelocateForTest(KVPARTITION* partition, const uint32_t (*ranges)[2], uint32_t count,
                          uint32_t searchLimit);
