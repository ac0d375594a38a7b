// ntfsFormat: a new NTFS volume (version 1.2) over a whole partition.
//
// The candidates for $MFT and $MFTMirr are tested first and moved past bad sectors; nothing is
// written before a clean place for both is known.  Then the boot sector goes to the first,
// the last and the middle sector, and the sixteen system records are built through a volume
// loaded in its format mode: their attributes and data, the root index last, then the volume
// bitmap, the record bitmap and the mirror of the first four records.
#include "engine/ntfs/ntfs_format.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/badsect.h"
#include "engine/boot_program.h"
#include "engine/ntfs/ntfs_services.h"
#include "engine/kvmem.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfs_index.h"
#include "engine/progress.h"

namespace {

// ---- Boot sector ----------------------------------------------------------------------------

constexpr uint32_t kBootJumpTarget = 0x5D;    // where the jump lands: the program's first byte
constexpr size_t kBootProgramOffset = 84;
constexpr size_t kBootMedia = 21;
constexpr uint8_t kMediaFixedDisk = 0xF8;
constexpr size_t kBootDriveBytes = 36;
constexpr uint8_t kDriveBytes[4] = {0x80, 0, 0x80, 0};
constexpr uint32_t kIndexBlockBytes = 4096;
constexpr uint32_t kIndexBlockSectors = kIndexBlockBytes / NTFS_SECTOR;

// ---- System files -----------------------------------------------------------------------------

constexpr uint32_t FRS_ATTRDEF = 4;
constexpr uint32_t FRS_QUOTA = 9;
constexpr uint32_t kBootFileBytes = 8192;          // $Boot, from cluster 0
constexpr uint32_t kMftBitmapAt = 8192;            // byte of the volume where $MFT's $BITMAP lies
constexpr uint32_t kMftBitmapBytes = 8;
constexpr uint32_t kAttrDefBytes = 36000;
constexpr uint32_t kUpcaseChars = 65536;
constexpr uint32_t kFillChunk = 65536;
constexpr uint8_t kEmptyLog = 0xFF;                 // a log of 0xFF bytes is an empty log
constexpr uint32_t kMaxBadRuns = 100;
constexpr uint32_t kAnywhere = LCN_SPARSE;        // clusters placed by the allocator
constexpr uint8_t kVolumeMajor = 1;
constexpr uint8_t kVolumeMinor = 2;
constexpr uint32_t kLabelBytes = 510;
constexpr char16_t kBadName[] = u"$Bad";
constexpr uint32_t kBadNameLength = 4;

// $AttrDef: 14 entries of 160 bytes, then zeros.
constexpr uint32_t kAttrDefEntryBytes = 160;
constexpr size_t ADEF_TYPE = 128;
constexpr size_t ADEF_FLAGS = 140;
constexpr size_t ADEF_MINIMUM = 144;
constexpr size_t ADEF_MAXIMUM = 152;
struct AttrDefRow {
  const char16_t* name;
  uint32_t type;
  uint32_t flags;
  int64_t minimum;
  int64_t maximum;
};
constexpr AttrDefRow kAttrDef[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0, 0, -1},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {u"$BITMAP", 0xB0, 0x80, 0, -1},
    {u"$SYMBOLIC_LINK", 0xC0, 0x80, 0, -1},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0, 0, 65536},
};
static_assert(sizeof kAttrDef / sizeof kAttrDef[0] * kAttrDefEntryBytes == 2240);

// The root's entries, in collation order.
constexpr uint32_t kRootEntries[] = {FRS_ATTRDEF, FRS_BADCLUS, FRS_BITMAP, FRS_BOOT,
                                     FRS_LOGFILE, FRS_MFT,     FRS_MFTMIRR, FRS_QUOTA,
                                     FRS_UPCASE,  FRS_VOLUME,  FRS_ROOT};
constexpr uint32_t kCollationFileName = 1;
constexpr uint32_t kHiddenSystem = 6;
constexpr uint32_t kDirectoryAttribute = 0x10000000;
constexpr uint8_t kNameSpaceDosWin32 = 3;
constexpr uint32_t kEndEntry = IE_HEADER;                       // end entry of a leaf
constexpr uint32_t kEndEntryWithChild = IE_HEADER + IE_VCN_SIZE;
constexpr uint8_t kIndexBitmap[8] = {1};

// ---- Progress ----------------------------------------------------------------------------------

constexpr uint32_t kProgressStart = 5;
constexpr uint32_t kProgressFullTestEnd = 50;
constexpr uint32_t kProgressMftTestEnd = 10;
constexpr uint32_t kProgressMirrorTestEnd = 15;
constexpr uint32_t kProgressBootWritten = 10;   // added after the boot sectors
constexpr uint32_t kProgressSystemFiles = 95;
constexpr uint32_t kProgressDone = 100;
// Within the build: after loading, record 0, records 1-10, the root index, the bitmap.
constexpr uint32_t kBuildLoaded = 5;
constexpr uint32_t kBuildMft = 10;
constexpr uint32_t kBuildRecord[FRS_UPCASE + 1] = {0, 15, 30, 35, 40, 45, 50, 55, 60, 65, 70};
constexpr uint32_t kBuildRoot = 90;
constexpr uint32_t kBuildBitmap = 95;

