// The move journal: how a move whose new place overlaps its old one survives a power loss.
//
// Such a move overwrites its own source as it goes.  Before it changes anything it writes a
// journal on the disk, keeps it up to date while the data moves, and clears it when the move
// is complete.  At the next engine start (kvLibOpen, for every disk) a journal that is found
// is acted on before anything else reads the disk's tables:
//   - the move had not yet overwritten its old place (phase PREPARED): the tables are put
//     back byte for byte as they were before the move; the partition is where it was;
//   - it had (phase CARRYING): the blocks not yet carried are carried, the file system's own
//     post-move step runs (its boot sector learns its new start), the entry takes its final
//     bounds and real type, and the journal is cleared;
//   - the data had arrived (phase SETTLING): the final tables are written from the journal.
// A journal whose checksum fails, or whose tables no longer read as the move left them (an
// entry moved by another tool since), is left alone and reported; nothing is written.  So is
// one whose other header slot does not read (it may hold the later header).  Every journal
// the gap holds is acted on, each on its own; and while one is there, no operation that keeps
// a journal begins on the disk (Place refuses it: ERR_MOVE_JOURNAL_PENDING), so that the start
// never has to tell two operations' journals apart by age.  A partition the start leaves of
// the marker type, for any reason (its journal damaged, unreadable or gone), is named in a
// report, and offers nothing that writes to it.  What was done is reported once
// (kvMoveResumeReport), for the program to tell the person.
//
// Where it lives: a run of MOVE_JOURNAL_AREA_SECTORS sectors of the gap in front of the
// disk's first partition (the first track, or on disks aligned to 1 MiB the first MiB), below
// sector MOVE_JOURNAL_SCAN_END and below every entry of the tables and every sector the move
// writes: the highest such run whose sectors each hold a single byte value (unused sectors;
// never the MBR, a boot loader or the preferences sector; never a sector that does not read).
// The sectors get their bytes back when the journal is cleared.  A disk without such a run
// moves without a journal, as before.
//
// The clear: first a header of phase RETIRED in the slot the next header would take (it
// counts from then on, and says the operation is over and how it ended), then the other slot
// and the rest of the area, then the retired header itself, with barriers between.  A power
// loss among these leaves the retired header, which the next start clears and reports, never
// a header whose images are gone.
//
// The area, by sector:
//   0, 1   two header slots (MOVE_JOURNAL_HEADER), written in turn: the one with the valid
//          checksum and the higher sequence number counts, so that a torn write of one leaves
//          the other;
//   2      the bad sectors of the new place (MOVE_JOURNAL_BAD_SECTORS), for the post-move step;
//   3..    images of the table sectors the move writes, in the header's table order: from
//          sector 3 what they held before the move (phase PREPARED), from sector
//          3 + MOVE_JOURNAL_TABLE_SLOTS what they are to hold at its end (phase SETTLING).
//          The two regions let the final images be written while the header still names the
//          first ones.
//
// A header is read back after each write; a slot that cannot be written (or read back) leaves
// the other slot to take every header from then on (MOVE_FLAG_ONE_SLOT says so), and a header
// that neither slot takes stops the operation before it writes anything the header would have
// to cover.
//
// A volume rewritten in place (kind MOVE_KIND_VOLUME: a resize, a conversion, a change of
// cluster size) keeps the same journal as its step record.  While it works on the old volume
// (phase PREPARED: relocating data, growing the entry) the header lets the next start put the
// tables back and have the file system make good what its relocation left half done; the old
// volume comes back.  The writes that commit the new layout (the marker type, the structures,
// the final bounds and type) are then captured, not made: each goes to scratch sectors that
// neither the old nor the new volume uses, in order, and the list of them (MOVE_JOURNAL_EXTENT,
// in scratch too, named by the sector after the header slots: MOVE_JOURNAL_REDO) with them.
// Once all of that is on stable storage the header says REDO and the writes are made where
// they belong; a power loss among them leaves the next start to make them all again from the
// scratch sectors (phase REDO), and the new volume comes.  What the writes overwrite is kept
// in scratch too, where there is room for it (the list names it): when the writes cannot all
// be made (a sector that does not take a write, a scratch sector that does not read), what
// they overwrote is put back and the header says PREPARED again (UndoRedo, in the step itself
// or at the next start), and the old volume comes back; never half of each.  A header of phase
// REDO whose list sector holds its byte again, over tables that hold their final state, is
// one whose clear took the area before the header (as clears once did): its writes were all
// made, and it is cleared.
//
// Table edits are staged: while a staging is open, the disk library hands every write of the
// disk to the journal (KV_WRITE_CAPTURE) and nothing reaches the disk.  Commit writes the
// journal first and then the staged writes, in the order they were made; so the tables pass
// through exactly the states they always did, and the journal knows every one of them (a
// checksum of each image), which is how a restart tells "the move left them so" from "another
// tool changed them".
//
// The data: blocks are carried so that redoing any of them is harmless.  While the move is
// past its point of no return, the header says how far the data has arrived (`edge`: moving
// down, every sector below it; moving up, every sector at or above it), and it is brought up
// to date, in one header write between two barriers, only before a write could land on a
// source sector at or beyond the edge it names (a write more than `shift` sectors past it):
// the sectors from the edge on still hold what they held when the move began, and a power
// loss loses at most `shift` sectors of work.  So a move asks about two barriers per `shift`
// sectors carried, however large it is, and the data between them goes out unflushed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"
#include "engine/move_resume.h"

