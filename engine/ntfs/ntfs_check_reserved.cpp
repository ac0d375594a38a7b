// The NTFS check's start (partition, volume, boot sector) and its first phase: the format of
// the sixteen reserved file records, each with the rules of its own system file.
#include <cstring>

#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvmove.h"
#include "engine/ntfs/ntfs_check_run.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

// Start accepts these types besides the marker type. A type outside the list gives a critical
// finding, but the volume is still loaded if Finding returns KV_OK.
constexpr uint8_t kNtfsTypes[] = {0x07, 0x01, 0x04, 0x06, 0x17, 0x11, 0x14, 0x16};
// Boot-sector fields that are zero on NTFS (byte 16, words 17, 19 and 22).
constexpr size_t kBootZeroByte = 16;
// Byte offsets into the boot sector. 17 and 19 are odd, so the words are read through NtfsGet16 at
// a byte address and not through a cast pointer.
constexpr size_t kBootZeroWords[] = {17, 19, 22};
// $Volume before $LogFile, so that the log is read with the volume's version.
constexpr uint32_t kReservedOrder[kNtfsReservedRecords] = {0, 1, 3, 2, 4, 5, 6, 7,
                                                          8, 9, 10, 11, 12, 13, 14, 15};
// The total handed to Step. The last reserved record is 15 and passes 16, so this phase ends at
// half of the total.
constexpr uint32_t kReservedSteps = 32;
constexpr uint32_t kFirstAnyRecord = 11;   // from here a reserved record may be anything
constexpr uint32_t kExtendRecord = 11;
constexpr uint32_t kSecureRecord = 9;
constexpr uint32_t kAttrDefRecord = 4;
constexpr uint32_t kUpcaseRecord = 10;
constexpr uint32_t kMirrorRecords = 4;
// Tested together as a bit mask, so a name space of 1, 2 or 3 passes and 0 does not.
constexpr uint8_t kNameSpaceWin32 = 1;
constexpr uint8_t kNameSpaceDos = 2;
constexpr uint32_t kDirectoryAttribute = 0x10000000;
constexpr uint32_t kCollationFileName = 1;
constexpr uint64_t kMinimumLog = 8192;
constexpr uint64_t kSmallLog = 0x100000;
constexpr uint64_t kLargeLog = 0x400000;
constexpr uint64_t kMinimumAttrDef = 2240;
// One 16-bit entry for each of the 0x10000 characters: 0x10000 * 2 bytes.
constexpr uint64_t kUpcaseBytes = 0x20000;
constexpr uint32_t kUpcaseEntries = 0x10000;
// Also serves as the "no variant matched" value in CheckUpcase, since the real variants are 0 to
// 2.
constexpr uint32_t kUpcaseVariants = 3;
constexpr uint32_t kUpcaseLatin1End = 0x100;
constexpr char16_t kSdsName[] = u"$SDS";
// Counted in characters without the terminator, because attributes are looked up by length and
// name.
constexpr uint32_t kSdsLength = 4;
constexpr char16_t kBadName[] = u"$Bad";
constexpr uint32_t kBadLength = 4;
constexpr uint32_t kCentreClusters = 2;

// Whether an upper-case table that none of the known variants equals is one of a later
// Unicode version, as the formatters of other systems write: every character maps to itself
// or to a character that is its own upper case; where the table maps a character the engine
// knows, it maps it as the engine does; below 0x100 it maps every character the engine maps.
// (Later versions map characters the engine leaves alone, and leave a few it maps.)
bool IsNewerUpcaseTable(const uint8_t* table) {
  // The table must hold all 0x10000 entries. A mapped value is itself 16 bits wide, so looking it
  // up again cannot leave the table.
  const auto upper = [table](uint32_t c) { return NtfsGet16(table + 2 * c); };
  for (uint32_t c = 0; c < kUpcaseEntries; ++c) {
    const uint32_t mapped = upper(c);
    const uint32_t known = NtfsUpcase(static_cast<char16_t>(c), NTFS_UPCASE_TABLE);
    if (mapped == known) continue;
    // Reached only where table and engine differ. A character left alone is refused below 0x100:
    // 0x61 mapped to 0x61 fails, as the engine makes it 0x41. A character that is changed is
    // refused if the engine maps it to something else (0x61 to 0x42), or if its target is not its
    // own upper case. What remains is a new mapping for a character the engine leaves alone, or a
    // higher character the table leaves alone.
    if (mapped == c ? c < kUpcaseLatin1End : known != c || upper(mapped) != mapped) return false;
  }
  return true;
}

// Restart pages of $LogFile.
constexpr uint32_t kRestartPages = 2;
// This offset and those down to kRestartUsn count from the start of the page. The client and
// dismount offsets further down count from the restart area, 48 bytes into it.
constexpr size_t kRestartSystemPageSize = 16;
constexpr size_t kRestartLogPageSize = 20;
constexpr size_t kRestartAreaOffset = 24;
constexpr size_t kRestartMajorVersion = 28;
constexpr size_t kRestartUsn = 30;
// One update sequence number and one saved word for each 512-byte sector of a 4096-byte page: 1 +
// 8.
constexpr uint16_t kRestartUsaCount = 9;
constexpr uint32_t kRestartPageSize = 4096;
constexpr uint16_t kRestartArea = 48;
constexpr uint16_t kRestartVersion = 1;
// In the restart area: the log client's name length and name, and the clean-dismount word.
constexpr size_t kClientNameLength = 68;
constexpr size_t kClientName = 72;
constexpr size_t kDismountWord = 60;
// The version 3 offsets are each 8 bytes beyond the older ones: 68 to 76, 72 to 80 and 60 to 68.
// The three have to be switched together.
constexpr size_t kClientNameLengthV3 = 76;
constexpr size_t kClientNameV3 = 80;
constexpr size_t kDismountWordV3 = 68;
constexpr char16_t kLogClient[] = u"NTFS";
// The length field counts bytes: four characters of two bytes each. Loops over the name therefore
// run to half of it.
constexpr uint32_t kLogClientBytes = 8;
constexpr uint32_t kCleanDismount = 1;
constexpr uint16_t kVolumeDirty = 0x0001;

// Indexed by CheckBootFile as centre state * 3 + end state. A whole copy hides a partial one in
// the text: entry 5 (centre partial, end whole) reads like entry 2, and entry 7 (centre whole, end
// partial) like entry 6.
const char* const kBackupTexts[9] = {
    "No backup boot record found",
    "Partial backup boot record at end of partition",
    "Backup boot record at end of partition",
    "Partial backup boot record at center of partition",
    "Partial backup boot record at center and end of partition",
    "Backup boot record at end of partition",
    "Backup boot record at center of partition",
    "Backup boot record at center of partition",
    "Backup boot records at center and end of partition",
};

