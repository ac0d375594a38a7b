/*
 * Holds the simulated state of one partition's file system: type, letter, label, used and free
 * sectors and, for FAT, the cluster size, root directory and start of the data area. Init fills
 * the figures from the engine's record, or from an estimate or planned layout when there is no
 * record. NewLimits hands out a plan for a new size, and Resize later takes such a plan and
 * recomputes the figures from it. Label changes and bad-sector retests are queued in the batch
 * builder, while Check calls the engine at once. Sizes are counted in sectors, and the FAT
 * planning takes a sector as 512 bytes.
 */
#include "ui/model/vfilesystem.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "engine/kvapi.h"
#include "engine/kvavail.h"
#include "engine/kvmem.h"
#include "engine/kvpref.h"
#include "engine/kvtable.h"
#include "engine/uibridge.h"
#include "engine/kvengine.h"
#include "ui/model/vdrive.h"
#include "ui/model/vedit.h"
#include "ui/model/vengine.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

// Without loaded preferences the answer is no, so the size limits and cluster choices below fall
// back to the 32 KB maximum.
bool Allow64K() { return kvPreferences != nullptr && kvPreferences->Allow64KClusters(); }

// The counts are stored as signed 32-bit numbers: 3,000,000,000 sectors would turn negative in a
// plain cast, here it becomes 2,147,483,647.
int32_t ClampSigned(uint64_t value) {
  return static_cast<int32_t>(std::min<uint64_t>(value, 0x7FFFFFFF));
}

// Saturates instead of wrapping, so an oversized sum does not come back as a small number.
uint32_t ToU32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu)); }

}  // namespace

// Both letters start equal; a later difference between them is what the letter mapper reads as a
// move.
VFileSystem::VFileSystem(VPartition* partition, char letter, uint8_t type)
    : partition_(partition), initialLetter_(letter), letter_(letter), type_(type) {}

// With a record the engine's counts are taken as they are. Without one the figures are made up
// from the partition's size, which must therefore be set before this call.
KVRET VFileSystem::Init(const KVPARTITION* record) {
  if (record != nullptr) {
    used_ = ClampSigned(record->usedSectors);
    free_ = ClampSigned(record->freeSectors);
    fileCount_ = record->fileCount;
    serial_ = record->serial;
    return KV_OK;
  }
  const uint32_t size = partition_->GetSize();
  if (type_ == FST_NEW) {
    used_ = 0;
    free_ = ClampSigned(size);
    return KV_OK;
  }
  uint64_t used = 0;
  // A type the engine cannot estimate is no error: the figures stay as they were and the caller
  // still gets KV_OK.
  if (enEstimateUsedSectors(type_, size, fileCount_, &used) != KV_OK) return KV_OK;
  // An estimate beyond the size (no layout fits) leaves no free space rather than a
  // negative count.
  used_ = ClampSigned(used);
  free_ = used < size ? ClampSigned(size - used) : 0;
  fileCount_ = 0;
  serial_ = 0;
  return KV_OK;
}

// Keeps used and free in step with the partition's current size: 300 used of 1000 leaves 700 free,
// and 1200 used of 1000 leaves 0. The partition must hold its new size before this is called.
void VFileSystem::SetUsedSectors(uint32_t used) {
  used_ = ClampSigned(used);
  const uint32_t size = partition_->GetSize();
  free_ = used < size ? ClampSigned(size - used) : 0;
}

// The minimum depends on where the partition lies, through its first-cylinder rest, so it has to
// be asked again after a move.
uint32_t VFileSystem::GetMinSizeForType(uint8_t type) const {
  return FsTypeMinSize(type, partition_->GetFirstCylinderRest());
}

uint32_t VFileSystem::GetMaxSizeForType(uint8_t type) const { return FsTypeMaxSize(type, Allow64K()); }

// Both bounds are inclusive, and a type without the FTT_TARGET flag is refused whatever the size.
int VFileSystem::CanBecomeType(uint8_t type) const {
  if (!FsTypeHas(type, FTT_TARGET)) return 0;
  const uint32_t size = partition_->GetSize();
  return size >= GetMinSizeForType(type) && size <= GetMaxSizeForType(type) ? 1 : 0;
}

