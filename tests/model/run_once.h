// The mapper's run-once value in the registry of the current machine.
#pragma once
#include <cstdint>
#include <string>

#include "engine/batch/kvboot.h"
#include "platform/registry.h"

namespace modeltest {

// The data of "KVTesselor" as stored (its terminating zero included), "(no key)" without the
// RunOnce key, "(none)" without the value.
inline std::string KvTesselorValue(uint32_t* type = nullptr) {
  platform::HKEY key = 0;
  if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, KV_RUN_ONCE_KEY, 0, platform::kKeyRead, &key) != 0)
    return "(no key)";
  char data[512] = {};
  uint32_t size = sizeof data, found = 0;
  const uint32_t error = platform::RegQueryValueExA(key, "KVTesselor", &found, reinterpret_cast<uint8_t*>(data), &size);
  platform::RegCloseKey(key);
  if (type != nullptr) *type = found;
  return error != 0 ? "(none)" : std::string(data, size);
}

// Creates the RunOnce key, as every Windows 9x registry holds it.
inline uint32_t CreateRunOnceKey() {
  platform::HKEY key = 0;
  const uint32_t error =
      platform::RegCreateKeyExA(platform::HKEY_LOCAL_MACHINE, KV_RUN_ONCE_KEY, platform::kKeyAllAccess, &key, nullptr);
  if (error == 0) platform::RegCloseKey(key);
  return error;
}

}  // namespace modeltest
