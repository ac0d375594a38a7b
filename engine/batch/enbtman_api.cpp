// The Boot Manager through the engine API: whether one is installed, the menu entries, the
// default entry and the preferences.  Each operation makes a BOOT_MANAGER of its own.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/batch/enbtman.h"
#include "engine/boot_services.h"
#include "engine/enapi.h"
#include "engine/kvapi_internal.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvtable.h"
#include "platform/text.h"

namespace {

// enIsBootManagerPresent's answer when none is installed.
constexpr KVRET kNotPresent = 1;

}  // namespace

// Three answers are possible: KV_OK, kNotPresent (1) and ERR_NO_MEMORY. A nonzero result is
// therefore not always a failure. The result is returned directly, without kvapi::Complete.
KVRET enIsBootManagerPresent() {
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return ERR_NO_MEMORY;
  const bool present = bm->IsPresent();
  DPRINTF("enIsBootManagerPresent: %u\n", present ? 1u : 0u);
  return present ? KV_OK : kNotPresent;
}

// Once SetBootManagerName has succeeded, bootman runs for the partition. The BOOT_MANAGER is
// destroyed first, so the two do not overlap.
KVRET enAddToBootManager(KVPARTITION* partition, const char* name) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenAddToBootManager (%s) ...", name != nullptr ? name : "");
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return kvapi::Complete("enAddToBootManager", ERR_NO_MEMORY);
  char oem[KV_BOOT_NAME_SIZE] = {};
  // At most BM_NAME_SIZE bytes are taken and longer names are cut: "WINDOWS 2000" becomes "WINDOWS
  // " (8 characters). A null name leaves the zeroed buffer, that is, an empty name.
  if (name != nullptr) std::memcpy(oem, name, strnlen(name, BM_NAME_SIZE));
  // Converts in place. The length is fixed at BM_NAME_SIZE, so the zeros after a short name go
  // through the conversion too.
  platform::CharToOemBuffA(oem, oem, BM_NAME_SIZE);
  KVRET ret = bm->SetBootManagerName(partition, oem, BM_FLAG_ON_MENU);
  bm.reset();
  if (ret == KV_OK) bootman(partition);
  return kvapi::Complete("enAddToBootManager", ret);
}

// Takes the same path as enAddToBootManager, but the null name with value 0 asks
// SetBootManagerName to take the partition off the menu.
KVRET enRemoveFromBootManager(KVPARTITION* partition) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenRemoveFromBootManager ...");
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return kvapi::Complete("enRemoveFromBootManager", ERR_NO_MEMORY);
  KVRET ret = bm->SetBootManagerName(partition, nullptr, 0);
  bm.reset();
  if (ret == KV_OK) bootman(partition);
  return kvapi::Complete("enRemoveFromBootManager", ret);
}

KVRET enSetBootManagerDefault(KVPARTITION* partition) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenSetBootManagerDefault (%s) ...", partition->bootMenuName);
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return kvapi::Complete("enSetBootManagerDefault", ERR_NO_MEMORY);
  KVPARTITION* previous = nullptr;
  // The present default has to be found before SetDefault replaces it, or there would be no way to
  // tell which other record needs bootman. If this fails, the default is not changed.
  KVRET ret = bm->MarkDefault(&previous);
  if (ret == KV_OK) ret = bm->SetDefault(partition);
  bm.reset();
  // Both records go through bootman whatever ret holds; previous stays null when no partition was
  // found as the default.
  if (previous != nullptr) bootman(previous);
  bootman(partition);
  return kvapi::Complete("enSetBootManagerDefault", ret);
}

