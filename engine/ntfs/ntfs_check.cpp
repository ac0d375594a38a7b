// ntfsCheckFs: the NTFS check of one partition.  Five phases over one loaded volume: the
// reserved records' format (ntfs_check_reserved.cpp), their clusters, every user record, the
// clusters nobody owns and the directory indexes.  Findings go to the error manager; the five
// kinds that can be repaired go as the error objects of ntfs_check_errors.h.
#include <cstring>
#include <new>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kverror.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_check_errors.h"
#include "engine/ntfs/ntfs_check_run.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

constexpr uint32_t kBadClusterRecord = FRS_BADCLUS;
constexpr uint32_t kReservedSteps = 32;
// AccountReservedRecords shares one progress bar with CheckReservedRecords and takes its upper
// part: record 0 reports step 17 of 32, record 10 step 27 of 32.
constexpr uint32_t kAccountingFirstStep = 17;
constexpr uint32_t kReservedProgressRecords = 304;
constexpr uint32_t kUserRecordsEnd = 19;
constexpr uint32_t kOrphanEnd = 20;
constexpr uint32_t kPercent = 100;
constexpr uint32_t kProgressEvery = 256;
constexpr int32_t kCaptionSystemFiles = 1010;
constexpr int32_t kCaptionUserFiles = 1011;
constexpr int32_t kCaptionLostClusters = 1009;
constexpr int32_t kCaptionIndexes = 1008;
constexpr uint16_t kRecordViewIndex = 8;
constexpr uint32_t kExtendRecord = 11;
constexpr char16_t kViewRootPrefix = u'$';

// How many of the finding's parameters its text prints.
uint32_t ParameterCount(KVRET code) {
  // Finding picks the logging call by this count. A code outside the check's own range, such as a
  // read error passed on from GetFrs, falls to the default and is logged without parameters,
  // whatever numbers the caller gave.
  switch (code) {
    case ERR_NTFS_SYSTEM_NOT_USED:
    case ERR_NTFS_RECORD_MARKED_FREE:
    case ERR_NTFS_RECORD_MARKED_USED:
    case ERR_NTFS_OVERFLOW_BITS:
    case ERR_NTFS_NOT_INDEX:
    case ERR_NTFS_NO_BLOCKS:
    case ERR_NTFS_BLOCK_BITMAP_MISSING:
    case ERR_NTFS_NO_DATA:
    case ERR_NTFS_NO_STANDARD_INFO:
    case ERR_NTFS_SYSTEM_COMPRESSED:
      return 1;
    case ERR_NTFS_BOOT_SECTOR:
    case ERR_NTFS_PARTITION:
    case ERR_NTFS_MIRROR_MISMATCH:
    case ERR_NTFS_MFT_BITMAP_SIZE:
    case ERR_NTFS_LOG_BELOW_1M:
    case ERR_NTFS_LOG_ABOVE_4M:
      return 0;
    default:
      return code >= ERR_NTFS_CHECK_FIRST && code <= ERR_NTFS_CHECK_LAST ? 2 : 0;
  }
}

// A base record refers to no other record, so both the low 32 bits and the high part of its base
// reference must be zero. Extension records fail this test and are not accounted on their own.
bool IsBaseInUse(const NTFS_FRS* record) {
  const uint8_t* b = record->Buffer();
  return (record->Flags() & NF_IN_USE) && NtfsGet32(b + FRS_BASE_RECORD) == 0 &&
         NtfsReferenceHigh(b + FRS_BASE_RECORD) == 0;
}

// The first index root of a view index, whatever its name ("$O", "$R", "$SII" ...), in the
// record or through its attribute list.
bool HasViewRoot(NTFS_FRS* record) {
  // The position carries the search from one attribute to the next. The name is tested before the
  // attribute is released, and its length is tested first so that an unnamed root is not read as
  // if it had a first character.
  uint32_t position = 0;
  NTFS_ATTRIBUTE* a = nullptr;
  bool found = false;
  while (!found && record->OpenNextAttribute(ATTR_INDEX_ROOT, &position, &a) == KV_OK) {
    const uint8_t* r = a->Record();
    found = r[ATTR_NAME_LENGTH] != 0 && NtfsGet16(r + NtfsGet16(r + ATTR_NAME_OFFSET)) == kViewRootPrefix;
    record->ReleaseAttribute(&a);
  }
  return found;
}

