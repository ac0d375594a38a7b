// The registry: a file-backed store with the Win32 calls that read and change it.
//
// Store.  The registry of the running machine is the file registry.reg in the machine folder
// (CurrentMachine().folder), REGEDIT4 text.  Four roots are independent of each other:
// HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT (no root is an
// alias of a key of another).  A missing file is an empty registry.  Every call looks at the
// file first and reads it again when another process (or a test) replaced it, so the file is
// always the truth.  Every change rewrites the whole file atomically: the text goes to
// registry.reg.new, which is flushed and renamed over registry.reg; the calls hold an
// exclusive lock on registry.reg.lock (flock) meanwhile, so processes sharing a machine see
// each change whole.  A change that cannot be written leaves registry.reg as it was and fails
// with kErrorCantWrite.  A machine without a folder has an empty registry that takes no
// change.  A file that breaks the rules below fails every call but RegCloseKey with
// kErrorRegistryCorrupt, and is never overwritten (but by ImportRegistry).
//
// Text (what the store writes; the reader takes exactly this, LF or CR LF line ends):
//
//   REGEDIT4                                       the first line
//                                                  blank lines, and lines starting with ';'
//   [HKEY_LOCAL_MACHINE\Software\Kelvane]          a key: a root's full name, then the path
//   @="default value"                              the key's unnamed value, REG_SZ
//   "Path"="C:\\PROGRA~1\\KELVANE"                 REG_SZ: \\ and \" are the only escapes
//   "Count"=dword:0000001f                         REG_DWORD, 1-8 hexadecimal digits
//   "Bytes"=hex:01,02,ff                           REG_BINARY
//   "Path2"=hex(2):43,3a,5c,00                     any other type, or a REG_SZ that the quoted
//                                                  form cannot carry (a control character, no
//                                                  terminating zero, a zero inside): hex(T)
//                                                  with the type in hexadecimal
//   "List"=hex(7):61,00,62,00,00,\                 a long byte list goes on after ",\" on the
//     00                                           next line, which starts with blanks
//
// Names.  Key names are 1-255 bytes of no control character and no backslash; a key's path
// below its root is at most kMaxKeyPathLength bytes.  Value names are at most 255 bytes of no
// control character ("" is the unnamed value, written @).  Both are found without regard to
// case (ASCII letters fold) and keep the case they were created with.  Value data is at most
// kMaxValueDataSize bytes.
//
// Order.  Subkeys are enumerated, and written, in the order of their names with ASCII letters
// upper-cased, then byte by byte.  Values are enumerated, and written, in the order they were
// first set (a value set again keeps its place).
//
// Handles.  An open key handle names its root and path; a handle whose key was deleted since
// fails with kErrorKeyDeleted.  The root handles need no opening and closing them does
// nothing.  A handle keeps the access it was opened with: changing a value needs
// kKeySetValue, creating a subkey kKeyCreateSubKey, reading kKeyQueryValue, enumerating
// subkeys kKeyEnumerateSubKeys (else kErrorAccessDenied); the roots have every access.
//
// Results are Windows error codes (0 for success), as the Win32 registry calls return them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winerror.h"