// A per-record line of the report: the prefix and five spaces.
void Line(const char* text) { DPRINTF("%s:     %s\n", kNtfsCheckName, text); }

uint32_t Severity(uint32_t n) { return n == FRS_MFT ? SEVERITY_CRITICAL : SEVERITY_ERROR; }
// The stricter grading, used where a system file's name or data is missing: the volume bitmap is
// then as critical as $MFT.
uint32_t CriticalSeverity(uint32_t n) {
  return n == FRS_MFT || n == FRS_BITMAP ? SEVERITY_CRITICAL : SEVERITY_ERROR;
}

// An attribute of the record held for the length of one rule.
class HeldAttribute {
 public:
  // The record is borrowed, so this object must go out of scope before the record is released.
  // That is why callers open attributes in inner blocks when the record or another rule needs them
  // afterwards.
  explicit HeldAttribute(NTFS_FRS* record) : record_(record) {}
  ~HeldAttribute() { record_->ReleaseAttribute(&attribute_); }
  HeldAttribute(const HeldAttribute&) = delete;
  HeldAttribute& operator=(const HeldAttribute&) = delete;
  KVRET Open(uint32_t type, uint32_t nameLength = 0, const char16_t* name = nullptr) {
    // Whatever was held before is given back first, so one object can be opened several times
    // without leaking an attribute.
    record_->ReleaseAttribute(&attribute_);
    return record_->GetAttribute(NA_MODE_EITHER, type, nameLength, name, NA_ANY_INSTANCE, 0,
                                 &attribute_);
  }
  // Valid only after Open has returned KV_OK; until then the pointer may be null.
  NTFS_ATTRIBUTE* operator->() const { return attribute_; }
  NTFS_ATTRIBUTE* get() const { return attribute_; }

 private:
  NTFS_FRS* record_;
  NTFS_ATTRIBUTE* attribute_ = nullptr;
};

}  // namespace

// The row for n is taken unchecked, so n must be a valid index; CheckReservedRecord lets only n up
// to its limit through. Records 0, 1 and 3 are looked up before CheckVolumeRecord has stored the
// version read from the volume.
const NTFS_SYSTEM_FILE& NTFS_CHECK_RUN::SystemFile(uint32_t n) const {
  return Version3() ? kNtfsSystemFilesV3[n] : kNtfsSystemFiles[n];
}

uint32_t NTFS_CHECK_RUN::IndexUnit() const {
  constexpr uint32_t kLargestIndexCluster = 4096;
  // The unit in which an index root counts its block size. With 4096-byte clusters a count of 1
  // means 4096 bytes; clusters above 4096 are too coarse for that, so the count is in sectors
  // instead. CheckIndexRecord multiplies by this value.
  return volume_->clusterSize_ > kLargestIndexCluster ? NTFS_SECTOR : volume_->clusterSize_;
}

// ---- Start -------------------------------------------------------------------------------------

KVRET NTFS_CHECK_RUN::Start() {
  // A copy is checked while its entry still holds the core's marker type.
  bool known = partition_->type == MOVE_MARKER_TYPE;
  for (uint8_t type : kNtfsTypes) known = known || partition_->type == type;
  // Throughout the check, KV_OK from Finding means that the problem was reported and the run may
  // go on; any other value ends it and is passed up.
  if (!known || partition_->fsClass != FS_NTFS) {
    KVRET ret = Finding(ERR_NTFS_PARTITION, SEVERITY_CRITICAL);
    if (ret != KV_OK) return ret;
  }
  KVRET ret = volume_->LoadVolume(0, false, false);
  if (ret != KV_OK) {
    KVRET reported = Finding(ret, SEVERITY_CRITICAL);
    // Without a loaded volume no later step can work, so an error is returned even if Finding
    // would let the run continue. Its own code takes precedence over the load error.
    return reported != KV_OK ? reported : ret;
  }
  records_ = volume_->GetFrsCount();
  // The table's size: no more records than its clusters hold (every map is sized by it).
  if (volume_->mftData_->GetDataSize() > volume_->mftData_->GetAllocatedSize()) {
    ret = Finding(ERR_NTFS_SIZES, SEVERITY_CRITICAL, FRS_MFT, ATTR_DATA);
    // Also an end to the run in either case: records_ sizes the maps and would not be backed by
    // clusters.
    return ret != KV_OK ? ret : ERR_NTFS_SIZES;
  }
  return CheckBootSector();
}

KVRET NTFS_CHECK_RUN::CheckBootSector() {
  const uint8_t* boot = volume_->boot_;
  bool zero = boot[kBootZeroByte] == 0;
  for (size_t at : kBootZeroWords) zero = zero && NtfsGet16(boot + at) == 0;
  if (!zero) {
    KVRET ret = Finding(ERR_NTFS_BOOT_SECTOR, SEVERITY_WARNING);
    if (ret != KV_OK) return ret;
  }
  const uint32_t cluster = volume_->clusterSize_;
  const int8_t indexCode = static_cast<int8_t>(boot[NTFS_BOOT_INDEX_BLOCK_SIZE]);
  // The code is a signed byte. Negative values are powers of two: 0xF4 is -12, giving 1 << 12 =
  // 4096 bytes. Others count clusters: 1 with 4096-byte clusters is 4096 too. Shifts of 32 or more
  // are undefined for a 32-bit value and give 0 here. The result is only printed.
  const uint32_t indexBytes = indexCode < 0 ? (-indexCode < 32 ? 1u << -indexCode : 0)
                                            : static_cast<uint32_t>(indexCode) * cluster;
  const uint64_t sectors = NtfsGet64(boot + NTFS_BOOT_TOTAL_SECTORS);
  const char* pad = "                   ";
  DPRINTF("%s: Partition information\n", kNtfsCheckName);
  DPRINTF("%sSector size: %lu bytes\n", pad,
          static_cast<unsigned long>(NtfsGet16(boot + NTFS_BOOT_BYTES_PER_SECTOR)));
  DPRINTF("%sCluster size: %lu bytes [%lu sector(s)]\n", pad, static_cast<unsigned long>(cluster),
          static_cast<unsigned long>(volume_->sectorsPerCluster_));
  DPRINTF("%sFile Record size: %lu bytes\n", pad,
          static_cast<unsigned long>(volume_->recordSize_));
  // The cluster count is an integer division, so an index block smaller than a cluster shows as 0
  // clusters.
  DPRINTF("%sDefault Index Allocation size: %lu bytes [%lu cluster(s)]\n", pad,
          static_cast<unsigned long>(indexBytes), static_cast<unsigned long>(indexBytes / cluster));
  DPRINTF("%sBeginning of file table: cluster %lu\n", pad,
          static_cast<unsigned long>(NtfsGet64(boot + NTFS_BOOT_MFT_LCN)));
  DPRINTF("%sPartition Size: %lu clusters (%lu sectors)\n", pad,
          static_cast<unsigned long>(volume_->totalClusters_), static_cast<unsigned long>(sectors));
  // Only a partition smaller than the volume is an error. A larger one passes, since the boot
  // sector's total need not cover the whole partition.
  if (partition_->sectorCount < sectors) return Finding(ERR_NTFS_BOOT_SECTOR, SEVERITY_ERROR);
  return KV_OK;
}