// With `held` given and the attribute found, the caller owns the attribute and must release it
// before the record. When nothing is found, `held` is left untouched, so the caller has to set it
// to null beforehand.
bool HasAttribute(NTFS_FRS* record, uint32_t type, uint32_t nameLength, const char16_t* name,
                  NTFS_ATTRIBUTE** held = nullptr) {
  NTFS_ATTRIBUTE* a = nullptr;
  const bool found = record->GetAttribute(NA_MODE_EITHER, type, nameLength, name,
                                          NA_ANY_INSTANCE, 0, &a) == KV_OK;
  if (held != nullptr && found) *held = a;
  else record->ReleaseAttribute(&a);
  return found;
}

}  // namespace

NTFS_CHECK_RUN::~NTFS_CHECK_RUN() {
  delete inner_;
  delete outer_;
  delete volume_;
}

// The result tells the caller whether to go on. Without an error manager the code itself comes
// back, so the first finding ends the run. With one, the manager's answer counts, and KV_OK lets
// the check continue past the finding.
KVRET NTFS_CHECK_RUN::Finding(KVRET code, uint32_t severity, uint32_t first, uint32_t second) {
  if (kvErrorMgr == nullptr) return code;
  switch (ParameterCount(code)) {
    case 0: return kvErrorMgr->LogError(code, severity, nullptr);
    case 1: return kvErrorMgr->LogError1(code, severity, first, nullptr);
    default: return kvErrorMgr->LogError2(code, severity, first, second, nullptr);
  }
}

// ---- Progress ----------------------------------------------------------------------------------

KVRET NTFS_CHECK_RUN::Phase(uint32_t start, uint32_t end, int32_t caption) {
  // The previous phase's inner bar has to be finished and deleted first, as inner_ is overwritten
  // below. A failure or cancel reported there stops the new phase before it starts.
  KVRET ret = EndPhase();
  if (ret != KV_OK) return ret;
  ret = outer_->Update(start, 0);
  // The inner bar's progress fills just this part of the outer bar. The result of the outer Update
  // is returned at the end, so even after a cancel there is an inner_ for EndPhase to close.
  outer_->SetRange(start, end);
  inner_ = new (std::nothrow) PROGRESS(PROGRESS_CAN_CANCEL);
  if (inner_ == nullptr) return ERR_NO_MEMORY;
  inner_->SetSubBar(caption);
  return ret;
}

KVRET NTFS_CHECK_RUN::Step(uint32_t done, uint32_t total) {
  return inner_ != nullptr ? inner_->Update(done, total) : KV_OK;
}

KVRET NTFS_CHECK_RUN::EndPhase() {
  // Safe to call twice: inner_ is null after the first call. Both Phase and the end of Run rely on
  // this, since Run may arrive with or without an open phase.
  if (inner_ == nullptr) return KV_OK;
  KVRET ret = inner_->Finish();
  delete inner_;
  inner_ = nullptr;
  return ret;
}

// ---- The run -----------------------------------------------------------------------------------