namespace platform {

// Error codes of the registry calls, besides those of winerror.h.
constexpr uint32_t kErrorOutOfMemory = 14;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorCantRead = 1012;
constexpr uint32_t kErrorCantWrite = 1013;
constexpr uint32_t kErrorRegistryCorrupt = 1015;
constexpr uint32_t kErrorKeyDeleted = 1018;

using HKEY = uint32_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
constexpr HKEY HKEY_USERS = 0x80000003;

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
constexpr uint32_t REG_LINK = 6;
constexpr uint32_t REG_MULTI_SZ = 7;

// Access rights.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;

// RegCreateKeyExA dispositions.
constexpr uint32_t kRegCreatedNewKey = 1;
constexpr uint32_t kRegOpenedExistingKey = 2;

// Limits.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxKeyPathLength = 1023;
constexpr size_t kMaxValueNameLength = 255;
constexpr size_t kMaxValueDataSize = 1 << 20;
constexpr size_t kMaxRegistryFileSize = 64 << 20;

// Opens a subkey ("Software\Kelvane"; null or "" opens the key itself again).  A missing key
// gives kErrorFileNotFound; an empty component (a leading, doubled or trailing backslash)
// kErrorBadPathname.
uint32_t RegOpenKeyExA(HKEY key, const char* subKey, uint32_t options, uint32_t access,
                       HKEY* result);
// Opens a subkey, creating it and every missing key above it.  *disposition (may be null)
// tells whether it was made.
uint32_t RegCreateKeyExA(HKEY key, const char* subKey, uint32_t access, HKEY* result,
                         uint32_t* disposition);
uint32_t RegCloseKey(HKEY key);
// Deletes a subkey with everything below it (as Windows 9x does).
uint32_t RegDeleteKeyA(HKEY key, const char* subKey);

// Reads a value (null or "" names the unnamed value).  *size holds the buffer's size and
// gets the data's size; with a null buffer only the size is given; a buffer too small gets
// nothing and kErrorMoreData.  A missing value gives kErrorFileNotFound.
uint32_t RegQueryValueExA(HKEY key, const char* valueName, uint32_t* type, uint8_t* data,
                          uint32_t* size);
// Creates or replaces a value.
uint32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t type, const uint8_t* data,
                        uint32_t size);
uint32_t RegDeleteValueA(HKEY key, const char* valueName);

// The name of the index-th subkey.  *nameSize holds the buffer's size, its zero included,
// and gets the name's length without it; a buffer too small gives kErrorMoreData.  Past the
// last subkey: kErrorNoMoreItems.
uint32_t RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameSize);
// The index-th value: its name as RegEnumKeyExA gives a key's, and its type and data as
// RegQueryValueExA does (data may be null; type and dataSize too).
uint32_t RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameSize,
                       uint32_t* type, uint8_t* data, uint32_t* dataSize);
// Counts and sizes of a key; any pointer may be null.  Lengths are without the zero.
uint32_t RegQueryInfoKeyA(HKEY key, uint32_t* subKeys, uint32_t* maxSubKeyLength,
                          uint32_t* values, uint32_t* maxValueNameLength,
                          uint32_t* maxValueSize);

// The store's file ("" when the machine has no folder).
std::string RegistryFilePath();
// The whole registry as the store writes it.
uint32_t ExportRegistry(std::string& text);
// Replaces the whole registry with the given text (which must read as a store file).
uint32_t ImportRegistry(std::string_view text, std::string* problem = nullptr);

// Test hook: while set, a change is written to registry.reg.new but the rename never comes,
// as when the machine stops in between; the call fails with kErrorCantWrite.
void SetRegistryFailBeforeRename(bool fail);

// The text form itself, for tools, tests and fuzzing.
struct RegistryValue {
  std::string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};
struct RegistryKey {
  std::string name;
  std::vector<RegistryValue> values;                   // in the order first set
  std::vector<std::unique_ptr<RegistryKey>> subkeys;   // in name order

  RegistryKey* FindSubkey(std::string_view name) const;
  RegistryValue* FindValue(std::string_view name);
  // The subkey of that name, made in its place when missing.
  RegistryKey& SubkeyMadeIfMissing(std::string_view name, bool* made = nullptr);
};
constexpr size_t kRegistryRootCount = 4;
struct RegistryTree {
  RegistryKey roots[kRegistryRootCount];   // HKLM, HKU, HKCU, HKCR: the order of the text
};
// The full name of each root, in the order of RegistryTree::roots.
extern const char* const kRegistryRootNames[kRegistryRootCount];

// Reads store text; 0 or kErrorRegistryCorrupt with a message that names the line.
uint32_t ParseRegistryText(std::string_view text, RegistryTree& tree, std::string* problem);
std::string FormatRegistryText(const RegistryTree& tree);
// Whether a key or value name may be stored.
bool IsValidRegistryKeyName(std::string_view name);
bool IsValidRegistryValueName(std::string_view name);

}  // namespace platform
