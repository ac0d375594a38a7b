// The pending-operation records: their lines and their execution through the engine API.
#include "engine/batch/kvbatch_ops.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "engine/enapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "engine/kvmem.h"
#include "engine/kvpref.h"
#include "engine/kvtable.h"
#include "engine/progress.h"
#include "engine/uibridge.h"

namespace {

// The progress window of the running operation. Adjust reads it to share one window between a move
// and a resize; the level in it is borrowed, and nothing here frees it.
BatchOperationRange gRange;

KVRET NoNtfsStep(const char*) { return KV_OK; }
// Starts at the step that does nothing and returns KV_OK, and SetBatchNtfsConvertStep never stores
// null, so the conversion calls this pointer without a test.
BatchNtfsConvertStep gNtfsStep = NoNtfsStep;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into one line buffer: text past 1023 bytes is cut without notice. Labels are therefore
// joined to the result as strings and do not pass through here.
std::string Format(const char* format, ...) {
  char buffer[BATCH_LINE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The label as the file gives it: its text up to the first NUL, at most 255 bytes.
std::string LabelText(const std::string& label) {
  // The search for the NUL is bounded by the string's own size. The cap of 255 leaves room for the
  // terminator that CopyLabel adds in a field of BATCH_LABEL_SIZE bytes. A label of "DATA"
  // followed by two NULs gives "DATA".
  return label.substr(0, std::min(strnlen(label.c_str(), label.size()), BATCH_LABEL_SIZE - 1));
}

// Copies the label into a description field; its length.
int32_t CopyLabel(char* to, const std::string& label) {
  // The target must have room for 256 bytes, since the text may be 255 long and a NUL follows it.
  // The returned length does not count that NUL.
  const std::string text = LabelText(label);
  std::memcpy(to, text.data(), text.size());
  to[text.size()] = '\0';
  return static_cast<int32_t>(text.size());
}

// Without a preferences object the check counts as switched off.
bool BadSectorSetting(uint16_t disk) {
  return kvPreferences != nullptr && kvPreferences->CheckBadSectors(disk);
}

// The options word of create, resize and move: bit 0 the bad-sector setting of the disk,
// bit 1 set while OS/2 extended-attribute errors are not ignored.
uint32_t OptionsWord(uint16_t disk) {
  // With bad sectors checked and OS/2 errors not ignored the word is 3. Without preferences it is
  // 2: no bad-sector check, and the errors still count.
  uint32_t options = BadSectorSetting(disk) ? 1u : 0u;
  if (kvPreferences == nullptr || !kvPreferences->IgnoreOs2EaErrors()) options |= 2u;
  return options;
}

// Turns the class recorded in the file into a search mask, but only if the operation allows that
// class. Zero means refused, and FindOwnPartition reports it as ERR_BATCH_WRONG_CLASS; the free
// class has no case here and so ends there too.
int SearchMask(int32_t batchClass, int allowed) {
  switch (batchClass) {
    case BATCH_CLASS_PRIMARY: return (allowed & BATCH_ALLOW_PRIMARY) ? FIND_PRIMARY : 0;
    case BATCH_CLASS_EXTENDED: return (allowed & BATCH_ALLOW_EXTENDED) ? FIND_EXTENDED : 0;
    case BATCH_CLASS_LOGICAL: return (allowed & BATCH_ALLOW_LOGICAL) ? FIND_LOGICAL : 0;
    default: return 0;
  }
}

void Describe(const BATCH_OP_DESC& desc) { kvUiBridge().DescribeOperation(&desc); }

// The last sector of [start, end), for the inclusive searches of FindPartition.
uint32_t LastOf(uint32_t start, uint32_t end) { return end > start ? end - 1 : start; }

}  // namespace

// Stores the window and passes it on to the level if there is one. After Adjust has split its
// window, the half set last stays stored here.
void SetBatchOperationRange(PROGRESS* level, uint32_t start, uint32_t end) {
  gRange = {level, start, end};
  if (level != nullptr) level->SetRange(start, end);
}

const BatchOperationRange& CurrentBatchOperationRange() { return gRange; }

// Returns the step that was in place so that a caller can put it back later. Null selects the step
// that does nothing.
BatchNtfsConvertStep SetBatchNtfsConvertStep(BatchNtfsConvertStep step) {
  BatchNtfsConvertStep before = gNtfsStep;
  gNtfsStep = step != nullptr ? step : NoNtfsStep;
  return before;
}

// The counterpart of SearchMask when an identity is recorded. Free space gets a class as well, and
// any other kind gives 0.
int32_t BatchClassOf(const KVPARTITION* partition) {
  switch (PartitionKind(partition)) {
    case FIND_PRIMARY: return BATCH_CLASS_PRIMARY;
    case FIND_EXTENDED: return BATCH_CLASS_EXTENDED;
    case FIND_LOGICAL: return BATCH_CLASS_LOGICAL;
    case FIND_FREE: return BATCH_CLASS_FREE;
    default: return 0;
  }
}

// Records what CheckUniqueIDParams later compares, so the two must agree on the meaning of each
// field. OEnd is the sector after the last one: a start of 63 with 2048 sectors gives 2111. The
// partition must not be null.
UniqueIDParams BatchIdentityOf(uint16_t disk, const KVPARTITION* partition) {
  UniqueIDParams id;
  id.Drv = disk;
  id.OParClas = BatchClassOf(partition);
  id.OStrt = partition->firstSector;
  id.OEnd = partition->firstSector + partition->sectorCount;
  id.OParTyp = partition->type;
  id.OFSTyp = partition->fsClass;
  // The field's size bounds the scan, so a label that fills its field without a terminator is
  // still read correctly.
  id.OLab = LabelText(std::string(partition->label, strnlen(partition->label, KV_LABEL_SIZE)));
  id.ODrvLetter = partition->letter;
  return id;
}

// ---- Lines ---------------------------------------------------------------------------------

std::string KVBatchOperation::CommonText() const {
  // The label is cut once, before its size is printed, so OLabSiz always equals the number of
  // bytes that follow OLab. A reader takes exactly that many bytes, and a mismatch would shift
  // every field after the label.
  const std::string label = LabelText(id_.OLab);
  std::string line = Format("%s ", BatchOperationName(GetType()));
  line += Format("%s%d, ", "Drv:", id_.Drv);
  line += Format("%s%d, ", "OParClas:", id_.OParClas);
  line += Format("%s%lu, %s%lu, ", "OStrt:", static_cast<unsigned long>(id_.OStrt), "OEnd:",
                 static_cast<unsigned long>(id_.OEnd));
  line += Format("%s%d, %s%d, ", "OParTyp:", id_.OParTyp, "OFSTyp:", id_.OFSTyp);
  line += Format("%s%c, ", "ODrvLetter:", id_.ODrvLetter);
  line += Format("%s%d, %s%d, ", "OLabTyp:", id_.OLabTyp, "OLabSiz:",
                 static_cast<int>(label.size()));
  // No separator follows the label here; Write adds either the line end or the comma.
  return line + "OLab:" + label;
}

// A non-zero end closes the line. With 0 a comma is left open for the fields of a derived record,
// which start with a blank: "OLab:DATA," is followed by " NStrt:...".
KVRET KVBatchOperation::Write(FILE* file, int end) const {
  return BatchWrite(file, CommonText() + (end ? BATCH_EOL : ","));
}

// Writes the common part with the line left open, then its own fields and the line end, so the end
// argument is not used. If the second write fails, the file is left with an unfinished line. The
// other records with fields of their own work the same way.
KVRET KVBatchCopy::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  if (ret != KV_OK) return ret;
  return BatchWrite(file, Format(" %s%d, %s%lu, %s%lu, %s%c\r\n", "DstDrv:", DstDrv, "DstStrt:",
                                 static_cast<unsigned long>(DstStrt), "DstEnd:",
                                 static_cast<unsigned long>(DstEnd), "DrvLetter:", DrvLetter));
}

KVRET KVBatchCreate::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  if (ret != KV_OK) return ret;
  // As in CommonText, the size and the bytes must come from the same cut text.
  const std::string label = LabelText(NLab);
  std::string own = Format(" %s%lu, %s%lu, ", "NStrt:", static_cast<unsigned long>(NStrt),
                           "NEnd:", static_cast<unsigned long>(NEnd));
  own += Format("%s%d, %s%d, %s%d, %s%c, ", "NParClas:", NParClas, "NParTyp:", NParTyp,
                "NFSTyp:", NFSTyp, "DrvLetter:", DrvLetter);
  own += Format("%s%d, %s%d, ", "NLabTyp:", NLabTyp, "NLabSiz:", static_cast<int>(label.size()));
  return BatchWrite(file, own + "NLab:" + label + BATCH_EOL);
}