KVRET enGetBootManagerPrefs(BOOTMAN_PREFS* prefs) {
  if (prefs == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenGetBootManagerPrefs ...");
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return kvapi::Complete("enGetBootManagerPrefs", ERR_NO_MEMORY);
  KVRET ret = bm->GetBootManagerPrefs(prefs);
  // The fields are logged only after success, since a failed call may not have filled them.
  if (ret == KV_OK)
    DPRINTF("enGetBootManagerPrefs: Secs = %hu Mode = %u\n", prefs->seconds, prefs->mode);
  return kvapi::Complete("enGetBootManagerPrefs", ret);
}

KVRET enSetBootManagerPrefs(const BOOTMAN_PREFS* prefs) {
  if (prefs == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenSetBootManagerPrefs ...");
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return kvapi::Complete("enSetBootManagerPrefs", ERR_NO_MEMORY);
  return kvapi::Complete("enSetBootManagerPrefs", bm->SetBootManagerPrefs(prefs));
}

// ---- The sectors of a whole-menu save --------------------------------------------------------

class BOOTMAN_SECTORS {
 public:
  // A run of sectors of a record (the Boot Manager partition or an EPBR) as it was read.
  struct Run {
    // Borrowed, not owned. RestoreRun opens it again, so the record must still exist when the
    // sectors are restored.
    KVPARTITION* record;
    uint32_t sector;
    uint32_t count;
    // Empty until ReadRun sizes it to count * KV_SECTOR_SIZE.
    std::vector<uint8_t> bytes;
  };
  // The preferences come first, then the menu table, then one sector for each different EPBR;
  // reading and restoring both follow this order.
  std::vector<Run> runs;
};

namespace {

// Reads one run through a handle of its own.
KVRET ReadRun(BOOTMAN_SECTORS::Run& run) {
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(run.record, &handle);
  if (ret != KV_OK) return ret;
  run.bytes.assign(size_t{run.count} * KV_SECTOR_SIZE, 0);
  ret = kvLogRead(handle, run.sector, run.bytes.data(), run.count);
  kvLogClose(handle);
  return ret;
}

// A failed comparison read counts as a difference, so the saved bytes are written in that case as
// well.
KVRET RestoreRun(const BOOTMAN_SECTORS::Run& run) {
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(run.record, &handle);
  if (ret != KV_OK) return ret;
  std::vector<uint8_t> now(run.bytes.size());
  // A sector that still holds what was read is not written again.
  if (kvLogRead(handle, run.sector, now.data(), run.count) != KV_OK || now != run.bytes)
    ret = kvLogWrite(handle, run.sector, run.bytes.data(), run.count);
  kvLogClose(handle);
  return ret;
}

}  // namespace

// Collects the list of runs first and reads them afterwards, so a logical partition without an
// EPBR fails before any run is read. One primary and two logical partitions with separate EPBRs
// give four runs and 1 + 3 + 1 + 1 = 6 sectors. *saved stays null unless every read succeeds. On
// success the caller owns the object and releases it with enFreeBootManagerSectors.
KVRET enReadBootManagerSectors(KVPARTITION* const* partitions, size_t count, BOOTMAN_SECTORS** saved) {
  if (saved == nullptr || (partitions == nullptr && count != 0)) return ERR_BAD_ARGUMENT;
  *saved = nullptr;
  DPRINTF("\nenReadBootManagerSectors ...");
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  std::unique_ptr<BOOTMAN_SECTORS> sectors(new (std::nothrow) BOOTMAN_SECTORS);
  if (bm == nullptr || sectors == nullptr) return kvapi::Complete("enReadBootManagerSectors", ERR_NO_MEMORY);
  if (!bm->IsPresent()) return kvapi::Complete("enReadBootManagerSectors", ERR_NO_BOOT_MANAGER);
  // Partition() has a value only once the Boot Manager is located, which IsPresent has just done.
  // The record is used after bm is gone.
  KVPARTITION* own = bm->Partition();
  bm.reset();
  sectors->runs.push_back({own, BM_PREFERENCES_SECTOR, 1, {}});
  sectors->runs.push_back({own, BM_TABLE_SECTOR, BM_TABLE_SECTORS, {}});
  for (size_t i = 0; i < count; ++i) {
    KVPARTITION* p = partitions[i];
    // Primary and extended partitions have their entries in the menu table, which is already a
    // run; only logical ones need a further sector.
    if (p == nullptr || PartitionKind(p) != FIND_LOGICAL) continue;
    KVPARTITION* epbr = FindLogicalEpbr(p);
    if (epbr == nullptr) return kvapi::Complete("enReadBootManagerSectors", ERR_BOOT_MENU_NO_EPBR);
    // A partition listed twice would otherwise have its EPBR read and restored twice.
    const bool known = std::any_of(sectors->runs.begin(), sectors->runs.end(),
                                   [epbr](const BOOTMAN_SECTORS::Run& r) { return r.record == epbr; });
    if (!known) sectors->runs.push_back({epbr, 0, 1, {}});
  }
  for (BOOTMAN_SECTORS::Run& run : sectors->runs) {
    const KVRET ret = ReadRun(run);
    if (ret != KV_OK) return kvapi::Complete("enReadBootManagerSectors", ret);
  }
  *saved = sectors.release();
  return kvapi::Complete("enReadBootManagerSectors", KV_OK);
}

// A failed run does not stop the rest: as many sectors as possible are put back, and the first
// error is returned. The saved object is not freed here.
KVRET enRestoreBootManagerSectors(const BOOTMAN_SECTORS* saved) {
  if (saved == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenRestoreBootManagerSectors ...");
  KVRET first = KV_OK;
  for (const BOOTMAN_SECTORS::Run& run : saved->runs) {
    const KVRET ret = RestoreRun(run);
    if (first == KV_OK) first = ret;
  }
  return kvapi::Complete("enRestoreBootManagerSectors", first);
}

void enFreeBootManagerSectors(BOOTMAN_SECTORS* saved) { delete saved; }