int VFileSystem::CanConvert(uint8_t type) const {
  // Offered are the conversions the engine makes in place (the model's types are the engine's
  // classes of the same number).
  const FS_CONVERSION* conversion = enFindConversion(type_, type);
  // A table row without a convert function counts as no conversion.
  if (conversion == nullptr || conversion->convert == nullptr) return 0;
  if (partition_->GetDrive()->IsReadOnly()) return 0;
  const FsTypeRow* target = FindFsType(type);
  // A target type without a row of its own sets no minimum size, so the conversion stays on offer.
  return target == nullptr || partition_->GetSize() >= target->minSize ? 1 : 0;
}

int VFileSystem::CanCheckNative() const {
  return partition_->IsModelOnly() == 0 && letter_ != NO_LETTER && type_ != FST_NEW &&
                 partition_->IsNativeToOs(0) != 0
             ? 1
             : 0;
}

// 0 stands both for a partition without a table error and for one that has no engine record.
uint32_t VFileSystem::GetTableErrorNumber() const {
  const KVPARTITION* record = partition_->GetRecord();
  return type_ == FST_BAD_TABLE && record != nullptr ? record->tableSector : 0;
}

std::string VFileSystem::GetTableErrorCause() const {
  const KVPARTITION* record = partition_->GetRecord();
  return type_ == FST_BAD_TABLE && record != nullptr ? kvTableErrorCause(record->disk) : std::string();
}

// Worked out afresh on each call, because the byte depends on size, end position, kind and hidden
// state as well as on the type; a move or resize can change it.
uint8_t VFileSystem::GetMbrType() const {
  return MbrTypeFor(type_, partition_->GetSize(), partition_->GetEnd(), partition_->GetDrive()->GetBelow1024(),
                    partition_->GetKind(), partition_->IsHidden());
}

// The first parameter is ignored here; the FAT override uses it as the table mode. On failure *out
// is left untouched.
KVRET VFileSystem::NewLimits(int, int32_t limitsMode, std::unique_ptr<VLimits>* out) {
  auto limits = std::unique_ptr<VLimits>(new (std::nothrow) VLimits(partition_, limitsMode));
  if (limits == nullptr) return ERR_NO_MEMORY;
  limits->Init();
  *out = std::move(limits);
  return KV_OK;
}

// caps_ is a snapshot of the partition, its neighbourhood and the largest free space, so it goes
// stale after an edit until this runs again.
void VFileSystem::UpdateCapabilities() {
  const VDrive* drive = partition_->GetDrive();
  FsCapabilityContext context;
  context.readOnly = drive->IsReadOnly() != 0;
  // Movable means there is room on at least one side: with a start at 1000 and a lowest possible
  // start of 63 the first test already holds.
  context.canMove = !context.readOnly && (partition_->GetLowestStart(0) < partition_->GetStart() ||
                                          partition_->GetHighestEnd(0) > partition_->GetEnd());
  context.fitsCopy = drive->GetEngine()->GetLargestFreeSpace(0) >= partition_->GetSize();
  context.onDisk = partition_->IsModelOnly() == 0;
  context.mup = kvMupOption();
  context.rootResizable = IsRootResizable() != 0;
  context.typeByte = partition_->Entry().GetType();
  uint32_t caps = FsTypeCapabilities(type_, context);
  // The lock is tried last, and just for types that offer the check at all, so the other types
  // cause no lock attempt.
  if ((caps & CAP_CHECK) != 0 && partition_->CanLockVolume() == 0) caps &= ~CAP_CHECK;
  caps_ = caps;
}

// Queues the change and shows it in the model at once; the disk is not written here. A null text
// is accepted and does nothing.
KVRET VFileSystem::SetVolumeLabel(const char* text, int32_t length, int32_t labelType) {
  if (text == nullptr) return KV_OK;
  DPRINTF("VFileSystem::SetVolumeLabel begin...\n");
  KVBatchMgrBuild* builder = BuilderOf(partition_);
  if (builder == nullptr) return ERR_NO_MEMORY;
  const UniqueIDParams id = partition_->GetIdentity();
  TestVolumeLock(builder, partition_->GetDrive()->GetIndex(), partition_->GetRecord());
  SetVolLabel(text, length, labelType);
  // The label is read back after SetVolLabel, so the queued operation carries the text as stored,
  // already cut to length, and not the caller's raw text.
  builder->AddSetVolLabel(id, GetLabelText());
  DPRINTF("VFileSystem::SetVolumeLabel end return code = %lu.\n", 0ul);
  return KV_OK;
}