KVRET KVBatchFormat::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  if (ret != KV_OK) return ret;
  const std::string label = LabelText(NLab);
  std::string own = Format(" %s%d, ", "NFSTyp:", NFSTyp);
  own += Format("%s%d, %s%d, ", "NLabTyp:", NLabTyp, "NLabSiz:", static_cast<int>(label.size()));
  own += "NLab:" + label;
  // The drive letter comes after the label, so a reader can find it reliably only by first
  // skipping NLabSiz bytes; the label itself may contain commas and keywords.
  return BatchWrite(file, own + Format(", %s%c\r\n", "DrvLetter:", DrvLetter));
}

KVRET KVBatchSetVolLabel::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  if (ret != KV_OK) return ret;
  const std::string label = LabelText(NLab);
  std::string own =
      Format(" %s%d, %s%d, ", "NLabTyp:", NLabTyp, "NLabSiz:", static_cast<int>(label.size()));
  return BatchWrite(file, own + "NLab:" + label + BATCH_EOL);
}

KVRET KVBatchAdjust::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  if (ret != KV_OK) return ret;
  return BatchWrite(file, Format(" %s%lu, %s%lu\r\n", "NStrt:", static_cast<unsigned long>(NStrt),
                                 "NEnd:", static_cast<unsigned long>(NEnd)));
}

