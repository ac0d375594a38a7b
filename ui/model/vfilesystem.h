// The model's view of what lies inside a partition: used and free sectors, letters, label,
// serial and the capability bits that tell the windows which commands to offer.
// VFatFileSystem adds the FAT figures.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/kvapi.h"
#include "engine/kvcodes.h"
#include "engine/kvlimits.h"
#include "engine/kvpart.h"

struct PARTITION_INFO_ANSWER;
struct CHECK_ANSWER;

namespace model {

class VPartition;
class VLimits;

// File-system type codes: the engine's file-system classes (engine/kvpart.h), one numbering
// for the engine and the model.  A class has a type of the model when it has a row of
// ui/model/vfstype.cpp; a partition of any other class is shown as FST_OTHER.  FST_NEW is the
// engine's unformatted class: a new partition not yet formatted (typed FAT or FAT32 by its
// size where a type byte is needed).
constexpr uint8_t FST_OTHER = FS_UNKNOWN;
constexpr uint8_t FST_FAT = FS_FAT;
constexpr uint8_t FST_FREE = FS_FREE;
constexpr uint8_t FST_NTFS = FS_NTFS;
constexpr uint8_t FST_EXTENDED = FS_EXTENDED;
constexpr uint8_t FST_HPFS = FS_HPFS;
constexpr uint8_t FST_BAD_TABLE = FS_BAD_TABLE;
constexpr uint8_t FST_EXT2 = FS_EXT2;
constexpr uint8_t FST_BOOT_MANAGER = FS_BOOT_MANAGER;
constexpr uint8_t FST_LINUX_OTHER = FS_LINUX_OTHER;
constexpr uint8_t FST_SWAP = FS_LINUX_SWAP;
constexpr uint8_t FST_FAT32 = FS_FAT32;
constexpr uint8_t FST_RECOVERY = FS_RECOVERY;
constexpr uint8_t FST_NETWARE = FS_NETWARE;
constexpr uint8_t FST_NEW = FS_UNFORMATTED;

// Capability bits.
constexpr uint32_t CAP_DEFRAG = 0x4000;
constexpr uint32_t CAP_SET_LABEL = 0x10000;
constexpr uint32_t CAP_COPY = 0x20000;
constexpr uint32_t CAP_RETEST = 0x100000;
constexpr uint32_t CAP_RESIZE_CLUSTER = 0x400000;
constexpr uint32_t CAP_RESIZE_ROOT = 0x800000;
constexpr uint32_t CAP_FORMAT = 0x1000000;
constexpr uint32_t CAP_RESIZE = 0x8000000;
constexpr uint32_t CAP_MOVE = 0x20000000;
constexpr uint32_t CAP_CHECK = 0x40000000;
constexpr uint32_t CAP_CHECK_INFO = 0x80000000;

// Wizard flags: the wizards may not move the partition, may not resize it; the minimum size
// counts.
constexpr int32_t WIZ_NO_MOVE = 1;
constexpr int32_t WIZ_NO_RESIZE = 2;
constexpr int32_t WIZ_MIN_SIZE = 8;

// No valid cluster size exists for a new FAT or FAT32 partition.
constexpr KVRET ERR_NO_CLUSTER_SIZE = 727;
// A FAT type change other than FAT to FAT32 and back.
constexpr KVRET ERR_FAT_TYPE_CHANGE = 35;
// FAT32 to FAT: more root entries in use than the FAT root holds.
constexpr KVRET ERR_ROOT_TOO_SMALL = 2027;

// FAT size limits.
constexpr uint32_t kFatMaxSize = 4178367;
constexpr uint32_t kFatMaxSize64K = 8356159;
constexpr uint32_t kFat32MinSize = 525356;
constexpr uint32_t kFat32MaxSize = 134250528;

struct VLabelBlock {
  int32_t type = 0;
  int32_t length = 0;
  char text[256] = {};
};
static_assert(sizeof(VLabelBlock) == 264);

class VFileSystem {
 public:
  VFileSystem(VPartition* partition, char letter, uint8_t type);
  virtual ~VFileSystem() = default;
  VFileSystem(const VFileSystem&) = delete;
  VFileSystem& operator=(const VFileSystem&) = delete;