KVRET VFileSystem::RetestBadSectors() {
  KVBatchMgrBuild* builder = BuilderOf(partition_);
  if (builder == nullptr) return ERR_NO_MEMORY;
  const UniqueIDParams id = partition_->GetIdentity();
  TestVolumeLock(builder, partition_->GetDrive()->GetIndex(), partition_->GetRecord());
  builder->AddBadSectorRetest(id);
  return KV_OK;
}

// Works on the volume immediately, outside the pending operations. A partition without a record
// has nothing to check and reports KV_OK.
KVRET VFileSystem::Check() {
  KVPARTITION* record = partition_->GetRecord();
  if (record == nullptr) return KV_OK;
  const FsTypeRow* row = FindFsType(type_);
  const KVRET ret = enCheck(record, row != nullptr ? row->checkArgument : 0);
  PROGRESS_INFO done{};
  // The gauge is sent to 100 percent whatever the result, so a failed check does not leave it
  // standing halfway.
  done.percent = 100;
  kvUiBridge().Progress(&done, PROGRESS_FLAG_GAUGES);
  return ret;
}

// Expects the partition to have its new size already, since the free space is taken from it; that
// is why the old size comes in as an argument.
KVRET VFileSystem::Resize(const VLimits* limits, uint32_t oldSize) {
  const uint32_t newSize = limits->GetSize();
  if (oldSize == newSize) return KV_OK;
  if (type_ == FST_NEW) {
    free_ = ClampSigned(partition_->GetSize());
    return KV_OK;
  }
  // The used sectors change by what a fresh volume of each size takes (a swap area's header
  // stays: its free space follows the new size).
  uint64_t before = 0, after = 0;
  if (enEstimateUsedSectors(type_, oldSize, fileCount_, &before) != KV_OK ||
      enEstimateUsedSectors(type_, newSize, fileCount_, &after) != KV_OK)
    return KV_OK;
  // If 5000 sectors are used and a fresh volume takes 300 at the old size and 450 at the new one,
  // the result is 5150. Shrinking makes the difference negative, hence the signed 64-bit sum and
  // the clamp at 0.
  const int64_t used =
      int64_t{used_} + static_cast<int64_t>(after) - static_cast<int64_t>(before);
  SetUsedSectors(static_cast<uint32_t>(std::clamp<int64_t>(used, 0, 0x7FFFFFFF)));
  return KV_OK;
}

// Copies the used count but not the free one, which follows from this partition's own size: a copy
// on a larger partition shows more free space.
void VFileSystem::CopySizesFrom(const VFileSystem& other) {
  fileCount_ = other.fileCount_;
  serial_ = other.serial_;
  SetUsedSectors(static_cast<uint32_t>(other.used_));
}

// Stores at most 255 characters and stops early at a zero byte; a negative length counts as 0 and
// empties the label. A null text leaves the old label alone.
void VFileSystem::SetVolLabel(const char* text, int32_t length, int32_t labelType) {
  DPRINTF("VFileSystem::SetVolLabel begin...\n");
  if (text == nullptr) return;
  // Wiping the whole block first keeps the tail of a longer old label from staying behind the new
  // one.
  if (label_.length != 0 || label_.text[0] != '\0') label_ = VLabelBlock{};
  length = std::clamp<int32_t>(length, 0, 255);
  const size_t n = strnlen(text, static_cast<size_t>(length));
  std::memcpy(label_.text, text, n);
  label_.text[n] = '\0';
  label_.length = static_cast<int32_t>(n);
  label_.type = labelType;
  DPRINTF("VFileSystem::SetVolLabel end.\n");
}

// The returned length counts the closing zero when the buffer has room for it: a label of 3
// characters gives 4. An empty label gives a zeroed buffer, type 0 and length 0.
void VFileSystem::GetLabel(char* buffer, uint32_t size, int32_t* labelType, uint32_t* length) const {
  if (label_.length > 0 && size > 0) {
    const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(label_.length) + 1);
    std::memcpy(buffer, label_.text, n);
    *labelType = label_.type;
    *length = n;
    return;
  }
  if (size > 0) std::memset(buffer, 0, size);
  *labelType = 0;
  *length = 0;
}

// ---- FAT ------------------------------------------------------------------------------------

