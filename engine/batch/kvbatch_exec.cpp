// The batch executor: reading, the snapshot comparison, running, tagging.
#include "engine/batch/kvbatch_exec.h"

#include <algorithm>
#include <memory>
#include <new>

#include "engine/kvavail.h"
#include "engine/kvfile.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "engine/progress.h"
#include "engine/uibridge.h"

namespace {

// Reads a batch file into linked lists, runs the operations and marks the file as processed.
// ReadBatchList loads the bytes and hands them to ParseBuffer, which passes the lines one by one
// to ParseLine; operation lines go on to ParseOperation, and the first of them triggers the
// comparison of the snapshot with the disks. ExecuteList then runs the operations in file order
// and frees the lists, so another run needs another read. Reading and tagging share `path_`, which
// decides the file that receives the tag line.
constexpr uint32_t kLastPercent = 99;

// The partition that holds a drive path's letter; null for other paths.
KVPARTITION* PartitionOfPath(const char* path) {
  return kvIsDrivePath(path) ? FindPartitionByLetter(path[0]) : nullptr;
}

// The close has to come before the delete because kvFileClose works on the object. A FilePtr that
// holds null runs no deleter, so a failed open needs no cleanup.
struct FileCloser {
  void operator()(FILE_BASE* file) const {
    kvFileClose(file);
    delete file;
  }
};
using FilePtr = std::unique_ptr<FILE_BASE, FileCloser>;

// An empty file succeeds with empty `bytes` and without a read call. A short read is an error, so
// a truncated copy is neither parsed nor written back by the tagging.
KVRET ReadAll(FILE_BASE* file, std::string& bytes) {
  uint64_t size = 0;
  KVRET ret = kvFileSize(file, &size);
  if (ret != KV_OK) return ret;
  // kvFileRead takes a 32-bit count; without this test the cast below would cut a larger size.
  if (size > UINT32_MAX) return ERR_FILE_SIZE;
  bytes.assign(static_cast<size_t>(size), '\0');
  uint32_t done = 0;
  if (size != 0) ret = kvFileRead(file, bytes.data(), static_cast<uint32_t>(size), &done);
  if (ret == KV_OK && done != size) ret = ERR_FILE_READ;
  return ret;
}

}  // namespace

// An empty path and a failed open share one code, which ReadBatchList uses to tell that there is
// no file to tag.
KVRET ReadBatchFileBytes(const char* path, std::string& bytes) {
  bytes.clear();
  if (path == nullptr || *path == '\0') return ERR_BATCH_NOT_FOUND;
  FilePtr file(kvFileOpen(path, FILE_READ | FILE_BINARY, PartitionOfPath(path)));
  if (!file) return ERR_BATCH_NOT_FOUND;
  return ReadAll(file.get(), bytes);
}


// Adds at the tail, so a list keeps the order of the lines in the file. `head` and `tail` are null
// together or set together; the list owns the record from here on.
template <typename T>
void KVBatchMgrExec::Append(T*& head, T*& tail, T* record) {
  if (tail != nullptr) tail->next = record;
  else head = record;
  tail = record;
}

KVRET KVBatchMgrExec::ReadBatchList(const char* path) {
  // Stored before anything can fail, so that the error tag below goes to the file that was just
  // read.
  path_ = path != nullptr ? path : "";
  std::string bytes;
  KVRET ret = ReadBatchFileBytes(path, bytes);
  if (ret == ERR_BATCH_NOT_FOUND) return ret;
  DPRINTF("\r\n\r\nContents of Batch File:\r\n");
  if (ret == KV_OK)
    ret = ParseBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // A file that already carries a tag is left alone, so the message of its earlier run stays on
  // the first line.
  if (ret != KV_OK && ret != ERR_BATCH_PROCESSED) {
    char message[BATCH_LINE_SIZE];
    std::snprintf(message, sizeof message, "Error %u reading the batch file.", ret);
    DPRINTF("ReadBatchList: %s", message);
    TagBatchFileProcessed(message);
  }
  return ret;
}

// Stops at the first bad line. Records parsed before it stay in the lists, so a nonzero result
// must keep the caller from running them. An empty buffer yields one empty line and succeeds with
// no operations.
KVRET KVBatchMgrExec::ParseBuffer(const uint8_t* data, size_t size) {
  // Set again for each buffer, so that a second file read by the same object gets its own
  // comparison.
  snapshotDue_ = true;
  BatchLineReader reader(data, size);
  std::string_view line;
  KVRET ret = KV_OK;
  while (reader.Next(line, ret)) {
    DPRINTF("%.*s", static_cast<int>(line.size()), line.data());
    // Tested on each line, not just the first, and before ParseLine, which would refuse the tag
    // word as an unknown operation.
    if (line.substr(0, std::string_view(BATCH_TAG_WORD).size()) == BATCH_TAG_WORD)
      return ERR_BATCH_PROCESSED;
    ret = ParseLine(line);
    if (ret != KV_OK) return ret;
  }
  return ret;
}