// What the format chose.
struct Layout {
  uint32_t sectors = 0;              // of the partition
  uint32_t sectorsPerCluster = 0;
  uint32_t clusterBytes = 0;
  uint32_t recordBytes = 0;
  uint32_t clustersPerRecord = 0;    // boot byte 64
  uint32_t mftSector = 0;
  uint32_t mirrorSector = 0;
  uint32_t Clusters() const { return (sectors - 1) / sectorsPerCluster; }
  // Sectors of one record rounded up to a cluster, the first run of $MFT.
  uint32_t RecordSpan() const { return clustersPerRecord * sectorsPerCluster; }
};

uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

Layout ChooseLayout(uint32_t sectors) {
  Layout l;
  l.sectors = sectors;
  l.sectorsPerCluster = ntfsDefaultSectorsPerCluster(sectors);
  l.clusterBytes = l.sectorsPerCluster * NTFS_SECTOR;
  l.clustersPerRecord = l.sectorsPerCluster == 1 ? 2 : 1;
  l.recordBytes = l.clustersPerRecord * l.clusterBytes;
  l.mftSector = RoundUp(NTFS_FORMAT_MFT_CANDIDATE, l.sectorsPerCluster);
  l.mirrorSector = RoundUp(sectors / 2 + 1, l.sectorsPerCluster);
  return l;
}

bool AnyBadIn(const BAD_SECT_LIST& bad, uint32_t first, uint32_t count) {
  for (int32_t i = 0; i < bad.Count(); ++i)
    if (bad[i] >= first && bad[i] - first < count) return true;
  return false;
}

// Moves `*place` forward in steps of a cluster to the first position whose `span` sectors are
// all good and all among the searched (tested) ones; false when there is none.
bool FindCleanPlace(const BAD_SECT_LIST& bad, uint32_t sectorsPerCluster, uint32_t span,
                    uint32_t* place) {
  const uint32_t candidate = *place;
  for (uint32_t at = candidate; at + span - candidate <= NTFS_FORMAT_SEARCH_SECTORS;
       at += sectorsPerCluster) {
    if (!AnyBadIn(bad, at, span)) {
      *place = at;
      return true;
    }
  }
  return false;
}