// Calls the base writer and not the one of KVBatchAdjust, because that one already ends the line
// and the FAT fields would land on a line of their own.
KVRET KVBatchFATAdjust::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  if (ret != KV_OK) return ret;
  std::string own = Format(" %s%lu, %s%lu,", "NStrt:", static_cast<unsigned long>(NStrt), "NEnd:",
                           static_cast<unsigned long>(NEnd));
  own += Format(" %s%lu, %s%lu, %s%lu\r\n", "FATClSiz:", static_cast<unsigned long>(FATClSiz),
                "FATTyp:", static_cast<unsigned long>(FATTyp), "FATRootCap:",
                static_cast<unsigned long>(FATRootCap));
  return BatchWrite(file, own);
}

KVRET KVBatchUnHide::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  return ret != KV_OK ? ret : BatchWrite(file, Format(" %s%c\r\n", "DrvLetter:", DrvLetter));
}

KVRET KVBatchChangeDriveLetter::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  return ret != KV_OK ? ret : BatchWrite(file, Format(" %s%c\r\n", "DrvLetter:", DrvLetter));
}

KVRET KVBatchConvertTo::Write(FILE* file, int) const {
  KVRET ret = KVBatchOperation::Write(file, 0);
  return ret != KV_OK ? ret : BatchWrite(file, Format(" %s%d\r\n", "NFSTyp:", NFSTyp));
}

// A remapping belongs to no partition, so the line carries no common part and the identity is not
// written.
KVRET KVBatchTesselor::Write(FILE* file, int) const {
  return BatchWrite(file, Format("%s %s%c, %s%c, %s%d\r\n", BatchOperationName(BATCH_TESSELOR),
                                 "ODrvLetter:", oldLetter, "NDrvLetter:", newLetter,
                                 "DrvType:", kind));
}

KVRET KVBatchTSCheck::Write(FILE* file, int) const {
  return BatchWrite(file, Format("%s %s%s\r\n", BatchOperationName(BATCH_TSCHECK),
                                 "DrvLetterList:", text.c_str()));
}

// Gives a start and a sector count, where operation lines give a start and an exclusive end: OStrt
// 63 with ONum 2048 is the same stretch as OStrt 63 with OEnd 2111.
KVRET DiskConfigCheck::Write(FILE* file) const {
  return BatchWrite(file, Format("%s %s%d, %s%lu, %s%lu, %s%d, %s%d\r\n",
                                 BatchOperationName(BATCH_DISK_CONFIG_CHECK), "Drv:", Drv,
                                 "OStrt:", static_cast<unsigned long>(OStrt), "ONum:",
                                 static_cast<unsigned long>(ONum), "OParTyp:", OParTyp,
                                 "OFSTyp:", OFSTyp));
}

// ---- Identity ------------------------------------------------------------------------------