KVRET KVBatchMgrExec::ParseLine(std::string_view line) {
  const std::string_view word = line.substr(0, line.find(' '));
  // An empty line is accepted, which also covers the empty piece after a final CR LF. A line that
  // starts with a space has an empty first word too, but is refused.
  if (word.empty()) return line.empty() ? KV_OK : ERR_BATCH_UNKNOWN;
  if (word == BATCH_HEADER_WORD || word == BATCH_SECOND_REBOOT_WORD) return KV_OK;
  const int code = BatchReadableCode(word);
  // Used for a failed allocation as well as for a bad field, so running out of memory is reported
  // as this line's parse error.
  const KVRET fail = BatchParseCode(code);
  BatchFields f(line);
  switch (code) {
    case BATCH_INVALID: return ERR_BATCH_UNKNOWN;
    case BATCH_REBOOT_NEEDED: return KV_OK;
    case BATCH_DISK_CONFIG_CHECK: {
      uint16_t drv = 0;
      uint32_t start = 0, count = 0;
      uint8_t type = 0, fsClass = 0;
      if (!f.GetNumber16("Drv:", drv) || !f.GetNumber("OStrt:", start) ||
          !f.GetNumber("ONum:", count) || !f.GetNumber8("OParTyp:", type) ||
          !f.GetNumber8("OFSTyp:", fsClass))
        return fail;
      auto* record = new (std::nothrow) DiskConfigCheck(drv, start, count, type, fsClass);
      if (record == nullptr) return fail;
      Append(dcHead_, dcTail_, record);
      return KV_OK;
    }
    case BATCH_TESSELOR: {
      char oldLetter = 0, newLetter = 0;
      int32_t kind = 0;
      if (!f.GetLetter("ODrvLetter:", oldLetter) || !f.GetLetter("NDrvLetter:", newLetter) ||
          !f.GetSigned("DrvType:", kind))
        return fail;
      auto* record = new (std::nothrow) KVBatchTesselor(oldLetter, newLetter, kind);
      if (record == nullptr) return fail;
      Append(tsHead_, tsTail_, record);
      return KV_OK;
    }
    case BATCH_WINDOWS_DIR: {
      std::string dir;
      // The field must be present, but its text is not kept.
      return f.GetText("WinDir:", dir) ? KV_OK : fail;
    }
    case BATCH_NEW_WINDOWS_PARTITION:
      if (!f.GetNumber16("WinDrv:", winDisk_) || !f.GetNumber("WinStartSect:", winStart_) ||
          !f.GetNumber("WinNumSects:", winCount_))
        return fail;
      return KV_OK;
    case BATCH_TSCHECK: {
      std::string text;
      if (!f.GetText("DrvLetterList:", text)) return fail;
      auto* record = new (std::nothrow) KVBatchTSCheck(text);
      if (record == nullptr) return fail;
      // The old record goes only after the new one exists, so a failed allocation keeps it. With
      // several such lines the last one wins.
      delete tsCheck_;
      tsCheck_ = record;
      return KV_OK;
    }
    default: break;
  }
  // Reached by the first line that is an operation; the cases above have returned. Snapshot lines
  // must therefore come before it, since those that follow are stored but not compared.
  if (snapshotDue_ && snapshotCheck_) {
    const KVRET ret = CheckDiskConfig();
    if (ret != KV_OK) return ret;
  }
  // Cleared even when the comparison is switched off, and before the operation's own fields are
  // checked.
  snapshotDue_ = false;
  return ParseOperation(code, line);
}