KVRET NTFS_CHECK_RUN::Run() {
  // Cleared for the new attempt; ntfsCheckFs sets the flag again if the run fails.
  partition_->flags &= ~PART_UNREADABLE;
  volume_ = new (std::nothrow) NTFS_VOLUME(partition_);
  if (volume_ == nullptr) return ERR_NO_MEMORY;
  outer_ = new (std::nothrow) PROGRESS(PROGRESS_CAN_CANCEL);
  if (outer_ == nullptr) return ERR_NO_MEMORY;
  KVRET ret = Start();
  // The record scans go through $MFT in order (and a directory's entries mostly name records
  // made together): read it in blocks.
  if (ret == KV_OK) volume_->SetRecordReadAhead(true);
  if (ret == KV_OK) {
    // The reserved records get a share of the bar that shrinks as the volume grows: with records_
    // at 100 it is 304 / 100 = 3 percent, with 1000 the division gives 0 and is raised to 1. A
    // zero count is caught before the division.
    uint32_t reservedEnd = records_ == 0 ? 1 : kReservedProgressRecords / records_;
    if (reservedEnd < 1) reservedEnd = 1;
    ret = Phase(0, reservedEnd, kCaptionSystemFiles);
    if (ret == KV_OK) ret = CheckReservedRecords();
    // The later steps compare the records with the cluster and record maps, so the run stops here
    // if either was not loaded, even when the first phase only logged its findings and returned
    // KV_OK.
    if (ret == KV_OK && !clusterMapsLoaded_) ret = ERR_NTFS_NO_BITMAP;
    if (ret == KV_OK && !recordMapLoaded_) ret = ERR_NTFS_NO_BITMAP;
    if (ret == KV_OK) ret = AccountReservedRecords();
    if (ret == KV_OK) ret = Phase(reservedEnd, kUserRecordsEnd, kCaptionUserFiles);
    if (ret == KV_OK) ret = CheckUserRecords();
    if (ret == KV_OK) ret = Phase(kUserRecordsEnd, kOrphanEnd, kCaptionLostClusters);
    if (ret == KV_OK) ret = CheckOrphanClusters();
    if (ret == KV_OK) ret = Phase(kOrphanEnd, kPercent, kCaptionIndexes);
    if (ret == KV_OK) ret = CheckIndexes();
  }
  // Runs after a failure too, so that the last inner bar is closed. The earlier error takes
  // precedence over the one from closing.
  KVRET ended = EndPhase();
  if (ret == KV_OK) ret = ended;
  if (ret == KV_OK) ret = outer_->Finish();
  return ret;
}

void NTFS_CHECK_RUN::Figures(FS_CHECK_NTFS* out) const {
  std::memset(out, 0, sizeof *out);
  const uint64_t cluster = volume_ != nullptr ? volume_->clusterSize_ : 0;
  const uint32_t total = volume_ != nullptr ? static_cast<uint32_t>(volume_->totalClusters_) : 0;
  // Capped at the total so that the free count, total - used, cannot wrap below zero.
  const uint32_t used = usedClusters_ < total ? usedClusters_ : total;
  // File clusters include the unused tail of the files, which is taken off here: 3 clusters of
  // 4096 bytes with 1000 bytes of slack give 12288 - 1000 = 11288. The product is formed in 64
  // bits, as cluster counts times cluster size can exceed 32.
  out->fileBytes.Set(uint64_t{fileClusters_} * cluster - slackBytes_);
  out->slackBytes = slackBytes_;
  out->directoryBytes.Set(uint64_t{directoryClusters_} * cluster);
  out->systemBytes.Set(uint64_t{systemClusters_} * cluster);
  out->usedBytes.Set(uint64_t{used} * cluster);
  out->freeBytes.Set(uint64_t{total - used} * cluster);
  out->badBytes.Set(uint64_t{badClusters_} * cluster);
  out->totalBytes.Set(uint64_t{total} * cluster);
  out->fileClusters = fileClusters_;
  out->directoryClusters = directoryClusters_;
  out->systemClusters = systemClusters_;
  out->usedClusters = used;
  out->freeClusters = total - used;
  out->badClusters = badClusters_;
  out->totalClusters = total;
  out->userFiles = userFiles_;
  out->systemRecords = systemRecords_;
  out->directories = directories_;
}

// ---- Findings with error objects ---------------------------------------------------------------

