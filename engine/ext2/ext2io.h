// The I/O manager through which libext2fs reaches an EXT2_VOLUME's partition: the library's
// blocks become sectors of the volume's partition handle (kvLogRead/kvLogWrite), so the
// engine's own I/O paths, limits and disk faults apply to the ext2 code too.
//
// The library opens a device by name.  The name of a served volume is its address printed
// "%08lX" (Ext2IoDeviceName); the volume is registered (Ext2IoAttachVolume) right before each
// ext2fs_open/ext2fs_initialize, and the manager's open answers EXT2_ET_BAD_DEVICE_NAME for
// any other name.  An open channel keeps its volume, so several volumes may stay open.
//
// Each channel caches one block.  A read with a negative count asks for that many bytes from
// the start of one block (more than a block is EXT2_ET_INVALID_ARGUMENT): the whole block is
// read into the cache.  A one-block read of the cached block is served from the cache, and a
// one-block read of another block reads it and caches it; longer reads go to the disk.
// Writes go to the disk at once (unless they are held, below); a one-block (or partial-block) write of the cached block
// updates the cache, and a write of several blocks forgets it.  A failed read zero-fills the
// caller's buffer and goes to the channel's read_error handler when one is set; the engine's
// code is returned as the library's error code otherwise (MapExt2Error passes it through).
//
// Writes can be held: while a channel holds them, a write shorter than 256 KiB stays in memory
// until the next flush (the library's barrier), the channel's close or the end of the holding,
// and then goes out with the others in increasing order, neighbouring sectors in one request;
// a later write of the same sectors replaces it, and reads see it.  So the writes between two
// barriers reach the disk in few large requests and each sector once (they may land in any
// order: a barrier is what orders writes).  Held writes that come to 4 MiB go out at once.
//
// Writes can be taken back: while a channel keeps an undo, the sectors its filter names are
// read before their first write and kept in memory, and a roll-back writes every kept sector
// as it was.  An operation that rewrites a file system in place keeps the sectors the old
// form uses, so that a failure can leave the old form exactly as it stood.
#pragma once
#include <cstddef>

class VOLUME_BASE;
struct struct_io_manager;
struct struct_io_channel;

// The buffer size that holds any device name with its NUL.
constexpr size_t EXT2_IO_NAME_SIZE = 24;

// The manager ("Kv I/O Manager") to hand to ext2fs_open and ext2fs_initialize.
struct_io_manager* Ext2IoManager();

// Whether the undo keeps the partition-relative `sector` before it is first written.
using Ext2UndoFilter = bool (*)(void* context, unsigned long long sector);
// Starts keeping (a channel keeps one undo; a second start replaces the first).  Library
// error codes, as a long: 0, or EXT2_ET_NO_MEMORY.
long Ext2IoStartUndo(struct_io_channel* channel, Ext2UndoFilter keep, void* context);
// Writes every kept sector back and ends the undo: 0, or the first write's error (every
// sector is still tried; one that takes no write but holds what was kept is back).
long Ext2IoRollBack(struct_io_channel* channel);
// Ends the undo and forgets what it kept.
void Ext2IoEndUndo(struct_io_channel* channel);
// Starts (`hold`) or ends holding writes; the end writes out what is held.  Library error
// codes, as a long: 0, EXT2_ET_NO_MEMORY, or the first write's error (every run is still
// tried).  A roll-back of the undo drops what is held.
long Ext2IoHoldWrites(struct_io_channel* channel, bool hold);
// A barrier between the writes made so far and every later one.  While writes are held, what
// is held goes out now and the disk is flushed right before the next write reaches it (at the
// latest at the end of the holding or the channel's close): work that reads and holds writes
// goes on meanwhile while the disk takes in what came before.  Otherwise the disk is flushed
// at once.  Library error codes, as a long.
long Ext2IoBarrier(struct_io_channel* channel);

// Makes `volume` the one the next open serves (null: none).
void Ext2IoAttachVolume(VOLUME_BASE* volume);
// Forgets the registration when it names `volume` (a volume that goes away).
void Ext2IoForgetVolume(const VOLUME_BASE* volume);

// The device name of a volume: its address, "%08lX".
void Ext2IoDeviceName(const VOLUME_BASE* volume, char* name, size_t size);