// ---- Phase 1 -----------------------------------------------------------------------------------

KVRET NTFS_CHECK_RUN::CheckReservedRecords() {
  DPRINTF("%s: Checking format of reserved file entries...\n", kNtfsCheckName);
  // $MFT has to come first: CheckMft loads recordMap_, which the closing step of each record
  // consults, and allocates indexMap_, in which directories are marked.
  for (uint32_t n : kReservedOrder) {
    KVRET ret = CheckReservedRecord(n);
    // Progress follows the record number and not the position in the order, so Step receives 1, 2,
    // 4, 3, 5 and so on.
    if (ret == KV_OK) ret = Step(n + 1, kReservedSteps);
    if (ret != KV_OK) return ret;
  }
  DPRINTF("%s: ...  OK\n", kNtfsCheckName);
  return KV_OK;
}

// Applies the rules common to the reserved records, then hands the named ones to
// CheckReservedNamed. Each rule runs only while ret is KV_OK, so the first finding that ends the
// run skips the rest but still reaches the release at the bottom.
KVRET NTFS_CHECK_RUN::CheckReservedRecord(uint32_t n) {
  const uint32_t severity = Severity(n);
  // Records 0 to 10 must be in use to be read at all. From 11 on, a free record or an extension of
  // another file is accepted.
  const uint32_t mode =
      n < kFirstAnyRecord ? FRS_MODE_READ_IN_USE : FRS_MODE_READ | FRS_MODE_EXTENSION_OK;
  NTFS_FRS* record = nullptr;
  KVRET ret = volume_->GetFrs(n, mode, &record);
  if (ret != KV_OK) return Finding(ret, severity);
  const uint8_t* buffer = record->Buffer();
  const bool inUse = (record->Flags() & NF_IN_USE) != 0;
  // A base record has a zero base reference, in both its low and its high part; an extension names
  // the record it belongs to.
  const bool base = inUse && NtfsGet32(buffer + FRS_BASE_RECORD) == 0 &&
                    NtfsReferenceHigh(buffer + FRS_BASE_RECORD) == 0;
  if (n != FRS_ROOT && n != kExtendRecord && base) ++systemRecords_;
  // The last record with a name of its own: 11 from version 3, 10 before. The two tests against it
  // differ on purpose of range: standard information is demanded below the limit and of base
  // records, while the name rules include the limit itself.
  const uint32_t limit = Version3() ? kExtendRecord : kExtendRecord - 1;
  if (n < limit || base) {
    // The block ends before ReleaseFrs is called, so the attribute is given back while its record
    // is still held.
    HeldAttribute info(record);
    ret = info.Open(ATTR_STANDARD_INFORMATION);
    if (ret == ERR_NTFS_ATTRIBUTE_MISSING) ret = Finding(ERR_NTFS_NO_STANDARD_INFO, severity, n);
    else if (ret != KV_OK) ret = Finding(ret, severity);
  }
  // $MFT's own is 1, or 0 as a new volume gets it (every system record's number).
  const uint16_t sequence = record->Sequence();
  // A system record's sequence number equals its record number, so record 5 carries 5. Free
  // records are not held to this.
  const bool expected = n == FRS_MFT ? sequence <= 1 : sequence == n;
  if (ret == KV_OK && inUse && !expected)
    ret = Finding(ERR_NTFS_SYSTEM_SEQUENCE, SEVERITY_WARNING, n, record->Sequence());
  if (ret == KV_OK && n <= limit && inUse)
    ret = CheckReservedNamed(n, record, severity, CriticalSeverity(n));
  // Closing step: the record is marked used in $MFT's bitmap.
  if (ret == KV_OK && recordMapLoaded_ && !recordMap_.IsSet(n))
    ret = Finding(ERR_NTFS_SYSTEM_NOT_USED, SEVERITY_ERROR, n);
  // Runs whatever the rules found. An earlier error wins over one from the release.
  KVRET released = volume_->ReleaseFrs(&record);
  return ret != KV_OK ? ret : released;
}