class BAD_SECT_LIST;

// "The journal of an interrupted move is damaged; nothing was changed"
constexpr KVRET ERR_MOVE_JOURNAL_DAMAGED = 128;
// "The partition table has changed since a move was interrupted there; the move was not
// finished and nothing was changed"
constexpr KVRET ERR_MOVE_JOURNAL_MISMATCH = 129;
// "A sector of the journal of an interrupted operation cannot be read; nothing was changed"
constexpr KVRET ERR_MOVE_JOURNAL_UNREADABLE = 130;
// The scratch sectors a volume's step was given do not hold all its writes.
// "The free space of the volume cannot hold the writes of the operation while they wait to be
// made"
constexpr KVRET ERR_MOVE_JOURNAL_NO_ROOM = 131;
// "The disk still holds the journal of an interrupted operation that the start could not
// finish or undo; no other operation that keeps a journal can begin there until it is
// resolved. Nothing was changed"
constexpr KVRET ERR_MOVE_JOURNAL_PENDING = 132;

constexpr uint32_t MOVE_JOURNAL_TABLE_SLOTS = 12;           // table images at most
constexpr uint32_t MOVE_JOURNAL_STEP_SLOTS = 34;            // intermediate table states at most
constexpr uint32_t MOVE_JOURNAL_AREA_SECTORS = 3 + 2 * MOVE_JOURNAL_TABLE_SLOTS;
constexpr uint32_t MOVE_JOURNAL_SCAN_END = 2048;             // the area lies below this sector
constexpr uint32_t MOVE_JOURNAL_VERSION = 1;
constexpr char MOVE_JOURNAL_MAGIC[8] = {'K', 'V', 'M', 'O', 'V', 'J', 'N', 'L'};

// Phases.
constexpr uint8_t MOVE_PHASE_PREPARED = 1;   // tables being changed; the old place is whole
constexpr uint8_t MOVE_PHASE_CARRYING = 2;   // past the point of no return; tables as staged
constexpr uint8_t MOVE_PHASE_SETTLING = 3;   // the data has arrived; final tables in the images
constexpr uint8_t MOVE_PHASE_REDO = 4;       // volume: every write of the step in the redo list
constexpr uint8_t MOVE_PHASE_RETIRED = 5;    // over (retiredFrom: the phase it ended in); clearing