int KVBatchOperation::CheckUniqueIDParams(const KVPARTITION* p) const {
  // Returns 0 for a match and 2 for the first difference found, in the order start, length, type,
  // file system. Label and drive letter are not compared, so a change in those alone does not stop
  // an operation.
  if (p->firstSector != id_.OStrt) {
    DPRINTF("CheckUniqueIDParams: pi->StartSect %d != StartSect_Before %d\n",
            static_cast<int>(p->firstSector), static_cast<int>(id_.OStrt));
    return 2;
  }
  // The recorded end is exclusive, so the plain difference is the length: 2111 - 63 = 2048.
  if (p->sectorCount != id_.OEnd - id_.OStrt) {
    DPRINTF("CheckUniqueIDParams: pi->NumSects %d != numSects %d\n",
            static_cast<int>(p->sectorCount), static_cast<int>(id_.OEnd - id_.OStrt));
    return 2;
  }
  if (p->type != id_.OParTyp) {
    DPRINTF("CheckUniqueIDParams: pi->PartType %d != PartitionType_Before %d\n", p->type,
            id_.OParTyp);
    return 2;
  }
  // A record made while the file system was unformatted or unknown accepts whatever class is found
  // now; any other record needs the same class.
  if (p->fsClass == id_.OFSTyp || id_.OFSTyp == FS_UNFORMATTED || id_.OFSTyp == FS_UNKNOWN)
    return 0;
  DPRINTF("CheckUniqueIDParams: pi->FSType %d != FSType_Before %d\n", p->fsClass, id_.OFSTyp);
  return 2;
}

int KVBatchCreate::CheckUniqueIDParams(const KVPARTITION* p) const {
  // The partition tested here is the free space that is to hold the new one, and earlier
  // operations may have changed its bounds. The test is therefore looser on place and size than
  // the base one.
  const uint32_t end = p->firstSector + p->sectorCount;
  // One of three is enough: the same start, the recorded space lying inside the found one, or free
  // space that holds the new partition. With 63 to 8255 recorded, 2111 to 8255 found and 4159 to
  // 6207 wanted, only the third holds: 4159 is not below 2111, and 8255 is not below 6207.
  const bool position = p->firstSector == id_.OStrt ||
                        (id_.OStrt >= p->firstSector && end >= id_.OEnd) ||
                        (p->fsClass == FS_FREE && NStrt >= p->firstSector && end >= NEnd);
  // The space must have its recorded size or at least the new partition's size; in the example
  // above 6144 sectors are enough for 2048.
  const bool size = p->sectorCount == id_.OEnd - id_.OStrt || p->sectorCount >= NEnd - NStrt;
  // Unlike the base test, no file system class is exempt here.
  const bool type = p->type == id_.OParTyp && p->fsClass == id_.OFSTyp;
  return position && size && type ? 0 : 2;
}

// Fills in the state before the operation. Callers then add or replace what the operation changes,
// so their own assignments must come after this call.
void KVBatchOperation::FillDescription(BATCH_OP_DESC& desc, uint16_t number, uint16_t count,
                                       int type) const {
  // Fields that an operation does not set, such as the new label or the target disk, reach the
  // interface as zero.
  std::memset(&desc, 0, sizeof desc);
  desc.number = number;
  desc.count = count;
  desc.uiType = static_cast<uint16_t>(type);
  desc.letter = id_.ODrvLetter;
  desc.labelType = id_.OLabTyp;
  desc.labelSize = CopyLabel(desc.label, id_.OLab);
  desc.fsClass = id_.OFSTyp;
  desc.partitionClass = id_.OParClas;
  desc.sectors = id_.OEnd - id_.OStrt;
  desc.bytesPerSector = BATCH_BYTES_PER_SECTOR;
  // Disks count from 0 in the records and from 1 in the description.
  desc.disk = static_cast<uint16_t>(id_.Drv + 1);
}

// Finds the partition by place and class first and then compares its identity, so a missing
// partition and a changed one give different errors. The result pointer stays null unless KV_OK is
// returned.
KVRET KVBatchOperation::FindOwnPartition(int allowed, KVPARTITION** partition) const {
  *partition = nullptr;
  KVDISK* disk = GetDiskByIndex(id_.Drv);
  const int mask = SearchMask(id_.OParClas, allowed);
  // The class is judged before the disk, so a class that is not allowed is reported as such even
  // if the disk is absent.
  if (mask == 0) return ERR_BATCH_WRONG_CLASS;
  if (disk == nullptr) return ERR_BATCH_NO_PARTITION;
  KVPARTITION* found =
      FindPartition(disk->firstPartition, id_.OStrt, LastOf(id_.OStrt, id_.OEnd), mask);
  if (found == nullptr) return ERR_BATCH_NO_PARTITION;
  if (CheckUniqueIDParams(found) != 0) return ERR_BATCH_PARTITION_DIFFERS;
  *partition = found;
  return KV_OK;
}