// Reads the identity fields common to the operations, then those of the given kind. A record joins
// the list only when its whole line was read, so no half-filled operation can be run.
KVRET KVBatchMgrExec::ParseOperation(int code, std::string_view line) {
  const KVRET fail = BatchParseCode(code);
  BatchFields f(line);
  UniqueIDParams id;
  int32_t labelSize = 0;
  if (!f.GetNumber16("Drv:", id.Drv) || !f.GetSigned("OParClas:", id.OParClas) ||
      !f.GetNumber("OStrt:", id.OStrt) || !f.GetNumber("OEnd:", id.OEnd) ||
      !f.GetNumber8("OParTyp:", id.OParTyp) || !f.GetNumber8("OFSTyp:", id.OFSTyp) ||
      !f.GetLetter("ODrvLetter:", id.ODrvLetter) || !f.GetSigned("OLabTyp:", id.OLabTyp) ||
      !f.GetSigned("OLabSiz:", labelSize) || !f.GetLabel("OLab:", labelSize, id.OLab))
    return fail;
  // An empty or reversed region is a damaged line, not a partition.
  if (id.OEnd <= id.OStrt) return fail;

  KVBatchOperation* op = nullptr;
  switch (code) {
    case BATCH_COPY: {
      uint16_t dst = 0;
      uint32_t start = 0, end = 0;
      char letter = 0;
      if (!f.GetNumber16("DstDrv:", dst) || !f.GetNumber("DstStrt:", start) ||
          !f.GetNumber("DstEnd:", end) || !f.GetLetter("DrvLetter:", letter) || end <= start)
        return fail;
      op = new (std::nothrow) KVBatchCopy(id, dst, start, end, letter);
      break;
    }
    case BATCH_CREATE: {
      uint32_t start = 0, end = 0;
      int32_t cls = 0, labelType = 0, size = 0;
      uint8_t type = 0, fsClass = 0;
      char letter = 0;
      std::string label;
      if (!f.GetNumber("NStrt:", start) || !f.GetNumber("NEnd:", end) ||
          !f.GetSigned("NParClas:", cls) || !f.GetNumber8("NParTyp:", type) ||
          !f.GetNumber8("NFSTyp:", fsClass) || !f.GetLetter("DrvLetter:", letter) ||
          !f.GetSigned("NLabTyp:", labelType) || !f.GetSigned("NLabSiz:", size) ||
          !f.GetLabel("NLab:", size, label) || end <= start)
        return fail;
      op = new (std::nothrow) KVBatchCreate(id, start, end, cls, type, fsClass, letter, label);
      break;
    }
    case BATCH_FORMAT: {
      uint8_t fsClass = 0;
      // NLabTyp has to be there and be a number, but its value does not reach the record.
      int32_t labelType = 0, size = 0;
      std::string label;
      char letter = 0;
      if (!f.GetNumber8("NFSTyp:", fsClass) || !f.GetSigned("NLabTyp:", labelType) ||
          !f.GetSigned("NLabSiz:", size) || !f.GetLabel("NLab:", size, label) ||
          !f.GetLetter("DrvLetter:", letter))
        return fail;
      op = new (std::nothrow) KVBatchFormat(id, fsClass, label, letter);
      break;
    }
    case BATCH_LABEL: {
      int32_t labelType = 0, size = 0;
      std::string label;
      if (!f.GetSigned("NLabTyp:", labelType) || !f.GetSigned("NLabSiz:", size) ||
          !f.GetLabel("NLab:", size, label))
        return fail;
      op = new (std::nothrow) KVBatchSetVolLabel(id, label);
      break;
    }
    case BATCH_ADJUST:
    // The two kinds share the new region; the plain adjust leaves the switch before the FAT fields
    // are asked for.
    case BATCH_ADJUST_FAT: {
      uint32_t start = 0, end = 0;
      if (!f.GetNumber("NStrt:", start) || !f.GetNumber("NEnd:", end) || end <= start) return fail;
      if (code == BATCH_ADJUST) {
        op = new (std::nothrow) KVBatchAdjust(id, start, end);
        break;
      }
      uint32_t cluster = 0, root = 0;
      uint8_t fatType = 0;
      if (!f.GetNumber("FATClSiz:", cluster) || !f.GetNumber8("FATTyp:", fatType) ||
          !f.GetNumber("FATRootCap:", root))
        return fail;
      op = new (std::nothrow) KVBatchFATAdjust(id, start, end, cluster, fatType, root);
      break;
    }
    case BATCH_UNHIDE:
    case BATCH_CHANGE_DRIVELETTER: {
      char letter = 0;
      if (!f.GetLetter("DrvLetter:", letter)) return fail;
      if (code == BATCH_UNHIDE) op = new (std::nothrow) KVBatchUnHide(id, letter);
      else op = new (std::nothrow) KVBatchChangeDriveLetter(id, letter);
      break;
    }
    case BATCH_CONVERT: {
      uint8_t target = 0;
      if (!f.GetNumber8("NFSTyp:", target)) return fail;
      op = new (std::nothrow) KVBatchConvertTo(id, target);
      break;
    }
    case BATCH_DELETE: op = new (std::nothrow) KVBatchDelete(id); break;
    case BATCH_HIDE: op = new (std::nothrow) KVBatchHide(id); break;
    case BATCH_SET_ACTIVE: op = new (std::nothrow) KVBatchSetActive(id); break;
    case BATCH_BADSECTOR_RETEST: op = new (std::nothrow) KVBatchBadSectorRetest(id); break;
    default: return ERR_BATCH_UNKNOWN;
  }
  if (op == nullptr) return fail;
  Append(opHead_, opTail_, op);
  return KV_OK;
}

