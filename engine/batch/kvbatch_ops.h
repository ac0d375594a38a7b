// The pending-operation records.  Every record carries the identity of the partition it
// works on, as the disk model saw it when the edit was made, and its own values.  A record
// writes its line of the batch file (engine/batch/kvbatch_format.h) and carries itself out:
// it finds the partition again, refuses one that no longer looks like the recorded one,
// describes itself to the UI bridge and calls the engine API.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/batch/kvbatch_format.h"
#include "engine/kvcodes.h"
#include "engine/kvpart.h"

class PROGRESS;

// The identity of a partition.  OEnd is exclusive (OStrt + sector count).
struct UniqueIDParams {
  uint16_t Drv = 0;
  int32_t OParClas = 0;        // 1 primary, 2 extended, 4 logical, 3 free space
  uint32_t OStrt = 0;
  uint32_t OEnd = 0;
  uint8_t OParTyp = 0;
  uint8_t OFSTyp = 0;
  int32_t OLabTyp = 0;
  std::string OLab;            // at most 255 bytes
  char ODrvLetter = NO_LETTER;
  uint32_t modelId = 0;        // the disk model's id; never written
};

// Partition classes of the file.
constexpr int32_t BATCH_CLASS_PRIMARY = 1;
constexpr int32_t BATCH_CLASS_EXTENDED = 2;
constexpr int32_t BATCH_CLASS_FREE = 3;
constexpr int32_t BATCH_CLASS_LOGICAL = 4;
// FAT types of ADJUST_FAT.
constexpr uint8_t BATCH_FAT16 = 2;
constexpr uint8_t BATCH_FAT32 = 3;
constexpr uint16_t BATCH_BYTES_PER_SECTOR = 512;

// Message-catalogue captions of the operations' progress sub-bars.
constexpr int32_t CAPTION_CHANGING_LETTER = 1021;
constexpr int32_t CAPTION_CONVERTING = 1022;
constexpr int32_t CAPTION_COPYING = 1023;
constexpr int32_t CAPTION_DELETING = 1025;
constexpr int32_t CAPTION_FORMATTING = 1026;
constexpr int32_t CAPTION_HIDING = 1027;
constexpr int32_t CAPTION_LABELLING = 1028;
constexpr int32_t CAPTION_SETTING_ACTIVE = 1033;
constexpr int32_t CAPTION_RETESTING = 1032;
constexpr int32_t CAPTION_UNHIDING = 1035;

// What the UI bridge is shown just before an operation works, and once more, with UI type 0,
// when the whole list is done.
#pragma pack(push, 1)
struct BATCH_OP_DESC {
  /*000*/ uint16_t number;
  /*002*/ uint16_t count;
  /*004*/ uint16_t uiType;
  /*006*/ char letter;
  /*007*/ int32_t labelType;
  /*00B*/ int32_t labelSize;
  /*00F*/ char label[256];
  /*10F*/ uint8_t fsClass;
  /*110*/ int32_t partitionClass;
  /*114*/ uint32_t sectors;
  /*118*/ uint32_t bytesPerSector;
  /*11C*/ uint16_t disk;            // disk number + 1
  /*11E*/ char newLetter;
  /*11F*/ int32_t newLabelType;
  /*123*/ int32_t newLabelSize;
  /*127*/ char newLabel[256];
  /*227*/ uint8_t newFsClass;
  /*228*/ uint32_t reserved;
  /*22C*/ uint32_t newSize;
  /*230*/ uint32_t moveDistance;
  /*234*/ uint16_t targetDisk;      // disk number + 1
};
#pragma pack(pop)
static_assert(sizeof(BATCH_OP_DESC) == 0x236);
static_assert(offsetof(BATCH_OP_DESC, label) == 0x0F);
static_assert(offsetof(BATCH_OP_DESC, fsClass) == 0x10F);
static_assert(offsetof(BATCH_OP_DESC, disk) == 0x11C);
static_assert(offsetof(BATCH_OP_DESC, newLabel) == 0x127);
static_assert(offsetof(BATCH_OP_DESC, newSize) == 0x22C);
static_assert(offsetof(BATCH_OP_DESC, targetDisk) == 0x234);