// The frame most operations share: describe, find the partition, open a progress level, run the
// call. The description goes out before the search, so an error from the search already belongs to
// a named operation. The fill step may change the description but must not rely on the partition,
// which has not been looked up yet.
template <typename Fill, typename Call>
KVRET KVBatchOperation::RunCommon(uint16_t number, uint16_t count, int* done, int allowed,
                                  int32_t caption, Fill fill, Call call) {
  if (done != nullptr) *done = 0;
  BATCH_OP_DESC desc;
  FillDescription(desc, number, count, GetType());
  fill(desc);
  Describe(desc);
  KVPARTITION* partition = nullptr;
  KVRET ret = FindOwnPartition(allowed, &partition);
  if (ret != KV_OK) return ret;
  // The non-throwing form gives null when memory runs out, which becomes an error code. The level
  // lives until this function returns and so covers the whole call.
  std::unique_ptr<PROGRESS> level(new (std::nothrow) PROGRESS(PROGRESS_CAN_CANCEL));
  if (!level) return ERR_NO_MEMORY;
  level->SetSubBar(caption);
  ret = call(partition);
  if (ret == KV_OK) {
    // Set before Finish, so if Finish returns an error the caller still learns that the operation
    // itself was carried out.
    if (done != nullptr) *done = 1;
    ret = level->Finish();
  }
  return ret;
}

// For kinds without an execution of their own: nothing runs, done is cleared and the result is 1.
KVRET KVBatchOperation::Execute(uint16_t, uint16_t, int* done) {
  if (done != nullptr) *done = 0;
  return 1;
}

namespace {
auto NoFill = [](BATCH_OP_DESC&) {};
}  // namespace

// ---- Execution -----------------------------------------------------------------------------

KVRET KVBatchCopy::Execute(uint16_t number, uint16_t count, int* done) {
  auto fill = [&](BATCH_OP_DESC& d) { d.targetDisk = static_cast<uint16_t>(DstDrv + 1); };
  return RunCommon(number, count, done, BATCH_ALLOW_ALL, CAPTION_COPYING, fill,
                   [&](KVPARTITION* source) -> KVRET {
                     // Runs only after the source has been found and matched. The target must be
                     // free space; its recorded end is exclusive, while the search wants the last
                     // sector.
                     KVDISK* target = GetDiskByIndex(DstDrv);
                     KVPARTITION* free =
                         target == nullptr ? nullptr
                                           : FindPartition(target->firstPartition, DstStrt,
                                                           LastOf(DstStrt, DstEnd), FIND_FREE);
                     if (free == nullptr) return ERR_BATCH_NO_COPY_TARGET;
                     // The bad-sector setting is that of the disk being written to, not of the
                     // source.
                     return enCopyPartition(source, free, 0, BadSectorSetting(DstDrv) ? 1 : 0,
                                            DrvLetter);
                   });
}

// Does not use RunCommon: FindOwnPartition has no mask for free space and would refuse it with
// ERR_BATCH_WRONG_CLASS.
KVRET KVBatchCreate::Execute(uint16_t number, uint16_t count, int* done) {
  if (done != nullptr) *done = 0;
  BATCH_OP_DESC desc;
  FillDescription(desc, number, count, BATCH_CREATE);
  // From here the description shows the partition to be created in place of the free space it
  // comes from.
  desc.letter = DrvLetter;
  desc.labelSize = CopyLabel(desc.label, NLab);
  desc.fsClass = NFSTyp;
  desc.partitionClass = NParClas;
  desc.sectors = NEnd - NStrt;
  Describe(desc);
  KVDISK* disk = GetDiskByIndex(id_.Drv);
  // Searches by the new partition's sectors, not by the recorded free space, whose bounds may have
  // moved since.
  KVPARTITION* free = disk == nullptr ? nullptr
                                      : FindPartition(disk->firstPartition, NStrt,
                                                      LastOf(NStrt, NEnd), FIND_FREE);
  if (free == nullptr) return ERR_BATCH_NO_PARTITION;
  if (CheckUniqueIDParams(free) != 0) return ERR_BATCH_PARTITION_DIFFERS;
  const std::string label = LabelText(NLab);
  const KVRET ret = enCreate(free, NFSTyp, label.c_str(), NEnd - NStrt, NStrt,
                             OptionsWord(id_.Drv), DrvLetter);
  if (ret == KV_OK && done != nullptr) *done = 1;
  return ret;
}

KVRET KVBatchDelete::Execute(uint16_t number, uint16_t count, int* done) {
  return RunCommon(number, count, done, BATCH_ALLOW_ALL, CAPTION_DELETING, NoFill,
                   [](KVPARTITION* p) { return enDelete(p); });
}