// Checks name, parent and kind (directory or file) of a named system record, then calls the rule
// for its content. The name comes first because the later rules read fields of the same value, and
// so every failure to get a usable name returns at once, even when Finding permits going on.
KVRET NTFS_CHECK_RUN::CheckReservedNamed(uint32_t n, NTFS_FRS* record, uint32_t severity,
                                         uint32_t criticalSeverity) {
  const NTFS_SYSTEM_FILE& row = SystemFile(n);
  DPRINTF("%s:   Checking %s\n", kNtfsCheckName, row.reportName);
  HeldAttribute name(record);
  KVRET ret = name.Open(ATTR_FILE_NAME);
  if (ret == ERR_NTFS_ATTRIBUTE_MISSING)
    return Finding(ERR_NTFS_MISSING_NAME, criticalSeverity, n, ATTR_FILE_NAME);
  if (ret != KV_OK) return Finding(ret, criticalSeverity);
  uint32_t length = 0;
  const uint8_t* value = name->GetResidentValue(&length);
  // The name's length byte is checked against the attribute before any character is copied: 4
  // characters need FILENAME_HEADER + 8 bytes. A name running past the end is treated below like a
  // missing value.
  if (!(name->Flags() & NA_NON_RESIDENT) && value != nullptr && length >= FILENAME_HEADER &&
      FILENAME_HEADER + 2u * value[FILENAME_NAME_LENGTH] > length)
    value = nullptr;
  if ((name->Flags() & NA_NON_RESIDENT) || value == nullptr || length < FILENAME_HEADER)
    return Finding(ERR_NTFS_NON_RESIDENT, criticalSeverity);
  char16_t own[NTFS_MAX_NAME + 1];
  const uint32_t ownLength = value[FILENAME_NAME_LENGTH];
  NtfsCopyName(value + FILENAME_HEADER, ownLength, own);
  if (!(value[FILENAME_NAME_SPACE] & (kNameSpaceWin32 | kNameSpaceDos)) ||
      NtfsCollateNames(ownLength, own, row.nameLength, row.name) != 0)
    ret = Finding(ERR_NTFS_SYSTEM_NAME, SEVERITY_ERROR, n, ATTR_FILE_NAME);
  // The parent must be the root or record 11, with nothing in the high part of the reference. The
  // sequence number in the reference is not compared.
  const uint32_t parent = NtfsGet32(value + FILENAME_PARENT);
  if (ret == KV_OK && ((parent != FRS_ROOT && parent != kExtendRecord) ||
                       NtfsReferenceHigh(value + FILENAME_PARENT) != 0))
    ret = Finding(ERR_NTFS_NOT_IN_ROOT, severity, n, ATTR_FILE_NAME);
  if (ret != KV_OK) return ret;

  const bool directory = n == FRS_ROOT || (Version3() && n == kExtendRecord);
  // Keeps apart two outcomes that both leave ret at KV_OK: all is well, or a finding was tolerated
  // but the content rule lacks the attribute it would work on.
  bool skip = false;
  {
    // Both attributes are released at the end of this block, before the content rules open
    // attributes of the same record for themselves.
    HeldAttribute root(record);
    HeldAttribute data(record);
    const bool hasRoot = root.Open(ATTR_INDEX_ROOT, NTFS_I30_LENGTH, NTFS_I30_NAME) == KV_OK;
    // From version 3 on, record 9 keeps its data in the named stream $SDS, so the unnamed stream
    // is not what is asked for.
    const bool sds = Version3() && n == kSecureRecord;
    const bool hasData = data.Open(ATTR_DATA, sds ? kSdsLength : 0, sds ? kSdsName : nullptr) == KV_OK;
    if (directory) {
      if (!hasRoot) ret = Finding(ERR_NTFS_NOT_INDEX, SEVERITY_ERROR, n);
      else if (hasData) ret = Finding(ERR_NTFS_DIRECTORY_DATA, SEVERITY_ERROR, n, ATTR_DATA);
      else if (NtfsGet64(value + FILENAME_ALLOCATED) != 0 || NtfsGet64(value + FILENAME_DATA) != 0)
        ret = Finding(ERR_NTFS_INDEX_LENGTH, SEVERITY_ERROR, n, ATTR_FILE_NAME);
      else {
        HeldAttribute allocation(record);
        // A compressed index is no finding, but it takes away the partition's resize option.
        if (allocation.Open(ATTR_INDEX_ALLOCATION, NTFS_I30_LENGTH, NTFS_I30_NAME) == KV_OK &&
            (NtfsGet16(allocation->Record() + ATTR_FLAGS) & ATTR_FLAG_COMPRESSED))
          partition_->flags &= ~AVAIL_RESIZE;
        if (!indexMap_.IsSet(n)) indexMap_.Set(n);
      }
      // A tolerated finding about the sizes still lets the index be checked; a missing root or an
      // unexpected data attribute does not.
      skip = !hasRoot || hasData || ret != KV_OK;
    } else {
      if (!hasData) {
        ret = Finding(ERR_NTFS_NO_DATA, criticalSeverity, n);
        skip = true;
      } else {
        // Compression and a stray directory index do not set skip: if the finding is tolerated,
        // the content rule still runs, because the data attribute exists.
        if (NtfsGet16(data->Record() + ATTR_FLAGS) & ATTR_FLAG_COMPRESSED)
          ret = Finding(ERR_NTFS_SYSTEM_COMPRESSED, SEVERITY_CRITICAL, n);
        if (ret == KV_OK && hasRoot)
          ret = Finding(ERR_NTFS_NOT_DIRECTORY, severity, n, ATTR_INDEX_ROOT);
      }
    }
  }
  if (ret != KV_OK || skip) return ret;
  // Records without a case, such as 9, have no content rule and end here with KV_OK. Record 11 is
  // an index only from version 3.
  switch (n) {
    case FRS_MFT: return CheckMft(record);
    case FRS_MFTMIRR: return CheckMirror(record);
    case FRS_LOGFILE: return CheckLogFile(record);
    case FRS_VOLUME: return CheckVolumeRecord(record);
    case kAttrDefRecord: return CheckAttrDef(record);
    case FRS_ROOT: return CheckIndexRecord(record);
    case FRS_BITMAP: return CheckVolumeBitmap(record);
    case FRS_BOOT: return CheckBootFile(record);
    case FRS_BADCLUS: return CheckBadClusters(record);
    case kUpcaseRecord: return CheckUpcase(record);
    case kExtendRecord: return Version3() ? CheckIndexRecord(record) : KV_OK;
    default: return KV_OK;
  }
}

// ---- The system files --------------------------------------------------------------------------

KVRET NTFS_CHECK_RUN::CheckMft(NTFS_FRS* record) {
  Line("Checking MFT Bitmap size");
  HeldAttribute bitmap(record);
  KVRET ret = bitmap.Open(ATTR_BITMAP);
  if (ret != KV_OK) return Finding(ret, SEVERITY_CRITICAL);
  if (bitmap->GetDataSize() > bitmap->GetAllocatedSize())
    return Finding(ERR_NTFS_SIZES, SEVERITY_CRITICAL, FRS_MFT, ATTR_BITMAP);
  // Bits and not bytes are compared, and the record count is first rounded up by NtfsUp64, since
  // the bitmap is larger than the exact number of records requires.
  const uint64_t bits = bitmap->GetDataSize() * 8;
  const uint64_t expected = NtfsUp64(records_);
  if (bits != expected) {
    ret = Finding(ERR_NTFS_MFT_BITMAP_SIZE, bits > expected ? SEVERITY_CRITICAL : SEVERITY_ERROR);
    if (ret != KV_OK) return ret;
  }
  // The map takes the larger of the two sizes: it must have room for all the bytes read below, and
  // a bit for each record when the bitmap on disk is short.
  const uint64_t mapped = bits > expected ? bits : expected;
  // The maps are sized by 32-bit counts, so the 64-bit value is bounded before the cast.
  if (mapped > 0xFFFFFFF0u || recordMap_.Allocate(static_cast<uint32_t>(mapped)) != KV_OK ||
      directoryMap_.Allocate(records_) != KV_OK || indexMap_.Allocate(records_) != KV_OK)
    return ERR_NO_MEMORY;
  ret = bitmap->Read(0, recordMap_.Bytes(), static_cast<uint32_t>(bits / 8));
  if (ret != KV_OK) return Finding(ret, SEVERITY_CRITICAL);
  // Set only after a successful read. Otherwise the closing step of CheckReservedRecord would
  // report records as unused from a map that was never filled.
  recordMapLoaded_ = true;
  // Every record may be a parent (the root and each directory found are marked again).
  directoryMap_.SetRange(0, records_);
  return KV_OK;
}