// The progress window the executor gives the running operation; the adjust operations split
// it between their move and resize steps.
struct BatchOperationRange {
  PROGRESS* level = nullptr;
  uint32_t start = 0;
  uint32_t end = 100;
};
void SetBatchOperationRange(PROGRESS* level, uint32_t start, uint32_t end);
const BatchOperationRange& CurrentBatchOperationRange();

class KVBatchOperation {
 public:
  explicit KVBatchOperation(const UniqueIDParams& id) : id_(id) {}
  virtual ~KVBatchOperation() = default;
  KVBatchOperation(const KVBatchOperation&) = delete;
  KVBatchOperation& operator=(const KVBatchOperation&) = delete;

  virtual int GetType() const = 0;
  // The line: the common part, then CR LF when `end` is set, else ",".  0 or 601.
  virtual KVRET Write(FILE* file, int end) const;
  // Carries the operation out; `done` (may be null) is 1 once it has taken effect.
  virtual KVRET Execute(uint16_t number, uint16_t count, int* done);
  // 0 when the found partition still matches the identity, 2 when not.
  virtual int CheckUniqueIDParams(const KVPARTITION* partition) const;

  const UniqueIDParams& Identity() const { return id_; }
  KVBatchOperation* next = nullptr;

 protected:
  // The common part of the line.
  std::string CommonText() const;
  // The description with the identity's fields.
  void FillDescription(BATCH_OP_DESC& desc, uint16_t number, uint16_t count, int type) const;
  // Steps 2-4 of the common course: the partition, or the failure code.
  KVRET FindOwnPartition(int allowedClasses, KVPARTITION** partition) const;
  // The common course around one engine call: describe (after `fill` adds the type's own
  // fields), find and check the partition, run `call` under a progress level.
  template <typename Fill, typename Call>
  KVRET RunCommon(uint16_t number, uint16_t count, int* done, int allowed, int32_t caption,
                  Fill fill, Call call);

  UniqueIDParams id_;
};

// Allowed-class masks of FindOwnPartition.
constexpr int BATCH_ALLOW_PRIMARY = 1;
constexpr int BATCH_ALLOW_EXTENDED = 2;
constexpr int BATCH_ALLOW_LOGICAL = 4;
constexpr int BATCH_ALLOW_ALL = 7;
constexpr int BATCH_ALLOW_VOLUMES = BATCH_ALLOW_PRIMARY | BATCH_ALLOW_LOGICAL;