KVRET KVBatchFormat::Execute(uint16_t number, uint16_t count, int* done) {
  // Must outlive the call below, which hands its character pointer to the engine; RunCommon runs
  // that call before it returns.
  const std::string label = LabelText(NLab);
  auto fill = [&](BATCH_OP_DESC& d) {
    d.newLabelSize = CopyLabel(d.newLabel, NLab);
    d.newFsClass = NFSTyp;
  };
  return RunCommon(number, count, done, BATCH_ALLOW_ALL, CAPTION_FORMATTING, fill,
                   [&](KVPARTITION* p) {
                     return enFormat(p, NFSTyp, label.c_str(), BadSectorSetting(id_.Drv) ? 1 : 0);
                   });
}

KVRET KVBatchSetVolLabel::Execute(uint16_t number, uint16_t count, int* done) {
  const std::string label = LabelText(NLab);
  auto fill = [&](BATCH_OP_DESC& d) { d.newLabelSize = CopyLabel(d.newLabel, NLab); };
  return RunCommon(number, count, done, BATCH_ALLOW_VOLUMES, CAPTION_LABELLING, fill,
                   [&](KVPARTITION* p) { return enLabel(p, label.c_str()); });
}

KVRET KVBatchBadSectorRetest::Execute(uint16_t number, uint16_t count, int* done) {
  return RunCommon(number, count, done, BATCH_ALLOW_VOLUMES, CAPTION_RETESTING, NoFill,
                   [](KVPARTITION* p) { return enRetestBadSectors(p); });
}

KVRET KVBatchHide::Execute(uint16_t number, uint16_t count, int* done) {
  // Hide and unhide make the same enHide call, and only the test of the current type tells them
  // apart. A partition already in the wanted state is left alone and counts as done.
  return RunCommon(number, count, done, BATCH_ALLOW_ALL, CAPTION_HIDING, NoFill,
                   [](KVPARTITION* p) { return IsHiddenType(p->type) ? KV_OK : enHide(p, 0); });
}

KVRET KVBatchUnHide::Execute(uint16_t number, uint16_t count, int* done) {
  auto fill = [&](BATCH_OP_DESC& d) { d.letter = DrvLetter; };
  return RunCommon(number, count, done, BATCH_ALLOW_ALL, CAPTION_UNHIDING, fill,
                   [](KVPARTITION* p) { return IsHiddenType(p->type) ? enHide(p, 0) : KV_OK; });
}

KVRET KVBatchChangeDriveLetter::Execute(uint16_t number, uint16_t count, int* done) {
  // The old letter stays in its own field, so the description carries both; unhide replaces the
  // old one instead.
  auto fill = [&](BATCH_OP_DESC& d) { d.newLetter = DrvLetter; };
  return RunCommon(number, count, done, BATCH_ALLOW_VOLUMES, CAPTION_CHANGING_LETTER, fill,
                   [&](KVPARTITION* p) { return SetPartitionLetter(p, DrvLetter); });
}

KVRET KVBatchSetActive::Execute(uint16_t number, uint16_t count, int* done) {
  return RunCommon(number, count, done, BATCH_ALLOW_ALL, CAPTION_SETTING_ACTIVE, NoFill,
                   [](KVPARTITION* p) { return enSetActive(p); });
}

KVRET KVBatchConvertTo::Execute(uint16_t number, uint16_t count, int* done) {
  auto fill = [&](BATCH_OP_DESC& d) { d.newFsClass = NFSTyp; };
  return RunCommon(number, count, done, BATCH_ALLOW_VOLUMES, CAPTION_CONVERTING, fill,
                   [&](KVPARTITION* p) -> KVRET {
                     // Compares the recorded class with the wanted one, not the class found on the
                     // disk.
                     if (id_.OFSTyp == NFSTyp) return KV_OK;   // nothing to convert
                     const FS_CONVERSION* c = enFindConversion(id_.OFSTyp, NFSTyp);
                     // A pair this system cannot convert, or one the FAT adjust carries.
                     if (c == nullptr || c->kind == CONVERSION_KIND::kFatType)
                       return ERR_NOT_SUPPORTED_FOR_FS;
                     if (c->kind == CONVERSION_KIND::kInPlace) {
                       CONVERT_TARGET target{NFSTyp, 0};
                       return enConvert(p, &target);
                     }
                     // The step addresses the volume by its drive letter, so a partition without
                     // one cannot be converted this way.
                     if (id_.ODrvLetter == NO_LETTER) return ERR_CONVERT_NO_LETTER;
                     // Holds text such as "D:" and exists only during the call, so a step must not
                     // keep the pointer.
                     char drive[3] = {id_.ODrvLetter, ':', '\0'};
                     return gNtfsStep(drive);
                   });
}