// Walks the disks and the snapshot side by side, so order counts as well as content. Free regions
// are skipped on both sides: a snapshot of A, free, B matches disks that show A, B. Operations
// without any snapshot line fail as soon as a partition that is not free turns up.
KVRET KVBatchMgrExec::CheckDiskConfig() {
  KVDISK* disk = nullptr;
  const KVRET ret = kvGetFirstDisk(&disk);
  if (ret != KV_OK) return ret;
  auto nextSnapshot = [](const DiskConfigCheck* c) {
    while (c != nullptr && c->OFSTyp == FS_FREE) c = c->next;
    return c;
  };
  const DiskConfigCheck* c = nextSnapshot(dcHead_);
  for (; disk != nullptr; disk = disk->next) {
    for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      if (p->fsClass == FS_FREE) continue;
      // The snapshot ran out first: the disks hold more partitions than it lists.
      if (c == nullptr) {
        DPRINTF("DEBUG: Drives or partitions have been detected that were not present when "
                "batch file was created.\n");
        return ERR_BATCH_CONFIG_CHANGED;
      }
      const char* reason = nullptr;
      // The first difference found names the reason. The disk number comes first because a
      // partition with equal sectors on another disk must not match.
      if (disk->index != c->Drv) reason = "DEBUG: di->Dn != GetDriveID()\n";
      else if (p->firstSector != c->OStrt) reason = "DEBUG: Start Sects don't match\n";
      else if (p->sectorCount != c->ONum) reason = "DEBUG: Num Sects don't match\n";
      else if (p->type != c->OParTyp) reason = "DEBUG: Partition types don't match\n";
      else if (p->fsClass != c->OFSTyp) reason = "DEBUG: FSTypes don't match\n";
      if (reason != nullptr) {
        DPRINTF("DEBUG: Drive di->Dn = %d\n", disk->index);
        DPRINTF("DEBUG: dg Drive     = %d\n", c->Drv);
        DPRINTF("DEBUG: pi partion start %d\n", static_cast<int>(p->firstSector));
        DPRINTF("DEBUG: dg partion start %d\n", static_cast<int>(c->OStrt));
        DPRINTF("DEBUG: pi partion num sects %d\n", static_cast<int>(p->sectorCount));
        DPRINTF("DEBUG: dg partion num sects %d\n", static_cast<int>(c->ONum));
        DPRINTF("DEBUG: pi partion type %c\n", '0' + p->type);
        DPRINTF("DEBUG: dg partion type %c\n", '0' + c->OParTyp);
        DPRINTF("DEBUG: pi partion FSType %c\n", '0' + p->fsClass);
        DPRINTF("DEBUG: dg partion FSType %c\n", '0' + c->OFSTyp);
        DPRINTF("%s", reason);
        return ERR_BATCH_CONFIG_CHANGED;
      }
      c = nextSnapshot(c->next);
    }
  }
  // The disks ran out first: a partition in the snapshot is gone.
  if (c != nullptr) {
    DPRINTF("DEBUG: some Disk Config struct remaining that is not FS_FREE\n");
    return ERR_BATCH_CONFIG_CHANGED;
  }
  return KV_OK;
}

namespace {

// The free space, the room of every partition and the availability flags as the disks are
// now: each operation of a batch finds the room the operations before it made or took.
KVRET RefreshDisks() {
  KVDISK* disk = nullptr;
  KVRET ret = kvGetFirstDisk(&disk);
  for (int n = 0; ret == KV_OK && disk != nullptr && n < KV_MAX_DISKS; disk = disk->next, ++n) {
    // The disk is passed over, not reported, so one bad table does not stop work on the other
    // disks.
    if (disk->flags & DISK_BAD_TABLE) continue;
    // The old free records go first, so that the free space is worked out afresh and not added to
    // stale records.
    DropFreeRecords(disk);
    ret = ComputeFreeSpace(disk);
  }
  return ret == KV_OK ? UpdateAllPartitionFlags() : ret;
}

}  // namespace