// Kinds.
constexpr uint8_t MOVE_KIND_PRIMARY = 1;
constexpr uint8_t MOVE_KIND_LOGICAL = 2;
constexpr uint8_t MOVE_KIND_EXTENDED = 3;   // tables only
constexpr uint8_t MOVE_KIND_VOLUME = 4;     // a volume rewritten in place (source: its start)

// Flags.
constexpr uint8_t MOVE_FLAG_WHOLE = 0x01;         // not a file system the engine knows: carried whole
constexpr uint8_t MOVE_FLAG_REPAIR_FIRST = 0x02;  // logical: the chain's first EPBR is mended at the end
constexpr uint8_t MOVE_FLAG_BAD_KNOWN = 0x04;     // the bad-sector sector holds the new place's list
constexpr uint8_t MOVE_FLAG_DOWN = 0x08;          // the new place starts before the old one
constexpr uint8_t MOVE_FLAG_ONE_SLOT = 0x10;      // the other header slot cannot be written

#pragma pack(push, 1)
struct MOVE_JOURNAL_TABLE {
  uint8_t sector[4];
  uint8_t beforeCrc[4];   // of the sector before the staged edits
  uint8_t afterCrc[4];    // after them
};
struct MOVE_JOURNAL_STEP {
  uint8_t sector[4];
  uint8_t crc[4];         // a state the sector passes through on the way
};
// One header slot.  Little-endian; the checksum is the CRC-32 of the 512 bytes with the
// checksum field zero.
struct MOVE_JOURNAL_HEADER {
  /*000*/ char magic[8];              // MOVE_JOURNAL_MAGIC
  /*008*/ uint8_t version[4];
  /*00C*/ uint8_t sequence[4];        // the higher counts
  /*010*/ uint8_t checksum[4];
  /*014*/ uint8_t areaFirst[4];       // the first sector of the area
  /*018*/ uint8_t phase;
  /*019*/ uint8_t kind;
  /*01A*/ uint8_t flags;
  /*01B*/ uint8_t tableCount;
  /*01C*/ uint8_t source[4];          // where the data was
  /*020*/ uint8_t destination[4];     // where it goes
  /*024*/ uint8_t length[4];          // sectors
  /*028*/ uint8_t edge[4];            // how far the data has arrived (see above)
  /*02C*/ uint8_t spanFirst[4];       // the marked entry while the data moves
  /*030*/ uint8_t spanCount[4];
  /*034*/ uint8_t savedType;          // the partition's real type before the move
  /*035*/ uint8_t savedClass;
  /*036*/ uint8_t finalType;          // the type it ends with
  /*037*/ uint8_t stepCount;
  /*038*/ uint8_t fill[MOVE_JOURNAL_AREA_SECTORS];   // each area sector's byte before the move
  /*053*/ uint8_t retiredFrom;   // phase RETIRED: the phase the operation ended in
  /*054*/ uint8_t reserved[8];
  /*05C*/ MOVE_JOURNAL_TABLE tables[MOVE_JOURNAL_TABLE_SLOTS];
  /*0EC*/ MOVE_JOURNAL_STEP steps[MOVE_JOURNAL_STEP_SLOTS];
  /*1FC*/ uint8_t unused[4];
};
// The sector after the two slots: the bad sectors (absolute) of the new place.
constexpr uint32_t MOVE_JOURNAL_BAD_SLOTS = 126;
struct MOVE_JOURNAL_BAD_SECTORS {
  uint8_t count[4];
  uint8_t checksum[4];    // CRC-32 of the sector with this field zero
  uint8_t sectors[MOVE_JOURNAL_BAD_SLOTS][4];
};
// The sector after the two slots of a volume's step in phase REDO: where the list of its
// writes lies.  The list: `count` extents, MOVE_JOURNAL_EXTENTS_PER_SECTOR to a sector, from
// `listFirst` on; `listCrc` the CRC-32 of its `listSectors` sectors.  With `undoKept`, a
// second list of the same form names where what the writes overwrite lies (`from`: a copy of
// the sectors `target` held before the step), and the tables and states phase PREPARED named
// are kept for the return to it.
struct MOVE_JOURNAL_REDO {
  /*000*/ uint8_t count[4];
  /*004*/ uint8_t checksum[4];   // CRC-32 of the sector with this field zero
  /*008*/ uint8_t listFirst[4];
  /*00C*/ uint8_t listSectors[4];
  /*010*/ uint8_t listCrc[4];
  /*014*/ uint8_t undoKept;
  /*015*/ uint8_t preparedTableCount;
  /*016*/ uint8_t preparedStepCount;
  /*017*/ uint8_t reserved0;
  /*018*/ uint8_t undoCount[4];
  /*01C*/ uint8_t undoFirst[4];
  /*020*/ uint8_t undoSectors[4];
  /*024*/ uint8_t undoCrc[4];
  /*028*/ MOVE_JOURNAL_TABLE preparedTables[MOVE_JOURNAL_TABLE_SLOTS];
  /*0B8*/ MOVE_JOURNAL_STEP preparedSteps[MOVE_JOURNAL_STEP_SLOTS];
  /*1C8*/ uint8_t reserved[56];
};
// One write of the list: `count` sectors for `target` (absolute) lie from `from` on; `crc` is
// the CRC-32 of the CRC-32s of its sectors.  A table sector (outside the volume) is flagged:
// between a table write and a write of the volume there is a barrier.  A write the step made
// after a barrier is flagged too, and made after one again.
constexpr uint32_t MOVE_JOURNAL_EXTENT_TABLE = 0x80000000u;     // in `count`
constexpr uint32_t MOVE_JOURNAL_EXTENT_BARRIER = 0x40000000u;   // in `count`
struct MOVE_JOURNAL_EXTENT {
  uint8_t target[4];
  uint8_t from[4];
  uint8_t count[4];
  uint8_t crc[4];
};
constexpr uint32_t MOVE_JOURNAL_EXTENTS_PER_SECTOR = 512 / sizeof(MOVE_JOURNAL_EXTENT);
#pragma pack(pop)
static_assert(sizeof(MOVE_JOURNAL_HEADER) == 512);
static_assert(sizeof(MOVE_JOURNAL_REDO) == 512);
static_assert(offsetof(MOVE_JOURNAL_REDO, preparedSteps) == 0xB8);
static_assert(offsetof(MOVE_JOURNAL_HEADER, tables) == 0x5C);
static_assert(offsetof(MOVE_JOURNAL_HEADER, steps) == 0xEC);
static_assert(sizeof(MOVE_JOURNAL_BAD_SECTORS) == 512);