KVRET NTFS_CHECK_RUN::CheckMirror(NTFS_FRS* record) {
  Line("Checking size of MFT Mirror");
  HeldAttribute data(record);
  KVRET ret = data.Open(ATTR_DATA);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  const uint32_t size = volume_->recordSize_;
  // The mirror holds four records but at least one cluster. With 1024-byte records that is 4096
  // bytes on 4096-byte clusters, and 65536 on 64 KB clusters.
  const uint64_t expected = kMirrorRecords * size > volume_->clusterSize_ ? kMirrorRecords * size
                                                                          : volume_->clusterSize_;
  if (data->GetDataSize() != expected) {
    ret = Finding(ERR_NTFS_MIRROR_SIZE, SEVERITY_WARNING, FRS_MFTMIRR, ATTR_DATA);
    if (ret != KV_OK) return ret;
  }
  Line("Comparing contents of MFT and MFT Mirror");
  uint8_t* own = nullptr;
  uint8_t* copy = nullptr;
  if (kvGetMemory(static_cast<int32_t>(size), &own) != KV_OK ||
      kvGetMemory(static_cast<int32_t>(size), &copy) != KV_OK) {
    // The second request is made only if the first succeeded, so own is the one buffer that can be
    // held here.
    kvFreeMemory(&own);
    return ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < kMirrorRecords && ret == KV_OK; ++i) {
    DPRINTF("%s:   Checking MFT Mirror Entry %d\n", kNtfsCheckName, static_cast<int>(i));
    // One side is read through $MFT's data and the other through the mirror's own data attribute,
    // so the comparison is of the two copies on disk.
    KVRET read = volume_->mftData_->Read(uint64_t{i} * size, own, size);
    if (read == KV_OK) read = data->Read(uint64_t{i} * size, copy, size);
    if (read != KV_OK) {
      ret = Finding(read, SEVERITY_ERROR);
      break;
    }
    if (std::memcmp(own, copy, size) != 0) {
      ret = Finding(ERR_NTFS_MIRROR_MISMATCH, SEVERITY_ERROR);
      // One mismatch is enough: the loop ends even if the finding is tolerated, and the mirror is
      // reported once and not per record.
      break;
    }
  }
  kvFreeMemory(&own);
  kvFreeMemory(&copy);
  return ret;
}

// Checks the log's size, then reads both restart pages and passes them to CheckRestartPages.
KVRET NTFS_CHECK_RUN::CheckLogFile(NTFS_FRS* record) {
  Line("Checking log file size");
  HeldAttribute data(record);
  KVRET ret = data.Open(ATTR_DATA);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  const uint64_t size = data->GetDataSize();
  // 8192 bytes are exactly the two 4096-byte restart pages; a shorter log has no room for them, so
  // the check ends here. Sizes of exactly 1 MB and 4 MB get no warning below.
  if (size < kMinimumLog) return Finding(ERR_NTFS_LOG_TOO_SHORT, SEVERITY_ERROR);
  if (size < kSmallLog) ret = Finding(ERR_NTFS_LOG_BELOW_1M, SEVERITY_WARNING);
  else if (size > kLargeLog) ret = Finding(ERR_NTFS_LOG_ABOVE_4M, SEVERITY_WARNING);
  if (ret != KV_OK) return ret;
  Line("Checking restart areas");
  uint8_t* pages = nullptr;
  if (kvGetMemory(static_cast<int32_t>(kRestartPages * kRestartPageSize), &pages) != KV_OK)
    return ERR_NO_MEMORY;
  for (uint32_t page = 0; page < kRestartPages && ret == KV_OK; ++page) {
    // The pages are placed one after the other, 4096 bytes apart, as CheckRestartPages and
    // NtfsRestartPagesClean expect.
    KVRET read = data->ReadRestartPage(page, pages + page * kRestartPageSize);
    if (read == ERR_NTFS_BAD_RESTART_MAGIC) {
      // No restart pages at all: the log's own checks stop here, silently.
      kvFreeMemory(&pages);
      return KV_OK;
    }
    if (read != KV_OK) {
      ret = Finding(read, SEVERITY_ERROR);
      kvFreeMemory(&pages);
      return ret;
    }
  }
  ret = CheckRestartPages(pages);
  kvFreeMemory(&pages);
  return ret;
}

// Clean means that both pages carry the dismount word; one page without it is enough for false.
// The caller supplies 8192 bytes and the right version, as the word's place depends on it: byte
// 108 of a page before version 3 (48 + 60), byte 116 from it on.
bool NtfsRestartPagesClean(const uint8_t* pages, bool version3) {
  const size_t dismountAt = version3 ? kDismountWordV3 : kDismountWord;
  for (uint32_t page = 0; page < kRestartPages; ++page)
    if (NtfsGet32(pages + page * kRestartPageSize + kRestartArea + dismountAt) != kCleanDismount)
      return false;
  return true;
}

// Reads both pages into the caller's buffer of 8192 bytes. There are three outcomes: KV_OK with
// present true, KV_OK with present false when a page lacks the restart signature, and an error.
// The buffer may be used only in the first case.
KVRET NtfsReadRestartPages(NTFS_VOLUME* volume, uint8_t* pages, bool* present) {
  *present = false;
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  KVRET ret = volume->GetFrsAttribute(FRS_LOGFILE, ATTR_DATA, 0, nullptr, &record, &data);
  for (uint32_t page = 0; ret == KV_OK && page < kRestartPages; ++page)
    ret = data->ReadRestartPage(page, pages + page * kRestartPageSize);
  // Tested by the record and not by ret, so that a failed page read also gives back what was
  // obtained.
  if (record != nullptr) volume->ReleaseFrsAttribute(&record, &data);
  if (ret == ERR_NTFS_BAD_RESTART_MAGIC) return KV_OK;
  *present = ret == KV_OK;
  return ret;
}

