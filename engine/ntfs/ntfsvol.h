// The NTFS engine's volume, file records, attributes and run lists.
//
// NTFS_VOLUME is one loaded NTFS volume: its boot sector, the volume and file-record bitmaps,
// a 16-cluster write-through cache, the table of open file records and the reserved regions
// that allocation keeps out of.  NTFS_FRS is one file record segment held open through the
// volume's table (8 slots, one shared object per record number).  NTFS_ATTRIBUTE is one
// attribute of an open record, with its run list decoded over every segment; NTFS_RUNLIST is a
// free-standing list of runs used to find clusters claimed twice.
//
// Nothing is journalled: records are written whole, clusters reach the disk at once and the
// bitmaps are written when their owner asks.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "engine/ntfs/ntfs_ondisk.h"
#include "engine/state_map.h"
#include "engine/volume.h"

class NTFS_FRS;
class NTFS_ATTRIBUTE;
struct NTFS_DISK_SPANS;
class NTFS_CROSSLINK_ERROR;
class KVERRFIX;
class WRITE_UNDO;
struct NTFS_OPEN_FILE;

// One run: `length` clusters from `lcn` (or a reserved LCN).
struct NTFS_RUN {
  NTFS_RUN* next;
  NTFS_RUN* prev;
  uint32_t lcn;
  uint32_t length;
};

// Frees a chain of runs.
void NtfsFreeRuns(NTFS_RUN* head);
// Decodes the next mapping pair at `*pos` (before `end`): `*lcn` is the running LCN (0
// before the first pair); `*runLcn` gets the run's LCN or a reserved one, `*length` its
// clusters, `*deltaBytes` its delta byte count.  `*done` is set at the terminating 0 byte.
// ERR_NTFS_LIST_TOO_LONG when a pair runs past `end`, ERR_NTFS_CLUSTER_TOO_LARGE for an LCN
// beyond 32 bits, ERR_NTFS_BAD_POSITION for a length that is not positive.
KVRET NtfsNextPair(const uint8_t** pos, const uint8_t* end, int64_t* lcn, uint32_t* runLcn,
                   uint32_t* length, uint32_t* deltaBytes, bool* done);
// The signed little-endian number of `bytes` bytes (0 for 0 or more than 8 bytes).
int64_t NtfsPairNumber(const uint8_t* p, uint32_t bytes);
// Encodes one pair into `out` (room bytes); the bytes written, 0 when it does not fit.
// `*previous` is the LCN the delta counts from and advances over every run but sparse ones.
uint32_t NtfsEncodePair(uint32_t lcn, uint32_t length, int64_t* previous, uint8_t* out,
                        uint32_t room);

// How NTFS_ATTRIBUTE::InsertRun links a node.
enum : uint32_t {
  RUN_NEW_LIST = 1, RUN_BEFORE = 2, RUN_AFTER = 3, RUN_APPEND = 4, RUN_BEFORE_LAST = 5
};

class NTFS_RUNLIST {
 public:
  NTFS_RUNLIST() = default;
  ~NTFS_RUNLIST() { Clear(); }
  NTFS_RUNLIST(const NTFS_RUNLIST&) = delete;
  NTFS_RUNLIST& operator=(const NTFS_RUNLIST&) = delete;

  KVRET InitFrom(const NTFS_RUN* nodes);
  KVRET Append(const NTFS_RUN* nodes, uint32_t how);
  void Clear();
  void Sort();
  static int CompareRuns(const NTFS_RUN* a, const NTFS_RUN* b);
  // The clusters both lists hold; null when there are none (or out of memory).  The caller
  // deletes the result.
  NTFS_RUNLIST* Intersect(NTFS_RUNLIST* other);
  NTFS_RUN* Head() const { return head_; }

 private:
  void FixTail();
  NTFS_RUN* head_ = nullptr;
  NTFS_RUN* second_ = nullptr;
  NTFS_RUN* tail_ = nullptr;
};

// NTFS_ATTRIBUTE flags.
constexpr uint32_t NA_OPEN = 0x001;
constexpr uint32_t NA_NON_RESIDENT = 0x002;
constexpr uint32_t NA_OWN_SEGMENT = 0x004;
constexpr uint32_t NA_OWN_EXTENSION = 0x008;
constexpr uint32_t NA_MODIFIED = 0x100;
constexpr uint32_t NA_RUNS_CHANGED = 0x200;
constexpr uint32_t NA_ENCODING = 0x400;      // EncodeRuns is at work

// Open modes of NTFS_FRS::GetAttribute: bit 0 non-resident; 3 either.
constexpr uint32_t NA_MODE_RESIDENT = 0;
constexpr uint32_t NA_MODE_NON_RESIDENT = 1;
constexpr uint32_t NA_MODE_EITHER = 3;
constexpr uint32_t NA_ANY_INSTANCE = 0xFFFFFFFF;