// CRC-32 (the polynomial of zip and Ethernet).
uint32_t kvCrc32(const uint8_t* data, size_t bytes, uint32_t crc = 0);

// What a move tells its journal about itself.
struct MOVE_PLAN {
  uint8_t kind;
  uint8_t flags;
  uint32_t source, destination, length;
  uint8_t savedType, savedClass, finalType;
};

// One move's journal on one disk.
class MOVE_JOURNAL : private KV_WRITE_CAPTURE {
 public:
  explicit MOVE_JOURNAL(KVDISK* disk) : disk_(disk) {}
  ~MOVE_JOURNAL() override;
  MOVE_JOURNAL(const MOVE_JOURNAL&) = delete;
  MOVE_JOURNAL& operator=(const MOVE_JOURNAL&) = delete;

  // Chooses the area below `lowest` (the lowest sector the move writes).  False, with the
  // reason logged, when the disk has no room for one: the move then goes without; or when the
  // disk holds a journal already (Refusal() then says so): the operation must not begin.
  bool Place(const MOVE_PLAN& plan, uint32_t lowest);
  // Why the last Place chose no area although the disk may have room: ERR_MOVE_JOURNAL_PENDING
  // when the gap holds another journal (KV_OK otherwise).
  KVRET Refusal() const { return refusal_; }
  // Placed and not cleared: the journal is (or is about to be) on the disk.
  bool Active() const { return placed_; }
  KVDISK* Disk() const { return disk_; }
  uint8_t Phase() const { return phase_; }
  const MOVE_PLAN& Plan() const { return plan_; }

