// Naming what a move could not carry on an NTFS volume: the files and folders whose clusters,
// or whose file records in the MFT, held sectors that could not be read or written after the
// point of no return; the system files among them are named as the file system's structures.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/ntfs/ntfs_ondisk.h"
#include "engine/ntfs/ntfsvol.h"
#include "engine/state_map.h"

namespace {

// The longest path named, in characters, and the deepest folder chain followed.
constexpr size_t kPathChars = 600;
constexpr int kMaxDepth = 64;
constexpr uint64_t kReferenceMask = 0xFFFFFFFFFFFFull;   // a file reference's record number

// The first lost cluster the runs hold, or kNone.
constexpr uint32_t kNone = 0xFFFFFFFFu;
uint32_t FirstHit(const NTFS_RUN* runs, const std::set<uint32_t>& lost) {
  uint32_t first = kNone;
  for (const NTFS_RUN* r = runs; r != nullptr; r = r->next) {
    if (!IsRealLcn(r->lcn) || r->length == 0) continue;
    auto it = lost.lower_bound(r->lcn);
    if (it != lost.end() && *it - r->lcn < r->length) first = std::min(first, *it);
  }
  return first;
}

// The record's first $FILE_NAME: its name and the record of its folder.
bool NameOf(NTFS_VOLUME* volume, uint32_t number, std::u16string* name, uint32_t* parent) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* fileName = nullptr;
  if (volume->GetFrsAttribute(number, ATTR_FILE_NAME, 0, nullptr, &record, &fileName) != KV_OK)
    return false;
  uint32_t length = 0;
  const uint8_t* value = fileName->GetResidentValue(&length);
  bool ok = value != nullptr && length >= FILENAME_HEADER;
  if (ok) {
    uint32_t chars = value[FILENAME_NAME_LENGTH];
    if (FILENAME_HEADER + 2 * chars > length) chars = (length - FILENAME_HEADER) / 2;
    name->resize(chars);
    NtfsCopyName(value + FILENAME_HEADER, chars, name->data());
    *parent = static_cast<uint32_t>(NtfsGet64(value + FILENAME_PARENT) & kReferenceMask);
  }
  volume->ReleaseFrsAttribute(&record, &fileName);
  return ok;
}

// "\folder\name" from the root, through the $FILE_NAME of each folder on the way.
std::string PathOf(NTFS_VOLUME* volume, uint32_t number) {
  std::u16string path;
  for (int depth = 0; number != FRS_ROOT && depth < kMaxDepth; ++depth) {
    std::u16string name;
    uint32_t parent = 0;
    if (!NameOf(volume, number, &name, &parent)) {
      name = u"?";
      parent = FRS_ROOT;
    }
    path = u"\\" + name + path;
    if (parent == number) break;
    number = parent;
  }
  if (path.empty()) path = u"\\";
  char text[kPathChars + 1] = {};
  ConvertName(NAME_ANSI, text, NAME_UTF16, path.c_str(), kPathChars);
  text[kPathChars] = '\0';
  return text;
}

}  // namespace

KVRET NTFS_VOLUME::NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) {
  if (sectors == nullptr) return ERR_BAD_POINTER;
  if (!IsLoaded() || sectorsPerCluster_ == 0) return ERR_NTFS_NOT_LOADED;
  std::set<uint32_t> lost;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t cluster = sectors[i] / sectorsPerCluster_;
    if (cluster < totalClusters_) lost.insert(cluster);
    else kvLogLostStructure(sectors[i], "the copy of the boot sector");
  }
  std::map<uint32_t, uint32_t> records;   // record -> the lost cluster that holds its data
  // File records in a lost cluster of the MFT are lost with it.
  if (mftData_ != nullptr && recordSize_ != 0) {
    uint64_t vcn = 0;
    for (const NTFS_RUN* r = mftData_->Runs(); r != nullptr; vcn += r->length, r = r->next) {
      if (!IsRealLcn(r->lcn)) continue;
      for (auto it = lost.lower_bound(r->lcn); it != lost.end() && *it - r->lcn < r->length; ++it) {
        const uint64_t byte = (vcn + (*it - r->lcn)) * clusterSize_;
        const uint64_t end = byte + clusterSize_;
        for (uint64_t at = byte / recordSize_ * recordSize_; at < end; at += recordSize_)
          records.emplace(static_cast<uint32_t>(at / recordSize_), *it);
      }
    }
  }
  // Records whose attributes hold a lost cluster.
  const uint32_t total = GetFrsCount();
  for (uint32_t n = 0; n < total; ++n) {
    if (frsBitmap_ == nullptr || !frsBitmap_->IsSet(n) || records.count(n) != 0) continue;
    NTFS_FRS* record = nullptr;
    if (GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record) != KV_OK) continue;
    const bool base = NtfsGet32(record->Buffer() + FRS_BASE_RECORD) == 0;
    NTFS_RUNLIST* runs = base ? record->GetRunList() : nullptr;
    const uint32_t hit = runs != nullptr ? FirstHit(runs->Head(), lost) : kNone;
    if (hit != kNone) records.emplace(n, hit);
    ReleaseFrs(&record);
  }
  for (const auto& [n, cluster] : records) {
    if (n < FRS_SYSTEM_COUNT) {
      std::u16string name;
      uint32_t parent = 0;
      char text[kPathChars + 1] = {};
      if (NameOf(this, n, &name, &parent))
        ConvertName(NAME_ANSI, text, NAME_UTF16, name.c_str(), kPathChars);
      kvLogLostStructure(cluster * sectorsPerCluster_, text[0] != '\0' ? text : "a system file");
      continue;
    }
    bool folder = false;
    NTFS_FRS* record = nullptr;
    if (GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record) == KV_OK) {
      folder = (NtfsGet16(record->Buffer() + FRS_FLAGS) & FRS_FLAG_DIRECTORY) != 0;
      ReleaseFrs(&record);
    }
    kvLogLostData(report, PathOf(this, n).c_str(), folder);
  }
  return KV_OK;
}