class NTFS_ATTRIBUTE {
 public:
  NTFS_ATTRIBUTE() = default;
  ~NTFS_ATTRIBUTE();
  NTFS_ATTRIBUTE(const NTFS_ATTRIBUTE&) = delete;
  NTFS_ATTRIBUTE& operator=(const NTFS_ATTRIBUTE&) = delete;

  KVRET Open(NTFS_FRS* record, uint32_t mode, uint32_t type, uint32_t nameLength,
             const char16_t* name, uint32_t instance, uint32_t create);
  KVRET Close();

  uint64_t GetDataSize() const;
  uint64_t GetAllocatedSize() const;
  uint64_t GetInitializedSize() const;
  KVRET SetSizes(uint64_t data, uint64_t allocated, uint64_t initialized, bool force,
                 bool updateEntry);
  uint8_t* GetResidentValue(uint32_t* length);
  KVRET SetResidentValue(uint32_t oldLength, uint32_t newLength, const uint8_t* bytes);
  KVRET Read(uint64_t offset, void* buffer, uint32_t count);
  // As Read, past the volume's cluster cache (which writes through, so the disk holds the
  // same): clusters that follow each other on the disk come in one disk read.  For whole
  // sectors of a non-resident attribute; anything else goes to Read.
  // With `spans`, the disk sectors read are noted there (see NTFS_DISK_SPANS).
  KVRET ReadSpan(uint64_t offset, void* buffer, uint32_t count, NTFS_DISK_SPANS* spans = nullptr);
  KVRET Write(uint64_t offset, const void* bytes, uint32_t count);
  KVRET LocateByte(uint64_t offset, uint32_t* lcn, uint32_t* offsetInCluster);
  KVRET ReadIndexBlock(uint32_t vcn, uint32_t size, uint8_t* buffer);
  KVRET WriteIndexBlock(uint32_t size, uint64_t offset, uint8_t* buffer);
  uint64_t IndexVcnToOffset(uint32_t vcn) const;
  KVRET ReadRestartPage(uint32_t page, uint8_t* buffer);

  KVRET MapVcn(uint32_t vcn, uint32_t* lcn, uint32_t* clustersToEnd, uint32_t* runLength,
               const uint8_t** pair, uint32_t* deltaBytes);
  KVRET LookupVcn(uint32_t vcn, uint32_t* lcn, uint32_t* clustersLeft, uint32_t* runLcn,
                  uint32_t* runLength, NTFS_RUN** node);
  KVRET FindRunContaining(uint32_t lcn, uint32_t* clustersToEnd, uint32_t* runLcn,
                          uint32_t* runLength, NTFS_RUN** node);

  KVRET AppendRun(uint32_t lcn, uint32_t count);
  KVRET Extend(uint32_t count);
  KVRET Truncate(uint32_t vcn);
  // The pieces found are returned as a run chain (`*found`, the caller frees it), unmarked.
  KVRET FindClusters(uint32_t count, NTFS_RUN* near, bool contiguous, NTFS_RUN** found);
  KVRET CopyClusters(uint32_t from, uint32_t to, uint32_t count);
  KVRET RelocateRun(NTFS_RUN* node, uint32_t offset);
  KVRET EncodeRuns();
  KVRET InsertRun(NTFS_RUN** list, NTFS_RUN* node, uint32_t lcn, uint32_t length,
                  uint32_t how, NTFS_RUN** made = nullptr);

  void MarkModified();
  void MarkRunsChanged();

  // Total clusters of the run list.
  uint32_t RunClusters() const;
  NTFS_RUN* Runs() const { return runs_; }
  uint32_t Type() const;
  uint32_t Flags() const { return flags_; }
  uint32_t Instance() const;
  bool Matches(uint32_t type, uint32_t nameLength, const char16_t* name,
               uint32_t instance) const;
  // The first segment's attribute record and the buffer holding it.
  uint8_t* Record() const;
  NTFS_FRS* Frs() const { return frs_; }
  void Shift(const uint8_t* buffer, uint32_t position, int32_t delta);

  uint32_t tag_ = 0;
  uint32_t refs_ = 0;

 private:
  friend class NTFS_FRS;
  uint8_t* SegmentBuffer() const;
  KVRET LoadExtensionRecord(const uint8_t* entry, uint8_t** buffer, uint32_t* number,
                            uint32_t* offset);
  KVRET DecodeRuns();
  KVRET DecodeSegment(const uint8_t* buffer, uint32_t offset, uint32_t* vcn);
  KVRET CheckPlainData() const;
  template <class Step>
  KVRET WalkClusters(uint64_t offset, uint32_t count, Step step);
  void FreeRuns();
  void SetBitmapRange(uint32_t lcn, uint32_t count, bool used);
  KVRET ResizeRecordIn(uint8_t* buffer, uint32_t offset, uint32_t newLength);
  KVRET EncodeInBase(uint32_t* fitted);
  KVRET WriteSegments(NTFS_RUN* from, uint32_t vcn);
  KVRET MoveToExtension(uint32_t vcn);
  // Removes this attribute's later segments that start at or after `fromVcn` and, with
  // `keep`, every one that is not among its segments (record number and lowest VCN: the ones
  // just written): a segment whose runs an earlier one took over must not stay.
  KVRET RemoveListEntries(uint32_t fromVcn,
                          const std::vector<std::array<uint32_t, 2>>* keep = nullptr);
  uint32_t EncodedSize(NTFS_RUN* from, uint32_t room, uint32_t* runs) const;