VFatFileSystem::VFatFileSystem(VPartition* partition, char letter, uint8_t type)
    : VFileSystem(partition, letter, type),
      fatKind_(type == FST_FAT32 ? FAT_TYPE_32 : FAT_TYPE_16),
      rootEntries_(type == FST_FAT32 ? 0 : 512),
      reservedSectors_(type == FST_FAT32 ? 32 : 1) {}

// A volume on disk gets the engine's counts first and then its real FAT figures; a planned one
// skips the base class and derives everything from a new layout.
KVRET VFatFileSystem::Init(const KVPARTITION* record) {
  if (record == nullptr) return InitNew();
  KVRET ret = VFileSystem::Init(record);
  if (ret != KV_OK) return ret;
  return InitFromVolume(const_cast<KVPARTITION*>(record));
}

KVRET VFatFileSystem::InitFromVolume(KVPARTITION* record) {
  FAT_FIGURES v{};
  v.rootEntriesInUse = rootEntriesInUse_;
  const KVRET ret = enFatFigures(record, &v);
  if (ret != KV_OK) {
    // Running out of memory says nothing about the volume, so it does not mark the check as
    // failed.
    if (ret != ERR_NO_MEMORY) checkFailed_ = 1;
    return ret;
  }
  fatKind_ = v.fatType;
  sectorsPerCluster_ = v.sectorsPerCluster;
  clusterBytes_ = uint32_t{v.sectorsPerCluster} * v.bytesPerSector;
  rootEntries_ = v.rootEntries;
  reservedSectors_ = v.reservedSectors;
  fatCount_ = v.fatCount;
  // A directory entry takes 32 bytes, so 16 fit in a sector: two FATs of 200 sectors, 1 reserved
  // sector and 512 root entries give 400 + 1 + 32 = 433.
  firstDataSector_ = ClampSigned(uint64_t{v.sectorsPerFat} * v.fatCount + v.reservedSectors +
                                 v.rootEntries / 16);
  rootEntriesInUse_ = v.rootEntriesInUse;
  // The fallback to 512 keeps a volume that reports no sector size from causing a division by zero
  // below.
  const uint32_t bps = v.bytesPerSector != 0 ? v.bytesPerSector : 512;
  dataStart_ = (v.rootEntries * 32u + bps - 1) / bps + v.fatCount * v.sectorsPerFat + v.reservedSectors;
  return KV_OK;
}

KVRET VFatFileSystem::InitNew() {
  const bool fat32 = type_ == FST_FAT32;
  rootEntries_ = fat32 ? 0 : 512;
  reservedSectors_ = fat32 ? 32 : 1;
  const uint32_t size = partition_->GetSize();
  FAT_LAYOUT layout{};
  const KVRET ret = PlanNewLayout(type_, size, &layout);
  if (ret != KV_OK) return ret;
  const uint32_t spc = layout.sectorsPerCluster;
  sectorsPerCluster_ = static_cast<int32_t>(spc);
  clusterBytes_ = spc * 512;
  rootEntriesInUse_ = 0;
  firstDataSector_ = ClampSigned(layout.firstDataSector);
  const uint64_t freeSectors = uint64_t{layout.clusterCount} * spc;
  free_ = ClampSigned(freeSectors);
  // Everything outside whole clusters counts as used: the reserved sectors, the FATs, the root
  // directory and any rest too small for a cluster.
  used_ = freeSectors < size ? ClampSigned(size - freeSectors) : 0;
  rootEntries_ = layout.rootEntries;
  // The 2 is the number of FATs PlanNewLayout asks the layout for; both must change together.
  dataStart_ = 2 * layout.sectorsPerFat + layout.reservedSectors + layout.rootSectors;
  return KV_OK;
}