KVRET NTFS_CHECK_RUN::HandOver(NTFS_ERROR* error, KVRET code, bool prepared, uint32_t first,
                               uint32_t second, bool* fixed) {
  *fixed = false;
  // Callers may pass the result of a failed allocation straight in; this is where it turns into
  // ERR_NO_MEMORY.
  if (error == nullptr) return ERR_NO_MEMORY;
  // An error object that could not be prepared is deleted here and reported as a plain finding,
  // followed by a critical one saying that the object failed. Without a manager the first Finding
  // returns the code, so the second is skipped.
  if (!prepared || kvErrorMgr == nullptr) {
    delete error;
    KVRET ret = Finding(code, SEVERITY_ERROR, first, second);
    if (ret == KV_OK) ret = Finding(ERR_NTFS_ERROR_OBJECT, SEVERITY_CRITICAL);
    return ret;
  }
  // From here the object is in the error manager's hands and is not deleted by this method.
  // Whether it was repaired is read back through the handle, not through the pointer passed in.
  KVERROR* handed = error;
  KVERRHANDLE handle = KVERRHANDLE_NONE;
  KVRET ret = kvErrorMgr->AddError(&handed, &handle);
  const KVERROR* listed = KVERRORHANDLER(handle).GetError();
  *fixed = listed != nullptr && listed->fixed != 0;
  return ret;
}

// Prepares a repaired record for a second walk. The first walk may have taken some of its clusters
// out of workMap_, and they would then look owned by somebody else. Only clusters that the volume
// bitmap marks used are put back, so one still marked free is found again.
void NTFS_CHECK_RUN::RestoreRecordClusters(NTFS_FRS* record) {
  uint32_t position = 0;
  NTFS_ATTRIBUTE* a = nullptr;
  while (record->OpenNextAttribute(0, &position, &a) == KV_OK) {
    for (const NTFS_RUN* run = (a->Flags() & NA_NON_RESIDENT) ? a->Runs() : nullptr; run != nullptr;
         run = run->next) {
      // Holes have no clusters on the volume and so no bits to restore.
      if (!IsRealLcn(run->lcn)) continue;
      for (uint32_t i = 0; i < run->length; ++i)
        if (volumeMap_.IsSet(run->lcn + i)) workMap_.Set(run->lcn + i);
    }
    record->ReleaseAttribute(&a);
  }
}

// Matches one base record's runs against the maps, and offers a repair if they disagree. The
// cluster and slack figures may be added to totals only when `accounted` is true; KV_OK alone can
// also mean that a finding was logged. The record may be released and read anew, so callers must
// use `*holder` afterwards and drop pointers into the old buffer.
KVRET NTFS_CHECK_RUN::CheckRecordClusters(NTFS_FRS** holder, uint32_t n, uint32_t* clusters,
                                          uint32_t* slack, bool* accounted) {
  *accounted = false;
  uint32_t type = 0;
  bool shared = false;
  KVRET found = NtfsCheckRecordClusters(*holder, &workMap_, &volumeMap_, clusters, slack, &type,
                                        &shared);
  if (found == KV_OK) {
    *accounted = true;
    return KV_OK;
  }
  NTFS_ERROR* error = nullptr;
  KVRET code = found;
  bool prepared = false;
  // One result code covers two cases: a cluster marked used but already claimed is a cross-link,
  // while one not marked used at all is an error of the volume bitmap. Each gets its own kind of
  // error object.
  if (found == ERR_NTFS_CLUSTER_NOT_ALLOCATED && shared) {
    code = ERR_CROSS_LINKED;
    error = new (std::nothrow) NTFS_CROSSLINK_ERROR(code, SEVERITY_ERROR, fix_, volume_, n, type);
    prepared = error != nullptr && error->Prepare() == KV_OK;
  } else if (found == ERR_NTFS_CLUSTER_NOT_ALLOCATED) {
    error = new (std::nothrow)
        NTFS_VOLBITMAP_ERROR(code, SEVERITY_ERROR, fix_, volume_, &workMap_, n);
    prepared = error != nullptr && error->Prepare() == KV_OK;
  } else if (found == ERR_NTFS_SIZES) {
    error = new (std::nothrow) NTFS_GENERAL_ERROR(code, SEVERITY_ERROR, fix_, volume_, n);
    prepared = error != nullptr && error->AddParamPair(n, type) == KV_OK;
  } else {
    // Other results have no error object, so they are logged without an offer to repair.
    return Finding(found, SEVERITY_ERROR, n, type);
  }
  bool fixed = false;
  KVRET ret = HandOver(error, code, prepared, n, type, &fixed);
  if (ret != KV_OK || !fixed) return ret;

  // Repaired: the record as it is now is walked again.
  volume_->ReleaseFrs(holder);
  // The repair may have changed the record on disk or deleted it, hence a mode that does not
  // insist on a record in use.
  ret = volume_->GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, holder);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR);
  if (!IsBaseInUse(*holder)) return KV_OK;   // the repair deleted it
  RestoreRecordClusters(*holder);
  // The second walk offers no further repair: what is still wrong is logged as a plain finding, so
  // one record cannot loop between repair and check.
  found = NtfsCheckRecordClusters(*holder, &workMap_, &volumeMap_, clusters, slack, &type, &shared);
  if (found == KV_OK) {
    *accounted = true;
    return KV_OK;
  }
  if (found == ERR_NTFS_CLUSTER_NOT_ALLOCATED && shared) return Finding(ERR_CROSS_LINKED, SEVERITY_ERROR);
  return Finding(found, SEVERITY_ERROR, n, type);
}