KVRET TestSurface(KVHANDLE handle, bool full, const Layout& l, BAD_SECT_LIST* bad,
                  PROGRESS& level) {
  KVRET ret;
  if (full) {
    level.SetRange(kProgressStart, kProgressFullTestEnd);
    ret = bad->TestSectors(handle, 0, l.sectors, CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
  } else {
    level.SetRange(kProgressStart, kProgressMftTestEnd);
    ret = bad->TestSectors(handle, l.mftSector, NTFS_FORMAT_SEARCH_SECTORS,
                           CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
    level.SetRange(kProgressMftTestEnd, kProgressMirrorTestEnd);
    if (ret == KV_OK)
      ret = bad->TestSectors(handle, l.mirrorSector, NTFS_FORMAT_SEARCH_SECTORS,
                             CAPTION_CHECKING_BAD_SECTORS, BAD_SECTOR_NO_LIMIT);
  }
  level.SetRange(0, kProgressDone);
  if (ret == KV_OK) bad->Sort();
  return ret;
}

// The runs of "$Bad" in order: `run` (lcn or LCN_SPARSE, length) for every gap before, between
// and after the bad clusters and for every bad cluster.
template <class Run>
KVRET WalkBadRuns(const BAD_SECT_LIST& bad, const Layout& l, Run run) {
  KVRET ret = KV_OK;
  uint32_t next = 0;   // the first cluster not yet described
  for (int32_t i = 0; ret == KV_OK && i < bad.Count(); ++i) {
    const uint32_t cluster = bad[i] / l.sectorsPerCluster;
    if (cluster < next || cluster >= l.Clusters()) continue;   // listed already, or beyond
    if (cluster > next) ret = run(LCN_SPARSE, cluster - next);
    if (ret == KV_OK) ret = run(cluster, 1);
    next = cluster + 1;
  }
  if (ret == KV_OK && next < l.Clusters()) ret = run(LCN_SPARSE, l.Clusters() - next);
  return ret;
}

// Places $MFT and $MFTMirr on clean sectors; ERR_NTFS_TOO_MANY_BAD_CLUSTERS when either has
// no clean place, or when a bad sector lies under $Boot or $MFT's bitmap (whose places are
// fixed).
KVRET PlaceMft(const BAD_SECT_LIST& bad, Layout* l) {
  const uint32_t fixedSectors = kMftBitmapAt / NTFS_SECTOR + l->sectorsPerCluster;
  if (AnyBadIn(bad, 0, fixedSectors)) return ERR_NTFS_TOO_MANY_BAD_CLUSTERS;
  if (!FindCleanPlace(bad, l->sectorsPerCluster, l->RecordSpan(), &l->mftSector) ||
      !FindCleanPlace(bad, l->sectorsPerCluster, FRS_MIRROR_RECORDS * l->RecordSpan(),
                      &l->mirrorSector))
    return ERR_NTFS_TOO_MANY_BAD_CLUSTERS;
  // "$Bad" must fit its record: known before anything is written.
  uint32_t runs = 0;
  WalkBadRuns(bad, *l, [&runs](uint32_t, uint32_t) {
    ++runs;
    return KV_OK;
  });
  if (runs >= kMaxBadRuns) return ERR_TOO_MANY_BAD_SECTORS;
  return KV_OK;
}

KVRET WriteBootSectors(KVPARTITION* p, KVHANDLE handle, const Layout& l, uint32_t* serial) {
  uint8_t s[NTFS_SECTOR] = {};
  NtfsBootProgram(s);
  NtfsPut16(s + NTFS_BOOT_BYTES_PER_SECTOR, NTFS_SECTOR);
  s[NTFS_BOOT_SECTORS_PER_CLUSTER] = static_cast<uint8_t>(l.sectorsPerCluster);
  s[kBootMedia] = kMediaFixedDisk;
  NtfsPut16(s + NTFS_BOOT_SECTORS_PER_TRACK, p->disk->sectorsPerTrack);
  NtfsPut16(s + NTFS_BOOT_HEADS, p->disk->heads);
  NtfsPut32(s + NTFS_BOOT_HIDDEN_SECTORS,
            IsLogicalPartition(p) ? p->disk->sectorsPerTrack : p->firstSector);
  std::memcpy(s + kBootDriveBytes, kDriveBytes, sizeof kDriveBytes);
  NtfsPut64(s + NTFS_BOOT_TOTAL_SECTORS, l.sectors - 1);
  NtfsPut64(s + NTFS_BOOT_MFT_LCN, l.mftSector / l.sectorsPerCluster);
  NtfsPut64(s + NTFS_BOOT_MFTMIRR_LCN, l.mirrorSector / l.sectorsPerCluster);
  s[NTFS_BOOT_RECORD_SIZE] = static_cast<uint8_t>(l.clustersPerRecord);
  NtfsPut32(s + NTFS_BOOT_INDEX_BLOCK_SIZE, kIndexBlockSectors / l.sectorsPerCluster);
  const uint64_t n = GenerateVolumeSerial();
  NtfsPut64(s + NTFS_BOOT_SERIAL, n * n);
  *serial = static_cast<uint32_t>(n * n);
  KVRET ret = kvLogWrite(handle, 0, s, 1);
  // The rest of $Boot holds nothing of an earlier file system.
  uint8_t zeros[kBootFileBytes - NTFS_SECTOR] = {};
  if (ret == KV_OK) ret = kvLogWrite(handle, 1, zeros, sizeof zeros / NTFS_SECTOR);
  if (ret == KV_OK) ret = kvLogWrite(handle, l.sectors - 1, s, 1);
  if (ret == KV_OK) ret = kvLogWrite(handle, l.sectors / 2, s, 1);
  return ret;
}

// ---- The system records ---------------------------------------------------------------------

class Builder {
 public:
  Builder(NTFS_VOLUME& volume, const Layout& layout, PROGRESS& level)
      : v_(volume), l_(layout), level_(level) {}

  KVRET Build(const BAD_SECT_LIST& bad, const char16_t* label);

 private:
  KVRET Progress(uint32_t percent) { return level_.Update(percent, 0); }
  KVRET OpenRecord(uint32_t number, NTFS_FRS** record);
  KVRET CloseRecord(NTFS_FRS** record, NTFS_ATTRIBUTE** attribute, KVRET ret);
  KVRET NewData(NTFS_FRS* record, uint32_t nameLength, const char16_t* name,
                NTFS_ATTRIBUTE** data);
  static KVRET SetWholeSizes(NTFS_ATTRIBUTE* data, uint64_t bytes);
  KVRET Fill(NTFS_ATTRIBUTE* data, uint64_t bytes, uint8_t value);
  KVRET NewDataRecord(uint32_t number, uint64_t bytes, uint32_t lcn, NTFS_FRS** record,
                      NTFS_ATTRIBUTE** data);
  KVRET DataOfBytes(uint32_t number, const uint8_t* bytes, uint32_t size);
  KVRET EmptyData(uint32_t number);
  KVRET BuildMft();
  KVRET BuildMirror();
  KVRET BuildLog();
  KVRET BuildVolume(const char16_t* label);
  KVRET BuildAttrDef();
  KVRET BuildRootRecord();
  KVRET BuildBitmapFile();
  KVRET BuildBoot();
  KVRET BuildBadClus(const BAD_SECT_LIST& bad);
  KVRET BuildUpcase();
  KVRET BuildRootIndex();
  KVRET TakeEntry(uint32_t number, uint8_t* entry, uint32_t* length);

  NTFS_VOLUME& v_;
  const Layout& l_;
  PROGRESS& level_;
};

// System record `number` as the table describes it, with its own number as sequence number.
KVRET Builder::OpenRecord(uint32_t number, NTFS_FRS** record) {
  KVRET ret = v_.GetFrs(number, FRS_MODE_SYSTEM, record);
  if (ret == KV_OK) NtfsPut16((*record)->Buffer() + FRS_SEQUENCE, static_cast<uint16_t>(number));
  return ret;
}

// Writes the record when all went well, and lets go of it and the attribute either way.
KVRET Builder::CloseRecord(NTFS_FRS** record, NTFS_ATTRIBUTE** attribute, KVRET ret) {
  if (ret == KV_OK && *record != nullptr) ret = (*record)->Write();
  if (*record != nullptr && attribute != nullptr && *attribute != nullptr)
    (*record)->ReleaseAttribute(attribute);
  const KVRET released = v_.ReleaseFrs(record);
  return ret != KV_OK ? ret : released;
}

KVRET Builder::NewData(NTFS_FRS* record, uint32_t nameLength, const char16_t* name,
                       NTFS_ATTRIBUTE** data) {
  return record->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, nameLength, name,
                              NA_ANY_INSTANCE, 1, data);
}

KVRET Builder::SetWholeSizes(NTFS_ATTRIBUTE* data, uint64_t bytes) {
  return data->SetSizes(bytes, uint64_t{data->RunClusters()} * data->Frs()->Volume()->clusterSize_,
                        bytes, true, false);
}

KVRET Builder::Fill(NTFS_ATTRIBUTE* data, uint64_t bytes, uint8_t value) {
  uint8_t* chunk = nullptr;
  if (kvGetMemory(static_cast<int32_t>(kFillChunk), &chunk) != KV_OK) return ERR_NO_MEMORY;
  std::memset(chunk, value, kFillChunk);
  KVRET ret = KV_OK;
  for (uint64_t at = 0; ret == KV_OK && at < bytes; at += kFillChunk) {
    const uint64_t left = bytes - at;
    ret = data->Write(at, chunk, static_cast<uint32_t>(left < kFillChunk ? left : kFillChunk));
  }
  kvFreeMemory(&chunk);
  return ret;
}

// Record `number`, open, with an unnamed non-resident $DATA of `bytes` bytes: its clusters at
// `lcn`, or where the allocator finds them (kAnywhere).
KVRET Builder::NewDataRecord(uint32_t number, uint64_t bytes, uint32_t lcn, NTFS_FRS** record,
                             NTFS_ATTRIBUTE** data) {
  KVRET ret = OpenRecord(number, record);
  if (ret == KV_OK) ret = NewData(*record, 0, nullptr, data);
  const uint32_t clusters = v_.ClustersForBytes(bytes);
  if (ret == KV_OK) ret = lcn == kAnywhere ? (*data)->Extend(clusters) : (*data)->AppendRun(lcn, clusters);
  if (ret == KV_OK) ret = SetWholeSizes(*data, bytes);
  return ret;
}

// Record `number` with a non-resident $DATA holding `bytes`.
KVRET Builder::DataOfBytes(uint32_t number, const uint8_t* bytes, uint32_t size) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  KVRET ret = NewDataRecord(number, size, kAnywhere, &record, &data);
  if (ret == KV_OK) ret = data->Write(0, bytes, size);
  return CloseRecord(&record, &data, ret);
}