namespace {

// Returns sectors per cluster. The result still has to pass ValidClusterSizeFor and the layout
// check in PlanNewLayout.
uint32_t DefaultClusterSizeFor(uint8_t type, uint64_t size) {
  const bool fat32 = type == FST_FAT32;
  const uint64_t maxClusters = fat32 ? 0x200000 : 65278;
  const uint64_t maxFat = fat32 ? 0x4000 : 255;
  const uint32_t largest = fat32 ? 64 : Allow64K() ? 128 : 64;
  const uint64_t overhead = fat32 ? 1 : 33;
  // Takes the smallest cluster whose full FAT covers the size. For FAT16, 8 sectors reach 33 + 510
  // + 65278 * 8 = 522,767 sectors, so a partition of 1,000,000 moves on to 16, which reaches
  // 1,044,991.
  for (uint32_t spc = 8; spc <= largest; spc *= 2)
    if (overhead + 2 * maxFat + maxClusters * spc >= size) return spc;
  // The last sectors below the FAT maximum are not covered by the estimate; 8-sector
  // clusters there would leave most of the partition outside the file system.
  const uint32_t maximum = fat32 ? kFat32MaxSize : Allow64K() ? kFatMaxSize64K : kFatMaxSize;
  return size <= maximum ? largest : 8;
}

bool ValidClusterSizeFor(uint8_t type, uint32_t spc) {
  const bool power = spc != 0 && (spc & (spc - 1)) == 0;
  // A power of two has a single bit set, so clearing the lowest bit must leave 0: 8 & 7 is 0,
  // while 12 & 11 is 8.
  if (!power) return false;
  if (type == FST_FAT32) return spc >= 8 && spc <= 64;
  return (spc >= 4 && spc <= 64) || (spc == 128 && Allow64K());
}

}  // namespace

// Writes nothing to the model, so a failed plan costs nothing; on ERR_NO_CLUSTER_SIZE the layout
// may still hold unusable numbers.
KVRET VFatFileSystem::PlanNewLayout(uint8_t type, uint32_t size, FAT_LAYOUT* layout) {
  const bool fat32 = type == FST_FAT32;
  const uint32_t spc = DefaultClusterSizeFor(type, size);
  if (!ValidClusterSizeFor(type, spc)) return ERR_NO_CLUSTER_SIZE;
  *layout = FAT_LAYOUT{};
  enFatLayout(fat32 ? 32 : 1, size, spc, 2, fat32 ? 0 : 512, fat32, layout);
  // A FAT16-type volume needs a FAT of at least 16 sectors, or else a cluster count of 256 to
  // 4085, the FAT12 case. Resize draws the line between the two kinds at the same FAT length.
  const bool usable =
      fat32 ? layout->sectorsPerFat <= 0x4000 && layout->clusterCount <= 0x200000
            : layout->sectorsPerFat <= 255 && layout->clusterCount <= 65278 &&
                  (layout->sectorsPerFat >= 16 ||
                   (layout->clusterCount >= 256 && layout->clusterCount <= 4085));
  if (!usable) return ERR_NO_CLUSTER_SIZE;
  layout->sectorsPerCluster = spc;
  return KV_OK;
}

uint32_t VFatFileSystem::GetDefaultClusterSize() const {
  return DefaultClusterSizeFor(type_, partition_->GetSize());
}

bool VFatFileSystem::IsValidClusterSize(uint32_t spc) const { return ValidClusterSizeFor(type_, spc); }

// Gives the row of the size tables: 4096 bytes are 8 sectors, hence index 3, and 64 KB give 7.
// Sizes that are no power of two, or lie outside 1 to 128 sectors, give -1, which callers must
// test before indexing.
int VFatFileSystem::GetClusterIndex(uint32_t clusterBytes) {
  const uint32_t sectors = clusterBytes / 512;
  for (int i = 0; i < 8; ++i)
    if (sectors == (1u << i)) return i;
  return -1;
}

int VFatFileSystem::IsRootResizable() const {
  const uint32_t step = clusterBytes_ / 32;
  if (step == 0) return 0;
  // The root changes by whole clusters and must stay within 512 to 1024 entries. From 512 entries,
  // 4 KB clusters add 128 and fit; 32 KB clusters would add 1024 and leave no possible step.
  return rootEntries_ + step <= 1024 || (rootEntries_ >= step && rootEntries_ - step >= 512) ? 1 : 0;
}