// ---- Phase 2: the reserved records' clusters ---------------------------------------------------

KVRET NTFS_CHECK_RUN::AccountReservedRecords() {
  for (uint32_t n = 0; n < kNtfsReservedRecords; ++n) {
    // Records below 11 must be in use to be read here. From 11 on a reserved record may be free,
    // and IsBaseInUse then passes over it.
    const uint32_t mode =
        n < kExtendRecord ? FRS_MODE_READ_IN_USE : FRS_MODE_READ | FRS_MODE_EXTENSION_OK;
    NTFS_FRS* record = nullptr;
    // A record that does not read was reported by the first phase.
    KVRET ret = volume_->GetFrs(n, mode, &record) == KV_OK ? KV_OK : ERR_NTFS_RECORD_UNUSED;
    if (ret == KV_OK && IsBaseInUse(record)) {
      uint32_t clusters = 0, slack = 0;
      bool accounted = false;
      ret = CheckRecordClusters(&record, n, &clusters, &slack, &accounted);
      if (accounted) {
        // The root directory counts as directory space and the bad cluster record gives the bad
        // figure; the other reserved records add up as system space.
        if (n == FRS_ROOT) directoryClusters_ += clusters;
        else if (n == kBadClusterRecord) badClusters_ = clusters;
        else systemClusters_ += clusters;
      }
    }
    KVRET released = volume_->ReleaseFrs(&record);
    // ERR_NTFS_RECORD_UNUSED merely stands for "skipped" in this loop and is replaced by the
    // result of the release, so an unreadable record does not end the phase.
    if (ret == ERR_NTFS_RECORD_UNUSED || ret == KV_OK) ret = released;
    if (ret == KV_OK) ret = Step(kAccountingFirstStep + n, kReservedSteps);
    if (ret != KV_OK) return ret;
  }
  DPRINTF("%s: ...  OK\n", kNtfsCheckName);
  return KV_OK;
}

// ---- Phase 3: user records ---------------------------------------------------------------------

KVRET NTFS_CHECK_RUN::CheckUserRecords() {
  DPRINTF("%s: Checking user file entries...\n", kNtfsCheckName);
  // The record count is asked for again on each pass instead of being kept from the start.
  for (uint32_t n = kNtfsReservedRecords; n < volume_->GetFrsCount(); ++n) {
    KVRET ret = CheckUserRecord(n);
    const uint32_t count = volume_->GetFrsCount();
    // The bar moves on the first user record and then on every 256th after it, which are also the
    // points where this loop can learn of a cancel.
    if (ret == KV_OK && (n - kNtfsReservedRecords) % kProgressEvery == 0)
      ret = Step(n - kNtfsReservedRecords + 1, count - kNtfsReservedRecords);
    if (ret != KV_OK) return ret;
  }
  DPRINTF("%s: ...  OK\n", kNtfsCheckName);
  return KV_OK;
}