KVRET Builder::EmptyData(uint32_t number) {
  NTFS_FRS* record = nullptr;
  KVRET ret = OpenRecord(number, &record);
  if (ret == KV_OK) ret = record->AddResidentAttribute(ATTR_DATA, 0, nullptr, 0, nullptr, nullptr);
  return CloseRecord(&record, nullptr, ret);
}

// Record 0: the volume's format mode made it with one record's clusters at the boot sector's
// place; it grows to 16 records, and its bitmap gets the cluster at byte 8192.
KVRET Builder::BuildMft() {
  NtfsPut16(v_.mftRecord_->Buffer() + FRS_SEQUENCE, FRS_MFT);
  KVRET ret = v_.mftData_->Extend((FRS_SYSTEM_COUNT - 1) * l_.clustersPerRecord);
  if (ret == KV_OK) ret = SetWholeSizes(v_.mftData_, uint64_t{FRS_SYSTEM_COUNT} * l_.recordBytes);
  if (ret == KV_OK) ret = v_.mftBitmap_->AppendRun(kMftBitmapAt / l_.clusterBytes, 1);
  if (ret == KV_OK) ret = v_.mftBitmap_->SetSizes(kMftBitmapBytes, l_.clusterBytes,
                                                  kMftBitmapBytes, true, false);
  if (ret == KV_OK) ret = v_.mftRecord_->Write();
  if (ret == KV_OK) ret = v_.frsBitmap_->SetRange(0, FRS_SYSTEM_COUNT);
  if (ret == KV_OK) ret = v_.WriteMftBitmap();
  return ret;
}