KVRET NTFS_CHECK_RUN::CheckRestartPages(const uint8_t* pages) {
  const size_t nameLengthAt = Version3() ? kClientNameLengthV3 : kClientNameLength;
  const size_t nameAt = Version3() ? kClientNameV3 : kClientName;
  bool formatOk = true;
  // Worked out separately from the format, so a log in an unexpected format is still tested for a
  // clean dismount if its warning is tolerated.
  const bool clean = NtfsRestartPagesClean(pages, Version3());
  for (uint32_t page = 0; page < kRestartPages; ++page) {
    const uint8_t* p = pages + page * kRestartPageSize;
    const uint8_t* area = p + kRestartArea;
    // One flag gathers the result of both pages, so at most one format warning is given. The name
    // is compared only when its length and all other fields were right.
    formatOk = formatOk && NtfsGet16(p + NTFS_MS_USA_OFFSET) == NTFS_RSTR_USA &&
               NtfsGet16(p + NTFS_MS_USA_COUNT) == kRestartUsaCount &&
               NtfsGet32(p + kRestartSystemPageSize) == kRestartPageSize &&
               NtfsGet32(p + kRestartLogPageSize) == kRestartPageSize &&
               NtfsGet16(p + kRestartAreaOffset) == kRestartArea &&
               NtfsGet16(p + kRestartMajorVersion) == kRestartVersion &&
               NtfsGet32(area + nameLengthAt) == kLogClientBytes;
    for (uint32_t i = 0; formatOk && i < kLogClientBytes / 2; ++i)
      formatOk = NtfsGet16(area + nameAt + 2 * i) == kLogClient[i];
  }
  KVRET ret = formatOk ? KV_OK : Finding(ERR_NTFS_BAD_RESTART_FORMAT, SEVERITY_WARNING);
  if (ret != KV_OK) return ret;
  Line("Checking for improperly dismounted volume");
  if (!clean) {
    ret = DirtyFinding();
    if (ret != KV_OK) return ret;
  }
  Line("Comparing restart areas");
  // The pages are const, so the comparison works on copies in which a field can be blanked.
  uint8_t first[kRestartPageSize];
  uint8_t second[kRestartPageSize];
  std::memcpy(first, pages, kRestartPageSize);
  std::memcpy(second, pages + kRestartPageSize, kRestartPageSize);
  // The update sequence number may differ between two pages with the same content, so it is zeroed
  // in both copies. Every other byte has to agree.
  NtfsPut16(first + kRestartUsn, 0);
  NtfsPut16(second + kRestartUsn, 0);
  if (std::memcmp(first, second, kRestartPageSize) != 0)
    return Finding(ERR_NTFS_RESTART_MISMATCH, SEVERITY_ERROR);
  return KV_OK;
}

KVRET NTFS_CHECK_RUN::CheckVolumeRecord(NTFS_FRS* record) {
  Line("Checking label and version");
  const char* pad = "                       ";
  {
    // The label is only printed. A volume without one, or with an empty one, gives no finding.
    HeldAttribute label(record);
    if (label.Open(ATTR_VOLUME_NAME) == KV_OK) {
      uint32_t length = 0;
      const uint8_t* value = label->GetResidentValue(&length);
      if (value != nullptr && length >= 2) {
        char16_t name[NTFS_MAX_NAME + 1];
        // Cut to the buffer's size before copying; the length is in bytes, two for each character.
        const uint32_t chars = length / 2 > NTFS_MAX_NAME ? NTFS_MAX_NAME : length / 2;
        NtfsCopyName(value, chars, name);
        DPRINTF("%sVolume label [%s]\n", pad, NtfsPrintableName(chars, name));
      }
    }
  }
  HeldAttribute information(record);
  KVRET ret = information.Open(ATTR_VOLUME_INFORMATION);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  uint32_t length = 0;
  const uint8_t* value = information->GetResidentValue(&length);
  // A value too short for its fields is reported as if the attribute were missing, before any
  // field is read.
  if (value == nullptr || length < VOLINFO_SIZE)
    return Finding(ERR_NTFS_ATTRIBUTE_MISSING, SEVERITY_ERROR);
  // Must be stored before the log and the later records are checked, as their offsets, names and
  // rules depend on the version.
  version_ = value[VOLINFO_MAJOR];
  const uint16_t flags = NtfsGet16(value + VOLINFO_FLAGS);
  DPRINTF("%sNTFS Version: %d.%-2d\n", pad, static_cast<int>(value[VOLINFO_MAJOR]),
          static_cast<int>(value[VOLINFO_MINOR]));
  DPRINTF("%sNTFS Flags: %02X\n", pad, static_cast<unsigned>(flags));
  // A volume marked dirty was not dismounted cleanly: as with the log's word, no repair is
  // offered on it.
  if (flags & kVolumeDirty) return DirtyFinding();
  return KV_OK;
}

// A volume not dismounted cleanly: no repair is offered on it, and when this finding is the
// one that ends the run (an operation's check that stops at its first error), the person hears
// why, not only that there were too many errors.
KVRET NTFS_CHECK_RUN::DirtyFinding() {
  // Cleared before the finding is made, so that this finding too is raised with repair already
  // off. It stays off for what follows if the run continues.
  fix_ = 0;
  const KVRET ret = Finding(ERR_NTFS_DIRTY, SEVERITY_ERROR);
  return ret == ERR_TOO_MANY_ERRORS ? ERR_NTFS_DIRTY : ret;
}

KVRET NTFS_CHECK_RUN::CheckAttrDef(NTFS_FRS* record) {
  DPRINTF("%s:      Checking attribute definition table size\n", kNtfsCheckName);
  HeldAttribute data(record);
  KVRET ret = data.Open(ATTR_DATA);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  // Only a lower bound: a longer table passes, and the entries themselves are not looked at.
  if (data->GetDataSize() < kMinimumAttrDef)
    return Finding(ERR_NTFS_ATTRDEF_SIZE, SEVERITY_ERROR, record->Number(), ATTR_DATA);
  return KV_OK;
}

