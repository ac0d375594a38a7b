// Writers of a test machine's registry values and shortcut files.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry.h"
#include "platform/shortcut.h"

namespace kvtest {

// Sets a REG_SZ value, creating its key.
inline void SetRegistryText(platform::HKEY root, const char* key, const char* name,
                            const char* value) {
  platform::HKEY handle;
  ASSERT_EQ(platform::RegCreateKeyExA(root, key, platform::kKeyAllAccess, &handle, nullptr), 0u);
  platform::RegSetValueExA(handle, name, platform::REG_SZ, reinterpret_cast<const uint8_t*>(value),
                           static_cast<uint32_t>(std::strlen(value) + 1));
  platform::RegCloseKey(handle);
}

// Writes a shortcut file; null texts are left out.
inline void WriteLink(const char* path, const char* target, const char* arguments = nullptr,
                      const char* icon = nullptr, const char* workingDir = nullptr) {
  platform::Shortcut link;
  link.idListPath = target;
  link.localBasePath = target;
  if (arguments) link.arguments = arguments;
  if (icon) link.iconLocation = icon;
  if (workingDir) link.workingDir = workingDir;
  ASSERT_EQ(platform::WriteShortcutFile(path, link), 0u);
}

}  // namespace kvtest