KVRET Builder::BuildMirror() {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  const KVRET ret = NewDataRecord(FRS_MFTMIRR, uint64_t{FRS_MIRROR_RECORDS} * l_.recordBytes,
                                  l_.mirrorSector / l_.sectorsPerCluster, &record, &data);
  return CloseRecord(&record, &data, ret);
}

// $LogFile filled whole with 0xFF: an empty log, with nothing of the disk's old contents.
KVRET Builder::BuildLog() {
  const uint64_t bytes = ntfsLogFileSize(uint64_t{l_.sectors} * NTFS_SECTOR);
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  KVRET ret = NewDataRecord(FRS_LOGFILE, bytes, kAnywhere, &record, &data);
  if (ret == KV_OK) ret = Fill(data, bytes, kEmptyLog);
  return CloseRecord(&record, &data, ret);
}

KVRET Builder::BuildVolume(const char16_t* label) {
  uint8_t name[kLabelBytes] = {};
  uint32_t length = 0;
  while (label != nullptr && label[length / 2] != 0 && length < kLabelBytes) {
    NtfsPut16(name + length, static_cast<uint16_t>(label[length / 2]));
    length += 2;
  }
  uint8_t info[VOLINFO_SIZE] = {};
  info[VOLINFO_MAJOR] = kVolumeMajor;
  info[VOLINFO_MINOR] = kVolumeMinor;
  NTFS_FRS* record = nullptr;
  KVRET ret = OpenRecord(FRS_VOLUME, &record);
  if (ret == KV_OK)
    ret = record->AddResidentAttribute(ATTR_VOLUME_NAME, 0, nullptr, length, name, nullptr);
  if (ret == KV_OK)
    ret = record->AddResidentAttribute(ATTR_VOLUME_INFORMATION, 0, nullptr, VOLINFO_SIZE, info,
                                       nullptr);
  if (ret == KV_OK) ret = record->AddResidentAttribute(ATTR_DATA, 0, nullptr, 0, nullptr, nullptr);
  return CloseRecord(&record, nullptr, ret);
}

KVRET Builder::BuildAttrDef() {
  uint8_t* table = nullptr;
  if (kvGetMemory(static_cast<int32_t>(kAttrDefBytes), &table) != KV_OK) return ERR_NO_MEMORY;
  std::memset(table, 0, kAttrDefBytes);
  uint8_t* e = table;
  for (const AttrDefRow& row : kAttrDef) {
    for (uint32_t i = 0; row.name[i] != 0; ++i) NtfsPut16(e + 2 * i, row.name[i]);
    NtfsPut32(e + ADEF_TYPE, row.type);
    NtfsPut32(e + ADEF_FLAGS, row.flags);
    NtfsPut64(e + ADEF_MINIMUM, static_cast<uint64_t>(row.minimum));
    NtfsPut64(e + ADEF_MAXIMUM, static_cast<uint64_t>(row.maximum));
    e += kAttrDefEntryBytes;
  }
  const KVRET ret = DataOfBytes(FRS_ATTRDEF, table, kAttrDefBytes);
  kvFreeMemory(&table);
  return ret;
}

// Record 5 is a directory; its index comes last (BuildRootIndex).
KVRET Builder::BuildRootRecord() {
  NTFS_FRS* record = nullptr;
  KVRET ret = OpenRecord(FRS_ROOT, &record);
  if (ret == KV_OK) {
    uint8_t* b = record->Buffer();
    NtfsPut16(b + FRS_FLAGS, NtfsGet16(b + FRS_FLAGS) | FRS_FLAG_DIRECTORY);
  }
  return CloseRecord(&record, nullptr, ret);
}

// $Bitmap's clusters, in one piece; its contents are written when all else is placed.
KVRET Builder::BuildBitmapFile() {
  const uint32_t bytes = static_cast<uint32_t>(NtfsUp64(l_.Clusters()) / 8);
  NTFS_RUN* found = nullptr;
  KVRET ret = v_.bitmapData_->FindClusters(v_.ClustersForBytes(bytes), nullptr, true, &found);
  if (ret == KV_OK && found == nullptr) ret = ERR_NTFS_PARTITION_FULL;
  if (ret == KV_OK) ret = v_.bitmapData_->AppendRun(found->lcn, found->length);
  NtfsFreeRuns(found);
  if (ret == KV_OK) ret = SetWholeSizes(v_.bitmapData_, bytes);
  if (ret == KV_OK) NtfsPut16(v_.bitmapRecord_->Buffer() + FRS_SEQUENCE, FRS_BITMAP);
  if (ret == KV_OK) ret = v_.bitmapRecord_->Write();
  return ret;
}

KVRET Builder::BuildBoot() {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  const KVRET ret = NewDataRecord(FRS_BOOT, kBootFileBytes, 0, &record, &data);
  return CloseRecord(&record, &data, ret);
}