// Used for the root and, from version 3, for record 11. It tests that the record is a directory
// and that the resident index root has the expected form; the index entries are not walked.
KVRET NTFS_CHECK_RUN::CheckIndexRecord(NTFS_FRS* record) {
  const uint32_t n = record->Number();
  Line(n == FRS_ROOT ? "Checking root index structure" : "Checking extended index structure");
  bool directory = (NtfsGet16(record->Buffer() + FRS_FLAGS) & FRS_FLAG_DIRECTORY) != 0;
  // The root must be marked twice, in the record's header and in the attributes of its file name.
  // For record 11 the header flag suffices.
  if (directory && n == FRS_ROOT) {
    HeldAttribute name(record);
    uint32_t length = 0;
    const uint8_t* value = name.Open(ATTR_FILE_NAME) == KV_OK ? name->GetResidentValue(&length)
                                                              : nullptr;
    directory = value != nullptr && length >= FILENAME_HEADER &&
                (NtfsGet32(value + FILENAME_ATTRIBUTES) & kDirectoryAttribute) != 0;
  }
  if (!directory) return Finding(ERR_NTFS_ROOT_NOT_DIRECTORY, SEVERITY_ERROR, n, ATTR_FILE_NAME);
  HeldAttribute root(record);
  uint32_t length = 0;
  const uint8_t* value = root.Open(ATTR_INDEX_ROOT, NTFS_I30_LENGTH, NTFS_I30_NAME) == KV_OK
                             ? root->GetResidentValue(&length)
                             : nullptr;
  // The length test stands first so that the fields after it are read only if they exist. The
  // block size must equal the count times IndexUnit(): 1 * 4096 on 4 KB clusters. The first entry
  // follows the index header directly, and the bytes in use equal the bytes allocated, so the root
  // has no spare room.
  const bool good = value != nullptr && length >= IROOT_HEADER + IH_SIZE &&
                    NtfsGet32(value + IROOT_COLLATION) == kCollationFileName &&
                    NtfsGet32(value + IROOT_BLOCK_SIZE) ==
                        uint32_t{value[IROOT_CLUSTERS_PER_BLOCK]} * IndexUnit() &&
                    NtfsGet32(value + IROOT_HEADER + IH_FIRST_ENTRY) == IH_SIZE &&
                    NtfsGet32(value + IROOT_HEADER + IH_BYTES_IN_USE) ==
                        NtfsGet32(value + IROOT_HEADER + IH_BYTES_ALLOCATED);
  return good ? KV_OK : Finding(ERR_NTFS_ROOT_FORMAT, SEVERITY_ERROR, n, ATTR_INDEX_ROOT);
}

// Checks the bitmap's size and placement, then loads it into the maps. Findings that would make
// the loading meaningless return at once; a wrong size or a fragmented bitmap only does so if
// Finding says so.
KVRET NTFS_CHECK_RUN::CheckVolumeBitmap(NTFS_FRS* record) {
  Line("Checking size of volume bitmap");
  HeldAttribute data(record);
  KVRET ret = data.Open(ATTR_DATA);
  if (ret != KV_OK) return Finding(ret, SEVERITY_CRITICAL);
  const uint64_t clusters = volume_->totalClusters_;
  const uint64_t bytes = data->GetDataSize();
  const uint64_t expected = NtfsUp64(clusters);
  if (bytes > data->GetAllocatedSize())
    return Finding(ERR_NTFS_SIZES, SEVERITY_CRITICAL, FRS_BITMAP, ATTR_DATA);
  // Too short is the critical case here, as clusters would have no bit. CheckMft grades its bitmap
  // the other way round.
  if (bytes * 8 != expected) {
    ret = Finding(ERR_NTFS_BITMAP_SIZE,
                  bytes * 8 < expected ? SEVERITY_CRITICAL : SEVERITY_ERROR, FRS_BITMAP, ATTR_DATA);
    if (ret != KV_OK) return ret;
  }
  // A resident attribute has no runs, and the rules below work on them.
  if (!(data->Flags() & NA_NON_RESIDENT)) return Finding(ERR_NTFS_RESIDENT, SEVERITY_CRITICAL);
  const uint32_t needed = volume_->ClustersForBytes(bytes);
  const NTFS_RUN* first = data->Runs();
  if (data->RunClusters() < needed)
    return Finding(ERR_NTFS_TOO_FEW_CLUSTERS, SEVERITY_CRITICAL);
  Line("Checking contiguousness of volume bitmap");
  // Contiguous means that the first run alone holds all the data: 40000 bytes on 4096-byte
  // clusters need 10 clusters, so a first run of 6 gives a warning. A first run without a real
  // cluster counts as fragmented too.
  if (first == nullptr || !IsRealLcn(first->lcn) || first->length < needed) {
    ret = Finding(ERR_NTFS_BITMAP_FRAGMENTED, SEVERITY_WARNING, FRS_BITMAP, ATTR_DATA);
    if (ret != KV_OK) return ret;
  }
  Line("Counting used clusters in volume bitmap");
  // Keeps the bit count within the 32 bits that the maps use.
  if (bytes * 8 >= 0xFFFFFFF0u) return Finding(ERR_NTFS_CLUSTER_TOO_LARGE, SEVERITY_CRITICAL);
  const uint32_t bits = static_cast<uint32_t>(bytes * 8 > expected ? bytes * 8 : expected);
  if (volumeMap_.Allocate(bits) != KV_OK || workMap_.Allocate(bits) != KV_OK) return ERR_NO_MEMORY;
  ret = data->Read(0, volumeMap_.Bytes(), static_cast<uint32_t>(bytes));
  if (ret != KV_OK) return Finding(ret, SEVERITY_CRITICAL);
  // workMap_ starts as a second copy of the bitmap on disk, with the same size, so it can change
  // while volumeMap_ keeps what was read.
  std::memcpy(workMap_.Bytes(), volumeMap_.Bytes(), volumeMap_.ByteCount());
  // The size on disk, which can be smaller than the maps when the bitmap is too short.
  volumeBitmapBits_ = bytes * 8;
  clusterMapsLoaded_ = true;
  // The range given to CountSet includes its last cluster, hence the - 1, and an empty volume is
  // handled apart because 0 - 1 would wrap. Padding bits behind the last cluster are not counted.
  usedClusters_ = clusters == 0 ? 0
                                : volumeMap_.CountSet(0, static_cast<uint32_t>(clusters - 1),
                                                      STATE_MAP_COUNT_ALL);
  return KV_OK;
}