  NTFS_FRS* frs_ = nullptr;
  uint8_t* segment_ = nullptr;       // owned copy of the extension record holding the attribute
  uint8_t* extension_ = nullptr;     // owned buffer for a further extension record
  uint32_t offset_ = 0;              // of the attribute record in the base or segment buffer
  uint32_t segmentNumber_ = 0;
  uint32_t extensionNumber_ = 0;
  uint32_t currentNumber_ = 0;
  uint32_t flags_ = 0;
  NTFS_RUN* runs_ = nullptr;
};

// NTFS_FRS flags.
constexpr uint32_t NF_BUFFER = 0x01;
constexpr uint32_t NF_LOADED = 0x02;
constexpr uint32_t NF_IN_USE = 0x04;
constexpr uint32_t NF_CHANGED = 0x08;
constexpr uint32_t NF_EXTENSION = 0x10;
constexpr uint32_t NF_LIST = 0x20;
constexpr uint32_t NF_LIST_OWNED = 0x40;

// NTFS_FRS::Open modes.
constexpr uint32_t FRS_MODE_NEW = 1;
constexpr uint32_t FRS_MODE_SYSTEM = 2;
constexpr uint32_t FRS_MODE_READ = 3;
constexpr uint32_t FRS_MODE_READ_IN_USE = 4;
constexpr uint32_t FRS_MODE_EXTENSION_OK = 0x100;
constexpr uint32_t NTFS_ATTRIBUTE_SLOTS = 8;

class NTFS_VOLUME;

class NTFS_FRS {
 public:
  NTFS_FRS() = default;
  ~NTFS_FRS();
  NTFS_FRS(const NTFS_FRS&) = delete;
  NTFS_FRS& operator=(const NTFS_FRS&) = delete;

  KVRET Open(NTFS_VOLUME* volume, uint32_t number, uint32_t mode);
  KVRET Close();
  KVRET Write();
  // Attribute walks: `*attribute` is the offset of an attribute record in the buffer.
  KVRET FirstAttribute(uint32_t* attribute);
  KVRET NextAttribute(uint32_t* attribute);
  KVRET NthAttribute(uint32_t n, uint32_t* attribute);
  KVRET FirstListEntry(uint32_t* entry);
  KVRET NextListEntry(uint32_t* entry);
  KVRET NthListEntry(uint32_t n, uint32_t* entry);
  KVRET FindListEntry(uint32_t type, uint32_t nameLength, const char16_t* name,
                      uint32_t instance, uint32_t vcn, uint32_t* entry);
  static KVRET FindAttributeForEntry(const uint8_t* buffer, const uint8_t* entry,
                                     uint32_t* attribute);
  KVRET GetAttribute(uint32_t mode, uint32_t type, uint32_t nameLength, const char16_t* name,
                     uint32_t instance, uint32_t create, NTFS_ATTRIBUTE** attribute);
  KVRET GetAttributeForRecord(const uint8_t* record, NTFS_ATTRIBUTE** attribute);
  KVRET GetAttributeForEntry(const uint8_t* entry, NTFS_ATTRIBUTE** attribute);
  // Opens the next attribute of `type` (0: of any type) of this base record, as it begins (its
  // part at VCN 0): those in the record's own buffer first, then, through its attribute list,
  // those that lie in extension records.  `*position` starts at 0 and moves on with each call;
  // after the last one the result is ERR_NTFS_ATTRIBUTE_MISSING.  The caller releases each.
  KVRET OpenNextAttribute(uint32_t type, uint32_t* position, NTFS_ATTRIBUTE** attribute);
  KVRET ReleaseAttribute(NTFS_ATTRIBUTE** holder);
  void SetNewValue(uint32_t length, const uint8_t* value);
  KVRET InitRecord(uint8_t* buffer, uint16_t flags);
  KVRET InitSystemFile(uint32_t nameLength, const char16_t* name, uint64_t allocated,
                       uint64_t data, uint32_t securityKind);
  KVRET AddResidentAttribute(uint32_t type, uint32_t nameLength, const char16_t* name,
                             uint32_t valueLength, const uint8_t* value, uint32_t* record);
  KVRET AddNonResidentAttribute(uint8_t* buffer, uint32_t type, uint32_t nameLength,
                                const char16_t* name, uint32_t* record);
  void ShiftAttributePointers(const uint8_t* buffer, uint32_t position, int32_t delta);
  KVRET Validate(uint8_t* buffer, bool extensionCheck, bool loadList);
  KVRET BuildAttributeList();
  KVRET AddListEntry(uint32_t segment, uint32_t type, uint32_t nameLength,
                     const char16_t* name, uint32_t lowestVcn, uint16_t instance,
                     uint16_t sequence, uint32_t* entry);
  KVRET RemoveListEntry(uint32_t entry);
  KVRET ResizeAttributeRecord(uint8_t* buffer, uint32_t offset, uint32_t length);
  KVRET WriteNonResidentValue(uint64_t offset, const uint8_t* bytes, uint32_t length,
                              uint32_t type, uint32_t nameLength, const char16_t* name);
  KVRET RemoveResidentAttribute(NTFS_ATTRIBUTE** holder);
  NTFS_RUNLIST* GetRunList();
  // Frees every extension record of this base record that its attribute list names (not in
  // use on disk, clear in the file-record bitmap), for a file that is being deleted.
  KVRET FreeExtensionRecords();