// FAT labels hold 11 characters in upper case. The zeroed 12-byte buffer guarantees the closing
// zero, and the cast to unsigned char keeps toupper defined for accented characters.
void VFatFileSystem::SetVolLabel(const char* text, int32_t length, int32_t labelType) {
  if (text == nullptr) return VFileSystem::SetVolLabel(text, length, labelType);
  char upper[12] = {};
  length = std::clamp<int32_t>(length, 0, 11);
  const size_t n = strnlen(text, static_cast<size_t>(length));
  for (size_t i = 0; i < n; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  VFileSystem::SetVolLabel(upper, static_cast<int32_t>(n), labelType);
}

KVRET VFatFileSystem::BuildSizeTable(int tableMode) {
  // A table made in mode 1 also serves mode 0, but not the other way round; only that upgrade
  // replaces an existing table.
  if (sizeTable_ != nullptr && !(tableMode == 1 && tableMode_ == 0)) return KV_OK;
  auto table = std::unique_ptr<FAT_SIZE_TABLES>(new (std::nothrow) FAT_SIZE_TABLES{});
  if (table == nullptr) return ERR_NO_MEMORY;
  KVPARTITION* record = partition_->GetRecord();
  if (partition_->IsModelOnly() != 0 || record == nullptr) {
    // Sizes on the grid of the partition: the first-cylinder rest plus whole cylinders.
    const VDrive* drive = partition_->GetDrive();
    const uint64_t rest = partition_->GetFirstCylinderRest();
    // Rounds just the part beyond the first-cylinder rest and adds the rest back, so the end falls
    // on a cylinder boundary. A size within the rest becomes the rest itself.
    const auto onGrid = [&](uint64_t size, int mode) {
      if (size <= rest) return static_cast<uint32_t>(rest);
      const uint64_t whole = drive->RoundToCylinder(static_cast<uint32_t>(std::min<uint64_t>(size - rest, 0xFFFFFFFFu)), mode);
      return static_cast<uint32_t>(std::min<uint64_t>(rest + whole, 0xFFFFFFFFu));
    };
    for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i) {
      const uint64_t c = uint64_t{1} << i;
      // For index 3 (8 sectors) the limits before rounding are 32,833 and 522,767 sectors, the
      // latter being the same reach DefaultClusterSizeFor uses.
      table->fat16Min[i] = onGrid(c * 4096 + 65, 1);
      table->fat16Max[i] = onGrid(c * 65278 + 543, 0);
      // FAT32 is planned with clusters of 8 to 64 sectors, indexes 3 to 6; the other rows are not
      // filled.
      if (i >= 3 && i <= 6) {
        table->fat32Min[i] = onGrid(c * 65792 + 1060, 1);
        table->fat32Max[i] = onGrid(c * 2097152 + 32800, 0);
      }
    }
  } else {
    const KVRET ret = enFatSizeTables(record, tableMode == 1, table.get());
    if (ret != KV_OK) return ret;
  }
  // The member is replaced after everything has succeeded, so a failure above keeps the earlier
  // table.
  sizeTable_ = std::move(table);
  tableMode_ = tableMode == 1 ? 1 : 0;
  return KV_OK;
}

// The size table must exist before InitFat reads it, so a table failure ends the call before any
// plan is made.
KVRET VFatFileSystem::NewLimits(int tableMode, int32_t limitsMode, std::unique_ptr<VLimits>* out) {
  const KVRET ret = BuildSizeTable(tableMode);
  if (ret != KV_OK) return ret;
  auto limits = std::unique_ptr<VFatLimits>(new (std::nothrow) VFatLimits(partition_, limitsMode));
  if (limits == nullptr) return ERR_NO_MEMORY;
  VFatFigures figures;
  figures.clusterBytes = clusterBytes_;
  figures.sectorsPerCluster = static_cast<uint32_t>(sectorsPerCluster_);
  figures.bytesPerSector = 512;
  figures.rootEntriesInUse = rootEntriesInUse_;
  figures.rootEntries = rootEntries_;
  figures.firstDataSector = firstDataSector_;
  figures.reservedSectors = reservedSectors_;
  figures.fatKind = fatKind_;
  limits->InitFat(*sizeTable_, figures);
  *out = std::move(limits);
  return KV_OK;
}