KVRET KVBatchAdjust::Execute(uint16_t number, uint16_t count, int* done) {
  return Adjust(number, count, done, false);
}

KVRET KVBatchFATAdjust::Execute(uint16_t number, uint16_t count, int* done) {
  return Adjust(number, count, done, true);
}

// The start decides the direction and the flag only whether a resize goes with it. From 2111 to 63
// is a move down; an unchanged start always gives BATCH_RESIZE, even if the size is the same.
int KVBatchAdjust::AdjustKind(uint32_t newStart, bool resized) const {
  if (newStart < id_.OStrt) return resized ? BATCH_RESIZE_MOVE_DOWN : BATCH_MOVE_DOWN;
  if (newStart > id_.OStrt) return resized ? BATCH_RESIZE_MOVE_UP : BATCH_MOVE_UP;
  return BATCH_RESIZE;
}

// Serves both the plain and the FAT adjust. It describes, finds, reads the limits and checks
// everything before the first write. A move down comes before its resize and a move up after it,
// so the state in between stays within the room that was checked.
KVRET KVBatchAdjust::Adjust(uint16_t number, uint16_t count, int* done, bool fat) {
  if (done != nullptr) *done = 0;
  const uint32_t oldCount = id_.OEnd - id_.OStrt;
  const uint32_t newStart = NStrt;
  const uint32_t newSize = NEnd - NStrt;
  BATCH_OP_DESC desc;
  FillDescription(desc, number, count, GetType());
  desc.newSize = newSize;
  // The operation is named before anything can refuse it: an error shown now is this one's.
  // The name may be made more precise below, once the limits say whether a FAT volume is
  // reshaped.
  desc.uiType = AdjustKind(newStart, newSize != oldCount);
  desc.moveDistance = newStart < id_.OStrt ? id_.OStrt - newStart : newStart - id_.OStrt;
  Describe(desc);
  KVPARTITION* partition = nullptr;
  KVRET ret = FindOwnPartition(BATCH_ALLOW_ALL, &partition);
  if (ret != KV_OK) return ret;

  const uint32_t options = OptionsWord(id_.Drv);
  // The limits of the partition where it stands when it is resized, carrying the new size
  // (and FAT shape): the resize works on the place the partition has at that moment.
  auto limitsHere = [&](std::unique_ptr<PARTITION_LIMITS>* out) -> KVRET {
    PARTITION_LIMITS* raw = nullptr;
    const KVRET got = enGetResizeLimits(partition, &raw, options);
    // Taken over before the result is tested, so an object handed back along with an error is
    // freed too. On a second call this also frees the earlier limits, and pointers into them
    // become invalid.
    out->reset(raw);
    if (got != KV_OK) return got;
    if (!*out) return ERR_NO_MEMORY;
    (*out)->SetNewStartSize(partition->firstSector, newSize);
    if (!fat) return KV_OK;
    // Limits of another kind mean the partition is not a FAT volume, so the FAT parameters cannot
    // apply.
    auto* fatLimits = dynamic_cast<FAT_LIMITS*>(out->get());
    if (fatLimits == nullptr) return ERR_NOT_SUPPORTED_FOR_FS;
    // The cast holds because only KVBatchFATAdjust::Execute passes fat as true.
    const auto* self = static_cast<const KVBatchFATAdjust*>(this);
    fatLimits->SetNewFatParams(self->FATClSiz, self->FATTyp, self->FATRootCap);
    return KV_OK;
  };
  std::unique_ptr<PARTITION_LIMITS> limits;
  ret = limitsHere(&limits);
  if (ret != KV_OK) return ret;
  // A FAT volume is reshaped when its size, cluster size, FAT type or root changes.
  const bool resized = newSize != oldCount || (fat && limits->IsChanged());
  // Nothing is written before the whole operation is known to be possible: the new shape of
  // a FAT volume must be one its limits offer, and the new place must lie in the room around
  // the partition.
  auto* shape = dynamic_cast<FAT_LIMITS*>(limits.get());
  // Volumes without FAT limits skip this test. The shape pointer refers into limits and must not
  // be used once the limits are read again further down.
  if (resized && shape != nullptr && !shape->IsOfferedAt(newStart)) {
    DPRINTF("Adjust: %lu sectors are not a size the limits offer\n", static_cast<unsigned long>(newSize));
    return ERR_BAD_ARGUMENT;
  }
  // Adds the distance the start can still move up to the end: an end of 6207, an initial start of
  // 4159 and a highest start of 6207 give 8255. The sum is 64 bits wide because it may pass the
  // 32-bit range; the difference is not, so the highest start must not lie below the initial one.
  const uint64_t roomEnd = uint64_t{limits->End()} + (limits->HighestStart() - limits->InitialStart());
  // Extended partitions and unchanged starts are not tested here; for those the decision is left
  // to the resize.
  if (id_.OFSTyp != FS_EXTENDED && newStart != id_.OStrt &&
      (newStart < limits->LowestStart() || uint64_t{newStart} + newSize > roomEnd)) {
    DPRINTF("Adjust: %lu sectors at %lu lie outside the room of the partition\n",
            static_cast<unsigned long>(newSize), static_cast<unsigned long>(newStart));
    return ERR_BAD_ARGUMENT;
  }

  // The window the executor gave this operation, split in two for a move with a resize.
  const BatchOperationRange range = CurrentBatchOperationRange();
  // Adding half the width avoids the overflow that adding both ends could cause. A window of 20 to
  // 60 splits at 40.
  const uint32_t mid = range.start + (range.end - range.start) / 2;
  // Both halves are computed from the local copy, because setting the first half overwrites the
  // stored window.
  auto firstHalf = [&] { SetBatchOperationRange(range.level, range.start, mid); };
  auto secondHalf = [&] { SetBatchOperationRange(range.level, mid, range.end); };

  // A FAT adjust goes on even with the same place and size, since its cluster size, type or root
  // may still change.
  if (!fat && newSize == oldCount && newStart == id_.OStrt) {
    if (done != nullptr) *done = 1;
    return KV_OK;
  }
  // An extended partition gets its new start and size in one resize without a move, so the limits
  // are set to the new start here and not to the current one.
  if (!fat && id_.OFSTyp == FS_EXTENDED) {
    desc.uiType = BATCH_RESIZE;
    Describe(desc);
    limits->SetNewStartSize(newStart, newSize);
    ret = enResize(partition, limits.get(), options);
  } else if (newStart < id_.OStrt) {
    // Named again because the flag now includes a FAT reshape: a move that also changes the
    // cluster size becomes a move with a resize.
    desc.uiType = AdjustKind(newStart, resized);
    if (resized) firstHalf();
    Describe(desc);
    // Moves first. With room from 63 to 8255, taking 4159 to 6207 down to 63 and growing it to
    // 6144 sectors works only in this order; growing it at the old start would end at 10303.
    ret = enMove(partition, newStart, options);
    if (ret == KV_OK && resized) {
      secondHalf();
      // The first limits were set for the old start, so they are read again at the new one. If
      // this or the resize fails, the partition has already moved and done stays 0.
      ret = limitsHere(&limits);
      if (ret == KV_OK) ret = enResize(partition, limits.get(), options);
    }
  } else if (newStart > id_.OStrt) {
    desc.uiType = AdjustKind(newStart, resized);
    Describe(desc);
    if (resized) {
      // Resizes first. Taking 63 to 6207 up to 6207 with only 2048 sectors passes through 63 to
      // 2111; moving it at full size would end at 12351, past a room that ends at 8255.
      firstHalf();
      ret = enResize(partition, limits.get(), options);
      if (ret == KV_OK) secondHalf();
    }
    // Reached only if the resize, where there was one, succeeded.
    if (ret == KV_OK) ret = enMove(partition, newStart, options);
  } else {
    desc.uiType = BATCH_RESIZE;
    if (fat) {
      const uint8_t fatType = static_cast<const KVBatchFATAdjust*>(this)->FATTyp;
      // A change of FAT type is shown as a conversion but still carried out by the resize below,
      // which is why KVBatchConvertTo refuses such pairs.
      if (const FS_CONVERSION* c = enFindFatTypeConversion(id_.OFSTyp, fatType)) {
        desc.uiType = BATCH_CONVERT;
        desc.newFsClass = c->to;
      }
    }
    Describe(desc);
    ret = enResize(partition, limits.get(), options);
  }
  // For a move with a resize, done is set only after both steps have succeeded.
  if (ret == KV_OK && done != nullptr) *done = 1;
  return ret;
}