// Compares one user record with the record bitmap, then treats it by kind: a free record ends
// there, an extension has its base checked, and a base record has its clusters accounted and its
// attributes tested. A record that passes as a directory is entered in the maps that CheckIndexes
// uses.
KVRET NTFS_CHECK_RUN::CheckUserRecord(uint32_t n) {
  NTFS_FRS* record = nullptr;
  KVRET ret = volume_->GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record);
  if (ret != KV_OK) return Finding(ret, SEVERITY_ERROR, n);
  const uint8_t* b = record->Buffer();
  if (!(record->Flags() & NF_IN_USE)) {
    if (recordMap_.IsSet(n)) ret = Finding(ERR_NTFS_RECORD_MARKED_USED, SEVERITY_ERROR, n);
    KVRET released = volume_->ReleaseFrs(&record);
    return ret != KV_OK ? ret : released;
  }
  if (!recordMap_.IsSet(n)) ret = Finding(ERR_NTFS_RECORD_MARKED_FREE, SEVERITY_ERROR, n);
  const uint32_t base = NtfsGet32(b + FRS_BASE_RECORD);
  // Record numbers are handled in 32 bits, so a reference with a high part cannot be followed.
  if (ret == KV_OK && NtfsReferenceHigh(b + FRS_BASE_RECORD) != 0)
    ret = Finding(ERR_NTFS_NUMBER_TOO_LARGE, SEVERITY_ERROR, n, 0);
  else if (ret == KV_OK && base != 0) {
    NTFS_FRS* owner = nullptr;
    // An extension must name a base that reads and is in use, and may not hold an attribute list
    // itself. Its clusters are not accounted at this point.
    ret = volume_->GetFrs(base, FRS_MODE_READ_IN_USE, &owner);
    ret = ret != KV_OK ? Finding(ret, SEVERITY_ERROR) : volume_->ReleaseFrs(&owner);
    if (ret == KV_OK && HasAttribute(record, ATTR_ATTRIBUTE_LIST, 0, nullptr))
      ret = Finding(ERR_NTFS_LIST_IN_EXTENSION, SEVERITY_ERROR, base, ATTR_ATTRIBUTE_LIST);
  } else if (ret == KV_OK) {
    uint32_t clusters = 0, slack = 0;
    bool accounted = false;
    ret = CheckRecordClusters(&record, n, &clusters, &slack, &accounted);
    // Tested again because a repair in CheckRecordClusters may have deleted the record. The flags
    // are likewise read from the current buffer, as `b` may point into the one released.
    if (ret == KV_OK && IsBaseInUse(record)) {
      const uint16_t flags = NtfsGet16(record->Buffer() + FRS_FLAGS);
      const bool view = (flags & kRecordViewIndex) != 0;
      const bool directory = (flags & FRS_FLAG_DIRECTORY) != 0;
      NTFS_ATTRIBUTE* name = nullptr;
      // The name stays held until the end of this block, because `value` below points into it.
      if (!HasAttribute(record, ATTR_FILE_NAME, 0, nullptr, &name))
        ret = Finding(ERR_NTFS_MISSING_NAME, SEVERITY_ERROR, n, ATTR_FILE_NAME);
      else if (!HasAttribute(record, ATTR_STANDARD_INFORMATION, 0, nullptr))
        ret = Finding(ERR_NTFS_NO_STANDARD_INFO, SEVERITY_ERROR, n);
      // A view index keeps its entries under a name of its own ("$O", "$Q", "$R" ...).
      const bool hasRoot = ret == KV_OK &&
                           (HasAttribute(record, ATTR_INDEX_ROOT, NTFS_I30_LENGTH, NTFS_I30_NAME) ||
                            (view && HasViewRoot(record)));
      // A logged finding can leave ret at KV_OK, so the tests go on and one record can collect
      // several findings. A directory without a name, for instance, also fails the length test
      // below, as its value is null.
      const bool hasData = ret == KV_OK && HasAttribute(record, ATTR_DATA, 0, nullptr);
      uint32_t length = 0;
      const uint8_t* value = name != nullptr ? name->GetResidentValue(&length) : nullptr;
      if (ret != KV_OK) {
      } else if (directory || view) {
        // A directory needs an index root, no unnamed data stream, and zero sizes in its file name
        // attribute. One that fails enters neither map, so phase 5 does not walk its index.
        if (!hasRoot) ret = Finding(ERR_NTFS_NOT_INDEX, SEVERITY_ERROR, n);
        else if (hasData) ret = Finding(ERR_NTFS_DIRECTORY_DATA, SEVERITY_ERROR, n, ATTR_DATA);
        else if (value == nullptr || length < FILENAME_HEADER ||
                 NtfsGet64(value + FILENAME_ALLOCATED) != 0 || NtfsGet64(value + FILENAME_DATA) != 0)
          ret = Finding(ERR_NTFS_INDEX_LENGTH, SEVERITY_ERROR, n, ATTR_FILE_NAME);
        else {
          // directoryMap_ also holds view indexes and is what NtfsCheckDirectoryIndex consults;
          // indexMap_ selects the records whose "$I30" index is walked.
          directoryMap_.Set(n);
          if (directory) indexMap_.Set(n);
          // A view index's clusters are directory clusters; only directories are counted as
          // such (a view index is a file to every outside tool).
          if (accounted) directoryClusters_ += clusters;
          if (accounted && directory) ++directories_;
        }
      } else if (!hasData) {
        ret = Finding(ERR_NTFS_NO_DATA, SEVERITY_ERROR, n);
      } else if (hasRoot || HasAttribute(record, ATTR_INDEX_ROOT, 0, nullptr)) {
        // hasRoot covers the "$I30" root; the second test catches an unnamed root on a record not
        // flagged as a directory.
        ret = Finding(ERR_NTFS_NOT_DIRECTORY, SEVERITY_ERROR, n, ATTR_INDEX_ROOT);
      } else if (accounted) {
        fileClusters_ += clusters;
        slackBytes_ += slack;
        ++userFiles_;
      }
      record->ReleaseAttribute(&name);
    }
  }
  KVRET released = volume_->ReleaseFrs(&record);
  return ret != KV_OK ? ret : released;
}