// "$Bad": sparse over the whole volume but for one one-cluster run per bad cluster.
KVRET Builder::BuildBadClus(const BAD_SECT_LIST& bad) {
  const uint64_t volumeBytes = uint64_t{l_.Clusters()} * l_.clusterBytes;
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* stream = nullptr;
  KVRET ret = OpenRecord(FRS_BADCLUS, &record);
  if (ret == KV_OK) ret = record->AddResidentAttribute(ATTR_DATA, 0, nullptr, 0, nullptr, nullptr);
  if (ret == KV_OK) ret = NewData(record, kBadNameLength, kBadName, &stream);
  uint32_t badClusters = 0;
  if (ret == KV_OK)
    ret = WalkBadRuns(bad, l_, [&](uint32_t lcn, uint32_t length) {
      if (lcn != LCN_SPARSE) badClusters += length;
      return stream->AppendRun(lcn, length);
    });
  if (ret == KV_OK)
    ret = stream->SetSizes(volumeBytes, volumeBytes, uint64_t{badClusters} * l_.clusterBytes,
                           true, false);
  return CloseRecord(&record, &stream, ret);
}

KVRET Builder::BuildUpcase() {
  constexpr uint32_t bytes = kUpcaseChars * 2;
  uint8_t* table = nullptr;
  if (kvGetMemory(static_cast<int32_t>(bytes), &table) != KV_OK) return ERR_NO_MEMORY;
  for (uint32_t c = 0; c < kUpcaseChars; ++c)
    NtfsPut16(table + 2 * c, NtfsUpcase(static_cast<char16_t>(c), NTFS_UPCASE_TABLE));
  const KVRET ret = DataOfBytes(FRS_UPCASE, table, bytes);
  kvFreeMemory(&table);
  return ret;
}

// The root entry of record `number`: its file name gets the root as parent, the system file
// attributes, the indexed flag and one more link, and is written back.
KVRET Builder::TakeEntry(uint32_t number, uint8_t* entry, uint32_t* length) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* name = nullptr;
  KVRET ret = v_.GetFrsAttribute(number, ATTR_FILE_NAME, 0, nullptr, &record, &name);
  uint32_t valueLength = 0;
  uint8_t* value = ret == KV_OK ? name->GetResidentValue(&valueLength) : nullptr;
  if (ret == KV_OK && (value == nullptr || valueLength < FILENAME_HEADER ||
                       valueLength < FILENAME_HEADER + 2u * value[FILENAME_NAME_LENGTH]))
    ret = ERR_NTFS_NON_RESIDENT;
  if (ret == KV_OK) {
    const uint32_t key = FILENAME_HEADER + 2u * value[FILENAME_NAME_LENGTH];
    NtfsPut64(value + FILENAME_PARENT, FRS_ROOT | uint64_t{FRS_ROOT} << 48);
    NtfsPut32(value + FILENAME_ATTRIBUTES,
              number == FRS_ROOT ? kHiddenSystem | kDirectoryAttribute : kHiddenSystem);
    value[FILENAME_NAME_SPACE] = kNameSpaceDosWin32;
    name->Record()[ATTR_INDEXED] = 1;
    uint8_t* b = record->Buffer();
    NtfsPut16(b + FRS_LINKS, static_cast<uint16_t>(NtfsGet16(b + FRS_LINKS) + 1));
    record->MarkChanged();
    *length = NtfsUp8(key) + IE_HEADER;
    std::memset(entry, 0, *length);
    NtfsPut32(entry + IE_REFERENCE, number);
    NtfsPut16(entry + IE_SEQUENCE, record->Sequence());
    NtfsPut16(entry + IE_LENGTH, static_cast<uint16_t>(*length));
    NtfsPut16(entry + IE_KEY_LENGTH, static_cast<uint16_t>(key));
    std::memcpy(entry + IE_HEADER, value, key);
  }
  return CloseRecord(&record, &name, ret);
}