  // Opens a staging: until Commit or Drop, the disk's writes go to the journal.
  void Stage();
  // Closes the staging without writing anything of it.
  void Drop();
  // Closes the staging and makes it real: the journal in `phase` (PREPARED: the images hold
  // what the staged sectors held before; SETTLING: what they are to hold), then the staged
  // writes in their order.  A later staging in phase PREPARED adds its sectors to those the
  // journal holds, each keeping what it held first.  A staging too large for the journal is written without it (the
  // journal stays as it was; logged).  On a failed write the sectors written are put back
  // where that can be done.
  KVRET Commit(uint8_t phase);

  // The marked entry while the data moves.
  void SetSpan(uint32_t first, uint32_t count);
  // The point of no return: the journal says CARRYING, with the data arrived up to `edge`,
  // and the new place's bad sectors (absolute; null: not known).
  KVRET PassPoint(uint32_t edge, const BAD_SECT_LIST* bad);
  // Before a write of the sectors [first, end) of the area (offsets from its start), with
  // the data arrived up to `edge`: brings the header up to date when the write could land
  // on a source sector the header does not yet count as carried.
  KVRET BeforeWrite(uint32_t first, uint32_t end, uint32_t edge);
  // The edge the header names.
  uint32_t Edge() const { return edge_; }

  // A volume's step: the header goes to the disk at once (phase PREPARED, no tables yet), so
  // that the next start knows the volume may be half relocated.  A disk error when no slot
  // takes it: the step must not begin.
  KVRET Begin();
  // Place and Begin for a volume's step on `partition` (kind MOVE_KIND_VOLUME, its start, size
  // and type as they are), marked over `span` sectors from its start: the most it has while
  // the step works.  `fsClass` is the file system the step rewrites, whose row makes good at
  // the next start what an interruption left (savedClass).  A disk without room for a
  // journal: the step goes without one (logged; Active() is false).  A disk that holds a
  // journal already: ERR_MOVE_JOURNAL_PENDING, nothing written.
  KVRET BeginVolume(const KVPARTITION& partition, uint32_t span, uint8_t fsClass);
  // Table edits of a volume's step while its old volume stands (the marker type, a grown
  // entry): staged and committed in phase PREPARED, so that the next start puts back what
  // they overwrote; without a journal they are made at once.  A failure writes nothing of them.
  template <class Edits>
  KVRET CommitTables(Edits edits) {
    if (!Active()) return edits();
    Stage();
    KVRET ret = edits();
    if (ret != KV_OK) {
      Drop();
      return ret;
    }
    return Commit(MOVE_PHASE_PREPARED);
  }
  // A volume's step commits its new layout: from here until EndRedo or DropRedo every write
  // of the disk goes to the scratch sectors instead (absolute runs [first, end), free in both
  // the old and the new volume), and reads see it.  Writes outside [volumeFirst, volumeEnd)
  // are table writes.
  struct ScratchRun {
    uint32_t first, end;
  };
  void BeginRedo(std::vector<ScratchRun> scratch, uint32_t volumeFirst, uint32_t volumeEnd);
  // Ends the capture and makes it real: the list, a copy of what the writes overwrite (where
  // the scratch has room for it), the header in phase REDO, every write where it belongs (a
  // barrier between table writes and the volume's), then the journal goes.  When the capture
  // failed (ERR_MOVE_JOURNAL_NO_ROOM: the scratch ran out; a read or write of the scratch)
  // nothing of it is written where it belongs and its error is returned.  When a write where
  // it belongs fails, its error is returned in phase REDO (UndoRedo takes the writes back).
  KVRET EndRedo();
  // Whether EndRedo made every captured write where it belongs (its failure, if any, came
  // after: the journal could not be cleared).
  bool RedoWritten() const { return redoWritten_; }
  // After EndRedo made the captured writes in part and the step has put back what they
  // overwrote: the header says PREPARED again, with the tables it named before, so that the
  // next start gives the old volume back rather than making those writes again.
  KVRET ReturnToPrepared();
  // In phase REDO, its writes made in part (by EndRedo, or by Redo at a start): every sector
  // they may have overwritten gets back what it held before the step, from the copy in
  // scratch (the volume's first, then the tables', each left where it holds that already),
  // then ReturnToPrepared.  ERR_MOVE_JOURNAL_NO_ROOM when no copy was kept, a disk error or
  // ERR_MOVE_JOURNAL_DAMAGED when it cannot be read: the header still names the writes.
  KVRET UndoRedo();
  // Ends the capture without writing anything of it.
  void DropRedo();
  // The move did not pass its point of no return: the tables go back to what they held
  // before it (the images of phase PREPARED), then the journal is cleared.
  KVRET RollBack();
  // The tables go back as for RollBack, the journal stays (a volume's step clears it once its
  // file system has made the old volume good).
  KVRET PutTablesBack();
  // The journal leaves the disk: a retired header first (see above), then the other slot and
  // the rest of the area, then the retired header, each sector getting its byte back (one that
  // holds it already is not written).  A failure after the retired header is on the disk
  // leaves it there (Active() stays true; a second Clear goes on from there).
  KVRET Clear();