// ---- Phase 4: orphan clusters ------------------------------------------------------------------

KVRET NTFS_CHECK_RUN::CheckOrphanClusters() {
  // Must follow the accounting of reserved and user records: the bits still set in workMap_ are
  // then clusters marked used that no record has claimed.
  DPRINTF("%s: Checking for orphan clusters...\n", kNtfsCheckName);
  const uint32_t clusters = static_cast<uint32_t>(volume_->totalClusters_);
  uint32_t at = 0;
  while (at < clusters) {
    const uint32_t first = workMap_.FindNextSet(at);
    if (first == STATE_MAP_NO_POSITION || first >= clusters) break;
    uint32_t end = workMap_.FindNextClear(first);
    // The map may reach past the volume's last cluster, so the run is cut there. With bits 100 to
    // 104 set, first is 100 and end is 105; the finding names 100 and 104, and the search resumes
    // at 105.
    if (end == STATE_MAP_NO_POSITION || end > clusters) end = clusters;
    NTFS_ERROR* error = new (std::nothrow)
        NTFS_LOSTCLUSTER_ERROR(ERR_NTFS_LOST_CLUSTERS, SEVERITY_ERROR, fix_, volume_, first, end - 1);
    if (error == nullptr) return ERR_NO_MEMORY;
    const bool prepared = error->AddParamPair(first, end - 1) == KV_OK;
    bool fixed = false;
    // The error object carries ERR_NTFS_LOST_CLUSTERS; the other code is logged when the object
    // cannot be handed over.
    KVRET ret = HandOver(error, ERR_NTFS_LOST_NOT_LISTED, prepared, first, end - 1, &fixed);
    if (ret == KV_OK) ret = Step(end, clusters);
    if (ret != KV_OK) return ret;
    at = end;
  }
  // Bitmap bits beyond the last cluster must be set, so that they cannot be taken for free space.
  // With 1001 clusters and a 1008 bit map, bits 1001 to 1007 are tested, and each clear one is a
  // finding.
  for (uint64_t bit = clusters; bit < volumeBitmapBits_; ++bit) {
    if (volumeMap_.IsSet(static_cast<uint32_t>(bit))) continue;
    KVRET ret = Finding(ERR_NTFS_OVERFLOW_BITS, SEVERITY_ERROR, static_cast<uint32_t>(bit));
    if (ret != KV_OK) return ret;
  }
  DPRINTF("%s: ...  OK\n", kNtfsCheckName);
  return KV_OK;
}