// The root's "$I30": the system files' entries in a resident root when records are 4096
// bytes or more, else in one index block at VCN 0 under a root of one end entry.
KVRET Builder::BuildRootIndex() {
  constexpr uint32_t kMostEntryBytes = IE_HEADER + FILENAME_HEADER + 2 * NTFS_MAX_NAME + 8;
  const uint32_t area = sizeof kRootEntries / sizeof kRootEntries[0] * kMostEntryBytes;
  uint8_t* entries = nullptr;
  uint8_t* node = nullptr;   // root value, or index block
  const int32_t nodeBytes = static_cast<int32_t>(kIndexBlockBytes + area);
  if (kvGetMemory(static_cast<int32_t>(area), &entries) != KV_OK) return ERR_NO_MEMORY;
  if (kvGetMemory(nodeBytes, &node) != KV_OK) {
    kvFreeMemory(&entries);
    return ERR_NO_MEMORY;
  }
  uint32_t used = 0;
  KVRET ret = KV_OK;
  for (uint32_t number : kRootEntries) {
    uint32_t length = 0;
    if (ret == KV_OK) ret = TakeEntry(number, entries + used, &length);
    used += length;
  }
  const bool resident = l_.recordBytes >= kIndexBlockBytes;
  std::memset(node, 0, static_cast<size_t>(nodeBytes));
  // The root value: indexed type, collation, block size, clusters per block, then its header.
  NtfsPut32(node + IROOT_INDEXED_TYPE, ATTR_FILE_NAME);
  NtfsPut32(node + IROOT_COLLATION, kCollationFileName);
  NtfsPut32(node + IROOT_BLOCK_SIZE, kIndexBlockBytes);
  node[IROOT_CLUSTERS_PER_BLOCK] = static_cast<uint8_t>(kIndexBlockSectors / l_.sectorsPerCluster);
  uint8_t* rootHeader = node + IROOT_HEADER;
  NtfsPut32(rootHeader + IH_FIRST_ENTRY, IH_SIZE);
  uint8_t* block = nullptr;
  uint32_t rootLength = 0;
  if (resident) {
    std::memcpy(rootHeader + IH_SIZE, entries, used);
    uint8_t* end = rootHeader + IH_SIZE + used;
    NtfsPut16(end + IE_LENGTH, kEndEntry);
    NtfsPut16(end + IE_FLAGS, IE_FLAG_LAST);
    const uint32_t inUse = IH_SIZE + used + kEndEntry;
    NtfsPut32(rootHeader + IH_BYTES_IN_USE, inUse);
    NtfsPut32(rootHeader + IH_BYTES_ALLOCATED, inUse);
    rootLength = IROOT_HEADER + inUse;
  } else {
    uint8_t* end = rootHeader + IH_SIZE;
    NtfsPut16(end + IE_LENGTH, kEndEntryWithChild);
    NtfsPut16(end + IE_FLAGS, IE_FLAG_SUBNODE | IE_FLAG_LAST);
    NtfsPut32(rootHeader + IH_BYTES_IN_USE, IH_SIZE + kEndEntryWithChild);
    NtfsPut32(rootHeader + IH_BYTES_ALLOCATED, IH_SIZE + kEndEntryWithChild);
    rootHeader[IH_FLAGS] = IH_FLAG_LARGE;
    rootLength = IROOT_HEADER + IH_SIZE + kEndEntryWithChild;
    // The block after the root value in the same buffer.
    block = node + rootLength;
    std::memset(block, 0, kIndexBlockBytes);
    const uint16_t count = kIndexBlockSectors + 1;
    const uint32_t first = NtfsUp8(2u * count) + IH_SIZE;
    NtfsPut32(block, NTFS_MAGIC_INDX);
    NtfsPut16(block + NTFS_MS_USA_OFFSET, NTFS_INDX_USA);
    NtfsPut16(block + NTFS_MS_USA_COUNT, count);
    uint8_t* header = block + INDX_HEADER;
    NtfsPut32(header + IH_FIRST_ENTRY, first);
    std::memcpy(header + first, entries, used);
    uint8_t* last = header + first + used;
    NtfsPut16(last + IE_LENGTH, kEndEntry);
    NtfsPut16(last + IE_FLAGS, IE_FLAG_LAST);
    NtfsPut32(header + IH_BYTES_IN_USE, first + used + kEndEntry);
    NtfsPut32(header + IH_BYTES_ALLOCATED, kIndexBlockBytes - INDX_HEADER);
    if (INDX_HEADER + first + used + kEndEntry > kIndexBlockBytes) ret = ERR_NTFS_SIZE_CHECK;
  }
  NTFS_FRS* root = nullptr;
  NTFS_ATTRIBUTE* allocation = nullptr;
  if (ret == KV_OK) ret = v_.GetFrs(FRS_ROOT, FRS_MODE_READ_IN_USE, &root);
  if (ret == KV_OK)
    ret = root->AddResidentAttribute(ATTR_INDEX_ROOT, NTFS_I30_LENGTH, NTFS_I30_NAME, rootLength,
                                     node, nullptr);
  if (ret == KV_OK && block != nullptr) {
    ret = root->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION, NTFS_I30_LENGTH,
                             NTFS_I30_NAME, NA_ANY_INSTANCE, 1, &allocation);
    if (ret == KV_OK) ret = allocation->Extend(v_.ClustersForBytes(kIndexBlockBytes));
    if (ret == KV_OK) ret = SetWholeSizes(allocation, kIndexBlockBytes);
    if (ret == KV_OK) ret = allocation->WriteIndexBlock(kIndexBlockBytes, 0, block);
    if (ret == KV_OK)
      ret = root->AddResidentAttribute(ATTR_BITMAP, NTFS_I30_LENGTH, NTFS_I30_NAME,
                                       sizeof kIndexBitmap, kIndexBitmap, nullptr);
  }
  if (root != nullptr) ret = CloseRecord(&root, &allocation, ret);
  kvFreeMemory(&node);
  kvFreeMemory(&entries);
  return ret;
}

