// The Boot Manager through the engine API: whether one is installed, the menu entries, the
// default entry and the preferences.  Each operation makes a BOOT_MANAGER of its own.
#include <cstring>

#include "engine/batch/enbtman.h"
#include "engine/boot_services.h"
#include "engine/kvapi.h"
#include "engine/kvapi_internal.h"
#include "engine/kvmem.h"
#include "platform/text.h"

namespace {

// enIsBootManagerPresent's answer when none is installed.
constexpr KVRET kNotPresent = 1;

}  // namespace

KVRET enIsBootManagerPresent() {
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return ERR_NO_MEMORY;
  const bool present = bm->IsPresent();
  DPRINTF("enIsBootManagerPresent: %u\n", present ? 1u : 0u);
  return present ? KV_OK : kNotPresent;
}

KVRET enAddToBootManager(KVPARTITION* partition, const char* name) {
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  DPRINTF("\nenAddToBootManager (%s) ...", name != nullptr ? name : "");
  std::unique_ptr<BOOT_MANAGER> bm = NewBootManager();
  if (bm == nullptr) return kvapi::Complete("enAddToBootManager", ERR_NO_MEMORY);
  char oem[KV_BOOT_NAME_SIZE] = {};
  if (name != nullptr) std::memcpy(oem, name, strnlen(name, BM_NAME_SIZE));
  platform::CharToOemBuffA(oem, oem, BM_NAME_SIZE);
  KVRET ret = bm->SetBootManagerName(partition, oem, BM_FLAG_ON_MENU);
  bm.reset();
  if (ret == KV_OK) bootman(partition);
  return kvapi::Complete("enAddToBootManager", ret);
}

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
  KVRET ret = bm->MarkDefault(&previous);
  if (ret == KV_OK) ret = bm->SetDefault(partition);
  bm.reset();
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