  uint8_t* Buffer() const { return buffer_; }
  uint32_t Number() const { return number_; }
  uint32_t Flags() const { return flags_; }
  uint16_t Sequence() const;
  uint8_t* ListValue() const { return listValue_; }
  uint32_t ListLength() const { return listLength_; }
  void MarkChanged() { flags_ |= NF_CHANGED; }
  NTFS_VOLUME* Volume() const { return volume_; }
  uint32_t OpenAttributes() const;

  uint32_t tag_ = 0;
  uint32_t refs_ = 0;

 private:
  friend class NTFS_ATTRIBUTE;
  KVRET MakeRoom(uint32_t type, uint32_t nameLength, const char16_t* name, uint32_t size,
                 uint32_t* place);
  KVRET LoadList(uint32_t attribute);
  KVRET SaveNonResidentList();
  void RefreshListPointer();

  NTFS_VOLUME* volume_ = nullptr;
  uint32_t listRecord_ = 0;           // offset of the $ATTRIBUTE_LIST record, 0 when none
  uint8_t* listValue_ = nullptr;
  uint32_t listLength_ = 0;
  uint32_t number_ = 0;
  uint32_t flags_ = 0;
  uint32_t presetLength_ = 0;
  const uint8_t* presetValue_ = nullptr;
  NTFS_RUNLIST* runList_ = nullptr;
  NTFS_ATTRIBUTE* attributes_[NTFS_ATTRIBUTE_SLOTS] = {};
  uint8_t* buffer_ = nullptr;
};

// NTFS_VOLUME flags.
constexpr uint32_t NV_LOADED = 0x01;
constexpr uint32_t NV_BITMAP_CHANGED = 0x08;
constexpr uint32_t NV_MFT_BITMAP_CHANGED = 0x10;
constexpr uint32_t NV_CLUSTER_WRITTEN = 0x20;

constexpr uint32_t NTFS_CACHE_SLOTS = 16;
// The most bytes of file records read ahead at once.
constexpr uint32_t NTFS_READ_AHEAD_BYTES = 256 * 1024;

// The disk sectors a read came from, as runs of neighbouring sectors; `complete` is false
// when they did not all fit or a part of the read had no sectors (a sparse run, a read
// through the cluster cache).
struct NTFS_DISK_SPANS {
  static constexpr uint32_t kMaxSpans = 64;
  struct Span {
    uint32_t first;
    uint32_t sectors;
  };
  Span span[kMaxSpans] = {};
  uint32_t count = 0;
  bool complete = false;
  void Add(uint32_t first, uint32_t sectors) {
    if (count < kMaxSpans) span[count++] = {first, sectors};
    else complete = false;
  }
  // Whether [first, first + sectors) may share a sector with the read.
  bool Meets(uint32_t first, uint32_t sectors) const {
    if (!complete) return true;
    for (uint32_t i = 0; i < count; ++i)
      if (first < span[i].first + span[i].sectors && span[i].first < first + sectors) return true;
    return false;
  }
};
constexpr uint32_t NTFS_RECORD_SLOTS = 8;
constexpr uint32_t NTFS_MAX_REGIONS = 64;
constexpr uint32_t NTFS_AGE_LIMIT = 65530;

// Boot-copy states.
constexpr uint32_t BOOT_COPY_ABSENT = 0;
constexpr uint32_t BOOT_COPY_MATCHING = 1;
constexpr uint32_t BOOT_COPY_IDENTICAL = 2;

// ClipToRegions directions.
constexpr int NTFS_UPWARD = 1;
constexpr int NTFS_DOWNWARD = -1;

struct NTFS_REGION {
  uint32_t first;
  uint32_t count;
};

class NTFS_VOLUME : public VOLUME_BASE {
 public:
  explicit NTFS_VOLUME(KVPARTITION* partition);
  ~NTFS_VOLUME() override;

