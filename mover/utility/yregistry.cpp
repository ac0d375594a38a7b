/*
 * Holds one registry key handle and reads or writes text values through it. CreateKey and OpenKey
 * first close the key held, so a failed call leaves the object closed rather than on its former
 * key; GetValue then gives the default and SetValue false.
 */
#include "mover/utility/yregistry.h"

#include <vector>

namespace utility {

namespace {

// Longest value text read: a path list, well beyond any drive string.
constexpr uint32_t kMaxValueBytes = 4096;

}  // namespace

bool YRegistryKey::CreateKey(platform::HKEY root, const std::string& subKey, uint32_t access) {
  Close();
  platform::HKEY key = 0;
  if (platform::RegCreateKeyExA(root, subKey.c_str(), access, &key, nullptr) != platform::kErrorSuccess) {
    return false;
  }
  key_ = key;
  return true;
}

bool YRegistryKey::OpenKey(platform::HKEY root, const std::string& subKey, uint32_t access) {
  Close();
  platform::HKEY key = 0;
  if (platform::RegOpenKeyExA(root, subKey.c_str(), 0, access, &key) != platform::kErrorSuccess) {
    return false;
  }
  key_ = key;
  return true;
}

void YRegistryKey::Close() {
  if (key_ != 0) platform::RegCloseKey(key_);
  // Zeroing the handle makes a further Close, such as the destructor's, do nothing.
  key_ = 0;
}

std::string YRegistryKey::GetValue(const std::string& name, const std::string& defaultValue) const {
  if (key_ == 0) return defaultValue;
  std::vector<uint8_t> data(kMaxValueBytes + 1, 0);
  // Goes in as the room offered and comes back as the bytes stored; 4095 characters with their
  // closing zero just fit.
  uint32_t size = kMaxValueBytes;
  uint32_t type = 0;
  if (platform::RegQueryValueExA(key_, name.c_str(), &type, data.data(), &size) != platform::kErrorSuccess ||
      (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ)) {
    return defaultValue;
  }
  // The text up to its first zero (a stored value need not end with one).
  size_t length = 0;
  while (length < size && data[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(data.data()), length);
}

bool YRegistryKey::SetValue(const std::string& name, const std::string& value) {
  if (key_ == 0) return false;
  // The size counts the closing zero, so "abc" is stored as 4 bytes. A zero inside the value is
  // stored too, but GetValue stops at it.
  return platform::RegSetValueExA(key_, name.c_str(), platform::REG_SZ,
                                  reinterpret_cast<const uint8_t*>(value.c_str()),
                                  static_cast<uint32_t>(value.size() + 1)) == platform::kErrorSuccess;
}

}  // namespace utility
