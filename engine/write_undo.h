// Taking a change of a volume back: what each write of the change overwrote, kept in the order
// of the writes and written back the other way round, a barrier after each, so that the disk
// passes back through the states the change went through.
//
// What a write overwrites is read through the volume's partition handle before the write is
// made.  A map of the volume's units as the change began (a bit per unit, set when the unit
// holds something the volume uses) spares the writes that land only on units that held
// nothing: what those hold means nothing to the volume.
//
// The first `memory` bytes of what is kept stay in memory; the later writes go to an unlinked
// temporary file (of `folder`, else $TMPDIR, else /tmp), each what it overwrote followed by
// where (so that the file is read back from its end), gathered into requests of up to 256 KiB,
// and so does the copy of the map when it is larger than a thirty-second of `memory`: what the
// log holds in memory follows neither the size of the change nor that of the volume.  When that
// file cannot be made or written, the rest stays in memory.
//
// The change's writes reach the log in one of two ways: its own write routine calls Save
// before each write, or Watch has every write through a handle of the partition (kvLogWrite,
// kvLogWriteFs) saved first.  A write whose sectors cannot be read is not to be made.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"

class WRITE_UNDO : private KV_WRITE_WATCH {
 public:
  static constexpr size_t kMemory = size_t{2} << 20;

  WRITE_UNDO(KVHANDLE handle, size_t memory = kMemory, const char* folder = nullptr);
  ~WRITE_UNDO() override;
  WRITE_UNDO(const WRITE_UNDO&) = delete;
  WRITE_UNDO& operator=(const WRITE_UNDO&) = delete;

  // The map of the volume as the change begins: `units` units of `unitSectors` sectors from
  // the partition's start, unit u used when bit u % 32 of words[u / 32] is set.  A unit past
  // `units` (or past the words) counts as used.  Before the first write.
  KVRET KeepMap(const uint32_t* words, uint32_t wordCount, uint32_t units, uint32_t unitSectors);
  // Keeps what [sector, sector + count) holds (partition-relative), unless every unit it
  // touches held nothing, or a write of this unordered stretch kept it already.
  KVRET Save(uint32_t sector, uint32_t count);
  // From here every write through a handle of the partition is saved before it is made (a
  // write that cannot be saved is not made), until Unwatch or a take-back.  One log watches a
  // partition at a time.
  void Watch();
  void Unwatch();

  // How many writes are kept.
  size_t Count() const;
  // With `on`, the writes from here to the next barrier may reach the disk in any order: a
  // sector written twice among them is kept once, as it was before the first, so that the
  // take-back makes them in one of the orders the disk could have made them in (until called
  // with `on` false, which the caller does before its barrier).
  void Unordered(bool on);
  // Forgets the writes kept after the first `count` (writes that never reached the disk).
  void ForgetAfter(size_t count);
  // Writes back what the writes kept after the first `count` overwrote, the last first and a
  // barrier after each, and forgets them; the earlier ones stay kept.  A write that fails as a
  // whole goes back one sector at a time; a sector that takes no write but holds what it held
  // (the change's own write of it failed) is back.  The first failure (the rest goes back all
  // the same).
  KVRET TakeBackAfter(size_t count);
  // Bytes of what the writes overwrote held in memory.
  size_t BytesInMemory() const;

 private:
  struct Log;
  KVRET BeforeWrite(uint32_t sector, uint32_t count) override;

  KVHANDLE handle_;
  Log* log_;
  KVPARTITION* watched_ = nullptr;
};