  // At engine start: every journal in the gap before the disk's first partition, read sector
  // by sector where the gap does not read at once, loaded into `found` (the highest area
  // first).  0 when all of them were read; ERR_MOVE_JOURNAL_DAMAGED when a header is there
  // that no journal's checksum holds; ERR_MOVE_JOURNAL_UNREADABLE when a sector that may hold
  // the header that counts does not read (`*unreadable` names it).  A journal that can be
  // read is loaded whatever else the gap holds.
  static KVRET LoadAll(KVDISK* disk, std::vector<std::unique_ptr<MOVE_JOURNAL>>* found,
                       uint32_t* unreadable);
  // A loaded journal of phase RETIRED: the phase its operation ended in.
  uint8_t RetiredFrom() const { return retiredFrom_; }
  // Whether every table sector of the header holds a state the move gives it in its phase
  // (a sector of the old tables that lies where the data goes is not asked: it holds data).
  bool TablesMatch();
  // Whether every table sector holds what the staged edits give it.
  bool TablesWritten();
  // The bad sectors the journal keeps (absolute); false when it keeps none.
  bool BadSectors(BAD_SECT_LIST* into);
  // Writes the images of phase SETTLING where the tables do not hold them yet; in phase
  // REDO, every write of the list where it belongs.
  KVRET Redo();
  uint32_t SpanFirst() const { return spanFirst_; }
  uint32_t SpanCount() const { return spanCount_; }

 private:
  struct Staged {
    uint32_t sector;
    std::vector<uint8_t> bytes;
  };
  struct Table {
    uint32_t sector;
    uint32_t beforeCrc, afterCrc;
    std::vector<uint8_t> image;   // the slot's contents
  };

  KVRET Write(uint32_t sector, const uint8_t* data, uint32_t count) override;
  void Overlay(uint32_t sector, uint8_t* data, uint32_t count) const override;
  void Barrier() override;

  // One captured sector of a volume's step.
  struct RedoSector {
    uint32_t target;
    uint32_t from;
    uint32_t crc;
    bool table;
    bool barrier;   // the step asked for a barrier before it
  };