// ---- Phase 5: directory indexes ----------------------------------------------------------------

KVRET NTFS_CHECK_RUN::CheckIndexes() {
  DPRINTF("%s: Checking index structure...\n", kNtfsCheckName);
  const uint32_t count = volume_->GetFrsCount();
  // Starts at 0, not at the first user record, so any reserved record entered in indexMap_ is
  // walked as well.
  for (uint32_t n = 0; n < count; ++n) {
    KVRET ret = KV_OK;
    if (indexMap_.IsSet(n)) {
      NTFS_FRS* record = nullptr;
      ret = volume_->GetFrs(n, FRS_MODE_READ_IN_USE, &record);
      if (ret != KV_OK) {
        ret = Finding(ret, SEVERITY_ERROR);
      } else {
        uint32_t named = 0;
        const KVRET found = NtfsCheckDirectoryIndex(record, &directoryMap_, &named);
        // This is the one index fault with an error object, which is given the directory's number
        // and the record number returned in `named`. Other faults are logged only.
        if (found == ERR_NTFS_PARENT_LACKS_FILE) {
          NTFS_ERROR* error = new (std::nothrow) NTFS_BAD_INDEXINFO_ERROR(
              found, SEVERITY_ERROR, fix_, volume_, n, named);
          const bool prepared = error != nullptr && error->AddParamPair(n, ATTR_INDEX_ROOT) == KV_OK;
          bool fixed = false;
          ret = HandOver(error, found, prepared, n, ATTR_INDEX_ROOT, &fixed);
        } else if (found != KV_OK) {
          ret = Finding(found, SEVERITY_ERROR, n, ATTR_INDEX_ROOT);
        }
        KVRET released = volume_->ReleaseFrs(&record);
        if (ret == KV_OK) ret = released;
      }
    }
    if (ret == KV_OK) ret = Step(n + 1, count);
    if (ret != KV_OK) return ret;
  }
  DPRINTF("%s: ...  OK\n", kNtfsCheckName);
  return KV_OK;
}

// ---- The entry -----------------------------------------------------------------------------------

KVRET ntfsCheckFs(KVPARTITION* partition, FS_CHECK_INFO* info, uint32_t unlocked) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  // Just the exact value 1 passes 0 to the run; any other value passes 1.
  NTFS_CHECK_RUN* run = new (std::nothrow) NTFS_CHECK_RUN(partition, unlocked != 1 ? 1 : 0);
  if (run == nullptr) return ERR_NO_MEMORY;
  KVRET ret = run->Run();
  // A cancel with no errors listed still hands over the figures gathered so far and leaves the
  // partition unmarked. A cancel after errors were listed is treated like any other failure.
  const bool cancelledClean =
      ret == ERR_CANCELLED && (kvErrorMgr == nullptr || kvErrorMgr->Count() == 0);
  if (ret == KV_OK || cancelledClean) {
    if (info != nullptr) {
      FS_CHECK_NTFS figures;
      run->Figures(&figures);
      // The caller's block must have room for a whole FS_CHECK_NTFS. It is left untouched when the
      // run fails.
      std::memcpy(info, &figures, sizeof figures);
    }
  } else {
    partition->flags |= PART_UNREADABLE;
  }
  delete run;
  return ret;
}