KVRET NTFS_CHECK_RUN::CheckBootFile(NTFS_FRS* record) {
  Line("Checking position of primary Boot record");
  HeldAttribute data(record);
  KVRET ret = data.Open(ATTR_DATA);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  uint32_t lcn = 0, within = 0;
  // The boot sector is the volume's first sector, so the file's first byte must lie at the very
  // start of cluster 0, and in clusters of its own rather than inside the record.
  if (data->LocateByte(0, &lcn, &within) != KV_OK || lcn != 0 || within != 0 ||
      !(data->Flags() & NA_NON_RESIDENT)) {
    ret = Finding(ERR_NTFS_BOOT_POSITION, SEVERITY_ERROR, FRS_BOOT, ATTR_DATA);
    if (ret != KV_OK) return ret;
  }
  Line("Checking size of primary Boot record");
  if (data->GetDataSize() < NTFS_SECTOR) {
    ret = Finding(ERR_NTFS_BOOT_TOO_SHORT, SEVERITY_WARNING, FRS_BOOT, ATTR_DATA);
    if (ret != KV_OK) return ret;
  }
  const char* pad = "                       ";
  const uint8_t* boot = volume_->boot_;
  DPRINTF("%sBoot Signature: %02X %02X %02X\n", pad, boot[0], boot[1], boot[2]);
  DPRINTF("%sBoot OEM Name:  [%.8s]\n", pad, reinterpret_cast<const char*>(boot + NTFS_BOOT_OEM));
  Line("Checking backup Boot record");
  const uint32_t centre = volume_->centreCopy_;
  const uint32_t end = volume_->lastCopy_;
  // The remainders keep the index within the nine texts, from 0 to 2 * 3 + 2 = 8.
  DPRINTF("%s%s\n", pad, kBackupTexts[(centre % 3) * 3 + end % 3]);
  if (centre == BOOT_COPY_ABSENT && end == BOOT_COPY_ABSENT)
    return Finding(ERR_NTFS_BACKUP_BOOT, SEVERITY_WARNING, FRS_BOOT, ATTR_DATA);
  // The position is tested only if the centre copy is the sole one. With any copy at the end,
  // whole or partial, the check is finished.
  if (centre != BOOT_COPY_ABSENT && end == BOOT_COPY_ABSENT) {
    Line("Checking position of center backup Boot record");
    const uint32_t spc = volume_->sectorsPerCluster_;
    const uint64_t allocated = data->GetAllocatedSize() / volume_->clusterSize_;
    // The file needs one cluster for the start of the volume and a separate one for the centre
    // copy.
    if (allocated < kCentreClusters)
      return Finding(ERR_NTFS_BOOT_TOO_SHORT, SEVERITY_WARNING, FRS_BOOT, ATTR_DATA);
    // The centre in clusters: 2048000 sectors at 8 per cluster are 256000 clusters, so middle is
    // 128000. The file's last cluster must then lie from 128000 to 128007, a window as many
    // clusters wide as a cluster has sectors.
    const uint32_t middle = partition_->sectorCount / spc / 2;
    KVRET located = data->LocateByte((allocated - 1) * volume_->clusterSize_, &lcn, &within);
    if (located != KV_OK || lcn < middle || lcn >= middle + spc || within != 0)
      return Finding(ERR_NTFS_BACKUP_BOOT, SEVERITY_WARNING, FRS_BOOT, ATTR_DATA);
  }
  return KV_OK;
}

KVRET NTFS_CHECK_RUN::CheckBadClusters(NTFS_FRS* record) {
  Line("Checking size of Bad Cluster file");
  {
    // The unnamed stream must exist and be empty. It is released before the named stream is
    // opened.
    HeldAttribute data(record);
    KVRET ret = data.Open(ATTR_DATA);
    if (ret == KV_OK && data->GetDataSize() != 0)
      ret = Finding(ERR_NTFS_BADCLUS_DATA, SEVERITY_WARNING, FRS_BADCLUS, ATTR_DATA);
    else if (ret != KV_OK)
      ret = Finding(ret, SEVERITY_ERROR);
    if (ret != KV_OK) return ret;
  }
  HeldAttribute bad(record);
  KVRET ret = bad.Open(ATTR_DATA, kBadLength, kBadName);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  // Divided before multiplying, so a partial cluster at the end is dropped: 2047999 sectors at 8
  // per cluster give 255999 clusters, or 1048571904 bytes at 4096 each. The stream $Bad spans the
  // whole volume, whatever number of clusters is bad.
  const uint64_t expected = NtfsGet64(volume_->boot_ + NTFS_BOOT_TOTAL_SECTORS) /
                            volume_->sectorsPerCluster_ * volume_->clusterSize_;
  if (bad->GetDataSize() != expected)
    return Finding(ERR_NTFS_BADCLUS_SIZE, SEVERITY_WARNING, FRS_BADCLUS, ATTR_DATA);
  return KV_OK;
}

KVRET NTFS_CHECK_RUN::CheckUpcase(NTFS_FRS* record) {
  Line("Checking size of Upper Case table");
  HeldAttribute data(record);
  KVRET ret = data.Open(ATTR_DATA);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  // Returns even when the warning is tolerated, because the comparisons below need exactly the
  // full table.
  if (data->GetDataSize() != kUpcaseBytes)
    return Finding(ERR_NTFS_UPCASE_SIZE, SEVERITY_WARNING, kUpcaseRecord, ATTR_DATA);
  Line("Checking contents of Upper Case table");
  uint8_t* table = nullptr;
  if (kvGetMemory(static_cast<int32_t>(kUpcaseBytes), &table) != KV_OK) return ERR_NO_MEMORY;
  ret = data->Read(0, table, static_cast<uint32_t>(kUpcaseBytes));
  // The first variant the table equals names it: variants that differ only where the table
  // has no entries (the collation's block 0x10) are the same table.
  uint32_t variant = kUpcaseVariants;
  // Stops at the first variant that matches; a failed read skips the loop, so the buffer is not
  // compared.
  for (uint32_t v = 0; ret == KV_OK && v < kUpcaseVariants && variant == kUpcaseVariants; ++v) {
    bool same = true;
    for (uint32_t c = 0; c < kUpcaseEntries && same; ++c)
      same = NtfsGet16(table + 2 * c) == NtfsUpcase(static_cast<char16_t>(c), v);
    if (same) variant = v;
  }
  // The looser test is a last resort, made only when no known variant matches. A table that passes
  // it gives no finding.
  const bool newer = ret == KV_OK && variant == kUpcaseVariants && IsNewerUpcaseTable(table);
  // Freed before the results are judged, so none of the returns below has to do it.
  kvFreeMemory(&table);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  if (newer) {
    DPRINTF("%s:       Upcase table has a newer format.\n", kNtfsCheckName);
    return KV_OK;
  }
  if (variant == kUpcaseVariants)
    return Finding(ERR_NTFS_UPCASE_CONTENTS, SEVERITY_WARNING, kUpcaseRecord, ATTR_DATA);
  // Variants 0, 1 and 2 are reported as 3, 4 and 5.
  DPRINTF("%s:       Upcase table has NT %d.x format.\n", kNtfsCheckName,
          static_cast<int>(variant + 3));
  return KV_OK;
}