  // With the engine record: used, free, file count and serial from it; without (a new
  // partition): estimated by type.
  virtual KVRET Init(const KVPARTITION* record);

  uint32_t GetFreeSectors() const { return static_cast<uint32_t>(free_); }
  uint32_t GetUsedSectors() const { return static_cast<uint32_t>(used_); }
  void SetUsedSectors(uint32_t used);
  char GetDriveLetter() const { return letter_; }
  void SetDriveLetter(char letter) { letter_ = letter; }
  char GetInitialLetter() const { return initialLetter_; }
  uint8_t GetType() const { return type_; }
  uint32_t GetSerialNumber() const { return serial_; }
  uint32_t GetFileCount() const { return fileCount_; }
  void SetFileCount(uint32_t count) { fileCount_ = count; }
  uint32_t IsCheckFailed() const { return checkFailed_; }
  uint32_t GetCapabilities() const { return caps_; }
  // The wizards' constraints: WIZ_* flags and the smallest size a wizard may give.
  void SetWizardLimits(int32_t flags, uint32_t minSize) {
    wizardFlags_ = flags;
    wizardMinSize_ = minSize;
  }
  void GetWizardLimits(int32_t* flags, uint32_t* minSize) const {
    *flags = wizardFlags_;
    *minSize = wizardMinSize_;
  }

  bool CanCheck() const { return (caps_ & CAP_CHECK) != 0; }
  bool CanCheckInfo() const { return (caps_ & CAP_CHECK_INFO) != 0; }
  bool CanCopy() const { return (caps_ & CAP_COPY) != 0; }
  bool CanDeFrag() const { return (caps_ & CAP_DEFRAG) != 0; }
  bool CanFormat() const { return (caps_ & CAP_FORMAT) != 0; }
  bool CanMove() const { return (caps_ & CAP_MOVE) != 0; }
  bool CanResize() const { return (caps_ & CAP_RESIZE) != 0; }
  bool CanResizeCluster() const { return (caps_ & CAP_RESIZE_CLUSTER) != 0; }
  bool CanResizeRoot() const { return (caps_ & CAP_RESIZE_ROOT) != 0; }
  bool CanRetestBadSects() const { return (caps_ & CAP_RETEST) != 0; }
  bool CanSetLabel() const { return (caps_ & CAP_SET_LABEL) != 0; }

  int CanBecomeType(uint8_t type) const;
  uint32_t GetMinSizeForType(uint8_t type) const;
  uint32_t GetMaxSizeForType(uint8_t type) const;
  // A conversion in place to `type` (FAT to FAT32 and back, FAT to HPFS).
  int CanConvert(uint8_t type) const;
  int CanCheckNative() const;
  uint32_t GetTableErrorNumber() const;
  // Why the disk's table was found bad, naming the entries (one line each); empty when the
  // table is not bad or the engine gave no reason.
  std::string GetTableErrorCause() const;

  // The partition-table type byte for this type, size and place.
  uint8_t GetMbrType() const;
  // Recomputes the capability bits (after the partition's own allowed operations).
  void UpdateCapabilities();

  // The label edit: the model's label, and the batch operation with the label as stored (its
  // real length).  A null text changes nothing.  0.
  KVRET SetVolumeLabel(const char* text, int32_t length, int32_t labelType);
  // The bad-sector retest, recorded in the batch.  0.
  KVRET RetestBadSectors();
  // The engine's check of an on-disk volume, then a full progress report; 0 for a partition
  // that exists only in the model.
  KVRET Check();
  KVRET ChangeDriveLetter(const VLimits& limits);

  // Used and free sectors after the partition took the plan's size (`oldSize` before).
  virtual KVRET Resize(const VLimits* limits, uint32_t oldSize);
  // A copy's sizes: file count, serial and used from `other`; free from the own size.
  virtual void CopySizesFrom(const VFileSystem& other);
  // A conversion's new file system takes over what it can of the old one.
  virtual void AdoptFrom(const VFileSystem& old) { (void)old; }