// Every check that can refuse the plan comes before the first member is changed, so an error
// leaves the figures as they were.
KVRET VFatFileSystem::Resize(const VLimits* limits, uint32_t oldSize) {
  (void)oldSize;
  const uint8_t target = limits->GetType();
  const bool typeChanges = target != type_;
  // The type changes only as the engine's table converts between the FAT types.
  const FS_CONVERSION* conversion = typeChanges ? enFindConversion(type_, target) : nullptr;
  if (typeChanges && (conversion == nullptr || conversion->kind != CONVERSION_KIND::kFatType))
    return ERR_FAT_TYPE_CHANGE;
  const auto* fat = dynamic_cast<const VFatLimits*>(limits);
  const bool fat32 = target == FST_FAT32;
  // A plan that is no FAT plan, or names no cluster size, keeps the present clusters.
  const uint32_t clusterBytes = fat != nullptr && fat->GetClusterBytes() != 0 ? fat->GetClusterBytes() : clusterBytes_;
  const uint32_t root = fat32 ? 0 : fat != nullptr ? fat->GetRootEntries() : rootEntries_;
  // A type change starts from the new type's usual reserved count; otherwise the volume's own
  // count is kept.
  const uint32_t reserved = typeChanges ? (fat32 ? 32 : 1) : reservedSectors_;
  const uint32_t spc = clusterBytes / 512;
  if (spc == 0) return ERR_FAT_TYPE_CHANGE;
  FAT_LAYOUT layout{};
  enFatLayout(reserved, limits->GetSize(), spc, fatCount_, root, fat32, &layout);
  // Going from FAT32 to a fixed root directory, the entries in use must fit: 600 entries do not go
  // into a root of 512. This must run while type_ still holds the old type.
  if (type_ == FST_FAT32 && !fat32 && layout.rootEntries < rootEntriesInUse_) return ERR_ROOT_TOO_SMALL;
  type_ = target;
  fatKind_ = fat32 ? FAT_TYPE_32 : layout.sectorsPerFat > 15 ? FAT_TYPE_16 : FAT_TYPE_12;
  sectorsPerCluster_ = static_cast<int32_t>(spc);
  firstDataSector_ = ClampSigned(layout.firstDataSector);
  clusterBytes_ = clusterBytes;
  rootEntries_ = layout.rootEntries;
  reservedSectors_ = layout.reservedSectors;
  // With a table row the used space is data clusters times cluster size plus the area before the
  // data: 1000 clusters of 8 after 433 sectors give 8433. Otherwise the old count stays, and
  // setting it again just refreshes the free space.
  const int index = GetClusterIndex(clusterBytes);
  if (sizeTable_ != nullptr && index >= 0)
    SetUsedSectors(ToU32(uint64_t{sizeTable_->dataClusters[index]} * spc + layout.firstDataSector));
  else
    SetUsedSectors(static_cast<uint32_t>(used_));
  const uint32_t dataStart = fatCount_ * layout.sectorsPerFat + layout.reservedSectors + layout.rootSectors;
  if (!typeChanges && sizeTable_ != nullptr) {
    // The smallest sizes move with the data area's start.
    uint32_t* mins = type_ == FST_FAT32 ? sizeTable_->fat32Min : sizeTable_->fat16Min;
    // dataStart_ still holds the old start here and must be updated afterwards. A move from 433 to
    // 465 raises each filled minimum by 32; the lower clamp of 1 keeps a filled row from turning
    // into 0, which the loop skips as empty.
    const int64_t shift = int64_t{dataStart} - int64_t{dataStart_};
    for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
      if (mins[i] != 0) mins[i] = static_cast<uint32_t>(std::clamp<int64_t>(mins[i] + shift, 1, 0xFFFFFFFF));
  }
  dataStart_ = dataStart;
  return KV_OK;
}

// When the other file system is not FAT, just the general counts are taken over and the FAT
// figures stay.
void VFatFileSystem::CopySizesFrom(const VFileSystem& other) {
  VFileSystem::CopySizesFrom(other);
  const auto* fat = dynamic_cast<const VFatFileSystem*>(&other);
  if (fat == nullptr) return;
  // A separate copy is needed because Resize shifts the minimums in place, and a shared table
  // would change the source as well. Without a table in the source, the present one is kept.
  if (fat->sizeTable_ != nullptr) sizeTable_ = std::make_unique<FAT_SIZE_TABLES>(*fat->sizeTable_);
  fatKind_ = fat->fatKind_;
  tableMode_ = fat->tableMode_;
  clusterBytes_ = fat->clusterBytes_;
  rootEntries_ = fat->rootEntries_;
  firstDataSector_ = fat->firstDataSector_;
  reservedSectors_ = fat->reservedSectors_;
  sectorsPerCluster_ = fat->sectorsPerCluster_;
  rootEntriesInUse_ = fat->rootEntriesInUse_;
  dataStart_ = fat->dataStart_;
}

}  // namespace model