class KVBatchCopy : public KVBatchOperation {
 public:
  KVBatchCopy(const UniqueIDParams& id, uint16_t dstDrv, uint32_t dstStrt, uint32_t dstEnd,
              char letter)
      : KVBatchOperation(id), DstDrv(dstDrv), DstStrt(dstStrt), DstEnd(dstEnd), DrvLetter(letter) {}
  int GetType() const override { return BATCH_COPY; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  uint16_t DstDrv;
  uint32_t DstStrt, DstEnd;
  char DrvLetter;
};

class KVBatchCreate : public KVBatchOperation {
 public:
  KVBatchCreate(const UniqueIDParams& id, uint32_t nStrt, uint32_t nEnd, int32_t nParClas,
                uint8_t nParTyp, uint8_t nFsTyp, char letter, std::string label)
      : KVBatchOperation(id), NStrt(nStrt), NEnd(nEnd), NParClas(nParClas), NParTyp(nParTyp),
        NFSTyp(nFsTyp), DrvLetter(letter), NLab(std::move(label)) {}
  int GetType() const override { return BATCH_CREATE; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  // On the free-space record found over [NStrt, NEnd).
  int CheckUniqueIDParams(const KVPARTITION* partition) const override;
  uint32_t NStrt, NEnd;
  int32_t NParClas;
  uint8_t NParTyp, NFSTyp;
  char DrvLetter;
  int32_t NLabTyp = 0;
  std::string NLab;
};

class KVBatchDelete : public KVBatchOperation {
 public:
  using KVBatchOperation::KVBatchOperation;
  int GetType() const override { return BATCH_DELETE; }
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
};

class KVBatchFormat : public KVBatchOperation {
 public:
  KVBatchFormat(const UniqueIDParams& id, uint8_t nFsTyp, std::string label, char letter)
      : KVBatchOperation(id), NFSTyp(nFsTyp), NLab(std::move(label)), DrvLetter(letter) {}
  int GetType() const override { return BATCH_FORMAT; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  uint8_t NFSTyp;
  int32_t NLabTyp = 0;
  std::string NLab;
  char DrvLetter;
};

class KVBatchSetVolLabel : public KVBatchOperation {
 public:
  KVBatchSetVolLabel(const UniqueIDParams& id, std::string label)
      : KVBatchOperation(id), NLab(std::move(label)) {}
  int GetType() const override { return BATCH_LABEL; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  int32_t NLabTyp = 0;
  std::string NLab;
};

class KVBatchAdjust : public KVBatchOperation {
 public:
  KVBatchAdjust(const UniqueIDParams& id, uint32_t nStrt, uint32_t nEnd)
      : KVBatchOperation(id), NStrt(nStrt), NEnd(nEnd) {}
  int GetType() const override { return BATCH_ADJUST; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  uint32_t NStrt, NEnd;

 protected:
  // The shared course of ADJUST and ADJUST_FAT.
  KVRET Adjust(uint16_t number, uint16_t count, int* done, bool fat);
  // The name of the change: a resize in place, a move up or down, with a resize or not.
  int AdjustKind(uint32_t newStart, bool resized) const;
};

class KVBatchFATAdjust : public KVBatchAdjust {
 public:
  KVBatchFATAdjust(const UniqueIDParams& id, uint32_t nStrt, uint32_t nEnd, uint32_t clusterBytes,
                   uint8_t fatType, uint32_t rootEntries)
      : KVBatchAdjust(id, nStrt, nEnd), FATClSiz(clusterBytes), FATTyp(fatType),
        FATRootCap(rootEntries) {}
  int GetType() const override { return BATCH_ADJUST_FAT; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  uint32_t FATClSiz;
  uint8_t FATTyp;
  uint32_t FATRootCap;
};

class KVBatchBadSectorRetest : public KVBatchOperation {
 public:
  using KVBatchOperation::KVBatchOperation;
  int GetType() const override { return BATCH_BADSECTOR_RETEST; }
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
};

class KVBatchHide : public KVBatchOperation {
 public:
  using KVBatchOperation::KVBatchOperation;
  int GetType() const override { return BATCH_HIDE; }
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
};

class KVBatchUnHide : public KVBatchOperation {
 public:
  KVBatchUnHide(const UniqueIDParams& id, char letter) : KVBatchOperation(id), DrvLetter(letter) {}
  int GetType() const override { return BATCH_UNHIDE; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  char DrvLetter;
};

class KVBatchChangeDriveLetter : public KVBatchOperation {
 public:
  KVBatchChangeDriveLetter(const UniqueIDParams& id, char letter)
      : KVBatchOperation(id), DrvLetter(letter) {}
  int GetType() const override { return BATCH_CHANGE_DRIVELETTER; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  char DrvLetter;
};

class KVBatchSetActive : public KVBatchOperation {
 public:
  using KVBatchOperation::KVBatchOperation;
  int GetType() const override { return BATCH_SET_ACTIVE; }
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
};

class KVBatchConvertTo : public KVBatchOperation {
 public:
  KVBatchConvertTo(const UniqueIDParams& id, uint8_t target) : KVBatchOperation(id), NFSTyp(target) {}
  int GetType() const override { return BATCH_CONVERT; }
  KVRET Write(FILE* file, int end) const override;
  KVRET Execute(uint16_t number, uint16_t count, int* done) override;
  uint8_t NFSTyp;
};

// The step a FAT to NTFS conversion hands the partition's "X:" to.  It does nothing further
// here; tests install their own.  Returns the previous step.
using BatchNtfsConvertStep = KVRET (*)(const char* drive);
BatchNtfsConvertStep SetBatchNtfsConvertStep(BatchNtfsConvertStep step);

// One drive-letter remapping (kind 3 partition, 5 CD-ROM, 2 removable; new letter '?' for the
// last two).  Not run by the executor.
class KVBatchTesselor {
 public:
  KVBatchTesselor(char oldLetter, char newLetter, int32_t kind)
      : oldLetter(oldLetter), newLetter(newLetter), kind(kind) {}
  virtual ~KVBatchTesselor() = default;
  virtual int GetType() const { return BATCH_TESSELOR; }
  virtual KVRET Write(FILE* file, int end) const;
  virtual KVRET Execute() { return KV_OK; }
  char oldLetter, newLetter;
  int32_t kind;
  KVBatchTesselor* next = nullptr;
};

// The drive-letter list line (at most 127 characters kept).  Its execute does nothing.
class KVBatchTSCheck {
 public:
  explicit KVBatchTSCheck(std::string_view text)
      : text(text.substr(0, BATCH_TSCHECK_TEXT_SIZE - 1)) {}
  virtual ~KVBatchTSCheck() = default;
  virtual int GetType() const { return BATCH_TSCHECK; }
  virtual KVRET Write(FILE* file, int end) const;
  virtual KVRET Execute() { return KV_OK; }
  std::string text;
};

// One snapshot record.
class DiskConfigCheck {
 public:
  DiskConfigCheck(uint16_t drv, uint32_t start, uint32_t count, uint8_t type, uint8_t fsClass)
      : Drv(drv), OStrt(start), ONum(count), OParTyp(type), OFSTyp(fsClass) {}
  virtual ~DiskConfigCheck() = default;
  KVRET Write(FILE* file) const;
  uint16_t Drv;
  uint32_t OStrt, ONum;
  uint8_t OParTyp, OFSTyp;
  DiskConfigCheck* next = nullptr;
};

// The batch class of an engine record: 1 primary, 2 extended, 4 logical, 3 free space.
int32_t BatchClassOf(const KVPARTITION* partition);
// The identity of an engine record of disk `disk`.
UniqueIDParams BatchIdentityOf(uint16_t disk, const KVPARTITION* partition);

// Deletes every record of a chain linked through `next` and leaves the head empty.
template <typename Record>
void DeleteChain(Record*& head) {
  while (head != nullptr) {
    Record* next = head->next;
    delete head;
    head = next;
  }
}

// The record lists a batch is made of, as the builder collects them and the executor reads
// them: operations, the disk snapshot, the drive-letter remappings and their check line.
class KVBatchRecords {
 public:
  KVBatchRecords() = default;
  KVBatchRecords(const KVBatchRecords&) = delete;
  KVBatchRecords& operator=(const KVBatchRecords&) = delete;
  // Deletes every record; the lists are empty afterwards.
  void FreeLists() {
    DeleteChain(opHead_);
    DeleteChain(dcHead_);
    DeleteChain(tsHead_);
    delete tsCheck_;
    tsCheck_ = nullptr;
    opTail_ = nullptr;
    dcTail_ = nullptr;
    tsTail_ = nullptr;
  }

 protected:
  ~KVBatchRecords() { FreeLists(); }

  KVBatchOperation* opHead_ = nullptr;
  KVBatchOperation* opTail_ = nullptr;
  DiskConfigCheck* dcHead_ = nullptr;
  DiskConfigCheck* dcTail_ = nullptr;
  KVBatchTesselor* tsHead_ = nullptr;
  KVBatchTesselor* tsTail_ = nullptr;
  KVBatchTSCheck* tsCheck_ = nullptr;
};