  KVRET Open() override;
  KVRET Close() override;
  KVRET AddBadSectors(BAD_SECT_LIST* sectors) override;
  KVRET ClearBadSectors() override;
  KVRET GetUsedMap(STATE_MAP** map, uint32_t* unitSectors, uint32_t* unitCount, uint32_t mode,
                   uint32_t* extraUnitCount) override;
  KVRET GetUsedMapForTarget(STATE_MAP** map, BAD_SECT_LIST* targetBad, KVPARTITION* target,
                            uint32_t* unitSectors, uint32_t* unitCount) override;
  KVRET ReplaceBadSectors(BAD_SECT_LIST* absoluteSectors) override;
  KVRET SetHiddenSectors() override;
  KVRET SetSerialNumber(uint32_t serial) override;
  KVRET SetGeometry(int16_t heads, int16_t sectorsPerTrack) override;
  KVRET GetBadSectors(BAD_SECT_LIST* sectors) override;
  // Paths with backslashes (engine/ntfs/ntfs_lost.cpp).
  KVRET NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) override;

  KVRET LoadVolume(uint32_t clusterCount, bool isNew, bool lockRequired);
  // Writes sectors of the partition; ERR_LOCK_VIOLATION unless the partition is locked.
  KVRET WriteSectors(uint32_t sector, const void* buffer, uint32_t count);
  // Taking a change back.  From KeepUndo on, every write first keeps what its sectors hold,
  // unless each of them lies in one of the first `clusters` clusters that is free in the
  // volume bitmap as it is then (what such a cluster holds means nothing to the volume); a
  // write whose sectors cannot be kept is not made.  Undo writes back what was kept, the last
  // write first and a barrier after each, so that the disk passes back through the states the
  // change went through, and from then on the volume writes nothing; its code is the first
  // failure (the rest goes back all the same).  DropUndo forgets what was kept.
  KVRET KeepUndo(uint32_t clusters);
  KVRET Undo();
  void DropUndo();
  // How many writes are kept so far; ForgetUndoAfter forgets those kept after the first
  // `count` (writes that never reached the disk: they were captured, then dropped).
  size_t UndoCount() const;
  void ForgetUndoAfter(size_t count);
  // With `on`, the writes from here to the next barrier may reach the disk in any order: a
  // sector written twice among them is kept once, as it was before the first, so that Undo
  // takes them back in one of the orders the disk could have made them in (until called with
  // `on` false, which the caller does before its barrier).
  void UnorderedWrites(bool on);
  // As Undo, for the writes kept after the first `count` only (the earlier ones stay kept).
  KVRET UndoAfter(size_t count);
  // What is kept stays in memory up to `undoMemory` bytes (kUndoMemory unless a test sets it),
  // the rest in an unlinked temporary file of `undoFolder` (null: $TMPDIR, else /tmp), as does
  // the copy of the volume bitmap the undo begins with when it is larger than undoMemory / 32;
  // where that file cannot be made or written, in memory as well.  UndoBytesInMemory: how
  // much of what the writes overwrote is in memory.
  static constexpr size_t kUndoMemory = size_t{2} << 20;
  static size_t undoMemory;
  static const char* undoFolder;
  size_t UndoBytesInMemory() const;
  // A record rewritten in more than one sector may reach the disk in part when the power goes
  // before the barrier after it: a sector of the new image beside one of the old, which reads
  // as a bad update sequence (a record that changes in one sector is written as that sector
  // alone).  From KeepRecordCopies(true) on, the commit of held records writes what each such
  // record in use holds on the disk into a spare record (a free one among those never handed
  // out, 16 to 23), marked not in use with its log sequence number naming the record and
  // behind a barrier, before the record itself; when there are more such records than spares,
  // in turns.  Without a free spare the records go as before.  KeepRecordCopies(false) gives
  // the spares back what they held.
  KVRET KeepRecordCopies(bool on);
  // At the next start: record `number` reads as a bad update sequence; the spare that holds its
  // image from before the interrupted write (the sectors it still holds from then match it)
  // puts it back, its log sequence number as the disk holds it.  ERR_NTFS_BAD_USN when no spare
  // fits.
  KVRET MendTornRecord(uint32_t number);
  // Reads sectors of the partition.
  KVRET ReadSectors(uint32_t sector, void* buffer, uint32_t count);
  KVRET ReadBootSector(uint8_t* buffer);
  KVRET LoadCluster(uint32_t cluster, bool read, uint8_t** data, uint32_t* slot);
  KVRET StoreCluster(uint32_t slot);
  KVRET ReadFrs(uint32_t number, uint8_t* buffer, bool requireInUse);
  // Records read ahead: while on, a read of the record after the one read last, outside the
  // window, reads the records from it on (at most NTFS_READ_AHEAD_BYTES) in as few disk reads
  // as the runs of $MFT allow, and the next reads inside the window come from memory.  A
  // record written through WriteFrs is copied into the window as it goes to the disk; any
  // other write forgets the window unless the window's sectors are known and the write misses
  // them.  Records that cannot be read together are read one by one, each with the error of
  // its own read.
  void SetRecordReadAhead(bool on);
  bool RecordReadAhead() const { return aheadOn_; }
  KVRET WriteFrs(NTFS_FRS* record, uint32_t number, uint8_t* buffer);
  KVRET AllocateFrs(uint32_t* number);
  KVRET FreeFrs(uint32_t number);
  KVRET GrowMft(uint32_t records);
  KVRET PickMftExtensionFrs(NTFS_FRS* record, uint32_t* number);
  // The volume bitmap written whole.
  KVRET WriteVolumeBitmap();
  // Only the sectors of the volume bitmap whose bits changed since it was last written (every
  // sector until the first write after loading); the writes of a pass that moves many files.
  KVRET WriteVolumeBitmapChanges();
  // Bits first..first + count - 1 of the volume bitmap changed in memory.
  void NoteBitmapChange(uint32_t first, uint32_t count);
  KVRET WriteMftBitmap();
  KVRET UpdateMftMirror();
  KVRET ReadVolumeInformation(uint8_t* buffer);
  KVRET CheckBootCopies(uint32_t partitionSectors);
  KVRET WriteBootSectors();
  uint32_t GetFrsCount() const;
  uint32_t GetFrsBitmapBits() const;
  uint32_t ClustersForBytes(uint64_t bytes) const;
  uint64_t AlignToCluster(uint64_t bytes) const;
  KVRET GetBadClusterCount(uint64_t* count);

  KVRET GetFrs(uint32_t number, uint32_t mode, NTFS_FRS** record);
  KVRET AddFrsRef(NTFS_FRS* record, NTFS_FRS** holder);
  KVRET ReleaseFrs(NTFS_FRS** holder);
  KVRET GetFrsAttribute(uint32_t number, uint32_t type, uint32_t nameLength,
                        const char16_t* name, NTFS_FRS** record, NTFS_ATTRIBUTE** attribute);
  KVRET ReleaseFrsAttribute(NTFS_FRS** record, NTFS_ATTRIBUTE** attribute);

  // Files by path (ntfs_file.cpp).
  KVRET ResolvePath(const char* path, uint32_t* record, uint32_t* directory);
  KVRET NtfsOpenFile(const char* path, NTFS_OPEN_FILE** file);
  KVRET NtfsCloseFile(NTFS_OPEN_FILE* file);
  KVRET NtfsReadFile(NTFS_OPEN_FILE* file, void* buffer, uint32_t count);
  KVRET NtfsWriteFile(NTFS_OPEN_FILE* file, const void* bytes, uint32_t count);
  KVRET NtfsSeekFile(NTFS_OPEN_FILE* file, uint32_t position);
  uint32_t NtfsGetFileSize(NTFS_OPEN_FILE* file);
  KVRET NtfsSetFileSize(NTFS_OPEN_FILE* file, uint32_t size);

  void AddRegion(uint32_t first, uint32_t count);
  const NTFS_REGION* FindRegion(uint32_t first, uint32_t end) const;
  bool RegionsHoldUsedClusters() const;
  void ClipToRegions(uint32_t* first, uint32_t* end, int direction) const;
  void ResetRegions();
  uint32_t RegionCount() const { return regionCount_; }
  const NTFS_REGION* Regions() const { return regions_; }

  // Fields other parts of the engine read.
  bool IsLoaded() const { return (flags_ & NV_LOADED) != 0; }
  uint32_t flags_ = 0;
  uint8_t boot_[NTFS_SECTOR] = {};
  uint8_t volumeInformation_[VOLINFO_SIZE] = {};
  uint32_t clusterSize_ = 0;
  uint32_t recordSize_ = 0;
  uint32_t recordSectors_ = 0;
  uint64_t totalClusters_ = 0;
  uint32_t allocationLimit_ = 0;
  uint32_t freeClusters_ = 0;
  uint32_t sectorsPerCluster_ = 0;
  NTFS_FRS* mftRecord_ = nullptr;
  NTFS_ATTRIBUTE* mftData_ = nullptr;
  NTFS_ATTRIBUTE* mftBitmap_ = nullptr;
  NTFS_FRS* bitmapRecord_ = nullptr;
  NTFS_ATTRIBUTE* bitmapData_ = nullptr;
  STATE_MAP* volumeBitmap_ = nullptr;
  STATE_MAP* frsBitmap_ = nullptr;
  uint32_t centreCopy_ = BOOT_COPY_ABSENT;
  uint32_t lastCopy_ = BOOT_COPY_ABSENT;
  NTFS_FRS* records_[NTFS_RECORD_SLOTS] = {};
  // Clusters freed by a relocation, handed out again only once the record that named them
  // has been written (see NTFS_ATTRIBUTE::CopyClusters).
  STATE_MAP* pendingFree_ = nullptr;
  // Hands the pending clusters out again (not while record writes are held back).
  void ReleasePendingFree();
  // Forgets the pending clusters: they stay used.  After a move that stopped before every
  // record that stopped naming them was on the disk, some may still be named there.
  void KeepPendingUsed();
  // Clusters `from` (count) were copied to `to`: the source stays used until released.
  void HoldUntilWritten(uint32_t from, uint32_t to, uint32_t count);
  // Clusters held since the last release (an upper bound).
  uint32_t PendingFreeCount() const { return pendingCount_; }

  // Record writes held back, so that many moved files need two barriers, not two each: from
  // HoldRecordWrites on, WriteFrs keeps up to `limit` record images in memory (a read of such
  // a record sees its image; one more commits those held, without release, first) and pending
  // clusters stay pending.  CommitHeldRecords writes the bitmap sectors that changed, a
  // barrier, the held records, a barrier (the data copied before it and the bitmap that marks
  // it land before the records that name it; a record reaches stable storage before the
  // clusters it no longer names are handed to another file), and then, with `release`, hands
  // out the pending clusters.  EndHeldRecords stops holding; records still held are dropped
  // (their files keep the clusters the disk names).
  KVRET HoldRecordWrites(uint32_t limit);
  bool HoldsRecordWrites() const { return heldImages_ != nullptr; }
  uint32_t HeldRecordCount() const { return heldCount_; }
  // The bytes of a non-resident attribute list (of base record `number`, its clusters those of
  // `list`), held back with the records: the commit writes the extension records it holds, a
  // barrier, the lists, a barrier and then the other records, so that a list never names a
  // segment before the disk holds it, nor leaves one before the list stops naming it.
  KVRET HoldListWrite(uint32_t number, NTFS_ATTRIBUTE* list, const uint8_t* bytes, uint32_t length);
  // The held list of record `number` into `out` (`length` bytes, the rest zero); false when none
  // is held.
  bool ReadHeldList(uint32_t number, uint8_t* out, uint32_t length) const;
  // Clusters `from` (count) were copied to `to`: held list bytes bound there follow them.
  void MoveHeldLists(uint32_t from, uint32_t to, uint32_t count);
  bool HeldRecordsFull() const { return heldCount_ >= heldLimit_; }
  KVRET CommitHeldRecords(bool release);
  void EndHeldRecords();
  // The buffer of cluster copies and its size in clusters: made on first use, bounded, and
  // kept until the volume is released.
  KVRET TransferBuffer(uint8_t** buffer, uint32_t* clusters);
  // The volume's $UpCase, read on the first directory lookup (null when it cannot be read).
  char16_t* upcase_ = nullptr;
  uint32_t upcaseLength_ = 0;
  bool upcaseTried_ = false;
  // Forgets cached copies of clusters written around the cache.
  void InvalidateClusters(uint32_t first, uint32_t count);

  // Repairs of the check's findings (ntfs_repair.cpp).  Each takes the partition lock (a lock
  // held already, 29, is accepted and left held), writes what it changes at once, logs its
  // steps and returns 0 on success; nothing is written when a repair is refused.
  // The sizes of record `number`'s unnamed attribute `type`: the allocated size follows the
  // run list when it is no whole number of clusters, then data <= allocated and
  // initialized <= data.
  KVRET FixBadFileLength(uint32_t number, uint32_t type);
  // The directory entry of record `number` gets bytes 0-63 of the record's $FILE_NAME value.
  KVRET FixBadIndexInfo(uint32_t number);
  // Every cluster of record `number` is set used, in the volume bitmap and in `map`.
  KVRET FixBadVolumeBitmap(uint32_t number, STATE_MAP* map);
  // Lost clusters first..last: freed (NTFS_FIX_FREE_LOST) or saved as the data of a new
  // root file "FILEnnnn.KVE" (NTFS_FIX_SAVE_LOST).
  KVRET FixLostClusters(uint32_t first, uint32_t last, uint32_t choice);
  // Deletes every cross-linked file of the error (NTFS_FIX_DELETE_ALL) or all but the one the
  // fix names first (NTFS_FIX_KEEP_ONE); protected records are never deleted, and every
  // cluster a remaining record owns stays used.
  KVRET FixCrossLinkedInfo(NTFS_CROSSLINK_ERROR* error, KVERRFIX* fix);
  // Whether a repair must never delete record `number`: records 0-15 always, 0-26 when the
  // volume has $Extend, up to 23 on a version 1 volume and up to 27 on version 3.
  bool IsProtectedRecord(uint32_t number);
  // Frees record `number` and its clusters, except those `keep` (may be null) holds: the
  // record is written unused before the volume bitmap, then the record bitmap and the mirror.
  KVRET DeleteFrs(uint32_t number, const NTFS_RUNLIST* keep);

 private:
  class RepairLock;
  void ReleaseLoaded();
  KVRET LoadExisting(uint32_t partitionSectors);
  KVRET CreateNew(uint32_t bitmapBits);
  KVRET OpenBadStream(NTFS_FRS** record, NTFS_ATTRIBUTE** bad);
  KVRET RebuildBad(NTFS_ATTRIBUTE* bad, BAD_SECT_LIST* sectors);
  KVRET UsedMapCopy(STATE_MAP** map);
  KVRET WriteCopyAt(uint32_t sector);
  KVRET ReadRecordImage(uint32_t number, uint8_t* buffer);
  // Record `number`'s sectors from the read-ahead window (filled first when it does not hold
  // them); false when the window is off or cannot serve it.
  bool ReadAheadRecord(uint32_t number, uint8_t* buffer);
  KVRET WriteRecordSectors(uint32_t number, const uint8_t* buffer, uint32_t first,
                           uint32_t sectors);

  KVRET WriteBitmapBytes(uint32_t offset, uint32_t count);
  KVRET SaveForUndo(uint32_t sector, uint32_t count);
  WRITE_UNDO* undo_ = nullptr;

  // Sectors of the volume bitmap changed since it was last written (one bit each).
  STATE_MAP* bitmapDirty_ = nullptr;
  // The words of pendingFree_ that may hold set bits: [pendingLow_, pendingHigh_).
  uint32_t pendingLow_ = 0;
  uint32_t pendingHigh_ = 0;
  uint32_t pendingCount_ = 0;
  // Record writes held back: heldCount_ images of recordSize_ bytes (update sequence undone)
  // and their record numbers.
  uint8_t* heldImages_ = nullptr;
  uint32_t* heldNumbers_ = nullptr;
  uint32_t heldCount_ = 0;
  uint32_t heldLimit_ = 0;
  struct HeldList {
    uint32_t number;
    std::vector<uint32_t> sectors;   // where each sector of the bytes goes
    std::vector<uint8_t> bytes;      // whole sectors
    uint32_t length;
  };
  std::vector<HeldList> heldLists_;
  KVRET WriteHeldLists(std::vector<HeldList>& lists);
  // Writes the held records `which` of `images` between two barriers (the first only with
  // `barrierBefore`, the last only with `barrierAfter`), each that KeepRecordCopies protects
  // after its copy (see there).
  KVRET WriteHeldGroup(uint8_t* images, const std::vector<uint32_t>& which, bool barrierBefore,
                       bool barrierAfter);
  // Fixes up `image` (update sequence undone) for a write over `old` (the record's sectors as
  // the disk holds them; null when they did not read) and gives the count of sectors that
  // differ, `*sector` the last of them: one that differs alone keeps the old update sequence
  // number, more take the next one.
  uint32_t FixForWrite(uint8_t* image, const uint8_t* old, uint32_t* sector) const;
  // Whether writing `image` (update sequence undone) as record `number` rewrites more than one
  // sector of a record in use on the disk; `old` (recordSize_ bytes) receives what the disk holds.
  bool RewritesSeveralSectors(uint32_t number, const uint8_t* image, uint8_t* old);
  // The spare records of KeepRecordCopies and what each held before.
  struct SpareRecord {
    uint32_t number;
    std::vector<uint8_t> was;
    bool written;
  };
  std::vector<SpareRecord> spares_;
  bool keepCopies_ = false;
  // The held image of record `number`, or null.
  uint8_t* HeldImage(uint32_t number);
  uint8_t* transfer_ = nullptr;
  uint32_t transferClusters_ = 0;
  NTFS_REGION regions_[NTFS_MAX_REGIONS] = {};
  uint32_t regionCount_ = 0;
  uint8_t* cache_ = nullptr;
  struct CacheSlot {
    uint32_t valid;
    uint32_t cluster;
    uint16_t age;
  } slots_[NTFS_CACHE_SLOTS] = {};
  uint32_t slotCount_ = NTFS_CACHE_SLOTS;
  bool writable_ = false;
  // The records read ahead: [aheadFirst_, aheadFirst_ + aheadCount_) in ahead_.
  bool aheadOn_ = false;
  uint8_t* ahead_ = nullptr;
  uint32_t aheadFirst_ = 0;
  uint32_t aheadCount_ = 0;
  uint32_t aheadNext_ = 0;   // the record after the last one asked for
  NTFS_DISK_SPANS aheadSpans_;   // the window's sectors on the disk
};

// Case-insensitive comparison of two UTF-16 attribute names (below 0, 0, above 0); shorter
// names collate first when one is a prefix of the other.
int NtfsCompareNames(const char16_t* a, uint32_t aLength, const char16_t* b, uint32_t bLength);
// Appends the runs of an open record that hold clusters (no sparse ones) to `into`.
KVRET NtfsAddRealRuns(NTFS_FRS* record, NTFS_RUNLIST* into);
// The name of an attribute record or list entry as UTF-16 (unaligned bytes copied out).
void NtfsCopyName(const uint8_t* bytes, uint32_t length, char16_t* out);