KVRET Builder::Build(const BAD_SECT_LIST& bad, const char16_t* label) {
  KVRET ret = Progress(kBuildLoaded);
  // Bad clusters are in use from the start: nothing is placed on them.
  for (int32_t i = 0; ret == KV_OK && i < bad.Count(); ++i)
    if (bad[i] / l_.sectorsPerCluster < l_.Clusters())
      ret = v_.volumeBitmap_->SetRange(bad[i] / l_.sectorsPerCluster, 1);
  // So are the clusters whose places are fixed: $Boot and $MFT's bitmap.
  if (ret == KV_OK) ret = v_.volumeBitmap_->SetRange(0, kBootFileBytes / l_.clusterBytes);
  if (ret == KV_OK) ret = v_.volumeBitmap_->SetRange(kMftBitmapAt / l_.clusterBytes, 1);
  if (ret == KV_OK) ret = BuildMft();
  if (ret == KV_OK) ret = Progress(kBuildMft);
  for (uint32_t number = FRS_MFTMIRR; ret == KV_OK && number <= FRS_UPCASE; ++number) {
    switch (number) {
      case FRS_MFTMIRR: ret = BuildMirror(); break;
      case FRS_LOGFILE: ret = BuildLog(); break;
      case FRS_VOLUME: ret = BuildVolume(label); break;
      case FRS_ATTRDEF: ret = BuildAttrDef(); break;
      case FRS_ROOT: ret = BuildRootRecord(); break;
      case FRS_BITMAP: ret = BuildBitmapFile(); break;
      case FRS_BOOT: ret = BuildBoot(); break;
      case FRS_BADCLUS: ret = BuildBadClus(bad); break;
      case FRS_UPCASE: ret = BuildUpcase(); break;
      default: ret = EmptyData(number); break;   // $Quota
    }
    if (ret == KV_OK) ret = Progress(kBuildRecord[number]);
  }
  for (uint32_t number = FRS_FIRST_SPARE; ret == KV_OK && number <= FRS_LAST_SPARE; ++number)
    ret = EmptyData(number);
  if (ret == KV_OK) ret = BuildRootIndex();
  if (ret == KV_OK) ret = Progress(kBuildRoot);
  if (ret == KV_OK) ret = v_.WriteVolumeBitmap();
  if (ret == KV_OK) ret = Progress(kBuildBitmap);
  if (ret == KV_OK) ret = v_.mftRecord_->Write();
  if (ret == KV_OK) ret = v_.UpdateMftMirror();
  if (ret == KV_OK) ret = Progress(kProgressDone);
  return ret;
}

KVRET BuildSystemFiles(KVPARTITION* partition, const Layout& l, const BAD_SECT_LIST& bad,
                       const char16_t* label, PROGRESS& level) {
  std::unique_ptr<NTFS_VOLUME> volume(new (std::nothrow) NTFS_VOLUME(partition));
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = volume->LoadVolume(l.Clusters(), true, true);
  if (ret == KV_OK) ret = Builder(*volume, l, level).Build(bad, label);
  volume->Close();
  return ret;
}

}  // namespace

void NtfsBootProgram(uint8_t* sector) {
  static_assert(kBootJumpTarget >= kBootProgramOffset, "the program lies in its area");
  std::memset(sector, 0, NTFS_SECTOR);
  std::memcpy(sector + NTFS_BOOT_OEM, NTFS_OEM_NAME, NTFS_BOOT_OEM_SIZE);
  WriteBootProgram(sector, kBootJumpTarget);
}

KVRET ntfsFormat(KVPARTITION* partition, const char16_t* label, uint32_t badSectorTest) {
  if (partition == nullptr || partition->disk == nullptr) return ERR_BAD_ARGUMENT;
  if (partition->sectorCount < NTFS_MIN_FORMAT_SECTORS) return ERR_NTFS_TOO_SMALL;
  // What the build of the system files needs is asked for before the first write.
  if (!(partition->flags & PART_LOCKED)) return ERR_LOCK_VIOLATION;
  if (partition->volume != nullptr) return ERR_VOLUME_IN_USE;
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(partition, &handle);
  if (ret != KV_OK) return ret;
  Layout layout = ChooseLayout(partition->sectorCount);
  PROGRESS level(PROGRESS_CAN_CANCEL);
  BAD_SECT_LIST bad;
  ret = level.Update(kProgressStart, 0);
  if (ret == KV_OK) ret = TestSurface(handle, badSectorTest != 0, layout, &bad, level);
  // Nothing is written before both places are known to be clean.
  if (ret == KV_OK) ret = PlaceMft(bad, &layout);
  uint32_t serial = 0;
  if (ret == KV_OK) ret = WriteBootSectors(partition, handle, layout, &serial);
  const uint32_t built = (badSectorTest != 0 ? kProgressFullTestEnd : kProgressMirrorTestEnd) +
                         kProgressBootWritten;
  if (ret == KV_OK) ret = level.Update(built, 0);
  if (ret == KV_OK) {
    level.SetRange(built, kProgressSystemFiles);
    ret = BuildSystemFiles(partition, layout, bad, label, level);
    level.SetRange(0, kProgressDone);
  }
  if (ret == KV_OK) ret = level.Finish();
  const KVRET closed = kvLogClose(handle);
  if (ret == KV_OK) ret = closed;
  if (ret == KV_OK) partition->serial = serial;
  return ret;
}