  KVRET WriteHeader();
  KVRET Retire();
  KVRET WriteHeaderTo(uint32_t slot, const MOVE_JOURNAL_HEADER& h, bool* barrierFailed);
  KVRET WriteSector(uint32_t areaOffset, const uint8_t* bytes);
  // The disk itself while a capture is installed.
  KVRET RawRead(uint32_t sector, uint8_t* data, uint32_t count) const;
  KVRET RawWrite(uint32_t sector, const uint8_t* data, uint32_t count) const;
  KVRET CaptureRedo(uint32_t sector, const uint8_t* data, uint32_t count);
  bool InScratch(uint32_t sector) const;
  bool NextScratch(uint32_t* sector);
  KVRET WriteRedoList();
  KVRET WriteUndoImages(std::vector<MOVE_JOURNAL_EXTENT>* extents);
  KVRET WriteExtentList(const std::vector<MOVE_JOURNAL_EXTENT>& extents, uint32_t* first,
                        uint32_t* sectors, uint32_t* crc);
  KVRET ReadRedoSector(MOVE_JOURNAL_REDO* redo) const;
  KVRET ReadExtentList(uint32_t first, uint32_t sectors, uint32_t count, uint32_t crc,
                       std::vector<MOVE_JOURNAL_EXTENT>* extents) const;
  bool RedoSectorCleared() const;
  KVRET ReplayRedoList();
  void MergeTables(std::vector<Table> tables, std::vector<MOVE_JOURNAL_STEP> steps);
  void FillHeader(MOVE_JOURNAL_HEADER* h) const;
  bool ReadHeader(const MOVE_JOURNAL_HEADER& h);
  KVRET Replay(const std::vector<Staged>& writes);
  KVRET WriteImages(bool restore);

  KVDISK* disk_;
  MOVE_PLAN plan_{};
  bool placed_ = false;
  bool written_ = false;            // a header is on the disk
  uint32_t areaFirst_ = 0;
  uint8_t fill_[MOVE_JOURNAL_AREA_SECTORS] = {};
  uint32_t sequence_ = 0;
  uint32_t slot_ = 0;               // the slot the next header goes to
  uint32_t lastSlot_ = 0;           // the slot the last header went to
  KVRET refusal_ = KV_OK;           // Place: why no area was chosen
  bool retired_ = false;            // a retired header is on the disk
  uint8_t retiredFrom_ = 0;
  uint8_t phase_ = 0;
  uint32_t edge_ = 0;
  uint32_t spanFirst_ = 0, spanCount_ = 0;
  std::vector<Table> tables_;
  std::vector<MOVE_JOURNAL_STEP> steps_;
  bool staging_ = false;
  std::vector<Staged> staged_;
  KV_WRITE_CAPTURE* previousCapture_ = nullptr;
  bool badKnown_ = false;
  bool oneSlot_ = false;            // the other slot cannot be written
  KVRET stuck_ = KV_OK;             // past the point, a header could not be brought up to date
  // A volume's step while its writes are captured.
  bool redo_ = false;
  uint32_t volumeFirst_ = 0, volumeEnd_ = 0;
  std::vector<ScratchRun> scratch_;
  size_t scratchRun_ = 0;
  uint32_t scratchNext_ = 0;
  std::vector<RedoSector> redoSectors_;
  std::unordered_map<uint32_t, size_t> latest_;   // target -> its last version's index
  mutable KVRET redoError_ = KV_OK;
  bool barrierDue_ = false;   // a barrier since the last captured sector
  size_t windowStart_ = 0;    // the first captured sector since the last barrier
  bool redoWritten_ = false;
  // The tables phase PREPARED named, while phase REDO names others.
  std::vector<Table> preparedTables_;
  std::vector<MOVE_JOURNAL_STEP> preparedSteps_;
};

// The engine start's part (kvMoveJournalBeforeTables and the reports): engine/move_resume.h.