KVRET KVBatchMgrExec::ExecuteList() {
  uint32_t n = 0;
  for (const KVBatchOperation* op = opHead_; op != nullptr; op = op->next) ++n;
  // Integer division gives equal steps: 3 operations get 0-33, 33-66 and 66-99. From 100
  // operations on the quotient would be 0, so the step is raised to 1 and the ranges are capped at
  // 99; operation 150 gets 99-99.
  const uint32_t step = n == 0 ? kLastPercent : std::max<uint32_t>(kLastPercent / n, 1);
  KVRET ret = KV_OK;
  std::unique_ptr<PROGRESS> level(new (std::nothrow) PROGRESS(PROGRESS_CAN_CANCEL));
  if (!level) {
    FreeLists();
    return ERR_NO_MEMORY;
  }
  uint32_t i = 1;
  bool failed = false;
  for (KVBatchOperation* op = opHead_; op != nullptr; op = op->next, ++i) {
    SetBatchOperationRange(level.get(), std::min((i - 1) * step, kLastPercent),
                           std::min(i * step, kLastPercent));
    // Has to run before each operation, since the one before may have changed the layout.
    ret = RefreshDisks();
    if (ret == KV_OK) ret = op->Execute(static_cast<uint16_t>(i), static_cast<uint16_t>(n), nullptr);
    if (ret != KV_OK) {
      char message[BATCH_LINE_SIZE];
      std::snprintf(message, sizeof message, "Error %u executing operation %u of %u", ret, i, n);
      DPRINTF("ExecuteList: %s", message);
      // The tag's own result is dropped, so the caller gets the code of the operation that failed.
      // The operations after it do not run.
      TagBatchFileProcessed(message);
      failed = true;
      break;
    }
  }
  // Replaces `level`, which is destroyed when this function returns, on success and failure alike.
  SetBatchOperationRange(nullptr, 0, 100);
  if (!failed) {
    BATCH_OP_DESC done{};
    kvUiBridge().DescribeOperation(&done);
    // A batch whose operations all ran still returns an error when the file cannot be tagged. An
    // empty batch is tagged too.
    ret = TagBatchFileProcessed(nullptr);
    if (ret == KV_OK) ret = level->Finish();
  }
  FreeLists();
  return ret;
}

// Puts the new line in front and keeps the old content, an earlier tag included. The last tag
// written is thus the first line, the one IsBatchFileTagged reads.
KVRET KVBatchMgrExec::TagBatchFileProcessed(const char* message) {
  DPRINTF("\nTagBatchFileProcessed ... %s", message != nullptr ? message : "");
  const std::string path = path_.empty() ? GetBatchFileName() : path_;
  if (path.empty()) {
    DPRINTF("\nUnable to get the batch file name.");
    return ERR_BATCH_WRITE;
  }
  const std::string tag = BatchTagLine(message);
  KVRET ret = KV_OK;
  FilePtr file(kvFileOpen(path.c_str(), FILE_READ_WRITE | FILE_BINARY,
                          PartitionOfPath(path.c_str())));
  if (!file) {
    DPRINTF("\nUnable to open the batch file to be tagged.");
    return ERR_FILE_OPEN;
  }
  // The file has to be read whole first, because the replacement below is given the complete new
  // content.
  std::string content;
  ret = ReadAll(file.get(), content);
  // Reached through the system, a new file replaces the old one whole.
  const std::string whole = tag + content;
  if (ret == KV_OK) ret = kvFileReplace(file.get(), whole.data(), static_cast<uint32_t>(whole.size()));
  // Set after a successful write only, so Tagged() does not report an attempt that failed.
  if (ret == KV_OK) tagged_ = 1;
  DPRINTF("\nTagBatchFileProcessed complete (kvRet == %lu).", static_cast<unsigned long>(ret));
  return ret;
}

// A file that cannot be read gives 0 as well, so 0 does not prove that an untagged file exists.
int KVBatchMgrExec::IsBatchFileTagged(std::string& text) {
  DPRINTF("\nIsBatchFileTagged ...");
  text.clear();
  const std::string path = path_.empty() ? GetBatchFileName() : path_;
  std::string bytes;
  if (ReadBatchFileBytes(path.c_str(), bytes) != KV_OK) {
    DPRINTF("\nUnable to open the batch file to check for tag.");
    return 0;
  }
  return BatchTagOf(bytes, text);
}