  // Label: model only.  A null text changes nothing; the text is cut at 255 bytes.
  virtual void SetVolLabel(const char* text, int32_t length, int32_t labelType);
  // Copies min(size, length + 1) bytes; reports that count and the type (0, 0 without a label).
  void GetLabel(char* buffer, uint32_t size, int32_t* labelType, uint32_t* length) const;
  std::string GetLabelText() const { return std::string(label_.text, static_cast<size_t>(label_.length)); }
  void CopyInfoBlock(VLabelBlock* block) const { *block = label_; }
  virtual int IsRootResizable() const { return 0; }

  // The information record: the engine's for a partition on disk, else the position part
  // from the model (kind 0, nothing filled).  The engine's code.
  KVRET GetGeometryInfo(PARTITION_INFO_ANSWER* info) const;
  // The figures of a walk of the file system, with progress and findings through the current
  // UI bridge, for a partition on disk; all zero for one of the model only.  The engine's code.
  KVRET GetStatistics(CHECK_ANSWER* statistics) const;

  // A new plan for the partition (mode 0: create for a free space, else change).  FAT:
  // `tableMode` 1 asks for the slack figures; an error when the volume cannot be measured.
  virtual KVRET NewLimits(int tableMode, int32_t limitsMode, std::unique_ptr<VLimits>* out);

 protected:
  VPartition* partition_;
  int32_t wizardFlags_ = 0;
  uint32_t wizardMinSize_ = 0;
  VLabelBlock label_;
  char initialLetter_;
  char letter_;
  uint8_t type_;
  uint32_t fileCount_ = 1;
  uint32_t caps_ = 0;
  uint32_t serial_ = 0;
  int32_t used_ = 0;
  int32_t free_ = 0;
  uint32_t checkFailed_ = 0;
};

class VFatFileSystem : public VFileSystem {
 public:
  VFatFileSystem(VPartition* partition, char letter, uint8_t type);

  KVRET Init(const KVPARTITION* record) override;
  void SetVolLabel(const char* text, int32_t length, int32_t labelType) override;
  int IsRootResizable() const override;
  KVRET NewLimits(int tableMode, int32_t limitsMode, std::unique_ptr<VLimits>* out) override;
  KVRET Resize(const VLimits* limits, uint32_t oldSize) override;
  void CopySizesFrom(const VFileSystem& other) override;

  uint32_t GetDefaultClusterSize() const;
  bool IsValidClusterSize(uint32_t sectorsPerCluster) const;
  static int GetClusterIndex(uint32_t clusterBytes);
  // The layout a new FAT (`type` 1) or FAT32 (13) volume of `size` sectors gets: 0, or 727
  // when no cluster size gives a usable one.
  static KVRET PlanNewLayout(uint8_t type, uint32_t size, FAT_LAYOUT* layout);

  uint8_t GetFatKind() const { return fatKind_; }
  uint32_t GetClusterBytes() const { return clusterBytes_; }
  uint32_t GetRootEntries() const { return rootEntries_; }
  int32_t GetFirstDataSector() const { return firstDataSector_; }
  uint32_t GetReservedSectors() const { return reservedSectors_; }
  int32_t GetSectorsPerCluster() const { return sectorsPerCluster_; }
  uint32_t GetRootEntriesInUse() const { return rootEntriesInUse_; }
  uint32_t GetDataStart() const { return dataStart_; }
  uint16_t GetFatCount() const { return fatCount_; }

 private:
  KVRET InitFromVolume(KVPARTITION* record);
  KVRET InitNew();
  KVRET BuildSizeTable(int tableMode);

  uint8_t fatKind_;
  uint32_t tableMode_ = 0;
  uint32_t clusterBytes_ = 0;
  uint32_t rootEntries_;
  int32_t firstDataSector_ = 0;
  uint32_t reservedSectors_;
  int32_t sectorsPerCluster_ = 0;
  uint32_t rootEntriesInUse_ = 0;
  uint32_t dataStart_ = 0;
  uint16_t fatCount_ = 2;
  std::unique_ptr<FAT_SIZE_TABLES> sizeTable_;
};

}  // namespace model
